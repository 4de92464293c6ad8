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
#include <string>
#include <string_view>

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

}  // namespace platform

#endif  // PLATFORM_BASE_BOUNDED_LOG_H_
