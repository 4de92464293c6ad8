// The control classes: "Button", "Edit", "Static", "ListBox" and "ComboBox". Map:
//   1. the record every control makes in WM_NCCREATE and drops in WM_NCDESTROY
//   2. buttons (checks, auto radio groups, clicks)
//   3. edits (limit, read-only, masked text in wiped memory)
//   4. statics
//   5. lists and combo boxes (sorting through the owner, owner-drawn lines, deletion notices)
//   6. the driver's typing and selecting
#include <algorithm>
#include <cstdlib>

#include "platform/base/base.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"
#include "platform/ui/draw.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_internal.h"

namespace platform {
namespace ui_internal {

namespace {

// ---- 1. Records ---------------------------------------------------------------------------------
bool HandleCommon(HWND hwnd, UINT message, LPARAM lparam, Kind kind, LRESULT* result) {
  // The lparam points to a std::function that stays the sender's, so it must outlive the call. It
  // runs on the thread that dispatches the message, and its answer becomes the message's result.
  // This comes before the lookup of a record, so it works for a control that has none.
  if (message == WM_UI_CALL) {
    *result = (*reinterpret_cast<std::function<LRESULT()>*>(lparam))();
    return true;
  }
  // The record is added before DefWindowProcA runs, and the class procedures look it up again with
  // Find for what follows. The parts of WM_NCCREATE that belong to one class (masked text, a
  // static's bitmap) run after this returns and rely on the record being there.
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
    auto w = std::make_shared<UiWindow>();
    w->hwnd = hwnd;
    w->kind = kind;
    w->style = cs->style;
    // Only the low 16 bits of the menu handle count, and they are sign-extended: 1120 stays 1120,
    // while 0xFFFF becomes -1, which the next line turns back into 0xFFFF.
    w->id = static_cast<int>(static_cast<int16_t>(reinterpret_cast<uintptr_t>(cs->hMenu)));
    if (w->id == -1) w->id = 0xFFFF;
    w->parent = cs->hwndParent;
    // The creation data gives a size, the record keeps edges: x = 10 with cx = 50 is stored as
    // left 10, right 60.
    w->rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
    w->enabled = (cs->style & WS_DISABLED) == 0;
    // The low style bits mean different things in each class, so ES_READONLY is tested for edits
    // alone.
    w->read_only = kind == Kind::kEdit && (cs->style & ES_READONLY) != 0;
    Add(w);
    *result = DefWindowProcA(hwnd, message, 0, lparam);
    return true;
  }
  if (message == WM_NCDESTROY) {
    // From here Find no longer yields this control. Whatever a class must release through its
    // record has to be done before this step, as StaticProc does with its bitmap.
    Remove(hwnd);
    *result = DefWindowProcA(hwnd, message, 0, lparam);
    return true;
  }
  return false;
}

// Sends WM_COMMAND to the parent with the id in the low word and the code in the high word: id
// 0x460 with code 2 gives 0x00020460. The send is synchronous, so the parent may change or destroy
// the control before this returns. Call it without Lock() held, because the parent's handler may
// send messages back that take it; for the same reason the fields are copied out first.
void Notify(HWND control, uint32_t code) {
  auto w = Find(control);
  if (w == nullptr) return;
  HWND parent = nullptr;
  int id = 0;
  {
    MutexLock l(&Lock());
    parent = w->parent;
    id = w->id;
  }
  if (parent != nullptr) {
    SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(id), code),
                 reinterpret_cast<LPARAM>(control));
  }
}

// ---- 2. Buttons ---------------------------------------------------------------------------------
// The auto radio buttons of `button`'s group: the siblings from the last WS_GROUP control at or
// before it up to the next WS_GROUP control.
std::vector<HWND> RadioGroup(HWND button) {
  std::vector<HWND> group;
  auto w = Find(button);
  if (w == nullptr) return group;
  HWND parent = nullptr;
  {
    MutexLock l(&Lock());
    parent = w->parent;
  }
  auto p = Find(parent);
  if (p == nullptr) return group;
  std::vector<HWND> siblings;
  {
    // A copy of the child list, so the walk below can take the lock again for each sibling's
    // style.
    MutexLock l(&Lock());
    siblings = p->children;
  }
  size_t at = std::find(siblings.begin(), siblings.end(), button) - siblings.begin();
  if (at == siblings.size()) return group;
  // A sibling that has gone counts as style 0, so it neither begins nor ends a group.
  auto style_of = [](HWND h) -> uint32_t {
    auto s = Find(h);
    if (s == nullptr) return 0;
    MutexLock l(&Lock());
    return s->style;
  };
  // The walk starts at the button itself, so one that carries WS_GROUP begins its own group;
  // without any such control the group begins at the first child. With siblings G A B G C, where G
  // has WS_GROUP, B at index 2 walks back to 0 and the loop below stops at 3.
  size_t start = at;
  while (start > 0 && (style_of(siblings[start]) & WS_GROUP) == 0) --start;
  for (size_t i = start; i < siblings.size(); ++i) {
    // The first control usually carries WS_GROUP itself, hence the test for i > start.
    if (i > start && (style_of(siblings[i]) & WS_GROUP) != 0) break;
    auto s = Find(siblings[i]);
    // Other controls between the radio buttons are passed over without ending the group.
    if (s == nullptr || s->kind != Kind::kButton) continue;
    if ((style_of(siblings[i]) & BS_TYPEMASK) == BS_AUTORADIOBUTTON) group.push_back(siblings[i]);
  }
  return group;
}

}  // namespace

// Keeps the check state and type of a button in its record, and turns BM_CLICK into a state change
// followed by BN_CLICKED to the parent.
LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (HandleCommon(hwnd, message, lparam, Kind::kButton, &result)) return result;
  auto w = Find(hwnd);
  if (w == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  switch (message) {
    case BM_GETCHECK: {
      MutexLock l(&Lock());
      return w->check;
    }
    case BM_SETCHECK: {
      MutexLock l(&Lock());
      // Sets this button alone and sends no notice. BM_CLICK depends on that when it updates a
      // whole radio group and then reports a single click.
      w->check = static_cast<UINT>(wparam);
      return 0;
    }
    case BM_SETSTYLE: {
      MutexLock l(&Lock());
      // Only the type bits are replaced; WS_GROUP and the rest must survive, since RadioGroup
      // reads them.
      w->style = (w->style & ~BS_TYPEMASK) | (static_cast<uint32_t>(wparam) & BS_TYPEMASK);
      return 0;
    }
    case BM_CLICK: {
      uint32_t type = 0;
      {
        MutexLock l(&Lock());
        // A disabled button swallows the click: no state change and no BN_CLICKED.
        if (!w->enabled) return 0;
        type = w->style & BS_TYPEMASK;
        // Any state other than checked becomes checked, and checked becomes 0. Types that are not
        // automatic keep their state here and only notify, leaving the change to the parent.
        if (type == BS_AUTOCHECKBOX) w->check = w->check == BST_CHECKED ? 0 : BST_CHECKED;
      }
      // Done outside the lock, because RadioGroup and each BM_SETCHECK take it themselves.
      if (type == BS_AUTORADIOBUTTON) {
        for (HWND other : RadioGroup(hwnd)) {
          SendMessageA(other, BM_SETCHECK, other == hwnd ? BST_CHECKED : BST_UNCHECKED, 0);
        }
      }
      // Comes after the state change, so a parent that asks for BM_GETCHECK in its handler sees
      // the new value.
      Notify(hwnd, BN_CLICKED);
      return 0;
    }
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- 3. Edits -----------------------------------------------------------------------------------
LRESULT EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // An edit has two stores: a plain one leaves its text to DefWindowProcA, a masked one keeps it
  // in the record's secret. Each text message has to pick the same store, which is why the masked
  // style is read before the switch.
  LRESULT result = 0;
  if (HandleCommon(hwnd, message, lparam, Kind::kEdit, &result)) {
    if (message == WM_NCCREATE) {
      // A masked edit keeps its text out of the window layer's title from the start.
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
      if ((cs->style & ES_PASSWORD) != 0) {
        auto w = Find(hwnd);
        const char* initial = cs->lpszName != nullptr ? cs->lpszName : "";
        if (w != nullptr) {
          MutexLock l(&Lock());
          w->secret.Assign(initial, std::strlen(initial));
        }
        // Calls DefWindowProcA directly to empty the title. Sending WM_SETTEXT to the control
        // would reach the case below, which would overwrite the secret just stored and send
        // EN_CHANGE during creation.
        DefWindowProcA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
      }
    }
    return result;
  }
  auto w = Find(hwnd);
  if (w == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  bool masked = false;
  {
    MutexLock l(&Lock());
    masked = (w->style & ES_PASSWORD) != 0;
  }
  switch (message) {
    // Neither the limit nor the read-only state is checked here, so a program can set any text;
    // TypeInto applies both before it sends this message.
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lparam);
      if (text == nullptr) text = "";
      if (masked) {
        MutexLock l(&Lock());
        w->secret.Assign(text, std::strlen(text));
      } else {
        DefWindowProcA(hwnd, message, wparam, lparam);
      }
      // Sent for each WM_SETTEXT, even when the text is the same. A parent that sets this edit's
      // text from its EN_CHANGE handler comes straight back here and needs its own guard against
      // recursion.
      Notify(hwnd, EN_CHANGE);
      return 1;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      if (!masked) return DefWindowProcA(hwnd, message, wparam, lparam);
      MutexLock l(&Lock());
      const size_t n = w->secret.size();
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(n);
      char* buffer = reinterpret_cast<char*>(lparam);
      if (buffer == nullptr || wparam == 0) return 0;
      // One byte is kept for the NUL: 8 bytes of text with a buffer of 5 copies 4, ends them and
      // returns 4. The check above keeps wparam - 1 from wrapping when wparam is 0.
      const size_t copy = std::min(n, static_cast<size_t>(wparam) - 1);
      std::memcpy(buffer, w->secret.data(), copy);
      buffer[copy] = '\0';
      return static_cast<LRESULT>(copy);
    }
    case EM_LIMITTEXT: {
      MutexLock l(&Lock());
      // Zero asks for the largest limit, not for an edit that takes nothing. Text already present
      // is not cut.
      w->limit = wparam == 0 ? 0x7FFFFFFE : static_cast<size_t>(wparam);
      return 0;
    }
    case EM_GETLIMITTEXT: {
      MutexLock l(&Lock());
      return static_cast<LRESULT>(w->limit);
    }
    case EM_SETREADONLY: {
      MutexLock l(&Lock());
      w->read_only = wparam != 0;
      // The state lives in both the flag and the style bit, and both must change together:
      // TypeInto tests the flag, while the style is what other readers see.
      if (w->read_only) {
        w->style |= ES_READONLY;
      } else {
        w->style &= ~ES_READONLY;
      }
      return 1;
    }
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- 4. Statics ---------------------------------------------------------------------------------
LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  // This must run before HandleCommon, which drops the record and with it the only note of whether
  // the bitmap is owned. The handle is taken out under the lock and deleted after it is released.
  if (message == WM_NCDESTROY) {
    if (auto w = Find(hwnd)) {
      void* owned = nullptr;
      {
        MutexLock l(&Lock());
        if (w->owns_image) owned = w->image;
        w->image = nullptr;
      }
      if (owned != nullptr) DeleteObject(owned);
    }
  }
  if (HandleCommon(hwnd, message, lparam, Kind::kStatic, &result)) {
    if (message == WM_NCCREATE) {
      // A bitmap static of a template names its bitmap as "#<id>" of the dialog's module.
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lparam);
      if ((cs->style & SS_TYPEMASK) == SS_BITMAP && cs->lpszName != nullptr &&
          cs->lpszName[0] == '#') {
        // "#130" gives 130, and text without a number gives 0, which the range test rejects. The
        // test also stops 70000, which the 16-bit cast would otherwise turn into resource 4464.
        const long id = std::strtol(cs->lpszName + 1, nullptr, 10);
        HBITMAP bitmap = id > 0 && id <= 0xFFFF
                             ? LoadBitmapA(cs->hInstance,
                                           MAKEINTRESOURCEA(static_cast<uint16_t>(id)))
                             : nullptr;
        auto w = Find(hwnd);
        if (bitmap != nullptr && w != nullptr) {
          MutexLock l(&Lock());
          w->image = bitmap;
          w->owns_image = true;
        } else if (bitmap != nullptr) {
          DeleteObject(bitmap);
        }
      }
    }
    return result;
  }
  auto w = Find(hwnd);
  if (w == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  switch (message) {
    case STM_SETIMAGE: {
      void* owned = nullptr;
      void* old = nullptr;
      {
        MutexLock l(&Lock());
        old = w->image;
        if (w->owns_image) owned = old;
        w->image = reinterpret_cast<void*>(lparam);
        // An image set by message belongs to the caller, so neither a later STM_SETIMAGE nor
        // destruction deletes it.
        w->owns_image = false;
      }
      // The template's own bitmap goes; one the caller set stays the caller's.
      if (owned != nullptr) {
        DeleteObject(owned);
        // The old handle has just been deleted, so the caller gets null instead of a handle it
        // might use or delete again.
        old = nullptr;
      }
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE: {
      MutexLock l(&Lock());
      return reinterpret_cast<LRESULT>(w->image);
    }
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ---- 5. Lists and combo boxes -------------------------------------------------------------------
namespace {

// A copy of what a list message needs to know about its control, taken once so that the parent can
// be sent messages without the lock held.
struct ListFacts {
  bool combo = false;
  bool owner_draw = false;
  bool has_strings = true;
  bool sorted = false;
  HWND parent = nullptr;
  int id = 0;
};

ListFacts Facts(const std::shared_ptr<UiWindow>& w) {
  MutexLock l(&Lock());
  ListFacts f;
  f.combo = w->kind == Kind::kComboBox;
  f.owner_draw = (w->style & (f.combo ? CBS_OWNERDRAWFIXED : LBS_OWNERDRAWFIXED)) != 0;
  // Lines are strings unless the control is owner-drawn and lacks the HASSTRINGS style; then a
  // line is only the caller's data value. The bits differ between the two classes, so f.combo must
  // be set before these lines.
  f.has_strings = !f.owner_draw || (w->style & (f.combo ? CBS_HASSTRINGS : LBS_HASSTRINGS)) != 0;
  f.sorted = (w->style & (f.combo ? CBS_SORT : LBS_SORT)) != 0;
  f.parent = w->parent;
  f.id = w->id;
  return f;
}

// The list messages by meaning, so one body serves both classes.
enum class Op {
  kNone, kAdd, kInsert, kDelete, kReset, kSetSel, kGetSel, kGetText, kGetTextLen, kCount,
  kGetData, kSetData, kSetHeight, kGetHeight
};

// Only the control's own family of messages is recognised: a CB_ message sent to a list box yields
// kNone and ends in DefWindowProcA.
Op ListOp(bool combo, UINT m) {
  if (combo) {
    switch (m) {
      case CB_ADDSTRING: return Op::kAdd;
      case CB_INSERTSTRING: return Op::kInsert;
      case CB_DELETESTRING: return Op::kDelete;
      case CB_RESETCONTENT: return Op::kReset;
      case CB_SETCURSEL: return Op::kSetSel;
      case CB_GETCURSEL: return Op::kGetSel;
      case CB_GETLBTEXT: return Op::kGetText;
      case CB_GETLBTEXTLEN: return Op::kGetTextLen;
      case CB_GETCOUNT: return Op::kCount;
      case CB_GETITEMDATA: return Op::kGetData;
      case CB_SETITEMDATA: return Op::kSetData;
      case CB_SETITEMHEIGHT: return Op::kSetHeight;
      case CB_GETITEMHEIGHT: return Op::kGetHeight;
      default: return Op::kNone;
    }
  }
  switch (m) {
    case LB_ADDSTRING: return Op::kAdd;
    case LB_INSERTSTRING: return Op::kInsert;
    case LB_DELETESTRING: return Op::kDelete;
    case LB_RESETCONTENT: return Op::kReset;
    case LB_SETCURSEL: return Op::kSetSel;
    case LB_GETCURSEL: return Op::kGetSel;
    case LB_GETTEXT: return Op::kGetText;
    case LB_GETTEXTLEN: return Op::kGetTextLen;
    case LB_GETCOUNT: return Op::kCount;
    case LB_GETITEMDATA: return Op::kGetData;
    case LB_SETITEMDATA: return Op::kSetData;
    case LB_SETITEMHEIGHT: return Op::kSetHeight;
    case LB_GETITEMHEIGHT: return Op::kGetHeight;
    default: return Op::kNone;
  }
}

// Tells the parent that a line is going, with the data it attached. The structure is on the stack
// and valid only during the send. Callers pass a copy of the data and must not hold the lock, as
// the parent may call back into the list.
void SendDeleteItem(HWND list, const ListFacts& f, int index, ULONG_PTR data) {
  DELETEITEMSTRUCT d;
  d.CtlType = f.combo ? ODT_COMBOBOX : ODT_LISTBOX;
  d.CtlID = static_cast<UINT>(f.id);
  d.itemID = static_cast<UINT>(index);
  d.hwndItem = list;
  d.itemData = data;
  SendMessageA(f.parent, WM_DELETEITEM, static_cast<WPARAM>(f.id), reinterpret_cast<LPARAM>(&d));
}

// Where a new line goes in a sorted list: before the first line it sorts below.
int SortedPosition(HWND list, const std::shared_ptr<UiWindow>& w, const ListFacts& f,
                   const ListLine& line) {
  // Works on a copy of the lines, because WM_COMPAREITEM goes to the parent and must not be sent
  // under the lock.
  std::vector<ListLine> lines;
  {
    MutexLock l(&Lock());
    lines = w->lines;
  }
  // Binary search, which needs the existing lines to be in order already. Equal lines go after
  // those present: adding "c" to a, c, e tries index 1, finds it equal and sets lo = 2, then tries
  // "e", sets hi = 2 and returns 2.
  int lo = 0, hi = static_cast<int>(lines.size());
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int order = 0;
    if (f.has_strings) {
      order = text::CompareNoCase(line.text, lines[mid].text);
    } else {
      COMPAREITEMSTRUCT c;
      c.CtlType = f.combo ? ODT_COMBOBOX : ODT_LISTBOX;
      c.CtlID = static_cast<UINT>(f.id);
      c.hwndItem = list;
      // The new line has no index yet, so the owner gets -1 and must compare by the data values.
      c.itemID1 = static_cast<UINT>(-1);
      c.itemData1 = line.data;
      c.itemID2 = static_cast<UINT>(mid);
      c.itemData2 = lines[mid].data;
      order = static_cast<int>(SendMessageA(f.parent, WM_COMPAREITEM, static_cast<WPARAM>(f.id),
                                            reinterpret_cast<LPARAM>(&c)));
    }
    if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

// One procedure serves both classes. The class name is available only in the creation data, so the
// kind is settled there and later messages read it from the record through Facts.
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  auto* cs = message == WM_NCCREATE ? reinterpret_cast<CREATESTRUCTA*>(lparam) : nullptr;
  Kind kind = Kind::kListBox;
  if (cs != nullptr && cs->lpszClass != nullptr && text::EqualsNoCase(cs->lpszClass, "ComboBox")) {
    kind = Kind::kComboBox;
  }
  if (HandleCommon(hwnd, message, lparam, kind, &result)) return result;
  auto w = Find(hwnd);
  if (w == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  const ListFacts f = Facts(w);
  if (message == WM_CREATE && f.owner_draw) {
    MEASUREITEMSTRUCT m;
    m.CtlType = f.combo ? ODT_COMBOBOX : ODT_LISTBOX;
    m.CtlID = static_cast<UINT>(f.id);
    // A proposed height, which stands if the parent leaves the structure alone. The parent is
    // asked in WM_CREATE, when the record already exists to take the answer.
    m.itemHeight = 13;
    SendMessageA(f.parent, WM_MEASUREITEM, static_cast<WPARAM>(f.id), reinterpret_cast<LPARAM>(&m));
    MutexLock l(&Lock());
    w->item_height = static_cast<int>(m.itemHeight);
    return 0;
  }
  // Empties the list while its record still exists, so the owner gets its WM_DELETEITEM notices
  // and can free its data. In WM_NCDESTROY the record goes, and that would be too late.
  if (message == WM_DESTROY) {
    SendMessageA(hwnd, f.combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
    return 0;
  }
  if (f.combo && (message == WM_GETTEXT || message == WM_GETTEXTLENGTH)) {
    // A drop-down list's text is its selected line.
    std::string selected;
    {
      MutexLock l(&Lock());
      // With nothing selected the text is empty and its length 0.
      if (w->sel >= 0 && w->sel < static_cast<int>(w->lines.size())) {
        selected = w->lines[w->sel].text;
      }
    }
    if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(selected.size());
    char* buffer = reinterpret_cast<char*>(lparam);
    if (buffer == nullptr || wparam == 0) return 0;
    size_t n = std::min(selected.size(), static_cast<size_t>(wparam) - 1);
    std::memcpy(buffer, selected.data(), n);
    buffer[n] = '\0';
    return static_cast<LRESULT>(n);
  }
  const LRESULT kErr = -1;
  switch (ListOp(f.combo, message)) {
    case Op::kAdd:
    case Op::kInsert: {
      ListLine line;
      // A string is copied, so the caller may free it afterwards; without strings the lparam is
      // stored as the value itself and is not dereferenced.
      if (f.has_strings) {
        const char* s = reinterpret_cast<const char*>(lparam);
        line.text = s != nullptr ? s : "";
      } else {
        line.data = static_cast<ULONG_PTR>(lparam);
      }
      int at = -1;
      // Only the ADD messages sort. INSERT uses the index given even in a sorted list, which can
      // break the order that SortedPosition relies on.
      if (message == LB_ADDSTRING || message == CB_ADDSTRING) {
        at = f.sorted ? SortedPosition(hwnd, w, f, line) : -1;
      } else {
        at = static_cast<int>(static_cast<intptr_t>(wparam));
      }
      MutexLock l(&Lock());
      const int n = static_cast<int>(w->lines.size());
      // A negative index appends, as does one equal to the count. With 3 lines, -1 and 3 both
      // insert at 3, while 4 is an error.
      if (at < 0 || at > n) {
        if (at > n) return kErr;
        at = n;
      }
      w->lines.insert(w->lines.begin() + at, line);
      // Keeps the selection on the same line: selection 2 becomes 3 after an insert at 1. A
      // selection of -1 stays, because the position is not negative here.
      if (w->sel >= at) ++w->sel;
      return at;
    }
    case Op::kDelete: {
      const int at = static_cast<int>(static_cast<intptr_t>(wparam));
      ULONG_PTR data = 0;
      {
        MutexLock l(&Lock());
        if (at < 0 || at >= static_cast<int>(w->lines.size())) return kErr;
        data = w->lines[at].data;
      }
      // The notice goes out before the line is removed and without the lock. The parent may alter
      // the list meanwhile, so the index is checked again below.
      if (f.owner_draw || !f.has_strings) SendDeleteItem(hwnd, f, at, data);
      MutexLock l(&Lock());
      if (at >= static_cast<int>(w->lines.size())) return kErr;
      w->lines.erase(w->lines.begin() + at);
      if (w->sel == at) {
        w->sel = -1;
      } else if (w->sel > at) {
        --w->sel;
      }
      return static_cast<LRESULT>(w->lines.size());
    }
    case Op::kReset: {
      // Lines go from the last, each with its notice, so the owner frees what it attached.
      for (;;) {
        int last = -1;
        ULONG_PTR data = 0;
        {
          MutexLock l(&Lock());
          last = static_cast<int>(w->lines.size()) - 1;
          if (last < 0) break;
          data = w->lines[last].data;
        }
        if (f.owner_draw || !f.has_strings) SendDeleteItem(hwnd, f, last, data);
        MutexLock l(&Lock());
        // The parent may have emptied the list during the notice, so the line count is tested
        // again before removing one.
        if (!w->lines.empty()) w->lines.pop_back();
      }
      MutexLock l(&Lock());
      w->sel = -1;
      return 0;
    }
    case Op::kSetSel: {
      const int at = static_cast<int>(static_cast<intptr_t>(wparam));
      MutexLock l(&Lock());
      // An index outside the list clears the selection as well as returning an error; only -1 on a
      // list box counts as success. No notice is sent from here, unlike SelectLine.
      if (at < 0 || at >= static_cast<int>(w->lines.size())) {
        w->sel = -1;
        return at == -1 && !f.combo ? 0 : kErr;
      }
      w->sel = at;
      return at;
    }
    case Op::kGetSel: {
      MutexLock l(&Lock());
      return w->sel;
    }
    case Op::kGetText:
    case Op::kGetTextLen: {
      const int at = static_cast<int>(static_cast<intptr_t>(wparam));
      MutexLock l(&Lock());
      if (at < 0 || at >= static_cast<int>(w->lines.size())) return kErr;
      const ListLine& line = w->lines[at];
      if (!f.has_strings) {
        // Without strings a line's "text" is its data, as Windows hands it out.
        if (message == LB_GETTEXT || message == CB_GETLBTEXT) {
          // The buffer must have room for the whole data value, not for text.
          std::memcpy(reinterpret_cast<void*>(lparam), &line.data, sizeof(line.data));
        }
        return sizeof(line.data);
      }
      if (message == LB_GETTEXTLEN || message == CB_GETLBTEXTLEN) {
        return static_cast<LRESULT>(line.text.size());
      }
      char* buffer = reinterpret_cast<char*>(lparam);
      if (buffer == nullptr) return kErr;
      // The message carries no buffer size, so the caller must provide the text's length plus one
      // byte, which it can learn from the matching length message.
      std::memcpy(buffer, line.text.c_str(), line.text.size() + 1);
      return static_cast<LRESULT>(line.text.size());
    }
    case Op::kCount: {
      MutexLock l(&Lock());
      return static_cast<LRESULT>(w->lines.size());
    }
    case Op::kGetData:
    case Op::kSetData: {
      const int at = static_cast<int>(static_cast<intptr_t>(wparam));
      MutexLock l(&Lock());
      if (at < 0 || at >= static_cast<int>(w->lines.size())) return kErr;
      if (message == LB_GETITEMDATA || message == CB_GETITEMDATA) {
        return static_cast<LRESULT>(w->lines[at].data);
      }
      w->lines[at].data = static_cast<ULONG_PTR>(lparam);
      return 0;
    }
    case Op::kSetHeight: {
      MutexLock l(&Lock());
      // One height serves the whole control: the line index in wparam is not used, and only the
      // low 16 bits of lparam are kept.
      w->item_height = static_cast<int>(lparam & 0xFFFF);
      return 0;
    }
    case Op::kGetHeight: {
      MutexLock l(&Lock());
      return w->item_height;
    }
    case Op::kNone:
      break;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

// ---- 6. The driver's typing and selecting -------------------------------------------------------
bool TypeInto(HWND edit, const std::string& typed) {
  auto w = Find(edit);
  if (w == nullptr || w->kind != Kind::kEdit) return false;
  size_t limit = 0;
  {
    MutexLock l(&Lock());
    // A user could not type into a disabled or read-only edit, so the driver is refused and the
    // text stays as it was.
    if (!w->enabled || w->read_only) return false;
    limit = w->limit;
  }
  // The limit counts bytes; a double-byte character that does not fit whole stays out.
  size_t end = 0;
  // Advances by whole characters. With a limit of 3, "ab" followed by a double-byte character
  // gives ends at 1, 2 and 4; 4 is over the limit, so only "ab" is kept.
  while (end < typed.size()) {
    size_t next = text::CharNextIndex(typed, end);
    if (next > limit) break;
    end = next;
  }
  std::string kept = typed.substr(0, end);
  // Replaces the whole text instead of adding to it. Going through the message lets EditProc
  // choose the masked or plain store and send EN_CHANGE. The result is true even when the text was
  // cut.
  SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(kept.c_str()));
  // The text may be that of a masked edit, so this temporary copy is overwritten before it is
  // freed. The caller's string is left alone.
  explicit_bzero(kept.data(), kept.size());
  return true;
}

// Acts as a user's choice of a line: sets the selection and then tells the parent, which
// LB_SETCURSEL and CB_SETCURSEL do not do.
bool SelectLine(HWND list, int index, bool double_click) {
  auto w = Find(list);
  if (w == nullptr || (w->kind != Kind::kListBox && w->kind != Kind::kComboBox)) return false;
  bool combo = false, notify = false;
  {
    MutexLock l(&Lock());
    if (!w->enabled || index < 0 || index >= static_cast<int>(w->lines.size())) return false;
    combo = w->kind == Kind::kComboBox;
    // A combo box notifies regardless of style, a list box only with LBS_NOTIFY. Without it the
    // line is still selected and the result is true, but the parent hears nothing.
    notify = combo || (w->style & LBS_NOTIFY) != 0;
    w->sel = index;
  }
  if (notify) Notify(list, combo ? CBN_SELCHANGE : LBN_SELCHANGE);
  // The double-click follows the selection change, so the parent has handled the new line before
  // it acts on it. For a combo box the request is ignored.
  if (double_click && notify && !combo) Notify(list, LBN_DBLCLK);
  return true;
}

}  // namespace ui_internal
}  // namespace platform
