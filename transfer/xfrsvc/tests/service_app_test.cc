// The process shell: the command-line texts of the program, the quoted image path, and the
// Windows 9x branch with its hidden window.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "tests/agentclient/processes.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrsvc/service_app.h"

namespace xfrsvc {
namespace {

std::string RunProgram(const std::string& argument) {
  std::string command = std::string("'") + XFRSVC_PATH + "' " + argument + " 2>/dev/null";
  std::FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST(XfrsvcShellTest, CommandLineTexts) {
  testing_support::TempMachineRoot root;
  const std::string name = "Morvask Xfr Service";
  struct Step {
    const char* argument;
    std::string output;
  } steps[] = {
      {"-v", "\n" + name + " Version 1.0\nThe service is not installed\n"},
      {"-u", name + " is not installed\n"},
      {"-i", name + " installed\n"},
      {"-I", name + " is already installed\n"},
      {"-V", "\n" + name + " Version 1.0\nThe service is currently installed\n"},
      {"-x", ""},
      {"-u", name + " removed.\n"},
      {"-v", "\n" + name + " Version 1.0\nThe service is not installed\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.argument);
    EXPECT_EQ(RunProgram(s.argument), s.output);
  }
}

// The command line as an ordinary user (uid 65534, in a child process) runs it: what it printed
// and the program's exit code.
struct Outcome {
  std::string output;
  int exit_code = -1;
};
Outcome RunAsOrdinaryUser(const char* argument) {
  int out[2];
  if (::pipe(out) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::dup2(out[1], 1) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(120);
    }
    int code;
    {
      CServiceApp app("Morvask Xfr Service", 1, 0);
      if (!app.ParseCommandLine(argument)) ::_exit(121);
      code = app.ExitCode();
    }
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(out[1]);
  Outcome o;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) o.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// An ordinary user may not install or remove the service, nor look it up with the manager's full
// rights: each says what failed and ends with the error as its exit code, never with success, and
// never calls an installed service "not installed".
TEST(XfrsvcShellTest, FailuresForLackOfRightsAreReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  const std::string name = "Morvask Xfr Service";
  const std::string version = "\n" + name + " Version 1.0\n";
  struct Case {
    bool installed;
    const char* argument;
    std::string output;
  } cases[] = {
      {false, "-i", name + " failed to install. Error 5\n"},
      {true, "-i", name + " failed to install. Error 5\n"},
      {true, "-u", "Could not check whether " + name + " is installed. Error 5\n"},
      {true, "-v", version + "Could not check whether the service is installed. Error 5\n"},
      {false, "-v", version + "Could not check whether the service is installed. Error 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.argument) + (c.installed ? " (installed)" : ""));
    if (c.installed) {
      ASSERT_EQ(RunProgram("-i"), name + " installed\n");
    }
    const Outcome o = RunAsOrdinaryUser(c.argument);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.exit_code, 5);  // ERROR_ACCESS_DENIED
    if (c.installed) {
      ASSERT_EQ(RunProgram("-u"), name + " removed.\n");
    }
  }
}

TEST(XfrsvcShellTest, ImagePathIsQuoted) {
  testing_support::TempMachineRoot root;
  ASSERT_EQ(RunProgram("-i"), "Morvask Xfr Service installed\n");
  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  platform::SC_HANDLE service =
      platform::OpenServiceA(manager, "Morvask Xfr Service", platform::SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  platform::QUERY_SERVICE_CONFIGA config;
  ASSERT_TRUE(platform::QueryServiceConfigA(service, &config));
  EXPECT_EQ(config.lpBinaryPathName, std::string("\"") + XFRSVC_PATH + "\"");
  EXPECT_EQ(config.dwStartType, platform::SERVICE_DEMAND_START);
  EXPECT_EQ(config.dwServiceType, platform::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.lpDisplayName, "Morvask Xfr Service");
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program as an NT service of the service layer, beside the real broker and management agent:
// it registers, announces its start, and -- with no policy store to give it settings -- finds the
// transfer library refusing mode 0, leaves the broker with its stop announcement and reports
// stopped.
TEST(XfrsvcShellTest, RunsAsAnNtService) {
  testing_support::TempMachineRoot root;
  agentclient_test::Child broker, agent;
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));
  ASSERT_TRUE(agentclient_test::StartAgent(&agent));
  ASSERT_EQ(RunProgram("-i"), "Morvask Xfr Service installed\n");
  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  platform::SC_HANDLE service =
      platform::OpenServiceA(manager, "Morvask Xfr Service", platform::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(platform::StartServiceA(service, 0, nullptr));
  const std::string log = root.path() + "/log/controller.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  platform::SERVICE_STATUS status;
  bool stopped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    stopped = platform::QueryServiceStatus(service, &status) &&
              status.dwCurrentState == platform::SERVICE_STOPPED &&
              ReadFile(log).find("stopped 1.3.6.1.4.1.7392.11.1.14") != std::string::npos;
    if (stopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stopped);
  EXPECT_NE(ReadFile(log).find("started 1.3.6.1.4.1.7392.11.1.14"), std::string::npos);
  // The unreadable install directory was reported (alert 208) before the service gave up.
  const std::string alerts = ReadFile(root.path() + "/log/alerts.log");
  EXPECT_NE(alerts.find("source=1.3.6.1.4.1.7392.11.1.14"), std::string::npos);
  EXPECT_NE(alerts.find("code=208"), std::string::npos);
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  agent.Kill();
  agentclient_test::StopBroker(&broker);
}

// On Windows 9x one instance runs: a second finds the first one's window and ends at once.
TEST(XfrsvcShellTest, Windows9xSecondInstanceEnds) {
  testing_support::TempMachineRoot root;
  const char* previous = std::getenv("MORVASK_WINVER");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("MORVASK_WINVER", "9x", 1);
  agentclient_test::Child first;
  ASSERT_TRUE(first.Start(XFRSVC_PATH));
  bool found = false;
  for (int i = 0; i < 60000 && !found; ++i) {
    found = platform::FindWindowA("Morvask Xfr Service", "Morvask Xfr Service") != nullptr;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found);
  agentclient_test::Child second;
  ASSERT_TRUE(second.Start(XFRSVC_PATH));
  EXPECT_EQ(second.Wait(60000), 1);  // the Windows 9x exit code
  EXPECT_EQ(first.Wait(0), -1);      // the first runs on (it waits for a broker)
  // A termination request is the end of the session: the first stops and ends.
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(60000), 1);
  if (previous != nullptr) {
    ::setenv("MORVASK_WINVER", saved.c_str(), 1);
  } else {
    ::unsetenv("MORVASK_WINVER");
  }
}

// A service that runs until stopped.
class WaitingApp : public CServiceApp {
 public:
  WaitingApp() : CServiceApp("Xfr Shell Test", 1, 0) { stop_ = platform::CreateEvent(true, false); }
  ~WaitingApp() override { platform::CloseHandle(stop_); }
  void Run() override { platform::WaitForSingleObject(stop_, platform::INFINITE); }
  void Stop() override {
    stopped_.store(true);
    platform::SetEvent(stop_);
  }
  std::atomic<bool> stopped_{false};

 private:
  platform::HANDLE stop_;
};

TEST(XfrsvcShellTest, Windows9xHiddenWindowStopsAtShutdownNotLogoff) {
  testing_support::TempMachineRoot root;
  platform::ScopedWindowsFlavor flavor(platform::WindowsFlavor::kWin9x);
  WaitingApp app;
  EXPECT_FALSE(app.ParseCommandLine("-v"));  // no command line on Windows 9x
  std::atomic<bool> result{false};
  std::thread host([&] { result.store(app.Start(nullptr, 0)); });
  platform::HWND window = nullptr;
  for (int i = 0; i < 60000 && (window == nullptr || !app.running()); ++i) {
    window = platform::FindWindowA("Xfr Shell Test", "Xfr Shell Test");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(window, nullptr);
  platform::SendMessageA(window, platform::WM_ENDSESSION, 1, platform::ENDSESSION_LOGOFF);
  EXPECT_FALSE(app.stopped_.load());
  platform::SendMessageA(window, platform::WM_ENDSESSION, 1, 0);
  EXPECT_TRUE(app.stopped_.load());
  host.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(app.ExitCode(), 1);
  EXPECT_EQ(platform::FindWindowA("Xfr Shell Test", "Xfr Shell Test"), nullptr);
}

}  // namespace
}  // namespace xfrsvc
