#include "auth/agent/registry_util.h"

#include <cstring>

#include "auth/agent/agent_log.h"
#include "auth/common/data_view.h"
#include "platform/base/base.h"

namespace credwarden::registry_util {
namespace {

constexpr platform::LSTATUS kOk = 0;

void LogFailure(const char* what, const std::string& path, platform::LSTATUS status) {
  CW_TRACE("registry_util: %s %s: %s (0x%x)", what, path.c_str(),
           ErrorText(status),
           static_cast<unsigned>(status));
}

}  // namespace

const char* ErrorText(platform::LSTATUS status) {
  const char* text = platform::SystemMessageText(static_cast<uint32_t>(status));
  return text != nullptr ? text : "error";
}

platform::LSTATUS OpenKey(const char* root_name, const std::string& path, platform::HKEY* key,
                          uint32_t access) {
  std::optional<platform::HKEY> root = platform::PredefinedKeyFromName(root_name);
  if (!root) return static_cast<platform::LSTATUS>(platform::ERROR_INVALID_PARAMETER);
  platform::LSTATUS status = platform::RegOpenKeyEx(*root, path.c_str(), access, key);
  if (status != kOk) LogFailure("cannot open", path, status);
  return status;
}

platform::LSTATUS CreateKey(const char* root_name, const std::string& path, platform::HKEY* key) {
  std::optional<platform::HKEY> root = platform::PredefinedKeyFromName(root_name);
  if (!root) return static_cast<platform::LSTATUS>(platform::ERROR_INVALID_PARAMETER);
  platform::LSTATUS status =
      platform::RegCreateKeyEx(*root, path.c_str(), platform::KEY_ALL_ACCESS, key, nullptr);
  if (status != kOk) LogFailure("cannot create", path, status);
  return status;
}

std::optional<std::string> EnumSubkey(platform::HKEY key, uint32_t index) {
  char name[512];
  uint32_t size = sizeof name;
  if (platform::RegEnumKeyEx(key, index, name, &size) != kOk)
    return std::nullopt;
  return std::string(name, size);
}

std::optional<std::vector<uint8_t>> ReadValue(platform::HKEY key, const char* name) {
  uint32_t size = 0;
  platform::LSTATUS status = platform::RegQueryValueEx(key, name, nullptr, nullptr, &size);
  if (status != kOk) return std::nullopt;
  std::vector<uint8_t> data(size);
  status = platform::RegQueryValueEx(key, name, nullptr, data.data(), &size);
  if (status != kOk) {
    WipeBytes(data.data(), data.size());
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

platform::LSTATUS WriteBinary(platform::HKEY key, const char* name, const uint8_t* data,
                              uint32_t length) {
  platform::LSTATUS status =
      platform::RegSetValueEx(key, name, platform::REG_BINARY, data, length);
  if (status != kOk) LogFailure("cannot write value", name, status);
  return status;
}

platform::LSTATUS DeleteKey(platform::HKEY key, const std::string& subkey) {
  platform::LSTATUS status = platform::RegDeleteKey(key, subkey.c_str());
  if (status != kOk) LogFailure("cannot delete", subkey, status);
  return status;
}

}  // namespace credwarden::registry_util
