// The one-second timer and work items on a stepped clock (threaded: built under TSAN too).
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock/clock.h"
#include "platform/kernel/kernel.h"

namespace platform {
namespace kernel {
namespace {

struct Ticker {
  std::atomic<int> ticks{0};
  std::atomic<int> wrong_level{0};
};

void CountTick(void* context) {
  auto* t = static_cast<Ticker*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++t->wrong_level;
  ++t->ticks;
}

TEST(IoTimer, TicksOncePerSecondOfTheManualClockWhileStarted) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  Ticker ticker;
  IO_TIMER timer;
  ASSERT_EQ(IoInitializeTimer(&timer, &CountTick, &ticker), STATUS_SUCCESS);
  EXPECT_EQ(IoInitializeTimer(&timer, &CountTick, &ticker), STATUS_INVALID_PARAMETER);
  uint64_t base = TimerTicksCompleted();

  clock.Advance(1000);  // not started: the tick passes it by
  ASSERT_TRUE(WaitForTimerTicks(base + 1));
  EXPECT_EQ(ticker.ticks, 0);

  IoStartTimer(&timer);
  clock.Advance(999);
  clock.Advance(1);
  ASSERT_TRUE(WaitForTimerTicks(base + 2));
  EXPECT_EQ(ticker.ticks, 1);

  clock.Advance(3000);  // each missed second gets its tick
  ASSERT_TRUE(WaitForTimerTicks(base + 5));
  EXPECT_EQ(ticker.ticks, 4);

  IoStopTimer(&timer);
  clock.Advance(2000);
  ASSERT_TRUE(WaitForTimerTicks(base + 7));
  EXPECT_EQ(ticker.ticks, 4);
  EXPECT_EQ(ticker.wrong_level, 0);
}

// The lazy writer's shape: a tick under a spin lock queues a work item; the item stops the timer
// and does its (passive-level) work.
struct LazyWriter {
  KSPIN_LOCK lock;
  IO_TIMER timer;
  IO_WORKITEM* item = nullptr;
  int since_change = 0;  // under `lock`
  bool dirty = false;    // under `lock`
  std::atomic<int> writes{0};
  std::atomic<int> wrong_level{0};
};

void WriterWork(void*, void* context) {
  auto* w = static_cast<LazyWriter*>(context);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++w->wrong_level;
  KIRQL old;
  KeAcquireSpinLock(&w->lock, &old);
  if (!w->dirty) IoStopTimer(&w->timer);
  KeReleaseSpinLock(&w->lock, old);
  void* paged = ExAllocatePoolWithTag(PagedPool, 64, PoolTag("Test"));  // allowed here
  ExFreePool(paged);
  ++w->writes;
}

void WriterTick(void* context) {
  auto* w = static_cast<LazyWriter*>(context);
  KIRQL old;
  KeAcquireSpinLock(&w->lock, &old);
  if (w->dirty && ++w->since_change >= 2) {
    w->dirty = false;
    w->since_change = 0;
    IoQueueWorkItem(w->item, &WriterWork, DelayedWorkQueue, w);
  }
  KeReleaseSpinLock(&w->lock, old);
}

TEST(IoTimer, TickQueuesWorkItemThatStopsTheTimer) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  LazyWriter w;
  KeInitializeSpinLock(&w.lock);
  w.item = IoAllocateWorkItem(nullptr);
  ASSERT_NE(w.item, nullptr);
  ASSERT_EQ(IoInitializeTimer(&w.timer, &WriterTick, &w), STATUS_SUCCESS);
  uint64_t base = TimerTicksCompleted();

  KIRQL old;
  KeAcquireSpinLock(&w.lock, &old);
  w.dirty = true;
  KeReleaseSpinLock(&w.lock, old);
  IoStartTimer(&w.timer);

  clock.Advance(1000);
  ASSERT_TRUE(WaitForTimerTicks(base + 1));
  ASSERT_TRUE(WaitForWorkQueueIdle());
  EXPECT_EQ(w.writes, 0);  // one tick is not enough
  clock.Advance(1000);
  ASSERT_TRUE(WaitForTimerTicks(base + 2));
  ASSERT_TRUE(WaitForWorkQueueIdle());
  EXPECT_EQ(w.writes, 1);
  clock.Advance(5000);  // stopped by the work item: no more writes
  ASSERT_TRUE(WaitForTimerTicks(base + 7));
  ASSERT_TRUE(WaitForWorkQueueIdle());
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.wrong_level, 0);
  IoFreeWorkItem(w.item);
}

struct Blocker {
  KEVENT release;
  KEVENT started;
};

void BlockingWork(void*, void* context) {
  auto* b = static_cast<Blocker*>(context);
  KeSetEvent(&b->started);
  KeWaitForSingleObject(&b->release, nullptr);
}

void NoWork(void*, void*) {}

void FreeSelf(void* device, void* context) {
  IoFreeWorkItem(static_cast<IO_WORKITEM*>(context));
  KeSetEvent(static_cast<KEVENT*>(device));
}

TEST(WorkItem, QueuedTwiceIsAStopAndAnItemMayFreeItself) {
  ScopedBugCheckThrows throws;
  Blocker b1, b2;
  for (Blocker* b : {&b1, &b2}) {
    KeInitializeEvent(&b->release, NotificationEvent, false);
    KeInitializeEvent(&b->started, NotificationEvent, false);
  }
  IO_WORKITEM* busy1 = IoAllocateWorkItem(nullptr);
  IO_WORKITEM* busy2 = IoAllocateWorkItem(nullptr);
  IO_WORKITEM* waiting = IoAllocateWorkItem(nullptr);
  IoQueueWorkItem(busy1, &BlockingWork, DelayedWorkQueue, &b1);
  IoQueueWorkItem(busy2, &BlockingWork, DelayedWorkQueue, &b2);
  KeWaitForSingleObject(&b1.started, nullptr);
  KeWaitForSingleObject(&b2.started, nullptr);
  IoQueueWorkItem(waiting, &NoWork, DelayedWorkQueue, nullptr);  // every worker is busy
  EXPECT_THROW(IoQueueWorkItem(waiting, &NoWork, DelayedWorkQueue, nullptr), KernelBugCheck);
  EXPECT_THROW(IoFreeWorkItem(waiting), KernelBugCheck);
  KeSetEvent(&b1.release);
  KeSetEvent(&b2.release);
  ASSERT_TRUE(WaitForWorkQueueIdle());
  IoFreeWorkItem(busy1);
  IoFreeWorkItem(busy2);
  IoFreeWorkItem(waiting);

  // The import handler's shape: the caller waits on an event the item sets; the item frees itself.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, false);
  IO_WORKITEM* self = IoAllocateWorkItem(&done);
  IoQueueWorkItem(self, &FreeSelf, DelayedWorkQueue, self);
  EXPECT_EQ(KeWaitForSingleObject(&done, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForWorkQueueIdle());
}

TEST(WorkItem, AllocationFailureIsReported) {
  ScopedPoolFailure fail(0);
  EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
}

}  // namespace
}  // namespace kernel
}  // namespace platform
