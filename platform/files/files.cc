// Handles, share modes, attributes and whole-file operations.
//
// Map of this file:
//   (top)                            FileObject, the process's handle table and its mutex
//                                    (g_mutex: the table and the checks that must see it
//                                    unchanged), share checks within the process
//   ---- Share modes between processes  open-file-description locks as published share state,
//                                    the machine-wide gate (ShareGate, owner-only)
//   (helpers)                        file times, attributes in the extended attribute, modes
//   ---- Handles                     CreateFile (OpenOnce under g_mutex), CloseHandle, reads,
//                                    writes, file pointer, size, flush, times, ReadLine
//   ---- Attributes and times by path
//   ---- Directory listing           FindFirstFile/FindNextFile/FindClose and their own table
//                                    (g_find_mutex), the pattern matcher
//   ---- Whole files and folders     CopyFile, MoveFileEx, DeleteFile, directories, temporary
//                                    names, ReplaceFileContents, ReadFileContents: checks and
//                                    renames under g_mutex, data copied and synced outside it
// Lock order: g_mutex, then the ShareGate flock. g_find_mutex is never held with either.
#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/base/atomic_file.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/syscalls.h"
#include "platform/files/internal.h"
#include "platform/text/text.h"

namespace platform {
namespace files {

using internal::Resolve;
using internal::Resolved;

// Access as the share check sees it.
constexpr uint32_t kRead = 1, kWrite = 2, kDelete = 4;

struct FileObject {
  ScopedFd fd;
  ScopedFd lock_fd;     // a second descriptor holding the share locks, when `fd` cannot
  uint32_t access = 0;  // kRead | kWrite | kDelete
  uint32_t share = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string host_path;
  bool is_directory = false;
  bool delete_on_close = false;
  bool write_through = false;
  // Calls in progress on this handle (guarded by g_mutex). A close while one runs takes the handle
  // out of the table at once and leaves the freeing to the last call that ends.
  int calls = 0;
  bool closed = false;
};

namespace {

constexpr char kAttribXattr[] = "user.morvask.attrib";
constexpr uint32_t kXattrBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}
bool FailErrno(int e) { return Fail(ErrorFromErrno(e)); }

// Every open handle of the process, so a stale or foreign handle is refused rather than used, and
// the share check can see every open of a file.
// Held only for the table and the checks that must see it unchanged (share modes, the open or
// rename that follows them), never across copying or syncing a file's data.
Mutex g_mutex;
std::unordered_set<FileObject*>& Handles() REQUIRES(g_mutex) {
  static auto* handles = new std::unordered_set<FileObject*>();
  return *handles;
}

// Frees a closed handle: removes a delete-on-close file that is still the one opened, and closes
// the descriptors, which drops the handle's share locks. REQUIRES: out of the table, no call on it.
void Destroy(FileObject* f) REQUIRES(g_mutex) {
  if (f->delete_on_close) {
    struct stat st;
    if (lstat(f->host_path.c_str(), &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino) {
      unlink(f->host_path.c_str());
    }
  }
  delete f;
}

// A live handle held for the length of one call: a close on another thread meanwhile does not free
// it under the call (the call ends first, then the handle goes). Empty when the handle is unknown.
class HandleUse {
 public:
  explicit HandleUse(FileObject* f) {
    MutexLock lock(&g_mutex);
    if (f != nullptr && Handles().count(f) != 0) {
      ++f->calls;
      f_ = f;
    }
  }
  ~HandleUse() {
    if (f_ == nullptr) return;
    MutexLock lock(&g_mutex);
    if (--f_->calls == 0 && f_->closed) Destroy(f_);
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  explicit operator bool() const { return f_ != nullptr; }

 private:
  FileObject* f_ = nullptr;
};

bool ShareConflict(dev_t dev, ino_t ino, uint32_t access, uint32_t share) REQUIRES(g_mutex) {
  if ((access & (kRead | kWrite | kDelete)) == 0) return false;
  for (FileObject* o : Handles()) {
    if (o->dev != dev || o->ino != ino) continue;
    if ((o->access & (kRead | kWrite | kDelete)) == 0) continue;
    if ((access & kRead) && !(o->share & FILE_SHARE_READ)) return true;
    if ((access & kWrite) && !(o->share & FILE_SHARE_WRITE)) return true;
    if ((access & kDelete) && !(o->share & FILE_SHARE_DELETE)) return true;
    if ((o->access & kRead) && !(share & FILE_SHARE_READ)) return true;
    if ((o->access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
    if ((o->access & kDelete) && !(share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// ---- Share modes between processes ----
// Each open publishes what it holds and what it denies as shared open-file-description locks on
// bytes far beyond any data: "holds read", "holds write", "holds delete", "denies read", "denies
// write", "denies delete". An open tests the opposite bytes before taking its own, under a
// machine-wide gate so two processes cannot both test before either takes. The kernel drops the
// locks when the descriptor closes, also when a process dies. Byte-range locks never block
// reading or writing the data itself.
constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
enum Slot { kHoldsRead = 0, kHoldsWrite, kHoldsDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };

bool SlotHeld(int fd, int slot) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + slot;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool TakeSlot(int fd, int slot) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + slot;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The machine-wide gate around test-and-take: an flock on run/files-share.lock. Every open of a
// file with share modes waits for it, so it must be a lock that only trusted processes can hold:
// the file is owner-only (0600), and a process takes it only when it owns it. Others (an
// unprivileged process on a machine root that root made) cannot open it and go without the guard
// against a simultaneous open; they cannot make a daemon wait. A gate file with wider permissions
// (an older version made it 0644) is narrowed by its owner on first use. Without a usable gate
// file the test still runs, only without the guard.
class ShareGate {
 public:
  ShareGate() {
    const std::string run = MachinePath("run");
    struct stat st;
    if (stat(run.c_str(), &st) != 0) {
      MakeDirectories(MachineRoot());  // private, when this is the first to make it
      MakeDirectories(run, 0755);
    }
    const std::string gate = run + "/files-share.lock";
    fd_.reset(open(gate.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd_.valid()) return;
    if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(fd_.get(), 0600) != 0)) {
      fd_.reset();  // not ours, or not a plain file: no guard rather than someone else's lock
      return;
    }
    while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor releases the flock.
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;

 private:
  ScopedFd fd_;
};

// True when another open (of any process) conflicts with `access`/`share` on the file behind
// `lock_fd`. REQUIRES: a ShareGate held.
bool OthersConflict(int lock_fd, uint32_t access, uint32_t share) {
  if ((access & kRead) && SlotHeld(lock_fd, kDeniesRead)) return true;
  if ((access & kWrite) && SlotHeld(lock_fd, kDeniesWrite)) return true;
  if ((access & kDelete) && SlotHeld(lock_fd, kDeniesDelete)) return true;
  if (!(share & FILE_SHARE_READ) && SlotHeld(lock_fd, kHoldsRead)) return true;
  if (!(share & FILE_SHARE_WRITE) && SlotHeld(lock_fd, kHoldsWrite)) return true;
  if (!(share & FILE_SHARE_DELETE) && SlotHeld(lock_fd, kHoldsDelete)) return true;
  return false;
}

bool TakeSlots(int lock_fd, uint32_t access, uint32_t share) {
  bool ok = true;
  if (access & kRead) ok = ok && TakeSlot(lock_fd, kHoldsRead);
  if (access & kWrite) ok = ok && TakeSlot(lock_fd, kHoldsWrite);
  if (access & kDelete) ok = ok && TakeSlot(lock_fd, kHoldsDelete);
  if (!(share & FILE_SHARE_READ)) ok = ok && TakeSlot(lock_fd, kDeniesRead);
  if (!(share & FILE_SHARE_WRITE)) ok = ok && TakeSlot(lock_fd, kDeniesWrite);
  if (!(share & FILE_SHARE_DELETE)) ok = ok && TakeSlot(lock_fd, kDeniesDelete);
  return ok;
}

// True when an open in another process would refuse `access` on the host file. A file this
// process cannot open for reading takes part in no check.
bool OtherProcessRefuses(const std::string& host, uint32_t access) {
  ScopedFd fd(open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  ShareGate gate;
  return OthersConflict(fd.get(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// True when the file may be deleted or replaced: every open of it, in this process and in others,
// shares deletion.
bool DeleteShared(const std::string& host, const struct stat& st) REQUIRES(g_mutex) {
  if (ShareConflict(st.st_dev, st.st_ino, kDelete,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    return false;
  }
  return S_ISDIR(st.st_mode) || !OtherProcessRefuses(host, kDelete);
}

FILETIME ToFileTime(const struct timespec& ts) {
  int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  int64_t value = ticks + static_cast<int64_t>(kUnixEpochAsFileTime);
  if (value < 0) value = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(value));
  ft.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
  return ft;
}

struct timespec ToTimespec(const FILETIME& ft) {
  uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t ticks = static_cast<int64_t>(value) - static_cast<int64_t>(kUnixEpochAsFileTime);
  struct timespec ts;
  int64_t sec = ticks / 10000000;
  int64_t rem = ticks % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// Creation time: the birth time where the file system keeps one, else the change time.
FILETIME CreationTime(int dirfd_or_fd, const char* path, const struct stat& st) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | (path == nullptr ? AT_EMPTY_PATH : 0);
  if (statx(dirfd_or_fd, path == nullptr ? "" : path, flags, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts;
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    return ToFileTime(ts);
  }
  return ToFileTime(st.st_ctim);
}

uint32_t XattrBits(const char* path, int fd) {
  uint8_t buf[4];
  ssize_t n = fd >= 0 ? fgetxattr(fd, kAttribXattr, buf, sizeof buf)
                      : lgetxattr(path, kAttribXattr, buf, sizeof buf);
  if (n != 4) return 0;
  return GetLE32(buf);
}

bool SetXattrBits(const char* path, int fd, uint32_t bits) {
  if (bits == 0) {
    int rc = fd >= 0 ? fremovexattr(fd, kAttribXattr) : lremovexattr(path, kAttribXattr);
    return rc == 0 || errno == ENODATA || errno == ENOTSUP;
  }
  uint8_t buf[4];
  PutLE32(buf, bits);
  int rc = fd >= 0 ? fsetxattr(fd, kAttribXattr, buf, sizeof buf, 0)
                   : lsetxattr(path, kAttribXattr, buf, sizeof buf, 0);
  return rc == 0;
}

uint32_t AttributesOf(const std::string& host, const struct stat& st) {
  uint32_t bits = XattrBits(host.c_str(), -1);
  uint32_t attrs = bits & (kXattrBits | FILE_ATTRIBUTE_READONLY);
  if (S_ISDIR(st.st_mode)) {
    attrs |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attrs &= ~FILE_ATTRIBUTE_READONLY;
    if ((st.st_mode & 0222) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  }
  return attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
}

bool IsReadOnly(const std::string& host, const struct stat& st) {
  return (AttributesOf(host, st) & FILE_ATTRIBUTE_READONLY) != 0;
}

// Applies attributes to a host file or folder (through `fd` when it is open). Where the file
// system keeps no extended attributes, `strict` reports ERROR_NOT_SUPPORTED for the bits that
// need them; otherwise those bits are dropped (a file is still made).
bool ApplyAttributes(const std::string& host, int fd, const struct stat& st, uint32_t attributes,
                     bool strict) {
  const bool dir = S_ISDIR(st.st_mode);
  uint32_t xbits = attributes & kXattrBits;
  if (dir) xbits |= attributes & FILE_ATTRIBUTE_READONLY;
  if (!SetXattrBits(host.c_str(), fd, xbits) && (strict || errno != ENOTSUP)) {
    return Fail(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno));
  }
  if (!dir) {
    mode_t mode = st.st_mode & 07777;
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222)
                                                         : ((mode & 0222) ? mode : (mode | 0200));
    if (want != mode) {
      int rc = fd >= 0 ? fchmod(fd, want) : chmod(host.c_str(), want);
      if (rc != 0) return FailErrno(errno);
    }
  }
  return true;
}

uint32_t AccessBits(uint32_t desired) {
  uint32_t a = 0;
  if (desired & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) a |= kRead;
  if (desired & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) a |= kWrite;
  if (desired & (DELETE | GENERIC_ALL)) a |= kDelete;
  return a;
}

bool FsyncDirectory(const std::string& dir) {
  ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && sys::Fsync(fd.get()) == 0;
}

// Reading the umask sets it for a moment: callers hold g_mutex, so two of them never interleave.
mode_t NewFileMode() REQUIRES(g_mutex) {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The error for a name whose folder is missing or whose name is missing.
bool FailMissing(const Resolved& r) {
  return Fail(r.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

}  // namespace

int CompareFileTime(const FILETIME& a, const FILETIME& b) {
  uint64_t x = (static_cast<uint64_t>(a.dwHighDateTime) << 32) | a.dwLowDateTime;
  uint64_t y = (static_cast<uint64_t>(b.dwHighDateTime) << 32) | b.dwLowDateTime;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Handles ------------------------------------------------------------------------------------

namespace {

enum class OpenStep { kDone, kFailed, kRetry };

// One attempt of CreateFile. kRetry when another process created or removed the name between the
// lookup and the open.
OpenStep OpenOnce(std::string_view path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                  uint32_t flags_and_attributes, FileObject** result) REQUIRES(g_mutex) {
  const bool delete_on_close = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  const bool backup = (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  Resolved r;
  if (!Resolve(path, false, &r)) return OpenStep::kFailed;
  if (!r.parent_exists) {
    Fail(ERROR_PATH_NOT_FOUND);
    return OpenStep::kFailed;
  }
  if (r.trailing_separator && !(r.exists && S_ISDIR(r.st.st_mode))) {
    Fail(r.exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    return OpenStep::kFailed;
  }

  const bool existed = r.exists;
  if (existed) {
    if (disposition == CREATE_NEW) {
      Fail(ERROR_FILE_EXISTS);
      return OpenStep::kFailed;
    }
    if (S_ISDIR(r.st.st_mode)) {
      if (!backup || (access & kWrite) || disposition == CREATE_ALWAYS ||
          disposition == TRUNCATE_EXISTING) {
        Fail(ERROR_ACCESS_DENIED);
        return OpenStep::kFailed;
      }
    } else if (!S_ISREG(r.st.st_mode)) {
      Fail(ERROR_ACCESS_DENIED);
      return OpenStep::kFailed;
    }
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (((access & kWrite) || truncates || delete_on_close) && IsReadOnly(r.host, r.st)) {
      Fail(ERROR_ACCESS_DENIED);
      return OpenStep::kFailed;
    }
  } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
    Fail(ERROR_FILE_NOT_FOUND);
    return OpenStep::kFailed;
  }

  int oflags = O_CLOEXEC | O_NOFOLLOW;
  if ((access & kRead) && (access & kWrite)) {
    oflags |= O_RDWR;
  } else if (access & kWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (existed && S_ISDIR(r.st.st_mode)) oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  const std::string& host = r.host;
  ScopedFd fd;
  if (!existed) {
    fd.reset(open(host.c_str(), oflags | O_CREAT | O_EXCL, 0666));
    if (!fd.valid() && errno == EEXIST) return OpenStep::kRetry;
  } else {
    fd.reset(open(host.c_str(), oflags));
    if (!fd.valid() && errno == EACCES && access == 0) {
      fd.reset(open(host.c_str(), O_PATH | O_CLOEXEC));
    }
    if (!fd.valid() && errno == ENOENT) return OpenStep::kRetry;
  }
  if (!fd.valid()) {
    FailErrno(errno);
    return OpenStep::kFailed;
  }
  const bool created = !existed;
  // Every failure below closes what was opened (the owners do) and removes a file made here.
  auto fail_after_open = [&](uint32_t code) {
    fd.reset();
    if (created) unlink(host.c_str());
    Fail(code);
    return OpenStep::kFailed;
  };
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail_after_open(ErrorFromErrno(errno));
  if (!created && ShareConflict(st.st_dev, st.st_ino, access, share_mode)) {
    Fail(ERROR_SHARING_VIOLATION);
    return OpenStep::kFailed;
  }
  // Opens in other processes. The locks need a descriptor open for reading: `fd` itself when it
  // is one, else a second descriptor of the same file (`extra_lock_fd`).
  int lock_fd = -1;
  ScopedFd extra_lock_fd;
  if ((access & (kRead | kWrite | kDelete)) != 0 && S_ISREG(st.st_mode)) {
    const int mode = fcntl(fd.get(), F_GETFL);
    if (mode >= 0 && !(mode & O_PATH) && (mode & O_ACCMODE) != O_WRONLY) {
      lock_fd = fd.get();
    } else {
      extra_lock_fd.reset(open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat lst;
      if (extra_lock_fd.valid() && (fstat(extra_lock_fd.get(), &lst) != 0 ||
                                    lst.st_ino != st.st_ino || lst.st_dev != st.st_dev)) {
        extra_lock_fd.reset();
      }
      lock_fd = extra_lock_fd.get();
    }
    if (lock_fd >= 0) {
      ShareGate gate;
      if (OthersConflict(lock_fd, access, share_mode) || !TakeSlots(lock_fd, access, share_mode)) {
        extra_lock_fd.reset();
        return fail_after_open(ERROR_SHARING_VIOLATION);
      }
    }
  }
  auto fail_after_lock = [&](uint32_t code) {
    extra_lock_fd.reset();
    return fail_after_open(code);
  };
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(fd.get(), 0) != 0) return fail_after_lock(ErrorFromErrno(errno));
  }
  if (created || disposition == CREATE_ALWAYS) {
    // A new read-only file stays writable through this handle, as on Windows: the check is made
    // when a file is opened, and this one was opened for writing before it became read-only.
    uint32_t attrs = flags_and_attributes & (kXattrBits | FILE_ATTRIBUTE_READONLY);
    if (existed) attrs |= AttributesOf(host, st) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (attrs != 0 && !ApplyAttributes(host, fd.get(), st, attrs, false)) {
      return fail_after_lock(GetLastError());
    }
  }

  auto* f = new FileObject();
  f->fd = std::move(fd);
  f->lock_fd = std::move(extra_lock_fd);
  f->access = access;
  f->share = share_mode;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->host_path = host;
  f->is_directory = S_ISDIR(st.st_mode);
  f->delete_on_close = delete_on_close;
  f->write_through = (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) != 0;
  Handles().insert(f);
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  *result = f;
  return OpenStep::kDone;
}

}  // namespace

FileHandle CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode,
                      uint32_t disposition, uint32_t flags_and_attributes) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_HANDLE;
  }
  const uint32_t access = AccessBits(desired_access);
  if (disposition == TRUNCATE_EXISTING && !(access & kWrite)) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_HANDLE;
  }
  MutexLock lock(&g_mutex);
  for (int attempt = 0; attempt < 8; ++attempt) {
    FileObject* f = nullptr;
    switch (OpenOnce(path, access, share_mode, disposition, flags_and_attributes, &f)) {
      case OpenStep::kDone:
        return f;
      case OpenStep::kFailed:
        return INVALID_FILE_HANDLE;
      case OpenStep::kRetry:
        break;
    }
  }
  // The name keeps appearing and vanishing under us.
  Fail(ERROR_SHARING_VIOLATION);
  return INVALID_FILE_HANDLE;
}

bool CloseHandle(FileHandle file) {
  MutexLock lock(&g_mutex);
  if (file == nullptr || Handles().erase(file) == 0) return Fail(ERROR_INVALID_HANDLE);
  if (file->calls > 0) {
    file->closed = true;  // the last call in progress frees it
  } else {
    Destroy(file);
  }
  return true;
}

bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & kRead) || file->is_directory) return Fail(ERROR_ACCESS_DENIED);
  if (size > 0 && buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint32_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < size) {
    ssize_t n = sys::Read(file->fd.get(), p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytes_read != nullptr) *bytes_read = done;
      return FailErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (bytes_read != nullptr) *bytes_read = done;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (size > 0 && buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!WriteFully(file->fd.get(), static_cast<const char*>(buffer), size)) {
    return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(errno));
  }
  if (file->write_through && fdatasync(file->fd.get()) != 0) return FailErrno(errno);
  if (bytes_written != nullptr) *bytes_written = size;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetFilePointerEx(FileHandle file, int64_t distance, int64_t* new_position, uint32_t method) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  off_t base = 0;
  if (whence == SEEK_CUR) {
    base = lseek(file->fd.get(), 0, SEEK_CUR);
  } else if (whence == SEEK_END) {
    struct stat st;
    if (fstat(file->fd.get(), &st) != 0) return FailErrno(errno);
    base = st.st_size;
  }
  if (base < 0) return FailErrno(errno);
  int64_t target = static_cast<int64_t>(base) + distance;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  off_t pos = lseek(file->fd.get(), static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) return FailErrno(errno);
  if (new_position != nullptr) *new_position = pos;
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t SetFilePointer(FileHandle file, int32_t distance, int32_t* distance_high,
                        uint32_t method) {
  int64_t move = distance;
  if (distance_high != nullptr) {
    move =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                             static_cast<uint32_t>(distance));
  }
  int64_t before = 0;
  if (!SetFilePointerEx(file, 0, &before, FILE_CURRENT)) return INVALID_SET_FILE_POINTER;
  int64_t pos = 0;
  if (!SetFilePointerEx(file, move, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high != nullptr) {
    *distance_high = static_cast<int32_t>(static_cast<uint64_t>(pos) >> 32);
  } else if (pos > 0xFFFFFFFFll) {
    // The position does not fit the 32-bit answer: refused, and the pointer stays where it was.
    SetFilePointerEx(file, before, nullptr, FILE_BEGIN);
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(pos);
}

bool SetEndOfFile(FileHandle file) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = lseek(file->fd.get(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(file->fd.get(), pos) != 0) return FailErrno(errno);
  return true;
}

bool GetFileSizeEx(FileHandle file, uint64_t* size) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0) return FailErrno(errno);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

uint32_t GetFileSize(FileHandle file, uint32_t* size_high) {
  uint64_t size = 0;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (size_high != nullptr) *size_high = static_cast<uint32_t>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(size);
}

bool FlushFileBuffers(FileHandle file) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  if (sys::Fsync(file->fd.get()) != 0 && errno != EINVAL && errno != EBADF) return FailErrno(errno);
  return true;
}

bool GetFileTime(FileHandle file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0) return FailErrno(errno);
  if (creation != nullptr) *creation = CreationTime(file->fd.get(), nullptr, st);
  if (last_access != nullptr) *last_access = ToFileTime(st.st_atim);
  if (last_write != nullptr) *last_write = ToFileTime(st.st_mtim);
  return true;
}

bool SetFileTime(FileHandle file, const FILETIME* /*creation*/, const FILETIME* last_access,
                 const FILETIME* last_write) {
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = times[1].tv_sec = 0;
  if (last_access != nullptr) times[0] = ToTimespec(*last_access);
  if (last_write != nullptr) times[1] = ToTimespec(*last_write);
  if (futimens(file->fd.get(), times) != 0) {
    if (errno != EBADF || utimensat(AT_FDCWD, file->host_path.c_str(), times, 0) != 0) {
      return FailErrno(errno);
    }
  }
  return true;
}

bool ReadLine(FileHandle file, size_t max_bytes, std::string* line) {
  line->clear();
  HandleUse use(file);
  if (!use) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & kRead)) return Fail(ERROR_ACCESS_DENIED);
  off_t start = lseek(file->fd.get(), 0, SEEK_CUR);
  if (start < 0) return FailErrno(errno);
  if (max_bytes == 0) return true;
  // Room for every byte to be a "\r\n" pair, and one byte to look ahead past a final '\r'.
  std::string raw(max_bytes * 2 + 1, '\0');
  ssize_t got;
  do {
    got = pread(file->fd.get(), raw.data(), raw.size(), start);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return FailErrno(errno);
  if (got == 0) return Fail(ERROR_HANDLE_EOF);
  size_t n = static_cast<size_t>(got);
  size_t used = 0;
  while (used < n && line->size() < max_bytes) {
    char c = raw[used];
    if (c == '\r' && used + 1 < n && raw[used + 1] == '\n') {
      line->push_back('\n');
      used += 2;
      break;
    }
    line->push_back(c);
    ++used;
    if (c == '\n') break;
  }
  if (lseek(file->fd.get(), start + static_cast<off_t>(used), SEEK_SET) < 0) {
    return FailErrno(errno);
  }
  return true;
}

// ---- Attributes and times by path ---------------------------------------------------------------

uint32_t GetFileAttributes(std::string_view path) {
  Resolved r;
  if (!Resolve(path, false, &r)) return INVALID_FILE_ATTRIBUTES;
  if (!r.exists) {
    FailMissing(r);
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return AttributesOf(r.host, r.st);
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  return ApplyAttributes(r.host, -1, r.st, attributes, true);
}

bool GetFileAttributesEx(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  data->dwFileAttributes = AttributesOf(r.host, r.st);
  data->ftCreationTime = CreationTime(AT_FDCWD, r.host.c_str(), r.st);
  data->ftLastAccessTime = ToFileTime(r.st.st_atim);
  data->ftLastWriteTime = ToFileTime(r.st.st_mtim);
  uint64_t size = S_ISDIR(r.st.st_mode) ? 0 : static_cast<uint64_t>(r.st.st_size);
  data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  data->nFileSizeLow = static_cast<uint32_t>(size);
  return true;
}

bool SetLastWriteTime(std::string_view path, const FILETIME& last_write) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = ToTimespec(last_write);
  if (utimensat(AT_FDCWD, r.host.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailErrno(errno);
  }
  return true;
}

// ---- Directory listing --------------------------------------------------------------------------

struct FindObject {
  std::vector<WIN32_FIND_DATA> entries;
  size_t next = 0;
};

namespace {

Mutex g_find_mutex;
std::unordered_set<FindObject*>& Finds() REQUIRES(g_find_mutex) {
  static auto* finds = new std::unordered_set<FindObject*>();
  return *finds;
}

int FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Byte length of the character at s[i] in UTF-8 (1 for a broken sequence).
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  return i + len <= s.size() ? len : 1;
}

// '*' any run, '?' one character; ASCII letters fold. `len` gives character lengths.
template <typename Len>
bool Match(std::string_view p, std::string_view s, Len len) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t lp = len(p, pi), ls = len(s, si);
      if (p[pi] == '?' && lp == 1) {
        pi += 1;
        si += ls;
        continue;
      }
      if (lp == ls) {
        bool same = true;
        for (size_t k = 0; k < lp; ++k) {
          const auto a = static_cast<unsigned char>(p[pi + k]);
          const auto b = static_cast<unsigned char>(s[si + k]);
          if (lp == 1 ? FoldAscii(a) != FoldAscii(b) : a != b) {
            same = false;
            break;
          }
        }
        if (same) {
          pi += lp;
          si += ls;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    star_s += len(s, star_s);
    si = star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

WIN32_FIND_DATA MakeFindData(const std::string& host, const std::string& name_ansi,
                             const struct stat& st) {
  WIN32_FIND_DATA d;
  d.dwFileAttributes = AttributesOf(host, st);
  d.ftCreationTime = CreationTime(AT_FDCWD, host.c_str(), st);
  d.ftLastAccessTime = ToFileTime(st.st_atim);
  d.ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  d.nFileSizeLow = static_cast<uint32_t>(size);
  d.cFileName = name_ansi;
  return d;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") pattern = "*";
  return Match(pattern, name, [](std::string_view s, size_t i) { return text::CharLength(s, i); });
}

FindHandle FindFirstFile(std::string_view pattern, WIN32_FIND_DATA* data) {
  Resolved r;
  if (!Resolve(pattern, true, &r)) return INVALID_FIND_HANDLE;
  if (r.is_root || r.trailing_separator) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  if (!r.parent_exists) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  struct stat dir_st;
  if (stat(r.parent_host.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  std::string pat = r.last_given;  // UTF-8
  if (pat == "*.*") pat = "*";
  auto utf8_len = [](std::string_view s, size_t i) { return Utf8Len(s, i); };

  std::vector<std::pair<std::string, WIN32_FIND_DATA>> found;  // (UTF-8 name, data)
  const bool at_root = r.parent_host == r.root;
  DIR* d = opendir(r.parent_host.c_str());
  if (d == nullptr) {
    FailErrno(errno);
    return INVALID_FIND_HANDLE;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name(e->d_name);
    if ((name == "." || name == "..") && at_root) continue;
    if (!Match(pat, name, utf8_len)) continue;
    std::string host = r.parent_host + "/" + name;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    found.emplace_back(name, MakeFindData(host, text::Utf8ToAnsiLossy(name), st));
  }
  closedir(d);
  if (found.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_FIND_HANDLE;
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const std::string& x = a.first;
    const std::string& y = b.first;
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      int cx = FoldAscii(static_cast<unsigned char>(x[i]));
      int cy = FoldAscii(static_cast<unsigned char>(y[i]));
      if (cx != cy) return cx < cy;
    }
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  auto* f = new FindObject();
  for (auto& entry : found) f->entries.push_back(std::move(entry.second));
  *data = f->entries[0];
  f->next = 1;
  {
    MutexLock lock(&g_find_mutex);
    Finds().insert(f);
  }
  SetLastError(ERROR_SUCCESS);
  return f;
}

bool FindNextFile(FindHandle find, WIN32_FIND_DATA* data) {
  MutexLock lock(&g_find_mutex);
  if (find == nullptr || Finds().count(find) == 0) return Fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return true;
}

bool FindClose(FindHandle find) {
  MutexLock lock(&g_find_mutex);
  if (find == nullptr || Finds().erase(find) == 0) return Fail(ERROR_INVALID_HANDLE);
  delete find;
  return true;
}

// ---- Whole files and folders --------------------------------------------------------------------

namespace {

// Checks that `r` (an existing or missing target) may be replaced.
bool CheckReplaceable(const Resolved& r) REQUIRES(g_mutex) {
  if (!r.exists) return true;
  if (S_ISDIR(r.st.st_mode) || r.is_root) return Fail(ERROR_ACCESS_DENIED);
  if (IsReadOnly(r.host, r.st)) return Fail(ERROR_ACCESS_DENIED);
  if (!DeleteShared(r.host, r.st)) return Fail(ERROR_SHARING_VIOLATION);
  return true;
}

// The host name the target takes: the existing entry's name, or the name as given.
std::string TargetHostPath(const Resolved& r) {
  return r.exists ? r.host : r.parent_host + "/" + r.last_given;
}

// Copies the open source `in` into `replacement`'s temporary file, with mode, attributes and
// times, and syncs it. False with the last error set (the temporary file removed). Runs without
// g_mutex: the data of a whole file is copied and synced here.
bool CopyToTemp(int in, const struct stat& src_st, const std::string& src_host,
                AtomicFileReplacement* replacement) EXCLUDES(g_mutex) {
  const uint32_t bits = XattrBits(src_host.c_str(), -1) & kXattrBits;
  const bool ok = replacement->Write([&](int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      if (!WriteFully(out, buf.data(), static_cast<size_t>(n))) return false;
    }
    if (bits != 0) SetXattrBits(nullptr, out, bits);
    struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    return futimens(out, times) == 0;
  });
  return ok || FailErrno(errno);
}

// The options of a file that takes over `src_st`'s mode.
AtomicWriteOptions CopyOptions(const struct stat& src_st) {
  AtomicWriteOptions options;
  options.mode = src_st.st_mode & 07777;
  return options;
}

}  // namespace

bool CopyFile(std::string_view source, std::string_view target, bool fail_if_exists) {
  // First step, under the lock: the checks, and the source opened while they hold.
  Resolved s, t;
  ScopedFd in;
  {
    MutexLock lock(&g_mutex);
    if (!Resolve(source, false, &s)) return false;
    if (!s.exists) return FailMissing(s);
    if (S_ISDIR(s.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (ShareConflict(s.st.st_dev, s.st.st_ino, kRead, FILE_SHARE_READ) ||
        OtherProcessRefuses(s.host, kRead)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
    if (!Resolve(target, false, &t)) return false;
    if (!t.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
    if (t.exists && fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (t.exists && t.st.st_dev == s.st.st_dev && t.st.st_ino == s.st.st_ino) {
      return Fail(ERROR_SHARING_VIOLATION);  // a file onto itself
    }
    if (!CheckReplaceable(t)) return false;
    in.reset(open(s.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return FailErrno(errno);
  }
  // The data, without the lock.
  AtomicFileReplacement replacement(TargetHostPath(t), CopyOptions(s.st));
  if (!CopyToTemp(in.get(), s.st, s.host, &replacement)) return false;
  in.reset();
  // The rename, under the lock again, after checking the target once more: an open of it may
  // have come in meanwhile.
  {
    MutexLock lock(&g_mutex);
    Resolved now;
    if (!Resolve(target, false, &now)) return false;
    if (!now.parent_exists || now.parent_host != t.parent_host) return Fail(ERROR_PATH_NOT_FOUND);
    if (now.exists && fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (!CheckReplaceable(now)) return false;
    if (!replacement.Commit(fail_if_exists, TargetHostPath(now))) {
      return Fail(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno));
    }
  }
  replacement.SyncFolder();
  return true;
}

bool MoveFileEx(std::string_view source, std::string_view target, uint32_t flags) {
  Resolved s, t;
  std::string dest;
  ScopedFd in;
  {
    MutexLock lock(&g_mutex);
    if (!Resolve(source, false, &s)) return false;
    if (!s.exists) return FailMissing(s);
    if (s.is_root) return Fail(ERROR_ACCESS_DENIED);
    if (!Resolve(target, false, &t)) return false;
    if (!t.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
    if (t.is_root) return Fail(ERROR_ACCESS_DENIED);
    if (!DeleteShared(s.host, s.st)) return Fail(ERROR_SHARING_VIOLATION);
    const bool same = t.exists && t.st.st_dev == s.st.st_dev && t.st.st_ino == s.st.st_ino;
    if (same) {
      dest = t.parent_host + "/" + t.last_given;  // a change of case only
    } else {
      if (t.exists) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(s.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if (!CheckReplaceable(t)) return false;
      }
      dest = TargetHostPath(t);
    }
    // Over an existing target (or onto itself, for a change of case) a plain rename; onto a free
    // name one that fails rather than replace a file that appeared meanwhile.
    int rc = t.exists ? sys::Rename(s.host.c_str(), dest.c_str())
                      : sys::RenameNoReplace(s.host.c_str(), dest.c_str());
    if (rc != 0 && errno != EXDEV) {
      return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
    }
    if (rc != 0) {
      // Another file system: a copy and a delete, when the caller allows it.
      if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(s.st.st_mode)) {
        return Fail(ERROR_NOT_SAME_DEVICE);
      }
      in.reset(open(s.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!in.valid()) return FailErrno(errno);
    }
  }
  if (in.valid()) {
    // The copy, without the lock; then the rename and the source's removal under it, after
    // checking both names once more.
    AtomicFileReplacement replacement(dest, CopyOptions(s.st));
    if (!CopyToTemp(in.get(), s.st, s.host, &replacement)) return false;
    in.reset();
    MutexLock lock(&g_mutex);
    Resolved now_s, now_t;
    if (!Resolve(source, false, &now_s) || !Resolve(target, false, &now_t)) return false;
    if (!now_s.exists || now_s.st.st_dev != s.st.st_dev || now_s.st.st_ino != s.st.st_ino) {
      return FailMissing(now_s);
    }
    if (!DeleteShared(now_s.host, now_s.st)) return Fail(ERROR_SHARING_VIOLATION);
    if (now_t.exists && !(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (!CheckReplaceable(now_t)) return false;
    if (!replacement.Commit()) return FailErrno(errno);
    unlink(now_s.host.c_str());
    replacement.SyncFolder();
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    FsyncDirectory(t.parent_host);
    FsyncDirectory(s.parent_host);
  }
  return true;
}

bool DeleteFile(std::string_view path) {
  MutexLock lock(&g_mutex);
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  if (S_ISDIR(r.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (IsReadOnly(r.host, r.st)) return Fail(ERROR_ACCESS_DENIED);
  if (!DeleteShared(r.host, r.st)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(r.host.c_str()) != 0) return FailErrno(errno);
  return true;
}

bool CreateDirectory(std::string_view path) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!r.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(r.host.c_str(), 0777) != 0) {
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  return true;
}

bool CreatePrivateDirectory(std::string_view path) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!r.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(r.host.c_str(), 0700) != 0) {
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  return true;
}

bool IsWritableByOthers(std::string_view path, bool* writable) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  *writable = (r.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || r.st.st_uid != geteuid();
  return true;
}

bool RestrictToOwner(std::string_view path) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  if (chmod(r.host.c_str(), r.st.st_mode & 0700) != 0) return Fail(ErrorFromErrno(errno));
  return true;
}

bool RemoveDirectory(std::string_view path) {
  Resolved r;
  if (!Resolve(path, false, &r)) return false;
  if (!r.exists) return FailMissing(r);
  if (!S_ISDIR(r.st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (r.is_root || IsReadOnly(r.host, r.st)) return Fail(ERROR_ACCESS_DENIED);
  if (rmdir(r.host.c_str()) != 0) {
    return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                      : ErrorFromErrno(errno));
  }
  return true;
}

bool GetTempPath(std::string* path) {
  const std::string top = "C:\\TEMP";
  Resolved r;
  if (!Resolve(top, false, &r)) return false;
  if (!r.exists) {
    if (mkdir(r.host.c_str(), 0700) == 0) {
      if (chmod(r.host.c_str(), 01777) != 0) return Fail(ErrorFromErrno(errno));
    } else if (errno != EEXIST) {
      return Fail(ErrorFromErrno(errno));
    }
  }
  struct stat st;
  if (lstat(r.host.c_str(), &st) != 0) return Fail(ErrorFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  const uid_t uid = geteuid();
  const std::string mine = top + "\\" + std::to_string(uid);
  if (!Resolve(mine, false, &r)) return false;
  if (mkdir(r.host.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrorFromErrno(errno));
  // Opened without following a link, then checked and closed to others through the descriptor,
  // so a name swapped in between cannot be the one changed.
  ScopedFd fd(open(r.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                                                                   : ErrorFromErrno(errno));
  if (fstat(fd.get(), &st) != 0) return Fail(ErrorFromErrno(errno));
  if (st.st_uid != uid) return Fail(ERROR_ACCESS_DENIED);
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) return Fail(ErrorFromErrno(errno));
  *path = mine + "\\";
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t GetTempPathA(uint32_t size, char* buffer) {
  std::string path;
  if (!GetTempPath(&path)) return 0;
  if (buffer == nullptr || size < path.size() + 1) return static_cast<uint32_t>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

uint32_t GetTempFileName(std::string_view path, std::string_view prefix, uint32_t unique,
                         std::string* temp_file_name) {
  Resolved r;
  if (!Resolve(path, false, &r)) return 0;
  if (!r.exists) {
    Fail(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (!S_ISDIR(r.st.st_mode)) {
    Fail(ERROR_DIRECTORY);
    return 0;
  }
  size_t cut = 0;
  for (int k = 0; k < 3 && cut < prefix.size(); ++k) cut = text::CharNextIndex(prefix, cut);
  std::string base(path);
  text::AppendSeparator(&base, '\\');
  base.append(prefix.substr(0, cut));

  auto name_for = [&](uint32_t number) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", number);
    return base + hex + ".tmp";
  };
  if (unique != 0) {
    *temp_file_name = name_for(unique & 0xFFFF);
    SetLastError(ERROR_SUCCESS);
    return unique & 0xFFFF;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint32_t start = static_cast<uint32_t>(now.tv_nsec ^ getpid()) & 0xFFFF;
  for (uint32_t k = 0; k < 0x10000; ++k) {
    uint32_t number = (start + k) & 0xFFFF;
    if (number == 0) continue;
    std::string name = name_for(number);
    FileHandle h = CreateFile(name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h != INVALID_FILE_HANDLE) {
      CloseHandle(h);
      *temp_file_name = name;
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    uint32_t e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_SHARING_VIOLATION) return 0;
  }
  Fail(ERROR_FILE_EXISTS);
  return 0;
}

bool ReplaceFileContents(std::string_view path, std::string_view contents) {
  // Checks under the lock; the data written and synced without it; the rename under it again,
  // after checking once more that the target may be replaced.
  Resolved r;
  AtomicWriteOptions options;
  {
    MutexLock lock(&g_mutex);
    if (!Resolve(path, false, &r)) return false;
    if (!r.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
    if (!CheckReplaceable(r)) return false;
    options.mode = r.exists ? (r.st.st_mode & 07777) : NewFileMode();
  }
  const uint32_t bits = r.exists ? XattrBits(r.host.c_str(), -1) & kXattrBits : 0;
  AtomicFileReplacement replacement(TargetHostPath(r), options);
  const bool written = replacement.Write([&](int fd) {
    if (!WriteFully(fd, contents.data(), contents.size())) return false;
    if (bits != 0) SetXattrBits(nullptr, fd, bits);
    return true;
  });
  if (!written) return FailErrno(errno);
  {
    MutexLock lock(&g_mutex);
    Resolved now;
    if (!Resolve(path, false, &now)) return false;
    if (!now.parent_exists || now.parent_host != r.parent_host) return Fail(ERROR_PATH_NOT_FOUND);
    if (!CheckReplaceable(now)) return false;
    if (!replacement.Commit(false, TargetHostPath(now))) return FailErrno(errno);
  }
  replacement.SyncFolder();
  return true;
}

bool ReadFileContents(std::string_view path, std::string* contents) {
  contents->clear();
  FileHandle h = CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_FILE_HANDLE) return false;
  char buf[65536];
  for (;;) {
    uint32_t n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n)) {
      uint32_t e = GetLastError();
      CloseHandle(h);
      contents->clear();
      return Fail(e);
    }
    if (n == 0) break;
    contents->append(buf, n);
  }
  CloseHandle(h);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace files
}  // namespace platform
