/*
 * Implements add, get, remove and change on a credential store kept as numbered registry subkeys.
 * Each operation begins with a StoreSession and must see chosen() and then Open() succeed before
 * it uses the key. It then builds a Pattern and searches with a WalkStore visitor, so the cost
 * grows with the number of entries. The credential_store argument is not used; the registry holds
 * the state that calls share. The block that get returns belongs to the caller until it goes to
 * registry_storage_free_block.
 */
#include "auth/agent/registry_storage.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/agent/agent_log.h"
#include "auth/agent/registry_entry.h"
#include "auth/agent/registry_util.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/data_view.h"
#include "platform/base/coding.h"
#include "platform/security/security.h"

namespace credwarden {
namespace {

// One operation's hold on its store: the store-name choice (with its impersonation) and the open
// store key; the destructor closes the key and reverts, so every path ends both.
class StoreSession {
 public:
  StoreSession(const credwarden_call_handle* call, uint32_t flags) : call_(call), flags_(flags) {
    chosen_ = ImpersonateClient(call, flags, &name_);
  }
  // The key is closed before the thread gives up the client's identity. RevertClient receives the
  // same call and flags as ImpersonateClient did, and runs even when the choice failed.
  ~StoreSession() {
    if (key_ != nullptr) platform::RegCloseKey(key_);
    RevertClient(call_, flags_);
  }
  // A copy would close the same key and revert a second time.
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

  bool chosen() const { return chosen_; }
  const std::string& name() const { return name_; }
  bool common() const { return name_ == kCommonStoreName; }
  std::string path() const { return StorePath(name_, flags_); }
  platform::HKEY key() const { return key_; }

  // Opens the store key with the rights the thread now has.
  bool Open() {
    return registry_util::OpenKey(kStoreRootName, path(), &key_, platform::KEY_ALL_ACCESS) == 0;
  }

 private:
  const credwarden_call_handle* call_;
  uint32_t flags_;
  bool chosen_ = false;
  std::string name_;
  platform::HKEY key_ = nullptr;
};

const char* Which(const StoreSession& s) { return s.common() ? "common" : "user"; }

}  // namespace
}  // namespace credwarden

using namespace credwarden;

extern "C" uint32_t registry_storage_add(credential_store*, const credwarden_call_handle* call,
                                         const char* service, const char* user, uint32_t flags,
                                         const uint8_t* value, uint32_t length) {
  StoreSession session(call, flags);
  if (!session.chosen()) return CREDWARDEN_CREDSTORE_ERROR;
  if (!session.Open()) {
    if (session.common() || (flags & CREDWARDEN_ENTRY_USER) == 0) {
      CW_TRACE("credstore: could not open root storage for system, bailing out");
      return CREDWARDEN_CREDSTORE_ERROR;
    }
    // Only a user's own store is made on demand. CreateUserStore reports just success or failure,
    // so the session has to open the new key itself.
    if (!CreateUserStore(call, session.path()) || !session.Open())
      return CREDWARDEN_CREDSTORE_ERROR;
  }
  const bool overwrite = (flags & CREDWARDEN_ENTRY_OVERWRITE) != 0;
  RegistryEntry pattern = RegistryEntry::Pattern(service, user, value, length, true);
  CW_TRACE("credstore: adding entry to %s (overwrite = %s):|(%s)|(%s)||xxx|", Which(session),
           overwrite ? "true" : "false", pattern.service.c_str(), pattern.user.c_str());
  bool found = false;
  // One walk serves both the search for a duplicate and the totals for the limits below, so the
  // visitor never stops it early.
  WalkTotals totals = WalkStore(session.key(), [&](RegistryEntry& e) {
    if (MatchEntry(pattern, e, MatchMode::kExact)) found = true;
    return true;
  });
  if (found) {
    // A match covers service, user and value, so there is nothing left to write. An entry with the
    // same names but another value does not count as found, with or without the flag; the new one
    // is added beside it.
    if (overwrite) return CREDWARDEN_OK;
    CW_TRACE("credstore: could not add this entry, it exists");
    return CREDWARDEN_CREDSTORE_ENTRY_EXISTS;
  }
  // A store already holding kStoreMaxEntries is full, while value bytes may reach
  // kStoreMaxValueBytes exactly. Subkeys that could not be read count towards neither.
  if (totals.entries >= kStoreMaxEntries ||
      totals.value_bytes + pattern.value->size() > kStoreMaxValueBytes) {
    CW_WARN("credstore: the %s store is full (%u entries, %llu bytes), entry not added",
            Which(session), totals.entries, static_cast<unsigned long long>(totals.value_bytes));
    return CREDWARDEN_CREDSTORE_ERROR;
  }
  // Keeps the addition below from overflowing where long has 32 bits. A subkey numbered 2147483647
  // or more therefore blocks further adds.
  if (totals.largest_index >= 0x7FFFFFFF) return CREDWARDEN_CREDSTORE_ERROR;
  // With subkeys 1, 2 and 5 the new entry becomes 6; gaps left by removals below the largest
  // number are not filled.
  const std::string index = std::to_string(totals.largest_index + 1);
  if (WriteEntry(session.key(), index, pattern) != 0) {
    CW_TRACE("credstore: could not add entry %s", index.c_str());
    return CREDWARDEN_CREDSTORE_ERROR;
  }
  return CREDWARDEN_OK;
}

// The outputs are cleared before anything can fail, so every error leaves null, 0 and 0. Matches
// are collected first, because the block can be allocated only once their total size is known.
extern "C" uint32_t registry_storage_get(credential_store*, const credwarden_call_handle* call,
                                         const char* service, const char* user, uint32_t flags,
                                         uint8_t** block, uint32_t* size, uint32_t* count) {
  *block = nullptr;
  *size = 0;
  *count = 0;
  StoreSession session(call, flags);
  if (!session.chosen()) return CREDWARDEN_CREDSTORE_ERROR;
  if (!session.Open()) {
    if (!session.common()) CW_TRACE("credstore: could not open, bailing...");
    return CREDWARDEN_CREDSTORE_ERROR;
  }
  RegistryEntry pattern = RegistryEntry::Pattern(service, user, nullptr, 0, false);
  CW_TRACE("credstore: getting entry from %s:|(%s)|(%s)|(***)|", Which(session),
           pattern.service.c_str(), pattern.user.c_str());
  std::vector<SecretBytes> values;
  WalkStore(session.key(), [&](RegistryEntry& e) {
    // Wildcard matching ignores values, so their presence is tested here. The value can be moved
    // out because WalkStore has already counted its bytes and drops the entry after the visit.
    if (e.value && MatchEntry(pattern, e, MatchMode::kWildcard))
      values.push_back(std::move(*e.value));
    return true;
  });
  if (values.empty()) {
    CW_TRACE("credstore: could not find any entries");
    return CREDWARDEN_CREDSTORE_NOT_FOUND;
  }
  uint64_t total = 0;
  // Values of 3 and 0 bytes take 8 + 5 = 13 bytes. The sum has 64 bits, so a total too large for
  // the 32-bit size is noticed instead of wrapping.
  for (const SecretBytes& v : values) total += 4 + v.size() + 1;
  if (total > 0xFFFFFFFFu) return CREDWARDEN_INTERNAL_ERROR;
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (out == nullptr) return CREDWARDEN_INTERNAL_ERROR;
  uint8_t* p = out;
  for (const SecretBytes& v : values) {
    platform::PutLE32(p, static_cast<uint32_t>(v.size()));
    if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
    // The zero byte is not part of the stored length; it lets a text value be read in place as a C
    // string.
    p[4 + v.size()] = 0;
    p += 4 + v.size() + 1;
  }
  *block = out;
  *size = static_cast<uint32_t>(total);
  *count = static_cast<uint32_t>(values.size());
  CW_TRACE("credstore: got entries (num %d)", static_cast<int>(values.size()));
  return CREDWARDEN_OK;
}

extern "C" uint32_t registry_storage_remove(credential_store*, const credwarden_call_handle* call,
                                            const char* service, const char* user, uint32_t flags,
                                            const uint8_t* value, uint32_t length) {
  const bool force = (flags & CREDWARDEN_ENTRY_FORCE) != 0;
  StoreSession session(call, flags);
  if (!session.chosen()) return force ? CREDWARDEN_NOT_ALLOWED : CREDWARDEN_CREDSTORE_ERROR;
  if (!session.Open()) {
    // A user's store not made yet holds nothing; any other store that does not open is an error.
    const bool user_store = !session.common() && (flags & CREDWARDEN_ENTRY_USER) != 0;
    return user_store ? CREDWARDEN_CREDSTORE_NOT_FOUND : CREDWARDEN_CREDSTORE_ERROR;
  }
  // A null value gives a pattern without one, which exact mode never matches, so without FORCE
  // such a call ends as not found.
  RegistryEntry pattern = RegistryEntry::Pattern(service, user, value, length, value != nullptr);
  CW_TRACE("credstore: removing entry from %s (overwrite = %s):|(%s)|(%s)||xxx|", Which(session),
           (flags & CREDWARDEN_ENTRY_OVERWRITE) != 0 ? "true" : "false", pattern.service.c_str(),
           pattern.user.c_str());
  const MatchMode mode = force ? MatchMode::kWildcard : MatchMode::kExact;
  // The walk only notes the subkey's name; deleting waits until it is over, so the enumeration is
  // not disturbed. Stopping at the first match leaves further matching entries in place.
  std::string victim;
  WalkStore(session.key(), [&](RegistryEntry& e) {
    // An entry without VALUE is reported by no operation.
    if (!e.value || !MatchEntry(pattern, e, mode)) return true;
    victim = e.key_name;
    return false;
  });
  // A failed deletion gives the same result as no match.
  if (victim.empty() || registry_util::DeleteKey(session.key(), victim) != 0) {
    CW_TRACE("credstore: could not remove entry...");
    return CREDWARDEN_CREDSTORE_NOT_FOUND;
  }
  return CREDWARDEN_OK;
}

extern "C" uint32_t registry_storage_change(credential_store*, const credwarden_call_handle* call,
                                            const char* service, const char* user, uint32_t flags,
                                            credential_change_callback callback, void* context) {
  StoreSession session(call, flags);
  if (!session.chosen() || !session.Open()) {
    CW_TRACE("credstore: could not change entry...");
    return CREDWARDEN_CREDSTORE_ERROR;
  }
  RegistryEntry pattern = RegistryEntry::Pattern(service, user, nullptr, 0, false);
  uint32_t result = CREDWARDEN_OK;
  // Rewriting an entry during the walk is possible because it sets values in an existing subkey
  // and leaves the list of subkeys unchanged.
  WalkStore(session.key(), [&](RegistryEntry& e) {
    if (!e.value || !MatchEntry(pattern, e, MatchMode::kWildcard)) return true;
    uint8_t* fresh = nullptr;
    uint32_t fresh_length = 0;
    // The texts and value passed here belong to the entry and last only for this visit.
    // Replacement bytes must come from malloc, since they are released with free below.
    uint32_t answer = callback(context, e.service.c_str(), e.user.c_str(), e.value->data(),
                               static_cast<uint32_t>(e.value->size()), &fresh, &fresh_length);
    // New bytes are handled before the answer is looked at, so a callback that returns nonzero
    // along with a replacement still has it written before the walk stops.
    if (fresh != nullptr) {
      // The store owns the new bytes from here on.
      e.value.emplace(fresh, fresh_length);
      // The entry holds its own copy by now, so the callback's buffer can be wiped and released
      // whether or not the write succeeds.
      WipeBytes(fresh, fresh_length);
      std::free(fresh);
      if (WriteEntry(session.key(), e.key_name, e) != 0) {
        // The entry keeps its old value; the walk stops rather than go on writing into a hive
        // that refuses writes.
        CW_TRACE("credstore: could not write entry %s again", e.key_name.c_str());
        result = CREDWARDEN_CREDSTORE_ERROR;
        return false;
      }
    }
    // Stopping undoes nothing: entries rewritten earlier in the walk keep their new values.
    if (answer != 0) {
      result = CREDWARDEN_CREDSTORE_ERROR;
      return false;
    }
    return true;
  });
  // When no entry matched, the result is still CREDWARDEN_OK, unlike get and remove, which report
  // that nothing was found.
  return result;
}

extern "C" void registry_storage_free_block(uint8_t* block, uint32_t size) {
  if (block == nullptr) return;
  // The size must be the one get returned, because it alone decides how many bytes are wiped
  // before the memory is released.
  WipeBytes(block, size);
  std::free(block);
}
