// The system dialog stand-ins and WinHelpA. Map:
//   1. helpers over the files layer
//   2. the file-open dialog
//   3. the folder browser
//   4. WinHelpA
#include "platform/ui/common_dialogs.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/ui/ui_internal.h"

namespace platform {

using namespace ui_internal;

namespace {

// ---- 1. Helpers ---------------------------------------------------------------------------------
std::string WithSeparator(std::string folder) {
  // A trail byte equal to the backslash does not count as a separator. "C:\" stays as it is and
  // "C:\docs" becomes "C:\docs\".
  text::AppendSeparator(&folder, '\\');
  return folder;
}

// A colon anywhere or a leading double backslash makes a path absolute. A plain byte search is
// enough for the colon, because Shift-JIS trail bytes start at 0x40, above it.
bool IsAbsolute(const std::string& path) {
  return path.find(':') != std::string::npos || path.rfind("\\\\", 0) == 0;
}

std::string ControlText(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return "";
  int n = GetWindowTextLengthA(control);
  // One byte more than the text, for the NUL; the resize then cuts the string to the length really
  // copied.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  s.resize(static_cast<size_t>(GetWindowTextA(control, s.data(), n + 1)));
  return s;
}

// The names in `folder` matching any of the ';'-separated patterns, directories or files.
std::vector<std::string> List(const std::string& folder, const std::string& patterns,
                              bool directories) {
  // The set sorts the names and drops repeats, so a file that matches two patterns, such as a.txt
  // with "*.txt;a*", is listed once. Names that differ only in ASCII case also count as one.
  std::set<std::string, text::LessNoCase> names;
  size_t start = 0;
  // The bound includes size() so that the last pattern, which has no ';' after it, is handled like
  // the others. Empty pieces, as in "*.txt;;*.doc", are skipped.
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(start, end - start);
    start = end + 1;
    if (pattern.empty()) continue;
    files::WIN32_FIND_DATA data;
    files::FindHandle find = files::FindFirstFile(WithSeparator(folder) + pattern, &data);
    if (find == files::INVALID_FIND_HANDLE) continue;
    do {
      const bool is_dir = (data.dwFileAttributes & files::FILE_ATTRIBUTE_DIRECTORY) != 0;
      // The "." and ".." entries are dropped, so the folder browser offers no way up in its list.
      if (is_dir == directories && data.cFileName != "." && data.cFileName != "..") {
        names.insert(data.cFileName);
      }
    } while (files::FindNextFile(find, &data));
    files::FindClose(find);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void Fill(HWND dialog, int id, const std::vector<std::string>& lines) {
  SendDlgItemMessageA(dialog, id, LB_RESETCONTENT, 0, 0);
  for (const std::string& line : lines) {
    SendDlgItemMessageA(dialog, id, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  }
}

// Adds the styles that each control here needs, so the templates below state only what differs.
DialogItemTemplate Item(int id, const char* cls, uint32_t style, int x, int y, int cx, int cy,
                        const char* label = "") {
  DialogItemTemplate item;
  item.id = static_cast<uint16_t>(id);
  item.class_name = cls;
  item.style = style | WS_CHILD | WS_VISIBLE;
  item.x = static_cast<int16_t>(x);
  item.y = static_cast<int16_t>(y);
  item.cx = static_cast<int16_t>(cx);
  item.cy = static_cast<int16_t>(cy);
  item.text = label;
  return item;
}

// Kept per thread, so CommDlgExtendedError has to be called on the thread that ran the dialog.
thread_local DWORD t_dialog_error = 0;

// ---- 2. The file-open dialog --------------------------------------------------------------------
struct OpenState {
  OPENFILENAMEA* ofn = nullptr;
  // Set once from the initial directory; the dialog never changes it, and relative names are
  // resolved against it.
  std::string folder;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
};

// The combo box index is used directly as an index into filters, which works because the entries
// were added in that order and the box has no sort style. Without a selection the index is
// negative and "*.*" applies.
void RefreshFiles(HWND dialog, OpenState* state) {
  int type = static_cast<int>(SendDlgItemMessageA(dialog, 1136, CB_GETCURSEL, 0, 0));
  std::string patterns = "*.*";
  if (type >= 0 && type < static_cast<int>(state->filters.size())) {
    patterns = state->filters[type].second;
  }
  Fill(dialog, 1120, List(state->folder, patterns, false));
}

INT_PTR OpenProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // The WM_INITDIALOG parameter supplies the state for the later messages. Each thread has its own
  // pointer, so dialogs on different threads do not mix.
  static thread_local OpenState* state = nullptr;
  if (message == WM_INITDIALOG) {
    state = reinterpret_cast<OpenState*>(lparam);
    OPENFILENAMEA* ofn = state->ofn;
    for (const auto& [description, patterns] : state->filters) {
      SendDlgItemMessageA(dialog, 1136, CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(description.c_str()));
    }
    // nFilterIndex counts from 1, so 2 selects entry 1; 0 falls back to the first entry.
    const int index = ofn->nFilterIndex > 0 ? static_cast<int>(ofn->nFilterIndex) - 1 : 0;
    SendDlgItemMessageA(dialog, 1136, CB_SETCURSEL, index, 0);
    SetDlgItemTextA(dialog, 1088, state->folder.c_str());
    SetDlgItemTextA(dialog, 1152, ofn->lpstrFile != nullptr ? ofn->lpstrFile : "");
    if ((ofn->Flags & OFN_HIDEREADONLY) != 0) ShowWindow(GetDlgItem(dialog, 1040), SW_HIDE);
    if ((ofn->Flags & OFN_SHOWHELP) == 0) ShowWindow(GetDlgItem(dialog, 1038), SW_HIDE);
    RefreshFiles(dialog, state);
    return TRUE;
  }
  if (message != WM_COMMAND || state == nullptr) return FALSE;
  const int id = static_cast<int>(LOWORD(wparam));
  const uint32_t code = HIWORD(wparam);
  if (id == 1136 && code == CBN_SELCHANGE) {
    RefreshFiles(dialog, state);
    return TRUE;
  }
  if (id == 1120 && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
    HWND list = GetDlgItem(dialog, 1120);
    int sel = static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0));
    if (sel >= 0) {
      // LB_GETTEXTLEN leaves out the NUL that LB_GETTEXT writes, hence the extra byte.
      std::string name(static_cast<size_t>(SendMessageA(list, LB_GETTEXTLEN, sel, 0)) + 1, '\0');
      SendMessageA(list, LB_GETTEXT, sel, reinterpret_cast<LPARAM>(name.data()));
      SetDlgItemTextA(dialog, 1152, name.c_str());
    }
    // A double click goes through the OK command, after the name field has been filled, so it
    // meets the same checks as a typed name.
    if (code == LBN_DBLCLK) SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return TRUE;
  }
  if (id == IDCANCEL) {
    // Zero tells the caller that the user cancelled, as opposed to the dialog having failed.
    t_dialog_error = 0;
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  if (id != IDOK) return FALSE;
  OPENFILENAMEA* ofn = state->ofn;
  std::string name = ControlText(dialog, 1152);
  // OK with an empty name does nothing and the dialog stays open.
  if (name.empty()) return TRUE;
  std::string path = IsAbsolute(name) ? name : WithSeparator(state->folder) + name;
  const size_t leaf = text::FindLastChar(path, '\\') == std::string::npos
                          ? 0
                          : text::FindLastChar(path, '\\') + 1;
  // The default extension is added only when the last path component has no dot; a dot in a folder
  // name does not count. With "txt", "C:\a.b\notes" becomes "C:\a.b\notes.txt".
  if (ofn->lpstrDefExt != nullptr && *ofn->lpstrDefExt != '\0' &&
      text::FindChar(path.substr(leaf), '.') == std::string::npos) {
    // Leading stars and dots are stripped, so "*.txt" and ".txt" both give "txt", while "*.*"
    // leaves nothing and no extension is added.
    std::string ext = ofn->lpstrDefExt;
    while (!ext.empty() && (ext[0] == '*' || ext[0] == '.')) ext.erase(0, 1);
    if (!ext.empty()) path += "." + ext;
  }
  const uint32_t attributes = files::GetFileAttributes(path);
  const bool is_file = attributes != files::INVALID_FILE_ATTRIBUTES &&
                       (attributes & files::FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A directory counts as not found too. The dialog stays open after the message so that the name
  // can be corrected.
  if ((ofn->Flags & OFN_FILEMUSTEXIST) != 0 && !is_file) {
    MessageBoxA(dialog,
                (path + "\nFile not found.\nPlease verify the correct file name was given.")
                    .c_str(),
                ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : "Open",
                MB_OK | MB_ICONEXCLAMATION);
    return TRUE;
  }
  // The buffer must hold the path and its NUL: 13 characters need nMaxFile of at least 14. The
  // dialog ends as if cancelled, and the error code tells the caller why.
  if (ofn->lpstrFile == nullptr || path.size() + 1 > ofn->nMaxFile) {
    t_dialog_error = FNERR_BUFFERTOOSMALL;
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  // Without a backslash, npos + 1 wraps round to 0, the start of the path.
  ofn->nFileOffset = static_cast<uint16_t>(text::FindLastChar(path, '\\') + 1);
  // For "C:\docs\a.txt" the file offset is 8, the dot is at 9 and the extension offset is 10. In
  // "C:\a.b\file" the dot at 4 lies before the file offset 7, so the extension offset is 0.
  const size_t dot = text::FindLastChar(path, '.');
  ofn->nFileExtension =
      static_cast<uint16_t>(dot != std::string::npos && dot >= ofn->nFileOffset ? dot + 1 : 0);
  if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
    std::string title = path.substr(ofn->nFileOffset);
    // A title that is too long is cut to leave room for the NUL; unlike the path, this is not an
    // error.
    size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
    std::memcpy(ofn->lpstrFileTitle, title.data(), n);
    ofn->lpstrFileTitle[n] = '\0';
  }
  t_dialog_error = 0;
  EndDialog(dialog, IDOK);
  return TRUE;
}

// ---- 3. The folder browser ----------------------------------------------------------------------
Mutex g_items_mu;
// Holds the items handed out and not yet freed. A pointer is looked up here before it is
// dereferenced or deleted, so a foreign or already freed one is turned away. The set itself is
// never destroyed.
std::set<ITEMIDLIST*>* const g_items PT_GUARDED_BY(g_items_mu) = new std::set<ITEMIDLIST*>();

struct BrowseState {
  BROWSEINFOA* info = nullptr;
  std::string chosen;
};

// The edit field 1000 holds the current folder; the list is rebuilt from whatever it contains.
void RefreshFolders(HWND dialog) {
  Fill(dialog, 1001, List(ControlText(dialog, 1000), "*", true));
}

// Navigation lives in the edit field: a double click appends the chosen name and reloads the list,
// and OK takes the field's text. A single click in the list therefore does not change the result.
INT_PTR BrowseProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  static thread_local BrowseState* state = nullptr;
  if (message == WM_INITDIALOG) {
    state = reinterpret_cast<BrowseState*>(lparam);
    SetDlgItemTextA(dialog, 1002,
                    state->info->lpszTitle != nullptr ? state->info->lpszTitle : "");
    SetDlgItemTextA(dialog, 1000, "C:\\");
    RefreshFolders(dialog);
    return TRUE;
  }
  if (message != WM_COMMAND || state == nullptr) return FALSE;
  const int id = static_cast<int>(LOWORD(wparam));
  if (id == 1001 && HIWORD(wparam) == LBN_DBLCLK) {
    HWND list = GetDlgItem(dialog, 1001);
    int sel = static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0));
    if (sel >= 0) {
      std::string name(static_cast<size_t>(SendMessageA(list, LB_GETTEXTLEN, sel, 0)) + 1, '\0');
      SendMessageA(list, LB_GETTEXT, sel, reinterpret_cast<LPARAM>(name.data()));
      // Drops the NUL that LB_GETTEXT wrote, which would otherwise be counted when the name is
      // appended to the path.
      name.resize(std::strlen(name.c_str()));
      SetDlgItemTextA(dialog, 1000, (WithSeparator(ControlText(dialog, 1000)) + name).c_str());
      RefreshFolders(dialog);
    }
    return TRUE;
  }
  if (id == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  if (id != IDOK) return FALSE;
  std::string folder = ControlText(dialog, 1000);
  const uint32_t attributes = files::GetFileAttributes(folder);
  if (folder.empty() || attributes == files::INVALID_FILE_ATTRIBUTES ||
      (attributes & files::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return TRUE;  // stays open, as the shell's browser offers only folders
  }
  state->chosen = folder;
  EndDialog(dialog, IDOK);
  return TRUE;
}

// ---- 4. WinHelpA --------------------------------------------------------------------------------
Mutex g_help_mu;
// A count of 0 means that no help request has been made yet.
WinHelpRequest* const g_help PT_GUARDED_BY(g_help_mu) = new WinHelpRequest();

}  // namespace

struct ITEMIDLIST {
  std::string path;
};

// Builds the dialog from a template, runs it modally and lets OpenProc write the results into the
// caller's structure. FALSE covers cancelling as well as failure; CommDlgExtendedError separates
// out a path buffer that is too small.
BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) {
  t_dialog_error = 0;
  if (ofn == nullptr) return FALSE;
  OpenState state;
  state.ofn = ofn;
  state.folder = ofn->lpstrInitialDir != nullptr && *ofn->lpstrInitialDir != '\0'
                     ? ofn->lpstrInitialDir
                     : "C:\\";
  // The filter is a run of NUL-terminated pairs closed by an empty string: "Text\0*.txt\0\0" gives
  // one pair. Each step passes the text and its NUL, here 5 bytes for "Text" and 6 for "*.txt".
  for (const char* p = ofn->lpstrFilter; p != nullptr && *p != '\0';) {
    std::string description = p;
    p += description.size() + 1;
    std::string patterns = p;
    p += patterns.size() + 1;
    state.filters.emplace_back(description, patterns.empty() ? "*.*" : patterns);
    // An empty pattern is taken as the closing NUL of the whole list, so reading on could run past
    // its end.
    if (patterns.empty()) break;
  }
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  // The caption is UTF-8 whereas the caller's title is in the ANSI code page.
  text::AnsiToUtf8(ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : "Open", &t.caption);
  t.cx = 280;
  t.cy = 150;
  t.items = {
      Item(1090, "Static", SS_LEFT, 7, 6, 90, 9, "File &name:"),
      Item(1152, "Edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 16, 130, 12),
      Item(1120, "ListBox", LBS_SORT | LBS_NOTIFY | LBS_HASSTRINGS | WS_VSCROLL | WS_BORDER |
                                WS_TABSTOP,
           7, 32, 130, 80),
      Item(1091, "Static", SS_LEFT, 145, 6, 70, 9, "Folder:"),
      Item(1088, "Static", SS_LEFT, 145, 16, 70, 24),
      Item(1089, "Static", SS_LEFT, 7, 114, 90, 9, "List files of &type:"),
      Item(1136, "ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 7, 124, 130, 60),
      Item(1040, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, 145, 124, 60, 10, "&Read only"),
      Item(IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 223, 6, 50, 14, "OK"),
      Item(IDCANCEL, "Button", BS_PUSHBUTTON | WS_TABSTOP, 223, 24, 50, 14, "Cancel"),
      Item(1038, "Button", BS_PUSHBUTTON | WS_TABSTOP, 223, 46, 50, 14, "&Help"),
  };
  HWND owner = ofn->hwndOwner != nullptr ? GetTopLevelAncestor(ofn->hwndOwner) : nullptr;
  // The dialog keeps a pointer to the local state, which is valid because RunModal returns only
  // when the dialog is over.
  HWND dialog = MakeDialog(ofn->hInstance, t, owner, OpenProc, reinterpret_cast<LPARAM>(&state),
                           true, Role::kFileOpen);
  if (dialog == nullptr) return FALSE;
  return RunModal(dialog, owner) == IDOK ? TRUE : FALSE;
}

DWORD CommDlgExtendedError() { return t_dialog_error; }

// Returns an item that the caller frees with CoTaskMemFree, or null when the dialog was cancelled
// or could not be made.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info) {
  if (info == nullptr) return nullptr;
  BrowseState state;
  state.info = info;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  t.caption = "Browse for Folder";
  t.cx = 220;
  t.cy = 160;
  t.items = {
      Item(1002, "Static", SS_LEFT, 7, 6, 206, 18),
      Item(1000, "Edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 26, 206, 12),
      Item(1001, "ListBox", LBS_SORT | LBS_NOTIFY | LBS_HASSTRINGS | WS_VSCROLL | WS_BORDER |
                                WS_TABSTOP,
           7, 42, 206, 90),
      Item(IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 107, 139, 50, 14, "OK"),
      Item(IDCANCEL, "Button", BS_PUSHBUTTON | WS_TABSTOP, 163, 139, 50, 14, "Cancel"),
  };
  HWND owner = info->hwndOwner != nullptr ? GetTopLevelAncestor(info->hwndOwner) : nullptr;
  HWND dialog = MakeDialog(nullptr, t, owner, BrowseProc, reinterpret_cast<LPARAM>(&state), true,
                           Role::kFolderBrowser);
  if (dialog == nullptr || RunModal(dialog, owner) != IDOK) return nullptr;
  if (info->pszDisplayName != nullptr) {
    // The display name is the last component: "C:\docs\" loses its trailing backslash and gives
    // "docs". The length test keeps the root "C:\" whole; nothing follows its backslash, so the
    // full text serves as the name.
    std::string folder = state.chosen;
    while (folder.size() > 3 && text::EndsWithChar(folder, '\\')) folder.pop_back();
    const size_t slash = text::FindLastChar(folder, '\\');
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (name.empty()) name = folder;
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(info->pszDisplayName, name.data(), n);
    info->pszDisplayName[n] = '\0';
  }
  auto* item = new ITEMIDLIST{state.chosen};
  MutexLock l(&g_items_mu);
  g_items->insert(item);
  return item;
}

// The caller's buffer must hold MAX_PATH bytes. An unknown item, or a path that would not fit with
// its NUL, gives an empty string and FALSE.
BOOL SHGetPathFromIDListA(LPITEMIDLIST item, char* path) {
  if (path == nullptr) return FALSE;
  MutexLock l(&g_items_mu);
  // The lookup comes first, so an unknown pointer is never dereferenced. The lock is held through
  // the copy so that CoTaskMemFree cannot delete the item meanwhile.
  if (g_items->count(item) == 0 || item->path.size() >= static_cast<size_t>(MAX_PATH)) {
    path[0] = '\0';
    return FALSE;
  }
  std::memcpy(path, item->path.c_str(), item->path.size() + 1);
  return TRUE;
}

void CoTaskMemFree(void* memory) {
  auto* item = static_cast<ITEMIDLIST*>(memory);
  {
    MutexLock l(&g_items_mu);
    // Erasing under the lock lets only one caller go on to the delete. Null and pointers not
    // handed out by SHBrowseForFolderA are ignored.
    if (g_items->erase(item) == 0) return;
  }
  delete item;
}

// Starts no viewer: it records the request, replacing the previous one, and reports success. The
// count rises with each call, so two identical requests can be told apart.
BOOL WinHelpA(HWND window, const char* help_file, UINT command, ULONG_PTR data) {
  MutexLock l(&g_help_mu);
  g_help->window = window;
  g_help->file = help_file != nullptr ? help_file : "";
  g_help->command = command;
  g_help->data = data;
  g_help->count++;
  return TRUE;
}

bool LastWinHelpRequest(WinHelpRequest* request) {
  MutexLock l(&g_help_mu);
  // Leaves the caller's structure untouched when there is nothing to report.
  if (g_help->count == 0) return false;
  *request = *g_help;
  return true;
}

}  // namespace platform
