// Map: the in-memory list; processing and sending; acceptance and renewal; work items and the one
// timer per DN; resume; the SCEP enrolment driver.
#include "cert/handler/request_manager.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <system_error>

#include "broker/agentmsg/agentmsg.h"
#include "cert/handler/cert_cache.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "platform/files/files.h"
#include "suite/lib/certkit/certkit.h"

namespace certkeeper {
namespace {

constexpr uint32_t kFailed = CERTLINK_E_FAILED;
constexpr uint32_t kResumeDelay = 60;
const std::string kNoPassword;

enum TimerWhat { kPollTimer = 0, kRetryTimer = 1, kRenewalTimer = 2 };

int64_t Now() { return CrhTimeOfDay().seconds; }

std::string IssuerText(X509* cert) {
  char* text = nullptr;
  uint32_t length = 0;
  std::string out;
  if (CkNameToText(X509_get_issuer_name(cert), &text, &length) == CK_OK) {
    out.assign(text, length);
    CkFree(text, length + 1);
  }
  return out;
}

int64_t NotAfter(X509* cert) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) return 0;
  return static_cast<int64_t>(timegm(&parts));
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr Parse(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The texts of the SCEP failures (section 6), by the client's status 0 to 22.
constexpr int kScepFailureTexts = 23;

// The transport error text (section 8) of an HTTP failure: the client's detail is the HTTP status
// when an answer arrived, else none.
int HttpResultIndex(int http_status) {
  constexpr int kHttpError = 5, kUnknownTransportError = 13;
  return http_status > 0 ? kHttpError : kUnknownTransportError;
}

// The connection error text (section 2) of a failed connection: the client's detail is libcurl's
// code.
int IpErrorIndex(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST: return 1;
    case CURLE_COULDNT_CONNECT: return 2;
    case CURLE_OPERATION_TIMEDOUT: return 3;
    default: return 8;
  }
}

}  // namespace

CrhRequest::~CrhRequest() {
  if (!key_blob.empty()) OPENSSL_cleanse(key_blob.data(), key_blob.size());
}

struct CrhRequestManager::Timer {
  CrhRequestManager* self;
  std::string dn;
  int what;
  int kind;
};

struct CrhRequestManager::ScepContext {
  uint64_t generation = 0;
  int state = 1;  // 1 waiting for the CA certificates, 2 request sent, 3 polling
  std::string pkcs10;
  std::string url;
  CrhPkey key;
  std::unique_ptr<CrhScepTransaction> pending;  // kept between polls
};

namespace {
uint64_t next_generation = 1;
}

CrhRequestManager::CrhRequestManager(EventLoop* loop, CrhRequestTable* table, const CrhConfig* config)
    : loop_(loop), table_(table), config_(config), scep_client_(loop) {}

CrhRequestManager::~CrhRequestManager() { Shutdown(); }

void CrhRequestManager::Shutdown() {
  CancelResend();
  for (auto* timers : {&polls_, &renewals_})
    for (auto& [dn, timer] : *timers) loop_->CancelTimeouts(&CrhRequestManager::OnTimer, timer.get());
  polls_.clear();
  renewals_.clear();
  scep_client_.CancelAll();
  scep_.clear();
  requests_.clear();
}

void CrhRequestManager::ForgetReferences() {
  for (auto& [dn, timer] : renewals_) loop_->CancelTimeouts(&CrhRequestManager::OnTimer, timer.get());
  renewals_.clear();
  CancelResend();
  snapshot_taken_ = false;  // the next folder check takes a new snapshot
  for (auto& r : requests_) {
    r->cert_status = 0;
    r->cert_der.clear();
    r->search_state = kStateNone;
  }
}

const CrhRequest* CrhRequestManager::Find(const std::string& dn) const {
  for (const auto& r : requests_)
    if (r->identity.subject_dn == dn) return r.get();
  return nullptr;
}

uint32_t CrhRequestManager::Interval(int state) const {
  return state == 2 ? config_->second_enrolment_interval : config_->first_enrolment_interval;
}

// ---- processing ----

uint32_t CrhRequestManager::Process(const crh::Identity& identity, const std::string& key_blob,
                                    const std::string& scheme, bool forced) {
  const std::string& dn = identity.subject_dn;
  if (dn.empty()) return kFailed;
  const int s = table_->State(dn);
  const int p = static_cast<int>(config_->enrolment_protocol);
  CrhRequest* request = const_cast<CrhRequest*>(Find(dn));
  if (!forced) {
    if (request == nullptr) {
      requests_.push_back(std::make_unique<CrhRequest>());
      request = requests_.back().get();
    }
    request->identity = identity;
    if (!request->key_blob.empty()) OPENSSL_cleanse(request->key_blob.data(), request->key_blob.size());
    request->key_blob = key_blob;
    request->scheme = scheme;
    request->cert_status = 0;
  }
  if (request == nullptr) return kFailed;
  switch (s) {
    case -1: {
      // A certificate of the new DN found by a search is kept in the cache from now on.
      if (watch_ != nullptr) watch_->Add(1, dn);
      if (!table_->Append(dn, p)) return kFailed;
      table_->SetState(dn, 0);
      // The request file of a new request: never the SCEP form, so no challenge password on disk.
      CrhPkey key(CrhImportRequestKey(key_blob));
      std::string der;
      const std::string name = CrhRequestFileName(identity);
      if (!key || !CrhBuildPkcs10(identity, key.get(), scheme, false, false, "", &der)) {
        CrhReportEvent(31);
      } else if (name.empty() ||
                 !CrhWritePem(config_->cache_directory + "\\" + name + ".req", kPemRequestBegin, kPemRequestEnd,
                              der)) {
        CrhReportEvent(44, {"T351"});
      }
      CrhReportEvent(24, {dn});
      return Send(dn, request);
    }
    case 0:
    case 1:
    case 2: {
      CrhPkey key(CrhImportRequestKey(key_blob));
      const std::string fingerprint = key ? CrhKeyMd5Text(key.get()) : std::string();
      if (p != 0 && (forced || fingerprint != table_->Text(dn, kColKeyMd5))) {
        table_->SetState(dn, 3);
        return Send(dn, request);
      }
      if (s == 0) return Send(dn, request);
      KeyCheck(dn, *request);
      return 0;
    }
    case 3:
      return Send(dn, request);
    default:
      return 0;
  }
}

uint32_t CrhRequestManager::Send(const std::string& dn, CrhRequest* request) {
  const int p = static_cast<int>(config_->enrolment_protocol);
  if (p == 0) {
    RequestFailed(0, dn);
    return 0;
  }
  CrhPkey key(CrhImportRequestKey(request->key_blob));
  std::string der;
  const bool scep = p == 4;
  if (!key || !CrhBuildPkcs10(request->identity, key.get(), request->scheme, scep,
                              config_->add_unstructured_names != 0,
                              scep ? config_->scep_challenge_password.reveal() : kNoPassword, &der)) {
    CrhReportEvent(31);
    return kFailed;
  }
  table_->SetInt(dn, kColProtocol, p);
  table_->SetText(dn, kColRequestMd5, CrhMd5Text(der));
  table_->SetText(dn, kColKeyMd5, CrhKeyMd5Text(key.get()));
  if (p == 3) {
    std::string file_der;
    const std::string name = CrhRequestFileName(request->identity);
    if (name.empty() || !CrhBuildPkcs10(request->identity, key.get(), request->scheme, false, false, "", &file_der) ||
        !CrhWritePem(config_->cache_directory + "\\" + name + ".req", kPemRequestBegin, kPemRequestEnd, file_der)) {
      CrhReportEvent(44, {"T336"});
      return kFailed;
    }
    RequestSent(3, dn);
    return 0;
  }
  if (p == 1) {
    // The file sent is never the SCEP form, so no challenge password leaves on disk.
    std::string file_der;
    const std::string name = CrhRequestFileName(request->identity);
    if (name.empty() || !transfer_.submit_request ||
        !CrhBuildPkcs10(request->identity, key.get(), request->scheme, false, false, "", &file_der) ||
        !CrhWritePem(config_->cache_directory + "\\" + name + ".req", kPemRequestBegin, kPemRequestEnd, file_der) ||
        !transfer_.submit_request(name, dn)) {
      CrhReportEvent(44, {"T351"});
      return kFailed;
    }
    return 0;  // the transfer service's notice puts the request-sent item
  }
  if (p == 4) {
    ScepEnrol(dn, der, key.get());
    return 0;
  }
  CrhReportEvent(44, {p == 1 ? "T351" : p == 2 ? "T362" : "T374"});
  return kFailed;
}

void CrhRequestManager::KeyCheck(const std::string& dn, const CrhRequest& request) {
  CrhPkey key(CrhImportRequestKey(request.key_blob));
  uint8_t hash[CK_PUBLIC_KEY_HASH_LENGTH];
  if (manager_ == nullptr || !key || CkPublicKeyHash(key.get(), hash) != CK_OK) {
    CmSearchOutcome failed;
    failed.status = kCmMissingArgument;
    failed.state = kStateSearchFailed;
    KeyCheckDone(dn, failed, {});
    return;
  }
  // The certificates of the key, validated as any search validates them; no times, so the
  // default search window applies.
  crh::SearchConstraints constraints;
  constraints.keys.push_back({crh::kKeyPublicKeyHash, std::string(reinterpret_cast<char*>(hash), sizeof hash), 0});
  std::weak_ptr<int> alive = alive_;
  manager_->Find(constraints, crh::ValidityWindow{},
                 [this, alive, dn](const CmSearchOutcome& outcome, const CmEntryList& entries) {
                   if (alive.expired()) return;
                   KeyCheckDone(dn, outcome, entries);
                 });
}

void CrhRequestManager::KeyCheckDone(const std::string& dn, const CmSearchOutcome& outcome,
                                     const CmEntryList& entries) {
  // A certificate manager freed by a reload or at shutdown ends its searches so: no verdict.
  if (outcome.status == kCmNotConfigured) return;
  CrhRequest* entry = const_cast<CrhRequest*>(Find(dn));
  const CmEntry* found = entries.empty() ? nullptr : entries.front();
  if (outcome.status == kCmOk && found != nullptr && found->cert) {
    CrhReportEvent(29, {"serial number " + CrhSerialDecimal(found->cert->x509.get())});
    if (entry != nullptr) {
      entry->cert_status = 1;
      entry->cert_der = found->cert->record.der;
      entry->search_state = kStateNone;
    }
    return;
  }
  if (entry != nullptr) {
    entry->cert_status = 2;
    entry->cert_der.clear();
    entry->search_state = outcome.state;
  }
  const std::string reason = CrhLanguageText(1, static_cast<int>(CrhReasonOfState(outcome.state)));
  const std::string text = outcome.state_text.empty() ? std::string("none") : outcome.state_text;
  CrhReportEvent(outcome.state >= 10 && outcome.state <= 14 ? 27 : 26, {reason, text});
}

uint32_t CrhRequestManager::Remove(const crh::Identity& identity) {
  const std::string& dn = identity.subject_dn;
  const bool row = table_->Remove(dn);
  bool entry = false;
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->identity.subject_dn != dn) continue;
    // The certificate goes from the cache directory too, or the next start would bring it back.
    if (manager_ != nullptr) {
      manager_->RemoveByKey((*it)->key_blob, [this](const CmCert& cert) {
        if (cache_ != nullptr) cache_->DeleteCert(cert.x509.get());
      });
    }
    requests_.erase(it);
    entry = true;
    break;
  }
  for (auto* timers : {&polls_, &renewals_}) {
    auto t = timers->find(dn);
    if (t != timers->end()) {
      loop_->CancelTimeouts(&CrhRequestManager::OnTimer, t->second.get());
      timers->erase(t);
    }
  }
  scep_.erase(dn);
  return row && entry ? 0 : kFailed;
}

// ---- acceptance and renewal ----

bool CrhRequestManager::ExpiresSoon(const std::string& dn) const {
  int64_t end = 0;
  if (!CrhParseTableTimeUtc(table_->Text(dn, kColNotAfter), &end)) return false;
  return end - static_cast<int64_t>(config_->renewal_threshold) - Now() < 0;
}

int CrhRequestManager::Accept(const std::string& dn_or_empty, X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return 0;
  std::string dn = dn_or_empty;
  if (dn.empty()) {
    char* text = nullptr;
    uint32_t length = 0;
    if (CkNameToText(X509_get_subject_name(cert), &text, &length) == CK_OK) {
      dn.assign(text, length);
      CkFree(text, length + 1);
    }
  }
  if (table_->State(dn) == -1) return 0;
  CrhRequest* request = const_cast<CrhRequest*>(Find(dn));
  if (CrhKeyMd5Text(key) != table_->Text(dn, kColKeyMd5)) {
    if (request != nullptr) {
      CrhReportEvent(28, {"serial number " + CrhSerialDecimal(cert)});
      if (request->cert_status != 1) request->cert_status = 3;
    }
    return 0;
  }
  if (manager_ == nullptr) return 0;
  CmCert* added = nullptr;
  if (manager_->AddCertReplacing(CmCertFromDer(Der(cert)), &added) != kCmOk || added == nullptr) return 0;
  const int64_t end = NotAfter(cert);
  // Every column change is written on its own; the state goes last, so that whoever reads the
  // table (the management server, a poll) never sees a received row without its columns.
  table_->SetText(dn, kColNotAfter, CrhTableTime(end, true));
  table_->SetText(dn, kColReceived, CrhTableTime(Now(), false));
  table_->SetText(dn, kColIssuer, IssuerText(cert));
  table_->SetState(dn, 2);
  if (request != nullptr) {
    request->cert_status = 1;
    request->cert_der = added->record.der;
    request->search_state = kStateNone;
  }
  const int64_t left = end - static_cast<int64_t>(config_->renewal_threshold) - Now();
  if (left >= 0) ScheduleRenewal(dn, left + 5);
  manager_->SetLock(added, 1);
  return 1;
}

void CrhRequestManager::ScheduleRenewal(const std::string& dn, int64_t seconds) {
  auto& slot = renewals_[dn];
  if (slot) loop_->CancelTimeouts(&CrhRequestManager::OnTimer, slot.get());
  slot = std::make_unique<Timer>(Timer{this, dn, kRenewalTimer, 0});
  loop_->RegisterTimeout(seconds, 0, &CrhRequestManager::OnTimer, slot.get());
}

// ---- work items and timers ----

// One poll or retry per DN: a newer one replaces the pending one.
void CrhRequestManager::After(const std::string& dn, uint32_t seconds, int what, int kind) {
  auto& slot = polls_[dn];
  if (slot) loop_->CancelTimeouts(&CrhRequestManager::OnTimer, slot.get());
  slot = std::make_unique<Timer>(Timer{this, dn, what, kind});
  loop_->RegisterTimeout(seconds, 0, &CrhRequestManager::OnTimer, slot.get());
}

void CrhRequestManager::OnTimer(void* timer) {
  auto* t = static_cast<Timer*>(timer);
  const std::string dn = t->dn;
  const int what = t->what, kind = t->kind;
  CrhRequestManager* self = t->self;
  auto& map = what == kRenewalTimer ? self->renewals_ : self->polls_;
  auto it = map.find(dn);
  if (it != map.end() && it->second.get() == t) map.erase(it);  // frees `t`
  self->Fire(dn, what, kind);
}

void CrhRequestManager::Fire(const std::string& dn, int what, int kind) {
  const CrhRequest* request = Find(dn);
  if (what == kRetryTimer) {
    if (request != nullptr) {
      const CrhRequest copy_source = *request;  // Process may replace the entry
      Process(copy_source.identity, copy_source.key_blob, copy_source.scheme, false);
    }
    return;
  }
  if (what == kRenewalTimer) {
    if (request != nullptr && table_->State(dn) == 2 && config_->second_enrolment_interval == 0 &&
        config_->renewal_enabled != 0) {
      table_->SetState(dn, 3);
      CrhReportEvent(33, {std::to_string(config_->renewal_threshold / 86400), dn});
      const CrhRequest copy_source = *request;
      Process(copy_source.identity, copy_source.key_blob, copy_source.scheme, false);
    }
    return;
  }
  Poll(kind, dn);
}

void CrhRequestManager::RequestSent(int kind, const std::string& dn) {
  if (table_->State(dn) == -1) return;
  if (table_->State(dn) != 2) table_->SetState(dn, 1);
  table_->SetText(dn, kColSent, CrhTableTime(Now(), false));
  CrhReportEvent(32, {dn});
  SchedulePoll(kind, dn, 0);
}

void CrhRequestManager::RequestFailed(int kind, const std::string& dn) {
  if (kind != 0) CrhReportEvent(30, {CrhLanguageText(4, 1)});
  const uint32_t interval = Interval(table_->State(dn));
  if (interval == 0) return;  // an interval of 0 stops retries as it stops polling
  After(dn, interval, kRetryTimer, kind);
}

void CrhRequestManager::TransferDone(int kind, const std::string& dn) { SchedulePoll(kind, dn, 0); }

void CrhRequestManager::CertificateReceived(int kind, const std::string& dn, bool file_changed) {
  if (file_changed && cache_ != nullptr &&
      cache_->AcceptHostCerts([this](X509* cert) { return Accept("", cert); }) == 1) {
    CrhReportEvent(34, {dn});
  }
  SchedulePoll(kind, dn, 0);
}

void CrhRequestManager::SchedulePoll(int kind, const std::string& dn, uint32_t delay) {
  const int state = table_->State(dn);
  if (state == -1) return;  // a record for a DN without a row is dropped
  if (state == 2 && config_->renewal_enabled != 0 && ExpiresSoon(dn)) {
    table_->SetState(dn, 3);
    CrhReportEvent(33, {std::to_string(config_->renewal_threshold / 86400), dn});
    const CrhRequest* request = Find(dn);
    if (request != nullptr) {
      const CrhRequest copy_source = *request;
      Process(copy_source.identity, copy_source.key_blob, copy_source.scheme, false);
    }
    return;
  }
  const uint32_t interval = Interval(state);
  if (interval == 0) return;
  After(dn, delay != 0 ? delay : interval, kPollTimer, kind);
}

void CrhRequestManager::Poll(int kind, const std::string& dn) {
  switch (kind) {
    case 4: {
      auto it = scep_.find(dn);
      if (it == scep_.end()) {
        ScepResume(dn);
      } else if (it->second->pending) {
        ScepContext& ctx = *it->second;
        ctx.state = 3;
        const uint64_t generation = ctx.generation;
        scep_client_.Poll(std::move(ctx.pending),
                          [this, dn, generation](int status, std::vector<std::string> certs,
                                                 std::unique_ptr<CrhScepTransaction> t) {
                            auto c = scep_.find(dn);
                            if (c == scep_.end() || c->second->generation != generation) return;
                            ScepResult(dn, status, std::move(certs), std::move(t));
                          });
      }
      // An enrolment still waiting for an answer polls when it ends.
      return;
    }
    case 1: {
      if (transfer_.hello) transfer_.hello();
      const CrhRequest* request = Find(dn);
      if (request == nullptr) return;
      const std::string name = CrhRequestFileName(request->identity);
      // A fetch that cannot be submitted is tried again at the next interval.
      if (name.empty() || !transfer_.fetch_certificate || !transfer_.fetch_certificate(name, dn))
        SchedulePoll(kind, dn, 0);
      return;
    }
    case 3:
      CheckFolder(dn);
      return;
    case 2:
      CrhReportEvent(44, {"T836"});
      return;
    default:
      // Transfer-service downloads and the request-folder check are not served by this manager:
      // keep the schedule so a later start picks them up.
      SchedulePoll(kind, dn, 0);
      return;
  }
}

namespace {

bool CertificateExtension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  for (const char* e : {".pem", ".bin", ".cer", ".crt", ".der"})
    if (strcasecmp(ext.c_str(), e) == 0) return true;
  return false;
}

}  // namespace

// Protocol 3: a certificate for `dn` placed in the cache directory (by hand or by a tool).
void CrhRequestManager::CheckFolder(const std::string& dn) {
  std::string host;
  std::error_code ec;
  if (platform::files::MapPath(config_->cache_directory, &host)) {
    if (!snapshot_taken_) {
      snapshot_.clear();
      for (const auto& e : std::filesystem::directory_iterator(host, ec))
        if (e.is_regular_file(ec) && CertificateExtension(e.path()))
          snapshot_[e.path().filename().string()] = e.last_write_time(ec);
      snapshot_taken_ = true;
    }
    for (const auto& e : std::filesystem::directory_iterator(host, ec)) {
      if (!e.is_regular_file(ec)) continue;
      const std::string file = e.path().filename().string();
      const auto written = e.last_write_time(ec);
      auto known = snapshot_.find(file);
      if (known != snapshot_.end() ? written <= known->second : !CertificateExtension(e.path())) continue;
      std::string der;
      if (!CrhReadCertFile(config_->cache_directory + "\\" + file, &der)) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      char* text = nullptr;
      uint32_t length = 0;
      bool handled = false;
      if (CkNameToText(X509_get_subject_name(cert), &text, &length) == CK_OK) {
        handled = strcasecmp(std::string(text, length).c_str(), dn.c_str()) == 0;
        CkFree(text, length + 1);
      }
      if (handled && Accept(dn, cert) == 1) {
        CrhReportEvent(34, {dn});
        if (manager_ != nullptr && cache_ != nullptr)
          for (auto& crl : cache_->Crls()) manager_->AddCrl(std::move(crl));
      }
      X509_free(cert);
      if (!handled) continue;
      snapshot_[file] = written;
      if (known != snapshot_.end()) break;  // a changed known file ends the walk
    }
  }
  TransferDone(3, dn);
}

bool CrhRequestManager::ResendDue(const std::string& trigger) const {
  std::string done;
  return !(resend_store_.read && resend_store_.read(&done) && done.size() <= 260 && done == trigger);
}

void CrhRequestManager::CancelResend() {
  if (resend_scheduled_) loop_->CancelTimeouts(&CrhRequestManager::OnResendTimer, this);
  resend_scheduled_ = false;
  if (!resend_trigger_.empty()) resend_trigger_.clear();
}

void CrhRequestManager::CancelRetries() {
  for (auto it = polls_.begin(); it != polls_.end();) {
    if (it->second->what != kRetryTimer) {
      ++it;
      continue;
    }
    loop_->CancelTimeouts(&CrhRequestManager::OnTimer, it->second.get());
    it = polls_.erase(it);
  }
}

void CrhRequestManager::OnResendTimer(void* context) {
  auto* self = static_cast<CrhRequestManager*>(context);
  self->resend_scheduled_ = false;
  const std::string trigger = std::move(self->resend_trigger_);
  self->resend_trigger_.clear();
  self->ResendAll(trigger);
}

void CrhRequestManager::ResumeOrResend(const std::string& trigger, bool startup) {
  if (trigger.empty() || !ResendDue(trigger)) {
    Resume();
    return;
  }
  if (startup) {
    CancelResend();
    resend_trigger_ = trigger;
    resend_scheduled_ = true;
    loop_->RegisterTimeout(kResendDelay, 0, &CrhRequestManager::OnResendTimer, this);
    return;
  }
  CancelRetries();
  ResendAll(trigger);
}

void CrhRequestManager::ResendAll(const std::string& trigger) {
  if (!ResendDue(trigger)) return;
  // Copies: processing may replace entries of the list.
  std::vector<CrhRequest> copies;
  for (const auto& r : requests_) copies.push_back(*r);
  for (const CrhRequest& r : copies) Process(r.identity, r.key_blob, r.scheme, true);
  for (CrhRequest& r : copies) OPENSSL_cleanse(r.key_blob.data(), r.key_blob.size());
  if (resend_store_.write) resend_store_.write(trigger);
  CrhReportEvent(35);
}

void CrhRequestManager::Resume() {
  for (const std::string& dn : table_->Dns()) {
    const int state = table_->State(dn);
    if (state != 1 && state != 2) continue;
    const int kind = table_->Int(dn, kColProtocol);
    if (kind == 4 && scep_.count(dn) != 0) continue;  // an enrolment in progress polls itself
    const uint32_t delay = kind == 4 ? config_->first_enrolment_interval : kResumeDelay;
    SchedulePoll(kind, dn, delay == 0 ? kResumeDelay : delay);
  }
}

// ---- SCEP ----

bool CrhRequestManager::Trusted(X509* ca) const {
  if (manager_ == nullptr) return false;
  for (const CmCert* c : manager_->Certificates()) {
    if (!c->trusted_root) continue;
    X509* root = c->x509.get();
    if (X509_cmp(root, ca) == 0) return true;
    if (X509_check_issued(root, ca) == X509_V_OK && X509_verify(ca, X509_get0_pubkey(root)) == 1) return true;
  }
  return false;
}

void CrhRequestManager::ScepEnrol(const std::string& dn, const std::string& pkcs10, EVP_PKEY* key) {
  const std::string url = config_->scep_url.empty() ? std::string() : CrhNormaliseScepUrl(config_->scep_url);
  if (url.empty()) {
    CrhReportEvent(36);
    return;
  }
  auto ctx = std::make_unique<ScepContext>();
  ctx->generation = next_generation++;
  ctx->pkcs10 = pkcs10;
  ctx->url = url;
  EVP_PKEY_up_ref(key);
  ctx->key.reset(key);
  const uint64_t generation = ctx->generation;
  scep_[dn] = std::move(ctx);
  scep_client_.GetCaCert(url, config_->scep_ca_identifier,
                         [this, dn, generation](int status, std::vector<std::string> certs,
                                                std::unique_ptr<CrhScepTransaction> t) {
                           auto c = scep_.find(dn);
                           if (c == scep_.end() || c->second->generation != generation) return;
                           ScepResult(dn, status, std::move(certs), std::move(t));
                         });
}

void CrhRequestManager::ScepResume(const std::string& dn) {
  const std::string url = config_->scep_url.empty() ? std::string() : CrhNormaliseScepUrl(config_->scep_url);
  if (url.empty()) {
    CrhReportEvent(36);
    return;
  }
  const CrhRequest* request = Find(dn);
  if (request == nullptr) {
    // After a restart the key is back only when the client repeats its request.
    SchedulePoll(4, dn, 0);
    return;
  }
  CrhPkey key(CrhImportRequestKey(request->key_blob));
  auto t = key ? crh_scep_restore_reference(table_->Text(dn, kColReference), url, dn, key.get()) : nullptr;
  if (!t) {
    CrhReportEvent(44, {"P346"});
    return;
  }
  auto ctx = std::make_unique<ScepContext>();
  ctx->generation = next_generation++;
  ctx->state = 3;
  ctx->url = url;
  ctx->key = std::move(key);
  const uint64_t generation = ctx->generation;
  scep_[dn] = std::move(ctx);
  scep_client_.Poll(std::move(t), [this, dn, generation](int status, std::vector<std::string> certs,
                                                         std::unique_ptr<CrhScepTransaction> tr) {
    auto c = scep_.find(dn);
    if (c == scep_.end() || c->second->generation != generation) return;
    ScepResult(dn, status, std::move(certs), std::move(tr));
  });
}

void CrhRequestManager::ScepResult(const std::string& dn, int status, std::vector<std::string> certs,
                                   std::unique_ptr<CrhScepTransaction> t) {
  auto it = scep_.find(dn);
  if (it == scep_.end()) return;
  ScepContext& ctx = *it->second;
  const int low = status & 0xff;
  if (ctx.state == 1 && low == kScepSuccess) {
    std::vector<X509Ptr> parsed;
    for (const std::string& der : certs) {
      X509Ptr x = Parse(der);
      if (!x) break;
      parsed.push_back(std::move(x));
    }
    X509* ca = nullptr;
    X509* recipient = parsed.empty() ? nullptr : parsed.front().get();
    for (auto& x : parsed) {
      if (ca == nullptr && X509_check_ca(x.get()) != 0) ca = x.get();
      if (parsed.size() > 1 && X509_check_ca(x.get()) == 0 && recipient == parsed.front().get() &&
          (X509_get_key_usage(x.get()) & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_ENCIPHER_ONLY)) != 0)
        recipient = x.get();
    }
    if (ca == nullptr) ca = recipient;
    // Plain HTTP vouches for nothing: the tables must.
    const bool trusted = ca != nullptr && Trusted(ca) &&
                         (recipient == ca || (X509_check_issued(ca, recipient) == X509_V_OK &&
                                              X509_verify(recipient, X509_get0_pubkey(ca)) == 1));
    if (!trusted) {
      CrhReportEvent(38);
      scep_.erase(it);
      RequestFailed(4, dn);
      return;
    }
    if (manager_ != nullptr) {
      for (auto& x : parsed) {
        if (manager_->AddCert(CmCertFromDer(Der(x.get()))) == kCmOk)
          CrhReportEvent(40, {"serial number " + CrhSerialDecimal(x.get())});
      }
    }
    ctx.state = 2;
    const uint64_t generation = ctx.generation;
    scep_client_.PkcsReq(ctx.url, recipient, dn, ctx.pkcs10, ctx.key.get(),
                         [this, dn, generation](int s, std::vector<std::string> c,
                                                std::unique_ptr<CrhScepTransaction> tr) {
                           auto found = scep_.find(dn);
                           if (found == scep_.end() || found->second->generation != generation) return;
                           ScepResult(dn, s, std::move(c), std::move(tr));
                         });
    return;
  }
  if (ctx.state >= 2 && (low == kScepSuccess || low == kScepPending)) {
    const bool first_answer = ctx.state == 2;
    if (t) table_->SetText(dn, kColReference, crh_scep_save_reference(*t));
    if (low == kScepPending) {
      ctx.pending = std::move(t);
      ctx.state = 3;
      // The one poll chain of this DN: the request-sent item's schedule, or the next interval.
      if (first_answer) RequestSent(4, dn);
      else SchedulePoll(4, dn, 0);
      return;
    }
    scep_.erase(it);
    if (first_answer) RequestSent(4, dn);
    X509Ptr cert = certs.empty() ? nullptr : Parse(certs.front());
    if (cert && Accept(dn, cert.get()) == 1) {
      if (cache_ != nullptr) cache_->StoreCert(cert.get());
      CrhReportEvent(34, {dn});
      SchedulePoll(4, dn, 0);
    } else {
      TransferDone(4, dn);
    }
    return;
  }
  const std::string state_name = CrhLanguageText(5, ctx.state);
  if (low == kScepHttpError) {
    CrhReportEvent(37, {state_name, CrhLanguageText(8, HttpResultIndex(status >> 8))});
  } else if (low == kScepConnectFailed) {
    CrhReportEvent(37, {state_name, CrhLanguageText(2, IpErrorIndex(status >> 8))});
  } else {
    CrhReportEvent(39, {state_name, CrhLanguageText(6, std::min(low, kScepFailureTexts - 1))});
  }
  const bool polling = ctx.state == 3;
  scep_.erase(it);
  if (polling) TransferDone(4, dn);
  else RequestFailed(4, dn);
}

}  // namespace certkeeper
