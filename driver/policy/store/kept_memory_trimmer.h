// KeptMemoryTrimmer: gives the memory kept from dropped policies (see keptPolicyMemoryBytes) back
// to the pool once the store has had no load or import for `idle_seconds`, so that a reload is
// fast while policies come one after another, and an idle store holds only what it has installed.
//
// Loads say when they run (LoadScope). The idle time is counted on a one-second IO_TIMER (the
// clock of platform/clock, so tests step it with a ManualClock), which ticks at DISPATCH_LEVEL,
// where paged pool cannot be freed: the drain itself runs from a work item on the delayed system
// worker queue (TimedWork, shared with the lazy writer). A drain never overlaps a load: it is skipped while a load runs, and a load that
// starts while a drain runs waits for the drain to end before it goes on, so a load always finds
// the lists as a whole and back-to-back loads keep reusing the memory. With idle_seconds 0 the
// work item is queued as each load ends. shutdown() waits for a queued or running drain, so no
// work item outlives the trimmer.
#ifndef DRIVER_POLICY_STORE_KEPT_MEMORY_TRIMMER_H_
#define DRIVER_POLICY_STORE_KEPT_MEMORY_TRIMMER_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "driver/policy/store/timed_work.h"
#include "platform/kernel/kernel.h"

namespace policy {

class KeptMemoryTrimmer {
 public:
  // Gives the kept memory back. Runs at PASSIVE_LEVEL on a worker thread, while no load runs.
  using DrainFunction = std::function<void()>;

  KeptMemoryTrimmer() = default;
  // Shuts down when shutdown() was not called.
  ~KeptMemoryTrimmer();
  KeptMemoryTrimmer(const KeptMemoryTrimmer&) = delete;
  KeptMemoryTrimmer& operator=(const KeptMemoryTrimmer&) = delete;

  // Sets the idle time and the drain (nullptr: releaseKeptPolicyMemory), allocates the work item
  // and initialises the timer (stopped until a load ends). False when resources run out or when
  // called a second time. PASSIVE_LEVEL.
  bool create(uint32_t idle_seconds, DrainFunction drain = nullptr);

  // Marks one load or import from construction to destruction: no drain runs meanwhile, and the
  // idle time counts from its end. A trimmer that was not created (nullptr too) is ignored.
  // PASSIVE_LEVEL; any thread; loads may overlap.
  class LoadScope {
   public:
    explicit LoadScope(KeptMemoryTrimmer* trimmer);
    ~LoadScope();
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

   private:
    KeptMemoryTrimmer* trimmer_;
  };

  // A load that ran before create() (the driver's start): the idle time counts from now.
  void loadEnded();

  // Stops the timer, waits for a queued or running drain, and frees the work item; nothing is
  // drained afterwards. PASSIVE_LEVEL. Calling it again does nothing.
  void shutdown();

  // Drains that ran (tests).
  uint64_t drainsDone() const { return drains_done_.load(); }

 private:
  void loadBegan();
  static void tickRoutine(void* context);
  static void workRoutine(void* device, void* context);
  // Queues the work item. REQUIRES: work_.lock() held, !queued_, !closed_.
  void queueLocked();

  uint32_t idle_seconds_ = 30;
  DrainFunction drain_;

  // Under work_.lock().
  uint32_t active_loads_ = 0;
  uint32_t idle_ticks_ = 0;     // ticks since the last load ended
  bool kept_ = false;           // a load ended since the last drain: memory may be kept
  bool queued_ = false;         // the work item is queued or running
  bool queue_again_ = false;    // idle 0: a load ended while the work item was busy
  bool closed_ = false;

  // Held by a running drain; a load takes it once as it starts, to wait for a drain to end.
  platform::kernel::FAST_MUTEX drain_mutex_;
  bool created_ = false;
  bool shut_down_ = false;
  std::atomic<uint64_t> drains_done_{0};
  // Last, so that it goes first: no tick or drain runs while the members above go.
  TimedWork work_;
};

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_KEPT_MEMORY_TRIMMER_H_
