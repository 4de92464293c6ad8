// Test support for the credtool tests: credtool run as an outside program, and the agent
// (credwarden) it talks to. The including test defines CREDTOOL_PATH, CREDWARDEN_PATH and
// AGENT_LIBRARIES.
#ifndef SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_
#define SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

// Stops an agent StartAgent started (nothing when `*agent` is not a process id) and waits for it.
inline void StopAgent(pid_t* agent) {
  if (*agent <= 0) return;
  ::kill(*agent, SIGINT);
  ::waitpid(*agent, nullptr, 0);
  *agent = -1;
}

}  // namespace credtool_test

#endif  // SUITE_PROGRAMS_CREDTOOL_TESTS_CREDTOOL_RUN_H_
