// The transfer client against a transfer service played by the test (".14"): the 512-slot table,
// hellos that keep live entries, cancel-all, confirms, and notices (copies, forged senders).
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "cert/handler/agent_link.h"
#include "common/agentclient/policy_client.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace certkeeper {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using testing_support::PollUntil;

const std::string kService(agentmsg::kOidTransferService);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Notice(uint32_t job, int32_t state, const std::string& file) {
  XfrTransferStatus st{};
  st.size = 278;
  st.jobId = job;
  st.phase = 1;
  st.state = state;
  std::snprintf(st.fileName, sizeof st.fileName, "%s", file.c_str());
  return xfrsvc::StatusStream(st);
}

class TransferClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    auto ok = [](MVMA_MESSAGE) { return AGENT_S_OK; };
    ASSERT_EQ(controller_.Start(std::string(agentmsg::kOidAgentController), ok), AGENT_S_OK);
    ASSERT_EQ(manager_.Start(std::string(agentmsg::kOidPolicyManager), ok), AGENT_S_OK);
    ASSERT_EQ(alerts_.Start(std::string(agentmsg::kOidAlertHandler), ok), AGENT_S_OK);
    ASSERT_EQ(service_.Start(kService, [this](MVMA_MESSAGE m) { return Serve(m); }), AGENT_S_OK);
    ASSERT_EQ(forger_.Start("1.3.6.1.4.1.7392.99.3", ok), AGENT_S_OK);
    ASSERT_TRUE(link_.Register(kCrhModuleOid));
    ASSERT_TRUE(link_.CreateEvents());
    ASSERT_TRUE(link_.StartPump());
    ASSERT_TRUE(link_.TransferHello());
    ASSERT_TRUE(platform::files::MapPath("C:\\certs", &certs_));
    std::filesystem::create_directories(certs_);
  }
  void TearDown() override {
    link_.StopPump();
    link_.Unregister();
    link_.CloseEvents();
    forger_.Stop();
    service_.Stop();
    alerts_.Stop();
    manager_.Stop();
    controller_.Stop();
    MVMAUninitialize();
    agentclient_test::StopBroker(&broker_);
  }

  // The played transfer service: job numbers from 100, cancels recorded.
  MVMA_STATUS Serve(MVMA_MESSAGE m) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint32_t id = MVMAGetMessageID(m);
    if (id == AGENT_MSG_QUERY_VERSION) {
      auto v = agentmsg::EncodeU32(agentmsg::kVersionTransferService);
      MVMASetResponseData(m, v.data(), 4);
    } else if (id == XFR_MSG_SUBMIT) {
      ++submits_;
      CXfrRequestStream stream;
      XfrRequest r;
      XfrRequestInit(&r);
      if (stream.Load(MVMAGetMessageDataBuffer(m), static_cast<int32_t>(MVMAGetMessageDataSize(m))) &&
          stream.ReadRequest(&r)) {
        last_request_ = std::string(r.fileName ? r.fileName : "") + " flags " +
                        std::to_string(r.flags) + " type " + std::to_string(r.type) + " retry " +
                        std::to_string(r.retryMode) + " size " + std::to_string(r.size);
      }
      XfrRequestFree(&r);
      auto v = agentmsg::EncodeU32(next_job_++);
      MVMASetResponseData(m, v.data(), 4);
    } else if (id == XFR_MSG_CANCEL) {
      uint32_t job = 0;
      agentmsg::DecodeU32(MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m), &job);
      cancels_.insert(job);
    }
    return AGENT_S_OK;
  }

  // Sends a notice or confirm from `from`; the reply data.
  std::string SendTo(MVMA_MODULE from, uint32_t id, const std::string& data) {
    policylib::ScopedQmpHandle to(nullptr);
    QMPHANDLE h = nullptr;
    QmpCreatePolicyOID(kCrhModuleOid, &h);
    to.reset(h);
    MVMA_MESSAGE m = MVMACreateMessage(id);
    MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(MVMASendMessage(from, to.get(), m, 10000), AGENT_S_OK);
    const auto* r = static_cast<const char*>(MVMAGetResponseDataBuffer(m));
    std::string reply(r != nullptr ? r : "", r != nullptr ? MVMAGetResponseDataSize(m) : 0);
    MVMADeleteMessage(m);
    return reply;
  }

  bool SubmitDownload(const std::string& name, const std::string& local, const char* dn) {
    XfrRequest r = CrhAgentLink::BuildTransferRequest(false, 1, 1, 0, name.c_str(), false, false);
    return link_.TransferSubmit(r, local,
                                dn ? std::optional<std::string>(dn) : std::nullopt);
  }

  size_t Submits() {
    std::lock_guard<std::mutex> lock(mu_);
    return submits_;
  }
  std::set<uint32_t> Cancels() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancels_;
  }

  testing_support::TempMachineRoot root_;
  Child broker_;
  TestModule controller_, manager_, alerts_, service_, forger_;
  CrhAgentLink link_;
  std::string certs_;
  std::mutex mu_;
  uint32_t next_job_ = 100;
  size_t submits_ = 0;
  std::set<uint32_t> cancels_;
  std::string last_request_;
};

TEST_F(TransferClientTest, RequestRecordFlags) {
  const struct {
    bool upload, spool, no_wait;
    uint16_t flags;
  } cases[] = {{false, false, false, 0x04}, {true, false, false, 0x05}, {true, true, true, 0x03},
               {false, true, false, 0x06}, {false, false, true, 0x00}};
  for (const auto& c : cases) {
    XfrRequest r = CrhAgentLink::BuildTransferRequest(c.upload, 2, 1, 7, "f", c.spool, c.no_wait);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.size, 26);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.retryMode, 1);
    EXPECT_EQ(r.retryInterval, 7u);
    EXPECT_EQ(r.identityCount, 0);
    EXPECT_EQ(r.signatureKind, 0);
  }
}

TEST_F(TransferClientTest, TheHandlersThreeTransfers) {
  const auto last = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  };
  ASSERT_TRUE(link_.SubmitRequestFile("C:\\cache", "host", "cn=host"));
  EXPECT_EQ(last(), "C:\\cache\\host.req flags 1 type 2 retry 1 size 26");
  ASSERT_TRUE(link_.SubmitCertificateFetch("C:\\certs", "host", "cn=host"));
  EXPECT_EQ(last(), "host.pem flags 0 type 1 retry 1 size 26");
  ASSERT_TRUE(link_.SubmitCrlFetch("C:\\cache"));
  EXPECT_EQ(last(), "ca.crl flags 0 type 1 retry 1 size 26");
  EXPECT_EQ(link_.TransferJobs().size(), 3u);
}

TEST_F(TransferClientTest, FullTableRefusesWithoutSendingAndHelloKeepsLiveEntries) {
  for (int i = 0; i < kTransferSlots; ++i) {
    ASSERT_TRUE(SubmitDownload("c" + std::to_string(i) + ".pem", "C:\\certs\\x.pem", "cn=x")) << i;
  }
  EXPECT_EQ(Submits(), 512u);
  EXPECT_FALSE(SubmitDownload("extra.pem", "C:\\certs\\x.pem", "cn=x"));
  EXPECT_EQ(Submits(), 512u);  // the 513th never went out
  // A reload's hello keeps the live entries: still full, nothing overwritten.
  ASSERT_TRUE(link_.TransferHello());
  EXPECT_FALSE(SubmitDownload("extra.pem", "C:\\certs\\x.pem", "cn=x"));
  EXPECT_EQ(link_.TransferJobs().size(), 512u);
  // A cancelled entry's slot is taken again.
  EXPECT_EQ(link_.TransferCancel(300), AGENT_S_OK);
  ASSERT_TRUE(SubmitDownload("extra.pem", "C:\\certs\\x.pem", "cn=x"));
  // Cancel-all reaches every live job.
  link_.TransferCancelAll();
  const std::set<uint32_t> cancels = Cancels();
  EXPECT_EQ(cancels.size(), 513u);
  for (uint32_t job = 100; job < 613; ++job) EXPECT_EQ(cancels.count(job), 1u) << job;
  EXPECT_TRUE(link_.TransferJobs().empty());
  EXPECT_FALSE(link_.notice_hook_active());
}

TEST_F(TransferClientTest, ConfirmsAreAnsweredOrCancelled) {
  ASSERT_TRUE(SubmitDownload("a.pem", "C:\\certs\\a.pem", "cn=a"));
  const std::string reply = SendTo(service_.module(), XFR_MSG_JOB_CONFIRM, Notice(100, 2, "a.pem"));
  EXPECT_EQ(reply, std::string("\x01\x00", 2));
  // Undecodable: the job named in the data is cancelled.
  std::string bad(4, '\0');
  agentmsg::PutLE32(reinterpret_cast<uint8_t*>(&bad[0]), 100);
  EXPECT_EQ(SendTo(service_.module(), XFR_MSG_JOB_CONFIRM, bad), "");
  EXPECT_TRUE(PollUntil([&] { return Cancels().count(100) == 1; }));
}

TEST_F(TransferClientTest, DownloadNoticesCopyOnlyFromTheService) {
  ASSERT_TRUE(SubmitDownload("host.pem", "C:\\certs\\host.pem", "cn=host"));
  std::string received;
  ASSERT_TRUE(platform::files::MapPath("C:\\certs\\received.pem", &received));
  std::ofstream(received, std::ios::binary) << "certificate one";
  std::ofstream(certs_ + "/forged.txt", std::ios::binary) << "forged";

  // A forged notice from another module: nothing is copied, nothing queued.
  SendTo(forger_.module(), XFR_MSG_JOB_NOTICE, Notice(100, 8, "C:\\certs\\forged.txt"));
  EXPECT_FALSE(std::filesystem::exists(certs_ + "/host.pem"));
  CrhWorkItem item;
  EXPECT_FALSE(link_.work_queue(CrhAgentLink::kCertReceivedEvent).Get(&item));
  EXPECT_EQ(link_.TransferJobs().size(), 1u);

  // The service's state 8: copied, changed 1; the entry (retry mode 1) is freed.
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(100, 8, "C:\\certs\\received.pem"));
  EXPECT_EQ(ReadAll(certs_ + "/host.pem"), "certificate one");
  ASSERT_TRUE(link_.work_queue(CrhAgentLink::kCertReceivedEvent).Get(&item));
  EXPECT_EQ(item.kind, 1u);
  EXPECT_EQ(item.file_changed, 1u);
  EXPECT_EQ(item.result, 1u);
  EXPECT_EQ(item.dn, "cn=host");
  EXPECT_TRUE(link_.TransferJobs().empty());
  // A state 11 after it finds no entry.
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(100, 11, ""));
  EXPECT_FALSE(link_.work_queue(CrhAgentLink::kTransferDoneEvent).Get(&item));

  // The same file again: nothing copied, changed 0.
  ASSERT_TRUE(SubmitDownload("host.pem", "C:\\certs\\host.pem", "cn=host"));
  std::filesystem::permissions(certs_ + "/host.pem", std::filesystem::perms::owner_read);
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(101, 8, "C:\\certs\\received.pem"));
  ASSERT_TRUE(link_.work_queue(CrhAgentLink::kCertReceivedEvent).Get(&item));
  EXPECT_EQ(item.file_changed, 0u);

  // A download without a DN (the CRL) sets the CRL-file event.
  ASSERT_TRUE(SubmitDownload("ca.crl", "C:\\certs\\ca.crl", nullptr));
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(102, 8, "C:\\certs\\received.pem"));
  EXPECT_EQ(platform::WaitForSingleObject(link_.event(CrhAgentLink::kCrlFileEvent), 0),
            platform::WAIT_OBJECT_0);
  EXPECT_EQ(ReadAll(certs_ + "/ca.crl"), "certificate one");
}

TEST_F(TransferClientTest, UploadNotices) {
  XfrRequest r = CrhAgentLink::BuildTransferRequest(true, 2, 1, 0, "C:\\certs\\h.req", false, false);
  ASSERT_TRUE(link_.TransferSubmit(r, "C:\\certs\\h.req", std::string("cn=h")));
  ASSERT_TRUE(link_.TransferSubmit(r, "C:\\certs\\h.req", std::string("cn=h")));
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(100, 11, ""));
  CrhWorkItem item;
  ASSERT_TRUE(link_.work_queue(CrhAgentLink::kRequestFailedEvent).Get(&item));
  EXPECT_EQ(item.result, 0u);
  EXPECT_EQ(item.dn, "cn=h");
  SendTo(service_.module(), XFR_MSG_JOB_NOTICE, Notice(101, 8, ""));
  ASSERT_TRUE(link_.work_queue(CrhAgentLink::kRequestSentEvent).Get(&item));
  EXPECT_EQ(item.result, 1u);
  EXPECT_EQ(link_.TransferJobs(), std::vector<uint32_t>{100});
}

}  // namespace
}  // namespace certkeeper
