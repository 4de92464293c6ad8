// Map of this file:
//   - log file and logging set-up;
//   - settings re-read (reread_policies) and the logon-hook and network-provider installs;
//   - dependency check and PKCS#11 module check;
//   - AgentApp: agent_main, start-up, shut-down, trim.
#include "auth/agent/agent_app.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "auth/agent/agent_log.h"
#include "auth/agent/error_trace.h"
#include "auth/agent/host_services.h"
#include "auth/agent/live_clients.h"
#include "auth/agent/registry_value.h"
#include "auth/agent/settings.h"
#include "auth/agent/libraries.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/version/version.h"

namespace credwarden {

using platform::HKEY_LOCAL_MACHINE;

namespace {

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";
constexpr char kLoggingKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Logging";
constexpr char kTokenprovKey[] =
    "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Tokenprov";
constexpr char kWinlogonKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
constexpr char kDefaultPkcs11[] = "id2cbox.dll";
constexpr uint64_t kTrimIntervalMs = 15000;
constexpr uint64_t kLogFileLimit = 100000;

// The log file's host path; empty while none is open. Lines go through the bounded log writer
// (the file 0600, a link at its place not followed, rotated at its cap).
std::mutex g_file_mutex;
std::string g_log_path;

void WriteLogFileLine(uint32_t, const std::string& text) {
  std::lock_guard<std::mutex> hold(g_file_mutex);
  if (g_log_path.empty()) return;
  std::timespec now;
  std::timespec_get(&now, TIME_UTC);
  std::tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d: ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  platform::AppendLogLine(g_log_path, std::string(stamp) + text + "\n", platform::kLogFileCap,
                          /*private_folder=*/false);
}

std::atomic<AgentApp*> g_app{nullptr};
// A shutdown asked for while no application ran; the next Run takes it.
std::atomic<bool> g_shutdown_pending{false};

}  // namespace

// ---- Logging ----------------------------------------------------------------------------------

bool OpenLogFile(const std::string& path) {
  std::string host;
  if (!platform::files::MapPath(path, &host)) host.clear();
  // A log that has grown to the limit starts afresh; one below it is appended to. The folder is
  // the administrator's choice and stays as it is.
  const bool overwritten = !host.empty() && platform::TruncateLogFrom(host, kLogFileLimit);
  if (host.empty() ||
      !platform::AppendLogLine(host, "", platform::kLogFileCap, /*private_folder=*/false)) {
    std::fprintf(stderr, "Logger: Could not open logfile for append %s\n", path.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(g_file_mutex);
    g_log_path = host;
  }
  SetLogSink(WriteLogFileLine);
  if (overwritten)
    CW_TRACE("Log file '%s' overwritten", path.c_str());
  else
    CW_TRACE("Log file '%s' begins", path.c_str());
  return true;
}

void CloseLogFile() {
  SetLogSink(nullptr);
  std::lock_guard<std::mutex> hold(g_file_mutex);
  g_log_path.clear();
}

void SetUpServiceLogging() {
  uint32_t mask = kLogError | kLogWarning;
  if (auto flags = platform::registry::GetString(HKEY_LOCAL_MACHINE, kLoggingKey, "DebugFlags")) {
    std::string word;
    auto take = [&] {
      if (platform::text::EqualsNoCase(word, "Error")) mask |= kLogError;
      if (platform::text::EqualsNoCase(word, "Warning")) mask |= kLogWarning;
      if (platform::text::EqualsNoCase(word, "Trace")) mask |= kLogTrace;
      word.clear();
    };
    for (char c : *flags) {
      if (c == ',' || c == ' ' || c == '\t') take();
      else word.push_back(c);
    }
    take();
  }
  SetLogMask(mask);
  // The service modes emit debug messages up to level 3, whatever "-G" said.
  SetGlobalDebugLevel(3);
  if (auto file = platform::registry::GetString(HKEY_LOCAL_MACHINE, kLoggingKey, "LogFile");
      file && !file->empty())
    OpenLogFile(*file);
}

// ---- Installs ---------------------------------------------------------------------------------

std::string SystemDirectory() { return "C:\\WINDOWS\\system32"; }

namespace {

// Loads a library of the system directory to test it; true when it loads.
bool LoadsFromSystemDirectory(const char* file) {
  std::string host;
  if (!platform::files::MapPath(SystemDirectory() + "\\" + file, &host)) return false;
  platform::HMODULE m = platform::LoadLibraryAt(host);
  if (m == nullptr) return false;
  platform::FreeLibrary(m);
  return true;
}

bool Contains(const std::string& text, const char* needle) {
  return platform::text::FindText(platform::text::ToLower(text), needle) != std::string::npos;
}

}  // namespace

void InstallGina(bool over_third_party, const AlertFunction& alert) {
  CW_TRACE("installing mvgina, over 3rd pary: %s", over_third_party ? "TRUE" : "FALSE");
  bool replacing_other = false;
  if (auto current = platform::registry::GetString(HKEY_LOCAL_MACHINE, kWinlogonKey, "GinaDLL")) {
    if (Contains(*current, "ginahook.dll")) {
      CW_TRACE("ginahook is already installed, giving up");
      return;
    }
    if (Contains(*current, "msgina.dll")) {
      CW_TRACE("msgina is installed, installing mvgina");
    } else if (!over_third_party) {
      CW_TRACE("3party gina is installed, not installing mvgina");
      return;
    } else {
      CW_TRACE("3party gina is installed, installing mvgina");
      replacing_other = true;
    }
  }
  const std::string path = SystemDirectory() + "\\ginahook.dll";
  if (!LoadsFromSystemDirectory("ginahook.dll")) {
    if (alert) alert(3, 0, "Gina re-activation enabled, but ginahook.dll can not be loaded!");
    return;
  }
  auto count = platform::registry::GetString(HKEY_LOCAL_MACHINE, kAgentKey, "GinaReactivationCount");
  int n = count ? std::atoi(count->c_str()) : 0;
  if (count && n > 1) {
    if (alert) alert(3, 0, "Gina re-activation enabled, but reactivation count exceeded!");
    return;
  }
  if (replacing_other)
    platform::registry::SetString(HKEY_LOCAL_MACHINE, kAgentKey, "GinaReactivationCount",
                        std::to_string(n + 1));
  if (platform::registry::SetString(HKEY_LOCAL_MACHINE, kWinlogonKey, "GinaDLL", path) == 0)
    CW_TRACE("reinstalled mv-gina: %s", "ginahook.dll");
  else
    CW_ERROR("error installing mv-gina: %s", "ginahook.dll");
}

void UninstallGina() {
  auto current = platform::registry::GetString(HKEY_LOCAL_MACHINE, kWinlogonKey, "GinaDLL");
  std::string file;
  if (current) {
    size_t slash = current->find_last_of('\\');
    file = slash == std::string::npos ? *current : current->substr(slash + 1);
  }
  if (!current || platform::text::EqualsNoCase(file, "msgina.dll")) {
    CW_TRACE("uninstall_gina: msgina is installed, giving up...");
    return;
  }
  if (!platform::text::EqualsNoCase(file, "ginahook.dll")) return;  // another GINA stays
  if (platform::registry::SetString(HKEY_LOCAL_MACHINE, kWinlogonKey, "GinaDLL", "msgina.dll") == 0)
    CW_TRACE("installed ms-gina: %s", "msgina.dll");
  else
    CW_ERROR("error installing ms-gina: %s", "msgina.dll");
}

void InstallMvnetwp() {
  auto primary = platform::registry::GetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider");
  if (!primary) {
    CW_TRACE("install_mvnetwp: nothing installed, installing...");
  } else if (platform::text::EqualsNoCase(*primary, "Microsoft Network")) {
    CW_TRACE("install_mvnetwp: Microsoft network provider is installed, installing over...");
  } else {
    CW_TRACE("install_mvnetwp: 3'rd party network provider is installed, giving up...");
    return;
  }
  if (!LoadsFromSystemDirectory("mvnetwp.dll")) {
    CW_TRACE("install_mvnetwp: netwp could not be loaded, giving up");
    return;
  }
  constexpr char kNp[] = "System\\CurrentControlSet\\Services\\mvnetwp\\NetworkProvider";
  constexpr char kPwd[] = "System\\CurrentControlSet\\Control\\PwdProvider\\MVNETWPPWD";
  constexpr char kPpe[] = "System\\CurrentControlSet\\Control\\PwdProvider\\MVNETWPPPE";
  struct Value {
    const char* key;
    const char* name;
    const char* text;  // null: the number
    uint32_t number;
  };
  const Value values[] = {
      {"system\\CurrentControlSet\\control\\NetworkProvider\\Order", "mvnetwp", "", 0},
      {kNp, "NetID", nullptr, 256},
      {kNp, "CallOrder", nullptr, 0},
      {kPwd, "ProviderPath", "mvnetwp.dll", 0},
      {kPwd, "Description", "Morvask Network Provider - Password", 0},
      {kPwd, "ChangePassword", "PPChangePassword", 0},
      {kPwd, "UseMasterKey", nullptr, 0},
      {kPpe, "ProviderPath", "mvnetwp.dll", 0},
      {kPpe, "Description", "Morvask Network Provider - Passphrase", 0},
      {kPpe, "ChangePassword", "PPChangePassphrase", 0},
      {kPpe, "UseMasterKey", nullptr, 0},
      {kNp, "Name", "Morvask Network Provider", 0},
      {kNp, "Description", "Morvask Network Provider", 0},
      {kNp, "ProviderPath", "mvnetwp.dll", 0},
      {"Network\\Logon", "PrimaryProvider", "Morvask Network Provider", 0},
  };
  for (const Value& v : values) {
    int32_t r = v.text != nullptr ? platform::registry::SetString(HKEY_LOCAL_MACHINE, v.key, v.name, v.text)
                                  : platform::registry::SetDword(HKEY_LOCAL_MACHINE, v.key, v.name, v.number);
    if (r != 0) CW_TRACE("error setting reg value %s\\%s", v.key, v.name);
  }
}

void UninstallMvnetwp() {
  auto primary = platform::registry::GetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider");
  if (!primary) {
    CW_TRACE("uninstall_mvnetwp: nothing is installed, giving up...");
    return;
  }
  if (platform::text::EqualsNoCase(*primary, "Microsoft Network")) {
    CW_TRACE("uninstall_mvnetwp: Microsoft network provider is installed, giving up...");
    return;
  }
  if (platform::text::EqualsNoCase(*primary, "Morvask Network Provider"))
    CW_TRACE("uninstall_mvnetwp: morvask network provider is installed, uninstalling...");
  else
    CW_TRACE("uninstall_mvnetwp: some network provider is installed, uninstalling...");
  platform::registry::SetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider", "");
}

// ---- Dependency check -------------------------------------------------------------------------

bool Pkcs11ModuleCheck(const std::string& policy_name) {
  auto plain = [](const std::string& name) {
    return name.find_first_of("\\/:") == std::string::npos && !name.empty() && name[0] != '.';
  };
  std::string p = policy_name;
  if (!p.empty() && !plain(p)) {
    // The policy names a module by path: it is neither recorded nor loaded.
    CW_WARN("PKCS#11 module name with a path ignored: %s", p.c_str());
    p.clear();
  }
  const std::string tokenprov = std::string("HKEY_LOCAL_MACHINE\\") + kTokenprovKey;
  if (!p.empty()) {
    std::string cached;
    const bool have_cached = ReadRegistryValue(tokenprov + "\\\\pkcs#11_cached", &cached) == 0;
    if (!have_cached || !platform::text::EqualsNoCase(cached, p)) {
      WriteRegistryValue(tokenprov + "\\\\pkcs#11_cached", p);
      CW_TRACE("Default provider policy has changed, updating registry: %s", p.c_str());
      if (have_cached) WriteRegistryValue(tokenprov + "\\\\pkcs#11", p);
    }
  }
  std::string module;
  std::string configured;
  if (ReadRegistryValue(tokenprov + "\\\\pkcs#11", &configured) == 0 &&
      !platform::text::EqualsNoCase(configured, kDefaultPkcs11))
    module = configured;
  else
    module = !p.empty() ? p : kDefaultPkcs11;
  if (!plain(module)) {
    CW_WARN("PKCS#11 module name with a path ignored: %s", module.c_str());
    return false;
  }
  platform::HMODULE m = platform::LoadLibrary(module.c_str());
  if (m == nullptr) return false;
  platform::FreeLibrary(m);
  return true;
}

bool HasReasonToRun() {
  platform::HKEY key = nullptr;
  const std::string deps = std::string(kAgentKey) + "\\Dependencies";
  if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, deps.c_str(), platform::KEY_READ, &key) == 0) {
    for (uint32_t i = 0;; ++i) {
      char name[256];
      uint32_t name_size = sizeof name;
      uint8_t data[512];
      uint32_t size = sizeof data;
      uint32_t type = 0;
      int32_t r = platform::RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &size);
      if (r != 0 && r != platform::ERROR_MORE_DATA) break;
      if (size > 0 && data[0] != 0) {
        CW_TRACE("dependency %s found, and dependency enabled (this is worth to live for)", name);
        platform::RegCloseKey(key);
        return true;
      }
      CW_TRACE("dependency %s found, but dependency disabled", name);
    }
    platform::RegCloseKey(key);
  }
  char path[128];
  std::snprintf(path, sizeof path,
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmoor\\Morvask\\%s\\\\CurrentVersion", "Quaylink");
  if (std::string version; ReadRegistryValue(path, &version) == 0) {
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2) {
      int v = major * 100 + minor;
      if (v >= 430 && v <= 530 && Pkcs11ModuleCheck(PkcsProviderName())) {
        CW_TRACE("Authentication Agent assumes that Quaylinkd is using us since a valid pkcs#11 "
                 "dll was found");
        return true;
      }
    }
  }
  return false;
}

// ---- AgentApp ---------------------------------------------------------------------------------

AgentApp::AgentApp(AgentOptions options) : options_(std::move(options)) {}

AgentApp::~AgentApp() {
  if (shutdown_event_ != nullptr) platform::CloseHandle(shutdown_event_);
}

AgentApp* AgentApp::Current() { return g_app.load(); }

void AgentApp::RequestShutdown() {
  // Noted first, then handed to the application if one runs: Run publishes itself before it
  // looks at the note, so one of the two sees the other.
  g_shutdown_pending.store(true);
  if (AgentApp* app = g_app.load()) {
    g_shutdown_pending.store(false);
    app->SignalShutdown();
  }
}

void AgentApp::SignalShutdown() {
  if (shutdown_event_ != nullptr) platform::SetEvent(shutdown_event_);
}

int AgentApp::Run() {
  start_time_ = std::time(nullptr);
  CW_TRACE("Application initializing...");
  shutdown_event_ = platform::CreateEvent(false, false);
  if (!loop_.ok() || shutdown_event_ == nullptr) return 1;
  g_app.store(this);
  // The event keeps the request until the shut-down sequence is registered at the end of the
  // start-up sequence.
  if (g_shutdown_pending.exchange(false)) SignalShutdown();
  SetHostLoop(&loop_);
  loop_.RegisterTimeout(0, [this] { Initialize(); });
  CW_TRACE("Application running...");
  loop_.Run();
  loop_.UnregisterEvent(shutdown_event_);
  SetHostLoop(nullptr);
  g_app.store(nullptr);
  CW_TRACE("Application stopped.");
  return exit_code_;
}

bool AgentApp::ProbeLibraries() {
  if (options_.skip_probes) return true;
  {
    DelayLoadResult result;
    int r = ProbeAgentLibraries(&result);
    if (r == 1) {
      CW_ERROR("Library %s not found, exiting.\n", result.library.c_str());
    } else if (r == 2) {
      CW_ERROR("Function %s in library %s not found, exiting.\n", result.function.c_str(),
               result.library.c_str());
    }
    if (r != 0) {
      CW_WARN("could not load mvma libraries");
      return false;
    }
  }
  return true;
}

void AgentApp::Initialize() {
  if (!ProbeLibraries()) {
    exit_code_ = 1;
    loop_.Stop();
    return;
  }
  loop_.RegisterTimeout(kTrimIntervalMs, [this] { Trim(); });
  rpc_ = std::make_unique<RpcServer>(&loop_, nullptr, [this] { SignalShutdown(); });
  rpc_->Start();
  link_ = std::make_unique<AgentLink>(&loop_, [this] { RereadPolicies(); });
  link_->Start();

  // The provider layer: the agent context with the client handler, then the provider plug-in
  // loaded with the handler's token-state record.
  AgentLink* link = link_.get();
  HandlerLink handler_link;
  handler_link.registered = [link] { return link->registered(); };
  handler_link.post_token_state = [link](const std::string& to, uint32_t bits) {
    return link->PostTokenState(to, bits);
  };
  handler_link.send_alert = [link](int severity, uint32_t code, const std::string& text) {
    return link->SendAlert(severity, text, code);
  };
  context_.handler = ClientHandler::Create(&loop_, handler_link);
  context_.trace_push = credwarden_trace_push;
  context_.trace_clear = credwarden_trace_clear;
  context_.trace_read = credwarden_trace_read;
  context_.read_policy = [link](const char* oid, std::string* text) {
    return link->ReadPolicyValue(oid, text);
  };
  context_.write_policy = [link](const char* oid, const std::string& text) {
    return link->WritePolicyValue(oid, text);
  };
  if (context_.handler == nullptr ||
      (options_.load_provider && !options_.load_provider(&context_))) {
    context_.handler.reset();
    CW_ERROR("error initializing provider, credwarden will now shutdown");
    rpc_->Stop();
    link_->Stop();
    loop_.Stop();
    return;
  }
  SetAgentContext(&context_);

  loop_.RegisterTimeout(0, [this] { DependencyCheck(); });
  loop_.RegisterEvent(shutdown_event_, [this](platform::HANDLE) { Shutdown(); });
  initialized_ = true;
}

void AgentApp::Shutdown() {
  CW_TRACE("Morvask Authentication Agent shutting down...");
  UnloadLanguageLibrary();
  if (rpc_ != nullptr) rpc_->Stop();
  SetAgentContext(nullptr);
  if (options_.unload_provider) options_.unload_provider(&context_);
  else context_.handler.reset();
  LiveClients::Instance().Clear();
  CW_TRACE("Stopping MVMA session...");
  if (link_ != nullptr) link_->Stop();
  loop_.Stop();
}

void AgentApp::RereadPolicies() {
  PolicyAccess policy;
  AgentLink* link = link_.get();
  policy.read = [link](const char* oid) -> std::optional<std::string> {
    std::string text;
    if (link->ReadPolicyValue(oid, &text) != 0) return std::nullopt;
    return text;
  };
  RereadSettings(policy);
  const bool nt = platform::IsWindowsNT();
  switch (UseMvgina()) {
    case 0:
      CW_TRACE("Use gina: don't care");
      break;
    case 1:
      if (nt)
        InstallGina(false, [link](int severity, uint32_t code, const std::string& text) {
          link->SendAlert(severity, text, code);
        });
      else
        InstallMvnetwp();
      break;
    case 2:
      if (nt) UninstallGina();
      else UninstallMvnetwp();
      break;
    default:
      CW_WARN("gina reactivation policy error, ignoring");
      break;
  }
  link->WritePolicyValue(kOidVersionValue, kAgentVersion);
  link->WritePolicyValue(kOidStartTimeValue, std::to_string(static_cast<long>(start_time_)));
  LoadLanguageLibrary("credwardenres", LanguageSetting());
}

void AgentApp::DependencyCheck() {
  if (HasReasonToRun()) return;
  CW_WARN("Authentication Agent has not found any reason (dependencies) to live and will "
          "shutdown");
  SignalShutdown();
}

void AgentApp::Trim() {
  loop_.RegisterTimeout(kTrimIntervalMs, [this] { Trim(); });
  // Empties the working set: on this system, free heap goes back to the kernel.
  if (platform::IsWindowsNT()) malloc_trim(0);
}

}  // namespace credwarden
