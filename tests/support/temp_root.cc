#include "tests/support/temp_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/security/security.h"
#include "tests/support/poll.h"

namespace testing_support {
namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // Read-only emulation may have cleared write bits; removal must still succeed. A link is
  // removed as it is: chmod follows links, and tests plant links to /etc, /dev/null and /tmp,
  // which it made 0700 for the whole machine.
  if (type != FTW_SL && type != FTW_SLN) ::chmod(path, 0700);
  return ::remove(path);
}

// The program's own environment as it was started (later setenv calls are not in it).
std::string StartEnvironment(const std::string& pid) {
  std::string env;
  const int fd = ::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return env;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) env.append(buffer, n);
  ::close(fd);
  return env;
}

bool StartedForRoot(const std::string& pid, const std::string& entry) {
  const std::string env = StartEnvironment(pid);
  for (size_t at = 0; at < env.size();) {
    const size_t end = env.find('\0', at);
    const size_t length = (end == std::string::npos ? env.size() : end) - at;
    if (env.compare(at, length, entry) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// Daemons a test started for this root (services are started detached, in sessions of their
// own) must not outlive it: a failed or interrupted test would otherwise leave them running for
// good against a removed tree. Programs inherit MORVASK_ROOT from the test, which set it for the
// root; forked children that did not exec show the test runner's environment and are left to the
// test that made them. A program still on its way out (a service that has reported itself
// stopped) is given time to end on its own first.
void KillProgramsOfRoot(const std::string& root) {
  const std::string entry = "MORVASK_ROOT=" + root;
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    const pid_t self = ::getpid();
    while (const dirent* d = ::readdir(proc)) {
      if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
      if (pid != self && StartedForRoot(d->d_name, entry) && platform::ProcessAlive(pid))
        found.push_back(pid);
    }
    ::closedir(proc);
  }
  if (found.empty()) return;
  PollUntil([&] {
    for (pid_t pid : found)
      if (platform::ProcessAlive(pid)) return false;
    return true;
  }, std::chrono::milliseconds(20), std::chrono::seconds(10));
  for (pid_t pid : found) {
    if (!platform::ProcessAlive(pid) || ::kill(pid, SIGKILL) != 0) continue;
    std::fprintf(stderr, "test support: killed process %d left running for %s\n",
                 static_cast<int>(pid), root.c_str());
  }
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
  KillProgramsOfRoot(path_);
  RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testing_support
