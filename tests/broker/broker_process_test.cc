// The real msgbroker in a machine root of its own, with modules in other processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "broker/installroot/install_root.h"
#include "broker/wire/broker_interface.h"
#include "broker/wire/testing/raw_call.h"
#include "platform/lrpc/lrpc.h"
#include "platform/registry/registry.h"
#include "platform/window/window.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace {

using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;
namespace rpc = broker::rpc;
using Clock = std::chrono::steady_clock;

// ---- Processes ----------------------------------------------------------------------------------

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    CloseInput();
    if (out_ >= 0) ::close(out_);
  }

  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const std::string& extra : extraEnv) env.push_back(extra);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    return true;
  }

  // The next line of the child's output, without its newline; false at its end or after timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        *line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits for the child to end: its exit code, 128 + signal, or -1 after timeoutMs.
  int Wait(int timeoutMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

bool IsRoot() { return ::geteuid() == 0; }

// ---- Raw broker calls ---------------------------------------------------------------------------

std::unique_ptr<Binding> Bind() {
  std::unique_ptr<Binding> b;
  Binding::Create(rpc::kBrokerEndpoint, rpc::BrokerInterfaceId(), &b);
  return b;
}

using rpc::RawCall;

RpcStatus RawRegister(Binding& b, const std::string& oid, rpc::RegisterOut* res) {
  const auto bytes = rpc::OidWireBytes(oid);
  return RawCall(b, rpc::kOpRegisterModule,
                 rpc::RegisterIn{static_cast<std::int32_t>(bytes.size()), bytes}, res);
}

RpcStatus RawUnregister(Binding& b, std::uint64_t module) {
  return RawCall(b, rpc::kOpUnregisterModule, rpc::UnregisterIn{module},
                 static_cast<rpc::UnregisterOut*>(nullptr));
}

RpcStatus RawGet(Binding& b, std::uint64_t module, std::int32_t timeoutMs, rpc::GetOut* res) {
  return RawCall(b, rpc::kOpGetMessage, rpc::GetIn{module, timeoutMs}, res);
}

RpcStatus RawReply(Binding& b, std::uint64_t module, DeliveryNumber number, StatusCode* result) {
  rpc::ReplyIn in;
  in.module = module;
  in.deliveryNumber = number;
  in.status = AGENT_S_OK;
  rpc::ReplyOut res;
  const RpcStatus st = RawCall(b, rpc::kOpReplyMessage, in, &res);
  if (st != RPC_S_OK) return st;
  *result = res.result;
  return RPC_S_OK;
}

RpcStatus RawSend(Binding& b, std::uint64_t module, const std::string& to,
                  const std::vector<std::uint8_t>& data, std::int32_t timeoutMs,
                  rpc::SendOut* res) {
  const auto bytes = rpc::OidWireBytes(to);
  rpc::SendIn in;
  in.module = module;
  in.oidSize = static_cast<std::int32_t>(bytes.size());
  in.recipientOid = bytes;
  in.dataSize = static_cast<std::int32_t>(data.size());
  in.data = data;
  in.messageId = 0x24000010;
  in.timeoutMs = timeoutMs;
  return RawCall(b, rpc::kOpSendMessage, in, res);
}

// True once the broker answers a registration.
bool WaitServing(int timeoutMs = 20000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    auto b = Bind();
    rpc::RegisterOut res;
    if (b && RawRegister(*b, "1.2.3.999", &res) == RPC_S_OK) {
      if (res.module != 0) RawUnregister(*b, res.module);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---- agentlib helpers ---------------------------------------------------------------------------

struct Oid {
  explicit Oid(const char* text) { QmpCreatePolicyOID(text, &h); }
  ~Oid() { QmpClose(h); }
  Oid(const Oid&) = delete;
  Oid& operator=(const Oid&) = delete;
  QMPHANDLE h = nullptr;
};

MVMA_MODULE RegisterModule(const char* oid, StatusCode* status = nullptr) {
  Oid h(oid);
  MVMA_MODULE module = nullptr;
  const StatusCode st = MVMARegisterModule(&module, h.h);
  if (status != nullptr) *status = st;
  return module;
}

// ---- Fixture ------------------------------------------------------------------------------------

class BrokerProcess : public ::testing::Test {
 protected:
  // Machine state the broker finds at its start.
  virtual void Prepare() {}

  void SetUp() override {
    Prepare();
    ASSERT_TRUE(broker_.Start({MSGBROKER_PATH}, brokerEnv_));
    ASSERT_TRUE(WaitServing());
    ASSERT_EQ(MVMAInitialize(256, 0), AGENT_S_OK);
  }

  void TearDown() override {
    MVMAUninitialize();
    if (broker_.running()) StopBroker();
  }

  // Stops the broker the way the agent controller does; kills it when this process may not.
  void StopBroker(int* exitCode = nullptr) {
    int code = -1;
    if (IsRoot()) {
      Child ctl;
      ASSERT_TRUE(ctl.Start({BROKERCTL_PATH, "stop"}, brokerEnv_));
      EXPECT_EQ(ctl.Wait(), 0);
      code = broker_.Wait();
    }
    if (code == -1) {
      broker_.Signal(SIGKILL);
      broker_.Wait();
    }
    if (exitCode != nullptr) *exitCode = code;
  }

  // A peer that serves `oid`; started and ready.
  void StartServer(Child* peer, const char* oid, const char* replyBytes, const char* status,
                   const char* extra = nullptr) {
    std::vector<std::string> args = {BROKER_PEER_PATH, "serve", oid, replyBytes, status};
    if (extra != nullptr) args.push_back(extra);
    ASSERT_TRUE(peer->Start(args));
    std::string line;
    ASSERT_TRUE(peer->ReadLine(&line));
    ASSERT_EQ(line, "ready");
  }

  testing_support::TempMachineRoot root_;
  std::vector<std::string> brokerEnv_;
  Child broker_;
};

TEST_F(BrokerProcess, SendGetsTheRepliersDataAndStatus) {
  Child server;
  StartServer(&server, "1.2.3.100", "10", "84040005");

  MVMA_MODULE module = RegisterModule("1.2.3.1");
  ASSERT_NE(module, nullptr);
  Oid to("1.2.3.100");
  // With data, and without (an empty array must reach the broker as an empty message).
  for (uint32_t length : {4u, 0u}) {
    MVMA_MESSAGE message = MVMACreateMessage(0x24000001);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(MVMASetMessageData(message, data, length), AGENT_S_OK);
    EXPECT_EQ(MVMASendMessage(module, to.h, message, 10000), 0x84040005u) << length;
    EXPECT_EQ(MVMAGetResponseStatus(message), 0x84040005u);
    ASSERT_EQ(MVMAGetResponseDataSize(message), 10u);
    std::uint8_t reply[10] = {};
    ASSERT_EQ(MVMAGetResponseData(message, reply, sizeof reply), AGENT_S_OK);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reply[i], i);
    MVMADeleteMessage(message);
  }
  EXPECT_EQ(MVMAUnregisterModule(module), AGENT_S_OK);

  // The same on the wire: the transport succeeds, the status is the replier's.
  auto b = Bind();
  rpc::RegisterOut reg;
  ASSERT_EQ(RawRegister(*b, "1.2.3.2", &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);
  rpc::SendOut sent;
  ASSERT_EQ(RawSend(*b, reg.module, "1.2.3.100", {}, 10000, &sent), RPC_S_OK);
  EXPECT_EQ(sent.result, AGENT_S_OK);
  EXPECT_EQ(sent.responseSize, 10);
  EXPECT_EQ(sent.response.size(), 10u);
  EXPECT_EQ(sent.responseStatus, 0x84040005u);

  server.CloseInput();
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line));
  EXPECT_EQ(line, "pump=04000000");
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(BrokerProcess, APostedMessageNeedsNoReplyAndHasNoDeliveryNumber) {
  auto b = Bind();
  rpc::RegisterOut reg;
  ASSERT_EQ(RawRegister(*b, "1.2.3.50", &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);

  Child sender;
  ASSERT_TRUE(sender.Start({BROKER_PEER_PATH, "send", "1.2.3.51", "1.2.3.50", "24000005", "0",
                            "5000", "post"}));
  std::string line;
  ASSERT_TRUE(sender.ReadLine(&line));
  EXPECT_EQ(line, "status=04000000 response=0");
  EXPECT_EQ(sender.Wait(), 0);

  rpc::GetOut got;
  ASSERT_EQ(RawGet(*b, reg.module, 5000, &got), RPC_S_OK);
  ASSERT_EQ(got.result, AGENT_S_OK);
  EXPECT_EQ(got.messageId, 0x24000005u);
  EXPECT_EQ(got.needsReply, 0);
  EXPECT_EQ(got.deliveryNumber, -1);
  EXPECT_EQ(got.dataSize, 0);
  // The sender's identifier ends in its NUL, which its size counts.
  ASSERT_EQ(got.senderSize, static_cast<std::int32_t>(std::strlen("1.2.3.51") + 1));
  EXPECT_EQ(std::string(got.senderOid.begin(), got.senderOid.end()), std::string("1.2.3.51", 9));
  StatusCode replied = 0;
  ASSERT_EQ(RawReply(*b, reg.module, -1, &replied), RPC_S_OK);
  EXPECT_EQ(replied, AGENT_E_UNKNOWN_NUMBER);
}

TEST_F(BrokerProcess, AModuleHandleIsRefusedInAnotherProcess) {
  auto b = Bind();
  rpc::RegisterOut reg;
  ASSERT_EQ(RawRegister(*b, "1.2.3.80", &reg), RPC_S_OK);
  ASSERT_EQ(reg.result, AGENT_S_OK);
  // The child knows the number and even holds the binding it came from; the broker still refuses
  // it, since the child's calls come on a connection of another process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rpc::GetOut got;
    const RpcStatus st = RawGet(*b, reg.module, 0, &got);
    ::_exit(st == platform::lrpc::RPC_X_SS_CONTEXT_MISMATCH ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The owner still uses it.
  rpc::GetOut got;
  ASSERT_EQ(RawGet(*b, reg.module, 0, &got), RPC_S_OK);
  EXPECT_EQ(got.result, AGENT_E_TIMEOUT);
}

TEST_F(BrokerProcess, ASendToAnAbsentModuleFailsAfterItsTimeout) {
  MVMA_MODULE module = RegisterModule("1.2.3.1");
  ASSERT_NE(module, nullptr);
  Oid nobody("1.2.3.404");
  MVMA_MESSAGE message = MVMACreateMessage(0x24000001);
  const auto start = Clock::now();
  EXPECT_EQ(MVMASendMessage(module, nobody.h, message, 300), AGENT_E_NOT_FOUND);
  // It waited for the recipient to register (a lower bound only).
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(MVMAGetResponseDataSize(message), 0u);
  EXPECT_EQ(MVMAPostMessage(module, nobody.h, message, 50), AGENT_E_NOT_FOUND);
  MVMADeleteMessage(message);
  MVMAUnregisterModule(module);
}

TEST_F(BrokerProcess, AKilledClientFreesItsIdentifier) {
  Child server;
  StartServer(&server, "1.2.3.200", "0", "04000000");
  StatusCode st = AGENT_S_OK;
  EXPECT_EQ(RegisterModule("1.2.3.200", &st), nullptr);
  EXPECT_EQ(st, AGENT_E_ALREADY_REGISTERED);

  server.Signal(SIGKILL);
  EXPECT_EQ(server.Wait(), 128 + SIGKILL);
  MVMA_MODULE module = nullptr;
  for (int i = 0; i < 500 && module == nullptr; ++i) {
    module = RegisterModule("1.2.3.200", &st);
    if (module == nullptr) {
      ASSERT_EQ(st, AGENT_E_ALREADY_REGISTERED);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(module, nullptr);
  MVMAUnregisterModule(module);
}

MVMA_STATUS AnswerAsk(void*, MVMA_MESSAGE message, void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return MVMAGetMessageID(message) == 0x24000077u ? AGENT_S_OK : AGENT_E_UNSUPPORTED_MESSAGE;
}

TEST_F(BrokerProcess, AModulesGetRunsBesideItsOwnSend) {
  // The peer answers our send only after our own pump has answered its question: the send and
  // the pump's get of one module are in the broker at the same time.
  Child server;
  StartServer(&server, "1.2.3.300", "0", "04000000", "ask-sender");
  MVMA_MODULE module = RegisterModule("1.2.3.301");
  ASSERT_NE(module, nullptr);
  MVMA_PUMP pump = nullptr;
  ASSERT_EQ(MVMAInitMessagePump(module, &pump), AGENT_S_OK);
  std::atomic<int> handled{0};
  std::atomic<StatusCode> pumpResult{0};
  std::thread pumpThread(
      [&] { pumpResult = MVMARunMessagePump(pump, AnswerAsk, &handled); });

  Oid to("1.2.3.300");
  MVMA_MESSAGE message = MVMACreateMessage(0x24000001);
  EXPECT_EQ(MVMASendMessage(module, to.h, message, 20000), AGENT_S_OK);
  std::uint32_t asked = 0;
  ASSERT_TRUE(agentmsg::DecodeU32(MVMAGetResponseDataBuffer(message),
                                  MVMAGetResponseDataSize(message), &asked));
  EXPECT_EQ(asked, AGENT_S_OK);
  EXPECT_EQ(handled.load(), 1);
  MVMADeleteMessage(message);

  EXPECT_EQ(MVMAStopMessagePump(pump), AGENT_S_OK);
  pumpThread.join();
  EXPECT_EQ(pumpResult.load(), AGENT_S_OK);
  EXPECT_EQ(MVMAUnregisterModule(module), AGENT_S_OK);
  EXPECT_EQ(MVMAStopMessagePump(pump), AGENT_E_INVALID_ARG);  // went with its module
}

TEST_F(BrokerProcess, SuiteIdentifiersNeedAPrivilegedPeer) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make an unprivileged peer";
  Child peer;
  ASSERT_TRUE(peer.Start({BROKER_PEER_PATH, "register-nobody", "1.3.6.1.4.1.7392.11.1.22",
                          "1.3.6.1.4.1.7392.11.1.15", "1.3.6.1.4.1.7392.11.1.18",
                          "1.3.6.1.4.1.7392.11.1.14", "1.2.3.77"}));
  const char* expected[] = {"1.3.6.1.4.1.7392.11.1.22 84000003", "1.3.6.1.4.1.7392.11.1.15 84000003",
                            "1.3.6.1.4.1.7392.11.1.18 84000003", "1.3.6.1.4.1.7392.11.1.14 84000003",
                            "1.2.3.77 04000000"};
  for (const char* want : expected) {
    std::string line;
    ASSERT_TRUE(peer.ReadLine(&line));
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(peer.Wait(), 0);
  // The same identifiers are open to a privileged module.
  StatusCode st = 0;
  MVMA_MODULE module = RegisterModule("1.3.6.1.4.1.7392.11.1.15", &st);
  EXPECT_EQ(st, AGENT_S_OK);
  if (module != nullptr) MVMAUnregisterModule(module);
}

TEST_F(BrokerProcess, NoSpellingButTheCanonicalOneRegisters) {
  // An unprivileged peer (uid 65534, made by fork without exec, so it runs from a private
  // checkout too) tries aliases of the suite's identifiers: over raw RPC, which sends the bytes as
  // they are, and through agentlib, which respells what policylib parses. Every try is refused.
  const char* aliases[] = {"01.3.6.1.4.1.7392.11.1.77", "1.3.6.1.4.1.7392.011.1.15",
                           "1.3.6.1.4.1.7392.11.01.15", "1.3.6.1.4.1.7392.11.1.15.",
                           "1.3.6.1.4.1.7392.11.1..15"};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (IsRoot() && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string report;
    auto b = Bind();
    for (const char* alias : aliases) {
      rpc::RegisterOut res;
      const RpcStatus st = RawRegister(*b, alias, &res);
      char line[128];
      std::snprintf(line, sizeof line, "raw %s %08X\n", alias,
                    st == RPC_S_OK ? res.result : 0xFFFFFFFFu);
      report += line;
      QMPHANDLE id = nullptr;
      StatusCode through = AGENT_E_INVALID_ARG;  // a handle policylib will not make: not sent
      if (QmpCreatePolicyOID(alias, &id) == 0) {
        MVMA_MODULE module = nullptr;
        through = MVMARegisterModule(&module, id);
        if (module != nullptr) MVMAUnregisterModule(module);
        QmpClose(id);
      }
      std::snprintf(line, sizeof line, "agentlib %s %08X\n", alias, through);
      report += line;
    }
    const bool written = ::write(fds[1], report.data(), report.size()) ==
                         static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const char* alias : aliases) {
    EXPECT_NE(report.find(std::string("raw ") + alias + " 84000003\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(std::string("agentlib ") + alias + " 84000003\n"), std::string::npos)
        << report;
  }
  // Even a privileged caller cannot register an alias beside the real identifier.
  auto b = Bind();
  for (const char* alias : aliases) {
    rpc::RegisterOut res;
    ASSERT_EQ(RawRegister(*b, alias, &res), RPC_S_OK);
    EXPECT_EQ(res.result, AGENT_E_INVALID_ARG) << alias;
  }
}

TEST_F(BrokerProcess, ASecondBrokerFailsOnTheEndpoint) {
  Child second;
  ASSERT_TRUE(second.Start({MSGBROKER_PATH}));
  EXPECT_EQ(second.Wait(), 0);
  MVMA_MODULE module = RegisterModule("1.2.3.1");
  EXPECT_NE(module, nullptr);
  if (module != nullptr) MVMAUnregisterModule(module);
}

TEST_F(BrokerProcess, StopFromTheControllerClosesEveryMailbox) {
  if (!IsRoot()) GTEST_SKIP() << "the controller's identifier needs root";
  // A module blocked in a get, and a sender waiting for a recipient that never takes its message.
  auto b = Bind();
  rpc::RegisterOut getter, idle;
  ASSERT_EQ(RawRegister(*b, "1.2.3.60", &getter), RPC_S_OK);
  ASSERT_EQ(RawRegister(*b, "1.2.3.61", &idle), RPC_S_OK);
  ASSERT_EQ(getter.result, AGENT_S_OK);
  ASSERT_EQ(idle.result, AGENT_S_OK);
  std::atomic<StatusCode> gotResult{0};
  std::atomic<RpcStatus> gotRpc{RPC_S_OK};
  std::thread getThread([&] {
    rpc::GetOut got;
    gotRpc = RawGet(*b, getter.module, -1, &got);
    gotResult = got.result;
  });
  MVMA_MODULE module = RegisterModule("1.2.3.62");
  ASSERT_NE(module, nullptr);
  std::atomic<StatusCode> sendResult{0};
  std::thread sendThread([&] {
    Oid to("1.2.3.61");
    MVMA_MESSAGE message = MVMACreateMessage(0x24000001);
    sendResult = MVMASendMessage(module, to.h, message, -1);
    MVMADeleteMessage(message);
  });
  // Let the send reach the idle module's queue before the stop (the get may sit either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  int exitCode = -1;
  StopBroker(&exitCode);
  EXPECT_EQ(exitCode, 0);
  getThread.join();
  sendThread.join();
  if (gotRpc == RPC_S_OK) {
    EXPECT_EQ(gotResult.load(), AGENT_E_NOT_FOUND);
  }
  EXPECT_FALSE(StatusSucceeded(sendResult.load())) << std::hex << sendResult.load();
  // Nothing serves the endpoint any more.
  StatusCode st = AGENT_S_OK;
  EXPECT_EQ(RegisterModule("1.2.3.63", &st), nullptr);
  EXPECT_EQ(st, AGENT_E_STOPPING);
  MVMAUnregisterModule(module);
}

TEST_F(BrokerProcess, OnlyTheControllersStopIsObeyed) {
  MVMA_MODULE module = RegisterModule("1.2.3.70");
  ASSERT_NE(module, nullptr);
  Oid control("1.3.6.1.4.1.7392.11.1.23");
  MVMA_MESSAGE message = MVMACreateMessage(BROKER_CMD_STOP);
  EXPECT_EQ(MVMASendMessage(module, control.h, message, 5000), AGENT_E_NOT_FOUND);
  MVMADeleteMessage(message);
  MVMA_MODULE other = RegisterModule("1.2.3.71");
  EXPECT_NE(other, nullptr);
  MVMAUnregisterModule(other);
  MVMAUnregisterModule(module);
}

// A system shutdown sends SIGTERM first: the broker ends as the controller's stop ends it, with
// every mailbox closed and exit code 0, whether or not a module waits in a get.
TEST_F(BrokerProcess, SigtermEndsTheBrokerAsItsStopDoes) {
  auto b = Bind();
  rpc::RegisterOut getter;
  ASSERT_EQ(RawRegister(*b, "1.2.3.80", &getter), RPC_S_OK);
  ASSERT_EQ(getter.result, AGENT_S_OK);
  std::atomic<bool> getEnded{false};
  std::atomic<StatusCode> gotResult{0};
  std::atomic<RpcStatus> gotRpc{RPC_S_OK};
  std::thread getThread([&] {
    rpc::GetOut got;
    gotRpc = RawGet(*b, getter.module, -1, &got);
    gotResult = got.result;
    getEnded = true;
  });
  broker_.Signal(SIGTERM);
  EXPECT_EQ(broker_.Wait(60000), 0);
  if (broker_.running()) {
    broker_.Signal(SIGKILL);
    broker_.Wait();
  }
  getThread.join();
  EXPECT_TRUE(getEnded.load());
  if (gotRpc == RPC_S_OK) {
    EXPECT_EQ(gotResult.load(), AGENT_E_NOT_FOUND);
  }
  StatusCode st = AGENT_S_OK;
  EXPECT_EQ(RegisterModule("1.2.3.81", &st), nullptr);
  EXPECT_EQ(st, AGENT_E_STOPPING);
}

// ---- The exception hook -----------------------------------------------------------------------

class BrokerWithInstallRoot : public BrokerProcess {
 protected:
  void Prepare() override {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kSuiteKey, &key),
              platform::ERROR_SUCCESS);
    const std::string root = "C:\\Suite";
    ASSERT_EQ(platform::RegSetValueEx(key, kInstallRootValue, platform::REG_SZ, root.c_str(),
                                      static_cast<uint32_t>(root.size() + 1)),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    const std::filesystem::path common = root_.path() + "/c/Suite/Common";
    std::filesystem::create_directories(common);
    std::filesystem::copy_file(EXCHOOK_PATH, common / "libexchook.so");
  }
};

TEST_F(BrokerWithInstallRoot, TheBrokerLoadsTheExceptionHookFromTheInstallRoot) {
  std::ifstream maps("/proc/" + std::to_string(broker_.pid()) + "/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(root_.path() + "/c/Suite/Common/libexchook.so"), std::string::npos);
}

// ---- The Windows 9x way of running --------------------------------------------------------------

class Broker9x : public BrokerProcess {
 protected:
  Broker9x() { brokerEnv_ = {"MORVASK_WINVER=9x"}; }
};

TEST_F(Broker9x, OneInstanceMarkedByItsWindowThatOutlivesLogOff) {
  EXPECT_NE(platform::FindWindowA("msgbroker", "msgbroker"), nullptr);
  Child second;
  ASSERT_TRUE(second.Start({MSGBROKER_PATH}, brokerEnv_));
  EXPECT_EQ(second.Wait(), 0);

  // A log-off's session end is answered and the broker keeps serving.
  platform::HWND window = platform::FindWindowA("msgbroker", "msgbroker");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(platform::PostMessageA(window, platform::WM_ENDSESSION, 1,
                                     platform::ENDSESSION_LOGOFF));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(WaitServing());
  MVMA_MODULE module = RegisterModule("1.2.3.1");
  EXPECT_NE(module, nullptr);
  if (module != nullptr) MVMAUnregisterModule(module);

  if (!IsRoot()) return;
  int exitCode = 0;
  StopBroker(&exitCode);
  EXPECT_EQ(exitCode, 255);  // -1 after a normal run
  EXPECT_EQ(platform::FindWindowA("msgbroker", "msgbroker"), nullptr);
}

// SIGTERM (a system shutdown) ends the 9x broker as the controller's stop does: its worker ends,
// its window goes.
TEST_F(Broker9x, SigtermEndsTheBrokerAndItsWindow) {
  EXPECT_NE(platform::FindWindowA("msgbroker", "msgbroker"), nullptr);
  broker_.Signal(SIGTERM);
  EXPECT_EQ(broker_.Wait(60000), 255);  // -1 after a normal run
  if (broker_.running()) {
    broker_.Signal(SIGKILL);
    broker_.Wait();
  }
  EXPECT_EQ(platform::FindWindowA("msgbroker", "msgbroker"), nullptr);
}

}  // namespace
