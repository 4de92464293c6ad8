// GET_VALUE round trips per second through the real policydrv, from one and from four client
// processes, against a raw Unix socket round trip measured in the same run as the floor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "driver/policy/frame/policy_driver.h"
#include "platform/device/device.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace {

namespace dev = platform::device;
constexpr char kDevice[] = "\\\\.\\REVozideRez";
constexpr char kOid[] = "1.3.6.1.4.1.7392.11.1.17";

double g_raw_rate = 0, g_one_rate = 0, g_four_rate = 0;

std::vector<uint8_t> PackedOid() {
  policy::PolicyOid oid;
  oid.parseText(kOid);
  std::vector<uint8_t> out(oid.packedSize());
  oid.writePacked(out.data());
  return out;
}

bool GetOnce(dev::DeviceHandle h, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  uint32_t n = 0;
  return dev::DeviceIoControl(h, policy::IOCTL_POLICY_GET_VALUE, in.data(),
                              static_cast<uint32_t>(in.size()), out->data(),
                              static_cast<uint32_t>(out->size()), &n, nullptr) &&
         n > 12;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // The echo runs in a process of its own, as policydrv does.
  pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    char buf[64];
    for (;;) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0 || write(sv[1], buf, n) != n) break;
    }
    _exit(0);
  }
  close(sv[1]);
  char msg[48] = {1};
  char reply[48];
  for (auto _ : state) {
    if (write(sv[0], msg, sizeof msg) != sizeof msg) break;
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = read(sv[0], reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  shutdown(sv[0], SHUT_RDWR);
  close(sv[0]);
  waitpid(echo, nullptr, 0);
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("floor");
}

void BM_GetValueOneProcess(benchmark::State& state) {
  dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
  if (h == nullptr) {
    state.SkipWithError("policydrv not reachable");
    return;
  }
  std::vector<uint8_t> in = PackedOid();
  std::vector<uint8_t> out(256);
  for (auto _ : state) {
    if (!GetOnce(h, in, &out)) {
      state.SkipWithError("GET_VALUE failed");
      break;
    }
  }
  dev::CloseHandle(h);
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetValueFourProcesses(benchmark::State& state) {
  constexpr int kProcs = 4;
  const int per_proc = 20000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
        if (h == nullptr) _exit(1);
        std::vector<uint8_t> in = PackedOid();
        std::vector<uint8_t> out(256);
        for (int i = 0; i < per_proc; ++i) {
          if (!GetOnce(h, in, &out)) _exit(2);
        }
        dev::CloseHandle(h);
        _exit(0);
      }
      kids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a client process failed");
      break;
    }
    state.SetIterationTime(seconds);
    g_four_rate = kProcs * per_proc / seconds;
  }
  state.counters["round_trips/s"] = g_four_rate;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("round_trips/s");
      if (it == run.counters.end() || run.iterations == 0) continue;
      double rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
      std::string name = run.benchmark_name();
      if (name.find("RawSocket") != std::string::npos) g_raw_rate = rate;
      if (name.find("OneProcess") != std::string::npos) g_one_rate = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_RawSocketRoundTrip);
BENCHMARK(BM_GetValueOneProcess);
BENCHMARK(BM_GetValueFourProcesses)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  testing_support::TempMachineRoot root;
  const char* service = "System\\CurrentControlSet\\Services\\policydrv";
  platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, service, "ImagePath",
                                "C:\\policy\\policydrv.exe");
  std::string dir;
  platform::files::MapPath("C:\\policy", &dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/agent.qpf") << "{1.3.6.1.4.1.7392.11.1 {17 : Integer = 5}}\r\n";

  pid_t drv = fork();
  if (drv == 0) {
    execl(POLICYDRV_PATH, "policydrv", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 2000 && !up; ++i) {
    dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
    if (h != nullptr) {
      dev::CloseHandle(h);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!up) {
    std::fprintf(stderr, "policydrv did not come up\n");
    kill(drv, SIGTERM);
    waitpid(drv, nullptr, 0);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kill(drv, SIGTERM);
  waitpid(drv, nullptr, 0);
  if (g_raw_rate > 0 && g_one_rate > 0) {
    std::printf("raw socket round trips/s: %.0f\n", g_raw_rate);
    std::printf("GET_VALUE, one process:   %.0f/s  (floor/this = %.2fx; target within 2x)\n",
                g_one_rate, g_raw_rate / g_one_rate);
  }
  if (g_raw_rate > 0 && g_four_rate > 0) {
    std::printf("GET_VALUE, four processes: %.0f/s  (floor/this = %.2fx)\n", g_four_rate,
                g_raw_rate / g_four_rate);
  }
  return 0;
}
