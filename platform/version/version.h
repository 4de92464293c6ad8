// Which Windows the system believes it runs on. The code keeps both of its branches (Windows NT
// and Windows 9x) and picks one at run time from the version information, so the platform is a
// setting here: MORVASK_WINVER = "NT4" | "NT5" | "9x" (case-insensitive; unset or empty means NT5).
// Tests override it for a scope without touching the environment.
#ifndef PLATFORM_VERSION_VERSION_H_
#define PLATFORM_VERSION_VERSION_H_

#include <cstdint>

namespace platform {

inline constexpr uint32_t VER_PLATFORM_WIN32s = 0;
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;  // Windows 95/98/Me
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

enum class WindowsFlavor {
  kNT4,    // Windows NT 4.0 SP6: 4.0 build 1381
  kNT5,    // Windows 2000 SP4: 5.0 build 2195
  kWin9x,  // Windows 98 SE: 4.10 build 2222
};

// What GetVersionExA filled. dwOSVersionInfoSize is the caller's; szCSDVersion holds the service
// pack text ("Service Pack 6"; " A " on Windows 98 SE), NUL-terminated.
struct OSVERSIONINFOA {
  uint32_t dwOSVersionInfoSize = 0;
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformId = 0;
  char szCSDVersion[128] = {};
};

// The flavor in effect: a scoped override if one is active, else MORVASK_WINVER. Returns false
// (ERROR_INVALID_DATA) when MORVASK_WINVER holds anything else than the three values, so a typing
// error in the setting shows up as a failed version query instead of a silent guess; a warning
// naming the bad value goes to stderr once. Thread-safe.
bool GetWindowsFlavor(WindowsFlavor* out);

// Fills `info` for the flavor in effect. Returns false with ERROR_INVALID_PARAMETER for a null
// `info`, and false as GetWindowsFlavor does for a bad setting. Thread-safe.
bool GetVersionExA(OSVERSIONINFOA* info);

// The packed form of GetVersion(): low byte major, next byte minor; the high word is the build
// number on NT, and 9x has bit 31 set. 0 when the setting is bad.
uint32_t GetVersion();

// True on the NT flavors; false on 9x and when the setting is bad (the system's callers count a
// failed query as "not NT").
bool IsWindowsNT();

// Replaces the flavor for the whole process while the object lives (nestable: the innermost
// wins; destroy in reverse order). Meant for tests.
class ScopedWindowsFlavor {
 public:
  explicit ScopedWindowsFlavor(WindowsFlavor flavor);
  ~ScopedWindowsFlavor();
  ScopedWindowsFlavor(const ScopedWindowsFlavor&) = delete;
  ScopedWindowsFlavor& operator=(const ScopedWindowsFlavor&) = delete;

 private:
  int previous_;  // encoded previous override, -1 for none
};

}  // namespace platform

#endif  // PLATFORM_VERSION_VERSION_H_
