#include "cert/handler/ldap_client.h"

#include <ldap.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "cert/handler/event_loop.h"
#include "platform/net/net.h"

namespace certkeeper {

namespace {

const char* const kCertAttributes[] = {"userCertificate", "caCertificate", "userCertificate;binary",
                                       "caCertificate;binary", nullptr};
const char* const kCrlAttributes[] = {"certificateRevocationList", "certificateRevocationList;binary",
                                      nullptr};

uint32_t ConnectionError(int rc) {
  switch (rc) {
    case LDAP_SERVER_DOWN: return kLdapConnRefused;
    case LDAP_TIMEOUT: return kLdapConnTimedOut;
    case LDAP_CONNECT_ERROR: return kLdapConnRefused;
    case LDAP_DECODING_ERROR:
    case LDAP_ENCODING_ERROR: return kLdapConnProtocol;
    default: return kLdapConnUnknown;
  }
}

bool IsConnectionError(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR ||
         rc == LDAP_DECODING_ERROR || rc == LDAP_ENCODING_ERROR;
}

}  // namespace

CrhLdapParams& CrhLdapParams::operator=(const CrhLdapParams& other) {
  if (this == &other) return *this;
  OPENSSL_cleanse(bind_password.data(), bind_password.size());
  server = other.server;
  port = other.port;
  third = other.third;
  fourth = other.fourth;
  bind_name = other.bind_name;
  bind_password = other.bind_password;
  return *this;
}

CrhLdapParams::~CrhLdapParams() { OPENSSL_cleanse(bind_password.data(), bind_password.size()); }

CrhLdapClient::CrhLdapClient(const CrhLdapParams& params) : params_(params) {
  if (params_.server.empty()) params_.server = "ldap";
  if (params_.port.empty()) params_.port = "389";
  if (params_.fourth == 0) params_.fourth = 1;
  char* end = nullptr;
  const long limit = std::strtol(params_.third.c_str(), &end, 10);
  if (!params_.third.empty() && end != nullptr && *end == '\0' && limit > 0 && limit < 86400) {
    time_limit_ = static_cast<int>(limit);
  }
}

CrhLdapClient::~CrhLdapClient() {
  *alive_ = false;
  TheEventLoop().CancelTimeouts(&CrhLdapClient::OnTimeout, this);
  Drop();
  if (event_ != nullptr) {
    TheEventLoop().UnregisterEvent(event_);
    platform::CloseHandle(event_);
  }
}

bool CrhLdapClient::Connect(uint32_t* failure) {
  if (ld_ != nullptr) return true;
  const std::string uri = "ldap://" + params_.server + ":" + params_.port;
  if (ldap_initialize(&ld_, uri.c_str()) != LDAP_SUCCESS || ld_ == nullptr) {
    ld_ = nullptr;
    *failure = kLdapConnHostNotFound;
    return false;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  timeval connect_limit{time_limit_ < 10 ? time_limit_ : 10, 0};
  ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &connect_limit);
  ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // The bind is the first operation: it makes the connection. Anonymous without a bind name.
  berval credentials{static_cast<ber_len_t>(params_.bind_password.size()),
                     params_.bind_password.empty() ? nullptr : params_.bind_password.data()};
  const int rc = ldap_sasl_bind(ld_, params_.bind_name.empty() ? nullptr : params_.bind_name.c_str(),
                                LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &bind_msgid_);
  if (rc != LDAP_SUCCESS) {
    *failure = ConnectionError(rc);
    Drop();
    return false;
  }
  bound_ = false;
  ldap_get_option(ld_, LDAP_OPT_DESC, &fd_);
  if (event_ == nullptr) {
    event_ = platform::CreateEvent(false, false);
    TheEventLoop().RegisterEvent(event_, &CrhLdapClient::OnReady, this);
  }
  Select();
  return true;
}

void CrhLdapClient::Drop() {
  if (fd_ >= 0) platform::net::CancelSelectEvent(fd_);
  fd_ = -1;
  if (ld_ != nullptr) ldap_unbind_ext(ld_, nullptr, nullptr);
  ld_ = nullptr;
  bind_msgid_ = -1;
  bound_ = false;
}

void CrhLdapClient::Select() {
  if (fd_ >= 0 && event_ != nullptr) platform::net::SelectEvent(fd_, event_, platform::net::kSelectRead);
}

void CrhLdapClient::Search(const std::string& base, bool crl, Done done) {
  Op op;
  op.base = base;
  op.crl = crl;
  op.done = std::move(done);
  waiting_.push_back(std::move(op));
  StartWaiting();
}

void CrhLdapClient::StartWaiting() {
  while (!waiting_.empty() && running_.size() < params_.fourth) {
    uint32_t failure = kLdapConnUnknown;
    if (!Connect(&failure)) {
      Fail(kLdapConnectionFailure | failure, "");
      return;
    }
    Op op = std::move(waiting_.front());
    waiting_.pop_front();
    int msgid = -1;
    const int rc = ldap_search_ext(ld_, op.base.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)",
                                   const_cast<char**>(op.crl ? kCrlAttributes : kCertAttributes), 0,
                                   nullptr, nullptr, nullptr, 0, &msgid);
    if (rc != LDAP_SUCCESS) {
      CrhLdapOutcome outcome;
      outcome.result = IsConnectionError(rc) ? kLdapConnectionFailure | ConnectionError(rc) : static_cast<uint32_t>(rc);
      if (IsConnectionError(rc)) Drop();
      if (!Call(op, {}, outcome)) return;
      continue;
    }
    op.msgid = msgid;
    running_.emplace(msgid, std::move(op));
    TheEventLoop().CancelTimeouts(&CrhLdapClient::OnTimeout, this);
    TheEventLoop().RegisterTimeout(time_limit_, 0, &CrhLdapClient::OnTimeout, this);
  }
}

void CrhLdapClient::Fail(uint32_t result, const std::string& text) {
  TheEventLoop().CancelTimeouts(&CrhLdapClient::OnTimeout, this);
  Drop();
  std::vector<Op> ops;
  for (auto& [id, op] : running_) ops.push_back(std::move(op));
  running_.clear();
  for (auto& op : waiting_) ops.push_back(std::move(op));
  waiting_.clear();
  for (Op& op : ops) {
    CrhLdapOutcome outcome;
    outcome.result = result;
    outcome.error_text = text;
    if (!Call(op, {}, outcome)) return;
  }
}

bool CrhLdapClient::Call(Op& op, const std::vector<std::string>& values, const CrhLdapOutcome& outcome) {
  const std::shared_ptr<bool> alive = alive_;
  op.done(values, outcome);
  return *alive;
}

void CrhLdapClient::Finish(int msgid, const CrhLdapOutcome& outcome) {
  auto it = running_.find(msgid);
  if (it == running_.end()) return;
  Op op = std::move(it->second);
  running_.erase(it);
  if (running_.empty()) TheEventLoop().CancelTimeouts(&CrhLdapClient::OnTimeout, this);
  CrhLdapOutcome out = outcome;
  out.entries = op.entries;
  if (!Call(op, op.values, out)) return;
  StartWaiting();
}

void CrhLdapClient::OnTimeout(void* self) {
  static_cast<CrhLdapClient*>(self)->Fail(kLdapConnectionFailure | kLdapConnTimedOut, "");
}

void CrhLdapClient::OnReady(platform::HANDLE, void* self) { static_cast<CrhLdapClient*>(self)->Read(); }

void CrhLdapClient::Read() {
  const std::shared_ptr<bool> alive = alive_;
  while (*alive && ld_ != nullptr) {
    LDAPMessage* message = nullptr;
    timeval zero{0, 0};
    const int type = ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ONE, &zero, &message);
    if (type == 0) break;  // nothing more for now
    if (type < 0) {
      ldap_msgfree(message);
      Fail(kLdapConnectionFailure | kLdapConnReset, "");
      break;
    }
    const int msgid = ldap_msgid(message);
    if (type == LDAP_RES_BIND) {
      int rc = LDAP_OTHER;
      char* text = nullptr;
      ldap_parse_result(ld_, message, &rc, nullptr, &text, nullptr, nullptr, 1);
      const std::string error = text != nullptr ? text : "";
      ldap_memfree(text);
      if (rc != LDAP_SUCCESS) {
        Fail(static_cast<uint32_t>(rc), error);
        break;
      }
      bound_ = true;
      continue;
    }
    auto it = running_.find(msgid);
    if (it == running_.end()) {
      ldap_msgfree(message);
      continue;
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
      Op& op = it->second;
      ++op.entries;
      BerElement* ber = nullptr;
      for (char* attr = ldap_first_attribute(ld_, message, &ber); attr != nullptr;
           attr = ldap_next_attribute(ld_, message, ber)) {
        berval** values = ldap_get_values_len(ld_, message, attr);
        for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
          op.values.emplace_back(values[i]->bv_val, values[i]->bv_len);
        }
        ldap_value_free_len(values);
        ldap_memfree(attr);
      }
      ber_free(ber, 0);
      ldap_msgfree(message);
      continue;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      int rc = LDAP_OTHER;
      char* text = nullptr;
      ldap_parse_result(ld_, message, &rc, nullptr, &text, nullptr, nullptr, 1);
      CrhLdapOutcome outcome;
      outcome.result = static_cast<uint32_t>(rc);
      outcome.error_text = text != nullptr ? text : "";
      ldap_memfree(text);
      Finish(msgid, outcome);
      continue;
    }
    ldap_msgfree(message);  // references and other messages are not followed
  }
  if (*alive) Select();
}

}  // namespace certkeeper
