// LazyWriter: writes the incremental policy file back some time after it changed, never on the
// caller's thread. A burst of changes is written `idleLimit` ticks (2 s) after its last change; a
// steady stream at most `maxLimit` ticks (60 s) after the first unwritten change.
//
// It ticks on a one-second IO_TIMER (the clock of platform/clock, so tests step it with a
// ManualClock) at DISPATCH_LEVEL, and writes from a work item on the delayed system worker queue
// (TimedWork, shared with the kept-memory trimmer).
// The dirty state is kept until a write has succeeded: a change made while a write runs, or a
// write that failed, leaves it dirty (a failed write is tried again after `maxLimit` ticks, or at
// the next change's idle time, or by flushNow). flushNow drains a queued or running write before
// it returns, so nothing queued is lost at shutdown and no work item outlives the writer.
#ifndef DRIVER_POLICY_STORE_LAZY_WRITER_H_
#define DRIVER_POLICY_STORE_LAZY_WRITER_H_

#include <cstdint>
#include <functional>

#include "driver/policy/store/timed_work.h"
#include "platform/kernel/kernel.h"

namespace policy {

class LazyWriter {
 public:
  // The write: returns a PolicyStoreResult (0 on success). Runs at PASSIVE_LEVEL on a worker
  // thread or on flushNow's caller.
  using WriteFunction = std::function<int32_t()>;

  LazyWriter() = default;
  // REQUIRES: flushNow() or shutdown() ran when create() succeeded (the destructor drains all the
  // same, without writing).
  ~LazyWriter();
  LazyWriter(const LazyWriter&) = delete;
  LazyWriter& operator=(const LazyWriter&) = delete;

  // Sets the limits and the write, allocates the work item and initialises the timer (which stays
  // stopped until markDirty). False when resources run out. PASSIVE_LEVEL. Call once.
  bool create(uint32_t idle_limit, uint32_t max_limit, WriteFunction write);

  // Records a change and starts the timer. Thread-safe; up to DISPATCH_LEVEL.
  void markDirty();

  // When dirty (or a write is queued or running): stops ticking, waits for a queued or running
  // write to end, then writes at once when still dirty. Returns the result of the last write that
  // ran (0 when nothing was to be written). Thread-safe; PASSIVE_LEVEL. The writer keeps working
  // afterwards (a later markDirty starts the timer again) unless shutdown() was called.
  int32_t flushNow();

  // flushNow, after which markDirty no longer starts anything: teardown. Returns flushNow's
  // result.
  int32_t shutdown();

  // State for tests and the file-information query.
  bool dirty() const;
  uint64_t writesDone() const { return writes_done_.load(); }
  uint64_t writesFailed() const { return writes_failed_.load(); }
  int32_t lastWriteResult() const { return last_result_.load(); }

 private:
  static void tickRoutine(void* context);
  static void workRoutine(void* device, void* context);
  // Runs the write and settles the state after it. PASSIVE_LEVEL, without the spin lock.
  void runWrite();

  uint32_t idle_limit_ = 2;
  uint32_t max_limit_ = 60;
  WriteFunction write_;

  // Under work_.lock().
  uint32_t since_last_change_ = 0;
  uint32_t since_first_change_ = 0;
  bool dirty_ = false;
  bool retry_slowly_ = false;  // the last write failed: wait for maxLimit, not idleLimit
  bool queued_ = false;        // a work item is queued or running
  bool closed_ = false;        // shutdown: no more ticks or work items
  uint64_t generation_ = 0;    // bumped by every markDirty

  bool created_ = false;
  std::atomic<uint64_t> writes_done_{0};
  std::atomic<uint64_t> writes_failed_{0};
  std::atomic<int32_t> last_result_{0};
  // Last, so that it goes first: no tick or write runs while the members above go.
  mutable TimedWork work_;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_LAZY_WRITER_H_
