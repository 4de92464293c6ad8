#include "broker/core/priority_message_queue.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "broker/core/wait_budget.h"

namespace broker {

int PriorityMessageQueue::put(const MessageRef& message, std::uint32_t priority) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (state_ == kClosed) return kQueueClosed;
    try {
      lists_[priority].push_back(message);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    state_ = kHolding;
    ++count_;
  }
  cond_.notify_one();
  return kOk;
}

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
  std::unique_lock<std::mutex> l(mutex_);
  auto ready = [this] { return state_ != kEmpty; };
  ++waiting_;
  if (timeoutMs == kInfiniteTimeout) {
    cond_.wait(l, ready);
  } else {
    cond_.wait_until(l, BrokerClock::now() + std::chrono::milliseconds(timeoutMs), ready);
  }
  --waiting_;
  if (state_ == kClosed) return kQueueClosed;
  if (state_ == kEmpty) return kTimedOut;
  *message = takeFirstLocked();
  // A wake-up may have been taken by a taker that left on its own time limit; while messages
  // remain, pass one on so that no waiter sleeps beside a full queue.
  const bool more = state_ == kHolding;
  l.unlock();
  if (more) cond_.notify_one();
  return kOk;
}

void PriorityMessageQueue::remove(const MessageRef& message) {
  std::lock_guard<std::mutex> l(mutex_);
  for (auto& [priority, list] : lists_) {
    auto it = std::find(list.begin(), list.end(), message);
    if (it == list.end()) continue;
    list.erase(it);
    if (--count_ == 0 && state_ == kHolding) state_ = kEmpty;
    return;
  }
}

void PriorityMessageQueue::close() {
  std::map<std::uint32_t, std::deque<MessageRef>> dropped;
  {
    std::lock_guard<std::mutex> l(mutex_);
    state_ = kClosed;
    dropped.swap(lists_);
    count_ = 0;
  }
  cond_.notify_all();
  // The dropped messages are released here, outside the queue's lock.
}

std::int32_t PriorityMessageQueue::count() const {
  std::lock_guard<std::mutex> l(mutex_);
  return count_;
}

std::int32_t PriorityMessageQueue::waiting() const {
  std::lock_guard<std::mutex> l(mutex_);
  return waiting_;
}

PriorityMessageQueue::State PriorityMessageQueue::state() const {
  std::lock_guard<std::mutex> l(mutex_);
  return state_;
}

}  // namespace broker
