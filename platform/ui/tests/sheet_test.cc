// The property sheet run modally on a worker thread, driven from the test's thread as a user and
// reached with blocking sends as the module client's pump reaches it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/inspect.h"
#include "platform/ui/sheet.h"
#include "platform/ui/tests/ui_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using testing_support::PollUntil;
using testing_ui::Item;
using testing_ui::Template;

constexpr UINT kRefresh = WM_USER + 200;
constexpr UINT kCancelToClose = WM_USER + 300;
constexpr UINT kRemoveSecond = WM_USER + 301;
constexpr UINT kRetitle = WM_USER + 302;

// What the pages did, in order, from the sheet's thread.
class Log {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(event);
  }
  // The events since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out(events_.begin() + static_cast<long>(taken_), events_.end());
    taken_ = events_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  size_t taken_ = 0;
};

class TestPage : public CPropertyPage {
 public:
  TestPage(const std::string& name, const std::string& tmpl, Log* log, bool help)
      : CPropertyPage(AsDlgTemplate(tmpl), nullptr), name_(name), log_(log) {
    if (help) m_psp.dwFlags |= PSP_HASHELP;
  }
  BOOL OnInitDialog() override {
    window_ = m_hWnd;
    log_->Add(name_ + " init");
    // Loading the edit gives EN_CHANGE, as on Windows; that is not the user's change.
    loading_ = true;
    BOOL result = CPropertyPage::OnInitDialog();
    loading_ = false;
    return result;
  }
  BOOL OnSetActive() override {
    log_->Add(name_ + " set");
    return TRUE;
  }
  BOOL OnKillActive() override {
    log_->Add(name_ + " kill");
    if (refuse_.load()) return FALSE;
    return CPropertyPage::OnKillActive();
  }
  BOOL OnApply() override {
    log_->Add(name_ + " apply " + text_);
    return TRUE;
  }
  void OnCancel() override { log_->Add(name_ + " cancel"); }
  BOOL OnCommand(WPARAM wparam, LPARAM) override {
    if (LOWORD(wparam) == ID_HELP) {
      log_->Add(name_ + " help");
      return TRUE;
    }
    if (LOWORD(wparam) == 1000 && HIWORD(wparam) == EN_CHANGE) {
      if (!loading_) SetModified(TRUE);
      return TRUE;
    }
    return FALSE;
  }
  void DoDataExchange(CDataExchange* dx) override { DDX_Text(dx, 1000, text_); }

  std::atomic<bool> refuse_{false};
  std::atomic<HWND> window_{nullptr};

 private:
  std::string name_;
  Log* log_;
  std::string text_;
  bool loading_ = false;
};

class TestSheet : public CPropertySheet {
 public:
  TestSheet(Log* log, bool modeless) : CPropertySheet("Settings"), log_(log),
                                       modeless_(modeless) {}
  BOOL OnInitDialog() override {
    CPropertySheet::OnInitDialog();
    if (modeless_) SetModelessAfterInit();
    window_ = m_hWnd;
    return TRUE;
  }
  BOOL OnMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override {
    if (message == kRefresh) {
      // Refresh reaches the pages whose windows exist.
      for (int i = 0; i < GetPageCount(); ++i) {
        if (GetPage(i)->GetSafeHwnd() != nullptr) log_->Add("refresh " + std::to_string(i));
      }
      *result = 1;
      return TRUE;
    }
    if (message == kCancelToClose) {
      CancelToClose();
      *result = 1;
      return TRUE;
    }
    if (message == kRemoveSecond) {
      RemovePage(1);
      *result = 1;
      return TRUE;
    }
    if (message == kRetitle) {
      SetTitle("Renamed");
      *result = 1;
      return TRUE;
    }
    return FALSE;
  }
  std::atomic<HWND> window_{nullptr};

 private:
  Log* log_;
  bool modeless_;
};

std::string PageTemplate(const char* caption) {
  return Template(caption, WS_CHILD | DS_CONTROL, 150, 80,
                  {Item(1000, "Edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 7, 100, 12)});
}

class SheetTest : public ::testing::Test {
 protected:
  SheetTest()
      : alpha_tmpl_(PageTemplate("Alpha")),
        beta_tmpl_(PageTemplate("Beta")),
        gamma_tmpl_(PageTemplate("Gamma")),
        alpha_("A", alpha_tmpl_, &log_, false),
        beta_("B", beta_tmpl_, &log_, true),
        gamma_("C", gamma_tmpl_, &log_, false) {}

  void Start(bool modeless) {
    sheet_ = std::make_unique<TestSheet>(&log_, modeless);
    sheet_->AddPage(&alpha_);
    sheet_->AddPage(&beta_);
    sheet_->AddPage(&gamma_);
    thread_ = std::thread([this] { result_ = sheet_->DoModal(); });
    ASSERT_TRUE(PollUntil([this] { return sheet_->window_.load() != nullptr; }));
    hwnd_ = sheet_->window_;
  }
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  ~SheetTest() override { Finish(); }

  std::string Snapshot() { return ui::Snapshot(hwnd_); }
  bool Has(const std::string& fragment) { return Snapshot().find(fragment) != std::string::npos; }

  testing_support::TempMachineRoot root_;
  Log log_;
  std::string alpha_tmpl_, beta_tmpl_, gamma_tmpl_;
  TestPage alpha_, beta_, gamma_;
  std::unique_ptr<TestSheet> sheet_;
  std::thread thread_;
  std::atomic<INT_PTR> result_{-5};
  HWND hwnd_ = nullptr;
};

using Events = std::vector<std::string>;

TEST_F(SheetTest, PagesAreMadeWhenShownAndTheButtonsKeepTheirRules) {
  Start(/*modeless=*/true);
  struct Step {
    const char* what;
    std::function<bool()> input;
    bool accepted;
    Events events;
    std::vector<std::string> shows;
  };
  const std::vector<Step> steps = {
      {"first show", [] { return true; }, true, {"A init", "A set"},
       {"tab 0 \"Alpha\" active made\n", "tab 1 \"Beta\"\n", "tab 2 \"Gamma\"\n",
        "\"&Apply\" (", "\"Help\""}},
      {"choose an unvisited page", [&] { return ui::ChooseTab(hwnd_, 1); }, true,
       {"A kill", "B init", "B set"},
       {"tab 0 \"Alpha\" made\n", "tab 1 \"Beta\" active made\n"}},
      {"a refusing page keeps page and tab",
       [&] {
         beta_.refuse_ = true;
         return ui::ChooseTab(hwnd_, 0);
       },
       false, {"B kill"}, {"tab 1 \"Beta\" active made\n"}},
      {"Apply is disabled while nothing is modified",
       [&] {
         beta_.refuse_ = false;
         return ui::PressApply(hwnd_);
       },
       false, {}, {}},
      {"typing marks the page modified", [&] { return ui::Type(beta_.window_, 1000, "typed"); },
       true, {}, {"tab 1 \"Beta\" active made modified\n"}},
      {"Apply: kill-active of the active page, then the made pages only",
       [&] { return ui::PressApply(hwnd_); }, true, {"B kill", "A apply ", "B apply typed"},
       {"tab 1 \"Beta\" active made\n"}},
      {"Help goes to the active page", [&] { return ui::PressHelp(hwnd_); }, true, {"B help"},
       {}},
      {"a blocking send from another thread", [&] {
         return SendMessageA(hwnd_, kRefresh, 0, 0) == 1;
       },
       true, {"refresh 0", "refresh 1"}, {}},
      {"Cancel becomes Close", [&] { return SendMessageA(hwnd_, kCancelToClose, 0, 0) == 1; },
       true, {}, {"2 Button push \"Close\""}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.input(), step.accepted) << step.what;
    EXPECT_EQ(log_.Take(), step.events) << step.what;
    const std::string snapshot = Snapshot();
    for (const std::string& fragment : step.shows) {
      EXPECT_NE(snapshot.find(fragment), std::string::npos) << step.what << "\n" << snapshot;
    }
  }
  EXPECT_NE(Snapshot().find("12321 Button push \"&Apply\""), std::string::npos);

  // The title bar's close destroys the window and ends the modal run.
  ASSERT_TRUE(ui::CloseFromTitleBar(hwnd_));
  Finish();
  EXPECT_EQ(result_.load(), 0);
  EXPECT_FALSE(IsWindow(hwnd_));
  EXPECT_EQ(alpha_.GetSafeHwnd(), nullptr);
  EXPECT_EQ(log_.Take(), Events{});
}

TEST_F(SheetTest, OkAppliesTheMadePagesAndCancelReachesThemToo) {
  Start(/*modeless=*/false);
  ASSERT_TRUE(ui::ChooseTab(hwnd_, 2));
  log_.Take();
  ASSERT_TRUE(ui::PressOk(hwnd_));
  Finish();
  EXPECT_EQ(result_.load(), IDOK);
  EXPECT_EQ(log_.Take(), (Events{"C kill", "A apply ", "C apply "}));

  Start(/*modeless=*/false);
  log_.Take();
  // Not modeless: the title bar's close is Cancel.
  ASSERT_TRUE(ui::CloseFromTitleBar(hwnd_));
  Finish();
  EXPECT_EQ(result_.load(), IDCANCEL);
  EXPECT_EQ(log_.Take(), (Events{"A cancel"}));
}

TEST_F(SheetTest, PagesComeAndGoAndTheTitleChanges) {
  Start(/*modeless=*/true);
  ASSERT_TRUE(ui::ChooseTab(hwnd_, 1));
  HWND beta = beta_.window_;
  ASSERT_TRUE(IsWindow(beta));
  EXPECT_EQ(SendMessageA(hwnd_, kRemoveSecond, 0, 0), 1);
  // The removed page's window goes; the sheet shows a page that remains.
  EXPECT_FALSE(IsWindow(beta));
  EXPECT_EQ(beta_.GetSafeHwnd(), nullptr);
  EXPECT_EQ(beta_.GetParentSheet(), nullptr);
  EXPECT_TRUE(Has("tab 0 \"Alpha\" made\n  tab 1 \"Gamma\" active made\n")) << Snapshot();
  EXPECT_EQ(log_.Take(), (Events{"A init", "A set", "A kill", "B init", "B set", "C init",
                                 "C set"}));
  EXPECT_EQ(SendMessageA(hwnd_, kRetitle, 0, 0), 1);
  EXPECT_TRUE(Has("sheet \"Renamed\"")) << Snapshot();
  ASSERT_TRUE(ui::CloseFromTitleBar(hwnd_));
  Finish();
  EXPECT_EQ(result_.load(), 0);
}

// The driver names a control by the sheet and its id, as a person sees it: the page shown is
// reached, a hidden page is not. Pages reach their sheet with its messages from any thread.
TEST_F(SheetTest, ThePageShownIsDrivenThroughTheSheet) {
  Start(/*modeless=*/true);
  ASSERT_TRUE(ui::Type(hwnd_, 1000, "on alpha"));
  EXPECT_TRUE(Has("tab 0 \"Alpha\" active made modified\n")) << Snapshot();
  EXPECT_EQ(ui::ReadControlText(hwnd_, 1000), "on alpha");
  ASSERT_TRUE(ui::ChooseTab(hwnd_, 1));
  ASSERT_TRUE(ui::Type(hwnd_, 1000, "on beta"));
  EXPECT_EQ(ui::ReadControlText(hwnd_, 1000), "on beta");
  EXPECT_EQ(ui::ReadControlText(alpha_.window_, 1000), "on alpha");
  // An id nowhere on the sheet or its page shown.
  EXPECT_FALSE(ui::Click(hwnd_, 4242));

  // From this thread, as a pump thread would: modified flags, Cancel to Close, a page chosen.
  log_.Take();
  alpha_.SetModified(FALSE);
  beta_.SetModified(FALSE);
  EXPECT_FALSE(ui::PressApply(hwnd_));
  beta_.SetModified(TRUE);
  EXPECT_TRUE(Has("tab 1 \"Beta\" active made modified\n")) << Snapshot();
  gamma_.CancelToClose();
  EXPECT_TRUE(Has("2 Button push \"Close\"")) << Snapshot();
  EXPECT_EQ(SendMessageA(hwnd_, PSM_SETCURSEL, 2, 0), TRUE);
  EXPECT_TRUE(Has("tab 2 \"Gamma\" active made\n")) << Snapshot();
  EXPECT_EQ(log_.Take(), (Events{"B kill", "C init", "C set"}));
  ASSERT_TRUE(ui::CloseFromTitleBar(hwnd_));
  Finish();
}

// A page made alone, outside any sheet (as a page's own tests show it), takes input as one on a
// sheet; a window that outlives its page no longer reaches it.
TEST_F(SheetTest, APageMadeAlone) {
  const std::string frame_tmpl =
      Template("Frame", WS_POPUP | WS_CAPTION | WS_VISIBLE, 200, 120, {});
  HWND frame = CreateDialogIndirectParamA(
      nullptr, AsDlgTemplate(frame_tmpl), nullptr,
      [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_NE(frame, nullptr);
  auto page = std::make_unique<TestPage>("L", alpha_tmpl_, &log_, false);
  HWND window = page->Create(frame);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(page->GetSafeHwnd(), window);
  EXPECT_EQ(page->Create(frame), nullptr);  // one window a page
  ShowWindow(window, SW_SHOW);
  ASSERT_TRUE(ui::Type(window, 1000, "alone"));
  EXPECT_TRUE(page->OnKillActive());
  EXPECT_TRUE(page->OnApply());
  EXPECT_EQ(log_.Take(), (Events{"L init", "L kill", "L apply alone"}));
  page.reset();
  EXPECT_TRUE(ui::Type(window, 1000, "after"));  // the edit lives on; nobody is told
  EXPECT_EQ(log_.Take(), Events{});
  DestroyWindow(frame);
}

}  // namespace
}  // namespace platform
