// policydrv: hosts the policy store driver and serves its device \DosDevices\REVozideRez to the
// machine's programs.
//
// Usage: policydrv [--service-key <kernel registry path of the driver's service key>]
//        policydrv --install <policy directory, a Windows path such as C:\policy>
// Run by hand, SIGTERM (or SIGINT) shuts it down: no new handles, the lazy writer flushes, then
// the driver unloads. Started by the service manager (as a driver service), it runs the service
// dispatcher instead: the service's own key is the driver's service key, and the stop and
// shutdown controls end it the same way.
// --install writes the service key of the default path (its ImagePath in that directory and
// DefaultPath naming it) and exits; the policy files are then looked for there.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "driver/policy/frame/policy_driver.h"
#include "platform/base/base.h"
#include "platform/device/device.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace {

using namespace platform::kernel;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_stop.store(true); }

constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services\\";
constexpr char16_t kKernelServicesKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr char kDefaultService[] = "policydrv";

std::u16string KernelServiceKey(const std::string& service) {
  std::u16string key = kKernelServicesKey;
  for (char c : service) key.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return key;
}

int Install(std::string directory) {
  if (directory.empty()) return 2;
  if (directory.back() != '\\') directory.push_back('\\');
  std::string key = std::string(kServicesKey) + kDefaultService;
  if (platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, key, "ImagePath",
                                    directory + "policydrv.exe") != 0 ||
      platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, key + "\\Parameters",
                                    "DefaultPath", directory) != 0) {
    std::fprintf(stderr, "policydrv: cannot write the service key\n");
    return 1;
  }
  return 0;
}

// Loads the driver and serves its device until `g_stop`; `running` is called once it serves.
// 0, or 1 when the driver or the device could not start.
template <typename OnRunning>
int Serve(std::u16string_view service_key, OnRunning running) {
  DRIVER_OBJECT* driver = nullptr;
  NTSTATUS status = IoLoadDriver(&policy::PolicyDriverEntry, service_key, &driver);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "policydrv: the driver did not start (status 0x%08X)\n",
                 static_cast<unsigned>(status));
    return 1;
  }
  platform::device::DeviceHost host;
  platform::device::DeviceHostOptions options;
  options.max_output = &policy::PolicyMaxOutputLength;
  if (!host.Start(policy::kPolicyLinkShortName, std::move(options))) {
    std::fprintf(stderr, "policydrv: cannot serve the device (error %u)\n",
                 static_cast<unsigned>(platform::GetLastError()));
    IoUnloadDriver(driver);
    return 1;
  }
  std::fprintf(stderr, "policydrv: serving %s\n",
               platform::device::DeviceSocketPath(policy::kPolicyLinkShortName).c_str());
  running();
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  host.Stop();
  IoShutdownSystem();
  IoUnloadDriver(driver);
  return 0;
}

// ---- As a service ---------------------------------------------------------------------------------

platform::SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void Report(platform::DWORD state, platform::DWORD exit_code = 0) {
  platform::SERVICE_STATUS status;
  status.dwServiceType = platform::SERVICE_KERNEL_DRIVER;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == platform::SERVICE_RUNNING
                                  ? platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN
                                  : 0;
  status.dwWin32ExitCode = exit_code;
  platform::SetServiceStatus(g_status_handle, &status);
}

void ServiceHandler(platform::DWORD control) {
  if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN) {
    g_stop.store(true);
    Report(platform::SERVICE_STOP_PENDING);
  }
}

void ServiceMain(platform::DWORD, char** argv) {
  g_status_handle = platform::RegisterServiceCtrlHandlerA(argv[0], &ServiceHandler);
  if (g_status_handle == nullptr) return;
  Report(platform::SERVICE_START_PENDING);
  int rc = Serve(KernelServiceKey(argv[0]), [] { Report(platform::SERVICE_RUNNING); });
  Report(platform::SERVICE_STOPPED, rc == 0 ? 0 : platform::ERROR_GEN_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  if (const char* service = std::getenv("MORVASK_SERVICE_NAME"); service != nullptr && argc == 1) {
    static std::string name = service;
    const platform::SERVICE_TABLE_ENTRYA table[] = {{name.c_str(), &ServiceMain},
                                                    {nullptr, nullptr}};
    if (platform::StartServiceCtrlDispatcherA(table)) return 0;
    // Not started by the manager after all: run by hand.
  }
  std::u16string service_key = KernelServiceKey(kDefaultService);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--install") == 0 && i + 1 < argc && argc == 3) {
      return Install(argv[i + 1]);
    }
    if (std::strcmp(argv[i], "--service-key") == 0 && i + 1 < argc) {
      WideString wide;
      if (!wide.assignUtf8(argv[++i])) {
        std::fprintf(stderr, "policydrv: the service key is not UTF-8\n");
        return 2;
      }
      service_key.assign(wide.view());
    } else {
      std::fprintf(stderr, "usage: policydrv [--service-key <path>] | --install <directory>\n");
      return 2;
    }
  }
  std::signal(SIGTERM, &OnStopSignal);
  std::signal(SIGINT, &OnStopSignal);
  return Serve(service_key, [] {});
}
