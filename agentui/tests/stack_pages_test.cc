// The pages on the real stack (broker, policy store, management agent as the service "MVMA"):
// the Policy page's import and poll through the plug-in's own sheet, the copy's path limit, the
// sheet's close walk ending an open user selection dialog, and a run as an unprivileged user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "agentui/select_user.h"
#include "agentui/sheet.h"
#include "agentui/tests/network.h"
#include "agentui/tests/stack.h"
#include "agentui/tests/stack_fixture.h"
#include "agentui/tests/windows.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "driver/policy/files/tests/test_signing.h"
#include "platform/base/testing/as_user.h"
#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/sheet.h"
#include "platform/ui/ui.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using agentui_test::WaitForWindow;
namespace ui = platform::ui;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr char kServerAddress[] = "1.3.6.1.4.1.7392.11.1.14.4.2.1";
constexpr char kDirectory[] = "1.3.6.1.4.1.7392.11.1.14.4.1.1";
constexpr char kStandAlone[] = "1.3.6.1.4.1.7392.11.1.14.1";
constexpr char kCounter[] = "1.3.6.1.4.1.7392.11.2.14.5";
constexpr char kLastConnection[] = "1.3.6.1.4.1.7392.11.2.14.8";
constexpr char kImportFailed[] =
    "An error has occured while reading base policy file. Please contact your administrator.";

// The communication settings (stand-alone 2, `channel`), the last connection time 0.
std::string Definitions(const std::string& channel) {
  return "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
         "{1.3.6.1.4.1.7392.11.1.14 {1 : Integer = 2} {2 : Integer = " + channel + "}\r\n"
         " {4 {1 {1 : String = 8:C:\\Share} {6 : String = 0:} {7 : String = 0:}}\r\n"
         "    {2 {1 : String = 6:srv-01} {9 : String = 0:} {10 : String = 0:}}}}\r\n"
         "{1.3.6.1.4.1.7392.11.2.14 {8 : Integer = 0}}\r\n";
}

// Shows page `index` of the plug-in's sheet as the user does: by its tab where the sheet draws
// tabs, else through the sheet's own page switch.
void ShowPage(platform::HWND sheet, int index) {
  if (!ui::ChooseTab(sheet, index)) CPluginPropertySheet::SelectPage(sheet, index);
}

// The user selection dialog's network: the domain `domain` (as its account source names it) whose
// controller \\DC1 lists alice.
void UseNetworkWithAlice(const std::string& domain) {
  auto fake = std::make_shared<platform::net::FakeNetwork>();
  fake->providers = {"Net"};
  fake->domains = {domain};
  fake->computer_name = "HOST";
  fake->controllers[domain] = "\\\\DC1";
  fake->servers["\\\\DC1"] = {{"alice", "Alice Doe", "", 1}};
  agentui_test::UseNetwork(fake);
}

class StackPagesTest : public agentui_test::PluginStackTest {
 protected:
  // The broker, the policy store (with the fixture's public key, so signed base policies
  // import) and the management agent, in place of the base fixture's StartStack.
  void StartStack(const std::string& definitions) {
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(agentui_test::WritePolicy(definitions, &dir));
    std::ofstream(dir + "/key.der", std::ios::binary)
        << policy::files::testing::ReadFixture("dsa_public.der");
    ASSERT_EQ(platform::registry::SetString(
                  platform::HKEY_LOCAL_MACHINE,
                  "System\\CurrentControlSet\\Services\\policydrv\\Parameters", "PublicKey",
                  "key.der"),
              0);
    ASSERT_NO_FATAL_FAILURE(StartServices(dir));
  }
  // The administrator's module and the plug-in object, which offers its sheet.
  void StartAdminAndPlugin() {
    ASSERT_NO_FATAL_FAILURE(PluginStackTest::StartAdminAndPlugin());
    ASSERT_EQ(app_->HasPropertyDialog(), 1u);
  }
  // The plug-in's sheet on its thread, showing page `index`; that page's window.
  platform::HWND ShowSheetAt(int index) {
    EXPECT_EQ(app_->ShowPropertyDialog(), 1u);
    sheet_ = app_->SheetWindow();
    if (sheet_ == nullptr) return nullptr;
    ShowPage(sheet_, index);
    CPolicyPage* page = app_->PageForTesting(index);
    return page != nullptr ? page->PageWindow() : nullptr;
  }

  std::string ReadString(const char* oid) {
    char buffer[256] = {};
    if (PolicyGetString(admin_.module(), oid, buffer, sizeof buffer, "(none)") != 0) {
      return "(failed)";
    }
    return buffer;
  }
  void AdminSetInt(const char* oid, int32_t value) {
    QMPHANDLE v = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
    policylib::ScopedQmpHandle hold(v);
    ASSERT_EQ(QmpSetInt(v, value), QMP_OK);
    ASSERT_EQ(PolicySetVariable(admin_.module(), v, oid), 0) << oid;
  }
  // Whether the user's temporary folder holds no file.
  static bool TempFolderEmpty() {
    std::string temp;
    if (!platform::files::GetTempPath(&temp)) return false;
    platform::files::WIN32_FIND_DATA found;
    platform::files::FindHandle find = platform::files::FindFirstFile(temp + "*", &found);
    if (find == platform::files::INVALID_FIND_HANDLE) return true;
    bool empty = true;
    do {
      if (found.cFileName != "." && found.cFileName != "..") empty = false;
    } while (platform::files::FindNextFile(find, &found));
    platform::files::FindClose(find);
    return empty;
  }

  platform::HWND sheet_ = nullptr;
};

// Through the sheet as the user does it: the file-open dialog, a file the manager refuses (text
// 113, Cancel stays), then a signed base policy (imported, Cancel becomes Close); no copy stays.
TEST_F(StackPagesTest, ImportFromTheFileDialogThroughTheSheet) {
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("2")));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  ASSERT_TRUE(platform::files::CreateDirectory("C:\\in"));
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\in\\bad.bpf", "not a policy"));
  const std::string body =
      "8:version1\r\n7\r\n{1.3.6.1.4.1.7392.11.1.14.4.2 {1 : String = 11:imported.ex}}\r\n";
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\in\\base.bpf",
                                                   policy::files::testing::MakeSigned(body)));
  platform::HWND page = ShowSheetAt(1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ui::ReadControlText(sheet_, platform::IDCANCEL), "Cancel");

  // Chooses `path` in the file-open dialog that the import button opened.
  auto choose = [&](const char* path) {
    platform::HWND open = WaitForWindow("Base policy files (*.bpf)");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(ui::ReadControlText(open, 1152), "policy.bpf");
    ASSERT_TRUE(ui::Type(open, 1152, path));
    ASSERT_TRUE(ui::PressOk(open));
  };
  // The driver's click returns once the dialog it opens runs.
  ASSERT_TRUE(ui::Click(page, 1121));
  ASSERT_NO_FATAL_FAILURE(choose("C:\\in\\bad.bpf"));
  platform::HWND box = WaitForWindow(kImportFailed);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ui::ReadControlText(box, 0xFFFF), kImportFailed);
  ASSERT_TRUE(ui::PressOk(box));
  EXPECT_EQ(ui::ReadControlText(sheet_, platform::IDCANCEL), "Cancel");
  EXPECT_EQ(ReadString(kServerAddress), "srv-01");
  EXPECT_TRUE(TempFolderEmpty());
  ASSERT_TRUE(ui::Click(page, 1121));
  ASSERT_NO_FATAL_FAILURE(choose("C:\\in\\base.bpf"));
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return ui::ReadControlText(sheet_, platform::IDCANCEL) == "Close"; }));
  EXPECT_EQ(ReadString(kServerAddress), "imported.ex");
  EXPECT_EQ(ui::ReadControlText(sheet_, platform::IDCANCEL), "Close");
  EXPECT_TRUE(TempFolderEmpty());
}

// The copy's Windows path may hold 259 characters; a longer one fails with text 113 before
// anything is sent, and the copy is gone either way. (The policy store takes paths of at most 257
// characters, so the copy that imports is kept that short.)
TEST_F(StackPagesTest, CopyPathOfTwoHundredSixtyCharactersFails) {
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("2")));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  const std::string body =
      "8:version1\r\n7\r\n{1.3.6.1.4.1.7392.11.1.14.4.2 {1 : String = 11:imported.ex}}\r\n";
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\base.bpf",
                                                   policy::files::testing::MakeSigned(body)));
  CManagementPage page(app_.get(), app_->ResourceModule());
  // A copy is named "pl", a hexadecimal number of 1 to 4 digits and ".tmp" (7 to 10
  // characters): in the first folder even the shortest name makes 260 characters, in the second
  // even the longest makes 257. Folders of 100-character names make up the rest.
  auto folder_for = [](size_t folder_length) {
    std::string folder = "C:\\";
    while (folder.size() + 101 < folder_length) folder += std::string(100, 'd') + "\\";
    folder += std::string(folder_length - folder.size() - 1, 'e') + "\\";
    return folder;
  };
  const std::string too_long = folder_for(260 - 7), longest = folder_for(257 - 10);
  ASSERT_EQ(too_long.size(), 253u);
  ASSERT_EQ(longest.size(), 247u);
  for (const std::string& folder : {too_long, longest}) {
    for (size_t at = 3; (at = folder.find('\\', at)) != std::string::npos; ++at) {
      ASSERT_TRUE(platform::files::CreateDirectory(folder.substr(0, at)) ||
                  platform::GetLastError() == platform::ERROR_ALREADY_EXISTS);
    }
  }
  {
    std::atomic<bool> done{false};
    std::string box_text;
    std::thread answer([&] {
      platform::HWND box = WaitForWindow(kImportFailed, [&] { return done.load(); });
      if (box == nullptr) return;
      box_text = ui::ReadControlText(box, 0xFFFF);
      ui::PressOk(box);
    });
    page.SetCopyFolderForTesting(too_long);
    EXPECT_FALSE(page.ImportBasePolicy("C:\\base.bpf"));
    done = true;
    answer.join();
    EXPECT_EQ(box_text, kImportFailed);
  }
  EXPECT_EQ(ReadString(kServerAddress), "srv-01");
  platform::files::WIN32_FIND_DATA found;
  EXPECT_EQ(platform::files::FindFirstFile(too_long + "*.tmp", &found),
            platform::files::INVALID_FIND_HANDLE);
  page.SetCopyFolderForTesting(longest);
  EXPECT_TRUE(page.ImportBasePolicy("C:\\base.bpf"));
  EXPECT_EQ(ReadString(kServerAddress), "imported.ex");
  EXPECT_EQ(platform::files::FindFirstFile(longest + "*.tmp", &found),
            platform::files::INVALID_FIND_HANDLE);
}

// "Connecting..." after a poll request; a refresh for another change keeps it; the refresh that
// the new connection time brings shows that time.
TEST_F(StackPagesTest, PollNowShowsConnectingUntilTheTimeChanges) {
  const char* tz = std::getenv("TZ");
  const std::string saved_tz = tz != nullptr ? tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  unsetenv("MORVASK_LOCALE");
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("2")));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  platform::HWND page = ShowSheetAt(1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ui::ReadControlText(page, 1173), "N/A");
  ASSERT_TRUE(ui::Click(page, 1176));
  EXPECT_EQ(ui::ReadControlText(page, 1173), "Connecting...");
  // Another setting changes: the page is loaded again and still waits for the connection.
  ASSERT_NO_FATAL_FAILURE(AdminSetString(kCounter, "42"));
  EXPECT_TRUE(testing_support::PollUntil([&] { return ui::ReadControlText(page, 1119) == "42"; }))
      << ui::ReadControlText(page, 1119);
  EXPECT_EQ(ui::ReadControlText(page, 1173), "Connecting...");
  ASSERT_NO_FATAL_FAILURE(AdminSetInt(kLastConnection, 1720000000));
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return ui::ReadControlText(page, 1173) == "7/3/2024 9:46 AM"; }))
      << ui::ReadControlText(page, 1173);
  // Stand-alone: the time is no longer shown, and polling is not offered.
  ASSERT_NO_FATAL_FAILURE(AdminSetInt(kStandAlone, 1));
  EXPECT_TRUE(
      testing_support::PollUntil([&] { return ui::ReadControlText(page, 1173) == "N/A"; }))
      << ui::ReadControlText(page, 1173);
  EXPECT_FALSE(ui::Click(page, 1176));
  if (tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Stopping the plug-in while the user selection dialog is open: the sheet's close walk ends the
// dialog with Cancel (the share account stays, NETAPI32 is given back), then the sheet.
TEST_F(StackPagesTest, StopWhileTheUserDialogIsOpenCancelsIt) {
  UseNetworkWithAlice("DOM");
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("1")));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  platform::HWND page = ShowSheetAt(2);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(ui::Type(page, 1111, "OTHER\\kept"));
  ASSERT_TRUE(ui::Click(page, 1112));
  platform::HWND dialog = WaitForWindow("Select User");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(ui::SelectLine(dialog, 1163, 0));
  // A reference of the test's own to the library the dialog holds.
  platform::HMODULE netapi = platform::LoadLibrary("NETAPI32.DLL");
  ASSERT_NE(netapi, nullptr);
  app_->Uninitialize();
  EXPECT_FALSE(app_->SheetThreadRuns());
  EXPECT_EQ(WaitForWindow("Select User", [] { return true; }), nullptr);
  EXPECT_STREQ(LastSelectUserResult().user.c_str(), "");
  // The dialog let go of its reference: the test's was the last.
  ASSERT_TRUE(platform::FreeLibrary(netapi));
  EXPECT_EQ(platform::GetProcAddress(netapi, "NetGetDCName"), nullptr);
  // Nothing was saved by the close.
  EXPECT_EQ(ReadString("1.3.6.1.4.1.7392.11.1.14.4.1.6"), "");
  agentui_test::DropNetwork();
}

// The account chosen in the dialog (its domain with a trailing backslash) is what Apply writes.
TEST_F(StackPagesTest, ChosenShareAccountIsSavedByApply) {
  UseNetworkWithAlice("DOM\\");
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("1")));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  platform::HWND page = ShowSheetAt(2);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(ui::Click(page, 1112));
  platform::HWND dialog = WaitForWindow("Select User");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(ui::DoubleClickLine(dialog, 1163, 0));  // alice, before LocalSystem
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return ui::ReadControlText(page, 1111) == "DOM\\alice"; }))
      << ui::ReadControlText(page, 1111);
  ASSERT_TRUE(ui::PressApply(sheet_) || ui::Click(sheet_, platform::ID_APPLY_NOW));
  EXPECT_EQ(ReadString("1.3.6.1.4.1.7392.11.1.14.4.1.6"), "DOM\\alice");
  agentui_test::DropNetwork();
}

// The three pages filled from a fixed policy (a share password set, a counter, a host
// identifier), each on a plain frame: their pictures match golden/<name>.svg in this folder, and
// no picture or snapshot holds the password. MORVASK_UPDATE_GOLDEN=1 writes the pictures anew
// after a deliberate change.
TEST_F(StackPagesTest, PagePicturesMatchTheGoldenOnes) {
  std::string definitions = Definitions("1");
  definitions.replace(definitions.find("{7 : String = 0:}"), 17, "{7 : String = 9:pw-secret}");
  definitions.replace(definitions.find("{6 : String = 0:}"), 17, "{6 : String = 9:DOM\\share}");
  definitions += "{1.3.6.1.4.1.7392.11.2.90 {6 : String = 4:HOST} {7 : String = 14:host.corp.test}"
                 " {8 : String = 8:10.0.0.7}}\r\n";
  ASSERT_NO_FATAL_FAILURE(StartStack(definitions));
  ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
  ASSERT_NO_FATAL_FAILURE(AdminSetString(kCounter, "42"));
  ASSERT_NO_FATAL_FAILURE(AdminSetString("1.3.6.1.4.1.7392.11.4.15.1", "WS-0042"));
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CPolicyPage>()> make;
    const char* shown;
  } const cases[] = {
      {"status_page", [&] { return std::make_unique<CHostPage>(app_.get(), app_->ResourceModule()); },
       "host.corp.test"},
      {"policy_page",
       [&] { return std::make_unique<CManagementPage>(app_.get(), app_->ResourceModule()); },
       "42"},
      {"comm_page", [&] { return std::make_unique<CCommPage>(app_.get(), app_->ResourceModule()); },
       "DOM\\share"},
  };
  for (const Case& c : cases) {
    frame_ = agentui_test::OpenFrame(c.name, &frame_template_);
    ASSERT_NE(frame_, nullptr);
    std::unique_ptr<CPolicyPage> page = c.make();
    platform::HWND window = page->CreatePageWindow(frame_);
    ASSERT_NE(window, nullptr) << c.name;
    platform::ShowWindow(window, platform::SW_SHOW);
    const std::string svg = ui::RenderSvg(frame_);
    EXPECT_NE(svg.find(c.shown), std::string::npos) << c.name;
    EXPECT_EQ(svg.find("pw-secret"), std::string::npos) << c.name;
    EXPECT_EQ(ui::SnapshotAll().find("pw-secret"), std::string::npos) << c.name;
    const std::string golden_path = std::string(GOLDEN_DIR) + "/" + c.name + ".svg";
    const char* update = std::getenv("MORVASK_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(golden_path, std::ios::binary) << svg;
    }
    std::ifstream in(golden_path, std::ios::binary);
    const std::string golden((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(svg, golden) << c.name << ": the picture changed; look at it and run with "
                                        "MORVASK_UPDATE_GOLDEN=1 to keep it";
    platform::DestroyWindow(frame_);
    frame_ = nullptr;
  }
}

// What the unprivileged user's run saw, one line each.
std::string RunAsNobody(const std::string& library_folder) {
  std::string out;
  setenv("MORVASK_LIBRARY_PATH", library_folder.c_str(), 1);
  CPluginApp app;
  app.Initialize();
  out += "nt " + std::to_string(app.IsNT()) + "\n";
  out += "administrator " + std::to_string(app.IsAdministrator()) + "\n";
  out += "dialog " + std::to_string(app.HasPropertyDialog()) + "\n";
  out += "language " + std::to_string(app.ResourceModule() != nullptr) + "\n";
  std::string encoded;
  platform::HWND parent = agentui_test::OpenFrame("", &encoded);
  {
    CCommPage page(&app, app.ResourceModule());
    platform::HWND window = page.CreatePageWindow(parent);
    out += "page " + std::to_string(window != nullptr) + "\n";
    if (window != nullptr) {
      std::string enabled;
      for (int id : {1106, 1107, 1117, 1118, 1120, 1121, 1122, 1123, 1103, 1104, 1105, 1110,
                     1111, 1112, 1113, 1114, 1115, 1116, 1101}) {
        if (platform::IsWindowEnabled(platform::GetDlgItem(window, id))) {
          enabled += " " + std::to_string(id);
        }
      }
      out += "enabled" + enabled + "\n";
      out += "click " + std::to_string(ui::Click(window, 1101)) + "\n";
      out += "type " + std::to_string(ui::Type(window, 1104, "C:\\Forged")) + "\n";
      out += "apply " + std::to_string(page.OnApply()) + "\n";
    }
  }
  platform::DestroyWindow(parent);
  app.Uninitialize();
  return out;
}

// As uid 65534 on Windows NT (forked, no exec; the language library copied where that user can
// read it): every control of the Communication page is disabled, nothing can be typed, and
// Apply writes nothing.
TEST_F(StackPagesTest, UnprivilegedUserChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer stops a forked child of a threaded process that starts "
                    "threads; the other builds run this";
  }
  ASSERT_NO_FATAL_FAILURE(StartStack(Definitions("1")));
  const std::string lib = root_.path() + "/nobody-lib";
  std::filesystem::create_directories(lib);
  std::filesystem::copy_file(std::string(AGENTUI_DIR) + "/agentui.ENU.so", lib + "/agentui.ENU.so");
  ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((lib + "/agentui.ENU.so").c_str(), 0644), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Before this process speaks to the broker itself, so the child starts its own connection.
  const int status = platform::test_peer::RunAsUser(platform::test_peer::kNobody, [&] {
    ::close(fds[0]);
    const std::string report = RunAsNobody(lib);
    const bool written =
        ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::close(fds[1]);
    return written ? 0 : 4;
  });
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  ASSERT_EQ(status, 0) << report;
  // The broker keeps the suite's module identifiers for privileged users, so the plug-in does
  // not register for this user and offers no sheet; its page still shows nothing to change.
  for (const char* line : {"nt 1\n", "administrator 0\n", "dialog 0\n", "language 1\n",
                           "page 1\n", "enabled\n", "click 0\n", "type 0\n", "apply 1\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  ASSERT_NO_FATAL_FAILURE(StartAdmin());
  EXPECT_EQ(ReadString(kDirectory), "C:\\Share");
  int32_t stand_alone = 0;
  EXPECT_EQ(PolicyGetInt(admin_.module(), kStandAlone, &stand_alone, 0), 0);
  EXPECT_EQ(stand_alone, 2);
}

}  // namespace
}  // namespace agentui
