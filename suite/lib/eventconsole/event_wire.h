// One event on the wire between the event-console library and a console: a 32-bit little-endian
// byte count, then the event's bytes.
#ifndef SUITE_LIB_EVENTCONSOLE_EVENT_WIRE_H_
#define SUITE_LIB_EVENTCONSOLE_EVENT_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/coding.h"

namespace eventconsole {

inline constexpr size_t kFrameHeaderSize = 4;

inline std::string EncodeEventFrame(std::string_view event) {
  std::string frame;
  platform::AppendLE32(&frame, static_cast<uint32_t>(event.size()));
  platform::AppendBytes(&frame, event.data(), event.size());
  return frame;
}

}  // namespace eventconsole

#endif  // SUITE_LIB_EVENTCONSOLE_EVENT_WIRE_H_
