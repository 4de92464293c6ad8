#include "platform/net/net.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

namespace platform {
namespace net {
namespace {

TEST(SelectEventTest, ReadinessSetsTheEventOncePerSelection) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HANDLE event = CreateEvent(false, false);
  ASSERT_TRUE(SelectEvent(fds[0], event, kSelectRead));
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  // Still readable, but not selected again: no further signal.
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  ASSERT_TRUE(SelectEvent(fds[0], event, kSelectRead));
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  // Writable, and cancelled before anything is ready.
  ASSERT_TRUE(SelectEvent(fds[1], event, kSelectWrite));
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ASSERT_TRUE(SelectEvent(fds[0], event, kSelectRead));
  CancelSelectEvent(fds[0]);
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(SelectEvent(-1, event, kSelectRead));
  EXPECT_FALSE(SelectEvent(fds[0], event, 0));
  CloseHandle(event);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace net
}  // namespace platform
