// certkeeper's event loop: the one loop of the main thread that serves every piece of certificate
// work -- one-shot timeouts, the wake-up events that the message-pump thread sets, and the handles
// that the network steps register -- and the small operating-system utilities of the shell
// (platform flags, leaving the service-process list on Windows 9x, time of day).
//
// Threads: everything here runs on the main thread only; the loop is not thread-safe. Other
// threads reach it only by setting events that are registered in it (platform/sync events are
// thread-safe). Callbacks run one at a time and must return quickly.
//
// One pass of Run:
//   1. Timeouts: from the head of the list, remove every cancelled or due timeout and call the
//      callbacks of the due ones; the first timeout that is neither gives the wait time.
//   2. Registrations: drop the removed ones; the live ones fill the handle array round-robin
//      (pass r, live registration j goes to slot (r + j) mod n), so the handle the wait looks at
//      first moves every pass and none starves.
//   3. No live registration and no timeout, or the loop was stopped: Run returns.
//   4. Wait: for any handle or any thread message (platform/window MsgWaitForMultipleObjects),
//      at most 2,000,000,000 ms at a time; with no handle, on the wake-up event alone.
//   5. A signalled handle runs every live registration of that handle. A thread message is taken
//      off the queue; on Windows 9x a WM_ENDSESSION (nonzero, 0) -- the system shuts down --
//      takes the process off the service-process list and ends the loop.
#ifndef CERT_HANDLER_EVENT_LOOP_H_
#define CERT_HANDLER_EVENT_LOOP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync/sync.h"

namespace certkeeper {

using platform::HANDLE;

// Seconds and microseconds since 1970-01-01 UTC.
struct TimeOfDay {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// The time of day from the system's file time (platform/clock, so tests can step it).
TimeOfDay CrhTimeOfDay();

// Platform flags from the version information (platform/version). Each check writes its debug
// line of the module "QMUtil" at level 5 when it holds.
bool CrhIsNT();
bool CrhIsWin9x();
bool CrhIsWin9xBuildAbove1000();

// Takes the process off the service-process list: "RegisterServiceProcess" (0, 0) of
// "KERNEL32.DLL". False when the library or the function is missing or the call fails.
bool CrhRemoveFromServiceProcessList();

// Debug output of the program (standard error), at `level` of the debug module `module`; lines
// above the level set in MORVASK_CRH_DEBUG (default 1) are not written.
void CrhDebug(const char* module, int level, const std::string& line);

using TimeoutCallback = void (*)(void* context);
using HandleCallback = void (*)(HANDLE handle, void* context);

// The wildcard of CancelTimeouts: matches any callback or any context.
inline TimeoutCallback const kAnyCallback = reinterpret_cast<TimeoutCallback>(uintptr_t{1});
inline void* const kAnyContext = reinterpret_cast<void*>(uintptr_t{1});

// Longest single wait, in milliseconds (fits the wait call's 32-bit count).
inline constexpr uint32_t kMaxWaitMs = 2000000000u;
inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

class EventLoop {
 public:
  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Empties both lists, clears the running flag, creates the wake-up event (auto-reset, unnamed)
  // and registers it with a handler that does nothing. False when the event cannot be made.
  bool Initialize();
  // Frees every timeout and registration and closes the wake-up event.
  void Uninitialize();

  // Schedules callback(context) once at now + the given time (microseconds normalised into
  // seconds). A new timeout goes before every pending timeout due at the same time.
  void RegisterTimeout(int64_t seconds, int64_t microseconds, TimeoutCallback callback,
                       void* context);
  // Cancels every pending timeout whose callback and context match; kAnyCallback and kAnyContext
  // match any.
  void CancelTimeouts(TimeoutCallback callback, void* context);
  // Appends a registration: callback(handle, context) runs whenever the handle is signalled. A
  // handle that already has a live registration is a fatal internal error: the process writes
  // "Event handle registered twice - this is not supposed to happen" and exits with code 1.
  void RegisterEvent(HANDLE handle, HandleCallback callback, void* context);
  // Marks the first live registration of the handle removed; an unknown handle only writes a
  // debug line.
  void UnregisterEvent(HANDLE handle);

  // Runs passes until stopped, until nothing is left to wait for, or (Windows 9x) the system shuts
  // down.
  void Run();
  // Clears the running flag when it is set and wakes the wait.
  void Stop();

  // One pass's preparation (steps 1-3 above), exposed for tests: runs due timeouts and answers
  // whether the pass goes on to wait, the wait in milliseconds and the handle array.
  struct Pass {
    bool wait = false;
    uint32_t wait_ms = kInfiniteWait;
    std::vector<HANDLE> handles;
  };
  Pass Prepare();
  // Waits as the pass says and serves what woke it. False when the loop must end (9x shutdown).
  bool WaitAndServe(const Pass& pass);

  void set_running(bool running) { running_ = running; }
  bool running() const { return running_; }
  size_t pending_timeouts() const;
  HANDLE wake_event() const { return wake_event_; }

 private:
  struct Timeout {
    TimeOfDay due;
    TimeoutCallback callback;
    void* context;
    bool cancelled;
  };
  struct Registration {
    HANDLE handle;
    HandleCallback callback;
    void* context;
    bool removed;
  };
  static void Nothing(HANDLE, void*) {}
  void Serve(HANDLE handle);

  std::vector<Timeout> timeouts_;  // sorted by due time
  std::vector<Registration> registrations_;
  bool running_ = false;
  uint64_t pass_number_ = 0;
  HANDLE wake_event_ = nullptr;
};

// The process's loop (the program's one instance).
EventLoop& TheEventLoop();

// Event helpers of the shell. An auto-reset, non-signalled, unnamed event (null on failure).
HANDLE CrhCreateEvent();
void CrhRegisterEvent(HANDLE event, HandleCallback callback, void* context);
// Unregisters the event from the loop and closes it (null is accepted).
void CrhUnregisterEvent(HANDLE event);
void CrhSetEvent(HANDLE event);

}  // namespace certkeeper

#endif  // CERT_HANDLER_EVENT_LOOP_H_
