// tokenprov's token operations beyond the 1024-bit basics: a 2048-bit key, a token pulled out of
// its reader in the middle of a signature or while clients hold key contexts, and key generation
// through the agent's own call, after which the slot's key uses are read again.
#include <cstring>

#include "auth/common/credwarden_wire.h"
#include "auth/provider/tests/provider_fixture.h"
#include "platform/lrpc/lrpc.h"
#include "platform/security/security.h"

namespace {

using namespace tokenprov_testing;

class Rsa2048Test : public KeyTest {
 protected:
  CK_ULONG KeyBits() const override { return 2048; }
};

// 245 bytes (256 less 11) sign and 246 do not; 300 bytes are two pieces under a 2048-bit key
// (245 and 55), 512 bytes sealed, and the pieces' leading zero bytes come back.
TEST_F(Rsa2048Test, SignsAndEncryptsByPieces) {
  Load();
  LogIn();
  credwarden_key_context* key = Context(2);
  credwarden_key_context* check = Context(3);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(key->key_length, 2048u);
  std::vector<uint8_t> signature;
  EXPECT_EQ(Sign(key, 245, &signature), 0u);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(Verify(check, 245, signature), 0u);
  signature.back() ^= 0x80;
  EXPECT_EQ(Verify(check, 245, signature), 22u);
  EXPECT_EQ(Sign(key, 246, nullptr), 11u);

  credwarden_key_context* pub = Context(0);
  credwarden_key_context* prv = Context(1);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(prv, nullptr);
  std::vector<uint8_t> plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
  plain[0] = plain[1] = plain[2] = 0;  // first piece
  plain[245] = 0;                      // second piece
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(Crypt(pub, plain, &sealed), 0u);
  EXPECT_EQ(sealed.size(), 512u);
  ASSERT_EQ(Crypt(prv, sealed, &opened), 0u);
  EXPECT_EQ(opened, plain);
  for (credwarden_key_context* c : {key, check, pub, prv})
    Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(c));
}

// The token leaves its reader while the signature is under way: the signature fails, the re-login
// after it finds no token, and once the removal is seen the context answers 11 without reaching
// the module; its holder still frees it.
TEST_F(KeyTest, TokenPulledInTheMiddleOfASignature) {
  Load();
  LogIn();
  credwarden_key_context* key = Context(2);
  ASSERT_NE(key, nullptr);
  P11Module& m = *modules_["p11test"];
  m.Reset();
  m.RemoveDuring("C_Sign", static_cast<uint32_t>(slot_));
  EXPECT_EQ(Sign(key, 32, nullptr), CREDWARDEN_ERROR);
  ASSERT_TRUE(testing_support::PollUntil([&] { return (Status() & kPresentBit) == 0; }));
  const uint32_t signs = m.Calls("C_Sign");
  EXPECT_EQ(Sign(key, 32, nullptr), 11u);
  EXPECT_EQ(m.Calls("C_Sign"), signs);
  EXPECT_EQ(Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(key)), 0u);
}

// Every operation that works with a context's key answers 11 for a context whose token left; a
// fresh context after the token is back works, the stale one stays refused.
TEST_F(KeyTest, ContextsHeldOverARemovalAreRefusedByEveryKeyOperation) {
  Load();
  LogIn();
  credwarden_key_context* stale = Context(2);
  ASSERT_NE(stale, nullptr);
  P11Module& m = *modules_["p11test"];
  m.SetPresent(static_cast<uint32_t>(slot_), false);
  ASSERT_TRUE(testing_support::PollUntil([&] { return (Status() & kPresentBit) == 0; }));

  const std::vector<uint8_t> data(32, 0x11), der = MakeCertificate(7);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint8_t trace[8];
  const auto k = reinterpret_cast<uintptr_t>(stale);
  const auto d = reinterpret_cast<uintptr_t>(data.data());
  const auto out = reinterpret_cast<uintptr_t>(&bytes);
  const auto out_length = reinterpret_cast<uintptr_t>(&length);
  struct Case {
    const char* operation;
    uintptr_t a2, a3, a4, a5;
  };
  const Case cases[] = {
      {"credwarden_sign", d, data.size(), out, out_length},
      {"credwarden_verify", d, data.size(), d, data.size()},
      {"credwarden_encrypt", d, data.size(), out, out_length},
      {"credwarden_get_public_key", out, out_length, 0, 0},
      {"credwarden_get_certificate_id", out, out_length, 0, 0},
      {"credwarden_insert_certificate", reinterpret_cast<uintptr_t>(der.data()), der.size(),
       reinterpret_cast<uintptr_t>("x"), 0},
      {"credwarden_get_token_keytrace", reinterpret_cast<uintptr_t>(trace), sizeof trace, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(Call(c.operation, k, c.a2, c.a3, c.a4, c.a5), 11u);
    EXPECT_EQ(bytes, nullptr);
  }

  m.SetPresent(static_cast<uint32_t>(slot_), true);
  ASSERT_TRUE(testing_support::PollUntil([&] { return (Status() & kPresentBit) != 0; }));
  LogIn();
  credwarden_key_context* fresh = Context(2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Sign(fresh, 32, nullptr), 0u);
  EXPECT_EQ(Sign(stale, 32, nullptr), 11u);
  EXPECT_EQ(Call("credwarden_free_key_context", k), 0u);
  EXPECT_EQ(Sign(fresh, 32, nullptr), 0u) << "the stale context's free leaves the fresh one";
  Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(fresh));
}

// A token without keys beside the one with a key.
class BlankTokenTest : public KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();
    ASSERT_TRUE(tokens_.AddToken("blank", "5678"));
  }
  // Logs client_ in on the blank token, which becomes its current slot.
  CK_SLOT_ID LogInBlank() {
    P11Module& m = *modules_["p11test"];
    const CK_SLOT_ID blank = m.SlotOfLabel("blank");
    EXPECT_NE(blank, 0u);
    EXPECT_EQ(Call("credwarden_provide_pincode", 0, blank, reinterpret_cast<uintptr_t>("5678")),
              0u);
    return blank;
  }
  uint32_t ClientStatus() {
    uint32_t status = 0;
    EXPECT_EQ(Call("credwarden_getstatus", 0, reinterpret_cast<uintptr_t>(&status)), 0u);
    return status;
  }
};

// Key generation takes eight arguments, all through the agent's call; the new key's uses show in
// the status at once, and its context verifies what the new private key signs.
TEST_F(BlankTokenTest, GeneratedKeysAreUsableAndTheSlotSeesThem) {
  Load();
  LogInBlank();
  EXPECT_EQ(ClientStatus(), kPresentBit | 0x04u) << "no key for encryption yet";
  credwarden_key_context* made = nullptr;
  ASSERT_EQ(GenerateKeys("fresh", {0x42}, &made), 0u);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->usage, 3u);
  EXPECT_EQ(ClientStatus(), kPresentBit | 0x04u | 0x08u) << "the slot was read again";

  credwarden_key_context* signer = Context(2);
  ASSERT_NE(signer, nullptr);
  std::vector<uint8_t> signature;
  ASSERT_EQ(Sign(signer, 100, &signature), 0u);
  EXPECT_EQ(Verify(made, 100, signature), 0u);
  credwarden_key_context* pub = Context(0);
  credwarden_key_context* prv = Context(1);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(prv, nullptr);
  const std::vector<uint8_t> plain(200, 0x33);
  std::vector<uint8_t> sealed, opened;
  ASSERT_EQ(Crypt(pub, plain, &sealed), 0u);
  ASSERT_EQ(Crypt(prv, sealed, &opened), 0u);
  EXPECT_EQ(opened, plain);
  for (credwarden_key_context* c : {made, signer, pub, prv})
    Call("credwarden_free_key_context", reinterpret_cast<uintptr_t>(c));
}

// The road of a client: key generation through the RPC procedure, the request queue and the
// plug-in. The client's slot is found by an earlier key context (its PIN handed over by the logon
// hook); every one of the eight argument words shows on the new key pair.
TEST_F(KeyTest, KeyGenerationThroughTheInterface) {
  using credwarden::testing::Caller;
  namespace lrpc = platform::lrpc;
  platform::ScopedInteractiveUserForTesting console(0);
  Load();
  ASSERT_EQ(Provide("1234"), 0u);
  agent_.RunOnMain([&] { credwarden::CurrentAgentContext()->provider = provider_; });
  Caller c = credwarden::testing::LocalCaller();
  const credwarden::testing::InitResult init =
      credwarden::testing::Initialize(c, "1.3.6.1.4.1.7392.70");
  ASSERT_EQ(init.result, 0u);
  std::vector<uint8_t> rest;
  ASSERT_EQ(credwarden::testing::CallSimple(c, credwarden::kGetKeyContextByUsage, init.handle,
                                            {0, 2, 0}, &rest),
            0u);

  uint8_t id_bytes[] = {0x5A, 0x5B};
  uint8_t subject_bytes[] = {0x30, 0x02, 0x31, 0x00};
  credwarden_buffer id{sizeof id_bytes, id_bytes, nullptr};
  credwarden_buffer subject{sizeof subject_bytes, subject_bytes, nullptr};
  lrpc::Writer in;
  in.ContextHandle(init.handle);
  for (uint32_t v : {0u, 1536u, 0x10u, 77u}) in.U32(v);
  credwarden::WriteBufferNode(in, &subject);
  in.String("rpc");
  credwarden::WriteBufferNode(in, &id);
  std::vector<uint8_t> reply;
  ASSERT_EQ(c(credwarden::kGenerateKeys, in, &reply), 0);
  lrpc::Reader out(reply);
  uint32_t result = 99;
  uint64_t key = 0;
  out.U32(&result);
  out.ContextHandle(&key);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(result, 0u);
  EXPECT_NE(key, 0u);

  // The pair on the token, found by its identifier.
  P11Module& m = *modules_["p11test"];
  CK_SESSION_HANDLE session = m.OpenUserSession(slot_, "1234");
  ASSERT_NE(session, 0u);
  auto attribute = [&](CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id_bytes, sizeof id_bytes}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG n = 0;
    m.Fn<CK_C_FindObjectsInit>("C_FindObjectsInit")(session, t, 2);
    m.Fn<CK_C_FindObjects>("C_FindObjects")(session, &object, 1, &n);
    m.Fn<CK_C_FindObjectsFinal>("C_FindObjectsFinal")(session);
    std::vector<uint8_t> value(256);
    CK_ATTRIBUTE a{type, value.data(), value.size()};
    if (n != 1 ||
        m.Fn<CK_C_GetAttributeValue>("C_GetAttributeValue")(session, object, &a, 1) != CKR_OK)
      return std::vector<uint8_t>{};
    value.resize(a.ulValueLen);
    return value;
  };
  auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(attribute(CKO_PUBLIC_KEY, CKA_LABEL)), "rpc (pub key)");
  EXPECT_EQ(text(attribute(CKO_PRIVATE_KEY, CKA_LABEL)), "rpc (prv key)");
  EXPECT_EQ(attribute(CKO_PUBLIC_KEY, CKA_SUBJECT),
            std::vector<uint8_t>(subject_bytes, subject_bytes + sizeof subject_bytes));
  const std::vector<uint8_t> bits = attribute(CKO_PUBLIC_KEY, CKA_MODULUS_BITS);
  ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
  CK_ULONG modulus_bits = 0;
  std::memcpy(&modulus_bits, bits.data(), sizeof modulus_bits);
  EXPECT_EQ(modulus_bits, 1536u);
  EXPECT_EQ(attribute(CKO_PUBLIC_KEY, CKA_ENCRYPT), std::vector<uint8_t>{CK_TRUE});
  EXPECT_EQ(attribute(CKO_PRIVATE_KEY, CKA_DECRYPT), std::vector<uint8_t>{CK_TRUE});
  m.Fn<CK_C_CloseSession>("C_CloseSession")(session);

  EXPECT_EQ(credwarden::testing::Uninitialize(c, init.handle), 0u);
  agent_.RunOnMain([&] { credwarden::CurrentAgentContext()->provider = nullptr; });
}

}  // namespace
