// The file-open and folder-browser stand-ins over the files layer, answered by the driver from
// another thread, and WinHelpA's record.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/ui/common_dialogs.h"
#include "platform/ui/inspect.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using testing_support::PollUntil;

class CommonDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files::CreateDirectory("C:\\policies"));
    ASSERT_TRUE(files::CreateDirectory("C:\\policies\\archive"));
    for (const char* name : {"C:\\policies\\policy.bpf", "C:\\policies\\notes.txt"}) {
      std::string host;
      ASSERT_TRUE(files::MapPath(name, &host));
      std::ofstream(host) << "x";
    }
  }
  // The newest top-level window of this layer, once there are `count`.
  static HWND Newest(size_t count) {
    HWND found = nullptr;
    PollUntil([&] {
      auto tops = ui::TopLevelWindows();
      if (tops.size() < count) return false;
      found = tops.back();
      return true;
    });
    return found;
  }

  testing_support::TempMachineRoot root_;
};

TEST_F(CommonDialogsTest, FileOpenFiltersInsistsOnAnExistingFileAndAddsTheDefaultExtension) {
  char file[260] = "policy.bpf";
  OPENFILENAMEA ofn;
  ofn.lStructSize = 76;
  ofn.lpstrFilter = "Base policy files (*.bpf)\0*.bpf\0\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof(file);
  ofn.lpstrInitialDir = "C:\\policies";
  ofn.lpstrDefExt = "*.bpf";
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  std::atomic<BOOL> chosen{-1};
  std::thread t([&] { chosen = GetOpenFileNameA(&ofn); });
  HWND dialog = Newest(1);
  ASSERT_NE(dialog, nullptr);
  const std::string snapshot = ui::Snapshot(dialog);
  EXPECT_NE(snapshot.find("file-open \"Open\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("line 0 \"policy.bpf\""), std::string::npos) << snapshot;
  EXPECT_EQ(snapshot.find("notes.txt"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("1040 Button check \"&Read only\""), std::string::npos);
  EXPECT_NE(snapshot.find("\"&Read only\" (265,201,374,217) hidden"), std::string::npos)
      << snapshot;
  EXPECT_EQ(ui::ReadControlText(dialog, 1152), "policy.bpf");

  // A missing file: a message box, and the dialog stays.
  ASSERT_TRUE(ui::Type(dialog, 1152, "missing"));
  ASSERT_TRUE(ui::PressOk(dialog));
  HWND box = Newest(2);
  ASSERT_NE(box, dialog);
  EXPECT_NE(ui::Snapshot(box).find("C:\\\\policies\\\\missing.bpf\\nFile not found."),
            std::string::npos)
      << ui::Snapshot(box);
  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(PollUntil([] { return ui::TopLevelWindows().size() == 1; }));

  // A line of the list, then OK; the default extension completes a bare name.
  ASSERT_TRUE(ui::SelectLine(dialog, 1120, 0));
  EXPECT_EQ(ui::ReadControlText(dialog, 1152), "policy.bpf");
  ASSERT_TRUE(ui::Type(dialog, 1152, "policy"));
  ASSERT_TRUE(ui::PressOk(dialog));
  t.join();
  EXPECT_EQ(chosen.load(), TRUE);
  EXPECT_STREQ(file, "C:\\policies\\policy.bpf");
  EXPECT_EQ(ofn.nFileOffset, 12);
}

TEST_F(CommonDialogsTest, FileOpenCancelledAndTooSmallABuffer) {
  char file[12] = "";
  OPENFILENAMEA ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof(file);
  ofn.lpstrInitialDir = "C:\\policies";
  std::atomic<BOOL> chosen{-1};
  std::thread t([&] { chosen = GetOpenFileNameA(&ofn); });
  HWND dialog = Newest(1);
  ASSERT_TRUE(ui::PressCancel(dialog));
  t.join();
  EXPECT_EQ(chosen.load(), FALSE);

  std::atomic<DWORD> error{0};
  std::thread t2([&] {
    chosen = GetOpenFileNameA(&ofn);
    error = CommDlgExtendedError();
  });
  dialog = Newest(1);
  ASSERT_TRUE(ui::Type(dialog, 1152, "policy.bpf"));
  ASSERT_TRUE(ui::PressOk(dialog));
  t2.join();
  EXPECT_EQ(chosen.load(), FALSE);
  EXPECT_EQ(error.load(), FNERR_BUFFERTOOSMALL);
}

TEST_F(CommonDialogsTest, FolderBrowserGivesAnExistingFolder) {
  char name[MAX_PATH] = "";
  BROWSEINFOA info;
  info.pszDisplayName = name;
  std::atomic<LPITEMIDLIST> item{nullptr};
  std::atomic<bool> done{false};
  std::thread t([&] {
    item = SHBrowseForFolderA(&info);
    done = true;
  });
  HWND dialog = Newest(1);
  EXPECT_NE(ui::Snapshot(dialog).find("line 0 \"policies\""), std::string::npos);
  ASSERT_TRUE(ui::DoubleClickLine(dialog, 1001, 0));
  EXPECT_EQ(ui::ReadControlText(dialog, 1000), "C:\\policies");
  EXPECT_NE(ui::Snapshot(dialog).find("line 0 \"archive\""), std::string::npos);
  ASSERT_TRUE(ui::Type(dialog, 1000, "C:\\nowhere"));
  ASSERT_TRUE(ui::PressOk(dialog));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(ui::Type(dialog, 1000, "C:\\policies"));
  ASSERT_TRUE(ui::PressOk(dialog));
  t.join();
  ASSERT_NE(item.load(), nullptr);
  char path[MAX_PATH];
  ASSERT_TRUE(SHGetPathFromIDListA(item, path));
  EXPECT_STREQ(path, "C:\\policies");
  EXPECT_STREQ(name, "policies");
  CoTaskMemFree(item);
  EXPECT_FALSE(SHGetPathFromIDListA(item, path));
}

TEST_F(CommonDialogsTest, WinHelpRecordsTheLastRequest) {
  WinHelpRequest request;
  const int before = LastWinHelpRequest(&request) ? request.count : 0;
  ASSERT_TRUE(WinHelpA(nullptr, "C:\\Program Files\\MVMAENU.HLP", HELP_CONTEXT, 1103));
  ASSERT_TRUE(LastWinHelpRequest(&request));
  EXPECT_EQ(request.file, "C:\\Program Files\\MVMAENU.HLP");
  EXPECT_EQ(request.command, HELP_CONTEXT);
  EXPECT_EQ(request.data, 1103u);
  EXPECT_EQ(request.count, before + 1);
}

}  // namespace
}  // namespace platform
