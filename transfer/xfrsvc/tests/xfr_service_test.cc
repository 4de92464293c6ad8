// The transfer service against the real broker: the agent controller, alert handler, policy
// manager and requesting modules are played by the test (or the real management agent), the
// transfer library by a scripted seam.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "platform/text/text.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/policy_store_folder.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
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
// The policy manager's public key block: longer than the first buffer the service offers.
const std::string kPublicKey(300, 'K');

// Polls `done` for up to a minute.
template <typename F>
bool Eventually(F done) {
  return testing_support::PollUntil(done, 5ms);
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

  XfrErrorCode Initialize(const XfrInitArgs& args, uint16_t* count) override {
    while (init_blocked.load()) std::this_thread::sleep_for(2ms);
    {
      std::lock_guard<std::mutex> lock(mutex);
      init_keys.push_back(args.public_key);
    }
    *count = 0;
    return init_result.load();
  }
  XfrErrorCode Close() override { return 0; }
  uint32_t GetVersion() override { return 512; }
  XfrErrorCode TransferPackage(XfrRequest* request, ProgressFn callback, platform::HANDLE cancel,
                               const char*) override {
    if (request->type == 0) {
      ++polls;
      std::lock_guard<std::mutex> lock(mutex);
      if (poll_results.empty()) return 0;
      const XfrErrorCode r = poll_results.front();
      poll_results.erase(poll_results.begin());
      return r;
    }
    ++transfers;
    if (transfer) return transfer(request, callback, cancel);
    platform::WaitForSingleObject(cancel, platform::INFINITE);
    return 13;
  }
  // Filled once: like the library's, the record stays unchanged while job threads read it.
  const XfrHostInfo* GetHostInfo() override {
    std::call_once(info_once_, [this] {
      XfrHostInfoInit(&info_);
      info_.winsName = const_cast<char*>(wins.c_str());
      info_.dnsNames = const_cast<char*>("ws1.example");
      info_.ipAddresses = const_cast<char*>("10.0.0.1 10.0.0.2");
    });
    return &info_;
  }
  bool NoDownloadOverSlowConnection(int16_t) override { return false; }
  XfrErrorCode GetLastError(uint32_t* value) override {
    if (last_error.load() == 0) return 1;
    *value = last_error.load();
    return 0;
  }
  std::atomic<uint32_t> last_error{0};  // 0: the library has no detail
  std::string wins = "WS1";             // set before the service starts
  XfrErrorCode CloseFileshareConn() override {
    ++disconnects;
    return 0;
  }
  std::atomic<int> disconnects{0};
  XfrErrorCode DeleteFile(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    deleted.emplace_back(path);
    return 0;
  }
  XfrErrorCode UploadSpool(SpoolFn callback, const platform::FILETIME&) override {
    ++walks;
    std::vector<std::pair<XfrRequest, std::string>> entries;
    {
      std::lock_guard<std::mutex> lock(mutex);
      entries.swap(spool);
    }
    if (entries.empty()) return callback(nullptr, nullptr);
    for (auto& [request, path] : entries) {
      callback(&request, path.c_str());
      XfrRequestFree(&request);
    }
    return 0;
  }

  XfrErrorCode GetIndexedTypes(std::vector<int16_t>* types) override {
    std::lock_guard<std::mutex> lock(mutex);
    *types = indexed_types;
    return 0;
  }
  // Each type's names are "<type>-<n>" with n counting that type's transfers.
  XfrErrorCode GetLastUsedNames(LastUsedNames* names) override {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string base = std::to_string(names->type) + "-";
    names->names[0] = base + std::to_string(++name_counts[names->type]);
    names->names[1] = base + "b";
    names->names[2] = base + "c";
    return 0;
  }
  XfrErrorCode SetLastUsedNames(const LastUsedNames& names) override {
    std::lock_guard<std::mutex> lock(mutex);
    set_names.push_back(names);
    return 0;
  }

  std::mutex mutex;
  std::vector<int16_t> indexed_types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  std::map<int16_t, int> name_counts;
  std::vector<LastUsedNames> set_names;  // what the service handed the library
  std::vector<std::string> deleted;
  std::vector<std::pair<XfrRequest, std::string>> spool;  // taken by the next walk
  std::atomic<int> walks{0};
  std::atomic<int> polls{0};
  std::vector<std::string> init_keys;  // the public key of each Initialize
  std::vector<XfrErrorCode> poll_results;  // the next probes' results (then 0)

 private:
  std::once_flag info_once_;
  XfrHostInfo info_{};
};

// The service with the settings a test gives instead of the policy's.
class TestService : public CXfrService {
 public:
  TestService(std::unique_ptr<XfrApi> api, XfrServiceOptions options)
      : CXfrService(std::move(api), options) {}

  std::atomic<bool> alternate_loads{true};
  std::atomic<bool> primary_loads{true};
  // Run makes its pump only once the startup job has ended.
  std::atomic<bool> pump_after_startup{false};
  std::atomic<uint16_t> mode{2};             // 1: stand-alone
  std::atomic<uint32_t> first_interval{100};  // 0: the poll loop waits to be woken
  std::atomic<int64_t> clock_offset{0};       // seconds added to the service's clock
  XfrSettings Settings() { return SettingsCopy(); }
  int64_t Now() override { return CXfrService::Now() + clock_offset.load(); }

 protected:
  void BeforePump() override {
    if (pump_after_startup.load() && startup_thread() != nullptr) {
      platform::WaitForSingleObject(startup_thread(), 60000);
    }
  }
  // No policy store here: only the library's indexed types.
  bool LoadLastUsedNames() override REQUIRES(settings_mutex_) { return LoadIndexedTypes(); }

  bool LoadSettings(int set) override REQUIRES(settings_mutex_) {
    if (set == 1) return alternate_loads.load();
    if (set == 2) return primary_loads.load();
    settings_.stored_counter = "123";
    settings_.mode = mode.load();
    settings_.transport = 1;
    settings_.root = "\\\\server\\comm";
    settings_.package_dir = kPackageDir;
    settings_.spool_dir = "C:\\spool\\";
    settings_.first_interval = first_interval.load();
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
                               // Every write is taken (the last-contact time, the statistics).
                               if (MVMAGetMessageID(m) == POLICY_MSG_GET_BLOCK) {
                                 MVMASetResponseData(m, kPublicKey.data(),
                                                     static_cast<uint32_t>(kPublicKey.size()));
                               }
                               if (MVMAGetMessageID(m) == POLICY_MSG_SET) {
                                 ++sets_;
                                 const uint8_t ok[4] = {0, 0, 0, 0};
                                 MVMASetResponseData(m, ok, 4);
                               }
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
  std::atomic<int> sets_{0};
};

// The startup job fails and leaves the broker's messaging before Run has made its pump: the pump
// Run makes afterwards must end all the same, and with it Run.
TEST_F(XfrServiceTest, StartupFailureEndsAPumpMadeAfterIt) {
  TestService& service = MakeService();
  service.pump_after_startup = true;
  api_->init_result = 11;
  service.set_running(true);
  ASSERT_TRUE(service.Init());
  std::atomic<bool> ran{false};
  run_ = std::thread([&] {
    service.Run();
    ran = true;
  });
  const bool ended = Eventually([&] { return ran.load(); });
  if (!ended) service.Stop();  // lets the test end; the failure is recorded
  EXPECT_TRUE(ended);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(stopped_, 1);
}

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
      {"drive path outside the package directory", &requester_,
       RequestBytes("C:\\cache\\a.req", 7), XFR_S_OK},
      {"path climbing out", &requester_, RequestBytes("C:\\pkg\\..\\etc\\a.pkg", 7),
       AGENT_E_INVALID_CALL},
      {"package directory itself", &requester_, RequestBytes("C:\\pkg\\", 7),
       AGENT_E_INVALID_CALL},
      {"relative path climbing out", &requester_, RequestBytes("out\\..\\..\\etc\\a", 7),
       AGENT_E_INVALID_CALL},
      {"a drive path naming a folder", &requester_, RequestBytes("C:\\cache\\", 7),
       AGENT_E_INVALID_CALL},
      {"a rooted path without a drive", &requester_, RequestBytes("\\etc\\a.pkg", 7),
       AGENT_E_INVALID_CALL},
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
  EXPECT_EQ(+status.jobId, JobNumber(r));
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

  // A notice without its NUL, or without data, names no module: read well, nothing done.
  const std::vector<uint8_t> unterminated(kRequester.begin(), kRequester.end());
  for (const std::vector<uint8_t>& data : {unterminated, std::vector<uint8_t>{}}) {
    EXPECT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_MODULE_STARTED_NOTICE, data).status,
              AGENT_S_OK);
  }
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
  // The queue drops an alert once the handler has taken it.
  EXPECT_TRUE(Eventually([&] { return service_->alert_queue().Count() == 0; }));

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
  EXPECT_EQ(+notices_[0].state, 5);
  EXPECT_EQ(+notices_[1].state, 8);
  EXPECT_EQ(+notices_[1].jobId, JobNumber(r));
}

// The management agent's own controller and alert handler.
// A transfer whose callback reports a connection failure (state 10) and fails.
XfrErrorCode ConnectionFailure(XfrRequest*, ProgressFn callback, platform::HANDLE) {
  XfrTransferStatus record;
  XfrTransferStatusInit(&record);
  record.phase = 1;
  record.state = 10;
  callback(&record, nullptr, 0);
  return 12;
}

// A policy download that finds the host unregistered: its callback reports (1, 13) naming the
// registration file, and it fails.
XfrErrorCode RegistrationNeeded(ProgressFn callback) {
  XfrTransferStatus record;
  XfrTransferStatusInit(&record);
  record.phase = 1;
  record.state = 13;
  std::snprintf(record.fileName, sizeof record.fileName, "C:\\pkg\\host.reg");
  callback(&record, nullptr, 0);
  return XfrErrorCode{1};
}

size_t CountAlerts(const std::vector<std::string>& alerts, const std::string& code) {
  size_t n = 0;
  for (const auto& a : alerts) n += a.rfind(code + "/", 0) == 0 ? 1 : 0;
  return n;
}

// Primary fails -> alternate (alert 230 at the next contact) -> a transfer's connection failure
// -> primary again -> back to set 0 at the next contact; the retry-primary switch gives 231.
TEST_F(XfrServiceTest, SettingsSwitchCycle) {
  MakeService();
  api_->poll_results = {5};
  api_->transfer = ConnectionFailure;
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "230") == 1; }));
  EXPECT_EQ(service_->Settings().settings_set, 1);
  EXPECT_NE(service_->Settings().switch_time, 0);
  ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_SERVER_REACHABLE) != 0; }));

  // A transfer loses the connection: the poll loop (not the transfer's thread) handles it.
  {
    // The first: the transfer's connect to the share (its result is not the service's concern).
    std::lock_guard<std::mutex> lock(api_->mutex);
    api_->poll_results = {5, 5};
  }
  const int polls = api_->polls.load();
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return api_->polls.load() >= polls + 2; }));
  ASSERT_TRUE(Eventually([&] {
    return service_->Settings().settings_set == 0 &&
           (service_->state() & XFR_STATE_CONTACT_CONFIRMED) != 0;
  }));
  // Set 2 was passed through on the way back; no failure report was made.
  auto alerts = Alerts();
  EXPECT_EQ(CountAlerts(alerts, "221"), 0u);
  EXPECT_EQ(CountAlerts(alerts, "220"), 0u);
  EXPECT_EQ(CountAlerts(alerts, "231"), 0u);

  // Into the alternate set again, then back to the primary by reinitialisation: 231.
  {
    // The first: the transfer's connect to the share (its result is not the service's concern).
    std::lock_guard<std::mutex> lock(api_->mutex);
    api_->poll_results = {5, 5};
  }
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\b.pkg", 7, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "230") == 2; }));
  service_->Reinitialize();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "231") == 1; }));
  EXPECT_EQ(service_->Settings().settings_set, 0);
}

// A settings switch sets the library up anew with the key fetched at start.
TEST_F(XfrServiceTest, SwitchKeepsThePublicKey) {
  MakeService();
  api_->poll_results = {5};
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "230") == 1; }));
  std::lock_guard<std::mutex> lock(api_->mutex);
  EXPECT_EQ(api_->init_keys, (std::vector<std::string>{kPublicKey, kPublicKey}));
}

// Without a usable alternate set: alert 221 with the error texts, set 2, then 220 when the
// server answers again.
TEST_F(XfrServiceTest, NoAlternateSetReportsAndRestores) {
  MakeService();
  service_->alternate_loads.store(false);
  api_->poll_results = {5, 5};
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "220") == 1; }));
  EXPECT_EQ(CountAlerts(Alerts(), "221"), 1u);
  EXPECT_EQ(CountAlerts(Alerts(), "230"), 0u);
  EXPECT_EQ(service_->Settings().settings_set, 0);
}

// Alert 221 carries the library's last detail value and its message text (line breaks blanked).
TEST_F(XfrServiceTest, ContactFailureAlertNamesTheError) {
  MakeService();
  service_->alternate_loads.store(false);
  api_->last_error.store(2);
  api_->poll_results = {5, 5};
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "221") == 1; }));
  std::string alert;
  for (const std::string& a : Alerts()) {
    if (a.rfind("221/", 0) == 0) alert = a;
  }
  EXPECT_EQ(alert, "221/1.3.6.1.4.1.7392.11.1.14/2/The system cannot find the file specified.  ");
}

// The host identities a request gets, and the indexed types as the library reports them.
TEST_F(XfrServiceTest, HostIdentitiesAndIndexedTypes) {
  struct Case {
    std::string wins;
    std::vector<std::string> hosts;
  } cases[] = {
      {"WS1", {"WS1", "ws1.example", "10.0.0.1", "10.0.0.2"}},
      // A name outside ASCII: its UTF-8 form is a second identity.
      {"WS\xE9", {"WS\xE9", "WS\xC3\xA9", "ws1.example", "10.0.0.1", "10.0.0.2"}},
      {"", {"ws1.example", "10.0.0.1", "10.0.0.2"}},
  };
  // A host whose ANSI code page is Western European.
  platform::text::ScopedCodePage code_page(platform::text::CP_WINDOWS_1252);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wins);
    auto api = std::make_unique<ScriptedXfrApi>();
    api->wins = c.wins;
    TestService service(std::move(api), FastOptions());
    EXPECT_EQ(service.FillHostNames(), c.hosts);
  }
  MakeService();
  api_->indexed_types = {4, 7};
  StartReady();
  EXPECT_TRUE(service_->IsIndexedType(7));
  EXPECT_TRUE(service_->IsIndexedType(4));
  EXPECT_FALSE(service_->IsIndexedType(5));
  EXPECT_FALSE(service_->IsIndexedType(13));
}

// Access denied on the first probe: alert 3 with the root, credentials cut, no switch.
TEST_F(XfrServiceTest, AccessDeniedPollRaisesAlertThree) {
  MakeService();
  api_->poll_results = {XFR_ERR_ACCESS_DENIED};
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "3") == 1; }));
  ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_SERVER_REACHABLE) != 0; }));
  EXPECT_EQ(Alerts()[0], "3/" + kService + "/\\\\server\\comm");
  EXPECT_EQ(service_->Settings().settings_set, 0);
}

// A spooled upload that fails once and then goes through: both files are deleted; the walk that
// then finds nothing clears the spool flag.
TEST_F(XfrServiceTest, SpooledUploadDeletesBothFiles) {
  MakeService();
  XfrRequest entry;
  XfrRequestInit(&entry);
  const std::string package = "C:\\pkg\\up.pkg";
  char* name = new char[package.size() + 1];
  std::memcpy(name, package.c_str(), package.size() + 1);
  entry.fileName = name;
  entry.type = 7;
  entry.flags = kXfrFlagUpload | kXfrFlagMaySpool;
  entry.retryMode = kXfrRetryUntilSuccess;
  entry.retryInterval = 50;
  api_->spool.emplace_back(entry, "C:\\spool\\0001.spl");
  std::atomic<int> attempts{0};
  api_->transfer = [&](XfrRequest* request, ProgressFn callback, platform::HANDLE) {
    EXPECT_EQ(request->flags & (kXfrFlagFromService | kXfrFlagMaySpool), kXfrFlagFromService);
    if (++attempts == 1) return XfrErrorCode{12};
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.phase = 1;
    record.state = 8;
    record.byteCount = 10;
    callback(&record, nullptr, 0);
    return XfrErrorCode{0};
  };
  StartReady();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(api_->mutex);
    return api_->deleted.size() == 2;
  }));
  EXPECT_EQ(attempts.load(), 2);
  {
    std::lock_guard<std::mutex> lock(api_->mutex);
    EXPECT_EQ(api_->deleted, (std::vector<std::string>{"C:\\spool\\0001.spl", "C:\\pkg\\up.pkg"}));
  }
  EXPECT_EQ(service_->Settings().uploads, 1u);
  ASSERT_TRUE(Eventually([&] { return !service_->spool_flag(); }));
  const int walks = api_->walks.load();
  std::this_thread::sleep_for(1500ms);  // three poll cycles at most: none walks the spool
  EXPECT_EQ(api_->walks.load(), walks);
}

std::string PolicyBlock(const std::string& counter_line) {
  return "policy\r\n-----END SIGNATURE-----\r\nsignature\r\n" + counter_line + "\r\n";
}

// A policy download's counter against the stored 123.
TEST_F(XfrServiceTest, PolicyCounterDecidesTheDownload) {
  struct Case {
    std::string block;  // empty: a download too small to report a block
    int32_t state;
    size_t alerts;
    std::string stored;
  } cases[] = {
      {PolicyBlock("000123"), 9, 0, "123"},
      {PolicyBlock("122"), 9, 1, "123"},
      {"policy without its signature", 9, 1, "123"},
      {"", 9, 1, "123"},  // never checked: checked whole before it is taken (the file is absent)
      {PolicyBlock("124"), 8, 0, "124"},
  };
  MakeService();
  std::string block;
  api_->transfer = [&](XfrRequest*, ProgressFn callback, platform::HANDLE) {
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.phase = 1;
    std::snprintf(record.fileName, sizeof record.fileName, "C:\\pkg\\policy.qpf");
    if (!block.empty()) {
      record.state = 6;
      callback(&record, block.data(), static_cast<uint32_t>(block.size()));
    }
    if (record.state != 9) {
      record.state = 8;
      callback(&record, nullptr, 0);
    }
    return record.state == 8 ? XfrErrorCode{0} : XfrErrorCode{1};
  };
  StartReady();
  for (const Case& c : cases) {
    block = c.block;
    const size_t before = CountAlerts(Alerts(), "102");
    const Reply r = Submit(requester_, RequestBytes("C:\\pkg\\policy.qpf", 4, 0, kXfrRetryOnce));
    ASSERT_EQ(r.status, XFR_S_OK);
    JobPtr job = service_->jobs().Find(JobNumber(r));
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->WaitEnded(60000));
    EXPECT_EQ(+job->Status().state, c.state) << c.block;
    EXPECT_EQ(CountAlerts(Alerts(), "102") - before, c.alerts) << c.block;
    EXPECT_EQ(service_->Settings().stored_counter, c.stored) << c.block;
  }
}

// Two state-13 reports of a policy download start one host-registration upload; its success
// raises alert 222.
TEST_F(XfrServiceTest, HostRegistrationSpawnedOnce) {
  MakeService();
  std::atomic<int> registrations{0};
  api_->transfer = [&](XfrRequest* request, ProgressFn callback, platform::HANDLE) {
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.phase = 1;
    if (request->type == 13) {
      ++registrations;
      EXPECT_STREQ(request->fileName, "C:\\pkg\\host.reg");
      record.state = 8;
      callback(&record, nullptr, 0);
      return XfrErrorCode{0};
    }
    std::snprintf(record.fileName, sizeof record.fileName, "C:\\pkg\\host.reg");
    record.state = 13;
    callback(&record, nullptr, 0);
    callback(&record, nullptr, 0);
    return XfrErrorCode{1};
  };
  StartReady();
  const Reply r = Submit(requester_, RequestBytes("C:\\pkg\\policy.qpf", 4, 0, kXfrRetryOnce));
  ASSERT_EQ(r.status, XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "222") == 1; }));
  EXPECT_EQ(registrations.load(), 1);
  EXPECT_NE(service_->state() & XFR_STATE_REGISTRATION_PENDING, 0u);
}

// While the host's registration is pending only the indexed types (other than policies) wait;
// a request of an indexed type carries the host identities.
TEST_F(XfrServiceTest, RegistrationHoldsOnlyIndexedTypes) {
  MakeService();
  api_->indexed_types = {4, 7, 13};
  std::atomic<int> registrations{0}, indexed{0}, plain{0};
  api_->transfer = [&](XfrRequest* request, ProgressFn callback, platform::HANDLE) {
    if (request->type == 4) return RegistrationNeeded(callback);
    if (request->type == 13) ++registrations;
    if (request->type == 7) ++indexed;
    if (request->type == 20) ++plain;
    return request->type == 13 ? XfrErrorCode{1} : XfrErrorCode{0};
  };
  StartReady();
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\policy.qpf", 4, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return registrations.load() >= 1; }));
  ASSERT_NE(service_->state() & XFR_STATE_REGISTRATION_PENDING, 0u);
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\a.idx", 7, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\b.dat", 20, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return plain.load() == 1; }));
  // The registration tries again meanwhile; the indexed job still waits, with the identities.
  const int seen = registrations.load();
  ASSERT_TRUE(Eventually([&] { return registrations.load() > seen; }));
  EXPECT_EQ(indexed.load(), 0);
  bool found = false;
  for (const JobPtr& job : service_->jobs().Snapshot()) {
    if (job->RequestType() != 7) continue;
    found = true;
    XfrRequest request = job->CopyRequest();
    ASSERT_EQ(request.identityCount, 4);
    EXPECT_STREQ(request.identities[0], "WS1");
    EXPECT_STREQ(request.identities[3], "10.0.0.2");
    XfrRequestFree(&request);
  }
  EXPECT_TRUE(found);
}

// Without a kept share connection a transfer connects first (the poll request) and the last
// user of the share disconnects.
TEST_F(XfrServiceTest, ShareConnectionPerUse) {
  MakeService();
  api_->transfer = [&](XfrRequest*, ProgressFn, platform::HANDLE) { return XfrErrorCode{0}; };
  StartReady();
  ASSERT_TRUE(Eventually([&] { return api_->disconnects.load() >= 1; }));  // after the probe
  const int polls = api_->polls.load();
  const int disconnects = api_->disconnects.load();
  const Reply r = Submit(requester_, RequestBytes("C:\\pkg\\a.pkg", 7, 0, kXfrRetryOnce));
  ASSERT_EQ(r.status, XFR_S_OK);
  JobPtr job = service_->jobs().Find(JobNumber(r));
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->WaitEnded(60000));
  EXPECT_GE(api_->polls.load(), polls + 1);
  EXPECT_GE(api_->disconnects.load(), disconnects + 1);
}

// Retry modes: 3 makes one attempt; 1 stops at the first success; 2 goes on after success.
TEST_F(XfrServiceTest, RetryModes) {
  MakeService();
  std::atomic<int> attempts{0};
  std::atomic<bool> fail_first{true};
  api_->transfer = [&](XfrRequest*, ProgressFn, platform::HANDLE) {
    // Fails, then succeeds from the second attempt on.
    return ++attempts == 1 && fail_first.load() ? XfrErrorCode{12} : XfrErrorCode{0};
  };
  StartReady();
  struct Case {
    uint16_t mode;
    bool fail_first;
    int attempts;
    bool ends;
    uint32_t exit_code;  // of a job that ends
  } cases[] = {{kXfrRetryOnce, true, 1, true, 0},
               {kXfrRetryOnce, false, 1, true, 0},  // one attempt ends with 0, whatever came of it
               {kXfrRetryUntilSuccess, true, 2, true, 1},
               {kXfrRetryRepeat, true, 3, false, 0}};
  for (const Case& c : cases) {
    attempts = 0;
    fail_first = c.fail_first;
    auto data = RequestBytes("C:\\pkg\\r.pkg", 7, 0, c.mode);
    const Reply r = Submit(requester_, data);
    ASSERT_EQ(r.status, XFR_S_OK);
    JobPtr job = service_->jobs().Find(JobNumber(r));
    ASSERT_NE(job, nullptr);
    if (c.ends) {
      ASSERT_TRUE(job->WaitEnded(60000));
      EXPECT_EQ(attempts.load(), c.attempts) << c.mode;
      EXPECT_EQ(job->ExitCode(), c.exit_code) << c.mode << " " << c.fail_first;
    } else {
      ASSERT_TRUE(Eventually([&] { return attempts.load() >= c.attempts; }));
      EXPECT_FALSE(job->WaitEnded(0));
      EXPECT_EQ(SendTo(requester_.module(), kService, XFR_MSG_CANCEL,
                       agentmsg::EncodeU32(JobNumber(r)))
                    .status,
                XFR_S_OK);
      ASSERT_TRUE(job->WaitEnded(60000));
    }
  }
}

// In stand-alone mode there is no server to poll: a poll request writes the contact time (the
// downloads go by it) and leaves the service reachable.
TEST_F(XfrServiceTest, PollNowInStandAloneWritesTheContactTime) {
  MakeService().mode = 1;
  StartReady();
  const uint32_t both = XFR_STATE_SERVER_REACHABLE | XFR_STATE_CONTACT_CONFIRMED;
  ASSERT_EQ(service_->state() & both, both);
  const int sets = sets_.load();
  const int polls = api_->polls.load();
  ASSERT_EQ(SendTo(other_.module(), kService, XFR_MSG_POLL_NOW).status, AGENT_S_OK);
  ASSERT_TRUE(Eventually([&] { return sets_.load() > sets; }));
  EXPECT_EQ(service_->state() & both, both);
  EXPECT_EQ(api_->polls.load(), polls);
}

// The alternate set is kept for the retry-primary interval: the controller's timer tick after
// it tries the primary set again (alert 231), also when no poll cycle runs meanwhile.
TEST_F(XfrServiceTest, TimerTickTriesThePrimarySetAgain) {
  TestService& service = MakeService();
  service.first_interval = 0;
  api_->poll_results = {5};
  StartReady();
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "230") == 1; }));
  ASSERT_EQ(service.Settings().settings_set, 1);
  // Not yet due: nothing changes.
  ASSERT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_TIMER_TICK).status, AGENT_S_OK);
  EXPECT_EQ(service.Settings().settings_set, 1);
  EXPECT_NE(service.Settings().switch_time, 0);
  service.clock_offset = 3601;
  ASSERT_EQ(SendTo(controller_.module(), kService, AGENT_MSG_TIMER_TICK).status, AGENT_S_OK);
  ASSERT_TRUE(Eventually([&] { return CountAlerts(Alerts(), "231") == 1; }));
  EXPECT_EQ(service.Settings().settings_set, 0);
  EXPECT_EQ(service.Settings().switch_time, 0);
}

// The requester hears how a transfer ended also after a bad signature (state 11; a policy is
// failed with 9 instead, to be tried again) and after a lost connection (10).
TEST_F(XfrServiceTest, BadSignatureAndLostContactAreNoticed) {
  MakeService();
  std::atomic<int32_t> reported{0}, after{0};
  api_->transfer = [&](XfrRequest*, ProgressFn callback, platform::HANDLE) -> XfrErrorCode {
    XfrTransferStatus record;
    XfrTransferStatusInit(&record);
    record.phase = 3;
    record.state = reported.load();
    std::snprintf(record.fileName, sizeof record.fileName, "C:\\pkg\\p.pkg");
    callback(&record, nullptr, 0);
    after = record.state;
    return 13;
  };
  StartReady();
  struct Case {
    uint16_t type;
    int32_t state, set, noticed;
  } cases[] = {{7, 7, 11, 11}, {4, 7, 9, 9}, {7, 10, 10, 10}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.clear();
    }
    reported = c.state;
    const Reply r = Submit(requester_, RequestBytes("C:\\pkg\\p.pkg", c.type, 0, kXfrRetryOnce));
    ASSERT_EQ(r.status, XFR_S_OK);
    JobPtr job = service_->jobs().Find(JobNumber(r));
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->WaitEnded(60000));
    EXPECT_EQ(after.load(), c.set) << c.type << "/" << c.state;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !notices_.empty();
    })) << c.type << "/" << c.state;
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(+notices_.back().state, c.noticed) << c.type << "/" << c.state;
  }
}

// A host registration that ends without success, whichever way, releases the hold on the
// indexed transfers.
TEST_F(XfrServiceTest, FailedRegistrationReleasesTheHold) {
  MakeService();
  api_->indexed_types = {4, 7, 13};
  std::atomic<int> registrations{0};
  api_->transfer = [&](XfrRequest* request, ProgressFn callback, platform::HANDLE) {
    if (request->type == 13) {
      ++registrations;
      return XfrErrorCode{6};  // refused as a bad argument: the job ends at once, result 0
    }
    return RegistrationNeeded(callback);
  };
  StartReady();
  ASSERT_EQ(Submit(requester_, RequestBytes("C:\\pkg\\policy.qpf", 4, 0, kXfrRetryOnce)).status,
            XFR_S_OK);
  ASSERT_TRUE(Eventually([&] { return registrations.load() == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return (service_->state() & XFR_STATE_REGISTRATION_PENDING) == 0; }));
}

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
    std::string dir;
    ASSERT_TRUE(agentclient_test::PreparePolicyStoreFolder(
        "{1.3.6.1.4.1.7392.11.2.14.3 {1 : Counter = 0} {2 : Counter = 0}}\r\n"
        "{1.3.6.1.4.1.7392.11.2.14.4 {1 : Counter = 0} {2 : Counter = 0}}\r\n",
        &dir));
    StartStack(dir);
  }
  // The broker, the policy store over `dir`, the management agent, and this process's modules.
  void StartStack(const std::string& dir) {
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
  // An administrator's change after the service's own: notices come in order, so once it has
  // been acted on, a notice of the service's own writes would have been acted on too.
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

// The service reading its settings from the policy store, with the service's own definitions.
class PolicySettingsService : public CXfrService {
 public:
  using CXfrService::CXfrService;
  bool LoadNames() {
    platform::MutexLock lock(&settings_mutex_);
    return LoadLastUsedNames();
  }
  bool Load(int set) {
    platform::MutexLock lock(&settings_mutex_);
    return LoadSettings(set);
  }
  bool SaveAlternate() {
    platform::MutexLock lock(&settings_mutex_);
    return SaveAlternateSettings();
  }
  XfrSettings Settings() {
    platform::MutexLock lock(&settings_mutex_);
    return settings_;
  }
  // How often the service has taken a change of the identifier ending in `suffix`.
  int ChangesTaken(const std::string& suffix) {
    platform::MutexLock lock(&taken_mutex_);
    int n = 0;
    for (const std::string& oid : taken_) {
      if (oid.size() >= suffix.size() && oid.compare(oid.size() - suffix.size(), suffix.size(),
                                                      suffix) == 0) {
        ++n;
      }
    }
    return n;
  }

 protected:
  void OnChangedIdentifier(const std::string& oid) override {
    CXfrService::OnChangedIdentifier(oid);
    platform::MutexLock lock(&taken_mutex_);
    taken_.push_back(oid);
  }

 private:
  platform::Mutex taken_mutex_;
  std::vector<std::string> taken_ GUARDED_BY(taken_mutex_);
};

class XfrSettingsPolicyTest : public XfrServicePolicyTest {
 protected:
  void SetUp() override {
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    std::string dir;
    ASSERT_TRUE(agentclient_test::PreparePolicyStoreFolder(
        "{1.3.6.1.4.1.7392.11.2 {5 : String = 10:C:\\Morvask}}\r\n", &dir));
    std::filesystem::copy_file(XFRSVC_DEFINITIONS, dir + "/xfrsvc.qpf",
                               std::filesystem::copy_options::overwrite_existing);
    StartStack(dir);
  }
  void SetInt(const std::string& oid, int32_t value) {
    QMPHANDLE raw = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&raw), QMP_OK);
    QMP_VALUE v{QMP_TYPE_INTEGER, 0, static_cast<uint32_t>(value), 0, nullptr};
    ASSERT_EQ(QmpSetValue(raw, &v), QMP_OK);
    ASSERT_EQ(PolicySetVariable(admin_.module(), raw, (kOidPrefix + oid).c_str()), 0) << oid;
  }
  void SetText(const std::string& oid, const std::string& text) {
    ASSERT_EQ(PolicySetString(admin_.module(), (kOidPrefix + oid).c_str(), text.c_str()), 0)
        << oid;
  }
  std::string Text(const std::string& oid) {
    char buffer[1040] = {};
    PolicyGetString(admin_.module(), (kOidPrefix + oid).c_str(), buffer, sizeof buffer, "?");
    return buffer;
  }
  void StartService() {
    XfrServiceOptions options = FastOptions();
    options.start_poll_job = false;
    auto api = std::make_unique<ScriptedXfrApi>();
    api_ = api.get();
    service_ = std::make_unique<PolicySettingsService>(std::move(api), options);
    service_->set_running(true);
    ASSERT_TRUE(service_->Init());
    run_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_READY) != 0; }));
  }
  void TearDown() override {
    if (service_ != nullptr) {
      service_->Stop();
      if (run_.joinable()) run_.join();
      service_.reset();
    }
    XfrServicePolicyTest::TearDown();
  }

  std::unique_ptr<PolicySettingsService> service_;
  ScriptedXfrApi* api_ = nullptr;
  std::thread run_;
};

TEST_F(XfrSettingsPolicyTest, FullLoad) {
  StartService();
  // The defaults of the definitions.
  XfrSettings s = service_->Settings();
  EXPECT_EQ(s.mode, 2);
  EXPECT_EQ(s.transport, 1);
  EXPECT_EQ(s.first_interval, 6000u);
  EXPECT_EQ(s.retry_primary_ms, 3600000u);
  EXPECT_EQ(s.package_dir, "C:\\Morvask\\packages");
  EXPECT_EQ(s.spool_dir, "C:\\Morvask\\spool");
  EXPECT_EQ(s.stored_counter, "");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int32_t>> ints;
    std::vector<std::pair<std::string, std::string>> texts;
    bool loads;
    std::function<void(const XfrSettings&)> check;
  } cases[] = {
      {"mode 3 fails", {{"1.14.1", 3}}, {}, false, nullptr},
      {"stand-alone: share, root is the package directory",
       {{"1.14.1", 1}, {"1.14.2", 2}},
       {},
       true,
       [](const XfrSettings& s) {
         EXPECT_EQ(s.transport, 1);
         EXPECT_EQ(s.root, "C:\\Morvask\\packages");
       }},
      {"server, second pair, clamps, lower-casing",
       {{"1.14.1", 2}, {"1.14.2", 2}, {"1.14.3", 1}, {"1.14.4.2.3", 30000000},
        {"1.14.4.2.5", -5}, {"1.14.4.2.2", 7}, {"1.14.11", 6000}},
       {{"1.14.4.2.1", "HTTP://Mgmt.Example:8080"}, {"1.14.4.2.6", "Proxy:80"},
        {"1.14.4.2.7", "Path/One"}, {"1.14.4.2.8", "Path/Two"}},
       true,
       [](const XfrSettings& s) {
         EXPECT_EQ(s.transport, 2);
         EXPECT_EQ(s.first_interval, 21474836u);
         EXPECT_EQ(s.second_interval, 21474836u);
         EXPECT_EQ(s.root, "http://mgmt.example:8080");
         EXPECT_EQ(s.proxy, "proxy:80");
         EXPECT_EQ(s.path_part1, "path/one");
         EXPECT_EQ(s.path_part2, "Path/Two");
         EXPECT_EQ(s.retry_primary_ms, 60000u);
       }},
      {"first pair, zero stays zero",
       {{"1.14.3", 0}, {"1.14.4.2.2", 0}, {"1.14.4.2.4", 21474837}},
       {},
       true,
       [](const XfrSettings& s) {
         EXPECT_EQ(s.first_interval, 0u);
         EXPECT_EQ(s.second_interval, 21474836u);
       }},
      {"a climbing spool subdirectory is refused",
       {},
       {{"4.14.9", "..\\..\\etc"}},
       false,
       [](const XfrSettings& s) { EXPECT_EQ(s.spool_dir, "C:\\Morvask\\"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [oid, value] : c.ints) SetInt(oid, value);
    for (const auto& [oid, text] : c.texts) SetText(oid, text);
    EXPECT_EQ(service_->Load(0), c.loads);
    if (c.check) c.check(service_->Settings());
  }
}

// The settings that worked become the alternate set (credentials cut from the address); a later
// fall-back takes them and keeps the primary intervals; the primary set comes back with set 2.
TEST_F(XfrSettingsPolicyTest, AlternateSet) {
  StartService();
  // The service takes each change itself (a reinitialisation job): wait until it has taken the
  // address change (the last of each group of sets, so the ones before it are taken too) and its
  // job has loaded and ended, so that the loads below are not overtaken by it.
  int root_changes = 0;
  auto settled = [&](const std::string& root) {
    ++root_changes;
    return Eventually([&] {
      if (service_->ChangesTaken(".1.14.4.2.1") < root_changes) return false;
      if (service_->Settings().root != root) return false;
      int running = 0;  // the alert-queue job runs to the end
      for (const JobPtr& job : service_->jobs().Snapshot()) running += job->Running() ? 1 : 0;
      return running <= 1;
    });
  };
  SetInt("1.14.2", 2);
  SetText("1.14.4.2.10", "server-secret");
  SetText("1.14.4.2.1", "http://admin:pw@good.example");
  ASSERT_TRUE(settled("http://admin:pw@good.example"));
  ASSERT_TRUE(service_->Load(0));
  // No alternate set yet.
  EXPECT_FALSE(service_->Load(1));
  EXPECT_EQ(service_->Settings().root, "http://admin:pw@good.example");

  ASSERT_TRUE(service_->SaveAlternate());
  EXPECT_EQ(Text("4.14.14.14.4.2.1"), "http://good.example");

  SetInt("1.14.4.2.2", 500);
  SetText("1.14.4.2.1", "http://bad.example");
  ASSERT_TRUE(settled("http://bad.example"));
  EXPECT_EQ(service_->Settings().first_interval, 500u);
  ASSERT_TRUE(service_->Load(1));
  XfrSettings s = service_->Settings();
  EXPECT_EQ(s.root, "http://good.example");
  EXPECT_EQ(s.first_interval, 500u);
  EXPECT_EQ(s.password, "server-secret");  // the alternate set has no server password
  ASSERT_TRUE(service_->Load(2));
  EXPECT_EQ(service_->Settings().root, "http://bad.example");

  // An invalid alternate set restores what was loaded.
  SetInt("4.14.14.14.1", 5);
  SetInt("4.14.14.1", 1);
  EXPECT_FALSE(service_->Load(1));
  EXPECT_EQ(service_->Settings().root, "http://bad.example");
  EXPECT_EQ(service_->Settings().mode, 2);
}

// An administrator's changes: intervals of the current transport are taken at once, the
// threshold re-read, and any other setting sets the library up anew with the primary set.
TEST_F(XfrSettingsPolicyTest, PolicyChangeRules) {
  StartService();
  SetInt("1.14.4.1.2", 700);
  ASSERT_TRUE(Eventually([&] { return service_->Settings().first_interval == 700; }));
  SetInt("1.14.4.2.2", 900);  // the other transport's: not taken
  SetInt("1.14.10", 33);
  ASSERT_TRUE(Eventually([&] { return service_->Settings().slow_threshold == 33; }));
  EXPECT_EQ(service_->Settings().first_interval, 700u);
  SetInt("1.14.3", 1);
  SetInt("1.14.4.1.3", 1200);
  ASSERT_TRUE(Eventually([&] { return service_->Settings().first_interval == 1200; }));
  SetText("1.14.4.1.1", "\\\\other\\comm");
  ASSERT_TRUE(Eventually([&] { return service_->Settings().root == "\\\\other\\comm"; }));
  ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_READY) != 0; }));
}

// The status values the service writes, read back through the policy manager.
TEST_F(XfrSettingsPolicyTest, StatusValuesReadBack) {
  StartService();
  EXPECT_EQ(Text("2.90.6"), "WS1");
  EXPECT_EQ(Text("2.90.7"), "ws1.example");
  EXPECT_EQ(Text("2.90.8"), "10.0.0.1 10.0.0.2");
  service_->WriteLastContact();
  int32_t contact = 0;
  ASSERT_EQ(PolicyGetInt(admin_.module(), kLastContactOid, &contact, 0), 0);
  EXPECT_GT(contact, 1600000000);
}

// Transfers of several types finishing at once on their job threads each record their names in
// the one table; none is lost. A restart hands every row back to the library.
TEST_F(XfrSettingsPolicyTest, ConcurrentStoresLoseNoNames) {
  StartService();
  constexpr int kTypes = 8, kRounds = 5;
  std::vector<std::thread> threads;
  for (int t = 1; t <= kTypes; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(service_->StoreLastUsedNames(static_cast<int16_t>(t), nullptr));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  QMPHANDLE raw = nullptr;
  ASSERT_EQ(PolicyGetVariable(admin_.module(), (kOidPrefix + std::string("4.14.10")).c_str(),
                              &raw),
            0);
  policylib::ScopedQmpHandle table(raw);
  int32_t rows = 0, columns = 0;
  ASSERT_EQ(QmpGetTableDimensions(table.get(), &rows, &columns), QMP_OK);
  EXPECT_EQ(columns, 4);
  std::map<int32_t, std::string> first;
  for (int32_t row = 0; row < rows; ++row) {
    int32_t type = 0;
    char name[64] = {};
    ASSERT_EQ(QmpGetCellInt(table.get(), row, 0, &type), QMP_OK);
    ASSERT_EQ(QmpGetCellStringA(table.get(), row, 1, name, sizeof name), QMP_OK);
    first[type] = name;
  }
  ASSERT_EQ(first.size(), static_cast<size_t>(kTypes));
  for (int t = 1; t <= kTypes; ++t) {
    EXPECT_EQ(first[t], std::to_string(t) + "-" + std::to_string(kRounds));
  }

  // A given name changes only the first name of its row.
  ASSERT_TRUE(service_->StoreLastUsedNames(3, "policy-9"));
  {
    std::lock_guard<std::mutex> lock(api_->mutex);
    api_->set_names.clear();
  }
  ASSERT_TRUE(service_->LoadNames());
  std::lock_guard<std::mutex> lock(api_->mutex);
  ASSERT_EQ(api_->set_names.size(), static_cast<size_t>(kTypes));
  for (const LastUsedNames& n : api_->set_names) {
    SCOPED_TRACE(n.type);
    EXPECT_EQ(n.hosts, (std::vector<std::string>{"WS1", "ws1.example", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(n.names[0], n.type == 3 ? "policy-9" : std::to_string(n.type) + "-5");
    EXPECT_EQ(n.names[1], std::to_string(n.type) + "-b");
    EXPECT_EQ(n.names[2], std::to_string(n.type) + "-c");
  }
}

}  // namespace
}  // namespace xfrsvc
