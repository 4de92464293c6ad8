// agentlib against a broker server running in this process.
#include "suite/lib/agentlib/agentlib.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "broker/server/broker_server.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/support/temp_root.h"

namespace {

// Exercises the agentlib calls three ways: on bare messages, without a serving broker, and through
// a fixture that runs a broker server on a thread of this process. The broker tests mostly
// register one module and send or post to its own identifier, so a single mailbox carries both
// sides. Handlers pass results back through the context pointer given to the pump, and several
// stop their own pump so that the run returns to the test. Pumps are released with their module,
// so they are stopped and joined before it is unregistered. Oid owns one identifier handle and is
// not copyable, because two copies would close it twice.
struct Oid {
  explicit Oid(const char* text) { QmpCreatePolicyOID(text, &h); }
  ~Oid() { QmpClose(h); }
  Oid(const Oid&) = delete;
  Oid& operator=(const Oid&) = delete;
  std::string text() const {
    char buf[128];
    return QmpGetOID(h, buf, sizeof buf) == 0 ? buf : "";
  }
  QMPHANDLE h = nullptr;
};

TEST(AgentlibMessages, DataAndResponseAreCopiesOfTheCallersBytes) {
  MVMA_MESSAGE m = MVMACreateMessage(0x24000042);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MVMAGetMessageID(m), 0x24000042u);
  EXPECT_EQ(MVMAGetMessageDataSize(m), 0u);
  EXPECT_EQ(MVMAGetMessageDataBuffer(m), nullptr);
  char bytes[] = "abcdef";
  // Six bytes without the terminating NUL; lengths are explicit throughout, so readers must use
  // the reported size.
  ASSERT_EQ(MVMASetMessageData(m, bytes, 6), AGENT_S_OK);
  bytes[0] = 'X';  // the message keeps its own copy
  char out[4] = {};
  ASSERT_EQ(MVMAGetMessageData(m, out, 3), AGENT_S_OK);  // at most `size` bytes
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(std::memcmp(MVMAGetMessageDataBuffer(m), "abcdef", 6), 0);
  ASSERT_EQ(MVMASetResponseData(m, "xy", 2), AGENT_S_OK);
  EXPECT_EQ(MVMAGetResponseDataSize(m), 2u);
  // Null bytes are accepted with length 0, and this clears the two bytes set before.
  ASSERT_EQ(MVMASetResponseData(m, nullptr, 0), AGENT_S_OK);
  EXPECT_EQ(MVMAGetResponseDataSize(m), 0u);
  EXPECT_EQ(MVMAGetMessageData(m, nullptr, 0), AGENT_S_OK);
  // The same null buffer passes with size 0 and is refused once a byte is asked for.
  EXPECT_EQ(MVMAGetMessageData(m, nullptr, 1), AGENT_E_INVALID_ARG);
  EXPECT_EQ(MVMASetMessageData(m, nullptr, 1), AGENT_E_INVALID_ARG);
  EXPECT_EQ(MVMAGetResponseStatus(m), AGENT_E_FAILED);
  Oid sender("1");
  EXPECT_EQ(MVMAGetSender(m, sender.h), AGENT_E_FAILED);  // never received
  EXPECT_EQ(MVMADeleteMessage(m), AGENT_S_OK);

  EXPECT_EQ(MVMASetMessageData(nullptr, bytes, 1), AGENT_E_INVALID_ARG);
  EXPECT_EQ(MVMAGetMessageID(nullptr), 0u);
  EXPECT_EQ(MVMADeleteMessage(nullptr), AGENT_S_OK);
}

TEST(AgentlibLifecycle, CallsOutOfOrderAndWithoutABroker) {
  testing_support::TempMachineRoot root;
  Oid oid("1.2.3.4");
  // A non-null starting value, so the null check below proves that a failed registration
  // overwrites the caller's variable.
  MVMA_MODULE module = reinterpret_cast<MVMA_MODULE>(1);
  // Needs the library uninitialised in this process, which holds as long as other tests pair their
  // MVMAInitialize with an MVMAUninitialize.
  EXPECT_EQ(MVMARegisterModule(&module, oid.h), AGENT_E_WRONG_STATE);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(MVMAUninitialize(), AGENT_E_WRONG_STATE);
  ASSERT_EQ(MVMAInitialize(256, 0), AGENT_S_OK);
  EXPECT_EQ(MVMARegisterModule(&module, oid.h), AGENT_E_STOPPING);  // nobody serves
  EXPECT_EQ(MVMARegisterModule(&module, nullptr), AGENT_E_INVALID_ARG);
  // A non-null pointer that was never handed out as a module: it must be answered with an error
  // like any handle that is not live.
  EXPECT_EQ(MVMAUnregisterModule(reinterpret_cast<MVMA_MODULE>(&module)), AGENT_E_INVALID_ARG);
  MVMA_PUMP pump = nullptr;
  EXPECT_EQ(MVMAInitMessagePump(nullptr, &pump), AGENT_E_INVALID_ARG);
  EXPECT_EQ(MVMAStopMessagePump(nullptr), AGENT_E_INVALID_ARG);
  EXPECT_EQ(MVMADelayLoadInitialize(), AGENT_S_OK);
  EXPECT_EQ(MVMAUninitialize(), AGENT_S_OK);
}

// Runs a broker for the length of one test. SetUp returns once a registration has succeeded, so
// test bodies need no retry of their own.
class AgentlibWithBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    serverThread_ = std::thread([this] { server_.Run(); });
    ASSERT_EQ(MVMAInitialize(256, 0), AGENT_S_OK);
    // Wait until the server answers.
    Oid probe("1.2.3.999");
    // Registration fails until the server thread is serving, so it is retried: 1000 tries with 5
    // ms pauses give about 5 seconds of waiting before the test fails.
    for (int i = 0; i < 1000; ++i) {
      MVMA_MODULE m = nullptr;
      if (MVMARegisterModule(&m, probe.h) == AGENT_S_OK) {
        // The probe is released at once, leaving no extra module registered while the test body
        // runs.
        MVMAUnregisterModule(m);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the broker does not serve";
  }
  // GoogleTest runs this even when SetUp failed or the test was skipped, so the thread is still
  // joined; destroying a joinable std::thread would end the process.
  void TearDown() override {
    MVMAUninitialize();
    // Must come before the join, which waits for Run to return.
    server_.core().shutdown();
    serverThread_.join();
  }

  // Returns null on failure, and callers assert on it: ASSERT macros cannot be used in a function
  // that returns a value. The identifier handle closes on return, while the module stays
  // registered.
  MVMA_MODULE Register(const char* text) {
    Oid oid(text);
    MVMA_MODULE m = nullptr;
    EXPECT_EQ(MVMARegisterModule(&m, oid.h), AGENT_S_OK) << text;
    return m;
  }

  // Declared before the server, so the temporary root is set up before the server is constructed
  // and outlives it.
  testing_support::TempMachineRoot root_;
  broker::BrokerServer server_;
  std::thread serverThread_;
};

// What a handler saw. Only the count is atomic; the other fields are plain because the tests using
// this type run the pump on their own thread and read them after it returns.
struct Seen {
  std::atomic<int> count{0};
  std::string sender;
  std::string data;
  uint32_t user = 0xFFFFFFFFu;
  MVMA_PUMP pump = nullptr;
};

// Context is a Seen whose pump field must already be set, since the handler compares it with the
// pump argument and stops it.
MVMA_STATUS Record(void* pump, MVMA_MESSAGE message, void* context) {
  auto* seen = static_cast<Seen*>(context);
  Oid sender("1");
  EXPECT_EQ(MVMAGetSender(message, sender.h), AGENT_S_OK);
  seen->sender = sender.text();
  seen->data.assign(static_cast<const char*>(MVMAGetMessageDataBuffer(message)),
                    MVMAGetMessageDataSize(message));
  EXPECT_EQ(pump, seen->pump);
  seen->count++;
  MVMAStopMessagePump(seen->pump);  // a handler may stop its own pump
  return AGENT_S_OK;
}

TEST_F(AgentlibWithBroker, APumpHandsOutTheMessageWithItsSender) {
  MVMA_MODULE module = Register("1.2.3.10");
  ASSERT_NE(module, nullptr);
  Oid self("1.2.3.10");
  MVMA_MESSAGE m = MVMACreateMessage(0x24000001);
  MVMASetMessageData(m, "hello", 5);
  // Posted before any pump exists: the mailbox holds the message until one runs.
  ASSERT_EQ(MVMAPostMessage(module, self.h, m, 1000), AGENT_S_OK);
  EXPECT_EQ(MVMAPostMessage(module, self.h, m, 0), AGENT_E_TIMEOUT);  // a budget of 0 is used up
  // The queued message does not depend on this handle, so it can be deleted before delivery.
  MVMADeleteMessage(m);

  Seen seen;
  ASSERT_EQ(MVMAInitMessagePump(module, &seen.pump), AGENT_S_OK);
  EXPECT_EQ(MVMARunMessagePump(seen.pump, Record, &seen), AGENT_S_OK);
  EXPECT_EQ(seen.count.load(), 1);
  EXPECT_EQ(seen.sender, "1.2.3.10");
  EXPECT_EQ(seen.data, "hello");
  EXPECT_EQ(MVMAUnregisterModule(module), AGENT_S_OK);
  EXPECT_EQ(MVMAUnregisterModule(module), AGENT_E_INVALID_ARG);  // the handle is dead
}

TEST_F(AgentlibWithBroker, APumpStoppedBeforeItRunsReturnsAtOnce) {
  MVMA_MODULE module = Register("1.2.3.11");
  ASSERT_NE(module, nullptr);
  Seen seen;
  ASSERT_EQ(MVMAInitMessagePump(module, &seen.pump), AGENT_S_OK);
  // The stop comes before the run and must be remembered; otherwise the run below would block on
  // an empty mailbox.
  ASSERT_EQ(MVMAStopMessagePump(seen.pump), AGENT_S_OK);
  EXPECT_EQ(MVMARunMessagePump(seen.pump, Record, &seen), AGENT_S_OK);
  EXPECT_EQ(seen.count.load(), 0);
  // A null callback is refused even though this pump is already stopped.
  EXPECT_EQ(MVMARunMessagePump(seen.pump, nullptr, &seen), AGENT_E_INVALID_ARG);
  MVMAUnregisterModule(module);
}

MVMA_STATUS Ignore(void*, MVMA_MESSAGE, void*) { return AGENT_S_OK; }

TEST_F(AgentlibWithBroker, APumpEndsWhenTheControllerUnregistersItsModule) {
  // Checked before anything is registered, so a skip leaves only the fixture to clean up.
  if (!broker::CallerIsPrivileged({0, static_cast<uint32_t>(::geteuid()), 0}))
    GTEST_SKIP() << "the controller's identifier needs root or an administrator";
  MVMA_MODULE module = Register("1.2.3.12");
  ASSERT_NE(module, nullptr);
  MVMA_PUMP pump = nullptr;
  ASSERT_EQ(MVMAInitMessagePump(module, &pump), AGENT_S_OK);
  std::atomic<StatusCode> result{0};
  // The pump blocks on its own thread while this one plays the controller.
  std::thread t([&] { result = MVMARunMessagePump(pump, Ignore, nullptr); });

  MVMA_MODULE controller = Register("1.3.6.1.4.1.7392.11.1.22");
  ASSERT_NE(controller, nullptr);
  Oid control("1.3.6.1.4.1.7392.11.1.23");
  MVMA_MESSAGE cmd = MVMACreateMessage(BROKER_CMD_UNREGISTER_MODULE);
  // Length 9 is the 8 characters of the identifier plus its NUL.
  MVMASetMessageData(cmd, "1.2.3.12", 9);
  EXPECT_EQ(MVMASendMessage(controller, control.h, cmd, 5000), AGENT_S_OK);
  MVMADeleteMessage(cmd);
  // No stop is requested, so this join returns only if the unregistration itself ends the pump.
  t.join();
  // A pump already waiting in its get sees the mailbox close (not found); one that reaches its next
  // get just after the close is told the mailbox is closed (stopping). Either way the pump ends.
  EXPECT_THAT(result.load(), ::testing::AnyOf(AGENT_E_NOT_FOUND, AGENT_E_STOPPING));
  // The broker forgot the registration; the handle is still ours to release.
  EXPECT_EQ(MVMAUnregisterModule(module), AGENT_E_INVALID_ARG);
  MVMAUnregisterModule(controller);
}

// Four threads make 20 sends each, so 80 replies must match. The pump needs its own thread because
// every sender blocks until it is answered.
TEST_F(AgentlibWithBroker, SeveralThreadsSendThroughOneModuleWhileItsPumpServes) {
  MVMA_MODULE module = Register("1.2.3.13");
  ASSERT_NE(module, nullptr);
  MVMA_PUMP pump = nullptr;
  ASSERT_EQ(MVMAInitMessagePump(module, &pump), AGENT_S_OK);
  std::thread pumpThread([&] {
    MVMARunMessagePump(
        pump,
        [](void*, MVMA_MESSAGE m, void*) -> MVMA_STATUS {
          // Echoes the request. Payloads such as "2:7" differ for every send, so a reply handed to
          // the wrong sender would fail the comparison.
          MVMASetResponseData(m, MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m));
          // A success value (below 0x40000000) different from AGENT_S_OK, which shows that the
          // handler's own status reaches the sender.
          return 0x04000077u;
        },
        nullptr);
  });
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      Oid self("1.2.3.13");
      for (int i = 0; i < 20; ++i) {
        MVMA_MESSAGE m = MVMACreateMessage(0x24000001);
        const std::string data = std::to_string(t) + ":" + std::to_string(i);
        MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
        if (MVMASendMessage(module, self.h, m, 10000) == 0x04000077u &&
            std::string(static_cast<const char*>(MVMAGetResponseDataBuffer(m)),
                        MVMAGetResponseDataSize(m)) == data)
          ok++;
        MVMADeleteMessage(m);
      }
    });
  }
  // Senders finish before the pump is stopped; stopping it earlier would leave their sends waiting
  // for a reply until the timeout.
  for (auto& s : senders) s.join();
  EXPECT_EQ(ok.load(), 80);
  MVMAStopMessagePump(pump);
  pumpThread.join();
  MVMAUnregisterModule(module);
}

TEST_F(AgentlibWithBroker, APumpOutlivesSendersThatGiveUpEarly) {
  // Senders whose 1-3 ms timeouts run out while the pump takes their messages: some gets answer
  // "failed" (the message left before it was delivered), some replies find no sender. None of it
  // may end the pump.
  MVMA_MODULE module = Register("1.2.3.14");
  ASSERT_NE(module, nullptr);
  MVMA_PUMP pump = nullptr;
  ASSERT_EQ(MVMAInitMessagePump(module, &pump), AGENT_S_OK);
  std::atomic<bool> ended{false};
  std::atomic<StatusCode> result{0};
  std::thread pumpThread([&] {
    result = MVMARunMessagePump(
        pump,
        [](void*, MVMA_MESSAGE m, void*) -> MVMA_STATUS {
          MVMASetResponseData(m, MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m));
          return AGENT_S_OK;
        },
        nullptr);
    // Set after the result is stored, so whoever sees true can also read the final status.
    ended = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      Oid to("1.2.3.14");
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        MVMA_MESSAGE m = MVMACreateMessage(0x24000001);
        MVMASetMessageData(m, "x", 1);
        // Timeouts cycle through 1, 2 and 3 ms: thread 2 in round 3 gets 1 + 5 % 3 = 3. The status
        // is ignored because running out of time is expected here.
        MVMASendMessage(module, to.h, m, 1 + (t + i) % 3);
        MVMADeleteMessage(m);
        // Counts attempts, not deliveries.
        sent++;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_FALSE(ended.load()) << "the pump ended with 0x" << std::hex << result.load();
  // And it still answers.
  Oid to("1.2.3.14");
  MVMA_MESSAGE m = MVMACreateMessage(0x24000001);
  MVMASetMessageData(m, "after", 5);
  // A generous limit, since the pump may be pausing after a failed get when this message arrives.
  EXPECT_EQ(MVMASendMessage(module, to.h, m, 60000), AGENT_S_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(MVMAGetResponseDataBuffer(m)),
                        MVMAGetResponseDataSize(m)),
            "after");
  MVMADeleteMessage(m);
  MVMAStopMessagePump(pump);
  // The result is final only after this join.
  pumpThread.join();
  EXPECT_EQ(result.load(), AGENT_S_OK);
  MVMAUnregisterModule(module);
}

// Takes the sender's raw bytes, where Record goes through an identifier handle. The user stays
// 0xFFFFFFFF if the handler never ran and becomes 0xFFFFFFFE if the query failed, so the two cases
// can be told apart.
MVMA_STATUS KeepSender(void*, MVMA_MESSAGE message, void* context) {
  auto* seen = static_cast<Seen*>(context);
  const char* bytes = MVMAGetSenderBuffer(message);
  seen->sender = bytes != nullptr ? bytes : "(none)";
  if (MVMAGetSenderUser(message, &seen->user) != AGENT_S_OK) seen->user = 0xFFFFFFFEu;
  seen->count++;
  MVMAStopMessagePump(seen->pump);
  return AGENT_S_OK;
}

TEST_F(AgentlibWithBroker, TheSenderIsHandedOutAsDelivered) {
  MVMA_MODULE module = Register("1.2.3.16");
  ASSERT_NE(module, nullptr);
  Oid self("1.2.3.16");
  MVMA_MESSAGE m = MVMACreateMessage(0x24000001);
  EXPECT_EQ(MVMAGetSenderBuffer(m), nullptr);  // not received
  uint32_t user = 0;
  EXPECT_EQ(MVMAGetSenderUser(m, &user), AGENT_E_FAILED);
  EXPECT_EQ(MVMAGetSenderUser(m, nullptr), AGENT_E_INVALID_ARG);
  ASSERT_EQ(MVMAPostMessage(module, self.h, m, 1000), AGENT_S_OK);
  MVMADeleteMessage(m);
  Seen seen;
  ASSERT_EQ(MVMAInitMessagePump(module, &seen.pump), AGENT_S_OK);
  EXPECT_EQ(MVMARunMessagePump(seen.pump, KeepSender, &seen), AGENT_S_OK);
  EXPECT_EQ(seen.sender, "1.2.3.16");
  // Poster and pump share this process, so the expected user is its own effective uid.
  EXPECT_EQ(seen.user, ::geteuid());  // the poster's user, from the kernel
  EXPECT_EQ(MVMAGetSenderBuffer(nullptr), nullptr);
  MVMAUnregisterModule(module);
}

// Hands out one message per run of a pump: records its data, answers "r" + data, stops the pump.
struct OnePerRun {
  // Grows across runs, giving the overall order of delivery.
  std::vector<std::string> seen;
  // Set to the current run's pump before that run starts, because the handler stops whatever is
  // stored here.
  MVMA_PUMP pump = nullptr;
};

MVMA_STATUS TakeOneAndStop(void*, MVMA_MESSAGE message, void* context) {
  auto* one = static_cast<OnePerRun*>(context);
  const std::string data(static_cast<const char*>(MVMAGetMessageDataBuffer(message)),
                         MVMAGetMessageDataSize(message));
  one->seen.push_back(data);
  const std::string answer = "r" + data;
  MVMASetResponseData(message, answer.data(), static_cast<uint32_t>(answer.size()));
  // Stopping takes effect after the current message, so the response set above is still sent.
  MVMAStopMessagePump(one->pump);
  return AGENT_S_OK;
}

TEST_F(AgentlibWithBroker, PumpsStoppedAfterEachMessageStillSeeEveryOneInOrder) {
  // Several messages are queued when the first pump asks, so they may reach the module in one
  // go: each pump still hands out exactly one, in the broker's order (priority, then arrival),
  // and the one that needs a reply is answered although its pump stops right after it.
  MVMA_MODULE module = Register("1.2.3.17");
  ASSERT_NE(module, nullptr);
  Oid self("1.2.3.17");
  auto post = [&](MessageId id, const char* data) {
    MVMA_MESSAGE m = MVMACreateMessage(id);
    MVMASetMessageData(m, data, static_cast<uint32_t>(std::strlen(data)));
    EXPECT_EQ(MVMAPostMessage(module, self.h, m, 1000), AGENT_S_OK);
    MVMADeleteMessage(m);
  };
  post(0x24000001, "a");
  post(0x24000002, "b");
  post(0x14000003, "c");  // a lower priority number: served first
  post(0x24000004, "d");
  // The send blocks until a pump on the test's thread answers. A deferred launch would not send
  // before get(), and the fifth run would wait forever for its message.
  auto sent = std::async(std::launch::async, [&] {
    MVMA_MESSAGE m = MVMACreateMessage(0x34000005);  // served after every post above
    MVMASetMessageData(m, "s", 1);
    const StatusCode st = MVMASendMessage(module, self.h, m, 60000);
    std::string answer(static_cast<const char*>(MVMAGetResponseDataBuffer(m)),
                       MVMAGetResponseDataSize(m));
    MVMADeleteMessage(m);
    return std::make_pair(st, answer);
  });
  OnePerRun one;
  // Five runs for four posts and one send. The send may be queued late without changing the order:
  // it is served last, and the fifth run blocks until it arrives.
  for (int run = 0; run < 5; ++run) {
    // A new pump each time, as the previous one has been stopped; overwriting the pointer leaks
    // nothing because the module owns its pumps.
    ASSERT_EQ(MVMAInitMessagePump(module, &one.pump), AGENT_S_OK);
    EXPECT_EQ(MVMARunMessagePump(one.pump, TakeOneAndStop, &one), AGENT_S_OK);
    // Exactly one more message per run: none lost, and none handed out after the stop.
    ASSERT_EQ(one.seen.size(), static_cast<std::size_t>(run + 1));
  }
  // The id beginning 0x1 comes first, the three beginning 0x2 keep their posting order, and the
  // one beginning 0x3 ends the list.
  EXPECT_THAT(one.seen, ::testing::ElementsAre("c", "a", "b", "d", "s"));
  const auto [status, answer] = sent.get();
  EXPECT_EQ(status, AGENT_S_OK);
  EXPECT_EQ(answer, "rs");
  MVMAUnregisterModule(module);
}

}  // namespace
