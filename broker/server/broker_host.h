// The msgbroker process: picks the way of running by the platform the version layer reports.
// On Windows NT the broker serves on the main thread. On Windows 9x one instance runs, marked by a
// hidden top-level window whose class and title are the program's base name; it registers as a
// service process so that it survives log-off, and serves on a worker thread while the main thread
// runs the window's message loop.
#ifndef BROKER_SERVER_BROKER_HOST_H_
#define BROKER_SERVER_BROKER_HOST_H_

#include <string>

#include "platform/window/window.h"

namespace broker {

// The program's entry. The command line and show state are not used. Returns the exit code: 0 on
// Windows NT (also when the endpoint could not be claimed), the result of BrokerHost9x on Windows
// 9x, 0 at once for another platform or a failed version query.
int BrokerWinMain(void* instance, void* previousInstance, const char* commandLine, int showState);

// The Windows 9x way of running. 0 when another broker's window exists or start-up failed
// (nothing is served), -1 after a normal run ended by the controller's stop.
int BrokerHost9x();

// The hidden window's procedure: WM_DESTROY ends the message loop, WM_USERCHANGED is answered 0,
// WM_ENDSESSION is answered 1 and the broker keeps running.
platform::LRESULT BrokerWindowProc(platform::HWND hwnd, platform::UINT message,
                                   platform::WPARAM wparam, platform::LPARAM lparam);

// The program's base name without folder and extension ("msgbroker"), from its full path.
std::string ProgramBaseName(const std::string& programPath);

}  // namespace broker

#endif  // BROKER_SERVER_BROKER_HOST_H_
