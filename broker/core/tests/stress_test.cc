// Concurrent senders, posters, getters and unregistrations on one core; bounded to about a
// second. Run under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/core/broker_core.h"
#include "broker/core/tests/test_util.h"

namespace broker {
namespace {

using testing::MakeMessage;

bool Allowed(StatusCode r) {
  switch (r) {
    case AGENT_S_OK:
    case AGENT_E_TIMEOUT:
    case AGENT_E_NOT_FOUND:
    case AGENT_E_STOPPING:
    case AGENT_E_QUEUE_FULL:
    case AGENT_E_SENDER_UNKNOWN:
    case AGENT_E_UNKNOWN_NUMBER:
    case AGENT_E_INVALID_ARG:
    case AGENT_E_FAILED:  // a message its sender gave up between take and delivery
      return true;
    default:
      return false;
  }
}

TEST(BrokerCoreStress, SendGetCloseConcurrently) {
  BrokerCore core;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  std::atomic<bool> bad{false};
  std::atomic<long> replied{0};
  std::vector<std::thread> threads;
  std::vector<std::thread> senders;

  // Two recipients that come and go; each has two getters that answer what they take.
  for (int r = 0; r < 2; ++r) {
    const std::string oid = "recipient." + std::to_string(r);
    threads.emplace_back([&, oid] {
      while (std::chrono::steady_clock::now() < end) {
        ModuleHandle h;
        if (core.registerModule(oid, false, &h) != AGENT_S_OK) continue;
        std::vector<std::thread> getters;
        for (int g = 0; g < 2; ++g) {
          getters.emplace_back([&, h] {
            for (;;) {
              ReceivedMessage m;
              const StatusCode got = core.getCopy(h, &m, 50);
              if (got == AGENT_E_TIMEOUT) continue;
              if (!StatusSucceeded(got)) {
                if (!Allowed(got)) bad = true;
                return;
              }
              if (m.needsReply) {
                const StatusCode rr = core.reply(h, m.deliveryNumber,
                                                 static_cast<std::int32_t>(m.data.size()),
                                                 m.data.data(), AGENT_S_OK);
                if (!Allowed(rr)) bad = true;
                if (rr == AGENT_S_OK) ++replied;
              }
            }
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const StatusCode u = core.unregisterByHandle(h);
        if (u != AGENT_S_OK) bad = true;
        for (auto& t : getters) t.join();
      }
    });
  }

  // Senders and posters with short budgets.
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      ModuleHandle h;
      if (core.registerModule("sender." + std::to_string(s), false, &h) != AGENT_S_OK) {
        bad = true;
        return;
      }
      int i = 0;
      while (std::chrono::steady_clock::now() < end) {
        const std::string to = "recipient." + std::to_string(i % 2);
        const MessageId id = MakeMessageId(static_cast<std::uint32_t>(i % 3), 4, 0, 1);
        StatusCode r;
        if (i % 4 == 3) {
          r = core.post(h, MakeMessage(id, false, to, {1, 2}), 20);
        } else {
          auto m = MakeMessage(id, true, to, {static_cast<std::uint8_t>(i)});
          r = core.send(h, m, (i % 5 == 0) ? -1 : 30);
          if (r == AGENT_S_OK) {
            std::vector<std::uint8_t> data;
            StatusCode status;
            m->getResponse(&data, &status);
            if (data != std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}) bad = true;
          }
        }
        if (!Allowed(r)) bad = true;
        ++i;
      }
    });
  }

  for (auto& t : threads) t.join();
  // Senders without a time limit may still wait for a recipient that left for good; the
  // shutdown releases them.
  EXPECT_EQ(core.shutdown(), AGENT_S_OK);
  for (auto& t : senders) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GT(replied.load(), 0);
}

}  // namespace
}  // namespace broker
