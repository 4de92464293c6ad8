#include "common/agentclient/policy_client.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace {

// The library's initialised flag lives for the process, so this runs in a fresh one.
TEST(PolicyClientDeathTest, EveryRequestBeforeInitGivesMinus11) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = true;
        int32_t n = 7;
        ok &= PolicyGetInt(nullptr, "1.2.3", &n, 1) == -11 && n == 7;
        char text[8];
        ok &= PolicyGetString(nullptr, "1.2.3", text, sizeof text, "dflt") == -11;
        ok &= std::string(text) == "dflt";
        QMPHANDLE v = nullptr;
        ok &= PolicyGetVariable(nullptr, "1.2.3", &v) == -11 && v == nullptr;
        QmpCreatePolicyVar(&v);
        QmpSetOID(v, "1.2.3");
        QmpSetInt(v, 1);
        ok &= PolicySetPackage(nullptr, v) == -11;
        ok &= PolicyGetPackage(nullptr, v) == -11;
        ok &= PolicySubscribe(nullptr, v) == -11;
        ok &= PolicyUnsubscribe(nullptr) == -11;
        int32_t index = 5;
        ok &= PolicySetGroupPackage(nullptr, &v, 1, &index) == -11 && index == -1;
        ok &= PolicyImportFile(nullptr, "C:\\p.bpf") == -11;
        uint32_t needed = 0;
        ok &= PolicyGetBlock(nullptr, nullptr, 0, &needed) == -11;
        ok &= PolicySetString(nullptr, "1.2.3", "x") == -11;
        ok &= PolicySetCounter(nullptr, "1.2.3", 1) == -11;
        PolicyChangeCursor cursor;
        ok &= PolicyChangeBegin(nullptr, &cursor) == -11;
        QmpClose(v);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PolicyClient, ChangeBeginRefusesOtherMessages) {
  PolicyClientInit(nullptr);
  MVMA_MESSAGE m = MVMACreateMessage(POLICY_MSG_GET);
  PolicyChangeCursor cursor{};
  EXPECT_EQ(PolicyChangeBegin(m, &cursor), -8);
  MVMADeleteMessage(m);
  // A notice that did not come through the broker has no sender: not the policy manager's.
  m = MVMACreateMessage(POLICY_MSG_CHANGED);
  const uint8_t list[] = {1, 0, 0, 0, 0, 0};
  MVMASetMessageData(m, list, sizeof list);
  EXPECT_EQ(PolicyChangeBegin(m, &cursor), -8);
  MVMADeleteMessage(m);
}

TEST(PolicyClient, CursorWalksByCountAndLength) {
  // Walk a cursor filled by hand: two entries announced, the second one cut.
  const uint8_t data[] = {9, 0, 0, 0, 2, 0,                 // sequence 9, two entries
                          1, 0, 2, 0, 1, 0, 0, 0, 5, 0, 0, 0,  // kind 1, "1.5"
                          1, 0, 3, 0, 1, 0, 0, 0, 2, 0, 0, 0};  // claims 3 arcs, holds 2
  PolicyChangeCursor cursor{nullptr, 2, 9, data + 6, data + sizeof data, 0};
  QMPHANDLE oid = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID("", &oid), QMP_OK);
  ASSERT_EQ(PolicyChangeNextOID(&cursor, oid), 0);
  char text[16];
  ASSERT_EQ(QmpGetOID(oid, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "1.5");
  EXPECT_EQ(PolicyChangeNextOID(&cursor, oid), -9);
  EXPECT_EQ(PolicyChangeNextOID(&cursor, oid), -9);

  // More arcs than an identifier may have, with the data to back them, is refused too.
  std::vector<uint8_t> big = {0, 0, 0, 0, 1, 0, 1, 0, 129, 0};
  big.resize(big.size() + 129 * 4, 1);
  PolicyChangeCursor c2{nullptr, 1, 0, big.data() + 6, big.data() + big.size(), 0};
  EXPECT_EQ(PolicyChangeNextOID(&c2, oid), -9);
  // The count ends the walk even when data is left.
  PolicyChangeCursor c3{nullptr, 1, 9, data + 6, data + sizeof data, 0};
  EXPECT_EQ(PolicyChangeNextOID(&c3, oid), 0);
  EXPECT_EQ(PolicyChangeNextOID(&c3, oid), -9);
  QmpClose(oid);
}

}  // namespace
