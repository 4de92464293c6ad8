// A host system with fixed names and addresses, installed for the life of the object.
#ifndef TRANSFER_XFRAPI_TESTS_FAKE_HOST_SYSTEM_H_
#define TRANSFER_XFRAPI_TESTS_FAKE_HOST_SYSTEM_H_

#include <string>
#include <vector>

#include "transfer/xfrapi/host_system.h"

namespace xfrapi {
namespace testing {

class FakeHostSystem : public HostSystem {
 public:
  FakeHostSystem() { SetHostSystemForTesting(this); }
  ~FakeHostSystem() override { SetHostSystemForTesting(nullptr); }

  std::string NetworkComputerName() override { return network_name; }
  std::string ComputerName() override { return computer_name; }
  bool LookUpHost(std::string* canonical, std::vector<std::string>* addresses) override {
    *canonical = canonical_name;
    *addresses = address_list;
    return name_service;
  }

  std::string network_name;
  std::string computer_name = "WS1";
  std::string canonical_name = "ws1.corp.example";
  std::vector<std::string> address_list = {"10.0.0.5"};
  bool name_service = true;
};

}  // namespace testing
}  // namespace xfrapi

#endif  // TRANSFER_XFRAPI_TESTS_FAKE_HOST_SYSTEM_H_
