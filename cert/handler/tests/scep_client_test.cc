// The SCEP client against the test SCEP CA, in the event loop: GetCACert (CA, CA and RA), the
// PKCSReq answers by script as one table of statuses, polling with the recipient nonce, a
// refused connection, the polling reference across a restore, the escaping and a header block
// without its empty line.
#include "cert/handler/scep_client.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "tests/scepca/scep_ca.h"

namespace certkeeper {
namespace {

using scepca::Reply;
using scepca::Step;

struct Outcome {
  bool done = false;
  int status = -1;
  std::vector<std::string> certs;
  std::unique_ptr<CrhScepTransaction> transaction;
};

class ScepClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loop_.Initialize());
    key_.reset(EVP_RSA_gen(1024));
    X509_REQ* req = X509_REQ_new();
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("host.example"), -1, -1, 0);
    X509_REQ_set_pubkey(req, key_.get());
    X509_REQ_sign(req, key_.get(), EVP_sha256());
    unsigned char* out = nullptr;
    int n = i2d_X509_REQ(req, &out);
    csr_.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    X509_REQ_free(req);
  }
  void TearDown() override { loop_.Uninitialize(); }

  CrhScepCallback Collect(Outcome* o) {
    return [this, o](int status, std::vector<std::string> certs, std::unique_ptr<CrhScepTransaction> t) {
      o->done = true;
      o->status = status;
      o->certs = std::move(certs);
      o->transaction = std::move(t);
      loop_.Stop();
    };
  }
  // Runs the loop until the outcome arrives (the loop ends at Stop; the CA answers at once).
  void Wait(Outcome* o) {
    while (!o->done) loop_.Run();
  }
  Outcome Request(CrhScepClient& client, scepca::ScepCa& ca, X509* recipient) {
    Outcome o;
    EXPECT_TRUE(client.PkcsReq(ca.Url(), recipient, "CN=host.example", csr_, key_.get(), Collect(&o)));
    Wait(&o);
    return o;
  }

  EventLoop loop_;
  CrhPkey key_;
  std::string csr_;
};

TEST_F(ScepClientTest, GetCaCertGivesOneCaOrCaAndRa) {
  for (bool ra : {false, true}) {
    scepca::ScepCa ca({.with_ra = ra, .rsa_bits = 1024});
    ASSERT_TRUE(ca.Start());
    CrhScepClient client(&loop_);
    Outcome o;
    ASSERT_TRUE(client.GetCaCert(ca.Url(), "ca id/with&odd=chars", Collect(&o)));
    Wait(&o);
    EXPECT_EQ(o.status, kScepSuccess);
    EXPECT_EQ(o.certs.size(), ra ? 2u : 1u);
  }
}

TEST_F(ScepClientTest, AnswersByScript) {
  struct Case {
    const char* name;
    Step step;
    int status;
  } cases[] = {
      {"success", {Reply::kSuccess}, kScepSuccess},
      {"pending", {Reply::kPending}, kScepPending},
      {"failure without failInfo", {Reply::kFailure, -1}, 16},
      {"badAlg", {Reply::kFailure, 0}, 17},
      {"badMessageCheck", {Reply::kFailure, 1}, 18},
      {"badRequest", {Reply::kFailure, 2}, 19},
      {"badTime", {Reply::kFailure, 3}, 20},
      {"badCertId", {Reply::kFailure, 4}, 21},
      {"404", {Reply::kNotFound}, kScepHttpError | (404 << 8)},
      {"garbage", {Reply::kGarbage}, kScepDecodeFailed},
      {"wrong signer", {Reply::kWrongSigner}, kScepInvalidAnswer},
      {"replayed nonce", {Reply::kReplayedNonce}, kScepInvalidAnswer},
      {"replayed transaction", {Reply::kReplayedTransaction}, kScepInvalidAnswer},
      {"Content-type prefix", {Reply::kContentTypePrefix}, kScepSuccess},
      {"unknown attribute", {Reply::kUnknownAttribute}, kScepSuccess},
  };
  for (bool triple_des : {false, true}) {
    scepca::ScepCa ca({.triple_des = triple_des, .rsa_bits = 1024});
    ASSERT_TRUE(ca.Start());
    CrhScepClient client(&loop_);
    std::vector<Step> script;
    for (const Case& c : cases) script.push_back(c.step);
    ca.Script(script);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (triple_des ? " 3DES" : " DES"));
      Outcome o = Request(client, ca, ca.ca_cert());
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.certs.size(), c.status == kScepSuccess ? 1u : 0u);
      if (c.status == kScepSuccess) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(o.certs[0].data());
        X509* issued = d2i_X509(nullptr, &p, static_cast<long>(o.certs[0].size()));
        ASSERT_NE(issued, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued), key_.get()), 1);
        X509_free(issued);
      }
    }
    // The transaction identifier is the MD5 of the public-key blob, the same in every request.
    const auto requests = ca.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& r : requests) EXPECT_EQ(r.transaction_id, requests.front().transaction_id);
  }
}

TEST_F(ScepClientTest, PendingThenPollsWithTheRecipientNonceAndAcrossARestore) {
  scepca::ScepCa ca({.with_ra = true, .rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  ca.Script({{Reply::kPending}, {Reply::kPending}, {Reply::kSuccess}});
  CrhScepClient client(&loop_);
  Outcome first = Request(client, ca, ca.ra_cert());
  ASSERT_EQ(first.status, kScepPending);
  ASSERT_EQ(ca.Requests().back().opened_by, "ra");
  const std::string reference = crh_scep_save_reference(*first.transaction);
  ASSERT_NE(reference, "-");

  Outcome second;
  ASSERT_TRUE(client.Poll(std::move(first.transaction), Collect(&second)));
  Wait(&second);
  EXPECT_EQ(second.status, kScepPending);
  EXPECT_EQ(ca.Count("20"), 1);
  EXPECT_FALSE(ca.Requests().back().recipient_nonce.empty());
  EXPECT_EQ(ca.Requests().back().opened_by, "ra");

  // A restarted handler: the transaction from the reference is pending and polls.
  auto restored = crh_scep_restore_reference(reference, ca.Url(), "CN=host.example", key_.get());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, 2);
  Outcome third;
  ASSERT_TRUE(client.Poll(std::move(restored), Collect(&third)));
  Wait(&third);
  EXPECT_EQ(third.status, kScepSuccess);
  EXPECT_EQ(third.certs.size(), 1u);
  EXPECT_EQ(ca.Count("20"), 2);
  EXPECT_EQ(ca.Count("19"), 1);

  // Not pending: status 7 without a message.
  Outcome fourth;
  third.transaction->state = 4;
  ASSERT_TRUE(client.Poll(std::move(third.transaction), Collect(&fourth)));
  EXPECT_EQ(fourth.status, kScepNotPending);
  EXPECT_EQ(ca.Count("20"), 2);
  EXPECT_EQ(crh_scep_restore_reference("-", ca.Url(), "CN=host.example", key_.get()), nullptr);
  EXPECT_EQ(crh_scep_restore_reference("AAAA", ca.Url(), "CN=host.example", key_.get()), nullptr);
}

TEST_F(ScepClientTest, RefusedConnectionIsStatus10) {
  int port = 0;
  X509* ca_cert = nullptr;
  {
    scepca::ScepCa ca({.rsa_bits = 1024});
    ASSERT_TRUE(ca.Start());
    port = ca.port();
    ca_cert = X509_dup(ca.ca_cert());
  }
  CrhScepClient client(&loop_);
  Outcome o;
  ASSERT_TRUE(client.PkcsReq("http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/pkiclient.exe", ca_cert,
                             "CN=host.example", csr_, key_.get(), Collect(&o)));
  Wait(&o);
  EXPECT_EQ(o.status & 0xff, kScepConnectFailed);
  X509_free(ca_cert);
}

// GetCACert answers: a bare certificate, a certificates-only PKCS#7 message, and a body that is
// neither. Only the last is a decoding failure, and only it writes the reader's failure line.
TEST(ScepTextTest, CaCertificateAnswers) {
  scepca::ScepCa ca({.with_ra = true, .rsa_bits = 1024});
  auto der = [](X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string d(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return d;
  };
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  PKCS7_add_certificate(p7, ca.ca_cert());
  PKCS7_add_certificate(p7, ca.ra_cert());
  unsigned char* out = nullptr;
  const int n = i2d_PKCS7(p7, &out);
  PKCS7_free(p7);
  const std::string bundle(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  struct Case {
    const char* name;
    const char* type;
    std::string body;
    int status;
    std::vector<std::string> certs;
    bool failure_line;
  } cases[] = {
      {"bare certificate", "application/x-x509-ca-cert", der(ca.ca_cert()), kScepSuccess, {der(ca.ca_cert())}, false},
      {"PKCS#7 of CA and RA", "application/x-x509-ca-ra-cert", bundle, kScepSuccess,
       {der(ca.ca_cert()), der(ca.ra_cert())}, false},
      {"neither", "application/x-x509-ca-cert", "not a certificate", kScepInvalidAnswer, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrhHttpResult r;
    r.connected = true;
    r.status = 200;
    r.content_type = c.type;
    r.body = c.body;
    CrhScepTransaction t;
    std::vector<std::string> certs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(CrhScepReadAnswer(r, true, &t, &certs), c.status);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(certs, c.certs);
    EXPECT_EQ(written.find("decoder failure") != std::string::npos, c.failure_line) << written;
  }
}

TEST(ScepTextTest, EscapingAndHeaderBlocks) {
  const std::string b64 = std::string(63, 'A') + "+B=" + std::string(62, 'C') + "==";
  const std::string escaped = CrhScepEscape(b64);
  EXPECT_EQ(escaped, std::string(63, 'A') + "%2B%0AB%3D" + std::string(62, 'C') + "%0A%3D%3D%0A");
  EXPECT_EQ(CrhUrlEscape("a b/&=?"), "a%20b%2F%26%3D%3F");
  EXPECT_EQ(CrhDecimal({0x01, 0x00}), "256");
  EXPECT_EQ(CrhDecimal({}), "0");
  EXPECT_EQ(CrhDecimal(std::vector<uint8_t>(16, 0xff)), "340282366920938463463374607431768211455");

  CrhScepTransaction t;
  std::vector<std::string> certs;
  CrhHttpResult r;
  r.connected = true;
  r.status = 200;
  r.body = "Content-type: application/x-pki-message\r\n";  // no empty line
  EXPECT_EQ(CrhScepReadAnswer(r, false, &t, &certs), kScepInvalidAnswer);
  r.body.clear();
  EXPECT_EQ(CrhScepReadAnswer(r, false, &t, &certs), kScepInvalidAnswer);
  r.content_type = "text/plain";
  r.body = "x";
  EXPECT_EQ(CrhScepReadAnswer(r, true, &t, &certs), kScepInvalidAnswer);
}

}  // namespace
}  // namespace certkeeper
