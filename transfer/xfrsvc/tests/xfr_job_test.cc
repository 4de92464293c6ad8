// Jobs and the job table: requests, retry bit 0x04, cooperative cancel that never frees a job
// under its running thread nor waits while holding the table, and the slow-connection meter.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/containers/xfr_request.h"
#include "gtest/gtest.h"
#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "tests/support/temp_root.h"
#include "transfer/namerules/swmr_guard.h"
#include "transfer/xfrsvc/xfr_job_manager.h"

namespace xfrsvc {
namespace {

// Encodes a request for one fixed file name, so the tests vary just the type and the retry mode.
// The bytes are copied into a vector because the stream that holds them is local and ends with
// this call.
std::vector<uint8_t> RequestBytes(uint16_t type, uint16_t retry_mode) {
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "C:\\pkg\\a.pkg";
  r.type = type;
  r.retryMode = retry_mode;
  CXfrRequestStream stream;
  EXPECT_TRUE(stream.WriteRequest(&r));
  return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetCount());
}

TEST(XfrJobTest, RequestLoading) {
  auto job = std::make_shared<CXfrJob>(1, "");
  EXPECT_TRUE(job->LoadRequest(nullptr, 0, false));
  EXPECT_EQ(job->RequestSize(), kXfrRequestSize);  // an empty block keeps a zeroed request
  auto bytes = RequestBytes(7, 3);
  // Two bytes short, the load must fail, and the type must still read 0 rather than the 7 that the
  // truncated block carries.
  EXPECT_FALSE(job->LoadRequest(bytes.data(), static_cast<uint32_t>(bytes.size() - 2), false));
  EXPECT_EQ(job->RequestType(), 0);
  ASSERT_TRUE(job->LoadRequest(bytes.data(), static_cast<uint32_t>(bytes.size()), true));
  EXPECT_EQ(job->RequestType(), 7);
  EXPECT_EQ(job->RetryMode(), kXfrRetryUntilSuccess);
  EXPECT_NE(job->RequestFlags() & kXfrFlagFromService, 0);
  EXPECT_FALSE(job->WantsNotices());  // no thread
}

TEST(XfrJobTest, KeptByRetryBitUntilCancelled) {
  CXfrJobManager jobs;
  auto bytes = RequestBytes(7, kXfrRetryOnce | kXfrRetryKeepListed);
  const int64_t n = jobs.CreateJob([](CXfrJob&) -> uint32_t { return 1; }, bytes.data(),
                                   static_cast<uint32_t>(bytes.size()), false, "m");
  // The result is signed and wider than a job number, so it is checked to be positive before it is
  // narrowed to uint32_t.
  ASSERT_GT(n, 0);
  ASSERT_TRUE(jobs.StartJob(static_cast<uint32_t>(n)));
  JobPtr job = jobs.Find(static_cast<uint32_t>(n));
  // The thread must have ended before the first reap; otherwise a count of 0 could just mean that
  // the job was still running, not that the retry bit kept it.
  ASSERT_TRUE(job->WaitEnded(60000));
  EXPECT_EQ(job->ExitCode(), 1u);
  EXPECT_EQ(jobs.ReapFinished(), 0u);  // kept so its status can be asked for
  // Cancel returns false here, yet it still lifts the keep: the same reap that gave 0 before now
  // gives 1.
  EXPECT_FALSE(job->Cancel());         // its thread had ended
  EXPECT_EQ(jobs.ReapFinished(), 1u);
  EXPECT_EQ(jobs.Count(), 0u);
}

TEST(XfrJobTest, RemovedJobOutlivesItsThread) {
  CXfrJobManager jobs;
  std::atomic<bool> release{false};
  std::atomic<bool> touched{false};
  std::atomic<bool> began{false};
  const int64_t n = jobs.CreateJob(
      [&](CXfrJob& job) -> uint32_t {
        began.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        XfrTransferStatus record;
        XfrTransferStatusInit(&record);
        record.state = 8;
        job.UpdateStatus(record);  // the job is still there, though no longer in the table
        touched.store(true);
        return 1;
      },
      nullptr, 0, false, "");
  ASSERT_GT(n, 0);
  ASSERT_TRUE(jobs.StartJob(static_cast<uint32_t>(n)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Cancelling before the body has begun could keep it from running at all, and touched would then
  // stay false.
  while (!began.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The body polls release and ignores the stop event, so the 1 ms wait runs out and the result is
  // false. The job leaves the table all the same.
  EXPECT_FALSE(jobs.CancelAll(1));  // the body does not stop at once
  EXPECT_EQ(jobs.Count(), 0u);
  // Release has to come before the join, since the body loops until it is set. The join in turn
  // must finish before this scope ends, because the body writes to these locals by reference.
  release.store(true);
  jobs.JoinAll();
  EXPECT_TRUE(touched.load());
}

TEST(XfrJobTest, CancelAllDoesNotHoldTheTableWhileWaiting) {
  CXfrJobManager jobs;
  std::atomic<bool> found{false};
  std::atomic<bool> waiting{false};
  const int64_t n = jobs.CreateJob(
      [&](CXfrJob& job) -> uint32_t {
        waiting.store(true);
        platform::WaitForSingleObject(job.stop_event(), platform::INFINITE);
        // A progress callback looks its job up in the table while the service stops.
        jobs.FindByThread(platform::GetCurrentThreadId());
        found.store(true);
        return 0;
      },
      nullptr, 0, false, "");
  ASSERT_GT(n, 0);
  ASSERT_TRUE(jobs.StartJob(static_cast<uint32_t>(n)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // If the table were held during this wait, the body would block in FindByThread, its thread
  // could not end and the wait would time out with false.
  EXPECT_TRUE(jobs.CancelAll(60000));
  EXPECT_TRUE(found.load());
}

TEST(XfrJobTest, CancelledBeforeStartNeverRunsItsBody) {
  std::atomic<bool> ran{false};
  {
    CXfrJobManager jobs;
    const int64_t n = jobs.CreateJob([&](CXfrJob&) -> uint32_t { ran.store(true); return 1; },
                                     nullptr, 0, false, "m");
    ASSERT_GT(n, 0);
    // The requester name matches the one given to CreateJob. StartJob is never called, so the
    // cancel meets a job that has not started.
    EXPECT_TRUE(jobs.CancelForRequester("m", static_cast<uint32_t>(n)));
    EXPECT_TRUE(jobs.CancelAll(60000));
  }
  EXPECT_FALSE(ran.load());
}

TEST(XfrJobTest, PauseHoldsTheBodyBetweenAttempts) {
  CXfrJobManager jobs;
  std::atomic<int> attempts{0};
  const int64_t n = jobs.CreateJob(
      [&](CXfrJob& job) -> uint32_t {
        for (;;) {
          // The pause comes before the stop check, so a cancel that arrives during a pause is seen
          // before another attempt is counted.
          job.WaitWhilePaused();
          if (platform::WaitForSingleObject(job.stop_event(), 0) == platform::WAIT_OBJECT_0) {
            return 0;
          }
          ++attempts;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      nullptr, 0, false, "");
  JobPtr job = jobs.Find(static_cast<uint32_t>(n));
  // Suspended before the start, so that no attempt can slip in ahead of the pause.
  job->Suspend();
  ASSERT_TRUE(jobs.StartJob(static_cast<uint32_t>(n)));
  // An unpaused body would count an attempt about every millisecond, so 50 ms is ample for a
  // broken pause to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(attempts.load(), 0);
  job->Resume();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (attempts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(attempts.load(), 0);
  // The body loops until its stop event is set, and it must have ended before attempts goes out of
  // scope.
  EXPECT_TRUE(jobs.CancelAll(60000));
}

TEST(XfrJobTest, SlowMeter) {
  // The measured rate is exactly 1,024 kbit/s: a threshold equal to it passes, one higher fails,
  // and 0 accepts the transfer.
  struct Case {
    uint32_t threshold;
    bool fast;
  } cases[] = {{1024, true}, {1025, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    // Time moves only through Advance, so the rate is exact however slowly the test runs.
    platform::ManualClock clock;
    platform::ScopedClockForTesting use(&clock);
    auto job = std::make_shared<CXfrJob>(1, "");
    job->StartSlowMeter(true);
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.byteCount = 4096;
    EXPECT_TRUE(job->CheckSlowMeter(record, c.threshold));
    clock.Advance(10000);
    EXPECT_TRUE(job->CheckSlowMeter(record, c.threshold));  // the window starts at 4096 bytes
    clock.Advance(10000);
    // 1,280 * 1,024 bytes * 8 / 10 s = 1,048,576 bit/s, or 1,024 units of 1,024 bits. Measured
    // from the first check, 20 s back, it would be about 512 and the 1,024 case would fail.
    record.byteCount = 4096 + 1280 * 1024;  // 1,280 KB in 10 s = 1,024 kbit/s
    EXPECT_EQ(job->CheckSlowMeter(record, c.threshold), c.fast);
    EXPECT_TRUE(job->CheckSlowMeter(record, c.threshold));  // measured once per transfer
  }
}

}  // namespace
}  // namespace xfrsvc

namespace xfrsvc {
namespace {

// The service's named guards live in the machine root's private object table: another user can
// neither open nor hold them, so cannot freeze the service's transfers.
TEST(XfrGuardTest, AnotherUserCannotHoldTheServiceGuards) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testing_support::TempMachineRoot root;
  SingleWriterMultiReaderGuard state;
  ASSERT_TRUE(state.Open("Morvask Xfr Service"));
  SingleWriterMultiReaderGuard change;
  ASSERT_TRUE(change.Open(""));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because after setuid the process may no longer change it. Exit
    // code 2 means the switch of user failed, 1 that a guard could be opened, 0 that neither
    // could. _exit skips the destructors of the objects the fork copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    SingleWriterMultiReaderGuard theirs;
    const bool opened = theirs.Open("Morvask Xfr Service");
    SingleWriterMultiReaderGuard empty;
    const bool opened_empty = empty.Open("");
    ::_exit(opened || opened_empty ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is meaningful only after a normal exit, so a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And the service's own holder still takes it at once.
  EXPECT_EQ(state.LockWrite(0), kGuardLocked);
  state.UnlockWrite();
}

}  // namespace
}  // namespace xfrsvc
