// The dialog layer's TRUE and FALSE are constants, PKCS#11's header would make them macros.
#define CK_DISABLE_TRUE_FALSE
#include "auth/provider/sc_ui.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "auth/provider/provider_core.h"
#include "platform/base/base.h"
#include "platform/sync/sync.h"
#include "platform/ui/ui.h"

namespace tokenprov {

namespace {

using platform::HWND;
using platform::INT_PTR;
using platform::LPARAM;
using platform::UINT;
using platform::WPARAM;

constexpr UINT kFatalStyle = platform::MB_SYSTEMMODAL | platform::MB_SERVICE_NOTIFICATION;
constexpr UINT kPinMessageStyle =
    platform::MB_ICONEXCLAMATION | platform::MB_SYSTEMMODAL | platform::MB_SERVICE_NOTIFICATION;
constexpr char kFatalTitle[] = "Morvask Authentication Agent: Fatal Error";

// A notice that the dialog cannot be shown is a message box on a thread of its own: the query
// counts it as a cancelled dialog at once. Waited for, a box that nobody answers (an agent
// without anyone at its screen) would hold the PIN query, and with it every later one, for ever.
// One notice at a time; the manager's release ends one still open.
struct Notice {
  std::thread thread;
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> done{false};
  // Only at the process's end can one still run (the release ends it before an unload).
  ~Notice() {
    if (thread.joinable()) thread.detach();
  }
};
std::mutex g_notice_mutex;
std::unique_ptr<Notice> g_notice;  // guarded by g_notice_mutex

// REQUIRES: g_notice_mutex held.
void EndNoticeLocked() {
  if (!g_notice) return;
  while (!g_notice->done.load()) {
    // WM_QUIT ends the box's modal loop; it is refused until the box's thread has its queue.
    if (const uint32_t id = g_notice->thread_id.load())
      platform::PostThreadMessageA(id, platform::WM_QUIT, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_notice->thread.join();
  g_notice.reset();
}

void ShowFatalNotice(const std::string& text) {
  HostLog(1, text);
  std::lock_guard<std::mutex> hold(g_notice_mutex);
  if (g_notice && !g_notice->done.load()) return;  // the open one says the same
  EndNoticeLocked();
  g_notice = std::make_unique<Notice>();
  Notice* notice = g_notice.get();
  notice->thread = std::thread([notice, text] {
    notice->thread_id.store(platform::CurrentThreadIdForSync());
    platform::MessageBoxA(nullptr, text.c_str(), kFatalTitle, kFatalStyle);
    notice->done.store(true);
  });
}

const char* Message(uint32_t id) {
  const char* text = g_host->host_get_message_text(id);
  return text ? text : "";
}

// The token label as the list shows it: its 32 characters, blank padding included.
std::string LabelOf(const SlotState* slot) {
  const auto* label = reinterpret_cast<const char*>(slot->token_info.label);
  return std::string(label, strnlen(label, sizeof slot->token_info.label));
}

DialogRequest* RequestOf(HWND dialog) {
  return reinterpret_cast<DialogRequest*>(
      platform::GetWindowLongPtrA(dialog, platform::GWLP_USERDATA));
}

void Finish(HWND dialog, DialogRequest* request, INT_PTR result) {
  platform::KillTimer(dialog, kPinTimer);
  if (request) {
    std::lock_guard<std::mutex> hold(request->manager->mutex);
    if (request->manager->pin_dialog == dialog) request->manager->pin_dialog = nullptr;
  }
  platform::EndDialog(dialog, result);
}

INT_PTR InitDialog(HWND dialog, DialogRequest* request) {
  platform::SetWindowLongPtrA(dialog, platform::GWLP_USERDATA, reinterpret_cast<LPARAM>(request));
  int listed = 0;
  {
    // The window field and the labels under one lock: a token removed after this point finds
    // the window and cancels it; one removed before has lost its label and is not offered.
    std::lock_guard<std::mutex> hold(request->manager->mutex);
    request->manager->pin_dialog = dialog;
    bool stopping;
    {
      // A stop that came first finds no window to cancel: the dialog does not stay for it.
      std::lock_guard<std::mutex> tasks(request->manager->tasks_mutex);
      stopping = request->manager->stopping;
    }
    for (const SlotState* slot : request->candidates) {
      if (stopping) break;
      const std::string label = LabelOf(slot);
      if (label.empty()) continue;
      platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_ADDSTRING, 0,
                                    reinterpret_cast<LPARAM>(label.c_str()));
      ++listed;
    }
  }
  if (listed == 0) {
    HostLog(3, "no slots descriptions");
    Finish(dialog, request, 0);
    return platform::TRUE;
  }
  platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_SETCURSEL, 0, 0);
  platform::RECT desktop;
  platform::RECT own;
  platform::GetWindowRect(platform::GetDesktopWindow(), &desktop);
  platform::GetWindowRect(dialog, &own);
  platform::SetWindowPos(dialog, platform::HWND_TOPMOST,
                         desktop.right / 2 - (own.right - own.left) / 2,
                         desktop.bottom / 2 - (own.bottom - own.top) / 2, 0, 0,
                         platform::SWP_NOSIZE);
  platform::ShowWindow(dialog, platform::SW_SHOWNORMAL);
  platform::SetFocus(platform::GetDlgItem(dialog, kPinField));
  platform::SetTimer(dialog, kPinTimer, kPinTimeoutMs, nullptr);
  platform::SetForegroundWindow(dialog);
  const std::string caption = std::string(Message(47)) + " - " + Message(48);
  platform::SetWindowTextA(dialog, caption.c_str());
  platform::SetDlgItemTextA(dialog, kPinPrompt, Message(49));
  platform::SetDlgItemTextA(dialog, kSlotPrompt, Message(50));
  platform::SetDlgItemTextA(dialog, platform::IDOK, Message(51));
  platform::SetDlgItemTextA(dialog, platform::IDCANCEL, Message(52));
  platform::SendDlgItemMessageA(dialog, kPinField, platform::EM_LIMITTEXT, 256, 0);
  return platform::TRUE;
}

INT_PTR Ok(HWND dialog, DialogRequest* request) {
  char chosen[257] = {};
  const LPARAM line =
      platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETCURSEL, 0, 0);
  if (line != platform::CB_ERR) {
    const LPARAM length =
        platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETLBTEXTLEN, line, 0);
    if (length >= 0 && length < static_cast<LPARAM>(sizeof chosen))
      platform::SendDlgItemMessageA(dialog, kTokenList, platform::CB_GETLBTEXT, line,
                                    reinterpret_cast<LPARAM>(chosen));
  }
  enum class Outcome { kNoToken, kEmpty, kChosen } outcome = Outcome::kNoToken;
  {
    std::lock_guard<std::mutex> hold(request->manager->mutex);
    for (SlotState* slot : request->candidates) {
      const std::string label = LabelOf(slot);
      if (label.empty() || label != chosen) continue;
      if (slot->pin[0] == 0) {
        // Straight into the slot's cached PIN: the dialog keeps no copy, and the masked field
        // wipes its own text when it is cleared here and when the dialog goes.
        slot->WipePin();
        platform::GetDlgItemTextA(dialog, kPinField, slot->pin, static_cast<int>(sizeof slot->pin));
        platform::SetDlgItemTextA(dialog, kPinField, "");
      }
      outcome = slot->pin[0] == 0 ? Outcome::kEmpty : Outcome::kChosen;
      if (outcome == Outcome::kChosen) request->chosen = slot;
      break;
    }
  }
  switch (outcome) {
    case Outcome::kNoToken:
      HostLog(3, "AskPincode: no token chosen...");
      Finish(dialog, request, 0);
      break;
    case Outcome::kEmpty:
      break;  // nothing typed: the dialog stays
    case Outcome::kChosen:
      Finish(dialog, request, 1);
      break;
  }
  return 1;
}

// The dialog procedure.
INT_PTR AskPincode(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case platform::WM_INITDIALOG:
      return InitDialog(dialog, reinterpret_cast<DialogRequest*>(lparam));
    case platform::WM_TIMER:
      if (wparam != kPinTimer) return platform::TRUE;
      HostLog(3, "AskPincode: Timer expired...");
      Finish(dialog, RequestOf(dialog), 0);
      return platform::TRUE;
    case platform::WM_COMMAND:
      switch (platform::LOWORD(wparam)) {
        case platform::IDCANCEL:
          Finish(dialog, RequestOf(dialog), 0);
          HostLog(3, "AskPincode: ID_CANCEL");
          return platform::TRUE;
        case platform::IDOK:
          if (DialogRequest* request = RequestOf(dialog)) return Ok(dialog, request);
          return platform::TRUE;
        default:
          return platform::FALSE;
      }
    default:
      return platform::FALSE;
  }
}

}  // namespace

int AskLoginSession(DialogRequest* request) {
  const void* tmpl = g_host->host_get_dialog_resource(kPinDialogId);
  if (!tmpl) {
    ShowFatalNotice("Could not load language dialog, contact your administrator");
    return 0;
  }
  HostLog(3, "DialogBoxParam ");
  const INT_PTR result = platform::DialogBoxIndirectParamA(
      g_host->host_get_module_instance(), static_cast<const platform::DLGTEMPLATE*>(tmpl),
      platform::GetDesktopWindow(), AskPincode, reinterpret_cast<LPARAM>(request));
  char line[48];
  std::snprintf(line, sizeof line, "DialogBoxParam ret %ld", static_cast<long>(result));
  HostLog(3, line);
  if (result >= 0) return static_cast<int>(result);
  const char* reason = platform::SystemMessageText(platform::GetLastError());
  ShowFatalNotice(reason ? reason : "the PIN dialog could not be shown");
  return 0;
}

void CloseDialog(SlotManager* manager, int command) {
  if (manager->pin_dialog)
    platform::PostMessageA(static_cast<HWND>(manager->pin_dialog), platform::WM_COMMAND,
                           static_cast<WPARAM>(command), 0);
}

void EndNotices() {
  std::lock_guard<std::mutex> hold(g_notice_mutex);
  EndNoticeLocked();
}

void ShowPinMessage(uint32_t text_id) {
  platform::MessageBoxA(nullptr, Message(text_id), Message(58), kPinMessageStyle);
}

}  // namespace tokenprov
