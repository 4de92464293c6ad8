// The management-server stand-in at the byte level: for answers that no well-behaved HTTP server
// library would send (folded header lines, conflicting lengths, huge headers, bodies longer or
// shorter than announced). It listens on 127.0.0.1 (a port the system picks), reads each request
// (its head and the body its Content-Length announces) and answers it with the next scripted bytes,
// exactly as given, on the same connection. A connection whose request finds no answer left is
// closed without one.
//
// Thread-safety: every method may be called from any thread while the server runs.
#ifndef TESTS_MGMTSERVER_RAW_STAND_IN_H_
#define TESTS_MGMTSERVER_RAW_STAND_IN_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/mgmtserver/mgmt_server.h"

namespace mgmtserver {

class RawStandIn {
 public:
  RawStandIn();
  ~RawStandIn();  // Stop()
  RawStandIn(const RawStandIn&) = delete;
  RawStandIn& operator=(const RawStandIn&) = delete;

  // Binds 127.0.0.1 on a free port and serves on threads of its own. False when it cannot bind.
  bool Start();
  // Closes every connection and waits for the server's threads.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path = "/mvms") const;

  // Queues the answer to one of the next requests: `bytes` as they stand; then the connection is
  // closed when `close_after` is set, else kept for the next request.
  void Answer(std::string bytes, bool close_after = false);
  // Answers not yet sent.
  size_t Pending() const;

  // What arrived: request line and client port of each request (equal ports: a reused connection).
  std::vector<RecordedRequest> Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace mgmtserver

#endif  // TESTS_MGMTSERVER_RAW_STAND_IN_H_
