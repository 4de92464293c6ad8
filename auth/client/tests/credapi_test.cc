// credapi against the real credwarden (a process under the test's machine root, with a small test
// provider): the export list and record layout, every export's null-handle rule, the texts, the
// buffer lists and connection sharing within one process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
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
  // A stale handle fails in the RPC layer.
  EXPECT_EQ(CREDWARDEN_GetStatus(h, &status), CREDWARDEN_INTERNAL_ERROR);
  EXPECT_EQ(std::string(CREDWARDEN_ErrorToString(0, 0)).rfind("RPC: ", 0), 0u);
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

}  // namespace
