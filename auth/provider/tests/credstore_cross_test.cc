// The credential store's sealed values with keys on SoftHSM2 tokens through tokenprov, as the
// agent runs it: the agent's seven functions are appended to the plug-in's operation list as
// provider loading does, and every call goes through the list by name. Card keys of 1024 and 2040
// bits seal and open, a 2048-bit key is refused, a session key and vector that begin with zero
// bytes open, and passphrase keys reach the agent's soft-data functions through the plug-in's
// credwarden_encrypt and are released by its credwarden_free_key_context.
#include <openssl/evp.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "auth/agent/client_record.h"
#include "auth/agent/credential_store.h"
#include "auth/agent/credwarden_entries.h"
#include "auth/agent/provider_loader.h"
#include "auth/agent/tests/credstore_fixture.h"
#include "auth/common/credwarden_wire.h"
#include "auth/provider/tests/provider_fixture.h"
#include "platform/security/security.h"

namespace {

using namespace tokenprov_testing;

constexpr char kRootStore[] = "Users\\S-1-5-18";

class CardStoreTest : public KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();  // "card-a" with a 1024-bit key
    ASSERT_TRUE(tokens_.AddToken("card-2040", "2040"));
    ASSERT_TRUE(tokens_.AddToken("card-2048", "2048"));
    P11Module& m = *modules_["p11test"];
    ASSERT_EQ(m.Fn<CK_C_Initialize>("C_Initialize")(nullptr), CKR_OK);
    for (CK_ULONG bits : {2040, 2048}) {
      const std::string label = "card-" + std::to_string(bits);
      CK_SESSION_HANDLE session = m.OpenUserSession(m.SlotOfLabel(label), std::to_string(bits));
      ASSERT_NE(session, 0u);
      ASSERT_NE(m.GenerateRsa(session, bits, {0x02}, "key"), 0u);
    }
    m.Fn<CK_C_Finalize>("C_Finalize")(nullptr);
    m.Reset();
  }
  void TearDown() override {
    if (provider_ && provider_->credential_store) {
      agent_.RunOnMain([&] {
        credential_store_free(
            static_cast<credential_store*>(provider_->credential_store));
        provider_->credential_store = nullptr;
      });
    }
    KeyTest::TearDown();
  }
  // The plug-in as provider loading leaves it: the agent functions after its own, and a store.
  void LoadWithAgentFunctions() {
    Load();
    agent_.RunOnMain([&] {
      ASSERT_TRUE(credwarden::RegisterAgentFunctions(provider_));
      provider_->credential_store = credential_store_create();
    });
  }
  // Logs the client in on the token `label`, which becomes its current slot.
  void UseCard(const std::string& label, const std::string& pin) {
    const CK_SLOT_ID slot = modules_["p11test"]->SlotOfLabel(label);
    ASSERT_NE(slot, 0u);
    uint32_t rv = 99;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction("credwarden_provide_pincode", provider_,
                                            client_record_.get(), 0, slot,
                                            reinterpret_cast<uintptr_t>(pin.c_str()));
    });
    ASSERT_EQ(rv, 0u);
  }
  uint32_t Add(gina_hook_state* hook, const std::string& service, const std::string& value) {
    std::string copy = value;  // with its NUL, as the RPC layer hands it on
    uint32_t rv = 99;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction(
          "credwarden_add_entry", provider_, client_record_.get(),
          reinterpret_cast<uintptr_t>(hook), reinterpret_cast<uintptr_t>(service.c_str()),
          reinterpret_cast<uintptr_t>("u"), CREDWARDEN_ENTRY_USER,
          reinterpret_cast<uintptr_t>(copy.c_str()), value.size());
    });
    return rv;
  }
  uint32_t Get(gina_hook_state* hook, const std::string& service,
               std::vector<std::string>* values) {
    credwarden_buffer* list = nullptr;
    uint32_t rv = 99;
    agent_.RunOnMain([&] {
      rv = credwarden::CallProviderFunction(
          "credwarden_get_entries", provider_, client_record_.get(),
          reinterpret_cast<uintptr_t>(hook), reinterpret_cast<uintptr_t>(service.c_str()),
          reinterpret_cast<uintptr_t>("u"), CREDWARDEN_ENTRY_USER,
          reinterpret_cast<uintptr_t>(&list));
    });
    values->clear();
    for (credwarden_buffer* n = list; n; n = n->next)
      values->emplace_back(reinterpret_cast<char*>(n->data), n->size);
    credwarden::FreeBufferList(list);
    return rv;
  }
  std::unique_ptr<credwarden::ClientRecord> client_record_ = credwarden::testing::MakeClient(0);
};

TEST_F(CardStoreTest, CardKeysUpTo2040BitsSealAndOpenAndLargerAreRefused) {
  LoadWithAgentFunctions();
  struct Case {
    const char* label;
    const char* pin;
    uint32_t result;
    uint8_t block_length;  // the sealed key's and vector's recorded length
  };
  const Case cases[] = {{"card-a", "1234", CREDWARDEN_OK, 128},
                        {"card-2040", "2040", CREDWARDEN_OK, 255},
                        {"card-2048", "2048", CREDWARDEN_CRYPTO_ERROR, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UseCard(c.label, c.pin);
    const size_t before = credwarden::testing::RawValues(kRootStore).size();
    ASSERT_EQ(Add(nullptr, c.label, "secret value"), c.result);
    const std::vector<std::string> raw = credwarden::testing::RawValues(kRootStore);
    std::vector<std::string> values;
    if (c.result != CREDWARDEN_OK) {
      EXPECT_EQ(raw.size(), before) << "nothing stored";
      continue;
    }
    ASSERT_EQ(raw.size(), before + 1);
    const std::string& v = raw.back();
    ASSERT_GE(v.size(), credwarden::kSealedHeaderSize);
    EXPECT_EQ(v[4], 1) << "sealed with a card key";
    EXPECT_EQ(static_cast<uint8_t>(v[271]), c.block_length);
    EXPECT_EQ(static_cast<uint8_t>(v[527]), c.block_length);
    EXPECT_EQ(Get(nullptr, c.label, &values), CREDWARDEN_OK);
    EXPECT_EQ(values, std::vector<std::string>{"secret value"});
  }
  // A value sealed for one card does not open with another.
  std::vector<std::string> values;
  UseCard("card-2040", "2040");
  EXPECT_EQ(Get(nullptr, "card-a", &values), CREDWARDEN_PASSPHRASE_ERROR);
}

// A session key whose digest begins with two zero bytes and a vector beginning with three: the
// card's decryption hands them back whole, so the value opens.
TEST_F(CardStoreTest, SessionKeyAndVectorBeginningWithZeroBytesOpen) {
  std::string seed(512, '\0');
  for (uint32_t i = 0;; ++i) {
    std::memcpy(seed.data(), &i, sizeof i);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
    if (d[0] == 0 && d[1] == 0) break;
  }
  const std::string script = seed + std::string("\0\0\0\x01\x02\x03\x04\x05", 8);
  LoadWithAgentFunctions();
  UseCard("card-a", "1234");
  size_t at = 0;
  credwarden::SetRandomSourceForTesting([&](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i, ++at)
      out[i] = at < script.size() ? static_cast<uint8_t>(script[at]) : static_cast<uint8_t>(at);
    return true;
  });
  const uint32_t added = Add(nullptr, "zeros", "value");
  credwarden::SetRandomSourceForTesting(nullptr);
  ASSERT_EQ(added, CREDWARDEN_OK);
  std::vector<std::string> values;
  EXPECT_EQ(Get(nullptr, "zeros", &values), CREDWARDEN_OK);
  EXPECT_EQ(values, std::vector<std::string>{"value"});
}

// A passphrase key context given to the plug-in's credwarden_encrypt reaches the agent's soft-data
// function by name: the frame comes back encrypted with Triple DES (ECB) under the passphrase key,
// and decrypts again. Without the agent functions in the list the answer is 1; a context of an
// unknown type is 1 too. The plug-in's free releases passphrase contexts (the leak check sees it).
TEST_F(CardStoreTest, PassphraseKeysThroughThePluginsEncrypt) {
  auto soft = [&](uint32_t usage) {
    credwarden_key_context* c = nullptr;
    EXPECT_EQ(credwarden_get_soft_key_context(provider_, nullptr, CREDWARDEN_KEY_SOFT,
                                              reinterpret_cast<uintptr_t>("phrase"), usage, 0,
                                              reinterpret_cast<uintptr_t>(&c), 0, 0, 0, 0, 0),
              0u);
    return c;
  };
  Load();
  credwarden_key_context* lone = soft(0);
  std::vector<uint8_t> out;
  EXPECT_EQ(Crypt(lone, {1, 2, 3}, &out), CREDWARDEN_ERROR) << "no soft-data function listed";
  EXPECT_EQ(Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(lone)), 0u);
  Unload();

  LoadWithAgentFunctions();
  credwarden_key_context* seal = soft(0);
  credwarden_key_context* open = soft(1);
  const std::vector<uint8_t> plain{'a', 'b', 'c'};
  std::vector<uint8_t> framed, clear;
  ASSERT_EQ(Crypt(seal, plain, &framed), 0u);
  ASSERT_EQ(framed.size(), 8u);
  // The frame, decrypted here: length 3 big-endian, then the bytes.
  uint8_t key[24] = {};
  SHA1(reinterpret_cast<const unsigned char*>("phrase"), 6, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t frame[8];
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, frame, &n, framed.data(), 8), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 7),
            (std::vector<uint8_t>{0, 0, 0, 3, 'a', 'b', 'c'}));
  ASSERT_EQ(Crypt(open, framed, &clear), 0u);
  EXPECT_EQ(clear, plain);
  EXPECT_EQ(Crypt(open, {1, 2, 3}, &clear), CREDWARDEN_CRYPTO_ERROR) << "not whole blocks";
  open->key_type = 7;
  EXPECT_EQ(Crypt(open, framed, &clear), CREDWARDEN_ERROR);
  open->key_type = CREDWARDEN_KEY_SOFT;
  for (credwarden_key_context* c : {seal, open})
    EXPECT_EQ(Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(c)), 0u);

  // Passphrase sealing through the store: its key contexts go back through the plug-in's free.
  auto hook = credwarden::testing::MakeHook("phrase");
  ASSERT_EQ(Add(hook.get(), "soft", "by passphrase"), CREDWARDEN_OK);
  std::vector<std::string> values;
  EXPECT_EQ(Get(hook.get(), "soft", &values), CREDWARDEN_OK);
  EXPECT_EQ(values, std::vector<std::string>{"by passphrase"});
}

}  // namespace

namespace {

// Clients of the interactive user on twelve connections, each calling GetEntries and GetUsage in
// turn: every call finds its operations (the key check, the entry function, the usage) by name in
// the plug-in's list from an RPC thread while the others do the same, and is answered by them.
TEST_F(CardStoreTest, OperationsAreFoundFromManyConnectionsAtOnce) {
  platform::ScopedInteractiveUserForTesting console(::getuid());
  LoadWithAgentFunctions();
  // The card's key serves every client.
  ASSERT_EQ(Provide("1234", modules_["p11test"]->SlotOfLabel("card-a")), CREDWARDEN_OK);
  agent_.RunOnMain([&] { credwarden::CurrentAgentContext()->provider = provider_; });
  constexpr int kConnections = 12;
  constexpr int kCalls = 3000;
  std::vector<credwarden::testing::Caller> callers;
  std::vector<uint64_t> handles;
  for (int i = 0; i < kConnections; ++i) {
    callers.push_back(credwarden::testing::LocalCaller());
    const auto init = credwarden::testing::Initialize(
        callers.back(), "1.3.6.1.4.1.7392.99." + std::to_string(i + 1), "2.00.125",
        static_cast<uint32_t>(::getpid()));
    ASSERT_EQ(init.result, CREDWARDEN_OK) << i;
    handles.push_back(init.handle);
  }
  // The caller's store exists and holds a value of another service: each look finds nothing.
  ASSERT_EQ(credwarden::testing::RpcAdd(callers[0], handles[0], "stored", "user",
                                        CREDWARDEN_ENTRY_USER, "value"),
            CREDWARDEN_OK);
  std::atomic<int> wrong{0};
  std::atomic<int> not_found{0};
  std::atomic<uint32_t> last_wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      for (int call = 0; call < kCalls; ++call) {
        uint32_t rv;
        if (call % 2 == 0) {
          rv = credwarden::testing::RpcGet(callers[i], handles[i], "service", "user",
                                           CREDWARDEN_ENTRY_USER, nullptr);
          if (rv != CREDWARDEN_CREDSTORE_NOT_FOUND) {
            ++wrong;
            last_wrong = rv;
          }
        } else {
          std::vector<uint8_t> rest;
          rv = credwarden::testing::CallSimple(callers[i], credwarden::kGetUsage, handles[i], {},
                                               &rest);
          if (rv != CREDWARDEN_OK || rest.size() < 4 || rest[0] != 4) ++wrong;
        }
        if (rv == CREDWARDEN_NO_FUNCTION) ++not_found;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(not_found.load(), 0) << "operations not found";
  EXPECT_EQ(wrong.load(), 0) << "last wrong answer " << last_wrong.load();
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(credwarden::testing::Uninitialize(callers[i], handles[i]), CREDWARDEN_OK);
  agent_.RunOnMain([&] { credwarden::CurrentAgentContext()->provider = nullptr; });
}

}  // namespace
