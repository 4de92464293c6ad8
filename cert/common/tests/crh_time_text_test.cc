// Time texts: the writer's form with its ordinal suffixes, and what the reader accepts.
#include "cert/common/crh_time_text.h"

#include <gtest/gtest.h>

#include <string>

namespace crh {
namespace {

// Midnight UTC, 19783 whole days after the start of 1970, so adding days gives other midnights.
constexpr int64_t kMarch1st2024 = 1709251200;

TEST(CrhPacketTimeText, DaysAreWrittenWithTheirOrdinalSuffixes) {
  // 11 to 13 take "th" where 21 to 23 take "st", "nd" and "rd". Days below 10 are padded with a
  // blank, hence the two blanks after the month.
  const struct {
    int day;
    const char* text;
  } cases[] = {{1, "2024 Mar  1st, 00:00:00 GMT"},  {2, "2024 Mar  2nd, 00:00:00 GMT"},
               {3, "2024 Mar  3rd, 00:00:00 GMT"},  {4, "2024 Mar  4th, 00:00:00 GMT"},
               {11, "2024 Mar 11th, 00:00:00 GMT"}, {12, "2024 Mar 12th, 00:00:00 GMT"},
               {13, "2024 Mar 13th, 00:00:00 GMT"}, {21, "2024 Mar 21st, 00:00:00 GMT"},
               {22, "2024 Mar 22nd, 00:00:00 GMT"}, {23, "2024 Mar 23rd, 00:00:00 GMT"},
               {31, "2024 Mar 31st, 00:00:00 GMT"}};
  for (const auto& c : cases) {
    // Day 1 is the base itself, so day 31 adds 30 * 86400 = 2592000 seconds.
    const int64_t t = kMarch1st2024 + (c.day - 1) * 86400;
    EXPECT_EQ(FormatTimeText(t), c.text);
    EXPECT_EQ(ParseTimeText(c.text), t) << c.text;
  }
}

TEST(CrhPacketTimeText, ReaderCases) {
  const std::optional<int64_t> kNoon = 991396800;  // 2001-06-01 12:00:00 UTC
  // The slash text fails as a text form, with '/' where the month name belongs, and is read by the
  // second attempt. The two long texts are 27 characters plus 997 or 998 blanks: trailing blanks
  // are ignored, so only the length limit separates them. The start of 1970 yields 0, which
  // differs from unset.
  const struct {
    std::string text;
    std::optional<int64_t> time;
  } cases[] = {
      {"2001 Jun  1st, 12:00:00 GMT", kNoon},
      {"2001 jun  1st, 12:00:00 GMT", kNoon},  // month without regard to case
      {"2001 JUN  1st, 12:00:00 GMT", kNoon},
      {"2001/06/01/12:00:00", kNoon},
      {"2001 Jun  1nd, 12:00:00 GMT", std::nullopt},  // the suffix does not fit the day
      {"2001 Jun 11st, 12:00:00 GMT", std::nullopt},
      {"2001 Jun 31st, 12:00:00 GMT", std::nullopt},  // June has 30 days
      {"2001 Jux  1st, 12:00:00 GMT", std::nullopt},
      {"2001 Jun  1st, 24:00:00 GMT", std::nullopt},
      {"2001/13/01/12:00:00", std::nullopt},
      {"2024 Feb 29th, 00:00:00 GMT", kMarch1st2024 - 86400},
      {"2023 Feb 29th, 00:00:00 GMT", std::nullopt},
      {"1970 Jan  1st, 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2001 Jun  1st, 12:00:00 GMT" + std::string(1024 - 27, ' '), kNoon},  // 1024 characters
      {"2001 Jun  1st, 12:00:00 GMT" + std::string(1025 - 27, ' '), std::nullopt},  // 1025
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimeText(c.text), c.time) << "[" << c.text.substr(0, 40) << "] size "
                                             << c.text.size();
  }
}

TEST(CrhPacketTimeText, UnsetIsWrittenEmpty) {
  EXPECT_EQ(FormatTimeText(std::nullopt), "");
  EXPECT_EQ(FormatTimeText(991396800), "2001 Jun  1st, 12:00:00 GMT");
  // Adds 11:59:59, or 43199 seconds, to noon and so reaches 86399, the last second of the day; one
  // more would change the date.
  EXPECT_EQ(FormatTimeText(991396800 + 3600 * 11 + 60 * 59 + 59), "2001 Jun  1st, 23:59:59 GMT");
}

}  // namespace
}  // namespace crh
