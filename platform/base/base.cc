#include "platform/base/base.h"
#include "platform/base/syscalls.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace platform {
namespace {

std::mutex g_root_mutex;
std::string* g_root = nullptr;  // set once by SetMachineRoot or on first use; never freed

std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

thread_local uint32_t t_last_error = ERROR_SUCCESS;

}  // namespace

std::string MachineRoot() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (g_root == nullptr) {
    const char* env = std::getenv("MORVASK_ROOT");
    g_root = new std::string(TrimTrailingSlashes(env != nullptr && *env != '\0' ? env
                                                                                : "/var/lib/morvask"));
  }
  return *g_root;
}

void SetMachineRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  std::string trimmed = TrimTrailingSlashes(root);
  if (g_root == nullptr) {
    g_root = new std::string(trimmed);
  } else {
    *g_root = trimmed;
  }
  setenv("MORVASK_ROOT", trimmed.c_str(), 1);
}

std::string MachinePath(std::string_view relative) {
  std::string path = MachineRoot();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (!relative.empty()) {
    path += '/';
    path.append(relative);
  }
  return path;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool ReadFully(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = sys::Write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void IgnoreBrokenPipes() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {
int g_termination_pipe[2] = {-1, -1};

void OnSigterm(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(g_termination_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}
}  // namespace

bool OnTerminationRequest(std::function<void()> handler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Only the signal handler's end stays non-blocking: the thread waits on the other.
  ::fcntl(fds[0], F_SETFL, 0);
  try {
    std::thread([read_fd = fds[0], handler = std::move(handler)] {
      for (;;) {
        char byte;
        ssize_t n = ::read(read_fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        handler();
      }
    }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    errno = EAGAIN;
    return false;
  }
  g_termination_pipe[0] = fds[0];
  g_termination_pipe[1] = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = OnSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_DIRECTORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform

namespace platform {

const char* SystemMessageText(uint32_t code) {
  // The system's own English texts for the codes the layers and their callers report.
  static const struct {
    uint32_t code;
    const char* text;
  } kMessages[] = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough storage is available to process this command."},
      {14, "Not enough storage is available to complete this operation."},
      {32, "The process cannot access the file because it is being used by another process."},
      {50, "The request is not supported."},
      {87, "The parameter is incorrect."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {126, "The specified module could not be found."},
      {127, "The specified procedure could not be found."},
      {183, "Cannot create a file when that file already exists."},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1078, "The name is already in use as either a service name or a service display name."},
      {1706, "The endpoint format is invalid."},
      {1720, "The endpoint cannot be created."},
      {1721, "Not enough resources are available to complete this operation."},
      {1722, "The RPC server is unavailable."},
      {1723, "The RPC server is too busy to complete this operation."},
      {1740, "The endpoint is a duplicate."},
  };
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

}  // namespace platform
