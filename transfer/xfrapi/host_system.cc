// The running system's names and addresses: the host name and its addresses from platform/net;
// the canonical name and the interfaces' addresses, which that layer does not give, asked here.
#include "transfer/xfrapi/host_system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>

#include "platform/net/net.h"

namespace xfrapi {
namespace {

bool IsLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string Dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
}

std::string HostName() {
  std::string name;
  platform::net::GetLocalHostName(&name);
  return name;
}

std::string CanonicalName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0) return {};
  std::string name = answer->ai_canonname != nullptr ? answer->ai_canonname : "";
  freeaddrinfo(answer);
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
    *canonical_name = CanonicalName(host);
    platform::net::ResolveIPv4(host, addresses);
    bool loopback_only = true;
    for (const std::string& a : *addresses) {
      in_addr ip{};
      if (inet_pton(AF_INET, a.c_str(), &ip) == 1 && !IsLoopback(ip)) loopback_only = false;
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
