// Checks on paths that come from outside (requests, policy values): the transfer libraries and
// the transfer service refuse a path that could step out of the folder it belongs to.
#ifndef TRANSFER_COMMON_XFR_PATH_H_
#define TRANSFER_COMMON_XFR_PATH_H_

#include <string_view>

namespace xfr {

// True when one of the components of `path` (separated by '\\' or '/') is exactly `component`.
inline bool PathHasComponent(std::string_view path, std::string_view component) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == component) return true;
    start = end + 1;
  }
  return false;
}

// True when `path` has a "." or ".." component.
inline bool PathHasDotComponent(std::string_view path) {
  return PathHasComponent(path, "..") || PathHasComponent(path, ".");
}

}  // namespace xfr

#endif  // TRANSFER_COMMON_XFR_PATH_H_
