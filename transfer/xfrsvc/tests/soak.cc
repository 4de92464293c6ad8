// Soak program (not part of the test run): the transfer service with the real transfer library,
// on the server transport, polling a management-server stand-in that goes down and up every few
// seconds, while a module submits downloads one after another. It prints the service process's
// resident size and open descriptor count at the start, every minute and at the end, and the
// growth from start to end: both should stay flat.
//
//   xfrsvc_soak [seconds (600)] [seconds up, then as long down (5)]
//
// The server side (the stand-in and a relay on a fixed port in front of it, since a started
// stand-in picks a new port) runs in a child process, so the figures are the service's alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "common/containers/xfr_request.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "tests/mgmtserver/mgmt_server.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrapi/tests/fake_host_system.h"
#include "transfer/xfrsvc/tests/service_peers.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

using Clock = std::chrono::steady_clock;

// Plain packages of type 7 in "files": the stand-in serves its files/ folder under /mvms/files.
constexpr char kConfig[] =
    "[Access]\nLockFile=lock.flg\nLockTimeout=20\n[Packages]\nParams=TypeID,Method,SubDir,"
    "ProvideName,Name\nType1=7,1,1,0\n[Dirs]\nDir1=files\n";

std::string g_url;  // the relay's address, fixed for the whole run

// The primary set points at the server with a one-second interval; there is no alternate set, so
// each lost contact runs the switch, its failure and the return to the primary.
class SoakService : public CXfrService {
 public:
  using CXfrService::CXfrService;

 protected:
  bool LoadLastUsedNames() override REQUIRES(settings_mutex_) { return LoadIndexedTypes(); }
  bool LoadSettings(int set) override REQUIRES(settings_mutex_) {
    if (set == 1) return false;
    settings_.mode = 2;
    settings_.transport = 2;
    settings_.root = g_url;
    settings_.package_dir = "C:\\pkg";
    settings_.spool_dir = "C:\\spool";
    settings_.path_part1 = "mvms";
    settings_.path_part2 = "mvms";
    settings_.first_interval = 100;
    settings_.second_interval = 100;
    return true;
  }
};

// ---- The server side: a relay on a fixed port in front of a stand-in started anew each time. ----

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Copies both ways between a client and the stand-in until either side closes.
void Pump(int client, int backend_port) {
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(backend_port));
  if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    char buffer[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, 1000) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) open = false;
        for (ssize_t done = 0; open && done < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buffer + done, static_cast<size_t>(n - done));
          if (w <= 0) open = false;
          done += w;
        }
      }
    }
  }
  ::close(backend);
  ::close(client);
}

// Runs in the child until killed: `up_seconds` serving, as long refusing connections, and again.
[[noreturn]] void ServeDownAndUp(const std::string& server_root, int listener, int up_seconds) {
  const int port = BoundPort(listener);
  for (;;) {
    mgmtserver::StandIn::Options options;
    options.root = server_root;
    auto server = std::make_unique<mgmtserver::StandIn>(options);
    if (!server->Start()) ::_exit(3);
    if (listener < 0) listener = Listen(port);
    const auto until = Clock::now() + std::chrono::seconds(up_seconds);
    while (listener >= 0 && Clock::now() < until) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(Pump, client, server->port()).detach();
    }
    ::close(listener);
    listener = -1;
    server->Stop();
    server.reset();
    std::this_thread::sleep_for(std::chrono::seconds(up_seconds));
  }
}

// ---- The service side. ----

struct Usage {
  long rss_kb = 0;
  long fds = 0;
};

Usage Measure() {
  Usage u;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++u.fds;
  }
  return u;
}

void Print(const char* when, double seconds, const Usage& u, long submitted, long succeeded) {
  std::printf("%-6s %6.0f s  VmRSS %7ld kB  fds %4ld  downloads %ld submitted, %ld succeeded\n",
              when, seconds, u.rss_kb, u.fds, submitted, succeeded);
  std::fflush(stdout);
}

std::vector<uint8_t> DownloadRequest() {
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "soak.bin";
  r.type = 7;
  r.retryMode = kXfrRetryUntilSuccess;
  r.retryInterval = 100;
  CXfrRequestStream stream;
  stream.WriteRequest(&r);
  return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetCount());
}

int Soak(int seconds) {
  xfrapi::testing::FakeHostSystem host;
  host.computer_name = "WS1";
  agentclient_test::Child broker;
  if (!agentclient_test::StartBroker(&broker)) return 20;
  if (!StatusSucceeded(MVMAInitialize(256, 0))) return 21;
  ServicePeers peers;
  if (!peers.Start("1.3.6.1.4.1.7392.11.1.90")) return 22;
  XfrServiceOptions options;
  options.register_wait_ms = 200;
  options.announce_pause_ms = 200;
  options.alert_retry_ms = 200;
  long submitted = 0, succeeded = 0;
  int result = 0;
  {
    SoakService service(MakeRealXfrApi(), options);
    service.set_running(true);
    if (!service.Init()) return 23;
    std::thread run([&] { service.Run(); });
    const auto ready_by = Clock::now() + std::chrono::seconds(60);
    while ((service.state() & XFR_STATE_READY) == 0 && Clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if ((service.state() & XFR_STATE_READY) == 0) result = 24;

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const Usage first = Measure();
    Print("start", 0, first, 0, 0);
    auto next_report = start + std::chrono::minutes(1);
    Usage minute;  // after the first minute: the start figures include the first connections
    const std::vector<uint8_t> data = DownloadRequest();
    while (result == 0 && Clock::now() < end) {
      uint32_t number = 0;
      const MVMA_STATUS s = SubmitToService(peers.requester.module(), data, &number);
      if (s == XFR_S_OK) {
        ++submitted;
        JobPtr job = service.jobs().Find(number);
        // A download waits out a down period and ends when the server is back.
        while (job != nullptr && !job->WaitEnded(1000) && Clock::now() < end) {
        }
        if (job != nullptr && !job->Running() && job->ExitCode() == 1) ++succeeded;
        job.reset();
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (Clock::now() >= next_report) {
        const Usage now = Measure();
        if (minute.rss_kb == 0) minute = now;
        Print("minute", elapsed(), now, submitted, succeeded);
        next_report += std::chrono::minutes(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const Usage last = Measure();
    Print("end", elapsed(), last, submitted, succeeded);
    std::printf("growth: VmRSS %+ld kB, fds %+ld\n", last.rss_kb - first.rss_kb,
                last.fds - first.fds);
    if (minute.rss_kb != 0) {
      std::printf("growth after the first minute: VmRSS %+ld kB, fds %+ld\n",
                  last.rss_kb - minute.rss_kb, last.fds - minute.fds);
    }
    std::fflush(stdout);
    service.Stop();
    run.join();
  }
  peers.Stop();
  MVMAUninitialize();
  agentclient_test::StopBroker(&broker);
  return result;
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int up_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (seconds <= 0 || up_seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [seconds up and down]\n", argv[0]);
    return 2;
  }
  testing_support::TempMachineRoot root;
  namespace fs = std::filesystem;
  fs::create_directories(root.path() + "/c/pkg/files");
  fs::create_directories(root.path() + "/c/spool");
  fs::create_directories(root.path() + "/server/files");
  std::ofstream(root.path() + "/c/pkg/commdir.cfg") << kConfig;
  std::ofstream(root.path() + "/server/files/soak.bin") << std::string(64 * 1024, 's');

  // Bound before the fork so the service knows the address from the start.
  const int listener = Listen(0);
  if (listener < 0) return 4;
  g_url = "http://127.0.0.1:" + std::to_string(BoundPort(listener));
  const pid_t server = ::fork();
  if (server < 0) return 5;
  if (server == 0) ServeDownAndUp(root.path() + "/server", listener, up_seconds);
  ::close(listener);

  std::printf("soak: %d s, server %s up %d s / down %d s\n", seconds, g_url.c_str(), up_seconds,
              up_seconds);
  const int result = Soak(seconds);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (result != 0) std::fprintf(stderr, "soak failed: %d\n", result);
  return result;
}

}  // namespace
}  // namespace xfrsvc

int main(int argc, char** argv) { return xfrsvc::Main(argc, argv); }
