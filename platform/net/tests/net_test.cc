#include "platform/net/net.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::net
