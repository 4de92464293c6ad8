// Dialogs and message boxes with real threads: modal loops that serve blocking sends, nested
// loops, EndDialog from a send, owners, and the close walk over top-level windows.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/inspect.h"
#include "platform/ui/tests/ui_test_support.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using testing_support::PollUntil;
using testing_ui::Item;
using testing_ui::kPopup;
using testing_ui::Template;

constexpr UINT kAsk = WM_APP + 1;        // answered with 42
constexpr UINT kOpenBox = WM_APP + 2;    // opens a message box from the procedure
constexpr UINT kEnd = WM_APP + 3;        // EndDialog(77)

std::atomic<HWND> g_dialog{nullptr};
std::atomic<int> g_box_answer{0};

INT_PTR WorkerProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      g_dialog = hwnd;
      return TRUE;
    case kAsk:
      return 42;
    case kOpenBox:
      g_box_answer = MessageBoxA(hwnd, "Nested", "Nested box", MB_OK | MB_ICONEXCLAMATION);
      return TRUE;
    case kEnd:
      EndDialog(hwnd, 77);
      return TRUE;
    default:
      return FALSE;
  }
}

HWND FindBox(const char* caption) {
  HWND found = FindWindowA("#32770", caption);
  return found;
}

class DialogTest : public ::testing::Test {
 protected:
  testing_support::TempMachineRoot root_;
};

TEST_F(DialogTest, ModalLoopOnAWorkerServesSendsAlsoInsideANestedMessageBox) {
  g_dialog = nullptr;
  g_box_answer = 0;
  const std::string tmpl = Template("Worker", kPopup, 120, 60,
                                    {Item(IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 60, 40,
                                          50, 14, "OK")});
  std::atomic<INT_PTR> result{-5};
  std::thread worker([&] {
    result = DialogBoxIndirectParamA(nullptr, AsDlgTemplate(tmpl), nullptr, WorkerProc, 0);
  });
  ASSERT_TRUE(PollUntil([] { return g_dialog.load() != nullptr; }));
  HWND dialog = g_dialog;

  // A blocking send from this thread is served by the dialog's modal loop.
  EXPECT_EQ(SendMessageA(dialog, kAsk, 0, 0), 42);

  // A message box opened inside the procedure runs its own loop; sends still get through.
  ASSERT_TRUE(PostMessageA(dialog, kOpenBox, 0, 0));
  ASSERT_TRUE(PollUntil([] { return FindBox("Nested box") != nullptr; }));
  HWND box = FindBox("Nested box");
  EXPECT_EQ(GetParent(box), dialog);
  EXPECT_EQ(SendMessageA(dialog, kAsk, 0, 0), 42);

  // The owner is disabled while the box is open, and input to it is refused.
  EXPECT_FALSE(IsWindowEnabled(dialog));
  EXPECT_FALSE(ui::PressOk(dialog));
  const std::string snapshot = ui::SnapshotAll();
  EXPECT_NE(snapshot.find("[1] messagebox \"Nested box\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("owner=0 modal"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("icon=exclamation"), std::string::npos) << snapshot;

  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(PollUntil([] { return g_box_answer.load() == IDOK; }));
  EXPECT_TRUE(PollUntil([&] { return IsWindowEnabled(dialog) != 0; }));
  EXPECT_EQ(FindBox("Nested box"), nullptr);

  // EndDialog from a sent message ends the modal call with its result.
  SendMessageA(dialog, kEnd, 0, 0);
  worker.join();
  EXPECT_EQ(result.load(), 77);
  EXPECT_FALSE(IsWindow(dialog));
}

// The close walk: every top-level "#32770" window whose parent is the sheet is ended with
// IDCANCEL. A message box given a page (a child) as owner is owned by the sheet.
struct WalkState {
  HWND sheet = nullptr;
  std::vector<HWND> found;
};

BOOL CollectOwned(HWND hwnd, LPARAM lparam) {
  auto* state = reinterpret_cast<WalkState*>(lparam);
  char cls[32];
  if (GetParent(hwnd) == state->sheet && GetClassNameA(hwnd, cls, sizeof(cls)) > 0 &&
      std::string(cls) == "#32770") {
    state->found.push_back(hwnd);
  }
  return TRUE;
}

TEST_F(DialogTest, CloseWalkFindsAMessageBoxOpenedFromAPageAsOwnedByTheSheet) {
  const std::string sheet_tmpl = Template("Sheet", kPopup, 200, 150, {});
  const std::string page_tmpl = Template(
      "Page", WS_CHILD | DS_CONTROL, 180, 120,
      {Item(1000, "Edit", WS_BORDER | WS_TABSTOP, 10, 10, 100, 12)});
  std::atomic<HWND> sheet{nullptr}, page{nullptr};
  std::atomic<int> answer{0};
  std::thread ui_thread([&] {
    HWND s = CreateDialogIndirectParamA(nullptr, AsDlgTemplate(sheet_tmpl), nullptr, nullptr, 0);
    HWND p = CreateDialogIndirectParamA(nullptr, AsDlgTemplate(page_tmpl), s, nullptr, 0);
    sheet = s;
    page = p;
    answer = MessageBoxA(p, "Leaving?", "From the page", MB_OKCANCEL);
    DestroyWindow(s);
  });
  ASSERT_TRUE(PollUntil([] { return FindBox("From the page") != nullptr; }));
  EXPECT_EQ(GetParent(page), sheet.load());

  WalkState state;
  state.sheet = sheet;
  EnumWindows(CollectOwned, reinterpret_cast<LPARAM>(&state));
  ASSERT_EQ(state.found.size(), 1u);
  EXPECT_EQ(state.found[0], FindBox("From the page"));
  EXPECT_TRUE(EndDialog(state.found[0], IDCANCEL));
  ui_thread.join();
  EXPECT_EQ(answer.load(), IDCANCEL);
}

TEST_F(DialogTest, TitleBarCloseAndEscapeBecomeCancelAndTheOwnerComesBack) {
  const std::string owner_tmpl = Template("Owner", kPopup, 200, 150, {});
  HWND owner = CreateDialogIndirectParamA(nullptr, AsDlgTemplate(owner_tmpl), nullptr, nullptr, 0);
  ASSERT_NE(owner, nullptr);
  struct Case {
    const char* name;
    bool (*input)(HWND);
    UINT type;
    int answer;
  };
  const Case cases[] = {
      {"close of OK/Cancel", ui::CloseFromTitleBar, MB_OKCANCEL, IDCANCEL},
      {"escape of OK", ui::PressCancel, MB_OK, IDOK},
      {"enter of Yes/No", ui::PressOk, MB_YESNO, IDYES},
  };
  for (const Case& c : cases) {
    std::atomic<int> answer{0};
    std::thread t([&] {
      // A box of another thread owned by this thread's dialog.
      answer = MessageBoxA(owner, c.name, "Question", c.type | MB_SYSTEMMODAL);
    });
    ASSERT_TRUE(PollUntil([] { return FindBox("Question") != nullptr; })) << c.name;
    HWND box = FindBox("Question");
    EXPECT_NE(ui::Snapshot(box).find("topmost"), std::string::npos);
    EXPECT_NE(ui::Snapshot(box).find("system-modal"), std::string::npos);
    EXPECT_TRUE(c.input(box)) << c.name;
    t.join();
    EXPECT_EQ(answer.load(), c.answer) << c.name;
    EXPECT_TRUE(IsWindowEnabled(owner)) << c.name;
  }
  // Yes/No has no Cancel: the title bar cannot answer it.
  std::atomic<int> answer{0};
  std::thread t([&] { answer = MessageBoxA(nullptr, "Sure?", "Question", MB_YESNO); });
  ASSERT_TRUE(PollUntil([] { return FindBox("Question") != nullptr; }));
  HWND box = FindBox("Question");
  EXPECT_TRUE(ui::CloseFromTitleBar(box));
  EXPECT_TRUE(IsWindow(box));
  EXPECT_TRUE(ui::Click(box, IDNO));
  t.join();
  EXPECT_EQ(answer.load(), IDNO);
  DestroyWindow(owner);
}

INT_PTR QuitProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_APP + 9) {
    PostQuitMessage(5);
    return TRUE;
  }
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

TEST_F(DialogTest, QuitEndsTheModalLoopAndIsPostedAgain) {
  const std::string tmpl = Template("Quit", kPopup, 100, 50, {});
  std::atomic<INT_PTR> result{-5};
  std::atomic<bool> quit_seen{false};
  std::thread t([&] {
    result = DialogBoxIndirectParamA(nullptr, AsDlgTemplate(tmpl), nullptr, QuitProc, 0);
    // The quit comes back after whatever else is still queued.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit_seen = msg.wParam == 5;
        break;
      }
    }
  });
  ASSERT_TRUE(PollUntil([] { return FindBox("Quit") != nullptr; }));
  SendMessageA(FindBox("Quit"), WM_APP + 9, 0, 0);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(quit_seen.load());
}

}  // namespace
}  // namespace platform
