// The host's own name and the addresses a name resolves to: what the system asked Winsock for with
// gethostname and gethostbyname. Sockets themselves need no start-up on this host, so there is no
// WSAStartup here; the libraries that talk to peers (libcurl, the event-console library) open
// their own sockets.
//
// All functions are thread-safe (they use the reentrant resolver) and may block on the host's
// name service.
#ifndef PLATFORM_NET_NET_H_
#define PLATFORM_NET_NET_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace net {

// The local host's name as the kernel reports it. False when it cannot be read (the name is then
// empty).
bool GetLocalHostName(std::string* name);

// The IPv4 addresses of `name` in dotted form ("10.0.0.5"), in the resolver's order, without
// repeats. False (and an empty list) when the name is empty or resolves to no IPv4 address.
bool ResolveIPv4(const std::string& name, std::vector<std::string>* addresses);

// The first IPv4 address of the local host's name in dotted form, as the system read it with
// gethostname and gethostbyname; empty when either step fails.
std::string LocalHostFirstIPv4();

// Who holds the other end of a TCP connection on this host. A listener on a loopback port can be
// opened by any local user; before a client hands it anything, it asks the kernel whose it is.
enum class PeerOwner {
  kNotLoopback,  // the peer's address is not a loopback address: nothing to ask here
  kFound,        // *uid is the user owning the peer's socket (for an accepted connection, the
                 // listener's owner)
  kUnknown,      // a loopback peer whose socket the kernel did not list within the wait
};
// For `fd`, a connected TCP socket: the owner of the socket at its peer's address, read from
// /proc/net/tcp (IPv4) or /proc/net/tcp6 (IPv6, IPv4-mapped addresses included), waiting at most
// `wait_ms` for the peer's socket to be listed (an accepted connection is listed once the kernel
// finished the handshake on its side).
PeerOwner LoopbackPeerOwner(int fd, uint32_t* uid, int wait_ms = 1000);

// The uid of the socket in `table` (the text of /proc/net/tcp or tcp6) whose local end is
// `local_hex` and remote end `remote_hex`, both in the table's "ADDRESS:PORT" hex form. False when
// no line has them.
bool FindTcpSocketOwner(const std::string& table, const std::string& local_hex,
                        const std::string& remote_hex, uint32_t* uid);

}  // namespace net
}  // namespace platform

#endif  // PLATFORM_NET_NET_H_
