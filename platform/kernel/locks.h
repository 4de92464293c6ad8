// Kernel support: critical regions, executive resources, fast mutexes, spin locks and events, with
// the level and ownership checks of the real kernel (a violation is a bug check).
#ifndef PLATFORM_KERNEL_LOCKS_H_
#define PLATFORM_KERNEL_LOCKS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/levels.h"
#include "platform/kernel/status.h"

namespace platform {
namespace kernel {

// ---- Critical regions and executive resources ---------------------------------------------------
// Per-thread count of entered critical regions (normal kernel APCs disabled while above 0).
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
bool KeAreApcsDisabled();

// A shared/exclusive lock. The owner of an exclusive hold may acquire it again (exclusive or
// shared); a shared holder may acquire shared again. A shared holder asking for exclusive would
// wait for itself forever: that is a verifier bug check here. A shared request waits while another
// thread holds it exclusively or while an exclusive request waits, unless the caller already
// holds it shared. Acquiring outside a critical region, or above APC_LEVEL, is a bug check.
class ERESOURCE {
 public:
  ERESOURCE() = default;
  ERESOURCE(const ERESOURCE&) = delete;
  ERESOURCE& operator=(const ERESOURCE&) = delete;

 private:
  friend NTSTATUS ExInitializeResourceLite(ERESOURCE*);
  friend NTSTATUS ExDeleteResourceLite(ERESOURCE*);
  friend bool ExAcquireResourceSharedLite(ERESOURCE*, bool);
  friend bool ExAcquireResourceExclusiveLite(ERESOURCE*, bool);
  friend void ExReleaseResourceLite(ERESOURCE*);
  friend bool ExIsResourceAcquiredExclusiveLite(ERESOURCE*);
  friend uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE*);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id exclusive_owner_;
  uint32_t exclusive_count_ = 0;
  std::map<std::thread::id, uint32_t> shared_owners_;
  uint32_t exclusive_waiters_ = 0;
};

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource);
// REQUIRES: nobody holds the resource.
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);
// Returns false only when `wait` is false and the resource is not free for the caller.
bool ExAcquireResourceSharedLite(ERESOURCE* resource, bool wait);
bool ExAcquireResourceExclusiveLite(ERESOURCE* resource, bool wait);
// Releases one hold of the calling thread; releasing a resource it does not hold is a bug check
// (RESOURCE_NOT_OWNED).
void ExReleaseResourceLite(ERESOURCE* resource);
bool ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource);
// The calling thread's number of holds (exclusive holds included).
uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE* resource);

// The pairs the store uses: enter the critical region, then acquire (waiting); release, then leave.
void ExEnterCriticalRegionAndAcquireResourceShared(ERESOURCE* resource);
void ExEnterCriticalRegionAndAcquireResourceExclusive(ERESOURCE* resource);
void ExReleaseResourceAndLeaveCriticalRegion(ERESOURCE* resource);

// ---- Fast mutexes -------------------------------------------------------------------------------
// Not recursive; acquiring raises the level to APC_LEVEL until the release. Acquiring above
// APC_LEVEL, or again by its owner, is a bug check.
class FAST_MUTEX {
 public:
  FAST_MUTEX() = default;
  FAST_MUTEX(const FAST_MUTEX&) = delete;
  FAST_MUTEX& operator=(const FAST_MUTEX&) = delete;

 private:
  friend void ExInitializeFastMutex(FAST_MUTEX*);
  friend void ExAcquireFastMutex(FAST_MUTEX*);
  friend bool ExTryToAcquireFastMutex(FAST_MUTEX*);
  friend void ExReleaseFastMutex(FAST_MUTEX*);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  KIRQL old_irql_ = PASSIVE_LEVEL;
};

void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
bool ExTryToAcquireFastMutex(FAST_MUTEX* mutex);
// REQUIRES: the calling thread holds `mutex`.
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// ---- Spin locks ---------------------------------------------------------------------------------
// Acquiring raises the level to DISPATCH_LEVEL (so nothing that waits or touches paged pool may run
// under it); the old level comes back with the release. Acquiring above DISPATCH_LEVEL, or again by
// its holder, is a bug check.
class KSPIN_LOCK {
 public:
  KSPIN_LOCK() = default;
  KSPIN_LOCK(const KSPIN_LOCK&) = delete;
  KSPIN_LOCK& operator=(const KSPIN_LOCK&) = delete;

 private:
  friend void KeInitializeSpinLock(KSPIN_LOCK*);
  friend void KeAcquireSpinLock(KSPIN_LOCK*, KIRQL*);
  friend void KeReleaseSpinLock(KSPIN_LOCK*, KIRQL);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
// REQUIRES: the calling thread holds `lock`.
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);

// ---- Events -------------------------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// A notification event stays signalled until cleared; a synchronization event releases one waiter
// and resets itself.
class KEVENT {
 public:
  KEVENT() = default;
  KEVENT(const KEVENT&) = delete;
  KEVENT& operator=(const KEVENT&) = delete;

 private:
  friend void KeInitializeEvent(KEVENT*, EVENT_TYPE, bool);
  friend void KeSetEvent(KEVENT*);
  friend void KeClearEvent(KEVENT*);
  friend bool KeReadStateEvent(KEVENT*);
  friend NTSTATUS KeWaitForSingleObject(KEVENT*, const int64_t*);

  std::mutex mutex_;
  std::condition_variable signalled_;
  EVENT_TYPE type_ = NotificationEvent;
  bool state_ = false;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
void KeSetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
bool KeReadStateEvent(KEVENT* event);
// Waits until `event` is signalled. `timeout_100ns` nullptr waits without end; a pointer to 0 only
// polls (STATUS_TIMEOUT when not signalled). Other timeouts are refused (STATUS_INVALID_PARAMETER):
// nothing in the driver waits a bounded time. Waiting above APC_LEVEL is a bug check.
NTSTATUS KeWaitForSingleObject(KEVENT* event, const int64_t* timeout_100ns);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_LOCKS_H_
