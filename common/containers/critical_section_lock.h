// A process-local recursive lock with a scoped guard.
#ifndef COMMON_CONTAINERS_CRITICAL_SECTION_LOCK_H_
#define COMMON_CONTAINERS_CRITICAL_SECTION_LOCK_H_

#include <cstdint>
#include <mutex>

// A recursive mutual-exclusion lock: the owning thread may enter it again and must leave it as
// often as it entered. Unnamed and process-local.
//
// The lock object is initialised by its constructor; Enter initialises it first when that has
// not happened (a lock whose storage is zero-filled, for instance a static one entered before
// its constructor ran). That lazy initialisation is not itself guarded: the first Enter must not
// race with another first Enter on the same uninitialised lock. Not copyable.
class CCriticalSectionLock {
 public:
  CCriticalSectionLock();
  ~CCriticalSectionLock();
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

  // Blocks until this thread holds the lock.
  void Enter();
  // REQUIRES: this thread holds the lock.
  void Leave();

 private:
  std::recursive_mutex* Section();

  alignas(std::recursive_mutex) unsigned char section_[sizeof(std::recursive_mutex)];
  std::int32_t initialized_ = 0;
};

// Enters the lock on construction and leaves it on destruction. Not copyable.
class CSectionGuard {
 public:
  explicit CSectionGuard(CCriticalSectionLock* lock) : lock_(lock) { lock_->Enter(); }
  ~CSectionGuard() { lock_->Leave(); }
  CSectionGuard(const CSectionGuard&) = delete;
  CSectionGuard& operator=(const CSectionGuard&) = delete;

 private:
  CCriticalSectionLock* lock_;
};

#endif  // COMMON_CONTAINERS_CRITICAL_SECTION_LOCK_H_
