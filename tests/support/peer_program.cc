#include "tests/support/peer_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

bool IsSystemLibrary(const std::string& path) {
  for (const char* prefix : {"/usr/", "/lib/", "/lib64/", "/lib32/", "/etc/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Shared objects mapped into this process, by path.
std::set<std::string> LoadedLibraries() {
  std::set<std::string> paths;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = std::filesystem::path(path).filename();
    if (name.find(".so") != std::string::npos) paths.insert(path);
  }
  return paths;
}

// Copies `from` to a fresh file beside `to` and renames it over `to`: whoever still runs or maps
// the file `to` named keeps its own, untouched.
void CopyReadable(const std::string& from, const std::string& to, mode_t mode) {
  const std::filesystem::path target(to);
  const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".new." +
                                                   std::to_string(::getpid())))
                               .string();
  try {
    std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(temp, static_cast<std::filesystem::perms>(mode));
    std::filesystem::rename(temp, to);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
}

// The value of the sanitizer flag `key` in `options` (flags are separated by blanks, commas or
// colons), as [begin, end) offsets; false when absent.
bool FindFlag(const std::string& options, const std::string& key, size_t* begin, size_t* end) {
  const char* separators = " ,:\t\r\n";
  for (size_t at = 0; at < options.size();) {
    const size_t stop = std::min(options.find_first_of(separators, at), options.size());
    if (options.compare(at, key.size() + 1, key + "=") == 0 && at + key.size() + 1 <= stop) {
      *begin = at + key.size() + 1;
      *end = stop;
      return true;
    }
    at = stop + 1;
  }
  return false;
}

}  // namespace

std::string CopyProgramForOtherUsers(const std::string& program, const std::string& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const std::string& lib : LoadedLibraries()) {
    if (IsSystemLibrary(lib)) continue;
    CopyReadable(lib, dir + "/" + std::filesystem::path(lib).filename().string(), 0755);
  }
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  CopyReadable(program, copy, 0755);
  return copy;
}

std::vector<std::string> EnvironmentForOtherUsers(const std::string& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (var.rfind("LD_LIBRARY_PATH=", 0) == 0) continue;
    const size_t equals = var.find('=');
    const std::string name = var.substr(0, equals);
    size_t begin = 0, end = 0;
    if (equals != std::string::npos && name.size() > 8 &&
        name.compare(name.size() - 8, 8, "_OPTIONS") == 0 &&
        FindFlag(var.substr(equals + 1), "suppressions", &begin, &end) && end > begin) {
      begin += equals + 1;
      end += equals + 1;
      const std::string copy = dir + "/" + name + ".supp";
      CopyReadable(var.substr(begin, end - begin), copy, 0644);
      var.replace(begin, end - begin, copy);
    }
    env.push_back(var);
  }
  env.push_back("LD_LIBRARY_PATH=" + dir);
  return env;
}

}  // namespace testing_support
