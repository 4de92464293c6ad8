#include "cert/handler/http_client.h"

#include <curl/curl.h>

#include "platform/net/net.h"

namespace certkeeper {

namespace {
constexpr size_t kMaxBody = 1 << 20;
constexpr long kConnectTimeout = 30;
constexpr long kTransferTimeout = 60;
}  // namespace

struct CrhHttpClient::Transfer {
  CURL* easy = nullptr;
  Done done;
  CrhHttpResult result;
  bool too_long = false;
};

struct CrhHttpClient::Socket {
  CrhHttpClient* client = nullptr;
  int fd = -1;
  uint32_t what = 0;
  HANDLE event = nullptr;
};

namespace {
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CrhHttpClient::Transfer*>(user);
  const size_t n = size * count;
  if (t->result.body.size() + n > kMaxBody) {
    t->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  t->result.body.append(data, n);
  return n;
}
}  // namespace

CrhHttpClient::CrhHttpClient(EventLoop* loop) : loop_(loop) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  CURLM* multi = curl_multi_init();
  multi_ = multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CrhHttpClient::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CrhHttpClient::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

CrhHttpClient::~CrhHttpClient() {
  CancelAll();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  loop_->CancelTimeouts(&CrhHttpClient::OnTimeout, this);
}

void CrhHttpClient::CancelAll() {
  auto* multi = static_cast<CURLM*>(multi_);
  while (!transfers_.empty()) {
    auto it = transfers_.begin();
    curl_multi_remove_handle(multi, it->second->easy);  // closes its sockets through OnSocket
    curl_easy_cleanup(it->second->easy);
    transfers_.erase(it);
  }
}

bool CrhHttpClient::Get(const std::string& url, Done done) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  auto t = std::make_unique<Transfer>();
  t->easy = easy;
  t->done = std::move(done);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTransferTimeout);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    return false;
  }
  transfers_[easy] = std::move(t);
  return true;
}

int CrhHttpClient::OnSocket(void* /*easy*/, int fd, int what, void* self_ptr, void* /*socket_data*/) {
  auto* self = static_cast<CrhHttpClient*>(self_ptr);
  auto it = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      platform::net::CancelSelectEvent(fd);
      self->loop_->UnregisterEvent(it->second->event);
      platform::CloseHandle(it->second->event);
      self->sockets_.erase(it);
    }
    return 0;
  }
  if (it == self->sockets_.end()) {
    auto s = std::make_unique<Socket>();
    s->client = self;
    s->fd = fd;
    s->event = platform::CreateEvent(false, false);
    if (s->event == nullptr) return -1;
    self->loop_->RegisterEvent(s->event, &CrhHttpClient::OnReady, s.get());
    it = self->sockets_.emplace(fd, std::move(s)).first;
  }
  Socket& s = *it->second;
  s.what = (what & CURL_POLL_IN ? platform::net::kSelectRead : 0) |
           (what & CURL_POLL_OUT ? platform::net::kSelectWrite : 0);
  platform::net::SelectEvent(fd, s.event, s.what);
  return 0;
}

int CrhHttpClient::OnTimer(void* /*multi*/, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CrhHttpClient*>(self_ptr);
  self->loop_->CancelTimeouts(&CrhHttpClient::OnTimeout, self);
  if (timeout_ms >= 0)
    self->loop_->RegisterTimeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000, &CrhHttpClient::OnTimeout, self);
  return 0;
}

void CrhHttpClient::OnTimeout(void* self_ptr) {
  static_cast<CrhHttpClient*>(self_ptr)->Action(CURL_SOCKET_TIMEOUT);
}

void CrhHttpClient::OnReady(HANDLE /*handle*/, void* socket) {
  auto* s = static_cast<Socket*>(socket);
  s->client->Action(s->fd);
}

void CrhHttpClient::Action(int fd) {
  int running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), fd, 0, &running);
  Rearm();
  Finish();
}

// A readiness event fires once per selection: select every socket again for what libcurl last
// asked.
void CrhHttpClient::Rearm() {
  for (auto& [fd, s] : sockets_) platform::net::SelectEvent(fd, s->event, s->what);
}

void CrhHttpClient::Finish() {
  auto* multi = static_cast<CURLM*>(multi_);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    CrhHttpResult& r = t->result;
    r.transport_error = t->too_long ? CURLE_FILESIZE_EXCEEDED : static_cast<int>(code);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.connected = code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST &&
                  code != CURLE_OPERATION_TIMEDOUT;
    char* type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) r.content_type = type;
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    if (t->done) t->done(r);
  }
}

}  // namespace certkeeper
