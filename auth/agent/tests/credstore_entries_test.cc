// The credential procedures for real peers through the agent's RPC interface (a test provider with
// an RSA card and the agent functions), and the entry functions and the passphrase change run as
// the main thread runs them.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/client_record.h"
#include "auth/agent/credwarden_entries.h"
#include "auth/agent/tests/credstore_fixture.h"
#include "auth/client/credwarden_result.h"
#include "platform/security/security.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

constexpr uint32_t kUser = CREDWARDEN_ENTRY_USER;
constexpr uint32_t kCommon = CREDWARDEN_ENTRY_COMMON;
constexpr uint32_t kNames = CREDWARDEN_ENTRY_NAMES;
constexpr uint32_t kPlain = CREDWARDEN_ENTRY_PLAIN;
constexpr char kOrdinary[] = "1.3.6.1.4.1.7392.70";
const std::string kNobodyStore = "Users\\S-1-22-1-65534";
using Values = std::vector<std::string>;

std::vector<std::string> TraceTexts(const Caller& c, uint64_t handle) {
  std::vector<std::string> out;
  for (const TraceEntry& e : GetErrorTrace(c, handle))
    out.push_back(std::to_string(e.code) + ":" + e.text);
  return out;
}

// ---- Through the RPC interface, with real peers ------------------------------------------------

class EntriesRpc : public ::testing::Test {
 protected:
  void SetUp() override { SetTestCard(1024); }
  void TearDown() override {
    agent_.reset();
    SetTestCard(0);
  }
  void Start() {
    agent_ = std::make_unique<AgentHarness>(AgentHarness::Options{provider_->get(), {}});
    ASSERT_TRUE(agent_->started());
  }
  uint64_t Connect(Peer& peer, const char* identifier) {
    InitResult init = Initialize(peer.caller(), identifier);
    EXPECT_EQ(init.result, CREDWARDEN_OK);
    return init.handle;
  }

  testing_support::TempMachineRoot root_;
  // Forked while the test has no threads.
  Peer nobody_{65534};
  Peer other_{65533};
  Peer system_{0};
  platform::ScopedInteractiveUserForTesting console_{65534};
  std::unique_ptr<TestProvider> provider_ = std::make_unique<TestProvider>();
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(EntriesRpc, APeerStoresListsOpensAndRemovesItsValues) {
  Start();
  Caller c = nobody_.caller();
  uint64_t h = Connect(nobody_, kOrdinary);
  Caller o = other_.caller();
  EXPECT_NE(Initialize(o, "1.3.6.1.4.1.7392.71").result, CREDWARDEN_OK)
      << "only the user at the console reaches the agent";
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kUser, "v1"), CREDWARDEN_OK);
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kUser, "v2"), CREDWARDEN_OK);
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kUser, "v1"), CREDWARDEN_CREDSTORE_ENTRY_EXISTS);
  EXPECT_EQ(TraceTexts(c, h), std::vector<std::string>{"0:error: credential store: entry exists"});
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kUser | CREDWARDEN_ENTRY_OVERWRITE, "v1"), CREDWARDEN_OK);
  EXPECT_EQ(RawValues(kNobodyStore).size(), 2u) << "the store is named by the caller's SID";

  Values values;
  EXPECT_EQ(RpcGet(c, h, "svc", "usr", kUser, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, (Values{"v1", "v2"}));
  EXPECT_EQ(RpcGet(c, h, "*", "*", kUser | kNames, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, (Values{"svc", "usr", "svc", "usr"}));

  // "*" finds candidates but the store deletes by exact names.
  EXPECT_EQ(RpcRemove(c, h, "*", "*", kUser, "v1"), CREDWARDEN_CREDSTORE_NOT_FOUND);
  EXPECT_EQ(RpcRemove(c, h, "svc", "usr", kUser, "v3"), CREDWARDEN_CREDSTORE_NOT_FOUND);
  EXPECT_EQ(TraceTexts(c, h),
            std::vector<std::string>{"0:error: credential store: no entries found"});
  EXPECT_EQ(RpcRemove(c, h, "svc", "usr", kUser, "v1"), CREDWARDEN_OK);
  EXPECT_EQ(RpcGet(c, h, "*", "*", kUser, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"v2"});

  // Another user at the console reaches its own store only.
  platform::ScopedInteractiveUserForTesting console(65533);
  other_.Drop();
  uint64_t oh = Connect(other_, "1.3.6.1.4.1.7392.71");
  EXPECT_EQ(RpcGet(o, oh, "*", "*", kUser, &values), CREDWARDEN_CREDSTORE_ERROR);
  EXPECT_EQ(RpcGet(o, oh, "*", "*", kUser | kNames, &values), CREDWARDEN_CREDSTORE_ERROR);
  EXPECT_EQ(RpcRemove(o, oh, "svc", "usr", kUser | CREDWARDEN_ENTRY_FORCE, ""),
            CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(RpcAdd(o, oh, "svc", "usr", kUser, "mine"), CREDWARDEN_OK);
  EXPECT_EQ(RpcGet(o, oh, "*", "*", kUser, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"mine"});
  EXPECT_EQ(RawValues(kNobodyStore).size(), 1u);
}

TEST_F(EntriesRpc, CommonStoreTakesValuesFromTheLogonHookOrSealedWithTheCard) {
  Start();
  Caller hook = system_.caller();
  uint64_t hh = Connect(system_, kLogonHookIdentifier);
  Caller c = nobody_.caller();
  uint64_t h = Connect(nobody_, kOrdinary);
  // The hook hands over a passphrase through the client handler.
  uint32_t r = 1;
  agent_->RunOnMain([&] {
    const std::string pw = "hook passphrase";
    r = agent_->handler().LogonNotification(0x4000, reinterpret_cast<const uint8_t*>(pw.data()),
                                            static_cast<uint32_t>(pw.size()), 0,
                                            agent_->queue()->hook_state().get());
  });
  ASSERT_EQ(r, CREDWARDEN_OK);

  const std::string refused =
      "0:error: credential store: not allowed to store to common when smart card encryption is "
      "not used";
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kCommon, "sealed"), CREDWARDEN_NOT_ALLOWED);
  EXPECT_EQ(TraceTexts(c, h).back(), refused);
  EXPECT_EQ(RpcAdd(c, h, "svc", "usr", kCommon | kPlain, "clear"), CREDWARDEN_NOT_ALLOWED)
      << "a clear value in the shared store only from the hook";
  EXPECT_EQ(TraceTexts(c, h).back(), refused);
  EXPECT_TRUE(RawValues("common").empty());

  EXPECT_EQ(RpcAdd(hook, hh, "svc", "usr", kCommon | kPlain, "clear"), CREDWARDEN_OK);
  EXPECT_EQ(RpcAdd(hook, hh, "svc", "usr", kCommon, "sealed"), CREDWARDEN_OK);
  Values values;
  EXPECT_EQ(RpcGet(c, h, "*", "*", kCommon | kPlain, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"clear"});
  EXPECT_EQ(RpcGet(c, h, "*", "*", kCommon, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"sealed"});

  // Plain values in the user's store: listed only with the plain bit, removed by their bytes.
  EXPECT_EQ(RpcAdd(c, h, "p", "u", kUser | kPlain, "p1"), CREDWARDEN_OK);
  EXPECT_EQ(RpcAdd(c, h, "p", "u", kUser, "s1"), CREDWARDEN_OK);
  EXPECT_EQ(RpcGet(c, h, "p", "u", kUser | kPlain, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"p1"});
  EXPECT_EQ(RpcGet(c, h, "p", "u", kUser, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"s1"});
  EXPECT_EQ(RpcRemove(c, h, "p", "u", kUser | kPlain, "s1"), CREDWARDEN_CREDSTORE_NOT_FOUND);
  EXPECT_EQ(RpcRemove(c, h, "p", "u", kUser | kPlain, "p1"), CREDWARDEN_OK);
  EXPECT_EQ(RpcGet(c, h, "p", "u", kUser | kPlain, &values), CREDWARDEN_CREDSTORE_NOT_FOUND);

  // Whatever holds a value, clear or sealed, is a file of the system's alone.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("\"VALUE\"") == std::string::npos) continue;
    EXPECT_EQ(std::filesystem::status(f.path()).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << f.path();
  }
}

TEST_F(EntriesRpc, ValuesSealedBeforeARestartOpenAfterIt) {
  Start();
  uint64_t h = Connect(nobody_, kOrdinary);
  EXPECT_EQ(RpcAdd(nobody_.caller(), h, "svc", "usr", kUser, "kept"), CREDWARDEN_OK);
  agent_.reset();
  provider_ = std::make_unique<TestProvider>();
  Start();
  nobody_.Drop();
  h = Connect(nobody_, kOrdinary);
  Values values;
  EXPECT_EQ(RpcGet(nobody_.caller(), h, "svc", "usr", kUser, &values), CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"kept"});
}

// ---- The entry functions and the passphrase change, as the main thread runs them ---------------

class Entries : public ::testing::Test {
 protected:
  void SetUp() override { SetTestCard(1024); }
  void TearDown() override {
    SetTestCard(0);
    SetRandomSourceForTesting(nullptr);
  }

  // How many values of nobody's store open with `passphrase`.
  size_t OpenWith(const std::string& passphrase, Values* values = nullptr) {
    auto hook = MakeHook(passphrase);
    Values got;
    GetEntries(provider_.get(), nobody_.get(), hook.get(), "*", "*", kUser, &got);
    if (values != nullptr) *values = got;
    return got.size();
  }

  testing_support::TempMachineRoot root_;
  platform::ScopedInteractiveUserForTesting console_{65534};
  TestProvider provider_;
  std::unique_ptr<ClientRecord> nobody_ = MakeClient(65534);
  std::unique_ptr<ClientRecord> hook_client_ = MakeClient(0, /*logon_hook=*/true);
};

TEST_F(Entries, ProviderNotStarted) {
  credwarden_provider bare{};
  bare.find = provider_.get()->find;
  bare.operations = provider_.get()->operations;
  Values values;
  EXPECT_EQ(GetEntries(&bare, nobody_.get(), nullptr, "s", "u", kUser, &values),
            CREDWARDEN_NOT_INITIALIZED);
  EXPECT_EQ(TraceOf(nobody_.get()),
            std::vector<std::string>{"2:error: Morvask Authentication Agent: not initialized"});
}

TEST_F(Entries, PassphrasePairWithoutItsNul) {
  auto hook = MakeHook("old");
  EXPECT_EQ(ChangePassphrase(provider_.get(), hook_client_.get(), hook.get(), "oldnew"),
            CREDWARDEN_INVALID_PARAMETER);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hook->passphrase)), "old");
}

TEST_F(Entries, ChangeReSealsOnlyPassphraseValues) {
  auto old_hook = MakeHook("old");
  ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), nullptr, "c1", "u", kUser, "card1"), 0u);
  ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), nullptr, "c2", "u", kUser, "card2"), 0u);
  Values card_raw = RawValues(kNobodyStore);

  // Only card values: nothing to re-seal.
  EXPECT_EQ(ChangePassphrase(provider_.get(), nobody_.get(), old_hook.get(),
                             std::string("old\0old", 7)),
            CREDWARDEN_ERROR);
  EXPECT_EQ(TraceOf(nobody_.get()).back(),
            "1:error: credential store: no entries where reencryped");
  nobody_->trace_clear(&nobody_->trace_head);

  ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), old_hook.get(), "p", "u", kUser, "soft"), 0u);
  EXPECT_EQ(ChangePassphrase(provider_.get(), nobody_.get(), old_hook.get(),
                             std::string("old\0new", 7)),
            CREDWARDEN_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(old_hook->passphrase)), "new");
  EXPECT_EQ(old_hook->state_value, GINA_KEY_PASSPHRASE);
  Values raw = RawValues(kNobodyStore);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], card_raw[0]);
  EXPECT_EQ(raw[1], card_raw[1]);
  Values values;
  EXPECT_EQ(OpenWith("new", &values), 1u);
  EXPECT_EQ(values, Values{"soft"});
  EXPECT_EQ(OpenWith("old"), 0u);
}

TEST_F(Entries, HookStartedChangeReSealsTheInteractiveUsersAndCommonValues) {
  auto hook = MakeHook("old");
  ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), hook.get(), "a", "u", kUser, "one"), 0u);
  ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), hook.get(), "b", "u", kUser, "two"), 0u);
  ASSERT_EQ(AddEntry(provider_.get(), hook_client_.get(), hook.get(), "c", "u", kCommon, "three"),
            0u);
  EXPECT_EQ(ChangePassphrase(provider_.get(), hook_client_.get(), hook.get(),
                             std::string("old\0new", 7)),
            CREDWARDEN_OK);
  EXPECT_EQ(OpenWith("new"), 2u);
  auto fresh = MakeHook("new");
  Values values;
  EXPECT_EQ(GetEntries(provider_.get(), nobody_.get(), fresh.get(), "*", "*", kCommon, &values),
            CREDWARDEN_OK);
  EXPECT_EQ(values, Values{"three"});
}

TEST_F(Entries, AValueThatFailsToReSealIsLeftAndTheWalkGoesOn) {
  auto hook = MakeHook("old");
  for (const char* v : {"one", "two", "three"})
    ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), hook.get(), v, "u", kUser, v), 0u);
  // The second seal of the walk finds no random bytes.
  std::atomic<int> seeds{0};
  SetRandomSourceForTesting([&](uint8_t* out, size_t n) {
    if (n == 512 && ++seeds == 2) return false;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seeds);
    return true;
  });
  EXPECT_EQ(ChangePassphrase(provider_.get(), nobody_.get(), hook.get(),
                             std::string("old\0new", 7)),
            CREDWARDEN_CRYPTO_ERROR);
  SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(TraceOf(nobody_.get()).back(), "9:error: credential store: error changing passphrase");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hook->passphrase)), "new")
      << "values are already under the new passphrase";
  Values values;
  EXPECT_EQ(OpenWith("new", &values), 2u);
  EXPECT_EQ(values, (Values{"one", "three"}));
  EXPECT_EQ(OpenWith("old", &values), 1u);
  EXPECT_EQ(values, Values{"two"});
}

TEST_F(Entries, KilledDuringTheWalkEveryValueOpensWithOneOfThePassphrases) {
  auto hook = MakeHook("old");
  const Values all = {"v1", "v2", "v3", "v4", "v5"};
  for (const std::string& v : all)
    ASSERT_EQ(AddEntry(provider_.get(), nobody_.get(), hook.get(), v, "u", kUser, v), 0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    int seeds = 0;
    SetRandomSourceForTesting([&](uint8_t* out, size_t n) {
      if (n == 512 && ++seeds == 3) {
        // Two values are re-sealed; the third is being sealed when the parent kills us.
        (void)!::write(fds[1], "k", 1);
        for (;;) ::pause();
      }
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i + seeds);
      return true;
    });
    ChangePassphrase(provider_.get(), nobody_.get(), hook.get(), std::string("old\0new", 7));
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);

  Values with_new, with_old;
  EXPECT_EQ(OpenWith("new", &with_new), 2u);
  EXPECT_EQ(OpenWith("old", &with_old), 3u);
  Values opened = with_new;
  opened.insert(opened.end(), with_old.begin(), with_old.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, all);
}

}  // namespace
}  // namespace credwarden::testing
