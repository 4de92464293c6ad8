// Loading a signed base policy of about 1.6 MB and 100,000 values: read, verify, parse and install.
//
// Figures, all taken in the same run:
// - MB/s: the load (read, verify, parse, install, and the free of the base it replaces), warm: the
//   memory the store kept from the base dropped by the previous load is there to reuse (loads
//   that follow one another).
// - floor_MB/s: reading the same file and its SHA-1, which every load of it must do.
// - ratio: MB/s over floor_MB/s.
// - cold_MB/s, cold_ratio: the same load with the kept memory given back before it, untimed, as
//   the driver does once the store has been idle (the first load after start or after idle).
// - bytes/value: heap held by the store per value of the installed base (the set, its trie, the
//   values and identifiers, with the allocators' own overhead), measured with nothing kept from
//   earlier sets.
// - kept_bytes/value: the memory of the dropped base that the store keeps for the next load, once
//   the base has been reloaded, per value.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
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

// Reads the whole file and hashes it; returns the seconds one pass takes (best of `passes`).
double FloorSeconds(const std::string& host_path, int passes) {
  double best = 1e9;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  for (int i = 0; i < passes; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::ifstream in(host_path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(host_path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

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
  const std::u16string_view path = u"\\DosDevices\\C:\\policy\\policy.bpf";

  // Memory: the heap the store holds once the base is installed and the file is closed.
  double bytes_per_value = 0;
  {
    PolicyStore store;
    releaseKeptPolicyMemory();  // an earlier run of this function leaves memory kept
    const size_t before = HeapInUse();
    size_t values = 0;
    {
      PolicyFile base;
      PolicySet set;
      if (loadPolicyFile(&base, &path, kModeBaseAtStart, &key, &set).result != 0) {
        state.SkipWithError("load failed");
        return;
      }
      values = set.count();
      store.lockExclusive();
      store.installBase(std::move(set), nullptr);
      store.unlock();
    }
    bytes_per_value = static_cast<double>(HeapInUse() - before) / static_cast<double>(values);
    store.teardown();
  }

  PolicyStore store;
  size_t count = 0;
  double load_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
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
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    load_seconds += took.count();
  }
  const size_t kept_bytes = keptPolicyMemoryBytes();

  // Cold: as many loads again, each after the kept memory went back.
  const int64_t cold_loads = std::max<int64_t>(state.iterations(), 5);
  double cold_seconds = 0;
  for (int64_t i = 0; i < cold_loads; ++i) {
    releaseKeptPolicyMemory();
    auto start = std::chrono::steady_clock::now();
    PolicyFile base;
    PolicySet set;
    if (loadPolicyFile(&base, &path, kModeBaseAtStart, &key, &set).result != 0) {
      state.SkipWithError("load failed");
      return;
    }
    store.lockExclusive();
    store.installBase(std::move(set), nullptr);
    store.unlock();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    cold_seconds += took.count();
  }

  const double mb = static_cast<double>(file.size()) / 1e6;
  const double load_rate = mb * static_cast<double>(state.iterations()) / load_seconds;
  const double cold_rate = mb * static_cast<double>(cold_loads) / cold_seconds;
  const double floor_rate = mb / FloorSeconds(dir + "/policy.bpf", 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(file.size()));
  state.counters["MB/s"] = load_rate;
  state.counters["floor_MB/s"] = floor_rate;
  state.counters["ratio"] = load_rate / floor_rate;
  state.counters["cold_MB/s"] = cold_rate;
  state.counters["cold_ratio"] = cold_rate / floor_rate;
  state.counters["bytes/value"] = bytes_per_value;
  state.counters["kept_bytes/value"] =
      static_cast<double>(kept_bytes) / static_cast<double>(count);
  state.counters["values"] = static_cast<double>(count);
  state.counters["file_MB"] = mb;
  store.teardown();
}
BENCHMARK(BM_LoadSignedBase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace policy

BENCHMARK_MAIN();
