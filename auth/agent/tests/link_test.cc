// The agent link against the real message broker: registration and its retries, the controller's
// stop message (obeyed from the controller only), and token-state notices that reach a module
// registered under a client's identifier.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/agent_link.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "platform/base/coding.h"
#include "platform/security/security.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;

// Short delay between registration attempts, so a test can use up all of them quickly.
constexpr uint64_t kQuickRetryMs = 10;

// The harness's client handler posts through `link` once it exists.
AgentHarness::Options LinkedOptions(AgentLink** link) {
  // The harness is built before the link, so the callbacks hold the address of the caller's
  // pointer and look at it on each call. While it is null they report not registered, and a post
  // returns 2.
  AgentHarness::Options o;
  o.link.registered = [link] { return *link != nullptr && (*link)->registered(); };
  o.link.post_token_state = [link](const std::string& to, uint32_t bits) {
    return *link != nullptr ? (*link)->PostTokenState(to, bits) : 2;
  };
  return o;
}

// Sends the agent module a message with no data and returns the status of the send. The message
// and the handle are released whatever that status is.
MVMA_STATUS SendFrom(TestModule& from, uint32_t id) {
  QMPHANDLE to = nullptr;
  QmpCreatePolicyOID(kAgentModuleOid, &to);
  MVMA_MESSAGE m = MVMACreateMessage(id);
  MVMA_STATUS st = MVMASendMessage(from.module(), to, m, 5000);
  MVMADeleteMessage(m);
  QmpClose(to);
  return st;
}

// No broker is started, so each registration attempt fails until the link stops trying.
TEST(CredwardenLink, BrokerAbsentGivesUpAfterTenAndRpcStillServes) {
  testing_support::TempMachineRoot root;
  AgentLink* link_ptr = nullptr;
  AgentHarness agent(LinkedOptions(&link_ptr));
  ASSERT_TRUE(agent.started());
  AgentLink link(&agent.loop(), nullptr, kQuickRetryMs);
  // The link works on the agent's main loop, so it is started, and in this test also read, through
  // RunOnMain.
  agent.RunOnMain([&] {
    link_ptr = &link;
    link.Start();
  });
  bool gave_up = false;
  ASSERT_TRUE(testing_support::PollUntil([&] {
    agent.RunOnMain([&] { gave_up = link.gave_up(); });
    return gave_up;
  }));
  int failures = 0;
  agent.RunOnMain([&] { failures = link.failed_registrations(); });
  // The count ends exactly at the limit, so no attempt is made after giving up.
  EXPECT_EQ(failures, kMaxRegistrations);
  platform::ScopedInteractiveUserForTesting console(::getuid());
  Caller c = LocalCaller();
  InitResult init = Initialize(c, "1.3.6.1.4.1.7392.85");
  // A client can still initialize over RPC after the link has given up, so losing the broker does
  // not stop the agent.
  EXPECT_EQ(init.result, CREDWARDEN_OK);
  std::string alert_text;
  agent.RunOnMain([&] { EXPECT_EQ(link.SendAlert(3, "x", 1), 0u); });  // nothing to send
  agent.RunOnMain([&] {
    std::string text;
    // Policy values come through the broker, so without a registration the read fails with its own
    // error code.
    EXPECT_EQ(link.ReadPolicyValue("1.3.6.1.4.1.7392.11.1.2", &text), CREDWARDEN_NOT_INITIALIZED);
  });
  // The pointer is cleared before the link stops. The link is declared after the harness and
  // destroyed before it, so a callback could otherwise reach a link that is gone.
  agent.RunOnMain([&] { link_ptr = nullptr; link.Stop(); });
}

// Runs the link against a live broker. The broker must be up before the messaging library is
// initialized, and the policy manager must answer before the link starts.
TEST(CredwardenLink, StopFromTheControllerOnlyAndNoticesThroughTheBroker) {
  testing_support::TempMachineRoot root;
  Child broker;
  ASSERT_TRUE(agentclient_test::StartBroker(&broker));
  ASSERT_EQ(MVMAInitialize(256, 0), AGENT_S_OK);
  // A stand-in for the policy manager that answers at once (without one, each start of the link
  // waits out the policy request's timeout).
  TestModule policy_manager;
  ASSERT_EQ(policy_manager.Start(std::string(agentmsg::kOidPolicyManager),
                                 [](MVMA_MESSAGE) -> MVMA_STATUS { return AGENT_E_FAILED; }),
            AGENT_S_OK);
  AgentLink* link_ptr = nullptr;
  AgentHarness agent(LinkedOptions(&link_ptr));
  ASSERT_TRUE(agent.started());
  AgentLink link(&agent.loop(), nullptr, kQuickRetryMs);
  agent.RunOnMain([&] {
    link_ptr = &link;
    link.Start();
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return link.registered(); }));
  EXPECT_EQ(link.registrations(), 1);

  // A client whose module receives its token-state notices.
  const std::string client_oid = "1.3.6.1.4.1.7392.86";
  std::mutex mutex;
  std::vector<uint32_t> notices;
  TestModule client_module;
  // Registered under the same identifier that the client later passes to Initialize, which is how
  // the notice finds this module.
  ASSERT_EQ(client_module.Start(client_oid,
                                [&](MVMA_MESSAGE m) -> MVMA_STATUS {
                                  // Keeps only messages with the notice id and exactly four bytes
                                  // of data; others are answered but not recorded.
                                  if (MVMAGetMessageID(m) == 0x200B0064 &&
                                      MVMAGetMessageDataSize(m) == 4) {
                                    // The callback and the test body share the vectors, so both
                                    // take the lock.
                                    std::lock_guard<std::mutex> hold(mutex);
                                    notices.push_back(platform::GetLE32(
                                        static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(m))));
                                  }
                                  return AGENT_S_OK;
                                }),
            AGENT_S_OK);
  platform::ScopedInteractiveUserForTesting console(::getuid());
  Caller c = LocalCaller();
  InitResult init = Initialize(c, client_oid);
  ASSERT_EQ(init.result, CREDWARDEN_OK);
  // Needs the handle from Initialize, so the order of these two calls matters.
  ASSERT_EQ(CallSimple(c, kRegisterEvent, init.handle, {4}), CREDWARDEN_OK);
  // The bits are set on the main thread before the event is signalled, so the notice carries the
  // new state.
  agent.RunOnMain([&] { agent.handler().token_state()->state_bits = 6; });
  platform::SetEvent(static_cast<platform::HANDLE>(agent.handler().token_state()->event));
  ASSERT_TRUE(testing_support::PollUntil([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return !notices.empty();
  }));
  {
    std::lock_guard<std::mutex> hold(mutex);
    // The client registered with 4 and the state is 6; the notice carries the full 6, and it was
    // sent once.
    EXPECT_EQ(notices, std::vector<uint32_t>{6});
  }

  // A stop from another module is answered and ignored.
  TestModule stranger;
  ASSERT_EQ(stranger.Start("1.3.6.1.4.1.7392.87"), AGENT_S_OK);
  // An OK here means only that the message was answered. That it was ignored shows in the
  // registration count.
  EXPECT_EQ(SendFrom(stranger, AGENT_MSG_STOP), AGENT_S_OK);
  // From the agent controller: the link registers again; the RPC client stays connected.
  TestModule controller;
  ASSERT_EQ(controller.Start(std::string(agentmsg::kOidAgentController)), AGENT_S_OK);
  EXPECT_EQ(SendFrom(controller, AGENT_MSG_STOP), AGENT_S_OK);
  // Both conditions are needed, because the link is unregistered for a while between the stop and
  // its second registration.
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return link.registrations() == 2 && link.registered(); }));
  std::string version;
  // Uses the handle obtained before the stop, so the client's session must have survived it.
  EXPECT_EQ(GetVersion(c, init.handle, &version), CREDWARDEN_OK);

  // Alerts go to the alert handler as the 42-byte record with the agent's source and product.
  std::vector<AlertRecordData> alerts;
  TestModule alert_handler;
  ASSERT_EQ(alert_handler.Start(std::string(agentmsg::kOidAlertHandler),
                                [&](MVMA_MESSAGE m) -> MVMA_STATUS {
                                  AlertRecordData a;
                                  // A record that does not parse is dropped, which the count below
                                  // would reveal.
                                  if (AlertParse(MVMAGetMessageDataBuffer(m),
                                                 MVMAGetMessageDataSize(m), &a) == AGENT_S_OK) {
                                    std::lock_guard<std::mutex> hold(mutex);
                                    alerts.push_back(a);
                                  }
                                  return AGENT_S_OK;
                                }),
            AGENT_S_OK);
  // Starts at a value other than 0, so the success below must come from the call.
  uint32_t sent = 9;
  agent.RunOnMain([&] { sent = link.SendAlert(4, std::string(600, 'a'), 77); });
  EXPECT_EQ(sent, 0u);
  {
    std::lock_guard<std::mutex> hold(mutex);
    // There is no polling here: the record must have reached the handler by the time SendAlert
    // returns.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].size, 42);
    EXPECT_EQ(alerts[0].sourceOid, "1.3.6.1.4.1.7392.11.2.24.30");
    EXPECT_EQ(alerts[0].productName, "Morvask Authentication Agent");
    EXPECT_EQ(alerts[0].severity, 4);
    EXPECT_EQ(alerts[0].alertCode, 77);
    // The 600 characters sent are cut to 511.
    EXPECT_EQ(alerts[0].text, std::string(511, 'a'));
    EXPECT_TRUE(alerts[0].args.empty());
  }
  alert_handler.Stop();

  // The modules and the link stop while the broker still runs; the library is shut down next and
  // the broker last.
  controller.Stop();
  stranger.Stop();
  policy_manager.Stop();
  client_module.Stop();
  agent.RunOnMain([&] {
    link_ptr = nullptr;
    link.Stop();
  });
  // One first registration plus one after the controller's stop. Obeying the stranger as well
  // would have made it 3.
  EXPECT_EQ(link.registrations(), 2);
  MVMAUninitialize();
  agentclient_test::StopBroker(&broker);
}

}  // namespace
}  // namespace credwarden::testing
