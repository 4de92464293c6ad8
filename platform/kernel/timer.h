// Kernel support: the device's one-second timer and system work items, on the replaceable clock of
// platform/clock, with the test seams that wait for ticks and for an idle work queue.
#ifndef PLATFORM_KERNEL_TIMER_H_
#define PLATFORM_KERNEL_TIMER_H_

#include <atomic>
#include <cstdint>

#include "platform/kernel/status.h"

namespace platform {
namespace kernel {

// ---- The device's one-second timer --------------------------------------------------------------
// Every initialised timer is driven by one timer thread that ticks once a second on the clock of
// platform/clock: the clock in use (CurrentClock()) when the first timer of the process was
// initialised, kept until the last timer is gone. A started timer's routine runs once per tick, on
// the timer thread at DISPATCH_LEVEL; when the clock jumps several seconds, each second missed
// gets its tick. Tests install a ManualClock before they initialise a timer and step it.
using IO_TIMER_ROUTINE = void (*)(void* context);

class IO_TIMER {
 public:
  IO_TIMER() = default;
  // Stops the timer and waits for a routine of it that is running on another thread.
  ~IO_TIMER();
  IO_TIMER(const IO_TIMER&) = delete;
  IO_TIMER& operator=(const IO_TIMER&) = delete;

 private:
  friend class TimerService;
  friend NTSTATUS IoInitializeTimer(IO_TIMER*, IO_TIMER_ROUTINE, void*);
  friend void IoStartTimer(IO_TIMER*);
  friend void IoStopTimer(IO_TIMER*);

  IO_TIMER_ROUTINE routine_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> started_{false};
  bool registered_ = false;
  uint64_t last_tick_ = 0;
};

// Initialises `timer` once with its routine (a second call is refused: STATUS_INVALID_PARAMETER).
// STATUS_INSUFFICIENT_RESOURCES when the timer thread cannot be started. PASSIVE_LEVEL.
NTSTATUS IoInitializeTimer(IO_TIMER* timer, IO_TIMER_ROUTINE routine, void* context);
// Start and stop ticking; may be called at any level up to DISPATCH_LEVEL, also from the routine.
// REQUIRES: IoInitializeTimer succeeded.
void IoStartTimer(IO_TIMER* timer);
void IoStopTimer(IO_TIMER* timer);

// Test seam: ticks the timer thread has completed in this process (all routines of a tick done).
uint64_t TimerTicksCompleted();
// Waits (on real time) until TimerTicksCompleted() >= `count`; false after `real_timeout_ms`.
bool WaitForTimerTicks(uint64_t count, uint64_t real_timeout_ms = 60000);

// ---- Work items ---------------------------------------------------------------------------------
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

// A work item runs its routine once per queueing, at PASSIVE_LEVEL on a system worker thread.
using IO_WORKITEM_ROUTINE = void (*)(void* device, void* context);
struct IO_WORKITEM;

// Allocates a work item for `device` (passed to the routine) from non-paged pool; nullptr when
// memory runs out. Up to DISPATCH_LEVEL.
IO_WORKITEM* IoAllocateWorkItem(void* device);
// Queues the item; up to DISPATCH_LEVEL. Queueing an item that is still waiting in the queue is a
// bug check (the caller must track it). The item may be queued again from its own routine.
void IoQueueWorkItem(IO_WORKITEM* item, IO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     void* context);
// Frees the item. Freeing one that waits in the queue is a bug check; freeing it from its own
// routine is allowed.
void IoFreeWorkItem(IO_WORKITEM* item);

// Test seam: waits (on real time) until no work item is queued or running; false on timeout.
bool WaitForWorkQueueIdle(uint64_t real_timeout_ms = 60000);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_TIMER_H_
