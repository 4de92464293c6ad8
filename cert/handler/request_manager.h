// certkeeper's request manager: enrols and renews the host certificates of the client's
// identities. One request per subject DN in memory (its private-key blob lives only there and is
// wiped when released; it is never stored), its progress in the request status table, sending by
// the configured protocol (0 none: retried after the interval; 3 a request file in the cache
// directory; 4 SCEP), polling on the loop, acceptance of a certificate whose key matches the
// request's, and renewal.
//
// Soundness rules kept here:
// - one polling chain per DN: a poll already scheduled for a DN is replaced, never doubled, so
//   reloads and repeated work items do not multiply polls;
// - an interval of 0 stops polling and retrying (never a zero-delay loop);
// - a SCEP poll resumes only when the DN has no enrolment in progress;
// - the CA certificates of GetCACert are used only when a certificate of the tables vouches for
//   them (the CA itself, or its issuer, is a trusted root of the tables; an RA only when that CA
//   issued it); otherwise event 38 and nothing (no challenge password) is sent;
// - the request file never holds the SCEP challenge password.
//
// Main thread only.
#ifndef CERT_HANDLER_REQUEST_MANAGER_H_
#define CERT_HANDLER_REQUEST_MANAGER_H_

#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cert/common/crh_packet.h"
#include "cert/handler/cert_cache.h"
#include "cert/handler/cert_manager.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/request_table.h"
#include "cert/handler/scep_client.h"
#include "cert/handler/settings.h"

namespace certkeeper {

struct CrhRequest {
  crh::Identity identity;
  std::string key_blob;  // wiped when released
  std::string scheme;
  int cert_status = 0;  // 0 not known, 1 valid, 2 validation failed, 3 key does not match
  // With status 1 the valid certificate: its DER, looked up in the store when it is shown (a
  // reference that a reload or a removal cannot leave dangling). With status 2 the search state
  // that failed the key's certificate.
  std::string cert_der;
  int search_state = 0;
  ~CrhRequest();
};

class CrhRequestManager {
 public:
  // `cache_directory`: the cache directory as a Windows path (request files go there).
  CrhRequestManager(EventLoop* loop, CrhRequestTable* table, const CrhConfig* config);
  ~CrhRequestManager();
  CrhRequestManager(const CrhRequestManager&) = delete;
  CrhRequestManager& operator=(const CrhRequestManager&) = delete;

  void set_manager(CrhCertManager* manager) { manager_ = manager; }
  void set_config(const CrhConfig* config) { config_ = config; }
  // Where an enrolled certificate is kept across restarts (may be null).
  void set_cache(CrhCache* cache) { cache_ = cache; }
  // The watched identities: a new request's DN joins them (may be null).
  void set_watch(CrhWatchList* watch) { watch_ = watch; }

  // The transfer service of protocol 1 (the shell sets it from the agent link). `submit_request`
  // sends "<cache directory>\\<name>.req"; `fetch_certificate` fetches "<name>.pem" into the cache
  // directory; `hello` greets the service when its notice hook is not active. Each may be empty.
  struct TransferPort {
    std::function<bool(const std::string& name, const std::string& dn)> submit_request;
    std::function<bool(const std::string& name, const std::string& dn)> fetch_certificate;
    std::function<void()> hello;
  };
  void set_transfer(TransferPort port) { transfer_ = std::move(port); }

  // Request type 5: 0 or CERTLINK_E_FAILED.
  uint32_t Process(const crh::Identity& identity, const std::string& key_blob, const std::string& scheme,
                   bool forced);
  // Request type 7: 0 when both the row and the in-memory request existed, else CERTLINK_E_FAILED.
  uint32_t Remove(const crh::Identity& identity);
  // 1 when accepted: the key matches column 10, the store took it, the row is in state 2.
  int Accept(const std::string& dn, X509* cert);

  // Work items (kind 0 none, 3 request file, 4 SCEP).
  void RequestSent(int kind, const std::string& dn);
  void RequestFailed(int kind, const std::string& dn);
  void TransferDone(int kind, const std::string& dn);
  // A certificate file arrived in the cache directory: when it changed, the cached certificates
  // are offered again (event 34 with the DN when one was accepted); polling goes on.
  void CertificateReceived(int kind, const std::string& dn, bool file_changed);

  // The value of the last resend done (read: false when it cannot be read; write: stores it).
  struct ResendStore {
    std::function<bool(std::string* value)> read;
    std::function<void(const std::string& value)> write;
  };
  void set_resend_store(ResendStore store) { resend_store_ = std::move(store); }
  // Every in-memory request processed again (forced) unless `trigger` equals the stored value of
  // the last resend; then `trigger` is stored and event 35 reported.
  void ResendAll(const std::string& trigger);

  // Start-up and reload: rows in states 1 and 2 poll again (one chain per DN).
  void Resume();
  // Start-up and reload: when `trigger` is set and differs from the last resend done, every request
  // is resent (after kResendDelay seconds at start-up; at once on reload, pending retries cancelled
  // first) in place of the resume; otherwise the stored requests resume. A trigger equal to the
  // last one done resumes, so a restart never leaves sent requests without their polls.
  void ResumeOrResend(const std::string& trigger, bool startup);
  static constexpr int64_t kResendDelay = 60;
  bool resend_scheduled() const { return resend_scheduled_; }
  // Reload: certificate references forgotten; renewal timeouts and a start-up resend not yet run
  // cancelled.
  void ForgetReferences();
  // Shutdown: every timeout and transfer cancelled; the list freed (keys wiped).
  void Shutdown();

  const CrhRequest* Find(const std::string& dn) const;
  size_t pending_polls() const { return polls_.size(); }
  bool enrolling(const std::string& dn) const { return scep_.count(dn) != 0; }
  bool folder_snapshot_taken() const { return snapshot_taken_; }

 private:
  struct Timer;
  struct ScepContext;
  uint32_t Send(const std::string& dn, CrhRequest* request);
  // The key check of a request whose key is unchanged: a search of the certificate manager for
  // the key's certificate, events 29, 27 or 26 with its outcome.
  void KeyCheck(const std::string& dn, const CrhRequest& request);
  void KeyCheckDone(const std::string& dn, const CmSearchOutcome& outcome, const CmEntryList& entries);
  uint32_t Interval(int state) const;
  void After(const std::string& dn, uint32_t seconds, int what, int kind);
  static void OnTimer(void* timer);
  void Fire(const std::string& dn, int what, int kind);
  void SchedulePoll(int kind, const std::string& dn, uint32_t delay);
  void ScheduleRenewal(const std::string& dn, int64_t seconds_left);
  void Poll(int kind, const std::string& dn);
  void CheckFolder(const std::string& dn);
  bool ExpiresSoon(const std::string& dn) const;
  // SCEP
  void ScepEnrol(const std::string& dn, const std::string& pkcs10, EVP_PKEY* key);
  void ScepResume(const std::string& dn);
  void ScepResult(const std::string& dn, int status, std::vector<std::string> certs,
                  std::unique_ptr<CrhScepTransaction> t);
  bool Trusted(X509* ca) const;
  bool ResendDue(const std::string& trigger) const;
  void CancelResend();
  void CancelRetries();
  static void OnResendTimer(void* self);

  EventLoop* loop_;
  CrhRequestTable* table_;
  const CrhConfig* config_;
  CrhCertManager* manager_ = nullptr;
  CrhCache* cache_ = nullptr;
  CrhWatchList* watch_ = nullptr;
  std::vector<std::unique_ptr<CrhRequest>> requests_;
  std::map<std::string, std::unique_ptr<Timer>> polls_;     // one poll or retry per DN
  std::map<std::string, std::unique_ptr<Timer>> renewals_;  // one renewal check per DN
  std::map<std::string, std::unique_ptr<ScepContext>> scep_;
  CrhScepClient scep_client_;
  TransferPort transfer_;
  ResendStore resend_store_;
  bool resend_scheduled_ = false;
  std::string resend_trigger_;  // of the start-up resend while it waits
  // Protocol 3: the cache directory's certificate files and their write times, taken at the first
  // check after start-up or reload.
  bool snapshot_taken_ = false;
  std::map<std::string, std::filesystem::file_time_type> snapshot_;
  // Searches started here may end after this manager is gone (the certificate manager ends its
  // open searches when it is freed): their callbacks hold this only weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace certkeeper

#endif  // CERT_HANDLER_REQUEST_MANAGER_H_
