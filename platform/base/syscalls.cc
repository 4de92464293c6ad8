#include "platform/base/syscalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {
namespace sys {
namespace {

ssize_t RealWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t RealRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int RealFsync(int fd) { return ::fsync(fd); }
int RealRename(const char* from, const char* to) { return ::rename(from, to); }
int RealRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::atomic<WriteFn> g_write{RealWrite};
std::atomic<ReadFn> g_read{RealRead};
std::atomic<FsyncFn> g_fsync{RealFsync};
std::atomic<RenameFn> g_rename{RealRename};
std::atomic<RenameFn> g_rename_no_replace{RealRenameNoReplace};

}  // namespace

ssize_t Write(int fd, const void* data, size_t size) {
  return g_write.load(std::memory_order_acquire)(fd, data, size);
}
ssize_t Read(int fd, void* data, size_t size) {
  return g_read.load(std::memory_order_acquire)(fd, data, size);
}
int Fsync(int fd) { return g_fsync.load(std::memory_order_acquire)(fd); }
int Rename(const char* from, const char* to) {
  return g_rename.load(std::memory_order_acquire)(from, to);
}
int RenameNoReplace(const char* from, const char* to) {
  return g_rename_no_replace.load(std::memory_order_acquire)(from, to);
}

ScopedSyscallOverride::ScopedSyscallOverride(WriteFn write, FsyncFn fsync, RenameFn rename,
                                             RenameFn rename_no_replace, ReadFn read)
    : old_write_(g_write.load()),
      old_fsync_(g_fsync.load()),
      old_rename_(g_rename.load()),
      old_rename_no_replace_(g_rename_no_replace.load()),
      old_read_(g_read.load()) {
  if (write != nullptr) g_write.store(write, std::memory_order_release);
  if (fsync != nullptr) g_fsync.store(fsync, std::memory_order_release);
  if (rename != nullptr) g_rename.store(rename, std::memory_order_release);
  if (rename_no_replace != nullptr) {
    g_rename_no_replace.store(rename_no_replace, std::memory_order_release);
  }
  if (read != nullptr) g_read.store(read, std::memory_order_release);
}

ScopedSyscallOverride::~ScopedSyscallOverride() {
  g_write.store(old_write_, std::memory_order_release);
  g_fsync.store(old_fsync_, std::memory_order_release);
  g_rename.store(old_rename_, std::memory_order_release);
  g_rename_no_replace.store(old_rename_no_replace_, std::memory_order_release);
  g_read.store(old_read_, std::memory_order_release);
}

}  // namespace sys
}  // namespace platform
