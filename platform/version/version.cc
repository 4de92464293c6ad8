#include "platform/version/version.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/base/base.h"

namespace platform {
namespace {

// -1: no override; otherwise a WindowsFlavor value.
std::atomic<int> g_override{-1};
std::atomic<bool> g_warned{false};

bool FlavorFromSetting(WindowsFlavor* out) {
  const char* env = std::getenv("MORVASK_WINVER");
  if (env == nullptr || *env == '\0' || strcasecmp(env, "NT5") == 0) {
    *out = WindowsFlavor::kNT5;
    return true;
  }
  if (strcasecmp(env, "NT4") == 0) {
    *out = WindowsFlavor::kNT4;
    return true;
  }
  if (strcasecmp(env, "9x") == 0) {
    *out = WindowsFlavor::kWin9x;
    return true;
  }
  if (!g_warned.exchange(true)) {
    std::fprintf(stderr, "MORVASK_WINVER=\"%s\" is not one of NT4, NT5, 9x; version queries fail\n",
                 env);
  }
  return false;
}

}  // namespace

bool GetWindowsFlavor(WindowsFlavor* out) {
  WindowsFlavor flavor;
  int o = g_override.load(std::memory_order_acquire);
  if (o >= 0) {
    flavor = static_cast<WindowsFlavor>(o);
  } else if (!FlavorFromSetting(&flavor)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (out != nullptr) *out = flavor;
  return true;
}

bool GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  WindowsFlavor flavor;
  if (!GetWindowsFlavor(&flavor)) return false;
  const char* csd = "";
  switch (flavor) {
    case WindowsFlavor::kNT4:
      info->dwMajorVersion = 4;
      info->dwMinorVersion = 0;
      info->dwBuildNumber = 1381;
      info->dwPlatformId = VER_PLATFORM_WIN32_NT;
      csd = "Service Pack 6";
      break;
    case WindowsFlavor::kNT5:
      info->dwMajorVersion = 5;
      info->dwMinorVersion = 0;
      info->dwBuildNumber = 2195;
      info->dwPlatformId = VER_PLATFORM_WIN32_NT;
      csd = "Service Pack 4";
      break;
    case WindowsFlavor::kWin9x:
      info->dwMajorVersion = 4;
      info->dwMinorVersion = 10;
      // 9x keeps major and minor in the high word of the build number.
      info->dwBuildNumber = (4u << 24) | (10u << 16) | 2222u;
      info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
      csd = " A ";
      break;
  }
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::strncpy(info->szCSDVersion, csd, sizeof(info->szCSDVersion) - 1);
  return true;
}

uint32_t GetVersion() {
  OSVERSIONINFOA info;
  if (!GetVersionExA(&info)) return 0;
  uint32_t v = info.dwMajorVersion | (info.dwMinorVersion << 8);
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) return v | ((info.dwBuildNumber & 0xFFFFu) << 16);
  return v | 0x80000000u;
}

bool IsWindowsNT() {
  OSVERSIONINFOA info;
  return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

ScopedWindowsFlavor::ScopedWindowsFlavor(WindowsFlavor flavor)
    : previous_(g_override.exchange(static_cast<int>(flavor))) {}

ScopedWindowsFlavor::~ScopedWindowsFlavor() { g_override.store(previous_); }

}  // namespace platform
