// The event-console library through its C functions, against a real TCP listener.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "suite/lib/eventconsole/event_cache.h"
#include "suite/lib/eventconsole/event_listener.h"
#include "suite/lib/eventconsole/eventconsole.h"
#include "suite/lib/eventconsole/settings.h"
#include "platform/base/base.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace eventconsole {
namespace {

using Events = std::vector<std::string>;

class EventConsoleTest : public ::testing::Test {
 protected:
  // Writes the configuration file and reads it with EifInit.
  void Configure(const std::string& text) {
    config_ = root_.path() + "/teceif.tvl";
    std::ofstream(config_) << text;
    ASSERT_EQ(EifInit(config_.c_str()), 0);
  }
  std::string CachePath() const { return root_.path() + "/cache/events.buf"; }
  // A port on which nothing listens (free a moment ago).
  uint16_t FreePort() {
    EventListener probe;
    EXPECT_TRUE(probe.Start("127.0.0.1", 0));
    uint16_t port = probe.port();
    probe.Stop();
    return port;
  }

  testing_support::TempMachineRoot root_;
  std::string config_;
};

TEST(SettingsTest, ReadsTheKeysAndRefusesBadValues) {
  struct Case {
    const char* text;
    bool ok;
    bool buffer;
    const char* path;
    size_t max;
  } cases[] = {
      {"", true, false, "", 65536},
      {"# comment\n BufferEvents = yes \r\nBufferEvtPath=/var/x.buf\nBufferEvtMaxSize=2\n", true,
       true, "/var/x.buf", 2048},
      {"bufferevents=NO\nServerLocation=ignored\n", true, false, "", 65536},
      {"BufferEvtPath=rel/x.buf\n", true, false, "/etc/mv/rel/x.buf", 65536},
      {"BufferEvents=maybe\n", false, false, "", 65536},
      {"BufferEvtMaxSize=0\n", false, false, "", 65536},
      {"BufferEvtMaxSize=65537\n", false, false, "", 65536},
      {"BufferEvtMaxSize=12k\n", false, false, "", 65536},
      {"BufferEvents=YES\nBufferEvtPath=\n", false, false, "", 65536},
      {"ConsoleUser=\n", false, false, "", 65536},
  };
  for (const Case& c : cases) {
    Settings s;
    EXPECT_EQ(ParseSettings(c.text, "/etc/mv", &s), c.ok) << c.text;
    EXPECT_EQ(s.buffer_events, c.buffer) << c.text;
    EXPECT_EQ(s.buffer_path, c.path) << c.text;
    EXPECT_EQ(s.buffer_max_bytes, c.max) << c.text;
  }
}

TEST_F(EventConsoleTest, EventsReachTheConsoleInOrder) {
  Configure("BufferEvents=NO\n");
  EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", 0));
  EifHandle h = EifCreateHandle("127.0.0.1", console.port(), 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifFlushEvents(h), 0);
  EXPECT_EQ(EifPutEvent(h, "A;\nmsg='one';"), 0);
  EXPECT_EQ(EifPutEvent(h, ""), 0);
  EXPECT_EQ(EifPutEvent(h, "C;"), 0);
  EifDestroyHandle(h);
  EXPECT_EQ(console.WaitForEvents(3), (Events{"A;\nmsg='one';", "", "C;"}));
  EXPECT_EQ(console.Connections(), 1);

  // A host name works as well as an address.
  h = EifCreateHandle("localhost", console.port(), 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, "D;"), 0);
  EifDestroyHandle(h);
  EXPECT_EQ(console.WaitForEvents(4).back(), "D;");
}

TEST_F(EventConsoleTest, RefusesBadArgumentsAndUnknownHandles) {
  Configure("");
  EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", 0));
  EXPECT_EQ(EifCreateHandle(nullptr, console.port(), 1, 2), nullptr);
  EXPECT_EQ(EifCreateHandle("", console.port(), 1, 2), nullptr);
  EXPECT_EQ(EifCreateHandle("127.0.0.1", 0, 1, 2), nullptr);
  EXPECT_EQ(EifCreateHandle("127.0.0.1", console.port(), 0, 2), nullptr);
  EXPECT_EQ(EifCreateHandle("127.0.0.1", console.port(), 1, 1), nullptr);
  EifHandle h = EifCreateHandle("127.0.0.1", console.port(), 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, nullptr), -1);
  std::string huge(EIF_MAX_EVENT_SIZE + 1, 'x');
  EXPECT_EQ(EifPutEvent(h, huge.c_str()), -1);
  EifDestroyHandle(h);
  // A destroyed handle is unknown from then on; destroying it again is harmless.
  EXPECT_EQ(EifPutEvent(h, "x"), -1);
  EXPECT_EQ(EifFlushEvents(h), -1);
  EifDestroyHandle(h);
  EifDestroyHandle(nullptr);
  EXPECT_EQ(EifPutEvent(reinterpret_cast<EifHandle>(12345), "x"), -1);
  EXPECT_EQ(console.Events(), Events{});

  // A missing or malformed configuration gives the defaults.
  EXPECT_EQ(EifInit((root_.path() + "/none.tvl").c_str()), -1);
  EXPECT_EQ(EifInit(nullptr), -1);
}

TEST_F(EventConsoleTest, WithoutBufferingAConsoleThatIsDownGivesNoHandle) {
  Configure("BufferEvents=NO\nBufferEvtPath=" + CachePath() + "\n");
  EXPECT_EQ(EifCreateHandle("127.0.0.1", FreePort(), 1, 2), nullptr);
  EXPECT_EQ(EventCache(CachePath(), 65536).Load(), Events{});
}

TEST_F(EventConsoleTest, BufferedEventsReachAConsoleThatCameUpInOrder) {
  Configure("BufferEvents=YES\nBufferEvtPath=" + CachePath() + "\n");
  uint16_t port = FreePort();
  // The console is down: events wait in the buffer file, across handles.
  EifHandle h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifFlushEvents(h), 0);  // nothing waits yet
  EXPECT_EQ(EifPutEvent(h, "first"), 1);
  EifDestroyHandle(h);
  h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, "second"), 1);
  EXPECT_EQ(EifFlushEvents(h), -1);
  EifDestroyHandle(h);
  EXPECT_EQ(EventCache(CachePath(), 65536).Load(), (Events{"first", "second"}));

  // The console comes up; the next put sends the waiting events before its own.
  EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", port));
  h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, "third"), 0);
  EXPECT_EQ(EifFlushEvents(h), 0);
  EifDestroyHandle(h);
  EXPECT_EQ(console.WaitForEvents(3), (Events{"first", "second", "third"}));
  EXPECT_EQ(EventCache(CachePath(), 65536).Load(), Events{});
}

// A console that another user opened on the loopback port (fork + setuid) gets nothing: the
// events stay buffered and the refusal is logged, until the configuration names that user.
TEST_F(EventConsoleTest, ALoopbackConsoleOfAnotherUserGetsNothingUnlessNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  Configure("BufferEvents=YES\nBufferEvtPath=" + CachePath() + "\n");
  const uint16_t port = FreePort();
  int down[2], up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    EventListener console;
    char ok = (::setgroups(0, nullptr) == 0 && ::setgid(65533) == 0 && ::setuid(65533) == 0 &&
               console.Start("127.0.0.1", port))
                  ? 'y'
                  : 'n';
    if (::write(up[1], &ok, 1) != 1) ::_exit(1);
    char c;
    while (::read(down[0], &c, 1) == 1) {
      // Each byte asks for the events received so far, in one line.
      std::string line;
      for (const std::string& e : console.Events()) line += e + " ";
      line += "\n";
      if (::write(up[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  auto received = [&] {
    char c = '?';
    std::string line;
    if (::write(down[1], &c, 1) != 1) return std::string("(no child)");
    while (::read(up[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  char ready = 0;
  ASSERT_EQ(::read(up[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');

  EifHandle h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, "secret"), 1);  // buffered, not sent
  EifDestroyHandle(h);
  EXPECT_EQ(EventCache(CachePath(), 65536).Load(), Events{"secret"});
  std::ifstream log(platform::MachinePath("log/eventconsole.log"));
  std::stringstream logged;
  logged << log.rdbuf();
  EXPECT_NE(logged.str().find("refused: its socket belongs to uid 65533"), std::string::npos)
      << logged.str();
  EXPECT_EQ(received(), "");

  // Named in the configuration, the user's console gets the waiting events and the new one.
  Configure("BufferEvents=YES\nBufferEvtPath=" + CachePath() + "\nConsoleUser=65533\n");
  h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifPutEvent(h, "next"), 0);
  EifDestroyHandle(h);
  std::string got;
  EXPECT_TRUE(testing_support::PollUntil([&] { return (got = received()) == "secret next "; },
                                         std::chrono::milliseconds(10)))
      << got;
  ::close(down[1]);
  ::close(up[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(EventConsoleTest, TheBufferKeepsItsBoundByDroppingTheOldest) {
  Configure("BufferEvents=YES\nBufferEvtMaxSize=1\nBufferEvtPath=" + CachePath() + "\n");
  uint16_t port = FreePort();
  EifHandle h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  // Each event takes 4 + 300 bytes: three fit in 1024 bytes, four do not.
  for (char c : std::string("abcde")) {
    EXPECT_EQ(EifPutEvent(h, std::string(300, c).c_str()), 1);
  }
  // One that alone outgrows the bound is not kept and pushes nothing out.
  EXPECT_EQ(EifPutEvent(h, std::string(1021, 'z').c_str()), 1);
  EifDestroyHandle(h);

  EventListener console;
  ASSERT_TRUE(console.Start("127.0.0.1", port));
  h = EifCreateHandle("127.0.0.1", port, 1, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(EifFlushEvents(h), 3);
  EifDestroyHandle(h);
  EXPECT_EQ(console.WaitForEvents(3), (Events{std::string(300, 'c'), std::string(300, 'd'),
                                               std::string(300, 'e')}));
}

TEST_F(EventConsoleTest, TheBufferFileSurvivesADamagedTail) {
  EventCache cache(CachePath(), 65536);
  ASSERT_TRUE(cache.Append("one"));
  ASSERT_TRUE(cache.Append("two"));
  {
    std::ofstream out(CachePath(), std::ios::binary | std::ios::app);
    out.write("\x40\0\0\0ab", 6);  // a count that runs past the end
  }
  EXPECT_EQ(cache.Load(), (Events{"one", "two"}));
  ASSERT_TRUE(cache.Store({}));
  EXPECT_EQ(cache.Load(), Events{});
}

}  // namespace
}  // namespace eventconsole
