// Test support: running a program of ours as a child process and collecting what it writes on its
// standard output.
#ifndef TESTS_SUPPORT_RUN_PROGRAM_H_
#define TESTS_SUPPORT_RUN_PROGRAM_H_

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int code = -1;  // the exit code; -1 when it did not exit normally or could not be started
  std::string out;
};

// Runs `path` with `args` (no shell: the arguments reach it as they are); its exit code and
// standard output. Standard input and error are this process's.
inline ProgramRun RunProgram(const char* path, const std::vector<std::string>& args) {
  // Made before the fork: the caller may have threads, and a forked copy must not allocate.
  std::vector<char*> argv{const_cast<char*>(path)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  ProgramRun run;
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execv(path, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RUN_PROGRAM_H_
