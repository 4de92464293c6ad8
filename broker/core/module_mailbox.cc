#include "broker/core/module_mailbox.h"

#include <new>
#include <utility>

#include "broker/core/wait_budget.h"
#include "platform/lrpc/peer_budget.h"

namespace broker {

using platform::lrpc::BudgetHold;
using platform::lrpc::PeerBudget;

struct MailboxShares {
  PeerBudget messages{kUserQueuedMessages, kUsersQueuedMessages, UINT64_MAX};
  PeerBudget bytes{kUserQueuedBytes, kUsersQueuedBytes, UINT64_MAX};
};

namespace {

// The users' shares over every mailbox of the process. Never destroyed: a message may be released
// while the process exits.
PeerBudget& BrokerShares() {
  static PeerBudget* shares = new PeerBudget(kUserBrokerBytes, kUsersBrokerBytes, UINT64_MAX);
  return *shares;
}

// What one queued message took; given back on destruction.
struct QueueCharge {
  std::shared_ptr<MailboxShares> shares;  // first, so that it outlives the holds below
  BudgetHold place;
  BudgetHold bytes;
  BudgetHold brokerBytes;
};

}  // namespace

ModuleMailbox::ModuleMailbox(std::string oid)
    : oid_(std::move(oid)), shares_(std::make_shared<MailboxShares>()) {}

StatusCode ModuleMailbox::chargeLocked(const MessageRef& message) {
  try {
    auto charge = std::make_shared<QueueCharge>();
    charge->shares = shares_;
    const std::uint32_t uid = message->senderUid();
    const std::uint64_t size =
        message->data().size() + message->recipientOid().size() + kQueuedMessageOverhead;
    charge->place = BudgetHold(&shares_->messages, uid);
    charge->bytes = BudgetHold(&shares_->bytes, uid);
    charge->brokerBytes = BudgetHold(&BrokerShares(), uid);
    if (!charge->place.Grow(1) || !charge->bytes.Grow(size) || !charge->brokerBytes.Grow(size)) {
      return AGENT_E_QUEUE_FULL;
    }
    message->setQueueCharge(std::move(charge));
    return AGENT_S_OK;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

bool ModuleMailbox::closed() const {
  std::lock_guard<std::mutex> l(mutex_);
  return closed_;
}

DeliveryNumber ModuleMailbox::nextNumberLocked() {
  // Numbers run from 1 to 2^31-1 and then start again at 1, skipping any still pending.
  for (;;) {
    const DeliveryNumber n = nextDeliveryNumber_;
    nextDeliveryNumber_ = n == INT32_MAX ? 1 : n + 1;
    if (pending_.find(n) == pending_.end()) return n;
  }
}

StatusCode ModuleMailbox::waitWithBudget(std::unique_lock<std::mutex>& mailboxLock,
                                         std::unique_lock<std::recursive_mutex>& messageLock,
                                         BrokerMessage& message, std::int32_t* budgetMs) {
  const auto start = BrokerClock::now();
  messageLock.unlock();
  mailboxLock.unlock();
  StatusCode result = message.waitSignal(*budgetMs);
  mailboxLock.lock();
  messageLock.lock();
  if (!ChargeBudget(start, budgetMs)) result = AGENT_E_TIMEOUT;
  // A reply stored before the mailbox closed still counts: a module that answers and then
  // unregisters at once (the control module after a stop) must not lose its answer.
  if (closed_ && message.state() != BrokerMessage::kReplied) result = AGENT_E_NOT_FOUND;
  return result;
}

StatusCode ModuleMailbox::send(const MessageRef& message, std::int32_t* budgetMs) {
  if (!message || budgetMs == nullptr) return AGENT_E_FAILED;
  std::int32_t budget = NormalizeTimeout(*budgetMs);
  std::unique_lock<std::mutex> mailboxLock(mutex_);
  std::unique_lock<std::recursive_mutex> messageLock(message->mutex());
  if (closed_) return AGENT_E_STOPPING;
  if (queue_.count() > static_cast<std::int32_t>(agentmsg::kMailboxQueueLimit))
    return AGENT_E_QUEUE_FULL;
  if (const StatusCode charged = chargeLocked(message); !StatusSucceeded(charged)) return charged;

  const DeliveryNumber number = nextNumberLocked();
  try {
    pending_.emplace(number, message);
  } catch (const std::bad_alloc&) {
    message->setQueueCharge(nullptr);
    return AGENT_E_NO_MEMORY;
  }
  message->setDeliveryNumber(number);
  message->setState(BrokerMessage::kQueued);

  StatusCode result = AGENT_S_OK;
  const int put = queue_.put(message, message->priority());
  if (put == PriorityMessageQueue::kNoMemory) {
    result = AGENT_E_NO_MEMORY;
  } else if (put != PriorityMessageQueue::kOk) {
    result = AGENT_E_STOPPING;
  } else {
    // The reply (or an abandon, or the mailbox closing) ends the wait; a second wait, with what is
    // left of the budget, covers a wait that ended on a signal meant for the delivery.
    result = waitWithBudget(mailboxLock, messageLock, *message, &budget);
    if (StatusSucceeded(result) && message->state() != BrokerMessage::kReplied &&
        message->valid() && message->abandonStatus() == 0) {
      result = waitWithBudget(mailboxLock, messageLock, *message, &budget);
    }
  }
  if (!StatusSucceeded(result) && result != AGENT_E_QUEUE_FULL) queue_.remove(message);
  // Taken or given up: it no longer holds a place here.
  message->setQueueCharge(nullptr);

  if (!message->valid()) {
    result = AGENT_E_NOT_FOUND;
  } else if (message->abandonStatus() != 0) {
    result = message->abandonStatus();
  } else if (StatusSucceeded(result) && message->state() != BrokerMessage::kReplied) {
    result = AGENT_E_FAILED;
  }
  pending_.erase(number);
  message->setState(BrokerMessage::kFinished);
  *budgetMs = budget;
  return result;
}

StatusCode ModuleMailbox::post(const MessageRef& message) {
  if (!message) return AGENT_E_FAILED;
  std::lock_guard<std::mutex> mailboxLock(mutex_);
  std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
  if (closed_) return AGENT_E_STOPPING;
  if (queue_.count() > static_cast<std::int32_t>(agentmsg::kMailboxQueueLimit))
    return AGENT_E_QUEUE_FULL;
  if (const StatusCode charged = chargeLocked(message); !StatusSucceeded(charged)) return charged;
  message->setState(BrokerMessage::kQueued);
  const int put = queue_.put(message, message->priority());
  if (put == PriorityMessageQueue::kOk) return AGENT_S_OK;
  message->setQueueCharge(nullptr);
  message->setState(BrokerMessage::kNew);
  return put == PriorityMessageQueue::kNoMemory ? AGENT_E_NO_MEMORY : AGENT_E_STOPPING;
}

StatusCode ModuleMailbox::get(MessageRef* message, DeliveryNumber* deliveryNumber,
                              std::int32_t timeoutMs) {
  if (message == nullptr || deliveryNumber == nullptr) return AGENT_E_FAILED;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (closed_) return AGENT_E_STOPPING;
  }
  MessageRef taken;
  switch (queue_.take(&taken, timeoutMs)) {
    case PriorityMessageQueue::kOk:
      break;
    case PriorityMessageQueue::kTimedOut:
      return AGENT_E_TIMEOUT;
    case PriorityMessageQueue::kQueueClosed:
      return AGENT_E_NOT_FOUND;
    default:
      return AGENT_E_FAILED;
  }
  // Out of the queue: its place and bytes go back to its sender's share.
  taken->setQueueCharge(nullptr);
  DeliveryNumber number;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    std::lock_guard<std::recursive_mutex> messageLock(taken->mutex());
    // A sender that gave up between the take and here has finished the message already.
    if (taken->state() != BrokerMessage::kQueued) return AGENT_E_FAILED;
    taken->setState(BrokerMessage::kDelivered);
    number = taken->deliveryNumber();
  }
  // The sender is not woken for the delivery: it has nothing to do before the reply, and waking
  // it here would only make it fight the getter for the message's lock.
  *deliveryNumber = number;
  *message = std::move(taken);
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::reply(DeliveryNumber deliveryNumber, std::int32_t length,
                                const void* data, StatusCode status) {
  MessageRef message;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    if (closed_) return AGENT_E_STOPPING;
    auto it = pending_.find(deliveryNumber);
    if (it == pending_.end()) return AGENT_E_UNKNOWN_NUMBER;
    message = it->second;
    std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
    const StatusCode stored = message->setResponse(length, data, status);
    if (!StatusSucceeded(stored)) return stored;
    message->setState(BrokerMessage::kReplied);
  }
  message->signal();
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::abandon(DeliveryNumber deliveryNumber, StatusCode status) {
  if (StatusSucceeded(status)) return AGENT_E_INVALID_ARG;
  MessageRef message;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    if (closed_) return AGENT_E_STOPPING;
    auto it = pending_.find(deliveryNumber);
    if (it == pending_.end()) return AGENT_E_UNKNOWN_NUMBER;
    message = it->second;
    message->setAbandonStatus(status);
  }
  message->signal();
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::close() {
  std::lock_guard<std::mutex> l(mutex_);
  if (closed_) return AGENT_S_OK;
  closed_ = true;
  queue_.close();
  // The senders remove their own entries when they wake. Those already answered keep their
  // reply.
  for (auto& [number, message] : pending_) {
    std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
    if (message->state() != BrokerMessage::kReplied) message->invalidate();
    message->signal();
  }
  return AGENT_S_OK;
}

}  // namespace broker
