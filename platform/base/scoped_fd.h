// Owner of one POSIX descriptor: closed exactly once, when the owner goes (or on reset()).
// Move-only. Not thread-safe: one owner, one thread at a time.
#ifndef PLATFORM_BASE_SCOPED_FD_H_
#define PLATFORM_BASE_SCOPED_FD_H_

#include <unistd.h>

#include <utility>

namespace platform {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors on close are ignored: the descriptor is gone either way;
  // a writer that must know whether its data reached the disk calls fsync first) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_BASE_SCOPED_FD_H_
