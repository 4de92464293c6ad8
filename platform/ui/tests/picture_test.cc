// The golden pictures: one dialog with every control kind and a message box of each icon,
// rendered to SVG and compared with the pictures kept in the tree (for people to look at:
// tests/golden/all_controls.svg, message_box_*.svg). Set MORVASK_UPDATE_GOLDEN=1 to write it anew after a deliberate change. The PNG form is made
// through rsvg-convert when it is installed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/loader/loader.h"
#include "platform/ui/draw.h"
#include "platform/ui/inspect.h"
#include "platform/ui/tests/ui_test_support.h"
#include "platform/ui/ui.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using testing_ui::Item;
using testing_ui::kPopup;
using testing_ui::Template;

HBITMAP g_bitmap = nullptr;

INT_PTR PictureProc(HWND, UINT message, WPARAM, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_MEASUREITEM:
      reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = 16;
      return TRUE;
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
      const char* name = reinterpret_cast<const char*>(d->itemData);
      const bool selected = (d->itemState & ODS_SELECTED) != 0;
      FillRect(d->hDC, &d->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
      DrawTransparentBitmap(d->hDC, g_bitmap, d->rcItem.left + 1, d->rcItem.top);
      SetTextColor(d->hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
      SetBkMode(d->hDC, TRANSPARENT);
      RECT clip = d->rcItem;
      ExtTextOutA(d->hDC, d->rcItem.left + 22, d->rcItem.top + 2, ETO_CLIPPED, &clip, name,
                  static_cast<UINT>(std::string(name).size()), nullptr);
      if (d->itemState & ODS_FOCUS) DrawFocusRect(d->hDC, &d->rcItem);
      return TRUE;
    }
    case WM_COMPAREITEM: {
      auto* c = reinterpret_cast<COMPAREITEMSTRUCT*>(lparam);
      return std::string(reinterpret_cast<const char*>(c->itemData1)) <
                     std::string(reinterpret_cast<const char*>(c->itemData2))
                 ? -1
                 : 1;
    }
    default:
      return FALSE;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PictureTest, EveryControlKindMatchesTheGoldenPicture) {
  testing_support::TempMachineRoot root;
  g_bitmap = LoadBitmapA(nullptr, MAKEINTRESOURCEA(2000));
  ASSERT_NE(g_bitmap, nullptr);
  int w = 0, h = 0;
  ASSERT_TRUE(GetBitmapSize(g_bitmap, &w, &h));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);

  const std::string tmpl = Template(
      "Every control", kPopup | WS_VISIBLE, 260, 150,
      {
          Item(100, "Static", SS_LEFT, 7, 9, 50, 8, "&Name:"),
          Item(101, "Edit", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 7, 120, 12),
          Item(102, "Static", SS_LEFT, 7, 25, 50, 8, "&Password:"),
          Item(103, "Edit", ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 23, 120,
               12),
          Item(110, "Button", BS_GROUPBOX, 7, 40, 173, 30, "Method"),
          Item(111, "Button", BS_AUTORADIOBUTTON | WS_GROUP, 14, 52, 60, 10, "&Server"),
          Item(112, "Button", BS_AUTORADIOBUTTON, 80, 52, 60, 10, "&Directory"),
          Item(113, "Button", BS_AUTOCHECKBOX | WS_GROUP, 7, 74, 120, 10, "&Enable splash"),
          Item(120, "ListBox",
               LBS_OWNERDRAWFIXED | LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 7, 88, 173,
               40),
          Item(121, "ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL, 7, 131, 120, 60),
          Item(IDOK, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, 203, 7, 50, 14, "OK"),
          Item(IDCANCEL, "Button", BS_PUSHBUTTON | WS_TABSTOP, 203, 24, 50, 14, "Cancel"),
          Item(IDHELP, "Button", BS_PUSHBUTTON | WS_DISABLED, 203, 41, 50, 14, "&Help"),
          Item(-1, "Static", SS_BITMAP, 203, 100, 11, 10, "#2000"),
      });
  // The bitmap static takes its picture from the module the dialog is made with.
  HMODULE program = nullptr;
  static int here = 0;
  ASSERT_TRUE(GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, &here,
      &program));
  HWND dialog = CreateDialogIndirectParamA(program, AsDlgTemplate(tmpl), nullptr, PictureProc, 0);
  ASSERT_NE(dialog, nullptr);
  SetDlgItemTextA(dialog, 101, "Administrator");
  SetDlgItemTextA(dialog, 103, "never shown");
  CheckRadioButton(dialog, 111, 112, 112);
  CheckDlgButton(dialog, 113, BST_CHECKED);
  static const char* const kNames[] = {"WORKGROUP", "DOMAIN", "\\\\HOST"};
  for (const char* name : kNames) {
    SendDlgItemMessageA(dialog, 120, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
  }
  SendDlgItemMessageA(dialog, 120, LB_SETCURSEL, 1, 0);
  SetFocus(GetDlgItem(dialog, 120));
  SendDlgItemMessageA(dialog, 121, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Smart card 1"));
  SendDlgItemMessageA(dialog, 121, CB_SETCURSEL, 0, 0);

  EXPECT_NE(ui::Snapshot(dialog).find("-1 Static \"#2000\" (370,162,390,178) visible enabled\n"
                                      "    bitmap 16x16 at (0,0,16,16)"),
            std::string::npos)
      << ui::Snapshot(dialog);
  const std::string svg = ui::RenderSvg(dialog);
  EXPECT_EQ(svg.find("never shown"), std::string::npos);
  const std::string golden_path = std::string(GOLDEN_DIR) + "/all_controls.svg";
  const char* update = std::getenv("MORVASK_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path, std::ios::binary) << svg;
  }
  EXPECT_EQ(svg, ReadFile(golden_path)) << "the picture changed; look at it and set "
                                           "MORVASK_UPDATE_GOLDEN=1 to keep it";
  // Rendering twice gives the same bytes.
  EXPECT_EQ(ui::RenderSvg(dialog), svg);

  if (access("/usr/bin/rsvg-convert", X_OK) == 0) {
    const std::string png = root.path() + "/all_controls.png";
    ASSERT_TRUE(ui::SvgToPng(svg, png));
    EXPECT_EQ(ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(ui::SvgToPng("<not svg", root.path() + "/broken.png"));
  }
  DestroyWindow(dialog);
  DeleteObject(g_bitmap);
}

// A message box shows the icon its type asks for: the snapshot names it on the icon static, and
// the picture draws a glyph of its own for each (stop, exclamation, information, question).
TEST(PictureTest, MessageBoxIconFollowsItsType) {
  testing_support::TempMachineRoot root;
  struct Case {
    UINT type;
    const char* name;
    const char* mark;  // what only this kind's glyph draws
  } cases[] = {
      {MB_ICONERROR, "error", "fill=\"#FF0000\""},
      {MB_ICONEXCLAMATION, "exclamation", ">!</text>"},
      {MB_ICONINFORMATION, "information", ">i</text>"},
      {MB_ICONQUESTION, "question", ">?</text>"},
  };
  std::vector<std::string> pictures;
  for (const Case& c : cases) {
    std::thread t([&] { MessageBoxA(nullptr, "Something happened.", "Icon box", MB_OK | c.type); });
    HWND box = nullptr;
    ASSERT_TRUE(testing_support::PollUntil([&] {
      box = FindWindowA("#32770", "Icon box");
      // The box is listed before its controls are made.
      const std::string made = box != nullptr ? ui::Snapshot(box) : std::string();
      return made.find("Something happened.") != std::string::npos &&
             made.find("\"OK\"") != std::string::npos;
    })) << c.name;
    const std::string snapshot = ui::Snapshot(box);
    EXPECT_NE(snapshot.find(std::string(" icon=") + c.name + "\n  20 Static"), std::string::npos)
        << snapshot;
    EXPECT_NE(snapshot.find(std::string("visible enabled icon=") + c.name + "\n  -1 Static"),
              std::string::npos)
        << snapshot;
    const std::string svg = ui::RenderSvg(box);
    EXPECT_NE(svg.find(c.mark), std::string::npos) << c.name << "\n" << svg;
    for (const Case& other : cases) {
      if (other.type != c.type) {
        EXPECT_EQ(svg.find(other.mark), std::string::npos) << c.name;
      }
    }
    pictures.push_back(svg);
    EXPECT_TRUE(EndDialog(box, IDOK));
    t.join();
  }
  const char* update = std::getenv("MORVASK_UPDATE_GOLDEN");
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::string path =
        std::string(GOLDEN_DIR) + "/message_box_" + cases[i].name + ".svg";
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary) << pictures[i];
    }
    EXPECT_EQ(pictures[i], ReadFile(path)) << "the picture changed; look at it and set "
                                              "MORVASK_UPDATE_GOLDEN=1 to keep it";
  }
}

}  // namespace
}  // namespace platform
