/*
 * Converts text between UTF-8, UTF-16, Shift-JIS (CP932) and Windows-1252, and walks, searches,
 * compares and case-maps byte strings under one process-wide active code page. Character work
 * rests on CharLength, which asks GetACP how many bytes a character takes; the other functions
 * step with it from the start of the string, so a Shift-JIS trail byte is not mistaken for a
 * letter or a backslash. Wide conversions pass through UTF-8 as the middle form. A conversion that
 * fails returns false, sets the last error and leaves its output empty. CP_ACP is resolved at each
 * call, so results follow whichever page is active then.
 */
#include "platform/text/text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/base.h"

namespace platform {
namespace text {
namespace {

// Marks "not chosen yet". SetACP refuses unsupported values, so this one cannot be stored later
// and GetACP reads the environment only until a page is set.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
std::atomic<uint32_t> g_acp{kUnset};

uint32_t CodePageFromEnvironment() {
  const char* env = std::getenv("MORVASK_ACP");
  if (env == nullptr || *env == '\0') return CP_UTF8;
  char* end = nullptr;
  unsigned long value = std::strtoul(env, &end, 10);
  // The whole setting must be a number: "junk" stops at its first character and "932x" at the x,
  // and both fall back to UTF-8.
  if (end == env || *end != '\0') return CP_UTF8;
  uint32_t cp = static_cast<uint32_t>(value);
  if (cp == CP_UTF8 || cp == CP_SHIFT_JIS || cp == CP_WINDOWS_1252) return cp;
  return CP_UTF8;
}

uint32_t Resolve(uint32_t code_page) { return code_page == CP_ACP ? GetACP() : code_page; }

bool Supported(uint32_t cp) { return cp == CP_UTF8 || cp == CP_SHIFT_JIS || cp == CP_WINDOWS_1252; }

// Lets a caller set the error and return false in one statement.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// Length of a well-formed UTF-8 sequence at s[i], or 0 when it is broken.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len;
  uint32_t min;
  // 0x80-0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
  // upwards would pass U+10FFFF, so all of these fall through to the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + 1] up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  // The shift keeps just the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the first byte lets through: E0 80 AF decodes to 0x2F,
  // below 0x800. ED A0 80 decodes to 0xD800 and is refused as a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Decodes the UTF-8 sequence at s[i] (REQUIRES: well-formed, of length len).
uint32_t DecodeUtf8(std::string_view s, size_t i, size_t len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (len == 1) return b0;
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// Does no range check of its own; surrogates and values above U+10FFFF have to be kept out by the
// caller. Example: 0x8868 splits into 8, 0x21 and 0x28, giving E8 A1 A8.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  // Enough for any input: one to three bytes become one unit, and four bytes become two.
  out->reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t len = Utf8SequenceLength(in, i);
    if (len == 0) {
      out->clear();
      return false;
    }
    uint32_t cp = DecodeUtf8(in, i, len);
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves. U+1F600 becomes 0xF600,
      // whose top part 0x3D gives D83D and whose low part 0x200 gives DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the size test comes first so that in[i +
      // 1] is not read past the end.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out->clear();
        return false;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // Skips the low surrogate just consumed; the loop's own step skips the high one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out->clear();
      return false;
    }
    AppendUtf8(c, out);
  }
  return true;
}

// Windows-1252: 0x80-0x9F hold typographic characters; the five unassigned bytes map to the C1
// controls of the same value, as Windows maps them. Everything else is Latin-1.
constexpr uint16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t Decode1252(uint8_t b) { return (b >= 0x80 && b <= 0x9F) ? k1252High[b - 0x80] : b; }

bool Encode1252(uint32_t cp, char* out) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
    *out = static_cast<char>(cp);
    return true;
  }
  // Code points U+0080-U+009F also come here, because only the five listed in the table have a
  // byte. U+20AC is found at k = 0 and gives 0x80, while U+0080 is not found and is refused.
  for (int k = 0; k < 32; ++k) {
    if (k1252High[k] == cp) {
      *out = static_cast<char>(0x80 + k);
      return true;
    }
  }
  return false;
}

// One iconv conversion, with descriptors cached per thread (iconv_t must not be shared).
class IconvPair {
 public:
  IconvPair() = default;
  ~IconvPair() {
    // iconv_open reports failure with the same -1 that marks an unopened descriptor, so one test
    // covers both, and a failed open is tried again on the next request.
    if (to_utf8_ != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8_);
    if (from_utf8_ != reinterpret_cast<iconv_t>(-1)) iconv_close(from_utf8_);
  }
  // A copy would hold the same descriptors and close them a second time.
  IconvPair(const IconvPair&) = delete;
  IconvPair& operator=(const IconvPair&) = delete;

  iconv_t ToUtf8() {
    // iconv_open takes the target encoding first, then the source.
    if (to_utf8_ == reinterpret_cast<iconv_t>(-1)) to_utf8_ = iconv_open("UTF-8", "CP932");
    return to_utf8_;
  }
  iconv_t FromUtf8() {
    if (from_utf8_ == reinterpret_cast<iconv_t>(-1)) from_utf8_ = iconv_open("CP932", "UTF-8");
    return from_utf8_;
  }

 private:
  iconv_t to_utf8_ = reinterpret_cast<iconv_t>(-1);
  iconv_t from_utf8_ = reinterpret_cast<iconv_t>(-1);
};

// Descriptors are opened on a thread's first Shift-JIS conversion and closed when that thread
// ends.
thread_local IconvPair t_iconv;

bool RunIconv(iconv_t cd, std::string_view in, std::string* out) {
  out->clear();
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The descriptor is reused, so state left by an earlier conversion that stopped midway has to be
  // dropped first.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  std::string result;
  // Only a first guess. A half-width katakana byte grows to three UTF-8 bytes, so 20 of them need
  // 60 bytes against the 56 reserved here, and the E2BIG branch doubles the buffer.
  result.resize(in.size() * 2 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inleft = in.size();
  size_t produced = 0;
  while (inleft > 0) {
    // Recomputed on each pass, since resize may have moved the buffer. iconv itself advances inp
    // and inleft, so a retry goes on where the last pass stopped.
    char* outp = result.data() + produced;
    size_t outleft = result.size() - produced;
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    produced = result.size() - outleft;
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        result.resize(result.size() * 2);
        continue;
      }
      return false;  // EILSEQ or EINVAL: broken or unmappable input
    }
    // glibc counts irreversible conversions in rc; CP932 <-> UTF-8 has none we accept.
    if (rc != 0) return false;
  }
  result.resize(produced);
  *out = std::move(result);
  return true;
}

// The gap 0xA0-0xDF matters: half-width katakana such as 0xB1 are single bytes there.
bool ShiftJisLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Folds ASCII only and ignores the C locale, so the order of names does not change with the user's
// settings.
int FoldLower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b; }

}  // namespace

// ---- The active code page -----------------------------------------------------------------------

uint32_t GetACP() {
  uint32_t cp = g_acp.load(std::memory_order_acquire);
  if (cp == kUnset) {
    uint32_t fresh = CodePageFromEnvironment();
    // If another thread or SetACP stored a page in the meantime, the exchange fails and that value
    // stands; the reload then returns the winner to everyone.
    g_acp.compare_exchange_strong(cp, fresh, std::memory_order_acq_rel);
    cp = g_acp.load(std::memory_order_acquire);
  }
  return cp;
}

// CP_ACP counts as supported here because it is resolved first. SetACP does not resolve it and so
// refuses it.
bool IsSupportedCodePage(uint32_t code_page) { return Supported(Resolve(code_page)); }

bool SetACP(uint32_t code_page) {
  if (!Supported(code_page)) return Fail(ERROR_INVALID_PARAMETER);
  g_acp.store(code_page, std::memory_order_release);
  return true;
}

// previous_ is read before the switch. The page belongs to the whole process, not to the thread,
// so nested scopes must end in reverse order to restore the right one.
ScopedCodePage::ScopedCodePage(uint32_t code_page) : previous_(GetACP()) { SetACP(code_page); }
ScopedCodePage::~ScopedCodePage() { SetACP(previous_); }

// ---- Characters ---------------------------------------------------------------------------------

bool IsDBCSLeadByteEx(uint32_t code_page, uint8_t b) {
  return Resolve(code_page) == CP_SHIFT_JIS && ShiftJisLead(b);
}

bool IsDBCSLeadByte(uint8_t b) { return IsDBCSLeadByteEx(CP_ACP, b); }

size_t CharLength(std::string_view s, size_t i) {
  // Zero is returned only at or past the end; elsewhere the result is at least 1, which is what
  // makes the stepping loops finish. The index i must be the start of a character.
  if (i >= s.size()) return 0;
  const auto b = static_cast<uint8_t>(s[i]);
  switch (GetACP()) {
    case CP_SHIFT_JIS:
      // A lead byte at the end or before a NUL counts as one byte, so no step passes the
      // terminator. The trail byte's range is not checked here; the conversions judge validity.
      if (ShiftJisLead(b) && i + 1 < s.size() && s[i + 1] != '\0') return 2;
      return 1;
    case CP_UTF8: {
      size_t len = Utf8SequenceLength(s, i);
      return len == 0 ? 1 : len;
    }
    default:
      return 1;
  }
}

size_t CharNextIndex(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  return i + CharLength(s, i);
}

size_t CharPrevIndex(std::string_view s, size_t i) {
  if (i > s.size()) i = s.size();
  size_t prev = 0;
  // Scans from the start because a byte alone does not tell whether it is a trail byte. For 95 5C
  // 5C in Shift-JIS and i = 3, the steps are 0, 2, 3 and the result is 2. The cost grows with i.
  for (size_t k = 0; k < i;) {
    prev = k;
    k = CharNextIndex(s, k);
  }
  return prev;
}

const char* CharNext(const char* p) {
  if (p == nullptr || *p == '\0') return p;
  // Looks at most four bytes ahead, the longest UTF-8 sequence, testing them in order so that
  // nothing beyond the NUL is read.
  std::string_view s(p, p[1] == '\0' ? 1 : (p[2] == '\0' ? 2 : (p[3] == '\0' ? 3 : 4)));
  return p + CharLength(s, 0);
}

const char* CharPrev(const char* start, const char* p) {
  if (start == nullptr || p == nullptr || p <= start) return start;
  std::string_view s(start, static_cast<size_t>(p - start));
  return start + CharPrevIndex(s, s.size());
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i = CharNextIndex(s, i)) ++n;
  return n;
}

size_t FindChar(std::string_view s, char c, size_t from) {
  // Walks from 0 instead of jumping to from, which may lie inside a character; the search then
  // begins at the next boundary.
  size_t i = 0;
  while (i < from && i < s.size()) i = CharNextIndex(s, i);
  for (; i < s.size(); i = CharNextIndex(s, i)) {
    if (s[i] == c && CharLength(s, i) == 1) return i;
  }
  return std::string_view::npos;
}

size_t FindLastChar(std::string_view s, char c) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i = CharNextIndex(s, i)) {
    if (s[i] == c && CharLength(s, i) == 1) found = i;
  }
  return found;
}

size_t FindText(std::string_view s, std::string_view needle, size_t from) {
  size_t i = 0;
  while (i < from && i < s.size()) i = CharNextIndex(s, i);
  // An empty needle matches at the starting boundary, which is s.size() when from lies past the
  // end.
  if (needle.empty()) return i <= s.size() ? i : std::string_view::npos;
  for (; i < s.size(); i = CharNextIndex(s, i)) {
    if (s.substr(i, needle.size()) == needle) return i;
  }
  return std::string_view::npos;
}

bool EndsWithChar(std::string_view s, char c) {
  if (s.empty()) return false;
  size_t last = CharPrevIndex(s, s.size());
  return s[last] == c && CharLength(s, last) == 1;
}

void AppendSeparator(std::string* s, char c) {
  // An empty string does not end with c, so it receives the separator too.
  if (!EndsWithChar(*s, c)) s->push_back(c);
}

// ---- Case ---------------------------------------------------------------------------------------

int CompareNoCaseN(std::string_view a, std::string_view b, size_t count) {
  // Two indexes, because characters in step with each other may differ in byte length; count is in
  // characters, not bytes.
  size_t i = 0, j = 0;
  for (size_t n = 0; n < count; ++n) {
    // When one string runs out first it sorts first, so "ab" comes before "abc".
    if (i >= a.size() || j >= b.size()) {
      if (i >= a.size() && j >= b.size()) return 0;
      return i >= a.size() ? -1 : 1;
    }
    size_t la = CharLength(a, i), lb = CharLength(b, j);
    if (la == 1 && lb == 1) {
      int ca = FoldLower(static_cast<uint8_t>(a[i]));
      int cb = FoldLower(static_cast<uint8_t>(b[j]));
      if (ca != cb) return ca < cb ? -1 : 1;
    } else {
      // Compare the units byte by byte; a single byte against a pair compares its value with the
      // pair's first byte, then the shorter unit sorts first.
      size_t m = la < lb ? la : lb;
      for (size_t k = 0; k < m; ++k) {
        // Trail bytes are compared raw: in Shift-JIS 83 41 sorts before 83 61, although 0x41 and
        // 0x61 would be equal as letters.
        int ca = static_cast<uint8_t>(a[i + k]), cb = static_cast<uint8_t>(b[j + k]);
        if (k == 0 && la == 1) ca = FoldLower(static_cast<uint8_t>(ca));
        if (k == 0 && lb == 1) cb = FoldLower(static_cast<uint8_t>(cb));
        if (ca != cb) return ca < cb ? -1 : 1;
      }
      if (la != lb) return la < lb ? -1 : 1;
    }
    i += la;
    j += lb;
  }
  return 0;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  return CompareNoCaseN(a, b, static_cast<size_t>(-1));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test is a shortcut that loses nothing, since strings that compare equal have
  // characters of equal length throughout.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

int lstrcmpiA(const char* a, const char* b) {
  return CompareNoCase(a != nullptr ? a : "", b != nullptr ? b : "");
}

int lstrcmpA(const char* a, const char* b) {
  // Plain byte order, with neither case folding nor code page; bytes from 0x80 up sort after
  // ASCII.
  int r = std::string_view(a != nullptr ? a : "").compare(b != nullptr ? b : "");
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {
template <typename F>
void MapSingleBytes(char* data, size_t size, F f) {
  std::string_view s(data, size);
  // The step is computed after data[i] has been rewritten, through a view of the same buffer. That
  // works as long as f turns an ASCII byte into another ASCII byte, which keeps the length at 1.
  for (size_t i = 0; i < size; i = CharNextIndex(s, i)) {
    if (CharLength(s, i) == 1) data[i] = static_cast<char>(f(static_cast<uint8_t>(data[i])));
  }
}
uint8_t Upper(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }
uint8_t Lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }
}  // namespace

std::string ToUpper(std::string_view s) {
  std::string r(s);
  MapSingleBytes(r.data(), r.size(), Upper);
  return r;
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  MapSingleBytes(r.data(), r.size(), Lower);
  return r;
}

char* CharUpperA(char* s) {
  // Works in place on a writable, NUL-terminated buffer; the length does not change.
  if (s != nullptr) MapSingleBytes(s, std::strlen(s), Upper);
  return s;
}

char* CharLowerA(char* s) {
  if (s != nullptr) MapSingleBytes(s, std::strlen(s), Lower);
  return s;
}

// ---- Conversions --------------------------------------------------------------------------------

bool MultiByteToUtf8(uint32_t code_page, std::string_view in, std::string* out) {
  // The output is cleared before the input is read, so in must not point into *out.
  out->clear();
  const uint32_t cp = Resolve(code_page);
  switch (cp) {
    case CP_UTF8:
      // UTF-8 to UTF-8 is a check followed by an unchanged copy.
      for (size_t i = 0; i < in.size();) {
        size_t len = Utf8SequenceLength(in, i);
        if (len == 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        i += len;
      }
      out->assign(in);
      return true;
    case CP_WINDOWS_1252:
      out->reserve(in.size());
      // Cannot fail, as every byte has a code point: 0x80 becomes U+20AC and is written as E2 82
      // AC.
      for (char c : in) AppendUtf8(Decode1252(static_cast<uint8_t>(c)), out);
      return true;
    case CP_SHIFT_JIS: {
      if (RunIconv(t_iconv.ToUtf8(), in, out)) return true;
      out->clear();
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

bool Utf8ToMultiByte(uint32_t code_page, std::string_view in, std::string* out) {
  out->clear();
  const uint32_t cp = Resolve(code_page);
  switch (cp) {
    case CP_UTF8:
      return MultiByteToUtf8(CP_UTF8, in, out);
    case CP_WINDOWS_1252:
      out->reserve(in.size());
      for (size_t i = 0; i < in.size();) {
        size_t len = Utf8SequenceLength(in, i);
        char c;
        // The length test has to come first, because DecodeUtf8 requires a well-formed sequence.
        // One bad character discards the output built so far.
        if (len == 0 || !Encode1252(DecodeUtf8(in, i, len), &c)) {
          out->clear();
          return Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        out->push_back(c);
        i += len;
      }
      return true;
    case CP_SHIFT_JIS:
      for (size_t i = 0; i < in.size();) {  // iconv may take some broken UTF-8; check first
        size_t len = Utf8SequenceLength(in, i);
        if (len == 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        i += len;
      }
      if (RunIconv(t_iconv.FromUtf8(), in, out)) return true;
      out->clear();
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

bool MultiByteToWide(uint32_t code_page, std::string_view in, std::u16string* out) {
  out->clear();
  std::string utf8;
  if (!MultiByteToUtf8(code_page, in, &utf8)) return false;
  if (!Utf8ToUtf16(utf8, out)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return true;
}

bool WideToMultiByte(uint32_t code_page, std::u16string_view in, std::string* out) {
  out->clear();
  // Tested before the text, so an unsupported page is reported as such even when the input also
  // holds a lone surrogate.
  if (!IsSupportedCodePage(code_page)) return Fail(ERROR_INVALID_PARAMETER);
  std::string utf8;
  if (!Utf16ToUtf8(in, &utf8)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  return Utf8ToMultiByte(code_page, utf8, out);
}

bool WideToUtf8ByUnit(std::u16string_view wide, std::string* out, size_t max_bytes) {
  out->clear();
  for (char16_t c : wide) {
    // Zero is kept out of this branch and falls into the next, becoming C0 80, so the output holds
    // no zero byte. Surrogates are encoded one by one in three bytes, which the strict UTF-8
    // checks above refuse.
    if (c > 0 && c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    // The limit is inclusive. Three units of U+3042 grow the output to 3, 6 and 9 bytes, which
    // passes with a limit of 9 and fails with 8.
    if (out->size() > max_bytes) {
      out->clear();
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
  }
  return true;
}

// The Ansi functions pass CP_ACP on, so the same bytes can give different results: 0x80 is the
// euro sign under 1252 and an error under Shift-JIS.
bool AnsiToUtf8(std::string_view ansi, std::string* utf8) {
  return MultiByteToUtf8(CP_ACP, ansi, utf8);
}
bool Utf8ToAnsi(std::string_view utf8, std::string* ansi) {
  return Utf8ToMultiByte(CP_ACP, utf8, ansi);
}
bool AnsiToWide(std::string_view ansi, std::u16string* wide) {
  return MultiByteToWide(CP_ACP, ansi, wide);
}
bool WideToAnsi(std::u16string_view wide, std::string* ansi) {
  return WideToMultiByte(CP_ACP, wide, ansi);
}

std::string Utf8ToAnsiLossy(std::string_view utf8) {
  std::string out;
  if (Utf8ToMultiByte(CP_ACP, utf8, &out)) return out;
  // Character by character, so one unmappable character costs only itself.
  out.clear();
  for (size_t i = 0; i < utf8.size();) {
    size_t len = Utf8SequenceLength(utf8, i);
    // A broken sequence costs one '?' for each byte skipped, until a well-formed sequence starts
    // again.
    if (len == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    std::string piece;
    // Under 1252, "a", a kanji and e acute come out as "a?" followed by E9. Failed attempts still
    // set the last error, although this function reports no failure.
    if (Utf8ToMultiByte(CP_ACP, utf8.substr(i, len), &piece)) {
      out += piece;
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

bool IsValidMultiByte(uint32_t code_page, std::string_view s) {
  std::string ignored;
  // Restored afterwards, so that a mere check does not overwrite an error the caller has yet to
  // read.
  uint32_t saved = GetLastError();
  bool ok = MultiByteToUtf8(code_page, s, &ignored);
  SetLastError(saved);
  return ok;
}

}  // namespace text
}  // namespace platform
