#include "suite/programs/mgmtagent/module_host.h"

#include <cstdio>
#include <new>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace mgmtagent {

MVMA_STATUS ModuleHost::Register() {
  MVMA_MODULE module = nullptr;
  MVMA_PUMP pump = nullptr;
  MVMA_STATUS s;
  {
    QMPHANDLE raw = nullptr;
    if (QmpCreatePolicyOID(oid_.c_str(), &raw) != QMP_OK) return AGENT_E_INVALID_ARG;
    policylib::ScopedQmpHandle id(raw);
    s = MVMARegisterModule(&module, id.get());
  }
  if (!StatusSucceeded(s)) return s;
  s = MVMAInitMessagePump(module, &pump);
  if (!StatusSucceeded(s)) {
    MVMAUnregisterModule(module);
    return s;
  }
  bool stopped;
  {
    platform::MutexLock lock(&mutex_);
    stopped = stop_;
    if (!stopped) {
      module_ = module;
      pump_ = pump;
    }
  }
  if (stopped) {
    MVMAUnregisterModule(module);
    return AGENT_E_STOPPING;
  }
  return AGENT_S_OK;
}

MVMA_STATUS ModuleHost::Start(const std::string& oid, MessageHandler handler) {
  oid_ = oid;
  handler_ = std::move(handler);
  MVMA_STATUS s = Register();
  if (!StatusSucceeded(s)) return s;
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return AGENT_S_OK;
}

void ModuleHost::Serve() {
  for (;;) {
    MVMA_PUMP pump;
    {
      platform::MutexLock lock(&mutex_);
      pump = pump_;
    }
    const MVMA_STATUS ended = MVMARunMessagePump(pump, &ModuleHost::Dispatch, this);
    MVMA_MODULE old;
    {
      platform::MutexLock lock(&mutex_);
      if (stop_ || end_requested_) break;
      old = module_;
      module_ = nullptr;
      pump_ = nullptr;
    }
    std::fprintf(stderr, "mgmtagent: the loop of %s ended (0x%08X); registering it again\n",
                 oid_.c_str(), ended);
    MVMAUnregisterModule(old);  // the broker may have forgotten it already; the handle goes
    for (;;) {
      {
        platform::MutexLock lock(&mutex_);
        const auto until = std::chrono::steady_clock::now() + kReregisterPause;
        while (!stop_ && wake_.WaitUntil(&mutex_, until)) {
        }
        if (stop_) {
          running_ = false;
          return;
        }
      }
      const MVMA_STATUS s = Register();
      if (StatusSucceeded(s)) {
        std::fprintf(stderr, "mgmtagent: %s registered again\n", oid_.c_str());
        break;
      }
      // Not yet (no broker, registration closed, the identifier still taken): pause, try again.
    }
  }
  running_ = false;
}

void ModuleHost::Stop() {
  MVMA_PUMP pump;
  {
    platform::MutexLock lock(&mutex_);
    stop_ = true;
    pump = pump_;
  }
  wake_.SignalAll();
  if (pump != nullptr) MVMAStopMessagePump(pump);
  if (thread_.joinable()) thread_.join();
  MVMA_MODULE module;
  {
    platform::MutexLock lock(&mutex_);
    module = module_;
    module_ = nullptr;
    pump_ = nullptr;
  }
  if (module != nullptr) MVMAUnregisterModule(module);
  running_ = false;
}

MVMA_MODULE ModuleHost::module() const {
  platform::MutexLock lock(&mutex_);
  return module_;
}

MVMA_STATUS ModuleHost::Dispatch(void* pump, MVMA_MESSAGE message, void* context) {
  auto* self = static_cast<ModuleHost*>(context);
  if (MVMAGetMessageID(message) == AGENT_MSG_STOP) {
    // Only the agent controller ends a module this way; anyone else's stop is refused.
    if (agentlib::SenderBytes(message) != agentmsg::kOidAgentController) return AGENT_E_INVALID_CALL;
    {
      platform::MutexLock lock(&self->mutex_);
      self->end_requested_ = true;
    }
    MVMAStopMessagePump(static_cast<MVMA_PUMP>(pump));
    return AGENT_S_OK;
  }
  try {
    return self->handler_(message);
  } catch (const std::bad_alloc&) {
    // The message is lost, the module and the agent go on.
    return AGENT_E_NO_MEMORY;
  }
}

bool IsPrivilegedModule(const std::string& oid) { return agentmsg::IsAgentModuleOid(oid); }

std::string LogText(const std::string& oid) {
  std::string out;
  for (char c : oid) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace mgmtagent
