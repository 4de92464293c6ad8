// registry_entry (log tag "registry entry"): one credential entry, its matching and the walks over
// a store key.
#ifndef AUTH_AGENT_REGISTRY_ENTRY_H_
#define AUTH_AGENT_REGISTRY_ENTRY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace credwarden {

inline constexpr size_t kMaxEntryText = 512;

// Bytes that may hold a secret: wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void Wipe();
  std::vector<uint8_t>& raw() { return bytes_; }
  bool Equals(const uint8_t* data, size_t size) const;

 private:
  std::vector<uint8_t> bytes_;
};

// One entry (a pattern or what a key holds). Texts are kept as stored: at most 512 bytes.
struct RegistryEntry {
  std::string service;
  std::string user;
  std::optional<SecretBytes> value;  // none: the pattern carries no value / the key has no VALUE
  std::string key_name;              // the entry's subkey name when read from a store

  // A pattern from the caller's texts (cut to 512 bytes as the store writes them).
  static RegistryEntry Pattern(const char* service, const char* user, const uint8_t* value,
                               uint32_t length, bool with_value);
};

enum class MatchMode { kWildcard, kExact };

// registry_entry_match: wildcard compares names ("*" matches any) and ignores values; exact
// compares names and values byte-wise and never matches without both values.
bool MatchEntry(const RegistryEntry& pattern, const RegistryEntry& entry, MatchMode mode);

// Reads the entry key `name` of `store`; nullopt when it cannot be opened or lacks ID_SERVICE or
// USER.
std::optional<RegistryEntry> ReadEntry(platform::HKEY store, const std::string& name);

// Writes ID_SERVICE, USER and VALUE, in this order, into the key `name` of `store` (created when
// missing). Win32 result.
platform::LSTATUS WriteEntry(platform::HKEY store, const std::string& name,
                             const RegistryEntry& entry);

// Walks the subkeys of `store` from index 0 until the list ends; each readable entry goes to
// `visit` (false stops the walk). Returns the largest index seen (subkey names read like atoi).
// Also counts the entries and their value bytes.
struct WalkTotals {
  long largest_index = 0;
  uint32_t entries = 0;
  uint64_t value_bytes = 0;
};
WalkTotals WalkStore(platform::HKEY store, const std::function<bool(RegistryEntry&)>& visit);

}  // namespace credwarden

#endif  // AUTH_AGENT_REGISTRY_ENTRY_H_
