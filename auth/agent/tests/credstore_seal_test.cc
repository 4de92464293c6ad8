// Sealed credential values: the exact bytes of a passphrase seal against an independent OpenSSL
// reconstruction, round trips, wrong passphrases and damaged values, card keys of 1024 and 2040
// bits and the refused 2048-bit key, session keys and vectors that begin with zero bytes, and the
// key context's layout.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/agent/credwarden_entries.h"
#include "auth/agent/tests/credstore_fixture.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_key_context.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace credwarden::testing {
namespace {

constexpr uint32_t kUser = CREDWARDEN_ENTRY_USER;
const std::string kRootStore = "Users\\S-1-5-18";

std::string Sha1(const std::string& data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Des3(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                 const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string BE32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string LE32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// A random source that hands out a script of bytes, then a counter.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::string script = {}) : script_(std::move(script)) {
    SetRandomSourceForTesting([this](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = Next();
      return true;
    });
  }
  ~ScriptedRandom() { SetRandomSourceForTesting(nullptr); }
  // The bytes handed out so far.
  const std::string& given() const { return given_; }

 private:
  uint8_t Next() {
    uint8_t b = pos_ < script_.size() ? static_cast<uint8_t>(script_[pos_])
                                      : static_cast<uint8_t>(pos_ * 7 + 3);
    ++pos_;
    given_.push_back(static_cast<char>(b));
    return b;
  }
  std::string script_;
  size_t pos_ = 0;
  std::string given_;
};

class Seal : public ::testing::Test {
 protected:
  void SetUp() override { SetTestCard(0); }
  void TearDown() override { SetTestCard(0); }
  testing_support::TempMachineRoot root_;
  TestProvider provider_;
  std::unique_ptr<ClientRecord> root_client_ = MakeClient(0);
};

TEST(KeyContextLayout, EightWordsWithThreePointerSizedOnes) {
  EXPECT_EQ(offsetof(credwarden_key_context, key_type), 0u);
  EXPECT_EQ(offsetof(credwarden_key_context, key), 8u);
  EXPECT_EQ(offsetof(credwarden_key_context, usage), 16u);
  EXPECT_EQ(offsetof(credwarden_key_context, word3), 20u);
  EXPECT_EQ(offsetof(credwarden_key_context, word4), 24u);
  EXPECT_EQ(offsetof(credwarden_key_context, word5), 32u);
  EXPECT_EQ(offsetof(credwarden_key_context, key_length), 36u);
  EXPECT_EQ(offsetof(credwarden_key_context, word7), 40u);
  EXPECT_EQ(sizeof(credwarden_key_context), 48u);
}

TEST_F(Seal, PassphraseSealIsTheRecordedForm) {
  auto hook = MakeHook("correct horse");
  std::string given;
  {
    ScriptedRandom random;
    ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), hook.get(), "svc", "usr", kUser,
                       "hello"),
              CREDWARDEN_OK);
    given = random.given();
  }
  ASSERT_EQ(given.size(), 512u + 8 + 4 + 4 + 7) << "seed, vector, and the three paddings";
  std::vector<std::string> raw = RawValues(kRootStore);
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(raw[0].size(), 584u);

  const std::string key = Sha1("correct horse") + std::string(4, '\0');
  const std::string session = Sha1(given.substr(0, 512)) + std::string(4, '\0');
  const std::string iv = given.substr(512, 8);
  std::string key_block = Des3(EVP_des_ede3_ecb(), key, "", BE32(24) + session + given.substr(520, 4));
  std::string iv_block = Des3(EVP_des_ede3_ecb(), key, "", BE32(8) + iv + given.substr(524, 4));
  ASSERT_EQ(key_block.size(), 32u);
  ASSERT_EQ(iv_block.size(), 16u);
  std::string header = LE32(1) + LE32(0) + Sha1(key.substr(0, 8)).substr(0, 8);
  header += iv_block + std::string(255 - 16, '\0') + static_cast<char>(16);
  header += key_block + std::string(255 - 32, '\0') + static_cast<char>(32);
  header += std::string(20, '\0') + Sha1("hello");
  ASSERT_EQ(header.size(), 568u);
  header.replace(528, 20, Sha1(header));
  std::string body = Des3(EVP_des_ede3_cbc(), session, iv, BE32(5) + "hello" + given.substr(528, 7));
  EXPECT_EQ(raw[0], header + body);

  std::vector<std::string> values;
  EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), hook.get(), "svc", "usr", kUser,
                       &values),
            CREDWARDEN_OK);
  EXPECT_EQ(values, std::vector<std::string>{"hello"});
}

TEST_F(Seal, RoundTripsOfManyLengths) {
  auto hook = MakeHook("pass phrase");
  std::mt19937 gen(7);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 255u, 256u, 511u, 568u, 600u}) {
    SCOPED_TRACE(n);
    std::string value(n, '\0');
    for (char& c : value) c = static_cast<char>(gen());
    const std::string service = "svc" + std::to_string(n);
    ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), hook.get(), service, "u", kUser, value),
              CREDWARDEN_OK);
    std::vector<std::string> values;
    ASSERT_EQ(GetEntries(provider_.get(), root_client_.get(), hook.get(), service, "u", kUser,
                         &values),
              CREDWARDEN_OK);
    EXPECT_EQ(values, std::vector<std::string>{value});
  }
}

TEST_F(Seal, WrongPassphraseAndDamagedValuesDoNotOpen) {
  auto right = MakeHook("right");
  auto wrong = MakeHook("wrong");
  ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), right.get(), "s", "u", kUser, "secret"),
            CREDWARDEN_OK);
  std::vector<std::string> values;
  EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), wrong.get(), "s", "u", kUser, &values),
            CREDWARDEN_PASSPHRASE_ERROR);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(TraceOf(root_client_.get()),
            (std::vector<std::string>{
                "9:error: credential store: some entries where found, but could not be decrypted",
                "25:error: credential store: no entries found"}));

  const std::string path = std::string(kCredentialStoreRoot) + "\\" + kRootStore + "\\1";
  std::string original = RawValues(kRootStore)[0];
  for (size_t offset : {0u, 4u, 10u, 100u, 300u, 527u, 550u, 570u, 583u}) {
    SCOPED_TRACE(offset);
    std::string damaged = original;
    damaged[offset] ^= 0x01;
    ASSERT_EQ(platform::registry::SetValue(platform::HKEY_LOCAL_MACHINE, path, "VALUE",
                                           platform::REG_BINARY, damaged),
              0);
    root_client_->trace_clear(&root_client_->trace_head);
    EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), right.get(), "s", "u", kUser,
                         &values),
              CREDWARDEN_PASSPHRASE_ERROR);
  }
  // Cut short of a header.
  platform::registry::SetValue(platform::HKEY_LOCAL_MACHINE, path, "VALUE", platform::REG_BINARY,
                               original.substr(0, 567));
  EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), right.get(), "s", "u", kUser, &values),
            CREDWARDEN_PASSPHRASE_ERROR);
}

TEST_F(Seal, CardKeysUpTo2040BitsSealAndLargerAreRefused) {
  struct Case {
    int bits;
    uint32_t result;
    uint8_t block_length;
  };
  for (Case c : {Case{1024, CREDWARDEN_OK, 128}, Case{2040, CREDWARDEN_OK, 255},
                 Case{2048, CREDWARDEN_CRYPTO_ERROR, 0}}) {
    SCOPED_TRACE(c.bits);
    SetTestCard(c.bits);
    const std::string service = "card" + std::to_string(c.bits);
    size_t before = RawValues(kRootStore).size();
    ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), nullptr, service, "u", kUser, "pin"),
              c.result);
    std::vector<std::string> raw = RawValues(kRootStore);
    std::vector<std::string> values;
    if (c.result != CREDWARDEN_OK) {
      EXPECT_EQ(raw.size(), before) << "nothing stored";
      continue;
    }
    ASSERT_EQ(raw.size(), before + 1);
    const std::string& v = raw.back();
    EXPECT_EQ(v[4], 1) << "card kind";
    EXPECT_EQ(static_cast<uint8_t>(v[527]), c.block_length);
    EXPECT_EQ(static_cast<uint8_t>(v[271]), c.block_length);
    EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), nullptr, service, "u", kUser,
                         &values),
              CREDWARDEN_OK);
    EXPECT_EQ(values, std::vector<std::string>{"pin"});
  }
}

TEST_F(Seal, AValueSealedForAnotherCardIsRefusedBeforeAnyDecryption) {
  SetTestCard(1024);
  ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), nullptr, "s", "u", kUser, "v"),
            CREDWARDEN_OK);
  std::vector<std::string> values;
  TakeCardDecryptions();
  EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), nullptr, "s", "u", kUser, &values),
            CREDWARDEN_OK);
  EXPECT_EQ(TakeCardDecryptions(), 2) << "the session key and the vector";
  SetTestCard(1024);  // another card
  EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), nullptr, "s", "u", kUser, &values),
            CREDWARDEN_PASSPHRASE_ERROR);
  EXPECT_EQ(TakeCardDecryptions(), 0) << "the key trace refused it first";
}

TEST_F(Seal, SessionKeysAndVectorsBeginningWithZeroBytesOpen) {
  // A seed whose SHA-1 begins with two zero bytes, and a vector beginning with three.
  std::string seed(512, '\0');
  for (uint32_t i = 0;; ++i) {
    std::memcpy(seed.data(), &i, sizeof i);
    std::string d = Sha1(seed);
    if (d[0] == 0 && d[1] == 0) break;
  }
  const std::string script = seed + std::string("\0\0\0\x01\x02\x03\x04\x05", 8);
  SetTestCard(1024);
  auto hook = MakeHook("zeros");
  for (gina_hook_state* h : {static_cast<gina_hook_state*>(nullptr),
                             static_cast<gina_hook_state*>(hook.get())}) {
    SCOPED_TRACE(h == nullptr ? "card" : "passphrase");
    const std::string service = h == nullptr ? "card" : "soft";
    {
      ScriptedRandom random(script);
      ASSERT_EQ(AddEntry(provider_.get(), root_client_.get(), h, service, "u", kUser, "value"),
                CREDWARDEN_OK);
    }
    std::vector<std::string> values;
    EXPECT_EQ(GetEntries(provider_.get(), root_client_.get(), h, service, "u", kUser, &values),
              CREDWARDEN_OK);
    EXPECT_EQ(values, std::vector<std::string>{"value"});
  }
}

TEST_F(Seal, NoKeyAtAll) {
  std::vector<std::string> values;
  EXPECT_EQ(AddEntry(provider_.get(), root_client_.get(), nullptr, "s", "u", kUser, "v"),
            CREDWARDEN_NO_ENCRYPTIONKEY);
  auto none = MakeHookState(GINA_KEY_NONE);
  EXPECT_EQ(AddEntry(provider_.get(), root_client_.get(), none.get(), "s", "u", kUser, "v"),
            CREDWARDEN_NO_ENCRYPTIONKEY);
  EXPECT_EQ(TraceOf(root_client_.get()).back(),
            "21:error: key: there is no encryption key");
  EXPECT_TRUE(RawValues(kRootStore).empty());
}

TEST_F(Seal, SoftKeyFunctionsAndTheSealFunctionByContext) {
  auto call = [&](credwarden_operation op, credwarden_key_context* ctx, const std::string& in,
                  std::string* out) {
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    uint32_t r = op(provider_.get(), root_client_.get(), reinterpret_cast<uintptr_t>(ctx),
                    reinterpret_cast<uintptr_t>(in.data()), in.size(),
                    reinterpret_cast<uintptr_t>(&bytes), reinterpret_cast<uintptr_t>(&n), 0, 0, 0,
                    0, 0);
    if (bytes != nullptr) out->assign(reinterpret_cast<char*>(bytes), n);
    std::free(bytes);
    return r;
  };
  credwarden_key_context* ctx = nullptr;
  ASSERT_EQ(credwarden_get_soft_key_context(provider_.get(), nullptr, 2,
                                            reinterpret_cast<uintptr_t>("phrase"), 0, 0,
                                            reinterpret_cast<uintptr_t>(&ctx), 0, 0, 0, 0, 0),
            CREDWARDEN_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->key_type, 2u);
  EXPECT_EQ(ctx->key_length, 24u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx->key), 20), Sha1("phrase"));

  std::string framed, clear, sealed, opened;
  EXPECT_EQ(call(credwarden_soft_encrypt_data, ctx, "abc", &framed), CREDWARDEN_OK);
  EXPECT_EQ(framed.size(), 8u);
  EXPECT_EQ(call(credwarden_encrypt_ssh, ctx, "abc", &sealed), CREDWARDEN_OK);
  EXPECT_EQ(sealed.size(), 576u);
  ctx->usage = 1;
  EXPECT_EQ(call(credwarden_soft_decrypt_data, ctx, framed, &clear), CREDWARDEN_OK);
  EXPECT_EQ(clear, "abc");
  EXPECT_EQ(call(credwarden_soft_decrypt_data, ctx, framed.substr(0, 7), &clear),
            CREDWARDEN_CRYPTO_ERROR);
  EXPECT_EQ(call(credwarden_encrypt_ssh, ctx, sealed, &opened), CREDWARDEN_OK);
  EXPECT_EQ(opened, "abc");
  EXPECT_EQ(call(credwarden_encrypt_ssh, ctx, sealed.substr(0, 567), &opened),
            CREDWARDEN_CRYPTO_ERROR);
  // A length field larger than what follows it.
  ctx->usage = 0;
  std::string bogus;
  ASSERT_EQ(call(credwarden_soft_encrypt_data, ctx, std::string(20, 'x'), &bogus), CREDWARDEN_OK);
  ctx->usage = 1;
  EXPECT_EQ(call(credwarden_soft_decrypt_data, ctx, bogus.substr(0, 16), &clear),
            CREDWARDEN_CRYPTO_ERROR);
  ctx->key_type = 7;
  EXPECT_EQ(call(credwarden_encrypt_ssh, ctx, sealed, &opened), CREDWARDEN_ERROR);
  EXPECT_EQ(call(credwarden_encrypt_ssh, nullptr, sealed, &opened), CREDWARDEN_INVALID_PARAMETER);
  ctx->key_type = 2;
  FreeSoftKeyContext(ctx);
}

}  // namespace
}  // namespace credwarden::testing
