// The agent's main event loop: the main thread waits here for watched events and timeouts and
// runs their handlers one at a time. Everything the agent does with its provider, credential store
// and client list runs inside a handler of this loop.
//
// Registration and cancellation are thread-safe (the provider registers events and timeouts from
// its own threads through the host services); handlers run only on the thread inside Run().
#ifndef AUTH_AGENT_EVENT_LOOP_H_
#define AUTH_AGENT_EVENT_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/sync/sync.h"

namespace credwarden {

class EventLoop {
 public:
  using EventHandler = std::function<void(platform::HANDLE event)>;
  using TimeoutHandler = std::function<void()>;

  // REQUIRES: check ok() before use (the wake event could not be made otherwise).
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool ok() const { return wake_ != nullptr; }

  // Watches `event`: each time it is signalled the loop runs `handler`. A second registration of
  // the same event replaces the first. False when the loop watches its maximum (62) already.
  bool RegisterEvent(platform::HANDLE event, EventHandler handler);
  // Stops watching `event`; a handler already running finishes.
  void UnregisterEvent(platform::HANDLE event);

  // Runs `handler` once after `delay_ms`. `function_key` and `context_key` name the timeout for
  // CancelTimeouts (the host service's function and context).
  void RegisterTimeout(uint64_t delay_ms, TimeoutHandler handler, uintptr_t function_key = 0,
                       uintptr_t context_key = 0);
  // Cancels every pending timeout with these keys; the value 1 in either matches any.
  void CancelTimeouts(uintptr_t function_key, uintptr_t context_key);

  // Runs handlers until Stop(). Returns at once when Stop() came first.
  void Run();
  // Makes Run() return after the handler in progress. Thread-safe.
  void Stop();

  // True on the thread inside Run().
  bool OnLoopThread() const;

 private:
  struct Timeout {
    uint64_t due_ms;
    uint64_t sequence;
    TimeoutHandler handler;
    uintptr_t function_key;
    uintptr_t context_key;
  };
  void Wake();

  platform::HANDLE wake_ = nullptr;
  mutable platform::Mutex mutex_;
  std::map<platform::HANDLE, EventHandler> events_ GUARDED_BY(mutex_);
  std::vector<Timeout> timeouts_ GUARDED_BY(mutex_);
  uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::thread::id loop_thread_ GUARDED_BY(mutex_);
};

}  // namespace credwarden

#endif  // AUTH_AGENT_EVENT_LOOP_H_
