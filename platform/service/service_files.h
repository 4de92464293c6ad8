// Private to the service layer: the per-service files below $MORVASK_ROOT/run/services/.
//   <name>.status  the last reported SERVICE_STATUS and the service process id (fixed layout,
//                  little-endian, replaced atomically; readable by everybody)
//   <name>.lock    POSIX-locked by the service process for its lifetime (owner-only, 0600)
//   <name>.start   locked (open-file lock) by the StartServiceA that is launching it (0600)
// The lock files are owner-only: whoever can open a file can hold a lock on it, and a user who
// held one of these could keep a service from starting.
//   <name>.sock    the service process's control socket
//   <name>.log     standard output and error of the service process
// <name> is the service name in lower case with every byte outside [a-z0-9._-] written as %XX,
// or "h-" and a 64-bit hash of it when the socket path would not fit a socket address.
#ifndef PLATFORM_SERVICE_SERVICE_FILES_H_
#define PLATFORM_SERVICE_SERVICE_FILES_H_

#include <cstdint>
#include <string>

#include "platform/base/coding.h"
#include "platform/base/scoped_fd.h"
#include "platform/service/service.h"

namespace platform {
namespace service_files {

// Creates run/services (0755). False with errno set.
bool EnsureDirectory();

std::string SocketPath(const std::string& name);
std::string LogPath(const std::string& name);

struct StatusRecord {
  SERVICE_STATUS status;
  uint32_t pid = 0;
};

// The status file; false when it is missing or malformed.
bool ReadStatus(const std::string& name, StatusRecord* record);
// Replaces the status file (temporary file and rename). False with errno set.
bool WriteStatus(const std::string& name, const StatusRecord& record);
// Removes the status, socket and log files of a service that does not run.
void RemoveFiles(const std::string& name);

// Whether the process that holds the service's lock lives (`pid` is this process: true). A caller
// that may not open the lock file (it is owner-only) gets true: the status file stands.
bool ServiceProcessAlive(const std::string& name, uint32_t pid);
// Whether a StartServiceA is launching the service.
bool StartInProgress(const std::string& name);

// The start lock: held by one starter at a time (also among threads of one process).
class StartLock {
 public:
  StartLock() = default;
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  // False when another starter holds it or the file cannot be opened.
  bool Acquire(const std::string& name);

 private:
  ScopedFd fd_;
};

// The service process's lock, released when the process ends.
class ServiceLock {
 public:
  ServiceLock() = default;
  ~ServiceLock() { Release(); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  // False when another process holds it or the file cannot be opened.
  bool Acquire(const std::string& name);
  // The same, but waits while another process holds it. False when the file cannot be opened.
  bool AcquireWaiting(const std::string& name);
  void Release();

 private:
  ScopedFd fd_;
};

// A listening control socket (mode 0666: the service checks each peer). -1 with errno set.
int ListenControlSocket(const std::string& name);

}  // namespace service_files
}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_FILES_H_
