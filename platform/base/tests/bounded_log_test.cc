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

// One user's flood keeps within its share of lines per window: root's line and another user's
// stay in the log, and once the window is over one line says how many were left out.
TEST_F(BoundedLogTest, OneUsersFloodLeavesTheOthersLinesAndASummary) {
  const std::string path = dir_ + "/log/controller.log";
  uint64_t now = 1000;
  UserLogShares shares(5, 60000, [&now] { return now; });
  ASSERT_TRUE(shares.Append(path, 0, "root was here\n"));
  ASSERT_TRUE(shares.Append(path, 65533, "other user was here\n"));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(shares.Append(path, 65534, std::string(80, 'f').append("\n"))) << i;
  }
  ASSERT_TRUE(shares.Append(path, 0, "root again\n"));  // root has no share to use up
  ASSERT_TRUE(shares.Append(path, 65533, "other user again\n"));
  std::string log = Read(path + ".1") + Read(path);
  for (const char* kept : {"root was here", "other user was here", "root again",
                           "other user again"}) {
    EXPECT_NE(log.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(log.find("suppressed"), std::string::npos) << "summary before the window is over";
  size_t flood_lines = 0;
  for (size_t at = log.find(std::string(80, 'f')); at != std::string::npos;
       at = log.find(std::string(80, 'f'), at + 1)) {
    ++flood_lines;
  }
  EXPECT_EQ(flood_lines, 5u);

  now += 60000;
  ASSERT_TRUE(shares.Append(path, 0, "root after the window\n"));
  log = Read(path + ".1") + Read(path);
  EXPECT_NE(log.find(" 19995 lines from uid 65534 suppressed\n"), std::string::npos) << log;
  // A new window, a new share.
  ASSERT_TRUE(shares.Append(path, 65534, "flooder after the window\n"));
  EXPECT_NE(Read(path).find("flooder after the window"), std::string::npos);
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
  ASSERT_TRUE(AppendLogLine(path, std::string(99, 'x').append("\n"), kLogFileCap,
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
