// The certificate cache: our PEM writer, the reader, comparisons, storing and deleting with full
// paths, the private directory, files other users can write, loading, and the watched identities.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cert/handler/cert_cache.h"
#include "cert/handler/shell.h"
#include "cert/handler/tests/test_pki.h"
#include "platform/files/files.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 86400;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::files::MapPath("C:\\cache", &host_dir_));
    ca_key_ = test_pki::MakeKey();
    key_ = test_pki::MakeKey();
    ca_ = test_pki::MakeCert({.cn = "Cache-CA", .not_before = kNow - kDay, .not_after = kNow + 90 * kDay,
                              .serial = 1, .ca = true},
                             ca_key_.get(), nullptr, nullptr);
  }
  test_pki::Cert Holder(long serial, int64_t start, std::vector<std::string> dns = {"host.example"},
                        std::string email = "") {
    return test_pki::MakeCert({.cn = "holder", .not_before = start, .not_after = kNow + 30 * kDay,
                               .serial = serial, .dns = dns, .email = email},
                              key_.get(), ca_.get(), ca_key_.get());
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(host_dir_)) names.push_back(e.path().filename());
    return names;
  }

  testing_support::TempMachineRoot root_;
  std::string host_dir_;
  test_pki::Key ca_key_, key_;
  test_pki::Cert ca_;
};

TEST_F(CacheTest, PemLinesOf75AndReading) {
  const std::string der = test_pki::Der(ca_.get());
  const std::string pem = CrhPemText(kPemCertBegin, kPemCertEnd, der);
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  size_t lines = 0, at = pem.find('\n') + 1;
  for (size_t next; (next = pem.find('\n', at)) != std::string::npos && pem.compare(at, 5, "-----") != 0; at = next + 1) {
    const size_t length = next - at;
    if (pem.compare(next + 1, 5, "-----") != 0) {
      EXPECT_EQ(length, 75u);
    }
    EXPECT_LE(length, 75u);
    ++lines;
  }
  EXPECT_GT(lines, 2u);
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  EXPECT_EQ(CrhPemText(kPemCrlBegin, kPemCrlEnd, "x").rfind("-----BEGIN CRL-----\neA==\n-----END CRL-----\n", 0), 0u);
  EXPECT_FALSE(CrhWritePem("", kPemCertBegin, kPemCertEnd, der));

  std::filesystem::create_directories(host_dir_);
  ASSERT_TRUE(CrhWritePem("C:\\cache\\a.pem", kPemCertBegin, kPemCertEnd, der));
  std::string read;
  ASSERT_TRUE(CrhReadCertFile("C:\\cache\\a.pem", &read));
  EXPECT_EQ(read, der);
  // CR LF line ends and a trailing blank line.
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::ofstream(host_dir_ + "/b.pem", std::ios::binary) << crlf << "\r\n";
  ASSERT_TRUE(CrhReadCertFile("C:\\cache\\b.pem", &read));
  EXPECT_EQ(read, der);
  // DER holding "-" bytes (the CA's name has one) stays DER.
  ASSERT_NE(der.find("-CA"), std::string::npos);
  std::ofstream(host_dir_ + "/c.der", std::ios::binary) << der;
  ASSERT_TRUE(CrhReadCertFile("C:\\cache\\c.der", &read));
  EXPECT_EQ(read, der);
}

TEST_F(CacheTest, Comparisons) {
  auto older = Holder(5, kNow - 10 * kDay);
  auto newer = Holder(4, kNow - 5 * kDay);
  auto same_start_greater = Holder(6, kNow - 10 * kDay);
  auto other_dns = Holder(7, kNow - 5 * kDay, {"other.example"});
  EXPECT_EQ(CrhCertCompare(newer.get(), older.get()), 1);
  EXPECT_EQ(CrhCertCompare(older.get(), newer.get()), 2);
  EXPECT_EQ(CrhCertCompare(same_start_greater.get(), older.get()), 1);
  EXPECT_EQ(CrhCertCompare(older.get(), older.get()), 0);
  EXPECT_EQ(CrhCertCompare(other_dns.get(), older.get()), 3);
  EXPECT_EQ(CrhCertCompare(ca_.get(), older.get()), 3);
  auto c1 = test_pki::MakeCrl(ca_.get(), ca_key_.get(), kNow - 100, kNow + kDay, {});
  auto c2 = test_pki::MakeCrl(ca_.get(), ca_key_.get(), kNow - 50, kNow + kDay, {});
  EXPECT_EQ(CrhCrlCompare(c2.get(), c1.get()), 1);
  EXPECT_EQ(CrhCrlCompare(c1.get(), c2.get()), 2);
  EXPECT_EQ(CrhCrlCompare(c1.get(), c1.get()), 0);
}

TEST_F(CacheTest, StoreReplaceDeleteWithFullPaths) {
  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  struct stat st {};
  ASSERT_EQ(::stat(host_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char before[4096], after[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  auto older = Holder(5, kNow - 10 * kDay);
  auto newer = Holder(4, kNow - 5 * kDay);
  EXPECT_EQ(cache.StoreCert(older.get()), 1);
  EXPECT_EQ(cache.StoreCert(older.get()), 0);  // held already: nothing written
  ASSERT_EQ(Listing().size(), 1u);
  const std::string name = Listing()[0];
  EXPECT_EQ(name.substr(name.size() - 4), ".pem");
  ASSERT_EQ(::stat((host_dir_ + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(cache.StoreCert(newer.get()), 1);  // overwrites the older one's file
  ASSERT_EQ(Listing().size(), 1u);
  EXPECT_EQ(Listing()[0], name);
  EXPECT_EQ(cache.StoreCert(older.get()), 0);  // a newer one is held
  auto certs = cache.Certificates();
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0]->record.der, test_pki::Der(newer.get()));
  auto crl = test_pki::MakeCrl(ca_.get(), ca_key_.get(), kNow - 100, kNow + kDay, {});
  EXPECT_EQ(cache.StoreCrl(crl.get()), 1);
  EXPECT_EQ(cache.StoreCrl(crl.get()), 1);
  EXPECT_EQ(cache.Crls().size(), 1u);
  EXPECT_EQ(Listing().size(), 2u);
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);

  CrhCertManager m(CmConfig{}, [] { return kNow; });
  cache.Load(&m);
  ASSERT_EQ(m.Certificates().size(), 1u);
  EXPECT_EQ(m.EntryOf(m.Certificates()[0])->lock_time, -1);
  EXPECT_EQ(m.Crls().size(), 1u);

  EXPECT_EQ(cache.DeleteCert(older.get()), 1);  // the held one is newer: deleted
  EXPECT_EQ(cache.Certificates().size(), 0u);
  EXPECT_EQ(cache.DeleteCert(older.get()), 0);
}

TEST_F(CacheTest, WritableByOthersIsRefused) {
  std::filesystem::create_directories(host_dir_);
  ::chmod(host_dir_.c_str(), 0777);
  CrhCache open_dir("C:\\cache");
  EXPECT_FALSE(open_dir.Prepare());
  EXPECT_EQ(open_dir.StoreCert(ca_.get()), 0);
  ::chmod(host_dir_.c_str(), 0700);
  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  ASSERT_EQ(cache.StoreCert(ca_.get()), 1);
  ASSERT_EQ(cache.Certificates().size(), 1u);
  const std::string file = host_dir_ + "/" + Listing()[0];
  ::chmod(file.c_str(), 0666);
  EXPECT_EQ(cache.Certificates().size(), 0u);
}

TEST_F(CacheTest, CaCrlFromTheTransferServiceIsAdded) {
  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  auto crl = test_pki::MakeCrl(ca_.get(), ca_key_.get(), kNow - 100, kNow + kDay, {});
  ASSERT_TRUE(CrhWritePem("C:\\cache\\ca.crl", kPemCrlBegin, kPemCrlEnd, test_pki::Der(crl.get())));
  CrhState& state = TheState();
  state.config.cache_directory = "C:\\cache";
  state.manager = std::make_unique<CrhCertManager>(CmConfig{}, [] { return kNow; });
  CrhLoadCaCrl(state);
  EXPECT_EQ(state.manager->Crls().size(), 1u);
  CrhLoadCaCrl(state);  // the same again: refused, nothing added
  EXPECT_EQ(state.manager->Crls().size(), 1u);
  state.manager.reset();
}

// After a restart the cached CRL is checked for a cached certificate; a revoked certificate that
// arrives afterwards is still judged by that CRL.
TEST_F(CacheTest, RevokedCertificateAfterARestartIsJudgedByTheCachedCrl) {
  auto good = Holder(9, kNow - kDay);
  auto revoked = test_pki::MakeCert({.cn = "revoked holder", .not_before = kNow - kDay,
                                     .not_after = kNow + 30 * kDay, .serial = 101},
                                    key_.get(), ca_.get(), ca_key_.get());
  auto crl = test_pki::MakeCrl(ca_.get(), ca_key_.get(), kNow - 100, kNow + kDay, {{101, kNow - 50, 1}});
  auto search = [](CrhCertManager& m, X509* x) {
    crh::SearchConstraints c;
    c.keys.push_back({crh::kKeyDn, test_pki::SubjectDer(x), 0});
    CmSearchOutcome outcome;
    outcome.status = 0xFFFF;
    m.Find(c, {}, [&outcome](const CmSearchOutcome& o, const CmEntryList&) { outcome = o; });
    return outcome;
  };
  auto manager = [&] {
    auto m = std::make_unique<CrhCertManager>(CmConfig{}, [] { return kNow; });
    auto root = CmCertFromDer(test_pki::Der(ca_.get()));
    root->trusted_root = true;
    m->AddCert(std::move(root));
    return m;
  };
  {
    CrhCache cache("C:\\cache");
    ASSERT_TRUE(cache.Prepare());
    ASSERT_EQ(cache.StoreCert(good.get()), 1);
    ASSERT_EQ(cache.StoreCrl(crl.get()), 1);
  }
  // The restart: a new manager and a new cache object over the same directory.
  auto m = manager();
  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  cache.Load(m.get());
  ASSERT_EQ(m->Crls().size(), 1u);
  EXPECT_EQ(search(*m, good.get()).status, kCmOk);
  ASSERT_EQ(m->AddApiCert(CmCertFromDer(test_pki::Der(revoked.get()))), kCmOk);
  const CmSearchOutcome outcome = search(*m, revoked.get());
  EXPECT_EQ(outcome.state, kStateRevoked) << outcome.state_text;
  EXPECT_NE(outcome.status, kCmOk);
}

TEST_F(CacheTest, WatchedIdentities) {
  CrhWatchList list;
  EXPECT_EQ(list.Add(0, "x"), 0);
  EXPECT_EQ(list.Add(3, ""), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(list.Add(1, "CN=n" + std::to_string(i)), 1);
  EXPECT_EQ(list.Add(1, "CN=n32"), 0);  // the 33rd
  list.Clear();
  EXPECT_EQ(list.Add(3, "host.example.com"), 1);
  EXPECT_EQ(list.Add(3, "host.example.com"), 0);

  struct Case {
    int kind;
    const char* watched;
    std::vector<std::string> dns;
    std::string email;
    bool match;
  };
  const Case cases[] = {
      {3, "HOST.example", {"host.example"}, "", true},
      {3, "host.example.com", {"host"}, "", true},        // a short host name
      {3, "host.example.com", {"h"}, "", false},          // a mere prefix
      {3, "hostile.example", {"host"}, "", false},
      {3, "host", {"host.example"}, "", false},
      {3, "x", {""}, "", false},                          // never an empty value
      {4, "Ops@Example.org", {}, "ops@example.org", true},
      {4, "ops@example.org.evil", {}, "ops@example.org", true},
      {4, "o@example.org", {}, "ops@example.org", false},
      {1, "cn=HOLDER,o=Morvask Test", {}, "", true},
      {1, "CN=holder", {}, "", false},
  };
  for (const Case& c : cases) {
    CrhWatchList one;
    ASSERT_EQ(one.Add(c.kind, c.watched), 1);
    auto cert = Holder(9, kNow - kDay, c.dns, c.email);
    EXPECT_EQ(one.Matches(cert.get()), c.match) << c.kind << " " << c.watched;
  }
  // IPv4.
  auto with_ip = test_pki::MakeCert({.cn = "ip", .not_before = kNow - kDay, .not_after = kNow + kDay, .serial = 10},
                                    key_.get(), ca_.get(), ca_key_.get());
  test_pki::AddExt(with_ip.get(), with_ip.get(), NID_subject_alt_name, "IP:10.1.2.3");
  X509_sign(with_ip.get(), ca_key_.get(), EVP_sha256());
  CrhWatchList ip;
  ip.Add(2, "10.1.2.3");
  EXPECT_TRUE(ip.Matches(with_ip.get()));
  CrhWatchList other_ip;
  other_ip.Add(2, "10.1.2.4");
  EXPECT_FALSE(other_ip.Matches(with_ip.get()));

  CrhCache cache("C:\\cache");
  ASSERT_TRUE(cache.Prepare());
  ip.Check(with_ip.get(), &cache);
  other_ip.Check(ca_.get(), &cache);
  EXPECT_EQ(cache.Certificates().size(), 1u);
}

}  // namespace
}  // namespace certkeeper
