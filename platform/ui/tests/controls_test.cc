// Controls on the calling thread: buttons, edits (masked ones too), lists (sorted and owner-drawn),
// combo boxes, geometry, resizing, and what the snapshot and pictures show.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loader/loader.h"
#include "platform/ui/dialog_font.h"
#include "platform/ui/draw.h"
#include "platform/ui/inspect.h"
#include "platform/ui/tests/ui_test_support.h"
#include "platform/ui/ui.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using testing_ui::Item;
using testing_ui::kPopup;
using testing_ui::Template;

// What the test dialog's procedure saw.
struct Seen {
  std::vector<std::string> commands;  // "id:code"
  int deleted = 0;
  int compared = 0;
  std::vector<std::string> deleted_texts;
  POINT min_track;
  std::vector<std::string> sizes;
  HBITMAP bitmap = nullptr;
};
Seen* g_seen = nullptr;

INT_PTR TestProc(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      g_seen->commands.push_back(std::to_string(LOWORD(wparam)) + ":" +
                                 std::to_string(HIWORD(wparam)));
      return TRUE;
    case WM_MEASUREITEM:
      reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = 16;
      return TRUE;
    case WM_COMPAREITEM: {
      auto* c = reinterpret_cast<COMPAREITEMSTRUCT*>(lparam);
      ++g_seen->compared;
      const auto* a = reinterpret_cast<const std::string*>(c->itemData1);
      const auto* b = reinterpret_cast<const std::string*>(c->itemData2);
      return *a < *b ? -1 : (*a == *b ? 0 : 1);
    }
    case WM_DELETEITEM: {
      auto* d = reinterpret_cast<DELETEITEMSTRUCT*>(lparam);
      auto* s = reinterpret_cast<std::string*>(d->itemData);
      ++g_seen->deleted;
      g_seen->deleted_texts.push_back(*s);
      delete s;
      return TRUE;
    }
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
      const auto* s = reinterpret_cast<const std::string*>(d->itemData);
      const bool selected = (d->itemState & ODS_SELECTED) != 0;
      FillRect(d->hDC, &d->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
      SetTextColor(d->hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
      SetBkMode(d->hDC, TRANSPARENT);
      if (g_seen->bitmap != nullptr) {
        DrawTransparentBitmap(d->hDC, g_seen->bitmap, d->rcItem.left + 1, d->rcItem.top);
      }
      RECT clip = d->rcItem;
      ExtTextOutA(d->hDC, d->rcItem.left + 22, d->rcItem.top + 2, ETO_CLIPPED, &clip, s->c_str(),
                  static_cast<UINT>(s->size()), nullptr);
      if ((d->itemState & ODS_FOCUS) != 0) DrawFocusRect(d->hDC, &d->rcItem);
      return TRUE;
    }
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = g_seen->min_track;
      return TRUE;
    case WM_SIZE:
      g_seen->sizes.push_back(std::to_string(LOWORD(static_cast<uintptr_t>(lparam))) + "x" +
                              std::to_string(HIWORD(static_cast<uintptr_t>(lparam))));
      return TRUE;
    default:
      return FALSE;
  }
}

// Every control kind in one dialog.
std::string AllControls() {
  return Template(
      "All controls", kPopup | WS_THICKFRAME | WS_VISIBLE, 260, 170,
      {
          Item(100, "Static", SS_LEFT, 7, 7, 60, 8, "&Name:"),
          Item(101, "Edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 70, 5, 100, 12),
          Item(102, "Static", SS_LEFT, 7, 23, 60, 8, "&Password:"),
          Item(103, "Edit", ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 70, 21, 100,
               12),
          Item(104, "Edit", ES_READONLY | WS_BORDER, 70, 37, 100, 12, "read only"),
          Item(110, "Button", BS_GROUPBOX, 7, 52, 170, 44, "Method"),
          Item(111, "Button", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 62, 70, 10, "&One"),
          Item(112, "Button", BS_AUTORADIOBUTTON, 14, 74, 70, 10, "&Two"),
          Item(113, "Button", BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 90, 62, 80, 10, "&Check"),
          Item(120, "ListBox",
               LBS_OWNERDRAWFIXED | LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_HSCROLL | WS_BORDER,
               7, 100, 170, 40),
          Item(121, "ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 7, 145, 100, 60),
          Item(IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 203, 6, 50, 14, "OK"),
          Item(IDCANCEL, "Button", BS_PUSHBUTTON | WS_TABSTOP, 203, 23, 50, 14, "Cancel"),
          Item(IDHELP, "Button", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 203, 40, 50, 14,
               "&Help"),
      });
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    tmpl_ = AllControls();
    dialog_ = CreateDialogIndirectParamA(nullptr, AsDlgTemplate(tmpl_), nullptr, TestProc, 0);
    ASSERT_NE(dialog_, nullptr);
    list_ = GetDlgItem(dialog_, 120);
  }
  void TearDown() override {
    if (IsWindow(dialog_)) DestroyWindow(dialog_);
    if (seen_.bitmap != nullptr) DeleteObject(seen_.bitmap);
    g_seen = nullptr;
  }
  void AddLine(const char* text) {
    SendMessageA(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(new std::string(text)));
  }
  std::string LineAt(int i) {
    return *reinterpret_cast<std::string*>(SendMessageA(list_, LB_GETITEMDATA, i, 0));
  }

  testing_support::TempMachineRoot root_;
  Seen seen_;
  std::string tmpl_;
  HWND dialog_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ControlsTest, SortedOwnerDrawnListAsksTheOwnerAndReportsEveryRemovedLine) {
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMHEIGHT, 0, 0), 16);  // from WM_MEASUREITEM
  for (const char* s : {"pear", "apple", "fig", "kiwi"}) AddLine(s);
  EXPECT_GT(seen_.compared, 0);
  ASSERT_EQ(SendMessageA(list_, LB_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(LineAt(0), "apple");
  EXPECT_EQ(LineAt(1), "fig");
  EXPECT_EQ(LineAt(2), "kiwi");
  EXPECT_EQ(LineAt(3), "pear");

  // The owner's drawing shows in the snapshot.
  ASSERT_TRUE(ui::SelectLine(dialog_, 120, 1));
  const std::string snapshot = ui::Snapshot(dialog_);
  EXPECT_NE(snapshot.find("line 1 \"\" selected"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("text (22,18) #FFFFFF \"fig\" clip (0,16,"), std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find("fill #000080 (0,16,"), std::string::npos) << snapshot;

  EXPECT_EQ(SendMessageA(list_, LB_DELETESTRING, 1, 0), 3);
  EXPECT_EQ(seen_.deleted_texts, std::vector<std::string>{"fig"});
  EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), -1);
  EXPECT_EQ(SendMessageA(list_, LB_DELETESTRING, 7, 0), LB_ERR);
  SendMessageA(list_, LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(seen_.deleted, 4);
  EXPECT_EQ(SendMessageA(list_, LB_GETCOUNT, 0, 0), 0);

  // Lines still held when the dialog goes are reported too (ASan sees no leak).
  AddLine("left over");
  DestroyWindow(dialog_);
  EXPECT_EQ(seen_.deleted, 5);
}

TEST_F(ControlsTest, MaskedEditTextStaysInTheProcess) {
  ASSERT_TRUE(SetDlgItemTextA(dialog_, 103, "hunter2"));
  char buffer[32];
  EXPECT_EQ(GetDlgItemTextA(dialog_, 103, buffer, sizeof(buffer)), 7u);
  EXPECT_STREQ(buffer, "hunter2");
  // Not even the window layer's title holds it.
  EXPECT_EQ(DefWindowProcA(GetDlgItem(dialog_, 103), WM_GETTEXT, sizeof(buffer),
                           reinterpret_cast<LPARAM>(buffer)),
            0);

  const std::string short_view = ui::Snapshot(dialog_);
  const std::string short_svg = ui::RenderSvg(dialog_);
  EXPECT_EQ(short_view.find("hunter2"), std::string::npos);
  EXPECT_EQ(short_svg.find("hunter2"), std::string::npos);
  EXPECT_EQ(ui::ReadControlText(dialog_, 103), ui::kMaskedPlaceholder);
  EXPECT_NE(short_view.find(std::string("\"") + ui::kMaskedPlaceholder + "\""),
            std::string::npos);

  // Typing replaces it; the length shows nowhere either.
  ASSERT_TRUE(ui::Type(dialog_, 103, "a much longer secret phrase"));
  EXPECT_EQ(ui::Snapshot(dialog_), short_view);
  EXPECT_EQ(ui::RenderSvg(dialog_), short_svg);
  GetDlgItemTextA(dialog_, 103, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "a much longer secret phrase");

  // Whether a value is set shows, so a person sees a stored password is there: an empty masked
  // edit reads empty.
  ASSERT_TRUE(ui::Type(dialog_, 103, ""));
  EXPECT_EQ(ui::ReadControlText(dialog_, 103), "");
  EXPECT_NE(ui::Snapshot(dialog_).find("103 Edit \"\""), std::string::npos) << ui::Snapshot(dialog_);
}

TEST_F(ControlsTest, ButtonsEditsAndCombosAnswerTheirCalls) {
  // Auto radio buttons keep one of their group checked; the check box is its own group.
  ASSERT_TRUE(ui::Click(dialog_, 111));
  ASSERT_TRUE(ui::Click(dialog_, 113));
  ASSERT_TRUE(ui::Click(dialog_, 112));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 111), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 112), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 113), BST_CHECKED);
  ASSERT_TRUE(CheckRadioButton(dialog_, 111, 112, 111));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, 112), BST_UNCHECKED);

  // Typing respects the limit and gives one EN_CHANGE; read-only and disabled refuse input.
  SendDlgItemMessageA(dialog_, 101, EM_LIMITTEXT, 5, 0);
  seen_.commands.clear();
  ASSERT_TRUE(ui::Type(dialog_, 101, "abcdefgh"));
  EXPECT_EQ(ui::ReadControlText(dialog_, 101), "abcde");
  EXPECT_EQ(GetWindowTextLengthA(GetDlgItem(dialog_, 101)), 5);
  EXPECT_EQ(seen_.commands, std::vector<std::string>{"101:768"});
  EXPECT_FALSE(ui::Type(dialog_, 104, "x"));
  EXPECT_FALSE(ui::Click(dialog_, IDHELP));
  EnableWindow(GetDlgItem(dialog_, IDHELP), TRUE);
  EXPECT_TRUE(ui::Click(dialog_, IDHELP));
  ShowWindow(GetDlgItem(dialog_, IDHELP), SW_HIDE);
  EXPECT_FALSE(ui::Click(dialog_, IDHELP));

  // Combo box: lines, selection by program (no notice) and by input (CBN_SELCHANGE).
  HWND combo = GetDlgItem(dialog_, 121);
  for (const char* s : {"Token A", "Token B"}) {
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  }
  SendMessageA(combo, CB_SETITEMDATA, 1, 99);
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 0, 0), 0);
  seen_.commands.clear();
  ASSERT_TRUE(ui::SelectLine(dialog_, 121, 1));
  EXPECT_EQ(seen_.commands, std::vector<std::string>{"121:1"});
  char text[32];
  GetWindowTextA(combo, text, sizeof(text));
  EXPECT_STREQ(text, "Token B");
  EXPECT_EQ(SendMessageA(combo, CB_GETITEMDATA, 1, 0), 99);
  EXPECT_FALSE(ui::SelectLine(dialog_, 121, 5));

  // Enter presses the default button, Escape Cancel, the title bar's close gives IDCANCEL.
  seen_.commands.clear();
  EXPECT_TRUE(ui::PressOk(dialog_));
  EXPECT_TRUE(ui::PressCancel(dialog_));
  EXPECT_TRUE(ui::CloseFromTitleBar(dialog_));
  EXPECT_EQ(seen_.commands, (std::vector<std::string>{"1:0", "2:0", "2:0"}));
  SendMessageA(dialog_, DM_SETDEFID, IDCANCEL, 0);
  EXPECT_NE(ui::Snapshot(dialog_).find("2 Button push \"Cancel\""), std::string::npos);
  seen_.commands.clear();
  EXPECT_TRUE(ui::PressOk(dialog_));
  EXPECT_EQ(seen_.commands, std::vector<std::string>{"2:0"});
}

TEST_F(ControlsTest, GeometryMovesAndResizes) {
  HWND ok = GetDlgItem(dialog_, IDOK);
  RECT r;
  ASSERT_TRUE(GetWindowRect(ok, &r));
  POINT corner{r.left, r.top};
  MapWindowPoints(nullptr, dialog_, &corner, 1);
  // The base units are the dialog face's, by Windows' formula: about 7.3 x 13.
  EXPECT_NEAR(DialogBaseUnitX(), 7.298, 0.001);
  EXPECT_EQ(corner.x, static_cast<int>(std::lround(203 * DialogBaseUnitX() / 4)));
  EXPECT_EQ(corner.y, 6 * 13 / 8);
  // Move without resizing, as the page layout does.
  ASSERT_TRUE(SetWindowPos(ok, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT moved;
  GetWindowRect(ok, &moved);
  EXPECT_EQ(moved.right - moved.left, r.right - r.left);
  POINT p{moved.left, moved.top};
  ScreenToClient(dialog_, &p);
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 20);
  // Resize without moving (a group box's height).
  ASSERT_TRUE(SetWindowPos(ok, nullptr, 0, 0, 40, 30, SWP_NOMOVE | SWP_NOZORDER));
  GetWindowRect(ok, &r);
  EXPECT_EQ(r.left, moved.left);
  EXPECT_EQ(r.bottom - r.top, 30);

  // A resizable dialog: the minimum track size holds; WM_SIZE tells the client size.
  RECT frame;
  GetWindowRect(dialog_, &frame);
  seen_.min_track = POINT{frame.right - frame.left, frame.bottom - frame.top};
  ASSERT_TRUE(ui::Resize(dialog_, 100, 100));
  GetWindowRect(dialog_, &r);
  EXPECT_EQ(r.right - r.left, frame.right - frame.left);
  ASSERT_TRUE(ui::Resize(dialog_, 600, 400));
  RECT client;
  GetClientRect(dialog_, &client);
  EXPECT_EQ(client.right, 600 - 6);
  EXPECT_EQ(client.bottom, 400 - 6 - 19);
  EXPECT_EQ(seen_.sizes.back(), "594x375");

  // Icons, as the sheet sets them.
  HICON icon = reinterpret_cast<HICON>(0x1234);
  SendMessageA(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageA(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_EQ(SendMessageA(dialog_, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(icon));
  EXPECT_NE(ui::Snapshot(dialog_).find("icon-big icon-small"), std::string::npos);

  // The wait cursor is a state that the snapshot shows.
  HCURSOR old = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  EXPECT_NE(ui::Snapshot(dialog_).find("cursor wait"), std::string::npos);
  SetCursor(old);
  EXPECT_EQ(ui::Snapshot(dialog_).find("cursor wait"), std::string::npos);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A dialog template compiled into a library by the build, found through the loader and shown.
TEST(ResourceDialogTest, ATemplateFromALibraryBecomesADialog) {
  testing_support::TempMachineRoot root;
  HMODULE module = LoadLibraryAt(RESOURCE_PROBE_SO);
  ASSERT_NE(module, nullptr);
  HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(5), RT_DIALOG);
  ASSERT_NE(r, nullptr);
  const auto* tmpl = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(module, r)));
  HWND dialog = CreateDialogIndirectParamA(module, tmpl, nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  const std::string snapshot = ui::Snapshot(dialog);
  EXPECT_NE(snapshot.find("dialog \"Probe\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("resizable"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("1 Button push \"OK\" (255,130,347,152) visible enabled default"),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find("-1 Static \"Hidden label\" (18,48,237,61) hidden"),
            std::string::npos)
      << snapshot;
  // The library's icon as the sheet sets it, large and small.
  HICON icon = LoadIconA(module, MAKEINTRESOURCEA(1172));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(LoadIconA(module, MAKEINTRESOURCEA(1173)), nullptr);
  SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageA(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_NE(ui::Snapshot(dialog).find("icon-big icon-small"), std::string::npos);
  DestroyWindow(dialog);
  FreeLibrary(module);
}

}  // namespace
}  // namespace platform
