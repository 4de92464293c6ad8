#include "platform/base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/base.h"
#include "platform/base/syscalls.h"

namespace platform {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.dat";
  }
  void TearDown() override {
    for (const auto& name : Entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d) ::closedir(d);
    return names;
  }
  unsigned Mode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AtomicFileTest, ReplacesWholeWithTheCallersMode) {
  ASSERT_TRUE(AtomicReplaceFile(path_, "first version, longer", {.mode = 0644}));
  EXPECT_EQ(Read(), "first version, longer");
  EXPECT_EQ(Mode(), 0644u);
  ASSERT_TRUE(AtomicReplaceFile(path_, "second", {.mode = 0600}));
  EXPECT_EQ(Read(), "second");
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});
}

TEST_F(AtomicFileTest, KeepExistingTakesTheReplacedFilesMode) {
  ASSERT_TRUE(AtomicReplaceFile(path_, "a", {.mode = 0640}));
  ASSERT_TRUE(AtomicReplaceFile(path_, "b", {.mode = 0600, .keep_existing = true}));
  EXPECT_EQ(Mode(), 0640u);
}

TEST_F(AtomicFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(AtomicReplaceFile(target, "untouched"));
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(AtomicReplaceFile(path_, "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(target);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "untouched");
}

// Each failing call leaves the old content and no temporary file behind.
int g_fail_errno = 0;
ssize_t FailingWrite(int, const void*, size_t) {
  errno = g_fail_errno;
  return -1;
}
int FailingFsync(int) {
  errno = g_fail_errno;
  return -1;
}
int FailingRename(const char*, const char*) {
  errno = g_fail_errno;
  return -1;
}

TEST_F(AtomicFileTest, AFailedWriteFsyncOrRenameLosesNothing) {
  struct Case {
    const char* what;
    sys::WriteFn write;
    sys::FsyncFn fsync;
    sys::RenameFn rename;
    int err;
  };
  const Case cases[] = {
      {"write", FailingWrite, nullptr, nullptr, ENOSPC},
      {"fsync", nullptr, FailingFsync, nullptr, EIO},
      {"rename", nullptr, nullptr, FailingRename, EXDEV},
  };
  ASSERT_TRUE(AtomicReplaceFile(path_, "good"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fail_errno = c.err;
    {
      sys::ScopedSyscallOverride hook(c.write, c.fsync, c.rename);
      EXPECT_FALSE(AtomicReplaceFile(path_, "bad content"));
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(Read(), "good");
    EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});
  }
  EXPECT_TRUE(AtomicReplaceFile(path_, "after"));  // hooks are gone again
  EXPECT_EQ(Read(), "after");
}

TEST_F(AtomicFileTest, AnAbandonedStreamLeavesTheOldFile) {
  ASSERT_TRUE(AtomicReplaceFile(path_, "old"));
  EXPECT_FALSE(AtomicReplaceFileWith(path_, [](int fd) {
    WriteFully(fd, "partial", 7);
    errno = EPIPE;
    return false;
  }));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(Read(), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});
}

TEST_F(AtomicFileTest, StaleTemporariesAreSwept) {
  const std::string stale = dir_ + "/.state.dat.tmp.0123456789abcdef";
  ASSERT_TRUE(AtomicReplaceFile(stale, "left by a crash"));
  ASSERT_TRUE(AtomicReplaceFile(path_, "x"));
  RemoveStaleTemporaries(path_);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});
}

TEST_F(AtomicFileTest, InStepsThePathChangesOnlyAtCommit) {
  ASSERT_TRUE(AtomicReplaceFile(path_, "old"));
  {
    AtomicFileReplacement dropped(path_, {.mode = 0644});
    ASSERT_TRUE(dropped.Write([](int fd) { return WriteFully(fd, "never seen", 10); }));
    EXPECT_EQ(Read(), "old");
    EXPECT_EQ(Entries().size(), 2u);  // the written temporary beside the file
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});  // dropped: the temporary went

  AtomicFileReplacement refused(path_, {.mode = 0644});
  ASSERT_TRUE(refused.Write([](int fd) { return WriteFully(fd, "new", 3); }));
  EXPECT_FALSE(refused.Commit(/*no_replace=*/true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read(), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});

  AtomicFileReplacement taken(path_, {.mode = 0644});
  ASSERT_TRUE(taken.Write([](int fd) { return WriteFully(fd, "new", 3); }));
  ASSERT_TRUE(taken.Commit());
  EXPECT_TRUE(taken.SyncFolder());
  EXPECT_EQ(Read(), "new");
  EXPECT_EQ(Mode(), 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.dat"});
}

}  // namespace
}  // namespace platform
