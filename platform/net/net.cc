#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace platform {
namespace net {

bool GetLocalHostName(std::string* name) {
  name->clear();
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
  *name = buffer;
  return !name->empty();
}

bool ResolveIPv4(const std::string& name, std::vector<std::string>* addresses) {
  addresses->clear();
  if (name.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  return !addresses->empty();
}

std::string LocalHostFirstIPv4() {
  std::string host;
  std::vector<std::string> addresses;
  if (!GetLocalHostName(&host) || !ResolveIPv4(host, &addresses)) return std::string();
  return addresses.front();
}

namespace {

// An address and port as /proc/net/tcp and tcp6 print them: the address as its 32-bit words in
// the host's byte order ("%08X" each), a colon, the port as "%04X".
std::string ProcHex(const sockaddr_storage& addr) {
  char text[48];
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    uint32_t word;
    std::memcpy(&word, &a.sin_addr, 4);
    std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(a.sin_port));
    return text;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  uint32_t words[4];
  std::memcpy(words, &a.sin6_addr, 16);
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                words[3], ntohs(a.sin6_port));
  return text;
}

bool IsLoopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
}

std::string ReadProc(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool FindTcpSocketOwner(const std::string& table, const std::string& local_hex,
                        const std::string& remote_hex, uint32_t* uid) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long owner = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
      continue;
    }
    if (local == local_hex && remote == remote_hex) {
      *uid = static_cast<uint32_t>(owner);
      return true;
    }
  }
  return false;
}

PeerOwner LoopbackPeerOwner(int fd, uint32_t* uid, int wait_ms) {
  sockaddr_storage mine{}, peer{};
  socklen_t mine_size = sizeof mine, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return PeerOwner::kUnknown;
  }
  if (!IsLoopback(peer)) return PeerOwner::kNotLoopback;
  // The peer's socket: its local end is our peer, its remote end is us.
  const std::string local = ProcHex(peer), remote = ProcHex(mine);
  const char* table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (FindTcpSocketOwner(ReadProc(table), local, remote, uid)) return PeerOwner::kFound;
    if (std::chrono::steady_clock::now() >= deadline) return PeerOwner::kUnknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace net
}  // namespace platform
