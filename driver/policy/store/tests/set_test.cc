// PolicySet memory: variables built in place (emplace, insert by value) live in the set's chunks;
// pool nodes handed over (insertOwned) stay those nodes and come back as the same nodes; every
// chunk goes back to the pool when the set is cleared; inserts in any order keep the trie sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "driver/policy/store/policy_set.h"
#include "driver/policy/text/policy_text_parser.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using platform::kernel::PoolOutstandingBlocks;

PolicyOid Oid(const std::string& text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text)) << text;
  return oid;
}

PolicyNode IntNode(const std::string& oid, uint32_t n) {
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid(oid);
  node.value.make(kTypeInteger);
  node.value.setNumber(n);
  return node;
}

std::vector<std::string> Listed(const PolicySet& set) {
  std::vector<std::string> out;
  set.forEach([&](const PolicyNode& node) {
    out.push_back(std::string(node.oid.text()) + "=" + std::to_string(node.value.number()));
    return true;
  });
  return out;
}

TEST(PolicySetMemory, InsertsInAnyOrderKeepTheTrieSortedAndFreeEverything) {
  const int64_t before = PoolOutstandingBlocks();
  std::vector<std::string> oids;
  for (int g = 0; g < 30; ++g) {
    for (int i = 0; i < 30; ++i) {
      oids.push_back("1.3." + std::to_string(g) + "." + std::to_string(i));
    }
  }
  std::vector<std::string> shuffled = oids;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  {
    PolicySet in_order, any_order;
    for (const std::string& oid : oids) ASSERT_TRUE(in_order.insert(IntNode(oid, 1)));
    for (const std::string& oid : shuffled) {
      PolicyNode* node = any_order.emplace(Oid(oid), kNodeValue);
      ASSERT_NE(node, nullptr);
      node->value.make(kTypeInteger);
      node->value.setNumber(1);
    }
    EXPECT_EQ(Listed(in_order), Listed(any_order));
    EXPECT_EQ(any_order.count(), oids.size());
    // A later variable of the same identifier replaces the earlier one.
    ASSERT_TRUE(any_order.insert(IntNode("1.3.4.5", 9)));
    EXPECT_EQ(any_order.find(Oid("1.3.4.5"))->value.number(), 9u);
    EXPECT_EQ(any_order.count(), oids.size());
    // Removing and inserting again reuses the set's memory and stays sorted.
    EXPECT_EQ(any_order.remove(Oid("1.3.4")), 30u);
    for (int i = 29; i >= 0; --i) {
      ASSERT_TRUE(any_order.insert(IntNode("1.3.4." + std::to_string(i), 1)));
    }
    EXPECT_EQ(Listed(in_order), Listed(any_order));
    PolicySet moved = std::move(any_order);
    EXPECT_TRUE(any_order.empty());
    EXPECT_EQ(Listed(moved), Listed(in_order));
    ASSERT_TRUE(any_order.insert(IntNode("2.1", 1)));  // a moved-from set is usable
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(PolicySetMemory, PoolNodesComeBackAsTheSameNodes) {
  PolicySet set;
  PolicyNode* owned = newPolicyNode(IntNode("1.2", 5));
  ASSERT_NE(owned, nullptr);
  ASSERT_TRUE(set.insertOwned(owned));
  EXPECT_EQ(set.find(Oid("1.2")), owned);
  ASSERT_TRUE(set.insert(IntNode("1.3", 6)));
  PoolVector<PolicyNode*, kSetTag> out;
  ASSERT_TRUE(set.detachAll(&out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], owned);  // enumeration order: 1.2, then 1.3
  EXPECT_STREQ(out[1]->oid.text(), "1.3");
  EXPECT_EQ(out[1]->value.number(), 6u);
  EXPECT_TRUE(set.empty());
  for (PolicyNode* node : out) freePolicyNode(node);
}

TEST(PolicySetMemory, RunningOutOfMemoryLeavesTheSetAsItWas) {
  const int64_t before = PoolOutstandingBlocks();
  {
    PolicySet set;
    ASSERT_TRUE(set.insert(IntNode("1.2", 5)));
    const std::vector<std::string> was = Listed(set);
    for (uint64_t successes = 0; successes < 8; ++successes) {
      PolicyNode node = IntNode("1.9.9.9", 7);
      bool ok;
      {
        platform::kernel::ScopedPoolFailure fail(successes, true, kSetTag);
        ok = set.insert(std::move(node));
      }
      if (ok) break;
      EXPECT_EQ(Listed(set), was) << successes;
      EXPECT_EQ(node.value.number(), 7u) << "a failed insert keeps the node";
      EXPECT_EQ(set.findNode(Oid("1.9")), nullptr) << "no empty trie nodes are left";
    }
    EXPECT_EQ(set.find(Oid("1.9.9.9"))->value.number(), 7u);
    // Detaching needs a pool node per variable that lives in the set's chunks.
    PoolVector<PolicyNode*, kSetTag> out;
    {
      platform::kernel::ScopedPoolFailure fail(1, true, kSetTag);
      EXPECT_FALSE(set.detachAll(&out));
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(set.count(), 2u);
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before);
}

TEST(PolicySetMemory, ClearingFreesEveryNodeOnceWhateverWasRemovedBefore) {
  const int64_t before = PoolOutstandingBlocks();
  PolicySet set;
  for (int round = 0; round < 2; ++round) {  // a cleared set is used again
    for (int g = 0; g < 40; ++g) {
      for (int i = 0; i < 40; ++i) {
        const std::string oid = "1." + std::to_string(g) + "." + std::to_string(i);
        if (i % 3 == 0) {
          ASSERT_TRUE(set.insertOwned(newPolicyNode(IntNode(oid, 1))));  // pool nodes
        } else {
          ASSERT_TRUE(set.insert(IntNode(oid, 1)));  // in the set's chunks
        }
      }
    }
    // Slots given back: whole subtrees, single entries, and entries whose nodes stay.
    for (int g = 0; g < 40; g += 2) EXPECT_EQ(set.remove(Oid("1." + std::to_string(g))), 40u);
    EXPECT_EQ(set.remove(Oid("1.1.5")), 1u);
    EXPECT_EQ(set.removeEntriesIf([](const PolicyNode& e) { return e.oid.arc(2) == 7; }), 20u);
    EXPECT_EQ(set.count(), 20u * 40 - 1 - 20);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.find(Oid("1.1.1")), nullptr);
    EXPECT_EQ(PoolOutstandingBlocks(), before);
  }
}

// A policy of `groups` x 100 integer variables, all `value`.
std::string Policy(int groups, int value) {
  std::string text = "{1.3.6\r\n";
  for (int g = 0; g < groups; ++g) {
    text += " {" + std::to_string(g);
    for (int i = 0; i < 100; ++i) {
      text += "{" + std::to_string(i) + ":Integer=" + std::to_string(value) + "}";
    }
    text += "}\r\n";
  }
  return text + "}\r\n";
}

bool AllAre(const PolicySet& set, size_t count, uint32_t value) {
  size_t seen = 0;
  bool same = set.forEach([&](const PolicyNode& node) {
    ++seen;
    return node.kind == kNodeValue && node.value.type() == kTypeInteger &&
           node.value.number() == value && node.oid.count() == 5;
  });
  return same && seen == count && set.count() == count;
}

TEST(PolicySetMemory, ReadingIntoASetRunsOutOfMemoryAnywhereWithoutLeaks) {
  const std::string text = Policy(3, 7);
  for (bool kept : {false, true}) {
    releaseKeptPolicyMemory();
    if (kept) {  // the memory of a dropped set waits on the lookaside lists
      PolicySet dropped;
      ASSERT_EQ(parsePolicyTextInto(Policy(3, 1), nullptr, 1, &dropped).error, kTextOk);
    }
    const int64_t before = PoolOutstandingBlocks();
    bool built = false;
    for (uint64_t successes = 0; successes < 5000 && !built; ++successes) {
      PolicySet set;
      int error;
      {
        platform::kernel::ScopedPoolFailure fail(successes);
        error = parsePolicyTextInto(text, nullptr, 1, &set).error;
      }
      if (error == kTextOk) {
        built = true;
        EXPECT_TRUE(AllAre(set, 300, 7));
      } else {
        EXPECT_EQ(error, kTextNoMemory) << successes;
        EXPECT_TRUE(set.empty()) << successes;
      }
    }
    EXPECT_TRUE(built);
    EXPECT_EQ(PoolOutstandingBlocks(), before);
  }
  releaseKeptPolicyMemory();
}

TEST(PolicySetMemory, ALargeSetReusesTheMemoryOfOneDroppedAndAFailedBuildLeavesTheOtherIntact) {
  releaseKeptPolicyMemory();
  const int64_t before = PoolOutstandingBlocks();
  constexpr int kGroups = 50;  // several full chunks and many identifier batches
  constexpr size_t kCount = kGroups * 100;
  {
    PolicySet installed;
    ASSERT_EQ(parsePolicyTextInto(Policy(kGroups, 1), nullptr, 1, &installed).error, kTextOk);
    EXPECT_EQ(keptPolicyMemoryBytes(), 0u);
    {
      PolicySet dropped;
      ASSERT_EQ(parsePolicyTextInto(Policy(kGroups, 2), nullptr, 1, &dropped).error, kTextOk);
    }
    const size_t kept = keptPolicyMemoryBytes();
    EXPECT_GT(kept, kCount * 100) << "the chunks and identifiers of the dropped set are kept";

    // A build that fails near its end takes kept memory and gives it all back; the installed set
    // does not notice.
    std::string broken = Policy(kGroups, 3);
    broken.insert(broken.size() - 8, "{");
    PolicySet failed;
    EXPECT_NE(parsePolicyTextInto(broken, nullptr, 1, &failed).error, kTextOk);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(keptPolicyMemoryBytes(), kept);
    EXPECT_TRUE(AllAre(installed, kCount, 1));

    // The same policy again is built from the kept memory alone, and reads as written.
    PolicySet reloaded;
    ASSERT_EQ(parsePolicyTextInto(Policy(kGroups, 4), nullptr, 1, &reloaded).error, kTextOk);
    EXPECT_EQ(keptPolicyMemoryBytes(), 0u);
    EXPECT_TRUE(AllAre(reloaded, kCount, 4));
    EXPECT_TRUE(AllAre(installed, kCount, 1));
    EXPECT_EQ(reloaded.find(Oid("1.3.6.49.99"))->value.number(), 4u);
    EXPECT_EQ(installed.find(Oid("1.3.6.0.0"))->value.number(), 1u);
    installed = std::move(reloaded);
    EXPECT_TRUE(AllAre(installed, kCount, 4));
    EXPECT_GT(keptPolicyMemoryBytes(), 0u);
  }
  EXPECT_EQ(PoolOutstandingBlocks(), before) << "kept memory is not outstanding";
  releaseKeptPolicyMemory();
  EXPECT_EQ(keptPolicyMemoryBytes(), 0u);
}

}  // namespace
}  // namespace policy
