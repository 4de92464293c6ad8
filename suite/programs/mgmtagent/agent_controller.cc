#include "suite/programs/mgmtagent/agent_controller.h"

#include <cstdio>
#include <ctime>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace mgmtagent {

std::string AgentController::LogPath() { return platform::MachinePath("log/controller.log"); }

MVMA_STATUS AgentController::Start() {
  return host_.Start(std::string(agentmsg::kOidAgentController),
                     [this](MVMA_MESSAGE m) { return Handle(m); });
}

void AgentController::Record(const char* what, const std::string& module, uint32_t user) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The identifier as far as kMaxLoggedIdentifier: enough to tell any module of the suite.
  std::string shown = LogText(module.substr(0, kMaxLoggedIdentifier));
  if (module.size() > kMaxLoggedIdentifier) shown += "[...]";
  log_shares_.Append(LogPath(), user, std::string(when) + " " + what + " " + shown + "\n");
}

MVMA_STATUS AgentController::Handle(MVMA_MESSAGE message) {
  std::string sender = agentlib::SenderBytes(message);
  // A notice whose user the broker cannot tell is charged to no share of root's.
  const uint32_t user = agentlib::SenderUser(message, ~0u);
  switch (MVMAGetMessageID(message)) {
    case AGENT_MSG_MODULE_STARTED: {
      {
        platform::MutexLock lock(&mutex_);
        if (started_.count(sender) == 0) {
          Started entry;
          entry.place = platform::lrpc::BudgetHold(&shares_, user);
          if (entry.place.Grow(1)) started_.emplace(sender, std::move(entry));
        }
        Record("started", sender, user);
      }
      // The transfer service re-sends what it owes a module that came back.
      const std::string xfr(agentmsg::kOidTransferService);
      if (sender != xfr) {
        std::vector<uint8_t> data = agentmsg::EncodeOidData(sender);
        QMPHANDLE raw = nullptr;
        QmpCreatePolicyOID(xfr.c_str(), &raw);
        policylib::ScopedQmpHandle to(raw);
        MVMA_MESSAGE m = MVMACreateMessage(AGENT_MSG_MODULE_STARTED_NOTICE);
        if (m != nullptr && to != nullptr &&
            StatusSucceeded(
                MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size())))) {
          MVMAPostMessage(host_.module(), to.get(), m, 100);
        }
        MVMADeleteMessage(m);
      }
      return AGENT_S_OK;
    }
    case AGENT_MSG_MODULE_STOPPED: {
      platform::MutexLock lock(&mutex_);
      started_.erase(sender);
      Record("stopped", sender, user);
      return AGENT_S_OK;
    }
    default:
      return AGENT_E_UNSUPPORTED_MESSAGE;
  }
}

MVMA_STATUS AgentController::SendTo(const std::string& oid, uint32_t id, const void* data,
                                    uint32_t size) {
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyOID(oid.c_str(), &raw) != QMP_OK) return AGENT_E_INVALID_ARG;
  policylib::ScopedQmpHandle to(raw);
  MVMA_MESSAGE m = MVMACreateMessage(id);
  MVMA_STATUS s = m == nullptr ? AGENT_E_NO_MEMORY : AGENT_S_OK;
  if (StatusSucceeded(s) && size > 0) s = MVMASetMessageData(m, data, size);
  if (StatusSucceeded(s)) s = MVMASendMessage(host_.module(), to.get(), m, kAgentMessageTimeoutMs);
  MVMADeleteMessage(m);
  return s;
}

MVMA_STATUS AgentController::StopModule(const std::string& oid) {
  SendTo(oid, AGENT_MSG_PREPARE_STOP, nullptr, 0);
  return SendTo(oid, AGENT_MSG_STOP, nullptr, 0);
}

MVMA_STATUS AgentController::StopBroker() {
  return SendTo(std::string(agentmsg::kOidBrokerControl), BROKER_CMD_STOP, nullptr, 0);
}

std::set<std::string> AgentController::StartedModules() {
  platform::MutexLock lock(&mutex_);
  std::set<std::string> modules;
  for (const auto& [oid, entry] : started_) modules.insert(oid);
  return modules;
}

}  // namespace mgmtagent
