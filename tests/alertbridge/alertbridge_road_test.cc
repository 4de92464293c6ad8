// An alert from a module reaches a TCP listener as an event: module -> broker -> alert handler in
// the management agent -> alert bridge (loaded by its plain name from the plug-in folder) ->
// event-console library -> listener.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "platform/base/base.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "suite/lib/eventconsole/event_listener.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentclient_test {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

constexpr char kHandlerKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\Alert Handler";
const std::string kCertHandler(agentmsg::kOidCertHandler);
// The alert handler's queue bound (suite/programs/mgmtagent/alert_handler.h).
constexpr size_t kQueueBound = 256;  // root's share of the alert handler's queue

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls the forwarding log until it holds `n` lines with `what` (at most a minute).
std::string WaitForForwarded(size_t n, const std::string& what = " forwarded ") {
  std::string path = platform::MachinePath("log/alertforward.log");
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text = ReadFile(path);
    if (Count(text, what) >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

class AlertRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins_ = root_.path() + "/plugins";
    fs::create_directories(plugins_);
    fs::copy_file(ALERTBRIDGE_SO_PATH, plugins_ + "/libalertbridge.so");
    fs::copy_file(EVENTCONSOLE_SO_PATH, plugins_ + "/libeventconsole.so");
    Configure("BufferEvents=NO\n");
    // The agent started below finds its extension in the plug-in folder only.
    const char* old = std::getenv("MORVASK_LIBRARY_PATH");
    had_path_ = old != nullptr;
    if (had_path_) old_path_ = old;
    setenv("MORVASK_LIBRARY_PATH", plugins_.c_str(), 1);
  }
  void TearDown() override {
    client_.Stop();
    MVMAUninitialize();
    if (agent_.pid() > 0) {
      agent_.Send("quit");
      EXPECT_EQ(agent_.Wait(60000), 0);
    }
    StopBroker(&broker_);
    if (had_path_) {
      setenv("MORVASK_LIBRARY_PATH", old_path_.c_str(), 1);
    } else {
      unsetenv("MORVASK_LIBRARY_PATH");
    }
  }
  void Configure(const std::string& tvl) { std::ofstream(plugins_ + "/teceif.tvl") << tvl; }
  void PointAt(uint16_t port) {
    namespace reg = platform::registry;
    ASSERT_EQ(reg::SetString(platform::HKEY_LOCAL_MACHINE, kHandlerKey, "ConsoleLocation",
                             "127.0.0.1"),
              0);
    ASSERT_EQ(reg::SetDword(platform::HKEY_LOCAL_MACHINE, kHandlerKey, "ConsolePort", port), 0);
  }
  void StartAll() {
    ASSERT_TRUE(StartBroker(&broker_));
    ASSERT_TRUE(StartAgent(&agent_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    ASSERT_EQ(client_.Start(kCertHandler), AGENT_S_OK);
  }
  StatusCode Send(const char* source, uint16_t severity, const char* text,
                  std::vector<const char*> args = {}) {
    AlertRecord r{kAlertRecordFull, source,  nullptr, 17,      severity,
                  nullptr,          nullptr, static_cast<uint16_t>(args.size()),
                  args.data(),      text,    0,       nullptr, nullptr};
    return AlertSend(client_.module(), &r, 2000);
  }
  static uint16_t FreePort() {
    eventconsole::EventListener probe;
    EXPECT_TRUE(probe.Start("127.0.0.1", 0));
    uint16_t port = probe.port();
    probe.Stop();
    return port;
  }

  testing_support::TempMachineRoot root_;
  std::string plugins_;
  bool had_path_ = false;
  std::string old_path_;
  Child broker_;
  Child agent_;
  TestModule client_;
};

TEST_F(AlertRoadTest, AModulesAlertArrivesAtTheConsoleAsAnEvent) {
  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", 0));
  PointAt(console.port());
  StartAll();

  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "Disk %1 full: it's %2", {"C:", "bad"}),
            AGENT_S_OK);
  // A source the sender may not claim is reported as the sender.
  ASSERT_EQ(Send("1.3.6.1.4.1.7392.11.1.14", kAlertSecurity, "second"), AGENT_S_OK);

  Events events = console.WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u) << ReadFile(platform::MachinePath("log/alertforward.log"));
  std::string host;
  platform::net::GetLocalHostName(&host);
  std::vector<std::string> lines = Lines(events[0]);
  ASSERT_EQ(lines.size(), 9u) << events[0];
  EXPECT_EQ(lines[0], "MVQSBase_ERROR;");
  EXPECT_EQ(lines[1], "msg='Disk C: full: it''s bad';");
  EXPECT_EQ(lines[2], "origin='" + platform::net::LocalHostFirstIPv4() + "';");
  EXPECT_EQ(lines[3], "hostname='" + host + "';");
  EXPECT_EQ(lines[4], "adapter_host='" + host + "';");
  EXPECT_EQ(lines[5], "severity='MINOR';");
  EXPECT_EQ(lines[6].rfind("AlertTime='", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "ProductOID='1.3.6.1.4.1.7392.11.1.16';");
  EXPECT_EQ(lines[8], "source='MORVASK';");

  lines = Lines(events[1]);
  ASSERT_EQ(lines.size(), 9u) << events[1];
  EXPECT_EQ(lines[0], "MVQSBase_SECURITY_ALERT;");
  EXPECT_EQ(lines[5], "severity='CRITICAL';");
  EXPECT_EQ(lines[7], "ProductOID='1.3.6.1.4.1.7392.11.1.16';");

  std::string log = ReadFile(platform::MachinePath("log/alerts.log"));
  EXPECT_NE(log.find("source=1.3.6.1.4.1.7392.11.1.14 product=- code=17 severity=5 args=0 "
                     "reported-as=1.3.6.1.4.1.7392.11.1.16"),
            std::string::npos)
      << log;
  std::string forwarded = WaitForForwarded(2);
  EXPECT_NE(forwarded.find("extension=alertbridge.dll registered=0x04000000 "
                           "id=1.3.6.1.4.1.7392.11.1.18.1.2 version=Version"),
            std::string::npos)
      << forwarded;
  EXPECT_EQ(Count(forwarded, "status=0x04000000"), 2u) << forwarded;
}

TEST_F(AlertRoadTest, WithBufferingAConsoleThatWasDownGetsTheEventsInOrder) {
  Configure("BufferEvents=YES\nBufferEvtPath=" + root_.path() + "/log/teceif.cache\n");
  uint16_t port = FreePort();
  PointAt(port);
  StartAll();

  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertWarning, "one"), AGENT_S_OK);
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertWarning, "two"), AGENT_S_OK);
  // Both were handed to the bridge, which found the console down and left them to the buffer.
  std::string forwarded = WaitForForwarded(2);
  ASSERT_EQ(Count(forwarded, "status=0x04000000"), 2u) << forwarded;

  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", port));
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertWarning, "three"), AGENT_S_OK);
  Events events = console.WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("\nmsg='one';\n"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\nmsg='two';\n"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find("\nmsg='three';\n"), std::string::npos) << events[2];
}

// Another user listens on the console's loopback port while the console is down: the alert's
// event stays buffered, the refusal is logged, and the console gets it once it is back.
TEST_F(AlertRoadTest, AConsolePortTakenByAnotherUserGetsNoEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  Configure("BufferEvents=YES\n");
  const uint16_t port = FreePort();
  PointAt(port);
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  pid_t taker = ::fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    ::close(down[1]);
    ::close(up[0]);
    eventconsole::EventListener listener;
    char ok = (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
               listener.Start("127.0.0.1", port))
                  ? 'y'
                  : 'n';
    if (::write(up[1], &ok, 1) != 1) ::_exit(1);
    char c;
    if (::read(down[0], &c, 1) == 1) {
      const char got = listener.Events().empty() ? '0' : '1';
      if (::write(up[1], &got, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  char ready = 0;
  ASSERT_EQ(::read(up[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  StartAll();

  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "secret"), AGENT_S_OK);
  std::string forwarded = WaitForForwarded(1);
  EXPECT_EQ(Count(forwarded, "status=0x04000000"), 1u) << forwarded;  // buffered
  const std::string refusals = platform::MachinePath("log/eventconsole.log");
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return ReadFile(refusals).find("belongs to uid 65534") != std::string::npos; },
      std::chrono::milliseconds(20)))
      << ReadFile(refusals);
  char got = '?';
  ASSERT_EQ(::write(down[1], "?", 1), 1);
  ASSERT_EQ(::read(up[0], &got, 1), 1);
  EXPECT_EQ(got, '0') << "the other user's listener received an event";
  ::close(down[1]);
  ::close(up[0]);
  ::kill(taker, SIGKILL);
  int status = 0;
  ::waitpid(taker, &status, 0);

  // Root's console on the port: the buffered event first, then the next.
  eventconsole::EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", port));
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "next"), AGENT_S_OK);
  Events events = console.WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("\nmsg='secret';\n"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\nmsg='next';\n"), std::string::npos) << events[1];
}

// A script made the log folder and a log file readable by all before the agent started: the agent
// makes them owner-only, and the logs it makes are owner-only from the start.
TEST_F(AlertRoadTest, TheLogsAreOwnerOnlyWhoeverMadeThemFirst) {
  const std::string log = platform::MachinePath("log");
  fs::create_directories(log);
  fs::permissions(log, fs::perms(0755));
  std::ofstream(log + "/alerts.log") << "";
  fs::permissions(log + "/alerts.log", fs::perms(0644));
  PointAt(FreePort());
  StartAll();
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0700));
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "x"), AGENT_S_OK);
  WaitForForwarded(1);
  for (const char* name : {"alerts.log", "alertforward.log"}) {
    EXPECT_EQ(fs::status(log + "/" + name).permissions(), fs::perms(0600)) << name;
  }
}

TEST_F(AlertRoadTest, WithoutTheExtensionAlertsAreStillTakenAndLogged) {
  fs::remove(plugins_ + "/libalertbridge.so");
  PointAt(FreePort());
  StartAll();
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "x"), AGENT_S_OK);
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "y"), AGENT_S_OK);
  std::string forwarded = WaitForForwarded(1, " not-loaded ");
  EXPECT_EQ(Count(forwarded, "extension=alertbridge.dll not-loaded"), 1u) << forwarded;
  EXPECT_EQ(Count(ReadFile(platform::MachinePath("log/alerts.log")), " code=17 "), 2u);
}

TEST_F(AlertRoadTest, AnExtensionThatHoldsUpKeepsTheQueueBoundedAndSendersAnswered) {
  fs::copy_file(SLOWEXTENSION_SO_PATH, plugins_ + "/libslowextension.so");
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kHandlerKey,
                                          "ExtensionLibrary", "slowextension.dll"),
            0);
  std::string gate = root_.path() + "/gate";
  setenv("MV_TEST_EXTENSION_GATE", gate.c_str(), 1);
  PointAt(FreePort());
  StartAll();
  unsetenv("MV_TEST_EXTENSION_GATE");

  // The first alert reaches the extension and stays there.
  ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "held"), AGENT_S_OK);
  WaitForForwarded(1, " registered=");
  // Every sender is answered at once while the queue fills; past its bound the oldest go.
  const size_t kMore = kQueueBound + 10;
  for (size_t i = 0; i < kMore; ++i) {
    ASSERT_EQ(Send(kCertHandler.c_str(), kAlertError, "queued"), AGENT_S_OK) << i;
  }
  std::string log = WaitForForwarded(10, "reason=queue-full");
  EXPECT_EQ(Count(log, "dropped=1 reason=queue-full"), 10u) << log;

  std::ofstream(gate) << "go";
  log = WaitForForwarded(1 + kQueueBound);
  EXPECT_EQ(Count(log, " forwarded "), 1 + kQueueBound);
  EXPECT_EQ(Count(ReadFile(platform::MachinePath("log/alerts.log")), " code=17 "), 1 + kMore);
}

}  // namespace
}  // namespace agentclient_test
