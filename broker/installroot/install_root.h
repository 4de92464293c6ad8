// Finding the suite's install root and loading the exception hook from it. Linked by msgbroker and
// xfrsvc, which both load exchook at start and never call it.
#ifndef BROKER_INSTALLROOT_INSTALL_ROOT_H_
#define BROKER_INSTALLROOT_INSTALL_ROOT_H_

#include <cstddef>

#include "platform/registry/registry.h"

// Size of the path buffers of the lookup, with the terminating NUL (MAX_PATH).
inline constexpr size_t kInstallRootPathBytes = 260;

// Registry places of the lookup, all under HKEY_LOCAL_MACHINE.
inline constexpr const char kSuiteKey[] = "SOFTWARE\\Quillmoor\\Morvask";
inline constexpr const char kInstallRootValue[] = "InstallationRootDirectory";
inline constexpr const char kAgentServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\MVMA";
inline constexpr const char kAgentServiceImageValue[] = "ImagePath";
inline constexpr const char kRunServicesKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";
inline constexpr const char kAgentRunServicesValue[] = "Morvask Management Agent";
inline constexpr const char kExceptionHookName[] = "exchook.dll";

// Reads a path-like text value into `buffer` (`buffer_size` bytes with room for the NUL). A text
// that begins with a double quote loses it and is cut at the next one, so a quoted program path
// followed by arguments yields the bare path. The value's type is not checked, and a value stored
// without its terminating NUL is read as far as it goes. False for a null buffer, a missing key or
// value, an empty text, or a text that does not fit with its NUL.
bool ReadRegistryPath(platform::HKEY root, const char* subkey, const char* value_name,
                      char* buffer, size_t buffer_size);

// Fills `buffer` (kInstallRootPathBytes) with the folder that holds exchook: the install root's
// "Common" folder, or, when the install root is not set, the management agent's own folder (from
// its service image path on Windows NT, from its RunServices command line on Windows 9x or when the
// version query fails), ending with a backslash. A source whose path would not fit the buffer
// counts as missing. False when no source gives a path.
bool InstallRootLookup(char* buffer);

// Loads exchook.dll from the folder InstallRootLookup gives. Nothing in it is called and it is
// never freed; every failure is ignored (the program runs without the hook).
void LoadExceptionHook();

#endif  // BROKER_INSTALLROOT_INSTALL_ROOT_H_
