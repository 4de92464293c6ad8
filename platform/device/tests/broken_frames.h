// Test fixture: what a client of a device host may send that breaks the wire, or stops half way,
// for tests that throw such connections at a host (the toy driver's and the real policydrv's).
#ifndef PLATFORM_DEVICE_TESTS_BROKEN_FRAMES_H_
#define PLATFORM_DEVICE_TESTS_BROKEN_FRAMES_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/coding.h"
#include "platform/device/device.h"

namespace platform::device::testing {

// One frame on the wire: its body's length, then the body.
inline std::string Frame(const std::string& body) {
  std::string frame;
  AppendLE32(&frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

inline std::string OpenBody(uint32_t access = 0xC0000000u) {
  std::string body;
  AppendU8(&body, 1);
  AppendLE32(&body, access);
  AppendLE32(&body, 0x44);
  return body;
}

inline std::string RequestBody(uint32_t id, uint32_t code, uint32_t in_len, uint32_t out_len,
                               const std::string& input, uint8_t flags = 0) {
  std::string body;
  AppendU8(&body, 3);
  AppendLE32(&body, id);
  AppendLE32(&body, code);
  AppendLE32(&body, in_len);
  AppendLE32(&body, out_len);
  AppendU8(&body, flags);
  return body + input;
}

// What one connection sends before it closes, by name: frames cut anywhere, frames that break the
// wire's rules before and after the open, and requests the driver still holds when the handle
// goes. `answered` is a buffered control the driver answers at once, `held` one it keeps pending.
inline std::vector<std::pair<const char*, std::string>> BrokenFrames(uint32_t answered,
                                                                     uint32_t held) {
  const std::string open = Frame(OpenBody());
  const std::string ask = Frame(RequestBody(7, answered, 4, 8, "abcd"));
  std::string length_only;
  AppendLE32(&length_only, 100);
  std::string too_long;
  AppendLE32(&too_long, kMaxFrame + 1);
  return {
      {"nothing", ""},
      {"half a length", std::string("\x09\x00", 2)},
      {"a length and part of the body", length_only + "abc"},
      {"an empty frame", Frame("")},
      {"a frame over the limit", too_long + "x"},
      {"an unknown frame type", Frame(std::string("\x09", 1) + "xxxxxxxx")},
      {"a short open frame", Frame(OpenBody().substr(0, 5))},
      {"a request before the open", ask},
      {"half an open frame", open.substr(0, 7)},
      {"two opens", open + open},
      {"open, then half a request", open + ask.substr(0, ask.size() / 2)},
      {"open, then a request longer than it says",
       open + Frame(RequestBody(7, answered, 2, 8, "abcd"))},
      {"open, then a request shorter than it says",
       open + Frame(RequestBody(7, answered, 40, 8, "abcd"))},
      {"open, then a request that claims a descriptor",
       open + Frame(RequestBody(7, answered, 4, 8, "abcd", 1))},
      {"open, then a request with a huge output",
       open + Frame(RequestBody(7, answered, 4, 0xFFFFFFFFu, "abcd"))},
      {"open, then a request header alone",
       open + Frame(RequestBody(7, answered, 0, 0, "").substr(0, 12))},
      {"open, then a bad cancel", open + Frame(std::string("\x04\x01", 2))},
      {"open, a request and a cancel, closed before the replies",
       open + ask + Frame(std::string("\x04\0\0\0\0", 5))},
      {"open, then a request the driver holds", open + Frame(RequestBody(8, held, 0, 4, ""))},
      {"open, then requests the driver holds and half a frame",
       open + Frame(RequestBody(8, held, 0, 4, "")) + Frame(RequestBody(9, held, 0, 4, "")) +
           ask.substr(0, 9)},
  };
}

// A raw connection to the host's socket at `path`; -1 when it cannot be made.
inline int ConnectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on a new connection to `path` and closes it. False when no connection was made.
inline bool SendAndClose(const std::string& path, const std::string& bytes) {
  const int fd = ConnectRaw(path);
  if (fd < 0) return false;
  if (!bytes.empty()) {
    // The host may close first (a frame it refuses): what it did not take is of no account.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
  return true;
}

}  // namespace platform::device::testing

#endif  // PLATFORM_DEVICE_TESTS_BROKEN_FRAMES_H_
