// The policy page base on the plug-in's own Status and Communication templates: marks, the
// administrator-only rule on both branches, Relayout, the help file; and the templates' controls.
#include "agentui/policy_page.h"

#include <gtest/gtest.h>

#include <string>

#include "agentui/pages.h"
#include "agentui/plugin_app.h"
#include "platform/loader/loader.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/styles.h"
#include "platform/ui/ui.h"

namespace agentui {
namespace {

using platform::HWND;

// The Status page with its layout group 1122 and four rows.
class LayoutPage : public CHostPage {
 public:
  using CHostPage::CHostPage;
  // Registers each control under group 1122 with a row number that starts at 1, so row 2 is the
  // pair 1123 and 1124. A row can only close up once both of its controls are hidden.
  void OnInitPage() override {
    const int rows[4][2] = {{1133, 1117}, {1123, 1124}, {1125, 1126}, {1127, 1128}};
    for (uint32_t r = 0; r < 4; ++r) {
      for (int id : rows[r]) AddToLayout(Item(1122), r + 1, Item(id));
    }
  }
};

platform::RECT Rect(HWND page, HWND control) {
  platform::RECT r;
  // Window rectangles are in screen coordinates. Mapping both corners from the screen (the null
  // window) into the page makes positions comparable wherever the frame happens to stand.
  platform::GetWindowRect(control, &r);
  platform::POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
  platform::MapWindowPoints(nullptr, page, p, 2);
  return platform::RECT{p[0].x, p[0].y, p[1].x, p[1].y};
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = platform::LoadLibraryAt(std::string(AGENTUI_DIR) + "/agentui.ENU.so");
    ASSERT_NE(resources_, nullptr);
    platform::DialogTemplate frame;
    // An empty dialog that only serves as parent for the page windows. Without WS_VISIBLE it never
    // appears, and its procedure returns 0 to leave messages to the default handling.
    frame.style = platform::WS_POPUP | platform::DS_SETFONT;
    frame.cx = 250;
    frame.cy = 250;
    frame_template_ = platform::EncodeDialogTemplate(frame);
    frame_ = platform::CreateDialogIndirectParamA(
        nullptr, platform::AsDlgTemplate(frame_template_), nullptr,
        [](HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::INT_PTR {
          return 0;
        },
        0);
    ASSERT_NE(frame_, nullptr);
  }
  void TearDown() override {
    // The window goes before the library that holds the page templates. The null checks matter
    // because TearDown also runs after a failed SetUp.
    if (frame_ != nullptr) platform::DestroyWindow(frame_);
    if (resources_ != nullptr) platform::FreeLibrary(resources_);
  }

  CPluginApp app_;
  platform::HMODULE resources_ = nullptr;
  std::string frame_template_;
  HWND frame_ = nullptr;
};

TEST_F(PageTest, TemplatesHoldTheirControls) {
  struct Case {
    uint32_t id;
    const char* caption;
    uint32_t help;
    int control;
    const char* klass;
    const char* text;
    // Bits that must all be set in the control's style. Others may be set too, and 0 demands
    // nothing.
    uint32_t style_bits;
  };
  const Case cases[] = {
      {107, "Communication", 1103, 1121, "Edit", "", platform::ES_PASSWORD | platform::ES_READONLY},
      {107, "Communication", 1103, 1102, "Button", "Communication method:", platform::BS_GROUPBOX},
      {107, "Communication", 1103, 1101, "Button", "&Stand-alone", platform::BS_AUTORADIOBUTTON},
      {108, "Policy", 1102, 1176, "Button", "Poll the server &now...", 0},
      {108, "Policy", 1102, 1173, "Edit", "", platform::ES_READONLY},
      {109, "Status", 1101, 1133, "Static", "&Morvask host ID:", 0},
  };
  for (const Case& c : cases) {
    CPolicyPage page(&app_, resources_, c.id, c.help);
    ASSERT_TRUE(page.has_template()) << c.id;
    EXPECT_EQ(page.Caption(), c.caption);
    EXPECT_EQ(page.help_id(), c.help);
    // Reads the raw resource next to the page object, so the controls are checked against the
    // template itself and not against a created window.
    platform::HRSRC found = platform::FindResourceA(
        resources_, platform::MAKEINTRESOURCEA(static_cast<uint16_t>(c.id)), platform::RT_DIALOG);
    platform::DialogTemplate t;
    ASSERT_TRUE(platform::DecodeDialogTemplate(
        platform::LockResource(platform::LoadResource(resources_, found)),
        platform::SizeofResource(resources_, found), &t));
    EXPECT_EQ(t.cx, 227);
    EXPECT_EQ(t.cy, 215);
    bool seen = false;
    for (const auto& item : t.items) {
      if (item.id != c.control) continue;
      // Without this flag a missing control would pass unnoticed, since the comparisons below run
      // only for a matching id.
      seen = true;
      EXPECT_EQ(item.class_name, c.klass) << c.control;
      EXPECT_EQ(item.text, c.text) << c.control;
      EXPECT_EQ(item.style & c.style_bits, c.style_bits) << c.control;
    }
    EXPECT_TRUE(seen) << c.id << " " << c.control;
  }
  // An id without a dialog still gives a usable object, which merely reports that it has no
  // template.
  CPolicyPage missing(&app_, resources_, 199, 0);
  EXPECT_FALSE(missing.has_template());
}

TEST_F(PageTest, HiddenRowsCloseUpAndTheGroupShrinks) {
  LayoutPage page(&app_, resources_);
  HWND window = page.CreatePageWindow(frame_);
  ASSERT_NE(window, nullptr);
  // Positions are taken before anything is hidden, because each later check is relative to the
  // original layout.
  const platform::RECT group = Rect(window, page.Item(1122));
  const platform::RECT row2 = Rect(window, page.Item(1123));
  const platform::RECT row3 = Rect(window, page.Item(1125));
  const platform::RECT row4 = Rect(window, page.Item(1127));
  page.HideControl(page.Item(1123));
  // One control of row 2 still shows: nothing moves.
  EXPECT_EQ(Rect(window, page.Item(1125)).top, row3.top);
  // Now row 2 is empty, so row 3 takes its place and the rows below follow.
  page.HideControl(page.Item(1124));
  EXPECT_EQ(Rect(window, page.Item(1125)).top, row2.top);
  // Row 4 moves up by the distance between rows 2 and 3. With tops at 20, 35 and 50, for example,
  // it would land at 50 - 15 = 35.
  EXPECT_EQ(Rect(window, page.Item(1127)).top, row4.top - (row3.top - row2.top));
  const platform::RECT shrunk = Rect(window, page.Item(1122));
  // The group keeps its top and ends 10 below the last row, so its height is the new bottom of
  // control 1128 plus 10, less the old top.
  EXPECT_EQ(shrunk.bottom - shrunk.top,
            (Rect(window, page.Item(1128)).bottom + 10) - group.top);
  EXPECT_TRUE(platform::IsWindowVisible(page.Item(1122)));
  // A shown call cannot show what the page hid.
  page.ShowControl(page.Item(1123), 1);
  EXPECT_FALSE(platform::IsWindowVisible(page.Item(1123)));
  // Row 2 is hidden already; with the other three gone as well, the group has nothing left to
  // frame and hides itself.
  for (int id : {1133, 1117, 1125, 1126, 1127, 1128}) page.HideControl(page.Item(id));
  EXPECT_FALSE(platform::IsWindowVisible(page.Item(1122)));
}

TEST_F(PageTest, AdministratorOnlyControlsOnEitherBranch) {
  struct Case {
    bool nt;
    bool administrator;
    bool enabled;
  };
  // The administrator flag counts only on NT: a plain user there finds the control disabled, while
  // without NT the same user may change it.
  for (const Case& c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}}) {
    app_.SetPlatformForTesting(c.nt, c.administrator);
    // The base's marks alone, on the Communication template (the page's own algorithm sets its
    // controls for its method when it loads).
    CPolicyPage page(&app_, resources_, 107, 1103);
    HWND window = page.CreatePageWindow(frame_);
    ASSERT_NE(window, nullptr);
    HWND edit = page.Item(1107);
    page.MarkDisabled(edit, 1);
    // Asks for the control to be enabled after it was marked. Where the rule applies the mark
    // wins, otherwise the request goes through.
    page.EnableControl(edit, 1);
    EXPECT_EQ(platform::IsWindowEnabled(edit) != 0, c.enabled) << c.nt << c.administrator;
    // A control the template disabled stays disabled.
    HWND other = page.Item(1104);
    // Disabled before it is marked, so the page meets it in that state, and releasing the
    // read-only mark must not switch it on.
    platform::EnableWindow(other, 0);
    page.MarkDisabled(other, 0);
    page.ReleaseReadOnly(other);
    EXPECT_FALSE(platform::IsWindowEnabled(other));
    platform::DestroyWindow(window);
    // Called after the window is gone, while the page object still exists. Each round builds a new
    // page and window for its own platform setting.
    page.PageWindowDestroyed();
  }
}

TEST_F(PageTest, HelpFileBesideTheProgram) {
  CHostPage page(&app_, resources_);
  const std::string program = platform::GetModuleFileName(nullptr);
  // Keeps everything up to and including the last slash, so /opt/x/app leads to /opt/x/MVMA.HLP.
  const std::string expected = program.substr(0, program.rfind('/') + 1) + "MVMA.HLP";
  EXPECT_EQ(page.HelpFilePath(), expected);
  HWND window = page.CreatePageWindow(frame_);
  ASSERT_NE(window, nullptr);
  // The sheet's Help button reaches the page as ID_HELP.
  platform::SendMessageA(window, platform::WM_COMMAND, platform::ID_HELP, 0);
  platform::WinHelpRequest request;
  ASSERT_TRUE(platform::LastWinHelpRequest(&request));
  EXPECT_EQ(request.window, window);
  EXPECT_EQ(request.file, expected);
  EXPECT_EQ(request.command, platform::HELP_CONTEXT);
  // The help id of the Status page, as listed in the template table above, is handed over as the
  // context number.
  EXPECT_EQ(request.data, 1101u);
  platform::DestroyWindow(window);
  page.PageWindowDestroyed();
}

}  // namespace
}  // namespace agentui
