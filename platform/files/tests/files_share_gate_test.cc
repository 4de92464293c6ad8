// The machine-wide gate that share-mode checks take is a lock no other user can hold: an
// unprivileged process cannot open it, so it cannot make a privileged opener wait.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace files {
namespace {

constexpr uid_t kNobody = 65534;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A peer forked (no exec: it must work from a private checkout) that becomes uid 65534, tries to
// take the gate's flock and, when it could, holds it until killed. Reports through a pipe: 'h'
// when it holds the lock, 'n' when it could not take it.
class UnprivilegedGateHolder {
 public:
  explicit UnprivilegedGateHolder(const std::string& gate) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      char answer = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
        int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) answer = 'h';
      }
      if (::write(fds[1], &answer, 1) != 1) ::_exit(2);
      if (answer == 'h') {
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &answer_, 1) != 1) answer_ = '?';
    ::close(fds[0]);
  }
  ~UnprivilegedGateHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  UnprivilegedGateHolder(const UnprivilegedGateHolder&) = delete;
  UnprivilegedGateHolder& operator=(const UnprivilegedGateHolder&) = delete;

  bool started() const { return pid_ > 0; }
  bool holds() const { return answer_ == 'h'; }
  char answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  char answer_ = '?';
};

class ShareGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(MakeDirectories(root_.path() + "/c", 0755));
    ASSERT_TRUE(MakeDirectories(root_.path() + "/run", 0755));
    // Let the other user reach the run folder: only the gate's own mode may keep it out.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    gate_ = root_.path() + "/run/files-share.lock";
  }

  // Opens and closes a file with share modes (which takes the gate) on a thread; true when it
  // finished within a minute.
  bool OpenFinishes() {
    std::atomic<bool> done{false};
    std::thread opener([&] {
      FileHandle h = CreateFile("C:\\data", GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
      EXPECT_NE(h, INVALID_FILE_HANDLE);
      CloseHandle(h);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool finished = done;
    if (finished) {
      opener.join();
    } else {
      holder_.reset();  // releases whatever the opener waits for
      opener.join();
    }
    return finished;
  }


  testing_support::TempMachineRoot root_;
  text::ScopedCodePage code_page_{text::CP_UTF8};
  std::string gate_;
  std::unique_ptr<UnprivilegedGateHolder> holder_;
};

TEST_F(ShareGateTest, AnotherUserCannotHoldTheGate) {
  ASSERT_TRUE(OpenFinishes());  // makes the gate
  EXPECT_EQ(ModeOf(gate_), 0600u);
  holder_ = std::make_unique<UnprivilegedGateHolder>(gate_);
  ASSERT_TRUE(holder_->started());
  EXPECT_EQ(holder_->answer(), 'n');
  EXPECT_TRUE(OpenFinishes()) << "an open waited for a lock another user holds";
}

TEST_F(ShareGateTest, AWideGateFromAnEarlierVersionIsNarrowed) {
  int fd = ::open(gate_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  ASSERT_TRUE(OpenFinishes());
  EXPECT_EQ(ModeOf(gate_), 0600u);
  holder_ = std::make_unique<UnprivilegedGateHolder>(gate_);
  ASSERT_TRUE(holder_->started());
  EXPECT_EQ(holder_->answer(), 'n');
  EXPECT_TRUE(OpenFinishes());
}

TEST_F(ShareGateTest, AGateThatIsNotOursIsNotWaitedFor) {
  // A gate file that another user made (a run folder it could write) is not taken: that user
  // could hold it.
  int fd = ::open(gate_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, kNobody, kNobody), 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  holder_ = std::make_unique<UnprivilegedGateHolder>(gate_);
  ASSERT_TRUE(holder_->started());
  ASSERT_TRUE(holder_->holds());
  EXPECT_TRUE(OpenFinishes()) << "an open waited for a lock another user holds";
}

}  // namespace
}  // namespace files
}  // namespace platform
