// Shared between the files layer's sources; not part of its interface.
#ifndef PLATFORM_FILES_INTERNAL_H_
#define PLATFORM_FILES_INTERNAL_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace platform {
namespace files {
namespace internal {

// A Windows path resolved against the host.
struct Resolved {
  std::string root;         // host directory of the drive or share
  std::string host;         // host path of the whole name (missing parts as given, in UTF-8)
  std::string parent_host;  // host path of the folder that holds the last component
  std::string last_given;   // the last component as the caller wrote it, in UTF-8
  std::string last_found;   // its name on disk when it exists
  bool is_root = false;     // the path names the drive or share root itself
  bool parent_exists = false;
  bool exists = false;  // the whole name exists (st is valid then)
  bool trailing_separator = false;
  struct stat st {};
};

// Maps `path`. With `wildcards_in_last` the last component may hold '*' and '?' and is not looked
// up. False with the last error set when the path maps nowhere or is malformed.
bool Resolve(std::string_view path, bool wildcards_in_last, Resolved* out);

// The name in host folder `dir` that equals `name` ignoring ASCII case (an exact match first).
bool FindEntry(const std::string& dir, const std::string& name, std::string* found);

// Writes a drive ("X:") or share ("\\server\share") table entry; an empty host removes it.
bool SetTableEntry(bool drive, const std::string& name, const std::string& host);

}  // namespace internal
}  // namespace files
}  // namespace platform

#endif  // PLATFORM_FILES_INTERNAL_H_
