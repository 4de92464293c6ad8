// Times as the certificate handler and its clients carry them in packets and files: text in the
// form "%04d %s %2d%s, %02d:%02d:%02d GMT" (year, English three-letter month, day, its English
// ordinal suffix, hour, minute, second, all UTC), for instance "2001 Jun  1st, 12:00:00 GMT".
#ifndef CERT_COMMON_CRH_TIME_TEXT_H_
#define CERT_COMMON_CRH_TIME_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crh {

// Texts longer than this are not read.
inline constexpr size_t kMaxTimeTextLength = 1024;

// The text of `seconds` since 1970 UTC; "" for an unset time. Years outside 0..9999 give "".
std::string FormatTimeText(std::optional<int64_t> seconds);

// Reads a time written by FormatTimeText, or in the form "%04d/%02d/%02d/%02d:%02d:%02d". Month
// names are compared without regard to case; the day's suffix must fit its number ("1st", "2nd",
// "3rd", "4th", "11th" to "13th", "21st", ...). Unset (std::nullopt) for an empty text, one longer
// than kMaxTimeTextLength, one that does not parse, or a date or time of day out of range.
std::optional<int64_t> ParseTimeText(std::string_view text);

// Calendar helpers (proleptic Gregorian, UTC).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace crh

#endif  // CERT_COMMON_CRH_TIME_TEXT_H_
