// One broker module of the management agent: its registration and the thread that serves its
// mailbox with a handler, registering the module again when its loop ends on its own.
#ifndef SUITE_PROGRAMS_MGMTAGENT_MODULE_HOST_H_
#define SUITE_PROGRAMS_MGMTAGENT_MODULE_HOST_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/agentlib/sender.h"

namespace mgmtagent {

// Handles one message taken from the mailbox; may set response data; never deletes it.
using MessageHandler = std::function<MVMA_STATUS(MVMA_MESSAGE message)>;

// The module's loop ends for good only when the agent stops it (Stop) or the agent controller
// tells it to (AGENT_MSG_STOP whose sender is exactly the controller's identifier). When the loop
// ends for any other reason (the broker restarted or stopped, the registration was dropped), the
// host registers the module again after a pause, and again after each failed try, until it
// succeeds or is stopped.
class ModuleHost {
 public:
  // Pause before each new registration.
  static constexpr std::chrono::milliseconds kReregisterPause{1000};

  ModuleHost() = default;
  ~ModuleHost() { Stop(); }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Registers `oid` and starts the serving thread with `handler`. The broker's status on failure
  // (nothing is then started). REQUIRES: MVMAInitialize succeeded; called once.
  MVMA_STATUS Start(const std::string& oid, MessageHandler handler);
  // Stops the loop, waits for the thread and unregisters. Idempotent.
  void Stop();
  // True from Start until the loop ended for good (Stop, or the controller's stop message); stays
  // true while the host registers the module again.
  bool running() const { return running_.load(); }

  // The current registration; null while the module is registered again. Thread-safe; a handle
  // read here may go stale when the module is registered again (agentlib then refuses it).
  MVMA_MODULE module() const;
  const std::string& oid() const { return oid_; }

 private:
  static MVMA_STATUS Dispatch(void* pump, MVMA_MESSAGE message, void* context);
  // Registers and makes a pump; publishes both unless a stop came meanwhile.
  MVMA_STATUS Register();
  void Serve();

  std::string oid_;
  MessageHandler handler_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  mutable platform::Mutex mutex_;
  platform::CondVar wake_;  // signalled by Stop
  MVMA_MODULE module_ GUARDED_BY(mutex_) = nullptr;
  MVMA_PUMP pump_ GUARDED_BY(mutex_) = nullptr;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool end_requested_ GUARDED_BY(mutex_) = false;
};

// Identifiers of the suite's own modules and of this agent, which only privileged processes may
// register: the exact bytes "1.3.6.1.4.1.7392.11.1" or that text followed by ".".
bool IsPrivilegedModule(const std::string& oid);

// A sender's identifier for a log line: the bytes as delivered, with any byte that is not
// printable ASCII shown as "\xHH", so an alias is visible and no line can be forged.
std::string LogText(const std::string& oid);

}  // namespace mgmtagent

#endif  // SUITE_PROGRAMS_MGMTAGENT_MODULE_HOST_H_
