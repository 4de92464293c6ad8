// credtool, an outside program, against the real credwarden through libcredapi.so.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "suite/programs/credtool/tests/credtool_run.h"
#include "suite/programs/credtool/tests/hook_process.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

namespace reg = platform::registry;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";

using credtool_test::HookProcess;
using credtool_test::Outcome;
using credtool_test::RunProgram;
using credtool_test::RunTool;
using credtool_test::Slurp;

// True once the child `*pid` has ended (then reaped, its exit code in *code and *pid -1).
bool Ended(pid_t* pid, int* code) {
  int status = 0;
  if (*pid <= 0 || ::waitpid(*pid, &status, WNOHANG) != *pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  *pid = -1;
  return true;
}

class Credtool : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                   "1");
    reg::SetString(platform::HKEY_LOCAL_MACHINE, kAgentKey, "ProviderPlugins", "cwtestprov");
    ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
    log_ = root_.path() + "/agent.log";
    agent_ = credtool_test::StartAgent(log_);
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return RunTool(root_.path(), {"version"}).code == 0; }))
        << Slurp(log_);
  }
  void TearDown() override { StopAgent(); }
  void StopAgent() { credtool_test::StopAgent(&agent_); }

  testing_support::TempMachineRoot root_;
  std::string log_;
  pid_t agent_ = -1;
};

TEST_F(Credtool, SpeaksThroughTheLibrary) {
  Outcome v = RunTool(root_.path(), {"version"});
  EXPECT_EQ(v.out, "credwarden 2.00.158: api 2.00.125\n");
  Outcome s = RunTool(root_.path(), {"status"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "status 0x5a\n");
  // The hook's passphrase hand-over (the secret on standard input only).
  Outcome h = RunTool(root_.path(), {"handover"}, "correct horse\n");
  EXPECT_EQ(h.code, 0) << h.err;
  // A plain entry in the caller's own store, read back.
  Outcome st = RunTool(root_.path(), {"store", "svc", "alice", "0x42"}, "value-1\n");
  EXPECT_EQ(st.code, 0) << st.err;
  Outcome rd = RunTool(root_.path(), {"read", "svc", "alice", "0x42"});
  EXPECT_EQ(rd.code, 0) << rd.err;
  EXPECT_EQ(rd.out, "value-1\n");
  // A code outside the table (the test provider's own 77) reads as "unknown error".
  Outcome ov = RunTool(root_.path(), {"read", "override", "alice", "0x42"});
  EXPECT_EQ(ov.code, 1);
  EXPECT_NE(ov.err.find("unknown error (77): unknown error"), std::string::npos) << ov.err;
  // The test provider has no keys: the failure is explained.
  const std::string file = root_.path() + "/data";
  std::ofstream(file) << "to be signed";
  Outcome sg = RunTool(root_.path(), {"sign", "1", "1", file});
  EXPECT_EQ(sg.code, 1);
  EXPECT_NE(sg.err.find("CREDWARDEN_NO_FUNCTION"), std::string::npos) << sg.err;
}

TEST_F(Credtool, AgentStoppedIsExplained) {
  StopAgent();
  Outcome v = RunTool(root_.path(), {"status"});
  EXPECT_EQ(v.code, 1);
  EXPECT_NE(v.err.find("CREDWARDEN_NOT_AVAILABLE (24): RPC: "), std::string::npos) << v.err;
  EXPECT_EQ(RunTool(root_.path(), {"bogus"}).code, 1);  // the agent is asked first
}

// The agent's trace entries, joined with "\n", reach the caller in UTF-8 from its ANSI code page,
// on both Windows flavors (9x has its own encoder).
TEST_F(Credtool, TraceTextsAreJoinedAndConvertedFromTheCodePage) {
  struct Case {
    const char* acp;
    const char* winver;
    const char* service;
    const char* expected;
  };
  const Case cases[] = {
      {"1252", "NT5", "trace1252", "t: caf\xC3\xA9\nt: second"},
      {"1252", "9x", "trace1252", "t: caf\xC3\xA9\nt: second"},
      {"932", "NT5", "trace932", "t: \xE3\x81\x82\nt: second"},
      {"932", "9x", "trace932", "t: \xE3\x81\x82\nt: second"},
  };
  for (const Case& c : cases) {
    Outcome o = RunTool(root_.path(), {"read", c.service, "alice", "0x42"}, "",
                        {{"MORVASK_ACP", c.acp}, {"MORVASK_WINVER", c.winver}});
    EXPECT_EQ(o.code, 1) << c.acp << c.winver;
    EXPECT_NE(o.err.find(std::string("CREDWARDEN_ERROR_READING_VALUE (7): ") + c.expected),
              std::string::npos)
        << c.acp << " " << c.winver << ": " << o.err;
  }
}

// Ctrl-C while the logon hook stays attached (as it always is in real use): the agent ends, and
// the hook hears first that its record goes (0x80).
TEST_F(Credtool, CtrlCEndsTheAgentWhileTheHookIsAttached) {
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
  ASSERT_EQ(::kill(agent_, SIGINT), 0);
  int code = -1;
  const bool ended = testing_support::PollUntil([&] { return Ended(&agent_, &code); });
  EXPECT_TRUE(ended) << Slurp(log_);
  // An agent that waits for the hook would wait for ever, and the hook for the agent.
  if (!ended) ::kill(hook.pid(), SIGKILL);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(hook.Next("callback 0x80"), "callback 0x80") << hook.Output();
  EXPECT_EQ(hook.End(), 0);
}

// The same through the service manager: "mvsc stop" while the hook is attached.
TEST(CredtoolService, StopEndsTheAgentWhileTheHookIsAttached) {
  testing_support::TempMachineRoot root;
  reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                 "1");
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kAgentKey, "ProviderPlugins", "cwtestprov");
  // The service inherits the suite's settings of its starter.
  ::setenv("MORVASK_LIBRARY_PATH", AGENT_LIBRARIES, 1);
  ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
  ASSERT_EQ(RunProgram(root.path(), CREDWARDEN_PATH, {"-install"}).code, 0);
  Outcome start = RunProgram(root.path(), MVSC_PATH, {"start", "credwarden"});
  ASSERT_EQ(start.code, 0) << start.err;
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return RunTool(root.path(), {"version"}).code == 0; }));
  HookProcess hook;
  ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output();

  RunProgram(root.path(), MVSC_PATH, {"stop", "credwarden"});
  Outcome query;
  const bool stopped = testing_support::PollUntil([&] {
    query = RunProgram(root.path(), MVSC_PATH, {"query", "credwarden"});
    return query.out.find("STOPPED") != std::string::npos;
  }, std::chrono::milliseconds(50));
  EXPECT_TRUE(stopped) << query.out;
  if (!stopped) ::kill(hook.pid(), SIGKILL);
  EXPECT_EQ(hook.Next("callback 0x80"), "callback 0x80") << hook.Output();
  EXPECT_EQ(hook.End(), 0);
  ::unsetenv("MORVASK_LIBRARY_PATH");
}

// A passphrase handed over by the logon hook lives in the agent only as the hook state's copy:
// once the hook has released and disconnected, no byte string of it is left anywhere in the
// agent's memory (the RPC layer's read buffers and frames included).
TEST_F(Credtool, NoCopyOfAPassphraseStaysInTheAgentAfterTheHookLeaves) {
  char unique[32];
  std::snprintf(unique, sizeof unique, "%08x%08x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(std::time(nullptr)));
  const std::string passphrase = std::string("wipe-check-") + unique;
  {
    HookProcess hook;
    ASSERT_EQ(hook.Next("callback "), "callback 0x1") << hook.Output() << Slurp(log_);
    ASSERT_EQ(hook.Ask("notify 0x4000 0 " + passphrase), 0) << hook.Output();
    // Held while the hook stays: the scan finds what it looks for.
    EXPECT_GE(credtool_test::CountInMemory(agent_, passphrase), 1);
    EXPECT_EQ(hook.Ask("release"), 0);
    EXPECT_NE(hook.Next("hook ended: "), "");
    EXPECT_EQ(hook.End(), 0);
  }
  int copies = -1;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    copies = credtool_test::CountInMemory(agent_, passphrase);
    return copies == 0;
  }, std::chrono::milliseconds(200))) << copies << " copies left";
}

}  // namespace
