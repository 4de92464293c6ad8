// One thread that runs callbacks at their deadlines: the time limits of the broker's waits that
// hold no thread of their own (a get or a send answered later). Arming and cancelling cost a
// lock and a map operation; the thread wakes only for a deadline earlier than the one it sleeps
// towards, and at expiries, so a wait that ends before its limit costs no wake-up.
#ifndef BROKER_CORE_DEADLINE_TIMER_H_
#define BROKER_CORE_DEADLINE_TIMER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "broker/core/wait_budget.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

// Thread-safe. Not copyable.
class DeadlineTimer {
 public:
  using Id = std::uint64_t;  // 0 is never an armed timer

  DeadlineTimer() = default;
  // Drops what is armed without running it and ends the thread.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The broker's timer, shared by every mailbox of the process; never destroyed. A child made by
  // fork() gets a fresh one (timers armed before the fork do not run in the child).
  static DeadlineTimer& Shared();

  // Runs `fn` on the timer's thread once `when` has come, unless cancelled first. Callbacks run
  // one at a time, outside the timer's lock; they may arm and cancel timers. Throws
  // std::bad_alloc or std::system_error (no thread) and then arms nothing.
  Id Schedule(BrokerClock::time_point when, std::function<void()> fn);

  // Disarms a timer. True when it had not run; false when it ran, runs right now (then this waits
  // until it has finished, unless called from the callback's own thread), or `id` is unknown.
  // After it returns the callback is not running and will not run. REQUIRES: the caller holds no
  // lock that the callback takes, when called from another thread than the timer's.
  bool Cancel(Id id);

 private:
  void Run();

  platform::Mutex mutex_;
  platform::CondVar cond_;     // an earlier deadline came, or the timer ends
  platform::CondVar ranCond_;  // a callback has finished
  std::map<std::pair<BrokerClock::time_point, Id>, std::function<void()>> armed_
      GUARDED_BY(mutex_);
  std::map<Id, BrokerClock::time_point> deadlines_ GUARDED_BY(mutex_);
  Id nextId_ GUARDED_BY(mutex_) = 1;
  Id running_ GUARDED_BY(mutex_) = 0;
  // What the thread sleeps towards; max while it sleeps without a deadline.
  BrokerClock::time_point sleepingUntil_ GUARDED_BY(mutex_) = BrokerClock::time_point::max();
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started by the first Schedule, under mutex_
  std::thread::id threadId_ GUARDED_BY(mutex_);
};

}  // namespace broker

#endif  // BROKER_CORE_DEADLINE_TIMER_H_
