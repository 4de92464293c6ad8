// The agent and its policy, through the real road: the agent in-process (its application body on a
// thread of the test), msgbroker, the management agent's policy manager and the policy store
// served by policydrv, each a process of its own.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/agent/agent_app.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/settings.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CredwardenPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    namespace reg = platform::registry;
    ASSERT_EQ(reg::SetString(platform::HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Services\\policydrv", "ImagePath",
                             "C:\\policy\\policydrv.exe"),
              0);
    reg::SetString(platform::HKEY_LOCAL_MACHINE,
                   "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Dependencies", "test", "1");
    std::string dir;
    ASSERT_TRUE(platform::files::MapPath("C:\\policy", &dir));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/agent.qpf", std::ios::binary)
        << "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
        << "{1.3.6.1.4.1.7392.11.1.24 {40 : Integer = 0} {41 : String = 0:}}\r\n";
    std::ofstream(dir + "/credwarden.qpf", std::ios::binary) << ReadFile(CREDWARDEN_QPF);
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    ASSERT_TRUE(agentclient_test::StartAgent(&mgmtagent_));
    ASSERT_EQ(MVMAInitialize(256, 0), AGENT_S_OK);
    PolicyClientInit(nullptr);
    ASSERT_EQ(module_.Start("1.3.6.1.4.1.7392.11.1.91"), AGENT_S_OK);
    SetLogCaptureForTesting([this](uint32_t, const std::string& text) {
      if (text == "Policies are now re-read") ++rereads_;
    });
    AgentOptions options;
    options.skip_probes = true;
    app_ = std::make_unique<AgentApp>(options);
    main_ = std::thread([this] { exit_code_ = app_->Run(); });
    ASSERT_TRUE(testing_support::PollUntil([&] { return rereads_.load() >= 1; }));
  }
  void TearDown() override {
    if (app_ != nullptr) {
      ASSERT_TRUE(testing_support::PollUntil([&] { return AgentApp::Current() != nullptr; }));
      app_->SignalShutdown();
      main_.join();
      EXPECT_EQ(exit_code_, 0);
    }
    SetLogCaptureForTesting(nullptr);
    ResetSettings();
    module_.Stop();
    MVMAUninitialize();
    if (mgmtagent_.pid() > 0) {
      mgmtagent_.Send("quit");
      mgmtagent_.Wait(60000);
    }
    agentclient_test::StopBroker(&broker_);
  }

  template <typename F>
  auto OnMain(F f) {
    std::promise<decltype(f())> done;
    app_->loop().RegisterTimeout(0, [&] { done.set_value(f()); });
    return done.get_future().get();
  }

  std::string Get(const char* oid) {
    char text[1024] = {};
    if (PolicyGetString(module_.module(), oid, text, sizeof text, "-") != 0) return "(failed)";
    return text;
  }

  testing_support::TempMachineRoot root_;
  Child broker_, store_, mgmtagent_;
  TestModule module_;
  std::unique_ptr<AgentApp> app_;
  std::thread main_;
  int exit_code_ = -1;
  std::atomic<int> rereads_{0};
};

TEST_F(CredwardenPolicy, StatusValuesSettingsAndChanges) {
  // The agent writes its version and start time at each read.
  EXPECT_TRUE(testing_support::PollUntil([&] { return Get(kOidVersionValue) == "2.00.158"; }));
  std::string start;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    start = Get(kOidStartTimeValue);
    return !start.empty() && start != "(failed)";
  }));
  EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;
  EXPECT_EQ(SettingInt(kOidCachePin), 1);
  EXPECT_STREQ(SettingString(kOidLanguage), "eng");

  // Reads and writes of single values, by type.
  EXPECT_EQ(OnMain([&] { return app_->link()->WritePolicyValue(
                             "1.3.6.1.4.1.7392.11.1.24.40", "12abc"); }),
            0u);
  std::string text;
  EXPECT_EQ(OnMain([&] {
              return app_->link()->ReadPolicyValue("1.3.6.1.4.1.7392.11.1.24.40", &text);
            }),
            0u);
  EXPECT_EQ(text, "12");
  EXPECT_EQ(OnMain([&] { return app_->link()->WritePolicyValue(
                             "1.3.6.1.4.1.7392.11.1.24.41", std::string(600, 'y')); }),
            0u);
  EXPECT_EQ(OnMain([&] {
              return app_->link()->ReadPolicyValue("1.3.6.1.4.1.7392.11.1.24.41", &text);
            }),
            0u);
  EXPECT_EQ(text, std::string(511, 'y'));
  EXPECT_EQ(OnMain([&] {
              return app_->link()->ReadPolicyValue("1.3.6.1.4.1.7392.11.1.24.99", &text);
            }),
            8u);

  // A change of the subtree, through the policy manager, makes the agent read its settings again.
  int before = rereads_.load();
  ASSERT_EQ(PolicySetString(module_.module(), kOidPkcsProviderName, "p11mod"), 0);
  EXPECT_TRUE(testing_support::PollUntil([&] { return rereads_.load() > before; }));
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return std::string(SettingString(kOidPkcsProviderName)) == "p11mod"; }));

  // The same notice from another module is not obeyed.
  before = rereads_.load();
  QMPHANDLE to = nullptr;
  QmpCreatePolicyOID("1.3.6.1.4.1.7392.11.1.24", &to);
  MVMA_MESSAGE m = MVMACreateMessage(POLICY_MSG_CHANGED);
  EXPECT_EQ(MVMASendMessage(module_.module(), to, m, 5000), AGENT_S_OK);
  MVMADeleteMessage(m);
  QmpClose(to);
  OnMain([] { return 0; });  // whatever the notice started on the main thread has run
  EXPECT_EQ(rereads_.load(), before);
}

}  // namespace
}  // namespace credwarden
