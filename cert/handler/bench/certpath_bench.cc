// certpath_bench: the certificate manager's path validation against OpenSSL's own
// X509_verify_cert on the same objects, and the cost per entry of adding and applying a CRL as it
// grows. Prints:
//   validation ratio=R  (manager time / OpenSSL time per validation; 3 RSA-2048 certificates,
//                        one CRL of 10 entries from each CA, trust level 1, every computed trust
//                        dropped before each iteration)
//   crl scaling ratio=S (time per entry for 10,000 entries against 1,000 certificates, over the
//                        same for 100 entries against 10 certificates)
// and whether both agree on the verdicts of the cases OpenSSL can express.
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cert/handler/cert_manager.h"
#include "cert/handler/tests/test_pki.h"

namespace certkeeper {
namespace {

using Clock = std::chrono::steady_clock;
// Builds a three-certificate chain and matching CRLs in memory, then puts the same question to
// CrhCertManager and to an OpenSSL X509_STORE. One part compares the verdicts over five cases and
// times the good one; the other times adding a CRL at two sizes and compares the cost per entry.
// Both sides work from the same Pki and Objects, and the Pki must outlive the OpenSSL side, which
// borrows the intermediate. A wrong verdict inside a timed part aborts the run, whereas a missed
// target shows only in the printed ratio.
constexpr int64_t kDay = 86400;

// The members initialize in declaration order, so the time and the keys are ready before the
// constructor signs root, then intermediate, then leaf, each needing the one before it.
struct Pki {
  int64_t now = ::time(nullptr);
  test_pki::Key root_key = test_pki::MakeKey(2048), ca_key = test_pki::MakeKey(2048),
                leaf_key = test_pki::MakeKey(2048), stranger = test_pki::MakeKey(2048);
  test_pki::Cert root, ca, leaf;
  Pki() {
    root = test_pki::MakeCert({.cn = "Bench Root", .not_before = now - 30 * kDay, .not_after = now + 900 * kDay,
                               .serial = 1, .ca = true},
                              root_key.get(), nullptr, nullptr);
    ca = test_pki::MakeCert({.cn = "Bench CA", .not_before = now - 20 * kDay, .not_after = now + 800 * kDay,
                             .serial = 2, .ca = true},
                            ca_key.get(), root.get(), root_key.get());
    leaf = test_pki::MakeCert({.cn = "bench.example", .not_before = now - 10 * kDay, .not_after = now + 365 * kDay,
                               .serial = 3},
                              leaf_key.get(), ca.get(), ca_key.get());
  }
  // Ten entries from each CA (none of them the chain's own serial numbers unless asked).
  std::vector<test_pki::Revoked> Entries(long revoke) const {
    std::vector<test_pki::Revoked> out;
    for (long s = 100; s < 110; ++s) out.push_back({s, now - 3600});
    // Overwrites the last entry instead of adding one, so the list stays at ten: asking for 3
    // gives serials 100 to 108 and 3.
    if (revoke != 0) out.back().serial = revoke;
    return out;
  }
};

enum Case { kGood, kRevokedLeaf, kRevokedCa, kExpiredCrl, kBadCrlSignature };
// Indexed by Case, so both lists must keep the same order. A new case also has to move the loop
// bound in Validation and the 5 in its printed total.
const char* const kCaseNames[] = {"good", "revoked leaf", "revoked intermediate", "expired CRL",
                                  "bad CRL signature"};

struct Objects {
  test_pki::Crl root_crl, ca_crl;
};

// Only one thing departs from the good case each time. Serial 2 is the intermediate, so it goes
// into the root's CRL; serial 3 is the leaf, so it goes into the intermediate's.
Objects MakeCrls(const Pki& p, Case c) {
  Objects o;
  o.root_crl = test_pki::MakeCrl(p.root.get(), p.root_key.get(), p.now - 3600, p.now + 7 * kDay,
                                 p.Entries(c == kRevokedCa ? 2 : 0));
  int64_t this_update = p.now - 3600, next_update = p.now + 7 * kDay;
  if (c == kExpiredCrl) this_update = p.now - 2 * kDay, next_update = p.now - kDay;
  // The bad signature comes from signing with an unrelated key while the CRL still names the
  // intermediate as its issuer.
  o.ca_crl = test_pki::MakeCrl(p.ca.get(), c == kBadCrlSignature ? p.stranger.get() : p.ca_key.get(),
                               this_update, next_update, p.Entries(c == kRevokedLeaf ? 3 : 0));
  return o;
}

std::unique_ptr<CrhCertManager> Manager(const Pki& p, const Objects& o) {
  CmConfig config;
  config.trust_level = 1;
  config.memory_limit = 0;
  auto m = std::make_unique<CrhCertManager>(config);
  auto root = CmCertFromDer(test_pki::Der(p.root.get()));
  // Has to be set before the move on the next line, which gives the object away.
  root->trusted_root = true;
  m->AddCert(std::move(root));
  m->AddCert(CmCertFromDer(test_pki::Der(p.ca.get())));
  m->AddCert(CmCertFromDer(test_pki::Der(p.leaf.get())));
  m->AddCrl(CmCrlFromDer(test_pki::Der(o.root_crl.get())));
  m->AddCrl(CmCrlFromDer(test_pki::Der(o.ca_crl.get())));
  return m;
}

crh::SearchConstraints ByName(X509* x) {
  crh::SearchConstraints c;
  c.keys.push_back({crh::kKeyDn, test_pki::SubjectDer(x), 0});
  return c;
}

// The verdict is read as soon as Find returns, so it counts only a completion that ran within the
// call. Exactly one entry must come back; an OK status with none is a refusal.
bool ManagerVerdict(CrhCertManager& m, X509* leaf) {
  bool ok = false;
  m.Find(ByName(leaf), {}, [&ok](const CmSearchOutcome& outcome, const CmEntryList& entries) {
    ok = outcome.status == kCmOk && entries.size() == 1;
  });
  return ok;
}

struct OpenSslSide {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  OpenSslSide(const Pki& p, const Objects& o) {
    X509_STORE_add_cert(store, p.root.get());
    X509_STORE_add_crl(store, o.root_crl.get());
    X509_STORE_add_crl(store, o.ca_crl.get());
    // CRL_CHECK alone looks only at the leaf; CRL_CHECK_ALL extends it to the whole chain, without
    // which the revoked intermediate would pass here.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    sk_X509_push(untrusted, p.ca.get());
  }
  ~OpenSslSide() {
    // Pushing took no reference, so only the stack is freed here; the intermediate still belongs
    // to the Pki. The store, in contrast, holds its own references to what was added.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
  }
  bool Verdict(X509* leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    // Failure can be 0 or negative, so only 1 counts as valid.
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  }
};

template <typename F>
double SecondsPer(int iterations, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
}

void Validation() {
  Pki p;
  int agree = 0;
  for (int c = kGood; c <= kBadCrlSignature; ++c) {
    Objects o = MakeCrls(p, static_cast<Case>(c));
    auto m = Manager(p, o);
    OpenSslSide ossl(p, o);
    const bool mine = ManagerVerdict(*m, p.leaf.get());
    const bool theirs = ossl.Verdict(p.leaf.get());
    if (mine == theirs) {
      ++agree;
    } else {
      std::printf("verdicts differ on %s: manager %d, OpenSSL %d\n", kCaseNames[c], mine, theirs);
    }
  }
  Objects o = MakeCrls(p, kGood);
  auto m = Manager(p, o);
  OpenSslSide ossl(p, o);
  const int iterations = 400;
  // Warm both, then alternate rounds so that both see the same machine load.
  ManagerVerdict(*m, p.leaf.get());
  ossl.Verdict(p.leaf.get());
  double mine = 0, theirs = 0;
  for (int round = 0; round < 5; ++round) {
    mine += SecondsPer(iterations, [&] {
      // Drops the computed trust, so that each iteration validates the chain again instead of
      // timing a remembered answer.
      m->StoreChanged();
      if (!ManagerVerdict(*m, p.leaf.get())) std::abort();
    });
    theirs += SecondsPer(iterations, [&] {
      if (!ossl.Verdict(p.leaf.get())) std::abort();
    });
  }
  // Both totals are sums of five per-round averages, so the ratio needs no division, while the
  // times do: a sum of 0.001 s prints as 200 us.
  std::printf("validation ratio=%.2f (manager %.1f us, X509_verify_cert %.1f us; verdicts agree %d/5; target <= 1.2)\n",
              mine / theirs, mine / 5 * 1e6, theirs / 5 * 1e6, agree);
}

// Seconds to add a CRL of `entries` entries and apply it to `certs` certificates of its issuer.
double CrlCost(const Pki& p, int entries, int certs, int repeats) {
  std::vector<test_pki::Revoked> revoked;
  // Serials run from 1000 upwards here and for the certificates below, so with no more
  // certificates than entries each certificate is revoked: 10 of 100, or 1,000 of 10,000.
  for (int s = 0; s < entries; ++s) revoked.push_back({1000 + s, p.now - 3600});
  test_pki::Crl crl = test_pki::MakeCrl(p.ca.get(), p.ca_key.get(), p.now - 3600, p.now + 7 * kDay, revoked);
  const std::string crl_der = test_pki::Der(crl.get());
  std::vector<std::string> ders;
  for (int s = 0; s < certs; ++s) {
    auto x = test_pki::MakeCert({.cn = "holder " + std::to_string(s), .not_before = p.now - kDay,
                                 .not_after = p.now + 30 * kDay, .serial = 1000 + s},
                                p.leaf_key.get(), p.ca.get(), p.ca_key.get());
    ders.push_back(test_pki::Der(x.get()));
  }
  test_pki::Crl root_crl = test_pki::MakeCrl(p.root.get(), p.root_key.get(), p.now - 3600, p.now + 7 * kDay, {});
  double total = 0;
  for (int r = 0; r < repeats; ++r) {
    CmConfig config;
    config.trust_level = 1;
    config.memory_limit = 0;
    config.entry_limit = 4096;
    // A new manager for each repeat, so that the timed CRL is always new to the store. The signing
    // above is done once, outside the loop, because it is slow and not what is measured.
    CrhCertManager m(config);
    auto root = CmCertFromDer(test_pki::Der(p.root.get()));
    root->trusted_root = true;
    m.AddCert(std::move(root));
    m.AddCert(CmCertFromDer(test_pki::Der(p.ca.get())));
    for (const std::string& d : ders) m.AddCert(CmCertFromDer(d));
    m.AddCrl(CmCrlFromDer(test_pki::Der(root_crl.get())));
    crh::SearchConstraints c;
    c.keys.push_back({crh::kKeySerial, std::string("\x03\xe8", 2), 0});  // serial 1000
    // Validates the root's CRL once, so that the timed part is the new CRL alone.
    m.Find(c, {}, [](const CmSearchOutcome&, const CmEntryList&) {});
    const auto start = Clock::now();
    // Decoding the DER is inside the timed part, as is the search that makes the new CRL take
    // effect.
    m.AddCrl(CmCrlFromDer(crl_der));
    bool revoked_seen = false;
    m.Find(c, {}, [&](const CmSearchOutcome& o, const CmEntryList&) { revoked_seen = o.state == kStateRevoked; });
    total += std::chrono::duration<double>(Clock::now() - start).count();
    // Checked after the clock has stopped; a run in which the CRL had no effect must not count as
    // a fast one.
    if (!revoked_seen) std::abort();
  }
  return total / repeats;
}

void CrlScaling() {
  Pki p;
  CrlCost(p, 100, 10, 2);  // warm
  // Dividing by the entry count makes the two sizes comparable: a cost that grows in step with the
  // entries gives a ratio near 1. The small case repeats more often because a single run of it is
  // short.
  const double small = CrlCost(p, 100, 10, 50) / 100;
  const double large = CrlCost(p, 10000, 1000, 5) / 10000;
  std::printf("crl scaling ratio=%.2f (%.2f us per entry at 10000, %.2f us at 100; target <= 2)\n",
              large / small, large * 1e6, small * 1e6);
}

}  // namespace
}  // namespace certkeeper

int main() {
  certkeeper::Validation();
  certkeeper::CrlScaling();
  return 0;
}
