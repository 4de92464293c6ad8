// Test support: runs a piece of a test as another user. The child is forked and not exec'd, so it
// works when the checkout sits in a folder that user cannot enter (root's home, mode 0700).
#ifndef PLATFORM_BASE_TESTING_AS_USER_H_
#define PLATFORM_BASE_TESTING_AS_USER_H_

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace platform {
namespace test_peer {

// The unprivileged user the tests run peers as.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that has become `uid` (group `uid`, no supplementary groups) and
// returns its exit status: body's result, 99 when the child could not change user, 100 when it
// ended by a signal. REQUIRES: root (only root may change user). Only async-signal-safe work is
// certain in the child of a threaded process; the tests keep their bodies to the layers' calls.
inline int RunAsUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 100;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace test_peer
}  // namespace platform

#endif  // PLATFORM_BASE_TESTING_AS_USER_H_
