// Map: helpers (times, names, keys) | records and config | store (add, replace, remove, lock) |
// trust level | searches (scheduler, candidates, climb) | path validation and CRLs | texts.
#include "cert/handler/cert_manager.h"

#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "cert/common/crh_time_text.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "cert/handler/request_table.h"
#include "platform/clock/clock.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {

namespace {

constexpr int64_t kDefaultWindow = 60;
constexpr int64_t kLatestWindowEnd = 3600;
constexpr int64_t kTrustedFor = 3600;
constexpr int64_t kCrlRemoveAfter = 14400;
constexpr int kMaxNestedRuns = 4;

bool AsnTime(const ASN1_TIME* t, int64_t* out) {
  if (t == nullptr) return false;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = crh::DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return true;
}

std::string NameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
std::unique_ptr<X509_NAME, NameFree> NameFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509_NAME, NameFree>(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

std::string Magnitude(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return {};
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string AsnString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string NameText(const X509_NAME* name) {
  char* text = nullptr;
  uint32_t length = 0;
  if (CkNameToText(name, &text, &length) != 0 || text == nullptr) return {};
  std::string out(text, length);
  CkFree(text, length + 1);
  return out;
}

// Fills the first %s, then the second, of a language format.
std::string FillTwo(const std::string& format, const std::string& a, const std::string& b) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += used == 0 ? a : used == 1 ? b : std::string();
      ++used;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void ClearTrust(crh::CertRecord& r) {
  r.trusted = false;
  r.trusted_until.reset();
  r.trusted_window_start.reset();
  r.trusted_window_end.reset();
  r.trust_computed.reset();
}

bool IsCa(X509* x) {
  // X509_check_ca: 1 for cA true; 3/4/5 for v1 self-signed or Netscape forms, which a non-root
  // issuer must not rely on.
  return X509_check_ca(x) == 1;
}

uint32_t KeyUsage(X509* x, bool* present) {
  *present = (X509_get_extension_flags(x) & EXFLAG_KUSAGE) != 0;
  return X509_get_key_usage(x);
}

bool MayIssue(CmCert* issuer) {
  if (issuer->trusted_root) return true;  // anchors of the tables, v1 roots included
  if (!IsCa(issuer->x509.get())) return false;
  bool ku = false;
  const uint32_t usage = KeyUsage(issuer->x509.get(), &ku);
  return !ku || (usage & KU_KEY_CERT_SIGN) != 0;
}

bool Validity(const X509* x, int64_t* start, int64_t* end) {
  return AsnTime(X509_get0_notBefore(x), start) && AsnTime(X509_get0_notAfter(x), end);
}

bool HasDnsName(const X509* x) {
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans) && !found; ++i) {
    found = sk_GENERAL_NAME_value(sans, i)->type == GEN_DNS;
  }
  GENERAL_NAMES_free(sans);
  return found;
}

// A critical extension of a type that path validation does not process, or an extension that does
// not decode (undecodable name constraints would otherwise be skipped), makes a certificate
// unusable in a path.
bool ExtensionsUsable(X509* x) {
  return (X509_get_extension_flags(x) & (EXFLAG_CRITICAL | EXFLAG_INVALID)) == 0;
}

// A certificate may carry a public key that OpenSSL cannot decode (an unknown algorithm is stored
// without complaint): such an issuer verifies nothing.
bool SignedBy(X509* x, const X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(x, key) == 1;
}

bool CrlSignedBy(X509_CRL* crl, const X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_CRL_verify(crl, key) == 1;
}

// Name constraints bind every certificate below the one that carries them; a self-issued
// certificate inside the path (a CA's key rollover) is exempt, as the path rules have it.
int CheckNameConstraints(const std::vector<CmCert*>& path, size_t i) {
  X509* x = path[i]->x509.get();
  const bool last = i + 1 == path.size();
  if (!last && (X509_get_extension_flags(x) & EXFLAG_SI) != 0) return kStateNone;
  for (size_t j = 0; j < i; ++j) {
    NAME_CONSTRAINTS* constraints = path[j]->name_constraints.get();
    if (constraints == nullptr) continue;
    int rc = NAME_CONSTRAINTS_check(x, constraints);
    // An end entity without a DNS alternative name is named by a host name in its common name.
    if (rc == X509_V_OK && last && !HasDnsName(x)) rc = NAME_CONSTRAINTS_check_CN(x, constraints);
    if (rc != X509_V_OK) return kStateNameConstraints;
  }
  return kStateNone;
}

}  // namespace

crh::KeyList CrhDistributionPointKeys(const X509* x) {
  crh::KeyList keys;
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    if (dp->reasons != nullptr || dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
      if (g->type != GEN_URI) continue;
      const std::string uri = AsnString(g->d.uniformResourceIdentifier);
      const size_t scheme = uri.find("://");
      std::string dn_der;
      if (scheme != std::string::npos && EqualNoCase(uri.substr(0, scheme), "ldap")) {
        const size_t slash = uri.find('/', scheme + 3);
        std::string path = slash == std::string::npos ? "" : uri.substr(slash + 1);
        path = path.substr(0, path.find('?'));
        std::string text;  // %xx escapes undone
        for (size_t k = 0; k < path.size(); ++k) {
          if (path[k] == '%' && k + 2 < path.size() && isxdigit(static_cast<unsigned char>(path[k + 1])) &&
              isxdigit(static_cast<unsigned char>(path[k + 2]))) {
            text += static_cast<char>(std::stoi(path.substr(k + 1, 2), nullptr, 16));
            k += 2;
          } else {
            text += path[k];
          }
        }
        X509_NAME* name = nullptr;
        if (!text.empty() && CkNameFromText(text.c_str(), &name) == 0 && name != nullptr) {
          dn_der = NameDer(name);
        }
        X509_NAME_free(name);
      }
      if (!dn_der.empty()) {
        keys.push_back({crh::kKeyDn, dn_der, 0});
      } else {
        keys.push_back({crh::kKeyUri, uri, 0});
      }
    }
  }
  CRL_DIST_POINTS_free(points);
  return keys;
}

uint32_t CrhReasonOfState(int state) {
  switch (state) {
    case 0: return 0;
    case 1: return 6;
    case 2: return 5;
    case 3: return 3;
    case 4: return 4;
    case 5:
    case 6: return 7;
    case 7: return 8;
    case 10: return 1;
    case 30: return 16;
    case 14: return 11;
    case 16: return 13;
    case 17: return 10;
    case 20: return 14;
    case 27: return 15;
    case 28: return 9;
    case 29: return 12;
    case 31: return 2;
    default: return 16;
  }
}

CmConfig CmNormaliseConfig(CmConfig c) {
  if (c.memory_limit >= 1 && c.memory_limit < 64) c.memory_limit = 64;
  if (c.negative_cache_time < 30) c.negative_cache_time = 30;
  if (c.crl_trust_time < 60) c.crl_trust_time = 60;
  return c;
}

// ---- Records ----------------------------------------------------------------------------------

std::unique_ptr<CmCert> CmCertFromRecord(crh::CertRecord record) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(record.der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(record.der.size()));
  if (x == nullptr) return nullptr;
  auto cert = std::make_unique<CmCert>();
  cert->x509.reset(x);
  cert->name_constraints.reset(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, nullptr, nullptr)));
  // Keep exactly the DER that was parsed (trailing bytes are not part of the certificate).
  record.der.resize(p - reinterpret_cast<const unsigned char*>(record.der.data()));
  cert->record = std::move(record);
  return cert;
}

std::unique_ptr<CmCert> CmCertFromDer(const std::string& der) {
  crh::CertRecord record;
  record.der = der;
  record.path_length = 0xFFFFFFFFu;
  return CmCertFromRecord(std::move(record));
}

std::unique_ptr<CmCrl> CmCrlFromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) return nullptr;
  auto crl = std::make_unique<CmCrl>();
  crl->crl.reset(c);
  crl->der.assign(der.data(), p - reinterpret_cast<const unsigned char*>(der.data()));
  return crl;
}

crh::KeyList CrhCertNames(const X509* x) {
  crh::KeyList names;
  X509_NAME* subject = X509_get_subject_name(x);
  names.push_back({crh::kKeyDn, NameDer(subject), 0});
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    switch (g->type) {
      case GEN_IPADD: names.push_back({crh::kKeyIp, AsnString(g->d.iPAddress), 0}); break;
      case GEN_DNS: names.push_back({crh::kKeyDns, AsnString(g->d.dNSName), 0}); break;
      case GEN_URI:
        names.push_back({crh::kKeyUri, AsnString(g->d.uniformResourceIdentifier), 0});
        break;
      case GEN_EMAIL: names.push_back({crh::kKeyEmail, AsnString(g->d.rfc822Name), 0}); break;
      case GEN_RID: {
        char text[128];
        OBJ_obj2txt(text, sizeof text, g->d.registeredID, 1);
        names.push_back({crh::kKeyOid, text, 0});
        break;
      }
      default: break;
    }
  }
  GENERAL_NAMES_free(sans);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, i)) >= 0;) {
    names.push_back({crh::kKeyEmail, AsnString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))), 0});
  }
  const std::string serial = Magnitude(X509_get0_serialNumber(x));
  names.push_back({crh::kKeySerial, serial, 0});
  uint8_t hash[CK_PUBLIC_KEY_HASH_LENGTH];
  if (CkPublicKeyHash(X509_get0_pubkey(x), hash) == 0) {
    names.push_back({crh::kKeyPublicKeyHash, std::string(reinterpret_cast<char*>(hash), sizeof hash), 0});
  }
  // Serial number and issuer name together: SHA-1 over the serial's magnitude and the issuer's DER.
  const std::string both = serial + NameDer(X509_get_issuer_name(x));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(both.data()), both.size(), digest);
  names.push_back({crh::kKeySerialIssuerHash, std::string(reinterpret_cast<char*>(digest), sizeof digest), 0});
  return names;
}

std::string CrhSerialDecimal(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) return "0";
  char* dec = BN_bn2dec(bn);
  std::string out = dec != nullptr ? dec : "0";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::string CrhSerialText(const CmCert& cert) {
  return "serial number " + CrhSerialDecimal(cert.x509.get());
}

std::string CrhKeyListText(const crh::SearchConstraints& constraints, size_t size) {
  std::string out;
  for (const crh::SearchKey& key : constraints.keys) {
    switch (key.kind) {
      case crh::kKeyDnDer2:
      case crh::kKeyDn: {
        auto name = NameFromDer(key.data);
        out += "DN = [" + (name ? NameText(name.get()) : std::string()) + "] ";
        break;
      }
      case crh::kKeyIp: {
        out += "IP = [";
        for (size_t i = 0; i < key.data.size(); ++i) {
          if (i > 0) out += '.';
          out += std::to_string(static_cast<uint8_t>(key.data[i]));
        }
        out += "] ";
        break;
      }
      case crh::kKeyDns: out += "DNS = [" + key.data + "] "; break;
      case crh::kKeyUri: out += "URI = [" + key.data + "] "; break;
      case crh::kKeyEmail: out += "e-mail = [" + key.data + "] "; break;
      case crh::kKeyOid: out += "RID = [" + key.data + "] "; break;
      case crh::kKeyPublicKeyHash: out += "Public key = [...] "; break;
      default: break;
    }
    if (out.size() >= size) break;
  }
  if (size > 0 && out.size() > size - 1) out.resize(size - 1);
  return out;
}

// ---- Searches -----------------------------------------------------------------------------------

struct CrhCertManager::Search {
  uint64_t id = 0;
  int runs = 0;
  bool suspended = false;
  std::set<std::string> asked;  // LDAP keys this search asked already
  crh::SearchConstraints constraints;
  crh::ValidityWindow validity;  // travels with the search; not used to pick certificates
  CmSearchCallback callback;
  int64_t win_start = 0;
  int64_t win_end = 0;
  bool has_anchors = false;
  std::set<const CmCert*> anchors;
  int state = kStateNone;       // first failure
  const CmCert* failed_cert = nullptr;
  uint32_t fail_status = kCmConstraintFailed;
  void Fail(int s, const CmCert* cert, uint32_t status = kCmConstraintFailed) {
    if (state != kStateNone || s == kStateNone) return;
    state = s;
    failed_cert = cert;
    fail_status = status;
  }
};

// ---- Store --------------------------------------------------------------------------------------

CrhCertManager::CrhCertManager(const CmConfig& config, std::function<int64_t()> now)
    : config_(CmNormaliseConfig(config)), now_(std::move(now)) {
  if (!now_) now_ = [] { return platform::CurrentClock()->NowUnixMicros() / 1000000; };
  ldap_online_ = config_.ldap_enabled;
  if (config_.ldap_enabled) ldap_ = std::make_unique<CrhLdapClient>(config_.ldap);
}

CrhCertManager::~CrhCertManager() {
  ldap_.reset();  // no LDAP answer reaches a manager that is going away
  TheEventLoop().CancelTimeouts(&CrhCertManager::DeferredRun, this);
  // Searches still queued or waiting for the directory end now, so that no caller waits for ever.
  std::vector<std::unique_ptr<Search>> open;
  for (auto& s : queue_) open.push_back(std::move(s));
  queue_.clear();
  for (auto& [id, s] : waiting_) open.push_back(std::move(s));
  waiting_.clear();
  CmSearchOutcome outcome;
  outcome.status = kCmNotConfigured;
  outcome.state = kStateSearchFailed;
  for (auto& s : open) {
    if (s->callback) s->callback(outcome, {});
  }
}

void CrhCertManager::StoreChanged() {
  store_changed_ = now_();
  ++generation_;
}

const CmEntry* CrhCertManager::EntryOf(const CmCert* cert) const {
  auto it = by_cert_.find(cert);
  return it != by_cert_.end() ? it->second : nullptr;
}

bool CrhCertManager::MakeRoom(size_t bytes) {
  // Unlocked entries (lock time passed) go first, oldest first, until the newcomer fits.
  const int64_t now = now_();
  auto full = [&] {
    return entries_.size() >= config_.entry_limit ||
           (config_.memory_limit != 0 && bytes_ + bytes > config_.memory_limit);
  };
  for (auto it = entries_.begin(); full() && it != entries_.end();) {
    CmEntry* e = it->second.get();
    ++it;
    if (e->lock_time == -1 || e->lock_time > now) continue;
    Erase(e);
  }
  return !full();
}

uint32_t CrhCertManager::Insert(std::unique_ptr<CmEntry> entry) {
  const std::string& der = entry->kind == 0 ? entry->cert->record.der : entry->crl->der;
  if (!MakeRoom(der.size())) return kCmNoFreeEntry;
  bytes_ += der.size();
  entry->order = next_order_++;
  CmEntry* e = entry.get();
  if (e->kind == 0) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    uint64_t index = 0;
    memcpy(&index, digest, sizeof index);
    by_hash_[index] = e;
    by_cert_[e->cert.get()] = e;
    by_serial_.emplace(Magnitude(X509_get0_serialNumber(e->cert->x509.get())), e);
  } else {
    crls_by_issuer_.emplace(X509_NAME_hash_ex(X509_CRL_get_issuer(e->crl->crl.get()), nullptr, nullptr, nullptr), e);
  }
  entries_.emplace(e->order, std::move(entry));
  return kCmOk;
}

void CrhCertManager::Erase(const CmEntry* e) {
  auto it = entries_.find(e->order);
  if (it == entries_.end()) return;
  if (e->kind == 0) {
    const std::string& der = e->cert->record.der;
    bytes_ -= der.size();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    uint64_t index = 0;
    memcpy(&index, digest, sizeof index);
    by_hash_.erase(index);
    by_cert_.erase(e->cert.get());
    auto range = by_serial_.equal_range(Magnitude(X509_get0_serialNumber(e->cert->x509.get())));
    for (auto s = range.first; s != range.second; ++s) {
      if (s->second == e) {
        by_serial_.erase(s);
        break;
      }
    }
  } else {
    bytes_ -= e->crl->der.size();
    auto range = crls_by_issuer_.equal_range(
        X509_NAME_hash_ex(X509_CRL_get_issuer(e->crl->crl.get()), nullptr, nullptr, nullptr));
    for (auto s = range.first; s != range.second; ++s) {
      if (s->second == e) {
        crls_by_issuer_.erase(s);
        break;
      }
    }
  }
  entries_.erase(it);
}

uint32_t CrhCertManager::AddCert(std::unique_ptr<CmCert> cert, CmCert** added) {
  if (added != nullptr) *added = nullptr;
  if (!cert || !cert->x509) return kCmMissingArgument;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cert->record.der.data()), cert->record.der.size(), digest);
  uint64_t index = 0;
  memcpy(&index, digest, sizeof index);
  if (by_hash_.count(index) != 0) return kCmAlreadyPresent;
  // Level 3 keeps both the computed trust and the fetch time a certificate came with.
  if (config_.trust_level <= 2) {
    ClearTrust(cert->record);
    cert->fetched = now_();
  }
  // Its issuer's CRLs were applied only to the certificates held at the time: they are applied to
  // a newcomer at its first validation, however long the issuer's last check still holds.
  cert->recheck = true;
  auto entry = std::make_unique<CmEntry>();
  entry->kind = 0;
  entry->names = CrhCertNames(cert->x509.get());
  CmCert* raw = cert.get();
  entry->cert = std::move(cert);
  const uint32_t status = Insert(std::move(entry));
  if (status == kCmOk && added != nullptr) *added = raw;
  return status;
}

uint32_t CrhCertManager::AddApiCert(std::unique_ptr<CmCert> cert, CmCert** added) {
  if (!cert) return kCmMissingArgument;
  // A client's word about trust is not believed at any level: the manager computes it.
  ClearTrust(cert->record);
  cert->record.path_length = 0xFFFFFFFFu;
  cert->trusted_root = false;
  return AddCertReplacing(std::move(cert), added);
}

uint32_t CrhCertManager::AddCertReplacing(std::unique_ptr<CmCert> cert, CmCert** added) {
  if (added != nullptr) *added = nullptr;
  if (!cert || !cert->x509) return kCmMissingArgument;
  X509* n = cert->x509.get();
  int64_t n_start = 0, n_end = 0;
  const bool n_times = Validity(n, &n_start, &n_end);
  std::vector<const CmEntry*> older;
  bool held_newer = false;
  for (const auto& [order, e] : entries_) {
    if (e->kind != 0) continue;
    X509* x = e->cert->x509.get();
    if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_issuer_name(n)) != 0 ||
        X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(n)) != 0) {
      continue;
    }
    int64_t e_start = 0, e_end = 0;
    int cmp = 0;
    if (n_times && Validity(x, &e_start, &e_end)) {
      if (n_start != e_start) {
        cmp = n_start > e_start ? 1 : 2;
      } else {
        const int s = ASN1_INTEGER_cmp(X509_get0_serialNumber(n), X509_get0_serialNumber(x));
        cmp = s > 0 ? 1 : s < 0 ? 2 : 0;
      }
    }
    if (cmp == 1) older.push_back(e.get());
    if (cmp == 2) held_newer = true;
  }
  if (held_newer) return kCmAlreadyPresent;
  if (!older.empty()) {
    // Only a newcomer that its issuer (held in the store) signed may evict; never a locked anchor.
    bool verified = false;
    const std::string issuer = NameDer(X509_get_issuer_name(n));
    for (CmEntry* i : LookUp({crh::kKeyDn, issuer, 0}, 0)) {
      if (i->cert.get() == nullptr) continue;
      if (SignedBy(n, i->cert->x509.get())) {
        verified = true;
        break;
      }
    }
    if (verified) {
      for (const CmEntry* e : older) {
        if (e->cert->trusted_root && e->lock_time == -1) continue;
        Erase(e);
      }
    }
  }
  return AddCert(std::move(cert), added);
}

uint32_t CrhCertManager::AddCrl(std::unique_ptr<CmCrl> crl) {
  if (!crl || !crl->crl) return kCmMissingArgument;
  for (CmEntry* e : CrlsOf(X509_CRL_get_issuer(crl->crl.get()))) {
    if (e->crl->der == crl->der) return kCmAlreadyPresent;
  }
  // A CRL carried over a reload keeps the time it was obtained: a reload obtains nothing.
  if (crl->fetched == 0) crl->fetched = now_();
  auto entry = std::make_unique<CmEntry>();
  entry->kind = 1;
  entry->names.push_back({crh::kKeyDn, NameDer(X509_CRL_get_issuer(crl->crl.get())), 0});
  entry->crl = std::move(crl);
  const uint32_t status = Insert(std::move(entry));
  if (status == kCmOk) ++generation_;  // every issuer's CRL check is made again with it
  return status;
}

int CrhCertManager::RemoveByKey(const std::string& blob,
                                const std::function<void(const CmCert&)>& on_remove) {
  // Imported as enrolment imports it: a PKCS#1 key is converted first.
  EVP_PKEY* key = CrhImportRequestKey(blob);
  if (key == nullptr) return 0;
  uint8_t* wanted = nullptr;
  uint32_t wanted_length = 0;
  const int32_t rc = CkPublicKeyExport(key, &wanted, &wanted_length);
  EVP_PKEY_free(key);
  if (rc != 0) return 0;
  int removed = 0;
  for (auto& [order, e] : entries_) {
    if (e->kind != 0) continue;
    uint8_t* have = nullptr;
    uint32_t have_length = 0;
    if (CkPublicKeyExport(X509_get0_pubkey(e->cert->x509.get()), &have, &have_length) != 0) continue;
    const bool same = have_length == wanted_length && memcmp(have, wanted, have_length) == 0;
    CkFree(have, have_length);
    if (!same) continue;
    if (on_remove) on_remove(*e->cert);
    Erase(e.get());
    removed = 1;
    break;
  }
  CkFree(wanted, wanted_length);
  return removed;
}

bool CrhCertManager::SetLock(const CmCert* cert, int keep) {
  const CmEntry* e = EntryOf(cert);
  if (e == nullptr) return false;
  const_cast<CmEntry*>(e)->lock_time = keep != 0 ? -1 : 0;
  return true;
}

std::vector<const CmCert*> CrhCertManager::Certificates() const {
  std::vector<const CmCert*> out;
  for (const auto& [order, e] : entries_) {
    if (e->kind == 0) out.push_back(e->cert.get());
  }
  return out;
}

std::vector<const CmCrl*> CrhCertManager::Crls() const {
  std::vector<const CmCrl*> out;
  for (const auto& [order, e] : entries_) {
    if (e->kind == 1) out.push_back(e->crl.get());
  }
  return out;
}

std::vector<CmEntry*> CrhCertManager::LookUp(const crh::SearchKey& key, int kind) {
  std::vector<CmEntry*> out;
  if (kind == 1) {
    if (key.kind != crh::kKeyDn && key.kind != crh::kKeyDnDer2) return out;
    auto name = NameFromDer(key.data);
    return name ? CrlsOf(name.get()) : out;
  }
  if (key.kind == crh::kKeySerial) {
    auto range = by_serial_.equal_range(key.data);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end(), [](CmEntry* a, CmEntry* b) { return a->order < b->order; });
    return out;
  }
  std::unique_ptr<X509_NAME, NameFree> name;
  if (key.kind == crh::kKeyDn || key.kind == crh::kKeyDnDer2) {
    name = NameFromDer(key.data);
    if (!name) return out;
  }
  for (auto& [order, e] : entries_) {
    if (e->kind != 0) continue;
    if (name) {
      if (X509_NAME_cmp(X509_get_subject_name(e->cert->x509.get()), name.get()) == 0) {
        out.push_back(e.get());
      }
      continue;
    }
    for (const crh::SearchKey& have : e->names) {
      if (have.kind != key.kind) continue;
      const bool match = key.kind == crh::kKeyDns || key.kind == crh::kKeyEmail
                             ? EqualNoCase(have.data, key.data)
                             : have.data == key.data;
      if (match) {
        out.push_back(e.get());
        break;
      }
    }
  }
  return out;
}

std::vector<CmEntry*> CrhCertManager::CrlsOf(const X509_NAME* issuer) {
  std::vector<CmEntry*> out;
  auto range = crls_by_issuer_.equal_range(X509_NAME_hash_ex(issuer, nullptr, nullptr, nullptr));
  for (auto it = range.first; it != range.second; ++it) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(it->second->crl->crl.get()), issuer) == 0) {
      out.push_back(it->second);
    }
  }
  std::sort(out.begin(), out.end(), [](CmEntry* a, CmEntry* b) { return a->order < b->order; });
  return out;
}

// ---- Trust level ----------------------------------------------------------------------------------

int CrhCertManager::TrustCrlMode() const {
  switch (config_.trust_level) {
    case 0: return ldap_online_ ? 1 : 0;
    case 1: return 1;
    default: return 2;
  }
}

bool CrhCertManager::TrustReportLdap(bool succeeded) {
  const bool was = ldap_online_;
  if (was && !succeeded) {
    ldap_online_ = false;
    switch (config_.trust_level) {
      case 0: CrhReportEvent(1); break;
      case 1: CrhReportEvent(2); break;
      case 2:
      case 3: CrhReportEvent(3); break;
      default: CrhReportEvent(44, {"L133"}); break;
    }
  } else if (!was && succeeded) {
    ldap_online_ = true;
    CrhReportEvent(0);
  }
  return was;
}

// ---- Scheduler ------------------------------------------------------------------------------------

void CrhCertManager::Find(const crh::SearchConstraints& constraints,
                          const crh::ValidityWindow& validity, CmSearchCallback callback) {
  auto search = std::make_unique<Search>();
  search->constraints = constraints;
  search->validity = validity;
  search->callback = std::move(callback);
  Enqueue(std::move(search));
}

void CrhCertManager::FindPath(const crh::SearchConstraints& ca,
                              const crh::SearchConstraints& end_entity,
                              const crh::ValidityWindow& validity, CmSearchCallback callback) {
  auto second = std::make_shared<Search>();
  second->constraints = end_entity;
  second->validity = validity;
  second->callback = std::move(callback);
  Find(ca, validity, [this, second](const CmSearchOutcome& outcome, const CmEntryList& entries) {
    if (outcome.status != kCmOk) {
      second->callback(outcome, {});
      return;
    }
    auto search = std::make_unique<Search>(std::move(*second));
    search->has_anchors = true;
    for (const CmEntry* e : entries) {
      if (e->kind == 0) search->anchors.insert(e->cert.get());
    }
    Enqueue(std::move(search));
  });
}

void CrhCertManager::Enqueue(std::unique_ptr<Search> search) {
  queue_.push_back(std::move(search));
  RunScheduler();
}

void CrhCertManager::DeferredRun(void* self) { static_cast<CrhCertManager*>(self)->RunScheduler(); }

void CrhCertManager::RunScheduler() {
  if (queue_.empty()) return;
  if (nested_runs_ >= kMaxNestedRuns) {
    TheEventLoop().RegisterTimeout(0, 0, &CrhCertManager::DeferredRun, this);
    return;
  }
  ++nested_runs_;
  while (!queue_.empty()) {
    std::unique_ptr<Search> search = std::move(queue_.front());
    queue_.pop_front();
    if (search->id == 0) search->id = next_search_id_++;
    Search* const outer = current_;
    current_ = search.get();
    RunSearch(*search);
    current_ = outer;
    if (search->suspended) {
      const uint64_t id = search->id;
      if (resumable_.erase(id) != 0) {
        queue_.push_back(std::move(search));
      } else {
        waiting_[id] = std::move(search);
      }
    }
  }
  --nested_runs_;
}

int CrhCertManager::CheckCandidate(const Search& search, CmCert* cert, bool first) const {
  if (cert->record.revoked && !cert->trusted_root) return kStateRevoked;
  int64_t start = 0, end = 0;
  if (!Validity(cert->x509.get(), &start, &end)) return kStateValidityUnreadable;
  if (!(start < search.win_start && end > search.win_end)) {
    return start >= search.win_start ? kStateNotYetValid : kStateNoLongerValid;
  }
  if (first) {
    X509* x = cert->x509.get();
    if (search.constraints.key_type != 0) {
      // A key that OpenSSL cannot read is of no type that can be asked for.
      const EVP_PKEY* key = X509_get0_pubkey(x);
      if (key == nullptr || static_cast<uint32_t>(EVP_PKEY_get_base_id(key)) != search.constraints.key_type) {
        return kStateKeyTypeMismatch;
      }
    }
    bool ku = false;
    const uint32_t usage = KeyUsage(x, &ku);
    if (search.constraints.key_usage != 0 && ku && (usage & search.constraints.key_usage) == 0) {
      return kStateKeyUsageMismatch;
    }
  }
  return kStateNone;
}

void CrhCertManager::RunSearch(Search& search) {
  const int64_t now = now_();
  const crh::SearchConstraints& c = search.constraints;
  search.suspended = false;
  search.state = kStateNone;
  search.failed_cert = nullptr;
  search.fail_status = kCmConstraintFailed;
  search.win_start = c.not_before && *c.not_before > now ? *c.not_before : now;
  search.win_end = c.not_after ? *c.not_after : now + kDefaultWindow;
  search.win_end = std::min(search.win_end, now + kLatestWindowEnd);
  CmSearchOutcome outcome;
  CmEntryList accepted;
  auto finish = [&] {
    if (outcome.status != kCmOk) outcome.state_text = StateText(outcome.state, search.failed_cert, nullptr);
    search.callback(outcome, accepted);
  };
  // A search resumed more often than the run limit allows ends here.
  if (++search.runs > static_cast<int>(config_.search_run_limit) + 1) {
    outcome.status = kCmRunLimit;
    outcome.state = kStateSearchFailed;
    finish();
    return;
  }
  // A window that ended already, and a rule the manager does not know, fail this search alone.
  if (search.win_end < now || (c.rule != 0 && c.rule != 1)) {
    outcome.status = kCmMissingArgument;
    outcome.state = kStateSearchFailed;
    finish();
    return;
  }
  std::vector<CmEntry*> candidates;
  for (size_t k = 0; k < c.keys.size(); ++k) {
    std::vector<CmEntry*> found = LookUp(c.keys[k], 0);
    if (found.empty() && (c.keys[k].kind == crh::kKeyDn || c.keys[k].kind == crh::kKeyDnDer2) &&
        MaybeLdap(c.keys[k].data, false)) {
      return;  // suspended until the directory answers
    }
    if (c.rule == 1) {
      for (CmEntry* e : found) {
        if (std::find(candidates.begin(), candidates.end(), e) == candidates.end()) candidates.push_back(e);
      }
    } else if (k == 0) {
      candidates = found;
    } else {
      std::vector<CmEntry*> kept;
      for (CmEntry* e : candidates) {
        if (std::find(found.begin(), found.end(), e) != found.end()) kept.push_back(e);
      }
      candidates.swap(kept);
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](CmEntry* a, CmEntry* b) { return a->order < b->order; });
  if (candidates.empty()) {
    outcome.status = kCmNotFound;
    outcome.state = kStateNotFound;
    finish();
    return;
  }
  for (CmEntry* e : candidates) {
    CmCert* cert = e->cert.get();
    const int state = CheckCandidate(search, cert, true);
    if (state != kStateNone) {
      cert->last_state = state;
      search.Fail(state, cert);
      continue;
    }
    std::vector<CmCert*> path{cert};
    int path_state = kStateNone;
    if (Climb(search, path, 1, &path_state)) {
      accepted.push_back(e);
      if (!c.group_mode) break;
    }
    if (search.suspended) return;
  }
  if (accepted.empty()) {
    outcome.status = search.state == kStateNone ? kCmConstraintFailed : search.fail_status;
    outcome.state = search.state == kStateNone ? kStateSearchFailed : search.state;
  }
  finish();
}

bool CrhCertManager::Climb(Search& search, std::vector<CmCert*>& path, int depth, int* state) {
  CmCert* top = path.back();
  if (top->trusted_root) {
    if (search.has_anchors) {
      bool anchored = false;
      for (CmCert* p : path) anchored = anchored || search.anchors.count(p) != 0;
      if (!anchored) {
        search.Fail(kStateSearchFailed, path.front());
        return false;
      }
    }
    std::vector<CmCert*> down(path.rbegin(), path.rend());
    uint32_t status = kCmConstraintFailed;
    const CmCert* failed = nullptr;
    const int s = ValidatePath(down, search.win_start, search.win_end, &status, &failed);
    if (s == kStateNone) return true;
    search.Fail(s, failed != nullptr ? failed : path.front(), status);
    *state = s;
    return false;
  }
  // Levels are counted unsigned, so a limit of -1 sets none.
  if (static_cast<uint32_t>(depth) >= config_.max_path_length ||
      static_cast<uint32_t>(depth) > search.constraints.max_path_length) {
    search.Fail(kStatePathTooLong, path.front());
    return false;
  }
  const std::string issuer = NameDer(X509_get_issuer_name(top->x509.get()));
  std::vector<CmEntry*> issuers = LookUp({crh::kKeyDn, issuer, 0}, 0);
  if (issuers.empty() && MaybeLdap(issuer, false)) return false;
  bool any = false;
  for (CmEntry* e : issuers) {
    CmCert* i = e->cert.get();
    if (std::find(path.begin(), path.end(), i) != path.end()) continue;
    const int s = CheckCandidate(search, i, false);
    if (s != kStateNone) {
      i->last_state = s;
      search.Fail(s, i);
      continue;
    }
    any = true;
    path.push_back(i);
    if (Climb(search, path, depth + 1, state)) return true;
    path.pop_back();
    if (search.suspended) return false;
  }
  if (!any) search.Fail(kStateSearchFailed, top);
  return false;
}

// ---- LDAP ------------------------------------------------------------------------------------------

bool CrhCertManager::MaybeLdap(const std::string& dn_der, bool crl) {
  if (!ldap_ || current_ == nullptr || dn_der.empty()) return false;
  const int64_t now = now_();
  const std::string key = (crl ? "L" : "C") + dn_der;
  if (current_->asked.count(key) != 0 || ldap_blocked_until_ > now) return false;
  auto negative = negative_.find(key);
  if (negative != negative_.end() && now - negative->second < config_.negative_cache_time) return false;
  auto name = NameFromDer(dn_der);
  if (!name) return false;
  const std::string text = NameText(name.get());
  current_->asked.insert(key);
  current_->suspended = true;
  CrhReportEvent(crl ? 15 : 14, {text});
  const uint64_t id = current_->id;
  ldap_->Search(text, crl, [this, id, key, crl](const std::vector<std::string>& values,
                                                const CrhLdapOutcome& outcome) {
    LdapDone(id, key, crl, values, outcome);
  });
  return true;
}

void CrhCertManager::LdapDone(uint64_t search_id, const std::string& key, bool crl,
                              const std::vector<std::string>& values, const CrhLdapOutcome& outcome) {
  const int64_t now = now_();
  for (const std::string& value : values) {
    if (crl) {
      auto c = CmCrlFromDer(value);
      if (!c) continue;
      X509_NAME* issuer = X509_NAME_dup(X509_CRL_get_issuer(c->crl.get()));
      std::string number = "0";
      auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(c->crl.get(), NID_crl_number, nullptr, nullptr));
      if (n != nullptr) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(n, nullptr);
        char* dec = bn != nullptr ? BN_bn2dec(bn) : nullptr;
        if (dec != nullptr) number = dec;
        OPENSSL_free(dec);
        BN_free(bn);
        ASN1_INTEGER_free(n);
      }
      if (AddCrl(std::move(c)) == kCmOk) CrhReportEvent(17, {number});
      for (CmEntry* e : CrlsOf(issuer)) e->crl->fetched = now;
      X509_NAME_free(issuer);
    } else {
      auto cert = CmCertFromDer(value);
      if (!cert) continue;
      CrhReportEvent(16, {CrhSerialText(*cert)});
      const std::string der = cert->record.der;
      if (AddCert(std::move(cert)) == kCmAlreadyPresent) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
        uint64_t index = 0;
        memcpy(&index, digest, sizeof index);
        auto it = by_hash_.find(index);
        if (it != by_hash_.end()) {
          it->second->cert->fetched = now;
          ClearTrust(it->second->cert->record);
        }
      }
    }
  }
  // Entries without the asked attributes count as nothing found.
  if (!values.empty() && outcome.result == 0) {
    TrustReportLdap(true);
  } else {
    if (negative_.size() >= config_.negative_cache_size) {
      auto oldest = negative_.begin();
      for (auto it = negative_.begin(); it != negative_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      negative_.erase(oldest);
    }
    negative_[key] = now;
    if ((outcome.result & kLdapConnectionFailure) != 0) {
      ldap_blocked_until_ = now + config_.negative_cache_time;
      const std::string reason = CrhLanguageText(2, static_cast<int>(std::min<uint32_t>(outcome.result & ~kLdapConnectionFailure, 8)));
      CrhReportEvent(config_.trust_level != 0 && ldap_online_ ? 12 : 13, {reason});
      TrustReportLdap(false);
    } else if (outcome.result != 0) {
      const std::string text = outcome.result < 81 ? CrhLanguageText(9, static_cast<int>(outcome.result)) : std::string();
      CrhReportEvent(18, {text, outcome.error_text});
    } else {
      CrhReportEvent(19);
    }
  }
  Resume(search_id);
}

void CrhCertManager::Resume(uint64_t search_id) {
  auto it = waiting_.find(search_id);
  if (it == waiting_.end()) {
    resumable_.insert(search_id);  // still running: the scheduler requeues it when it stops
    return;
  }
  std::unique_ptr<Search> search = std::move(it->second);
  waiting_.erase(it);
  Enqueue(std::move(search));
}

// ---- Path validation --------------------------------------------------------------------------------

int CrhCertManager::ValidatePath(std::vector<CmCert*>& path, int64_t win_start, int64_t win_end,
                                 uint32_t* status, const CmCert** failed) {
  const int64_t now = now_();
  for (int restarts = 0; restarts <= static_cast<int>(path.size()) * 2 + 2; ++restarts) {
    bool restart = false;
    int64_t counter = config_.max_path_length;
    for (size_t i = 0; i < path.size() && !restart; ++i) {
      CmCert* c = path[i];
      *failed = c;
      if (i == 0 && !c->trusted_root) return kStateSearchFailed;
      if (counter < 0) return c->last_state = kStatePathTooLong;
      if (c->record.revoked && !c->trusted_root) return c->last_state = kStateRevoked;
      if (i + 1 < path.size() && c->revocation_check &&
          (path[i + 1]->recheck || c->crl_valid_until <= now || c->crl_generation != generation_)) {
        CmCert* next = path[i + 1];
        c->served_as_issuer = true;
        const int s = CheckCrls(c, next, status);
        if (current_ != nullptr && current_->suspended) return kStateSearchFailed;
        if (s != kStateNone) {
          next->recheck = true;
          if (next->last_state == kStateNone || next->last_state == kStateRevocationUnchecked) {
            next->last_state = kStateRevocationUnchecked;
          }
          *failed = next;
          return s;
        }
        next->recheck = false;
        restart = true;
        break;
      }
      int64_t start = 0, end = 0;
      if (!Validity(c->x509.get(), &start, &end)) return c->last_state = kStateValidityUnreadable;
      int64_t w_start = start, w_end = end;
      if (i > 0) {
        w_start = std::max(start, win_start);
        w_end = std::min(end, win_end);
        if (w_start > w_end) return c->last_state = kStateNoLongerValid;
      }
      if (c->revocation_check && c->crl_valid_until > 0) w_end = std::min(w_end, c->crl_valid_until);
      if (!c->trusted_root) {
        CmCert* above = path[i - 1];
        if (!ExtensionsUsable(c->x509.get())) return c->last_state = kStateCriticalExtension;
        const int names = CheckNameConstraints(path, i);
        if (names != kStateNone) return c->last_state = names;
        if (!MayIssue(above) || !SignedBy(c->x509.get(), above->x509.get())) {
          return c->last_state = kStateBadSignature;
        }
        c->last_state = kStateNone;
      }
      crh::CertRecord& r = c->record;
      if (!r.trusted_until || *r.trusted_until < win_start || !r.trusted_window_start) {
        r.trusted_window_start = w_start;
        r.trusted_window_end = w_end;
      } else {
        r.trusted_window_start = std::min(*r.trusted_window_start, w_start);
        r.trusted_window_end = std::max(r.trusted_window_end.value_or(w_end), w_end);
      }
      r.trusted = true;
      r.trusted_until = now + kTrustedFor;
      r.trust_computed = now;
      const long bc = X509_get_pathlen(c->x509.get());
      if (bc >= 0 && bc + 1 < counter) counter = bc + 1;
      if (r.path_length != 0xFFFFFFFFu && static_cast<int64_t>(r.path_length) < counter) {
        counter = r.path_length;
      }
      --counter;
    }
    if (!restart) {
      *failed = nullptr;
      return kStateNone;
    }
    if (current_ != nullptr && current_->suspended) return kStateSearchFailed;
  }
  return kStateSearchFailed;  // a validation that keeps restarting is refused
}

int CrhCertManager::CheckCrls(CmCert* issuer, CmCert* subject, uint32_t* status) {
  const int64_t now = now_();
  std::vector<CmEntry*> crls = CrlsOf(X509_get_subject_name(issuer->x509.get()));
  const std::string issuer_der = NameDer(X509_get_subject_name(issuer->x509.get()));
  if (crls.empty()) {
    // The following certificate's distribution points, in order: held, else from the directory.
    for (const crh::SearchKey& key : CrhDistributionPointKeys(subject->x509.get())) {
      if (key.kind != crh::kKeyDn) continue;
      auto name = NameFromDer(key.data);
      if (!name) continue;
      crls = CrlsOf(name.get());
      if (!crls.empty()) break;
      if (MaybeLdap(key.data, true)) return kStateNone;
    }
  }
  if (crls.empty() && MaybeLdap(issuer_der, true)) return kStateNone;
  if (crls.empty()) {
    issuer->last_state = kStateNoCrl;
    subject->last_state = kStateRevocationUnchecked;
    *status = kCmNotFound;
    return kStateNoCrl;
  }
  // Freshness: reported; without a directory to ask, stale CRLs are used rather than none.
  bool stale = false;
  const CmCrl* latest = nullptr;
  int64_t latest_next = 0;
  for (CmEntry* e : crls) {
    if (e->crl->fetched + static_cast<int64_t>(config_.crl_trust_time) < now) stale = true;
    int64_t next = 0;
    if (AsnTime(X509_CRL_get0_nextUpdate(e->crl->crl.get()), &next) && (!latest || next > latest_next)) {
      latest = e->crl.get();
      latest_next = next;
    }
  }
  if (latest != nullptr && now > latest_next && now > latest->fetched + 30) {
    CrhReportEvent(10);
    stale = true;
  } else if (stale && config_.ldap_enabled && config_.trust_level > 1) {
    CrhReportEvent(11);
  }
  // A stale set is asked of the directory when it can be; else the stale CRLs are used.
  if (stale && MaybeLdap(issuer_der, true)) return kStateNone;
  *status = kCmConstraintFailed;
  return ApplyCrls(issuer, std::move(crls), subject);
}

int CrhCertManager::ApplyCrls(CmCert* issuer, std::vector<CmEntry*> crls, CmCert* subject) {
  const int64_t now = now_();
  const int mode = TrustCrlMode();
  X509* ix = issuer->x509.get();
  bool ku = false;
  const uint32_t usage = KeyUsage(ix, &ku);
  int first_failure = kStateNone;
  CmEntry* used = nullptr;
  int64_t used_this = 0;
  std::vector<CmEntry*> usable;
  for (CmEntry* e : crls) {
    X509_CRL* crl = e->crl->crl.get();
    int64_t this_update = 0;
    if (!AsnTime(X509_CRL_get0_lastUpdate(crl), &this_update) || this_update > now) {
      e->crl->last_state = kStateCrlInFuture;
      if (first_failure == kStateNone) first_failure = kStateCrlInFuture;
      continue;
    }
    if ((ku && (usage & KU_CRL_SIGN) == 0) || !CrlSignedBy(crl, ix)) {
      e->crl->last_state = kStateCrlBadSignature;
      e->crl->signature_checked = false;
      if (first_failure == kStateNone) first_failure = kStateCrlBadSignature;
      continue;
    }
    e->crl->signature_checked = true;
    usable.push_back(e);
    if (used == nullptr || this_update > used_this) {
      used = e;
      used_this = this_update;
    }
  }
  if (used == nullptr) {
    subject->last_state = first_failure;
    return first_failure;
  }
  for (CmEntry* e : usable) {
    if (e == used) continue;
    int64_t next = 0;
    if (AsnTime(X509_CRL_get0_nextUpdate(e->crl->crl.get()), &next) && next < now) {
      e->crl->last_state = kStateCrlExpired;
      if (crls.size() >= 3 && next + kCrlRemoveAfter < now) Erase(e);
    }
  }
  CmCrl* crl = used->crl.get();
  if (mode == 2 && crl->fetched + static_cast<int64_t>(config_.crl_trust_time) < now) {
    crl->last_state = kStateCrlTooOld;
    return kStateCrlTooOld;
  }
  int64_t next_update = 0;
  const bool has_next = AsnTime(X509_CRL_get0_nextUpdate(crl->crl.get()), &next_update);
  if (has_next && next_update < now && mode != 0) {
    crl->last_state = kStateCrlExpired;
    return kStateCrlExpired;
  }
  int64_t valid_until = now + config_.crl_trust_time;
  if (has_next && next_update > now) valid_until = std::min(valid_until, next_update);
  const X509_NAME* issuer_name = X509_get_subject_name(ix);
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl->crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    int64_t date = 0;
    if (!AsnTime(X509_REVOKED_get0_revocationDate(r), &date)) continue;
    if (date > now) {
      valid_until = std::min(valid_until, date);
      continue;
    }
    auto range = by_serial_.equal_range(Magnitude(X509_REVOKED_get0_serialNumber(r)));
    for (auto it = range.first; it != range.second; ++it) {
      CmCert* c = it->second->cert.get();
      if (c->record.revoked || X509_NAME_cmp(X509_get_issuer_name(c->x509.get()), issuer_name) != 0) {
        continue;
      }
      crh::CertRecord& rec = c->record;
      rec.revoked = true;
      rec.revocation_time = date;
      auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(r, NID_crl_reason, nullptr, nullptr));
      rec.revocation_reason = reason != nullptr ? static_cast<uint32_t>(ASN1_ENUMERATED_get(reason)) : 0;
      ASN1_ENUMERATED_free(reason);
      auto* invalidity = static_cast<ASN1_GENERALIZEDTIME*>(
          X509_REVOKED_get_ext_d2i(r, NID_invalidity_date, nullptr, nullptr));
      int64_t second = 0;
      if (invalidity != nullptr && AsnTime(invalidity, &second)) rec.revocation_second_date = second;
      ASN1_GENERALIZEDTIME_free(invalidity);
      ClearTrust(rec);
      if (issuer->trusted_root) {
        c->trusted_root = false;
        c->revoked_by_trusted_root = true;
        c->last_state = kStateRevoked;
      }
      if (c->served_as_issuer) StoreChanged();
    }
  }
  issuer->crl_valid_until = valid_until;
  issuer->crl_generation = generation_;
  return kStateNone;
}

// ---- Texts ------------------------------------------------------------------------------------------

std::string CrhCertManager::StateText(int state, const CmCert* cert, const CmCrl* crl) const {
  std::string text = CrhLanguageText(1, static_cast<int>(CrhReasonOfState(state)));
  if (cert != nullptr) {
    text += "\n" + FillTwo(CrhLanguageText(0, 0), CrhSerialDecimal(cert->x509.get()),
                           NameText(X509_get_subject_name(cert->x509.get())));
  } else if (crl != nullptr) {
    std::string number = "0";
    auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl->crl.get(), NID_crl_number, nullptr, nullptr));
    if (n != nullptr) {
      BIGNUM* bn = ASN1_INTEGER_to_BN(n, nullptr);
      char* dec = bn != nullptr ? BN_bn2dec(bn) : nullptr;
      if (dec != nullptr) number = dec;
      OPENSSL_free(dec);
      BN_free(bn);
      ASN1_INTEGER_free(n);
    }
    text += "\n" + FillTwo(CrhLanguageText(0, 1), number, NameText(X509_CRL_get_issuer(crl->crl.get())));
  }
  return text;
}

}  // namespace certkeeper
