// The give-back of kept memory on a stepped clock: when it runs, that it never overlaps a load,
// and that nothing queued is left running at shutdown. Threaded: built under TSAN too.
#include "driver/policy/store/kept_memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

namespace k = platform::kernel;
using platform::ManualClock;
using platform::ScopedClockForTesting;

// Polls `done` for up to a minute.
template <typename Done>
bool PollFor(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TrimmerTest : public ::testing::Test {
 protected:
  void SetUp() override { ticks_ = k::TimerTicksCompleted(); }

  // Moves the clock one second and waits for that tick and any drain it queued.
  void Tick() {
    clock_.Advance(1000);
    ASSERT_TRUE(k::WaitForTimerTicks(++ticks_));
    ASSERT_TRUE(k::WaitForWorkQueueIdle());
  }

  ManualClock clock_;
  ScopedClockForTesting use_clock_{&clock_};
  std::atomic<int> drains_{0};
  uint64_t ticks_ = 0;
};

TEST_F(TrimmerTest, DrainsOnceTheIdleTimeHasPassedSinceTheLastLoad) {
  KeptMemoryTrimmer trimmer;
  ASSERT_TRUE(trimmer.create(3, [this] { ++drains_; }));
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }
  Tick();
  Tick();
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }  // counts again from here
  Tick();
  Tick();
  EXPECT_EQ(drains_, 0);
  Tick();
  EXPECT_EQ(drains_, 1);
  EXPECT_EQ(trimmer.drainsDone(), 1u);
  // Nothing loaded since: nothing to give back again.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(drains_, 1);
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(drains_, 2);
  trimmer.shutdown();
}

TEST_F(TrimmerTest, ALoadThatRunsKeepsTheMemoryAndTheIdleTimeStartsAtItsEnd) {
  KeptMemoryTrimmer trimmer;
  ASSERT_TRUE(trimmer.create(2, [this] { ++drains_; }));
  trimmer.loadEnded();  // the start's load
  {
    KeptMemoryTrimmer::LoadScope load(&trimmer);
    for (int i = 0; i < 4; ++i) Tick();
    EXPECT_EQ(drains_, 0);
  }
  Tick();
  EXPECT_EQ(drains_, 0);
  Tick();
  EXPECT_EQ(drains_, 1);
  trimmer.shutdown();
}

TEST_F(TrimmerTest, ZeroDrainsAsEachLoadEndsAndNeverWhileALoadRuns) {
  std::atomic<int> loads_inside{0};
  std::atomic<bool> draining{false};
  std::atomic<int> overlaps{0};
  KeptMemoryTrimmer trimmer;
  ASSERT_TRUE(trimmer.create(0, [&] {
    draining = true;
    if (loads_inside != 0) ++overlaps;
    std::this_thread::yield();
    if (loads_inside != 0) ++overlaps;
    draining = false;
    ++drains_;
  }));
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }
  ASSERT_TRUE(PollFor([&] { return drains_ == 1; }));

  std::vector<std::thread> loaders;
  for (int t = 0; t < 4; ++t) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        KeptMemoryTrimmer::LoadScope load(&trimmer);
        ++loads_inside;
        if (draining) ++overlaps;
        std::this_thread::yield();
        if (draining) ++overlaps;
        --loads_inside;
      }
    });
  }
  for (auto& t : loaders) t.join();
  ASSERT_TRUE(k::WaitForWorkQueueIdle());
  EXPECT_EQ(overlaps, 0);
  // The last load to end is followed by a drain, whatever ran before it.
  int drains = drains_;
  EXPECT_GE(drains, 2);
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }
  ASSERT_TRUE(PollFor([&] { return drains_ == drains + 1; }));
  trimmer.shutdown();
}

TEST_F(TrimmerTest, ShutdownWaitsForAQueuedOrRunningDrain) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> running{false};
    auto trimmer = std::make_unique<KeptMemoryTrimmer>();
    ASSERT_TRUE(trimmer->create(0, [&] {
      running = true;
      std::this_thread::yield();
      running = false;
    }));
    { KeptMemoryTrimmer::LoadScope load(trimmer.get()); }  // queues a drain
    trimmer->shutdown();
    EXPECT_FALSE(running);
    trimmer.reset();
    // A load after shutdown starts nothing.
  }
  KeptMemoryTrimmer trimmer;
  ASSERT_TRUE(trimmer.create(0, [this] { ++drains_; }));
  trimmer.shutdown();
  { KeptMemoryTrimmer::LoadScope load(&trimmer); }
  Tick();
  EXPECT_EQ(drains_, 0);
}

TEST_F(TrimmerTest, AScopeWithoutATrimmerIsIgnored) {
  { KeptMemoryTrimmer::LoadScope load(nullptr); }
  KeptMemoryTrimmer never_created;
  { KeptMemoryTrimmer::LoadScope load(&never_created); }
  never_created.shutdown();
}

}  // namespace
}  // namespace policy
