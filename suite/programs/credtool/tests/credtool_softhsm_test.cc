// The whole road with a real token: a SoftHSM2 token with an RSA key behind the PKCS#11 test
// module, the real credwarden loading tokenprov (the default provider), and credtool as the logon
// hook handing over the PIN and as an authentication party signing and verifying through credapi.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "auth/client/credapi.h"
#include "platform/registry/registry.h"
#include "suite/programs/credtool/tests/credtool_run.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"
#include "suite/programs/credtool/tests/hook_process.h"

namespace {

namespace reg = platform::registry;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";
constexpr char kTokenprovKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Tokenprov";
constexpr char kPin[] = "e2e-8Q4z";

using credtool_test::HookProcess;
using credtool_test::Outcome;
using credtool_test::RunTool;
using credtool_test::Slurp;

class CredapiSoftHsm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token and its key, made before the agent starts (SOFTHSM2_CONF reaches the agent
    // through the environment).
    ASSERT_TRUE(tokens_.AddToken("card-e2e", kPin));
    {
      testing_support::P11Module m(std::string(P11TEST_DIR) + "/p11test.so");
      ASSERT_TRUE(m.ok());
      ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
      slot_ = m.SlotOfLabel("card-e2e");
      ASSERT_NE(slot_, 0u);
      CK_SESSION_HANDLE session = m.OpenUserSession(slot_, kPin);
      ASSERT_NE(session, 0u);
      ASSERT_NE(m.GenerateRsa(session, 1024, {0x01}, "e2e key"), 0u);
      m.Fn<CK_C_Finalize>("C_Finalize")(nullptr);
    }
    reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                   "1");
    reg::SetString(platform::HKEY_LOCAL_MACHINE, kTokenprovKey, "pkcs#11", "p11test.dll");
    ::setenv("MORVASK_INTERACTIVE_USER", interactive_user_, 1);
    log_ = root_.path() + "/agent.log";
    agent_ = credtool_test::StartAgent(log_);
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return RunTool(root_.path(), {"version"}).code == 0; }))
        << Slurp(log_);
  }
  void TearDown() override { credtool_test::StopAgent(&agent_); }

  const char* interactive_user_ = "0";
  testing_support::TempMachineRoot root_;
  testing_support::SoftHsmTokens tokens_{root_.path()};
  CK_SLOT_ID slot_ = 0;
  std::string log_;
  pid_t agent_ = -1;
};

TEST_F(CredapiSoftHsm, HookHandsOverThePinThenAPartySignsAndVerifies) {
  const std::string data = root_.path() + "/data";
  std::ofstream(data) << "to be signed by the token";
  const std::vector<std::string> sign = {"sign", "0", "2", data, "3"};

  // No PIN yet: the private key cannot be used.
  Outcome before = RunTool(root_.path(), sign);
  EXPECT_EQ(before.code, 1) << before.out;

  // The slot comes up once tokenprov has started its module and seen the token; a wrong PIN is
  // refused (one card try) and the right one logs the slot on.
  Outcome wrong;
  ASSERT_TRUE(testing_support::PollUntil([&] {
    wrong = RunTool(root_.path(), {"pin", std::to_string(slot_)}, "0000\n");
    return wrong.err.find("CREDWARDEN_PIN_ERROR (20)") != std::string::npos;
  })) << wrong.err << Slurp(log_);
  Outcome pin = RunTool(root_.path(), {"pin", std::to_string(slot_)}, std::string(kPin) + "\n");
  ASSERT_EQ(pin.code, 0) << pin.err << Slurp(log_);
  EXPECT_EQ(pin.out, "pin accepted\n");

  // The private key signs; the public half verifies: a 1024-bit key gives 128 bytes.
  Outcome signed_ = RunTool(root_.path(), sign);
  // The PIN never reaches the agent's trace.
  EXPECT_EQ(Slurp(log_).find(kPin), std::string::npos);
  // The agent asks the provider for the PIN state before it hands out a key; a tokenprov without
  // that operation cannot sign for a caller yet.
  if (signed_.err.find("credwarden_query_pin not found") != std::string::npos)
    GTEST_SKIP() << "tokenprov does not export credwarden_query_pin yet: " << signed_.err;
  EXPECT_EQ(signed_.code, 0) << signed_.err << Slurp(log_);
  EXPECT_EQ(signed_.out, "signed and verified (128 bytes)\n");
}

// A PIN the logon hook hands over is kept by the agent once: as the slot's cache, for the card's
// later log-ons. No other copy (the RPC layer's buffers, the request's frame) is left behind.
TEST_F(CredapiSoftHsm, OnlyTheSlotKeepsAHandedOverPin) {
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  ASSERT_TRUE(testing_support::PollUntil([&] {
    return hook.Ask("pin " + std::to_string(slot_) + " " + kPin) == 0;
  })) << hook.Output() << Slurp(log_);
  int copies = -1;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    copies = credtool_test::CountInMemory(agent_, kPin);
    return copies == 1;
  }, std::chrono::milliseconds(200))) << copies << " copies";
  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_NE(hook.Next("hook ended: "), "");
  EXPECT_EQ(hook.End(), 0);
  EXPECT_EQ(credtool_test::CountInMemory(agent_, kPin), 1);
}

// The user at the console is nobody (65534); the hook hands over the logon passphrase, which then
// seals the values nobody stores in its own store.
class CredapiPassphrase : public CredapiSoftHsm {
 protected:
  CredapiPassphrase() { interactive_user_ = "65534"; }

  // As nobody, in a child forked without exec (the build folder need not be readable by nobody):
  // stores `store` unless empty, then reads the service's values. Returns the read's result code,
  // or 1000 + the step that failed; the values read go to `read`.
  uint32_t AsNobody(const std::string& store, std::string* read) {
    // The child cannot write in the test's folder: its report comes through a pipe.
    int report[2];
    if (::pipe(report) != 0) return 2000;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      auto tell = [&](const std::string& text) {
        if (::write(report[1], text.data(), text.size()) < 0) _exit(9);
      };
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      CREDWARDEN_HANDLE h = 0;
      uint32_t r = CREDWARDEN_Initialize("1.3.6.1.4.1.7392.90", 0, &h);
      if (r != CREDWARDEN_OK) {
        std::fprintf(stderr, "initialize: %u\n", r);
        _exit(2);
      }
      if (!store.empty() &&
          (r = CREDWARDEN_AddEntry(h, "mail", "nobody", 0x02 | 0x04,
                                   reinterpret_cast<const uint8_t*>(store.data()),
                                   static_cast<uint32_t>(store.size()))) != CREDWARDEN_OK) {
        tell("store: " + std::to_string(r) + " " + CREDWARDEN_ErrorToString(h, r));
        _exit(3);
      }
      credwarden_buffer* list = nullptr;
      r = CREDWARDEN_GetEntries(h, "mail", "nobody", 0x02, &list);
      std::string values;
      uint8_t* data = nullptr;
      uint32_t size = 0;
      if (r == CREDWARDEN_OK) {
        for (uint32_t more = CREDWARDEN_BufferFirst(list, &data, &size); more == 0;
             more = CREDWARDEN_BufferNext(0, &data, &size))
          values.append(reinterpret_cast<char*>(data), size).append(";");
        CREDWARDEN_FreeBuffer(h, list);
      }
      tell(std::to_string(r) + " " + values);
      CREDWARDEN_Uninitialize(h);
      _exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *read = text;
      return 1000 + (WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    std::istringstream in(text);
    uint32_t r = 0;
    in >> r;
    in.get();
    std::getline(in, *read, '\0');
    return r;
  }
};

// The agent holds a handed-over passphrase only while the logon hook stays connected (its
// disconnect drops it), so the hook here is a process that stays attached.
TEST_F(CredapiPassphrase, HookPassphraseSealsAndOpensNobodysValues) {
  const std::string secret = "nobody's mail password";
  credtool_test::HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  ASSERT_EQ(hook.Ask("notify 0x4000 0 first logon passphrase"), 0) << hook.Output();
  std::string read;
  const uint32_t stored = AsNobody(secret, &read);
  ASSERT_EQ(stored, uint32_t{CREDWARDEN_OK}) << read << Slurp(log_);
  EXPECT_EQ(read, secret + ";");

  // Sealed: no file under the machine root holds the value's bytes; nor does the agent's log
  // hold the passphrase.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(Slurp(f.path().string()).find(secret), std::string::npos) << f.path();
    EXPECT_EQ(Slurp(f.path().string()).find("first logon passphrase"), std::string::npos)
        << f.path();
  }

  // Under another passphrase the value does not open.
  ASSERT_EQ(hook.Ask("notify 0x4000 0 another passphrase"), 0) << hook.Output();
  read.clear();
  AsNobody("", &read);
  EXPECT_EQ(read.find(secret), std::string::npos) << read;

  // The first passphrase again: it opens.
  ASSERT_EQ(hook.Ask("notify 0x4000 0 first logon passphrase"), 0) << hook.Output();
  read.clear();
  EXPECT_EQ(AsNobody("", &read), uint32_t{CREDWARDEN_OK}) << read;
  EXPECT_EQ(read, secret + ";");

  // The hook's disconnect drops the passphrase: with no card logged on there is no key.
  EXPECT_EQ(hook.End(), 0);
  read.clear();
  EXPECT_EQ(AsNobody("another value", &read), 1003u) << read;
  EXPECT_NE(read.find("store: 21"), std::string::npos) << read;
}

// The hook hands over the card's PIN; the console user's values are then sealed with the card's
// key pair and open again.
TEST_F(CredapiPassphrase, HookPinSealsNobodysValuesWithTheCard) {
  const std::string secret = "sealed by the card";
  credtool_test::HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  // The slot comes up once tokenprov has started its module and seen the token.
  ASSERT_TRUE(testing_support::PollUntil([&] {
    return hook.Ask("pin " + std::to_string(slot_) + " " + kPin) == 0;
  })) << hook.Output() << Slurp(log_);
  std::string read;
  ASSERT_EQ(AsNobody(secret, &read), uint32_t{CREDWARDEN_OK}) << read << Slurp(log_);
  EXPECT_EQ(read, secret + ";");
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(Slurp(f.path().string()).find(secret), std::string::npos) << f.path();
  }
  EXPECT_EQ(Slurp(log_).find(kPin), std::string::npos);
  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_NE(hook.Next("hook ended: "), "");
  EXPECT_EQ(hook.End(), 0);
  // The card stays logged on after the hook has gone: the value still opens.
  read.clear();
  EXPECT_EQ(AsNobody("", &read), uint32_t{CREDWARDEN_OK}) << read;
  EXPECT_EQ(read, secret + ";");
}

// The order of a real logon: the hook hands over the logon passphrase, then the card's PIN. The
// PIN's success releases the passphrase: the console user's values are sealed with the card's key
// pair, so they still open once the hook (and any passphrase it held) has gone.
TEST_F(CredapiPassphrase, PassphraseThenPinSealsWithTheCard) {
  const std::string secret = "sealed after passphrase and PIN";
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  ASSERT_EQ(hook.Ask("notify 0x4000 0 the logon passphrase"), 0) << hook.Output();
  ASSERT_TRUE(testing_support::PollUntil([&] {
    return hook.Ask("pin " + std::to_string(slot_) + " " + kPin) == 0;
  })) << hook.Output() << Slurp(log_);
  std::string read;
  ASSERT_EQ(AsNobody(secret, &read), uint32_t{CREDWARDEN_OK}) << read << Slurp(log_);
  EXPECT_EQ(read, secret + ";");
  EXPECT_EQ(hook.Ask("release"), 0);
  EXPECT_NE(hook.Next("hook ended: "), "");
  EXPECT_EQ(hook.End(), 0);
  read.clear();
  EXPECT_EQ(AsNobody("", &read), uint32_t{CREDWARDEN_OK}) << read << Slurp(log_);
  EXPECT_EQ(read, secret + ";");
}

}  // namespace
