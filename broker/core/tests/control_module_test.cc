/*
 * Runs a BrokerControlModule against a real BrokerCore and steers it with messages from two
 * modules the fixture registers, the controller and an ordinary one. Command sends a request and
 * yields two results, that of the send and the status in the reply, and the tests then look at the
 * core to see what the command changed. The control module answers from another thread, so its
 * effects are awaited through a blocking send, waitForShutdown or Join.
 */
#include "broker/core/broker_control_module.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "broker/core/tests/test_util.h"

namespace broker {
namespace {

using testing::Eventually;
using testing::MakeMessage;

const std::string kControl(agentmsg::kOidBrokerControl);
const std::string kController(agentmsg::kOidAgentController);

class ControlModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core_.registerModule(kController, true, &controller_), AGENT_S_OK);
    ASSERT_EQ(core_.registerModule("other", false, &other_), AGENT_S_OK);
  }

  // The return value tells whether the message was delivered and answered within 5 s; `replied`
  // gets the control module's verdict. A refused command thus gives AGENT_S_OK here and an error
  // there, so tests that read the status assert the return value first.
  StatusCode Command(ModuleHandle from, MessageId id, const std::string& arg = "",
                     StatusCode* replied = nullptr) {
    std::vector<std::uint8_t> data;
    // An empty `arg` sends no data at all, not an encoded empty string.
    if (!arg.empty()) data = agentmsg::EncodeOidData(arg);
    auto m = MakeMessage(id, true, kControl, data);
    const StatusCode r = core_.send(from, m, 5000);
    std::vector<std::uint8_t> ignored;
    StatusCode status = 0;
    m->getResponse(&ignored, &status);
    if (replied) *replied = status;
    return r;
  }

  BrokerCore core_;
  ModuleHandle controller_ = 0;
  ModuleHandle other_ = 0;
};

TEST_F(ControlModuleTest, StopOnlyFromTheController) {
  BrokerControlModule control(core_);
  ASSERT_EQ(control.Start(), AGENT_S_OK);
  auto getter = std::async(std::launch::async, [&] {
    MessageRef m;
    DeliveryNumber n;
    return core_.get(other_, &m, &n, -1);
  });
  MailboxRef otherBox;
  ASSERT_EQ(core_.registry().findByHandle(other_, &otherBox), AGENT_S_OK);
  // The getter must already be blocked when the stop arrives, or the test would not show that a
  // shutdown wakes a waiting get.
  ASSERT_TRUE(Eventually([&] { return otherBox->waitingGetters() == 1; }));

  StatusCode status = 0;
  // The request is answered, but with the same status an unknown command gets, and the core keeps
  // running.
  ASSERT_EQ(Command(other_, BROKER_CMD_STOP, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_E_NOT_FOUND);
  EXPECT_FALSE(core_.stopping());
  ASSERT_EQ(Command(other_, BROKER_CMD_UNREGISTER_MODULE, kController, &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_E_NOT_FOUND);

  ASSERT_EQ(Command(controller_, BROKER_CMD_STOP, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_S_OK);
  EXPECT_TRUE(core_.waitForShutdown(5000));
  EXPECT_EQ(getter.get(), AGENT_E_NOT_FOUND);
  ModuleHandle h;
  EXPECT_EQ(core_.registerModule("late", false, &h), AGENT_E_STOPPING);
  control.Join();
}

TEST_F(ControlModuleTest, Commands) {
  BrokerControlModule control(core_);
  ASSERT_EQ(control.Start(), AGENT_S_OK);
  StatusCode status = 0;
  ASSERT_EQ(Command(controller_, 0x04000199, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_E_NOT_FOUND);
  ASSERT_EQ(Command(controller_, BROKER_CMD_UNREGISTER_MODULE, "nobody", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_E_INVALID_ARG);
  ASSERT_EQ(Command(controller_, BROKER_CMD_UNREGISTER_MODULE, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_E_INVALID_ARG);
  ASSERT_EQ(Command(controller_, BROKER_CMD_UNREGISTER_MODULE, "other", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_S_OK);
  // The old handle being refused proves that the module is really gone, beyond the status in the
  // reply.
  EXPECT_EQ(core_.unregisterByHandle(other_), AGENT_E_INVALID_ARG);
  ASSERT_EQ(Command(controller_, BROKER_CMD_CLOSE_REGISTRATION, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_S_OK);
  ModuleHandle h;
  // Only new registrations are refused now; the controller's existing handle can still post the
  // stop below.
  EXPECT_EQ(core_.registerModule("new", false, &h), AGENT_E_STOPPING);
  // Posted commands are obeyed too.
  ASSERT_EQ(core_.post(controller_, MakeMessage(BROKER_CMD_STOP, false, kControl), 1000),
            AGENT_S_OK);
  EXPECT_TRUE(core_.waitForShutdown(5000));
}

TEST_F(ControlModuleTest, UnregisteredControlModuleComesBackAndStopStillWorks) {
  BrokerControlModule control(core_);
  ASSERT_EQ(control.Start(), AGENT_S_OK);
  // The controller unregisters the control module itself; its own send then fails, as the
  // mailbox it waits on is closed.
  EXPECT_EQ(Command(controller_, BROKER_CMD_UNREGISTER_MODULE, kControl), AGENT_E_NOT_FOUND);
  // The module registers again by itself; the stop waits for it within its timeout.
  StatusCode status = 0;
  ASSERT_EQ(Command(controller_, BROKER_CMD_STOP, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_S_OK);
  EXPECT_TRUE(core_.waitForShutdown(5000));
}

TEST_F(ControlModuleTest, SquattedIdentifierIsTakenOverOnceFree) {
  ModuleHandle squatter;
  ASSERT_EQ(core_.registerModule(kControl, true, &squatter), AGENT_S_OK);
  BrokerControlModule control(core_);
  // Start reports the clash but does not give up: the stop below is answered only because the
  // module goes on trying to register.
  EXPECT_EQ(control.Start(), AGENT_E_ALREADY_REGISTERED);
  ASSERT_EQ(core_.unregisterByHandle(squatter), AGENT_S_OK);
  // The module takes the identifier over; the stop waits for it within its timeout.
  StatusCode status = 0;
  ASSERT_EQ(Command(controller_, BROKER_CMD_STOP, "", &status), AGENT_S_OK);
  EXPECT_EQ(status, AGENT_S_OK);
  EXPECT_TRUE(core_.waitForShutdown(5000));
}

TEST_F(ControlModuleTest, RequestStopShutsDownEvenWithoutRegistration) {
  ModuleHandle squatter;
  ASSERT_EQ(core_.registerModule(kControl, true, &squatter), AGENT_S_OK);
  BrokerControlModule control(core_);
  // The result is ignored because the identifier is taken, and the squatter keeps it to the end,
  // so no command message could reach the module.
  control.Start();
  control.RequestStop();
  control.Join();
  EXPECT_TRUE(core_.stopping());
  // A timeout of 0 suffices because the shutdown is complete once Join has returned.
  EXPECT_TRUE(core_.waitForShutdown(0));
}

TEST_F(ControlModuleTest, StopBeforeStartAndExternalShutdown) {
  {
    BrokerControlModule control(core_);
    // A stop requested before Start is remembered; if it were lost, Join would wait for good.
    control.RequestStop();
    control.Start();
    control.Join();
    EXPECT_TRUE(core_.stopping());
  }
  // The first core is already stopping, so the second half needs a fresh one.
  BrokerCore core2;
  BrokerControlModule control2(core2);
  ASSERT_EQ(control2.Start(), AGENT_S_OK);
  core2.shutdown();
  control2.Join();  // ends by itself once the core is down
}

}  // namespace
}  // namespace broker
