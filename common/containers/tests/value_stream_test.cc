/*
 * Fixes the wire form of the typed-value stream byte by byte and checks how reading reacts to bad
 * input. Values are written at the end of the stream, and reading starts only once Rewind or Load
 * has put the cursor at the front; each read then moves it past one element. The end of the stream
 * is reported as false, while damaged data is thrown as errcode. ReadAll folds both outcomes into
 * one number for the table of malformed streams.
 */
#include "common/containers/value_stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> Bytes(const CValueStream& s) {
  const std::uint8_t* p = s.GetData();
  return p ? std::vector<std::uint8_t>(p, p + s.GetCount()) : std::vector<std::uint8_t>();
}

// Reads every element of `bytes`; the errcode thrown, or 0 when all were read.
int ReadAll(const std::vector<std::uint8_t>& bytes) {
  // No Rewind is needed, since Load sets the cursor to 0. The errcode values start at 1, so 0 is
  // free to mean that the stream was read to its end.
  CValueStream s;
  s.Load(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  try {
    CTypedValue v;
    while (s.ReadValue(v)) {
    }
    return 0;
  } catch (errcode e) {
    return e;
  }
}

TEST(CValueStream, WordAndStringVector) {
  CValueStream s;
  CTypedValue v;
  v.SetWord(26);
  EXPECT_TRUE(s.WriteValue(v));
  v.SetString("abc");
  EXPECT_TRUE(s.WriteValue(v));
  const std::vector<std::uint8_t> expected = {0x07, 0, 0, 0, 0x1A, 0,    0x03, 0, 0, 0,
                                              0x04, 0, 0, 0, 0x61, 0x62, 0x63, 0};
  EXPECT_EQ(Bytes(s), expected);
  // The word takes 4 tag bytes + 2, the string 4 tag bytes + 4 length bytes + "abc" with its NUL:
  // 6 + 12 = 18.
  ASSERT_EQ(s.GetCount(), 18);

  s.Rewind();
  CTypedValue r;
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetWord(), 26);
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_STREQ(r.GetStringPtr(), "abc");
  // The text is not copied: it starts at 6 + 4 + 4 = 14 in the stream's own block, so the pointer
  // must not be used after that block is replaced or freed.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(r.GetStringPtr()), s.GetData() + 14);
  EXPECT_FALSE(s.ReadValue(r));
}

TEST(CValueStream, NullAndEmptyTexts) {
  CValueStream s;
  CTypedValue v;
  // A null text has length 0 and no bytes after it, an empty one has length 1 for its NUL. That
  // difference is what lets the reader give back null for one and "" for the other.
  v.SetString(nullptr);
  s.WriteValue(v);
  v.SetString("");
  s.WriteValue(v);
  EXPECT_EQ(Bytes(s), (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}));
  s.Rewind();
  CTypedValue r;
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetStringPtr(), nullptr);
  EXPECT_EQ(r.GetString(), nullptr);
  ASSERT_TRUE(s.ReadValue(r));
  ASSERT_NE(r.GetStringPtr(), nullptr);
  EXPECT_STREQ(r.GetStringPtr(), "");
  // GetString returns a separate allocation that the caller releases with delete[], unlike
  // GetStringPtr.
  char* copy = r.GetString();
  EXPECT_STREQ(copy, "");
  EXPECT_NE(copy, r.GetStringPtr());
  delete[] copy;
}

TEST(CValueStream, EveryTagRoundTrips) {
  CValueStream s;
  CTypedValue v;
  v.SetInt(-2);
  s.WriteValue(v);
  v.SetDword(0xDEADBEEF);
  s.WriteValue(v);
  v.SetRaw(1, 0xAB);
  s.WriteValue(v);
  v.SetRaw(6, 0x1234);
  s.WriteValue(v);
  v.SetRaw(13, 0x0102030405060708ull);
  s.WriteValue(v);
  // A blob starts with its own total size, counting the four size bytes: 4 + 2 = 6.
  const std::uint8_t block[] = {6, 0, 0, 0, 0xAA, 0xBB};
  v.SetBlob(block);
  s.WriteValue(v);
  // Each term is a 4-byte tag plus the payload: 4, 4, 1, 2, 8 and the 6-byte blob.
  EXPECT_EQ(s.GetCount(), 8 + 8 + 5 + 6 + 12 + 10);

  s.Rewind();
  CTypedValue r;
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetInt(), -2);
  EXPECT_THROW(r.GetDword(), errcode);
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetDword(), 0xDEADBEEFu);
  EXPECT_THROW(r.GetInt(), errcode);  // a DWORD is not an INT
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetRaw(), 0xABu);
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetRaw(), 0x1234u);
  // Tag 6 also carries two bytes, but the getters go by the tag and not by the width.
  EXPECT_THROW(r.GetWord(), errcode);
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(r.GetRaw(), 0x0102030405060708ull);
  ASSERT_TRUE(s.ReadValue(r));
  EXPECT_EQ(std::memcmp(r.GetBlobPtr(), block, sizeof block), 0);
  EXPECT_THROW(r.GetStringPtr(), errcode);
  EXPECT_FALSE(s.ReadValue(r));
}

TEST(CValueStream, TagsWithoutWireSizeCannotBeWritten) {
  CValueStream s;
  CTypedValue v;  // tag 0
  EXPECT_THROW(s.WriteValue(v), errcode);
  EXPECT_THROW(v.SetRaw(4, 0), errcode);
  EXPECT_THROW(v.SetRaw(TAG_STRING, 0), errcode);
  const std::uint8_t shortBlock[] = {3, 0, 0, 0};
  // SetBlob takes the block as it is; the size below 4 is refused only when the value is written,
  // and then no byte reaches the stream, not even the tag.
  v.SetBlob(shortBlock);
  EXPECT_THROW(s.WriteValue(v), errcode);
  EXPECT_EQ(s.GetCount(), 0);
}

TEST(CValueStream, MalformedStreams) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int error;
  };
  // The lengths 0xFFFFFFFF and 0x80000000 are negative when taken as signed, and must still end as
  // range errors. A tag without a wire size is a type error even with nothing behind it, as in
  // "tag 5", so the tag is judged before the payload. In "blob exact" the size 5 covers its own
  // four bytes and one more.
  const Case cases[] = {
      {"well formed", {3, 0, 0, 0, 2, 0, 0, 0, 'a', 0}, 0},
      {"length past the end", {3, 0, 0, 0, 9, 0, 0, 0, 'a', 0}, errcode_range},
      {"length 0xFFFFFFFF", {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, errcode_range},
      {"length 0x80000000", {3, 0, 0, 0, 0, 0, 0, 0x80, 'a', 0}, errcode_range},
      {"no NUL", {3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}, errcode_range},
      {"NUL not last", {3, 0, 0, 0, 2, 0, 0, 0, 0, 'b'}, errcode_range},
      {"length word cut", {3, 0, 0, 0, 2, 0}, errcode_range},
      {"tag cut", {7, 0, 0}, errcode_range},
      {"word cut", {7, 0, 0, 0, 1}, errcode_range},
      {"dword cut", {11, 0, 0, 0, 1, 2, 3}, errcode_range},
      {"tag 0", {0, 0, 0, 0, 1, 0}, errcode_type},
      {"tag 4", {4, 0, 0, 0, 1, 0}, errcode_type},
      {"tag 5", {5, 0, 0, 0}, errcode_type},
      {"tag 15", {15, 0, 0, 0}, errcode_type},
      {"tag 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}, errcode_type},
      {"blob below 4", {14, 0, 0, 0, 3, 0, 0, 0}, errcode_range},
      {"blob past the end", {14, 0, 0, 0, 9, 0, 0, 0, 1}, errcode_range},
      {"blob 0xFFFFFFFF", {14, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, errcode_range},
      {"blob exact", {14, 0, 0, 0, 5, 0, 0, 0, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.bytes), c.error) << c.what;
}

TEST(CValueStream, CursorAndLoad) {
  CValueStream s;
  CTypedValue v;
  // A cursor of -1 means that reading has not been started; writing does not change that, so the
  // read below throws instead of returning false.
  EXPECT_EQ(s.GetCursor(), -1);
  v.SetWord(1);
  s.WriteValue(v);
  EXPECT_THROW(s.ReadValue(v), errcode);  // never rewound
  EXPECT_FALSE(s.Load(nullptr, 2));
  const std::uint8_t b[] = {7, 0, 0, 0, 5, 0};
  EXPECT_FALSE(s.Load(b, -1));
  EXPECT_EQ(s.GetCount(), 6);  // unchanged by the refused loads
  ASSERT_TRUE(s.Load(b, 6));
  EXPECT_EQ(s.GetCursor(), 0);
  ASSERT_TRUE(s.ReadValue(v));
  EXPECT_EQ(v.GetWord(), 5);
  EXPECT_EQ(s.GetCursor(), 6);
  // Loading zero bytes is accepted and replaces the content, so the next read is at the end at
  // once.
  ASSERT_TRUE(s.Load(b, 0));
  EXPECT_FALSE(s.ReadValue(v));
}

}  // namespace
