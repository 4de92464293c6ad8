// Windows, window procedures and per-thread message queues, as the programs of the suite use
// them: hidden top-level windows that mark a running instance, message loops, blocking sends
// between threads, timers, and the session-end notice.
//
// Handles. An HWND names one window of one process: the owning process id sits in its upper 32
// bits and a per-process serial number in the lower ones, so a handle found in another process
// still says where its window lives. Handles are never dereferenced.
//
// Threads. Every thread that calls into this layer gets a message queue on first use. A window
// belongs to the thread that created it; its procedure runs only on that thread. A blocking send
// to a window of another thread waits until that thread handles it, and while it waits the
// sending thread still handles sends made to it, so two threads that send to each other do not
// deadlock. When a thread ends, its windows go with it (without WM_DESTROY) and sends waiting on
// it return 0.
//
// Across processes. Top-level windows (created without WS_CHILD and not message-only; they may
// have an owner, passed as the parent) are listed in a window table below
// $MORVASK_ROOT/run/windows/<uid>/, one entry per window, so FindWindowA in any process of the
// same machine root finds them; an entry of a process that has ended is ignored and removed by
// the next search that may remove it. Only PostMessageA crosses processes, and only for the
// messages WM_NULL, WM_CLOSE, WM_QUERYENDSESSION, WM_ENDSESSION, WM_USERCHANGED and those from
// WM_USER up (registered messages included), with both parameters taken as plain numbers. The
// receiving process accepts a post only from a process of its own user or of root (kernel
// credentials of the socket). SendMessageA to a window of another process fails with
// ERROR_NOT_SUPPORTED.
//
// Every function may be called from any thread unless its comment says otherwise.
#ifndef PLATFORM_WINDOW_WINDOW_H_
#define PLATFORM_WINDOW_WINDOW_H_

#include <cstdint>
#include <functional>

#include "platform/sync/sync.h"

namespace platform {

using UINT = uint32_t;
using DWORD = uint32_t;
using BOOL = int;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;

struct HWND__;
using HWND = HWND__*;
// Resources that the class and window calls accept and keep but do not use (there is no display).
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;

using WNDPROC = LRESULT (*)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR id, DWORD tick);

// ---- Message numbers ----------------------------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_USERCHANGED = 0x0054;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// lParam of WM_QUERYENDSESSION / WM_ENDSESSION when only the user logs off.
inline constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_USERDATA = -21;

// Parent of a message-only window: it gets messages but is neither listed nor found.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

// ---- Records ------------------------------------------------------------------------------------
struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount() when the message was queued
};

// cbSize is accepted as given (callers pass the 32-bit size); it is not checked.
struct WNDCLASSEXA {
  UINT cbSize = 0;
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  void* hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
  HICON hIconSm = nullptr;
};

struct WNDCLASSA {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  void* hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTA {
  void* lpCreateParams = nullptr;
  void* hInstance = nullptr;
  HMENU hMenu = nullptr;
  HWND hwndParent = nullptr;
  int cy = 0, cx = 0, y = 0, x = 0;
  DWORD style = 0;
  const char* lpszName = nullptr;
  const char* lpszClass = nullptr;
  DWORD dwExStyle = 0;
};

// ---- Classes ------------------------------------------------------------------------------------
// Registers a window class of this process. Class names compare without regard to case.
// Returns a nonzero atom, or 0 with ERROR_CLASS_ALREADY_EXISTS (a class of that name exists) or
// ERROR_INVALID_PARAMETER (no name or no procedure).
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
ATOM RegisterClassA(const WNDCLASSA* wc);

// Removes a class. FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a
// window of the class exists. The instance is not compared.
BOOL UnregisterClassA(const char* class_name, void* instance);

// ---- Windows ------------------------------------------------------------------------------------
// Creates a window of a registered class owned by the calling thread, sends it WM_NCCREATE (0
// refuses) and WM_CREATE (-1 refuses) with a CREATESTRUCTA, and lists a top-level window in the
// window table. Returns null with ERROR_CLASS_DOES_NOT_EXIST or ERROR_INVALID_WINDOW_HANDLE (a
// parent that is not a window of this process); a creation refused by the procedure sets no
// error. Failing to list the window in the table (run/ not writable) does not fail the
// creation; the window is then found only inside this process.
HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, void* instance,
                     void* param);
inline HWND CreateWindowA(const char* class_name, const char* title, DWORD style, int x, int y,
                          int width, int height, HWND parent, HMENU menu, void* instance,
                          void* param) {
  return CreateWindowExA(0, class_name, title, style, x, y, width, height, parent, menu, instance,
                         param);
}

// Destroys a window and the windows it parents or owns: WM_DESTROY, those windows, WM_NCDESTROY,
// then the handle is
// gone and its table entry removed. REQUIRES: called on the window's thread; otherwise FALSE with
// ERROR_ACCESS_DENIED. An unknown handle: FALSE with ERROR_INVALID_WINDOW_HANDLE.
BOOL DestroyWindow(HWND hwnd);

// TRUE while the window exists (for a window of another process: while its table entry is live).
BOOL IsWindow(HWND hwnd);

// Visibility is kept only as a flag. ShowWindow returns the previous visibility.
BOOL ShowWindow(HWND hwnd, int show);
BOOL UpdateWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);

HWND GetParent(HWND hwnd);

// The creating thread's id (the kernel thread id), and the process id into *process_id when
// given; 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);

// Copy the class name or title (truncated, always NUL-terminated) and return the characters
// copied; 0 with ERROR_INVALID_WINDOW_HANDLE for an unknown window. Windows of other processes
// are answered from their table entry.
int GetClassNameA(HWND hwnd, char* buffer, int size);
// As on Windows, the text of a window of this process is asked of its procedure: GetWindowTextA
// sends WM_GETTEXT (wParam the buffer size, lParam the buffer), GetWindowTextLengthA
// WM_GETTEXTLENGTH and SetWindowTextA WM_SETTEXT (lParam the text), blocking when the window
// belongs to another thread. DefWindowProcA answers them from the stored title (WM_SETTEXT also
// updates the window table), so a control can keep its text elsewhere (a masked edit).
int GetWindowTextA(HWND hwnd, char* buffer, int size);
int GetWindowTextLengthA(HWND hwnd);
// REQUIRES: a window of this process.
BOOL SetWindowTextA(HWND hwnd, const char* text);

// GWLP_USERDATA and GWLP_WNDPROC of a window of this process; other indexes give 0 with
// ERROR_INVALID_PARAMETER (the extra-bytes indexes are not kept).
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);

// Calls `callback` for each top-level window (owned ones included) of THIS process (the window
// table is not walked) until it returns FALSE.
using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lparam);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lparam);
// Calls `callback` for each window created by thread `thread_id`.
BOOL EnumThreadWindows(DWORD thread_id, WNDENUMPROC callback, LPARAM lparam);

// Finds a top-level window, of this or any other process of the machine root, whose class and
// title match (each compared without regard to case; a null argument matches anything). Hidden
// windows are found; child and message-only windows are not. Null when none (the last error is
// left as it was).
HWND FindWindowA(const char* class_name, const char* title);

// The default procedure: WM_CLOSE destroys the window, WM_NCCREATE and WM_QUERYENDSESSION
// answer TRUE, WM_SETTEXT/WM_GETTEXT/WM_GETTEXTLENGTH keep and give the title, everything else
// 0.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// ---- Messages -----------------------------------------------------------------------------------
// Calls the window's procedure on its thread and returns its result: directly when called on
// that thread, else by blocking until that thread handles it (see the header comment). 0 with
// ERROR_INVALID_WINDOW_HANDLE for an unknown window, ERROR_NOT_SUPPORTED for a window of another
// process; 0 also when the window's thread ends before it handled the message.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message for the window's thread. hwnd null posts to the calling thread. A window of
// another process gets it through that process's socket (see the header comment): FALSE with
// ERROR_ACCESS_DENIED when the message is not one that crosses or the receiver refuses the
// sender, ERROR_INVALID_WINDOW_HANDLE when the process or window is gone.
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message with no window for thread `thread_id`, which must have a queue (it has called
// into this layer, e.g. PeekMessageA); otherwise FALSE with ERROR_INVALID_THREAD_ID.
BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);

// Handles pending sends, then takes the next posted message of the calling thread whose window
// matches `hwnd` (null: any; (HWND)-1: thread messages only) and whose number lies in
// [min,max] (both 0: any); WM_QUIT comes after the posted messages and passes every filter;
// due timers give WM_TIMER when nothing else is queued. GetMessageA waits for one; it returns 0
// for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE for an hwnd filter that is not the caller's
// window, else TRUE. PeekMessageA does not wait: FALSE when nothing matches; with PM_NOREMOVE the
// message stays queued.
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max);
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);

// Waits until the calling thread's queue has input (a send is handled while waiting).
BOOL WaitMessage();

// Nothing to translate without a keyboard; returns FALSE.
BOOL TranslateMessage(const MSG* msg);

// Calls the procedure of msg->hwnd (a window of the calling thread), or the TIMERPROC of a
// WM_TIMER whose lParam carries one; returns the procedure's result (0 when there is none).
LRESULT DispatchMessageA(const MSG* msg);

// Marks the calling thread's queue to give WM_QUIT (wParam = exit_code) once its posted messages
// are taken.
void PostQuitMessage(int exit_code);

// A message number in 0xC000..0xFFFF for a name (compared without regard to case). It is
// derived from the name alone, so every process agrees on it without shared state; two names may
// (rarely) share a number, so a receiver should also check what the message carries. 0 with
// ERROR_INVALID_PARAMETER for an empty name.
UINT RegisterWindowMessageA(const char* name);

// Starts (or restarts, for the same hwnd and id) a timer of the calling thread. Timers run on the
// clock layer's clock (platform/clock), so a test's ManualClock drives them; intervals under
// 10 ms count as 10 ms. With hwnd null a
// new id is chosen and returned. Returns 0 with ERROR_INVALID_WINDOW_HANDLE for a window that is
// not the caller's.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// For waits that also watch other objects: `notifier` is called (on the thread that queues,
// without locks held) whenever input arrives in the calling thread's queue; pass an empty
// function to remove it. QueueHasInput tells whether the calling thread's queue holds a send, a
// posted message, a quit or a due timer.
void SetQueueInputNotifier(std::function<void()> notifier);
bool QueueHasInput();

// Input kinds of MsgWaitForMultipleObjects; every kind wakes the wait here.
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

// Waits until one of `count` handles (platform/sync) is signalled, or the calling thread's queue
// holds input (a send, a posted message, a quit or a due timer), or `timeout_ms` passes (INFINITE
// waits without limit). Returns WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) for the lowest
// signalled handle, which it takes; WAIT_OBJECT_0 + count for input; WAIT_TIMEOUT. Handles are
// looked at before the queue, and input that is already queued counts (the wait does not ask for
// input newer than the last look). WAIT_FAILED with ERROR_INVALID_PARAMETER for wait_all TRUE or
// more than MAXIMUM_WAIT_OBJECTS - 1 handles, or the sync layer's error for a bad handle.
// `wake_mask` is accepted and not used. The calling thread's queue-input notifier (above) is
// taken for this wait's own event.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD timeout_ms, DWORD wake_mask);

// ---- Session end --------------------------------------------------------------------------------
// Tells this process's top-level windows that the session ends: WM_QUERYENDSESSION (0, lparam) to
// each, then WM_ENDSESSION (TRUE, lparam) to each, lparam being ENDSESSION_LOGOFF for a log-off
// and 0 for a system shut-down. The end cannot be refused here, so WM_ENDSESSION always carries
// TRUE; returns whether every window agreed. Blocks until each window's thread has handled both.
// REQUIRES: the threads of those windows run message loops.
bool EndSession(bool logoff);

// Installs a SIGTERM handler: each SIGTERM delivers EndSession(false) on a thread of this layer.
// The process itself keeps running; its windows decide what to do. Returns false (errno set) if
// the handler or thread cannot be set up. Idempotent.
bool InstallSessionEndHandler();

}  // namespace platform

#endif  // PLATFORM_WINDOW_WINDOW_H_
