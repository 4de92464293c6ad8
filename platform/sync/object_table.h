// Internals of the sync layer: object state, the two homes an object can live in (this process,
// or the machine root's shared table), and the shared table itself. Not part of the public
// interface; only sync's own sources include it.
#ifndef PLATFORM_SYNC_OBJECT_TABLE_H_
#define PLATFORM_SYNC_OBJECT_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync/sync.h"

namespace platform {
namespace sync_internal {

enum class Kind : uint32_t { kFree = 0, kEvent = 1, kMutex = 2, kSemaphore = 3, kSignal = 4 };

// The state of one object. Plain data with fixed-size fields: the same layout lives in a
// process's memory and in the shared table file (read only by this build, 64-bit).
struct ObjState {
  uint32_t kind;
  uint32_t manual;      // event: manual reset
  uint32_t signaled;    // event, signal object
  int32_t count;        // semaphore
  int32_t max;          // semaphore
  uint32_t owner_tid;   // mutex: owning thread, 0 when free
  int32_t owner_proc;   // mutex in the shared table: owner's process entry; -1 otherwise
  uint32_t recursion;   // mutex: holds of the owner
  uint32_t abandoned;   // mutex: its owner ended holding it; told to the next taker
  uint32_t waiters;     // threads blocked on it (an upper bound in the shared table)
  uint64_t pulse_gen;   // event: bumped by each pulse that found waiters
  uint32_t pulse_avail; // auto-reset event: releases a pulse still grants
  uint32_t reserved;
};

int64_t MonotonicNanos();
uint32_t CurrentTid();

// Where objects live; owns the lock that guards their state and the wake-up channel.
class Home {
 public:
  virtual ~Home() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // REQUIRES: locked. Unlocks, blocks until a NotifyAll or `deadline_ns` (monotonic; -1: none) or
  // a spurious wake-up, and locks again.
  virtual void Wait(int64_t deadline_ns) = 0;
  // Wakes the waiters, at the latest with the Unlock or Wait that follows. REQUIRES: locked.
  virtual void NotifyAll() = 0;
  // The caller's process entry in this home (-1 in the private home). REQUIRES: locked.
  virtual int32_t ProcessSlot() = 0;
  // Periodic upkeep while waiting (finds owners that died). REQUIRES: locked.
  virtual void Maintain() = 0;
  // Lock order: lower first.
  virtual int Order() const = 0;
};

class SharedTable;

// A process-local object behind one or more handles.
struct Object {
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  Home* home = nullptr;
  ObjState* state = nullptr;              // own_state or a slot of the shared table
  ObjState own_state{};
  std::shared_ptr<SharedTable> table;     // named objects: keeps the mapping alive
  uint32_t slot = 0;
  uint32_t type_tag = 0;                  // signal objects
  std::shared_ptr<ObjectPayload> payload; // signal objects
};

struct TableHeader;

// The named objects of one machine root, in a shared file mapping.
class SharedTable final : public Home {
 public:
  // The table of the current machine root, opened (created if missing) on first use. Null with
  // the last error set when it cannot be opened.
  static std::shared_ptr<SharedTable> ForCurrentRoot();

  ~SharedTable() override;

  void Lock() override;
  void Unlock() override;
  void Wait(int64_t deadline_ns) override;
  void NotifyAll() override;
  int32_t ProcessSlot() override;
  void Maintain() override;
  int Order() const override { return 1; }

  // Finds or makes the named object and counts one handle of this process. Returns the slot, or
  // -1 with `*error`. `init` fills a new object's state (after it is zeroed).
  int32_t Acquire(Kind kind, const char* name, bool open_only,
                  const std::function<void(ObjState*)>& init, bool initial_owner, bool* existed,
                  uint32_t* error);
  // One more handle of this process to `slot`. False when the per-process count is full.
  bool AddRef(uint32_t slot);
  // Drops one handle of this process; frees the slot with the last handle of all processes.
  void Release(uint32_t slot);

  ObjState* StateOf(uint32_t slot);

 private:
  SharedTable(std::string path, dev_t dev, ino_t ino, TableHeader* header);
  // REQUIRES: locked. Registers this process (again after a fork) and returns its entry, or -1
  // when every entry is taken by a live process.
  int32_t EnsureRegisteredLocked();
  // REQUIRES: locked. Drops the handles of ended processes, abandons mutexes whose owning
  // process or thread has ended, frees slots nobody holds.
  void SweepLocked();

  std::string path_;
  dev_t dev_;
  ino_t ino_;
  TableHeader* header_;
  // REQUIRES: locked. The start time of the calling process, read once per pid.
  uint64_t OwnStartTime();

  pid_t registered_pid_ = 0;   // guarded by the table lock
  pid_t start_time_pid_ = 0;   // guarded by the table lock
  uint64_t start_time_ = 0;    // guarded by the table lock
  int32_t proc_slot_ = -1;     // guarded by the table lock
};

// Threads currently blocked on the object of `h` (0 for a bad handle). Lets tests wait until
// waiters are in place before they pulse or signal.
uint32_t WaiterCountForTesting(HANDLE h);

}  // namespace sync_internal
}  // namespace platform

#endif  // PLATFORM_SYNC_OBJECT_TABLE_H_
