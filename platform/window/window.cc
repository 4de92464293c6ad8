// The window layer: window classes, windows, per-thread message queues, send and post, timers,
// and the bridge to other processes' windows (window_table.h).
//
// Map of this file:
//   (top)                  Queue (one per thread: posted messages, waiting sends, timers, its
//                          mutex), Window, WindowClass, the process-wide State and its mutex,
//                          serving sends, taking the next message, posting
//   ---- Window table callback   posts that arrive from other processes
//   ---- Classes           RegisterClass(Ex)A, UnregisterClassA
//   ---- Windows           CreateWindowExA, DestroyWindow, queries and setters, enumeration,
//                          FindWindowA (local windows, then the machine-wide table)
//   ---- Messages          Send/Post/PostThread/Get/Peek/Wait/DispatchMessageA, quit, registered
//                          message numbers, timers, MsgWaitForMultipleObjects
//   ---- Session end       the end-of-session sequence
// Locks: the State mutex guards classes, windows and the map of queues; each queue's mutex guards
// its messages, waiting sends and timers. A window procedure is never called with the State mutex
// held.
#include "platform/window/window.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/base.h"
#include "platform/clock/clock.h"
#include "platform/window/window_table.h"

namespace platform {
namespace {

// Real time, for the waits of MsgWaitForMultipleObjects.
using RealTime = std::chrono::steady_clock;

// Timers run on the clock layer's clock, so a test's manual clock drives them.
uint64_t TimerNow() { return CurrentClock()->NowMillis(); }

// The kernel's thread id, which keys State::queues and is stored in each Window. Ownership checks
// compare against it, and the same number goes into the window table for other processes to read.
pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

DWORD TickNow() { return GetTickCount(); }

// Folds ASCII letters only and leaves other bytes alone, so the result doesn't depend on the
// locale. Class keys, title searches and registered message names are compared in this form.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A handle is a number and not an address: the process id sits in the upper 32 bits and a serial
// in the lower 32. Process 4242 (0x1092) with serial 7 gives 0x0000109200000007. It must not be
// dereferenced.
uint64_t HandleValue(HWND hwnd) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)); }
HWND MakeHandle(uint64_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }
// Tells local windows from foreign ones without a lookup. Callers compare it with getpid() to
// choose between State::windows and the shared window table.
pid_t HandlePid(HWND hwnd) { return static_cast<pid_t>(HandleValue(hwnd) >> 32); }

struct Queue;

// A send waiting for its answer. `done` and `result` are guarded by the sender's queue mutex.
struct SendRecord {
  MSG msg;
  // Shared ownership keeps the sender's mutex and condition variable alive until the receiver has
  // stored the answer and notified.
  std::shared_ptr<Queue> sender;
  bool done = false;
  LRESULT result = 0;
};

// The pair of hwnd and id identifies a timer within its queue. No WM_TIMER is stored when one
// falls due; TakeMessage builds the message on demand from this record.
struct Timer {
  HWND hwnd;
  UINT_PTR id;
  uint64_t interval;
  TIMERPROC proc;
  uint64_t due;  // on TimerNow()'s scale
};

// Shared by the owning thread's holder, the State map, the thread's windows and pending send
// records, so the object can outlive its thread. `dead` then tells late posters and senders that
// nobody will read it.
struct Queue {
  explicit Queue(pid_t t) : tid(t) {}
  const pid_t tid;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SendRecord>> sends;
  std::vector<Timer> timers;
  // Quit is a flag and not an entry in `posted`, so TakeMessage can report it after the matching
  // posted messages.
  bool quit = false;
  int quit_code = 0;
  // Set once by DropThreadQueue under `mu`. Post and SendMessageA test it under the same mutex
  // before they add anything, so nothing is queued after the final clean-up.
  bool dead = false;
  UINT_PTR next_timer_id = 1;
  // Called by Notify after input arrives, on the thread that brought it. MsgWaitForMultipleObjects
  // uses it to turn queue input into a signalled event.
  std::function<void()> notifier;
};

struct WindowClass {
  std::string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  void* instance = nullptr;
  // Number of live windows of the class, guarded by the State mutex. UnregisterClassA refuses
  // while it is above zero, so each path that removes a window from the map must decrement it.
  int windows = 0;
};

struct Window;
bool IsTopLevel(const Window& w);

// The handle, class, style, parent, thread and queue are set in CreateWindowExA before the window
// enters the map, and don't change afterwards. Title, procedure, user data, visibility and
// `destroying` do change, under the State mutex.
struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<WindowClass> cls;
  std::string title;
  DWORD style = 0;
  // Holds the parent of a child window, the owner of a top-level one, or HWND_MESSAGE for a
  // message-only window.
  HWND parent = nullptr;
  pid_t tid = 0;
  std::shared_ptr<Queue> queue;
  WNDPROC proc = nullptr;
  LONG_PTR user_data = 0;
  bool visible = false;
  // Set when DestroyWindow starts. The window stays in the map until WM_NCDESTROY has returned,
  // but searches, enumeration and remote posts skip it from here on.
  bool destroying = false;
  bool listed = false;  // has an entry in the window table
};

// Top-level: not a child (WS_CHILD) and not message-only. A top-level window may have an owner,
// which GetParent reports.
bool IsTopLevel(const Window& w) {
  return (w.style & WS_CHILD) == 0 && w.parent != HWND_MESSAGE;
}

// Process-wide state; never freed, so threads that end late still find it.
struct State {
  std::mutex mu;
  pid_t pid = 0;  // the process the state belongs to (a forked child starts afresh)
  std::map<uint64_t, std::shared_ptr<Window>> windows;
  std::map<std::string, std::shared_ptr<WindowClass>> classes;
  std::map<pid_t, std::shared_ptr<Queue>> queues;
  uint32_t next_serial = 1;
  ATOM next_atom = 0xC000;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

// Takes the state lock; in a forked child the parent's windows and queues are forgotten first.
std::unique_lock<std::mutex> LockState(State& s) {
  // std::mutex isn't recursive, so nothing that calls this, such as FindLocal, CurrentQueue or
  // CallProc, may run while the caller already holds the State lock.
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.pid != ::getpid()) {
    s.pid = ::getpid();
    s.windows.clear();
    s.queues.clear();
    // Registered classes stay usable in a forked child, but their windows were just dropped, so
    // the counts return to zero. Otherwise UnregisterClassA would refuse for windows that no
    // longer exist.
    for (auto& [name, cls] : s.classes) cls->windows = 0;
  }
  return lock;
}

// Wakes the queue's thread whichever way it waits: on the condition variable, or through the
// notifier's event. The notifier is copied under the lock and called after its release, so it may
// use the queue itself. Callers must not hold q->mu.
void Notify(const std::shared_ptr<Queue>& q) {
  std::function<void()> notifier;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    notifier = q->notifier;
  }
  q->cv.notify_all();
  if (notifier) notifier();
}

void DropThreadQueue(const std::shared_ptr<Queue>& q);

// Owns the calling thread's queue; its destruction at thread exit takes the thread's windows away.
struct ThreadQueueHolder {
  std::shared_ptr<Queue> queue;
  ~ThreadQueueHolder() {
    if (queue) DropThreadQueue(queue);
  }
};
thread_local ThreadQueueHolder t_holder;
// The process in which t_holder's queue was made. After a fork the child's copy still holds the
// parent's queue, and the mismatch makes CurrentQueue build a new one.
thread_local pid_t t_holder_pid = 0;

// Creates and registers the queue on the thread's first use, so a thread can't be reached by
// PostThreadMessageA until it has called something that needs a queue. It takes the State lock, so
// call it before locking State.
std::shared_ptr<Queue> CurrentQueue() {
  if (!t_holder.queue || t_holder_pid != ::getpid()) {
    t_holder.queue = std::make_shared<Queue>(CurrentTid());
    t_holder_pid = ::getpid();
    State& s = GetState();
    auto lock = LockState(s);
    s.queues[t_holder.queue->tid] = t_holder.queue;
  }
  return t_holder.queue;
}

// The returned shared_ptr keeps the Window object alive even if another thread removes it from the
// map meanwhile. Having a pointer therefore doesn't prove that the window still exists.
std::shared_ptr<Window> FindLocal(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  State& s = GetState();
  auto lock = LockState(s);
  auto it = s.windows.find(HandleValue(hwnd));
  if (it == s.windows.end()) return nullptr;
  return it->second;
}

// FindLocal for a call on a window: sets ERROR_INVALID_WINDOW_HANDLE when this process has none.
std::shared_ptr<Window> FindLocalOrFail(HWND hwnd) {
  std::shared_ptr<Window> w = FindLocal(hwnd);
  if (w == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// The shared table's entry for a window of another process: sets ERROR_INVALID_WINDOW_HANDLE
// when there is none.
bool LookupEntryOrFail(HWND hwnd, window_table::Entry* entry) {
  if (window_table::LookupEntry(HandleValue(hwnd), entry)) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

// The `listed` flag makes a repeated call harmless, and windows that never got a table entry are
// skipped.
void UnlistWindow(const std::shared_ptr<Window>& w) {
  if (w->listed) {
    window_table::RemoveEntry(HandleValue(w->hwnd));
    w->listed = false;
  }
}

// Runs at thread exit. Windows leave the map first so that new lookups fail, then the queue is
// marked dead, then waiting senders are released with result 0. No WM_DESTROY is sent: the
// procedures are not called here.
void DropThreadQueue(const std::shared_ptr<Queue>& q) {
  State& s = GetState();
  std::vector<std::shared_ptr<Window>> gone;
  {
    auto lock = LockState(s);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      if (it->second->queue == q) {
        gone.push_back(it->second);
        it->second->cls->windows--;
        it = s.windows.erase(it);
      } else {
        ++it;
      }
    }
    auto it = s.queues.find(q->tid);
    // Thread ids can be reused, so the entry is erased only if it still refers to this very queue.
    if (it != s.queues.end() && it->second == q) s.queues.erase(it);
  }
  for (auto& w : gone) UnlistWindow(w);
  std::deque<std::shared_ptr<SendRecord>> pending;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->dead = true;
    // Taken in the same critical section that sets `dead`: a concurrent SendMessageA either got
    // its record in before this swap and is answered below, or sees `dead` and fails.
    pending.swap(q->sends);
    q->posted.clear();
    q->timers.clear();
  }
  for (auto& rec : pending) {
    {
      std::lock_guard<std::mutex> lock(rec->sender->mu);
      rec->done = true;
      rec->result = 0;
    }
    rec->sender->cv.notify_all();
  }
}

// Reads the procedure under the lock because SetWindowLongPtrA may replace it, then calls it
// unlocked, since procedures routinely call back into functions that take the State mutex. Callers
// must hold neither that mutex nor a queue's.
LRESULT CallProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc;
  {
    State& s = GetState();
    auto lock = LockState(s);
    proc = w->proc;
  }
  if (proc == nullptr) return 0;
  return proc(w->hwnd, message, wparam, lparam);
}

// Handles one send queued for the calling thread and hands its result to the sender.
void ServeSend(const std::shared_ptr<SendRecord>& rec) {
  LRESULT result = 0;
  std::shared_ptr<Window> w = FindLocal(rec->msg.hwnd);
  // The window may have been destroyed while the send was waiting. The sender still has to be
  // released, so it then gets 0.
  if (w != nullptr && w->tid == CurrentTid()) {
    result = CallProc(w, rec->msg.message, rec->msg.wParam, rec->msg.lParam);
  }
  {
    std::lock_guard<std::mutex> lock(rec->sender->mu);
    rec->result = result;
    rec->done = true;
  }
  // The sender waits on its own queue's condition variable in SendMessageA, so that is the one to
  // signal.
  rec->sender->cv.notify_all();
}

// Handles every send queued for `q` (the calling thread's queue). REQUIRES: `lock` holds q->mu;
// it is released while a procedure runs.
void ServeSends(const std::shared_ptr<Queue>& q, std::unique_lock<std::mutex>& lock) {
  while (!q->sends.empty()) {
    auto rec = q->sends.front();
    // Removed before the lock is dropped: the procedure may itself send or fetch messages and
    // re-enter this function, which must not find the same record again.
    q->sends.pop_front();
    lock.unlock();
    ServeSend(rec);
    lock.lock();
  }
}

// Follows parent links upward; a window counts as a child of itself. The 64-step limit bounds the
// walk. Matches calls this with a queue mutex held, so the lock order is queue first, State
// second. Taking a queue mutex while holding State's could deadlock.
bool IsChildOf(HWND child, HWND parent) {
  State& s = GetState();
  auto lock = LockState(s);
  HWND cur = child;
  for (int depth = 0; cur != nullptr && depth < 64; ++depth) {
    if (cur == parent) return true;
    auto it = s.windows.find(HandleValue(cur));
    if (it == s.windows.end()) return false;
    cur = it->second->parent;
  }
  return false;
}

// Filter value -1 selects messages that belong to no window, such as those from
// PostThreadMessageA.
const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
  // Zero for both bounds means no restriction by number. Otherwise both ends are included: min
  // 0x400 with max 0x402 accepts 0x400, 0x401 and 0x402.
  if (min != 0 || max != 0) {
    if (m.message < min || m.message > max) return false;
  }
  if (filter == nullptr) return true;
  if (filter == kThreadOnly) return m.hwnd == nullptr;
  return m.hwnd != nullptr && IsChildOf(m.hwnd, filter);
}

// Takes (or copies) the next message that matches. REQUIRES: `lock` holds q->mu.
bool TakeMessage(const std::shared_ptr<Queue>& q, MSG* out, HWND filter, UINT min, UINT max,
                 bool remove) {
  // Sources are tried in order: posted messages from oldest to newest, then quit, then due timers.
  // A steady flow of matching posts therefore holds back both WM_QUIT and WM_TIMER.
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (Matches(*it, filter, min, max)) {
      *out = *it;
      if (remove) q->posted.erase(it);
      return true;
    }
  }
  // Quit is reported whatever window or range the caller filters on, so a filtered loop also ends.
  // A peek without removal leaves the flag set for the next call.
  if (q->quit) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q->quit_code);
    out->time = TickNow();
    if (remove) q->quit = false;
    return true;
  }
  uint64_t now = TimerNow();
  for (auto& t : q->timers) {
    if (t.due > now) continue;
    MSG m;
    m.hwnd = t.hwnd;
    m.message = WM_TIMER;
    m.wParam = t.id;
    m.lParam = reinterpret_cast<LPARAM>(t.proc);
    m.time = TickNow();
    if (!Matches(m, filter, min, max)) continue;
    *out = m;
    // The next tick counts from now and not from the missed due time, so late ticks collapse into
    // one. With interval 100 and due 1000, a read at 1350 yields one message and sets due to 1450.
    if (remove) t.due = now + t.interval;
    return true;
  }
  return false;
}

// Empty when there are no timers, in which case callers may wait without a time limit. The queue's
// mutex must be held.
std::optional<uint64_t> NextTimerDue(const Queue& q) {
  std::optional<uint64_t> next;
  for (const auto& t : q.timers) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

// A thread can filter only on its own windows, as messages for other threads' windows never reach
// its queue. Null and -1 name no window and pass.
bool CheckFilter(HWND filter) {
  if (filter == nullptr || filter == kThreadOnly) return true;
  auto w = FindLocal(filter);
  if (w == nullptr || w->tid != CurrentTid()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

bool Post(const std::shared_ptr<Queue>& q, const MSG& m) {
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->dead) return false;
    q->posted.push_back(m);
  }
  // Notify locks q->mu itself, so it has to come after the block above has released it.
  Notify(q);
  return true;
}

// The messages that may come from another process: they carry no pointers.
bool CrossesProcesses(UINT message) {
  // Applied at both ends: PostMessageA checks before sending and DeliverRemotePost checks again on
  // arrival, so a new message number must be accepted by both processes.
  return message == WM_NULL || message == WM_CLOSE || message == WM_QUERYENDSESSION ||
         message == WM_ENDSESSION || message == WM_USERCHANGED ||
         (message >= WM_USER && message <= 0xFFFF);
}

// Truncates to fit, always terminates, and returns the length without the terminator. "Window"
// into a buffer of 4 stores "Win" and returns 3; a size of 1 stores an empty string and returns 0.
BOOL CopyText(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

// ---- Window table callback: posts that arrive from other processes ------------------------------
namespace window_table {

// Returns an error code for the posting process and leaves this thread's last error alone. The
// message is stamped with its arrival time here, then takes the same path as a local post.
uint32_t DeliverRemotePost(uint64_t hwnd_value, uint32_t message, uint64_t wparam,
                           int64_t lparam) {
  if (!CrossesProcesses(message)) return ERROR_ACCESS_DENIED;
  auto w = FindLocal(MakeHandle(hwnd_value));
  if (w == nullptr || w->destroying) return ERROR_INVALID_WINDOW_HANDLE;
  MSG m;
  m.hwnd = w->hwnd;
  m.message = message;
  m.wParam = static_cast<WPARAM>(wparam);
  m.lParam = static_cast<LPARAM>(lparam);
  m.time = TickNow();
  return Post(w->queue, m) ? ERROR_SUCCESS : ERROR_INVALID_WINDOW_HANDLE;
}

}  // namespace window_table

// ---- Classes ------------------------------------------------------------------------------------
ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  // Zero is the failure value, with the reason in the last error. Requiring a procedure here means
  // each new window starts with one that CallProc can call.
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpszClassName[0] == '\0' ||
      wc->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = GetState();
  auto lock = LockState(s);
  // The lowercase key makes class names case-insensitive, so "Main" and "MAIN" collide, while the
  // original spelling is kept for GetClassNameA.
  std::string key = Lower(wc->lpszClassName);
  if (s.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<WindowClass>();
  cls->name = wc->lpszClassName;
  cls->style = wc->style;
  cls->proc = wc->lpfnWndProc;
  cls->instance = wc->hInstance;
  s.classes[key] = cls;
  ATOM atom = s.next_atom++;
  // Atoms run upward from 0xC000. When the counter wraps to 0 it restarts there, because 0 would
  // read as failure. The atom isn't stored with the class; lookups go by name.
  if (s.next_atom == 0) s.next_atom = 0xC000;
  return atom;
}

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Null is checked above because the fields are read here; the remaining checks are left to
  // RegisterClassExA.
  WNDCLASSEXA ex;
  ex.style = wc->style;
  ex.lpfnWndProc = wc->lpfnWndProc;
  ex.hInstance = wc->hInstance;
  ex.hIcon = wc->hIcon;
  ex.hCursor = wc->hCursor;
  ex.hbrBackground = wc->hbrBackground;
  ex.lpszMenuName = wc->lpszMenuName;
  ex.lpszClassName = wc->lpszClassName;
  return RegisterClassExA(&ex);
}

BOOL UnregisterClassA(const char* class_name, void* /*instance*/) {
  if (class_name == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  State& s = GetState();
  auto lock = LockState(s);
  auto it = s.classes.find(Lower(class_name));
  if (it == s.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  // Removing a class in use would let the same name be registered again while windows of the old
  // class live on. Destroy the windows first.
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return 0;
  }
  s.classes.erase(it);
  return 1;
}

// ---- Windows ------------------------------------------------------------------------------------
HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, void* instance,
                     void* param) {
  // Fetched before the State lock is taken below, since CurrentQueue may need that lock to
  // register a new queue.
  auto queue = CurrentQueue();
  State& s = GetState();
  auto w = std::make_shared<Window>();
  {
    auto lock = LockState(s);
    auto cit = class_name != nullptr ? s.classes.find(Lower(class_name)) : s.classes.end();
    if (cit == s.classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    // A parent or owner has to be a window of this process; a handle from another process isn't in
    // the map and is rejected.
    if (parent != nullptr && parent != HWND_MESSAGE && s.windows.count(HandleValue(parent)) == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    uint32_t serial = s.next_serial++;
    // Serial 0 is skipped after a wrap, so the low half of a handle is never zero.
    if (s.next_serial == 0) s.next_serial = 1;
    w->hwnd = MakeHandle((static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32) | serial);
    w->cls = cit->second;
    w->title = title != nullptr ? title : "";
    w->style = style;
    w->parent = parent;
    w->tid = queue->tid;
    w->queue = queue;
    w->proc = cit->second->proc;
    w->visible = (style & WS_VISIBLE) != 0;
    cit->second->windows++;
    // The window enters the map before its first message, so the procedure can already use the
    // handle in WM_NCCREATE, for instance to set its user data.
    s.windows[HandleValue(w->hwnd)] = w;
  }
  CREATESTRUCTA cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  // HWND_MESSAGE is a marker and not a real window, so the procedure sees no parent.
  cs.hwndParent = parent == HWND_MESSAGE ? nullptr : parent;
  cs.cx = width;
  cs.cy = height;
  cs.x = x;
  cs.y = y;
  cs.style = style;
  cs.lpszName = title;
  cs.lpszClass = class_name;
  cs.dwExStyle = ex_style;
  // The two messages signal refusal differently: WM_NCCREATE with 0, WM_CREATE with -1.
  // DefWindowProcA answers 1 and 0, so both let creation go on. After a refusal DestroyWindow
  // undoes the registration, and the procedure still receives WM_DESTROY and WM_NCDESTROY.
  if (CallProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0 ||
      CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(w->hwnd);
    return nullptr;
  }
  // The procedure may have destroyed the window while handling WM_CREATE, hence the IsWindow test.
  // Listing comes last, so other processes can't find a window before its creation has succeeded.
  if (IsTopLevel(*w) && IsWindow(w->hwnd)) {
    std::string cls_name = w->cls->name;
    std::string text;
    {
      auto lock = LockState(s);
      // Read again instead of using the `title` argument, because the procedure may have set
      // another text during creation.
      text = w->title;
    }
    w->listed = window_table::AddEntry(HandleValue(w->hwnd), static_cast<uint32_t>(w->tid),
                                       cls_name, text);
  }
  return w->hwnd;
}

// Must run on the window's own thread. The order is: leave the shared table, WM_DESTROY, destroy
// children and owned windows, WM_NCDESTROY, leave the map, drop timers. The handle stays valid for
// the procedure through WM_NCDESTROY.
BOOL DestroyWindow(HWND hwnd) {
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  if (w->tid != CurrentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  State& s = GetState();
  {
    auto lock = LockState(s);
    // A procedure that calls DestroyWindow again from WM_DESTROY ends up here, which stops endless
    // recursion and a second round of messages.
    if (w->destroying) return 1;
    w->destroying = true;
  }
  UnlistWindow(w);
  CallProc(w, WM_DESTROY, 0, 0);
  // Handles are collected first because each nested DestroyWindow takes the State lock and erases
  // from the map being walked. The match is on `parent`, so owned top-level windows go too.
  std::vector<HWND> children;
  {
    auto lock = LockState(s);
    for (auto& [value, other] : s.windows) {
      if (other->parent == hwnd) children.push_back(other->hwnd);
    }
  }
  for (HWND child : children) DestroyWindow(child);
  CallProc(w, WM_NCDESTROY, 0, 0);
  {
    auto lock = LockState(s);
    if (s.windows.erase(HandleValue(hwnd)) != 0) w->cls->windows--;
  }
  {
    // A timer left behind would keep producing WM_TIMER for a handle that DispatchMessageA can no
    // longer find.
    std::lock_guard<std::mutex> lock(w->queue->mu);
    auto& timers = w->queue->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                 timers.end());
  }
  return 1;
}

BOOL IsWindow(HWND hwnd) {
  if (hwnd == nullptr) return 0;
  // For another process only windows in the shared table are known, so its child and message-only
  // windows count as nonexistent here.
  if (HandlePid(hwnd) != ::getpid()) {
    window_table::Entry entry;
    return window_table::LookupEntry(HandleValue(hwnd), &entry) ? 1 : 0;
  }
  return FindLocal(hwnd) != nullptr ? 1 : 0;
}

// Returns the previous visibility and not success, so 0 can mean either a hidden window or a bad
// handle; the last error is set for the latter. Only the flag changes, and no message is sent.
BOOL ShowWindow(HWND hwnd, int show) {
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  State& s = GetState();
  auto lock = LockState(s);
  BOOL was = w->visible ? 1 : 0;
  w->visible = show != SW_HIDE;
  return was;
}

// Checks the handle and nothing else; no message is sent.
BOOL UpdateWindow(HWND hwnd) {
  if (FindLocalOrFail(hwnd) == nullptr) return 0;
  return 1;
}

// Unlike ShowWindow, this sets no last error for an unknown handle. A window of another process
// reports 0.
BOOL IsWindowVisible(HWND hwnd) {
  auto w = FindLocal(hwnd);
  if (w == nullptr) return 0;
  State& s = GetState();
  auto lock = LockState(s);
  return w->visible ? 1 : 0;
}

HWND GetParent(HWND hwnd) {
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return nullptr;
  return w->parent == HWND_MESSAGE ? nullptr : w->parent;
}

// The process id comes straight from the handle; the thread id needs the table or the local map.
// On failure `*process_id` is left untouched.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  if (hwnd != nullptr && HandlePid(hwnd) != ::getpid()) {
    window_table::Entry entry;
    if (!LookupEntryOrFail(hwnd, &entry)) return 0;
    if (process_id != nullptr) *process_id = static_cast<DWORD>(HandlePid(hwnd));
    return entry.tid;
  }
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  if (process_id != nullptr) *process_id = static_cast<DWORD>(::getpid());
  return static_cast<DWORD>(w->tid);
}

int GetClassNameA(HWND hwnd, char* buffer, int size) {
  if (hwnd != nullptr && HandlePid(hwnd) != ::getpid()) {
    window_table::Entry entry;
    if (!LookupEntryOrFail(hwnd, &entry)) return 0;
    return CopyText(entry.class_name, buffer, size);
  }
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  return CopyText(w->cls->name, buffer, size);
}

namespace {

// Returns a copy, so the caller can use the text after the lock is released.
std::string LocalTitle(const std::shared_ptr<Window>& w) {
  State& s = GetState();
  auto lock = LockState(s);
  return w->title;
}

// Null text clears the title. For a listed window the new title also goes to the shared table,
// where GetWindowTextA and FindWindowA in other processes look; the State lock is released before
// that.
void StoreTitle(const std::shared_ptr<Window>& w, const char* text) {
  State& s = GetState();
  {
    auto lock = LockState(s);
    w->title = text != nullptr ? text : "";
  }
  if (w->listed) {
    window_table::AddEntry(HandleValue(w->hwnd), static_cast<uint32_t>(w->tid), w->cls->name,
                           text != nullptr ? text : "");
  }
}

}  // namespace

// A foreign title is read from the shared table without involving its owner. A local one is asked
// for with WM_GETTEXT, so the procedure may answer for itself, and the call can block if another
// thread owns the window.
int GetWindowTextA(HWND hwnd, char* buffer, int size) {
  if (hwnd != nullptr && HandlePid(hwnd) != ::getpid()) {
    window_table::Entry entry;
    if (!LookupEntryOrFail(hwnd, &entry)) return 0;
    return CopyText(entry.title, buffer, size);
  }
  if (FindLocalOrFail(hwnd) == nullptr) return 0;
  if (buffer == nullptr || size <= 0) return 0;
  return static_cast<int>(
      SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) {
  if (hwnd != nullptr && HandlePid(hwnd) != ::getpid()) {
    window_table::Entry entry;
    if (!LookupEntryOrFail(hwnd, &entry)) return 0;
    return static_cast<int>(entry.title.size());
  }
  if (FindLocalOrFail(hwnd) == nullptr) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

// The title changes only if the procedure passes WM_SETTEXT on to DefWindowProcA, and the call
// succeeds if the procedure returns nonzero.
BOOL SetWindowTextA(HWND hwnd, const char* text) {
  if (FindLocalOrFail(hwnd) == nullptr) return 0;
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0 ? 1 : 0;
}

// A stored value may itself be 0, so the result alone doesn't show failure; an unknown index also
// sets ERROR_INVALID_PARAMETER.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  State& s = GetState();
  auto lock = LockState(s);
  if (index == GWLP_USERDATA) return w->user_data;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(w->proc);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  State& s = GetState();
  auto lock = LockState(s);
  LONG_PTR old;
  if (index == GWLP_USERDATA) {
    old = w->user_data;
    w->user_data = value;
  } else if (index == GWLP_WNDPROC && value != 0) {
    // The old procedure is returned so that a replacement can pass messages on to it. A zero value
    // falls to the error branch, so a window can't lose its procedure.
    old = reinterpret_cast<LONG_PTR>(w->proc);
    w->proc = reinterpret_cast<WNDPROC>(value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return old;
}

namespace {
// Takes a snapshot, so callers can run callbacks or send messages without the State lock. Any
// handle in it may be gone by the time it is used. A `tid` of 0 means all threads.
std::vector<HWND> LocalWindows(bool top_level_only, pid_t tid) {
  State& s = GetState();
  auto lock = LockState(s);
  std::vector<HWND> out;
  for (auto& [value, w] : s.windows) {
    if (w->destroying) continue;
    if (top_level_only && !IsTopLevel(*w)) continue;
    if (tid != 0 && w->tid != tid) continue;
    out.push_back(w->hwnd);
  }
  return out;
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lparam) {
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (HWND hwnd : LocalWindows(true, 0)) {
    // A callback that returns 0 ends the walk early, but the function still reports success. Only
    // this process's top-level windows are visited.
    if (!callback(hwnd, lparam)) break;
  }
  return 1;
}

BOOL EnumThreadWindows(DWORD thread_id, WNDENUMPROC callback, LPARAM lparam) {
  // Thread 0 is refused because LocalWindows would take it to mean every thread.
  if (callback == nullptr || thread_id == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Unlike EnumWindows, this includes child and message-only windows of the thread.
  for (HWND hwnd : LocalWindows(false, static_cast<pid_t>(thread_id))) {
    if (!callback(hwnd, lparam)) break;
  }
  return 1;
}

// A null class or title matches anything, and comparison ignores ASCII case. Local windows win
// over foreign ones; among several local matches the lowest handle is returned, as the map is
// ordered by handle.
HWND FindWindowA(const char* class_name, const char* title) {
  std::string want_class = class_name != nullptr ? Lower(class_name) : std::string();
  std::string want_title = title != nullptr ? Lower(title) : std::string();
  {
    State& s = GetState();
    auto lock = LockState(s);
    for (auto& [value, w] : s.windows) {
      if (w->destroying || !IsTopLevel(*w)) continue;
      if (class_name != nullptr && Lower(w->cls->name) != want_class) continue;
      if (title != nullptr && Lower(w->title) != want_title) continue;
      return w->hwnd;
    }
  }
  uint64_t found = window_table::FindEntry(class_name, title);
  return found != 0 ? MakeHandle(found) : nullptr;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      auto w = FindLocal(hwnd);
      if (w == nullptr) return 0;
      if (message == WM_SETTEXT) {
        // Here lParam is the new text. For WM_GETTEXT below it is the destination buffer, with its
        // size in wParam.
        StoreTitle(w, reinterpret_cast<const char*>(lparam));
        return 1;
      }
      std::string title = LocalTitle(w);
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(title.size());
      return CopyText(title, reinterpret_cast<char*>(lparam), static_cast<int>(wparam));
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    // 1 lets creation proceed and agrees to the session ending; a procedure that objects has to
    // answer these itself.
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
      return 1;
    default:
      return 0;
  }
}

// ---- Messages -----------------------------------------------------------------------------------
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // A send carries pointers and waits for an answer, which the bridge between processes doesn't
  // provide. An existing foreign window gives ERROR_NOT_SUPPORTED, an unknown one
  // ERROR_INVALID_WINDOW_HANDLE.
  if (hwnd != nullptr && HandlePid(hwnd) != ::getpid()) {
    SetLastError(IsWindow(hwnd) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  // On the window's own thread the procedure is called directly, ahead of anything queued. Going
  // through the queue would leave the thread waiting for itself.
  if (w->tid == CurrentTid()) return CallProc(w, message, wparam, lparam);

  auto me = CurrentQueue();
  auto rec = std::make_shared<SendRecord>();
  rec->msg.hwnd = hwnd;
  rec->msg.message = message;
  rec->msg.wParam = wparam;
  rec->msg.lParam = lparam;
  rec->msg.time = TickNow();
  rec->sender = me;
  {
    std::lock_guard<std::mutex> lock(w->queue->mu);
    if (w->queue->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    w->queue->sends.push_back(rec);
  }
  Notify(w->queue);
  // `done` is checked and waited for under this thread's queue mutex, the one ServeSend holds when
  // it sets it, so the wake-up can't be missed.
  std::unique_lock<std::mutex> lock(me->mu);
  while (!rec->done) {
    // Incoming sends are served while waiting. If thread A sends to B and B's procedure sends back
    // to A, A must answer here, or both would wait forever. There is no time limit: the wait ends
    // when the receiver answers or its thread exits.
    if (!me->sends.empty()) {
      ServeSends(me, lock);
      continue;
    }
    me->cv.wait(lock);
  }
  return rec->result;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (hwnd == nullptr) {
    // Without a window the message goes to the calling thread's own queue; CurrentQueue creates it
    // if needed, so the post has somewhere to go.
    return PostThreadMessageA(static_cast<DWORD>(CurrentQueue()->tid), message, wparam, lparam);
  }
  if (HandlePid(hwnd) != ::getpid()) {
    if (!CrossesProcesses(message)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    uint32_t err = window_table::PostRemote(HandleValue(hwnd), message, wparam, lparam);
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return 0;
    }
    return 1;
  }
  auto w = FindLocalOrFail(hwnd);
  if (w == nullptr) return 0;
  MSG m;
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = TickNow();
  if (!Post(w->queue, m)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return 1;
}

// The target must be a thread of this process that already has a queue. A thread that hasn't yet
// used one, or has ended, gives ERROR_INVALID_THREAD_ID.
BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<Queue> q;
  {
    State& s = GetState();
    auto lock = LockState(s);
    auto it = s.queues.find(static_cast<pid_t>(thread_id));
    if (it != s.queues.end()) q = it->second;
  }
  MSG m;
  m.message = message;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = TickNow();
  if (q == nullptr || !Post(q, m)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  return 1;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for bad arguments. A loop that only tests for
// nonzero would treat the error as a message.
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!CheckFilter(hwnd)) return -1;
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> lock(q->mu);
  for (;;) {
    // Sends are handled inside this call and never returned to the caller. They're served again
    // after each wake-up, since a send wakes the thread just as a post does.
    ServeSends(q, lock);
    if (TakeMessage(q, msg, hwnd, min, max, true)) return msg->message == WM_QUIT ? 0 : 1;
    auto next = NextTimerDue(*q);
    if (next) {
      // A timer falling due signals nobody, so the wait is bounded by the earliest one. It goes
      // through the clock layer so that a manual clock can end it too. The lock is released while
      // waiting.
      CurrentClock()->WaitUntil(lock, q->cv, *next);
    } else {
      q->cv.wait(lock);
    }
  }
}

// Doesn't wait for input, but it does serve pending sends, so window procedures can run inside a
// peek even when it returns 0. Without PM_REMOVE, a due timer stays due and is reported again.
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!CheckFilter(hwnd)) return 0;
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> lock(q->mu);
  ServeSends(q, lock);
  return TakeMessage(q, msg, hwnd, min, max, (remove & PM_REMOVE) != 0) ? 1 : 0;
}

BOOL WaitMessage() {
  auto q = CurrentQueue();
  std::unique_lock<std::mutex> lock(q->mu);
  for (;;) {
    ServeSends(q, lock);
    MSG m;
    // Looks without removing, so the message is still there for the next GetMessageA. Input that
    // was already waiting, even if peeked at before, makes this return at once.
    if (TakeMessage(q, &m, nullptr, 0, 0, false)) return 1;
    auto next = NextTimerDue(*q);
    if (next) {
      CurrentClock()->WaitUntil(lock, q->cv, *next);
    } else {
      q->cv.wait(lock);
    }
  }
}

BOOL TranslateMessage(const MSG* /*msg*/) { return 0; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (msg == nullptr) return 0;
  // A timer with its own procedure bypasses the window lookup, so timers without a window work.
  // The procedure pointer travels in lParam, where TakeMessage put it.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, TickNow());
    return 0;
  }
  auto w = FindLocal(msg->hwnd);
  // The window may have been destroyed after the message was taken from the queue; such a message
  // is dropped with an error.
  if (w == nullptr || w->tid != CurrentTid()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallProc(w, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exit_code) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // Messages already posted can still be read before the loop sees WM_QUIT. A second call before
    // then just replaces the exit code.
    q->quit = true;
    q->quit_code = exit_code;
  }
  Notify(q);
}

UINT RegisterWindowMessageA(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Names are folded to lowercase first, so spellings that differ only in case get the same
  // number. The shared table assigns it.
  return window_table::RegisterMessageName(Lower(name));
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  if (hwnd != nullptr) {
    auto w = FindLocal(hwnd);
    if (w == nullptr || w->tid != CurrentTid()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  auto q = CurrentQueue();
  // Intervals below 10 ms are raised to 10, so an interval of 0 can't produce a timer that is due
  // at every look.
  uint64_t interval = std::max<UINT>(elapse_ms, 10);
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (hwnd == nullptr) {
      // Timers without a window ignore the caller's id and get a fresh one; the return value is
      // what KillTimer needs.
      id = q->next_timer_id++;
    }
    // Setting an existing window timer again replaces its interval and procedure and restarts the
    // countdown, so there is never a second entry for the same pair.
    for (auto& t : q->timers) {
      if (t.hwnd == hwnd && t.id == id) {
        t.interval = interval;
        t.proc = proc;
        t.due = TimerNow() + interval;
        return id;
      }
    }
    q->timers.push_back(Timer{hwnd, id, interval, proc, TimerNow() + interval});
  }
  Notify(q);
  return hwnd == nullptr ? id : (id != 0 ? id : 1);
}

// Searches only the calling thread's queue, so a timer must be killed on the thread that set it.
// Since WM_TIMER is never stored, none is left waiting in the queue afterwards.
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mu);
  auto& timers = q->timers;
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  timers.erase(it);
  return 1;
}

// Replaces any earlier notifier for this thread. It will be called from whichever thread posts or
// sends, so it must not rely on the caller's thread-local state.
void SetQueueInputNotifier(std::function<void()> notifier) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mu);
  q->notifier = std::move(notifier);
}

// Reports any kind of input without filters and without consuming it. Waiting sends count, because
// the thread has to fetch messages to serve them.
bool QueueHasInput() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mu);
  if (!q->sends.empty() || !q->posted.empty() || q->quit) return true;
  uint64_t now = TimerNow();
  for (const auto& t : q->timers) {
    if (t.due <= now) return true;
  }
  return false;
}

namespace {
// Each thread that waits with MsgWaitForMultipleObjects gets one auto-reset event, which its
// queue's notifier sets. Handles of the sync layer are never reused, so a late SetEvent on a
// closed one fails harmlessly.
struct WakeEvent {
  HANDLE event = nullptr;
  ~WakeEvent() {
    if (event != nullptr) CloseHandle(event);
  }
};
thread_local WakeEvent t_wake;

HANDLE ThreadWakeEvent() {
  if (t_wake.event == nullptr) {
    t_wake.event = CreateEvent(false, false);
    if (t_wake.event == nullptr) return nullptr;
  }
  HANDLE event = t_wake.event;
  // The handle is captured by value because the notifier runs on other threads, where t_wake would
  // be a different event.
  SetQueueInputNotifier([event] { SetEvent(event); });
  return event;
}
}  // namespace

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD timeout_ms, DWORD /*wake_mask*/) {
  // Waiting for all handles at once isn't supported. One slot below MAXIMUM_WAIT_OBJECTS stays
  // free for the wake event appended below.
  if (wait_all || count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (count > 0) {
    // A poll without waiting, so a handle that is already signalled takes priority over queue
    // input.
    DWORD r = WaitForMultipleObjects(count, handles, false, 0);
    if (r != WAIT_TIMEOUT) return r;
  }
  // The notifier has to be installed before QueueHasInput looks at the queue. Input that arrives
  // after that look then sets the event and ends the wait, instead of going unnoticed.
  HANDLE event = ThreadWakeEvent();
  if (event == nullptr) return WAIT_FAILED;
  std::vector<HANDLE> all(handles, handles + count);
  all.push_back(event);
  auto deadline = RealTime::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The index just past the caller's handles means queue input: with 3 handles the result is
    // WAIT_OBJECT_0 + 3. This comes before the deadline check, so a timeout of 0 still reports
    // waiting input.
    if (QueueHasInput()) return WAIT_OBJECT_0 + count;
    // A timer falling due queues nothing, so the wait ends no later than the next one.
    auto q = CurrentQueue();
    std::optional<uint64_t> next;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      next = NextTimerDue(*q);
    }
    uint64_t timer_now = TimerNow();
    auto now = RealTime::now();
    DWORD wait_ms = timeout_ms;
    if (timeout_ms != INFINITE) {
      if (now >= deadline) return WAIT_TIMEOUT;
      // Rounded up so that a remainder such as 0.4 ms waits 1 ms; rounding down would spin with
      // zero waits until the deadline.
      wait_ms = static_cast<DWORD>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    if (next) {
      // On a manual clock this only bounds the real wait; the loop looks again.
      uint64_t until_timer = *next > timer_now ? *next - timer_now : 0;
      if (CurrentClock() != RealClock()) until_timer = std::min<uint64_t>(until_timer, 10);
      // With 500 ms left and a timer due in 120, the wait lasts 120 ms. The timeout then leads
      // back to QueueHasInput, which finds the timer due.
      if (until_timer < wait_ms) wait_ms = static_cast<DWORD>(until_timer);
    }
    DWORD r = WaitForMultipleObjects(count + 1, all.data(), false, wait_ms);
    if (r == WAIT_FAILED) return r;
    if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0 + count) return r;
    // Our event or a timer: look at the queue again; a stale wake-up just waits on.
  }
}

// ---- Session end --------------------------------------------------------------------------------
bool EndSession(bool logoff) {
  LPARAM lparam = logoff ? ENDSESSION_LOGOFF : 0;
  // Both rounds use the same snapshot. Windows of other threads are reached through SendMessageA,
  // so those threads must be fetching messages or the call blocks.
  std::vector<HWND> windows = LocalWindows(true, 0);
  bool all_agree = true;
  for (HWND hwnd : windows) {
    // A handler may have destroyed windows later in the list. Without the IsWindow test, the
    // failed send would return 0 and be counted as a refusal. The round goes on after a refusal,
    // so each remaining window is asked.
    if (IsWindow(hwnd) && SendMessageA(hwnd, WM_QUERYENDSESSION, 0, lparam) == 0) {
      all_agree = false;
    }
  }
  for (HWND hwnd : windows) {
    // Sent with wParam 1 even if a window refused; the refusal shows only in the return value.
    if (IsWindow(hwnd)) SendMessageA(hwnd, WM_ENDSESSION, 1, lparam);
  }
  return all_agree;
}

namespace {
// Carries the signal from the handler to an ordinary thread: the handler writes to [1], the thread
// reads from [0].
int g_session_pipe[2] = {-1, -1};
std::mutex g_session_mu;

// Limited to write(), which is allowed in a signal handler; EndSession takes mutexes and isn't.
// errno is restored because the signal may land between a failed call and the interrupted code's
// check of it. The non-blocking end means a full pipe can't hang the handler.
void OnSigterm(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(g_session_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}
}  // namespace

bool InstallSessionEndHandler() {
  std::lock_guard<std::mutex> lock(g_session_mu);
  if (g_session_pipe[0] >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The reader blocks; only the signal handler's end stays non-blocking.
  ::fcntl(fds[0], F_SETFL, 0);
  // Both ends are stored before sigaction runs, so the handler can't see the initial -1.
  g_session_pipe[0] = fds[0];
  g_session_pipe[1] = fds[1];
  try {
    // Each byte read runs one EndSession. As this thread owns no windows, its messages go through
    // the queues of the windows' own threads.
    std::thread([read_fd = fds[0]] {
      for (;;) {
        char byte;
        ssize_t n = ::read(read_fd, &byte, 1);
        // A read interrupted by a signal is retried; end of file or another error ends the thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        EndSession(false);
      }
    }).detach();
  } catch (const std::system_error&) {
    errno = EAGAIN;
    return false;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSigterm;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets restartable system calls on the interrupted thread resume instead of failing
  // with EINTR.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace platform
