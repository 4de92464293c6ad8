#include "broker/core/module_mailbox.h"

#include <new>
#include <utility>

#include "broker/core/deadline_timer.h"
#include "broker/core/wait_budget.h"
#include "platform/lrpc/peer_budget.h"

namespace broker {

using platform::lrpc::BudgetHold;
using platform::lrpc::PeerBudget;

struct MailboxShares {
  PeerBudget messages{kUserQueuedMessages, kUsersQueuedMessages, UINT64_MAX};
  PeerBudget bytes{kUserQueuedBytes, kUsersQueuedBytes, UINT64_MAX};
};

// Never destroyed: a message may be released while the process exits.
PeerBudget& BrokerUserBytes() {
  static PeerBudget* shares = new PeerBudget(kUserBrokerBytes, kUsersBrokerBytes, UINT64_MAX);
  return *shares;
}

namespace {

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

ModuleMailbox::~ModuleMailbox() {
  // Settles what still waits and disarms its timers, which point at this mailbox.
  close();
}

void ModuleMailbox::Settled::run(bool fromTimer) {
  if (timer != 0 && !fromTimer) DeadlineTimer::Shared().Cancel(timer);
  if (getDone) getDone(result, std::move(message), number);
  if (sendDone) sendDone(result);
}

std::int32_t ModuleMailbox::waitingGetters() const {
  std::lock_guard<std::mutex> l(mutex_);
  return queue_.waiting() + static_cast<std::int32_t>(waiters_.size());
}

bool ModuleMailbox::handOffLocked(const MessageRef& message, std::deque<Settled>* settled) {
  if (waiters_.empty()) return false;
  GetWaiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  // Never queued: its place and bytes go back to its sender's share at once, as a take would.
  message->setQueueCharge(nullptr);
  message->setState(BrokerMessage::kDelivered);
  Settled done;
  done.timer = waiter.timer;
  done.getDone = std::move(waiter.done);
  done.message = message;
  done.number = message->deliveryNumber();
  done.result = AGENT_S_OK;
  settled->push_back(std::move(done));
  return true;
}

int ModuleMailbox::deliverLocked(const MessageRef& message, std::deque<Settled>* settled) {
  try {
    if (handOffLocked(message, settled)) return PriorityMessageQueue::kOk;
  } catch (const std::bad_alloc&) {
    return PriorityMessageQueue::kNoMemory;
  }
  return queue_.put(message, message->priority());
}

StatusCode ModuleMailbox::chargeLocked(const MessageRef& message) {
  try {
    auto charge = std::make_shared<QueueCharge>();
    charge->shares = shares_;
    const std::uint32_t uid = message->senderUid();
    const std::uint64_t size =
        message->data().size() + message->recipientOid().size() + kQueuedMessageOverhead;
    charge->place = BudgetHold(&shares_->messages, uid);
    charge->bytes = BudgetHold(&shares_->bytes, uid);
    charge->brokerBytes = BudgetHold(&BrokerUserBytes(), uid);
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
  std::deque<Settled> settled;
  const int put = deliverLocked(message, &settled);
  if (!settled.empty()) {
    // Handed to a waiting get: its answer goes out before this sender waits.
    messageLock.unlock();
    mailboxLock.unlock();
    for (Settled& s : settled) s.run(false);
    mailboxLock.lock();
    messageLock.lock();
  }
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
  result = concludeSendLocked(message, number, result);
  *budgetMs = budget;
  return result;
}

StatusCode ModuleMailbox::concludeSendLocked(const MessageRef& message, DeliveryNumber number,
                                             StatusCode waitResult) {
  if (!StatusSucceeded(waitResult) && waitResult != AGENT_E_QUEUE_FULL) queue_.remove(message);
  // Taken or given up: it no longer holds a place here.
  message->setQueueCharge(nullptr);
  StatusCode result = waitResult;
  if (!message->valid()) {
    result = AGENT_E_NOT_FOUND;
  } else if (message->abandonStatus() != 0) {
    result = message->abandonStatus();
  } else if (StatusSucceeded(result) && message->state() != BrokerMessage::kReplied) {
    result = AGENT_E_FAILED;
  }
  pending_.erase(number);
  message->setState(BrokerMessage::kFinished);
  return result;
}

StatusCode ModuleMailbox::post(const MessageRef& message, std::function<void()>* handOff) {
  if (!message) return AGENT_E_FAILED;
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
    if (closed_) return AGENT_E_STOPPING;
    if (queue_.count() > static_cast<std::int32_t>(agentmsg::kMailboxQueueLimit))
      return AGENT_E_QUEUE_FULL;
    if (const StatusCode charged = chargeLocked(message); !StatusSucceeded(charged)) return charged;
    message->setState(BrokerMessage::kQueued);
    const int put = deliverLocked(message, &settled);
    if (put != PriorityMessageQueue::kOk) {
      message->setQueueCharge(nullptr);
      message->setState(BrokerMessage::kNew);
      return put == PriorityMessageQueue::kNoMemory ? AGENT_E_NO_MEMORY : AGENT_E_STOPPING;
    }
  }
  if (handOff != nullptr && !settled.empty()) {
    std::shared_ptr<std::deque<Settled>> held;
    try {
      held = std::make_shared<std::deque<Settled>>();
      held->swap(settled);
      *handOff = [held] {
        for (Settled& s : *held) s.run(false);
      };
      return AGENT_S_OK;
    } catch (const std::bad_alloc&) {
      // The get is settled here after all.
      if (held) held->swap(settled);
    }
  }
  for (Settled& s : settled) s.run(false);
  return AGENT_S_OK;
}

bool ModuleMailbox::startSend(const MessageRef& message, std::int32_t budgetMs,
                              SendCompletion done, StatusCode* result) {
  if (!message || !done) {
    *result = AGENT_E_FAILED;
    return true;
  }
  const std::int32_t budget = NormalizeTimeout(budgetMs);
  if (budget == 0) {
    // send would give up at once: nothing is queued.
    *result = AGENT_E_TIMEOUT;
    return true;
  }
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
    if (closed_) {
      *result = AGENT_E_STOPPING;
      return true;
    }
    if (queue_.count() > static_cast<std::int32_t>(agentmsg::kMailboxQueueLimit)) {
      *result = AGENT_E_QUEUE_FULL;
      return true;
    }
    if (const StatusCode charged = chargeLocked(message); !StatusSucceeded(charged)) {
      *result = charged;
      return true;
    }
    const DeliveryNumber number = nextNumberLocked();
    try {
      pending_.emplace(number, message);
      try {
        asyncSends_.emplace(number, AsyncSend{message, std::move(done), 0});
      } catch (const std::bad_alloc&) {
        pending_.erase(number);
        throw;
      }
    } catch (const std::bad_alloc&) {
      message->setQueueCharge(nullptr);
      *result = AGENT_E_NO_MEMORY;
      return true;
    }
    message->setDeliveryNumber(number);
    message->setState(BrokerMessage::kQueued);
    const int put = deliverLocked(message, &settled);
    if (put != PriorityMessageQueue::kOk) {
      asyncSends_.erase(number);
      pending_.erase(number);
      message->setQueueCharge(nullptr);
      message->setState(BrokerMessage::kFinished);
      *result = put == PriorityMessageQueue::kNoMemory ? AGENT_E_NO_MEMORY : AGENT_E_STOPPING;
      return true;
    }
    if (budget != kInfiniteTimeout) {
      try {
        asyncSends_.at(number).timer = DeadlineTimer::Shared().Schedule(
            BrokerClock::now() + std::chrono::milliseconds(budget),
            [this, number] { onSendTimeout(number); });
      } catch (...) {
        // No timer to be had: the send ends now as one out of time would (it may have been
        // handed to a getter already; its reply then finds no sender, as after a timeout).
        finishSendLocked(number, true, &settled);
      }
    }
  }
  for (Settled& s : settled) s.run(false);
  return false;
}

bool ModuleMailbox::finishSendLocked(DeliveryNumber number, bool timedOut,
                                     std::deque<Settled>* settled) {
  auto it = asyncSends_.find(number);
  if (it == asyncSends_.end()) return false;
  const MessageRef message = it->second.message;
  std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
  // As send decides once its wait is over.
  StatusCode result = timedOut ? AGENT_E_TIMEOUT : AGENT_S_OK;
  if (closed_ && message->state() != BrokerMessage::kReplied) result = AGENT_E_NOT_FOUND;
  result = concludeSendLocked(message, number, result);
  Settled done;
  done.timer = it->second.timer;
  done.sendDone = std::move(it->second.done);
  done.result = result;
  asyncSends_.erase(it);
  settled->push_back(std::move(done));
  return true;
}

void ModuleMailbox::onSendTimeout(DeliveryNumber number) {
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> l(mutex_);
    finishSendLocked(number, true, &settled);
  }
  for (Settled& s : settled) s.run(true);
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

StatusCode ModuleMailbox::putBack(const MessageRef& message) {
  if (!message) return AGENT_E_FAILED;
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
    if (closed_) return AGENT_E_STOPPING;
    if (message->state() != BrokerMessage::kDelivered) return AGENT_E_FAILED;
    if (message->synchronous()) {
      auto it = pending_.find(message->deliveryNumber());
      if (it == pending_.end() || it->second != message) return AGENT_E_FAILED;
    }
    // Over a full share it goes back uncharged: it was accepted once and is not refused now.
    const StatusCode charged = chargeLocked(message);
    if (charged == AGENT_E_NO_MEMORY) return charged;
    message->setState(BrokerMessage::kQueued);
    int put;
    try {
      put = handOffLocked(message, &settled) ? PriorityMessageQueue::kOk
                                             : queue_.putFront(message, message->priority());
    } catch (const std::bad_alloc&) {
      put = PriorityMessageQueue::kNoMemory;
    }
    if (put != PriorityMessageQueue::kOk) {
      message->setQueueCharge(nullptr);
      message->setState(BrokerMessage::kDelivered);
      return put == PriorityMessageQueue::kNoMemory ? AGENT_E_NO_MEMORY : AGENT_E_STOPPING;
    }
  }
  for (Settled& s : settled) s.run(false);
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::reply(DeliveryNumber deliveryNumber, std::int32_t length,
                                const void* data, StatusCode status) {
  MessageRef message;
  std::deque<Settled> settled;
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
    finishSendLocked(deliveryNumber, false, &settled);
  }
  if (settled.empty()) message->signal();
  for (Settled& s : settled) s.run(false);
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::abandon(DeliveryNumber deliveryNumber, StatusCode status) {
  if (StatusSucceeded(status)) return AGENT_E_INVALID_ARG;
  MessageRef message;
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> mailboxLock(mutex_);
    if (closed_) return AGENT_E_STOPPING;
    auto it = pending_.find(deliveryNumber);
    if (it == pending_.end()) return AGENT_E_UNKNOWN_NUMBER;
    message = it->second;
    message->setAbandonStatus(status);
    finishSendLocked(deliveryNumber, false, &settled);
  }
  if (settled.empty()) message->signal();
  for (Settled& s : settled) s.run(false);
  return AGENT_S_OK;
}

StatusCode ModuleMailbox::close() {
  std::deque<Settled> settled;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (closed_) return AGENT_S_OK;
    closed_ = true;
    queue_.close();
    // The senders remove their own entries when they wake. Those already answered keep their
    // reply.
    for (auto& [number, message] : pending_) {
      std::lock_guard<std::recursive_mutex> messageLock(message->mutex());
      if (message->state() != BrokerMessage::kReplied) message->invalidate();
      if (asyncSends_.count(number) == 0) message->signal();
    }
    while (!asyncSends_.empty()) finishSendLocked(asyncSends_.begin()->first, false, &settled);
    // Waiting gets end as a get that was waiting when the mailbox closed.
    for (GetWaiter& waiter : waiters_) {
      Settled done;
      done.timer = waiter.timer;
      done.getDone = std::move(waiter.done);
      done.result = AGENT_E_NOT_FOUND;
      settled.push_back(std::move(done));
    }
    waiters_.clear();
  }
  for (Settled& s : settled) s.run(false);
  return AGENT_S_OK;
}

bool ModuleMailbox::startGet(MessageRef* message, DeliveryNumber* deliveryNumber,
                             StatusCode* result, std::int32_t timeoutMs, GetCompletion done,
                             WaitTicket* ticket) {
  *message = nullptr;
  *deliveryNumber = 0;
  *ticket = 0;
  if (!done) {
    *result = AGENT_E_FAILED;
    return true;
  }
  timeoutMs = NormalizeTimeout(timeoutMs);
  std::lock_guard<std::mutex> mailboxLock(mutex_);
  if (closed_) {
    *result = AGENT_E_STOPPING;
    return true;
  }
  // Puts happen under the mailbox lock, so nothing can be queued between this look and the
  // waiter's registration below.
  MessageRef taken;
  if (queue_.take(&taken, 0) == PriorityMessageQueue::kOk) {
    taken->setQueueCharge(nullptr);
    std::lock_guard<std::recursive_mutex> messageLock(taken->mutex());
    if (taken->state() != BrokerMessage::kQueued) {
      *result = AGENT_E_FAILED;
      return true;
    }
    taken->setState(BrokerMessage::kDelivered);
    *deliveryNumber = taken->deliveryNumber();
    *message = std::move(taken);
    *result = AGENT_S_OK;
    return true;
  }
  if (timeoutMs == 0) {
    *result = AGENT_E_TIMEOUT;
    return true;
  }
  try {
    const WaitTicket mine = nextTicket_++;
    waiters_.push_back(GetWaiter{mine, std::move(done), 0});
    if (timeoutMs != kInfiniteTimeout) {
      try {
        waiters_.back().timer = DeadlineTimer::Shared().Schedule(
            BrokerClock::now() + std::chrono::milliseconds(timeoutMs),
            [this, mine] { onGetTimeout(mine); });
      } catch (...) {
        waiters_.pop_back();
        throw std::bad_alloc();
      }
    }
    *ticket = mine;
    return false;
  } catch (const std::bad_alloc&) {
    *result = AGENT_E_NO_MEMORY;
    return true;
  }
}

bool ModuleMailbox::cancelGet(WaitTicket ticket) {
  std::uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = waiters_.begin();
    while (it != waiters_.end() && it->ticket != ticket) ++it;
    if (it == waiters_.end()) return false;
    timer = it->timer;
    waiters_.erase(it);
  }
  DeadlineTimer::Shared().Cancel(timer);
  return true;
}

void ModuleMailbox::onGetTimeout(WaitTicket ticket) {
  GetCompletion done;
  {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = waiters_.begin();
    while (it != waiters_.end() && it->ticket != ticket) ++it;
    if (it == waiters_.end()) return;
    done = std::move(it->done);
    waiters_.erase(it);
  }
  done(AGENT_E_TIMEOUT, nullptr, 0);
}

}  // namespace broker
