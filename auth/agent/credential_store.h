// credential_store (log tag "credstore"): the credential store record, the choice of the store for
// a call (impersonating the caller) and the store's place in the registry.
//
// Layout: HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\CredentialStore holds "common" (the
// common store, SYSTEM only) and "Users\<store name>" (one store per user, that user only); a
// store holds entry keys "1", "2", ... with the REG_BINARY values ID_SERVICE, USER (each at most
// 512 bytes, no NUL) and VALUE.
//
// Store name: the SID text of the caller's uid as the kernel reported it for the call
// ("S-1-22-1-<uid>", "S-1-5-18" for root) on NT, the caller's user name ("default" when it has
// none) on 9x; "common" for the common store. On both branches the thread impersonates the caller
// while it opens a user store, and user stores carry that user's owner-only list.
//
// Budget: every store holds at most kStoreMaxEntries entries and kStoreMaxValueBytes bytes of
// values; past it add answers 12. The machine hive is rewritten on every registry write, so one
// user must not be able to grow it without bound.
//
// Threading: the store runs on the agent's main thread only (every caller reaches it through the
// request queue); impersonation is per thread and ended before every operation returns.
#ifndef AUTH_AGENT_CREDENTIAL_STORE_H_
#define AUTH_AGENT_CREDENTIAL_STORE_H_

#include <cstdint>
#include <string>

#include "auth/common/credwarden_plugin.h"
#include "platform/registry/registry.h"

extern "C" {

// Entry flags of the credential procedures (other bits are ignored).
#define CREDWARDEN_ENTRY_USER 0x02u
#define CREDWARDEN_ENTRY_OVERWRITE 0x04u
#define CREDWARDEN_ENTRY_COMMON 0x08u
#define CREDWARDEN_ENTRY_NAMES 0x10u
#define CREDWARDEN_ENTRY_FORCE 0x20u
#define CREDWARDEN_ENTRY_PLAIN 0x40u

typedef struct credential_store credential_store;

// Change callback: zero goes on, anything else stops the walk. Setting both out parameters
// replaces the entry's value (the store takes the malloc'ed bytes, wipes and frees them).
typedef uint32_t (*credential_change_callback)(void* context, const char* service,
                                               const char* user, const uint8_t* value,
                                               uint32_t length, uint8_t** new_value,
                                               uint32_t* new_length);

typedef uint32_t (*registry_storage_add_fn)(credential_store* store,
                                            const credwarden_call_handle* call,
                                            const char* service, const char* user, uint32_t flags,
                                            const uint8_t* value, uint32_t length);
typedef uint32_t (*registry_storage_get_fn)(credential_store* store,
                                            const credwarden_call_handle* call,
                                            const char* service, const char* user, uint32_t flags,
                                            uint8_t** block, uint32_t* size, uint32_t* count);
typedef uint32_t (*registry_storage_remove_fn)(credential_store* store,
                                               const credwarden_call_handle* call,
                                               const char* service, const char* user,
                                               uint32_t flags, const uint8_t* value,
                                               uint32_t length);
typedef uint32_t (*registry_storage_change_fn)(credential_store* store,
                                               const credwarden_call_handle* call,
                                               const char* service, const char* user,
                                               uint32_t flags, credential_change_callback callback,
                                               void* context);

// The store record, kept in the provider record's credential_store word.
struct credential_store {
  uint32_t kind;  // 1: registry store
  platform::HKEY common_probe;  // the common store key while it is probed at creation
  uint32_t open;
  registry_storage_add_fn add;
  registry_storage_get_fn get;
  registry_storage_remove_fn remove;
  registry_storage_change_fn change;
};

// Made when the provider layer starts: probes (and if need be creates) the common store.
// Null when memory is short.
credential_store* credential_store_create(void);
void credential_store_free(credential_store* store);

}  // extern "C"

namespace credwarden {

inline constexpr char kCredentialStoreRoot[] =
    "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\CredentialStore";
inline constexpr char kStoreRootName[] = "HKEY_LOCAL_MACHINE";
inline constexpr char kCommonStoreName[] = "common";
inline constexpr uint32_t kStoreMaxEntries = 1000;
inline constexpr uint64_t kStoreMaxValueBytes = 1024 * 1024;

// impersonate_client: the store name for the call, leaving the thread impersonating the caller
// where the flags ask for its own store. False when the choice fails (logged); the caller then
// reverts and touches no store.
bool ImpersonateClient(const credwarden_call_handle* call, uint32_t flags, std::string* name);
// revert_client: ends what ImpersonateClient began (nothing for the flags COMMON alone).
void RevertClient(const credwarden_call_handle* call, uint32_t flags);

// The store key's path below HKLM for `name` under `flags`.
std::string StorePath(const std::string& name, uint32_t flags);

// Creates the user store `path` for the impersonated caller (add only): as the agent, with a
// list for the caller alone; impersonates the caller again before it returns. False when the key
// cannot be made.
bool CreateUserStore(const credwarden_call_handle* call, const std::string& path);

}  // namespace credwarden

#endif  // AUTH_AGENT_CREDENTIAL_STORE_H_
