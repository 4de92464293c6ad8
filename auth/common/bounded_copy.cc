/*
 * Finds the cut by stepping through the text one character at a time, then copies or builds a
 * string from that length.
 */
#include "auth/common/bounded_copy.h"

#include <cstring>

#include "platform/text/text.h"

namespace credwarden {

size_t BoundedLength(std::string_view text, size_t max_bytes) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = platform::text::CharNextIndex(text, i);
    // Stops also when a step makes no progress; with max_bytes 3 and two double-byte characters, i
    // ends at 2.
    if (next <= i || next > max_bytes) break;
    i = next;
  }
  return i;
}

bool CopyBounded(char* buffer, size_t size, std::string_view text) {
  if (size == 0 || buffer == nullptr) return text.empty();
  size_t n = BoundedLength(text, size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

std::string CutBounded(std::string_view text, size_t max_bytes) {
  return std::string(text.substr(0, BoundedLength(text, max_bytes)));
}

}  // namespace credwarden
