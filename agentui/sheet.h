// The agent's property dialog: a property sheet of the dialog layer on a thread of its own.
//
// CPluginPropertySheet runs modally on the thread that calls DoModal; once initialised it counts
// as modeless, so the title bar's close destroys it and ends that run. It is reached from other
// threads only through blocking window messages: WM_POLICY_REFRESH (a pump thread of the module
// client; every page whose window exists reloads), WM_CLOSE_SHEET (the plug-in's stop: every
// dialog whose owner chain reaches the sheet is cancelled, innermost first, then the sheet's own
// loop ends, so that every loop on the thread returns normally and the frames that opened them
// finish their work, wiping what they hold) and kSelectPage (a page chosen as its tab would be).
#ifndef AGENTUI_SHEET_H_
#define AGENTUI_SHEET_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/loader/loader.h"
#include "platform/ui/sheet.h"
#include "platform/window/window.h"

namespace agentui {

inline constexpr uint32_t WM_POLICY_REFRESH = 0x0400 + 200;   // 1224
inline constexpr uint32_t WM_CLOSE_SHEET = 0x0400 + 1001;     // 2025
// Shows page `wparam`, as its tab would (the manager's pictures and tests).
inline constexpr uint32_t kSelectPage = platform::PSM_SETCURSEL;  // WM_USER + 102
inline constexpr uint32_t PSP_HASHELP = platform::PSP_HASHELP;

// A page of the agent's sheet: a page of the dialog layer that reloads from the policy.
class CSheetPage : public platform::CPropertyPage {
 public:
  virtual void LoadFromPolicy(int initial) = 0;
  // The page's window while it exists.
  platform::HWND PageWindow() const { return m_hWnd; }
  uint32_t flags() const { return m_psp.dwFlags; }
  void AddFlags(uint32_t flags) { m_psp.dwFlags |= flags; }
};

class CPluginPropertySheet : public platform::CPropertySheet {
 public:
  // Told the sheet's window when it exists and null just before it goes.
  using WindowFunction = std::function<void(platform::HWND)>;

  CPluginPropertySheet() = default;

  void SetTitle(const std::string& title) { platform::CPropertySheet::SetTitle(title.c_str()); }
  // The icon resource 1172 of this module is the sheet's icon.
  void SetIconModule(platform::HMODULE module);
  // A page is added once; a page already present is not added again. Pages are added and removed
  // only while no sheet runs.
  void AddPage(CSheetPage* page) { platform::CPropertySheet::AddPage(page); }
  void RemovePage(CSheetPage* page) { platform::CPropertySheet::RemovePage(page); }
  bool HasPage(CSheetPage* page) const { return GetPageIndex(page) >= 0; }
  size_t PageCount() const { return static_cast<size_t>(GetPageCount()); }

  // Shows the sheet on its first page and runs its loop on the calling thread until the sheet is
  // closed (title bar, OK, Cancel, or WM_CLOSE_SHEET). Returns the loop's result.
  intptr_t DoModal(const WindowFunction& on_window);

  // The index of the page shown (-1 while the sheet is closed), from any thread.
  int ActivePage();
  // Shows page `index` of the sheet whose window is `sheet`, as its tab would (from any thread):
  // the page shown is asked to leave first.
  static void SelectPage(platform::HWND sheet, int index);

  platform::BOOL OnInitDialog() override;
  platform::BOOL OnMessage(platform::UINT message, platform::WPARAM wparam,
                           platform::LPARAM lparam, platform::LRESULT* result) override;

 private:
  void CloseEverything(platform::HWND sheet);

  const WindowFunction* on_window_ = nullptr;  // the sheet's thread only, during DoModal
  platform::Mutex mu_;
  platform::HMODULE icon_module_ GUARDED_BY(mu_) = nullptr;
  // The window while it exists, for other threads.
  platform::HWND window_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace agentui

#endif  // AGENTUI_SHEET_H_
