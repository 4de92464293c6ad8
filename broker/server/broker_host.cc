#include "broker/server/broker_host.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

#include "broker/server/broker_server.h"
#include "platform/loader/loader.h"
#include "platform/thread/thread.h"
#include "platform/version/version.h"

namespace broker {

using namespace platform;

namespace {

// RegisterServiceProcess(process id, 1 register / 0 unregister) -> nonzero on success.
using RegisterServiceProcessFn = uint32_t (*)(uint32_t processId, uint32_t type);

void* g_instance = nullptr;
std::string g_baseName;
std::atomic<HWND> g_window{nullptr};

void BrokerWorkerThread() {
  BrokerServerMain();
  if (HWND hwnd = g_window.load()) PostMessageA(hwnd, WM_DESTROY, 0, 0);
}

}  // namespace

std::string ProgramBaseName(const std::string& programPath) {
  std::string name = programPath;
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

LRESULT BrokerWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_USERCHANGED:
      return 0;
    case WM_ENDSESSION:
      // Log-off does not end the broker: the modules of other sessions still talk through it.
      return 1;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

int BrokerHost9x() {
  const char* name = g_baseName.c_str();
  int exitCode = 0;
  bool serviceRegistered = false;
  bool classRegistered = false;
  HMODULE kernel32 = nullptr;
  RegisterServiceProcessFn registerServiceProcess = nullptr;
  std::thread worker;
  const uint32_t pid = GetCurrentProcessId();

  [&] {
    if (FindWindowA(name, name) != nullptr) return;  // another broker runs
    kernel32 = LoadLibrary("KERNEL32.DLL");
    if (kernel32 == nullptr) return;
    registerServiceProcess = reinterpret_cast<RegisterServiceProcessFn>(
        GetProcAddress(kernel32, "RegisterServiceProcess"));
    if (registerServiceProcess == nullptr) return;
    if (registerServiceProcess(pid, 1) == 0) return;
    serviceRegistered = true;

    WNDCLASSEXA wc;
    wc.cbSize = 48;  // the 32-bit structure's size, as callers pass it
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = BrokerWindowProc;
    wc.hInstance = g_instance;
    wc.lpszClassName = name;
    if (RegisterClassExA(&wc) == 0) return;
    classRegistered = true;

    HWND hwnd = CreateWindowExA(0, name, name, 0, 0, 0, 0, 0, nullptr, nullptr, g_instance,
                                nullptr);
    if (hwnd == nullptr) return;
    g_window.store(hwnd);
    ShowWindow(hwnd, SW_HIDE);
    UpdateWindow(hwnd);

    try {
      worker = std::thread(BrokerWorkerThread);
    } catch (const std::exception&) {
      return;
    }

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    exitCode = -1;
  }();

  if (serviceRegistered) registerServiceProcess(pid, 0);
  if (kernel32 != nullptr) FreeLibrary(kernel32);
  // The window's entry in the window table goes with it, so a later broker does not find it.
  if (HWND hwnd = g_window.exchange(nullptr)) DestroyWindow(hwnd);
  if (classRegistered) UnregisterClassA(name, g_instance);
  if (worker.joinable()) worker.join();
  return exitCode;
}

int BrokerWinMain(void* instance, void* /*previousInstance*/, const char* /*commandLine*/,
                  int /*showState*/) {
  g_instance = instance;
  g_baseName = ProgramBaseName(GetModuleFileName(nullptr));
  OSVERSIONINFOA info;
  info.dwOSVersionInfoSize = 148;
  if (!GetVersionExA(&info)) return 0;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return BrokerHost9x();
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    BrokerServerMain();
    return 0;
  }
  return 0;
}

}  // namespace broker
