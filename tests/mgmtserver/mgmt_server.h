// A stand-in for the management server, for tests of srvlink, the transfer library, the transfer
// service and the certificate handler. It speaks the server's HTTP protocol on 127.0.0.1 (a port
// the system picks), over http or, given a certificate and key, https:
//
//   <path>?MVMSCommand=GetVersion                      -> the version text ("2.10")
//   <path>?MVMSCommand=CompileName&Type=T&Identity0=I.. -> a package name:
//                                                         "<path>/files/T-I.pkg?Type=T"
//   POST <path>?MVMSCommand=UploadPackage&Type=T&...&FileName=F
//                                                      -> stores the body as uploads/<n>-F and
//                                                         answers the assigned name "<n>-F"
//   GET <path>/files/NAME?...                          -> the file files/NAME of the root folder
//                                                         (404 when missing)
//
// It records every request (its request line and the headers tests look at) and can be scripted
// to fail: a status for the next requests, a body cut off after some bytes, a body held after some
// bytes until the test releases it (a slow server), and Basic credentials that it demands with 401.
// Answers that break HTTP itself come byte for byte from its raw variant (raw_stand_in.h).
//
// Thread-safety: every method may be called from any thread while the server runs; the handlers
// run on the server's own threads.
#ifndef TESTS_MGMTSERVER_MGMT_SERVER_H_
#define TESTS_MGMTSERVER_MGMT_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace mgmtserver {

struct RecordedRequest {
  std::string line;           // "GET /mvms?MVMSCommand=GetVersion HTTP/1.0"
  std::string authorization;  // the Authorization header, "" when none
  std::string user_agent;
  std::string connection;     // the Connection header
  std::string content_type;
  size_t body_size = 0;
  int remote_port = 0;        // the client's port: equal ports mean a reused connection
};

class StandIn {
 public:
  struct Options {
    std::string root;               // host folder with files/ (served) and uploads/ (made)
    std::string url_path = "/mvms";
    std::string version = "2.10";
    std::string cert_file;          // with key_file: serve https
    std::string key_file;
  };

  explicit StandIn(Options options);
  ~StandIn();  // Stop()
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own. False when it cannot bind.
  bool Start();
  // Releases held bodies, stops serving and waits for the server's threads.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with a certificate).
  std::string Url() const;

  // ---- Scripting: each fault applies to one of the next requests, in order. ----
  // The next `times` requests answer `status` with a short body.
  void FailNext(int status, int times = 1);
  // The next file download sends its full length but only `bytes` of the body, then drops the
  // connection.
  void AbortNextBodyAfter(size_t bytes);
  // The next file download sends `bytes` of the body and then waits until ReleaseBodies(), Stop()
  // or the client going away before it sends the rest.
  void HoldNextBodyAfter(size_t bytes);
  void ReleaseBodies();
  // Number of downloads waiting in a hold now.
  int HeldBodies() const;
  // Demands Basic credentials: requests without them (or with others) get 401. Empty user: none.
  void RequireCredentials(const std::string& user, const std::string& password);
  void SetVersion(const std::string& version);
  // Answers every CompileName with `name` instead of the computed one.
  void SetPackageName(const std::string& name);

  // ---- What arrived. ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<std::string> RequestLines() const;
  void ClearRequests();

 private:
  struct State;
  Options options_;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace mgmtserver

#endif  // TESTS_MGMTSERVER_MGMT_SERVER_H_
