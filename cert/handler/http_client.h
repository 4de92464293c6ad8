// certkeeper's HTTP GET client: libcurl's multi interface driven by the event loop. libcurl's
// sockets become handles through the net layer's readiness events (registered in the loop), its
// timer becomes a loop timeout, so a transfer never blocks the main thread.
//
// Timeouts are ours: 30 s to connect and 60 s for the whole transfer; bodies above 1 MiB fail.
// Only http and https are spoken and redirects are not followed (a SCEP answer comes from the
// address asked).
//
// Main thread only.
#ifndef CERT_HANDLER_HTTP_CLIENT_H_
#define CERT_HANDLER_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cert/handler/event_loop.h"

namespace certkeeper {

struct CrhHttpResult {
  bool connected = false;   // false: the connection failed (`transport_error` tells why)
  int transport_error = 0;  // libcurl's code; 0 when the transfer completed
  long status = 0;          // the HTTP status when a response arrived
  std::string content_type;
  std::string body;
};

class CrhHttpClient {
 public:
  using Done = std::function<void(const CrhHttpResult&)>;

  explicit CrhHttpClient(EventLoop* loop);
  ~CrhHttpClient();  // cancels every transfer without calling back
  CrhHttpClient(const CrhHttpClient&) = delete;
  CrhHttpClient& operator=(const CrhHttpClient&) = delete;

  // Starts a GET of `url`; `done` runs from the loop when it ends. False when it cannot start.
  bool Get(const std::string& url, Done done);
  size_t active() const { return transfers_.size(); }
  void CancelAll();

  struct Transfer;
  struct Socket;

 private:
  static int OnSocket(void* easy, int fd, int what, void* self, void* socket_data);
  static int OnTimer(void* multi, long timeout_ms, void* self);
  static void OnTimeout(void* self);
  static void OnReady(HANDLE handle, void* socket);
  void Action(int fd);
  void Finish();
  void Rearm();

  EventLoop* loop_;
  void* multi_ = nullptr;  // CURLM
  std::map<void*, std::unique_ptr<Transfer>> transfers_;  // by CURL easy handle
  std::map<int, std::unique_ptr<Socket>> sockets_;
};

}  // namespace certkeeper

#endif  // CERT_HANDLER_HTTP_CLIENT_H_
