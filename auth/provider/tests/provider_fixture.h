// Test support for tokenprov as the agent loads it: the plug-in in the agent harness with the
// agent's own host services and main loop, the PKCS#11 test module and its variants over SoftHSM2
// tokens of the test's own, a token with an RSA key, and calls of the operations as the agent makes
// them.
#ifndef AUTH_PROVIDER_TESTS_PROVIDER_FIXTURE_H_
#define AUTH_PROVIDER_TESTS_PROVIDER_FIXTURE_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/host_services.h"
#include "auth/agent/settings.h"
#include "auth/agent/tests/agent_harness.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_key_context.h"
#include "platform/loader/loader.h"
#include "suite/lib/certkit/certkit.h"
#include "platform/registry/registry.h"
#include "tests/pkcs11mod/softhsm_token.h"
#include "tests/support/exports.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace tokenprov_testing {


using credwarden::testing::AgentHarness;
using testing_support::P11Module;

inline constexpr char kKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Tokenprov";
inline constexpr char kOid[] = "1.3.6.1.4.1.7392.11.1.24.30.25";
inline constexpr uint32_t kPresentBit = 0x02;
inline constexpr uint32_t kRemovedBit = 0x04;

inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log;
inline void CaptureLog(int level, const char* text) {
  {
    std::lock_guard<std::mutex> hold(g_log_mutex);
    g_log.push_back(text);
  }
  credwarden::HostServices()->host_log(level, text);
}
inline bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  for (const auto& l : g_log)
    if (l == line) return true;
  return false;
}

inline std::string ModulePath(const std::string& name) {
  return std::string(P11TEST_DIR) + "/" + name + ".so";
}

inline const char* const kModules[] = {"p11test", "p11test_nowait", "p11test_nogenerate",
                                "p11test_nocreate", "p11test_waitunsupported"};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tokens_.AddToken("card-a", "1234"));
    {
      std::lock_guard<std::mutex> hold(g_log_mutex);
      g_log.clear();
    }
    for (const char* m : kModules) {
      modules_[m] = std::make_unique<P11Module>(ModulePath(m));
      ASSERT_TRUE(modules_[m]->ok());
      modules_[m]->Reset();
    }
    services_ = *credwarden::HostServices();
    services_.host_log = CaptureLog;
    credwarden::ResetSettings();
    library_ = platform::LoadLibrary("tokenprov.dll");
    ASSERT_NE(library_, nullptr) << platform::LastLoaderErrorText();
    initialize_ = reinterpret_cast<credwarden_initialize_provider_fn>(
        platform::GetProcAddress(library_, "InitializeProvider"));
    load_ = reinterpret_cast<credwarden_load_provider_fn>(
        platform::GetProcAddress(library_, "LoadProviderPlugin"));
    ASSERT_TRUE(initialize_ && load_);
    ASSERT_TRUE(agent_.started());
  }
  void TearDown() override {
    Unload();
    if (library_) platform::FreeLibrary(library_);
  }

  void SetPolicy(const std::string& value, const char* cache_pin = nullptr) {
    agent_.RunOnMain([&] {
      credwarden::RereadSettings(
          {[&](const char* oid) -> std::optional<std::string> {
             if (std::string(oid) == kOid) return value;
             if (cache_pin && std::string(oid) == "1.3.6.1.4.1.7392.11.1.24.30.22") return cache_pin;
             return std::nullopt;
           },
           [](const char*, const std::string&) { return true; }});
    });
  }
  void Load() {
    agent_.RunOnMain([&] {
      ASSERT_EQ(initialize_(&services_), 1);
      provider_ = load_(&token_state_);
    });
    ASSERT_NE(provider_, nullptr);
  }
  void Unload() {
    if (!provider_) return;
    agent_.RunOnMain([&] { provider_->unload(provider_); });
    provider_ = nullptr;
  }
  // Which of the test modules has been initialised since the last reset.
  std::string Initialised() {
    std::string which;
    for (const char* m : kModules)
      if (modules_[m]->Calls("C_Initialize") > 0) which += (which.empty() ? "" : ",") + std::string(m);
    return which;
  }
  void ResetModules() {
    for (const char* m : kModules) modules_[m]->Reset();
  }
  std::string Reg(const char* name) {
    return platform::registry::GetString(platform::HKEY_LOCAL_MACHINE, kKey, name).value_or("<none>");
  }
  uint32_t Usage() {
    uint32_t usage = 0;
    agent_.RunOnMain([&] {
      EXPECT_EQ(credwarden::CallProviderFunction("credwarden_getusage", provider_, nullptr,
                                                 reinterpret_cast<uintptr_t>(&usage)),
                CREDWARDEN_OK);
    });
    return usage;
  }

  testing_support::TempMachineRoot root_;
  testing_support::SoftHsmTokens tokens_{root_.path()};
  std::map<std::string, std::unique_ptr<P11Module>> modules_;
  AgentHarness agent_;
  credwarden_host_services services_{};
  credwarden_token_state token_state_{};
  platform::HMODULE library_ = nullptr;
  credwarden_initialize_provider_fn initialize_ = nullptr;
  credwarden_load_provider_fn load_ = nullptr;
  credwarden_provider* provider_ = nullptr;
};

// A token with an RSA key of KeyBits() (encrypt and verify on its public half) behind the test
// module.
class SlotTest : public ProviderTest {
 protected:
  virtual CK_ULONG KeyBits() const { return 1024; }
  void SetUp() override {
    ProviderTest::SetUp();
    P11Module& m = *modules_["p11test"];
    ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
    slot_ = m.SlotOfLabel("card-a");
    ASSERT_NE(slot_, 0u);
    CK_SESSION_HANDLE session = m.OpenUserSession(slot_, "1234");
    ASSERT_NE(session, 0u);
    ASSERT_NE(m.GenerateRsa(session, KeyBits(), {0x01}, "key one"), 0u);
    m.Fn<CK_C_Finalize>("C_Finalize")(nullptr);
    m.Reset();
    SetPolicy("p11test.dll");
  }
  uint32_t Provide(const char* pin, CK_SLOT_ID slot = 0) {
    uint32_t rv = 0;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction("credwarden_provide_pincode", provider_, nullptr, 0,
                                            slot ? slot : slot_, reinterpret_cast<uintptr_t>(pin));
    });
    return rv;
  }
  uint32_t Status(gina_hook_state* hook = nullptr) {
    uint32_t status = 0xFFFFFFFF;
    agent_.RunOnMain([&] {
      EXPECT_EQ(credwarden::CallProviderFunction("credwarden_getstatus", provider_, nullptr,
                                                 reinterpret_cast<uintptr_t>(hook),
                                                 reinterpret_cast<uintptr_t>(&status)),
                0u);
    });
    return status;
  }
  CK_SLOT_ID slot_ = 0;
};

class KeyTest : public SlotTest {
 protected:
  // The operation as the agent calls it, on its main thread.
  uint32_t Call(const char* name, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0,
                uintptr_t a4 = 0, uintptr_t a5 = 0, uintptr_t a6 = 0, uintptr_t a7 = 0,
                uintptr_t a8 = 0) {
    uint32_t rv = 0;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction(name, provider_, &client_, a1, a2, a3, a4, a5, a6, a7,
                                            a8);
    });
    return rv;
  }
  void LogIn() {
    agent_.RunOnMain([&] {
      ASSERT_EQ(credwarden::CallProviderFunction("credwarden_provide_pincode", provider_, &client_,
                                                 0, slot_, reinterpret_cast<uintptr_t>("1234")),
                0u);
    });
  }
  credwarden_key_context* Context(uint32_t usage) {
    credwarden_key_context* c = nullptr;
    EXPECT_EQ(Call("credwarden_get_key_context", 0, usage, 0, reinterpret_cast<uintptr_t>(&c)), 0u);
    return c;
  }
  uint32_t Sign(credwarden_key_context* c, size_t length, std::vector<uint8_t>* signature) {
    std::vector<uint8_t> data(length, 0x5A);
    uint8_t* out = nullptr;
    uint32_t out_length = 0;
    const uint32_t rv = Call("credwarden_sign", reinterpret_cast<uintptr_t>(c),
                             reinterpret_cast<uintptr_t>(data.data()), length,
                             reinterpret_cast<uintptr_t>(&out), reinterpret_cast<uintptr_t>(&out_length));
    if (out) {
      if (signature) signature->assign(out, out + out_length);
      free(out);
    }
    return rv;
  }
  uint32_t Verify(credwarden_key_context* c, size_t length, const std::vector<uint8_t>& signature) {
    std::vector<uint8_t> data(length, 0x5A);
    return Call("credwarden_verify", reinterpret_cast<uintptr_t>(c),
                reinterpret_cast<uintptr_t>(data.data()), length,
                reinterpret_cast<uintptr_t>(signature.data()), signature.size());
  }
  // Bytes through credwarden_encrypt with `c` (usage 0 encrypts, the others decrypt).
  uint32_t Crypt(credwarden_key_context* c, const std::vector<uint8_t>& in,
                 std::vector<uint8_t>* out) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    const uint32_t rv = Call("credwarden_encrypt", reinterpret_cast<uintptr_t>(c),
                             reinterpret_cast<uintptr_t>(in.data()), in.size(),
                             reinterpret_cast<uintptr_t>(&bytes),
                             reinterpret_cast<uintptr_t>(&length));
    out->clear();
    if (bytes) out->assign(bytes, bytes + length);
    free(bytes);
    return rv;
  }
  // A 1024-bit key pair for key uses 0x12 on the client's slot, under `label` with identifier `id`
  // and an empty subject, made through the agent's own call with its eight arguments; the pair's
  // context in `*made`.
  uint32_t GenerateKeys(const char* label, std::vector<uint8_t> id, credwarden_key_context** made) {
    uint8_t subject_bytes[] = {0x30, 0x00};
    credwarden_buffer id_buffer{static_cast<uint32_t>(id.size()), id.data(), nullptr};
    credwarden_buffer subject{sizeof subject_bytes, subject_bytes, nullptr};
    return Call("credwarden_generate_keys", 0, 1024, 0x12, 0,
                reinterpret_cast<uintptr_t>(&subject), reinterpret_cast<uintptr_t>(label),
                reinterpret_cast<uintptr_t>(&id_buffer), reinterpret_cast<uintptr_t>(made));
  }
  credwarden_client client_{};
};

// A self-signed certificate for the tests' certificate objects.
inline std::vector<uint8_t> MakeCertificate(long serial) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const char* entry : {"O=Test Org", "CN=Test CA"}) {
    const std::string text(entry);
    const size_t equals = text.find('=');
    X509_NAME_add_entry_by_txt(name, text.substr(0, equals).c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(entry + equals + 1), -1, -1,
                               0);
  }
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}


}  // namespace tokenprov_testing

#endif  // AUTH_PROVIDER_TESTS_PROVIDER_FIXTURE_H_
