#include "platform/service/service.h"
#include "platform/version/version.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/registry/registry.h"
#include "platform/service/service_files.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

constexpr char kName[] = "Morvask Test Service";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `condition` every 10 ms, at most a minute: these are waits for another process, not timing
// checks.
template <typename F>
bool WaitFor(F condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS st;
  return QueryServiceStatus(service, &st) ? st.dwCurrentState : 0;
}

pid_t PidFromMarker(const std::string& marker) {
  std::istringstream in(ReadFile(marker));
  std::string word;
  pid_t pid = 0;
  while (in >> word) {
    if (word == "pid") in >> pid;
  }
  return pid;
}

// Gone, or a zombie that its (new) parent has not reaped yet.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Whether `pid` is blocked waiting for a file lock (a "->" line of /proc/locks).
bool WaitsForAFileLock(pid_t pid) {
  std::istringstream in(ReadFile("/proc/locks"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, arrow, kind, mode, access;
    pid_t holder = 0;
    if (words >> number >> arrow >> kind >> mode >> access >> holder && arrow == "->" &&
        holder == pid) {
      return true;
    }
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = root_.path() + "/marker.txt";
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // Leave no service process behind.
    pid_t pid = PidFromMarker(marker_);
    if (pid > 0 && !ProcessGone(pid)) ::kill(pid, SIGKILL);
    CloseServiceHandle(scm_);
  }

  std::string ImagePath(const std::string& mode = "normal") {
    return std::string("\"") + TEST_SERVICE_PROGRAM + "\" " + marker_ + " " + mode;
  }
  SC_HANDLE Install(const std::string& mode = "normal", const char* name = kName,
                    DWORD start = SERVICE_DEMAND_START) {
    return CreateServiceA(scm_, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, ImagePath(mode).c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  }

  testing_support::TempMachineRoot root_;
  std::string marker_;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceTest, InstallStartQueryStopRemove) {
  SC_HANDLE svc = Install();
  ASSERT_NE(svc, nullptr) << GetLastError();
  EXPECT_EQ(Install(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  std::string key = "SYSTEM\\CurrentControlSet\\Services\\Morvask Test Service";
  auto image = registry::GetValue(HKEY_LOCAL_MACHINE, key, "ImagePath");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->type, REG_EXPAND_SZ);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, key, "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, key, "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(registry::GetDword(HKEY_LOCAL_MACHINE, key, "ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, key, "DisplayName"), kName);
  EXPECT_EQ(registry::GetString(HKEY_LOCAL_MACHINE, key, "ObjectName"), "LocalSystem");
  EXPECT_EQ(StateOf(svc), SERVICE_STOPPED);

  const char* args[] = {"first", "second arg"};
  ASSERT_TRUE(StartServiceA(svc, 2, args)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  EXPECT_NE(ReadFile(marker_).find("args Morvask Test Service first second arg"),
            std::string::npos)
      << ReadFile(marker_);
  pid_t pid = PidFromMarker(marker_);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(StartServiceA(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // Another handle, opened by name in another case, sees the same service.
  SC_HANDLE other = OpenServiceA(scm_, "morvask test SERVICE", SERVICE_QUERY_STATUS);
  ASSERT_NE(other, nullptr);
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(other, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(st.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_FALSE(ControlService(other, SERVICE_CONTROL_STOP, &st)) << "opened without stop right";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseServiceHandle(other));

  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  std::string log = ReadFile(marker_);
  EXPECT_NE(log.find("control 4"), std::string::npos);
  EXPECT_NE(log.find("control 1"), std::string::npos);
  EXPECT_NE(log.find("dispatcher returned"), std::string::npos);

  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // It can run again after a stop.
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));

  ASSERT_TRUE(DeleteService(svc));
  EXPECT_TRUE(CloseServiceHandle(svc));
  EXPECT_EQ(OpenServiceA(scm_, kName, SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(registry::GetDword(HKEY_LOCAL_MACHINE, key, "Type").has_value());
}

// A service may report RUNNING before its starter has even begun to wait for it (the starter's
// thread was not scheduled): what the service reported stands.
TEST_F(ServiceTest, StatusReportedBeforeTheStarterWaitsStands) {
  SC_HANDLE svc = Install();
  ASSERT_NE(svc, nullptr) << GetLastError();
  bool ran_ahead = false;
  SetServiceHookForTesting(ServiceHookPoint::kLaunched, [&] {
    ran_ahead = WaitFor([] {
      service_files::StatusRecord rec;
      return service_files::ReadStatus(kName, &rec) &&
             rec.status.dwCurrentState == SERVICE_RUNNING;
    });
  });
  const bool started = StartServiceA(svc, 0, nullptr);
  SetServiceHookForTesting(ServiceHookPoint::kLaunched, nullptr);
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_TRUE(ran_ahead);
  EXPECT_EQ(StateOf(svc), SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

// A status query overtaken by the service's stop and end (its thread was not scheduled between
// reading the status and looking at the process) reports the stop the service made, not a
// process that ended without one.
TEST_F(ServiceTest, QueryOvertakenByTheStopReportsTheServicesOwnStop) {
  SC_HANDLE svc = Install();
  ASSERT_NE(svc, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  const pid_t pid = PidFromMarker(marker_);
  bool inside = false;
  bool overtaken = false;
  SetServiceHookForTesting(ServiceHookPoint::kStatusRead, [&] {
    if (inside) return;  // the queries of the hook's own calls
    inside = true;
    SERVICE_STATUS ignored;
    overtaken = ControlService(svc, SERVICE_CONTROL_STOP, &ignored) &&
                WaitFor([&] { return ProcessGone(pid); });
  });
  SERVICE_STATUS st;
  const bool queried = QueryServiceStatus(svc, &st);
  SetServiceHookForTesting(ServiceHookPoint::kStatusRead, nullptr);
  ASSERT_TRUE(overtaken);
  ASSERT_TRUE(queried) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  CloseServiceHandle(svc);
}

// A service that has reported STOPPED may still be ending (its ServiceMain cleans up); a start
// in that time waits for the old process to let go of the service instead of failing.
TEST_F(ServiceTest, StartRightAfterAStopWaitsForTheEndingProcess) {
  SC_HANDLE svc = Install("linger");
  ASSERT_NE(svc, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  const pid_t old_pid = PidFromMarker(marker_);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  ASSERT_FALSE(ProcessGone(old_pid)) << "the old process lingers until released";

  bool met_the_old_one = false;
  SetServiceHookForTesting(ServiceHookPoint::kLaunched, [&] {
    pid_t new_pid = old_pid;
    WaitFor([&] { return (new_pid = PidFromMarker(marker_)) != old_pid; });
    // The new process either waits for the old one's claim or has given up and ended.
    met_the_old_one =
        WaitFor([&] { return ProcessGone(new_pid) || WaitsForAFileLock(new_pid); });
    std::ofstream(marker_ + ".release") << "go\n";
  });
  const bool started = StartServiceA(svc, 0, nullptr);
  SetServiceHookForTesting(ServiceHookPoint::kLaunched, nullptr);
  ASSERT_TRUE(met_the_old_one);
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(old_pid); }));
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, ErrorsOfTheManager) {
  struct Case {
    const char* what;
    std::function<bool()> call;
    uint32_t error;
  };
  SC_HANDLE svc = Install();
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS st;
  std::vector<Case> cases = {
      {"open a missing service",
       [&] { return OpenServiceA(scm_, "Nope", SERVICE_QUERY_STATUS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"create twice", [&] { return Install() != nullptr; }, ERROR_SERVICE_EXISTS},
      {"create with a backslash in the name",
       [&] { return Install("normal", "a\\b") != nullptr; }, ERROR_INVALID_NAME},
      {"create as another account",
       [&] {
         return CreateServiceA(scm_, "Other", "Other", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                               "bob", "secret") != nullptr;
       },
       ERROR_INVALID_SERVICE_ACCOUNT},
      {"create with another's display name",
       [&] {
         return CreateServiceA(scm_, "Second", kName, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr) != nullptr;
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"stop a stopped service",
       [&] { return ControlService(svc, SERVICE_CONTROL_STOP, &st) != 0; },
       ERROR_SERVICE_NOT_ACTIVE},
      {"an unknown control", [&] { return ControlService(svc, 7, &st) != 0; },
       ERROR_INVALID_SERVICE_CONTROL},
      {"a remote machine",
       [&] { return OpenSCManagerA("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT) != nullptr; },
       ERROR_INVALID_NAME},
      {"a manager handle where a service is needed",
       [&] { return QueryServiceStatus(scm_, &st) != 0; }, ERROR_INVALID_HANDLE},
      {"a dispatcher outside a started service",
       [&] {
         static char name[] = "x";
         SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, char**) {}}, {nullptr, nullptr}};
         return StartServiceCtrlDispatcherA(table) != 0;
       },
       ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
      {"a control handler outside a dispatcher",
       [&] { return RegisterServiceCtrlHandlerA(kName, [](DWORD) {}) != nullptr; },
       ERROR_SERVICE_NOT_IN_EXE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  SC_HANDLE extra = OpenServiceA(scm_, kName, SERVICE_QUERY_STATUS);
  EXPECT_TRUE(CloseServiceHandle(extra));
  EXPECT_FALSE(CloseServiceHandle(extra));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, StartFailuresLeaveTheServiceStopped) {
  struct Case {
    const char* what;
    std::string image;
    DWORD start;
    uint32_t error;
  };
  std::vector<Case> cases = {
      {"disabled", ImagePath(), SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
      {"missing image", "\"/nonexistent/program\" x", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
      {"a program that never connects", ImagePath("console"), SERVICE_DEMAND_START,
       ERROR_PROCESS_ABORTED},
      {"a relative image", "relative/program", SERVICE_DEMAND_START, ERROR_BAD_PATHNAME},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "Failing" + std::to_string(n++);
    SC_HANDLE svc = CreateServiceA(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, c.start, SERVICE_ERROR_NORMAL,
                                   c.image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr) << c.what;
    EXPECT_FALSE(StartServiceA(svc, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(StateOf(svc), SERVICE_STOPPED) << c.what;
    EXPECT_TRUE(DeleteService(svc));
    CloseServiceHandle(svc);
  }
}

TEST_F(ServiceTest, ImagePathsWithBlanks) {
  // A bare program path with a blank names the whole file; an unquoted path with arguments is
  // cut at its first blank and never guessed further.
  std::string dir = root_.path() + "/Program Files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string program = dir + "/service program";
  ASSERT_EQ(::symlink(TEST_SERVICE_PROGRAM, program.c_str()), 0);
  // The marker file is the program's first argument, which a bare path cannot give: the program
  // then ends at once with usage, before any dispatcher.
  SC_HANDLE bare = CreateServiceA(scm_, "Bare", nullptr, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(StartServiceA(bare, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED) << "the program ran";
  std::string unquoted = program + " " + marker_;
  SC_HANDLE cut = CreateServiceA(scm_, "Cut", nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, unquoted.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(StartServiceA(cut, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "\"" << dir << "/service\" is not there";
  std::string quoted = "\"" + program + "\" " + marker_;
  SC_HANDLE good = CreateServiceA(scm_, "Quoted", nullptr, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
  ASSERT_TRUE(StartServiceA(good, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(good) == SERVICE_RUNNING; }));
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(good, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(good) == SERVICE_STOPPED; }));
  for (SC_HANDLE h : {bare, cut, good}) CloseServiceHandle(h);
}

TEST_F(ServiceTest, ServiceThatFailsToStartReportsItsExitCodes) {
  SC_HANDLE svc = Install("fail-start");
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, SigtermStopsTheServiceThroughItsHandler) {
  SC_HANDLE svc = Install();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  pid_t pid = PidFromMarker(marker_);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  EXPECT_NE(ReadFile(marker_).find("control 1"), std::string::npos);
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, ProcessThatDiesIsSeenStoppedAndHandlerErrorsReachTheCaller) {
  SC_HANDLE svc = Install();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  SERVICE_STATUS st;
  EXPECT_FALSE(ControlService(svc, 201, &st));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  pid_t pid = PidFromMarker(marker_);
  ControlService(svc, 200, &st);  // the process ends inside its handler
  ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  // And it starts again.
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, DriverServiceRunsInItsHostProgram) {
  SC_HANDLE svc = CreateServiceA(scm_, "REVozideRez", nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 ImagePath().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  QUERY_SERVICE_CONFIGA config;
  ASSERT_TRUE(QueryServiceConfigA(svc, &config));
  EXPECT_EQ(config.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(config.lpDisplayName, "REVozideRez");
  EXPECT_EQ(config.lpServiceStartName, "") << "drivers have no account";
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, DeletingARunningServiceWaitsForItsStop) {
  SC_HANDLE svc = Install();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  ASSERT_TRUE(DeleteService(svc));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Install(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(StateOf(svc), SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] {
    SC_HANDLE h = OpenServiceA(scm_, kName, SERVICE_QUERY_STATUS);
    if (h != nullptr) CloseServiceHandle(h);
    return h == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }));
  CloseServiceHandle(svc);
}

// Runs `body` in a child process as an unprivileged user; returns its exit status.
template <typename F>
int AsNobody(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(ServiceTest, UnprivilegedCallersMayQueryButNotControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  SC_HANDLE svc = Install();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  std::string socket_path = service_files::SocketPath(kName);

  int rc = AsNobody([&]() -> int {
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) return 1;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return 3;
    if (OpenServiceA(scm, kName, SERVICE_STOP) != nullptr) return 4;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 5;
    SC_HANDLE h = OpenServiceA(scm, kName, SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
    if (h == nullptr) return 6;
    SERVICE_STATUS st;
    if (!QueryServiceStatus(h, &st) || st.dwCurrentState != SERVICE_RUNNING) return 7;
    if (!ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)) return 8;
    // Straight to the service's socket, around the manager's checks: still refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 9;
    unsigned char req[8];
    platform::PutLE32(req, 0x4353564Du);
    platform::PutLE32(req + 4, SERVICE_CONTROL_STOP);
    unsigned char reply[4];
    if (::write(fd, req, 8) != 8 || ::read(fd, reply, 4) != 4) return 10;
    if (platform::GetLE32(reply) != ERROR_ACCESS_DENIED) return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(StateOf(svc), SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

// A connection to the service's control socket that does not wait: -1 while the socket's backlog
// is full.
int ConnectNonBlocking(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the service has closed `fd` (its end reads as end of file).
bool ClosedByService(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// An unprivileged user keeps 100 connections to the control socket open without sending a
// request, opening a new one for each that the service closes. Root's stop and another user's
// interrogation still get through at once, and idle connections do not stay open.
TEST_F(ServiceTest, IdleConnectionsOfOneUserKeepNoControlOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make unprivileged peers";
  SC_HANDLE svc = Install();
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  const std::string socket_path = service_files::SocketPath(kName);
  constexpr int kIdle = 100;

  // Idle connections are closed by the service, all of them, while it keeps running.
  EXPECT_EQ(AsNobody([&]() -> int {
              std::vector<int> fds;
              while (fds.size() < kIdle) {
                int fd = ConnectNonBlocking(socket_path);
                if (fd >= 0) {
                  fds.push_back(fd);
                } else {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
              }
              // Half a request is no request.
              unsigned char half[4];
              platform::PutLE32(half, 0x4353564Du);
              if (::send(fds[0], half, sizeof half, MSG_NOSIGNAL) != 4) return 1;
              bool all_closed = testing_support::PollUntil([&] {
                for (int fd : fds) {
                  if (!ClosedByService(fd)) return false;
                }
                return true;
              });
              return all_closed ? 0 : 2;
            }),
            0);
  EXPECT_EQ(StateOf(svc), SERVICE_RUNNING);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    std::vector<int> fds(kIdle, -1);
    for (bool told = false;; told = true) {
      for (int& fd : fds) {
        if (fd >= 0 && ClosedByService(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) fd = ConnectNonBlocking(socket_path);  // also while the backlog is full
      }
      char byte = 'R';
      if (!told && ::write(ready[1], &byte, 1) != 1) ::_exit(98);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // Another ordinary user is served during the attack.
  const int bystander = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0) {
        ::_exit(99);
      }
      SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
      SC_HANDLE h = scm != nullptr ? OpenServiceA(scm, kName, SERVICE_INTERROGATE) : nullptr;
      SERVICE_STATUS st;
      ::_exit(h != nullptr && ControlService(h, SERVICE_CONTROL_INTERROGATE, &st) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }();
  EXPECT_EQ(bystander, 0);

  // Root's stop, with the attack going on.
  const auto start = std::chrono::steady_clock::now();
  SERVICE_STATUS st;
  const bool stopped = ControlService(svc, SERVICE_CONTROL_STOP, &st);
  const DWORD error = GetLastError();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("root's stop with %d idle connections of another user: %s after %lld ms\n", kIdle,
              stopped ? "done" : ("error " + std::to_string(error)).c_str(),
              static_cast<long long>(took.count()));
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  EXPECT_TRUE(stopped) << "error " << error;
  EXPECT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_STOPPED; }));
  CloseServiceHandle(svc);
}

std::string RunTool(const std::string& args, int* exit_code) {
  std::string command = std::string(MVSC_PROGRAM) + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  int status = p != nullptr ? ::pclose(p) : -1;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST_F(ServiceTest, ToolStartsQueriesListsAndStops) {
  SC_HANDLE svc = Install();
  ASSERT_NE(svc, nullptr);
  int rc;
  std::string out = RunTool("list", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
  EXPECT_NE(out.find(kName), std::string::npos) << out;

  out = RunTool("start 'Morvask Test Service' one", &rc);
  EXPECT_EQ(rc, 0) << out;
  ASSERT_TRUE(WaitFor([&] { return StateOf(svc) == SERVICE_RUNNING; }));
  out = RunTool("query 'morvask test service'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("STATE              : 4  RUNNING"), std::string::npos) << out;
  EXPECT_NE(out.find("DISPLAY_NAME: Morvask Test Service"), std::string::npos) << out;

  out = RunTool("stop 'Morvask Test Service'", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
  out = RunTool("stop 'Morvask Test Service'", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("error 1062"), std::string::npos) << out;
  out = RunTool("query Missing", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("error 1060"), std::string::npos) << out;
  CloseServiceHandle(svc);
}

TEST_F(ServiceTest, ToolAutostartStartsOnlyAutomaticServices) {
  SC_HANDLE manual = Install();
  std::string auto_marker = root_.path() + "/auto.txt";
  std::string image = std::string("\"") + TEST_SERVICE_PROGRAM + "\" " + auto_marker;
  SC_HANDLE automatic = CreateServiceA(scm_, "AutoOne", nullptr, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
  ASSERT_TRUE(manual && automatic);
  int rc;
  std::string out = RunTool("autostart", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "started AutoOne\n");
  ASSERT_TRUE(WaitFor([&] { return StateOf(automatic) == SERVICE_RUNNING; }));
  EXPECT_EQ(StateOf(manual), SERVICE_STOPPED);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(automatic, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitFor([&] { return StateOf(automatic) == SERVICE_STOPPED; }));
  pid_t pid = PidFromMarker(auto_marker);
  ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
  CloseServiceHandle(automatic);
  CloseServiceHandle(manual);
}

TEST(ServiceProcess9x, RegisterServiceProcessRecordsOnlyThisProcess) {
  // The service builtins must not replace the loader's KERNEL32, whose RegisterServiceProcess
  // keeps the one service-process state.
  RegisterServiceBuiltins();
  ScopedWindowsFlavor nine(WindowsFlavor::kWin9x);
  HMODULE kernel = LoadLibrary("KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  auto fn = reinterpret_cast<DWORD (*)(DWORD, DWORD)>(
      GetProcAddress(kernel, "RegisterServiceProcess"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(0, 1), 1u);
  EXPECT_TRUE(ServiceProcessRegistered());
  EXPECT_EQ(fn(static_cast<DWORD>(::getpid()) + 1, 1), 0u);
  EXPECT_EQ(fn(static_cast<DWORD>(::getpid()), 0), 1u);
  EXPECT_FALSE(ServiceProcessRegistered());
  FreeLibrary(kernel);
  HMODULE advapi = LoadLibrary("advapi32.dll");
  ASSERT_NE(advapi, nullptr);
  EXPECT_NE(GetProcAddress(advapi, "OpenSCManagerA"), nullptr);
  EXPECT_NE(GetProcAddress(advapi, "SetServiceStatus"), nullptr);
  FreeLibrary(advapi);
}

}  // namespace
}  // namespace platform
