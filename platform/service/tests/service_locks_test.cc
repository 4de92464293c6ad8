// The service layer's lock files are owner-only: another user can neither open them nor hold a
// lock on them that keeps a service from starting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/base/base.h"
#include "platform/base/testing/as_user.h"
#include "platform/service/service_files.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

constexpr char kName[] = "Spooler";

int AsNobody(const std::function<int()>& body) {
  return test_peer::RunAsUser(test_peer::kNobody, body);
}

// In the child: 0 when the file cannot be opened (so no lock can be taken on it), 1 when it could
// be opened and read-locked.
int TryToHold(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 1 : 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ServiceLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_TRUE(service_files::EnsureDirectory());
    // Let the other user reach the folder: only the files' own modes may keep it out.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    base_ = root_.path() + "/run/services/spooler";
  }

  testing_support::TempMachineRoot root_;
  std::string base_;
};

TEST_F(ServiceLocksTest, AnotherUserCannotHoldTheLocks) {
  for (bool legacy_mode : {false, true}) {
    SCOPED_TRACE(legacy_mode ? "files made 0644 by an earlier version" : "new files");
    if (legacy_mode) {
      for (const char* suffix : {".lock", ".start"}) {
        const std::string path = base_ + suffix;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0644);
        ::close(fd);
      }
    }
    {
      service_files::StartLock start;
      ASSERT_TRUE(start.Acquire(kName));
      service_files::ServiceLock service;
      ASSERT_TRUE(service.Acquire(kName));
    }
    for (const char* suffix : {".lock", ".start"}) {
      const std::string path = base_ + suffix;
      EXPECT_EQ(ModeOf(path), 0600u) << suffix;
      EXPECT_EQ(AsNobody([&] { return TryToHold(path); }), 0) << suffix;
    }
    // Released, the locks can be taken again: nobody else holds them.
    service_files::StartLock start;
    EXPECT_TRUE(start.Acquire(kName));
    service_files::ServiceLock service;
    EXPECT_TRUE(service.Acquire(kName));
    service.Release();
    ::unlink((base_ + ".lock").c_str());
    ::unlink((base_ + ".start").c_str());
  }
}

TEST_F(ServiceLocksTest, AnotherUserSeesTheStatusOfARunningService) {
  // The status file says running and the lock is held: a user who may not open the lock file
  // still sees it running.
  service_files::ServiceLock service;
  ASSERT_TRUE(service.Acquire(kName));
  service_files::StatusRecord record{};
  record.status.dwServiceType = 0x10;
  record.status.dwCurrentState = 4;  // SERVICE_RUNNING
  record.pid = 1;                    // not the child's own pid
  ASSERT_TRUE(service_files::WriteStatus(kName, record));
  EXPECT_EQ(AsNobody([] {
              service_files::StatusRecord read;
              if (!service_files::ReadStatus(kName, &read)) return 1;
              return service_files::ServiceProcessAlive(kName, read.pid) ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace platform
