// Principals, impersonation, access lists and process liveness.
//
// A principal is a Unix uid. Its SID text is "S-1-22-1-<uid>", except uid 0, which is the local
// system account "S-1-5-18". "Administrators" are uid 0 and the members of a configured group.
// Impersonation is a per-thread principal that the code above reads through CurrentPrincipal();
// it changes nothing in the kernel's view of the process (file access stays the process's own),
// so every layer that guards an object checks the principal itself, with AccessCheck().
//
// Caller identity at local endpoints comes from the kernel (the lrpc layer's peer credentials);
// the functions here only name and compare identities, they never take a caller's word for one.
#ifndef PLATFORM_SECURITY_SECURITY_H_
#define PLATFORM_SECURITY_SECURITY_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Well-known SIDs ----------------------------------------------------------------------------
inline constexpr char kSidEveryone[] = "S-1-1-0";
// Every local account that has logged on, i.e. every uid.
inline constexpr char kSidAuthenticatedUsers[] = "S-1-5-11";
// The interactive (console) user, as InteractiveUser() reports it.
inline constexpr char kSidInteractive[] = "S-1-5-4";
inline constexpr char kSidLocalSystem[] = "S-1-5-18";
inline constexpr char kSidAdministrators[] = "S-1-5-32-544";

// The SID text of a uid: "S-1-5-18" for 0, "S-1-22-1-<uid>" otherwise. Thread-safe.
std::string SidFromUid(uid_t uid);

// The uid a SID text names: "S-1-5-18" gives 0, "S-1-22-1-<n>" gives n (decimal, no sign, no
// leading zeros, fitting in a uid and not (uid_t)-1). Group and other SIDs give nullopt.
// Thread-safe.
std::optional<uid_t> UidFromSid(std::string_view sid);

// Account names as LookupAccountSid/LookupAccountName know them: "SYSTEM", "Everyone",
// "Administrators", "Authenticated Users", "INTERACTIVE" (compared ignoring case) and user names
// from the password database. Unknown names or SIDs give nullopt. Thread-safe.
std::optional<std::string> AccountNameFromSid(std::string_view sid);
std::optional<std::string> SidFromAccountName(std::string_view name);

// The user name of a uid ("SYSTEM" is not used here: uid 0 gives the database's name, "root").
// nullopt when the uid has no entry. Thread-safe.
std::optional<std::string> UserNameFromUid(uid_t uid);

// ---- Administrators -----------------------------------------------------------------------------
// True for uid 0 and for members (primary or supplementary) of the administrators' group, named
// by the setting MORVASK_ADMIN_GROUP (a group name or a numeric gid; unset or empty: no group,
// only uid 0 is an administrator). The setting is read on every call. A uid without a password
// database entry is a member of no group. Thread-safe.
bool IsAdministrator(uid_t uid);

// ---- Interactive user ---------------------------------------------------------------------------
// The user at the machine's console, or nullopt when none is known. In order:
//   1. a test override (SetInteractiveUserForTesting), when one is set;
//   2. the setting MORVASK_INTERACTIVE_USER: a uid in decimal or a user name (an unknown name
//      gives nullopt; the setting being present means no further source is asked);
//   3. the active session of seat0 as the login manager records it (ACTIVE_UID in
//      /run/systemd/seats/seat0), when that file exists;
//   4. nullopt.
// Thread-safe.
std::optional<uid_t> InteractiveUser();

// Fixes InteractiveUser()'s answer for this process (nullopt: nobody is logged on) until
// ResetInteractiveUserForTesting(). Thread-safe.
void SetInteractiveUserForTesting(std::optional<uid_t> uid);
void ResetInteractiveUserForTesting();

// Sets the override for a scope and puts back the previous state. Not copyable.
class ScopedInteractiveUserForTesting {
 public:
  explicit ScopedInteractiveUserForTesting(std::optional<uid_t> uid);
  ~ScopedInteractiveUserForTesting();
  ScopedInteractiveUserForTesting(const ScopedInteractiveUserForTesting&) = delete;
  ScopedInteractiveUserForTesting& operator=(const ScopedInteractiveUserForTesting&) = delete;

 private:
  bool had_override_;
  std::optional<uid_t> previous_;
};

// ---- Impersonation ------------------------------------------------------------------------------
// The effective uid of the process (the principal of a thread that impersonates nobody).
uid_t ProcessPrincipal();

// The calling thread's principal: the uid it impersonates, else ProcessPrincipal().
uid_t CurrentPrincipal();

// True while the calling thread impersonates someone.
bool IsImpersonating();

// ImpersonateLoggedOnUser/RevertToSelf for code that begins and ends impersonation at different
// places: the calling thread's principal becomes `uid` until RevertToSelf(), which ends any
// impersonation of the thread (nested or not). Always succeed; return true for the ported code
// that tests a result.
bool ImpersonateUser(uid_t uid);
bool RevertToSelf();

// Impersonates `uid` on the calling thread for the scope; the destructor gives the thread back
// the principal it had before (an outer scope's, or none), so scopes nest. The object must be
// destroyed on the thread that made it. Not copyable.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(uid_t uid);
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  bool had_previous_;
  uid_t previous_;
};

// ---- Access masks -------------------------------------------------------------------------------
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr uint32_t STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr uint32_t STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr uint32_t STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr uint32_t STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// What the four generic rights stand for on one kind of object.
struct GenericMapping {
  uint32_t read;
  uint32_t write;
  uint32_t execute;
  uint32_t all;
};
inline constexpr GenericMapping kKeyGenericMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE,
                                                  KEY_ALL_ACCESS};
// For objects with no rights of their own (endpoints, named objects): every standard and
// specific bit.
inline constexpr GenericMapping kFullGenericMapping{0x001FFFFF, 0x001FFFFF, 0x001FFFFF,
                                                   0x001FFFFF};

// `mask` with its generic bits replaced by what `mapping` gives them (MAXIMUM_ALLOWED is kept).
uint32_t MapGenericMask(uint32_t mask, const GenericMapping& mapping);

// ---- Access lists -------------------------------------------------------------------------------
// One allow entry. `inherit`: the entry also applies to objects below (keys below a key) that
// carry no list of their own.
struct AccessEntry {
  std::string sid;
  uint32_t mask = 0;
  bool inherit = true;

  bool operator==(const AccessEntry&) const = default;
};

// An owner and allow entries (there are no deny entries). The owner always holds READ_CONTROL and
// WRITE_DAC; an empty list grants nothing more.
struct AccessList {
  std::string owner;
  std::vector<AccessEntry> entries;

  bool operator==(const AccessList&) const = default;
};

// True when the entry SID `sid` applies to `who`: Everyone and Authenticated Users apply to
// everybody, Administrators to IsAdministrator(who), SYSTEM to uid 0, Interactive to
// InteractiveUser(), a user SID to its own uid. Thread-safe.
bool SidAppliesTo(std::string_view sid, uid_t who);

// The rights `list` grants `who`, with generic bits mapped by `mapping` (owner rights included).
uint32_t GrantedAccess(const AccessList& list, uid_t who,
                       const GenericMapping& mapping = kKeyGenericMapping);

// True when `list` grants `who` every right in `desired` (generic bits mapped by `mapping`;
// MAXIMUM_ALLOWED asks for whatever is granted and passes when anything is). Thread-safe.
bool AccessCheck(const AccessList& list, uid_t who, uint32_t desired,
                 const GenericMapping& mapping = kKeyGenericMapping);

// A text form: "O:<sid>D:(A;<flags>;0x<mask>;;;<sid>)..." where <flags> is "CI" for an
// inherited entry and empty otherwise. AccessListFromText() takes exactly what
// AccessListToText() writes and gives nullopt for anything else.
std::string AccessListToText(const AccessList& list);
std::optional<AccessList> AccessListFromText(std::string_view text);

// ---- Processes ----------------------------------------------------------------------------------
// True while process `pid` exists and has not ended (a zombie has ended). Thread-safe.
bool ProcessAlive(pid_t pid);

// Watches one process for its end. The process is pinned when the watch is made (a pidfd, or its
// start time where pidfds are missing), so a later process that reuses the pid is not mistaken
// for it. Methods are thread-safe; not copyable.
class ProcessWatch {
 public:
  // Watches `pid`. When it does not exist (or cannot be watched) the watch reports it ended.
  explicit ProcessWatch(pid_t pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  pid_t pid() const { return pid_; }

  // True once the watched process has ended. Never blocks.
  bool Ended() const;

  // Waits up to `timeout_ms` (-1: no limit) for the end; true when it has ended.
  bool WaitEnded(int timeout_ms) const;

  // A descriptor that polls readable when the process ends, or -1 without a pidfd. Owned by the
  // watch.
  int fd() const { return fd_; }

 private:
  pid_t pid_;
  int fd_ = -1;
  unsigned long long start_time_ = 0;  // used without a pidfd; 0: the process was gone
};

}  // namespace platform

#endif  // PLATFORM_SECURITY_SECURITY_H_
