#include "broker/core/broker_core.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/core/tests/test_util.h"

namespace broker {

// Reaches into the core to make the copy of a received message fail.
class BrokerCoreTestPeer {
 public:
  static void FailCopies(BrokerCore& core) {
    core.copyHook_ = [](const MessageRef&, DeliveryNumber, ReceivedMessage*) {
      return AGENT_E_NO_MEMORY;
    };
  }
};

namespace {

using testing::Eventually;
using testing::MakeMessage;

ModuleHandle Register(BrokerCore& core, const std::string& oid, bool privileged = false) {
  ModuleHandle h = kInvalidModuleHandle;
  EXPECT_EQ(core.registerModule(oid, privileged, &h), AGENT_S_OK) << oid;
  EXPECT_NE(h, kInvalidModuleHandle);
  return h;
}

TEST(BrokerCore, RegistrationRules) {
  BrokerCore core;
  struct Case {
    const char* oid;
    bool privileged;
    StatusCode result;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.7392.11.1.22", false, AGENT_E_INVALID_ARG},
      {"1.3.6.1.4.1.7392.11.1.14", false, AGENT_E_INVALID_ARG},
      {"1.3.6.1.4.1.7392.11.1", false, AGENT_E_INVALID_ARG},
      {"1.3.6.1.4.1.7392.11.1.22", true, AGENT_S_OK},
      {"1.3.6.1.4.1.7392.11.1.22", true, AGENT_E_ALREADY_REGISTERED},
      {"1.3.6.1.4.1.7392.11.10", false, AGENT_S_OK},
      {"1.3.6.1.4.1.7392.11.2.24.20", false, AGENT_S_OK},
      {"x.Module", false, AGENT_S_OK},
      {"X.module", false, AGENT_S_OK},  // differs only in case: another module
      {"x.Module", true, AGENT_E_ALREADY_REGISTERED},
      {"", true, AGENT_E_INVALID_ARG},
  };
  for (const Case& c : cases) {
    ModuleHandle h = kInvalidModuleHandle;
    EXPECT_EQ(core.registerModule(c.oid, c.privileged, &h), c.result) << c.oid;
  }
  ModuleHandle h;
  EXPECT_EQ(core.registerModule("a", false, nullptr), AGENT_E_INVALID_ARG);
  // The identifier is free again once unregistered.
  EXPECT_EQ(core.unregisterByOid("x.Module"), AGENT_S_OK);
  EXPECT_EQ(core.registerModule("x.Module", false, &h), AGENT_S_OK);
  EXPECT_EQ(core.unregisterByHandle(h), AGENT_S_OK);
  EXPECT_EQ(core.unregisterByHandle(h), AGENT_E_INVALID_ARG);
  EXPECT_EQ(core.unregisterByOid("nobody"), AGENT_E_INVALID_ARG);
}

TEST(BrokerCore, HandlesAreDistinct) {
  BrokerCore core;
  ModuleHandle a = Register(core, "a"), b = Register(core, "b");
  EXPECT_NE(a, b);
  core.unregisterByHandle(a);
  ModuleHandle c = Register(core, "a");
  EXPECT_NE(c, b);
  EXPECT_NE(c, a);  // a stale handle never names the new registration
}

// A module that answers every sent message with its data reversed and status 0x04000042.
class Echo {
 public:
  Echo(BrokerCore& core, const std::string& oid) : core_(core), handle_(Register(core, oid)) {
    thread_ = std::thread([this] {
      for (;;) {
        ReceivedMessage m;
        const StatusCode r = core_.getCopy(handle_, &m, -1);
        if (!StatusSucceeded(r)) return;
        lastSender = m.senderOid;
        if (m.needsReply) {
          std::vector<std::uint8_t> d(m.data.rbegin(), m.data.rend());
          core_.reply(handle_, m.deliveryNumber, static_cast<std::int32_t>(d.size()), d.data(),
                      0x04000042);
        }
      }
    });
  }
  ~Echo() {
    core_.unregisterByHandle(handle_);
    thread_.join();
  }
  std::string lastSender;

 private:
  BrokerCore& core_;
  ModuleHandle handle_;
  std::thread thread_;
};

TEST(BrokerCore, SendWithReplyStampsTheSender) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  {
    Echo echo(core, "echo");
    auto m = MakeMessage(0x24000001, true, "echo", {1, 2, 3});
    m->setSenderOid("forged");  // the router stamps the real sender
    ASSERT_EQ(core.send(client, m, 2000), AGENT_S_OK);
    std::vector<std::uint8_t> data;
    StatusCode status;
    ASSERT_EQ(m->getResponse(&data, &status), AGENT_S_OK);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{3, 2, 1}));
    EXPECT_EQ(status, 0x04000042u);
    EXPECT_EQ(m->senderOid(), "client");
  }
}

TEST(BrokerCore, RouteFailures) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  Register(core, "idle");
  EXPECT_EQ(core.send(client + 1000, MakeMessage(1, true, "idle"), 100), AGENT_E_SENDER_UNKNOWN);
  EXPECT_EQ(core.send(client, nullptr, 100), AGENT_E_FAILED);
  // A post or send with timeout 0 fails even to a registered recipient.
  EXPECT_EQ(core.post(client, MakeMessage(1, false, "idle"), 0), AGENT_E_TIMEOUT);
  EXPECT_EQ(core.send(client, MakeMessage(1, true, "idle"), 0), AGENT_E_TIMEOUT);
  EXPECT_EQ(core.post(client, MakeMessage(1, false, "idle"), 100), AGENT_S_OK);
  EXPECT_EQ(core.post(client, MakeMessage(1, false, "absent"), 20), AGENT_E_NOT_FOUND);
  MessageRef m;
  DeliveryNumber n;
  EXPECT_EQ(core.get(client + 1000, &m, &n, 0), AGENT_E_NOT_FOUND);
  EXPECT_EQ(core.reply(client + 1000, 1, 0, nullptr, 0), AGENT_E_NOT_FOUND);
  EXPECT_EQ(core.get(client, nullptr, &n, 0), AGENT_E_INVALID_ARG);
}

TEST(BrokerCore, LateRecipientReceivesWithinTheBudget) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  auto m = MakeMessage(0x24000001, true, "late", {5});
  auto sender = std::async(std::launch::async, [&] { return core.send(client, m, 2000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Echo echo(core, "late");
  EXPECT_EQ(sender.get(), AGENT_S_OK);
  EXPECT_EQ(echo.lastSender, "client");
}

TEST(BrokerCore, ClosedRegistration) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  Echo echo(core, "echo");
  auto waiting = std::async(std::launch::async,
                            [&] { return core.send(client, MakeMessage(1, true, "never"), -1); });
  ASSERT_EQ(core.closeRegistration(), AGENT_S_OK);
  EXPECT_EQ(waiting.get(), AGENT_E_NOT_FOUND);  // the unlimited wait ends
  EXPECT_EQ(core.send(client, MakeMessage(1, true, "never"), 5000), AGENT_E_NOT_FOUND);
  ModuleHandle h;
  EXPECT_EQ(core.registerModule("new", false, &h), AGENT_E_STOPPING);
  EXPECT_EQ(core.send(client, MakeMessage(1, true, "echo"), 2000), AGENT_S_OK);
}

TEST(BrokerCore, ShutdownWakesEveryoneAndRefusesAll) {
  BrokerCore core;
  std::atomic<int> hookCalls{0};
  core.setStopListeningHook([&] { ++hookCalls; });
  ModuleHandle a = Register(core, "a");
  ModuleHandle b = Register(core, "b");
  // A getter waiting on b, a sender waiting for a's delivery, a sender waiting for a recipient.
  auto getter = std::async(std::launch::async, [&] {
    MessageRef m;
    DeliveryNumber n;
    return core.get(b, &m, &n, -1);
  });
  auto sender =
      std::async(std::launch::async, [&] { return core.send(b, MakeMessage(1, true, "a"), -1); });
  auto waiter = std::async(std::launch::async,
                           [&] { return core.send(a, MakeMessage(1, true, "absent"), -1); });
  MailboxRef aBox, bBox;
  ASSERT_EQ(core.registry().findByHandle(a, &aBox), AGENT_S_OK);
  ASSERT_EQ(core.registry().findByHandle(b, &bBox), AGENT_S_OK);
  ASSERT_TRUE(Eventually([&] { return bBox->waitingGetters() == 1; }));
  ASSERT_TRUE(Eventually([&] { return aBox->queuedCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return core.registry().waitingSenders() == 1; }));
  EXPECT_FALSE(core.waitForShutdown(0));
  EXPECT_EQ(core.shutdown(), AGENT_S_OK);
  EXPECT_TRUE(core.waitForShutdown(-1));
  EXPECT_EQ(hookCalls.load(), 1);
  EXPECT_EQ(getter.get(), AGENT_E_NOT_FOUND);
  EXPECT_EQ(sender.get(), AGENT_E_NOT_FOUND);
  EXPECT_EQ(waiter.get(), AGENT_E_NOT_FOUND);
  ModuleHandle h;
  EXPECT_EQ(core.registerModule("c", false, &h), AGENT_E_STOPPING);
  EXPECT_EQ(core.send(a, MakeMessage(1, true, "b"), 100), AGENT_E_STOPPING);
  EXPECT_EQ(core.unregisterByHandle(a), AGENT_E_STOPPING);
  EXPECT_EQ(core.closeRegistration(), AGENT_E_STOPPING);
  EXPECT_EQ(core.shutdown(), AGENT_E_STOPPING);
  EXPECT_EQ(hookCalls.load(), 1);
}

TEST(BrokerCore, FailedCopyReleasesTheSender) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  ModuleHandle server = Register(core, "server");
  BrokerCoreTestPeer::FailCopies(core);
  auto sender = std::async(std::launch::async,
                           [&] { return core.send(client, MakeMessage(1, true, "server"), -1); });
  ReceivedMessage got;
  EXPECT_EQ(core.getCopy(server, &got, 5000), AGENT_E_NO_MEMORY);
  EXPECT_EQ(sender.get(), AGENT_E_NO_MEMORY);  // not left waiting without limit
}

TEST(BrokerCore, GetCopyOfAPost) {
  BrokerCore core;
  ModuleHandle client = Register(core, "client");
  ModuleHandle server = Register(core, "server");
  ASSERT_EQ(core.post(client, MakeMessage(0x200B0064, false, "server", {1, 0, 0, 0}), 1000),
            AGENT_S_OK);
  ReceivedMessage got;
  ASSERT_EQ(core.getCopy(server, &got, 0), AGENT_S_OK);
  EXPECT_EQ(got.messageId, 0x200B0064u);
  EXPECT_FALSE(got.needsReply);
  EXPECT_EQ(got.deliveryNumber, -1);
  EXPECT_EQ(got.data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(got.senderOid, "client");
  EXPECT_EQ(core.reply(server, -1, 0, nullptr, AGENT_S_OK), AGENT_E_UNKNOWN_NUMBER);
  EXPECT_EQ(core.getCopy(server, &got, 0), AGENT_E_TIMEOUT);
  EXPECT_EQ(core.getCopy(server, nullptr, 0), AGENT_E_INVALID_ARG);
}

}  // namespace
}  // namespace broker
