// credapi_bench: CREDWARDEN_GetStatus round trips on one connection to a credwarden of its own
// (temporary machine root, the small test provider), beside a raw Unix-socket round trip of the
// same size to an echo thread, measured in the same run. The last line gives the ratio.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/client/credapi.h"
#include "platform/registry/registry.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

constexpr int kRounds = 20000;
// A GetStatus request (frame header, call header, handle) and its reply are a few dozen bytes.
constexpr size_t kRequestBytes = 40;
constexpr size_t kReplyBytes = 24;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double RawRoundTrips() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::thread echo([fd = fds[1]] {
    char request[kRequestBytes];
    char reply[kReplyBytes] = {};
    while (ReadAll(fd, request, sizeof request))
      if (::write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
  });
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (::write(fds[0], request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
    if (!ReadAll(fds[0], reply, sizeof reply)) break;
  }
  double t = Seconds(std::chrono::steady_clock::now() - start);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return t / kRounds;
}

}  // namespace

int main() {
  testing_support::TempMachineRoot root;
  platform::registry::SetString(
      platform::HKEY_LOCAL_MACHINE,
      "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Dependencies", "bench", "1");
  platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent",
                                "ProviderPlugins", "cwtestprov");
  ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
  const std::string log = root.path() + "/agent.log";
  pid_t agent = ::fork();
  if (agent == 0) {
    ::setenv("MORVASK_LIBRARY_PATH", AGENT_LIBRARIES, 1);
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    ::execl(CREDWARDEN_PATH, CREDWARDEN_PATH, "-debug", static_cast<char*>(nullptr));
    _exit(127);
  }
  CREDWARDEN_HANDLE h = 0;
  bool up = testing_support::PollUntil(
      [&] { return CREDWARDEN_Initialize("1.3.6.1.4.1.7392.80", 0, &h) == CREDWARDEN_OK; });
  int code = 1;
  if (up) {
    uint32_t status = 0;
    for (int i = 0; i < 1000; ++i) CREDWARDEN_GetStatus(h, &status);  // warm-up
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < kRounds; ++i)
      if (CREDWARDEN_GetStatus(h, &status) != CREDWARDEN_OK) ++failures;
    double api = Seconds(std::chrono::steady_clock::now() - start) / kRounds;
    double raw = RawRoundTrips();
    std::printf("credapi GetStatus round trip: %.2f us (%d failures)\n", api * 1e6, failures);
    std::printf("raw socket round trip: %.2f us\n", raw * 1e6);
    std::printf("ratio credapi/raw socket round trip: %.2f\n", raw > 0 ? api / raw : 0.0);
    CREDWARDEN_Uninitialize(h);
    code = failures == 0 ? 0 : 1;
  } else {
    std::fprintf(stderr, "credwarden did not start\n");
  }
  ::kill(agent, SIGINT);
  ::waitpid(agent, nullptr, 0);
  return code;
}
