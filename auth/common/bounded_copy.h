// Bounded copies of multibyte texts into fixed buffers, shared by the authentication agent, its
// provider plug-in and the client library.
#ifndef AUTH_COMMON_BOUNDED_COPY_H_
#define AUTH_COMMON_BOUNDED_COPY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace credwarden {

// The longest prefix of `text` (bytes, in the ANSI code page) that fits in `max_bytes` without
// cutting a double-byte character in two.
size_t BoundedLength(std::string_view text, size_t max_bytes);

// Copies `text` into `buffer` of `size` bytes: as much as fits before the NUL, never half a
// character, always terminated (nothing is written for size 0). Returns true when the whole text
// fitted, false when it was cut.
bool CopyBounded(char* buffer, size_t size, std::string_view text);

// The same into a string of at most `max_bytes` bytes.
std::string CutBounded(std::string_view text, size_t max_bytes);

}  // namespace credwarden

#endif  // AUTH_COMMON_BOUNDED_COPY_H_
