// Map: construction (host directory); the exports in their table order; register and build
// (subscriptions, language, title, pages); statistics (agent status, version); the sheet's thread
// (show, close and wait); unloading.
#include "agentui/plugin_app.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "agentui/pages.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "platform/thread/thread.h"
#include "platform/ui/ui.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace agentui {
namespace {

using namespace agentmsg;

constexpr int kTextBytes = 999;
constexpr uint32_t kTextUnknown = 101, kTextCorrupted = 102, kTextEnabled = 103,
                   kTextStopped = 104, kTextPending = 105, kTextProduct = 108;
constexpr char kProductFallback[] = "Morvask Management Agent";
constexpr char kVersionFallback[] = "4.50 build 3491 ";
constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\";
constexpr char kLanguageOid[] = "1.3.6.1.4.1.7392.11.1.2";
constexpr platform::DWORD kReadControl = 0x00020000;

// The plug-in's own English status texts, used when no language is registered: the fallback
// follows the state found instead of always reading "Stopped".
const char* EnglishStatus(uint32_t id) {
  switch (id) {
    case kTextUnknown: return "Unknown";
    case kTextCorrupted: return "Corrupted";
    case kTextEnabled: return "Enabled";
    case kTextPending: return "Pending";
    default: return "Stopped";
  }
}

// Copies `text` into `out` of `capacity` bytes, cut at a character boundary, NUL-terminated.
void CopyBounded(const std::string& text, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  size_t end = 0;
  while (end < text.size()) {
    size_t next = platform::text::CharNextIndex(text, end);
    if (next <= end || next > capacity - 1) break;
    end = next;
  }
  std::memcpy(out, text.data(), end);
  out[end] = '\0';
}

struct ScHandleCloser {
  void operator()(platform::SC_HANDLE h) const { platform::CloseServiceHandle(h); }
};
using ScopedScHandle = std::unique_ptr<platform::ScHandleObject, ScHandleCloser>;

// The agent's status text id, and whether it runs.
uint32_t AgentStatus(bool* running) {
  *running = false;
  if (!platform::IsWindowsNT()) {
    *running = platform::FindWindowA("agentlib", "agentlib") != nullptr;
    return *running ? kTextEnabled : kTextStopped;
  }
  ScopedScHandle manager(
      platform::OpenSCManagerA(nullptr, nullptr, kReadControl | platform::SC_MANAGER_CONNECT));
  if (manager == nullptr) return kTextUnknown;
  ScopedScHandle service(platform::OpenServiceA(
      manager.get(), "MVMA", kReadControl | platform::SERVICE_QUERY_STATUS));
  if (service == nullptr) return kTextCorrupted;
  platform::SERVICE_STATUS status;
  if (!platform::QueryServiceStatus(service.get(), &status)) return kTextUnknown;
  if (status.dwCurrentState == platform::SERVICE_STOPPED) return kTextStopped;
  if (status.dwCurrentState == platform::SERVICE_RUNNING) {
    *running = true;
    return kTextEnabled;
  }
  return kTextPending;
}

std::string AgentVersion() {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kAgentKey, platform::KEY_QUERY_VALUE,
                             &key) != platform::ERROR_SUCCESS) {
    return kVersionFallback;
  }
  char value[kTextBytes + 1] = {};
  uint32_t size = kTextBytes;
  uint32_t type = 0;
  const bool read = platform::RegQueryValueEx(key, "CurrentVersion", &type, value, &size) ==
                    platform::ERROR_SUCCESS;
  platform::RegCloseKey(key);
  if (!read) return kVersionFallback;
  // A value of the full 999 bytes comes without its NUL: end it where the read ended.
  value[std::min<uint32_t>(size, kTextBytes)] = '\0';
  return std::string(value) + " build 3491";
}

}  // namespace

CPluginApp& App() {
  static CPluginApp app;
  return app;
}

CPluginApp::CPluginApp() : module_client_(&CPluginApp::SheetWindowOf, this) {
  char directory[260] = {};
  uint32_t length = platform::files::GetCurrentDirectoryA(259, directory);
  if (length > 0 && length < 259) {
    host_directory_ = directory;
    if (host_directory_.back() != '\\') host_directory_ += '\\';
  }
}

CPluginApp::~CPluginApp() {
  CloseSheetAndWait();
  platform::MutexLock hold(&exports_mu_);
  // Without MVMPI_Uninitialize the pumps may still run: stop them, wait for them and unregister,
  // so that no thread of the plug-in outlives its code.
  if (registered_) {
    module_client_.StopPump();
    if (module_client_.GetState() == 3) module_client_.WaitPump();
    module_client_.Unregister();
  }
  for (std::unique_ptr<CPolicyPage>* page : {&comm_page_, &management_page_, &host_page_}) {
    if (*page != nullptr) sheet_.RemovePage(page->get());
    page->reset();
  }
  MVLD_HANDLE language = language_handle_.exchange(nullptr);
  if (language != nullptr) MVLD_UnregisterLanguageHandle(&language);
  platform::MutexLock hold_sheet(&sheet_mu_);
  if (sheet_thread_ != nullptr) platform::CloseHandle(sheet_thread_);
  sheet_thread_ = nullptr;
  if (sheet_started_ != nullptr) platform::CloseHandle(sheet_started_);
  sheet_started_ = nullptr;
}

void CPluginApp::GetVersion(uint32_t* version) {
  if (version == nullptr) return;
  version[0] = 4;
  version[1] = 0;
  version[2] = 0;
}

uint32_t CPluginApp::Initialize() {
  platform::MutexLock hold(&exports_mu_);
  platform::OSVERSIONINFOA info;
  info.dwOSVersionInfoSize = sizeof(info);
  if (platform::GetVersionExA(&info)) is_nt_ = info.dwPlatformId == 2;
  PolicyClientInit(nullptr);
  // The sheet's icon is in the plug-in's own resources.
  if (platform::HMODULE own = OwnModule()) sheet_.SetIconModule(own);
  initialised_ = true;
  RegisterAndBuild();
  if (is_nt_) {
    ScopedScHandle manager(platform::OpenSCManagerA(
        nullptr, nullptr, platform::SC_MANAGER_CREATE_SERVICE | platform::SC_MANAGER_LOCK));
    is_administrator_ = manager != nullptr;
  } else {
    is_administrator_ = true;
  }
  return 0;
}

bool CPluginApp::TryLanguage(const char* code) {
  MVLD_HANDLE handle = nullptr;
  if (MVLD_RegisterLanguageHandle(kPluginOid, code, &handle) != MVLD_OK) return false;
  MVLD_HANDLE old = language_handle_.exchange(handle);
  if (old != nullptr) MVLD_UnregisterLanguageHandle(&old);
  platform::MutexLock hold(&language_mu_);
  language_code_ = code;
  return true;
}

void CPluginApp::ChooseLanguage(bool read_policy) {
  {
    platform::MutexLock hold(&language_mu_);
    language_code_.clear();
  }
  bool chosen = false;
  if (read_policy) {
    MVMA_MODULE agent = nullptr;
    module_client_.GetAgentHandle(&agent);
    char value[19] = {};
    if (PolicyGetString(agent, kLanguageOid, value, sizeof(value), "eng") == 0) {
      chosen = TryLanguage(value);
    }
  }
  if (!chosen) chosen = TryLanguage("ENU");
  if (!chosen) chosen = TryLanguage("ENG");
  if (!chosen) {
    MVLD_HANDLE old = language_handle_.exchange(nullptr);
    if (old != nullptr) MVLD_UnregisterLanguageHandle(&old);
  }
}

void CPluginApp::Subscribe() {
  MVMA_MODULE agent = nullptr;
  module_client_.GetAgentHandle(&agent);
  static const char* const kSubscriptions[] = {
      "1.3.6.1.4.1.7392.11.1.14.*", "1.3.6.1.4.1.7392.11.4.15.1", "1.3.6.1.4.1.7392.11.2.90.*",
      "1.3.6.1.4.1.7392.11.2.14.5", "1.3.6.1.4.1.7392.11.2.14.8"};
  QMPHANDLE oid = nullptr;
  if (QmpCreatePolicyOID(kSubscriptions[0], &oid) != QMP_OK || oid == nullptr) return;
  policylib::ScopedQmpHandle hold(oid);
  for (size_t i = 0; i < sizeof(kSubscriptions) / sizeof(kSubscriptions[0]); ++i) {
    if (i > 0 && QmpSetOID(oid, kSubscriptions[i]) != QMP_OK) return;
    if (PolicySubscribe(agent, oid) != 0) return;  // the first failure skips the rest
  }
}

void CPluginApp::MakeAndAddPages() {
  platform::HMODULE resources = ResourceModule();
  if (resources != nullptr && comm_page_ == nullptr) {
    // A second start reuses the pages made by the first.
    comm_page_.reset(new (std::nothrow) CCommPage(this, resources));
    management_page_.reset(new (std::nothrow) CManagementPage(this, resources));
    host_page_.reset(new (std::nothrow) CHostPage(this, resources));
    if (comm_page_ == nullptr || management_page_ == nullptr || host_page_ == nullptr) {
      comm_page_.reset();
      management_page_.reset();
      host_page_.reset();
    }
  }
  if (language_handle_.load() == nullptr) return;
  for (CPolicyPage* page : {host_page_.get(), management_page_.get(), comm_page_.get()}) {
    if (page == nullptr || sheet_.HasPage(page)) continue;
    page->AddFlags(PSP_HASHELP);
    sheet_.AddPage(page);
  }
}

void CPluginApp::RegisterAndBuild() {
  registered_ = false;
  if (initialised_) {
    registered_ = StatusSucceeded(module_client_.Register(kPluginOid, 2, nullptr));
  }
  if (!registered_) {
    ChooseLanguage(false);
    return;
  }
  module_client_.StartPump(&CPluginModuleClient::PolicyChangedFilter);
  Subscribe();
  ChooseLanguage(true);
  sheet_.SetTitle(LoadText(kTextProduct));
  MakeAndAddPages();
}

uint32_t CPluginApp::HasPropertyDialog() {
  platform::MutexLock hold(&exports_mu_);
  if (language_handle_.load() == nullptr || !registered_) return 0;
  MVMA_MODULE agent = nullptr;
  module_client_.GetAgentHandle(&agent);
  int32_t value = 0;
  return PolicyGetInt(agent, kPluginOid, &value, 0) == 0 && value == 1 ? 1 : 0;
}

uint32_t CPluginApp::GetStatisticsWindowInformation(char* title, char* status) {
  platform::MutexLock hold(&exports_mu_);
  bool running = false;
  const uint32_t status_id = AgentStatus(&running);
  std::string status_text = LoadText(status_id);
  if (status_text.empty()) status_text = EnglishStatus(status_id);
  const std::string version = AgentVersion();
  if (running && !registered_) RegisterAndBuild();
  std::string product =
      language_handle_.load() != nullptr ? LoadText(kTextProduct) : kProductFallback;
  CopyBounded(product + " " + version, title, kStatisticsTitleCapacity);
  CopyBounded(status_text, status, kStatisticsStatusCapacity);
  return 1;
}

void CPluginApp::Uninitialize() {
  platform::MutexLock hold(&exports_mu_);
  initialised_ = false;
  CloseSheetAndWait();
  if (registered_) {
    module_client_.SendToModule(kAgentControllerOid, AGENT_MSG_MODULE_STOPPED, nullptr, 0, 2000,
                                nullptr, nullptr, nullptr);
    module_client_.StopPump();
    module_client_.WaitPump();
    module_client_.Unregister();
  }
  MVLD_HANDLE language = language_handle_.exchange(nullptr);
  if (language != nullptr) MVLD_UnregisterLanguageHandle(&language);
}

std::string CPluginApp::LoadText(uint32_t id) {
  MVLD_HANDLE language = language_handle_.load();
  if (language == nullptr) return std::string();
  char buffer[kTextBytes] = {};
  if (MVLD_GetStringResource(language, id, buffer, kTextBytes) == MVLD_OK) return buffer;
  // The plug-in's own text, kept as UTF-8 as every resource string, handed out as the language
  // library hands out its own: in the ANSI code page, cut to the same size.
  platform::HMODULE own = OwnModule();
  platform::HRSRC found =
      own != nullptr ? platform::FindResourceA(
                           own, platform::MAKEINTRESOURCEA(static_cast<uint16_t>(id)),
                           platform::RT_STRING)
                     : nullptr;
  const void* data =
      found != nullptr ? platform::LockResource(platform::LoadResource(own, found)) : nullptr;
  if (data == nullptr) return std::string();
  const std::string ansi = platform::text::Utf8ToAnsiLossy(
      std::string_view(static_cast<const char*>(data), platform::SizeofResource(own, found)));
  CopyBounded(ansi, buffer, kTextBytes);
  return buffer;
}

platform::HMODULE CPluginApp::OwnModule() {
  if (platform::HMODULE known = own_module_.load()) return known;
  // Without a reference: the plug-in must not keep itself loaded.
  platform::HMODULE own = nullptr;
  if (!platform::GetModuleHandleExA(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    reinterpret_cast<const void*>(&App), &own)) {
    return nullptr;
  }
  own_module_ = own;
  return own;
}

platform::HMODULE CPluginApp::ResourceModule() {
  MVLD_HANDLE language = language_handle_.load();
  return language != nullptr ? language->hResourceModule : nullptr;
}

std::string CPluginApp::LanguageCode() {
  platform::MutexLock hold(&language_mu_);
  return language_code_;
}

// ---- The sheet's thread -------------------------------------------------------------------------

void* CPluginApp::SheetWindowOf(void* app) {
  CPluginApp* self = static_cast<CPluginApp*>(app);
  platform::MutexLock hold(&self->sheet_mu_);
  return self->sheet_window_;
}

bool CPluginApp::SheetThreadRuns() {
  platform::MutexLock hold(&sheet_mu_);
  return sheet_running_;
}

CPolicyPage* CPluginApp::PageForTesting(int index) {
  platform::MutexLock hold(&exports_mu_);
  switch (index) {
    case 0: return host_page_.get();
    case 1: return management_page_.get();
    case 2: return comm_page_.get();
    default: return nullptr;
  }
}

platform::HWND CPluginApp::SheetWindow() {
  platform::MutexLock hold(&sheet_mu_);
  return sheet_window_;
}

uint32_t CPluginApp::SheetThread(void* app) {
  CPluginApp* self = static_cast<CPluginApp*>(app);
  if (self == nullptr) return static_cast<uint32_t>(-1);
  self->sheet_.DoModal([self](platform::HWND window) {
    bool close_now = false;
    {
      platform::MutexLock hold(&self->sheet_mu_);
      self->sheet_window_ = window;
      close_now = window != nullptr && self->close_requested_;
      if (window != nullptr && self->sheet_started_ != nullptr) {
        platform::SetEvent(self->sheet_started_);
      }
    }
    // A stop that came before the window existed is carried out now.
    if (close_now) platform::PostMessageA(window, WM_CLOSE_SHEET, 0, 0);
  });
  platform::MutexLock hold(&self->sheet_mu_);
  self->sheet_window_ = nullptr;
  self->sheet_running_ = false;
  if (self->sheet_started_ != nullptr) platform::SetEvent(self->sheet_started_);
  return 0;
}

uint32_t CPluginApp::ShowPropertyDialog() {
  platform::MutexLock hold(&exports_mu_);
  platform::HANDLE started = nullptr;
  platform::HANDLE thread = nullptr;
  {
    platform::MutexLock hold_sheet(&sheet_mu_);
    if (sheet_running_) {
      if (sheet_window_ != nullptr) {
        platform::ShowWindow(sheet_window_, platform::SW_SHOW);
        platform::SetForegroundWindow(sheet_window_);
      }
      return 1;
    }
    // The last thread has cleared its flag and touches nothing more: let it end first.
    if (sheet_thread_ != nullptr) {
      platform::WaitForSingleObject(sheet_thread_, platform::INFINITE);
      platform::CloseHandle(sheet_thread_);
      sheet_thread_ = nullptr;
    }
    if (sheet_started_ == nullptr) sheet_started_ = platform::CreateEvent(true, false);
    if (sheet_started_ == nullptr) return 1;
    platform::ResetEvent(sheet_started_);
    close_requested_ = false;
    sheet_thread_ = platform::CreateThread(&CPluginApp::SheetThread, this);
    sheet_running_ = sheet_thread_ != nullptr;
    if (!sheet_running_) return 1;
    started = sheet_started_;
    thread = sheet_thread_;
  }
  // Outside the sheet's lock, which the new thread takes; the exports' lock keeps both handles.
  platform::HANDLE waits[2] = {started, thread};
  platform::WaitForMultipleObjects(2, waits, false, platform::INFINITE);
  return 1;
}

void CPluginApp::CloseSheetAndWait() {
  platform::HANDLE thread = nullptr;
  platform::HWND window = nullptr;
  {
    platform::MutexLock hold(&sheet_mu_);
    if (sheet_thread_ == nullptr) return;
    if (sheet_running_) {
      close_requested_ = true;
      window = sheet_window_;
    }
    thread = sheet_thread_;
    sheet_thread_ = nullptr;
  }
  if (window != nullptr) platform::SendMessageA(window, WM_CLOSE_SHEET, 0, 0);
  platform::WaitForSingleObject(thread, platform::INFINITE);
  platform::CloseHandle(thread);
}

}  // namespace agentui
