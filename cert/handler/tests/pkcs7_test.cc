// The PKCS#7 codec against OpenSSL's PKCS7 functions: our signed and enveloped requests are
// verified and opened by OpenSSL with the attributes in our order; answers that OpenSSL builds are
// read, verified and opened by us; malformed input gives its reason code; bad padding is refused.
#include "cert/handler/pkcs7.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "cert/handler/tests/test_pki.h"

namespace certkeeper {
namespace {

using test_pki::Cert;
using test_pki::Key;

std::string Tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += "\x81";
    out.push_back(static_cast<char>(n));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out + content;
}

std::string Oid(const char* dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
  unsigned char* out = nullptr;
  int n = i2d_ASN1_OBJECT(obj, &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  ASN1_OBJECT_free(obj);
  return der;
}

std::string SerialDer(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

std::string IssuerDer(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(x), &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

int ScepNid(const char* dotted, const char* name) {
  int nid = OBJ_txt2nid(dotted);
  return nid != NID_undef ? nid : OBJ_create(dotted, name, name);
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

class Pkcs7Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenSSL's side opens single DES too.
    default_provider_ = OSSL_PROVIDER_load(nullptr, "default");
    legacy_provider_ = OSSL_PROVIDER_load(nullptr, "legacy");
    client_key_ = test_pki::MakeKey(1024).release();
    ca_key_ = test_pki::MakeKey(1024).release();
    test_pki::CertSpec c{.cn = "client"};
    c.not_before = 0;
    c.not_after = 4102444800;
    client_cert_ = test_pki::MakeCert(c, client_key_, nullptr, nullptr).release();
    test_pki::CertSpec ca{.cn = "scep ca", .ca = true};
    ca.not_after = 4102444800;
    ca.serial = 77;
    ca_cert_ = test_pki::MakeCert(ca, ca_key_, nullptr, nullptr).release();
  }
  static void TearDownTestSuite() {
    X509_free(client_cert_);
    X509_free(ca_cert_);
    EVP_PKEY_free(client_key_);
    EVP_PKEY_free(ca_key_);
    OSSL_PROVIDER_unload(legacy_provider_);
    OSSL_PROVIDER_unload(default_provider_);
  }

  // A SCEP request as the client writes it: the enveloped `plain` for the CA inside a signed data
  // with the attributes in the client's order.
  static std::string Request(const std::string& plain) {
    CrhPkcs7 envelope;
    EXPECT_TRUE(CrhPkcs7Envelope(plain, IssuerDer(ca_cert_), SerialDer(ca_cert_), ca_key_, &envelope));
    std::string enveloped;
    EXPECT_EQ(ssh_pkcs7_recursive_encode(&envelope, &enveloped), kPkcs7Ok);
    CrhSignerInfo signer;
    signer.issuer = IssuerDer(client_cert_);
    signer.serial = SerialDer(client_cert_);
    EVP_PKEY_up_ref(client_key_);
    signer.key.reset(client_key_);
    signer.attributes = {CrhScepContentTypeAttribute(kPkcs7Data), CrhScepMessageDigestAttribute(),
                         CrhScepTransactionIdAttribute("12345678901234567890"),
                         CrhScepMessageTypeAttribute("19"),
                         CrhScepSenderNonceAttribute(std::string(16, '\x5a'))};
    CrhPkcs7 signed_data;
    CrhPkcs7SignedData(enveloped, std::move(signer), &signed_data);
    std::string der;
    EXPECT_EQ(ssh_pkcs7_recursive_encode(&signed_data, &der), kPkcs7Ok);
    return der;
  }

  static EVP_PKEY* client_key_;
  static EVP_PKEY* ca_key_;
  static X509* client_cert_;
  static X509* ca_cert_;
  static OSSL_PROVIDER* default_provider_;
  static OSSL_PROVIDER* legacy_provider_;
};
OSSL_PROVIDER* Pkcs7Test::default_provider_ = nullptr;
OSSL_PROVIDER* Pkcs7Test::legacy_provider_ = nullptr;
EVP_PKEY* Pkcs7Test::client_key_ = nullptr;
EVP_PKEY* Pkcs7Test::ca_key_ = nullptr;
X509* Pkcs7Test::client_cert_ = nullptr;
X509* Pkcs7Test::ca_cert_ = nullptr;

TEST_F(Pkcs7Test, OpenSslVerifiesAndOpensOurRequestWithTheAttributesInOurOrder) {
  const std::string plain = "a certificate request's DER";
  const std::string der = Request(plain);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(p7);
  ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));

  // The attribute order as written (OpenSSL's own signing would sort them).
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 1);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  const char* order[] = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "2.16.840.1.113733.1.9.7",
                         "2.16.840.1.113733.1.9.2", "2.16.840.1.113733.1.9.5"};
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(si->auth_attr), 5);
  for (int i = 0; i < 5; ++i) {
    char text[64];
    OBJ_obj2txt(text, sizeof(text), X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(si->auth_attr, i)), 1);
    EXPECT_STREQ(text, order[i]) << i;
  }

  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, client_cert_);
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(PKCS7_verify(p7.get(), certs, nullptr, nullptr, out, PKCS7_NOVERIFY), 1);
  const std::string inner = BioText(out);
  BIO_free(out);
  sk_X509_free(certs);

  p = reinterpret_cast<const unsigned char*>(inner.data());
  Pkcs7Ptr env(d2i_PKCS7(nullptr, &p, static_cast<long>(inner.size())));
  ASSERT_TRUE(env);
  ASSERT_TRUE(PKCS7_type_is_enveloped(env.get()));
  BIO* opened = BIO_new(BIO_s_mem());
  EXPECT_EQ(PKCS7_decrypt(env.get(), ca_key_, ca_cert_, opened, 0), 1);
  EXPECT_EQ(BioText(opened), plain);
  BIO_free(opened);

  // Our own reader takes it back the same way.
  std::unique_ptr<CrhPkcs7> back;
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &back), kPkcs7Ok);
  EXPECT_TRUE(CrhPkcs7VerifyFirstSigner(*back, client_key_));
  EXPECT_FALSE(CrhPkcs7VerifyFirstSigner(*back, ca_key_));
  ASSERT_NE(CrhPkcs7FirstSignerAttribute(*back, kScepTransactionId), nullptr);
  EXPECT_EQ(CrhPkcs7FirstSignerAttribute(*back, kScepTransactionId)->value, "12345678901234567890");
}

TEST_F(Pkcs7Test, SixteenBytesArePaddedWithEightEights) {
  CrhPkcs7 envelope;
  ASSERT_TRUE(CrhPkcs7Envelope(std::string(16, 'x'), IssuerDer(ca_cert_), SerialDer(ca_cert_), ca_key_, &envelope));
  ASSERT_EQ(envelope.encrypted_content.size(), 24u);
  const std::string& wrapped = envelope.recipients.front().encrypted_key;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ca_key_, nullptr);
  unsigned char key[256];
  size_t n = sizeof(key);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, key, &n, reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(n, 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(__builtin_popcount(key[i]) % 2, 1) << "odd parity, byte " << i;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  ASSERT_NE(des, nullptr);
  unsigned char out[32];
  int len = 0, fin = 0;
  EVP_DecryptInit_ex2(c, des, key, reinterpret_cast<const unsigned char*>(envelope.iv.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, out, &len, reinterpret_cast<const unsigned char*>(envelope.encrypted_content.data()), 24);
  EVP_DecryptFinal_ex(c, out + len, &fin);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(des);
  ASSERT_EQ(len + fin, 24);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string(16, 'x'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 16, 8), std::string(8, '\x08'));
}

// An answer as a CA builds it with OpenSSL: the enveloped certificate for the client (DES or 3DES)
// signed with the SCEP attributes and one attribute we do not know.
std::string OpenSslAnswer(const EVP_CIPHER* cipher, X509* client, X509* ca, EVP_PKEY* ca_key,
                          const std::string& plain) {
  STACK_OF(X509)* to = sk_X509_new_null();
  sk_X509_push(to, client);
  BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
  PKCS7* env = PKCS7_encrypt(to, in, cipher, PKCS7_BINARY);
  BIO_free(in);
  sk_X509_free(to);
  unsigned char* env_der = nullptr;
  int env_len = i2d_PKCS7(env, &env_der);
  PKCS7_free(env);

  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY);
  PKCS7_SIGNER_INFO* si = PKCS7_sign_add_signer(p7, ca, ca_key, EVP_md5(), PKCS7_NOSMIMECAP);
  auto printable = [&](const char* oid, const char* name, const std::string& text) {
    ASN1_PRINTABLESTRING* s = ASN1_PRINTABLESTRING_new();
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    PKCS7_add_signed_attribute(si, ScepNid(oid, name), V_ASN1_PRINTABLESTRING, s);
  };
  auto octets = [&](const char* oid, const char* name, const std::string& bytes) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    PKCS7_add_signed_attribute(si, ScepNid(oid, name), V_ASN1_OCTET_STRING, s);
  };
  printable("2.16.840.1.113733.1.9.7", "transId", "12345");
  printable("2.16.840.1.113733.1.9.2", "messageType", "3");
  printable("2.16.840.1.113733.1.9.3", "pkiStatus", "0");
  octets("2.16.840.1.113733.1.9.5", "senderNonce", std::string(16, 'S'));
  octets("2.16.840.1.113733.1.9.6", "recipientNonce", std::string(16, 'R'));
  printable("1.3.6.1.4.1.99999.1", "unknownAttr", "what");
  BIO* data = BIO_new_mem_buf(env_der, env_len);
  PKCS7_final(p7, data, PKCS7_BINARY);
  BIO_free(data);
  OPENSSL_free(env_der);
  unsigned char* der = nullptr;
  int len = i2d_PKCS7(p7, &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

TEST_F(Pkcs7Test, OpenSslAnswersAreReadVerifiedAndOpenedWithDesAndTripleDes) {
  for (const EVP_CIPHER* cipher : {EVP_des_cbc(), EVP_des_ede3_cbc()}) {
    SCOPED_TRACE(EVP_CIPHER_get0_name(cipher));
    const std::string plain = "issued certificate bytes";
    const std::string der = OpenSslAnswer(cipher, client_cert_, ca_cert_, ca_key_, plain);
    std::unique_ptr<CrhPkcs7> answer;
    ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &answer), kPkcs7Ok);
    ASSERT_EQ(answer->type, kPkcs7SignedData);
    EXPECT_TRUE(CrhPkcs7VerifyFirstSigner(*answer, ca_key_));
    EXPECT_FALSE(CrhPkcs7VerifyFirstSigner(*answer, client_key_));
    // The unknown attribute is skipped; the status and nonces are there.
    const auto* status = CrhPkcs7FirstSignerAttribute(*answer, kScepPkiStatus);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->value, "0");
    EXPECT_EQ(CrhPkcs7FirstSignerAttribute(*answer, kScepRecipientNonce)->value, std::string(16, 'R'));
    EXPECT_EQ(answer->signers.front().attributes.size(), 7u);  // with content type and digest

    std::unique_ptr<CrhPkcs7> env;
    const std::string& inner = answer->inner->data;
    ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), &env), kPkcs7Ok);
    ASSERT_EQ(env->type, kPkcs7EnvelopedData);
    std::string opened;
    ASSERT_TRUE(CrhPkcs7Open(*env, client_key_, &opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(Pkcs7Test, BadPaddingIsRefused) {
  CrhPkcs7 envelope;
  ASSERT_TRUE(CrhPkcs7Envelope("seed", IssuerDer(client_cert_), SerialDer(client_cert_), client_key_, &envelope));
  // A known 3DES key under the client's key, so the test writes any padding it likes.
  const std::string key(24, '\x13');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(client_key_, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char wrapped[256];
  size_t wn = sizeof(wrapped);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped, &wn, reinterpret_cast<const unsigned char*>(key.data()), key.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  envelope.recipients.front().encrypted_key.assign(reinterpret_cast<char*>(wrapped), wn);
  struct Case {
    const char* name;
    std::string plain;
    bool ok;
  } cases[] = {
      {"good", std::string("12345678") + std::string(8, '\x08'), true},
      {"count 0", std::string(15, 'a') + std::string(1, '\x00'), false},
      {"count 9", std::string(7, 'a') + std::string(9, '\x09'), false},
      {"unequal bytes", std::string(13, 'a') + "\x02\x03\x03", false},
      {"count 7 after bytes of 8", std::string(16, '\x08').replace(15, 1, "\x07"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_CIPHER_CTX* cc = EVP_CIPHER_CTX_new();
    unsigned char out[64];
    int len = 0, fin = 0;
    EVP_EncryptInit_ex2(cc, EVP_des_ede3_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(envelope.iv.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(cc, 0);
    EVP_EncryptUpdate(cc, out, &len, reinterpret_cast<const unsigned char*>(c.plain.data()), static_cast<int>(c.plain.size()));
    EVP_EncryptFinal_ex(cc, out + len, &fin);
    EVP_CIPHER_CTX_free(cc);
    envelope.encrypted_content.assign(reinterpret_cast<char*>(out), len + fin);
    std::string opened;
    EXPECT_EQ(CrhPkcs7Open(envelope, client_key_, &opened), c.ok);
    if (c.ok) {
      EXPECT_EQ(opened, "12345678");
    }
  }
}

std::string ContentInfo(const char* oid, const std::string& content) {
  return Tlv(0x30, Oid(oid) + Tlv(0xa0, content));
}
std::string Int(int v) { return Tlv(0x02, std::string(1, static_cast<char>(v))); }
std::string Enveloped(int version, const char* algorithm, const std::string& encrypted) {
  std::string recipient = Tlv(0x30, Int(0) + Tlv(0x30, Tlv(0x30, "") + Int(5)) +
                                        Tlv(0x30, Oid("1.2.840.113549.1.1.1") + Tlv(0x05, "")) +
                                        Tlv(0x04, "key"));
  std::string eci = Tlv(0x30, Oid("1.2.840.113549.1.7.1") +
                                  Tlv(0x30, Oid(algorithm) + Tlv(0x04, "12345678")) + encrypted);
  return ContentInfo("1.2.840.113549.1.7.3", Tlv(0x30, Int(version) + Tlv(0x31, recipient) + eci));
}

TEST(Pkcs7DecodeTest, MalformedInputGivesItsReason) {
  const std::string md5 = Tlv(0x30, Oid("1.2.840.113549.2.5") + Tlv(0x05, ""));
  const std::string sha512 = Tlv(0x30, Oid("2.16.840.1.101.3.4.2.3") + Tlv(0x05, ""));
  const std::string data = ContentInfo("1.2.840.113549.1.7.1", Tlv(0x04, "hello"));
  struct Case {
    const char* name;
    std::string der;
    int reason;
  } cases[] = {
      {"garbage", "not asn.1 at all", kPkcs7NotContentInfo},
      {"no identifier", Tlv(0x30, Int(1)), kPkcs7NotContentInfo},
      {"trailing bytes", data + "x", kPkcs7NotContentInfo},
      {"truncated", data.substr(0, data.size() - 1), kPkcs7NotContentInfo},
      {"unknown type", ContentInfo("1.2.840.113549.1.7.9", Tlv(0x04, "")), kPkcs7UnknownContentType},
      {"data not octets", ContentInfo("1.2.840.113549.1.7.1", Int(3)), kPkcs7StructureMismatch},
      {"signedData version 2",
       ContentInfo("1.2.840.113549.1.7.2", Tlv(0x30, Int(2) + Tlv(0x31, md5) + data + Tlv(0x31, ""))),
       kPkcs7WrongVersion},
      {"signedData without signer set",
       ContentInfo("1.2.840.113549.1.7.2", Tlv(0x30, Int(1) + Tlv(0x31, md5) + data)), kPkcs7StructureMismatch},
      {"envelopedData version 1", Enveloped(1, "1.3.14.3.2.7", Tlv(0x80, "12345678")), kPkcs7WrongVersion},
      {"three parts of encrypted content",
       Enveloped(0, "1.3.14.3.2.7", Tlv(0xa0, Tlv(0x04, "1234") + Tlv(0x04, "5678") + Tlv(0x04, "9"))),
       kPkcs7StructureMismatch},
      {"encrypted content neither form", Enveloped(0, "1.3.14.3.2.7", Tlv(0x81, "12345678")),
       kPkcs7StructureMismatch},
      {"digestedData unknown digest",
       ContentInfo("1.2.840.113549.1.7.5", Tlv(0x30, Int(0) + sha512 + data + Tlv(0x04, "d"))),
       kPkcs7UnknownAlgorithm},
      {"digestedData version 1",
       ContentInfo("1.2.840.113549.1.7.5", Tlv(0x30, Int(1) + md5 + data + Tlv(0x04, "d"))), kPkcs7WrongVersion},
      {"encryptedData unknown cipher",
       ContentInfo("1.2.840.113549.1.7.6",
                   Tlv(0x30, Int(0) + Tlv(0x30, Oid("1.2.840.113549.1.7.1") +
                                                    Tlv(0x30, Oid("1.2.3.4") + Tlv(0x04, "iv")) +
                                                    Tlv(0x80, "x")))),
       kPkcs7UnknownAlgorithm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CrhPkcs7> m;
    EXPECT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size(), &m), c.reason);
    EXPECT_FALSE(m);
  }
}

TEST(Pkcs7DecodeTest, AcceptedForms) {
  std::unique_ptr<CrhPkcs7> m;
  // An unknown content encryption in envelopedData is kept in dotted text; two parts are joined.
  std::string der = Enveloped(0, "1.2.3.4.5", Tlv(0xa0, Tlv(0x04, "1234") + Tlv(0x04, "5678")));
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &m), kPkcs7Ok);
  EXPECT_EQ(m->content_algorithm, "1.2.3.4.5");
  EXPECT_EQ(m->encrypted_content, "12345678");
  EXPECT_EQ(m->iv, "12345678");
  // A ContentInfo without content.
  der = Tlv(0x30, Oid("1.2.840.113549.1.7.2"));
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &m), kPkcs7Ok);
  EXPECT_EQ(m->type, kPkcs7SignedData);
  EXPECT_FALSE(m->has_content);
  // BER: indefinite lengths and a constructed OCTET STRING.
  der = std::string("\x30\x80", 2) + Oid("1.2.840.113549.1.7.1") + std::string("\xa0\x80\x24\x80", 4) +
        Tlv(0x04, "he") + Tlv(0x04, "llo") + std::string(6, '\0');
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &m), kPkcs7Ok);
  EXPECT_EQ(m->data, "hello");
}

TEST_F(Pkcs7Test, CertificatesOnlySignedDataAndEncoderReasons) {
  // The certificates-only form: no signers.
  CrhPkcs7 certs;
  certs.type = kPkcs7SignedData;
  certs.inner = std::make_unique<CrhPkcs7>();
  certs.inner->has_content = false;
  certs.certificates = {test_pki::Der(ca_cert_), test_pki::Der(client_cert_)};
  std::string der;
  EXPECT_EQ(ssh_pkcs7_recursive_encode(&certs, &der), kPkcs7NoSigners);
  // As a CA writes it, through OpenSSL.
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  PKCS7_add_certificate(p7, ca_cert_);
  PKCS7_add_certificate(p7, client_cert_);
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  PKCS7_free(p7);
  std::vector<std::string> got;
  ASSERT_TRUE(ssh_pkcs7_decode_certs(out, static_cast<size_t>(n), &got));
  OPENSSL_free(out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], test_pki::Der(ca_cert_));
  EXPECT_EQ(got[1], test_pki::Der(client_cert_));
  EXPECT_FALSE(ssh_pkcs7_decode_certs(reinterpret_cast<const uint8_t*>("xx"), 2, &got));

  CrhPkcs7 no_inner;
  no_inner.type = kPkcs7SignedData;
  EXPECT_EQ(ssh_pkcs7_recursive_encode(&no_inner, &der), kPkcs7NoContent);
  CrhPkcs7 no_recipients;
  no_recipients.type = kPkcs7EnvelopedData;
  EXPECT_EQ(ssh_pkcs7_recursive_encode(&no_recipients, &der), kPkcs7NoRecipients);
  CrhPkcs7 empty_signed;
  empty_signed.type = kPkcs7SignedData;
  empty_signed.has_content = false;
  EXPECT_EQ(ssh_pkcs7_recursive_encode(&empty_signed, &der), kPkcs7NoContent);
}

TEST(Pkcs7NamesTest, IssuerAndSubject) {
  std::string der;
  ASSERT_TRUE(crh_scep_issuer_and_subject("CN=scep ca,O=Morvask Test", "CN=host,O=Morvask Test", &der));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0, cls = 0;
  ASSERT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())), V_ASN1_CONSTRUCTED);
  EXPECT_EQ(tag, V_ASN1_SEQUENCE);
  X509_NAME* issuer = d2i_X509_NAME(nullptr, &p, len);
  ASSERT_NE(issuer, nullptr);
  X509_NAME* subject = d2i_X509_NAME(nullptr, &p, len);
  ASSERT_NE(subject, nullptr);
  char buf[128];
  X509_NAME_get_text_by_NID(issuer, NID_commonName, buf, sizeof(buf));
  EXPECT_STREQ(buf, "scep ca");
  X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof(buf));
  EXPECT_STREQ(buf, "host");
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
}

TEST(Pkcs7EncodeDeathTest, AttributesTheClientOnlyReadsAreFatalToWrite) {
  CrhPkcs7 m;
  CrhSignerInfo s;
  s.issuer = Tlv(0x30, "");
  s.serial = Int(1);
  s.attributes = {{kScepPkiStatus, "0"}};
  CrhPkcs7SignedData("x", std::move(s), &m);
  std::string der;
  EXPECT_DEATH(ssh_pkcs7_recursive_encode(&m, &der), "attribute type has no valid value");
}

}  // namespace
}  // namespace certkeeper
