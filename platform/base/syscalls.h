// The few system calls whose failure decides whether data survives: write, fsync and rename. The
// files layer, the atomic writer and every other writer of durable state call them through here, so
// a test can make one of them fail (as SQLite's OS layer lets its tests do) and check that nothing
// is lost when it does. The files layer's handle reads go through `Read`, so a test can also hold a
// read in the middle (to close the handle on another thread at that moment).
//
// Each call forwards to the system unless a test has replaced it. Replacing is process-wide and
// meant for tests only; the table is read with atomic loads, so calls on other threads are safe
// while a test installs or removes a hook.
#ifndef PLATFORM_BASE_SYSCALLS_H_
#define PLATFORM_BASE_SYSCALLS_H_

#include <sys/types.h>

#include <cstddef>

namespace platform {
namespace sys {

using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
using ReadFn = ssize_t (*)(int fd, void* data, size_t size);
using FsyncFn = int (*)(int fd);
using RenameFn = int (*)(const char* from, const char* to);

ssize_t Write(int fd, const void* data, size_t size);
ssize_t Read(int fd, void* data, size_t size);
int Fsync(int fd);
int Rename(const char* from, const char* to);
// rename that fails with EEXIST instead of replacing an existing `to` (renameat2 with
// RENAME_NOREPLACE). Its own hook: a test that makes renames fail replaces both.
int RenameNoReplace(const char* from, const char* to);

// Installs replacements for the calls given non-null for its lifetime, then puts back what was
// there before. Not nestable across threads: one test at a time replaces calls.
class ScopedSyscallOverride {
 public:
  ScopedSyscallOverride(WriteFn write, FsyncFn fsync, RenameFn rename,
                        RenameFn rename_no_replace = nullptr, ReadFn read = nullptr);
  ~ScopedSyscallOverride();
  ScopedSyscallOverride(const ScopedSyscallOverride&) = delete;
  ScopedSyscallOverride& operator=(const ScopedSyscallOverride&) = delete;

 private:
  WriteFn old_write_;
  FsyncFn old_fsync_;
  RenameFn old_rename_;
  RenameFn old_rename_no_replace_;
  ReadFn old_read_;
};

}  // namespace sys
}  // namespace platform

#endif  // PLATFORM_BASE_SYSCALLS_H_
