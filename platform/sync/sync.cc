/*
 * Provides waitable events, mutexes, semaphores and signal objects behind numeric handles. A
 * handle resolves to a reference-counted Object, whose state lives either in the Object itself or,
 * for named objects, in a slot of a shared table. That state is guarded by the lock of the
 * object's home: operations change it under the lock and call NotifyAll, while waits test and take
 * objects under the same lock in WaitImpl. Each thread also keeps a list of the mutexes it took,
 * so that they can be marked abandoned when it ends.
 */
#include "platform/sync/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/base.h"
#include "platform/sync/object_table.h"

namespace platform {

struct KernelObjectTag {};  // never instantiated: handle values are numbers

ObjectPayload::~ObjectPayload() = default;

namespace sync_internal {

// Deadlines are built on the monotonic clock, so setting the wall clock neither shortens nor
// stretches a wait.
int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
// Bumped in the child of every fork(): the child's thread has a thread id of its own, so the
// cached one must be read again.
std::atomic<uint32_t> g_fork_generation{0};

struct TidCache {
  uint32_t tid = 0;
  uint32_t generation = 0;
};
thread_local TidCache t_tid;
}  // namespace

// A tid of 0 means not read yet. After a fork the child inherits, say, tid 4000 with generation 0,
// sees the global generation at 1, and asks the kernel again instead of passing for its parent's
// thread.
uint32_t CurrentTid() {
  const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (t_tid.tid == 0 || t_tid.generation != generation) {
    t_tid.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    t_tid.generation = generation;
  }
  return t_tid.tid;
}

// ---- The process's own home ---------------------------------------------------------------------

// Waiters are woken once the lock is given up, not while it is held: a thread woken under the
// lock would at once block on it again, costing it a second wake-up when the waker lets go.
class PrivateHome final : public Home {
 public:
  void Lock() override { mu_.lock(); }
  void Unlock() override {
    // The flag belongs to mu_, so it is read and cleared before the unlock; afterwards another
    // thread may already be setting it for its own change.
    const bool notify = notify_pending_;
    notify_pending_ = false;
    mu_.unlock();
    if (notify) cv_.notify_all();  // the home lives as long as the process: safe unlocked
  }
  // Must be called with the lock held and returns with it held. A negative deadline means no
  // limit. It may return early or for an unrelated change, so the caller has to test its condition
  // again in a loop.
  void Wait(int64_t deadline_ns) override {
    if (notify_pending_) {
      // This thread changed something others wait for and waits itself before unlocking.
      notify_pending_ = false;
      cv_.notify_all();
    }
    // The mutex is already locked by this thread; adopt_lock hands it to lk without locking it a
    // second time.
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    if (deadline_ns < 0) {
      cv_.wait(lk);
    } else {
      int64_t left = deadline_ns - MonotonicNanos();
      // With the deadline already past there is no wait at all, and the caller's own check reports
      // the timeout.
      if (left > 0) cv_.wait_for(lk, std::chrono::nanoseconds(left));
    }
    // Without this, the destructor of lk would unlock a mutex the caller still believes it holds.
    lk.release();
  }
  // Noted under the lock; the wake-up itself goes out with the next Unlock (or Wait).
  void NotifyAll() override { notify_pending_ = true; }
  // Equals the owner_proc that private mutexes carry, so IsMine comes down to comparing thread ids
  // for them.
  int32_t ProcessSlot() override { return -1; }
  void Maintain() override {}
  // Sort key for the lock order in WaitImpl: homes with a lower number are locked first.
  int Order() const override { return 0; }

  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notify_pending_ = false;  // under mu_
};

// Allocated once and never deleted, so threads that end during process shutdown can still lock it.
PrivateHome* Private() {
  static PrivateHome* home = new PrivateHome();
  return home;
}

// ---- Objects and handles ------------------------------------------------------------------------

Object::~Object() {
  // Private objects have no table and hold no slot. For named ones this gives back the slot
  // reference when the last shared_ptr goes, which may be that of a running wait rather than of
  // the handle.
  if (table != nullptr) table->Release(slot);
}

namespace {

std::mutex* g_handles_mu = new std::mutex();
std::unordered_map<uintptr_t, std::shared_ptr<Object>>* g_handles =
    new std::unordered_map<uintptr_t, std::shared_ptr<Object>>();
// Guarded by g_handles_mu. Values run 0x100, 0x104, 0x108 and are not handed out again after a
// close, so a stale handle fails to resolve instead of reaching a newer object.
uintptr_t g_next_handle = 0x100;

HANDLE Insert(std::shared_ptr<Object> obj) {
  std::lock_guard<std::mutex> l(*g_handles_mu);
  uintptr_t value = g_next_handle;
  g_next_handle += 4;
  (*g_handles)[value] = std::move(obj);
  return reinterpret_cast<HANDLE>(value);
}

// Returns a counted reference, so the object outlives a CloseHandle that another thread makes
// while it is in use.
std::shared_ptr<Object> Resolve(HANDLE h) {
  std::lock_guard<std::mutex> l(*g_handles_mu);
  auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles->end()) return nullptr;
  return it->second;
}

// Mutexes the calling thread owns, so they can be abandoned when it ends.
struct OwnedMutexes {
  // Weak, so that owning a mutex does not keep its object alive once the handles are closed.
  std::vector<std::weak_ptr<Object>> list;
  ~OwnedMutexes();
};

thread_local OwnedMutexes t_owned;

void TrackOwned(const std::shared_ptr<Object>& obj) { t_owned.list.push_back(obj); }

// Forgets a mutex the caller no longer owns. Matched by state, since two handles to one named
// mutex are two objects over the same state; entries of closed handles are dropped on the way.
void UntrackOwned(const ObjState* state) {
  auto& list = t_owned.list;
  for (auto it = list.begin(); it != list.end();) {
    auto p = it->lock();
    if (!p) {
      it = list.erase(it);
      continue;
    }
    if (p->state == state) {
      list.erase(it);
      return;
    }
    ++it;
  }
}

void AbandonAllOwned() {
  std::vector<std::weak_ptr<Object>> list;
  // Emptying the thread's list first means that a later run, such as the one at thread exit, does
  // not go over the same entries again.
  list.swap(t_owned.list);
  const uint32_t tid = CurrentTid();
  for (auto& weak : list) {
    std::shared_ptr<Object> obj = weak.lock();
    if (!obj) continue;
    Home* home = obj->home;
    home->Lock();
    ObjState* st = obj->state;
    // Ownership is checked again under the lock; an entry for a mutex this thread does not hold
    // changes nothing.
    if (st->kind == static_cast<uint32_t>(Kind::kMutex) && st->owner_tid == tid &&
        st->owner_proc == home->ProcessSlot()) {
      st->owner_tid = 0;
      st->owner_proc = -1;
      st->recursion = 0;
      // Stays set until the next owner takes the mutex, and Take reports it to that one wait. A
      // mutex held three levels deep is freed in one go, since the recursion count is dropped as
      // well.
      st->abandoned = 1;
      home->NotifyAll();
    }
    home->Unlock();
  }
}

OwnedMutexes::~OwnedMutexes() {
  if (!list.empty()) AbandonAllOwned();
}

// The thread id alone does not settle it: a named mutex can be owned by a thread of another
// process, so the process slot must match too. The home's lock must be held.
bool IsMine(const ObjState* st, Home* home) {
  return st->owner_tid == CurrentTid() && st->owner_proc == home->ProcessSlot();
}

// One object of a wait, with the pulse generation it saw when the wait began.
struct WaitItem {
  std::shared_ptr<Object> obj;
  uint64_t pulse_seen = 0;
};

// Only looks and changes nothing, so a wait for all objects can test the whole set before it takes
// any. The home's lock must be held.
bool IsSignalled(const WaitItem& w) {
  const ObjState* st = w.obj->state;
  switch (static_cast<Kind>(st->kind)) {
    case Kind::kEvent:
      if (st->signaled) return true;
      // A pulse after this wait began releases it: every such waiter for a manual-reset event,
      // as many as were granted for an auto-reset one.
      return st->pulse_gen != w.pulse_seen && (st->manual || st->pulse_avail > 0);
    case Kind::kMutex:
      // A mutex the caller already owns counts as signalled, which lets the owner take it again
      // without blocking on itself.
      return st->owner_tid == 0 || IsMine(st, w.obj->home);
    case Kind::kSemaphore:
      return st->count > 0;
    case Kind::kSignal:
      return st->signaled != 0;
    default:
      return false;
  }
}

// Takes a signalled object. Returns true when it was an abandoned mutex.
bool Take(WaitItem& w, bool* took_mutex) {
  // Valid only after IsSignalled returned true under the same hold of the lock; the decrements
  // below do not check for zero themselves.
  ObjState* st = w.obj->state;
  *took_mutex = false;
  switch (static_cast<Kind>(st->kind)) {
    case Kind::kEvent:
      if (st->signaled) {
        // An auto-reset event is used up by the one waiter that takes it, while a manual-reset
        // event stays signalled for the others.
        if (!st->manual) st->signaled = 0;
      } else if (!st->manual) {
        // Reached only through a pulse: this waiter uses one of the releases that the pulse
        // granted.
        st->pulse_avail--;
      }
      return false;
    case Kind::kMutex:
      if (st->owner_tid == 0) {
        st->owner_tid = CurrentTid();
        st->owner_proc = w.obj->home->ProcessSlot();
        st->recursion = 1;
        *took_mutex = true;
        if (st->abandoned) {
          st->abandoned = 0;
          return true;
        }
        return false;
      }
      // took_mutex stays false here, so the thread's list holds one entry per ownership, not one
      // per level of recursion.
      st->recursion++;
      return false;
    case Kind::kSemaphore:
      st->count--;
      return false;
    default:
      // Signal objects are not used up: once signalled, they satisfy every later wait.
      return false;
  }
}

// The caller passes the homes sorted, so two waits over the same homes lock them in the same order
// and cannot deadlock on each other.
void LockAll(const std::vector<Home*>& homes) {
  for (Home* h : homes) h->Lock();
}

void UnlockAll(const std::vector<Home*>& homes) {
  for (auto it = homes.rbegin(); it != homes.rend(); ++it) (*it)->Unlock();
}

// How often a wait that spans two homes looks again, in the absence of a wake-up it can hear.
constexpr int64_t kMixedPollNanos = 3 * 1000000;

// Tests the objects, takes what satisfies the wait, and otherwise blocks and tests again. The
// locks are held from a test to the taking or blocking that follows, so no change can slip in
// between.
uint32_t WaitImpl(std::vector<WaitItem>& items, bool wait_all, uint32_t timeout_ms) {
  // A timeout of 250 becomes now plus 250,000,000 ns, and INFINITE becomes -1. A timeout of 0
  // gives a deadline of now, so the objects are tested once and the call returns without blocking.
  const int64_t deadline =
      timeout_ms == INFINITE ? -1 : MonotonicNanos() + static_cast<int64_t>(timeout_ms) * 1000000;

  std::vector<Home*> homes;
  for (auto& w : items) {
    // Each home is listed once, because locking the same one twice would make the thread block on
    // itself.
    if (std::find(homes.begin(), homes.end(), w.obj->home) == homes.end()) {
      homes.push_back(w.obj->home);
    }
  }
  std::sort(homes.begin(), homes.end(), [](Home* a, Home* b) {
    if (a->Order() != b->Order()) return a->Order() < b->Order();
    return a < b;
  });

  LockAll(homes);
  // Read under the locks, so pulses sent before this wait began do not release it.
  for (auto& w : items) w.pulse_seen = w.obj->state->pulse_gen;
  bool registered = false;
  uint32_t result = WAIT_TIMEOUT;
  std::vector<size_t> taken_mutexes;
  for (;;) {
    bool done = false;
    if (wait_all) {
      bool all = true;
      for (auto& w : items) {
        if (!IsSignalled(w)) {
          all = false;
          break;
        }
      }
      if (all) {
        result = WAIT_OBJECT_0;
        bool abandoned_seen = false;
        for (size_t i = 0; i < items.size(); ++i) {
          bool took = false;
          // Every object is taken, but the lowest index with an abandoned mutex decides the
          // result: if items 1 and 3 were abandoned, it is WAIT_ABANDONED_0 + 1.
          if (Take(items[i], &took) && !abandoned_seen) {
            abandoned_seen = true;
            result = WAIT_ABANDONED_0 + static_cast<uint32_t>(i);
          }
          if (took) taken_mutexes.push_back(i);
        }
        done = true;
      } else {
        // A pulse that came while the rest was not ready is gone for this waiter.
        for (auto& w : items) {
          if (w.obj->state->kind == static_cast<uint32_t>(Kind::kEvent)) {
            w.pulse_seen = w.obj->state->pulse_gen;
          }
        }
      }
    } else {
      // The lowest signalled index wins and only that object is taken. With items 1 and 3
      // signalled, the result is WAIT_OBJECT_0 + 1 and item 3 keeps its state.
      for (size_t i = 0; i < items.size(); ++i) {
        if (!IsSignalled(items[i])) continue;
        bool took = false;
        bool abandoned = Take(items[i], &took);
        if (took) taken_mutexes.push_back(i);
        result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<uint32_t>(i);
        done = true;
        break;
      }
    }
    if (done) break;
    const int64_t now = MonotonicNanos();
    // Checked after the objects, so one that became signalled right at the deadline is still taken
    // rather than reported as a timeout.
    if (deadline >= 0 && now >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    // Counted once per wait, just before it first blocks. PulseEvent relies on this count to tell
    // whether there is anybody to release.
    if (!registered) {
      for (auto& w : items) w.obj->state->waiters++;
      registered = true;
    }
    if (homes.size() == 1) {
      homes[0]->Wait(deadline);
      homes[0]->Maintain();
    } else {
      // No single wake-up covers several homes, so the wait drops all locks and looks again after
      // at most 3 ms, or sooner when less time is left: with 1 ms to go it sleeps 1 ms.
      UnlockAll(homes);
      int64_t step = kMixedPollNanos;
      if (deadline >= 0) step = std::min(step, std::max<int64_t>(deadline - now, 0));
      std::this_thread::sleep_for(std::chrono::nanoseconds(step));
      LockAll(homes);
      for (Home* h : homes) h->Maintain();
    }
  }
  if (registered) {
    for (auto& w : items) {
      ObjState* st = w.obj->state;
      if (st->waiters > 0) st->waiters--;
      // Grants of a pulse that nobody took must not add up to more releases than waiters.
      if (st->pulse_avail > st->waiters) st->pulse_avail = st->waiters;
    }
  }
  UnlockAll(homes);
  // The list belongs to this thread alone, so it is updated after the homes are unlocked.
  for (size_t i : taken_mutexes) TrackOwned(items[i].obj);
  return result;
}

void InitState(ObjState* st, Kind kind) {
  std::memset(st, 0, sizeof(*st));
  st->kind = static_cast<uint32_t>(kind);
  // Zeroing is not enough here: -1 is the value that stands for no owning process, as it does
  // after a release.
  st->owner_proc = -1;
}

bool ValidName(const char* name) {
  if (std::strlen(name) > kMaxObjectNameLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Null and the empty string both mean unnamed: the Create functions then make a private object,
// and the Open functions fail.
bool IsNamed(const char* name) { return name != nullptr && *name != '\0'; }

// Creates (or, with `open_only`, opens) a named object in the machine root's table. `init` fills a
// new object's state.
HANDLE CreateNamed(Kind kind, const char* name, bool open_only,
                   const std::function<void(ObjState*)>& init, bool initial_owner) {
  if (!ValidName(name)) return nullptr;
  std::shared_ptr<SharedTable> table = SharedTable::ForCurrentRoot();
  if (table == nullptr) return nullptr;  // last error set
  auto obj = std::make_shared<Object>();
  obj->home = table.get();
  bool existed = false;
  uint32_t error = ERROR_SUCCESS;
  int32_t slot = table->Acquire(kind, name, open_only, init, initial_owner, &existed, &error);
  if (slot < 0) {
    SetLastError(error);
    return nullptr;
  }
  // Set only once Acquire has succeeded. On the failure path above table is still null, so the
  // destructor does not release a slot that was never acquired.
  obj->table = table;
  obj->slot = static_cast<uint32_t>(slot);
  obj->state = table->StateOf(static_cast<uint32_t>(slot));
  // Asking for initial ownership of a mutex that already existed does not make the caller its
  // owner, so nothing is tracked then.
  if (initial_owner && !existed) TrackOwned(obj);
  HANDLE h = Insert(std::move(obj));
  // Set on success too: a valid handle with ERROR_ALREADY_EXISTS tells the caller that the object
  // was there before.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Needs no home lock, because no other thread can reach the object before Insert publishes its
// handle.
HANDLE CreatePrivate(Kind kind, const std::function<void(ObjState*)>& init, bool initial_owner) {
  auto obj = std::make_shared<Object>();
  obj->home = Private();
  obj->state = &obj->own_state;
  InitState(obj->state, kind);
  init(obj->state);
  if (initial_owner) {
    obj->state->owner_tid = CurrentTid();
    obj->state->owner_proc = -1;
    obj->state->recursion = 1;
    TrackOwned(obj);
  }
  HANDLE h = Insert(std::move(obj));
  SetLastError(ERROR_SUCCESS);
  return h;
}

// A handle of another kind is refused just like an unknown one, so SetEvent on a mutex handle
// fails with ERROR_INVALID_HANDLE.
std::shared_ptr<Object> ResolveKind(HANDLE h, Kind kind) {
  std::shared_ptr<Object> obj = Resolve(h);
  if (obj == nullptr || obj->state->kind != static_cast<uint32_t>(kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

// Holds both locks across the fork. Otherwise the child could inherit one locked by a thread that
// does not exist there, and it would never be unlocked.
void AtForkPrepare() {
  g_handles_mu->lock();
  Private()->mutex().lock();
}

void AtForkRelease() {
  Private()->mutex().unlock();
  g_handles_mu->unlock();
}

void AtForkChild() {
  // Comes before the locks are released, so the child's first ownership check already reads its
  // new thread id.
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  AtForkRelease();
}

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(AtForkPrepare, AtForkRelease, AtForkChild); }
};
ForkHandlers g_fork_handlers;

}  // namespace

// Counts waits that have blocked at least once; one satisfied by its first test never shows up. An
// unknown handle gives 0.
uint32_t WaiterCountForTesting(HANDLE h) {
  std::shared_ptr<Object> obj = Resolve(h);
  if (obj == nullptr) return 0;
  obj->home->Lock();
  uint32_t n = obj->state->waiters;
  obj->home->Unlock();
  return n;
}

}  // namespace sync_internal

using namespace sync_internal;

bool CloseHandle(HANDLE h) {
  std::shared_ptr<Object> obj;
  {
    std::lock_guard<std::mutex> l(*g_handles_mu);
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles->end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    obj = std::move(it->second);
    g_handles->erase(it);
  }
  // `obj` may be the last reference; it goes outside the handle lock.
  return true;
}

HANDLE DuplicateHandle(HANDLE h) {
  std::shared_ptr<Object> obj = Resolve(h);
  if (obj == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (obj->table != nullptr) {
    // A named object counts handles per process in the shared table.
    if (!obj->table->AddRef(obj->slot)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // Each handle to a named object needs an Object of its own, since its destructor releases
    // exactly one slot reference. Private handles can share one Object, whose shared_ptr does the
    // counting.
    auto dup = std::make_shared<Object>();
    dup->home = obj->home;
    dup->table = obj->table;
    dup->slot = obj->slot;
    dup->state = obj->state;
    return Insert(std::move(dup));
  }
  return Insert(std::move(obj));
}

HANDLE CreateEvent(bool manual_reset, bool initial_state, const char* name) {
  auto init = [&](ObjState* st) {
    st->manual = manual_reset ? 1 : 0;
    st->signaled = initial_state ? 1 : 0;
  };
  if (IsNamed(name)) return CreateNamed(Kind::kEvent, name, false, init, false);
  return CreatePrivate(Kind::kEvent, init, false);
}

HANDLE OpenEvent(const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed(Kind::kEvent, name, true, [](ObjState*) {}, false);
}

namespace {

// Runs f with the home's lock held and returns its result, or false when the handle does not
// resolve to this kind. f must not lock the same home again.
template <typename F>
bool WithObject(HANDLE h, Kind kind, F f) {
  std::shared_ptr<Object> obj = ResolveKind(h, kind);
  if (obj == nullptr) return false;
  obj->home->Lock();
  bool ok = f(obj.get(), obj->state);
  obj->home->Unlock();
  return ok;
}

}  // namespace

bool SetEvent(HANDLE event) {
  return WithObject(event, Kind::kEvent, [](Object* o, ObjState* st) {
    // All waiters wake and test again. For an auto-reset event the first one clears the signal and
    // the rest go back to waiting.
    st->signaled = 1;
    o->home->NotifyAll();
    return true;
  });
}

bool ResetEvent(HANDLE event) {
  return WithObject(event, Kind::kEvent, [](Object*, ObjState* st) {
    // No wake-up is needed, as clearing the signal cannot satisfy a wait.
    st->signaled = 0;
    return true;
  });
}

bool PulseEvent(HANDLE event) {
  return WithObject(event, Kind::kEvent, [](Object* o, ObjState* st) {
    st->signaled = 0;
    // With nobody waiting, a pulse leaves nothing behind except an event that is not signalled.
    if (st->waiters > 0) {
      // Leftover grants of an earlier pulse still count, but never more than there are waiters.
      st->pulse_gen++;
      // With three waiters on an auto-reset event and no grants left, quick pulses raise this to
      // 1, 2, 3 and then hold it at 3. Manual-reset waiters need only the new generation.
      st->pulse_avail = st->manual ? 0 : std::min(st->pulse_avail + 1, st->waiters);
      o->home->NotifyAll();
    }
    return true;
  });
}

HANDLE CreateMutex(bool initial_owner, const char* name) {
  auto init = [](ObjState*) {};
  if (IsNamed(name)) return CreateNamed(Kind::kMutex, name, false, init, initial_owner);
  return CreatePrivate(Kind::kMutex, init, initial_owner);
}

HANDLE OpenMutex(const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed(Kind::kMutex, name, true, [](ObjState*) {}, false);
}

bool ReleaseMutex(HANDLE mutex) {
  bool freed = false;
  const ObjState* freed_state = nullptr;
  bool ok = WithObject(mutex, Kind::kMutex, [&](Object* o, ObjState* st) {
    if (!IsMine(st, o->home)) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    // A mutex taken three times needs three releases; only the last one clears the owner and wakes
    // waiters.
    if (--st->recursion == 0) {
      st->owner_tid = 0;
      st->owner_proc = -1;
      freed = true;
      freed_state = st;
      o->home->NotifyAll();
    }
    return true;
  });
  // The state pointer serves only as a key to compare with, so it is fine to use it after the lock
  // is gone.
  if (freed) UntrackOwned(freed_state);
  return ok;
}

HANDLE CreateSemaphore(int32_t initial_count, int32_t maximum_count, const char* name) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto init = [&](ObjState* st) {
    st->count = initial_count;
    st->max = maximum_count;
  };
  if (IsNamed(name)) return CreateNamed(Kind::kSemaphore, name, false, init, false);
  return CreatePrivate(Kind::kSemaphore, init, false);
}

HANDLE OpenSemaphore(const char* name) {
  if (!IsNamed(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed(Kind::kSemaphore, name, true, [](ObjState*) {}, false);
}

bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count) {
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return WithObject(semaphore, Kind::kSemaphore, [&](Object* o, ObjState* st) {
    // Written as a subtraction so that the sum cannot overflow. With max 10 and count 8, releasing
    // 3 fails because only 2 fit, and neither the count nor previous_count is touched.
    if (release_count > st->max - st->count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous_count != nullptr) *previous_count = st->count;
    st->count += release_count;
    o->home->NotifyAll();
    return true;
  });
}

uint32_t WaitForSingleObject(HANDLE h, uint32_t timeout_ms) {
  return WaitForMultipleObjects(1, &h, false, timeout_ms);
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all,
                                uint32_t timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The items hold references, so closing a handle during the wait does not destroy its object.
  std::vector<WaitItem> items(count);
  for (uint32_t i = 0; i < count; ++i) {
    items[i].obj = Resolve(handles[i]);
    if (items[i].obj == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Compared by state, which also catches two handles to one object. Each would pass the test on
    // its own, yet a semaphore with a count of 1 cannot be taken twice.
    if (wait_all) {
      for (uint32_t j = 0; j < i; ++j) {
        if (items[j].obj->state == items[i].obj->state) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return WaitImpl(items, wait_all, timeout_ms);
}

HANDLE CreateSignalObject(std::shared_ptr<ObjectPayload> payload, uint32_t type_tag) {
  auto obj = std::make_shared<Object>();
  obj->home = Private();
  obj->state = &obj->own_state;
  InitState(obj->state, Kind::kSignal);
  obj->type_tag = type_tag;
  obj->payload = std::move(payload);
  return Insert(std::move(obj));
}

bool SignalObject(HANDLE h) {
  return WithObject(h, Kind::kSignal, [](Object* o, ObjState* st) {
    // Nothing here clears this again: ResetEvent accepts only events, so the signal is permanent.
    st->signaled = 1;
    o->home->NotifyAll();
    return true;
  });
}

// The tag must match the one given at creation, so a caller does not receive a payload of some
// other type. A mismatch looks the same as a bad handle.
std::shared_ptr<ObjectPayload> GetObjectPayload(HANDLE h, uint32_t type_tag) {
  std::shared_ptr<Object> obj = Resolve(h);
  if (obj == nullptr || obj->state->kind != static_cast<uint32_t>(Kind::kSignal) ||
      obj->type_tag != type_tag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj->payload;
}

void AbandonMutexesOfCallingThread() { AbandonAllOwned(); }

uint32_t CurrentThreadIdForSync() { return CurrentTid(); }

}  // namespace platform
