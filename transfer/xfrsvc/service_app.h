// CServiceApp: the service application base of the transfer service's process shell. It runs the
// derived service either as an NT service (the service layer's dispatcher and control handler) or,
// on Windows 9x, on a worker thread beside a hidden window that marks the running instance.
//
// One object per process (a second construction aborts). The virtual operations are the slots the
// shell drives: ParseCommandLine, Run, Init, Stop, Interrogate, Pause, Continue, Shutdown,
// UserControl.
#ifndef TRANSFER_XFRSVC_SERVICE_APP_H_
#define TRANSFER_XFRSVC_SERVICE_APP_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/service/service.h"
#include "platform/window/window.h"

namespace xfrsvc {

class CServiceApp {
 public:
  // `name`: the service name (at most 63 characters are kept).
  CServiceApp(const char* name, uint32_t major, uint32_t minor);
  virtual ~CServiceApp();
  CServiceApp(const CServiceApp&) = delete;
  CServiceApp& operator=(const CServiceApp&) = delete;

  // "-v", "-i", "-u" (compared without regard to case) print their texts to standard output;
  // every argument text of two or more characters ends the program without running the service
  // (true). On Windows 9x the command line is not looked at (false).
  virtual bool ParseCommandLine(const char* text);
  virtual void Run() {}
  virtual bool Init() { return true; }
  virtual void Stop() {}
  virtual void Interrogate() {}
  virtual void Pause() {}
  virtual void Continue() {}
  virtual void Shutdown() {}
  virtual bool UserControl(uint32_t /*code*/) { return false; }

  // Runs the service on the platform's branch. NT: the dispatcher (returns when stopped); 9x: the
  // hidden window and worker thread. False when the service could not run.
  bool Start(void* instance, int show);
  // The program's exit code: NT the service status's Win32 exit code, 9x 1, otherwise 0.
  int ExitCode() const;

  const std::string& name() const { return name_; }
  bool running() const { return running_.load(); }
  void set_running(bool running) { running_.store(running); }

  // Whether the service is in the service database: ERROR_SUCCESS with `installed` set, or the
  // error that kept the lookup from telling (e.g. ERROR_ACCESS_DENIED for an ordinary user).
  uint32_t FindInstalled(bool* installed);
  // Install and remove as "-i" and "-u" do; false with the error in GetLastError.
  bool Install();
  bool Remove();

  // The 9x window procedure and worker (public for the tests).
  static platform::LRESULT WindowProc(platform::HWND hwnd, platform::UINT message,
                                      platform::WPARAM wparam, platform::LPARAM lparam);

 private:
  static void ServiceMain(platform::DWORD argc, char** argv);
  static void ControlHandler(platform::DWORD control);
  void ReportStatus(platform::DWORD state);
  bool Start9x(void* instance);
  static uint32_t Worker9x(void* app);

  std::string name_;
  uint32_t major_, minor_;
  platform::SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  platform::SERVICE_STATUS status_{};
  std::atomic<bool> running_{false};
  uint32_t platform_id_ = 0;
  platform::HWND window_ = nullptr;
  platform::HANDLE worker_ = nullptr;
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_SERVICE_APP_H_
