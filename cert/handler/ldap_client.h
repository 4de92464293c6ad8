// certkeeper's LDAP client: searches of a directory for certificates and CRLs by a distinguished
// name, asynchronous in the event loop (the connection's descriptor becomes a handle through the
// net layer, so the loop keeps serving while a server is slow or stopped).
//
// Parameters: server (default "ldap"), port (default "389"), bind name and password (a simple bind
// with them, when a name is set; the password is used for nothing else and wiped when released),
// and two parameters whose meaning is ours:
//   third  - the time limit of one operation in seconds, as text (empty or not a number: 30);
//            an operation that has no answer by then fails as a connection that timed out;
//   fourth - how many operations may be outstanding at once on the connection (0 taken as 1);
//            later ones wait their turn.
//
// Results: an LDAP result code, or kLdapConnectionFailure | a connection error (the index of the
// language's connection error texts) when the server could not be reached or went away.
//
// One client per certificate manager. Main thread only. Not copyable.
#ifndef CERT_HANDLER_LDAP_CLIENT_H_
#define CERT_HANDLER_LDAP_CLIENT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/sync.h"

struct ldap;

namespace certkeeper {

inline constexpr uint32_t kLdapConnectionFailure = 0x1000;
// Connection error indexes (language section 2).
enum : uint32_t {
  kLdapConnNone = 0,
  kLdapConnHostNotFound = 1,
  kLdapConnRefused = 2,
  kLdapConnTimedOut = 3,
  kLdapConnReset = 5,
  kLdapConnProtocol = 6,
  kLdapConnUnknown = 8,
};

struct CrhLdapParams {
  CrhLdapParams() = default;
  CrhLdapParams(const CrhLdapParams& other) { *this = other; }
  CrhLdapParams& operator=(const CrhLdapParams& other);
  ~CrhLdapParams();
  std::string server = "ldap";
  std::string port = "389";
  std::string third;
  uint32_t fourth = 1;
  std::string bind_name;
  std::string bind_password;  // wiped when released
};

struct CrhLdapOutcome {
  uint32_t result = 0;     // LDAP result code, or kLdapConnectionFailure | index
  std::string error_text;  // the server's error text
  size_t entries = 0;
};

class CrhLdapClient {
 public:
  // The values of the asked attributes of every entry found, and the outcome.
  using Done = std::function<void(const std::vector<std::string>& values, const CrhLdapOutcome&)>;

  explicit CrhLdapClient(const CrhLdapParams& params);
  ~CrhLdapClient();
  CrhLdapClient(const CrhLdapClient&) = delete;
  CrhLdapClient& operator=(const CrhLdapClient&) = delete;

  // Starts a search under `base` (a DN as text) with the filter "(objectclass=*)" for the
  // certificate attributes or the CRL attributes. `done` runs once, from the event loop (or at
  // once when the server cannot be reached).
  void Search(const std::string& base, bool crl, Done done);

  size_t outstanding() const { return running_.size() + waiting_.size(); }

 private:
  struct Op {
    std::string base;
    bool crl = false;
    Done done;
    int msgid = -1;
    std::vector<std::string> values;
    size_t entries = 0;
  };

  bool Connect(uint32_t* failure);
  void Drop();
  void StartWaiting();
  void Fail(uint32_t result, const std::string& text);
  void Finish(int msgid, const CrhLdapOutcome& outcome);
  // Runs the operation's callback; false when the client was destroyed by it.
  bool Call(Op& op, const std::vector<std::string>& values, const CrhLdapOutcome& outcome);
  void Select();
  static void OnReady(platform::HANDLE event, void* self);
  static void OnTimeout(void* self);
  void Read();

  CrhLdapParams params_;
  int time_limit_ = 30;
  ::ldap* ld_ = nullptr;
  int bind_msgid_ = -1;
  bool bound_ = false;
  int fd_ = -1;
  platform::HANDLE event_ = nullptr;
  std::map<int, Op> running_;
  std::deque<Op> waiting_;
  // Cleared by the destructor. Every frame that runs a callback holds a copy, so that it finds out
  // whether the callback destroyed the client without touching the client.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace certkeeper

#endif  // CERT_HANDLER_LDAP_CLIENT_H_
