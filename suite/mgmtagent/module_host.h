// One broker module of the management agent: its registration and the pump thread that serves
// its mailbox with a handler.
#ifndef SUITE_MGMTAGENT_MODULE_HOST_H_
#define SUITE_MGMTAGENT_MODULE_HOST_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "suite/agentlib/agentlib.h"
#include "suite/policylib/policylib.h"

namespace mgmtagent {

// Handles one message taken from the mailbox; may set response data; never deletes it.
using MessageHandler = std::function<MVMA_STATUS(MVMA_MESSAGE message)>;

class ModuleHost {
 public:
  ModuleHost() = default;
  ~ModuleHost() { Stop(); }
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Registers `oid` and starts the pump thread with `handler`. The broker's status on failure.
  // REQUIRES: MVMAInitialize succeeded; called once.
  MVMA_STATUS Start(const std::string& oid, MessageHandler handler);
  // Stops the pump, waits for its thread and unregisters. Idempotent.
  void Stop();
  // True while the pump runs (false once it ended on its own, e.g. when the broker stopped).
  bool running() const { return running_.load(); }

  MVMA_MODULE module() const { return module_; }
  const std::string& oid() const { return oid_; }

 private:
  static MVMA_STATUS Dispatch(void* pump, MVMA_MESSAGE message, void* context);

  std::string oid_;
  MVMA_MODULE module_ = nullptr;
  MVMA_PUMP pump_ = nullptr;
  MessageHandler handler_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

// The dotted identifier of the module that sent a received message ("" when unknown); the broker
// names the sender, so it cannot be forged by the message's contents.
std::string SenderOf(MVMA_MESSAGE message);

// Identifiers of the suite's own modules and of this agent, which only privileged processes may
// register.
bool IsPrivilegedModule(const std::string& oid);

}  // namespace mgmtagent

#endif  // SUITE_MGMTAGENT_MODULE_HOST_H_
