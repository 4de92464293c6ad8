// The management agent: hosts the policy manager, the alert handler and the agent controller.
//
// Runs until "quit" is read from its command channel, its controller stops the broker, the agent
// controller's own module is ended by a stop message, or (as a service) a stop control comes.
// A module whose loop ends otherwise (the broker restarted) is registered again (ModuleHost), so
// the agent outlives a broker restart.
//
// Started by the service layer (MORVASK_SERVICE_NAME set) it runs as the service "MVMA": it
// reports SERVICE_RUNNING once its three modules are registered and ends on a stop control as on
// "quit". Otherwise it runs as a plain program. On every flavour it keeps a hidden top-level
// window of class and title "agentlib" while it runs, by which others see that the agent runs.
//
// Commands, one per line, on standard input or, with "--commands FIFO", on that FIFO (which must
// be a FIFO of ours, mode 0600: a service's standard input is empty):
//   stop <module oid>   prepare-stop and stop the module
//   stop-broker         the broker's stop command (the agent then ends too)
//   started             list the modules that announced their start
//   quit                unregister and end
// A closed command channel leaves the agent running (as when started in the background). The FIFO
// has a reader for as long as the agent runs, so a writer never waits for one then; once the
// agent has ended, a writer's open waits (or, non-blocking, fails with ENXIO): writers give up
// after a while and fall back on the service's stop control.
//
// "mgmtagent --install [--commands FIFO]" adds the service "MVMA" (demand start) running this
// program with those arguments, replacing an earlier one that is stopped; "--uninstall" removes it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "platform/base/scoped_fd.h"
#include "platform/service/service.h"
#include "platform/thread/thread.h"
#include "platform/window/window.h"
#include "suite/programs/mgmtagent/agent_controller.h"
#include "suite/programs/mgmtagent/alert_handler.h"
#include "suite/programs/mgmtagent/policy_manager.h"

namespace {

// One answer line on standard output, flushed at once for whoever drives the agent.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(MVMA_STATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

// The hidden "agentlib" window on a thread of its own, for as long as the agent runs.
class AgentWindow {
 public:
  void Start() {
    thread_ = std::thread([this] {
      platform::WNDCLASSA wc;
      wc.lpfnWndProc = platform::DefWindowProcA;
      wc.lpszClassName = "agentlib";
      platform::RegisterClassA(&wc);
      platform::HWND window = platform::CreateWindowExA(0, "agentlib", "agentlib", 0, 0, 0, 0, 0,
                                                        nullptr, nullptr, nullptr, nullptr);
      thread_id_ = platform::GetCurrentThreadId();
      ready_ = true;
      platform::MSG msg;
      while (platform::GetMessageA(&msg, nullptr, 0, 0) > 0) platform::DispatchMessageA(&msg);
      if (window != nullptr) platform::DestroyWindow(window);
      platform::UnregisterClassA("agentlib", nullptr);
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    // The thread's queue exists since its window was made.
    platform::PostThreadMessageA(thread_id_, platform::WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<bool> ready_{false};
};

// The command channel: standard input, or the FIFO given with --commands.
std::string g_commands_path;
std::atomic<bool> g_stop_control{false};

// Opens the command channel: standard input, or the FIFO given with --commands, which must be a
// FIFO of this user with no access for others. The FIFO is opened for reading and writing and held
// for as long as the agent runs: it then always has a reader, so a writer's open returns at once
// instead of waiting, and it never reads end-of-file when its writers come and go. Invalid when
// the FIFO is refused.
platform::ScopedFd OpenCommandChannel() {
  if (g_commands_path.empty()) return platform::ScopedFd(::dup(STDIN_FILENO));
  platform::ScopedFd fd(::open(g_commands_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    std::fprintf(stderr, "mgmtagent: %s is not a private FIFO; no commands\n",
                 g_commands_path.c_str());
    return platform::ScopedFd();
  }
  return fd;
}

// Reads the command channel line by line on a thread of its own and hands each line to a handler
// until the handler answers false, the channel ends (standard input closed) or Stop is called.
// Stop interrupts a wait for input, so a silent channel never holds up the agent's end; a command
// being carried out is finished first.
class CommandReader {
 public:
  // A line longer than this is dropped whole.
  static constexpr size_t kMaxLine = 4096;

  ~CommandReader() { Stop(); }

  void Start(std::function<bool(const std::string&)> handler) {
    channel_ = OpenCommandChannel();
    int pipe_fds[2];
    if (!channel_ || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    wake_read_.reset(pipe_fds[0]);
    wake_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this, handler = std::move(handler)] { Run(handler); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
    (void)ignored;
    thread_.join();
  }

 private:
  void Run(const std::function<bool(const std::string&)>& handler) {
    std::string pending;
    bool dropping = false;  // inside a line that was too long
    for (;;) {
      struct pollfd fds[2] = {{channel_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      char buffer[512];
      const ssize_t n = ::read(channel_.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // standard input ended: the agent runs on without commands
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (dropping) {
          dropping = false;
        } else if (!handler(line)) {
          return;
        }
      }
      if (pending.size() > kMaxLine) {
        pending.clear();
        dropping = true;
      }
    }
  }

  platform::ScopedFd channel_;
  platform::ScopedFd wake_read_;
  platform::ScopedFd wake_write_;
  std::thread thread_;
};

// Runs the agent; `ready` is called once the three modules are registered.
int RunAgent(const std::function<void()>& ready) {
  // The logs' folder is the agent's: owner-only even when a script made it first.
  platform::MakePrivateFolder(platform::MachinePath("log"));
  if (!StatusSucceeded(MVMAInitialize(256, 0))) {
    std::fprintf(stderr, "mgmtagent: the broker cannot be reached\n");
    return 1;
  }
  mgmtagent::PolicyManager policy;
  mgmtagent::AlertHandler alerts;
  mgmtagent::AgentController controller;
  MVMA_STATUS s = policy.Start();
  if (StatusSucceeded(s)) s = alerts.Start();
  if (StatusSucceeded(s)) s = controller.Start();
  if (!StatusSucceeded(s)) {
    std::fprintf(stderr, "mgmtagent: registration failed: 0x%08X\n", s);
    controller.Stop();
    alerts.Stop();
    policy.Stop();
    MVMAUninitialize();
    return 1;
  }
  AgentWindow window;
  window.Start();

  // Commands are read on a thread of their own so that the main thread notices a stopped broker.
  // The channel is open before the agent says it is ready, so a writer that waited for that finds
  // its reader.
  std::atomic<bool> quit{false};
  CommandReader reader;
  reader.Start([&quit, &controller](const std::string& line) {
    if (line == "quit") {
      quit = true;
    } else if (line == "stop-broker") {
      const MVMA_STATUS stopped = controller.StopBroker();
      Say("stop-broker: " + Hex(stopped));
      if (StatusSucceeded(stopped)) quit = true;  // the agent ends with its broker
    } else if (line.rfind("stop ", 0) == 0) {
      std::string oid = line.substr(5);
      Say("stop: " + Hex(controller.StopModule(oid)) + " " + oid);
    } else if (line == "started") {
      for (const std::string& m : controller.StartedModules()) Say("started " + m);
      Say("end");
    } else if (!line.empty()) {
      Say("unknown command");
    }
    return !quit;
  });
  if (ready) ready();
  Say("mgmtagent: ready");
  while (!quit && !g_stop_control && policy.running() && controller.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  quit = true;
  reader.Stop();  // before the controller it drives goes
  controller.Stop();
  alerts.Stop();
  policy.Stop();
  window.Stop();
  MVMAUninitialize();
  std::fprintf(stderr, "mgmtagent: ended\n");
  return 0;
}

platform::SERVICE_STATUS_HANDLE g_status_handle = nullptr;
int g_service_exit = 0;

void Report(platform::DWORD state, platform::DWORD exit_code = 0) {
  platform::SERVICE_STATUS status;
  status.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == platform::SERVICE_RUNNING
          ? platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN
          : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = state == platform::SERVICE_RUNNING ? 0 : 30000;
  platform::SetServiceStatus(g_status_handle, &status);
}

void ServiceControl(platform::DWORD control) {
  if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN) {
    Report(platform::SERVICE_STOP_PENDING);
    g_stop_control = true;
  }
}

void ServiceMain(platform::DWORD, char**) {
  g_status_handle = platform::RegisterServiceCtrlHandlerA("MVMA", &ServiceControl);
  if (g_status_handle == nullptr) return;
  Report(platform::SERVICE_START_PENDING);
  g_service_exit = RunAgent([] { Report(platform::SERVICE_RUNNING); });
  // ERROR_SERVICE_SPECIFIC_ERROR when the agent could not start.
  Report(platform::SERVICE_STOPPED, g_service_exit == 0 ? 0 : 1066);
}

}  // namespace

// Adds or removes the service "MVMA"; 0 on success.
int InstallService(bool install) {
  platform::SC_HANDLE scm =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    std::fprintf(stderr, "mgmtagent: the service manager refused (error %u)\n",
                 platform::GetLastError());
    return 1;
  }
  platform::SC_HANDLE old = platform::OpenServiceA(scm, "MVMA", platform::SERVICE_ALL_ACCESS);
  if (old != nullptr) {
    platform::DeleteService(old);
    platform::CloseServiceHandle(old);
  }
  int result = 0;
  if (install) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string image = "\"" + std::string(self, n > 0 ? static_cast<size_t>(n) : 0) + "\"";
    if (!g_commands_path.empty()) image += " --commands " + g_commands_path;
    platform::SC_HANDLE svc = platform::CreateServiceA(
        scm, "MVMA", "Morvask Management Agent", platform::SERVICE_ALL_ACCESS,
        platform::SERVICE_WIN32_OWN_PROCESS, platform::SERVICE_DEMAND_START,
        platform::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
        nullptr);
    if (svc == nullptr) {
      std::fprintf(stderr, "mgmtagent: the service cannot be added (error %u)\n",
                   platform::GetLastError());
      result = 1;
    } else {
      platform::CloseServiceHandle(svc);
    }
  }
  platform::CloseServiceHandle(scm);
  return result;
}

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  int install = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--commands") == 0 && i + 1 < argc && argv[i + 1][0] == '/') {
      g_commands_path = argv[++i];
    } else if (std::strcmp(argv[i], "--install") == 0) {
      install = 1;
    } else if (std::strcmp(argv[i], "--uninstall") == 0) {
      install = 0;
    } else {
      std::fprintf(stderr, "usage: mgmtagent [--install | --uninstall] [--commands /FIFO]\n");
      return 2;
    }
  }
  if (install >= 0) return InstallService(install == 1);
  const char* service_name = std::getenv("MORVASK_SERVICE_NAME");
  if (service_name != nullptr && *service_name != '\0') {
    static const platform::SERVICE_TABLE_ENTRYA table[] = {{"MVMA", &ServiceMain},
                                                            {nullptr, nullptr}};
    if (!platform::StartServiceCtrlDispatcherA(table)) {
      std::fprintf(stderr, "mgmtagent: the service manager cannot be reached\n");
      return 1;
    }
    return g_service_exit;
  }
  return RunAgent(nullptr);
}
