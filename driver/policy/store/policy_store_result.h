// PolicyStoreResult: the store's result family. Signed; 16-bit where a record carries it, 32-bit
// elsewhere (sign-extended in the I/O-control outputs).
#ifndef DRIVER_POLICY_STORE_POLICY_STORE_RESULT_H_
#define DRIVER_POLICY_STORE_POLICY_STORE_RESULT_H_

#include <cstdint>

namespace policy {

enum PolicyStoreResult : int32_t {
  PSR_OK = 0,
  PSR_NO_MEMORY = -4,             // memory ran out while loading or writing a file
  PSR_KEY_FILE_EMPTY = -468,      // the public key file is empty
  PSR_TEXT_TOO_DEEP = -470,       // policy text nested too deep
  PSR_TEXT_TRUNCATED = -471,      // policy text ends early
  PSR_TEXT_SYNTAX = -472,         // policy text syntax error
  PSR_TEXT_VERSION = -473,        // policy text header token is not "version1"
  PSR_FILE_NOT_LOADED = -475,     // a policy file object was never loaded or has no path
  PSR_BAD_SIGNATURE = -476,       // the signature does not verify
  PSR_NO_PUBLIC_KEY = -477,       // no public key is loaded
  PSR_KEY_NOT_DSA = -478,         // the key file is not a DSA key
  PSR_BAD_ENCODING = -479,        // malformed DER in the key or the signature
  PSR_FILE_ERROR = -480,          // a file cannot be opened, read or written
  PSR_STORE_UNAVAILABLE = -500,   // the incremental policy is not loaded
  PSR_CONSTRAINT = -505,          // out of range, not a listed choice, fixed row count, final row
  PSR_FINAL = -506,               // the value is final
  PSR_NOT_FOUND = -508,           // no such variable, or no definition for it
  PSR_NO_RESOURCES = -509,        // resources ran out (store start, table validation, a set)
  PSR_DUPLICATE_ROW = -510,       // two rows of a table have the same key
  PSR_TYPE_MISMATCH = -511,       // value and table mixed, or storage or table shape differs
  PSR_UNCHANGED = -512,           // the incremental policy already holds this value
};

// importState values.
inline constexpr int32_t kImportStateNormal = -2049;
inline constexpr int32_t kImportStateRestored = -2050;      // incremental restored from backup
inline constexpr int32_t kImportStateStartedEmpty = -2051;  // incremental and backup started empty

}  // namespace policy

#endif  // DRIVER_POLICY_STORE_POLICY_STORE_RESULT_H_
