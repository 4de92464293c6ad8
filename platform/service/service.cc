// The service layer: the service database in the registry, the control manager's calls, and the
// dispatcher that runs inside a service process.
//
// Map of this file:
//   (top)                               handle objects, constants, small helpers
//   ---- Handles                        the table of manager and service handles, access checks,
//                                       the current status of a service (status file corrected by
//                                       the liveness of its process), deletion of marked services
//   ---- Image path                     splitting and resolving ImagePath, launching the service
//                                       process (its log, its readiness pipe)
//   ---- Controls to a service process  the control socket's request and reply
//   ---- The service control manager    Open/Create/Delete/Query/Start/ControlService and the rest
//                                       of the manager's calls
//   ---- Inside the service process     StartServiceCtrlDispatcherA, the control handler,
//                                       SetServiceStatus, the control socket's server
//   ---- Built-in libraries             the loader's stand-ins that this layer provides
#include "platform/service/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/lrpc/peer_budget.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/service/service_files.h"

extern char** environ;

namespace platform {

struct ScHandleObject {
  bool is_manager = false;
  DWORD access = 0;
  std::string name;  // a service's name as stored
};

struct ServiceStatusObject {
  int unused = 0;
};

namespace {

using service_files::StatusRecord;

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;
constexpr uint32_t kControlMagic = 0x4353564Du;  // "MVSC"

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

bool CallerIsAdministrator() { return IsAdministrator(CurrentPrincipal()); }

// The test seams of SetServiceHookForTesting, by point.
Mutex g_hooks_mu;
std::array<std::function<void()>, 2>* const g_hooks PT_GUARDED_BY(g_hooks_mu) =
    new std::array<std::function<void()>, 2>;

// Runs the hook of `point` if a test set one (outside the lock: a hook may call in again).
void RunHook(ServiceHookPoint point) {
  std::function<void()> hook;
  {
    MutexLock lock(&g_hooks_mu);
    hook = (*g_hooks)[static_cast<size_t>(point)];
  }
  if (hook) hook();
}

// ---- Handles ------------------------------------------------------------------------------------
Mutex g_handles_mu;
std::set<ScHandleObject*>* const g_handles PT_GUARDED_BY(g_handles_mu) =
    new std::set<ScHandleObject*>;

SC_HANDLE NewHandle(bool is_manager, DWORD access, const std::string& name) {
  auto* h = new ScHandleObject;
  h->is_manager = is_manager;
  h->access = access;
  h->name = name;
  MutexLock lock(&g_handles_mu);
  g_handles->insert(h);
  return h;
}

// A copy of a live handle of the wanted kind, or nothing (ERROR_INVALID_HANDLE set).
bool GetHandle(SC_HANDLE handle, bool want_manager, ScHandleObject* out) {
  MutexLock lock(&g_handles_mu);
  if (handle == nullptr || g_handles->count(handle) == 0 || handle->is_manager != want_manager) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  *out = *handle;
  return true;
}

bool HasAccess(const ScHandleObject& h, DWORD needed) {
  if ((h.access & needed) == needed) return true;
  return Fail(ERROR_ACCESS_DENIED);
}

// Maps generic rights to service rights, as the manager's mapping does.
DWORD MapServiceAccess(DWORD access) {
  if (access & GENERIC_READ) access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                       SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
                                       READ_CONTROL;
  if (access & GENERIC_WRITE) access |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (access & GENERIC_EXECUTE) access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                          SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & MAXIMUM_ALLOWED) {
    access |= CallerIsAdministrator() ? SERVICE_ALL_ACCESS
                                      : SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                            SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
                                            SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  }
  return access & (SERVICE_ALL_ACCESS | STANDARD_RIGHTS_ALL);
}

DWORD MapManagerAccess(DWORD access) {
  if (access & GENERIC_READ) access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                       SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (access & GENERIC_WRITE) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) access |= SC_MANAGER_ALL_ACCESS;
  if (access & MAXIMUM_ALLOWED) {
    access |= CallerIsAdministrator() ? SC_MANAGER_ALL_ACCESS
                                      : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                            SC_MANAGER_QUERY_LOCK_STATUS;
  }
  return access & (SC_MANAGER_ALL_ACCESS | STANDARD_RIGHTS_ALL);
}

constexpr DWORD kServicePrivileged = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                     SERVICE_PAUSE_CONTINUE | SERVICE_DELETE | WRITE_DAC |
                                     WRITE_OWNER;
constexpr DWORD kManagerPrivileged = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                                     SC_MANAGER_MODIFY_BOOT_CONFIG | SERVICE_DELETE | WRITE_DAC |
                                     WRITE_OWNER;

bool ValidName(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > 256) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
  }
  return true;
}

// The stored name of an existing service (its key's own spelling), or "".
std::string StoredName(const std::string& name) {
  std::string want = Lower(name);
  for (const std::string& n : registry::SubkeyNames(HKEY_LOCAL_MACHINE, kServicesKey)) {
    if (Lower(n) == want) return n;
  }
  return std::string();
}

bool MarkedForDelete(const std::string& name) {
  auto flag = registry::GetDword(HKEY_LOCAL_MACHINE, KeyPath(name), "DeleteFlag");
  return flag && *flag != 0;
}

bool SameRecord(const StatusRecord& a, const StatusRecord& b) {
  const SERVICE_STATUS& x = a.status;
  const SERVICE_STATUS& y = b.status;
  return a.pid == b.pid && x.dwServiceType == y.dwServiceType &&
         x.dwCurrentState == y.dwCurrentState && x.dwControlsAccepted == y.dwControlsAccepted &&
         x.dwWin32ExitCode == y.dwWin32ExitCode &&
         x.dwServiceSpecificExitCode == y.dwServiceSpecificExitCode &&
         x.dwCheckPoint == y.dwCheckPoint && x.dwWaitHint == y.dwWaitHint;
}

// What the status files say, corrected by the liveness of the service process.
// A start under way counts as live unless `ignore_start` (the starter asking itself).
StatusRecord CurrentStatus(const std::string& name, bool ignore_start = false) {
  StatusRecord rec;
  if (!service_files::ReadStatus(name, &rec)) {
    rec = StatusRecord{};
    auto type = registry::GetDword(HKEY_LOCAL_MACHINE, KeyPath(name), "Type");
    rec.status.dwServiceType = type ? *type : SERVICE_WIN32_OWN_PROCESS;
    rec.status.dwCurrentState = SERVICE_STOPPED;
    return rec;
  }
  // A process writes its last status before it lets go of its lock, but it may do both between
  // our read and our look at the lock: a process found gone is judged by what the status file
  // says after that look, so its own STOPPED report wins over "ended without one".
  for (int look = 0; look < 3; ++look) {
    if (rec.status.dwCurrentState == SERVICE_STOPPED) return rec;
    RunHook(ServiceHookPoint::kStatusRead);
    if (service_files::ServiceProcessAlive(name, rec.pid) ||
        (!ignore_start && service_files::StartInProgress(name))) {
      return rec;
    }
    StatusRecord again;
    if (!service_files::ReadStatus(name, &again) || SameRecord(again, rec)) break;
    rec = again;
  }
  // The process ended without reporting that it stopped.
  rec.status.dwCurrentState = SERVICE_STOPPED;
  rec.status.dwControlsAccepted = 0;
  rec.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  rec.status.dwCheckPoint = 0;
  rec.status.dwWaitHint = 0;
  rec.pid = 0;
  return rec;
}

// Deletes a service that was marked for deletion once it no longer runs.
void ReapIfMarked(const std::string& name) {
  if (!MarkedForDelete(name)) return;
  if (CurrentStatus(name).status.dwCurrentState != SERVICE_STOPPED) return;
  registry::DeleteTree(HKEY_LOCAL_MACHINE, KeyPath(name));
  service_files::RemoveFiles(name);
}

// ---- Image path ---------------------------------------------------------------------------------
// Splits a command line: a quoted word runs to its closing quote, an unquoted one to a blank.
std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '"') {
        quoted = !quoted;
      } else {
        word += text[i];
      }
      ++i;
    }
    words.push_back(word);
  }
  return words;
}

bool ResolveImage(const std::string& image_path, std::vector<std::string>* argv,
                  uint32_t* error) {
  // A program installed by its bare path (no quotes, no arguments) may have blanks in it: the
  // whole text is taken when it names a file. Otherwise the first word is the program, and no
  // shorter or longer guess is tried.
  struct stat st;
  if (!image_path.empty() && image_path[0] == '/' && image_path.find('"') == std::string::npos &&
      image_path.find(' ') != std::string::npos && ::stat(image_path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    if (::access(image_path.c_str(), X_OK) != 0) {
      *error = ErrorFromErrno(errno);
      return false;
    }
    *argv = {image_path};
    return true;
  }
  std::vector<std::string> words = SplitCommandLine(image_path);
  if (words.empty() || words[0].empty()) {
    *error = ERROR_BAD_PATHNAME;
    return false;
  }
  std::string program = words[0];
  if (program[0] != '/') {
    std::string host;
    if (!files::MapPath(program, &host) || host.empty() || host[0] != '/') {
      *error = ERROR_BAD_PATHNAME;
      return false;
    }
    program = host;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    *error = ErrorFromErrno(errno);
    return false;
  }
  words[0] = program;
  *argv = words;
  return true;
}

// The environment a service starts with: nothing of the starter's but the settings of the suite.
std::vector<std::string> ServiceEnvironment(const std::string& name, DWORD argc,
                                            const char** args, int ready_fd) {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string var = *e;
    bool ours = var.rfind("MORVASK_", 0) == 0 && var.rfind("MORVASK_SERVICE_", 0) != 0;
    bool sanitizer = var.rfind("ASAN_OPTIONS=", 0) == 0 || var.rfind("UBSAN_OPTIONS=", 0) == 0 ||
                     var.rfind("TSAN_OPTIONS=", 0) == 0 || var.rfind("LSAN_OPTIONS=", 0) == 0;
    if (ours || sanitizer) env.push_back(var);
  }
  env.push_back("MORVASK_ROOT=" + MachineRoot());
  env.push_back("MORVASK_SERVICE_NAME=" + name);
  env.push_back("MORVASK_SERVICE_READY_FD=" + std::to_string(ready_fd));
  env.push_back("MORVASK_SERVICE_ARGC=" + std::to_string(argc));
  for (DWORD i = 0; i < argc; ++i) {
    env.push_back("MORVASK_SERVICE_ARG_" + std::to_string(i) + "=" +
                  (args != nullptr && args[i] != nullptr ? args[i] : ""));
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the image as a grandchild in its own session. On success *pid is the service process and
// *ready_read the end that the dispatcher writes 'R' to.
uint32_t Launch(const std::string& name, const std::vector<std::string>& image_argv, DWORD argc,
                const char** args, pid_t* pid, int* ready_read) {
  int report[2], ready[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return ErrorFromErrno(errno);
  }
  // The dispatcher finds its end at a fixed number, so everything is prepared before fork.
  constexpr int kReadyFd = 3;
  std::vector<std::string> argv_strings = image_argv;
  std::vector<std::string> env_strings = ServiceEnvironment(name, argc, args, kReadyFd);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);
  std::string log_path = service_files::LogPath(name);
  std::string dir = MachineRoot();

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    for (int fd : {report[0], report[1], ready[0], ready[1]}) ::close(fd);
    return ErrorFromErrno(e);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::close(ready[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      int32_t value = grandchild > 0 ? grandchild : -1;
      ssize_t ignored = ::write(report[1], &value, sizeof(value));
      (void)ignored;
      ::_exit(0);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (log_fd < 0) log_fd = ::open("/dev/null", O_WRONLY);
    // Move the descriptors we keep above the standard ones before placing them.
    int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    int ready_fd = ::fcntl(ready[1], F_DUPFD, 10);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::dup2(ready_fd, kReadyFd);          // without close-on-exec
    ::dup3(report_fd, kReadyFd + 1, O_CLOEXEC);
    report_fd = kReadyFd + 1;
    ::close_range(kReadyFd + 2, ~0u, 0);  // nothing else of the starter reaches the service
    // A fresh signal state: what the starter blocked or ignored is not the service's business.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Except SIGPIPE: a client that hangs up before its answer must not end a service.
    struct sigaction ignore = dfl;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    if (::chdir(dir.c_str()) != 0) {
      ssize_t ignored = ::chdir("/");
      (void)ignored;
    }
    ::execve(argv[0], argv.data(), envp.data());
    int32_t err = errno;
    int32_t marker = 0;
    ssize_t ignored = ::write(report_fd, &marker, sizeof(marker));
    ignored = ::write(report_fd, &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(ready[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t grandchild = -1;
  uint32_t result = ERROR_SUCCESS;
  if (!ReadFully(report[0], &grandchild, sizeof(grandchild)) || grandchild <= 0) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    int32_t marker, err;
    if (ReadFully(report[0], &marker, sizeof(marker)) && ReadFully(report[0], &err, sizeof(err))) {
      result = ErrorFromErrno(err);
    }
  }
  ::close(report[0]);
  if (result != ERROR_SUCCESS) {
    ::close(ready[0]);
    return result;
  }
  *pid = grandchild;
  *ready_read = ready[0];
  return ERROR_SUCCESS;
}

// Waits for the dispatcher's 'R'. ERROR_SUCCESS, ERROR_PROCESS_ABORTED or
// ERROR_SERVICE_REQUEST_TIMEOUT.
uint32_t AwaitReady(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (n == 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  char byte = 0;
  ssize_t got;
  while ((got = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return got == 1 && byte == 'R' ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
}

// ---- Controls to a service process -------------------------------------------------------------
uint32_t SendControl(const std::string& name, DWORD control) {
  std::string path = service_files::SocketPath(name);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return ERROR_SERVICE_NOT_ACTIVE;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  struct timeval tv = {kControlTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  uint32_t result = ERROR_SERVICE_NOT_ACTIVE;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    unsigned char req[8];
    PutLE32(req, kControlMagic);
    PutLE32(req + 4, control);
    unsigned char reply[4];
    if (!SendFully(fd, req, sizeof(req))) {
      result = ERROR_SERVICE_NOT_ACTIVE;
    } else if (!ReadFully(fd, reply, sizeof(reply))) {
      result = errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                       : ERROR_SERVICE_NOT_ACTIVE;
    } else {
      result = GetLE32(reply);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// ---- The service control manager ----------------------------------------------------------------
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) {
  if (machine != nullptr && machine[0] != '\0' && std::strcmp(machine, ".") != 0 &&
      std::strcmp(machine, "\\\\.") != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (database != nullptr && Lower(database) != "servicesactive") {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  access = MapManagerAccess(access);
  if ((access & kManagerPrivileged) != 0 && !CallerIsAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return NewHandle(true, access, std::string());
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag_id,
                         const char* dependencies, const char* start_name,
                         const char* /*password*/) {
  ScHandleObject m;
  if (!GetHandle(manager, true, &m) || !HasAccess(m, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD base_type = service_type & ~SERVICE_INTERACTIVE_PROCESS;
  bool type_ok = base_type == SERVICE_WIN32_OWN_PROCESS ||
                 base_type == SERVICE_WIN32_SHARE_PROCESS ||
                 ((base_type == SERVICE_KERNEL_DRIVER || base_type == SERVICE_FILE_SYSTEM_DRIVER) &&
                  (service_type & SERVICE_INTERACTIVE_PROCESS) == 0);
  if (!type_ok || start_type > SERVICE_DISABLED || error_control > SERVICE_ERROR_CRITICAL ||
      binary_path == nullptr || binary_path[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (start_name != nullptr && start_name[0] != '\0' && Lower(start_name) != "localsystem" &&
      Lower(start_name) != ".\\localsystem") {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }
  access = MapServiceAccess(access);
  std::string display = display_name != nullptr && display_name[0] != '\0' ? display_name : name;

  static Mutex create_mu;  // one creator of this process at a time; the registry orders others
  MutexLock lock(&create_mu);
  std::string existing = StoredName(name);
  if (!existing.empty()) {
    ReapIfMarked(existing);
    existing = StoredName(name);
  }
  if (!existing.empty()) {
    SetLastError(MarkedForDelete(existing) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                           : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  for (const std::string& other : registry::SubkeyNames(HKEY_LOCAL_MACHINE, kServicesKey)) {
    auto other_display = registry::GetString(HKEY_LOCAL_MACHINE, KeyPath(other), "DisplayName");
    std::string od = other_display ? Lower(*other_display) : std::string();
    if (Lower(display) == Lower(other) || Lower(display) == od || Lower(name) == od) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
  }
  std::string key = KeyPath(name);
  LSTATUS st = registry::SetDword(HKEY_LOCAL_MACHINE, key, "Type", service_type);
  if (st == ERROR_SUCCESS) st = registry::SetDword(HKEY_LOCAL_MACHINE, key, "Start", start_type);
  if (st == ERROR_SUCCESS)
    st = registry::SetDword(HKEY_LOCAL_MACHINE, key, "ErrorControl", error_control);
  if (st == ERROR_SUCCESS)
    st = registry::SetString(HKEY_LOCAL_MACHINE, key, "ImagePath", binary_path, REG_EXPAND_SZ);
  if (st == ERROR_SUCCESS)
    st = registry::SetString(HKEY_LOCAL_MACHINE, key, "DisplayName", display);
  if (st == ERROR_SUCCESS && (base_type & SERVICE_WIN32) != 0)
    st = registry::SetString(HKEY_LOCAL_MACHINE, key, "ObjectName", "LocalSystem");
  if (st == ERROR_SUCCESS && load_order_group != nullptr && load_order_group[0] != '\0')
    st = registry::SetString(HKEY_LOCAL_MACHINE, key, "Group", load_order_group);
  if (st == ERROR_SUCCESS && dependencies != nullptr && dependencies[0] != '\0') {
    std::vector<std::string> deps;
    for (const char* p = dependencies; *p != '\0'; p += std::strlen(p) + 1) deps.emplace_back(p);
    st = registry::SetMultiString(HKEY_LOCAL_MACHINE, key, "DependOnService", deps);
  }
  if (st != ERROR_SUCCESS) {
    registry::DeleteTree(HKEY_LOCAL_MACHINE, key);
    SetLastError(static_cast<uint32_t>(st));
    return nullptr;
  }
  service_files::RemoveFiles(name);  // nothing of an earlier service of that name survives
  if (tag_id != nullptr) *tag_id = 0;
  return NewHandle(false, access, name);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  ScHandleObject m;
  if (!GetHandle(manager, true, &m)) return nullptr;
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string stored = StoredName(name);
  if (!stored.empty()) {
    ReapIfMarked(stored);
    stored = StoredName(name);
  }
  if (stored.empty()) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  access = MapServiceAccess(access);
  if ((access & kServicePrivileged) != 0 && !CallerIsAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return NewHandle(false, access, stored);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  MutexLock lock(&g_handles_mu);
  if (handle == nullptr || g_handles->erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
  delete handle;
  return 1;
}

BOOL DeleteService(SC_HANDLE service) {
  ScHandleObject s;
  if (!GetHandle(service, false, &s) || !HasAccess(s, SERVICE_DELETE)) return 0;
  if (StoredName(s.name).empty()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (MarkedForDelete(s.name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  LSTATUS st = registry::SetDword(HKEY_LOCAL_MACHINE, KeyPath(s.name), "DeleteFlag", 1);
  if (st != ERROR_SUCCESS) return Fail(static_cast<uint32_t>(st));
  ReapIfMarked(s.name);
  return 1;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  ScHandleObject s;
  if (!GetHandle(service, false, &s) || !HasAccess(s, SERVICE_QUERY_STATUS)) return 0;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (StoredName(s.name).empty()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  *status = CurrentStatus(s.name).status;
  return 1;
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config) {
  ScHandleObject s;
  if (!GetHandle(service, false, &s) || !HasAccess(s, SERVICE_QUERY_CONFIG)) return 0;
  if (config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string key = KeyPath(s.name);
  auto type = registry::GetDword(HKEY_LOCAL_MACHINE, key, "Type");
  if (!type) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  *config = QUERY_SERVICE_CONFIGA{};
  config->dwServiceType = *type;
  config->dwStartType = registry::GetDword(HKEY_LOCAL_MACHINE, key, "Start").value_or(0);
  config->dwErrorControl = registry::GetDword(HKEY_LOCAL_MACHINE, key, "ErrorControl").value_or(0);
  config->lpBinaryPathName = registry::GetString(HKEY_LOCAL_MACHINE, key, "ImagePath").value_or("");
  config->lpLoadOrderGroup = registry::GetString(HKEY_LOCAL_MACHINE, key, "Group").value_or("");
  config->lpDependencies =
      registry::GetMultiString(HKEY_LOCAL_MACHINE, key, "DependOnService").value_or(
          std::vector<std::string>{});
  config->lpServiceStartName =
      registry::GetString(HKEY_LOCAL_MACHINE, key, "ObjectName").value_or("");
  config->lpDisplayName =
      registry::GetString(HKEY_LOCAL_MACHINE, key, "DisplayName").value_or(s.name);
  return 1;
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD state,
                         std::vector<ENUM_SERVICE_STATUSA>* services) {
  ScHandleObject m;
  if (!GetHandle(manager, true, &m) || !HasAccess(m, SC_MANAGER_ENUMERATE_SERVICE)) return 0;
  if (services == nullptr || state == 0 || state > SERVICE_STATE_ALL) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  services->clear();
  for (const std::string& name : registry::SubkeyNames(HKEY_LOCAL_MACHINE, kServicesKey)) {
    std::string key = KeyPath(name);
    auto type = registry::GetDword(HKEY_LOCAL_MACHINE, key, "Type");
    if (!type || (*type & service_type) == 0) continue;
    ENUM_SERVICE_STATUSA e;
    e.lpServiceName = name;
    e.lpDisplayName = registry::GetString(HKEY_LOCAL_MACHINE, key, "DisplayName").value_or(name);
    e.ServiceStatus = CurrentStatus(name).status;
    bool active = e.ServiceStatus.dwCurrentState != SERVICE_STOPPED;
    if ((active && (state & SERVICE_ACTIVE) == 0) || (!active && (state & SERVICE_INACTIVE) == 0))
      continue;
    services->push_back(std::move(e));
  }
  return 1;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  ScHandleObject s;
  if (!GetHandle(service, false, &s) || !HasAccess(s, SERVICE_START)) return 0;
  std::string key = KeyPath(s.name);
  auto type = registry::GetDword(HKEY_LOCAL_MACHINE, key, "Type");
  if (!type) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (MarkedForDelete(s.name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (registry::GetDword(HKEY_LOCAL_MACHINE, key, "Start").value_or(SERVICE_DEMAND_START) ==
      SERVICE_DISABLED) {
    return Fail(ERROR_SERVICE_DISABLED);
  }
  if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!service_files::EnsureDirectory()) return Fail(ErrorFromErrno(errno));

  service_files::StartLock start_lock;
  if (!start_lock.Acquire(s.name)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  const StatusRecord before = CurrentStatus(s.name, true);
  if (before.status.dwCurrentState != SERVICE_STOPPED) {
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  std::vector<std::string> image_argv;
  uint32_t error = ERROR_SUCCESS;
  auto image = registry::GetString(HKEY_LOCAL_MACHINE, key, "ImagePath");
  if (!image || !ResolveImage(*image, &image_argv, &error)) {
    return Fail(image ? error : ERROR_BAD_PATHNAME);
  }

  // The starter's record goes out before the process exists: once it runs, the status file is
  // the service's own, and a record written after the launch could replace one the service had
  // already reported (RUNNING), which nothing would then correct. No pid yet: while the start
  // lock is held the record stands without one.
  StatusRecord rec;
  rec.status.dwServiceType = *type;
  rec.status.dwCurrentState = SERVICE_START_PENDING;
  rec.status.dwWaitHint = 2000;
  service_files::WriteStatus(s.name, rec);

  pid_t pid = 0;
  int ready = -1;
  error = Launch(s.name, image_argv, argc, argv, &pid, &ready);
  if (error != ERROR_SUCCESS) {
    service_files::WriteStatus(s.name, before);  // nothing ran: the service is as it was
    return Fail(error);
  }
  rec.pid = static_cast<uint32_t>(pid);
  RunHook(ServiceHookPoint::kLaunched);

  error = AwaitReady(ready);
  ::close(ready);
  if (error == ERROR_SERVICE_REQUEST_TIMEOUT) ::kill(pid, SIGKILL);
  if (error != ERROR_SUCCESS) {
    StatusRecord stopped = rec;
    stopped.status.dwCurrentState = SERVICE_STOPPED;
    stopped.status.dwWaitHint = 0;
    stopped.status.dwWin32ExitCode = error;
    stopped.pid = 0;
    // The process may have written its own final status before it ended; keep that one.
    StatusRecord now;
    if (!service_files::ReadStatus(s.name, &now) || now.status.dwCurrentState != SERVICE_STOPPED) {
      service_files::WriteStatus(s.name, stopped);
    }
    return Fail(error);
  }
  return 1;
}

void SetServiceHookForTesting(ServiceHookPoint point, std::function<void()> hook) {
  MutexLock lock(&g_hooks_mu);
  (*g_hooks)[static_cast<size_t>(point)] = std::move(hook);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  ScHandleObject s;
  if (!GetHandle(service, false, &s)) return 0;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD needed;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_SHUTDOWN:
      if (!CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED);
      needed = 0;
      break;
    default:
      if (control < 128 || control > 255) return Fail(ERROR_INVALID_SERVICE_CONTROL);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!HasAccess(s, needed)) return 0;
  if (StoredName(s.name).empty()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  StatusRecord rec = CurrentStatus(s.name);
  *status = rec.status;
  if (rec.status.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  uint32_t result = SendControl(s.name, control);
  *status = CurrentStatus(s.name).status;
  if (result != ERROR_SUCCESS) return Fail(result);
  return 1;
}

// ---- Inside the service process -----------------------------------------------------------------
namespace {

struct Dispatcher {
  Mutex mu;
  std::string name;                 // the service this process runs
  bool active = false;              // a dispatcher runs
  bool handler_registered GUARDED_BY(mu) = false;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  StatusRecord last;  // the last reported status
  bool stopped = false;
  int wake[2] = {-1, -1};
  int signal_pipe[2] = {-1, -1};
  ServiceStatusObject status_object;
};

Dispatcher* g_dispatcher = new Dispatcher;
std::atomic<int> g_signal_fd{-1};

void OnSigterm(int) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// Calls the registered handler on the dispatcher's thread; returns what ControlService reports.
uint32_t RunHandler(DWORD control) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  void* context;
  {
    MutexLock lock(&g_dispatcher->mu);
    handler = g_dispatcher->handler;
    handler_ex = g_dispatcher->handler_ex;
    context = g_dispatcher->context;
  }
  if (handler_ex != nullptr) return handler_ex(control, 0, nullptr, context);
  if (handler != nullptr) {
    handler(control);
    return ERROR_SUCCESS;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

// Whether the current status lets `control` through; a Windows error otherwise.
uint32_t Admissible(DWORD control) {
  MutexLock lock(&g_dispatcher->mu);
  const SERVICE_STATUS& st = g_dispatcher->last.status;
  if (!g_dispatcher->handler_registered) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (st.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  DWORD accept = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: accept = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: accept = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_SHUTDOWN: accept = SERVICE_ACCEPT_SHUTDOWN; break;
    default: break;  // user-defined controls go to the handler
  }
  if (st.dwCurrentState == SERVICE_START_PENDING || st.dwCurrentState == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  if (accept != 0 && (st.dwControlsAccepted & accept) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

// The answer to one whole control request from the peer `uid` (what SO_PEERCRED reported).
uint32_t AnswerControl(const unsigned char (&req)[8], uint32_t uid) {
  if (GetLE32(req) != kControlMagic) return ERROR_INVALID_DATA;
  DWORD control = GetLE32(req + 4);
  bool privileged_control = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PAUSE ||
                            control == SERVICE_CONTROL_CONTINUE ||
                            control == SERVICE_CONTROL_SHUTDOWN;
  if (privileged_control && uid != ::geteuid() && !IsAdministrator(uid)) {
    return ERROR_ACCESS_DENIED;
  }
  uint32_t result = Admissible(control);
  if (result == ERROR_SUCCESS) result = RunHandler(control);
  return result;
}

// The control socket's connections, read side by side so that none can keep another waiting.
// Every user other than root has a share of them, and all such users together a share; root has
// its own (the shares of the broker's endpoint and the policy store's device), so connections that
// other users leave open never keep root's controls out. A connection that has not sent its whole
// request within kRequestTimeoutMs is closed, as an unbound lrpc connection is.
constexpr unsigned kConnectionsPerUser = 8;
constexpr unsigned kConnectionsUsers = 32;
constexpr unsigned kConnectionsRoot = 32;
constexpr int64_t kRequestTimeoutMs = 5000;

class ControlConnections {
 public:
  // The most connections held at once.
  static constexpr unsigned kMost = kConnectionsUsers + kConnectionsRoot;

  ControlConnections() : budget_(kConnectionsPerUser, kConnectionsUsers, kConnectionsRoot) {
    conns_.reserve(kMost);
  }
  ControlConnections(const ControlConnections&) = delete;
  ControlConnections& operator=(const ControlConnections&) = delete;

  // Takes the connections waiting on the (non-blocking) `listen_fd`, at most a round's worth so
  // that a peer that keeps connecting cannot keep the others from being read; one past its user's
  // share is closed at once.
  void AcceptAll(int listen_fd) {
    for (unsigned round = 0; round < kMost; ++round) {
      ScopedFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: none left; anything else: try again at the next wake-up
      }
      struct ucred cred;
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
      try {
        auto c = std::make_unique<Connection>();
        c->hold = lrpc::BudgetHold(&budget_, cred.uid);
        if (!c->hold.Grow(1)) continue;  // over its share: closed
        c->fd = std::move(fd);
        c->uid = cred.uid;
        c->deadline_ms = NowMs() + kRequestTimeoutMs;
        conns_.push_back(std::move(c));
      } catch (const std::bad_alloc&) {
        // Out of memory: this connection is closed, the service goes on.
      }
    }
  }

  // Adds the connections' descriptors to `fds`, in the order Serve expects their events.
  void Watch(std::vector<struct pollfd>* fds) const {
    for (const auto& c : conns_) fds->push_back({c->fd.get(), POLLIN, 0});
  }

  // How long poll may wait: until the earliest connection's time runs out, else without limit.
  int WaitMs() const {
    if (conns_.empty()) return -1;
    int64_t earliest = conns_.front()->deadline_ms;
    for (const auto& c : conns_) earliest = std::min(earliest, c->deadline_ms);
    return static_cast<int>(std::clamp<int64_t>(earliest - NowMs(), 0, kRequestTimeoutMs));
  }

  // Reads what arrived on the connections that `revents` (in Watch's order, unchanged since) marks, answers each
  // whole request and closes its connection, and closes those whose time ran out.
  void Serve(const struct pollfd* revents) {
    // Compacted in place: nothing is allocated here.
    size_t kept = 0;
    const int64_t now = NowMs();
    for (size_t i = 0; i < conns_.size(); ++i) {
      std::unique_ptr<Connection>& c = conns_[i];
      bool done = false;
      if (revents[i].revents != 0) done = !Receive(c.get());
      if (!done && now >= c->deadline_ms) done = true;
      if (done) continue;
      if (kept != i) conns_[kept] = std::move(c);
      ++kept;
    }
    conns_.resize(kept);
  }

 private:
  struct Connection {
    ScopedFd fd;
    lrpc::BudgetHold hold;  // this connection's place in its user's share
    uint32_t uid = 0;
    int64_t deadline_ms = 0;
    unsigned char request[8] = {};
    size_t received = 0;
  };

  // False when the connection is finished: answered, closed by the peer, or failed.
  static bool Receive(Connection* c) {
    ssize_t n;
    do {
      n = ::recv(c->fd.get(), c->request + c->received, sizeof(c->request) - c->received,
                 MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c->received += static_cast<size_t>(n);
    if (c->received < sizeof(c->request)) return true;
    unsigned char reply[4];
    PutLE32(reply, AnswerControl(c->request, c->uid));
    // Four bytes always fit an empty socket buffer; a peer that cannot take them has gone.
    ssize_t sent = ::send(c->fd.get(), reply, sizeof(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    return false;
  }

  static int64_t NowMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  lrpc::PeerBudget budget_;
  std::vector<std::unique_ptr<Connection>> conns_;
};

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const char* env_name = std::getenv("MORVASK_SERVICE_NAME");
  const char* env_ready = std::getenv("MORVASK_SERVICE_READY_FD");
  if (env_name == nullptr || env_ready == nullptr) {
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  std::string name = env_name;
  int ready_fd = std::atoi(env_ready);
  DWORD argc = static_cast<DWORD>(std::atoi(EnvOr("MORVASK_SERVICE_ARGC", "0").c_str()));
  std::vector<std::string> args = {name};
  for (DWORD i = 0; i < argc && i < 1024; ++i) {
    args.push_back(EnvOr(("MORVASK_SERVICE_ARG_" + std::to_string(i)).c_str(), ""));
  }
  // What the starter handed over is not for the service's own children.
  for (DWORD i = 0; i < argc && i < 1024; ++i) {
    ::unsetenv(("MORVASK_SERVICE_ARG_" + std::to_string(i)).c_str());
  }
  ::unsetenv("MORVASK_SERVICE_NAME");
  ::unsetenv("MORVASK_SERVICE_READY_FD");
  ::unsetenv("MORVASK_SERVICE_ARGC");
  ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);

  // An own-process service (and a driver's host program) runs the first entry whatever its
  // name; a shared process picks the entry by name.
  auto type = registry::GetDword(HKEY_LOCAL_MACHINE, KeyPath(name), "Type");
  const SERVICE_TABLE_ENTRYA* entry = nullptr;
  if (type && (*type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_DRIVER)) != 0) {
    entry = &table[0];
  } else {
    for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName != nullptr; ++e) {
      if (Lower(e->lpServiceName) == Lower(name)) {
        entry = e;
        break;
      }
    }
  }
  if (entry == nullptr || entry->lpServiceProc == nullptr) {
    ::close(ready_fd);
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  }

  // The status file may already say STOPPED while the process that said so still ends (its
  // ServiceMain has yet to return, its control socket is still there): a start in that time
  // was let through, and this process waits for the old one to let go of the service. The
  // starter gives up on it (and kills it) if that takes longer than a start may.
  service_files::ServiceLock service_lock;
  if (!service_files::EnsureDirectory() || !service_lock.AcquireWaiting(name)) {
    ::close(ready_fd);
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  int listen_fd = service_files::ListenControlSocket(name);
  if (listen_fd < 0) {
    uint32_t err = ErrorFromErrno(errno);
    ::close(ready_fd);
    return Fail(err);
  }
  Dispatcher* d = g_dispatcher;
  {
    MutexLock lock(&d->mu);
    d->name = name;
    d->active = true;
    d->stopped = false;
    d->handler_registered = false;
    d->handler = nullptr;
    d->handler_ex = nullptr;
    d->last = StatusRecord{};
    d->last.status.dwServiceType = type ? *type : SERVICE_WIN32_OWN_PROCESS;
    d->last.status.dwCurrentState = SERVICE_START_PENDING;
    d->last.pid = static_cast<uint32_t>(::getpid());
    service_files::WriteStatus(name, d->last);
  }
  if (::pipe2(d->wake, O_CLOEXEC) != 0 || ::pipe2(d->signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd);
    ::close(ready_fd);
    return Fail(ErrorFromErrno(errno));
  }
  g_signal_fd.store(d->signal_pipe[1]);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::string> main_args = args;
  std::thread main_thread([main_args, proc = entry->lpServiceProc]() mutable {
    std::vector<char*> argv;
    for (auto& a : main_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    proc(static_cast<DWORD>(main_args.size()), argv.data());
  });
  char ready_byte = 'R';
  WriteFully(ready_fd, &ready_byte, 1);
  ::close(ready_fd);

  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  ControlConnections connections;
  std::vector<struct pollfd> fds;
  // Room for every connection the shares allow: the loop below never allocates for them.
  fds.reserve(3 + ControlConnections::kMost);
  for (;;) {
    {
      MutexLock lock(&d->mu);
      if (d->stopped) break;
    }
    fds = {{listen_fd, POLLIN, 0}, {d->signal_pipe[0], POLLIN, 0}, {d->wake[0], POLLIN, 0}};
    connections.Watch(&fds);
    int n = ::poll(fds.data(), fds.size(), connections.WaitMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char buf[16];
      ssize_t ignored = ::read(d->wake[0], buf, sizeof(buf));
      (void)ignored;
    }
    if (fds[1].revents != 0) {
      char buf[16];
      ssize_t ignored = ::read(d->signal_pipe[0], buf, sizeof(buf));
      (void)ignored;
      DWORD accepted;
      {
        MutexLock lock(&d->mu);
        accepted = d->last.status.dwControlsAccepted;
      }
      DWORD control = (accepted & SERVICE_ACCEPT_STOP) != 0       ? SERVICE_CONTROL_STOP
                      : (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0 ? SERVICE_CONTROL_SHUTDOWN
                                                                  : 0;
      if (control != 0 && Admissible(control) == ERROR_SUCCESS) RunHandler(control);
    }
    connections.Serve(fds.data() + 3);
    if (fds[0].revents & POLLIN) connections.AcceptAll(listen_fd);
  }
  main_thread.join();
  g_signal_fd.store(-1);
  ::signal(SIGTERM, SIG_DFL);
  ::close(listen_fd);
  ::unlink(service_files::SocketPath(name).c_str());
  for (int* p : {d->wake, d->signal_pipe}) {
    ::close(p[0]);
    ::close(p[1]);
    p[0] = p[1] = -1;
  }
  {
    MutexLock lock(&d->mu);
    d->active = false;
    d->handler_registered = false;
  }
  service_lock.Release();
  ReapIfMarked(name);
  return 1;
}

namespace {
SERVICE_STATUS_HANDLE RegisterHandler(const char* name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handler_ex, void* context) {
  Dispatcher* d = g_dispatcher;
  MutexLock lock(&d->mu);
  if (!d->active) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (name == nullptr || Lower(name) != Lower(d->name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d->handler = handler;
  d->handler_ex = handler_ex;
  d->context = context;
  d->handler_registered = true;
  return &d->status_object;
}
}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return RegisterHandler(name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(const char* name,
                                                    LPHANDLER_FUNCTION_EX handler, void* context) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return RegisterHandler(name, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  Dispatcher* d = g_dispatcher;
  MutexLock lock(&d->mu);
  if (handle != &d->status_object || !d->active || !d->handler_registered) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
      status->dwCurrentState > SERVICE_PAUSED) {
    return Fail(ERROR_INVALID_DATA);
  }
  d->last.status = *status;
  d->last.pid = static_cast<uint32_t>(::getpid());
  if (!service_files::WriteStatus(d->name, d->last)) return Fail(ErrorFromErrno(errno));
  if (status->dwCurrentState == SERVICE_STOPPED && !d->stopped) {
    d->stopped = true;
    char byte = 1;
    WriteFully(d->wake[1], &byte, 1);
  }
  return 1;
}

// ---- Built-in libraries -----------------------------------------------------------------------
std::map<std::string, void*> Advapi32ServiceSymbols() {
  return {
      {"OpenSCManagerA", reinterpret_cast<void*>(&OpenSCManagerA)},
      {"CreateServiceA", reinterpret_cast<void*>(&CreateServiceA)},
      {"OpenServiceA", reinterpret_cast<void*>(&OpenServiceA)},
      {"CloseServiceHandle", reinterpret_cast<void*>(&CloseServiceHandle)},
      {"DeleteService", reinterpret_cast<void*>(&DeleteService)},
      {"QueryServiceStatus", reinterpret_cast<void*>(&QueryServiceStatus)},
      {"StartServiceA", reinterpret_cast<void*>(&StartServiceA)},
      {"ControlService", reinterpret_cast<void*>(&ControlService)},
      {"StartServiceCtrlDispatcherA", reinterpret_cast<void*>(&StartServiceCtrlDispatcherA)},
      {"RegisterServiceCtrlHandlerA", reinterpret_cast<void*>(&RegisterServiceCtrlHandlerA)},
      {"RegisterServiceCtrlHandlerExA", reinterpret_cast<void*>(&RegisterServiceCtrlHandlerExA)},
      {"SetServiceStatus", reinterpret_cast<void*>(&SetServiceStatus)},
  };
}

void RegisterServiceBuiltins() {
  RegisterBuiltinLibrary("ADVAPI32.DLL", Advapi32ServiceSymbols());
}

}  // namespace platform
