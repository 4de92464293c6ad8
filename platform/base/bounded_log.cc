#include "platform/base/bounded_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/base/base.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"

namespace platform {
namespace {

Mutex& LogMutex() {
  static Mutex* mu = new Mutex;
  return *mu;
}

ScopedFd OpenLog(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return ScopedFd();
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), 0600);
  return fd;
}

bool WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool MakePrivateFolder(const std::string& folder) {
  if (!MakeDirectories(folder, 0700)) return false;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
      ::chmod(folder.c_str(), 0700) != 0) {
    return false;
  }
  return true;
}

bool TruncateLogFrom(const std::string& path, uint64_t limit) {
  MutexLock lock(&LogMutex());
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) < limit) return false;
  return ::ftruncate(fd.get(), 0) == 0;
}

bool AppendLogLine(const std::string& path, std::string_view line, uint64_t cap,
                   bool private_folder) {
  if (cap == 0) cap = 1;
  std::string cut;
  if (line.size() > cap) {
    cut.assign(line.substr(0, cap));
    cut.back() = '\n';
    line = cut;
  }
  const size_t slash = path.rfind('/');
  MutexLock lock(&LogMutex());
  if (private_folder && slash != std::string::npos && slash > 0 &&
      !MakePrivateFolder(path.substr(0, slash))) {
    return false;
  }
  ScopedFd fd = OpenLog(path);
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) + line.size() > cap && st.st_size > 0) {
    // The full file becomes the one rotated file; a process that rotated it first leaves ENOENT.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0 && errno != ENOENT) return false;
    fd = OpenLog(path);
    if (!fd.valid()) return false;
  }
  return WriteWhole(fd.get(), line);
}

UserLogShares::UserLogShares(uint32_t lines_per_window, uint64_t window_ms,
                             std::function<uint64_t()> now_ms)
    : lines_per_window_(lines_per_window),
      window_ms_(window_ms),
      now_ms_(now_ms ? std::move(now_ms) : [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      }) {}

void UserLogShares::WriteEndedSummaries(const std::string& path, uint64_t now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& w = it->second;
    if (now - w.start < window_ms_) {
      ++it;
      continue;
    }
    if (w.suppressed > 0) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
      AppendLogLine(path, std::string(when) + " " + std::to_string(w.suppressed) +
                               " lines from uid " + std::to_string(it->first) + " suppressed\n");
    }
    it = windows_.erase(it);
  }
}

bool UserLogShares::Append(const std::string& path, uint32_t uid, std::string_view line) {
  MutexLock lock(&mu_);
  const uint64_t now = now_ms_();
  WriteEndedSummaries(path, now);
  if (uid != 0) {
    Window& w = windows_[uid];
    if (w.written == 0 && w.suppressed == 0) w.start = now;
    if (w.written >= lines_per_window_) {
      ++w.suppressed;
      return true;
    }
    ++w.written;
  }
  return AppendLogLine(path, line);
}

}  // namespace platform
