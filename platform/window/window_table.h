// Private to the window layer: the machine-wide table of top-level windows and the socket through
// which other processes post to this process's windows.
//
// Layout below $MORVASK_ROOT/run/windows/ (sticky, writable by all), one folder per user id,
// owned by that user and writable only by it:
//   <uid>/<pid>.lock          held (POSIX write lock) by process <pid> while it lists windows;
//                             a lock nobody holds means the process has ended; owner-only
//                             (0600), so no other user can hold it
//   <uid>/<pid>.sock          the process's post socket
//   <uid>/<pid>-<serial>.win  one window: "MVWIN1", thread id, class, title, each NUL-ended
// Entries are written to a temporary name and renamed, so a reader sees whole entries only.
#ifndef PLATFORM_WINDOW_WINDOW_TABLE_H_
#define PLATFORM_WINDOW_WINDOW_TABLE_H_

#include <cstdint>
#include <string>

namespace platform {
namespace window_table {

struct Entry {
  uint32_t tid = 0;
  std::string class_name;
  std::string title;
};

// Lists (or re-lists, after a title change) a window of this process. False when the table or
// the post socket cannot be set up.
bool AddEntry(uint64_t hwnd, uint32_t tid, const std::string& class_name,
              const std::string& title);
void RemoveEntry(uint64_t hwnd);

// A live entry of another process.
bool LookupEntry(uint64_t hwnd, Entry* entry);

// The first live entry of another process whose class and title match (case-insensitively; null
// matches anything), or 0. Entries of ended processes are removed where permissions allow.
uint64_t FindEntry(const char* class_name, const char* title);

// Posts to a window of another process; returns a Windows error code.
uint32_t PostRemote(uint64_t hwnd, uint32_t message, uint64_t wparam, int64_t lparam);

// A stable message number in 0xC000..0xFFFF for an already lower-cased name.
uint32_t RegisterMessageName(const std::string& lower_name);

// Implemented by the window layer: queues a post that arrived from another process.
uint32_t DeliverRemotePost(uint64_t hwnd, uint32_t message, uint64_t wparam, int64_t lparam);

}  // namespace window_table
}  // namespace platform

#endif  // PLATFORM_WINDOW_WINDOW_TABLE_H_
