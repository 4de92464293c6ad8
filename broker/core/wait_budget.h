// Timing helpers shared by the broker's waits. Internal to the broker core.
#ifndef BROKER_CORE_WAIT_BUDGET_H_
#define BROKER_CORE_WAIT_BUDGET_H_

#include <chrono>
#include <cstdint>

#include "broker/agentmsg/agentmsg.h"

namespace broker {

using BrokerClock = std::chrono::steady_clock;

// Whole milliseconds since start, truncated.
inline std::int64_t ElapsedMs(BrokerClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(BrokerClock::now() - start).count();
}

// Timeouts are -1 (no limit) or a count of milliseconds. Any other negative value is taken as 0,
// an immediate timeout, rather than as a wait of some 49 days.
inline std::int32_t NormalizeTimeout(std::int32_t timeoutMs) {
  return timeoutMs < 0 && timeoutMs != kInfiniteTimeout ? 0 : timeoutMs;
}

// Charges the time spent since start against *budgetMs. A budget of -1 stays -1. Otherwise the
// time is subtracted when it is less than the budget; else the budget becomes 0 and false is
// returned (the budget is used up).
inline bool ChargeBudget(BrokerClock::time_point start, std::int32_t* budgetMs) {
  if (*budgetMs == kInfiniteTimeout) return true;
  const std::int64_t spent = ElapsedMs(start);
  if (spent < *budgetMs) {
    *budgetMs -= static_cast<std::int32_t>(spent);
    return true;
  }
  *budgetMs = 0;
  return false;
}

}  // namespace broker

#endif  // BROKER_CORE_WAIT_BUDGET_H_
