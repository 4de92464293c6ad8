#include "platform/net/net.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::net
