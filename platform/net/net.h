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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/sync.h"

namespace platform {
namespace net {

// The local host's name as the kernel reports it. False when it cannot be read (the name is then
// empty).
bool GetLocalHostName(std::string* name);

// The IPv4 addresses of `name` in dotted form ("10.0.0.5"), in the resolver's order, without
// repeats. False (and an empty list) when the name is empty or resolves to no IPv4 address.
bool ResolveIPv4(const std::string& name, std::vector<std::string>* addresses);

// The canonical name the resolver gives for `name` (its AI_CANONNAME, as gethostbyname's h_name);
// empty when the name does not resolve or has none.
std::string CanonicalName(const std::string& name);

// The IPv4 addresses of the host's network interfaces in dotted form, in the system's order,
// without repeats; loopback addresses (127.0.0.0/8) only with `with_loopback`. False (and an
// empty list) when the interfaces cannot be read.
bool InterfaceIPv4Addresses(bool with_loopback, std::vector<std::string>* addresses);

// Whether a dotted IPv4 address lies in the loopback network 127.0.0.0/8 (false for anything
// that is not a dotted IPv4 address).
bool IsLoopbackIPv4(const std::string& dotted);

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
// The same for a connection known by its two ends (a server library that hands out addresses and
// ports but not the socket): `own_ip`:`own_port` is this end, `peer_ip`:`peer_port` the other, as
// the kernel reported them for the connection. kUnknown also for an address that does not parse.
PeerOwner LoopbackPeerOwnerOf(const std::string& own_ip, int own_port, const std::string& peer_ip,
                              int peer_port, uint32_t* uid, int wait_ms = 1000);

// The uid of the socket in `table` (the text of /proc/net/tcp or tcp6) whose local end is
// `local_hex` and remote end `remote_hex`, both in the table's "ADDRESS:PORT" hex form. False when
// no line has them.
bool FindTcpSocketOwner(const std::string& table, const std::string& local_hex,
                        const std::string& remote_hex, uint32_t* uid);
// ---- Readiness of a descriptor as a handle ----------------------------------------------------
// What WSAEventSelect gives a program whose loop waits on handles: `event` (a sync-layer event)
// is set when `descriptor` becomes readable (kSelectRead; also on hang-up or error) or writable
// (kSelectWrite). A watcher thread, started at the first use, polls every selected descriptor.
// After it sets the event for a descriptor, the descriptor is not watched again until the caller
// selects it again (the caller reads what is ready first), so a ready descriptor never makes the
// event fire in a loop. Thread-safe.
inline constexpr uint32_t kSelectRead = 1;
inline constexpr uint32_t kSelectWrite = 2;

// Watches `descriptor` for `what`; replaces an earlier selection of it. False for a negative
// descriptor, no event or an empty `what`.
bool SelectEvent(int descriptor, HANDLE event, uint32_t what);
// Stops watching `descriptor` (before the caller closes it). Returns once the watcher no longer
// looks at it.
void CancelSelectEvent(int descriptor);


// ---- Windows networking: the computer name, resource enumeration (MPR), NETAPI32 ----------------
// The network has one provider ("Morvask Network"); below it one domain: the host's DNS domain (the
// part of its fully qualified name after the first dot), else "WORKGROUP". The domain's controller
// is this host, and its accounts are the host's passwd database. A test replaces all of it with a
// fixed network (SetNetworkForTesting).

inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t NERR_Success = 0;
inline constexpr uint32_t NERR_DCNotFound = 2453;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_INVALID_LEVEL = 124;
inline constexpr uint32_t ERROR_NO_NETWORK = 1222;
inline constexpr uint32_t MAX_COMPUTERNAME_LENGTH = 15;

// Scopes, types and usages of WNetOpenEnumA, and the display types of its entries.
inline constexpr uint32_t RESOURCE_GLOBALNET = 2;
inline constexpr uint32_t RESOURCETYPE_ANY = 0;
inline constexpr uint32_t RESOURCEUSAGE_CONTAINER = 2;
inline constexpr uint32_t RESOURCEDISPLAYTYPE_DOMAIN = 1;
inline constexpr uint32_t RESOURCEDISPLAYTYPE_NETWORK = 6;

// One entry of an enumeration. Its strings live in the caller's buffer, after the entries.
struct NETRESOURCEA {
  uint32_t dwScope = 0;
  uint32_t dwType = 0;
  uint32_t dwDisplayType = 0;
  uint32_t dwUsage = 0;
  char* lpLocalName = nullptr;
  char* lpRemoteName = nullptr;
  char* lpComment = nullptr;
  char* lpProvider = nullptr;
};

struct NetEnumTag;
using HANDLE_NETENUM = NetEnumTag*;

// The host's name up to its first dot, in upper case, cut to 15 characters. On entry *size is the
// buffer's size; on success it is the name's length (without NUL). ERROR_BUFFER_OVERFLOW with the
// size needed (NUL included) when the buffer is too small; ERROR_FILE_NOT_FOUND when the host has
// no name. Returns TRUE (1) or FALSE (0), with the thread's last error.
int GetComputerNameA(char* buffer, uint32_t* size);

// Opens an enumeration: with no container (or one without a remote name and provider) the
// providers; below a provider its domains; below anything else nothing. Only RESOURCE_GLOBALNET
// is served (ERROR_NOT_SUPPORTED otherwise). Returns NO_ERROR or an error code.
uint32_t WNetOpenEnumA(uint32_t scope, uint32_t type, uint32_t usage,
                       const NETRESOURCEA* container, HANDLE_NETENUM* handle);
// Reads up to *count entries (0xFFFFFFFF: all that fit) into `buffer` of *buffer_size bytes: the
// NETRESOURCEA records first, their strings after them. NO_ERROR with *count set; ERROR_MORE_DATA
// with *buffer_size set to the size needed when not even one entry fits; ERROR_NO_MORE_ITEMS at
// the end; ERROR_INVALID_HANDLE for a handle that is not open.
uint32_t WNetEnumResourceA(HANDLE_NETENUM handle, uint32_t* count, void* buffer,
                           uint32_t* buffer_size);
uint32_t WNetCloseEnum(HANDLE_NETENUM handle);

// NETAPI32's display information of level 1 (user accounts), in memory as NETAPI32 gives it.
struct NET_DISPLAY_USER {
  char16_t* usri1_name;
  char16_t* usri1_comment;
  uint32_t usri1_flags;
  char16_t* usri1_full_name;
  uint32_t usri1_user_id;
  uint32_t usri1_next_index;
};

// NetGetDCName (server, domain, &buffer): `server` must be null or empty; the controller of the
// host's own domain (domain null, empty or that domain, compared case-insensitively) is "\\" +
// the computer name, in a buffer freed with NetApiBufferFree. NERR_DCNotFound otherwise.
uint32_t NetGetDCName(const char16_t* server, const char16_t* domain, uint8_t** buffer);
// NetQueryDisplayInformation (server, level, index, entries, preferred size, &count, &buffer):
// level 1 only (ERROR_INVALID_LEVEL); `server` null, empty or "\\" + a computer that serves
// accounts (ERROR_BAD_NETPATH otherwise). Returns the accounts from position `index` on, as many
// as about `preferred` bytes hold and at least one; each entry's next index is its position + 1.
// ERROR_MORE_DATA when more follow, NERR_Success at the end (then possibly with no entry).
uint32_t NetQueryDisplayInformation(const char16_t* server, uint32_t level, uint32_t index,
                                    uint32_t entries, uint32_t preferred, uint32_t* count,
                                    void** buffer);
uint32_t NetApiBufferFree(void* buffer);

// The three functions under their export names, and their registration as the loader's built-in
// "NETAPI32.DLL" (a host program that offers them calls it at start-up).
std::map<std::string, void*> Netapi32Symbols();
void RegisterNetapiBuiltins();

// A fixed network for tests. Every field answers one question; the defaults are an empty network.
struct FakeNetwork {
  struct Account {
    std::string name, full_name, comment;
    uint32_t user_id = 0;
  };
  bool providers_fail = false;                  // WNetOpenEnumA of the top level fails
  std::vector<std::string> providers;           // the top level
  std::vector<std::string> domains;             // below the first provider
  std::optional<std::string> computer_name;     // nullopt: GetComputerNameA fails
  std::map<std::string, std::string> controllers;  // domain -> "\\server" (exact bytes)
  std::map<std::string, std::vector<Account>> servers;  // "\\server" -> its accounts
};
// Makes `network` the network of this process; nullptr goes back to the host's. Thread-safe.
void SetNetworkForTesting(std::shared_ptr<const FakeNetwork> network);

}  // namespace net
}  // namespace platform

#endif  // PLATFORM_NET_NET_H_
