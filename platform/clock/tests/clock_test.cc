/*
 * Checks the time conversions on known instants, then the manual clock on one thread and with a
 * second thread blocked on it, and last the real clock. The threaded tests wait until the clock
 * counts the other thread as a sleeper before they first advance it. Results are handed back
 * through an atomic flag or a counter under a mutex.
 */
#include "platform/clock/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/base.h"

namespace platform {
namespace {

// A second is 10,000,000 intervals, so Unix second 1 lies that far above the epoch value, and
// -11644473600 lands exactly on 0, the lowest FILETIME.
TEST(FileTimes, UnixConversionsRoundTrip) {
  struct Case {
    int64_t unix_seconds;
    uint64_t filetime;
  } cases[] = {
      {0, 116444736000000000ULL},
      {1, 116444736010000000ULL},
      {978307200, 126227808000000000ULL},  // 2001-01-01
      {-11644473600LL, 0},                 // 1601-01-01
  };
  for (const Case& c : cases) {
    FILETIME ft = UnixSecondsToFileTime(c.unix_seconds);
    EXPECT_EQ(FileTimeToUint64(ft), c.filetime) << c.unix_seconds;
    EXPECT_EQ(FileTimeToUnixSeconds(ft), c.unix_seconds);
  }
  // Before 1601 clamps.
  EXPECT_EQ(FileTimeToUint64(UnixSecondsToFileTime(-11644473601LL)), 0u);
  FILETIME ft = Uint64ToFileTime(0x0123456789ABCDEFULL);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  // Sub-second parts before 1970 round towards the earlier second.
  EXPECT_EQ(FileTimeToUnixSeconds(UnixMicrosToFileTime(-1)), -1);
  EXPECT_EQ(FileTimeToUnixMicros(UnixMicrosToFileTime(1234567)), 1234567);
}

TEST(FileTimes, SystemTimeConversions) {
  SYSTEMTIME st;
  // 3723 seconds is 3600 + 120 + 3, so the time of day is 01:02:03.
  ASSERT_TRUE(FileTimeToSystemTime(UnixSecondsToFileTime(951782400 + 3723), &st));  // 2000-02-29
  EXPECT_EQ(st.wYear, 2000);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 2);  // a Tuesday
  EXPECT_EQ(st.wHour, 1);
  EXPECT_EQ(st.wMinute, 2);
  EXPECT_EQ(st.wSecond, 3);
  FILETIME back;
  ASSERT_TRUE(SystemTimeToFileTime(st, &back));
  EXPECT_EQ(FileTimeToUnixSeconds(back), 951782400 + 3723);

  // Each bad value starts from the valid one, so just one field can be the cause of the failure.
  SYSTEMTIME bad = st;
  bad.wYear = 2001;  // no 29 February
  EXPECT_FALSE(SystemTimeToFileTime(bad, &back));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  bad = st;
  bad.wHour = 24;
  EXPECT_FALSE(SystemTimeToFileTime(bad, &back));
  bad = st;
  // 1600 was a leap year, so 29 February exists and only the year range can reject it.
  bad.wYear = 1600;
  EXPECT_FALSE(SystemTimeToFileTime(bad, &back));
}

TEST(ManualClockTest, DrivesTheWindowsTimeFunctions) {
  // Starts 0x100 ms before the 32-bit tick wraps, so advancing by 0x200 ends 0x100 past it.
  ManualClock clock(0xFFFFFF00ULL, 978307200LL * 1000000);
  // Declared after the clock, so it is destroyed first and the manual clock is no longer in use
  // when it goes away.
  ScopedClockForTesting use(&clock);
  EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
  const uint32_t before = GetTickCount();
  clock.Advance(0x200);
  // The 32-bit tick wrapped; unsigned subtraction still measures the interval.
  EXPECT_EQ(GetTickCount(), 0x100u);
  EXPECT_EQ(GetTickCount() - before, 0x200u);
  EXPECT_EQ(GetTickCount64(), 0x100000100ULL);
  EXPECT_EQ(UnixTimeSeconds(), 978307200 + 0);  // 512 ms later: same second
  clock.Advance(1000);
  EXPECT_EQ(UnixTimeSeconds(), 978307201);
  EXPECT_EQ(FileTimeToUnixSeconds(GetSystemTimeAsFileTime()), 978307201);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2001);
  EXPECT_EQ(st.wMilliseconds, 512);
  clock.SetUnixMicros(0);
  EXPECT_EQ(UnixTimeSeconds(), 0);
  EXPECT_EQ(GetTickCount64(), 0x100000100ULL + 1000);  // the monotonic scale did not move
}

TEST(ManualClockTest, AdvanceWakesASleeperOnlyWhenItsTimeHasCome) {
  ManualClock clock;
  ScopedClockForTesting use(&clock);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(100);
    woke = true;
  });
  // Sleep counts its 100 ms from the moment it is called. Were the clock advanced before that, the
  // sleeper would need more than the 100 ms given here, and join() would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(99);
  // Still asleep: 99 of 100 ms have passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.SleeperCount(), 1);
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.SleeperCount(), 0);
}

// A timer thread built the way timers use the clock: it fires when the clock reaches its due time
// and can be told to stop through its own condition variable.
TEST(ManualClockTest, WaitUntilDrivesATimerAndStillHearsItsOwner) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  bool stop = false;
  const uint64_t start = clock.NowMillis();
  // The timer holds the mutex except while it waits, so fired and stop need no atomics.
  std::thread timer([&] {
    std::unique_lock<std::mutex> l(mu);
    uint64_t due = start + 1000;
    while (!stop) {
      if (clock.WaitUntil(l, cv, due)) {
        fired++;
        // The next due time follows from the last one, not from the current time, so a late wake
        // adds no drift. If the clock has already passed it, the next wait ends at once.
        due += 1000;
        // The test thread waits on the same condition variable for fired to change.
        cv.notify_all();
      }
    }
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock starts at 1000, so the due times are 2000, 3000 and 4000, and each step reaches
  // exactly one.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(1000);
    std::unique_lock<std::mutex> l(mu);
    // This limit runs on real time, since the manual clock stands still here.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::minutes(1), [&] { return fired >= i; }));
    EXPECT_EQ(fired, i);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_all();
  timer.join();
  // The stop signal came at 4000, before the due time of 5000, so that wait returned false and
  // counted nothing.
  EXPECT_EQ(fired, 3);
}

TEST(RealClockTest, SleepLastsAtLeastItsTime) {
  Clock* real = RealClock();
  // Holds only if earlier tests in the process have restored the real clock.
  EXPECT_EQ(CurrentClock(), real);
  const uint64_t start = real->NowMillis();
  Sleep(30);
  EXPECT_GE(real->NowMillis() - start, 30u);
  // Wall clock is after 2020.
  EXPECT_GT(UnixTimeSeconds(), 1577836800);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  const uint64_t deadline = real->NowMillis() + 20;
  // Nothing notifies this condition variable, but a spurious wake returns false, hence the loop.
  while (!real->WaitUntil(l, cv, deadline)) {
  }
  EXPECT_GE(real->NowMillis(), deadline);
}

}  // namespace
}  // namespace platform
