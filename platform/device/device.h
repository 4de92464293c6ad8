// User-mode access to devices of drivers that a host program serves over a socket, and the host
// side that serves them.
//
// A device named "\DosDevices\X" (opened as "\\.\X" or "\DosDevices\X") is served at the Unix
// stream socket $MORVASK_ROOT/run/device/X. One connection is one open handle. The host learns who
// opened it from the kernel (SO_PEERCRED): the peer's uid decides the access the device grants,
// the peer's pid is the process within which handle values are resolved.
//
// Wire (little-endian, each frame a u32 body length and the body; bodies at most kMaxFrame):
//   open     client -> host: u8 1, u32 desired access, u32 handle value
//   opened   host -> client: u8 2, i32 NTSTATUS
//   request  client -> host: u8 3, u32 id, u32 code, u32 input length, u32 output length,
//            u8 flags (bit 0: a descriptor rides along, SCM_RIGHTS), input, and for the direct
//            methods the output buffer's present content
//   cancel   client -> host: u8 4, u32 id (0: every request of the handle)
//   reply    host -> client: u8 5, u32 id, i32 NTSTATUS, u32 byte count, the output bytes
#ifndef PLATFORM_DEVICE_DEVICE_H_
#define PLATFORM_DEVICE_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/kernel/kernel.h"
#include "platform/sync/sync.h"

namespace platform {
namespace device {

inline constexpr uint32_t kMaxFrame = 64u << 20;

// Open flags.
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;

// The socket path of device link `name` ("X" of "\DosDevices\X").
std::string DeviceSocketPath(std::string_view name);

// The Win32 error of an NTSTATUS (RtlNtStatusToDosError): STATUS_SUCCESS -> ERROR_SUCCESS,
// STATUS_PENDING -> ERROR_IO_PENDING, STATUS_CANCELLED -> ERROR_OPERATION_ABORTED,
// STATUS_INVALID_PARAMETER -> ERROR_INVALID_PARAMETER, STATUS_BUFFER_TOO_SMALL ->
// ERROR_INSUFFICIENT_BUFFER, STATUS_ACCESS_DENIED -> ERROR_ACCESS_DENIED, ...; unknown failures
// give ERROR_MR_MID_NOT_FOUND as Windows does.
uint32_t Win32ErrorFromNtStatus(kernel::NTSTATUS status);

// ---- Client --------------------------------------------------------------------------------------

struct DeviceFile;
using DeviceHandle = DeviceFile*;
inline constexpr DeviceHandle INVALID_DEVICE_HANDLE = nullptr;

// An overlapped request's state (Internal = status, InternalHigh = byte count, as Windows keeps
// them). `hEvent` (optional, a sync-layer event) is reset when the request starts and set when it
// completes. The structure and the buffers must stay valid until the request completed.
struct OVERLAPPED {
  std::atomic<int32_t> Internal{0};
  std::atomic<uint32_t> InternalHigh{0};
  platform::HANDLE hEvent = nullptr;
  // The library's; do not touch.
  std::shared_ptr<void> pending_;
};

// Opens the device `name` ("\\.\X", "\DosDevices\X" or "\??\X") with `desired_access` (GENERIC_READ
// 0x80000000, GENERIC_WRITE 0x40000000 or FILE_* rights). FILE_FLAG_OVERLAPPED in `flags` lets the
// handle carry several requests at once; without it requests on the handle run one at a time, as
// on a synchronous Windows handle. On failure INVALID_DEVICE_HANDLE with the last error:
// ERROR_FILE_NOT_FOUND (no such device or no host serving it), ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME, another mapped status.
DeviceHandle CreateDeviceFile(std::string_view name, uint32_t desired_access, uint32_t flags = 0);

// The value the host knows this handle by within the calling process (what a control that names
// one of the caller's handles, such as an originator, carries); 0 for a bad handle.
uint32_t DeviceHandleValue(DeviceHandle handle);

// Sends a device control. Without `overlapped` it waits for the completion; true on success with
// *bytes_returned set (may be null), false with the last error (Win32ErrorFromNtStatus). With
// `overlapped` (REQUIRES: the handle was opened with FILE_FLAG_OVERLAPPED) it returns true when the
// request completed at once, else false with ERROR_IO_PENDING (or another error when it failed).
// Thread-safe.
bool DeviceIoControl(DeviceHandle handle, uint32_t code, const void* input, uint32_t input_size,
                     void* output, uint32_t output_size, uint32_t* bytes_returned,
                     OVERLAPPED* overlapped);

// The same, handing the host a file the caller opens itself, with its own rights: the Windows
// path `file_path` (mapped by the files layer) opened for reading, or with `for_writing` created or
// truncated for writing. The host never opens the path for the caller. ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED when the file cannot be opened.
bool DeviceIoControlWithFile(DeviceHandle handle, uint32_t code, const void* input,
                             uint32_t input_size, void* output, uint32_t output_size,
                             uint32_t* bytes_returned, std::string_view file_path,
                             bool for_writing);

// The result of an overlapped request: with `wait` it waits for the completion; without it, false
// with ERROR_IO_INCOMPLETE while it runs. True on success with *bytes; false with the request's
// error (ERROR_OPERATION_ABORTED when cancelled).
bool GetOverlappedResult(DeviceHandle handle, OVERLAPPED* overlapped, uint32_t* bytes, bool wait);

// Cancels every outstanding request of this handle (they complete with ERROR_OPERATION_ABORTED
// once the driver let them go). True unless the handle is bad.
bool CancelIo(DeviceHandle handle);

// Closes the handle: the host cleans it up (pending requests complete cancelled). Outstanding
// overlapped requests complete with ERROR_OPERATION_ABORTED. False for a bad handle.
bool CloseHandle(DeviceHandle handle);

// ---- Host ----------------------------------------------------------------------------------------
//
// Bounded resources: no local user can starve, freeze or crash a host.
// * Budgets per handle and per user (the uid SO_PEERCRED reports): each user other than root has a
//   share of open handles, of requests outstanding (pending in the driver or still running) and of
//   the bytes those requests and its partly received frames hold, and all such users together have
//   a share of each; root has shares of its own, so the local system account and the system's own
//   programs can always open the device and be served. A handle carries at most
//   `max_requests_per_handle` requests at once.
// * Over a share: a connection past the handle share is closed at once; a request past the
//   request or byte share completes with STATUS_INSUFFICIENT_RESOURCES without reaching the
//   driver; a frame past the byte share closes its connection. Others are not touched.
// * Memory follows what arrived: a frame's body grows as its bytes come; the output buffer of a
//   buffered control is never larger than what that control can ever return (`max_output`).
// * A connection whose open frame has not come within `open_timeout_ms` is closed.
// * Running out of memory serving one connection drops that connection; no exception leaves a
//   host thread. What a connection held is given back when it closes, and the memory goes back
//   to the system: Start sets the process's allocator to hand large buffers back when freed.
struct DeviceHostOptions {
  // The most output the control `code` can ever return, for the buffered controls (the host
  // allocates at most that, and the driver sees that output length, whatever the caller asked).
  // Empty: the caller's length.
  std::function<uint32_t(uint32_t code)> max_output;
  int open_timeout_ms = 5000;
  // Open handles: per user, all users together, and root's own share.
  unsigned max_handles_per_user = 64;
  unsigned max_handles_users = 768;
  unsigned max_handles = 1024;
  // Requests outstanding: per handle, per user, all users together.
  unsigned max_requests_per_handle = 64;
  unsigned max_requests_per_user = 256;
  unsigned max_requests_users = 1024;
  // Bytes held for requests and partly received frames: per user, all users together.
  // REQUIRES: max_bytes_per_user is at least three frames of kMaxFrame (a frame, its output and
  // the driver's copy).
  size_t max_bytes_per_user = 3 * size_t{kMaxFrame} + (8u << 20);
  size_t max_bytes_users = 512u << 20;
};

// Serves one device link over its socket. Not copyable.
class DeviceHost {
 public:
  DeviceHost() = default;
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  // Serves "\DosDevices\<name>" (the link must exist) at DeviceSocketPath(name): takes the
  // endpoint lock (a live host holding it: false with ERROR_ALREADY_EXISTS), replaces a stale
  // socket, listens and starts accepting. Each connection runs on a thread of its own; a request
  // that the driver pends never holds up other requests. At most `options.max_handles_users`
  // handles are served at once for the users other than root, `options.max_handles` for root (a
  // further connection is closed). A client that does not take its replies for 5 seconds loses
  // its connection, so it cannot hold up the thread that completes its request.
  bool Start(std::string_view name, DeviceHostOptions options = {});

  // Stops accepting, closes every connection (their handles are cleaned up and closed) and waits
  // for the connection threads. Idempotent.
  void Stop();

  // Open connections (tests).
  size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace device
}  // namespace platform

#endif  // PLATFORM_DEVICE_DEVICE_H_
