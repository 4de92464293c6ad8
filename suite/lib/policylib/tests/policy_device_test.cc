// policylib's device half against the policy store driver, loaded in-process and served over its
// device socket as policydrv serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/policy/frame/change_queue.h"
#include "driver/policy/frame/tests/frame_fixture.h"
#include "platform/base/coding.h"
#include "platform/device/device.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace {

using policy::testing::LoadedDriver;
using policy::testing::Machine;
using policylib::ScopedQmpDevice;
using policylib::ScopedQmpHandle;

constexpr char kPlain[] = "1.3.6.1.4.1.7392.11.1.17";

class PolicyDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Start(policy::kPolicyLinkShortName)); }
  void TearDown() override { host_.Stop(); }

  ScopedQmpDevice Open(uint32_t flags) {
    QMPDEVICE d = nullptr;
    EXPECT_EQ(QmpOpenDevice(flags, &d), QMP_OK);
    return ScopedQmpDevice(d);
  }
  ScopedQmpHandle Variable(const char* oid) {
    QMPHANDLE v = nullptr;
    EXPECT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
    EXPECT_EQ(QmpSetOID(v, oid), QMP_OK);
    return ScopedQmpHandle(v);
  }

  Machine machine_;
  LoadedDriver drv_;
  platform::device::DeviceHost host_;
};

struct Change {
  uint32_t sequence;
  uint16_t entries;
  uint32_t size;
};

// Reads a change list's head and frees the list.
Change Decode(uint8_t* list, uint32_t size) {
  Change c{0, 0xFFFF, size};
  if (list != nullptr && size >= 6) {
    c.sequence = platform::GetLE32(list);
    c.entries = platform::GetLE16(list + 4);
  }
  PakFreeMemory(list);
  return c;
}

Change Take(QMPDEVICE watch) {
  uint8_t* list = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(QmpWaitChanges(watch, &list, &size), QMP_OK);
  return Decode(list, size);
}

// A watcher that falls behind by more than its queue holds is told so after the lists it still
// got, with nothing queued after the loss, and then re-reads the value.
TEST_F(PolicyDeviceTest, AWatcherThatFellBehindLearnsOfTheLoss) {
  ScopedQmpDevice watch = Open(QMP_DEVICE_READ | QMP_DEVICE_WATCH);
  ScopedQmpDevice writer = Open(QMP_DEVICE_READ | QMP_DEVICE_WRITE);
  ASSERT_TRUE(watch && writer);
  // A wait that is never answered ends after a minute instead of hanging the test.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return finished; })) {
      QmpCancelWait(watch.get());
    }
  });
  struct Finish {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& finished;
    std::thread& watchdog;
    ~Finish() {
      {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
      }
      cv.notify_all();
      watchdog.join();
    }
  } finish{mu, cv, finished, watchdog};

  ScopedQmpHandle v = Variable(kPlain);
  const uint32_t sets = static_cast<uint32_t>(policy::kMaxQueuedLists) + 20;
  for (uint32_t i = 0; i < sets; ++i) {
    ASSERT_EQ(QmpSetInt(v.get(), static_cast<int32_t>(3000 + i)), QMP_OK);
    ASSERT_EQ(QmpWriteVariable(writer.get(), v.get(), 0), 0);
  }
  for (uint32_t i = 1; i <= policy::kMaxQueuedLists; ++i) {
    Change c = Take(watch.get());
    ASSERT_EQ(c.sequence, i);
    ASSERT_EQ(c.entries, 1u);
  }
  Change lost = Take(watch.get());
  EXPECT_EQ(lost.size, uint32_t{QMP_CHANGES_LOST_SIZE});
  EXPECT_EQ(lost.entries, 0u);
  EXPECT_EQ(lost.sequence, sets);

  ScopedQmpHandle reread = Variable(kPlain);
  ASSERT_EQ(QmpReadVariable(writer.get(), reread.get()), QMP_OK);
  int32_t value = 0;
  ASSERT_EQ(QmpGetInt(reread.get(), &value), QMP_OK);
  EXPECT_EQ(value, static_cast<int32_t>(3000 + sets - 1));

  // The watch goes on: the next change is the next number.
  ASSERT_EQ(QmpSetInt(v.get(), 1), QMP_OK);
  ASSERT_EQ(QmpWriteVariable(writer.get(), v.get(), 0), 0);
  Change next = Take(watch.get());
  EXPECT_EQ(next.sequence, sets + 1);
  EXPECT_EQ(next.entries, 1u);
}

// QmpTakeChanges answers at once, empty while nothing is queued. A handle opened with
// QMP_DEVICE_OMIT_OWN does not hear of what it writes itself, by a single set or a group, while
// every other watch does; a plain writer's changes reach it as before.
TEST_F(PolicyDeviceTest, AWatchThatOmitsItsOwnWritesHearsOnlyOthers) {
  ScopedQmpDevice own = Open(QMP_DEVICE_READ | QMP_DEVICE_WRITE | QMP_DEVICE_WATCH |
                             QMP_DEVICE_OMIT_OWN);
  ScopedQmpDevice watch = Open(QMP_DEVICE_READ | QMP_DEVICE_WATCH);
  ScopedQmpDevice writer = Open(QMP_DEVICE_READ | QMP_DEVICE_WRITE);
  ASSERT_TRUE(own && watch && writer);
  auto take_now = [](QMPDEVICE d) {
    uint8_t* list = nullptr;
    uint32_t size = 7;
    EXPECT_EQ(QmpTakeChanges(d, &list, &size), QMP_OK);
    return Decode(list, size);
  };
  EXPECT_EQ(take_now(own.get()).size, 0u);
  EXPECT_EQ(take_now(watch.get()).size, 0u);

  ScopedQmpHandle v = Variable(kPlain);
  ASSERT_EQ(QmpSetInt(v.get(), 11), QMP_OK);
  ASSERT_EQ(QmpWriteVariable(own.get(), v.get(), 0), 0);
  QMPHANDLE group[1] = {v.get()};
  ASSERT_EQ(QmpSetInt(v.get(), 12), QMP_OK);
  uint8_t* package = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(PakCreatePolicyGroupSetPackage(group, 1, &package, &size), QMP_OK);
  int32_t store = -1, index = -1;
  EXPECT_EQ(QmpWriteGroupPackage(own.get(), package, size, &store, &index), QMP_OK);
  PakFreeMemory(package);
  EXPECT_EQ(store, 0);
  ASSERT_EQ(QmpSetInt(v.get(), 13), QMP_OK);
  ASSERT_EQ(QmpWriteVariable(writer.get(), v.get(), 0), 0);

  // The other watch heard all three, in order; the omitting one only the plain writer's.
  for (uint32_t i = 1; i <= 3; ++i) {
    Change c = take_now(watch.get());
    EXPECT_EQ(c.sequence, i);
    EXPECT_EQ(c.entries, 1u);
  }
  EXPECT_EQ(take_now(watch.get()).size, 0u);
  Change heard = take_now(own.get());
  EXPECT_EQ(heard.sequence, 1u);
  EXPECT_EQ(heard.entries, 1u);
  EXPECT_EQ(take_now(own.get()).size, 0u);
  // A waiting take of the same handle goes on from there, also when the list its outstanding
  // wait was answered for has been taken since and a longer one is first now.
  ASSERT_EQ(QmpSetInt(v.get(), 14), QMP_OK);
  ASSERT_EQ(QmpWriteVariable(writer.get(), v.get(), 0), 0);
  EXPECT_EQ(take_now(own.get()).sequence, 2u);
  ScopedQmpHandle second = Variable("1.3.6.1.4.1.7392.11.1.14.2");
  ASSERT_EQ(QmpSetInt(v.get(), 15), QMP_OK);
  ASSERT_EQ(QmpSetInt(second.get(), 50), QMP_OK);
  QMPHANDLE both[2] = {v.get(), second.get()};
  ASSERT_EQ(PakCreatePolicyGroupSetPackage(both, 2, &package, &size), QMP_OK);
  EXPECT_EQ(QmpWriteGroupPackage(writer.get(), package, size, &store, &index), QMP_OK);
  PakFreeMemory(package);
  ASSERT_EQ(store, 0);
  Change waited = Take(own.get());
  EXPECT_EQ(waited.sequence, 3u);
  EXPECT_EQ(waited.entries, 2u);
}

// Device handles are looked up like identifier handles: a closed one, or an identifier handle
// given in its place, is refused without being touched.
TEST_F(PolicyDeviceTest, ClosedAndForeignDeviceHandlesAreRefused) {
  QMPDEVICE closed = nullptr;
  ASSERT_EQ(QmpOpenDevice(QMP_DEVICE_READ | QMP_DEVICE_WATCH, &closed), QMP_OK);
  ASSERT_EQ(QmpCloseDevice(closed), QMP_OK);
  ScopedQmpDevice open = Open(QMP_DEVICE_READ);
  ASSERT_TRUE(open);
  EXPECT_NE(open.get(), closed);
  uint32_t version = 0;
  EXPECT_EQ(QmpDeviceVersion(closed, &version), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpCancelWait(closed), QMP_E_INVALID_ARG);
  uint8_t* list = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(QmpTakeChanges(closed, &list, &size), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpCloseDevice(closed), QMP_E_INVALID_ARG);
  ScopedQmpHandle id = Variable(kPlain);
  auto* not_a_device = reinterpret_cast<QMPDEVICE>(id.get());
  EXPECT_EQ(QmpDeviceVersion(not_a_device, &version), QMP_E_INVALID_ARG);
  EXPECT_EQ(QmpCloseDevice(not_a_device), QMP_E_INVALID_ARG);
  ASSERT_EQ(QmpDeviceVersion(open.get(), &version), QMP_OK);
  EXPECT_EQ(version, policy::kPolicyDriverVersion);
}

}  // namespace
