// Test support for the plug-in's windows: finding a top-level window by what it shows, and a plain
// frame that stands in for the property sheet (input reaches a page through its top-level window).
#ifndef AGENTUI_TESTS_WINDOWS_H_
#define AGENTUI_TESTS_WINDOWS_H_

#include <functional>
#include <string>

#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"

namespace agentui_test {

// The top-level window whose snapshot holds `marker`; null when `give_up` says so first.
inline platform::HWND WaitForWindow(const std::string& marker,
                                    const std::function<bool()>& give_up = [] { return false; }) {
  platform::HWND found = nullptr;
  testing_support::PollUntil([&] {
    for (platform::HWND top : platform::ui::TopLevelWindows()) {
      if (platform::ui::Snapshot(top).find(marker) != std::string::npos) found = top;
    }
    return found != nullptr || give_up();
  });
  return found;
}

// A visible 240x230 frame with `caption`, its template kept in `*encoded` for as long as the frame
// lives; null when it could not be made.
inline platform::HWND OpenFrame(const std::string& caption, std::string* encoded) {
  platform::DialogTemplate frame;
  frame.style = platform::WS_POPUP | platform::WS_CAPTION | platform::WS_VISIBLE;
  frame.cx = 240;
  frame.cy = 230;
  frame.caption = caption;
  *encoded = platform::EncodeDialogTemplate(frame);
  return platform::CreateDialogIndirectParamA(
      nullptr, platform::AsDlgTemplate(*encoded), nullptr,
      [](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::INT_PTR {
        return 0;
      },
      0);
}

}  // namespace agentui_test

#endif  // AGENTUI_TESTS_WINDOWS_H_
