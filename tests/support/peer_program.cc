#include "tests/support/peer_program.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

void CopyReadable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

}  // namespace

std::string CopyProgramForOtherUsers(const std::string& program, const std::string& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  for (const std::string& lib : LoadedLibraries()) {
    if (IsSystemLibrary(lib)) continue;
    CopyReadable(lib, dir + "/" + std::filesystem::path(lib).filename().string());
  }
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  CopyReadable(program, copy);
  return copy;
}

}  // namespace testing_support
