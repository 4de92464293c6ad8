// CDbcsString under the Japanese code page (932), where 0x5C can be a trail byte.
#include "agentui/dbcs_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/text/text.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

// Checks that CDbcsString counts, indexes and searches by character rather than by byte, that a
// buffer filled from outside is recounted, and that text survives a trip through an edit control.
// The fixture's member puts code page 932 in force before each test body runs. Literals are raw
// bytes, so length() is compared with character counts, while comparisons through c_str() are byte
// for byte.
class DbcsStringTest : public ::testing::Test {
 protected:
  platform::text::ScopedCodePage code_page_{932};
};

// "表" is 0x95 0x5C: its trail byte is a backslash.
const char kHyo[] = "\x95\x5C";
const char kA[] = "\x82\xA0";  // あ
const char kI[] = "\x82\xA2";  // い

TEST_F(DbcsStringTest, CountsDoubleByteCharactersAsOne) {
  CDbcsString s(std::string(kA).append("bc").c_str());
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(std::string(s.Left(1).c_str()), kA);  // two bytes for one character
  EXPECT_EQ(std::string(s.Right(2).c_str()), "bc");
  EXPECT_TRUE(s.IsLeadByte(0));
  EXPECT_EQ(s.CharAt(0), 0x82);
  EXPECT_EQ(s.TrailByte(0), 0xA0);
  // Character 1 is 'b', a single byte, so there is no trail byte and 0 comes back.
  EXPECT_EQ(s.TrailByte(1), 0);
  EXPECT_EQ(s.CharAt(99), 'c');  // clamped
}

TEST_F(DbcsStringTest, SearchesCompareWholeCharacters) {
  struct Case {
    std::string text;
    std::string needle;
    // The search starts at the character behind this index, so -1 covers the whole text. In the
    // third row the match at 1 is skipped and the one at 2 is found.
    int32_t after;
    int32_t found;
  };
  const Case finds[] = {
      {std::string(kA) + kI, kI, -1, 1},
      {std::string(kA) + kA, "\x82\xA3", -1, -1},  // same first byte, other trail byte
      {std::string(kA) + kI + kI, kI, 1, 2},
      {std::string(kA) + kI, kI, 2, -1},  // after the end
      {"", "a", -1, -1},
      {"abc", "", -1, -1},
      {std::string("a") + kHyo, "\\", -1, -1},  // the trail byte is not a character
  };
  for (const Case& c : finds) {
    EXPECT_EQ(CDbcsString(c.text.c_str()).Find(c.needle.c_str(), c.after), c.found) << c.text;
  }
  // Six bytes but five characters: C, colon, the two-byte character, backslash, x. The real
  // backslash is therefore character 3, although it is byte 4.
  CDbcsString path((std::string("C:") + kHyo + "\\x").c_str());
  EXPECT_EQ(path.length(), 5u);
  EXPECT_EQ(path.ReverseFind('\\'), 3);  // not the trail byte of character 2
  EXPECT_EQ(CDbcsString((std::string("a") + kHyo).c_str()).ReverseFind('\\'), -1);
  EXPECT_EQ(path.ReverseFind('\\', 3), -1);
}

TEST_F(DbcsStringTest, BuffersGrowAndRecount) {
  CDbcsString s("ab");
  char* buffer = s.GetBuffer(10);
  // Writes three bytes and a terminator past the string's own bookkeeping. ReleaseBuffer(-1) then
  // recounts up to the terminator and arrives at two characters.
  std::strcpy(buffer, (std::string(kA) + "z").c_str());
  s.ReleaseBuffer(-1);
  EXPECT_EQ(s.length(), 2u);
  s += kI;
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(std::string(s.c_str()), std::string(kA) + "z" + kI);
  CDbcsString joined = CDbcsString("x") + s + "y";
  EXPECT_EQ(joined.length(), 5u);
  s = s.c_str();  // assigning its own text keeps it
  EXPECT_EQ(s.length(), 3u);
  CDbcsString empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.capacity(), 1u);
}

TEST_F(DbcsStringTest, EditRoundTrip) {
  platform::DialogTemplate t;
  t.style = platform::WS_POPUP | platform::DS_SETFONT;
  t.cx = 100;
  t.cy = 40;
  platform::DialogItemTemplate edit;
  edit.id = 100;
  edit.class_name = "Edit";
  edit.style = platform::WS_CHILD | platform::WS_VISIBLE;
  edit.cx = 80;
  edit.cy = 12;
  t.items.push_back(edit);
  const std::string encoded = platform::EncodeDialogTemplate(t);
  platform::HWND dialog = platform::CreateDialogIndirectParamA(
      nullptr, platform::AsDlgTemplate(encoded), nullptr,
      [](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::INT_PTR {
        return 0;
      },
      0);
  ASSERT_NE(dialog, nullptr);
  // A trail byte equal to a backslash stands right before a real backslash: five bytes, three
  // characters.
  CDbcsString value((std::string(kHyo) + "\\" + kA).c_str());
  // With false the text goes into the control, with true it is read back from it.
  DdxText(false, dialog, 100, &value);
  CDbcsString back;
  DdxText(true, dialog, 100, &back);
  EXPECT_EQ(std::string(back.c_str()), std::string(value.c_str()));
  EXPECT_EQ(back.length(), 3u);
  platform::DestroyWindow(dialog);
}

}  // namespace
}  // namespace agentui
