// The store core: lookups, validation, sets one and many, deletes, installs and change lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/policy/store/policy_store.h"
#include "driver/policy/store/tests/store_test_support.h"
#include "platform/kernel/kernel.h"

namespace policy {
namespace {

using namespace testing_store;
using ::testing::ElementsAre;

// Gives each variable one rule to test, such as a range, a choice list, a final value or a fixed
// row count. Strings are written as length, colon, bytes, so 3:abc is abc. An i before a column
// type marks a key column: 1.9.7 is keyed by its first column, while 1.9.8 has no key. Tests that
// need a value to fall back to rely on these defaults, for example 50 for 1.9.1.
const char kDefinitions[] =
    "{1.9"
    "  {1:Integer = 50 (range:0:100)}"
    "  {2:Counter = 5 (range:0:100)}"
    "  {3:Integer = 1 (final)}"
    "  {4:String = 3:abc (choice:3:abc:3:def)}"
    "  {5:IpAddress = 10.0.0.1}"
    "  {6:OID = 1.3}"
    "  {7:Table(iInteger, String) = {{1}{1:a (final)}} {{2}{1:b}}}"
    "  {8:Table(Integer) = }"
    "  {9:Table(iInteger, Integer) = {{1}{1}} (fixedsize)}"
    "  {10:Counter = 1}"
    "  {11 {1:Integer = 1} {2:Integer = 2 (final)}}"
    "}";

class PolicyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this state, gets and sets answer PSR_STORE_UNAVAILABLE.
    store_.setIncrementalFileState(PSR_OK);
    store_.setChangeSink(&sink_);
    PolicyStoreExclusiveHold hold(&store_);
    // The name given here is what the install test looks for when it checks which definition file
    // is left.
    ASSERT_TRUE(store_.addDefinitionFile(SetFromText(kDefinitions), u"test.qpf"));
  }

  // Sends the set with notices on. The originator is handed through to the change sink.
  int32_t Set(std::string_view text, const void* originator = nullptr) {
    return store_.setVariable(NodeFromText(text), false, originator);
  }

  // The effective variable's node, or nullptr.
  const PolicyNode* Get(const char* oid, uint32_t* source = nullptr) {
    // The hold ends on return, but the node pointer is used afterwards. That works because these
    // tests change the store from one thread; fetch the node again after a set rather than keeping
    // it.
    PolicyStoreSharedHold hold(&store_);
    const PolicyNode* node = nullptr;
    uint32_t s = 0;
    // Each failure becomes nullptr here and leaves the caller's source as it was. A test that
    // needs the exact result calls getVariable itself.
    if (store_.getVariable(Oid(oid), &node, &s) != PSR_OK) return nullptr;
    if (source != nullptr) *source = s;
    return node;
  }

  PolicyStore store_;
  RecordingSink sink_;
};

struct ValidationCase {
  const char* text;
  int32_t expected;
};

TEST_F(PolicyStoreTest, ValidatesAgainstTheDefinitions) {
  // The cases for 1.9.7 turn on its first row, whose second cell is the final value a. Changing
  // that cell to z gives PSR_FINAL, and leaving the row out gives PSR_CONSTRAINT. Keeping it while
  // changing row 2 and adding row 3 is accepted. Two rows with key 5 are duplicates even though
  // their other cells differ.
  const ValidationCase cases[] = {
      {"{1.9.1:Integer = 101}", PSR_CONSTRAINT},
      {"{1.9.1:Integer = -1}", PSR_CONSTRAINT},
      {"{1.9.1:Integer = 100}", PSR_OK},
      {"{1.9.2:Counter = 4294967295}", PSR_CONSTRAINT},  // the range is unsigned
      {"{1.9.3:Integer = 2}", PSR_FINAL},
      {"{1.9.4:String = 3:xyz}", PSR_CONSTRAINT},
      {"{1.9.4:String = 3:def}", PSR_OK},
      {"{1.9.99:Integer = 1}", PSR_NOT_FOUND},
      {"{1.9.1:Table(Integer) = }", PSR_TYPE_MISMATCH},
      {"{1.9.1:String = 1:5}", PSR_TYPE_MISMATCH},
      {"{1.9.10:Gauge = 3}", PSR_OK},  // same storage: takes the definition's type
      {"{1.9.6:OID = 1.3.4}", PSR_OK},
      {"{1.9.5:IpAddress = 192.168.0.1}", PSR_OK},
      {"{1.9.7:Table(iInteger) = }", PSR_TYPE_MISMATCH},
      {"{1.9.7:Table(iInteger, String) = {{1}{1:a}} {{1}{1:c}}}", PSR_DUPLICATE_ROW},
      {"{1.9.7:Table(iInteger, String) = {{1}{1:z}} {{2}{1:b}}}", PSR_FINAL},
      {"{1.9.7:Table(iInteger, String) = {{2}{1:b}}}", PSR_CONSTRAINT},  // final row removed
      {"{1.9.7:Table(iInteger, String) = {{1}{1:a}} {{2}{1:b}} {{5}{1:x}} {{5}{1:y}}}",
       PSR_DUPLICATE_ROW},
      {"{1.9.7:Table(iInteger, String) = {{1}{1:a}} {{2}{1:x}} {{3}{3:new}}}", PSR_OK},
      {"{1.9.8:Table(Integer) = {{1}}}", PSR_DUPLICATE_ROW},  // no key column: no rows
      {"{1.9.8:Table(Integer) = }", PSR_OK},
      {"{1.9.9:Table(iInteger, Integer) = {{1}{1}} {{2}{2}}}", PSR_CONSTRAINT},
      {"{1.9.9:Table(iInteger, Integer) = {{1}{7}}}", PSR_OK},
  };
  // The cases share one store, so accepted values stay in place for later cases and for the checks
  // below. The last value accepted for 1.9.1 is 100.
  for (const ValidationCase& c : cases) {
    EXPECT_EQ(Set(c.text), c.expected) << c.text;
  }
  const PolicyNode* gauge = Get("1.9.10");
  ASSERT_NE(gauge, nullptr);
  // The value was set as a Gauge and reads back with the definition's type.
  EXPECT_EQ(gauge->value.type(), kTypeCounter);
  // A set value takes the definition's restrictions.
  const PolicyNode* ranged = Get("1.9.1");
  ASSERT_NE(ranged, nullptr);
  EXPECT_EQ(ranged->value.number(), 100u);
  // The text that was set named no range, so the one found here comes from the definition.
  ASSERT_NE(ranged->value.range(), nullptr);
  EXPECT_EQ(ranged->value.range()->max, 100u);
  const PolicyNode* table = Get("1.9.7");
  ASSERT_NE(table, nullptr);
  // Row 0, column 1 was set as a plain 1:a. Its final mark was carried over from the definition's
  // row with the same key.
  EXPECT_TRUE(table->table.cell(0, 1)->isFinal());
}

TEST_F(PolicyStoreTest, RefusesValuesThePolicyFileCouldNotHold) {
  PolicyNode ip;
  ip.make(kNodeValue);
  ip.oid = Oid("1.9.5");
  ip.value.make(kTypeIpAddress);
  // Line breaks and braces are part of the policy text's own syntax, so an address holding them
  // could not be written out and read back as one value.
  ip.value.setBytes("10.0.0.1\r\n}{", -1);
  EXPECT_EQ(store_.setVariable(std::move(ip), false, nullptr), PSR_CONSTRAINT);

  PolicyNode wild;
  wild.make(kNodeValue);
  wild.oid = Oid("1.9.6");
  wild.value.make(kTypeOid);
  // A wildcard arc may be used to search, as in findId, but is refused as a stored value.
  wild.value.setIdentifier(Oid("1.*"));
  EXPECT_EQ(store_.setVariable(std::move(wild), false, nullptr), PSR_CONSTRAINT);

  // A new table row's cells are checked as well.
  PolicyNode table = NodeFromText("{1.9.7:Table(iInteger, String) = {{1}{1:a}} {{2}{1:b}} {{3}{1:c}}}");
  // Row index 2 is the row with key 3, which the definition does not have. Its second cell becomes
  // an Integer where the column is a String.
  table.table.cell(2, 1)->make(kTypeInteger);
  EXPECT_EQ(store_.setVariable(std::move(table), false, nullptr), PSR_TYPE_MISMATCH);

  EXPECT_EQ(Get("1.9.5")->value.byteCount(), 8u);  // the definition's 10.0.0.1
  EXPECT_TRUE(sink_.all().empty());
}

// The same variable is given a value in each layer in turn, 1 in the definitions, 2 in the base
// and 3 in the incremental policy. Each new layer hides the one before it.
TEST_F(PolicyStoreTest, LookupOrderAndGate) {
  uint32_t source = 0;
  ASSERT_NE(Get("1.9.10", &source), nullptr);
  EXPECT_EQ(source, kSourceDefinition);
  {
    PolicyStoreExclusiveHold hold(&store_);
    store_.installBase(SetFromText("{1.9.10:Counter = 2}"), nullptr);
  }
  EXPECT_EQ(Get("1.9.10", &source)->value.number(), 2u);
  EXPECT_EQ(source, kSourceBase);
  ASSERT_EQ(Set("{1.9.10:Counter = 3}"), PSR_OK);
  EXPECT_EQ(Get("1.9.10", &source)->value.number(), 3u);
  EXPECT_EQ(source, kSourceIncremental);
  EXPECT_EQ(Get("1.9.77"), nullptr);

  // The base and the definitions still hold 1.9.10, yet both gets and sets are refused once the
  // incremental policy counts as not loaded.
  store_.setIncrementalFileState(PSR_FILE_ERROR);
  {
    PolicyStoreSharedHold hold(&store_);
    const PolicyNode* node = nullptr;
    EXPECT_EQ(store_.getVariable(Oid("1.9.10"), &node, &source), PSR_STORE_UNAVAILABLE);
  }
  EXPECT_EQ(Set("{1.9.10:Counter = 4}"), PSR_STORE_UNAVAILABLE);
}

TEST_F(PolicyStoreTest, UnchangedValueSendsNoNoticeAndSchedulesNoWrite) {
  ASSERT_EQ(store_.createLazyWriter(), PSR_OK);
  // Only the address matters: the sink records the pointer, and the test compares it.
  const int originator = 0;
  ASSERT_EQ(Set("{1.9.1:Integer = 60}", &originator), PSR_OK);
  ASSERT_EQ(sink_.lists.size(), 1u);
  // Entries read as kind, colon, identifier. Kind 1 is a changed value, 2 an added variable and 3
  // a removed one.
  EXPECT_THAT(sink_.lists[0], ElementsAre("1:1.9.1"));
  EXPECT_EQ(sink_.originators[0], &originator);
  EXPECT_TRUE(store_.lazyWriter().dirty());
  EXPECT_EQ(store_.flushNow(), PSR_OK);
  EXPECT_FALSE(store_.lazyWriter().dirty());

  // The repeated set still answers PSR_OK. PSR_UNCHANGED is seen only by callers of
  // validateAndInsert.
  EXPECT_EQ(Set("{1.9.1:Integer = 60}"), PSR_OK);
  EXPECT_EQ(sink_.lists.size(), 1u);
  EXPECT_FALSE(store_.lazyWriter().dirty());
  // The definition's own value is stored as an incremental entry all the same.
  EXPECT_EQ(Set("{1.9.10:Counter = 1}"), PSR_OK);
  uint32_t source = 0;
  Get("1.9.10", &source);
  EXPECT_EQ(source, kSourceIncremental);
  store_.teardown();
}

TEST_F(PolicyStoreTest, ValidationReportsAnUnchangedValue) {
  ASSERT_EQ(Set("{1.9.1:Integer = 60}"), PSR_OK);
  // validateAndInsert is called here under the test's own exclusive hold, whereas setVariable is
  // called without one. That is why the first set comes before this line.
  PolicyStoreExclusiveHold hold(&store_);
  PolicyNode same = NodeFromText("{1.9.1:Integer = 60}");
  EXPECT_EQ(store_.validateAndInsert(&same, false), PSR_UNCHANGED);
  PolicyNode other = NodeFromText("{1.9.1:Integer = 61}");
  EXPECT_EQ(store_.validateAndInsert(&other, false), PSR_OK);
}

TEST_F(PolicyStoreTest, SetManyUnderMemoryFailureChangesNothing) {
  ASSERT_EQ(Set("{1.9.1:Integer = 10}"), PSR_OK);
  sink_.lists.clear();
  int32_t result = PSR_NO_RESOURCES;
  // Each round lets one more allocation succeed before the failure, so every allocation the call
  // makes under this tag fails in some round, until one round gets through.
  for (uint64_t successes = 0; successes < 100 && result != PSR_OK; ++successes) {
    // The nodes are built afresh each round and outside the failure scope, so only allocations
    // made by setVariables can fail.
    PolicyNode nodes[3] = {NodeFromText("{1.9.1:Integer = 20}"),
                           NodeFromText("{1.9.11.1:Integer = 5}"), DeleteRequest("1.9.1")};
    size_t failing = 99;
    {
      platform::kernel::ScopedPoolFailure fail(successes, true, kSetTag);
      result = store_.setVariables(nodes, 3, false, nullptr, &failing);
    }
    if (result == PSR_OK) break;
    ASSERT_EQ(result, PSR_NO_RESOURCES) << successes;
    EXPECT_LT(failing, 3u);
    ASSERT_NE(Get("1.9.1"), nullptr);
    // A failed round may already have replaced 10 with 20 or deleted the entry. Reading 10 again
    // shows that the earlier entry was put back.
    EXPECT_EQ(Get("1.9.1")->value.number(), 10u) << successes;
    uint32_t source = 0;
    Get("1.9.11.1", &source);
    EXPECT_EQ(source, kSourceDefinition) << successes;
    EXPECT_TRUE(sink_.lists.empty());
  }
  ASSERT_EQ(result, PSR_OK);
  uint32_t source = 0;
  // The delete removes the incremental entry altogether. It does not bring back the 10 that was
  // there before the batch.
  EXPECT_EQ(Get("1.9.1", &source)->value.number(), 50u);  // set, then deleted: the definition's
  EXPECT_EQ(source, kSourceDefinition);
  EXPECT_EQ(Get("1.9.11.1")->value.number(), 5u);
  // The whole batch sends one list, and the failed rounds sent none.
  EXPECT_EQ(sink_.lists.size(), 1u);
}

TEST_F(PolicyStoreTest, QuietSetsAndMissingQueuesBuildNoList) {
  PolicyNode node = NodeFromText("{1.9.1:Integer = 7}");
  EXPECT_EQ(store_.setVariable(std::move(node), true, nullptr), PSR_OK);
  sink_.queues = false;
  EXPECT_EQ(Set("{1.9.1:Integer = 8}"), PSR_OK);
  EXPECT_TRUE(sink_.lists.empty());
  // The set made while the sink had no queues still took effect; only its notice was left out.
  EXPECT_EQ(Get("1.9.1")->value.number(), 8u);
}

TEST_F(PolicyStoreTest, SetManyIsAllOrNothingWithTheFailingIndex) {
  ASSERT_EQ(Set("{1.9.1:Integer = 10}"), PSR_OK);
  sink_.lists.clear();
  PolicyNode nodes[4] = {NodeFromText("{1.9.1:Integer = 20}"), NodeFromText("{1.9.10:Counter = 9}"),
                         NodeFromText("{1.9.3:Integer = 5}"), NodeFromText("{1.9.2:Counter = 1}")};
  size_t failing = 99;
  // The third node, index 2, sets the final 1.9.3. The two valid nodes before it must leave no
  // trace, so 1.9.1 stays 10 and 1.9.10 still comes from its definition.
  EXPECT_EQ(store_.setVariables(nodes, 4, false, nullptr, &failing), PSR_FINAL);
  EXPECT_EQ(failing, 2u);
  EXPECT_EQ(Get("1.9.1")->value.number(), 10u);
  uint32_t source = 0;
  Get("1.9.10", &source);
  EXPECT_EQ(source, kSourceDefinition);
  EXPECT_TRUE(sink_.lists.empty());
}

TEST_F(PolicyStoreTest, SetManyAppliesInOrderSkipsUnchangedAndNotifiesOnce) {
  ASSERT_EQ(Set("{1.9.1:Integer = 10}"), PSR_OK);
  ASSERT_EQ(Set("{1.9.11.1:Integer = 3}"), PSR_OK);
  sink_.lists.clear();
  PolicyNode nodes[5] = {NodeFromText("{1.9.1:Integer = 10}"),     // unchanged: skipped
                         NodeFromText("{1.9.10:Counter = 9}"), DeleteRequest("1.9.10"),
                         NodeFromText("{1.9.2:Counter = 3}"), DeleteRequest("1.9.11")};
  size_t failing = 99;
  ASSERT_EQ(store_.setVariables(nodes, 5, false, nullptr, &failing), PSR_OK);
  uint32_t source = 0;
  Get("1.9.10", &source);
  EXPECT_EQ(source, kSourceDefinition);  // set, then deleted
  EXPECT_EQ(Get("1.9.2")->value.number(), 3u);
  Get("1.9.11.1", &source);
  EXPECT_EQ(source, kSourceDefinition);
  ASSERT_EQ(sink_.lists.size(), 1u);
  // The skipped 1.9.1 has no entry, while 1.9.10 has two, one for its set and one for its delete.
  // Deleting 1.9.11 lists the identifier asked for and then the entry removed below it.
  EXPECT_THAT(sink_.lists[0],
              ElementsAre("1:1.9.10", "1:1.9.10", "1:1.9.2", "1:1.9.11", "1:1.9.11.1"));
  {
    PolicyStoreSharedHold hold(&store_);
    EXPECT_EQ(store_.incrementalSet().count(), 2u);  // 1.9.1 and 1.9.2
  }
}

TEST_F(PolicyStoreTest, DeletesAreCheckedAndNotifyEveryRemovedIdentifier) {
  ASSERT_EQ(Set("{1.9.11.1:Integer = 5}"), PSR_OK);
  ASSERT_EQ(Set("{1.9.1:Integer = 5}"), PSR_OK);
  sink_.lists.clear();
  // The root would take the whole incremental policy.
  EXPECT_EQ(store_.setVariable(DeleteRequest(""), false, nullptr), PSR_NOT_FOUND);
  // Nothing held and no definition.
  EXPECT_EQ(store_.setVariable(DeleteRequest("7.7"), false, nullptr), PSR_NOT_FOUND);
  // A final definition.
  EXPECT_EQ(store_.setVariable(DeleteRequest("1.9.11.2"), false, nullptr), PSR_FINAL);
  // None of the three refused deletes may announce anything, and the count below shows that both
  // entries are still held.
  EXPECT_TRUE(sink_.lists.empty());
  {
    PolicyStoreSharedHold hold(&store_);
    EXPECT_EQ(store_.incrementalSet().count(), 2u);
  }
  // A prefix: every incremental entry below it goes, and each is announced.
  EXPECT_EQ(store_.setVariable(DeleteRequest("1.9"), false, nullptr), PSR_OK);
  ASSERT_EQ(sink_.lists.size(), 1u);
  // The prefix itself comes first, though no variable has the identifier 1.9, and the removed
  // entries follow in identifier order. The final definitions below the prefix do not stop the
  // delete.
  EXPECT_THAT(sink_.lists[0], ElementsAre("1:1.9", "1:1.9.1", "1:1.9.11.1"));
  {
    PolicyStoreSharedHold hold(&store_);
    EXPECT_TRUE(store_.incrementalSet().empty());
  }
  // A defined variable the incremental policy does not hold: still a change.
  EXPECT_EQ(store_.setVariable(DeleteRequest("1.9.2"), false, nullptr), PSR_OK);
  // Nothing was removed from the incremental policy, but the delete of 1.9.2 still sent a list of
  // its own.
  EXPECT_EQ(sink_.lists.size(), 2u);
}

TEST_F(PolicyStoreTest, InstallBaseReportsChangedAddedAndRemovedVariables) {
  {
    PolicyStoreExclusiveHold hold(&store_);
    store_.installBase(SetFromText("{1.9 {1:Integer = 1} {2:Counter = 2} {10:Counter = 4}}"),
                       nullptr);
  }
  ASSERT_EQ(Set("{1.9.1:Integer = 70}"), PSR_OK);  // incremental over the base
  ASSERT_EQ(Set("{1.9.4:String = 3:def}"), PSR_OK);
  ChangeListBuilder changes;
  bool all_kept;
  {
    PolicyStoreExclusiveHold hold(&store_);
    // 1.9.1: the base now makes it final, so the incremental entry goes (changed: 70 -> 1);
    // 1.9.2: unchanged; 1.9.10: removed; 1.9.5: added; 1.9.4: incremental, unchanged.
    all_kept = store_.installBase(
        SetFromText("{1.9 {1:Integer = 1 (final)} {2:Counter = 2} {5:IpAddress = 1.2.3.4}}"),
        &changes);
  }
  // False because the incremental 70 for 1.9.1 had to be dropped.
  EXPECT_FALSE(all_kept);
  std::vector<std::string> entries;
  // A builder can hold more than one list, so the entries of all of them are gathered before
  // comparing.
  for (size_t i = 0; i < changes.listCount(); ++i) {
    for (auto& e : Entries(changes.list(i))) entries.push_back(e);
  }
  // 1.9.10 counts as removed although its definition still gives it a value, because the
  // comparison covers only the base and incremental policies.
  EXPECT_THAT(entries, ElementsAre("1:1.9.1", "2:1.9.5", "3:1.9.10"));
  EXPECT_EQ(Get("1.9.1")->value.number(), 1u);
  uint32_t source = 0;
  Get("1.9.4", &source);
  EXPECT_EQ(source, kSourceIncremental);
}

TEST_F(PolicyStoreTest, InstallBaseDropsDefinitionFilesItCoversWhole) {
  PolicyStoreExclusiveHold hold(&store_);
  ASSERT_TRUE(store_.addDefinitionFile(SetFromText("{5 {1:Integer = 1} {2:Integer = 2}}"), u"b.qpf"));
  ASSERT_EQ(store_.definitions().count(), 2u);
  // A definition file is dropped only when the base holds every one of its variables, and here 5.2
  // is absent.
  store_.installBase(SetFromText("{5 {1:Integer = 1}}"), nullptr);
  EXPECT_EQ(store_.definitions().count(), 2u);  // 5.2 is not in the base
  // Coverage goes by identifier alone: 5.2 is 3 in the base and 2 in the file, and the file is
  // dropped all the same.
  store_.installBase(SetFromText("{5 {1:Integer = 1} {2:Integer = 3}}"), nullptr);
  ASSERT_EQ(store_.definitions().count(), 1u);
  EXPECT_EQ(store_.definitions().at(0).name.toUtf8(), "test.qpf");
}

TEST_F(PolicyStoreTest, InstallIncrementalKeepsWhatValidates) {
  ChangeListBuilder changes;
  bool all_kept;
  {
    PolicyStoreExclusiveHold hold(&store_);
    // Entries that fail validation are left out one by one, and the rest are installed. This
    // differs from setVariables, where one bad node undoes the batch.
    all_kept = store_.installIncremental(
        SetFromText("{1.9 {1:Integer = 7} {3:Integer = 9} {66:Integer = 1} {2:Counter = 5}}"),
        &changes);
  }
  EXPECT_FALSE(all_kept);  // 1.9.3 is final, 1.9.66 has no definition
  ASSERT_EQ(changes.listCount(), 1u);
  // 1.9.2 holds its definition's value: no change to the effective (base and incremental) view
  // is 2 "added" entries, since neither existed there before.
  EXPECT_THAT(Entries(changes.list(0)), ElementsAre("2:1.9.1", "2:1.9.2"));
  PolicyStoreSharedHold hold(&store_);
  EXPECT_EQ(store_.incrementalSet().count(), 2u);
}

TEST_F(PolicyStoreTest, FindIdWalksTheSortedIdentifiers) {
  ASSERT_EQ(Set("{1.9.11.1:Integer = 5}"), PSR_OK);
  // The hold lasts to the end of the test, so it covers each read through the identifier pointers
  // that findId returns.
  PolicyStoreSharedHold hold(&store_);
  const PolicyOid* id = store_.findId(Oid("1.9.2"), true);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->text(), "1.9.2");
  // With true an exact match is returned; with false the search goes on to the next identifier.
  // From 1.9.2 that gives 1.9.2 and then 1.9.3.
  id = store_.findId(Oid("1.9.2"), false);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->text(), "1.9.3");
  id = store_.findId(Oid("1.9.10"), false);
  EXPECT_STREQ(id->text(), "1.9.11.1");  // held by the definitions and the incremental set once
  id = store_.findId(Oid("1.9.11.1"), false);
  EXPECT_STREQ(id->text(), "1.9.11.2");
  // No variable is called 1, so even with true the answer is the first identifier below it.
  id = store_.findId(Oid("1"), true);
  EXPECT_STREQ(id->text(), "1.9.1");
  EXPECT_EQ(store_.findId(Oid("1.9.11.2"), false), nullptr);
  EXPECT_EQ(store_.findId(Oid("2"), true), nullptr);
  // The wildcard arc matches the 9, so the search lands on 1.9.4.
  id = store_.findId(Oid("1.*.4"), true);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id->text(), "1.9.4");
}

TEST(PolicySetTest, RemoveTakesTheSubtreeAndNeverTheRoot) {
  PolicySet set = SetFromText("{1 {2:Integer=1} {2.3:Integer=2} {2.3.4:Integer=3} {5:Integer=4}}");
  ASSERT_EQ(set.count(), 4u);
  // An empty identifier names the root, and removing it does nothing instead of emptying the set.
  EXPECT_EQ(set.remove(PolicyOid()), 0u);
  EXPECT_EQ(set.count(), 4u);
  std::vector<std::string> removed;
  // The callback is given each removed identifier, the parent before those below it.
  EXPECT_EQ(set.remove(Oid("1.2"), [&](const PolicyOid& oid) { removed.push_back(oid.text()); }),
            3u);
  EXPECT_EQ(removed, (std::vector<std::string>{"1.2", "1.2.3", "1.2.3.4"}));
  EXPECT_EQ(set.count(), 1u);
  EXPECT_EQ(set.root().childCount(), 1u);
  EXPECT_EQ(set.root().child(0)->childCount(), 1u);  // only 5 is left below 1
  EXPECT_EQ(set.remove(Oid("1.5")), 1u);
  // Removing the last variable below 1 also takes away the trie node for 1, which held no variable
  // itself.
  EXPECT_EQ(set.root().childCount(), 0u);
}

TEST(PolicySetTest, EnumeratesInIdentifierOrderAndReplacesDuplicates) {
  PolicySet set;
  // Six inserts leave five variables, since the second 1.2 replaces the first and its value 5 is
  // the one listed.
  for (const char* text : {"{3:Integer=1}", "{1.10:Integer=2}", "{1.2:Integer=3}", "{1:Integer=4}",
                           "{1.2:Integer=5}", "{4294967294:Integer=6}"}) {
    ASSERT_TRUE(set.insert(NodeFromText(text)));
  }
  EXPECT_EQ(set.count(), 5u);
  std::vector<std::string> order;
  set.forEach([&](const PolicyNode& e) {
    order.push_back(std::string(e.oid.text()) + "=" + std::to_string(e.value.number()));
    return true;
  });
  // Arcs compare as numbers, so 1.2 comes before 1.10, and a parent comes before its children.
  // 4294967294 is the highest plain arc, as the next number stands for the wildcard.
  EXPECT_EQ(order, (std::vector<std::string>{"1=4", "1.2=5", "1.10=2", "3=1", "4294967294=6"}));
  PolicyNode empty;
  empty.make(kNodeValue);
  // A node without an identifier is refused.
  EXPECT_FALSE(set.insert(std::move(empty)));
}

TEST(PolicyChangeListTest, WireLayout) {
  PolicyChangeList list;
  // An empty list is only its header, a 4-byte sequence and a 2-byte count.
  EXPECT_EQ(list.size(), 6u);
  ASSERT_TRUE(list.add(kChangeValue, Oid("1.3")));
  ASSERT_TRUE(list.add(kChangeRemoved, Oid("4294967295")));
  list.setSequence(0x01020304);
  // Numbers are little-endian, so the sequence 0x01020304 starts with the byte 4. An entry is a
  // 2-byte kind, a 2-byte arc count and 4 bytes per arc. That makes 12 bytes for 1.3 and 8 for the
  // single arc, 26 with the header.
  const uint8_t expected[] = {4, 3, 2, 1, 2, 0,                          // sequence, count
                              1, 0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0,        // kind 1, 1.3
                              3, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};       // kind 3, one arc
  ASSERT_EQ(list.size(), sizeof(expected));
  EXPECT_EQ(std::vector<uint8_t>(list.data(), list.data() + list.size()),
            std::vector<uint8_t>(expected, expected + sizeof(expected)));
  PolicyChangeList read;
  ASSERT_TRUE(read.decode(expected, sizeof(expected)));
  // The arc 4294967295 is the wildcard and prints as a star.
  EXPECT_THAT(Entries(read), ElementsAre("1:1.3", "3:*"));
  // The length must match the entries exactly: one byte short, one byte over, and a buffer smaller
  // than the header are all refused.
  EXPECT_FALSE(read.decode(expected, sizeof(expected) - 1));
  uint8_t extra[sizeof(expected) + 1] = {};
  std::copy(expected, expected + sizeof(expected), extra);
  EXPECT_FALSE(read.decode(extra, sizeof(extra)));
  EXPECT_FALSE(read.decode(expected, 5));
}

TEST(PolicyChangeListTest, BuilderStartsANewListAt65535Entries) {
  ChangeListBuilder builder;
  PolicyOid oid = Oid("1");
  // Adds 65537 entries. The count field has 16 bits, so the first list is full at 65535 and the
  // other two go into a second list.
  for (size_t i = 0; i < kMaxChangeEntries + 2; ++i) ASSERT_TRUE(builder.add(kChangeValue, oid));
  ASSERT_EQ(builder.listCount(), 2u);
  EXPECT_EQ(builder.list(0).count(), kMaxChangeEntries);
  EXPECT_EQ(builder.list(1).count(), 2u);
  // An entry with one arc takes 8 bytes, 2 for the kind, 2 for the arc count and 4 for the arc.
  EXPECT_EQ(builder.list(0).size(), 6u + 8u * kMaxChangeEntries);
}

TEST(PolicyStoreLevel, SetsAndGetsStopAboveThePassiveLevel) {
  // Turns a bug check into a C++ exception, so the test can catch the stop and read its code and
  // parameters.
  platform::kernel::ScopedBugCheckThrows throws;
  PolicyStore store;
  store.setIncrementalFileState(PSR_OK);
  platform::kernel::KIRQL old;
  // APC_LEVEL is the first level above passive, so this is the smallest raise that must be
  // refused.
  platform::kernel::KeRaiseIrql(platform::kernel::APC_LEVEL, &old);
  try {
    store.setVariable(DeleteRequest("1"), false, nullptr);
    ADD_FAILURE() << "no stop";
  } catch (const platform::kernel::KernelBugCheck& stop) {
    EXPECT_EQ(stop.code, platform::kernel::FILE_SYSTEM);
    // The first parameter tells which store call stopped, here the setting of a single variable.
    EXPECT_EQ(stop.parameters[0], platform::kernel::kSiteStoreSetOne);
  }
  // Placed after the try block so that the level is restored whether or not the set stopped.
  // Otherwise later tests on this thread would run at the raised level.
  platform::kernel::KeLowerIrql(old);
}

}  // namespace
}  // namespace policy
