#include "tests/support/temp_root.h"

#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/base.h"

namespace testing_support {
namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // Read-only emulation may have cleared write bits; removal must still succeed. A link is
  // removed as it is: chmod follows links, and tests plant links to /etc, /dev/null and /tmp,
  // which it made 0700 for the whole machine.
  if (type != FTW_SL && type != FTW_SLN) ::chmod(path, 0700);
  return ::remove(path);
}

}  // namespace

TempMachineRoot::TempMachineRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mvroot.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern.c_str(), 0755);  // unprivileged test peers must reach run/ below it
  path_ = pattern;
  previous_ = platform::MachineRoot();
  platform::SetMachineRoot(path_);
}

TempMachineRoot::~TempMachineRoot() {
  platform::SetMachineRoot(previous_);
  RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testing_support
