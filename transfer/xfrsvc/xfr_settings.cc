/*
 * Checks and normalises values before the settings code relies on them, and wipes secrets that are
 * being replaced. Each function works on its arguments alone and keeps no state between calls. The
 * loader clamps intervals, refuses climbing subdirectories and stores its strings through
 * ReplaceSecret, while the save of the alternate set cuts credentials out of addresses.
 */
#include "transfer/xfrsvc/xfr_settings.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace xfrsvc {

uint32_t ClampInterval(uint32_t value) { return std::min(value, kMaxInterval); }

uint32_t ClampInterval(int64_t value) {
  if (value < 0 || value > static_cast<int64_t>(kMaxInterval)) return kMaxInterval;
  return static_cast<uint32_t>(value);
}

bool SubdirectoryAllowed(std::string_view sub) {
  // Whole components are compared, so "a..b" passes and "a/../b" does not; an empty text is one
  // empty component and passes.
  size_t start = 0;
  while (start <= sub.size()) {
    size_t end = sub.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = sub.size();
    if (sub.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string WithoutCredentials(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/\\?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(start, end - start);
  // The last at sign counts, so a password containing one is cut out whole: "u:p@q@host/a" becomes
  // "host/a".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(start + at + 1));
  return out;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void WipeSecret(std::string* text) {
  // Covers the capacity, since an earlier, longer value may have left bytes beyond the present
  // end.
  if (text->capacity() != 0) explicit_bzero(text->data(), text->capacity());
  text->clear();
}

void ReplaceSecret(std::string* field, std::string value) {
  WipeSecret(field);
  field->swap(value);
  WipeSecret(&value);
}

int CheckPolicyCounter(const void* block, size_t length, const std::string& stored,
                       std::string* digits) {
  if (block == nullptr || length == 0) return kCounterMissing;
  const std::string_view data(static_cast<const char*>(block), length);
  const size_t marker = data.find("END SIGNATURE");
  if (marker == std::string_view::npos) return kCounterMissing;
  const size_t line_end = data.find('\n', marker);
  if (line_end == std::string_view::npos) return kCounterMissing;
  const size_t next_end = data.find('\n', line_end + 1);
  if (next_end == std::string_view::npos) return kCounterMissing;
  size_t i = next_end + 1;
  while (i < data.size() && data[i] == '0') ++i;
  std::string found;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') found.push_back(data[i++]);
  int order = 0;
  // Comparing lengths first orders the numbers without converting them, so long counters cannot
  // overflow: stored "99" against a line "0100" finds "100", which has more digits and is newer.
  if (found.size() != stored.size()) {
    order = found.size() < stored.size() ? -1 : 1;
  } else {
    order = found.compare(stored);
  }
  if (order < 0) return kCounterOlder;
  if (order == 0) return kCounterEqual;
  if (digits != nullptr) *digits = found;
  return kCounterNewer;
}

}  // namespace xfrsvc
