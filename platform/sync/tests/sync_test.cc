/*
 * Exercises the waits and the objects behind handles from three sides: threads of one process,
 * child processes, and a table of named objects that is damaged, exposed or full. Children are
 * this same binary started again, steered by two environment variables into RunChildRole, and
 * their exit code tells the parent which step failed. Parent and child share no handles after
 * exec, so they meet through object names, or through a marker file where the table itself is
 * locked. Tests that need a thread to be blocked first poll WaiterCountForTesting, and tests that
 * need a child to be ready wait on a named event it sets. Tests that use names set up a
 * TempMachineRoot before they create the first one.
 */
#include "platform/sync/sync.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/base.h"
#include "platform/sync/object_table.h"
#include "tests/support/temp_root.h"

namespace platform {
namespace {

using sync_internal::WaiterCountForTesting;

// How long a test waits for a state it expects: generous, so a loaded machine does not fail it.
constexpr uint32_t kPatienceMs = 60000;

// Reads the monotonic clock, so only differences between two calls mean anything. Cutting to whole
// milliseconds cannot make a full wait look short: a start at 10.9 and an end at 160.9 become 10
// and 160, still 150 apart.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls until `pred` holds, for at most a minute: a slow machine must not fail a test.
template <typename P>
bool Eventually(P pred, int limit_ms = 60000) {
  // The deadline is fixed once, so the time spent inside `pred` counts against the limit too.
  const int64_t end = NowMs() + limit_ms;
  while (!pred()) {
    // The clock is looked at only after `pred` has failed, so a condition that came true during
    // the last sleep still counts, even when the deadline passed meanwhile.
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts `n` threads that each wait on `ev` (patiently) and count a successful wait in `released`.
std::vector<std::thread> StartWaiters(HANDLE ev, int n, std::atomic<int>* released) {
  // The caller must join every returned thread before the vector is destroyed, because destroying
  // a joinable std::thread ends the process.
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // Both values are captured by copy because this function returns while the threads still run.
    // The counter behind `released` must therefore outlive the join.
    threads.emplace_back([ev, released] {
      const uint32_t r = WaitForSingleObject(ev, kPatienceMs);
      EXPECT_EQ(r, WAIT_OBJECT_0);
      if (r == WAIT_OBJECT_0) (*released)++;
    });
  }
  return threads;
}

// ---- Child processes ------------------------------------------------------------------------------
// Cross-process tests run this same binary again with --gtest_filter=SyncChild.Role and the role in
// the environment; the child runs the role and leaves with its exit code.

pid_t SpawnChild(const std::string& role, const std::string& arg = "") {
  // The exec that follows matters: it gives the child a fresh process image without inherited
  // handles, so whatever the child reaches it has opened by name.
  pid_t pid = fork();
  if (pid == 0) {
    // The child's test report would otherwise mix with the parent's on standard output. Standard
    // error stays connected, so failure messages written there remain visible.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    setenv("MV_SYNC_CHILD_ROLE", role.c_str(), 1);
    setenv("MV_SYNC_CHILD_ARG", arg.c_str(), 1);
    execl("/proc/self/exe", "sync_test", "--gtest_filter=SyncChild.Role", static_cast<char*>(nullptr));
    // Reached only when exec failed. Leaving with _exit keeps this copy of the parent from running
    // its exit handlers or going on with the parent's tests, and 127 is a code that no role
    // returns.
    _exit(127);
  }
  return pid;
}

// Reaps the child and folds its end into one number: 0 to 255 is an exit code, 1000 plus the
// signal number means it was killed (SIGKILL is 9, so 1009), and -1 means the wait itself failed.
// The ranges do not overlap, so a killed child cannot pass for one that returned a code.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Read, yield, write: without mutual exclusion, concurrent increments get lost.
bool AddOneInFile(const std::string& path) {
  // The first caller creates the file and reads nothing from it, which counts as 0, so it writes
  // 1.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return false;
  // Zero-filled and read one byte short of its size, so strtol always finds a terminator.
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
  long value = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  std::this_thread::yield();
  std::string text = std::to_string(value + 1);
  // Between the truncation and the write the file is empty. Another process reading at that point
  // would start again from 0, so a missing lock shows up as a large loss in the total.
  bool ok = ftruncate(fd, 0) == 0 &&
            pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Runs one role in the child and returns 0 for success or a different number for each checked
// step, so the parent's failed comparison names the step. Roles that must hold something never
// return: they pause until the parent kills them. An unknown role gives 99.
int RunChildRole(const std::string& role, const std::string& arg) {
  if (role == "hold_mutex") {
    // Takes the named mutex, says so, and sleeps until killed.
    HANDLE m = CreateMutex(false, arg.c_str());
    // Created rather than opened, so it does not matter whether parent or child gets here first.
    // It is manual-reset, so the signal is still there if the parent starts waiting later. For
    // "victim" the name is "victim.ready".
    HANDLE ready = CreateEvent(true, false, (arg + ".ready").c_str());
    if (m == nullptr || ready == nullptr) return 2;
    if (WaitForSingleObject(m, kPatienceMs) != WAIT_OBJECT_0) return 3;
    SetEvent(ready);
    // pause() returns after a handled signal, hence the loop. The process must stay alive here,
    // because ending would abandon the mutex before the parent has looked at it.
    for (;;) pause();
  }
  if (role == "own_mutex_initially") {
    HANDLE m = CreateMutex(true, arg.c_str());
    // The last error is read before the next Create call replaces it. ERROR_SUCCESS proves that
    // the mutex is new, which is the only case where the request for initial ownership counts.
    if (m == nullptr || GetLastError() != ERROR_SUCCESS) return 2;
    HANDLE ready = CreateEvent(true, false, (arg + ".ready").c_str());
    SetEvent(ready);
    for (;;) pause();
  }
  if (role == "wait_all") {
    // Waits for the mutex, event and semaphore of `arg` together, then reports what it saw.
    HANDLE h[3] = {OpenMutex((arg + ".m").c_str()), OpenEvent((arg + ".e").c_str()),
                   OpenSemaphore((arg + ".s").c_str())};
    // These are all opened and not created, so the parent must have created them before it started
    // this child.
    HANDLE waiting = OpenEvent((arg + ".waiting").c_str());
    if (h[0] == nullptr || h[1] == nullptr || h[2] == nullptr || waiting == nullptr) return 2;
    // Set just before the wait starts, because nothing can be set from inside it. The parent
    // therefore knows only that the wait is about to begin.
    SetEvent(waiting);
    uint32_t r = WaitForMultipleObjects(3, h, true, kPatienceMs);
    if (r != WAIT_OBJECT_0) return 3;
    // It holds the mutex now; give it back after saying so.
    HANDLE got = OpenEvent((arg + ".got").c_str());
    SetEvent(got);
    HANDLE release = OpenEvent((arg + ".release").c_str());
    if (WaitForSingleObject(release, kPatienceMs) != WAIT_OBJECT_0) return 4;
    // An explicit release is needed: ending while still the owner would make the parent's last
    // wait return WAIT_ABANDONED_0 instead of WAIT_OBJECT_0.
    if (!ReleaseMutex(h[0])) return 5;
    return 0;
  }
  if (role == "hold_table_lock") {
    // Dies inside the named-object table's lock.
    auto table = sync_internal::SharedTable::ForCurrentRoot();
    if (table == nullptr) return 2;
    table->Lock();
    // The marker is made after Lock() has returned, so its existence proves that the lock is held.
    // A plain file needs nothing from the table that is locked at this moment.
    int fd = open(arg.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    for (;;) pause();
  }
  if (role == "increment") {
    // Adds 1 to the number in the file `arg` 200 times, each under the named mutex "counter".
    HANDLE m = CreateMutex(false, "counter");
    HANDLE go = CreateEvent(true, false, "counter.go");
    if (m == nullptr || go == nullptr) return 2;
    // Holds the workers back until the parent opens the gate, so that their loops overlap and
    // compete for the mutex.
    if (WaitForSingleObject(go, kPatienceMs) != WAIT_OBJECT_0) return 3;
    for (int i = 0; i < 200; ++i) {
      if (WaitForSingleObject(m, kPatienceMs) != WAIT_OBJECT_0) return 4;
      if (!AddOneInFile(arg)) return 5;
      if (!ReleaseMutex(m)) return 6;
    }
    return 0;
  }
  if (role == "try_open") {
    // Clears any older error, so that the code checked below comes from the calls made here.
    SetLastError(0);
    HANDLE h = OpenEvent(arg.c_str());
    if (h != nullptr) return 10;
    // Opening and creating are tried separately: 10 means the name could be opened, 11 that it
    // could be created, and 12 that both failed but for another reason than denied access.
    HANDLE c = CreateEvent(true, false, arg.c_str());
    if (c != nullptr) return 11;
    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 12;
  }
  return 99;
}

// In an ordinary run the variable is absent and the test is skipped. In a child it leaves through
// _exit with the role's own code, before the test framework can replace that code with its own
// result.
TEST(SyncChild, Role) {
  const char* role = std::getenv("MV_SYNC_CHILD_ROLE");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of the cross-process tests";
  const char* arg = std::getenv("MV_SYNC_CHILD_ARG");
  if (std::string(role) == "try_open_unprivileged") {
    // The group is dropped first, because a process that has given up root can no longer change
    // its group. A failure exits with 20, which the parent cannot mistake for a result of the
    // role.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    _exit(RunChildRole("try_open", arg != nullptr ? arg : ""));
  }
  _exit(RunChildRole(role, arg != nullptr ? arg : ""));
}

// ---- Events -----------------------------------------------------------------------------------------

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE ev = CreateEvent(false, false);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> threads = StartWaiters(ev, 3, &released);
  // All three must be blocked before the first set. Otherwise the waiter counts checked after each
  // round could be wrong merely because a thread had started late.
  ASSERT_TRUE(Eventually([&] { return WaiterCountForTesting(ev) == 3; }));
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(Eventually([&] { return released.load() == round; }));
    // The set was used up by one waiter: the others still wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.load(), round);
    // After round 1 two threads must still be blocked, after round 2 one, and after round 3 none.
    EXPECT_EQ(WaiterCountForTesting(ev), static_cast<uint32_t>(3 - round));
  }
  for (auto& t : threads) t.join();
  // Three sets met three waiters, so no signal may be left over for this probe.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Events, ManualResetReleasesAllAndStaysSet) {
  HANDLE ev = CreateEvent(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> threads = StartWaiters(ev, 3, &released);
  ASSERT_TRUE(Eventually([&] { return WaiterCountForTesting(ev) == 3; }));
  SetEvent(ev);
  // A single set has to free all three threads. A thread left behind would run into its timeout
  // and fail the check inside StartWaiters.
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 3);
  // Two successful probes in a row show that a wait does not use up a manual-reset event.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Events, InitialStateCounts) {
  HANDLE a = CreateEvent(false, true);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // The first wait took the initial signal, which an auto-reset event gives out once.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  CloseHandle(a);
}

TEST(Events, PulseManualReleasesCurrentWaitersAndLeavesReset) {
  HANDLE ev = CreateEvent(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> threads = StartWaiters(ev, 3, &released);
  // A pulse reaches only threads already blocked, so one that arrived later would sleep until its
  // timeout.
  ASSERT_TRUE(Eventually([&] { return WaiterCountForTesting(ev) == 3; }));
  ASSERT_TRUE(PulseEvent(ev));
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 3);
  // The pulse did not leave the event set for a later waiter.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Events, PulseAutoReleasesOneWaiter) {
  HANDLE ev = CreateEvent(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> threads = StartWaiters(ev, 2, &released);
  ASSERT_TRUE(Eventually([&] { return WaiterCountForTesting(ev) == 2; }));
  PulseEvent(ev);
  ASSERT_TRUE(Eventually([&] { return released.load() == 1; }));
  // Gives a wrongly released second thread time to show itself before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);  // lets the second one go
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 2);
  CloseHandle(ev);
}

TEST(Events, PulseWithoutWaitersIsLost) {
  // The event starts out signalled, so the timeout below proves that a pulse with nobody waiting
  // still resets it.
  HANDLE ev = CreateEvent(false, true);
  PulseEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Events, WrongHandleKindsAreRefused) {
  // Each release or set function is given a live handle of another kind, which shows that being
  // open is not enough: the kind must match as well.
  HANDLE m = CreateMutex(false);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE s = CreateSemaphore(0, 1);
  EXPECT_FALSE(ReleaseMutex(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(m, 1, nullptr));
  CloseHandle(m);
  CloseHandle(s);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(m));  // already closed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The same closed value is refused by a wait too. This relies on closed handle numbers not being
  // reused soon, since otherwise `m` could name a newer object.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- Semaphores -------------------------------------------------------------------------------------

TEST(Semaphores, ReleaseReportsPreviousCountAndRespectsMaximum) {
  // Starts at 1 of 3. Two releases report 1 and 2 and fill it to 3, so a third would reach 4 and
  // is refused.
  HANDLE s = CreateSemaphore(1, 3);
  ASSERT_NE(s, nullptr);
  int32_t prev = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 1);
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 2);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, &prev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Exactly three waits succeed and the fourth times out, so neither refused release changed the
  // count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // Adding 3 to an empty semaphore lands exactly on the maximum, which is still allowed.
  ASSERT_TRUE(ReleaseSemaphore(s, 3, &prev));
  EXPECT_EQ(prev, 0);
  CloseHandle(s);
}

TEST(Semaphores, BadCountsAreRefused) {
  struct Case {
    int32_t initial, maximum;
  } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -3}};
  for (const Case& c : cases) {
    // Without this, the error left by the previous round would satisfy the check in this one.
    SetLastError(0);
    EXPECT_EQ(CreateSemaphore(c.initial, c.maximum), nullptr) << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Semaphores, LargeMaximumAsTheGuardUsesIt) {
  // The maximum is the largest int32_t. Filling it in one step is allowed, and one more must be
  // refused even though the true sum no longer fits in 32 bits.
  HANDLE s = CreateSemaphore(0, 0x7FFFFFFF);
  int32_t prev = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 0x7FFFFFFF, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(s);
}

// ---- Mutexes ----------------------------------------------------------------------------------------

TEST(Mutexes, RecursiveOwnershipAndNonOwnerRelease) {
  // Creation gives the first hold and the wait below the second. After one release one hold is
  // left and other threads stay locked out, after two the mutex is free, and a third release has
  // nothing to remove.
  HANDLE m = CreateMutex(true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second hold
  // Ownership must be tested from another thread, since a wait by the owner would just add a hold.
  // The error is also read inside that thread, because the last error belongs to the thread that
  // made the call.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread still([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  still.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread free_now([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  free_now.join();
  CloseHandle(m);
}

TEST(Mutexes, OwnerThreadEndingAbandonsIt) {
  HANDLE m = CreateMutex(false);
  // The thread ends without releasing, and that alone abandons the mutex. The handle stays open in
  // the main thread, so the object itself lives on.
  std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_ABANDONED_0);
  // Taken over like a free mutex; the abandonment is told once.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Mutexes, AbandonedIndexInWaitAny) {
  HANDLE ev = CreateEvent(true, false);
  HANDLE m = CreateMutex(false);
  std::thread owner([&] { WaitForSingleObject(m, 0); });
  owner.join();
  HANDLE hs[2] = {ev, m};
  // The event at index 0 is never set, so the abandoned mutex at index 1 decides the result: 0x80
  // + 1, or 129.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, false, kPatienceMs), WAIT_ABANDONED_0 + 1);
  ReleaseMutex(m);
  CloseHandle(ev);
  CloseHandle(m);
}

TEST(Mutexes, WaitingThreadGetsItWhenReleased) {
  HANDLE m = CreateMutex(true);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_OBJECT_0);
    got = true;
    ReleaseMutex(m);
  });
  // Once the waiter is known to be blocked, the check that it has not got the mutex means
  // something. Before that it could pass simply because the thread had not run yet.
  ASSERT_TRUE(Eventually([&] { return WaiterCountForTesting(m) == 1; }));
  EXPECT_FALSE(got.load());
  ReleaseMutex(m);
  waiter.join();
  EXPECT_TRUE(got.load());
  CloseHandle(m);
}

// ---- Waits ------------------------------------------------------------------------------------------

TEST(Waits, TimeoutIsNotCutShortBySpuriousWakeUps) {
  // `target` is never set, so the only correct result is a timeout after the full 150 ms, however
  // often `noise` wakes the sleeper.
  HANDLE target = CreateEvent(false, false);
  HANDLE noise = CreateEvent(false, false);
  std::atomic<bool> stop{false};
  // Every set of another object wakes the sleepers of this process; the wait must sleep on.
  std::thread noisy([&] {
    while (!stop) {
      SetEvent(noise);
      ResetEvent(noise);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int64_t start = NowMs();
  EXPECT_EQ(WaitForSingleObject(target, 150), WAIT_TIMEOUT);
  EXPECT_GE(NowMs() - start, 150);
  // The noise thread loops until it sees this flag, so the flag has to be set before the join.
  stop = true;
  noisy.join();
  CloseHandle(target);
  CloseHandle(noise);
}

TEST(Waits, ZeroTimeoutOnlyProbes) {
  HANDLE ev = CreateEvent(true, false);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Waits, AnyReturnsLowestSignalledIndexAndTakesOnlyIt) {
  HANDLE a = CreateEvent(false, false);
  HANDLE b = CreateEvent(false, true);
  HANDLE c = CreateEvent(false, true);
  HANDLE hs[3] = {a, b, c};
  // `a` is never set. The first call takes `b` and leaves `c` alone, the second finds `c`, and the
  // third finds nothing, which shows that each call took one object only.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, false, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, false, 0), WAIT_TIMEOUT);
  for (HANDLE h : hs) CloseHandle(h);
}

TEST(Waits, AllTakesEverythingAtOnceOrNothing) {
  HANDLE m = CreateMutex(false);
  HANDLE ev = CreateEvent(false, false);
  HANDLE s = CreateSemaphore(1, 5);
  HANDLE hs[3] = {m, ev, s};
  // The event is not set: the wait takes neither the mutex nor a semaphore count.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, true, 30), WAIT_TIMEOUT);
  // Another thread has to do the probing, because the mutex is recursive: if the failed wait had
  // kept it, a probe from this thread would still succeed.
  std::thread probe([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
  });
  probe.join();
  int32_t prev = -1;
  // A previous count of 1 shows that the failed wait took nothing from the semaphore. The release
  // raises the count to 2, and the wait that follows brings it back to 1 for the second half.
  ReleaseSemaphore(s, 1, &prev);
  EXPECT_EQ(prev, 1);
  WaitForSingleObject(s, 0);

  std::thread setter([&] {
    // Sets the event only once the main thread is blocked on it, so the wait for all must wake up
    // and take everything, not just succeed on its first look.
    EXPECT_TRUE(Eventually([&] { return WaiterCountForTesting(ev) == 1; }));
    SetEvent(ev);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, hs, true, kPatienceMs), WAIT_OBJECT_0);
  setter.join();
  // All three were taken.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  // A previous count of 0 shows that the semaphore's only unit was taken, and the release of the
  // mutex below succeeds only if this thread owns it.
  ReleaseSemaphore(s, 1, &prev);
  EXPECT_EQ(prev, 0);
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : hs) CloseHandle(h);
}

// Threads take two mutexes in opposite orders through wait-all: never a deadlock, and the counter
// they guard never sees two at once (ThreadSanitizer would report the race).
void WaitAllContention(HANDLE first, HANDLE second) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it. Even threads use the given order and odd
    // ones the reverse, which could deadlock if a wait held one mutex while waiting for the other.
    threads.emplace_back([&, t] {
      HANDLE order[2] = {t % 2 == 0 ? first : second, t % 2 == 0 ? second : first};
      for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(WaitForMultipleObjects(2, order, true, kPatienceMs), WAIT_OBJECT_0);
        // A plain variable without atomics, so only the two mutexes keep the increments apart.
        counter++;
        ReleaseMutex(order[1]);
        ReleaseMutex(order[0]);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 150 rounds each make 600, and any lost increment lowers the total.
  EXPECT_EQ(counter, 600);
}

TEST(Waits, WaitAllInOppositeOrdersNeverDeadlocks) {
  HANDLE a = CreateMutex(false);
  HANDLE b = CreateMutex(false);
  WaitAllContention(a, b);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Waits, WaitAllAcrossNamedAndUnnamedMutexes) {
  testing_support::TempMachineRoot root;
  HANDLE a = CreateMutex(false);
  // One mutex lives in this process and one in the shared table, so taking both at once has to
  // work across both homes, where waits re-check every few milliseconds.
  HANDLE b = CreateMutex(false, "mixed-contention");
  WaitAllContention(a, b);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Waits, BadArgumentsFail) {
  // The event starts out signalled, so a WAIT_FAILED below can come only from the arguments and
  // not from the object's state.
  HANDLE ev = CreateEvent(true, true);
  HANDLE twice[2] = {ev, ev};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, true, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, false, 0), WAIT_OBJECT_0);  // allowed for wait-any
  EXPECT_EQ(WaitForMultipleObjects(0, twice, false, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // 65 handles, one above the limit. All of them are valid, so only their number can be the reason
  // for the failure.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
  EXPECT_EQ(WaitForMultipleObjects(static_cast<uint32_t>(many.size()), many.data(), false, 0),
            WAIT_FAILED);
  CloseHandle(ev);
}

TEST(Waits, DuplicatedHandleKeepsObjectAlive) {
  HANDLE ev = CreateEvent(true, false);
  HANDLE dup = DuplicateHandle(ev);
  ASSERT_NE(dup, nullptr);
  // Drops one of two references. The event must still be usable through `dup`, although the handle
  // it was copied from is gone.
  CloseHandle(ev);
  SetEvent(dup);
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  CloseHandle(dup);
}

// ---- Named objects ----------------------------------------------------------------------------------

TEST(Named, CreateTwiceSharesTheObjectAndSaysSo) {
  testing_support::TempMachineRoot root;
  HANDLE a = CreateEvent(true, false, "Global\\Shared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEvent(false, true, "Global\\Shared");  // flags of the existing object win
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The second call asked for an event that starts signalled. The timeout shows that the existing
  // state was kept.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // still manual reset
  // A third reference to the same object, so all three handles have to be closed before the name
  // disappears.
  HANDLE c = OpenEvent("Global\\Shared");
  EXPECT_NE(c, nullptr);
  // Case matters.
  EXPECT_EQ(OpenEvent("global\\shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  // Gone with the last handle.
  EXPECT_EQ(OpenEvent("Global\\Shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Named, KindsAndNameLengths) {
  testing_support::TempMachineRoot root;
  HANDLE m = CreateMutex(false, "taken");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CreateEvent(true, false, "taken"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphore("taken"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutex("missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // 259 characters are accepted and 260 refused, which tests the limit from both sides.
  std::string longest(kMaxObjectNameLength, 'n');
  HANDLE ok = CreateSemaphore(0, 1, longest.c_str());
  EXPECT_NE(ok, nullptr);
  std::string too_long(kMaxObjectNameLength + 1, 'n');
  EXPECT_EQ(CreateSemaphore(0, 1, too_long.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  CloseHandle(ok);
  CloseHandle(m);

  // An empty name is no name: two such objects are distinct.
  HANDLE e1 = CreateEvent(true, false, "");
  // If the empty string counted as a name, this would open the first event, and the wait below
  // would see its signal.
  HANDLE e2 = CreateEvent(true, false, "");
  SetEvent(e1);
  EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_TIMEOUT);
  CloseHandle(e1);
  CloseHandle(e2);
}

TEST(Named, TableIsPrivateToItsOwner) {
  testing_support::TempMachineRoot root;
  // Creating a named object first makes sure that the table and its folder exist when their modes
  // are read.
  HANDLE e = CreateEvent(true, false, "private");
  ASSERT_NE(e, nullptr);
  struct stat st;
  ASSERT_EQ(stat(MachinePath("run/kobjects/table").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(MachinePath("run/kobjects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // run/ itself stays reachable for the layers whose sockets live there.
  ASSERT_EQ(stat(MachinePath("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  CloseHandle(e);
}

TEST(Named, OtherUserCannotOpenOrSquat) {
  // Only root can switch the child to another user, so without root there is nothing to test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged peer";
  testing_support::TempMachineRoot root;
  HANDLE e = CreateEvent(true, false, "owned");
  ASSERT_NE(e, nullptr);
  // Let the peer reach the file itself: its own mode must keep the peer out.
  chmod(root.path().c_str(), 0711);
  chmod(MachinePath("run/kobjects").c_str(), 0711);
  pid_t child = SpawnChild("try_open_unprivileged", "owned");
  // 0 means that both opening and creating failed with ERROR_ACCESS_DENIED.
  EXPECT_EQ(WaitChild(child), 0);
  CloseHandle(e);
}

TEST(Named, MixedWaitOverNamedAndUnnamedObjects) {
  testing_support::TempMachineRoot root;
  HANDLE local = CreateEvent(false, false);
  HANDLE named = CreateEvent(false, false, "mixed");
  HANDLE hs[2] = {local, named};
  std::thread setter([&] {
    // Gives the main thread time to start waiting. The result does not depend on it, because an
    // auto-reset event that is set early stays set until it is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(named);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, false, kPatienceMs), WAIT_OBJECT_0 + 1);
  setter.join();
  SetEvent(local);
  SetEvent(named);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, true, 0), WAIT_OBJECT_0);
  // The wait for all above took both auto-reset events at once, so neither is left for this probe.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, false, 0), WAIT_TIMEOUT);
  const int64_t start = NowMs();
  EXPECT_EQ(WaitForMultipleObjects(2, hs, true, 40), WAIT_TIMEOUT);
  EXPECT_GE(NowMs() - start, 40);
  CloseHandle(local);
  CloseHandle(named);
}

TEST(Named, NamedMutexAbandonedByEndingThread) {
  testing_support::TempMachineRoot root;
  // The ending thread either still has its handle (its own record says what it owned) or closed
  // it first (then the table finds the owning thread gone).
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "handle closed first" : "handle kept");
    // This handle keeps the mutex in existence even when the ending thread closes its own.
    HANDLE m = CreateMutex(false, "thread-owned");
    HANDLE mine = nullptr;
    std::thread owner([&] {
      mine = OpenMutex("thread-owned");
      ASSERT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
      if (close_first) CloseHandle(mine);
    });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    // In the other variant the thread has already closed it. Both handles must be gone by the end
    // of the round, so that the next one creates a new mutex instead of opening this one.
    if (!close_first) CloseHandle(mine);
    CloseHandle(m);
  }
}

TEST(Named, OwnershipFollowsTheMutexNotTheHandle) {
  testing_support::TempMachineRoot root;
  HANDLE a = CreateMutex(false, "two-handles");
  HANDLE b = OpenMutex("two-handles");
  for (int i = 0; i < 100; ++i) {
    // Taken once through each handle, so two holds, and both are then released through `b`. The
    // release through `a` must fail, because holds are counted on the mutex and not per handle.
    ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // the same mutex: a second hold
    ASSERT_TRUE(ReleaseMutex(b));
    ASSERT_TRUE(ReleaseMutex(b));
    ASSERT_FALSE(ReleaseMutex(a));
  }
  // Only another thread can show that the mutex is really free, since the recursive owner would
  // get it either way.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    ReleaseMutex(b);
  });
  other.join();
  CloseHandle(a);
  CloseHandle(b);
}

// ---- Across processes -------------------------------------------------------------------------------

TEST(CrossProcess, KilledOwnerLeavesMutexAbandoned) {
  testing_support::TempMachineRoot root;
  HANDLE m = CreateMutex(false, "victim");
  HANDLE ready = CreateEvent(true, false, "victim.ready");
  ASSERT_NE(m, nullptr);
  pid_t child = SpawnChild("hold_mutex", "victim");
  ASSERT_EQ(WaitForSingleObject(ready, kPatienceMs), WAIT_OBJECT_0);
  // The child signalled only after taking the mutex, so a timeout is certain here and not a matter
  // of timing.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);  // the child holds it
  kill(child, SIGKILL);
  // Not reaped yet (a zombie): the owner has ended all the same.
  EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_ABANDONED_0);
  // Reaping comes after the wait on purpose, so that the wait has to recognise a killed process
  // that still has an entry in the process list.
  EXPECT_EQ(WaitChild(child), 1000 + SIGKILL);
  EXPECT_TRUE(ReleaseMutex(m));
  // The abandonment was reported to the previous wait, so this one gets the plain result.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(ready);
}

TEST(CrossProcess, WaitAllOverNamedMutexEventAndSemaphore) {
  testing_support::TempMachineRoot root;
  const std::string n = "guard";
  // The parent owns the mutex from the start, which makes it the last missing piece: the child
  // cannot finish its wait before the parent releases it.
  HANDLE m = CreateMutex(true, (n + ".m").c_str());
  HANDLE e = CreateEvent(true, false, (n + ".e").c_str());
  HANDLE s = CreateSemaphore(0, 10, (n + ".s").c_str());
  HANDLE waiting = CreateEvent(true, false, (n + ".waiting").c_str());
  HANDLE got = CreateEvent(true, false, (n + ".got").c_str());
  HANDLE release = CreateEvent(true, false, (n + ".release").c_str());
  pid_t child = SpawnChild("wait_all", n);
  ASSERT_EQ(WaitForSingleObject(waiting, kPatienceMs), WAIT_OBJECT_0);
  // Two of three are not enough, and the child takes nothing while it waits.
  SetEvent(e);
  int32_t prev = -1;
  ReleaseSemaphore(s, 2, &prev);
  // Now the event is set and the count is 2, but the mutex is still held. The child must not
  // report success during these 100 ms.
  EXPECT_EQ(WaitForSingleObject(got, 100), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);  // count 2 -> 1, untouched by the child
  // Completes the set: the mutex is free, the event is set and one unit of the semaphore is left,
  // so the child takes them all together.
  ASSERT_TRUE(ReleaseMutex(m));
  ASSERT_EQ(WaitForSingleObject(got, kPatienceMs), WAIT_OBJECT_0);
  // The child owns the mutex and took the last semaphore count.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  SetEvent(release);
  EXPECT_EQ(WaitChild(child), 0);
  // The child released the mutex before it ended, so this must not come back as abandoned.
  EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_OBJECT_0);
  ReleaseMutex(m);
  for (HANDLE h : {m, e, s, waiting, got, release}) CloseHandle(h);
}

TEST(CrossProcess, SingleInstanceMutexSurvivesOnlyWhileItsHolderLives) {
  testing_support::TempMachineRoot root;
  const char* name = "app_mutex_running";
  HANDLE ready = CreateEvent(true, false, "app_mutex_running.ready");
  pid_t child = SpawnChild("own_mutex_initially", name);
  ASSERT_EQ(WaitForSingleObject(ready, kPatienceMs), WAIT_OBJECT_0);
  // A second instance sees the first.
  HANDLE second = CreateMutex(true, name);
  ASSERT_NE(second, nullptr);
  // Has to be read before CloseHandle, which may change the last error. The request for ownership
  // was ignored, so there is nothing to release.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Leaves the child's handle as the only one to the mutex. If this one stayed open, the name
  // would outlive the child and the later create would report that it already exists.
  CloseHandle(second);
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 1000 + SIGKILL);
  // The crashed instance does not block a new one.
  HANDLE fresh = CreateMutex(true, name);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Succeeds only if this thread is the owner, so the new mutex did honour the request for initial
  // ownership.
  EXPECT_TRUE(ReleaseMutex(fresh));
  CloseHandle(fresh);
  CloseHandle(ready);
}

TEST(CrossProcess, NamedMutexExcludesAcrossProcesses) {
  testing_support::TempMachineRoot root;
  const std::string file = root.path() + "/count";
  HANDLE go = CreateEvent(true, false, "counter.go");
  pid_t a = SpawnChild("increment", file);
  pid_t b = SpawnChild("increment", file);
  // The gate is manual-reset, so both children pass it, including one that reaches it only after
  // this call.
  SetEvent(go);
  // This process takes part too, through its own handle.
  HANDLE m = CreateMutex(false, "counter");
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_OBJECT_0);
    ASSERT_TRUE(AddOneInFile(file));
    ASSERT_TRUE(ReleaseMutex(m));
  }
  // Both children must have finished before the file is read, or their last increments could be
  // missing from the total.
  EXPECT_EQ(WaitChild(a), 0);
  EXPECT_EQ(WaitChild(b), 0);
  FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  long total = 0;
  ASSERT_EQ(std::fscanf(f, "%ld", &total), 1);
  std::fclose(f);
  // Three processes add 200 each. A smaller number means that two of them were inside the read and
  // write at the same time.
  EXPECT_EQ(total, 600);
  CloseHandle(m);
  CloseHandle(go);
}

TEST(CrossProcess, ForkedChildOwnsMutexesUnderItsOwnThreadId) {
  testing_support::TempMachineRoot root;
  HANDLE m = CreateMutex(false, "forked");
  HANDLE ready = CreateEvent(true, false, "forked.ready");
  // Make sure this thread's id is cached before the fork.
  ASSERT_EQ(CurrentThreadIdForSync(), static_cast<uint32_t>(syscall(SYS_gettid)));
  // A plain fork without exec, so the child inherits this process's memory, including a thread id
  // cached in it.
  pid_t child = fork();
  if (child == 0) {
    // With the parent's stale id the child would record the parent's thread as the owner, and the
    // parent's wait further down would then count as a second hold instead of timing out.
    if (CurrentThreadIdForSync() != static_cast<uint32_t>(syscall(SYS_gettid))) _exit(2);
    // The inherited handle does not keep the name alive on the child's behalf, so the child opens
    // the mutex itself.
    HANDLE mine = OpenMutex("forked");
    if (mine == nullptr || WaitForSingleObject(mine, kPatienceMs) != WAIT_OBJECT_0) _exit(3);
    SetEvent(ready);
    // The child must never run past this block, or it would go on with the parent's tests. It
    // stays here as a live owner until it is killed.
    for (;;) pause();
  }
  ASSERT_EQ(WaitForSingleObject(ready, kPatienceMs), WAIT_OBJECT_0);
  // Several sweeps run during this wait; a live owner keeps its mutex.
  EXPECT_EQ(WaitForSingleObject(m, 200), WAIT_TIMEOUT);
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 1000 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(m, kPatienceMs), WAIT_ABANDONED_0);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(ready);
}

TEST(CrossProcess, DeathInsideTheTableLockDoesNotWedgeTheTable) {
  testing_support::TempMachineRoot root;
  HANDLE before = CreateEvent(true, false, "before");
  ASSERT_NE(before, nullptr);
  const std::string marker = root.path() + "/locked";
  pid_t child = SpawnChild("hold_table_lock", marker);
  // Killing the child earlier could hit it before it had the lock, and the test would then prove
  // nothing.
  ASSERT_TRUE(Eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 1000 + SIGKILL);
  // A new name needs a change to the shared table, so this would hang or fail if the dead process
  // still blocked it.
  HANDLE after = CreateEvent(true, false, "after");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The object created before the child's death must still work, not only new ones.
  SetEvent(before);
  EXPECT_EQ(WaitForSingleObject(before, 0), WAIT_OBJECT_0);
  CloseHandle(before);
  CloseHandle(after);
}

// ---- A table that cannot be trusted ----------------------------------------------------------------

TEST(NamedTable, ForeignOrDamagedTableIsRefused) {
  testing_support::TempMachineRoot root;
  ASSERT_TRUE(MakeDirectories(MachinePath("run/kobjects")));
  const std::string path = MachinePath("run/kobjects/table");
  {
    // The file has the right owner and a private mode, so only its content can cause the refusal,
    // and the error is ERROR_INVALID_DATA.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);
  }
  EXPECT_EQ(CreateMutex(false, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  // Unnamed objects do not need the table.
  HANDLE local = CreateMutex(false);
  EXPECT_NE(local, nullptr);
  CloseHandle(local);

  // The content is still garbage, yet the error changes to ERROR_ACCESS_DENIED, so access is
  // judged before the data is.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(CreateEvent(true, false, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Puts the private mode back, so that the next refusal has the owner as its cause.
  chmod(path.c_str(), 0600);
  // Giving a file to another user needs root, so other users skip this part and run the rest.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CreateEvent(true, false, "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // A folder that others may enter or write is not private.
  chmod(MachinePath("run/kobjects").c_str(), 0755);
  EXPECT_EQ(CreateEvent(true, false, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The folder is made private again, so that its mode cannot be what refuses the link below.
  chmod(MachinePath("run/kobjects").c_str(), 0700);
  // A symbolic link in its place is not followed.
  unlink(path.c_str());
  ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
  EXPECT_EQ(CreateEvent(true, false, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(NamedTable, FullTableRefusesNewNamesUntilOneIsFreed) {
  testing_support::TempMachineRoot root;
  std::vector<HANDLE> handles;
  for (size_t i = 0; i < kMaxNamedObjects; ++i) {
    // The names run from ev0 to ev1023, one for each place in the table, and each has a single
    // handle.
    HANDLE h = CreateEvent(false, false, ("ev" + std::to_string(i)).c_str());
    ASSERT_NE(h, nullptr) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(CreateEvent(false, false, "one-more"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Opening an existing name still works.
  HANDLE again = OpenEvent("ev7");
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
  // This was the only handle to ev3, so closing it removes the object and makes room for exactly
  // one new name.
  CloseHandle(handles[3]);
  HANDLE h = CreateEvent(false, false, "one-more");
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
  for (size_t i = 0; i < handles.size(); ++i) {
    // Number 3 was closed above, and its handle is no longer valid.
    if (i != 3) CloseHandle(handles[i]);
  }
}

}  // namespace
}  // namespace platform
