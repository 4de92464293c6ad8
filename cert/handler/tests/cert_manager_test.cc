// The certificate manager against a PKI made at test time: the store (add, replacement, CRLs,
// remove by key, locks), searches with their windows and rules, path validation with path
// lengths and CA checks, and the trust levels against each kind of CRL.
#include "cert/handler/cert_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "broker/installroot/install_root.h"
#include "cert/handler/events.h"
#include "cert/handler/report.h"
#include "cert/handler/tests/html_check.h"
#include "cert/handler/language.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"
#include "cert/handler/tests/english_root.h"
#include "cert/handler/tests/test_pki.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {
namespace {

using test_pki::CertSpec;
using test_pki::Der;
using test_pki::MakeCert;
using test_pki::MakeCrl;
using test_pki::MakeKey;

constexpr int64_t kBase = 1800000000;  // the manager's "now" at the start of each case
constexpr int64_t kDay = 86400;

struct Found {
  bool called = false;
  CmSearchOutcome outcome;
  std::vector<std::string> ders;
};

class CertManagerTest : public ::testing::Test {
 protected:
  CertManagerTest() {
    root_key_ = MakeKey();
    ca_key_ = MakeKey();
    leaf_key_ = MakeKey();
    root_ = MakeCert({.cn = "Root", .not_before = kBase - 30 * kDay, .not_after = kBase + 900 * kDay,
                      .serial = 1, .ca = true},
                     root_key_.get(), nullptr, nullptr);
    ca_ = MakeCert({.cn = "Intermediate", .not_before = kBase - 20 * kDay,
                    .not_after = kBase + 800 * kDay, .serial = 2, .ca = true},
                   ca_key_.get(), root_.get(), root_key_.get());
    leaf_ = MakeCert({.cn = "host.example", .not_before = kBase - 10 * kDay,
                      .not_after = kBase + 365 * kDay, .serial = 3, .dns = {"host.example"},
                      .email = "ops@example.org"},
                     leaf_key_.get(), ca_.get(), ca_key_.get());
  }

  std::unique_ptr<CrhCertManager> Manager(uint32_t level, bool ldap = false) {
    CmConfig config;
    config.trust_level = level;
    config.ldap_enabled = ldap;
    config.crl_trust_time = 3600;
    return std::make_unique<CrhCertManager>(config, [this] { return now_; });
  }

  // The root as a trusted root from the tables (locked), the intermediate and the leaf.
  void AddChain(CrhCertManager& m) {
    AddRoot(m, root_.get());
    ASSERT_EQ(m.AddCert(CmCertFromDer(Der(ca_.get()))), kCmOk);
    ASSERT_EQ(m.AddCert(CmCertFromDer(Der(leaf_.get()))), kCmOk);
  }
  static void AddRoot(CrhCertManager& m, X509* root) {
    auto cert = CmCertFromDer(Der(root));
    cert->trusted_root = true;
    CmCert* added = nullptr;
    ASSERT_EQ(m.AddCert(std::move(cert), &added), kCmOk);
    m.SetLock(added, 1);
  }
  static uint32_t AddCrl(CrhCertManager& m, X509_CRL* crl) {
    return m.AddCrl(CmCrlFromDer(Der(crl)));
  }
  void FreshCrls(CrhCertManager& m, std::vector<test_pki::Revoked> root_revokes = {},
                 std::vector<test_pki::Revoked> ca_revokes = {}) {
    ASSERT_EQ(AddCrl(m, MakeCrl(root_.get(), root_key_.get(), now_ - 3600, now_ + 7 * kDay, root_revokes).get()), kCmOk);
    ASSERT_EQ(AddCrl(m, MakeCrl(ca_.get(), ca_key_.get(), now_ - 3600, now_ + 7 * kDay, ca_revokes).get()), kCmOk);
  }

  static crh::SearchConstraints ByName(X509* x) {
    crh::SearchConstraints c;
    c.keys.push_back({crh::kKeyDn, test_pki::SubjectDer(x), 0});
    return c;
  }

  static Found Search(CrhCertManager& m, const crh::SearchConstraints& c) {
    Found found;
    m.Find(c, {}, [&found](const CmSearchOutcome& outcome, const CmEntryList& entries) {
      EXPECT_FALSE(found.called) << "callback called twice";
      found.called = true;
      found.outcome = outcome;
      for (const CmEntry* e : entries) found.ders.push_back(e->cert->record.der);
    });
    EXPECT_TRUE(found.called);
    return found;
  }

  int64_t now_ = kBase;
  test_pki::Key root_key_, ca_key_, leaf_key_;
  test_pki::Cert root_, ca_, leaf_;
};

TEST_F(CertManagerTest, ReasonOfEachState) {
  const std::pair<int, uint32_t> table[] = {{0, 0},  {1, 6},   {2, 5},   {3, 3},   {4, 4},
                                            {5, 7},  {6, 7},   {7, 8},   {10, 1},  {14, 11},
                                            {16, 13}, {17, 10}, {20, 14}, {27, 15}, {28, 9},
                                            {29, 12}, {30, 16}, {31, 2},  {8, 16},  {99, 16}};
  for (const auto& [state, reason] : table) EXPECT_EQ(CrhReasonOfState(state), reason) << state;
}

TEST_F(CertManagerTest, ConfigLowerBounds) {
  CmConfig c;
  c.memory_limit = 5;
  c.negative_cache_time = 1;
  c.crl_trust_time = 10;
  c = CmNormaliseConfig(c);
  EXPECT_EQ(c.memory_limit, 64u);
  EXPECT_EQ(c.negative_cache_time, 30u);
  EXPECT_EQ(c.crl_trust_time, 60u);
}

TEST_F(CertManagerTest, AddRefusesEqualDerAndRecordsFetchTime) {
  auto m = Manager(1);
  CmCert* added = nullptr;
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(leaf_.get())), &added), kCmOk);
  EXPECT_EQ(added->fetched, now_);
  EXPECT_EQ(m->AddCert(CmCertFromDer(Der(leaf_.get()))), kCmAlreadyPresent);
  EXPECT_EQ(crh::crh_result_code(kCmAlreadyPresent), 0xC4090001u);
  EXPECT_EQ(m->AddCert(nullptr), kCmMissingArgument);
  EXPECT_EQ(CmCertFromDer("not a certificate"), nullptr);
  EXPECT_EQ(m->size(), 1u);
}

TEST_F(CertManagerTest, NamesAndTexts) {
  auto cert = CmCertFromDer(Der(leaf_.get()));
  EXPECT_EQ(CrhSerialText(*cert), "serial number 3");
  const crh::KeyList names = CrhCertNames(cert->x509.get());
  auto has = [&](uint32_t kind, const std::string& data) {
    for (const auto& k : names) {
      if (k.kind == kind && k.data == data) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(crh::kKeyDn, test_pki::SubjectDer(leaf_.get())));
  EXPECT_TRUE(has(crh::kKeyDns, "host.example"));
  EXPECT_TRUE(has(crh::kKeyEmail, "ops@example.org"));
  EXPECT_TRUE(has(crh::kKeySerial, std::string(1, '\x03')));

  crh::SearchConstraints c = ByName(leaf_.get());
  c.keys.push_back({crh::kKeyIp, std::string("\x0a\x00\x00\x01", 4), 0});
  c.keys.push_back({crh::kKeyDns, "host.example", 0});
  c.keys.push_back({crh::kKeyEmail, "a@b", 0});
  const std::string text = CrhKeyListText(c);
  EXPECT_NE(text.find("DN = ["), std::string::npos) << text;
  EXPECT_NE(text.find("CN=host.example"), std::string::npos) << text;
  EXPECT_NE(text.find("IP = [10.0.0.1] DNS = [host.example] e-mail = [a@b] "), std::string::npos) << text;
  EXPECT_EQ(CrhKeyListText(c, 8).size(), 7u);
}

TEST_F(CertManagerTest, DistributionPointKeys) {
  auto cert = MakeCert({.cn = "dp", .not_before = kBase - kDay, .not_after = kBase + kDay, .serial = 90,
                        .crl_dp = {"ldap:///CN=CRL%20Holder%2CO=Morvask%20Test?certificateRevocationList",
                                   "LDAP://host.example/", "http://host.example/ca.crl"}},
                       leaf_key_.get(), ca_.get(), ca_key_.get());
  const crh::KeyList keys = CrhDistributionPointKeys(cert.get());
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].kind, crh::kKeyDn);
  X509_NAME* want = nullptr;
  ASSERT_EQ(CkNameFromText("CN=CRL Holder,O=Morvask Test", &want), 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keys[0].data.data());
  X509_NAME* got = d2i_X509_NAME(nullptr, &p, static_cast<long>(keys[0].data.size()));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(X509_NAME_cmp(got, want), 0);
  X509_NAME_free(got);
  X509_NAME_free(want);
  EXPECT_EQ(keys[1].kind, crh::kKeyUri);
  EXPECT_EQ(keys[1].data, "LDAP://host.example/");
  EXPECT_EQ(keys[2].kind, crh::kKeyUri);
}

TEST_F(CertManagerTest, ValidChainFoundByEachKindOfName) {
  auto m = Manager(1);
  AddChain(*m);
  FreshCrls(*m);
  for (crh::SearchKey key : {crh::SearchKey{crh::kKeyDn, test_pki::SubjectDer(leaf_.get()), 0},
                             crh::SearchKey{crh::kKeyDns, "HOST.example", 0},
                             crh::SearchKey{crh::kKeyEmail, "ops@example.org", 0},
                             crh::SearchKey{crh::kKeySerial, std::string(1, '\x03'), 0}}) {
    crh::SearchConstraints c;
    c.keys.push_back(key);
    Found f = Search(*m, c);
    EXPECT_EQ(f.outcome.status, kCmOk) << key.kind << " " << f.outcome.state_text;
    ASSERT_EQ(f.ders.size(), 1u) << key.kind;
    EXPECT_EQ(f.ders[0], Der(leaf_.get()));
  }
  crh::SearchConstraints missing;
  missing.keys.push_back({crh::kKeyDns, "other.example", 0});
  Found f = Search(*m, missing);
  EXPECT_EQ(f.outcome.status, kCmNotFound);
  EXPECT_EQ(CrhReasonOfState(f.outcome.state), 1u);
}

// Trust level x CRL state, each through a search for the leaf.
TEST_F(CertManagerTest, TrustLevelTimesCrlState) {
  enum Crl { kFresh, kExpired, kOld, kFuture, kBadSignature, kRevokesLeaf, kRevokesCa, kNone };
  struct Level {
    uint32_t level;
    bool ldap_online;
    const char* name;
  };
  const Level levels[] = {{0, true, "0 online"}, {0, false, "0 offline"}, {1, false, "1"},
                          {2, true, "2"}, {3, true, "3"}};
  // Expected reason number per level (in the order above), for each CRL case.
  struct Case {
    Crl crl;
    const char* name;
    uint32_t reason[5];
  };
  const Case cases[] = {
      {kFresh, "fresh", {0, 0, 0, 0, 0}},
      {kExpired, "expired", {11, 0, 11, 11, 11}},
      {kOld, "older than the trust time", {0, 0, 0, 12, 12}},
      {kFuture, "issued in the future", {14, 14, 14, 14, 14}},
      {kBadSignature, "bad signature", {13, 13, 13, 13, 13}},
      {kRevokesLeaf, "revokes the leaf", {8, 8, 8, 8, 8}},
      {kRevokesCa, "revokes the intermediate", {8, 8, 8, 8, 8}},
      {kNone, "none", {10, 10, 10, 10, 10}},
  };
  test_pki::Key stranger = MakeKey();
  for (const Case& tc : cases) {
    for (int l = 0; l < 5; ++l) {
      now_ = kBase;
      auto m = Manager(levels[l].level, levels[l].ldap_online);
      AddChain(*m);
      const int64_t t = now_;
      std::vector<test_pki::Revoked> root_revokes, ca_revokes;
      if (tc.crl == kRevokesLeaf) ca_revokes.push_back({3, t - 100, 1});
      if (tc.crl == kRevokesCa) root_revokes.push_back({2, t - 100, 2});
      if (tc.crl != kNone) {
        ASSERT_EQ(AddCrl(*m, MakeCrl(root_.get(), root_key_.get(), t - 3600, t + 7 * kDay, root_revokes).get()), kCmOk);
        int64_t this_update = t - 3600, next_update = t + 7 * kDay;
        EVP_PKEY* signer = ca_key_.get();
        if (tc.crl == kExpired) this_update = t - 2 * kDay, next_update = t - kDay;
        if (tc.crl == kFuture) this_update = t + kDay, next_update = t + 8 * kDay;
        if (tc.crl == kBadSignature) signer = stranger.get();
        ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), signer, this_update, next_update, ca_revokes).get()), kCmOk);
      }
      if (tc.crl == kOld) now_ += 3600 + 120;  // past the CRL trust time, CRLs still current
      Found f = Search(*m, ByName(leaf_.get()));
      const uint32_t reason = CrhReasonOfState(f.outcome.state);
      EXPECT_EQ(reason, tc.reason[l]) << tc.name << " at level " << levels[l].name << ": "
                                      << f.outcome.state_text;
      EXPECT_EQ(f.outcome.status == kCmOk, tc.reason[l] == 0) << tc.name << " / " << levels[l].name;
      EXPECT_EQ(f.ders.size(), tc.reason[l] == 0 ? 1u : 0u) << tc.name << " / " << levels[l].name;
      if (tc.crl == kNone) {
        EXPECT_EQ(f.outcome.status, kCmNotFound);
      }
      if (tc.crl == kRevokesLeaf) {
        const CmCert* leaf = nullptr;
        for (const CmCert* c : m->Certificates()) {
          if (c->record.der == Der(leaf_.get())) leaf = c;
        }
        ASSERT_NE(leaf, nullptr);
        EXPECT_TRUE(leaf->record.revoked);
        EXPECT_EQ(leaf->record.revocation_time, t - 100);
        EXPECT_EQ(leaf->record.revocation_reason, 1u);
        EXPECT_FALSE(leaf->record.trusted);
      }
    }
  }
}

TEST_F(CertManagerTest, NewCrlIsAppliedAtOnce) {
  auto m = Manager(1);
  AddChain(*m);
  FreshCrls(*m);
  EXPECT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk);
  now_ += 10;
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), ca_key_.get(), now_ - 5, now_ + kDay, {{3, now_ - 5}}, 2).get()), kCmOk);
  Found f = Search(*m, ByName(leaf_.get()));
  EXPECT_EQ(CrhReasonOfState(f.outcome.state), 8u) << f.outcome.state_text;
}

// A certificate's revocation comes from its issuer's current CRL whatever arrived first: the CRL
// before the certificate, the certificate before the CRL, and a certificate arriving after its
// issuer's CRL was already checked for another certificate.
TEST_F(CertManagerTest, RevocationWhateverTheOrderOfArrival) {
  auto revoked = MakeCert({.cn = "revoked.example", .not_before = kBase - 10 * kDay,
                           .not_after = kBase + 365 * kDay, .serial = 101},
                          leaf_key_.get(), ca_.get(), ca_key_.get());
  enum Order { kCrlsThenCert, kCertThenCrls, kCrlCheckedThenCert };
  const struct {
    Order order;
    const char* name;
  } orders[] = {{kCrlsThenCert, "CRLs, then the certificate"},
                {kCertThenCrls, "the certificate, then the CRLs"},
                {kCrlCheckedThenCert, "CRLs checked for another leaf, then the certificate"}};
  for (const auto& tc : orders) {
    for (uint32_t level : {0u, 1u, 2u}) {
      now_ = kBase;
      auto m = Manager(level, level == 2);
      AddChain(*m);
      auto add_revoked = [&] {
        ASSERT_EQ(m->AddApiCert(CmCertFromDer(Der(revoked.get()))), kCmOk);
      };
      if (tc.order == kCertThenCrls) add_revoked();
      FreshCrls(*m, {}, {{101, now_ - 600, 1}});
      if (tc.order == kCrlCheckedThenCert) {
        ASSERT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk) << tc.name;
        now_ += 60;
      }
      if (tc.order != kCertThenCrls) add_revoked();
      Found f = Search(*m, ByName(revoked.get()));
      EXPECT_NE(f.outcome.status, kCmOk) << tc.name << " at level " << level;
      EXPECT_EQ(f.outcome.state, kStateRevoked) << tc.name << " at level " << level << ": "
                                               << f.outcome.state_text;
      EXPECT_TRUE(f.ders.empty()) << tc.name;
      // The good leaf still validates.
      EXPECT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk) << tc.name;
    }
  }
}

// A certificate whose public key OpenSSL cannot read: a search by key type finds a mismatch; as an
// issuer of a certificate or of a CRL it verifies nothing. Never a crash.
TEST_F(CertManagerTest, UnreadablePublicKey) {
  auto odd_leaf = MakeCert({.cn = "odd.example", .not_before = kBase - 10 * kDay,
                            .not_after = kBase + 365 * kDay, .serial = 40},
                           leaf_key_.get(), ca_.get(), ca_key_.get());
  odd_leaf = test_pki::WithUnreadableKey(odd_leaf.get(), ca_key_.get());
  ASSERT_NE(odd_leaf, nullptr);
  ASSERT_EQ(X509_get0_pubkey(odd_leaf.get()), nullptr);
  test_pki::Key odd_ca_key = MakeKey();
  auto odd_ca = MakeCert({.cn = "Odd CA", .not_before = kBase - 20 * kDay, .not_after = kBase + 800 * kDay,
                          .serial = 41, .ca = true},
                         odd_ca_key.get(), root_.get(), root_key_.get());
  odd_ca = test_pki::WithUnreadableKey(odd_ca.get(), root_key_.get());
  test_pki::Key below_key = MakeKey();
  auto below_odd = MakeCert({.cn = "below-odd.example", .not_before = kBase - 10 * kDay,
                             .not_after = kBase + 365 * kDay, .serial = 42},
                            below_key.get(), odd_ca.get(), odd_ca_key.get());

  auto m = Manager(1);
  AddChain(*m);
  FreshCrls(*m);
  ASSERT_EQ(m->AddApiCert(CmCertFromDer(Der(odd_leaf.get()))), kCmOk);
  ASSERT_EQ(m->AddApiCert(CmCertFromDer(Der(odd_ca.get()))), kCmOk);
  ASSERT_EQ(m->AddApiCert(CmCertFromDer(Der(below_odd.get()))), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(odd_ca.get(), odd_ca_key.get(), now_ - 3600, now_ + 7 * kDay, {}).get()), kCmOk);

  for (uint32_t type : {static_cast<uint32_t>(EVP_PKEY_RSA), static_cast<uint32_t>(EVP_PKEY_EC)}) {
    crh::SearchConstraints c = ByName(odd_leaf.get());
    c.key_type = type;
    Found f = Search(*m, c);
    EXPECT_EQ(f.outcome.state, kStateKeyTypeMismatch) << type;
    EXPECT_EQ(CrhReasonOfState(f.outcome.state), 6u);
  }
  // Without a key type the path holds: the certificate's own key is not needed to validate it.
  EXPECT_EQ(Search(*m, ByName(odd_leaf.get())).outcome.status, kCmOk);
  // Below the unreadable issuer: its CRL cannot be checked, nor the signature.
  Found f = Search(*m, ByName(below_odd.get()));
  EXPECT_NE(f.outcome.status, kCmOk);
  EXPECT_TRUE(f.outcome.state == kStateCrlBadSignature || f.outcome.state == kStateBadSignature)
      << f.outcome.state;
  // Remove by key walks past them.
  EVP_PKEY* key = below_key.get();
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CkPrivateKeyExport(key, nullptr, &blob, &length), 0);
  EXPECT_EQ(m->RemoveByKey(std::string(reinterpret_cast<char*>(blob), length)), 1);
  CkFree(blob, length);
}

// Extensions a path cannot honour and name constraints, each against X509_verify_cert on the same
// objects: the manager refuses what OpenSSL refuses.
TEST_F(CertManagerTest, CriticalExtensionsAndNameConstraintsAsOpenSsl) {
  const char kUnknown[] = "1.3.6.1.4.1.7392.99.77";
  struct Case {
    const char* name;
    CertSpec root, ca, leaf;
    int openssl_error;
    int state;
  };
  auto root = [](std::vector<std::string> permitted_dns = {}) {
    CertSpec s{.cn = "NC Root", .not_before = kBase - 30 * kDay, .not_after = kBase + 900 * kDay, .serial = 1,
               .ca = true};
    s.permitted_dns = std::move(permitted_dns);
    return s;
  };
  auto ca = [](std::vector<std::string> permitted_dns = {}, std::string permitted_org = "",
               std::string critical_oid = "") {
    CertSpec s{.cn = "NC CA", .not_before = kBase - 20 * kDay, .not_after = kBase + 800 * kDay, .serial = 2,
               .ca = true};
    s.permitted_dns = std::move(permitted_dns);
    s.permitted_org = std::move(permitted_org);
    s.critical_oid = std::move(critical_oid);
    return s;
  };
  auto leaf = [](std::string cn, std::vector<std::string> dns = {}, std::string critical_oid = "") {
    CertSpec s{.cn = std::move(cn), .not_before = kBase - 10 * kDay, .not_after = kBase + 365 * kDay, .serial = 3};
    s.dns = std::move(dns);
    s.critical_oid = std::move(critical_oid);
    return s;
  };
  const Case cases[] = {
      {"plain", root(), ca(), leaf("leaf", {"host.corp.example"}), X509_V_OK, kStateNone},
      {"unknown critical extension in the leaf", root(), ca(), leaf("leaf", {}, kUnknown),
       X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, kStateCriticalExtension},
      {"unknown critical extension in the CA", root(), ca({}, "", kUnknown), leaf("leaf"),
       X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, kStateCriticalExtension},
      {"DNS name inside the CA's subtree", root(), ca({"corp.example"}), leaf("leaf", {"host.corp.example"}),
       X509_V_OK, kStateNone},
      {"DNS name outside the CA's subtree", root(), ca({"corp.example"}), leaf("leaf", {"host.other.example"}),
       X509_V_ERR_PERMITTED_VIOLATION, kStateNameConstraints},
      {"host name in the common name outside the subtree", root(), ca({"corp.example"}),
       leaf("host.other.example"), X509_V_ERR_PERMITTED_VIOLATION, kStateNameConstraints},
      {"subject outside the CA's directory subtree", root(), ca({}, "Elsewhere"), leaf("leaf"),
       X509_V_ERR_PERMITTED_VIOLATION, kStateNameConstraints},
      {"subject inside the CA's directory subtree", root(), ca({}, "Morvask Test"), leaf("leaf"), X509_V_OK,
       kStateNone},
      {"DNS name outside the root's subtree", root({"corp.example"}), ca(), leaf("leaf", {"www.other.example"}),
       X509_V_ERR_PERMITTED_VIOLATION, kStateNameConstraints},
  };
  for (const Case& tc : cases) {
    auto r = MakeCert(tc.root, root_key_.get(), nullptr, nullptr);
    auto c = MakeCert(tc.ca, ca_key_.get(), r.get(), root_key_.get());
    auto l = MakeCert(tc.leaf, leaf_key_.get(), c.get(), ca_key_.get());
    auto root_crl = MakeCrl(r.get(), root_key_.get(), now_ - 3600, now_ + 7 * kDay, {});
    auto ca_crl = MakeCrl(c.get(), ca_key_.get(), now_ - 3600, now_ + 7 * kDay, {});

    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, r.get());
    X509_STORE_add_crl(store, root_crl.get());
    X509_STORE_add_crl(store, ca_crl.get());
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, c.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, l.get(), untrusted);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), static_cast<time_t>(now_));
    const int verified = X509_verify_cert(ctx);
    const int error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    EXPECT_EQ(error, tc.openssl_error) << tc.name << ": " << X509_verify_cert_error_string(error);
    EXPECT_EQ(verified == 1, tc.openssl_error == X509_V_OK) << tc.name;

    auto m = Manager(1);
    AddRoot(*m, r.get());
    ASSERT_EQ(m->AddCert(CmCertFromDer(Der(c.get()))), kCmOk);
    ASSERT_EQ(m->AddCert(CmCertFromDer(Der(l.get()))), kCmOk);
    ASSERT_EQ(AddCrl(*m, root_crl.get()), kCmOk);
    ASSERT_EQ(AddCrl(*m, ca_crl.get()), kCmOk);
    Found f = Search(*m, ByName(l.get()));
    EXPECT_EQ(f.outcome.state, tc.state) << tc.name << ": " << f.outcome.state_text;
    EXPECT_EQ(f.outcome.status == kCmOk, tc.state == kStateNone) << tc.name;
    if (tc.state != kStateNone) {
      EXPECT_EQ(CrhReasonOfState(f.outcome.state), 16u) << tc.name;
      EXPECT_EQ(f.outcome.status, kCmConstraintFailed) << tc.name;
    }
  }
}

TEST_F(CertManagerTest, OldCrlsRemovedWhenThreeOrMore) {
  auto m = Manager(1);
  AddChain(*m);
  ASSERT_EQ(AddCrl(*m, MakeCrl(root_.get(), root_key_.get(), now_ - 3600, now_ + 7 * kDay, {}).get()), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), ca_key_.get(), now_ - 3 * kDay, now_ - 2 * kDay, {}, 1).get()), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), ca_key_.get(), now_ - 2 * kDay, now_ - 3 * 3600, {}, 2).get()), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), ca_key_.get(), now_ - 3600, now_ + kDay, {}, 3).get()), kCmOk);
  EXPECT_EQ(m->Crls().size(), 4u);
  EXPECT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk);
  // The one expired more than 4 hours ago goes; the one expired 3 hours ago stays.
  EXPECT_EQ(m->Crls().size(), 3u);
}

TEST_F(CertManagerTest, PathLengthZeroCa) {
  auto m = Manager(1);
  test_pki::Key k0 = MakeKey(), kx = MakeKey(), ke = MakeKey(), kd = MakeKey();
  auto ca0 = MakeCert({.cn = "CA0", .not_before = kBase - kDay, .not_after = kBase + 90 * kDay,
                       .serial = 10, .ca = true, .path_len = 0},
                      k0.get(), root_.get(), root_key_.get());
  auto direct = MakeCert({.cn = "direct", .not_before = kBase - kDay, .not_after = kBase + 30 * kDay, .serial = 11},
                         ke.get(), ca0.get(), k0.get());
  auto extra = MakeCert({.cn = "extra CA", .not_before = kBase - kDay, .not_after = kBase + 60 * kDay,
                         .serial = 12, .ca = true},
                        kx.get(), ca0.get(), k0.get());
  auto deep = MakeCert({.cn = "deep", .not_before = kBase - kDay, .not_after = kBase + 30 * kDay, .serial = 13},
                       kd.get(), extra.get(), kx.get());
  auto root = CmCertFromDer(Der(root_.get()));
  root->trusted_root = true;
  root->revocation_check = false;
  ASSERT_EQ(m->AddCert(std::move(root)), kCmOk);
  for (X509* x : {ca0.get(), direct.get(), extra.get(), deep.get()}) {
    auto c = CmCertFromDer(Der(x));
    c->revocation_check = false;
    ASSERT_EQ(m->AddCert(std::move(c)), kCmOk);
  }
  EXPECT_EQ(Search(*m, ByName(direct.get())).outcome.status, kCmOk);
  Found f = Search(*m, ByName(deep.get()));
  EXPECT_NE(f.outcome.status, kCmOk);
  EXPECT_EQ(CrhReasonOfState(f.outcome.state), 15u) << f.outcome.state_text;
}

TEST_F(CertManagerTest, IssuerMustBeCa) {
  auto m = Manager(1);
  test_pki::Key kn = MakeKey(), kl = MakeKey(), kv = MakeKey();
  // A non-CA certificate issued by the root that "issues" a leaf.
  auto not_ca = MakeCert({.cn = "Not a CA", .not_before = kBase - kDay, .not_after = kBase + 90 * kDay, .serial = 20},
                         kn.get(), root_.get(), root_key_.get());
  auto below = MakeCert({.cn = "below non-CA", .not_before = kBase - kDay, .not_after = kBase + 30 * kDay, .serial = 21},
                        kl.get(), not_ca.get(), kn.get());
  // A version-1 root from the tables stays usable.
  test_pki::Key kr1 = MakeKey();
  auto v1root = MakeCert({.cn = "v1 Root", .not_before = kBase - kDay, .not_after = kBase + 900 * kDay,
                          .serial = 30, .version1 = true},
                         kr1.get(), nullptr, nullptr);
  auto under_v1 = MakeCert({.cn = "under v1", .not_before = kBase - kDay, .not_after = kBase + 30 * kDay, .serial = 31},
                           kv.get(), v1root.get(), kr1.get());
  for (X509* r : {root_.get(), v1root.get()}) {
    auto c = CmCertFromDer(Der(r));
    c->trusted_root = true;
    c->revocation_check = false;
    ASSERT_EQ(m->AddCert(std::move(c)), kCmOk);
  }
  for (X509* x : {not_ca.get(), below.get(), under_v1.get()}) {
    auto c = CmCertFromDer(Der(x));
    c->revocation_check = false;
    ASSERT_EQ(m->AddCert(std::move(c)), kCmOk);
  }
  Found f = Search(*m, ByName(below.get()));
  EXPECT_NE(f.outcome.status, kCmOk);
  EXPECT_EQ(f.outcome.state, kStateBadSignature) << f.outcome.state_text;
  EXPECT_EQ(Search(*m, ByName(under_v1.get())).outcome.status, kCmOk);
  EXPECT_EQ(Search(*m, ByName(not_ca.get())).outcome.status, kCmOk);  // itself an end entity
}

TEST_F(CertManagerTest, CrlIssuerWithoutCrlSignIsRefused) {
  auto m = Manager(1);
  test_pki::Key k = MakeKey(), kl = MakeKey();
  auto ca = MakeCert({.cn = "CA no cRLSign", .not_before = kBase - kDay, .not_after = kBase + 90 * kDay,
                      .serial = 40, .ca = true, .crl_sign = false},
                     k.get(), root_.get(), root_key_.get());
  auto leaf = MakeCert({.cn = "leaf40", .not_before = kBase - kDay, .not_after = kBase + 30 * kDay, .serial = 41},
                       kl.get(), ca.get(), k.get());
  AddRoot(*m, root_.get());
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(ca.get()))), kCmOk);
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(leaf.get()))), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(root_.get(), root_key_.get(), now_ - 60, now_ + kDay, {}).get()), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca.get(), k.get(), now_ - 60, now_ + kDay, {}).get()), kCmOk);
  Found f = Search(*m, ByName(leaf.get()));
  EXPECT_EQ(f.outcome.state, kStateCrlBadSignature) << f.outcome.state_text;
}

TEST_F(CertManagerTest, SearchWindows) {
  auto m = Manager(1);
  auto root = CmCertFromDer(Der(root_.get()));
  root->trusted_root = true;
  root->revocation_check = false;
  ASSERT_EQ(m->AddCert(std::move(root)), kCmOk);
  test_pki::Key k1 = MakeKey(), k2 = MakeKey(), k3 = MakeKey();
  auto ends_soon = MakeCert({.cn = "ends soon", .not_before = kBase - kDay, .not_after = kBase + 30, .serial = 50},
                            k1.get(), root_.get(), root_key_.get());
  auto starts_later = MakeCert({.cn = "starts later", .not_before = kBase + 10, .not_after = kBase + kDay, .serial = 51},
                               k2.get(), root_.get(), root_key_.get());
  auto good = MakeCert({.cn = "good", .not_before = kBase - kDay, .not_after = kBase + 61, .serial = 52},
                       k3.get(), root_.get(), root_key_.get());
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(ends_soon.get()))), kCmOk);
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(starts_later.get()))), kCmOk);
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(good.get()))), kCmOk);
  // No times: only from before now until more than 60 s after now.
  EXPECT_EQ(Search(*m, ByName(ends_soon.get())).outcome.state, kStateNoLongerValid);
  EXPECT_EQ(Search(*m, ByName(starts_later.get())).outcome.state, kStateNotYetValid);
  EXPECT_EQ(Search(*m, ByName(good.get())).outcome.status, kCmOk);
  // A window that ended before now: status 18, reason 2, CERTLINK_E_FAILED for clients.
  crh::SearchConstraints past = ByName(good.get());
  past.not_after = now_ - 1;
  Found f = Search(*m, past);
  EXPECT_EQ(f.outcome.status, kCmMissingArgument);
  EXPECT_EQ(CrhReasonOfState(f.outcome.state), 2u);
  EXPECT_EQ(crh::crh_result_code(f.outcome.status), 0x84090005u);
  // A window later than an hour is cut to now + 3600 s.
  crh::SearchConstraints far = ByName(starts_later.get());
  far.not_before = now_ + 100;
  far.not_after = now_ + 100 * kDay;
  EXPECT_EQ(Search(*m, far).outcome.status, kCmOk);
  // A rule other than 0 and 1 fails this search only.
  crh::SearchConstraints rule2 = ByName(good.get());
  rule2.rule = 2;
  f = Search(*m, rule2);
  EXPECT_EQ(f.outcome.status, kCmMissingArgument);
  EXPECT_EQ(f.outcome.state, kStateSearchFailed);
}

TEST_F(CertManagerTest, RulesAndGroupMode) {
  auto m = Manager(1);
  auto root = CmCertFromDer(Der(root_.get()));
  root->trusted_root = true;
  root->revocation_check = false;
  ASSERT_EQ(m->AddCert(std::move(root)), kCmOk);
  test_pki::Key k1 = MakeKey(), k2 = MakeKey();
  auto a = MakeCert({.cn = "a", .not_before = kBase - kDay, .not_after = kBase + kDay, .serial = 60, .dns = {"shared.example"}},
                    k1.get(), root_.get(), root_key_.get());
  auto b = MakeCert({.cn = "b", .not_before = kBase - kDay, .not_after = kBase + kDay, .serial = 61, .dns = {"shared.example", "b.example"}},
                    k2.get(), root_.get(), root_key_.get());
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(a.get()))), kCmOk);
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(b.get()))), kCmOk);
  crh::SearchConstraints c;
  c.keys = {{crh::kKeyDns, "shared.example", 0}, {crh::kKeyDns, "b.example", 0}};
  c.rule = 0;  // every key
  Found f = Search(*m, c);
  ASSERT_EQ(f.ders.size(), 1u);
  EXPECT_EQ(f.ders[0], Der(b.get()));
  c.rule = 1;  // any key, first only
  f = Search(*m, c);
  ASSERT_EQ(f.ders.size(), 1u);
  EXPECT_EQ(f.ders[0], Der(a.get()));
  c.group_mode = true;
  f = Search(*m, c);
  EXPECT_EQ(f.ders.size(), 2u);
}

TEST_F(CertManagerTest, PathSearchTakesTheCaResultAsAnchors) {
  auto m = Manager(1);
  AddChain(*m);
  FreshCrls(*m);
  test_pki::Key ko = MakeKey();
  auto other_ca = MakeCert({.cn = "Other CA", .not_before = kBase - kDay, .not_after = kBase + 90 * kDay, .serial = 70, .ca = true},
                           ko.get(), root_.get(), root_key_.get());
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(other_ca.get()))), kCmOk);
  ASSERT_EQ(AddCrl(*m, MakeCrl(other_ca.get(), ko.get(), now_ - 60, now_ + kDay, {}).get()), kCmOk);
  auto run = [&](X509* ca) {
    Found found;
    m->FindPath(ByName(ca), ByName(leaf_.get()), {}, [&](const CmSearchOutcome& o, const CmEntryList& e) {
      found.called = true;
      found.outcome = o;
      for (const CmEntry* x : e) found.ders.push_back(x->cert->record.der);
    });
    EXPECT_TRUE(found.called);
    return found;
  };
  Found f = run(ca_.get());
  EXPECT_EQ(f.outcome.status, kCmOk) << f.outcome.state_text;
  ASSERT_EQ(f.ders.size(), 1u);
  EXPECT_EQ(f.ders[0], Der(leaf_.get()));
  f = run(other_ca.get());
  EXPECT_NE(f.outcome.status, kCmOk);
  EXPECT_TRUE(f.ders.empty());
}

TEST_F(CertManagerTest, ReplacementOnlyByAVerifiedNewerCertificate) {
  auto m = Manager(1);
  AddChain(*m);
  // Same issuer and subject, later start.
  auto newer = MakeCert({.cn = "host.example", .not_before = kBase - 5 * kDay, .not_after = kBase + 365 * kDay, .serial = 4},
                        leaf_key_.get(), ca_.get(), ca_key_.get());
  auto older = MakeCert({.cn = "host.example", .not_before = kBase - 15 * kDay, .not_after = kBase + 365 * kDay, .serial = 5},
                        leaf_key_.get(), ca_.get(), ca_key_.get());
  test_pki::Key forger = MakeKey();
  auto forged = MakeCert({.cn = "host.example", .not_before = kBase - kDay, .not_after = kBase + 365 * kDay, .serial = 6},
                         forger.get(), ca_.get(), forger.get());
  auto count = [&] {
    int n = 0;
    for (const CmCert* c : m->Certificates()) n += X509_NAME_cmp(X509_get_subject_name(c->x509.get()), X509_get_subject_name(leaf_.get())) == 0;
    return n;
  };
  // An unverified newer one evicts nothing (it is added beside).
  EXPECT_EQ(m->AddApiCert(CmCertFromDer(Der(forged.get()))), kCmOk);
  EXPECT_EQ(count(), 2);
  // Equal gives 17; an older one too.
  EXPECT_EQ(m->AddApiCert(CmCertFromDer(Der(leaf_.get()))), kCmAlreadyPresent);
  EXPECT_EQ(m->AddApiCert(CmCertFromDer(Der(older.get()))), kCmAlreadyPresent);
  // Without the forged one, "newer" verifies with the intermediate and replaces the original.
  auto m2 = Manager(1);
  AddChain(*m2);
  EXPECT_EQ(m2->AddApiCert(CmCertFromDer(Der(newer.get()))), kCmOk);
  bool old_held = false, new_held = false;
  for (const CmCert* c : m2->Certificates()) {
    old_held = old_held || c->record.der == Der(leaf_.get());
    new_held = new_held || c->record.der == Der(newer.get());
  }
  EXPECT_FALSE(old_held);
  EXPECT_TRUE(new_held);
  // A table anchor is never replaced, even by a newer self-signed one with its own key.
  auto newer_root = MakeCert({.cn = "Root", .not_before = kBase - kDay, .not_after = kBase + 900 * kDay, .serial = 9, .ca = true},
                             root_key_.get(), nullptr, nullptr);
  EXPECT_EQ(m2->AddApiCert(CmCertFromDer(Der(newer_root.get()))), kCmOk);
  bool anchor_held = false;
  for (const CmCert* c : m2->Certificates()) anchor_held = anchor_held || (c->record.der == Der(root_.get()) && c->trusted_root);
  EXPECT_TRUE(anchor_held);
}

TEST_F(CertManagerTest, ClientTrustFieldsAreNotBelievedAtLevel3) {
  auto m = Manager(3, true);
  AddRoot(*m, root_.get());
  crh::CertRecord record;
  record.der = Der(ca_.get());
  record.trusted = true;
  record.trusted_until = kBase + kDay;
  record.trusted_window_start = kBase - kDay;
  record.trusted_window_end = kBase + kDay;
  record.trust_computed = kBase;
  record.path_length = 0;
  CmCert* added = nullptr;
  ASSERT_EQ(m->AddApiCert(CmCertFromRecord(record), &added), kCmOk);
  EXPECT_FALSE(added->record.trusted);
  EXPECT_FALSE(added->record.trusted_until.has_value());
  EXPECT_FALSE(added->record.trust_computed.has_value());
  EXPECT_FALSE(added->trusted_root);
  // The client's path-length word does not cut the path either.
  ASSERT_EQ(m->AddApiCert(CmCertFromDer(Der(leaf_.get()))), kCmOk);
  FreshCrls(*m);
  EXPECT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk);
}

TEST_F(CertManagerTest, RemoveByKeyAndLocks) {
  auto m = Manager(1);
  test_pki::Key rsa = MakeKey(1024);
  auto cert = MakeCert({.cn = "keyed", .not_before = kBase - kDay, .not_after = kBase + kDay, .serial = 80},
                       rsa.get(), root_.get(), root_key_.get());
  CmCert* added = nullptr;
  ASSERT_EQ(m->AddCert(CmCertFromDer(Der(cert.get())), &added), kCmOk);
  EXPECT_TRUE(m->SetLock(added, 1));
  EXPECT_EQ(m->EntryOf(added)->lock_time, -1);
  EXPECT_TRUE(m->SetLock(added, 0));
  EXPECT_EQ(m->EntryOf(added)->lock_time, 0);
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CkPrivateKeyExport(rsa.get(), nullptr, &blob, &length), 0);
  const std::string key_blob(reinterpret_cast<char*>(blob), length);
  CkFree(blob, length);
  int seen = 0;
  EXPECT_EQ(m->RemoveByKey(key_blob, [&](const CmCert&) { ++seen; }), 1);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(m->RemoveByKey(key_blob), 0);
  EXPECT_EQ(m->RemoveByKey("junk"), 0);
  EXPECT_FALSE(m->SetLock(added, 1));
}

TEST_F(CertManagerTest, StoreFullAndMemoryLimit) {
  CmConfig config;
  config.entry_limit = 2;
  CrhCertManager m(config, [this] { return now_; });
  AddRoot(m, root_.get());  // locked
  CmCert* ca = nullptr;
  ASSERT_EQ(m.AddCert(CmCertFromDer(Der(ca_.get())), &ca), kCmOk);
  m.SetLock(ca, 1);
  EXPECT_EQ(m.AddCert(CmCertFromDer(Der(leaf_.get()))), kCmNoFreeEntry);
  m.SetLock(ca, 0);  // an unlocked entry makes room
  EXPECT_EQ(m.AddCert(CmCertFromDer(Der(leaf_.get()))), kCmOk);
  EXPECT_EQ(m.size(), 2u);
}

TEST_F(CertManagerTest, LdapOnlineAndOffline) {
  testing_support::TempMachineRoot root;
  ASSERT_NO_FATAL_FAILURE(certkeeper_test::InstallEnglish(CRH_LANG_DIR));
  CrhEventRingClear();
  auto m = Manager(1, true);
  EXPECT_TRUE(m->ldap_online());
  EXPECT_TRUE(m->TrustLdapRequired());
  EXPECT_EQ(m->TrustCrlMode(), 1);
  EXPECT_TRUE(m->TrustReportLdap(false));
  EXPECT_FALSE(m->ldap_online());
  EXPECT_FALSE(m->TrustReportLdap(false));
  EXPECT_FALSE(m->TrustReportLdap(true));
  EXPECT_TRUE(m->TrustReportLdap(true));
  ASSERT_EQ(CrhEventCount(), 2u);
  CrhEventEntry e;
  ASSERT_TRUE(CrhEventGet(0, &e));
  EXPECT_EQ(e.title, kCrhEventTable[2].title);
  ASSERT_TRUE(CrhEventGet(1, &e));
  EXPECT_EQ(e.title, kCrhEventTable[0].title);
  auto low = Manager(0, true);
  EXPECT_EQ(low->TrustCrlMode(), 1);
  EXPECT_FALSE(low->TrustLdapRequired());
  low->TrustReportLdap(false);
  EXPECT_EQ(low->TrustCrlMode(), 0);
  EXPECT_EQ(Manager(2)->TrustCrlMode(), 2);
  CrhLanguageUnload();
}

}  // namespace
}  // namespace certkeeper

namespace certkeeper {
namespace {

TEST_F(CertManagerTest, ReportRowsParseStrictly) {
  testing_support::TempMachineRoot root;
  ASSERT_NO_FATAL_FAILURE(certkeeper_test::InstallEnglish(CRH_LANG_DIR));
  auto m = Manager(1);
  AddChain(*m);
  FreshCrls(*m);
  // A CRL from the future for the intermediate as well: shown red.
  ASSERT_EQ(AddCrl(*m, MakeCrl(ca_.get(), ca_key_.get(), now_ + kDay, now_ + 9 * kDay, {}, 7).get()), kCmOk);
  ASSERT_EQ(Search(*m, ByName(leaf_.get())).outcome.status, kCmOk);
  std::string report;
  CrhStatusReport(&report, static_cast<const CrhCertManager*>(m.get()));
  std::string error;
  EXPECT_TRUE(html_check::StrictlyWellFormed(report, &error)) << error;
  EXPECT_NE(report.find("DN = [CN=host.example,O=Morvask Test]<BR>DNS = [host.example]<BR>"), std::string::npos) << report;
  EXPECT_NE(report.find(">3</FONT>"), std::string::npos);
  // The CA table lists the root and the intermediate before the other table lists the leaf.
  const size_t ca_row = report.find("DN = [CN=Intermediate,O=Morvask Test]<BR></FONT>");
  const size_t leaf_row = report.find("DN = [CN=host.example,O=Morvask Test]<BR>DNS");
  EXPECT_LT(ca_row, leaf_row);
  // CRLs: issuer order, newest first; the future one is shown first for the intermediate.
  const size_t future = report.find(">7</FONT>");
  ASSERT_NE(future, std::string::npos);
  EXPECT_NE(report.find("#f0cccc", future), std::string::npos);
  CrhLanguageUnload();
}

TEST_F(CertManagerTest, ReportStatusNumbers) {
  auto cert = CmCertFromDer(Der(leaf_.get()));
  EXPECT_EQ(CrhCertStatus(*cert), 0);
  cert->record.trust_computed = kBase;
  EXPECT_EQ(CrhCertStatus(*cert), 1);
  cert->trusted_root = true;
  EXPECT_EQ(CrhCertStatus(*cert), 7);
  const std::pair<int, int> cert_table[] = {{3, 5},  {20, 5}, {4, 6},  {14, 6}, {6, 3},  {16, 3},
                                            {7, 8},  {28, 4}, {29, 4}, {30, 14}, {31, 0}, {10, 2}};
  for (const auto& [state, s] : cert_table) {
    cert->last_state = state;
    EXPECT_EQ(CrhCertStatus(*cert), s) << state;
  }
  auto crl = CmCrlFromDer(Der(MakeCrl(ca_.get(), ca_key_.get(), now_, now_ + kDay, {}).get()));
  EXPECT_EQ(CrhCrlStatus(*crl), 0);
  crl->signature_checked = true;
  EXPECT_EQ(CrhCrlStatus(*crl), 1);
  const std::pair<int, int> crl_table[] = {{14, 10}, {16, 13}, {17, 9}, {20, 12}, {29, 11}, {3, 5}, {7, 8}};
  for (const auto& [state, s] : crl_table) {
    crl->last_state = state;
    EXPECT_EQ(CrhCrlStatus(*crl), s) << state;
  }
}

}  // namespace
}  // namespace certkeeper
