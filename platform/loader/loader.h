// Shared libraries under their Windows names. The system loads its plug-ins and outside libraries
// by names such as "exchook.dll"; here such a name finds "libexchook.so" or "exchook.so" (file
// names compared case-insensitively) in the configured library folders:
//   1. each absolute folder of MORVASK_LIBRARY_PATH (colon-separated; empty and relative entries
//      are skipped, so the current directory is never searched),
//   2. the folder of the running program.
// A name is only ever a plain file name: LoadLibrary refuses any name that holds a path, so a
// library named by a policy value or a message cannot reach outside those folders. Callers that
// resolved a folder themselves (an install root's "Common" folder) use LoadLibraryAt.
//
// Built-in libraries stand in for system libraries that the code asks for by name; they are
// found before any file. One is always there: "KERNEL32.DLL", whose "RegisterServiceProcess"
// (process id (0 or the caller's), type 1 register / 0 unregister) -> 1) exists on the Windows
// 9x flavor only (platform/version), as on the real systems. Nothing ends a process at log-off
// here, so it only records the state (ServiceProcessRegistered).
//
// Resources. A library (or the program) may carry resources: strings, dialog templates,
// bitmaps and icons, compiled at build time from a resource script (platform/ui/rc/mvrc.cc
// documents the script; the CMake function mv_resources attaches one to a target). They travel
// inside the file as an ELF note ("Morvask", type 0x5253564D) in a loaded segment, which the
// loader finds through the program headers: no symbol is added, so a library's export list stays
// exactly its API. Resources are numbered (no named resources); a string is one resource of type
// RT_STRING under its own number (not Windows' blocks of 16), kept as UTF-8.
//
// All functions are thread-safe. Failures set the thread's last error (platform/base/base.h).
#ifndef PLATFORM_LOADER_LOADER_H_
#define PLATFORM_LOADER_LOADER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct LoadedModuleTag;
// A loaded library; nullptr on failure.
using HMODULE = LoadedModuleTag*;

// Loads a library by its plain (Windows) name. A ".dll" ending is dropped before matching; a name
// without any extension is taken as if ".dll" were given. Loading a library that is already loaded
// returns the same module and adds one reference.
// Failures (nullptr): ERROR_INVALID_NAME for an empty name or one holding '/', '\\' or ':' or
// starting with '.'; ERROR_MOD_NOT_FOUND when no folder holds it, or when the file found is not a
// loadable library (the host's message goes to LastLoaderErrorText()).
HMODULE LoadLibrary(const char* name);

// Loads the library at an absolute host path. When no file has that exact path, the last
// component is matched as LoadLibrary matches a name, within that folder only (so
// "/opt/suite/Common/exchook.dll" finds /opt/suite/Common/libexchook.so).
// Failures: ERROR_INVALID_NAME for a relative or empty path, ERROR_MOD_NOT_FOUND otherwise.
HMODULE LoadLibraryAt(const std::string& host_path);

// Address of the exported symbol `name`; nullptr with ERROR_PROC_NOT_FOUND when it has none,
// ERROR_INVALID_HANDLE for a module that is not loaded. The caller casts it to the function type
// it expects (reinterpret_cast).
void* GetProcAddress(HMODULE module, const char* name);

// Drops one reference; the library is unloaded with the last (unless someone else, a host's own
// dlopen, holds it too). False with ERROR_INVALID_HANDLE for a module that is not loaded or that
// holds no reference of ours (one that GetModuleHandleExA handed out without a reference).
bool FreeLibrary(HMODULE module);

// Host path of the library behind `module`, or of the running program for nullptr. Empty with
// ERROR_INVALID_HANDLE for a module that is not loaded.
std::string GetModuleFileName(HMODULE module);

// Host path of the shared library (or program) whose code or data holds `address`: how a library
// finds its own file, as a Windows DLL kept the module handle its entry point was given. Empty
// with ERROR_INVALID_HANDLE when no loaded file holds the address.
std::string GetModuleFileNameOfAddress(const void* address);

// The folders LoadLibrary searches, in order (read from the environment at each call).
std::vector<std::string> LibrarySearchPath();

// The host loader's message for the last failed load on this thread ("" when none).
std::string LastLoaderErrorText();

// Registers a built-in library under `name` (matched case-insensitively, with or without ".dll")
// exporting `symbols`. Replaces an earlier registration of the same name (the standard KERNEL32
// too); modules already
// loaded from the earlier one keep their symbols. Passing no symbols removes the registration.
void RegisterBuiltinLibrary(const std::string& name, std::map<std::string, void*> symbols);

// ---- The module that holds an address -------------------------------------------------------
inline constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS (the only form here): the module of the loaded
// file (library or program) whose segments hold `address`, as a library finds its own module
// from one of its functions. A file that was loaded otherwise than through LoadLibrary (linked
// in, or by a host's own dlopen) gets a module too. Without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the module gains one reference that keeps the
// library loaded (FreeLibrary it); with it, none: the library goes when whoever loaded it lets it
// go, and the module is valid only as long as the library stays loaded, as on Windows.
// FALSE with ERROR_INVALID_PARAMETER (no FROM_ADDRESS flag, no output) or ERROR_MOD_NOT_FOUND
// (no loaded file holds the address).
bool GetModuleHandleExA(uint32_t flags, const void* address, HMODULE* module);

// ---- Resources ------------------------------------------------------------------------------
// Resource names and types are numbers passed as pointers, as Windows passes them.
inline const char* MAKEINTRESOURCEA(uint16_t id) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(id));
}
inline bool IS_INTRESOURCE(const char* name) {
  return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}
inline constexpr uint16_t kResourceTypeBitmap = 2;
inline constexpr uint16_t kResourceTypeIcon = 3;
inline constexpr uint16_t kResourceTypeDialog = 5;
inline constexpr uint16_t kResourceTypeString = 6;
inline const char* const RT_BITMAP = MAKEINTRESOURCEA(kResourceTypeBitmap);
inline const char* const RT_ICON = MAKEINTRESOURCEA(kResourceTypeIcon);
inline const char* const RT_DIALOG = MAKEINTRESOURCEA(kResourceTypeDialog);
inline const char* const RT_STRING = MAKEINTRESOURCEA(kResourceTypeString);

inline constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

struct ResourceEntry;
// One resource of one module; valid while the module stays loaded.
using HRSRC = const ResourceEntry*;
// The resource's bytes, in the module's memory (read-only); valid while the module stays loaded.
using HGLOBAL = const void*;

// Finds resource `name` of `type` (both numbers, MAKEINTRESOURCEA) in `module` (nullptr: the
// program). Null with ERROR_INVALID_HANDLE (a module that is not loaded or a built-in one),
// ERROR_RESOURCE_DATA_NOT_FOUND (the file carries no resources, or they are malformed),
// ERROR_RESOURCE_TYPE_NOT_FOUND (no resource of that type), ERROR_RESOURCE_NAME_NOT_FOUND (none
// of that number, or a name that is not a number).
HRSRC FindResourceA(HMODULE module, const char* name, const char* type);
// The resource's bytes; null with ERROR_INVALID_HANDLE when `resource` is not one of `module`'s.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
inline const void* LockResource(HGLOBAL data) { return data; }
// The resource's size in bytes; 0 with ERROR_INVALID_HANDLE when it is not one of `module`'s.
uint32_t SizeofResource(HMODULE module, HRSRC resource);

// Whether this process is registered as a service process through the built-in KERNEL32's
// RegisterServiceProcess.
bool ServiceProcessRegistered();

}  // namespace platform

#endif  // PLATFORM_LOADER_LOADER_H_
