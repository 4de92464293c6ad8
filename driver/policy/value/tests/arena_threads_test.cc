// Identifiers carved from one PolicyOidArena, freed on several threads at once: the shared blocks
// are counted down without a race and go back to the pool exactly once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "driver/policy/value/policy_oid.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using platform::kernel::PoolOutstandingBlocks;

TEST(PolicyOidArena, IdentifiersMayBeFreedOnOtherThreads) {
  const int64_t before = PoolOutstandingBlocks();
  {
    std::vector<PolicyOid> oids;
    {
      PolicyOidArena arena;
      oids.resize(2000);
      for (size_t i = 0; i < oids.size(); ++i) {
        const uint32_t arcs[] = {1, 3, 6, static_cast<uint32_t>(i)};
        ASSERT_TRUE(arena.assign(&oids[i], arcs, 4));
      }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&oids, t] {
        for (size_t i = static_cast<size_t>(t); i < oids.size(); i += 4) oids[i].clear();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

}  // namespace
}  // namespace policy
