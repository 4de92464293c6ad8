// The registry: a tree of keys with typed values, kept in files below $MORVASK_ROOT/registry.
//
// The calls keep the Win32 shapes (RegOpenKeyEx, RegQueryValueEx, ...) so the system's code uses
// them as it used the Windows registry: handles, ANSI names, byte data, Win32 error results.
//
// Roots: HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER (HKEY_USERS\<SID of the calling
// thread's principal, CurrentPrincipal()>, resolved on each call) and HKEY_CLASSES_ROOT
// (HKEY_LOCAL_MACHINE\SOFTWARE\Classes). Key and value names compare ignoring ASCII case and keep
// the case they were created with; subkeys enumerate in name order, values in creation order.
// A key name is one path component: no backslash, no control character; paths may carry leading,
// trailing or doubled backslashes, which are ignored.
//
// Hives: HKEY_LOCAL_MACHINE is one hive, each HKEY_USERS\<SID> another. A hive is written as a
// whole on every change: under an exclusive lock shared by every process of the machine root,
// the caller reloads the hive when another process changed it, applies its change and writes a
// temporary file that is synced and renamed over the old one, so a crash leaves the old or the
// new hive, never a mixture, and concurrent writers lose nothing. The files are text in the form
// of a .reg export ("Windows Registry Editor Version 5.00").
//
// Security: a key may carry an access list (platform/security/security.h); a key without one
// takes the inherited entries of the nearest key above it that has one, and a hive without any
// gives: HKEY_LOCAL_MACHINE and the HKEY_USERS root: Everyone KEY_READ, SYSTEM and
// Administrators KEY_ALL_ACCESS (and the account owning the machine's registry folder, when
// that is not root, as on a developer's machine root); a user hive: that user, SYSTEM and
// Administrators KEY_ALL_ACCESS. A key's own list replaces what it would inherit. Opening or creating a key checks the requested access against the list for
// CurrentPrincipal(); every call on a handle checks the access it was opened with. Keys that
// carry a list, and everything below them, are kept in a second file of the hive that only the
// hive's owner can read; the main file of HKEY_LOCAL_MACHINE is readable by everybody and
// writable by root only. A user's hive lies in a folder of that user; a privileged process
// waits for its lock a bounded time only (then a write fails with ERROR_LOCK_VIOLATION) and
// takes no file there that the user or root did not write.
//
// Every function is thread-safe. Handles may be used from any thread of the process that opened
// them (not across fork()).
#ifndef PLATFORM_REGISTRY_REGISTRY_H_
#define PLATFORM_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base.h"
#include "platform/security/security.h"

namespace platform {

// An open key or a predefined root. Opaque.
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using PHKEY = HKEY*;
using REGSAM = uint32_t;
using LSTATUS = int32_t;  // a Win32 error code: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003));

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

// RegCreateKeyEx options and dispositions.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// The predefined root named "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS" or
// "HKEY_CLASSES_ROOT" (also "HKLM", "HKCU", "HKU", "HKCR"), compared ignoring case.
std::optional<HKEY> PredefinedKeyFromName(std::string_view name);

// ---- Keys ---------------------------------------------------------------------------------------
// Opens `subkey` (null or empty: `key` itself) below `key` with `access` (generic rights are
// mapped; MAXIMUM_ALLOWED takes what the list grants). ERROR_FILE_NOT_FOUND when it does not
// exist, ERROR_ACCESS_DENIED when its access list refuses `access` to the current principal or
// its hive file cannot be read, ERROR_INVALID_HANDLE for a bad `key`, ERROR_KEY_DELETED when
// `key` was deleted, ERROR_REGISTRY_CORRUPT when a hive file cannot be parsed.
// On success *result is a new handle to close with RegCloseKey.
LSTATUS RegOpenKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result);
LSTATUS RegOpenKeyEx(HKEY key, const char* subkey, uint32_t options, REGSAM access, HKEY* result);
// RegOpenKeyEx with MAXIMUM_ALLOWED.
LSTATUS RegOpenKey(HKEY key, const char* subkey, HKEY* result);

// Opens `subkey`, creating it and any missing key on the way. Creating needs KEY_CREATE_SUB_KEY
// on the parent (ERROR_ACCESS_DENIED otherwise); an existing key is opened as RegOpenKeyEx does.
// *disposition (may be null) gets REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Creating keys
// directly below HKEY_USERS (new user hives) needs an administrator or the user itself.
// ERROR_INVALID_PARAMETER for a null or empty `subkey` name component with a control character.
LSTATUS RegCreateKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result,
                       uint32_t* disposition);
// The full Win32 shape; `reserved`, `key_class`, `options` and `security_attributes` are ignored.
LSTATUS RegCreateKeyEx(HKEY key, const char* subkey, uint32_t reserved, const char* key_class,
                       uint32_t options, REGSAM access, const void* security_attributes,
                       HKEY* result, uint32_t* disposition);
// RegCreateKeyEx with KEY_ALL_ACCESS.
LSTATUS RegCreateKey(HKEY key, const char* subkey, HKEY* result);

// Releases a handle made by the functions above. Closing a predefined root succeeds and does
// nothing. ERROR_INVALID_HANDLE for an unknown handle.
LSTATUS RegCloseKey(HKEY key);

// Deletes `subkey` of `key` with its values. It must have no subkeys (ERROR_ACCESS_DENIED, as
// NT answers); it needs DELETE in its access list. ERROR_FILE_NOT_FOUND when missing;
// ERROR_ACCESS_DENIED also for a root or a whole user hive. Open handles to it then answer
// ERROR_KEY_DELETED.
LSTATUS RegDeleteKey(HKEY key, const char* subkey);

// Nothing to do (every change is on disk when its call returns); ERROR_SUCCESS for a valid handle.
LSTATUS RegFlushKey(HKEY key);

// ---- Values -------------------------------------------------------------------------------------
// Reads value `name` (null or "": the key's default value). Needs KEY_QUERY_VALUE.
//  - *type (may be null) gets the value's type.
//  - data null, size non-null: *size gets the data size; ERROR_SUCCESS.
//  - data non-null: size must be non-null (else ERROR_INVALID_PARAMETER); when *size is smaller
//    than the data, ERROR_MORE_DATA and *size gets the data size (nothing copied); otherwise
//    the data is copied as stored (no terminating NUL is added) and *size gets its size.
// ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size);
LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* reserved, uint32_t* type,
                        void* data, uint32_t* size);

// Writes value `name` (null or "": the default value) with `type` and `size` bytes of `data`, as
// given: a string may be stored with or without its NUL. Needs KEY_SET_VALUE.
// ERROR_INVALID_PARAMETER for data null with a non-zero size.
LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size);
LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                      const void* data, uint32_t size);

// Deletes value `name`. Needs KEY_SET_VALUE. ERROR_FILE_NOT_FOUND when missing.
LSTATUS RegDeleteValue(HKEY key, const char* name);

// ---- Enumeration --------------------------------------------------------------------------------
// The name of subkey number `index` (0-based, name order). Needs KEY_ENUMERATE_SUB_KEYS.
// *name_size is the buffer's size in characters with room for the NUL; on success it gets the
// length without the NUL. ERROR_MORE_DATA when the name and its NUL do not fit;
// ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size);
// The full Win32 shape: `key_class` gets "" when given, `last_write_time` (8 bytes) zeros.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* reserved,
                     char* key_class, uint32_t* class_size, void* last_write_time);
// The old form: the buffer size is passed by value.
LSTATUS RegEnumKey(HKEY key, uint32_t index, char* name, uint32_t name_size);

// Value number `index` (creation order). Needs KEY_QUERY_VALUE. The name as RegEnumKeyEx gives
// it (the default value has the name ""); type and data as RegQueryValueEx gives them (when the
// data does not fit, ERROR_MORE_DATA). ERROR_NO_MORE_ITEMS past the last value.
LSTATUS RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* reserved,
                     uint32_t* type, void* data, uint32_t* data_size);

// Counts and largest sizes of a key (any pointer may be null). Needs KEY_QUERY_VALUE. Name
// lengths are in characters without the NUL; the class is always empty; the security descriptor
// size is the length of the access list's text form; the time is zeros.
LSTATUS RegQueryInfoKey(HKEY key, char* key_class, uint32_t* class_size, uint32_t* reserved,
                        uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* max_class_len,
                        uint32_t* values, uint32_t* max_value_name_len, uint32_t* max_value_len,
                        uint32_t* security_descriptor_size, void* last_write_time);

// ---- Security -----------------------------------------------------------------------------------
// The access list that applies to the key (its own, else the inherited one, else the hive's
// default) and whether the key carries its own. Needs READ_CONTROL.
LSTATUS RegGetKeySecurity(HKEY key, AccessList* list, bool* is_own = nullptr);

// Gives the key `list` as its own access list (an empty owner keeps the present owner, or takes
// the caller's SID). Needs WRITE_DAC. The key and everything below it move to the hive's
// owner-only file.
LSTATUS RegSetKeySecurity(HKEY key, const AccessList& list);

// RegSetKeySecurity on the key, and removes the own lists of every key below it, so the whole
// subtree follows `list` (its inherited entries). Needs WRITE_DAC on the key.
LSTATUS RegResetKeySecurityTree(HKEY key, const AccessList& list);

// ---- Typed conveniences -------------------------------------------------------------------------
namespace registry {

// The text of a REG_SZ or REG_EXPAND_SZ value of `root`\`subkey`, without its terminating NUL
// (data stored without one is taken whole; data is cut at its first NUL). nullopt when the key
// or value is missing, unreadable, or of another type.
std::optional<std::string> GetString(HKEY root, std::string_view subkey, std::string_view name);

// A REG_DWORD value (exactly 4 bytes, little-endian). nullopt when missing or of another form.
std::optional<uint32_t> GetDword(HKEY root, std::string_view subkey, std::string_view name);

// Any value's type and bytes. nullopt when missing or unreadable.
struct Value {
  uint32_t type = REG_NONE;
  std::string data;
};
std::optional<Value> GetValue(HKEY root, std::string_view subkey, std::string_view name);

// REG_MULTI_SZ as a list of texts. nullopt when missing or of another type.
std::optional<std::vector<std::string>> GetMultiString(HKEY root, std::string_view subkey,
                                                       std::string_view name);

// Create `root`\`subkey` when missing and write a value: a text with its NUL as REG_SZ (or
// `type`), a 4-byte REG_DWORD, raw bytes with a type. Result as RegSetValueEx.
LSTATUS SetString(HKEY root, std::string_view subkey, std::string_view name, std::string_view text,
                  uint32_t type = REG_SZ);
LSTATUS SetDword(HKEY root, std::string_view subkey, std::string_view name, uint32_t value);
LSTATUS SetValue(HKEY root, std::string_view subkey, std::string_view name, uint32_t type,
                 std::string_view data);
LSTATUS SetMultiString(HKEY root, std::string_view subkey, std::string_view name,
                       const std::vector<std::string>& texts);

// Names of the subkeys of `root`\`subkey` in enumeration order (empty when it cannot be opened).
std::vector<std::string> SubkeyNames(HKEY root, std::string_view subkey);

// Deletes `root`\`subkey` and everything below it (RegDeleteKey leaf first). ERROR_SUCCESS also
// when it did not exist.
LSTATUS DeleteTree(HKEY root, std::string_view subkey);

}  // namespace registry
}  // namespace platform

#endif  // PLATFORM_REGISTRY_REGISTRY_H_
