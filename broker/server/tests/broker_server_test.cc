// The broker's managers and stubs in one process: argument checks, context handles bound to their
// connection, and rundown of a vanished client.
#include "broker/server/broker_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/wire/testing/raw_call.h"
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
    return rpc::RawCall(b, rpc::kOpRegisterModule,
                        rpc::RegisterIn{static_cast<std::int32_t>(bytes.size()), bytes}, res);
  }
  static RpcStatus Post(Binding& b, std::uint64_t module, const std::string& to, StatusCode* res) {
    const auto bytes = rpc::OidWireBytes(to);
    rpc::PostIn in;
    in.module = module;
    in.oidSize = static_cast<std::int32_t>(bytes.size());
    in.recipientOid = bytes;
    in.messageId = 0x24000003;
    in.timeoutMs = 100;
    rpc::PostOut po;
    const RpcStatus st = rpc::RawCall(b, rpc::kOpPostMessage, in, &po);
    if (st != RPC_S_OK) return st;
    *res = po.result;
    return RPC_S_OK;
  }

  static RpcStatus Get(Binding& b, std::uint64_t module, std::int32_t timeoutMs,
                       rpc::GetOut* res) {
    rpc::GetIn in;
    in.module = module;
    in.timeoutMs = timeoutMs;
    return rpc::RawCall(b, rpc::kOpGetMessage, in, res);
  }

  testing_support::TempMachineRoot root_;
  BrokerCore core_;
  platform::lrpc::Server server_;
};

// A get waits in the mailbox without a thread: it ends at its time limit, and one whose client
// stopped waiting (its connection dropped, its association alive) is withdrawn, so the next
// message goes to the next get instead of to nobody.
TEST_F(InProcessBroker, AWaitingGetEndsOnTimeAndOneGivenUpTakesNothing) {
  platform::lrpc::BindingOptions options;
  options.call_timeout_ms = 1000;
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(rpc::kBrokerEndpoint, rpc::BrokerInterfaceId(), &b, options),
            RPC_S_OK);
  rpc::RegisterOut reg;
  ASSERT_EQ(Register(*b, kOid, &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);
  rpc::GetOut got;
  ASSERT_EQ(Get(*b, reg.module, 50, &got), RPC_S_OK);
  EXPECT_EQ(got.result, AGENT_E_TIMEOUT);

  MailboxRef mailbox;
  ASSERT_EQ(core_.registry().waitForRecipient(kOid, &mailbox, 0), AGENT_S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto waitFor = [&](int getters) {
    while (mailbox->waitingGetters() != getters && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mailbox->waitingGetters() == getters;
  };
  // Two connections in the binding: a get waits on one while another call opens the second,
  // which then keeps the association (and the registration) alive.
  auto first = std::async(std::launch::async, [&] {
    rpc::GetOut none;
    return Get(*b, reg.module, 300, &none);
  });
  ASSERT_TRUE(waitFor(1));
  ASSERT_EQ(Get(*b, reg.module, 0, &got), RPC_S_OK);
  EXPECT_EQ(got.result, AGENT_E_TIMEOUT);
  EXPECT_EQ(first.get(), RPC_S_OK);
  // A get that outlives its client's patience.
  auto gaveUp = std::async(std::launch::async, [&] {
    rpc::GetOut never;
    return Get(*b, reg.module, 60000, &never);
  });
  ASSERT_TRUE(waitFor(1));
  StatusCode res = 0;
  EXPECT_EQ(gaveUp.get(), platform::lrpc::RPC_S_CALL_CANCELLED);
  ASSERT_TRUE(waitFor(0));
  ASSERT_EQ(Post(*b, reg.module, kOid, &res), RPC_S_OK);
  ASSERT_EQ(res, AGENT_S_OK);
  ASSERT_EQ(Get(*b, reg.module, 0, &got), RPC_S_OK);
  EXPECT_EQ(got.result, AGENT_S_OK);
  EXPECT_EQ(got.messageId, 0x24000003u);
}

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

// ---- A pump's round: reply, then a batch of messages ------------------------------------------

// Polls for a state for up to a minute.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const char kSender[] = "1.2.3.5";

// A pump's rounds as its client makes them, over local RPC: the module kOid registered through
// the interface, and messages to it from kSender, registered in the core.
class ServedPump : public InProcessBroker {
 protected:
  void SetUp() override {
    InProcessBroker::SetUp();
    binding_ = Bind();
    ASSERT_NE(binding_, nullptr);
    rpc::RegisterOut reg;
    ASSERT_EQ(Register(*binding_, kOid, &reg), RPC_S_OK);
    ASSERT_EQ(reg.result, AGENT_S_OK);
    module_ = reg.module;
    ASSERT_EQ(BrokerRegisterModule(core_, false, sizeof kSender, kSender, &from_), AGENT_S_OK);
    ASSERT_EQ(core_.registry().waitForRecipient(kOid, &box_, 0), AGENT_S_OK);
  }
  void TearDown() override {
    binding_.reset();
    InProcessBroker::TearDown();
  }

  StatusCode PostTo(MessageId id, const std::vector<std::uint8_t>& data = {0}) {
    return BrokerPostMessage(core_, from_, sizeof kOid, kOid,
                             static_cast<std::int32_t>(data.size()), data.data(), id, 1000);
  }

  rpc::ReplyAndGetOut Round(std::int32_t timeoutMs, std::int32_t maxMessages,
                            const rpc::ReplyAndGetIn* reply = nullptr) {
    rpc::ReplyAndGetIn args;
    if (reply != nullptr) args = *reply;
    args.module = module_;
    args.timeoutMs = timeoutMs;
    args.maxMessages = maxMessages;
    rpc::ReplyAndGetOut res;
    res.result = 0x7777;
    Writer w;
    args.Encode(w);
    std::vector<std::uint8_t> out;
    const RpcStatus st = binding_->Call(rpc::kOpReplyAndGetMessages, w, &out);
    EXPECT_EQ(st, RPC_S_OK);
    Reader r(out);
    if (st == RPC_S_OK) {
      EXPECT_TRUE(res.Decode(r));
    }
    return res;
  }

  std::unique_ptr<Binding> binding_;
  std::uint64_t module_ = 0;
  ModuleHandle from_ = kInvalidModuleHandle;
  MailboxRef box_;
};

std::vector<MessageId> Ids(const rpc::ReplyAndGetOut& res) {
  std::vector<MessageId> ids;
  for (const rpc::GetOut& m : res.messages) ids.push_back(m.messageId);
  return ids;
}

TEST_F(ServedPump, BatchKeepsThePriorityOrderAndEndsWithAMessageThatNeedsAReply) {
  // Priority in the top four bits: 0x1... before 0x2... .
  ASSERT_EQ(PostTo(0x20000001), AGENT_S_OK);
  ASSERT_EQ(PostTo(0x10000002), AGENT_S_OK);
  ASSERT_EQ(PostTo(0x20000003), AGENT_S_OK);
  const std::uint8_t question[] = {'q', '?'};
  auto sender = std::async(std::launch::async, [&] {
    std::int32_t size = 0;
    std::vector<std::uint8_t> response;
    StatusCode status = 0;
    const StatusCode st = BrokerSendMessage(core_, from_, sizeof kOid, kOid, sizeof question,
                                            question, &size, &response, 0x10000004, 60000,
                                            &status);
    return std::make_pair(st, std::string(response.begin(), response.end()) + "/" +
                                  std::to_string(status));
  });
  ASSERT_TRUE(Eventually([&] { return box_->queuedCount() == 4; }));
  ASSERT_EQ(PostTo(0x10000005), AGENT_S_OK);

  rpc::ReplyAndGetOut first = Round(1000, rpc::kMaxMessagesPerGet);
  ASSERT_EQ(first.result, AGENT_S_OK);
  EXPECT_EQ(first.replyResult, AGENT_S_OK);  // nothing to reply
  // The sent message ends the batch although more are queued.
  ASSERT_EQ(Ids(first), (std::vector<MessageId>{0x10000002, 0x10000004}));
  const rpc::GetOut& asked = first.messages.back();
  EXPECT_EQ(asked.needsReply, 1);
  EXPECT_GT(asked.deliveryNumber, 0);
  EXPECT_EQ(first.messages.front().needsReply, 0);
  EXPECT_EQ(first.messages.front().deliveryNumber, kNoDeliveryNumber);
  EXPECT_EQ(asked.data, std::vector<std::uint8_t>(question, question + sizeof question));
  EXPECT_EQ(asked.senderOid, std::vector<std::uint8_t>(kSender, kSender + sizeof kSender));

  // The reply travels with the next get and releases the sender.
  const std::uint8_t answer[] = {'a', '!'};
  rpc::ReplyAndGetIn reply;
  reply.hasReply = 1;
  reply.dataSize = sizeof answer;
  reply.data = answer;
  reply.deliveryNumber = asked.deliveryNumber;
  reply.status = 0x20000007;
  rpc::ReplyAndGetOut second = Round(1000, rpc::kMaxMessagesPerGet, &reply);
  EXPECT_EQ(second.replyResult, AGENT_S_OK);
  ASSERT_EQ(second.result, AGENT_S_OK);
  EXPECT_EQ(Ids(second), (std::vector<MessageId>{0x10000005, 0x20000001, 0x20000003}));
  const auto sent = sender.get();
  EXPECT_EQ(sent.first, AGENT_S_OK);
  EXPECT_EQ(sent.second, "a!/" + std::to_string(0x20000007));

  // The same number again: no longer pending, answered as a lone reply would be.
  const rpc::ReplyAndGetOut third = Round(0, rpc::kMaxMessagesPerGet, &reply);
  EXPECT_EQ(third.replyResult, AGENT_E_UNKNOWN_NUMBER);
  EXPECT_EQ(third.result, AGENT_E_TIMEOUT);
  EXPECT_TRUE(third.messages.empty());
}

TEST_F(ServedPump, AReplyThatFailsStillGets) {
  ASSERT_EQ(PostTo(0x20000001), AGENT_S_OK);
  const std::uint8_t byte = 1;
  struct Case {
    const char* name;
    DeliveryNumber number;
    const std::uint8_t* data;
    StatusCode expected;
  } cases[] = {
      {"unknown number", 4242, &byte, AGENT_E_UNKNOWN_NUMBER},
      {"a posted message's number", kNoDeliveryNumber, &byte, AGENT_E_UNKNOWN_NUMBER},
  };
  for (const Case& c : cases) {
    rpc::ReplyAndGetIn reply;
    reply.hasReply = 1;
    reply.dataSize = 1;
    reply.data = std::span<const std::uint8_t>(c.data, 1);
    reply.deliveryNumber = c.number;
    ASSERT_EQ(PostTo(0x20000002), AGENT_S_OK);
    const rpc::ReplyAndGetOut res = Round(1000, 1, &reply);
    EXPECT_EQ(res.replyResult, c.expected) << c.name;
    EXPECT_EQ(res.result, AGENT_S_OK) << c.name;
    EXPECT_EQ(res.messages.size(), 1u) << c.name;
  }
}

TEST_F(ServedPump, TimeoutAndBatchLimits) {
  // An empty queue: the first get waits its time and fails as a get does.
  const auto start = std::chrono::steady_clock::now();
  rpc::ReplyAndGetOut res = Round(50, rpc::kMaxMessagesPerGet);
  EXPECT_EQ(res.result, AGENT_E_TIMEOUT);
  EXPECT_TRUE(res.messages.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

  // Counts: asked for more than the most, for none, for a few.
  for (std::int32_t i = 0; i < rpc::kMaxMessagesPerGet + 10; ++i)
    ASSERT_EQ(PostTo(0x20000000u + static_cast<MessageId>(i)), AGENT_S_OK);
  struct Case {
    std::int32_t asked;
    std::size_t taken;
  } cases[] = {{1000, rpc::kMaxMessagesPerGet}, {0, 1}, {-5, 1}, {3, 3}};
  MessageId next = 0x20000000u;
  for (const Case& c : cases) {
    res = Round(0, c.asked);
    ASSERT_EQ(res.result, AGENT_S_OK) << c.asked;
    ASSERT_EQ(res.messages.size(), c.taken) << c.asked;
    for (const rpc::GetOut& m : res.messages) EXPECT_EQ(m.messageId, next++);
  }
  // What is left comes in one batch; then the queue is empty.
  res = Round(0, rpc::kMaxMessagesPerGet);
  EXPECT_EQ(res.messages.size(), 10u - 5u);
  EXPECT_EQ(Round(0, rpc::kMaxMessagesPerGet).result, AGENT_E_TIMEOUT);

  // Bytes: a batch takes no further message once it holds kGetBatchBytes of data.
  const std::vector<std::uint8_t> big(rpc::kGetBatchBytes / 2 + 1, 0x5A);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PostTo(0x20000100, big), AGENT_S_OK);
  res = Round(0, rpc::kMaxMessagesPerGet);
  ASSERT_EQ(res.messages.size(), 2u);
  EXPECT_EQ(res.messages[1].data, big);
  EXPECT_EQ(Round(0, rpc::kMaxMessagesPerGet).messages.size(), 1u);
}

TEST_F(ServedPump, AMailboxClosingMidBatchLosesNothingTaken) {
  // The mailbox closes while batches are taken: every message handed over is whole, in order,
  // none twice; after the close every round fails with no message.
  constexpr std::uint32_t kPosts = 900;
  for (std::uint32_t i = 0; i < kPosts; ++i) {
    std::vector<std::uint8_t> data(4);
    std::memcpy(data.data(), &i, 4);
    ASSERT_EQ(PostTo(0x20000001, data), AGENT_S_OK);
  }
  std::atomic<bool> firstBatch{false};
  auto pump = std::async(std::launch::async, [&] {
    std::vector<std::uint32_t> seen;
    StatusCode last = AGENT_S_OK;
    for (;;) {
      const rpc::ReplyAndGetOut res = Round(1000, 7);
      if (!StatusSucceeded(res.result)) {
        EXPECT_TRUE(res.messages.empty());
        last = res.result;
        break;
      }
      EXPECT_FALSE(res.messages.empty());
      for (const rpc::GetOut& m : res.messages) {
        std::uint32_t n = UINT32_MAX;
        EXPECT_EQ(m.data.size(), 4u);
        if (m.data.size() == 4) std::memcpy(&n, m.data.data(), 4);
        seen.push_back(n);
      }
      firstBatch = true;
    }
    return std::make_pair(last, seen);
  });
  ASSERT_TRUE(Eventually([&] { return firstBatch.load(); }));
  ASSERT_EQ(core_.unregisterByOid(kOid), AGENT_S_OK);
  const auto [last, seen] = pump.get();
  // Closed while waiting, closed at entry, or the registration already gone: all end a pump.
  EXPECT_TRUE(last == AGENT_E_NOT_FOUND || last == AGENT_E_STOPPING || last == AGENT_E_INVALID_ARG)
      << std::hex << last;
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), kPosts);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
}


// A message without data, as a get over the interface hands it over: no data, the sender's
// identifier with its NUL, no delivery number.
TEST_F(ServedPump, EmptyDataIsAMessageWithoutData) {
  const std::uint8_t* nonNull = reinterpret_cast<const std::uint8_t*>("");
  ASSERT_EQ(BrokerPostMessage(core_, from_, sizeof kOid, kOid, 0, nonNull, 0x24000002, 100, 65533),
            AGENT_S_OK);
  rpc::GetOut got;
  ASSERT_EQ(Get(*binding_, module_, 0, &got), RPC_S_OK);
  ASSERT_EQ(got.result, AGENT_S_OK);
  EXPECT_EQ(got.senderUser, 65533u);  // the poster's user, as the kernel reported it
  EXPECT_EQ(got.messageId, 0x24000002u);
  EXPECT_EQ(got.dataSize, 0);
  EXPECT_TRUE(got.data.empty());
  EXPECT_EQ(got.deliveryNumber, kNoDeliveryNumber);
  EXPECT_EQ(got.needsReply, 0);
  EXPECT_EQ(got.senderSize, static_cast<std::int32_t>(sizeof kSender));
  EXPECT_EQ(got.senderOid, std::vector<std::uint8_t>(kSender, kSender + sizeof kSender));
}

}  // namespace
}  // namespace broker
