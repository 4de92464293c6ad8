// The daemons' peak resident size under each flood of the bounded-resources table, against the
// floor of the same daemons idle in the same run: counters peak_MiB and peak_to_idle per daemon.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/bounds/floods.h"
#include "tests/support/temp_root.h"

namespace bounds_test {
namespace {

void RunFlood(benchmark::State& state, const FloodCase& flood) {
  if (flood.needs_agent) {
    // The agent's rows measure time and memory in the test itself.
    state.SkipWithError("a row of the management agent");
    return;
  }
  for (auto _ : state) {
    testing_support::TempMachineRoot root;
    Daemon broker, store;
    SystemModule system;
    if ((flood.needs_broker && (!StartBroker(&broker) || !system.Register())) ||
        (flood.needs_store && (!PreparePolicyStore() || !StartPolicyStore(&store)))) {
      state.SkipWithError("a daemon did not start");
      return;
    }
    const double broker_idle = static_cast<double>(broker.PeakRssKb()) / 1024;
    const double store_idle = static_cast<double>(store.PeakRssKb()) / 1024;
    RunningFlood running;
    std::string report;
    if (!running.Start(flood.flood, &report)) {
      state.SkipWithError("the flood did not report");
      return;
    }
    const double broker_peak = static_cast<double>(broker.PeakRssKb()) / 1024;
    const double store_peak = static_cast<double>(store.PeakRssKb()) / 1024;
    running.Release();
    if (flood.needs_broker) {
      state.counters["msgbroker_peak_MiB"] = broker_peak;
      state.counters["msgbroker_peak_to_idle"] = broker_idle > 0 ? broker_peak / broker_idle : 0;
      state.counters["msgbroker_alive"] = broker.Alive() ? 1 : 0;
    }
    if (flood.needs_store) {
      state.counters["policydrv_peak_MiB"] = store_peak;
      state.counters["policydrv_peak_to_idle"] = store_idle > 0 ? store_peak / store_idle : 0;
      state.counters["policydrv_alive"] = store.Alive() ? 1 : 0;
    }
    std::printf("%s: %s\n", flood.name, report.c_str());
  }
}

}  // namespace
}  // namespace bounds_test

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bounds_bench: switching to other users needs root\n");
    return 0;
  }
  for (const auto& flood : bounds_test::FloodTable()) {
    benchmark::RegisterBenchmark(
        flood.name, [&flood](benchmark::State& state) { bounds_test::RunFlood(state, flood); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
