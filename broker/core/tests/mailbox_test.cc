/*
 * Tests the parts beneath the core from the bottom up: the priority queue, the mailbox built
 * around it, the wait budget and the message itself. In the mailbox tests a send blocks until a
 * get has handed out its message with a delivery number and a reply or abandon has named that
 * number, or until the time runs out or the mailbox closes. Tests that need a blocked thread start
 * it with std::async, then poll a count or take its message before they act, so that the order of
 * events is fixed.
 */
#include "broker/core/module_mailbox.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/core/priority_message_queue.h"
#include "broker/core/tests/test_util.h"
#include "broker/core/wait_budget.h"

namespace broker {
namespace {

using testing::Eventually;
using testing::MakeMessage;

// A send without a time limit (-1) on another thread; its result when it ends.
std::future<StatusCode> SendWithoutLimit(ModuleMailbox& box, MessageRef msg) {
  // The message reference is copied into the thread, but the box is only referred to and must
  // outlive the send. The future's destructor waits for the thread, so a test has to reply,
  // abandon or close before it leaves its scope, or it hangs.
  return std::async(std::launch::async, [&box, msg] {
    std::int32_t budget = -1;
    return box.send(msg, &budget);
  });
}

TEST(PriorityMessageQueue, Orderings) {
  struct Case {
    std::vector<MessageId> in;
    std::vector<int> outOrder;  // indexes into `in`
  };
  // The top hex digit of an id is its priority and lower values are served first. In the first
  // case the ids give 2, 0, 1, 0, so the two zeros leave in arrival order (indexes 1 and 3), then
  // index 2, then index 0.
  const Case cases[] = {
      // priorities 2, 0, 1, 0
      {{0x24000001, 0x04000002, 0x14000003, 0x04000004}, {1, 3, 2, 0}},
      // the started notice (priority 1) goes behind priority 0 and before priority 2
      {{ALERT_MSG_SEND, AGENT_MSG_MODULE_STARTED_NOTICE, AGENT_MSG_MODULE_STARTED},
       {2, 1, 0}},
      // one priority keeps arrival order
      {{0x24000001, 0x24000002, 0x24000003}, {0, 1, 2}},
      // 15 is served last, 0 first
      {{0xF4000000, 0x74000000, 0x04000000, 0xF4000001}, {2, 1, 0, 3}},
  };
  for (const Case& c : cases) {
    PriorityMessageQueue q;
    std::vector<MessageRef> msgs;
    for (MessageId id : c.in) {
      msgs.push_back(MakeMessage(id, false));
      ASSERT_EQ(q.put(msgs.back(), msgs.back()->priority()), PriorityMessageQueue::kOk);
    }
    for (int index : c.outOrder) {
      MessageRef m;
      ASSERT_EQ(q.take(&m, 0), PriorityMessageQueue::kOk);
      EXPECT_EQ(m, msgs[index]) << std::hex << c.in[index];
    }
    MessageRef m;
    // An open but empty queue reports a timeout, which callers can tell apart from kQueueClosed.
    EXPECT_EQ(q.take(&m, 0), PriorityMessageQueue::kTimedOut);
    EXPECT_EQ(q.state(), PriorityMessageQueue::kEmpty);
  }
}

TEST(PriorityMessageQueue, RemoveAndClose) {
  PriorityMessageQueue q;
  auto a = MakeMessage(0x04000001, false), b = MakeMessage(0x04000002, false);
  q.put(a, 0);
  q.put(b, 0);
  q.remove(a);
  q.remove(a);  // not there any more
  // Removing `a` twice must not take `b` along or lower the count a second time.
  EXPECT_EQ(q.count(), 1);
  q.remove(b);
  EXPECT_EQ(q.state(), PriorityMessageQueue::kEmpty);
  auto waiter = std::async(std::launch::async, [&] {
    MessageRef m;
    return q.take(&m, -1);
  });
  // The waiter may or may not be blocked yet. Both orders give kQueueClosed, since a blocked take
  // is woken and a later one is refused, so no polling is needed.
  q.close();
  EXPECT_EQ(waiter.get(), PriorityMessageQueue::kQueueClosed);
  MessageRef m;
  EXPECT_EQ(q.take(&m, -1), PriorityMessageQueue::kQueueClosed);
  EXPECT_EQ(q.put(a, 0), PriorityMessageQueue::kQueueClosed);
  EXPECT_EQ(q.count(), 0);
}

TEST(ModuleMailbox, QueueLimitAccepts1001) {
  ModuleMailbox box("m");
  // Posts 0 to 1000 are accepted, which makes 1001 queued messages; the next one is refused.
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(box.post(MakeMessage(0x24000000, false)), AGENT_S_OK) << i;
  EXPECT_EQ(box.post(MakeMessage(0x24000000, false)), AGENT_E_QUEUE_FULL);
  std::int32_t budget = 50;
  auto sent = MakeMessage(0x24000000, true);
  // A full mailbox refuses a send with AGENT_E_QUEUE_FULL rather than letting it wait out its 50
  // ms for room.
  EXPECT_EQ(box.send(sent, &budget), AGENT_E_QUEUE_FULL);
  EXPECT_EQ(box.queuedCount(), 1001);
  // The refused send left nothing pending: its number is unknown.
  EXPECT_EQ(box.reply(sent->deliveryNumber(), 0, nullptr, AGENT_S_OK), AGENT_E_UNKNOWN_NUMBER);
  MessageRef m;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  EXPECT_EQ(box.post(MakeMessage(0x24000000, false)), AGENT_S_OK);
}

// A user's share of a mailbox: four 4 MiB posts go past its 16 MiB; root and another user still
// get theirs in, and what a message took comes back once it is taken.
TEST(ModuleMailbox, EachSendingUserHasAShare) {
  ModuleMailbox box("m");
  // 4u << 20 is 4194304 bytes. Three such posts take 12 MiB of a user's share, and the fourth,
  // which would bring the data alone to 16 MiB, is refused.
  const std::vector<std::uint8_t> big(4u << 20, 0x33);
  auto post_as = [&](std::uint32_t uid, const std::vector<std::uint8_t>& data) {
    MessageRef m = MakeMessage(0x24000000, false, "m", data);
    m->setSenderUid(uid);
    return box.post(m);
  };
  struct Case {
    std::uint32_t uid;
    int accepted;  // 4 MiB posts that fit before the first refusal
  };
  // The second user still fits three posts after the first has filled its share, so the shares are
  // counted per uid and not together.
  for (const Case& c : {Case{65534, 3}, Case{65533, 3}}) {
    int accepted = 0;
    while (post_as(c.uid, big) == AGENT_S_OK) ++accepted;
    EXPECT_EQ(accepted, c.accepted) << c.uid;
    // The refused post must not have been charged, or even these three bytes would find no room.
    EXPECT_EQ(post_as(c.uid, {1, 2, 3}), AGENT_S_OK) << "small messages still fit, " << c.uid;
  }
  // A sent message past the share is refused too, and leaves nothing behind.
  MessageRef sent = MakeMessage(0x24000000, true, "m", big);
  sent->setSenderUid(65534);
  std::int32_t budget = 50;
  EXPECT_EQ(box.send(sent, &budget), AGENT_E_QUEUE_FULL);
  // Root is held only to the queue limit.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(post_as(0, big), AGENT_S_OK) << i;
  // Taking one of the user's messages gives its room back.
  MessageRef m;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&m, &n, 0), AGENT_S_OK);
  // All messages here have the same priority, so the oldest comes out first, and that is the first
  // post of user 65534. Its 4 MiB make room for exactly one more big post below.
  EXPECT_EQ(m->senderUid(), 65534u);
  m.reset();
  EXPECT_EQ(post_as(65534, big), AGENT_S_OK);
  EXPECT_EQ(post_as(65534, big), AGENT_E_QUEUE_FULL);
  // Closing drops the queued messages and every share they held.
  box.close();
  ModuleMailbox next("n");
  MessageRef again = MakeMessage(0x24000000, false, "n", big);
  again->setSenderUid(65534);
  EXPECT_EQ(next.post(again), AGENT_S_OK);
}

TEST(ModuleMailbox, DeliveryNumbers) {
  ModuleMailbox box("m");
  // Two senders queue one sent message each, with a post in between.
  auto first = MakeMessage(0x04000001, true);
  auto s1 = SendWithoutLimit(box, first);
  // Waiting for the count fixes the arrival order; without it the post could overtake the first
  // send, and the expected numbers below would not hold.
  ASSERT_TRUE(Eventually([&] { return box.queuedCount() == 1; }));
  ASSERT_EQ(box.post(MakeMessage(0x04000002, false)), AGENT_S_OK);
  auto second = MakeMessage(0x04000003, true);
  auto s2 = SendWithoutLimit(box, second);
  ASSERT_TRUE(Eventually([&] { return box.queuedCount() == 3; }));

  std::vector<DeliveryNumber> numbers;
  std::vector<bool> sync;
  for (int i = 0; i < 3; ++i) {
    MessageRef m;
    DeliveryNumber n;
    ASSERT_EQ(box.get(&m, &n, 1000), AGENT_S_OK);
    numbers.push_back(n);
    sync.push_back(m->synchronous());
  }
  // Only sent messages use up delivery numbers. The post in the middle gets -1, so the second send
  // is number 2, not 3.
  EXPECT_EQ(numbers, (std::vector<DeliveryNumber>{1, -1, 2}));
  EXPECT_EQ(sync, (std::vector<bool>{true, false, true}));
  // A posted message cannot be answered.
  EXPECT_EQ(box.reply(-1, 0, nullptr, AGENT_S_OK), AGENT_E_UNKNOWN_NUMBER);
  const std::uint8_t r[] = {1, 2, 3};
  // The answers go out in reverse order to show that a reply finds its sender by number. The
  // status given here travels in the response and does not change what send returns.
  EXPECT_EQ(box.reply(2, 3, r, 0x84040005), AGENT_S_OK);
  EXPECT_EQ(box.reply(1, 0, nullptr, AGENT_S_OK), AGENT_S_OK);
  EXPECT_EQ(s1.get(), AGENT_S_OK);
  EXPECT_EQ(s2.get(), AGENT_S_OK);
  std::vector<std::uint8_t> data;
  StatusCode status = 0;
  ASSERT_EQ(second->getResponse(&data, &status), AGENT_S_OK);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(status, 0x84040005u);
  ASSERT_EQ(first->getResponse(&data, &status), AGENT_S_OK);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(status, AGENT_S_OK);
  EXPECT_EQ(first->state(), BrokerMessage::kFinished);
  EXPECT_EQ(first->getResponse(nullptr, &status), AGENT_E_FAILED);
}

TEST(ModuleMailbox, ReplyAfterTimeoutIsUnknown) {
  ModuleMailbox box("m");
  auto msg = MakeMessage(0x04000001, true);
  auto sender = std::async(std::launch::async, [&] {
    std::int32_t b = 200;
    StatusCode r = box.send(msg, &b);
    // The pair is built after send has returned, so it carries the budget as send left it.
    return std::make_pair(r, b);
  });
  MessageRef got;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&got, &n, 5000), AGENT_S_OK);
  // This blocks until the 200 ms are used up, so the reply below is certain to come too late. The
  // message was delivered, yet its number must be forgotten with the sender.
  auto [result, left] = sender.get();  // nobody replies
  EXPECT_EQ(result, AGENT_E_TIMEOUT);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(box.reply(n, 0, nullptr, AGENT_S_OK), AGENT_E_UNKNOWN_NUMBER);
  EXPECT_EQ(box.queuedCount(), 0);
}

TEST(ModuleMailbox, UndeliveredSendTimesOutAndLeavesNothingQueued) {
  ModuleMailbox box("m");
  std::int32_t b = 20;
  EXPECT_EQ(box.send(MakeMessage(0x04000001, true), &b), AGENT_E_TIMEOUT);
  // The timed-out message has to leave the queue, or a later get would hand out a request whose
  // sender is gone.
  EXPECT_EQ(box.queuedCount(), 0);
  MessageRef m;
  DeliveryNumber n;
  EXPECT_EQ(box.get(&m, &n, 0), AGENT_E_TIMEOUT);
}

TEST(ModuleMailbox, EarlyReplyIsNotLost) {
  // Delivery and reply both happen while the sender holds the mailbox lock between its waits or
  // before it waits at all; the kept signal ends its wait at once.
  for (int round = 0; round < 50; ++round) {
    ModuleMailbox box("m");
    auto msg = MakeMessage(0x04000001, true);
    std::thread getter([&] {
      MessageRef m;
      DeliveryNumber n;
      ASSERT_EQ(box.get(&m, &n, 5000), AGENT_S_OK);
      const std::uint8_t d = 7;
      ASSERT_EQ(box.reply(n, 1, &d, AGENT_S_OK), AGENT_S_OK);
    });
    // A finite budget lets the send end even if an assertion in the getter thread fails, so that
    // the thread can still be joined.
    std::int32_t b = 5000;
    EXPECT_EQ(box.send(msg, &b), AGENT_S_OK);
    getter.join();
    std::vector<std::uint8_t> data;
    StatusCode status;
    msg->getResponse(&data, &status);
    EXPECT_EQ(data, std::vector<std::uint8_t>{7});
  }
}

TEST(ModuleMailbox, SpuriousWakeUpDoesNotEndTheSend) {
  ModuleMailbox box("m");
  auto msg = MakeMessage(0x04000001, true);
  auto sender = SendWithoutLimit(box, msg);
  MessageRef got;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&got, &n, 5000), AGENT_S_OK);
  // The sender now waits for the reply; wake it again and again without a signal.
  for (int i = 0; i < 50; ++i) {
    got->wakeWithoutSignal();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After some 50 wake-ups the future is still not ready, so the sender went back to waiting each
  // time instead of taking a wake-up for a reply.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(box.reply(n, 0, nullptr, 0x04000123), AGENT_S_OK);
  EXPECT_EQ(sender.get(), AGENT_S_OK);
}

TEST(ModuleMailbox, CloseWakesSenderAndGetter) {
  // Two mailboxes are needed: in a single one the getter would take the sender's message, and
  // neither would be left waiting as the test wants.
  ModuleMailbox sendBox("s"), getBox("g");
  auto msg = MakeMessage(0x04000001, true);
  auto sender = SendWithoutLimit(sendBox, msg);
  auto getter = std::async(std::launch::async, [&] {
    MessageRef m;
    DeliveryNumber n;
    return getBox.get(&m, &n, -1);
  });
  ASSERT_TRUE(Eventually([&] { return sendBox.queuedCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return getBox.waitingGetters() == 1; }));
  EXPECT_EQ(sendBox.close(), AGENT_S_OK);
  EXPECT_EQ(getBox.close(), AGENT_S_OK);
  // Calls that were waiting when the mailbox closed end with AGENT_E_NOT_FOUND, while calls made
  // afterwards get AGENT_E_STOPPING.
  EXPECT_EQ(sender.get(), AGENT_E_NOT_FOUND);
  EXPECT_EQ(getter.get(), AGENT_E_NOT_FOUND);
  EXPECT_FALSE(msg->valid());
  std::int32_t b = 10;
  EXPECT_EQ(sendBox.send(MakeMessage(0x04000001, true), &b), AGENT_E_STOPPING);
  EXPECT_EQ(sendBox.post(MakeMessage(0x04000001, false)), AGENT_E_STOPPING);
  MessageRef m;
  DeliveryNumber n;
  EXPECT_EQ(sendBox.get(&m, &n, 0), AGENT_E_STOPPING);
  EXPECT_EQ(sendBox.reply(1, 0, nullptr, 0), AGENT_E_STOPPING);
}

TEST(ModuleMailbox, CloseWakesSenderWaitingForReply) {
  ModuleMailbox box("s");
  auto msg = MakeMessage(0x04000001, true);
  auto sender = SendWithoutLimit(box, msg);
  MessageRef got;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&got, &n, 5000), AGENT_S_OK);
  // The message has already left the queue, so close must also reach senders whose delivered
  // message is still unanswered.
  box.close();
  EXPECT_EQ(sender.get(), AGENT_E_NOT_FOUND);
}

TEST(ModuleMailbox, AbandonReleasesAnUnlimitedSender) {
  ModuleMailbox box("s");
  auto msg = MakeMessage(0x04000001, true);
  auto sender = SendWithoutLimit(box, msg);
  MessageRef got;
  DeliveryNumber n;
  ASSERT_EQ(box.get(&got, &n, 5000), AGENT_S_OK);
  // A success status is refused and leaves the number pending, as does the wrong number on the
  // next line; otherwise the third call could not succeed.
  EXPECT_EQ(box.abandon(n, AGENT_S_OK), AGENT_E_INVALID_ARG);
  EXPECT_EQ(box.abandon(n + 1, AGENT_E_NO_MEMORY), AGENT_E_UNKNOWN_NUMBER);
  EXPECT_EQ(box.abandon(n, AGENT_E_NO_MEMORY), AGENT_S_OK);
  // The abandon status becomes the result of send itself, unlike a reply's status, which is found
  // in the response.
  EXPECT_EQ(sender.get(), AGENT_E_NO_MEMORY);
  EXPECT_EQ(box.reply(n, 0, nullptr, AGENT_S_OK), AGENT_E_UNKNOWN_NUMBER);
}

TEST(ModuleMailbox, GetTimeoutZeroOnEmpty) {
  ModuleMailbox box("m");
  MessageRef m;
  DeliveryNumber n;
  EXPECT_EQ(box.get(&m, &n, 0), AGENT_E_TIMEOUT);
  EXPECT_EQ(box.get(&m, &n, -7), AGENT_E_TIMEOUT);  // other negatives do not wait
}

TEST(WaitBudget, StagesShareOneBudget) {
  // Start times are set back from `now` instead of sleeping, which keeps the test quick and the
  // time spent at least the stated amount.
  const auto now = BrokerClock::now();
  std::int32_t budget = 100;
  EXPECT_TRUE(ChargeBudget(now - std::chrono::milliseconds(60), &budget));  // 60 ms delivery
  // 100 less 60 leaves 40, or a little less, as the clock runs on between `now` and the call.
  EXPECT_LE(budget, 40);
  EXPECT_GE(budget, 0);
  budget = 100;
  // Spending exactly the budget uses it up: 100 is not less than 100, so the result is false and
  // the budget becomes 0.
  EXPECT_FALSE(ChargeBudget(now - std::chrono::milliseconds(100), &budget));
  EXPECT_EQ(budget, 0);
  budget = 0;
  EXPECT_FALSE(ChargeBudget(BrokerClock::now(), &budget));  // 0 is used up at once
  budget = -1;
  // An unlimited budget returns before any time is measured, so even an hour leaves it at -1.
  EXPECT_TRUE(ChargeBudget(now - std::chrono::hours(1), &budget));
  EXPECT_EQ(budget, -1);
  EXPECT_EQ(NormalizeTimeout(-1), -1);
  EXPECT_EQ(NormalizeTimeout(-2), 0);
  EXPECT_EQ(NormalizeTimeout(7), 7);
}

TEST(BrokerMessage, CreateAndResponse) {
  MessageRef m;
  EXPECT_EQ(BrokerMessage::Create(0x24000001, true, -1, "x", "r", &m), AGENT_E_INVALID_ARG);
  EXPECT_EQ(BrokerMessage::Create(0x24000001, true, 0, nullptr, "r", nullptr),
            AGENT_E_INVALID_ARG);
  ASSERT_EQ(BrokerMessage::Create(0x24000001, true, 3, "abc", "1.2", &m), AGENT_S_OK);
  EXPECT_EQ(m->priority(), 2u);
  EXPECT_EQ(m->state(), BrokerMessage::kNew);
  // A new message has no number yet; -1 is also what get reports for a posted one.
  EXPECT_EQ(m->deliveryNumber(), -1);
  EXPECT_TRUE(m->valid());
  EXPECT_EQ(m->data().size(), 3u);
  EXPECT_EQ(m->recipientOid(), "1.2");
  // A negative length is accepted and stored as an empty response, even though the data pointer is
  // not null.
  EXPECT_EQ(m->setResponse(-5, "zz", 0x84000001), AGENT_S_OK);
  // The vector starts with a stale byte to show that getResponse replaces old content rather than
  // adding to it.
  std::vector<std::uint8_t> data{9};
  StatusCode status = 0;
  EXPECT_EQ(m->getResponse(&data, &status), AGENT_S_OK);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(status, 0x84000001u);
  EXPECT_EQ(m->waitSignal(0), AGENT_E_TIMEOUT);
  m->signal();
  // The signal came before the wait and is kept, so even an unlimited wait returns at once. It
  // serves one wait only, and the next one times out.
  EXPECT_EQ(m->waitSignal(-1), AGENT_S_OK);  // kept signal, consumed
  EXPECT_EQ(m->waitSignal(0), AGENT_E_TIMEOUT);
}

}  // namespace
}  // namespace broker
