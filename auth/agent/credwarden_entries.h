// The agent functions of the credential service (log tag "credwarden_entries"): the three
// credential-entry functions, the passphrase change and the three soft-key functions, which the
// agent adds by name to every loaded provider's operation list. Values are sealed under a random
// session key whose key and vector are sealed with the user's key (a smart-card key through the
// provider, or a soft key from the passphrase that the logon hook hands over).
//
// Sealed value (little-endian integers; written with the byte-coding helpers):
//   0 u32 version 1 | 4 u32 key kind (1 card, 0 passphrase) | 8 key trace[8]
//   16 IV block[256] (sealed vector, zero-filled; byte 271 its length)
//   272 key block[256] (sealed session key, zero-filled; byte 527 its length)
//   528 SHA-1 of bytes 0..567 with this field zero | 548 SHA-1 of the plaintext
//   568 body: the framed plaintext, Triple DES CBC under the session key and vector.
// The format is what stored values rely on, so it stays as it is, weaknesses included: the
// passphrase key is an unsalted SHA-1 of the passphrase (cut to its character count), and the key
// trace and the plaintext digest lie in the clear. A sealed key or vector longer than 255 bytes
// cannot be recorded, so sealing refuses it (card keys above 2040 bits).
//
// All functions run on the agent's main thread. Key contexts made for a call are released before
// it returns; keys, vectors, plaintexts and value blocks are wiped when released.
#ifndef AUTH_AGENT_CREDWARDEN_ENTRIES_H_
#define AUTH_AGENT_CREDWARDEN_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "auth/common/credwarden_key_context.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden {

inline constexpr size_t kSealedHeaderSize = 568;

// The seven agent functions in table order, ended by an empty pair.
extern credwarden_function_entry kCredwardenAgentFunctions[8];

// True when `value` has the form of a sealed value (at least 568 bytes, version 1, kind 0 or 1).
bool IsSealedValue(const uint8_t* value, size_t length);

// Releases a soft key context (its key bytes wiped). For providers: their free operation calls it
// for key type 2.
void FreeSoftKeyContext(credwarden_key_context* context);

// Tests: the source of session keys, vectors and padding (null: the crypto library's CSPRNG).
using RandomSource = std::function<bool(uint8_t* out, size_t length)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace credwarden

extern "C" {
// The agent functions with the plug-in operation signature. Arguments after provider and client:
uint32_t credwarden_get_entries(credwarden_provider*, credwarden_client*, uintptr_t hook,
                                uintptr_t service, uintptr_t user, uintptr_t flags,
                                uintptr_t out_list, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                uintptr_t);
uint32_t credwarden_add_entry(credwarden_provider*, credwarden_client*, uintptr_t hook,
                              uintptr_t service, uintptr_t user, uintptr_t flags, uintptr_t value,
                              uintptr_t length, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
uint32_t credwarden_remove_entry(credwarden_provider*, credwarden_client*, uintptr_t hook,
                                 uintptr_t service, uintptr_t user, uintptr_t flags,
                                 uintptr_t value, uintptr_t length, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t);
uint32_t credwarden_change_passphrase(credwarden_provider*, credwarden_client*, uintptr_t pair,
                                      uintptr_t length, uintptr_t value, uintptr_t hook, uintptr_t,
                                      uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
uint32_t credwarden_get_soft_key_context(credwarden_provider*, credwarden_client*,
                                         uintptr_t key_type, uintptr_t passphrase,
                                         uintptr_t usage, uintptr_t, uintptr_t out_context,
                                         uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
// Seals (the context's usage 0) or opens `data` with the user key `context`: 0, 9 or the
// provider's code; 11 without a context, 1 for a key type other than 0, 1 or 2. Arguments: key
// context, data, length, out bytes (malloc'ed, the caller's), out length.
uint32_t credwarden_encrypt_ssh(credwarden_provider*, credwarden_client*, uintptr_t context,
                                uintptr_t data, uintptr_t length, uintptr_t out,
                                uintptr_t out_length, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                uintptr_t);
// The two soft-data functions take no client (the provider passes none): key context, data,
// length, out bytes, out length.
uint32_t credwarden_soft_encrypt_data(credwarden_provider*, credwarden_client*, uintptr_t context,
                                      uintptr_t data, uintptr_t length, uintptr_t out,
                                      uintptr_t out_length, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t);
uint32_t credwarden_soft_decrypt_data(credwarden_provider*, credwarden_client*, uintptr_t context,
                                      uintptr_t data, uintptr_t length, uintptr_t out,
                                      uintptr_t out_length, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t);
}

#endif  // AUTH_AGENT_CREDWARDEN_ENTRIES_H_
