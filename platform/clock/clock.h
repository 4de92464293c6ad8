// Time for every layer and program of the tree: the Windows tick counters, wall-clock time in the
// Windows and Unix forms, and Sleep. All of it goes through one replaceable `Clock`, so a test can
// step time by hand (ManualClock) and everything built on this layer -- timers, periodic work,
// retry loops -- follows.
//
// Waits on synchronization objects (platform/sync) are the exception: their timeouts run on the
// real monotonic time of the host, because another process may be the one to signal and cannot
// share a test's manual clock.
#ifndef PLATFORM_CLOCK_CLOCK_H_
#define PLATFORM_CLOCK_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace platform {

// ---- The clock interface ------------------------------------------------------------------------

// A source of time. Implementations are thread-safe: every method may be called from any thread.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock();

  // Milliseconds on a monotonic scale with an arbitrary origin (the real clock: since boot). Never
  // goes backwards.
  virtual uint64_t NowMillis() = 0;

  // Wall-clock time: microseconds since 1970-01-01 00:00:00 UTC. May jump (the real clock follows
  // the host's time setting).
  virtual int64_t NowUnixMicros() = 0;

  // Blocks the calling thread until NowMillis() has advanced by at least `ms`.
  virtual void SleepForMillis(uint64_t ms) = 0;

  // Blocks on `cv` until NowMillis() >= deadline_ms, or until `cv` is notified (or wakes
  // spuriously). Returns true when the deadline has been reached. The caller re-checks its own
  // condition in a loop; this is the building block for timers that must follow a manual clock.
  // REQUIRES: `lock` is locked and is the mutex that guards the state `cv` signals.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadline_ms) = 0;
};

// The host's clock (CLOCK_MONOTONIC, CLOCK_REALTIME). Never null, never destroyed.
Clock* RealClock();

// The clock in use: the one given to SetClockForTesting, else RealClock(). Thread-safe.
Clock* CurrentClock();

// Makes `clock` the clock in use for this process; null restores the real clock. `clock` must
// outlive its use. Call while no other thread is in the middle of a timed operation.
void SetClockForTesting(Clock* clock);

// Installs a clock for the lifetime of the object and restores the previous one after.
class ScopedClockForTesting {
 public:
  explicit ScopedClockForTesting(Clock* clock);
  ~ScopedClockForTesting();
  ScopedClockForTesting(const ScopedClockForTesting&) = delete;
  ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;

 private:
  Clock* previous_;
};

// A clock that moves only when told to. Advance() wakes every thread sleeping or waiting on it
// whose deadline it passes. Thread-safe.
class ManualClock : public Clock {
 public:
  // Starts at `start_millis` on the monotonic scale and at `start_unix_micros` on the wall clock
  // (default: 2001-01-01 00:00:00 UTC).
  explicit ManualClock(uint64_t start_millis = 1000,
                       int64_t start_unix_micros = 978307200LL * 1000000);
  ~ManualClock() override;

  uint64_t NowMillis() override;
  int64_t NowUnixMicros() override;
  void SleepForMillis(uint64_t ms) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline_ms) override;

  // Moves both the monotonic and the wall clock forward by `ms` and wakes waiters.
  void Advance(uint64_t ms);

  // Sets the wall clock alone (a jump of the host's time setting); the monotonic scale is kept.
  void SetUnixMicros(int64_t unix_micros);

  // Number of threads currently blocked in SleepForMillis or WaitUntil on this clock. Lets a test
  // wait until a worker has gone to sleep before it advances time.
  int SleeperCount();

  // Blocks (on real time, polling) until at least `count` threads sleep or wait on this clock, or
  // `real_timeout_ms` has passed. Returns whether the count was reached.
  bool WaitForSleepers(int count, uint64_t real_timeout_ms = 60000);

 private:
  struct Waiter {
    std::condition_variable* cv;
  };
  std::mutex mu_;
  std::condition_variable sleep_cv_;  // SleepForMillis waits here
  uint64_t now_ms_;
  int64_t unix_micros_;
  int sleepers_ = 0;
  std::list<Waiter> waiters_;  // WaitUntil callers, notified on Advance
};

// ---- Windows time functions over the current clock ----------------------------------------------

// Milliseconds of the monotonic scale, cut to 32 bits: wraps to 0 after 49.7 days, like Windows.
// Compare two ticks only by unsigned subtraction.
uint32_t GetTickCount();

// The same scale in 64 bits; never wraps.
uint64_t GetTickCount64();

// Suspends the calling thread for `ms` milliseconds of the current clock; 0 yields; INFINITE
// (0xFFFFFFFF) sleeps forever.
void Sleep(uint32_t ms);

// Seconds since 1970-01-01 00:00:00 UTC (what time(NULL) gave).
int64_t UnixTimeSeconds();

// A point in time as 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, split in two 32-bit
// halves as Windows stores it.
struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

// Broken-down time, as Windows' SYSTEMTIME (month 1-12, day of week 0 = Sunday).
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// The wall clock of the current clock as a FILETIME (UTC).
FILETIME GetSystemTimeAsFileTime();

// The wall clock broken down in UTC, and in the host's local time zone.
void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);

// Conversions. The 64-bit forms are the two halves joined (high << 32 | low).
uint64_t FileTimeToUint64(const FILETIME& ft);
FILETIME Uint64ToFileTime(uint64_t value);
// Seconds since 1970 (negative before 1970) to FILETIME and back; sub-second parts are dropped
// (truncated towards the earlier second). Times before 1601 clamp to 0.
FILETIME UnixSecondsToFileTime(int64_t unix_seconds);
int64_t FileTimeToUnixSeconds(const FILETIME& ft);
int64_t FileTimeToUnixMicros(const FILETIME& ft);
FILETIME UnixMicrosToFileTime(int64_t unix_micros);

// UTC broken-down time from and to a FILETIME. SystemTimeToFileTime returns false (and sets
// ERROR_INVALID_PARAMETER) for a field out of range (month 13, day 31 in April, hour 24, ...) or a
// year outside 1601..30827.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* out);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* out);

// UTC to the host's local time at that instant (its zone and daylight rule, TZ included). False
// (ERROR_INVALID_PARAMETER) for a time the host cannot break down.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME* local);

// ---- Calendar arithmetic -------------------------------------------------------------------------
// Proleptic Gregorian dates (month 1-12) and days since 1970-01-01 (negative before), after Howard
// Hinnant's algorithms; inline, so code that keeps its own time texts need not link this layer.

inline constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline constexpr void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// ---- Dates and times as text ----------------------------------------------------------------
// The user's default locale is a setting: MORVASK_LOCALE names it ("en-US", the default, "en-GB",
// "de-DE", "fr-FR", "ja-JP"; an unknown name counts as "en-US"), read at each call.
inline constexpr uint32_t LOCALE_USER_DEFAULT = 0x0400;
inline constexpr uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr uint32_t DATE_SHORTDATE = 0x1;
inline constexpr uint32_t TIME_NOSECONDS = 0x2;

// The locale identifier the setting names (0x0409 for English (US)).
uint32_t GetUserDefaultLCID();

// As Win32's functions: `locale` is one of the identifiers above or a named locale's identifier;
// `time` null means the current local time; `format` null means the locale's short date (flag
// DATE_SHORTDATE) or its time (TIME_NOSECONDS drops the seconds and the separator before them),
// else a picture of d dd M MM yy yyyy / h hh H HH m mm s ss t tt and 'quoted text'. Return the
// characters written, NUL included; with `size` 0 the size needed; 0 on failure
// (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER for an unknown locale or a field out of
// range, ERROR_INVALID_FLAGS for other flags).
int GetDateFormatA(uint32_t locale, uint32_t flags, const SYSTEMTIME* date, const char* format,
                   char* out, int size);
int GetTimeFormatA(uint32_t locale, uint32_t flags, const SYSTEMTIME* time, const char* format,
                   char* out, int size);

}  // namespace platform

#endif  // PLATFORM_CLOCK_CLOCK_H_
