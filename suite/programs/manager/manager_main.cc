// mvmanager: the manager program of the agent's user-interface plug-in. It loads "agentui.dll"
// from the library folders, checks the plug-in interface version, starts the plug-in, prints its
// statistics line ("<title>" TAB "<status>"), optionally shows the property dialog or writes
// pictures of its pages, and stops and unloads the plug-in.
//
//   mvmanager [--directory WINDOWS-PATH] [--show] [--pictures DIR] [--serve [--url-file PATH]]
//
// --directory sets the process's Windows current directory before the plug-in is loaded (the
// plug-in takes it at load; the policy store's folder, where "policy.bpf" lies). --show shows the
// property dialog until standard input ends. --pictures writes DIR/page<N>.svg (and .png where
// rsvg-convert is installed) of each page of the dialog. --serve offers the statistics line and the
// dialogs to a browser on this machine until standard input ends: it prints the URL (which holds
// a fresh secret token) and writes it to the file --url-file names, or to "mvmanager-url" in a new
// private folder under the temporary folder; either file only this user can read.
//
// The plug-in registers a module of the suite, so this runs as root or an administrator.
// The manager links the process's agentlib and langlib, which the plug-in uses: they stay loaded
// for the whole process, with the tables they keep for it, after the plug-in is unloaded.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/loader/loader.h"
#include "platform/net/net.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "platform/window/window.h"
#include "platform/thread/thread.h"
#include "suite/programs/manager/sheet_server.h"

namespace {

using GetVersionFn = void (*)(uint32_t*);
using InitializeFn = uint32_t (*)();
using HasDialogFn = uint32_t (*)();
using ShowFn = uint32_t (*)();
using StatisticsFn = uint32_t (*)(char*, void*, char*);
using UninitializeFn = void (*)();

// The plug-in's capacities for the statistics texts.
constexpr size_t kTitleCapacity = 1024;
constexpr size_t kStatusCapacity = 256;
// Shows a page of the sheet, as its tab does.
constexpr uint32_t kSelectPage = 0x0400 + 102;

int Usage() {
  std::fprintf(stderr, "usage: mvmanager [--directory WINDOWS-PATH] [--show] [--pictures DIR] "
                       "[--serve [--url-file PATH]]\n");
  return 2;
}

// The sheet: the one dialog of this process.
platform::BOOL FindSheet(platform::HWND hwnd, platform::LPARAM lparam) {
  char class_name[16] = {};
  platform::GetClassNameA(hwnd, class_name, sizeof(class_name));
  platform::DWORD process = 0;
  platform::GetWindowThreadProcessId(hwnd, &process);
  if (std::string(class_name) == "#32770" && process == platform::GetCurrentProcessId()) {
    *reinterpret_cast<platform::HWND*>(lparam) = hwnd;
    return 0;
  }
  return 1;
}

// The input of the page on the top-level window it names. A control is looked for on that window
// itself.
bool DriveInput(const mvmanager::Input& in, ShowFn show_dialog) {
  namespace ui = platform::ui;
  if (in.action == "open") {
    show_dialog();
    return true;
  }
  const std::vector<platform::HWND> tops = ui::TopLevelWindows();
  if (in.window < 0 || static_cast<size_t>(in.window) >= tops.size()) return false;
  platform::HWND top = tops[static_cast<size_t>(in.window)];
  if (in.action == "click") return ui::Click(top, in.id);
  if (in.action == "type") return ui::Type(top, in.id, in.text);
  if (in.action == "select") return ui::SelectLine(top, in.id, in.index);
  if (in.action == "tab") return ui::ChooseTab(top, in.index);
  if (in.action == "ok") return ui::PressOk(top);
  if (in.action == "cancel") return ui::PressCancel(top);
  if (in.action == "apply") return ui::PressApply(top);
  if (in.action == "close") return ui::CloseFromTitleBar(top);
  return false;
}

// Serves the sheet until standard input ends.
int Serve(HasDialogFn has_dialog, ShowFn show_dialog, StatisticsFn statistics,
          std::string url_file) {
  // The plug-in's functions were made for one caller at a time: the server's threads take turns.
  std::mutex plugin_mu;
  mvmanager::SheetHooks hooks;
  hooks.statistics = [&] {
    std::lock_guard<std::mutex> lock(plugin_mu);
    std::vector<char> title(kTitleCapacity, '\0'), status(kStatusCapacity, '\0');
    statistics(title.data(), nullptr, status.data());
    return std::string(title.data()) + "\t" + status.data();
  };
  hooks.has_dialog = [&] {
    std::lock_guard<std::mutex> lock(plugin_mu);
    return has_dialog() == 1;
  };
  hooks.snapshot = [] { return platform::ui::SnapshotAll(); };
  // The server lets "open" through only while the last offer it knows stands.
  hooks.input = [&](const mvmanager::Input& in) {
    std::lock_guard<std::mutex> lock(plugin_mu);
    return DriveInput(in, show_dialog);
  };
  mvmanager::SheetServer server;
  std::string error;
  if (!server.Start(hooks, &error)) {
    std::fprintf(stderr, "mvmanager: %s\n", error.c_str());
    return 1;
  }
  std::string folder;
  if (url_file.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/mvmanager-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "mvmanager: no private folder for the URL file\n");
      return 1;
    }
    folder = pattern;
    url_file = folder + "/mvmanager-url";
  }
  if (!server.WriteUrlFile(url_file, &error)) {
    std::fprintf(stderr, "mvmanager: %s\n", error.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", server.url().c_str(), url_file.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  // The token dies with the server: its file goes too.
  unlink(url_file.c_str());
  if (!folder.empty()) rmdir(folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::string directory, pictures;
  std::string url_file;
  bool show = false, serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--directory" && i + 1 < argc) {
      directory = argv[++i];
    } else if (arg == "--pictures" && i + 1 < argc) {
      pictures = argv[++i];
    } else if (arg == "--show") {
      show = true;
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--url-file" && i + 1 < argc) {
      url_file = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!directory.empty() && !platform::files::SetCurrentDirectoryA(directory.c_str())) {
    std::fprintf(stderr, "mvmanager: %s cannot be the current directory (error %u)\n",
                 directory.c_str(), platform::GetLastError());
    return 1;
  }
  // The plug-in's user selection dialog loads NETAPI32 by name: this host offers the built-in one.
  platform::net::RegisterNetapiBuiltins();
  platform::HMODULE plugin = platform::LoadLibrary("agentui.dll");
  if (plugin == nullptr) {
    std::fprintf(stderr, "mvmanager: agentui.dll cannot be loaded: %s\n",
                 platform::LastLoaderErrorText().c_str());
    return 1;
  }
  const char* const names[] = {"MVMPI_GetVersion",         "MVMPI_Initialize",
                               "MVMPI_HasPropertyDialog",  "MVMPI_ShowPropertyDialog",
                               "MVMPI_GetStatisticsWindowInformation", "MVMPI_Uninitialize"};
  void* functions[6] = {};
  for (int i = 0; i < 6; ++i) {
    functions[i] = platform::GetProcAddress(plugin, names[i]);
    if (functions[i] == nullptr) {
      std::fprintf(stderr, "mvmanager: agentui.dll has no %s\n", names[i]);
      platform::FreeLibrary(plugin);
      return 1;
    }
  }
  auto get_version = reinterpret_cast<GetVersionFn>(functions[0]);
  auto initialize = reinterpret_cast<InitializeFn>(functions[1]);
  auto has_dialog = reinterpret_cast<HasDialogFn>(functions[2]);
  auto show_dialog = reinterpret_cast<ShowFn>(functions[3]);
  auto statistics = reinterpret_cast<StatisticsFn>(functions[4]);
  auto uninitialize = reinterpret_cast<UninitializeFn>(functions[5]);

  uint32_t version[3] = {0, 0, 0};
  get_version(version);
  if (version[0] != 4 || version[1] != 0 || version[2] != 0) {
    std::fprintf(stderr, "mvmanager: agentui.dll speaks interface %u.%u.%u, not 4.0.0\n",
                 version[0], version[1], version[2]);
    platform::FreeLibrary(plugin);
    return 1;
  }
  initialize();
  std::vector<char> title(kTitleCapacity, '\0'), status(kStatusCapacity, '\0');
  statistics(title.data(), nullptr, status.data());
  std::printf("%s\t%s\n", title.data(), status.data());
  std::fflush(stdout);

  int exit_code = 0;
  if ((show || !pictures.empty()) && has_dialog() != 1) {
    std::fprintf(stderr, "mvmanager: the property dialog is not offered\n");
    exit_code = 1;
  } else if (show || !pictures.empty()) {
    show_dialog();
    // The dialog's window exists once the show has returned.
    platform::HWND sheet = nullptr;
    platform::EnumWindows(&FindSheet, reinterpret_cast<platform::LPARAM>(&sheet));
    if (!pictures.empty() && sheet == nullptr) {
      std::fprintf(stderr, "mvmanager: the property dialog did not open\n");
      exit_code = 1;
    }
    if (!pictures.empty() && sheet != nullptr) {
      for (int page = 0; page < 3; ++page) {
        platform::SendMessageA(sheet, kSelectPage, static_cast<platform::WPARAM>(page), 0);
        const std::string svg = platform::ui::RenderSvg(sheet);
        const std::string base = pictures + "/page" + std::to_string(page + 1);
        std::ofstream(base + ".svg", std::ios::binary) << svg;
        platform::ui::SvgToPng(svg, base + ".png");
        std::printf("%s.svg\n", base.c_str());
      }
    }
    if (show) {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
  }
  if (exit_code == 0 && serve) exit_code = Serve(has_dialog, show_dialog, statistics, url_file);
  uninitialize();
  platform::FreeLibrary(plugin);
  return exit_code;
}
