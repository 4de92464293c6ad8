// Kernel support: the NTSTATUS codes that the kernel layer and the driver's code return.
#ifndef PLATFORM_KERNEL_STATUS_H_
#define PLATFORM_KERNEL_STATUS_H_

#include <cstdint>

namespace platform {
namespace kernel {

// ---- Status codes -------------------------------------------------------------------------------
using NTSTATUS = int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// This code and STATUS_TIMEOUT are positive, so NT_SUCCESS accepts both. Code that must tell a
// finished request from a waiting one has to compare with STATUS_PENDING itself.
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// From here on the codes have their top bit set and do not fit a positive int32_t, so each is
// written as unsigned and cast to a negative number: 0x80000005 becomes -2147483643.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);

// Looks at the sign alone. STATUS_TIMEOUT (258) therefore passes, while the codes starting with
// 0x8, such as STATUS_NO_MORE_FILES, fail just like those starting with 0xC. Callers that treat
// the end of a listing or a cut-off result as normal must test for those codes before using this.
inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_STATUS_H_
