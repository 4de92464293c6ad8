// Registry helpers of the driver over the registry layer.
#include <cstring>

#include "platform/base/coding.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/security/security.h"
#include "platform/text/text.h"

namespace platform {
namespace kernel {

namespace {

using platform::GetLE32;

constexpr std::u16string_view kMachinePrefix = u"\\Registry\\Machine";
constexpr std::u16string_view kUserPrefix = u"\\Registry\\User";
// KEY_VALUE_PARTIAL_INFORMATION: TitleIndex, Type and DataLength, then the data.
constexpr size_t kPartialInfoBytes = 520;
// Leaves 520 - 12 = 508 bytes for the data, which is 254 wide characters with the closing zero.
constexpr size_t kPartialInfoHeader = 12;

// Folds only A-Z, on both sides; other letters must match exactly.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Splits a kernel registry path into its root and the ANSI subkey path.
bool SplitPath(std::u16string_view path, HKEY* root, std::string* subkey) {
  // After a match this is empty (the root itself) or must begin with a backslash, so a longer name
  // that merely starts like a root is refused.
  std::u16string_view rest;
  if (StartsWithNoCase(path, kMachinePrefix)) {
    *root = HKEY_LOCAL_MACHINE;
    rest = path.substr(kMachinePrefix.size());
  } else if (StartsWithNoCase(path, kUserPrefix)) {
    *root = HKEY_USERS;
    rest = path.substr(kUserPrefix.size());
  } else {
    return false;
  }
  if (!rest.empty() && rest[0] != u'\\') return false;  // "\Registry\MachineX"
  return text::WideToMultiByte(text::CP_ACP, rest, subkey);
}

}  // namespace

// Returns nullptr for a path under neither root, a failed conversion or a failed open. The caller
// closes the key with closeKey.
KernelKey openKey(std::u16string_view path) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  HKEY root;
  std::string subkey;
  if (!SplitPath(path, &root, &subkey)) return nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, subkey.c_str(), KEY_READ, &key) != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return nullptr;
  }
  return key;
}

void closeKey(KernelKey key) {
  if (key != nullptr) RegCloseKey(key);
}

// Falls back to the service key itself when "Parameters" cannot be opened. Either way the caller
// gets one key to close, so the service key is closed here when it is not the one returned.
KernelKey openParametersKey(std::u16string_view service_key_path) {
  KernelKey service = openKey(service_key_path);
  if (service == nullptr) return nullptr;
  HKEY parameters = nullptr;
  if (RegOpenKeyEx(service, "Parameters", KEY_READ, &parameters) ==
      static_cast<LSTATUS>(ERROR_SUCCESS)) {
    RegCloseKey(service);
    return parameters;
  }
  return service;
}

bool readStringValue(KernelKey key, std::u16string_view name, char16_t* buffer, size_t capacity) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  if (key == nullptr || buffer == nullptr || capacity == 0) return false;
  std::string ansi_name;
  if (!text::WideToMultiByte(text::CP_ACP, name, &ansi_name)) return false;
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query has no buffer and only asks for type and size; the second fetches the data.
  if (RegQueryValueEx(key, ansi_name.c_str(), &type, nullptr, &size) !=
      static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::string data(size, '\0');
  if (size != 0 && RegQueryValueEx(key, ansi_name.c_str(), &type, data.data(), &size) !=
                       static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return false;
  }
  // The second query may report fewer bytes than the first.
  data.resize(size);
  // The stored text ends at its first zero, if it has one.
  size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  // An empty string counts as no value, so callers see the same result as for a missing one.
  if (data.empty()) return false;
  // Nothing is expanded here: an expandable string is accepted only if it contains no percent
  // sign.
  if (type == REG_EXPAND_SZ && data.find('%') != std::string::npos) return false;
  std::u16string wide;
  if (!text::MultiByteToWide(text::CP_ACP, data, &wide)) return false;
  // The data as the kernel stores it (wide, with its zero) must fit the partial information.
  if ((wide.size() + 1) * sizeof(char16_t) > kPartialInfoBytes - kPartialInfoHeader) return false;
  // Longer text is cut to capacity - 1 characters and still succeeds; with capacity 4, "abcdef"
  // gives "abc" and the zero.
  size_t n = wide.size() < capacity - 1 ? wide.size() : capacity - 1;
  std::memcpy(buffer, wide.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return true;
}

bool readDwordValue(KernelKey key, std::u16string_view name, uint32_t* out) {
  CheckIrqlAtMost(PASSIVE_LEVEL, 0);
  if (key == nullptr || out == nullptr) return false;
  std::string ansi_name;
  if (!text::WideToMultiByte(text::CP_ACP, name, &ansi_name)) return false;
  uint32_t type = 0;
  uint8_t data[4];
  uint32_t size = sizeof(data);
  if (RegQueryValueEx(key, ansi_name.c_str(), &type, data, &size) !=
      static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return false;  // missing, or more than 4 bytes
  }
  // The query also succeeds for shorter data or another type, so both are checked before `out` is
  // written.
  if (type != REG_DWORD || size != 4) return false;
  *out = GetLE32(data);
  return true;
}

bool imageDirectory(KernelKey service_key, WideString* out) {
  // Holds 260 characters, more than the 254 that readStringValue lets through, so the path is
  // never cut here.
  char16_t image[kPartialInfoBytes / sizeof(char16_t)];
  out->truncate(0);
  if (!readStringValue(service_key, u"ImagePath", image, sizeof(image) / sizeof(image[0]))) {
    // No readable ImagePath is not an error: the result is true with `out` empty, as for a path
    // without a backslash.
    return true;
  }
  std::u16string_view path(image);
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return true;
  // Keeps the last backslash, so a file name can be appended directly: "\a\b.sys" gives "\a\".
  return out->assign(path.substr(0, slash + 1));
}

}  // namespace kernel
}  // namespace platform
