// Property sheet and pages. Map:
//   1. which object a sheet or page window belongs to
//   2. pages
//   3. the sheet: its window, page switching, Apply/OK/Cancel/Help, input and snapshot hooks
#include "platform/ui/sheet.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/text/text.h"
#include "platform/ui/ui_internal.h"

namespace platform {

using namespace ui_internal;

// ---- 1. Objects of windows ----------------------------------------------------------------------
namespace {

Mutex g_objects_mu;
std::map<HWND, CPropertySheet*>* const g_sheets PT_GUARDED_BY(g_objects_mu) =
    new std::map<HWND, CPropertySheet*>();
std::map<HWND, CPropertyPage*>* const g_pages PT_GUARDED_BY(g_objects_mu) =
    new std::map<HWND, CPropertyPage*>();
// The object whose window is being made on this thread: messages before WM_INITDIALOG (an
// owner-drawn list's WM_MEASUREITEM) find it here.
thread_local CPropertySheet* t_making_sheet = nullptr;
thread_local CPropertyPage* t_making_page = nullptr;

// Input kinds, as inspect.cc numbers them.
enum { kInputOk = 1, kInputCancel, kInputApply, kInputHelp, kInputTab };

constexpr int kTabHeight = 20;
constexpr int kMargin = 7;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;

}  // namespace

// ---- 2. Pages -----------------------------------------------------------------------------------
HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND control = platform::GetDlgItem(m_pDlgWnd->GetSafeHwnd(), id);
  if (control == nullptr) Fail();
  return control;
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  HWND edit = dx->PrepareEditCtrl(id);
  if (edit == nullptr) return;
  if (dx->m_bSaveAndValidate) {
    int n = GetWindowTextLengthA(edit);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    int got = GetWindowTextA(edit, text.data(), n + 1);
    text.resize(static_cast<size_t>(got));
    value = std::move(text);
  } else {
    SetWindowTextA(edit, value.c_str());
  }
}

CPropertyPage::CPropertyPage() { m_psp.dwSize = sizeof(m_psp); }

CPropertyPage::CPropertyPage(const DLGTEMPLATE* tmpl, void* instance) : CPropertyPage() {
  SetTemplate(tmpl, instance);
}

CPropertyPage::~CPropertyPage() {
  if (sheet_ != nullptr) sheet_->RemovePage(this);
  // A window made by Create that outlives its page no longer reaches it.
  MutexLock l(&g_objects_mu);
  for (auto it = g_pages->begin(); it != g_pages->end();) {
    it = it->second == this ? g_pages->erase(it) : std::next(it);
  }
}

void CPropertyPage::SetTemplate(const DLGTEMPLATE* tmpl, void* instance) {
  m_psp.dwFlags |= PSP_DLGINDIRECT;
  m_psp.pResource = tmpl;
  m_psp.hInstance = instance;
}

std::string CPropertyPage::GetCaption() const {
  DialogTemplate t;
  if (!DecodeDialogTemplate(m_psp.pResource, &t)) return "";
  return text::Utf8ToAnsiLossy(t.caption);
}

HWND CPropertyPage::Create(HWND parent) {
  if (m_hWnd != nullptr) return nullptr;
  DialogTemplate t;
  if (!DecodeDialogTemplate(m_psp.pResource, &t)) return nullptr;
  t.style = (t.style | WS_CHILD | DS_CONTROL) &
            ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_THICKFRAME);
  t.x = 0;
  t.y = 0;
  CPropertyPage* outer = t_making_page;
  t_making_page = this;
  HWND hwnd = MakeDialog(m_psp.hInstance, t, parent, &CPropertySheet::PageProc,
                         reinterpret_cast<LPARAM>(this), false, Role::kPage);
  t_making_page = outer;
  return hwnd;
}

BOOL CPropertyPage::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}
BOOL CPropertyPage::OnSetActive() { return TRUE; }
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnCommand(WPARAM, LPARAM) { return FALSE; }
BOOL CPropertyPage::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }
void CPropertyPage::DoDataExchange(CDataExchange*) {}

BOOL CPropertyPage::UpdateData(BOOL save) {
  if (m_hWnd == nullptr) return FALSE;
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return dx.failed() ? FALSE : TRUE;
}

void CPropertyPage::SetModified(BOOL changed) {
  if (sheet_ != nullptr && sheet_->m_hWnd != nullptr && m_hWnd != nullptr) {
    SendMessageA(sheet_->m_hWnd, changed ? PSM_CHANGED : PSM_UNCHANGED,
                 reinterpret_cast<WPARAM>(m_hWnd), 0);
    return;
  }
  modified_ = changed != 0;
}

void CPropertyPage::CancelToClose() {
  if (sheet_ == nullptr) return;
  if (sheet_->m_hWnd != nullptr) {
    SendMessageA(sheet_->m_hWnd, PSM_CANCELTOCLOSE, 0, 0);
  } else {
    sheet_->CancelToClose();
  }
}

// ---- 3. The sheet -------------------------------------------------------------------------------
CPropertySheet::CPropertySheet(const char* caption, HWND parent, UINT select_page)
    : title_(caption != nullptr ? caption : ""),
      parent_(parent),
      active_(static_cast<int>(select_page)) {}

CPropertySheet::~CPropertySheet() {
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
  for (CPropertyPage* page : pages_) page->sheet_ = nullptr;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
  if (page == nullptr || GetPageIndex(page) >= 0) return;
  page->sheet_ = this;
  pages_.push_back(page);
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
  int index = GetPageIndex(page);
  if (index >= 0) RemovePage(index);
}

void CPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= GetPageCount()) return;
  CPropertyPage* page = pages_[index];
  const bool was_active = index == active_;
  if (page->m_hWnd != nullptr && IsWindow(page->m_hWnd)) DestroyWindow(page->m_hWnd);
  page->m_hWnd = nullptr;
  page->sheet_ = nullptr;
  pages_.erase(pages_.begin() + index);
  if (index < active_) --active_;
  if (active_ >= GetPageCount()) active_ = std::max(0, GetPageCount() - 1);
  if (m_hWnd != nullptr && was_active && GetPageCount() > 0 && MakePageWindow(active_)) {
    // The page that takes the removed one's place is activated as a chosen one would be.
    CPropertyPage* now = pages_[active_];
    ShowWindow(now->m_hWnd, SW_SHOW);
    now->OnSetActive();
  }
  UpdateButtons();
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  return it == pages_.end() ? -1 : static_cast<int>(it - pages_.begin());
}

void CPropertySheet::SetTitle(const char* title) {
  title_ = title != nullptr ? title : "";
  if (m_hWnd != nullptr) SetWindowTextA(m_hWnd, title_.c_str());
}

bool CPropertySheet::MakePageWindow(int index) {
  CPropertyPage* page = GetPage(index);
  if (page == nullptr) return false;
  if (page->m_hWnd != nullptr) return true;
  DialogTemplate t;
  if (!DecodeDialogTemplate(page->m_psp.pResource, &t)) return false;
  t.style = (t.style | WS_CHILD | DS_CONTROL) &
            ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_THICKFRAME | WS_VISIBLE);
  t.x = 0;
  t.y = 0;
  CPropertyPage* outer = t_making_page;
  t_making_page = page;
  HWND hwnd = MakeDialog(page->m_psp.hInstance, t, m_hWnd, PageProc,
                         reinterpret_cast<LPARAM>(page), false, Role::kPage);
  t_making_page = outer;
  if (hwnd == nullptr) return false;
  SetWindowPos(hwnd, nullptr, page_area_.left, page_area_.top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= GetPageCount()) return FALSE;
  if (m_hWnd == nullptr) {
    active_ = index;
    return TRUE;
  }
  if (index == active_ && GetPage(index)->m_hWnd != nullptr) return TRUE;
  CPropertyPage* old = GetPage(active_);
  if (old != nullptr && old->m_hWnd != nullptr) {
    if (!old->OnKillActive()) return FALSE;
    ShowWindow(old->m_hWnd, SW_HIDE);
  }
  active_ = index;
  if (!MakePageWindow(index)) return FALSE;
  CPropertyPage* page = GetPage(index);
  ShowWindow(page->m_hWnd, SW_SHOW);
  page->OnSetActive();
  UpdateButtons();
  return TRUE;
}

void CPropertySheet::UpdateButtons() {
  if (m_hWnd == nullptr) return;
  bool modified = false;
  for (CPropertyPage* page : pages_) modified |= page->modified_;
  if (HWND apply = platform::GetDlgItem(m_hWnd, ID_APPLY_NOW)) EnableWindow(apply, modified);
  CPropertyPage* active = GetActivePage();
  if (HWND help = platform::GetDlgItem(m_hWnd, IDHELP)) {
    EnableWindow(help, active != nullptr && (active->m_psp.dwFlags & PSP_HASHELP) != 0);
  }
}

void CPropertySheet::CancelToClose() {
  cancel_to_close_ = true;
  if (m_hWnd == nullptr) return;
  if (HWND cancel = platform::GetDlgItem(m_hWnd, IDCANCEL)) SetWindowTextA(cancel, "Close");
}

BOOL CPropertySheet::Apply() {
  CPropertyPage* active = GetActivePage();
  if (active != nullptr && active->m_hWnd != nullptr && !active->OnKillActive()) return FALSE;
  for (int i = 0; i < GetPageCount(); ++i) {
    CPropertyPage* page = pages_[i];
    if (page->m_hWnd == nullptr) continue;
    if (!page->OnApply()) {
      SetActivePage(i);
      return FALSE;
    }
  }
  for (CPropertyPage* page : pages_) page->modified_ = false;
  UpdateButtons();
  return TRUE;
}

bool CPropertySheet::Ok() {
  if (!Apply()) return false;
  EndDialog(IDOK);
  return true;
}

void CPropertySheet::Cancel() {
  for (CPropertyPage* page : pages_) {
    if (page->m_hWnd != nullptr) page->OnCancel();
  }
  EndDialog(IDCANCEL);
}

void CPropertySheet::EndDialog(INT_PTR result) {
  if (m_hWnd != nullptr) platform::EndDialog(m_hWnd, result);
}

BOOL CPropertySheet::OnInitDialog() { return TRUE; }
BOOL CPropertySheet::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

INT_PTR CPropertySheet::DoModal() {
  // The sheet's size: the largest page plus the tabs, the margins and the button row.
  int width = 0, height = 0;
  for (CPropertyPage* page : pages_) {
    DialogTemplate t;
    if (!DecodeDialogTemplate(page->m_psp.pResource, &t)) continue;
    width = std::max(width, DuToPxX(t.cx));
    height = std::max(height, DuToPxY(t.cy));
  }
  const int client_w = std::max(width + 2 * kMargin + 8, 4 * (kButtonWidth + 6) + kMargin);
  const int client_h = height + kTabHeight + 3 * kMargin + kButtonHeight + 8;
  page_area_ = RECT{kMargin + 4, kMargin + kTabHeight + 4, kMargin + 4 + width,
                    kMargin + kTabHeight + 4 + height};
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  text::AnsiToUtf8(title_, &t.caption);
  // The template is in dialog units; the layout above is in pixels.
  t.cx = static_cast<int16_t>(std::ceil(client_w * 4 / DialogBaseUnitX()));
  t.cy = static_cast<int16_t>((client_h * 8 + kDialogLineHeight - 1) / kDialogLineHeight);
  const struct {
    int id;
    const char* text;
    uint32_t style;
  } buttons[] = {{IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP},
                 {IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP},
                 {ID_APPLY_NOW, "&Apply", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED},
                 {IDHELP, "Help", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED}};
  for (const auto& b : buttons) {
    DialogItemTemplate item;
    item.id = static_cast<uint16_t>(b.id);
    item.class_name = "Button";
    item.style = b.style | WS_CHILD | WS_VISIBLE;
    item.text = b.text;
    t.items.push_back(item);
  }
  CPropertySheet* outer = t_making_sheet;
  t_making_sheet = this;
  HWND owner = parent_ != nullptr ? GetTopLevelAncestor(parent_) : nullptr;
  HWND hwnd = MakeDialog(nullptr, t, owner, SheetProc, reinterpret_cast<LPARAM>(this), true,
                         Role::kSheet);
  t_making_sheet = outer;
  if (hwnd == nullptr) return -1;
  INT_PTR result = RunModal(hwnd, owner);
  {
    MutexLock l(&g_objects_mu);
    g_sheets->erase(hwnd);
  }
  m_hWnd = nullptr;
  for (CPropertyPage* page : pages_) page->m_hWnd = nullptr;
  return result;
}

bool CPropertySheet::Input(int kind, int arg) {
  auto usable = [this](int id) {
    HWND b = platform::GetDlgItem(m_hWnd, id);
    return b != nullptr && IsWindowVisible(b) && IsWindowEnabled(b);
  };
  switch (kind) {
    case kInputOk:
      if (!usable(IDOK)) return false;
      SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return true;
    case kInputCancel:
      if (!usable(IDCANCEL)) return false;
      SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return true;
    case kInputApply:
      if (!usable(ID_APPLY_NOW)) return false;
      SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(ID_APPLY_NOW, BN_CLICKED), 0);
      return true;
    case kInputHelp:
      if (!usable(IDHELP)) return false;
      SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDHELP, BN_CLICKED), 0);
      return true;
    case kInputTab:
      return SetActivePage(arg) != 0 && active_ == arg;
    default:
      return false;
  }
}

void CPropertySheet::Describe(std::string* out) const {
  for (int i = 0; i < GetPageCount(); ++i) {
    *out += "tab " + std::to_string(i) + " \"" + pages_[i]->GetCaption() + "\"";
    if (i == active_) *out += " active";
    if (pages_[i]->m_hWnd != nullptr) *out += " made";
    if (pages_[i]->modified_) *out += " modified";
    *out += "\n";
  }
}

INT_PTR CPropertySheet::SheetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CPropertySheet* sheet = nullptr;
  {
    MutexLock l(&g_objects_mu);
    auto it = g_sheets->find(hwnd);
    if (it != g_sheets->end()) sheet = it->second;
  }
  if (sheet == nullptr) {
    sheet = t_making_sheet;
    if (sheet == nullptr) return FALSE;
    sheet->m_hWnd = hwnd;
    MutexLock l(&g_objects_mu);
    (*g_sheets)[hwnd] = sheet;
  }
  switch (message) {
    case WM_INITDIALOG: {
      // Buttons along the bottom right, as the sheet lays them out.
      RECT client;
      GetClientRect(hwnd, &client);
      const int ids[] = {IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP};
      int x = client.right - kMargin - 4 * kButtonWidth - 3 * 6;
      for (int id : ids) {
        SetWindowPos(platform::GetDlgItem(hwnd, id), nullptr, x,
                     client.bottom - kMargin - kButtonHeight, kButtonWidth, kButtonHeight,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        x += kButtonWidth + 6;
      }
      if (auto w = Find(hwnd)) {
        MutexLock l(&Lock());
        w->input_hook = [sheet](int kind, int arg) { return sheet->Input(kind, arg); };
        w->snapshot_hook = [sheet](std::string* out) { sheet->Describe(out); };
      }
      if (sheet->cancel_to_close_) sheet->CancelToClose();
      if (sheet->active_ >= sheet->GetPageCount()) sheet->active_ = 0;
      // Only the first page shown is made now; the others when they are chosen.
      if (sheet->MakePageWindow(sheet->active_)) {
        CPropertyPage* page = sheet->GetActivePage();
        ShowWindow(page->m_hWnd, SW_SHOW);
        page->OnSetActive();
      }
      sheet->UpdateButtons();
      sheet->OnInitDialog();
      return FALSE;
    }
    case WM_COMMAND: {
      const int id = static_cast<int>(LOWORD(wparam));
      if (lparam == 0 || platform::GetDlgItem(hwnd, id) == reinterpret_cast<HWND>(lparam)) {
        switch (id) {
          case IDOK: sheet->Ok(); return TRUE;
          case IDCANCEL: sheet->Cancel(); return TRUE;
          case ID_APPLY_NOW: sheet->Apply(); return TRUE;
          case IDHELP:
            if (CPropertyPage* page = sheet->GetActivePage()) {
              if (page->m_hWnd != nullptr) {
                SendMessageA(page->m_hWnd, WM_COMMAND, MAKEWPARAM(ID_HELP, BN_CLICKED), 0);
              }
            }
            return TRUE;
          default: break;
        }
      }
      break;
    }
    case WM_CLOSE:
      if (sheet->modeless_after_init_) {
        LRESULT result = 0;
        if (sheet->OnMessage(message, wparam, lparam, &result)) {
          SetDlgMsgResult(hwnd, result);
          return TRUE;
        }
        // Closing a modeless sheet destroys its window; the modal run ends with it.
        DestroyWindow(hwnd);
        return TRUE;
      }
      break;
    case PSM_CHANGED:
    case PSM_UNCHANGED:
      for (CPropertyPage* page : sheet->pages_) {
        if (page->m_hWnd != nullptr && page->m_hWnd == reinterpret_cast<HWND>(wparam)) {
          page->modified_ = message == PSM_CHANGED;
        }
      }
      sheet->UpdateButtons();
      SetDlgMsgResult(hwnd, 1);
      return TRUE;
    case PSM_CANCELTOCLOSE:
      sheet->CancelToClose();
      SetDlgMsgResult(hwnd, 1);
      return TRUE;
    case PSM_SETCURSEL:
      SetDlgMsgResult(hwnd, sheet->SetActivePage(static_cast<int>(wparam)));
      return TRUE;
    case WM_NCDESTROY: {
      MutexLock l(&g_objects_mu);
      g_sheets->erase(hwnd);
      sheet->m_hWnd = nullptr;
      for (CPropertyPage* page : sheet->pages_) page->m_hWnd = nullptr;
      return FALSE;
    }
    default:
      break;
  }
  LRESULT result = 0;
  if (sheet->OnMessage(message, wparam, lparam, &result)) {
    SetDlgMsgResult(hwnd, result);
    return TRUE;
  }
  return FALSE;
}

INT_PTR CPropertySheet::PageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CPropertyPage* page = nullptr;
  {
    MutexLock l(&g_objects_mu);
    auto it = g_pages->find(hwnd);
    if (it != g_pages->end()) page = it->second;
  }
  if (page == nullptr) {
    page = t_making_page;
    if (page == nullptr) return FALSE;
    page->m_hWnd = hwnd;
    MutexLock l(&g_objects_mu);
    (*g_pages)[hwnd] = page;
  }
  switch (message) {
    case WM_INITDIALOG:
      return page->OnInitDialog();
    case WM_COMMAND:
      return page->OnCommand(wparam, lparam);
    case WM_NCDESTROY: {
      MutexLock l(&g_objects_mu);
      g_pages->erase(hwnd);
      if (page->m_hWnd == hwnd) page->m_hWnd = nullptr;
      return FALSE;
    }
    default: {
      LRESULT result = 0;
      if (page->OnMessage(message, wparam, lparam, &result)) {
        // A comparison answers with its order itself, as on Windows.
        if (message == WM_COMPAREITEM) return result;
        SetDlgMsgResult(hwnd, result);
        return TRUE;
      }
      return FALSE;
    }
  }
}

}  // namespace platform
