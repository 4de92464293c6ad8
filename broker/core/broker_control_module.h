// The broker's own module, through which the agent controller closes registration, unregisters
// a module or stops the broker.
#ifndef BROKER_CORE_BROKER_CONTROL_MODULE_H_
#define BROKER_CORE_BROKER_CONTROL_MODULE_H_

#include <cstdint>
#include <thread>

#include "broker/core/broker_core.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

// Registers as "1.3.6.1.4.1.7392.11.1.23" and serves broker commands on its own thread. Commands
// are obeyed only from the module registered as the agent controller
// ("1.3.6.1.4.1.7392.11.1.22"); the sender identifier is stamped by the broker from the sender's
// registration, so it cannot be forged.
//
// When its registration is lost (unregistered by command, or the identifier was taken before it
// could register) the module does not give up and does not spin: it tries to register again
// every 500 ms. A stop (a STOP command, or RequestStop) always ends in a broker shutdown.
// Not copyable.
class BrokerControlModule {
 public:
  // How long one get waits, and the pause between attempts to register.
  static constexpr std::int32_t kRoundMs = 500;

  explicit BrokerControlModule(BrokerCore& core);
  // RequestStop and Join.
  ~BrokerControlModule();
  BrokerControlModule(const BrokerControlModule&) = delete;
  BrokerControlModule& operator=(const BrokerControlModule&) = delete;

  // Registers the control module's identifier on the calling thread, so that it is in place
  // before any other client can reach the core, then starts the thread. Gives the result of
  // that first registration; on failure the thread keeps trying. Call once.
  StatusCode Start();

  // Asks the thread to unregister the module and shut the broker down; returns at once.
  // Thread-safe; may be called before Start (the thread then stops at once).
  void RequestStop();

  // Waits for the thread to end. Thread-safe with RequestStop; a no-op without Start.
  void Join();

  // Runs one command: the status to reply. Exposed for tests.
  StatusCode HandleCommand(const BrokerMessage& message);

  bool StopRequested();

 private:
  void Run();
  // Waits up to ms for a stop request; true when one came.
  bool PauseForStop(std::int32_t ms);

  BrokerCore& core_;
  std::thread thread_ GUARDED_BY(joinMutex_);
  platform::Mutex mutex_;
  platform::CondVar cond_;  // a stop was requested
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  // Written by Start before the thread runs, then only by the thread.
  ModuleHandle handle_ = kInvalidModuleHandle;
  platform::Mutex joinMutex_;
};

}  // namespace broker

#endif  // BROKER_CORE_BROKER_CONTROL_MODULE_H_
