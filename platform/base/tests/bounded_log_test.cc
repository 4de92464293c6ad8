#include "platform/base/bounded_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

class BoundedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bounded_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  std::string dir_;
};

TEST_F(BoundedLogTest, RotatesOnceAtTheCapAndNeverGrowsPastIt) {
  const std::string path = dir_ + "/log/alerts.log";
  std::string line(100, 'x');
  line.back() = '\n';
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(AppendLogLine(path, line, 1000)) << i;
  // 35 lines of 100 bytes with a cap of 1000: three rotations, the last ten lines kept whole.
  EXPECT_EQ(Read(path).size(), 500u);
  EXPECT_EQ(Read(path + ".1").size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  // A line longer than the cap is cut to it and still ends the line.
  ASSERT_TRUE(AppendLogLine(path, std::string(5000, 'y'), 1000));
  const std::string last = Read(path);
  EXPECT_EQ(last.size(), 1000u);
  EXPECT_EQ(last.back(), '\n');
}

TEST_F(BoundedLogTest, FolderAndFileBecomeOwnerOnlyWhoeverMadeThem) {
  const std::string folder = dir_ + "/log";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string path = folder + "/controller.log";
  std::ofstream(path) << "before\n";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(AppendLogLine(path, "after\n"));
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Read(path), "before\nafter\n");
  // Made afresh: owner-only from the start.
  const std::string fresh = dir_ + "/other/log/x.log";
  ASSERT_TRUE(AppendLogLine(fresh, "one\n"));
  EXPECT_EQ(Mode(dir_ + "/other/log"), 0700u);
  EXPECT_EQ(Mode(fresh), 0600u);
}

TEST_F(BoundedLogTest, ALinkAtTheLogIsNotFollowed) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(::mkdir((dir_ + "/log").c_str(), 0700), 0);
  const std::string path = dir_ + "/log/alerts.log";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(AppendLogLine(path, "planted\n"));
  EXPECT_EQ(Read(target), "kept\n");
}

// A log in a folder that is not the log's own (an administrator's choice) leaves the folder as
// it is; the start of a program empties its log from a size on, and never through a link.
TEST_F(BoundedLogTest, ForeignFolderStaysAndTheStartEmptiesALargeLog) {
  const std::string folder = dir_ + "/c";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string path = folder + "/agent.log";
  ASSERT_TRUE(AppendLogLine(path, std::string(99, 'x') + "\n", kLogFileCap,
                            /*private_folder=*/false));
  EXPECT_EQ(Mode(folder), 0755u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(TruncateLogFrom(path, 101));
  EXPECT_EQ(Read(path).size(), 100u);
  EXPECT_TRUE(TruncateLogFrom(path, 100));
  EXPECT_EQ(Read(path).size(), 0u);
  EXPECT_FALSE(TruncateLogFrom(folder + "/missing.log", 0));

  const std::string target = dir_ + "/target";
  std::ofstream(target) << std::string(200, 't');
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/link.log").c_str()), 0);
  EXPECT_FALSE(TruncateLogFrom(folder + "/link.log", 1));
  EXPECT_EQ(Read(target).size(), 200u);
}

}  // namespace
}  // namespace platform
