// No local user can starve, freeze or crash msgbroker or policydrv: for each flood of the table,
// run by an unprivileged user against the real daemons (which run under an address-space limit),
// root and a second ordinary user still get their normal work done, during the flood and after
// it, the daemons stay up, and their memory comes back once the flooding user is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/bounded_log.h"
#include "tests/bounds/floods.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace bounds_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLogPollStep{50};

class Bounds : public ::testing::TestWithParam<size_t> {};

// Root's and the second user's work through the management agent; the time root's took, in ms.
int64_t ExpectAgentServes(const char* when) {
  SCOPED_TRACE(when);
  const auto start = Clock::now();
  EXPECT_EQ(AgentWork("0", true), "");
  const int64_t root_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(RunAs(kSecondUser, [] { return AgentWork("65533", true); }), "");
  EXPECT_EQ(RootPostsToTheAgentWindow(), "");
  int64_t notice_ms = 0;
  EXPECT_EQ(RootHearsAChange(&notice_ms), "");
  std::printf("%s: root's policy read and alert %lld ms, root's change notice %lld ms\n", when,
              static_cast<long long>(root_ms), static_cast<long long>(notice_ms));
  return root_ms;
}

void ExpectOthersServed(const FloodCase& flood, SystemModule* system, const char* when) {
  SCOPED_TRACE(when);
  if (flood.needs_broker) {
    EXPECT_EQ(BrokerWork("0"), "");
    EXPECT_EQ(RunAs(kSecondUser, [] { return BrokerWork("65533"); }), "");
    EXPECT_EQ(system->RootPostsAndReads(), "");
    EXPECT_EQ(RunAs(kSecondUser, [] { return PostToSystemModule("65533", 1024, 0x11); }), "");
  }
  if (flood.needs_store) {
    EXPECT_EQ(DeviceWork(), "");
    EXPECT_EQ(RunAs(kSecondUser, [] { return DeviceWork(); }), "");
  }
  if (flood.needs_agent) ExpectAgentServes(when);
}

// Polls (a minute at most) until the daemon's resident size is back within `slack_kb` of `base`.
bool MemoryComesBack(Daemon& daemon, uint64_t base_kb, uint64_t slack_kb) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < deadline) {
    if (daemon.RssKb() <= base_kb + slack_kb) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_P(Bounds, FloodLeavesRootAndOtherUsersServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
  const FloodCase& flood = FloodTable()[GetParam()];
  testing_support::TempMachineRoot root;
  Daemon broker, store, agent;
  SystemModule system;
  const std::string gate = root.path() + "/gate";
  if (flood.needs_broker) {
    ASSERT_TRUE(StartBroker(&broker));
    ASSERT_TRUE(system.Register());
  }
  if (flood.needs_store) {
    ASSERT_TRUE(PreparePolicyStore());
    ASSERT_TRUE(StartPolicyStore(&store));
  }
  if (flood.needs_agent) {
    std::ofstream(gate) << "open";
    ASSERT_TRUE(PrepareAgent(gate));
    ASSERT_TRUE(StartAgent(&agent));
  }
  ExpectOthersServed(flood, &system, "before the flood");
  const uint64_t broker_base = broker.RssKb();
  const uint64_t store_base = store.RssKb();
  const uint64_t agent_base = agent.RssKb();
  if (flood.needs_agent) {
    // What was sent before is forwarded before the extension may hold anything up.
    EXPECT_TRUE(testing_support::PollUntil([] { return ForwardedFrom("0") >= 1; }, kLogPollStep));
  }
  if (flood.root_writes) {
    ASSERT_EQ(flood.root_writes(), "");
  }
  if (flood.hold_forwarder) std::filesystem::remove(gate);

  RunningFlood running;
  std::string report;
  ASSERT_TRUE(running.Start(flood.flood, &report)) << report;
  EXPECT_EQ(flood.check(report), "") << report;
  if (flood.needs_broker) {
    EXPECT_TRUE(broker.Alive());
  }
  if (flood.needs_store) {
    EXPECT_TRUE(store.Alive());
  }
  if (flood.needs_agent) {
    EXPECT_TRUE(agent.Alive());
  }
  ExpectOthersServed(flood, &system, "during the flood");
  const uint64_t broker_peak = broker.PeakRssKb();
  const uint64_t store_peak = store.PeakRssKb();
  const uint64_t agent_peak = agent.PeakRssKb();
  if (flood.hold_forwarder) {
    // Root's and the other user's alerts sent during the flood were kept in their own shares of
    // the handler's queue: once the extension lets go, they reach it.
    std::ofstream(gate) << "open";
    EXPECT_TRUE(testing_support::PollUntil(
        [] { return ForwardedFrom("0") >= 2 && ForwardedFrom("65533") >= 2; }, kLogPollStep))
        << "root " << ForwardedFrom("0") << ", second user " << ForwardedFrom("65533");
  }

  EXPECT_EQ(running.Release(), 0) << "what the flood saw after its release";
  if (flood.needs_broker) {
    ASSERT_TRUE(broker.Alive()) << "msgbroker ended";
  }
  if (flood.needs_store) {
    ASSERT_TRUE(store.Alive()) << "policydrv ended";
  }
  if (flood.needs_agent) {
    ASSERT_TRUE(agent.Alive()) << "mgmtagent ended";
  }
  ExpectOthersServed(flood, &system, "after the flood");
  if (flood.root_history) {
    EXPECT_EQ(flood.root_history(), "");
  }
  constexpr uint64_t kSlackKb = 160 * 1024;
  if (flood.needs_broker) {
    EXPECT_TRUE(MemoryComesBack(broker, broker_base, kSlackKb));
  }
  if (flood.needs_store) {
    EXPECT_TRUE(MemoryComesBack(store, store_base, kSlackKb));
  }
  if (flood.needs_agent) {
    EXPECT_TRUE(MemoryComesBack(agent, agent_base, kSlackKb));
    // The logs stayed within their bound.
    EXPECT_LE(LargestAgentLog(), platform::kLogFileCap);
  }
  std::printf("%s: report \"%s\"; peak resident KiB: msgbroker %llu, policydrv %llu, "
              "mgmtagent %llu (idle %llu)\n",
              flood.name, report.c_str(), static_cast<unsigned long long>(broker_peak),
              static_cast<unsigned long long>(store_peak),
              static_cast<unsigned long long>(agent_peak),
              static_cast<unsigned long long>(agent_base));
}

INSTANTIATE_TEST_SUITE_P(Floods, Bounds, ::testing::Range<size_t>(0, FloodTable().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(FloodTable()[info.param].name);
                         });

}  // namespace
}  // namespace bounds_test
