// The module client against the real broker: the agent controller ".22" and the policy manager
// ".15" are test modules of this process; the management agent counts as running through a
// service "MVMA" (NT) or an "agentlib" window (9x).
#include "agentui/module_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/service/service.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "suite/lib/policylib/scoped_handle.h"
#include "tests/agentclient/processes.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace agentui {
namespace {

using namespace agentmsg;
using agentclient_test::TestModule;

// Drives the module client through registering, pumping, sending and shutting down against a live
// broker, with other modules of this process as its peers. The fixture brings up the broker, then
// the messaging library, then the two peers, and the agent service only for tests that ask for it.
// A client that pumps is shut down in the order StopPump, WaitPump, Unregister. Whatever handlers
// and cancel functions record sits behind a mutex, and the tests read it from there.
constexpr char kPluginOid[] = "1.3.6.1.4.1.7392.11.1.13.1";

// What a test module received.
struct Received {
  // Guards messages, since Add runs in a module's message handler while Count is called from the
  // test body.
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> messages;  // id, sender
  void Add(MVMA_MESSAGE m) {
    const char* sender = MVMAGetSenderBuffer(m);
    std::lock_guard<std::mutex> hold(mu);
    // A std::string cannot be built from a null pointer, so a message without a sender is kept
    // with an empty one.
    messages.emplace_back(MVMAGetMessageID(m), sender != nullptr ? sender : "");
  }
  int Count(uint32_t id, const std::string& sender) {
    std::lock_guard<std::mutex> hold(mu);
    int n = 0;
    // Adds 1 only when both the id and the sender match; the && expression counts as 0 or 1.
    for (const auto& m : messages) n += m.first == id && m.second == sender;
    return n;
  }
};

// Sends `id` from `from` to the plug-in's module; the status and the response bytes.
StatusCode SendFrom(TestModule& from, const char* to, uint32_t id, std::string* response = nullptr,
                    int32_t timeout_ms = 20000) {
  QMPHANDLE oid = nullptr;
  if (QmpCreatePolicyOID(to, &oid) != QMP_OK) return AGENT_E_INVALID_ARG;
  // Owns the identifier from here on, so it is released on return. The early return above leaves
  // before there is a handle to own.
  policylib::ScopedQmpHandle hold(oid);
  MVMA_MESSAGE m = MVMACreateMessage(id);
  // The answer is attached to the same message object, so m has to live until the response bytes
  // have been copied out.
  StatusCode s = MVMASendMessage(from.module(), oid, m, timeout_ms);
  if (response != nullptr) {
    // The string is sized first and then filled in place. An answer without data gives size 0 and
    // leaves an empty string, which is what the table test expects for messages that carry no
    // response.
    response->assign(MVMAGetResponseDataSize(m), '\0');
    MVMAGetResponseData(m, response->data(), static_cast<uint32_t>(response->size()));
  }
  MVMADeleteMessage(m);
  return s;
}

// Records the attempt numbers the client passes to the cancel function.
std::mutex g_attempts_mu;
// Shared by all tests of the process and guarded by g_attempts_mu. The cancel function is a plain
// function pointer without a context argument, so the list cannot live in the fixture.
std::vector<uint32_t> g_attempts;
int RecordAttempt(uint32_t attempt) {
  std::lock_guard<std::mutex> hold(g_attempts_mu);
  g_attempts.push_back(attempt);
  // Zero lets the client carry on with its attempts; CancelAtOnce returns 1 to end them.
  return 0;
}
int CancelAtOnce(uint32_t attempt) {
  RecordAttempt(attempt);
  return 1;
}
// Swapping empties the list under the lock, so a call returns just the attempts made since the
// previous one.
std::vector<uint32_t> TakeAttempts() {
  std::lock_guard<std::mutex> hold(g_attempts_mu);
  std::vector<uint32_t> out;
  out.swap(g_attempts);
  return out;
}

class ModuleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agentclient_test::StartBroker(&broker_));
    ASSERT_TRUE(StatusSucceeded(MVMAInitialize(256, 0)));
    ASSERT_EQ(controller_.Start(kAgentControllerOid, [this](MVMA_MESSAGE m) {
      controller_got_.Add(m);
      // This id is answered with eight bytes so that a test can offer a smaller buffer. Other ids
      // get AGENT_S_OK without data.
      if (MVMAGetMessageID(m) == 0x24999999u) {
        const char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        MVMASetResponseData(m, eight, 8);
      }
      return AGENT_S_OK;
    }), AGENT_S_OK);
    ASSERT_EQ(policy_manager_.Start(kPolicyManagerOid, [](MVMA_MESSAGE) { return AGENT_S_OK; }),
              AGENT_S_OK);
    // The list is global, so entries left by an earlier test are dropped here.
    TakeAttempts();
  }
  // Runs even when an assertion in SetUp failed. The peers stop before the library they use is
  // uninitialized, and the broker goes last.
  void TearDown() override {
    controller_.Stop();
    policy_manager_.Stop();
    MVMAUninitialize();
    StopAgentService();
    agentclient_test::StopBroker(&broker_);
  }

  // Installs and starts a service "MVMA" whose process reports SERVICE_RUNNING.
  void StartAgentService() {
    platform::SC_HANDLE scm =
        platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The program path is quoted so that a space in it does not split the command line; the marker
    // path follows as its argument.
    std::string image = std::string("\"") + SERVICE_PROGRAM + "\" " + root_.path() + "/marker";
    platform::SC_HANDLE svc = platform::CreateServiceA(
        scm, "MVMA", "MVMA", platform::SERVICE_ALL_ACCESS, platform::SERVICE_WIN32_OWN_PROCESS,
        platform::SERVICE_DEMAND_START, platform::SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(platform::StartServiceA(svc, 0, nullptr));
    platform::CloseServiceHandle(svc);
    platform::CloseServiceHandle(scm);
    // StartServiceA returns before the service reports that it is running, so the test waits until
    // the client's own check sees it.
    ASSERT_TRUE(testing_support::PollUntil([] { return AgentRunning(); }));
    service_started_ = true;
  }
  void StopAgentService() {
    // TearDown calls this for every test, including those that never started the service.
    if (!service_started_) return;
    platform::SC_HANDLE scm =
        platform::OpenSCManagerA(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
    platform::SC_HANDLE svc = platform::OpenServiceA(scm, "MVMA", platform::SERVICE_ALL_ACCESS);
    platform::SERVICE_STATUS status;
    platform::ControlService(svc, platform::SERVICE_CONTROL_STOP, &status);
    // The stop request returns before the service has ended. Waiting here keeps a later test that
    // needs the agent down from still finding it running.
    testing_support::PollUntil([] { return !AgentRunning(); });
    platform::CloseServiceHandle(svc);
    platform::CloseServiceHandle(scm);
    service_started_ = false;
  }

  // Registers and starts the pump of `client` with the agent running.
  void RegisterAndPump(CModuleClient* client) {
    StartAgentService();
    ASSERT_EQ(client->Register(kPluginOid, 2, nullptr), AGENT_S_OK);
    ASSERT_EQ(client->StartPump(&CPluginModuleClient::PolicyChangedFilter), AGENT_S_OK);
    // The states seen in these tests are 0 for not registered, 1 for registered without a pump, 2
    // for pumping and 3 for stopped by the controller.
    ASSERT_EQ(client->GetState(), 2u);
  }

  testing_support::TempMachineRoot root_;
  agentclient_test::Child broker_;
  // Declared before controller_, whose handler writes to it, so it is destroyed after that module.
  Received controller_got_;
  TestModule controller_;
  TestModule policy_manager_;
  bool service_started_ = false;
};

TEST_F(ModuleClientTest, AgentDownOnEitherFlavourGivesFourAttemptsAndStopping) {
  for (platform::WindowsFlavor flavor :
       {platform::WindowsFlavor::kNT5, platform::WindowsFlavor::kWin9x}) {
    // Selects which check decides whether the agent runs, the service or the window. Neither
    // exists in this test, so both rounds must end the same way.
    platform::ScopedWindowsFlavor scoped(flavor);
    CPluginModuleClient client(nullptr, nullptr);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Register(kPluginOid, 2, &RecordAttempt), AGENT_E_STOPPING);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(TakeAttempts(), (std::vector<uint32_t>{0, 1, 2, 3}));
    // Three pauses of 500 ms between four attempts.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1450));
    EXPECT_EQ(client.GetState(), 0u);
    MVMA_MODULE handle = nullptr;
    EXPECT_EQ(client.GetAgentHandle(&handle), AGENT_E_WRONG_STATE);
  }
}

TEST_F(ModuleClientTest, NinetyFiveWindowCountsAsRunning) {
  platform::ScopedWindowsFlavor scoped(platform::WindowsFlavor::kWin9x);
  // An invisible window is enough: it is created with style 0, and no service is started in this
  // test.
  platform::WNDCLASSA wc;
  wc.lpfnWndProc = platform::DefWindowProcA;
  wc.lpszClassName = "agentlib";
  ASSERT_NE(platform::RegisterClassA(&wc), 0);
  platform::HWND window =
      platform::CreateWindowExA(0, "agentlib", "agentlib", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  CPluginModuleClient client(nullptr, nullptr);
  EXPECT_EQ(client.Register(kPluginOid, 2, nullptr), AGENT_S_OK);
  EXPECT_EQ(client.Unregister(), AGENT_S_OK);
  platform::DestroyWindow(window);
  platform::UnregisterClassA("agentlib", nullptr);
}

TEST_F(ModuleClientTest, CancelAndTakenIdentifierEndTheAttempts) {
  // With the agent running, the failures below can only come from the cancel function or the taken
  // identifier.
  StartAgentService();
  {
    CPluginModuleClient client(nullptr, nullptr);
    // The cancel function is asked with attempt 0 before any registration is made. Its answer of 1
    // ends the call with AGENT_E_TIMEOUT although the agent is available.
    EXPECT_EQ(client.Register(kPluginOid, 0xFFFFFFFFu, &CancelAtOnce), AGENT_E_TIMEOUT);
    EXPECT_EQ(TakeAttempts(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(client.GetState(), 0u);
    // No registration was made: the controller heard of no start.
    EXPECT_EQ(controller_got_.Count(AGENT_MSG_MODULE_STARTED, kPluginOid), 0);
  }
  // Holds the plug-in's identifier first. The client then gives up after attempt 0, even though
  // RecordAttempt would let it go on: a taken identifier is not retried.
  TestModule squatter;
  ASSERT_EQ(squatter.Start(kPluginOid), AGENT_S_OK);
  CPluginModuleClient client(nullptr, nullptr);
  EXPECT_EQ(client.Register(kPluginOid, 0xFFFFFFFFu, &RecordAttempt), AGENT_E_ALREADY_REGISTERED);
  EXPECT_EQ(TakeAttempts(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(client.GetState(), 0u);
}

TEST_F(ModuleClientTest, MessagesFromTheControllerAndOthers) {
  CPluginModuleClient client(nullptr, nullptr);
  RegisterAndPump(&client);
  EXPECT_EQ(controller_got_.Count(AGENT_MSG_MODULE_STARTED, kPluginOid), 1);
  // Neither a second Register nor a second StartPump disturbs the running pump; the table below
  // still starts from state 2.
  EXPECT_EQ(client.Register(kPluginOid, 2, nullptr), AGENT_E_INVALID_CALL);
  EXPECT_EQ(client.StartPump(nullptr), AGENT_E_WRONG_STATE);

  struct Case {
    const char* what;
    TestModule* from;
    uint32_t id;
    StatusCode expected;
    std::string response;
    uint32_t state_after;
  };
  // The sender decides as much as the id: stop and prepare are accepted from the controller alone,
  // a policy change is refused when the controller sends it. The stop row has to stay last,
  // because it moves the client to state 3 and the rows before it expect 2.
  const Case cases[] = {
      {"version", &policy_manager_, AGENT_MSG_QUERY_VERSION, AGENT_S_OK, std::string(4, '\0'), 2},
      {"tick", &policy_manager_, AGENT_MSG_TIMER_TICK, AGENT_S_OK, "", 2},
      {"unknown", &controller_, 0x24999998u, AGENT_E_UNSUPPORTED_MESSAGE, "", 2},
      {"stop from another module", &policy_manager_, AGENT_MSG_STOP, AGENT_E_INVALID_CALL, "", 2},
      {"prepare from another module", &policy_manager_, AGENT_MSG_PREPARE_STOP,
       AGENT_E_INVALID_CALL, "", 2},
      {"policy change from the controller", &controller_, POLICY_MSG_CHANGED,
       AGENT_E_INVALID_CALL, "", 2},
      {"policy change, no sheet", &policy_manager_, POLICY_MSG_CHANGED, AGENT_S_OK, "", 2},
      {"prepare from the controller", &controller_, AGENT_MSG_PREPARE_STOP, AGENT_S_OK, "", 2},
      {"stop from the controller", &controller_, AGENT_MSG_STOP, AGENT_S_OK, "", 3},
  };
  for (const Case& c : cases) {
    std::string response;
    EXPECT_EQ(SendFrom(*c.from, kPluginOid, c.id, &response), c.expected) << c.what;
    EXPECT_EQ(response, c.response) << c.what;
    EXPECT_EQ(client.GetState(), c.state_after) << c.what;
  }
  // The client has told the controller about its stop by the time the stop message is answered.
  EXPECT_EQ(controller_got_.Count(AGENT_MSG_MODULE_STOPPED, kPluginOid), 1);

  // Stopped by the controller: still registered, not unregistered before the pumps are waited for.
  MVMA_MODULE handle = nullptr;
  EXPECT_EQ(client.GetAgentHandle(&handle), AGENT_S_OK);
  EXPECT_NE(handle, nullptr);
  // Refused while the pump has not been waited for. After WaitPump the state falls back to 1 with
  // no threads left, and the same call succeeds.
  EXPECT_EQ(client.Unregister(), AGENT_E_FAILED);
  EXPECT_EQ(client.StopPump(), AGENT_S_OK);
  EXPECT_EQ(client.WaitPump(), AGENT_S_OK);
  EXPECT_EQ(client.GetState(), 1u);
  EXPECT_EQ(client.PumpThreadCount(), 0u);
  EXPECT_EQ(client.Unregister(), AGENT_S_OK);
  EXPECT_EQ(client.GetState(), 0u);
}

TEST_F(ModuleClientTest, SendToModuleCopiesWhatFitsAndReportsTheFullSize) {
  CPluginModuleClient client(nullptr, nullptr);
  char buffer[8] = {};
  uint32_t length = sizeof(buffer);
  StatusCode send_status = 0;
  // Without a registration the call fails at once, yet it still fills in the send status,
  // replacing the 0 set above with AGENT_E_FAILED.
  EXPECT_EQ(client.SendToModule(kAgentControllerOid, 0x24999999u, nullptr, 0, 2000, buffer,
                                &length, &send_status),
            AGENT_E_WRONG_STATE);
  EXPECT_EQ(send_status, AGENT_E_FAILED);

  RegisterAndPump(&client);
  // The length goes in as the buffer's capacity and comes out as the full response size. Here 4
  // becomes 8, which tells the caller that four bytes were cut off.
  length = 4;
  EXPECT_EQ(client.SendToModule(kAgentControllerOid, 0x24999999u, "ab", 2, 20000, buffer,
                                &length, &send_status),
            AGENT_S_OK);
  EXPECT_EQ(send_status, AGENT_S_OK);
  EXPECT_EQ(length, 8u);
  // Compares one byte more than the capacity: 1 to 4 were copied, and the fifth is still the zero
  // from the initializer, so nothing was written past the limit.
  EXPECT_EQ(std::string(buffer, 5), std::string("\1\2\3\4\0", 5));
  length = 4;
  // Without a buffer the reported length is 0, not 8, and the status pointer may be null as well.
  EXPECT_EQ(client.SendToModule(kAgentControllerOid, 0x24999999u, nullptr, 0, 20000, nullptr,
                                &length, nullptr),
            AGENT_S_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(client.StopPump(), AGENT_S_OK);
  EXPECT_EQ(client.WaitPump(), AGENT_S_OK);
  EXPECT_EQ(client.Unregister(), AGENT_S_OK);
}

// A stand-in for the sheet's window on a thread of its own: a policy refresh blocks until the
// test opens the gate.
struct BlockingSheet {
  // The window procedure is a static function and finds its object through this pointer, so only
  // one sheet can be in use at a time.
  static inline BlockingSheet* current = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  // Never closed again, so refreshes that arrive after the gate opens pass straight through.
  bool open = false;
  int refreshes = 0;
  // Counts refreshes that have entered the procedure and is not lowered when they leave; refreshes
  // counts those that got through.
  int waiting = 0;
  // Atomic because the sheet's thread stores it while the test thread polls it.
  std::atomic<platform::HWND> window{nullptr};
  std::thread thread;

  static platform::LRESULT Proc(platform::HWND hwnd, platform::UINT message, platform::WPARAM w,
                                platform::LPARAM l) {
    if (message == CPluginModuleClient::kWmPolicyRefresh) {
      BlockingSheet* self = current;
      std::unique_lock<std::mutex> hold(self->mu);
      ++self->waiting;
      self->cv.notify_all();
      // Waiting releases mu, so the test can read the counters and open the gate. The thread
      // handles no other window message meanwhile, which is what makes the sheet look blocked.
      self->cv.wait(hold, [self] { return self->open; });
      ++self->refreshes;
      return 0;
    }
    return platform::DefWindowProcA(hwnd, message, w, l);
  }
  void Start() {
    current = this;
    thread = std::thread([this] {
      platform::WNDCLASSA wc;
      wc.lpfnWndProc = &BlockingSheet::Proc;
      wc.lpszClassName = "TestSheet";
      platform::RegisterClassA(&wc);
      // Created on this thread on purpose: a window's messages are handled by the thread that
      // created it.
      window = platform::CreateWindowExA(0, "TestSheet", "sheet", 0, 0, 0, 0, 0, nullptr,
                                         nullptr, nullptr, nullptr);
      platform::MSG msg;
      while (platform::GetMessageA(&msg, nullptr, 0, 0) > 0) platform::DispatchMessageA(&msg);
      platform::DestroyWindow(window);
      platform::UnregisterClassA("TestSheet", nullptr);
    });
  }
  void Stop() {
    // Makes the call harmless when the thread was never started or has already been joined.
    if (!thread.joinable()) return;
    // The quit message makes GetMessageA return 0, so the loop ends and the window is destroyed by
    // the thread that owns it.
    platform::PostThreadMessageA(platform::GetWindowThreadProcessId(window, nullptr),
                                 0x0012 /* WM_QUIT */, 0, 0);
    thread.join();
  }
};

TEST_F(ModuleClientTest, PolicyChangeWhileTheSheetBlocksKeepsTheMailboxServed) {
  BlockingSheet sheet;
  sheet.Start();
  // The client's callback and Stop both need the window, so nothing goes on until it exists.
  ASSERT_TRUE(testing_support::PollUntil([&] { return sheet.window.load() != nullptr; }));
  CPluginModuleClient client([](void* s) -> void* {
    return static_cast<BlockingSheet*>(s)->window.load();
  }, &sheet);
  RegisterAndPump(&client);

  std::vector<std::thread> senders;
  std::atomic<int> answered_ok{0};
  // Each sender blocks until its message is answered, so both need threads of their own while the
  // test body goes on to open the gate.
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      answered_ok += SendFrom(policy_manager_, kPluginOid, POLICY_MSG_CHANGED, nullptr, 60000) ==
                     AGENT_S_OK;
    });
  }
  ASSERT_TRUE(testing_support::PollUntil([&] {
    std::lock_guard<std::mutex> hold(sheet.mu);
    // One is all that can be seen here, as a second refresh cannot enter the procedure before the
    // first returns.
    return sheet.waiting >= 1;
  }));
  // The sheet's thread is blocked in the first refresh; the mailbox is still served.
  std::string response;
  EXPECT_EQ(SendFrom(controller_, kPluginOid, AGENT_MSG_QUERY_VERSION, &response), AGENT_S_OK);
  EXPECT_EQ(response, std::string(4, '\0'));
  {
    std::lock_guard<std::mutex> hold(sheet.mu);
    // Set under the lock, so the waiting procedure cannot miss the change between testing the flag
    // and going to sleep.
    sheet.open = true;
    sheet.cv.notify_all();
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(answered_ok.load(), 2);
  {
    std::lock_guard<std::mutex> hold(sheet.mu);
    // Two changes give two refreshes; they are not folded into one, and both are done once the
    // senders have their answers.
    EXPECT_EQ(sheet.refreshes, 2);
  }
  EXPECT_EQ(client.StopPump(), AGENT_S_OK);
  EXPECT_EQ(client.WaitPump(), AGENT_S_OK);
  EXPECT_EQ(client.PumpThreadCount(), 0u);
  EXPECT_EQ(client.Unregister(), AGENT_S_OK);
  // Stopped after the client, so the window outlives the pump that sends to it.
  sheet.Stop();
}

}  // namespace
}  // namespace agentui
