// The parameter-list encoding: inputs in network byte order, outputs gathered, the list checked
// before anything is freed.
#include "auth/client/param_list.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "auth/client/credwarden_result.h"

namespace credapi {
namespace {

credwarden_param* Uint(uint32_t v) {
  auto* p = static_cast<credwarden_param*>(std::calloc(1, sizeof(credwarden_param)));
  p->type = CREDWARDEN_PARAM_UINT;
  p->value = v;
  return p;
}

TEST(ParameterList, InputsInOrderOutputsGathered) {
  uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
  uint32_t out_value = 0;
  credwarden_param* out_bytes = credwarden_param_uintp_create(&out_value);
  out_bytes->type = CREDWARDEN_PARAM_UCHARP;
  credwarden_param* out_number = credwarden_param_uintp_create(&out_value);
  credwarden_param* list[] = {Uint(0x01020304), out_number, credwarden_param_uchar_create(bytes, 3),
                              out_bytes, credwarden_param_end_create(), nullptr};
  std::vector<uint8_t> encoded;
  std::vector<credwarden_param*> outputs;
  ASSERT_EQ(EncodeParameterList(list, &encoded, &outputs), CREDWARDEN_OK);
  EXPECT_EQ(encoded, (std::vector<uint8_t>{0, 2, 0, 4, 1, 2, 3, 4,  //
                                           0, 1, 0, 3, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(outputs, (std::vector<credwarden_param*>{out_number, out_bytes}));
  // Inputs and the end marker were freed (ASan would see a double free or a leak otherwise).
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(list[4], nullptr);
  for (credwarden_param* p : outputs) std::free(p);
}

TEST(ParameterList, ListEnds) {
  // At a null pointer without an end marker; at a record with reserved words set, which stays.
  credwarden_param* reserved = Uint(7);
  reserved->reserved2 = 1;
  credwarden_param* after = Uint(8);
  credwarden_param* list[] = {Uint(5), reserved, after, nullptr};
  std::vector<uint8_t> encoded;
  std::vector<credwarden_param*> outputs;
  ASSERT_EQ(EncodeParameterList(list, &encoded, &outputs), CREDWARDEN_OK);
  EXPECT_EQ(encoded, (std::vector<uint8_t>{0, 2, 0, 4, 0, 0, 0, 5}));
  EXPECT_EQ(list[1], reserved);
  std::free(reserved);
  std::free(after);

  credwarden_param* empty[] = {nullptr};
  ASSERT_EQ(EncodeParameterList(empty, &encoded, &outputs), CREDWARDEN_OK);
  EXPECT_TRUE(encoded.empty());
  EXPECT_TRUE(outputs.empty());
}

TEST(ParameterList, BadRecordsChangeNothing) {
  struct Case {
    uint32_t type;
    uint32_t length;
    bool data;
  };
  static uint8_t bytes[70000];
  const Case cases[] = {
      {99, 0, false},                            // unknown type
      {CREDWARDEN_PARAM_UCHAR, 70000, true},     // more than a 16-bit length holds
      {CREDWARDEN_PARAM_UCHAR, 2, false},        // bytes without data
  };
  for (const Case& c : cases) {
    credwarden_param* first = Uint(1);
    auto* bad = static_cast<credwarden_param*>(std::calloc(1, sizeof(credwarden_param)));
    bad->type = c.type;
    bad->length = c.length;
    bad->value = c.data ? reinterpret_cast<uintptr_t>(bytes) : 0;
    credwarden_param* list[] = {first, bad, credwarden_param_end_create(), nullptr};
    std::vector<uint8_t> encoded = {9};
    std::vector<credwarden_param*> outputs;
    EXPECT_EQ(EncodeParameterList(list, &encoded, &outputs), CREDWARDEN_INVALID_PARAMETER);
    EXPECT_EQ(encoded, std::vector<uint8_t>{9});
    EXPECT_EQ(list[0], first);  // nothing freed
    for (int i = 0; i < 3; ++i) std::free(list[i]);
  }
  std::vector<uint8_t> encoded;
  std::vector<credwarden_param*> outputs;
  EXPECT_EQ(EncodeParameterList(nullptr, &encoded, &outputs), CREDWARDEN_INVALID_PARAMETER);
}

}  // namespace
}  // namespace credapi
