// Registry value paths: "<root name>\<key path>\\<value name>", the root name one of
// HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS (any case); the key path
// runs up to the first double backslash; the value name follows it, trailing blanks removed; an
// empty key path names a value of the root key itself.
#ifndef AUTH_AGENT_REGISTRY_VALUE_H_
#define AUTH_AGENT_REGISTRY_VALUE_H_

#include <cstdint>
#include <string>

namespace credwarden {

enum RegistryValueResult {
  kRegDone = 0,
  kRegKeyFailed = 1,    // the key could not be opened or created
  kRegValueFailed = 2,  // the value could not be read or written
  kRegBufferSmall = 3,  // the value does not fit `max_length` characters
  kRegMalformed = 4,    // the path is malformed
};

// Reads a text value (REG_SZ or REG_EXPAND_SZ) of at most `max_length` characters.
int ReadRegistryValue(const std::string& path, std::string* text, size_t max_length = 255);
// Writes a text (REG_SZ) or a number (REG_DWORD), creating the key when it is missing.
int WriteRegistryValue(const std::string& path, const std::string& text);
int WriteRegistryValue(const std::string& path, uint32_t number);

}  // namespace credwarden

#endif  // AUTH_AGENT_REGISTRY_VALUE_H_
