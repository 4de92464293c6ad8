// Kernel objects as the Windows code knows them: events, mutexes and semaphores behind handles,
// and the waits over them. Objects may carry a name; a named object is shared by every process
// that uses the same machine root, so two programs that create or open one name hold one object.
//
// Where objects live:
// - Unnamed objects live in this process only.
// - Named objects live in one shared table at $MORVASK_ROOT/run/kobjects/table (a file readable
//   and writable by its creator only, in a folder only its creator can enter): a user that cannot
//   open that file cannot open or squat on any name, whatever name it guesses. A table or folder
//   that belongs to another user, or that others may reach, is refused (ERROR_ACCESS_DENIED).
//   Names are case-sensitive opaque strings (a "Global\" or "Local\" prefix is just part of the
//   name) of at most kMaxObjectNameLength characters. The table holds kMaxNamedObjects objects.
// - Owners and holders that ended are found when names are created or opened, and every 50 ms
//   while anyone waits on a named object; so a mutex of a killed process is reported abandoned
//   to a waiter within about that time.
// - A mutex is owned by a thread. When the owning thread ends, or its whole process ends (killed
//   too), the mutex is abandoned: the next thread to get it hears WAIT_ABANDONED_0 (+ index) and
//   owns it like a free one. A named object disappears when the last handle to it is closed, or
//   when the last process that held a handle has ended.
//
// Waits:
// - Timeouts are milliseconds of the host's real monotonic time (not the replaceable test clock of
//   platform/clock: the signalling party may be another process). INFINITE waits without limit.
// - A wait never returns early: spurious wake-ups are absorbed, the condition is checked again,
//   and WAIT_TIMEOUT comes only once the deadline has passed.
// - A wait for all objects takes all of them at once or none.
// - A wait may mix unnamed objects, named objects and threads. Waits over objects of one kind of
//   home (all unnamed and threads, or all named) wake as soon as the state changes; a wait that
//   mixes both homes re-checks every few milliseconds, so its wake-up may lag by that much.
//
// Handles are process-local numbers for ref-counted objects: CloseHandle drops one reference, the
// object lives while any handle (or a wait in progress) holds it. A closed handle's number is not
// handed out again soon, so a use after close fails with ERROR_INVALID_HANDLE. A child made by
// fork() inherits the handles; named objects reached through them are still shared, but only the
// child's own Create/Open calls keep a name alive for the child. Programs started with exec get
// no handles: they open names again.
//
// All functions are thread-safe. Failures set the thread's last error (platform/base/base.h).
#ifndef PLATFORM_SYNC_SYNC_H_
#define PLATFORM_SYNC_SYNC_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

struct KernelObjectTag;
// A handle to a kernel object; nullptr is "no handle" (the failure result of the Create/Open
// functions).
using HANDLE = KernelObjectTag*;

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED_0 = 0x80;  // 128
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Most handles a single wait takes.
inline constexpr size_t MAXIMUM_WAIT_OBJECTS = 64;

// Longest object name, in characters (bytes). A name of 260 or more characters fails with
// ERROR_FILENAME_EXCED_RANGE.
inline constexpr size_t kMaxObjectNameLength = 259;

// Capacity of the shared table of named objects (per machine root).
inline constexpr size_t kMaxNamedObjects = 1024;

// ---- Handles ------------------------------------------------------------------------------------

// Drops the handle. False with ERROR_INVALID_HANDLE when `h` is not an open handle.
bool CloseHandle(HANDLE h);

// A second handle to the object of `h`; nullptr with ERROR_INVALID_HANDLE when `h` is not open.
HANDLE DuplicateHandle(HANDLE h);

// ---- Events -------------------------------------------------------------------------------------

// Creates an event, or opens the existing event of that name. `name` null or empty: an unnamed,
// process-private event. When a named event already existed, its state is kept (`manual_reset`
// and `initial_state` are ignored) and the last error is ERROR_ALREADY_EXISTS; otherwise the last
// error is ERROR_SUCCESS.
// Failures (nullptr): ERROR_INVALID_HANDLE when the name belongs to a mutex or semaphore;
// ERROR_FILENAME_EXCED_RANGE for a name that is too long; ERROR_ACCESS_DENIED when the named
// object table cannot be opened by this user; ERROR_NOT_ENOUGH_MEMORY when the table is full.
HANDLE CreateEvent(bool manual_reset, bool initial_state, const char* name = nullptr);

// Opens an existing named event. nullptr with ERROR_FILE_NOT_FOUND when there is none,
// ERROR_INVALID_HANDLE when the name belongs to another kind of object, and the other errors of
// CreateEvent.
HANDLE OpenEvent(const char* name);

// Signals the event. An auto-reset event stays signalled until one waiter takes it; a
// manual-reset event until ResetEvent. False with ERROR_INVALID_HANDLE for a handle that is not
// an event.
bool SetEvent(HANDLE event);

// Makes the event non-signalled.
bool ResetEvent(HANDLE event);

// Releases the threads waiting on the event at this moment -- all of them for a manual-reset
// event, one for an auto-reset event -- and leaves it non-signalled. Without waiters it only
// resets. (A waiter counts when it was blocked on the event at the moment of the pulse; a thread
// that arrives later is not released.)
bool PulseEvent(HANDLE event);

// ---- Mutexes ------------------------------------------------------------------------------------

// Creates a mutex, owned by the calling thread when `initial_owner` is true, or opens the existing
// mutex of that name (then `initial_owner` is ignored and the last error is ERROR_ALREADY_EXISTS).
// The mutex is recursive: each successful wait by the owner adds one hold, each ReleaseMutex
// removes one. Failures as for CreateEvent.
HANDLE CreateMutex(bool initial_owner, const char* name = nullptr);

// Opens an existing named mutex; failures as for OpenEvent.
HANDLE OpenMutex(const char* name);

// Removes one hold of the calling thread. False with ERROR_NOT_OWNER when the caller does not own
// the mutex, ERROR_INVALID_HANDLE for a handle that is not a mutex.
bool ReleaseMutex(HANDLE mutex);

// ---- Semaphores ---------------------------------------------------------------------------------

// Creates a semaphore with `initial_count` (0..maximum_count), or opens the existing one of that
// name (counts ignored, ERROR_ALREADY_EXISTS). nullptr with ERROR_INVALID_PARAMETER when
// maximum_count <= 0 or initial_count is out of range; other failures as for CreateEvent.
HANDLE CreateSemaphore(int32_t initial_count, int32_t maximum_count, const char* name = nullptr);

// Opens an existing named semaphore; failures as for OpenEvent.
HANDLE OpenSemaphore(const char* name);

// Adds `release_count` (> 0) to the count and stores the count before the addition in
// `previous_count` (may be null). False, count unchanged, with ERROR_TOO_MANY_POSTS when the sum
// would pass the maximum, ERROR_INVALID_PARAMETER when release_count <= 0.
bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count);

// ---- Waiting ------------------------------------------------------------------------------------

// Waits until `h` is signalled and takes it (an auto-reset event is reset, a semaphore's count
// drops by one, a mutex becomes owned), or until `timeout_ms` has passed.
// Returns WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner ended; the caller now owns it),
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not open or not
// waitable.
uint32_t WaitForSingleObject(HANDLE h, uint32_t timeout_ms);

// Waits for any one (`wait_all` false) or all (`wait_all` true) of `count` handles.
// Wait-any returns WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) for the lowest index i that is
// signalled, and takes only that object. Wait-all takes every object at once, and returns
// WAIT_OBJECT_0, or WAIT_ABANDONED_0 + i where i is the first abandoned mutex among them.
// WAIT_TIMEOUT when the deadline passes first. WAIT_FAILED with ERROR_INVALID_PARAMETER when
// count is 0 or above MAXIMUM_WAIT_OBJECTS, or when wait-all names one object twice; with
// ERROR_INVALID_HANDLE for a bad handle.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all,
                                uint32_t timeout_ms);

// ---- Waitables for other layers ------------------------------------------------------------------
// Threads (platform/thread) and other layers' objects that end once (a started process) are
// handles of this layer, so every wait takes them. Such an object is non-signalled until its layer
// signals it, and then stays signalled for good; Set/Reset/PulseEvent refuse it.

// Extra state a layer hangs on its object (a thread's exit code, ...). Layers derive from it.
class ObjectPayload {
 public:
  virtual ~ObjectPayload();
};

// Creates such an object carrying `payload`, tagged with `type_tag` (a layer's own nonzero
// number, so a handle of another kind is refused by that layer). Never fails for lack of names.
HANDLE CreateSignalObject(std::shared_ptr<ObjectPayload> payload, uint32_t type_tag);

// Signals it for good and wakes its waiters. False with ERROR_INVALID_HANDLE when `h` is not a
// signal object.
bool SignalObject(HANDLE h);

// The payload of a signal object of `type_tag`; null with ERROR_INVALID_HANDLE when `h` is not
// open or carries another tag.
std::shared_ptr<ObjectPayload> GetObjectPayload(HANDLE h, uint32_t type_tag);

// Abandons every mutex the calling thread still owns, now rather than when the thread's storage
// is torn down. A thread layer calls it as the thread's routine returns, before it signals the
// thread's handle, so whoever sees the thread ended also sees its mutexes abandoned.
void AbandonMutexesOfCallingThread();

// ---- Identity ------------------------------------------------------------------------------------

// The id of the calling thread (the kernel's thread id; unique on the machine while it runs), as
// mutex ownership records it. platform/thread exposes the same as GetCurrentThreadId.
uint32_t CurrentThreadIdForSync();

}  // namespace platform

#endif  // PLATFORM_SYNC_SYNC_H_
