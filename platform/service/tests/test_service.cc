// A small service program for the service tests. Its image path arguments:
//   <marker file> [mode]
// It appends what happens to the marker file: "pid <n>", "args <argv...>", "control <n>".
// Modes: "normal" (default) runs until stop or shutdown; "fail-start" reports STOPPED at once
// with a service-specific exit code 42; "console" does not connect to the manager at all;
// "linger" runs like "normal" but, once it has reported STOPPED, keeps its ServiceMain (and so
// the service) until the file "<marker file>.release" exists.
// User control 200 makes the process end abruptly; user control 201 is refused by the handler.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/base/base.h"
#include "platform/service/service.h"

using namespace platform;

namespace {

std::string g_marker;
std::string g_mode = "normal";
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

void Mark(const std::string& line) {
  FILE* f = std::fopen(g_marker.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void Report(DWORD state, DWORD accepted, DWORD exit_code = 0, DWORD specific = 0,
            DWORD checkpoint = 0) {
  SERVICE_STATUS st;
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = exit_code;
  st.dwServiceSpecificExitCode = specific;
  st.dwCheckPoint = checkpoint;
  st.dwWaitHint = state == SERVICE_STOP_PENDING ? 1000 : 0;
  SetServiceStatus(g_handle, &st);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  Mark("control " + std::to_string(control));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING, 0, 0, 0, 1);
      std::lock_guard<std::mutex> lock(g_mu);
      g_stop = true;
      g_cv.notify_all();
      return NO_ERROR;
    }
    case 200:
      ::_exit(3);
    case 201:
      return ERROR_CALL_NOT_IMPLEMENTED;
    default:
      return NO_ERROR;
  }
}

void ServiceMain(DWORD argc, char** argv) {
  std::string args = "args";
  for (DWORD i = 0; i < argc; ++i) args += std::string(" ") + argv[i];
  Mark(args);
  g_handle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
  if (g_handle == nullptr) {
    Mark("no handler " + std::to_string(GetLastError()));
    return;
  }
  if (g_mode == "fail-start") {
    Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 42);
    return;
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_stop; });
  }
  Report(SERVICE_STOPPED, 0);
  if (g_mode == "linger") {
    const std::string release = g_marker + ".release";
    for (int i = 0; i < 6000 && ::access(release.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    Mark("released");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  g_marker = argv[1];
  if (argc > 2) g_mode = argv[2];
  Mark("pid " + std::to_string(::getpid()));
  if (g_mode == "console") return 0;
  static char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    Mark("dispatcher failed " + std::to_string(GetLastError()));
    return 1;
  }
  Mark("dispatcher returned");
  return 0;
}
