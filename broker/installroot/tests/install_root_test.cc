#include "broker/installroot/install_root.h"

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/version/version.h"
#include "tests/support/temp_root.h"

namespace {

using platform::HKEY_LOCAL_MACHINE;

void SetText(const char* key, const char* name, const std::string& text, bool with_nul = true) {
  platform::HKEY k = nullptr;
  ASSERT_EQ(platform::RegCreateKey(HKEY_LOCAL_MACHINE, key, &k), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetValueEx(k, name, platform::REG_SZ, text.c_str(),
                                    static_cast<uint32_t>(text.size() + (with_nul ? 1 : 0))),
            platform::ERROR_SUCCESS);
  platform::RegCloseKey(k);
}

std::string Lookup() {
  char buffer[kInstallRootPathBytes];
  std::memset(buffer, 'x', sizeof(buffer));
  if (!InstallRootLookup(buffer)) return "<none>";
  return buffer;
}

struct Case {
  const char* name;
  const char* install_root;   // nullptr: not set
  const char* image_path;     // NT fallback
  const char* run_services;   // 9x fallback
  platform::WindowsFlavor flavor;
  std::string expected;
};

TEST(InstallRootLookup, SourcesAndFallbacks) {
  const std::string long_root = "C:\\" + std::string(256, 'r');  // 259 bytes: fits, "\Common" not
  const std::string too_long = "C:\\" + std::string(257, 'r');   // 260 bytes: counts as missing
  const Case cases[] = {
      {"root", "C:\\Suite", nullptr, nullptr, platform::WindowsFlavor::kNT5, "C:\\Suite\\Common"},
      {"root with backslash", "C:\\Suite\\", nullptr, nullptr, platform::WindowsFlavor::kNT5,
       "C:\\Suite\\Common"},
      {"root wins over fallback", "D:\\S", "C:\\Agent\\agent.exe", nullptr,
       platform::WindowsFlavor::kNT5, "D:\\S\\Common"},
      {"quoted image path with argument", nullptr, "\"C:\\Agent\\agent.exe\" -service", nullptr,
       platform::WindowsFlavor::kNT5, "C:\\Agent\\"},
      {"NT ignores RunServices", nullptr, nullptr, "C:\\Agent9x\\agent.exe",
       platform::WindowsFlavor::kNT4, "<none>"},
      {"9x RunServices", nullptr, "C:\\Agent\\agent.exe", "C:\\Agent9x\\agent.exe",
       platform::WindowsFlavor::kWin9x, "C:\\Agent9x\\"},
      {"260-byte root falls back", too_long.c_str(), "C:\\Agent\\agent.exe", nullptr,
       platform::WindowsFlavor::kNT5, "C:\\Agent\\"},
      {"root without room for Common falls back", long_root.c_str(), "C:\\Agent\\agent.exe",
       nullptr, platform::WindowsFlavor::kNT5, "C:\\Agent\\"},
      {"empty root falls back", "", "C:\\Agent\\agent.exe", nullptr,
       platform::WindowsFlavor::kNT5, "C:\\Agent\\"},
      {"image path without folder", nullptr, "agent.exe", nullptr, platform::WindowsFlavor::kNT5,
       "<none>"},
      {"nothing found", nullptr, nullptr, nullptr, platform::WindowsFlavor::kNT5, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempMachineRoot root;
    platform::ScopedWindowsFlavor flavor(c.flavor);
    if (c.install_root != nullptr) SetText(kSuiteKey, kInstallRootValue, c.install_root);
    if (c.image_path != nullptr) SetText(kAgentServiceKey, kAgentServiceImageValue, c.image_path);
    if (c.run_services != nullptr) {
      SetText(kRunServicesKey, kAgentRunServicesValue, c.run_services);
    }
    EXPECT_EQ(Lookup(), c.expected);
  }
}

TEST(ReadRegistryPath, ValueWithoutNulAndBufferBounds) {
  testing_support::TempMachineRoot root;
  SetText(kSuiteKey, kInstallRootValue, "C:\\NoNul", /*with_nul=*/false);
  char buffer[kInstallRootPathBytes];
  ASSERT_TRUE(ReadRegistryPath(HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, buffer,
                               sizeof(buffer)));
  EXPECT_STREQ(buffer, "C:\\NoNul");

  // Exactly fits with its NUL, then one byte short.
  char small[9];
  EXPECT_TRUE(ReadRegistryPath(HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, small, 9));
  EXPECT_FALSE(ReadRegistryPath(HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, small, 8));
  EXPECT_FALSE(ReadRegistryPath(HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, nullptr, 9));
  EXPECT_FALSE(ReadRegistryPath(HKEY_LOCAL_MACHINE, kSuiteKey, "Missing", buffer, 9));
}

bool LibraryIsMapped(const std::string& host_path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(host_path) != std::string::npos) return true;
  }
  return false;
}

TEST(LoadExceptionHook, LoadsFromTheCommonFolder) {
  testing_support::TempMachineRoot root;
  SetText(kSuiteKey, kInstallRootValue, "C:\\Suite\\");
  std::string common;
  ASSERT_TRUE(platform::files::MapPath("C:\\Suite\\Common", &common));
  ASSERT_TRUE(platform::MakeDirectories(common));
  std::string target = common + "/libexchook.so";
  {
    std::ifstream in(EXCHOOK_PATH, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_FALSE(LibraryIsMapped(target));
  LoadExceptionHook();
  EXPECT_TRUE(LibraryIsMapped(target));
}

TEST(LoadExceptionHook, MissingHookIsIgnored) {
  testing_support::TempMachineRoot root;
  SetText(kSuiteKey, kInstallRootValue, "C:\\Nowhere");
  LoadExceptionHook();  // must neither fail nor throw
  SUCCEED();
}

}  // namespace
