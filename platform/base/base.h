// The ground every platform layer stands on: the machine root that holds all machine state, and
// the Windows error codes that the layers report (the system's code compares against them, as it
// did against GetLastError()).
#ifndef PLATFORM_BASE_BASE_H_
#define PLATFORM_BASE_BASE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// ---- Machine root -------------------------------------------------------------------------------
// All machine state (registry hives, mapped drives, sockets, named objects) lives below one
// directory: $MORVASK_ROOT, default "/var/lib/morvask". Tests point it at a temporary directory.

// The machine root, without a trailing slash. Thread-safe.
std::string MachineRoot();

// Replaces the machine root for this process and its children (it also sets MORVASK_ROOT, so a
// program started from here sees the same root). Call before other threads use any layer.
void SetMachineRoot(const std::string& root);

// MachineRoot() + "/" + relative. `relative` uses '/' and must not climb out ("..").
std::string MachinePath(std::string_view relative);

// Creates `path` and its missing parents with `mode` (0700 by default: machine state is private).
// Returns false (errno set) when a component cannot be made.
bool MakeDirectories(const std::string& path, unsigned mode = 0700);

// ---- Whole reads and writes on descriptors ----------------------------------------------------
// Reads or writes exactly `size` bytes, retrying after interruptions and short transfers. False
// (errno set; 0 for an end of file before `size` bytes) when the descriptor fails or ends first.
// Blocking descriptors only: a non-blocking one that would block fails with EAGAIN.
bool ReadFully(int fd, void* data, size_t size);
bool WriteFully(int fd, const void* data, size_t size);
// WriteFully for a socket: a peer that has gone gives false with EPIPE, never SIGPIPE (a process
// that ignores SIGPIPE can still be hosting a library whose caller did not).
bool SendFully(int fd, const void* data, size_t size);

// ---- Program start ------------------------------------------------------------------------------
// Every program calls this first thing in main: a peer that hangs up on a socket or pipe must
// cost the program a failed write (EPIPE), never its life. Async-signal-safe.
void IgnoreBrokenPipes();

// Runs `handler` on a thread of this layer each time the process gets SIGTERM (what a system
// shutdown or a service manager sends first), so that a daemon ends as its own stop does. False
// (errno set) when the handler or its thread cannot be set up. Call once, before other threads
// depend on SIGTERM's disposition.
bool OnTerminationRequest(std::function<void()> handler);

// ---- Windows error codes ------------------------------------------------------------------------
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t NO_ERROR = 0;  // the same value, as the service functions name it
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_INVALID_DRIVE = 15;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t WAIT_TIMEOUT_ERROR = 258;  // ERROR_WAIT_TIMEOUT's value, WAIT_TIMEOUT's too
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_CANTREAD = 1012;
inline constexpr uint32_t ERROR_CANTWRITE = 1013;
inline constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_DUPLICATE_SERVICE_NAME = 1078;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t ERROR_BAD_IMPERSONATION_LEVEL = 1346;

// The calling thread's last error, as GetLastError()/SetLastError() kept it. Layers set it where
// the Windows function they stand for did; a result code is still returned where one exists.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// Maps an errno value to the closest Windows error code (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
uint32_t ErrorFromErrno(int errno_value);

// The system's message text for a Win32 or RPC error code, as FormatMessage gave it from the
// system's message table, without its final line end ("Access is denied." for 5); nullptr when
// the table has no message for the code. The texts are static. Thread-safe.
const char* SystemMessageText(uint32_t code);

}  // namespace platform

#endif  // PLATFORM_BASE_BASE_H_
