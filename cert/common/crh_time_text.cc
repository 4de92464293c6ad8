/*
 * Converts between seconds since 1970 and calendar text, leaving the day arithmetic to the
 * platform clock functions. Reading tries two grammars in turn, each with a scanner of its own,
 * because a failed attempt leaves its scanner partway through the text. Both grammars collect
 * plain numbers and pass them to one shared range check, which alone turns them into seconds.
 * Writing first floors the time to a day and a remainder, so times before 1970 work too. One
 * ordinal suffix rule serves both directions, so what is written reads back.
 */
#include "cert/common/crh_time_text.h"

#include <cstdio>

#include "platform/clock/clock.h"

namespace crh {

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* OrdinalSuffix(unsigned day) {
  // The teens come first: 11 would otherwise take "st" from its last digit, as 21 does.
  if (day % 100 >= 11 && day % 100 <= 13) return "th";
  switch (day % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since month - 1 indexes the table.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A small scanner in the manner of sscanf: a blank in the pattern matches any run of blanks
// (none included), a number skips the blanks before it.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  void Blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Stops after max_digits, which keeps the value far from overflow. Digits beyond that stay for
  // the next step: "20011" read with 4 gives 2001 and leaves "1".
  bool Number(int64_t* v, size_t max_digits) {
    Blanks();
    size_t digits = 0;
    int64_t value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && digits < max_digits) {
      value = value * 10 + (s_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    *v = value;
    return digits > 0;
  }
  bool Literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Letters(std::string* out, size_t n) {
    out->clear();
    while (out->size() < n && pos_ < s_.size() &&
           ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z'))) {
      out->push_back(Lower(s_[pos_]));
      ++pos_;
    }
    return out->size() == n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<int64_t> Assemble(int64_t year, int64_t month, int64_t day, int64_t hour,
                                int64_t minute, int64_t second) {
  // The month is tested before DaysInMonth uses it as an index. The time of day needs no lower
  // bounds, as Number yields no negative value.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<int64_t>(DaysInMonth(year, static_cast<unsigned>(month))) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> ParseSlashForm(std::string_view text) {
  Scan s(text);
  int64_t y, mo, d, h, mi, se;
  if (!s.Number(&y, 4) || !s.Literal('/') || !s.Number(&mo, 2) || !s.Literal('/') ||
      !s.Number(&d, 2) || !s.Literal('/') || !s.Number(&h, 2) || !s.Literal(':') ||
      !s.Number(&mi, 2) || !s.Literal(':') || !s.Number(&se, 2)) {
    return std::nullopt;
  }
  return Assemble(y, mo, d, h, mi, se);
}

std::optional<int64_t> ParseTextForm(std::string_view text) {
  Scan s(text);
  int64_t y, d, h, mi, se;
  std::string month, suffix;
  if (!s.Number(&y, 4)) return std::nullopt;
  s.Blanks();
  if (!s.Letters(&month, 3) || !s.Number(&d, 2) || !s.Letters(&suffix, 2) || !s.Literal(',') ||
      !s.Number(&h, 2) || !s.Literal(':') || !s.Number(&mi, 2) || !s.Literal(':') ||
      !s.Number(&se, 2)) {
    return std::nullopt;
  }
  int64_t mo = 0;
  for (int i = 0; i < 12; ++i) {
    std::string name(kMonths[i]);
    for (char& c : name) c = Lower(c);
    if (name == month) mo = i + 1;
  }
  if (mo == 0 || d < 1) return std::nullopt;
  // Letters has lowered the suffix, so "1ST" also fits day 1.
  if (suffix != OrdinalSuffix(static_cast<unsigned>(d))) return std::nullopt;
  // The scan ends at the seconds; " GMT" or whatever else follows them is not looked at.
  return Assemble(y, mo, d, h, mi, se);
}

}  // namespace

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  return platform::DaysFromCivil(year, month, day);
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  platform::CivilFromDays(days, year, month, day);
}

std::string FormatTimeText(std::optional<int64_t> seconds) {
  if (!seconds) return std::string();
  int64_t days = *seconds / 86400;
  int64_t rest = *seconds % 86400;
  // Division truncates toward zero, so -1 gives day 0 and rest -1; the step back makes it day -1
  // and rest 86399, which is 1969 Dec 31st, 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < 0 || year > 9999) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%04d %s %2u%s, %02d:%02d:%02d GMT", static_cast<int>(year),
                kMonths[month - 1], day, OrdinalSuffix(day), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

std::optional<int64_t> ParseTimeText(std::string_view text) {
  if (text.empty() || text.size() > kMaxTimeTextLength) return std::nullopt;
  if (std::optional<int64_t> t = ParseTextForm(text)) return t;
  return ParseSlashForm(text);
}

}  // namespace crh
