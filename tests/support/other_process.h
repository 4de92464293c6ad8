// Test support: the other process of a two-process test, as the test program itself run again
// with one of its tests selected. A forked copy of a threaded test process may inherit a lock that
// another thread held at the fork (the allocator's, the sanitizer's, a layer's) and hang in the
// first call that takes it; a fresh program has no such inheritance.
#ifndef TESTS_SUPPORT_OTHER_PROCESS_H_
#define TESTS_SUPPORT_OTHER_PROCESS_H_

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

// Starts this test program with --gtest_filter=`test` and this process's environment plus
// `extra` ("NAME=value"; these win over the inherited ones). The test run so checks for one of
// the extra variables and skips itself without it, and ends with EndOtherProcess. -1 when it could
// not be started.
inline pid_t StartThisProgram(const std::string& test, const std::vector<std::string>& extra) {
  std::vector<std::string> env_text = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const std::string& x : extra) {
      const size_t equals = x.find('=');
      replaced = replaced || (equals != std::string::npos && var.compare(0, equals + 1, x, 0,
                                                                         equals + 1) == 0);
    }
    if (!replaced) env_text.push_back(var);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string flag = "--gtest_filter=" + test;
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return pid;
}

// The exit code with which the other process's test says it ran to its end without a failure: a
// code of its own, so that a filter that selects nothing (gtest then passes) is not taken for it.
inline constexpr int kOtherProcessPassed = 86;

// Ends the other process's test: kOtherProcessPassed, or 1 after a failure (already reported).
[[noreturn]] inline void EndOtherProcess() {
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : kOtherProcessPassed);
}

// The exit code of `pid`, once it has ended; 1000 + the signal that ended it; -1 when there is no
// such child.
inline int WaitExitCode(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_OTHER_PROCESS_H_
