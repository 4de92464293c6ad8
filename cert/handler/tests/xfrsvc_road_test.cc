// The transfer client with the real transfer service (its share transport on a communication
// folder): a certificate download is copied over the stored file (changed 1), an equal one copies
// nothing (changed 0), and shutdown cancels the jobs still listed.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "cert/handler/agent_link.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"
#include "transfer/xfrsvc/tests/share_service.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace certkeeper {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using testing_support::PollUntil;

// The fixture's share, with type 1 (certificates and CRLs) and type 2 (requests) in "out".
constexpr char kConfig[] =
    "[Access]\nLabel=label.txt\nLockFile=lock.flg\nLockTimeout=20\n"
    "[Packages]\nParams=TypeID,Method,SubDir,ProvideName,Name\n"
    "Type1=1,1,1,0\nType2=2,1,1,0\n"
    "[Dirs]\nDir1=out\n"
    "[Version]\nVersion=3\n";

class XfrsvcRoadTest : public xfrapi::testing::XfrapiTest {
 protected:
  void SetUp() override {
    XfrapiTest::SetUp();
    Write("c/pkg/commdir.cfg", kConfig);
    Write("comm/commdir.cfg", kConfig);
    std::filesystem::create_directories(Host("c/certs"));
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    auto ok = [](MVMA_MESSAGE) { return AGENT_S_OK; };
    ASSERT_EQ(controller_.Start(std::string(agentmsg::kOidAgentController), ok), AGENT_S_OK);
    ASSERT_EQ(manager_.Start(std::string(agentmsg::kOidPolicyManager), ok), AGENT_S_OK);
    ASSERT_EQ(alerts_.Start(std::string(agentmsg::kOidAlertHandler), ok), AGENT_S_OK);
    xfrsvc::XfrServiceOptions options;
    options.register_wait_ms = 200;
    options.announce_pause_ms = 200;
    service_ = std::make_unique<xfrsvc::ShareService>(xfrsvc::MakeRealXfrApi(), options);
    service_->set_running(true);
    ASSERT_TRUE(service_->Init());
    run_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(PollUntil([&] { return (service_->state() & xfrsvc::XFR_STATE_READY) != 0; }));
    ASSERT_TRUE(link_.Register(kCrhModuleOid));
    ASSERT_TRUE(link_.CreateEvents());
    ASSERT_TRUE(link_.StartPump());
    ASSERT_TRUE(link_.TransferHello());
  }
  void TearDown() override {
    link_.StopPump();
    link_.Unregister();
    link_.CloseEvents();
    if (service_ != nullptr) {
      service_->Stop();
      if (run_.joinable()) run_.join();
      service_.reset();
    }
    alerts_.Stop();
    manager_.Stop();
    controller_.Stop();
    MVMAUninitialize();
    agentclient_test::StopBroker(&broker_);
    XfrapiTest::TearDown();
  }

  bool Download(const char* name, const char* local, const char* dn, uint16_t retry = 1) {
    XfrRequest r = CrhAgentLink::BuildTransferRequest(false, 1, retry, 0, name, false, false);
    return link_.TransferSubmit(r, local, dn ? std::optional<std::string>(dn) : std::nullopt);
  }
  bool NextReceived(CrhWorkItem* item) {
    return PollUntil([&] {
      return link_.work_queue(CrhAgentLink::kCertReceivedEvent).Get(item);
    }, std::chrono::milliseconds(10));
  }

  Child broker_;
  TestModule controller_, manager_, alerts_;
  std::unique_ptr<xfrsvc::ShareService> service_;
  std::thread run_;
  CrhAgentLink link_;
};

TEST_F(XfrsvcRoadTest, DownloadCopiesChangedFilesOnly) {
  Write("comm/out/host.pem", "certificate one");
  ASSERT_TRUE(Download("host.pem", "C:\\certs\\host.pem", "cn=host"));
  CrhWorkItem item;
  ASSERT_TRUE(NextReceived(&item));
  EXPECT_EQ(item.kind, 1u);
  EXPECT_EQ(item.file_changed, 1u);
  EXPECT_EQ(item.dn, "cn=host");
  EXPECT_EQ(Read("c/certs/host.pem"), "certificate one");
  // Retry mode 1: the entry goes once the file is in.
  EXPECT_TRUE(PollUntil([&] { return link_.TransferJobs().empty(); }));

  // The same certificate again (the share hands each package out once, and the package folder
  // keeps no copy that would stop it).
  Write("comm/out/host.pem", "certificate one");
  std::filesystem::remove(Host("c/pkg/out/host.pem"));
  ASSERT_TRUE(Download("host.pem", "C:\\certs\\host.pem", "cn=host"));
  ASSERT_TRUE(NextReceived(&item));
  EXPECT_EQ(item.file_changed, 0u);
}

TEST_F(XfrsvcRoadTest, ShutdownCancelsListedJobs) {
  // Nothing to fetch yet: the job stays listed, retrying.
  ASSERT_TRUE(Download("later.pem", "C:\\certs\\later.pem", "cn=later"));
  const std::vector<uint32_t> jobs = link_.TransferJobs();
  ASSERT_EQ(jobs.size(), 1u);
  link_.TransferCancelAll();
  EXPECT_TRUE(link_.TransferJobs().empty());
  EXPECT_TRUE(PollUntil([&] {
    xfrsvc::JobPtr job = service_->jobs().Find(jobs[0]);
    return job == nullptr || !job->Running();
  }, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace certkeeper
