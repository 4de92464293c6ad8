// The certificate manager's LDAP fetch against a real slapd that the test starts on 127.0.0.1 at
// a free port, with its own configuration and database in the test's folder (loaded with
// slapadd) and a bind name with a password; stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "broker/installroot/install_root.h"
#include "cert/handler/cert_manager.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/tests/english_root.h"
#include "cert/handler/tests/test_pki.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tests/support/poll.h"
#include "tests/support/temp_root.h"

namespace certkeeper {
namespace {

constexpr int64_t kDay = 86400;
const char kSlapd[] = "/usr/sbin/slapd";
const char kSlapadd[] = "/usr/sbin/slapadd";

std::string Base64(const std::string& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size())));
  return out;
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Connectable(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Arguments are made before each fork: the test has threads, and a forked copy must not allocate.
int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// slapd with its own configuration and database under `dir`.
class Slapd {
 public:
  Slapd(const std::string& dir, const std::string& ldif) : dir_(dir), port_(FreePort()) {
    std::filesystem::create_directories(dir_ + "/db");
    std::ofstream(dir_ + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\n"
        << "pidfile " << dir_ << "/slapd.pid\n"
        << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "database mdb\nmaxsize 10485760\n"
        << "suffix \"o=Morvask Test\"\n"
        << "rootdn \"cn=admin,o=Morvask Test\"\nrootpw secret\n"
        << "directory " << dir_ << "/db\n";
    std::ofstream(dir_ + "/entries.ldif") << ldif;
    loaded_ = RunQuiet({kSlapadd, "-f", dir_ + "/slapd.conf", "-l", dir_ + "/entries.ldif"}) == 0;
  }
  ~Slapd() { Stop(); }

  bool loaded() const { return loaded_; }
  int port() const { return port_; }

  bool Start() {
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    const std::string conf = dir_ + "/slapd.conf";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kSlapd, "slapd", "-f", conf.c_str(), "-h", url.c_str(), "-d", "0", nullptr);
      ::_exit(127);
    }
    return testing_support::PollUntil([&] { return Connectable(port_); }, std::chrono::milliseconds(20));
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Continue() { ::kill(pid_, SIGCONT); }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
  bool loaded_ = false;
};

struct Found {
  bool done = false;
  CmSearchOutcome outcome;
  size_t entries = 0;
};

void StopLoop(void*) { TheEventLoop().Stop(); }

class LdapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSlapd, X_OK) != 0 || ::access(kSlapadd, X_OK) != 0) GTEST_SKIP() << "slapd is not installed";
    ASSERT_NO_FATAL_FAILURE(certkeeper_test::InstallEnglish(CRH_LANG_DIR));
    CrhEventRingClear();
    CrhEventRingResize(200);
    ASSERT_TRUE(TheEventLoop().Initialize());

    now_ = ::time(nullptr);
    root_key_ = test_pki::MakeKey();
    ca_key_ = test_pki::MakeKey();
    leaf_key_ = test_pki::MakeKey();
    root_ = test_pki::MakeCert({.cn = "LDAP Root", .not_before = now_ - 30 * kDay, .not_after = now_ + 900 * kDay,
                                .serial = 1, .ca = true},
                               root_key_.get(), nullptr, nullptr);
    ca_ = test_pki::MakeCert({.cn = "LDAP CA", .not_before = now_ - 20 * kDay, .not_after = now_ + 800 * kDay,
                              .serial = 2, .ca = true},
                             ca_key_.get(), root_.get(), root_key_.get());
    leaf_ = test_pki::MakeCert({.cn = "leaf.example", .not_before = now_ - 10 * kDay, .not_after = now_ + 365 * kDay,
                                .serial = 3},
                               leaf_key_.get(), ca_.get(), ca_key_.get());
    // The directory's CRL of the CA revokes serial 101, a certificate that only a client brings.
    revoked_ = test_pki::MakeCert({.cn = "revoked.example", .not_before = now_ - 10 * kDay,
                                   .not_after = now_ + 365 * kDay, .serial = 101},
                                  leaf_key_.get(), ca_.get(), ca_key_.get());
    auto ca_crl = test_pki::MakeCrl(ca_.get(), ca_key_.get(), now_ - 3600, now_ + 7 * kDay,
                                    {{101, now_ - 600, 1}}, 5);
    // A CA whose CRL the directory holds only under the name its end entity's distribution point
    // gives ("ldap:///" with the name in the path).
    dp_ca_key_ = test_pki::MakeKey();
    dp_ca_ = test_pki::MakeCert({.cn = "DP CA", .not_before = now_ - 20 * kDay, .not_after = now_ + 800 * kDay,
                                 .serial = 4, .ca = true},
                                dp_ca_key_.get(), root_.get(), root_key_.get());
    dp_leaf_ = test_pki::MakeCert({.cn = "dp.example", .not_before = now_ - 10 * kDay, .not_after = now_ + 365 * kDay,
                                   .serial = 5, .crl_dp = {"ldap:///cn=CRL%20Holder%2Co=Morvask%20Test"}},
                                  leaf_key_.get(), dp_ca_.get(), dp_ca_key_.get());
    auto dp_crl = test_pki::MakeCrl(dp_ca_.get(), dp_ca_key_.get(), now_ - 3600, now_ + 7 * kDay, {}, 6);
    const std::string ldif =
        "dn: o=Morvask Test\nobjectClass: organization\no: Morvask Test\n\n"
        "dn: cn=LDAP CA,o=Morvask Test\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: LDAP CA\n"
        "cACertificate;binary:: " + Base64(test_pki::Der(ca_.get())) + "\n"
        "certificateRevocationList;binary:: " + Base64(test_pki::Der(ca_crl.get())) + "\n\n"
        "dn: cn=leaf.example,o=Morvask Test\nobjectClass: applicationProcess\nobjectClass: pkiUser\ncn: leaf.example\n"
        "userCertificate;binary:: " + Base64(test_pki::Der(leaf_.get())) + "\n\n"
        "dn: cn=empty,o=Morvask Test\nobjectClass: applicationProcess\ncn: empty\n\n"
        "dn: cn=CRL Holder,o=Morvask Test\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: CRL Holder\n"
        "certificateRevocationList;binary:: " + Base64(test_pki::Der(dp_crl.get())) + "\n";
    slapd_ = std::make_unique<Slapd>(root_dir_.path() + "/slapd", ldif);
    ASSERT_TRUE(slapd_->loaded());
    ASSERT_TRUE(slapd_->Start());
  }
  void TearDown() override {
    manager_.reset();
    slapd_.reset();
    TheEventLoop().Uninitialize();
    CrhLanguageUnload();
  }

  // A manager at `level` with the directory, the root trusted and its CRL held.
  void MakeManager(uint32_t level, const std::string& password = "secret", const std::string& third = "",
                   uint32_t run_limit = 4) {
    CmConfig config;
    config.search_run_limit = run_limit;
    config.trust_level = level;
    config.ldap_enabled = true;
    config.negative_cache_time = 60;
    config.ldap.server = "127.0.0.1";
    config.ldap.port = std::to_string(slapd_->port());
    config.ldap.bind_name = "cn=admin,o=Morvask Test";
    config.ldap.bind_password = password;
    config.ldap.third = third;
    manager_ = std::make_unique<CrhCertManager>(config, [this] { return ::time(nullptr) + skew_; });
    auto root = CmCertFromDer(test_pki::Der(root_.get()));
    root->trusted_root = true;
    CmCert* added = nullptr;
    ASSERT_EQ(manager_->AddCert(std::move(root), &added), kCmOk);
    manager_->SetLock(added, 1);
    auto root_crl = test_pki::MakeCrl(root_.get(), root_key_.get(), now_ - 3600, now_ + 7 * kDay, {});
    ASSERT_EQ(manager_->AddCrl(CmCrlFromDer(test_pki::Der(root_crl.get()))), kCmOk);
  }

  static crh::SearchConstraints ByName(const std::string& der) {
    crh::SearchConstraints c;
    c.keys.push_back({crh::kKeyDn, der, 0});
    return c;
  }
  static std::string NameDer(const char* text) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Morvask Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
    unsigned char* out = nullptr;
    const int len = i2d_X509_NAME(n, &out);
    std::string der(reinterpret_cast<char*>(out), len);
    OPENSSL_free(out);
    X509_NAME_free(n);
    return der;
  }

  // Starts a search and runs the event loop until it completes (at most a minute).
  Found Search(const crh::SearchConstraints& c) {
    auto found = std::make_shared<Found>();
    manager_->Find(c, {}, [found](const CmSearchOutcome& o, const CmEntryList& e) {
      found->done = true;
      found->outcome = o;
      found->entries = e.size();
      TheEventLoop().Stop();
    });
    RunUntil([&] { return found->done; });
    return *found;
  }
  void RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      TheEventLoop().RegisterTimeout(1, 0, &StopLoop, nullptr);
      TheEventLoop().Run();
      TheEventLoop().CancelTimeouts(&StopLoop, nullptr);
    }
  }

  // Event numbers by title, in ring order, from `from` on.
  std::vector<int> Events(size_t from = 0) {
    std::vector<int> out;
    for (size_t i = from; i < CrhEventCount(); ++i) {
      CrhEventEntry e;
      CrhEventGet(i, &e);
      for (int n = 0; n < kEventCount; ++n) {
        const std::string templ = CrhLanguageText(11, 2 * n + 1);
        if (e.title == CrhLanguageText(11, 2 * n) &&
            (templ.find('%') != std::string::npos || e.text == templ)) {
          out.push_back(n);
          break;
        }
      }
    }
    return out;
  }
  std::string LastText() {
    CrhEventEntry e;
    CrhEventGet(CrhEventCount() - 1, &e);
    return e.text;
  }
  static bool Has(const std::vector<int>& events, int n) {
    return std::find(events.begin(), events.end(), n) != events.end();
  }

  testing_support::TempMachineRoot root_dir_;
  int64_t now_ = 0;
  int64_t skew_ = 0;
  test_pki::Key root_key_, ca_key_, leaf_key_;
  test_pki::Cert root_, ca_, leaf_, revoked_;
  test_pki::Key dp_ca_key_;
  test_pki::Cert dp_ca_, dp_leaf_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CrhCertManager> manager_;
};

TEST_F(LdapTest, CertificatesAndCrlFetchedForAPath) {
  MakeManager(1);
  Found f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_EQ(f.outcome.status, kCmOk) << f.outcome.state_text;
  EXPECT_EQ(f.entries, 1u);
  const std::vector<int> events = Events();
  EXPECT_TRUE(Has(events, 14));  // certificate search
  EXPECT_TRUE(Has(events, 16));  // certificate received
  EXPECT_TRUE(Has(events, 15));  // CRL search
  EXPECT_TRUE(Has(events, 17));  // CRL received
  EXPECT_FALSE(Has(events, 2));  // stayed online
  EXPECT_EQ(manager_->Certificates().size(), 3u);
  EXPECT_EQ(manager_->Crls().size(), 2u);
}

// A certificate that the directory's CRL revokes is refused in both orders: added before the CRL
// is fetched (its own search fetches it), and added after the CRL came from the directory while
// another leaf was checked.
TEST_F(LdapTest, RevokedWhetherItArrivesBeforeOrAfterItsCrl) {
  for (bool crl_first : {false, true}) {
    MakeManager(1);
    if (crl_first) {
      Found f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
      ASSERT_EQ(f.outcome.status, kCmOk) << f.outcome.state_text;
      ASSERT_EQ(manager_->Crls().size(), 2u);
    }
    ASSERT_EQ(manager_->AddApiCert(CmCertFromDer(test_pki::Der(revoked_.get()))), kCmOk);
    Found f = Search(ByName(test_pki::SubjectDer(revoked_.get())));
    EXPECT_EQ(f.outcome.state, kStateRevoked) << (crl_first ? "CRL first: " : "certificate first: ")
                                              << f.outcome.state_text;
    EXPECT_EQ(f.entries, 0u);
    EXPECT_EQ(manager_->Crls().size(), 2u);
  }
}

TEST_F(LdapTest, RunLimitEndsASearchThatKeepsResuming) {
  // The path needs three answers of the directory (the end entity, its CA, the CA's CRL): with a
  // limit of one resumption the third run ends the search.
  MakeManager(1, "secret", "", 1);
  Found f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_EQ(f.outcome.status, kCmRunLimit);
  EXPECT_EQ(f.outcome.state, kStateSearchFailed);
}

TEST_F(LdapTest, SearchesStartedFromCallbacksNestAtMostFour) {
  MakeManager(1);
  int depth = 0;
  int completed = 0;
  int active = 0;
  int deepest = 0;
  std::function<void()> start;
  start = [&] {
    const int mine = ++depth;
    manager_->Find(ByName(test_pki::SubjectDer(root_.get())), {},
                   [&, mine](const CmSearchOutcome& o, const CmEntryList&) {
                     deepest = std::max(deepest, ++active);
                     EXPECT_EQ(o.status, kCmOk);
                     ++completed;
                     if (mine < 8) start();
                     --active;
                   });
  };
  start();
  RunUntil([&] { return completed == 8; });
  EXPECT_EQ(completed, 8);
  EXPECT_EQ(deepest, 4);  // the fifth waits until the nesting unwinds or the loop runs it
}

TEST_F(LdapTest, CrlFromAnLdapDistributionPoint) {
  MakeManager(1);
  ASSERT_EQ(manager_->AddCert(CmCertFromDer(test_pki::Der(dp_ca_.get()))), kCmOk);
  ASSERT_EQ(manager_->AddCert(CmCertFromDer(test_pki::Der(dp_leaf_.get()))), kCmOk);
  Found f = Search(ByName(test_pki::SubjectDer(dp_leaf_.get())));
  EXPECT_EQ(f.outcome.status, kCmOk) << f.outcome.state_text;
  bool asked = false;
  for (size_t i = 0; i < CrhEventCount(); ++i) {
    CrhEventEntry e;
    CrhEventGet(i, &e);
    asked = asked || e.text.find("CRL Holder") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(manager_->Crls().size(), 2u);
}

TEST_F(LdapTest, MissingEntryEmptyEntryAndWrongPassword) {
  MakeManager(1);
  Found f = Search(ByName(NameDer("nobody")));
  EXPECT_EQ(f.outcome.status, kCmNotFound);
  EXPECT_TRUE(Has(Events(), 18));
  EXPECT_NE(LastText().find("(" + CrhLanguageText(9, 32) + ")"), std::string::npos) << LastText();

  size_t mark = CrhEventCount();
  f = Search(ByName(NameDer("empty")));
  EXPECT_EQ(f.outcome.status, kCmNotFound);
  EXPECT_TRUE(Has(Events(mark), 19));

  // Not asked again within the negative-cache time.
  mark = CrhEventCount();
  Search(ByName(NameDer("nobody")));
  EXPECT_FALSE(Has(Events(mark), 14));

  MakeManager(1, "wrong");
  mark = CrhEventCount();
  f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_NE(f.outcome.status, kCmOk);
  EXPECT_TRUE(Has(Events(mark), 18));
  EXPECT_NE(LastText().find("(" + CrhLanguageText(9, 49) + ")"), std::string::npos) << LastText();
}

TEST_F(LdapTest, ServerStoppedThenBack) {
  MakeManager(1);
  slapd_->Stop();
  size_t mark = CrhEventCount();
  Found f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_NE(f.outcome.status, kCmOk);
  std::vector<int> events = Events(mark);
  EXPECT_TRUE(Has(events, 12)) << testing::PrintToString(events);  // was online, level 1
  EXPECT_TRUE(Has(events, 2));                                     // offline at level 1
  EXPECT_FALSE(manager_->ldap_online());
  // No new search within the negative-cache time.
  mark = CrhEventCount();
  Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_FALSE(Has(Events(mark), 14));
  // Back, and past the negative-cache time: online again, reported once.
  ASSERT_TRUE(slapd_->Start());
  skew_ = 61;
  mark = CrhEventCount();
  f = Search(ByName(test_pki::SubjectDer(leaf_.get())));
  EXPECT_EQ(f.outcome.status, kCmOk) << f.outcome.state_text;
  events = Events(mark);
  EXPECT_EQ(std::count(events.begin(), events.end(), 0), 1) << testing::PrintToString(events);
  EXPECT_TRUE(manager_->ldap_online());
}

TEST_F(LdapTest, HeldServerDoesNotHoldOtherSearches) {
  MakeManager(1, "secret", "3");
  // A local certificate that needs no directory (the root's own CRL is held).
  test_pki::Key k = test_pki::MakeKey();
  auto local = test_pki::MakeCert({.cn = "local", .not_before = now_ - kDay, .not_after = now_ + kDay, .serial = 9},
                                  k.get(), root_.get(), root_key_.get());
  ASSERT_EQ(manager_->AddCert(CmCertFromDer(test_pki::Der(local.get()))), kCmOk);
  slapd_->Pause();
  auto waiting = std::make_shared<Found>();
  manager_->Find(ByName(test_pki::SubjectDer(leaf_.get())), {},
                 [waiting](const CmSearchOutcome& o, const CmEntryList&) {
                   waiting->done = true;
                   waiting->outcome = o;
                 });
  EXPECT_FALSE(waiting->done);
  Found other = Search(ByName(test_pki::SubjectDer(local.get())));
  EXPECT_EQ(other.outcome.status, kCmOk) << other.outcome.state_text;
  EXPECT_FALSE(waiting->done);
  // The held operation times out after 3 s: a connection failure.
  RunUntil([&] { return waiting->done; });
  EXPECT_TRUE(waiting->done);
  EXPECT_NE(waiting->outcome.status, kCmOk);
  EXPECT_TRUE(Has(Events(), 12));
  slapd_->Continue();
}

TEST_F(LdapTest, ManagerFreedWhileASearchWaitsEndsIt) {
  MakeManager(1);
  slapd_->Pause();
  auto waiting = std::make_shared<Found>();
  manager_->Find(ByName(test_pki::SubjectDer(leaf_.get())), {},
                 [waiting](const CmSearchOutcome& o, const CmEntryList& e) {
                   waiting->done = true;
                   waiting->outcome = o;
                   waiting->entries = e.size();
                 });
  EXPECT_FALSE(waiting->done);
  manager_.reset();  // as at a policy reload
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->outcome.status, kCmNotConfigured);
  EXPECT_EQ(crh::crh_result_code(waiting->outcome.status), 0x84090005u);
  slapd_->Continue();
}

}  // namespace
}  // namespace certkeeper
