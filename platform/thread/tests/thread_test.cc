/*
 * Drives the thread functions with real threads and checks what a caller can observe: ids, exit
 * codes, suspension, handle lifetime and bad input. Events act as gates that hold a thread at a
 * known point, so the checks made meanwhile do not depend on timing. Waits that should succeed get
 * the long kPatienceMs limit, while a zero or 30 ms wait asks what is true right now. Thread
 * bodies capture test locals by reference, so a test must see its thread past their last use
 * before it returns.
 */
#include "platform/thread/thread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/base.h"

namespace platform {
namespace {

// How long a test waits for a state it expects: generous, so a loaded machine does not fail it.
constexpr uint32_t kPatienceMs = 60000;

// Hands the parameter back as the exit code, which shows that both travel unchanged: pointer value
// 42 comes out as code 42.
uint32_t ReturnParameter(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(Threads, ExitCodeAndWaitingOnTheHandle) {
  uint32_t tid = 0;
  HANDLE t = CreateThread(ReturnParameter, reinterpret_cast<void*>(uintptr_t{42}), 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  // An ended thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(t));
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  uint32_t tid = 0;
  HANDLE t = CreateThread(
      [&]() -> uint32_t {
        ran = true;
        return 7;
      },
      CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);  // the id exists before it runs
  // The short wait must time out: the handle is not signalled while the suspend count is still 1.
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  // The handle still reaches the record after the thread has ended; its count is already 0, so
  // nothing changes.
  EXPECT_EQ(ResumeThread(t), 0u);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
}

TEST(Threads, StillActiveWhileRunningAndIdsMatch) {
  HANDLE gate = CreateEvent(true, false);
  std::atomic<uint32_t> inner_id{0};
  HANDLE t = CreateThread([&]() -> uint32_t {
    inner_id = GetCurrentThreadId();
    // The closed gate keeps the thread alive, so the STILL_ACTIVE check below cannot race with its
    // end.
    WaitForSingleObject(gate, INFINITE);
    return 0;
  });
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
  EXPECT_EQ(inner_id.load(), GetThreadId(t));
  EXPECT_NE(inner_id.load(), GetCurrentThreadId());
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  CloseHandle(t);
  CloseHandle(gate);
}

TEST(Threads, ClosingTheHandleDoesNotStopTheThread) {
  HANDLE done = CreateEvent(true, false);
  HANDLE gate = CreateEvent(true, false);
  HANDLE t = CreateThread([&]() -> uint32_t {
    WaitForSingleObject(gate, INFINITE);
    SetEvent(done);
    return 0;
  });
  CloseHandle(t);
  // The gate opens only after the handle is closed, so a signalled done proves that the thread ran
  // on without it.
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(done, kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(done);
  CloseHandle(gate);
}

TEST(Threads, WaitForAnyOfSeveralThreads) {
  HANDLE gate = CreateEvent(true, false);
  HANDLE slow = CreateThread([&]() -> uint32_t {
    WaitForSingleObject(gate, INFINITE);
    return 1;
  });
  HANDLE fast = CreateThread([]() -> uint32_t { return 2; });
  HANDLE hs[2] = {slow, fast};
  // Only the second thread can end while the gate is closed, so the result must be index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, false, kPatienceMs), WAIT_OBJECT_0 + 1);
  SetEvent(gate);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, true, kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(slow);
  CloseHandle(fast);
  CloseHandle(gate);
}

TEST(Threads, MutexHeldAtThreadEndIsAbandonedWhenTheHandleSignals) {
  HANDLE m = CreateMutex(false);
  // The thread takes the mutex and ends without releasing it.
  HANDLE t = CreateThread([&]() -> uint32_t { return WaitForSingleObject(m, 0); });
  ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
  // No grace period: the abandonment is visible as soon as the thread is seen to end.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  // An abandoned wait still grants ownership, so this thread has to release the mutex.
  ReleaseMutex(m);
  CloseHandle(t);
  CloseHandle(m);
}

TEST(Threads, BadArgumentsAndHandles) {
  // The cast selects the overload that takes a plain routine and a parameter.
  EXPECT_EQ(CreateThread(static_cast<LPTHREAD_START_ROUTINE>(nullptr), nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateThread([]() -> uint32_t { return 0; }, 0x1000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A valid handle of another kind must be refused just like a bad one.
  HANDLE ev = CreateEvent(true, false);
  uint32_t code = 0;
  EXPECT_FALSE(GetExitCodeThread(ev, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ResumeThread(ev), 0xFFFFFFFFu);
  EXPECT_EQ(GetThreadId(ev), 0u);
  CloseHandle(ev);
}

TEST(Threads, LargeStackHintIsHonoured) {
  HANDLE t = CreateThread(
      []() -> uint32_t {
        // The array needs 4 MB of stack; volatile keeps the writes to both ends, and 1 + 2 gives
        // exit code 3.
        volatile char big[4 * 1024 * 1024];
        big[0] = 1;
        big[sizeof(big) - 1] = 2;
        return big[0] + big[sizeof(big) - 1];
      },
      0, nullptr, 32 * 1024 * 1024);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kPatienceMs), WAIT_OBJECT_0);
  uint32_t code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 3u);
  CloseHandle(t);
}

}  // namespace
}  // namespace platform
