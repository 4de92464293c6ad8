// Dialogs and controls, Win32-shaped, over the window layer (platform/window/window.h): the
// dialog boxes, message boxes and controls that the suite's user interfaces use. There is no
// display: windows keep their geometry, state and texts, and whoever drives the user interface
// (tests, a viewer) reads them through a snapshot and gives input through the driver
// (platform/ui/inspect.h), always on the window's own thread.
//
// Facilities, one header each: this one (dialogs, controls, message boxes); draw.h (the drawing
// context of owner-drawn lists, bitmaps); sheet.h (property sheet and pages); common_dialogs.h
// (file-open and folder-browser stand-ins, WinHelpA); inspect.h (snapshot, input, SVG).
//
// Windows. Dialogs are windows of class "#32770"; controls are child windows of the classes
// "Button", "Edit", "Static", "ListBox" and "ComboBox", made from a dialog template
// (platform/ui/dialog_template.h) or by CreateWindowExA. Their user-data word (GWLP_USERDATA) is
// left to callers. A dialog is a top-level window owned by the window given as its owner; an
// owner given as a child window is replaced by its top-level ancestor, as Windows does, so
// GetParent of a message box opened from a page answers the sheet.
//
// Geometry. Dialog units become pixels with the base units of the face dialogs are drawn in
// (platform/ui/dialog_font.h: about 7.3 x 13, x * 7.3 / 4, y * 13 / 8), taken from it as Windows
// takes them from a dialog's font, so that texts fit their controls as they do there. The screen is 1024 x 768; a dialog's
// frame is 3 pixels wide and its caption 19 pixels high. Controls' rectangles are kept in their
// dialog's client coordinates; GetWindowRect gives screen coordinates.
//
// Threads. A dialog and its controls belong to the thread that made them; their procedures run
// there. The calls below may be made from any thread: those that act through messages (texts,
// checks, list contents) block until the window's thread handles them (platform/window's rule);
// state kept by this layer (rectangles, enabled, focus) is read and written under its lock.
//
// Masked edits (ES_PASSWORD). Their text is kept by the control in memory that is wiped when the
// text is replaced or the control is destroyed; it is given to this process's own calls
// (GetWindowTextA, GetDlgItemTextA) but never leaves the process through this layer: the
// snapshot, pictures and the driver's reads show a fixed placeholder, not even the length.
#ifndef PLATFORM_UI_UI_H_
#define PLATFORM_UI_UI_H_

#include <cstdint>

#include "platform/ui/dialog_template.h"
#include "platform/ui/styles.h"
#include "platform/window/window.h"

namespace platform {

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using INT_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DLGPROC = INT_PTR (*)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
};

struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};

inline WPARAM MAKEWPARAM(uint32_t low, uint32_t high) {
  return static_cast<WPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
inline LPARAM MAKELPARAM(uint32_t low, uint32_t high) {
  return static_cast<LPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
inline uint32_t LOWORD(uintptr_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
inline uint32_t HIWORD(uintptr_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }

// ---- Messages -----------------------------------------------------------------------------------
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_MEASUREITEM = 0x002C;
inline constexpr UINT WM_DELETEITEM = 0x002D;
inline constexpr UINT WM_COMPAREITEM = 0x0039;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT DM_GETDEFID = WM_USER + 0;
inline constexpr UINT DM_SETDEFID = WM_USER + 1;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr uint32_t DC_HASDEFID = 0x534B;  // high word of DM_GETDEFID's answer
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// WM_COMMAND notifications (high word of wParam; the low word is the control's id, lParam its
// window).
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t EN_CHANGE = 0x0300;
inline constexpr uint32_t LBN_SELCHANGE = 1;
inline constexpr uint32_t LBN_DBLCLK = 2;
inline constexpr uint32_t CBN_SELCHANGE = 1;

// Command ids of the standard buttons and answers of MessageBoxA.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDHELP = 9;
inline constexpr int IDC_STATIC = -1;

// ---- Control messages ---------------------------------------------------------------------------
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_SETSTYLE = 0x00F4;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;

inline constexpr UINT EM_LIMITTEXT = 0x00C5;
inline constexpr UINT EM_SETREADONLY = 0x00CF;
inline constexpr UINT EM_GETLIMITTEXT = 0x00D5;

inline constexpr UINT STM_SETIMAGE = 0x0172;
inline constexpr UINT STM_GETIMAGE = 0x0173;

inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_INSERTSTRING = 0x0181;
inline constexpr UINT LB_DELETESTRING = 0x0182;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_GETITEMDATA = 0x0199;
inline constexpr UINT LB_SETITEMDATA = 0x019A;
inline constexpr UINT LB_SETITEMHEIGHT = 0x01A0;
inline constexpr UINT LB_GETITEMHEIGHT = 0x01A1;
inline constexpr LRESULT LB_ERR = -1;

inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_DELETESTRING = 0x0144;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_INSERTSTRING = 0x014A;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr UINT CB_SETITEMHEIGHT = 0x0153;
inline constexpr UINT CB_GETITEMHEIGHT = 0x0154;
inline constexpr LRESULT CB_ERR = -1;

// List and combo boxes. A list with LBS_SORT (CBS_SORT) inserts LB_ADDSTRING's line in order:
// by text without case, or, when owner-drawn without LBS_HASSTRINGS, by asking the owner with
// WM_COMPAREITEM (the answer -1, 0 or 1 is the dialog procedure's return value). An owner-drawn
// list asks its owner for the line height with WM_MEASUREITEM when it is made and has its lines
// drawn with WM_DRAWITEM (draw.h) whenever the snapshot or a picture needs them; every line it
// removes (LB_DELETESTRING, LB_RESETCONTENT, the list's destruction) gives WM_DELETEITEM. LBN_
// and CBN_ notifications come only from input (the driver), not from the messages, as on
// Windows; LBN_ ones only with LBS_NOTIFY.
inline constexpr UINT ODT_LISTBOX = 2;
inline constexpr UINT ODT_COMBOBOX = 3;
inline constexpr UINT ODA_DRAWENTIRE = 0x1;
inline constexpr UINT ODS_SELECTED = 0x1;
inline constexpr UINT ODS_FOCUS = 0x10;

struct COMPAREITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  HWND hwndItem = nullptr;
  UINT itemID1 = 0;
  ULONG_PTR itemData1 = 0;
  UINT itemID2 = 0;
  ULONG_PTR itemData2 = 0;
  DWORD dwLocaleId = 0;
};

struct MEASUREITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  UINT itemID = 0;
  UINT itemWidth = 0;
  UINT itemHeight = 0;
  ULONG_PTR itemData = 0;
};

struct DELETEITEMSTRUCT {
  UINT CtlType = 0;
  UINT CtlID = 0;
  UINT itemID = 0;
  HWND hwndItem = nullptr;
  ULONG_PTR itemData = 0;
};

// ---- Dialogs ------------------------------------------------------------------------------------
// Makes a dialog from `tmpl` (our binary form), owned by `owner` (its top-level ancestor; null
// for none), with procedure `proc`; sends WM_INITDIALOG (wParam the first tab-stop control,
// lParam `param`; a TRUE answer puts the focus there), then shows it and runs its modal loop on
// the calling thread until EndDialog. The loop serves blocking sends made to this thread. The
// owner is disabled meanwhile and enabled again before the dialog is destroyed. Returns
// EndDialog's result; -1 (ERROR_INVALID_PARAMETER) for a template that cannot be read. A WM_QUIT
// taken by the loop ends the dialog with 0 and is posted again.
//
// The dialog's own procedure runs `proc` first; messages it leaves (FALSE) get the default
// handling: WM_CLOSE becomes WM_COMMAND IDCANCEL (unless a Cancel button exists and is
// disabled), DM_GETDEFID/DM_SETDEFID, WM_SETICON/WM_GETICON, the rest DefWindowProcA. A message
// `proc` handles (TRUE) answers what `proc` set with SetDlgMsgResult during it (Windows'
// DWLP_MSGRESULT), or else `proc`'s return value; WM_INITDIALOG and WM_COMPAREITEM always answer
// the return value, as on Windows.
INT_PTR DialogBoxIndirectParamA(void* instance, const DLGTEMPLATE* tmpl, HWND owner, DLGPROC proc,
                                LPARAM param);
// The same without the modal loop: the dialog stays until DestroyWindow. Visible when the
// template says WS_VISIBLE. Null (ERROR_INVALID_PARAMETER) for a bad template.
HWND CreateDialogIndirectParamA(void* instance, const DLGTEMPLATE* tmpl, HWND owner, DLGPROC proc,
                                LPARAM param);
// Ends a modal dialog with `result` (its modal call returns once the current message is done);
// a modeless dialog is hidden. May be called from any thread. FALSE for a window that is not a
// dialog of this layer.
BOOL EndDialog(HWND dialog, INT_PTR result);

// Sets the answer of the message the dialog's procedure is handling (SetWindowLongPtr with
// DWLP_MSGRESULT on Windows). REQUIRES: called from within that procedure.
BOOL SetDlgMsgResult(HWND dialog, LRESULT result);

// Dialog units to pixels (the dialog face's base units).
BOOL MapDialogRect(HWND dialog, RECT* rect);

// ---- Controls of a dialog -----------------------------------------------------------------------
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
UINT GetDlgItemTextA(HWND dialog, int id, char* buffer, int size);
BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and unchecks the other buttons with ids first..last.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);

// ---- Window state kept by this layer --------------------------------------------------------------
// Enables or disables input to a window; returns nonzero when it was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// The focus of the calling thread's windows (Windows keeps it per thread). SetFocus returns the
// previous focus; a window of another thread is refused (null).
HWND SetFocus(HWND hwnd);
HWND GetFocus();

BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
// Converts points from `from`'s client coordinates to `to`'s (null: the screen).
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
BOOL ScreenToClient(HWND hwnd, POINT* point);

inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-2));
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Moves and sizes a window (x, y in its parent's client coordinates for a child, the screen's
// for a top-level window). A dialog whose size changes is asked for WM_GETMINMAXINFO first (its
// minimum track size holds) and told WM_SIZE (SIZE_RESTORED, client width and height) after.
// HWND_TOPMOST / HWND_NOTOPMOST set the topmost mark unless SWP_NOZORDER.
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Nothing is painted here; accepted for the callers' sake.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);

// The desktop: a pseudo window whose rectangle is the screen.
HWND GetDesktopWindow();
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();

// The top-level window that `hwnd` is, or lies in (its own handle for a top-level window).
HWND GetTopLevelAncestor(HWND hwnd);

// The cursor, kept as a state (the snapshot shows a wait cursor).
inline constexpr uintptr_t kCursorArrow = 32512;
inline constexpr uintptr_t kCursorWait = 32514;
inline const char* const IDC_ARROW = reinterpret_cast<const char*>(kCursorArrow);
inline const char* const IDC_WAIT = reinterpret_cast<const char*>(kCursorWait);
HCURSOR LoadCursorA(void* instance, const char* name);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

// An icon resource (RT_ICON, an .ico file) of `module` (platform/loader; null: the program), as
// the handle WM_SETICON takes: it stays valid while the module is loaded and needs no release.
// Null (ERROR_RESOURCE_NAME_NOT_FOUND and the like) when there is none.
HICON LoadIconA(void* module, const char* name);

// ---- Message boxes ------------------------------------------------------------------------------
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_SYSTEMMODAL = 0x1000;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x200000;

// A message box: a modal "#32770" dialog (caption, default "Error"; the text as a static with
// id 0xFFFF; an icon static; the buttons of the type with their answer ids) run on the calling
// thread like DialogBoxIndirectParamA. Only whoever drives the user interface answers it. With
// MB_SYSTEMMODAL it is topmost. Returns the answer; 0 when it cannot be shown.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

}  // namespace platform

#endif  // PLATFORM_UI_UI_H_
