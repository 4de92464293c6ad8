// Test support: a small PKI made with OpenSSL's API at test time (keys, certificates with chosen
// times, CA flags and path lengths, CRLs), so each case can place its times around the clock it
// gives the certificate manager.
#ifndef CERT_HANDLER_TESTS_TEST_PKI_H_
#define CERT_HANDLER_TESTS_TEST_PKI_H_

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_pki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, CertFree>;
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// An EC P-256 key (fast to make), or RSA of `rsa_bits` when nonzero.
inline Key MakeKey(int rsa_bits = 0) {
  EVP_PKEY* key = rsa_bits != 0 ? EVP_RSA_gen(rsa_bits) : EVP_EC_gen("P-256");
  return Key(key);
}

struct CertSpec {
  std::string cn;
  int64_t not_before = 0;
  int64_t not_after = 0;
  long serial = 1;
  bool ca = false;
  long path_len = -1;        // basicConstraints pathLenConstraint; -1 none
  bool key_usage = true;     // a keyUsage extension (CA: keyCertSign, cRLSign)
  bool crl_sign = true;      // with cRLSign for CAs
  bool version1 = false;     // no extensions at all
  std::vector<std::string> dns = {};  // subjectAltName dNSName values
  std::string email = {};             // subjectAltName rfc822Name
  std::vector<std::string> crl_dp = {};  // CRL distribution point URIs (no commas: write %2C)
  std::string critical_oid = {};         // an extension of this (unknown) type, marked critical
  std::vector<std::string> permitted_dns = {};  // critical name constraints: permitted DNS subtrees
  std::string permitted_org = {};               // and a permitted directory subtree "O=<this>"
};

inline void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` issued by (issuer, issuer_key); self-signed when issuer is null.
inline Cert MakeCert(const CertSpec& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* x = X509_new();
  X509_set_version(x, s.version1 ? 0 : 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Morvask Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(s.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(s.not_after));
  X509_set_pubkey(x, key);
  if (!s.version1) {
    if (s.ca) {
      AddExt(x, issuer != nullptr ? issuer : x, NID_basic_constraints,
             s.path_len >= 0 ? "critical,CA:TRUE,pathlen:" + std::to_string(s.path_len) : "critical,CA:TRUE");
      if (s.key_usage) AddExt(x, x, NID_key_usage, s.crl_sign ? "keyCertSign,cRLSign" : "keyCertSign");
    } else {
      AddExt(x, x, NID_basic_constraints, "CA:FALSE");
      if (s.key_usage) AddExt(x, x, NID_key_usage, "digitalSignature,keyEncipherment");
    }
    std::string san;
    for (const std::string& d : s.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    if (!s.email.empty()) san += (san.empty() ? "email:" : ",email:") + s.email;
    if (!san.empty()) AddExt(x, x, NID_subject_alt_name, san);
    std::string dps;
    for (const std::string& u : s.crl_dp) dps += (dps.empty() ? "URI:" : ",URI:") + u;
    if (!dps.empty()) AddExt(x, x, NID_crl_distribution_points, dps);
    if (!s.critical_oid.empty()) {
      ASN1_OBJECT* type = OBJ_txt2obj(s.critical_oid.c_str(), 1);
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
      X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, type, 1, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
      ASN1_OCTET_STRING_free(value);
      ASN1_OBJECT_free(type);
    }
    if (!s.permitted_dns.empty() || !s.permitted_org.empty()) {
      NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
      nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
      auto permit = [&](GENERAL_NAME* base) {
        GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
        GENERAL_NAME_free(subtree->base);
        subtree->base = base;
        sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
      };
      for (const std::string& d : s.permitted_dns) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, text);
        permit(g);
      }
      if (!s.permitted_org.empty()) {
        X509_NAME* dn = X509_NAME_new();
        X509_NAME_add_entry_by_txt(dn, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(s.permitted_org.c_str()), -1, -1, 0);
        GENERAL_NAME* g = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(g, GEN_DIRNAME, dn);
        permit(g);
      }
      X509_add1_ext_i2d(x, NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT);
      NAME_CONSTRAINTS_free(nc);
    }
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return Cert(x);
}

struct Revoked {
  long serial;
  int64_t date;
  int reason = -1;  // CRL reason code; -1 none
};

inline Crl MakeCrl(X509* issuer, EVP_PKEY* sign_key, int64_t this_update, int64_t next_update,
                   const std::vector<Revoked>& revoked, long number = 1) {
  X509_CRL* c = X509_CRL_new();
  X509_CRL_set_version(c, 1);
  X509_CRL_set_issuer_name(c, X509_get_subject_name(issuer));
  ASN1_TIME* t = ASN1_TIME_set(nullptr, static_cast<time_t>(this_update));
  X509_CRL_set1_lastUpdate(c, t);
  ASN1_TIME_set(t, static_cast<time_t>(next_update));
  X509_CRL_set1_nextUpdate(c, t);
  ASN1_TIME_free(t);
  for (const Revoked& r : revoked) {
    X509_REVOKED* rv = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, r.serial);
    X509_REVOKED_set_serialNumber(rv, serial);
    ASN1_INTEGER_free(serial);
    ASN1_TIME* d = ASN1_TIME_set(nullptr, static_cast<time_t>(r.date));
    X509_REVOKED_set_revocationDate(rv, d);
    ASN1_TIME_free(d);
    if (r.reason >= 0) {
      ASN1_ENUMERATED* e = ASN1_ENUMERATED_new();
      ASN1_ENUMERATED_set(e, r.reason);
      X509_REVOKED_add1_ext_i2d(rv, NID_crl_reason, e, 0, 0);
      ASN1_ENUMERATED_free(e);
    }
    X509_CRL_add0_revoked(c, rv);
  }
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  ASN1_INTEGER_set(n, number);
  X509_CRL_add1_ext_i2d(c, NID_crl_number, n, 0, 0);
  ASN1_INTEGER_free(n);
  X509_CRL_sort(c);
  X509_CRL_sign(c, sign_key, EVP_sha256());
  return Crl(c);
}

inline std::string Der(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

inline std::string Der(X509_CRL* c) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_CRL(c, &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

// `x` with its subject public key's algorithm replaced by one that OpenSSL cannot decode
// (1.2.840.113549.1.1.127), signed again by `signer` and parsed anew: X509_get0_pubkey gives null.
inline Cert WithUnreadableKey(X509* x, EVP_PKEY* signer) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  const unsigned char* bits = nullptr;
  int length = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, pub);
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(length)));
  X509_PUBKEY_set0_param(pub, OBJ_txt2obj("1.2.840.113549.1.1.127", 1), V_ASN1_NULL, nullptr, copy, length);
  X509_sign(x, signer, EVP_sha256());
  const std::string der = Der(x);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline std::string SubjectDer(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

// A root and a sub CA it issued, with their keys and one key for the leaves the CA issues, valid
// around `now`: the root from 30 days back to 900 days on, the CA from 20 days back to 800 days on.
struct Chain {
  int64_t now = 0;
  Key root_key, ca_key, leaf_key;
  Cert root, ca;

  // A leaf the CA issued for `leaf_key`, valid from 10 days back to 365 days on.
  Cert Leaf(const std::string& cn, long serial, std::vector<std::string> dns = {}) const {
    constexpr int64_t kDay = 86400;
    return MakeCert({.cn = cn, .not_before = now - 10 * kDay, .not_after = now + 365 * kDay,
                     .serial = serial, .dns = std::move(dns)},
                    leaf_key.get(), ca.get(), ca_key.get());
  }
};

inline Chain MakeChain(const std::string& root_cn, const std::string& ca_cn, int64_t now) {
  constexpr int64_t kDay = 86400;
  Chain chain;
  chain.now = now;
  chain.root_key = MakeKey();
  chain.ca_key = MakeKey();
  chain.leaf_key = MakeKey();
  chain.root = MakeCert({.cn = root_cn, .not_before = now - 30 * kDay, .not_after = now + 900 * kDay,
                         .serial = 1, .ca = true},
                        chain.root_key.get(), nullptr, nullptr);
  chain.ca = MakeCert({.cn = ca_cn, .not_before = now - 20 * kDay, .not_after = now + 800 * kDay,
                       .serial = 2, .ca = true},
                      chain.ca_key.get(), chain.root.get(), chain.root_key.get());
  return chain;
}

}  // namespace test_pki

#endif  // CERT_HANDLER_TESTS_TEST_PKI_H_
