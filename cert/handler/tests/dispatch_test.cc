// The dispatcher without a broker: replies per request type, undecodable packets, memory running
// out in a handler, the sender gate and the per-sender budgets of the API queue.
#include <new>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "cert/common/crh_packet.h"
#include "cert/handler/agent_link.h"
#include "cert/handler/api_dispatch.h"
#include "cert/handler/events.h"
#include "gtest/gtest.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

struct Sent {
  std::string to;
  crh::Packet packet;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { CrhEventRingClear(); }
  void TearDown() override { CrhSetHandlerFaultForTesting(nullptr); }

  std::vector<Sent> Dispatch(const std::string& data, const std::string& sender = "1.2.3.4") {
    std::vector<Sent> sent;
    CrhDispatchOne(
        [&](const std::string& to, const std::string& bytes) {
          Sent s;
          s.to = to;
          EXPECT_EQ(crh::crh_packet_decode(bytes.data(), bytes.size(), &s.packet), 0u);
          sent.push_back(s);
        },
        CrhApiItem{sender, data});
    return sent;
  }
  static std::string Packet(uint32_t number, uint32_t type, uint32_t status = 0,
                            const std::string& payload = "", uint32_t spare = 0) {
    std::string raw;
    for (uint32_t v : {1u, number, type, status, spare, static_cast<uint32_t>(payload.size())}) {
      uint8_t b[4];
      platform::PutBE32(b, v);
      raw.append(reinterpret_cast<char*>(b), 4);
    }
    return raw + payload;
  }
  testing_support::TempMachineRoot root_;
};

TEST_F(DispatchTest, RepliesByType) {
  // Number 41 with status 999: echoed with type and spare; the status carries the result.
  auto sent = Dispatch(Packet(41, 6, 999, "", 77), "1.3.6.1.4.1.7392.99.1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "1.3.6.1.4.1.7392.99.1");
  EXPECT_EQ(sent[0].packet.message_number, 41u);
  EXPECT_EQ(sent[0].packet.request_type, 6u);
  EXPECT_EQ(sent[0].packet.spare, 77u);
  EXPECT_EQ(sent[0].packet.status, 0u);
  EXPECT_NE(sent[0].packet.payload.find("<h2>"), std::string::npos);
  // Payloads that do not decode, and the types the request manager will serve, fail.
  for (uint32_t type : {0u, 1u, 2u, 3u, 5u, 7u}) {
    for (const char* sender : {"1.2.3.4", "1.3.6.1.4.1.7392.11.1.90"}) {
      sent = Dispatch(Packet(9, type, 999, "payload"), sender);
      ASSERT_EQ(sent.size(), 1u) << type;
      EXPECT_EQ(sent[0].packet.status, CERTLINK_E_FAILED) << type;
      EXPECT_TRUE(sent[0].packet.payload.empty());
    }
  }
  // Type 4 has no request payload: the CA names.
  sent = Dispatch(Packet(9, 4, 999, "payload"), "1.2.3.4");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.status, 0u);
  EXPECT_TRUE(Dispatch(Packet(9, 8)).empty());
  EXPECT_TRUE(Dispatch(Packet(9, 0xFFFFFFFFu)).empty());
  EXPECT_EQ(CrhEventCount(), 0u);
}

TEST_F(DispatchTest, UndecodablePacketsReportR193WithoutReply) {
  std::string overrun = Packet(5, 6, 0, "abc");
  overrun[23] = 4;  // claims one byte more than is there
  EXPECT_TRUE(Dispatch(Packet(5, 6).substr(0, 23)).empty());
  EXPECT_TRUE(Dispatch(overrun).empty());
  EXPECT_TRUE(Dispatch("").empty());
  // Event 44 each (its text is "Error R193" with the language files; here without them).
  EXPECT_EQ(CrhEventCount(), 3u);
  // Trailing bytes after the payload are ignored.
  EXPECT_EQ(Dispatch(Packet(5, 6) + "tail").size(), 1u);
}

TEST_F(DispatchTest, MemoryRunningOutFailsThatRequestOnly) {
  int calls = 0;
  CrhSetHandlerFaultForTesting([&] {
    if (++calls == 1) throw std::bad_alloc();
  });
  auto sent = Dispatch(Packet(1, 6));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.status, CERTLINK_E_FAILED);
  EXPECT_TRUE(sent[0].packet.payload.empty());
  sent = Dispatch(Packet(2, 6));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.status, 0u);
  EXPECT_FALSE(sent[0].packet.payload.empty());
}

TEST(SenderGate, ExactBytesUnderTheReservedRoot) {
  const struct {
    const char* sender;
    bool reserved;
  } cases[] = {
      {"1.3.6.1.4.1.7392.11.1", true},       {"1.3.6.1.4.1.7392.11.1.16", true},
      {"1.3.6.1.4.1.7392.11.1.90.3", true},  {"1.3.6.1.4.1.7392.11.10", false},
      {"1.3.6.1.4.1.7392.11.01.16", false},  {"1.3.6.1.4.1.7392.11", false},
      {"1.3.6.1.4.1.7392.11.1 ", false},     {"", false},
      {"1.3.6.1.4.1.7392.99.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrhSenderMayChangeStore(c.sender), c.reserved) << c.sender;
    EXPECT_EQ(CrhSenderIsReserved(c.sender), c.reserved) << c.sender;
  }
}

// Shares go by user, whatever identifiers it sends from: a user's share, the users' pool, and
// root's own share that the others cannot use up.
TEST(ApiBudget, PerUserAndRootsOwnShare) {
  CrhApiBudget::Limits limits;
  limits.per_user_items = 2;
  limits.per_user_bytes = 100;
  limits.users_items = 3;
  limits.users_bytes = 1000;
  CrhApiBudget budget(limits);
  EXPECT_TRUE(budget.TryCharge(65534, 10));
  EXPECT_TRUE(budget.TryCharge(65534, 10));
  EXPECT_FALSE(budget.TryCharge(65534, 10));  // its own share is used up
  EXPECT_FALSE(budget.TryCharge(65533, 101));  // too large for a share
  EXPECT_TRUE(budget.TryCharge(65533, 10));
  EXPECT_FALSE(budget.TryCharge(65532, 10));  // the users' pool is full
  // Root draws on a share of its own, as large as the users' pool.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TryCharge(0, 10)) << i;
  EXPECT_FALSE(budget.TryCharge(0, 10));
  budget.Release(65534, 10);
  EXPECT_TRUE(budget.TryCharge(65532, 10));
  // A refusal for bytes gives the item back.
  budget.Release(65532, 10);
  EXPECT_FALSE(budget.TryCharge(65532, 101));
  EXPECT_TRUE(budget.TryCharge(65532, 10));
}

}  // namespace
}  // namespace certkeeper
