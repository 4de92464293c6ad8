// The one writer of the daemons' log files: appends lines to a file whose size is bounded, so that
// no sender of what is logged can fill the disk, and keeps the log folder and files private.
//
// What it promises:
// - A log file never grows past `cap` bytes: a line that would take it past is written to a fresh
//   file after the current one was renamed to "<path>.1" (replacing the previous "<path>.1"). So a
//   log and its one rotated file hold at most 2 * cap bytes. A single line longer than `cap` is cut
//   to `cap` bytes, its last byte a newline.
// - The folder of `path` is made (with its parents) owner-only (0700), and made owner-only when it
//   exists with wider rights and belongs to the caller, whoever made it first (a script, another
//   program). A log file is created 0600 and made 0600 when found wider. A symbolic link at
//   `path` is not followed: the line is then not written.
// - Thread-safe: lines of one process never interleave. Processes that share one log may each
//   rotate it; a line is never split between two files.
// Returns false (errno set) when the line could not be written.
#ifndef PLATFORM_BASE_BOUNDED_LOG_H_
#define PLATFORM_BASE_BOUNDED_LOG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace platform {

// The size at which the daemons' logs ("alerts.log", "alertforward.log", "controller.log",
// "policymanager.log", "eventconsole.log") rotate.
inline constexpr uint64_t kLogFileCap = 1u << 20;

// `private_folder` false leaves the folder of `path` as it is (it must exist): for a log whose
// place an administrator chose, in a folder that others may need.
bool AppendLogLine(const std::string& path, std::string_view line, uint64_t cap = kLogFileCap,
                   bool private_folder = true);

// Empties the log file at `path` when it holds `limit` bytes or more, for a program whose log
// starts afresh at its start once it has grown that large. A symbolic link at `path`, or anything
// but a plain file, is not touched. True when it emptied the file.
bool TruncateLogFrom(const std::string& path, uint64_t limit);

// Makes `folder` (and its parents) and makes it owner-only as above; false (errno set) when it
// cannot be made or is no folder.
bool MakePrivateFolder(const std::string& folder);

// One log whose lines other users' processes cause (a module's notice, an alert): each user other
// than root may have `lines_per_window` lines written in any one window of `window_ms`, so that
// no user can push what root's and the other users' modules caused out of the log and its ".1".
// A user's lines past its share are not written but counted; once its window is over, one line
// "<time> <N> lines from uid <U> suppressed" stands for them. Root's lines are always written.
// Thread-safe. Not copyable.
class UserLogShares {
 public:
  static constexpr uint32_t kDefaultLinesPerWindow = 100;
  static constexpr uint64_t kDefaultWindowMs = 60 * 1000;

  // `now_ms`: a monotonic clock in milliseconds (the steady clock when empty); tests pass their own.
  explicit UserLogShares(uint32_t lines_per_window = kDefaultLinesPerWindow,
                         uint64_t window_ms = kDefaultWindowMs,
                         std::function<uint64_t()> now_ms = {});
  UserLogShares(const UserLogShares&) = delete;
  UserLogShares& operator=(const UserLogShares&) = delete;

  // Appends `line` (ending in a newline) that user `uid` caused to the log at `path` (always the
  // same log for one object), after the summaries of windows that are over. True when it was
  // written or counted against the user's share; false (errno set) when the write failed.
  bool Append(const std::string& path, uint32_t uid, std::string_view line);

 private:
  struct Window {
    uint64_t start = 0;
    uint32_t written = 0;
    uint64_t suppressed = 0;
  };
  void WriteEndedSummaries(const std::string& path, uint64_t now) REQUIRES(mu_);

  const uint32_t lines_per_window_;
  const uint64_t window_ms_;
  const std::function<uint64_t()> now_ms_;
  Mutex mu_;
  std::map<uint32_t, Window> windows_ GUARDED_BY(mu_);
};

}  // namespace platform

#endif  // PLATFORM_BASE_BOUNDED_LOG_H_
