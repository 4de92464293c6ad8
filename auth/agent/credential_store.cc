#include "auth/agent/credential_store.h"

#include <cstdlib>
#include <new>

#include "auth/agent/acl_util.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/registry_storage.h"
#include "auth/agent/registry_util.h"
#include "platform/security/security.h"
#include "platform/version/version.h"

namespace credwarden {
namespace {

constexpr size_t kMaxStoreName = 256;

// A store name becomes one key name: no backslash, no control character, not empty.
bool UsableKeyName(const std::string& name) {
  if (name.empty() || name.size() > kMaxStoreName) return false;
  for (unsigned char c : name)
    if (c == '\\' || c < 0x20) return false;
  return true;
}

}  // namespace

bool ImpersonateClient(const credwarden_call_handle* call, uint32_t flags, std::string* name) {
  if ((flags & CREDWARDEN_ENTRY_COMMON) != 0 && (flags & CREDWARDEN_ENTRY_FORCE) == 0) {
    *name = kCommonStoreName;
    return true;
  }
  if (call == nullptr) {
    CW_TRACE("credstore: cannot impersonate client: no call");
    return false;
  }
  const uid_t uid = call->uid;
  if ((flags & CREDWARDEN_ENTRY_FORCE) != 0) {
    // The caller's own rights decide, on both branches.
    platform::ImpersonateUser(uid);
    const bool admin = platform::IsAdministrator(uid);
    platform::RevertToSelf();
    if (!admin) {
      CW_TRACE("credstore: client is not administrator impersonation is not allowed");
      return false;
    }
    CW_TRACE("credstore: client is administrator and force allowed");
    *name = kCommonStoreName;
    return true;
  }
  std::string chosen;
  if (platform::IsWindowsNT()) {
    chosen = platform::SidFromUid(uid);
    CW_TRACE("credstore: Impersonating client (sid_string): %s", chosen.c_str());
  } else {
    chosen = platform::UserNameFromUid(uid).value_or("default");
    CW_TRACE("credstore: Impersonating client (user name): %s", chosen.c_str());
  }
  if (!UsableKeyName(chosen)) {
    CW_TRACE("credstore: could not get sid: unusable store name");
    return false;
  }
  platform::ImpersonateUser(uid);
  *name = chosen;
  return true;
}

void RevertClient(const credwarden_call_handle*, uint32_t flags) {
  if (flags == CREDWARDEN_ENTRY_COMMON) return;
  if (!platform::RevertToSelf()) CW_TRACE("credstore: cannot revert to self: failed");
}

std::string StorePath(const std::string& name, uint32_t flags) {
  std::string path = kCredentialStoreRoot;
  if ((flags & CREDWARDEN_ENTRY_USER) != 0) path += "\\Users";
  return path + "\\" + name;
}

bool CreateUserStore(const credwarden_call_handle* call, const std::string& path) {
  if (call == nullptr) {
    CW_TRACE("credstore: coult not get sid for user");
    return false;
  }
  const std::string sid = platform::SidFromUid(call->uid);
  platform::RevertToSelf();
  CW_TRACE("credstore: trying to create user store");
  platform::HKEY key = nullptr;
  bool made = registry_util::CreateKey(kStoreRootName, path, &key) == 0;
  if (!made) {
    CW_TRACE("credstore: could not open root storage for user, bailing out");
  } else {
    if (!acl_util::SetSingleOwnerList(key, sid))
      CW_TRACE("credstore: coult not set permissions on store");
    platform::RegCloseKey(key);
  }
  platform::ImpersonateUser(call->uid);
  return made;
}

}  // namespace credwarden

extern "C" credential_store* credential_store_create(void) {
  using namespace credwarden;
  auto* store = static_cast<credential_store*>(std::calloc(1, sizeof(credential_store)));
  if (store == nullptr) return nullptr;
  store->kind = 1;
  const std::string path = std::string(kCredentialStoreRoot) + "\\" + kCommonStoreName;
  CW_TRACE("credstore: trying to open system account store");
  platform::HKEY key = nullptr;
  bool ok = registry_util::OpenKey(kStoreRootName, path, &key) == 0;
  if (!ok) {
    CW_TRACE("credstore: trying to create system account store");
    ok = registry_util::CreateKey(kStoreRootName, path, &key) == 0;
    // The list is set on both branches: the common store holds values nobody else may read.
    if (ok && !acl_util::SetSingleOwnerList(key, platform::kSidLocalSystem))
      CW_TRACE("credstore: coult not set permissions on store");
  }
  store->common_probe = key;
  if (!ok) {
    CW_ERROR("credstore: could not open root storage: ARE YUO RUNNING IN DEBUG MODE???");
  } else {
    CW_TRACE("credstore: system account store accessible");
    platform::RegCloseKey(key);
  }
  store->common_probe = nullptr;
  store->open = 1;
  store->add = registry_storage_add;
  store->get = registry_storage_get;
  store->remove = registry_storage_remove;
  store->change = registry_storage_change;
  return store;
}

extern "C" void credential_store_free(credential_store* store) {
  if (store == nullptr) return;
  store->open = 0;
  std::free(store);
}
