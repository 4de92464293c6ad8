// Finds a message's recipient and hands the message to its mailbox.
#ifndef BROKER_CORE_MESSAGE_ROUTER_H_
#define BROKER_CORE_MESSAGE_ROUTER_H_

#include <atomic>
#include <cstdint>

#include "broker/core/module_registry.h"

namespace broker {

// Thread-safe; holds no lock of its own across a route. Not copyable.
class MessageRouter {
 public:
  explicit MessageRouter(ModuleRegistry& registry) : registry_(registry) {}
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;

  // Stamps the message with the sender's identifier (from its registration, never from the
  // caller), waits for the recipient within budgetMs and sends (synchronous: waits for delivery
  // and reply within what is left) or posts the message. One budget covers all stages; a budget
  // of 0 is used up at once. AGENT_E_STOPPING, AGENT_E_FAILED (no message),
  // AGENT_E_SENDER_UNKNOWN, AGENT_E_NOT_FOUND (recipient absent, registration closed, shut down),
  // AGENT_E_TIMEOUT, or the mailbox's result.
  StatusCode route(ModuleHandle senderHandle, const MessageRef& message, std::int32_t budgetMs,
                   bool synchronous);
  StatusCode send(ModuleHandle senderHandle, const MessageRef& message, std::int32_t budgetMs) {
    return route(senderHandle, message, budgetMs, true);
  }
  StatusCode post(ModuleHandle senderHandle, const MessageRef& message, std::int32_t budgetMs) {
    return route(senderHandle, message, budgetMs, false);
  }

  // The first stages of route without any wait: stamps the sender and finds the recipient.
  // AGENT_S_OK with *recipient and what is left of *budgetMs, or route's answer for a message
  // that goes no further; *wouldWait true (nothing else done but the stamp) when the recipient is
  // not registered yet and route would wait for it.
  StatusCode resolveNow(ModuleHandle senderHandle, const MessageRef& message,
                        std::int32_t* budgetMs, MailboxRef* recipient, bool* wouldWait);

  // The mailbox of a registered handle. AGENT_E_STOPPING after stop, AGENT_E_NOT_FOUND.
  StatusCode mailboxOf(ModuleHandle handle, MailboxRef* mailbox);

  // The caller's mailbox's get / reply / abandon; AGENT_E_STOPPING after stop,
  // AGENT_E_NOT_FOUND when the handle is not registered.
  StatusCode get(ModuleHandle handle, MessageRef* message, DeliveryNumber* deliveryNumber,
                 std::int32_t timeoutMs);
  StatusCode reply(ModuleHandle handle, DeliveryNumber deliveryNumber, std::int32_t length,
                   const void* data, StatusCode status);
  StatusCode abandon(ModuleHandle handle, DeliveryNumber deliveryNumber, StatusCode status);

  // Refuses every later call with AGENT_E_STOPPING. AGENT_S_OK.
  StatusCode stop();

 private:
  ModuleRegistry& registry_;
  std::atomic<bool> stopped_{false};
};

}  // namespace broker

#endif  // BROKER_CORE_MESSAGE_ROUTER_H_
