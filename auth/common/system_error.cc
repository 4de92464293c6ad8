#include "auth/common/system_error.h"

#include <cstdio>
#include <cstring>

#include "platform/base/base.h"

namespace credwarden {

std::string SystemErrorText(uint32_t code) {
  if (code == 0) code = platform::GetLastError();
  const char* message = platform::SystemMessageText(code);
  if (message == nullptr) return "";
  char hex[16];
  std::snprintf(hex, sizeof hex, " (0x%x)", code);
  return std::string(message) + hex;
}

char* SystemErrorText(uint32_t code, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  if (code == 0) code = platform::GetLastError();
  const char* message = platform::SystemMessageText(code);
  if (message == nullptr || std::strlen(message) + 14 > size) return buffer;
  std::snprintf(buffer, size, "%s (0x%x)", message, code);
  return buffer;
}

}  // namespace credwarden
