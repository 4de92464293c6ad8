// Property sheet and pages, shaped as MFC 4.2's CPropertySheet and CPropertyPage as the suite's
// user interface uses them: pages from in-memory templates, virtual notifications, and the
// standard OK, Cancel, Apply and Help buttons.
//
// The sheet is a "#32770" window (top-level, owned by the parent given) with the four buttons
// (IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP), a row of tabs (one per page, its caption from the
// page's template) and the active page's window, a child "#32770" dialog. A page's window is made
// the first time the page is shown and lives until the sheet's window goes; the snapshot shows
// which pages are made.
//
// Rules, as the Windows property sheet keeps them:
//   - leaving a page (another tab, Apply, OK) first asks it OnKillActive; FALSE keeps that page
//     and its tab, and nothing else happens;
//   - Apply and OK then call OnApply on every page whose window exists, in page order (a FALSE
//     stops there and makes that page active); Apply is enabled only while a page is modified
//     (SetModified) and is disabled again after a successful Apply;
//   - Cancel calls OnCancel on every page whose window exists and ends the sheet with IDCANCEL;
//   - Help sends the active page WM_COMMAND ID_HELP; it is enabled when the active page has
//     PSP_HASHELP;
//   - the title bar's close is Cancel, except after SetModelessAfterInit: then it destroys the
//     sheet's window, which ends the modal run (the sheet counts as modeless once initialised).
//
// Threads: a sheet, its pages and their windows belong to the thread that runs DoModal; other
// threads reach them with blocking window messages (the sheet's OnMessage answers them).
#ifndef PLATFORM_UI_SHEET_H_
#define PLATFORM_UI_SHEET_H_

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform {

inline constexpr DWORD PSP_DLGINDIRECT = 0x0001;
inline constexpr DWORD PSP_HASHELP = 0x0020;
inline constexpr int ID_APPLY_NOW = 0x3021;
inline constexpr int ID_HELP = 0xE146;  // the command Help sends to the active page
// Messages of the sheet's window, as pages send them (wParam: the page's window).
inline constexpr UINT PSM_SETCURSEL = WM_USER + 102;  // wParam: the page's index
inline constexpr UINT PSM_CHANGED = WM_USER + 104;
inline constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107;
inline constexpr UINT PSM_UNCHANGED = WM_USER + 109;

class CPropertySheet;
class CPropertyPage;

// PROPSHEETPAGE as far as pages use it.
struct PROPSHEETPAGEA {
  DWORD dwSize = 0;
  DWORD dwFlags = 0;
  void* hInstance = nullptr;
  const DLGTEMPLATE* pResource = nullptr;  // with PSP_DLGINDIRECT
};

// The data exchange of a page's controls (MFC's CDataExchange): UpdateData(TRUE) saves controls
// into members, UpdateData(FALSE) loads them. A page's DoDataExchange calls DDX_Text for edits,
// or its own exchange functions through PrepareEditCtrl.
class CDataExchange {
 public:
  CDataExchange(CPropertyPage* page, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(page) {}
  // The edit control `id` of the page; marks the exchange failed when there is none.
  HWND PrepareEditCtrl(int id);
  // Marks the exchange failed: UpdateData returns FALSE (and OnKillActive refuses to leave).
  void Fail() { failed_ = true; }
  bool failed() const { return failed_; }

  BOOL m_bSaveAndValidate;
  CPropertyPage* m_pDlgWnd;

 private:
  bool failed_ = false;
};

// Moves an edit's text to or from `value` (ANSI code page).
void DDX_Text(CDataExchange* dx, int id, std::string& value);

class CPropertyPage {
 public:
  CPropertyPage();
  // A page from an in-memory template (PSP_DLGINDIRECT); the template must outlive the page.
  CPropertyPage(const DLGTEMPLATE* tmpl, void* instance);
  virtual ~CPropertyPage();
  CPropertyPage(const CPropertyPage&) = delete;
  CPropertyPage& operator=(const CPropertyPage&) = delete;

  // Uses `tmpl` from memory: PSP_DLGINDIRECT is added to the flags.
  void SetTemplate(const DLGTEMPLATE* tmpl, void* instance);
  // The caption of the page's template (its tab's text).
  std::string GetCaption() const;

  // Makes the page's window by itself as a child of `parent`, outside any sheet (a page shown
  // alone, as its own tests show it): placed at (0, 0), visible as its template says. Null when
  // the template cannot be used or the page already has a window.
  HWND Create(HWND parent);

  HWND GetSafeHwnd() const { return m_hWnd; }
  CPropertySheet* GetParentSheet() const { return sheet_; }
  HWND GetDlgItem(int id) const { return platform::GetDlgItem(m_hWnd, id); }

  // Notifications. The defaults: OnInitDialog loads the data (UpdateData(FALSE)) and returns
  // TRUE; OnSetActive TRUE; OnKillActive saves the data (UpdateData(TRUE)); OnApply calls OnOK
  // and returns TRUE; OnOK and OnCancel do nothing; OnCommand handles nothing (FALSE).
  virtual BOOL OnInitDialog();
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply();
  virtual void OnOK();
  virtual void OnCancel();
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  // Any other message of the page's window (owner-drawn lists, timers, private messages):
  // TRUE with *result (the message's answer, 0 included) when handled. The default handles none.
  virtual BOOL OnMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual void DoDataExchange(CDataExchange* dx);

  BOOL UpdateData(BOOL save);
  // Marks the page modified (Apply enabled) or not. While the sheet's window exists this is a
  // message to it (PSM_CHANGED, PSM_UNCHANGED), so any thread may call it, as on Windows.
  void SetModified(BOOL changed = TRUE);
  BOOL IsModified() const { return modified_; }
  // The sheet's Cancel button becomes Close (changes cannot be taken back any more); a message
  // (PSM_CANCELTOCLOSE) while the sheet's window exists.
  void CancelToClose();

  PROPSHEETPAGEA m_psp;
  HWND m_hWnd = nullptr;

 private:
  friend class CPropertySheet;
  CPropertySheet* sheet_ = nullptr;
  bool modified_ = false;
};

class CPropertySheet {
 public:
  explicit CPropertySheet(const char* caption = "", HWND parent = nullptr, UINT select_page = 0);
  virtual ~CPropertySheet();
  CPropertySheet(const CPropertySheet&) = delete;
  CPropertySheet& operator=(const CPropertySheet&) = delete;

  void AddPage(CPropertyPage* page);
  // Removes a page (its window too, when made).
  void RemovePage(CPropertyPage* page);
  void RemovePage(int index);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;
  int GetPageIndex(CPropertyPage* page) const;
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const { return GetPage(active_); }
  // Switches pages by the rules above. FALSE when the active page refuses or the index is bad.
  BOOL SetActivePage(int index);
  void SetTitle(const char* title);
  std::string GetTitle() const { return title_; }

  // Makes the sheet's window and runs its modal loop on the calling thread (serving blocking
  // sends). Returns IDOK, IDCANCEL, or 0 when the window was destroyed (modeless close).
  INT_PTR DoModal();
  HWND GetSafeHwnd() const { return m_hWnd; }

  // Called once the first page is made and shown; the default does nothing more and returns
  // TRUE. An override calls the base first.
  virtual BOOL OnInitDialog();
  // Messages of the sheet's window other than its buttons' (private messages from other
  // threads, WM_CLOSE): TRUE with *result when handled. The default handles none.
  virtual BOOL OnMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

  // From now on the title bar's close destroys the window (see the header comment).
  void SetModelessAfterInit() { modeless_after_init_ = true; }
  // Ends the modal run with `result` (the window goes with it).
  void EndDialog(INT_PTR result);
  // The Cancel button becomes Close.
  void CancelToClose();
  // Apply as the button does it; FALSE when a page refused.
  BOOL Apply();

  HWND m_hWnd = nullptr;

 private:
  friend class CPropertyPage;
  static INT_PTR SheetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static INT_PTR PageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  bool MakePageWindow(int index);
  void UpdateButtons();
  bool Input(int kind, int arg);
  void Describe(std::string* out) const;
  bool Ok();
  void Cancel();

  std::vector<CPropertyPage*> pages_;
  std::string title_;
  HWND parent_ = nullptr;
  int active_ = 0;
  bool modeless_after_init_ = false;
  bool cancel_to_close_ = false;
  RECT page_area_;
};

}  // namespace platform

#endif  // PLATFORM_UI_SHEET_H_
