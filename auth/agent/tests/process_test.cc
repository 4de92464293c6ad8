// credwarden as a process: in console mode ("-debug") and as a service through the service
// manager, each under a machine root of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "platform/base/scoped_fd.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/security/security.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

namespace reg = platform::registry;

const std::string kLibraries = TEST_PROVIDER_DIR ":" LANGLIB_DIR ":" CERTKIT_DIR ":" CRYPTOLIB_DIR;

// Runs credwarden with `args`; its standard error goes to `log`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log,
            const std::string& libraries = kLibraries) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MORVASK_LIBRARY_PATH", libraries.c_str(), 1);
    ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    std::vector<char*> argv;
    std::string program = CREDWARDEN_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool EndpointUp() {
  struct stat st;
  return ::stat(platform::lrpc::EndpointPath(kEndpoint).c_str(), &st) == 0;
}

// Polls the service manager until `service` is in `state`; `status` keeps the last answer.
bool ReachesState(platform::SC_HANDLE service, platform::DWORD state,
                  platform::SERVICE_STATUS* status) {
  return testing_support::PollUntil([&] {
    return platform::QueryServiceStatus(service, status) && status->dwCurrentState == state;
  });
}

void GiveAReasonToRun() {
  reg::SetString(platform::HKEY_LOCAL_MACHINE,
                 "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Dependencies", "test", "1");
  // The agent stops without a provider: a small one of the tests.
  reg::SetString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent",
                 "ProviderPlugins", "cwtestprov");
}

TEST(CredwardenProcess, DebugModeServesAndStopsOnCtrlC) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  const std::string log = root.path() + "/agent.log";
  // The client handler's own level lets its level-2 messages through; the RPC server's level 1
  // holds its level-2 message back although the global level is 9.
  pid_t agent = Spawn(
      {"-debug", "-G", "9", "-D", "credwarden_client_handler=2, credwarden_rpc_server=1"}, log);
  ASSERT_TRUE(testing_support::PollUntil(EndpointUp)) << Read(log);
  platform::ScopedInteractiveUserForTesting console(0);
  Caller c = LocalCaller();
  // The RPC server listens before the provider layer is up, and answers 2 until then; the
  // endpoint's socket is there even before the interface is served.
  InitResult init;
  ASSERT_TRUE(testing_support::PollUntil([&] {
    init = Initialize(c, "1.3.6.1.4.1.7392.80");
    return init.result == CREDWARDEN_OK;
  })) << init.result << "\n" << Read(log);
  std::string version;
  EXPECT_EQ(GetVersion(c, init.handle, &version), CREDWARDEN_OK);
  EXPECT_EQ(version, "2.00.158");

  // A second instance leaves at once.
  const std::string second_log = root.path() + "/second.log";
  EXPECT_EQ(Wait(Spawn({"-debug"}, second_log)), 0);
  EXPECT_NE(Read(second_log).find("Info: Another instance is running, credwarden will now exit"),
            std::string::npos);

  ASSERT_EQ(::kill(agent, SIGINT), 0);
  EXPECT_EQ(Wait(agent), 0);
  EXPECT_NE(Read(log).find("Morvask Authentication Agent shutting down..."), std::string::npos);
  EXPECT_NE(Read(log).find("Debug  : connect: pid "), std::string::npos);
  EXPECT_EQ(Read(log).find("Debug  : server thread:"), std::string::npos);
}

TEST(CredwardenProcess, NoReasonToRunEndsTheAgent) {
  testing_support::TempMachineRoot root;
  reg::SetString(platform::HKEY_LOCAL_MACHINE,
                 "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Dependencies", "off", "");
  reg::SetString(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent",
                 "ProviderPlugins", "cwtestprov");
  const std::string log = root.path() + "/agent.log";
  EXPECT_EQ(Wait(Spawn({"-debug"}, log)), 0);
  EXPECT_NE(Read(log).find("Authentication Agent has not found any reason (dependencies) to live "
                           "and will shutdown"),
            std::string::npos);
}

TEST(CredwardenProcess, MissingLibraryEndsWithOne) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  const std::string log = root.path() + "/agent.log";
  EXPECT_EQ(Wait(Spawn({"-debug"}, log, CERTKIT_DIR ":" CRYPTOLIB_DIR)), 1);
  EXPECT_NE(Read(log).find("Library langlib not found, exiting."), std::string::npos) << Read(log);
  EXPECT_NE(Read(log).find("could not load mvma libraries"), std::string::npos);
}

TEST(CredwardenProcess, IllegalArgumentsAndHelp) {
  testing_support::TempMachineRoot root;
  const std::string log = root.path() + "/agent.log";
  EXPECT_EQ(Wait(Spawn({"-tray"}, log)), 1);
  EXPECT_NE(Read(log).find(": Illegal arguments"), std::string::npos);
  EXPECT_EQ(Wait(Spawn({"-h"}, log)), 0);
}

TEST(CredwardenProcess, InstallStartStopAndRemoveThroughTheServiceManager) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  const std::string log = root.path() + "/install.log";
  ::setenv("MORVASK_LIBRARY_PATH", kLibraries.c_str(), 1);
  ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
  ASSERT_EQ(Wait(Spawn({"-install"}, log)), 0);
  EXPECT_NE(Read(log).find("Createservice SUCCESS"), std::string::npos) << Read(log);
  EXPECT_EQ(Wait(Spawn({"-install"}, log)), 0);
  EXPECT_NE(Read(log).find("Failed CretateService("), std::string::npos);

  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  platform::SC_HANDLE service =
      platform::OpenServiceA(manager, "credwarden", platform::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(platform::StartServiceA(service, 0, nullptr));
  platform::SERVICE_STATUS status{};
  ASSERT_TRUE(ReachesState(service, platform::SERVICE_RUNNING, &status));
  ASSERT_TRUE(testing_support::PollUntil(EndpointUp));
  {
    platform::ScopedInteractiveUserForTesting console(0);
    Caller c = LocalCaller();
    InitResult init;
    ASSERT_TRUE(testing_support::PollUntil([&] {
      init = Initialize(c, "1.3.6.1.4.1.7392.81");
      return init.result == CREDWARDEN_OK;
    }));
    std::string version;
    EXPECT_EQ(GetVersion(c, init.handle, &version), CREDWARDEN_OK);
    EXPECT_EQ(version, "2.00.158");
  }
  ASSERT_TRUE(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(ReachesState(service, platform::SERVICE_STOPPED, &status));
  EXPECT_EQ(status.dwWin32ExitCode, 0u) << Read(root.path() + "/run/services/credwarden.log");
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  EXPECT_EQ(Wait(Spawn({"-remove"}, log)), 0);
  EXPECT_NE(Read(log).find("DeleteService SUCCESS"), std::string::npos) << Read(log);
  ::unsetenv("MORVASK_INTERACTIVE_USER");
}

// The manager shows the service stopped as soon as the service says so, while its process still
// ends; the test provider holds that process at its very end. What comes next must not take it
// for a running instance.
TEST(CredwardenProcess, AServiceReportedStoppedIsNoLongerTheRunningInstance) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  const std::string hold = root.path() + "/hold-exit";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ::setenv("MORVASK_LIBRARY_PATH", kLibraries.c_str(), 1);
  ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
  ::setenv("MORVASK_CWTESTPROV_HOLD_EXIT", hold.c_str(), 1);
  // Whatever way the test ends, no later agent of this process's tests is held.
  struct Unset {
    ~Unset() {
      ::unsetenv("MORVASK_CWTESTPROV_HOLD_EXIT");
      ::unsetenv("MORVASK_INTERACTIVE_USER");
    }
  } unset;
  const std::string install_log = root.path() + "/install.log";
  ASSERT_EQ(Wait(Spawn({"-install"}, install_log)), 0);
  ASSERT_NE(Read(install_log).find("Createservice SUCCESS"), std::string::npos)
      << Read(install_log);

  platform::SC_HANDLE manager =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  platform::SC_HANDLE service =
      platform::OpenServiceA(manager, "credwarden", platform::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(platform::StartServiceA(service, 0, nullptr));
  platform::SERVICE_STATUS status{};
  ASSERT_TRUE(ReachesState(service, platform::SERVICE_RUNNING, &status));
  ASSERT_TRUE(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(ReachesState(service, platform::SERVICE_STOPPED, &status));
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);

  // The FIFO opens for writing once the ended service waits on it: its process is there, and
  // stays until this end is closed.
  platform::ScopedFd writer;  // closing it lets the held process end
  ASSERT_TRUE(testing_support::PollUntil([&] {
    writer.reset(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  })) << Read(root.path() + "/run/services/credwarden.log");
  struct Case {
    const char* option;
    const char* message;
  };
  for (const Case& c : {Case{"-remove", "DeleteService SUCCESS"},
                        Case{"-install", "Createservice SUCCESS"}}) {
    const std::string log = root.path() + "/after-stop" + c.option + ".log";
    EXPECT_EQ(Wait(Spawn({c.option}, log)), 0) << c.option;
    EXPECT_NE(Read(log).find(c.message), std::string::npos) << c.option << ": " << Read(log);
  }
}

}  // namespace
}  // namespace credwarden::testing
