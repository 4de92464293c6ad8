#include "driver/policy/store/timed_work.h"

namespace policy {

namespace k = platform::kernel;

bool TimedWork::Create(TickRoutine tick, WorkRoutine work, void* context) {
  if (created_) return false;
  work_ = work;
  context_ = context;
  k::KeInitializeSpinLock(&lock_);
  k::KeInitializeEvent(&idle_, k::NotificationEvent, true);
  item_ = k::IoAllocateWorkItem(context);
  if (item_ == nullptr) return false;
  if (k::IoInitializeTimer(&timer_, tick, context) != k::STATUS_SUCCESS) {
    k::IoFreeWorkItem(item_);
    item_ = nullptr;
    return false;
  }
  created_ = true;
  return true;
}

void TimedWork::QueueLocked() {
  k::KeClearEvent(&idle_);
  k::IoQueueWorkItem(item_, work_, k::DelayedWorkQueue, context_);
}

void TimedWork::RequeueLocked() { k::IoQueueWorkItem(item_, work_, k::DelayedWorkQueue, context_); }

void TimedWork::Close() {
  if (!created_ || closed_) return;
  closed_ = true;
  k::IoStopTimer(&timer_);
  k::KeWaitForSingleObject(&idle_, nullptr);
  // The work routine marks itself idle under the lock: once the lock is free again it has left
  // both, and touches the owner no more.
  k::KIRQL old;
  k::KeAcquireSpinLock(&lock_, &old);
  k::KeReleaseSpinLock(&lock_, old);
  k::IoFreeWorkItem(item_);
  item_ = nullptr;
  // timer_'s destructor waits for a tick routine still running on the timer thread.
}

}  // namespace policy
