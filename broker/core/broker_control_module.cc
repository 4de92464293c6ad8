#include "broker/core/broker_control_module.h"

#include <chrono>
#include <string>

namespace broker {

BrokerControlModule::BrokerControlModule(BrokerCore& core) : core_(core) {}

BrokerControlModule::~BrokerControlModule() {
  RequestStop();
  Join();
}

StatusCode BrokerControlModule::Start() {
  const StatusCode registered =
      core_.registerModule(agentmsg::kOidBrokerControl, /*callerPrivileged=*/true, &handle_);
  if (!StatusSucceeded(registered)) handle_ = kInvalidModuleHandle;
  platform::MutexLock l(&joinMutex_);
  thread_ = std::thread([this] { Run(); });
  return registered;
}

void BrokerControlModule::RequestStop() {
  {
    platform::MutexLock l(&mutex_);
    stopRequested_ = true;
  }
  cond_.SignalAll();
}

bool BrokerControlModule::StopRequested() {
  platform::MutexLock l(&mutex_);
  return stopRequested_;
}

void BrokerControlModule::Join() {
  platform::MutexLock l(&joinMutex_);
  if (thread_.joinable()) thread_.join();
}

bool BrokerControlModule::PauseForStop(std::int32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  platform::MutexLock l(&mutex_);
  while (!stopRequested_ && cond_.WaitUntil(&mutex_, deadline)) {
  }
  return stopRequested_;
}

StatusCode BrokerControlModule::HandleCommand(const BrokerMessage& message) {
  if (message.senderOid() != agentmsg::kOidAgentController) return AGENT_E_NOT_FOUND;
  switch (message.messageId()) {
    case BROKER_CMD_CLOSE_REGISTRATION:
      return core_.closeRegistration();
    case BROKER_CMD_UNREGISTER_MODULE: {
      const std::string oid =
          agentmsg::DecodeOidData(message.data().data(), message.data().size());
      if (oid.empty()) return AGENT_E_INVALID_ARG;
      return core_.unregisterByOid(oid);
    }
    case BROKER_CMD_STOP:
      RequestStop();
      return AGENT_S_OK;
    default:
      return AGENT_E_NOT_FOUND;
  }
}

void BrokerControlModule::Run() {
  while (!StopRequested()) {
    if (core_.stopping()) break;  // shut down by someone else: nothing left to serve
    if (handle_ == kInvalidModuleHandle) {
      // Not registered: the identifier is taken or registration is closed. Try again after a
      // pause rather than spin.
      if (PauseForStop(kRoundMs)) break;
      if (!StatusSucceeded(core_.registerModule(agentmsg::kOidBrokerControl, true, &handle_)))
        handle_ = kInvalidModuleHandle;
      continue;
    }
    MessageRef message;
    DeliveryNumber number = kNoDeliveryNumber;
    const StatusCode got = core_.get(handle_, &message, &number, kRoundMs);
    if (got == AGENT_E_NOT_FOUND || got == AGENT_E_STOPPING) {
      // The registration is gone (unregistered by command, or the mailbox closed).
      handle_ = kInvalidModuleHandle;
      continue;
    }
    if (!StatusSucceeded(got)) continue;  // nothing came in time
    const StatusCode status = HandleCommand(*message);
    if (message->synchronous()) core_.reply(handle_, number, 0, nullptr, status);
  }
  if (!StopRequested()) return;  // the core was shut down without us
  if (handle_ != kInvalidModuleHandle) core_.unregisterByHandle(handle_);
  handle_ = kInvalidModuleHandle;
  // Shut down even when the registration had been lost, so that a stop always stops.
  if (!core_.stopping()) core_.shutdown();
}

}  // namespace broker
