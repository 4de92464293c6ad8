// The plug-in object: the library's one static object, owning the property sheet, the three
// pages, the module client and the language handle through which every text and template is
// found. The manager drives it through the six MVMPI_ exports (exports.cc).
//
// Threads. The manager calls the exports from its own threads; they are serialised by
// `exports_mu_`. The sheet runs on a thread of its own; its window and thread are kept under
// `sheet_mu_`, and "a sheet thread runs" (not "its window exists") decides between starting a
// thread and raising the sheet, so two quick shows make one thread and a stop that comes before
// the window exists still closes and waits for it. Pump threads read the sheet's window under
// `sheet_mu_` too. Texts, the language and the administrator flag are read by the pages on the
// sheet's thread without the exports' lock: they are atomics, changed only while no sheet runs.
#ifndef AGENTUI_PLUGIN_APP_H_
#define AGENTUI_PLUGIN_APP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agentui/module_client.h"
#include "agentui/sheet.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/sync/sync.h"
#include "suite/lib/langlib/langlib.h"

namespace agentui {

class CPolicyPage;

// The plug-in's module identifier.
inline constexpr char kPluginOid[] = "1.3.6.1.4.1.7392.11.1.13.1";
// Capacities the manager's buffers must have for the statistics texts (the interface passes
// none): the title and the status are cut, at a character boundary, to fit these, NUL included.
inline constexpr size_t kStatisticsTitleCapacity = 1024;
inline constexpr size_t kStatisticsStatusCapacity = 256;

class CPluginApp {
 public:
  CPluginApp();
  // Unloading: closes a sheet still open, stops, waits for and unregisters the module client,
  // removes and deletes the pages.
  ~CPluginApp();
  CPluginApp(const CPluginApp&) = delete;
  CPluginApp& operator=(const CPluginApp&) = delete;

  // The exports.
  void GetVersion(uint32_t* version);
  uint32_t Initialize();
  uint32_t HasPropertyDialog();
  uint32_t ShowPropertyDialog();
  // `title` of kStatisticsTitleCapacity bytes, `status` of kStatisticsStatusCapacity bytes.
  uint32_t GetStatisticsWindowInformation(char* title, char* status);
  void Uninitialize();

  // Text `id` of the language, "" without one (at most 998 bytes and the NUL). A language that
  // lacks the text (one that brings strings for some texts only) gives the plug-in's own.
  std::string LoadText(uint32_t id);
  // The plug-in's own module, which carries its English resources: where a page finds the dialog
  // template, and LoadText the text, that the language lacks. Null when it cannot be found.
  platform::HMODULE OwnModule();
  // The language's resource module (where the pages' templates are), null without a language.
  platform::HMODULE ResourceModule();
  // The language handle itself (null without a language), for what the language library finds
  // by number (the user selection dialog's template).
  MVLD_HANDLE LanguageHandle() const { return language_handle_.load(); }
  bool IsNT() const { return is_nt_.load(); }
  bool IsAdministrator() const { return is_administrator_.load(); }
  std::string HostDirectory() const { return host_directory_; }
  std::string LanguageCode();
  CPluginModuleClient& ModuleClient() { return module_client_; }
  CPluginPropertySheet& Sheet() { return sheet_; }

  // For tests of the pages without a start: the platform and the user's rights.
  void SetPlatformForTesting(bool nt, bool administrator) {
    is_nt_ = nt;
    is_administrator_ = administrator;
  }
  // For tests: whether a sheet thread runs, and the sheet's window.
  bool SheetThreadRuns();
  platform::HWND SheetWindow();
  // For tests: the page objects in sheet order (0 Status, 1 Policy, 2 Communication); null
  // before the pages are made.
  CPolicyPage* PageForTesting(int index);

 private:
  void RegisterAndBuild() REQUIRES(exports_mu_);
  void ChooseLanguage(bool read_policy) REQUIRES(exports_mu_);
  bool TryLanguage(const char* code) REQUIRES(exports_mu_);
  void Subscribe() REQUIRES(exports_mu_);
  void MakeAndAddPages() REQUIRES(exports_mu_);
  // Closes the sheet, if any thread runs it, and waits until that thread has ended.
  void CloseSheetAndWait();
  static uint32_t SheetThread(void* app);
  static void* SheetWindowOf(void* app);

  platform::Mutex exports_mu_;
  CPluginPropertySheet sheet_;
  std::atomic<MVLD_HANDLE> language_handle_{nullptr};
  std::atomic<platform::HMODULE> own_module_{nullptr};
  std::unique_ptr<CPolicyPage> comm_page_ GUARDED_BY(exports_mu_);
  std::unique_ptr<CPolicyPage> management_page_ GUARDED_BY(exports_mu_);
  std::unique_ptr<CPolicyPage> host_page_ GUARDED_BY(exports_mu_);
  std::atomic<bool> is_nt_{false};
  std::atomic<bool> is_administrator_{false};
  bool registered_ GUARDED_BY(exports_mu_) = false;
  bool initialised_ GUARDED_BY(exports_mu_) = false;
  CPluginModuleClient module_client_;
  std::string host_directory_;  // set at construction only
  platform::Mutex language_mu_;
  std::string language_code_ GUARDED_BY(language_mu_);

  platform::Mutex sheet_mu_;
  platform::HANDLE sheet_thread_ GUARDED_BY(sheet_mu_) = nullptr;
  bool sheet_running_ GUARDED_BY(sheet_mu_) = false;
  bool close_requested_ GUARDED_BY(sheet_mu_) = false;
  platform::HWND sheet_window_ GUARDED_BY(sheet_mu_) = nullptr;
  // Signalled once the sheet's window exists (or its thread gave up): a show returns only then,
  // so that the thread has made everything it keeps for its life before the library can go.
  platform::HANDLE sheet_started_ GUARDED_BY(sheet_mu_) = nullptr;
};

// The library's one plug-in object.
CPluginApp& App();

}  // namespace agentui

#endif  // AGENTUI_PLUGIN_APP_H_
