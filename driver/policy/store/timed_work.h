// TimedWork: what the store's background jobs (the lazy writer, the kept-memory trimmer) are made
// of: a one-second IO_TIMER whose routine decides at DISPATCH_LEVEL, one work item on the delayed
// system worker queue that does the job at PASSIVE_LEVEL, the spin lock that guards the job's state
// and whether the work item is busy, and a teardown after which no tick or work routine runs.
//
// The owner keeps its own state under lock(): it marks the work item busy (QueueLocked or
// MarkBusyLocked) and idle again (DoneLocked), and it closes its state to new work under the lock
// before Close. Not copyable.
#ifndef DRIVER_POLICY_STORE_TIMED_WORK_H_
#define DRIVER_POLICY_STORE_TIMED_WORK_H_

#include "platform/kernel/kernel.h"

namespace policy {

class TimedWork {
 public:
  using TickRoutine = platform::kernel::IO_TIMER_ROUTINE;           // (context), DISPATCH_LEVEL
  using WorkRoutine = platform::kernel::IO_WORKITEM_ROUTINE;        // (device, context), PASSIVE

  TimedWork() = default;
  // Closes when created and not closed yet.
  ~TimedWork() { Close(); }
  TimedWork(const TimedWork&) = delete;
  TimedWork& operator=(const TimedWork&) = delete;

  // Initialises the lock, allocates the work item and initialises the timer (stopped) with
  // `tick`; `work` runs for each queueing; both get `context`. False when resources run out or
  // when called a second time. PASSIVE_LEVEL.
  bool Create(TickRoutine tick, WorkRoutine work, void* context);
  bool created() const { return created_; }

  // The lock of the owner's state and of the work item's busy state.
  platform::kernel::KSPIN_LOCK* lock() { return &lock_; }

  // Up to DISPATCH_LEVEL, also from the tick routine.
  void StartTimer() { platform::kernel::IoStartTimer(&timer_); }
  void StopTimer() { platform::kernel::IoStopTimer(&timer_); }

  // Marks the work item busy and queues it. REQUIRES: lock() held; the owner knows it idle.
  void QueueLocked();
  // Queues the work item again from its own routine, still busy. REQUIRES: lock() held.
  void RequeueLocked();
  // Marks the work item busy without queueing it (the owner does the job on its own thread).
  // REQUIRES: lock() held; the owner knows it idle.
  void MarkBusyLocked() { platform::kernel::KeClearEvent(&idle_); }
  // The job's last step: the work item is idle again. REQUIRES: lock() held.
  void DoneLocked() { platform::kernel::KeSetEvent(&idle_); }

  // Waits until the work item is neither queued nor running (nor marked busy). PASSIVE_LEVEL.
  void WaitIdle() { platform::kernel::KeWaitForSingleObject(&idle_, nullptr); }

  // Stops the timer, waits for the work item to be idle and frees it. REQUIRES: the owner has
  // closed its state under lock() first, so that nothing queues the work item again. PASSIVE_LEVEL.
  // Calling it again does nothing.
  void Close();

 private:
  platform::kernel::KSPIN_LOCK lock_;
  platform::kernel::KEVENT idle_;  // signalled while the work item is idle
  platform::kernel::IO_WORKITEM* item_ = nullptr;
  platform::kernel::IO_TIMER timer_;
  WorkRoutine work_ = nullptr;
  void* context_ = nullptr;
  bool created_ = false;
  bool closed_ = false;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_TIMED_WORK_H_
