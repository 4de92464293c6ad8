// Kernel support for the policy store driver: the small set of NT kernel services the driver's code
// is written against (pool memory, the interrupt level and its bug check, executive resources,
// fast mutexes, spin locks, events, the device's one-second timer, work items), plus the driver's
// own helpers on top of them (registry parameters, device paths, files, buffered files, directory
// listing, wide strings, pointer arrays, decimal numbers).
//
// Everything runs in one ordinary process. The interrupt level is kept per thread: code that the
// real kernel would run at DISPATCH_LEVEL (spin-lock holders, the timer routine) runs here with the
// thread's level raised, so the level checks and the "no paged memory under a spin lock" rule are
// enforced exactly where the real system would stop.
//
// Test seams: the bug check calls a replaceable handler (tests make it throw KernelBugCheck), pool
// allocations can be made to fail on demand, and the timer and work queue run on a replaceable
// clock.
#ifndef PLATFORM_KERNEL_KERNEL_H_
#define PLATFORM_KERNEL_KERNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace platform {
namespace kernel {

// ---- Status codes ---------------------------------------------------------------------------------
using NTSTATUS = int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000Fu);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);

inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// ---- Bug check ------------------------------------------------------------------------------------
inline constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;
inline constexpr uint32_t FILE_SYSTEM = 0x22;
inline constexpr uint32_t BAD_POOL_CALLER = 0xC2;
inline constexpr uint32_t DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
inline constexpr uint32_t RESOURCE_NOT_OWNED = 0xE3;

// First parameters of DRIVER_VERIFIER_DETECTED_VIOLATION raised by this layer.
inline constexpr uintptr_t kViolationResourceOutsideCriticalRegion = 0x1001;
inline constexpr uintptr_t kViolationResourceSharedToExclusive = 0x1002;
inline constexpr uintptr_t kViolationFastMutexRecursion = 0x1003;
inline constexpr uintptr_t kViolationSpinLockRecursion = 0x1004;
inline constexpr uintptr_t kViolationBadIrqlChange = 0x1005;
inline constexpr uintptr_t kViolationCriticalRegionUnderflow = 0x1006;
inline constexpr uintptr_t kViolationObjectStillInUse = 0x1007;

// The sites that check for PASSIVE_LEVEL before their work (first parameter of FILE_SYSTEM).
inline constexpr uintptr_t kSiteRecordBufferGrowth = 0xF5B000FA;
inline constexpr uintptr_t kSiteRecordDecoder = 0xF5B001EE;
inline constexpr uintptr_t kSiteRecordEncoder = 0xF5B0021E;
inline constexpr uintptr_t kSiteDeviceControl = 0xF5B10059;
inline constexpr uintptr_t kSiteStoreGet = 0xF5B203A9;
inline constexpr uintptr_t kSiteStoreSetOne = 0xF5B2041A;
inline constexpr uintptr_t kSiteStoreSetMany = 0xF5B20456;

// What a bug check carries. Thrown by ThrowingBugCheckHandler so that tests can catch a stop.
class KernelBugCheck : public std::exception {
 public:
  KernelBugCheck(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4);
  const char* what() const noexcept override { return text_; }

  uint32_t code;
  uintptr_t parameters[4];

 private:
  char text_[96];
};

// Called by KeBugCheckEx. Must not return (if it does, the process aborts).
using BugCheckHandler = void (*)(const KernelBugCheck& stop);

// The default handler: writes the stop code and parameters to stderr and aborts the process.
[[noreturn]] void AbortingBugCheckHandler(const KernelBugCheck& stop);

// Throws `stop`. Tests install it (see ScopedBugCheckThrows) and expect KernelBugCheck.
[[noreturn]] void ThrowingBugCheckHandler(const KernelBugCheck& stop);

// Replaces the process-wide handler; returns the previous one. Thread-safe.
BugCheckHandler SetBugCheckHandler(BugCheckHandler handler);

// Stops the system: calls the installed handler, which never returns.
[[noreturn]] void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                               uintptr_t p4);

// Makes bug checks throw KernelBugCheck for its lifetime. A stop that unwinds a thread other than
// the test's own still ends the process (the exception leaves that thread's function).
class ScopedBugCheckThrows {
 public:
  ScopedBugCheckThrows() : previous_(SetBugCheckHandler(&ThrowingBugCheckHandler)) {}
  ~ScopedBugCheckThrows() { SetBugCheckHandler(previous_); }
  ScopedBugCheckThrows(const ScopedBugCheckThrows&) = delete;
  ScopedBugCheckThrows& operator=(const ScopedBugCheckThrows&) = delete;

 private:
  BugCheckHandler previous_;
};

// ---- Interrupt level ------------------------------------------------------------------------------
using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

// The calling thread's level (PASSIVE_LEVEL in every new thread).
KIRQL KeGetCurrentIrql();

// Raises the calling thread's level to `new_irql` and stores the old level. Raising to a lower
// level is a bug check.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);

// Lowers the calling thread's level back to `irql`. Lowering to a higher level is a bug check.
void KeLowerIrql(KIRQL irql);

// The level check of the driver's entry points: above PASSIVE_LEVEL the system stops with
// FILE_SYSTEM (0x22); parameters: `site`, the current level, `p3`, `p4`.
void CheckPassiveLevel(uintptr_t site, uintptr_t p3 = 0, uintptr_t p4 = 0);

// The check of the kernel's own services: above `limit` the system stops with
// IRQL_NOT_LESS_OR_EQUAL; parameters: `what`, the current level, `limit`, 0.
void CheckIrqlAtMost(KIRQL limit, uintptr_t what);

// ---- Pool memory ----------------------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// A pool tag from its four characters as they appear in memory: PoolTag("Ddk ").
constexpr uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Objects that hold locks, events, resources or work items, or that the timer routine touches.
inline constexpr uint32_t kDriverPoolTag = PoolTag("Ddk ");

// Allocates `bytes` from `type` under `tag`; a request for 0 bytes gets 1 byte. The memory is
// aligned for any object and not cleared. Returns nullptr when memory runs out or when a test
// made this allocation fail. Paged pool above APC_LEVEL is a bug check (BAD_POOL_CALLER), non-paged
// pool above DISPATCH_LEVEL too. Thread-safe.
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, uint32_t tag);

// Frees a block from ExAllocatePoolWithTag; nullptr is ignored. A tag that differs from the one
// the block was allocated with is a bug check (BAD_POOL_CALLER), as is freeing paged pool above
// APC_LEVEL. Thread-safe.
void ExFreePoolWithTag(void* block, uint32_t tag);
void ExFreePool(void* block);

// Test seam: makes a coming allocation fail. The allocation that follows `successes_first` more
// successful ones fails; with `persistent`, every allocation after it fails too. `tag` 0 counts
// allocations of any tag, another value only those of that tag. Replaces an earlier injection.
void InjectPoolFailure(uint64_t successes_first, bool persistent = false, uint32_t tag = 0);
// Ends any injection.
void ClearPoolFailure();
// How many allocations an injection has failed since it was set.
uint64_t InjectedPoolFailures();
// Blocks allocated and not yet freed, over all tags; tests compare it before and after.
int64_t PoolOutstandingBlocks();

// Fails the allocation after `successes_first` successful ones for its lifetime.
class ScopedPoolFailure {
 public:
  explicit ScopedPoolFailure(uint64_t successes_first, bool persistent = false, uint32_t tag = 0) {
    InjectPoolFailure(successes_first, persistent, tag);
  }
  ~ScopedPoolFailure() { ClearPoolFailure(); }
  ScopedPoolFailure(const ScopedPoolFailure&) = delete;
  ScopedPoolFailure& operator=(const ScopedPoolFailure&) = delete;

  // True once the injected failure happened.
  bool triggered() const { return InjectedPoolFailures() != 0; }
};

// ---- Critical regions and executive resources ---------------------------------------------------
// Per-thread count of entered critical regions (normal kernel APCs disabled while above 0).
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
bool KeAreApcsDisabled();

// A shared/exclusive lock. The owner of an exclusive hold may acquire it again (exclusive or
// shared); a shared holder may acquire shared again. A shared holder asking for exclusive would
// wait for itself forever: that is a verifier bug check here. A shared request waits while another
// thread holds it exclusively or while an exclusive request waits, unless the caller already
// holds it shared. Acquiring outside a critical region, or above APC_LEVEL, is a bug check.
class ERESOURCE {
 public:
  ERESOURCE() = default;
  ERESOURCE(const ERESOURCE&) = delete;
  ERESOURCE& operator=(const ERESOURCE&) = delete;

 private:
  friend NTSTATUS ExInitializeResourceLite(ERESOURCE*);
  friend NTSTATUS ExDeleteResourceLite(ERESOURCE*);
  friend bool ExAcquireResourceSharedLite(ERESOURCE*, bool);
  friend bool ExAcquireResourceExclusiveLite(ERESOURCE*, bool);
  friend void ExReleaseResourceLite(ERESOURCE*);
  friend bool ExIsResourceAcquiredExclusiveLite(ERESOURCE*);
  friend uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE*);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id exclusive_owner_;
  uint32_t exclusive_count_ = 0;
  std::map<std::thread::id, uint32_t> shared_owners_;
  uint32_t exclusive_waiters_ = 0;
};

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource);
// REQUIRES: nobody holds the resource.
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);
// Returns false only when `wait` is false and the resource is not free for the caller.
bool ExAcquireResourceSharedLite(ERESOURCE* resource, bool wait);
bool ExAcquireResourceExclusiveLite(ERESOURCE* resource, bool wait);
// Releases one hold of the calling thread; releasing a resource it does not hold is a bug check
// (RESOURCE_NOT_OWNED).
void ExReleaseResourceLite(ERESOURCE* resource);
bool ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource);
// The calling thread's number of holds (exclusive holds included).
uint32_t ExIsResourceAcquiredSharedLite(ERESOURCE* resource);

// The pairs the store uses: enter the critical region, then acquire (waiting); release, then leave.
void ExEnterCriticalRegionAndAcquireResourceShared(ERESOURCE* resource);
void ExEnterCriticalRegionAndAcquireResourceExclusive(ERESOURCE* resource);
void ExReleaseResourceAndLeaveCriticalRegion(ERESOURCE* resource);

// ---- Fast mutexes ----------------------------------------------------------------------------------
// Not recursive; acquiring raises the level to APC_LEVEL until the release. Acquiring above
// APC_LEVEL, or again by its owner, is a bug check.
class FAST_MUTEX {
 public:
  FAST_MUTEX() = default;
  FAST_MUTEX(const FAST_MUTEX&) = delete;
  FAST_MUTEX& operator=(const FAST_MUTEX&) = delete;

 private:
  friend void ExInitializeFastMutex(FAST_MUTEX*);
  friend void ExAcquireFastMutex(FAST_MUTEX*);
  friend bool ExTryToAcquireFastMutex(FAST_MUTEX*);
  friend void ExReleaseFastMutex(FAST_MUTEX*);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  KIRQL old_irql_ = PASSIVE_LEVEL;
};

void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
bool ExTryToAcquireFastMutex(FAST_MUTEX* mutex);
// REQUIRES: the calling thread holds `mutex`.
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// ---- Spin locks ------------------------------------------------------------------------------------
// Acquiring raises the level to DISPATCH_LEVEL (so nothing that waits or touches paged pool may run
// under it); the old level comes back with the release. Acquiring above DISPATCH_LEVEL, or again by
// its holder, is a bug check.
class KSPIN_LOCK {
 public:
  KSPIN_LOCK() = default;
  KSPIN_LOCK(const KSPIN_LOCK&) = delete;
  KSPIN_LOCK& operator=(const KSPIN_LOCK&) = delete;

 private:
  friend void KeInitializeSpinLock(KSPIN_LOCK*);
  friend void KeAcquireSpinLock(KSPIN_LOCK*, KIRQL*);
  friend void KeReleaseSpinLock(KSPIN_LOCK*, KIRQL);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
// REQUIRES: the calling thread holds `lock`.
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);

// ---- Events ----------------------------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// A notification event stays signalled until cleared; a synchronization event releases one waiter
// and resets itself.
class KEVENT {
 public:
  KEVENT() = default;
  KEVENT(const KEVENT&) = delete;
  KEVENT& operator=(const KEVENT&) = delete;

 private:
  friend void KeInitializeEvent(KEVENT*, EVENT_TYPE, bool);
  friend void KeSetEvent(KEVENT*);
  friend void KeClearEvent(KEVENT*);
  friend bool KeReadStateEvent(KEVENT*);
  friend NTSTATUS KeWaitForSingleObject(KEVENT*, const int64_t*);

  std::mutex mutex_;
  std::condition_variable signalled_;
  EVENT_TYPE type_ = NotificationEvent;
  bool state_ = false;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
void KeSetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
bool KeReadStateEvent(KEVENT* event);
// Waits until `event` is signalled. `timeout_100ns` nullptr waits without end; a pointer to 0 only
// polls (STATUS_TIMEOUT when not signalled). Other timeouts are refused (STATUS_INVALID_PARAMETER):
// nothing in the driver waits a bounded time. Waiting above APC_LEVEL is a bug check.
NTSTATUS KeWaitForSingleObject(KEVENT* event, const int64_t* timeout_100ns);

// ---- Wide strings ----------------------------------------------------------------------------------
// A growable, always zero-terminated string of 16-bit characters in paged pool. An empty string
// uses one shared constant buffer and allocates nothing. Operations that grow the string return
// false when memory runs out and leave the string as it was. Not thread-safe.
class WideString {
 public:
  WideString() = default;
  ~WideString();
  WideString(WideString&& other) noexcept;
  WideString& operator=(WideString&& other) noexcept;
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;

  const char16_t* c_str() const { return chars_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  std::u16string_view view() const { return std::u16string_view(chars_, length_); }
  char16_t operator[](size_t i) const { return chars_[i]; }

  bool assign(std::u16string_view text);
  bool append(std::u16string_view text);
  bool append(char16_t c) { return append(std::u16string_view(&c, 1)); }
  // ASCII or UTF-8 text; invalid UTF-8 is refused (false, string unchanged).
  bool assignUtf8(std::string_view text);
  bool appendUtf8(std::string_view text);
  // Makes sure `capacity` characters fit without another allocation.
  bool reserve(size_t capacity);
  // Drops characters past `length` (REQUIRES: length <= this->length()).
  void truncate(size_t length);
  // Frees the buffer; the string is empty again.
  void clear();
  // The text as UTF-8 ("" when it holds an unpaired surrogate).
  std::string toUtf8() const;

 private:
  char16_t* chars_ = const_cast<char16_t*>(kEmpty);
  size_t length_ = 0;
  size_t capacity_ = 0;  // 0: the shared empty buffer
  static constexpr char16_t kEmpty[1] = {0};
};

// ---- Pointer arrays --------------------------------------------------------------------------------
// A growable array of pointers in paged pool: pushing doubles the capacity (from 1), inserting at a
// position grows it by one. The array does not own what its items point to. Growth returns false
// when memory runs out and leaves the array as it was. Not thread-safe.
class PointerArray {
 public:
  PointerArray() = default;
  ~PointerArray();
  PointerArray(PointerArray&& other) noexcept;
  PointerArray& operator=(PointerArray&& other) noexcept;
  PointerArray(const PointerArray&) = delete;
  PointerArray& operator=(const PointerArray&) = delete;

  size_t count() const { return count_; }
  size_t capacity() const { return capacity_; }
  void* at(size_t i) const { return i < count_ ? items_[i] : nullptr; }
  void** items() const { return items_; }

  bool push(void* item);
  // Inserts before `index` (index == count() appends). False also when index > count().
  bool insertAt(size_t index, void* item);
  // Removes and returns the item at `index` (nullptr when out of range).
  void* removeAt(size_t index);
  void set(size_t index, void* item) {
    if (index < count_) items_[index] = item;
  }
  void clear();

 private:
  bool grow(size_t capacity);

  void** items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// ---- The device's one-second timer ----------------------------------------------------------------
// Every initialised timer is driven by one timer thread that ticks once a second on the clock of
// platform/clock: the clock in use (CurrentClock()) when the first timer of the process was
// initialised, kept until the last timer is gone. A started timer's routine runs once per tick, on
// the timer thread at DISPATCH_LEVEL; when the clock jumps several seconds, each second missed
// gets its tick. Tests install a ManualClock before they initialise a timer and step it.
using IO_TIMER_ROUTINE = void (*)(void* context);

class IO_TIMER {
 public:
  IO_TIMER() = default;
  // Stops the timer and waits for a routine of it that is running on another thread.
  ~IO_TIMER();
  IO_TIMER(const IO_TIMER&) = delete;
  IO_TIMER& operator=(const IO_TIMER&) = delete;

 private:
  friend class TimerService;
  friend NTSTATUS IoInitializeTimer(IO_TIMER*, IO_TIMER_ROUTINE, void*);
  friend void IoStartTimer(IO_TIMER*);
  friend void IoStopTimer(IO_TIMER*);

  IO_TIMER_ROUTINE routine_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> started_{false};
  bool registered_ = false;
  uint64_t last_tick_ = 0;
};

// Initialises `timer` once with its routine (a second call is refused: STATUS_INVALID_PARAMETER).
// STATUS_INSUFFICIENT_RESOURCES when the timer thread cannot be started. PASSIVE_LEVEL.
NTSTATUS IoInitializeTimer(IO_TIMER* timer, IO_TIMER_ROUTINE routine, void* context);
// Start and stop ticking; may be called at any level up to DISPATCH_LEVEL, also from the routine.
// REQUIRES: IoInitializeTimer succeeded.
void IoStartTimer(IO_TIMER* timer);
void IoStopTimer(IO_TIMER* timer);

// Test seam: ticks the timer thread has completed in this process (all routines of a tick done).
uint64_t TimerTicksCompleted();
// Waits (on real time) until TimerTicksCompleted() >= `count`; false after `real_timeout_ms`.
bool WaitForTimerTicks(uint64_t count, uint64_t real_timeout_ms = 60000);

// ---- Work items ---------------------------------------------------------------------------------------
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

// A work item runs its routine once per queueing, at PASSIVE_LEVEL on a system worker thread.
using IO_WORKITEM_ROUTINE = void (*)(void* device, void* context);
struct IO_WORKITEM;

// Allocates a work item for `device` (passed to the routine) from non-paged pool; nullptr when
// memory runs out. Up to DISPATCH_LEVEL.
IO_WORKITEM* IoAllocateWorkItem(void* device);
// Queues the item; up to DISPATCH_LEVEL. Queueing an item that is still waiting in the queue is a
// bug check (the caller must track it). The item may be queued again from its own routine.
void IoQueueWorkItem(IO_WORKITEM* item, IO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     void* context);
// Frees the item. Freeing one that waits in the queue is a bug check; freeing it from its own
// routine is allowed.
void IoFreeWorkItem(IO_WORKITEM* item);

// Test seam: waits (on real time) until no work item is queued or running; false on timeout.
bool WaitForWorkQueueIdle(uint64_t real_timeout_ms = 60000);

// ---- Registry ----------------------------------------------------------------------------------------
// Keys are the registry layer's handles; paths are kernel registry paths,
// "\Registry\Machine\System\CurrentControlSet\Services\<name>" (or "\Registry\User\..."), matched
// ignoring case. Every function here is thread-safe and runs at PASSIVE_LEVEL.
using KernelKey = platform::HKEY;

// Opens `path` for reading; nullptr when it does not exist, cannot be read or is not a registry
// path. Close with closeKey.
KernelKey openKey(std::u16string_view path);
void closeKey(KernelKey key);

// Opens the service key at `service_key_path`, then its "Parameters" subkey; when that fails the
// service key itself. nullptr when the service key cannot be opened.
KernelKey openParametersKey(std::u16string_view service_key_path);

// The string value `name` of `key` into `buffer` (`capacity` characters, at least 1): REG_SZ, or
// REG_EXPAND_SZ without "%", whose data fit the 520-byte partial-information buffer (508 bytes of
// data: 253 characters and the terminating zero). At most capacity - 1 characters are copied and
// the text is terminated. False (buffer untouched) for a missing value, empty data, another type,
// a "%" in an expandable string, data too long, or text that is not in the active code page.
bool readStringValue(KernelKey key, std::u16string_view name, char16_t* buffer, size_t capacity);

// The service key's ImagePath up to and including its last backslash; empty when the value is
// missing (or not a string readStringValue takes) or holds no backslash. False only when memory
// runs out.
bool imageDirectory(KernelKey service_key, WideString* out);

// ---- Files --------------------------------------------------------------------------------------------
// Handles of the files layer, opened by device path (toDevicePath's form), case-insensitively,
// synchronous, never a directory. Every function runs at PASSIVE_LEVEL and is thread-safe for
// different handles.
using KernelFile = platform::files::FileHandle;
inline constexpr KernelFile kNoFile = platform::files::INVALID_FILE_HANDLE;

enum FileOpenKind {
  kOpenRead = 0,          // read data; the file must exist
  kOpenWrite = 1,         // write data and attributes; created or overwritten
  kOpenReadWrite = 2,     // read and write; the file must exist
  kOpenReadWriteNew = 3,  // read and write; created or overwritten
};

// `share_mode` 0 to 3 (FILE_SHARE_READ 1, FILE_SHARE_WRITE 2). Failures:
// STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND (a missing folder, a path that maps
// nowhere), STATUS_OBJECT_NAME_INVALID (not a drive or UNC device path, a bad name),
// STATUS_ACCESS_DENIED (also a directory), STATUS_SHARING_VIOLATION, STATUS_INVALID_PARAMETER (kind
// or share mode out of range), STATUS_UNSUCCESSFUL.
NTSTATUS openFile(std::u16string_view device_path, FileOpenKind kind, uint32_t share_mode,
                  KernelFile* file);
// Bytes read or written; 0 on failure (or at the end of the file for reads).
uint32_t readFile(KernelFile file, void* buffer, uint32_t size);
uint32_t writeFile(KernelFile file, const void* buffer, uint32_t size);
// The end-of-file position; -1 on failure or at 4 GB and above.
int64_t fileSize(KernelFile file);
// Sets the end of the file to 0; the file position stays where it was.
NTSTATUS truncateFile(KernelFile file);
// -1 on failure.
int64_t getFilePosition(KernelFile file);
NTSTATUS setFilePosition(KernelFile file, int64_t position);
// Writes the file's data to disk and waits for it.
NTSTATUS flushFile(KernelFile file);
void closeFile(KernelFile file);

// Calls `callback` with directory + "\" + name for every entry of `directory` (a device path)
// whose name matches `pattern` ('*' and '?', ignoring case), in name order; a trailing backslash
// of `directory` is not doubled; "." and ".." are not entries. Stops at the end of the listing or
// at the first error. STATUS_SUCCESS also when nothing matches; STATUS_OBJECT_PATH_NOT_FOUND or
// another open error when the directory cannot be listed; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS forEachFile(std::u16string_view directory, std::u16string_view pattern,
                     const std::function<void(std::u16string_view path)>& callback);

// Buffered reading or writing of one file. Reading uses a buffer of the file's size, at most 4096
// and at least 16 bytes; writing a 4096-byte buffer, written out whenever it is full. Not
// thread-safe. The buffer comes from paged pool.
class BufferedFile {
 public:
  static constexpr size_t kMaxBuffer = 4096;
  static constexpr size_t kMinBuffer = 16;

  BufferedFile() = default;
  // Closes the file as close() does.
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Opens `device_path` for reading (kOpenRead) or writing (kOpenWrite: created or overwritten)
  // with `share_mode`. The openFile failures, or STATUS_INSUFFICIENT_RESOURCES (the file is then
  // closed again). REQUIRES: nothing is open.
  NTSTATUS openForReading(std::u16string_view device_path, uint32_t share_mode);
  NTSTATUS openForWriting(std::u16string_view device_path, uint32_t share_mode);
  // The same over a handle the caller opened; on success the object owns it, on failure the caller
  // still does.
  NTSTATUS attachForReading(KernelFile file);
  NTSTATUS attachForWriting(KernelFile file);

  bool isOpen() const { return file_ != kNoFile; }
  bool writing() const { return writing_; }
  size_t bufferSize() const { return size_; }

  // Reading. The next byte, or -1 at the end (or on an error).
  int getByte();
  // Up to `n` bytes, refilling the buffer as needed; the count read.
  size_t read(void* buffer, size_t n);
  // The file position of the next byte the caller gets (file position minus unread bytes;
  // writing: plus the bytes still in the buffer). -1 on failure.
  int64_t position();
  // Drops the buffer (a writing buffer is written out first) and sets the file position.
  NTSTATUS seek(int64_t position);

  // Writing. False when the file refuses bytes (what was buffered is then dropped).
  bool write(const void* buffer, size_t n);
  // Writes the buffer out.
  bool flush();

  // Writes a writing buffer out, closes the file and frees the buffer. False when the write-out
  // failed (the file is closed all the same).
  bool close();
  // Writes a writing buffer out and flushes the file to disk, frees the buffer and hands the open
  // handle to the caller (kNoFile when nothing was open).
  KernelFile releaseHandle();

 private:
  NTSTATUS attach(KernelFile file, bool writing);
  bool fill();
  void freeBuffer();

  KernelFile file_ = kNoFile;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
  size_t end_ = 0;  // reading: end of valid data; writing: end of space
  size_t pos_ = 0;
  bool writing_ = false;
};

// ---- Paths -----------------------------------------------------------------------------------------
// The device form of a path the driver was given:
// - shorter than 2 characters: failure;
// - "\DosDevices\..." longer than the prefix: unchanged;
// - a letter and ":" ("C:\policy"): "\DosDevices\" + path;
// - "\\" and at least one more character: "\DosDevices\UNC\" + the path without its two leading
//   backslashes;
// - anything else (a relative name): failure.
// Returns false on failure or when memory runs out (`out` is then unchanged).
bool toDevicePath(std::u16string_view path, WideString* out);

// The Win32 form of a device path from toDevicePath, as the files layer takes it:
// "\DosDevices\C:\x" -> "C:\x", "\DosDevices\UNC\s\sh\x" -> "\\s\sh\x". Any other device is refused.
bool devicePathToFilePath(std::u16string_view device_path, std::u16string* out);

// ---- Numbers ---------------------------------------------------------------------------------------
// Decimal digits (nothing else) to a 32-bit number; false on empty text, another character, or a
// value above 4294967295.
bool decimalToU32(std::string_view text, uint32_t* value);
// The decimal text of `value` ("%lu").
std::string u32ToDecimal(uint32_t value);

// ---- I/O manager -----------------------------------------------------------------------------------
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

// ---- Hosting drivers -----------------------------------------------------------------------------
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

#endif  // PLATFORM_KERNEL_KERNEL_H_
