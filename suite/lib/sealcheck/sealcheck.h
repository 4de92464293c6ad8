// sealcheck: the suite's file-signature library, as the transfer library uses it.
//
// A public key block is the DER form the policy store reads (four INTEGERs p, q, g, y and the DSA
// object identifier 1.3.14.3.2.12); a signed file opens with the policy store's signature block
// (base64 of DER SEQUENCE { r, s } between the BEGIN and END SIGNATURE lines) and signs the bytes
// after it with DSA over SHA-1. Both are read by the policy store's own code, so a file the store
// accepts is a file sealcheck accepts.
//
// Key handles are kept in a table of live keys: a handle that was never decoded or was already
// deleted is refused, never followed. Every function may be called from several threads at once;
// a key may be used by several threads while no thread deletes it.
#ifndef SUITE_LIB_SEALCHECK_SEALCHECK_H_
#define SUITE_LIB_SEALCHECK_SEALCHECK_H_

#include <stdint.h>

#if defined(__GNUC__)
#define SEALCHECK_API __attribute__((visibility("default")))
#else
#define SEALCHECK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A decoded public key; 0 is never a valid key.
typedef uint32_t SealKey;

enum {
  SEAL_OK = 0,
  SEAL_E_ARGUMENT = 1,   // null pointer, empty block, unknown key handle
  SEAL_E_KEY = 2,        // the block is not a usable DSA public key
  SEAL_E_FILE = 3,       // the file cannot be read
  SEAL_E_SIGNATURE = 4,  // no signature block, a malformed one, or one that does not verify
  SEAL_E_MEMORY = 5,
};

// Decodes a public key block of `length` bytes into a new key. SEAL_OK and *key set, or a failure
// with *key = 0.
SEALCHECK_API int32_t SealDecodePublicKey(const void* block, uint32_t length, SealKey* key);

// Verifies the signature of the file at the Windows path `path` with `key`. SEAL_OK when it
// verifies; SEAL_E_SIGNATURE when it does not; SEAL_E_FILE, SEAL_E_ARGUMENT.
SEALCHECK_API int32_t SealVerifyFile(SealKey key, const char* path);

// Releases a key. SEAL_E_ARGUMENT for a key that is not live.
SEALCHECK_API int32_t SealDeleteKey(SealKey key);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SUITE_LIB_SEALCHECK_SEALCHECK_H_
