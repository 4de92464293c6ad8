// Linux stand-ins for the system dialogs that the suite's user interface opens: the file-open
// dialog and the folder browser, as "#32770" dialogs of this layer over the files layer's Windows
// paths (platform/files), answered by whoever drives the user interface (inspect.h); and WinHelpA,
// which has no viewer here and records the last request instead.
//
// File-open dialog (controls, as the driver reaches them): edit 1152 the file name (a name in
// the folder shown, or a full Windows path), list 1120 the files of the folder that match the
// chosen type, combo 1136 the types of the filter, static 1088 the folder, check box 1040
// "Read only" (hidden with OFN_HIDEREADONLY), OK, Cancel, and Help 1038 (shown with
// OFN_SHOWHELP). Choosing a line of 1120 puts its name into 1152; double-clicking it is OK.
//
// Folder browser: static 1002 the title, edit 1000 the folder (a full Windows path, "C:\" at
// first), list 1001 its subfolders (double-clicking one opens it), OK and Cancel.
//
// Neither dialog changes anything but the caller's record: there is no process-wide current
// directory here, so the current directory stays as it was (OFN_NOCHANGEDIR holds always).
#ifndef PLATFORM_UI_COMMON_DIALOGS_H_
#define PLATFORM_UI_COMMON_DIALOGS_H_

#include <string>

#include "platform/ui/ui.h"

namespace platform {

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
inline constexpr DWORD OFN_SHOWHELP = 0x00000010;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr DWORD OFN_EXPLORER = 0x00080000;
inline constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

struct OPENFILENAMEA {
  DWORD lStructSize = 0;
  HWND hwndOwner = nullptr;
  void* hInstance = nullptr;
  // Pairs of NUL-terminated texts (description, patterns separated by ';'), ended by an empty one.
  const char* lpstrFilter = nullptr;
  char* lpstrCustomFilter = nullptr;
  DWORD nMaxCustFilter = 0;
  DWORD nFilterIndex = 0;  // 1-based; 0 is the first
  char* lpstrFile = nullptr;  // in: the proposed name; out: the full Windows path chosen
  DWORD nMaxFile = 0;
  char* lpstrFileTitle = nullptr;
  DWORD nMaxFileTitle = 0;
  const char* lpstrInitialDir = nullptr;  // a Windows folder; "C:\" when none
  const char* lpstrTitle = nullptr;       // "Open" when none
  DWORD Flags = 0;
  uint16_t nFileOffset = 0;
  uint16_t nFileExtension = 0;
  const char* lpstrDefExt = nullptr;  // appended when the name has no extension ("bpf", "*.bpf")
};

// Runs the file-open dialog modally on the calling thread. TRUE with the chosen path; FALSE when
// cancelled, or when the path does not fit (CommDlgExtendedError: FNERR_BUFFERTOOSMALL). With
// OFN_FILEMUSTEXIST a name that is not an existing file gets a message box and the dialog stays.
BOOL GetOpenFileNameA(OPENFILENAMEA* ofn);
// The reason of the calling thread's last FALSE from GetOpenFileNameA (0: cancelled).
DWORD CommDlgExtendedError();

// The folder browser. The answer is an item list: a folder, freed with CoTaskMemFree.
struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
struct BROWSEINFOA {
  HWND hwndOwner = nullptr;
  LPITEMIDLIST pidlRoot = nullptr;  // not used: every mapped drive can be browsed
  char* pszDisplayName = nullptr;   // out: the chosen folder's name (MAX_PATH bytes)
  const char* lpszTitle = nullptr;
  UINT ulFlags = 0;
  void* lpfn = nullptr;
  LPARAM lParam = 0;
  int iImage = 0;
};
inline constexpr int MAX_PATH = 260;

// Null when cancelled. With OK the folder must exist (otherwise the dialog stays).
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);
// The folder's Windows path into `path` (MAX_PATH bytes). FALSE for an unknown item list.
BOOL SHGetPathFromIDListA(LPITEMIDLIST item, char* path);
void CoTaskMemFree(void* memory);

// ---- Help ---------------------------------------------------------------------------------------
inline constexpr UINT HELP_CONTEXT = 0x0001;
inline constexpr UINT HELP_QUIT = 0x0002;
inline constexpr UINT HELP_CONTENTS = 0x0003;
inline constexpr UINT HELP_FINDER = 0x000B;

// Records the request (there is no help viewer here) and returns TRUE.
BOOL WinHelpA(HWND window, const char* help_file, UINT command, ULONG_PTR data);

struct WinHelpRequest {
  HWND window = nullptr;
  std::string file;
  UINT command = 0;
  ULONG_PTR data = 0;
  int count = 0;  // requests made by this process so far
};
// The last request of this process; false when none was made.
bool LastWinHelpRequest(WinHelpRequest* request);

}  // namespace platform

#endif  // PLATFORM_UI_COMMON_DIALOGS_H_
