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
#include "platform/net/net.h"
#include "suite/programs/manager/tests/chromium_pipe.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

struct ManagerRun {
  int exit_code;
  std::string output;
};

// Runs the shell `command`; its wait status (-1 when it could not be started) and what it wrote on
// its standard output.
int Capture(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) *output += buffer;
  return pipe != nullptr ? pclose(pipe) : -1;
}

ManagerRun RunManager(const std::string& library_path, const std::string& arguments) {
  // With the leak check: the manager keeps the process's agentlib and langlib loaded, so the
  // tables they keep for the whole process are still reachable after the plug-in is unloaded.
  const std::string command = "MORVASK_LIBRARY_PATH='" +
                              library_path + "' '" + MVMANAGER_PATH +
                              "' " + arguments + " </dev/null 2>&1";
  std::string output;
  int status = Capture(command, &output);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The policy store serving `policy` (the definitions' text), the broker and the agent service.
void StartStack(const std::string& policy, agentclient_test::Child* broker,
                agentclient_test::Child* store) {
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(agentui_test::WritePolicy(policy, &dir));
  ASSERT_TRUE(agentclient_test::StartBroker(broker));
  ASSERT_TRUE(agentclient_test::StartPolicyStore(store, dir));
  ASSERT_NO_FATAL_FAILURE(agentui_test::StartAgentService());
}

// Starts `mvmanager --serve` with its output in `root`/out and its address in `url_file`; the
// address read from there once written (empty when it never was). Closing the returned pipe, the
// manager's standard input, ends the run.
FILE* StartServing(const std::string& root, const std::string& url_file, std::string* url) {
  const std::string command = "MORVASK_LIBRARY_PATH='" +
                              std::string(AGENTUI_DIR) + "' '" + MVMANAGER_PATH +
                              "' --directory 'C:\\policy' --serve --url-file '" + url_file +
                              "' >'" + root + "/out' 2>&1";
  FILE* manager = popen(command.c_str(), "w");
  if (manager == nullptr) return nullptr;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    *url = ReadAll(url_file);
    return url->find('\n') != std::string::npos;
  }, std::chrono::milliseconds(20)));
  if (!url->empty()) url->pop_back();
  return manager;
}

TEST(ManagerTest, StatisticsLineAndPicturesOnTheRealStack) {
  if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, store;
  ASSERT_NO_FATAL_FAILURE(
      StartStack("{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n", &broker, &store));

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

// The pictures of the three pages, filled from a fixed policy, against the ones kept in
// tests/golden. After a deliberate change of the drawing or the pages, run this test with
// MORVASK_UPDATE_GOLDEN=1 in its environment: it then writes the pictures there instead of
// comparing (see tests/golden/README).
TEST(ManagerTest, PicturesOfThePagesMatchTheGoldenOnes) {
  if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, store;
  ASSERT_NO_FATAL_FAILURE(StartStack(
      "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
      "{1.3.6.1.4.1.7392.11.1.14 {1 : Integer = 2} {2 : Integer = 1}\r\n"
      " {4 {1 {1 : String = 16:\\\\files\\morvask$} {6 : String = 9:DOM\\agent}\r\n"
      "        {7 : String = 0:}}\r\n"
      "    {2 {1 : String = 6:srv-01} {9 : String = 0:} {10 : String = 0:}}}}\r\n",
      &broker, &store));
  const std::string pictures = root.path() + "/pictures";
  std::filesystem::create_directories(pictures);
  ManagerRun run =
      RunManager(AGENTUI_DIR, "--directory 'C:\\policy' --pictures '" + pictures + "'");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const char* update = std::getenv("MORVASK_UPDATE_GOLDEN");
  for (int page = 1; page <= 3; ++page) {
    const std::string name = "page" + std::to_string(page) + ".svg";
    const std::string actual = ReadAll(pictures + "/" + name);
    ASSERT_NE(actual.find("<svg"), std::string::npos) << name;
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary) << actual;
      continue;
    }
    const std::string golden = ReadAll(std::string(GOLDEN_DIR) + "/" + name);
    if (actual == golden) continue;
    // The first line that differs says where.
    std::istringstream a(actual), g(golden);
    std::string la, lg;
    int line = 0;
    while (true) {
      ++line;
      const bool more_a = static_cast<bool>(std::getline(a, la));
      const bool more_g = static_cast<bool>(std::getline(g, lg));
      if (!more_a && !more_g) break;
      if (la != lg || more_a != more_g) break;
    }
    ADD_FAILURE() << name << " differs from the golden picture at line " << line << ":\n  golden: "
                  << lg << "\n  drawn:  " << la;
  }
  agentui_test::StopAgentService();
  agentclient_test::StopBroker(&broker);
}

// --serve on the real stack: the URL file, the page and the statistics line and the sheet's
// snapshot through the web server, the sheet opened from the page; the file goes when input ends.
TEST(ManagerTest, ServesTheSheetOnLoopback) {
  if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, store;
  ASSERT_NO_FATAL_FAILURE(
      StartStack("{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n", &broker, &store));

  const std::string url_file = root.path() + "/url";
  std::string url;
  FILE* manager = StartServing(root.path(), url_file, &url);
  ASSERT_NE(manager, nullptr);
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

// `mgmtpolicy get OID`: its output without the line end, or "(failed)".
std::string PolicyGet(const std::string& oid) {
  const std::string command = std::string("'") + MGMTPOLICY_PATH + "' get " + oid + " 2>&1";
  std::string output;
  const int status = Capture(command, &output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed)";
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// The script the browser runs in the page: every response the page's own requests get is kept,
// and an action waits until the requests it started have been answered.
constexpr char kPageHelpers[] = R"JS(
window.__responses = [];
window.__pending = 0;
{
  const plain = window.fetch.bind(window);
  window.fetch = (...args) => {
    ++window.__pending;
    return plain(...args).then(async (r) => {
      window.__responses.push(await r.clone().text());
      return r;
    }).finally(() => { --window.__pending; });
  };
}
window.__until = (test) => new Promise((resolve, reject) => {
  const end = Date.now() + 45000;
  const step = () => {
    let ok = false;
    try { ok = test(); } catch (e) {}
    if (ok) resolve(true);
    else if (Date.now() > end) reject(new Error("timed out: " + test));
    else setTimeout(step, 20);
  };
  step();
});
window.__settle = () => window.__until(() => window.__pending === 0);
window.__item = (id) => document.querySelector('[data-id="' + id + '"]');
window.__type = async (id, text) => {
  await window.__until(() => window.__item(id) && !window.__item(id).disabled);
  const el = window.__item(id);
  el.value = text;
  el.dispatchEvent(new Event("change"));
  await window.__settle();
};
"ready"
)JS";

// The user's part: show the sheet, choose the Communication tab, type the share's password and
// its confirmation, choose the management server, type its address, Apply.
std::string UserScript(const std::string& share_password, const std::string& server) {
  return R"JS((async () => {
  await window.__until(() => !document.getElementById("open").hidden);
  document.getElementById("open").click();
  await window.__settle();
  await window.__until(() => document.querySelector('[data-tab="2"]'));
  document.querySelector('[data-tab="2"]').click();
  await window.__settle();
  await window.__until(() => document.querySelector('[data-tab="2"].active'));
  await window.__type(1114, )JS" + manager_test::JsonString(share_password) + R"JS();
  await window.__type(1116, )JS" + manager_test::JsonString(share_password) + R"JS();
  await window.__until(() => window.__item(1106));
  window.__item(1106).querySelector("input").click();
  await window.__settle();
  await window.__type(1107, )JS" + manager_test::JsonString(server) + R"JS();
  await window.__until(() => window.__item(12321) && !window.__item(12321).disabled);
  window.__item(12321).click();
  await window.__settle();
  // Applied: the button waits for the next change.
  await window.__until(() => window.__item(12321).disabled);
  return "applied";
})())JS";
}

// The policy with the communication settings, without the "(hidden)" mark on the passwords so
// that the page shows their rows, the directory the channel and `server` the server's name.
std::string CommunicationPolicy(const std::string& server) {
  return "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
         "{1.3.6.1.4.1.7392.11.1.14 {1 : Integer = 2} {2 : Integer = 1}\r\n"
         " {4 {1 {1 : String = 0:} {6 : String = 0:} {7 : String = 0:}}\r\n"
         "    {2 {1 : String = " + std::to_string(server.size()) + ":" + server +
         "} {9 : String = 0:} {10 : String = 0:}}}}\r\n";
}

// Starts `browser` in `root`, opens the manager's page at `url` in it (its session in `session`),
// waits until the page's first state has drawn the statistics line and runs kPageHelpers there.
void OpenReadyPage(manager_test::ChromiumPipe* browser, const std::string& root,
                   const std::string& url, std::string* session) {
  ASSERT_TRUE(browser->Start(root + "/chromium", root + "/chromium.log"));
  *session = browser->OpenPage(url);
  ASSERT_FALSE(session->empty()) << ReadAll(root + "/chromium.log");
  std::string answer;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    answer = browser->Evaluate(*session,
                               "document.readyState === 'complete' && "
                               "document.getElementById('stats').textContent.includes('Enabled')");
    return answer.find("\"value\":true") != std::string::npos;
  }, std::chrono::milliseconds(50))) << answer;
  answer = browser->Evaluate(*session, kPageHelpers);
  ASSERT_NE(answer.find("\"value\":\"ready\""), std::string::npos) << answer;
}

// Ends the manager served by StartServing (its output in `root`/out), which must exit with 0,
// then the agent service and the broker.
void StopServing(FILE* manager, const std::string& root, agentclient_test::Child* broker) {
  const int status = pclose(manager);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(root + "/out");
  agentui_test::StopAgentService();
  agentclient_test::StopBroker(broker);
}

// The browser tests: policydrv built and chromium at hand, a machine root, and on it the stack
// and the manager serving the page.
class ManagerBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    if (!manager_test::ChromiumPipe::Available()) GTEST_SKIP() << "no chromium";
  }
  // The stack serving `policy`, then the manager serving the page, its address in url_. Use with
  // ASSERT_NO_FATAL_FAILURE.
  void Serve(const std::string& policy) {
    ASSERT_NO_FATAL_FAILURE(StartStack(policy, &broker_, &store_));
    manager_ = StartServing(root_.path(), root_.path() + "/url", &url_);
    ASSERT_NE(manager_, nullptr);
  }

  testing_support::TempMachineRoot root_;
  agentclient_test::Child broker_, store_;
  FILE* manager_ = nullptr;
  std::string url_;
};

// The whole round trip in a real browser on the real stack: the page draws the sheet's tabs and
// the page shown; what the user types and clicks reaches the Communication page's controls; Apply
// saves through the policy manager; the share's password typed never comes back in a response.
TEST_F(ManagerBrowserTest, BrowserChoosesTheServerAndAppliesOnTheRealStack) {
  ASSERT_NO_FATAL_FAILURE(Serve(CommunicationPolicy("srv-01")));

  const std::string share_password = "Sh4re-Pw-7c1e";
  const std::string server = "mgmt.example.test";
  {
    manager_test::ChromiumPipe browser;
    std::string session;
    ASSERT_NO_FATAL_FAILURE(OpenReadyPage(&browser, root_.path(), url_, &session));
    std::string answer = browser.Evaluate(session, UserScript(share_password, server));
    EXPECT_NE(answer.find("\"value\":\"applied\""), std::string::npos)
        << answer << browser.Evaluate(session, "document.getElementById('screen').innerHTML");
    // Every response the page got after the helpers came in: the sheet's state with its tabs
    // and the password field, never the password.
    const std::string responses =
        browser.Evaluate(session, "JSON.stringify(window.__responses)");
    EXPECT_NE(responses.find("tab 2 "), std::string::npos);
    EXPECT_NE(responses.find("masked"), std::string::npos);
    EXPECT_EQ(responses.find(share_password), std::string::npos);
  }
  EXPECT_EQ(PolicyGet("1.3.6.1.4.1.7392.11.1.14.2"), "2");
  EXPECT_EQ(PolicyGet("1.3.6.1.4.1.7392.11.1.14.4.2.1"), server);
  // The password the browser typed was saved (so it did pass through the page).
  EXPECT_EQ(PolicyGet("1.3.6.1.4.1.7392.11.1.14.4.1.7"), share_password);
  // Nor does a plain request for the state, with the sheet still open on that page.
  const size_t slash = url_.find('/', 7);
  httplib::Client client("127.0.0.1", std::stoi(url_.substr(17, slash - 17)));
  auto state = client.Get(url_.substr(slash) + "state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("1114 Edit"), std::string::npos) << state->body;
  EXPECT_EQ(state->body.find(share_password), std::string::npos);

  StopServing(manager_, root_.path(), &broker_);
}

// The user selection dialog in the browser: its two lists are owner-drawn, so the page shows what
// their owner drew for each line -- the domain and the computer, the accounts -- and a person
// chooses a domain and an account by those names; OK puts them into the share's account.
TEST_F(ManagerBrowserTest, BrowserShowsAndChoosesTheUserSelectionLines) {
  // What the dialog lists on this host: its network's one domain and the computer itself.
  char computer[32] = {};
  uint32_t size = sizeof(computer);
  ASSERT_TRUE(platform::net::GetComputerNameA(computer, &size));
  ASSERT_NO_FATAL_FAILURE(Serve(CommunicationPolicy("")));
  {
    manager_test::ChromiumPipe browser;
    std::string session;
    ASSERT_NO_FATAL_FAILURE(OpenReadyPage(&browser, root_.path(), url_, &session));
    std::string answer = browser.Evaluate(session, R"JS((async () => {
  const on = (top, id) => document.querySelector('[data-top="' + top + '"] [data-id="' + id + '"]');
  const texts = (el) => Array.from(el.options).map((o) => o.textContent);
  await window.__until(() => !document.getElementById("open").hidden);
  document.getElementById("open").click();
  await window.__settle();
  await window.__until(() => document.querySelector('[data-tab="2"]'));
  document.querySelector('[data-tab="2"]').click();
  await window.__settle();
  await window.__until(() => window.__item(1112) && !window.__item(1112).disabled);
  window.__item(1112).click();
  await window.__settle();
  // The dialog's lists, once the account list of the domain selected first is filled.
  await window.__until(() => on(1, 1162) && on(1, 1163) && on(1, 1163).options.length > 0);
  const domains = texts(on(1, 1162));
  const computer = Array.from(on(1, 1162).options).find((o) => o.textContent.startsWith("\\"));
  // Choose the computer, then its account "LocalSystem", by the names shown.
  const domain = on(1, 1162);
  domain.value = computer.value;
  domain.dispatchEvent(new Event("change"));
  await window.__settle();
  await window.__until(() => on(1, 1162).selectedOptions[0].textContent === computer.textContent &&
                             texts(on(1, 1163)).includes("LocalSystem"));
  const accounts = texts(on(1, 1163));
  const list = on(1, 1163);
  list.value = Array.from(list.options).find((o) => o.textContent === "LocalSystem").value;
  list.dispatchEvent(new Event("change"));
  await window.__settle();
  await window.__until(() => on(1, 1) && !on(1, 1).disabled);
  on(1, 1).click();
  await window.__settle();
  await window.__until(() => !on(1, 1162) && window.__item(1111).value !== "");
  return JSON.stringify({domains, accounts, chosen: window.__item(1111).value});
})())JS");
    // In the answer the page's texts are JSON inside a JSON string: a backslash shows as four.
    const std::string computer_line = std::string(8, '\\') + computer;
    // The lines carry the names the dialog drew; the chosen ones reached the page's field.
    EXPECT_NE(answer.find(computer_line), std::string::npos) << answer;
    EXPECT_NE(answer.find("LocalSystem"), std::string::npos) << answer;
    EXPECT_NE(answer.find("root"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\\\"\\\""), std::string::npos) << "an empty line: " << answer;
    EXPECT_NE(answer.find("\\\"chosen\\\":\\\"" + std::string(computer) + std::string(4, '\\') +
                          "LocalSystem"),
              std::string::npos)
        << answer << browser.Evaluate(session, "document.getElementById('screen').innerHTML");
  }
  StopServing(manager_, root_.path(), &broker_);
}

// The page draws every text of the three pages inside its control, as the dialogs show them on
// Windows: a label's lines (wrapped where its control is narrow) stay within the label, and a
// button's or radio button's caption within the button. Measured by the browser's own layout.
TEST_F(ManagerBrowserTest, BrowserDrawsEveryTextInsideItsControl) {
  ASSERT_NO_FATAL_FAILURE(Serve(CommunicationPolicy("")));
  {
    manager_test::ChromiumPipe browser;
    std::string session;
    ASSERT_NO_FATAL_FAILURE(OpenReadyPage(&browser, root_.path(), url_, &session));
    std::string answer = browser.Evaluate(session, R"JS((async () => {
  await window.__until(() => !document.getElementById("open").hidden);
  document.getElementById("open").click();
  await window.__settle();
  const measured = [], outside = [];
  // A control of each page, once that page is drawn.
  const marks = [1133, 1134, 1102];
  for (let tab = 0; tab < 3; ++tab) {
    await window.__until(() => document.querySelector('[data-tab="' + tab + '"]'));
    document.querySelector('[data-tab="' + tab + '"]').click();
    await window.__settle();
    await window.__until(() => document.querySelector('[data-tab="' + tab + '"].active') &&
                               window.__item(marks[tab]));
    for (const el of document.querySelectorAll('[data-top="0"] .ctl')) {
      if (el.hidden || !["DIV", "BUTTON", "LABEL"].includes(el.tagName)) continue;
      const text = Array.from(el.childNodes).find((n) => n.nodeType === 3 && n.textContent.trim());
      if (!text) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const t = range.getBoundingClientRect(), box = el.getBoundingClientRect();
      // Inside the border: a button's caption within its face.
      const left = box.left + el.clientLeft, top = box.top + el.clientTop;
      const right = left + el.clientWidth, bottom = top + el.clientHeight;
      measured.push(text.textContent);
      if (t.left < left - 0.5 || t.right > right + 0.5 || t.top < top - 0.5 ||
          t.bottom > bottom + 0.5) {
        outside.push(text.textContent + " " + [t.left, t.top, t.right, t.bottom].map(Math.round) +
                     " in " + [left, top, right, bottom].map(Math.round));
      }
    }
  }
  // While the sheet is open the page does not offer to open it again, and a window narrower
  // than the screen does not scroll sideways.
  const reopen = document.getElementById("open").disabled ? "" : "open stays clickable";
  const sideways = document.documentElement.scrollWidth > window.innerWidth ? "scrolls" : "";
  return JSON.stringify({measured, outside, reopen, sideways, width: window.innerWidth});
})())JS");
    EXPECT_NE(answer.find("\\\"outside\\\":[]"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\\"reopen\\\":\\\"\\\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\\"sideways\\\":\\\"\\\""), std::string::npos) << answer;
    // Every page's labels and buttons were there to measure.
    for (const char* text : {"Morvask host ID:", "Open Event Viewer...", "Policy file datestamp:",
                             "Poll the server now...", "Confirm password:", "Stand-alone"}) {
      EXPECT_NE(answer.find(text), std::string::npos) << text << ": " << answer;
    }
  }
  StopServing(manager_, root_.path(), &broker_);
}

// A warning and the title bars in the browser: two passwords that differ bring up the
// Communication page's warning, drawn with its exclamation icon; the box's title-bar close ends
// it, and the sheet's own title-bar close closes the sheet, so that it may be opened again.
TEST_F(ManagerBrowserTest, BrowserShowsTheWarningIconAndClosesFromTheTitleBars) {
  ASSERT_NO_FATAL_FAILURE(Serve(CommunicationPolicy("srv-01")));
  {
    manager_test::ChromiumPipe browser;
    std::string session;
    ASSERT_NO_FATAL_FAILURE(OpenReadyPage(&browser, root_.path(), url_, &session));
    std::string answer = browser.Evaluate(session, R"JS((async () => {
  await window.__until(() => !document.getElementById("open").hidden);
  document.getElementById("open").click();
  await window.__settle();
  await window.__until(() => document.querySelector('[data-tab="2"]'));
  document.querySelector('[data-tab="2"]').click();
  await window.__settle();
  await window.__until(() => document.querySelector('[data-tab="2"].active'));
  await window.__type(1114, "first-Pw-1");
  await window.__type(1116, "other-Pw-2");
  await window.__until(() => window.__item(12321) && !window.__item(12321).disabled);
  window.__item(12321).click();
  await window.__settle();
  await window.__until(() => document.querySelector(".win [data-icon]"));
  const icon = document.querySelector(".win [data-icon]");
  const glyph = icon.querySelector(".glyph").getBoundingClientRect();
  const box = icon.closest(".win");
  const seen = {icon: icon.dataset.icon, mark: icon.textContent,
                size: [Math.round(glyph.width), Math.round(glyph.height)],
                color: getComputedStyle(icon.querySelector(".glyph"), "::before").backgroundColor};
  box.querySelector("button.close").click();
  await window.__settle();
  await window.__until(() => !document.querySelector(".win [data-icon]"));
  await window.__until(() => document.querySelector('[data-tab="2"]') &&
                             !document.querySelector(".win.blocked"));
  const sheet = document.querySelector('[data-tab="2"]').closest(".win");
  sheet.querySelector("button.close").click();
  await window.__settle();
  await window.__until(() => !document.querySelector("[data-tab]"));
  await window.__until(() => !document.getElementById("open").disabled);
  seen.closed = true;
  return JSON.stringify(seen);
})())JS");
    EXPECT_NE(answer.find("\\\"icon\\\":\\\"exclamation\\\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\\"mark\\\":\\\"!\\\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\\"size\\\":[32,32]"), std::string::npos) << answer;
    EXPECT_NE(answer.find("rgb(255, 255, 0)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\\"closed\\\":true"), std::string::npos)
        << answer << browser.Evaluate(session, "document.getElementById('screen').innerHTML");
  }
  // Closed as Cancel: the differing passwords were never saved.
  EXPECT_EQ(PolicyGet("1.3.6.1.4.1.7392.11.1.14.4.1.7"), "");
  StopServing(manager_, root_.path(), &broker_);
}

TEST(ManagerTest, MissingPluginEndsWithAMessage) {
  testing_support::TempMachineRoot root;
  ManagerRun run = RunManager(root.path(), "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("agentui.dll cannot be loaded"), std::string::npos) << run.output;
}

}  // namespace
