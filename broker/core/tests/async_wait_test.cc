// Gets and sends that wait without a thread (startGet, startSend) and the timer behind their time
// limits.
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/core/deadline_timer.h"
#include "broker/core/module_mailbox.h"
#include "broker/core/tests/test_util.h"
#include "tests/support/poll.h"

namespace broker {
namespace {

using testing::MakeMessage;

// What a completion received, with a wait of at most a minute for it.
template <typename T>
class Outcome {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  bool Wait(size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return values_.size() >= n; });
  }
  std::vector<T> Values() {
    std::lock_guard<std::mutex> l(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

struct Got {
  StatusCode result = 0;
  MessageRef message;
  DeliveryNumber number = 0;
  std::thread::id thread;
};

GetCompletion Record(Outcome<Got>* out) {
  return [out](StatusCode result, MessageRef message, DeliveryNumber number) {
    out->Set(Got{result, std::move(message), number, std::this_thread::get_id()});
  };
}

bool StartGet(ModuleMailbox& box, std::int32_t timeoutMs, Outcome<Got>* out,
              ModuleMailbox::WaitTicket* ticket, StatusCode* now = nullptr,
              MessageRef* taken = nullptr) {
  MessageRef m;
  DeliveryNumber n = 0;
  StatusCode st = 0;
  const bool settled = box.startGet(&m, &n, &st, timeoutMs, Record(out), ticket);
  if (now != nullptr) *now = st;
  if (taken != nullptr) *taken = m;
  return settled;
}

// A waiting get is handed the next message by the thread that posts or sends it, in the order the
// gets came; the message never sits in the queue.
TEST(AsyncWait, WaitingGetsAreHandedMessagesByTheirSenders) {
  ModuleMailbox box("m");
  Outcome<Got> first, second;
  ModuleMailbox::WaitTicket t1, t2;
  ASSERT_FALSE(StartGet(box, -1, &first, &t1));
  ASSERT_FALSE(StartGet(box, 60000, &second, &t2));
  EXPECT_EQ(box.waitingGetters(), 2);

  auto posted = MakeMessage(0x24000001, false);
  posted->setSenderUid(1000);
  ASSERT_EQ(box.post(posted), AGENT_S_OK);
  ASSERT_TRUE(first.Wait());
  Got g = first.Values()[0];
  EXPECT_EQ(g.result, AGENT_S_OK);
  EXPECT_EQ(g.message, posted);
  EXPECT_EQ(g.number, kNoDeliveryNumber);
  EXPECT_EQ(g.thread, std::this_thread::get_id());
  EXPECT_EQ(box.queuedCount(), 0);

  Outcome<StatusCode> sent;
  auto sync = MakeMessage(0x24000002, true);
  StatusCode st = 0;
  ASSERT_FALSE(box.startSend(sync, 60000, [&](StatusCode r) { sent.Set(r); }, &st));
  ASSERT_TRUE(second.Wait());
  g = second.Values()[0];
  EXPECT_EQ(g.message, sync);
  EXPECT_GT(g.number, 0);
  EXPECT_EQ(sync->state(), BrokerMessage::kDelivered);
  EXPECT_EQ(box.waitingGetters(), 0);
  // The reply settles the send on the replying thread, with the reply kept in the message.
  const std::uint8_t answer[] = {7, 8};
  ASSERT_EQ(box.reply(g.number, 2, answer, 0x04000123u), AGENT_S_OK);
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.Values()[0], AGENT_S_OK);
  std::vector<std::uint8_t> response;
  StatusCode replied = 0;
  ASSERT_EQ(sync->getResponse(&response, &replied), AGENT_S_OK);
  EXPECT_EQ(response, std::vector<std::uint8_t>({7, 8}));
  EXPECT_EQ(replied, 0x04000123u);
  EXPECT_EQ(box.reply(g.number, 0, nullptr, 0), AGENT_E_UNKNOWN_NUMBER);
  EXPECT_FALSE(box.cancelGet(t1));  // settled already
}

// A post that leaves the waiting get's completion to its caller: the message is that get's when
// post returns (no other get takes it, nothing is queued), and the get hears of it when the
// caller runs what it was given, once. With no get waiting nothing is left to run.
TEST(AsyncWait, PostCanLeaveTheHandOverToItsCaller) {
  ModuleMailbox box("m");
  Outcome<Got> first;
  ModuleMailbox::WaitTicket t1;
  ASSERT_FALSE(StartGet(box, 60000, &first, &t1));
  auto posted = MakeMessage(0x24000001, false, "r", {1, 2, 3});
  std::function<void()> handOff;
  ASSERT_EQ(box.post(posted, &handOff), AGENT_S_OK);
  ASSERT_TRUE(handOff);
  EXPECT_TRUE(first.Values().empty());
  EXPECT_EQ(box.queuedCount(), 0);
  EXPECT_EQ(box.waitingGetters(), 0);
  EXPECT_FALSE(box.cancelGet(t1));  // settled already
  Outcome<Got> other;
  ModuleMailbox::WaitTicket t2;
  StatusCode st = 0;
  EXPECT_TRUE(StartGet(box, 0, &other, &t2, &st));
  EXPECT_EQ(st, AGENT_E_TIMEOUT);
  handOff();
  ASSERT_EQ(first.Values().size(), 1u);
  EXPECT_EQ(first.Values()[0].result, AGENT_S_OK);
  EXPECT_EQ(first.Values()[0].message, posted);
  EXPECT_EQ(first.Values()[0].number, kNoDeliveryNumber);

  std::function<void()> none;
  auto queued = MakeMessage(0x24000002, false);
  ASSERT_EQ(box.post(queued, &none), AGENT_S_OK);
  EXPECT_FALSE(none);
  EXPECT_EQ(box.queuedCount(), 1);
}

// A get whose client went away as the messages were handed over gives them back: they go to the
// front of the queue in their order (before what came meanwhile), or to the next waiting get; a
// sent message's sender goes on waiting and hears the reply of whoever takes it next. A message
// its sender gave up meanwhile, or one given back to a closed mailbox, does not come back.
TEST(AsyncWait, MessagesGivenBackGoToTheFrontOfTheQueue) {
  ModuleMailbox box("m");
  Outcome<Got> lost;
  ModuleMailbox::WaitTicket ticket;
  ASSERT_FALSE(StartGet(box, 60000, &lost, &ticket));
  Outcome<StatusCode> sent;
  auto sync = MakeMessage(0x24000001, true);
  StatusCode st = 0;
  ASSERT_FALSE(box.startSend(sync, 60000, [&](StatusCode r) { sent.Set(r); }, &st));
  ASSERT_TRUE(lost.Wait());
  auto first = MakeMessage(0x24000002, false), second = MakeMessage(0x24000003, false);
  ASSERT_EQ(box.post(first), AGENT_S_OK);
  ASSERT_EQ(box.post(second), AGENT_S_OK);
  Outcome<Got> never;
  MessageRef taken;
  ASSERT_TRUE(StartGet(box, 0, &never, &ticket, &st, &taken));
  ASSERT_EQ(taken, first);
  auto later = MakeMessage(0x24000004, false);
  ASSERT_EQ(box.post(later), AGENT_S_OK);
  // Given back in the reverse of the order taken: the sent one ends in front.
  ASSERT_EQ(box.putBack(first), AGENT_S_OK);
  ASSERT_EQ(box.putBack(sync), AGENT_S_OK);
  EXPECT_EQ(box.queuedCount(), 4);
  EXPECT_TRUE(sent.Values().empty()) << "the sender still waits";
  std::vector<MessageRef> order;
  DeliveryNumber number = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(StartGet(box, 0, &never, &ticket, &st, &taken));
    ASSERT_EQ(st, AGENT_S_OK);
    if (taken == sync) number = taken->deliveryNumber();
    order.push_back(taken);
  }
  EXPECT_EQ(order, (std::vector<MessageRef>{sync, first, second, later}));
  ASSERT_EQ(box.reply(number, 0, nullptr, 0x04000001u), AGENT_S_OK);
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.Values()[0], AGENT_S_OK);
  // Replied (finished): nothing to give back.
  EXPECT_EQ(box.putBack(sync), AGENT_E_FAILED);

  // Given back while another get waits: that get has it.
  Outcome<Got> next;
  ASSERT_FALSE(StartGet(box, 60000, &next, &ticket));
  ASSERT_EQ(box.putBack(later), AGENT_S_OK);
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.Values()[0].message, later);
  EXPECT_EQ(box.queuedCount(), 0);

  box.close();
  EXPECT_EQ(box.putBack(later), AGENT_E_STOPPING);
  EXPECT_TRUE(never.Values().empty());
}

// What is queued is taken at once, in priority order; a get with nothing queued and no time
// answers AGENT_E_TIMEOUT at once; a closed mailbox AGENT_E_STOPPING.
TEST(AsyncWait, QueuedMessagesAreTakenAtOnceInPriorityOrder) {
  ModuleMailbox box("m");
  auto low = MakeMessage(0x24000001, false), high = MakeMessage(0x04000002, false);
  ASSERT_EQ(box.post(low), AGENT_S_OK);
  ASSERT_EQ(box.post(high), AGENT_S_OK);
  Outcome<Got> never;
  ModuleMailbox::WaitTicket ticket;
  StatusCode st;
  MessageRef taken;
  ASSERT_TRUE(StartGet(box, 60000, &never, &ticket, &st, &taken));
  EXPECT_EQ(st, AGENT_S_OK);
  EXPECT_EQ(taken, high);
  ASSERT_TRUE(StartGet(box, 0, &never, &ticket, &st, &taken));
  EXPECT_EQ(taken, low);
  ASSERT_TRUE(StartGet(box, 0, &never, &ticket, &st, &taken));
  EXPECT_EQ(st, AGENT_E_TIMEOUT);
  box.close();
  ASSERT_TRUE(StartGet(box, 60000, &never, &ticket, &st, &taken));
  EXPECT_EQ(st, AGENT_E_STOPPING);
  EXPECT_TRUE(never.Values().empty());
}

// Time limits: a waiting get ends with AGENT_E_TIMEOUT, a waiting send with AGENT_E_TIMEOUT and
// nothing left queued or pending (its late reply is refused), both on the timer's thread.
TEST(AsyncWait, TimeLimitsEndWaitsWithoutAThreadOfTheirOwn) {
  ModuleMailbox box("m");
  Outcome<Got> got;
  ModuleMailbox::WaitTicket ticket;
  ASSERT_FALSE(StartGet(box, 50, &got, &ticket));
  ASSERT_TRUE(got.Wait());
  EXPECT_EQ(got.Values()[0].result, AGENT_E_TIMEOUT);
  EXPECT_EQ(got.Values()[0].message, nullptr);
  EXPECT_NE(got.Values()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(box.waitingGetters(), 0);
  EXPECT_FALSE(box.cancelGet(ticket));

  Outcome<StatusCode> sent;
  auto sync = MakeMessage(0x24000002, true);
  StatusCode st = 0;
  ASSERT_FALSE(box.startSend(sync, 50, [&](StatusCode r) { sent.Set(r); }, &st));
  EXPECT_EQ(box.queuedCount(), 1);
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.Values()[0], AGENT_E_TIMEOUT);
  EXPECT_EQ(box.queuedCount(), 0);
  EXPECT_EQ(box.reply(sync->deliveryNumber(), 0, nullptr, 0), AGENT_E_UNKNOWN_NUMBER);

  // A send delivered but not answered in time times out too; the recipient's reply comes too late.
  Outcome<StatusCode> late;
  auto second = MakeMessage(0x24000003, true);
  ASSERT_FALSE(box.startSend(second, 50, [&](StatusCode r) { late.Set(r); }, &st));
  MessageRef m;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  ASSERT_TRUE(late.Wait());
  EXPECT_EQ(late.Values()[0], AGENT_E_TIMEOUT);
  EXPECT_EQ(box.reply(n, 0, nullptr, 0), AGENT_E_UNKNOWN_NUMBER);
  // A budget of 0 is refused at once, as send gives up at once.
  ASSERT_TRUE(box.startSend(MakeMessage(0x24000004, true), 0, [](StatusCode) {}, &st));
  EXPECT_EQ(st, AGENT_E_TIMEOUT);
  EXPECT_EQ(box.queuedCount(), 0);
}

// A withdrawn get (its client went away) takes nothing: the next message is queued for others.
TEST(AsyncWait, WithdrawnGetTakesNothing) {
  ModuleMailbox box("m");
  Outcome<Got> gone;
  ModuleMailbox::WaitTicket ticket;
  ASSERT_FALSE(StartGet(box, 60000, &gone, &ticket));
  EXPECT_TRUE(box.cancelGet(ticket));
  EXPECT_FALSE(box.cancelGet(ticket));
  auto posted = MakeMessage(0x24000001, false);
  ASSERT_EQ(box.post(posted), AGENT_S_OK);
  MessageRef m;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  EXPECT_EQ(m, posted);
  EXPECT_TRUE(gone.Values().empty());
}

// Closing the mailbox ends waiting gets and sends with AGENT_E_NOT_FOUND; a send already answered
// keeps its answer; a given-up send ends with the status it was given up with.
TEST(AsyncWait, CloseAndAbandonSettleWaits) {
  ModuleMailbox box("m");
  Outcome<StatusCode> abandoned;
  auto first = MakeMessage(0x24000001, true);
  StatusCode st = 0;
  ASSERT_FALSE(box.startSend(first, -1, [&](StatusCode r) { abandoned.Set(r); }, &st));
  MessageRef m;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  ASSERT_EQ(box.abandon(n, AGENT_E_NO_MEMORY), AGENT_S_OK);
  ASSERT_TRUE(abandoned.Wait());
  EXPECT_EQ(abandoned.Values()[0], AGENT_E_NO_MEMORY);

  Outcome<StatusCode> queued, delivered;
  ASSERT_FALSE(box.startSend(MakeMessage(0x24000002, true), -1,
                             [&](StatusCode r) { queued.Set(r); }, &st));
  ASSERT_FALSE(box.startSend(MakeMessage(0x24000003, true), 60000,
                             [&](StatusCode r) { delivered.Set(r); }, &st));
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  Outcome<Got> got;
  ModuleMailbox::WaitTicket ticket;
  ASSERT_FALSE(StartGet(box, -1, &got, &ticket));
  box.close();
  ASSERT_TRUE(queued.Wait());
  ASSERT_TRUE(delivered.Wait());
  ASSERT_TRUE(got.Wait());
  EXPECT_EQ(queued.Values()[0], AGENT_E_NOT_FOUND);
  EXPECT_EQ(delivered.Values()[0], AGENT_E_NOT_FOUND);
  EXPECT_EQ(got.Values()[0].result, AGENT_E_NOT_FOUND);
}

// A sender that blocks in send and a getter that waits without a thread meet: the blocked sender
// is released by the reply as before.
TEST(AsyncWait, BlockingSenderAndWaitingGetterMeet) {
  ModuleMailbox box("m");
  Outcome<Got> got;
  ModuleMailbox::WaitTicket ticket;
  ASSERT_FALSE(StartGet(box, 60000, &got, &ticket));
  auto sync = MakeMessage(0x24000001, true);
  std::atomic<StatusCode> result{0};
  std::thread sender([&] {
    std::int32_t budget = 60000;
    result = box.send(sync, &budget);
  });
  ASSERT_TRUE(got.Wait());
  EXPECT_EQ(got.Values()[0].message, sync);
  ASSERT_EQ(box.reply(got.Values()[0].number, 0, nullptr, 0), AGENT_S_OK);
  sender.join();
  EXPECT_EQ(result.load(), AGENT_S_OK);
}

TEST(DeadlineTimer, RunsInDeadlineOrderAndCancelledOnesNever) {
  DeadlineTimer timer;
  Outcome<int> ran;
  const auto now = BrokerClock::now();
  timer.Schedule(now + std::chrono::milliseconds(80), [&] { ran.Set(3); });
  const DeadlineTimer::Id cancelled =
      timer.Schedule(now + std::chrono::milliseconds(20), [&] { ran.Set(-1); });
  timer.Schedule(now + std::chrono::milliseconds(40), [&] { ran.Set(2); });
  timer.Schedule(now, [&] { ran.Set(1); });
  EXPECT_TRUE(timer.Cancel(cancelled));
  EXPECT_FALSE(timer.Cancel(cancelled));
  ASSERT_TRUE(ran.Wait(3));
  EXPECT_EQ(ran.Values(), std::vector<int>({1, 2, 3}));
}

// Cancel returns only once a callback that runs right now has finished, so its owner may go.
TEST(DeadlineTimer, CancelWaitsForARunningCallback) {
  DeadlineTimer timer;
  Outcome<int> entered;
  std::atomic<bool> release{false}, finished{false};
  const DeadlineTimer::Id id = timer.Schedule(BrokerClock::now(), [&] {
    entered.Set(1);
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  ASSERT_TRUE(entered.Wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  EXPECT_FALSE(timer.Cancel(id));
  EXPECT_TRUE(finished.load());
  releaser.join();
}

// Whether every thread of this process but the calling one sleeps (waits in the kernel).
bool OtherThreadsAsleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    // A thread that ended between the listing and the read does not count.
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'S') {
      asleep = false;
    }
  }
  ::closedir(tasks);
  return asleep;
}

// A child made by fork() (without exec) has no timer thread of its parent's: its waits still end
// on time.
TEST(DeadlineTimer, AForkedChildHasATimerOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
  Outcome<int> ran;
  DeadlineTimer::Shared().Schedule(BrokerClock::now(), [&] { ran.Set(1); });
  ASSERT_TRUE(ran.Wait());
  // The child allocates and locks, so the fork waits until the timer thread has finished with the
  // task it ran (freeing it takes the allocator's lock) and sleeps: a lock it held at the fork
  // would stay held in the child for good.
  ASSERT_TRUE(testing_support::PollUntil(OtherThreadsAsleep));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ModuleMailbox box("m");
    Outcome<Got> got;
    ModuleMailbox::WaitTicket ticket;
    if (StartGet(box, 50, &got, &ticket) || !got.Wait()) _exit(1);
    _exit(got.Values()[0].result == AGENT_E_TIMEOUT ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace broker
