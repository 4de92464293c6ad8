#include "platform/service/service_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/atomic_file.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/scoped_fd.h"

namespace platform {
namespace service_files {
namespace {

constexpr uint32_t kStatusMagic = 0x5353564Du;  // "MVSS"
constexpr uint32_t kStatusVersion = 1;
constexpr size_t kStatusSize = 40;  // magic, version, seven status fields, pid

std::string Directory() { return MachinePath("run/services"); }

std::string Encode(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out[0] == '.') out.replace(0, 1, "%2e");  // never a hidden or "." / ".." name
  // Room for the longest suffix in a socket address.
  if (Directory().size() + 1 + out.size() + 6 >= sizeof(sockaddr_un::sun_path)) {
    uint64_t h = 1469598103934665603ull;
    for (char c : out) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof(buf), "h-%016llx", static_cast<unsigned long long>(h));
    out = buf;
  }
  return out;
}

std::string Base(const std::string& name) { return Directory() + "/" + Encode(name); }

struct flock WholeFile(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

}  // namespace

bool EnsureDirectory() {
  return MakeDirectories(MachinePath("run"), 0755) && MakeDirectories(Directory(), 0755);
}

std::string SocketPath(const std::string& name) { return Base(name) + ".sock"; }
std::string LogPath(const std::string& name) { return Base(name) + ".log"; }

bool ReadStatus(const std::string& name, StatusRecord* record) {
  int fd = ::open((Base(name) + ".status").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char buf[kStatusSize + 1];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (n != static_cast<ssize_t>(kStatusSize) || GetLE32(buf) != kStatusMagic ||
      GetLE32(buf + 4) != kStatusVersion) {
    return false;
  }
  SERVICE_STATUS& s = record->status;
  s.dwServiceType = GetLE32(buf + 8);
  s.dwCurrentState = GetLE32(buf + 12);
  s.dwControlsAccepted = GetLE32(buf + 16);
  s.dwWin32ExitCode = GetLE32(buf + 20);
  s.dwServiceSpecificExitCode = GetLE32(buf + 24);
  s.dwCheckPoint = GetLE32(buf + 28);
  s.dwWaitHint = GetLE32(buf + 32);
  record->pid = GetLE32(buf + 36);
  return true;
}

bool WriteStatus(const std::string& name, const StatusRecord& record) {
  if (!EnsureDirectory()) return false;
  unsigned char buf[kStatusSize];
  const SERVICE_STATUS& s = record.status;
  PutLE32(buf, kStatusMagic);
  PutLE32(buf + 4, kStatusVersion);
  PutLE32(buf + 8, s.dwServiceType);
  PutLE32(buf + 12, s.dwCurrentState);
  PutLE32(buf + 16, s.dwControlsAccepted);
  PutLE32(buf + 20, s.dwWin32ExitCode);
  PutLE32(buf + 24, s.dwServiceSpecificExitCode);
  PutLE32(buf + 28, s.dwCheckPoint);
  PutLE32(buf + 32, s.dwWaitHint);
  PutLE32(buf + 36, record.pid);
  std::string path = Base(name) + ".status";
  AtomicWriteOptions options;
  options.mode = 0644;  // every user may query a service
  return AtomicReplaceFile(path, std::string_view(reinterpret_cast<const char*>(buf), sizeof(buf)),
                           options);
}

void RemoveFiles(const std::string& name) {
  std::string base = Base(name);
  for (const char* suffix : {".status", ".sock", ".log"}) ::unlink((base + suffix).c_str());
}

bool ServiceProcessAlive(const std::string& name, uint32_t pid) {
  // A process never sees its own POSIX lock as a conflict, and closing a probe of the file
  // would drop it: the service process answers for itself.
  if (pid == static_cast<uint32_t>(::getpid())) return true;
  ScopedFd fd(
      ::open((Base(name) + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // A caller that may not open the lock cannot look: the status file stands as written.
  if (!fd.valid()) return errno == EACCES;
  struct flock fl = WholeFile(F_WRLCK);
  return ::fcntl(fd.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool StartInProgress(const std::string& name) {
  ScopedFd fd(
      ::open((Base(name) + ".start").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct flock fl = WholeFile(F_WRLCK);
  return ::fcntl(fd.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

namespace {

// Opens (creating) a lock file that only its owner may open: anyone who can open a file can also
// hold a lock on it and so stall whoever takes that lock. A file made with a wider mode (an earlier
// version made them 0644) is narrowed; one that is not the caller's, or not a plain file, is
// refused (-1, errno EACCES).
int OpenOwnerOnlyLock(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != ::geteuid() && ::geteuid() != 0)) {
    errno = EACCES;
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return -1;
  return fd.release();
}

}  // namespace

bool StartLock::Acquire(const std::string& name) {
  fd_.reset(OpenOwnerOnlyLock(Base(name) + ".start"));
  if (!fd_.valid()) return false;
  struct flock fl = WholeFile(F_WRLCK);
  return ::fcntl(fd_.get(), F_OFD_SETLK, &fl) == 0;
}

bool ServiceLock::Acquire(const std::string& name) {
  fd_.reset(OpenOwnerOnlyLock(Base(name) + ".lock"));
  if (!fd_.valid()) return false;
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd_.get(), F_SETLK, &fl) != 0) {
    fd_.reset();
    return false;
  }
  return true;
}

bool ServiceLock::AcquireWaiting(const std::string& name) {
  fd_.reset(OpenOwnerOnlyLock(Base(name) + ".lock"));
  if (!fd_.valid()) return false;
  struct flock fl = WholeFile(F_WRLCK);
  int r;
  while ((r = ::fcntl(fd_.get(), F_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    fd_.reset();
    return false;
  }
  return true;
}

void ServiceLock::Release() { fd_.reset(); }

int ListenControlSocket(const std::string& name) {
  std::string path = SocketPath(name);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // we hold the service lock: whatever is there is stale
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace service_files
}  // namespace platform
