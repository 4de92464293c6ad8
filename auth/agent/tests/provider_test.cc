// Provider loading: the choice among "ProviderPlugins", the entry points' order, the agent
// functions after the provider's own, and the agent as a process with and without a provider.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/agent_log.h"
#include "auth/agent/credwarden_entries.h"
#include "auth/agent/host_services.h"
#include "auth/agent/provider_loader.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

namespace reg = platform::registry;

constexpr char kAgentKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent";

void SetProviderPlugins(const std::string& value) {
  reg::SetString(platform::HKEY_LOCAL_MACHINE, kAgentKey, "ProviderPlugins", value);
}

class ProviderLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVASK_LIBRARY_PATH", TEST_PROVIDER_DIR, 1);
    SetLogCaptureForTesting([this](uint32_t, const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex_);
      log_ += text + "\n";
    });
  }
  void TearDown() override {
    SetLogCaptureForTesting(nullptr);
    if (provider_ != nullptr && provider_->unload != nullptr) provider_->unload(provider_);
  }
  std::string log() {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
  }

  testing_support::TempMachineRoot root_;
  credwarden_token_state token_state_{};
  credwarden_provider* provider_ = nullptr;
  std::mutex mutex_;
  std::string log_;
};

TEST_F(ProviderLoading, WithoutTheValueTheDefaultProviderIsTried) {
  EXPECT_EQ(LoadProviderList(&token_state_), nullptr);
  EXPECT_NE(log().find("could not locate tokenprov provider: error: "), std::string::npos) << log();
}

TEST_F(ProviderLoading, AMissingNameThenAWorkingOne) {
  SetProviderPlugins("nosuchprov,cwtestprov");
  provider_ = LoadProviderList(&token_state_);
  ASSERT_NE(provider_, nullptr) << log();
  EXPECT_STREQ(provider_->name, "cwtestprov");
  EXPECT_EQ(provider_->token_state, &token_state_);
  const std::string text = log();
  EXPECT_NE(text.find("could not locate nosuchprov provider: error: "), std::string::npos) << text;
  EXPECT_LT(text.find("test provider initialized"),
            text.find("provider plugin cwtestprov loaded and taken into use"));
}

TEST_F(ProviderLoading, LibrariesWithoutAnEntryPointOrRecordAreSkipped) {
  SetProviderPlugins("cwtestprov_noinit,cwtestprov_norecord,cwtestprov,nosuchprov");
  provider_ = LoadProviderList(&token_state_);
  ASSERT_NE(provider_, nullptr) << log();
  const std::string text = log();
  EXPECT_NE(text.find("could not load function InitializeProvider from provider"),
            std::string::npos) << text;
  // The first that yields a record is taken; the rest are not tried.
  EXPECT_EQ(text.find("could not locate nosuchprov"), std::string::npos) << text;
}

TEST_F(ProviderLoading, NothingLoadableYieldsNone) {
  SetProviderPlugins("nosuchprov,cwtestprov_norecord");
  EXPECT_EQ(LoadProviderList(&token_state_), nullptr);
}

TEST_F(ProviderLoading, AgentFunctionsFollowTheProvidersOwn) {
  SetProviderPlugins("cwtestprov");
  provider_ = LoadProviderList(&token_state_);
  ASSERT_NE(provider_, nullptr) << log();
  // The provider's own "credwarden_get_entries" is found first.
  const char* service = "override";
  EXPECT_EQ(CallProviderFunction("credwarden_get_entries", provider_, nullptr, 0,
                                 reinterpret_cast<uintptr_t>(service)),
            77u);
  EXPECT_EQ(CallProviderFunction("test_ping", provider_, nullptr) >= 100u, true);
  const char* agent_only[] = {"credwarden_add_entry", "credwarden_remove_entry",
                              "credwarden_change_passphrase", "credwarden_get_soft_key_context",
                              "credwarden_soft_encrypt_data", "credwarden_soft_decrypt_data"};
  for (const char* name : agent_only) {
    credwarden_function_entry* e = FindOperation(provider_, name);
    ASSERT_NE(e, nullptr) << name;
    bool from_table = false;
    for (auto* t = kCredwardenAgentFunctions; t->name != nullptr; ++t)
      from_table = from_table || t->function == e->function;
    EXPECT_TRUE(from_table) << name;
  }
  EXPECT_EQ(CallProviderFunction("no_such_operation", provider_, nullptr), 1u);
}

TEST_F(ProviderLoading, AFailedAppendFailsTheLoad) {
  credwarden_provider record{};
  EXPECT_FALSE(RegisterAgentFunctions(&record));  // no list: host_list_add answers 0
}

// ---- credwarden as a process -----------------------------------------------------------------

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

pid_t SpawnAgent(const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string libraries =
        std::string(TEST_PROVIDER_DIR) + ":" + LANGLIB_DIR + ":" + CERTKIT_DIR + ":" + CRYPTOLIB_DIR;
    ::setenv("MORVASK_LIBRARY_PATH", libraries.c_str(), 1);
    ::setenv("MORVASK_INTERACTIVE_USER", "0", 1);
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    ::execl(CREDWARDEN_PATH, CREDWARDEN_PATH, "-debug", "-G", "7", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void GiveAReasonToRun() {
  reg::SetString(platform::HKEY_LOCAL_MACHINE, std::string(kAgentKey) + "\\Dependencies", "test",
                 "1");
}

TEST(CredwardenProviderProcess, WithoutAProviderTheAgentStops) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  SetProviderPlugins("nosuchprov");
  const std::string log = root.path() + "/agent.log";
  EXPECT_EQ(Wait(SpawnAgent(log)), 0);
  const std::string text = Read(log);
  EXPECT_NE(text.find("error loading provider"), std::string::npos) << text;
  EXPECT_NE(text.find("error initializing provider, credwarden will now shutdown"),
            std::string::npos) << text;
}

TEST(CredwardenProviderProcess, ATestProviderServesAndIsUnloadedAtShutDown) {
  testing_support::TempMachineRoot root;
  GiveAReasonToRun();
  SetProviderPlugins("nosuchprov,cwtestprov");
  const std::string log = root.path() + "/agent.log";
  pid_t agent = SpawnAgent(log);
  ASSERT_TRUE(testing_support::PollUntil([] {
    struct stat st;
    return ::stat(platform::lrpc::EndpointPath(kEndpoint).c_str(), &st) == 0;
  })) << Read(log);
  platform::ScopedInteractiveUserForTesting console(0);
  Caller c = LocalCaller();
  // The RPC server listens before the provider layer is up, and answers 2 until then.
  InitResult init;
  ASSERT_TRUE(testing_support::PollUntil([&] {
    init = Initialize(c, "1.3.6.1.4.1.7392.80");
    return init.result == CREDWARDEN_OK;
  })) << Read(log);
  EXPECT_EQ(Uninitialize(c, init.handle), CREDWARDEN_OK);
  ASSERT_EQ(::kill(agent, SIGINT), 0);
  EXPECT_EQ(Wait(agent), 0);
  const std::string text = Read(log);
  EXPECT_NE(text.find("provider plugin cwtestprov loaded and taken into use"), std::string::npos)
      << text;
  EXPECT_NE(text.find("test provider unloaded"), std::string::npos) << text;
}

}  // namespace
}  // namespace credwarden::testing
