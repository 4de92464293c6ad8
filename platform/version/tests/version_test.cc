#include "platform/version/version.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/base.h"

namespace platform {
namespace {

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("MORVASK_WINVER");
    had_ = v != nullptr;
    if (had_) saved_ = v;
  }
  void TearDown() override {
    if (had_) {
      setenv("MORVASK_WINVER", saved_.c_str(), 1);
    } else {
      unsetenv("MORVASK_WINVER");
    }
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(VersionTest, SettingChoosesThePlatform) {
  struct Case {
    const char* setting;  // null: unset
    uint32_t platform, major, minor, build_low;
    uint32_t packed;
  } cases[] = {
      {nullptr, VER_PLATFORM_WIN32_NT, 5, 0, 2195, 0x08930005u},
      {"", VER_PLATFORM_WIN32_NT, 5, 0, 2195, 0x08930005u},
      {"NT5", VER_PLATFORM_WIN32_NT, 5, 0, 2195, 0x08930005u},
      {"nt4", VER_PLATFORM_WIN32_NT, 4, 0, 1381, 0x05650004u},
      {"9x", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, 0x80000A04u},
      {"9X", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, 0x80000A04u},
  };
  for (const Case& c : cases) {
    if (c.setting == nullptr) {
      unsetenv("MORVASK_WINVER");
    } else {
      setenv("MORVASK_WINVER", c.setting, 1);
    }
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    OSVERSIONINFOA info;
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, c.platform);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber & 0xFFFFu, c.build_low);
    EXPECT_EQ(GetVersion(), c.packed);
    EXPECT_EQ(IsWindowsNT(), c.platform == VER_PLATFORM_WIN32_NT);
  }
}

TEST_F(VersionTest, BadSettingFailsTheQuery) {
  setenv("MORVASK_WINVER", "XP", 1);
  OSVERSIONINFOA info;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(GetVersion(), 0u);
  EXPECT_FALSE(IsWindowsNT());
  EXPECT_FALSE(GetVersionExA(nullptr));
}

TEST_F(VersionTest, ScopedOverrideWinsAndNests) {
  setenv("MORVASK_WINVER", "NT5", 1);
  {
    ScopedWindowsFlavor nine(WindowsFlavor::kWin9x);
    EXPECT_FALSE(IsWindowsNT());
    {
      ScopedWindowsFlavor nt4(WindowsFlavor::kNT4);
      OSVERSIONINFOA info;
      ASSERT_TRUE(GetVersionExA(&info));
      EXPECT_EQ(info.dwMajorVersion, 4u);
      EXPECT_STREQ(info.szCSDVersion, "Service Pack 6");
    }
    EXPECT_FALSE(IsWindowsNT());
  }
  EXPECT_TRUE(IsWindowsNT());
  WindowsFlavor f;
  ASSERT_TRUE(GetWindowsFlavor(&f));
  EXPECT_EQ(f, WindowsFlavor::kNT5);
}

}  // namespace
}  // namespace platform
