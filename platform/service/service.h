// Services: the service database, starting and controlling service processes, and the
// dispatcher and control handler inside a service process.
//
// Database. A service is the registry key HKLM "SYSTEM\CurrentControlSet\Services\<name>" with
// the values Type, Start, ErrorControl (REG_DWORD), ImagePath (REG_EXPAND_SZ), DisplayName and
// ObjectName (REG_SZ), and DependOnService (REG_MULTI_SZ) when given. Names compare without
// regard to case. Passwords are never stored.
//
// Status. Each service's current SERVICE_STATUS lives in $MORVASK_ROOT/run/services/ so any
// process can query it; the service process holds a lock there for its lifetime, so a process
// that died without reporting STOPPED is seen as stopped (exit code ERROR_PROCESS_ABORTED).
//
// Starting. StartServiceA runs the image path as a new process in its own session (never a
// shell): a quoted path is taken up to its closing quote, an unquoted one up to the first blank
// (unless the whole image path, blanks and all, names a file: a bare program path), and the rest
// are its arguments; a Windows path ("C:\...") is mapped by the files layer. The process gets
// a clean environment (PATH, HOME, the MORVASK_* settings and sanitizer options of the starter),
// standard input from /dev/null, standard output and error appended to run/services/<name>.log,
// and the service name through MORVASK_SERVICE_NAME. StartServiceA
// returns once the process's dispatcher has connected and ServiceMain runs (status
// START_PENDING or later), or fails when the process ends or does not connect within 30 s.
//
// Driver services (SERVICE_KERNEL_DRIVER) are started the same way: their image is the program
// that hosts the driver, and it runs the dispatcher like any service.
//
// Controls travel to the service process over a Unix socket in run/services/; SIGTERM to a
// service process counts as SERVICE_CONTROL_STOP (SERVICE_CONTROL_SHUTDOWN when the service
// accepts only that): the dispatcher owns SIGTERM while it runs. The service process accepts
// stop, pause, continue and shutdown only from an administrator (platform/security
// IsAdministrator) or its own user, checked from the socket's kernel credentials; interrogate and
// user-defined controls from anybody.
//
// Privileges. Opening the manager with SC_MANAGER_CREATE_SERVICE or SC_MANAGER_LOCK, or a
// service with rights to change, start, stop, pause or delete it, needs an administrator as the
// calling thread's principal; otherwise ERROR_ACCESS_DENIED.
//
// Every function is thread-safe. Handles may be used from any thread of the process that opened
// them.
#ifndef PLATFORM_SERVICE_SERVICE_H_
#define PLATFORM_SERVICE_SERVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/base.h"

namespace platform {

using DWORD = uint32_t;
using BOOL = int;

struct ScHandleObject;
using SC_HANDLE = ScHandleObject*;
struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;

// ---- Access rights ------------------------------------------------------------------------------
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD SERVICE_DELETE = 0x10000;  // the standard DELETE right

// ---- Types, start types, error control ----------------------------------------------------------
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_WIN32 = 0x30;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_DRIVER = 0x0B;
inline constexpr DWORD SERVICE_TYPE_ALL = 0x13F;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// ---- States, accepted controls, controls --------------------------------------------------------
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACTIVE = 1;
inline constexpr DWORD SERVICE_INACTIVE = 2;
inline constexpr DWORD SERVICE_STATE_ALL = 3;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;


// ---- Records ------------------------------------------------------------------------------------
struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// The configuration as QueryServiceConfigA gives it (texts instead of the caller's buffer).
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::string lpBinaryPathName;
  std::string lpLoadOrderGroup;
  DWORD dwTagId = 0;
  std::vector<std::string> lpDependencies;
  std::string lpServiceStartName;
  std::string lpDisplayName;
};

struct ENUM_SERVICE_STATUSA {
  std::string lpServiceName;
  std::string lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, void* event_data,
                                        void* context);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// ---- The service control manager ----------------------------------------------------------------
// Opens the local manager (`machine` null, "" or "." / "\\." ; `database` null or
// "ServicesActive"). Null with ERROR_ACCESS_DENIED for rights the caller lacks (see Privileges),
// ERROR_INVALID_NAME for another machine or database.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);

// Adds a service and opens it with `access`. Needs SC_MANAGER_CREATE_SERVICE. `start_name` must
// be null, "LocalSystem" or ".\LocalSystem" (services run as root; ERROR_INVALID_SERVICE_ACCOUNT
// otherwise); `password` is ignored and never stored. `dependencies` is a list of names, each
// NUL-ended, ended by an empty one (may be null). Errors: ERROR_SERVICE_EXISTS,
// ERROR_DUPLICATE_SERVICE_NAME (the display name is another service's name or display name),
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_INVALID_NAME (empty, over 256 characters, or holding
// '/' or '\'), ERROR_INVALID_PARAMETER (no image path, unknown type, start or error control),
// ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE; registry errors as they come.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name,
                         DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const char* binary_path, const char* load_order_group, DWORD* tag_id,
                         const char* dependencies, const char* start_name, const char* password);

// Opens a service. ERROR_SERVICE_DOES_NOT_EXIST, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
// ERROR_INVALID_NAME.
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);

// Releases a handle of either kind. FALSE with ERROR_INVALID_HANDLE for an unknown one.
BOOL CloseServiceHandle(SC_HANDLE handle);

// Removes the service (needs DELETE): at once when it is stopped, else it is marked and goes when
// it stops; a second call meanwhile gives ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);

// The current status (needs SERVICE_QUERY_STATUS).
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// The stored configuration (needs SERVICE_QUERY_CONFIG).
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config);

// Every service whose type shares a bit with `service_type` and whose state matches `state`
// (SERVICE_ACTIVE, SERVICE_INACTIVE or SERVICE_STATE_ALL), in name order (needs
// SC_MANAGER_ENUMERATE_SERVICE).
BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD state,
                         std::vector<ENUM_SERVICE_STATUSA>* services);

// Starts a service (needs SERVICE_START); `argv` (argc texts) reach ServiceMain after the service
// name. Errors: ERROR_SERVICE_ALREADY_RUNNING (also while another start is under way),
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_FILE_NOT_FOUND /
// ERROR_ACCESS_DENIED / ERROR_BAD_PATHNAME for the image, ERROR_PROCESS_ABORTED (the process
// ended before its dispatcher connected), ERROR_SERVICE_REQUEST_TIMEOUT (it did not connect in
// time; it is then killed).
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);

// Test seams: a hook runs at its point inside this process's calls, so that a test can hold the
// call there while a service process runs ahead:
//   kLaunched    in StartServiceA, right after the service process was launched and before the
//                call waits for its dispatcher;
//   kStatusRead  in every status query, after the status file was read and before the query
//                looks whether the process that wrote it still lives.
// A hook may call the service functions; it then runs again inside them, and guards against that
// itself. An empty function removes it. Thread-safe.
enum class ServiceHookPoint { kLaunched = 0, kStatusRead = 1 };
void SetServiceHookForTesting(ServiceHookPoint point, std::function<void()> hook);

// Sends a control and returns the status after the handler ran. Needs SERVICE_STOP for stop,
// SERVICE_PAUSE_CONTINUE for pause and continue, SERVICE_INTERROGATE for interrogate,
// SERVICE_USER_DEFINED_CONTROL for 128..255; shutdown needs an administrator (on Windows only the
// system sends it). Errors: ERROR_SERVICE_NOT_ACTIVE, ERROR_INVALID_SERVICE_CONTROL (not
// accepted, or an unknown control), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start or stop pending),
// ERROR_SERVICE_REQUEST_TIMEOUT (no answer in 30 s), ERROR_ACCESS_DENIED, or what a handler-ex
// returned.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// ---- Inside the service process -----------------------------------------------------------------
// Connects to the manager and runs the service of `table` that the manager started (for an
// own-process service, the first entry): takes the service's lock (waiting while an earlier
// process of the service, which has reported it stopped, still ends), opens its control socket,
// runs its ServiceMain on a new thread with (name, start arguments...), and serves controls on
// the calling thread, calling the handler there, until the service reports SERVICE_STOPPED;
// then waits for ServiceMain to return and returns TRUE. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as a service,
// ERROR_SERVICE_ALREADY_RUNNING when the service's lock cannot be taken, ERROR_INVALID_PARAMETER
// for an empty table. REQUIRES: called once, on the main thread.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Register the control handler of the service this process runs; the handle is what
// SetServiceStatus takes. Null with ERROR_SERVICE_NOT_IN_EXE outside a dispatcher, or
// ERROR_SERVICE_DOES_NOT_EXIST for another service name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(const char* name,
                                                    LPHANDLER_FUNCTION_EX handler, void* context);

// Publishes the service's status. FALSE with ERROR_INVALID_HANDLE or ERROR_INVALID_DATA (a state
// outside 1..7). Reporting SERVICE_STOPPED lets the dispatcher return.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- Built-in libraries -----------------------------------------------------------------------
// The service functions by their Windows export names ("OpenSCManagerA", "SetServiceStatus", ...),
// for the loader's built-in "ADVAPI32.DLL". RegisterServiceBuiltins() registers it. Windows 9x's
// KERNEL32 "RegisterServiceProcess" is the loader's own built-in (platform/loader/loader.h).
std::map<std::string, void*> Advapi32ServiceSymbols();
void RegisterServiceBuiltins();

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_H_
