/*
 * Checks dates and times as text, and the shift from UTC to local time, against fixed expected
 * strings and offsets. The locale and the time zone come from environment variables, so the
 * table-driven tests set one variable per case through a scope guard, which puts the old value
 * back before the next case. The picture test names its locale by identifier instead.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/clock/clock.h"

namespace platform {
namespace {

// Changes one environment variable for the whole process while it lives, so no other thread should
// read the environment meanwhile. tzset() follows both the change and the restore because the C
// library keeps its own parsed form of TZ.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied, because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv(name, value, 1);
    tzset();
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Checks nothing, so a test can build month 13. The day of week and the milliseconds stay 0.
SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t;
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  return t;
}

std::string DateAndTime(const SYSTEMTIME& t) {
  char date[64], time[64];
  EXPECT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, date, sizeof date), 0);
  EXPECT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &t, nullptr, time, sizeof time), 0);
  return std::string(date) + " " + time;
}

TEST(ClockFormatTest, ShortDateAndTimeWithoutSecondsPerLocale) {
  struct Case {
    const char* locale;
    SYSTEMTIME time;
    const char* text;
  } cases[] = {
      {"en-US", At(2024, 3, 5, 14, 7, 9), "3/5/2024 2:07 PM"},
      {"en-US", At(2024, 12, 25, 0, 30, 0), "12/25/2024 12:30 AM"},
      {"nonsense", At(2024, 3, 5, 9, 7, 9), "3/5/2024 9:07 AM"},
      {"en-GB", At(2024, 3, 5, 14, 7, 9), "05/03/2024 14:07"},
      {"de-DE", At(2024, 3, 5, 9, 7, 9), "05.03.2024 09:07"},
      {"ja-JP", At(2024, 3, 5, 9, 7, 9), "2024/03/05 9:07"},
  };
  for (const Case& c : cases) {
    ScopedEnv locale("MORVASK_LOCALE", c.locale);
    EXPECT_EQ(DateAndTime(c.time), c.text) << c.locale;
  }
}

TEST(ClockFormatTest, PicturesBuffersAndBadInput) {
  SYSTEMTIME t = At(2009, 7, 4, 8, 5, 3);
  char out[64];
  // The quoted h is literal text. The result has 11 characters, and the NUL makes 12.
  EXPECT_EQ(GetTimeFormatA(0x0409, 0, &t, "HH'h'mm:ss tt", out, sizeof out), 12);
  EXPECT_STREQ(out, "08h05:03 AM");
  EXPECT_EQ(GetDateFormatA(0x0409, 0, &t, "yy-MM-dd", out, sizeof out), 9);
  EXPECT_STREQ(out, "09-07-04");
  // Size 0 asks for the size; a buffer too small fails without overrunning.
  EXPECT_EQ(GetDateFormatA(0x0409, DATE_SHORTDATE, &t, nullptr, nullptr, 0), 9);
  // The call is told 3 bytes, so the fourth is a guard that shows an overrun.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetDateFormatA(0x0409, DATE_SHORTDATE, &t, nullptr, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[3], 'x');
  EXPECT_EQ(GetDateFormatA(0x1234, DATE_SHORTDATE, &t, nullptr, out, sizeof out), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SYSTEMTIME bad = At(2009, 13, 4, 8, 5, 3);
  EXPECT_EQ(GetDateFormatA(0x0409, DATE_SHORTDATE, &bad, nullptr, out, sizeof out), 0);
  EXPECT_EQ(GetTimeFormatA(0x0409, 0x80, &t, nullptr, out, sizeof out), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(ClockFormatTest, FileTimeToLocalFollowsTheHostZone) {
  FILETIME utc = UnixSecondsToFileTime(1720000000);  // 2024-07-03 09:46:40 UTC
  struct Case {
    const char* tz;
    // The instant falls in July, so daylight rules apply. POSIX zone signs run backwards: CET-1 is
    // one hour east of UTC, and summer time makes it two, 7200 seconds.
    int64_t offset_seconds;
  } cases[] = {{"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", 7200}, {"EST5EDT,M3.2.0,M11.1.0", -14400}};
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    FILETIME local;
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
    EXPECT_EQ(FileTimeToUnixSeconds(local), 1720000000 + c.offset_seconds) << c.tz;
  }
}

}  // namespace
}  // namespace platform
