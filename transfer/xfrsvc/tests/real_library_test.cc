// Road tests: the transfer service over the real transfer library on a share, with the real
// broker, policy store and management agent. What the service asks of the library (the indexed
// types, the host's identities, the last used names) is what the library really answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "common/containers/xfr_request.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/policy_store_folder.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "transfer/xfrapi/tests/xfrapi_fixture.h"
#include "transfer/xfrsvc/tests/forwarding_api.h"
#include "transfer/xfrsvc/tests/share_service.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {
namespace {

using agentclient_test::Child;
using agentclient_test::TestModule;
using namespace std::chrono_literals;

const std::string kRequester = "1.3.6.1.4.1.7392.11.1.90";
const std::string kAdmin = "1.3.6.1.4.1.7392.11.1.91";

template <typename F>
bool Eventually(F done) {
  return testing_support::PollUntil(done, 5ms);
}

// The real library, counting the transfers of each package type it is asked for.
class CountingXfrApi : public ForwardingXfrApi {
 public:
  using ForwardingXfrApi::ForwardingXfrApi;
  int Transfers(uint16_t type) const { return type < 32 ? counts_[type].load() : 0; }
  XfrErrorCode TransferPackage(XfrRequest* r, ProgressFn cb, platform::HANDLE cancel,
                               const char* counter) override {
    const uint16_t type = r->type;
    if (type < 32) ++counts_[type];
    return ForwardingXfrApi::TransferPackage(r, cb, cancel, counter);
  }

 private:
  std::atomic<int> counts_[32] = {};
};

class RealLibraryTest : public xfrapi::testing::XfrapiTest {
 protected:
  void SetUp() override {
    XfrapiTest::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    if (!agentclient_test::PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    std::string dir;
    ASSERT_TRUE(agentclient_test::PreparePolicyStoreFolder(
        "{1.3.6.1.4.1.7392.11.2 {5 : String = 10:C:\\Morvask}}\r\n", &dir));
    std::filesystem::copy_file(XFRSVC_DEFINITIONS, dir + "/xfrsvc.qpf",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(agentclient_test::StartPolicyStore(&store_, dir));
    ASSERT_TRUE(agentclient_test::StartAgent(&agent_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(admin_.Start(kAdmin), AGENT_S_OK);
    ASSERT_EQ(requester_.Start(kRequester, [](MVMA_MESSAGE) { return AGENT_S_OK; }), AGENT_S_OK);
    started_ = true;
  }
  void TearDown() override {
    if (service_ != nullptr) {
      service_->Stop();
      if (run_.joinable()) run_.join();
      service_.reset();
    }
    if (started_) {
      requester_.Stop();
      admin_.Stop();
      MVMAUninitialize();
    }
    if (agent_.pid() > 0) agent_.Kill();
    agentclient_test::StopBroker(&broker_);
    XfrapiTest::TearDown();
  }

  void StartService() {
    XfrServiceOptions options;
    options.register_wait_ms = 200;
    options.announce_pause_ms = 200;
    options.alert_retry_ms = 200;
    auto api = std::make_unique<CountingXfrApi>(MakeRealXfrApi());
    api_ = api.get();
    service_ = std::make_unique<ShareService>(std::move(api), options);
    service_->set_running(true);
    ASSERT_TRUE(service_->Init());
    run_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(Eventually([&] { return (service_->state() & XFR_STATE_READY) != 0; }));
  }

  // Submits a request as the requesting module; its job (null when the service refused it).
  JobPtr Submit(const std::string& file, uint16_t type) {
    XfrRequest r;
    XfrRequestInit(&r);
    r.fileName = file.c_str();
    r.type = type;
    r.retryMode = kXfrRetryUntilSuccess;
    r.retryInterval = 20;
    return SubmitRequest(r);
  }
  JobPtr SubmitRequest(const XfrRequest& r) {
    CXfrRequestStream stream;
    if (!stream.WriteRequest(&r)) return nullptr;
    QMPHANDLE to = nullptr;
    QmpCreatePolicyOID(std::string(agentmsg::kOidTransferService).c_str(), &to);
    MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_SUBMIT);
    MVMASetMessageData(m, stream.GetData(), static_cast<uint32_t>(stream.GetCount()));
    const MVMA_STATUS s = MVMASendMessage(requester_.module(), to, m, 10000);
    uint32_t number = 0;
    agentmsg::DecodeU32(MVMAGetResponseDataBuffer(m), MVMAGetResponseDataSize(m), &number);
    MVMADeleteMessage(m);
    QmpClose(to);
    if (s != XFR_S_OK) return nullptr;
    return service_->jobs().Find(number);
  }

  // Adds a row to the names table ".4.14.10", as an earlier run of the service left it.
  void AddNamesRow(int32_t type, const char* folder, const char* number) {
    QMPHANDLE raw = nullptr;
    ASSERT_EQ(PolicyGetVariable(admin_.module(), (kOidPrefix + std::string("4.14.10")).c_str(),
                                &raw),
              0);
    policylib::ScopedQmpHandle table(raw);
    int32_t rows = 0, columns = 0;
    ASSERT_EQ(QmpGetTableDimensions(table.get(), &rows, &columns), QMP_OK);
    ASSERT_EQ(QmpInsertRow(table.get(), rows), QMP_OK);
    ASSERT_EQ(QmpSetCellInt(table.get(), rows, 0, type), QMP_OK);
    ASSERT_EQ(QmpSetCellStringA(table.get(), rows, 1, folder), QMP_OK);
    ASSERT_EQ(QmpSetCellStringA(table.get(), rows, 2, number), QMP_OK);
    ASSERT_EQ(QmpSetCellStringA(table.get(), rows, 3, ""), QMP_OK);
    ASSERT_EQ(PolicySetPackage(admin_.module(), table.get()), 0);
  }

  // The names table ".4.14.10": type -> its three names.
  std::map<int32_t, std::vector<std::string>> NamesTable() {
    std::map<int32_t, std::vector<std::string>> out;
    QMPHANDLE raw = nullptr;
    if (PolicyGetVariable(admin_.module(), (kOidPrefix + std::string("4.14.10")).c_str(), &raw) !=
        0) {
      return out;
    }
    policylib::ScopedQmpHandle table(raw);
    int32_t rows = 0, columns = 0;
    if (QmpGetTableDimensions(table.get(), &rows, &columns) != QMP_OK) return out;
    for (int32_t row = 0; row < rows; ++row) {
      int32_t type = 0;
      QmpGetCellInt(table.get(), row, 0, &type);
      for (int32_t column = 1; column < columns; ++column) {
        char text[1040] = {};
        QmpGetCellStringA(table.get(), row, column, text, sizeof text);
        out[type].push_back(text);
      }
    }
    return out;
  }

  Child broker_, store_, agent_;
  TestModule admin_, requester_;
  bool started_ = false;
  std::unique_ptr<ShareService> service_;
  CountingXfrApi* api_ = nullptr;
  std::thread run_;
};

// An indexed download: the service learns the indexed types from the library, hands the library
// the names table of the policy (package 1 was taken), gives the request the host's identities,
// and records the number taken in the names table; the next download takes the next number.
TEST_F(RealLibraryTest, IndexedDownloadGetsIdentitiesAndTheNextNumber) {
  Write("comm/in/ws1/1.pkg", "one");
  Write("comm/in/ws1/2.pkg", "two");
  Write("comm/in/ws1/3.pkg", "three");
  Write("comm/in/ws1/label.txt", "ws1\n");
  AddNamesRow(5, "ws1", "1");
  StartService();
  ASSERT_TRUE(service_->IsIndexedType(5));
  EXPECT_TRUE(service_->IsIndexedType(4));
  EXPECT_FALSE(service_->IsIndexedType(7));

  JobPtr first = Submit("p.pkg", 5);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitEnded(60000));
  XfrRequest request = first->CopyRequest();
  ASSERT_GE(request.identityCount, 1);
  EXPECT_STRCASEEQ(request.identities[0], "ws1");
  XfrRequestFree(&request);
  EXPECT_EQ(+first->Status().state, 8);
  ASSERT_TRUE(Eventually([&] {
    auto table = NamesTable();
    return table.count(5) != 0 && table[5].size() >= 2 && table[5][1] == "2";
  })) << "the names table has no number for type 5";
  EXPECT_EQ(NamesTable()[5][0], "ws1");

  JobPtr second = Submit("p.pkg", 5);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitEnded(60000));
  EXPECT_EQ(+second->Status().state, 8);
  ASSERT_TRUE(Eventually([&] { return NamesTable()[5][1] == "3"; }));
  int ones = 0, twos = 0, threes = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host("c/pkg/in"))) {
    const std::string content = Read("c/pkg/in/" + e.path().filename().string());
    ones += content == "one";
    twos += content == "two";
    threes += content == "three";
  }
  EXPECT_EQ(ones, 0);
  EXPECT_EQ(twos, 1);
  EXPECT_EQ(threes, 1);
}

// The host is not in the policy index yet: the policy download writes the host registration and
// the service sends it, holding the indexed transfers meanwhile. Once the management side knows
// the host and the policy comes down, the hold ends and the held download runs.
TEST_F(RealLibraryTest, RegistrationHoldsIndexedTransfersUntilThePolicyComes) {
  Write("comm/pol/master.idx", "Hother\nLother.bpf\n");
  Write("comm/in/ws1/1.pkg", "one");
  Write("comm/in/ws1/2.pkg", "two");
  Write("comm/in/ws1/label.txt", "ws1\n");
  AddNamesRow(5, "ws1", "1");
  StartService();
  JobPtr policy = Submit("p.bpf", 4);
  ASSERT_NE(policy, nullptr);
  ASSERT_TRUE(Eventually([&] {
    return (service_->state() & XFR_STATE_REGISTRATION_PENDING) != 0;
  }));
  EXPECT_TRUE(Exists("c/pkg/HOST.HRG"));
  ASSERT_TRUE(Eventually([&] { return api_->Transfers(13) >= 1; }));

  JobPtr held = Submit("p.pkg", 5);
  ASSERT_NE(held, nullptr);
  // The policy download and the registration go on trying; the indexed download waits.
  const int policy_tries = api_->Transfers(4);
  ASSERT_TRUE(Eventually([&] { return api_->Transfers(4) >= policy_tries + 2; }));
  EXPECT_EQ(api_->Transfers(5), 0);
  EXPECT_FALSE(held->WaitEnded(0));

  // The management side has taken the registration: the host and its policy are there.
  const std::string text = Policy("ws1", "first");
  Write("comm/pol/ws1.bpf", text);
  Write("comm/pol/master.idx", "Hws1\nLws1.bpf\n");
  ASSERT_TRUE(policy->WaitEnded(60000));
  EXPECT_EQ(+policy->Status().state, 8);
  EXPECT_EQ(Read("c/pkg/pol/ws1.bpf"), text);
  ASSERT_TRUE(held->WaitEnded(60000));
  EXPECT_EQ(+held->Status().state, 8);
  EXPECT_EQ(service_->state() & XFR_STATE_REGISTRATION_PENDING, 0u);
}

// An indexed upload: the request gets the host's identities, goes up under the number after the
// one the names table holds, and the table records it; the next upload takes the next number.
TEST_F(RealLibraryTest, IndexedUploadGetsIdentitiesAndTheNextNumber) {
  Write("comm/in/ws1/label.txt", "ws1\n");
  Write("c/pkg/in/up.pkg", "up");
  AddNamesRow(5, "ws1", "1");
  StartService();
  for (const char* expected : {"2", "3"}) {
    XfrRequest r;
    XfrRequestInit(&r);
    r.fileName = "C:\\pkg\\in\\up.pkg";
    r.type = 5;
    r.flags = kXfrFlagUpload | kXfrFlagNewName;
    r.retryMode = kXfrRetryUntilSuccess;
    r.retryInterval = 20;
    JobPtr job = SubmitRequest(r);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->WaitEnded(60000));
    EXPECT_EQ(+job->Status().state, 8) << expected;
    XfrRequest sent = job->CopyRequest();
    ASSERT_GE(sent.identityCount, 1) << expected;
    EXPECT_STRCASEEQ(sent.identities[0], "ws1");
    XfrRequestFree(&sent);
    EXPECT_EQ(Read(std::string("comm/in/ws1/") + expected + ".pkg"), "up") << expected;
    ASSERT_TRUE(Eventually([&] { return NamesTable()[5][1] == expected; })) << expected;
  }
}

// A module's request file in its own cache, named by its full path, goes up as it is.
TEST_F(RealLibraryTest, FullDrivePathUploadFromAModulesCache) {
  Write("c/cache/ws1.req", "request");
  StartService();
  XfrRequest r;
  XfrRequestInit(&r);
  r.fileName = "C:\\cache\\ws1.req";
  r.type = 7;
  r.flags = kXfrFlagUpload;
  r.retryMode = kXfrRetryUntilSuccess;
  r.retryInterval = 20;
  JobPtr job = SubmitRequest(r);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->WaitEnded(60000));
  EXPECT_EQ(+job->Status().state, 8);
  EXPECT_EQ(Read("comm/out/ws1.req"), "request");  // no identities: the type's folder itself
  EXPECT_TRUE(Exists("c/cache/ws1.req"));
}

}  // namespace
}  // namespace xfrsvc
