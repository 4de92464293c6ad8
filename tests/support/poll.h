// Test support: waiting for a state that another thread or process brings about.
#ifndef TESTS_SUPPORT_POLL_H_
#define TESTS_SUPPORT_POLL_H_

#include <chrono>
#include <thread>

namespace testing_support {

// The longest a test waits for a state: generous, so that a loaded machine never fails a test
// that would pass given time.
inline constexpr std::chrono::minutes kPollDeadline{1};

// Calls `done` until it answers true or `deadline` has passed, sleeping `step` between calls.
// Returns the last answer, so a state reached just at the deadline still counts.
template <typename Done>
bool PollUntil(Done&& done, std::chrono::milliseconds step = std::chrono::milliseconds(1),
               std::chrono::steady_clock::duration deadline = kPollDeadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_POLL_H_
