// Internal to the registry layer: the in-memory key tree of one hive and its text form.
#ifndef PLATFORM_REGISTRY_HIVE_H_
#define PLATFORM_REGISTRY_HIVE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security.h"

namespace platform {
namespace registry_internal {

// Names compare ignoring ASCII case; bytes of 0x80 and above compare as they are.
std::string FoldCase(std::string_view name);
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

struct KeyValue {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

struct Key {
  std::string name;
  std::vector<KeyValue> values;                         // creation order
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by folded name: enumeration order
  std::optional<AccessList> security;                   // the key's own list

  Key* Find(std::string_view name) const;
  KeyValue* FindValue(std::string_view name);
  Key* Add(std::string_view name);  // REQUIRES: no subkey of that name
};

// The file form, after the header line: one section per key, "[<full path>]", then the key's
// own access list as ";Security=<AccessListToText>" when it has one, then one line per value in
// creation order: "name" or @ (the default value), "=", and the data:
//   "text"           REG_SZ stored as text plus exactly one NUL, no NUL inside
//   dword:1234abcd   REG_DWORD of exactly 4 bytes
//   hex:01,02        REG_BINARY
//   hex(<type>):...  any other type or form (a REG_SZ without its NUL: hex(1):...)
// Quoted texts escape backslash and double quote with a backslash, and bytes below 0x20 and
// 0x7f as \xhh. Other lines starting with ';' are comments; blank lines and CR before LF are
// ignored.

// The first line of every hive file.
inline constexpr std::string_view kHiveFileHeader = "Windows Registry Editor Version 5.00";

// Writes the keys of a hive whose root is called `top` (for instance "HKEY_LOCAL_MACHINE"),
// split in two texts: `open_text` holds every key outside protected subtrees, and a protected
// subtree's top key as a stub (its name and access list); `protected_text` holds every key of
// the protected subtrees whole. A key is protected when it or a key above it carries its own
// access list.
void WriteHiveTexts(const Key& root, const std::string& top, std::string* open_text,
                    std::string* protected_text);

// Reads a text written by WriteHiveTexts into `root` (keys are added or replaced section by
// section, so reading the open text and then the protected one rebuilds the hive). False when
// the text is malformed or names keys outside `top`.
bool ReadHiveText(std::string_view text, const std::string& top, Key* root);

}  // namespace registry_internal
}  // namespace platform

#endif  // PLATFORM_REGISTRY_HIVE_H_
