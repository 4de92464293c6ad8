// A second process for the window tests.
//   own <class> <title>   make a hidden top-level window, print "ready", then print every message
//                         the window gets ("msg <number> <wparam> <lparam>") until WM_CLOSE
//   find <class|-> <title|->   print "found <pid>" or "none"
//   post <hwnd> <message>      print "ok" or "error <code>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/base/base.h"
#include "platform/window/window.h"

using namespace platform;

namespace {

LRESULT PeerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE || message >= WM_USER || message == WM_ENDSESSION) {
    std::printf("msg %u %lu %ld\n", message, static_cast<unsigned long>(wparam),
                static_cast<long>(lparam));
    std::fflush(stdout);
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

const char* Arg(const char* s) { return std::strcmp(s, "-") == 0 ? nullptr : s; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "own") == 0) {
    WNDCLASSEXA wc;
    wc.lpfnWndProc = PeerProc;
    wc.lpszClassName = argv[2];
    if (RegisterClassExA(&wc) == 0) return 2;
    HWND hwnd = CreateWindowExA(0, argv[2], argv[3], 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    if (hwnd == nullptr) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) {
    HWND hwnd = FindWindowA(Arg(argv[2]), Arg(argv[3]));
    DWORD pid = 0;
    if (hwnd != nullptr) GetWindowThreadProcessId(hwnd, &pid);
    if (hwnd != nullptr) {
      std::printf("found %u\n", pid);
    } else {
      std::printf("none\n");
    }
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "post") == 0) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 0)));
    UINT message = static_cast<UINT>(std::strtoul(argv[3], nullptr, 0));
    if (PostMessageA(hwnd, message, 5, 6)) {
      std::printf("ok\n");
    } else {
      std::printf("error %u\n", GetLastError());
    }
    return 0;
  }
  return 64;
}
