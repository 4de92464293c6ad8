// The application body of the authentication agent (agent_main): the main loop, the start-up and
// shut-down sequences, the settings re-read with the logon-hook installs, the dependency check and
// the periodic trim. The program shell (credwarden_main.cc) runs it in its run mode.
#ifndef AUTH_AGENT_AGENT_APP_H_
#define AUTH_AGENT_AGENT_APP_H_

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/agent_link.h"
#include "auth/agent/event_loop.h"
#include "auth/agent/rpc_server.h"
#include "platform/sync/sync.h"

namespace credwarden {

enum class RunMode { kConsole = 0, kNtService = 1, k9xService = 2 };

struct AgentOptions {
  RunMode mode = RunMode::kConsole;
  // Leaves out the probe of the libraries loaded on first use (tests of other parts).
  bool skip_probes = false;
  // Reports the service stopped (service mode: a provider's fatal text). May be empty.
  std::function<void()> report_stopped;
  // The provider layer's loading and unloading (the program: the provider loader). Without them
  // no provider is loaded and the operations answer 10 (tests of other parts).
  std::function<bool(AgentContext*)> load_provider;
  std::function<void(AgentContext*)> unload_provider;
};

class AgentApp {
 public:
  explicit AgentApp(AgentOptions options);
  ~AgentApp();
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;

  // agent_main: runs until the shut-down sequence has run. Returns the exit code: 0, or 1 when a
  // library probe failed.
  int Run();
  // Asks for the shut-down sequence. Any thread.
  void SignalShutdown();
  // Asks the process's application to shut down: the one that runs now, or else the next one to
  // run, which then shuts down as soon as it has started (a stop control can come between the
  // service's RUNNING report and the start of the body). Any thread.
  static void RequestShutdown();

  // The process's application, while Run() runs (for the control handlers).
  static AgentApp* Current();

  AgentLink* link() { return link_.get(); }
  EventLoop& loop() { return loop_; }
  bool initialized() const { return initialized_.load(); }

 private:
  void Initialize();
  void Shutdown();
  void RereadPolicies();
  void DependencyCheck();
  void Trim();
  bool ProbeLibraries();

  AgentOptions options_;
  EventLoop loop_;
  AgentContext context_;
  std::unique_ptr<RpcServer> rpc_;
  std::unique_ptr<AgentLink> link_;
  platform::HANDLE shutdown_event_ = nullptr;
  std::time_t start_time_ = 0;
  std::atomic<bool> initialized_{false};
  int exit_code_ = 0;
};

// Logging set-up of the service and Windows 9x modes: "DebugFlags" and "LogFile" of
// HKLM\SOFTWARE\Quillmoor\Morvask\Authentication Agent\Logging.
void SetUpServiceLogging();
// Opens (or, at 100000 bytes and more, truncates) the log file; false when it cannot be opened.
bool OpenLogFile(const std::string& path);
void CloseLogFile();

// The dependency check's decision, apart from its effects: true when something on the machine
// needs the agent.
bool HasReasonToRun();

// The PKCS#11 module check: keeps the registry copy of the policy's module name and tests that
// the module loads. Only plain names count; a path is logged and neither written nor loaded.
bool Pkcs11ModuleCheck(const std::string& policy_name);

// install_gina / uninstall_gina / install_mvnetwp / uninstall_mvnetwp.
using AlertFunction = std::function<void(int severity, uint32_t code, const std::string& text)>;
void InstallGina(bool over_third_party, const AlertFunction& alert);
void UninstallGina();
void InstallMvnetwp();
void UninstallMvnetwp();

// The system directory (a machine-root folder standing in for the Windows one).
std::string SystemDirectory();

}  // namespace credwarden

#endif  // AUTH_AGENT_AGENT_APP_H_
