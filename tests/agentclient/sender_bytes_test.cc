// Decisions on who sent a message, tested with senders that no real broker delivers any more: a
// stand-in broker in this process serves the broker interface and stamps messages with whatever
// sender bytes a test names ("1.3.6.1.4.1.7392.11.01.15" beside "1.3.6.1.4.1.7392.11.1.15"). The
// modules under test (agentlib's pump, the policy client, the management agent's modules) see it
// as their broker; each must decide on the bytes delivered, never on a respelled identifier.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "broker/wire/broker_interface.h"
#include "common/agentclient/policy_client.h"
#include "gtest/gtest.h"
#include "platform/base/base.h"
#include "platform/base/mutex.h"
#include "platform/lrpc/lrpc.h"
#include "suite/programs/mgmtagent/agent_controller.h"
#include "suite/programs/mgmtagent/policy_manager.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentclient_test {
namespace {

namespace rpc = broker::rpc;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::ServerCall;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;
using Clock = std::chrono::steady_clock;

// Aliases of the policy manager's identifier, each a spelling a lenient parser reads as it.
const char* const kManagerAliases[] = {
    "1.3.6.1.4.1.7392.11.01.15", "1.3.6.1.4.1.7392.011.1.15", "01.3.6.1.4.1.7392.11.1.15",
    "1.3.6.1.4.1.7392.11.1.15.", "1.3.6.1.4.1.7392.11.1..15"};
// Aliases that land under the suite's root when respelled, but are not under it as bytes.
const char* const kSuiteAliases[] = {"1.3.6.1.4.1.7392.11.01.90", "1.3.6.1.4.1.7392.011.1.90",
                                     "01.3.6.1.4.1.7392.11.1.77"};

struct Reply {
  StatusCode status = 0;
  std::vector<uint8_t> data;
};

// A broker stand-in: registers anything, hands each module the messages a test queues for it
// (with the sender bytes the test chose), and keeps what modules send or post.
class FakeBroker {
 public:
  bool Start() {
    platform::lrpc::InterfaceSpec spec;
    spec.id = rpc::BrokerInterfaceId();
    spec.procedures.resize(rpc::kOpCount);
    spec.procedures[rpc::kOpRegisterModule] = [this](ServerCall& c, Reader& in, Writer& out) {
      return OnRegister(c, in, out);
    };
    spec.procedures[rpc::kOpUnregisterModule] = [](ServerCall& c, Reader& in, Writer& out) {
      rpc::UnregisterIn args;
      if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
      c.DestroyContext(args.module, rpc::kModuleContextKind);
      rpc::UnregisterOut res;
      res.result = AGENT_S_OK;
      res.Encode(out);
      return RPC_S_OK;
    };
    spec.procedures[rpc::kOpSendMessage] = [](ServerCall&, Reader& in, Writer& out) {
      rpc::SendIn args;
      if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
      rpc::SendOut res;
      res.result = AGENT_E_NOT_FOUND;  // nobody else is there
      res.Encode(out);
      return RPC_S_OK;
    };
    spec.procedures[rpc::kOpPostMessage] = [](ServerCall&, Reader& in, Writer& out) {
      rpc::PostIn args;
      if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
      rpc::PostOut res;
      res.result = AGENT_E_NOT_FOUND;
      res.Encode(out);
      return RPC_S_OK;
    };
    spec.procedures[rpc::kOpGetMessage] = [this](ServerCall& c, Reader& in, Writer& out) {
      return OnGet(c, in, out);
    };
    spec.procedures[rpc::kOpReplyMessage] = [this](ServerCall&, Reader& in, Writer& out) {
      rpc::ReplyIn args;
      if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
      {
        platform::MutexLock lock(&mutex_);
        replies_[args.deliveryNumber] = {args.status,
                                         std::vector<uint8_t>(args.data.begin(), args.data.end())};
      }
      changed_.SignalAll();
      rpc::ReplyOut res;
      res.result = AGENT_S_OK;
      res.Encode(out);
      return RPC_S_OK;
    };
    return server_.UseEndpoint(rpc::kBrokerEndpoint, platform::lrpc::AllowEveryone()) ==
               RPC_S_OK &&
           server_.RegisterInterface(std::move(spec)) == RPC_S_OK &&
           server_.Listen(4, 100) == RPC_S_OK;
  }
  void Stop() {
    {
      platform::MutexLock lock(&mutex_);
      stopping_ = true;
    }
    changed_.SignalAll();
    if (server_.StopListening() == RPC_S_OK) server_.WaitServerListen();
  }

  // Hands `to` a sent message from `sender` and waits (a minute at most) for its reply.
  bool Deliver(const std::string& to, const std::string& sender, MessageId id,
               std::vector<uint8_t> data, Reply* reply) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    platform::MutexLock lock(&mutex_);
    while (registered_.count(to) == 0) {
      if (!changed_.WaitUntil(&mutex_, deadline)) return false;
    }
    const DeliveryNumber number = next_number_++;
    queues_[to].push_back({sender, id, std::move(data), number});
    changed_.SignalAll();
    while (replies_.count(number) == 0) {
      if (!changed_.WaitUntil(&mutex_, deadline)) return false;
    }
    *reply = replies_[number];
    return true;
  }

 private:
  struct Queued {
    std::string sender;
    MessageId id;
    std::vector<uint8_t> data;
    DeliveryNumber number;
  };
  struct Context {
    std::string oid;
  };

  RpcStatus OnRegister(ServerCall& c, Reader& in, Writer& out) {
    rpc::RegisterIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    auto context = std::make_shared<Context>();
    context->oid = rpc::OidFromWire(args.oid);
    {
      platform::MutexLock lock(&mutex_);
      registered_.insert(context->oid);
    }
    changed_.SignalAll();
    rpc::RegisterOut res;
    res.module = c.CreateContext(rpc::kModuleContextKind, context);
    res.result = AGENT_S_OK;
    res.Encode(out);
    return RPC_S_OK;
  }

  RpcStatus OnGet(ServerCall& c, Reader& in, Writer& out) {
    rpc::GetIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    std::shared_ptr<Context> context;
    if (RpcStatus st = c.Lookup(args.module, rpc::kModuleContextKind, &context); st != RPC_S_OK)
      return st;
    rpc::GetOut res;
    res.result = AGENT_E_TIMEOUT;
    {
      const auto deadline = Clock::now() + std::chrono::milliseconds(args.timeoutMs);
      platform::MutexLock lock(&mutex_);
      auto& queue = queues_[context->oid];
      while (queue.empty() && !stopping_ && changed_.WaitUntil(&mutex_, deadline)) {
      }
      if (stopping_) {
        res.result = AGENT_E_STOPPING;
      } else if (!queue.empty()) {
        Queued q = std::move(queue.front());
        queue.pop_front();
        res.senderOid = rpc::OidWireBytes(q.sender);
        res.senderSize = static_cast<int32_t>(res.senderOid.size());
        res.data = std::move(q.data);
        res.dataSize = static_cast<int32_t>(res.data.size());
        res.messageId = q.id;
        res.deliveryNumber = q.number;
        res.needsReply = 1;
        res.result = AGENT_S_OK;
      }
    }
    res.Encode(out);
    return RPC_S_OK;
  }

  platform::lrpc::Server server_;
  platform::Mutex mutex_;
  platform::CondVar changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::set<std::string> registered_ GUARDED_BY(mutex_);
  std::map<std::string, std::deque<Queued>> queues_ GUARDED_BY(mutex_);
  std::map<DeliveryNumber, Reply> replies_ GUARDED_BY(mutex_);
  DeliveryNumber next_number_ GUARDED_BY(mutex_) = 1;
};

class SenderBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
  }
  void TearDown() override {
    MVMAUninitialize();
    broker_.Stop();
  }

  Reply Deliver(const std::string& to, const std::string& sender, MessageId id,
                std::vector<uint8_t> data = {}) {
    Reply reply;
    EXPECT_TRUE(broker_.Deliver(to, sender, id, std::move(data), &reply)) << to << " " << sender;
    return reply;
  }

  testing_support::TempMachineRoot root_;
  FakeBroker broker_;
};

// A change notice with one entry, 1.2.
const std::vector<uint8_t> kNotice = {1, 0, 0, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0};

TEST_F(SenderBytesTest, AChangeNoticeCountsOnlyFromTheManagersOwnBytes) {
  // What the client's pump saw of each notice: the sender's bytes, and whether agentlib made a
  // handle for it (only when the handle keeps the bytes as they are).
  platform::Mutex mutex;
  std::string seen_sender;
  MVMA_STATUS seen_handle = 0;
  TestModule client;
  ASSERT_EQ(client.Start("1.2.3.5", [&](MVMA_MESSAGE m) -> MVMA_STATUS {
    const char* sender = MVMAGetSenderBuffer(m);
    QMPHANDLE id = nullptr;
    QmpCreatePolicyOID("1", &id);
    const MVMA_STATUS as_handle = MVMAGetSender(m, id);
    char text[128] = {};
    QmpGetOID(id, text, sizeof text);
    QmpClose(id);
    {
      platform::MutexLock lock(&mutex);
      seen_sender = sender != nullptr ? sender : "(null)";
      seen_handle = as_handle == AGENT_S_OK && seen_sender != text ? AGENT_E_BAD_FORMAT
                                                                    : as_handle;
    }
    PolicyChangeCursor cursor;
    return PolicyChangeBegin(m, &cursor) == 0 ? AGENT_S_OK : AGENT_E_INVALID_CALL;
  }), AGENT_S_OK);
  for (const char* alias : kManagerAliases) {
    EXPECT_EQ(Deliver("1.2.3.5", alias, POLICY_MSG_CHANGED, kNotice).status, AGENT_E_INVALID_CALL)
        << alias;
    platform::MutexLock lock(&mutex);
    EXPECT_EQ(seen_sender, alias);
    EXPECT_EQ(seen_handle, AGENT_E_FAILED) << alias;
  }
  const std::string manager(agentmsg::kOidPolicyManager);
  EXPECT_EQ(Deliver("1.2.3.5", manager, POLICY_MSG_CHANGED, kNotice).status, AGENT_S_OK);
  {
    platform::MutexLock lock(&mutex);
    EXPECT_EQ(seen_sender, manager);
    EXPECT_EQ(seen_handle, AGENT_S_OK);
  }
  client.Stop();
}

TEST_F(SenderBytesTest, ThePolicyManagerRefusesChangesFromAliases) {
  mgmtagent::PolicyManager manager;
  ASSERT_EQ(manager.Start(), AGENT_S_OK);
  const std::string manager_oid(agentmsg::kOidPolicyManager);
  // Its log names the sender as delivered.
  std::vector<std::string> refused;
  for (const char* alias : kSuiteAliases) {
    for (MessageId id : {POLICY_MSG_SET, POLICY_MSG_GROUP_SET, POLICY_MSG_IMPORT_FILE}) {
      const Reply r = Deliver(manager_oid, alias, id, {1, 2, 3, 4});
      if (r.status != AGENT_E_INVALID_CALL) refused.push_back(std::string(alias) + " let through");
    }
  }
  // The suite's own module, by its exact bytes, gets as far as the store (there is none here).
  const Reply ok = Deliver(manager_oid, "1.3.6.1.4.1.7392.11.1.90", POLICY_MSG_SET, {1, 2, 3, 4});
  EXPECT_TRUE(refused.empty()) << refused.front();
  EXPECT_EQ(ok.status, AGENT_S_OK);
  std::ifstream in(mgmtagent::PolicyManager::LogPath());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("change refused from 1.3.6.1.4.1.7392.11.01.90"), std::string::npos)
      << log.str();
  manager.Stop();
}

TEST_F(SenderBytesTest, TheControllerRecordsTheSenderAsDelivered) {
  mgmtagent::AgentController controller;
  ASSERT_EQ(controller.Start(), AGENT_S_OK);
  const std::string controller_oid(agentmsg::kOidAgentController);
  EXPECT_EQ(Deliver(controller_oid, "1.3.6.1.4.1.7392.11.01.14", AGENT_MSG_MODULE_STARTED).status,
            AGENT_S_OK);
  std::ifstream in(mgmtagent::AgentController::LogPath());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(" started 1.3.6.1.4.1.7392.11.01.14\n"), std::string::npos) << log.str();
  EXPECT_EQ(controller.StartedModules(), std::set<std::string>{"1.3.6.1.4.1.7392.11.01.14"});
  controller.Stop();
}

TEST_F(SenderBytesTest, OnlyTheControllersOwnStopEndsAnAgentModule) {
  mgmtagent::PolicyManager manager;
  ASSERT_EQ(manager.Start(), AGENT_S_OK);
  const std::string manager_oid(agentmsg::kOidPolicyManager);
  for (const char* alias : {"1.3.6.1.4.1.7392.11.01.22", "1.3.6.1.4.1.7392.11.1.22.",
                            "1.3.6.1.4.1.7392.11.1.90"}) {
    EXPECT_EQ(Deliver(manager_oid, alias, AGENT_MSG_STOP).status, AGENT_E_INVALID_CALL) << alias;
  }
  EXPECT_TRUE(manager.running());
  EXPECT_EQ(Deliver(manager_oid, std::string(agentmsg::kOidAgentController), AGENT_MSG_STOP).status,
            AGENT_S_OK);
  EXPECT_TRUE(testing_support::PollUntil([&] { return !manager.running(); },
                                         std::chrono::milliseconds(10)));
  manager.Stop();
}

}  // namespace
}  // namespace agentclient_test
