// GET and SET throughput of the store core, in operations per second ("ops" column).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "driver/policy/store/policy_store.h"
#include "driver/policy/text/policy_text_parser.h"

namespace policy {
namespace {

// Must stay a multiple of 100, because DefinitionText writes only full groups of 100: with 1050
// the text would still end at group 9, while index 1049 would name 10.49.
constexpr int kVariables = 1000;

// Definitions 1.3.6.1.4.1.7392.11.<i / 100>.<i % 100>, Integers with a range.
std::string DefinitionText() {
  std::string text = "{1.3.6.1.4.1.7392.11";
  for (int group = 0; group < kVariables / 100; ++group) {
    text += " {" + std::to_string(group);
    for (int i = 0; i < 100; ++i) {
      text += " {" + std::to_string(i) + ":Integer = 0 (range:0:1000000)}";
    }
    text += "}";
  }
  return text + "}";
}

// Index 742 gives 1.3.6.1.4.1.7392.11.7.42, the same split into group and member that
// DefinitionText writes.
PolicyOid OidOf(int i) {
  PolicyOid oid;
  oid.parseText("1.3.6.1.4.1.7392.11." + std::to_string(i / 100) + "." + std::to_string(i % 100));
  return oid;
}

class StoreFixture {
 public:
  StoreFixture() {
    store.setIncrementalFileState(PSR_OK);
    ParseOutput out = parsePolicyText(DefinitionText(), nullptr, 1);
    PolicySet set;
    for (PolicyNode& node : out.variables) set.insert(std::move(node));
    store.lockExclusive();
    store.addDefinitionFile(std::move(set), u"bench.qpf");
    store.unlock();
    for (int i = 0; i < kVariables; ++i) oids.push_back(OidOf(i));
    // Half of the variables also hold an incremental value.
    for (int i = 0; i < kVariables; i += 2) set_value(i, 1);
  }

  // Builds a new node for each call, since setVariable receives it by move; that work is part of
  // what BM_StoreSet measures. Called without holding the store lock.
  int32_t set_value(int i, uint32_t value) {
    PolicyNode node;
    node.make(kNodeValue);
    node.oid.copyFrom(oids[static_cast<size_t>(i)]);
    node.value.make(kTypeInteger);
    node.value.setNumber(value);
    return store.setVariable(std::move(node), false, nullptr);
  }

  PolicyStore store;
  std::vector<PolicyOid> oids;
};

void BM_StoreGet(benchmark::State& state) {
  StoreFixture f;
  int i = 0;
  for (auto _ : state) {
    // Taken and dropped inside the timed loop, so the locking counts as part of each GET.
    f.store.lockShared();
    const PolicyNode* node = nullptr;
    uint32_t source = 0;
    int32_t result = f.store.getVariable(f.oids[static_cast<size_t>(i)], &node, &source);
    f.store.unlock();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(node);
    // 7 and 1000 share no factor, so the index runs 0, 7, ..., 994, 1 and reaches each variable
    // once before it returns to 0.
    i = (i + 7) % kVariables;
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreGet);

void BM_StoreSet(benchmark::State& state) {
  StoreFixture f;
  int i = 0;
  uint32_t value = 2;
  for (auto _ : state) {
    int32_t result = f.set_value(i, value);
    benchmark::DoNotOptimize(result);
    i = (i + 7) % kVariables;
    // The index is 0 again after 1000 sets, so each round writes a number the variables did not
    // hold before.
    if (i == 0) ++value;
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSet);

}  // namespace
}  // namespace policy

BENCHMARK_MAIN();
