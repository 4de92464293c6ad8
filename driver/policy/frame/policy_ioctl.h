// The policy store device as its clients see it: names, I/O control codes and the constants of
// their buffers (all integers little-endian). Needs nothing of the driver itself, so a client
// library can include it alone.
#ifndef DRIVER_POLICY_FRAME_POLICY_IOCTL_H_
#define DRIVER_POLICY_FRAME_POLICY_IOCTL_H_

#include <cstdint>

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

// IMPORT_FILE / EXPORT_TEXT request: u32 mode, then the path in 516 bytes of wide characters.
// The client opens the file itself and passes it with the request (DeviceIoControlWithFile:
// for reading with IMPORT_FILE, for writing with EXPORT_TEXT); the path must name that same file.
// Without it the output's result is -480.
inline constexpr uint32_t kFileRequestSize = 520;
inline constexpr uint32_t kFileModeTypeMask = 0x3;
inline constexpr uint32_t kFileModeStageOnly = 0x1000;
inline constexpr uint32_t kFileModeNoEffect = 0x2000;
inline constexpr uint32_t kMaxFilePathChars = 257;

inline constexpr uint32_t kMaxSetValuesRecords = 4096;

// A change list with no entries (6 bytes: u32 sequence, u16 count 0) is never a change: it is the
// mark a handle's queue gets when lists were dropped because the queue was full (or memory ran
// out). It stands after every list it replaces and carries the number of the last one dropped, so
// the sequence numbers before it show the gap. A client that takes it has lost changes and
// re-reads what it watches.
inline constexpr uint32_t kLostListsMarkSize = 6;

// GET_FILE_INFO selector bits.
inline constexpr uint16_t kInfoLengthOnly = 0x8000;
inline constexpr uint16_t kInfoStaged = 0x4000;

}  // namespace policy

#endif  // DRIVER_POLICY_FRAME_POLICY_IOCTL_H_
