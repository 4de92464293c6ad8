#include "auth/agent/agent_link.h"

#include <cstring>
#include <vector>

#include "auth/agent/agent_log.h"
#include "auth/agent/client_handler.h"
#include "auth/client/credwarden_result.h"
#include "broker/agentmsg/agentmsg.h"
#include "common/agentclient/alert_record.h"
#include "platform/base/coding.h"
#include "common/agentclient/policy_client.h"
#include "suite/lib/agentlib/sender.h"
#include "platform/thread/thread.h"

namespace credwarden {
namespace {

constexpr char kLanguageOid[] = "1.3.6.1.4.1.7392.11.1.2";
constexpr char kAlertSource[] = "1.3.6.1.4.1.7392.11.2.24.30";
constexpr char kProductName[] = "Morvask Authentication Agent";
constexpr uint32_t kPolicyManagerNotRunning = 0x8400000B;

// A policylib handle closed at the end of its scope.
struct OidHandle {
  QMPHANDLE h = nullptr;
  ~OidHandle() {
    if (h != nullptr) QmpClose(h);
  }
};

// The decimal value of a leading sign and digits; 0 when there are none.
int32_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 0x80000000LL; ++i)
    v = v * 10 + (text[i] - '0');
  if (v > 0x7FFFFFFF) v = negative ? 0x80000000LL : 0x7FFFFFFF;
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

AgentLink::AgentLink(EventLoop* loop, std::function<void()> on_policy, uint64_t retry_ms)
    : loop_(loop), on_policy_(std::move(on_policy)), retry_ms_(retry_ms) {}

AgentLink::~AgentLink() { Stop(); }

bool AgentLink::RegisterModule() {
  if (QmpCreatePolicyOID(kAgentModuleOid, &module_oid_) != 0) return false;
  if (MVMAInitialize(256, 0) != AGENT_S_OK) {
    CW_ERROR("Can't initialize MVMA API");
    QmpClose(module_oid_);
    module_oid_ = nullptr;
    MVMAUninitialize();
    return false;
  }
  if (MVMARegisterModule(&module_, module_oid_) != AGENT_S_OK) {
    CW_ERROR("Can't register to MessageBroker");
    QmpClose(module_oid_);
    module_oid_ = nullptr;
    module_ = nullptr;
    MVMAUninitialize();
    return false;
  }
  initialized_ = true;
  return true;
}

void AgentLink::Start() {
  if (gave_up_) return;
  if (!RegisterModule()) {
    ++failed_registrations_;
    if (failed_registrations_ < kMaxRegistrations) {
      CW_WARN("could not start mvma, retrying...");
      loop_->RegisterTimeout(retry_ms_, [this] { Start(); });
    } else {
      CW_WARN("could not start mvma, giving up...");
      gave_up_ = true;
      Stop();
    }
    return;
  }
  ++registrations_;
  restart_event_ = platform::CreateEvent(false, false);
  policy_event_ = platform::CreateEvent(false, false);
  if (restart_event_ != nullptr) loop_->RegisterEvent(restart_event_, [this](auto) { Restart(); });
  if (policy_event_ != nullptr)
    loop_->RegisterEvent(policy_event_, [this](auto) {
      if (on_policy_) on_policy_();
    });
  if (!StartMessagePump()) {
    Stop();
    CW_WARN("could not start mvma, retrying...");
    loop_->RegisterTimeout(retry_ms_, [this] { Start(); });
    return;
  }
  CW_TRACE("mvma pump started...");
  RegisterPolicyChange();
  if (on_policy_) on_policy_();
}

bool AgentLink::StartMessagePump() {
  if (MVMAInitMessagePump(module_, &pump_) != AGENT_S_OK) return false;
  pump_running_ = true;
  pump_started_ = true;
  pump_thread_ = platform::CreateThread([this]() -> uint32_t {
    MVMA_STATUS st = MVMARunMessagePump(pump_, &AgentLink::Dispatch, this);
    if (st < 0x40000000u) {
      pump_running_ = false;
    } else {
      CW_WARN("mvma message handler terminating...");
      platform::SetEvent(restart_event_);
    }
    return 0;
  });
  if (pump_thread_ == nullptr) {
    StopMessagePump();
    return false;
  }
  // The policy connection: the policy manager must answer.
  PolicyClientInit(nullptr);
  QMPHANDLE variable = nullptr;
  int32_t r = PolicyGetVariable(module_, kLanguageOid, &variable);
  if (variable != nullptr) QmpClose(variable);
  if (static_cast<uint32_t>(r) == kPolicyManagerNotRunning) {
    CW_WARN("policy init, failed: pak not started (MVMA err)%d", r);
    policy_connection_ = false;
  } else {
    policy_connection_ = true;
  }
  return true;
}

void AgentLink::StopMessagePump() {
  if (pump_ != nullptr) {
    MVMAStopMessagePump(pump_);
    if (pump_thread_ != nullptr) {
      platform::WaitForSingleObject(pump_thread_, 10000);
      platform::CloseHandle(pump_thread_);
      pump_thread_ = nullptr;
    }
    pump_ = nullptr;
    pump_running_ = false;
    pump_started_ = false;
  }
  policy_connection_ = false;
}

void AgentLink::RegisterPolicyChange() {
  OidHandle subtree;
  if (QmpCreatePolicyOID((std::string(kAgentModuleOid) + ".*").c_str(), &subtree.h) != 0) return;
  PolicySubscribe(module_, subtree.h);
  policy_handler_ = true;
}

void AgentLink::Stop() {
  StopMessagePump();
  policy_handler_ = false;
  for (platform::HANDLE* e : {&policy_event_, &restart_event_}) {
    if (*e != nullptr) {
      loop_->UnregisterEvent(*e);
      platform::CloseHandle(*e);
      *e = nullptr;
    }
  }
  if (module_ != nullptr) {
    MVMAUnregisterModule(module_);
    module_ = nullptr;
  }
  if (initialized_) {
    MVMAUninitialize();
    initialized_ = false;
  }
  if (module_oid_ != nullptr) {
    QmpClose(module_oid_);
    module_oid_ = nullptr;
  }
}

void AgentLink::Restart() {
  CW_TRACE("Stopping MVMA session...");
  Stop();
  failed_registrations_ = 0;
  Start();
}

MVMA_STATUS AgentLink::Dispatch(void*, MVMA_MESSAGE message, void* context) {
  auto* self = static_cast<AgentLink*>(context);
  switch (MVMAGetMessageID(message)) {
    case AGENT_MSG_TIMER_TICK:
      return AGENT_S_OK;
    case AGENT_MSG_STOP:
      if (agentlib::SenderBytes(message) == agentmsg::kOidAgentController)
        platform::SetEvent(self->restart_event_);
      return AGENT_S_OK;
    case POLICY_MSG_CHANGED:
      if (self->policy_handler_ &&
          agentlib::SenderBytes(message) == agentmsg::kOidPolicyManager)
        platform::SetEvent(self->policy_event_);
      return AGENT_S_OK;
    default:
      return AGENT_S_OK;
  }
}

uint32_t AgentLink::ReadPolicyValue(const char* oid, std::string* text) {
  text->clear();
  if (!policy_connection_ || module_ == nullptr) return CREDWARDEN_NOT_INITIALIZED;
  if (oid == nullptr || std::strlen(oid) > 63) return CREDWARDEN_NOT_FOUND;
  OidHandle variable;
  if (PolicyGetVariable(module_, oid, &variable.h) != 0 || variable.h == nullptr)
    return CREDWARDEN_NOT_FOUND;
  uint32_t size = 0;
  if (QmpGetValueSize(variable.h, &size) != 0) return CREDWARDEN_NOT_FOUND;
  std::vector<uint8_t> buffer(size + 1);
  QMP_VALUE value{};
  if (QmpGetValue(variable.h, &value, buffer.data(), static_cast<uint32_t>(buffer.size())) != 0)
    return CREDWARDEN_NOT_FOUND;
  switch (value.type) {
    case QMP_TYPE_OID: {
      char dotted[1024];
      if (QmpGetStringA(variable.h, dotted, sizeof dotted) == 0) *text = dotted;
      break;
    }
    case QMP_TYPE_STRING:
    case QMP_TYPE_DISPLAY_STRING:
      text->assign(static_cast<const char*>(value.data), value.size);
      break;
    case QMP_TYPE_INTEGER:
    case QMP_TYPE_COUNTER:
    case QMP_TYPE_GAUGE:
    case QMP_TYPE_TIMETICKS:
      *text = std::to_string(static_cast<int32_t>(value.number));
      break;
    default:
      break;
  }
  if (text->size() > 511) text->resize(511);
  return CREDWARDEN_OK;
}

uint32_t AgentLink::WritePolicyValue(const char* oid, const std::string& value_text) {
  if (!policy_connection_ || module_ == nullptr) return CREDWARDEN_NOT_INITIALIZED;
  if (oid == nullptr || std::strlen(oid) > 127) return CREDWARDEN_NOT_FOUND;
  std::string text = value_text.substr(0, 511);
  OidHandle variable;
  if (PolicyGetVariable(module_, oid, &variable.h) != 0 || variable.h == nullptr)
    return CREDWARDEN_NOT_FOUND;
  uint32_t size = 0;
  QMP_VALUE value{};
  std::vector<uint8_t> buffer;
  bool typed = QmpGetValueSize(variable.h, &size) == 0;
  if (typed) {
    buffer.resize(size + 1);
    typed = QmpGetValue(variable.h, &value, buffer.data(), static_cast<uint32_t>(buffer.size())) ==
            0;
  }
  int32_t r = 0;
  if (!typed || value.type == QMP_TYPE_OID || value.type == QMP_TYPE_STRING ||
      value.type == QMP_TYPE_DISPLAY_STRING) {
    r = PolicySetString(module_, oid, text.c_str());
  } else if (value.type >= QMP_TYPE_INTEGER && value.type <= QMP_TYPE_TIMETICKS) {
    r = QmpSetInt(variable.h, LeadingNumber(text));
    if (r == 0) r = PolicySetPackage(module_, variable.h);
  }
  return r == 0 ? CREDWARDEN_OK : CREDWARDEN_NOT_FOUND;
}

uint32_t AgentLink::SendAlert(int severity, const std::string& text, uint32_t code) {
  if (module_ == nullptr) return 0;
  std::string cut = text.substr(0, 511);
  AlertRecord record{};
  record.size = kAlertRecordFull;
  record.sourceOid = kAlertSource;
  record.productName = kProductName;
  record.alertCode = static_cast<uint16_t>(code);
  record.severity = static_cast<uint16_t>(severity);
  record.text = cut.c_str();
  if (AlertSend(module_, &record, 2000) != AGENT_S_OK) {
    CW_WARN("MVMA SendAlert failed");
    return 1;
  }
  return 0;
}

int AgentLink::PostTokenState(const std::string& identifier, uint32_t bits) {
  if (module_ == nullptr) return 2;
  OidHandle to;
  if (QmpCreatePolicyOID(identifier.c_str(), &to.h) != 0) return 2;
  MVMA_MESSAGE m = MVMACreateMessage(AUTH_MSG_TOKEN_STATE);
  if (m == nullptr) return 1;
  uint8_t data[4];
  platform::PutLE32(data, bits);
  if (MVMASetMessageData(m, data, 4) != AGENT_S_OK) {
    MVMADeleteMessage(m);
    return 1;
  }
  MVMA_STATUS st = MVMAPostMessage(module_, to.h, m, kTokenNoticeTimeoutMs);
  MVMADeleteMessage(m);
  return st == AGENT_S_OK ? 0 : 2;
}

}  // namespace credwarden
