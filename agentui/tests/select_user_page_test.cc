// The user selection dialog as the Communication page opens it (the plug-in's language, no policy
// manager: the page keeps its template's values), its frame, its OK rule, and its picture.
//
// The picture: the dialog over a fixed network, rendered to SVG and compared with
// golden/select_user.svg in this folder. After a deliberate change to the dialog or its drawing,
// run the test with MORVASK_UPDATE_GOLDEN=1 to write the picture anew, look at it (any SVG viewer,
// or rsvg-convert to PNG), and commit it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "agentui/select_user.h"
#include "agentui/tests/network.h"
#include "agentui/tests/windows.h"
#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

namespace ui = platform::ui;
namespace net = platform::net;
using agentui_test::WaitForWindow;

constexpr int kDomains = 1162, kAccounts = 1163;

platform::RECT WindowRect(platform::HWND w) {
  platform::RECT r{};
  platform::GetWindowRect(w, &r);
  return r;
}

class SelectUserPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVASK_LIBRARY_PATH", AGENTUI_DIR, 1);
    fake_ = agentui_test::UseFixedNetwork();
    // No broker runs: the plug-in takes its language without registering.
    app_.Initialize();
    app_.SetPlatformForTesting(true, true);
    ASSERT_NE(app_.LanguageHandle(), nullptr);
  }
  void TearDown() override {
    if (frame_ != nullptr) platform::DestroyWindow(frame_);
    app_.Uninitialize();
    agentui_test::DropNetwork();
  }

  // The Communication page on a plain frame (standing in for the sheet), on this thread.
  platform::HWND OpenPage(CCommPage* page) {
    frame_ = agentui_test::OpenFrame("frame", &frame_template_);
    if (frame_ == nullptr) return nullptr;
    platform::HWND window = page->CreatePageWindow(frame_);
    if (window != nullptr) platform::ShowWindow(window, platform::SW_SHOW);
    return window;
  }

  // Runs `open` on this thread while `drive` answers the user selection dialog it opens.
  void WhileDialogOpen(const std::function<void()>& open,
                       const std::function<void(platform::HWND)>& drive) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      platform::HWND dialog = WaitForWindow("Select User", [&] { return done.load(); });
      if (dialog != nullptr) drive(dialog);
    });
    open();
    done = true;
    driver.join();
  }

  testing_support::TempMachineRoot root_;
  std::shared_ptr<net::FakeNetwork> fake_;
  CPluginApp app_;
  std::string frame_template_;
  platform::HWND frame_ = nullptr;
};

// The domain as the account source names it, with or without trailing backslashes, is joined to
// the user with exactly one; OK and a double click both choose.
TEST_F(SelectUserPageTest, ChosenAccountReachesTheShareAccountWithOneBackslash) {
  struct Case {
    const char* domain;
    bool double_click;
  } const cases[] = {{"DOM", false}, {"DOM\\", true}, {"DOM\\\\\\", false}};
  for (const Case& c : cases) {
    fake_->domains = {c.domain};
    fake_->controllers = {{c.domain, "\\\\DC1"}};
    net::SetNetworkForTesting(fake_);
    CCommPage page(&app_, app_.ResourceModule());
    platform::HWND window = OpenPage(&page);
    ASSERT_NE(window, nullptr);
    // The share account's button belongs to the directory method.
    EXPECT_FALSE(platform::IsWindowEnabled(platform::GetDlgItem(window, 1112)));
    ASSERT_TRUE(ui::Click(window, 1103));
    bool selected = false;
    WhileDialogOpen([&] { ui::Click(window, 1112); },
                    [&](platform::HWND dialog) {
                      // alice, bob, LocalSystem (sorted as lstrcmpA sorts).
                      selected = c.double_click ? ui::DoubleClickLine(dialog, kAccounts, 0)
                                                : ui::SelectLine(dialog, kAccounts, 0) &&
                                                      ui::PressOk(dialog);
                    });
    EXPECT_TRUE(selected) << c.domain;
    EXPECT_STREQ(LastSelectUserResult().domain.c_str(), c.domain);
    EXPECT_EQ(ui::ReadControlText(window, 1111), "DOM\\alice") << c.domain;
    EXPECT_EQ(page.flag(CCommPage::kFlagShareAccount), 1);
    EXPECT_TRUE(page.page_modified());
    platform::DestroyWindow(frame_);
    frame_ = nullptr;
  }
}

TEST_F(SelectUserPageTest, CancelLeavesTheShareAccountAlone) {
  CCommPage page(&app_, app_.ResourceModule());
  platform::HWND window = OpenPage(&page);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ui::Click(window, 1103));
  ASSERT_TRUE(ui::Type(window, 1111, "OTHER\\kept"));
  WhileDialogOpen([&] { ui::Click(window, 1112); },
                  [&](platform::HWND dialog) {
                    ASSERT_TRUE(ui::SelectLine(dialog, kAccounts, 1));
                    ASSERT_TRUE(ui::PressCancel(dialog));
                  });
  EXPECT_EQ(ui::ReadControlText(window, 1111), "OTHER\\kept");
}

// OK is offered only while an account is selected; a double click with no account selected does
// nothing, one on an account accepts (posted, so the dialog sees the selection first).
TEST_F(SelectUserPageTest, OkFollowsTheAccountSelection) {
  MVLD_HANDLE language = app_.LanguageHandle();
  std::string before, after;
  bool ok_enabled_before = true, ok_enabled_after = false, pressed_disabled = true;
  bool domain_double_click = false;
  platform::HWND still_open = nullptr;
  int result = -2;
  WhileDialogOpen([&] { result = SelectUserDialog(nullptr, language); },
                  [&](platform::HWND dialog) {
                    ok_enabled_before =
                        platform::IsWindowEnabled(platform::GetDlgItem(dialog, platform::IDOK));
                    pressed_disabled = ui::PressOk(dialog);
                    // Another domain line: the account list is filled again, nothing selected.
                    domain_double_click = ui::DoubleClickLine(dialog, kDomains, 1);
                    still_open = WaitForWindow("Select User", [] { return true; });
                    ok_enabled_after =
                        platform::IsWindowEnabled(platform::GetDlgItem(dialog, platform::IDOK));
                    ASSERT_TRUE(ui::SelectLine(dialog, kDomains, 0));
                    ASSERT_TRUE(ui::SelectLine(dialog, kAccounts, 1));
                    EXPECT_TRUE(
                        platform::IsWindowEnabled(platform::GetDlgItem(dialog, platform::IDOK)));
                    ASSERT_TRUE(ui::DoubleClickLine(dialog, kAccounts, 1));
                  });
  EXPECT_FALSE(ok_enabled_before);
  EXPECT_FALSE(pressed_disabled);
  EXPECT_TRUE(domain_double_click);
  EXPECT_NE(still_open, nullptr);
  EXPECT_FALSE(ok_enabled_after);
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(LastSelectUserResult().domain.c_str(), "DOM");
  EXPECT_STREQ(LastSelectUserResult().user.c_str(), "bob");
}

// Growing the frame widens the domain list, widens and lengthens the account list, and keeps the
// buttons at their distance to the right edge; the frame never gets smaller than at the start.
TEST_F(SelectUserPageTest, ResizingFollowsTheFrameDownToItsFirstSize) {
  MVLD_HANDLE language = app_.LanguageHandle();
  int result = -2;
  WhileDialogOpen([&] { result = SelectUserDialog(nullptr, language); },
                  [&](platform::HWND dialog) {
                    auto child = [&](int id) { return WindowRect(platform::GetDlgItem(dialog, id)); };
                    const platform::RECT first = WindowRect(dialog);
                    const platform::RECT domains = child(kDomains), accounts = child(kAccounts),
                                         ok = child(platform::IDOK),
                                         cancel = child(platform::IDCANCEL), help = child(9);
                    const int width = first.right - first.left,
                              height = first.bottom - first.top;
                    ASSERT_TRUE(ui::Resize(dialog, width + 100, height + 60));
                    EXPECT_EQ(WindowRect(dialog).right - WindowRect(dialog).left, width + 100);
                    const platform::RECT d = child(kDomains), a = child(kAccounts);
                    EXPECT_EQ(d.left, domains.left);
                    EXPECT_EQ(d.top, domains.top);
                    EXPECT_EQ(d.right, domains.right + 100);
                    EXPECT_EQ(d.bottom - d.top, domains.bottom - domains.top);
                    EXPECT_EQ(a.left, accounts.left);
                    EXPECT_EQ(a.top, accounts.top);
                    EXPECT_EQ(a.right, accounts.right + 100);
                    EXPECT_EQ(a.bottom, accounts.bottom + 60);
                    for (auto [id, was] : {std::pair{platform::IDOK, ok},
                                           {platform::IDCANCEL, cancel}, {9, help}}) {
                      const platform::RECT now = child(id);
                      EXPECT_EQ(now.left, was.left + 100) << id;
                      EXPECT_EQ(now.top, was.top) << id;
                      EXPECT_EQ(now.right - now.left, was.right - was.left) << id;
                    }
                    // Smaller than the first size: held at the first size, controls back home.
                    ASSERT_TRUE(ui::Resize(dialog, width - 80, height - 40));
                    const platform::RECT last = WindowRect(dialog);
                    EXPECT_EQ(last.right - last.left, width);
                    EXPECT_EQ(last.bottom - last.top, height);
                    EXPECT_EQ(child(kAccounts).right, accounts.right);
                    EXPECT_EQ(child(kAccounts).bottom, accounts.bottom);
                    EXPECT_EQ(child(platform::IDOK).left, ok.left);
                    ASSERT_TRUE(ui::PressCancel(dialog));
                  });
  EXPECT_EQ(result, 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SelectUserPageTest, PictureMatchesTheGoldenOne) {
  MVLD_HANDLE language = app_.LanguageHandle();
  std::string svg;
  WhileDialogOpen([&] { SelectUserDialog(nullptr, language); },
                  [&](platform::HWND dialog) {
                    ASSERT_TRUE(ui::SelectLine(dialog, kAccounts, 0));
                    svg = ui::RenderSvg(dialog);
                    ASSERT_TRUE(ui::PressCancel(dialog));
                  });
  ASSERT_FALSE(svg.empty());
  // What the picture must show, whatever else changes in the drawing.
  for (const char* shown : {"Select User", "List Names From:", "alice (Alice Doe)", "first",
                            "LocalSystem", "DOM"}) {
    EXPECT_NE(svg.find(shown), std::string::npos) << shown;
  }
  const std::string golden_path = std::string(GOLDEN_DIR) + "/select_user.svg";
  const char* update = std::getenv("MORVASK_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path, std::ios::binary) << svg;
  }
  EXPECT_EQ(svg, ReadFile(golden_path)) << "the picture changed; look at it and run with "
                                           "MORVASK_UPDATE_GOLDEN=1 to keep it";
}

// The folder browser of the Communication page: the chosen folder becomes the directory, and
// the process's current directory is the same afterwards.
TEST_F(SelectUserPageTest, FolderBrowserLeavesTheCurrentDirectory) {
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\Work", &host));
  ASSERT_TRUE(platform::files::CreateDirectory("C:\\Work"));
  ASSERT_TRUE(platform::files::CreateDirectory("C:\\Shared"));
  ASSERT_TRUE(platform::files::CreateDirectory("C:\\Shared\\comm"));
  ASSERT_TRUE(platform::files::SetCurrentDirectoryA("C:\\Work"));
  CCommPage page(&app_, app_.ResourceModule());
  platform::HWND window = OpenPage(&page);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ui::Click(window, 1103));
  std::atomic<bool> done{false};
  std::thread driver([&] {
    platform::HWND browser = WaitForWindow("Browse for Folder", [&] { return done.load(); });
    if (browser == nullptr) return;
    EXPECT_TRUE(ui::Type(browser, 1000, "C:\\Shared\\comm"));
    EXPECT_TRUE(ui::PressOk(browser));
  });
  ui::Click(window, 1105);
  done = true;
  driver.join();
  EXPECT_EQ(ui::ReadControlText(window, 1104), "C:\\Shared\\comm");
  EXPECT_EQ(page.flag(CCommPage::kFlagDirectory), 1);
  char current[300] = {};
  ASSERT_GT(platform::files::GetCurrentDirectoryA(sizeof current, current), 0u);
  EXPECT_STREQ(current, "C:\\Work");
}

}  // namespace
}  // namespace agentui
