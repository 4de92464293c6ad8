// The device half of policylib: the I/O controls of the policy store device.
#include <atomic>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/policy/frame/policy_ioctl.h"
#include "driver/policy/value/policy_record.h"
#include "platform/base/base.h"
#include "platform/base/mutex.h"
#include "platform/device/device.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/policylib_internal.h"
#include "suite/lib/policylib/handle_table.h"

namespace {

namespace dev = platform::device;
using policylib::GetLE16;
using policylib::GetLE32;
using policylib::PutLE16;
using policylib::PutLE32;

constexpr char kDeviceName[] = "\\\\.\\REVozideRez";

using policy::IOCTL_POLICY_GET_CHANGES;
using policy::IOCTL_POLICY_GET_FILE_INFO;
using policy::IOCTL_POLICY_GET_VALUE;
using policy::IOCTL_POLICY_GET_VERSION;
using policy::IOCTL_POLICY_IMPORT_FILE;
using policy::IOCTL_POLICY_SET_VALUE;
using policy::IOCTL_POLICY_SET_VALUES;
using policy::IOCTL_POLICY_WAIT_CHANGE;
using policy::kInfoLengthOnly;

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;

constexpr uint16_t kRecordMagic = 0xD25A;
constexpr uint16_t kRecordErrorReply = 0x0100;
constexpr uint16_t kRecordQuietSet = 0x0200;
constexpr size_t kErrorReplySize = 12;
// The first read of a value uses this much room; a larger record is read again at its size.
constexpr uint32_t kFirstReadSize = 4096;
// IMPORT_FILE input: u32 mode, then the path in UTF-16 (at most 257 characters and a zero).
constexpr size_t kImportPathUnits = policy::kMaxFilePathChars + 1;

int32_t DeviceFailure() {
  uint32_t e = platform::GetLastError();
  if (e == platform::ERROR_OPERATION_ABORTED) return QMP_E_CANCELLED;
  if (e == platform::ERROR_INVALID_PARAMETER) return QMP_E_BAD_PACKAGE;
  if (e == platform::ERROR_INSUFFICIENT_BUFFER) return QMP_E_BUFFER_TOO_SMALL;
  return QMP_E_DEVICE;
}

uint8_t* CopyOut(const uint8_t* data, size_t size) {
  uint8_t* out = policylib::AllocOut(size);
  if (out != nullptr && size > 0) std::memcpy(out, data, size);
  return out;
}

}  // namespace

struct QmpDevice {
  dev::DeviceHandle handle = dev::INVALID_DEVICE_HANDLE;
  uint32_t flags = 0;
  platform::Mutex mutex;  // one control at a time on a plain handle
  platform::HANDLE stop = nullptr;  // set by QmpCancelWait (watch handles)
  platform::HANDLE done = nullptr;  // the overlapped wait's event (watch handles)
  // The outstanding WAIT_CHANGE of a watch handle: issued when the handle opens (so that the
  // handle's queue exists from then on) and again after each list taken.
  std::unique_ptr<dev::OVERLAPPED> wait;
  uint8_t waitOut[4] = {};
  bool waitDone = false;   // completed when issued
  uint32_t waitBytes = 0;  // its byte count then

  QmpDevice() = default;
  // Lets go of the outstanding wait, then closes the device handle and the events.
  ~QmpDevice();
  QmpDevice(const QmpDevice&) = delete;
  QmpDevice& operator=(const QmpDevice&) = delete;
};

namespace {

bool Control(QmpDevice* d, uint32_t code, const void* in, uint32_t in_size, void* out,
             uint32_t out_size, uint32_t* bytes) {
  platform::MutexLock lock(&d->mutex);
  uint32_t got = 0;
  bool ok = dev::DeviceIoControl(d->handle, code, in, in_size, out, out_size, &got, nullptr);
  if (bytes != nullptr) *bytes = got;
  return ok;
}

// GET_VALUE for a PackedOID: the record, or a store result / failure.
int32_t ReadRecord(QmpDevice* d, const uint8_t* packed, uint32_t packed_size,
                   std::vector<uint8_t>* record) {
  uint32_t room = kFirstReadSize;
  for (int attempt = 0; attempt < 8; ++attempt) {
    try {
      record->assign(room, 0);
    } catch (const std::bad_alloc&) {
      return QMP_E_NO_MEMORY;
    }
    uint32_t bytes = 0;
    if (!Control(d, IOCTL_POLICY_GET_VALUE, packed, packed_size, record->data(), room, &bytes)) {
      return DeviceFailure();
    }
    const uint8_t* p = record->data();
    if (bytes < kErrorReplySize || GetLE16(p + 4) != kRecordMagic) return QMP_E_BAD_PACKAGE;
    if ((GetLE16(p + 6) & kRecordErrorReply) == 0) {
      record->resize(bytes);
      return QMP_OK;
    }
    uint32_t needed = GetLE32(p);
    if (needed == 0) return static_cast<int16_t>(GetLE16(p + 10));  // the store's result
    if (needed <= room) return QMP_E_BAD_PACKAGE;
    room = needed;  // the value grew or was too large: read again at its size
  }
  return QMP_E_DEVICE;
}

// The device handles: numbers looked up in their own table (never a live identifier handle).
policylib::HandleTable<QmpDevice, QMPDEVICE>& Devices() {
  static auto* table = new policylib::HandleTable<QmpDevice, QMPDEVICE>(0x51D0004);
  return *table;
}

QmpDevice* Dev(QMPDEVICE device) { return Devices().Find(device); }

// Issues the watch handle's WAIT_CHANGE.
int32_t IssueWait(QmpDevice* d) {
  d->wait = std::make_unique<dev::OVERLAPPED>();
  d->wait->hEvent = d->done;
  d->waitDone = false;
  d->waitBytes = 0;
  std::memset(d->waitOut, 0, sizeof d->waitOut);
  uint32_t bytes = 0;
  if (dev::DeviceIoControl(d->handle, IOCTL_POLICY_WAIT_CHANGE, nullptr, 0, d->waitOut, 4, &bytes,
                           d->wait.get())) {
    d->waitDone = true;
    d->waitBytes = bytes;
    return QMP_OK;
  }
  if (platform::GetLastError() == platform::ERROR_IO_PENDING) return QMP_OK;
  d->wait.reset();
  return DeviceFailure();
}

// The originator a SET names: none (every watching handle, this process's own included, hears of
// the change), or for a QMP_DEVICE_OMIT_OWN handle the handle itself (u32 0).
class OwnOriginator {
 public:
  explicit OwnOriginator(const QmpDevice* d) : omit_(d->flags & QMP_DEVICE_OMIT_OWN) {}
  const void* data() const { return omit_ ? self_ : nullptr; }
  uint32_t size() const { return omit_ ? 4 : 0; }

 private:
  bool omit_;
  uint8_t self_[4] = {0, 0, 0, 0};
};

// Lets go of an outstanding WAIT_CHANGE before its buffers go.
void RetireWait(QmpDevice* d) {
  if (d->wait == nullptr) return;
  if (!d->waitDone) {
    dev::CancelIo(d->handle);
    uint32_t bytes = 0;
    dev::GetOverlappedResult(d->handle, d->wait.get(), &bytes, true);
  }
  d->wait.reset();
}

}  // namespace

QmpDevice::~QmpDevice() {
  RetireWait(this);
  if (handle != dev::INVALID_DEVICE_HANDLE) dev::CloseHandle(handle);
  if (stop != nullptr) platform::CloseHandle(stop);
  if (done != nullptr) platform::CloseHandle(done);
}

namespace {

// QmpWaitChanges with its arguments checked.
int32_t WaitChanges(QmpDevice* d, uint8_t** list, uint32_t* size) {
  for (;;) {
    if (platform::WaitForSingleObject(d->stop, 0) == platform::WAIT_OBJECT_0) {
      return QMP_E_CANCELLED;
    }
    if (d->wait == nullptr) {
      int32_t r = IssueWait(d);
      if (r != QMP_OK) return r;
    }
    uint32_t bytes = d->waitBytes;
    if (!d->waitDone) {
      platform::HANDLE both[2] = {d->done, d->stop};
      uint32_t w = platform::WaitForMultipleObjects(2, both, false, platform::INFINITE);
      if (w != platform::WAIT_OBJECT_0) {
        RetireWait(d);
        return QMP_E_CANCELLED;
      }
      bool ok = dev::GetOverlappedResult(d->handle, d->wait.get(), &bytes, true);
      d->wait.reset();
      if (!ok) return DeviceFailure();
    } else {
      d->wait.reset();
    }
    uint8_t out[4];
    std::memcpy(out, d->waitOut, 4);
    if (bytes < 4) continue;  // woken without a list of our own
    uint32_t n = GetLE32(out);
    if (n == 0) continue;
    std::vector<uint8_t> buffer;
    try {
      buffer.assign(n, 0);
    } catch (const std::bad_alloc&) {
      return QMP_E_NO_MEMORY;
    }
    uint8_t in[2];
    PutLE16(in, 0);  // take the first list off the queue
    if (!dev::DeviceIoControl(d->handle, IOCTL_POLICY_GET_CHANGES, in, 2, buffer.data(), n,
                              &bytes, nullptr)) {
      // The wait's answer named a list that a QmpTakeChanges has taken since, and the one now
      // first is longer: ask again.
      if (platform::GetLastError() == platform::ERROR_INSUFFICIENT_BUFFER) continue;
      return DeviceFailure();
    }
    // Anything shorter than a list head is no list; the lost-lists mark is a head alone.
    if (bytes < QMP_CHANGES_LOST_SIZE) continue;
    *list = CopyOut(buffer.data(), bytes);
    if (*list == nullptr) return QMP_E_NO_MEMORY;
    *size = bytes;
    return QMP_OK;
  }
}

}  // namespace

extern "C" {

int32_t QmpOpenDevice(uint32_t flags, QMPDEVICE* device) {
  if (device == nullptr) return QMP_E_INVALID_ARG;
  *device = nullptr;
  // Closed on every failure below by its owner.
  std::unique_ptr<QmpDevice> d(new (std::nothrow) QmpDevice());
  if (d == nullptr) return QMP_E_NO_MEMORY;
  d->flags = flags;
  uint32_t access = kGenericRead | ((flags & QMP_DEVICE_WRITE) ? kGenericWrite : 0);
  bool watch = (flags & QMP_DEVICE_WATCH) != 0;
  d->handle = dev::CreateDeviceFile(kDeviceName, access, watch ? dev::FILE_FLAG_OVERLAPPED : 0);
  if (d->handle == dev::INVALID_DEVICE_HANDLE) return QMP_E_DEVICE;
  if (watch) {
    d->stop = platform::CreateEvent(true, false);
    d->done = platform::CreateEvent(true, false);
    if (d->stop == nullptr || d->done == nullptr) return QMP_E_NO_MEMORY;
    // The handle's requests are taken in order: once the version is answered, the wait has made
    // the handle's change queue, and no change after this call is missed.
    uint8_t version[4];
    uint32_t bytes = 0;
    int32_t r = IssueWait(d.get());
    if (r == QMP_OK && !dev::DeviceIoControl(d->handle, IOCTL_POLICY_GET_VERSION, nullptr, 0,
                                             version, 4, &bytes, nullptr)) {
      r = DeviceFailure();
    }
    if (r != QMP_OK) return r == QMP_E_NO_MEMORY ? r : QMP_E_DEVICE;
  }
  *device = Devices().Add(std::move(d));
  return *device != nullptr ? QMP_OK : QMP_E_NO_MEMORY;
}

int32_t QmpCloseDevice(QMPDEVICE device) {
  if (device == nullptr) return QMP_OK;
  // The owner closes everything as it goes.
  return Devices().Remove(device) != nullptr ? QMP_OK : QMP_E_INVALID_ARG;
}

int32_t QmpDeviceVersion(QMPDEVICE device, uint32_t* version) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || version == nullptr) return QMP_E_INVALID_ARG;
  uint8_t out[4] = {};
  uint32_t bytes = 0;
  if (!Control(d, IOCTL_POLICY_GET_VERSION, nullptr, 0, out, 4, &bytes)) return DeviceFailure();
  if (bytes < 4) return QMP_E_DEVICE;
  *version = GetLE32(out);
  return QMP_OK;
}

int32_t QmpReadPackage(QMPDEVICE device, const uint8_t* packedOid, uint32_t packedSize,
                       uint8_t** package, uint32_t* packageSize) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || packedOid == nullptr || package == nullptr || packageSize == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  *package = nullptr;
  *packageSize = 0;
  std::vector<uint8_t> record;
  int32_t r = ReadRecord(d, packedOid, packedSize, &record);
  if (r != QMP_OK) return r;
  *package = CopyOut(record.data(), record.size());
  if (*package == nullptr) return QMP_E_NO_MEMORY;
  *packageSize = static_cast<uint32_t>(record.size());
  return QMP_OK;
}

int32_t QmpReadVariable(QMPDEVICE device, QMPHANDLE variable) {
  QmpDevice* d = Dev(device);
  QmpObject* object = policylib::FromHandle(variable);
  if (d == nullptr || object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  const uint8_t* packed = nullptr;
  int32_t r = PakGetPackedOID(variable, &packed);
  if (r != QMP_OK) return r == QMP_E_PATTERN ? QMP_E_BAD_OID : r;
  std::vector<uint8_t> record;
  r = ReadRecord(d, packed, static_cast<uint32_t>(object->packed.size()), &record);
  if (r != QMP_OK) return r;
  return policylib::DecodeInto(object, record.data(), record.size());
}

int32_t QmpWriteVariable(QMPDEVICE device, QMPHANDLE variable, uint32_t flags) {
  QmpObject* object = policylib::FromHandle(variable);
  if (Dev(device) == nullptr || object == nullptr || !object->variable) return QMP_E_INVALID_ARG;
  uint8_t* package = nullptr;
  uint32_t size = 0;
  int32_t r = PakCreatePolicySetPackage(variable, &package, &size);
  if (r != QMP_OK) return r;
  if (flags & QMP_WRITE_QUIET) PutLE16(package + 6, GetLE16(package + 6) | kRecordQuietSet);
  int32_t store = 0;
  r = QmpWritePackage(device, package, size, &store);
  PakFreeMemory(package);
  return r != QMP_OK ? r : store;
}

namespace {

// Sends a write record to the store; the record travels in the output buffer, which the store then
// overwrites with at least `answer_size` bytes of result, left in *buffer.
int32_t WriteRecord(QmpDevice* d, uint32_t code, const uint8_t* package, uint32_t size,
                    uint32_t answer_size, std::vector<uint8_t>* buffer) {
  try {
    buffer->assign(package, package + size);
  } catch (const std::bad_alloc&) {
    return QMP_E_NO_MEMORY;
  }
  uint32_t bytes = 0;
  OwnOriginator origin(d);
  if (!Control(d, code, origin.data(), origin.size(), buffer->data(), size, &bytes)) {
    return DeviceFailure();
  }
  return bytes < answer_size ? QMP_E_DEVICE : QMP_OK;
}

}  // namespace

int32_t QmpWritePackage(QMPDEVICE device, const uint8_t* package, uint32_t size,
                        int32_t* storeResult) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || package == nullptr || storeResult == nullptr) return QMP_E_INVALID_ARG;
  if (size < policy::kRecordHeaderSize) return QMP_E_BAD_PACKAGE;
  std::vector<uint8_t> buffer;
  const int32_t r = WriteRecord(d, IOCTL_POLICY_SET_VALUE, package, size, 4, &buffer);
  if (r != QMP_OK) return r;
  *storeResult = static_cast<int32_t>(GetLE32(buffer.data()));
  return QMP_OK;
}

int32_t QmpWriteGroupPackage(QMPDEVICE device, const uint8_t* package, uint32_t size,
                             int32_t* storeResult, int32_t* index) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || package == nullptr || storeResult == nullptr || index == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  if (size < 8) return QMP_E_BAD_PACKAGE;
  std::vector<uint8_t> buffer;
  const int32_t r = WriteRecord(d, IOCTL_POLICY_SET_VALUES, package, size, 8, &buffer);
  if (r != QMP_OK) return r;
  *storeResult = static_cast<int32_t>(GetLE32(buffer.data()));
  *index = static_cast<int32_t>(GetLE32(buffer.data() + 4));
  return QMP_OK;
}

int32_t QmpImportPolicyFile(QMPDEVICE device, const char* path, int32_t* storeResult,
                            uint32_t* line) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || path == nullptr || storeResult == nullptr) return QMP_E_INVALID_ARG;
  std::u16string wide;
  if (!platform::text::MultiByteToWide(platform::text::GetACP(), path, &wide)) {
    return QMP_E_INVALID_ARG;
  }
  if (wide.empty() || wide.size() + 1 > kImportPathUnits) return QMP_E_BUFFER_TOO_SMALL;
  uint8_t in[policy::kFileRequestSize] = {};
  PutLE32(in, 0);  // a signed base policy, imported at once
  for (size_t i = 0; i < wide.size(); ++i) PutLE16(in + 4 + 2 * i, wide[i]);
  uint8_t out[8] = {};
  uint32_t bytes = 0;
  // The file travels with the request, opened here with this process's own rights; the store
  // never opens a path for its caller.
  bool ok;
  {
    platform::MutexLock lock(&d->mutex);
    ok = dev::DeviceIoControlWithFile(d->handle, IOCTL_POLICY_IMPORT_FILE, in, sizeof in, out,
                                      sizeof out, &bytes, path, false);
  }
  if (!ok) {
    uint32_t e = platform::GetLastError();
    if (e == platform::ERROR_FILE_NOT_FOUND || e == platform::ERROR_PATH_NOT_FOUND ||
        e == platform::ERROR_ACCESS_DENIED) {
      *storeResult = -480;  // the store's "file cannot be opened or read"
      if (line != nullptr) *line = 0;
      return QMP_OK;
    }
    return DeviceFailure();
  }
  if (bytes < 8) return QMP_E_DEVICE;
  *storeResult = static_cast<int32_t>(GetLE32(out));
  if (line != nullptr) *line = GetLE32(out + 4);
  return QMP_OK;
}

int32_t QmpGetFileInfo(QMPDEVICE device, uint16_t selector, void* buffer, uint32_t size,
                       uint32_t* needed) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || needed == nullptr) return QMP_E_INVALID_ARG;
  uint8_t in[2];
  PutLE16(in, static_cast<uint16_t>(selector | kInfoLengthOnly));
  uint8_t length[4] = {};
  uint32_t bytes = 0;
  if (!Control(d, IOCTL_POLICY_GET_FILE_INFO, in, 2, length, 4, &bytes)) return DeviceFailure();
  if (bytes < 4) return QMP_E_DEVICE;
  *needed = GetLE32(length);
  if (*needed == 0) return QMP_OK;
  if (buffer == nullptr || size < *needed) return QMP_E_BUFFER_TOO_SMALL;
  PutLE16(in, selector);
  if (!Control(d, IOCTL_POLICY_GET_FILE_INFO, in, 2, buffer, *needed, &bytes)) {
    return DeviceFailure();
  }
  *needed = bytes;
  return QMP_OK;
}

int32_t QmpWaitChanges(QMPDEVICE device, uint8_t** list, uint32_t* size) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || list == nullptr || size == nullptr || d->stop == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  *list = nullptr;
  *size = 0;
  return WaitChanges(d, list, size);
}

int32_t QmpTakeChanges(QMPDEVICE device, uint8_t** list, uint32_t* size) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || list == nullptr || size == nullptr || d->stop == nullptr) {
    return QMP_E_INVALID_ARG;
  }
  *list = nullptr;
  *size = 0;
  if (platform::WaitForSingleObject(d->stop, 0) == platform::WAIT_OBJECT_0) {
    return QMP_E_CANCELLED;
  }
  // Asked straight, not through the outstanding wait: its answer travels on its own and may not
  // be back yet although a list is queued. The wait stays issued for a later QmpWaitChanges,
  // which takes nothing twice (a list taken here is gone from the queue).
  uint8_t in[2];
  PutLE16(in, 1);  // the length of the first list, 0 when none
  uint8_t length[4] = {};
  uint32_t bytes = 0;
  if (!dev::DeviceIoControl(d->handle, IOCTL_POLICY_GET_CHANGES, in, 2, length, 4, &bytes,
                            nullptr)) {
    return DeviceFailure();
  }
  if (bytes < 4) return QMP_E_DEVICE;
  const uint32_t n = GetLE32(length);
  if (n < QMP_CHANGES_LOST_SIZE) return QMP_OK;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return QMP_E_NO_MEMORY;
  }
  PutLE16(in, 0);  // take it: only this handle's owner takes, so it is still the first
  if (!dev::DeviceIoControl(d->handle, IOCTL_POLICY_GET_CHANGES, in, 2, buffer.data(), n, &bytes,
                            nullptr)) {
    return DeviceFailure();
  }
  if (bytes < QMP_CHANGES_LOST_SIZE) return QMP_OK;
  *list = CopyOut(buffer.data(), bytes);
  if (*list == nullptr) return QMP_E_NO_MEMORY;
  *size = bytes;
  return QMP_OK;
}

int32_t QmpCancelWait(QMPDEVICE device) {
  QmpDevice* d = Dev(device);
  if (d == nullptr || d->stop == nullptr) return QMP_E_INVALID_ARG;
  platform::SetEvent(d->stop);
  return QMP_OK;
}

}  // extern "C"
