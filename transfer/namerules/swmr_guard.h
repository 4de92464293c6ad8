// SingleWriterMultiReaderGuard: a reader/writer lock built from a mutex, a manual-reset
// "no readers" event and a reader-count semaphore (platform/sync). Any number of readers may hold
// it at once; a writer holds it alone. Opened under a name, the three objects are shared by every
// process of the machine root that opens the same name, so the processes share one lock.
//
// Object names are the fixed prefixes below followed by the caller's suffix:
//   - a null suffix makes unnamed objects: the guard is private to this object;
//   - an empty suffix makes objects named by the prefixes alone, shared with every process that
//     does the same;
//   - prefix plus suffix must be shorter than 260 characters.
// Named objects live in the machine root's private object table (platform/sync), which other
// users cannot open; a guard name is therefore no handle for another user to block or squat on.
//
// Re-entry: the thread that holds the write lock may take further write and read holds on the same
// guard and release them one by one.
//
// Readers that die: a named guard also keeps, per reading thread, a slot (a mutex owned by that
// thread and a semaphore counting its holds). When the thread or its process ends while it still
// holds read locks, its slot mutex is abandoned; a waiting writer (and the next reader to need a
// slot) takes the dead thread's holds back, so a killed reader never blocks writers for good. At
// most kReaderSlots reading threads are tracked at once; further readers are counted as before
// but not recovered should they die.
//
// Thread-safety: every operation may be called from any thread of any process, except that Open
// and Close must not race with other operations on the same object.
#ifndef TRANSFER_NAMERULES_SWMR_GUARD_H_
#define TRANSFER_NAMERULES_SWMR_GUARD_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/sync/sync.h"

inline constexpr char kGuardMutexPrefix[] = "QM.SingleWriterMultiReaderGuard.MutexNoWriter@";
inline constexpr char kGuardEventPrefix[] = "QM.SingleWriterMultiReaderGuard.EventNoReaders@";
inline constexpr char kGuardSemaphorePrefix[] = "QM.SingleWriterMultiReaderGuard.SemNumReaders@";

// Wait results of the lock operations (the system's wait codes, folded).
inline constexpr uint32_t kGuardLocked = 0;            // signalled
inline constexpr uint32_t kGuardLockedAbandoned = 128;  // taken over from a holder that ended
inline constexpr uint32_t kGuardTimeout = 258;
inline constexpr uint32_t kGuardFailed = 0xFFFFFFFFu;
// A timeout that waits without limit (-1 as the system passes it).
inline constexpr uint32_t kGuardInfinite = 0xFFFFFFFFu;

class SingleWriterMultiReaderGuard {
 public:
  static constexpr int kReaderSlots = 16;

  SingleWriterMultiReaderGuard();
  ~SingleWriterMultiReaderGuard();  // Close()
  SingleWriterMultiReaderGuard(const SingleWriterMultiReaderGuard&) = delete;
  SingleWriterMultiReaderGuard& operator=(const SingleWriterMultiReaderGuard&) = delete;

  // Creates or joins the three objects (mutex, event, semaphore, in that order). Joining keeps the
  // existing objects' state. Returns true when all three exist; otherwise closes what was made
  // and returns false (a name of 260 characters or more, the object table full or not openable).
  // REQUIRES: the guard is closed.
  bool Open(const char* suffix);

  // Closes every open handle. Read holds still registered by this object are given back first.
  void Close();

  bool is_open() const { return mutex_ != nullptr; }

  // Waits for the mutex and the no-readers event together. Returns kGuardLocked or
  // kGuardLockedAbandoned when the lock is held, kGuardTimeout or kGuardFailed otherwise.
  uint32_t LockWrite(uint32_t timeout_ms);
  void UnlockWrite();

  // Waits for the mutex alone, counts the reader in, and lets the mutex go. Results as LockWrite.
  uint32_t LockRead(uint32_t timeout_ms);
  void UnlockRead();

  // The boolean forms: true unless the result is a timeout or a failure.
  bool TryLockWrite(uint32_t timeout_ms);
  bool TryLockRead(uint32_t timeout_ms);

  // Takes back the holds of reading threads that ended without unlocking. LockWrite does this by
  // itself while it waits; exposed for tests and for callers that want to do it eagerly.
  void ReclaimDeadReaders();

 private:
  struct ThreadSlot {
    int slot = -1;       // index into slot_mutex_/slot_holds_, -1 when none could be had
    int holds = 0;
  };
  // REQUIRES: the guard's mutex is held.
  void TrackRead();
  void UntrackRead();
  int TakeSlot();
  void DrainSlot(int slot);
  void RemoveReaders(int count);

  platform::HANDLE mutex_ = nullptr;
  platform::HANDLE no_readers_ = nullptr;
  platform::HANDLE readers_ = nullptr;
  bool tracked_ = false;
  std::vector<platform::HANDLE> slot_mutex_;
  std::vector<platform::HANDLE> slot_holds_;
  platform::Mutex local_mu_;
  std::map<uint32_t, ThreadSlot> threads_ GUARDED_BY(local_mu_);  // reading threads of this process
};

// Scoped holders: acquire at the start of an operation, release on every way out.
class GuardWriteLock {
 public:
  GuardWriteLock() = default;
  ~GuardWriteLock() { release(); }
  GuardWriteLock(const GuardWriteLock&) = delete;
  GuardWriteLock& operator=(const GuardWriteLock&) = delete;
  // False (and nothing done) when a guard is already held or `guard` is null; else the result of
  // TryLockWrite(kGuardInfinite). The guard is remembered only when it was locked, so a failed
  // acquire never leads to an unlock of a lock that is not held.
  bool acquire(SingleWriterMultiReaderGuard* guard);
  void release();

 private:
  SingleWriterMultiReaderGuard* guard_ = nullptr;
};

class GuardReadLock {
 public:
  GuardReadLock() = default;
  ~GuardReadLock() { release(); }
  GuardReadLock(const GuardReadLock&) = delete;
  GuardReadLock& operator=(const GuardReadLock&) = delete;
  bool acquire(SingleWriterMultiReaderGuard* guard);
  void release();

 private:
  SingleWriterMultiReaderGuard* guard_ = nullptr;
};

#endif  // TRANSFER_NAMERULES_SWMR_GUARD_H_
