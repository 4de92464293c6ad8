// The agent client library against the real broker: with a policy manager played by the test
// (for replies the real one never gives), and with the management agent.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "common/agentclient/policy_client.h"
#include "gtest/gtest.h"
#include "platform/base/base.h"
#include "tests/agentclient/processes.h"
#include "tests/support/temp_root.h"

namespace agentclient_test {
namespace {

const std::string kManager(agentmsg::kOidPolicyManager);
const char kClientOid[] = "1.3.6.1.4.1.7392.11.1.90";
const char kOtherOid[] = "1.3.6.1.4.1.7392.11.1.91";

std::vector<uint8_t> Le32(uint32_t v) { return agentmsg::EncodeU32(v); }

// Collects what a module's pump received.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Waits (bounded) until `n` events arrived; the events then.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::minutes(1), [&] { return events.size() >= n; });
    return events;
  }
};

// The identifiers of a change notice as the client library walks them, then the end result.
std::string WalkNotice(MVMA_MESSAGE message) {
  PolicyChangeCursor cursor;
  int32_t r = PolicyChangeBegin(message, &cursor);
  if (r != 0) return "begin " + std::to_string(r);
  std::string out = "seq " + std::to_string(cursor.sequence) + ":";
  QMPHANDLE oid = nullptr;
  QmpCreatePolicyOID("", &oid);
  for (int i = 0; i < 200; ++i) {
    r = PolicyChangeNextOID(&cursor, oid);
    if (r != 0) break;
    char text[1600];
    QmpGetOID(oid, text, sizeof text);
    out += std::string(" ") + text;
  }
  QmpClose(oid);
  return out + " end " + std::to_string(r);
}

// ---------------------------------------------------------------------------------------------
// The broker, and a policy manager played by the test.

class FakeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(manager_.Start(kManager, [this](MVMA_MESSAGE m) { return Answer(m); }),
              AGENT_S_OK);
    ASSERT_EQ(client_.Start(kClientOid, [this](MVMA_MESSAGE m) {
      if (MVMAGetMessageID(m) == POLICY_MSG_CHANGED) inbox_.Add(WalkNotice(m));
      return AGENT_S_OK;
    }), AGENT_S_OK);
  }
  void TearDown() override {
    client_.Stop();
    manager_.Stop();
    MVMAUninitialize();
    StopBroker(&broker_);
  }

  // The next reply: status and data, whatever was asked.
  void WillAnswer(StatusCode status, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    reply_ = std::move(data);
  }
  MVMA_STATUS Answer(MVMA_MESSAGE m) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_id_ = MVMAGetMessageID(m);
    const auto* d = static_cast<const uint8_t*>(MVMAGetMessageDataBuffer(m));
    last_data_.assign(d, d + MVMAGetMessageDataSize(m));
    if (!reply_.empty()) {
      MVMASetResponseData(m, reply_.data(), static_cast<uint32_t>(reply_.size()));
    }
    return status_;
  }

  // Posts a change list to the client from `from`.
  void PostChange(MVMA_MODULE from, const std::vector<uint8_t>& list) {
    QMPHANDLE to = nullptr;
    QmpCreatePolicyOID(kClientOid, &to);
    MVMA_MESSAGE m = MVMACreateMessage(POLICY_MSG_CHANGED);
    MVMASetMessageData(m, list.data(), static_cast<uint32_t>(list.size()));
    EXPECT_EQ(MVMAPostMessage(from, to, m, 2000), AGENT_S_OK);
    MVMADeleteMessage(m);
    QmpClose(to);
  }

  testing_support::TempMachineRoot root_;
  Child broker_;
  TestModule manager_;
  TestModule client_;
  Inbox inbox_;
  std::mutex mutex_;
  StatusCode status_ = AGENT_S_OK;
  std::vector<uint8_t> reply_;
  uint32_t last_id_ = 0;
  std::vector<uint8_t> last_data_;
};

TEST_F(FakeManagerTest, SetReplySizes) {
  WillAnswer(AGENT_S_OK, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(PolicySetString(client_.module(), "1.2.3", "x"), -503);
  EXPECT_EQ(last_id_, POLICY_MSG_SET);
  WillAnswer(AGENT_S_OK, Le32(static_cast<uint32_t>(-505)));
  EXPECT_EQ(PolicySetCounter(client_.module(), "1.2.3", 7), -505);
  WillAnswer(AGENT_S_OK, Le32(0));
  EXPECT_EQ(PolicySetString(client_.module(), "1.2.3", "x"), 0);
  // The package the manager got is the variable with its identifier.
  QMPHANDLE v = nullptr;
  QmpCreatePolicyVar(&v);
  ASSERT_EQ(PakUnpackPolicyGetPackage(v, last_data_.data(),
                                      static_cast<uint32_t>(last_data_.size())), QMP_OK);
  char text[8];
  ASSERT_EQ(QmpGetStringA(v, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "x");
  QmpClose(v);
  // A status other than AGENT_S_OK is the result, even a success code.
  WillAnswer(AGENT_E_FAILED, Le32(0));
  EXPECT_EQ(PolicySetString(client_.module(), "1.2.3", "x"), static_cast<int32_t>(AGENT_E_FAILED));
  WillAnswer(0x04000001u, Le32(0));
  EXPECT_EQ(PolicySetString(client_.module(), "1.2.3", "x"), 0x04000001);
}

TEST_F(FakeManagerTest, ImportSendsOnlyFullPaths) {
  WillAnswer(AGENT_S_OK, Le32(0));
  EXPECT_EQ(PolicyImportFile(client_.module(), "C:/policy/./a/../new.bpf"), 0);
  EXPECT_EQ(last_id_, POLICY_MSG_IMPORT_FILE);
  EXPECT_EQ(std::string(last_data_.begin(), last_data_.end()), "C:\\policy\\new.bpf");
  EXPECT_EQ(PolicyImportFile(client_.module(), "\\\\srv\\share\\p.bpf"), 0);
  EXPECT_EQ(std::string(last_data_.begin(), last_data_.end()), "\\\\srv\\share\\p.bpf");
  // Neither a drive-letter nor a UNC path: an invalid argument, and nothing goes out.
  last_id_ = 0;
  for (const char* path : {"base.bpf", "C:base.bpf", "\\policy\\p.bpf", "\\\\srv", "\\\\\\share",
                           ""}) {
    EXPECT_EQ(PolicyImportFile(client_.module(), path), QMP_E_INVALID_ARG) << path;
  }
  EXPECT_EQ(last_id_, 0u);
  // A full path past 260 characters does not fit.
  EXPECT_EQ(PolicyImportFile(client_.module(), ("C:\\" + std::string(300, 'a')).c_str()), -2);
  EXPECT_EQ(last_id_, 0u);
}

TEST_F(FakeManagerTest, GroupSetReplySizes) {
  QMPHANDLE vars[2] = {};
  for (auto& v : vars) {
    QmpCreatePolicyVar(&v);
    QmpSetOID(v, "1.2.3");
    QmpSetInt(v, 1);
  }
  int32_t index = 0;
  WillAnswer(AGENT_S_OK, {0xFB, 0xFD, 0xFF, 0xFF, 1, 0, 0, 0});
  EXPECT_EQ(PolicySetGroupPackage(client_.module(), vars, 2, &index), -517);
  EXPECT_EQ(index, 1);
  WillAnswer(AGENT_S_OK, Le32(0));
  EXPECT_EQ(PolicySetGroupPackage(client_.module(), vars, 2, &index), -503);
  EXPECT_EQ(index, -1);
  for (auto& v : vars) QmpClose(v);
}

TEST_F(FakeManagerTest, GetStringAndIntWithMissingOrMistypedValues) {
  WillAnswer(AGENT_S_OK, Le32(static_cast<uint32_t>(-508)));
  char text[5];
  EXPECT_EQ(PolicyGetString(client_.module(), "1.2.3", text, sizeof text, "defaults"), -2);
  EXPECT_STREQ(text, "defa");
  EXPECT_EQ(PolicyGetString(client_.module(), "1.2.3", text, sizeof text, "dflt"), -508);
  EXPECT_STREQ(text, "dflt");
  int32_t n = 99;
  EXPECT_EQ(PolicyGetInt(client_.module(), "1.2.3", &n, 5), -508);
  EXPECT_EQ(n, 99);  // left as it was
  // A reply under 4 bytes.
  WillAnswer(AGENT_S_OK, {1, 2});
  EXPECT_EQ(PolicyGetInt(client_.module(), "1.2.3", &n, 5), -9);

  // A value that holds text, read as a number: the default and policylib's failure.
  QMPHANDLE v = nullptr;
  QmpCreatePolicyVar(&v);
  QmpSetOID(v, "1.2.3");
  QmpSetStringA(v, "text");
  uint8_t* package = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(PakCreatePolicySetPackage(v, &package, &size), QMP_OK);
  std::vector<uint8_t> reply = Le32(0);
  reply.insert(reply.end(), package, package + size);
  PakFreeMemory(package);
  QmpClose(v);
  WillAnswer(AGENT_S_OK, reply);
  EXPECT_EQ(PolicyGetInt(client_.module(), "1.2.3", &n, 5), QMP_E_WRONG_TYPE);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(last_id_, POLICY_MSG_GET);
  EXPECT_EQ(last_data_, (std::vector<uint8_t>{3, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  // The text fits exactly, then by one byte not: policylib's -2 without the default.
  char fits[5];
  EXPECT_EQ(PolicyGetString(client_.module(), "1.2.3", fits, sizeof fits, "dflt"), 0);
  EXPECT_STREQ(fits, "text");
  char small[4];
  EXPECT_EQ(PolicyGetString(client_.module(), "1.2.3", small, sizeof small, "d"), -2);
}

TEST_F(FakeManagerTest, GetBlockSizes) {
  std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6};
  WillAnswer(AGENT_S_OK, block);
  uint32_t needed = 0;
  EXPECT_EQ(PolicyGetBlock(client_.module(), nullptr, 0, &needed), 0);
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(last_id_, POLICY_MSG_GET_BLOCK);
  EXPECT_EQ(last_data_, Le32(48));
  std::vector<uint8_t> buffer(6, 0);
  EXPECT_EQ(PolicyGetBlock(client_.module(), buffer.data(), 5, &needed), -2);
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(PolicyGetBlock(client_.module(), buffer.data(), 6, &needed), 0);
  EXPECT_EQ(buffer, block);
  WillAnswer(AGENT_S_OK, {});
  EXPECT_EQ(PolicyGetBlock(client_.module(), buffer.data(), 6, &needed), -503);
  EXPECT_EQ(needed, 0u);
}

TEST_F(FakeManagerTest, SubscribeSendsThePatternAndUnsubscribe) {
  QMPHANDLE v = nullptr;
  QmpCreatePolicyOID("1.3.*", &v);
  WillAnswer(AGENT_S_OK, {});
  EXPECT_EQ(PolicySubscribe(client_.module(), v), 0);
  EXPECT_EQ(last_id_, POLICY_MSG_SUBSCRIBE);
  EXPECT_EQ(last_data_,
            (std::vector<uint8_t>{3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(PolicyUnsubscribe(client_.module()), 0);
  EXPECT_EQ(last_id_, POLICY_MSG_UNSUBSCRIBE);
  EXPECT_TRUE(last_data_.empty());
  QmpClose(v);
}

TEST_F(FakeManagerTest, ChangeNoticesTruncatedOrFromAnotherModule) {
  // Two entries, then a list whose second entry claims more arcs than it holds.
  PostChange(manager_.module(), {7, 0, 0, 0, 2, 0,                     //
                                 1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0,   // 1.2
                                 2, 0, 1, 0, 9, 0, 0, 0});             // 9
  PostChange(manager_.module(), {8, 0, 0, 0, 2, 0,                     //
                                 1, 0, 1, 0, 4, 0, 0, 0,               // 4
                                 1, 0, 2, 0, 5, 0, 0, 0});             // cut
  PostChange(manager_.module(), {9, 0, 0, 0, 1});                      // head cut
  TestModule other;
  ASSERT_EQ(other.Start(kOtherOid), AGENT_S_OK);
  PostChange(other.module(), {10, 0, 0, 0, 1, 0, 1, 0, 1, 0, 3, 0, 0, 0});
  std::vector<std::string> got = inbox_.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "seq 7: 1.2 9 end -9");
  EXPECT_EQ(got[1], "seq 8: 4 end -9");
  EXPECT_EQ(got[2], "begin -9");
  EXPECT_EQ(got[3], "begin -8");
}

// ---------------------------------------------------------------------------------------------
// The broker and the management agent (without a policy store).

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartBroker(&broker_));
    ASSERT_TRUE(StartAgent(&agent_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(client_.Start(kClientOid, [this](MVMA_MESSAGE m) {
      inbox_.Add(std::to_string(MVMAGetMessageID(m)));
      return AGENT_S_OK;
    }), AGENT_S_OK);
  }
  void TearDown() override {
    client_.Stop();
    MVMAUninitialize();
    agent_.Send("quit");
    EXPECT_EQ(agent_.Wait(60000), 0);
    StopBroker(&broker_);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (bounded) until the file holds `n` lines.
  static std::string WaitForLines(const std::string& path, size_t n) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = ReadFile(path);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  testing_support::TempMachineRoot root_;
  Child broker_;
  Child agent_;
  TestModule client_;
  Inbox inbox_;
};

TEST_F(AgentTest, AlertsBySendAndPostReachTheLogWithoutTheirTexts) {
  const char* args[] = {"secret-arg"};
  AlertRecord r{kAlertRecordShort, "1.3.6.1.4.1.7392.11.1.16", nullptr, 301, kAlertError,
                nullptr, nullptr, 1, args, "secret-text %1", 0, nullptr, nullptr};
  EXPECT_EQ(AlertSend(client_.module(), &r, 2000), AGENT_S_OK);
  r.alertCode = 302;
  r.size = kAlertRecordFull;
  EXPECT_EQ(AlertDeliver(client_.module(), &r, 2000, kAlertModePost), AGENT_S_OK);
  EXPECT_EQ(AlertDeliver(client_.module(), &r, 2000, 2), AGENT_E_FAILED);
  std::string log = WaitForLines(platform::MachinePath("log/alerts.log"), 2);
  EXPECT_NE(log.find("sender=1.3.6.1.4.1.7392.11.1.90 source=1.3.6.1.4.1.7392.11.1.16 "
                     "product=- code=301 severity=3 args=1"), std::string::npos) << log;
  EXPECT_NE(log.find("code=302"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;

  // A record the handler cannot read is refused with the handler's status.
  QMPHANDLE handler = nullptr;
  QmpCreatePolicyOID(std::string(agentmsg::kOidAlertHandler).c_str(), &handler);
  MVMA_MESSAGE m = MVMACreateMessage(ALERT_MSG_SEND);
  const uint8_t junk[] = {40, 0, 0, 0, 0, 0};
  MVMASetMessageData(m, junk, sizeof junk);
  EXPECT_EQ(MVMASendMessage(client_.module(), handler, m, 2000), AGENT_E_BAD_FORMAT);
  MVMADeleteMessage(m);
  QmpClose(handler);
}

TEST_F(AgentTest, PolicyRequestsWithoutAStore) {
  int32_t n = 4;
  EXPECT_EQ(PolicyGetInt(client_.module(), "1.3.6.1.4.1.7392.11.1.14.1", &n, 1), QMP_E_DEVICE);
  EXPECT_EQ(PolicySetString(client_.module(), "1.3.6.1.4.1.7392.11.1.14.1", "x"), QMP_E_DEVICE);
  uint32_t needed = 9;
  EXPECT_EQ(PolicyGetBlock(client_.module(), nullptr, 0, &needed), -503);
}

TEST_F(AgentTest, ChangesOnlyFromPrivilegedModules) {
  TestModule outsider;
  ASSERT_EQ(outsider.Start("1.3.6.1.4.1.7392.77.1"), AGENT_S_OK);
  EXPECT_EQ(PolicySetString(outsider.module(), "1.3.6.1.4.1.7392.11.1.14.1", "x"),
            static_cast<int32_t>(AGENT_E_INVALID_CALL));
  EXPECT_EQ(PolicySetCounter(outsider.module(), "1.3.6.1.4.1.7392.11.1.14.1", 1),
            static_cast<int32_t>(AGENT_E_INVALID_CALL));
  EXPECT_EQ(PolicyImportFile(outsider.module(), "C:\\policy.bpf"),
            static_cast<int32_t>(AGENT_E_INVALID_CALL));
  QMPHANDLE v = nullptr;
  QmpCreatePolicyVar(&v);
  QmpSetOID(v, "1.2");
  QmpSetInt(v, 1);
  int32_t index = 0;
  EXPECT_EQ(PolicySetGroupPackage(outsider.module(), &v, 1, &index),
            static_cast<int32_t>(AGENT_E_INVALID_CALL));
  QmpClose(v);
  // Reads are for everyone.
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(outsider.module(), "1.3.6.1.4.1.7392.11.1.14.1", &n, 1), QMP_E_DEVICE);
}

TEST_F(AgentTest, ABrokerRestartedUnderTheAgentIsServedAgain) {
  client_.Stop();
  broker_.Kill();  // the broker dies under the running agent
  ASSERT_TRUE(StartBroker(&broker_));
  // The agent's modules come back on their own.
  ASSERT_TRUE(AgentAnswers(60000));
  ASSERT_EQ(client_.Start(kClientOid, [this](MVMA_MESSAGE m) {
    inbox_.Add(std::to_string(MVMAGetMessageID(m)));
    return AGENT_S_OK;
  }), AGENT_S_OK);
  int32_t n = 4;
  EXPECT_EQ(PolicyGetInt(client_.module(), "1.3.6.1.4.1.7392.11.1.14.1", &n, 1), QMP_E_DEVICE);
  const char* args[] = {"a"};
  AlertRecord r{kAlertRecordShort, "1.3.6.1.4.1.7392.11.1.16", nullptr, 303, kAlertError,
                nullptr, nullptr, 1, args, "t", 0, nullptr, nullptr};
  EXPECT_EQ(AlertSend(client_.module(), &r, 2000), AGENT_S_OK);
}

TEST_F(AgentTest, ControllerRecordsStartsAndStopsModules) {
  QMPHANDLE controller = nullptr;
  QmpCreatePolicyOID(std::string(agentmsg::kOidAgentController).c_str(), &controller);
  for (uint32_t id : {AGENT_MSG_MODULE_STARTED, AGENT_MSG_MODULE_STOPPED}) {
    MVMA_MESSAGE m = MVMACreateMessage(id);
    EXPECT_EQ(MVMASendMessage(client_.module(), controller, m, 2000), AGENT_S_OK);
    MVMADeleteMessage(m);
  }
  QmpClose(controller);
  std::string log = WaitForLines(platform::MachinePath("log/controller.log"), 2);
  EXPECT_NE(log.find("started 1.3.6.1.4.1.7392.11.1.90\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped 1.3.6.1.4.1.7392.11.1.90\n"), std::string::npos) << log;

  ASSERT_TRUE(agent_.Send(std::string("stop ") + kClientOid));
  std::vector<std::string> got = inbox_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::to_string(AGENT_MSG_PREPARE_STOP));
  EXPECT_EQ(got[1], std::to_string(AGENT_MSG_STOP));
}

}  // namespace
}  // namespace agentclient_test
