// mvmanager on the real stack: the statistics line, the pictures of the pages, and a plug-in
// that cannot be found.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <httplib.h>

#include "agentui/tests/stack.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

struct ManagerRun {
  int exit_code;
  std::string output;
};

ManagerRun RunManager(const std::string& library_path, const std::string& arguments) {
  // The leak check is left to the plug-in's own tests: the manager links none of the suite's
  // libraries, so unloading the plug-in unloads them too, and the tables they keep for the whole
  // process (never freed by design) then count as leaks.
  const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" MORVASK_LIBRARY_PATH='" +
                              library_path + "' '" + MVMANAGER_PATH +
                              "' " + arguments + " </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  int status = pipe != nullptr ? pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ManagerTest, StatisticsLineAndPicturesOnTheRealStack) {
  if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, store;
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(agentui_test::WritePolicy(
      "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n", &dir));
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));
  ASSERT_TRUE(agentclient_test::StartPolicyStore(&store, dir));
  ASSERT_NO_FATAL_FAILURE(agentui_test::StartAgentService());

  // The statistics line alone.
  ManagerRun plain = RunManager(AGENTUI_DIR, "--directory 'C:\\policy'");
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  const std::string pictures = root.path() + "/pictures";
  std::filesystem::create_directories(pictures);
  ManagerRun run = RunManager(AGENTUI_DIR, "--directory 'C:\\policy' --pictures '" + pictures + "'");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')),
            "Morvask Management Agent 4.50 build 3491 \tEnabled");
  for (auto [page, caption] : {std::pair{1, "Status"}, {2, "Policy"}, {3, "Communication"}}) {
    const std::string svg = ReadAll(pictures + "/page" + std::to_string(page) + ".svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos) << page;
    (void)caption;
  }
  EXPECT_NE(ReadAll(pictures + "/page1.svg").find("Morvask host ID"), std::string::npos);
  EXPECT_NE(ReadAll(pictures + "/page2.svg").find("Poll the server"), std::string::npos);
  EXPECT_NE(ReadAll(pictures + "/page3.svg").find("Communication method"), std::string::npos);

  agentui_test::StopAgentService();
  agentclient_test::StopBroker(&broker);
}

// --serve on the real stack: the URL file, the page and the statistics line and the sheet's
// snapshot through the web server, the sheet opened from the page; the file goes when input ends.
TEST(ManagerTest, ServesTheSheetOnLoopback) {
  if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, store;
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(agentui_test::WritePolicy(
      "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n", &dir));
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));
  ASSERT_TRUE(agentclient_test::StartPolicyStore(&store, dir));
  ASSERT_NO_FATAL_FAILURE(agentui_test::StartAgentService());

  const std::string url_file = root.path() + "/url";
  const std::string command = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" MORVASK_LIBRARY_PATH='" +
                              std::string(AGENTUI_DIR) + "' '" + MVMANAGER_PATH +
                              "' --directory 'C:\\policy' --serve --url-file '" + url_file +
                              "' >'" + root.path() + "/out' 2>&1";
  FILE* manager = popen(command.c_str(), "w");  // its standard input: closing it ends the run
  ASSERT_NE(manager, nullptr);
  std::string url;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    url = ReadAll(url_file);
    return url.find('\n') != std::string::npos;
  }, std::chrono::milliseconds(20)));
  if (!url.empty()) url.pop_back();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const size_t slash = url.find('/', 7);
  const int port = std::stoi(url.substr(17, slash - 17));
  const std::string base = url.substr(slash);
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get(base);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(client.Get("/")->status, 404);
  auto state = client.Get(base + "state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("Morvask Management Agent 4.50 build 3491 \\u0009Enabled"),
            std::string::npos) << state->body;
  EXPECT_NE(state->body.find("\"offered\":true"), std::string::npos);
  const httplib::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  auto open = client.Post(base + "input", own, "action=open", "application/x-www-form-urlencoded");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
  std::string snapshot;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    auto res = client.Get(base + "state");
    snapshot = res ? res->body : "";
    return snapshot.find("[0] sheet \\\"Morvask Management Agent\\\"") != std::string::npos &&
           snapshot.find("page \\\"Status\\\"") != std::string::npos;
  }, std::chrono::milliseconds(20))) << snapshot;
  // The page's Cancel closes the sheet.
  auto cancel = client.Post(base + "input", own, "action=click&window=0&id=2",
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_TRUE(testing_support::PollUntil([&] {
    auto res = client.Get(base + "state");
    snapshot = res ? res->body : "";
    return !snapshot.empty() && snapshot.find("page \\\"Status\\\"") == std::string::npos;
  }, std::chrono::milliseconds(20))) << snapshot;
  const int status = pclose(manager);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(root.path() + "/out");
  EXPECT_FALSE(std::filesystem::exists(url_file));

  agentui_test::StopAgentService();
  agentclient_test::StopBroker(&broker);
}

TEST(ManagerTest, MissingPluginEndsWithAMessage) {
  testing_support::TempMachineRoot root;
  ManagerRun run = RunManager(root.path(), "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("agentui.dll cannot be loaded"), std::string::npos) << run.output;
}

}  // namespace
