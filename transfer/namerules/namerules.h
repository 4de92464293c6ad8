// namerules: where a package file lies in the communication directory and what it is called.
//
// The communication directory is the tree of package files shared with the management server. Its
// layout comes from "commdir.cfg" (types, directories, lock and label settings, version); indexed
// types are numbered per host with the help of "master.idx" and the index files it chains to.
//
// Every export returns a 16-bit NamerulesResult (0 success, negative failure) and never throws.
// Texts are ANSI (the machine's code page; double-byte characters are stepped over as whole
// characters). "length" arguments point to an unsigned 16-bit value: in, the size of the caller's
// buffer; out, the length of the text (also the needed length when the result is
// NAMERULES_E_BUFFER_TOO_SMALL). The caller's buffers are written only on success.
//
// Thread-safety: every export may be called from several threads at once. A reload of the
// configuration never invalidates a configuration that another thread is still reading.
#ifndef TRANSFER_NAMERULES_NAMERULES_H_
#define TRANSFER_NAMERULES_NAMERULES_H_

#include <stdint.h>

#if defined(__GNUC__)
#define NAMERULES_API __attribute__((visibility("default")))
#else
#define NAMERULES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t NamerulesResult;

enum {
  NAMERULES_OK = 0,
  NAMERULES_E_FAILURE = -1,            // lock not taken, out of memory, copy/write failed, terminated
  NAMERULES_E_ALREADY_INITIALIZED = -2,
  NAMERULES_E_BAD_ARGUMENT = -3,
  NAMERULES_E_INCOMPLETE = -4,         // configuration incomplete, index entry without its "L" line
  NAMERULES_E_BUFFER_TOO_SMALL = -5,
  NAMERULES_E_UNKNOWN = -6,            // unknown type, type not indexed, unknown directory
  NAMERULES_E_HOST_NOT_LISTED = -7,
  NAMERULES_E_SIZE_OR_VERSION = -8,    // record size not 3130, configuration version not newer
  NAMERULES_E_SETTING_MISSING = -9,
  NAMERULES_E_NOT_CACHED = -10,        // host not in the name cache; terminate event missing
  NAMERULES_E_NO_LAST_NUMBER = -13,
  NAMERULES_E_LABEL = -14,
  NAMERULES_E_NOT_INITIALIZED = -15,
  NAMERULES_E_ACCESS_DENIED = -16,
  NAMERULES_E_NOT_FOUND = -17,
  NAMERULES_E_NOT_NUMBERED = -18,
  NAMERULES_E_ADMIN_LOCKED = -19,
  NAMERULES_E_MODE = -20,
  NAMERULES_E_NOT_PERMITTED = -21,
};

// Call types (first argument of the naming functions).
enum {
  NAMERULES_CALL_COMM_ROOT = 0,     // communication root, the type's own rules
  NAMERULES_CALL_LOCAL = 1,         // local directory (mode 1 only)
  NAMERULES_CALL_JOINED = 2,        // communication root, joined parts, "\" separators
  NAMERULES_CALL_TRANSACTION = 3,   // as 2, inside the transaction directory
};

// Library modes of NAMERULES_Initialize.
enum {
  NAMERULES_MODE_LOCAL = 1,      // works on a local directory beside the communication root
  NAMERULES_MODE_COMMDIR = 2,    // works in the communication directory itself
};

// Length of every text buffer of the library (at most 1039 characters plus the NUL).
#define NAMERULES_TEXT_SIZE 1040

// The value of LastUsedNameRecord.size: the packed size of the record as the system has always
// exchanged it (three 16-bit fields, a 32-bit pointer and three 1040-byte texts). It is a fixed
// wire constant, independent of this build's pointer width.
#define NAMERULES_LAST_USED_NAME_RECORD_SIZE 3130

#pragma pack(push, 1)
// What the library knows about one host of an indexed type. `size` must be
// NAMERULES_LAST_USED_NAME_RECORD_SIZE. Records passed in are only read or filled in; the caller
// owns `hosts`.
typedef struct LastUsedNameRecord {
  uint16_t size;
  int16_t type;
  uint16_t hostCount;
  char** hosts;                            // host identities, in order of preference
  char hostFolder[NAMERULES_TEXT_SIZE];    // the host's folder (type 4: file) under the type's dir
  char lastNumber[NAMERULES_TEXT_SIZE];    // decimal; empty when not known
  char indexFile[NAMERULES_TEXT_SIZE];     // empty means "master.idx"
} LastUsedNameRecord;
#pragma pack(pop)

// ---- Library state ------------------------------------------------------------------------------

// Initialises the library. `commDir` is a share or drive path ("\\srv\comm", "C:\comm") or
// "http://host/path"; `localDir` holds the local "commdir.cfg" (ignored in mode 2, where the
// communication directory is the local directory). Loads the local "commdir.cfg".
// Returns 0; -2 when already initialised; -3 for bad arguments; the load's code on failure (the
// library then stays uninitialised and may be initialised again).
NAMERULES_API NamerulesResult NAMERULES_Initialize(const char* commDir, const char* localDir,
                                                   int16_t mode);
// Drops the configuration and index and returns to the uninitialised state. Returns 0.
NAMERULES_API NamerulesResult NAMERULES_Uninitialize(void);
// Ends every administrator-lock wait, now and until NAMERULES_Uninitialize. -10 when not
// initialised.
NAMERULES_API NamerulesResult NAMERULES_Terminate(void);
// Returns 1.
NAMERULES_API NamerulesResult NAMERULES_GetVersion(void);
// The loaded configuration's version; 0 when nothing is loaded.
NAMERULES_API NamerulesResult NAMERULES_GetConfigVersion(void);
// Installs a newer "commdir.cfg" (copies it over the local one and creates its directories under
// the local directory). -8 when its version is not newer. A file that cannot be loaded answers -3
// and the configuration in use stays in use.
NAMERULES_API NamerulesResult NAMERULES_UpdateConfig(const char* newConfigPath);

// ---- Type queries -------------------------------------------------------------------------------
NAMERULES_API NamerulesResult NAMERULES_GetTypesCounts(uint16_t* typeCount,
                                                       uint16_t* indexedTypeCount);
NAMERULES_API NamerulesResult NAMERULES_GetIndexedTypes(int16_t* typeIds, uint16_t* count);
NAMERULES_API NamerulesResult NAMERULES_GetTypeRoot(int16_t typeId, char* path, uint16_t* length);
NAMERULES_API NamerulesResult NAMERULES_GetSubdir(int16_t dirNumber, uint16_t partCount,
                                                  const char* const* parts, char* path,
                                                  uint16_t* length);
NAMERULES_API NamerulesResult NAMERULES_GetTypeExtension(int16_t typeId, char* text,
                                                         uint16_t* length);
NAMERULES_API NamerulesResult NAMERULES_GetMIMEType(int16_t typeId, char* text, uint16_t* length);
// 0 when the type must not be downloaded over a slow connection, -1 when it may.
NAMERULES_API NamerulesResult NAMERULES_NoDownloadOverSlowConnection(int16_t typeId);
// The number of the directory that holds the type (> 0), or -9.
NAMERULES_API NamerulesResult NAMERULES_GetDirType(int16_t typeId);
// Directory 0 is the communication root. `timeout` and `updatePeriod` may be null.
NAMERULES_API NamerulesResult NAMERULES_GetLockParams(int16_t dirNumber, char* lockPath,
                                                      uint16_t* length, int32_t* timeout,
                                                      int32_t* updatePeriod);
NAMERULES_API NamerulesResult NAMERULES_GetTransactionParams(char* transactionDir,
                                                             uint16_t* transactionLength,
                                                             char* recoveryDir,
                                                             uint16_t* recoveryLength);

// ---- Name compilation ---------------------------------------------------------------------------
NAMERULES_API NamerulesResult NAMERULES_CompileName(int16_t callType, int16_t typeId,
                                                    uint16_t partCount, const char* const* parts,
                                                    const char* sourcePath, char* name,
                                                    uint16_t* length);
NAMERULES_API NamerulesResult NAMERULES_CompileNameEx(int16_t callType, int16_t typeId,
                                                      uint16_t partCount,
                                                      const char* const* parts,
                                                      const char* sourcePath, uint16_t hostAccess,
                                                      char* name, uint16_t* length);
NAMERULES_API NamerulesResult NAMERULES_CheckPathPermissions(int16_t typeId, uint16_t hostAccess,
                                                             const char* path);
NAMERULES_API NamerulesResult NAMERULES_GetBiggestName(int16_t callType, int16_t typeId,
                                                       uint16_t hostCount,
                                                       const char* const* hosts);
NAMERULES_API NamerulesResult NAMERULES_GetBiggestNameEx(int16_t callType, int16_t typeId,
                                                         uint16_t hostCount,
                                                         const char* const* hosts,
                                                         uint32_t* number);

// ---- Name index ---------------------------------------------------------------------------------
NAMERULES_API NamerulesResult NAMERULES_SetLastUsedNames(const LastUsedNameRecord* record);
NAMERULES_API NamerulesResult NAMERULES_GetLastUsedNames(LastUsedNameRecord* record);
NAMERULES_API NamerulesResult NAMERULES_RefreshIndexInfo(int16_t typeId, uint16_t hostCount,
                                                         const char* const* hosts);
// Rebuilds the transaction copy of every indexed directory from a host list file ("H<host>" and
// "L<value>" line pairs). Host names must be plain folder names.
NAMERULES_API NamerulesResult NAMERULES_FinishPD(const char* hostListPath);

// ---- Administrator locks, labels, host data -----------------------------------------------------
// limitSeconds: negative waits without limit, 0 makes one step.
NAMERULES_API NamerulesResult NAMERULES_IsLockedByAdmin(int16_t typeId, int32_t limitSeconds);
NAMERULES_API NamerulesResult NAMERULES_CheckLabel(int16_t typeId, uint16_t labelCount,
                                                   const char* const* labels,
                                                   const char* packagePath);
NAMERULES_API NamerulesResult NAMERULES_AckHostData(int16_t typeId, const char* host,
                                                    const char* fileName, uint16_t flag,
                                                    uint16_t inTransaction);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TRANSFER_NAMERULES_NAMERULES_H_
