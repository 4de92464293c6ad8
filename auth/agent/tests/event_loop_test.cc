// The main event loop: timeouts in order, cancellation, watched events, registration from other
// threads.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/event_loop.h"
#include "tests/support/poll.h"

namespace credwarden {
namespace {

// Due time decides the order, not the order of registration: "late" is registered first and runs
// last.
TEST(CredwardenEventLoop, TimeoutsRunInDueOrderAndCancelMatchesAnyWithOne) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  std::vector<std::string> ran;
  loop.RegisterTimeout(30, [&] { ran.push_back("late"); }, 7, 8);
  loop.RegisterTimeout(0, [&] { ran.push_back("first"); }, 7, 9);
  loop.RegisterTimeout(0, [&] { ran.push_back("second"); }, 5, 9);
  loop.RegisterTimeout(10, [&] { ran.push_back("cancelled"); }, 5, 6);
  // Removes both entries whose first number is 5, "second" and "cancelled". The two with 7 stay.
  loop.CancelTimeouts(5, 1);  // function 5, any context
  // Due after all the others, so they have had their turn before Run returns.
  loop.RegisterTimeout(60, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "late"}));
}

TEST(CredwardenEventLoop, EventsRegisteredFromAnotherThreadRunOnTheLoop) {
  EventLoop loop;
  platform::HANDLE event = platform::CreateEvent(false, false);
  std::atomic<int> runs{0};
  std::thread::id handler_thread;
  std::thread main([&] { loop.Run(); });
  ASSERT_TRUE(loop.RegisterEvent(event, [&](platform::HANDLE h) {
    EXPECT_EQ(h, event);
    // Written before the counter goes up, so the test thread may rely on it once it has seen the
    // count.
    handler_thread = std::this_thread::get_id();
    ++runs;
  }));
  platform::SetEvent(event);
  ASSERT_TRUE(testing_support::PollUntil([&] { return runs.load() == 1; }));
  loop.UnregisterEvent(event);
  platform::SetEvent(event);
  // This timeout is registered after the second signal, so once it has run the loop has been round
  // again without calling the removed handler.
  std::promise<void> passed;
  loop.RegisterTimeout(0, [&] { passed.set_value(); });
  passed.get_future().wait();
  EXPECT_EQ(runs.load(), 1);
  // Read before join, which resets the thread's id.
  const std::thread::id loop_thread = main.get_id();
  loop.Stop();
  main.join();
  EXPECT_EQ(handler_thread, loop_thread);
  platform::CloseHandle(event);
}

}  // namespace
}  // namespace credwarden
