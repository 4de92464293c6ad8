// The memory the store keeps from a dropped base, through the driver: present after a reload,
// given back once the store has been idle for KeptMemoryIdleSeconds, never in the way of a load
// (answers stay the same while loads and give-backs follow one another), and nothing queued is
// left behind when the driver unloads. Threaded: built under TSAN too.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/policy/files/tests/test_signing.h"
#include "driver/policy/frame/tests/frame_fixture.h"
#include "driver/policy/store/policy_set.h"
#include "tests/support/poll.h"

namespace policy::testing {
namespace {

using files::testing::MakeSigned;
using files::testing::ReadFixture;
namespace k = platform::kernel;

// The tree of `values` Integer variables .1.3.6.1.4.1.7392.11.1.100.<g>.<i> = g: large enough
// that a dropped copy leaves full chunks and identifier batches behind.
std::string BigTree(int values) {
  std::string tree = "{1.3.6.1.4.1.7392.11.1.100\r\n";
  for (int g = 0; g < values / 100; ++g) {
    tree.append(" {").append(std::to_string(g));
    for (int i = 0; i < 100; ++i) {
      tree.append("{").append(std::to_string(i)).append(":Integer=").append(std::to_string(g));
      tree.append("}");
    }
    tree.append("}\r\n");
  }
  return tree + "}\r\n";
}

class KeptMemoryTest : public ::testing::Test {
 protected:
  // A machine with the key, the big tree's definitions, and the big base at C:\policy\big.bpf;
  // KeptMemoryIdleSeconds set to `idle_seconds`.
  void Prepare(uint32_t idle_seconds) {
    releaseKeptPolicyMemory();  // whatever an earlier test of this process left
    machine_.put("key.der", ReadFixture("dsa_public.der"));
    std::string params = kService;
    params += "\\Parameters";
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, params, "PublicKey",
                                            "key.der"),
              0);
    ASSERT_EQ(platform::registry::SetDword(platform::HKEY_LOCAL_MACHINE, params,
                                           "KeptMemoryIdleSeconds", idle_seconds),
              0);
    // A base keeps only variables that are defined.
    machine_.put("big.qpf", BigTree(5000));
    machine_.put("big.bpf", MakeSigned("8:version1\r\n1\r\n" + BigTree(5000)));
    ticks_ = k::TimerTicksCompleted();
  }

  // Installs big.bpf as the base through IMPORT_FILE; the load's result.
  int32_t Import(LoadedDriver& drv, FILE_OBJECT* f) {
    int fd = ::open((machine_.dir() + "/big.bpf").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Reply r = drv.call(f, IOCTL_POLICY_IMPORT_FILE,
                       FileRequest(kFileModeNoEffect, u"C:\\policy\\big.bpf"), 8, nullptr, fd);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.out.size() >= 4 ? static_cast<int32_t>(platform::GetLE32(r.out.data())) : 1;
  }

  // The value of .100.<g>.<i> and its source, or -1 when it cannot be read.
  static int64_t Value(LoadedDriver& drv, FILE_OBJECT* f, int g, int i) {
    std::string oid = "1.3.6.1.4.1.7392.11.1.100." + std::to_string(g) + "." + std::to_string(i);
    Reply r = drv.call(f, IOCTL_POLICY_GET_VALUE, Packed(oid.c_str()), 256);
    if (r.status != STATUS_SUCCESS || r.out.size() < 12) return -1;
    PolicyNode node;
    uint16_t flags = 0;
    if (decodeRecord(&node, r.out.data(), r.out.size(), &flags) != DecodeResult::kOk) return -1;
    if (U16(r.out.data() + 8) != kSourceBase) return -1;
    return node.value.number();
  }

  // Moves the clock one second and waits for that tick and any work it queued.
  void Tick() {
    clock_.Advance(1000);
    ASSERT_TRUE(k::WaitForTimerTicks(++ticks_));
    ASSERT_TRUE(k::WaitForWorkQueueIdle());
  }

  platform::ManualClock clock_;
  platform::ScopedClockForTesting use_clock_{&clock_};
  Machine machine_;
  uint64_t ticks_ = 0;
};

TEST_F(KeptMemoryTest, KeptAfterAReloadAndGivenBackOnceIdle) {
  Prepare(3);
  LoadedDriver drv;
  FILE_OBJECT* f = drv.open();
  ASSERT_EQ(Import(drv, f), 0);
  ASSERT_EQ(Import(drv, f), 0);  // drops the first copy
  ASSERT_TRUE(k::WaitForWorkQueueIdle());
  EXPECT_GT(keptPolicyMemoryBytes(), 0u);
  Tick();
  Tick();
  EXPECT_GT(keptPolicyMemoryBytes(), 0u);
  EXPECT_EQ(drv.ext()->keptMemory->drainsDone(), 0u);
  clock_.Advance(1000);
  ASSERT_TRUE(testing_support::PollUntil([] { return keptPolicyMemoryBytes() == 0; }));
  EXPECT_EQ(Value(drv, f, 0, 0), 0);
  EXPECT_EQ(Value(drv, f, 49, 99), 49);
  // The next reload works as the first one did, and keeps memory again.
  ASSERT_EQ(Import(drv, f), 0);
  EXPECT_GT(keptPolicyMemoryBytes(), 0u);
  EXPECT_EQ(Value(drv, f, 17, 3), 17);
}

TEST_F(KeptMemoryTest, AnUnprivilegedExportCopiesTheBaseAndItsMemoryGoesBackOnceIdle) {
  Prepare(2);
  LoadedDriver drv;
  FILE_OBJECT* admin = drv.open();
  FILE_OBJECT* reader = drv.open(false, false);
  ASSERT_EQ(Import(drv, admin), 0);
  Tick();
  clock_.Advance(1000);
  ASSERT_TRUE(testing_support::PollUntil([] { return keptPolicyMemoryBytes() == 0; }));

  int fd = ::open((machine_.dir() + "/export.txt").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Reply r = drv.call(reader, IOCTL_POLICY_EXPORT_TEXT, FileRequest(0, u"C:\\policy\\export.txt"),
                     4, nullptr, fd);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(platform::GetLE32(r.out.data()), 0u);
  EXPECT_NE(machine_.get("export.txt").find("Integer"), std::string::npos);
  ASSERT_TRUE(k::WaitForWorkQueueIdle());
  EXPECT_GT(keptPolicyMemoryBytes(), 0u);  // the visible copy's chunks
  Tick();
  EXPECT_GT(keptPolicyMemoryBytes(), 0u);
  clock_.Advance(1000);
  ASSERT_TRUE(testing_support::PollUntil([] { return keptPolicyMemoryBytes() == 0; }));
}

TEST_F(KeptMemoryTest, LoadsAndGiveBacksInterleavedLeaveTheAnswersAlone) {
  Prepare(0);
  LoadedDriver drv;
  FILE_OBJECT* f = drv.open();
  ASSERT_EQ(Import(drv, f), 0);
  std::atomic<bool> loading{true};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    FILE_OBJECT* r = drv.open();
    int n = 0;
    while (loading) {
      int g = n % 50, i = (n * 7) % 100;
      if (Value(drv, r, g, i) != g) ++wrong;
      ++n;
    }
  });
  std::vector<std::thread> loaders;
  std::atomic<int> failed{0};
  for (int t = 0; t < 2; ++t) {
    loaders.emplace_back([&] {
      FILE_OBJECT* mine = drv.open();
      for (int i = 0; i < 6; ++i) {
        if (Import(drv, mine) != 0) ++failed;
      }
    });
  }
  for (auto& t : loaders) t.join();
  loading = false;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  ASSERT_TRUE(testing_support::PollUntil([] { return keptPolicyMemoryBytes() == 0; }));
  EXPECT_GE(drv.ext()->keptMemory->drainsDone(), 1u);
  for (int g = 0; g < 50; g += 7) EXPECT_EQ(Value(drv, f, g, g), g);
}

TEST_F(KeptMemoryTest, UnloadWithAGiveBackQueuedIsClean) {
  Prepare(0);
  for (int round = 0; round < 3; ++round) {
    LoadedDriver drv;
    FILE_OBJECT* f = drv.open();
    ASSERT_EQ(Import(drv, f), 0);
    ASSERT_EQ(Import(drv, f), 0);  // its give-back is queued as it ends; the unload follows
  }
  EXPECT_EQ(keptPolicyMemoryBytes(), 0u);
}

}  // namespace
}  // namespace policy::testing
