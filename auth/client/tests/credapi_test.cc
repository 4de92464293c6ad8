// credapi against the real credwarden (a process under the test's machine root, with a small test
// provider): the export list and record layout, every export's null-handle rule, the texts, the
// buffer lists and connection sharing within one process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/client/credapi.h"
#include "platform/lrpc/lrpc.h"
#include "platform/registry/registry.h"
#include "tests/support/exports.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

namespace reg = platform::registry;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";
constexpr char kModule[] = "1.3.6.1.4.1.7392.80";

TEST(CredapiLibrary, ExportsExactlyItsApi) {
  const std::set<std::string> expected = {
      "CREDWARDEN_Initialize", "CREDWARDEN_Uninitialize", "CREDWARDEN_VersionStr",
      "CREDWARDEN_ErrorToString", "CREDWARDEN_DelayloadInitialize",
      "CREDWARDEN_SetPincodeExplanation", "CREDWARDEN_GetStatus", "CREDWARDEN_GetUsage",
      "CREDWARDEN_RegisterEvent", "CREDWARDEN_GetKeyContext", "CREDWARDEN_FreeKeyContext",
      "CREDWARDEN_GetCertificate", "CREDWARDEN_GetPublicKey", "CREDWARDEN_GetCertificateId",
      "CREDWARDEN_Sign", "CREDWARDEN_Verify", "CREDWARDEN_ReadData", "CREDWARDEN_GetEntries",
      "CREDWARDEN_AddEntry", "CREDWARDEN_RemoveEntry", "CREDWARDEN_FreePtr",
      "CREDWARDEN_FreeBuffer", "CREDWARDEN_BufferInit", "CREDWARDEN_BufferAdd",
      "CREDWARDEN_BufferFirst", "CREDWARDEN_BufferNext", "CREDWARDEN_GinaRegisterCallback",
      "CREDWARDEN_InitHookCredwarden", "CREDWARDEN_GinaHookCredwarden", "CREDWARDEN_GinaNotify",
      "CREDWARDEN_GinaGetSmcDescription", "CREDWARDEN_GinaProvidePincode",
      "CREDWARDEN_GinaReadPolicy", "CREDWARDEN_GinaWritePolicy",
      "credwarden_param_uchar_create", "credwarden_param_uintp_create",
      "credwarden_param_end_create"};
  EXPECT_EQ(expected.size(), 37u);
  EXPECT_EQ(testing_support::ExportedSymbols(CREDAPI_SO_PATH), expected);
}

TEST(CredapiLibrary, RecordLayout) {
  EXPECT_EQ(sizeof(CREDWARDEN_HANDLE), sizeof(void*));
  EXPECT_EQ(offsetof(credwarden_buffer, size), 0u);
  EXPECT_EQ(offsetof(credwarden_buffer, data), 8u);
  EXPECT_EQ(offsetof(credwarden_buffer, next), 16u);
  EXPECT_EQ(sizeof(credwarden_buffer), 24u);
  EXPECT_EQ(offsetof(credwarden_param, reserved1), 0u);
  EXPECT_EQ(offsetof(credwarden_param, reserved2), 4u);
  EXPECT_EQ(offsetof(credwarden_param, reserved3), 8u);
  EXPECT_EQ(offsetof(credwarden_param, type), 12u);
  EXPECT_EQ(offsetof(credwarden_param, isOutput), 16u);
  EXPECT_EQ(offsetof(credwarden_param, value), 24u);
  EXPECT_EQ(offsetof(credwarden_param, length), 32u);
  EXPECT_EQ(sizeof(credwarden_param), 40u);
}

TEST(CredapiLibrary, ParameterRecords) {
  uint8_t bytes[3] = {1, 2, 3};
  uint32_t out = 0;
  credwarden_param* a = credwarden_param_uchar_create(bytes, 3);
  credwarden_param* b = credwarden_param_uintp_create(&out);
  credwarden_param* c = credwarden_param_end_create();
  EXPECT_EQ(a->type, 256u);
  EXPECT_EQ(a->value, reinterpret_cast<uintptr_t>(bytes));  // not copied
  EXPECT_EQ(a->length, 3u);
  EXPECT_EQ(b->type, 16u);
  EXPECT_EQ(b->isOutput, 1u);
  EXPECT_EQ(c->type, 0x11111111u);
  EXPECT_EQ(a->reserved1 | a->reserved2 | a->reserved3, 0u);
  std::free(a);
  std::free(b);
  std::free(c);
}

TEST(CredapiLibrary, BufferLists) {
  credwarden_buffer* list = CREDWARDEN_BufferInit();
  ASSERT_NE(list, nullptr);
  uint8_t* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(CREDWARDEN_BufferFirst(list, &data, &size), 8u);
  EXPECT_EQ(CREDWARDEN_BufferAdd(list, "ab", 2), 1u);
  EXPECT_EQ(CREDWARDEN_BufferFirst(list, &data, &size), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "ab");
  EXPECT_EQ(CREDWARDEN_BufferNext(0, &data, &size), 8u);
  EXPECT_EQ(CREDWARDEN_BufferAdd(list, "cde", 3), 1u);
  // Size 0 fills a node that the next add fills again.
  EXPECT_EQ(CREDWARDEN_BufferAdd(list, "x", 0), 1u);
  EXPECT_EQ(CREDWARDEN_BufferAdd(list, "fg", 2), 1u);
  std::vector<std::string> seen;
  for (uint32_t r = CREDWARDEN_BufferFirst(list, &data, &size); r == 0;
       r = CREDWARDEN_BufferNext(0, &data, &size))
    seen.emplace_back(reinterpret_cast<char*>(data), size);
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "cde", "fg"}));
  EXPECT_EQ(CREDWARDEN_BufferAdd(nullptr, "a", 1), 0u);
  EXPECT_EQ(CREDWARDEN_BufferFirst(nullptr, &data, &size), 8u);
  EXPECT_EQ(CREDWARDEN_FreeBuffer(0, list), 0u);
  EXPECT_EQ(CREDWARDEN_FreePtr(0, nullptr, 0), 0u);
}

TEST(CredapiLibrary, NullHandles) {
  uint32_t status = 0xABCD;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  CREDWARDEN_HANDLE key = 0;
  credwarden_buffer* list = reinterpret_cast<credwarden_buffer*>(1);
  EXPECT_EQ(CREDWARDEN_GetStatus(0, &status), 2u);
  EXPECT_EQ(status, 0xABCDu);
  const std::vector<std::function<uint32_t()>> two = {
      [&] { return CREDWARDEN_Uninitialize(0); },
      [&] { return CREDWARDEN_SetPincodeExplanation(0, "x", 0); },
      [&] { return CREDWARDEN_GetUsage(0, &status); },
      [&] { return CREDWARDEN_RegisterEvent(0, 1); },
      [&] { return CREDWARDEN_GetKeyContext(0, 1, 1, nullptr, &key); },
      [&] { return CREDWARDEN_FreeKeyContext(0, 1); },
      [&] { return CREDWARDEN_GetCertificate(0, 1, &bytes, &length); },
      [&] { return CREDWARDEN_GetPublicKey(0, 1, &bytes, &length); },
      [&] { return CREDWARDEN_GetCertificateId(0, 1, &bytes, &length); },
      [&] { return CREDWARDEN_Sign(0, 1, bytes, 0, &bytes, &length); },
      [&] { return CREDWARDEN_Verify(0, 1, bytes, 0, bytes, 0); },
      [&] { return CREDWARDEN_ReadData(0, "a", "b", &bytes, &length); },
      [&] { return CREDWARDEN_GetEntries(0, "s", "u", 0, &list); },
      [&] { return CREDWARDEN_AddEntry(0, "s", "u", 0, bytes, 0); },
      [&] { return CREDWARDEN_RemoveEntry(0, "s", "u", 0, bytes, 0); },
  };
  for (size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two[i](), 2u) << i;
  EXPECT_EQ(list, nullptr);  // out lists are nulled first
  const std::vector<std::function<uint32_t()>> three = {
      [&] { return CREDWARDEN_InitHookCredwarden(0, &key); },
      [&] { return CREDWARDEN_GinaHookCredwarden(0); },
      [&] { return CREDWARDEN_GinaNotify(0, 0x400, nullptr, 0, 0); },
      [&] { return CREDWARDEN_GinaGetSmcDescription(0, &list); },
      [&] { return CREDWARDEN_GinaProvidePincode(0, 1, "1234", 0); },
      [&] { return CREDWARDEN_GinaReadPolicy(0, "1.2", &bytes, &length); },
      [&] { return CREDWARDEN_GinaWritePolicy(0, "1.2", bytes, 0); },
  };
  for (size_t i = 0; i < three.size(); ++i) EXPECT_EQ(three[i](), 3u) << i;
  EXPECT_STREQ(CREDWARDEN_VersionStr(0), "2.00.125");
}

// ---- against a running agent ------------------------------------------------------------------

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CredapiAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                   "1");
    reg::SetString(platform::HKEY_LOCAL_MACHINE, kAgentKey, "ProviderPlugins", "cwtestprov");
    log_ = root_.path() + "/agent.log";
    agent_ = ::fork();
    if (agent_ == 0) {
      ::setenv("MORVASK_LIBRARY_PATH", AGENT_LIBRARIES, 1);
      ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
      FILE* f = std::freopen(log_.c_str(), "a", stderr);
      (void)f;
      ::execl(CREDWARDEN_PATH, CREDWARDEN_PATH, "-debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
    // The endpoint listens before the provider layer is up; a connection is the sign.
    ASSERT_TRUE(testing_support::PollUntil([&] {
      CREDWARDEN_HANDLE h = 0;
      if (CREDWARDEN_Initialize("probe", 0, &h) != CREDWARDEN_OK) return false;
      CREDWARDEN_Uninitialize(h);
      return true;
    })) << Read(log_);
  }
  void TearDown() override { StopAgent(); }
  void StopAgent() {
    if (agent_ <= 0) return;
    ::kill(agent_, SIGINT);
    int status = 0;
    ::waitpid(agent_, &status, 0);
    agent_ = -1;
  }

  testing_support::TempMachineRoot root_;
  std::string log_;
  pid_t agent_ = -1;
};

TEST_F(CredapiAgent, ConnectsAndAnswers) {
  CREDWARDEN_HANDLE h = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kModule, 0, &h), CREDWARDEN_OK);
  ASSERT_NE(h, 0u);
  EXPECT_STREQ(CREDWARDEN_VersionStr(h), "credwarden 2.00.158: api 2.00.125");
  uint32_t status = 0xFFFF;
  EXPECT_EQ(CREDWARDEN_GetStatus(h, &status), CREDWARDEN_OK);
  EXPECT_EQ(status, 0x5au);  // the test provider's
  EXPECT_EQ(CREDWARDEN_RegisterEvent(h, 1), CREDWARDEN_OK);
  // No trace and no RPC failure: the name of the code asked about.
  EXPECT_STREQ(CREDWARDEN_ErrorToString(h, CREDWARDEN_SIGNATURE_INVALID),
               "CREDWARDEN_SIGNATURE_INVALID");
  EXPECT_STREQ(CREDWARDEN_ErrorToString(h, 99), "unknown error");
  EXPECT_EQ(CREDWARDEN_Uninitialize(h), CREDWARDEN_OK);
  // The process's last connection went with it: the handle is answered as a released one, as the
  // agent answers it (2; the version and the trace as without a connection).
  EXPECT_EQ(CREDWARDEN_GetStatus(h, &status), CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(CREDWARDEN_Uninitialize(h), CREDWARDEN_NOT_INITIALIZED);
  EXPECT_STREQ(CREDWARDEN_VersionStr(h), "2.00.125");
  EXPECT_STREQ(CREDWARDEN_ErrorToString(h, CREDWARDEN_NOT_INITIALIZED),
               "CREDWARDEN_NOT_INITIALIZED");
  // And once the process has connected again.
  CREDWARDEN_HANDLE again = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kModule, 0, &again), CREDWARDEN_OK);
  if (again != h) {
    EXPECT_EQ(CREDWARDEN_GetStatus(h, &status), CREDWARDEN_NOT_INITIALIZED);
  }
  EXPECT_EQ(CREDWARDEN_Uninitialize(again), CREDWARDEN_OK);
}

TEST_F(CredapiAgent, OneUninitializeLeavesTheOtherConnectionWorking) {
  CREDWARDEN_HANDLE a = 0, b = 0;
  ASSERT_EQ(CREDWARDEN_Initialize("1.3.6.1.4.1.7392.81", 0, &a), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_Initialize("1.3.6.1.4.1.7392.82", 0, &b), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(a), CREDWARDEN_OK);
  uint32_t status = 0;
  EXPECT_EQ(CREDWARDEN_GetStatus(b, &status), CREDWARDEN_OK);
  CREDWARDEN_HANDLE c = 0;
  ASSERT_EQ(CREDWARDEN_Initialize("1.3.6.1.4.1.7392.83", 0, &c), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GetStatus(b, &status), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(b), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GetStatus(c, &status), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(c), CREDWARDEN_OK);
}

TEST_F(CredapiAgent, AgentStoppedGivesNotAvailable) {
  StopAgent();
  CREDWARDEN_HANDLE h = 0;
  EXPECT_EQ(CREDWARDEN_Initialize(kModule, 0, &h), CREDWARDEN_NOT_AVAILABLE);
  const std::string text = CREDWARDEN_ErrorToString(0, CREDWARDEN_NOT_AVAILABLE);
  EXPECT_EQ(text.rfind("RPC: ", 0), 0u) << text;
  EXPECT_GT(text.size(), 5u) << text;
}

// ---- logon hook and network provider ----------------------------------------------------------

constexpr char kLogonHook[] = "1.3.6.1.4.1.7392.11.2.24.20";
constexpr char kNetworkProvider[] = "1.3.6.1.4.1.7392.11.2.24.25";

std::mutex g_calls_mutex;
std::vector<uint32_t> g_calls;
std::thread::id g_callback_thread;
uint32_t g_user_value = 0;

// A callback given this value stays inside until the test lets it go, so that a notice can
// arrive while the hook is still in its callback.
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
uint32_t g_hold_on = 0;

uint32_t RecordCallback(uint32_t value, uint32_t user_value) {
  {
    std::lock_guard<std::mutex> hold(g_calls_mutex);
    g_calls.push_back(value);
    g_callback_thread = std::this_thread::get_id();
    g_user_value = user_value;
  }
  std::unique_lock<std::mutex> gate(g_gate_mutex);
  g_gate_changed.wait(gate, [&] { return g_hold_on != value; });
  return 1000 + value;
}

void HoldCallbackOn(uint32_t value) {
  std::lock_guard<std::mutex> gate(g_gate_mutex);
  g_hold_on = value;
}

void LetCallbackGo() {
  std::lock_guard<std::mutex> gate(g_gate_mutex);
  g_hold_on = 0;
  g_gate_changed.notify_all();
}

std::vector<uint32_t> Calls() {
  std::lock_guard<std::mutex> hold(g_calls_mutex);
  return g_calls;
}

void ResetCalls() {
  std::lock_guard<std::mutex> hold(g_calls_mutex);
  g_calls.clear();
}

// A hook call on a thread of its own, as the logon hook makes it.
struct HookThread {
  explicit HookThread(CREDWARDEN_HANDLE hook)
      : thread([this, hook] {
          id = std::this_thread::get_id();
          result = CREDWARDEN_GinaHookCredwarden(hook);
          done = true;
        }) {}
  ~HookThread() {
    if (thread.joinable()) thread.join();
  }
  uint32_t Join() {
    thread.join();
    return result;
  }
  std::atomic<bool> done{false};
  uint32_t result = 0xFFFFFFFF;
  std::thread::id id;
  std::thread thread;
};

bool CallsAre(const std::vector<uint32_t>& expected) {
  return testing_support::PollUntil([&] { return Calls() == expected; });
}

TEST_F(CredapiAgent, HookLoopCallbacksAndRelease) {
  ResetCalls();
  CREDWARDEN_GinaRegisterCallback(RecordCallback, 77);
  CREDWARDEN_HANDLE gina = 0, hook = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kLogonHook, 0, &gina), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_OK);
  auto loop = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1})) << Calls().size();
  {
    std::lock_guard<std::mutex> hold(g_calls_mutex);
    EXPECT_EQ(g_callback_thread, loop->id);  // on the thread inside the hook call
    EXPECT_EQ(g_user_value, 77u);
  }
  // Token bits reach the callback; 8 alone does not.
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 8, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 2, nullptr, 0, 0), CREDWARDEN_OK);
  ASSERT_TRUE(CallsAre({1, 2})) << Calls().size();
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x100, nullptr, 0, 0), CREDWARDEN_OK);
  ASSERT_TRUE(CallsAre({1, 2, 0x100})) << Calls().size();

  // The network provider cannot release the hook, nor read or write policy values.
  CREDWARDEN_HANDLE netwp = 0, plain = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kNetworkProvider, 0, &netwp), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GinaNotify(netwp, 0x400, nullptr, 0, 0), CREDWARDEN_NOT_ALLOWED);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(CREDWARDEN_GinaReadPolicy(netwp, "1.3.6.1.4.1.7392.11.1.24.30.22", &bytes, &length),
            CREDWARDEN_NOT_ALLOWED);
  ASSERT_EQ(CREDWARDEN_Initialize(kModule, 0, &plain), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GinaReadPolicy(plain, "1.3", &bytes, &length), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(CREDWARDEN_GinaWritePolicy(plain, "1.3", bytes, 0), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(CREDWARDEN_InitHookCredwarden(plain, &hook), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(CREDWARDEN_GinaNotify(plain, 2, nullptr, 0, 0), CREDWARDEN_NOT_ALLOWED);
  // No policy manager here (the agent has no broker): 2.
  EXPECT_EQ(CREDWARDEN_GinaReadPolicy(gina, "1.3", &bytes, &length), CREDWARDEN_NOT_INITIALIZED);
  // The provider has no smart-card description.
  credwarden_buffer* list = nullptr;
  EXPECT_EQ(CREDWARDEN_GinaGetSmcDescription(gina, &list), CREDWARDEN_NO_FUNCTION);

  // 0x400 ends the hook call with the last callback's result.
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x400, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_EQ(loop->Join(), 1000u + 0x100);
  // The state went with the last hook call: the hook must connect anew.
  EXPECT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(netwp), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(plain), CREDWARDEN_OK);
}

// A token notice that arrives while the hook is still inside its callback for the previous one is
// the next callback, not lost (the hook used to clear the value after its callback returned).
TEST_F(CredapiAgent, ANoticeWhileTheHookIsInItsCallbackIsDelivered) {
  ResetCalls();
  CREDWARDEN_GinaRegisterCallback(RecordCallback, 0);
  CREDWARDEN_HANDLE gina = 0, hook = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kLogonHook, 0, &gina), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_OK);
  auto loop = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1})) << Calls().size();
  HoldCallbackOn(2);
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 2, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_TRUE(CallsAre({1, 2})) << Calls().size();
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x100, nullptr, 0, 0), CREDWARDEN_OK);
  LetCallbackGo();
  EXPECT_TRUE(CallsAre({1, 2, 0x100})) << ::testing::PrintToString(Calls());
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x400, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_EQ(loop->Join(), 1000u + 0x100);
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
}

TEST_F(CredapiAgent, DisconnectEndsTheHookAndANewHookAttaches) {
  ResetCalls();
  CREDWARDEN_GinaRegisterCallback(RecordCallback, 0);
  CREDWARDEN_HANDLE gina = 0, hook = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kLogonHook, 0, &gina), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_OK);
  auto loop = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1}));
  // A second hook call on the same state: the release ends one of them with 15, the state stays.
  auto second = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1, 1}));
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x400, nullptr, 0, 0), CREDWARDEN_OK);
  ASSERT_TRUE(testing_support::PollUntil([&] { return loop->done || second->done; }));
  uint32_t first_result = loop->done ? loop->Join() : second->Join();
  EXPECT_EQ(first_result, CREDWARDEN_ALREADY_INITIALIZED);
  // The other one ends with the disconnect: 2, and the state is released.
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
  HookThread* remaining = loop->thread.joinable() ? loop.get() : second.get();
  EXPECT_EQ(remaining->Join(), CREDWARDEN_NOT_INITIALIZED);

  ResetCalls();
  ASSERT_EQ(CREDWARDEN_Initialize(kLogonHook, 0, &gina), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_OK);
  auto again = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1}));
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x400, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_EQ(again->Join(), 1001u);
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
}

TEST_F(CredapiAgent, AKilledHookEndsItsCallAndANewHookAttaches) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    CREDWARDEN_HANDLE gina = 0, hook = 0;
    if (CREDWARDEN_Initialize(kLogonHook, 0, &gina) != 0 ||
        CREDWARDEN_InitHookCredwarden(gina, &hook) != 0)
      _exit(1);
    CREDWARDEN_GinaRegisterCallback(
        [](uint32_t, uint32_t) -> uint32_t {
          char c = 1;
          (void)!::write(3, &c, 1);
          return 0;
        },
        0);
    ::dup2(ready[1], 3);
    CREDWARDEN_GinaHookCredwarden(hook);
    _exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the first callback arrived: the hook is attached
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ResetCalls();
  CREDWARDEN_GinaRegisterCallback(RecordCallback, 0);
  CREDWARDEN_HANDLE gina = 0, hook = 0;
  // The killed hook's connection is run down; then the identifier is free again.
  ASSERT_TRUE(testing_support::PollUntil(
      [&] { return CREDWARDEN_Initialize(kLogonHook, 0, &gina) == CREDWARDEN_OK; }));
  ASSERT_EQ(CREDWARDEN_InitHookCredwarden(gina, &hook), CREDWARDEN_OK);
  auto loop = std::make_unique<HookThread>(hook);
  ASSERT_TRUE(CallsAre({1}));
  EXPECT_EQ(CREDWARDEN_GinaNotify(gina, 0x400, nullptr, 0, 0), CREDWARDEN_OK);
  EXPECT_EQ(loop->Join(), 1001u);
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
}

TEST_F(CredapiAgent, NetworkProviderChangesThePassphraseAsTheHookForThatCallOnly) {
  static const uint8_t kPair[] = "old pass\0new pass";
  CREDWARDEN_HANDLE netwp = 0, gina = 0, hook = 0;
  ASSERT_EQ(CREDWARDEN_Initialize(kNetworkProvider, 0, &netwp), CREDWARDEN_OK);
  ASSERT_EQ(CREDWARDEN_Initialize(kLogonHook, 0, &gina), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_GinaNotify(netwp, 0x8000, kPair, sizeof kPair, 0), CREDWARDEN_OK);
  // Its record was never made the hook's.
  EXPECT_EQ(CREDWARDEN_InitHookCredwarden(netwp, &hook), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(CREDWARDEN_GinaProvidePincode(netwp, 1, "1234", 0), CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(CREDWARDEN_Uninitialize(gina), CREDWARDEN_OK);
  EXPECT_EQ(CREDWARDEN_Uninitialize(netwp), CREDWARDEN_OK);
}

}  // namespace
