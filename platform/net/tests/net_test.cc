#include "platform/net/net.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

// A listener on a free loopback port of `family`, made by `uid` (a child switched to it when not
// this process's user), that accepts and holds one connection; the port, the child (or -1).
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  pid_t child = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
    if (child > 0) {
      ::kill(child, SIGKILL);
      int st;
      ::waitpid(child, &st, 0);
    }
  }
};

int ListenOn(int family, uint16_t* port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t size;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    size = sizeof a;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return -1;
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return fd;
}

void StartListener(int family, uid_t uid, Listener* l) {
  if (uid == ::geteuid()) {
    l->fd = ListenOn(family, &l->port);
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  l->child = ::fork();
  ASSERT_GE(l->child, 0);
  if (l->child == 0) {
    ::close(fds[0]);
    uint16_t port = 0;
    int fd = (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)
                 ? ListenOn(family, &port)
                 : -1;
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    if (fd >= 0) ::accept(fd, nullptr, nullptr);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  ASSERT_EQ(::read(fds[0], &l->port, sizeof l->port), static_cast<ssize_t>(sizeof l->port));
  ::close(fds[0]);
}

int ConnectTo(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t size;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    size = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    size = sizeof a;
  }
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetTest, TheOwnerOfALoopbackListenerIsTheKernelsWord) {
  struct Case {
    int family;
    uid_t uid;
  };
  std::vector<Case> cases = {{AF_INET, ::geteuid()}, {AF_INET6, ::geteuid()}};
  if (::geteuid() == 0) {
    cases.push_back({AF_INET, 65533});
    cases.push_back({AF_INET6, 65533});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + " as " + std::to_string(c.uid));
    Listener listener;
    StartListener(c.family, c.uid, &listener);
    ASSERT_NE(listener.port, 0);
    int fd = ConnectTo(c.family, listener.port);
    ASSERT_GE(fd, 0);
    uint32_t owner = 0xFFFFFFFFu;
    EXPECT_EQ(LoopbackPeerOwner(fd, &owner, 60000), PeerOwner::kFound);
    EXPECT_EQ(owner, c.uid);
    ::close(fd);
  }
}

TEST(NetTest, TheSocketTableIsReadByBothEnds) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:15A9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        "
      "0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:15A9 0100007F:D431 01 00000000:00000000 00:00000000 00000000 65534        "
      "0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:15A9 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3 1 0000000000000000 20 4 30 10 -1\n";
  uint32_t uid = 7;
  EXPECT_TRUE(FindTcpSocketOwner(table, "0100007F:15A9", "0100007F:D431", &uid));
  EXPECT_EQ(uid, 65534u);
  EXPECT_TRUE(FindTcpSocketOwner(table, "0100007F:D431", "0100007F:15A9", &uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_FALSE(FindTcpSocketOwner(table, "0100007F:15A9", "0100007F:D432", &uid));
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
