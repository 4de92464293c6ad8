// Double-byte-aware helpers for the ANSI texts the library handles. Texts are in the machine's
// ANSI code page; in a double-byte code page (CP932) the trail byte of a character may be 0x5C
// ("\"), so every scan for a separator steps over characters, never over bytes.
#ifndef TRANSFER_NAMERULES_MBCS_H_
#define TRANSFER_NAMERULES_MBCS_H_

#include <string>
#include <string_view>
#include <vector>

namespace namerules::mbcs {

// True when `c` begins a double-byte character in the machine's ANSI code page.
bool IsLead(unsigned char c);

// Byte length of the character that starts at `i` (1 or 2; 1 at a lead byte without trail).
size_t CharLen(std::string_view s, size_t i);

// True when the text's last character (not byte) is `c`.
bool EndsWithChar(std::string_view s, char c);

// Appends `c` unless the text's last character already is it.
void AppendSeparator(std::string& s, char c);

// Replaces every single-byte character `from` with `to`, leaving double-byte characters alone.
void ReplaceChar(std::string& s, char from, char to);

// Position of the first single-byte character `c` at or after `from`, or npos.
size_t FindChar(std::string_view s, char c, size_t from = 0);
// Position of the last single-byte character that is "\" or "/", or npos.
size_t FindLastSeparator(std::string_view s);

// Compares without regard to case (ASCII letters; double-byte characters compare bytewise).
int CompareNoCase(std::string_view a, std::string_view b);
inline bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

// Cuts the text to at most `max` bytes without splitting a double-byte character.
std::string Truncate(std::string_view s, size_t max);

// Splits at every "\" and "/" (single-byte), dropping empty levels.
std::vector<std::string> SplitLevels(std::string_view s);

// True when a relative text stays inside the folder it is taken in: no ".." level, no drive or
// stream colon, not rooted. An empty text is contained.
bool IsContainedRelative(std::string_view s);

// _splitpath: drive ("C:"), folder (up to and with the last separator), file name, extension
// (from the last "." of the final component, with the ".").
struct PathParts {
  std::string drive, dir, fname, ext;
};
PathParts SplitPath(std::string_view path);

}  // namespace namerules::mbcs

#endif  // TRANSFER_NAMERULES_MBCS_H_
