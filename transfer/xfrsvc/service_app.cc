// The process shell's service base: the command line, the NT service entry points over the
// service layer, and the Windows 9x hidden window with its worker thread.
#include "transfer/xfrsvc/service_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/base.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/text/text.h"
#include "platform/thread/thread.h"
#include "platform/version/version.h"

namespace xfrsvc {

using namespace platform;

namespace {

// Runs one derived service on either Windows family and handles its command line. ParseCommandLine
// can answer a switch and end the program; otherwise Start picks a branch by platform_id_. On NT
// the dispatcher calls ServiceMain, which drives Init and Run while ControlHandler receives the
// stop requests; on 9x Start9x pumps a hidden window's messages while Worker9x drives the same two
// methods. The system's callbacks carry no object pointer, so they reach the service through this
// global, set by the constructor and cleared by the destructor. status_ carries the reported state
// and also the exit code that ExitCode returns on NT.
CServiceApp* g_app = nullptr;

// RegisterServiceProcess(process id, 1 register / 0 unregister) -> 1 on success.
using RegisterServiceProcessFn = uint32_t (*)(uint32_t process_id, uint32_t type);

// The lengths are compared first because CompareNoCaseN looks at a given number of characters:
// "-V" matches "-v", but "-version" does not.
bool SameNoCase(const char* a, const char* b) {
  return std::strlen(a) == std::strlen(b) && text::CompareNoCaseN(a, b, std::strlen(a)) == 0;
}

}  // namespace

CServiceApp::CServiceApp(const char* name, uint32_t major, uint32_t minor)
    : name_(std::string(name).substr(0, 63)), major_(major), minor_(minor) {
  if (g_app != nullptr) std::abort();  // one service object per process
  g_app = this;
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  OSVERSIONINFOA info;
  // The structure's size must be filled in before the call. If the call fails, platform_id_ stays
  // 0, so ParseCommandLine and Start both return false.
  info.dwOSVersionInfoSize = 148;
  if (GetVersionExA(&info)) platform_id_ = info.dwPlatformId;
}

CServiceApp::~CServiceApp() { g_app = nullptr; }

// Keeps "not installed" apart from "could not tell". A missing service gives ERROR_SUCCESS with
// `installed` false, while a refused manager or service handle gives its own error, also with
// `installed` false.
uint32_t CServiceApp::FindInstalled(bool* installed) {
  *installed = false;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return GetLastError();
  SC_HANDLE service = OpenServiceA(manager, name_.c_str(), SERVICE_QUERY_CONFIG);
  // The error is read before the handles are closed, since those calls may overwrite it.
  const uint32_t error = service != nullptr ? ERROR_SUCCESS : GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  *installed = service != nullptr;
  return error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : error;
}

bool CServiceApp::Install() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  std::string path = GetModuleFileName(nullptr);
  if (path.empty() || path.size() > 1040) {
    CloseServiceHandle(manager);
    return false;
  }
  // Quoted, so that a path with blanks is never read as a shorter program plus arguments.
  const std::string image = "\"" + path + "\"";
  SC_HANDLE service =
      CreateServiceA(manager, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  // Saved across the two closes and put back afterwards, because ParseCommandLine prints this
  // error and makes it the exit code.
  const uint32_t error = GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  SetLastError(error);
  return service != nullptr;
}

bool CServiceApp::Remove() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, name_.c_str(), SERVICE_DELETE);
  bool removed = false;
  if (service != nullptr) {
    removed = DeleteService(service) != 0;
    const uint32_t error = GetLastError();
    CloseServiceHandle(service);
    SetLastError(error);
  }
  // When OpenServiceA failed, this picks up its error directly; otherwise it picks up the one
  // restored after the service handle was closed. Either way it survives closing the manager.
  const uint32_t error = GetLastError();
  CloseServiceHandle(manager);
  SetLastError(error);
  return removed;
}

bool CServiceApp::ParseCommandLine(const char* text) {
  if (platform_id_ != VER_PLATFORM_WIN32_NT) return false;
  if (text == nullptr || std::strlen(text) < 2) return false;
  const char* name = name_.c_str();
  // A failure (the lookup's, the install's or the removal's) is also the program's exit code.
  bool installed = false;
  // The lookup runs before the switch is known. "-v" and "-u" report its failure, but "-i" goes on
  // to Install, whose own error then tells what is wrong.
  const uint32_t lookup = FindInstalled(&installed);
  uint32_t failure = ERROR_SUCCESS;
  bool failed = false;
  if (SameNoCase(text, "-v")) {
    std::printf("\n%s Version %d.%d\n", name, static_cast<int>(major_), static_cast<int>(minor_));
    if (lookup != ERROR_SUCCESS) {
      failed = true;
      failure = lookup;
      std::printf("Could not check whether the service is installed. Error %d\n",
                  static_cast<int>(lookup));
    } else {
      std::printf("The service is %s installed\n", installed ? "currently" : "not");
    }
  } else if (SameNoCase(text, "-i")) {
    if (installed) {
      std::printf("%s is already installed\n", name);
    } else if (Install()) {
      std::printf("%s installed\n", name);
    } else {
      failed = true;
      failure = GetLastError();
      std::printf("%s failed to install. Error %d\n", name, static_cast<int>(failure));
    }
  } else if (SameNoCase(text, "-u")) {
    if (lookup != ERROR_SUCCESS) {
      failed = true;
      failure = lookup;
      std::printf("Could not check whether %s is installed. Error %d\n", name,
                  static_cast<int>(lookup));
    } else if (!installed) {
      std::printf("%s is not installed\n", name);
    } else if (Remove()) {
      std::printf("%s removed.\n", name);
    } else {
      failed = true;
      failure = GetLastError();
      std::printf("Could not remove %s. Error %d\n", name, static_cast<int>(failure));
    }
  }
  // A failure never ends the program with success, even one that left no error code.
  if (failed) status_.dwWin32ExitCode = failure != ERROR_SUCCESS ? failure : ERROR_GEN_FAILURE;
  std::fflush(stdout);
  return true;
}

// The state is stored even without a status handle, and ServiceMain's closing wait reads it from
// there.
void CServiceApp::ReportStatus(DWORD state) {
  status_.dwCurrentState = state;
  if (status_handle_ != nullptr) SetServiceStatus(status_handle_, &status_);
}

void CServiceApp::ServiceMain(DWORD, char**) {
  CServiceApp* app = g_app;
  app->status_.dwCurrentState = SERVICE_START_PENDING;
  app->status_handle_ = RegisterServiceCtrlHandlerA(app->name_.c_str(), &ControlHandler);
  if (app->status_handle_ == nullptr) return;
  app->running_.store(true);
  app->ReportStatus(SERVICE_START_PENDING);
  const bool ok = app->Init();
  // Read straight after Init, before ReportStatus makes a system call that could change the last
  // error.
  app->status_.dwWin32ExitCode = ok ? 0 : GetLastError();
  app->status_.dwCheckPoint = 0;
  app->status_.dwWaitHint = 0;
  app->ReportStatus(ok ? SERVICE_RUNNING : SERVICE_STOPPED);
  if (ok) {
    app->status_.dwWin32ExitCode = 0;
    // Run may return while ControlHandler is still inside Stop. The state is then
    // SERVICE_STOP_PENDING, and the loop below waits until the handler clears running_, so
    // SERVICE_STOPPED is not reported too early. If Run returns by itself the state is still
    // SERVICE_RUNNING and there is no wait.
    app->Run();
  }
  while (app->status_.dwCurrentState == SERVICE_STOP_PENDING && app->running_.load()) Sleep(100);
  app->ReportStatus(SERVICE_STOPPED);
}

void CServiceApp::ControlHandler(DWORD control) {
  CServiceApp* app = g_app;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The pending state must be set before Stop, which may let Run return at once; ServiceMain
      // would otherwise find no stop in progress and not wait. running_ is cleared last, as the
      // sign that Stop has finished.
      app->ReportStatus(SERVICE_STOP_PENDING);
      app->Stop();
      app->running_.store(false);
      return;
    case SERVICE_CONTROL_PAUSE:
      app->Pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      app->Continue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      app->Interrogate();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      app->ReportStatus(SERVICE_STOP_PENDING);
      app->Shutdown();
      app->running_.store(false);
      break;
    default:
      // Codes from 128 up are the range Windows leaves to services. The result of UserControl is
      // not used, and the current status is sent again below.
      if (control >= 128) app->UserControl(control);
      break;
  }
  if (app->status_handle_ != nullptr) SetServiceStatus(app->status_handle_, &app->status_);
}

uint32_t CServiceApp::Worker9x(void* param) {
  auto* app = static_cast<CServiceApp*>(param);
  app->running_.store(true);
  if (app->Init()) app->Run();
  app->running_.store(false);
  // Posted, not sent, so that WindowProc handles it on the window's own thread, where
  // PostQuitMessage ends the loop in Start9x. This happens after a failed Init too.
  if (app->window_ != nullptr) PostMessageA(app->window_, WM_DESTROY, 0, 0);
  return 0;
}

LRESULT CServiceApp::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  CServiceApp* app = g_app;
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CREATE:
    case WM_USERCHANGED:
      return 0;
    case WM_ENDSESSION:
      // Only the end of Windows stops the service; a user's log-off does not.
      if (wparam != 0 && lparam == 0 && app != nullptr) {
        app->Stop();
        if (app->worker_ != nullptr) {
          // Windows may end the process once this message has been answered, so the worker must
          // finish first. Clearing worker_ afterwards keeps Start9x from waiting on a closed
          // handle.
          WaitForSingleObject(app->worker_, INFINITE);
          CloseHandle(app->worker_);
          app->worker_ = nullptr;
        }
      }
      return DefWindowProcA(hwnd, message, wparam, lparam);
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

bool CServiceApp::Start9x(void* instance) {
  const char* name = name_.c_str();
  // The class and the title are both the service name, so the hidden window itself marks a running
  // instance.
  if (FindWindowA(name, name) != nullptr) return false;  // another instance runs
  HMODULE kernel32 = LoadLibrary("KERNEL32.DLL");
  if (kernel32 == nullptr) return false;
  // Looked up at run time because NT's KERNEL32 does not export it. Registration keeps the process
  // running when the user logs off.
  auto register_process = reinterpret_cast<RegisterServiceProcessFn>(
      GetProcAddress(kernel32, "RegisterServiceProcess"));
  const uint32_t pid = GetCurrentProcessId();
  if (register_process == nullptr || register_process(pid, 1) != 1) {
    FreeLibrary(kernel32);
    return false;
  }
  bool result = false;
  WNDCLASSEXA wc;
  wc.cbSize = 48;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<intptr_t>(6));
  wc.lpszClassName = name;
  const bool class_made = RegisterClassExA(&wc) != 0;
  if (class_made) {
    window_ = CreateWindowExA(0, name, name, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  }
  if (window_ != nullptr) {
    ShowWindow(window_, SW_HIDE);
    UpdateWindow(window_);
    // Started after window_ is set, since Worker9x posts its closing message there.
    worker_ = platform::CreateThread(&Worker9x, this);
    if (worker_ != nullptr) {
      MSG msg;
      // GetMessageA gives 0 for the quit message and -1 for an error; both end the loop.
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      result = true;
    }
    if (worker_ != nullptr) {
      // The worker uses this object and window_, so it must have ended before the window is
      // destroyed.
      WaitForSingleObject(worker_, INFINITE);
      CloseHandle(worker_);
      worker_ = nullptr;
    }
    // The window's entry goes with it, so a later instance does not find it.
    if (IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
  }
  // Must come before FreeLibrary, as the function pointer leads into that library. The class goes
  // last, because it cannot be unregistered while its window exists.
  register_process(pid, 0);
  FreeLibrary(kernel32);
  if (class_made) UnregisterClassA(name, instance);
  return result;
}

bool CServiceApp::Start(void* instance, int) {
  if (platform_id_ == VER_PLATFORM_WIN32_NT) {
    // The empty pair marks the table's end. The dispatcher call blocks this thread until the
    // service has stopped, and it fails when the program was not started by the service manager.
    const SERVICE_TABLE_ENTRYA table[] = {{name_.c_str(), &ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) != 0;
  }
  if (platform_id_ == VER_PLATFORM_WIN32_WINDOWS) return Start9x(instance);
  return false;
}

int CServiceApp::ExitCode() const {
  if (platform_id_ == VER_PLATFORM_WIN32_NT) return static_cast<int>(status_.dwWin32ExitCode);
  if (platform_id_ == VER_PLATFORM_WIN32_WINDOWS) return 1;
  return 0;
}

}  // namespace xfrsvc
