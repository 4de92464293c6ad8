// The whole road of a setting: a module's policy client, the broker, the management agent's
// policy manager, policylib and the policy store device served by policydrv, each a process of
// its own (the module is the test).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/policy_client.h"
#include "driver/policy/files/tests/test_signing.h"
#include "driver/policy/frame/policy_ioctl.h"
#include "platform/device/device.h"
#include "gtest/gtest.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/agentclient/policy_store_folder.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentclient_test {
namespace {

const char kClientOid[] = "1.3.6.1.4.1.7392.11.1.90";
const char kRoot[] = "1.3.6.1.4.1.7392.11.1.90";

// One setting of every value type under the client's root, a table, a final value and a hidden
// password.
const char kDefinitions[] =
    "{1.3.6.1.4.1.7392.11.1.90 {1 : Integer = -3 (range:-10:100000)} {2 : Counter = 7}"
    " {3 : Gauge = 8} {4 : Timeticks = 9} {5 : String = 4:text} {6 : DisplayString = 2:hi}"
    " {7 : IpAddress = 10.0.0.1} {8 : Opaque = 0:} {9 : OID = 1.3.6.1} {10 : Null = }"
    " {11 : Table(iInteger, String) = {{1}{1:a}}} {12 : Integer = 1 (final)}"
    " {13 : String = 6:secret (hidden)}}\r\n";

std::string Oid(int arc) { return std::string(kRoot) + "." + std::to_string(arc); }

// Records the identifiers of the change notices a module gets.
class Listener {
 public:
  MVMA_STATUS OnMessage(MVMA_MESSAGE m) {
    if (MVMAGetMessageID(m) != POLICY_MSG_CHANGED) return AGENT_S_OK;
    PolicyChangeCursor cursor;
    std::vector<std::string> oids;
    if (PolicyChangeBegin(m, &cursor) == 0) {
      QMPHANDLE oid = nullptr;
      QmpCreatePolicyOID("", &oid);
      char text[1600];
      while (PolicyChangeNextOID(&cursor, oid) == 0 && QmpGetOID(oid, text, sizeof text) == 0) {
        oids.push_back(text);
      }
      QmpClose(oid);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.insert(heard_.end(), oids.begin(), oids.end());
    cv_.notify_all();
    return AGENT_S_OK;
  }
  // Waits until what was heard satisfies `done`, or `timeout` passed; answers what was heard.
  template <typename Done>
  std::vector<std::string> WaitUntil(Done done,
                                     std::chrono::steady_clock::duration timeout =
                                         testing_support::kPollDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return done(heard_); });
    return heard_;
  }
  std::vector<std::string> WaitFor(size_t n) {
    return WaitUntil([n](const std::vector<std::string>& heard) { return heard.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> heard_;
};

class PolicyRoadTest : public ::testing::Test {
 protected:
  // Configures the store's public key before it starts (KeyTest).
  virtual void BeforeStore(const std::string& dir) { (void)dir; }
  // Runs once the store and the agent serve, before this process registers its client.
  virtual void BeforeClient() {}

  void SetUp() override {
    if (!PolicyStoreBuilt()) GTEST_SKIP() << "policydrv is not built";
    std::string dir;
    ASSERT_TRUE(PreparePolicyStoreFolder(kDefinitions, &dir));
    dir_ = dir;
    BeforeStore(dir);
    ASSERT_TRUE(StartBroker(&broker_));
    ASSERT_TRUE(StartPolicyStore(&store_, dir));
    ASSERT_TRUE(StartAgent(&agent_));
    BeforeClient();
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    PolicyClientInit(nullptr);
    ASSERT_EQ(client_.Start(kClientOid, [this](MVMA_MESSAGE m) { return OnMessage(m); }),
              AGENT_S_OK);
  }
  void TearDown() override {
    client_.Stop();
    MVMAUninitialize();
    if (agent_.pid() > 0) {
      agent_.Send("quit");
      EXPECT_EQ(agent_.Wait(60000), 0);
    }
    StopBroker(&broker_);
  }

  MVMA_STATUS OnMessage(MVMA_MESSAGE m) { return changes_.OnMessage(m); }
  std::vector<std::string> WaitForChanges(size_t n) { return changes_.WaitFor(n); }

  QMPHANDLE Get(int arc) {
    QMPHANDLE v = nullptr;
    EXPECT_EQ(PolicyGetVariable(client_.module(), Oid(arc).c_str(), &v), 0) << arc;
    return v;
  }

  testing_support::TempMachineRoot root_;
  std::string dir_;
  Child broker_;
  Child store_;
  Child agent_;
  TestModule client_;
  Listener changes_;
};

TEST_F(PolicyRoadTest, DefaultsOfEveryTypeReadThroughTheRoad) {
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(1).c_str(), &n, 0), 0);
  EXPECT_EQ(n, -3);
  for (auto [arc, want] : {std::pair{2, 7}, {3, 8}, {4, 9}}) {
    EXPECT_EQ(PolicyGetInt(client_.module(), Oid(arc).c_str(), &n, 0), 0) << arc;
    EXPECT_EQ(n, want);
  }
  char text[32];
  for (auto [arc, want] : {std::pair{5, "text"}, {6, "hi"}, {7, "10.0.0.1"}, {8, ""},
                           {9, "1.3.6.1"}}) {
    EXPECT_EQ(PolicyGetString(client_.module(), Oid(arc).c_str(), text, sizeof text, "-"), 0)
        << arc;
    EXPECT_STREQ(text, want);
  }
  QMPHANDLE v = Get(10);
  QMP_VALUE value{};
  EXPECT_EQ(QmpGetValue(v, &value, nullptr, 0), QMP_OK);
  EXPECT_EQ(value.type, QMP_TYPE_NULL);
  QmpClose(v);
  v = Get(11);
  int32_t rows = 0, columns = 0;
  ASSERT_EQ(QmpGetTableDimensions(v, &rows, &columns), QMP_OK);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(columns, 2);
  ASSERT_EQ(QmpGetCellStringA(v, 0, 1, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "a");
  QmpClose(v);
  uint32_t flags = 0;
  v = Get(13);
  ASSERT_EQ(QmpGetRestriction(v, &flags, nullptr), QMP_OK);
  EXPECT_EQ(flags & QMP_RESTRICT_HIDDEN, uint32_t{QMP_RESTRICT_HIDDEN});
  QmpClose(v);
  v = Get(12);
  ASSERT_EQ(QmpGetRestriction(v, &flags, nullptr), QMP_OK);
  EXPECT_EQ(flags & QMP_RESTRICT_READ_ONLY, uint32_t{QMP_RESTRICT_READ_ONLY});
  QmpClose(v);
}

TEST_F(PolicyRoadTest, SetAndGetEveryType) {
  const uint8_t oid_value[] = {3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0};
  struct Case {
    int arc;
    QMP_VALUE value;
  } cases[] = {
      {1, {QMP_TYPE_INTEGER, 0, static_cast<uint32_t>(-9), 0, nullptr}},
      {2, {QMP_TYPE_COUNTER, 0, 0xFFFFFFF0u, 0, nullptr}},
      {3, {QMP_TYPE_GAUGE, 0, 12, 0, nullptr}},
      {4, {QMP_TYPE_TIMETICKS, 0, 13, 0, nullptr}},
      {5, {QMP_TYPE_STRING, 0, 0, 5, "hello"}},
      {6, {QMP_TYPE_DISPLAY_STRING, 0, 0, 3, "abc"}},
      {7, {QMP_TYPE_IP_ADDRESS, 0, 0, 11, "192.168.0.1"}},
      {8, {QMP_TYPE_OPAQUE, 0, 0, 3, "\x01\x02\x03"}},
      {9, {QMP_TYPE_OID, 0, 0, sizeof oid_value, oid_value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arc);
    QMPHANDLE v = nullptr;
    ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
    ASSERT_EQ(QmpSetValue(v, &c.value), QMP_OK);
    EXPECT_EQ(PolicySetVariable(client_.module(), v, Oid(c.arc).c_str()), 0);
    v = Get(c.arc);
    uint8_t buffer[64];
    QMP_VALUE back{};
    ASSERT_EQ(QmpGetValue(v, &back, buffer, sizeof buffer), QMP_OK);
    EXPECT_EQ(back.type, c.value.type);
    EXPECT_EQ(back.number, c.value.number);
    ASSERT_EQ(back.size, c.value.size);
    if (back.size > 0) {
      EXPECT_EQ(std::memcmp(back.data, c.value.data, back.size), 0);
    }
    QmpClose(v);
  }
  // The Counter written as the transfer service does reads as an integer.
  EXPECT_EQ(PolicySetCounter(client_.module(), Oid(2).c_str(), 41), 0);
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(2).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 41);
  // A table row added and read back.
  QMPHANDLE t = Get(11);
  ASSERT_EQ(QmpInsertRow(t, 1), QMP_OK);
  ASSERT_EQ(QmpSetCellInt(t, 1, 0, 2), QMP_OK);
  ASSERT_EQ(QmpSetCellStringA(t, 1, 1, "b"), QMP_OK);
  EXPECT_EQ(PolicySetPackage(client_.module(), t), 0);
  QmpClose(t);
  t = Get(11);
  int32_t rows = 0, columns = 0;
  ASSERT_EQ(QmpGetTableDimensions(t, &rows, &columns), QMP_OK);
  EXPECT_EQ(rows, 2);
  QmpClose(t);
  // The store's refusals come back as results: out of range, final, unknown.
  QMPHANDLE v = nullptr;
  QmpCreatePolicyVar(&v);
  QmpSetInt(v, 100001);
  EXPECT_EQ(PolicySetVariable(client_.module(), v, Oid(1).c_str()), -505);
  QmpCreatePolicyVar(&v);
  QmpSetInt(v, 2);
  EXPECT_EQ(PolicySetVariable(client_.module(), v, Oid(12).c_str()), -506);
  EXPECT_EQ(PolicySetString(client_.module(), Oid(99).c_str(), "x"), -508);
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(99).c_str(), &n, 0), -508);
}

TEST_F(PolicyRoadTest, GroupSetAppliesAllOrNothing) {
  QMPHANDLE vars[2] = {};
  QmpCreatePolicyVar(&vars[0]);
  QmpSetOID(vars[0], Oid(3).c_str());
  QmpSetInt(vars[0], 77);
  QmpCreatePolicyVar(&vars[1]);
  QmpSetOID(vars[1], Oid(5).c_str());
  QmpSetStringA(vars[1], "odd");  // a record of a length that is no multiple of 4
  int32_t index = 5;
  EXPECT_EQ(PolicySetGroupPackage(client_.module(), vars, 2, &index), 0);
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(3).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 77);
  QmpSetOID(vars[1], Oid(12).c_str());  // final
  QmpSetInt(vars[1], 5);
  QmpSetInt(vars[0], 78);
  EXPECT_EQ(PolicySetGroupPackage(client_.module(), vars, 2, &index), -506);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(3).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 77);
  QmpClose(vars[0]);
  QmpClose(vars[1]);
}

void Subscribe(MVMA_MODULE module, const std::string& oid) {
  QMPHANDLE pattern = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID(oid.c_str(), &pattern), QMP_OK);
  EXPECT_EQ(PolicySubscribe(module, pattern), 0);
  QmpClose(pattern);
}

TEST_F(PolicyRoadTest, SubscriberHearsOfAChangeMadeByAnotherProcess) {
  Subscribe(client_.module(), std::string(kRoot) + ".*");
  // Another process writes straight to the device with policylib.
  Child writer;
  ASSERT_TRUE(writer.Start(POLICYWRITE_PATH, {Oid(3), "55"}));
  ASSERT_EQ(writer.Wait(60000), 0);
  std::vector<std::string> got = WaitForChanges(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Oid(3));
  // Another module's change through the manager too, but not the subscriber's own before it.
  Listener listener;
  TestModule other;
  ASSERT_EQ(other.Start("1.3.6.1.4.1.7392.11.1.91",
                        [&](MVMA_MESSAGE m) { return listener.OnMessage(m); }),
            AGENT_S_OK);
  EXPECT_EQ(PolicySetString(client_.module(), Oid(5).c_str(), "own"), 0);
  EXPECT_EQ(PolicySetString(other.module(), Oid(5).c_str(), "again"), 0);
  got = WaitForChanges(2);
  EXPECT_EQ(got, (std::vector<std::string>{Oid(3), Oid(5)}));
  // None after unsubscribing.
  EXPECT_EQ(PolicyUnsubscribe(client_.module()), 0);
  EXPECT_EQ(PolicySetString(other.module(), Oid(5).c_str(), "quiet"), 0);
  // A later subscriber's hearing of a change proves the manager has dispatched the one before.
  Subscribe(other.module(), Oid(6));
  EXPECT_EQ(PolicySetString(client_.module(), Oid(6).c_str(), "x"), 0);
  EXPECT_EQ(listener.WaitFor(1), std::vector<std::string>{Oid(6)});
  EXPECT_EQ(WaitForChanges(2).size(), 2u);
  other.Stop();
}

// A module is not told of the changes it made itself, by a set or a group set. Everyone else's
// changes reach it in order, those between its own too: another module's, the administrator's
// tool's, and another process's written straight to the store. Its own changes reach the others,
// and a module that may not write (outside the suite's root) hears of every change.
TEST_F(PolicyRoadTest, SubscriberIsNotToldOfItsOwnChanges) {
  Listener listener, outside_listener;
  TestModule other, outsider;
  ASSERT_EQ(other.Start("1.3.6.1.4.1.7392.11.1.91",
                        [&](MVMA_MESSAGE m) { return listener.OnMessage(m); }),
            AGENT_S_OK);
  ASSERT_EQ(outsider.Start("1.3.6.1.4.1.7392.77.1",
                           [&](MVMA_MESSAGE m) { return outside_listener.OnMessage(m); }),
            AGENT_S_OK);
  Subscribe(client_.module(), std::string(kRoot) + ".*");
  Subscribe(other.module(), std::string(kRoot) + ".*");
  Subscribe(outsider.module(), std::string(kRoot) + ".*");

  EXPECT_EQ(PolicySetString(client_.module(), Oid(5).c_str(), "own"), 0);
  EXPECT_EQ(PolicySetString(other.module(), Oid(6).c_str(), "m1"), 0);
  QMPHANDLE vars[2] = {};
  QmpCreatePolicyVar(&vars[0]);
  QmpSetOID(vars[0], Oid(3).c_str());
  QmpSetInt(vars[0], 77);
  QmpCreatePolicyVar(&vars[1]);
  QmpSetOID(vars[1], Oid(5).c_str());
  QmpSetStringA(vars[1], "odd");
  int32_t index = -1;
  EXPECT_EQ(PolicySetGroupPackage(client_.module(), vars, 2, &index), 0);
  QmpClose(vars[0]);
  QmpClose(vars[1]);
  Child tool;
  ASSERT_TRUE(tool.Start(MGMTPOLICY_PATH, {"setint", Oid(1), "4242"}));
  ASSERT_EQ(tool.Wait(60000), 0);
  EXPECT_EQ(PolicySetString(client_.module(), Oid(6).c_str(), "own2"), 0);
  Child writer;
  ASSERT_TRUE(writer.Start(POLICYWRITE_PATH, {Oid(3), "56"}));
  ASSERT_EQ(writer.Wait(60000), 0);
  EXPECT_EQ(PolicySetString(other.module(), Oid(5).c_str(), "m2"), 0);

  // Each hears the others' changes in order, the last of them the other's own: had a notice of
  // an own change gone out, it would have come before.
  EXPECT_EQ(WaitForChanges(4), (std::vector<std::string>{Oid(6), Oid(1), Oid(3), Oid(5)}));
  EXPECT_EQ(listener.WaitFor(6),
            (std::vector<std::string>{Oid(5), Oid(3), Oid(5), Oid(1), Oid(6), Oid(3)}));
  EXPECT_EQ(outside_listener.WaitFor(8), (std::vector<std::string>{Oid(5), Oid(6), Oid(3), Oid(5),
                                                                    Oid(1), Oid(6), Oid(3),
                                                                    Oid(5)}));
  outsider.Stop();
  other.Stop();
}

// The store restarts under the agent: a writer's own watch is opened anew on the new store, so
// the writer again hears of others' changes and still not of its own.
TEST_F(PolicyRoadTest, OwnChangesStayUntoldAfterTheStoreRestarts) {
  TestModule other;
  ASSERT_EQ(other.Start("1.3.6.1.4.1.7392.11.1.91"), AGENT_S_OK);
  Subscribe(client_.module(), std::string(kRoot) + ".*");
  store_.Kill();
  ASSERT_TRUE(StartPolicyStore(&store_, dir_));
  // Until the manager watches the new store, changes go by unheard: change until one is heard.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  size_t heard = 0;
  for (int i = 0; heard == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    PolicySetString(other.module(), Oid(6).c_str(), ("m" + std::to_string(i)).c_str());
    heard = changes_
                .WaitUntil([](const std::vector<std::string>& got) { return !got.empty(); },
                           std::chrono::seconds(1))
                .size();
  }
  ASSERT_GT(heard, 0u);
  // Notices of the earlier rounds' changes may still be on their way: only the value the writer
  // changes itself (5) must never be heard; the other's change of 7, made after it, marks the end.
  EXPECT_EQ(PolicySetString(client_.module(), Oid(5).c_str(), "own"), 0);
  EXPECT_EQ(PolicySetString(other.module(), Oid(7).c_str(), "10.0.0.2"), 0);
  const std::vector<std::string> got =
      changes_.WaitUntil([](const std::vector<std::string>& all) {
        return std::find(all.begin(), all.end(), Oid(7)) != all.end();
      });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Oid(7));
  // Before it: the others' changes, and the whole subscription once the store was back.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_TRUE(got[i] == Oid(6) || got[i] == std::string(kRoot) + ".*") << got[i];
  }
  other.Stop();
}

// policydrv restarts under a running agent: the manager serves again within seconds of the store's
// return (the first write after it succeeds), and every subscriber hears of its whole
// subscription as changed (what changed while the manager's watch was closed is not lost), then
// of the changes after it.
TEST_F(PolicyRoadTest, ManagerServesAgainAfterTheStoreRestarts) {
  const std::string subtree = std::string(kRoot) + ".*";
  TestModule other;
  ASSERT_EQ(other.Start("1.3.6.1.4.1.7392.11.1.91"), AGENT_S_OK);
  Subscribe(client_.module(), subtree);
  EXPECT_EQ(PolicySetString(other.module(), Oid(5).c_str(), "before"), 0);
  EXPECT_EQ(WaitForChanges(1), std::vector<std::string>{Oid(5)});
  store_.Kill();
  ASSERT_TRUE(StartPolicyStore(&store_, dir_));
  // A change made before the manager watches the new store.
  Child writer;
  ASSERT_TRUE(writer.Start(POLICYWRITE_PATH, {Oid(3), "57"}));
  ASSERT_EQ(writer.Wait(60000), 0);
  const auto back = std::chrono::steady_clock::now();
  // The first write through the manager on the new store succeeds.
  EXPECT_EQ(PolicySetString(other.module(), Oid(5).c_str(), "after"), 0);
  QMPHANDLE v = Get(5);
  char text[16] = {};
  EXPECT_EQ(QmpGetStringA(v, text, sizeof text), QMP_OK);
  EXPECT_STREQ(text, "after");
  QmpClose(v);
  std::vector<std::string> got = changes_.WaitUntil([&](const std::vector<std::string>& heard) {
    return std::find(heard.begin(), heard.end(), subtree) != heard.end();
  });
  ASSERT_NE(std::find(got.begin(), got.end(), subtree), got.end()) << "no whole-subscription notice";
  std::printf("the subscriber heard of its whole subscription %lld ms after the store was back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - back)
                                         .count()));
  // And of each change after it.
  const size_t before = got.size();
  EXPECT_EQ(PolicySetString(other.module(), Oid(6).c_str(), "later"), 0);
  got = changes_.WaitUntil([&](const std::vector<std::string>& heard) {
    return std::find(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end(), Oid(6)) !=
           heard.end();
  });
  EXPECT_NE(std::find(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(), Oid(6)),
            got.end());
  other.Stop();
}

// The manager's watch falls behind by more than its queue holds (the agent is held stopped while
// another writer sets a value again and again): once it runs again, the subscriber hears of the
// lists that were kept and then of its whole subscription as changed, and re-reads the value.
TEST_F(PolicyRoadTest, SubscriberHearsOfChangesTheManagerLost) {
  const std::string subtree = std::string(kRoot) + ".*";
  QMPHANDLE pattern = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID(subtree.c_str(), &pattern), QMP_OK);
  ASSERT_EQ(PolicySubscribe(client_.module(), pattern), 0);
  QmpClose(pattern);
  // The writer is this process's own device client (the machine root changes from test to test,
  // and the shared policylib keeps the one it first used); policylib makes the records.
  namespace dev = platform::device;
  dev::DeviceHandle writer = dev::CreateDeviceFile("\\\\.\\REVozideRez", 0xC0000000u);
  ASSERT_NE(writer, dev::INVALID_DEVICE_HANDLE);
  QMPHANDLE v = nullptr;
  ASSERT_EQ(QmpCreatePolicyVar(&v), QMP_OK);
  ASSERT_EQ(QmpSetOID(v, Oid(1).c_str()), QMP_OK);
  const int32_t sets = 300;  // more than a handle's queue holds (256 lists)
  ASSERT_EQ(kill(agent_.pid(), SIGSTOP), 0);
  int failed = 0;
  for (int32_t i = 0; i < sets && failed == 0; ++i) {
    QmpSetInt(v, 1000 + i);
    uint8_t* package = nullptr;
    uint32_t size = 0;
    if (PakCreatePolicySetPackage(v, &package, &size) != QMP_OK) {
      failed = 1;
      break;
    }
    std::vector<uint8_t> buffer(package, package + size);  // the store answers in it
    PakFreeMemory(package);
    uint32_t bytes = 0;
    if (!dev::DeviceIoControl(writer, policy::IOCTL_POLICY_SET_VALUE, nullptr, 0, buffer.data(),
                              size, &bytes, nullptr) ||
        bytes != 4 || buffer[0] != 0) {
      failed = 2;
    }
  }
  ASSERT_EQ(kill(agent_.pid(), SIGCONT), 0);
  QmpClose(v);
  dev::CloseHandle(writer);
  ASSERT_EQ(failed, 0);
  {
    const std::vector<std::string> changes =
        changes_.WaitUntil([&](const std::vector<std::string>& got) {
          return std::find(got.begin(), got.end(), subtree) != got.end();
        });
    auto lost = std::find(changes.begin(), changes.end(), subtree);
    ASSERT_NE(lost, changes.end()) << "the subscriber never heard of the lost lists";
    // Each list the manager did get is one notice of the value, before the loss: the 256 its
    // queue kept, and one more when the manager's wait was already pending as it was stopped
    // (the first set completes that wait directly instead of queueing).
    const auto kept = std::count(changes.begin(), lost, Oid(1));
    EXPECT_GE(kept, 256);
    EXPECT_LE(kept, 257);
  }
  QMPHANDLE reread = Get(1);
  int32_t value = 0;
  ASSERT_EQ(QmpGetInt(reread, &value), QMP_OK);
  EXPECT_EQ(value, 1000 + sets - 1);
  QmpClose(reread);
}

TEST_F(PolicyRoadTest, ImportAndBlockWithoutAKeyAreRefusedByTheStore) {
  // No public key is configured: the store refuses the import with its own result (not a
  // transport or device failure), and the policy block (the key file) is empty.
  int32_t r = PolicyImportFile(client_.module(), "C:\\policy\\.\\none\\..\\base.bpf");
  EXPECT_LT(r, 0);
  EXPECT_GT(r, -600);
  uint32_t needed = 7;
  EXPECT_EQ(PolicyGetBlock(client_.module(), nullptr, 0, &needed), -503);
  EXPECT_EQ(needed, 0u);
  // A relative path is no full path: an invalid argument.
  EXPECT_EQ(PolicyImportFile(client_.module(), "base.bpf"), QMP_E_INVALID_ARG);
}

// An unprivileged local user (uid 65534) at the policy manager: made with fork and no exec, so
// it runs from a private checkout too, before this process starts any thread of its own.
class UnprivilegedRoadTest : public PolicyRoadTest {
 protected:
  void BeforeClient() override {
    if (::geteuid() != 0) return;  // no second user to become
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const std::string report = Attempts();
      const bool written = ::write(fds[1], report.data(), report.size()) ==
                           static_cast<ssize_t>(report.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report_.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // What the peer tries, one line each: "<what> <result>".
  std::string Attempts() {
    std::string out;
    auto line = [&](const std::string& what, int64_t result) {
      out += what + " " + std::to_string(result) + "\n";
    };
    if (!StatusSucceeded(MVMAInitialize(256, 0))) return "init failed\n";
    PolicyClientInit(nullptr);
    // Aliases of the suite's identifiers, through agentlib: refused by the broker.
    for (const char* alias : {"1.3.6.1.4.1.7392.11.01.90", "01.3.6.1.4.1.7392.11.1.77",
                              "1.3.6.1.4.1.7392.011.1.15"}) {
      QMPHANDLE id = nullptr;
      int64_t r = QMP_E_INVALID_ARG;
      if (QmpCreatePolicyOID(alias, &id) == QMP_OK) {
        MVMA_MODULE m = nullptr;
        r = MVMARegisterModule(&m, id);
        if (m != nullptr) MVMAUnregisterModule(m);
        QmpClose(id);
      }
      line(std::string("register ") + alias, r);
    }
    TestModule peer;
    if (peer.Start("1.2.3.77") != AGENT_S_OK) return out + "register failed\n";
    line("set", PolicySetString(peer.module(), Oid(5).c_str(), "forged"));
    QMPHANDLE v = nullptr;
    QmpCreatePolicyVar(&v);
    QmpSetOID(v, Oid(3).c_str());
    QmpSetInt(v, 99);
    int32_t index = 0;
    line("group", PolicySetGroupPackage(peer.module(), &v, 1, &index));
    QmpClose(v);
    line("import", PolicyImportFile(peer.module(), "C:\\policy\\agent.qpf"));
    char text[16];
    line("hidden", PolicyGetString(peer.module(), Oid(13).c_str(), text, sizeof text, "-"));
    line("plain", PolicyGetString(peer.module(), Oid(5).c_str(), text, sizeof text, "-"));
    peer.Stop();
    MVMAUninitialize();
    return out;
  }

  std::string report_;
};

TEST_F(UnprivilegedRoadTest, AnotherUserCannotChangeOrReadHiddenValues) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  const std::string refused = std::to_string(static_cast<int32_t>(AGENT_E_INVALID_CALL));
  for (const std::string& want :
       {"register 1.3.6.1.4.1.7392.11.01.90 " + std::to_string(AGENT_E_INVALID_ARG),
        "register 01.3.6.1.4.1.7392.11.1.77 " + std::to_string(AGENT_E_INVALID_ARG),
        "register 1.3.6.1.4.1.7392.011.1.15 " + std::to_string(AGENT_E_INVALID_ARG),
        "set " + refused, "group " + refused, "import " + refused,
        "hidden " + std::to_string(QMP_E_NO_VALUE), std::string("plain 0")}) {
    EXPECT_NE(report_.find(want + "\n"), std::string::npos) << want << "\n" << report_;
  }
  // Nothing changed.
  char text[16];
  EXPECT_EQ(PolicyGetString(client_.module(), Oid(5).c_str(), text, sizeof text, "-"), 0);
  EXPECT_STREQ(text, "text");
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(3).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 8);
}

class KeyRoadTest : public PolicyRoadTest {
 protected:
  void BeforeStore(const std::string& dir) override {
    std::ofstream(dir + "/key.der", std::ios::binary)
        << policy::files::testing::ReadFixture("dsa_public.der");
    ASSERT_EQ(platform::registry::SetString(
                  platform::HKEY_LOCAL_MACHINE,
                  "System\\CurrentControlSet\\Services\\policydrv\\Parameters", "PublicKey",
                  "key.der"),
              0);
  }
};

TEST_F(KeyRoadTest, SignedBaseImportedThroughTheManagerReachesSubscribers) {
  QMPHANDLE pattern = nullptr;
  ASSERT_EQ(QmpCreatePolicyOID((std::string(kRoot) + ".*").c_str(), &pattern), QMP_OK);
  ASSERT_EQ(PolicySubscribe(client_.module(), pattern), 0);
  QmpClose(pattern);
  std::string body = "8:version1\r\n7\r\n{1.3.6.1.4.1.7392.11.1.90 {3 : Gauge = 60}"
                     " {1 : Integer = 5}}\r\n";
  std::ofstream(dir_ + "/new.bpf", std::ios::binary)
      << policy::files::testing::MakeSigned(body);
  EXPECT_EQ(PolicyImportFile(client_.module(), "C:\\policy\\new.bpf"), 0);
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(3).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 60);
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(1).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 5);
  std::vector<std::string> got = WaitForChanges(2);
  EXPECT_NE(std::find(got.begin(), got.end(), Oid(3)), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), Oid(1)), got.end());

  // A file whose signature does not verify is refused, and the values stay.
  std::string forged = policy::files::testing::MakeSigned(body);
  forged.replace(forged.find("= 60"), 4, "= 61");
  std::ofstream(dir_ + "/forged.bpf", std::ios::binary) << forged;
  EXPECT_EQ(PolicyImportFile(client_.module(), "C:\\policy\\forged.bpf"), -476);
  EXPECT_EQ(PolicyImportFile(client_.module(), "C:\\policy\\missing.bpf"), -480);
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(3).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 60);

  // The policy block is the public key file.
  std::string key = policy::files::testing::ReadFixture("dsa_public.der");
  uint32_t needed = 0;
  EXPECT_EQ(PolicyGetBlock(client_.module(), nullptr, 0, &needed), 0);
  ASSERT_EQ(needed, key.size());
  std::vector<uint8_t> block(needed);
  EXPECT_EQ(PolicyGetBlock(client_.module(), block.data(), needed - 1, &needed), -2);
  EXPECT_EQ(PolicyGetBlock(client_.module(), block.data(), needed, &needed), 0);
  EXPECT_EQ(std::string(block.begin(), block.end()), key);
}

TEST_F(PolicyRoadTest, CommandLineToolReadsAndWrites) {
  Child tool;
  ASSERT_TRUE(tool.Start(MGMTPOLICY_PATH, {"setint", Oid(1), "4242"}));
  ASSERT_EQ(tool.Wait(60000), 0);
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(1).c_str(), &n, 0), 0);
  EXPECT_EQ(n, 4242);
  ASSERT_TRUE(tool.Start(MGMTPOLICY_PATH, {"get", Oid(1)}));
  EXPECT_EQ(tool.Wait(60000), 0);
  ASSERT_TRUE(tool.Start(MGMTPOLICY_PATH, {"get", Oid(99)}));
  EXPECT_EQ(tool.Wait(60000), 1);
}

TEST_F(PolicyRoadTest, HiddenValuesOnlyForPrivilegedModules) {
  char text[16];
  EXPECT_EQ(PolicyGetString(client_.module(), Oid(13).c_str(), text, sizeof text, "-"), 0);
  EXPECT_STREQ(text, "secret");
  TestModule outsider;
  ASSERT_EQ(outsider.Start("1.3.6.1.4.1.7392.77.1"), AGENT_S_OK);
  EXPECT_EQ(PolicyGetString(outsider.module(), Oid(13).c_str(), text, sizeof text, "-"),
            QMP_E_NO_VALUE);
  EXPECT_STREQ(text, "-");
  QMPHANDLE v = nullptr;
  ASSERT_EQ(PolicyGetVariable(outsider.module(), Oid(13).c_str(), &v), 0);
  uint32_t flags = 0;
  ASSERT_EQ(QmpGetRestriction(v, &flags, nullptr), QMP_OK);
  EXPECT_NE(flags & QMP_RESTRICT_HIDDEN, 0u);  // the setting's kind stays visible
  QmpClose(v);
  // Other values read as before.
  EXPECT_EQ(PolicyGetString(outsider.module(), Oid(5).c_str(), text, sizeof text, "-"), 0);
  EXPECT_STREQ(text, "text");
}

TEST_F(PolicyRoadTest, MalformedRequestsGetAnswers) {
  // Raw requests as any module could send them: each gets a result, and the manager goes on.
  auto send = [&](uint32_t id, std::vector<uint8_t> data, std::vector<uint8_t>* reply) {
    MVMA_MESSAGE m = nullptr;
    int32_t r = PolicySendRequest(client_.module(), id, data.data(),
                                  static_cast<uint32_t>(data.size()), &m);
    if (r == 0) {
      const auto* p = static_cast<const uint8_t*>(MVMAGetResponseDataBuffer(m));
      reply->assign(p, p + MVMAGetResponseDataSize(m));
      MVMADeleteMessage(m);
    }
    return r;
  };
  std::vector<uint8_t> reply;
  auto result = [&] {
    return reply.size() >= 4 ? static_cast<int32_t>(agentmsg::GetLE32(reply.data())) : 1;
  };
  EXPECT_EQ(send(POLICY_MSG_GET, {3, 0, 1, 0, 0, 0}, &reply), 0);  // 3 arcs, 1 given
  EXPECT_EQ(result(), QMP_E_BAD_OID);
  EXPECT_EQ(send(POLICY_MSG_GET, {200, 0}, &reply), 0);  // more arcs than allowed
  EXPECT_EQ(result(), QMP_E_BAD_OID);
  EXPECT_EQ(send(POLICY_MSG_SET, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, &reply), 0);
  EXPECT_EQ(result(), QMP_E_BAD_PACKAGE);
  EXPECT_EQ(send(POLICY_MSG_GROUP_SET, {2, 0, 0, 0, 99, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}, &reply),
            0);
  EXPECT_EQ(result(), QMP_E_BAD_PACKAGE);
  EXPECT_EQ(send(POLICY_MSG_SUBSCRIBE, {1}, &reply), static_cast<int32_t>(AGENT_E_INVALID_ARG));
  EXPECT_EQ(send(POLICY_MSG_GET_BLOCK, {47, 0, 0, 0}, &reply),
            static_cast<int32_t>(AGENT_E_INVALID_ARG));
  EXPECT_EQ(send(0x2403007F, {}, &reply), static_cast<int32_t>(AGENT_E_UNSUPPORTED_MESSAGE));
  int32_t n = 0;
  EXPECT_EQ(PolicyGetInt(client_.module(), Oid(1).c_str(), &n, 0), 0);
  EXPECT_EQ(n, -3);
}

TEST_F(PolicyRoadTest, PasswordsStayOutOfTheAgentsOutput) {
  // The agent's standard error is the test's; the manager writes identifiers and results only.
  // What can be checked here: a hidden value is served to its reader and nothing is logged to
  // the machine root.
  EXPECT_EQ(PolicySetString(client_.module(), Oid(13).c_str(), "hunter2"), 0);
  char text[16];
  EXPECT_EQ(PolicyGetString(client_.module(), Oid(13).c_str(), text, sizeof text, ""), 0);
  EXPECT_STREQ(text, "hunter2");
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           platform::MachinePath("log"), ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace agentclient_test
