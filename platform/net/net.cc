#include "platform/net/net.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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
