// Test helpers: the broker, the management agent and the policy store host as child processes of
// a test, each in the test's machine root, and a module registered in the test process.
#ifndef TESTS_AGENTCLIENT_PROCESSES_H_
#define TESTS_AGENTCLIENT_PROCESSES_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "suite/lib/agentlib/agentlib.h"

namespace agentclient_test {

// A child process started from `path` with `args`; its standard input is a pipe the test writes
// to. Killed (SIGKILL) and reaped on destruction unless it ended before.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::string& path, const std::vector<std::string>& args = {});
  // Writes a line to the child's standard input.
  bool Send(const std::string& line);
  // Closes the child's standard input.
  void CloseInput();
  // Waits at most `ms` for the child to end; its exit code, or -1 when it did not end (or ended
  // by a signal).
  int Wait(int ms);
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Starts msgbroker and waits until a module can register (at most ~10 s).
bool StartBroker(Child* broker);
// Stops the broker with its controller's command (registering the controller in this process
// for a moment), else kills it.
void StopBroker(Child* broker);
// Starts the management agent and waits until its three modules answer.
bool StartAgent(Child* agent);
// Polls until the management agent's three modules answer through the broker, at most
// `timeout_ms`. True once they do.
bool AgentAnswers(int timeout_ms);
// Starts the policy store host when it was built (else false), waits until its device opens.
bool StartPolicyStore(Child* store, const std::string& config_dir);
bool PolicyStoreBuilt();

// A module registered in the test process with a pump thread calling `handler`.
class TestModule {
 public:
  using Handler = std::function<MVMA_STATUS(MVMA_MESSAGE)>;
  TestModule() = default;
  ~TestModule() { Stop(); }
  TestModule(const TestModule&) = delete;
  TestModule& operator=(const TestModule&) = delete;

  // REQUIRES: MVMAInitialize succeeded.
  MVMA_STATUS Start(const std::string& oid, Handler handler = nullptr);
  void Stop();
  MVMA_MODULE module() const { return module_; }

 private:
  static MVMA_STATUS Dispatch(void*, MVMA_MESSAGE message, void* context);
  MVMA_MODULE module_ = nullptr;
  MVMA_PUMP pump_ = nullptr;
  Handler handler_;
  std::thread thread_;
};

}  // namespace agentclient_test

#endif  // TESTS_AGENTCLIENT_PROCESSES_H_
