// certkit's key blobs, public-key hash and schemes, against keys and a certificate that the
// openssl command line made; and the library's export list.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "suite/lib/certkit/certkit.h"
#include "tests/support/exports.h"
#include "tests/support/openssl_cli.h"
#include "tests/support/temp_root.h"

namespace {

using testing_support::ReadWholeFile;
using testing_support::RunOpenssl;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// A buffer certkit handed out.
struct Blob {
  Blob() = default;
  ~Blob() { CkFree(data, length); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  std::string bytes() const { return std::string(reinterpret_cast<char*>(data), length); }
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class CertkitKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing_support::TempMachineRoot;
    const std::string& d = root_->path();
    ASSERT_TRUE(RunOpenssl(d, "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"));
    ASSERT_TRUE(RunOpenssl(d, "rsa -in rsa.pem -traditional -outform DER -out rsa_pkcs1.der"));
    ASSERT_TRUE(RunOpenssl(d, "pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa_p8.der"));
    ASSERT_TRUE(RunOpenssl(d, "pkcs8 -topk8 -in rsa.pem -passout pass:s3cret -v2 aes-256-cbc"
                              " -outform DER -out rsa_p8_enc.der"));
    ASSERT_TRUE(RunOpenssl(d, "req -x509 -new -key rsa.pem -days 30 -utf8 -subj "
                              "'/C=DE/O=Example/CN=Host One' -outform DER -out rsa_cert.der"));
    ASSERT_TRUE(RunOpenssl(d, "genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024"
                              " -out dsa_params.pem"));
    ASSERT_TRUE(RunOpenssl(d, "genpkey -paramfile dsa_params.pem -out dsa.pem"));
    ASSERT_TRUE(RunOpenssl(d, "dsa -in dsa.pem -outform DER -out dsa_trad.der"));
    ASSERT_TRUE(RunOpenssl(d, "pkey -in dsa.pem -pubout -outform DER -out dsa_pub.der"));
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static std::string File(const std::string& name) {
    return ReadWholeFile(root_->path() + "/" + name);
  }
  static Pkey ImportPrivate(const std::string& blob, const char* passphrase = nullptr) {
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(CkPrivateKeyImport(Bytes(blob), static_cast<uint32_t>(blob.size()), passphrase,
                                 &key),
              CK_OK);
    return Pkey(key);
  }
  static X509* Cert() {
    const std::string der = File("rsa_cert.der");
    const unsigned char* p = Bytes(der);
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }

  static testing_support::TempMachineRoot* root_;
};
testing_support::TempMachineRoot* CertkitKeys::root_ = nullptr;

TEST(CertkitExports, ExactlyTheTwelveFunctions) {
  const std::set<std::string> expected = {
      "ssh_x509_cert_allocate", "CkNameToText",        "CkNameFromText",
      "CkPublicKeyExport",      "CkPublicKeyFromRsa",  "CkPublicKeyImport",
      "CkPublicKeyHash",        "CkPrivateKeyImport",  "CkPrivateKeyConvert",
      "CkPrivateKeyExport",     "CkSchemeDigest",      "CkFree"};
  EXPECT_EQ(testing_support::ExportedSymbols(CERTKIT_SO_PATH), expected);
  X509* empty = ssh_x509_cert_allocate();
  ASSERT_NE(empty, nullptr);
  X509_free(empty);
}

TEST_F(CertkitKeys, PublicBlobIsTheSameFromCertificatePrivateKeyAndModulus) {
  std::unique_ptr<X509, X509Free> cert(Cert());
  ASSERT_NE(cert, nullptr);
  Blob from_cert, from_private, from_rsa;
  ASSERT_EQ(CkPublicKeyExport(X509_get0_pubkey(cert.get()), &from_cert.data, &from_cert.length),
            CK_OK);

  Pkey priv = ImportPrivate(File("rsa_p8.der"));
  ASSERT_NE(priv, nullptr);
  ASSERT_EQ(CkPublicKeyExport(priv.get(), &from_private.data, &from_private.length), CK_OK);

  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(priv.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(priv.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  std::vector<uint8_t> nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
  BN_bn2bin(n, nb.data());
  BN_bn2bin(e, eb.data());
  BN_free(n);
  BN_free(e);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(CkPublicKeyFromRsa(nb.data(), static_cast<uint32_t>(nb.size()), eb.data(),
                               static_cast<uint32_t>(eb.size()), &raw),
            CK_OK);
  Pkey from_ne(raw);
  ASSERT_EQ(CkPublicKeyExport(from_ne.get(), &from_rsa.data, &from_rsa.length), CK_OK);

  EXPECT_EQ(from_cert.bytes(), from_private.bytes());
  EXPECT_EQ(from_cert.bytes(), from_rsa.bytes());
  // The blob is the certificate's SubjectPublicKeyInfo as i2d_PUBKEY writes it.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  EXPECT_EQ(from_cert.bytes(), std::string(reinterpret_cast<char*>(spki), spki_len));
  OPENSSL_free(spki);

  // And it reads back to the same key.
  EVP_PKEY* back = nullptr;
  ASSERT_EQ(CkPublicKeyImport(from_rsa.data, from_rsa.length, &back), CK_OK);
  EXPECT_EQ(EVP_PKEY_eq(back, X509_get0_pubkey(cert.get())), 1);
  EVP_PKEY_free(back);
  EXPECT_EQ(CkPublicKeyImport(from_rsa.data, from_rsa.length - 1, &back), CK_E_DECODE);
  EXPECT_EQ(back, nullptr);
  const uint8_t zero = 0, one = 1;
  EXPECT_EQ(CkPublicKeyFromRsa(&zero, 1, &one, 1, &back), CK_E_DECODE);
}

TEST_F(CertkitKeys, KindThirteenHashIsTheCertificatesPublicKeyDigest) {
  std::unique_ptr<X509, X509Free> cert(Cert());
  ASSERT_NE(cert, nullptr);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expected_len = 0;
  ASSERT_EQ(X509_pubkey_digest(cert.get(), EVP_sha1(), expected, &expected_len), 1);
  ASSERT_EQ(expected_len, 20u);

  Pkey priv = ImportPrivate(File("rsa_p8.der"));
  Blob blob;
  ASSERT_EQ(CkPublicKeyExport(priv.get(), &blob.data, &blob.length), CK_OK);
  EVP_PKEY* pub = nullptr;
  ASSERT_EQ(CkPublicKeyImport(blob.data, blob.length, &pub), CK_OK);
  Pkey from_blob(pub);
  const EVP_PKEY* keys[] = {X509_get0_pubkey(cert.get()), priv.get(), from_blob.get()};
  for (const EVP_PKEY* key : keys) {
    uint8_t hash[CK_PUBLIC_KEY_HASH_LENGTH] = {};
    ASSERT_EQ(CkPublicKeyHash(key, hash), CK_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), 20),
              std::string(reinterpret_cast<char*>(expected), 20));
  }
}

TEST_F(CertkitKeys, PrivateBlobsImportConvertAndExport) {
  // The traditional forms are not private-key blobs until converted.
  for (const char* traditional : {"rsa_pkcs1.der", "dsa_trad.der"}) {
    SCOPED_TRACE(traditional);
    const std::string der = File(traditional);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(CkPrivateKeyImport(Bytes(der), static_cast<uint32_t>(der.size()), nullptr, &key),
              CK_E_DECODE);
    Blob converted;
    ASSERT_EQ(CkPrivateKeyConvert(Bytes(der), static_cast<uint32_t>(der.size()), &converted.data,
                                  &converted.length),
              CK_OK);
    ASSERT_EQ(CkPrivateKeyImport(converted.data, converted.length, "", &key), CK_OK);
    Pkey imported(key);
    // The converted blob is the key's unencrypted PKCS#8 form.
    Blob exported;
    ASSERT_EQ(CkPrivateKeyExport(imported.get(), nullptr, &exported.data, &exported.length),
              CK_OK);
    EXPECT_EQ(exported.bytes(), converted.bytes());
  }
  // The converted RSA key is the one openssl's own PKCS#8 holds.
  Blob converted;
  const std::string pkcs1 = File("rsa_pkcs1.der");
  ASSERT_EQ(CkPrivateKeyConvert(Bytes(pkcs1), static_cast<uint32_t>(pkcs1.size()),
                                &converted.data, &converted.length),
            CK_OK);
  EXPECT_EQ(converted.bytes(), File("rsa_p8.der"));
  const std::string dsa_pub = File("dsa_pub.der");
  Blob dsa_blob;
  const std::string dsa_trad = File("dsa_trad.der");
  Blob dsa_converted;
  ASSERT_EQ(CkPrivateKeyConvert(Bytes(dsa_trad), static_cast<uint32_t>(dsa_trad.size()),
                                &dsa_converted.data, &dsa_converted.length),
            CK_OK);
  Pkey dsa = ImportPrivate(dsa_converted.bytes());
  ASSERT_EQ(CkPublicKeyExport(dsa.get(), &dsa_blob.data, &dsa_blob.length), CK_OK);
  EXPECT_EQ(dsa_blob.bytes(), dsa_pub);

  const std::string garbage = "not a key";
  EXPECT_EQ(CkPrivateKeyConvert(Bytes(garbage), 9, &converted.data, &converted.length),
            CK_E_DECODE);
}

TEST_F(CertkitKeys, EncryptedBlobsNeedTheirPassphrase) {
  const std::string enc = File("rsa_p8_enc.der");  // written by openssl under "s3cret"
  const auto n = static_cast<uint32_t>(enc.size());
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(CkPrivateKeyImport(Bytes(enc), n, nullptr, &key), CK_E_PASSPHRASE);
  EXPECT_EQ(CkPrivateKeyImport(Bytes(enc), n, "", &key), CK_E_PASSPHRASE);
  EXPECT_EQ(CkPrivateKeyImport(Bytes(enc), n, "wrong", &key), CK_E_PASSPHRASE);
  EXPECT_EQ(key, nullptr);
  Pkey openssl_key = ImportPrivate(enc, "s3cret");
  ASSERT_NE(openssl_key, nullptr);

  // Our own encrypted export reads back under its passphrase only.
  Blob ours;
  ASSERT_EQ(CkPrivateKeyExport(openssl_key.get(), "another one", &ours.data, &ours.length), CK_OK);
  EXPECT_NE(ours.bytes(), File("rsa_p8.der"));
  EXPECT_EQ(CkPrivateKeyImport(ours.data, ours.length, "s3cret", &key), CK_E_PASSPHRASE);
  Pkey back = ImportPrivate(ours.bytes(), "another one");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), openssl_key.get()), 1);

  // A public key has no private blob.
  std::unique_ptr<X509, X509Free> cert(Cert());
  Blob none;
  EXPECT_EQ(CkPrivateKeyExport(X509_get0_pubkey(cert.get()), nullptr, &none.data, &none.length),
            CK_E_UNSUPPORTED);
}

TEST_F(CertkitKeys, SchemeTable) {
  Pkey rsa = ImportPrivate(File("rsa_p8.der"));
  const std::string dsa_trad = File("dsa_trad.der");
  Blob dsa_blob;
  ASSERT_EQ(CkPrivateKeyConvert(Bytes(dsa_trad), static_cast<uint32_t>(dsa_trad.size()),
                                &dsa_blob.data, &dsa_blob.length),
            CK_OK);
  Pkey dsa = ImportPrivate(dsa_blob.bytes());
  const struct {
    EVP_PKEY* key;
    const char* scheme;
    int32_t result;
    int digest_nid;
  } cases[] = {
      {rsa.get(), "rsa-pkcs1-md5", CK_OK, NID_md5},
      {rsa.get(), "rsa-pkcs1-sha1", CK_OK, NID_sha1},
      {rsa.get(), "rsa-pkcs1-sha256", CK_OK, NID_sha256},
      {rsa.get(), "", CK_OK, NID_sha1},  // the default
      {rsa.get(), nullptr, CK_OK, NID_sha1},
      {rsa.get(), "RSA-PKCS1-MD5", CK_E_UNSUPPORTED, NID_undef},
      {rsa.get(), "rsa-pkcs1-none", CK_E_UNSUPPORTED, NID_undef},
      {dsa.get(), "rsa-pkcs1-md5", CK_E_UNSUPPORTED, NID_undef},
  };
  for (const auto& c : cases) {
    const EVP_MD* md = EVP_md5();
    EXPECT_EQ(CkSchemeDigest(c.key, c.scheme, &md), c.result) << (c.scheme ? c.scheme : "null");
    EXPECT_EQ(md == nullptr ? NID_undef : EVP_MD_get_type(md), c.digest_nid);
  }

  // A signature made with the scheme's digest verifies as PKCS #1 v1.5 with that digest.
  const EVP_MD* md = nullptr;
  ASSERT_EQ(CkSchemeDigest(rsa.get(), "rsa-pkcs1-md5", &md), CK_OK);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sig_len = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, rsa.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &sig_len, Bytes("data"), 4), 1);
  std::vector<unsigned char> sig(sig_len);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sig_len, Bytes("data"), 4), 1);
  EVP_MD_CTX_free(ctx);
  ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, rsa.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig_len, Bytes("data"), 4), 1);
  EVP_MD_CTX_free(ctx);
}

}  // namespace
