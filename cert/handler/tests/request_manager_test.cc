// The request manager with SCEP against the test SCEP CA, in the event loop with intervals of one
// second: enrolment outcomes as one table (rows, events and what the CA saw), pending polls counted
// by the CA, an untrusted CA that never sees the request, the key rules, remove, and intervals of
// 0 that do not spin.
#include "cert/handler/request_manager.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>

#include "broker/installroot/install_root.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/report.h"
#include "cert/handler/shell.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/files/files.h"
#include "suite/lib/certkit/certkit.h"
#include "cert/handler/tests/english_root.h"
#include "cert/handler/tests/test_pki.h"
#include "tests/scepca/scep_ca.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

using scepca::Reply;
using scepca::Step;

std::string Blob(EVP_PKEY* key) {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(CkPrivateKeyExport(key, nullptr, &blob, &length), CK_OK);
  std::string out(reinterpret_cast<char*>(blob), length);
  CkFree(blob, length);
  return out;
}

bool HasEvent(const std::string& title_part) {
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    if (CrhEventGet(i, &e) && (e.title + " " + e.text).find(title_part) != std::string::npos) return true;
  }
  return false;
}

class RequestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Event texts come from the language files of the install root.
    ASSERT_NO_FATAL_FAILURE(certkeeper_test::InstallEnglish(CRH_LANG_DIR));
    std::string host;
    ASSERT_TRUE(platform::files::MapPath("C:\\cache", &host));
    std::filesystem::create_directories(host);
    ASSERT_TRUE(loop_.Initialize());
    CrhEventRingClear();
    CrhEventRingResize(200);
    config_.cache_directory = "C:\\cache";
    config_.enrolment_protocol = 4;
    config_.first_enrolment_interval = 1;
    config_.second_enrolment_interval = 0;
    const std::string password = "sesame";
    config_.scep_challenge_password.Assign(password.data(), password.size());
    table_.Load(nullptr, nullptr);
    key_.reset(EVP_RSA_gen(1024));
    identity_.subject_dn = "CN=host.example,O=Morvask Test";
    identity_.dns_name = "host.example";
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
  }
  void TearDown() override {
    manager_.reset();
    loop_.Uninitialize();
  }
  void Start(scepca::ScepCa& ca, bool trust) {
    config_.scep_url = ca.Url();
    if (trust) {
      ASSERT_NO_FATAL_FAILURE(TrustRoot(ca.ca_cert()));
    }
    manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
    manager_->set_manager(store_.get());
  }
  // Adds `ca` to store_ as a trusted root.
  void TrustRoot(X509* ca) {
    auto root = CmCertFromDer(test_pki::Der(ca));
    root->trusted_root = true;
    ASSERT_EQ(store_->AddCert(std::move(root)), kCmOk);
  }
  // A CA named `ca_cn` (an RSA key of 1024 bits) valid from a minute before `now` for 800 days,
  // and the certificate it issued for key_ to "host.example" with `serial`, valid for 400 days.
  struct IssuedKey {
    test_pki::Key ca_key;
    test_pki::Cert ca, cert;
  };
  IssuedKey IssueForKey(const std::string& ca_cn, long serial, int64_t now) const {
    IssuedKey issued;
    issued.ca_key = test_pki::MakeKey(1024);
    issued.ca = test_pki::MakeCert({.cn = ca_cn, .not_before = now - 60, .not_after = now + 86400 * 800,
                                    .ca = true},
                                   issued.ca_key.get(), nullptr, nullptr);
    issued.cert = test_pki::MakeCert({.cn = "host.example", .not_before = now - 60,
                                      .not_after = now + 86400 * 400, .serial = serial},
                                     key_.get(), issued.ca.get(), issued.ca_key.get());
    return issued;
  }
  // Makes identity_'s DN the subject of `cert` as text.
  void TakeSubjectOf(X509* cert) {
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(CkNameToText(X509_get_subject_name(cert), &text, &length), CK_OK);
    identity_.subject_dn.assign(text, length);
    CkFree(text, length + 1);
  }
  // manager_ anew, with store_ as its certificate manager and `cache`.
  void StartManager(CrhCache* cache) {
    manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
    manager_->set_manager(store_.get());
    manager_->set_cache(cache);
  }
  // Runs the loop in short slices until `done` holds (a minute at most).
  bool RunUntil(const std::function<bool()>& done) {
    return testing_support::PollUntil([&] {
      loop_.RegisterTimeout(0, 50000, [](void* loop) { static_cast<EventLoop*>(loop)->Stop(); }, &loop_);
      loop_.Run();
      return done();
    });
  }

  testing_support::TempMachineRoot root_;
  EventLoop loop_;
  CrhConfig config_;
  CrhRequestTable table_;
  CrhPkey key_;
  crh::Identity identity_;
  std::unique_ptr<CrhCertManager> store_;
  std::unique_ptr<CrhRequestManager> manager_;
};

TEST_F(RequestManagerTest, ScepEnrolmentOutcomes) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool ra;
    bool triple_des;
    int state;          // the row's state at the end
    const char* event;  // a text of an event that must be reported
    int requests;       // PKCSReq seen by the CA
  } cases[] = {
      {"success at once", {{Reply::kSuccess}}, false, false, 2, "Received new Quaylink host certificate", 1},
      {"3DES and an RA", {{Reply::kSuccess}}, true, true, 2, "Received new Quaylink host certificate", 1},
      {"BER envelope, constructed content", {{Reply::kConstructedContent}}, false, false, 2,
       "Received new Quaylink host certificate", 1},
      {"badRequest", {{Reply::kFailure, 2}}, false, false, 0,
       "SCEP enrollment failed. State: Request sent, status: Request rejected: request not permitted or supported.", 1},
      {"404", {{Reply::kNotFound}}, false, false, 0,
       "SCEP server connection failed during enrollment. State: Request sent, status: HTTP error.", 1},
      {"wrong signer", {{Reply::kWrongSigner}}, false, false, 0, "State: Request sent, status: Invalid or empty answer.", 1},
      {"replayed nonce", {{Reply::kReplayedNonce}}, false, false, 0, "State: Request sent, status: Invalid or empty answer.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrhEventRingClear();
    config_.first_enrolment_interval = 0;  // no retries: the outcome stays as the CA made it
    scepca::ScepCa ca({.with_ra = c.ra, .triple_des = c.triple_des, .rsa_bits = 1024});
    ASSERT_TRUE(ca.Start());
    table_.Load(nullptr, nullptr);
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
    Start(ca, true);
    ca.Script(c.script);
    ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
    ASSERT_TRUE(RunUntil([&] { return HasEvent(c.event); }));
    EXPECT_EQ(table_.State(identity_.subject_dn), c.state);
    EXPECT_EQ(ca.Count("19"), c.requests);
    const auto requests = ca.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().challenge_password, "sesame");
    EXPECT_EQ(requests.back().opened_by, c.ra ? "ra" : "ca");
    if (c.state == 2) {
      EXPECT_FALSE(table_.Text(identity_.subject_dn, kColNotAfter).empty());
      EXPECT_NE(table_.Text(identity_.subject_dn, kColReference), "-");
    }
    EXPECT_EQ(manager_->pending_polls(), 0u) << "an interval of 0 stops polling and retries";
    manager_.reset();
  }
}

TEST_F(RequestManagerTest, PendingThreeTimesThenSuccessOnePollPerInterval) {
  scepca::ScepCa ca({.rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  ca.Script({{Reply::kPending}, {Reply::kPending}, {Reply::kPending}, {Reply::kSuccess}});
  Start(ca, true);
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return ca.Count("20") >= 1; }));
  EXPECT_EQ(table_.State(identity_.subject_dn), 1);
  // Reloads in between do not add polling chains.
  manager_->ForgetReferences();
  manager_->Resume();
  manager_->Resume();
  ASSERT_TRUE(RunUntil([&] { return table_.State(identity_.subject_dn) == 2; }));
  EXPECT_EQ(ca.Count("19"), 1);
  EXPECT_EQ(ca.Count("20"), 3);
}

// A DN with escaped separators, with the unstructured names of an address holding a '+': the CA
// receives a request whose subject is that DN, and the issued certificate is accepted for it.
TEST_F(RequestManagerTest, EscapedDnEnrols) {
  config_.first_enrolment_interval = 0;
  config_.add_unstructured_names = 1;
  identity_.email = "a+b@example.org";
  for (const char* dn : {"CN=Smith\\, John,O=Example", "CN=a\\+b"}) {
    SCOPED_TRACE(dn);
    CrhEventRingClear();
    scepca::ScepCa ca({.rsa_bits = 1024});
    ASSERT_TRUE(ca.Start());
    table_.Load(nullptr, nullptr);
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
    Start(ca, true);
    ca.Script({{Reply::kSuccess}});
    identity_.subject_dn = dn;
    ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
    ASSERT_TRUE(RunUntil([&] { return HasEvent("Received new Quaylink host certificate"); }));
    EXPECT_EQ(table_.State(dn), 2);
    EXPECT_EQ(ca.Count("19"), 1);
    const auto requests = ca.Requests();
    ASSERT_FALSE(requests.empty());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(requests.back().content.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(requests.back().content.size()));
    ASSERT_NE(req, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, X509_REQ_get_subject_name(req), 0, XN_FLAG_RFC2253);
    char* text = nullptr;
    const long n = BIO_get_mem_data(out, &text);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)),
              std::string(dn) + ",unstructuredName=host.example,unstructuredName=a\\+b@example.org");
    BIO_free(out);
    X509_REQ_free(req);
    manager_.reset();
  }
}

TEST_F(RequestManagerTest, UntrustedCaNeverSeesTheRequest) {
  scepca::ScepCa ca({.rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  config_.first_enrolment_interval = 0;
  Start(ca, false);
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return HasEvent("no trusted CA certificate"); }));
  EXPECT_EQ(ca.Count("19"), 0);
  for (const auto& r : ca.Requests()) EXPECT_EQ(r.operation, "GetCACert");
}

TEST_F(RequestManagerTest, KeyRulesAcceptanceAndRemove) {
  // A CA of the test's own, so that its CRL can be made: the key check validates the certificate.
  const int64_t now = time(nullptr);
  test_pki::Key ca_key = test_pki::MakeKey(1024);
  test_pki::Cert ca_cert = test_pki::MakeCert({.cn = "Key Rules CA", .not_before = now - 60,
                                               .not_after = now + 86400 * 800, .ca = true},
                                              ca_key.get(), nullptr, nullptr);
  scepca::ScepCa ca({.rsa_bits = 1024, .ca_cert = ca_cert.get(), .ca_key = ca_key.get()});
  ASSERT_TRUE(ca.Start());
  config_.first_enrolment_interval = 0;
  Start(ca, true);
  ASSERT_EQ(store_->AddCrl(CmCrlFromDer(test_pki::Der(
                test_pki::MakeCrl(ca_cert.get(), ca_key.get(), now - 60, now + 86400, {}).get()))),
            kCmOk);
  const std::string blob = Blob(key_.get());
  ASSERT_EQ(manager_->Process(identity_, blob, "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return table_.State(identity_.subject_dn) == 2; }));
  // Same DN and key in state 2: the key check only.
  CrhEventRingClear();
  ASSERT_EQ(manager_->Process(identity_, blob, "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return HasEvent("Quaylink host certificate is valid"); }));
  EXPECT_EQ(ca.Count("19"), 1);
  // A foreign key's certificate is refused with event 28.
  EVP_PKEY* other = EVP_RSA_gen(1024);
  X509* foreign = X509_new();
  X509_set_pubkey(foreign, other);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(foreign), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(foreign), 0);
  X509_gmtime_adj(X509_getm_notAfter(foreign), 3600);
  X509_sign(foreign, other, EVP_sha256());
  EXPECT_EQ(manager_->Accept(identity_.subject_dn, foreign), 0);
  EXPECT_TRUE(HasEvent("doesn't match"));
  EXPECT_EQ(manager_->Find(identity_.subject_dn)->cert_status, 1);  // stays 1
  X509_free(foreign);
  // A new key: state 3 and a new request.
  CrhPkey second(EVP_RSA_gen(1024));
  ASSERT_EQ(manager_->Process(identity_, Blob(second.get()), "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return ca.Count("19") == 2 && table_.State(identity_.subject_dn) == 2; }));
  // Remove: with the entry 0; without an in-memory entry the row goes and the answer fails.
  EXPECT_EQ(manager_->Remove(identity_), 0u);
  EXPECT_EQ(table_.State(identity_.subject_dn), -1);
  table_.Append("CN=other", 4);
  crh::Identity other_identity;
  other_identity.subject_dn = "CN=other";
  EXPECT_EQ(manager_->Remove(other_identity), 0x84090005u);
  EXPECT_EQ(table_.State("CN=other"), -1);
  EVP_PKEY_free(other);
}

// The key check of a request whose key is unchanged is a search of the key's certificate: it
// reports the search's real outcome (event 29, 26 or 27 with the reason and the search-state
// text), and the report's request column shows the certificate's status or the reason.
TEST_F(RequestManagerTest, KeyCheckSearchesAndReportsTheRealOutcome) {
  const int64_t now = time(nullptr);
  auto [ca_key, ca, leaf] = IssueForKey("Check CA", 9, now);
  enum Crl { kFresh, kNone, kRevokes };
  const struct {
    const char* name;
    bool leaf;
    Crl crl;
    const char* event;   // title and text of the event reported
    int cert_status;
    const char* column;  // the report's certificate status of the request
  } cases[] = {
      {"valid", true, kFresh, "Quaylink host certificate is valid. serial number 9", 1, "Valid"},
      {"no CRL", true, kNone,
       "Quaylink host certificate is not valid. Validation error: 'CRL is not available', "
       "description: 'CRL is not available\n", 2, "CRL is not available"},
      {"revoked", true, kRevokes,
       "Quaylink host certificate is not valid. Validation error: 'Certificate has been revoked', "
       "description: 'Certificate has been revoked\nSerial number 9, ", 2, "Certificate has been revoked"},
      {"no certificate", false, kFresh,
       "Quaylink host certificate validation failed. Validation error: 'Certificate not found', "
       "description: 'Certificate not found'", 2, "Certificate not found"},
  };
  const std::string dn = identity_.subject_dn;
  CrhState& state = TheState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
    ASSERT_NO_FATAL_FAILURE(TrustRoot(ca.get()));
    if (c.leaf) {
      ASSERT_EQ(store_->AddCert(CmCertFromDer(test_pki::Der(leaf.get()))), kCmOk);
    }
    if (c.crl != kNone) {
      std::vector<test_pki::Revoked> revoked;
      if (c.crl == kRevokes) revoked.push_back({9, now - 60});
      ASSERT_EQ(store_->AddCrl(CmCrlFromDer(test_pki::Der(
                    test_pki::MakeCrl(ca.get(), ca_key.get(), now - 60, now + 86400, revoked).get()))),
                kCmOk);
    }
    // A request in state 2 whose key is the one of column 10, as after a restart.
    state.request_table = std::make_unique<CrhRequestTable>();
    state.request_table->Load(nullptr, nullptr);
    ASSERT_TRUE(state.request_table->Append(dn, 4));
    state.request_table->SetState(dn, 2);
    state.request_table->SetText(dn, kColKeyMd5, CrhKeyMd5Text(key_.get()));
    state.requests = std::make_unique<CrhRequestManager>(&loop_, state.request_table.get(), &config_);
    state.requests->set_manager(store_.get());
    CrhEventRingClear();
    ASSERT_EQ(state.requests->Process(identity_, Blob(key_.get()), "", false), 0u);
    ASSERT_TRUE(RunUntil([&] { return HasEvent("Quaylink host certificate"); }));
    EXPECT_TRUE(HasEvent(c.event));
    EXPECT_EQ(state.requests->Find(dn)->cert_status, c.cert_status);
    EXPECT_EQ(state.request_table->State(dn), 2);  // nothing sent
    std::string html;
    CrhStatusReport(&html, store_.get());
    // The row's last cells: the request's state, then the certificate status (red unless valid).
    const std::string cell = std::string("Certificate received</FONT></td><td bgcolor=\"") +
                             (c.cert_status == 1 ? "#e0e0e0" : "#f0cccc") +
                             "\"><FONT FACE=\"Arial, sans-serif\" SIZE=\"2\" color=\"#000040\">" +
                             c.column + "</FONT></td></tr>";
    EXPECT_NE(html.find(cell), std::string::npos) << cell << "\n" << html;
    state.requests.reset();
    state.request_table.reset();
  }
}

// Removing an enrolment removes its certificate from the store and from the cache directory,
// whether the request's key came as PKCS#8 or as PKCS#1 (as certclient sends it); a new start
// loads nothing back.
TEST_F(RequestManagerTest, RemoveTakesTheCertificateFromStoreAndCache) {
  auto [ca_key, ca, leaf] = IssueForKey("Remove CA", 9, time(nullptr));
  auto pkcs1 = [](EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);  // RSAPrivateKey for an RSA key
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(TakeSubjectOf(leaf.get()));
  const std::string dn = identity_.subject_dn;
  config_.enrolment_protocol = 0;
  config_.first_enrolment_interval = 0;
  for (bool as_pkcs1 : {false, true}) {
    SCOPED_TRACE(as_pkcs1 ? "PKCS#1" : "PKCS#8");
    const std::string blob = as_pkcs1 ? pkcs1(key_.get()) : Blob(key_.get());
    if (as_pkcs1) {
      // Not a private-key blob as it stands: only the conversion reads it.
      EVP_PKEY* direct = nullptr;
      EXPECT_NE(CkPrivateKeyImport(reinterpret_cast<const uint8_t*>(blob.data()),
                                   static_cast<uint32_t>(blob.size()), "", &direct),
                CK_OK);
      EVP_PKEY_free(direct);
    }
    CrhCache cache(as_pkcs1 ? "C:\\cache\\one" : "C:\\cache\\eight");
    ASSERT_TRUE(cache.Prepare());
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
    ASSERT_NO_FATAL_FAILURE(TrustRoot(ca.get()));
    table_.Load(nullptr, nullptr);
    StartManager(&cache);
    ASSERT_EQ(manager_->Process(identity_, blob, "", false), 0u);
    // The issued certificate arrives: accepted, and kept in the cache as enrolment keeps it.
    table_.SetText(dn, kColKeyMd5, CrhKeyMd5Text(key_.get()));
    ASSERT_EQ(manager_->Accept(dn, leaf.get()), 1);
    ASSERT_EQ(cache.StoreCert(leaf.get()), 1);
    ASSERT_EQ(store_->Certificates().size(), 2u);
    ASSERT_EQ(cache.Certificates().size(), 1u);

    EXPECT_EQ(manager_->Remove(identity_), 0u);
    EXPECT_EQ(table_.State(dn), -1);
    EXPECT_EQ(store_->Certificates().size(), 1u);  // the CA alone
    EXPECT_TRUE(cache.Certificates().empty());
    // A new start: the cache brings nothing back.
    manager_.reset();
    store_ = std::make_unique<CrhCertManager>(CmConfig{});
    cache.Load(store_.get());
    EXPECT_TRUE(store_->Certificates().empty());
  }
}

// The shipped policy's SCEP address is empty: no URL, so enrolment reports event 36 and sends
// nothing anywhere.
TEST_F(RequestManagerTest, EmptyScepAddressIsNoUrl) {
  config_.first_enrolment_interval = 0;
  CrhConfig read;
  CrhConfigDefaults(&read);
  const QMP_VALUE empty{QMP_TYPE_STRING, 0, 0, 0, ""};
  int row = -1;
  for (int i = 0; i < kValueRowCount; ++i)
    if (std::string(kCrhValueRows[i].oid) == "1.3.6.1.4.1.7392.11.1.16.20.40.30.10") row = i;
  ASSERT_GE(row, 0);
  ASSERT_TRUE(CrhApplyValue(&read, row, empty));
  EXPECT_EQ(read.scep_url, "");
  config_.scep_url = read.scep_url;
  manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
  manager_->set_manager(store_.get());
  CrhEventRingClear();
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  EXPECT_TRUE(HasEvent("No CA server URL defined for SCEP enrollment protocol."));
}

TEST_F(RequestManagerTest, ProtocolZeroAndIntervalZeroDoNotSpin) {
  config_.enrolment_protocol = 0;
  config_.first_enrolment_interval = 0;
  manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  EXPECT_EQ(table_.State(identity_.subject_dn), 0);
  EXPECT_EQ(manager_->pending_polls(), 0u);
  EXPECT_EQ(loop_.pending_timeouts(), 0u);
  config_.first_enrolment_interval = 5;
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  EXPECT_EQ(manager_->pending_polls(), 1u);  // one retry, after the interval
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  EXPECT_EQ(manager_->pending_polls(), 1u);
}

TEST_F(RequestManagerTest, ARestartAcceptsTheCachedCertificate) {
  scepca::ScepCa ca({.rsa_bits = 1024});
  ASSERT_TRUE(ca.Start());
  config_.first_enrolment_interval = 0;
  CrhCache cache("C:\\cache\\certs");
  ASSERT_TRUE(cache.Prepare());
  Start(ca, true);
  manager_->set_cache(&cache);
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  ASSERT_TRUE(RunUntil([&] { return table_.State(identity_.subject_dn) == 2; }));
  ASSERT_EQ(cache.Certificates().size(), 1u);
  // A new process: an empty store and no in-memory request; the table and the cache remain.
  manager_.reset();
  store_ = std::make_unique<CrhCertManager>(CmConfig{});
  manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
  manager_->set_manager(store_.get());
  table_.SetState(identity_.subject_dn, 1);
  EXPECT_EQ(cache.AcceptHostCerts([&](X509* cert) { return manager_->Accept("", cert); }), 1);
  EXPECT_EQ(table_.State(identity_.subject_dn), 2);
  EXPECT_EQ(store_->Certificates().size(), 1u);
  // Another key in column 10: the cached certificate is not this request's.
  table_.SetText(identity_.subject_dn, kColKeyMd5, "00");
  EXPECT_EQ(cache.AcceptHostCerts([&](X509* cert) { return manager_->Accept("", cert); }), 0);
}

TEST_F(RequestManagerTest, ReportRowsOfTheRequestTable) {
  config_.enrolment_protocol = 0;
  config_.first_enrolment_interval = 0;
  CrhState& state = TheState();
  state.request_table = std::make_unique<CrhRequestTable>();
  state.request_table->Load(nullptr, nullptr);
  ASSERT_TRUE(state.request_table->Append("CN=stored only", 4));
  ASSERT_TRUE(state.request_table->SetText("CN=stored only", kColRequestMd5, CrhMd5Text("x")));
  state.requests = std::make_unique<CrhRequestManager>(&loop_, state.request_table.get(), &config_);
  ASSERT_EQ(state.requests->Process(identity_, Blob(key_.get()), "", false), 0u);
  std::string html;
  CrhStatusReport(&html, false);
  const std::string md5 = CrhMd5Text("x");
  EXPECT_NE(html.find("DN = [CN=stored only]"), std::string::npos);
  EXPECT_NE(html.find("MD5 = [" + md5.substr(0, 24) + " " + md5.substr(24) + "]"), std::string::npos);
  EXPECT_NE(html.find("DN = [" + identity_.subject_dn + "]"), std::string::npos);
  EXPECT_NE(html.find("MD5 = [ ]"), std::string::npos);  // protocol 0 built no request
  state.requests.reset();
  state.request_table.reset();
}

}  // namespace
}  // namespace certkeeper

namespace certkeeper {
namespace {

// Protocol 1 through a scripted transfer port: the request file (without the challenge password)
// is written and submitted; the transfer service's request-sent item starts polling, whose poll
// fetches "<name>.pem"; the arrived certificate is accepted with event 34. An unsafe file name
// fails with event 44 and nothing is submitted.
TEST_F(RequestManagerTest, ProtocolOneThroughTheTransferService) {
  config_.enrolment_protocol = 1;
  // A CA of the tables and the certificate it will issue for the request's key.
  auto [ca_key, ca, issued] = IssueForKey("Test CA", 7, time(nullptr));
  ASSERT_NO_FATAL_FAILURE(TrustRoot(ca.get()));
  ASSERT_NO_FATAL_FAILURE(TakeSubjectOf(issued.get()));
  const std::string dn = identity_.subject_dn;
  const std::string name = CrhRequestFileName(identity_);  // the DN's text after "CN="
  ASSERT_EQ(name.rfind("host.example", 0), 0u);

  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  StartManager(&cache);
  std::vector<std::string> submitted, fetched;
  int hellos = 0;
  CrhRequestManager::TransferPort port;
  port.submit_request = [&](const std::string& name, const std::string& d) {
    submitted.push_back(name + "|" + d);
    return true;
  };
  port.fetch_certificate = [&](const std::string& name, const std::string& d) {
    fetched.push_back(name + "|" + d);
    return true;
  };
  port.hello = [&] { ++hellos; };
  manager_->set_transfer(port);

  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  ASSERT_EQ(submitted, std::vector<std::string>{name + "|" + dn});
  std::string file;
  ASSERT_TRUE(CrhReadCertFile("C:\\cache\\" + name + ".req", &file));
  EXPECT_EQ(file.find("sesame"), std::string::npos);  // never the challenge password
  EXPECT_EQ(table_.State(dn), 0);

  // The transfer service's request-sent item: state 1, event 32, a poll that fetches "<name>.pem".
  manager_->RequestSent(1, dn);
  EXPECT_EQ(table_.State(dn), 1);
  EXPECT_TRUE(HasEvent(dn));
  ASSERT_TRUE(RunUntil([&] { return !fetched.empty(); }));
  EXPECT_EQ(fetched.front(), name + "|" + dn);
  EXPECT_GE(hellos, 1);

  // The download lands in the cache directory; the certificate-received item accepts it.
  ASSERT_TRUE(CrhWritePem("C:\\cache\\" + name + ".pem", "-----BEGIN CERTIFICATE-----",
                          "-----END CERTIFICATE-----", test_pki::Der(issued.get())));
  CrhEventRingClear();
  manager_->CertificateReceived(1, dn, true);
  EXPECT_EQ(table_.State(dn), 2);
  EXPECT_TRUE(HasEvent(dn));
  EXPECT_EQ(manager_->Find(dn)->cert_status, 1);

  // An unsafe name: event 44, nothing submitted.
  submitted.clear();
  crh::Identity bad;
  bad.subject_dn = "CN=bad,O=Morvask Test";
  bad.email = "stream:name@example.org";  // a name that would name a stream
  CrhEventRingClear();
  EXPECT_EQ(manager_->Process(bad, Blob(key_.get()), "", false), 0x84090005u);
  EXPECT_TRUE(submitted.empty());
  EXPECT_TRUE(HasEvent("T351"));
}

// Protocol 3: the request file is written and counts as sent; a certificate file for the DN in the
// cache directory is taken (".CER", any case) once it is newer than the first check's snapshot,
// with event 34; a file of another subject is left alone.
TEST_F(RequestManagerTest, ProtocolThreeFolderCheck) {
  config_.enrolment_protocol = 3;
  config_.first_enrolment_interval = 1;
  auto [ca_key, ca, issued] = IssueForKey("Test CA", 9, time(nullptr));
  ASSERT_NO_FATAL_FAILURE(TrustRoot(ca.get()));
  ASSERT_NO_FATAL_FAILURE(TakeSubjectOf(issued.get()));
  const std::string dn = identity_.subject_dn;
  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  StartManager(&cache);
  // Present before the first check: in the snapshot, so read only once it is written again.
  ASSERT_TRUE(CrhWritePem("C:\\cache\\HOST.CER", "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                          test_pki::Der(issued.get())));
  ASSERT_TRUE(CrhWritePem("C:\\cache\\ca.pem", "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                          test_pki::Der(ca.get())));
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  EXPECT_EQ(table_.State(dn), 1);
  ASSERT_TRUE(RunUntil([&] { return manager_->folder_snapshot_taken(); }));
  EXPECT_EQ(table_.State(dn), 1);
  CrhEventRingClear();
  std::string host;
  ASSERT_TRUE(platform::files::MapPath("C:\\cache\\HOST.CER", &host));
  std::filesystem::last_write_time(host, std::filesystem::last_write_time(host) + std::chrono::seconds(5));
  ASSERT_TRUE(RunUntil([&] { return table_.State(dn) == 2; }));
  EXPECT_TRUE(HasEvent("Received new Quaylink host certificate"));
}

// The resend: a trigger equal to the stored one does nothing; a new one resends every request
// (forced: state 3 then sent again), stores the trigger and reports event 35.
TEST_F(RequestManagerTest, ResendTrigger) {
  config_.enrolment_protocol = 3;
  config_.first_enrolment_interval = 0;
  manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
  std::string stored = "one";
  manager_->set_resend_store({[&](std::string* v) { *v = stored; return true; },
                              [&](const std::string& v) { stored = v; }});
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  CrhEventRingClear();
  manager_->ResendAll("one");
  EXPECT_FALSE(HasEvent("Resend certificate request"));
  manager_->ResendAll("two");
  EXPECT_EQ(stored, "two");
  EXPECT_TRUE(HasEvent("Resend certificate request"));
  EXPECT_TRUE(HasEvent("Certificate request successfully sent"));
  EXPECT_EQ(table_.State(identity_.subject_dn), 1);
}

// The resend at start-up and reload: a new trigger resends after 60 s at start-up (nothing
// before) and at once on reload; a reload cancels a start-up resend still waiting; the trigger done
// already resumes the stored rows instead.
TEST_F(RequestManagerTest, ResendAtStartUpAndReload) {
  platform::ManualClock clock(1000, static_cast<int64_t>(time(nullptr)) * 1000000);
  platform::ScopedClockForTesting use(&clock);
  config_.enrolment_protocol = 3;
  config_.first_enrolment_interval = 0;
  manager_ = std::make_unique<CrhRequestManager>(&loop_, &table_, &config_);
  std::string stored = "one";
  manager_->set_resend_store({[&](std::string* v) { *v = stored; return true; },
                              [&](const std::string& v) { stored = v; }});
  ASSERT_EQ(manager_->Process(identity_, Blob(key_.get()), "", false), 0u);
  const std::string dn = identity_.subject_dn;
  ASSERT_EQ(table_.State(dn), 1);
  CrhEventRingClear();

  manager_->ResumeOrResend("two", true);
  EXPECT_TRUE(manager_->resend_scheduled());
  clock.Advance(59 * 1000);
  loop_.Prepare();
  EXPECT_FALSE(HasEvent("Resend certificate request"));
  EXPECT_EQ(stored, "one");
  clock.Advance(1000);
  loop_.Prepare();
  EXPECT_TRUE(HasEvent("Resend certificate request"));
  EXPECT_TRUE(HasEvent("Certificate request successfully sent"));
  EXPECT_EQ(stored, "two");
  EXPECT_FALSE(manager_->resend_scheduled());

  // A reload before the start-up resend ran: it never runs.
  CrhEventRingClear();
  manager_->ResumeOrResend("three", true);
  manager_->ForgetReferences();
  EXPECT_FALSE(manager_->resend_scheduled());
  clock.Advance(120 * 1000);
  loop_.Prepare();
  EXPECT_FALSE(HasEvent("Resend certificate request"));
  EXPECT_EQ(stored, "two");
  // The reload's own resend runs at once.
  manager_->ResumeOrResend("three", false);
  EXPECT_TRUE(HasEvent("Resend certificate request"));
  EXPECT_EQ(stored, "three");

  // The trigger done already: the sent row resumes polling, no resend.
  config_.first_enrolment_interval = 5;
  CrhEventRingClear();
  manager_->ResumeOrResend("three", true);
  EXPECT_FALSE(manager_->resend_scheduled());
  EXPECT_EQ(manager_->pending_polls(), 1u);
  // So does an unset trigger.
  manager_->ResumeOrResend("", false);
  EXPECT_EQ(manager_->pending_polls(), 1u);
  EXPECT_FALSE(HasEvent("Resend certificate request"));
  EXPECT_EQ(stored, "three");
}

}  // namespace
}  // namespace certkeeper
