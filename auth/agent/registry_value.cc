#include "auth/agent/registry_value.h"

#include <functional>
#include <optional>

#include "auth/agent/agent_log.h"
#include "platform/base/coding.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace credwarden {
namespace {

struct ValuePath {
  platform::HKEY root;
  std::string key;
  std::string name;
};

std::optional<ValuePath> Parse(const std::string& path) {
  size_t slash = path.find('\\');
  if (slash == std::string::npos) return std::nullopt;
  const std::string root_name = path.substr(0, slash);
  platform::HKEY root = nullptr;
  for (auto [name, key] : {std::pair{"HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
                           {"HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
                           {"HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
                           {"HKEY_USERS", platform::HKEY_USERS}})
    if (platform::text::EqualsNoCase(root_name, name)) root = key;
  if (root == nullptr) return std::nullopt;
  // "ROOT\\value": the root key's own value; otherwise "ROOT\key\\value".
  std::string rest = path.substr(slash + 1);
  std::string key, name;
  if (!rest.empty() && rest[0] == '\\') {
    name = rest.substr(1);
  } else {
    size_t split = rest.find("\\\\");
    if (split == std::string::npos) return std::nullopt;
    key = rest.substr(0, split);
    name = rest.substr(split + 2);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return ValuePath{root, key, name};
}

}  // namespace

int ReadRegistryValue(const std::string& path, std::string* text, size_t max_length) {
  text->clear();
  auto p = Parse(path);
  if (!p) return kRegMalformed;
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(p->root, p->key.c_str(), platform::KEY_READ, &key) != 0) {
    CW_TRACE("error getting reg value %s", path.c_str());
    return kRegKeyFailed;
  }
  auto value = platform::registry::GetString(key, "", p->name);
  platform::RegCloseKey(key);
  if (!value) {
    CW_TRACE("error getting reg value %s", path.c_str());
    return kRegValueFailed;
  }
  if (value->size() > max_length) return kRegBufferSmall;
  *text = *value;
  CW_TRACE("got reg value %s(value %s)", path.c_str(), text->c_str());
  return kRegDone;
}

namespace {

int Write(const std::string& path, const std::string& shown,
          const std::function<int32_t(platform::HKEY, const std::string&)>& write) {
  auto p = Parse(path);
  if (!p) return kRegMalformed;
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyEx(p->root, p->key.c_str(), platform::KEY_ALL_ACCESS, &key, nullptr) !=
      0) {
    CW_TRACE("error setting reg value %s(to %s)", path.c_str(), shown.c_str());
    return kRegKeyFailed;
  }
  int32_t r = write(key, p->name);
  platform::RegCloseKey(key);
  if (r != 0) {
    CW_TRACE("error setting reg value %s(to %s)", path.c_str(), shown.c_str());
    return kRegValueFailed;
  }
  CW_TRACE("stored reg value %s(to %s)", path.c_str(), shown.c_str());
  return kRegDone;
}

}  // namespace

int WriteRegistryValue(const std::string& path, const std::string& text) {
  return Write(path, text, [&](platform::HKEY key, const std::string& name) {
    return platform::RegSetValueEx(key, name.c_str(), platform::REG_SZ, text.data(),
                                   static_cast<uint32_t>(text.size()));
  });
}

int WriteRegistryValue(const std::string& path, uint32_t number) {
  return Write(path, std::to_string(number), [&](platform::HKEY key, const std::string& name) {
    uint8_t bytes[4];
    platform::PutLE32(bytes, number);
    return platform::RegSetValueEx(key, name.c_str(), platform::REG_DWORD, bytes, 4);
  });
}

}  // namespace credwarden
