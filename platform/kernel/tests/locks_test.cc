// Threaded tests of the kernel locks (built under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel.h"

namespace platform {
namespace kernel {
namespace {

TEST(Resource, ReadersShareWritersExclude) {
  ERESOURCE resource;
  ExInitializeResourceLite(&resource);
  ExEnterCriticalRegionAndAcquireResourceShared(&resource);
  std::atomic<bool> other_shared{false};
  std::thread reader([&] {
    KeEnterCriticalRegion();
    other_shared = ExAcquireResourceSharedLite(&resource, false);
    if (other_shared) ExReleaseResourceLite(&resource);
    // A writer cannot enter while we read.
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&resource, false));
    KeLeaveCriticalRegion();
  });
  reader.join();
  EXPECT_TRUE(other_shared);
  ExReleaseResourceAndLeaveCriticalRegion(&resource);

  // A waiting writer gets the resource once the reader leaves, and the count is exact.
  int counter = 0;
  ExEnterCriticalRegionAndAcquireResourceShared(&resource);
  std::thread writer([&] {
    ExEnterCriticalRegionAndAcquireResourceExclusive(&resource);
    ++counter;
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&resource));
    ExReleaseResourceAndLeaveCriticalRegion(&resource);
  });
  ExReleaseResourceAndLeaveCriticalRegion(&resource);
  writer.join();
  EXPECT_EQ(counter, 1);
  ExDeleteResourceLite(&resource);
}

TEST(Resource, MisuseIsAStop) {
  ScopedBugCheckThrows throws;
  ERESOURCE resource;
  ExInitializeResourceLite(&resource);
  EXPECT_THROW(ExAcquireResourceSharedLite(&resource, true), KernelBugCheck);  // no region
  KeEnterCriticalRegion();
  EXPECT_THROW(ExReleaseResourceLite(&resource), KernelBugCheck);  // not held
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, true));
  EXPECT_THROW(ExAcquireResourceExclusiveLite(&resource, true), KernelBugCheck);  // self-deadlock
  ExReleaseResourceLite(&resource);
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&resource, true));
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, true));  // owner may nest
  EXPECT_EQ(ExIsResourceAcquiredSharedLite(&resource), 2u);
  ExReleaseResourceLite(&resource);
  ExReleaseResourceLite(&resource);
  KeLeaveCriticalRegion();
}

TEST(FastMutex, RaisesToApcAndExcludes) {
  ScopedBugCheckThrows throws;
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  int shared = 0;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) {
      ExAcquireFastMutex(&mutex);
      ++shared;
      ExReleaseFastMutex(&mutex);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    ++shared;
    ExReleaseFastMutex(&mutex);
  }
  t.join();
  EXPECT_EQ(shared, 2000);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  ExAcquireFastMutex(&mutex);
  EXPECT_THROW(ExAcquireFastMutex(&mutex), KernelBugCheck);
  ExReleaseFastMutex(&mutex);
}

TEST(SpinLock, RaisesToDispatchAndForbidsWaiting) {
  ScopedBugCheckThrows throws;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_THROW(ExAcquireFastMutex(&mutex), KernelBugCheck);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  EXPECT_THROW(KeWaitForSingleObject(&event, nullptr), KernelBugCheck);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Event, SynchronizationReleasesOneNotificationStays) {
  KEVENT sync, note;
  KeInitializeEvent(&sync, SynchronizationEvent, false);
  KeInitializeEvent(&note, NotificationEvent, false);
  int64_t poll = 0;
  EXPECT_EQ(KeWaitForSingleObject(&sync, &poll), STATUS_TIMEOUT);
  std::thread setter([&] {
    KeSetEvent(&sync);
    KeSetEvent(&note);
  });
  EXPECT_EQ(KeWaitForSingleObject(&sync, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(KeWaitForSingleObject(&sync, &poll), STATUS_TIMEOUT);  // reset itself
  EXPECT_EQ(KeWaitForSingleObject(&note, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&note, &poll), STATUS_SUCCESS);  // stays set
  KeClearEvent(&note);
  EXPECT_FALSE(KeReadStateEvent(&note));
}

}  // namespace
}  // namespace kernel
}  // namespace platform
