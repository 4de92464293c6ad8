// Where the host identity comes from: the machine's names and addresses. One narrow interface so
// the identity rules run on fixtures in tests and on the running system otherwise.
#ifndef TRANSFER_XFRAPI_HOST_SYSTEM_H_
#define TRANSFER_XFRAPI_HOST_SYSTEM_H_

#include <string>
#include <vector>

namespace xfrapi {

class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The NetBIOS (WINS) computer name from the network library. There is no such source here:
  // the real system answers empty, and the identity falls back to the computer name.
  virtual std::string NetworkComputerName() = 0;
  // The system's computer name (the host name's first label).
  virtual std::string ComputerName() = 0;
  // False when the name service cannot be used at all (the DNS name and addresses stay empty).
  // Otherwise the host name's canonical name (empty when unknown) and its IPv4 addresses in
  // dotted form, in the order the system gives them.
  virtual bool LookUpHost(std::string* canonical_name, std::vector<std::string>* addresses) = 0;
};

// The running system: gethostname, getaddrinfo with the canonical name, and the interfaces'
// addresses (getifaddrs) when the host name resolves only to loopback addresses.
HostSystem* RealHostSystem();

// The source the library uses (RealHostSystem unless replaced). Not thread-safe against
// XfrInitialize; for tests.
HostSystem* CurrentHostSystem();
void SetHostSystemForTesting(HostSystem* system);  // null restores the real one

}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_HOST_SYSTEM_H_
