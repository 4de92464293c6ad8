#include "broker/installroot/install_root.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"
#include "platform/version/version.h"

namespace {

// Appends `text` to the NUL-terminated `buffer`; false (buffer unchanged) when the result and its
// NUL would not fit kInstallRootPathBytes.
bool AppendBounded(char* buffer, std::string_view text) {
  size_t used = std::strlen(buffer);
  if (used + text.size() + 1 > kInstallRootPathBytes) return false;
  std::memcpy(buffer + used, text.data(), text.size());
  buffer[used + text.size()] = '\0';
  return true;
}

bool EndsWithBackslash(const char* buffer) {
  return platform::text::EndsWithChar(std::string_view(buffer), '\\');
}

// Keeps the drive and directory of the program path in `buffer` (ending with a backslash), as
// _splitpath would give them. False when the path names no folder.
bool KeepDriveAndDirectory(char* buffer) {
  std::string_view path(buffer);
  size_t separator = platform::text::FindLastChar(path, '\\');
  size_t forward = platform::text::FindLastChar(path, '/');
  if (forward != std::string_view::npos && (separator == std::string_view::npos || forward > separator)) {
    separator = forward;
  }
  if (separator == std::string_view::npos) return false;
  buffer[separator + 1] = '\0';
  return true;
}

}  // namespace

bool ReadRegistryPath(platform::HKEY root, const char* subkey, const char* value_name,
                      char* buffer, size_t buffer_size) {
  if (buffer == nullptr || buffer_size == 0) return false;
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(root, subkey, platform::KEY_READ, &key) != platform::ERROR_SUCCESS) {
    return false;
  }
  bool ok = false;
  uint32_t size = 0;
  if (platform::RegQueryValueEx(key, value_name, nullptr, nullptr, &size) ==
      platform::ERROR_SUCCESS) {
    // One zero byte more than the value holds: a text stored without its NUL still ends.
    std::vector<char> data(static_cast<size_t>(size) + 1, '\0');
    uint32_t read = size;
    if (platform::RegQueryValueEx(key, value_name, nullptr, data.data(), &read) ==
        platform::ERROR_SUCCESS) {
      std::string_view text(data.data(), std::strlen(data.data()));
      if (!text.empty() && text.size() + 1 <= buffer_size) {
        if (text.front() == '"') text.remove_prefix(1);
        size_t quote = platform::text::FindChar(text, '"');
        if (quote != std::string_view::npos) text = text.substr(0, quote);
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        ok = true;
      }
    }
  }
  platform::RegCloseKey(key);
  return ok;
}

bool InstallRootLookup(char* buffer) {
  if (buffer == nullptr) return false;
  char found[kInstallRootPathBytes];
  if (ReadRegistryPath(platform::HKEY_LOCAL_MACHINE, kSuiteKey, kInstallRootValue, found,
                       sizeof(found))) {
    bool fits = EndsWithBackslash(found) || AppendBounded(found, "\\");
    if (fits && AppendBounded(found, "Common")) {
      std::memcpy(buffer, found, std::strlen(found) + 1);
      return true;
    }
    // An install root too long to take "\Common" counts as missing: try the fallbacks.
  }

  bool read;
  if (platform::IsWindowsNT()) {
    read = ReadRegistryPath(platform::HKEY_LOCAL_MACHINE, kAgentServiceKey,
                            kAgentServiceImageValue, found, sizeof(found));
  } else {
    read = ReadRegistryPath(platform::HKEY_LOCAL_MACHINE, kRunServicesKey, kAgentRunServicesValue,
                            found, sizeof(found));
  }
  if (!read || !KeepDriveAndDirectory(found)) return false;
  std::memcpy(buffer, found, std::strlen(found) + 1);
  return true;
}

void LoadExceptionHook() {
  char path[kInstallRootPathBytes];
  if (!InstallRootLookup(path)) return;
  if (!EndsWithBackslash(path) && !AppendBounded(path, "\\")) return;
  if (!AppendBounded(path, kExceptionHookName)) return;
  std::string host_path;
  if (!platform::files::MapPath(path, &host_path)) return;
  // The handle is deliberately dropped: loading the library is all the hook needs.
  (void)platform::LoadLibraryAt(host_path);
}
