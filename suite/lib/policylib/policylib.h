// policylib: object identifiers, typed policy values and tables in memory, the packages that carry
// them in policy requests, and the client of the policy store device.
//
// Plain C exports. Every function answers a 32-bit signed result: 0 (QMP_OK) for success, a
// negative number for a failure. Results of the policy store itself (-4, -468 to -512) are passed
// through unchanged by the device functions and by the policy manager.
//
// Handles: one handle type serves identifiers (QmpCreatePolicyOID) and variables
// (QmpCreatePolicyVar: an identifier and either one typed value or a table). Every function that
// takes an identifier accepts a variable and uses its identifier. A handle is released with
// QmpClose. A handle may be used by one thread at a time; different handles are independent.
// Handles are numbers looked up in the library's table of live handles and never given out twice:
// a closed handle, or anything that is not a handle, is answered with QMP_E_INVALID_ARG.
// Memory handed out by a Pak function is released with PakFreeMemory.
#ifndef SUITE_LIB_POLICYLIB_POLICYLIB_H_
#define SUITE_LIB_POLICYLIB_POLICYLIB_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// The library is shared: these functions are its only exports (plain C names); everything else in
// it stays hidden, so one process holds one copy of its handle table.
#if defined(__GNUC__)
#define QMP_API __attribute__((visibility("default")))
#else
#define QMP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmpObject* QMPHANDLE;

// ---- Results ------------------------------------------------------------------------------
#define QMP_OK 0
#define QMP_E_INVALID_ARG (-1)       // null pointer, not a handle, a variable needed
#define QMP_E_BUFFER_TOO_SMALL (-2)  // the caller's buffer cannot hold the answer
#define QMP_E_PATTERN (-3)           // PakGetPackedOID: the identifier ends in ".*" (still packed)
#define QMP_E_NO_MEMORY (-4)
#define QMP_E_BAD_OID (-601)         // not dotted decimal text, or more than 128 arcs
#define QMP_E_WRONG_TYPE (-602)      // the value is of another kind than the call reads or writes
#define QMP_E_NO_VALUE (-603)        // the variable holds no value (never filled, or unset)
#define QMP_E_NOT_TABLE (-604)       // a table call on a single value, or a value call on a table
#define QMP_E_OUT_OF_RANGE (-605)    // row or column outside the table
#define QMP_E_BAD_PACKAGE (-606)     // a package or packed identifier that does not decode
#define QMP_E_DEVICE (-607)          // the policy store device cannot be opened or refused a call
#define QMP_E_CANCELLED (-608)       // a wait for changes was cancelled or the handle closed

// ---- Values ---------------------------------------------------------------------------------
// Value types (the policy store's numbers).
#define QMP_TYPE_UNDEFINED 0
#define QMP_TYPE_NULL 1
#define QMP_TYPE_OID 2
#define QMP_TYPE_STRING 3
#define QMP_TYPE_DISPLAY_STRING 4
#define QMP_TYPE_IP_ADDRESS 5
#define QMP_TYPE_OPAQUE 6
#define QMP_TYPE_INTEGER 7
#define QMP_TYPE_COUNTER 8
#define QMP_TYPE_GAUGE 9
#define QMP_TYPE_TIMETICKS 10

// QmpGetRestriction flags.
#define QMP_RESTRICT_HIDDEN 0x1
#define QMP_RESTRICT_READ_ONLY 0x2

// One typed value as the caller sees it.
//  - types 7-10: `number` (Integer is signed, read it as int32_t);
//  - types 3-6: `data` and `size` (bytes, no terminating zero counted);
//  - type 2: `data` and `size` hold the identifier as a PackedOID;
//  - types 0 and 1: no payload.
// `flags` is filled by the getters: bits 0-3 the restriction bits (hidden, final, choice list,
// range), 0x100 readable, 0x200 writable, 0x1000 unset. The setters ignore it.
typedef struct QMP_VALUE {
  uint16_t type;
  uint16_t flags;
  uint32_t number;
  uint32_t size;
  const void* data;
} QMP_VALUE;

// ---- Library --------------------------------------------------------------------------------
// Optional; every function works without it. Always 0.
QMP_API int32_t QmpInitLibrary(void);

// ---- Identifiers ----------------------------------------------------------------------------
// A new identifier handle from dotted text ("1.3.6.1.4.1.7392.11.1.15"; "*" stands for any arc).
// QMP_E_BAD_OID for other text; *handle is null on failure.
QMP_API int32_t QmpCreatePolicyOID(const char* dotted, QMPHANDLE* handle);
// Replaces the identifier of a handle or variable (a variable keeps its value). On failure the
// identifier is unchanged.
QMP_API int32_t QmpSetOID(QMPHANDLE handle, const char* dotted);
// The dotted text, NUL-terminated, into buffer (size in bytes). QMP_E_BUFFER_TOO_SMALL when it
// does not fit (buffer then holds an empty text when size > 0).
QMP_API int32_t QmpGetOID(QMPHANDLE handle, char* buffer, uint32_t size);
// Copies the identifier of `source` into `target`.
QMP_API int32_t QmpCopyOID(QMPHANDLE target, QMPHANDLE source);
// Copies identifier and value (or table) of `source` into `target`; a target that is an
// identifier handle becomes a variable.
QMP_API int32_t QmpCopy(QMPHANDLE target, QMPHANDLE source);
// 2 when the identifiers are equal (same arcs, wildcards taken literally); otherwise 1 when `a`
// sorts before `b` and 3 when after. QMP_E_INVALID_ARG for a null handle.
QMP_API int32_t QmpCompareOID(QMPHANDLE a, QMPHANDLE b);
// Releases a handle or variable. Null is accepted.
QMP_API int32_t QmpClose(QMPHANDLE handle);

// ---- Variables ------------------------------------------------------------------------------
// A new variable with an empty identifier and no value.
QMP_API int32_t QmpCreatePolicyVar(QMPHANDLE* variable);
// The number of an Integer, Counter, Gauge or Timeticks value (Counters and the other unsigned
// types are read as their 32 bits). QMP_E_WRONG_TYPE for any other type, QMP_E_NO_VALUE for an
// unset or empty variable, QMP_E_NOT_TABLE for a table.
QMP_API int32_t QmpGetInt(QMPHANDLE variable, int32_t* value);
// The text of a String, DisplayString, IpAddress or Opaque value, or the dotted text of an OID
// value, NUL-terminated into buffer (size in bytes). QMP_E_BUFFER_TOO_SMALL when it does not fit.
QMP_API int32_t QmpGetStringA(QMPHANDLE variable, char* buffer, uint32_t size);
// As QmpGetStringA, converted from the ANSI code page to UTF-16 (size in 16-bit units).
QMP_API int32_t QmpGetStringW(QMPHANDLE variable, uint16_t* buffer, uint32_t size);
// The value; bytes (types 2-6) are copied into buffer and value->data points there.
// QMP_E_BUFFER_TOO_SMALL when the payload is larger than bufferSize (value->size then tells).
QMP_API int32_t QmpGetValue(QMPHANDLE variable, QMP_VALUE* value, void* buffer, uint32_t bufferSize);
// The payload size in bytes that QmpGetValue needs (0 for numbers and types 0 and 1).
QMP_API int32_t QmpGetValueSize(QMPHANDLE variable, uint32_t* size);
// Make the variable a single value: an Integer (or keep its number type when it holds one).
QMP_API int32_t QmpSetInt(QMPHANDLE variable, int32_t value);
// Make the variable a single value: a String (or keep its text type when it holds one).
QMP_API int32_t QmpSetStringA(QMPHANDLE variable, const char* text);
// Make the variable a single value of value->type with value->number or value->data/size.
// Type 0 (Undefined) asks the store to delete the incremental setting.
QMP_API int32_t QmpSetValue(QMPHANDLE variable, const QMP_VALUE* value);
// flags: QMP_RESTRICT_HIDDEN, QMP_RESTRICT_READ_ONLY (final or not writable); second: the
// value's access bits (1 readable, 2 writable). Either pointer may be null.
QMP_API int32_t QmpGetRestriction(QMPHANDLE variable, uint32_t* flags, uint32_t* second);

// ---- Tables ---------------------------------------------------------------------------------
// Make the variable an empty table of `columns` columns whose types are columnTypes[i] (bit 12
// of an entry marks a key column). An extension for programs that build tables themselves.
QMP_API int32_t QmpMakeTable(QMPHANDLE variable, int32_t columns, const uint32_t* columnTypes);
QMP_API int32_t QmpGetTableDimensions(QMPHANDLE variable, int32_t* rows, int32_t* columns);
QMP_API int32_t QmpGetCellInt(QMPHANDLE variable, int32_t row, int32_t column, int32_t* value);
QMP_API int32_t QmpGetCellStringA(QMPHANDLE variable, int32_t row, int32_t column, char* buffer,
                          uint32_t size);
QMP_API int32_t QmpGetCellValue(QMPHANDLE variable, int32_t row, int32_t column, QMP_VALUE* value,
                        void* buffer, uint32_t bufferSize);
QMP_API int32_t QmpGetCellValueSize(QMPHANDLE variable, int32_t row, int32_t column, uint32_t* size);
// The cell keeps its column's type; QMP_E_WRONG_TYPE when the column holds other values.
QMP_API int32_t QmpSetCellInt(QMPHANDLE variable, int32_t row, int32_t column, int32_t value);
QMP_API int32_t QmpSetCellStringA(QMPHANDLE variable, int32_t row, int32_t column, const char* text);
// Inserts an empty row at index (0 to the row count; the row count appends).
QMP_API int32_t QmpInsertRow(QMPHANDLE variable, int32_t index);
QMP_API int32_t QmpRemoveRow(QMPHANDLE variable, int32_t index);

// ---- Packages -------------------------------------------------------------------------------
// The identifier as a PackedOID (u16 count, u32 arcs, little-endian). *bytes points into the
// handle and stays valid until the handle's identifier changes or it is closed. QMP_E_PATTERN
// when the identifier ends in a "*" arc; the packed form is given all the same.
QMP_API int32_t PakGetPackedOID(QMPHANDLE handle, const uint8_t** bytes);
// The size of that PackedOID in bytes.
QMP_API int32_t PakGetPackedOIDSize(QMPHANDLE handle, uint32_t* size);
// A policy set package for one variable (identifier and value or table); free with PakFreeMemory.
QMP_API int32_t PakCreatePolicySetPackage(QMPHANDLE variable, uint8_t** bytes, uint32_t* size);
// A group set package for `count` variables, applied together or not at all.
QMP_API int32_t PakCreatePolicyGroupSetPackage(const QMPHANDLE* variables, uint32_t count, uint8_t** bytes,
                                       uint32_t* size);
// Fills the variable from a policy get package (as the policy manager answers POLICY_MSG_GET
// after its 32-bit result). The variable keeps its identifier when the package carries none.
// QMP_E_BAD_PACKAGE (variable unchanged) for an empty or malformed package.
QMP_API int32_t PakUnpackPolicyGetPackage(QMPHANDLE variable, const uint8_t* bytes, uint32_t size);
// Sets the identifier from a PackedOID. REQUIRES: the whole PackedOID (2 + 4 n bytes) is
// readable at `packed`. QMP_E_BAD_PACKAGE for more than 128 arcs.
QMP_API int32_t PakSetOidFromPackedData(QMPHANDLE handle, const uint8_t* packed);
// Same, for a PackedOID of at most `length` bytes.
QMP_API int32_t PakSetOidFromPackedDataN(QMPHANDLE handle, const uint8_t* packed, uint32_t length);
QMP_API int32_t PakFreeMemory(void* bytes);

// ---- Policy store device --------------------------------------------------------------------
// The client of the policy store device "\\.\REVozideRez". A device handle may be used from
// several threads; its calls run one at a time, except on a change watch (below).
typedef struct QmpDevice* QMPDEVICE;

#define QMP_DEVICE_READ 0x1
#define QMP_DEVICE_WRITE 0x2  // granted only to privileged callers
#define QMP_DEVICE_WATCH 0x4  // a handle that waits for change lists (QmpWaitChanges)
// With QMP_DEVICE_WATCH: what is written through this handle is not queued to its own watch (every
// other watching handle hears of it), so a watcher that writes on behalf of someone can leave that
// writer's own changes out of what it tells the writer.
#define QMP_DEVICE_OMIT_OWN 0x8

// QMP_E_DEVICE when the device cannot be opened (no policy store served, or access refused).
QMP_API int32_t QmpOpenDevice(uint32_t flags, QMPDEVICE* device);
// Closes the handle. Null is accepted; a closed handle, or anything that is not a device handle,
// gives QMP_E_INVALID_ARG (device handles are looked up as identifier handles are). REQUIRES: no
// other call of the handle runs or follows (end a waiting QmpWaitChanges with QmpCancelWait first).
QMP_API int32_t QmpCloseDevice(QMPDEVICE device);
// The device's interface version (0x0001004A).
QMP_API int32_t QmpDeviceVersion(QMPDEVICE device, uint32_t* version);

// Reads the value of the variable's identifier from the store into the variable (with its
// restrictions and access). Store results (-500, -508, ...) are passed through.
QMP_API int32_t QmpReadVariable(QMPDEVICE device, QMPHANDLE variable);
// The same for a PackedOID, giving the policy get package (free with PakFreeMemory).
QMP_API int32_t QmpReadPackage(QMPDEVICE device, const uint8_t* packedOid, uint32_t packedSize,
                       uint8_t** package, uint32_t* packageSize);
// Writes the variable (QMP_WRITE_QUIET: no change notices). The store's result, 0 on success.
#define QMP_WRITE_QUIET 0x1
QMP_API int32_t QmpWriteVariable(QMPDEVICE device, QMPHANDLE variable, uint32_t flags);
// Writes a policy set package / a group set package (as PakCreatePolicy*SetPackage make them).
// QMP_E_BAD_PACKAGE when the store cannot read it; otherwise 0 with *storeResult (and *index for
// the group: the failing variable) from the store.
QMP_API int32_t QmpWritePackage(QMPDEVICE device, const uint8_t* package, uint32_t size,
                        int32_t* storeResult);
QMP_API int32_t QmpWriteGroupPackage(QMPDEVICE device, const uint8_t* package, uint32_t size,
                             int32_t* storeResult, int32_t* index);
// Imports a signed base policy file (a Windows path, drive-letter or UNC). 0 with the store's
// *storeResult and, for a policy text error, the *line where reading stopped.
QMP_API int32_t QmpImportPolicyFile(QMPDEVICE device, const char* path, int32_t* storeResult,
                            uint32_t* line);
// One file-information item of the store (selector 48: the public key file's bytes). *needed gets
// the item's size; QMP_E_BUFFER_TOO_SMALL when it exceeds `size` (buffer may be null then).
QMP_API int32_t QmpGetFileInfo(QMPDEVICE device, uint16_t selector, void* buffer, uint32_t size,
                       uint32_t* needed);
// On a QMP_DEVICE_WATCH handle: waits until a change list is queued for the handle and takes it
// (a PolicyChangeList: u32 sequence, u16 count, entries of u16 kind, u16 n, n u32 arcs); free it
// with PakFreeMemory. The handle's queue starts when QmpOpenDevice opens it: changes made before
// are not reported, every change after is. QMP_E_CANCELLED when QmpCancelWait ended the wait.
// A list with a count of 0 (QMP_CHANGES_LOST_SIZE bytes) reports no change: lists were lost
// because the handle's queue was full or memory ran out, so any value may have changed since the
// lists before it. The caller re-reads everything it watches. It comes after every list it stands
// for and carries the number of the last one, so it also shows the gap in the sequence numbers.
#define QMP_CHANGES_LOST_SIZE 6
QMP_API int32_t QmpWaitChanges(QMPDEVICE device, uint8_t** list, uint32_t* size);
// Ends a running QmpWaitChanges of the handle, and every later one, with QMP_E_CANCELLED.
QMP_API int32_t QmpCancelWait(QMPDEVICE device);
// As QmpWaitChanges, without waiting: QMP_OK with *list null and *size 0 when no list is queued
// for the handle yet. REQUIRES: no QmpWaitChanges or QmpTakeChanges of the same handle runs.
QMP_API int32_t QmpTakeChanges(QMPDEVICE device, uint8_t** list, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif  // SUITE_LIB_POLICYLIB_POLICYLIB_H_
