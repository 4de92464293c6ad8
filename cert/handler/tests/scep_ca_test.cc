// Our PKCS#7 messages on the road to the test SCEP CA: a PKCSReq built by our codec is verified and
// opened by the CA (OpenSSL), which records the attributes in our order and the challenge
// password; its scripted answers are read, verified and opened by our codec.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cert/handler/pkcs7.h"
#include "tests/scepca/scep_ca.h"

namespace certkeeper {
namespace {

std::string Base64(const std::string& der) {
  // Each started group of 3 bytes becomes 4 characters, plus one for the terminator
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1. The returned count leaves the terminator out, so
  // the resize drops it.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Enough for Base64 text only: in a query a bare '+' may be read as a space, and '=' separates
// names from values. "a+b=" becomes "a%2Bb%3D".
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '+' ? "%2B" : c == '=' ? "%3D" : std::string(1, c);
  return out;
}

// Given a null output pointer, an OpenSSL i2d function allocates the buffer itself, so it is
// copied and then released with OPENSSL_free.
template <typename T, typename F>
std::string ToDer(T* obj, F f) {
  unsigned char* out = nullptr;
  int n = f(obj, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Plays the client that has no certificate yet: one RSA key signs the PKCS#10 request, a
// self-signed certificate and the SCEP message. Send puts these together, and the tests open the
// answers with the same key.
class ScepCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(EVP_RSA_gen(1024));
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
    X509_REQ_add1_attr_by_NID(req, NID_pkcs9_challengePassword, MBSTRING_ASC,
                              reinterpret_cast<const unsigned char*>("sesame"), -1);
    X509_REQ_set_pubkey(req, key_.get());
    // Signing comes last because the signature covers the subject, the challenge password and the
    // public key set above.
    X509_REQ_sign(req, key_.get(), EVP_sha256());
    csr_ = ToDer(req, i2d_X509_REQ);
    X509_REQ_free(req);
    self_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(self_), 4242);
    X509_NAME* n = X509_get_subject_name(self_);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
    // The issuer equals the subject, which is why Send can use the subject name as the signer's
    // issuer.
    X509_set_issuer_name(self_, n);
    X509_gmtime_adj(X509_getm_notBefore(self_), 0);
    X509_gmtime_adj(X509_getm_notAfter(self_), 3600);
    X509_set_pubkey(self_, key_.get());
    X509_sign(self_, key_.get(), EVP_md5());
  }
  void TearDown() override { X509_free(self_); }

  // A PKCSReq for `recipient` as the client builds it, sent by GET; the answer's body.
  httplib::Result Send(scepca::ScepCa& ca, X509* recipient, const std::string& nonce) {
    // The request is encrypted for the recipient, named by issuer and serial, then encoded,
    // wrapped in signed data, encoded again and sent as Base64 in the query.
    CrhPkcs7 envelope;
    EVP_PKEY* recipient_key = X509_get0_pubkey(recipient);
    EXPECT_TRUE(CrhPkcs7Envelope(csr_, ToDer(X509_get_issuer_name(recipient), i2d_X509_NAME),
                                 ToDer(X509_get_serialNumber(recipient), i2d_ASN1_INTEGER), recipient_key,
                                 &envelope));
    std::string enveloped;
    EXPECT_EQ(ssh_pkcs7_recursive_encode(&envelope, &enveloped), kPkcs7Ok);
    CrhSignerInfo signer;
    signer.issuer = ToDer(X509_get_subject_name(self_), i2d_X509_NAME);
    signer.serial = ToDer(X509_get_serialNumber(self_), i2d_ASN1_INTEGER);
    // The signer takes over one reference to the key; without the extra one, key_ and the signer
    // would both release the same reference.
    EVP_PKEY_up_ref(key_.get());
    signer.key.reset(key_.get());
    // The CA test compares the recorded attribute OIDs with exactly this order, so a change here
    // must be made there too.
    signer.attributes = {CrhScepContentTypeAttribute(kPkcs7Data), CrhScepMessageDigestAttribute(),
                         CrhScepTransactionIdAttribute("4242"), CrhScepMessageTypeAttribute("19"),
                         CrhScepSenderNonceAttribute(nonce)};
    CrhPkcs7 message;
    CrhPkcs7SignedData(enveloped, std::move(signer), &message);
    // The self-signed certificate travels in the message, as no other step here hands the CA the
    // key for checking the signature. It must be added before the encoding.
    message.certificates.push_back(ToDer(self_, i2d_X509));
    std::string der;
    EXPECT_EQ(ssh_pkcs7_recursive_encode(&message, &der), kPkcs7Ok);
    httplib::Client client("127.0.0.1", ca.port());
    return client.Get("/cgi-bin/pkiclient.exe?operation=PKIOperation&message=" + Escape(Base64(der)));
  }

  CrhPkey key_;
  std::string csr_;
  X509* self_ = nullptr;
};

TEST_F(ScepCaTest, ScriptedAnswersReadByOurCodec) {
  scepca::ScepCa ca({.rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  using scepca::Reply;
  // One reply is used per request, in order, so this list and the expectations below must stay in
  // step. The number after kFailure is the failInfo to send, and -1 leaves that attribute out.
  ca.Script({{Reply::kPending}, {Reply::kFailure, 2}, {Reply::kFailure, -1}, {Reply::kReplayedNonce},
             {Reply::kWrongSigner}, {Reply::kContentTypePrefix}, {Reply::kNotFound}, {Reply::kSuccess}});
  // Each flag isolates one defect: the replayed nonce comes under a good signature, and the wrong
  // signer still echoes the nonce.
  struct Expect {
    const char* status;     // "" when the body is no message of ours
    const char* fail_info;  // "" for none
    bool nonce_echoed;
    bool verifies;
    bool prefixed;
    int http;
  } expects[] = {
      {"3", "", true, true, false, 200},  {"2", "2", true, true, false, 200}, {"2", "", true, true, false, 200},
      {"0", "", false, true, false, 200}, {"0", "", true, false, false, 200}, {"0", "", true, true, true, 200},
      {"", "", false, false, false, 404}, {"0", "", true, true, false, 200},
  };
  const std::string nonce(16, '\x42');
  for (size_t i = 0; i < std::size(expects); ++i) {
    SCOPED_TRACE(i);
    const Expect& e = expects[i];
    auto res = Send(ca, ca.ca_cert(), nonce);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, e.http);
    // The 404 answer has no PKCS#7 body to decode, but the CA records its request all the same.
    if (e.http != 200) continue;
    std::string body = res->body;
    if (e.prefixed) {
      ASSERT_EQ(body.rfind("Content-type:", 0), 0u);
      // This reply repeats header text inside the body; the message starts after the blank line, 4
      // bytes past the start of "\r\n\r\n".
      body = body.substr(body.find("\r\n\r\n") + 4);
    }
    std::unique_ptr<CrhPkcs7> answer;
    ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &answer), kPkcs7Ok);
    // Decoding does not check the signature: the answer of the wrong signer decodes well and fails
    // only here.
    EXPECT_EQ(CrhPkcs7VerifyFirstSigner(*answer, X509_get0_pubkey(ca.ca_cert())), e.verifies);
    ASSERT_NE(CrhPkcs7FirstSignerAttribute(*answer, kScepPkiStatus), nullptr);
    EXPECT_EQ(CrhPkcs7FirstSignerAttribute(*answer, kScepPkiStatus)->value, e.status);
    const CrhScepAttribute* fail = CrhPkcs7FirstSignerAttribute(*answer, kScepFailInfo);
    EXPECT_EQ(fail != nullptr ? fail->value : "", e.fail_info);
    EXPECT_EQ(CrhPkcs7FirstSignerAttribute(*answer, kScepRecipientNonce)->value == nonce, e.nonce_echoed);
    EXPECT_EQ(CrhPkcs7FirstSignerAttribute(*answer, kScepTransactionId)->value, "4242");
    // Only status 0 carries a certificate; 3 is pending and 2 a failure. The wrong-signer answer
    // has status 0 as well, so its contents are opened and checked too.
    if (std::string(e.status) != "0") continue;
    std::unique_ptr<CrhPkcs7> env;
    // The signed content is itself an encoded envelope, so it needs a second decode before it can
    // be opened.
    const std::string& inner = answer->inner->data;
    ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), &env), kPkcs7Ok);
    std::string opened;
    // The answer is encrypted for the requester, so the client's own key opens it.
    ASSERT_TRUE(CrhPkcs7Open(*env, key_.get(), &opened));
    std::vector<std::string> certs;
    // The decrypted bytes are once more a PKCS#7 message, this time one that carries the
    // certificates.
    ASSERT_TRUE(ssh_pkcs7_decode_certs(reinterpret_cast<const uint8_t*>(opened.data()), opened.size(), &certs));
    ASSERT_EQ(certs.size(), 1u);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certs[0].data());
    X509* issued = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
    ASSERT_NE(issued, nullptr);
    // The issued certificate must be signed by the CA and hold the public key from our request.
    EXPECT_EQ(X509_verify(issued, X509_get0_pubkey(ca.ca_cert())), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued), key_.get()), 1);
    X509_free(issued);
  }
  const auto requests = ca.Requests();
  ASSERT_EQ(requests.size(), std::size(expects));
  const std::vector<std::string> order = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "2.16.840.1.113733.1.9.7",
                                          "2.16.840.1.113733.1.9.2", "2.16.840.1.113733.1.9.5"};
  for (const scepca::Recorded& r : requests) {
    EXPECT_TRUE(r.signature_ok);
    // The envelope named the CA certificate as its recipient, so the CA key has to be the one that
    // opened it.
    EXPECT_EQ(r.opened_by, "ca");
    EXPECT_EQ(r.cipher, "DES-CBC");
    EXPECT_EQ(r.challenge_password, "sesame");
    EXPECT_EQ(r.attribute_oids, order);
  }
  EXPECT_EQ(ca.Count("19"), static_cast<int>(std::size(expects)));
}

TEST_F(ScepCaTest, CaAndRaWithTripleDes) {
  scepca::ScepCa ca({.with_ra = true, .triple_des = true, .rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  httplib::Client client("127.0.0.1", ca.port());
  auto res = client.Get("/cgi-bin/pkiclient.exe?operation=GetCACert&message=x");
  ASSERT_TRUE(res);
  // This content type announces a PKCS#7 bundle with the CA and RA certificates instead of a
  // single certificate, hence the two expected below.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-x509-ca-ra-cert");
  std::vector<std::string> certs;
  ASSERT_TRUE(ssh_pkcs7_decode_certs(reinterpret_cast<const uint8_t*>(res->body.data()), res->body.size(), &certs));
  ASSERT_EQ(certs.size(), 2u);
  // No replies are scripted here, and the answer still brings an envelope to open. The request is
  // encrypted for the RA this time.
  auto answer = Send(ca, ca.ra_cert(), std::string(16, '\x07'));
  ASSERT_TRUE(answer);
  std::unique_ptr<CrhPkcs7> m;
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(answer->body.data()), answer->body.size(), &m), kPkcs7Ok);
  // With an RA the answers are signed by its key, so checking them against the CA certificate
  // would be wrong.
  EXPECT_TRUE(CrhPkcs7VerifyFirstSigner(*m, X509_get0_pubkey(ca.ra_cert())));
  std::unique_ptr<CrhPkcs7> env;
  ASSERT_EQ(ssh_pkcs7_recursive_decode(reinterpret_cast<const uint8_t*>(m->inner->data.data()), m->inner->data.size(), &env), kPkcs7Ok);
  // CrhPkcs7Open is not told the cipher, so it depends on the algorithm read from the envelope.
  EXPECT_EQ(env->content_algorithm, "des-ede3-cbc");
  std::string opened;
  EXPECT_TRUE(CrhPkcs7Open(*env, key_.get(), &opened));
  // The last recorded request is the one just sent, and it was opened with the RA's key because
  // the envelope named the RA certificate.
  ASSERT_EQ(ca.Requests().back().opened_by, "ra");
}

}  // namespace
}  // namespace certkeeper
