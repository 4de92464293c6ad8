#include "tests/support/temp_root.h"

#include "platform/security/security.h"
#include "tests/support/poll.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace testing_support {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Removing a machine root leaves what its links point to alone: a link to a folder or a file
// outside the root must not have its target's mode changed on the way out.
TEST(TempMachineRootTest, RemovalLeavesLinkTargetsAlone) {
  char outside_pattern[] = "/tmp/mvoutside.XXXXXX";
  ASSERT_NE(::mkdtemp(outside_pattern), nullptr);
  const std::string outside = outside_pattern;
  const std::string file = outside + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  {
    TempMachineRoot root;
    ASSERT_EQ(::symlink(outside.c_str(), (root.path() + "/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), (root.path() + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", (root.path() + "/dangling").c_str()), 0);
  }
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);  // the target itself is kept
  RemoveTree(outside);
}

// A program started for a root (it inherits MORVASK_ROOT) and detached as services are does not
// outlive the root; a process that is not the root's is left alone.
TEST(TempMachineRootTest, ProgramsStartedForTheRootEndWithIt) {
  auto start_sleeper = [] {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    // Closed by the sleeper's exec: until then it shows the runner's own start environment and
    // is not yet a program started for the root.
    int execed[2];
    EXPECT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t sleeper = ::fork();
      if (sleeper == 0) {
        // Not holding the runner's output open: it waits for that to close.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
      }
      (void)!::write(ready[1], &sleeper, sizeof sleeper);
      _exit(0);
    }
    pid_t sleeper = -1;
    EXPECT_EQ(::read(ready[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(ready[0]);
    ::close(ready[1]);
    ::waitpid(middle, nullptr, 0);
    ::close(execed[1]);
    char none;
    while (::read(execed[0], &none, 1) < 0 && errno == EINTR) {
    }
    ::close(execed[0]);
    return sleeper;
  };
  const pid_t outsider = start_sleeper();  // started before the root: not the root's
  pid_t detached = -1;
  {
    TempMachineRoot root;
    detached = start_sleeper();
    ASSERT_GT(detached, 0);
  }
  // Killed, it is gone or a zombie that init has not reaped yet.
  EXPECT_TRUE(PollUntil([&] { return !platform::ProcessAlive(detached); },
                        std::chrono::milliseconds(10)))
      << "the root's program is still running";
  EXPECT_EQ(::kill(outsider, 0), 0) << "a program not started for the root was killed";
  ::kill(outsider, SIGKILL);
}

}  // namespace
}  // namespace testing_support
