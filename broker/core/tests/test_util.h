// Helpers shared by the broker core tests.
#ifndef BROKER_CORE_TESTS_TEST_UTIL_H_
#define BROKER_CORE_TESTS_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/core/broker_message.h"

namespace broker::testing {

inline MessageRef MakeMessage(MessageId id, bool synchronous, const std::string& recipient = "r",
                              const std::vector<std::uint8_t>& data = {}) {
  MessageRef m;
  EXPECT_EQ(BrokerMessage::Create(id, synchronous, static_cast<std::int32_t>(data.size()),
                                  data.empty() ? nullptr : data.data(), recipient, &m),
            AGENT_S_OK);
  return m;
}

// Polls `condition` every millisecond for at most ~5 s; true once it holds. For waiting on
// other threads to reach a state, never for measuring time.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace broker::testing

#endif  // BROKER_CORE_TESTS_TEST_UTIL_H_
