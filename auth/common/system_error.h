// The system error text of the authentication agent and its client library: the system's message
// for an error code followed by " (0x%x)", in the caller's buffer.
#ifndef AUTH_COMMON_SYSTEM_ERROR_H_
#define AUTH_COMMON_SYSTEM_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace credwarden {

// Writes "<message> (0x<code>)" into `buffer` of `size` bytes; `code` 0 means the thread's last
// error. The text is empty when the system has no message for the code or when the message with
// 14 more characters does not fit. Returns `buffer`.
char* SystemErrorText(uint32_t code, char* buffer, size_t size);
// The same as a string (without the size limit).
std::string SystemErrorText(uint32_t code);

}  // namespace credwarden

#endif  // AUTH_COMMON_SYSTEM_ERROR_H_
