// Floods by an unprivileged local user against the real msgbroker and policydrv, and the normal
// work that root and a second ordinary user must still get done meanwhile. Shared by the test
// (which asserts) and the benchmark (which prints the daemons' peak resident sizes).
#ifndef TESTS_BOUNDS_FLOODS_H_
#define TESTS_BOUNDS_FLOODS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/lrpc/lrpc.h"

namespace bounds_test {

inline constexpr uid_t kAttacker = 65534;
inline constexpr uid_t kSecondUser = 65533;
// The address space the daemons get in these runs: an unbounded allocation shows as a failure.
inline constexpr uint64_t kDaemonAddressSpace = 1536ull << 20;

// A daemon started from `path` with the machine root of the caller, under kDaemonAddressSpace
// (RLIMIT_AS; in sanitizer builds, whose shadow memory needs a huge address space, the
// sanitizer's own resident-size limit instead). Killed and reaped on destruction. Not copyable.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Kill(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Start(const std::string& path);
  // True while the process runs.
  bool Alive();
  void Kill();
  pid_t pid() const { return pid_; }
  // From /proc/<pid>/status: the peak and the current resident size in KiB (0 when unknown).
  uint64_t PeakRssKb() const;
  uint64_t RssKb() const;

 private:
  pid_t pid_ = -1;
};

// Writes what policydrv needs in the current machine root (its service key and a policy folder
// with one definition file).
bool PreparePolicyStore();
// Start the daemon and wait (a minute at most) until it serves.
bool StartBroker(Daemon* broker);
bool StartPolicyStore(Daemon* store);

// Normal work; "" when it all succeeded, else what failed.
// Registers two modules, posts from one to the other, gets the message, unregisters.
std::string BrokerWork(const std::string& tag);
// Opens the policy store device (with write access for root) and reads the driver's version.
std::string DeviceWork();
// Posts `size` bytes of `fill` to the system module from a module registered for the purpose.
std::string PostToSystemModule(const std::string& tag, size_t size, uint8_t fill);

// ---- The management agent (its rows need the broker and the policy store too).
// Puts the stand-in extension (it holds every alert while the file `gate` is missing) in a plug-in
// folder of the machine root, points the alert handler at it and sets the environment the agent
// is started with.
bool PrepareAgent(const std::string& gate);
// Starts mgmtagent and waits (a minute at most) until its policy manager answers.
bool StartAgent(Daemon* agent);
// A module "1.2.3.4.<tag>.7" reads a value through the policy manager and, with `alert`, sends the
// alert handler an alert; "" when both were served.
std::string AgentWork(const std::string& tag, bool alert);
// Root's subscriber "1.3.6.1.4.1.7392.11.1.92" follows a value that root then changes on the
// device; "" when the manager's notice arrived (within a minute). Its time in *ms.
std::string RootHearsAChange(int64_t* ms);
// Root posts to the agent's hidden window from this process; "" when the agent took the post.
std::string RootPostsToTheAgentWindow();
// Lines of the alert handler's forward log that name an alert of AgentWork(tag, true).
size_t ForwardedFrom(const std::string& tag);
// The size in bytes of each of the agent's log files, the largest of them.
uint64_t LargestAgentLog();

// A module of the system ("1.3.6.1.4.1.7392.11.1.90"), registered by root in the test process.
class SystemModule {
 public:
  SystemModule() = default;
  ~SystemModule();
  SystemModule(const SystemModule&) = delete;
  SystemModule& operator=(const SystemModule&) = delete;

  bool Register();
  // Root posts 4 MiB to the module, which then reads everything queued for it; "" when root's
  // message was accepted and arrived.
  std::string RootPostsAndReads();

 private:
  std::unique_ptr<platform::lrpc::Binding> binding_;
  uint64_t module_ = 0;
};

// Runs `work` in a child forked (without exec) and switched to `uid`; its result.
std::string RunAs(uid_t uid, const std::function<std::string()>& work);

// A flood, run in a child switched to kAttacker. It sets up its load, calls ready(report) (which
// returns when the test releases it) while holding it, and returns the child's exit code: 0 when
// what it saw after the release is as the daemon promises.
using FloodFn = std::function<int(const std::function<void(const std::string&)>& ready)>;

struct FloodCase {
  const char* name;
  bool needs_broker;
  bool needs_store;
  FloodFn flood;
  // Checks the report given to ready(); "" when it shows the daemon's limits at work.
  std::function<std::string(const std::string& report)> check;
  // Needs the management agent too (and the broker and the policy store).
  bool needs_agent = false;
  // The alert handler's extension holds every alert from the start of the flood until the
  // checks during it are done, so that its queue fills.
  bool hold_forwarder = false;
  // Run by root before the flood: leaves lines of root's modules in the agent's logs.
  std::function<std::string()> root_writes = nullptr;
  // After the flood: "" when what root_writes left is still in the logs.
  std::function<std::string()> root_history = nullptr;
};

const std::vector<FloodCase>& FloodTable();

// A flood running in its child process.
class RunningFlood {
 public:
  RunningFlood() = default;
  ~RunningFlood();
  RunningFlood(const RunningFlood&) = delete;
  RunningFlood& operator=(const RunningFlood&) = delete;

  // Forks the child and waits (at most `timeout_ms`) for its report. False when it did not come.
  bool Start(const FloodFn& flood, std::string* report, int timeout_ms = 120000);
  // Lets the child go on and waits (at most a minute) for its exit code; -1 when it did not end.
  int Release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace bounds_test

#endif  // TESTS_BOUNDS_FLOODS_H_
