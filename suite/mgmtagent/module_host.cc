/*
 * Runs one broker mailbox on its own thread. Start registers the module, creates the pump and
 * launches the thread, where Dispatch turns the pump's callback into a call of the stored handler;
 * Stop takes this down again.
 */
#include "suite/mgmtagent/module_host.h"

#include "broker/agentmsg/agentmsg.h"

namespace mgmtagent {

MVMA_STATUS ModuleHost::Start(const std::string& oid, MessageHandler handler) {
  oid_ = oid;
  handler_ = std::move(handler);
  QMPHANDLE id = nullptr;
  if (QmpCreatePolicyOID(oid.c_str(), &id) != QMP_OK) return AGENT_E_INVALID_ARG;
  MVMA_STATUS s = MVMARegisterModule(&module_, id);
  QmpClose(id);
  if (!StatusSucceeded(s)) return s;
  s = MVMAInitMessagePump(module_, &pump_);
  if (!StatusSucceeded(s)) {
    MVMAUnregisterModule(module_);
    module_ = nullptr;
    return s;
  }
  // Set before the thread starts: a pump that ended at once would otherwise have its false
  // overwritten.
  running_ = true;
  thread_ = std::thread([this] {
    MVMARunMessagePump(pump_, &ModuleHost::Dispatch, this);
    running_ = false;
  });
  return AGENT_S_OK;
}

void ModuleHost::Stop() {
  if (pump_ != nullptr) MVMAStopMessagePump(pump_);
  // The join follows the stop request, or it could wait forever, and precedes unregistering, so no
  // handler still runs on a released module.
  if (thread_.joinable()) thread_.join();
  if (module_ != nullptr) MVMAUnregisterModule(module_);
  module_ = nullptr;
  pump_ = nullptr;
}

MVMA_STATUS ModuleHost::Dispatch(void*, MVMA_MESSAGE message, void* context) {
  auto* self = static_cast<ModuleHost*>(context);
  return self->handler_(message);
}

std::string SenderOf(MVMA_MESSAGE message) {
  QMPHANDLE id = nullptr;
  if (QmpCreatePolicyOID("", &id) != QMP_OK) return std::string();
  std::string text;
  char buffer[1600];
  if (StatusSucceeded(MVMAGetSender(message, id)) &&
      QmpGetOID(id, buffer, sizeof buffer) == QMP_OK) {
    text = buffer;
  }
  QmpClose(id);
  return text;
}

bool IsPrivilegedModule(const std::string& oid) { return agentmsg::IsAgentModuleOid(oid); }

}  // namespace mgmtagent
