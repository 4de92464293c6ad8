// Test support for the user selection dialog: a fixed network behind the built-in NETAPI32.
#ifndef AGENTUI_TESTS_NETWORK_H_
#define AGENTUI_TESTS_NETWORK_H_

#include <memory>

#include "platform/net/net.h"

namespace agentui_test {

// Puts `fake` behind the built-in NETAPI32.
inline void UseNetwork(const std::shared_ptr<platform::net::FakeNetwork>& fake) {
  platform::net::SetNetworkForTesting(fake);
  platform::net::RegisterNetapiBuiltins();
}

// The domain "DOM" whose controller \\DC1 lists alice and bob, and this computer "HOST" without
// accounts, put behind NETAPI32; the test may change it afterwards.
inline std::shared_ptr<platform::net::FakeNetwork> UseFixedNetwork() {
  auto fake = std::make_shared<platform::net::FakeNetwork>();
  fake->providers = {"Net"};
  fake->domains = {"DOM"};
  fake->computer_name = "HOST";
  fake->controllers["DOM"] = "\\\\DC1";
  fake->servers["\\\\DC1"] = {{"alice", "Alice Doe", "first", 1}, {"bob", "", "", 2}};
  fake->servers["\\\\HOST"] = {};
  UseNetwork(fake);
  return fake;
}

// Back to the machine's own network.
inline void DropNetwork() { UseNetwork(nullptr); }

}  // namespace agentui_test

#endif  // AGENTUI_TESTS_NETWORK_H_
