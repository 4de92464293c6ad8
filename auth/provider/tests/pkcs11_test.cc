// The PKCS#11 binding against the test module over SoftHSM2: the module variants, the slot-event
// emulation and the names of return values; and the test module's own reader behaviour.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/provider/sc_pkcs11.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace {

using testing_support::P11Module;
using testing_support::SoftHsmTokens;
using testing_support::TempMachineRoot;

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void CaptureLog(int, const char* text) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log.push_back(text);
}

bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  for (const auto& l : g_log)
    if (l == line) return true;
  return false;
}

std::string ModulePath(const std::string& name) { return std::string(P11TEST_DIR) + "/" + name + ".so"; }

class Pkcs11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_log_mutex);
      g_log.clear();
    }
    ASSERT_TRUE(tokens_.AddToken("card-a", "1234"));
  }
  TempMachineRoot root_;
  SoftHsmTokens tokens_{root_.path()};
};

struct Variant {
  const char* module;
  int bound;
  bool emulated;
  const char* logged;  // a line the binding must log, or nullptr
};

TEST_F(Pkcs11Test, ModuleVariantsBindAsTheirFunctionsAllow) {
  const Variant cases[] = {
      {"p11test", 1, false, nullptr},
      {"p11test_nowait", 1, true, "could not load function TC_WaitForSlotEvent, using wrapper"},
      {"p11test_nologout", 0, false, "could not load function TC_Logout"},
      {"p11test_nogenerate", 1, false, "could not load function C_GenerateKeyPair"},
      {"p11test_nocreate", 1, false, "could not load function C_CreateObject"},
      {"p11test_absent", 0, false, "could not load p11test_absent.dll"},
  };
  for (const Variant& c : cases) {
    SCOPED_TRACE(c.module);
    {
      std::lock_guard<std::mutex> hold(g_log_mutex);
      g_log.clear();
    }
    const std::string name = std::string(c.module) + ".dll";
    EXPECT_EQ(tokenprov::bind_pkcs11_module(name.c_str(), CaptureLog), c.bound);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    }
    EXPECT_EQ(tokenprov::pkcs11_emulated_wait(), c.emulated);
    if (c.bound) {
      EXPECT_NE(tokenprov::g_pkcs11.C_Login, nullptr);
      EXPECT_NE(tokenprov::g_pkcs11.C_WaitForSlotEvent, nullptr);
      P11Module module(ModulePath(c.module));
      ASSERT_TRUE(module.ok());
      // The binding's test round trip reached the module once each way.
      EXPECT_EQ(module.Calls("C_Initialize"), 1u);
      EXPECT_EQ(module.Calls("C_Finalize"), 1u);
      module.Reset();
    } else {
      EXPECT_EQ(tokenprov::g_pkcs11.C_Initialize, nullptr);
      EXPECT_EQ(tokenprov::g_pkcs11.C_Login, nullptr);
    }
  }
}

// A module lacking a required function is not used at all: none of its functions is called.
TEST_F(Pkcs11Test, IncompleteModuleIsNeverCalled) {
  P11Module module(ModulePath("p11test_nologout"));
  ASSERT_TRUE(module.ok());
  module.Reset();
  EXPECT_EQ(tokenprov::bind_pkcs11_module("p11test_nologout.dll", CaptureLog), 0);
  EXPECT_EQ(module.Calls("C_Initialize"), 0u);
  EXPECT_EQ(module.Calls("C_Finalize"), 0u);
}

// The policy's text reaches the loader as a plain name only: a path is refused, whatever folder
// it names and whether or not the module is there.
TEST_F(Pkcs11Test, NameWithPathIsNotLoaded) {
  const std::string path = ModulePath("p11test");
  for (const std::string& name : {path, std::string("..\\pkcs11mod\\p11test.dll"),
                                  std::string("sub/p11test.dll")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tokenprov::bind_pkcs11_module(name.c_str(), CaptureLog), 0);
    EXPECT_TRUE(Logged("could not load " + name));
  }
}

TEST_F(Pkcs11Test, OptionalFunctionsMissingLeaveOnlyTheirPointerEmpty) {
  ASSERT_EQ(tokenprov::bind_pkcs11_module("p11test_nogenerate.dll", CaptureLog), 1);
  EXPECT_EQ(tokenprov::g_pkcs11.C_GenerateKeyPair, nullptr);
  EXPECT_NE(tokenprov::g_pkcs11.C_CreateObject, nullptr);
  ASSERT_EQ(tokenprov::bind_pkcs11_module("p11test_nocreate.dll", CaptureLog), 1);
  EXPECT_NE(tokenprov::g_pkcs11.C_GenerateKeyPair, nullptr);
  EXPECT_EQ(tokenprov::g_pkcs11.C_CreateObject, nullptr);
}

// The emulation, through the whole life of the library in this process (its state is never
// reset): the first poll tells nothing, a present card is told by the next one, removal and
// insertion are told once each, and finalising releases a blocking wait with no slot.
TEST_F(Pkcs11Test, EmulatedWaitTellsInsertionAndRemovalOnce) {
  ASSERT_EQ(tokenprov::bind_pkcs11_module("p11test_nowait.dll", CaptureLog), 1);
  ASSERT_TRUE(tokenprov::pkcs11_emulated_wait());
  P11Module module(ModulePath("p11test_nowait"));
  auto& f = tokenprov::g_pkcs11;
  ASSERT_EQ(f.C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0xFFFFFFFEu) << "the first poll never tells";
  EXPECT_EQ(f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u) << "a card present at start is told by the second poll";
  EXPECT_EQ(f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0xFFFFFFFEu);

  ASSERT_EQ(module.SetPresent(1, false), 0);
  EXPECT_EQ(f.C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u) << "removal";
  EXPECT_EQ(f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0xFFFFFFFEu);
  ASSERT_EQ(module.SetPresent(1, true), 0);
  EXPECT_EQ(f.C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 1u) << "insertion";

  CK_SLOT_ID released = 0;
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread waiter([&] { rv = f.C_WaitForSlotEvent(0, &released, nullptr); });
  // Let the waiter poll at least once before the module goes away.
  module.Reset();
  testing_support::PollUntil([&] { return module.Calls("C_GetSlotList") >= 2; });
  EXPECT_EQ(f.C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(released, 0xFFFFFFFEu);
}

TEST(Pkcs11Names, ReturnValuesAreNamedWithinTheStandardList) {
  const struct {
    CK_RV rv;
    const char* name;
  } cases[] = {
      {CKR_OK, "UNKNOWN"},
      {CKR_CANCEL, "UNKNOWN"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_ATTRIBUTE_READ_ONLY, "UNKNOWN"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
      {0x1A2, "UNKNOWN"},
      {CKR_VENDOR_DEFINED, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_STREQ(tokenprov::pkcs11_return_name(c.rv), c.name) << c.rv;
  EXPECT_EQ(tokenprov::pkcs11_reason(CKR_PIN_INCORRECT), ",rv = 160, reason : CKR_PIN_INCORRECT");
}

// The test module behaves as a reader: small slot ids over initialised tokens only, hardware and
// removable flags, removal closes sessions, a blocking wait ended by C_Finalize, injected log-ins.
TEST_F(Pkcs11Test, TestModuleActsAsAReader) {
  ASSERT_TRUE(tokens_.AddToken("card-b", "5678"));
  P11Module m(ModulePath("p11test"));
  ASSERT_TRUE(m.ok());
  m.Reset();
  ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  ASSERT_EQ(m.Fn<CK_C_GetSlotList>("C_GetSlotList")(CK_FALSE, slots, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(slots[0], 1u);
  EXPECT_EQ(slots[1], 2u);
  CK_SLOT_INFO info;
  ASSERT_EQ(m.Fn<CK_C_GetSlotInfo>("C_GetSlotInfo")(1, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);

  const CK_SLOT_ID b = m.SlotOfLabel("card-b");
  ASSERT_NE(b, 0u);
  CK_SESSION_HANDLE session = m.OpenUserSession(b, "5678");
  ASSERT_NE(session, 0u);
  ASSERT_EQ(m.SetPresent(static_cast<uint32_t>(b), false), 0);
  CK_SESSION_INFO session_info;
  auto get_session = m.Fn<CK_C_GetSessionInfo>("C_GetSessionInfo");
  ASSERT_NE(get_session, nullptr);
  EXPECT_NE(get_session(session, &session_info), CKR_OK);
  CK_TOKEN_INFO token;
  EXPECT_EQ(m.Fn<CK_C_GetTokenInfo>("C_GetTokenInfo")(b, &token), CKR_TOKEN_NOT_PRESENT);
  n = 8;
  ASSERT_EQ(m.Fn<CK_C_GetSlotList>("C_GetSlotList")(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID event = 0;
  auto wait = m.Fn<CK_C_WaitForSlotEvent>("C_WaitForSlotEvent");
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(event, b);
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

  m.InjectLogin(CKR_PIN_EXPIRED, 1);
  const CK_SLOT_ID a = m.SlotOfLabel("card-a");
  EXPECT_EQ(m.OpenUserSession(a, "1234"), 0u) << "the injected result answers the first log-in";
  EXPECT_NE(m.OpenUserSession(a, "1234"), 0u);
  m.SetLockout(2);
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(m.Fn<CK_C_OpenSession>("C_OpenSession")(a, CKF_SERIAL_SESSION, nullptr, nullptr, &s2),
            CKR_OK);
  auto login = m.Fn<CK_C_Login>("C_Login");
  auto logout = m.Fn<CK_C_Logout>("C_Logout");
  logout(s2);
  CK_UTF8CHAR wrong[] = {'0', '0', '0', '0'};
  CK_UTF8CHAR right[] = {'1', '2', '3', '4'};
  EXPECT_EQ(login(s2, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s2, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s2, CKU_USER, right, 4), CKR_PIN_LOCKED);
  EXPECT_GE(m.Calls("C_Login"), 5u);

  CK_RV rv = CKR_OK;
  std::thread waiter([&] { rv = wait(0, &event, nullptr); });
  testing_support::PollUntil([&] { return m.Calls("C_WaitForSlotEvent") >= 3; });
  EXPECT_EQ(m.Fn<CK_C_Finalize>("C_Finalize")(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  m.Reset();
}

}  // namespace
