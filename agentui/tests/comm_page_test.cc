// The Communication page against the real policy manager: the management agent as the service
// "MVMA" on the broker and the policy store, the page on its template, driven as a user would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "agentui/sheet.h"
#include "agentui/tests/stack.h"
#include "agentui/tests/stack_fixture.h"
#include "agentui/tests/windows.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
namespace ui = platform::ui;

constexpr char kStandAlone[] = "1.3.6.1.4.1.7392.11.1.14.1";
constexpr char kChannel[] = "1.3.6.1.4.1.7392.11.1.14.2";
constexpr char kServerAddress[] = "1.3.6.1.4.1.7392.11.1.14.4.2.1";
constexpr char kDirectory[] = "1.3.6.1.4.1.7392.11.1.14.4.1.1";

// The communication settings with `stand_alone` and `channel` (each may carry "(final)"); the
// passwords are not hidden here, so the page's password rules can be seen.
std::string Definitions(const std::string& stand_alone, const std::string& channel) {
  return "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n"
         "{1.3.6.1.4.1.7392.11.1.14 {1 : Integer = " + stand_alone + "} {2 : Integer = " +
         channel + "}\r\n"
         " {4 {1 {1 : String = 0:} {6 : String = 0:} {7 : String = 0:}}\r\n"
         "    {2 {1 : String = 6:srv-01} {9 : String = 0:} {10 : String = 0:}}}}\r\n";
}

class CommPageTest : public agentui_test::PluginStackTest {
 protected:
  void TearDown() override {
    // The page goes after its frame and before the plug-in object.
    if (frame_ != nullptr) platform::DestroyWindow(frame_);
    frame_ = nullptr;
    page_.reset();
    PluginStackTest::TearDown();
  }

  void Start(const std::string& definitions) {
    ASSERT_NO_FATAL_FAILURE(StartStack(definitions));
    ASSERT_NO_FATAL_FAILURE(StartAdminAndPlugin());
    page_ = std::make_unique<CCommPage>(app_.get(), app_->ResourceModule());
    // A plain frame stands in for the sheet: input reaches a page through its top-level window.
    frame_ = agentui_test::OpenFrame("frame", &frame_template_);
    ASSERT_NE(frame_, nullptr);
    window_ = page_->CreatePageWindow(frame_);
    ASSERT_NE(window_, nullptr);
    platform::ShowWindow(window_, platform::SW_SHOW);
  }

  int32_t ReadInt(const char* oid) {
    QMPHANDLE v = nullptr;
    if (PolicyGetVariable(admin_.module(), oid, &v) != 0) return -999;
    policylib::ScopedQmpHandle hold(v);
    int32_t value = -998;
    QmpGetInt(v, &value);
    return value;
  }
  std::string ReadString(const char* oid) {
    QMPHANDLE v = nullptr;
    if (PolicyGetVariable(admin_.module(), oid, &v) != 0) return "(none)";
    policylib::ScopedQmpHandle hold(v);
    char buffer[256] = {};
    QmpGetStringA(v, buffer, sizeof buffer);
    return buffer;
  }
  bool Checked(int id) { return platform::IsDlgButtonChecked(window_, id) != 0; }
  bool Enabled(int id) { return platform::IsWindowEnabled(platform::GetDlgItem(window_, id)); }

  std::unique_ptr<CCommPage> page_;
  platform::HWND window_ = nullptr;
};

// Answers the next message box from another thread; gives its text.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    thread_ = std::thread([this] {
      testing_support::PollUntil([this] {
        for (platform::HWND top : ui::TopLevelWindows()) {
          std::string text = ui::ReadControlText(top, 0xFFFF);
          if (!text.empty()) {
            text_ = text;
            ui::PressOk(top);
            return true;
          }
        }
        return stop_.load();
      });
    });
  }
  ~BoxAnswerer() { Join(); }
  std::string Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::string text_;
  std::thread thread_;
};

TEST_F(CommPageTest, ServerChannelLoadsAndAServerAddressIsSaved) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "2")));
  EXPECT_EQ(page_->method(), CCommPage::kMethodServer);
  EXPECT_TRUE(Checked(1106));
  EXPECT_TRUE(Enabled(1107));
  EXPECT_FALSE(Enabled(1104));
  EXPECT_EQ(ui::ReadControlText(window_, 1107), "srv-01");
  // An untouched page sends nothing and succeeds.
  EXPECT_EQ(page_->SaveToPolicy(), 1);
  ASSERT_TRUE(ui::Type(window_, 1107, "mgmt.example"));
  EXPECT_EQ(page_->flag(CCommPage::kFlagServerAddress), 1);
  EXPECT_EQ(page_->OnApply(), 1);
  EXPECT_EQ(ReadString(kServerAddress), "mgmt.example");
  EXPECT_EQ(page_->flag(CCommPage::kFlagServerAddress), 0);
  // The administrator changes the address; an Apply of another field leaves it alone.
  ASSERT_NO_FATAL_FAILURE(AdminSetString(kServerAddress, "admin.example"));
  ASSERT_TRUE(ui::Click(window_, 1101));
  EXPECT_EQ(page_->OnApply(), 1);
  EXPECT_EQ(ReadInt(kStandAlone), 1);
  EXPECT_EQ(ReadInt(kChannel), 2);
  EXPECT_EQ(ReadString(kServerAddress), "admin.example");
}

// The page on the plug-in's sheet, run on a thread of its own as the plug-in runs it; the test
// is the user.
class SheetRun {
 public:
  explicit SheetRun(std::vector<CSheetPage*> pages) {
    for (CSheetPage* page : pages) sheet_.AddPage(page);
    thread_ = std::thread([this] { sheet_.DoModal([this](platform::HWND w) { window_ = w; }); });
  }
  ~SheetRun() {
    platform::HWND w = window_.load();  // null once the sheet closed
    if (w != nullptr) platform::SendMessageA(w, WM_CLOSE_SHEET, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  platform::HWND window() {
    testing_support::PollUntil([this] { return window_.load() != nullptr; });
    return window_.load();
  }
  CPluginPropertySheet& sheet() { return sheet_; }

 private:
  CPluginPropertySheet sheet_;
  std::atomic<platform::HWND> window_{nullptr};
  std::thread thread_;
};

constexpr int kApply = 0x3021;

TEST_F(CommPageTest, ApplyOnTheSheetSavesWhatTheUserTyped) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "1")));
  CCommPage page(app_.get(), app_->ResourceModule());
  CHostPage host(app_.get(), app_->ResourceModule());
  SheetRun run({&page, &host});
  platform::HWND sheet = run.window();
  ASSERT_NE(sheet, nullptr);
  // Nothing changed yet: Apply is not offered.
  EXPECT_FALSE(ui::Click(sheet, kApply));
  platform::HWND window = page.PageWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ui::Type(window, 1104, "C:\\Shared\\applied"));
  ASSERT_TRUE(ui::Click(sheet, kApply));
  EXPECT_EQ(ReadString(kDirectory), "C:\\Shared\\applied");
  // Applied: the button waits for the next change.
  EXPECT_FALSE(ui::Click(sheet, kApply));

  // Differing passwords keep the page and save nothing: neither on Apply nor on another tab.
  ASSERT_TRUE(ui::Type(window, 1104, "C:\\Shared\\later"));
  ASSERT_TRUE(ui::Type(window, 1114, "secret-one"));
  ASSERT_TRUE(ui::Type(window, 1116, "secret-two"));
  {
    BoxAnswerer answer;
    ui::Click(sheet, kApply);  // answered by the message box it opens
    EXPECT_EQ(answer.Join(), "Passwords do not match.");
  }
  EXPECT_EQ(ReadString(kDirectory), "C:\\Shared\\applied");
  {
    BoxAnswerer answer;
    CPluginPropertySheet::SelectPage(sheet, 1);
    EXPECT_EQ(answer.Join(), "Passwords do not match.");
  }
  EXPECT_EQ(run.sheet().ActivePage(), 0);
  // Mended, the page lets the user go, and OK saves the rest.
  ASSERT_TRUE(ui::Type(window, 1116, "secret-one"));
  CPluginPropertySheet::SelectPage(sheet, 1);
  EXPECT_EQ(run.sheet().ActivePage(), 1);
  ASSERT_TRUE(ui::PressOk(sheet));
  EXPECT_EQ(ReadString(kDirectory), "C:\\Shared\\later");
}

TEST_F(CommPageTest, StandAloneWinsWhateverTheChannel) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("1", "2")));
  EXPECT_EQ(page_->method(), CCommPage::kMethodStandAlone);
  EXPECT_TRUE(Checked(1101));
  EXPECT_FALSE(Checked(1106));
  ASSERT_TRUE(ui::Click(window_, 1103));
  EXPECT_EQ(page_->OnApply(), 1);
  EXPECT_EQ(ReadInt(kStandAlone), 2);
  EXPECT_EQ(ReadInt(kChannel), 1);
}

TEST_F(CommPageTest, LockedChannelLeavesStandAloneAndItsChannel) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "1 (final)")));
  EXPECT_EQ(page_->method(), CCommPage::kMethodDirectory);
  EXPECT_TRUE(Enabled(1103));   // the configured channel, released
  EXPECT_FALSE(Enabled(1106));  // the other channel stays locked
  EXPECT_TRUE(Enabled(1101));
  ASSERT_TRUE(ui::Click(window_, 1101));
  EXPECT_EQ(page_->OnApply(), 1);
  EXPECT_EQ(ReadInt(kStandAlone), 1);
  EXPECT_EQ(ReadInt(kChannel), 1);
}

TEST_F(CommPageTest, DifferingPasswordsKeepTheUserOnThePage) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "1")));
  ASSERT_TRUE(ui::Type(window_, 1114, "secret-one"));
  ASSERT_TRUE(ui::Type(window_, 1116, "secret-two"));
  BoxAnswerer answer;
  EXPECT_EQ(page_->OnKillActive(), 0);
  EXPECT_EQ(answer.Join(), "Passwords do not match.");
  EXPECT_EQ(platform::GetFocus(), platform::GetDlgItem(window_, 1114));
  // Neither password shows in any snapshot.
  EXPECT_EQ(ui::SnapshotAll().find("secret"), std::string::npos);
  ASSERT_TRUE(ui::Type(window_, 1116, "secret-one"));
  EXPECT_EQ(page_->OnKillActive(), 1);
}

TEST_F(CommPageTest, FailedSaveKeepsTheFlagsAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "2")));
  ASSERT_TRUE(ui::Type(window_, 1107, "later.example"));
  agentui_test::StopAgentService();
  BoxAnswerer answer;
  EXPECT_EQ(page_->SaveToPolicy(), 0);
  EXPECT_EQ(answer.Join(),
            "An error has occured while updating the policy. Please contact your administrator.");
  EXPECT_EQ(page_->flag(CCommPage::kFlagServerAddress), 1);
}

}  // namespace
}  // namespace agentui

namespace agentui {
namespace {

TEST_F(CommPageTest, PolicyPageTextsImportAndPoll) {
  ASSERT_NO_FATAL_FAILURE(Start(Definitions("2", "2") +
                                "{1.3.6.1.4.1.7392.11.2.14 {8 : Counter = 0}}\r\n"));
  CManagementPage page(app_.get(), app_->ResourceModule());
  platform::HWND window = page.CreatePageWindow(frame_);
  ASSERT_NE(window, nullptr);
  // Time 0, counter "" and no "policy.bpf": each "N/A".
  EXPECT_STREQ(page.last_connection().c_str(), "N/A");
  EXPECT_STREQ(page.counter().c_str(), "N/A");
  EXPECT_STREQ(page.datestamp().c_str(), "N/A");
  EXPECT_EQ(ui::ReadControlText(window, 1173), "N/A");

  // A base policy the manager refuses: text 113, and no copy is left behind.
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\bad.bpf", &host));
  ASSERT_TRUE(platform::files::ReplaceFileContents("C:\\bad.bpf", "not a policy"));
  {
    BoxAnswerer answer;
    EXPECT_FALSE(page.ImportBasePolicy("C:\\bad.bpf"));
    EXPECT_EQ(answer.Join(),
              "An error has occured while reading base policy file. Please contact your "
              "administrator.");
  }
  std::string temp;
  ASSERT_TRUE(platform::files::GetTempPath(&temp));
  platform::files::WIN32_FIND_DATA found;
  platform::files::FindHandle find = platform::files::FindFirstFile(temp + "*.tmp", &found);
  EXPECT_EQ(find, platform::files::INVALID_FIND_HANDLE);
  if (find != platform::files::INVALID_FIND_HANDLE) platform::files::FindClose(find);

  page.PollNow();
  EXPECT_EQ(ui::ReadControlText(window, 1173), "Connecting...");
  platform::DestroyWindow(window);
}

TEST(PolicyPageFormatTest, LocalShortDateAndTime) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  unsetenv("MORVASK_LOCALE");
  EXPECT_EQ(CManagementPage::FormatLocalTime(platform::UnixSecondsToFileTime(1720000000)),
            "7/3/2024 11:46 AM");
  setenv("MORVASK_LOCALE", "de-DE", 1);
  EXPECT_EQ(CManagementPage::FormatLocalTime(platform::UnixSecondsToFileTime(1720000000)),
            "03.07.2024 11:46");
  unsetenv("MORVASK_LOCALE");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace agentui
