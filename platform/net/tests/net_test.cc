#include "platform/net/net.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::net {
namespace {

TEST(NetTest, ResolvesDottedAddressesAndLocalNames) {
  std::vector<std::string> addresses;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &addresses));
  EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(ResolveIPv4("localhost", &addresses));
  EXPECT_EQ(addresses.front().rfind("127.", 0), 0u) << addresses.front();
  EXPECT_FALSE(ResolveIPv4("", &addresses));
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &addresses));

  std::string host;
  ASSERT_TRUE(GetLocalHostName(&host));
  EXPECT_FALSE(host.empty());
  // The local host's first address is the resolver's first for its name (or nothing at all).
  std::vector<std::string> own;
  std::string first = LocalHostFirstIPv4();
  if (ResolveIPv4(host, &own)) {
    EXPECT_EQ(first, own.front());
  } else {
    EXPECT_EQ(first, "");
  }
}

TEST(NetTest, CanonicalNamesAndInterfaceAddresses) {
  EXPECT_EQ(CanonicalName(""), "");
  EXPECT_EQ(CanonicalName("no-such-host.invalid"), "");
  EXPECT_FALSE(CanonicalName("localhost").empty());

  // Every machine has its loopback interface; without loopback the list holds none of it.
  std::vector<std::string> all, outside;
  ASSERT_TRUE(InterfaceIPv4Addresses(true, &all));
  EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
  ASSERT_TRUE(InterfaceIPv4Addresses(false, &outside));
  for (const std::string& a : outside) {
    EXPECT_FALSE(IsLoopbackIPv4(a)) << a;
    EXPECT_NE(std::find(all.begin(), all.end(), a), all.end()) << a;
  }

  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {{"127.0.0.1", true}, {"127.255.1.2", true}, {"128.0.0.1", false},
               {"10.0.0.5", false}, {"localhost", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackIPv4(c.text), c.loopback) << c.text;
}

}  // namespace
}  // namespace platform::net
