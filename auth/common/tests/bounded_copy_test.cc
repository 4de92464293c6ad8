#include "auth/common/bounded_copy.h"

#include <cstring>

#include <gtest/gtest.h>

#include "auth/common/data_view.h"
#include "platform/text/text.h"

namespace credwarden {
namespace {

TEST(CredwardenBoundedCopy, CutsWithoutSplittingDoubleByteCharacters) {
  ASSERT_TRUE(platform::text::SetACP(932));
  // "a" then two double-byte characters (lead bytes 0x82).
  const std::string text = "a\x82\xa0\x82\xa1";
  char buf[5];
  EXPECT_FALSE(CopyBounded(buf, sizeof buf, text));
  EXPECT_EQ(std::string(buf), "a\x82\xa0");  // 4 bytes would split the second character
  char big[8];
  EXPECT_TRUE(CopyBounded(big, sizeof big, text));
  EXPECT_EQ(std::string(big), text);
  EXPECT_EQ(CutBounded(text, 2), "a");
  ASSERT_TRUE(platform::text::SetACP(1252));
  EXPECT_EQ(CutBounded(text, 2), "a\x82");
  EXPECT_FALSE(CopyBounded(buf, 0, "x"));
}

TEST(CredwardenDataView, ReleaseWithDataWipesAndFrees) {
  auto* bytes = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(bytes, "pin!", 4);
  data_view* view = DataViewCreate(bytes, 4);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->cursor, bytes);
  EXPECT_EQ(view->offset, 0u);
  EXPECT_EQ(view->length, 4u);
  DataViewRelease(view, true);  // ASan reports a leak or double free here if it went wrong
  data_view* empty = DataViewCreateEmpty();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  DataViewRelease(empty, true);
}

}  // namespace
}  // namespace credwarden

#include "auth/common/system_error.h"
#include "platform/base/base.h"

namespace credwarden {
namespace {

TEST(CredwardenSystemError, MessageAndCodeOrNothing) {
  EXPECT_EQ(SystemErrorText(5), "Access is denied. (0x5)");
  EXPECT_EQ(SystemErrorText(1740), "The endpoint is a duplicate. (0x6cc)");
  EXPECT_EQ(SystemErrorText(0xDEAD), "");
  platform::SetLastError(2);
  EXPECT_EQ(SystemErrorText(0), "The system cannot find the file specified. (0x2)");
  char small[20];
  EXPECT_STREQ(SystemErrorText(5, small, sizeof small), "");  // 17 + 14 do not fit
  char big[64];
  EXPECT_STREQ(SystemErrorText(5, big, sizeof big), "Access is denied. (0x5)");
}

}  // namespace
}  // namespace credwarden
