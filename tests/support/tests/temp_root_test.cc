#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testing_support {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Removing a machine root leaves what its links point to alone: a link to a folder or a file
// outside the root must not have its target's mode changed on the way out.
TEST(TempMachineRootTest, RemovalLeavesLinkTargetsAlone) {
  char outside_pattern[] = "/tmp/mvoutside.XXXXXX";
  ASSERT_NE(::mkdtemp(outside_pattern), nullptr);
  const std::string outside = outside_pattern;
  const std::string file = outside + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  {
    TempMachineRoot root;
    ASSERT_EQ(::symlink(outside.c_str(), (root.path() + "/folder-link").c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), (root.path() + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink("/nowhere/at/all", (root.path() + "/dangling").c_str()), 0);
  }
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);  // the target itself is kept
  RemoveTree(outside);
}

}  // namespace
}  // namespace testing_support
