// Identifiers carved from a PolicyOidArena: they behave as any identifier, and the shared blocks
// go back to the pool once the arena and every identifier carved from them are gone, whatever the
// order and whichever thread frees them.
#include <gtest/gtest.h>

#include <vector>

#include "driver/policy/value/policy_oid.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using platform::kernel::PoolOutstandingBlocks;

std::vector<PolicyOid> Carve(PolicyOidArena* arena, int count) {
  std::vector<PolicyOid> oids(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint32_t arcs[] = {1, 3, 6, 1, 4, 1, 7392, 11, 1, static_cast<uint32_t>(i / 100),
                             static_cast<uint32_t>(i % 100)};
    EXPECT_TRUE(arena->assign(&oids[static_cast<size_t>(i)], arcs, std::size(arcs)));
  }
  return oids;
}

TEST(PolicyOidArena, IdentifiersBehaveAsAnyOther) {
  const int64_t before = PoolOutstandingBlocks();
  {
    PolicyOidArena arena;
    std::vector<PolicyOid> oids = Carve(&arena, 300);
    EXPECT_STREQ(oids[205].text(), "1.3.6.1.4.1.7392.11.1.2.5");
    PolicyOid parsed;
    ASSERT_TRUE(parsed.parseText("1.3.6.1.4.1.7392.11.1.2.5"));
    EXPECT_TRUE(oids[205] == parsed);
    EXPECT_LT(compareOids(oids[204], oids[205]), 0);
    ASSERT_TRUE(oids[7].append(9));  // a change makes a block of its own
    EXPECT_STREQ(oids[7].text(), "1.3.6.1.4.1.7392.11.1.0.7.9");
    PolicyOid moved = std::move(oids[8]);
    EXPECT_TRUE(oids[8].empty());
    EXPECT_EQ(moved.count(), 11u);
    PolicyOid empty;
    EXPECT_TRUE(arena.assign(&empty, nullptr, 0));
    EXPECT_TRUE(empty.empty());
    std::vector<uint32_t> too_long(kMaxArcs + 1, 1);
    EXPECT_FALSE(arena.assign(&empty, too_long.data(), too_long.size()));
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(PolicyOidArena, BlocksGoBackWhenTheLastHolderGoes) {
  const int64_t before = PoolOutstandingBlocks();
  std::vector<PolicyOid> survivors;
  {
    PolicyOidArena arena;
    std::vector<PolicyOid> oids = Carve(&arena, 1000);
    survivors.push_back(std::move(oids[0]));
    survivors.push_back(std::move(oids[999]));
  }  // the arena and all but two identifiers are gone: their blocks stay while those two live
  EXPECT_GT(PoolOutstandingBlocks(), before);
  EXPECT_STREQ(survivors[1].text(), "1.3.6.1.4.1.7392.11.1.9.99");
  survivors.clear();
  EXPECT_EQ(PoolOutstandingBlocks(), before);

  // Identifiers freed before the arena is.
  {
    PolicyOidArena arena;
    Carve(&arena, 500);
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(PolicyOidArena, RunningOutOfMemoryLeavesTheIdentifier) {
  PolicyOidArena arena;
  PolicyOid oid;
  ASSERT_TRUE(oid.parseText("1.2"));
  const uint32_t arcs[] = {4, 5, 6};
  {
    platform::kernel::ScopedPoolFailure fail(0, true);
    EXPECT_FALSE(arena.assign(&oid, arcs, 3));
  }
  EXPECT_STREQ(oid.text(), "1.2");
  EXPECT_TRUE(arena.assign(&oid, arcs, 3));
  EXPECT_STREQ(oid.text(), "4.5.6");
}

}  // namespace
}  // namespace policy
