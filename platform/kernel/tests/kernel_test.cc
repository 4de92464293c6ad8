#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sanitizers.h"
#include "platform/kernel/kernel.h"

namespace platform {
namespace kernel {
namespace {

TEST(BugCheck, PassiveLevelCheckStopsAboveItWithSiteAndLevel) {
  ScopedBugCheckThrows throws;
  CheckPassiveLevel(kSiteStoreGet);  // passive: nothing happens
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  try {
    CheckPassiveLevel(kSiteRecordBufferGrowth, 0x1234, 4096);
    ADD_FAILURE() << "no stop";
  } catch (const KernelBugCheck& stop) {
    EXPECT_EQ(stop.code, FILE_SYSTEM);
    EXPECT_EQ(stop.parameters[0], 0xF5B000FAu);
    EXPECT_EQ(stop.parameters[1], DISPATCH_LEVEL);
    EXPECT_EQ(stop.parameters[2], 0x1234u);
    EXPECT_EQ(stop.parameters[3], 4096u);
  }
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(BugCheck, DefaultHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // worker threads may exist in this binary
  EXPECT_DEATH(KeBugCheckEx(FILE_SYSTEM, kSiteRecordDecoder, 2, 0, 0), "STOP: bug check 0x22");
}

TEST(Pool, ZeroBytesGetOneAndTagsMustMatch) {
  ScopedBugCheckThrows throws;
  int64_t before = PoolOutstandingBlocks();
  void* block = ExAllocatePoolWithTag(PagedPool, 0, PoolTag("Test"));
  ASSERT_NE(block, nullptr);
  static_cast<char*>(block)[0] = 'x';  // the one byte is usable (ASan would catch more)
  EXPECT_EQ(PoolOutstandingBlocks(), before + 1);
  EXPECT_THROW(ExFreePoolWithTag(block, PoolTag("Othr")), KernelBugCheck);
  ExFreePoolWithTag(block, PoolTag("Test"));
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(Pool, PagedPoolUnderASpinLockIsAStop) {
  ScopedBugCheckThrows throws;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 8, kDriverPoolTag), KernelBugCheck);
  void* ok = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverPoolTag);
  EXPECT_NE(ok, nullptr);
  ExFreePoolWithTag(ok, kDriverPoolTag);
  KeReleaseSpinLock(&lock, old);
}

TEST(Pool, InjectedFailuresHitTheChosenAllocation) {
  const uint32_t tag = PoolTag("Inj1");
  {
    ScopedPoolFailure fail(2);
    void* a = ExAllocatePoolWithTag(PagedPool, 4, tag);
    void* b = ExAllocatePoolWithTag(PagedPool, 4, tag);
    void* c = ExAllocatePoolWithTag(PagedPool, 4, tag);
    void* d = ExAllocatePoolWithTag(PagedPool, 4, tag);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);  // one failure only
    EXPECT_TRUE(fail.triggered());
    ExFreePool(a);
    ExFreePool(b);
    ExFreePool(d);
  }
  {
    ScopedPoolFailure fail(0, /*persistent=*/true, PoolTag("Only"));
    void* other = ExAllocatePoolWithTag(PagedPool, 4, tag);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 4, PoolTag("Only")), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 4, PoolTag("Only")), nullptr);
    EXPECT_EQ(InjectedPoolFailures(), 2u);
    ExFreePool(other);
  }
  void* after = ExAllocatePoolWithTag(PagedPool, 4, PoolTag("Only"));
  EXPECT_NE(after, nullptr);
  ExFreePool(after);
}

TEST(Lookaside, KeepsFreedBlocksUpToItsDepthAndHandsThemOutAgain) {
  ScopedBugCheckThrows throws;
  const uint32_t tag = PoolTag("Look");
  const int64_t before = PoolOutstandingBlocks();
  PagedLookasideList list(64, tag, 2);
  void* a = list.Allocate();
  void* b = list.Allocate();
  void* c = list.Allocate();
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  std::memset(a, 0x5A, 64);  // the whole block is usable
  EXPECT_EQ(PoolOutstandingBlocks(), before + 3);
  list.Free(a);
  list.Free(b);
  list.Free(c);  // beyond the depth: back to the pool
  EXPECT_EQ(list.Depth(), 2u);
  EXPECT_EQ(PoolOutstandingBlocks(), before);  // kept blocks are not outstanding
  void* again = list.Allocate();
  EXPECT_TRUE(again == a || again == b);
  EXPECT_EQ(list.Depth(), 1u);
  // A kept block is freed: freeing it again, or with the wrong tag, is a stop.
  void* kept = again == a ? b : a;
  EXPECT_THROW(list.Free(kept), KernelBugCheck);
  EXPECT_THROW(ExFreePoolWithTag(again, PoolTag("Othr")), KernelBugCheck);
  // A block of another size is given back to the pool, not kept.
  void* other = ExAllocatePoolWithTag(PagedPool, 32, tag);
  list.Free(other);
  EXPECT_EQ(list.Depth(), 1u);
  list.Free(again);
  list.Trim();
  EXPECT_EQ(list.Depth(), 0u);
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(Lookaside, AllocationsFromKeptBlocksMeetTheFailureSeam) {
  const uint32_t tag = PoolTag("Lok2");
  PagedLookasideList list(16, tag, 4);
  list.Free(list.Allocate());
  ASSERT_EQ(list.Depth(), 1u);
  {
    ScopedPoolFailure fail(0, /*persistent=*/false, tag);
    EXPECT_EQ(list.Allocate(), nullptr);
    EXPECT_TRUE(fail.triggered());
  }
  EXPECT_EQ(list.Depth(), 1u);  // the failure took nothing from the list
  void* block = list.Allocate();
  EXPECT_NE(block, nullptr);
  list.Free(block);
}

TEST(Lookaside, ThreadsShareOneListWithoutLosingOrDoublingBlocks) {
  const int64_t before = PoolOutstandingBlocks();
  PagedLookasideList list(128, PoolTag("Lok4"), 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      std::vector<unsigned char*> held;
      for (int round = 0; round < 2000; ++round) {
        auto* block = static_cast<unsigned char*>(list.Allocate());
        ASSERT_NE(block, nullptr);
        std::memset(block, t, 128);  // a block handed to two threads at once shows here
        held.push_back(block);
        if (held.size() == 8 || round % 3 == 0) {
          for (unsigned char* mine : held) {
            for (int i = 0; i < 128; ++i) ASSERT_EQ(mine[i], t);
            list.Free(mine);
          }
          held.clear();
        }
      }
      for (unsigned char* mine : held) list.Free(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(list.Depth(), 16u);
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

#if defined(MV_ADDRESS_SANITIZER)
TEST(Lookaside, AKeptBlockIsPoisoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PagedLookasideList list(64, PoolTag("Lok3"), 4);
  auto* block = static_cast<volatile char*>(list.Allocate());
  block[10] = 1;
  list.Free(const_cast<char*>(block));
  EXPECT_DEATH(block[10] = 2, "use-after-poison");
}
#endif

TEST(WideString, EmptySharesOneBufferAndGrowsOnDemand) {
  WideString a, b;
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.c_str()[0], 0);
  ASSERT_TRUE(a.assign(u"abc"));
  ASSERT_TRUE(a.append(u"def"));
  ASSERT_TRUE(a.append(a.view()));  // appending itself survives the reallocation
  EXPECT_EQ(a.view(), u"abcdefabcdef");
  EXPECT_EQ(a.c_str()[a.length()], 0);
  ASSERT_TRUE(b.assignUtf8("C:\\p\xc3\xa4th"));
  EXPECT_EQ(b.view(), u"C:\\p\u00e4th");
  EXPECT_EQ(b.toUtf8(), "C:\\p\xc3\xa4th");
  EXPECT_FALSE(b.assignUtf8("\xff"));
  EXPECT_EQ(b.view(), u"C:\\p\u00e4th");
  a.clear();
  EXPECT_EQ(a.c_str(), WideString().c_str());
}

TEST(WideString, FailedGrowthLeavesTheStringAsItWas) {
  WideString s;
  ASSERT_TRUE(s.assign(u"keep"));
  ScopedPoolFailure fail(0);
  EXPECT_FALSE(s.append(u" and a longer tail"));
  EXPECT_EQ(s.view(), u"keep");
}

TEST(PointerArray, PushDoublesFromOneInsertGrowsByOne) {
  PointerArray array;
  int items[5];
  std::vector<size_t> capacities;
  for (int& item : items) {
    ASSERT_TRUE(array.push(&item));
    capacities.push_back(array.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 4, 8}));
  int extra[4];
  for (int& e : extra) ASSERT_TRUE(array.insertAt(0, &e));  // fills 8, then one more
  EXPECT_EQ(array.capacity(), 9u);
  EXPECT_EQ(array.at(0), &extra[3]);
  EXPECT_EQ(array.at(4), &items[0]);
  EXPECT_EQ(array.removeAt(0), &extra[3]);
  EXPECT_EQ(array.count(), 8u);
  EXPECT_FALSE(array.insertAt(9, &items[0]));
  EXPECT_EQ(array.at(8), nullptr);
  ScopedPoolFailure fail(0);
  ASSERT_TRUE(array.push(&items[0]));  // fits
  EXPECT_FALSE(array.push(&items[1]));
  EXPECT_EQ(array.count(), 9u);
}

struct DevicePathCase {
  std::u16string in;
  bool ok;
  std::u16string out;
};

TEST(Paths, ToDevicePathTable) {
  const DevicePathCase cases[] = {
      {u"C:\\policy", true, u"\\DosDevices\\C:\\policy"},
      {u"d:", true, u"\\DosDevices\\d:"},
      {u"\\\\server\\share\\file", true, u"\\DosDevices\\UNC\\server\\share\\file"},
      {u"\\\\s", true, u"\\DosDevices\\UNC\\s"},
      {u"\\DosDevices\\C:\\x", true, u"\\DosDevices\\C:\\x"},
      {u"\\DosDevices\\", false, u""},
      {u"\\\\", false, u""},
      {u"C", false, u""},
      {u"", false, u""},
      {u"policy.bpf", false, u""},
      {u"1:\\x", false, u""},
      {u"\\Device\\X", false, u""},
  };
  for (const auto& c : cases) {
    WideString out;
    WideString name;
    ASSERT_TRUE(name.assign(c.in));
    EXPECT_EQ(toDevicePath(c.in, &out), c.ok) << name.toUtf8();
    EXPECT_EQ(out.view(), c.out) << name.toUtf8();
  }
  WideString out;
  ScopedPoolFailure fail(0);
  EXPECT_FALSE(toDevicePath(u"C:\\policy", &out));
}

TEST(Paths, DevicePathBackToFilePath) {
  std::u16string out;
  EXPECT_TRUE(devicePathToFilePath(u"\\DosDevices\\C:\\a\\b", &out));
  EXPECT_EQ(out, u"C:\\a\\b");
  EXPECT_TRUE(devicePathToFilePath(u"\\DosDevices\\UNC\\srv\\sh\\f", &out));
  EXPECT_EQ(out, u"\\\\srv\\sh\\f");
  EXPECT_FALSE(devicePathToFilePath(u"\\DosDevices\\REVozideRez", &out));
  EXPECT_FALSE(devicePathToFilePath(u"C:\\a", &out));
}

TEST(Numbers, DecimalBothWays) {
  uint32_t v = 0;
  EXPECT_TRUE(decimalToU32("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_FALSE(decimalToU32("4294967296", &v));
  EXPECT_FALSE(decimalToU32("", &v));
  EXPECT_FALSE(decimalToU32("12a", &v));
  EXPECT_EQ(u32ToDecimal(0), "0");
  EXPECT_EQ(u32ToDecimal(4294967295u), "4294967295");
}

}  // namespace
}  // namespace kernel
}  // namespace platform
