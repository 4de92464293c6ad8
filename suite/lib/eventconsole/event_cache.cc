/*
 * Keeps a queue of events in one file and holds no copy in memory between calls. Append loads the
 * list, adds the new event at the end, trims from the front and hands the result to Store, so its
 * cost grows with the whole file and not with the one event.
 */
#include "suite/lib/eventconsole/event_cache.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/base/atomic_file.h"
#include "platform/base/base.h"
#include "platform/base/coding.h"

namespace eventconsole {

std::vector<std::string> EventCache::Load() const {
  std::vector<std::string> events;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return events;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::ByteReader reader(bytes);
  while (reader.remaining() > 0) {
    uint32_t length = 0;
    // Fewer than four bytes are left, too few for a count; the events read before them are still
    // returned.
    if (!reader.ReadLE32(&length)) break;
    const uint8_t* p = reader.Take(length);
    if (p == nullptr) break;  // a damaged tail
    events.emplace_back(reinterpret_cast<const char*>(p), length);
  }
  return events;
}

bool EventCache::Append(const std::string& event, size_t* dropped) {
  if (dropped != nullptr) *dropped = 0;
  if (StoredSize(event) > max_bytes_) {
    // Keeping it would push out everything else and still not fit.
    if (dropped != nullptr) *dropped = 1;
    return true;
  }
  std::vector<std::string> events = Load();
  events.push_back(event);
  size_t total = 0;
  for (const std::string& e : events) total += StoredSize(e);
  // With a bound of 30 and stored sizes 14, 10 and 12, the total of 36 falls to 22 after one drop.
  // The size check at the top ensures the loop stops before the new event.
  size_t first = 0;
  while (total > max_bytes_) total -= StoredSize(events[first++]);
  if (dropped != nullptr) *dropped = first;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first));
  return Store(events);
}

bool EventCache::Store(const std::vector<std::string>& events) {
  if (events.empty()) {
    // A file that is already absent is an empty list, hence success.
    return std::remove(path_.c_str()) == 0 || errno == ENOENT;
  }
  size_t slash = path_.rfind('/');
  // A bare name or a file directly under the root has no directory to create.
  if (slash != std::string::npos && slash > 0 &&
      !platform::MakeDirectories(path_.substr(0, slash), 0700)) {
    return false;
  }
  std::string bytes;
  for (const std::string& e : events) {
    platform::AppendLE32(&bytes, static_cast<uint32_t>(e.size()));
    platform::AppendBytes(&bytes, e.data(), e.size());
  }
  return platform::AtomicReplaceFile(path_, bytes, {.mode = 0600});
}

}  // namespace eventconsole
