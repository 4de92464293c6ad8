// The authentication RPC interface against real peers: other processes, as root and as an
// unprivileged user, reach the agent's endpoint under the test's machine root.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/agent_log.h"
#include "auth/agent/client_record.h"
#include "auth/agent/live_clients.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "platform/security/security.h"
#include "platform/version/version.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kSomeoneElse = 1000;

// Every log line of the agent, for the checks on what it says.
class LogCapture {
 public:
  LogCapture() {
    SetLogCaptureForTesting([this](uint32_t, const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(text);
    });
  }
  ~LogCapture() { SetLogCaptureForTesting(nullptr); }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

uint32_t CallNone(const Caller& c, uint64_t handle) {
  platform::lrpc::Writer in;
  in.ContextHandle(handle);
  in.String("why");
  in.U32(1);
  std::vector<uint8_t> reply;
  if (c(kSetExplanation, in, &reply) != 0 || reply.size() < 4) return 0xFFFFFFFF;
  return reply[0];
}

const TraceEntry kRefusal{CREDWARDEN_NOT_ALLOWED, "error: Authentication: Not Authenticated"};

TEST(CredwardenRpc, AccessRulesAgainstRealPeers) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  Peer system_peer(0);
  Peer nobody_peer(kNobody);
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  LogCapture log;

  struct Row {
    const char* who;
    bool as_nobody;
    const char* identifier;
    std::optional<uid_t> interactive;  // at the time of the calls
    bool u_allowed;
    bool ua_allowed;
    int u_log;  // the refusal's log number, -1 when allowed
    int ua_log;
  };
  const std::vector<Row> rows = {
      {"root ordinary", false, "1.3.6.1.4.1.7392.99", kSomeoneElse, false, false, 3, 0},
      {"root ordinary, nobody logged on", false, "1.3.6.1.4.1.7392.98", std::nullopt, false, false,
       1, 1},
      {"root party", false, kAuthPartyIdentifier, kSomeoneElse, false, true, 3, -1},
      {"root party, nobody logged on", false, kAuthPartyIdentifier, std::nullopt, false, true, 1,
       -1},
      {"root hook", false, kLogonHookIdentifier, kSomeoneElse, true, true, -1, -1},
      {"root netprov", false, kNetworkProviderIdentifier, kSomeoneElse, true, true, -1, -1},
      {"65534 interactive", true, "1.3.6.1.4.1.7392.99", kNobody, true, true, -1, -1},
      {"65534 not interactive", true, "1.3.6.1.4.1.7392.99", kSomeoneElse, false, false, 3, 7},
      {"65534 party identifier", true, kAuthPartyIdentifier, kSomeoneElse, false, false, 3, 7},
      {"65534 hook identifier", true, kLogonHookIdentifier, kSomeoneElse, false, false, 3, 7},
  };
  for (auto flavor : {platform::WindowsFlavor::kNT5, platform::WindowsFlavor::kWin9x}) {
    platform::ScopedWindowsFlavor branch(flavor);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.who) +
                   (flavor == platform::WindowsFlavor::kWin9x ? " (9x)" : " (NT5)"));
      Caller c = row.as_nobody ? nobody_peer.caller() : system_peer.caller();
      InitResult init;
      {
        // The endpoint admits the unprivileged peer only while it is the interactive user.
        platform::ScopedInteractiveUserForTesting console(kNobody);
        init = Initialize(c, row.identifier);
      }
      ASSERT_EQ(init.result, CREDWARDEN_OK);
      platform::ScopedInteractiveUserForTesting console(row.interactive);

      log.Clear();
      EXPECT_EQ(CallSimple(c, kGetKeyIdList, init.handle),
                row.u_allowed ? CREDWARDEN_NO_FUNCTION : CREDWARDEN_NOT_ALLOWED);
      if (!row.u_allowed) {
        EXPECT_EQ(GetErrorTrace(c, init.handle), std::vector<TraceEntry>{kRefusal});
        EXPECT_TRUE(log.Has(std::to_string(row.u_log) +
                            ": user is not authenticated, access denied"));
      } else {
        // This operation's absence leaves no trace entry.
        EXPECT_TRUE(GetErrorTrace(c, init.handle).empty());
      }
      log.Clear();
      EXPECT_EQ(CallSimple(c, kGetKeyContextByUsage, init.handle, {1, 2, 3}),
                row.ua_allowed ? CREDWARDEN_NO_FUNCTION : CREDWARDEN_NOT_ALLOWED);
      if (!row.ua_allowed) {
        EXPECT_EQ(GetErrorTrace(c, init.handle), std::vector<TraceEntry>{kRefusal});
        EXPECT_TRUE(log.Has(std::to_string(row.ua_log) +
                            ": user is not authenticated, access denied"));
      } else {
        // The PIN query comes first and is missing without a provider.
        EXPECT_EQ(GetErrorTrace(c, init.handle),
                  (std::vector<TraceEntry>{{0, "error: function: credwarden_query_pin not found "
                                               "(not exported by provider)"}}));
      }
      EXPECT_EQ(CallSimple(c, kGetStatus, init.handle), CREDWARDEN_NO_FUNCTION);
      EXPECT_EQ(CallNone(c, init.handle), CREDWARDEN_OK);
      std::vector<uint8_t> usage;
      CallSimple(c, kGetUsage, init.handle, {}, &usage);
      ASSERT_EQ(usage.size(), 4u);
      // Only a hook or network provider granted to the system account fills the hook slot.
      const bool hook_kind = !row.as_nobody && (std::string(row.identifier) ==
                                                    kLogonHookIdentifier ||
                                                std::string(row.identifier) ==
                                                    kNetworkProviderIdentifier);
      EXPECT_EQ(usage[0], hook_kind ? 2 : 0);
      EXPECT_EQ(Uninitialize(c, init.handle), CREDWARDEN_OK);
      // The slot is kept for the next hook client of the process; empty it between rows.
      agent.RunOnMain([&] { agent.queue()->set_hook_state(nullptr); });
    }
  }
}

// gina_notify without user bytes.
uint32_t Notify(const Caller& c, uint64_t handle, uint32_t flags) {
  platform::lrpc::Writer in;
  in.ContextHandle(handle);
  in.U32(flags);
  in.Bytes(nullptr, 0);
  in.U32(0);
  in.U32(0);
  std::vector<uint8_t> reply;
  if (c(kGinaNotify, in, &reply) != 0 || reply.size() < 4) return 0xFFFFFFFF;
  platform::lrpc::Reader r(reply);
  uint32_t result = 0;
  r.U32(&result);
  return result;
}

// An unprivileged user at the console who connects with the identifier of the logon hook, the
// network provider or the authentication party is an ordinary client: while it stays connected,
// the system account still connects as that kind and acts as it.
TEST(CredwardenRpc, UngrantedKindIdentifierHoldsNothingAgainstTheSystemAccount) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  Peer system_peer(0);
  Peer nobody_peer(kNobody);
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  using Act = std::function<uint32_t(const Caller&, uint64_t)>;
  struct Row {
    const char* identifier;
    Act act;              // something only the kind may do
    uint32_t as_the_kind;  // its answer for the kind
  };
  const std::vector<Row> rows = {
      {kLogonHookIdentifier,
       [](const Caller& c, uint64_t h) { return CallSimple(c, kGinaInitHook, h); }, CREDWARDEN_OK},
      {kNetworkProviderIdentifier, [](const Caller& c, uint64_t h) { return Notify(c, h, 0x10); },
       CREDWARDEN_OK},
      // No provider here: an admitted party gets as far as the missing PIN query.
      {kAuthPartyIdentifier,
       [](const Caller& c, uint64_t h) { return CallSimple(c, kGetKeyContextByUsage, h, {1, 2, 3}); },
       CREDWARDEN_NO_FUNCTION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identifier);
    InitResult squatter;
    {
      platform::ScopedInteractiveUserForTesting console(kNobody);
      squatter = Initialize(nobody_peer.caller(), row.identifier);
    }
    ASSERT_EQ(squatter.result, CREDWARDEN_OK);
    platform::ScopedInteractiveUserForTesting console(kSomeoneElse);
    InitResult system = Initialize(system_peer.caller(), row.identifier);
    ASSERT_EQ(system.result, CREDWARDEN_OK);
    EXPECT_NE(system.handle, 0u);
    EXPECT_EQ(row.act(system_peer.caller(), system.handle), row.as_the_kind);
    // The unprivileged client stays connected, and stays ordinary.
    std::string version;
    EXPECT_EQ(GetVersion(nobody_peer.caller(), squatter.handle, &version), CREDWARDEN_OK);
    EXPECT_EQ(row.act(nobody_peer.caller(), squatter.handle), CREDWARDEN_NOT_ALLOWED);
    EXPECT_EQ(Uninitialize(system_peer.caller(), system.handle), CREDWARDEN_OK);
    EXPECT_EQ(Uninitialize(nobody_peer.caller(), squatter.handle), CREDWARDEN_OK);
    agent.RunOnMain([&] { agent.queue()->set_hook_state(nullptr); });
  }
}

TEST(CredwardenRpc, UnprivilegedCallerOutsideTheConsoleCannotBind) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  Peer nobody_peer(kNobody);
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  for (auto flavor : {platform::WindowsFlavor::kNT5, platform::WindowsFlavor::kWin9x}) {
    platform::ScopedWindowsFlavor branch(flavor);
    platform::ScopedInteractiveUserForTesting console(kSomeoneElse);
    EXPECT_EQ(Initialize(nobody_peer.caller(), "1.2.3").result,
              0xFFFF0000u | platform::lrpc::RPC_S_ACCESS_DENIED);
  }
}

TEST(CredwardenRpc, ConnectCasesAndHandlesAfterwards) {
  testing_support::TempMachineRoot root;
  Peer first(0);
  Peer second(0);
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  platform::ScopedInteractiveUserForTesting console(kSomeoneElse);
  const std::string id = "1.3.6.1.4.1.7392.50";

  InitResult a = Initialize(first.caller(), id, "2.00.125", 111);
  ASSERT_EQ(a.result, CREDWARDEN_OK);
  ASSERT_NE(a.handle, 0u);
  // The same process again: 15 and a handle to the first client.
  InitResult again = Initialize(first.caller(), id, "x", 111);
  EXPECT_EQ(again.result, CREDWARDEN_ALREADY_INITIALIZED);
  ASSERT_NE(again.handle, 0u);
  std::string version;
  EXPECT_EQ(GetVersion(first.caller(), again.handle, &version), CREDWARDEN_OK);
  EXPECT_EQ(version, "2.00.158");
  // Another process: 16 and no handle, also when it repeats the first one's process id.
  for (uint32_t claimed : {222u, 111u, static_cast<uint32_t>(first.pid())}) {
    InitResult other = Initialize(second.caller(), id, "2.00.125", claimed);
    EXPECT_EQ(other.result, CREDWARDEN_NOT_ALLOWED) << claimed;
    EXPECT_EQ(other.handle, 0u);
  }
  // Once the first process has gone (killed), the second connects; the old client was run down.
  first.Kill();
  ASSERT_TRUE(testing_support::PollUntil([&] {
    size_t n = 0;
    agent.RunOnMain([&] { n = agent.handler().clients().size(); });
    return n == 0;
  }));
  InitResult b = Initialize(second.caller(), id, "2.00.125", 222);
  ASSERT_EQ(b.result, CREDWARDEN_OK);

  // After uninitialize: 2 for ordinary procedures, 1 for the version and the trace, 1 again.
  EXPECT_EQ(Uninitialize(second.caller(), b.handle), CREDWARDEN_OK);
  EXPECT_EQ(CallSimple(second.caller(), kGetStatus, b.handle), CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(CallSimple(second.caller(), kGetKeyIdList, b.handle), CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(CallSimple(second.caller(), kRegisterEvent, b.handle, {4}),
            CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(GetVersion(second.caller(), b.handle, &version), CREDWARDEN_ERROR);
  uint32_t trace_result = 0;
  GetErrorTrace(second.caller(), b.handle, &trace_result);
  EXPECT_EQ(trace_result, CREDWARDEN_ERROR);
  EXPECT_EQ(Uninitialize(second.caller(), b.handle), CREDWARDEN_ERROR);
  // The rundown of the released handle changes nothing more.
  second.Drop();
  size_t n = 1;
  agent.RunOnMain([&] { n = agent.handler().clients().size(); });
  EXPECT_EQ(n, 0u);
}

TEST(CredwardenRpc, ExecParamsAnswersOneAndEmptyReplyVersionAndShutdown) {
  testing_support::TempMachineRoot root;
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  Caller c = LocalCaller();
  InitResult init = Initialize(c, "1.3.6.1.4.1.7392.60");
  ASSERT_EQ(init.result, CREDWARDEN_OK);
  // The list may carry a secret: at the loudest settings no log line holds any of it.
  SetLogMask(kLogError | kLogWarning | kLogTrace);
  SetGlobalDebugLevel(9);
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  SetLogCaptureForTesting([&](uint32_t, const std::string& text) {
    std::lock_guard<std::mutex> hold(lines_mutex);
    lines.push_back(text);
  });
  const std::string secret = "PIN-4711-secret";
  platform::lrpc::Writer in;
  in.ContextHandle(init.handle);
  in.Bytes(secret.data(), secret.size());
  in.U32(static_cast<uint32_t>(secret.size()));
  in.U32(64);
  std::vector<uint8_t> reply;
  ASSERT_EQ(c(kExecParams, in, &reply), 0u);
  SetLogCaptureForTesting(nullptr);
  SetGlobalDebugLevel(0);
  SetLogMask(kLogError | kLogWarning);
  for (const std::string& line : lines) EXPECT_EQ(line.find("4711"), std::string::npos) << line;
  platform::lrpc::Reader out(reply);
  uint32_t result = 0, length = 99;
  std::span<const uint8_t> bytes;
  out.U32(&result);
  out.Bytes(&bytes);
  out.U32(&length);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(result, CREDWARDEN_ERROR);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(bytes.empty());
  // shutdown answers nothing and the agent keeps serving.
  ASSERT_EQ(c(kShutdown, platform::lrpc::Writer(), &reply), 0u);
  EXPECT_TRUE(reply.empty());
  std::string version;
  EXPECT_EQ(GetVersion(c, init.handle, &version), CREDWARDEN_OK);
  EXPECT_EQ(version, "2.00.158");
  EXPECT_EQ(CallSimple(c, kRegisterEvent, init.handle, {6}), CREDWARDEN_OK);
}

TEST(CredwardenRpc, ClientSharesLeaveRootItsOwnSlots) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  Peer nobody_peer(kNobody);
  Peer system_peer(0);
  AgentHarness agent;
  ASSERT_TRUE(agent.started());
  platform::ScopedInteractiveUserForTesting console(kNobody);
  Caller c = nobody_peer.caller();
  for (size_t i = 0; i < LiveClients::kSlotsPerUser; ++i)
    ASSERT_EQ(Initialize(c, "1.2.3." + std::to_string(i)).result, CREDWARDEN_OK) << i;
  // Over its share the user is told 1 and nothing is connected.
  InitResult over = Initialize(c, "1.2.3.999");
  EXPECT_EQ(over.result, CREDWARDEN_ERROR);
  EXPECT_EQ(over.handle, 0u);
  // The system account still connects.
  EXPECT_EQ(Initialize(system_peer.caller(), kLogonHookIdentifier).result, CREDWARDEN_OK);
  size_t n = 0;
  agent.RunOnMain([&] { n = agent.handler().clients().size(); });
  EXPECT_EQ(n, LiveClients::kSlotsPerUser + 1);
}

}  // namespace
}  // namespace credwarden::testing

namespace credwarden::testing {
namespace {

TEST(CredwardenRpc, EndpointInUseShutsTheAgentDown) {
  testing_support::TempMachineRoot root;
  platform::lrpc::Server squatter;
  ASSERT_EQ(squatter.UseEndpoint(kEndpoint, platform::lrpc::AllowEveryone()), 0u);
  EventLoop loop;
  std::atomic<int> shutdowns{0};
  std::thread main([&] { loop.Run(); });
  RpcServer server(&loop, nullptr, [&] { ++shutdowns; });
  std::promise<bool> started;
  loop.RegisterTimeout(0, [&] { started.set_value(server.Start()); });
  EXPECT_TRUE(started.get_future().get());
  EXPECT_TRUE(testing_support::PollUntil([&] { return shutdowns.load() == 1; }));
  std::promise<void> stopped;
  loop.RegisterTimeout(0, [&] {
    server.Stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  loop.Stop();
  main.join();
}

}  // namespace
}  // namespace credwarden::testing

namespace credwarden::testing {
namespace {

TEST(CredwardenRpc, InitializeAnswersTwoUntilTheProviderLayerIsUp) {
  testing_support::TempMachineRoot root;
  EventLoop loop;
  std::thread main([&] { loop.Run(); });
  RpcServer server(&loop, nullptr, nullptr);
  std::promise<bool> started;
  loop.RegisterTimeout(0, [&] { started.set_value(server.Start()); });
  ASSERT_TRUE(started.get_future().get());
  ASSERT_TRUE(testing_support::PollUntil([] {
    struct stat st;
    return ::stat(platform::lrpc::EndpointPath(kEndpoint).c_str(), &st) == 0;
  }));
  InitResult init = Initialize(LocalCaller(), "1.3.6.1.4.1.7392.88");
  EXPECT_EQ(init.result, CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(init.handle, 0u);
  std::promise<void> stopped;
  loop.RegisterTimeout(0, [&] {
    server.Stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  loop.Stop();
  main.join();
}

}  // namespace
}  // namespace credwarden::testing
