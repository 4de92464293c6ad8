// certkeeper as a child process on the real stack: policy store with certkeeper.qpf, broker,
// management agent (policy manager, alert handler, agent controller). The test talks to it as
// other modules do, with raw request packets.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "broker/installroot/install_root.h"
#include "cert/client/certlink.h"
#include "cert/common/crh_packet.h"
#include "cert/handler/tests/html_check.h"
#include "cert/handler/tests/stack_root.h"
#include "cert/handler/tests/test_pki.h"
#include "common/agentclient/policy_client.h"
#include "gtest/gtest.h"
#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/processes.h"
#include "tests/scepca/scep_ca.h"
#include "tests/support/poll.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using testing_support::PollUntil;

const char kHandler[] = "1.3.6.1.4.1.7392.11.1.16";
const char kClientOid[] = "1.3.6.1.4.1.7392.99.16.1";
const char kAdminOid[] = "1.3.6.1.4.1.7392.11.1.91";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QMPHANDLE MakeOid(const std::string& oid) {
  QMPHANDLE h = nullptr;
  QmpCreatePolicyOID(oid.c_str(), &h);
  return h;
}

// The replies a module received.
class ReplyBox {
 public:
  MVMA_STATUS Take(MVMA_MESSAGE m) {
    if (MVMAGetMessageID(m) != CRH_MSG_API_REPLY) return AGENT_S_OK;
    const auto* d = static_cast<const char*>(MVMAGetMessageDataBuffer(m));
    std::string data(d != nullptr ? d : "", d != nullptr ? MVMAGetMessageDataSize(m) : 0);
    crh::Packet p;
    if (crh::crh_packet_decode(data.data(), data.size(), &p) != 0) return AGENT_S_OK;
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(p);
    cv_.notify_all();
    return AGENT_S_OK;
  }
  // The reply with message number `n`, waiting at most `wait`.
  std::optional<crh::Packet> Wait(uint32_t n, std::chrono::milliseconds wait = std::chrono::minutes(1)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<crh::Packet> found;
    cv_.wait_for(lock, wait, [&] {
      for (const auto& p : replies_) {
        if (p.message_number == n) found = p;
      }
      return found.has_value();
    });
    return found;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<crh::Packet> replies_;
};

class CertkeeperStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    ASSERT_NO_FATAL_FAILURE(certkeeper_test::StartCertkeeperStack(
        CRH_LANG_DIR, CERTKEEPER_DEFINITIONS, &broker_, &store_, &agent_, &common_));
  }

  // The test's own modules; after any fork of an unprivileged peer.
  void StartModules() {
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    initialized_ = true;
    PolicyClientInit(nullptr);
    ASSERT_EQ(admin_.Start(kAdminOid), AGENT_S_OK);
    ASSERT_EQ(client_.Start(kClientOid, [this](MVMA_MESSAGE m) { return box_.Take(m); }),
              AGENT_S_OK);
  }

  void StartHandler() {
    ASSERT_TRUE(handler_.Start(CERTKEEPER_PATH));
    // Up once it answers a version query.
    ASSERT_TRUE(PollUntil([&] { return Version() == 1; }, std::chrono::milliseconds(20)));
    // The pump answers before start-up has read the settings; a report comes from the main loop,
    // which runs once start-up is complete.
    ASSERT_FALSE(Report().empty());
  }

  // Without a module of the test's own (before a fork): up once the agent controller logged its
  // start.
  void StartHandlerBeforeModules() {
    ASSERT_TRUE(handler_.Start(CERTKEEPER_PATH));
    const std::string log = platform::MachinePath("log/controller.log");
    ASSERT_TRUE(PollUntil([&] { return ReadAll(log).find(kHandler) != std::string::npos; },
                          std::chrono::milliseconds(20)));
  }

  void TearDown() override {
    handler_.Kill();
    client_.Stop();
    admin_.Stop();
    if (initialized_) MVMAUninitialize();
    agent_.Kill();
    store_.Kill();
    agentclient_test::StopBroker(&broker_);
  }

  int64_t Version() {
    policylib::ScopedQmpHandle to(MakeOid(kHandler));
    MVMA_MESSAGE m = MVMACreateMessage(AGENT_MSG_QUERY_VERSION);
    const MVMA_STATUS s = MVMASendMessage(client_.module(), to.get(), m, 2000);
    uint32_t v = 0;
    const bool ok = s == AGENT_S_OK &&
                    agentmsg::DecodeU32(MVMAGetResponseDataBuffer(m), MVMAGetResponseDataSize(m), &v);
    MVMADeleteMessage(m);
    return ok ? v : -1;
  }

  MVMA_STATUS Post(MVMA_MODULE from, uint32_t id, const std::string& data) {
    policylib::ScopedQmpHandle to(MakeOid(kHandler));
    MVMA_MESSAGE m = MVMACreateMessage(id);
    if (!data.empty()) MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
    const MVMA_STATUS s = MVMAPostMessage(from, to.get(), m, 2000);
    MVMADeleteMessage(m);
    return s;
  }

  // A raw request packet.
  static std::string Request(uint32_t number, uint32_t type, const std::string& payload = "",
                             uint32_t spare = 0) {
    crh::Packet p;
    p.message_number = number;
    p.request_type = type;
    p.status = 0;  // keeps the number given
    p.spare = spare;
    p.payload = payload;
    return crh::crh_packet_encode(&p);
  }

  std::string Report() {
    static uint32_t number = 5000;
    const uint32_t n = ++number;
    EXPECT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, Request(n, 6)), AGENT_S_OK);
    auto reply = box_.Wait(n);
    return reply ? reply->payload : std::string();
  }

  void SetPolicy(const std::string& oid, const QMP_VALUE& value) {
    QMPHANDLE raw = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&raw), QMP_OK);
    ASSERT_EQ(QmpSetValue(raw, &value), QMP_OK);
    ASSERT_EQ(PolicySetVariable(admin_.module(), raw, oid.c_str()), 0) << oid;
  }

  testing_support::TempMachineRoot root_;
  std::string common_;
  Child broker_, store_, agent_, handler_;
  bool initialized_ = false;
  TestModule admin_, client_;
  ReplyBox box_;
};

TEST_F(CertkeeperStackTest, StartsAnswersAndStopsOnlyForTheController) {
  StartModules();
  StartHandler();
  const std::string log = platform::MachinePath("log/controller.log");
  EXPECT_TRUE(PollUntil([&] {
    return ReadAll(log).find(std::string("started ") + kHandler) != std::string::npos ||
           ReadAll(log).find(kHandler) != std::string::npos;
  }));
  // Event 4, in the report.
  std::string report = Report();
  EXPECT_NE(report.find("Certificate Handler started."), std::string::npos) << report;
  EXPECT_NE(report.find("Version 1.0 Build #63"), std::string::npos);
  // A stop and a prepare-stop from another module are refused as not its call.
  for (uint32_t id : {AGENT_MSG_STOP, AGENT_MSG_PREPARE_STOP}) {
    policylib::ScopedQmpHandle to(MakeOid(kHandler));
    MVMA_MESSAGE m = MVMACreateMessage(id);
    EXPECT_EQ(MVMASendMessage(client_.module(), to.get(), m, 2000), AGENT_E_INVALID_CALL) << id;
    MVMADeleteMessage(m);
  }
  // A stop and a policy change from another module change nothing.
  EXPECT_EQ(Post(client_.module(), AGENT_MSG_STOP, ""), AGENT_S_OK);
  EXPECT_EQ(Post(client_.module(), POLICY_MSG_CHANGED, std::string(16, '\0')), AGENT_S_OK);
  EXPECT_EQ(Version(), 1);
  report = Report();
  EXPECT_EQ(report.find("Policy has changed."), std::string::npos);
  EXPECT_EQ(handler_.Wait(0), -1);
  // The agent controller's stop ends it, with its stopped notice.
  ASSERT_TRUE(agent_.Send(std::string("stop ") + kHandler));
  int code = -1;
  ASSERT_TRUE(PollUntil([&] { return (code = handler_.Wait(0)) != -1; },
                        std::chrono::milliseconds(20)));
  EXPECT_EQ(code, 0);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;
}

TEST_F(CertkeeperStackTest, PolicyChangeReloadsWithNewLanguageAndTrustFallback) {
  // A second language whose title of event 22 is hostile markup.
  std::ofstream(common_ + "/certlinkres1.fin.utf8", std::ios::binary)
      << "12144 CERTLINK_STRING \"<img src=x onerror=alert(1)> & Luottamustaso\"\n"
         "12145 CERTLINK_STRING \"Palautetaan tasolle Normaali.\"\n";
  StartModules();
  StartHandler();
  const char* language = "FIN";
  SetPolicy("1.3.6.1.4.1.7392.17.1.2",
            QMP_VALUE{QMP_TYPE_STRING, 0, 0, 3, language});
  SetPolicy("1.3.6.1.4.1.7392.11.1.16.50.20.30", QMP_VALUE{QMP_TYPE_INTEGER, 0, 3, 0, nullptr});
  std::string report;
  ASSERT_TRUE(PollUntil(
      [&] {
        report = Report();
        return report.find("Palautetaan tasolle Normaali.") != std::string::npos;
      },
      std::chrono::milliseconds(100)))
      << report;
  EXPECT_NE(report.find("Policy has changed."), std::string::npos) << report;
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error;
  EXPECT_EQ(report.find("<img"), std::string::npos);
  EXPECT_NE(report.find("&lt;img src=x onerror=alert(1)&gt; &amp; Luottamustaso"),
            std::string::npos);
  // Event 22's alert reached the alert handler.
  const std::string alerts = platform::MachinePath("log/alerts.log");
  EXPECT_TRUE(PollUntil([&] {
    const std::string text = ReadAll(alerts);
    return text.find(std::string("sender=") + kHandler) != std::string::npos &&
           text.find("severity=2") != std::string::npos;
  }));
}

// The language and the trust level changed in one group: one reload, whose fallback event 22 is
// reported in the new language.
TEST_F(CertkeeperStackTest, OneReloadWithLanguageAndTrustLevel) {
  std::ofstream(common_ + "/certlinkres1.fin.utf8", std::ios::binary)
      << "12145 CERTLINK_STRING \"Palautetaan tasolle Normaali.\"\n";
  StartModules();
  StartHandler();
  QMPHANDLE vars[2] = {nullptr, nullptr};
  const QMP_VALUE values[2] = {QMP_VALUE{QMP_TYPE_STRING, 0, 0, 3, "FIN"},
                               QMP_VALUE{QMP_TYPE_INTEGER, 0, 3, 0, nullptr}};
  const char* oids[2] = {"1.3.6.1.4.1.7392.17.1.2", "1.3.6.1.4.1.7392.11.1.16.50.20.30"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QmpCreatePolicyVar(&vars[i]), QMP_OK);
    ASSERT_EQ(QmpSetValue(vars[i], &values[i]), QMP_OK);
    ASSERT_EQ(QmpSetOID(vars[i], oids[i]), QMP_OK);
  }
  int32_t index = 0;
  EXPECT_EQ(PolicySetGroupPackage(admin_.module(), vars, 2, &index), 0);
  for (QMPHANDLE v : vars) QmpClose(v);
  std::string report;
  ASSERT_TRUE(PollUntil([&] { return (report = Report()).find("Policy has changed.") != std::string::npos; },
                        std::chrono::milliseconds(50)));
  EXPECT_NE(report.find("Palautetaan tasolle Normaali."), std::string::npos) << report;
}

TEST_F(CertkeeperStackTest, RequestPackets) {
  StartModules();
  StartHandler();
  // Number 41 with status 999 comes back as 41, same type and spare.
  crh::Packet p;
  p.message_number = 41;
  p.request_type = 6;
  p.status = crh::CRH_STATUS_NEW_ID;
  std::string raw(24, '\0');
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[0]), 1);
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[4]), 41);
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[8]), 6);
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[12]), 999);
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[16]), 77);
  platform::PutBE32(reinterpret_cast<uint8_t*>(&raw[20]), 0);
  ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, raw), AGENT_S_OK);
  auto reply = box_.Wait(41);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->request_type, 6u);
  EXPECT_EQ(reply->spare, 77u);
  EXPECT_EQ(reply->status, 0u);
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(reply->payload, &error)) << error;

  // Short and overrunning packets, and type 8: no reply; the first two report event 44 R193.
  std::string overrun = Request(42, 6, "abc");
  platform::PutBE32(reinterpret_cast<uint8_t*>(&overrun[20]), 4);
  ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, raw.substr(0, 23)), AGENT_S_OK);
  ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, overrun), AGENT_S_OK);
  ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, Request(43, 8)), AGENT_S_OK);
  // Payloads that do not decode, and types 5 and 7 (not served yet), fail without payload.
  const uint32_t types[] = {0, 1, 2, 3, 5, 7};
  for (uint32_t t : types) {
    ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, Request(100 + t, t, "x")), AGENT_S_OK);
  }
  for (uint32_t t : types) {
    auto r = box_.Wait(100 + t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(r->status, CERTLINK_E_FAILED) << t;
    EXPECT_EQ(r->request_type, t);
    EXPECT_TRUE(r->payload.empty());
  }
  // Type 4: the CA names (none configured).
  ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, Request(104, 4)), AGENT_S_OK);
  auto names = box_.Wait(104);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->status, 0u);
  std::vector<std::string> list{"x"};
  EXPECT_TRUE(crh::DecodeCaNames(names->payload, &list));
  EXPECT_TRUE(list.empty());
  const std::string report = Report();
  size_t r193 = 0;
  for (size_t at = report.find("Error R193"); at != std::string::npos;
       at = report.find("Error R193", at + 1)) {
    ++r193;
  }
  EXPECT_EQ(r193, 2u) << report;
  EXPECT_FALSE(box_.Wait(42, std::chrono::milliseconds(1)).has_value());
  EXPECT_FALSE(box_.Wait(43, std::chrono::milliseconds(1)).has_value());
}

// The resend trigger through the policy: a new trigger makes the reload resend at once and record
// it as done (read back through the policy store); a later change, and a restart, resend nothing.
TEST_F(CertkeeperStackTest, ResendTriggerThroughThePolicy) {
  StartModules();
  StartHandler();
  const char* trigger = "resend-1";
  SetPolicy("1.3.6.1.4.1.7392.11.3.16.10.1", QMP_VALUE{QMP_TYPE_STRING, 0, 0, 8, trigger});
  auto done = [&] {
    char text[300] = {};
    return PolicyGetString(admin_.module(), "1.3.6.1.4.1.7392.11.3.16.10.2", text, sizeof text, "") == 0
               ? std::string(text)
               : std::string("(unreadable)");
  };
  ASSERT_TRUE(PollUntil([&] { return done() == trigger; }, std::chrono::milliseconds(50))) << done();
  auto count = [](const std::string& report, const std::string& text) {
    size_t n = 0;
    for (size_t at = report.find(text); at != std::string::npos; at = report.find(text, at + 1)) ++n;
    return n;
  };
  std::string report = Report();
  EXPECT_EQ(count(report, "Resend certificate request(s)."), 1u) << report;
  // Another change: a second reload, no second resend.
  SetPolicy("1.3.6.1.4.1.7392.11.1.16.50.20.30", QMP_VALUE{QMP_TYPE_INTEGER, 0, 0, 0, nullptr});
  ASSERT_TRUE(PollUntil([&] { return count(report = Report(), "Policy has changed.") == 2; },
                        std::chrono::milliseconds(50)))
      << report;
  EXPECT_EQ(count(report, "Resend certificate request(s)."), 1u) << report;
  // A restart with the trigger done: the requests resume, nothing is resent.
  ASSERT_TRUE(agent_.Send(std::string("stop ") + kHandler));
  ASSERT_TRUE(PollUntil([&] { return handler_.Wait(0) != -1; }, std::chrono::milliseconds(20)));
  StartHandler();
  report = Report();
  EXPECT_NE(report.find("Certificate Handler started."), std::string::npos) << report;
  EXPECT_EQ(count(report, "Resend certificate request(s)."), 0u) << report;
  EXPECT_EQ(done(), trigger);
}

// An unprivileged local user floods the handler with requests from a module of its own; another
// module's status request is still answered.
TEST_F(CertkeeperStackTest, UnprivilegedFloodLeavesOthersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "no second user to become";
  StartHandlerBeforeModules();
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(done[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (!StatusSucceeded(MVMAInitialize(256, 0))) ::_exit(4);
    {
      TestModule flooder;
      if (flooder.Start("1.3.6.1.4.1.7392.99.66", [](MVMA_MESSAGE) { return AGENT_S_OK; }) !=
          AGENT_S_OK) {
        ::_exit(5);
      }
      policylib::ScopedQmpHandle to(MakeOid(kHandler));
      const std::string packet = Request(1, 6);
      for (int i = 0; i < 3000; ++i) {
        MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REQUEST);
        MVMASetMessageData(m, packet.data(), static_cast<uint32_t>(packet.size()));
        MVMAPostMessage(flooder.module(), to.get(), m, 2000);
        MVMADeleteMessage(m);
      }
      char c = 1;
      if (::write(done[1], &c, 1) != 1) ::_exit(6);
      // Stays registered, and keeps flooding, until the test has its answer.
      ::fcntl(go[0], F_SETFL, O_NONBLOCK);
      while (::read(go[0], &c, 1) != 1) {
        MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REQUEST);
        MVMASetMessageData(m, packet.data(), static_cast<uint32_t>(packet.size()));
        MVMAPostMessage(flooder.module(), to.get(), m, 2000);
        MVMADeleteMessage(m);
      }
    }
    MVMAUninitialize();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  StartModules();
  std::optional<crh::Packet> reply;
  ASSERT_TRUE(PollUntil(
      [&] {
        // The post itself may meet a full mailbox for a moment.
        if (Post(client_.module(), CRH_MSG_API_REQUEST, Request(7777, 6)) != AGENT_S_OK) {
          return false;
        }
        reply = box_.Wait(7777, std::chrono::seconds(20));
        return reply.has_value();
      },
      std::chrono::milliseconds(50)));
  EXPECT_EQ(reply->status, 0u);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(go[1]);
  ::close(done[0]);
}

// Queue shares go by the sending user, however many identifiers it registers: sixty modules of
// one unprivileged user flooding the handler take that user's share only, so every request of
// another unprivileged user and of root is served.
TEST_F(CertkeeperStackTest, ManyIdentifiersOfOneUserLeaveOtherUsersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "no second user to become";
  StartHandlerBeforeModules();
  int ready[2], stop[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (!StatusSucceeded(MVMAInitialize(256, 0))) ::_exit(4);
    {
      constexpr int kModules = 60, kThreads = 6;
      std::vector<std::unique_ptr<TestModule>> modules;
      for (int i = 0; i < kModules; ++i) {
        modules.push_back(std::make_unique<TestModule>());
        if (modules.back()->Start("1.3.6.1.4.1.7392.99.66." + std::to_string(i),
                                  [](MVMA_MESSAGE) { return AGENT_S_OK; }) != AGENT_S_OK) {
          ::_exit(5);
        }
      }
      std::atomic<bool> done{false};
      std::atomic<int> posted{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          policylib::ScopedQmpHandle to(MakeOid(kHandler));
          const std::string packet = Request(1, 6);
          for (int i = t; !done.load(); i = (i + kThreads) % kModules) {
            MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REQUEST);
            MVMASetMessageData(m, packet.data(), static_cast<uint32_t>(packet.size()));
            if (MVMAPostMessage(modules[i]->module(), to.get(), m, 2000) == AGENT_S_OK) ++posted;
            MVMADeleteMessage(m);
          }
        });
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (posted.load() < 2000 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(6);
      // Until the test says so, or is gone.
      while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
      }
      done = true;
      for (auto& th : threads) th.join();
    }
    MVMAUninitialize();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Another unprivileged user's requests, one after the other, while the flood goes on.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(result[0]);
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(3);
    if (!StatusSucceeded(MVMAInitialize(256, 0))) ::_exit(4);
    unsigned char answered = 0;
    {
      ReplyBox box;
      TestModule module;
      if (module.Start("1.3.6.1.4.1.7392.99.67", [&box](MVMA_MESSAGE m) { return box.Take(m); }) !=
          AGENT_S_OK) {
        ::_exit(5);
      }
      policylib::ScopedQmpHandle to(MakeOid(kHandler));
      for (uint32_t n = 1; n <= 10; ++n) {
        const std::string packet = Request(n, 4);
        MVMA_MESSAGE m = MVMACreateMessage(CRH_MSG_API_REQUEST);
        MVMASetMessageData(m, packet.data(), static_cast<uint32_t>(packet.size()));
        const MVMA_STATUS posted = MVMAPostMessage(module.module(), to.get(), m, 2000);
        MVMADeleteMessage(m);
        if (posted != AGENT_S_OK) continue;
        auto reply = box.Wait(n);
        if (reply && reply->status == 0) ++answered;
      }
    }
    MVMAUninitialize();
    if (::write(result[1], &answered, 1) != 1) ::_exit(6);
    ::_exit(0);
  }
  ::close(result[1]);
  // Root's requests meanwhile.
  StartModules();
  int root_answered = 0;
  for (uint32_t n = 1; n <= 10; ++n) {
    ASSERT_EQ(Post(client_.module(), CRH_MSG_API_REQUEST, Request(9000 + n, 4)), AGENT_S_OK);
    auto reply = box_.Wait(9000 + n);
    if (reply && reply->status == 0) ++root_answered;
  }
  unsigned char other_answered = 0;
  EXPECT_EQ(::read(result[0], &other_answered, 1), 1);
  ASSERT_EQ(::write(stop[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::waitpid(flooder, &status, 0), flooder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(root_answered, 10);
  EXPECT_EQ(other_answered, 10);
  for (int fd : {ready[0], stop[1], result[0]}) ::close(fd);
}

}  // namespace
}  // namespace certkeeper

// ---- The certificate manager through certlink (certclient) ------------------------------------

namespace certkeeper {
namespace {

using ClientRun = testing_support::ProgramRun;

// Runs certclient with `args`; its exit code and standard output.
ClientRun Certclient(const std::vector<std::string>& args) {
  return testing_support::RunProgram(CERTCLIENT_PATH, args);
}

std::string Pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

// certlink reads CRL files as PEM or base64.
std::string Pem(X509_CRL* crl) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

class CertkeeperManagerRoadTest : public CertkeeperStackTest {
 protected:
  // A certificate table of the policy with one row per PEM text, revocation checking on.
  void SetTable(const std::string& oid, const std::vector<std::string>& pems) {
    QMPHANDLE raw = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&raw), QMP_OK);
    const uint32_t types[5] = {QMP_TYPE_STRING | 0x1000, QMP_TYPE_STRING, QMP_TYPE_STRING,
                               QMP_TYPE_STRING, QMP_TYPE_INTEGER};
    ASSERT_EQ(QmpMakeTable(raw, 5, types), QMP_OK);
    for (size_t r = 0; r < pems.size(); ++r) {
      const int row = static_cast<int>(r);
      ASSERT_EQ(QmpInsertRow(raw, row), QMP_OK);
      QmpSetCellStringA(raw, row, 0, ("row " + std::to_string(r)).c_str());
      QmpSetCellStringA(raw, row, 2, pems[r].c_str());
      QmpSetCellInt(raw, row, 4, 1);
    }
    EXPECT_EQ(PolicySetVariable(admin_.module(), raw, oid.c_str()), 0) << oid;
    QmpClose(raw);
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string dir;
    EXPECT_TRUE(platform::files::MapPath("C:\\pki", &dir));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return "C:\\pki\\" + name;
  }
};

TEST_F(CertkeeperManagerRoadTest, TablesAddCrlsAndSearches) {
  StartModules();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  const test_pki::Chain chain = test_pki::MakeChain("Road Root", "Road CA", now);
  auto leaf = chain.Leaf("host.example", 3, {"host.example"});
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(chain.root.get())});
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.20", {Pem(chain.ca.get())});
  StartHandler();

  ClientRun run = Certclient({"ca-names"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("2 CA name(s)"), std::string::npos) << run.out;

  const std::string leaf_file = File("leaf.pem", Pem(leaf.get()));
  const std::string subject = "CN=host.example,O=Morvask Test";
  // Without CRLs the path cannot be checked: reason 10 (no CRL), CERTLINK_E_CM.
  ASSERT_EQ(Certclient({"add", leaf_file}).code, 0);
  run = Certclient({"search", subject});
  EXPECT_NE(run.out.find("result 0x84090001"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("search reason 10"), std::string::npos) << run.out;

  const std::string root_crl = File("root.crl", Pem(test_pki::MakeCrl(chain.root.get(), chain.root_key.get(), now - 3600, now + 7 * day, {}).get()));
  const std::string ca_crl = File("ca.crl", Pem(test_pki::MakeCrl(chain.ca.get(), chain.ca_key.get(), now - 3600, now + 7 * day, {}).get()));
  run = Certclient({"add-crl", root_crl});
  EXPECT_EQ(run.code, 0) << run.out;
  run = Certclient({"add-crl", ca_crl});
  EXPECT_EQ(run.code, 0) << run.out;
  run = Certclient({"search", subject});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("serial 3"), std::string::npos) << run.out;
  run = Certclient({"search-path", "CN=Road CA,O=Morvask Test", subject});
  EXPECT_EQ(run.code, 0) << run.out;

  // The same certificate again: already present.
  run = Certclient({"add", leaf_file});
  EXPECT_NE(run.out.find("result 0xC4090001"), std::string::npos) << run.out;
  // Keeping it locked is refused to an unprivileged module.
  run = Certclient({"add", File("ca.pem", Pem(chain.ca.get())), "keep"});
  EXPECT_NE(run.out.find("result 0x84090005"), std::string::npos) << run.out;

  // A newer CRL that revokes the leaf: reason 8.
  const std::string revoking = File("ca2.crl", Pem(test_pki::MakeCrl(chain.ca.get(), chain.ca_key.get(), now - 60, now + 7 * day, {{3, now - 120, 1}}, 2).get()));
  EXPECT_EQ(Certclient({"add-crl", revoking}).code, 0);
  run = Certclient({"search", subject});
  EXPECT_NE(run.out.find("result 0x84090001"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("search reason 8"), std::string::npos) << run.out;

  // A privileged module (under the reserved root) may add with the keep lock.
  auto locked = test_pki::MakeCert({.cn = "locked.example", .not_before = now - day, .not_after = now + 30 * day,
                                    .serial = 7},
                                   chain.leaf_key.get(), chain.root.get(), chain.root_key.get());
  crh::CertAddRequest add;
  add.keep_flag = 1;
  add.record.der = test_pki::Der(locked.get());
  ASSERT_EQ(Post(admin_.module(), CRH_MSG_API_REQUEST, Request(700, 0, crh::EncodeCertAdd(add))), AGENT_S_OK);
  crh::SearchRequest search;
  search.constraints.keys.push_back({crh::kKeyDn, test_pki::SubjectDer(locked.get()), 0});
  crh::SearchResult result;
  uint32_t number = 710;
  ASSERT_TRUE(PollUntil([&] {
    ++number;
    if (Post(client_.module(), CRH_MSG_API_REQUEST, Request(number, 2, crh::EncodeSearch(search))) != AGENT_S_OK) return false;
    auto reply = box_.Wait(number);
    return reply && reply->status == 0 && crh::DecodeSearchResult(reply->payload, &result) && result.entries.size() == 1;
  }, std::chrono::milliseconds(50)));
  EXPECT_EQ(result.entries[0].lock_time, 0xFFFFFFFFu);
  EXPECT_EQ(result.entries[0].record.der, test_pki::Der(locked.get()));
  EXPECT_TRUE(result.entries[0].record.trusted);

  const std::string report = Report();
  EXPECT_NE(report.find("Searching for certificate path."), std::string::npos);
  EXPECT_NE(report.find("Certificate validation failed."), std::string::npos);
  EXPECT_NE(report.find("serial number 3"), std::string::npos);
  // Certificate and CRL rows.
  EXPECT_NE(report.find("DN = [CN=host.example,O=Morvask Test]<BR>DNS = [host.example]<BR>"), std::string::npos);
  EXPECT_NE(report.find("DN = [CN=Road CA,O=Morvask Test]<BR>"), std::string::npos);
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error;

  // A reload keeps the certificate added through the API (as an ordinary one).
  SetPolicy("1.3.6.1.4.1.7392.11.1.16.50.20.30", QMP_VALUE{QMP_TYPE_INTEGER, 0, 1, 0, nullptr});
  std::string reloaded;
  ASSERT_TRUE(PollUntil([&] {
    reloaded = Report();
    return reloaded.find("Policy has changed.") != std::string::npos;
  }, std::chrono::milliseconds(50)));
  EXPECT_NE(reloaded.find("DN = [CN=host.example,O=Morvask Test]<BR>DNS"), std::string::npos) << reloaded;
  run = Certclient({"ca-names"});
  EXPECT_NE(run.out.find("2 CA name(s)"), std::string::npos) << run.out;
}

// Trust level x CRL state through certlink: one self-signed CA per CRL case in the trusted table,
// each with its end entity; the verdicts at trust level 1 and, after a reload, at level 0 with the
// directory off (where an expired CRL is still used).
TEST_F(CertkeeperManagerRoadTest, TrustLevelByCrlStateThroughCertlink) {
  StartModules();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  enum Crl { kFresh, kExpired, kFuture, kBadSignature, kRevokesLeaf, kNone };
  struct Case {
    Crl crl;
    const char* name;
    uint32_t reason_level1;
    uint32_t reason_level0;
  };
  const Case cases[] = {
      {kFresh, "fresh", 0, 0},          {kExpired, "expired", 11, 0},
      {kFuture, "future", 14, 14},      {kBadSignature, "badsig", 13, 13},
      {kRevokesLeaf, "revoked", 8, 8},  {kNone, "none", 10, 10},
  };
  test_pki::Key stranger = test_pki::MakeKey();
  std::vector<std::string> roots, leaf_files, crl_files;
  for (const Case& tc : cases) {
    test_pki::Key key = test_pki::MakeKey();
    const std::string name = tc.name;
    auto root = test_pki::MakeCert({.cn = "Table Root " + name, .not_before = now - 30 * day,
                                    .not_after = now + 900 * day, .serial = 1, .ca = true},
                                   key.get(), nullptr, nullptr);
    auto leaf = test_pki::MakeCert({.cn = "leaf-" + name + ".example", .not_before = now - 10 * day,
                                    .not_after = now + 365 * day, .serial = 3},
                                   key.get(), root.get(), key.get());
    roots.push_back(Pem(root.get()));
    leaf_files.push_back(File("leaf-" + name + ".pem", Pem(leaf.get())));
    int64_t this_update = now - 3600, next_update = now + 7 * day;
    EVP_PKEY* signer = key.get();
    std::vector<test_pki::Revoked> revoked;
    if (tc.crl == kExpired) this_update = now - 2 * day, next_update = now - day;
    if (tc.crl == kFuture) this_update = now + day, next_update = now + 8 * day;
    if (tc.crl == kBadSignature) signer = stranger.get();
    if (tc.crl == kRevokesLeaf) revoked.push_back({3, now - 100, 1});
    crl_files.push_back(tc.crl == kNone ? std::string()
                                        : File(name + ".crl", Pem(test_pki::MakeCrl(root.get(), signer, this_update,
                                                                                   next_update, revoked).get())));
  }
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", roots);
  StartHandler();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(Certclient({"add", leaf_files[i]}).code, 0) << cases[i].name;
    if (!crl_files[i].empty()) {
      EXPECT_EQ(Certclient({"add-crl", crl_files[i]}).code, 0) << cases[i].name;
    }
  }
  auto check = [&](int level) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& tc = cases[i];
      const uint32_t reason = level == 1 ? tc.reason_level1 : tc.reason_level0;
      const ClientRun run = Certclient({"search", "CN=leaf-" + std::string(tc.name) + ".example,O=Morvask Test"});
      if (reason == 0) {
        EXPECT_EQ(run.code, 0) << tc.name << " at level " << level << ": " << run.out;
        EXPECT_NE(run.out.find("serial 3"), std::string::npos) << tc.name << " at level " << level << ": " << run.out;
      } else {
        EXPECT_NE(run.code, 0) << tc.name << " at level " << level << ": " << run.out;
        EXPECT_NE(run.out.find("search reason " + std::to_string(reason)), std::string::npos)
            << tc.name << " at level " << level << ": " << run.out;
      }
    }
  };
  check(1);
  SetPolicy("1.3.6.1.4.1.7392.11.1.16.50.20.30", QMP_VALUE{QMP_TYPE_INTEGER, 0, 0, 0, nullptr});
  ASSERT_TRUE(PollUntil([&] { return Report().find("Policy has changed.") != std::string::npos; },
                        std::chrono::milliseconds(50)));
  // A reload keeps the certificates and the CRLs from the API alike: a CRL added again is one the
  // store holds already.
  for (const std::string& crl : crl_files) {
    if (!crl.empty()) {
      const ClientRun again = Certclient({"add-crl", crl});
      EXPECT_NE(again.out.find("result 0xC4090001"), std::string::npos) << crl << ": " << again.out;
    }
  }
  check(0);
}

// The `<tr>...</tr>` of `html`, from `from` on, that holds `needle`; empty when none does.
std::string RowWith(const std::string& html, const std::string& needle, size_t from = 0) {
  const size_t at = html.find(needle, from);
  if (at == std::string::npos) return {};
  const size_t start = html.rfind("<tr>", at);
  const size_t end = html.find("</tr>", at);
  if (start == std::string::npos || end == std::string::npos) return {};
  return html.substr(start, end + 5 - start);
}

// Every reason a search gives an outside program carries its own text: in the search state that
// certlink hands out, in event 8 of the report; and the report shows the certificate and the CRLs
// that failed with their own status.
TEST_F(CertkeeperManagerRoadTest, ReasonTextsThroughCertlinkAndTheReport) {
  StartModules();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  enum Leaf { kGood, kEarly, kLate, kForged, kNoLeaf, kDeep };
  enum Crl { kFresh, kExpired, kFuture, kBadSignature, kRevokesLeaf, kNone };
  struct Case {
    const char* name;
    Leaf leaf;
    Crl crl;
    uint32_t reason;
    const char* text;
  };
  const Case cases[] = {
      {"gone", kNoLeaf, kFresh, 1, "Certificate not found"},
      {"early", kEarly, kFresh, 3, "Certificate is not yet valid"},
      {"late", kLate, kFresh, 4, "Certificate has expired"},
      {"forged", kForged, kFresh, 7, "Invalid signature or validity"},
      {"revoked", kGood, kRevokesLeaf, 8, "Certificate has been revoked"},
      {"nocrl", kGood, kNone, 10, "CRL is not available"},
      {"stale", kGood, kExpired, 11, "CRL has expired"},
      {"crlsig", kGood, kBadSignature, 13, "CRL signature is invalid"},
      {"crlearly", kGood, kFuture, 14, "CRL is not yet valid"},
      {"deep", kDeep, kFresh, 15, "Certification path is too long"},
  };
  test_pki::Key stranger = test_pki::MakeKey();
  std::vector<std::string> roots;
  std::vector<std::vector<std::string>> adds(std::size(cases)), crls(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    const std::string name = tc.name;
    test_pki::Key key = test_pki::MakeKey();
    auto root = test_pki::MakeCert({.cn = "Reason Root " + name, .not_before = now - 30 * day,
                                    .not_after = now + 900 * day, .serial = 1, .ca = true,
                                    .path_len = tc.leaf == kDeep ? 0 : -1},
                                   key.get(), nullptr, nullptr);
    roots.push_back(Pem(root.get()));
    X509* issuer = root.get();
    EVP_PKEY* issuer_key = key.get();
    test_pki::Key sub_key = test_pki::MakeKey();
    test_pki::Cert sub;
    if (tc.leaf == kDeep) {
      sub = test_pki::MakeCert({.cn = "Reason Sub " + name, .not_before = now - 20 * day,
                                .not_after = now + 800 * day, .serial = 2, .ca = true},
                               sub_key.get(), root.get(), key.get());
      adds[i].push_back(File("sub-" + name + ".pem", Pem(sub.get())));
      crls[i].push_back(File(name + "-sub.crl",
                             Pem(test_pki::MakeCrl(sub.get(), sub_key.get(), now - 3600, now + 7 * day, {}).get())));
      issuer = sub.get();
      issuer_key = sub_key.get();
    }
    if (tc.leaf != kNoLeaf) {
      const int64_t from = tc.leaf == kEarly ? now + day : now - 10 * day;
      const int64_t to = tc.leaf == kLate ? now - day : now + 365 * day;
      auto leaf = test_pki::MakeCert({.cn = "reason-" + name + ".example", .not_before = from,
                                      .not_after = to, .serial = 3},
                                     key.get(), issuer, tc.leaf == kForged ? stranger.get() : issuer_key);
      adds[i].push_back(File("reason-" + name + ".pem", Pem(leaf.get())));
    }
    int64_t this_update = now - 3600, next_update = now + 7 * day;
    EVP_PKEY* signer = key.get();
    std::vector<test_pki::Revoked> revoked;
    if (tc.crl == kExpired) this_update = now - 2 * day, next_update = now - day;
    if (tc.crl == kFuture) this_update = now + day, next_update = now + 8 * day;
    if (tc.crl == kBadSignature) signer = stranger.get();
    if (tc.crl == kRevokesLeaf) revoked.push_back({3, now - 100, 1});
    if (tc.crl != kNone) {
      crls[i].push_back(File(name + ".crl", Pem(test_pki::MakeCrl(root.get(), signer, this_update, next_update,
                                                                  revoked).get())));
    }
  }
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", roots);
  StartHandler();
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const std::string& f : adds[i]) ASSERT_EQ(Certclient({"add", f}).code, 0) << f;
    for (const std::string& f : crls[i]) EXPECT_EQ(Certclient({"add-crl", f}).code, 0) << f;
  }
  for (const Case& tc : cases) {
    const ClientRun run = Certclient({"search", "CN=reason-" + std::string(tc.name) + ".example,O=Morvask Test"});
    EXPECT_NE(run.code, 0) << tc.name << ": " << run.out;
    EXPECT_NE(run.out.find("search reason " + std::to_string(tc.reason) + ": " + tc.text), std::string::npos)
        << tc.name << ": " << run.out;
  }
  const std::string report = Report();
  const std::string font = "<FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#000040\">";
  for (const Case& tc : cases) {
    // Event 8 with the search-state text, which starts with the reason's text.
    bool shown = false;
    for (size_t at = report.find(font + tc.text); at != std::string::npos && !shown;
         at = report.find(font + tc.text, at + 1)) {
      shown = RowWith(report, font + tc.text, at).find("Certificate validation failed.") != std::string::npos;
    }
    EXPECT_TRUE(shown) << tc.name;
  }
  // The failed certificates' status.
  EXPECT_NE(RowWith(report, "DN = [CN=reason-revoked.example,O=Morvask Test]<BR>").find(font + "Revoked<"),
            std::string::npos)
      << report;
  EXPECT_NE(RowWith(report, "DN = [CN=reason-forged.example,O=Morvask Test]<BR>").find(font + "Invalid signature<"),
            std::string::npos)
      << report;
  // The failed CRLs' status, in the CRL table.
  const size_t crl_table = report.find("<P>Certificate Revocation Lists</P>");
  ASSERT_NE(crl_table, std::string::npos);
  const struct {
    const char* root;
    const char* status;
  } crl_rows[] = {{"crlsig", "CRL signature invalid"}, {"stale", "CRL expired"}, {"crlearly", "CRL not yet valid"}};
  for (const auto& r : crl_rows) {
    const std::string row = RowWith(report, std::string("DN = [CN=Reason Root ") + r.root + ",O=Morvask Test]", crl_table);
    EXPECT_NE(row.find(font + r.status + "<"), std::string::npos) << r.root << ": " << row;
  }
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error;
}

// ---- Enrolment on the real stack ------------------------------------------------------------------

// A module of the agent's own (enrolment is refused to others), for certclient.
const char kEnrolOid[] = "1.3.6.1.4.1.7392.11.1.92";

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

class CertkeeperEnrolRoadTest : public CertkeeperManagerRoadTest {
 protected:
  // The request table's row of `dn` as the policy store holds it: column -> text (integers in
  // decimal); empty without a row.
  std::map<int, std::string> Row(const std::string& dn) {
    std::map<int, std::string> row;
    QMPHANDLE raw = nullptr;
    if (PolicyGetVariable(admin_.module(), "1.3.6.1.4.1.7392.11.2.16.10", &raw) != 0) return row;
    policylib::ScopedQmpHandle table(raw);
    int32_t rows = 0, columns = 0;
    if (QmpGetTableDimensions(table.get(), &rows, &columns) != QMP_OK) return row;
    for (int32_t r = 0; r < rows; ++r) {
      char text[1024] = {};
      if (QmpGetCellStringA(table.get(), r, 0, text, sizeof text) != QMP_OK || dn != text) continue;
      for (int32_t c = 0; c < columns; ++c) {
        int32_t value = 0;
        if (c == 1 || c == 3) {
          if (QmpGetCellInt(table.get(), r, c, &value) == QMP_OK) row[c] = std::to_string(value);
        } else if (QmpGetCellStringA(table.get(), r, c, text, sizeof text) == QMP_OK) {
          row[c] = text;
        }
      }
    }
    return row;
  }
  void StopHandler() {
    ASSERT_TRUE(agent_.Send(std::string("stop ") + kHandler));
    ASSERT_TRUE(PollUntil([&] { return handler_.Wait(0) != -1; }, std::chrono::milliseconds(20)));
  }
  // Starts `ca` (scripted already), trusts its certificate through the table, makes it the policy's
  // SCEP enrolment (protocol 4, its URL, a first interval of 100) and starts the handler. Use
  // with ASSERT_NO_FATAL_FAILURE.
  void StartEnrollingFrom(scepca::ScepCa* ca) {
    ASSERT_TRUE(ca->Start());
    SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {ca->CaCertPem()});
    const std::string url = ca->Url();
    SetPolicy("1.3.6.1.4.1.7392.11.1.16.20.30", QMP_VALUE{QMP_TYPE_INTEGER, 0, 4, 0, nullptr});
    SetPolicy("1.3.6.1.4.1.7392.11.1.16.20.40.30.10",
              QMP_VALUE{QMP_TYPE_STRING, 0, 0, static_cast<uint32_t>(url.size()), url.c_str()});
    SetPolicy("1.3.6.1.4.1.7392.11.1.16.20.50.10", QMP_VALUE{QMP_TYPE_TIMETICKS, 0, 100, 0, nullptr});
    StartHandler();
  }
};

// SCEP enrolment asked through certclient, pending at the CA across a restart of the handler: the
// request table, read back through the policy store, keeps the row (state 1, the polling
// reference) over the restart; once the client repeats its request the handler polls again from
// the reference (no second PKCSReq), and the certificate arrives in an envelope in BER with a
// constructed content.
TEST_F(CertkeeperEnrolRoadTest, PendingEnrolmentAcrossARestart) {
  StartModules();
  scepca::ScepCa ca({.rsa_bits = 1024});
  ca.Script(std::vector<scepca::Step>(1000, scepca::Step{scepca::Reply::kPending}));
  ASSERT_NO_FATAL_FAILURE(StartEnrollingFrom(&ca));
  test_pki::Key key = test_pki::MakeKey(1024);
  const std::string key_file = File("host.key", KeyPem(key.get()));
  const std::string dn = "CN=host.example,O=Morvask Test";
  const std::vector<std::string> enrol = {"--module", kEnrolOid, "enrol", key_file, dn, "", "host.example", "", ""};
  ClientRun run = Certclient(enrol);
  ASSERT_EQ(run.code, 0) << run.out;
  std::map<int, std::string> row;
  ASSERT_TRUE(PollUntil([&] {
    row = Row(dn);
    return row[1] == "1" && !row[4].empty() && row[4] != "-";
  }, std::chrono::milliseconds(50))) << row[1] << " " << row[4];
  EXPECT_EQ(row[3], "4");
  const std::string reference = row[4];

  StopHandler();
  const int polls_before_restart = ca.Count("20");
  StartHandler();
  row = Row(dn);
  EXPECT_EQ(row[1], "1");
  EXPECT_EQ(row[4], reference);
  // Back in the list only once the client repeats its request (the key lives only in memory).
  ca.Script({scepca::Step{scepca::Reply::kPending}, scepca::Step{scepca::Reply::kPending},
             scepca::Step{scepca::Reply::kConstructedContent}});
  run = Certclient(enrol);
  ASSERT_EQ(run.code, 0) << run.out;
  ASSERT_TRUE(PollUntil([&] { return (row = Row(dn))[1] == "2"; }, std::chrono::milliseconds(50))) << row[1];
  EXPECT_EQ(ca.Count("19"), 1);
  const std::vector<scepca::Recorded> seen = ca.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().message_type, "20");
  std::string first_transaction;
  for (const auto& r : seen)
    if (r.message_type == "19") first_transaction = r.transaction_id;
  EXPECT_EQ(seen.back().transaction_id, first_transaction);
  // The columns as the management server reads them.
  // `shape`: 9 a digit, X an upper-case hex digit, anything else itself.
  auto fits = [](const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
                      : shape[i] == 'X' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                                        : c == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::string md5;
  for (int i = 0; i < 16; ++i) md5 += i == 0 ? "XX" : ":XX";
  const std::string when = "9999/99/99 99:99";
  EXPECT_TRUE(fits(row[6], md5)) << row[6];
  EXPECT_TRUE(fits(row[10], md5)) << row[10];
  EXPECT_TRUE(fits(row[2], when)) << row[2];
  EXPECT_TRUE(fits(row[7], when)) << row[7];
  EXPECT_TRUE(fits(row[9], when)) << row[9];
  EXPECT_NE(row[8].find("Morvask Test SCEP CA"), std::string::npos) << row[8];
  EXPECT_EQ(row.count(5) ? row[5] : std::string(), "");
  const std::string report = Report();
  EXPECT_NE(report.find("Certificate received"), std::string::npos) << report;
  // Asked again, the same request: answered 0, nothing sent.
  run = Certclient(enrol);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(Row(dn)[1], "2");
  EXPECT_EQ(ca.Count("19"), 1);
  // One poll chain after the restart: two PENDING answers and the success took three polls, and no
  // second chain polls on. Another DN's request, sent after the success, is polled twice only after
  // a whole interval, by which time a second chain of the first DN would have polled again.
  ca.Script(std::vector<scepca::Step>(1000, scepca::Step{scepca::Reply::kPending}));
  test_pki::Key other_key = test_pki::MakeKey(1024);
  const std::string other_dn = "CN=other.example,O=Morvask Test";
  run = Certclient({"--module", kEnrolOid, "enrol", File("other.key", KeyPem(other_key.get())), other_dn, "",
                    "other.example", "", ""});
  ASSERT_EQ(run.code, 0) << run.out;
  auto polls_of = [&](bool first) {
    int n = 0;
    for (const auto& r : ca.Requests())
      if (r.message_type == "20" && (r.transaction_id == first_transaction) == first) ++n;
    return n;
  };
  ASSERT_TRUE(PollUntil([&] { return polls_of(false) >= 2; }, std::chrono::milliseconds(50)));
  EXPECT_EQ(polls_of(true) - polls_before_restart, 3);
}

// Removing an enrolment takes its certificate out of the store and the cache directory, for a
// key sent as PKCS#1 (as certclient reads a traditional key file) and as PKCS#8: after a restart
// neither certificate is back.
TEST_F(CertkeeperEnrolRoadTest, RemovedEnrolmentsStayRemovedAcrossARestart) {
  StartModules();
  scepca::ScepCa ca({.rsa_bits = 1024});
  ca.Script(std::vector<scepca::Step>(10, scepca::Step{scepca::Reply::kSuccess}));
  ASSERT_NO_FATAL_FAILURE(StartEnrollingFrom(&ca));
  std::string cache;
  ASSERT_TRUE(platform::files::MapPath("C:\\Morvask\\common\\certcache", &cache));
  auto cached = [&](const std::string& dn) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
      FILE* f = std::fopen(e.path().c_str(), "r");
      if (f == nullptr) continue;
      X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      if (x == nullptr) continue;
      BIO* bio = BIO_new(BIO_s_mem());
      X509_NAME_print_ex(bio, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      const long len = BIO_get_mem_data(bio, &data);
      if (std::string(data, len) == dn) ++n;
      BIO_free(bio);
      X509_free(x);
    }
    return n;
  };
  struct Form {
    std::string dn;
    bool pkcs8;
  };
  const Form forms[] = {{"CN=one.example,O=Morvask Test", false}, {"CN=eight.example,O=Morvask Test", true}};
  for (const Form& form : forms) {
    test_pki::Key key = test_pki::MakeKey(1024);
    BIO* bio = BIO_new(BIO_s_mem());
    if (form.pkcs8) {
      PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const std::string key_file = File(form.pkcs8 ? "eight.key" : "one.key", std::string(data, n));
    BIO_free(bio);
    ClientRun run = Certclient({"--module", kEnrolOid, "enrol", key_file, form.dn, "", "", "", ""});
    ASSERT_EQ(run.code, 0) << run.out;
    ASSERT_TRUE(PollUntil([&] { return Row(form.dn)[1] == "2" && cached(form.dn) == 1; },
                          std::chrono::milliseconds(50)))
        << form.dn;
  }
  for (const Form& form : forms) {
    ClientRun run = Certclient({"--module", kEnrolOid, "remove", form.dn});
    EXPECT_EQ(run.code, 0) << form.dn << ": " << run.out;
    EXPECT_TRUE(Row(form.dn).empty()) << form.dn;
    EXPECT_EQ(cached(form.dn), 0) << form.dn;
  }
  StopHandler();
  StartHandler();
  for (const Form& form : forms) {
    EXPECT_EQ(cached(form.dn), 0) << form.dn;
    // Not in the store: not found at all (a certificate held would fail later, for want of a CRL).
    ClientRun run = Certclient({"search", form.dn});
    EXPECT_NE(run.out.find("search reason 1:"), std::string::npos) << form.dn << ": " << run.out;
  }
}

// A new request's DN is a watched identity at once: a certificate of that subject that a search
// finds is kept in the cache directory.
TEST_F(CertkeeperEnrolRoadTest, NewRequestDnIsWatched) {
  StartModules();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  test_pki::Key root_key = test_pki::MakeKey(), key = test_pki::MakeKey(1024);
  auto root = test_pki::MakeCert({.cn = "Watch Root", .not_before = now - day, .not_after = now + 900 * day,
                                  .serial = 1, .ca = true},
                                 root_key.get(), nullptr, nullptr);
  auto leaf = test_pki::MakeCert({.cn = "watched.example", .not_before = now - day, .not_after = now + 300 * day,
                                  .serial = 9},
                                 key.get(), root.get(), root_key.get());
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(root.get())});
  StartHandler();
  std::string cache;
  ASSERT_TRUE(platform::files::MapPath("C:\\Morvask\\common\\certcache", &cache));
  auto cached = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
      FILE* f = std::fopen(e.path().c_str(), "r");
      if (f == nullptr) continue;
      X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      const bool same = x != nullptr && X509_cmp(x, leaf.get()) == 0;
      X509_free(x);
      if (same) return true;
    }
    return false;
  };
  // Protocol 0: the request is only kept; its DN is watched.
  const std::string subject = "CN=watched.example,O=Morvask Test";
  const std::string key_file = File("watched.key", KeyPem(key.get()));
  ClientRun run = Certclient({"--module", kEnrolOid, "enrol", key_file, subject, "", "watched.example", "", ""});
  ASSERT_EQ(run.code, 0) << run.out;
  ASSERT_EQ(Certclient({"add", File("watched.pem", Pem(leaf.get()))}).code, 0);
  ASSERT_EQ(Certclient({"add-crl", File("watch.crl", Pem(test_pki::MakeCrl(root.get(), root_key.get(), now - 3600,
                                                                          now + 7 * day, {}).get()))}).code,
            0);
  EXPECT_FALSE(cached());
  run = Certclient({"search", subject});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_TRUE(cached());
}

}  // namespace
}  // namespace certkeeper

namespace certkeeper {
namespace {

// ---- Revocation, restarts and unreadable keys through certlink ------------------------------------

// A search answer received through certlink.
struct LinkAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CERTLINK_RESULT status = 0;
  uint32_t reason = 0;
  size_t certificates = 0;
};

void OnLinkSearch(void* context, CERTLINK_RESULT status, CERTLINK_CERT_LIST list) {
  auto* a = static_cast<LinkAnswer*>(context);
  uint32_t reason = 0;
  size_t count = 0;
  if (list != nullptr) {
    char* text = nullptr;
    CertlinkGetSearchState(list, &reason, &text);
    CertlinkStringFree(text);
    for (CERTLINK_CERT c = CertlinkCertListFirst(list); c != nullptr; c = CertlinkCertListNext(list)) ++count;
    CertlinkCertListFree(list);
  }
  std::lock_guard<std::mutex> lock(a->mu);
  a->status = status;
  a->reason = reason;
  a->certificates = count;
  a->done = true;
  a->cv.notify_all();
}

// An add answer received through certlink.
struct LinkStatus {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CERTLINK_RESULT status = 0;
};

void OnLinkStatus(void* context, CERTLINK_RESULT status) {
  auto* a = static_cast<LinkStatus*>(context);
  std::lock_guard<std::mutex> lock(a->mu);
  a->status = status;
  a->done = true;
  a->cv.notify_all();
}

class CertkeeperRevocationRoadTest : public CertkeeperEnrolRoadTest {
 protected:
  // The test's certlink module: its replies go to certlink.
  void StartLink() {
    ASSERT_EQ(link_.Start("1.3.6.1.4.1.7392.99.16.2",
                          [](MVMA_MESSAGE m) {
                            if (MVMAGetMessageID(m) == CRH_MSG_API_REPLY) {
                              CertlinkProcessAsyncResponce(MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m));
                            }
                            return AGENT_S_OK;
                          }),
              AGENT_S_OK);
  }
  void TearDown() override {
    link_.Stop();
    CertkeeperEnrolRoadTest::TearDown();
  }
  // Searches the subject `dn` through certlink, with a public-key type when not 0. Asserts an answer
  // within a minute.
  void LinkSearch(const std::string& dn, uint32_t key_type, LinkAnswer* answer) {
    LinkSearchBy(
        [&](CERTLINK_KEY_LIST keys) {
          return CertlinkSearchKeySetDN(dn.c_str(), static_cast<uint32_t>(dn.size()), keys);
        },
        key_type, answer);
  }
  // The same, by the subject name in DER.
  void LinkSearchDer(const std::string& dn_der, LinkAnswer* answer) {
    LinkSearchBy(
        [&](CERTLINK_KEY_LIST keys) {
          return CertlinkSearchKeySetDNDer(reinterpret_cast<const unsigned char*>(dn_der.data()),
                                           static_cast<uint32_t>(dn_der.size()), keys);
        },
        0, answer);
  }
  // Adds a certificate (without the keep flag) or a CRL through certlink; the handler's answer,
  // asserted within a minute.
  void LinkAdd(X509* cert, X509_CRL* crl, CERTLINK_RESULT* answer) {
    LinkStatus status;
    ASSERT_NO_FATAL_FAILURE(PostAdd(cert, crl, &status));
    ASSERT_NO_FATAL_FAILURE(WaitAdd(&status));
    *answer = status.status;
  }
  // The add alone: its answer arrives in `status` later.
  void PostAdd(X509* cert, X509_CRL* crl, LinkStatus* status) {
    CERTLINK_RESULT posted = 0;
    if (cert != nullptr) {
      const std::string der = test_pki::Der(cert);
      CERTLINK_CERT c = CertlinkCertAllocate();
      ASSERT_EQ(CertlinkCertSetBer(reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<uint32_t>(der.size()), c),
                0u);
      posted = CertlinkCertAddAsync(c, &OnLinkStatus, status, 0, link_.module());
      CertlinkCertFree(c);
    } else {
      const std::string der = test_pki::Der(crl);
      CERTLINK_CRL c = CertlinkCrlAllocate();
      ASSERT_EQ(CertlinkCrlSetBer(reinterpret_cast<const unsigned char*>(der.data()),
                                  static_cast<uint32_t>(der.size()), c),
                0u);
      posted = CertlinkCrlAddAsync(c, &OnLinkStatus, status, link_.module());
      CertlinkCrlFree(c);
    }
    ASSERT_EQ(posted, 0u);
  }
  void WaitAdd(LinkStatus* status) {
    std::unique_lock<std::mutex> lock(status->mu);
    status->cv.wait_for(lock, std::chrono::minutes(1), [&] { return status->done; });
    ASSERT_TRUE(status->done) << "no answer to the add";
  }
  template <typename SetKey>
  void LinkSearchBy(SetKey set_key, uint32_t key_type, LinkAnswer* answer) {
    ASSERT_NO_FATAL_FAILURE(PostSearchBy(set_key, key_type, answer));
    ASSERT_NO_FATAL_FAILURE(WaitSearch(answer));
  }
  // The search alone: its answer arrives in `answer` later.
  template <typename SetKey>
  void PostSearchBy(SetKey set_key, uint32_t key_type, LinkAnswer* answer) {
    CERTLINK_SEARCH search = CertlinkSearchAllocate();
    CERTLINK_KEY_LIST keys = CertlinkSearchKeyAllocate();
    CERTLINK_VALIDITY validity = CertlinkValidityAllocate();
    ASSERT_EQ(set_key(keys), 0u);
    ASSERT_EQ(CertlinkSearchSetKeys(keys, search), 0u);
    if (key_type != 0) {
      ASSERT_EQ(CertlinkSearchSetKeyType(key_type, search), 0u);
    }
    const CERTLINK_RESULT posted = CertlinkSearchAsync(search, validity, &OnLinkSearch, answer, link_.module());
    CertlinkSearchKeyFree(keys);
    CertlinkSearchFree(search);
    CertlinkValidityFree(validity);
    ASSERT_EQ(posted, 0u);
  }
  void WaitSearch(LinkAnswer* answer) {
    std::unique_lock<std::mutex> lock(answer->mu);
    answer->cv.wait_for(lock, std::chrono::minutes(1), [&] { return answer->done; });
    ASSERT_TRUE(answer->done) << "no answer to the search";
  }
  // How often the agent controller has logged the handler's start.
  size_t HandlerStarts() {
    const std::string text = ReadAll(platform::MachinePath("log/controller.log"));
    const std::string line = std::string("started ") + kHandler;
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  TestModule link_;
  LinkStatus statuses_[4];
  LinkAnswer answers_[3];
};

// A revoked leaf that arrives after its issuer's CRL was checked for another leaf is refused, and
// certificates added after a restart through the agent controller are found by the first search.
TEST_F(CertkeeperRevocationRoadTest, RevokedLeafAfterItsCrlWasCheckedAndAcrossARestart) {
  StartModules();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  const test_pki::Chain chain = test_pki::MakeChain("Revocation Root", "Revocation Sub CA", now);
  auto good = chain.Leaf("good.example", 100);
  auto revoked = chain.Leaf("revoked.example", 101);
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(chain.root.get())});
  const std::string ca_file = File("sub.pem", Pem(chain.ca.get()));
  const std::string good_file = File("good.pem", Pem(good.get()));
  const std::string revoked_file = File("revoked.pem", Pem(revoked.get()));
  const std::string root_crl =
      File("root.crl",
           Pem(test_pki::MakeCrl(chain.root.get(), chain.root_key.get(), now - 3600, now + 7 * day, {}).get()));
  const std::string ca_crl = File("sub.crl", Pem(test_pki::MakeCrl(chain.ca.get(), chain.ca_key.get(), now - 3600,
                                                                   now + 7 * day,
                                                                   {{101, now - 600, 1}}).get()));
  StartHandler();
  auto round = [&](const std::string& when) {
    ClientRun run = Certclient({"add", ca_file});
    EXPECT_EQ(run.code, 0) << when << ": " << run.out;
    EXPECT_EQ((run = Certclient({"add-crl", root_crl})).code, 0) << when << ": " << run.out;
    EXPECT_EQ((run = Certclient({"add-crl", ca_crl})).code, 0) << when << ": " << run.out;
    EXPECT_EQ((run = Certclient({"add", good_file})).code, 0) << when << ": " << run.out;
    run = Certclient({"search", "CN=good.example,O=Morvask Test"});
    EXPECT_EQ(run.code, 0) << when << ": " << run.out;
    EXPECT_NE(run.out.find("serial 100"), std::string::npos) << when << ": " << run.out;
    EXPECT_EQ((run = Certclient({"add", revoked_file})).code, 0) << when << ": " << run.out;
    run = Certclient({"search", "CN=revoked.example,O=Morvask Test"});
    EXPECT_NE(run.out.find("result 0x84090001"), std::string::npos) << when << ": " << run.out;
    EXPECT_NE(run.out.find("search reason 8"), std::string::npos) << when << ": " << run.out;
  };
  round("before a restart");
  StopHandler();
  StartHandler();
  round("after a restart");
}

// One certlink module adds a sub CA, its issuer's and its own CRL and a leaf, then searches the
// leaf by its name as text and in DER, each request after the previous answer: before a restart
// through the agent controller and again, with the same module, as soon as the controller has
// seen the new handler start (its requests wait in the broker and the pump's queue until the
// handler's start-up is complete). Every add is answered 0 and both searches find the leaf.
TEST_F(CertkeeperRevocationRoadTest, AddedCertificatesFoundAtOnceThroughOneModuleAcrossARestart) {
  StartModules();
  StartLink();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  const test_pki::Chain chain = test_pki::MakeChain("Restart Root", "Restart Sub CA", now);
  auto first = chain.Leaf("first.example", 100);
  auto second = chain.Leaf("second.example", 101);
  auto root_crl = test_pki::MakeCrl(chain.root.get(), chain.root_key.get(), now - 3600, now + 7 * day, {});
  auto ca_crl = test_pki::MakeCrl(chain.ca.get(), chain.ca_key.get(), now - 3600, now + 7 * day, {});
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(chain.root.get())});
  StartHandler();
  auto round = [&](const std::string& when, X509* leaf, const std::string& dn) {
    CERTLINK_RESULT added = 1;
    ASSERT_NO_FATAL_FAILURE(LinkAdd(chain.ca.get(), nullptr, &added));
    EXPECT_EQ(added, 0u) << when;
    ASSERT_NO_FATAL_FAILURE(LinkAdd(nullptr, root_crl.get(), &added));
    EXPECT_EQ(added, 0u) << when;
    ASSERT_NO_FATAL_FAILURE(LinkAdd(nullptr, ca_crl.get(), &added));
    EXPECT_EQ(added, 0u) << when;
    ASSERT_NO_FATAL_FAILURE(LinkAdd(leaf, nullptr, &added));
    EXPECT_EQ(added, 0u) << when;
    LinkAnswer by_text;
    ASSERT_NO_FATAL_FAILURE(LinkSearch(dn, 0, &by_text));
    EXPECT_EQ(by_text.status, 0u) << when << ": reason " << by_text.reason;
    EXPECT_EQ(by_text.certificates, 1u) << when;
    LinkAnswer by_der;
    ASSERT_NO_FATAL_FAILURE(LinkSearchDer(test_pki::SubjectDer(leaf), &by_der));
    EXPECT_EQ(by_der.status, 0u) << when << ": reason " << by_der.reason;
    EXPECT_EQ(by_der.certificates, 1u) << when;
  };
  round("before a restart", first.get(), "CN=first.example,O=Morvask Test");
  StopHandler();
  const size_t before = HandlerStarts();
  ASSERT_TRUE(handler_.Start(CERTKEEPER_PATH));
  ASSERT_TRUE(PollUntil([&] { return HandlerStarts() > before; }, std::chrono::milliseconds(5)));
  round("after a restart", second.get(), "CN=second.example,O=Morvask Test");
}

// A client that does not wait for answers: as soon as the agent controller has seen the restarted
// handler start, one certlink module sends the sub CA, both CRLs, the leaf and three searches for
// the leaf (name text, name in DER, public key) in one go, while the handler's start-up is still
// loading its tables and cache. The requests are served in the order sent: every add is answered
// 0 and every search finds the leaf.
TEST_F(CertkeeperRevocationRoadTest, RequestsSentTogetherToARestartingHandlerServedInOrder) {
  StartModules();
  StartLink();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  const test_pki::Chain chain = test_pki::MakeChain("Burst Root", "Burst Sub CA", now);
  auto leaf = chain.Leaf("burst.example", 100);
  auto root_crl = test_pki::MakeCrl(chain.root.get(), chain.root_key.get(), now - 3600, now + 7 * day, {});
  auto ca_crl = test_pki::MakeCrl(chain.ca.get(), chain.ca_key.get(), now - 3600, now + 7 * day, {});
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(chain.root.get())});
  StartHandler();
  StopHandler();
  const size_t before = HandlerStarts();
  ASSERT_TRUE(handler_.Start(CERTKEEPER_PATH));
  ASSERT_TRUE(PollUntil([&] { return HandlerStarts() > before; }, std::chrono::milliseconds(5)));

  // Members, not locals: an answer that comes after a failed assertion still finds them.
  LinkStatus* added = statuses_;
  ASSERT_NO_FATAL_FAILURE(PostAdd(chain.ca.get(), nullptr, &added[0]));
  ASSERT_NO_FATAL_FAILURE(PostAdd(nullptr, root_crl.get(), &added[1]));
  ASSERT_NO_FATAL_FAILURE(PostAdd(nullptr, ca_crl.get(), &added[2]));
  ASSERT_NO_FATAL_FAILURE(PostAdd(leaf.get(), nullptr, &added[3]));
  const std::string dn = "CN=burst.example,O=Morvask Test";
  const std::string dn_der = test_pki::SubjectDer(leaf.get());
  const std::string leaf_der = test_pki::Der(leaf.get());
  LinkAnswer* found = answers_;
  ASSERT_NO_FATAL_FAILURE(PostSearchBy(
      [&](CERTLINK_KEY_LIST keys) {
        return CertlinkSearchKeySetDN(dn.c_str(), static_cast<uint32_t>(dn.size()), keys);
      },
      0, &found[0]));
  ASSERT_NO_FATAL_FAILURE(PostSearchBy(
      [&](CERTLINK_KEY_LIST keys) {
        return CertlinkSearchKeySetDNDer(reinterpret_cast<const unsigned char*>(dn_der.data()),
                                         static_cast<uint32_t>(dn_der.size()), keys);
      },
      0, &found[1]));
  ASSERT_NO_FATAL_FAILURE(PostSearchBy(
      [&](CERTLINK_KEY_LIST keys) {
        CERTLINK_CERT c = CertlinkCertAllocate();
        CERTLINK_KEY_BLOB* key = CertlinkPublicKeyAllocate();
        CERTLINK_RESULT r = CertlinkCertSetBer(reinterpret_cast<const unsigned char*>(leaf_der.data()),
                                               static_cast<uint32_t>(leaf_der.size()), c);
        if (r == 0) r = CertlinkCertGetPublicKey(c, key);
        if (r == 0) r = CertlinkSearchKeySetPublicKey(key, keys);
        CertlinkPublicKeyFree(key);
        CertlinkCertFree(c);
        return r;
      },
      0, &found[2]));

  const char* const adds[4] = {"sub CA", "root's CRL", "sub CA's CRL", "leaf"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(WaitAdd(&added[i]));
    EXPECT_EQ(added[i].status, 0u) << adds[i];
  }
  const char* const searches[3] = {"name text", "name in DER", "public key"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(WaitSearch(&found[i]));
    EXPECT_EQ(found[i].status, 0u) << searches[i] << ": reason " << found[i].reason;
    EXPECT_EQ(found[i].certificates, 1u) << searches[i];
  }
}

// A certificate whose public key OpenSSL cannot read, searched with a public-key type: a
// mismatch (reason 6), and the handler serves on.
TEST_F(CertkeeperRevocationRoadTest, UnreadableKeySearchedByKeyType) {
  StartModules();
  StartLink();
  const int64_t now = ::time(nullptr);
  const int64_t day = 86400;
  test_pki::Key root_key = test_pki::MakeKey(), key = test_pki::MakeKey(2048);
  auto root = test_pki::MakeCert({.cn = "Odd Root", .not_before = now - 30 * day, .not_after = now + 900 * day,
                                  .serial = 1, .ca = true},
                                 root_key.get(), nullptr, nullptr);
  auto odd = test_pki::MakeCert({.cn = "odd.example", .not_before = now - 10 * day, .not_after = now + 365 * day,
                                 .serial = 5},
                                key.get(), root.get(), root_key.get());
  odd = test_pki::WithUnreadableKey(odd.get(), root_key.get());
  ASSERT_EQ(X509_get0_pubkey(odd.get()), nullptr);
  SetTable("1.3.6.1.4.1.7392.11.1.16.40.10", {Pem(root.get())});
  StartHandler();
  ClientRun run = Certclient({"add", File("odd.pem", Pem(odd.get()))});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_EQ((run = Certclient({"add-crl", File("odd-root.crl", Pem(test_pki::MakeCrl(root.get(), root_key.get(), now - 3600,
                                                                                     now + 7 * day, {}).get()))})).code,
            0)
      << run.out;
  for (int i = 0; i < 2; ++i) {
    LinkAnswer answer;
    ASSERT_NO_FATAL_FAILURE(LinkSearch("CN=odd.example,O=Morvask Test", EVP_PKEY_RSA, &answer));
    EXPECT_EQ(answer.status, CERTLINK_E_CM);
    EXPECT_EQ(answer.reason, 6u);
    EXPECT_EQ(answer.certificates, 0u);
  }
  LinkAnswer any_type;
  ASSERT_NO_FATAL_FAILURE(LinkSearch("CN=odd.example,O=Morvask Test", 0, &any_type));
  EXPECT_EQ(any_type.status, 0u);
  EXPECT_EQ(any_type.certificates, 1u);
  EXPECT_EQ(Version(), 1);
  EXPECT_EQ(handler_.Wait(0), -1);
}

// Without an agent controller the start notice fails: start-up fails, the program ends with a
// non-zero exit code and leaves no registration behind.
TEST(CertkeeperStartUp, FailureExitsNonZeroAndUnregisters) {
  testing_support::TempMachineRoot root;
  Child broker, handler;
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));
  ASSERT_TRUE(handler.Start(CERTKEEPER_PATH));
  int code = -1;
  ASSERT_TRUE(PollUntil([&] { return (code = handler.Wait(0)) != -1; },
                        std::chrono::milliseconds(20)));
  EXPECT_EQ(code, 1);
  // The identifier is free again: another module may register it.
  ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
  {
    TestModule again;
    EXPECT_EQ(again.Start(kHandler), AGENT_S_OK);
  }
  MVMAUninitialize();
  agentclient_test::StopBroker(&broker);
}

}  // namespace
}  // namespace certkeeper
