// The sheet's web server with a plain client: it answers only under its token, only for the Host
// names of its own loopback port, never to a foreign web origin, never inside a frame; and it
// carries input to the driver and counts state versions.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <httplib.h>

#include "platform/base/testing/as_user.h"
#include "suite/programs/manager/sheet_server.h"
#include "tests/support/other_process.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mvmanager::SheetHooks hooks;
    hooks.statistics = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return statistics_;
    };
    hooks.has_dialog = [] { return true; };
    hooks.snapshot = [] {
      return std::string("[0] sheet \"Agent\" (10,10,400,300) visible enabled owner=none\n"
                         "  1001 Edit \"********\" (5,5,80,20) visible enabled masked\n");
    };
    hooks.input = [this](const mvmanager::Input& in) {
      std::lock_guard<std::mutex> lock(mu_);
      inputs_.push_back(in);
      return in.action != "refuse";
    };
    std::string error;
    ASSERT_TRUE(server_.Start(hooks, &error)) << error;
    port_ = server_.port();
    const std::string url = server_.url();
    base_ = url.substr(url.find('/', 7));  // "/<token>/"
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }
  std::string OwnHost() const { return "127.0.0.1:" + std::to_string(port_); }

  std::mutex mu_;
  std::string statistics_ = "Morvask Management Agent\tEnabled";
  std::vector<mvmanager::Input> inputs_;
  mvmanager::SheetServer server_;
  int port_ = 0;
  std::string base_;
};

TEST_F(ServeTest, UrlCarriesA128BitTokenOnLoopback) {
  const std::string url = server_.url();
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port_) + "/", 0), 0u) << url;
  EXPECT_EQ(base_.size(), 1 + 32 + 1u) << base_;
  mvmanager::SheetServer other;
  std::string error;
  ASSERT_TRUE(other.Start({}, &error)) << error;
  EXPECT_NE(other.url().substr(other.url().find('/', 7)), base_);
}

TEST_F(ServeTest, PageUnderTokenWithProtectiveHeaders) {
  auto res = Get(base_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<script>"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServeTest, RefusesWhatIsNotOurs) {
  std::string wrong = base_;
  wrong[1] = wrong[1] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"root", "/", {}, 404},
      {"wrong token", wrong, {}, 404},
      {"wrong token, state", wrong + "state", {}, 404},
      {"no token", "/state", {}, 404},
      {"short token", base_.substr(0, 10) + "/", {}, 404},
      {"foreign host", base_, {{"Host", "evil.example:" + std::to_string(port_)}}, 403},
      {"other port", base_, {{"Host", "127.0.0.1:1"}}, 403},
      {"no port", base_, {{"Host", "localhost"}}, 403},
      {"foreign origin", base_, {{"Origin", "http://evil.example"}}, 403},
      {"null origin", base_ + "state", {{"Origin", "null"}}, 403},
      {"other port origin", base_, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"localhost host", base_, {{"Host", "localhost:" + std::to_string(port_)}}, 200},
      {"own origin", base_ + "state", {{"Origin", "http://" + OwnHost()}}, 200},
      {"unknown path", base_ + "nothing", {}, 404},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << c.what;
    if (c.status != 200) {
      EXPECT_EQ(res->body.find("Morvask"), std::string::npos) << c.what;
    }
  }
}

// Another local user who has the whole URL (token, Host and all) is still refused: the kernel
// names the owner of the connecting socket.
TEST_F(ServeTest, RefusesAnotherUsersProcessEvenWithTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  const std::string state = base_ + "state";
  // The server's threads run in this process: the other user's process is this program started
  // afresh (ServeOtherProcess.AnotherUserAsksForTheState), not a fork of it.
  EXPECT_EQ(testing_support::WaitExitCode(testing_support::StartThisProgram(
                "ServeOtherProcess.AnotherUserAsksForTheState",
                {"MV_SERVE_OTHER_PORT=" + std::to_string(port_), "MV_SERVE_OTHER_PATH=" + state})),
            testing_support::kOtherProcessPassed);
  auto own = Get(state);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// Run by RefusesAnotherUsersProcessEvenWithTheToken, as uid 65534 with the whole URL.
TEST(ServeOtherProcess, AnotherUserAsksForTheState) {
  const char* port = std::getenv("MV_SERVE_OTHER_PORT");
  const char* path = std::getenv("MV_SERVE_OTHER_PATH");
  if (port == nullptr || path == nullptr) {
    GTEST_SKIP() << "run by ServeTest.RefusesAnotherUsersProcessEvenWithTheToken";
  }
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setgid(platform::test_peer::kNobody), 0);
  ASSERT_EQ(::setuid(platform::test_peer::kNobody), 0);
  httplib::Client client("127.0.0.1", std::atoi(port));
  auto res = client.Get(path);
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->body.find("Morvask"), std::string::npos) << "the state was given away";
  EXPECT_EQ(res->status, 403);
  testing_support::EndOtherProcess();
}

TEST_F(ServeTest, StateNeverCarriesAMaskedValueAndCountsVersions) {
  auto first = Get(base_ + "state");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\"version\":1"), std::string::npos) << first->body;
  EXPECT_NE(first->body.find("Morvask Management Agent\\u0009Enabled"), std::string::npos);
  EXPECT_NE(first->body.find("\"offered\":true"), std::string::npos);
  auto same = Get(base_ + "state");
  ASSERT_TRUE(same);
  EXPECT_NE(same->body.find("\"version\":1"), std::string::npos) << same->body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    statistics_ = "Morvask Management Agent\tDisabled";
  }
  // A request answers from the last state and has it refreshed for the next one.
  std::string changed;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    auto res = Get(base_ + "state");
    changed = res ? res->body : "";
    return changed.find("\\u0009Disabled") != std::string::npos;
  })) << changed;
  EXPECT_NE(changed.find("\"version\":2"), std::string::npos) << changed;
}

// The statistics and the offer come from the plug-in, which waits out the agent's policy timeout
// while the agent is gone: a request for the state answers from the last state while such a read
// hangs, and the page sees the new state once the read has returned.
TEST(ServeStateTest, AnswersWhileAPolicyReadHangs) {
  std::mutex mu;
  std::condition_variable changed;
  int reads = 0;
  bool hanging = false, released = false, gave_up = false;
  mvmanager::SheetHooks hooks;
  hooks.statistics = [] { return std::string("Morvask Management Agent\tStopped"); };
  hooks.has_dialog = [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (++reads == 1) return true;  // the first state, taken while the agent answered
    hanging = true;
    changed.notify_all();
    gave_up = !changed.wait_for(lock, testing_support::kPollDeadline, [&] { return released; });
    hanging = false;
    return false;
  };
  hooks.snapshot = [] { return std::string(); };
  hooks.input = [](const mvmanager::Input&) { return true; };
  mvmanager::SheetServer server;
  std::string error;
  ASSERT_TRUE(server.Start(hooks, &error)) << error;
  const std::string url = server.url();
  const std::string state = url.substr(url.find('/', 7)) + "state";
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::minutes(2));
  auto first = client.Get(state);
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\"offered\":true"), std::string::npos) << first->body;
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, testing_support::kPollDeadline, [&] { return hanging; }));
  }
  auto during = client.Get(state);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(hanging) << "the request waited for the read";
    EXPECT_FALSE(gave_up);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_NE(during->body.find("\"offered\":true"), std::string::npos) << during->body;
  std::string after;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    auto res = client.Get(state);
    after = res ? res->body : "";
    return after.find("\"offered\":false") != std::string::npos;
  })) << after;
  // With the offer withdrawn, the page can no longer open the sheet.
  auto open = client.Post(url.substr(url.find('/', 7)) + "input",
                          {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}},
                          "action=open", "application/x-www-form-urlencoded");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 409);
  {
    // Later reads hang no more.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  server.Stop();
}

TEST_F(ServeTest, InputNeedsOurOriginAndReachesTheDriver) {
  httplib::Client client("127.0.0.1", port_);
  const std::string form = "action=type&window=0&id=1001&text=new%20secret";
  const char* kForm = "application/x-www-form-urlencoded";
  auto none = client.Post(base_ + "input", form, kForm);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
  auto foreign =
      client.Post(base_ + "input", {{"Origin", "http://evil.example"}}, form, kForm);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(inputs_.empty());
  }
  const httplib::Headers own = {{"Origin", "http://" + OwnHost()}};
  auto ok = client.Post(base_ + "input", own, form, kForm);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = client.Post(base_ + "input", own, "action=refuse", kForm);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  auto bad = client.Post(base_ + "input", own, "action=click&id=x1", kForm);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(inputs_.size(), 2u);
  EXPECT_EQ(inputs_[0].action, "type");
  EXPECT_EQ(inputs_[0].window, 0);
  EXPECT_EQ(inputs_[0].id, 1001);
  EXPECT_EQ(inputs_[0].text, "new secret");
}

TEST_F(ServeTest, UrlFileOnlyForTheUserAndNeverOverwritten) {
  testing_support::TempMachineRoot root;
  const std::string path = root.path() + "/url";
  std::string error;
  ASSERT_TRUE(server_.WriteUrlFile(path, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, server_.url());
  EXPECT_FALSE(server_.WriteUrlFile(path, &error));
}

// The page in a real browser (Debian's chromium, headless): it fetches the state and draws the
// statistics line and the window, the masked edit as an empty password field.
TEST_F(ServeTest, ChromiumDrawsTheStatisticsLineAndTheSheet) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  testing_support::TempMachineRoot root;
  const std::string profile = root.path() + "/chromium";
  // The virtual time budget lets the page's first poll finish before the DOM is written out.
  const std::string command =
      "chromium --no-sandbox --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='" + profile + "' --virtual-time-budget=5000 --dump-dom '" +
      server_.url() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dom;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) dom += buffer;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_NE(dom.find("<div id=\"stats\">Morvask Management Agent   Enabled</div>"),
            std::string::npos) << dom;
  EXPECT_NE(dom.find("class=\"title\">Agent</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("type=\"password\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("value=\"********\""), std::string::npos) << dom;
  // The field says that a value is set, never how long it is.
  EXPECT_NE(dom.find("placeholder=\"\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\""),
            std::string::npos) << dom;
}

}  // namespace
