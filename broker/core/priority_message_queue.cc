/*
 * Holds messages in one deque per priority and hands them to blocking takers, lowest priority
 * number first and in order of arrival within a number. The state and count change together with
 * the lists under one mutex: empty at count 0, holding above it, and closed for good after
 * close(). Putters signal a taker once the lock is released.
 */
#include "broker/core/priority_message_queue.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "broker/core/wait_budget.h"

namespace broker {

int PriorityMessageQueue::putLocked(const MessageRef& message, std::uint32_t priority,
                                    bool front) {
  if (state_ == kClosed) return kQueueClosed;
  try {
    std::deque<MessageRef>& list = lists_[priority];
    if (front) {
      list.push_front(message);
    } else {
      list.push_back(message);
    }
  } catch (const std::bad_alloc&) {
    // State and count are still untouched here. An empty list may remain for this priority, which
    // takeFirstLocked skips.
    return kNoMemory;
  }
  state_ = kHolding;
  ++count_;
  return kOk;
}

int PriorityMessageQueue::put(const MessageRef& message, std::uint32_t priority) {
  int result;
  {
    platform::MutexLock l(&mutex_);
    result = putLocked(message, priority, false);
  }
  if (result == kOk) cond_.Signal();
  return result;
}

int PriorityMessageQueue::putFront(const MessageRef& message, std::uint32_t priority) {
  int result;
  {
    platform::MutexLock l(&mutex_);
    result = putLocked(message, priority, true);
  }
  if (result == kOk) cond_.Signal();
  return result;
}

// The map iterates in ascending order: with messages under 5 and 2, the one under 2 leaves first.
MessageRef PriorityMessageQueue::takeFirstLocked() {
  for (auto& [priority, list] : lists_) {
    if (list.empty()) continue;
    MessageRef m = std::move(list.front());
    list.pop_front();
    if (--count_ == 0) state_ = kEmpty;
    return m;
  }
  return nullptr;
}

int PriorityMessageQueue::take(MessageRef* message, std::int32_t timeoutMs) {
  timeoutMs = NormalizeTimeout(timeoutMs);
  const auto deadline = BrokerClock::now() + std::chrono::milliseconds(timeoutMs);
  bool more = false;
  {
    platform::MutexLock l(&mutex_);
    // A zero timeout only polls. A closed queue passes this test and the loop, and is reported
    // below.
    if (state_ == kEmpty && timeoutMs == 0) return kTimedOut;
    ++waiting_;
    while (state_ == kEmpty) {
      if (timeoutMs == kInfiniteTimeout) {
        cond_.Wait(&mutex_);
      } else if (!cond_.WaitUntil(&mutex_, deadline)) {
        // Leaving on the deadline decides nothing yet: the state is read again below, so a message
        // that arrived at the last moment is still taken.
        break;
      }
    }
    --waiting_;
    if (state_ == kClosed) return kQueueClosed;
    if (state_ == kEmpty) return kTimedOut;
    *message = takeFirstLocked();
    // A wake-up may have been taken by a taker that left on its own time limit; while messages
    // remain, pass one on so that no waiter sleeps beside a full queue.
    more = state_ == kHolding;
  }
  if (more) cond_.Signal();
  return kOk;
}

void PriorityMessageQueue::remove(const MessageRef& message) {
  platform::MutexLock l(&mutex_);
  for (auto& [priority, list] : lists_) {
    auto it = std::find(list.begin(), list.end(), message);
    if (it == list.end()) continue;
    list.erase(it);
    // Removes only the first match, and does nothing if the message was already taken or dropped
    // by close().
    if (--count_ == 0 && state_ == kHolding) state_ = kEmpty;
    return;
  }
}

void PriorityMessageQueue::close() {
  std::map<std::uint32_t, std::deque<MessageRef>> dropped;
  {
    platform::MutexLock l(&mutex_);
    // Set under the same lock as the swap, so no later put can add to the emptied lists.
    state_ = kClosed;
    dropped.swap(lists_);
    count_ = 0;
  }
  cond_.SignalAll();
  // The dropped messages are released here, outside the queue's lock.
}

std::int32_t PriorityMessageQueue::count() const {
  platform::MutexLock l(&mutex_);
  return count_;
}

std::int32_t PriorityMessageQueue::waiting() const {
  platform::MutexLock l(&mutex_);
  return waiting_;
}

PriorityMessageQueue::State PriorityMessageQueue::state() const {
  platform::MutexLock l(&mutex_);
  return state_;
}

}  // namespace broker
