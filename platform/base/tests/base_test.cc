#include "platform/base/base.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace platform {
namespace {

TEST(MachineRoot, FollowsTheTestRootAndItsEnvironment) {
  testing_support::TempMachineRoot root;
  EXPECT_EQ(MachineRoot(), root.path());
  EXPECT_STREQ(std::getenv("MORVASK_ROOT"), root.path().c_str());
  EXPECT_EQ(MachinePath("run/MessageBroker"), root.path() + "/run/MessageBroker");
  EXPECT_EQ(MachinePath("/registry"), root.path() + "/registry");
}

TEST(MachineRoot, MakeDirectoriesBuildsParentsAndRefusesFiles) {
  testing_support::TempMachineRoot root;
  std::string deep = MachinePath("a/b/c");
  ASSERT_TRUE(MakeDirectories(deep));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirectories(deep));  // already there

  std::string file = MachinePath("a/file");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(MakeDirectories(file));
  EXPECT_FALSE(MakeDirectories(file + "/below"));
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_FILE_NOT_FOUND);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapping) {
  struct Case { int e; uint32_t code; } cases[] = {
      {0, ERROR_SUCCESS},           {ENOENT, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED}, {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},     {EIO, ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorFromErrno(c.e), c.code) << c.e;
}

}  // namespace
}  // namespace platform
