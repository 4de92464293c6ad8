// The agent's property dialog: a sheet of pages on a thread of its own.
//
// CPluginPropertySheet runs modally on the thread that calls DoModal. It is reached from other
// threads only through two blocking window messages: WM_POLICY_REFRESH (a pump thread of the
// module client; every page whose window exists reloads) and WM_CLOSE_SHEET (the plug-in's stop:
// every dialog whose owner chain reaches the sheet is cancelled, innermost first, then the sheet's
// own loop ends, so that every loop on the thread returns normally and the frames that opened
// them finish their work, wiping what they hold).
#ifndef AGENTUI_SHEET_H_
#define AGENTUI_SHEET_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/loader/loader.h"
#include "platform/window/window.h"

namespace agentui {

inline constexpr uint32_t WM_POLICY_REFRESH = 0x0400 + 200;   // 1224
inline constexpr uint32_t WM_CLOSE_SHEET = 0x0400 + 1001;     // 2025
inline constexpr uint32_t PSP_HASHELP = 0x20;

// What the sheet needs of a page.
class CSheetPage {
 public:
  virtual ~CSheetPage() = default;
  // Makes the page's window as a child of `sheet` (null when it cannot).
  virtual platform::HWND CreatePageWindow(platform::HWND sheet) = 0;
  // The page's window while it exists.
  virtual platform::HWND PageWindow() = 0;
  // Called when the page's window is gone.
  virtual void PageWindowDestroyed() = 0;
  virtual void LoadFromPolicy(int initial) = 0;
  virtual std::string Caption() = 0;
  // Called each time the page is shown.
  virtual int OnSetActive() { return 1; }
  // Asked before the sheet leaves the page (another page, Apply, OK); 0 keeps the page shown and
  // stops what was asked.
  virtual int OnKillActive() { return 1; }
  // Asked by Apply and OK of every page whose window exists, in page order; 0 stops there and
  // shows that page.
  virtual int OnApply() { return 1; }
  // Marks the page modified (the sheet's Apply is enabled) or not.
  void SetModified(bool changed = true);
  // The sheet's Cancel becomes Close: what was applied cannot be taken back any more.
  void CancelToClose();
  uint32_t flags() const { return flags_; }
  void AddFlags(uint32_t flags) { flags_ |= flags; }

 private:
  uint32_t flags_ = 0;
};

class CPluginPropertySheet {
 public:
  // Told the sheet's window when it exists and null just before it goes.
  using WindowFunction = std::function<void(platform::HWND)>;

  CPluginPropertySheet() = default;
  CPluginPropertySheet(const CPluginPropertySheet&) = delete;
  CPluginPropertySheet& operator=(const CPluginPropertySheet&) = delete;

  void SetTitle(const std::string& title);
  // The icon resource 1172 of this module is the sheet's icon.
  void SetIconModule(platform::HMODULE module);
  // A page is added once; a page already present is not added again.
  void AddPage(CSheetPage* page);
  void RemovePage(CSheetPage* page);
  bool HasPage(CSheetPage* page);
  size_t PageCount();

  // Shows the sheet and runs its loop on the calling thread until the sheet is closed (title bar,
  // OK, Cancel, or WM_CLOSE_SHEET). Returns the loop's result.
  intptr_t DoModal(const WindowFunction& on_window);

  // The index of the page shown (-1 while the sheet is closed).
  int ActivePage();
  // Shows page `index` of the sheet whose window is `sheet`, as its tab would (from any thread):
  // the page shown is asked to leave first.
  static void SelectPage(platform::HWND sheet, int index);

 private:
  struct Run;
  static intptr_t DialogProc(platform::HWND hwnd, uint32_t message, uintptr_t wparam,
                             intptr_t lparam);
  // Shows page `index`; with `ask`, only when the page shown agrees to leave. False when it
  // refused or the index is bad.
  bool ShowPage(Run* run, int index, bool ask);
  // Apply as the button does it: false when a page refused.
  bool Apply(Run* run);
  std::vector<CSheetPage*> Pages();
  void CloseEverything(platform::HWND sheet);

  platform::Mutex mu_;
  std::string title_ GUARDED_BY(mu_);
  platform::HMODULE icon_module_ GUARDED_BY(mu_) = nullptr;
  std::vector<CSheetPage*> pages_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = -1;
};

}  // namespace agentui

#endif  // AGENTUI_SHEET_H_
