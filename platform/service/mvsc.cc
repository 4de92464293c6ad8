// mvsc: start, stop, query and list the services of the machine root ($MORVASK_ROOT).
//   mvsc list
//   mvsc query <name>
//   mvsc start <name> [arguments...]
//   mvsc stop <name>
//   mvsc autostart          start every stopped service whose start type is automatic (at boot)
// Exit code 0 on success, 1 with the Windows error code printed on failure, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/service/service.h"

using namespace platform;

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

const char* TypeName(DWORD type) {
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_KERNEL_DRIVER: return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
    default: return "UNKNOWN";
  }
}

int Failed(const char* what) {
  DWORD e = GetLastError();
  std::fprintf(stderr, "mvsc: %s failed: error %u (0x%x)\n", what, e, e);
  return 1;
}

void PrintStatus(const std::string& name, const std::string& display, const SERVICE_STATUS& st) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  if (!display.empty()) std::printf("DISPLAY_NAME: %s\n", display.c_str());
  std::printf("        TYPE               : %x  %s\n", st.dwServiceType,
              TypeName(st.dwServiceType));
  std::printf("        STATE              : %u  %s\n", st.dwCurrentState,
              StateName(st.dwCurrentState));
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", st.dwWin32ExitCode, st.dwWin32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", st.dwServiceSpecificExitCode,
              st.dwServiceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", st.dwCheckPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", st.dwWaitHint);
}

// Waits while the service stays in `pending`, for as long as its wait hints ask (at least 30 s).
SERVICE_STATUS WaitWhile(SC_HANDLE service, DWORD pending) {
  SERVICE_STATUS st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (QueryServiceStatus(service, &st) && st.dwCurrentState == pending &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return st;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mvsc list\n"
               "       mvsc query <name>\n"
               "       mvsc start <name> [arguments...]\n"
               "       mvsc stop <name>\n"
               "       mvsc autostart\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "list" && argc == 2) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (scm == nullptr) return Failed("OpenSCManager");
    std::vector<ENUM_SERVICE_STATUSA> services;
    if (!EnumServicesStatusA(scm, SERVICE_TYPE_ALL, SERVICE_STATE_ALL, &services)) {
      return Failed("EnumServicesStatus");
    }
    for (const auto& s : services) {
      std::printf("%-16s %-32s %s\n", StateName(s.ServiceStatus.dwCurrentState),
                  s.lpServiceName.c_str(), s.lpDisplayName.c_str());
    }
    CloseServiceHandle(scm);
    return 0;
  }
  if (command == "autostart" && argc == 2) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (scm == nullptr) return Failed("OpenSCManager");
    std::vector<ENUM_SERVICE_STATUSA> services;
    if (!EnumServicesStatusA(scm, SERVICE_TYPE_ALL, SERVICE_INACTIVE, &services)) {
      return Failed("EnumServicesStatus");
    }
    int rc = 0;
    for (const auto& s : services) {
      SC_HANDLE service =
          OpenServiceA(scm, s.lpServiceName.c_str(), SERVICE_START | SERVICE_QUERY_CONFIG);
      QUERY_SERVICE_CONFIGA config;
      if (service == nullptr || !QueryServiceConfigA(service, &config)) {
        rc = Failed(("open " + s.lpServiceName).c_str());
      } else if (config.dwStartType == SERVICE_AUTO_START) {
        if (StartServiceA(service, 0, nullptr)) {
          std::printf("started %s\n", s.lpServiceName.c_str());
        } else {
          rc = Failed(("start " + s.lpServiceName).c_str());
        }
      }
      if (service != nullptr) CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    return rc;
  }
  if (argc < 3 || (command != "query" && command != "start" && command != "stop")) return Usage();
  if (command != "start" && argc != 3) return Usage();
  DWORD access = command == "query" ? SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG
                 : command == "start" ? SERVICE_START | SERVICE_QUERY_STATUS
                                      : SERVICE_STOP | SERVICE_QUERY_STATUS;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return Failed("OpenSCManager");
  SC_HANDLE service = OpenServiceA(scm, argv[2], access);
  if (service == nullptr) return Failed("OpenService");
  int rc = 0;
  SERVICE_STATUS st;
  std::string display;
  if (command == "query") {
    QUERY_SERVICE_CONFIGA config;
    if (QueryServiceConfigA(service, &config)) display = config.lpDisplayName;
    if (!QueryServiceStatus(service, &st)) {
      rc = Failed("QueryServiceStatus");
    } else {
      PrintStatus(argv[2], display, st);
    }
  } else if (command == "start") {
    std::vector<const char*> args(argv + 3, argv + argc);
    if (!StartServiceA(service, static_cast<DWORD>(args.size()), args.data())) {
      rc = Failed("StartService");
    } else {
      PrintStatus(argv[2], display, WaitWhile(service, SERVICE_START_PENDING));
    }
  } else {
    if (!ControlService(service, SERVICE_CONTROL_STOP, &st)) {
      rc = Failed("ControlService");
    } else {
      PrintStatus(argv[2], display, WaitWhile(service, SERVICE_STOP_PENDING));
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return rc;
}
