/*
 * Replaces a file by filling a temporary one in the same folder and renaming it into place. Write,
 * Commit and SyncFolder run in that order, and the one-call functions chain them. The temporary's
 * name is the shared state: Write sets it, a successful rename or Abandon clears it, and the
 * destructor calls Abandon, so an early return leaves no temporary behind.
 */
#include "platform/base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/base/base.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/syscalls.h"

namespace platform {
namespace {

// "/a" gives "/" and "a", since the text before the slash would be empty; "a" gives "." and "a". A
// path ending in a slash gives an empty name, which Write refuses.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Creation and the stale-file sweep both use this prefix, so they must keep agreeing on it.
std::string TemporaryPrefix(const std::string& name) { return "." + name + ".tmp."; }

// Creates the temporary file owner-only with a random suffix (O_EXCL: never an existing file).
ScopedFd CreateTemporary(const std::string& dir, const std::string& name, std::string* temp) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Sixteen hex digits and the terminating zero.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    *temp = dir + "/" + TemporaryPrefix(name) + suffix;
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return ScopedFd(fd);
    // Only a name collision is worth another random suffix; other errors would recur.
    if (errno != EEXIST) return ScopedFd();
  }
  return ScopedFd();
}

bool SyncFolderOf(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return sys::Fsync(fd.get()) == 0;
}

}  // namespace

AtomicFileReplacement::AtomicFileReplacement(std::string path, AtomicWriteOptions options)
    : path_(std::move(path)), options_(options) {
  SplitPath(path_, &dir_, &name_);
}

AtomicFileReplacement::~AtomicFileReplacement() { Abandon(); }

void AtomicFileReplacement::Abandon() {
  if (temp_.empty()) return;
  // unlink may overwrite errno, and callers still need the error that led here.
  const int saved = errno;
  ::unlink(temp_.c_str());
  temp_.clear();
  errno = saved;
}

bool AtomicFileReplacement::Write(const std::function<bool(int fd)>& produce) {
  if (name_.empty() || !temp_.empty()) {
    errno = EINVAL;
    return false;
  }
  unsigned mode = options_.mode & 07777;
  int owner = options_.owner;
  int group = options_.group;
  if (options_.keep_existing) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link, like a missing file, leaves the mode and
    // owner from the options.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      owner = static_cast<int>(st.st_uid);
      group = static_cast<int>(st.st_gid);
    }
  }

  ScopedFd fd = CreateTemporary(dir_, name_, &temp_);
  if (!fd.valid()) {
    // Cleared without unlinking: after a collision the name belongs to a file this object did not
    // create.
    temp_.clear();
    return false;
  }
  // errno is set last because closing and unlinking may change it.
  auto abandon = [&](int err) {
    fd.reset();
    Abandon();
    errno = err;
    return false;
  };

  // Zeroed so that an old error is not mistaken for one from produce.
  errno = 0;
  if (!produce(fd.get())) return abandon(errno != 0 ? errno : EIO);
  if ((owner != -1 || group != -1) && ::fchown(fd.get(), owner, group) != 0) {
    // Only root may give a file away; an owner equal to the writer's needs no call.
    if (!(errno == EPERM && (owner == -1 || static_cast<uid_t>(owner) == ::geteuid()) &&
          (group == -1 || static_cast<gid_t>(group) == ::getegid())))
      return abandon(errno);
  }
  // Follows fchown, which may clear the setuid and setgid bits, and precedes the sync so that the
  // mode is covered too.
  if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
  if (options_.sync && sys::Fsync(fd.get()) != 0) return abandon(errno);
  // release gives up ownership so the descriptor is not closed twice. close is checked because it
  // can report a delayed write error.
  if (::close(fd.release()) != 0) return abandon(errno);
  return true;
}

bool AtomicFileReplacement::Commit(bool no_replace, const std::string& target) {
  if (temp_.empty()) {
    errno = EINVAL;
    return false;
  }
  const std::string& to = target.empty() ? path_ : target;
  const int rc = no_replace ? sys::RenameNoReplace(temp_.c_str(), to.c_str())
                            : sys::Rename(temp_.c_str(), to.c_str());
  if (rc != 0) {
    Abandon();
    return false;
  }
  // The temporary name no longer exists after the rename; clearing it keeps the destructor from
  // unlinking it.
  temp_.clear();
  return true;
}

bool AtomicFileReplacement::SyncFolder() {
  return !options_.sync || SyncFolderOf(dir_);
}

bool AtomicReplaceFileWith(const std::string& path, const std::function<bool(int fd)>& produce,
                           const AtomicWriteOptions& options) {
  AtomicFileReplacement replacement(path, options);
  if (!replacement.Write(produce)) return false;
  if (!replacement.Commit()) return false;
  // On a failed folder sync the new bytes are in place, not yet durable.
  return replacement.SyncFolder();
}

bool AtomicReplaceFile(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  return AtomicReplaceFileWith(
      path, [&](int fd) { return WriteFully(fd, data.data(), data.size()); }, options);
}

// For "a.conf" this removes entries starting with ".a.conf.tmp.", whatever the suffix. It is best
// effort: failures are not reported.
void RemoveStaleTemporaries(const std::string& path) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  const std::string prefix = TemporaryPrefix(name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace platform
