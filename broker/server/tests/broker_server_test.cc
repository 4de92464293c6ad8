// The broker's managers and stubs in one process: argument checks, context handles bound to their
// connection, and rundown of a vanished client.
#include "broker/server/broker_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_root.h"

namespace broker {
namespace {

using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;

const char kOid[] = "1.2.3.4";

TEST(BrokerManagers, SendArgumentChecks) {
  BrokerCore core;
  ModuleHandle h = kInvalidModuleHandle;
  ASSERT_EQ(BrokerRegisterModule(core, false, sizeof kOid, kOid, &h), AGENT_S_OK);
  const std::uint8_t byte = 0;
  struct Case {
    std::int32_t oidSize;
    const char* oid;
    const std::uint8_t* data;
    bool outPointers;
  } cases[] = {
      {0, kOid, &byte, true},
      {sizeof kOid, nullptr, &byte, true},
      {sizeof kOid, kOid, nullptr, true},
      {sizeof kOid, kOid, &byte, false},
  };
  for (const Case& c : cases) {
    std::int32_t size = 7;
    std::vector<std::uint8_t> response{1, 2};
    StatusCode status = 0;
    const StatusCode st = BrokerSendMessage(core, h, c.oidSize, c.oid, 0, c.data,
                                            c.outPointers ? &size : nullptr,
                                            c.outPointers ? &response : nullptr, 0x24000001, 100,
                                            &status);
    EXPECT_EQ(st, AGENT_E_INVALID_ARG);
    EXPECT_EQ(status, AGENT_E_FAILED);
    if (c.outPointers) {
      EXPECT_EQ(size, 0);
      EXPECT_TRUE(response.empty());
    }
  }
  EXPECT_EQ(BrokerPostMessage(core, h, 0, kOid, 0, &byte, 1, 100), AGENT_E_INVALID_ARG);
  EXPECT_EQ(BrokerPostMessage(core, h, sizeof kOid, kOid, 0, nullptr, 1, 100),
            AGENT_E_INVALID_ARG);
  EXPECT_EQ(BrokerReplyMessage(core, h, 0, nullptr, 1, AGENT_S_OK), AGENT_E_INVALID_ARG);
  EXPECT_EQ(BrokerUnregisterModule(core, nullptr), AGENT_E_INVALID_ARG);
  EXPECT_EQ(BrokerRegisterModule(core, true, sizeof kOid, kOid, nullptr), AGENT_E_INVALID_ARG);
}

TEST(BrokerManagers, EmptyDataIsAMessageWithoutData) {
  BrokerCore core;
  ModuleHandle h = kInvalidModuleHandle;
  ASSERT_EQ(BrokerRegisterModule(core, false, sizeof kOid, kOid, &h), AGENT_S_OK);
  const std::vector<std::uint8_t> empty;
  const std::uint8_t* nonNull = reinterpret_cast<const std::uint8_t*>("");
  ASSERT_EQ(BrokerPostMessage(core, h, sizeof kOid, kOid, 0, nonNull, 0x24000002, 100),
            AGENT_S_OK);
  std::int32_t senderSize = 0, dataSize = 5, needsReply = 9;
  std::vector<std::uint8_t> sender, data;
  MessageId id = 0;
  DeliveryNumber number = 0;
  ASSERT_EQ(BrokerGetMessage(core, h, &senderSize, &sender, &dataSize, &data, &id, 0, &number,
                             &needsReply),
            AGENT_S_OK);
  EXPECT_EQ(id, 0x24000002u);
  EXPECT_EQ(dataSize, 0);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(needsReply, 0);
  EXPECT_EQ(senderSize, static_cast<std::int32_t>(sizeof kOid));
  ASSERT_EQ(sender.size(), sizeof kOid);
  EXPECT_EQ(sender.back(), 0);
}

TEST(BrokerManagers, AgentIdentifiersNeedAPrivilegedCaller) {
  BrokerCore core;
  for (std::string oid : {"1.3.6.1.4.1.7392.11.1.22", "1.3.6.1.4.1.7392.11.1.15",
                          "1.3.6.1.4.1.7392.11.1.18", "1.3.6.1.4.1.7392.11.1"}) {
    ModuleHandle h = 5;
    EXPECT_EQ(BrokerRegisterModule(core, false, static_cast<std::int32_t>(oid.size() + 1),
                                   oid.c_str(), &h),
              AGENT_E_INVALID_ARG)
        << oid;
    EXPECT_EQ(h, kInvalidModuleHandle);
    EXPECT_EQ(BrokerRegisterModule(core, true, static_cast<std::int32_t>(oid.size() + 1),
                                   oid.c_str(), &h),
              AGENT_S_OK)
        << oid;
  }
  ModuleHandle h = 0;
  const std::string other = "1.3.6.1.4.1.7392.11.10";
  EXPECT_EQ(BrokerRegisterModule(core, false, static_cast<std::int32_t>(other.size() + 1),
                                 other.c_str(), &h),
            AGENT_S_OK);
  EXPECT_TRUE(CallerIsPrivileged({1, 0, 0}));
}

TEST(BrokerManagers, OnlyCanonicalIdentifiersRegister) {
  // Aliases of the suite's identifiers and of others: refused from every caller, privileged or
  // not, so that no spelling can stand beside the identifier it would alias.
  BrokerCore core;
  for (bool privileged : {false, true}) {
    for (std::string oid :
         {"01.3.6.1.4.1.7392.11.1.77", "1.3.6.1.4.1.7392.011.1.15", "1.3.6.1.4.1.7392.11.01.15",
          "1.3.6.1.4.1.7392.11.1.15.", "1.3.6.1.4.1.7392.11.1..15", "1.2.3.04", " 1.2.3",
          "1.2.3 ", "+1.2.3", "1.2.-3", "1.2.3.*", "1.2.4294967299", "module"}) {
      ModuleHandle h = 5;
      EXPECT_EQ(BrokerRegisterModule(core, privileged, static_cast<std::int32_t>(oid.size() + 1),
                                     oid.c_str(), &h),
                AGENT_E_INVALID_ARG)
          << '"' << oid << "\" privileged=" << privileged;
      EXPECT_EQ(h, kInvalidModuleHandle);
    }
  }
  // The canonical spelling registers, and only once.
  ModuleHandle h = kInvalidModuleHandle;
  const std::string canonical = "1.3.6.1.4.1.7392.11.1.15";
  ASSERT_EQ(BrokerRegisterModule(core, true, static_cast<std::int32_t>(canonical.size() + 1),
                                 canonical.c_str(), &h),
            AGENT_S_OK);
  EXPECT_EQ(BrokerRegisterModule(core, true, static_cast<std::int32_t>(canonical.size() + 1),
                                 canonical.c_str(), &h),
            AGENT_E_ALREADY_REGISTERED);
}

// ---- Over local RPC, in one process -------------------------------------------------------------

class InProcessBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.UseEndpoint(rpc::kBrokerEndpoint, platform::lrpc::AllowEveryone()), RPC_S_OK);
    ASSERT_EQ(server_.RegisterInterface(BrokerInterfaceSpec(core_)), RPC_S_OK);
    ASSERT_EQ(server_.Listen(4, 100), RPC_S_OK);
  }
  void TearDown() override {
    server_.StopListening();
    server_.WaitServerListen();
  }

  static std::unique_ptr<Binding> Bind() {
    std::unique_ptr<Binding> b;
    EXPECT_EQ(Binding::Create(rpc::kBrokerEndpoint, rpc::BrokerInterfaceId(), &b), RPC_S_OK);
    return b;
  }
  static RpcStatus Register(Binding& b, const std::string& oid, rpc::RegisterOut* res) {
    const auto bytes = rpc::OidWireBytes(oid);
    rpc::RegisterIn in{static_cast<std::int32_t>(bytes.size()), bytes};
    Writer w;
    in.Encode(w);
    std::vector<std::uint8_t> out;
    RpcStatus st = b.Call(rpc::kOpRegisterModule, w, &out);
    if (st != RPC_S_OK) return st;
    Reader r(out);
    return res->Decode(r) ? RPC_S_OK : platform::lrpc::RPC_X_BAD_STUB_DATA;
  }
  static RpcStatus Post(Binding& b, std::uint64_t module, const std::string& to, StatusCode* res) {
    const auto bytes = rpc::OidWireBytes(to);
    rpc::PostIn in;
    in.module = module;
    in.oidSize = static_cast<std::int32_t>(bytes.size());
    in.recipientOid = bytes;
    in.messageId = 0x24000003;
    in.timeoutMs = 100;
    Writer w;
    in.Encode(w);
    std::vector<std::uint8_t> out;
    RpcStatus st = b.Call(rpc::kOpPostMessage, w, &out);
    if (st != RPC_S_OK) return st;
    Reader r(out);
    rpc::PostOut po;
    if (!po.Decode(r)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    *res = po.result;
    return RPC_S_OK;
  }

  testing_support::TempMachineRoot root_;
  BrokerCore core_;
  platform::lrpc::Server server_;
};

TEST_F(InProcessBroker, AModuleHandleWorksOnlyOnItsOwnConnection) {
  auto owner = Bind();
  auto other = Bind();
  rpc::RegisterOut reg;
  ASSERT_EQ(Register(*owner, kOid, &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);
  ASSERT_NE(reg.module, 0u);
  StatusCode res = 0;
  EXPECT_EQ(Post(*other, reg.module, kOid, &res), platform::lrpc::RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(Post(*other, 0, kOid, &res), platform::lrpc::RPC_X_SS_IN_NULL_CONTEXT);
  ASSERT_EQ(Post(*owner, reg.module, kOid, &res), RPC_S_OK);
  EXPECT_EQ(res, AGENT_S_OK);
}

TEST_F(InProcessBroker, AVanishedClientFreesItsIdentifier) {
  auto first = Bind();
  rpc::RegisterOut reg;
  ASSERT_EQ(Register(*first, kOid, &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);
  auto second = Bind();
  rpc::RegisterOut again;
  ASSERT_EQ(Register(*second, kOid, &again), RPC_S_OK);
  EXPECT_EQ(again.result, AGENT_E_ALREADY_REGISTERED);
  first.reset();  // the connection closes: the rundown unregisters the module
  StatusCode result = AGENT_E_ALREADY_REGISTERED;
  for (int i = 0; i < 200 && result == AGENT_E_ALREADY_REGISTERED; ++i) {
    ASSERT_EQ(Register(*second, kOid, &again), RPC_S_OK);
    result = again.result;
    if (result == AGENT_E_ALREADY_REGISTERED)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, AGENT_S_OK);
}

TEST_F(InProcessBroker, MalformedArgumentsAreRefusedByTheStub) {
  auto b = Bind();
  // An oidSize that does not match its array.
  Writer w;
  w.I32(9);
  w.Bytes(kOid, sizeof kOid);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(b->Call(rpc::kOpRegisterModule, w, &out), platform::lrpc::RPC_X_BAD_STUB_DATA);
}

}  // namespace
}  // namespace broker
