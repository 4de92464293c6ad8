// The registry layer: a file-backed tree of hives below $MORVASK_ROOT/registry.
//
// Map of this file:
//   (top)                 handle table, cached hives (Hive: the parsed tree, the two files' texts
//                         and signatures, pinned descriptors), the process-wide State and its mutex
//   ---- files            hive folders, whole-file reads, the atomic write of a hive file (the one
//                         atomic writer), the cross-process hive lock (HiveLock), Refresh (reload
//                         when a file changed), Persist and Mutate (change under the exclusive lock
//                         and write the files whose text changed, protected file first when keys
//                         moved into it)
//   ---- locating keys    hives by top name, user hives below HKEY_USERS, walking to a key, the
//                         access checks against a key's owner and access list
//   ---- public           the Reg* functions of registry.h
//   ---- typed conveniences  registry::GetString/GetDword/SetString/... over the Reg* functions
// Lock order: the State mutex, then a hive's file lock (HiveLock). Every cached tree is touched
// only with the State mutex held.
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/base/atomic_file.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/registry/hive.h"

namespace platform {

// Handles are numbers in a table; the struct only gives them a type of their own.
struct RegistryKeyHandle {};

namespace {

using registry_internal::FoldCase;
using registry_internal::Key;
using registry_internal::KeyValue;

constexpr char kMachineTop[] = "HKEY_LOCAL_MACHINE";
constexpr char kUsersTop[] = "HKEY_USERS";
constexpr char kOpenFile[] = "hive.reg";
constexpr char kProtectedFile[] = "protected.reg";
constexpr char kLockFile[] = "lock";
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileSig&) const = default;
};

FileSig SigOf(const struct stat& st) {
  FileSig s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

FileSig SigOfPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FileSig{};
  return SigOf(st);
}

std::string EmptyHiveText() {
  return std::string(registry_internal::kHiveFileHeader) + "\n\n";
}

struct Hive {
  std::string top;  // "HKEY_LOCAL_MACHINE" or "HKEY_USERS\<SID>"
  std::string dir;
  bool user = false;
  uid_t uid = 0;  // the user of a user hive
  Key root;
  bool loaded = false;
  bool partial = false;  // the protected file could not be read: this process may not write
  FileSig open_sig, protected_sig;
  // The files the cache was read from (or written as), held open: while they are, no other file
  // can get their inode numbers, so an unchanged signature means an unchanged file.
  ScopedFd open_pin, protected_pin;
  std::string open_text, protected_text;  // what the files hold, as last read or written

  std::string OpenPath() const { return dir + "/" + kOpenFile; }
  std::string ProtectedPath() const { return dir + "/" + kProtectedFile; }
  std::string LockPath() const { return dir + "/" + kLockFile; }
  unsigned OpenMode() const { return user ? 0600 : 0644; }
};

struct HandleRecord {
  std::vector<std::string> path;  // from the top: "HKEY_LOCAL_MACHINE" or "HKEY_USERS" first
  uint32_t granted = 0;
};

// The process's registry state. The cached hives (and the trees in them) are touched only with
// `mu` held too, which the analysis cannot name through a Hive pointer: functions on a Hive say
// "REQUIRES: state mutex".
struct State {
  Mutex mu;
  std::string machine_root GUARDED_BY(mu);
  std::map<std::string, std::unique_ptr<Hive>> hives GUARDED_BY(mu);  // by folded top
  std::unordered_map<uintptr_t, HandleRecord> handles GUARDED_BY(mu);
  uintptr_t next_handle GUARDED_BY(mu) = 0x1000;
};

State& GetState();

// A child forked while another thread is inside a call must not inherit a held mutex: the fork
// waits for the mutex, and both sides release it.
void LockStateForFork() NO_THREAD_SAFETY_ANALYSIS { GetState().mu.Lock(); }
void UnlockStateAfterFork() NO_THREAD_SAFETY_ANALYSIS { GetState().mu.Unlock(); }

State& GetState() {
  static State* state = [] {
    auto* st = new State;
    pthread_atfork(LockStateForFork, UnlockStateAfterFork, UnlockStateAfterFork);
    return st;
  }();
  return *state;
}

// Drops every cached hive when the machine root changed (tests give each case its own).
void FollowMachineRoot(State& s) REQUIRES(s.mu) {
  std::string root = MachineRoot();
  if (root != s.machine_root) {
    s.hives.clear();
    s.machine_root = root;
  }
}

std::string RegistryDir() { return MachinePath("registry"); }

uintptr_t HandleNumber(HKEY key) { return reinterpret_cast<uintptr_t>(key); }

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS;
}

bool ValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  }
  return true;
}

// Splits a subkey path on backslashes; empty components are skipped.
bool SplitSubkey(const char* subkey, std::vector<std::string>* out) {
  if (subkey == nullptr) return true;
  std::string_view rest(subkey);
  while (!rest.empty()) {
    size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    rest.remove_prefix(sep == std::string_view::npos ? rest.size() : sep + 1);
    if (part.empty()) continue;
    if (!ValidKeyName(part)) return false;
    out->emplace_back(part);
  }
  return true;
}

std::string_view ValueName(const char* name) { return name == nullptr ? "" : name; }

// The full path that a handle stands for, and the rights it was opened with (predefined roots:
// nullopt, they get what their access list grants on each call).
LSTATUS BaseOf(State& s, HKEY key, std::vector<std::string>* path,
               std::optional<uint32_t>* granted) REQUIRES(s.mu) {
  granted->reset();
  if (key == HKEY_LOCAL_MACHINE) {
    *path = {kMachineTop};
  } else if (key == HKEY_USERS) {
    *path = {kUsersTop};
  } else if (key == HKEY_CURRENT_USER) {
    *path = {kUsersTop, SidFromUid(CurrentPrincipal())};
  } else if (key == HKEY_CLASSES_ROOT) {
    *path = {kMachineTop, "SOFTWARE", "Classes"};
  } else {
    auto it = s.handles.find(HandleNumber(key));
    if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
    *path = it->second.path;
    *granted = it->second.granted;
  }
  return ERROR_SUCCESS;
}

// ---- files --------------------------------------------------------------------------------------

bool MakeDir(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);  // whatever the umask took away
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

LSTATUS EnsureHiveDir(const Hive& h) {
  if (!MakeDirectories(MachineRoot())) return static_cast<LSTATUS>(ErrorFromErrno(errno));
  std::string reg = RegistryDir();
  if (!MakeDir(reg, 0755)) return static_cast<LSTATUS>(ErrorFromErrno(errno));
  if (h.user) {
    if (!MakeDir(reg + "/users", 0755)) return static_cast<LSTATUS>(ErrorFromErrno(errno));
    struct stat st;
    bool existed = lstat(h.dir.c_str(), &st) == 0;
    if (!MakeDir(h.dir, 0700)) return static_cast<LSTATUS>(ErrorFromErrno(errno));
    if (!existed && geteuid() == 0 && chown(h.dir.c_str(), h.uid, static_cast<gid_t>(-1)) != 0) {
      return static_cast<LSTATUS>(ErrorFromErrno(errno));
    }
  } else if (!MakeDir(h.dir, 0755)) {
    return static_cast<LSTATUS>(ErrorFromErrno(errno));
  }
  return ERROR_SUCCESS;
}

// Reads a whole file. ENOENT: *exists false and success.
LSTATUS ReadWholeFile(const Hive& h, const std::string& path, std::string* text, bool* exists,
                      FileSig* sig, ScopedFd* pin) {
  *exists = false;
  text->clear();
  pin->reset();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    return errno == EACCES || errno == EPERM || errno == ELOOP
               ? static_cast<LSTATUS>(ERROR_ACCESS_DENIED)
               : static_cast<LSTATUS>(ErrorFromErrno(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_REGISTRY_CORRUPT;
  }
  // A user's hive folder is the user's: only files the user, root or this process wrote there,
  // and never a link to someone else's file, are taken as the hive.
  if (h.user && ((st.st_uid != h.uid && st.st_uid != 0 && st.st_uid != geteuid()) ||
                 st.st_nlink != 1)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *sig = SigOf(st);
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return static_cast<LSTATUS>(ErrorFromErrno(e));
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  *pin = ScopedFd(fd);
  *exists = true;
  return ERROR_SUCCESS;
}

// On success *pin holds the new file open and *sig describes it. The one atomic writer makes the
// file; the pin is a second descriptor of the very file it wrote, taken before the rename.
LSTATUS WriteFileAtomically(const Hive& h, const std::string& path, const std::string& text,
                            unsigned mode, ScopedFd* pin, FileSig* sig) {
  AtomicWriteOptions options;
  options.mode = mode;
  if (h.user && geteuid() == 0) options.owner = static_cast<int>(h.uid);
  ScopedFd written;
  const bool ok = AtomicReplaceFileWith(
      path,
      [&](int fd) {
        if (!WriteFully(fd, text.data(), text.size())) return false;
        written = ScopedFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return written.get() >= 0;
      },
      options);
  if (!ok) return static_cast<LSTATUS>(ErrorFromErrno(errno));
  struct stat st;
  if (fstat(written.get(), &st) != 0) return static_cast<LSTATUS>(ErrorFromErrno(errno));
  *sig = SigOf(st);
  *pin = std::move(written);
  return ERROR_SUCCESS;
}

// Temporary files of a writer that died before its rename. REQUIRES: the hive's lock.
void RemoveStaleTemporaries(const Hive& h) {
  DIR* d = opendir(h.dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, ".tmp.") != nullptr) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// A lock on the hive's lock file, shared by every process of the machine root. Each holder
// opens its own description, so locks of two threads (serialized anyway) or of a forked child
// never merge. A user's hive lies in a folder the user controls: its lock is waited for a bounded
// time only, so a user who holds it cannot stall a privileged process: readers do not wait and
// go on without it, writers wait a while and then fail with ERROR_LOCK_VIOLATION.
class HiveLock {
 public:
  HiveLock(const Hive& h, bool exclusive) {
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // a planted FIFO must not block the open
    if (exclusive) {
      fd_ = open(h.LockPath().c_str(), O_RDWR | O_CREAT | flags, 0600);
      if (fd_ >= 0 && h.user && geteuid() == 0) {
        if (fchown(fd_, h.uid, static_cast<gid_t>(-1)) != 0) {
          // The user then cannot lock its own hive; root still can.
        }
      }
    } else {
      // Readers that may not open the lock read without it: files are replaced whole.
      fd_ = open(h.LockPath().c_str(), O_RDONLY | flags);
    }
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Fail(EINVAL);
      return;
    }
    int op = exclusive ? LOCK_EX : LOCK_SH;
    bool bounded = h.user && h.uid != geteuid();
    if (!bounded) {
      while (flock(fd_, op) != 0) {
        if (errno != EINTR) {
          Fail(errno);
          return;
        }
      }
      return;
    }
    useconds_t pause = 1000;
    for (useconds_t waited = 0;;) {
      if (flock(fd_, op | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (!exclusive || waited >= kBoundedLockWaitUs) {
        errno = EWOULDBLOCK;
        break;
      }
      usleep(pause);
      waited += pause;
      pause = std::min<useconds_t>(pause * 2, 20000);
    }
    Fail(errno);
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  static constexpr useconds_t kBoundedLockWaitUs = 2000000;

  void Fail(int e) {
    error_ = e;
    close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  int error_ = 0;
};

// Brings the cached tree up to date with the files. REQUIRES: state mutex.
LSTATUS Refresh(Hive* h) {
  if (h->loaded && SigOfPath(h->OpenPath()) == h->open_sig &&
      SigOfPath(h->ProtectedPath()) == h->protected_sig) {
    return ERROR_SUCCESS;
  }
  h->loaded = false;
  std::string open_text, protected_text;
  bool open_exists = false, protected_exists = false;
  FileSig open_sig, protected_sig;
  ScopedFd open_pin, protected_pin;
  LSTATUS rc = ReadWholeFile(*h, h->OpenPath(), &open_text, &open_exists, &open_sig, &open_pin);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ReadWholeFile(*h, h->ProtectedPath(), &protected_text, &protected_exists, &protected_sig,
                     &protected_pin);
  bool partial = false;
  if (rc == static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) {
    // Unreadable to this process: pin it without reading, to notice when it changes.
    partial = true;
    protected_pin = ScopedFd(open(h->ProtectedPath().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    protected_sig = protected_pin.get() >= 0 && fstat(protected_pin.get(), &st) == 0
                        ? SigOf(st)
                        : SigOfPath(h->ProtectedPath());
  } else if (rc != ERROR_SUCCESS) {
    return rc;
  }
  Key root;
  root.name = h->top.substr(h->top.rfind('\\') == std::string::npos ? 0 : h->top.rfind('\\') + 1);
  if (open_exists && !registry_internal::ReadHiveText(open_text, h->top, &root)) {
    return ERROR_REGISTRY_CORRUPT;
  }
  if (protected_exists && !registry_internal::ReadHiveText(protected_text, h->top, &root)) {
    return ERROR_REGISTRY_CORRUPT;
  }
  h->root = std::move(root);
  h->open_text = open_exists ? std::move(open_text) : EmptyHiveText();
  h->protected_text = protected_exists ? std::move(protected_text) : EmptyHiveText();
  h->open_sig = open_sig;
  h->protected_sig = protected_sig;
  h->open_pin = std::move(open_pin);
  h->protected_pin = std::move(protected_pin);
  h->partial = partial;
  h->loaded = true;
  return ERROR_SUCCESS;
}

// Writes the files whose text changed. `tightened`: keys may have moved into the protected file,
// which is then written first, so no crash leaves them in neither file; otherwise the open file
// goes first, so keys moving out of the protected file are never lost either.
LSTATUS Persist(Hive* h, bool tightened) {
  std::string open_text, protected_text;
  registry_internal::WriteHiveTexts(h->root, h->top, &open_text, &protected_text);
  bool open_changed = open_text != h->open_text;
  bool protected_changed = protected_text != h->protected_text;
  if (!open_changed && !protected_changed) return ERROR_SUCCESS;
  RemoveStaleTemporaries(*h);
  auto write_open = [&]() -> LSTATUS {
    if (!open_changed) return ERROR_SUCCESS;
    LSTATUS rc = WriteFileAtomically(*h, h->OpenPath(), open_text, h->OpenMode(), &h->open_pin,
                                     &h->open_sig);
    if (rc != ERROR_SUCCESS) return rc;
    h->open_text = std::move(open_text);
    return ERROR_SUCCESS;
  };
  auto write_protected = [&]() -> LSTATUS {
    if (!protected_changed) return ERROR_SUCCESS;
    LSTATUS rc = WriteFileAtomically(*h, h->ProtectedPath(), protected_text, 0600,
                                     &h->protected_pin, &h->protected_sig);
    if (rc != ERROR_SUCCESS) return rc;
    h->protected_text = std::move(protected_text);
    return ERROR_SUCCESS;
  };
  LSTATUS rc = tightened ? write_protected() : write_open();
  if (rc != ERROR_SUCCESS) return rc;
  return tightened ? write_open() : write_protected();
}

// Runs `change` on the freshest tree under the hive's exclusive lock and writes the result.
// A change that fails leaves the files alone and the cache is reloaded on next use.
// REQUIRES: state mutex.
LSTATUS Mutate(Hive* h, const std::function<LSTATUS(Key& root, bool* tightened)>& change) {
  LSTATUS rc = EnsureHiveDir(*h);
  if (rc != ERROR_SUCCESS) return rc;
  HiveLock lock(*h, /*exclusive=*/true);
  if (!lock.held()) {
    int e = lock.error();
    if (e == EACCES || e == EPERM || e == EROFS) return ERROR_ACCESS_DENIED;
    if (e == EWOULDBLOCK) return ERROR_LOCK_VIOLATION;
    if (e == EINVAL || e == ELOOP) return ERROR_REGISTRY_CORRUPT;
    return static_cast<LSTATUS>(ErrorFromErrno(e));
  }
  rc = Refresh(h);
  if (rc != ERROR_SUCCESS) return rc;
  if (h->partial) return ERROR_ACCESS_DENIED;
  bool tightened = false;
  rc = change(h->root, &tightened);
  if (rc == ERROR_SUCCESS) rc = Persist(h, tightened);
  if (rc != ERROR_SUCCESS) h->loaded = false;
  return rc;
}

// ---- locating keys ------------------------------------------------------------------------------

// Where a full path lies: the virtual HKEY_USERS root, or a hive and the names inside it.
struct Location {
  bool users_root = false;
  Hive* hive = nullptr;
  bool hive_exists = false;
  std::vector<std::string> names;  // below the hive's root
};

Hive* GetHive(State& s, const std::string& top, bool user, uid_t uid, const std::string& dir)
    REQUIRES(s.mu) {
  std::string folded = FoldCase(top);
  auto it = s.hives.find(folded);
  if (it != s.hives.end()) return it->second.get();
  auto h = std::make_unique<Hive>();
  h->top = top;
  h->dir = dir;
  h->user = user;
  h->uid = uid;
  Hive* raw = h.get();
  s.hives[folded] = std::move(h);
  return raw;
}

bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// Fails with ERROR_FILE_NOT_FOUND for a path outside the known roots or under HKEY_USERS with a
// name that is no user's SID.
LSTATUS Locate(State& s, const std::vector<std::string>& path, Location* loc) REQUIRES(s.mu) {
  *loc = Location{};
  if (path.empty()) return ERROR_INVALID_HANDLE;
  if (SameName(path[0], kMachineTop)) {
    loc->hive = GetHive(s, kMachineTop, false, 0, RegistryDir() + "/machine");
    loc->hive_exists = true;
    loc->names.assign(path.begin() + 1, path.end());
    return ERROR_SUCCESS;
  }
  if (!SameName(path[0], kUsersTop)) return ERROR_INVALID_HANDLE;
  if (path.size() == 1) {
    loc->users_root = true;
    return ERROR_SUCCESS;
  }
  auto uid = UidFromSid(path[1]);
  if (!uid) return ERROR_FILE_NOT_FOUND;
  std::string sid = SidFromUid(*uid);
  std::string dir = RegistryDir() + "/users/" + sid;
  loc->hive = GetHive(s, std::string(kUsersTop) + "\\" + sid, true, *uid, dir);
  struct stat st;
  loc->hive_exists = lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  loc->names.assign(path.begin() + 2, path.end());
  return ERROR_SUCCESS;
}

// The owner of the machine's registry: root on a real machine; on a machine root that belongs
// to an ordinary account (a developer's tree) that account holds the rights root would.
uid_t MachineRegistryOwner() {
  struct stat st;
  if (lstat((RegistryDir() + "/machine").c_str(), &st) == 0) return st.st_uid;
  if (stat(MachineRoot().c_str(), &st) == 0) return st.st_uid;
  return 0;
}

AccessList DefaultAccessList(const Hive* h) {
  if (h != nullptr && h->user) {
    std::string sid = SidFromUid(h->uid);
    return AccessList{sid,
                      {{sid, KEY_ALL_ACCESS, true},
                       {kSidLocalSystem, KEY_ALL_ACCESS, true},
                       {kSidAdministrators, KEY_ALL_ACCESS, true}}};
  }
  AccessList list{kSidLocalSystem,
                  {{kSidEveryone, KEY_READ, true},
                   {kSidLocalSystem, KEY_ALL_ACCESS, true},
                   {kSidAdministrators, KEY_ALL_ACCESS, true}}};
  uid_t owner = MachineRegistryOwner();
  if (owner != 0) list.entries.push_back({SidFromUid(owner), KEY_ALL_ACCESS, true});
  return list;
}

AccessList InheritableOf(const AccessList& list) {
  AccessList inherited{list.owner, {}};
  for (const auto& e : list.entries) {
    if (e.inherit) inherited.entries.push_back(e);
  }
  return inherited;
}

// The keys from the hive's root down to the named key; shorter than names.size() + 1 when a key
// on the way is missing.
std::vector<Key*> Chain(Key* root, const std::vector<std::string>& names) {
  std::vector<Key*> chain{root};
  for (const auto& n : names) {
    Key* next = chain.back()->Find(n);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

// The access list that applies to the last key of `chain`.
AccessList EffectiveList(const Hive* h, const std::vector<Key*>& chain, bool* is_own = nullptr) {
  AccessList current = DefaultAccessList(h);
  for (size_t i = 0; i < chain.size(); ++i) {
    const Key* k = chain[i];
    if (!k->security) continue;
    if (i + 1 == chain.size()) {
      if (is_own != nullptr) *is_own = true;
      return *k->security;
    }
    current = InheritableOf(*k->security);
  }
  if (is_own != nullptr) *is_own = false;
  return current;
}

// The rights a request gets: what it asked for (generic bits mapped) when the list grants all
// of it, or everything granted for MAXIMUM_ALLOWED. ERROR_ACCESS_DENIED otherwise.
LSTATUS Grant(const AccessList& list, REGSAM access, uint32_t* granted) {
  uid_t who = CurrentPrincipal();
  access &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (!AccessCheck(list, who, access, kKeyGenericMapping)) return ERROR_ACCESS_DENIED;
  uint32_t mapped = MapGenericMask(access, kKeyGenericMapping);
  if (mapped & MAXIMUM_ALLOWED) {
    *granted = GrantedAccess(list, who, kKeyGenericMapping);
  } else {
    *granted = mapped;
  }
  return ERROR_SUCCESS;
}

HKEY NewHandle(State& s, std::vector<std::string> path, uint32_t granted) REQUIRES(s.mu) {
  uintptr_t number = s.next_handle;
  s.next_handle += 4;
  s.handles[number] = HandleRecord{std::move(path), granted};
  return reinterpret_cast<HKEY>(number);
}

// The stored spelling of a path that exists.
std::vector<std::string> CanonicalPath(const Location& loc, const std::vector<Key*>& chain) {
  std::vector<std::string> path;
  if (loc.hive->user) {
    path = {kUsersTop, loc.hive->top.substr(std::strlen(kUsersTop) + 1)};
  } else {
    path = {kMachineTop};
  }
  for (size_t i = 1; i < chain.size(); ++i) path.push_back(chain[i]->name);
  return path;
}

std::vector<std::string> UserHiveSids() {
  std::vector<std::string> sids;
  DIR* d = opendir((RegistryDir() + "/users").c_str());
  if (d == nullptr) return sids;
  std::map<std::string, std::string> sorted;
  while (struct dirent* e = readdir(d)) {
    auto uid = UidFromSid(e->d_name);
    if (uid && SidFromUid(*uid) == e->d_name) sorted[FoldCase(e->d_name)] = e->d_name;
  }
  closedir(d);
  for (auto& [folded, sid] : sorted) sids.push_back(sid);
  return sids;
}

// A handle resolved for one call: the hive is fresh and the key found (or the users root).
struct Resolved {
  Location loc;
  std::vector<Key*> chain;  // complete
  uint32_t granted = 0;
  bool predefined = false;
};

// Resolves `key` for a call that needs `needed`. REQUIRES: state mutex; the caller holds
// `lock` storage for a shared lock that lives while it reads.
LSTATUS Resolve(State& s, HKEY key, uint32_t needed, Resolved* r,
                std::unique_ptr<HiveLock>* lock) REQUIRES(s.mu) {
  std::vector<std::string> path;
  std::optional<uint32_t> granted;
  LSTATUS rc = BaseOf(s, key, &path, &granted);
  if (rc != ERROR_SUCCESS) return rc;
  r->predefined = !granted.has_value();
  rc = Locate(s, path, &r->loc);
  if (rc != ERROR_SUCCESS) return r->predefined ? rc : static_cast<LSTATUS>(ERROR_KEY_DELETED);
  AccessList list;
  if (r->loc.users_root) {
    list = DefaultAccessList(nullptr);
  } else {
    if (!r->loc.hive_exists) {
      return r->predefined ? static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)
                           : static_cast<LSTATUS>(ERROR_KEY_DELETED);
    }
    *lock = std::make_unique<HiveLock>(*r->loc.hive, /*exclusive=*/false);
    rc = Refresh(r->loc.hive);
    if (rc != ERROR_SUCCESS) return rc;
    r->chain = Chain(&r->loc.hive->root, r->loc.names);
    if (r->chain.size() != r->loc.names.size() + 1) {
      return r->predefined ? static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)
                           : static_cast<LSTATUS>(ERROR_KEY_DELETED);
    }
    if (r->predefined) list = EffectiveList(r->loc.hive, r->chain);
  }
  if (r->predefined) {
    r->granted = GrantedAccess(list, CurrentPrincipal(), kKeyGenericMapping);
  } else {
    r->granted = *granted;
  }
  if ((r->granted & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// For calls that change the key a handle names: finds the key again inside the mutation.
LSTATUS MutateKey(State& s, HKEY key, uint32_t needed,
                  const std::function<LSTATUS(const Location&, std::vector<Key*>&, bool*)>& fn)
    REQUIRES(s.mu) {
  Resolved r;
  {
    std::unique_ptr<HiveLock> lock;
    LSTATUS rc = Resolve(s, key, needed, &r, &lock);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (r.loc.users_root) return ERROR_ACCESS_DENIED;
  Location loc = r.loc;
  return Mutate(loc.hive, [&](Key& root, bool* tightened) -> LSTATUS {
    std::vector<Key*> chain = Chain(&root, loc.names);
    if (chain.size() != loc.names.size() + 1) return ERROR_KEY_DELETED;
    return fn(loc, chain, tightened);
  });
}

LSTATUS CopyName(std::string_view name, char* out, uint32_t* size) {
  if (out == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  if (*size < name.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *size = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS CopyData(const KeyValue& v, uint32_t* type, void* data, uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (type != nullptr) *type = v.type;
  uint32_t needed = static_cast<uint32_t>(v.data.size());
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed > 0) std::memcpy(data, v.data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

// The full path of `subkey` below `key`. The rights `key` was opened with do not matter here: the
// callers check the key they reach.
LSTATUS SubkeyPath(State& s, HKEY key, const char* subkey, std::vector<std::string>* path)
    REQUIRES(s.mu) {
  std::optional<uint32_t> granted;
  LSTATUS rc = BaseOf(s, key, path, &granted);
  if (rc != ERROR_SUCCESS) return rc;
  return SplitSubkey(subkey, path) ? static_cast<LSTATUS>(ERROR_SUCCESS)
                                   : static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
}

LSTATUS OpenOrCreate(HKEY key, const char* subkey, REGSAM access, HKEY* result,
                     uint32_t* disposition, bool create) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  std::vector<std::string> path;
  LSTATUS rc = SubkeyPath(s, key, subkey, &path);
  if (rc != ERROR_SUCCESS) return rc;
  Location loc;
  rc = Locate(s, path, &loc);
  if (rc != ERROR_SUCCESS) {
    return create && rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)
               ? static_cast<LSTATUS>(ERROR_ACCESS_DENIED)
               : rc;
  }
  uint32_t granted = 0;
  if (loc.users_root) {
    rc = Grant(DefaultAccessList(nullptr), access, &granted);
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
    *result = NewHandle(s, {kUsersTop}, granted);
    return ERROR_SUCCESS;
  }
  Hive* h = loc.hive;
  if (loc.hive_exists) {
    HiveLock lock(*h, /*exclusive=*/false);
    rc = Refresh(h);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<Key*> chain = Chain(&h->root, loc.names);
    if (chain.size() == loc.names.size() + 1) {
      rc = Grant(EffectiveList(h, chain), access, &granted);
      if (rc != ERROR_SUCCESS) return rc;
      if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
      *result = NewHandle(s, CanonicalPath(loc, chain), granted);
      return ERROR_SUCCESS;
    }
  }
  if (!create) return ERROR_FILE_NOT_FOUND;
  uid_t who = CurrentPrincipal();
  if (!loc.hive_exists) {
    // A new user hive: for that user or an administrator.
    if (who != h->uid && !IsAdministrator(who)) return ERROR_ACCESS_DENIED;
  }
  std::vector<std::string> canonical;
  uint32_t created_disposition = REG_CREATED_NEW_KEY;
  rc = Mutate(h, [&](Key& root, bool*) -> LSTATUS {
    std::vector<Key*> chain = Chain(&root, loc.names);
    if (chain.size() == loc.names.size() + 1) {
      // Another process made it meanwhile (or the call named a user hive's root, which the
      // change creates).
      if (loc.hive_exists || !loc.names.empty()) created_disposition = REG_OPENED_EXISTING_KEY;
    } else {
      uint32_t parent_rights = 0;
      if (Grant(EffectiveList(h, chain), KEY_CREATE_SUB_KEY, &parent_rights) != ERROR_SUCCESS) {
        return ERROR_ACCESS_DENIED;
      }
      while (chain.size() < loc.names.size() + 1) {
        chain.push_back(chain.back()->Add(loc.names[chain.size() - 1]));
      }
    }
    LSTATUS grant_rc = Grant(EffectiveList(h, chain), access, &granted);
    if (grant_rc != ERROR_SUCCESS) return grant_rc;
    canonical = CanonicalPath(loc, chain);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition != nullptr) *disposition = created_disposition;
  *result = NewHandle(s, std::move(canonical), granted);
  return ERROR_SUCCESS;
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

std::optional<HKEY> PredefinedKeyFromName(std::string_view name) {
  std::string folded = FoldCase(name);
  if (folded == "HKEY_LOCAL_MACHINE" || folded == "HKLM") return HKEY_LOCAL_MACHINE;
  if (folded == "HKEY_CURRENT_USER" || folded == "HKCU") return HKEY_CURRENT_USER;
  if (folded == "HKEY_USERS" || folded == "HKU") return HKEY_USERS;
  if (folded == "HKEY_CLASSES_ROOT" || folded == "HKCR") return HKEY_CLASSES_ROOT;
  return std::nullopt;
}

LSTATUS RegOpenKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result) {
  return OpenOrCreate(key, subkey, access, result, nullptr, /*create=*/false);
}

LSTATUS RegOpenKeyEx(HKEY key, const char* subkey, uint32_t /*options*/, REGSAM access,
                     HKEY* result) {
  return OpenOrCreate(key, subkey, access, result, nullptr, /*create=*/false);
}

LSTATUS RegOpenKey(HKEY key, const char* subkey, HKEY* result) {
  return OpenOrCreate(key, subkey, MAXIMUM_ALLOWED, result, nullptr, /*create=*/false);
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subkey, REGSAM access, HKEY* result,
                       uint32_t* disposition) {
  return OpenOrCreate(key, subkey, access, result, disposition, /*create=*/true);
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subkey, uint32_t /*reserved*/,
                       const char* /*key_class*/, uint32_t /*options*/, REGSAM access,
                       const void* /*security_attributes*/, HKEY* result, uint32_t* disposition) {
  return OpenOrCreate(key, subkey, access, result, disposition, /*create=*/true);
}

LSTATUS RegCreateKey(HKEY key, const char* subkey, HKEY* result) {
  return OpenOrCreate(key, subkey, KEY_ALL_ACCESS, result, nullptr, /*create=*/true);
}

LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  State& s = GetState();
  MutexLock guard(&s.mu);
  return s.handles.erase(HandleNumber(key)) == 1 ? static_cast<LSTATUS>(ERROR_SUCCESS)
                                                 : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS RegDeleteKey(HKEY key, const char* subkey) {
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  std::vector<std::string> path;
  LSTATUS rc = SubkeyPath(s, key, subkey, &path);
  if (rc != ERROR_SUCCESS) return rc;
  Location loc;
  rc = Locate(s, path, &loc);
  if (rc != ERROR_SUCCESS) return rc;
  if (loc.users_root) return ERROR_ACCESS_DENIED;
  if (!loc.hive_exists) return ERROR_FILE_NOT_FOUND;
  {
    HiveLock lock(*loc.hive, /*exclusive=*/false);
    rc = Refresh(loc.hive);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<Key*> chain = Chain(&loc.hive->root, loc.names);
    if (chain.size() != loc.names.size() + 1) return ERROR_FILE_NOT_FOUND;
  }
  if (loc.names.empty()) return ERROR_ACCESS_DENIED;  // a root or a whole user hive
  return Mutate(loc.hive, [&](Key& root, bool*) -> LSTATUS {
    std::vector<Key*> chain = Chain(&root, loc.names);
    if (chain.size() != loc.names.size() + 1) return ERROR_FILE_NOT_FOUND;
    Key* target = chain.back();
    if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    uint32_t rights = 0;
    if (Grant(EffectiveList(loc.hive, chain), DELETE, &rights) != ERROR_SUCCESS) {
      return ERROR_ACCESS_DENIED;
    }
    Key* parent = chain[chain.size() - 2];
    parent->subkeys.erase(FoldCase(target->name));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegFlushKey(HKEY key) {
  State& s = GetState();
  MutexLock guard(&s.mu);
  if (IsPredefined(key)) return ERROR_SUCCESS;
  return s.handles.count(HandleNumber(key)) == 1 ? static_cast<LSTATUS>(ERROR_SUCCESS)
                                                 : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  Resolved r;
  std::unique_ptr<HiveLock> lock;
  LSTATUS rc = Resolve(s, key, KEY_QUERY_VALUE, &r, &lock);
  if (rc != ERROR_SUCCESS) return rc;
  if (r.loc.users_root) return ERROR_FILE_NOT_FOUND;
  const KeyValue* v = r.chain.back()->FindValue(ValueName(name));
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyData(*v, type, data, size);
}

LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* /*reserved*/, uint32_t* type,
                        void* data, uint32_t* size) {
  return RegQueryValueEx(key, name, type, data, size);
}

LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::string_view value_name = ValueName(name);
  if (value_name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  std::string bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
  return MutateKey(s, key, KEY_SET_VALUE,
                   [&](const Location&, std::vector<Key*>& chain, bool*) -> LSTATUS {
                     Key* k = chain.back();
                     if (KeyValue* v = k->FindValue(value_name)) {
                       v->type = type;
                       v->data = bytes;
                     } else {
                       k->values.push_back(KeyValue{std::string(value_name), type, bytes});
                     }
                     return ERROR_SUCCESS;
                   });
}

LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t /*reserved*/, uint32_t type,
                      const void* data, uint32_t size) {
  return RegSetValueEx(key, name, type, data, size);
}

LSTATUS RegDeleteValue(HKEY key, const char* name) {
  std::string folded = FoldCase(ValueName(name));
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  return MutateKey(s, key, KEY_SET_VALUE,
                   [&](const Location&, std::vector<Key*>& chain, bool*) -> LSTATUS {
                     auto& values = chain.back()->values;
                     for (auto it = values.begin(); it != values.end(); ++it) {
                       if (FoldCase(it->name) == folded) {
                         values.erase(it);
                         return ERROR_SUCCESS;
                       }
                     }
                     return ERROR_FILE_NOT_FOUND;
                   });
}

LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size) {
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  Resolved r;
  std::unique_ptr<HiveLock> lock;
  LSTATUS rc = Resolve(s, key, KEY_ENUMERATE_SUB_KEYS, &r, &lock);
  if (rc != ERROR_SUCCESS) return rc;
  if (r.loc.users_root) {
    std::vector<std::string> sids = UserHiveSids();
    if (index >= sids.size()) return ERROR_NO_MORE_ITEMS;
    return CopyName(sids[index], name, name_size);
  }
  const auto& subkeys = r.chain.back()->subkeys;
  if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = subkeys.begin();
  std::advance(it, index);
  return CopyName(it->second->name, name, name_size);
}

LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_size,
                     uint32_t* /*reserved*/, char* key_class, uint32_t* class_size,
                     void* last_write_time) {
  LSTATUS rc = RegEnumKeyEx(key, index, name, name_size);
  if (rc != ERROR_SUCCESS) return rc;
  if (key_class != nullptr && class_size != nullptr && *class_size > 0) key_class[0] = '\0';
  if (class_size != nullptr) *class_size = 0;
  if (last_write_time != nullptr) std::memset(last_write_time, 0, 8);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKey(HKEY key, uint32_t index, char* name, uint32_t name_size) {
  return RegEnumKeyEx(key, index, name, &name_size);
}

LSTATUS RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_size,
                     uint32_t* /*reserved*/, uint32_t* type, void* data, uint32_t* data_size) {
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  Resolved r;
  std::unique_ptr<HiveLock> lock;
  LSTATUS rc = Resolve(s, key, KEY_QUERY_VALUE, &r, &lock);
  if (rc != ERROR_SUCCESS) return rc;
  if (r.loc.users_root) return ERROR_NO_MORE_ITEMS;
  const auto& values = r.chain.back()->values;
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const KeyValue& v = values[index];
  rc = CopyName(v.name, name, name_size);
  if (rc != ERROR_SUCCESS) return rc;
  return CopyData(v, type, data, data_size);
}

LSTATUS RegQueryInfoKey(HKEY key, char* key_class, uint32_t* class_size, uint32_t* /*reserved*/,
                        uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* max_class_len,
                        uint32_t* values, uint32_t* max_value_name_len, uint32_t* max_value_len,
                        uint32_t* security_descriptor_size, void* last_write_time) {
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  Resolved r;
  std::unique_ptr<HiveLock> lock;
  LSTATUS rc = Resolve(s, key, KEY_QUERY_VALUE, &r, &lock);
  if (rc != ERROR_SUCCESS) return rc;
  uint32_t n_sub = 0, max_sub = 0, n_val = 0, max_name = 0, max_data = 0;
  AccessList list;
  if (r.loc.users_root) {
    for (const auto& sid : UserHiveSids()) {
      ++n_sub;
      max_sub = std::max<uint32_t>(max_sub, static_cast<uint32_t>(sid.size()));
    }
    list = DefaultAccessList(nullptr);
  } else {
    const Key* k = r.chain.back();
    for (const auto& [folded, sub] : k->subkeys) {
      ++n_sub;
      max_sub = std::max<uint32_t>(max_sub, static_cast<uint32_t>(sub->name.size()));
    }
    for (const auto& v : k->values) {
      ++n_val;
      max_name = std::max<uint32_t>(max_name, static_cast<uint32_t>(v.name.size()));
      max_data = std::max<uint32_t>(max_data, static_cast<uint32_t>(v.data.size()));
    }
    list = EffectiveList(r.loc.hive, r.chain);
  }
  if (key_class != nullptr && class_size != nullptr && *class_size > 0) key_class[0] = '\0';
  if (class_size != nullptr) *class_size = 0;
  if (subkeys != nullptr) *subkeys = n_sub;
  if (max_subkey_len != nullptr) *max_subkey_len = max_sub;
  if (max_class_len != nullptr) *max_class_len = 0;
  if (values != nullptr) *values = n_val;
  if (max_value_name_len != nullptr) *max_value_name_len = max_name;
  if (max_value_len != nullptr) *max_value_len = max_data;
  if (security_descriptor_size != nullptr) {
    *security_descriptor_size = static_cast<uint32_t>(AccessListToText(list).size());
  }
  if (last_write_time != nullptr) std::memset(last_write_time, 0, 8);
  return ERROR_SUCCESS;
}

LSTATUS RegGetKeySecurity(HKEY key, AccessList* list, bool* is_own) {
  if (list == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  Resolved r;
  std::unique_ptr<HiveLock> lock;
  LSTATUS rc = Resolve(s, key, READ_CONTROL, &r, &lock);
  if (rc != ERROR_SUCCESS) return rc;
  bool own = false;
  *list = r.loc.users_root ? DefaultAccessList(nullptr) : EffectiveList(r.loc.hive, r.chain, &own);
  if (is_own != nullptr) *is_own = own;
  return ERROR_SUCCESS;
}

namespace {
LSTATUS SetSecurity(HKEY key, const AccessList& list, bool whole_tree) {
  for (const auto& e : list.entries) {
    if (e.sid.empty()) return ERROR_INVALID_PARAMETER;
  }
  State& s = GetState();
  MutexLock guard(&s.mu);
  FollowMachineRoot(s);
  return MutateKey(s, key, WRITE_DAC,
                   [&](const Location& loc, std::vector<Key*>& chain, bool* tightened) -> LSTATUS {
                     AccessList own = list;
                     if (own.owner.empty()) {
                       own.owner = EffectiveList(loc.hive, chain).owner;
                       if (own.owner.empty()) own.owner = SidFromUid(CurrentPrincipal());
                     }
                     Key* k = chain.back();
                     k->security = std::move(own);
                     if (whole_tree) {
                       std::function<void(Key*)> clear = [&](Key* node) {
                         for (auto& [folded, sub] : node->subkeys) {
                           sub->security.reset();
                           clear(sub.get());
                         }
                       };
                       clear(k);
                     }
                     *tightened = true;
                     return ERROR_SUCCESS;
                   });
}
}  // namespace

LSTATUS RegSetKeySecurity(HKEY key, const AccessList& list) {
  return SetSecurity(key, list, /*whole_tree=*/false);
}

LSTATUS RegResetKeySecurityTree(HKEY key, const AccessList& list) {
  return SetSecurity(key, list, /*whole_tree=*/true);
}

// ---- typed conveniences -------------------------------------------------------------------------
namespace registry {

std::optional<Value> GetValue(HKEY root, std::string_view subkey, std::string_view name) {
  HKEY key = nullptr;
  std::string sub(subkey);
  if (RegOpenKeyEx(root, sub.c_str(), KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  std::string value_name(name);
  std::optional<Value> result;
  // The value may change between the size query and the read; try again then.
  for (int attempt = 0; attempt < 8 && !result; ++attempt) {
    uint32_t type = 0, size = 0;
    if (RegQueryValueEx(key, value_name.c_str(), &type, nullptr, &size) != ERROR_SUCCESS) break;
    Value v;
    v.data.resize(size);
    LSTATUS rc = RegQueryValueEx(key, value_name.c_str(), &type, v.data.data(), &size);
    if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) continue;
    if (rc != ERROR_SUCCESS) break;
    v.data.resize(size);
    v.type = type;
    result = std::move(v);
  }
  RegCloseKey(key);
  return result;
}

std::optional<std::string> GetString(HKEY root, std::string_view subkey, std::string_view name) {
  auto v = GetValue(root, subkey, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  size_t nul = v->data.find('\0');
  if (nul != std::string::npos) v->data.resize(nul);
  return std::move(v->data);
}

std::optional<uint32_t> GetDword(HKEY root, std::string_view subkey, std::string_view name) {
  auto v = GetValue(root, subkey, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  return GetLE32(reinterpret_cast<const uint8_t*>(v->data.data()));
}

std::optional<std::vector<std::string>> GetMultiString(HKEY root, std::string_view subkey,
                                                       std::string_view name) {
  auto v = GetValue(root, subkey, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::string> texts;
  std::string_view rest(v->data);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view text = rest.substr(0, nul);
    if (text.empty()) break;  // the list's closing empty text
    texts.emplace_back(text);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  return texts;
}

LSTATUS SetValue(HKEY root, std::string_view subkey, std::string_view name, uint32_t type,
                 std::string_view data) {
  HKEY key = nullptr;
  std::string sub(subkey);
  LSTATUS rc = RegCreateKeyEx(root, sub.c_str(), KEY_SET_VALUE, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  std::string value_name(name);
  rc = RegSetValueEx(key, value_name.c_str(), type, data.data(),
                     static_cast<uint32_t>(data.size()));
  RegCloseKey(key);
  return rc;
}

LSTATUS SetString(HKEY root, std::string_view subkey, std::string_view name, std::string_view text,
                  uint32_t type) {
  std::string data(text);
  data.push_back('\0');
  return SetValue(root, subkey, name, type, data);
}

LSTATUS SetDword(HKEY root, std::string_view subkey, std::string_view name, uint32_t value) {
  uint8_t data[4];
  PutLE32(data, value);
  return SetValue(root, subkey, name, REG_DWORD,
                  std::string_view(reinterpret_cast<const char*>(data), sizeof data));
}

LSTATUS SetMultiString(HKEY root, std::string_view subkey, std::string_view name,
                       const std::vector<std::string>& texts) {
  std::string data;
  for (const auto& t : texts) {
    data += t;
    data.push_back('\0');
  }
  data.push_back('\0');
  return SetValue(root, subkey, name, REG_MULTI_SZ, data);
}

std::vector<std::string> SubkeyNames(HKEY root, std::string_view subkey) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  std::string sub(subkey);
  if (RegOpenKeyEx(root, sub.c_str(), KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS) return names;
  char name[kMaxKeyNameLength + 1];
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof(name);
    if (RegEnumKeyEx(key, i, name, &size) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

LSTATUS DeleteTree(HKEY root, std::string_view subkey) {
  std::string sub(subkey);
  for (const auto& child : SubkeyNames(root, subkey)) {
    LSTATUS rc = DeleteTree(root, sub + "\\" + child);
    if (rc != ERROR_SUCCESS) return rc;
  }
  LSTATUS rc = RegDeleteKey(root, sub.c_str());
  return rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? static_cast<LSTATUS>(ERROR_SUCCESS)
                                                          : rc;
}

}  // namespace registry
}  // namespace platform
