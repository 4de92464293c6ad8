// Sets and nodes written as policy text, and a change sink that records what it is given.
#ifndef DRIVER_POLICY_STORE_TESTS_STORE_TEST_SUPPORT_H_
#define DRIVER_POLICY_STORE_TESTS_STORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/policy/store/policy_store.h"
#include "driver/policy/text/policy_text_parser.h"

namespace policy {
namespace testing_store {

// Test helpers that turn policy text into sets and nodes through parsePolicyText, and turn change
// lists back into strings that a test can compare. Checks use EXPECT, which records a failure and
// carries on, so each helper still returns something after bad input. RecordingSink runs every
// list it receives through Entries and keeps the result under its mutex.
inline PolicySet SetFromText(std::string_view text) {
  ParseOutput out = parsePolicyText(text, nullptr, 1);
  EXPECT_EQ(out.error, kTextOk) << text << " line " << out.line;
  PolicySet set;
  for (PolicyNode& node : out.variables) EXPECT_TRUE(set.insert(std::move(node)));
  return set;
}

// The one variable of `text`.
inline PolicyNode NodeFromText(std::string_view text) {
  ParseOutput out = parsePolicyText(text, nullptr, 1);
  EXPECT_EQ(out.error, kTextOk) << text;
  EXPECT_EQ(out.variables.size(), 1u) << text;
  // A parse error leaves the list empty and the EXPECTs above do not stop the function, so
  // indexing without this check would read past the end.
  if (out.variables.empty()) return PolicyNode();
  return std::move(out.variables[0]);
}

inline PolicyOid Oid(const char* text) {
  PolicyOid oid;
  EXPECT_TRUE(oid.parseText(text)) << text;
  return oid;
}

inline PolicyNode DeleteRequest(const char* oid) {
  PolicyNode node;
  node.make(kNodeValue);
  node.oid = Oid(oid);
  // The node names its variable but carries no number or bytes, only the undefined type.
  node.value.make(kTypeUndefined);
  return node;
}

// One change entry as text: "1:1.3.6".
inline std::vector<std::string> Entries(const PolicyChangeList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count(); ++i) {
    PolicyOid oid;
    EXPECT_TRUE(list.oidAt(i, &oid));
    out.push_back(std::to_string(list.kindAt(i)) + ":" + oid.text());
  }
  return out;
}

class RecordingSink : public PolicyChangeSink {
 public:
  bool hasClientQueues() override { return queues; }
  void queueChangeList(const PolicyChangeList& list, const void* originator) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Rendered during the call, so the record does not depend on `list` afterwards.
    std::vector<std::string> entries = Entries(list);
    lists.push_back(entries);
    originators.push_back(originator);
  }
  // Flattens the batches in arrival order: {a, b} then {c} gives a, b, c.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
  }

  bool queues = true;
  std::vector<std::vector<std::string>> lists;
  // Entry i belongs to lists[i], as both grow in the same locked call.
  std::vector<const void*> originators;

 private:
  std::mutex mutex_;
};

}  // namespace testing_store
}  // namespace policy

#endif  // DRIVER_POLICY_STORE_TESTS_STORE_TEST_SUPPORT_H_
