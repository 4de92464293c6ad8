// No local user can starve, freeze or crash msgbroker or policydrv: for each flood of the table,
// run by an unprivileged user against the real daemons (which run under an address-space limit),
// root and a second ordinary user still get their normal work done, during the flood and after
// it, the daemons stay up, and their memory comes back once the flooding user is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/bounds/floods.h"
#include "tests/support/temp_root.h"

namespace bounds_test {
namespace {

using Clock = std::chrono::steady_clock;

class Bounds : public ::testing::TestWithParam<size_t> {};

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
  Daemon broker, store;
  SystemModule system;
  if (flood.needs_broker) {
    ASSERT_TRUE(StartBroker(&broker));
    ASSERT_TRUE(system.Register());
  }
  if (flood.needs_store) {
    ASSERT_TRUE(PreparePolicyStore());
    ASSERT_TRUE(StartPolicyStore(&store));
  }
  ExpectOthersServed(flood, &system, "before the flood");
  const uint64_t broker_base = broker.RssKb();
  const uint64_t store_base = store.RssKb();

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
  ExpectOthersServed(flood, &system, "during the flood");
  const uint64_t broker_peak = broker.PeakRssKb();
  const uint64_t store_peak = store.PeakRssKb();

  EXPECT_EQ(running.Release(), 0) << "what the flood saw after its release";
  if (flood.needs_broker) {
    ASSERT_TRUE(broker.Alive()) << "msgbroker ended";
  }
  if (flood.needs_store) {
    ASSERT_TRUE(store.Alive()) << "policydrv ended";
  }
  ExpectOthersServed(flood, &system, "after the flood");
  constexpr uint64_t kSlackKb = 160 * 1024;
  if (flood.needs_broker) {
    EXPECT_TRUE(MemoryComesBack(broker, broker_base, kSlackKb));
  }
  if (flood.needs_store) {
    EXPECT_TRUE(MemoryComesBack(store, store_base, kSlackKb));
  }
  std::printf("%s: report \"%s\"; peak resident KiB: msgbroker %llu, policydrv %llu\n", flood.name,
              report.c_str(), static_cast<unsigned long long>(broker_peak),
              static_cast<unsigned long long>(store_peak));
}

INSTANTIATE_TEST_SUITE_P(Floods, Bounds, ::testing::Range<size_t>(0, FloodTable().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(FloodTable()[info.param].name);
                         });

}  // namespace
}  // namespace bounds_test
