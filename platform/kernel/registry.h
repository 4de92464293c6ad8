// Kernel support: the driver's registry helpers (service key, parameters, string values) over the
// registry layer.
#ifndef PLATFORM_KERNEL_REGISTRY_H_
#define PLATFORM_KERNEL_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/kernel/strings.h"
#include "platform/registry/registry.h"

namespace platform {
namespace kernel {

// ---- Registry -----------------------------------------------------------------------------------
// Keys are the registry layer's handles; paths are kernel registry paths,
// "\Registry\Machine\System\CurrentControlSet\Services\<name>" (or "\Registry\User\..."), matched
// ignoring case. Every function here is thread-safe and runs at PASSIVE_LEVEL.
using KernelKey = platform::HKEY;

// Opens `path` for reading; nullptr when it does not exist, cannot be read or is not a registry
// path. Close with closeKey.
KernelKey openKey(std::u16string_view path);
void closeKey(KernelKey key);

// Opens the service key at `service_key_path`, then its "Parameters" subkey; when that fails the
// service key itself. nullptr when the service key cannot be opened.
KernelKey openParametersKey(std::u16string_view service_key_path);

// The string value `name` of `key` into `buffer` (`capacity` characters, at least 1): REG_SZ, or
// REG_EXPAND_SZ without "%", whose data fit the 520-byte partial-information buffer (508 bytes of
// data: 253 characters and the terminating zero). At most capacity - 1 characters are copied and
// the text is terminated. False (buffer untouched) for a missing value, empty data, another type,
// a "%" in an expandable string, data too long, or text that is not in the active code page.
bool readStringValue(KernelKey key, std::u16string_view name, char16_t* buffer, size_t capacity);

// The REG_DWORD value `name` of `key` (exactly 4 bytes, little-endian) into `*out`. False (`*out`
// untouched) for a missing value, another type or another size.
bool readDwordValue(KernelKey key, std::u16string_view name, uint32_t* out);

// The service key's ImagePath up to and including its last backslash; empty when the value is
// missing (or not a string readStringValue takes) or holds no backslash. False only when memory
// runs out.
bool imageDirectory(KernelKey service_key, WideString* out);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_REGISTRY_H_
