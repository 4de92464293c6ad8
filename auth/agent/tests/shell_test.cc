// The program shell's pieces in-process: command line, log file, logging flags, dependency check,
// PKCS#11 module check, logon-hook and network-provider installs, settings and language codes,
// and the delay-load routine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/agent_app.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/host_services.h"
#include "auth/agent/libraries.h"
#include "auth/agent/messages.h"
#include "auth/agent/program_options.h"
#include "auth/agent/settings.h"
#include "auth/common/delay_load.h"
#include "platform/registry/registry.h"
#include "platform/thread/thread.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden {
namespace {

using platform::HKEY_LOCAL_MACHINE;
namespace reg = platform::registry;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";
constexpr char kWinlogon[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

TEST(CredwardenShell, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool install, remove, console, help;
    int errors;
  };
  const std::vector<Case> cases = {
      {{"credwarden", "-install"}, true, false, false, false, 0},
      {{"credwarden", "/remove"}, false, true, false, false, 0},
      {{"credwarden", "-debug"}, false, false, true, false, 0},
      {{"credwarden", "/debug"}, false, false, true, false, 0},
      {{"credwarden", "-daemon"}, false, false, true, false, 0},
      {{"credwarden", "-h"}, false, false, false, true, 0},
      {{"credwarden", "-tray"}, false, false, false, false, 1},
      {{"credwarden", "-x"}, false, false, false, false, 1},
      {{"credwarden", "-installs"}, false, false, false, false, 1},
      {{"credwarden", "word", "-tray"}, false, false, false, false, 0},  // options end at a word
      {{"credwarden", "--", "-tray"}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    ProgramOptions o = ParseProgramOptions(c.args);
    EXPECT_EQ(o.install, c.install) << c.args[1];
    EXPECT_EQ(o.remove, c.remove) << c.args[1];
    EXPECT_EQ(o.console, c.console) << c.args[1];
    EXPECT_EQ(o.help, c.help) << c.args[1];
    EXPECT_EQ(o.errors, c.errors) << c.args[1];
  }
  ProgramOptions g = ParseProgramOptions({"credwarden", "-G", "9", "-Dauthagent=4"});
  EXPECT_TRUE(g.global_level_set);
  EXPECT_EQ(g.global_level, 9);
  EXPECT_EQ(g.module_levels, "authagent=4");
  EXPECT_NE(UsageText("credwarden").find("\t-tray               Run in daemon mode as tray icon"),
            std::string::npos);
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A stop that comes before the application body has started (the service reports RUNNING first)
// is kept: the body, once it runs, goes through its shut-down sequence and ends.
TEST(CredwardenShell, ShutdownAskedBeforeTheBodyStartsEndsIt) {
  testing_support::TempMachineRoot root;
  // A reason to run, so that only the stop can end it.
  reg::SetString(HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test", "1");
  AgentApp::RequestShutdown();
  AgentOptions options;
  options.skip_probes = true;
  AgentApp app(options);
  std::atomic<bool> ended{false};
  std::thread body([&] {
    app.Run();
    ended = true;
  });
  const bool ended_by_itself = testing_support::PollUntil([&] { return ended.load(); });
  if (!ended_by_itself) {
    testing_support::PollUntil([] { return AgentApp::Current() != nullptr; });
    app.SignalShutdown();
  }
  body.join();
  EXPECT_TRUE(ended_by_itself);
}

TEST(CredwardenShell, LogFileIsTruncatedFromOneHundredThousandBytes) {
  testing_support::TempMachineRoot root;
  const std::string host = root.path() + "/c/agent.log";
  ::mkdir((root.path() + "/c").c_str(), 0755);
  for (long size : {99999L, 100000L}) {
    {
      std::ofstream f(host, std::ios::trunc);
      f << std::string(static_cast<size_t>(size), 'x');
    }
    ASSERT_TRUE(OpenLogFile("C:\\agent.log"));
    CW_ERROR("after");
    CloseLogFile();
    long now = FileSize(host);
    if (size == 99999) {
      EXPECT_GT(now, 99999) << "appended";
    } else {
      EXPECT_LT(now, 1000) << "overwritten";
    }
  }
  EXPECT_FALSE(OpenLogFile("Q:\\nowhere\\agent.log"));
}

// The log file holds the agent's trace (service names, users): only root reads it, and a link
// planted at its place leads nowhere.
TEST(CredwardenShell, LogFileIsPrivateAndALinkIsNotFollowed) {
  testing_support::TempMachineRoot root;
  const std::string dir = root.path() + "/c";
  ::mkdir(dir.c_str(), 0755);
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file yet
  };
  for (const Case& c : {Case{"new.log", -1}, Case{"wide.log", 0644}}) {
    SCOPED_TRACE(c.name);
    const std::string host = dir + "/" + c.name;
    if (c.existing_mode >= 0) {
      std::ofstream(host) << "earlier\n";
      ::chmod(host.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    ASSERT_TRUE(OpenLogFile(std::string("C:\\") + c.name));
    CW_ERROR("a line");
    CloseLogFile();
    struct stat st;
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f(host);
    const std::string text(std::istreambuf_iterator<char>(f), {});
    EXPECT_NE(text.find("a line"), std::string::npos) << text;
  }
  // The folder was the administrator's choice: left as it was.
  struct stat folder;
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);

  const std::string target = root.path() + "/elsewhere";
  std::ofstream(target) << "not the log\n";
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/link.log").c_str()), 0);
  const bool opened = OpenLogFile("C:\\link.log");
  CW_ERROR("through the link");
  CloseLogFile();
  EXPECT_FALSE(opened);
  std::ifstream f(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "not the log\n");
}

TEST(CredwardenShell, DebugFlagsAddToErrorAndWarning) {
  testing_support::TempMachineRoot root;
  const std::string logging = std::string(kAgentKey) + "\\Logging";
  for (auto [flags, mask] : std::vector<std::pair<const char*, uint32_t>>{
           {"trace", 7}, {"Error", 3}, {"warning,\tTRACE", 7}, {"bogus", 3}}) {
    reg::SetString(HKEY_LOCAL_MACHINE, logging, "DebugFlags", flags);
    SetUpServiceLogging();
    EXPECT_EQ(LogMask(), mask) << flags;
    EXPECT_EQ(GlobalDebugLevel(), 3);
  }
  SetLogMask(kLogError | kLogWarning);
  SetGlobalDebugLevel(0);
}

// The debugger output and the log file of one logger line, whatever its length.
struct LoggedLine {
  std::string debugger;
  std::string file;
};

LoggedLine LogOneLine(const std::string& root, const std::string& text) {
  const std::string host = root + "/c/cut.log";
  ::mkdir((root + "/c").c_str(), 0755);
  std::remove(host.c_str());
  LoggedLine out;
  SetDebuggerOutputForTesting([&](const std::string& line) { out.debugger += line; });
  EXPECT_TRUE(OpenLogFile("C:\\cut.log"));
  const std::string opening = [&] {
    std::ifstream f(host);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  out.debugger.clear();
  CW_ERROR("%s", text.c_str());
  CloseLogFile();
  SetDebuggerOutputForTesting(nullptr);
  std::ifstream f(host);
  std::string all(std::istreambuf_iterator<char>(f), {});
  out.file = all.substr(opening.size());
  return out;
}

TEST(CredwardenLogger, LinesUpTo255CharactersElseThePackFailure) {
  testing_support::TempMachineRoot root;
  const std::string prefix = std::to_string(platform::GetCurrentProcessId()) + "." +
                             std::to_string(platform::GetCurrentThreadId()) + "> Error: ";
  const std::string failure = "!LogEvent:  Could not pack string into 256 bytes\n";
  for (size_t length : {size_t{0}, 254 - prefix.size(), 255 - prefix.size(), 256 - prefix.size(),
                        size_t{1500}, size_t{4000}}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('0' + i % 10);
    LoggedLine got = LogOneLine(root.path(), text);
    const std::string line = (prefix + text).substr(0, 255);
    if (prefix.size() + length <= 255) {
      EXPECT_EQ(got.debugger, line + "\n") << length;
    } else {
      EXPECT_EQ(got.debugger, failure) << length;
    }
    // The file keeps the line, cut to 255 characters, after its time stamp "hh:mm:ss.mmm: ".
    ASSERT_GE(got.file.size(), 14u) << length;
    EXPECT_EQ(got.file.substr(14), line + "\n") << length;
  }
}

TEST(CredwardenDebugLevels, ModuleLevelsOverTheGlobalLevel) {
  struct Case {
    const char* module_levels;
    int global;
    const char* module;
    int level;
    bool emitted;
  };
  const Case cases[] = {
      {"", 3, "authagent", 3, true},
      {"", 3, "authagent", 4, false},
      {"", 0, "credwarden_rpc_server", 1, false},
      {"authagent=4", 0, "authagent", 4, true},
      {"authagent=4", 0, "authagent", 5, false},
      {"authagent=4", 0, "credwarden_rpc_server", 1, false},  // the global level for the others
      {"authagent=1", 9, "authagent", 2, false},              // a module's own level wins
      {"authagent=1", 9, "credwarden_client_handler", 9, true},
      {" credwarden_rpc_server = 5 ,credwarden_client_handler=0", 9,
       "credwarden_client_handler", 1, false},
      {" credwarden_rpc_server = 5 ,credwarden_client_handler=0", 0, "credwarden_rpc_server", 5,
       true},
      {"AuthAgent=9", 0, "authagent", 1, false},  // names are exact
      {"authagent", 0, "authagent", 1, false},    // a pair without a level is skipped
      {"authagent=x,=3", 0, "authagent", 1, false},
      {"authagent=2x,credwarden_rpc_server=2", 0, "credwarden_rpc_server", 2, true},
      {"authagent=-1", 5, "authagent", 0, false},
  };
  for (const Case& c : cases) {
    SetModuleDebugLevels(c.module_levels);
    SetGlobalDebugLevel(c.global);
    EXPECT_EQ(DebugWanted(c.module, c.level), c.emitted)
        << "'" << c.module_levels << "' -G " << c.global << " " << c.module << " " << c.level;
  }
  SetModuleDebugLevels("");
  SetGlobalDebugLevel(0);
}

TEST(CredwardenDebugLevels, MessagesGoToTheDebugOutput) {
  SetModuleDebugLevels("authagent=2");
  SetGlobalDebugLevel(0);
  std::vector<std::pair<uint32_t, std::string>> lines;
  SetLogCaptureForTesting([&](uint32_t flag, const std::string& text) {
    lines.emplace_back(flag, text);
  });
  std::string console;
  SetDebuggerOutputForTesting([&](const std::string& line) { console += line; });
  // Service modes: the logger with the Trace flag.
  CW_DEBUG(kModuleAgent, 2, "kept %d", 2);
  CW_DEBUG(kModuleAgent, 3, "dropped %d", 3);
  CW_DEBUG(kModuleRpcServer, 1, "dropped %d", 1);
  EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, std::string>>{{kLogTrace, "kept 2"}}));
  // Console mode: standard error as "Debug  : ".
  lines.clear();
  SetDebugConsole(true);
  CW_DEBUG(kModuleAgent, 1, "to the console");
  CW_DEBUG(kModuleAgent, 3, "dropped");
  SetDebugConsole(false);
  SetDebuggerOutputForTesting(nullptr);
  SetLogCaptureForTesting(nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(console, "Debug  : to the console\n");
  SetModuleDebugLevels("");
}

TEST(CredwardenShell, DependenciesAndTheQuaylinkVersion) {
  testing_support::TempMachineRoot root;
  const std::string deps = std::string(kAgentKey) + "\\Dependencies";
  // Nothing at all, then only an empty value: no reason to run.
  EXPECT_FALSE(HasReasonToRun());
  reg::SetString(HKEY_LOCAL_MACHINE, deps, "off", "");
  EXPECT_FALSE(HasReasonToRun());
  // Quaylink in range with a loadable module (a library of the loader's folders stands in for it).
  reg::SetString(HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Tokenprov", "pkcs#11",
                 "cryptolib");
  for (auto [version, counts] : std::vector<std::pair<const char*, bool>>{
           {"5.30", true}, {"4.30", true}, {"5.31", false}, {"4.29", false}, {"x", false}}) {
    reg::SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Quaylink", "CurrentVersion",
                   version);
    EXPECT_EQ(HasReasonToRun(), counts) << version;
  }
  reg::SetString(HKEY_LOCAL_MACHINE, deps, "on", "1");
  EXPECT_TRUE(HasReasonToRun());
}

TEST(CredwardenShell, Pkcs11ModuleCheckTakesPlainNamesOnly) {
  testing_support::TempMachineRoot root;
  const std::string tokenprov = std::string(kAgentKey) + "\\Tokenprov";
  // A path from the policy is neither recorded nor loaded.
  EXPECT_FALSE(Pkcs11ModuleCheck("/tmp/evil.so"));
  EXPECT_FALSE(reg::GetString(HKEY_LOCAL_MACHINE, tokenprov, "pkcs#11_cached").has_value());
  EXPECT_FALSE(Pkcs11ModuleCheck("C:\\evil\\p11.dll"));
  // A plain name is recorded; the first time only in the cache, then in both.
  EXPECT_TRUE(Pkcs11ModuleCheck("cryptolib"));
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, tokenprov, "pkcs#11_cached"), "cryptolib");
  EXPECT_FALSE(reg::GetString(HKEY_LOCAL_MACHINE, tokenprov, "pkcs#11").has_value());
  EXPECT_FALSE(Pkcs11ModuleCheck("nosuchp11"));
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, tokenprov, "pkcs#11"), "nosuchp11");
  // A configured module with a path is not loaded either.
  reg::SetString(HKEY_LOCAL_MACHINE, tokenprov, "pkcs#11", "/usr/lib/x.so");
  EXPECT_FALSE(Pkcs11ModuleCheck(""));
}

// A library file the loader finds under the system directory of the machine root.
void PutSystemLibrary(const testing_support::TempMachineRoot& root, const char* name) {
  std::string dir = root.path() + "/c/WINDOWS/system32";
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string src = std::string(CRYPTOLIB_SO_PATH);
  std::string copy = "cp '" + src + "' '" + dir + "/lib" + name + ".so'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
}

TEST(CredwardenShell, InstallGina) {
  testing_support::TempMachineRoot root;
  std::vector<std::string> alerts;
  auto alert = [&](int, uint32_t, const std::string& text) { alerts.push_back(text); };
  // Without a loadable ginahook.dll: the alert, nothing written.
  InstallGina(false, alert);
  EXPECT_EQ(alerts, std::vector<std::string>{
                        "Gina re-activation enabled, but ginahook.dll can not be loaded!"});
  EXPECT_FALSE(reg::GetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL").has_value());
  PutSystemLibrary(root, "ginahook");
  alerts.clear();

  struct Case {
    const char* current;  // null: no value
    bool over;
    const char* count;    // GinaReactivationCount before, null: none
    const char* after;
    const char* count_after;
  };
  const std::string ours = "C:\\WINDOWS\\system32\\ginahook.dll";
  const std::vector<Case> cases = {
      {nullptr, false, nullptr, ours.c_str(), nullptr},
      {"C:\\WINNT\\System32\\MSGINA.DLL", false, nullptr, ours.c_str(), nullptr},
      {"other.dll", false, nullptr, "other.dll", nullptr},
      {"other.dll", true, "1", ours.c_str(), "2"},
      {"other.dll", true, "2", "other.dll", "2"},  // count exceeded: alert
      {"C:\\x\\GinaHook.dll", true, nullptr, "C:\\x\\GinaHook.dll", nullptr},
  };
  for (const Case& c : cases) {
    reg::DeleteTree(HKEY_LOCAL_MACHINE, kWinlogon);
    reg::DeleteTree(HKEY_LOCAL_MACHINE, kAgentKey);
    if (c.current) reg::SetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL", c.current);
    if (c.count) reg::SetString(HKEY_LOCAL_MACHINE, kAgentKey, "GinaReactivationCount", c.count);
    InstallGina(c.over, alert);
    EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL").value_or(""), c.after)
        << (c.current ? c.current : "none");
    auto count = reg::GetString(HKEY_LOCAL_MACHINE, kAgentKey, "GinaReactivationCount");
    EXPECT_EQ(count.value_or("none"), c.count_after ? c.count_after : "none");
  }
  EXPECT_EQ(alerts, std::vector<std::string>{
                        "Gina re-activation enabled, but reactivation count exceeded!"});

  // Uninstall puts msgina back over ours only.
  reg::SetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL", ours);
  UninstallGina();
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL"), "msgina.dll");
  reg::SetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL", "other.dll");
  UninstallGina();
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, kWinlogon, "GinaDLL"), "other.dll");
}

TEST(CredwardenShell, NetworkProviderInstallWritesItsFifteenValues) {
  testing_support::TempMachineRoot root;
  reg::SetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider", "Other Provider");
  InstallMvnetwp();  // a third party's provider stays
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider"),
            "Other Provider");
  reg::SetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider", "microsoft network");
  InstallMvnetwp();  // mvnetwp.dll cannot be loaded: nothing written
  EXPECT_FALSE(reg::GetString(HKEY_LOCAL_MACHINE,
                              "System\\CurrentControlSet\\Services\\mvnetwp\\NetworkProvider",
                              "Name")
                   .has_value());
  PutSystemLibrary(root, "mvnetwp");
  InstallMvnetwp();
  const std::string np = "System\\CurrentControlSet\\Services\\mvnetwp\\NetworkProvider";
  const std::string ppe = "System\\CurrentControlSet\\Control\\PwdProvider\\MVNETWPPPE";
  EXPECT_EQ(reg::GetDword(HKEY_LOCAL_MACHINE, np, "NetID"), 256u);
  EXPECT_EQ(reg::GetDword(HKEY_LOCAL_MACHINE, np, "CallOrder"), 0u);
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, np, "ProviderPath"), "mvnetwp.dll");
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, ppe, "Description"),
            "Morvask Network Provider - Passphrase");
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE,
                           "system\\CurrentControlSet\\control\\NetworkProvider\\Order", "mvnetwp"),
            "");
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider"),
            "Morvask Network Provider");
  UninstallMvnetwp();
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "Network\\Logon", "PrimaryProvider"), "");
  EXPECT_EQ(reg::GetDword(HKEY_LOCAL_MACHINE, np, "NetID"), 256u);  // the rest stays
}

TEST(CredwardenSettings, LookupsAndRereads) {
  ResetSettings();
  EXPECT_EQ(SettingInt(kOidCachePin), 1);
  EXPECT_EQ(SettingInt(kOidPkcsProviderName), 0);  // a text row
  EXPECT_EQ(SettingInt("1.3.6.1.4.1.7392.11.1.24.99"), -1);
  EXPECT_EQ(SettingString(kOidCachePin), nullptr);
  EXPECT_STREQ(SettingString(kOidLanguage), "");
  static int calls = 0;
  static int step = 1;
  SetSettingCallback(kOidCachePin, [](void* ctx) { calls += *static_cast<int*>(ctx); }, &step);
  PolicyAccess policy;
  policy.read = [](const char* oid) -> std::optional<std::string> {
    std::string o = oid;
    if (o == kOidCachePin) return std::string("12abc");
    if (o == kOidLanguage) return std::string(300, 'L');
    return std::nullopt;
  };
  RereadSettings(policy);
  EXPECT_EQ(SettingInt(kOidCachePin), 12);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::string(SettingString(kOidLanguage)).size(), 255u);
  EXPECT_EQ(UseMvgina(), -1);  // not read
  EXPECT_STREQ(SettingString(kOidPkcsProviderName), "");
  ResetSettings();
}

TEST(CredwardenLanguage, OnlyPlainCodesNameALibrary) {
  for (const char* good : {"ENG", "eng", "ENU", "JPN1", "abcdefgh"})
    EXPECT_TRUE(IsPlainLanguageCode(good)) << good;
  for (const char* bad : {"", "abcdefghi", "../x", "EN G", "E.N", "/tmp/x", "C:"})
    EXPECT_FALSE(IsPlainLanguageCode(bad)) << bad;
}

TEST(CredwardenLanguage, FallsBackToEnglishAndServesItsStrings) {
  testing_support::TempMachineRoot root;
  std::vector<std::string> lines;
  std::mutex mutex;
  SetLogCaptureForTesting([&](uint32_t, const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(text);
  });
  auto said = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(LoadLanguageLibrary("credwardenres", "FIN"));
  EXPECT_TRUE(said("error loading localized resource dll (language=FIN)"));
  EXPECT_TRUE(said("trying to load credwardenres.ENG"));
  EXPECT_TRUE(said("localized resource dll successfully loaded (language=ENG)"));
  EXPECT_STREQ(MessageText(53), "no pincode  for key (type=%s, usage=%s) found");
  EXPECT_TRUE(said("loaded string id=53, len=45"));
  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_NE(HostServices()->host_get_string_resource(5, buffer, &size), nullptr);
  EXPECT_STREQ(buffer, "pincode");
  size = 4;  // too small for "pincode"
  EXPECT_EQ(HostServices()->host_get_string_resource(5, buffer, &size), nullptr);
  // A language value that is no code names no library: English is used.
  EXPECT_TRUE(LoadLanguageLibrary("credwardenres", "../../tmp/x"));
  EXPECT_TRUE(said("language value is not a language code, using ENG"));
  EXPECT_FALSE(LoadLanguageLibrary("nosuchres", "ENG"));
  EXPECT_EQ(HostServices()->host_get_string_resource(5, buffer, &size), nullptr);
  UnloadLanguageLibrary();
  SetLogCaptureForTesting(nullptr);
}

TEST(CredwardenDelayLoad, CommonFolderOnlyAndMissingFunction) {
  testing_support::TempMachineRoot root;
  const std::string saved = std::getenv("MORVASK_LIBRARY_PATH") ? std::getenv("MORVASK_LIBRARY_PATH") : "";
  ::unsetenv("MORVASK_LIBRARY_PATH");
  DelayLoadResult result;
  {
    DelayLoadLibrary library("cryptolib", {"MVCLDelayLoadInitialize"});
    EXPECT_EQ(DelayLoadProbe(library, 0, &result), 1);
    EXPECT_EQ(result.library, "cryptolib");
  }
  // Present only in the install root's Common folder.
  reg::SetString(HKEY_LOCAL_MACHINE, "Software\\Quillmoor\\Morvask", "InstallationRootDirectory",
                 "C:\\Morvask");
  ASSERT_EQ(std::system(("mkdir -p '" + root.path() + "/c/Morvask/Common' && cp '" +
                         CRYPTOLIB_SO_PATH + "' '" + root.path() + "/c/Morvask/Common/'")
                            .c_str()),
            0);
  EXPECT_EQ(DelayLoadCommonDirectory(), "C:\\Morvask\\Common\\");
  {
    DelayLoadLibrary library("cryptolib", {"MVCLDelayLoadInitialize", "MVCLHash"});
    EXPECT_EQ(DelayLoadProbe(library, 0, &result), 0);
    EXPECT_NE(library.Resolve(1), nullptr);
  }
  {
    DelayLoadLibrary library("cryptolib", {"MVCLDelayLoadInitialize", "MVCLNoSuchFunction"});
    EXPECT_EQ(DelayLoadProbe(library, 0, &result), 2);
    EXPECT_EQ(result.library, "cryptolib");
    EXPECT_EQ(result.function, "MVCLNoSuchFunction");
  }
  ::setenv("MORVASK_LIBRARY_PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace credwarden

namespace credwarden {
namespace {

TEST(CredwardenHostServices, ProviderTextsGoToTheLoggerByLevel) {
  std::vector<std::pair<uint32_t, std::string>> lines;
  SetLogCaptureForTesting([&](uint32_t flag, const std::string& text) {
    lines.emplace_back(flag, text);
  });
  const credwarden_host_services* host = HostServices();
  host->host_log(0, "fatal text");
  host->host_log(1, "warning text");
  host->host_log(3, "debug text");
  host->host_log(4, "dropped");
  SetLogCaptureForTesting(nullptr);
  EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, std::string>>{
                       {kLogError, "fatal text"}, {kLogWarning, "warning text"},
                       {kLogTrace, "debug text"}}));
  // Host lists keep order and one cursor.
  credwarden_host_list* list = nullptr;
  ASSERT_EQ(host->host_list_create(&list), 1);
  int a = 1, b = 2;
  EXPECT_EQ(host->host_list_add(list, &a, sizeof a), 1);
  EXPECT_EQ(host->host_list_add(list, &b, sizeof b), 1);
  EXPECT_EQ(host->host_list_add(nullptr, &b, sizeof b), 0);
  EXPECT_EQ(host->host_list_first(list), &a);
  EXPECT_EQ(host->host_list_next(list), &b);
  EXPECT_EQ(host->host_list_next(list), nullptr);
  EXPECT_EQ(host->host_list_free(&list), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(host->host_list_free(&list), 0);
  EXPECT_STREQ(host->host_get_message_text(1000), "Morvask Authentication Agent");
  EXPECT_EQ(host->host_get_setting_int("1.3.6.1.4.1.7392.11.1.24.30.25"), 0);
  EXPECT_EQ(host->host_get_setting_int("1.3.6.1.4.1.7392.11.1.24.30.22"), 1);
  EXPECT_EQ(host->host_get_setting_int("1.3.6.1.4.1.7392.11.1.24.99"), -1);
}

}  // namespace
}  // namespace credwarden

#include "auth/agent/registry_value.h"

namespace credwarden {
namespace {

TEST(CredwardenRegistryValue, PathsAndResults) {
  testing_support::TempMachineRoot root;
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmoor\\Morvask\\Test";
  EXPECT_EQ(WriteRegistryValue(key + "\\\\Name  ", "text"), kRegDone);
  EXPECT_EQ(reg::GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Test", "Name"),
            "text");  // trailing blanks of the value name are removed
  EXPECT_EQ(WriteRegistryValue(key + "\\\\Number", 7u), kRegDone);
  EXPECT_EQ(reg::GetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Morvask\\Test", "Number"), 7u);
  std::string text;
  struct Case {
    std::string path;
    size_t max;
    int result;
  };
  const std::vector<Case> cases = {
      {"hkey_local_machine\\SOFTWARE\\Quillmoor\\Morvask\\Test\\\\Name", 255, kRegDone},
      {key + "\\\\Name", 3, kRegBufferSmall},
      {key + "\\\\Missing", 255, kRegValueFailed},
      {key + "\\Nokey\\\\Name", 255, kRegKeyFailed},
      {"HKEY_NOWHERE\\x\\\\y", 255, kRegMalformed},
      {key + "\\Name", 255, kRegMalformed},  // no double backslash
      {"HKEY_LOCAL_MACHINE", 255, kRegMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadRegistryValue(c.path, &text, c.max), c.result) << c.path;
  // A value of the root key itself.
  EXPECT_EQ(WriteRegistryValue("HKEY_LOCAL_MACHINE\\\\RootValue", "r"), kRegDone);
  EXPECT_EQ(ReadRegistryValue("HKEY_LOCAL_MACHINE\\\\RootValue", &text), kRegDone);
  EXPECT_EQ(text, "r");
}

}  // namespace
}  // namespace credwarden
