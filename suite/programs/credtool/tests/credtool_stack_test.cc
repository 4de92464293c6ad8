// The logon hook's notifications and policy requests through the whole road: the real credwarden
// (tokenprov, a SoftHSM2 token behind the PKCS#11 test module, put in and out of its reader
// through the module's control folder),
// msgbroker, the policy store served by policydrv and the management agent (policy manager and
// alert handler), with credtool as the attached logon hook, the network provider and the
// interactive user's program, each a process of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "suite/programs/credtool/tests/credtool_run.h"
#include "suite/programs/credtool/tests/hook_process.h"
#include "tests/agentclient/processes.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

namespace reg = platform::registry;
using agentclient_test::Child;
using credtool_test::HookProcess;
using credtool_test::Outcome;
using credtool_test::RunProgram;
using credtool_test::Slurp;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";
constexpr char kPin[] = "stack-7Hq2";
constexpr char kIntegerOid[] = "1.3.6.1.4.1.7392.11.1.24.40";

class CredapiStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    ASSERT_TRUE(tokens_.AddToken("card-stack", kPin));
    {
      testing_support::P11Module m(std::string(P11TEST_DIR) + "/p11test.so");
      ASSERT_TRUE(m.ok());
      ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
      slot_ = m.SlotOfLabel("card-stack");
      ASSERT_NE(slot_, 0u);
      CK_SESSION_HANDLE session = m.OpenUserSession(slot_, kPin);
      ASSERT_NE(session, 0u);
      ASSERT_NE(m.GenerateRsa(session, 1024, {0x01}, "stack key"), 0u);
      m.Fn<CK_C_Finalize>("C_Finalize")(nullptr);
    }
    ASSERT_EQ(reg::SetString(platform::HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Services\\policydrv", "ImagePath",
                             "C:\\policy\\policydrv.exe"),
              0);
    reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                   "1");
    std::string dir;
    ASSERT_TRUE(platform::files::MapPath("C:\\policy", &dir));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/agent.qpf", std::ios::binary)
        << "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
        << "{1.3.6.1.4.1.7392.11.1.24 {40 : Integer = 0}}\r\n";
    std::ofstream(dir + "/credwarden.qpf", std::ios::binary) << Slurp(CREDWARDEN_QPF);
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    ASSERT_TRUE(agentclient_test::StartAgent(&mgmtagent_));

    reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Tokenprov",
                   "pkcs#11", Module());
    control_ = root_.path() + "/p11control";
    std::filesystem::create_directories(control_);
    ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
    log_ = root_.path() + "/agent.log";
    agent_ = credtool_test::StartAgent(log_, {{"P11TEST_CONTROL", control_}});
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return RunProgram(root_.path(), CREDTOOL_PATH, {"version"}).code == 0; }))
        << Slurp(log_);
  }
  void TearDown() override {
    credtool_test::StopAgent(&agent_);
    if (mgmtagent_.pid() > 0) {
      mgmtagent_.Send("quit");
      mgmtagent_.Wait(60000);
    }
    agentclient_test::StopBroker(&broker_);
  }

  // The smart-card library the provider loads; none leaves only passphrase sealing.
  virtual const char* Module() const { return "p11test.dll"; }

  // The interactive user's program stores a value, or reads the service's values back.
  Outcome Store(const std::string& value) {
    return RunProgram(root_.path(), CREDTOOL_PATH, {"store", "mail", "me"}, value);
  }
  Outcome Read() { return RunProgram(root_.path(), CREDTOOL_PATH, {"read", "mail", "me"}); }

  testing_support::TempMachineRoot root_;
  testing_support::SoftHsmTokens tokens_{root_.path()};
  CK_SLOT_ID slot_ = 0;
  std::string control_;
  Child broker_, store_, mgmtagent_;
  std::string log_;
  pid_t agent_ = -1;
};

TEST_F(CredapiStack, PolicyRequestsOfTheHookAndTheNetworkProvider) {
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  // Once the agent's link has registered with the broker the read reaches the policy manager.
  ASSERT_TRUE(testing_support::PollUntil([&] {
    return hook.Ask(std::string("read ") + kIntegerOid) == 0;
  }, std::chrono::milliseconds(50))) << hook.Output() << Slurp(log_);
  EXPECT_EQ(hook.Ask(std::string("write ") + kIntegerOid + " 12abc"), 0);
  hook.Send(std::string("read ") + kIntegerOid);
  EXPECT_EQ(hook.Next("read: "), "read: 0 12");
  // A value the policy does not define.
  EXPECT_EQ(hook.Ask("read 1.3.6.1.4.1.7392.11.1.24.99"), 8);
  EXPECT_EQ(hook.Ask("write 1.3.6.1.4.1.7392.11.1.24.99 1"), 8);
  // Through mgmtpolicy, what the hook wrote.
  Outcome get = RunProgram(root_.path(), MGMTPOLICY_PATH, {"get", kIntegerOid});
  EXPECT_EQ(get.out, "12\n") << get.err;

  // The network provider passes the first test but not the identifier rule; nor may it release
  // the hook.
  HookProcess netwp("netwp");
  EXPECT_EQ(netwp.Ask(std::string("read ") + kIntegerOid), 16);
  EXPECT_EQ(netwp.Ask(std::string("write ") + kIntegerOid + " 13"), 16);
  EXPECT_EQ(netwp.Ask("release"), 16);
  EXPECT_EQ(netwp.End(), 0);

  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_EQ(hook.Next("hook ended: "), "hook ended: 0x1");
  EXPECT_EQ(hook.End(), 0);
}

// With a card present, a store without a passphrase asks the console user for the PIN through
// the agent's dialog, which nobody answers in a process test; the notifications need no card.
class CredapiStackWithoutCard : public CredapiStack {
 protected:
  const char* Module() const override { return ""; }
};

TEST_F(CredapiStackWithoutCard, NotificationsReachTheAlertHandlerAndTheStore) {
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  const std::string alerts = root_.path() + "/log/alerts.log";
  // Alerts by flag, the value as the alert code; once the link is up they reach the management
  // agent's alert handler.
  ASSERT_TRUE(testing_support::PollUntil([&] {
    hook.Ask("notify 0x800 77 a disk is full");
    return Slurp(alerts).find("code=77 severity=3") != std::string::npos;
  }, std::chrono::milliseconds(50))) << hook.Output() << Slurp(log_);
  // No user: the library's placeholder, which also stands in for the value.
  EXPECT_EQ(hook.Ask("notify 0x1000 78"), 0);
  EXPECT_EQ(hook.Ask("notify 0x2000 79 three"), 0);
  // 0x800 with 8 raises only the alert: no passphrase is taken.
  EXPECT_EQ(hook.Ask("notify 0x808 80 not a passphrase"), 0);
  ASSERT_TRUE(testing_support::PollUntil([&] {
    const std::string log = Slurp(alerts);
    return log.find("severity=4") != std::string::npos &&
           log.find("code=79 severity=5") != std::string::npos &&
           log.find("code=80 severity=3") != std::string::npos;
  })) << Slurp(alerts);
  EXPECT_NE(Slurp(alerts).find("source=1.3.6.1.4.1.7392.11.2.24.30"), std::string::npos)
      << Slurp(alerts);
  Outcome s = Store("first");
  EXPECT_EQ(s.code, 1) << s.out;
  EXPECT_NE(s.err.find("(21)"), std::string::npos) << s.err;

  // The passphrase by each flag that hands one over, each flag that drops it.
  struct Step {
    std::string request;
    bool holds;  // a passphrase ("pass-A") is held afterwards
  };
  const std::vector<Step> steps = {
      {"notify 0x4000 0 pass-A", true}, {"notify 0x4000 0", false},
      {"notify 8 0 pass-A", true},      {"notify 0x10 0", false},
      {"notify 0x40 0 pass-A", true},   {"notify 0x20 0", false},
      // 0x40 with 0x20: handed over and dropped again at once.
      {"notify 0x60 0 pass-A", false},
  };
  ASSERT_EQ(hook.Ask(steps[0].request), 0);
  ASSERT_EQ(Store("mail secret").code, 0) << Slurp(log_);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    EXPECT_EQ(hook.Ask(step.request), 0);
    Outcome r = Read();
    if (step.holds) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "mail secret\n");
    } else {
      EXPECT_EQ(Store("other").code, 1);
      EXPECT_EQ(r.out.find("mail secret"), std::string::npos) << r.out;
    }
  }

  // 0x8000 seals the values again under the new passphrase, which the hook then holds.
  EXPECT_EQ(hook.Ask("notify 0x4000 0 pass-A"), 0);
  EXPECT_EQ(hook.Ask("change pass-A\tpass-B"), 0) << Slurp(log_);
  EXPECT_EQ(Read().out, "mail secret\n");
  EXPECT_EQ(hook.Ask("notify 0x4000 0 pass-A"), 0);
  EXPECT_EQ(Read().out.find("mail secret"), std::string::npos);
  EXPECT_EQ(hook.Ask("notify 0x4000 0 pass-B"), 0);
  EXPECT_EQ(Read().out, "mail secret\n");
  // A change from a passphrase the values were not sealed with re-seals nothing and fails, yet
  // the hook holds the new one afterwards; the values stay under the passphrase they had.
  EXPECT_EQ(hook.Ask("change pass-A\tpass-C"), 1);
  EXPECT_EQ(Read().out.find("mail secret"), std::string::npos);
  EXPECT_EQ(hook.Ask("notify 0x4000 0 pass-B"), 0);
  EXPECT_EQ(Read().out, "mail secret\n");

  // No passphrase ever reaches a log or a file under the machine root in the clear (the test's
  // own capture of credtool's output aside).
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file() || f.path() == root_.path() + "/out") continue;
    const std::string text = Slurp(f.path().string());
    EXPECT_EQ(text.find("pass-A"), std::string::npos) << f.path();
    EXPECT_EQ(text.find("pass-B"), std::string::npos) << f.path();
    EXPECT_EQ(text.find("mail secret"), std::string::npos) << f.path();
  }
  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_EQ(hook.End(), 0);
}

TEST_F(CredapiStack, TokenBitsFromTheProviderAndFromTheHookReachTheCallback) {
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  // Token bits from the hook's own notifications: 2, 4 and 0x100 wake the hook; 8 does not.
  EXPECT_EQ(hook.Ask("notify 8 0"), 0);
  EXPECT_EQ(hook.Ask("notify 4 0"), 0);
  EXPECT_EQ(hook.Next("callback "), "callback 0x4") << hook.Output();

  // The token leaves its reader and comes back: tokenprov sees the slot events and the agent
  // tells the hook the new state.
  const std::string out = control_ + "/out-" + std::to_string(slot_);
  std::ofstream(out) << "";
  std::string callback = hook.Next("callback ");
  ASSERT_FALSE(callback.empty()) << hook.Output() << Slurp(log_);
  unsigned long bits = std::stoul(callback.substr(9), nullptr, 16);
  EXPECT_TRUE(bits & 0x4) << callback;
  EXPECT_FALSE(bits & 0x2) << callback;
  std::filesystem::remove(out);
  callback = hook.Next("callback ");
  ASSERT_FALSE(callback.empty()) << hook.Output() << Slurp(log_);
  bits = std::stoul(callback.substr(9), nullptr, 16);
  EXPECT_TRUE(bits & 0x2) << callback;
  EXPECT_FALSE(bits & 0x4) << callback;

  // The card now takes the hook's PIN and seals the interactive user's values (state 0: the
  // smart card's key, chosen with flag 8 and no bytes).
  EXPECT_EQ(hook.Ask("pin " + std::to_string(slot_) + " " + kPin), 0) << Slurp(log_);
  EXPECT_EQ(hook.Ask("notify 8 0"), 0);
  ASSERT_EQ(Store("card sealed").code, 0) << Slurp(log_);
  EXPECT_EQ(Read().out, "card sealed\n");
  EXPECT_EQ(Slurp(log_).find(kPin), std::string::npos);

  EXPECT_EQ(hook.Ask("notify 0x100 0"), 0);
  EXPECT_EQ(hook.Next("callback "), "callback 0x100");
  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_EQ(hook.Next("hook ended: "), "hook ended: 0x100");
  EXPECT_EQ(hook.End(), 0);
}

}  // namespace
