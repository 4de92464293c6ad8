#include "broker/core/deadline_timer.h"

#include <pthread.h>

#include <atomic>

namespace broker {

DeadlineTimer::~DeadlineTimer() {
  {
    platform::MutexLock l(&mutex_);
    stop_ = true;
    armed_.clear();
    deadlines_.clear();
  }
  cond_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

namespace {

std::atomic<DeadlineTimer*> shared_timer{nullptr};

}  // namespace

DeadlineTimer& DeadlineTimer::Shared() {
  static const bool made = [] {
    // Never destroyed: a mailbox may cancel its timers while the process exits.
    shared_timer.store(new DeadlineTimer());
    // A child made by fork() has no timer thread: it gets a timer of its own, and the parent's
    // copy (with whatever it held) is left alone.
    pthread_atfork(nullptr, nullptr, [] { shared_timer.store(new DeadlineTimer()); });
    return true;
  }();
  (void)made;
  return *shared_timer.load();
}

DeadlineTimer::Id DeadlineTimer::Schedule(BrokerClock::time_point when, std::function<void()> fn) {
  bool wake = false;
  Id id;
  {
    platform::MutexLock l(&mutex_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
      threadId_ = thread_.get_id();
    }
    id = nextId_++;
    auto placed = armed_.emplace(std::make_pair(when, id), std::move(fn));
    try {
      deadlines_.emplace(id, when);
    } catch (...) {
      armed_.erase(placed.first);
      throw;
    }
    wake = when < sleepingUntil_;
    // The thread will aim for this one; later arms before it wakes need no wake-up of their own.
    if (wake) sleepingUntil_ = when;
  }
  if (wake) cond_.Signal();
  return id;
}

bool DeadlineTimer::Cancel(Id id) {
  if (id == 0) return false;
  platform::MutexLock l(&mutex_);
  auto it = deadlines_.find(id);
  if (it != deadlines_.end()) {
    armed_.erase(std::make_pair(it->second, id));
    deadlines_.erase(it);
    // The thread may now wake for nothing at the old deadline; that costs less than waking it.
    return true;
  }
  if (std::this_thread::get_id() != threadId_) {
    while (running_ == id) ranCond_.Wait(&mutex_);
  }
  return false;
}

void DeadlineTimer::Run() {
  mutex_.Lock();
  while (!stop_) {
    if (armed_.empty()) {
      sleepingUntil_ = BrokerClock::time_point::max();
      cond_.Wait(&mutex_);
      continue;
    }
    auto first = armed_.begin();
    const BrokerClock::time_point when = first->first.first;
    if (when > BrokerClock::now()) {
      sleepingUntil_ = when;
      cond_.WaitUntil(&mutex_, when);
      continue;
    }
    const Id id = first->first.second;
    std::function<void()> fn = std::move(first->second);
    armed_.erase(first);
    deadlines_.erase(id);
    running_ = id;
    mutex_.Unlock();
    try {
      fn();
    } catch (...) {
      // A callback that fails must not end the timer of every other wait.
    }
    fn = nullptr;
    mutex_.Lock();
    running_ = 0;
    ranCond_.SignalAll();
  }
  mutex_.Unlock();
}

}  // namespace broker
