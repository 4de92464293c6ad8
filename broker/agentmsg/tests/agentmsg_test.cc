#include "broker/agentmsg/agentmsg.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(StatusSucceeded, TopTwoBitsDecide) {
  struct Case {
    std::uint32_t status;
    bool success;
  };
  const Case cases[] = {
      {AGENT_S_OK, true},           {XFR_S_OK, true},
      {0u, true},                   {0x3FFFFFFFu, true},
      {0x40000000u, false},         {AGENT_E_FAILED, false},
      {AGENT_E_QUEUE_FULL, false},  {CERTLINK_E_CM_SEVERE, false},
      {0xFFFFFFFFu, false},         {XFR_E_RESOURCES, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusSucceeded(c.status), c.success) << std::hex << c.status;
  }
}

TEST(StatusSucceeded, FailuresCarriedAsSignedStayFailures) {
  // Status codes cross the wire as signed 32-bit integers; a failure is negative there.
  const std::int32_t wire = static_cast<std::int32_t>(AGENT_E_TIMEOUT);
  ASSERT_LT(wire, 0);
  EXPECT_FALSE(StatusSucceeded(static_cast<StatusCode>(wire)));
  EXPECT_FALSE(StatusSucceeded(static_cast<std::uint32_t>(std::int32_t{-1})));
}

TEST(StatusFields, FacilitySeverity) {
  EXPECT_EQ(StatusFacility(XFR_E_BUSY), kFacilityTransfer);
  EXPECT_EQ(StatusFacility(CERTLINK_E_FAILED), kFacilityCertHandler);
  EXPECT_EQ(StatusCodeNumber(AGENT_E_QUEUE_FULL), 0x10u);
  EXPECT_TRUE(StatusIsSevere(CERTLINK_E_CM_SEVERE));
  EXPECT_FALSE(StatusIsSevere(CERTLINK_E_CM));
}

TEST(MessageIdFields, Table) {
  struct Case {
    MessageId id;
    std::uint32_t priority, family, facility, code;
  };
  const Case cases[] = {
      {AGENT_MSG_QUERY_VERSION, 0, 4, kFacilityAgentControl, 1},
      {AGENT_MSG_MODULE_STARTED_NOTICE, 1, 4, kFacilityModuleLifeCycle, 0x100},
      {CRH_MSG_API_REQUEST, 2, 0, kFacilityCertHandler, 1},
      {AUTH_MSG_TOKEN_STATE, 2, 0, kFacilityAuthAgent, 0x64},
      {POLICY_MSG_GROUP_SET, 2, 4, kFacilityPolicy, 0x0B},
      {ALERT_MSG_SEND, 2, 4, kFacilityAlert, 0},
      {XFR_MSG_POLL_NOW, 2, 4, kFacilityTransfer, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessagePriority(c.id), c.priority) << std::hex << c.id;
    EXPECT_EQ(MessageFamily(c.id), c.family) << std::hex << c.id;
    EXPECT_EQ(MessageFacility(c.id), c.facility) << std::hex << c.id;
    EXPECT_EQ(MessageCode(c.id), c.code) << std::hex << c.id;
    EXPECT_EQ(MakeMessageId(c.priority, c.family, c.facility, c.code), c.id);
  }
  // The notice shares its low 24 bits with the started message; only the priority differs.
  EXPECT_EQ(AGENT_MSG_MODULE_STARTED_NOTICE & 0x00FFFFFFu, AGENT_MSG_MODULE_STARTED & 0x00FFFFFFu);
}

TEST(ModuleOids, ReservedRootHasArcBoundary) {
  using agentmsg::IsAgentModuleOid;
  EXPECT_TRUE(IsAgentModuleOid(agentmsg::kOidAgentController));
  EXPECT_TRUE(IsAgentModuleOid(agentmsg::kOidBrokerControl));
  EXPECT_TRUE(IsAgentModuleOid(agentmsg::kOidAgentUi));
  EXPECT_TRUE(IsAgentModuleOid("1.3.6.1.4.1.7392.11.1"));
  EXPECT_FALSE(IsAgentModuleOid("1.3.6.1.4.1.7392.11.10"));
  EXPECT_FALSE(IsAgentModuleOid("1.3.6.1.4.1.7392.11.10.22"));
  EXPECT_FALSE(IsAgentModuleOid("1.3.6.1.4.1.7392.11.2.24.20"));
  EXPECT_FALSE(IsAgentModuleOid("1.3.6.1.4.1.7392.11"));
  EXPECT_FALSE(IsAgentModuleOid(""));
}

TEST(ModuleOids, OnlyTheCanonicalSpellingIsCanonical) {
  struct Case {
    const char* oid;
    bool canonical;
  } cases[] = {
      {"1.3.6.1.4.1.7392.11.1.15", true},
      {"0", true},
      {"1.0.2", true},
      {"1.3.4294967295", true},
      {"01.3.6.1.4.1.7392.11.1.77", false},
      {"1.3.6.1.4.1.7392.011.1.15", false},
      {"1.3.6.1.4.1.7392.11.01.15", false},
      {"1.3.6.1.4.1.7392.11.1.15.", false},
      {"1.3.6.1.4.1.7392.11.1..15", false},
      {".1.3", false},
      {"", false},
      {"1.00", false},
      {"1.3.4294967296", false},  // past 32 bits: would wrap onto another identifier
      {"1.3.99999999999999999999", false},
      {" 1.3", false},
      {"1.3 ", false},
      {"1. 3", false},
      {"+1.3", false},
      {"1.-3", false},
      {"1.3.*", false},
      {"a.b", false},
      {"x.Module", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agentmsg::IsCanonicalOid(c.oid), c.canonical) << '"' << c.oid << '"';
  }
  // At most 128 arcs, as a packed identifier holds: one more is refused, also when short.
  std::string longest = "4294967295", short_arcs = "1";
  for (size_t i = 1; i < agentmsg::kMaxOidArcs; ++i) {
    longest += ".4294967295";
    short_arcs += ".1";
  }
  EXPECT_EQ(longest.size(), agentmsg::kMaxCanonicalOidBytes);
  EXPECT_TRUE(agentmsg::IsCanonicalOid(longest));
  EXPECT_TRUE(agentmsg::IsCanonicalOid(short_arcs));
  EXPECT_FALSE(agentmsg::IsCanonicalOid(short_arcs + ".1"));
  EXPECT_FALSE(agentmsg::IsCanonicalOid(longest + ".1"));
  // Every identifier of the catalog is canonical.
  for (std::string_view oid :
       {agentmsg::kOidAgentUi, agentmsg::kOidTransferService, agentmsg::kOidPolicyManager,
        agentmsg::kOidCertHandler, agentmsg::kOidAlertHandler, agentmsg::kOidAgentController,
        agentmsg::kOidBrokerControl, agentmsg::kOidAuthAgent}) {
    EXPECT_TRUE(agentmsg::IsCanonicalOid(oid)) << oid;
  }
}

TEST(Encoders, LittleEndianBytes) {
  EXPECT_EQ(agentmsg::EncodeU32(agentmsg::kVersionTransferService),
            (std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(agentmsg::EncodeU16(0x0102), (std::vector<std::uint8_t>{0x02, 0x01}));
  EXPECT_EQ(agentmsg::EncodeGroupSetReply(0x11223344u, 5),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}));

  std::uint32_t v = 0;
  const std::uint8_t bytes[] = {0x0C, 0x00, 0x00, 0x84, 0xEE};
  ASSERT_TRUE(agentmsg::DecodeU32(bytes, sizeof bytes, &v));
  EXPECT_EQ(v, AGENT_E_TIMEOUT);
  EXPECT_FALSE(agentmsg::DecodeU32(bytes, 3, &v));
  EXPECT_FALSE(agentmsg::DecodeU32(nullptr, 4, &v));
  std::uint16_t w = 0;
  EXPECT_FALSE(agentmsg::DecodeU16(bytes, 1, &w));
  std::uint32_t r = 0, i = 0;
  EXPECT_FALSE(agentmsg::DecodeGroupSetReply(bytes, 5, &r, &i));
}

TEST(Encoders, OidData) {
  const auto data = agentmsg::EncodeOidData("1.2.3");
  EXPECT_EQ(data.size(), 6u);
  EXPECT_EQ(data.back(), 0);
  EXPECT_EQ(agentmsg::DecodeOidData(data.data(), data.size()), "1.2.3");
  const char no_nul[] = {'1', '.', '2'};
  EXPECT_EQ(agentmsg::DecodeOidData(no_nul, sizeof no_nul), "1.2");
  EXPECT_EQ(agentmsg::DecodeOidData(no_nul, 3), std::string("1.2"));
  const char early[] = {'1', '\0', '2'};
  EXPECT_EQ(agentmsg::DecodeOidData(early, sizeof early), "1");
  EXPECT_EQ(agentmsg::DecodeOidData(nullptr, 5), "");
  EXPECT_EQ(agentmsg::DecodeOidData(no_nul, 0), "");
}

}  // namespace
