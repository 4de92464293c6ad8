// policydrv: hosts the policy store driver and serves its device \DosDevices\REVozideRez to the
// machine's programs. SIGTERM (or SIGINT) shuts it down: no new handles, the lazy writer flushes,
// then the driver unloads.
//
// Usage: policydrv [--service-key <kernel registry path of the driver's service key>]
//        policydrv --install <policy directory, a Windows path such as C:\policy>
// --install writes the service key of the default path (its ImagePath in that directory and
// DefaultPath naming it) and exits; the policy files are then looked for there.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "driver/policy/frame/policy_driver.h"
#include "platform/base/base.h"
#include "platform/device/device.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_stop.store(true); }

constexpr char16_t kDefaultServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\policydrv";
constexpr char kServiceSubkey[] = "System\\CurrentControlSet\\Services\\policydrv";

int Install(std::string directory) {
  if (directory.empty()) return 2;
  if (directory.back() != '\\') directory.push_back('\\');
  if (platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kServiceSubkey, "ImagePath",
                                    directory + "policydrv.exe") != 0 ||
      platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                    std::string(kServiceSubkey) + "\\Parameters", "DefaultPath",
                                    directory) != 0) {
    std::fprintf(stderr, "policydrv: cannot write the service key\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace platform::kernel;
  std::u16string service_key = kDefaultServiceKey;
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

  DRIVER_OBJECT* driver = nullptr;
  NTSTATUS status = IoLoadDriver(&policy::PolicyDriverEntry, service_key, &driver);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "policydrv: the driver did not start (status 0x%08X)\n",
                 static_cast<unsigned>(status));
    return 1;
  }
  platform::device::DeviceHost host;
  if (!host.Start(policy::kPolicyLinkShortName)) {
    std::fprintf(stderr, "policydrv: cannot serve the device (error %u)\n",
                 static_cast<unsigned>(platform::GetLastError()));
    IoUnloadDriver(driver);
    return 1;
  }
  std::fprintf(stderr, "policydrv: serving %s\n",
               platform::device::DeviceSocketPath(policy::kPolicyLinkShortName).c_str());
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  host.Stop();
  IoShutdownSystem();
  IoUnloadDriver(driver);
  return 0;
}
