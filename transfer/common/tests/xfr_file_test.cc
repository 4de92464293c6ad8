// The file object: results of its operations and the safe write's promise that the final name
// holds either the old file or the whole new one, never a failed or partial file.
#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/base.h"
#include "platform/base/syscalls.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"
#include "transfer/common/xfr_file.h"

namespace xfr {
namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

class XfrFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() + "/c/pkg";
    fs::create_directories(dir_);
  }
  std::string Host(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(Host(name), std::ios::binary) << bytes;
  }
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  testing_support::TempMachineRoot root_;
  std::string dir_;
};

constexpr uint32_t kRW = files::GENERIC_READ | files::GENERIC_WRITE;

TEST_F(XfrFileTest, SafeWriteReplacesTheFinalFileOnlyAtClose) {
  Put("policy.bpf", "old");
  CXfrFile f;
  ASSERT_EQ(f.Open("C:\\pkg\\policy.bpf", files::GENERIC_WRITE, files::FILE_SHARE_READ,
                   kXfrCreateSafeWrite),
            XFR_OK);
  // The working name is a "$Xf" temporary file in the same folder.
  EXPECT_EQ(f.FinalName(), "C:\\pkg\\policy.bpf");
  EXPECT_EQ(f.WorkingName().rfind("C:\\pkg\\$Xf", 0), 0u) << f.WorkingName();
  EXPECT_EQ(f.Write("new contents", 12), 12);
  EXPECT_EQ(Slurp(Host("policy.bpf")), "old");
  EXPECT_EQ(f.GetSize(), 12u);
  EXPECT_EQ(f.Close(), XFR_OK);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(Slurp(Host("policy.bpf")), "new contents");
  EXPECT_EQ(Listing(), std::set<std::string>{"policy.bpf"});
  EXPECT_EQ(f.Close(), XFR_ERR_ACCESS_DENIED);  // not open any more
}

TEST_F(XfrFileTest, SafeWriteWithoutCloseLeavesNoTrace) {
  Put("a.pkg", "keep");
  {
    CXfrFile f;
    ASSERT_EQ(f.Open("C:\\pkg\\a.pkg", files::GENERIC_WRITE, 0, kXfrCreateSafeWrite), XFR_OK);
    f.Write("partial", 7);
  }
  EXPECT_EQ(Listing(), std::set<std::string>{"a.pkg"});
  EXPECT_EQ(Slurp(Host("a.pkg")), "keep");
  {
    CXfrFile f;
    ASSERT_EQ(f.Open("C:\\pkg\\b.pkg", files::GENERIC_WRITE, 0, kXfrCreateSafeWrite), XFR_OK);
    EXPECT_EQ(f.Discard(), XFR_OK);
    EXPECT_EQ(f.Discard(), XFR_OK);  // not open: nothing to do
  }
  EXPECT_EQ(Listing(), std::set<std::string>{"a.pkg"});
}

ssize_t FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(XfrFileTest, AFailedWriteNeverTakesTheFinalName) {
  Put("a.pkg", "old");
  CXfrFile f;
  ASSERT_EQ(f.Open("C:\\pkg\\a.pkg", files::GENERIC_WRITE, 0, kXfrCreateSafeWrite), XFR_OK);
  EXPECT_EQ(f.Write("first", 5), 5);
  {
    platform::sys::ScopedSyscallOverride fail(&FailingWrite, nullptr, nullptr);
    EXPECT_EQ(f.Write("second", 6), -1);
  }
  EXPECT_EQ(f.LastSystemError(), platform::ERROR_DISK_FULL);
  EXPECT_EQ(f.Write("third", 5), 5);  // later writes succeed, but the file is spoilt
  EXPECT_EQ(f.Close(), XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Host("a.pkg")), "old");
  EXPECT_EQ(Listing(), std::set<std::string>{"a.pkg"});
}

TEST_F(XfrFileTest, AFinalNameThatCannotBeReplacedKeepsTheOldFile) {
  Put("ro.pkg", "old");
  ASSERT_TRUE(files::SetFileAttributes("C:\\pkg\\ro.pkg", files::FILE_ATTRIBUTE_READONLY));
  CXfrFile f;
  ASSERT_EQ(f.Open("C:\\pkg\\ro.pkg", files::GENERIC_WRITE, 0, kXfrCreateSafeWrite), XFR_OK);
  f.Write("new", 3);
  EXPECT_EQ(f.Close(), XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(f.LastSystemError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Host("ro.pkg")), "old");
  EXPECT_EQ(Listing(), std::set<std::string>{"ro.pkg"});
}

TEST_F(XfrFileTest, SealKeepsTheTemporaryFileForACheckThenCommitOrDiscard) {
  Put("p.bpf", "good");
  for (bool accept : {false, true}) {
    CXfrFile f;
    ASSERT_EQ(f.Open("C:\\pkg\\p.bpf", files::GENERIC_WRITE, 0, kXfrCreateSafeWrite), XFR_OK);
    f.Write("next", 4);
    ASSERT_EQ(f.Seal(), XFR_OK);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(f.IsSealed());
    std::string checked;
    ASSERT_TRUE(files::ReadFileContents(f.WorkingName(), &checked));
    EXPECT_EQ(checked, "next");
    EXPECT_EQ(Slurp(Host("p.bpf")), "good");
    EXPECT_EQ(accept ? f.Commit() : f.Discard(), XFR_OK);
    EXPECT_EQ(Slurp(Host("p.bpf")), accept ? "next" : "good");
    EXPECT_EQ(Listing(), std::set<std::string>{"p.bpf"});
  }
  CXfrFile plain;
  EXPECT_EQ(plain.Seal(), XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(plain.Commit(), XFR_ERR_ACCESS_DENIED);
}

TEST_F(XfrFileTest, OpenResults) {
  Put("there.pkg", "x");
  Put("ro.pkg", "x");
  ASSERT_TRUE(files::SetFileAttributes("C:\\pkg\\ro.pkg", files::FILE_ATTRIBUTE_READONLY));
  const std::string long_path = "C:\\pkg\\" + std::string(kXfrMaxPath, 'a');
  struct Case {
    const char* path;
    uint32_t access;
    uint32_t creation;
    XfrErrorCode want;
  } cases[] = {
      {nullptr, files::GENERIC_READ, files::OPEN_EXISTING, XFR_ERR_BAD_ARGUMENT},
      {"", files::GENERIC_READ, files::OPEN_EXISTING, XFR_ERR_BAD_ARGUMENT},
      {long_path.c_str(), files::GENERIC_READ, files::OPEN_EXISTING, XFR_ERR_BAD_ARGUMENT},
      {"a.pkg", files::GENERIC_WRITE, kXfrCreateSafeWrite, XFR_ERR_BAD_ARGUMENT},
      {"C:\\pkg\\missing.pkg", files::GENERIC_READ, files::OPEN_EXISTING, XFR_ERR_FILE_NOT_FOUND},
      {"C:\\nofolder\\x.pkg", files::GENERIC_READ, files::OPEN_EXISTING, XFR_ERR_FILE_NOT_FOUND},
      {"C:\\nofolder\\x.pkg", files::GENERIC_WRITE, files::CREATE_ALWAYS, XFR_ERR_GENERAL},
      {"C:\\nofolder\\x.pkg", files::GENERIC_WRITE, kXfrCreateSafeWrite, XFR_ERR_GENERAL},
      {"C:\\pkg\\ro.pkg", files::GENERIC_WRITE, files::OPEN_EXISTING, XFR_ERR_GENERAL},
      {"C:\\pkg\\there.pkg", files::GENERIC_READ, files::OPEN_EXISTING, XFR_OK},
  };
  for (const auto& c : cases) {
    CXfrFile f;
    EXPECT_EQ(f.Open(c.path, c.access, files::FILE_SHARE_READ, c.creation), c.want)
        << (c.path ? c.path : "(null)");
    EXPECT_EQ(f.IsOpen(), c.want == XFR_OK);
  }
  CXfrFile f;
  ASSERT_EQ(f.Open("C:\\pkg\\there.pkg", files::GENERIC_READ, files::FILE_SHARE_READ,
                   files::OPEN_EXISTING),
            XFR_OK);
  EXPECT_EQ(f.Open("C:\\pkg\\there.pkg", files::GENERIC_READ, files::FILE_SHARE_READ,
                   files::OPEN_EXISTING),
            XFR_ERR_ACCESS_DENIED);
  EXPECT_EQ(Listing(), (std::set<std::string>{"ro.pkg", "there.pkg"}));
}

TEST_F(XfrFileTest, CopyReadsAndWritesBlocksUntilTheEnd) {
  std::string data(1300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Put("src.pkg", data);
  CXfrFile src, dst;
  ASSERT_EQ(src.Open("C:\\pkg\\src.pkg", files::GENERIC_READ, files::FILE_SHARE_READ,
                     files::OPEN_EXISTING),
            XFR_OK);
  EXPECT_EQ(src.GetSize(), 1300u);
  ASSERT_EQ(dst.Open("C:\\pkg\\dst.pkg", kRW, 0, kXfrCreateSafeWrite), XFR_OK);
  char buffer[512];
  std::vector<int32_t> counts;
  int32_t n;
  while ((n = src.CopyTo(&dst, buffer, sizeof buffer)) > 0) counts.push_back(n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(counts, (std::vector<int32_t>{512, 512, 276}));
  EXPECT_EQ(src.Close(), XFR_OK);
  EXPECT_EQ(dst.Close(), XFR_OK);
  EXPECT_EQ(Slurp(Host("dst.pkg")), data);
  CXfrFile closed;
  EXPECT_EQ(closed.Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(closed.Write(buffer, 1), -1);
  EXPECT_EQ(closed.GetSize(), 0u);
}

TEST_F(XfrFileTest, DiscardOfAPlainFileDeletesIt) {
  CXfrFile f;
  ASSERT_EQ(f.Open("C:\\pkg\\plain.pkg", files::GENERIC_WRITE, 0, files::CREATE_ALWAYS), XFR_OK);
  f.Write("x", 1);
  EXPECT_EQ(f.Discard(), XFR_OK);
  EXPECT_TRUE(Listing().empty());
}

TEST_F(XfrFileTest, FolderAndExistenceChecks) {
  Put("f.pkg", "x");
  EXPECT_EQ(CXfrFile::IsFolder("C:\\pkg"), XFR_OK);
  EXPECT_EQ(CXfrFile::IsFolder("C:\\pkg\\f.pkg"), XFR_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(CXfrFile::IsFolder("C:\\none"), XFR_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(CXfrFile::IsFolder(nullptr), XFR_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(CXfrFile::Exists("C:\\pkg\\f.pkg"));
  EXPECT_TRUE(CXfrFile::Exists("C:\\pkg"));
  EXPECT_FALSE(CXfrFile::Exists("C:\\pkg\\g.pkg"));
  EXPECT_FALSE(CXfrFile::Exists(nullptr));
}

}  // namespace
}  // namespace xfr
