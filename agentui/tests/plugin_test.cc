// The plug-in on the real stack: loaded through the loader as "agentui.dll" and driven through
// its six exports, and (white-box) a plug-in object of the test's own for what the exports do not
// show (the language chosen, the sheet's thread).
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "agentui/tests/stack.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/support/exports.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;

const char kEnglishPolicy[] = "{1.3.6.1.4.1.7392.11.1 {2 : String = 3:eng}}\r\n";
const char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Management Agent";

std::string LanguagePolicy(const std::string& code) {
  return "{1.3.6.1.4.1.7392.11.1 {2 : String = " + std::to_string(code.size()) + ":" + code +
         "}}\r\n";
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Exports {
  void (*GetVersion)(uint32_t*);
  uint32_t (*Initialize)();
  uint32_t (*HasPropertyDialog)();
  uint32_t (*ShowPropertyDialog)();
  uint32_t (*GetStatisticsWindowInformation)(char*, void*, char*);
  void (*Uninitialize)();
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentui_test::UseLibraryFolders();
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
  }
  void TearDown() override {
    if (module_ != nullptr) platform::FreeLibrary(module_);
    if (admin_started_) {
      admin_.Stop();
      MVMAUninitialize();
    }
    agentui_test::StopAgentService();
    if (broker_.pid() > 0) agentclient_test::StopBroker(&broker_);
  }

  void StartStack(const std::string& agent_definitions, bool agent) {
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(agentui_test::WritePolicy(agent_definitions, &dir));
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    if (agent) {
      ASSERT_NO_FATAL_FAILURE(agentui_test::StartAgentService());
    }
  }
  void Load() {
    module_ = platform::LoadLibrary("agentui.dll");
    ASSERT_NE(module_, nullptr) << platform::LastLoaderErrorText();
    auto get = [&](const char* name) {
      void* p = platform::GetProcAddress(module_, name);
      EXPECT_NE(p, nullptr) << name;
      return p;
    };
    x_.GetVersion = reinterpret_cast<decltype(x_.GetVersion)>(get("MVMPI_GetVersion"));
    x_.Initialize = reinterpret_cast<decltype(x_.Initialize)>(get("MVMPI_Initialize"));
    x_.HasPropertyDialog =
        reinterpret_cast<decltype(x_.HasPropertyDialog)>(get("MVMPI_HasPropertyDialog"));
    x_.ShowPropertyDialog =
        reinterpret_cast<decltype(x_.ShowPropertyDialog)>(get("MVMPI_ShowPropertyDialog"));
    x_.GetStatisticsWindowInformation =
        reinterpret_cast<decltype(x_.GetStatisticsWindowInformation)>(
            get("MVMPI_GetStatisticsWindowInformation"));
    x_.Uninitialize = reinterpret_cast<decltype(x_.Uninitialize)>(get("MVMPI_Uninitialize"));
  }
  std::pair<std::string, std::string> Statistics() {
    std::string title(kStatisticsTitleCapacity, 'x'), status(kStatisticsStatusCapacity, 'x');
    EXPECT_EQ(x_.GetStatisticsWindowInformation(title.data(), nullptr, status.data()), 1u);
    return {title.c_str(), status.c_str()};
  }
  // Writes the plug-in's "may offer the dialog" integer through the policy manager.
  void SetDialogAllowed(int32_t value) {
    if (!admin_started_) {
      ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
      PolicyClientInit(nullptr);
      ASSERT_EQ(admin_.Start("1.3.6.1.4.1.7392.11.1.91"), AGENT_S_OK);
      admin_started_ = true;
    }
    QMPHANDLE v = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
    policylib::ScopedQmpHandle hold(v);
    ASSERT_EQ(QmpSetInt(v, value), QMP_OK);
    ASSERT_EQ(PolicySetVariable(admin_.module(), v, kPluginOid), 0);
  }

  testing_support::TempMachineRoot root_;
  Child broker_, store_;
  TestModule admin_;
  bool admin_started_ = false;
  platform::HMODULE module_ = nullptr;
  Exports x_{};
};

TEST_F(PluginTest, ExactlySixExportsAndTheInterfaceVersion) {
  EXPECT_EQ(testing_support::ExportedSymbols(std::string(AGENTUI_DIR) + "/libagentui.so"),
            (std::set<std::string>{"MVMPI_GetVersion", "MVMPI_Initialize",
                                   "MVMPI_HasPropertyDialog", "MVMPI_ShowPropertyDialog",
                                   "MVMPI_GetStatisticsWindowInformation", "MVMPI_Uninitialize",
                                   "_Z14SelUserDlgProcPN8platform6HWND__Ejml"}));
  ASSERT_NO_FATAL_FAILURE(Load());
  uint32_t version[4] = {9, 9, 9, 9};
  x_.GetVersion(version);
  EXPECT_EQ(version[0], 4u);
  EXPECT_EQ(version[1], 0u);
  EXPECT_EQ(version[2], 0u);
  EXPECT_EQ(version[3], 9u);
}

TEST_F(PluginTest, PolicyLanguageDialogPermissionAndStatistics) {
  ASSERT_NO_FATAL_FAILURE(StartStack(LanguagePolicy("DEU"), true));
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(x_.Initialize(), 0u);
  auto [title, status] = Statistics();
  EXPECT_EQ(title, "Morvask Verwaltungsagent 4.50 build 3491 ");
  EXPECT_EQ(status, "Aktiviert");
  ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kAgentKey,
                                          "CurrentVersion", "4.50"),
            0);
  EXPECT_EQ(Statistics().first, "Morvask Verwaltungsagent 4.50 build 3491");

  // The dialog is offered only for the value 1.
  EXPECT_EQ(x_.HasPropertyDialog(), 1u);
  for (auto [value, offered] : {std::pair{0, 0u}, {2, 0u}, {1, 1u}}) {
    ASSERT_NO_FATAL_FAILURE(SetDialogAllowed(value));
    EXPECT_EQ(x_.HasPropertyDialog(), offered) << value;
  }
  x_.Uninitialize();
  // Without a language the plug-in's own English texts follow the state found.
  EXPECT_EQ(x_.HasPropertyDialog(), 0u);
  EXPECT_EQ(Statistics(), std::make_pair(std::string("Morvask Management Agent 4.50 build 3491"),
                                         std::string("Enabled")));
}

TEST_F(PluginTest, StatusFollowsTheServiceAndTheNinetyFiveWindow) {
  ASSERT_NO_FATAL_FAILURE(StartStack(kEnglishPolicy, true));
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(Statistics().second, "Enabled");
  {
    platform::ScopedWindowsFlavor nine(platform::WindowsFlavor::kWin9x);
    EXPECT_EQ(Statistics().second, "Enabled");  // the agent's "agentlib" window
  }
  agentui_test::StopAgentService();
  EXPECT_EQ(Statistics().second, "Stopped");
  {
    platform::ScopedWindowsFlavor nine(platform::WindowsFlavor::kWin9x);
    EXPECT_EQ(Statistics().second, "Stopped");
  }
  platform::SC_HANDLE scm =
      platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::SC_HANDLE svc = platform::OpenServiceA(scm, "MVMA", platform::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(platform::DeleteService(svc));
  platform::CloseServiceHandle(svc);
  platform::CloseServiceHandle(scm);
  EXPECT_EQ(Statistics().second, "Corrupted");
}

TEST_F(PluginTest, LateRegistrationFromAStatusCallAndUnloadWithoutUninitialize) {
  ASSERT_NO_FATAL_FAILURE(StartStack(kEnglishPolicy, false));
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(x_.Initialize(), 0u);  // the agent is down: no registration
  EXPECT_EQ(x_.HasPropertyDialog(), 0u);
  ASSERT_NO_FATAL_FAILURE(agentui_test::StartAgentService());
  const int threads_before = ThreadCount();
  EXPECT_EQ(Statistics().second, "Enabled");
  EXPECT_EQ(x_.HasPropertyDialog(), 1u);
  EXPECT_EQ(x_.ShowPropertyDialog(), 1u);
  EXPECT_GE(ThreadCount(), threads_before + 2);  // at least the main pump and the sheet
  // The sheet carries the plug-in's own icon, large and small.
  platform::HWND sheet = nullptr;
  platform::EnumWindows(
      [](platform::HWND hwnd, platform::LPARAM out) -> platform::BOOL {
        char name[16] = {};
        platform::GetClassNameA(hwnd, name, sizeof(name));
        if (std::string(name) != "#32770") return 1;
        *reinterpret_cast<platform::HWND*>(out) = hwnd;
        return 0;
      },
      reinterpret_cast<platform::LPARAM>(&sheet));
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(platform::SendMessageA(sheet, platform::WM_GETICON, 1, 0), 0);
  EXPECT_EQ(platform::SendMessageA(sheet, platform::WM_GETICON, 1, 0),
            platform::SendMessageA(sheet, platform::WM_GETICON, 0, 0));
  // Unloaded without MVMPI_Uninitialize: the sheet and the pumps end with the library.
  const int threads_shown = ThreadCount();
  ASSERT_TRUE(platform::FreeLibrary(module_));
  module_ = nullptr;
  // The main pump and the sheet's thread are gone (the agent library keeps its own thread).
  EXPECT_TRUE(testing_support::PollUntil([&] { return ThreadCount() <= threads_shown - 2; }))
      << threads_before << " " << threads_shown << " " << ThreadCount();
}

// The threads of this process, by id.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  }
  closedir(d);
  return ids;
}

// Whether the library at `path` is loaded (asked without keeping a reference to it).
bool Loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// A host that knows nothing of the loader: plain dlopen, dlsym and dlclose, as an outside manager
// program does. Unloading must unload, so that a second load starts a fresh plug-in.
TEST_F(PluginTest, PlainDlcloseUnloadsAnInitialisedPlugin) {
  ASSERT_NO_FATAL_FAILURE(StartStack(kEnglishPolicy, true));
  const std::string path = std::string(AGENTUI_DIR) + "/libagentui.so";
  ASSERT_FALSE(Loaded(path)) << "loaded before the test";
  const std::set<std::string> before = ThreadIds();
  for (int round = 0; round < 2; ++round) {
    void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto initialize = reinterpret_cast<uint32_t (*)()>(dlsym(plugin, "MVMPI_Initialize"));
    auto has_dialog = reinterpret_cast<uint32_t (*)()>(dlsym(plugin, "MVMPI_HasPropertyDialog"));
    auto show = reinterpret_cast<uint32_t (*)()>(dlsym(plugin, "MVMPI_ShowPropertyDialog"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(has_dialog, nullptr);
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(initialize(), 0u);
    // A fresh plug-in registers; the one of the first round must have let go of the module.
    EXPECT_EQ(has_dialog(), 1u) << "round " << round;
    EXPECT_EQ(show(), 1u);
    std::set<std::string> shown = ThreadIds();
    size_t started = 0;
    for (const std::string& id : shown) started += before.count(id) == 0;
    EXPECT_GE(started, 2u) << "the main pump and the sheet";
    ASSERT_EQ(dlclose(plugin), 0) << dlerror();
    EXPECT_FALSE(Loaded(path)) << "round " << round << ": the plug-in stayed loaded";
    // Its threads ended with it. The window layer keeps one listener thread of its own for the
    // life of the process; nothing else that the plug-in started may be left.
    size_t left = 0;
    EXPECT_TRUE(testing_support::PollUntil([&] {
      left = 0;
      for (const std::string& id : ThreadIds()) left += before.count(id) == 0;
      return left <= 1;
    })) << "round " << round << ": " << left << " threads left";
  }
  // The module is unregistered: its identifier is free for another module.
  ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
  TestModule same;
  EXPECT_EQ(same.Start(kPluginOid), AGENT_S_OK);
  same.Stop();
  MVMAUninitialize();
}

// A language whose library brings texts only: the sheet still has its three pages, built from the
// plug-in's own templates, with their tabs; the texts the language lacks are the plug-in's own.
TEST_F(PluginTest, LanguageWithTextsOnlyGetsThePluginsOwnPages) {
  ASSERT_NO_FATAL_FAILURE(StartStack(LanguagePolicy("DEU"), true));
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(x_.Initialize(), 0u);
  ASSERT_EQ(x_.HasPropertyDialog(), 1u);
  EXPECT_EQ(x_.ShowPropertyDialog(), 1u);
  platform::HWND sheet = nullptr;
  for (platform::HWND top : platform::ui::TopLevelWindows()) {
    if (platform::ui::Snapshot(top).rfind("sheet ", 0) == 0) sheet = top;
  }
  ASSERT_NE(sheet, nullptr);
  std::string snapshot;
  // The host page loads its values (the language lacks "N/A": the plug-in's own text shows).
  EXPECT_TRUE(testing_support::PollUntil([&] {
    snapshot = platform::ui::Snapshot(sheet);
    return snapshot.find("1128 Edit \"N/A\"") != std::string::npos;
  })) << snapshot;
  EXPECT_EQ(snapshot.rfind("sheet \"Morvask Verwaltungsagent\"", 0), 0u) << snapshot;
  for (const char* tab : {"tab 0 \"Status\"", "tab 1 \"Policy\"", "tab 2 \"Communication\""}) {
    EXPECT_NE(snapshot.find(tab), std::string::npos) << tab << "\n" << snapshot;
  }
  EXPECT_NE(snapshot.find("page \"Status\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"&Morvask host ID:\""), std::string::npos) << snapshot;
  // The Communication page too, with the user selection dialog that its "..." button opens (on
  // the host's own network, as the manager offers it).
  platform::net::RegisterNetapiBuiltins();
  ASSERT_TRUE(platform::ui::ChooseTab(sheet, 2));
  ASSERT_TRUE(platform::ui::Click(sheet, 1103));  // the directory, whose account row takes "..."
  ASSERT_TRUE(platform::ui::Click(sheet, 1112));
  std::string all;
  EXPECT_TRUE(testing_support::PollUntil([&] {
    all = platform::ui::SnapshotAll();
    return all.find("dialog \"Select User\"") != std::string::npos;
  })) << all;
  x_.Uninitialize();
}

// ---- A plug-in object of the test's own -----------------------------------------------------

class PluginObjectTest : public PluginTest {};

TEST_F(PluginObjectTest, LanguageChoice) {
  ASSERT_NO_FATAL_FAILURE(StartStack(LanguagePolicy("XYZ"), true));
  {
    CPluginApp app;
    app.Initialize();
    EXPECT_EQ(app.LanguageCode(), "ENU");  // "XYZ" has no library
    EXPECT_EQ(app.Sheet().PageCount(), 3u);
    app.Uninitialize();
    // A second start reuses the pages.
    app.Initialize();
    EXPECT_EQ(app.Sheet().PageCount(), 3u);
    app.Uninitialize();
  }
  agentui_test::StopAgentService();
  {
    CPluginApp app;
    app.Initialize();  // agent down: still a language
    EXPECT_EQ(app.LanguageCode(), "ENU");
    EXPECT_EQ(app.LoadText(103), "Enabled");
    EXPECT_EQ(app.HasPropertyDialog(), 0u);
    app.Uninitialize();
    EXPECT_EQ(app.LoadText(103), "");
  }
}

TEST_F(PluginObjectTest, SheetThreadsUnderThePluginsLock) {
  ASSERT_NO_FATAL_FAILURE(StartStack(kEnglishPolicy, true));
  CPluginApp app;
  app.Initialize();
  ASSERT_EQ(app.HasPropertyDialog(), 1u);
  const int threads_before = ThreadCount();
  // Two quick shows: one thread, one sheet.
  EXPECT_EQ(app.ShowPropertyDialog(), 1u);
  ASSERT_TRUE(testing_support::PollUntil([&] { return app.SheetWindow() != nullptr; }));
  const int threads_shown = ThreadCount();
  platform::HWND shown = app.SheetWindow();
  EXPECT_EQ(app.ShowPropertyDialog(), 1u);
  EXPECT_EQ(ThreadCount(), threads_shown);
  EXPECT_EQ(app.SheetWindow(), shown);
  // Title-bar close ends the thread; a new show opens a new sheet.
  platform::HWND first = app.SheetWindow();
  platform::PostMessageA(first, platform::WM_CLOSE, 0, 0);
  ASSERT_TRUE(testing_support::PollUntil([&] { return !app.SheetThreadRuns(); }));
  EXPECT_EQ(app.ShowPropertyDialog(), 1u);
  ASSERT_TRUE(testing_support::PollUntil([&] { return app.SheetWindow() != nullptr; }));
  EXPECT_TRUE(app.SheetThreadRuns());
  app.Uninitialize();
  EXPECT_FALSE(app.SheetThreadRuns());
  EXPECT_EQ(app.SheetWindow(), nullptr);
  EXPECT_TRUE(testing_support::PollUntil([&] { return ThreadCount() <= threads_before; }));

  // Show and stop raced: no thread is left behind.
  for (int i = 0; i < 100; ++i) {
    app.Initialize();
    app.ShowPropertyDialog();
    app.Uninitialize();
    ASSERT_FALSE(app.SheetThreadRuns()) << i;
  }
}


TEST_F(PluginObjectTest, PageBindingsFollowTheRestrictions) {
  ASSERT_NO_FATAL_FAILURE(StartStack(
      std::string(kEnglishPolicy) +
          "{1.3.6.1.4.1.7392.11.2 {90 {6 : String = 4:wins (hidden)} {7 : String = 3:dns (final)}"
          " {8 : String = 2:ip}}}\r\n",
      true));
  CPluginApp app;
  app.Initialize();
  ASSERT_EQ(app.HasPropertyDialog(), 1u);
  platform::DialogTemplate frame;
  frame.style = platform::WS_POPUP | platform::DS_SETFONT;
  frame.cx = 250;
  frame.cy = 250;
  const std::string encoded = platform::EncodeDialogTemplate(frame);
  platform::HWND parent = platform::CreateDialogIndirectParamA(
      nullptr, platform::AsDlgTemplate(encoded), nullptr,
      [](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::INT_PTR {
        return 0;
      },
      0);
  ASSERT_NE(parent, nullptr);
  {
    CHostPage page(&app, app.ResourceModule());
    ASSERT_NE(page.CreatePageWindow(parent), nullptr);
    // Hidden by policy: the control goes, and no call shows it again.
    EXPECT_EQ(page.BindControl("1.3.6.1.4.1.7392.11.2.90.6", page.Item(1124)), 1);
    EXPECT_FALSE(platform::IsWindowVisible(page.Item(1124)));
    page.ShowControl(page.Item(1124), 1);
    EXPECT_FALSE(platform::IsWindowVisible(page.Item(1124)));
    // Final: disabled, kept disabled, and its value replaces a user's edit.
    EXPECT_EQ(page.BindControl("1.3.6.1.4.1.7392.11.2.90.7", page.Item(1126)), 1);
    EXPECT_TRUE(page.IsReadOnly(page.Item(1126)));
    page.EnableControl(page.Item(1126), 1);
    EXPECT_FALSE(platform::IsWindowEnabled(page.Item(1126)));
    int keep = 1;
    CDbcsString value("typed");
    EXPECT_EQ(page.ReadString(&keep, &value), 1);
    EXPECT_STREQ(value.c_str(), "dns");
    // Unrestricted: a user's edit is kept, and read when not kept.
    EXPECT_EQ(page.BindControl("1.3.6.1.4.1.7392.11.2.90.8", page.Item(1128)), 1);
    EXPECT_TRUE(platform::IsWindowEnabled(page.Item(1128)));
    keep = 1;
    value = "typed";
    EXPECT_EQ(page.ReadString(&keep, &value), 0);
    EXPECT_STREQ(value.c_str(), "typed");
    keep = 0;
    EXPECT_EQ(page.ReadString(&keep, &value), 1);
    EXPECT_STREQ(value.c_str(), "ip");
    // An unknown setting leaves the control as it was.
    EXPECT_EQ(page.BindControl("1.3.6.1.4.1.7392.11.2.90.99", page.Item(1117)), 0);
    EXPECT_TRUE(platform::IsWindowVisible(page.Item(1117)));
    platform::DestroyWindow(parent);
  }
  app.Uninitialize();
}

}  // namespace
}  // namespace agentui
