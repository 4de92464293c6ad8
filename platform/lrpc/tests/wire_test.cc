// Marshalling: every read is bounded by what remains, empty arrays are non-null.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/lrpc/lrpc.h"

namespace platform::lrpc {
namespace {

TEST(LrpcWire, RoundTripsEveryKindLittleEndian) {
  Writer w;
  w.U8(0xAB);
  w.U16(0x1234);
  w.U32(0xDEADBEEF);
  w.I32(-2);
  w.U64(0x0102030405060708ull);
  const uint8_t blob[3] = {1, 2, 3};
  w.Bytes(blob, 3);
  w.Bytes(nullptr, 0);
  w.OptionalBytes(nullptr, 0);
  w.OptionalBytes(blob, 2);
  w.String("1.3.6.1.4.1.7392.17");
  w.OptionalString(nullptr);
  w.OptionalString("");
  w.ContextHandle(77);

  // Little-endian on the wire whatever the host.
  const std::vector<uint8_t>& d = w.data();
  EXPECT_EQ(d[1], 0x34);
  EXPECT_EQ(d[2], 0x12);
  EXPECT_EQ(d[3], 0xEF);
  EXPECT_EQ(d[6], 0xDE);

  Reader r(d);
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  std::span<const uint8_t> bytes;
  bool present;
  std::string text;
  ASSERT_TRUE(r.U8(&u8));
  EXPECT_EQ(u8, 0xAB);
  ASSERT_TRUE(r.U16(&u16));
  EXPECT_EQ(u16, 0x1234);
  ASSERT_TRUE(r.U32(&u32));
  EXPECT_EQ(u32, 0xDEADBEEFu);
  ASSERT_TRUE(r.I32(&i32));
  EXPECT_EQ(i32, -2);
  ASSERT_TRUE(r.U64(&u64));
  EXPECT_EQ(u64, 0x0102030405060708ull);
  ASSERT_TRUE(r.Bytes(&bytes));
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[2], 3);
  ASSERT_TRUE(r.Bytes(&bytes));
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_NE(bytes.data(), nullptr);  // an empty [in] array is never a null pointer
  ASSERT_TRUE(r.OptionalBytes(&bytes, &present));
  EXPECT_FALSE(present);
  EXPECT_EQ(bytes.data(), nullptr);
  ASSERT_TRUE(r.OptionalBytes(&bytes, &present));
  EXPECT_TRUE(present);
  EXPECT_EQ(bytes.size(), 2u);
  ASSERT_TRUE(r.String(&text));
  EXPECT_EQ(text, "1.3.6.1.4.1.7392.17");
  ASSERT_TRUE(r.OptionalString(&text, &present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(r.OptionalString(&text, &present));
  EXPECT_TRUE(present);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(r.ContextHandle(&u64));
  EXPECT_EQ(u64, 77u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status(), RPC_S_OK);
}

// Bytes on the wire that each reader must refuse, and the reader that is tried.
struct BadCase {
  const char* name;
  std::vector<uint8_t> wire;
  int reader;  // 0 U32, 1 Bytes, 2 String, 3 Count(elements of 8 bytes), 4 OptionalBytes
};

TEST(LrpcWire, RefusesWhatDoesNotFit) {
  const std::vector<BadCase> cases = {
      {"short u32", {1, 2, 3}, 0},
      {"array longer than the rest", {5, 0, 0, 0, 1, 2}, 1},
      {"array length near 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 1}, 1},
      {"text without its NUL", {3, 0, 0, 0, 'a', 'b', 'c'}, 2},
      {"text of count 0", {0, 0, 0, 0}, 2},
      {"text longer than the rest", {9, 0, 0, 0, 'a', 0}, 2},
      {"list count that cannot fit", {0x00, 0x00, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, 3},
      {"pointer flag that is neither 0 nor 1", {2, 0, 0, 0, 0}, 4},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.wire);
    bool got = true;
    switch (c.reader) {
      case 0: {
        uint32_t v;
        got = r.U32(&v);
        break;
      }
      case 1: {
        std::span<const uint8_t> v;
        got = r.Bytes(&v);
        EXPECT_TRUE(v.empty());
        break;
      }
      case 2: {
        std::string v;
        got = r.String(&v);
        break;
      }
      case 3: {
        uint32_t n;
        got = r.Count(&n, 8);
        break;
      }
      case 4: {
        std::span<const uint8_t> v;
        bool present;
        got = r.OptionalBytes(&v, &present);
        break;
      }
    }
    EXPECT_FALSE(got);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), RPC_X_BAD_STUB_DATA);
    // The failure sticks: nothing more can be read.
    uint8_t b;
    EXPECT_FALSE(r.U8(&b));
  }
}

TEST(LrpcWire, TextIsCutAtItsFirstNul) {
  const std::vector<uint8_t> wire = {5, 0, 0, 0, 'a', 'b', 0, 'c', 0};
  Reader r(wire);
  std::string s;
  ASSERT_TRUE(r.String(&s));
  EXPECT_EQ(s, "ab");
}

TEST(LrpcWire, InterfaceIdParsesAndPrints) {
  auto id = InterfaceId::Parse("7C41E2A9-3b58-11d2-9d07-0a6e5f18c3b4", 1, 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->uuid[0], 0x7C);
  EXPECT_EQ(id->uuid[15], 0xB4);
  EXPECT_EQ(id->UuidText(), "7c41e2a9-3b58-11d2-9d07-0a6e5f18c3b4");
  for (const char* bad : {"", "7c41e2a9-3b58-11d2-9d07-0a6e5f18c3b", "7c41e2a9x3b58-11d2-9d07-0a6e5f18c3b4",
                          "7c41e2a9-3b58-11d2-9d07-0a6e5f18c3bg"}) {
    EXPECT_FALSE(InterfaceId::Parse(bad, 1, 0).has_value()) << bad;
  }
}

TEST(LrpcWire, EndpointNames) {
  EXPECT_TRUE(IsValidEndpointName("MessageBroker"));
  EXPECT_TRUE(IsValidEndpointName("MorvaskAuthenticationAgent"));
  for (const char* bad : {"", ".hidden", "a/b", "..", "a b", "x\\y"}) {
    EXPECT_FALSE(IsValidEndpointName(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::lrpc
