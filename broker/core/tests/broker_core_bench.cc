// In-process throughput of the broker core: sends with reply and posts, 64-byte and 4 KiB data.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/core/broker_core.h"

namespace broker {
namespace {

// A registered module on its own thread that answers every sent message with its data.
class Responder {
 public:
  explicit Responder(BrokerCore& core) : core_(core) {
    core_.registerModule("bench.responder", false, &handle_);
    thread_ = std::thread([this] {
      for (;;) {
        ReceivedMessage m;
        const StatusCode r = core_.getCopy(handle_, &m, -1);
        if (!StatusSucceeded(r)) return;
        if (m.needsReply)
          core_.reply(handle_, m.deliveryNumber, static_cast<std::int32_t>(m.data.size()),
                      m.data.data(), AGENT_S_OK);
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Responder() {
    core_.unregisterByHandle(handle_);
    thread_.join();
  }
  std::atomic<long> received{0};

 private:
  BrokerCore& core_;
  ModuleHandle handle_ = 0;
  std::thread thread_;
};

void BM_SendWithReply(benchmark::State& state) {
  BrokerCore core;
  Responder responder(core);
  ModuleHandle client;
  core.registerModule("bench.client", false, &client);
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    MessageRef m;
    BrokerMessage::Create(0x24000001, true, static_cast<std::int32_t>(data.size()), data.data(),
                          "bench.responder", &m);
    const StatusCode r = core.send(client, m, 5000);
    if (!StatusSucceeded(r)) state.SkipWithError("send failed");
    std::vector<std::uint8_t> reply;
    StatusCode status;
    m->getResponse(&reply, &status);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendWithReply)->Arg(64)->Arg(4096)->UseRealTime();

void BM_Post(benchmark::State& state) {
  BrokerCore core;
  Responder responder(core);
  ModuleHandle client;
  core.registerModule("bench.client", false, &client);
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  long posted = 0;
  for (auto _ : state) {
    MessageRef m;
    BrokerMessage::Create(0x24000001, false, static_cast<std::int32_t>(data.size()), data.data(),
                          "bench.responder", &m);
    StatusCode r;
    // A full queue is back-pressure, not an error: let the responder catch up.
    while ((r = core.post(client, m, 5000)) == AGENT_E_QUEUE_FULL) std::this_thread::yield();
    if (!StatusSucceeded(r)) state.SkipWithError("post failed");
    ++posted;
  }
  // Count a post as done once the responder has taken it.
  while (responder.received.load() < posted) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Post)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace broker

BENCHMARK_MAIN();
