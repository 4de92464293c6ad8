// Test support for the credtool tests: credtool run as an outside program, and the agent
// (credwarden) it talks to. The including test defines CREDTOOL_PATH, CREDWARDEN_PATH and
// AGENT_LIBRARIES.
#ifndef SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_
#define SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace credtool_test {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs `program` with `args`, `input` on its standard input (a file in `dir`, removed afterwards:
// it may hold a PIN or passphrase) and `env` added to its environment.
inline Outcome RunProgram(const std::string& dir, const char* program,
                          const std::vector<std::string>& args, const std::string& input = "",
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!std::freopen(in.c_str(), "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
        !std::freopen(err.c_str(), "w", stderr))
      _exit(127);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(in.c_str());
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = Slurp(out);
  o.err = Slurp(err);
  return o;
}

// Runs credtool as RunProgram does.
inline Outcome RunTool(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& input = "",
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return RunProgram(dir, CREDTOOL_PATH, args, input, env);
}

// Starts credwarden in debug mode, loading its libraries from AGENT_LIBRARIES, `env` added to its
// environment, its trace appended to `log`. Its process id; -1 when fork failed.
inline pid_t StartAgent(const std::string& log,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t agent = ::fork();
  if (agent == 0) {
    ::setenv("MORVASK_LIBRARY_PATH", AGENT_LIBRARIES, 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    ::execl(CREDWARDEN_PATH, CREDWARDEN_PATH, "-debug", static_cast<char*>(nullptr));
    _exit(127);
  }
  return agent;
}

// How often `needle` occurs in the readable memory of process `pid` (which this process may
// trace: a child, or any process when root); -1 when its memory cannot be opened. Mappings of
// 256 MiB and more (the sanitizers' reserved shadow) are skipped: nothing of a call lives there.
inline int CountInMemory(pid_t pid, const std::string& needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0 || needle.empty()) {
    if (mem >= 0) ::close(mem);
    return -1;
  }
  int count = 0;
  std::string line;
  std::vector<char> buffer;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || end - start >= (256ul << 20)) continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    buffer.resize(end - start);
    size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::pread(mem, buffer.data() + got, buffer.size() - got,
                                static_cast<off_t>(start + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const std::string_view region(buffer.data(), got);
    for (size_t at = region.find(needle); at != std::string_view::npos;
         at = region.find(needle, at + 1))
      ++count;
  }
  ::close(mem);
  return count;
}

// Stops an agent StartAgent started (nothing when `*agent` is not a process id) and waits for it.
inline void StopAgent(pid_t* agent) {
  if (*agent <= 0) return;
  ::kill(*agent, SIGINT);
  ::waitpid(*agent, nullptr, 0);
  *agent = -1;
}

}  // namespace credtool_test

#endif  // SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_
