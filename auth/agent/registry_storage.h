// registry_storage: the four operations of the credential store (add, get, remove, change). Each
// chooses the store for the call (credential_store.h), opens it, works and closes it, and ends
// any impersonation before it returns, on every path. Results are authentication result codes.
#ifndef AUTH_AGENT_REGISTRY_STORAGE_H_
#define AUTH_AGENT_REGISTRY_STORAGE_H_

#include "auth/agent/credential_store.h"

extern "C" {

// 0 added (or, with OVERWRITE, an identical entry exists), 13 it exists, 12 the store cannot be
// chosen, opened or written, or it is full (budget).
uint32_t registry_storage_add(credential_store* store, const credwarden_call_handle* call,
                              const char* service, const char* user, uint32_t flags,
                              const uint8_t* value, uint32_t length);
// The values of the entries matching the names (wildcards), as one malloc'ed value block of
// records {u32 little-endian length, bytes, one zero byte} in store order. 0, 3 (no memory),
// 12, 14 nothing found.
uint32_t registry_storage_get(credential_store* store, const credwarden_call_handle* call,
                              const char* service, const char* user, uint32_t flags,
                              uint8_t** block, uint32_t* size, uint32_t* count);
// Deletes the first entry matching exactly (with FORCE: the names, wildcards allowed; the caller
// must be an administrator). 0, 12, 14, 16.
uint32_t registry_storage_remove(credential_store* store, const credwarden_call_handle* call,
                                 const char* service, const char* user, uint32_t flags,
                                 const uint8_t* value, uint32_t length);
// Calls `callback` for every entry matching the names (wildcards) and writes back what it
// replaces. 0, 12 (store not opened, the callback stopped the walk, or a value could not be
// written back: the walk stops there).
uint32_t registry_storage_change(credential_store* store, const credwarden_call_handle* call,
                                 const char* service, const char* user, uint32_t flags,
                                 credential_change_callback callback, void* context);

// Frees a value block after wiping it.
void registry_storage_free_block(uint8_t* block, uint32_t size);

}  // extern "C"

#endif  // AUTH_AGENT_REGISTRY_STORAGE_H_
