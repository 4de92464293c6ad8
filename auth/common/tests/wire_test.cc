// The compound wire types survive a round trip, and malformed input is refused without leaks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/common/credwarden_wire.h"

namespace credwarden {
namespace {

using platform::lrpc::Reader;
using platform::lrpc::Writer;

credwarden_buffer* Node(const std::string& bytes, credwarden_buffer* next = nullptr) {
  auto* n = static_cast<credwarden_buffer*>(std::calloc(1, sizeof(credwarden_buffer)));
  n->size = static_cast<uint32_t>(bytes.size());
  if (!bytes.empty()) {
    n->data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(n->data, bytes.data(), bytes.size());
  }
  n->next = next;
  return n;
}

std::vector<std::string> Items(const credwarden_buffer* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next)
    out.emplace_back(reinterpret_cast<const char*>(list->data), list->size);
  return out;
}

TEST(CredwardenWire, BufferListRoundTripKeepsOrderAndEmptyNodes) {
  credwarden_buffer* list = Node("first", Node("", Node(std::string("a\0b", 3))));
  Writer w;
  WriteBufferList(w, list);
  FreeBufferList(list);
  Reader r(w.data());
  credwarden_buffer* back = nullptr;
  ASSERT_TRUE(ReadBufferList(r, &back));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(Items(back), (std::vector<std::string>{"first", "", std::string("a\0b", 3)}));
  FreeBufferList(back);

  Writer empty;
  WriteBufferList(empty, nullptr);
  Reader re(empty.data());
  ASSERT_TRUE(ReadBufferList(re, &back));
  EXPECT_EQ(back, nullptr);
}

TEST(CredwardenWire, MalformedListsAreRefusedWhole) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  Writer good;
  credwarden_buffer* one = Node("xy");
  WriteBufferList(good, one);
  FreeBufferList(one);
  ASSERT_GE(good.data().size(), 2u);
  std::vector<uint8_t> truncated(good.data().begin(), good.data().end() - 1);
  std::vector<uint8_t> size_mismatch = good.data();
  size_mismatch[1] = 5;  // node size 5 over a 2-byte array
  std::vector<uint8_t> bad_marker = good.data();
  bad_marker[0] = 7;
  for (const Case& c : {Case{"truncated", truncated}, Case{"size mismatch", size_mismatch},
                        Case{"bad marker", bad_marker}}) {
    Reader r(c.bytes);
    credwarden_buffer* back = reinterpret_cast<credwarden_buffer*>(1);
    EXPECT_FALSE(ReadBufferList(r, &back)) << c.what;
    EXPECT_EQ(back, nullptr) << c.what;
  }
}

TEST(CredwardenWire, SingleNodeAndKeyProperties) {
  Writer w;
  WriteBufferNode(w, nullptr);
  credwarden_buffer* id = Node("key-id");
  WriteBufferNode(w, id);
  credwarden_key_properties props{0x41, id};
  WriteKeyProperties(w, props);
  FreeBufferList(id);

  Reader r(w.data());
  credwarden_buffer* none = nullptr;
  credwarden_buffer* node = nullptr;
  credwarden_key_properties back{};
  ASSERT_TRUE(ReadBufferNode(r, &none));
  ASSERT_TRUE(ReadBufferNode(r, &node));
  ASSERT_TRUE(ReadKeyProperties(r, &back));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Items(node), std::vector<std::string>{"key-id"});
  EXPECT_EQ(back.value, 0x41u);
  EXPECT_EQ(Items(back.list), std::vector<std::string>{"key-id"});
  FreeBufferList(node);
  FreeBufferList(back.list);
}

TEST(CredwardenWire, ErrorTraceNeedsItsNul) {
  credwarden_error_trace second{16, 4, reinterpret_cast<uint8_t*>(const_cast<char*>("abc")),
                                nullptr};
  credwarden_error_trace first{0, 1, reinterpret_cast<uint8_t*>(const_cast<char*>("")), &second};
  Writer w;
  WriteErrorTrace(w, &first);
  Reader r(w.data());
  credwarden_error_trace* back = nullptr;
  ASSERT_TRUE(ReadErrorTrace(r, &back));
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->next, nullptr);
  EXPECT_EQ(back->code, 0u);
  EXPECT_EQ(back->next->code, 16u);
  EXPECT_EQ(back->next->length, 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(back->next->text), "abc");
  FreeErrorTrace(back);

  Writer bad;
  bad.U8(1);
  bad.U32(1);
  bad.U32(3);
  bad.OptionalBytes("abc", 3);  // no NUL at the end
  bad.U8(0);
  Reader rb(bad.data());
  EXPECT_FALSE(ReadErrorTrace(rb, &back));
  EXPECT_EQ(back, nullptr);
}

}  // namespace
}  // namespace credwarden
