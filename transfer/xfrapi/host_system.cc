// The running system's names and addresses, from platform/net: the host name, its canonical name
// and addresses, and the interfaces' addresses.
#include "transfer/xfrapi/host_system.h"

#include <atomic>

#include "platform/net/net.h"

namespace xfrapi {
namespace {

std::string HostName() {
  std::string name;
  platform::net::GetLocalHostName(&name);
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
    *canonical_name = platform::net::CanonicalName(host);
    platform::net::ResolveIPv4(host, addresses);
    for (const std::string& a : *addresses) {
      if (!platform::net::IsLoopbackIPv4(a)) return true;
    }
    // Hosts files often name the machine with a loopback address only: take the interfaces'.
    std::vector<std::string> found;
    if (platform::net::InterfaceIPv4Addresses(false, &found) && !found.empty()) {
      *addresses = found;
    }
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
