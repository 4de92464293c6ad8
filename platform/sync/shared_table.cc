// The named objects of one machine root: a fixed-size table in a shared file mapping at
// run/kobjects/table, guarded by a robust process-shared mutex. Waiters sleep on a futex word that every
// state change bumps, so no waiter state stays behind in the file when a process dies.
//
// A process registers itself in the table (pid and the kernel's start time of the process, so a
// reused pid is not taken for the old process) and counts its handles per object. Whenever names
// are created or opened, and periodically while someone waits, ended processes are swept out:
// their handle counts are dropped, the mutexes they owned become abandoned, and objects that no
// live process holds are freed.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/base.h"
#include "platform/sync/object_table.h"

namespace platform {
namespace sync_internal {

namespace {

constexpr uint32_t kMagic = 0x544F4B4D;  // "MKOT"
constexpr uint32_t kLayoutVersion = 1;
constexpr int kMaxProcs = 128;
// How often waiters look for owners that died (machine-wide, not per waiter).
constexpr int64_t kSweepPeriodNanos = 50 * 1000000LL;

struct ProcEntry {
  int32_t pid;
  uint32_t in_use;
  uint64_t start_time;  // field 22 of /proc/<pid>/stat
};

struct Slot {
  ObjState st;
  uint32_t refs_total;
  uint32_t name_len;
  uint16_t refs[kMaxProcs];  // handles per process entry
  char name[kMaxObjectNameLength + 1];
};

}  // namespace

struct TableHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t size;
  pthread_mutex_t lock;
  uint32_t seq;  // futex word: bumped by every change a waiter may care about
  uint32_t reserved;
  int64_t last_sweep_ns;
  ProcEntry procs[kMaxProcs];
  Slot slots[kMaxNamedObjects];
};

namespace {

// Reads the state letter and start time of a process; false when it does not exist.
bool ReadProcStat(pid_t pid, char* state, uint64_t* start_time) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) may hold spaces and parentheses: parse after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  p++;
  int field = 2;
  char* save = nullptr;
  for (char* tok = strtok_r(p, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) *state = tok[0];
    if (field == 22) {
      *start_time = std::strtoull(tok, nullptr, 10);
      return true;
    }
  }
  return false;
}

bool ProcessAlive(const ProcEntry& e) {
  if (kill(e.pid, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0;
  if (!ReadProcStat(e.pid, &state, &start)) {
    // No /proc entry while kill() found it: only a race with its end; count it as ended.
    return false;
  }
  // A zombie has ended; only its exit status waits to be collected.
  if (state == 'Z' || state == 'X') return false;
  return start == e.start_time;
}

bool ThreadAlive(pid_t pid, uint32_t tid) {
  return !(syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH);
}

void FutexWake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(uint32_t* word, uint32_t expected, int64_t timeout_ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FreeSlot(Slot* s) { std::memset(s, 0, sizeof(*s)); }

// Builds a complete table in a temporary file and links it into place, so no process ever maps a
// half-made table. Losing the race to another creator is fine.
void CreateTableFile(const std::string& dir, const std::string& path) {
  char tmp[512];
  std::snprintf(tmp, sizeof(tmp), "%s/.table.%d.%ld", dir.c_str(), static_cast<int>(getpid()),
                static_cast<long>(syscall(SYS_gettid)));
  unlink(tmp);
  int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);
  const size_t size = sizeof(TableHeader);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    unlink(tmp);
    return;
  }
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mem == MAP_FAILED) {
    unlink(tmp);
    return;
  }
  auto* h = static_cast<TableHeader*>(mem);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  h->size = size;
  h->version = kLayoutVersion;
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  munmap(mem, size);
  if (link(tmp, path.c_str()) != 0 && errno != EEXIST) {
    // Leave it to the open below to report.
  }
  unlink(tmp);
}

std::mutex* g_tables_mu = new std::mutex();
std::map<std::string, std::shared_ptr<SharedTable>>* g_tables =
    new std::map<std::string, std::shared_ptr<SharedTable>>();

}  // namespace

std::shared_ptr<SharedTable> SharedTable::ForCurrentRoot() {
  const std::string dir = MachinePath("run/kobjects");
  const std::string path = dir + "/table";
  std::lock_guard<std::mutex> l(*g_tables_mu);
  struct stat st;
  auto it = g_tables->find(path);
  if (it != g_tables->end()) {
    // The same file as before? A test may have removed the root and made a new one there.
    if (stat(path.c_str(), &st) == 0 && st.st_dev == it->second->dev_ && st.st_ino == it->second->ino_) {
      return it->second;
    }
    g_tables->erase(it);
  }
  // run/ is shared with the layers whose sockets other users must reach; the table has a folder
  // of its own that only its owner can enter.
  if (!MakeDirectories(MachinePath("run"), 0755) ||
      (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
    return nullptr;
  }
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      CreateTableFile(dir, path);
      continue;
    }
    if (fd < 0) {
      SetLastError(errno == EACCES || errno == EPERM || errno == ELOOP ? ERROR_ACCESS_DENIED
                                                                        : ErrorFromErrno(errno));
      return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      // Only a table that this user made, and nobody else can touch, is trusted: its lock and
      // counts steer this process.
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (static_cast<size_t>(st.st_size) != sizeof(TableHeader)) {
      close(fd);
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    void* mem = mmap(nullptr, sizeof(TableHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* h = static_cast<TableHeader*>(mem);
    if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || h->version != kLayoutVersion ||
        h->size != sizeof(TableHeader)) {
      munmap(mem, sizeof(TableHeader));
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    std::shared_ptr<SharedTable> table(new SharedTable(path, st.st_dev, st.st_ino, h));
    (*g_tables)[path] = table;
    return table;
  }
  SetLastError(ERROR_CANTOPEN);
  return nullptr;
}

SharedTable::SharedTable(std::string path, dev_t dev, ino_t ino, TableHeader* header)
    : path_(std::move(path)), dev_(dev), ino_(ino), header_(header) {}

SharedTable::~SharedTable() { munmap(header_, sizeof(TableHeader)); }

void SharedTable::Lock() {
  int r = pthread_mutex_lock(&header_->lock);
  if (r == EOWNERDEAD) {
    // A process died inside the lock. The counts it was changing are small and self-contained;
    // mark the lock usable and sweep the dead out at once.
    pthread_mutex_consistent(&header_->lock);
    SweepLocked();
    return;
  }
  if (r != 0) {
    std::fprintf(stderr, "sync: named object table %s unusable (%s)\n", path_.c_str(),
                 std::strerror(r));
    std::abort();
  }
}

void SharedTable::Unlock() { pthread_mutex_unlock(&header_->lock); }

void SharedTable::Wait(int64_t deadline_ns) {
  const uint32_t seq = __atomic_load_n(&header_->seq, __ATOMIC_ACQUIRE);
  // Wake up now and then even without a change: an owner that was killed tells nobody.
  int64_t timeout = kSweepPeriodNanos;
  if (deadline_ns >= 0) timeout = std::min(timeout, std::max<int64_t>(deadline_ns - MonotonicNanos(), 0));
  Unlock();
  if (timeout > 0) FutexWait(&header_->seq, seq, timeout);
  Lock();
}

void SharedTable::NotifyAll() {
  __atomic_add_fetch(&header_->seq, 1, __ATOMIC_RELEASE);
  FutexWake(&header_->seq);
}

int32_t SharedTable::ProcessSlot() { return EnsureRegisteredLocked(); }

uint64_t SharedTable::OwnStartTime() {
  const pid_t pid = getpid();
  if (start_time_pid_ != pid) {
    char state;
    uint64_t start = 0;
    ReadProcStat(pid, &state, &start);
    start_time_ = start;
    start_time_pid_ = pid;
  }
  return start_time_;
}

void SharedTable::Maintain() {
  const int64_t now = MonotonicNanos();
  if (now - header_->last_sweep_ns >= kSweepPeriodNanos) SweepLocked();
}

int32_t SharedTable::EnsureRegisteredLocked() {
  const pid_t pid = getpid();
  if (registered_pid_ == pid && proc_slot_ >= 0 && header_->procs[proc_slot_].in_use &&
      header_->procs[proc_slot_].pid == pid) {
    return proc_slot_;
  }
  const uint64_t start = OwnStartTime();
  int32_t chosen = -1;
  for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
    if (pass == 1) SweepLocked();
    for (int i = 0; i < kMaxProcs; ++i) {
      const ProcEntry& e = header_->procs[i];
      if (e.in_use && e.pid == pid && e.start_time == start) {
        chosen = i;
        break;
      }
    }
    if (chosen >= 0) break;
    for (int i = 0; i < kMaxProcs; ++i) {
      if (!header_->procs[i].in_use) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen < 0) return -1;
  ProcEntry& e = header_->procs[chosen];
  if (!(e.in_use && e.pid == pid)) {
    // A fresh entry: no handle counts may remain from an earlier user of it.
    for (size_t s = 0; s < kMaxNamedObjects; ++s) {
      Slot& slot = header_->slots[s];
      if (slot.refs[chosen] != 0) {
        slot.refs_total -= slot.refs[chosen];
        slot.refs[chosen] = 0;
        if (slot.refs_total == 0 && slot.st.kind != 0) FreeSlot(&slot);
      }
    }
  }
  e.pid = pid;
  e.start_time = start;
  e.in_use = 1;
  registered_pid_ = pid;
  proc_slot_ = chosen;
  return chosen;
}

void SharedTable::SweepLocked() {
  header_->last_sweep_ns = MonotonicNanos();
  const pid_t self = getpid();
  const uint64_t self_start = OwnStartTime();
  bool dead[kMaxProcs] = {};
  bool any_dead = false;
  for (int i = 0; i < kMaxProcs; ++i) {
    ProcEntry& e = header_->procs[i];
    // This process is alive; an entry with its pid but another start time is an earlier process
    // that had the same pid, and is checked like any other.
    if (!e.in_use || (e.pid == self && e.start_time == self_start)) continue;
    if (!ProcessAlive(e)) {
      dead[i] = true;
      any_dead = true;
      e.in_use = 0;
    }
  }
  bool changed = false;
  for (size_t s = 0; s < kMaxNamedObjects; ++s) {
    Slot& slot = header_->slots[s];
    if (slot.st.kind == 0) continue;
    ObjState& st = slot.st;
    if (st.kind == static_cast<uint32_t>(Kind::kMutex) && st.owner_tid != 0 && st.owner_proc >= 0 &&
        st.owner_proc < kMaxProcs) {
      const ProcEntry& owner = header_->procs[st.owner_proc];
      if (dead[st.owner_proc] || !owner.in_use || !ThreadAlive(owner.pid, st.owner_tid)) {
        st.owner_tid = 0;
        st.owner_proc = -1;
        st.recursion = 0;
        st.abandoned = 1;
        changed = true;
      }
    }
    if (any_dead) {
      for (int i = 0; i < kMaxProcs; ++i) {
        if (dead[i] && slot.refs[i] != 0) {
          slot.refs_total -= slot.refs[i];
          slot.refs[i] = 0;
        }
      }
      if (slot.refs_total == 0) {
        FreeSlot(&slot);
        changed = true;
      }
    }
  }
  if (changed) NotifyAll();
}

int32_t SharedTable::Acquire(Kind kind, const char* name, bool open_only,
                             const std::function<void(ObjState*)>& init, bool initial_owner,
                             bool* existed, uint32_t* error) {
  const size_t len = std::strlen(name);
  Lock();
  const int32_t me = EnsureRegisteredLocked();
  if (me < 0) {
    Unlock();
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return -1;
  }
  // Holders that ended must not keep a name alive (a single-instance mutex of a crashed program).
  SweepLocked();
  int32_t found = -1;
  int32_t free_slot = -1;
  for (size_t s = 0; s < kMaxNamedObjects; ++s) {
    const Slot& slot = header_->slots[s];
    if (slot.st.kind == 0) {
      if (free_slot < 0) free_slot = static_cast<int32_t>(s);
      continue;
    }
    if (slot.name_len == len && std::memcmp(slot.name, name, len) == 0) {
      found = static_cast<int32_t>(s);
      break;
    }
  }
  int32_t result = -1;
  if (found >= 0) {
    Slot& slot = header_->slots[found];
    if (slot.st.kind != static_cast<uint32_t>(kind)) {
      *error = ERROR_INVALID_HANDLE;
    } else if (slot.refs[me] == UINT16_MAX) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      slot.refs[me]++;
      slot.refs_total++;
      *existed = true;
      result = found;
    }
  } else if (open_only) {
    *error = ERROR_FILE_NOT_FOUND;
  } else if (free_slot < 0) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    Slot& slot = header_->slots[free_slot];
    FreeSlot(&slot);
    slot.st.kind = static_cast<uint32_t>(kind);
    slot.st.owner_proc = -1;
    init(&slot.st);
    std::memcpy(slot.name, name, len);
    slot.name[len] = '\0';
    slot.name_len = static_cast<uint32_t>(len);
    slot.refs[me] = 1;
    slot.refs_total = 1;
    if (initial_owner) {
      slot.st.owner_tid = CurrentTid();
      slot.st.owner_proc = me;
      slot.st.recursion = 1;
    }
    *existed = false;
    result = free_slot;
  }
  Unlock();
  return result;
}

bool SharedTable::AddRef(uint32_t slot_index) {
  Lock();
  const int32_t me = EnsureRegisteredLocked();
  Slot& slot = header_->slots[slot_index];
  bool ok = me >= 0 && slot.refs[me] != UINT16_MAX && slot.st.kind != 0;
  if (ok) {
    slot.refs[me]++;
    slot.refs_total++;
  }
  Unlock();
  return ok;
}

void SharedTable::Release(uint32_t slot_index) {
  Lock();
  const int32_t me = EnsureRegisteredLocked();
  Slot& slot = header_->slots[slot_index];
  // A handle inherited across fork() was counted for the parent; the child has none to drop.
  if (me >= 0 && slot.refs[me] > 0) {
    slot.refs[me]--;
    slot.refs_total--;
    if (slot.refs_total == 0) FreeSlot(&slot);
  }
  Unlock();
}

ObjState* SharedTable::StateOf(uint32_t slot) { return &header_->slots[slot].st; }

}  // namespace sync_internal
}  // namespace platform
