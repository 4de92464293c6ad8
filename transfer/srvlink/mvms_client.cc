// Map of this file:
//   PoolEntry, curl and status mapping ........ the pool's element and the answer tables
//   Exchange / Send ............................ one HTTP request with its one 401 retry
//   DownloadSink ............................... the streamed body of MVMSDownloadFile
//   CMvmsClient ................................ session, pool and the four requests
#include "transfer/srvlink/mvms_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/files/files.h"
#include "transfer/common/xfr_error_text.h"
#include "transfer/common/xfr_file.h"
#include "transfer/srvlink/request_name.h"

#ifndef SRVLINK_PRODUCT_VERSION
#define SRVLINK_PRODUCT_VERSION ""
#endif

namespace srvlink {

namespace files = platform::files;
using xfr::CXfrFile;

// ---- PoolEntry, curl and status mapping -----------------------------------------------------

// One server connection of the pool. Every request runs on an easy handle of its own, made for it
// and closed after it, so nothing one answer leaves in a handle (libcurl keeps, for instance, the
// last header of an answer to continue folded lines with) can reach the next request. What must
// outlive a request, the open connection (with its TLS session and the server's resolved address),
// lives in the entry's share, which each request's handle joins.
struct PoolEntry {
  uintptr_t id = 0;
  CURLSH* share = nullptr;
  bool in_use = false;  // guarded by the client's mu_
  UrlParts parts;       // guarded by the client's mu_
  platform::Mutex request_mu;  // held for one exchange: one request at a time uses the share
  // libcurl locks the share's parts through these, one lock per kind of shared data; a request
  // and the cleanup of its handle are the only users, but libcurl requires them once it shares.
  platform::Mutex share_mu[CURL_LOCK_DATA_LAST];

  // Makes the share; false when libcurl cannot.
  bool OpenShare();

  ~PoolEntry() {
    // Every handle that joined the share was closed with its request, before this.
    if (share != nullptr) curl_share_cleanup(share);
    // parts.password wipes itself.
  }
};

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* context)
    NO_THREAD_SAFETY_ANALYSIS {
  static_cast<PoolEntry*>(context)->share_mu[data].Lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* context) NO_THREAD_SAFETY_ANALYSIS {
  static_cast<PoolEntry*>(context)->share_mu[data].Unlock();
}

}  // namespace

bool PoolEntry::OpenShare() {
  share = curl_share_init();
  if (share == nullptr) return false;
  bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShare) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare) == CURLSHE_OK &&
            curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) {
    curl_share_cleanup(share);
    share = nullptr;
  }
  return ok;
}

namespace {

// curl's receive buffer, the most one body callback hands over.
constexpr size_t kReceiveBuffer = 1024 * 1024;
// A download's body reaches its file in writes of this size (the last one shorter).
constexpr size_t kWriteChunk = 1024 * 1024;

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's failures as the internet client's codes that callers and the message table know.
uint32_t InetErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return xfr::kInetUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return xfr::kInetInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return xfr::kInetNameNotResolved;
    case CURLE_COULDNT_CONNECT: return xfr::kInetCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return xfr::kInetTimeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return xfr::kInetConnectionAborted;
    case CURLE_SEND_ERROR: return xfr::kInetConnectionReset;
    case CURLE_WEIRD_SERVER_REPLY: return xfr::kInetInvalidServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION: return xfr::kInetInvalidCa;
    case CURLE_SSL_CERTPROBLEM: return xfr::kInetClientCertNeeded;
    case CURLE_SSL_CONNECT_ERROR: return xfr::kInetSecureChannelError;
    case CURLE_ABORTED_BY_CALLBACK: return xfr::kInetOperationCancelled;
    case CURLE_OUT_OF_MEMORY: return platform::ERROR_NOT_ENOUGH_MEMORY;
    default: return xfr::kInetInternalError;
  }
}

// The status table of every request (401 handled by the caller's retry).
XfrErrorCode CodeFromStatus(long status) {
  switch (status) {
    case 200: return XFR_OK;
    case 304:
    case 409:
    case 504: return XFR_ERR_FAILED;
    case 400:
    case 501: return XFR_ERR_ENDED;
    case 401:
    case 407: return XFR_ERR_ACCESS_DENIED;
    case 404: return XFR_ERR_HOST_UNKNOWN;
    default: return XFR_ERR_GENERAL;
  }
}

// ---- Exchange / Send ----------------------------------------------------------------------------

enum class BodyMode { kDrop, kCollect, kStream };

struct Exchange {
  bool post = false;
  const char* body = nullptr;
  size_t body_size = 0;
  BodyMode mode = BodyMode::kDrop;
  size_t collect_limit = 0;                             // kCollect: more is "too long"
  std::function<bool(const char*, size_t)> stream;      // kStream: false stops the transfer
  // kStream, optional: called whenever nothing has arrived for kIdleCheck; false stops the
  // transfer as `stream` does. A stalled server cannot keep a cancelled caller waiting.
  std::function<bool()> idle;
  std::chrono::steady_clock::time_point last_activity;

  // Results of the last attempt.
  long status = 0;
  std::string collected;
  bool too_long = false;
  bool stopped = false;  // the stream asked to stop
  CURLcode curl = CURLE_OK;
  CURL* easy = nullptr;
};

// How long a transfer may go without data before its idle check runs (again).
constexpr auto kIdleCheck = std::chrono::seconds(1);

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* x = static_cast<Exchange*>(context);
  const size_t n = size * count;
  x->last_activity = std::chrono::steady_clock::now();
  long status = 0;
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // the body of a failure answer is not the caller's
  switch (x->mode) {
    case BodyMode::kDrop:
      return n;
    case BodyMode::kCollect:
      if (x->collected.size() + n > x->collect_limit) {
        x->too_long = true;
        return 0;  // ends the transfer
      }
      x->collected.append(data, n);
      return n;
    case BodyMode::kStream:
      if (!x->stream(data, n)) {
        x->stopped = true;
        return 0;
      }
      return n;
  }
  return 0;
}

// libcurl calls this about once a second also while nothing arrives (and more often while data
// flows); the idle check runs only after a second without data.
int OnTransferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now - x->last_activity < kIdleCheck) return 0;
  x->last_activity = now;
  if (x->idle()) return 0;
  x->stopped = true;
  return 1;  // ends the transfer (CURLE_ABORTED_BY_CALLBACK)
}

struct SlistCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sends one request on `entry` for `object_name` and maps the answer. On 401, sends once more with
// the connection's credentials; a second 401 answers 9, 407 answers 9 at once. A transport failure
// stores its internet client code and answers 4. When the body handler stopped the transfer
// (too_long, stopped) the answer is XFR_OK and the caller looks at those flags.
// REQUIRES: entry.request_mu held.
struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

XfrErrorCode Send(PoolEntry& entry, const UrlParts& parts, const RequestSettings& settings,
                  const std::string& object_name, Exchange* x, xfr::CXfrThreadErrors* errors) {
  std::string url = parts.Origin();
  if (object_name.empty() || object_name[0] != '/') url += '/';
  url += object_name;

  // Connection: Keep-Alive asks an HTTP/1.0 server to keep the connection for the next request.
  // An empty Content-Type drops curl's form type from the upload; the server takes raw bytes.
  std::unique_ptr<curl_slist, SlistCloser> headers;
  for (const char* h : {"Connection: Keep-Alive", "Accept: */*", "Content-Type:"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    if (next == nullptr) {
      errors->Set(platform::ERROR_NOT_ENOUGH_MEMORY);
      return XFR_ERR_OUT_OF_MEMORY;
    }
    headers.release();
    headers.reset(next);
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    // A fresh handle for each attempt: it starts with no option, header or credential of an
    // earlier one, and finds the entry's open connection in the share.
    std::unique_ptr<CURL, EasyCloser> handle(curl_easy_init());
    CURL* easy = handle.get();
    if (easy == nullptr || curl_easy_setopt(easy, CURLOPT_SHARE, entry.share) != CURLE_OK) {
      errors->Set(platform::ERROR_NOT_ENOUGH_MEMORY);
      return XFR_ERR_NETWORK;
    }
    x->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // An empty proxy text means "direct", also against proxy variables in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
    // A server that sends nothing for five minutes is given up (a timeout, 12002).
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 300L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    if (x->post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body_size));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, x->body_size ? x->body : "");
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, x);
    if (x->idle) {
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, x);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (attempt == 1) {
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy, CURLOPT_USERNAME, parts.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, parts.password.c_str());
    }

    x->status = 0;
    x->collected.clear();
    x->too_long = false;
    x->stopped = false;
    x->last_activity = std::chrono::steady_clock::now();
    x->curl = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &x->status);
    x->easy = nullptr;
    // Closing the handle drops its copy of the password and whatever the answer left in it.
    handle.reset();
    if (x->too_long || x->stopped) return XFR_OK;
    if (x->curl != CURLE_OK) {
      errors->Set(InetErrorFromCurl(x->curl));
      return XFR_ERR_NETWORK;
    }
    if (x->status == 401 && attempt == 0) continue;
    return CodeFromStatus(x->status);
  }
  return XFR_ERR_ACCESS_DENIED;
}

// ---- Status record ------------------------------------------------------------------------------

void Report(MVMSProgressCallback callback, XfrTransferStatus* record, int32_t phase, int32_t state,
            uint32_t count, const std::string& name, void* data, uint32_t length) {
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  platform::PutLE32(bytes + MVMS_STATUS_PHASE_OFFSET, static_cast<uint32_t>(phase));
  platform::PutLE32(bytes + MVMS_STATUS_STATE_OFFSET, static_cast<uint32_t>(state));
  const size_t n = std::min<size_t>(name.size(), MVMS_STATUS_NAME_SIZE - 1);
  std::memcpy(bytes + MVMS_STATUS_NAME_OFFSET, name.data(), n);
  bytes[MVMS_STATUS_NAME_OFFSET + n] = 0;
  platform::PutLE32(bytes + MVMS_STATUS_COUNT_OFFSET, count);
  callback(record, data, length);
}

int32_t RecordState(const XfrTransferStatus* record) {
  return platform::GetLE32s(reinterpret_cast<const uint8_t*>(record) + MVMS_STATUS_STATE_OFFSET);
}

// ---- DownloadSink -------------------------------------------------------------------------------

// Receives the body of a 200 answer: opens the safe-write file on the first data, writes what
// arrives (gathered into writes of kWriteChunk bytes, so that a body is few system calls whatever
// pieces the network hands over), and reports each 512-byte block as it arrives. A file that cannot be opened or written keeps its
// failure and the rest of the body is read and dropped; a report whose state comes back 11 or 9
// stops the transfer.
class DownloadSink {
 public:
  DownloadSink(const char* local_path, MVMSProgressCallback callback, XfrTransferStatus* record)
      : local_path_(local_path), callback_(callback), record_(record) {}

  bool OnData(const char* data, size_t n) {
    if (!opened_) {
      opened_ = true;
      file_result_ = file_.Open(local_path_.c_str(), files::GENERIC_WRITE, files::FILE_SHARE_READ,
                                xfr::kXfrCreateSafeWrite);
      if (file_result_ != XFR_OK) file_error_ = file_.LastSystemError();
    }
    if (first_.size() < kDownloadBlock) {
      first_.append(data, std::min(n, kDownloadBlock - first_.size()));
    }
    if (file_result_ == XFR_OK) Gather(data, n);
    const uint64_t before = total_;
    total_ += n;
    // One report per block boundary crossed; the reports see the total at that boundary.
    for (uint64_t mark = (before / kDownloadBlock + 1) * kDownloadBlock; mark <= total_;
         mark += kDownloadBlock) {
      if (!ReportBlock(mark)) return false;
    }
    return true;
  }

  // Nothing arrived for a while: the last report is made again (before the first one: count 0,
  // no data), so that a caller who wants the download ended can say so through the state even
  // while the server sends nothing. False when it did.
  bool Idle() {
    if (callback_ == nullptr || record_ == nullptr) return true;
    Report(callback_, record_, 1, 6, reported_count_, local_path_, nullptr, 0);
    return ReadCancel();
  }

  // After the whole body: what is still gathered is written, and the last, partial block is
  // reported like the others.
  bool Finish() {
    if (file_result_ == XFR_OK) WritePending();
    if (total_ > kDownloadBlock && total_ % kDownloadBlock != 0) return ReportBlock(total_);
    return true;
  }

  uint64_t total() const { return total_; }
  XfrErrorCode cancel_result() const { return cancel_result_; }
  XfrErrorCode file_result() const { return file_result_; }
  uint32_t file_error() const { return file_error_; }
  CXfrFile& file() { return file_; }
  bool opened() const { return opened_; }

 private:
  void Gather(const char* data, size_t n) {
    if (pending_ == nullptr) pending_.reset(new char[kWriteChunk]);  // not zero-filled
    while (n > 0 && file_result_ == XFR_OK) {
      const size_t take = std::min(n, kWriteChunk - pending_size_);
      std::memcpy(pending_.get() + pending_size_, data, take);
      pending_size_ += take;
      data += take;
      n -= take;
      if (pending_size_ == kWriteChunk) WritePending();
    }
  }

  void WritePending() {
    const size_t n = pending_size_;
    pending_size_ = 0;
    if (n == 0) return;
    if (file_.Write(pending_.get(), static_cast<uint32_t>(n)) != static_cast<int32_t>(n)) {
      file_result_ = XFR_ERR_GENERAL;
      file_error_ = file_.LastSystemError();
      file_.Discard();
    }
  }

  bool ReportBlock(uint64_t total) {
    if (callback_ == nullptr || record_ == nullptr) return true;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    if (!reported_) {
      reported_ = true;
      Report(callback_, record_, 1, 6, count,
             file_.WorkingName().empty() ? local_path_ : file_.WorkingName(), first_.data(),
             static_cast<uint32_t>(kDownloadBlock));
    } else {
      Report(callback_, record_, 1, 6, count, local_path_, nullptr, 0);
    }
    reported_count_ = count;
    return ReadCancel();
  }

  // The record's state after a report: 11 and 9 end the download.
  bool ReadCancel() {
    const int32_t state = RecordState(record_);
    if (state == 11) cancel_result_ = XFR_ERR_ENDED;
    if (state == 9) cancel_result_ = XFR_ERR_FAILED;
    return cancel_result_ == XFR_OK;
  }

  std::string local_path_;
  MVMSProgressCallback callback_;
  XfrTransferStatus* record_;
  CXfrFile file_;
  bool opened_ = false;
  bool reported_ = false;
  uint32_t reported_count_ = 0;  // the count of the last report, 0 before the first
  std::string first_;
  std::unique_ptr<char[]> pending_;  // kWriteChunk bytes once data arrives
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
  XfrErrorCode file_result_ = XFR_OK;
  uint32_t file_error_ = 0;
  XfrErrorCode cancel_result_ = XFR_OK;
};

// Reads the host's product version for the user agent.
std::string ProductVersion() { return SRVLINK_PRODUCT_VERSION; }

}  // namespace

// ---- CMvmsClient --------------------------------------------------------------------------------

CMvmsClient& CMvmsClient::Instance() {
  static CMvmsClient* client = new CMvmsClient();
  return *client;
}

void CMvmsClient::SetPoolWaitForTesting(std::chrono::milliseconds wait) {
  platform::MutexLock lock(&mu_);
  pool_wait_ = wait;
}

void CMvmsClient::SetCaFileForTesting(const std::string& ca_file) {
  platform::MutexLock lock(&mu_);
  ca_file_ = ca_file;
}

XfrErrorCode CMvmsClient::Initialize(int16_t use_proxy, const char* proxy) {
  platform::WriterLock session(&session_mu_);
  {
    platform::MutexLock lock(&mu_);
    if (initialized_) return XFR_OK;
  }
  if (use_proxy != 0 && (proxy == nullptr || proxy[0] == '\0')) return XFR_ERR_BAD_ARGUMENT;
  EnsureCurlGlobal();
  if (!guard_.is_open() && !guard_.Open(kPoolGuardName)) {
    errors_.Set(platform::GetLastError());
    return XFR_ERR_GENERAL;
  }
  platform::MutexLock lock(&mu_);
  user_agent_ = kUserAgent;
  const std::string version = ProductVersion();
  if (!version.empty()) user_agent_ += " " + version;
  proxy_ = use_proxy != 0 ? proxy : "";
  initialized_ = true;
  return XFR_OK;
}

XfrErrorCode CMvmsClient::Connect(const char* url, const char* user, const char* password,
                                  MVMSConnection* connection) {
  if (connection == nullptr) return XFR_ERR_BAD_ARGUMENT;
  *connection = nullptr;
  UrlParts parts;
  uint32_t split_error = 0;
  const bool split = SplitUrl(url, &parts, &split_error);
  if (split) {
    if (user != nullptr && std::strlen(user) <= kMaxUser) parts.user = user;
    if (password != nullptr && std::strlen(password) <= kMaxPassword) {
      parts.password.Assign(password);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
    {
      platform::ReaderLock session(&session_mu_);
      {
        platform::MutexLock lock(&mu_);
        if (!initialized_) return XFR_ERR_GENERAL;
      }
      if (!split) {
        errors_.Set(split_error);
        return XFR_ERR_GENERAL;
      }
      GuardWriteLock hold;
      if (!hold.acquire(&guard_)) {
        errors_.Set(platform::GetLastError());
        return XFR_ERR_GENERAL;
      }
      platform::MutexLock lock(&mu_);
      // A free entry, searching from the last, takes the caller's URL parts.
      for (auto it = pool_.rbegin(); it != pool_.rend(); ++it) {
        if (!(*it)->in_use) {
          (*it)->parts = parts;
          (*it)->in_use = true;
          *connection = reinterpret_cast<MVMSConnection>((*it)->id);
          return XFR_OK;
        }
      }
      if (pool_.size() < kMaxPoolEntries) {
        auto entry = std::make_shared<PoolEntry>();
        if (!entry->OpenShare()) {
          errors_.Set(platform::ERROR_NOT_ENOUGH_MEMORY);
          return XFR_ERR_GENERAL;
        }
        entry->id = next_id_++;
        entry->parts = parts;
        entry->in_use = true;
        pool_.push_back(entry);
        *connection = reinterpret_cast<MVMSConnection>(entry->id);
        return XFR_OK;
      }
      // Every entry is busy: an entry in use is never handed out a second time. Wait for one.
      generation = release_generation_;
      deadline = start + pool_wait_;
    }
    platform::MutexLock lock(&mu_);
    while (release_generation_ == generation) {
      if (!released_.WaitUntil(&mu_, deadline) && release_generation_ == generation) {
        errors_.Set(xfr::kInetOutOfHandles);
        return XFR_ERR_GENERAL;
      }
    }
  }
}

XfrErrorCode CMvmsClient::Disconnect(MVMSConnection connection) {
  platform::ReaderLock session(&session_mu_);
  {
    platform::MutexLock lock(&mu_);
    if (!initialized_) return XFR_ERR_BAD_ARGUMENT;
  }
  GuardWriteLock hold;
  if (!hold.acquire(&guard_)) return XFR_ERR_GENERAL;
  platform::MutexLock lock(&mu_);
  for (auto& entry : pool_) {
    if (reinterpret_cast<MVMSConnection>(entry->id) == connection && entry->in_use) {
      entry->in_use = false;
      ++release_generation_;
      released_.SignalAll();
      return XFR_OK;
    }
  }
  return XFR_ERR_BAD_ARGUMENT;
}

XfrErrorCode CMvmsClient::Lookup(MVMSConnection connection, std::shared_ptr<PoolEntry>* entry,
                                 UrlParts* parts, RequestSettings* settings) {
  if (connection == nullptr) return XFR_ERR_BAD_ARGUMENT;
  platform::ReaderLock session(&session_mu_);
  {
    platform::MutexLock lock(&mu_);
    if (!initialized_) return XFR_ERR_BAD_ARGUMENT;
  }
  GuardReadLock hold;
  if (!hold.acquire(&guard_)) return XFR_ERR_GENERAL;
  platform::MutexLock lock(&mu_);
  for (auto& e : pool_) {
    if (reinterpret_cast<MVMSConnection>(e->id) == connection && e->in_use) {
      *entry = e;
      *parts = e->parts;
      *settings = RequestSettings{user_agent_, proxy_, ca_file_};
      return XFR_OK;
    }
  }
  return XFR_ERR_BAD_ARGUMENT;
}

XfrErrorCode CMvmsClient::GetVersion(MVMSConnection connection, uint16_t* major,
                                     uint16_t* minor) {
  std::shared_ptr<PoolEntry> entry;
  UrlParts parts;
  RequestSettings settings;
  if (XfrErrorCode rc = Lookup(connection, &entry, &parts, &settings)) return rc;
  if (major == nullptr || minor == nullptr) return XFR_ERR_BAD_ARGUMENT;
  std::string object_name;
  if (!BuildObjectName(parts.path, Command::kGetVersion, 0, 0, nullptr, nullptr, &object_name)) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  Exchange x;
  x.mode = BodyMode::kCollect;
  x.collect_limit = 511;
  XfrErrorCode rc;
  {
    platform::MutexLock request(&entry->request_mu);
    rc = Send(*entry, parts, settings, object_name, &x, &errors_);
  }
  if (x.too_long) return XFR_ERR_GENERAL;
  if (rc == XFR_ERR_FAILED) {
    errors_.Set(XFR_DETAIL_NO_SERVER_VERSION);
    return XFR_ERR_NETWORK;
  }
  if (rc != XFR_OK) return rc;
  if (x.collected.empty()) return XFR_ERR_GENERAL;
  const size_t dot = x.collected.find('.');
  if (dot == std::string::npos) return XFR_ERR_GENERAL;
  *major = static_cast<uint16_t>(std::strtoul(x.collected.substr(0, dot).c_str(), nullptr, 10));
  *minor = static_cast<uint16_t>(std::strtoul(x.collected.c_str() + dot + 1, nullptr, 10));
  return XFR_OK;
}

XfrErrorCode CMvmsClient::GetPackageName(MVMSConnection connection, uint16_t type,
                                         uint16_t identity_count, const char* const* identities,
                                         char* name, uint32_t* size) {
  if (name == nullptr || size == nullptr || *size == 0) return XFR_ERR_BAD_ARGUMENT;
  name[0] = '\0';
  std::shared_ptr<PoolEntry> entry;
  UrlParts parts;
  RequestSettings settings;
  if (XfrErrorCode rc = Lookup(connection, &entry, &parts, &settings)) return rc;
  std::string object_name;
  if (!BuildObjectName(parts.path, Command::kCompileName, type, identity_count, identities,
                       nullptr, &object_name)) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  Exchange x;
  x.mode = BodyMode::kCollect;
  x.collect_limit = *size - 1;  // the body must be shorter than the buffer
  XfrErrorCode rc;
  {
    platform::MutexLock request(&entry->request_mu);
    rc = Send(*entry, parts, settings, object_name, &x, &errors_);
  }
  if (x.too_long) return XFR_ERR_GENERAL;
  if (rc != XFR_OK) return rc;
  std::memcpy(name, x.collected.data(), x.collected.size());
  name[x.collected.size()] = '\0';
  *size = static_cast<uint32_t>(x.collected.size() + 1);
  return XFR_OK;
}

XfrErrorCode CMvmsClient::SendPackage(MVMSConnection connection, uint16_t type,
                                      uint16_t identity_count, const char* const* identities,
                                      const char* local_file, char* name, int32_t* size) {
  if (size == nullptr) return XFR_ERR_BAD_ARGUMENT;
  const int32_t capacity = *size;
  *size = -1;
  if (capacity > 0 && name == nullptr) return XFR_ERR_BAD_ARGUMENT;
  std::shared_ptr<PoolEntry> entry;
  UrlParts parts;
  RequestSettings settings;
  if (XfrErrorCode rc = Lookup(connection, &entry, &parts, &settings)) return rc;
  std::string object_name;
  if (!BuildObjectName(parts.path, Command::kUploadPackage, type, identity_count, identities,
                       name, &object_name)) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  if (local_file == nullptr) return XFR_ERR_BAD_ARGUMENT;

  std::string body;
  {
    CXfrFile file;
    XfrErrorCode rc = file.Open(local_file, files::GENERIC_READ, files::FILE_SHARE_READ,
                                files::OPEN_EXISTING);
    if (rc != XFR_OK) {
      errors_.Set(file.LastSystemError());
      return rc == XFR_ERR_FILE_NOT_FOUND ? rc : XfrErrorCode{XFR_ERR_GENERAL};
    }
    const uint64_t length = file.GetSize();
    if (length >= (uint64_t{1} << 32) || length > static_cast<uint64_t>(INT32_MAX)) {
      return XFR_ERR_OUT_OF_MEMORY;
    }
    try {
      body.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      errors_.Set(platform::ERROR_NOT_ENOUGH_MEMORY);
      return XFR_ERR_OUT_OF_MEMORY;
    }
    size_t have = 0;
    while (have < body.size()) {
      int32_t n = file.Read(body.data() + have, static_cast<uint32_t>(body.size() - have));
      if (n <= 0) {
        if (n < 0) errors_.Set(file.LastSystemError());
        return XFR_ERR_TRUNCATED;
      }
      have += static_cast<size_t>(n);
    }
    file.Close();
  }

  Exchange x;
  x.post = true;
  x.body = body.data();
  x.body_size = body.size();
  x.mode = capacity > 0 ? BodyMode::kCollect : BodyMode::kDrop;
  x.collect_limit = capacity > 0 ? static_cast<size_t>(capacity) - 1 : 0;
  XfrErrorCode rc;
  {
    platform::MutexLock request(&entry->request_mu);
    rc = Send(*entry, parts, settings, object_name, &x, &errors_);
  }
  if (rc != XFR_OK) return rc;
  // Sent: the output size is the size of the package, whatever the assigned name's length.
  *size = static_cast<int32_t>(body.size());
  if (capacity > 0) {
    if (x.too_long) return XFR_ERR_GENERAL;
    std::memcpy(name, x.collected.data(), x.collected.size());
    name[x.collected.size()] = '\0';
  }
  return XFR_OK;
}

XfrErrorCode CMvmsClient::DownloadFile(MVMSConnection connection, const char* name,
                                       const char* local_path, MVMSProgressCallback callback,
                                       XfrTransferStatus* record, const char* counter) {
  if (connection == nullptr || name == nullptr || local_path == nullptr) {
    return XFR_ERR_BAD_ARGUMENT;
  }
  std::shared_ptr<PoolEntry> entry;
  UrlParts parts;
  RequestSettings settings;
  if (XfrErrorCode rc = Lookup(connection, &entry, &parts, &settings)) return rc;
  // The name and counter go into the request line as given: nothing that could end or split it.
  if (!IsSafeRequestText(name) || (counter != nullptr && !IsSafeRequestText(counter))) {
    errors_.Set(platform::ERROR_INVALID_PARAMETER);
    return XFR_ERR_BAD_ARGUMENT;
  }
  std::string object_name = name;
  if (counter != nullptr) object_name += std::string("&Counter=") + counter;
  if (object_name.size() >= kMaxObjectName) return XFR_ERR_BAD_ARGUMENT;

  DownloadSink sink(local_path, callback, record);
  Exchange x;
  x.mode = BodyMode::kStream;
  x.stream = [&sink](const char* data, size_t n) { return sink.OnData(data, n); };
  x.idle = [&sink] { return sink.Idle(); };
  XfrErrorCode rc;
  {
    platform::MutexLock request(&entry->request_mu);
    rc = Send(*entry, parts, settings, object_name, &x, &errors_);
  }
  if (x.stopped) {
    sink.file().Discard();
    return sink.cancel_result();
  }
  if (rc != XFR_OK) {
    sink.file().Discard();
    return rc == XFR_ERR_HOST_UNKNOWN ? XfrErrorCode{XFR_ERR_NO_PACKAGE} : rc;
  }
  if (!sink.Finish()) {
    sink.file().Discard();
    return sink.cancel_result();
  }
  if (!sink.opened()) {
    // An empty answer is no package: the caller must not take an old local file for the new one.
    return XFR_ERR_NO_PACKAGE;
  }
  if (sink.file_result() != XFR_OK) {
    errors_.Set(sink.file_error());
    return sink.file_result();
  }
  if (XfrErrorCode closed = sink.file().Close()) {
    errors_.Set(sink.file().LastSystemError());
    return closed;
  }
  if (record != nullptr) {
    platform::PutLE32(reinterpret_cast<uint8_t*>(record) + MVMS_STATUS_COUNT_OFFSET,
                      static_cast<uint32_t>(std::min<uint64_t>(sink.total(), UINT32_MAX)));
  }
  return XFR_OK;
}

XfrErrorCode CMvmsClient::Cleanup() {
  platform::WriterLock session(&session_mu_);
  std::vector<std::shared_ptr<PoolEntry>> closing;
  {
    platform::MutexLock lock(&mu_);
    if (!initialized_) return XFR_OK;
  }
  {
    GuardWriteLock hold;
    hold.acquire(&guard_);
    platform::MutexLock lock(&mu_);
    closing.swap(pool_);
    initialized_ = false;
    ++release_generation_;
    released_.SignalAll();
  }
  // Entries whose requests still run close when those requests end.
  closing.clear();
  guard_.Close();
  return XFR_OK;
}

}  // namespace srvlink
