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

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVASK_LIBRARY_PATH", AGENTUI_DIR, 1);
    resources_ = platform::LoadLibrary("agentui.dll");
    ASSERT_NE(resources_, nullptr) << platform::LastLoaderErrorText();
  }
  void TearDown() override {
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
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kRunKey,
                                            "Morvask Manager", c.stored),
              0);
    CUIPage page(&app, resources_);
    ASSERT_TRUE(page.has_template());
    platform::HWND window = page.CreatePageWindow(nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(page.checked(), c.checked) << c.stored;
    EXPECT_EQ(platform::IsDlgButtonChecked(window, 1137) != 0, c.checked);
    EXPECT_STREQ(page.command_line().c_str(), c.command_line);
    // Clicking twice toggles back; once more leaves it the other way round.
    if (!c.checked) {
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

TEST_F(PagesTest, MissingRunValueFailsTheLoad) {
  CPluginApp app;
  CUIPage page(&app, resources_);
  EXPECT_EQ(page.DoLoadFromPolicy(0), 0);
}

TEST_F(PagesTest, ShowLogFileRunsTheViewerWithThePathAsOneArgument) {
  const std::string viewer = root_.path() + "/viewer.sh";
  const std::string out = root_.path() + "/viewer.out";
  {
    std::ofstream script(viewer);
    script << "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; } > " << out << ".part\nmv " << out
           << ".part " << out << "\n";
  }
  ASSERT_EQ(chmod(viewer.c_str(), 0700), 0);
  ASSERT_TRUE(platform::launch::SetProgramMapping("notepad.exe", viewer));
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\Program Files\\Morvask", &host));
  ASSERT_EQ(system(("mkdir -p '" + host + "'").c_str()), 0);
  ASSERT_TRUE(platform::files::SetCurrentDirectoryA("C:\\Program Files\\Morvask"));
  CPluginApp app;
  CHostPage page(&app, resources_);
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

}  // namespace
}  // namespace agentui
