#include "broker/core/broker_core.h"

#include <chrono>
#include <new>
#include <utility>

#include "broker/core/wait_budget.h"

namespace broker {

BrokerCore::BrokerCore() : router_(registry_) {}

BrokerCore::~BrokerCore() = default;

StatusCode BrokerCore::registerModule(std::string_view oid, bool callerPrivileged,
                                      ModuleHandle* handle) {
  if (stopping()) return AGENT_E_STOPPING;
  if (handle == nullptr || oid.empty()) return AGENT_E_INVALID_ARG;
  if (agentmsg::IsAgentModuleOid(oid) && !callerPrivileged) return AGENT_E_INVALID_ARG;
  try {
    return registry_.registerModule(std::string(oid), handle);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::unregisterByOid(std::string_view oid) {
  if (stopping()) return AGENT_E_STOPPING;
  try {
    return registry_.unregisterByOid(std::string(oid));
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::unregisterByHandle(ModuleHandle handle) {
  if (stopping()) return AGENT_E_STOPPING;
  return registry_.unregisterByHandle(handle);
}

StatusCode BrokerCore::closeRegistration() {
  if (stopping()) return AGENT_E_STOPPING;
  return registry_.closeRegistration();
}

StatusCode BrokerCore::shutdown() {
  stopping_.store(true);
  router_.stop();
  const StatusCode result = registry_.shutdown();
  std::function<void()> hook;
  bool first = false;
  {
    platform::MutexLock l(&shutdownMutex_);
    if (!shutdownStarted_) {
      first = true;
      shutdownStarted_ = true;
      hook = std::move(stopListening_);
    }
  }
  if (!first) return result;
  if (hook) hook();
  {
    platform::MutexLock l(&shutdownMutex_);
    shutdownDone_ = true;
  }
  shutdownCond_.SignalAll();
  return result;
}

StatusCode BrokerCore::send(ModuleHandle senderHandle, const MessageRef& message,
                            std::int32_t budgetMs) {
  if (stopping()) return AGENT_E_STOPPING;
  try {
    return router_.send(senderHandle, message, budgetMs);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::post(ModuleHandle senderHandle, const MessageRef& message,
                            std::int32_t budgetMs) {
  if (stopping()) return AGENT_E_STOPPING;
  try {
    return router_.post(senderHandle, message, budgetMs);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::get(ModuleHandle handle, MessageRef* message,
                           DeliveryNumber* deliveryNumber, std::int32_t timeoutMs) {
  if (stopping()) return AGENT_E_STOPPING;
  if (message == nullptr || deliveryNumber == nullptr) return AGENT_E_INVALID_ARG;
  return router_.get(handle, message, deliveryNumber, timeoutMs);
}

StatusCode BrokerCore::reply(ModuleHandle handle, DeliveryNumber deliveryNumber,
                             std::int32_t length, const void* data, StatusCode status) {
  if (stopping()) return AGENT_E_STOPPING;
  return router_.reply(handle, deliveryNumber, length, data, status);
}

StatusCode BrokerCore::abandon(ModuleHandle handle, DeliveryNumber deliveryNumber,
                               StatusCode status) {
  if (stopping()) return AGENT_E_STOPPING;
  return router_.abandon(handle, deliveryNumber, status);
}

StatusCode BrokerCore::copyOut(const MessageRef& message, DeliveryNumber number,
                               ReceivedMessage* out) {
  if (copyHook_) return copyHook_(message, number, out);
  try {
    std::lock_guard<std::recursive_mutex> l(message->mutex());
    out->messageId = message->messageId();
    out->needsReply = message->synchronous();
    out->deliveryNumber = number;
    out->data = message->data();
    out->senderOid = message->senderOid();
    out->senderUid = message->senderUid();
    return AGENT_S_OK;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::resolveNow(ModuleHandle senderHandle, const MessageRef& message,
                                  std::int32_t* budgetMs, MailboxRef* recipient,
                                  bool* wouldWait) {
  *wouldWait = false;
  if (stopping()) return AGENT_E_STOPPING;
  try {
    return router_.resolveNow(senderHandle, message, budgetMs, recipient, wouldWait);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerCore::mailboxOf(ModuleHandle handle, MailboxRef* mailbox) {
  if (stopping()) return AGENT_E_STOPPING;
  return router_.mailboxOf(handle, mailbox);
}

StatusCode BrokerCore::getCopy(ModuleHandle handle, ReceivedMessage* out, std::int32_t timeoutMs) {
  if (out == nullptr) return AGENT_E_INVALID_ARG;
  MessageRef message;
  DeliveryNumber number = kNoDeliveryNumber;
  const StatusCode got = get(handle, &message, &number, timeoutMs);
  if (!StatusSucceeded(got)) {
    *out = ReceivedMessage();
    return got;
  }
  return copyDelivered(handle, message, number, out);
}

StatusCode BrokerCore::copyDelivered(ModuleHandle handle, const MessageRef& message,
                                     DeliveryNumber number, ReceivedMessage* out) {
  const StatusCode copied = copyOut(message, number, out);
  if (StatusSucceeded(copied)) return AGENT_S_OK;
  // The message was delivered but cannot be handed on: release its sender now rather than let
  // it wait (possibly without limit) for a reply that cannot come.
  if (message->synchronous()) abandon(handle, number, AGENT_E_NO_MEMORY);
  out->data.clear();
  out->senderOid.clear();
  return AGENT_E_NO_MEMORY;
}

void BrokerCore::setStopListeningHook(std::function<void()> hook) {
  platform::MutexLock l(&shutdownMutex_);
  stopListening_ = std::move(hook);
}

bool BrokerCore::waitForShutdown(std::int32_t timeoutMs) {
  timeoutMs = NormalizeTimeout(timeoutMs);
  const auto deadline = BrokerClock::now() + std::chrono::milliseconds(timeoutMs);
  platform::MutexLock l(&shutdownMutex_);
  while (!shutdownDone_) {
    if (timeoutMs == kInfiniteTimeout) {
      shutdownCond_.Wait(&shutdownMutex_);
    } else if (!shutdownCond_.WaitUntil(&shutdownMutex_, deadline)) {
      return shutdownDone_;
    }
  }
  return true;
}

}  // namespace broker
