// The dialog layer's core. Map:
//   1. the record table and the classes
//   2. geometry (dialog units, insets, client origins)
//   3. dialogs: making, the dialog procedure, the modal loop, EndDialog
//   4. dialog item calls
//   5. state kept by this layer: enabled, focus, rectangles, positions, cursor
//   6. message boxes
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"
#include "platform/thread/thread.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_internal.h"

namespace platform {
namespace ui_internal {

// ---- 1. The record table and the classes --------------------------------------------------------
namespace {

Mutex g_mu;
std::map<HWND, std::shared_ptr<UiWindow>>* const g_windows PT_GUARDED_BY(g_mu) =
    new std::map<HWND, std::shared_ptr<UiWindow>>();
std::vector<HWND>* const g_order PT_GUARDED_BY(g_mu) = new std::vector<HWND>();

}  // namespace

Mutex& Lock() { return g_mu; }

std::shared_ptr<UiWindow> Find(HWND hwnd) {
  MutexLock l(&g_mu);
  auto it = g_windows->find(hwnd);
  return it == g_windows->end() ? nullptr : it->second;
}

// Find for a call on a window: sets ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<UiWindow> FindOrFail(HWND hwnd) {
  std::shared_ptr<UiWindow> w = Find(hwnd);
  if (w == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

void Add(const std::shared_ptr<UiWindow>& w) {
  MutexLock l(&g_mu);
  (*g_windows)[w->hwnd] = w;
  g_order->push_back(w->hwnd);
  if (w->parent != nullptr && (w->style & WS_CHILD) != 0) {
    auto it = g_windows->find(w->parent);
    if (it != g_windows->end()) it->second->children.push_back(w->hwnd);
  }
}

void Remove(HWND hwnd) {
  std::shared_ptr<UiWindow> gone;  // released after the lock, so a masked text is wiped outside
  MutexLock l(&g_mu);
  auto it = g_windows->find(hwnd);
  if (it == g_windows->end()) return;
  gone = it->second;
  g_windows->erase(it);
  g_order->erase(std::remove(g_order->begin(), g_order->end(), hwnd), g_order->end());
  if (gone->parent != nullptr) {
    auto p = g_windows->find(gone->parent);
    if (p != g_windows->end()) {
      auto& c = p->second->children;
      c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
      if (p->second->focus == hwnd) p->second->focus = nullptr;
    }
  }
}

std::vector<HWND> TopLevelWindows() {
  MutexLock l(&g_mu);
  std::vector<HWND> out;
  for (HWND h : *g_order) {
    auto it = g_windows->find(h);
    if (it != g_windows->end() && (it->second->style & WS_CHILD) == 0) out.push_back(h);
  }
  return out;
}

void EnsureClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::pair<const char*, WNDPROC> classes[] = {
        {"#32770", DialogWindowProc}, {"Button", ButtonProc},  {"Edit", EditProc},
        {"Static", StaticProc},       {"ListBox", ListProc},   {"ComboBox", ListProc},
    };
    for (const auto& [name, proc] : classes) {
      WNDCLASSEXA wc;
      wc.cbSize = 48;
      wc.lpfnWndProc = proc;
      wc.lpszClassName = name;
      RegisterClassExA(&wc);
    }
  });
}

void SecretText::Assign(const char* text, size_t n) {
  char* fresh = new char[n + 1];
  if (n != 0) std::memcpy(fresh, text, n);
  fresh[n] = '\0';
  Clear();
  data_ = fresh;
  size_ = n;
}

void SecretText::Clear() {
  if (data_ != nullptr) {
    explicit_bzero(data_, size_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

LRESULT RunOnWindowThread(HWND hwnd, const std::function<LRESULT()>& fn) {
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) return fn();
  auto copy = fn;
  return SendMessageA(hwnd, WM_UI_CALL, 0, reinterpret_cast<LPARAM>(&copy));
}

// ---- 2. Geometry --------------------------------------------------------------------------------
void Insets(uint32_t style, bool top_level, int* frame, int* caption) {
  const bool framed =
      top_level || (style & (WS_BORDER | WS_THICKFRAME | DS_MODALFRAME)) != 0;
  *frame = framed && (style & (WS_CAPTION | WS_THICKFRAME | DS_MODALFRAME | WS_BORDER)) != 0
               ? kFrame
               : 0;
  *caption = (style & WS_CAPTION) == WS_CAPTION ? kCaption : 0;
}

POINT ClientOrigin(HWND hwnd) {
  POINT origin;
  HWND parent = nullptr;
  {
    MutexLock l(&g_mu);
    auto it = g_windows->find(hwnd);
    if (it == g_windows->end()) return origin;
    const UiWindow& w = *it->second;
    int frame = 0, caption = 0;
    const bool top = (w.style & WS_CHILD) == 0;
    Insets(w.style, top, &frame, &caption);
    origin.x = w.rect.left + frame;
    origin.y = w.rect.top + frame + caption;
    if (top) return origin;
    parent = w.parent;
  }
  POINT base = ClientOrigin(parent);
  origin.x += base.x;
  origin.y += base.y;
  return origin;
}

}  // namespace ui_internal

using namespace ui_internal;

// ---- 3. Dialogs ---------------------------------------------------------------------------------
namespace {

struct DialogCreate {
  DLGPROC proc = nullptr;
  bool modal = false;
  Role role = Role::kDialog;
  void* instance = nullptr;
  UINT mb_type = 0;
};

std::string Ansi(const std::string& utf8) { return text::Utf8ToAnsiLossy(utf8); }

bool IsClass(const std::string& name, const char* want) { return text::EqualsNoCase(name, want); }

}  // namespace

HWND GetTopLevelAncestor(HWND hwnd) {
  for (int depth = 0; hwnd != nullptr && depth < 64; ++depth) {
    auto w = Find(hwnd);
    if (w == nullptr) return hwnd;  // a window of another layer counts as top-level
    HWND parent = nullptr;
    {
      MutexLock l(&Lock());
      if ((w->style & WS_CHILD) == 0) return hwnd;
      parent = w->parent;
    }
    hwnd = parent;
  }
  return hwnd;
}

namespace ui_internal {

HWND MakeDialog(void* instance, const DialogTemplate& t, HWND owner, DLGPROC proc, LPARAM param,
                bool modal, Role role, UINT mb_type) {
  EnsureClasses();
  if (owner == GetDesktopWindow()) owner = nullptr;
  const bool child = (t.style & WS_CHILD) != 0;
  if (!child && owner != nullptr) owner = GetTopLevelAncestor(owner);
  int frame = 0, caption = 0;
  Insets(t.style, !child, &frame, &caption);
  const int width = DuToPxX(t.cx) + 2 * frame;
  const int height = DuToPxY(t.cy) + 2 * frame + caption;
  int x = DuToPxX(t.x), y = DuToPxY(t.y);
  if (!child) {
    // Top-level dialogs open centred on their owner, or on the screen.
    RECT area{0, 0, kScreenWidth, kScreenHeight};
    if (owner != nullptr) GetWindowRect(owner, &area);
    x = area.left + ((area.right - area.left) - width) / 2;
    y = area.top + ((area.bottom - area.top) - height) / 2;
  }
  DialogCreate create;
  create.proc = proc;
  create.modal = modal;
  create.role = role;
  create.instance = instance;
  create.mb_type = mb_type;
  HWND dialog = CreateWindowExA(0, "#32770", Ansi(t.caption).c_str(), t.style & ~WS_VISIBLE, x, y,
                                width, height, owner, nullptr, instance, &create);
  if (dialog == nullptr) return nullptr;
  HWND first_tab = nullptr;
  int def_id = 0;
  for (const DialogItemTemplate& item : t.items) {
    RECT r{DuToPxX(item.x), DuToPxY(item.y), DuToPxX(item.x + item.cx),
           DuToPxY(item.y + item.cy)};
    HWND control = CreateWindowExA(
        0, item.class_name.c_str(), Ansi(item.text).c_str(), item.style | WS_CHILD, r.left, r.top,
        r.right - r.left, r.bottom - r.top, dialog,
        reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)), instance, nullptr);
    if (control == nullptr) {
      DestroyWindow(dialog);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (first_tab == nullptr && (item.style & WS_TABSTOP) != 0 &&
        (item.style & (WS_VISIBLE | WS_DISABLED)) == WS_VISIBLE) {
      first_tab = control;
    }
    if (def_id == 0 && IsClass(item.class_name, "Button") &&
        (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      def_id = item.id;
    }
  }
  if (auto w = Find(dialog)) {
    MutexLock l(&Lock());
    if (def_id != 0) w->def_id = def_id;
  }
  if (SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), param) != 0 &&
      first_tab != nullptr && IsWindow(dialog)) {
    SetFocus(first_tab);
  }
  if (!IsWindow(dialog)) return nullptr;
  return dialog;
}

INT_PTR RunModal(HWND dialog, HWND owner) {
  auto w = Find(dialog);
  if (w == nullptr) return -1;
  MarkActionNested();
  const bool disable_owner = owner != nullptr && IsWindowEnabled(owner);
  if (disable_owner) EnableWindow(owner, 0);
  ShowWindow(dialog, SW_SHOW);
  SetForegroundWindow(dialog);
  bool quit = false;
  int quit_code = 0;
  for (;;) {
    {
      MutexLock l(&Lock());
      if (w->ended) break;
    }
    if (!IsWindow(dialog)) break;
    MSG msg;
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      quit = true;
      quit_code = static_cast<int>(msg.wParam);
      MutexLock l(&Lock());
      w->result = 0;
      break;
    }
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // The owner comes back before the dialog goes, so it can take the activation (as on Windows).
  if (disable_owner) EnableWindow(owner, 1);
  INT_PTR result = 0;
  {
    MutexLock l(&Lock());
    result = w->result;
  }
  if (IsWindow(dialog)) DestroyWindow(dialog);
  if (quit) PostQuitMessage(quit_code);
  return result;
}

LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_UI_CALL) return (*reinterpret_cast<std::function<LRESULT()>*>(lparam))();
  if (message == WM_UI_ACTION) {
    RunPostedAction(lparam);
    return 0;
  }
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
    auto* create = static_cast<DialogCreate*>(cs->lpCreateParams);
    auto w = std::make_shared<UiWindow>();
    w->hwnd = hwnd;
    w->kind = Kind::kDialog;
    w->style = cs->style;
    w->parent = cs->hwndParent;
    w->rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
    w->enabled = (cs->style & WS_DISABLED) == 0;
    if (create != nullptr) {
      w->proc = create->proc;
      w->modal = create->modal;
      w->role = create->role;
      w->instance = create->instance;
      // Set before the window is listed: another thread may find the box at once.
      w->mb_type = create->mb_type;
      w->topmost = (create->mb_type & MB_SYSTEMMODAL) != 0;
    }
    Add(w);
    return DefWindowProcA(hwnd, message, wparam, lparam);
  }
  auto w = Find(hwnd);
  if (message == WM_NCDESTROY) {
    if (w != nullptr) {
      DLGPROC last = nullptr;
      {
        MutexLock l(&Lock());
        last = w->proc;
      }
      if (last != nullptr) last(hwnd, message, wparam, lparam);
      bool wake = false;
      {
        MutexLock l(&Lock());
        wake = w->modal && !w->ended;
        w->ended = true;
      }
      // A modal loop waiting for input learns that its dialog is gone.
      if (wake) PostThreadMessageA(GetCurrentThreadId(), WM_NULL, 0, 0);
    }
    Remove(hwnd);
    return DefWindowProcA(hwnd, message, wparam, lparam);
  }
  DLGPROC proc = nullptr;
  if (w != nullptr) {
    MutexLock l(&Lock());
    proc = w->proc;
  }
  if (proc != nullptr) {
    // A nested message (a send made while handling this one) keeps its own answer.
    bool outer_set = false;
    LRESULT outer_result = 0;
    {
      MutexLock l(&Lock());
      outer_set = w->msg_result_set;
      outer_result = w->msg_result;
      w->msg_result_set = false;
    }
    INT_PTR handled = proc(hwnd, message, wparam, lparam);
    bool set = false;
    LRESULT answer = 0;
    {
      MutexLock l(&Lock());
      set = w->msg_result_set;
      answer = w->msg_result;
      w->msg_result_set = outer_set;
      w->msg_result = outer_result;
    }
    if (message == WM_INITDIALOG || message == WM_COMPAREITEM) return handled;
    if (handled != 0) return set ? answer : handled;
  }
  if (w == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      if (cancel != nullptr && !IsWindowEnabled(cancel)) return 0;
      SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      MutexLock l(&Lock());
      return static_cast<LRESULT>(MAKELPARAM(static_cast<uint32_t>(w->def_id), DC_HASDEFID));
    }
    case DM_SETDEFID: {
      int old_id = 0;
      {
        MutexLock l(&Lock());
        old_id = w->def_id;
        w->def_id = static_cast<int>(wparam);
      }
      if (HWND old_button = GetDlgItem(hwnd, old_id)) {
        SendMessageA(old_button, BM_SETSTYLE, BS_PUSHBUTTON, 0);
      }
      if (HWND new_button = GetDlgItem(hwnd, static_cast<int>(wparam))) {
        SendMessageA(new_button, BM_SETSTYLE, BS_DEFPUSHBUTTON, 0);
      }
      return 1;
    }
    case WM_SETICON: {
      MutexLock l(&Lock());
      HICON& slot = wparam == ICON_BIG ? w->icon_big : w->icon_small;
      HICON old = slot;
      slot = reinterpret_cast<HICON>(lparam);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
      MutexLock l(&Lock());
      return reinterpret_cast<LRESULT>(wparam == ICON_BIG ? w->icon_big : w->icon_small);
    }
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      return 0;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

}  // namespace ui_internal

INT_PTR DialogBoxIndirectParamA(void* instance, const DLGTEMPLATE* tmpl, HWND owner, DLGPROC proc,
                                LPARAM param) {
  DialogTemplate t;
  if (!DecodeDialogTemplate(tmpl, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  t.style &= ~WS_CHILD;
  if (owner == GetDesktopWindow()) owner = nullptr;
  if (owner != nullptr) owner = GetTopLevelAncestor(owner);
  HWND dialog = MakeDialog(instance, t, owner, proc, param, true, Role::kDialog);
  if (dialog == nullptr) {
    // A dialog that ended during WM_INITDIALOG is gone already; its result is lost with it, as
    // Windows loses it too when the window is destroyed.
    return GetLastError() == ERROR_INVALID_PARAMETER ? -1 : 0;
  }
  return RunModal(dialog, owner);
}

HWND CreateDialogIndirectParamA(void* instance, const DLGTEMPLATE* tmpl, HWND owner, DLGPROC proc,
                                LPARAM param) {
  DialogTemplate t;
  if (!DecodeDialogTemplate(tmpl, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool visible = (t.style & WS_VISIBLE) != 0;
  HWND dialog = MakeDialog(instance, t, owner, proc, param, false,
                           (t.style & WS_CHILD) != 0 ? Role::kPage : Role::kDialog);
  if (dialog != nullptr && visible) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  auto w = Find(dialog);
  if (w == nullptr || w->kind != Kind::kDialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  bool modal = false;
  {
    MutexLock l(&Lock());
    w->ended = true;
    w->result = result;
    modal = w->modal;
  }
  if (modal) {
    // Wakes the modal loop when EndDialog came from a send served inside its wait.
    PostMessageA(dialog, WM_NULL, 0, 0);
  } else {
    ShowWindow(dialog, SW_HIDE);
  }
  return 1;
}

BOOL SetDlgMsgResult(HWND dialog, LRESULT result) {
  auto w = Find(dialog);
  if (w == nullptr || w->kind != Kind::kDialog) return 0;
  MutexLock l(&Lock());
  w->msg_result = result;
  w->msg_result_set = true;
  return 1;
}

BOOL MapDialogRect(HWND /*dialog*/, RECT* rect) {
  if (rect == nullptr) return 0;
  rect->left = DuToPxX(rect->left);
  rect->right = DuToPxX(rect->right);
  rect->top = DuToPxY(rect->top);
  rect->bottom = DuToPxY(rect->bottom);
  return 1;
}

// ---- 4. Dialog items ----------------------------------------------------------------------------
HWND GetDlgItem(HWND dialog, int id) {
  auto w = FindOrFail(dialog);
  if (w == nullptr) return nullptr;
  std::vector<HWND> children;
  {
    MutexLock l(&Lock());
    children = w->children;
  }
  const int want = id & 0xFFFF;
  for (HWND c : children) {
    if ((GetDlgCtrlID(c) & 0xFFFF) == want) return c;
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND control) {
  auto w = Find(control);
  if (w == nullptr) return 0;
  MutexLock l(&Lock());
  return w->id;
}

UINT GetDlgItemTextA(HWND dialog, int id, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return 0;
  return static_cast<UINT>(GetWindowTextA(control, buffer, size));
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char* text) {
  HWND control = GetDlgItem(dialog, id);
  return control != nullptr ? SetWindowTextA(control, text) : 0;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND control = GetDlgItem(dialog, id);
  return control != nullptr ? SendMessageA(control, message, wparam, lparam) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return 0;
  SendMessageA(control, BM_SETCHECK, check, 0);
  return 1;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control != nullptr ? static_cast<UINT>(SendMessageA(control, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  if (GetDlgItem(dialog, check) == nullptr) return 0;
  for (int id = first; id <= last; ++id) {
    if (HWND c = GetDlgItem(dialog, id)) {
      SendMessageA(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
    }
  }
  return 1;
}

// ---- 5. State kept by this layer ----------------------------------------------------------------
namespace {

thread_local HWND t_focus = nullptr;
Mutex g_state_mu;
HWND g_foreground GUARDED_BY(g_state_mu) = nullptr;
HCURSOR g_cursor GUARDED_BY(g_state_mu) = const_cast<char*>(IDC_ARROW);
const HWND kDesktop = reinterpret_cast<HWND>(static_cast<intptr_t>(-10));

}  // namespace

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = FindOrFail(hwnd);
  if (w == nullptr) return 0;
  bool was_disabled = false;
  {
    MutexLock l(&Lock());
    was_disabled = !w->enabled;
    w->enabled = enable != 0;
    if (enable != 0) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
    }
  }
  // No WM_ENABLE: nothing here repaints, and a send to an owner of another thread that is not
  // pumping (a message box owned across threads) would block the modal call.
  return was_disabled ? 1 : 0;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = Find(hwnd);
  if (w == nullptr) return IsWindow(hwnd);  // windows of other layers take input
  MutexLock l(&Lock());
  return w->enabled ? 1 : 0;
}

HWND SetFocus(HWND hwnd) {
  HWND previous = t_focus;
  if (hwnd != nullptr) {
    if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    HWND top = GetTopLevelAncestor(hwnd);
    if (auto w = Find(top)) {
      MutexLock l(&Lock());
      w->focus = hwnd;
    }
  }
  t_focus = hwnd;
  return previous;
}

HWND GetFocus() {
  if (t_focus != nullptr && !IsWindow(t_focus)) t_focus = nullptr;
  return t_focus;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (rect == nullptr) return 0;
  if (hwnd == kDesktop) {
    *rect = RECT{0, 0, kScreenWidth, kScreenHeight};
    return 1;
  }
  auto w = FindOrFail(hwnd);
  if (w == nullptr) return 0;
  HWND parent = nullptr;
  {
    MutexLock l(&Lock());
    *rect = w->rect;
    if ((w->style & WS_CHILD) == 0) return 1;
    parent = w->parent;
  }
  POINT origin = ClientOrigin(parent);
  rect->left += origin.x;
  rect->right += origin.x;
  rect->top += origin.y;
  rect->bottom += origin.y;
  return 1;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  if (rect == nullptr) return 0;
  if (hwnd == kDesktop) {
    *rect = RECT{0, 0, kScreenWidth, kScreenHeight};
    return 1;
  }
  auto w = FindOrFail(hwnd);
  if (w == nullptr) return 0;
  MutexLock l(&Lock());
  int frame = 0, caption = 0;
  Insets(w->style, (w->style & WS_CHILD) == 0, &frame, &caption);
  *rect = RECT{0, 0, std::max(0, w->rect.right - w->rect.left - 2 * frame),
               std::max(0, w->rect.bottom - w->rect.top - 2 * frame - caption)};
  return 1;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a = from != nullptr && from != kDesktop ? ClientOrigin(from) : POINT{};
  POINT b = to != nullptr && to != kDesktop ? ClientOrigin(to) : POINT{};
  const int dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points != nullptr && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<int>(static_cast<uint32_t>(dx & 0xFFFF) | (static_cast<uint32_t>(dy) << 16));
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
  if (point == nullptr) return 0;
  POINT origin = ClientOrigin(hwnd);
  point->x -= origin.x;
  point->y -= origin.y;
  return 1;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  auto w = FindOrFail(hwnd);
  if (w == nullptr) return 0;
  bool dialog = false;
  RECT old;
  {
    MutexLock l(&Lock());
    old = w->rect;
    dialog = w->kind == Kind::kDialog;
    if ((flags & SWP_NOZORDER) == 0) {
      if (insert_after == HWND_TOPMOST) w->topmost = true;
      if (insert_after == HWND_NOTOPMOST) w->topmost = false;
    }
  }
  int width = old.right - old.left, height = old.bottom - old.top;
  if ((flags & SWP_NOSIZE) == 0) {
    width = cx;
    height = cy;
    if (dialog && (width != old.right - old.left || height != old.bottom - old.top)) {
      MINMAXINFO info;
      info.ptMaxTrackSize = POINT{kScreenWidth, kScreenHeight};
      SendMessageA(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
      width = std::max<int>(width, info.ptMinTrackSize.x);
      height = std::max<int>(height, info.ptMinTrackSize.y);
    }
  }
  int left = old.left, top = old.top;
  if ((flags & SWP_NOMOVE) == 0) {
    left = x;
    top = y;
  }
  {
    MutexLock l(&Lock());
    w->rect = RECT{left, top, left + width, top + height};
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (dialog && (width != old.right - old.left || height != old.bottom - old.top)) {
    RECT client;
    GetClientRect(hwnd, &client);
    SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<uint32_t>(client.right),
                            static_cast<uint32_t>(client.bottom)));
  }
  return 1;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL /*repaint*/) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL InvalidateRect(HWND hwnd, const RECT* /*rect*/, BOOL /*erase*/) {
  return hwnd == nullptr || IsWindow(hwnd) ? 1 : 0;
}

HWND GetDesktopWindow() { return kDesktop; }

BOOL SetForegroundWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) return 0;
  MutexLock l(&g_state_mu);
  g_foreground = hwnd;
  return 1;
}

HWND GetForegroundWindow() {
  MutexLock l(&g_state_mu);
  return g_foreground;
}

HCURSOR LoadCursorA(void* /*instance*/, const char* name) {
  return const_cast<char*>(name);
}

HCURSOR SetCursor(HCURSOR cursor) {
  MutexLock l(&g_state_mu);
  HCURSOR old = g_cursor;
  g_cursor = cursor;
  return old;
}

HCURSOR GetCursor() {
  MutexLock l(&g_state_mu);
  return g_cursor;
}

HICON LoadIconA(void* module, const char* name) {
  auto* m = static_cast<HMODULE>(module);
  HRSRC r = FindResourceA(m, name, RT_ICON);
  if (r == nullptr) return nullptr;
  return const_cast<void*>(LockResource(LoadResource(m, r)));
}

// ---- 6. Message boxes ---------------------------------------------------------------------------
namespace {

INT_PTR MessageBoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM /*lparam*/) {
  if (message == WM_INITDIALOG) return 1;
  if (message != WM_COMMAND || HIWORD(wparam) != BN_CLICKED) return 0;
  int id = static_cast<int>(LOWORD(wparam));
  if (GetDlgItem(hwnd, id) == nullptr) {
    // Close and Escape: a box without Cancel answers with its only button, or not at all.
    if (id != IDCANCEL) return 0;
    if (GetDlgItem(hwnd, IDOK) != nullptr && GetDlgItem(hwnd, IDNO) == nullptr) {
      id = IDOK;
    } else {
      return 1;
    }
  }
  EndDialog(hwnd, id);
  return 1;
}

}  // namespace

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  struct Button {
    int id;
    const char* label;
  };
  std::vector<Button> buttons;
  switch (type & 0xF) {
    case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
    case MB_ABORTRETRYIGNORE:
      buttons = {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
      break;
    case MB_YESNOCANCEL: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}; break;
    case MB_YESNO: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}}; break;
    case MB_RETRYCANCEL: buttons = {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}; break;
    default: buttons = {{IDOK, "OK"}}; break;
  }
  // Texts arrive in the ANSI code page; templates carry UTF-8.
  std::string body, title;
  text::AnsiToUtf8(text != nullptr ? text : "", &body);
  text::AnsiToUtf8(caption != nullptr ? caption : "Error", &title);
  size_t widest = 0, lines = 1, run = 0;
  for (char c : body) {
    if (c == '\n') {
      ++lines;
      run = 0;
    } else {
      widest = std::max(widest, ++run);
    }
  }
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.caption = title;
  const int text_width = static_cast<int>(std::min<size_t>(widest, 90)) * 4;
  const int buttons_width = static_cast<int>(buttons.size()) * 56;
  t.cx = static_cast<int16_t>(std::max(text_width + 44, buttons_width + 14));
  t.cy = static_cast<int16_t>(static_cast<int>(std::min<size_t>(lines, 40)) * 8 + 44);
  if ((type & 0xF0) != 0) {
    DialogItemTemplate icon;
    icon.id = 20;
    icon.class_name = "Static";
    icon.style = WS_VISIBLE | SS_ICON;
    icon.x = 7;
    icon.y = 7;
    icon.cx = 21;
    icon.cy = 20;
    t.items.push_back(icon);
  }
  DialogItemTemplate label;
  label.id = 0xFFFF;
  label.class_name = "Static";
  label.style = WS_VISIBLE | SS_LEFT;
  label.x = 36;
  label.y = 10;
  label.cx = static_cast<int16_t>(t.cx - 43);
  label.cy = static_cast<int16_t>(t.cy - 36);
  label.text = body;
  t.items.push_back(label);
  int x = (t.cx - buttons_width) / 2 + 3;
  for (size_t i = 0; i < buttons.size(); ++i) {
    DialogItemTemplate b;
    b.id = static_cast<uint16_t>(buttons[i].id);
    b.class_name = "Button";
    b.style = WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    b.x = static_cast<int16_t>(x);
    b.y = static_cast<int16_t>(t.cy - 21);
    b.cx = 50;
    b.cy = 14;
    b.text = buttons[i].label;
    t.items.push_back(b);
    x += 56;
  }
  if (owner == GetDesktopWindow()) owner = nullptr;
  if (owner != nullptr) owner = GetTopLevelAncestor(owner);
  HWND box = MakeDialog(nullptr, t, owner, MessageBoxProc, 0, true, Role::kMessageBox, type);
  if (box == nullptr) return 0;
  return static_cast<int>(RunModal(box, owner));
}

}  // namespace platform
