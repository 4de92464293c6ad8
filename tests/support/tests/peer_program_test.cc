#include "tests/support/peer_program.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

extern char** environ;

namespace testing_support {
namespace {

std::string MakeTempDir(mode_t mode) {
  char pattern[] = "/tmp/mvpeer.XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  ::chmod(pattern, mode);
  return pattern;
}

pid_t Spawn(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A copy is made afresh while the copy made before still runs (or the kernel still holds it, as it
// does for a process whose end it has not finished): the new copy is made and runs, and the one
// running goes on undisturbed.
TEST(PeerProgramTest, ACopyIsRenewedWhileTheEarlierCopyRuns) {
  const std::string base = MakeTempDir(0755);
  const std::string dir = base + "/peer-bin";
  std::string copy;
  ASSERT_NO_THROW(copy = CopyProgramForOtherUsers("/bin/sleep", dir));
  const pid_t running = Spawn(copy, {"600"});
  ASSERT_GT(running, 0);
  std::string again;
  EXPECT_NO_THROW(again = CopyProgramForOtherUsers("/bin/sleep", dir));
  EXPECT_EQ(again, copy);
  EXPECT_EQ(ExitCode(Spawn(again, {"0"})), 0);
  EXPECT_EQ(::kill(running, 0), 0) << "the running copy ended";
  ::kill(running, SIGKILL);
  EXPECT_EQ(ExitCode(running), 128 + SIGKILL) << "the running copy ended otherwise than killed";
  RemoveTree(base);
}

std::string ValueOf(const std::vector<std::string>& env, const std::string& name) {
  std::string found = "<absent>";
  for (const std::string& var : env) {
    if (var.rfind(name + "=", 0) == 0) {
      EXPECT_EQ(found, "<absent>") << name << " twice";
      found = var.substr(name.size() + 1);
    }
  }
  return found;
}

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The sanitizer's runtime reads its suppressions before main, as the user the program runs as; in
// a private checkout another user cannot, and the runtime ends the peer before it prints a thing.
// The peer's environment names a copy that user can read; the other options, and everything else
// but the library path, stay as they are.
TEST(PeerProgramTest, AnotherUsersPeerIsGivenSuppressionsItCanRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged reader";
  const std::string checkout = MakeTempDir(0700);
  const std::string supp = checkout + "/tsan.supp";
  std::ofstream(supp) << "race:SomethingKnown\n";
  ::chmod(supp.c_str(), 0644);
  const std::string base = MakeTempDir(0755);
  const std::string dir = base + "/peer-bin";
  ScopedEnv tsan("TSAN_OPTIONS", "halt_on_error=1 suppressions=" + supp + " second_deadlock_stack=1");
  ScopedEnv ubsan("UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + supp);
  ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0");
  ScopedEnv libs("LD_LIBRARY_PATH", checkout);
  ScopedEnv other("MV_PEER_PROGRAM_TEST", "kept as it is");

  std::vector<std::string> env;
  ASSERT_NO_THROW(env = EnvironmentForOtherUsers(dir));
  const std::string tsan_copy = dir + "/TSAN_OPTIONS.supp";
  const std::string ubsan_copy = dir + "/UBSAN_OPTIONS.supp";
  EXPECT_EQ(ValueOf(env, "TSAN_OPTIONS"),
            "halt_on_error=1 suppressions=" + tsan_copy + " second_deadlock_stack=1");
  EXPECT_EQ(ValueOf(env, "UBSAN_OPTIONS"), "print_stacktrace=1:suppressions=" + ubsan_copy);
  EXPECT_EQ(ValueOf(env, "ASAN_OPTIONS"), "detect_leaks=1:abort_on_error=0");
  EXPECT_EQ(ValueOf(env, "LD_LIBRARY_PATH"), dir);
  EXPECT_EQ(ValueOf(env, "MV_PEER_PROGRAM_TEST"), "kept as it is");

  // Read as uid 65534: what the original holds, where the original cannot be opened.
  const std::string paths[] = {supp, tsan_copy, ubsan_copy};
  for (const std::string& path : paths) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const char* file = path.c_str();
    const pid_t reader = ::fork();
    if (reader == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(99);
      }
      const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(1);
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(out[0]);
    const int code = ExitCode(reader);
    if (path == supp) {
      EXPECT_EQ(code, 1) << "the private checkout was readable: the test shows nothing";
    } else {
      EXPECT_EQ(code, 0) << path;
      EXPECT_EQ(text, "race:SomethingKnown\n") << path;
    }
  }
  RemoveTree(base);
  RemoveTree(checkout);
}

}  // namespace
}  // namespace testing_support
