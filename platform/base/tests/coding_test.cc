#include "platform/base/coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Coding, LittleAndBigEndianLayouts) {
  std::vector<uint8_t> out;
  AppendLE16(&out, 0x1234);
  AppendLE32(&out, 0xA1B2C3D4u);
  AppendLE64(&out, 0x0102030405060708ull);
  AppendBE16(&out, 0x1234);
  AppendBE32(&out, 0xA1B2C3D4u);
  AppendBE64(&out, 0x0102030405060708ull);
  const std::vector<uint8_t> want = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 8, 7, 6, 5, 4, 3, 2, 1,
                                     0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(out, want);
  EXPECT_EQ(GetLE16(out.data()), 0x1234);
  EXPECT_EQ(GetLE32(out.data() + 2), 0xA1B2C3D4u);
  EXPECT_EQ(GetLE64(out.data() + 6), 0x0102030405060708ull);
  EXPECT_EQ(GetBE16(out.data() + 14), 0x1234);
  EXPECT_EQ(GetBE32(out.data() + 16), 0xA1B2C3D4u);
  EXPECT_EQ(GetBE64(out.data() + 20), 0x0102030405060708ull);
  EXPECT_EQ(GetLE32s(out.data() + 2), static_cast<int32_t>(0xA1B2C3D4u));
  EXPECT_EQ(GetLE24(out.data() + 2), 0xB2C3D4u);
  EXPECT_EQ(GetBE24(out.data() + 16), 0xA1B2C3u);
}

TEST(Coding, AppendsToStringsToo) {
  std::string s = "x";
  AppendLE32(&s, 0x64636261);
  AppendBytes(&s, "ef", 2);
  EXPECT_EQ(s, "xabcdef");
}

TEST(Coding, ReaderFailsOnceAndStaysFailed) {
  const uint8_t bytes[] = {1, 0, 2, 0, 0, 0, 9};
  ByteReader r(bytes, sizeof bytes);
  uint16_t a = 0;
  uint32_t b = 0;
  uint32_t c = 77;
  uint8_t d = 5;
  EXPECT_TRUE(r.ReadLE16(&a));
  EXPECT_TRUE(r.ReadLE32(&b));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.ReadLE32(&c));  // 1 byte left: refused, output zeroed
  EXPECT_EQ(c, 0u);
  EXPECT_FALSE(r.ReadU8(&d));  // sticky, although one byte is there
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2u);
}

TEST(Coding, ReaderTakesAndSkipsWithinBounds) {
  const std::string bytes = "abcdef";
  ByteReader r(bytes);
  EXPECT_NE(r.Take(0), nullptr);
  EXPECT_TRUE(r.Skip(2));
  const uint8_t* p = r.Take(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "cde");
  EXPECT_EQ(r.Take(static_cast<size_t>(-1)), nullptr);  // a huge length never wraps around
  EXPECT_FALSE(r.ok());

  ByteReader empty(nullptr, 0);
  EXPECT_TRUE(empty.AtEnd());
  char out[1];
  EXPECT_TRUE(empty.ReadBytes(out, 0));
  EXPECT_FALSE(empty.ReadBytes(out, 1));
}

}  // namespace
}  // namespace platform
