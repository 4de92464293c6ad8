#include "platform/launch/launch.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace launch {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_ = root_.path() + "/viewer.sh";
    out_ = root_.path() + "/viewer.out";
    std::ofstream script(viewer_);
    // Writes how many arguments it got and each on its own line, then marks itself done.
    script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > " << out_
           << ".part\nmv " << out_ << ".part " << out_ << "\n";
    script.close();
    ASSERT_EQ(chmod(viewer_.c_str(), 0700), 0);
  }

  testing_support::TempMachineRoot root_;
  std::string viewer_;
  std::string out_;
};

TEST_F(LaunchTest, ViewerGetsTheMappedPathAsOneArgument) {
  ASSERT_TRUE(SetProgramMapping("notepad.exe", viewer_));
  std::string host;
  ASSERT_TRUE(files::MapPath("C:\\Program Files\\Morvask\\log file; rm -rf x.log", &host));
  EXPECT_GT(WinExec("NOTEPAD.EXE C:\\Program Files\\Morvask\\log file; rm -rf x.log",
                    SW_SHOWNORMAL),
            31u);
  ASSERT_TRUE(testing_support::PollUntil([&] { return !ReadAll(out_).empty(); }));
  EXPECT_EQ(ReadAll(out_), "1\n" + host + "\n");
}

TEST_F(LaunchTest, OnlyNamedProgramsAndMappedPathsRun) {
  ASSERT_TRUE(SetProgramMapping("notepad.exe", viewer_));
  struct Case {
    const char* line;
    uint32_t result;
  } cases[] = {
      {"", ERROR_BAD_FORMAT},
      {"eventvwr.exe", 2},                     // not in the table
      {"/bin/sh -c id", 2},                    // a path is never a program name
      {"..\\notepad.exe x", 2},
      {"notepad.exe relative\\file.log", 3},   // not a Windows path that maps
      {"notepad.exe -x", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(WinExec(c.line, SW_SHOWNORMAL), c.result) << c.line;
  EXPECT_FALSE(SetProgramMapping("eventvwr.exe", "relative/viewer"));
  ASSERT_TRUE(SetProgramMapping("eventvwr.exe", root_.path() + "/missing"));
  EXPECT_EQ(WinExec("eventvwr.exe", SW_SHOWNORMAL), 2u);
  ASSERT_TRUE(SetProgramMapping("notepad.exe", ""));
  EXPECT_EQ(WinExec("notepad.exe C:\\x.log", SW_SHOWNORMAL), 2u);
}

}  // namespace
}  // namespace launch
}  // namespace platform
