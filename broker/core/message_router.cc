#include "broker/core/message_router.h"

#include "broker/core/wait_budget.h"

namespace broker {

StatusCode MessageRouter::route(ModuleHandle senderHandle, const MessageRef& message,
                                std::int32_t budgetMs, bool synchronous) {
  if (stopped_.load()) return AGENT_E_STOPPING;
  if (!message) return AGENT_E_FAILED;
  budgetMs = NormalizeTimeout(budgetMs);

  MailboxRef sender;
  if (!StatusSucceeded(registry_.findByHandle(senderHandle, &sender)))
    return AGENT_E_SENDER_UNKNOWN;
  message->setSenderOid(sender->oid());

  const auto start = BrokerClock::now();
  MailboxRef recipient;
  if (!StatusSucceeded(registry_.waitForRecipient(message->recipientOid(), &recipient, budgetMs)))
    return AGENT_E_NOT_FOUND;
  if (!ChargeBudget(start, &budgetMs)) return AGENT_E_TIMEOUT;

  if (synchronous) return recipient->send(message, &budgetMs);
  return recipient->post(message);
}

StatusCode MessageRouter::resolveNow(ModuleHandle senderHandle, const MessageRef& message,
                                     std::int32_t* budgetMs, MailboxRef* recipient,
                                     bool* wouldWait) {
  *wouldWait = false;
  if (stopped_.load()) return AGENT_E_STOPPING;
  if (!message) return AGENT_E_FAILED;
  std::int32_t budget = NormalizeTimeout(*budgetMs);

  MailboxRef sender;
  if (!StatusSucceeded(registry_.findByHandle(senderHandle, &sender)))
    return AGENT_E_SENDER_UNKNOWN;
  message->setSenderOid(sender->oid());

  const auto start = BrokerClock::now();
  if (!StatusSucceeded(registry_.findRecipientNow(message->recipientOid(), recipient, wouldWait)))
    return AGENT_E_NOT_FOUND;
  if (!ChargeBudget(start, &budget)) return AGENT_E_TIMEOUT;
  *budgetMs = budget;
  return AGENT_S_OK;
}

StatusCode MessageRouter::mailboxOf(ModuleHandle handle, MailboxRef* mailbox) {
  if (stopped_.load()) return AGENT_E_STOPPING;
  if (!StatusSucceeded(registry_.findByHandle(handle, mailbox))) return AGENT_E_NOT_FOUND;
  return AGENT_S_OK;
}

StatusCode MessageRouter::get(ModuleHandle handle, MessageRef* message,
                              DeliveryNumber* deliveryNumber, std::int32_t timeoutMs) {
  if (stopped_.load()) return AGENT_E_STOPPING;
  MailboxRef mailbox;
  if (!StatusSucceeded(registry_.findByHandle(handle, &mailbox))) return AGENT_E_NOT_FOUND;
  return mailbox->get(message, deliveryNumber, timeoutMs);
}

StatusCode MessageRouter::reply(ModuleHandle handle, DeliveryNumber deliveryNumber,
                                std::int32_t length, const void* data, StatusCode status) {
  if (stopped_.load()) return AGENT_E_STOPPING;
  MailboxRef mailbox;
  if (!StatusSucceeded(registry_.findByHandle(handle, &mailbox))) return AGENT_E_NOT_FOUND;
  return mailbox->reply(deliveryNumber, length, data, status);
}

StatusCode MessageRouter::abandon(ModuleHandle handle, DeliveryNumber deliveryNumber,
                                  StatusCode status) {
  if (stopped_.load()) return AGENT_E_STOPPING;
  MailboxRef mailbox;
  if (!StatusSucceeded(registry_.findByHandle(handle, &mailbox))) return AGENT_E_NOT_FOUND;
  return mailbox->abandon(deliveryNumber, status);
}

StatusCode MessageRouter::stop() {
  stopped_.store(true);
  return AGENT_S_OK;
}

}  // namespace broker
