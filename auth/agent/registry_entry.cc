/*
 * Holds one stored credential as two texts and an optional secret, and moves it between memory and
 * a registry subkey. WalkStore lists a store's subkeys, reads each through ReadEntry and hands the
 * readable ones to a visitor, which can test them with MatchEntry against a Pattern; WriteEntry is
 * the way back. Secrets sit in the move-only SecretBytes, so an entry cannot be copied either. The
 * store key stays the caller's, while entry keys opened here are closed before return.
 */
#include "auth/agent/registry_entry.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/agent/agent_log.h"
#include "auth/agent/registry_util.h"
#include "auth/common/data_view.h"

namespace credwarden {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped before the vector assignment can release their buffer. Without the
    // self-assignment test this would destroy the very value being moved.
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::Wipe() {
  // Wiping has to come before clear(), after which the size is 0 and nothing would be overwritten.
  WipeBytes(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool SecretBytes::Equals(const uint8_t* data, size_t size) const {
  // Size 0 is answered without memcmp, because an empty vector may give a null pointer.
  return size == bytes_.size() && (size == 0 || std::memcmp(data, bytes_.data(), size) == 0);
}

RegistryEntry RegistryEntry::Pattern(const char* service, const char* user, const uint8_t* value,
                                     uint32_t length, bool with_value) {
  RegistryEntry e;
  // Stored entries and search patterns get the same cut, so a 600-byte name is stored as its first
  // 512 bytes and still found by the full name.
  e.service = std::string(service != nullptr ? service : "").substr(0, kMaxEntryText);
  e.user = std::string(user != nullptr ? user : "").substr(0, kMaxEntryText);
  // A null value with with_value set becomes a present but empty value, whatever the length says.
  // That differs from no value: exact matching accepts it against an empty VALUE.
  if (with_value) e.value.emplace(value, value != nullptr ? length : 0);
  return e;
}

bool MatchEntry(const RegistryEntry& pattern, const RegistryEntry& entry, MatchMode mode) {
  if (mode == MatchMode::kWildcard) {
    // Only a pattern text that is exactly "*" is a wildcard; "ab*" is compared literally, and so
    // is a "*" stored in an entry.
    if (pattern.service != "*" && pattern.service != entry.service) return false;
    if (pattern.user != "*" && pattern.user != entry.user) return false;
    return true;
  }
  if (pattern.service != entry.service || pattern.user != entry.user) return false;
  if (!pattern.value || !entry.value) return false;
  return entry.value->Equals(pattern.value->data(), pattern.value->size());
}

std::optional<RegistryEntry> ReadEntry(platform::HKEY store, const std::string& name) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(store, name.c_str(), platform::KEY_READ, &key) != 0) {
    CW_TRACE("registry entry: cannot open entry %s", name.c_str());
    return std::nullopt;
  }
  std::unique_ptr<platform::RegistryKeyHandle, registry_util::KeyCloser> hold(key);
  auto service = registry_util::ReadValue(key, "ID_SERVICE");
  auto user = registry_util::ReadValue(key, "USER");
  if (!service || !user) {
    CW_TRACE("registry entry: entry %s is incomplete, passed over", name.c_str());
    return std::nullopt;
  }
  RegistryEntry e;
  e.key_name = name;
  e.service.assign(service->begin(), service->end());
  e.user.assign(user->begin(), user->end());
  // A missing VALUE does not fail the read, so callers have to test value before using it.
  if (auto value = registry_util::ReadValue(key, "VALUE")) e.value.emplace(std::move(*value));
  return e;
}

platform::LSTATUS WriteEntry(platform::HKEY store, const std::string& name,
                             const RegistryEntry& entry) {
  platform::HKEY key = nullptr;
  platform::LSTATUS status =
      platform::RegCreateKeyEx(store, name.c_str(), platform::KEY_ALL_ACCESS, &key, nullptr);
  if (status != 0) {
    CW_TRACE("registry entry: cannot create entry %s: Win32 error %d", name.c_str(),
             static_cast<int>(status));
    return status;
  }
  std::unique_ptr<platform::RegistryKeyHandle, registry_util::KeyCloser> hold(key);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  // The first failure ends the writing and leaves what was already written. When the entry has no
  // value, a VALUE already in the key stays as it was.
  status = registry_util::WriteBinary(key, "ID_SERVICE", bytes(entry.service),
                                      static_cast<uint32_t>(entry.service.size()));
  if (status == 0)
    status = registry_util::WriteBinary(key, "USER", bytes(entry.user),
                                        static_cast<uint32_t>(entry.user.size()));
  if (status == 0 && entry.value)
    status = registry_util::WriteBinary(key, "VALUE", entry.value->data(),
                                        static_cast<uint32_t>(entry.value->size()));
  return status;
}

WalkTotals WalkStore(platform::HKEY store, const std::function<bool(RegistryEntry&)>& visit) {
  WalkTotals totals;
  // Subkeys are addressed by position, so a visitor must not add or delete any during the walk, or
  // entries could be skipped or seen twice.
  for (uint32_t index = 0;; ++index) {
    std::optional<std::string> name = registry_util::EnumSubkey(store, index);
    if (!name) break;
    // The number counts even when the entry turns out unreadable, which keeps a new entry from
    // reusing that subkey. A name that is no number reads as 0.
    long number = std::strtol(name->c_str(), nullptr, 10);  // like atoi, saturating
    if (number > totals.largest_index) totals.largest_index = number;
    std::optional<RegistryEntry> entry = ReadEntry(store, *name);
    if (!entry) continue;
    ++totals.entries;
    if (entry->value) totals.value_bytes += entry->value->size();
    if (!visit(*entry)) break;
  }
  return totals;
}

}  // namespace credwarden
