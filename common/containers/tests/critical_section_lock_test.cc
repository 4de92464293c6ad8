/*
 * Checks with real threads that the lock counts repeated entries by its owner and keeps other
 * threads out until the last Leave.
 */
#include "common/containers/critical_section_lock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(CCriticalSectionLock, RecursiveForItsOwner) {
  CCriticalSectionLock lock;
  lock.Enter();
  lock.Enter();
  lock.Leave();
  // Still held after one Leave: another thread cannot get in.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CSectionGuard g(&lock);
    entered = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  // This second Leave balances the second Enter; joining before it would deadlock, as the other
  // thread waits in its guard.
  lock.Leave();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(CCriticalSectionLock, GuardsExcludeEachOther) {
  CCriticalSectionLock lock;
  long counter = 0;  // deliberately unsynchronised but for the lock
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CSectionGuard outer(&lock);
      CSectionGuard inner(&lock);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads of 20000 passes each; a lost increment would give less than 40000.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
