// Message texts for the detail values of the transfer error store: the system error codes below
// 12001 that the transfer libraries keep (file, share and memory failures) and the internet client
// codes from 12001 up that srvlink keeps for HTTP failures (12030, connection aborted, among them).
// The transfer service puts the value and this text into its contact-failure alert.
#ifndef TRANSFER_COMMON_XFR_ERROR_TEXT_H_
#define TRANSFER_COMMON_XFR_ERROR_TEXT_H_

#include <cstdint>
#include <string>

namespace xfr {

// Internet client error codes that srvlink stores as detail.
inline constexpr uint32_t kInetErrorBase = 12000;
inline constexpr uint32_t kInetOutOfHandles = 12001;
inline constexpr uint32_t kInetTimeout = 12002;
inline constexpr uint32_t kInetInternalError = 12004;
inline constexpr uint32_t kInetInvalidUrl = 12005;
inline constexpr uint32_t kInetUnrecognizedScheme = 12006;
inline constexpr uint32_t kInetNameNotResolved = 12007;
inline constexpr uint32_t kInetInvalidOption = 12009;
inline constexpr uint32_t kInetLoginFailure = 12015;
inline constexpr uint32_t kInetOperationCancelled = 12017;
inline constexpr uint32_t kInetIncorrectHandleState = 12019;
inline constexpr uint32_t kInetCannotConnect = 12029;
inline constexpr uint32_t kInetConnectionAborted = 12030;
inline constexpr uint32_t kInetConnectionReset = 12031;
inline constexpr uint32_t kInetCertDateInvalid = 12037;
inline constexpr uint32_t kInetCertNameInvalid = 12038;
inline constexpr uint32_t kInetClientCertNeeded = 12044;
inline constexpr uint32_t kInetInvalidCa = 12045;
inline constexpr uint32_t kInetHeaderNotFound = 12150;
inline constexpr uint32_t kInetInvalidServerResponse = 12152;
inline constexpr uint32_t kInetSecureChannelError = 12157;
inline constexpr uint32_t kInetCertInvalid = 12169;
inline constexpr uint32_t kInetCertRevoked = 12170;

// The message text of `value` as the system's message table gave it: one or more sentences ending
// in "\r\n". Empty when the value has no text. Thread-safe.
std::string XfrErrorMessageText(uint32_t value);

}  // namespace xfr

#endif  // TRANSFER_COMMON_XFR_ERROR_TEXT_H_
