// The exports of the event-console library: the settings read by EifInit, the table of live
// connection handles, the TCP connection of each, and the buffer file shared by all of them.
//
// Lock order: a handle's lock, then the buffer lock. The table lock is held only to look a handle
// up, add or remove it.
#include "suite/lib/eventconsole/eventconsole.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/net/net.h"
#include "suite/lib/eventconsole/event_cache.h"
#include "suite/lib/eventconsole/event_wire.h"
#include "suite/lib/eventconsole/settings.h"

struct EifConnectionTag {};  // never defined further: handles are numbers looked up in the table

namespace eventconsole {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 5000;

struct Connection {
  platform::Mutex mu;
  platform::ScopedFd fd GUARDED_BY(mu);
  Settings settings;  // fixed at creation
};

// Plain statics rather than leaked objects: the library may be unloaded, and its state goes with
// it.
platform::Mutex g_settings_mu;
Settings g_settings GUARDED_BY(g_settings_mu);

platform::Mutex g_table_mu;
std::map<uintptr_t, std::shared_ptr<Connection>> g_table GUARDED_BY(g_table_mu);
uintptr_t g_next_handle GUARDED_BY(g_table_mu) = 0;

// Guards every use of a buffer file in this process.
platform::Mutex g_buffer_mu;

std::shared_ptr<Connection> Find(EifHandle handle) {
  platform::MutexLock lock(&g_table_mu);
  auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_table.end() ? nullptr : it->second;
}

// The uid `user` names (a name or a number); false when it names none.
bool UserId(const std::string& user, uint32_t* uid) {
  if (user.empty()) return false;
  if (user.find_first_not_of("0123456789") == std::string::npos && user.size() <= 10) {
    const unsigned long long n = std::stoull(user);
    if (n > 0xFFFFFFFFull) return false;
    *uid = static_cast<uint32_t>(n);
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = found->pw_uid;
  return true;
}

// Whether events may go over `fd`: a console on another host, or a loopback one whose socket
// root or the configured console user owns. A refusal is logged.
bool TrustedConsole(int fd, const char* location, uint16_t port, const Settings& settings) {
  uint32_t owner = 0;
  const platform::net::PeerOwner found = platform::net::LoopbackPeerOwner(fd, &owner);
  if (found == platform::net::PeerOwner::kNotLoopback) return true;
  uint32_t allowed = 0;
  if (found == platform::net::PeerOwner::kFound &&
      (owner == 0 || (UserId(settings.console_user, &allowed) && owner == allowed))) {
    return true;
  }
  std::string line = "console " + std::string(location).substr(0, 255) + ":" +
                     std::to_string(port) + " refused: its socket belongs to " +
                     (found == platform::net::PeerOwner::kFound ? "uid " + std::to_string(owner)
                                                                : std::string("no known user")) +
                     ", not to root or the console user\n";
  platform::AppendLogLine(platform::MachinePath("log/eventconsole.log"), line);
  return false;
}

// A TCP connection to location:port within the timeout, to a console that may have the events;
// invalid when none of the addresses answers so.
platform::ScopedFd Connect(const char* location, uint16_t port, const Settings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(location, service.c_str(), &hints, &list) != 0 || list == nullptr) {
    return platform::ScopedFd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    platform::ScopedFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                   a->ai_protocol));
    if (!fd) continue;
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      if (::poll(&p, 1, kConnectTimeoutMs) == 1 &&
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        rc = 0;
      }
    }
    if (rc != 0) continue;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    timeval timeout{kSendTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!TrustedConsole(fd.get(), location, port, settings)) continue;
    return fd;
  }
  return platform::ScopedFd();
}

// Writes one event frame whole. On failure the connection is closed: what part of the frame
// went out is unknown, so nothing more may follow it on that connection.
bool SendFrame(Connection* c, const std::string& event) REQUIRES(c->mu) {
  if (!c->fd) return false;
  std::string frame = EncodeEventFrame(event);
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(c->fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      c->fd.reset();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Sends the buffered events oldest first; see EifFlushEvents.
int Flush(Connection* c) REQUIRES(c->mu) {
  if (!c->settings.buffer_events) return 0;
  platform::MutexLock lock(&g_buffer_mu);
  EventCache cache(BufferPath(c->settings), c->settings.buffer_max_bytes);
  std::vector<std::string> events = cache.Load();
  if (events.empty()) return 0;
  size_t sent = 0;
  while (sent < events.size() && SendFrame(c, events[sent])) ++sent;
  if (sent > 0) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(sent));
    cache.Store(events);
  }
  return events.empty() ? static_cast<int>(sent) : -1;
}

}  // namespace
}  // namespace eventconsole

using namespace eventconsole;  // NOLINT: the exports are the library's C face

extern "C" {

int EifInit(const char* config_path) {
  Settings settings;
  bool ok = false;
  if (config_path != nullptr && config_path[0] != '\0') {
    std::ifstream in(config_path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string path(config_path);
      size_t slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
      ok = !in.bad() && ParseSettings(text, dir, &settings);
      if (!ok) settings = Settings();
    }
  }
  platform::MutexLock lock(&g_settings_mu);
  g_settings = settings;
  return ok ? 0 : -1;
}

EifHandle EifCreateHandle(const char* location, uint16_t port, int mode, int transport) {
  if (location == nullptr || location[0] == '\0' || port == 0 || mode != EIF_MODE_CONNECTION ||
      transport != EIF_TRANSPORT_TCP) {
    return nullptr;
  }
  auto c = std::make_shared<Connection>();
  {
    platform::MutexLock lock(&g_settings_mu);
    c->settings = g_settings;
  }
  {
    platform::MutexLock lock(&c->mu);
    c->fd = Connect(location, port, c->settings);
    if (!c->fd && !c->settings.buffer_events) return nullptr;
  }
  platform::MutexLock lock(&g_table_mu);
  uintptr_t id = ++g_next_handle;
  g_table[id] = std::move(c);
  return reinterpret_cast<EifHandle>(id);
}

int EifFlushEvents(EifHandle handle) {
  std::shared_ptr<Connection> c = Find(handle);
  if (c == nullptr) return -1;
  platform::MutexLock lock(&c->mu);
  return Flush(c.get());
}

int EifPutEvent(EifHandle handle, const char* text) {
  std::shared_ptr<Connection> c = Find(handle);
  if (c == nullptr || text == nullptr) return -1;
  std::string event(text, ::strnlen(text, EIF_MAX_EVENT_SIZE + 1));
  if (event.size() > EIF_MAX_EVENT_SIZE) return -1;
  platform::MutexLock lock(&c->mu);
  // Buffered events go first; when they cannot, this one waits behind them.
  if (Flush(c.get()) >= 0 && SendFrame(c.get(), event)) return 0;
  if (!c->settings.buffer_events) return -1;
  platform::MutexLock buffer_lock(&g_buffer_mu);
  EventCache cache(BufferPath(c->settings), c->settings.buffer_max_bytes);
  return cache.Append(event) ? 1 : -1;
}

void EifDestroyHandle(EifHandle handle) {
  std::shared_ptr<Connection> c;
  {
    platform::MutexLock lock(&g_table_mu);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end()) return;
    c = std::move(it->second);
    g_table.erase(it);
  }
  platform::MutexLock lock(&c->mu);
  c->fd.reset();
}

}  // extern "C"
