#include "platform/net/net.h"

#include <fcntl.h>
#include <poll.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

std::string CanonicalName(const std::string& name) {
  if (name.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    return std::string();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  return list->ai_canonname != nullptr ? list->ai_canonname : std::string();
}

bool InterfaceIPv4Addresses(bool with_loopback, std::vector<std::string>* addresses) {
  addresses->clear();
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(interfaces, &::freeifaddrs);
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (!with_loopback && IsLoopbackIPv4(text)) continue;
    if (std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  return true;
}

bool IsLoopbackIPv4(const std::string& dotted) {
  in_addr ip{};
  return ::inet_pton(AF_INET, dotted.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127;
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

namespace {

// A dotted IPv4 or an IPv6 text address with its port; false when the text is neither.
bool ParseAddress(const std::string& ip, int port, sockaddr_storage* addr) {
  *addr = sockaddr_storage{};
  if (port < 0 || port > 0xFFFF) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  return false;
}

PeerOwner OwnerOfPeer(const sockaddr_storage& mine, const sockaddr_storage& peer, uint32_t* uid,
                      int wait_ms);

}  // namespace

PeerOwner LoopbackPeerOwnerOf(const std::string& own_ip, int own_port, const std::string& peer_ip,
                              int peer_port, uint32_t* uid, int wait_ms) {
  sockaddr_storage mine, peer;
  if (!ParseAddress(own_ip, own_port, &mine) || !ParseAddress(peer_ip, peer_port, &peer) ||
      mine.ss_family != peer.ss_family) {
    return PeerOwner::kUnknown;
  }
  return OwnerOfPeer(mine, peer, uid, wait_ms);
}

PeerOwner LoopbackPeerOwner(int fd, uint32_t* uid, int wait_ms) {
  sockaddr_storage mine{}, peer{};
  socklen_t mine_size = sizeof mine, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return PeerOwner::kUnknown;
  }
  return OwnerOfPeer(mine, peer, uid, wait_ms);
}

namespace {

PeerOwner OwnerOfPeer(const sockaddr_storage& mine, const sockaddr_storage& peer, uint32_t* uid,
                      int wait_ms) {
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

}  // namespace

// ---- Readiness of a descriptor as a handle ----------------------------------------------------

namespace {

class Selector {
 public:
  Selector() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
    thread_.detach();  // lives for the process
  }

  bool Select(int fd, HANDLE event, uint32_t what) {
    std::lock_guard<std::mutex> lock(mu_);
    watched_[fd] = {event, what};
    Wake();
    return true;
  }

  void Cancel(int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    watched_.erase(fd);
    Wake();
    // The watcher may be in a poll that includes `fd`: wait until it has begun a new round.
    const uint64_t round = round_;
    cv_.wait(lock, [&] { return round_ != round || !polling_; });
  }

 private:
  struct Watch {
    HANDLE event;
    uint32_t what;
  };

  void Wake() {
    const char c = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        for (const auto& [fd, w] : watched_) {
          short events = 0;
          if (w.what & kSelectRead) events |= POLLIN;
          if (w.what & kSelectWrite) events |= POLLOUT;
          fds.push_back({fd, events, 0});
        }
        ++round_;
        polling_ = true;
        cv_.notify_all();
      }
      const int n = ::poll(fds.data(), fds.size(), -1);
      std::lock_guard<std::mutex> lock(mu_);
      polling_ = false;
      cv_.notify_all();
      if (n <= 0) continue;
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = watched_.find(fds[i].fd);
        if (it == watched_.end()) continue;
        SetEvent(it->second.event);
        watched_.erase(it);  // one signal per selection
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Watch> watched_;
  uint64_t round_ = 0;
  bool polling_ = false;
  std::thread thread_;
};

Selector& TheSelector() {
  static Selector* selector = new Selector();
  return *selector;
}

}  // namespace

bool SelectEvent(int descriptor, HANDLE event, uint32_t what) {
  if (descriptor < 0 || event == nullptr || (what & (kSelectRead | kSelectWrite)) == 0) return false;
  return TheSelector().Select(descriptor, event, what);
}

void CancelSelectEvent(int descriptor) {
  if (descriptor < 0) return;
  TheSelector().Cancel(descriptor);
}

}  // namespace net
}  // namespace platform
