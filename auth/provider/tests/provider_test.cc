// tokenprov as the agent loads it: its exports, the record, the module choice between the policy
// value and the registry values, the start with its retry, and the unload. The plug-in runs in the
// agent harness with the agent's own host services and main loop; the PKCS#11 modules are the
// test module and its variants over SoftHSM2 tokens of the test's own.
#include <atomic>
#include <thread>

#include "platform/ui/inspect.h"
#include "auth/agent/error_trace.h"
#include "auth/provider/tests/provider_fixture.h"

namespace {

using namespace tokenprov_testing;

TEST(TokenprovExports, ExactlyTheTwoEntryPoints) {
  EXPECT_EQ(testing_support::ExportedSymbols(TOKENPROV_PATH),
            (std::set<std::string>{"InitializeProvider", "LoadProviderPlugin"}));
}

TEST_F(ProviderTest, RecordNamesItselfAndFindsOperationsByExactName) {
  Load();
  EXPECT_STREQ(provider_->name, "credwarden_provider_default");
  EXPECT_EQ(provider_->token_state, &token_state_);
  EXPECT_EQ(provider_->credential_store, nullptr);
  EXPECT_TRUE(Logged("default provider initialized"));
  agent_.RunOnMain([&] {
    ASSERT_NE(provider_->find(provider_, "credwarden_getusage"), nullptr);
    EXPECT_EQ(provider_->find(provider_, "CREDWARDEN_GETUSAGE"), nullptr);
    EXPECT_EQ(provider_->find(provider_, "credwarden_decrypt"), nullptr);
    EXPECT_EQ(credwarden::CallProviderFunction("credwarden_register_event", provider_, nullptr),
              CREDWARDEN_OK);
  });
  Unload();
  EXPECT_TRUE(Logged("unloading default provider..."));
}

struct ChoiceCase {
  const char* name;
  const char* module_value;  // registry "pkcs#11" before, or nullptr
  const char* cached_value;  // registry "pkcs#11_cached" before, or nullptr
  const char* policy;        // "" for none
  const char* loaded;        // the test module initialised, "" for none
  const char* module_after;
  const char* cached_after;
};

TEST_F(ProviderTest, ModuleChoiceTable) {
  const ChoiceCase cases[] = {
      {"nothing set: the default module", nullptr, nullptr, "", "", "<none>", "<none>"},
      {"policy only", nullptr, nullptr, "p11test.dll", "p11test", "<none>", "p11test.dll"},
      {"local module kept when the policy is first seen", "p11test_nocreate.dll", nullptr,
       "p11test.dll", "p11test_nocreate", "p11test_nocreate.dll", "p11test.dll"},
      {"changed policy rewrites both", "p11test_nocreate.dll", "p11test.dll",
       "p11test_nogenerate.dll", "p11test_nogenerate", "p11test_nogenerate.dll",
       "p11test_nogenerate.dll"},
      {"unchanged policy (other case) keeps the local module", "p11test_nocreate.dll",
       "P11TEST.DLL", "p11test.dll", "p11test_nocreate", "p11test_nocreate.dll", "P11TEST.DLL"},
      {"registry default name in upper case yields to the policy", "ID2CBOX.DLL", "p11test.dll",
       "p11test.dll", "p11test", "ID2CBOX.DLL", "p11test.dll"},
      {"no policy: the local module", "p11test_nowait.dll", nullptr, "", "p11test_nowait",
       "p11test_nowait.dll", "<none>"},
      {"a policy path is not followed nor stored", nullptr, nullptr, "/tmp/p11test.so", "",
       "<none>", "<none>"},
      {"a registry path is not followed", "..\\x\\p11test.dll", nullptr, "p11test_nocreate.dll",
       "p11test_nocreate", "..\\x\\p11test.dll", "p11test_nocreate.dll"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::registry::DeleteTree(platform::HKEY_LOCAL_MACHINE, kKey);
    if (c.module_value)
      platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kKey, "pkcs#11", c.module_value);
    if (c.cached_value)
      platform::registry::SetString(platform::HKEY_LOCAL_MACHINE, kKey, "pkcs#11_cached", c.cached_value);
    credwarden::ResetSettings();
    SetPolicy(c.policy);
    ResetModules();
    Load();
    EXPECT_EQ(Initialised(), c.loaded);
    EXPECT_EQ(Reg("pkcs#11"), c.module_after);
    EXPECT_EQ(Reg("pkcs#11_cached"), c.cached_after);
    EXPECT_EQ(Usage(), std::string(c.loaded).empty() ? 0u : 4u);
    if (std::string(c.loaded).empty()) {
      EXPECT_TRUE(Logged(
          "could not load pkcs#11 smartcard library, smartcard support will not be available"));
    }
    Unload();
  }
}

// A policy change reaches the plug-in through its setting callback: the same module (another
// case) leaves the smart-card side alone; another module stops it and starts the new one.
TEST_F(ProviderTest, PolicyChangeSwitchesModules) {
  SetPolicy("p11test.dll");
  Load();
  EXPECT_EQ(Initialised(), "p11test");
  const uint32_t finalized = modules_["p11test"]->Calls("C_Finalize");
  SetPolicy("P11TEST.dll");
  EXPECT_EQ(modules_["p11test"]->Calls("C_Finalize"), finalized) << "left untouched";
  SetPolicy("p11test_nocreate.dll");
  EXPECT_GT(modules_["p11test"]->Calls("C_Finalize"), finalized) << "old side stopped";
  EXPECT_GT(modules_["p11test_nocreate"]->Calls("C_Initialize"), 0u);
  EXPECT_EQ(Reg("pkcs#11"), "p11test_nocreate.dll");
  EXPECT_EQ(Usage(), 4u);
}

// A module that cannot be initialised is retried every two seconds until it can; a retry still
// pending at unload is cancelled and never runs on the released state.
TEST_F(ProviderTest, StartRetriesAndUnloadCancelsTheRetry) {
  const std::string good = std::getenv("SOFTHSM2_CONF");
  const std::string bad = root_.path() + "/missing.conf";
  setenv("SOFTHSM2_CONF", bad.c_str(), 1);
  SetPolicy("p11test.dll");
  Load();
  EXPECT_TRUE(Logged("could not initialize smartcard, retrying..."));
  setenv("SOFTHSM2_CONF", good.c_str(), 1);
  // The retry starts the side: the slot thread initialises the module and waits for events.
  EXPECT_TRUE(testing_support::PollUntil(
      [&] { return modules_["p11test"]->Calls("C_WaitForSlotEvent") > 0; },
      std::chrono::milliseconds(20)));
  Unload();

  setenv("SOFTHSM2_CONF", bad.c_str(), 1);
  Load();
  Unload();  // the retry is pending here
  setenv("SOFTHSM2_CONF", good.c_str(), 1);
  const uint32_t before = modules_["p11test"]->Calls("C_Initialize");
  // A marker timeout registered after the cancelled retry, and due later, has run: the retry
  // would have run before it.
  std::atomic<bool> marker{false};
  agent_.RunOnMain([&] {
    credwarden::HostServices()->host_register_timeout(
        3, 0, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &marker);
  });
  EXPECT_TRUE(testing_support::PollUntil([&] { return marker.load(); },
                                         std::chrono::milliseconds(20)));
  EXPECT_EQ(modules_["p11test"]->Calls("C_Initialize"), before);
}

}  // namespace

namespace {


TEST_F(SlotTest, ProvidedPinStates) {
  struct Case {
    const char* name;
    CK_RV injected;  // CKR_OK: none
    const char* pin;
    uint32_t result;
  };
  const Case cases[] = {
      {"wrong PIN from the hook", CKR_OK, "0000", 20},
      {"locked", CKR_PIN_LOCKED, "1234", 19},
      {"expired", CKR_PIN_EXPIRED, "1234", 26},
      {"right PIN", CKR_OK, "1234", 0},
  };
  Load();
  EXPECT_EQ(Status(), 0x02u | 0x08u) << "present, offers encryption, not logged in";
  P11Module& m = *modules_["p11test"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.Reset();
    if (c.injected != CKR_OK) m.InjectLogin(c.injected, 1);
    EXPECT_EQ(Provide(c.pin), c.result);
    EXPECT_EQ(m.Calls("C_Login"), 1u) << "one card try per PIN given";
  }
  EXPECT_EQ(Status(), 0x02u | 0x04u | 0x08u);
  gina_hook_state hook{};
  hook.state_value = 2;
  EXPECT_EQ(Status(&hook), 0x02u | 0x04u | 0x08u | 0x20u);
  hook.state_value = 0;
  EXPECT_EQ(Status(&hook), 0x02u | 0x04u | 0x08u | 0x10u);
  EXPECT_EQ(Provide("1234", 99), 8u) << "no such slot";
}

TEST_F(SlotTest, DescriptionIsIdColonPaddedLabel) {
  Load();
  credwarden_buffer* list = nullptr;
  agent_.RunOnMain([&] {
    EXPECT_EQ(credwarden::CallProviderFunction("credwarden_get_smc_description", provider_,
                                               nullptr, reinterpret_cast<uintptr_t>(&list)),
              0u);
  });
  ASSERT_NE(list, nullptr);
  const std::string text(reinterpret_cast<char*>(list->data), list->size);
  EXPECT_EQ(text, std::to_string(slot_) + ":card-a" + std::string(26, ' '));
  EXPECT_EQ(text.size(), 34u);
  EXPECT_EQ(list->next, nullptr);
  free(list->data);
  free(list);
}

// The token-state notices the plug-in gives the agent (the bits of each, in order), caught by a
// handler of the token-state event on the agent's main loop.
class Notices {
 public:
  Notices(AgentHarness& agent, credwarden_token_state* token_state)
      : agent_(agent), token_state_(token_state) {
    agent_.RunOnMain([&] {
      credwarden::HostServices()->host_create_event(&token_state_->event);
      credwarden::HostServices()->host_register_event(
          token_state_->event,
          [](credwarden_handle, void* context) {
            auto* self = static_cast<Notices*>(context);
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->bits_.push_back(self->token_state_->state_bits);
            self->token_state_->state_bits = 0;  // as the agent's notice leaves them
          },
          this);
    });
  }
  ~Notices() {
    agent_.RunOnMain([&] {
      credwarden::HostServices()->host_unregister_event(token_state_->event);
      credwarden::HostServices()->host_close_event(token_state_->event);
      token_state_->event = nullptr;
    });
  }
  // Waits for the notice number `n` (0, 1, ...) and answers its bits; 0xFFFFFFFF when none came.
  uint32_t Wait(size_t n) {
    uint32_t bits = 0xFFFFFFFF;
    testing_support::PollUntil([&] {
      std::lock_guard<std::mutex> hold(mutex_);
      if (bits_.size() <= n) return false;
      bits = bits_[n];
      return true;
    }, std::chrono::milliseconds(20));
    return bits;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bits_.size();
  }

 private:
  AgentHarness& agent_;
  credwarden_token_state* token_state_;
  std::mutex mutex_;
  std::vector<uint32_t> bits_;
};

// Removal and insertion close together are both told: the second notice comes at the end of the
// two-second window and carries the latest state. Removal logs the slot out and drops its PIN.
TEST_F(SlotTest, QuickRemovalAndInsertionAreBothTold) {
  Notices notices(agent_, &token_state_);
  Load();
  // The token found at the start is told first.
  EXPECT_EQ(notices.Wait(0) & (kPresentBit | kRemovedBit), kPresentBit);
  ASSERT_EQ(Provide("1234"), 0u);
  P11Module& m = *modules_["p11test"];
  m.SetPresent(static_cast<uint32_t>(slot_), false);
  EXPECT_EQ(notices.Wait(1) & (kPresentBit | kRemovedBit), kRemovedBit);
  m.SetPresent(static_cast<uint32_t>(slot_), true);
  const uint32_t back = notices.Wait(2);
  EXPECT_EQ(back & (kPresentBit | kRemovedBit), kPresentBit);
  EXPECT_TRUE(back & 0x100);
  EXPECT_EQ(Status() & 0x04u, 0u) << "the removal logged the slot out";
  m.Reset();
  EXPECT_EQ(Provide("1234"), 0u);
  EXPECT_EQ(m.Calls("C_Login"), 1u);
  Unload();
}

// A token already in its reader when the plug-in starts, or when a policy change switches the
// module, is told to the agent as present (in a hardware slot, with an encryption key).
TEST_F(SlotTest, TokenFoundAtStartAndAfterAModuleSwitchIsTold) {
  Notices notices(agent_, &token_state_);
  Load();
  EXPECT_EQ(notices.Wait(0), kPresentBit | 0x100u | 0x200u);
  SetPolicy("p11test_nocreate.dll");
  ASSERT_GT(modules_["p11test_nocreate"]->Calls("C_Initialize"), 0u);
  EXPECT_EQ(notices.Wait(1), kPresentBit | 0x100u | 0x200u);
  Unload();
}

// A module that exports C_WaitForSlotEvent but answers it CKR_FUNCTION_NOT_SUPPORTED has its
// slots polled: a pulled token logs its slot out and drops the PIN, and its return is seen.
TEST_F(SlotTest, ModuleThatDoesNotOfferSlotEventsIsPolled) {
  SetPolicy("p11test_waitunsupported.dll");
  Load();
  P11Module& m = *modules_["p11test_waitunsupported"];
  ASSERT_EQ(Provide("1234"), 0u);
  EXPECT_EQ(Status(), 0x02u | 0x04u | 0x08u);
  m.SetPresent(static_cast<uint32_t>(slot_), false);
  EXPECT_TRUE(testing_support::PollUntil([&] { return Status() == 0u; },
                                         std::chrono::milliseconds(20)));
  m.SetPresent(static_cast<uint32_t>(slot_), true);
  EXPECT_TRUE(testing_support::PollUntil([&] { return Status() == (0x02u | 0x08u); },
                                         std::chrono::milliseconds(20)));
  EXPECT_EQ(Provide("1234"), 0u);
  EXPECT_LE(m.Calls("C_WaitForSlotEvent"), 1u) << "asked once, then polled";
}

// The slot thread waits inside the module while the main thread calls it: the module is asked to
// lock for its callers' threads.
TEST_F(SlotTest, ModuleIsAskedToLockForTheSlotThreadAndTheMainThread) {
  Load();
  P11Module& m = *modules_["p11test"];
  ASSERT_TRUE(testing_support::PollUntil([&] { return m.Calls("C_WaitForSlotEvent") > 0; }));
  m.Reset();  // counts from here; the slot thread stays in its wait
  ASSERT_EQ(Provide("1234"), 0u);
  EXPECT_EQ(Status(), 0x02u | 0x04u | 0x08u);
  EXPECT_GT(m.Calls("C_Login"), 0u);
  EXPECT_EQ(m.UnlockedOverlaps(), 0u);
}

// A reader that comes between the count of the slots and their read makes the module answer
// CKR_BUFFER_TOO_SMALL: the list is read again, at the start and when a token returns.
TEST_F(SlotTest, SlotListThatGrowsBetweenCountAndReadIsReadAgain) {
  P11Module& m = *modules_["p11test"];
  m.ShortSlotLists(1);
  Load();
  EXPECT_EQ(Status(), 0x02u | 0x08u) << "the token found at the start";
  m.SetPresent(static_cast<uint32_t>(slot_), false);
  ASSERT_TRUE(testing_support::PollUntil([&] { return Status() == 0u; }));
  m.ShortSlotLists(1);
  m.SetPresent(static_cast<uint32_t>(slot_), true);
  EXPECT_TRUE(testing_support::PollUntil([&] { return Status() == (0x02u | 0x08u); },
                                         std::chrono::milliseconds(20)));
}

}  // namespace

namespace {


TEST_F(KeyTest, SignAndVerifyWithA1024BitKey) {
  Load();
  LogIn();
  credwarden_key_context* key = Context(2);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->key_length, 1024u);
  std::vector<uint8_t> signature;
  EXPECT_EQ(Sign(key, 117, &signature), 0u);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(Sign(key, 118, nullptr), 11u) << "longer than the modulus less 11";
  credwarden_key_context* pub = Context(3);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(Verify(pub, 117, signature), 0u);
  signature[5] ^= 1;
  EXPECT_EQ(Verify(pub, 117, signature), 22u);
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(pub));
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key));
}

// The PIN cache setting: 0 keeps the session after a signature, anything else logs in anew.
TEST_F(KeyTest, CachePinSettingDecidesTheReLogin) {
  for (const char* setting : {"0", "1"}) {
    SCOPED_TRACE(setting);
    SetPolicy("p11test.dll", setting);
    Load();
    LogIn();
    credwarden_key_context* key = Context(2);
    ASSERT_NE(key, nullptr);
    P11Module& m = *modules_["p11test"];
    m.Reset();
    EXPECT_EQ(Sign(key, 32, nullptr), 0u);
    EXPECT_EQ(Sign(key, 32, nullptr), 0u) << "the context's handle still works after a re-login";
    EXPECT_EQ(m.Calls("C_Login"), std::string(setting) == "0" ? 0u : 2u);
    Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key));
    Unload();
  }
}

// A context shared by two gets goes with its second free; the token's removal makes every
// context of it answer 11 while it stays allocated for its holders, who free it once each.
TEST_F(KeyTest, SharedAndRemovedContextsAreNeverUsedAfterRelease) {
  Load();
  LogIn();
  credwarden_key_context* first = Context(2);
  credwarden_key_context* second = Context(2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(first));
  EXPECT_EQ(Sign(second, 32, nullptr), 0u);
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(Sign(second, 32, nullptr), 11u) << "released: not in the cache";
  EXPECT_EQ(Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(second)), 0u)
      << "a second free of a released context is ignored";

  credwarden_key_context* held = Context(2);
  ASSERT_NE(held, nullptr);
  modules_["p11test"]->SetPresent(static_cast<uint32_t>(slot_), false);
  ASSERT_TRUE(testing_support::PollUntil([&] { return (Status() & 0x02u) == 0; }));
  EXPECT_EQ(Sign(held, 32, nullptr), 11u);
  EXPECT_EQ(held->key_type, 0u) << "still allocated for its holder";
  EXPECT_EQ(Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(held)), 0u);
}

}  // namespace

namespace {

// Encryption by pieces and back: 300 bytes are three pieces under a 1024-bit key; plaintext
// pieces that begin with zero bytes come back whole.
TEST_F(KeyTest, EncryptsAndDecryptsByPiecesKeepingLeadingZeros) {
  Load();
  LogIn();
  credwarden_key_context* pub = Context(0);
  credwarden_key_context* prv = Context(1);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(prv, nullptr);
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  plain[0] = plain[1] = 0;  // first piece
  plain[117] = 0;           // second piece
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(Crypt(pub, plain, &sealed), 0u);
  EXPECT_EQ(sealed.size(), 384u);
  ASSERT_EQ(Crypt(prv, sealed, &opened), 0u);
  EXPECT_EQ(opened, plain);
  EXPECT_EQ(Call("credwarden_encrypt", 0, 0, 0, 0, 0), 11u) << "no key context";
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(pub));
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(prv));
  EXPECT_EQ(Crypt(pub, plain, &sealed), 11u) << "released";
}

// Generated keys take a certificate; it reads back whole, by its id text and with the key's
// public half; the key trace is the digest of id, type and token information.
TEST_F(KeyTest, GenerateInsertAndReadCertificateKeyAndTrace) {
  Load();
  LogIn();
  const std::vector<uint8_t> id = {0x07, 0x00};
  credwarden_key_context* key = nullptr;
  EXPECT_EQ(GenerateKeys("gen", id, &key), 0u);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->usage, 3u);
  EXPECT_EQ(key->key_length, 1024u);

  auto bytes_of = [&](const char* op, std::vector<uint8_t>* out) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t rv = Call(op, reinterpret_cast<uintptr_t>(key), reinterpret_cast<uintptr_t>(&bytes),
                       reinterpret_cast<uintptr_t>(&length));
    if (bytes) out->assign(bytes, bytes + length);
    free(bytes);
    return rv;
  };
  std::vector<uint8_t> read;
  EXPECT_EQ(bytes_of("credwarden_get_certificate", &read), 8u) << "none stored yet";

  const std::vector<uint8_t> der = MakeCertificate(0x12345678);
  EXPECT_EQ(Call("credwarden_insert_certificate", reinterpret_cast<uintptr_t>(key),
                 reinterpret_cast<uintptr_t>(der.data()), der.size(),
                 reinterpret_cast<uintptr_t>("gen")),
            0u);
  std::vector<uint8_t> junk(10, 0x30);
  EXPECT_EQ(Call("credwarden_insert_certificate", reinterpret_cast<uintptr_t>(key),
                 reinterpret_cast<uintptr_t>(junk.data()), junk.size(),
                 reinterpret_cast<uintptr_t>("gen")),
            9u);
  ASSERT_EQ(bytes_of("credwarden_get_certificate", &read), 0u);
  EXPECT_EQ(read, der);
  {
    // The stored serial number attribute: the serial's low four bytes, big-endian.
    P11Module& m = *modules_["p11test"];
    CK_SESSION_HANDLE session = m.OpenUserSession(slot_, "1234");
    ASSERT_NE(session, 0u);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(m.Fn<CK_C_FindObjectsInit>("C_FindObjectsInit")(session, t, 1), CKR_OK);
    ASSERT_EQ(m.Fn<CK_C_FindObjects>("C_FindObjects")(session, &object, 1, &n), CKR_OK);
    m.Fn<CK_C_FindObjectsFinal>("C_FindObjectsFinal")(session);
    ASSERT_EQ(n, 1u);
    uint8_t serial[8] = {};
    CK_ATTRIBUTE a{CKA_SERIAL_NUMBER, serial, sizeof serial};
    ASSERT_EQ(m.Fn<CK_C_GetAttributeValue>("C_GetAttributeValue")(session, object, &a, 1), CKR_OK);
    EXPECT_EQ(std::vector<uint8_t>(serial, serial + a.ulValueLen),
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    m.Fn<CK_C_CloseSession>("C_CloseSession")(session);
  }

  std::vector<uint8_t> id_text;
  ASSERT_EQ(bytes_of("credwarden_get_certificate_id", &id_text), 0u);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char* issuer = nullptr;
  uint32_t issuer_length = 0;
  ASSERT_EQ(CkNameToText(X509_get_issuer_name(cert), &issuer, &issuer_length), CK_OK);
  const std::string expected = std::string("305419896, ") + issuer;
  CkFree(issuer, issuer_length + 1);
  X509_free(cert);
  ASSERT_FALSE(id_text.empty());
  EXPECT_EQ(id_text.back(), 0) << "the length counts the NUL";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id_text.data())), expected);

  std::vector<uint8_t> blob;
  ASSERT_EQ(bytes_of("credwarden_get_public_key", &blob), 0u);
  EVP_PKEY* pub = nullptr;
  ASSERT_EQ(CkPublicKeyImport(blob.data(), static_cast<uint32_t>(blob.size()), &pub), CK_OK);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 1024);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EVP_PKEY_free(pub);

  // Trace: SHA-1 over the key's id, its type (32-bit little-endian) and the token's label,
  // maker, model and serial number.
  P11Module& m = *modules_["p11test"];
  CK_TOKEN_INFO info{};
  ASSERT_EQ(m.Fn<CK_C_GetTokenInfo>("C_GetTokenInfo")(slot_, &info), CKR_OK);
  std::vector<uint8_t> input = id;
  input.insert(input.end(), {0, 0, 0, 0});
  input.insert(input.end(), info.label, info.label + 32);
  input.insert(input.end(), info.manufacturerID, info.manufacturerID + 32);
  input.insert(input.end(), info.model, info.model + 16);
  input.insert(input.end(), info.serialNumber, info.serialNumber + 16);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(input.data(), input.size(), digest);
  uint8_t trace[8] = {};
  EXPECT_EQ(Call("credwarden_get_token_keytrace", reinterpret_cast<uintptr_t>(key),
                 reinterpret_cast<uintptr_t>(trace), sizeof trace),
            0u);
  EXPECT_EQ(std::vector<uint8_t>(trace, trace + 8), std::vector<uint8_t>(digest, digest + 8));
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key));
}

// Data objects are found by label and application; the value comes with a NUL counted in.
TEST_F(KeyTest, ReadDataFindsTheObjectByLabelAndApplication) {
  Load();
  LogIn();
  P11Module& m = *modules_["p11test"];
  CK_SESSION_HANDLE session = m.OpenUserSession(slot_, "1234");
  ASSERT_NE(session, 0u);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "dataset", application[] = "morvask", value[] = "abc";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_LABEL, label, 7},               {CKA_APPLICATION, application, 7},
                      {CKA_VALUE, value, 3}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(m.Fn<CK_C_CreateObject>("C_CreateObject")(session, t, 5, &object), CKR_OK);
  m.Fn<CK_C_CloseSession>("C_CloseSession")(session);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(Call("credwarden_read_data", reinterpret_cast<uintptr_t>("morvask"),
                 reinterpret_cast<uintptr_t>("dataset"), reinterpret_cast<uintptr_t>(&bytes),
                 reinterpret_cast<uintptr_t>(&length)),
            0u);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string("abc", 4));
  free(bytes);
  EXPECT_EQ(Call("credwarden_read_data", reinterpret_cast<uintptr_t>("other"),
                 reinterpret_cast<uintptr_t>("dataset"), reinterpret_cast<uintptr_t>(&bytes),
                 reinterpret_cast<uintptr_t>(&length)),
            8u);
}

}  // namespace

namespace {

// The PIN query and the encryption-key check come on RPC threads (here the test's own thread):
// their work is handed to the main thread. Without a PIN nothing logs in; the logon hook's
// client is answered only from a slot already logged in.
TEST_F(KeyTest, QueryPinAndEncryptionKeyCheckFromAnotherThread) {
  Load();
  auto rpc = [&](const char* name, uintptr_t a1, uintptr_t a2, uintptr_t a3) {
    credwarden_function_entry* entry = nullptr;
    agent_.RunOnMain([&] { entry = provider_->find(provider_, name); });
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry->function(provider_, &client_, a1, a2, a3, 0, 0, 0, 0, 0, 0, 0) : 99u;
  };
  P11Module& m = *modules_["p11test"];
  m.Reset();
  // Without a cached PIN the query asks the user; this agent has no language library, so the
  // plug-in tells that its dialog is missing (answered here), which counts as no PIN given.
  std::atomic<bool> answering{true};
  std::thread user([&] {
    while (answering.load()) {
      for (platform::HWND w : platform::ui::TopLevelWindows()) platform::ui::PressOk(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(rpc("credwarden_query_pin", 0, 0, 0), CREDWARDEN_NOT_LOGGED_IN) << "no PIN to use";
  EXPECT_EQ(rpc("credwarden_have_encryption_key", 0, 1, 0), CREDWARDEN_NO_ENCRYPTIONKEY);
  EXPECT_EQ(rpc("credwarden_have_encryption_key", 0, 0, 0), CREDWARDEN_NO_ENCRYPTIONKEY);
  answering.store(false);
  user.join();
  EXPECT_EQ(m.Calls("C_Login"), 0u);

  uint8_t passphrase[] = "secret";
  gina_hook_state hook{};
  hook.state_value = 2;
  hook.passphrase = passphrase;
  EXPECT_EQ(rpc("credwarden_have_encryption_key", reinterpret_cast<uintptr_t>(&hook), 0, 0), 0u)
      << "a held passphrase is the key";

  LogIn();
  client_.provider_word = 0;  // no current slot: the check finds the logged-in one
  EXPECT_EQ(rpc("credwarden_have_encryption_key", 0, 1, 0), 0u);
  EXPECT_EQ(client_.provider_word, slot_ + 1);
  hook.passphrase = nullptr;
  EXPECT_EQ(rpc("credwarden_have_encryption_key", reinterpret_cast<uintptr_t>(&hook), 0, 0), 0u);
  EXPECT_EQ(hook.state_value, 0);
  EXPECT_EQ(m.Calls("C_Login"), 1u) << "the logged-in slot is used as it is";

  credwarden_key_context* key = Context(2);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(rpc("credwarden_query_pin", reinterpret_cast<uintptr_t>(key), 0, 0), 0u);
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key));
  EXPECT_EQ(rpc("credwarden_query_pin", reinterpret_cast<uintptr_t>(key), 0, 0),
            CREDWARDEN_INVALID_PARAMETER)
      << "a released context";
}

}  // namespace

namespace {

// Modules without key generation or object creation: both operations answer 10 and touch
// nothing.
TEST_F(KeyTest, MissingOptionalFunctionsAnswerNoFunction) {
  const std::vector<uint8_t> der = MakeCertificate(1);
  for (const char* variant : {"p11test_nogenerate", "p11test_nocreate"}) {
    SCOPED_TRACE(variant);
    SetPolicy(std::string(variant) + ".dll");
    Load();
    LogIn();
    credwarden_key_context* key = Context(2);
    ASSERT_NE(key, nullptr);
    credwarden_key_context* made = nullptr;
    uint8_t id_bytes[] = {0x09};
    credwarden_buffer id{sizeof id_bytes, id_bytes, nullptr};
    const uint32_t generated =
        Call("credwarden_generate_keys", 0, 1024, 0x02, 0, 0, reinterpret_cast<uintptr_t>("x"),
             reinterpret_cast<uintptr_t>(&id), reinterpret_cast<uintptr_t>(&made));
    const uint32_t inserted =
        Call("credwarden_insert_certificate", reinterpret_cast<uintptr_t>(key),
             reinterpret_cast<uintptr_t>(der.data()), der.size(), reinterpret_cast<uintptr_t>("x"));
    const bool no_generate = std::string(variant) == "p11test_nogenerate";
    EXPECT_EQ(generated, no_generate ? CREDWARDEN_NO_FUNCTION : 0u);
    EXPECT_EQ(inserted, no_generate ? 0u : CREDWARDEN_NO_FUNCTION);
    if (made) Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(made));
    Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key));
    Unload();
  }
}

}  // namespace

namespace {

// Every trace entry the plug-in pushes reads as the agent's own: "error", then the two messages.
TEST_F(KeyTest, TraceEntriesBeginWithError) {
  client_.trace_push = credwarden_trace_push;
  client_.trace_clear = credwarden_trace_clear;
  client_.trace_read = credwarden_trace_read;
  auto take = [&] {
    std::vector<std::string> texts;
    for (const credwarden_trace_entry* e = client_.trace_head; e; e = e->next)
      texts.push_back(std::to_string(e->code) + " " + e->text);
    credwarden_trace_clear(&client_.trace_head);
    return texts;
  };
  using Texts = std::vector<std::string>;

  SetPolicy("");  // the default module, which is not there
  Load();
  credwarden_key_context* key = nullptr;
  EXPECT_EQ(Call("credwarden_get_key_context", 0, 2, 0, reinterpret_cast<uintptr_t>(&key)), 4u);
  EXPECT_EQ(take(), Texts{"4 error: pkcs#11 library: not initialized"});
  // A record whose provider state is gone.
  credwarden_provider bare = *provider_;
  bare.private_state = nullptr;
  uint32_t status = 0;
  agent_.RunOnMain([&] {
    EXPECT_EQ(credwarden::CallProviderFunction("credwarden_getstatus", &bare, &client_, 0,
                                               reinterpret_cast<uintptr_t>(&status)),
              2u);
    EXPECT_EQ(credwarden::CallProviderFunction("credwarden_register_event", &bare, &client_), 2u);
    EXPECT_EQ(credwarden::CallProviderFunction("credwarden_sign", &bare, &client_), 2u);
  });
  EXPECT_EQ(take(), Texts(3, "2 error: Morvask Authentication Agent: not initialized"));
  Unload();

  SetPolicy("p11test_nogenerate.dll");
  Load();
  EXPECT_EQ(Call("credwarden_get_key_context", 0, 2, 0, reinterpret_cast<uintptr_t>(&key)), 1u)
      << "no current slot";
  EXPECT_EQ(take(),
            Texts{"1 error: key: no key (type,RSA key, usage,Digital Signature) found on token"});
  LogIn();
  credwarden_key_context* made = nullptr;
  EXPECT_EQ(GenerateKeys("x", {0x09}, &made), CREDWARDEN_NO_FUNCTION);
  EXPECT_EQ(take(),
            Texts{"10 error: function: C_GenerateKeyPair not found (not exported by provider)"});
}

}  // namespace
