// The buffer file of events that wait for a console: a bounded first-in first-out list kept on
// disk, so that it outlives the handles and processes that put the events.
//
// File form: the events one after the other, each a 32-bit little-endian byte count and the bytes.
// A damaged tail (a count running past the end) is dropped when the file is read. Every change
// replaces the file whole (platform/base/atomic_file.h), owner-only, so a crash leaves either the
// old or the new list.
//
// Not thread-safe by itself: the library holds its buffer lock around every use. One process at a
// time may use a given file.
#ifndef SUITE_LIB_EVENTCONSOLE_EVENT_CACHE_H_
#define SUITE_LIB_EVENTCONSOLE_EVENT_CACHE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace eventconsole {

class EventCache {
 public:
  // `path` is a host path; `max_bytes` bounds the file's size.
  EventCache(std::string path, size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

  // The waiting events, oldest first (none when there is no file).
  std::vector<std::string> Load() const;

  // Appends `event`, dropping the oldest events until the file fits its bound; an event that
  // alone outgrows the bound is not kept (and nothing else is dropped for it). `dropped`
  // (optional) receives the number of events that are not in the file afterwards, that one
  // included. False when the file cannot be written (it is then unchanged).
  bool Append(const std::string& event, size_t* dropped = nullptr);

  // Replaces the list with `events` (removing the file when empty). False when it cannot be
  // written.
  bool Store(const std::vector<std::string>& events);

  const std::string& path() const { return path_; }

  // Bytes one event takes in the file.
  static size_t StoredSize(const std::string& event) { return 4 + event.size(); }

 private:
  std::string path_;
  size_t max_bytes_;
};

}  // namespace eventconsole

#endif  // SUITE_LIB_EVENTCONSOLE_EVENT_CACHE_H_
