// Snapshot, input and pictures. Map:
//   1. reading a window's state on its own thread
//   2. the snapshot text
//   3. input
//   4. SVG and PNG
#include "platform/ui/inspect.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>

#include "platform/text/text.h"
#include "platform/thread/thread.h"
#include "platform/ui/dialog_font.h"
#include "platform/ui/draw.h"
#include "platform/ui/ui_internal.h"

extern char** environ;

namespace platform {
namespace ui {

using namespace ui_internal;

namespace {

// ---- 1. Reading a window's state ----------------------------------------------------------------
// What the snapshot and the pictures need of one window, read on the window's thread.
struct View {
  HWND hwnd = nullptr;
  Kind kind = Kind::kDialog;
  Role role = Role::kDialog;
  uint32_t style = 0;
  int id = 0;
  std::string text;
  RECT rect;  // in the top-level window's client coordinates (top-level: the screen)
  bool visible = false, enabled = true, focus = false, is_default = false, topmost = false;
  bool modal = false, masked = false, read_only = false, owner_draw = false;
  bool has_big_icon = false, has_small_icon = false;
  UINT check = 0;
  UINT mb_type = 0;
  int owner_index = -1;  // top-level: the owner's place among the top-level windows, or -1
  bool foreign_owner = false;
  int sel = -1, item_height = 13;
  std::vector<std::string> lines;
  std::vector<std::vector<DrawOp>> drawn;  // per line, for owner-drawn lists
  std::vector<DrawOp> image;                // a bitmap static's picture
  std::string extra;                        // role-specific lines (the sheet's tabs)
  std::vector<View> children;
};

std::string Ansi(HWND hwnd) {
  int n = GetWindowTextLengthA(hwnd);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int got = GetWindowTextA(hwnd, s.data(), n + 1);
  s.resize(static_cast<size_t>(got < 0 ? 0 : got));
  return s;
}

View Read(HWND hwnd, HWND top, const std::vector<HWND>& tops, HWND focus) {
  View v;
  v.hwnd = hwnd;
  auto w = Find(hwnd);
  if (w == nullptr) return v;
  HWND parent = nullptr;
  std::vector<HWND> children;
  int def_id = 0;
  void* image = nullptr;
  {
    MutexLock l(&Lock());
    v.kind = w->kind;
    v.role = w->role;
    v.style = w->style;
    v.id = w->id;
    v.enabled = w->enabled;
    v.topmost = w->topmost;
    v.modal = w->modal;
    v.masked = w->kind == Kind::kEdit && (w->style & ES_PASSWORD) != 0;
    v.read_only = w->read_only;
    v.check = w->check;
    v.mb_type = w->mb_type;
    v.sel = w->sel;
    v.item_height = w->item_height;
    v.has_big_icon = w->icon_big != nullptr;
    v.has_small_icon = w->icon_small != nullptr;
    for (const ListLine& line : w->lines) v.lines.push_back(line.text);
    v.owner_draw = (w->kind == Kind::kListBox && (w->style & LBS_OWNERDRAWFIXED) != 0) ||
                   (w->kind == Kind::kComboBox && (w->style & CBS_OWNERDRAWFIXED) != 0);
    parent = w->parent;
    children = w->children;
    def_id = w->def_id;
    image = w->image;
  }
  DrawOp picture;
  if (v.kind == Kind::kStatic && (v.style & SS_TYPEMASK) == SS_BITMAP && image != nullptr &&
      BitmapOp(image, &picture)) {
    v.image.push_back(std::move(picture));
  }
  // A message box's icon static shows the icon its type asks for, which the box holds.
  if (v.kind == Kind::kStatic && (v.style & SS_TYPEMASK) == SS_ICON && top != hwnd) {
    if (auto t = Find(top)) {
      MutexLock l(&Lock());
      if (t->role == Role::kMessageBox) v.mb_type = t->mb_type;
    }
  }
  if (w->snapshot_hook) w->snapshot_hook(&v.extra);
  v.visible = IsWindowVisible(hwnd) != 0;
  v.focus = focus == hwnd;
  // The text: never a masked edit's, and only text-bearing controls have one to show.
  if (v.masked) {
    v.text = GetWindowTextLengthA(hwnd) > 0 ? kMaskedPlaceholder : "";
  } else if (v.kind != Kind::kListBox) {
    v.text = Ansi(hwnd);
  }
  if (v.kind == Kind::kButton) {
    uint32_t type = v.style & BS_TYPEMASK;
    v.is_default = type == BS_DEFPUSHBUTTON;
    if (auto p = Find(parent)) {
      MutexLock l(&Lock());
      if (p->kind == Kind::kDialog && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)) {
        v.is_default = p->def_id == v.id;
      }
    }
  }
  RECT r;
  GetWindowRect(hwnd, &r);
  if (hwnd != top) {
    POINT origin = ClientOrigin(top);
    r = RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
  } else {
    for (size_t i = 0; i < tops.size(); ++i) {
      if (tops[i] == parent) v.owner_index = static_cast<int>(i);
    }
    v.foreign_owner = parent != nullptr && v.owner_index < 0;
  }
  v.rect = r;
  if (v.owner_draw) {
    RECT client;
    GetClientRect(hwnd, &client);
    for (size_t i = 0; i < v.lines.size(); ++i) {
      RECT area{0, static_cast<int>(i) * v.item_height, client.right,
                static_cast<int>(i + 1) * v.item_height};
      const bool selected = static_cast<int>(i) == v.sel;
      v.drawn.push_back(DrawListLine(hwnd, static_cast<int>(i), area, selected,
                                     selected && v.focus));
    }
  }
  (void)def_id;
  for (HWND c : children) v.children.push_back(Read(c, top, tops, focus));
  return v;
}

View ReadTop(HWND top) {
  std::vector<HWND> tops = ui_internal::TopLevelWindows();
  View v;
  RunOnWindowThread(top, [&]() -> LRESULT {
    HWND focus = nullptr;
    if (auto w = Find(top)) {
      MutexLock l(&Lock());
      focus = w->focus;
    }
    v = Read(top, top, tops, focus);
    return 0;
  });
  return v;
}

// ---- 2. The snapshot text -----------------------------------------------------------------------
const char* RoleName(Role r) {
  switch (r) {
    case Role::kDialog: return "dialog";
    case Role::kMessageBox: return "messagebox";
    case Role::kSheet: return "sheet";
    case Role::kPage: return "page";
    case Role::kFileOpen: return "file-open";
    case Role::kFolderBrowser: return "folder-browser";
  }
  return "dialog";
}

const char* ClassName(Kind k) {
  switch (k) {
    case Kind::kDialog: return "#32770";
    case Kind::kButton: return "Button";
    case Kind::kEdit: return "Edit";
    case Kind::kStatic: return "Static";
    case Kind::kListBox: return "ListBox";
    case Kind::kComboBox: return "ComboBox";
  }
  return "?";
}

const char* ButtonType(uint32_t style) {
  switch (style & BS_TYPEMASK) {
    case BS_PUSHBUTTON: case BS_DEFPUSHBUTTON: return "push";
    case BS_CHECKBOX: case BS_AUTOCHECKBOX: return "check";
    case BS_RADIOBUTTON: case BS_AUTORADIOBUTTON: return "radio";
    case BS_GROUPBOX: return "group";
    default: return "button";
  }
}

const char* IconName(UINT mb_type) {
  switch (mb_type & 0xF0) {
    case MB_ICONERROR: return "error";
    case MB_ICONQUESTION: return "question";
    case MB_ICONEXCLAMATION: return "exclamation";
    case MB_ICONINFORMATION: return "information";
    default: return nullptr;
  }
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string RectText(const RECT& r) {
  char buf[80];
  std::snprintf(buf, sizeof(buf), "(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom);
  return buf;
}

void Describe(const View& v, const std::string& indent, std::string* out) {
  std::string line = indent;
  if (v.kind == Kind::kDialog) {
    line += RoleName(v.role);
    line += " " + Quoted(v.text) + " " + RectText(v.rect);
  } else {
    line += std::to_string(v.id == 0xFFFF ? -1 : v.id) + " " + ClassName(v.kind);
    if (v.kind == Kind::kButton) line += std::string(" ") + ButtonType(v.style);
    if (v.kind == Kind::kListBox || v.kind == Kind::kComboBox) {
      line += " lines=" + std::to_string(v.lines.size()) + " sel=" + std::to_string(v.sel);
      if (v.kind == Kind::kComboBox) line += " " + Quoted(v.text);
    } else {
      line += " " + Quoted(v.text);
    }
    line += " " + RectText(v.rect);
  }
  line += v.visible ? " visible" : " hidden";
  line += v.enabled ? " enabled" : " disabled";
  if (v.kind == Kind::kButton && (v.style & BS_TYPEMASK) != BS_GROUPBOX &&
      (v.style & BS_TYPEMASK) > BS_DEFPUSHBUTTON && v.check == BST_CHECKED) {
    line += " checked";
  }
  if (v.focus) line += " focus";
  if (v.is_default) line += " default";
  if (v.masked) line += " masked";
  if (v.kind == Kind::kEdit && v.read_only) line += " read-only";
  if (v.kind == Kind::kStatic && (v.style & SS_TYPEMASK) == SS_ICON) {
    const char* icon = IconName(v.mb_type);
    line += std::string(" icon") + (icon != nullptr ? std::string("=") + icon : "");
  }
  if (v.kind == Kind::kDialog && (v.style & WS_CHILD) == 0) {
    line += v.owner_index >= 0 ? " owner=" + std::to_string(v.owner_index)
                               : (v.foreign_owner ? " owner=other" : " owner=none");
    if (v.modal) line += " modal";
    if (v.topmost) line += " topmost";
    if ((v.style & WS_THICKFRAME) != 0) line += " resizable";
    if (v.has_big_icon) line += " icon-big";
    if (v.has_small_icon) line += " icon-small";
    if (v.role == Role::kMessageBox) {
      if (const char* icon = IconName(v.mb_type)) line += std::string(" icon=") + icon;
      if (v.mb_type & MB_SYSTEMMODAL) line += " system-modal";
      if (v.mb_type & MB_SERVICE_NOTIFICATION) line += " service-notification";
    }
  }
  *out += line + "\n";
  if (!v.extra.empty()) {
    size_t start = 0;
    while (start < v.extra.size()) {
      size_t end = v.extra.find('\n', start);
      if (end == std::string::npos) end = v.extra.size();
      *out += indent + "  " + v.extra.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  if (!v.image.empty()) *out += DescribeOps(v.image, indent + "  ");
  for (size_t i = 0; i < v.lines.size(); ++i) {
    *out += indent + "  line " + std::to_string(i) + " " + Quoted(v.lines[i]) +
            (static_cast<int>(i) == v.sel ? " selected" : "") + "\n";
    if (i < v.drawn.size()) *out += DescribeOps(v.drawn[i], indent + "    ");
  }
  for (const View& c : v.children) Describe(c, indent + "  ", out);
}

}  // namespace

std::vector<HWND> TopLevelWindows() { return ui_internal::TopLevelWindows(); }

std::string Snapshot(HWND top) {
  if (Find(top) == nullptr) return "";
  std::string out;
  Describe(ReadTop(top), "", &out);
  if (GetCursor() == LoadCursorA(nullptr, IDC_WAIT)) out += "cursor wait\n";
  return out;
}

std::string SnapshotAll() {
  std::string out;
  std::vector<HWND> tops = TopLevelWindows();
  for (size_t i = 0; i < tops.size(); ++i) {
    std::string one;
    Describe(ReadTop(tops[i]), "", &one);
    out += "[" + std::to_string(i) + "] " + one;
  }
  if (GetCursor() == LoadCursorA(nullptr, IDC_WAIT)) out += "cursor wait\n";
  return out;
}

namespace {
HWND FindControl(HWND dialog, int id);
}  // namespace

std::string ReadControlText(HWND dialog, int id) {
  HWND control = FindControl(dialog, id);
  auto w = Find(control);
  if (w == nullptr) return "";
  bool masked;
  {
    MutexLock l(&Lock());
    masked = w->kind == Kind::kEdit && (w->style & ES_PASSWORD) != 0;
  }
  std::string text;
  RunOnWindowThread(control, [&]() -> LRESULT {
    text = masked ? (GetWindowTextLengthA(control) > 0 ? kMaskedPlaceholder : "") : Ansi(control);
    return 0;
  });
  return text;
}

// ---- 3. Input -----------------------------------------------------------------------------------
namespace {

// Input kinds a dialog of a special role may take over (the sheet).
enum InputKind { kInputOk = 1, kInputCancel, kInputApply, kInputHelp, kInputTab };

// One input handed to a window's thread. The driver waits until it was handled, or until its
// handling opened a modal loop (a message box that the next input answers).
struct PostedAction {
  std::function<bool()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  bool result = false;
};

thread_local PostedAction* t_action = nullptr;

void Settle(PostedAction* action, bool result) {
  std::lock_guard<std::mutex> l(action->mu);
  if (action->settled) return;
  action->settled = true;
  action->result = result;
  action->cv.notify_all();
}

// Runs `fn` on the thread of `window`'s top-level window when that window takes input: posted,
// as a user's input arrives, so that what it opens runs its own loop there.
bool Deliver(HWND window, const std::function<bool()>& fn) {
  HWND top = GetTopLevelAncestor(window);
  if (Find(top) == nullptr) return false;
  auto action = std::make_shared<PostedAction>();
  action->fn = [top, window, fn] {
    if (!IsWindowEnabled(top) || !IsWindow(window)) return false;
    return fn();
  };
  if (GetWindowThreadProcessId(top, nullptr) == GetCurrentThreadId()) {
    PostedAction* outer = t_action;
    t_action = action.get();
    bool result = action->fn();
    t_action = outer;
    return result;
  }
  auto* carrier = new std::shared_ptr<PostedAction>(action);
  if (!PostMessageA(top, WM_UI_ACTION, 0, reinterpret_cast<LPARAM>(carrier))) {
    delete carrier;
    return false;
  }
  std::unique_lock<std::mutex> l(action->mu);
  action->cv.wait_for(l, std::chrono::minutes(1), [&] { return action->settled; });
  return action->settled && action->result;
}

// The control `id` as a person finds it on `dialog`: on the dialog itself or, failing that, on a
// visible child dialog within it (the page a property sheet shows), the nearest first.
HWND FindControl(HWND dialog, int id) {
  if (HWND direct = GetDlgItem(dialog, id)) return direct;
  auto w = Find(dialog);
  if (w == nullptr) return nullptr;
  std::vector<HWND> children;
  {
    MutexLock l(&Lock());
    children = w->children;
  }
  for (HWND child : children) {
    auto c = Find(child);
    if (c == nullptr || !IsWindowVisible(child)) continue;
    bool is_dialog;
    {
      MutexLock l(&Lock());
      is_dialog = c->kind == Kind::kDialog;
    }
    if (!is_dialog) continue;
    if (HWND found = FindControl(child, id)) return found;
  }
  return nullptr;
}

// A control takes input when it, and the dialog holding it, are visible and enabled.
bool TakesInput(HWND control) {
  if (control == nullptr || !IsWindowVisible(control) || !IsWindowEnabled(control)) return false;
  auto w = Find(control);
  HWND parent = nullptr;
  if (w != nullptr) {
    MutexLock l(&Lock());
    parent = w->parent;
  }
  return parent == nullptr || (IsWindowEnabled(parent) && IsWindowVisible(parent));
}

bool Hooked(HWND top, int kind, int arg, bool* handled) {
  auto w = Find(top);
  *handled = false;
  if (w == nullptr || !w->input_hook) return false;
  *handled = true;
  return w->input_hook(kind, arg);
}

}  // namespace

}  // namespace ui

namespace ui_internal {

void RunPostedAction(LPARAM carrier) {
  std::unique_ptr<std::shared_ptr<ui::PostedAction>> owned(
      reinterpret_cast<std::shared_ptr<ui::PostedAction>*>(carrier));
  ui::PostedAction* action = owned->get();
  ui::PostedAction* outer = ui::t_action;
  ui::t_action = action;
  const bool result = action->fn();
  ui::t_action = outer;
  ui::Settle(action, result);
}

void MarkActionNested() {
  if (ui::t_action != nullptr) ui::Settle(ui::t_action, true);
}

}  // namespace ui_internal

namespace ui {

bool Click(HWND dialog, int id) {
  return Deliver(dialog, [=] {
    HWND control = FindControl(dialog, id);
    auto w = Find(control);
    if (w == nullptr || w->kind != Kind::kButton || !TakesInput(control)) return false;
    SendMessageA(control, BM_CLICK, 0, 0);
    return true;
  });
}

bool Type(HWND dialog, int id, const std::string& text) {
  return Deliver(dialog, [=] {
    HWND control = FindControl(dialog, id);
    return TakesInput(control) && TypeInto(control, text);
  });
}

bool SelectLine(HWND dialog, int id, int index) {
  return Deliver(dialog, [=] {
    HWND control = FindControl(dialog, id);
    return TakesInput(control) && ui_internal::SelectLine(control, index, false);
  });
}

bool DoubleClickLine(HWND dialog, int id, int index) {
  return Deliver(dialog, [=] {
    HWND control = FindControl(dialog, id);
    return TakesInput(control) && ui_internal::SelectLine(control, index, true);
  });
}

bool PressOk(HWND top) {
  return Deliver(top, [=] {
    bool handled = false;
    bool result = Hooked(top, kInputOk, 0, &handled);
    if (handled) return result;
    int id = static_cast<int>(LOWORD(static_cast<uintptr_t>(SendMessageA(top, DM_GETDEFID, 0, 0))));
    HWND button = GetDlgItem(top, id);
    if (button != nullptr && !TakesInput(button)) return false;
    SendMessageA(top, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    return true;
  });
}

bool PressCancel(HWND top) {
  return Deliver(top, [=] {
    bool handled = false;
    bool result = Hooked(top, kInputCancel, 0, &handled);
    if (handled) return result;
    HWND button = GetDlgItem(top, IDCANCEL);
    if (button != nullptr && !TakesInput(button)) return false;
    SendMessageA(top, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    return true;
  });
}

bool PressApply(HWND top) {
  return Deliver(top, [=] {
    bool handled = false;
    bool result = Hooked(top, kInputApply, 0, &handled);
    return handled && result;
  });
}

bool PressHelp(HWND top) {
  return Deliver(top, [=] {
    bool handled = false;
    bool result = Hooked(top, kInputHelp, 0, &handled);
    if (handled) return result;
    HWND button = GetDlgItem(top, IDHELP);
    if (button == nullptr || !TakesInput(button)) return false;
    SendMessageA(button, BM_CLICK, 0, 0);
    return true;
  });
}

bool ChooseTab(HWND top, int index) {
  return Deliver(top, [=] {
    bool handled = false;
    bool result = Hooked(top, kInputTab, index, &handled);
    return handled && result;
  });
}

bool CloseFromTitleBar(HWND top) {
  return Deliver(top, [=] {
    auto w = Find(top);
    if (w == nullptr) return false;
    {
      MutexLock l(&Lock());
      if ((w->style & WS_CHILD) != 0 || (w->style & WS_SYSMENU) == 0) return false;
    }
    SendMessageA(top, WM_SYSCOMMAND, SC_CLOSE, 0);
    return true;
  });
}

bool Resize(HWND top, int width, int height) {
  return Deliver(top, [=] {
    auto w = Find(top);
    if (w == nullptr) return false;
    {
      MutexLock l(&Lock());
      if ((w->style & WS_THICKFRAME) == 0) return false;
    }
    return SetWindowPos(top, nullptr, 0, 0, width, height,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
  });
}

// ---- 4. SVG and PNG -----------------------------------------------------------------------------
namespace {

// The dialog face (platform/ui/dialog_font.h): the layout was measured in it.
constexpr char kFont[] = "font-family=\"DejaVu Sans, sans-serif\" font-size=\"11\"";

// A text as it shows: a "&" that marks a mnemonic dropped ("&&" keeps one).
std::string Shown(const std::string& ansi) {
  std::string shown;
  for (size_t i = 0; i < ansi.size(); ++i) {
    if (ansi[i] == '&') {
      if (i + 1 < ansi.size() && ansi[i + 1] == '&') shown += '&', ++i;
      continue;
    }
    shown += ansi[i];
  }
  return shown;
}

int ShownWidth(const std::string& ansi) {
  return static_cast<int>(std::ceil(DialogTextWidth(Shown(ansi))));
}

// The lines a static text shows in `width` pixels: its own line breaks, and words carried to the
// next line where the line would grow wider, as Windows breaks a static's text at blanks. A word
// wider than the control stays on its own line (and is cut there).
std::vector<std::string> WrappedLines(const std::string& text, int width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string paragraph = text.substr(start, end - start);
    std::string line;
    size_t word_start = 0;
    while (word_start <= paragraph.size()) {
      size_t word_end = paragraph.find(' ', word_start);
      if (word_end == std::string::npos) word_end = paragraph.size();
      const std::string word = paragraph.substr(word_start, word_end - word_start);
      const std::string longer = line.empty() ? word : line + " " + word;
      if (!line.empty() && ShownWidth(longer) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
      word_start = word_end + 1;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Color(uint32_t rgb) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "#%06X", rgb & 0xFFFFFF);
  return buf;
}

// Texts are ANSI; SVG is UTF-8 XML. A "&" that marks a mnemonic is dropped ("&&" keeps one).
std::string XmlText(const std::string& ansi, bool mnemonics) {
  std::string shown;
  for (size_t i = 0; i < ansi.size(); ++i) {
    if (mnemonics && ansi[i] == '&') {
      if (i + 1 < ansi.size() && ansi[i + 1] == '&') shown += '&', ++i;
      continue;
    }
    shown += ansi[i];
  }
  std::string utf8;
  if (!text::AnsiToUtf8(shown, &utf8)) utf8 = "?";
  std::string out;
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

struct Svg {
  std::string out;
  int clip_count = 0;

  void Rect(int x, int y, int w, int h, const std::string& fill, const std::string& stroke = "",
            const std::string& extra = "") {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"", x, y,
                  w < 0 ? 0 : w, h < 0 ? 0 : h);
    out += buf;
    out += " fill=\"" + (fill.empty() ? std::string("none") : fill) + "\"";
    if (!stroke.empty()) out += " stroke=\"" + stroke + "\"";
    out += extra + "/>\n";
  }
  void Text(int x, int y, const std::string& ansi, const std::string& fill, bool mnemonics = true,
            const std::string& anchor = "") {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "<text x=\"%d\" y=\"%d\" ", x, y + 10);
    out += buf;
    out += kFont;
    out += " fill=\"" + fill + "\"";
    if (!anchor.empty()) out += " text-anchor=\"" + anchor + "\"";
    out += ">" + XmlText(ansi, mnemonics) + "</text>\n";
  }
  // Opens a group clipped to a rectangle; Close() ends it.
  void Clip(int x, int y, int w, int h) {
    std::string id = "c" + std::to_string(++clip_count);
    char buf[200];
    std::snprintf(buf, sizeof(buf),
                  "<clipPath id=\"%s\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>"
                  "</clipPath>\n<g clip-path=\"url(#%s)\">\n",
                  id.c_str(), x, y, w < 0 ? 0 : w, h < 0 ? 0 : h, id.c_str());
    out += buf;
  }
  void Close() { out += "</g>\n"; }
};

void DrawOps(Svg* svg, const std::vector<DrawOp>& ops, int ox, int oy) {
  for (const DrawOp& op : ops) {
    switch (op.type) {
      case DrawOp::kFill:
        svg->Rect(ox + op.rect.left, oy + op.rect.top, op.rect.right - op.rect.left,
                  op.rect.bottom - op.rect.top, Color(ToRgb(op.color)));
        break;
      case DrawOp::kText:
        if (op.clipped) {
          svg->Clip(ox + op.rect.left, oy + op.rect.top, op.rect.right - op.rect.left,
                    op.rect.bottom - op.rect.top);
        }
        svg->Text(ox + op.x, oy + op.y, op.text, Color(ToRgb(op.color)), false);
        if (op.clipped) svg->Close();
        break;
      case DrawOp::kBitmap:
        for (int y = 0; y < op.height; ++y) {
          int x = 0;
          while (x < op.width) {
            uint32_t p = op.pixels[static_cast<size_t>(y) * op.width + x];
            int run = 1;
            while (x + run < op.width && op.pixels[static_cast<size_t>(y) * op.width + x + run] == p) {
              ++run;
            }
            if (p != kTransparent) {
              svg->Rect(ox + op.rect.left + x, oy + op.rect.top + y, run, 1, Color(p));
            }
            x += run;
          }
        }
        break;
      case DrawOp::kFocus:
        svg->Rect(ox + op.rect.left, oy + op.rect.top, op.rect.right - op.rect.left - 1,
                  op.rect.bottom - op.rect.top - 1, "", "#000000",
                  " stroke-dasharray=\"1,1\" transform=\"translate(0.5,0.5)\"");
        break;
    }
  }
}

// The 32-pixel icon of a message box's type, drawn in the classic scheme's shapes and colours so
// that each kind is told apart at a glance; any other icon static keeps the exclamation's shape.
void DrawIcon(Svg* svg, UINT mb_type, int x, int y) {
  char buf[320];
  switch (mb_type & 0xF0) {
    case MB_ICONERROR:
      std::snprintf(buf, sizeof(buf),
                    "<circle cx=\"%d\" cy=\"%d\" r=\"15\" fill=\"#FF0000\" stroke=\"#800000\"/>\n"
                    "<path d=\"M%d %d l12 12 M%d %d l-12 12\" stroke=\"#FFFFFF\" "
                    "stroke-width=\"4\"/>\n",
                    x + 16, y + 16, x + 10, y + 10, x + 22, y + 10);
      svg->out += buf;
      break;
    case MB_ICONINFORMATION:
    case MB_ICONQUESTION:
      std::snprintf(buf, sizeof(buf),
                    "<circle cx=\"%d\" cy=\"%d\" r=\"15\" fill=\"#FFFFFF\" stroke=\"#000080\" "
                    "stroke-width=\"2\"/>\n",
                    x + 16, y + 16);
      svg->out += buf;
      std::snprintf(buf, sizeof(buf),
                    "<text x=\"%d\" y=\"%d\" font-family=\"DejaVu Serif,serif\" "
                    "font-size=\"22\" font-weight=\"bold\" fill=\"#0000FF\" "
                    "text-anchor=\"middle\">%s</text>\n",
                    x + 16, y + 24, (mb_type & 0xF0) == MB_ICONQUESTION ? "?" : "i");
      svg->out += buf;
      break;
    default:
      std::snprintf(buf, sizeof(buf),
                    "<path d=\"M%d %d L%d %d L%d %d Z\" fill=\"#FFFF00\" stroke=\"#000000\"/>\n"
                    "<text x=\"%d\" y=\"%d\" font-family=\"DejaVu Sans,sans-serif\" "
                    "font-size=\"20\" font-weight=\"bold\" fill=\"#000000\" "
                    "text-anchor=\"middle\">!</text>\n",
                    x + 16, y + 1, x + 31, y + 30, x + 1, y + 30, x + 16, y + 28);
      svg->out += buf;
      break;
  }
}

void DrawControl(Svg* svg, const View& v, int ox, int oy) {
  if (!v.visible) return;
  const int x = ox + v.rect.left, y = oy + v.rect.top;
  const int w = v.rect.right - v.rect.left, h = v.rect.bottom - v.rect.top;
  const std::string ink = v.enabled ? "#000000" : "#808080";
  switch (v.kind) {
    case Kind::kDialog: {
      // A page inside a sheet: its controls over its own client area.
      for (const View& c : v.children) DrawControl(svg, c, ox, oy);
      return;
    }
    case Kind::kButton: {
      const uint32_t type = v.style & BS_TYPEMASK;
      if (type == BS_GROUPBOX) {
        svg->Rect(x, y + 6, w - 1, h - 7, "", "#808080");
        const int tw = ShownWidth(v.text);
        if (tw > 0) {
          svg->Rect(x + 6, y, tw + 4, 12, "#C0C0C0");
          svg->Text(x + 8, y, v.text, ink);
        }
      } else if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
        svg->Rect(x, y, w - 1, h - 1, "#C0C0C0", "#000000",
                  v.is_default ? " stroke-width=\"2\"" : "");
        svg->Text(x + w / 2, y + (h - 13) / 2, v.text, ink, true, "middle");
      } else {
        const bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
        const int by = y + (h - 13) / 2 + 1;
        if (radio) {
          char buf[160];
          std::snprintf(buf, sizeof(buf),
                        "<circle cx=\"%d\" cy=\"%d\" r=\"6\" fill=\"#FFFFFF\" stroke=\"#000000\"/>\n",
                        x + 6, by + 6);
          svg->out += buf;
          if (v.check == BST_CHECKED) {
            std::snprintf(buf, sizeof(buf), "<circle cx=\"%d\" cy=\"%d\" r=\"2\" fill=\"%s\"/>\n",
                          x + 6, by + 6, ink.c_str());
            svg->out += buf;
          }
        } else {
          svg->Rect(x, by, 12, 12, "#FFFFFF", "#000000");
          if (v.check == BST_CHECKED) {
            char buf[160];
            std::snprintf(buf, sizeof(buf),
                          "<path d=\"M%d %d l3 3 l6 -6\" stroke=\"%s\" fill=\"none\" "
                          "stroke-width=\"2\"/>\n",
                          x + 2, by + 6, ink.c_str());
            svg->out += buf;
          }
        }
        svg->Text(x + 17, y + (h - 13) / 2, v.text, ink);
      }
      break;
    }
    case Kind::kEdit: {
      svg->Rect(x, y, w - 1, h - 1, v.enabled && !v.read_only ? "#FFFFFF" : "#C0C0C0", "#808080");
      svg->Clip(x + 1, y + 1, w - 2, h - 2);
      svg->Text(x + 3, y + (h - 13) / 2, v.text, ink, false);
      svg->Close();
      break;
    }
    case Kind::kStatic: {
      const uint32_t type = v.style & SS_TYPEMASK;
      if (type == SS_ICON) {
        DrawIcon(svg, v.mb_type, x, y);
      } else if (type == SS_BITMAP) {
        if (v.image.empty()) {
          svg->Rect(x, y, w - 1, h - 1, "#FFFFFF", "#808080");
        } else {
          DrawOps(svg, v.image, x, y);
        }
      } else {
        svg->Clip(x, y, w, h);
        int line_y = y;
        for (const std::string& part : WrappedLines(v.text, w)) {
          if (type == SS_CENTER) {
            svg->Text(x + w / 2, line_y, part, ink, true, "middle");
          } else if (type == SS_RIGHT) {
            svg->Text(x + w, line_y, part, ink, true, "end");
          } else {
            svg->Text(x, line_y, part, ink);
          }
          line_y += kDialogLineHeight;
        }
        svg->Close();
      }
      break;
    }
    case Kind::kListBox: {
      svg->Rect(x, y, w - 1, h - 1, "#FFFFFF", "#808080");
      svg->Clip(x + 1, y + 1, w - 2, h - 2);
      for (size_t i = 0; i < v.lines.size(); ++i) {
        const int ly = y + 1 + static_cast<int>(i) * v.item_height;
        if (i < v.drawn.size()) {
          DrawOps(svg, v.drawn[i], x + 1, y + 1);
          continue;
        }
        const bool selected = static_cast<int>(i) == v.sel;
        if (selected) svg->Rect(x + 1, ly, w - 2, v.item_height, "#000080");
        svg->Text(x + 3, ly, v.lines[i], selected ? "#FFFFFF" : ink, false);
      }
      svg->Close();
      break;
    }
    case Kind::kComboBox: {
      const int box_h = std::min(h, 21);
      svg->Rect(x, y, w - 1, box_h - 1, "#FFFFFF", "#808080");
      svg->Rect(x + w - 17, y + 1, 15, box_h - 3, "#C0C0C0", "#808080");
      svg->Clip(x + 1, y + 1, w - 19, box_h - 2);
      if (v.sel >= 0 && static_cast<size_t>(v.sel) < v.drawn.size()) {
        DrawOps(svg, v.drawn[v.sel], x + 1, y + 1 - v.sel * v.item_height);
      } else {
        svg->Text(x + 3, y + (box_h - 13) / 2, v.text, ink, false);
      }
      svg->Close();
      break;
    }
  }
}

void DrawTop(Svg* svg, const View& v, int ox, int oy) {
  const int x = ox + v.rect.left, y = oy + v.rect.top;
  const int w = v.rect.right - v.rect.left, h = v.rect.bottom - v.rect.top;
  int frame = 0, caption = 0;
  Insets(v.style, true, &frame, &caption);
  svg->Rect(x, y, w - 1, h - 1, "#C0C0C0", "#000000");
  if (caption > 0) {
    svg->Rect(x + frame, y + frame, w - 2 * frame, caption - 1,
              v.enabled ? "#000080" : "#808080");
    svg->Text(x + frame + 4, y + frame + 3, v.text, "#FFFFFF", false);
    if ((v.style & WS_SYSMENU) != 0) {
      svg->Rect(x + w - frame - 18, y + frame + 2, 15, caption - 5, "#C0C0C0", "#000000");
      svg->Text(x + w - frame - 11, y + frame + 2, "x", "#000000", false, "middle");
    }
  }
  const int cx = x + frame, cy = y + frame + caption;
  if (!v.extra.empty()) {
    // The sheet's tabs: one line per tab in its snapshot text ("tab N "caption" [active]").
    int tx = cx + 6;
    size_t start = 0;
    while (start < v.extra.size()) {
      size_t end = v.extra.find('\n', start);
      if (end == std::string::npos) end = v.extra.size();
      const std::string line = v.extra.substr(start, end - start);
      const size_t q1 = line.find('"'), q2 = line.rfind('"');
      if (line.rfind("tab ", 0) == 0 && q1 != std::string::npos && q2 > q1) {
        std::string caption_text = line.substr(q1 + 1, q2 - q1 - 1);
        const bool active = line.find(" active") != std::string::npos;
        const int tw = ShownWidth(caption_text) + 12;
        svg->Rect(tx, cy + (active ? 4 : 6), tw, active ? 20 : 18, "#C0C0C0", "#000000");
        svg->Text(tx + 6, cy + (active ? 7 : 9), caption_text, "#000000");
        tx += tw;
      }
      start = end + 1;
    }
  }
  for (const View& c : v.children) DrawControl(svg, c, cx, cy);
}

std::string Document(const std::string& body, int width, int height) {
  char head[240];
  std::snprintf(head, sizeof(head),
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                "viewBox=\"0 0 %d %d\">\n",
                width, height, width, height);
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + head + body + "</svg>\n";
}

}  // namespace

std::string RenderSvg(HWND top) {
  if (Find(top) == nullptr) return "";
  View v = ReadTop(top);
  Svg svg;
  DrawTop(&svg, v, -v.rect.left, -v.rect.top);
  return Document(svg.out, v.rect.right - v.rect.left, v.rect.bottom - v.rect.top);
}

std::string RenderScreenSvg() {
  Svg svg;
  svg.Rect(0, 0, kScreenWidth, kScreenHeight, "#008080");
  for (HWND top : TopLevelWindows()) {
    View v = ReadTop(top);
    if (v.visible) DrawTop(&svg, v, 0, 0);
  }
  return Document(svg.out, kScreenWidth, kScreenHeight);
}

bool SvgToPng(const std::string& svg, const std::string& png_path) {
  char svg_path[] = "/tmp/mvui-XXXXXX.svg";
  int fd = mkstemps(svg_path, 4);
  if (fd < 0) return false;
  bool written = write(fd, svg.data(), svg.size()) == static_cast<ssize_t>(svg.size());
  close(fd);
  bool ok = false;
  if (written) {
    // No shell: the program is found in PATH and given its arguments as they are.
    const char* argv[] = {"rsvg-convert", "-f", "png", "-o", png_path.c_str(), svg_path, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "rsvg-convert", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) == 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  unlink(svg_path);
  return ok;
}

}  // namespace ui
}  // namespace platform
