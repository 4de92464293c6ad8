// xfrsvc: the transfer service "Morvask Xfr Service".
//
//   xfrsvc -i | -u | -v    install, remove, or show the version and whether it is installed
//   xfrsvc                 run: as an NT service when the service manager started it (mvsc start
//                          xfrsvc), or on Windows 9x as a hidden-window process
#include <string>

#include "broker/installroot/install_root.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/xfr_service.h"
#include "platform/base/base.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  // Loaded and never called, as the suite's programs do.
  LoadExceptionHook();
  // On Windows 9x a termination request is the end of the session (the hidden window stops the
  // service); as an NT service the dispatcher takes it as the stop control.
  if (!platform::IsWindowsNT()) platform::InstallSessionEndHandler();
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments.push_back(' ');
    arguments += argv[i];
  }
  int exit_code;
  {
    xfrsvc::CXfrService service(xfrsvc::MakeRealXfrApi());
    if (!service.ParseCommandLine(arguments.c_str())) service.Start(nullptr, 0);
    exit_code = service.ExitCode();
  }
  return exit_code;
}
