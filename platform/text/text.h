// Text in the ANSI code page: the system's strings are bytes of the machine's ANSI code page, as
// they were on Windows, and double-byte code pages (Shift-JIS) put trail bytes such as 0x5C ('\')
// inside characters. Everything here is aware of that, so a path split or a case fold never cuts
// a double-byte character in two.
//
// The ANSI code page is a machine setting: MORVASK_ACP (65001 UTF-8, the default; 932 Shift-JIS
// as Windows extends it; 1252 Western). It is read once, at first use; SetACP and ScopedCodePage
// change it for the process.
//
// Case rules (all code pages): only the ASCII letters A-Z/a-z fold; a double-byte character is one
// unit and is never folded, and bytes of other characters compare by value. Lookups that Windows
// made case-insensitive (file names, registry names, profile keys) use CompareNoCase.
#ifndef PLATFORM_TEXT_TEXT_H_
#define PLATFORM_TEXT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
namespace text {

// Code page numbers, as Windows numbered them.
inline constexpr uint32_t CP_ACP = 0;  // "the active ANSI code page" where a code page is asked for
inline constexpr uint32_t CP_WINDOWS_1252 = 1252;
inline constexpr uint32_t CP_SHIFT_JIS = 932;
inline constexpr uint32_t CP_UTF8 = 65001;

// ---- The active code page -----------------------------------------------------------------------

// The active ANSI code page: 65001, 932 or 1252. An unknown MORVASK_ACP value falls back to 65001.
// Thread-safe.
uint32_t GetACP();

// True for the code pages this layer implements (65001, 932, 1252; CP_ACP stands for the active
// one).
bool IsSupportedCodePage(uint32_t code_page);

// Makes `code_page` the active ANSI code page of this process. Returns false
// (ERROR_INVALID_PARAMETER) for an unsupported code page. Meant for start-up and tests: strings
// already converted stay as they are, so change it only while no other thread is working on text.
bool SetACP(uint32_t code_page);

// Makes a code page active for the lifetime of the object and puts the previous one back after.
// For tests. Not copyable.
class ScopedCodePage {
 public:
  explicit ScopedCodePage(uint32_t code_page);
  ~ScopedCodePage();
  ScopedCodePage(const ScopedCodePage&) = delete;
  ScopedCodePage& operator=(const ScopedCodePage&) = delete;

 private:
  uint32_t previous_;
};

// ---- Characters ---------------------------------------------------------------------------------

// True when `b` begins a double-byte character of the active code page (CP932: 0x81-0x9F and
// 0xE0-0xFC). UTF-8 and 1252 have no lead bytes.
bool IsDBCSLeadByte(uint8_t b);
bool IsDBCSLeadByteEx(uint32_t code_page, uint8_t b);

// Byte length (1 or 2; in UTF-8 1 to 4) of the character that starts at s[i]. A lead byte with no
// byte after it (end of string or NUL) counts as 1; so does a broken UTF-8 sequence. 0 at the end.
size_t CharLength(std::string_view s, size_t i);

// Index of the next character after the one at `i` (s.size() at most).
size_t CharNextIndex(std::string_view s, size_t i);

// Index of the character that ends right before `i` (0 when i is 0). Scans from the start, as the
// only safe way back in a double-byte string.
size_t CharPrevIndex(std::string_view s, size_t i);

// Win32 style on NUL-terminated text: CharNext never steps past the NUL; CharPrev returns `start`
// when p is start.
const char* CharNext(const char* p);
const char* CharPrev(const char* start, const char* p);

// Number of characters in `s`.
size_t CountChars(std::string_view s);

// Index of the first/last character equal to the single-byte character `c` (std::string_view::npos
// when absent). A trail byte that happens to equal `c` is never found (like _mbschr/_mbsrchr).
size_t FindChar(std::string_view s, char c, size_t from = 0);
size_t FindLastChar(std::string_view s, char c);

// Index of the first occurrence of `needle` that starts on a character boundary (like _mbsstr);
// npos when absent. An empty needle is found at `from`.
size_t FindText(std::string_view s, std::string_view needle, size_t from = 0);

// True when the last character of `s` is the single-byte character `c` (a trail byte equal to `c`
// does not count).
bool EndsWithChar(std::string_view s, char c);

// Appends `c` unless `s` already ends with it (double-byte aware). The separator helper of paths.
void AppendSeparator(std::string* s, char c = '\\');

// ---- Case ---------------------------------------------------------------------------------------

// Case-insensitive ordinal comparison in the active code page (like _mbsicmp): single-byte ASCII
// letters fold to lower case, double-byte characters compare as whole units by their byte values.
// < 0, 0, > 0.
int CompareNoCase(std::string_view a, std::string_view b);
// The same for at most `count` characters of each (like _mbsnicmp).
int CompareNoCaseN(std::string_view a, std::string_view b, size_t count);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Win32-named forms on NUL-terminated text (nullptr sorts first, as an empty string).
int lstrcmpiA(const char* a, const char* b);
int lstrcmpA(const char* a, const char* b);

// Upper/lower case of ASCII letters, leaving trail bytes alone (like CharUpperA/CharLowerA).
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// In place on NUL-terminated text; returns `s`.
char* CharUpperA(char* s);
char* CharLowerA(char* s);

// A strict-weak-ordering functor for maps keyed case-insensitively.
struct LessNoCase {
  bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// ---- Conversions --------------------------------------------------------------------------------
// Each returns false and sets ERROR_NO_UNICODE_TRANSLATION when the input is not valid in its
// encoding (a lone lead byte, an unassigned code, broken UTF-8 or UTF-16) or when a character has
// no form in the target code page; `out` is then left empty. ERROR_INVALID_PARAMETER for an
// unsupported code page. Thread-safe.

// Bytes of code page `code_page` (CP_ACP: the active one) to and from UTF-8 / UTF-16.
bool MultiByteToUtf8(uint32_t code_page, std::string_view in, std::string* out);
bool Utf8ToMultiByte(uint32_t code_page, std::string_view in, std::string* out);
bool MultiByteToWide(uint32_t code_page, std::string_view in, std::u16string* out);
bool WideToMultiByte(uint32_t code_page, std::u16string_view in, std::string* out);

// UTF-16 to UTF-8 as the 9x systems encode it: every 16-bit unit on its own, surrogates
// included, a zero unit as C0 80. Never rejects a unit; false (ERROR_INSUFFICIENT_BUFFER, `out`
// empty) when the result would exceed `max_bytes`.
bool WideToUtf8ByUnit(std::u16string_view wide, std::string* out, size_t max_bytes);

// The same for the active ANSI code page.
bool AnsiToUtf8(std::string_view ansi, std::string* utf8);
bool Utf8ToAnsi(std::string_view utf8, std::string* ansi);
bool AnsiToWide(std::string_view ansi, std::u16string* wide);
bool WideToAnsi(std::u16string_view wide, std::string* ansi);

// Lenient conversion for display and listings: characters without a form in the target become '?'
// (as Windows' default character). Never fails.
std::string Utf8ToAnsiLossy(std::string_view utf8);

// True when `s` is well-formed in the code page.
bool IsValidMultiByte(uint32_t code_page, std::string_view s);

}  // namespace text
}  // namespace platform

#endif  // PLATFORM_TEXT_TEXT_H_
