// The reader/writer guard, within one process and between two processes that share its name.
#include "transfer/namerules/swmr_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/temp_root.h"

namespace {

// A bound for waits that must succeed: a minute, so a loaded machine never reaches it.
constexpr uint32_t kLong = 60000;

class GuardTest : public ::testing::Test {
 protected:
  testing_support::TempMachineRoot root_;
};

// Runs `body` in a forked child that reports one byte when it reached its point and then waits
// for the parent to let it go (or to kill it).
class Child {
 public:
  // Forks at once; the value `body` returns becomes the child's exit code, which Join hands to the
  // parent. A body opens its own guard, so the two processes meet through the guard's name.
  template <typename F>
  explicit Child(F body) {
    if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Each side closes the pipe ends it doesn't use. With no spare write end left open, a read
      // ends with end-of-file when the other process dies, instead of blocking forever.
      close(to_parent_[0]);
      close(to_child_[1]);
      int rc = body(this);
      // _exit skips the static destructors and exit handlers copied from the test process, which
      // must not run a second time in the child.
      _exit(rc);
    }
    close(to_parent_[1]);
    close(to_child_[0]);
  }
  // An ASSERT that fails returns from the test early, with the child perhaps still waiting for Go;
  // this ends and reaps it. The check on pid_ matters after Kill or Join: kill with -1 would
  // signal every process the user may signal.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // In the child.
  void Ready() {
    char c = 'r';
    if (write(to_parent_[1], &c, 1) != 1) _exit(90);
  }
  void AwaitGo() {
    char c;
    if (read(to_child_[0], &c, 1) != 1) _exit(91);
  }
  // In the parent.
  bool AwaitReady() {
    char c;
    // False when the child exited before Ready, for instance because its body could not take the
    // lock and returned 1.
    return read(to_parent_[0], &c, 1) == 1;
  }
  void Go() {
    char c = 'g';
    if (write(to_child_[1], &c, 1) != 1) abort();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal gives -1, so it can't be mistaken for a body that returned 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_parent_[2];
  int to_child_[2];
};

// Runs three release orders on a null-suffix guard and on a named one. For {2, 1, 0}, reader 2
// leaves first, and the writer must still fail with two readers left and again with one.
TEST_F(GuardTest, ReadersInAnyOrderKeepTheWriterOut) {
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const char* suffix : {static_cast<const char*>(nullptr), "order test"}) {
    for (const auto& order : orders) {
      SingleWriterMultiReaderGuard g;
      ASSERT_TRUE(g.Open(suffix));
      // Three readers on three threads, unlocked by their own threads in the given order.
      std::atomic<int> turn{-1};
      std::atomic<int> holding{0};
      std::thread readers[3];
      for (int i = 0; i < 3; ++i) {
        // `i` is captured by value because the loop changes it while the threads run.
        readers[i] = std::thread([&, i] {
          EXPECT_EQ(g.LockRead(kLong), kGuardLocked);
          ++holding;
          while (turn.load() != i) std::this_thread::yield();
          g.UnlockRead();
          // Set after the unlock, so the main thread, which spins until it sees -1, doesn't try
          // the write lock before this reader has left.
          turn = -1;
        });
      }
      while (holding.load() < 3) std::this_thread::yield();
      for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(g.TryLockWrite(0));
        turn = order[k];
        while (turn.load() != -1) std::this_thread::yield();
      }
      for (auto& t : readers) t.join();
      EXPECT_TRUE(g.TryLockWrite(0));
      g.UnlockWrite();
    }
  }
}

// Counts holds on one thread: the first write lock stays while a nested read and a nested write
// come and go. The lock becomes free at the last UnlockWrite.
TEST_F(GuardTest, WriterReentersAndReleasesEveryHold) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open(nullptr));
  ASSERT_EQ(g.LockWrite(0), kGuardLocked);
  EXPECT_EQ(g.LockRead(0), kGuardLocked);
  g.UnlockRead();
  EXPECT_EQ(g.LockWrite(0), kGuardLocked);
  g.UnlockWrite();
  // Tried from another thread, since the owning thread would simply re-enter.
  std::thread([&] { EXPECT_FALSE(g.TryLockWrite(0)); }).join();
  g.UnlockWrite();
  std::thread([&] {
    EXPECT_TRUE(g.TryLockWrite(0));
    g.UnlockWrite();
  }).join();
}

TEST_F(GuardTest, NullSuffixGuardsAreIndependentAndEmptySuffixIsShared) {
  SingleWriterMultiReaderGuard a, b;
  ASSERT_TRUE(a.Open(nullptr));
  ASSERT_TRUE(b.Open(nullptr));
  ASSERT_TRUE(a.TryLockWrite(0));
  std::thread([&] {
    EXPECT_TRUE(b.TryLockWrite(0));
    b.UnlockWrite();
  }).join();
  a.UnlockWrite();

  SingleWriterMultiReaderGuard c, d;
  ASSERT_TRUE(c.Open(""));
  ASSERT_TRUE(d.Open(""));
  ASSERT_TRUE(c.TryLockWrite(0));
  std::thread([&] { EXPECT_FALSE(d.TryLockRead(0)); }).join();
  c.UnlockWrite();
  std::thread([&] {
    EXPECT_TRUE(d.TryLockRead(0));
    d.UnlockRead();
  }).join();
}

TEST_F(GuardTest, NameLengthLimit) {
  // The longest prefix has 47 characters: 47 + 212 = 259 fits, 47 + 213 = 260 does not.
  SingleWriterMultiReaderGuard fits, too_long;
  EXPECT_TRUE(fits.Open(std::string(212, 's').c_str()));
  EXPECT_TRUE(fits.is_open());
  EXPECT_FALSE(too_long.Open(std::string(213, 's').c_str()));
  EXPECT_FALSE(too_long.is_open());
  // A guard whose Open failed refuses locks at once.
  EXPECT_EQ(too_long.LockWrite(0), kGuardFailed);
  EXPECT_FALSE(too_long.TryLockRead(0));
}

TEST_F(GuardTest, ScopedHolders) {
  SingleWriterMultiReaderGuard g, other;
  ASSERT_TRUE(g.Open(nullptr));
  ASSERT_TRUE(other.Open(nullptr));
  {
    GuardReadLock r;
    EXPECT_FALSE(r.acquire(nullptr));
    EXPECT_TRUE(r.acquire(&g));
    EXPECT_FALSE(r.acquire(&other));  // keeps the first
    std::thread([&] { EXPECT_FALSE(g.TryLockWrite(0)); }).join();
    // The refused acquire must not have left a hold on `other`, or this write lock would fail.
    std::thread([&] { EXPECT_TRUE(other.TryLockWrite(0)); other.UnlockWrite(); }).join();
  }
  {
    GuardWriteLock w;
    EXPECT_TRUE(w.acquire(&g));
    std::thread([&] { EXPECT_FALSE(g.TryLockRead(0)); }).join();
  }
  // Succeeds because the end of the scope released the write hold; nothing unlocks it explicitly.
  std::thread([&] { EXPECT_TRUE(g.TryLockWrite(0)); g.UnlockWrite(); }).join();
}

TEST_F(GuardTest, WriteHoldInOneProcessKeepsReadersOfAnotherOut) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open("shared name"));
  Child child([](Child* self) {
    SingleWriterMultiReaderGuard cg;
    if (!cg.Open("shared name") || !cg.TryLockWrite(kLong)) return 1;
    self->Ready();
    self->AwaitGo();
    cg.UnlockWrite();
    return 0;
  });
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_FALSE(g.TryLockRead(0));
  EXPECT_FALSE(g.TryLockWrite(0));
  child.Go();
  EXPECT_EQ(child.Join(), 0);
  // Join has already seen the child exit, so its write hold is gone by now.
  EXPECT_EQ(g.LockRead(kLong), kGuardLocked);
  g.UnlockRead();
}

// The writer runs on its own thread because its wait can end only after the main thread tells the
// child to unlock.
TEST_F(GuardTest, WriterWaitsForReaderOfAnotherProcess) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open("reader then writer"));
  Child child([](Child* self) {
    SingleWriterMultiReaderGuard cg;
    if (!cg.Open("reader then writer") || !cg.TryLockRead(kLong)) return 1;
    self->Ready();
    self->AwaitGo();
    cg.UnlockRead();
    self->AwaitGo();  // stays alive until the parent is done
    return 0;
  });
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_TRUE(g.TryLockRead(0));  // readers share
  // The parent's own read hold must go first, or the writer would be waiting for it as well as for
  // the child.
  g.UnlockRead();
  // A marker that no lock call stored, so an early return of LockWrite shows up as a changed
  // value.
  std::atomic<uint32_t> result{12345};
  std::thread writer([&] { result = g.LockWrite(kLong); });
  EXPECT_EQ(result.load(), 12345u);  // may only become known after the reader leaves
  child.Go();
  writer.join();
  EXPECT_EQ(result.load(), kGuardLocked);
  g.UnlockWrite();
  child.Go();
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(GuardTest, ReadersOfTwoProcessesLeaveInAnyOrder) {
  for (bool parent_first : {true, false}) {
    // A separate name for each pass keeps the second from depending on what the first left behind.
    const char* name = parent_first ? "two readers a" : "two readers b";
    SingleWriterMultiReaderGuard g;
    ASSERT_TRUE(g.Open(name));
    Child child([name](Child* self) {
      SingleWriterMultiReaderGuard cg;
      if (!cg.Open(name) || !cg.TryLockRead(kLong)) return 1;
      self->Ready();
      self->AwaitGo();
      cg.UnlockRead();
      // Reports a second time, after the unlock; without it the parent's zero-timeout write
      // attempt would race with the release.
      self->Ready();
      self->AwaitGo();
      return 0;
    });
    ASSERT_TRUE(child.AwaitReady());
    ASSERT_TRUE(g.TryLockRead(0));
    if (parent_first) {
      g.UnlockRead();
      // The parent has left but the child still reads. In the other pass the roles are swapped.
      EXPECT_FALSE(g.TryLockWrite(0));
      child.Go();
      ASSERT_TRUE(child.AwaitReady());
    } else {
      child.Go();
      ASSERT_TRUE(child.AwaitReady());
      EXPECT_FALSE(g.TryLockWrite(0));
      g.UnlockRead();
    }
    EXPECT_TRUE(g.TryLockWrite(0));
    g.UnlockWrite();
    child.Go();
    EXPECT_EQ(child.Join(), 0);
  }
}

TEST_F(GuardTest, KilledReaderDoesNotBlockTheWriter) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open("killed reader"));
  Child child([](Child* self) {
    SingleWriterMultiReaderGuard cg;
    // Two read holds on one thread: both have to be taken back when the process dies, not just
    // one.
    if (!cg.Open("killed reader") || !cg.TryLockRead(kLong) || !cg.TryLockRead(kLong)) return 1;
    self->Ready();
    self->AwaitGo();
    return 0;
  });
  ASSERT_TRUE(child.AwaitReady());
  EXPECT_FALSE(g.TryLockWrite(0));
  // Kill also reaps the child, so the process is gone before the writer starts to wait.
  child.Kill();
  uint32_t r = g.LockWrite(kLong);
  // Either result means the lock is held; the test doesn't fix which one a dead reader causes.
  EXPECT_TRUE(r == kGuardLocked || r == kGuardLockedAbandoned) << r;
  g.UnlockWrite();
  // The count is back to zero: a reader and a writer come and go as usual.
  EXPECT_TRUE(g.TryLockRead(0));
  g.UnlockRead();
  EXPECT_TRUE(g.TryLockWrite(0));
  g.UnlockWrite();
}

TEST_F(GuardTest, KilledWriterLeavesTheLockAbandoned) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open("killed writer"));
  Child child([](Child* self) {
    SingleWriterMultiReaderGuard cg;
    if (!cg.Open("killed writer") || !cg.TryLockWrite(kLong)) return 1;
    self->Ready();
    self->AwaitGo();
    return 0;
  });
  ASSERT_TRUE(child.AwaitReady());
  child.Kill();
  EXPECT_EQ(g.LockWrite(kLong), kGuardLockedAbandoned);
  g.UnlockWrite();
  // Abandonment is reported once: after a normal unlock the next writer gets the plain result.
  EXPECT_EQ(g.LockWrite(0), kGuardLocked);
  g.UnlockWrite();
}

// The process lives on here, so the lost hold has to be noticed from the end of the thread alone.
// The join makes sure that end comes before LockWrite.
TEST_F(GuardTest, ReaderThreadThatEndsWhileReadingIsTakenBack) {
  SingleWriterMultiReaderGuard g;
  ASSERT_TRUE(g.Open("thread ends"));
  std::thread([&] { EXPECT_TRUE(g.TryLockRead(0)); }).join();  // never unlocks
  uint32_t r = g.LockWrite(kLong);
  EXPECT_TRUE(r == kGuardLocked || r == kGuardLockedAbandoned) << r;
  g.UnlockWrite();
}

}  // namespace
