#include "platform/text/text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/base.h"

namespace platform {
namespace text {
namespace {

// "表" in Shift-JIS: its trail byte is a backslash.
const std::string kHyo = "\x95\x5C";
const std::string kHyoUtf8 = "\xE8\xA1\xA8";
// "ソ" (0x83 0x5C) also ends in a backslash byte; "ア" is 0x83 0x41, whose trail byte is 'A'.
const std::string kSo = "\x83\x5C";
const std::string kA = "\x83\x41";
const std::string kSmallYa = "\x83\x61";  // "ャ": trail byte 'a'

TEST(CodePageTest, SetAndScopedOverride) {
  ScopedCodePage outer(CP_UTF8);
  EXPECT_EQ(GetACP(), CP_UTF8);
  {
    ScopedCodePage sjis(CP_SHIFT_JIS);
    EXPECT_EQ(GetACP(), CP_SHIFT_JIS);
  }
  EXPECT_EQ(GetACP(), CP_UTF8);
  EXPECT_FALSE(SetACP(437));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetACP(), CP_UTF8);
  EXPECT_TRUE(IsSupportedCodePage(CP_WINDOWS_1252));
  EXPECT_FALSE(IsSupportedCodePage(850));
}

// The code page comes from MORVASK_ACP at first use. Checked in a fresh copy of this program,
// since this one has chosen its code page already.
TEST(CodePageTest, EnvironmentChoosesCodePage) {
  if (const char* expect = std::getenv("MV_TEXT_TEST_EXPECT_ACP")) {
    EXPECT_EQ(GetACP(), static_cast<uint32_t>(std::atoi(expect)));
    return;
  }
  struct Case {
    const char* setting;
    const char* expected;
  };
  const Case cases[] = {{"932", "932"},   {"1252", "1252"},  {"65001", "65001"},
                        {"437", "65001"}, {"junk", "65001"}, {"", "65001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("MORVASK_ACP", c.setting, 1);
      setenv("MV_TEXT_TEST_EXPECT_ACP", c.expected, 1);
      execl("/proc/self/exe", "text_test", "--gtest_filter=CodePageTest.EnvironmentChoosesCodePage",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(CodePageTest, LeadBytes) {
  struct Case {
    uint8_t byte;
    bool sjis_lead;
  };
  const Case cases[] = {{0x00, false}, {0x5C, false}, {0x7F, false}, {0x80, false}, {0x81, true},
                        {0x95, true},  {0x9F, true},  {0xA0, false}, {0xB1, false}, {0xDF, false},
                        {0xE0, true},  {0xFC, true},  {0xFD, false}, {0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(IsDBCSLeadByteEx(CP_SHIFT_JIS, c.byte), c.sjis_lead);
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, c.byte));
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_WINDOWS_1252, c.byte));
    ScopedCodePage sjis(CP_SHIFT_JIS);
    EXPECT_EQ(IsDBCSLeadByte(c.byte), c.sjis_lead);
  }
}

TEST(ConversionTest, ShiftJisRoundTrips) {
  struct Case {
    std::string sjis;
    std::string utf8;
  };
  const Case cases[] = {
      {"plain ASCII \\ path", "plain ASCII \\ path"},
      {kHyo, kHyoUtf8},
      {"C:\\" + kHyo + "\\" + kSo + ".txt", "C:\\" + kHyoUtf8 + "\\\xE3\x82\xBD.txt"},
      {"\xB1", "\xEF\xBD\xB1"},      // half-width katakana, a single byte
      {"\x81\x60", "\xEF\xBD\x9E"},  // the wave dash as Windows maps it
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::string utf8, back;
    ASSERT_TRUE(MultiByteToUtf8(CP_SHIFT_JIS, c.sjis, &utf8));
    EXPECT_EQ(utf8, c.utf8);
    ASSERT_TRUE(Utf8ToMultiByte(CP_SHIFT_JIS, utf8, &back));
    EXPECT_EQ(back, c.sjis);
    std::u16string wide;
    ASSERT_TRUE(MultiByteToWide(CP_SHIFT_JIS, c.sjis, &wide));
    ASSERT_TRUE(WideToMultiByte(CP_SHIFT_JIS, wide, &back));
    EXPECT_EQ(back, c.sjis);
  }
  std::u16string wide;
  ASSERT_TRUE(MultiByteToWide(CP_SHIFT_JIS, kHyo, &wide));
  EXPECT_EQ(wide, u"\u8868");
}

TEST(ConversionTest, ActiveCodePageDecidesAnsi) {
  std::string out;
  {
    ScopedCodePage sjis(CP_SHIFT_JIS);
    ASSERT_TRUE(AnsiToUtf8(kHyo, &out));
    EXPECT_EQ(out, kHyoUtf8);
  }
  {
    ScopedCodePage western(CP_WINDOWS_1252);
    ASSERT_TRUE(AnsiToUtf8("\x80\xE9", &out));
    EXPECT_EQ(out, "\xE2\x82\xAC\xC3\xA9");  // euro sign, e acute
    ASSERT_TRUE(Utf8ToAnsi("\xE2\x82\xAC", &out));
    EXPECT_EQ(out, "\x80");
    std::u16string wide;
    ASSERT_TRUE(AnsiToWide("\x81", &wide));  // unassigned: kept as the C1 control, as Windows does
    EXPECT_EQ(wide, u"\u0081");
  }
  {
    ScopedCodePage utf8(CP_UTF8);
    ASSERT_TRUE(AnsiToUtf8(kHyoUtf8, &out));
    EXPECT_EQ(out, kHyoUtf8);
  }
}

TEST(ConversionTest, InvalidInputIsRefused) {
  struct Case {
    uint32_t code_page;
    std::string bytes;
  };
  const Case to_unicode[] = {
      {CP_SHIFT_JIS, "\x95"},                                 // lead byte at the end
      {CP_SHIFT_JIS, "ab\x95"},  {CP_SHIFT_JIS, "\x81\x7F"},  // 0x7F is no trail byte
      {CP_SHIFT_JIS, "\x80"},                                 // not assigned
      {CP_SHIFT_JIS, "\xA0"},    {CP_UTF8, "\xC3"},           // truncated sequence
      {CP_UTF8, "\xC0\xAF"},                                  // overlong slash
      {CP_UTF8, "\xED\xA0\x80"},                              // a surrogate
      {CP_UTF8, "\xFF"},
  };
  for (const Case& c : to_unicode) {
    SCOPED_TRACE(c.bytes);
    std::string out = "stale";
    SetLastError(0);
    EXPECT_FALSE(MultiByteToUtf8(c.code_page, c.bytes, &out));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_TRUE(out.empty());
    std::u16string wide = u"stale";
    EXPECT_FALSE(MultiByteToWide(c.code_page, c.bytes, &wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(IsValidMultiByte(c.code_page, c.bytes));
  }
  const Case from_unicode[] = {
      {CP_SHIFT_JIS, "\xE2\x82\xAC"},         // no euro sign in CP932
      {CP_WINDOWS_1252, kHyoUtf8},            // no kanji in 1252
      {CP_SHIFT_JIS, "\xC3"},                 // broken UTF-8 input
      {CP_WINDOWS_1252, "\xF0\x9F\x98\x80"},  // outside the BMP
  };
  for (const Case& c : from_unicode) {
    SCOPED_TRACE(c.bytes);
    std::string out = "stale";
    SetLastError(0);
    EXPECT_FALSE(Utf8ToMultiByte(c.code_page, c.bytes, &out));
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_TRUE(out.empty());
  }
  std::string out;
  EXPECT_FALSE(WideToMultiByte(CP_UTF8, std::u16string(1, u'\xD800'), &out));  // lone surrogate
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_FALSE(MultiByteToUtf8(437, "x", &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ConversionTest, ByUnitEncodesEachUnitOnItsOwn) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"A", "A"},
      {std::u16string(1, u'\0'), "\xC0\x80"},                   // zero as two bytes
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\u3042", "\xE3\x81\x82"},
      {u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},        // a pair: two 3-byte units
      {std::u16string(1, u'\xDC00'), "\xED\xB0\x80"},         // a lone surrogate too
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(WideToUtf8ByUnit(c.wide, &out, 65535));
    EXPECT_EQ(out, c.utf8);
  }
  // The limit: exactly at it passes, one byte over fails and leaves nothing.
  std::string out;
  EXPECT_TRUE(WideToUtf8ByUnit(std::u16string(3, u'\u3042'), &out, 9));
  EXPECT_FALSE(WideToUtf8ByUnit(std::u16string(3, u'\u3042'), &out, 8));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(out.empty());
}

TEST(ConversionTest, LossyConversionSubstitutes) {
  ScopedCodePage western(CP_WINDOWS_1252);
  EXPECT_EQ(Utf8ToAnsiLossy("a" + kHyoUtf8 + "\xC3\xA9"), "a?\xE9");
}

TEST(CharacterTest, TrailByteIsNeverASeparator) {
  ScopedCodePage sjis(CP_SHIFT_JIS);
  const std::string path = "C:\\" + kHyo + "\\" + kSo;  // C:\表\ソ
  EXPECT_EQ(FindLastChar(path, '\\'), 5u);
  EXPECT_EQ(FindChar(kHyo, '\\'), std::string_view::npos);
  EXPECT_EQ(FindChar(path, '\\', 3), 5u);
  EXPECT_FALSE(EndsWithChar(path, '\\'));
  EXPECT_TRUE(EndsWithChar(path + "\\", '\\'));
  std::string s = path;
  AppendSeparator(&s);
  EXPECT_EQ(s, path + "\\");
  AppendSeparator(&s);
  EXPECT_EQ(s, path + "\\");
  EXPECT_EQ(CountChars(path), 6u);
  EXPECT_EQ(CharPrevIndex(path, path.size()), 6u);
  EXPECT_EQ(CharNextIndex(path, 3), 5u);
  EXPECT_EQ(FindText(path, "\\"), 2u);
  EXPECT_EQ(FindText("x" + kHyo + "\\", "\\"), 3u);  // not inside the double-byte character

  const char* p = path.c_str() + 3;
  EXPECT_EQ(CharNext(p), p + 2);
  EXPECT_EQ(CharPrev(path.c_str(), path.c_str() + 5), p);
  const char* end = path.c_str() + path.size();
  EXPECT_EQ(CharNext(end), end);
  // A lead byte right before the NUL is one character, never a step past the end.
  const char lone[] = "a\x95";
  EXPECT_EQ(CharNext(lone + 1), lone + 2);

  ScopedCodePage western(CP_WINDOWS_1252);
  EXPECT_EQ(FindLastChar(path, '\\'), 7u);  // in 1252 every byte is a character
  EXPECT_TRUE(EndsWithChar(path, '\\'));
}

TEST(CharacterTest, Utf8StepsWholeCharacters) {
  ScopedCodePage utf8(CP_UTF8);
  const std::string s = "a\xC3\xA9" + kHyoUtf8 + "b";
  EXPECT_EQ(CountChars(s), 4u);
  EXPECT_EQ(CharNextIndex(s, 1), 3u);
  EXPECT_EQ(CharPrevIndex(s, 6), 3u);
  EXPECT_EQ(CharLength("\xC3", 0), 1u);  // broken sequences step one byte
}

TEST(CaseTest, CompareNoCaseTable) {
  struct Case {
    uint32_t code_page;
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {CP_UTF8, "abc", "ABC", 0},
      {CP_UTF8, "Commdir.CFG", "commdir.cfg", 0},
      {CP_UTF8, "a", "b", -1},
      {CP_UTF8, "B", "a", 1},
      {CP_UTF8, "ab", "abc", -1},
      {CP_UTF8, "_", "a", -1},  // letters fold to lower case, as _stricmp does
      {CP_UTF8, "", "", 0},
      {CP_UTF8, "\xC3\xA9", "\xC3\x89", 1},  // é and É: only ASCII folds
      {CP_SHIFT_JIS, kA, kSmallYa, -1},      // trail bytes 'A' and 'a' are not letters
      {CP_SHIFT_JIS, "x" + kA, "X" + kA, 0},
      {CP_SHIFT_JIS, kHyo + "abc", kHyo + "ABC", 0},
      {CP_SHIFT_JIS, kHyo, kSo, 1},
      {CP_WINDOWS_1252, kA, kSmallYa, 0},  // in 1252 the same bytes are two letters each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    ScopedCodePage cp(c.code_page);
    int r = CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    int back = CompareNoCase(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
  }
  EXPECT_EQ(lstrcmpiA("HOST.HRG", "host.hrg"), 0);
  EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);
  EXPECT_EQ(CompareNoCaseN("abcX", "ABCy", 3), 0);
  EXPECT_NE(CompareNoCaseN("abcX", "ABCy", 4), 0);
}

TEST(CaseTest, UpperLowerLeaveTrailBytesAlone) {
  ScopedCodePage sjis(CP_SHIFT_JIS);
  EXPECT_EQ(ToUpper("ab" + kSmallYa + "c"), "AB" + kSmallYa + "C");
  EXPECT_EQ(ToLower("AB" + kA + "C"), "ab" + kA + "c");
  std::string buf = "MixED" + kA;
  CharLowerA(buf.data());
  EXPECT_EQ(buf, "mixed" + kA);
  CharUpperA(buf.data());
  EXPECT_EQ(buf, "MIXED" + kA);
}

}  // namespace
}  // namespace text
}  // namespace platform
