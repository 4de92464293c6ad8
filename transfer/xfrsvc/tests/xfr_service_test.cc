// The transfer service against the real broker: the agent controller, alert handler, policy
// manager and requesting modules are played by the test (or the real management agent), the
// transfer library by a scripted seam.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "common/agentclient/message_marshal.h"
#include "common/agentclient/policy_client.h"
#include "common/containers/xfr_request.h"
#include "gtest/gtest.h"
#include "platform/base/base.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "tests/support/temp_root.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using namespace std::chrono_literals;

const std::string kRequester = "1.3.6.1.4.1.7392.11.1.90";
const std::string kOther = "1.3.6.1.4.1.7392.11.1.91";
const std::string kOutsider = "1.3.6.1.4.1.9999.1";
const std::string kService(agentmsg::kOidTransferService);
constexpr char kPackageDir[] = "C:\\pkg\\";

// Polls `done` for up to a minute.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A transfer library whose transfers the test scripts. By default a poll (type 0) succeeds at
// once and every other transfer waits for its cancel event and ends with 13.
class ScriptedXfrApi : public XfrApi {
 public:
  using TransferFn =
      std::function<XfrErrorCode(XfrRequest*, ProgressFn, platform::HANDLE cancel)>;

  std::atomic<int> transfers{0};
  std::atomic<bool> init_blocked{false};
  std::atomic<XfrErrorCode> init_result{0};
  TransferFn transfer;  // set before the service starts

  XfrErrorCode Initialize(const XfrInitArgs&, uint16_t* count) override {
    while (init_blocked.load()) std::this_thread::sleep_for(2ms);
    *count = 0;
    return init_result.load();
  }
  XfrErrorCode Close() override { return 0; }
  uint32_t GetVersion() override { return 512; }
  XfrErrorCode TransferPackage(XfrRequest* request, ProgressFn callback, platform::HANDLE cancel,
                               const char*) override {
    if (request->type == 0) return 0;
    ++transfers;
    if (transfer) return transfer(request, callback, cancel);
    platform::WaitForSingleObject(cancel, platform::INFINITE);
    return 13;
  }
  const XfrHostInfo* GetHostInfo() override {
    XfrHostInfoInit(&info_);
    info_.winsName = const_cast<char*>("WS1");
    info_.dnsNames = const_cast<char*>("ws1.example");
    info_.ipAddresses = const_cast<char*>("10.0.0.1 10.0.0.2");
    return &info_;
  }
  bool NoDownloadOverSlowConnection(int16_t) override { return false; }
  XfrErrorCode GetLastError(uint32_t*) override { return 1; }
  XfrErrorCode CloseFileshareConn() override { return 0; }

 private:
  XfrHostInfo info_{};
};

// The service with the settings a test gives instead of the policy's.
class TestService : public CXfrService {
 public:
  TestService(std::unique_ptr<XfrApi> api, XfrServiceOptions options)
      : CXfrService(std::move(api), options) {}

 protected:
  bool LoadSettings(int) override REQUIRES(settings_mutex_) {
    settings_.mode = 2;
    settings_.transport = 1;
    settings_.root = "\\\\server\\comm";
    settings_.package_dir = kPackageDir;
    settings_.spool_dir = "C:\\spool\\";
    settings_.first_interval = 100;
    settings_.second_interval = 100;
    return true;
  }
};

XfrServiceOptions FastOptions() {
  XfrServiceOptions o;
  o.register_wait_ms = 200;
  o.announce_pause_ms = 200;
  o.alert_retry_ms = 200;
  return o;
}

std::vector<uint8_t> RequestBytes(const std::string& file, uint16_t type, uint16_t flags = 0,
                                  uint16_t retry_mode = kXfrRetryUntilSuccess,
                                  uint16_t size = kXfrRequestSize) {
  XfrRequest r;
  XfrRequestInit(&r);
  r.size = size;
  r.fileName = file.c_str();
  r.type = type;
  r.flags = flags;
  r.retryMode = retry_mode;
  r.retryInterval = 100;
  CXfrRequestStream stream;
  EXPECT_TRUE(stream.WriteRequest(&r));
  const uint8_t* d = stream.GetData();
  return std::vector<uint8_t>(d, d + stream.GetCount());
}

struct Reply {
  MVMA_STATUS status = 0;
  std::vector<uint8_t> data;
};

Reply SendTo(MVMA_MODULE from, const std::string& to, uint32_t id,
             const std::vector<uint8_t>& data = {}) {
  Reply reply;
  QMPHANDLE oid = nullptr;
  QmpCreatePolicyOID(to.c_str(), &oid);
  MVMA_MESSAGE m = MVMACreateMessage(id);
  if (!data.empty()) MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
  reply.status = MVMASendMessage(from, oid, m, 10000);
  const auto* r = static_cast<const uint8_t*>(MVMAGetResponseDataBuffer(m));
  if (r != nullptr) reply.data.assign(r, r + MVMAGetResponseDataSize(m));
  MVMADeleteMessage(m);
  QmpClose(oid);
  return reply;
}

uint32_t JobNumber(const Reply& r) {
  uint32_t n = 0;
  agentmsg::DecodeU32(r.data.data(), r.data.size(), &n);
  return n;
}

// ---------------------------------------------------------------------------------------------

class XfrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    ASSERT_EQ(controller_.Start(std::string(agentmsg::kOidAgentController),
                                [this](MVMA_MESSAGE m) { return Controller(m); }),
              AGENT_S_OK);
    ASSERT_EQ(handler_.Start(std::string(agentmsg::kOidAlertHandler),
                             [this](MVMA_MESSAGE m) { return AlertHandler(m); }),
              AGENT_S_OK);
    ASSERT_EQ(manager_.Start(std::string(agentmsg::kOidPolicyManager),
                             [this](MVMA_MESSAGE m) {
                               if (MVMAGetMessageID(m) == POLICY_MSG_SUBSCRIBE) ++subscribes_;
                               return AGENT_S_OK;
                             }),
              AGENT_S_OK);
    ASSERT_EQ(requester_.Start(kRequester, [this](MVMA_MESSAGE m) { return Requester(m); }),
              AGENT_S_OK);
    ASSERT_EQ(other_.Start(kOther, [](MVMA_MESSAGE) { return AGENT_S_OK; }), AGENT_S_OK);
  }

  void TearDown() override {
    StopService();
    other_.Stop();
    requester_.Stop();
    manager_.Stop();
    handler_.Stop();
    controller_.Stop();
    MVMAUninitialize();
    agentclient_test::StopBroker(&broker_);
  }

  // Makes the service; Start runs Init and Run on a thread of the test.
  TestService& MakeService(XfrServiceOptions options = FastOptions()) {
    auto api = std::make_unique<ScriptedXfrApi>();
    api_ = api.get();
    service_ = std::make_unique<TestService>(std::move(api), options);
    return *service_;
  }
  void StartService() {
    if (service_ == nullptr) MakeService();
    service_->set_running(true);
    ASSERT_TRUE(service_->Init());
    run_ = std::thread([this] { service_->Run(); });
  }
  void StartReady() {
    StartService();
    ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_READY) != 0; }));
  }
  void StopService() {
    if (service_ == nullptr) return;
    service_->Stop();
    if (run_.joinable()) run_.join();
    service_.reset();
  }

  Reply Submit(TestModule& from, const std::vector<uint8_t>& data) {
    return SendTo(from.module(), kService, XFR_MSG_SUBMIT, data);
  }

  MVMA_STATUS Controller(MVMA_MESSAGE m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MVMAGetMessageID(m) == AGENT_MSG_MODULE_STARTED) {
      ++announcements_;
      if (refuse_announcements_ > 0) {
        --refuse_announcements_;
        return AGENT_E_FAILED;
      }
    }
    if (MVMAGetMessageID(m) == AGENT_MSG_MODULE_STOPPED) ++stopped_;
    return AGENT_S_OK;
  }
  MVMA_STATUS AlertHandler(MVMA_MESSAGE m) {
    AlertRecordData alert;
    if (AlertParse(MVMAGetMessageDataBuffer(m), MVMAGetMessageDataSize(m), &alert) != AGENT_S_OK) {
      return AGENT_E_BAD_FORMAT;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_alerts_) return AGENT_E_FAILED;
    std::string text = std::to_string(alert.alertCode) + "/" + alert.sourceOid;
    for (const auto& a : alert.args) text += "/" + a;
    alerts_.push_back(text);
    return AGENT_S_OK;
  }
  MVMA_STATUS Requester(MVMA_MESSAGE m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (MVMAGetMessageID(m) == XFR_MSG_JOB_NOTICE) {
      XfrTransferStatus status;
      if (GetNoticeData(m, &status, kMessageDataArea)) notices_.push_back(status);
    }
    if (MVMAGetMessageID(m) == XFR_MSG_JOB_CONFIRM) {
      ++confirms_;
      const auto reply = agentmsg::EncodeU16(confirm_answer_);
      MVMASetResponseData(m, reply.data(), 2);
    }
    return AGENT_S_OK;
  }
  // Jobs that modules asked for (the service's own have no requester).
  size_t RequestedJobs() {
    size_t n = 0;
    for (const JobPtr& job : service_->jobs().Snapshot()) n += job->requester().empty() ? 0 : 1;
    return n;
  }
  std::vector<std::string> Alerts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
  }

  testing_support::TempMachineRoot root_;
  Child broker_;
  TestModule controller_, handler_, manager_, requester_, other_;
  std::unique_ptr<TestService> service_;
  ScriptedXfrApi* api_ = nullptr;
  std::thread run_;

  std::mutex mutex_;
  int announcements_ = 0;
  int refuse_announcements_ = 0;
  int stopped_ = 0;
  bool refuse_alerts_ = false;
  std::vector<std::string> alerts_;
  std::vector<XfrTransferStatus> notices_;
  int confirms_ = 0;
  uint16_t confirm_answer_ = 1;
  std::atomic<int> subscribes_{0};
};

TEST_F(XfrServiceTest, PolicyManagerRestartSubscribesAgain) {
  StartReady();
  ASSERT_TRUE(Eventually([&] { return subscribes_.load() == 2; }));  // status and settings
  EXPECT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_MODULE_STARTED_NOTICE,
                   agentmsg::EncodeOidData(std::string(agentmsg::kOidPolicyManager)))
                .status,
            AGENT_S_OK);
  EXPECT_EQ(subscribes_.load(), 4);
}

TEST_F(XfrServiceTest, PausedJobsWaitAndSubmitsAreBusy) {
  StartReady();
  Reply r = Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7));
  ASSERT_EQ(r.status, XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return api_->transfers.load() == 1; }));
  ASSERT_TRUE(service_->PauseJobs());
  EXPECT_EQ(service_->state() & (XFR_STATE_READY | XFR_STATE_SERVER_REACHABLE), 0u);
  EXPECT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7)).status, XFR_E_BUSY);
  // The transfer in progress was interrupted; the job holds instead of trying again.
  JobPtr job = service_->jobs().Find(JobNumber(r));
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->Running());
  service_->ResumeJobs();
  EXPECT_NE(service_->state() & XFR_STATE_READY, 0u);
  EXPECT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7)).status, XFR_S_OK);
}

TEST_F(XfrServiceTest, SubmitChecks) {
  StartReady();
  TestModule outsider;
  ASSERT_EQ(outsider.Start(kOutsider), AGENT_S_OK);
  std::vector<uint8_t> good = RequestBytes("C:\\pkg\\a.pkg", 7);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  struct Case {
    const char* name;
    TestModule* from;
    std::vector<uint8_t> data;
    MVMA_STATUS status;
  } cases[] = {
      {"25 bytes", &requester_, std::vector<uint8_t>(good.begin(), good.begin() + 25),
       XFR_E_BAD_REQUEST},
      {"size 30", &requester_, RequestBytes("C:\\pkg\\a.pkg", 7, 0, 1, 30), XFR_E_REQUEST},
      {"truncated stream", &requester_, truncated, XFR_E_BAD_REQUEST},
      {"sender outside the suite", &outsider, good, AGENT_E_INVALID_CALL},
      {"path outside the package directory", &requester_, RequestBytes("C:\\etc\\a.pkg", 7),
       AGENT_E_INVALID_CALL},
      {"path climbing out", &requester_, RequestBytes("C:\\pkg\\..\\etc\\a.pkg", 7),
       AGENT_E_INVALID_CALL},
      {"package directory itself", &requester_, RequestBytes("C:\\pkg\\", 7),
       AGENT_E_INVALID_CALL},
      {"relative path climbing out", &requester_, RequestBytes("out\\..\\..\\etc\\a", 7),
       AGENT_E_INVALID_CALL},
      {"another drive", &requester_, RequestBytes("D:\\pkg\\a.pkg", 7), AGENT_E_INVALID_CALL},
      {"a share", &requester_, RequestBytes("\\\\srv\\comm\\a.pkg", 7), AGENT_E_INVALID_CALL},
      {"no name", &requester_, RequestBytes("", 7), AGENT_E_INVALID_CALL},
      {"relative name", &requester_, RequestBytes("a.pkg", 7), XFR_S_OK},
      {"good", &requester_, good, XFR_S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = RequestedJobs();
    Reply r = Submit(*c.from, c.data);
    EXPECT_EQ(r.status, c.status);
    if (c.status == XFR_S_OK) {
      EXPECT_GT(JobNumber(r), 0u);
      EXPECT_EQ(RequestedJobs(), before + 1);
    } else {
      EXPECT_TRUE(r.data.empty());
      EXPECT_EQ(RequestedJobs(), before);
    }
  }
  outsider.Stop();
}

TEST_F(XfrServiceTest, BusyBeforeReadyAndAfterPrepareStop) {
  MakeService();
  api_->init_blocked.store(true);
  StartService();
  ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_STARTED) != 0; }));
  EXPECT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7)).status, XFR_E_BUSY);
  EXPECT_EQ(SendTo(requester_.module(), kService, XFR_MSG_HOST_INFO).status, XFR_E_BUSY);
  // Status is served before the service is ready.
  EXPECT_EQ(SendTo(requester_.module(), kService, XFR_MSG_STATUS, agentmsg::EncodeU32(77)).status,
            XFR_E_BAD_REQUEST);
  api_->init_blocked.store(false);
  ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_READY) != 0; }));

  Reply host = SendTo(requester_.module(), kService, XFR_MSG_HOST_INFO);
  EXPECT_EQ(host.status, XFR_S_OK);
  const std::string expected_host = HostInfoStream("WS1", "ws1.example", "10.0.0.1");
  EXPECT_EQ(host.data, std::vector<uint8_t>(expected_host.begin(), expected_host.end()));

  ASSERT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_PREPARE_STOP).status, AGENT_S_OK);
  EXPECT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7)).status, XFR_E_BUSY);
  // Alerts are neither sent nor queued while stopping.
  const size_t queued = service_->alert_queue().Count();
  EXPECT_FALSE(service_->SendAlert(XfrAlert{204, 3, {"x"}}));
  EXPECT_EQ(service_->alert_queue().Count(), queued);
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(XfrServiceTest, TwoHundredJobsThenBusy) {
  StartReady();
  const auto data = RequestBytes("C:\\pkg\\a.pkg", 7);
  bool saw_busy = false;
  for (int i = 0; i < 210 && !saw_busy; ++i) {
    Reply probe = SendTo(requester_.module(), kService, AGENT_MSG_QUERY_VERSION);  // reaps
    ASSERT_EQ(probe.status, AGENT_S_OK);
    const size_t before = service_->jobs().Count();
    Reply r = Submit(requester_, data);
    if (before <= kMaxJobs) {
      ASSERT_EQ(r.status, XFR_S_OK) << "with " << before << " jobs";
    } else {
      EXPECT_EQ(r.status, XFR_E_BUSY);
      EXPECT_EQ(before, kMaxJobs + 1);
      saw_busy = true;
    }
  }
  EXPECT_TRUE(saw_busy);
}

TEST_F(XfrServiceTest, PolicyDownloadsShareOneJob) {
  StartReady();
  Reply a = Submit(requester_, RequestBytes("C:\\pkg\\policy.pol", 4));
  Reply b = Submit(other_, RequestBytes("C:\\pkg\\policy.pol", 4));
  ASSERT_EQ(a.status, XFR_S_OK);
  ASSERT_EQ(b.status, XFR_S_OK);
  EXPECT_EQ(JobNumber(a), JobNumber(b));
  ASSERT_TRUE(Eventually([&] { return api_->transfers.load() == 1; }));
  // Once it has ended a new one is made.
  ASSERT_EQ(SendTo(requester_.module(), kService, XFR_MSG_CANCEL,
                   agentmsg::EncodeU32(JobNumber(a))).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] {
    JobPtr j = service_->jobs().Find(JobNumber(a));
    return j == nullptr || !j->Running();
  }));
  Reply c = Submit(requester_, RequestBytes("C:\\pkg\\policy.pol", 4));
  EXPECT_NE(JobNumber(c), JobNumber(a));
}

TEST_F(XfrServiceTest, CancelAndStatusOnlyForTheRequester) {
  StartReady();
  Reply r = Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7, 0, kXfrRetryUntilSuccess));
  ASSERT_EQ(r.status, XFR_S_OK);
  const auto number = agentmsg::EncodeU32(JobNumber(r));
  ASSERT_TRUE(Eventually([&] { return api_->transfers.load() == 1; }));

  Reply theirs = SendTo(other_.module(), kService, XFR_MSG_STATUS, number);
  EXPECT_EQ(theirs.status, XFR_E_BAD_REQUEST);
  EXPECT_TRUE(theirs.data.empty());
  EXPECT_EQ(SendTo(other_.module(), kService, XFR_MSG_CANCEL, number).status, XFR_E_BAD_REQUEST);
  JobPtr job = service_->jobs().Find(JobNumber(r));
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->Running());
  EXPECT_FALSE(job->cancelled());

  Reply mine = SendTo(requester_.module(), kService, XFR_MSG_STATUS, number);
  EXPECT_EQ(mine.status, XFR_S_OK);
  CValueStream stream;
  stream.Load(mine.data.data(), static_cast<int32_t>(mine.data.size()));
  XfrTransferStatus status;
  ASSERT_TRUE(ReadTransferNotice(&stream, &status));
  EXPECT_EQ(status.jobId, JobNumber(r));
  EXPECT_EQ(status.size, kXfrTransferStatusSize);

  EXPECT_EQ(SendTo(requester_.module(), kService, XFR_MSG_CANCEL, number).status, XFR_S_OK);
  EXPECT_TRUE(job->WaitEnded(60000));
  EXPECT_EQ(SendTo(requester_.module(), kService, XFR_MSG_STATUS, number).status,
            XFR_E_BAD_REQUEST);
}

TEST_F(XfrServiceTest, ConfirmationAnswers) {
  struct Case {
    uint16_t answer;
    int32_t state_after;
  } cases[] = {{0, 9}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      confirm_answer_ = c.answer;
    }
    std::atomic<int32_t> seen{-1};
    MakeService();
    api_->transfer = [&](XfrRequest*, ProgressFn callback, platform::HANDLE) -> XfrErrorCode {
      XfrTransferStatus record;
      XfrTransferStatusInit(&record);
      record.phase = 1;
      record.state = 2;
      std::strcpy(record.fileName, "C:\\pkg\\up.pkg");
      callback(&record, nullptr, 0);
      seen.store(record.state);
      return 0;
    };
    StartReady();
    // An upload with retry mode 2 asks its requester to confirm.
    Reply r = Submit(requester_, RequestBytes("C:\\pkg\\up.pkg", 7, kXfrFlagUpload,
                                              kXfrRetryRepeat));
    ASSERT_EQ(r.status, XFR_S_OK);
    ASSERT_TRUE(Eventually([&] { return seen.load() == c.state_after && confirms_ > 0; }));
    StopService();
    std::lock_guard<std::mutex> lock(mutex_);
    confirms_ = 0;
  }
}

TEST_F(XfrServiceTest, ControlMessagesOnlyFromTheController) {
  StartReady();
  Reply r = Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7));
  ASSERT_EQ(r.status, XFR_S_OK);
  struct Case {
    uint32_t id;
    std::vector<uint8_t> data;
  } cases[] = {
      {AGENT_MSG_STOP, {}},
      {AGENT_MSG_PREPARE_STOP, {}},
      {AGENT_MSG_MODULE_STARTED_NOTICE, agentmsg::EncodeOidData(kRequester)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SendTo(other_.module(), kService, c.id, c.data).status, AGENT_E_INVALID_CALL);
  }
  EXPECT_EQ(SendTo(other_.module(), kService, AGENT_MSG_QUERY_VERSION).status, AGENT_S_OK);
  EXPECT_EQ(service_->state() & XFR_STATE_STOPPING, 0u);
  JobPtr job = service_->jobs().Find(JobNumber(r));
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(job->cancelled());

  // A notice without its NUL names no module.
  const std::vector<uint8_t> unterminated(kRequester.begin(), kRequester.end());
  EXPECT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_MODULE_STARTED_NOTICE, unterminated)
                .status,
            AGENT_E_INVALID_ARG);
  EXPECT_FALSE(job->cancelled());
  // From the controller, a restarted requester's jobs are cancelled.
  EXPECT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_MODULE_STARTED_NOTICE,
                   agentmsg::EncodeOidData(kRequester))
                .status,
            AGENT_S_OK);
  EXPECT_TRUE(job->cancelled());
  EXPECT_TRUE(job->WaitEnded(60000));
  // And the controller's stop ends the service.
  EXPECT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_STOP).status, AGENT_S_OK);
  if (run_.joinable()) run_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(stopped_, 1);
}

TEST_F(XfrServiceTest, MessageTable) {
  StartReady();
  EXPECT_EQ(SendTo(other_.module(), kService, AGENT_MSG_RESERVED_APP).status,
            AGENT_E_UNSUPPORTED_MESSAGE);
  EXPECT_EQ(SendTo(other_.module(), kService, XFR_MSG_JOB_NOTICE).status, AGENT_S_OK);
  Reply v = SendTo(other_.module(), kService, AGENT_MSG_QUERY_VERSION);
  EXPECT_EQ(v.status, AGENT_S_OK);
  EXPECT_EQ(JobNumber(v), 512u);
  // A change notice from anyone but the policy manager is not taken.
  std::vector<uint8_t> list = {1, 0, 0, 0, 0, 0};
  EXPECT_EQ(SendTo(other_.module(), kService, POLICY_MSG_CHANGED, list).status,
            AGENT_E_INVALID_ARG);
}

TEST_F(XfrServiceTest, StartAnnouncementPausesBetweenTries) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_announcements_ = 3;
  }
  StartReady();
  std::lock_guard<std::mutex> lock(mutex_);
  // Three refusals, then acceptance: four announcements, not a flood.
  EXPECT_EQ(announcements_, 4);
}

TEST_F(XfrServiceTest, AlertsQueuedInOrderBeforeStart) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_announcements_ = 2;
  }
  MakeService();
  // Raised before the controller took the start announcement: queued.
  EXPECT_TRUE(service_->SendAlert(XfrAlert{204, 3, {"1.3.6.1.4.1.7392.11.2.14.3.1"}}));
  EXPECT_TRUE(service_->SendAlert(XfrAlert{208, 3, {"1.3.6.1.4.1.7392.11.4.14.10"}}));
  EXPECT_TRUE(service_->SendAlert(XfrAlert{103, 5, {"C:\\pkg\\a.pkg"}}));
  EXPECT_EQ(service_->alert_queue().Count(), 3u);
  StartReady();
  ASSERT_TRUE(Eventually([&] { return Alerts().size() == 3; }));
  const std::vector<std::string> expected = {
      "204/" + kService + "/1.3.6.1.4.1.7392.11.2.14.3.1",
      "208/" + kService + "/1.3.6.1.4.1.7392.11.4.14.10",
      "103/" + kService + "/C:\\pkg\\a.pkg"};
  EXPECT_EQ(Alerts(), expected);
  EXPECT_EQ(service_->alert_queue().Count(), 0u);

  // A handler that refuses: the alert waits and goes out later, after the others.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_alerts_ = true;
  }
  EXPECT_TRUE(service_->SendAlert(XfrAlert{221, 2, {"12029", "no connection"}}));
  EXPECT_EQ(service_->alert_queue().Count(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_alerts_ = false;
  }
  ASSERT_TRUE(Eventually([&] { return Alerts().size() == 4; }));
  EXPECT_EQ(Alerts().back(), "221/" + kService + "/12029/no connection");
}

TEST(XfrAlertQueueTest, BoundedOldestDropped) {
  CXfrAlertQueue queue;
  for (uint16_t i = 0; i < CXfrAlertQueue::kMaxAlerts + 5; ++i) queue.Push(XfrAlert{i, 3, {}});
  EXPECT_EQ(queue.Count(), CXfrAlertQueue::kMaxAlerts);
  EXPECT_EQ(queue.Dropped(), 5u);
  XfrAlert first;
  ASSERT_TRUE(queue.Front(&first));
  EXPECT_EQ(first.code, 5);
}

TEST_F(XfrServiceTest, NoticesFollowTheTransfer) {
  MakeService();
  api_->transfer = [](XfrRequest*, ProgressFn callback, platform::HANDLE) -> XfrErrorCode {
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    for (int32_t state : {2, 5, 8}) {
      record.phase = 1;
      record.state = state;
      record.byteCount = 100;
      callback(&record, nullptr, 0);
    }
    return 0;
  };
  StartReady();
  Reply r = Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7));
  ASSERT_EQ(r.status, XFR_S_OK);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_.size() == 2;  // state 2 is not reported
  }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(notices_[0].state, 5);
  EXPECT_EQ(notices_[1].state, 8);
  EXPECT_EQ(notices_[1].jobId, JobNumber(r));
}

// The management agent's own controller and alert handler.
class XfrServiceAgentTest : public ::testing::Test {
 protected:
  testing_support::TempMachineRoot root_;
  Child broker_, agent_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(XfrServiceAgentTest, StartsAlertsAndStopsWithTheManagementAgent) {
  ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
  ASSERT_TRUE(agentclient_test::StartAgent(&agent_));
  ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
  {
    auto api = std::make_unique<ScriptedXfrApi>();
    TestService service(std::move(api), FastOptions());
    service.set_running(true);
    ASSERT_TRUE(service.Init());
    std::thread run([&] { service.Run(); });
    ASSERT_TRUE(Eventually([&] { return (service.state() & XFR_STATE_READY) != 0; }));
    const std::string controller_log = root_.path() + "/log/controller.log";
    EXPECT_NE(ReadFile(controller_log).find("started " + kService), std::string::npos);
    service.SendAlert(XfrAlert{204, 3, {"1.3.6.1.4.1.7392.11.2.14.8"}});
    ASSERT_TRUE(Eventually([&] {
      const std::string log = ReadFile(root_.path() + "/log/alerts.log");
      return log.find("source=" + kService) != std::string::npos &&
             log.find("code=204") != std::string::npos;
    }));
    service.Stop();
    run.join();
    EXPECT_TRUE(Eventually([&] {
      return ReadFile(controller_log).find("stopped " + kService) != std::string::npos;
    }));
  }
  MVMAUninitialize();
  agent_.Kill();
  agentclient_test::StopBroker(&broker_);
}

}  // namespace
}  // namespace xfrsvc

namespace xfrsvc {
namespace {

// With the policy store behind the management agent: the service's own statistics writes come
// back to it as change notices and must not reset them; an administrator's reset must.
class XfrServicePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    ASSERT_EQ(platform::registry::SetString(platform::HKEY_LOCAL_MACHINE,
                                            "System\\CurrentControlSet\\Services\\policydrv",
                                            "ImagePath", "C:\\policy\\policydrv.exe"),
              0);
    std::string dir;
    ASSERT_TRUE(platform::files::MapPath("C:\\policy", &dir));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/agent.qpf", std::ios::binary)
        << "{1.3.6.1.4.1.7392.11.2.14.3 {1 : Counter = 0} {2 : Counter = 0}}\r\n"
           "{1.3.6.1.4.1.7392.11.2.14.4 {1 : Counter = 0} {2 : Counter = 0}}\r\n";
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    ASSERT_TRUE(agentclient_test::StartAgent(&agent_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(admin_.Start(kOther), AGENT_S_OK);
    ASSERT_EQ(requester_.Start(kRequester, [](MVMA_MESSAGE) { return AGENT_S_OK; }), AGENT_S_OK);
  }
  void TearDown() override {
    requester_.Stop();
    admin_.Stop();
    MVMAUninitialize();
    if (agent_.pid() > 0) agent_.Kill();
    agentclient_test::StopBroker(&broker_);
  }
  int32_t Read(int i) {
    int32_t v = -1;
    PolicyGetInt(admin_.module(), kStatisticOids[i], &v, -1);
    return v;
  }

  testing_support::TempMachineRoot root_;
  Child broker_, store_, agent_;
  TestModule admin_, requester_;
};

TEST_F(XfrServicePolicyTest, OwnStatisticsWritesAreNotResets) {
  auto api = std::make_unique<ScriptedXfrApi>();
  api->transfer = [](XfrRequest*, ProgressFn callback, platform::HANDLE) -> XfrErrorCode {
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.phase = 1;
    record.state = 8;
    record.byteCount = 100;
    callback(&record, nullptr, 0);
    return 0;
  };
  TestService service(std::move(api), FastOptions());
  service.set_running(true);
  ASSERT_TRUE(service.Init());
  std::thread run([&] { service.Run(); });
  ASSERT_TRUE(Eventually([&] { return (service.state() & XFR_STATE_READY) != 0; }));
  ASSERT_EQ(SendTo(requester_.module(), kService, XFR_MSG_SUBMIT,
                   RequestBytes("C:\\pkg\\a.pkg", 7, 0, kXfrRetryOnce))
                .status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return Read(3) == 1 && Read(2) == 100; }));
  // An administrator's change after the service's own: handled in order, so once it has been
  // acted on the echo of the service's write has been seen too.
  ASSERT_EQ(PolicySetCounter(admin_.module(), kStatisticOids[0], 5), 0);
  ASSERT_TRUE(Eventually([&] { return Read(0) == 0; }));
  EXPECT_EQ(Read(3), 1);
  EXPECT_EQ(Read(2), 100);
  EXPECT_EQ(service.SettingsCopy().downloads, 1u);
  // An administrator's reset of the downloads is taken.
  ASSERT_EQ(PolicySetCounter(admin_.module(), kStatisticOids[3], 0), 0);
  ASSERT_TRUE(Eventually([&] { return service.SettingsCopy().downloads == 0; }));
  service.Stop();
  run.join();
}

}  // namespace
}  // namespace xfrsvc
