// Kernel support: the I/O manager (drivers, devices and symbolic links, file objects, I/O request
// packets with completion, pending and cancel) and the hosting of drivers by a program or a test.
#ifndef PLATFORM_KERNEL_IO_MANAGER_H_
#define PLATFORM_KERNEL_IO_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/levels.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/status.h"

namespace platform {
namespace kernel {

// ---- I/O manager --------------------------------------------------------------------------------
// Drivers, their devices and symbolic links, file objects (one per open handle) and I/O request
// packets with completion, pending and cancel, as the policy store's frame uses them. A host (the
// device's socket server, or a test in-process) opens handles with IoOpenDevice, sends requests
// with IoStartDeviceControl and closes handles with IoCloseHandle; the driver's dispatch routines
// run on the host's calling thread. One I/O manager per process; every function is thread-safe.

inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3u);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
inline constexpr bool NT_ERROR(NTSTATUS status) {
  return (static_cast<uint32_t>(status) >> 30) == 3;
}

inline constexpr uint32_t MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
// A request completed while its cancel routine is still set.
inline constexpr uintptr_t kViolationCompletedWithCancelRoutine = 0x1008;

// Access rights of file objects.
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr uint32_t GENERIC_READ_ACCESS = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE_ACCESS = 0x40000000u;
inline constexpr uint32_t GENERIC_ALL_ACCESS = 0x10000000u;

// Device types and control codes.
inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t METHOD_IN_DIRECT = 1;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t METHOD_NEITHER = 3;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
inline constexpr uint32_t FILE_READ_ACCESS = 1;
inline constexpr uint32_t FILE_WRITE_ACCESS = 2;
constexpr uint32_t CTL_CODE(uint32_t device_type, uint32_t function, uint32_t method,
                            uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t IoctlMethod(uint32_t code) { return code & 3; }
constexpr uint32_t IoctlFunction(uint32_t code) { return (code >> 2) & 0xFFF; }
constexpr uint32_t IoctlAccess(uint32_t code) { return (code >> 14) & 3; }

// Major function codes.
inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
inline constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
inline constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr uint32_t DO_DEVICE_INITIALIZING = 0x80;

// Doubly linked lists, as drivers keep them.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct IrpState;
struct FileState;

using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using DRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using DRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);
using DRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, std::u16string_view registry_path);

struct DRIVER_OBJECT {
  DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  DRIVER_UNLOAD DriverUnload;
  DEVICE_OBJECT* DeviceObject;  // the driver's first device (the policy store makes one)
};

// One access-allowed entry of a device's access list. Subjects are SID texts: "S-1-1-0"
// (Everyone), "S-1-5-32-544" (Administrators), "S-1-5-18" (SYSTEM).
struct ACCESS_ALLOWED_ACE {
  std::string Sid;
  uint32_t Mask;
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  void* DeviceExtension;  // zeroed, from non-paged pool
  uint32_t DeviceType;
  uint32_t Flags;
  bool Exclusive;
  // The default access list: SYSTEM and Administrators all access, Everyone read, write and
  // execute. A driver may change masks (in place) before clearing DO_DEVICE_INITIALIZING.
  std::vector<ACCESS_ALLOWED_ACE> Dacl;
  std::u16string Name;
};

// One open handle of a device. The requestor fields come from the host (for the socket host: the
// peer's kernel credentials), never from what a client says about itself.
struct FILE_OBJECT {
  DEVICE_OBJECT* DeviceObject;
  uint32_t GrantedAccess;
  void* FsContext;  // the driver's
  uint32_t RequestorProcess;
  uint32_t RequestorUid;
  bool RequestorPrivileged;  // SYSTEM or an administrator
  FileState* state_;         // the I/O manager's
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  uintptr_t Information;
};

// The caller's buffer of a direct-method request, mapped for the driver. The memory belongs to the
// caller and may change under the driver (another thread of the caller) while the request runs.
struct MDL {
  void* Address;
  uint32_t ByteCount;
};
// The system address of `mdl`'s buffer.
inline void* MmGetSystemAddressForMdlSafe(MDL* mdl, int /*priority*/) {
  return mdl != nullptr ? mdl->Address : nullptr;
}
inline constexpr int NormalPagePriority = 16;

struct IO_STACK_LOCATION {
  uint8_t MajorFunction;
  FILE_OBJECT* FileObject;
  DEVICE_OBJECT* DeviceObject;
  struct {
    struct {
      uint32_t OutputBufferLength;
      uint32_t InputBufferLength;
      uint32_t IoControlCode;
    } DeviceIoControl;
  } Parameters;
};

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  // Buffered requests: one system buffer of max(input, output) bytes holding the input, whose
  // first IoStatus.Information bytes go back to the caller. Direct requests: the input here too.
  void* SystemBuffer;
  MDL* MdlAddress;  // direct requests with an output buffer
  bool Cancel;
  KIRQL CancelIrql;
  bool PendingReturned;
  std::atomic<DRIVER_CANCEL> CancelRoutine;
  LIST_ENTRY ListEntry;  // for the driver that owns the request (a queue of pending requests)
  void* DriverContext[4];
  // A file descriptor the caller passed with the request (its own open file), or -1. The I/O
  // manager closes it when the request completes; see IoReadPassedFile / IoWritePassedFile.
  int PassedFile;
  IO_STACK_LOCATION Stack;
  IrpState* state_;  // the I/O manager's
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack; }
inline void IoMarkIrpPending(IRP* irp) { irp->PendingReturned = true; }
// Sets the request's cancel routine (nullptr clears it); returns the previous one. Atomic: of a
// completer clearing it and IoCancelIrp taking it, exactly one gets the routine.
inline DRIVER_CANCEL IoSetCancelRoutine(IRP* irp, DRIVER_CANCEL routine) {
  return irp->CancelRoutine.exchange(routine);
}

// The system's cancel spin lock, held when a cancel routine is called; the routine releases it
// with IoReleaseCancelSpinLock(irp->CancelIrql).
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// Marks `irp` cancelled and calls its cancel routine when one is set. True when a routine was
// called. REQUIRES: the request is not completed (hosts use IoCancelRequest, which ensures it).
bool IoCancelIrp(IRP* irp);

// Completes `irp`: for buffered requests that did not fail, the first IoStatus.Information bytes of
// the system buffer go back to the caller; the caller's completion runs; the request is freed.
// Completing twice is a bug check (MULTIPLE_IRP_COMPLETE_REQUESTS), and so is completing a request
// whose cancel routine is still set. Up to DISPATCH_LEVEL.
void IoCompleteRequest(IRP* irp, int priority_boost);
inline constexpr int IO_NO_INCREMENT = 0;

// Calls the driver's dispatch routine of the request's major function. STATUS_PENDING means the
// driver marked it pending and completes it later.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);

// Creates a device named `name` ("\Device\X"; empty: unnamed) with a zeroed extension of
// `extension_size` bytes and DO_DEVICE_INITIALIZING set; the first device of a driver becomes its
// DeviceObject. STATUS_OBJECT_NAME_COLLISION when the name exists, STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extension_size, std::u16string_view name,
                        uint32_t device_type, uint32_t characteristics, bool exclusive,
                        DEVICE_OBJECT** device);
// Removes the device's name and frees it once its last file object is gone. REQUIRES: no request
// of the device is outstanding.
void IoDeleteDevice(DEVICE_OBJECT* device);
// Links "\DosDevices\X" (also reachable as "\??\X" and, from user mode, "\\.\X") to a device.
NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view device_name);
NTSTATUS IoDeleteSymbolicLink(std::u16string_view link);
// The device the shutdown of the system (IoShutdownSystem) sends IRP_MJ_SHUTDOWN to.
NTSTATUS IoRegisterShutdownNotification(DEVICE_OBJECT* device);
void IoUnregisterShutdownNotification(DEVICE_OBJECT* device);

// Opens a kernel handle to the device `name` for a driver (kernel requestor, all access granted);
// STATUS_OBJECT_NAME_NOT_FOUND when no such device exists. Release *file with ObDereferenceObject.
NTSTATUS IoGetDeviceObjectPointer(std::u16string_view name, uint32_t desired_access,
                                  FILE_OBJECT** file, DEVICE_OBJECT** device);
void ObDereferenceObject(FILE_OBJECT* file);
// Builds a device-control request from a driver to `device` (buffered copies; the output goes to
// `output` on completion); `event` is set and `io_status` filled on completion. nullptr when
// memory runs out. Send it with IoCallDriver.
IRP* IoBuildDeviceIoControlRequest(uint32_t code, DEVICE_OBJECT* device, const void* input,
                                   uint32_t input_length, void* output, uint32_t output_length,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* io_status);

// The file object that the requestor's handle value `handle` names in the requestor's own process
// (the process of `irp`'s file object), referenced; release it with ObDereferenceObject.
// STATUS_INVALID_HANDLE when the process has no such handle.
NTSTATUS ObReferenceFileObjectByHandle(IRP* irp, uint32_t handle, FILE_OBJECT** file);

// Reads the whole passed file from its start (at most `limit` bytes; STATUS_BUFFER_OVERFLOW past
// it). STATUS_INVALID_HANDLE when none was passed; STATUS_UNSUCCESSFUL on a read error.
NTSTATUS IoReadPassedFile(IRP* irp, size_t limit, std::vector<uint8_t>* data);
// Replaces the passed file's content with `data` and writes it to disk.
NTSTATUS IoWritePassedFile(IRP* irp, const void* data, size_t size);
// Whether the passed file is the file that `device_path` (toDevicePath's form) names now: the
// caller proved it could open that file itself. STATUS_SUCCESS; STATUS_INVALID_HANDLE when no file
// was passed; STATUS_ACCESS_DENIED when they differ or the path maps nowhere.
NTSTATUS IoPassedFileMatches(IRP* irp, std::u16string_view device_path);

// ---- Hosting drivers ----------------------------------------------------------------------------
// Loads a driver: makes its driver object and calls `entry` with `registry_path`. On failure the
// driver object is freed and the entry's status returned.
NTSTATUS IoLoadDriver(DRIVER_INITIALIZE entry, std::u16string_view registry_path,
                      DRIVER_OBJECT** driver);
// Sends IRP_MJ_SHUTDOWN to every registered device and waits for each (a system shutdown).
void IoShutdownSystem();
// Calls the driver's unload routine and frees the driver object. REQUIRES: every handle of its
// devices is closed.
void IoUnloadDriver(DRIVER_OBJECT* driver);

// Who opens a handle.
struct IoRequestor {
  uint32_t process = 0;  // handle values are resolved within one process
  uint32_t uid = 0;
  bool privileged = false;
};

// Opens a handle to `name` ("\Device\X", "\DosDevices\X", "\??\X" or "\\.\X") with
// `desired_access` (generic bits mapped) checked against the device's access list for the
// requestor (Everyone; Administrators and SYSTEM when privileged; SYSTEM for uid 0), then sends
// IRP_MJ_CREATE. `handle_value` is the value the requestor's process knows the handle by (for
// ObReferenceFileObjectByHandle); 0 means none. Failures: STATUS_OBJECT_NAME_NOT_FOUND,
// STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_COLLISION (the process already has that value),
// STATUS_DELETE_PENDING (the device is being deleted), the driver's create status.
NTSTATUS IoOpenDevice(std::u16string_view name, uint32_t desired_access,
                      const IoRequestor& requestor, uint32_t handle_value, FILE_OBJECT** file);

// Completion of a host's request: the final status and byte count. Buffered output has been copied
// to the caller's output buffer before it runs. Runs exactly once, on whatever thread completes.
using IoCompletion = std::function<void(NTSTATUS status, uintptr_t information)>;

// Starts a device control on the handle. `output` must stay valid until the completion ran (the
// driver writes direct output into it, buffered output is copied there). `passed_file` is a
// descriptor handed to the driver (owned by the request from here on), or -1. The handle's access
// must cover the code's access bits, else the request completes with STATUS_ACCESS_DENIED without
// reaching the driver. Returns the request's number for IoCancelRequest; `done` may already have
// run when this returns.
uint64_t IoStartDeviceControl(FILE_OBJECT* file, uint32_t code, const void* input,
                              uint32_t input_length, void* output, uint32_t output_length,
                              int passed_file, IoCompletion done);
// The same, waiting for the completion; returns the status, *information the byte count.
NTSTATUS IoDeviceControl(FILE_OBJECT* file, uint32_t code, const void* input,
                         uint32_t input_length, void* output, uint32_t output_length,
                         uintptr_t* information, int passed_file = -1);
// Cancels request `id` of the handle if it is still outstanding (CancelIoEx); true when a cancel
// routine was called.
bool IoCancelRequest(FILE_OBJECT* file, uint64_t id);
// Cancels every outstanding request of the handle (CancelIo).
void IoCancelFileRequests(FILE_OBJECT* file);
// Closes the handle: IRP_MJ_CLEANUP, then outstanding requests are cancelled; IRP_MJ_CLOSE follows
// when the last request has completed. `file` must not be used afterwards.
void IoCloseHandle(FILE_OBJECT* file);
// Requests of the handle not yet completed (tests).
size_t IoOutstandingRequests(FILE_OBJECT* file);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_IO_MANAGER_H_
