// xfrsubmit against the real broker and the transfer service with the real transfer library on a
// share "\\srv\comm": packages go up and come down, refusals and failed jobs give a non-zero exit,
// and confirmations are answered as asked.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/tests/share_service.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;

struct SubmitRun {
  int exit_code = -1;
  std::string output;
};

class XfrsubmitTest : public xfrapi::testing::XfrapiTest {
 protected:
  void SetUp() override {
    XfrapiTest::SetUp();
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    initialized_ = true;
    auto ok = [](MVMA_MESSAGE) { return AGENT_S_OK; };
    ASSERT_EQ(controller_.Start(std::string(agentmsg::kOidAgentController), ok), AGENT_S_OK);
    ASSERT_EQ(handler_.Start(std::string(agentmsg::kOidAlertHandler), ok), AGENT_S_OK);
    ASSERT_EQ(manager_.Start(std::string(agentmsg::kOidPolicyManager), ok), AGENT_S_OK);
    XfrServiceOptions options;
    options.register_wait_ms = 200;
    options.announce_pause_ms = 200;
    service_ = std::make_unique<ShareService>(MakeRealXfrApi(), options);
    service_->set_running(true);
    ASSERT_TRUE(service_->Init());
    run_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return (service_->state() & XFR_STATE_READY) != 0; }, std::chrono::milliseconds(10)));
  }

  void TearDown() override {
    if (service_ != nullptr) {
      service_->Stop();
      if (run_.joinable()) run_.join();
      service_.reset();
    }
    manager_.Stop();
    handler_.Stop();
    controller_.Stop();
    if (initialized_) MVMAUninitialize();
    agentclient_test::StopBroker(&broker_);
    XfrapiTest::TearDown();
  }

  // Runs xfrsubmit with `arguments` (its own wait bounds the run) and gathers what it printed.
  static SubmitRun Submit(const std::string& arguments) {
    SubmitRun run;
    const std::string command = std::string(XFRSUBMIT_PATH) + " --wait 60 " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
  }

  Child broker_;
  bool initialized_ = false;
  TestModule controller_, handler_, manager_;
  std::unique_ptr<ShareService> service_;
  std::thread run_;
};

TEST_F(XfrsubmitTest, CarriesPackagesAndReportsHowJobsEnd) {
  Write("c/pkg/out/ws1/up.txt", "going up");
  Write("c/pkg/out/ws1/yes.txt", "confirmed");
  Write("c/pkg/out/ws1/no.txt", "declined");
  Write("comm/out/ws1/down.txt", "coming down");
  struct Case {
    const char* arguments;
    int exit_code;
    const char* printed;   // a line part the run printed
    const char* arrived;   // a file with `content` afterwards, or null
    const char* absent;    // a file that must not exist afterwards, or null
    const char* content;
  } cases[] = {
      {"--identity ws1 upload 7 up.txt", 0, "phase 3 state 8 \"up.txt\"", "comm/out/ws1/up.txt",
       "c/pkg/out/ws1/up.txt", "going up"},
      {"--identity ws1 download 7 down.txt", 0, "state 8", "c/pkg/out/ws1/down.txt", nullptr,
       "coming down"},
      {"--identity ws1 download 7 none.txt", 1, "ended without its package done", nullptr,
       "c/pkg/out/ws1/none.txt", nullptr},
      {"--identity ws1 upload 7 '..\\up.txt'", 1, "refused the request", nullptr, nullptr,
       nullptr},
      {"--identity ws1 --retry repeat --confirm yes upload 7 yes.txt", 0,
       "confirmation asked for", "comm/out/ws1/yes.txt", nullptr, "confirmed"},
      {"--identity ws1 --retry repeat --confirm no upload 7 no.txt", 1,
       "the confirmation was declined", nullptr, "comm/out/ws1/no.txt", nullptr},
      {"--wait 0 download 7 x.txt", 2, "usage:", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const SubmitRun run = Submit(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
    if (c.exit_code == 0) {
      EXPECT_NE(run.output.find(" submitted: "), std::string::npos) << run.output;
    }
    if (c.arrived != nullptr) {
      EXPECT_EQ(Read(c.arrived), c.content);
    }
    if (c.absent != nullptr) {
      EXPECT_FALSE(Exists(c.absent)) << c.absent;
    }
  }
}

}  // namespace
}  // namespace xfrsvc
