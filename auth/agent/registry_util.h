// registry_util: the registry primitives of the credential store, each logging its failure with
// the system's error text and code. Root names are "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
// "HKEY_LOCAL_MACHINE" and "HKEY_USERS" (ignoring case); the store uses only the third.
#ifndef AUTH_AGENT_REGISTRY_UTIL_H_
#define AUTH_AGENT_REGISTRY_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace credwarden::registry_util {

// Opens `path` below the root named `root_name` with `access`. Win32 result; *key on success.
platform::LSTATUS OpenKey(const char* root_name, const std::string& path, platform::HKEY* key,
                          uint32_t access = platform::KEY_ALL_ACCESS);
// Creates (or opens) `path` with KEY_ALL_ACCESS and the security it inherits.
platform::LSTATUS CreateKey(const char* root_name, const std::string& path, platform::HKEY* key);
// The name of subkey `index`, or nullopt at the end of the list or on any error.
std::optional<std::string> EnumSubkey(platform::HKEY key, uint32_t index);
// The bytes of value `name` (REG_BINARY or any type), or nullopt when missing or unreadable.
// The caller wipes the copy when it may hold a secret.
std::optional<std::vector<uint8_t>> ReadValue(platform::HKEY key, const char* name);
platform::LSTATUS WriteBinary(platform::HKEY key, const char* name, const uint8_t* data,
                              uint32_t length);
// Deletes `subkey` of `key` (it must have no subkeys).
platform::LSTATUS DeleteKey(platform::HKEY key, const std::string& subkey);

// The system's message text for a registry result ("error" when the table has none).
const char* ErrorText(platform::LSTATUS status);

// Closes a key when the owner goes.
struct KeyCloser {
  void operator()(platform::RegistryKeyHandle* key) const { platform::RegCloseKey(key); }
};

}  // namespace credwarden::registry_util

#endif  // AUTH_AGENT_REGISTRY_UTIL_H_
