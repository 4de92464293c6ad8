// The files layer's whole-file writes when a write, fsync or rename fails: the old content stays,
// the failure is reported, no temporary is left; and the layer's lock is not held while a file's
// data is synced.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base.h"
#include "platform/base/syscalls.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace files {
namespace {

ssize_t WriteFailsNoSpace(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
int FsyncFailsIo(int) {
  errno = EIO;
  return -1;
}
int RenameFailsIo(const char*, const char*) {
  errno = EIO;
  return -1;
}

// Renames for the table below: a move's first rename may report another file system (so
// MoveFileEx copies), and the renames after it fail when the fault asks for it.
std::atomic<int> g_renames{0};
std::atomic<bool> g_first_rename_cross_device{false};
std::atomic<bool> g_renames_fail{false};
int ScriptedRename(const char* from, const char* to) {
  if (g_renames.fetch_add(1) == 0 && g_first_rename_cross_device) {
    errno = EXDEV;
    return -1;
  }
  if (g_renames_fail) return RenameFailsIo(from, to);
  return ::rename(from, to);
}

std::string Get(std::string_view path) {
  std::string s;
  EXPECT_TRUE(ReadFileContents(path, &s)) << path << " error " << GetLastError();
  return s;
}

std::vector<std::string> HostEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class FilesFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = root_.path() + "/c";
    ASSERT_TRUE(MakeDirectories(c_, 0755));
  }

  testing_support::TempMachineRoot root_;
  text::ScopedCodePage code_page_{text::CP_UTF8};
  std::string c_;
};

TEST_F(FilesFaultsTest, FailedWriteSyncOrRenameLosesNothing) {
  struct Fault {
    const char* name;
    sys::WriteFn write;
    sys::FsyncFn fsync;
    sys::RenameFn rename;  // non-null: renames fail
    uint32_t error;
  };
  const Fault faults[] = {
      {"write", WriteFailsNoSpace, nullptr, nullptr, ERROR_DISK_FULL},
      {"fsync", nullptr, FsyncFailsIo, nullptr, ErrorFromErrno(EIO)},
      {"rename", nullptr, nullptr, RenameFailsIo, ErrorFromErrno(EIO)},
  };
  struct Operation {
    const char* name;
    std::function<bool()> run;
  };
  const Operation operations[] = {
      {"ReplaceFileContents", [] { return ReplaceFileContents("C:\\target", "new content"); }},
      {"CopyFile over a file", [] { return CopyFile("C:\\source", "C:\\target", false); }},
      {"MoveFileEx copying over a file",
       [] {
         return MoveFileEx("C:\\source", "C:\\target",
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
       }},
  };
  for (const Operation& op : operations) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(op.name) + ", failing " + fault.name);
      ASSERT_TRUE(ReplaceFileContents("C:\\source", "source content"));
      ASSERT_TRUE(ReplaceFileContents("C:\\target", "old content"));
      g_renames = 0;
      g_first_rename_cross_device = std::string(op.name).rfind("MoveFileEx", 0) == 0;
      g_renames_fail = fault.rename != nullptr;
      bool ok;
      {
        sys::ScopedSyscallOverride fail(fault.write, fault.fsync, ScriptedRename, ScriptedRename);
        ok = op.run();
      }
      const uint32_t error = GetLastError();
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, fault.error);
      EXPECT_EQ(Get("C:\\target"), "old content");
      EXPECT_EQ(Get("C:\\source"), "source content");
      EXPECT_EQ(HostEntries(c_), (std::vector<std::string>{"source", "target"}));
    }
  }
}

TEST_F(FilesFaultsTest, CopyToANewNameThatFailsLeavesNoFile) {
  ASSERT_TRUE(ReplaceFileContents("C:\\source", "source content"));
  {
    sys::ScopedSyscallOverride fail(nullptr, FsyncFailsIo, nullptr);
    EXPECT_FALSE(CopyFile("C:\\source", "C:\\fresh", true));
  }
  EXPECT_EQ(GetLastError(), ErrorFromErrno(EIO));
  EXPECT_EQ(HostEntries(c_), std::vector<std::string>{"source"});
  // Once the sync works again the copy goes through.
  EXPECT_TRUE(CopyFile("C:\\source", "C:\\fresh", true));
  EXPECT_EQ(Get("C:\\fresh"), "source content");
}

// A sync that blocks until released, so a test can act while a whole-file write is in it.
std::atomic<bool> g_sync_entered{false};
std::atomic<bool> g_sync_release{false};
int BlockingFsync(int fd) {
  if (!g_sync_entered.exchange(true)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!g_sync_release && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return ::fsync(fd);
}

bool PollFor(const std::atomic<bool>& flag) {
  return testing_support::PollUntil([&] { return flag.load(); });
}

TEST_F(FilesFaultsTest, OtherCallsGoOnWhileAWholeFileIsSynced) {
  g_sync_entered = false;
  g_sync_release = false;
  sys::ScopedSyscallOverride block(nullptr, BlockingFsync, nullptr);
  std::atomic<bool> replaced{false};
  std::thread writer([&] {
    EXPECT_TRUE(ReplaceFileContents("C:\\big", std::string(1 << 20, 'x')));
    replaced = true;
  });
  ASSERT_TRUE(PollFor(g_sync_entered));
  // The writer sits in its sync: opening, writing and closing another file does not wait for it.
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    FileHandle h = CreateFile("C:\\other", GENERIC_WRITE, 0, CREATE_ALWAYS);
    EXPECT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    other_done = true;
  });
  const bool went_on = PollFor(other_done);
  EXPECT_FALSE(replaced);
  g_sync_release = true;
  other.join();
  writer.join();
  EXPECT_TRUE(went_on) << "CreateFile waited for another file's sync";
  EXPECT_EQ(Get("C:\\big").size(), size_t{1} << 20);
}

// A read or write that stops in the middle of the call until the test lets it go on, so the test
// can close the handle on another thread at that moment.
std::atomic<bool> g_hold_armed{false};
std::atomic<bool> g_hold_entered{false};
std::atomic<bool> g_hold_release{false};
void HoldOnce() {
  if (!g_hold_armed.exchange(false)) return;
  g_hold_entered = true;
  while (!g_hold_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
ssize_t HeldRead(int fd, void* data, size_t size) {
  HoldOnce();
  return ::read(fd, data, size);
}
ssize_t HeldWrite(int fd, const void* data, size_t size) {
  HoldOnce();
  return ::write(fd, data, size);
}

TEST_F(FilesFaultsTest, CloseDuringAReadOrWriteWaitsForTheCall) {
  sys::ScopedSyscallOverride hold(HeldWrite, nullptr, nullptr, nullptr, HeldRead);
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "ReadFile" : "WriteFile");
    ASSERT_TRUE(ReplaceFileContents("C:\\data", "contents"));
    // Write-through: the write goes on to sync through the handle after its data is written.
    FileHandle h = CreateFile("C:\\data", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    g_hold_entered = false;
    g_hold_release = false;
    g_hold_armed = true;
    bool ok = false;
    uint32_t error = 0;
    uint32_t done = 0;
    char buffer[8] = {};
    std::thread call([&] {
      ok = reading ? ReadFile(h, buffer, sizeof buffer, &done)
                   : WriteFile(h, "new", 3, &done);
      error = GetLastError();
    });
    ASSERT_TRUE(PollFor(g_hold_entered));
    EXPECT_TRUE(CloseHandle(h));
    // Closed: no new call reaches it, and a second close is refused.
    EXPECT_FALSE(GetFileSize(h, nullptr) != INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(h));
    // The call in progress still holds the file open, so it is not deleted yet.
    EXPECT_NE(GetFileAttributes("C:\\data"), INVALID_FILE_ATTRIBUTES);
    g_hold_release = true;
    call.join();
    EXPECT_TRUE(ok) << "error " << error;
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_SUCCESS));
    if (reading) {
      EXPECT_EQ(done, 8u);
      EXPECT_EQ(std::string(buffer, done), "contents");
    } else {
      EXPECT_EQ(done, 3u);
    }
    // The last call ended: the close is complete.
    EXPECT_EQ(GetFileAttributes("C:\\data"), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
}  // namespace files
}  // namespace platform
