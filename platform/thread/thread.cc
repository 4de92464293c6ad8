/*
 * Runs each thread as a detached pthread behind a waitable handle whose payload is a shared
 * ThreadRecord. CreateThread fills the record, starts ThreadMain and waits until the new thread
 * has published its id. ThreadMain then waits for the suspend count to reach 0, runs the body,
 * stores the exit code and only then signals the handle. The record's mutex guards what both sides
 * touch once the thread has started.
 */
#include "platform/thread/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/base.h"

namespace platform {
namespace {

// Marks thread handles, so that the handle of an event or mutex yields no record.
constexpr uint32_t kThreadTag = 0x54485244;  // "THRD"

struct ThreadRecord : ObjectPayload {
  std::mutex mu;
  // Serves two conditions, the id being set and the suspend count reaching 0, hence notify_all.
  std::condition_variable cv;
  std::function<uint32_t()> body;
  HANDLE self = nullptr;  // the thread's own handle, closed when it ends
  uint32_t tid = 0;
  uint32_t suspend_count = 0;
  // A body that itself returns 259 looks as if it were running; only a wait on the handle tells
  // the two apart.
  uint32_t exit_code = STILL_ACTIVE;
};

void* ThreadMain(void* arg) {
  // The start-up reference; the handles keep the record alive after this.
  std::shared_ptr<ThreadRecord> rec(*static_cast<std::shared_ptr<ThreadRecord>*>(arg));
  delete static_cast<std::shared_ptr<ThreadRecord>*>(arg);
  // The end of this thread gives up the mutexes it still owns, which needs per-thread state set
  // up on first use. A thread may end while a library is being unloaded (a plug-in's destructor
  // waiting for its threads), when setting that up would wait for the loader's lock for ever:
  // set it up now, while the thread starts.
  AbandonMutexesOfCallingThread();
  std::function<uint32_t()> body;
  {
    std::unique_lock<std::mutex> l(rec->mu);
    // Published before the suspend wait; otherwise CreateThread would block for ever on a
    // suspended thread.
    rec->tid = CurrentThreadIdForSync();
    rec->cv.notify_all();
    while (rec->suspend_count > 0) rec->cv.wait(l);
    body.swap(rec->body);
  }
  uint32_t code = body();
  // Destroys the captures before the handle signals, so a waiter never overlaps with their
  // destructors.
  body = nullptr;
  // Must precede SignalObject, so that whoever sees the thread end finds its mutexes already
  // abandoned.
  AbandonMutexesOfCallingThread();
  HANDLE self;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->exit_code = code;
    self = rec->self;
  }
  SignalObject(self);
  CloseHandle(self);
  return nullptr;
}

// The tag check is what makes the downcast valid; a handle of another kind gives null.
std::shared_ptr<ThreadRecord> RecordOf(HANDLE thread) {
  std::shared_ptr<ObjectPayload> p = GetObjectPayload(thread, kThreadTag);
  return std::static_pointer_cast<ThreadRecord>(p);
}

}  // namespace

HANDLE CreateThread(std::function<uint32_t()> body, uint32_t flags, uint32_t* thread_id,
                    size_t stack_size) {
  if (!body || (flags & ~CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto rec = std::make_shared<ThreadRecord>();
  rec->body = std::move(body);
  rec->suspend_count = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
  HANDLE h = CreateSignalObject(rec, kThreadTag);
  // A second handle lets the thread signal its end even after the caller has closed the first. It
  // also keeps the record alive, so every path has to close it.
  rec->self = DuplicateHandle(h);
  if (h == nullptr || rec->self == nullptr) {
    if (h != nullptr) CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t default_size = 0;
  pthread_attr_getstacksize(&attr, &default_size);
  if (stack_size > default_size) pthread_attr_setstacksize(&attr, stack_size);
  // The new thread takes over and deletes this heap copy; if none starts, it is deleted here.
  auto* arg = new std::shared_ptr<ThreadRecord>(rec);
  pthread_t pt;
  int r = pthread_create(&pt, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete arg;
    CloseHandle(rec->self);
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uint32_t tid;
  {
    std::unique_lock<std::mutex> l(rec->mu);
    while (rec->tid == 0) rec->cv.wait(l);
    tid = rec->tid;
  }
  if (thread_id != nullptr) *thread_id = tid;
  return h;
}

HANDLE CreateThread(LPTHREAD_START_ROUTINE routine, void* parameter, uint32_t flags,
                    uint32_t* thread_id, size_t stack_size) {
  if (routine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateThread([routine, parameter]() { return routine(parameter); }, flags, thread_id,
                      stack_size);
}

uint32_t ResumeThread(HANDLE thread) {
  std::shared_ptr<ThreadRecord> rec = RecordOf(thread);
  if (rec == nullptr) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> l(rec->mu);
  uint32_t previous = rec->suspend_count;
  // Testing for 0 first keeps the unsigned count from wrapping.
  if (rec->suspend_count > 0 && --rec->suspend_count == 0) rec->cv.notify_all();
  return previous;
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exit_code) {
  std::shared_ptr<ThreadRecord> rec = RecordOf(thread);
  if (rec == nullptr) return false;
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> l(rec->mu);
  *exit_code = rec->exit_code;
  return true;
}

uint32_t GetThreadId(HANDLE thread) {
  std::shared_ptr<ThreadRecord> rec = RecordOf(thread);
  if (rec == nullptr) return 0;
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->tid;
}

uint32_t GetCurrentThreadId() { return CurrentThreadIdForSync(); }

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace platform
