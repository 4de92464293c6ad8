// The transfer client with the real transfer service (its share transport on a communication
// folder): a certificate download is copied over the stored file (changed 1), an equal one copies
// nothing (changed 0), shutdown cancels the jobs still listed, and enrolment by protocol 1 runs end
// to end (request file up, certificate down, accepted).
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "cert/handler/agent_link.h"
#include "cert/handler/cert_cache.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/request_manager.h"
#include "cert/handler/tests/test_pki.h"
#include "suite/lib/certkit/certkit.h"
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

// The request manager on the link's work queues, as the handler's shell wires them.
struct Wiring {
  CrhAgentLink* link;
  CrhRequestManager* manager;
  static void Drain(platform::HANDLE event, void* context) {
    auto* w = static_cast<Wiring*>(context);
    for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                  CrhAgentLink::kRequestFailedEvent, CrhAgentLink::kTransferDoneEvent}) {
      if (w->link->event(e) != event) continue;
      CrhWorkItem item;
      while (w->link->work_queue(e).Get(&item)) {
        const int kind = static_cast<int>(item.kind);
        if (e == CrhAgentLink::kCertReceivedEvent) w->manager->CertificateReceived(kind, item.dn, item.file_changed != 0);
        else if (e == CrhAgentLink::kRequestSentEvent) w->manager->RequestSent(kind, item.dn);
        else if (e == CrhAgentLink::kRequestFailedEvent) w->manager->RequestFailed(kind, item.dn);
        else w->manager->TransferDone(kind, item.dn);
      }
    }
  }
};

std::string PemOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Protocol 1 through the real transfer service: the request file goes up to the share without the
// challenge password, the service's request-sent notice moves the row to state 1 and starts the
// polls, each poll asks for "<name>.pem", and once the CA side has put the certificate on the share
// it comes down into the cache directory and is accepted (state 2).
TEST_F(XfrsvcRoadTest, ProtocolOneEnrolsThroughTheService) {
  const int64_t now = ::time(nullptr);
  test_pki::Key ca_key = test_pki::MakeKey(1024), host_key = test_pki::MakeKey(1024);
  test_pki::Cert ca = test_pki::MakeCert({.cn = "Road CA", .not_before = now - 60, .not_after = now + 86400 * 800,
                                          .ca = true}, ca_key.get(), nullptr, nullptr);
  test_pki::Cert issued = test_pki::MakeCert({.cn = "host.example", .not_before = now - 60,
                                              .not_after = now + 86400 * 400, .serial = 5},
                                             host_key.get(), ca.get(), ca_key.get());
  crh::Identity identity;
  char* text = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CkNameToText(X509_get_subject_name(issued.get()), &text, &length), CK_OK);
  identity.subject_dn.assign(text, length);
  CkFree(text, length + 1);
  identity.email = "host@example.org";  // the request file's name
  const std::string dn = identity.subject_dn;
  uint8_t* blob = nullptr;
  ASSERT_EQ(CkPrivateKeyExport(host_key.get(), nullptr, &blob, &length), CK_OK);
  const std::string key_blob(reinterpret_cast<char*>(blob), length);
  CkFree(blob, length);

  CrhConfig config;
  config.enrolment_protocol = 1;
  config.first_enrolment_interval = 1;
  config.second_enrolment_interval = 0;
  config.cache_directory = "C:\\certs";
  const std::string password = "sesame";
  config.scep_challenge_password.Assign(password.data(), password.size());
  CrhRequestTable table;
  table.Load(nullptr, nullptr);
  CrhCertManager store(CmConfig{});
  CrhCache cache(config.cache_directory);
  ASSERT_TRUE(cache.Prepare());
  EventLoop loop;
  ASSERT_TRUE(loop.Initialize());
  {
    CrhRequestManager manager(&loop, &table, &config);
    manager.set_manager(&store);
    manager.set_cache(&cache);
    CrhRequestManager::TransferPort port;
    port.submit_request = [&](const std::string& name, const std::string& d) {
      return link_.SubmitRequestFile(config.cache_directory, name, d);
    };
    port.fetch_certificate = [&](const std::string& name, const std::string& d) {
      return link_.SubmitCertificateFetch(config.cache_directory, name, d);
    };
    manager.set_transfer(port);
    Wiring wiring{&link_, &manager};
    for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                  CrhAgentLink::kRequestFailedEvent, CrhAgentLink::kTransferDoneEvent})
      loop.RegisterEvent(link_.event(e), &Wiring::Drain, &wiring);
    auto run_until = [&](const std::function<bool()>& done) {
      return PollUntil([&] {
        loop.RegisterTimeout(0, 50000, [](void* l) { static_cast<EventLoop*>(l)->Stop(); }, &loop);
        loop.Run();
        return done();
      });
    };

    ASSERT_EQ(manager.Process(identity, key_blob, "", false), 0u);
    ASSERT_TRUE(run_until([&] { return table.State(dn) == 1; })) << table.State(dn);
    // What went up: the PKCS#10 request of the host's key, without the challenge password.
    std::string uploaded;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host("comm"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find("BEGIN CERTIFICATE REQUEST") != std::string::npos) uploaded = bytes.str();
    }
    ASSERT_FALSE(uploaded.empty());
    EXPECT_EQ(uploaded.find(password), std::string::npos);
    BIO* bio = BIO_new_mem_buf(uploaded.data(), static_cast<int>(uploaded.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), host_key.get()), 1);
    EXPECT_EQ(X509_REQ_get_attr_by_NID(req, NID_pkcs9_challengePassword, -1), -1);
    X509_REQ_free(req);

    // The CA side answers on the share; a poll brings it down and it is accepted.
    Write("comm/out/host@example.org.pem", PemOf(issued.get()));
    ASSERT_TRUE(run_until([&] { return table.State(dn) == 2; })) << table.State(dn);
    EXPECT_EQ(manager.Find(dn)->cert_status, 1);
    EXPECT_EQ(Read("c/certs/host@example.org.pem"), PemOf(issued.get()));
    EXPECT_NE(table.Text(dn, kColIssuer).find("Road CA"), std::string::npos) << table.Text(dn, kColIssuer);
    for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                  CrhAgentLink::kRequestFailedEvent, CrhAgentLink::kTransferDoneEvent})
      loop.UnregisterEvent(link_.event(e));
  }
  loop.Uninitialize();
}

}  // namespace
}  // namespace certkeeper
