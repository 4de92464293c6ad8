// The real policydrv program over a test machine root, reached through the device client layer
// from several processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/policy/frame/tests/frame_fixture.h"
#include "platform/device/device.h"
#include "platform/device/tests/broken_frames.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"

namespace policy::testing {
namespace {

namespace dev = platform::device;

constexpr char kDevice[] = "\\\\.\\REVozideRez";
// Waits for a state poll with this deadline: a loaded machine may be slow, never this slow.
constexpr auto kDeadline = std::chrono::minutes(1);
constexpr uint32_t kDeadlineMs = 60000;

// Polls `done` until it holds or the deadline passed; its last answer.
template <typename Pred>
bool PollUntil(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
constexpr char kRange[] = "1.3.6.1.4.1.7392.11.1.14.2";
constexpr char kPlain[] = "1.3.6.1.4.1.7392.11.1.17";
constexpr char kSecret[] = "1.3.6.1.4.1.7392.11.1.18";

class Policydrv {
 public:
  Policydrv() {
    pid_ = fork();
    if (pid_ == 0) {
      execl(POLICYDRV_PATH, "policydrv", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Policydrv() {
    if (pid_ > 0) stop();
  }
  // Waits until the device answers; false after the deadline or when the program ended.
  bool ready() {
    bool ended = false;
    bool up = PollUntil([&] {
      dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
      if (h != nullptr) {
        dev::CloseHandle(h);
        return true;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ended = true;
      }
      return ended;
    });
    return up && !ended;
  }
  // SIGTERM and the exit status.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

bool SetValue(dev::DeviceHandle h, const std::vector<uint8_t>& record, bool self_originator) {
  std::vector<uint8_t> out = record;
  uint32_t origin = 0, n = 0;
  return dev::DeviceIoControl(h, IOCTL_POLICY_SET_VALUE, self_originator ? &origin : nullptr,
                              self_originator ? 4 : 0, out.data(),
                              static_cast<uint32_t>(out.size()), &n, nullptr) &&
         n == 4 && platform::GetLE32(out.data()) == 0;
}

// The value record of `oid` (empty on failure).
std::vector<uint8_t> GetValue(dev::DeviceHandle h, const char* oid) {
  std::vector<uint8_t> in = Packed(oid);
  std::vector<uint8_t> out(4096);
  uint32_t n = 0;
  if (!dev::DeviceIoControl(h, IOCTL_POLICY_GET_VALUE, in.data(), static_cast<uint32_t>(in.size()),
                            out.data(), static_cast<uint32_t>(out.size()), &n, nullptr)) {
    return {};
  }
  out.resize(n);
  return out;
}

// Child process body: waits for a change made by the other process, then makes one of its own.
// Exit code 0 on success.
int Client(int ready_out, int ready_in, const char* mine, uint32_t value, const char* expected) {
  dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0xC0000000u, dev::FILE_FLAG_OVERLAPPED);
  if (h == nullptr) return 10;
  platform::HANDLE event = platform::CreateEvent(true, false);
  dev::OVERLAPPED ov;
  ov.hEvent = event;
  uint32_t length = 0, n = 0;
  if (dev::DeviceIoControl(h, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &length, 4, &n, &ov) ||
      platform::GetLastError() != platform::ERROR_IO_PENDING) {
    return 11;
  }
  // Requests of one handle are taken in order: once this answers, the wait has made the queue.
  uint32_t version = 0;
  if (!dev::DeviceIoControl(h, IOCTL_POLICY_GET_VERSION, nullptr, 0, &version, 4, &n, nullptr)) {
    return 12;
  }
  if (write(ready_out, "r", 1) != 1) return 13;
  char c;
  if (read(ready_in, &c, 1) != 1) return 14;
  if (mine != nullptr && !SetValue(h, IntRecord(mine, value), true)) return 15;
  if (platform::WaitForSingleObject(event, kDeadlineMs) != 0) return 16;
  if (!dev::GetOverlappedResult(h, &ov, &n, false) || n != 4 || length == 0) return 17;
  std::vector<uint8_t> list(length);
  std::vector<uint8_t> sel = {0, 0};
  if (!dev::DeviceIoControl(h, IOCTL_POLICY_GET_CHANGES, sel.data(), 2, list.data(), length, &n,
                            nullptr) ||
      n != length) {
    return 18;
  }
  std::vector<uint8_t> arcs = Packed(expected);
  if (platform::GetLE32(list.data()) != 1 || !std::equal(arcs.begin(), arcs.end(), list.begin() + 8)) return 19;
  platform::CloseHandle(event);
  dev::CloseHandle(h);
  return 0;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PolicydrvProgram, ProcessesNotifyEachOtherAndChangesSurviveARestart) {
  Machine machine;
  {
    Policydrv drv;
    ASSERT_TRUE(drv.ready());
    int a_ready[2], b_ready[2];
    ASSERT_EQ(pipe(a_ready), 0);
    ASSERT_EQ(pipe(b_ready), 0);
    // A sets first once both wait; B's set follows once A's change reached it.
    pid_t a = fork();
    if (a == 0) _exit(Client(a_ready[1], b_ready[0], kPlain, 21, kRange));
    pid_t b = fork();
    if (b == 0) {
      // B waits for A's readiness, tells A to go, and sets only after its own notice came.
      dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0xC0000000u, dev::FILE_FLAG_OVERLAPPED);
      if (h == nullptr) _exit(20);
      platform::HANDLE event = platform::CreateEvent(true, false);
      dev::OVERLAPPED ov;
      ov.hEvent = event;
      uint32_t length = 0, n = 0, version = 0;
      dev::DeviceIoControl(h, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, &length, 4, &n, &ov);
      if (!dev::DeviceIoControl(h, IOCTL_POLICY_GET_VERSION, nullptr, 0, &version, 4, &n, nullptr)) {
        _exit(21);
      }
      char c;
      if (read(a_ready[0], &c, 1) != 1) _exit(22);
      if (write(b_ready[1], "g", 1) != 1) _exit(23);
      if (platform::WaitForSingleObject(event, kDeadlineMs) != 0) _exit(24);
      if (!dev::GetOverlappedResult(h, &ov, &n, false) || length == 0) _exit(25);
      if (!SetValue(h, IntRecord(kRange, 33), true)) _exit(26);
      dev::CloseHandle(h);
      _exit(0);
    }
    EXPECT_EQ(Wait(a), 0);
    EXPECT_EQ(Wait(b), 0);
    EXPECT_EQ(drv.stop(), 0);
  }
  std::string written = machine.get("policy.ipf");
  EXPECT_NE(written.find("21"), std::string::npos) << written;
  EXPECT_NE(written.find("33"), std::string::npos) << written;

  Policydrv again;
  ASSERT_TRUE(again.ready());
  dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> rec = GetValue(h, kPlain);
  PolicyNode node;
  ASSERT_EQ(decodeRecord(&node, rec.data(), rec.size()), DecodeResult::kOk);
  EXPECT_EQ(node.value.number(), 21u);
  EXPECT_EQ(U16(rec.data() + 8), kSourceIncremental);
  dev::CloseHandle(h);
}

// Connections that each send one broken or unfinished frame and close, thrown at the real
// program: it goes on serving, and it ends cleanly, which in a sanitizer build includes the leak
// check at its exit (a leak makes the exit status non-zero).
TEST(PolicydrvProgram, BrokenConnectionsLeaveNothingBehind) {
  Machine machine;
  Policydrv drv;
  ASSERT_TRUE(drv.ready());
  const auto inputs =
      dev::testing::BrokenFrames(IOCTL_POLICY_GET_VERSION, IOCTL_POLICY_WAIT_CHANGE);
  const std::string path = dev::DeviceSocketPath("REVozideRez");
  std::vector<std::thread> senders;
  for (size_t t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        for (size_t i = t; i < inputs.size(); i += 4) {
          EXPECT_TRUE(dev::testing::SendAndClose(path, inputs[i].second)) << inputs[i].first;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
  ASSERT_NE(h, nullptr);
  uint32_t version = 0, n = 0;
  EXPECT_TRUE(dev::DeviceIoControl(h, IOCTL_POLICY_GET_VERSION, nullptr, 0, &version, 4, &n,
                                   nullptr));
  dev::CloseHandle(h);
  EXPECT_EQ(drv.stop(), 0);
}

TEST(PolicydrvProgram, AnUnprivilegedPeerCannotReadAPassword) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  Machine machine;
  Policydrv drv;
  ASSERT_TRUE(drv.ready());
  dev::DeviceHandle admin = dev::CreateDeviceFile(kDevice, 0xC0000000u);
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(SetValue(admin, StringRecord(kSecret, "hunter2"), false));
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(30);
    if (dev::CreateDeviceFile(kDevice, 0xC0000000u) != nullptr) _exit(31);
    dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0x80000000u);
    if (h == nullptr) _exit(32);
    std::vector<uint8_t> rec = GetValue(h, kSecret);
    if (rec.empty()) _exit(33);
    std::string bytes(rec.begin(), rec.end());
    if (bytes.find("hunter2") != std::string::npos) _exit(34);
    if (bytes.find("secret") != std::string::npos) _exit(35);
    _exit(0);
  }
  EXPECT_EQ(Wait(child), 0);
  std::vector<uint8_t> rec = GetValue(admin, kSecret);
  std::string bytes(rec.begin(), rec.end());
  EXPECT_NE(bytes.find("hunter2"), std::string::npos);
  dev::CloseHandle(admin);
}


TEST(PolicydrvProgram, RunsAsADriverService) {
  if (getuid() != 0) GTEST_SKIP() << "the service manager needs an administrator";
  Machine machine;
  using namespace platform;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  std::string image = std::string("\"") + POLICYDRV_PATH + "\"";
  SC_HANDLE svc = CreateServiceA(scm, "policystore", nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  // The driver's files are in C:\policy (its image lives elsewhere).
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                          "System\\CurrentControlSet\\Services\\policystore\\Parameters",
                                          "DefaultPath", "C:\\policy\\"),
            0);
  auto state = [&] {
    SERVICE_STATUS st;
    return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
  };
  auto wait_for = [&](DWORD wanted) { return PollUntil([&] { return state() == wanted; }); };
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for(SERVICE_RUNNING));
  dev::DeviceHandle h = dev::CreateDeviceFile(kDevice, 0xC0000000u);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(SetValue(h, IntRecord(kPlain, 9876), false));
  dev::CloseHandle(h);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(wait_for(SERVICE_STOPPED));
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_NE(machine.get("policy.ipf").find("9876"), std::string::npos);
  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

}  // namespace
}  // namespace policy::testing
