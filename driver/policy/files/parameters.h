// Where the policy store's files are: the string values under the driver's service key.
#ifndef DRIVER_POLICY_FILES_PARAMETERS_H_
#define DRIVER_POLICY_FILES_PARAMETERS_H_

#include <cstdint>
#include <string_view>

#include "platform/kernel/kernel.h"

namespace policy {
namespace files {

inline constexpr char16_t kDefaultBasePolicy[] = u"policy.bpf";
inline constexpr char16_t kDefaultIncrementalPolicy[] = u"policy.ipf";
inline constexpr char16_t kDefaultIncrementalBackup[] = u"policy.ipf.bak";
// Seconds without a load or import after which the memory kept from dropped policies is given
// back to the pool.
inline constexpr uint32_t kDefaultKeptMemoryIdleSeconds = 30;

// The files of one store, each in its device form ("\DosDevices\C:\..."). A path that could not
// be formed (a relative name with no directory to put it in) is empty; loading it then fails with
// "not loaded". `publicKeyPath` is empty when no key is configured.
struct PolicyFileParameters {
  PolicyFileParameters() = default;
  PolicyFileParameters(const PolicyFileParameters&) = delete;
  PolicyFileParameters& operator=(const PolicyFileParameters&) = delete;

  platform::kernel::WideString directory;  // as configured, ending in a backslash, or empty
  platform::kernel::WideString basePath;
  platform::kernel::WideString incrementalPath;
  platform::kernel::WideString backupPath;
  platform::kernel::WideString publicKeyPath;
  // Seconds without a load or import before the memory kept for the next load is given back; 0:
  // at once after each load.
  uint32_t keptMemoryIdleSeconds = kDefaultKeptMemoryIdleSeconds;
};

// Reads DefaultPath, BasePolicy, IncrementalPolicy, IncrementalPolicyBackup, PublicKey (strings)
// and KeptMemoryIdleSeconds (a REG_DWORD) from the "Parameters" subkey of the service key at `service_key_path` (a kernel registry path), or from
// the service key itself when that subkey does not open. A value counts only when the kernel
// layer's readStringValue takes it; otherwise its default applies. DefaultPath defaults to the
// folder of the service's ImagePath; a DefaultPath that is not a drive-letter, UNC or
// "\DosDevices\" path is ignored. A file name holding a backslash (or empty) is taken as it
// stands, any other is put in the directory.
// Results: 0; -509 when neither key opens or memory runs out. Thread-safe; PASSIVE_LEVEL.
int32_t readPolicyParameters(std::u16string_view service_key_path, PolicyFileParameters* out);

}  // namespace files
}  // namespace policy

#endif  // DRIVER_POLICY_FILES_PARAMETERS_H_
