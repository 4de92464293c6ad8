#include "platform/clock/clock.h"

#include <strings.h>

#include <atomic>
#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/base/base.h"

namespace platform {
namespace {

class HostClock final : public Clock {
 public:
  uint64_t NowMillis() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  int64_t NowUnixMicros() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  void SleepForMillis(uint64_t ms) override {
    // nanosleep against an absolute deadline, so signals (EINTR) never shorten the sleep.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
    }
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline_ms) override {
    uint64_t now = NowMillis();
    if (now >= deadline_ms) return true;
    cv.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
    return NowMillis() >= deadline_ms;
  }
};

HostClock* Host() {
  static HostClock* clock = new HostClock();  // never destroyed: used during static teardown
  return clock;
}

std::atomic<Clock*> g_clock{nullptr};

constexpr int64_t kMicrosPerSecond = 1000000;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void BreakDownUnixMicros(int64_t micros, int64_t offset_seconds, SYSTEMTIME* out) {
  int64_t secs = micros / kMicrosPerSecond;
  int64_t rem = micros % kMicrosPerSecond;
  if (rem < 0) {
    rem += kMicrosPerSecond;
    secs -= 1;
  }
  secs += offset_seconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  out->wYear = static_cast<uint16_t>(y);
  out->wMonth = static_cast<uint16_t>(m);
  out->wDay = static_cast<uint16_t>(d);
  int64_t dow = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (dow < 0) dow += 7;
  out->wDayOfWeek = static_cast<uint16_t>(dow);
  out->wHour = static_cast<uint16_t>(sod / 3600);
  out->wMinute = static_cast<uint16_t>((sod / 60) % 60);
  out->wSecond = static_cast<uint16_t>(sod % 60);
  out->wMilliseconds = static_cast<uint16_t>(rem / 1000);
}

}  // namespace

Clock::~Clock() = default;

Clock* RealClock() { return Host(); }

Clock* CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? c : Host();
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

ScopedClockForTesting::ScopedClockForTesting(Clock* clock)
    : previous_(g_clock.load(std::memory_order_acquire)) {
  SetClockForTesting(clock);
}

ScopedClockForTesting::~ScopedClockForTesting() { SetClockForTesting(previous_); }

// ---- ManualClock --------------------------------------------------------------------------------

ManualClock::ManualClock(uint64_t start_millis, int64_t start_unix_micros)
    : now_ms_(start_millis), unix_micros_(start_unix_micros) {}

ManualClock::~ManualClock() = default;

uint64_t ManualClock::NowMillis() {
  std::lock_guard<std::mutex> l(mu_);
  return now_ms_;
}

int64_t ManualClock::NowUnixMicros() {
  std::lock_guard<std::mutex> l(mu_);
  return unix_micros_;
}

void ManualClock::SleepForMillis(uint64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t deadline = now_ms_ + ms;
  ++sleepers_;
  while (now_ms_ < deadline) sleep_cv_.wait(l);
  --sleepers_;
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            uint64_t deadline_ms) {
  std::list<Waiter>::iterator me;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (now_ms_ >= deadline_ms) return true;
    me = waiters_.insert(waiters_.end(), Waiter{&cv});
    ++sleepers_;
  }
  // Advance() notifies `cv` without the caller's mutex (taking it there would invert the lock
  // order), so a notification can fall between the check above and the wait below. The short
  // real-time bound turns such a lost wake-up into a brief delay; the caller's loop re-checks.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(me);
  --sleepers_;
  return now_ms_ >= deadline_ms;
}

void ManualClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> l(mu_);
  now_ms_ += ms;
  unix_micros_ += static_cast<int64_t>(ms) * 1000;
  sleep_cv_.notify_all();
  for (Waiter& w : waiters_) w.cv->notify_all();
}

void ManualClock::SetUnixMicros(int64_t unix_micros) {
  std::lock_guard<std::mutex> l(mu_);
  unix_micros_ = unix_micros;
}

int ManualClock::SleeperCount() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int count, uint64_t real_timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  while (SleeperCount() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- Windows time functions ---------------------------------------------------------------------

uint32_t GetTickCount() { return static_cast<uint32_t>(CurrentClock()->NowMillis()); }

uint64_t GetTickCount64() { return CurrentClock()->NowMillis(); }

void Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  if (ms == 0xFFFFFFFFu) {
    for (;;) CurrentClock()->SleepForMillis(1000ULL * 3600 * 24 * 365);
  }
  CurrentClock()->SleepForMillis(ms);
}

int64_t UnixTimeSeconds() {
  int64_t us = CurrentClock()->NowUnixMicros();
  int64_t s = us / kMicrosPerSecond;
  if (us % kMicrosPerSecond < 0) s -= 1;
  return s;
}

FILETIME GetSystemTimeAsFileTime() { return UnixMicrosToFileTime(CurrentClock()->NowUnixMicros()); }

void GetSystemTime(SYSTEMTIME* out) {
  if (out == nullptr) return;
  BreakDownUnixMicros(CurrentClock()->NowUnixMicros(), 0, out);
}

void GetLocalTime(SYSTEMTIME* out) {
  if (out == nullptr) return;
  int64_t us = CurrentClock()->NowUnixMicros();
  time_t secs = static_cast<time_t>(us / kMicrosPerSecond);
  struct tm local;
  long offset = 0;
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  BreakDownUnixMicros(us, offset, out);
}

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME* local) {
  if (local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  time_t secs = static_cast<time_t>(FileTimeToUnixSeconds(utc));
  struct tm broken;
  if (localtime_r(&secs, &broken) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t value = static_cast<int64_t>(FileTimeToUint64(utc)) +
                  static_cast<int64_t>(broken.tm_gmtoff) * 10000000;
  if (value < 0) value = 0;
  *local = Uint64ToFileTime(static_cast<uint64_t>(value));
  return true;
}

namespace {

struct LocaleFormats {
  const char* name;
  uint32_t lcid;
  const char* short_date;
  const char* time;
};

constexpr LocaleFormats kLocales[] = {
    {"en-US", 0x0409, "M/d/yyyy", "h:mm:ss tt"},
    {"en-GB", 0x0809, "dd/MM/yyyy", "HH:mm:ss"},
    {"de-DE", 0x0407, "dd.MM.yyyy", "HH:mm:ss"},
    {"fr-FR", 0x040C, "dd/MM/yyyy", "HH:mm:ss"},
    {"ja-JP", 0x0411, "yyyy/MM/dd", "H:mm:ss"},
};

const LocaleFormats* FindLocale(uint32_t locale) {
  if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT) {
    locale = GetUserDefaultLCID();
  }
  for (const LocaleFormats& l : kLocales) {
    if (l.lcid == locale) return &l;
  }
  return nullptr;
}

bool IsPictureLetter(char c) {
  return c == 'd' || c == 'M' || c == 'y' || c == 'h' || c == 'H' || c == 'm' || c == 's' ||
         c == 't' || c == 'g';
}

// Drops the seconds and the literal text that joins them to the element before.
std::string WithoutSeconds(const std::string& picture) {
  std::string out;
  size_t k = 0;
  while (k < picture.size()) {
    if (picture[k] == 's') {
      while (!out.empty() && !IsPictureLetter(out.back()) && out.back() != '\'') out.pop_back();
      while (k < picture.size() && picture[k] == 's') ++k;
      continue;
    }
    out += picture[k++];
  }
  return out;
}

std::string Number(int value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string Expand(const std::string& picture, const SYSTEMTIME& t) {
  std::string out;
  size_t k = 0;
  while (k < picture.size()) {
    char c = picture[k];
    if (c == '\'') {
      size_t end = picture.find('\'', k + 1);
      if (end == std::string::npos) end = picture.size();
      out += picture.substr(k + 1, end - k - 1);
      k = end + 1;
      continue;
    }
    size_t run = 1;
    while (k + run < picture.size() && picture[k + run] == c) ++run;
    if (!IsPictureLetter(c) || c == 'g') {
      out.append(run, c);
    } else if (c == 'd') {
      out += Number(t.wDay, std::min<size_t>(run, 2));
    } else if (c == 'M') {
      out += Number(t.wMonth, std::min<size_t>(run, 2));
    } else if (c == 'y') {
      out += run <= 2 ? Number(t.wYear % 100, run) : Number(t.wYear, 4);
    } else if (c == 'h') {
      int hour = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
      out += Number(hour, std::min<size_t>(run, 2));
    } else if (c == 'H') {
      out += Number(t.wHour, std::min<size_t>(run, 2));
    } else if (c == 'm') {
      out += Number(t.wMinute, std::min<size_t>(run, 2));
    } else if (c == 's') {
      out += Number(t.wSecond, std::min<size_t>(run, 2));
    } else if (c == 't') {
      const char* marker = t.wHour < 12 ? "AM" : "PM";
      out += run == 1 ? std::string(1, marker[0]) : std::string(marker);
    }
    k += run;
  }
  return out;
}

int Deliver(const std::string& text, char* out, int size) {
  const int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (size < 0 || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return needed;
}

bool TakeTime(const SYSTEMTIME* given, SYSTEMTIME* t) {
  if (given == nullptr) {
    GetLocalTime(t);
    return true;
  }
  *t = *given;
  FILETIME check;
  if (!SystemTimeToFileTime(*t, &check)) return false;
  return true;
}

}  // namespace

uint32_t GetUserDefaultLCID() {
  const char* name = std::getenv("MORVASK_LOCALE");
  if (name != nullptr) {
    for (const LocaleFormats& l : kLocales) {
      if (strcasecmp(l.name, name) == 0) return l.lcid;
    }
  }
  return 0x0409;
}

int GetDateFormatA(uint32_t locale, uint32_t flags, const SYSTEMTIME* date, const char* format,
                   char* out, int size) {
  const LocaleFormats* l = FindLocale(locale);
  if (l == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~DATE_SHORTDATE) != 0 || (format != nullptr && flags != 0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SYSTEMTIME t;
  if (!TakeTime(date, &t)) return 0;
  return Deliver(Expand(format != nullptr ? format : l->short_date, t), out, size);
}

int GetTimeFormatA(uint32_t locale, uint32_t flags, const SYSTEMTIME* time, const char* format,
                   char* out, int size) {
  const LocaleFormats* l = FindLocale(locale);
  if (l == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~TIME_NOSECONDS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SYSTEMTIME t;
  if (!TakeTime(time, &t)) return 0;
  std::string picture = format != nullptr ? format : l->time;
  if ((flags & TIME_NOSECONDS) != 0) picture = WithoutSeconds(picture);
  return Deliver(Expand(picture, t), out, size);
}

uint64_t FileTimeToUint64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME Uint64ToFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(value);
  ft.dwHighDateTime = static_cast<uint32_t>(value >> 32);
  return ft;
}

FILETIME UnixMicrosToFileTime(int64_t unix_micros) {
  // 1601 lies 11644473600 s before 1970.
  const int64_t min_micros = -static_cast<int64_t>(kFileTimeUnixEpoch / 10);
  if (unix_micros <= min_micros) return Uint64ToFileTime(0);
  const int64_t max_micros = static_cast<int64_t>((UINT64_MAX - kFileTimeUnixEpoch) / 10);
  if (unix_micros > max_micros) unix_micros = max_micros;
  return Uint64ToFileTime(static_cast<uint64_t>(unix_micros + -min_micros) * 10);
}

FILETIME UnixSecondsToFileTime(int64_t unix_seconds) {
  const int64_t kLimit = INT64_MAX / kMicrosPerSecond;
  if (unix_seconds > kLimit) unix_seconds = kLimit;
  if (unix_seconds < -kLimit) unix_seconds = -kLimit;
  return UnixMicrosToFileTime(unix_seconds * kMicrosPerSecond);
}

int64_t FileTimeToUnixMicros(const FILETIME& ft) {
  const uint64_t v = FileTimeToUint64(ft) / 10;  // micros since 1601
  return static_cast<int64_t>(v) - static_cast<int64_t>(kFileTimeUnixEpoch / 10);
}

int64_t FileTimeToUnixSeconds(const FILETIME& ft) {
  int64_t us = FileTimeToUnixMicros(ft);
  int64_t s = us / kMicrosPerSecond;
  if (us % kMicrosPerSecond < 0) s -= 1;
  return s;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* out) {
  if (out == nullptr || (ft.dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  BreakDownUnixMicros(FileTimeToUnixMicros(ft), 0, out);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* out) {
  if (out == nullptr || st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 ||
      st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 ||
      st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  *out = UnixMicrosToFileTime(secs * kMicrosPerSecond + st.wMilliseconds * 1000);
  return true;
}

}  // namespace platform
