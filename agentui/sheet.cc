#include "agentui/sheet.h"

#include <algorithm>
#include <utility>

#include "platform/ui/dialog_template.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

constexpr int kIdApply = 0x3021;
constexpr int kIdHelp = 9;
constexpr int kIconId = 1172;
// Selects page `wparam` (for the viewer and tests, as the tab control would).
constexpr uint32_t kSelectPage = 0x0400 + 102;
// From a page to its sheet: modified (wparam 1) or not (0); Cancel becomes Close.
constexpr uint32_t kPageModified = 0x0400 + 103;
constexpr uint32_t kCancelToClose = 0x0400 + 104;
// Page area of the frame, in dialog units.
constexpr int16_t kPageWidth = 227;
constexpr int16_t kPageHeight = 215;

std::string FrameTemplate(const std::string& title) {
  platform::DialogTemplate t;
  t.style = platform::WS_POPUP | platform::WS_CAPTION | platform::WS_SYSMENU |
            platform::DS_MODALFRAME | platform::DS_SETFONT;
  t.cx = kPageWidth + 14;
  t.cy = kPageHeight + 34;
  t.caption = title;
  const int16_t y = kPageHeight + 14;
  auto button = [&](uint16_t id, int16_t x, const char* text, uint32_t style) {
    platform::DialogItemTemplate item;
    item.id = id;
    item.class_name = "Button";
    item.style = platform::WS_CHILD | platform::WS_VISIBLE | platform::WS_TABSTOP | style;
    item.x = x;
    item.y = y;
    item.cx = 50;
    item.cy = 14;
    item.text = text;
    t.items.push_back(item);
  };
  button(platform::IDOK, 7, "OK", platform::BS_DEFPUSHBUTTON);
  button(platform::IDCANCEL, 61, "Cancel", platform::BS_PUSHBUTTON);
  button(kIdApply, 115, "&Apply", platform::BS_PUSHBUTTON);
  button(kIdHelp, 169, "Help", platform::BS_PUSHBUTTON);
  return platform::EncodeDialogTemplate(t);
}

// The number of owner steps from `hwnd` to `sheet`; 0 when its owner chain does not reach it.
int OwnerDepth(HWND hwnd, HWND sheet) {
  int depth = 0;
  for (HWND w = platform::GetParent(hwnd); w != nullptr; w = platform::GetParent(w)) {
    ++depth;
    if (w == sheet) return depth;
    if (depth > 64) break;  // an owner loop cannot be a chain to the sheet
  }
  return 0;
}

struct CloseWalk {
  HWND sheet;
  std::vector<std::pair<int, HWND>> dialogs;  // depth, window
};

platform::BOOL CollectDialog(HWND hwnd, platform::LPARAM lparam) {
  CloseWalk* walk = reinterpret_cast<CloseWalk*>(lparam);
  char class_name[16] = {};
  platform::GetClassNameA(hwnd, class_name, sizeof(class_name));
  if (std::string(class_name) == "#32770" && hwnd != walk->sheet) {
    int depth = OwnerDepth(hwnd, walk->sheet);
    if (depth > 0) walk->dialogs.emplace_back(depth, hwnd);
  }
  return 1;
}

}  // namespace

struct CPluginPropertySheet::Run {
  CPluginPropertySheet* sheet;
  const WindowFunction* on_window;
  HWND window = nullptr;
  // Pages marked modified since the last successful Apply (the sheet's thread only).
  std::vector<CSheetPage*> modified;
};

// The sheet of a page is its window's parent; a page without a sheet (on a plain frame) tells
// nobody.
void CSheetPage::SetModified(bool changed) {
  HWND window = PageWindow();
  if (window == nullptr) return;
  platform::SendMessageA(platform::GetParent(window), kPageModified, changed ? 1 : 0,
                         reinterpret_cast<platform::LPARAM>(this));
}

void CSheetPage::CancelToClose() {
  HWND window = PageWindow();
  if (window == nullptr) return;
  platform::SendMessageA(platform::GetParent(window), kCancelToClose, 0, 0);
}

void CPluginPropertySheet::SetTitle(const std::string& title) {
  platform::MutexLock hold(&mu_);
  title_ = title;
}

void CPluginPropertySheet::SetIconModule(platform::HMODULE module) {
  platform::MutexLock hold(&mu_);
  icon_module_ = module;
}

void CPluginPropertySheet::AddPage(CSheetPage* page) {
  platform::MutexLock hold(&mu_);
  if (page == nullptr || std::find(pages_.begin(), pages_.end(), page) != pages_.end()) return;
  pages_.push_back(page);
}

void CPluginPropertySheet::RemovePage(CSheetPage* page) {
  platform::MutexLock hold(&mu_);
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
}

bool CPluginPropertySheet::HasPage(CSheetPage* page) {
  platform::MutexLock hold(&mu_);
  return std::find(pages_.begin(), pages_.end(), page) != pages_.end();
}

size_t CPluginPropertySheet::PageCount() {
  platform::MutexLock hold(&mu_);
  return pages_.size();
}

int CPluginPropertySheet::ActivePage() {
  platform::MutexLock hold(&mu_);
  return active_;
}

void CPluginPropertySheet::SelectPage(HWND sheet, int index) {
  platform::SendMessageA(sheet, kSelectPage, static_cast<platform::WPARAM>(index), 0);
}

intptr_t CPluginPropertySheet::DoModal(const WindowFunction& on_window) {
  std::string frame;
  {
    platform::MutexLock hold(&mu_);
    frame = FrameTemplate(title_);
    active_ = -1;
  }
  Run run{this, &on_window};
  intptr_t result = platform::DialogBoxIndirectParamA(
      nullptr, platform::AsDlgTemplate(frame), nullptr, &CPluginPropertySheet::DialogProc,
      reinterpret_cast<platform::LPARAM>(&run));
  // The pages' windows went with the sheet's.
  std::vector<CSheetPage*> pages;
  {
    platform::MutexLock hold(&mu_);
    pages = pages_;
    active_ = -1;
  }
  for (CSheetPage* page : pages) page->PageWindowDestroyed();
  return result;
}

std::vector<CSheetPage*> CPluginPropertySheet::Pages() {
  platform::MutexLock hold(&mu_);
  return pages_;
}

bool CPluginPropertySheet::ShowPage(Run* run, int index, bool ask) {
  std::vector<CSheetPage*> pages = Pages();
  if (index < 0 || index >= static_cast<int>(pages.size())) return false;
  const int shown = ActivePage();
  if (ask && shown >= 0 && shown < static_cast<int>(pages.size()) && shown != index &&
      pages[shown]->PageWindow() != nullptr && pages[shown]->OnKillActive() == 0) {
    return false;
  }
  for (int i = 0; i < static_cast<int>(pages.size()); ++i) {
    if (i != index && pages[i]->PageWindow() != nullptr) {
      platform::ShowWindow(pages[i]->PageWindow(), platform::SW_HIDE);
    }
  }
  CSheetPage* page = pages[index];
  // A page not shown before is made now and loads its values in its initialisation.
  HWND window = page->PageWindow();
  if (window == nullptr) window = page->CreatePageWindow(run->window);
  if (window != nullptr) {
    platform::ShowWindow(window, platform::SW_SHOW);
    page->OnSetActive();
  }
  // Help serves the page that has help.
  platform::EnableWindow(platform::GetDlgItem(run->window, kIdHelp),
                         (page->flags() & PSP_HASHELP) != 0);
  platform::MutexLock hold(&mu_);
  active_ = index;
  return true;
}

bool CPluginPropertySheet::Apply(Run* run) {
  std::vector<CSheetPage*> pages = Pages();
  const int shown = ActivePage();
  if (shown >= 0 && shown < static_cast<int>(pages.size()) &&
      pages[shown]->PageWindow() != nullptr && pages[shown]->OnKillActive() == 0) {
    return false;
  }
  for (int i = 0; i < static_cast<int>(pages.size()); ++i) {
    if (pages[i]->PageWindow() == nullptr) continue;
    if (pages[i]->OnApply() == 0) {
      ShowPage(run, i, false);
      return false;
    }
  }
  run->modified.clear();
  platform::EnableWindow(platform::GetDlgItem(run->window, kIdApply), 0);
  return true;
}

void CPluginPropertySheet::CloseEverything(HWND sheet) {
  CloseWalk walk{sheet, {}};
  platform::EnumWindows(&CollectDialog, reinterpret_cast<platform::LPARAM>(&walk));
  // Innermost first: each loop returns in the order its frames were entered.
  std::stable_sort(walk.dialogs.begin(), walk.dialogs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& dialog : walk.dialogs) platform::EndDialog(dialog.second, platform::IDCANCEL);
  platform::EndDialog(sheet, platform::IDCANCEL);
}

intptr_t CPluginPropertySheet::DialogProc(HWND hwnd, uint32_t message, uintptr_t wparam,
                                          intptr_t lparam) {
  Run* run = reinterpret_cast<Run*>(platform::GetWindowLongPtrA(hwnd, platform::GWLP_USERDATA));
  switch (message) {
    case platform::WM_INITDIALOG: {
      run = reinterpret_cast<Run*>(lparam);
      platform::SetWindowLongPtrA(hwnd, platform::GWLP_USERDATA, lparam);
      run->window = hwnd;
      platform::HMODULE icon_module;
      {
        platform::MutexLock hold(&run->sheet->mu_);
        icon_module = run->sheet->icon_module_;
      }
      if (icon_module != nullptr) {
        platform::HICON icon = platform::LoadIconA(icon_module, platform::MAKEINTRESOURCEA(kIconId));
        if (icon != nullptr) {
          // The same picture large and small.
          platform::SendMessageA(hwnd, platform::WM_SETICON, 1, reinterpret_cast<intptr_t>(icon));
          platform::SendMessageA(hwnd, platform::WM_SETICON, 0, reinterpret_cast<intptr_t>(icon));
        }
      }
      // Apply waits for a change.
      platform::EnableWindow(platform::GetDlgItem(hwnd, kIdApply), 0);
      run->sheet->ShowPage(run, 0, false);
      (*run->on_window)(hwnd);
      return 0;
    }
    case WM_POLICY_REFRESH: {
      if (run == nullptr) return 0;
      std::vector<CSheetPage*> pages;
      {
        platform::MutexLock hold(&run->sheet->mu_);
        pages = run->sheet->pages_;
      }
      for (CSheetPage* page : pages) {
        if (page->PageWindow() != nullptr) page->LoadFromPolicy(0);
      }
      return 1;
    }
    case WM_CLOSE_SHEET:
      if (run != nullptr) run->sheet->CloseEverything(hwnd);
      return 1;
    case kSelectPage:
      if (run != nullptr) run->sheet->ShowPage(run, static_cast<int>(wparam), true);
      return 1;
    case kPageModified: {
      if (run == nullptr) return 0;
      CSheetPage* page = reinterpret_cast<CSheetPage*>(lparam);
      auto& modified = run->modified;
      modified.erase(std::remove(modified.begin(), modified.end(), page), modified.end());
      if (wparam != 0) modified.push_back(page);
      platform::EnableWindow(platform::GetDlgItem(hwnd, kIdApply), !modified.empty());
      return 1;
    }
    case kCancelToClose:
      platform::SetWindowTextA(platform::GetDlgItem(hwnd, platform::IDCANCEL), "Close");
      return 1;
    case platform::WM_COMMAND: {
      const int id = static_cast<int>(platform::LOWORD(wparam));
      if (run == nullptr) return 0;
      if (id == platform::IDOK) {
        // OK is Apply and then the end; a page that refuses keeps the sheet open.
        if (run->sheet->Apply(run)) platform::EndDialog(hwnd, id);
        return 1;
      }
      if (id == platform::IDCANCEL) {
        platform::EndDialog(hwnd, id);
        return 1;
      }
      if (id == kIdApply) {
        run->sheet->Apply(run);
        return 1;
      }
      if (id == kIdHelp) {
        std::vector<CSheetPage*> pages = run->sheet->Pages();
        const int shown = run->sheet->ActivePage();
        if (shown >= 0 && shown < static_cast<int>(pages.size()) &&
            pages[shown]->PageWindow() != nullptr) {
          platform::SendMessageA(pages[shown]->PageWindow(), platform::WM_COMMAND, kIdHelp, 0);
        }
        return 1;
      }
      return 0;
    }
    case platform::WM_DESTROY:
      if (run != nullptr) (*run->on_window)(nullptr);
      return 0;
    default:
      return 0;
  }
}

}  // namespace agentui
