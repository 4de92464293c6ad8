/*
 * Waits on one thread for watched events and timeouts and runs one handler per round, with the
 * mutex released so that a handler may call back into the loop. The event map and the timeout list
 * are shared under mutex_; a registration changes them and then signals the wake event, which ends
 * the current wait and makes Run build its handle list and wait time anew. Timeouts that are due
 * go first, then the round waits for an event.
 */
#include "auth/agent/event_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace credwarden {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Slot 0 of the wait always holds the wake event, so 62 watched events make 63 handles, within the
// limit of 64 for one wait.
constexpr size_t kMaxEvents = platform::MAXIMUM_WAIT_OBJECTS - 2;

}  // namespace

EventLoop::EventLoop() : wake_(platform::CreateEvent(false, false)) {}

EventLoop::~EventLoop() {
  if (wake_ != nullptr) platform::CloseHandle(wake_);
}

void EventLoop::Wake() { platform::SetEvent(wake_); }

bool EventLoop::RegisterEvent(platform::HANDLE event, EventHandler handler) {
  {
    platform::MutexLock hold(&mutex_);
    // The limit applies to new events only: a full loop still accepts another handler for an event
    // it already watches.
    if (events_.count(event) == 0 && events_.size() >= kMaxEvents) return false;
    events_[event] = std::move(handler);
  }
  Wake();
  return true;
}

void EventLoop::UnregisterEvent(platform::HANDLE event) {
  {
    platform::MutexLock hold(&mutex_);
    events_.erase(event);
  }
  Wake();
}

void EventLoop::RegisterTimeout(uint64_t delay_ms, TimeoutHandler handler, uintptr_t function_key,
                                uintptr_t context_key) {
  {
    platform::MutexLock hold(&mutex_);
    timeouts_.push_back(
        Timeout{NowMs() + delay_ms, next_sequence_++, std::move(handler), function_key, context_key});
  }
  Wake();
}

// Does not wake the loop: at worst a wait ends early, finds nothing due and starts again. A
// handler that Run has already taken out of the list still runs.
void EventLoop::CancelTimeouts(uintptr_t function_key, uintptr_t context_key) {
  platform::MutexLock hold(&mutex_);
  std::erase_if(timeouts_, [&](const Timeout& t) {
    return (function_key == 1 || t.function_key == function_key) &&
           (context_key == 1 || t.context_key == context_key);
  });
}

void EventLoop::Stop() {
  {
    platform::MutexLock hold(&mutex_);
    stopped_ = true;
  }
  Wake();
}

bool EventLoop::OnLoopThread() const {
  platform::MutexLock hold(&mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void EventLoop::Run() {
  {
    platform::MutexLock hold(&mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    std::vector<platform::HANDLE> handles{wake_};
    uint32_t wait_ms = platform::INFINITE;
    // Filled under the lock and called after it, because a handler that registers or cancels a
    // timeout takes the same mutex.
    TimeoutHandler due_now;
    {
      platform::MutexLock hold(&mutex_);
      if (stopped_) break;
      for (const auto& [event, handler] : events_) handles.push_back(event);
      uint64_t now = NowMs();
      // The earliest timeout that is due runs now, one per round, so that events keep their turn.
      auto due = std::min_element(timeouts_.begin(), timeouts_.end(),
                                  [](const Timeout& a, const Timeout& b) {
                                    // The sequence number breaks ties, so timeouts due in the same
                                    // millisecond run in the order of their registration.
                                    return a.due_ms != b.due_ms ? a.due_ms < b.due_ms
                                                                : a.sequence < b.sequence;
                                  });
      if (due != timeouts_.end()) {
        if (due->due_ms <= now) {
          // Taken out of the list before the call, so it runs once and may register itself again.
          due_now = std::move(due->handler);
          timeouts_.erase(due);
        } else {
          // Due at 5000 with now at 4200 gives a wait of 800 ms. The cap keeps a very long delay
          // from being truncated to 32 bits or read as INFINITE; such a wait just ends early and
          // the next round computes the rest.
          wait_ms = static_cast<uint32_t>(std::min<uint64_t>(due->due_ms - now, 0x7FFFFFFF));
        }
      }
    }
    if (due_now) {
      due_now();
      continue;
    }
    uint32_t r = platform::WaitForMultipleObjects(static_cast<uint32_t>(handles.size()),
                                                  handles.data(), false, wait_ms);
    if (r == platform::WAIT_TIMEOUT || r == platform::WAIT_OBJECT_0) continue;
    if (r == platform::WAIT_FAILED) {
      // A watched event was closed under us: drop the handles the layer no longer knows.
      platform::MutexLock hold(&mutex_);
      std::erase_if(events_, [](const auto& e) {
        // Duplicating the handle tests whether it still exists; the duplicate is closed at once so
        // that the test leaks nothing.
        platform::HANDLE probe = platform::DuplicateHandle(e.first);
        if (probe == nullptr) return true;
        platform::CloseHandle(probe);
        return false;
      });
      continue;
    }
    size_t index = r - platform::WAIT_OBJECT_0;
    if (index >= handles.size()) continue;
    platform::HANDLE fired = handles[index];
    EventHandler handler;
    {
      platform::MutexLock hold(&mutex_);
      auto it = events_.find(fired);
      if (it == events_.end()) continue;  // unregistered while we waited
      // A copy, since the handler may unregister or replace its own event while it runs, which
      // destroys the one in the map.
      handler = it->second;
    }
    handler(fired);
  }
  platform::MutexLock hold(&mutex_);
  // A default id equals that of no running thread, so OnLoopThread is false everywhere once Run
  // has returned.
  loop_thread_ = std::thread::id();
}

}  // namespace credwarden
