// Critical regions, executive resources, fast mutexes, spin locks and events.
#include "platform/kernel/locks.h"
#include "platform/kernel/pool.h"

namespace platform {
namespace kernel {

namespace {
// Counts nested regions separately for each thread, so entering one affects only the resource
// checks of the calling thread.
thread_local int t_critical_regions = 0;

}  // namespace

// ---- Critical regions --------------------------------------------------------------------------

void KeEnterCriticalRegion() { ++t_critical_regions; }

void KeLeaveCriticalRegion() {
  // The count never drops below 0: an unmatched leave stops here before the decrement.
  if (t_critical_regions == 0) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationCriticalRegionUnderflow, 0, 0, 0);
  }
  --t_critical_regions;
}

// A raised level counts as well as a region, so a thread holding a fast mutex (APC_LEVEL) may
// acquire a resource without entering a critical region.
bool KeAreApcsDisabled() { return t_critical_regions > 0 || KeGetCurrentIrql() >= APC_LEVEL; }

// ---- Executive resources -------------------------------------------------------------------------

NTSTATUS ExInitializeResourceLite(ERESOURCE* r) {
  // Wipes all ownership, so it must not run while a thread holds the resource: that thread's later
  // release would find no hold and stop with RESOURCE_NOT_OWNED.
  std::lock_guard<std::mutex> lock(r->mutex_);
  r->exclusive_owner_ = std::thread::id();
  r->exclusive_count_ = 0;
  r->shared_owners_.clear();
  r->exclusive_waiters_ = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(ERESOURCE* r) {
  std::lock_guard<std::mutex> lock(r->mutex_);
  // Only checks that no hold is left; nothing is freed, and the memory stays with whoever owns the
  // object.
  if (r->exclusive_count_ != 0 || !r->shared_owners_.empty()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationObjectStillInUse,
                 reinterpret_cast<uintptr_t>(r), 0, 0);
  }
  return STATUS_SUCCESS;
}

namespace {
// Shared precondition of both acquire functions. The level is tested first, so DISPATCH_LEVEL
// stops as a level violation although KeAreApcsDisabled would be true there.
void CheckResourceCaller(ERESOURCE* r) {
  CheckIrqlAtMost(APC_LEVEL, reinterpret_cast<uintptr_t>(r));
  if (!KeAreApcsDisabled()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationResourceOutsideCriticalRegion,
                 reinterpret_cast<uintptr_t>(r), 0, 0);
  }
}
}  // namespace

bool ExAcquireResourceSharedLite(ERESOURCE* r, bool wait) {
  CheckResourceCaller(r);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(r->mutex_);
  // Example: A reads and B waits for exclusive, so exclusive_waiters_ is 1. A new reader C must
  // wait, which keeps readers from starving B, but A may enter again; otherwise A would wait for B
  // while B waits for A.
  auto may_enter = [&] {
    if (r->exclusive_count_ != 0) return r->exclusive_owner_ == self;
    if (r->exclusive_waiters_ == 0) return true;
    return r->shared_owners_.count(self) != 0;  // already a reader: never wait behind a writer
  };
  if (!may_enter()) {
    if (!wait) return false;
    r->changed_.wait(lock, may_enter);
  }
  // Exclusive and shared holds never coexist: a nonzero exclusive_count_ at this point means the
  // caller is the owner, and shared_owners_ is empty.
  if (r->exclusive_count_ != 0) {
    ++r->exclusive_count_;  // the exclusive owner's nested shared hold counts as exclusive
  } else {
    ++r->shared_owners_[self];
  }
  return true;
}

bool ExAcquireResourceExclusiveLite(ERESOURCE* r, bool wait) {
  CheckResourceCaller(r);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(r->mutex_);
  if (r->exclusive_count_ != 0 && r->exclusive_owner_ == self) {
    ++r->exclusive_count_;
    return true;
  }
  // Stops even when `wait` is false, because the request is an error of the caller and not a
  // matter of contention.
  if (r->shared_owners_.count(self) != 0) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationResourceSharedToExclusive,
                 reinterpret_cast<uintptr_t>(r), 0, 0);
  }
  auto free_for_me = [&] { return r->exclusive_count_ == 0 && r->shared_owners_.empty(); };
  if (!free_for_me()) {
    if (!wait) return false;
    // While this is above 0, threads that hold nothing are refused shared access, so the existing
    // readers drain. It must be taken back after the wait, or new readers would stay locked out.
    ++r->exclusive_waiters_;
    r->changed_.wait(lock, free_for_me);
    --r->exclusive_waiters_;
  }
  r->exclusive_owner_ = self;
  r->exclusive_count_ = 1;
  return true;
}

void ExReleaseResourceLite(ERESOURCE* r) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(r->mutex_);
    // Holds carry no kind: an owner that acquired exclusive and then shared has count 2, and the
    // resource becomes free only at the second release, whatever the order.
    if (r->exclusive_count_ != 0 && r->exclusive_owner_ == self) {
      if (--r->exclusive_count_ == 0) r->exclusive_owner_ = std::thread::id();
    } else {
      auto it = r->shared_owners_.find(self);
      if (it == r->shared_owners_.end()) {
        KeBugCheckEx(RESOURCE_NOT_OWNED, reinterpret_cast<uintptr_t>(r), 0, 0, 0);
      }
      // The entry has to go at zero, since an exclusive request tests shared_owners_.empty() and a
      // leftover zero entry would block it forever.
      if (--it->second == 0) r->shared_owners_.erase(it);
    }
  }
  // Readers and writers wait on one condition variable with different conditions; waking a single
  // thread could pick one that still cannot enter and leave the others asleep.
  r->changed_.notify_all();
}

bool ExIsResourceAcquiredExclusiveLite(ERESOURCE* r) {
  std::lock_guard<std::mutex> lock(r->mutex_);
  return r->exclusive_count_ != 0 && r->exclusive_owner_ == std::this_thread::get_id();
}

uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE* r) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(r->mutex_);
  if (r->exclusive_count_ != 0 && r->exclusive_owner_ == self) return r->exclusive_count_;
  auto it = r->shared_owners_.find(self);
  return it == r->shared_owners_.end() ? 0 : it->second;
}

void ExEnterCriticalRegionAndAcquireResourceShared(ERESOURCE* r) {
  // The region comes first because the acquire stops a caller whose APCs are enabled.
  KeEnterCriticalRegion();
  ExAcquireResourceSharedLite(r, true);
}

void ExEnterCriticalRegionAndAcquireResourceExclusive(ERESOURCE* r) {
  KeEnterCriticalRegion();
  ExAcquireResourceExclusiveLite(r, true);
}

void ExReleaseResourceAndLeaveCriticalRegion(ERESOURCE* r) {
  ExReleaseResourceLite(r);
  KeLeaveCriticalRegion();
}

// ---- Fast mutexes -----------------------------------------------------------------------------------

void ExInitializeFastMutex(FAST_MUTEX* m) { m->owner_.store(std::thread::id()); }

void ExAcquireFastMutex(FAST_MUTEX* m) {
  CheckIrqlAtMost(APC_LEVEL, reinterpret_cast<uintptr_t>(m));
  // Tested before the lock, as locking a std::mutex twice from one thread is undefined. The
  // unlocked read is reliable: only this thread ever stores its own id, so other threads cannot
  // make the comparison true.
  if (m->owner_.load() == std::this_thread::get_id()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationFastMutexRecursion,
                 reinterpret_cast<uintptr_t>(m), 0, 0);
  }
  m->mutex_.lock();
  KIRQL old;
  // Raised only once the mutex is held, so a waiting thread keeps its own level. old_irql_ is
  // guarded by mutex_ and belongs to the current holder.
  KeRaiseIrql(APC_LEVEL, &old);
  m->old_irql_ = old;
  m->owner_.store(std::this_thread::get_id());
}

bool ExTryToAcquireFastMutex(FAST_MUTEX* m) {
  CheckIrqlAtMost(APC_LEVEL, reinterpret_cast<uintptr_t>(m));
  // Unlike the waiting acquire, a recursive try is reported as a plain failure.
  if (m->owner_.load() == std::this_thread::get_id()) return false;
  if (!m->mutex_.try_lock()) return false;
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  m->old_irql_ = old;
  m->owner_.store(std::this_thread::get_id());
  return true;
}

void ExReleaseFastMutex(FAST_MUTEX* m) {
  if (m->owner_.load() != std::this_thread::get_id()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationObjectStillInUse,
                 reinterpret_cast<uintptr_t>(m), 1, 0);
  }
  // Copied before the unlock, because the next owner overwrites old_irql_. For the same reason
  // owner_ is cleared first: clearing it later could erase the next owner's id.
  KIRQL old = m->old_irql_;
  m->owner_.store(std::thread::id());
  m->mutex_.unlock();
  KeLowerIrql(old);
}

// ---- Spin locks --------------------------------------------------------------------------------------

void KeInitializeSpinLock(KSPIN_LOCK* l) { l->owner_.store(std::thread::id()); }

void KeAcquireSpinLock(KSPIN_LOCK* l, KIRQL* old_irql) {
  CheckIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<uintptr_t>(l));
  if (l->owner_.load() == std::this_thread::get_id()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationSpinLockRecursion,
                 reinterpret_cast<uintptr_t>(l), 0, 0);
  }
  KIRQL old;
  // Here the raise precedes the lock, so the thread already spins at DISPATCH_LEVEL. The old level
  // goes to the caller, not into the lock: nested from PASSIVE_LEVEL, the outer lock yields 0 and
  // the inner 2, and releasing in reverse order restores 2, then 0.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  l->mutex_.lock();
  l->owner_.store(std::this_thread::get_id());
  *old_irql = old;
}

void KeReleaseSpinLock(KSPIN_LOCK* l, KIRQL old_irql) {
  if (l->owner_.load() != std::this_thread::get_id()) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationObjectStillInUse,
                 reinterpret_cast<uintptr_t>(l), 2, 0);
  }
  l->owner_.store(std::thread::id());
  l->mutex_.unlock();
  KeLowerIrql(old_irql);
}

// ---- Events -------------------------------------------------------------------------------------------

void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, bool state) {
  std::lock_guard<std::mutex> lock(e->mutex_);
  e->type_ = type;
  e->state_ = state;
}

void KeSetEvent(KEVENT* e) {
  // Notify while holding the lock: a waiter that wakes may free the event at once (an event on
  // the stack of a thread waiting for a work item), so nothing may touch it after the unlock.
  std::lock_guard<std::mutex> lock(e->mutex_);
  // Sets do not add up: two sets before a wait release a single waiter of a synchronization event.
  e->state_ = true;
  if (e->type_ == NotificationEvent) {
    e->signalled_.notify_all();
  } else {
    // One wake is enough, since the thread that gets through resets the state.
    e->signalled_.notify_one();
  }
}

void KeClearEvent(KEVENT* e) {
  std::lock_guard<std::mutex> lock(e->mutex_);
  e->state_ = false;
}

bool KeReadStateEvent(KEVENT* e) {
  std::lock_guard<std::mutex> lock(e->mutex_);
  return e->state_;
}

NTSTATUS KeWaitForSingleObject(KEVENT* e, const int64_t* timeout_100ns) {
  // Refused before the level check and before the event is touched.
  if (timeout_100ns != nullptr && *timeout_100ns != 0) return STATUS_INVALID_PARAMETER;
  // Only an endless wait is limited to APC_LEVEL; a poll skips this check.
  if (timeout_100ns == nullptr) CheckIrqlAtMost(APC_LEVEL, reinterpret_cast<uintptr_t>(e));
  std::unique_lock<std::mutex> lock(e->mutex_);
  if (!e->state_) {
    if (timeout_100ns != nullptr) return STATUS_TIMEOUT;
    // The condition is tested again after each wake, because another thread may have consumed or
    // cleared the signal first.
    e->signalled_.wait(lock, [&] { return e->state_; });
  }
  // A successful poll consumes the signal too. The reset happens under the same lock as the test,
  // so two threads cannot take one signal.
  if (e->type_ == SynchronizationEvent) e->state_ = false;
  return STATUS_SUCCESS;
}

}  // namespace kernel
}  // namespace platform
