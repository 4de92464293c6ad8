// The policy store driver's frame: the driver entry, the device \Device\REVozideRez with its link
// \DosDevices\REVozideRez and access list, the dispatch routines and the thirteen I/O controls
// that policylib speaks.
//
// Who may do what: handles of unprivileged openers are read-only (the device's access list gives
// Everyone read access only); such handles never receive the value of a variable marked hidden
// (GET_VALUE answers it unset, EXPORT_TEXT leaves it out). Files named by IMPORT_FILE and
// EXPORT_TEXT are opened by the client, with its own rights, and passed with the request.
#ifndef DRIVER_POLICY_FRAME_POLICY_DRIVER_H_
#define DRIVER_POLICY_FRAME_POLICY_DRIVER_H_

#include <cstdint>
#include <string_view>

#include "driver/policy/files/policy_store_files.h"
#include "driver/policy/frame/change_queue.h"
#include "driver/policy/store/policy_store.h"
#include "platform/kernel/kernel.h"

namespace policy {

inline constexpr char16_t kPolicyDeviceName[] = u"\\Device\\REVozideRez";
inline constexpr char16_t kPolicyLinkName[] = u"\\DosDevices\\REVozideRez";
inline constexpr char kPolicyLinkShortName[] = "REVozideRez";
inline constexpr char16_t kOtherDriverDevice[] = u"\\Device\\MVRT0";
inline constexpr uint32_t kOtherDriverControl = 0x7C400;

inline constexpr uint32_t kPolicyDeviceType = 0xA028;
inline constexpr uint32_t kPolicyDriverVersion = 0x0001004A;
inline constexpr uint32_t kEveryoneMask = 0x120089;

inline constexpr uint32_t IOCTL_POLICY_GET_VERSION = 0xA0282000;
inline constexpr uint32_t IOCTL_POLICY_GET_VALUE = 0xA0286006;
inline constexpr uint32_t IOCTL_POLICY_GET_VALUE_PLAIN = 0xA028600A;
inline constexpr uint32_t IOCTL_POLICY_SET_VALUE = 0xA028A00E;
inline constexpr uint32_t IOCTL_POLICY_IMPORT_FILE = 0xA028A010;
inline constexpr uint32_t IOCTL_POLICY_EXPORT_TEXT = 0xA0286014;
inline constexpr uint32_t IOCTL_POLICY_GET_FILE_INFO = 0xA0286018;
inline constexpr uint32_t IOCTL_POLICY_WAIT_CHANGE = 0xA028601C;
inline constexpr uint32_t IOCTL_POLICY_GET_CHANGES = 0xA0286022;
inline constexpr uint32_t IOCTL_POLICY_UNUSED = 0xA0286026;
inline constexpr uint32_t IOCTL_POLICY_FIND_OID = 0xA0286028;
inline constexpr uint32_t IOCTL_POLICY_NEXT_OID = 0xA028602C;
inline constexpr uint32_t IOCTL_POLICY_SET_VALUES = 0xA028A032;

// IMPORT_FILE / EXPORT_TEXT request.
inline constexpr uint32_t kFileRequestSize = 520;
inline constexpr uint32_t kFileModeTypeMask = 0x3;
inline constexpr uint32_t kFileModeStageOnly = 0x1000;
inline constexpr uint32_t kFileModeNoEffect = 0x2000;
inline constexpr uint32_t kMaxFilePathChars = 257;

inline constexpr uint32_t kMaxSetValuesRecords = 4096;

// GET_FILE_INFO selector bits.
inline constexpr uint16_t kInfoLengthOnly = 0x8000;
inline constexpr uint16_t kInfoStaged = 0x4000;

// The device extension.
struct PolicyDeviceExtension {
  platform::kernel::DEVICE_OBJECT* device;
  PolicyStore* store;
  PolicyStoreFiles* files;
  ChangeQueue* changeQueue;
};

// The driver entry: creates the device and link, restricts the access list, starts the store from
// the service key at `registry_path`, sets the dispatch routines, registers for shutdown and
// sends the other driver's control once (its absence is ignored). A failed start undoes it all and
// returns the start's result.
platform::kernel::NTSTATUS PolicyDriverEntry(platform::kernel::DRIVER_OBJECT* driver,
                                             std::u16string_view registry_path);

// The extension of the driver's device (tests).
PolicyDeviceExtension* PolicyExtensionOf(platform::kernel::DRIVER_OBJECT* driver);

}  // namespace policy

#endif  // DRIVER_POLICY_FRAME_POLICY_DRIVER_H_
