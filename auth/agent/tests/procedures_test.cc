// The key, token and credential procedures against a test provider: preconditions, the main-thread
// hand-over, out parameters and key handles.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/client_record.h"
#include "auth/agent/host_services.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "platform/security/security.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

// What the provider saw and what it answers; one per test.
struct Script {
  std::mutex mutex;
  std::vector<std::string> calls;  // operation names with their PIN arguments
  uint32_t pin_result = 0;
  uint32_t key_result = 0;
  std::thread::id main_thread;
  bool off_main_thread = false;  // an operation other than the two checks ran off the main thread
  std::string last_value;        // the bytes an entry operation saw, up to its NUL
  uint32_t last_length = 0;
  std::string key_passphrase;    // the passphrase the key check saw in the hook state, if any
  std::function<void()> during_key_check;  // run by the key check on its RPC thread
  int32_t entries_hook_value = 0;  // the state value of the hook state get_entries was given
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(what);
  }
};
Script* g_script = nullptr;
int g_key_object = 0;

#define OP(name) \
  uint32_t name(credwarden_provider*, credwarden_client*, uintptr_t a1, uintptr_t a2, \
                uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t, uintptr_t, \
                uintptr_t, uintptr_t)

void OnMain(const char* name) {
  g_script->Note(name);
  if (std::this_thread::get_id() != g_script->main_thread) g_script->off_main_thread = true;
}

OP(QueryPin) {
  (void)a4, (void)a5, (void)a6;
  g_script->Note("pin(" + std::string(a1 == 0 ? "none" : "key") + "," +
                 std::to_string(static_cast<int32_t>(a2)) + "," +
                 std::to_string(static_cast<int32_t>(a3)) + ")");
  return g_script->pin_result;
}
// As a provider does: a held passphrase is a key; a card key found makes the hook state's value 0.
OP(HaveKey) {
  (void)a3, (void)a4, (void)a5, (void)a6;
  g_script->Note("key(" + std::to_string(a2) + ")");
  if (g_script->during_key_check) g_script->during_key_check();
  auto* hook = reinterpret_cast<gina_hook_state*>(a1);
  if (hook != nullptr && hook->passphrase != nullptr) {
    std::lock_guard<std::mutex> hold(g_script->mutex);
    g_script->key_passphrase = reinterpret_cast<const char*>(hook->passphrase);
    return 0;
  }
  if (hook != nullptr && g_script->key_result == 0) hook->state_value = GINA_KEY_SMARTCARD;
  return g_script->key_result;
}
OP(GetKeyContext) {
  (void)a1, (void)a2, (void)a3, (void)a5, (void)a6;
  OnMain("credwarden_get_key_context");
  *reinterpret_cast<void**>(a4) = &g_key_object;
  return 0;
}
OP(FreeKeyContext) {
  (void)a2, (void)a3, (void)a4, (void)a5, (void)a6;
  OnMain("credwarden_free_key_context");
  return a1 == reinterpret_cast<uintptr_t>(&g_key_object) ? 0 : 11;
}
OP(Sign) {
  (void)a6;
  OnMain("credwarden_sign");
  if (a1 != reinterpret_cast<uintptr_t>(&g_key_object)) return 11;
  const auto* data = reinterpret_cast<const uint8_t*>(a2);
  uint32_t n = static_cast<uint32_t>(a3);
  auto* sig = static_cast<uint8_t*>(std::malloc(n));
  for (uint32_t i = 0; i < n; ++i) sig[i] = data[n - 1 - i];
  *reinterpret_cast<uint8_t**>(a4) = sig;
  *reinterpret_cast<uint32_t*>(a5) = n;
  return 0;
}
OP(Entry) {
  (void)a1, (void)a2, (void)a3, (void)a4;
  OnMain("entry");
  std::lock_guard<std::mutex> hold(g_script->mutex);
  g_script->last_value = reinterpret_cast<const char*>(a5);
  g_script->last_length = static_cast<uint32_t>(a6);
  return 0;
}
OP(GetEntries) {
  (void)a1, (void)a2, (void)a3, (void)a4, (void)a6;
  OnMain("credwarden_get_entries");
  if (a1 != 0) {
    std::lock_guard<std::mutex> hold(g_script->mutex);
    g_script->entries_hook_value = reinterpret_cast<gina_hook_state*>(a1)->state_value;
  }
  auto* node = static_cast<credwarden_buffer*>(std::calloc(1, sizeof(credwarden_buffer)));
  node->data = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(node->data, "e1", 3);
  node->size = 3;
  *reinterpret_cast<credwarden_buffer**>(a5) = node;
  return 0;
}

OP(GetStatus) {
  (void)a1, (void)a3, (void)a4, (void)a5, (void)a6;
  OnMain("credwarden_getstatus");
  *reinterpret_cast<uint32_t*>(a2) = 0x5a;
  return 0;
}
OP(GetUsage) {
  (void)a2, (void)a3, (void)a4, (void)a5, (void)a6;
  OnMain("credwarden_getusage");
  *reinterpret_cast<uint32_t*>(a1) |= 4;
  return 0;
}

credwarden_function_entry kOps[] = {
    {"credwarden_getstatus", GetStatus},
    {"credwarden_getusage", GetUsage},
    {"credwarden_query_pin", QueryPin},
    {"credwarden_have_encryption_key", HaveKey},
    {"credwarden_get_key_context", GetKeyContext},
    {"credwarden_free_key_context", FreeKeyContext},
    {"credwarden_sign", Sign},
    {"credwarden_add_entry", Entry},
    {"credwarden_remove_entry", Entry},
    {"credwarden_get_entries", GetEntries},
};

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    credwarden_host_list_create(&provider_.operations);
    for (auto& e : kOps) credwarden_host_list_add(provider_.operations, &e, sizeof e);
    provider_.name = "test provider";
    provider_.find = FindProviderOperation;
    agent_ = std::make_unique<AgentHarness>(AgentHarness::Options{&provider_, {}});
    ASSERT_TRUE(agent_->started());
    agent_->RunOnMain([&] { script_.main_thread = std::this_thread::get_id(); });
    caller_ = LocalCaller();
    InitResult init = Initialize(caller_, "1.3.6.1.4.1.7392.70");
    ASSERT_EQ(init.result, CREDWARDEN_OK);
    handle_ = init.handle;
  }
  void TearDown() override {
    agent_.reset();
    credwarden_host_list_free(&provider_.operations);
    g_script = nullptr;
  }

  uint64_t GetKey() {
    std::vector<uint8_t> rest;
    EXPECT_EQ(CallSimple(caller_, kGetKeyContextByUsage, handle_, {1, 2, 0}, &rest),
              CREDWARDEN_OK);
    platform::lrpc::Reader r(rest);
    uint64_t key = 0;
    r.ContextHandle(&key);
    return key;
  }

  uint32_t Sign(uint64_t key, const std::string& data, std::string* signature) {
    platform::lrpc::Writer in;
    in.ContextHandle(handle_);
    in.ContextHandle(key);
    in.Bytes(data.data(), data.size());
    in.U32(static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> reply;
    platform::lrpc::RpcStatus st = caller_(kSign, in, &reply);
    if (st != 0) return 0xFFFF0000u | st;
    platform::lrpc::Reader out(reply);
    uint32_t result = 0, m = 0;
    std::span<const uint8_t> sig;
    out.U32(&result);
    out.Bytes(&sig);
    out.U32(&m);
    signature->assign(sig.begin(), sig.end());
    EXPECT_EQ(m, sig.size());
    return result;
  }

  uint32_t Entry(uint32_t opnum, uint32_t flags, const std::string& value) {
    platform::lrpc::Writer in;
    in.ContextHandle(handle_);
    in.String("service");
    in.String("user");
    in.U32(flags);
    if (opnum == kGetEntries) {
      std::vector<uint8_t> reply;
      if (caller_(opnum, in, &reply) != 0) return 0xFFFFFFFF;
      platform::lrpc::Reader out(reply);
      uint32_t result = 0;
      credwarden_buffer* list = nullptr;
      out.U32(&result);
      EXPECT_TRUE(ReadBufferList(out, &list));
      if (result == 0) {
        EXPECT_NE(list, nullptr);
      }
      FreeBufferList(list);
      return result;
    }
    in.Bytes(value.data(), value.size());
    in.U32(static_cast<uint32_t>(value.size()));
    std::vector<uint8_t> reply;
    if (caller_(opnum, in, &reply) != 0) return 0xFFFFFFFF;
    platform::lrpc::Reader out(reply);
    uint32_t result = 0;
    out.U32(&result);
    return result;
  }

  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> hold(script_.mutex);
    return std::exchange(script_.calls, {});
  }

  testing_support::TempMachineRoot root_;
  platform::ScopedInteractiveUserForTesting console_{::getuid()};
  Script script_;
  credwarden_provider provider_{};
  std::unique_ptr<AgentHarness> agent_;
  Caller caller_;
  uint64_t handle_ = 0;
};

TEST_F(Procedures, StatusAndUsageRunOnTheMainThreadWhichAnswersThem) {
  for (uint32_t opnum : {kGetStatus, kGetUsage}) {
    std::vector<uint8_t> rest;
    ASSERT_EQ(CallSimple(caller_, opnum, handle_, {}, &rest), CREDWARDEN_OK) << opnum;
    platform::lrpc::Reader r(rest);
    uint32_t word = 0;
    ASSERT_TRUE(r.U32(&word));
    EXPECT_EQ(word, opnum == kGetStatus ? 0x5au : 4u) << opnum;
  }
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"credwarden_getstatus", "credwarden_getusage"}));
  EXPECT_FALSE(script_.off_main_thread);
}

TEST_F(Procedures, AStatusCallWhoseClientGoesWhileItWaitsRunsOnTheRecordItHolds) {
  // A binding of its own, whose call gives up (dropping its only connection, which ends its
  // association and runs its client down) while the main thread is busy.
  platform::lrpc::BindingOptions options;
  options.call_timeout_ms = 300;
  std::shared_ptr<platform::lrpc::Binding> binding;
  {
    std::unique_ptr<platform::lrpc::Binding> made;
    ASSERT_EQ(platform::lrpc::Binding::Create(kEndpoint, InterfaceIdentity(), &made, options), 0u);
    binding = std::move(made);
  }
  Caller own = [binding](uint32_t opnum, const platform::lrpc::Writer& in,
                         std::vector<uint8_t>* reply) { return binding->Call(opnum, in, reply); };
  InitResult init = Initialize(own, "1.3.6.1.4.1.7392.71");
  ASSERT_EQ(init.result, CREDWARDEN_OK);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  agent_->loop().RegisterTimeout(0, [&busy, released] {
    busy = true;
    released.wait();
  });
  ASSERT_TRUE(testing_support::PollUntil([&] { return busy.load(); }));
  EXPECT_EQ(CallSimple(own, kGetStatus, init.handle), 0xFFFF0000u | platform::lrpc::RPC_S_CALL_CANCELLED);
  // The rundown's disconnect queues behind the status request.
  ASSERT_TRUE(testing_support::PollUntil([&] { return agent_->queue()->pending() == 2; }));
  release.set_value();
  ASSERT_TRUE(testing_support::PollUntil([&] {
    size_t n = 0;
    agent_->RunOnMain([&] { n = agent_->handler().clients().size(); });
    return n == 1;
  }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"credwarden_getstatus"});
  // The other client goes on.
  EXPECT_EQ(CallSimple(caller_, kGetStatus, handle_), CREDWARDEN_OK);
}

TEST_F(Procedures, SignRunsOnTheMainThreadAfterThePinQuery) {
  uint64_t key = GetKey();
  ASSERT_NE(key, 0u);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"pin(none,1,2)", "credwarden_get_key_context"}));
  std::string sig;
  EXPECT_EQ(Sign(key, "abc", &sig), CREDWARDEN_OK);
  EXPECT_EQ(sig, "cba");
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"pin(key,0,0)", "credwarden_sign"}));
  EXPECT_FALSE(script_.off_main_thread);

  // Freed, the key handle is gone for good.
  EXPECT_EQ(CallSimple(caller_, kFreeKeyContext, handle_, {}, nullptr), 0xFFFF0000u | 1783u)
      << "a missing key handle is bad stub data";
  platform::lrpc::Writer in;
  in.ContextHandle(handle_);
  in.ContextHandle(key);
  std::vector<uint8_t> reply;
  ASSERT_EQ(caller_(kFreeKeyContext, in, &reply), 0u);
  EXPECT_EQ(Sign(key, "abc", &sig), 0xFFFF0000u | platform::lrpc::RPC_X_SS_CONTEXT_MISMATCH);
}

TEST_F(Procedures, RefusedPinEndsTheCallWithItsCodeAndTrace) {
  uint64_t key = GetKey();
  TakeCalls();
  script_.pin_result = CREDWARDEN_NOT_LOGGED_IN;
  std::string sig;
  EXPECT_EQ(Sign(key, "abc", &sig), CREDWARDEN_NOT_LOGGED_IN);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"pin(key,0,0)"});
  EXPECT_EQ(GetErrorTrace(caller_, handle_),
            (std::vector<TraceEntry>{
                {CREDWARDEN_NOT_LOGGED_IN, "error: pincode: no pincode for type of key found"}}));
}

TEST_F(Procedures, EncryptionKeyCheckAndItsSkippingFlags) {
  struct Case {
    uint32_t opnum;
    uint32_t flags;
    uint32_t key_result;
    uint32_t pin_result;
    uint32_t expected;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {kGetEntries, 0, 0, 0, 0, {"key(0)", "credwarden_get_entries"}},
      {kGetEntries, 0x10, 21, 0, 0, {"credwarden_get_entries"}},
      {kGetEntries, 0x40, 21, 0, 0, {"credwarden_get_entries"}},
      {kAddEntry, 0x10, 21, 0, 21, {"key(0)"}},
      {kAddEntry, 0x40, 21, 0, 0, {"entry"}},
      {kRemoveEntry, 0x20, 21, 0, 0, {"entry"}},
      // 6 from the key check lets the PIN query decide.
      {kAddEntry, 0, 6, 0, 0, {"key(0)", "pin(none,0,0)", "entry"}},
      {kAddEntry, 0, 6, 6, 6, {"key(0)", "pin(none,0,0)"}},
  };
  for (const Case& c : cases) {
    script_.key_result = c.key_result;
    script_.pin_result = c.pin_result;
    EXPECT_EQ(Entry(c.opnum, c.flags, "v"), c.expected) << c.opnum << "/" << c.flags;
    EXPECT_EQ(TakeCalls(), c.calls) << c.opnum << "/" << c.flags;
  }
  // The key check's own refusal leaves its trace.
  script_.key_result = 21;
  Entry(kAddEntry, 0, "v");
  EXPECT_EQ(GetErrorTrace(caller_, handle_),
            (std::vector<TraceEntry>{{21, "error: key: there is no encryption key"}}));
}

// The logon hook's hand-overs change the shared hook state on the main thread while the key check
// runs the provider on an RPC thread.
class HookProcedures : public Procedures {
 protected:
  void SetUp() override {
    Procedures::SetUp();
    agent_->RunOnMain([&] {
      hook_ = std::make_shared<HookState>();
      agent_->queue()->set_hook_state(hook_);
    });
  }
  void TearDown() override {
    agent_->RunOnMain([&] { agent_->queue()->set_hook_state(nullptr); });
    hook_.reset();
    Procedures::TearDown();
  }
  // The logon hook hands a passphrase over (empty: takes it back), as its notification does.
  void HandOver(const std::string& passphrase) {
    agent_->RunOnMain([&] {
      agent_->handler().LogonNotification(
          passphrase.empty() ? 0x10 : 0x4000, reinterpret_cast<const uint8_t*>(passphrase.data()),
          static_cast<uint32_t>(passphrase.size()), 0, hook_.get());
    });
  }
  int32_t LiveStateValue() {
    int32_t value = 0;
    agent_->RunOnMain([&] { value = hook_->state_value; });
    return value;
  }

  std::shared_ptr<HookState> hook_;
};

TEST_F(HookProcedures, KeyCheckSeesTheHandOverAndItsCardKeyReachesTheLiveState) {
  HandOver("first secret");
  script_.key_result = 21;
  EXPECT_EQ(Entry(kGetEntries, 0, ""), CREDWARDEN_OK);
  EXPECT_EQ(script_.key_passphrase, "first secret");
  EXPECT_EQ(LiveStateValue(), GINA_KEY_PASSPHRASE);

  HandOver("");
  EXPECT_EQ(LiveStateValue(), GINA_KEY_NONE);
  EXPECT_EQ(Entry(kGetEntries, 0, ""), 21u);
  EXPECT_EQ(LiveStateValue(), GINA_KEY_NONE);
  script_.key_result = 0;
  EXPECT_EQ(Entry(kGetEntries, 0, ""), CREDWARDEN_OK);
  EXPECT_EQ(LiveStateValue(), GINA_KEY_SMARTCARD);
}

// The logon hook disconnects (every other reference to the hook state goes) after a call took the
// hook state and before its operation runs.
TEST_F(HookProcedures, AHookStateDroppedDuringACallLastsForThatCall) {
  HandOver("secret");
  script_.during_key_check = [&] {
    agent_->RunOnMain([&] {
      agent_->queue()->set_hook_state(nullptr);
      hook_.reset();
    });
  };
  EXPECT_EQ(Entry(kGetEntries, 0, ""), CREDWARDEN_OK);
  script_.during_key_check = nullptr;
  EXPECT_EQ(script_.entries_hook_value, GINA_KEY_PASSPHRASE);
}

TEST_F(HookProcedures, HandOversWhileKeyChecksRun) {
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread hook_side([&] {
    for (int i = 0; !done.load(); ++i) HandOver(i % 2 == 0 ? "secret " + std::to_string(i) : "");
  });
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    const uint32_t r = Entry(kGetEntries, 0, "");
    if (r == CREDWARDEN_OK) ++answered;
  }
  done = true;
  hook_side.join();
  EXPECT_EQ(answered, kRounds);
}

TEST_F(Procedures, ValuesArriveAsCopiesWithANul) {
  EXPECT_EQ(Entry(kAddEntry, 0x40, "secret"), CREDWARDEN_OK);
  EXPECT_EQ(script_.last_value, "secret");
  EXPECT_EQ(script_.last_length, 6u);
  EXPECT_EQ(Entry(kRemoveEntry, 0x40, ""), CREDWARDEN_OK);
  EXPECT_EQ(script_.last_value, "");
  EXPECT_EQ(script_.last_length, 0u);
}

TEST_F(Procedures, MissingOperationsAnswerTenWithOrWithoutTrace) {
  // decrypt: the key check runs first, then 10 without a trace entry.
  platform::lrpc::Writer in;
  in.ContextHandle(handle_);
  in.ContextHandle(GetKey());
  in.Bytes("x", 1);
  in.U32(1);
  TakeCalls();
  std::vector<uint8_t> reply;
  ASSERT_EQ(caller_(kDecrypt, in, &reply), 0u);
  EXPECT_EQ(reply[0], CREDWARDEN_NO_FUNCTION);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"key(0)"});
  uint32_t trace_result = 0;
  EXPECT_TRUE(GetErrorTrace(caller_, handle_, &trace_result).empty());
  EXPECT_EQ(trace_result, CREDWARDEN_ERROR);
  // read_data: its PIN query passes, then the missing operation leaves its entry.
  platform::lrpc::Writer rd;
  rd.ContextHandle(handle_);
  rd.String("a");
  rd.String("b");
  ASSERT_EQ(caller_(kReadData, rd, &reply), 0u);
  EXPECT_EQ(reply[0], CREDWARDEN_NO_FUNCTION);
  EXPECT_EQ(GetErrorTrace(caller_, handle_),
            (std::vector<TraceEntry>{
                {0, "error: function: credwarden_read_data not found (not exported by provider)"}}));
}

}  // namespace
}  // namespace credwarden::testing

namespace credwarden::testing {
namespace {

std::atomic<int> g_event_runs{0};
std::atomic<int> g_timeout_runs{0};
std::thread::id g_ran_on;

TEST_F(Procedures, HostLoopServicesWorkFromAnyThread) {
  const credwarden_host_services* host = HostServices();
  credwarden_handle event = nullptr;
  std::thread([&] {
    ASSERT_EQ(host->host_create_event(&event), 1);
    host->host_register_event(
        event, [](credwarden_handle, void* ctx) {
          g_ran_on = std::this_thread::get_id();
          ++*static_cast<std::atomic<int>*>(ctx);
        },
        &g_event_runs);
    host->host_set_event(event);
  }).join();
  ASSERT_TRUE(testing_support::PollUntil([] { return g_event_runs.load() == 1; }));
  EXPECT_EQ(g_ran_on, script_.main_thread);
  host->host_unregister_event(event);
  host->host_close_event(event);

  auto bump = [](void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); };
  int other = 0;
  host->host_register_timeout(3600, 0, bump, &g_timeout_runs);  // cancelled below
  host->host_register_timeout(3600, 0, bump, &other);            // cancelled too: context 1 is any
  host->host_cancel_timeout(bump, reinterpret_cast<void*>(1));
  host->host_register_timeout(0, 1000, bump, &g_timeout_runs);
  ASSERT_TRUE(testing_support::PollUntil([] { return g_timeout_runs.load() == 1; }));
  agent_->RunOnMain([] {});
  EXPECT_EQ(g_timeout_runs.load(), 1);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace credwarden::testing

namespace credwarden::testing {
namespace {

TEST_F(Procedures, CallProviderFunctionFindsByExactNameOrAnswersOne) {
  EXPECT_EQ(CallProviderFunction("credwarden_no_such_operation", &provider_, nullptr),
            CREDWARDEN_ERROR);
  EXPECT_EQ(CallProviderFunction("CREDWARDEN_QUERY_PIN", &provider_, nullptr), CREDWARDEN_ERROR);
  script_.pin_result = 20;
  EXPECT_EQ(CallProviderFunction("credwarden_query_pin", &provider_, nullptr, 0, 5, 6), 20u);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"pin(none,5,6)"});
  EXPECT_EQ(FindOperation(nullptr, "credwarden_query_pin"), nullptr);
}

}  // namespace
}  // namespace credwarden::testing
