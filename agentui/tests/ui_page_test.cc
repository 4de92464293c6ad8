// The User Interface and Status pages on their templates from the plug-in's own resources: the
// Run value table of the User Interface page, and the Status page's viewer.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "platform/files/files.h"
#include "platform/launch/launch.h"
#include "platform/loader/loader.h"
#include "platform/registry/registry.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The machine root is a member, so it exists before SetUp loads the library and goes only after
// TearDown has freed it.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the load, because the library is asked for by bare name and
    // AGENTUI_DIR is where it lies.
    setenv("MORVASK_LIBRARY_PATH", AGENTUI_DIR, 1);
    resources_ = platform::LoadLibrary("agentui.dll");
    ASSERT_NE(resources_, nullptr) << platform::LastLoaderErrorText();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there is no module to free.
    if (resources_ != nullptr) platform::FreeLibrary(resources_);
  }

  testing_support::TempMachineRoot root_;
  platform::HMODULE resources_ = nullptr;
};

TEST_F(PagesTest, RunValueTable) {
  struct Case {
    const char* stored;
    bool checked;
    const char* command_line;
    const char* saved_checked;
  } cases[] = {
      {"C:\\Program Files\\Morvask\\MVManager.exe /SPLASH", true,
       "c:\\program files\\morvask\\mvmanager.exe",
       "c:\\program files\\morvask\\mvmanager.exe /splash"},
      {"C:\\MV\\MVMANAGER.EXE  \t", false, "c:\\mv\\mvmanager.exe", "c:\\mv\\mvmanager.exe /splash"},
      {"mvmanager.exe /splash /other", true, "mvmanager.exe", "mvmanager.exe /splash"},
  };
  CPluginApp app;
  for (const Case& c : cases) {
    // Overwrites what the previous row saved, so the rows do not depend on each other.
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kRunKey,
                                            "Morvask Manager", c.stored),
              0);
    CUIPage page(&app, resources_);
    ASSERT_TRUE(page.has_template());
    platform::HWND window = page.CreatePageWindow(nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(page.checked(), c.checked) << c.stored;
    // The page's own flag and the button's state are held separately, so both are compared.
    EXPECT_EQ(platform::IsDlgButtonChecked(window, 1137) != 0, c.checked);
    EXPECT_STREQ(page.command_line().c_str(), c.command_line);
    // Clicking twice toggles back; once more leaves it the other way round.
    if (!c.checked) {
      // The low word of wParam is the control's id and the high word the notification code; a
      // plain 1137 leaves the code at 0, which is BN_CLICKED.
      platform::SendMessageA(window, platform::WM_COMMAND, 1137, 0);
      EXPECT_TRUE(page.modified());
    }
    EXPECT_EQ(page.SaveToPolicy(), 1);
    EXPECT_EQ(platform::registry::GetString(platform::HKEY_LOCAL_MACHINE, kRunKey,
                                            "Morvask Manager"),
              c.saved_checked);
    platform::DestroyWindow(window);
  }
}

// Nothing stores the value here, so the load must return 0. It is called directly, with no page
// window made.
TEST_F(PagesTest, MissingRunValueFailsTheLoad) {
  CPluginApp app;
  CUIPage page(&app, resources_);
  EXPECT_EQ(page.DoLoadFromPolicy(0), 0);
}

// A shell script stands in for notepad.exe and records how many arguments it got and the first of
// them. The folder's name contains a blank, so a path passed without care would arrive as two
// arguments and the first line would read 2.
TEST_F(PagesTest, ShowLogFileRunsTheViewerWithThePathAsOneArgument) {
  const std::string viewer = root_.path() + "/viewer.sh";
  const std::string out = root_.path() + "/viewer.out";
  {
    std::ofstream script(viewer);
    // The output is written under another name and then renamed, so the poll below cannot open a
    // half-written file.
    script << "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; } > " << out << ".part\nmv " << out
           << ".part " << out << "\n";
  }
  ASSERT_EQ(chmod(viewer.c_str(), 0700), 0);
  ASSERT_TRUE(platform::launch::SetProgramMapping("notepad.exe", viewer));
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\Program Files\\Morvask", &host));
  // The folder must exist on the host before it can become the current directory; the quotes keep
  // the blank in its name from splitting it.
  ASSERT_EQ(system(("mkdir -p '" + host + "'").c_str()), 0);
  ASSERT_TRUE(platform::files::SetCurrentDirectoryA("C:\\Program Files\\Morvask"));
  CPluginApp app;
  CHostPage page(&app, resources_);
  // By the WinExec convention a result above 31 means the program was started. The script runs on
  // its own, hence the poll for its output.
  EXPECT_GT(page.ShowLogFile(), 31u);
  ASSERT_TRUE(testing_support::PollUntil([&] {
    std::ifstream in(out);
    return in.good();
  }));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1\n" + host + "/logfile.log\n");
  // No event viewer on this host: the button does nothing and says nothing.
  EXPECT_EQ(page.OpenEventViewer(), 2u);
}


// The rectangle of a control in the page's client coordinates. GetWindowRect answers in screen
// coordinates, so both corners are converted; this lets positions from two separately created
// windows be compared.
platform::RECT ChildRect(platform::HWND page, int id) {
  platform::RECT r{};
  platform::HWND control = platform::GetDlgItem(page, id);
  platform::GetWindowRect(control, &r);
  platform::POINT a{r.left, r.top}, b{r.right, r.bottom};
  platform::ScreenToClient(page, &a);
  platform::ScreenToClient(page, &b);
  return platform::RECT{a.x, a.y, b.x, b.y};
}

// One app object is switched between platforms, each time before the page is built. The NT block
// runs first because the 9x block measures its layout against the rectangles saved there.
TEST_F(PagesTest, BranchesAndAdministratorsOnTheCommunicationAndStatusPages) {
  CPluginApp app;
  const int share_rows[] = {1110, 1111, 1112, 1113, 1114, 1115, 1116};
  // Declared outside the blocks, since they must outlive the NT page's window.
  platform::RECT nt_group{}, nt_row8{};
  {
    // NT, not an administrator: every control but the group box is disabled for good.
    app.SetPlatformForTesting(true, false);
    CCommPage page(&app, resources_);
    platform::HWND window = page.CreatePageWindow(nullptr);
    ASSERT_NE(window, nullptr);
    for (int id : {1106, 1107, 1117, 1118, 1120, 1121, 1122, 1123, 1103, 1104, 1105, 1110, 1111,
                   1112, 1113, 1114, 1115, 1116, 1101}) {
      EXPECT_FALSE(platform::IsWindowEnabled(page.Item(id))) << id;
    }
    for (int id : share_rows) EXPECT_TRUE(platform::IsWindowVisible(page.Item(id))) << id;
    nt_group = ChildRect(window, 1102);
    nt_row8 = ChildRect(window, 1110);
    platform::DestroyWindow(window);
  }
  {
    // 9x: the share account and password rows are hidden and stand-alone moves up.
    app.SetPlatformForTesting(false, false);
    CCommPage page(&app, resources_);
    platform::HWND window = page.CreatePageWindow(nullptr);
    ASSERT_NE(window, nullptr);
    for (int id : share_rows) EXPECT_FALSE(platform::IsWindowVisible(page.Item(id))) << id;
    // The stand-alone control takes the place of the first hidden row, so its top must equal the
    // one 1110 had on NT.
    EXPECT_EQ(ChildRect(window, 1101).top, nt_row8.top);
    const platform::RECT group = ChildRect(window, 1102);
    EXPECT_LT(group.bottom - group.top, nt_group.bottom - nt_group.top);
    EXPECT_TRUE(platform::IsWindowEnabled(page.Item(1101)));  // no administrators on 9x
    platform::DestroyWindow(window);
  }
  for (bool nt : {true, false}) {
    app.SetPlatformForTesting(nt, true);
    CHostPage page(&app, resources_);
    platform::HWND window = page.CreatePageWindow(nullptr);
    ASSERT_NE(window, nullptr);
    // With an administrator in both rounds, only the platform can account for the difference in
    // visibility.
    EXPECT_EQ(platform::IsWindowVisible(page.Item(1132)) != 0, nt);
    platform::DestroyWindow(window);
  }
}

}  // namespace
}  // namespace agentui
