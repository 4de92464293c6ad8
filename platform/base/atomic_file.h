// The one writer that replaces a file whole (Chromium's ImportantFileWriter, on POSIX calls).
//
// What it promises, and what it does not:
// - Afterwards `path` holds either exactly the new bytes (true) or what it held before (false,
//   errno set); never a mix, never a truncated file, also if the process or the machine dies
//   during the call (with the usual POSIX caveat that the filesystem honours fsync and rename).
// - Durable on true: the data is fsynced before the rename and the folder after it.
// - The new file gets the caller's mode and, where asked, owner; with `keep_existing` the mode and
//   owner of the file it replaces (when there is one). The temporary file is created owner-only,
//   so the bytes are never readable by others before the mode is set.
// - A symbolic link at `path` is replaced by the new regular file, not followed.
// - Not a lock: two writers of one path both succeed and the later rename wins. Callers that must
//   not lose an update serialise their read-modify-write themselves.
// - A crash can leave a temporary file named ".<name>.tmp.<random>" beside `path`; callers that
//   care sweep them (RemoveStaleTemporaries).
// write, fsync and rename go through platform/base/syscalls.h, so tests can make each one fail.
#ifndef PLATFORM_BASE_ATOMIC_FILE_H_
#define PLATFORM_BASE_ATOMIC_FILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/scoped_fd.h"

namespace platform {

struct AtomicWriteOptions {
  unsigned mode = 0600;      // permission bits of the new file
  int owner = -1;            // uid to give it, -1 to leave the writer's
  int group = -1;            // gid to give it, -1 to leave the writer's
  bool keep_existing = false;  // take mode and owner from the file being replaced, if any
  bool sync = true;          // fsync file and folder (false only for scratch data)
};

// Replaces `path` (a host path) whole with `data`.
bool AtomicReplaceFile(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// The streaming form: `produce` writes the content to the temporary file's descriptor (through
// platform::WriteFully or sys::Write) and returns false to abandon the replacement, in which case
// `path` is left as it was and errno is what `produce` left (EIO when it left 0).
bool AtomicReplaceFileWith(const std::string& path, const std::function<bool(int fd)>& produce,
                           const AtomicWriteOptions& options = {});

// The same replacement in steps, for a caller that must check something under its own lock right
// before the new file takes the name, without holding that lock while the data is written and
// synced:
//   AtomicFileReplacement replacement(path, options);
//   if (!replacement.Write(produce)) ...   // temporary written, mode and owner set, fsynced
//   { hold the lock; check; if (!replacement.Commit()) ... }   // the rename only
//   replacement.SyncFolder();              // durable
// An object dropped before a successful Commit removes its temporary file; `path` is untouched
// until Commit. Each step returns false with errno set. Not thread-safe; not copyable.
class AtomicFileReplacement {
 public:
  explicit AtomicFileReplacement(std::string path, AtomicWriteOptions options = {});
  ~AtomicFileReplacement();
  AtomicFileReplacement(const AtomicFileReplacement&) = delete;
  AtomicFileReplacement& operator=(const AtomicFileReplacement&) = delete;

  // Creates the temporary file beside `path`, lets `produce` fill it (as AtomicReplaceFileWith
  // does), gives it its mode and owner and syncs it (unless options.sync is false). Call once.
  bool Write(const std::function<bool(int fd)>& produce);
  // Renames the written temporary over `target` (default: the path given), which must lie in the
  // same folder. With `no_replace` it fails with EEXIST when the target exists. On failure the
  // temporary is removed.
  bool Commit(bool no_replace = false, const std::string& target = std::string());
  // Syncs the folder after a Commit (nothing when options.sync is false).
  bool SyncFolder();

 private:
  void Abandon();

  std::string path_;
  std::string dir_;
  std::string name_;
  AtomicWriteOptions options_;
  std::string temp_;  // non-empty while a temporary file exists
};

// Removes temporary files that an interrupted replacement of `path` left. Safe while no writer of
// `path` is running.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_BASE_ATOMIC_FILE_H_
