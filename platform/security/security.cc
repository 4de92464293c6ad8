/*
 * Maps Unix users onto Windows-style security: uids become SIDs, access lists are evaluated
 * against them, and processes are watched until they end. An access check flows from AccessCheck
 * through GrantedAccess to SidAppliesTo, which asks the passwd and group databases, the
 * interactive user state or the SID text itself. The interactive override is process-wide and
 * guarded by a mutex, while impersonation is kept per thread and changes no kernel credentials.
 * Access lists convert to and from a strict SDDL-like text. Process watching uses a pidfd when one
 * can be opened and otherwise compares start times from /proc.
 */
#include "platform/security/security.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace platform {
namespace {

constexpr std::string_view kUserSidPrefix = "S-1-22-1-";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII bytes are folded. Bytes from 0x80 up must match exactly, so UTF-8 sequences are
    // not altered by the C locale. The unsigned char type also keeps the argument in the range
    // toupper accepts.
    if (x < 0x80) x = static_cast<unsigned char>(std::toupper(x));
    if (y < 0x80) y = static_cast<unsigned char>(std::toupper(y));
    if (x != y) return false;
  }
  return true;
}

// Parses an unsigned decimal without sign or leading zeros.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  // Refusing leading zeros gives each number a single spelling: "0" passes, "007" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here as well: for a 32-bit type, "4294967296" yields an out-of-range error
  // rather than a wrapped 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct PasswdEntry {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Empty means either no such user or a failed lookup; callers cannot tell the two apart.
std::optional<PasswdEntry> LookupUid(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pwd;
  struct passwd* result = nullptr;
  while (true) {
    int rc = getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer was too small for the entry. It doubles from 16384 up to 1048576
    // bytes, after which ERANGE counts as failure.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    // pwd_name points into buffer, so it must be copied into the entry's own string before the
    // buffer is destroyed.
    return PasswdEntry{pwd.pw_name, pwd.pw_uid, pwd.pw_gid};
  }
}

std::optional<PasswdEntry> LookupName(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd pwd;
  struct passwd* result = nullptr;
  while (true) {
    int rc = getpwnam_r(name.c_str(), &pwd, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return PasswdEntry{pwd.pw_name, pwd.pw_uid, pwd.pw_gid};
  }
}

std::optional<gid_t> LookupGroup(const std::string& setting) {
  // An all-digit setting is taken as a gid without consulting the group database, so a group whose
  // name is a plain number cannot be selected by name.
  if (auto gid = ParseDecimal<gid_t>(setting)) return gid;
  std::vector<char> buffer(16384);
  struct group grp;
  struct group* result = nullptr;
  while (true) {
    int rc = getgrnam_r(setting.c_str(), &grp, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return grp.gr_gid;
  }
}

// ---- interactive user state ----
std::mutex g_interactive_mutex;
bool g_interactive_override_set = false;
// Meaningful only while the flag above is true. An empty value then means "nobody is interactive",
// which is why a separate flag is needed. Both are accessed under the mutex.
std::optional<uid_t> g_interactive_override;

std::optional<uid_t> UidFromSetting(const std::string& value) {
  if (auto uid = ParseDecimal<uid_t>(value)) return uid;
  if (auto entry = LookupName(value)) return entry->uid;
  return std::nullopt;
}

std::optional<uid_t> ActiveSeatUser() {
  std::ifstream in("/run/systemd/seats/seat0");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "ACTIVE_UID=";
    // The key must start the line. The first match decides, so an unparsable value there gives
    // empty instead of searching on.
    if (line.compare(0, kKey.size(), kKey) == 0) {
      return ParseDecimal<uid_t>(std::string_view(line).substr(kKey.size()));
    }
  }
  return std::nullopt;
}

// ---- impersonation state ----
thread_local bool t_impersonating = false;
// Uid 0 is also a real principal, so this value counts only when t_impersonating is true.
thread_local uid_t t_principal = 0;

// ---- processes ----
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // Callers inspect errno after a negative result. ENOSYS differs from ESRCH, so they go on to
  // their fallback instead of concluding that the process is gone.
  errno = ENOSYS;
  return -1;
#endif
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks), 0 when the process is gone.
unsigned long long ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  if (!in) return 0;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself contain spaces and parentheses, as in "42 (a) b) S 1".
  // Searching for the last ')' finds its true end, and counting resumes at field 3.
  size_t close = content.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") " come fields 3 (state) onwards.
  std::string_view rest = std::string_view(content).substr(close + 1);
  int field = 2;
  size_t pos = 0;
  char state = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    std::string_view token = rest.substr(pos, end - pos);
    if (field == 3 && !token.empty()) state = token[0];
    if (field == 22) {
      // A zombie or dead process still has a stat entry but has finished running, so it is
      // reported as gone.
      if (state == 'Z' || state == 'X') return 0;
      unsigned long long value = 0;
      std::from_chars(token.data(), token.data() + token.size(), value);
      // Zero is reserved for "gone", so a start time of 0 ticks is reported as 1.
      return value == 0 ? 1 : value;
    }
    pos = end;
  }
  return 0;
}

// A pidfd polls readable once its process has terminated. A timeout of 0 only samples the state,
// and a negative one waits without limit. Poll errors other than EINTR give false, the same as a
// timeout.
bool PidfdReadable(int fd, int timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  while (true) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;  // a signal does not shorten the answer much
    return rc > 0;
  }
}

}  // namespace

// ---- SIDs ---------------------------------------------------------------------------------------

std::string SidFromUid(uid_t uid) {
  // Root has no per-user SID on output: uid 0 becomes the local system SID, while 1000 becomes
  // "S-1-22-1-1000".
  if (uid == 0) return kSidLocalSystem;
  return std::string(kUserSidPrefix) + std::to_string(uid);
}

std::optional<uid_t> UidFromSid(std::string_view sid) {
  if (sid == kSidLocalSystem) return 0;
  if (sid.substr(0, kUserSidPrefix.size()) != kUserSidPrefix) return std::nullopt;
  auto uid = ParseDecimal<uid_t>(sid.substr(kUserSidPrefix.size()));
  // The value -1 is refused because Unix calls use it to mean "no uid" or "leave unchanged".
  if (!uid || *uid == static_cast<uid_t>(-1)) return std::nullopt;
  return uid;
}

namespace {
struct WellKnown {
  const char* sid;
  const char* name;
};
constexpr WellKnown kWellKnown[] = {
    {kSidLocalSystem, "SYSTEM"},
    {kSidEveryone, "Everyone"},
    {kSidAdministrators, "Administrators"},
    {kSidAuthenticatedUsers, "Authenticated Users"},
    {kSidInteractive, "INTERACTIVE"},
};
}  // namespace

// Fixed names are tried first. A user SID then needs a passwd entry, so a well-formed SID of an
// unknown uid gives empty.
std::optional<std::string> AccountNameFromSid(std::string_view sid) {
  for (const auto& w : kWellKnown) {
    if (sid == w.sid) return std::string(w.name);
  }
  auto uid = UidFromSid(sid);
  if (!uid) return std::nullopt;
  return UserNameFromUid(*uid);
}

std::optional<std::string> SidFromAccountName(std::string_view name) {
  for (const auto& w : kWellKnown) {
    // Built-in names win over real accounts and ignore case, so a local account called "system"
    // resolves to the local system SID here. Other names go to the passwd lookup unchanged.
    if (EqualsIgnoringCase(name, w.name)) return std::string(w.sid);
  }
  if (name.empty()) return std::nullopt;
  auto entry = LookupName(std::string(name));
  if (!entry) return std::nullopt;
  return SidFromUid(entry->uid);
}

std::optional<std::string> UserNameFromUid(uid_t uid) {
  auto entry = LookupUid(uid);
  if (!entry) return std::nullopt;
  return entry->name;
}

// ---- Administrators -----------------------------------------------------------------------------

bool IsAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const char* setting = std::getenv("MORVASK_ADMIN_GROUP");
  // Without a configured group, root is the only administrator. A group that cannot be resolved
  // has the same effect.
  if (setting == nullptr || *setting == '\0') return false;
  auto admin_gid = LookupGroup(setting);
  if (!admin_gid) return false;
  auto entry = LookupUid(uid);
  if (!entry) return false;
  // The primary group is compared directly, which spares the supplementary group lookup.
  if (entry->gid == *admin_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and stores the needed size in count, so
  // the next pass has room. With 70 groups, the first call fails, count becomes 70 and the second
  // call succeeds. On success count is the number of valid entries.
  while (getgrouplist(entry->name.c_str(), entry->gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) return false;  // failed for another reason
    groups.resize(static_cast<size_t>(count));
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == *admin_gid) return true;
  }
  return false;
}

// ---- Interactive user ---------------------------------------------------------------------------

std::optional<uid_t> InteractiveUser() {
  {
    std::lock_guard<std::mutex> lock(g_interactive_mutex);
    // The order is override, environment setting, then active seat. An override holding no uid
    // still ends the search.
    if (g_interactive_override_set) return g_interactive_override;
  }
  const char* setting = std::getenv("MORVASK_INTERACTIVE_USER");
  // A setting that names no known user gives empty; it does not fall through to the seat.
  if (setting != nullptr && *setting != '\0') return UidFromSetting(setting);
  return ActiveSeatUser();
}

void SetInteractiveUserForTesting(std::optional<uid_t> uid) {
  std::lock_guard<std::mutex> lock(g_interactive_mutex);
  g_interactive_override_set = true;
  g_interactive_override = uid;
}

void ResetInteractiveUserForTesting() {
  std::lock_guard<std::mutex> lock(g_interactive_mutex);
  g_interactive_override_set = false;
  g_interactive_override.reset();
}

// Saves the current override and installs a new one, so scopes can nest as long as they end in
// reverse order. The inner block releases the mutex before SetInteractiveUserForTesting takes it
// again; std::mutex is not recursive, so holding it would deadlock.
ScopedInteractiveUserForTesting::ScopedInteractiveUserForTesting(std::optional<uid_t> uid) {
  {
    std::lock_guard<std::mutex> lock(g_interactive_mutex);
    had_override_ = g_interactive_override_set;
    previous_ = g_interactive_override;
  }
  SetInteractiveUserForTesting(uid);
}

ScopedInteractiveUserForTesting::~ScopedInteractiveUserForTesting() {
  // Restoring an empty override differs from having none: the former still hides the environment
  // and seat, the latter exposes them again.
  if (had_override_) {
    SetInteractiveUserForTesting(previous_);
  } else {
    ResetInteractiveUserForTesting();
  }
}

// ---- Impersonation ------------------------------------------------------------------------------

uid_t ProcessPrincipal() { return geteuid(); }

// Only this thread's impersonation is consulted. Threads started during impersonation begin with
// their own unset state and see the process's effective uid.
uid_t CurrentPrincipal() { return t_impersonating ? t_principal : ProcessPrincipal(); }

bool IsImpersonating() { return t_impersonating; }

// Replaces any earlier principal without stacking it. ScopedImpersonation provides nesting by
// remembering the previous one. The uid is not looked up, so the call succeeds for any value.
bool ImpersonateUser(uid_t uid) {
  t_impersonating = true;
  t_principal = uid;
  return true;
}

bool RevertToSelf() {
  t_impersonating = false;
  t_principal = 0;
  return true;
}

ScopedImpersonation::ScopedImpersonation(uid_t uid)
    : had_previous_(t_impersonating), previous_(t_principal) {
  ImpersonateUser(uid);
}

// Must run on the thread that constructed the object, because the saved state is thread-local.
ScopedImpersonation::~ScopedImpersonation() {
  if (had_previous_) {
    ImpersonateUser(previous_);
  } else {
    RevertToSelf();
  }
}

// ---- Access lists -------------------------------------------------------------------------------

uint32_t MapGenericMask(uint32_t mask, const GenericMapping& mapping) {
  // Specific bits pass through and each generic bit is replaced by its mapping. With mapping.read
  // equal to 0x5, GENERIC_READ | 0x2 becomes 0x7.
  uint32_t mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) mapped |= mapping.read;
  if (mask & GENERIC_WRITE) mapped |= mapping.write;
  if (mask & GENERIC_EXECUTE) mapped |= mapping.execute;
  if (mask & GENERIC_ALL) mapped |= mapping.all;
  return mapped;
}

bool SidAppliesTo(std::string_view sid, uid_t who) {
  // Every uid counts as authenticated, so these two SIDs behave alike.
  if (sid == kSidEveryone || sid == kSidAuthenticatedUsers) return true;
  if (sid == kSidAdministrators) return IsAdministrator(who);
  if (sid == kSidInteractive) {
    auto interactive = InteractiveUser();
    // With no interactive user, this SID matches nobody.
    return interactive && *interactive == who;
  }
  auto uid = UidFromSid(sid);
  return uid && *uid == who;
}

// Rights are the union over all matching entries. There are no deny entries, so entry order does
// not matter.
uint32_t GrantedAccess(const AccessList& list, uid_t who, const GenericMapping& mapping) {
  uint32_t granted = 0;
  // The owner can read and change the list even if no entry mentions them. An empty owner grants
  // nothing.
  if (!list.owner.empty() && SidAppliesTo(list.owner, who)) granted |= READ_CONTROL | WRITE_DAC;
  for (const auto& entry : list.entries) {
    if (SidAppliesTo(entry.sid, who)) granted |= MapGenericMask(entry.mask, mapping);
  }
  // MAXIMUM_ALLOWED is a request flag, not a right. Left in, an entry carrying it could make a
  // list look as if it granted something.
  return granted & ~MAXIMUM_ALLOWED;
}

bool AccessCheck(const AccessList& list, uid_t who, uint32_t desired,
                 const GenericMapping& mapping) {
  uint32_t granted = GrantedAccess(list, who, mapping);
  uint32_t wanted = MapGenericMask(desired, mapping);
  bool maximum = (wanted & MAXIMUM_ALLOWED) != 0;
  wanted &= ~MAXIMUM_ALLOWED;
  // Every requested right must be present. If 0x3 is wanted and 0x1 granted, the check fails.
  if ((wanted & granted) != wanted) return false;
  // A request for MAXIMUM_ALLOWED alone succeeds only if at least one right is granted. When
  // specific rights were requested too, passing the test above is enough.
  return !maximum || granted != 0 || wanted != 0;
}

// Writes the form AccessListFromText reads, for example
// "O:S-1-22-1-1000D:(A;CI;0x00000001;;;S-1-22-1-1001)". The mask always has eight hex digits,
// since the parser insists on a length of ten.
std::string AccessListToText(const AccessList& list) {
  std::string text = "O:" + list.owner + "D:";
  char mask[16];
  for (const auto& entry : list.entries) {
    std::snprintf(mask, sizeof(mask), "0x%08x", entry.mask);
    text += "(A;";
    text += entry.inherit ? "CI" : "";
    text += ";";
    text += mask;
    text += ";;;";
    text += entry.sid;
    text += ")";
  }
  return text;
}

namespace {
// Checks the shape only, not whether the SID exists. Allowing just digits and dashes after "S-"
// keeps out the characters that delimit the list text.
bool ValidSidText(std::string_view sid) {
  if (sid.size() < 5 || sid.substr(0, 2) != "S-") return false;
  for (char c : sid.substr(2)) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  }
  return sid.back() != '-';
}
}  // namespace

// Strict parser: any deviation rejects the whole text, so a caller never receives a partly read
// list. An empty owner and an empty entry list are both accepted, as in "O:D:".
std::optional<AccessList> AccessListFromText(std::string_view text) {
  AccessList list;
  if (text.substr(0, 2) != "O:") return std::nullopt;
  // A valid owner contains no 'D', so the first "D:" ends it. In the example with owner
  // S-1-22-1-1000, dacl is 15 and the owner is the 13 characters from offset 2.
  size_t dacl = text.find("D:", 2);
  if (dacl == std::string_view::npos) return std::nullopt;
  list.owner = std::string(text.substr(2, dacl - 2));
  if (!list.owner.empty() && !ValidSidText(list.owner)) return std::nullopt;
  std::string_view rest = text.substr(dacl + 2);
  while (!rest.empty()) {
    if (rest.front() != '(') return std::nullopt;
    size_t end = rest.find(')');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view ace = rest.substr(1, end - 1);
    rest.remove_prefix(end + 1);
    // A;<flags>;0x<mask>;;;<sid>
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      size_t semi = ace.find(';', start);
      // Empty fields are kept, so "A;CI;0x00000001;;;S-1-22-1-1001" splits into six fields with
      // the fourth and fifth empty. A missing or extra semicolon changes the count and is refused
      // below.
      fields.push_back(ace.substr(start, semi == std::string_view::npos ? semi : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6 || fields[0] != "A" || !fields[3].empty() || !fields[4].empty()) {
      return std::nullopt;
    }
    AccessEntry entry;
    if (fields[1] == "CI") {
      entry.inherit = true;
    } else if (fields[1].empty()) {
      entry.inherit = false;
    } else {
      return std::nullopt;
    }
    std::string_view mask = fields[2];
    if (mask.size() != 10 || mask.substr(0, 2) != "0x") return std::nullopt;
    // from_chars does not accept a "0x" prefix, so parsing starts after it. Requiring the end
    // pointer to reach the end of the mask rejects values such as "0x0000zz01".
    auto [ptr, ec] = std::from_chars(mask.data() + 2, mask.data() + mask.size(), entry.mask, 16);
    if (ec != std::errc() || ptr != mask.data() + mask.size()) return std::nullopt;
    if (!ValidSidText(fields[5])) return std::nullopt;
    entry.sid = std::string(fields[5]);
    list.entries.push_back(std::move(entry));
  }
  return list;
}

// ---- Processes ----------------------------------------------------------------------------------

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  int fd = OpenPidfd(pid);
  if (fd >= 0) {
    // A process that has exited but not been reaped counts as ended here, matching the zombie rule
    // in ProcessStartTime.
    bool ended = PidfdReadable(fd, 0);
    close(fd);
    return !ended;
  }
  if (errno == ESRCH) return false;
  // Signal 0 delivers nothing and only tests for existence. Failing with EPERM still proves that
  // the process exists, so only ESRCH answers no.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  return ProcessStartTime(pid) != 0;
}

// Binds the watch to the process that has this pid now. A pidfd keeps referring to that process
// even if the number is reused; the fallback remembers the start time to tell a successor apart.
ProcessWatch::ProcessWatch(pid_t pid) : pid_(pid) {
  if (pid <= 0) return;
  fd_ = OpenPidfd(pid);
  if (fd_ >= 0) {
    int flags = fcntl(fd_, F_GETFD);
    // Keeps the descriptor from leaking into programs started with exec.
    if (flags >= 0) fcntl(fd_, F_SETFD, flags | FD_CLOEXEC);
    return;
  }
  if (errno == ESRCH) return;
  start_time_ = ProcessStartTime(pid);
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) close(fd_);
}

bool ProcessWatch::Ended() const {
  if (fd_ >= 0) return PidfdReadable(fd_, 0);
  // Zero means the process was already gone when the watch was set up.
  if (start_time_ == 0) return true;
  // A different start time means the pid now belongs to another process, so the watched one has
  // ended. A vanished process reports 0, which differs too.
  return ProcessStartTime(pid_) != start_time_;
}

bool ProcessWatch::WaitEnded(int timeout_ms) const {
  if (fd_ >= 0) {
    // A negative timeout waits until the process ends.
    if (timeout_ms < 0) return PidfdReadable(fd_, -1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // The remaining time is recomputed on each pass. Once it reaches zero, one last non-blocking
      // look is made before giving up.
      if (PidfdReadable(fd_, left > 0 ? static_cast<int>(left) : 0)) return true;
      if (left <= 0) return false;
    }
  }
  // Without a pidfd: look every 10 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (Ended()) return true;
    // Ended is tested before the deadline, so a timeout of 0 still gets one look. A negative
    // timeout skips the deadline and loops until the process ends.
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

}  // namespace platform
