// The running system's names and addresses. This is the one file of the library that asks the
// operating system's name service directly.
#include "transfer/xfrapi/host_system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace xfrapi {
namespace {

bool IsLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string Dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class LinuxHostSystem : public HostSystem {
 public:
  std::string NetworkComputerName() override { return {}; }

  std::string ComputerName() override {
    std::string name = HostName();
    return name.substr(0, name.find('.'));
  }

  bool LookUpHost(std::string* canonical_name, std::vector<std::string>* addresses) override {
    canonical_name->clear();
    addresses->clear();
    std::string host = HostName();
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* answer = nullptr;
    bool loopback_only = true;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) == 0) {
      std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(answer, freeaddrinfo);
      if (answer->ai_canonname != nullptr) *canonical_name = answer->ai_canonname;
      for (addrinfo* a = answer; a != nullptr; a = a->ai_next) {
        const in_addr& ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        if (!IsLoopback(ip)) loopback_only = false;
        std::string text = Dotted(ip);
        bool seen = false;
        for (const auto& s : *addresses) seen = seen || s == text;
        if (!text.empty() && !seen) addresses->push_back(text);
      }
    }
    if (!loopback_only) return true;
    // Hosts files often name the machine with a loopback address only: take the interfaces'.
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return true;
    std::vector<std::string> found;
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const in_addr& ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (!IsLoopback(ip)) found.push_back(Dotted(ip));
    }
    freeifaddrs(interfaces);
    if (!found.empty()) *addresses = found;
    return true;
  }
};

std::atomic<HostSystem*> g_test_system{nullptr};

}  // namespace

HostSystem* RealHostSystem() {
  static LinuxHostSystem* real = new LinuxHostSystem;
  return real;
}

HostSystem* CurrentHostSystem() {
  HostSystem* s = g_test_system.load();
  return s != nullptr ? s : RealHostSystem();
}

void SetHostSystemForTesting(HostSystem* system) { g_test_system.store(system); }

}  // namespace xfrapi
