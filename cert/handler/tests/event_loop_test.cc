// The event loop's passes: timeout order and cancelling, the wait cap, the round-robin handle
// array, unregistering, the fatal second registration and the Windows 9x session end.
#include "cert/handler/event_loop.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "platform/thread/thread.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

std::vector<std::string>* g_fired = nullptr;

void Record(void* context) { g_fired->push_back(static_cast<const char*>(context)); }
void Other(void* context) { g_fired->push_back(std::string("other:") + static_cast<const char*>(context)); }
void CountHandle(HANDLE, void* context) { ++*static_cast<int*>(context); }

struct Case {
  const char* name;
  std::function<void(EventLoop& loop, platform::ManualClock& clock)> run;
};

const Case kCases[] = {
    {"two timeouts due together fire in reverse order of registration",
     [](EventLoop& loop, platform::ManualClock& clock) {
       loop.RegisterTimeout(5, 0, &Record, const_cast<char*>("first"));
       loop.RegisterTimeout(4, 1000000, &Record, const_cast<char*>("second"));
       loop.RegisterTimeout(6, 0, &Record, const_cast<char*>("later"));
       EventLoop::Pass pass = loop.Prepare();
       EXPECT_EQ(pass.wait_ms, 5000u);
       EXPECT_TRUE(g_fired->empty());
       clock.Advance(5000);
       loop.Prepare();
       EXPECT_EQ(*g_fired, (std::vector<std::string>{"second", "first"}));
     }},
    {"cancel with callback 1 and context 1 cancels whatever they are",
     [](EventLoop& loop, platform::ManualClock& clock) {
       loop.RegisterTimeout(1, 0, &Record, const_cast<char*>("a"));
       loop.RegisterTimeout(1, 0, &Other, const_cast<char*>("b"));
       loop.CancelTimeouts(kAnyCallback, kAnyContext);
       EXPECT_EQ(loop.pending_timeouts(), 0u);
       clock.Advance(2000);
       EventLoop::Pass pass = loop.Prepare();
       EXPECT_TRUE(g_fired->empty());
       EXPECT_EQ(pass.wait_ms, kInfiniteWait);  // only the wake-up event is left
     }},
    {"one wildcard argument matches on the other",
     [](EventLoop& loop, platform::ManualClock& clock) {
       loop.RegisterTimeout(1, 0, &Record, const_cast<char*>("a"));
       loop.RegisterTimeout(1, 0, &Other, const_cast<char*>("b"));
       loop.RegisterTimeout(1, 0, &Record, const_cast<char*>("c"));
       loop.CancelTimeouts(&Record, kAnyContext);
       clock.Advance(1000);
       loop.Prepare();
       EXPECT_EQ(*g_fired, (std::vector<std::string>{"other:b"}));
     }},
    {"a timeout 3,000,000 seconds ahead waits 2,000,000,000 ms at a time",
     [](EventLoop& loop, platform::ManualClock& clock) {
       loop.RegisterTimeout(3000000, 0, &Record, const_cast<char*>("far"));
       EXPECT_EQ(loop.Prepare().wait_ms, kMaxWaitMs);
       clock.Advance(1000000ull * 1000);  // 1,000,000 s later: 2,000,000 s left, still capped
       EXPECT_EQ(loop.Prepare().wait_ms, kMaxWaitMs);
       clock.Advance(1000);
       EXPECT_EQ(loop.Prepare().wait_ms, 1999999000u);
     }},
    {"microseconds are normalised into seconds",
     [](EventLoop& loop, platform::ManualClock&) {
       loop.RegisterTimeout(1, 2500000, &Record, const_cast<char*>("x"));
       EXPECT_EQ(loop.Prepare().wait_ms, 3500u);
     }},
    {"with three live handles the first slot moves by one each pass",
     [](EventLoop& loop, platform::ManualClock&) {
       HANDLE a = CrhCreateEvent(), b = CrhCreateEvent();
       int count = 0;
       loop.RegisterEvent(a, &CountHandle, &count);
       loop.RegisterEvent(b, &CountHandle, &count);
       const HANDLE order[] = {loop.wake_event(), a, b};
       std::vector<HANDLE> firsts;
       for (int pass = 1; pass <= 4; ++pass) {
         EventLoop::Pass p = loop.Prepare();
         ASSERT_EQ(p.handles.size(), 3u);
         firsts.push_back(p.handles[0]);
         // Pass r puts registration j at slot (r + j) mod 3.
         for (size_t j = 0; j < 3; ++j) EXPECT_EQ(p.handles[(pass + j) % 3], order[j]);
       }
       EXPECT_NE(firsts[0], firsts[1]);
       EXPECT_NE(firsts[1], firsts[2]);
       EXPECT_EQ(firsts[0], firsts[3]);
       loop.UnregisterEvent(a);
       loop.UnregisterEvent(b);
       platform::CloseHandle(a);
       platform::CloseHandle(b);
     }},
    {"a signalled handle runs its registration; an unknown unregister changes nothing",
     [](EventLoop& loop, platform::ManualClock&) {
       HANDLE a = CrhCreateEvent();
       int count = 0;
       loop.RegisterEvent(a, &CountHandle, &count);
       loop.UnregisterEvent(reinterpret_cast<HANDLE>(uintptr_t{0x7777}));
       platform::SetEvent(a);
       EventLoop::Pass p = loop.Prepare();
       ASSERT_EQ(p.handles.size(), 2u);
       ASSERT_TRUE(loop.WaitAndServe(p));
       EXPECT_EQ(count, 1);
       loop.UnregisterEvent(a);
       EXPECT_EQ(loop.Prepare().handles.size(), 1u);
       platform::CloseHandle(a);
     }},
    {"a stopped loop does not wait; nothing to wait for ends the loop",
     [](EventLoop& loop, platform::ManualClock&) {
       loop.Stop();
       EXPECT_FALSE(loop.Prepare().wait);
       loop.set_running(true);
       loop.UnregisterEvent(loop.wake_event());
       EXPECT_FALSE(loop.Prepare().wait);
       loop.Run();  // returns: no registration, no timeout
     }},
    {"a timeout's callback may stop the loop",
     [](EventLoop& loop, platform::ManualClock& clock) {
       static EventLoop* current = nullptr;
       current = &loop;
       loop.RegisterTimeout(0, 0, [](void*) { current->Stop(); }, nullptr);
       clock.Advance(1);
       loop.Run();
       EXPECT_FALSE(loop.running());
     }},
};

class EventLoopTest : public ::testing::TestWithParam<Case> {};

TEST_P(EventLoopTest, Case) {
  testing_support::TempMachineRoot root;
  platform::ManualClock clock;
  platform::ScopedClockForTesting use(&clock);
  std::vector<std::string> fired;
  g_fired = &fired;
  EventLoop loop;
  ASSERT_TRUE(loop.Initialize());
  loop.set_running(true);
  GetParam().run(loop, clock);
  loop.Uninitialize();
  g_fired = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Passes, EventLoopTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "case" + std::to_string(info.index);
                         });

TEST(EventLoopDeathTest, SecondRegistrationOfAHandleEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EventLoop loop;
        loop.Initialize();
        loop.RegisterEvent(loop.wake_event(), [](HANDLE, void*) {}, nullptr);
      },
      ::testing::ExitedWithCode(1), "Event handle registered twice - this is not supposed to happen");
}

// WM_ENDSESSION (1, 0) for the loop's thread: on Windows 9x it leaves the service-process list
// and ends the loop; on NT it is only taken off the queue.
TEST(EventLoopSessionEnd, EndsTheLoopOnlyOn9x) {
  testing_support::TempMachineRoot root;
  for (bool nt : {true, false}) {
    SCOPED_TRACE(nt ? "NT" : "9x");
    platform::ScopedWindowsFlavor flavor(nt ? platform::WindowsFlavor::kNT4
                                            : platform::WindowsFlavor::kWin9x);
    if (!nt) {
      platform::HMODULE k = platform::LoadLibrary("KERNEL32.DLL");
      auto reg = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(
          platform::GetProcAddress(k, "RegisterServiceProcess"));
      ASSERT_NE(reg, nullptr);
      reg(0, 1);
      ASSERT_TRUE(platform::ServiceProcessRegistered());
    }
    EventLoop loop;
    ASSERT_TRUE(loop.Initialize());
    platform::MSG msg;
    platform::PeekMessageA(&msg, nullptr, 0, 0, platform::PM_NOREMOVE);  // makes the queue
    ASSERT_TRUE(platform::PostThreadMessageA(platform::GetCurrentThreadId(), platform::WM_ENDSESSION,
                                             1, 0));
    loop.set_running(true);
    EventLoop::Pass pass = loop.Prepare();
    ASSERT_TRUE(pass.wait);
    EXPECT_EQ(loop.WaitAndServe(pass), nt);
    EXPECT_FALSE(platform::ServiceProcessRegistered());
    if (nt) {  // the message was taken: the next look finds the queue empty
      EXPECT_FALSE(platform::PeekMessageA(&msg, nullptr, 0, 0, platform::PM_NOREMOVE));
    }
  }
}

}  // namespace
}  // namespace certkeeper
