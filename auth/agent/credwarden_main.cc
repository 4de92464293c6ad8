// credwarden: the authentication agent program. The shell: one instance per machine root, the
// command line, the run mode (NT service, Windows 9x service process, console), the service's
// status and control handlers, and the console control events.
//
// Console control events here: SIGINT is Ctrl-C (shut down); SIGHUP (console closed, log-off) is
// taken and does not end the process.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/agent/agent_app.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/host_services.h"
#include "auth/agent/program_options.h"
#include "auth/agent/provider_loader.h"
#include "auth/common/system_error.h"
#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"
#include "platform/version/version.h"

namespace credwarden {
namespace {

constexpr char kServiceName[] = "credwarden";
constexpr char kDisplayName[] = "Morvask Authentication Agent";
constexpr char kMutexName[] = "credwarden_mutex_running";

RunMode g_mode = RunMode::kConsole;
platform::SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::atomic<uint32_t> g_last_state{platform::SERVICE_START_PENDING};
// The single-instance mutex, owned by the main thread from the start.
std::atomic<platform::HANDLE> g_instance_mutex{nullptr};

// Message boxes go to standard error (the service log).
void MessageBox(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kDisplayName, text.c_str());
}

// Drops this process's hold on the instance name. The main thread that owns the mutex is held in
// the service dispatcher until the service has reported itself stopped, so the handle is closed
// rather than released: with its last handle gone the name is free.
void LetGoOfInstance() {
  if (platform::HANDLE mutex = g_instance_mutex.exchange(nullptr)) platform::CloseHandle(mutex);
}

void SendStatus(uint32_t state, uint32_t exit_code = 0) {
  if (state == 0) state = g_last_state.load();
  g_last_state = state;
  if (g_status_handle == nullptr) return;
  // Once the manager reads "stopped" it lets the next instance run (a restart, -install,
  // -remove), while this process still has its way out ahead of it; it must not be found
  // holding the name then, or that next instance ends as "another instance".
  if (state == platform::SERVICE_STOPPED) LetGoOfInstance();
  platform::SERVICE_STATUS status{};
  status.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == platform::SERVICE_START_PENDING ? 0 : platform::SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = exit_code;
  if (!platform::SetServiceStatus(g_status_handle, &status)) {
    CW_ERROR("credwarden_send_status_to_scm() Failed call Set_service_status()");
    AgentApp::RequestShutdown();
  }
}

void ControlHandler(platform::DWORD control) {
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
      CW_TRACE("ServiceCtrlHandler() got message service_control_stop");
      SendStatus(platform::SERVICE_STOP_PENDING);
      AgentApp::RequestShutdown();
      break;
    case platform::SERVICE_CONTROL_SHUTDOWN:
      CW_TRACE("ServiceCtrlHandler() got message shutdown");
      break;
    default:
      SendStatus(0);
      break;
  }
}

int RunBody() {
  AgentOptions options;
  options.mode = g_mode;
  options.load_provider = LoadProviderIntoContext;
  options.unload_provider = UnloadProviderFromContext;
  if (g_mode != RunMode::kConsole) SetUpServiceLogging();
  SetHostConsoleOutput(g_mode == RunMode::kConsole);
  SetDebugConsole(g_mode == RunMode::kConsole);
  AgentApp app(options);
  int code = app.Run();
  CloseLogFile();
  return code;
}

int g_body_exit = 0;

void ServiceMain(platform::DWORD, char**) {
  g_status_handle = platform::RegisterServiceCtrlHandlerA(kServiceName, &ControlHandler);
  if (g_status_handle == nullptr) {
    CW_ERROR("service_main() failed to get status handle");
    return;
  }
  SendStatus(platform::SERVICE_RUNNING);
  g_body_exit = RunBody();
  CW_TRACE("Terminate()");
  SendStatus(platform::SERVICE_STOPPED, static_cast<uint32_t>(g_body_exit));
}

// The console control events, on a thread of their own.
void StartConsoleControl() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGINT) {
        CW_TRACE("credwarden_service_console_control_handler: catched CTRL_C_EVENT");
        AgentApp::RequestShutdown();
      }
    }
  }).detach();
}

int InstallService(const std::string& program) {
  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::SC_HANDLE service =
      manager == nullptr
          ? nullptr
          : platform::CreateServiceA(manager, kServiceName, kDisplayName,
                                     platform::SERVICE_ALL_ACCESS, 0x110,
                                     platform::SERVICE_DEMAND_START,
                                     platform::SERVICE_ERROR_NORMAL,
                                     ("\"" + program + "\"").c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  if (service != nullptr) {
    MessageBox("Createservice SUCCESS");
    platform::CloseServiceHandle(service);
  } else {
    MessageBox("Failed CretateService(" + SystemErrorText(platform::GetLastError()) + ")\n");
  }
  if (manager != nullptr) platform::CloseServiceHandle(manager);
  return 0;
}

int RemoveService() {
  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::SC_HANDLE service =
      manager == nullptr ? nullptr
                         : platform::OpenServiceA(manager, kServiceName, platform::DELETE);
  if (service == nullptr) {
    MessageBox("Failed OpenService(" + SystemErrorText(platform::GetLastError()) + ")\n");
  } else {
    MessageBox(platform::DeleteService(service) ? "DeleteService SUCCESS" : "DeleteService FAILED");
    platform::CloseServiceHandle(service);
  }
  if (manager != nullptr) platform::CloseServiceHandle(manager);
  return 0;
}

int Main(int argc, char** argv) {
  // Ctrl-C and the console's other events reach the control thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  platform::HANDLE mutex = platform::CreateMutex(true, kMutexName);
  if (mutex == nullptr || platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
    MessageBox("Info: Another instance is running, credwarden will now exit");
    return 0;
  }
  g_instance_mutex = mutex;
  std::vector<std::string> args(argv, argv + argc);
  const std::string program = platform::GetModuleFileName(nullptr);
  SetModuleInstance(reinterpret_cast<void*>(&Main));
  g_mode = platform::IsWindowsNT() ? RunMode::kNtService : RunMode::k9xService;
  ProgramOptions options = ParseProgramOptions(args);
  if (options.errors > 0) {
    CW_WARN("%s: Illegal arguments", args[0].c_str());
    CW_WARN("%s", UsageText(args[0]).c_str());
    return 1;
  }
  if (options.help) {
    CW_WARN("%s", UsageText(args[0]).c_str());
    return 0;
  }
  if (options.global_level_set) {
    CW_WARN("setting global debug level to %s", options.global_level_text.c_str());
    SetGlobalDebugLevel(options.global_level);
    if (options.global_level >= 3) SetLogMask(kLogError | kLogWarning | kLogTrace);
  }
  SetModuleDebugLevels(options.module_levels);
  if (options.install) return InstallService(program);
  if (options.remove) return RemoveService();
  if (options.console) g_mode = RunMode::kConsole;

  StartConsoleControl();
  switch (g_mode) {
    case RunMode::kConsole:
      return RunBody();
    case RunMode::kNtService: {
      const platform::SERVICE_TABLE_ENTRYA table[] = {{kServiceName, &ServiceMain},
                                                      {nullptr, nullptr}};
      if (!platform::StartServiceCtrlDispatcherA(table)) return 1;
      return g_body_exit;
    }
    case RunMode::k9xService: {
      platform::HMODULE kernel32 = platform::LoadLibrary("KERNEL32.DLL");
      using RegisterFn = uint32_t (*)(uint32_t, uint32_t);
      if (auto reg = reinterpret_cast<RegisterFn>(
              platform::GetProcAddress(kernel32, "RegisterServiceProcess")))
        reg(0, 1);
      return RunBody();
    }
  }
  return 0;
}

}  // namespace
}  // namespace credwarden

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  return credwarden::Main(argc, argv);
}
