// The lazy writer on a stepped clock: when it writes, that it keeps what it could not write, and
// that nothing queued is lost or left running at shutdown. Threaded: built under TSAN too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/policy/store/lazy_writer.h"
#include "driver/policy/store/policy_store.h"
#include "driver/policy/store/policy_store_result.h"
#include "driver/policy/store/tests/store_test_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

namespace k = platform::kernel;
using platform::ManualClock;
using platform::ScopedClockForTesting;

// Runs the writer against a stepped clock, so that each write can be tied to an exact tick. The
// write callback only counts its calls and returns whatever result_ holds, which lets a test
// choose success or failure. Two later tests run the writer inside a PolicyStore instead.
class LazyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests below show the two limits at work: 2 ticks without a change, or 60 ticks in all
    // when changes keep coming.
    ASSERT_TRUE(writer_.create(2, 60, [this] {
      ++writes_;
      return result_.load();
    }));
    ticks_ = k::TimerTicksCompleted();
  }
  // The callback uses writes_ and result_, which are declared after writer_ and so destroyed
  // before it. Shutting down here ends the callbacks while both still exist.
  void TearDown() override { writer_.shutdown(); }

  // Moves the clock one second and waits for that tick and any write it queued.
  void Tick() {
    clock_.Advance(1000);
    // The tick has to be waited for first, because it is what queues the write. An idle queue seen
    // before the tick has run would prove nothing.
    ASSERT_TRUE(k::WaitForTimerTicks(++ticks_));
    ASSERT_TRUE(k::WaitForWorkQueueIdle());
  }

  ManualClock clock_;
  // Declared after clock_ and before writer_, so the stepped clock is in use for the writer's
  // whole life.
  ScopedClockForTesting use_clock_{&clock_};
  LazyWriter writer_;
  std::atomic<int> writes_{0};
  std::atomic<int32_t> result_{PSR_OK};
  uint64_t ticks_ = 0;
};

TEST_F(LazyWriterTest, WritesTwoTicksAfterTheLastChange) {
  writer_.markDirty();
  Tick();
  EXPECT_EQ(writes_, 0);
  // The change falls after tick 1, so the write moves from tick 2 to tick 3.
  writer_.markDirty();  // one second later: postpones the write
  Tick();
  EXPECT_EQ(writes_, 0);
  Tick();
  EXPECT_EQ(writes_, 1);
  EXPECT_FALSE(writer_.dirty());
  Tick();
  Tick();
  EXPECT_EQ(writes_, 1);
}

TEST_F(LazyWriterTest, ASteadyStreamIsWrittenAtTheSixtiethTick) {
  writer_.markDirty();
  // A change follows each of the 59 ticks, so two quiet ticks never pass. At tick 60 only one tick
  // has gone by since the last change, so the write comes from the 60-tick limit.
  for (int second = 1; second < 60; ++second) {
    Tick();
    ASSERT_EQ(writes_, 0) << second;
    writer_.markDirty();
  }
  Tick();
  EXPECT_EQ(writes_, 1);
  EXPECT_FALSE(writer_.dirty());
}

TEST_F(LazyWriterTest, AFailedWriteKeepsTheChange) {
  result_ = PSR_FILE_ERROR;
  writer_.markDirty();
  Tick();
  Tick();
  EXPECT_EQ(writes_, 1);
  EXPECT_TRUE(writer_.dirty());
  EXPECT_EQ(writer_.lastWriteResult(), PSR_FILE_ERROR);
  Tick();
  Tick();
  EXPECT_EQ(writes_, 1);  // not tried again at every idle period
  result_ = PSR_OK;
  // The flush runs the callback before it returns, and a success clears the change that the failed
  // write had kept.
  EXPECT_EQ(writer_.flushNow(), PSR_OK);
  EXPECT_EQ(writes_, 2);
  EXPECT_FALSE(writer_.dirty());
}

TEST_F(LazyWriterTest, FlushWithNothingToWriteWritesNothing) {
  EXPECT_EQ(writer_.flushNow(), PSR_OK);
  EXPECT_EQ(writes_, 0);
}

// A write that waits until the test lets it go.
struct GatedWrite {
  GatedWrite() {
    // Notification events stay set once signalled, so neither side loses a signal that came before
    // its wait.
    k::KeInitializeEvent(&started, k::NotificationEvent, false);
    k::KeInitializeEvent(&release, k::NotificationEvent, false);
  }
  int32_t operator()() {
    int n = ++writes;
    // Only the first call stops at the gate. The write that shutdown makes for the later change
    // passes straight through.
    if (n == 1) {
      k::KeSetEvent(&started);
      k::KeWaitForSingleObject(&release, nullptr);
    }
    return PSR_OK;
  }
  k::KEVENT started;
  k::KEVENT release;
  std::atomic<int> writes{0};
};

TEST(LazyWriterShutdown, WaitsForTheRunningWriteAndWritesWhatCameAfterIt) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  GatedWrite gate;
  {
    LazyWriter writer;
    ASSERT_TRUE(writer.create(2, 60, [&gate] { return gate(); }));
    uint64_t ticks = k::TimerTicksCompleted();
    writer.markDirty();
    clock.Advance(2000);
    ASSERT_TRUE(k::WaitForTimerTicks(ticks + 2));
    // The first write must be inside the callback before the next change is made, or that one
    // write could cover both changes.
    ASSERT_EQ(k::KeWaitForSingleObject(&gate.started, nullptr), k::STATUS_SUCCESS);
    writer.markDirty();  // a change while the first write runs
    std::atomic<bool> done{false};
    // A plain integer is enough, as it is read only after the join.
    int32_t result = -1;
    std::thread shutdown([&] {
      result = writer.shutdown();
      done = true;
    });
    // The first write is still held at the gate, so shutdown cannot have returned, however far its
    // thread has got.
    EXPECT_FALSE(done.load());
    k::KeSetEvent(&gate.release);
    shutdown.join();
    EXPECT_EQ(result, PSR_OK);
    EXPECT_EQ(gate.writes, 2);
    EXPECT_FALSE(writer.dirty());
    writer.markDirty();  // after shutdown: nothing starts
    clock.Advance(5000);
    // Two ticks from the first advance and five from this one.
    ASSERT_TRUE(k::WaitForTimerTicks(ticks + 7));
    ASSERT_TRUE(k::WaitForWorkQueueIdle());
    EXPECT_EQ(gate.writes, 2);
  }
}

TEST(LazyWriterShutdown, StoreTeardownWritesAPendingChange) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  std::atomic<int> writes{0};
  size_t written_count = 0;
  {
    PolicyStore store;
    store.setIncrementalFileState(PSR_OK);
    store.setIncrementalWriter([&](const PolicySet& set) {
      ++writes;
      written_count = set.count();
      return PSR_OK;
    });
    ASSERT_EQ(store.createLazyWriter(), PSR_OK);
    {
      PolicyStoreExclusiveHold hold(&store);
      ASSERT_TRUE(store.addDefinitionFile(testing_store::SetFromText("{1:Integer = 1}"), u"d"));
    }
    ASSERT_EQ(store.setVariable(testing_store::NodeFromText("{1:Integer = 2}"), false, nullptr),
              PSR_OK);
    // The clock never moves in this test, so no tick can start a write and the one counted below
    // comes from teardown.
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(store.teardown(), PSR_OK);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(written_count, 1u);
  }
  // Destroying the store after its teardown does not write again.
  EXPECT_EQ(writes, 1);
}

TEST(LazyWriterShutdown, ConcurrentSettersAndTheWriterAgree) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  std::atomic<int> writes{0};
  PolicyStore store;
  store.setIncrementalFileState(PSR_OK);
  store.setIncrementalWriter([&](const PolicySet&) {
    ++writes;
    return PSR_OK;
  });
  ASSERT_EQ(store.createLazyWriter(), PSR_OK);
  {
    PolicyStoreExclusiveHold hold(&store);
    ASSERT_TRUE(store.addDefinitionFile(
        testing_store::SetFromText("{1 {1:Integer = 0} {2:Integer = 0} {3:Integer = 0}}"), u"d"));
  }
  std::vector<std::thread> setters;
  for (int t = 1; t <= 3; ++t) {
    setters.emplace_back([&store, t] {
      for (int i = 1; i <= 200; ++i) {
        // Each thread sets its own variable, 1.1 to 1.3, to a new value every time, so no set is
        // skipped as unchanged.
        std::string text = "{1." + std::to_string(t) + ":Integer = " + std::to_string(i) + "}";
        EXPECT_EQ(store.setVariable(testing_store::NodeFromText(text), false, nullptr), PSR_OK);
        PolicyStoreSharedHold hold(&store);
        EXPECT_NE(store.findId(testing_store::Oid("1"), true), nullptr);
      }
    });
  }
  // The ticks are not waited for, so writes may fall among the sets.
  for (int i = 0; i < 20; ++i) clock.Advance(1000);
  for (auto& t : setters) t.join();
  EXPECT_EQ(store.teardown(), PSR_OK);
  EXPECT_FALSE(store.lazyWriter().dirty());
  EXPECT_GE(writes.load(), 1);
}

}  // namespace
}  // namespace policy
