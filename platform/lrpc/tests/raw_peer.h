// Test support: a peer that speaks to an RPC server over a bare socket, to send what a well-behaved
// client never would (malformed, early or several frames at once) and to read at its own pace.
#ifndef PLATFORM_LRPC_TESTS_RAW_PEER_H_
#define PLATFORM_LRPC_TESTS_RAW_PEER_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lrpc/lrpc.h"

namespace platform::lrpc::raw_peer {

// Connects to the endpoint's socket; -1 when it cannot.
inline int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes; false when the connection ends or fails first.
inline bool RecvAll(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Appends a bind frame for `id` with no association key.
inline void AppendBindFrame(Writer* w, const InterfaceId& id) {
  w->U32(1 + 16 + 2 + 2 + 16);
  w->U8(1);
  w->Raw(id.uuid.data(), 16);
  w->U16(id.major);
  w->U16(id.minor);
  uint8_t zero[16] = {};
  w->Raw(zero, 16);
}

// Appends a request frame for procedure `procnum` whose input is the one 32-bit value `arg`.
inline void AppendRequestFrame(Writer* w, uint32_t procnum, uint32_t arg) {
  w->U32(1 + 4 + 4);
  w->U8(3);
  w->U32(procnum);
  w->U32(arg);
}

inline std::vector<uint8_t> BindFrame(const InterfaceId& id) {
  Writer w;
  AppendBindFrame(&w, id);
  return w.data();
}

}  // namespace platform::lrpc::raw_peer

#endif  // PLATFORM_LRPC_TESTS_RAW_PEER_H_
