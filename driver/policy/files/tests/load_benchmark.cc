// Loading a signed base policy of about 1 MB and 100,000 values: read, verify, parse and install.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/policy/files/policy_store_files.h"
#include "driver/policy/files/tests/test_signing.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"

namespace policy {
namespace {

std::string BigBody(int values) {
  std::string body = "8:version1\r\n1\r\n{1.3.6.1.4.1.7392.11.1\r\n";
  const int per_group = 100;
  for (int g = 0; g < values / per_group; ++g) {
    body.append(" {").append(std::to_string(g));
    for (int i = 0; i < per_group; ++i) {
      body.append("{").append(std::to_string(i)).append(":Integer=").append(std::to_string(g));
      body.append("}");
    }
    body.append("}\r\n");
  }
  body += "}\r\n";
  return body;
}

void BM_LoadSignedBase(benchmark::State& state) {
  testing_support::TempMachineRoot root;
  std::string dir;
  platform::files::MapPath("C:\\policy", &dir);
  std::filesystem::create_directories(dir);
  const std::string file = files::testing::MakeSigned(BigBody(100000));
  std::ofstream(dir + "/policy.bpf", std::ios::binary) << file;
  std::ofstream(dir + "/key.der", std::ios::binary) << files::testing::ReadFixture("dsa_public.der");

  PublicKeyObject key;
  if (loadPublicKey(&key, u"\\DosDevices\\C:\\policy\\key.der") != 0) {
    state.SkipWithError("no key");
    return;
  }
  PolicyStore store;
  const std::u16string_view path = u"\\DosDevices\\C:\\policy\\policy.bpf";
  size_t count = 0;
  for (auto _ : state) {
    PolicyFile base;
    PolicySet set;
    LoadResult r = loadPolicyFile(&base, &path, kModeBaseAtStart, &key, &set);
    if (r.result != 0) {
      state.SkipWithError("load failed");
      return;
    }
    count = set.count();
    store.lockExclusive();
    store.installBase(std::move(set), nullptr);
    store.unlock();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(file.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["values"] = static_cast<double>(count);
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  store.teardown();
}
BENCHMARK(BM_LoadSignedBase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace policy

BENCHMARK_MAIN();
