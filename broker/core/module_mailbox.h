// The mailbox of one registered module: its queue and the table of sent messages whose senders
// wait for a reply.
//
// Shares: a queued message takes a place and its bytes from the share of its sender's user (the
// uid the kernel reported for the process that handed it to the broker). Each user other than
// root may have kUserQueuedMessages messages and kUserQueuedBytes bytes queued in one mailbox, all
// such users together kUsersQueuedMessages and kUsersQueuedBytes, and each user at most
// kUserBrokerBytes (all users together kUsersBrokerBytes) over every mailbox of the broker. Root's
// messages (the system's own modules) are held only to the queue limit of 1000, so no other user
// can fill a mailbox against them. A message past a share is refused with AGENT_E_QUEUE_FULL and
// nothing is queued; what a message took is given back when it leaves the queue (taken, given up
// or dropped with the mailbox).
#ifndef BROKER_CORE_MODULE_MAILBOX_H_
#define BROKER_CORE_MODULE_MAILBOX_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "broker/core/broker_message.h"
#include "broker/core/priority_message_queue.h"

namespace broker {

inline constexpr std::uint64_t kUserQueuedMessages = 256;
inline constexpr std::uint64_t kUsersQueuedMessages = 500;
inline constexpr std::uint64_t kUserQueuedBytes = 16u << 20;
inline constexpr std::uint64_t kUsersQueuedBytes = 32u << 20;
inline constexpr std::uint64_t kUserBrokerBytes = 64u << 20;
inline constexpr std::uint64_t kUsersBrokerBytes = 256u << 20;
// What a queued message costs beyond its data and recipient (its record and the queue's entry).
inline constexpr std::uint64_t kQueuedMessageOverhead = 256;

struct MailboxShares;

// Thread-safe: any number of senders and getters may use one mailbox at once. Lock order:
// mailbox lock, then message lock, then the queue's lock; none is held while a sender or getter
// waits. Not copyable.
class ModuleMailbox {
 public:
  explicit ModuleMailbox(std::string oid);
  ModuleMailbox(const ModuleMailbox&) = delete;
  ModuleMailbox& operator=(const ModuleMailbox&) = delete;

  // Queues a sent message and waits for its delivery and then its reply, charging both waits
  // against *budgetMs (-1 without limit; what is left is written back). Returns AGENT_S_OK once
  // replied (the reply stays in the message), or AGENT_E_STOPPING (closed), AGENT_E_QUEUE_FULL
  // (more than 1000 queued, or the sender's user past its share), AGENT_E_NO_MEMORY,
  // AGENT_E_TIMEOUT, AGENT_E_NOT_FOUND (the mailbox closed before the reply came),
  // AGENT_E_FAILED, or the status given to abandon(). A failed send leaves nothing queued or
  // pending.
  StatusCode send(const MessageRef& message, std::int32_t* budgetMs);

  // Queues a posted message; does not wait. AGENT_S_OK, AGENT_E_STOPPING, AGENT_E_QUEUE_FULL
  // (more than 1000 queued, or the sender's user past its share) or AGENT_E_NO_MEMORY.
  StatusCode post(const MessageRef& message);

  // Takes the next message, waiting at most timeoutMs (-1 without limit), marks it delivered and
  // wakes its sender. *deliveryNumber is -1 for a posted message. AGENT_E_STOPPING (closed at
  // entry), AGENT_E_TIMEOUT, AGENT_E_NOT_FOUND (closed while waiting) or AGENT_E_FAILED.
  StatusCode get(MessageRef* message, DeliveryNumber* deliveryNumber, std::int32_t timeoutMs);

  // Stores the reply of a pending sent message and wakes its sender. AGENT_E_STOPPING,
  // AGENT_E_UNKNOWN_NUMBER (not pending: never given, posted, or its sender already returned),
  // AGENT_E_NO_MEMORY (the sender is not woken), AGENT_E_INVALID_ARG (length > 0, null data).
  StatusCode reply(DeliveryNumber deliveryNumber, std::int32_t length, const void* data,
                   StatusCode status);

  // Gives up a pending sent message that the recipient took but cannot handle (for instance it
  // could not copy it out): its sender returns `status` (a failure) at once instead of waiting
  // for a reply that will never come. AGENT_E_STOPPING, AGENT_E_UNKNOWN_NUMBER,
  // AGENT_E_INVALID_ARG for a success status, else AGENT_S_OK.
  StatusCode abandon(DeliveryNumber deliveryNumber, StatusCode status);

  // Closes the mailbox for good: waiting getters and senders wake with AGENT_E_NOT_FOUND, queued
  // posted messages are dropped. AGENT_S_OK.
  StatusCode close();

  bool closed() const;
  const std::string& oid() const { return oid_; }
  std::int32_t queuedCount() const { return queue_.count(); }
  // Getters waiting right now; for diagnostics and tests.
  std::int32_t waitingGetters() const { return queue_.waiting(); }

 private:
  // Releases both locks around waitSignal and charges the wait against *budgetMs.
  StatusCode waitWithBudget(std::unique_lock<std::mutex>& mailboxLock,
                            std::unique_lock<std::recursive_mutex>& messageLock,
                            BrokerMessage& message, std::int32_t* budgetMs);
  DeliveryNumber nextNumberLocked();
  // Charges a message about to be queued to its sender's shares. AGENT_S_OK,
  // AGENT_E_QUEUE_FULL or AGENT_E_NO_MEMORY. REQUIRES: mutex_ held.
  StatusCode chargeLocked(const MessageRef& message);

  const std::string oid_;
  // Shared with the charges of the messages queued here, which may outlive the mailbox.
  const std::shared_ptr<MailboxShares> shares_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<DeliveryNumber, MessageRef> pending_;
  DeliveryNumber nextDeliveryNumber_ = 1;
  PriorityMessageQueue queue_;
};

}  // namespace broker

#endif  // BROKER_CORE_MODULE_MAILBOX_H_
