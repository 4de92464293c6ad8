// The sheet on a thread of its own: refresh reaches the pages whose windows exist, and a stop
// closes nested dialogs (a message box owned by a dialog owned by a page) innermost first, so
// that every loop returns and the frames that opened them finish.
#include "agentui/sheet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/dialog_template.h"
#include "platform/ui/inspect.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"

namespace agentui {
namespace {

using platform::HWND;

// Both messages are private to the test and work in turn: the first makes a page open a dialog,
// and the second, which that dialog posts to itself, makes it open a message box.
constexpr uint32_t kOpenNested = 0x0400 + 50;
constexpr uint32_t kOpenBox = 0x0400 + 51;

std::string Template(uint32_t style) {
  platform::DialogTemplate t;
  t.style = style | platform::DS_SETFONT;
  t.cx = 200;
  t.cy = 150;
  return platform::EncodeDialogTemplate(t);
}

// The sheet's thread adds lines while the test's thread may read them, hence the lock in both
// methods.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mu);
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so the caller can walk it while lines are still being
  // added.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> hold(mu);
    return lines;
  }
};

class TestPage : public CSheetPage {
 public:
  TestPage(std::string name, Journal* journal) : name_(std::move(name)), journal_(journal) {
    platform::DialogTemplate t;
    t.style = platform::WS_CHILD | platform::DS_SETFONT;
    t.cx = 200;
    t.cy = 150;
    t.caption = name_;
    page_template_ = platform::EncodeDialogTemplate(t);
    SetTemplate(platform::AsDlgTemplate(page_template_), nullptr);
  }
  // Initialisation goes through the same load as a refresh, so it counts as one in `loads`.
  platform::BOOL OnInitDialog() override {
    LoadFromPolicy(1);
    return 1;
  }
  void LoadFromPolicy(int initial) override {
    ++loads;
    journal_->Add(name_ + " load " + std::to_string(initial));
  }
  // The call is recorded before the answer is given, so a refused Apply (`apply_answer` 0) appears
  // in the journal too.
  platform::BOOL OnApply() override {
    journal_->Add(name_ + " apply");
    return apply_answer.load();
  }
  platform::BOOL OnCommand(platform::WPARAM wparam, platform::LPARAM) override {
    if (platform::LOWORD(wparam) != platform::ID_HELP) return 0;
    journal_->Add(name_ + " help");
    return 1;
  }
  platform::BOOL OnMessage(platform::UINT message, platform::WPARAM, platform::LPARAM,
                           platform::LRESULT* result) override {
    if (message != kOpenNested) return 0;
    // A dialog owned by the page, which opens a message box of its own.
    const std::string nested = Template(platform::WS_POPUP | platform::WS_CAPTION);
    // NestedProc is static and gets no page, so this must be set before the dialog starts. It has
    // room for one page at a time.
    nested_owner_ = this;
    // Runs a message loop of its own and returns only when the dialog ends, so the journal line
    // below shows that this frame finished.
    platform::INT_PTR answer = platform::DialogBoxIndirectParamA(
        nullptr, platform::AsDlgTemplate(nested), m_hWnd, &TestPage::NestedProc, 0);
    journal_->Add("nested returned " + std::to_string(answer));
    *result = 1;
    return 1;
  }

  std::atomic<int> loads{0};
  std::atomic<int> apply_answer{1};
  std::atomic<bool> box_opening{false};

 private:
  static platform::INT_PTR NestedProc(HWND hwnd, platform::UINT message, platform::WPARAM,
                                      platform::LPARAM) {
    if (message == platform::WM_INITDIALOG) {
      // Posted rather than opened here, so that initialisation finishes first and the box opens
      // from the dialog's running loop.
      platform::PostMessageA(hwnd, kOpenBox, 0, 0);
      return 1;
    }
    if (message == kOpenBox) {
      // Set before the call because MessageBoxA blocks until the box closes. It tells the test
      // that the box is about to open, not that it is open already.
      nested_owner_->box_opening = true;
      int result = platform::MessageBoxA(hwnd, "text", "caption", 0);
      nested_owner_->journal_->Add("box returned " + std::to_string(result));
      return 1;
    }
    return 0;
  }

  static inline TestPage* nested_owner_ = nullptr;
  std::string name_;
  Journal* journal_;
  std::string page_template_;
};

class SheetTest : public ::testing::Test {
 protected:
  // DoModal blocks, so it gets its own thread; the callback hands over the window, and the poll
  // waits for it. A failed assertion leaves only this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Start() {
    thread_ = std::thread([this] {
      result_ = sheet_.DoModal([this](HWND w) { window_ = w; });
      journal_.Add("sheet returned");
    });
    ASSERT_TRUE(testing_support::PollUntil([&] { return window_.load() != nullptr; }));
  }
  void TearDown() override {
    // A test that failed midway leaves the sheet running. It has to be closed before the join,
    // which would otherwise wait for a loop that nobody ends.
    if (thread_.joinable()) {
      if (window_.load() != nullptr) {
        platform::SendMessageA(window_.load(), WM_CLOSE_SHEET, 0, 0);
      }
      thread_.join();
    }
  }

  // Members are destroyed in reverse order, so the journal outlives the pages that point to it.
  Journal journal_;
  TestPage status{"status", &journal_};
  TestPage policy{"policy", &journal_};
  CPluginPropertySheet sheet_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<intptr_t> result_{0};
  std::thread thread_;
};

TEST_F(SheetTest, RefreshReloadsOnlyThePagesShown) {
  sheet_.AddPage(&status);
  sheet_.AddPage(&policy);
  sheet_.AddPage(&status);  // a page is added once
  EXPECT_EQ(sheet_.PageCount(), 2u);
  ASSERT_NO_FATAL_FAILURE(Start());
  // SendMessageA returns after the sheet's thread has handled the message, so the counts can be
  // checked without polling.
  EXPECT_EQ(platform::SendMessageA(window_.load(), WM_POLICY_REFRESH, 0, 0), 1);
  EXPECT_EQ(status.loads.load(), 2);  // initialisation and refresh
  EXPECT_EQ(policy.loads.load(), 0);
  CPluginPropertySheet::SelectPage(window_.load(), 1);
  EXPECT_EQ(policy.loads.load(), 1);  // loaded when first shown
  platform::SendMessageA(window_.load(), WM_POLICY_REFRESH, 0, 0);
  EXPECT_EQ(status.loads.load(), 3);
  // Both pages have windows by now, so the refresh reaches both, though only one is selected:
  // status 1 + 1 + 1 = 3, policy 1 + 1 = 2.
  EXPECT_EQ(policy.loads.load(), 2);
}

TEST_F(SheetTest, StopClosesNestedDialogsInnermostFirst) {
  sheet_.AddPage(&status);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Posted, because the page's handler does not return until the nested dialog ends; a send would
  // block the test here.
  platform::PostMessageA(status.PageWindow(), kOpenNested, 0, 0);
  ASSERT_TRUE(testing_support::PollUntil([&] { return status.box_opening.load(); }));
  platform::SendMessageA(window_.load(), WM_CLOSE_SHEET, 0, 0);
  thread_.join();
  EXPECT_EQ(result_.load(), platform::IDCANCEL);
  const std::vector<std::string> lines = journal_.Get();
  // Only the last three lines matter; "status load 1" from initialisation comes before them.
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  // IDCANCEL is 2, the answer expected from the box and the dialog alike.
  EXPECT_EQ(tail, (std::vector<std::string>{"box returned 2", "nested returned 2",
                                            "sheet returned"}));
  EXPECT_EQ(status.PageWindow(), nullptr);
}

TEST_F(SheetTest, TitleBarCloseEndsTheLoopAndANewRunOpensANewWindow) {
  sheet_.AddPage(&status);
  ASSERT_NO_FATAL_FAILURE(Start());
  HWND first = window_.load();
  platform::PostMessageA(first, platform::WM_CLOSE, 0, 0);
  thread_.join();
  // The handle must be cleared when the loop ends, or the next Start would take the old window for
  // the new one. The join above is needed too, since assigning to a joinable std::thread
  // terminates the process.
  EXPECT_EQ(window_.load(), nullptr);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(window_.load(), nullptr);
  EXPECT_EQ(sheet_.ActivePage(), 0);
}

}  // namespace
}  // namespace agentui

namespace agentui {
namespace {

constexpr int kApply = 0x3021;

// Apply reaches every page made, in order; a refusal shows that page and keeps Apply offered.
// Help goes to the page shown when it has help; Cancel can become Close.
TEST_F(SheetTest, ApplyHelpAndCancelToCloseFollowThePages) {
  namespace ui = platform::ui;
  sheet_.AddPage(&status);
  sheet_.AddPage(&policy);
  policy.AddFlags(PSP_HASHELP);
  ASSERT_NO_FATAL_FAILURE(Start());
  const HWND sheet = window_.load();
  EXPECT_FALSE(ui::PressHelp(sheet));  // the first page has no help
  // Visiting the second page and coming back creates its window, so that Apply has two pages to
  // reach.
  CPluginPropertySheet::SelectPage(sheet, 1);
  CPluginPropertySheet::SelectPage(sheet, 0);
  EXPECT_FALSE(ui::Click(sheet, kApply));
  status.SetModified();
  policy.apply_answer = 0;
  // Status accepts and policy refuses, so the sheet moves to page 1, and the Help press below goes
  // to policy.
  ASSERT_TRUE(ui::Click(sheet, kApply));
  EXPECT_EQ(sheet_.ActivePage(), 1);
  ASSERT_TRUE(ui::PressHelp(sheet));
  policy.apply_answer = 1;
  // Works without another SetModified, because the refusal left Apply enabled; both pages are
  // asked again.
  ASSERT_TRUE(ui::Click(sheet, kApply));
  EXPECT_FALSE(ui::Click(sheet, kApply));  // applied: waits for the next change
  std::vector<std::string> lines = journal_.Get();
  std::vector<std::string> calls;
  for (const std::string& line : lines) {
    if (line.find("apply") != std::string::npos || line.find("help") != std::string::npos) {
      calls.push_back(line);
    }
  }
  // The first two lines are the refused round and the last two the accepted one. The clicks
  // expected to fail add nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"status apply", "policy apply", "policy help",
                                             "status apply", "policy apply"}));
  // SetModified(false) of the only modified page takes Apply back.
  status.SetModified();
  status.SetModified(false);
  EXPECT_FALSE(ui::Click(sheet, kApply));
  status.CancelToClose();
  EXPECT_EQ(ui::ReadControlText(sheet, platform::IDCANCEL), "Close");
}

}  // namespace
}  // namespace agentui
