#include "agentui/sheet.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

constexpr int kIconId = 1172;
// Asked on the sheet's thread: the index of the page shown.
constexpr uint32_t kQueryActivePage = 0x0400 + 105;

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

void CPluginPropertySheet::SetIconModule(platform::HMODULE module) {
  platform::MutexLock hold(&mu_);
  icon_module_ = module;
}

int CPluginPropertySheet::ActivePage() {
  HWND window;
  {
    platform::MutexLock hold(&mu_);
    window = window_;
  }
  if (window == nullptr) return -1;
  // Answered on the sheet's thread, which owns the sheet's state; a window gone answers 0, and
  // then the sheet is closed.
  const platform::LRESULT answer = platform::SendMessageA(window, kQueryActivePage, 0, 0);
  return answer > 0 ? static_cast<int>(answer - 1) : -1;
}

void CPluginPropertySheet::SelectPage(HWND sheet, int index) {
  platform::SendMessageA(sheet, kSelectPage, static_cast<platform::WPARAM>(index), 0);
}

intptr_t CPluginPropertySheet::DoModal(const WindowFunction& on_window) {
  on_window_ = &on_window;
  // Each run starts on the first page, whichever the last one ended on.
  SetActivePage(0);
  const intptr_t result = platform::CPropertySheet::DoModal();
  on_window_ = nullptr;
  return result;
}

platform::BOOL CPluginPropertySheet::OnInitDialog() {
  platform::CPropertySheet::OnInitDialog();
  // Modeless once initialised: the title bar's close destroys the sheet, which ends its thread.
  SetModelessAfterInit();
  const HWND hwnd = GetSafeHwnd();
  platform::HMODULE icon_module;
  {
    platform::MutexLock hold(&mu_);
    icon_module = icon_module_;
  }
  if (icon_module != nullptr) {
    platform::HICON icon = platform::LoadIconA(icon_module, platform::MAKEINTRESOURCEA(kIconId));
    if (icon != nullptr) {
      // The same picture large and small.
      platform::SendMessageA(hwnd, platform::WM_SETICON, 1, reinterpret_cast<intptr_t>(icon));
      platform::SendMessageA(hwnd, platform::WM_SETICON, 0, reinterpret_cast<intptr_t>(icon));
    }
  }
  {
    platform::MutexLock hold(&mu_);
    window_ = hwnd;
  }
  if (on_window_ != nullptr) (*on_window_)(hwnd);
  return 1;
}

void CPluginPropertySheet::CloseEverything(HWND sheet) {
  CloseWalk walk{sheet, {}};
  platform::EnumWindows(&CollectDialog, reinterpret_cast<platform::LPARAM>(&walk));
  // Innermost first: each loop returns in the order its frames were entered.
  std::stable_sort(walk.dialogs.begin(), walk.dialogs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& dialog : walk.dialogs) platform::EndDialog(dialog.second, platform::IDCANCEL);
  EndDialog(platform::IDCANCEL);
}

platform::BOOL CPluginPropertySheet::OnMessage(platform::UINT message, platform::WPARAM,
                                               platform::LPARAM, platform::LRESULT* result) {
  switch (message) {
    case WM_POLICY_REFRESH:
      for (int i = 0; i < GetPageCount(); ++i) {
        CSheetPage* page = static_cast<CSheetPage*>(GetPage(i));
        if (page->PageWindow() != nullptr) page->LoadFromPolicy(0);
      }
      *result = 1;
      return 1;
    case WM_CLOSE_SHEET:
      CloseEverything(GetSafeHwnd());
      *result = 1;
      return 1;
    case kQueryActivePage:
      *result = GetActiveIndex() + 1;
      return 1;
    case platform::WM_DESTROY: {
      {
        platform::MutexLock hold(&mu_);
        window_ = nullptr;
      }
      if (on_window_ != nullptr) (*on_window_)(nullptr);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace agentui
