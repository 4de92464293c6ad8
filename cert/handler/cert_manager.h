// certkeeper's certificate manager: the one in-memory store of certificates and CRLs, the searches
// for certificates and certification paths, and path validation (X.509 and CRLs) under the
// configured trust level.
//
// Map of the store. Each entry holds one certificate or one CRL with its names (the search keys
// it answers to), an identifier word, a lock time (-1: kept for ever regardless of the memory
// limit) and an expiry time. Certificates are indexed by the first 8 bytes of the SHA-1 of their
// DER (equal DER is refused), by their names, and by serial number; CRLs by their issuer name.
// Distinguished names are compared as names (X509_NAME_cmp), never as bytes: a name made from text
// and a certificate's DER differ in string types.
//
// Trust. The manager computes trust itself: a path is built upward from a candidate to a trusted
// root (a certificate of the policy's trusted tables), and validated from the root down with the
// trust level's CRL rules. Trust bookkeeping that arrives with a certificate from a client is never
// believed: it is cleared when the certificate is added from the API. A non-root issuer must be a
// CA (basic constraints cA, and keyCertSign when it carries key usage); a CRL issuer carrying key
// usage must allow cRLSign; version-1 trusted roots stay allowed. Below the trusted root a
// certificate with a critical extension the manager does not process (or one that does not
// decode) is refused, and the name constraints of every certificate above it apply, as in
// OpenSSL's verifier; the trusted root's own extensions are the administrator's choice.
//
// Revocation. A certificate's revocation comes from its issuer's current CRL whatever arrived
// first: a new CRL makes every issuer check again, and a certificate new to the store has its
// issuer's CRLs applied at its first validation.
//
// Searches run one at a time in the order they were started. Their completion callback is called
// once, on the main thread. Nested runs of the scheduler are bounded: beyond 4 the next search is
// run from a zero-delay timeout of the event loop.
//
// Not copyable. Main thread only.
#ifndef CERT_HANDLER_CERT_MANAGER_H_
#define CERT_HANDLER_CERT_MANAGER_H_

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cert/common/crh_packet.h"
#include "cert/handler/ldap_client.h"

namespace certkeeper {

// Statuses of store operations and searches.
enum : uint32_t {
  kCmOk = 0,
  kCmNotConfigured = 7,
  kCmRefused = 8,
  kCmNotFound = 9,
  kCmConstraintFailed = 11,
  kCmCertificateBad = 12,
  kCmRunLimit = 14,
  kCmNoFreeEntry = 15,
  kCmAlreadyPresent = 17,
  kCmMissingArgument = 18,
};

// Search states: why a search failed (the first failure of a search is kept).
enum : int {
  kStateNone = 0,
  kStateKeyTypeMismatch = 1,
  kStateKeyUsageMismatch = 2,
  kStateNotYetValid = 3,
  kStateNoLongerValid = 4,
  kStateValidityUnreadable = 5,
  kStateBadSignature = 6,
  kStateRevoked = 7,
  // A certificate of the path carries a critical extension the manager does not process, or an
  // extension that does not decode.
  kStateCriticalExtension = 8,
  // A certificate lies outside the name subtrees that a certificate above it permits (or inside
  // ones it excludes).
  kStateNameConstraints = 9,
  kStateNotFound = 10,
  kStateCrlExpired = 14,
  kStateCrlBadSignature = 16,
  kStateNoCrl = 17,
  kStateCrlInFuture = 20,
  kStatePathTooLong = 27,
  kStateCrlTooOld = 29,
  kStateRevocationUnchecked = 30,
  kStateSearchFailed = 31,
};

// The reason number reported to clients for a search state (0 to 16).
uint32_t CrhReasonOfState(int state);

struct CmConfig {
  uint32_t memory_limit = 1048576;  // bytes of DER; 0 none; 1 to 63 become 64
  uint32_t entry_limit = 1024;
  uint32_t negative_cache_time = 60;  // seconds, at least 30
  uint32_t crl_trust_time = 86400;    // seconds, at least 60
  uint32_t max_path_length = 15;
  uint32_t search_run_limit = 4;
  uint32_t trust_level = 1;
  bool ldap_enabled = false;
  uint32_t negative_cache_size = 1024;
  CrhLdapParams ldap;  // used when LDAP is enabled
};

// The configuration with the manager's lower bounds applied.
CmConfig CmNormaliseConfig(CmConfig config);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct NameConstraintsFree {
  void operator()(NAME_CONSTRAINTS* n) const { NAME_CONSTRAINTS_free(n); }
};

// One certificate with its bookkeeping. `record` holds the exchange form (its der is the DER).
struct CmCert {
  std::unique_ptr<X509, X509Free> x509;
  // Its name constraints, decoded once when it is parsed; null when it has none.
  std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> name_constraints;
  crh::CertRecord record;
  bool trusted_root = false;
  bool revocation_check = true;
  int64_t fetched = 0;
  int last_state = kStateNone;
  // Path validation's own marks. `recheck`: its issuer's CRLs must be applied to it before it
  // validates again (set when it is added to the store).
  bool recheck = false;
  bool revoked_by_trusted_root = false;
  bool served_as_issuer = false;
  int64_t crl_valid_until = 0;  // 0: no CRL check holds
  uint64_t crl_generation = 0;  // the store generation the CRL check was made in
};

// Parses `record.der` into a certificate; null when it is not an X.509 certificate.
std::unique_ptr<CmCert> CmCertFromRecord(crh::CertRecord record);
std::unique_ptr<CmCert> CmCertFromDer(const std::string& der);

struct CmCrl {
  std::unique_ptr<X509_CRL, X509CrlFree> crl;
  std::string der;
  int64_t fetched = 0;
  bool signature_checked = false;
  int last_state = kStateNone;
};

std::unique_ptr<CmCrl> CmCrlFromDer(const std::string& der);

struct CmEntry {
  int kind = 0;  // 0 certificate, 1 CRL
  std::unique_ptr<CmCert> cert;
  std::unique_ptr<CmCrl> crl;
  uint32_t identifier = 0;
  crh::KeyList names;
  int64_t lock_time = 0;  // -1: for ever
  int64_t expiry_time = 0;
  uint64_t order = 0;  // insertion order
};

struct CmSearchOutcome {
  uint32_t status = kCmOk;
  int state = kStateNone;
  std::string state_text;
};

// Entries handed to a search's callback: views of store entries, valid until the callback returns.
using CmEntryList = std::vector<const CmEntry*>;
using CmSearchCallback =
    std::function<void(const CmSearchOutcome& outcome, const CmEntryList& entries)>;

class CrhCertManager {
 public:
  // `now` gives seconds since 1970 (default: the platform clock). LDAP starts online when it is
  // enabled.
  explicit CrhCertManager(const CmConfig& config, std::function<int64_t()> now = nullptr);
  // Searches still queued or waiting for the directory end with status 7 (state 31).
  ~CrhCertManager();
  CrhCertManager(const CrhCertManager&) = delete;
  CrhCertManager& operator=(const CrhCertManager&) = delete;

  const CmConfig& config() const { return config_; }

  // Adds a certificate: 17 when its DER is held already, 15 when the store is full, 18 for none.
  // On success the store owns it (*added points at it), now is its fetch time, and its computed
  // trust is cleared at trust levels 0 to 2.
  uint32_t AddCert(std::unique_ptr<CmCert> cert, CmCert** added = nullptr);
  // Adds with replacement: a held certificate of the same issuer and subject that is older is
  // removed, but only after the newcomer's signature verifies with its issuer's key (an issuer in
  // the store); a locked trusted root from the tables is never replaced this way. A held newer one
  // gives 17.
  uint32_t AddCertReplacing(std::unique_ptr<CmCert> cert, CmCert** added = nullptr);
  // A certificate from a client: its trust bookkeeping is cleared, then added with replacement.
  uint32_t AddApiCert(std::unique_ptr<CmCert> cert, CmCert** added = nullptr);
  uint32_t AddCrl(std::unique_ptr<CmCrl> crl);
  // Removes the first certificate whose public key equals the private key blob's: 1, else 0.
  // `on_remove` sees it first (the cache deletes its file).
  int RemoveByKey(const std::string& private_key_blob,
                  const std::function<void(const CmCert&)>& on_remove = nullptr);
  // keep 1: the entry is kept for ever; 0: the lock is cleared. False when it is not stored.
  bool SetLock(const CmCert* cert, int keep);

  // Starts a search; the callback runs once.
  void Find(const crh::SearchConstraints& constraints, const crh::ValidityWindow& validity,
            CmSearchCallback callback);
  void FindPath(const crh::SearchConstraints& ca, const crh::SearchConstraints& end_entity,
                const crh::ValidityWindow& validity, CmSearchCallback callback);

  // Every certificate in store order (the report, reload).
  std::vector<const CmCert*> Certificates() const;
  std::vector<const CmCrl*> Crls() const;
  size_t size() const { return entries_.size(); }
  // The entry of a stored certificate; null for any other pointer (one already removed too).
  const CmEntry* EntryOf(const CmCert* cert) const;

  // The LDAP online flag and the trust-level queries.
  bool ldap_online() const { return ldap_online_; }
  int TrustCrlMode() const;
  // Reports an LDAP outcome (events 0 to 3); the result is the previous online flag.
  bool TrustReportLdap(bool succeeded);
  bool TrustLdapRequired() const { return config_.trust_level != 0 && ldap_online_; }

  int64_t Now() const { return now_(); }

  // A change that makes every computed trust and CRL check be done again.
  void StoreChanged();

 private:
  struct Search;
  struct PathResult;

  // Starts an LDAP search for `dn_der` on behalf of the running search, unless LDAP is off, the
  // name is in the negative cache, a connection failed lately or this search asked already.
  // True when started: the search is suspended until the result arrives.
  bool MaybeLdap(const std::string& dn_der, bool crl);
  void LdapDone(uint64_t search_id, const std::string& key, bool crl,
                const std::vector<std::string>& values, const CrhLdapOutcome& outcome);
  void Resume(uint64_t search_id);
  uint32_t Insert(std::unique_ptr<CmEntry> entry);
  void Erase(const CmEntry* entry);
  bool MakeRoom(size_t bytes);
  std::vector<CmEntry*> LookUp(const crh::SearchKey& key, int kind);
  std::vector<CmEntry*> CrlsOf(const X509_NAME* issuer);
  void Enqueue(std::unique_ptr<Search> search);
  void RunScheduler();
  static void DeferredRun(void* self);
  void RunSearch(Search& search);
  // States; *status is the search status of a failure, *failed the certificate it concerns.
  int ValidatePath(std::vector<CmCert*>& path, int64_t win_start, int64_t win_end,
                   uint32_t* status, const CmCert** failed);
  int CheckCrls(CmCert* issuer, CmCert* subject, uint32_t* status);
  int ApplyCrls(CmCert* issuer, std::vector<CmEntry*> crls, CmCert* subject);
  bool Climb(Search& search, std::vector<CmCert*>& path, int depth, int* state);
  int CheckCandidate(const Search& search, CmCert* cert, bool first) const;
  std::string StateText(int state, const CmCert* cert, const CmCrl* crl) const;

  CmConfig config_;
  std::function<int64_t()> now_;
  std::map<uint64_t, std::unique_ptr<CmEntry>> entries_;  // by insertion order
  std::unordered_map<uint64_t, CmEntry*> by_hash_;
  std::unordered_map<const CmCert*, CmEntry*> by_cert_;  // pointers are looked up, never followed
  std::unordered_multimap<std::string, CmEntry*> by_serial_;
  std::unordered_multimap<unsigned long, CmEntry*> crls_by_issuer_;
  uint64_t next_order_ = 1;
  size_t bytes_ = 0;
  int64_t store_changed_ = 0;
  uint64_t generation_ = 1;  // CRL checks made under an older generation no longer hold
  bool ldap_online_ = false;
  std::deque<std::unique_ptr<Search>> queue_;
  int nested_runs_ = 0;
  Search* current_ = nullptr;  // the search that is running
  uint64_t next_search_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Search>> waiting_;  // suspended for LDAP
  std::set<uint64_t> resumable_;  // LDAP answered while the search was still running
  std::map<std::string, int64_t> negative_;  // LDAP keys that found nothing, with the time
  int64_t ldap_blocked_until_ = 0;  // after a connection failure
  std::unique_ptr<CrhLdapClient> ldap_;  // declared last: destroyed first
};

// "DN = [...] " etc.: the printed first key list of the constraints, at most size - 1 characters.
std::string CrhKeyListText(const crh::SearchConstraints& constraints, size_t size = 1024);
// "serial number %s" with the decimal serial number.
std::string CrhSerialText(const CmCert& cert);
// The decimal serial number.
std::string CrhSerialDecimal(const X509* x509);

// The keys of a certificate's CRL distribution points without reason flags: an "ldap" URI (scheme
// compared without regard to case) with a path gives a distinguished name (kind 3) written in the
// path up to the first "?"; any other URI gives a URI key (kind 6).
crh::KeyList CrhDistributionPointKeys(const X509* x);

// The names a certificate answers to (subject DN, alternative names, serial, key hash).
crh::KeyList CrhCertNames(const X509* x509);

}  // namespace certkeeper

#endif  // CERT_HANDLER_CERT_MANAGER_H_
