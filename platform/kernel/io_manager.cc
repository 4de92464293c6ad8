// The I/O manager: devices, links, file objects and request packets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "platform/base/mutex.h"
#include "platform/kernel/files.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/pool.h"

namespace platform {
namespace kernel {

// Carries request packets between callers and driver dispatch routines, and keeps the tables of
// devices, links and handles that lead to them. A packet starts in NewIrp, reaches the driver
// through IoCallDriver and ends in IoCompleteRequest, which delivers the results and drops
// references; create, cleanup, close and shutdown packets are waited for in SendAndWait. Reference
// counts on packets and file objects let cancelling, closing and completing overlap. The mutex in
// IoManager guards the tables and the file counts and is not held while driver code runs. A
// separate spin lock covers the hand-over to cancel routines.
struct IrpState {
  uint64_t id = 0;
  FILE_OBJECT* file = nullptr;  // the handle it was sent on (holds a reference), or none
  bool buffered = false;
  void* user_output = nullptr;
  uint32_t output_length = 0;
  MDL mdl{};
  std::vector<uint8_t> system_buffer;
  IoCompletion done;
  KEVENT* event = nullptr;
  IO_STATUS_BLOCK* io_status = nullptr;
  std::atomic<bool> completed{false};
  std::atomic<int> refs{1};  // the completion's, plus one per canceller looking at it
};

// The counts, the closing flag and the map are used under IoManager::mu once the file is open.
// Requests are kept by id, so a late cancel of a finished request finds nothing instead of
// following a stale pointer.
struct FileState {
  uint32_t handle_value = 0;
  bool kernel_handle = false;
  int refs = 1;  // the handle's, plus one per outstanding request
  bool closing = false;
  std::map<uint64_t, IRP*> outstanding;
};

namespace {

// Keeps a deleted device alive while files are open on it. Whichever of IoDeleteDevice,
// ReleaseFile or a failed open first sees deleted set and open_files at 0 erases the record and
// frees the device, so that happens once.
struct DeviceRecord {
  DEVICE_OBJECT* device = nullptr;
  int open_files = 0;
  bool deleted = false;
};

struct IoManager {
  Mutex mu;
  std::map<std::u16string, DEVICE_OBJECT*> devices GUARDED_BY(mu);  // upper-cased name
  // Holds unnamed devices too, which have no entry in devices, and keeps a deleted device until
  // its last file is gone.
  std::map<DEVICE_OBJECT*, DeviceRecord> records GUARDED_BY(mu);
  std::map<std::u16string, std::u16string> links GUARDED_BY(mu);  // upper-cased link -> device
  std::vector<DEVICE_OBJECT*> shutdown_devices GUARDED_BY(mu);
  std::map<std::pair<uint32_t, uint32_t>, FILE_OBJECT*> handles GUARDED_BY(mu);  // (process, value)
  // Starts at 1, so an id of 0 marks a packet that was never entered in a file's outstanding map.
  uint64_t next_id GUARDED_BY(mu) = 1;
};

IoManager& Io() {
  // Allocated once and not deleted, so the tables stay usable while other static objects are
  // destroyed at exit.
  static IoManager* io = new IoManager;
  return *io;
}

KSPIN_LOCK& CancelLock() {
  // The static initializer runs once even when several threads arrive together, so nobody sees the
  // lock before KeInitializeSpinLock has run.
  static KSPIN_LOCK* lock = [] {
    auto* l = new KSPIN_LOCK;
    KeInitializeSpinLock(l);
    return l;
  }();
  return *lock;
}

std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  // Only a to z are folded, so names that differ in the case of other letters, such as accented
  // ones, remain different keys.
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
  // The text must be longer than the prefix: "\DEVICE\" with nothing after it does not match.
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The device name a handle name stands for ("" when none).
std::u16string ResolveNameLocked(IoManager& io, std::u16string_view name) REQUIRES(io.mu) {
  std::u16string upper = Upper(name);
  if (StartsWith(upper, u"\\DEVICE\\")) return upper;
  std::u16string link;
  if (StartsWith(upper, u"\\DOSDEVICES\\")) {
    link = upper;
  } else if (StartsWith(upper, u"\\??\\")) {
    link = u"\\DOSDEVICES\\" + upper.substr(4);
  } else if (StartsWith(upper, u"\\\\.\\")) {
    link = u"\\DOSDEVICES\\" + upper.substr(4);
  } else {
    return std::u16string();
  }
  auto it = io.links.find(link);
  // The target is stored as the driver wrote it, so it is upper-cased here to match the keys of
  // devices. It is not resolved again, so a link to another link finds no device.
  return it == io.links.end() ? std::u16string() : Upper(it->second);
}

uint32_t MapGeneric(uint32_t access) {
  // The generic bits are removed first and replaced by the file rights they stand for, since the
  // access entries are compared bit by bit with specific rights.
  uint32_t out = access & ~(GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS | GENERIC_ALL_ACCESS |
                            0x20000000u);
  if (access & GENERIC_READ_ACCESS) out |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE_ACCESS) out |= FILE_GENERIC_WRITE;
  if (access & 0x20000000u) out |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL_ACCESS) out |= FILE_ALL_ACCESS;
  return out;
}

uint32_t GrantedFor(const DEVICE_OBJECT* device, const IoRequestor& who) {
  uint32_t granted = 0;
  for (const auto& ace : device->Dacl) {
    // Masks of all matching entries are added up. Everyone (S-1-1-0) matches each requestor,
    // Administrators (S-1-5-32-544) needs the privileged flag, and Local System (S-1-5-18) needs
    // that flag or uid 0.
    bool applies = ace.Sid == "S-1-1-0" || (who.privileged && ace.Sid == "S-1-5-32-544") ||
                   ((who.privileged || who.uid == 0) && ace.Sid == "S-1-5-18");
    if (applies) granted |= ace.Mask;
  }
  return granted;
}

void FreeFileObject(FILE_OBJECT* file) {
  delete file->state_;
  delete file;
}

// Drops one reference of a file object; the last one sends IRP_MJ_CLOSE and frees it.
void ReleaseFile(FILE_OBJECT* file);

IRP* NewIrp(uint8_t major, FILE_OBJECT* file, DEVICE_OBJECT* device) {
  IRP* irp = new IRP();
  irp->IoStatus = {STATUS_SUCCESS, 0};
  irp->SystemBuffer = nullptr;
  irp->MdlAddress = nullptr;
  irp->Cancel = false;
  irp->CancelIrql = PASSIVE_LEVEL;
  irp->PendingReturned = false;
  irp->CancelRoutine.store(nullptr);
  InitializeListHead(&irp->ListEntry);
  for (auto& c : irp->DriverContext) c = nullptr;
  // 0 is a valid descriptor, so "no file" has to be -1; otherwise DropIrp would close descriptor
  // 0.
  irp->PassedFile = -1;
  irp->Stack = IO_STACK_LOCATION{};
  irp->Stack.MajorFunction = major;
  irp->Stack.FileObject = file;
  irp->Stack.DeviceObject = device;
  // The state starts with one reference, which IoCompleteRequest drops. Its file stays null here,
  // so completing a create, cleanup or close packet does not release the file object named in the
  // stack location.
  irp->state_ = new IrpState;
  return irp;
}

void DropIrp(IRP* irp) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // passed descriptor belongs to the packet and is closed with it.
  if (irp->state_->refs.fetch_sub(1) == 1) {
    if (irp->PassedFile >= 0) ::close(irp->PassedFile);
    delete irp->state_;
    delete irp;
  }
}

// Sends a request that no caller waits on beyond its return (create, cleanup, close, shutdown):
// waits for its completion and returns the status.
NTSTATUS SendAndWait(DEVICE_OBJECT* device, IRP* irp) {
  // Shared ownership keeps the mutex and condition alive until the completing thread has left the
  // callback, even if the waiter has already returned.
  auto waiter = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto result = std::make_shared<std::pair<bool, NTSTATUS>>(false, STATUS_SUCCESS);
  irp->state_->done = [waiter, result](NTSTATUS status, uintptr_t) {
    std::lock_guard<std::mutex> lock(waiter->first);
    result->first = true;
    result->second = status;
    waiter->second.notify_all();
  };
  // The packet may be completed and freed before this returns, so the status is taken from result
  // and not from irp.
  IoCallDriver(device, irp);
  std::unique_lock<std::mutex> lock(waiter->first);
  // The flag is tested before sleeping, so a driver that completes inside its dispatch routine
  // does not leave the waiter stuck.
  waiter->second.wait(lock, [&] { return result->first; });
  return result->second;
}

void ReleaseFile(FILE_OBJECT* file) {
  IoManager& io = Io();
  DEVICE_OBJECT* device = file->DeviceObject;
  {
    MutexLock lock(&io.mu);
    // Counting down under the lock lets exactly one caller see 0 and go on to the close.
    if (--file->state_->refs > 0) return;
  }
  DRIVER_DISPATCH close = device->DriverObject->MajorFunction[IRP_MJ_CLOSE];
  // Sent without the lock, because the driver may call back into functions that take it. This file
  // still counts in open_files, so the device cannot be freed during the close.
  if (close != nullptr) SendAndWait(device, NewIrp(IRP_MJ_CLOSE, file, device));
  bool free_device = false;
  {
    MutexLock lock(&io.mu);
    auto it = io.records.find(device);
    // If the device was deleted while files were open, the last file to go frees it. The record is
    // erased under the lock, and the memory is freed after it is released.
    if (it != io.records.end() && --it->second.open_files == 0 && it->second.deleted) {
      io.records.erase(it);
      free_device = true;
    }
  }
  FreeFileObject(file);
  if (free_device) {
    ExFreePoolWithTag(device->DeviceExtension, kDriverPoolTag);
    delete device;
  }
}

}  // namespace

// ---- Cancel -----------------------------------------------------------------------------------------

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&CancelLock(), irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&CancelLock(), irql); }

// Returns true only when a cancel routine was called. That routine is entered with the cancel spin
// lock held and must release it with irp->CancelIrql.
bool IoCancelIrp(IRP* irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Stays set even when no routine is found, so a driver that has not yet queued the packet can
  // still notice the cancel.
  irp->Cancel = true;
  // Taking the routine out in one step means that either this call or the driver gets it, so a
  // packet is not both cancelled and completed normally.
  DRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  irp->CancelIrql = irql;
  routine(irp->Stack.DeviceObject, irp);
  return true;
}

// ---- Completion ---------------------------------------------------------------------------------------

void IoCompleteRequest(IRP* irp, int) {
  CheckIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<uintptr_t>(irp));
  IrpState* st = irp->state_;
  // A driver must clear its cancel routine before completing; otherwise a cancel could call the
  // routine for a packet that is already finished.
  if (irp->CancelRoutine.load() != nullptr) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationCompletedWithCancelRoutine,
                 reinterpret_cast<uintptr_t>(irp), 0, 0);
  }
  // The exchange lets one completion through even when two threads arrive together; the second
  // stops the system before results or references are handled twice.
  if (st->completed.exchange(true)) {
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<uintptr_t>(irp), 0, 0, 0);
  }
  NTSTATUS status = irp->IoStatus.Status;
  uintptr_t information = irp->IoStatus.Information;
  // NT_ERROR covers error severity only, so a warning such as STATUS_BUFFER_OVERFLOW still
  // delivers its partial output. The copy is capped: Information of 100 with an output length of
  // 64 copies 64 bytes.
  if (st->buffered && !NT_ERROR(status) && st->user_output != nullptr) {
    size_t n = std::min<size_t>(information, st->output_length);
    if (n > 0) std::memcpy(st->user_output, st->system_buffer.data(), n);
  }
  // Results are written before the callback and the event, since either may let the caller go on
  // and read or reuse this memory.
  if (st->io_status != nullptr) *st->io_status = irp->IoStatus;
  FILE_OBJECT* file = st->file;
  if (file != nullptr && st->id != 0) {
    MutexLock lock(&Io().mu);
    // Removed before the completion's reference is dropped. A canceller that finds the packet in
    // the map under the lock can therefore still take its own reference.
    file->state_->outstanding.erase(st->id);
  }
  IoCompletion done = std::move(st->done);
  KEVENT* event = st->event;
  if (done) done(status, information);
  if (event != nullptr) KeSetEvent(event);
  DropIrp(irp);
  // Comes last because it may be the final reference, which sends the close and can free the file
  // and its device. The pointer was copied out earlier, as DropIrp may have freed st.
  if (file != nullptr) ReleaseFile(file);
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
  // The packet belongs to the driver from here on. It may be completed and freed before the
  // dispatch routine returns, so callers must not touch it afterwards unless they hold a
  // reference.
  irp->Stack.DeviceObject = device;
  DRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[irp->Stack.MajorFunction];
  if (dispatch == nullptr) {
    // A major function without a routine is completed here, so waiters and references are handled
    // as for any other request.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(device, irp);
}

// ---- Devices and links ------------------------------------------------------------------------------

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extension_size, std::u16string_view name,
                        uint32_t device_type, uint32_t, bool exclusive, DEVICE_OBJECT** device) {
  IoManager& io = Io();
  void* extension = ExAllocatePoolWithTag(NonPagedPool, extension_size, kDriverPoolTag);
  if (extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(extension, 0, extension_size == 0 ? 1 : extension_size);
  // A new device refuses opens until the driver clears DO_DEVICE_INITIALIZING. The default entries
  // give full access to Local System and Administrators, and read, write and execute to everyone
  // else.
  auto* d = new DEVICE_OBJECT{driver, extension, device_type, DO_DEVICE_INITIALIZING, exclusive,
                              {{"S-1-5-18", FILE_ALL_ACCESS},
                               {"S-1-5-32-544", FILE_ALL_ACCESS},
                               {"S-1-1-0", FILE_GENERIC_READ | FILE_GENERIC_WRITE |
                                               FILE_GENERIC_EXECUTE}},
                              std::u16string(name)};
  {
    MutexLock lock(&io.mu);
    std::u16string key = Upper(name);
    // Only named devices take part in the collision check, so any number of unnamed ones can exist
    // side by side.
    if (!key.empty()) {
      if (io.devices.count(key) != 0) {
        ExFreePoolWithTag(extension, kDriverPoolTag);
        delete d;
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io.devices[key] = d;
    }
    io.records[d].device = d;
  }
  // Keeps the first device the driver created; later ones do not replace it.
  if (driver->DeviceObject == nullptr) driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  IoManager& io = Io();
  bool free_now = false;
  {
    MutexLock lock(&io.mu);
    auto it = io.devices.find(Upper(device->Name));
    // The pointer is compared as well, so an unnamed device, or a name that now belongs to another
    // device, removes nothing.
    if (it != io.devices.end() && it->second == device) io.devices.erase(it);
    auto rec = io.records.find(device);
    if (rec != io.records.end()) {
      // The name is gone, so no new open can find the device, but files already open keep it
      // usable until the last one is released.
      rec->second.deleted = true;
      if (rec->second.open_files == 0) {
        io.records.erase(rec);
        free_now = true;
      }
    }
    std::erase(io.shutdown_devices, device);
  }
  if (device->DriverObject != nullptr && device->DriverObject->DeviceObject == device) {
    device->DriverObject->DeviceObject = nullptr;
  }
  if (free_now) {
    ExFreePoolWithTag(device->DeviceExtension, kDriverPoolTag);
    delete device;
  }
}

NTSTATUS IoCreateSymbolicLink(std::u16string_view link, std::u16string_view device_name) {
  IoManager& io = Io();
  std::u16string key = Upper(link);
  if (StartsWith(key, u"\\??\\")) key = u"\\DOSDEVICES\\" + key.substr(4);
  if (!StartsWith(key, u"\\DOSDEVICES\\")) return STATUS_OBJECT_NAME_INVALID;
  MutexLock lock(&io.mu);
  if (io.links.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
  // The target does not have to exist yet; it is looked up at each open.
  io.links[key] = std::u16string(device_name);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(std::u16string_view link) {
  IoManager& io = Io();
  std::u16string key = Upper(link);
  if (StartsWith(key, u"\\??\\")) key = u"\\DOSDEVICES\\" + key.substr(4);
  MutexLock lock(&io.mu);
  return io.links.erase(key) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoRegisterShutdownNotification(DEVICE_OBJECT* device) {
  MutexLock lock(&Io().mu);
  // A device registered twice is listed and notified twice, while one unregister call removes both
  // entries.
  Io().shutdown_devices.push_back(device);
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(DEVICE_OBJECT* device) {
  MutexLock lock(&Io().mu);
  std::erase(Io().shutdown_devices, device);
}

// ---- Handles -------------------------------------------------------------------------------------------

namespace {

// Looks up the device, checks access and publishes the handle under one lock, so the device cannot
// be deleted between the lookup and the count. The driver's create routine runs afterwards without
// the lock, and if it refuses, those steps are undone.
NTSTATUS OpenFileObject(std::u16string_view name, uint32_t desired_access,
                        const IoRequestor& requestor, uint32_t handle_value, bool kernel,
                        FILE_OBJECT** out) {
  IoManager& io = Io();
  auto* file = new FILE_OBJECT{};
  file->state_ = new FileState;
  file->state_->handle_value = handle_value;
  file->state_->kernel_handle = kernel;
  file->RequestorProcess = requestor.process;
  file->RequestorUid = requestor.uid;
  file->RequestorPrivileged = kernel || requestor.privileged;
  DEVICE_OBJECT* device = nullptr;
  {
    MutexLock lock(&io.mu);
    auto it = io.devices.find(ResolveNameLocked(io, name));
    if (it == io.devices.end()) {
      FreeFileObject(file);
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    device = it->second;
    if (device->Flags & DO_DEVICE_INITIALIZING) {
      FreeFileObject(file);
      return STATUS_DEVICE_NOT_READY;
    }
    uint32_t wanted = MapGeneric(desired_access);
    uint32_t granted = kernel ? FILE_ALL_ACCESS : GrantedFor(device, requestor);
    // Each wanted right must be granted. With the default entries, an ordinary requestor asking
    // for generic all is refused, because full access includes rights, such as delete, that the
    // everyone entry lacks.
    if ((wanted & ~granted) != 0) {
      FreeFileObject(file);
      return STATUS_ACCESS_DENIED;
    }
    // Holds what was asked for, not all that could have been granted; IoStartDeviceControl later
    // checks control codes against it.
    file->GrantedAccess = wanted;
    // A handle value of 0 stays out of the table, so such a file cannot be found by handle. Values
    // are unique per process: two processes may both use 8.
    if (handle_value != 0) {
      auto key = std::make_pair(requestor.process, handle_value);
      if (io.handles.count(key) != 0) {
        FreeFileObject(file);
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io.handles[key] = file;
    }
    file->DeviceObject = device;
    // Counted before the create is sent, so a deletion during that request leaves the device in
    // place.
    io.records[device].open_files++;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (device->DriverObject->MajorFunction[IRP_MJ_CREATE] != nullptr) {
    status = SendAndWait(device, NewIrp(IRP_MJ_CREATE, file, device));
  }
  if (!NT_SUCCESS(status)) {
    bool free_device = false;
    {
      MutexLock lock(&io.mu);
      if (handle_value != 0) io.handles.erase(std::make_pair(requestor.process, handle_value));
      auto rec = io.records.find(device);
      // The device may have been deleted while the create ran, so this path may have to free it
      // just as ReleaseFile does.
      if (--rec->second.open_files == 0 && rec->second.deleted) {
        io.records.erase(rec);
        free_device = true;
      }
    }
    FreeFileObject(file);
    if (free_device) {
      ExFreePoolWithTag(device->DeviceExtension, kDriverPoolTag);
      delete device;
    }
    return status;
  }
  *out = file;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoOpenDevice(std::u16string_view name, uint32_t desired_access,
                      const IoRequestor& requestor, uint32_t handle_value, FILE_OBJECT** file) {
  return OpenFileObject(name, desired_access, requestor, handle_value, false, file);
}

NTSTATUS IoGetDeviceObjectPointer(std::u16string_view name, uint32_t desired_access,
                                  FILE_OBJECT** file, DEVICE_OBJECT** device) {
  // Opens as a kernel handle without a value: full access is granted and the requestor counts as
  // privileged. The caller ends it with ObDereferenceObject.
  NTSTATUS status = OpenFileObject(name, desired_access, IoRequestor{}, 0, true, file);
  if (NT_SUCCESS(status)) *device = (*file)->DeviceObject;
  return status;
}

void ObDereferenceObject(FILE_OBJECT* file) {
  // For a kernel handle this is the only close it gets, so it goes through cleanup and cancelling.
  // For others it just returns a reference taken by ObReferenceFileObjectByHandle.
  if (file->state_->kernel_handle) {
    IoCloseHandle(file);
  } else {
    ReleaseFile(file);
  }
}

NTSTATUS ObReferenceFileObjectByHandle(IRP* irp, uint32_t handle, FILE_OBJECT** file) {
  FILE_OBJECT* caller = irp->Stack.FileObject;
  if (caller == nullptr || handle == 0) return STATUS_INVALID_HANDLE;
  IoManager& io = Io();
  MutexLock lock(&io.mu);
  // The number is looked up in the process that opened the requesting file, so a caller cannot
  // name a handle of another process.
  auto it = io.handles.find(std::make_pair(caller->RequestorProcess, handle));
  if (it == io.handles.end() || it->second->state_->closing) return STATUS_INVALID_HANDLE;
  // Taken under the same lock as the lookup, so the file cannot go away in between. The driver
  // gives it back with ObDereferenceObject.
  it->second->state_->refs++;
  *file = it->second;
  return STATUS_SUCCESS;
}

IRP* IoBuildDeviceIoControlRequest(uint32_t code, DEVICE_OBJECT* device, const void* input,
                                   uint32_t input_length, void* output, uint32_t output_length,
                                   bool, KEVENT* event, IO_STATUS_BLOCK* io_status) {
  IRP* irp = NewIrp(IRP_MJ_DEVICE_CONTROL, nullptr, device);
  IrpState* st = irp->state_;
  st->buffered = true;  // a driver's own request: always through a system buffer
  // One buffer carries input in and output back, so it has the larger of both sizes: 8 bytes in
  // and 32 out need 32. The extra byte keeps SystemBuffer non-null when both lengths are 0.
  st->system_buffer.assign(std::max(input_length, output_length) + 1, 0);
  if (input_length > 0) std::memcpy(st->system_buffer.data(), input, input_length);
  irp->SystemBuffer = st->system_buffer.data();
  st->user_output = output;
  st->output_length = output_length;
  st->event = event;
  st->io_status = io_status;
  irp->Stack.Parameters.DeviceIoControl = {output_length, input_length, code};
  return irp;
}

// Returns an id for IoCancelRequest; the request may already be complete by then, in which case
// cancelling that id does nothing. The output memory must stay valid until completion, and
// passed_file is owned by the packet from here on.
uint64_t IoStartDeviceControl(FILE_OBJECT* file, uint32_t code, const void* input,
                              uint32_t input_length, void* output, uint32_t output_length,
                              int passed_file, IoCompletion done) {
  IoManager& io = Io();
  DEVICE_OBJECT* device = file->DeviceObject;
  IRP* irp = NewIrp(IRP_MJ_DEVICE_CONTROL, file, device);
  IrpState* st = irp->state_;
  irp->PassedFile = passed_file;
  st->done = std::move(done);
  st->file = file;
  uint32_t method = IoctlMethod(code);
  st->buffered = method == METHOD_BUFFERED;
  if (method == METHOD_NEITHER) {
    // Caller memory as it stands; this host has no separate address spaces, so the input is
    // handed through a system copy like the others.
    st->buffered = true;
  }
  // Buffered requests need room for both directions. Direct ones hold only the input here, and
  // their output goes straight to the caller's memory through the MDL.
  size_t system_size = st->buffered ? std::max(input_length, output_length) : input_length;
  if (system_size > 0) {
    st->system_buffer.assign(system_size, 0);
    if (input_length > 0) std::memcpy(st->system_buffer.data(), input, input_length);
    irp->SystemBuffer = st->system_buffer.data();
  }
  st->user_output = output;
  st->output_length = output_length;
  if (!st->buffered && output_length > 0) {
    st->mdl = MDL{output, output_length};
    irp->MdlAddress = &st->mdl;
  }
  irp->Stack.Parameters.DeviceIoControl = {output_length, input_length, code};
  uint64_t id;
  bool closing;
  {
    // Reading closing and adding the request happen under one lock. A racing IoCloseHandle
    // therefore either is seen here or finds the request in the map when it cancels.
    MutexLock lock(&io.mu);
    id = io.next_id++;
    st->id = id;
    closing = file->state_->closing;
    file->state_->refs++;
    file->state_->outstanding[id] = irp;
  }
  uint32_t access = IoctlAccess(code);
  // A control code that asks for neither right passes on any open file; one that asks for both
  // needs both read and write data access.
  bool allowed = ((access & FILE_READ_ACCESS) == 0 || (file->GrantedAccess & FILE_READ_DATA)) &&
                 ((access & FILE_WRITE_ACCESS) == 0 || (file->GrantedAccess & FILE_WRITE_DATA));
  // The refusal goes through normal completion after the request was registered, so the callback
  // runs, the reference just added is dropped and the passed descriptor is closed.
  if (closing || !allowed) {
    irp->IoStatus = {closing ? STATUS_INVALID_HANDLE : STATUS_ACCESS_DENIED, 0};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return id;
  }
  IoCallDriver(device, irp);
  return id;
}

NTSTATUS IoDeviceControl(FILE_OBJECT* file, uint32_t code, const void* input,
                         uint32_t input_length, void* output, uint32_t output_length,
                         uintptr_t* information, int passed_file) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_SUCCESS;
    uintptr_t information = 0;
  };
  // Shared with the callback, so the completing thread can finish unlocking even after this
  // function has returned.
  auto w = std::make_shared<Wait>();
  IoStartDeviceControl(file, code, input, input_length, output, output_length, passed_file,
                       [w](NTSTATUS status, uintptr_t info) {
                         std::lock_guard<std::mutex> lock(w->mu);
                         w->done = true;
                         w->status = status;
                         w->information = info;
                         w->cv.notify_all();
                       });
  std::unique_lock<std::mutex> lock(w->mu);
  // Waits without a time limit, which is what allows the caller's input and output buffers to live
  // on its stack.
  w->cv.wait(lock, [&] { return w->done; });
  if (information != nullptr) *information = w->information;
  return w->status;
}

bool IoCancelRequest(FILE_OBJECT* file, uint64_t id) {
  IRP* irp = nullptr;
  {
    MutexLock lock(&Io().mu);
    auto it = file->state_->outstanding.find(id);
    if (it == file->state_->outstanding.end()) return false;
    irp = it->second;
    // The extra reference keeps the packet's memory valid outside the lock if the driver completes
    // it at the same moment.
    irp->state_->refs++;
  }
  bool called = false;
  // A completed packet has no cancel routine left, so losing the race after this test just makes
  // IoCancelIrp return false.
  if (!irp->state_->completed.load()) called = IoCancelIrp(irp);
  DropIrp(irp);
  return called;
}

void IoCancelFileRequests(FILE_OBJECT* file) {
  // Ids are collected first because cancelling can complete a request, which takes the same lock
  // and erases it from the map being walked.
  std::vector<uint64_t> ids;
  {
    MutexLock lock(&Io().mu);
    for (const auto& [id, irp] : file->state_->outstanding) ids.push_back(id);
  }
  for (uint64_t id : ids) IoCancelRequest(file, id);
}

size_t IoOutstandingRequests(FILE_OBJECT* file) {
  MutexLock lock(&Io().mu);
  return file->state_->outstanding.size();
}

void IoCloseHandle(FILE_OBJECT* file) {
  IoManager& io = Io();
  {
    MutexLock lock(&io.mu);
    // Set before the cleanup is sent, so requests started from now on are refused and the handle
    // can no longer be referenced.
    file->state_->closing = true;
    if (file->state_->handle_value != 0) {
      io.handles.erase(std::make_pair(file->RequestorProcess, file->state_->handle_value));
    }
  }
  DEVICE_OBJECT* device = file->DeviceObject;
  if (device->DriverObject->MajorFunction[IRP_MJ_CLEANUP] != nullptr) {
    // The driver gets its chance to finish pending requests first; whatever is still outstanding
    // is cancelled next.
    SendAndWait(device, NewIrp(IRP_MJ_CLEANUP, file, device));
  }
  IoCancelFileRequests(file);
  // Drops the handle's own reference. If a request is still outstanding, the close is sent later
  // by whoever drops the last one.
  ReleaseFile(file);
}

// ---- Passed files ----------------------------------------------------------------------------------

NTSTATUS IoReadPassedFile(IRP* irp, size_t limit, std::vector<uint8_t>* data) {
  int fd = irp->PassedFile;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  data->clear();
  uint8_t chunk[4096];
  off_t offset = 0;
  for (;;) {
    // Reads at an explicit offset, so the position of the descriptor, which may be shared with its
    // sender, does not move.
    ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    if (n == 0) return STATUS_SUCCESS;
    // Tested before appending, so data stays within limit. For a 6000-byte file read in full
    // chunks with a limit of 5000, it holds the first 4096 bytes on return, and the caller must go
    // by the status.
    if (data->size() + static_cast<size_t>(n) > limit) return STATUS_BUFFER_OVERFLOW;
    data->insert(data->end(), chunk, chunk + n);
    offset += n;
  }
}

NTSTATUS IoWritePassedFile(IRP* irp, const void* data, size_t size) {
  int fd = irp->PassedFile;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  // Emptied first, so a shorter new content leaves no old bytes behind. A failure further on
  // leaves the file partly written.
  if (::ftruncate(fd, 0) != 0) return STATUS_UNSUCCESSFUL;
  const auto* p = static_cast<const uint8_t*>(data);
  off_t offset = 0;
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped: 3000 of
    // 5000 written leaves 2000 at offset 3000.
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  // EINVAL means the descriptor's kind does not support syncing, which is not counted as a failed
  // write.
  return ::fsync(fd) == 0 || errno == EINVAL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS IoPassedFileMatches(IRP* irp, std::u16string_view device_path) {
  int fd = irp->PassedFile;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  std::u16string windows;
  std::string host;
  WideString wide;
  if (!devicePathToFilePath(device_path, &windows) || !wide.assign(windows) ||
      !files::MapPath(wide.toUtf8(), &host)) {
    return STATUS_ACCESS_DENIED;
  }
  struct stat by_fd, by_path;
  // Device and inode numbers identify the file itself, so a different spelling of the path, a
  // symbolic link or a hard link to it still matches. A path that does not exist is denied.
  if (::fstat(fd, &by_fd) != 0 || ::stat(host.c_str(), &by_path) != 0) return STATUS_ACCESS_DENIED;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino ? STATUS_SUCCESS
                                                                          : STATUS_ACCESS_DENIED;
}

// ---- Drivers ---------------------------------------------------------------------------------------

NTSTATUS IoLoadDriver(DRIVER_INITIALIZE entry, std::u16string_view registry_path,
                      DRIVER_OBJECT** driver) {
  auto* d = new DRIVER_OBJECT{};
  NTSTATUS status = entry(d, registry_path);
  if (!NT_SUCCESS(status)) {
    // Frees only the driver object. An entry routine that fails must already have deleted its
    // devices, as they point to this object.
    delete d;
    return status;
  }
  *driver = d;
  return STATUS_SUCCESS;
}

void IoShutdownSystem() {
  std::vector<DEVICE_OBJECT*> devices;
  {
    MutexLock lock(&Io().mu);
    // Works on a copy, so the lock is free while drivers handle the request and they may
    // unregister or delete their device.
    devices = Io().shutdown_devices;
  }
  for (DEVICE_OBJECT* device : devices) {
    if (device->DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] == nullptr) continue;
    SendAndWait(device, NewIrp(IRP_MJ_SHUTDOWN, nullptr, device));
  }
}

void IoUnloadDriver(DRIVER_OBJECT* driver) {
  if (driver == nullptr) return;
  // Runs before the object is freed, since the driver's devices still refer to it and have to be
  // deleted in this routine.
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
  delete driver;
}

}  // namespace kernel
}  // namespace platform
