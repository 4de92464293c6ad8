#include "agentui/module_client.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/service/service.h"
#include "platform/thread/thread.h"
#include "platform/version/version.h"
#include "platform/window/window.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace agentui {
namespace {

using namespace agentmsg;

constexpr uint32_t kAttemptPauseMs = 500;
// The read right asked with the query rights, as the agent's own tools ask it.
constexpr platform::DWORD kReadControl = 0x00020000;

struct ScHandleCloser {
  void operator()(platform::SC_HANDLE h) const { platform::CloseServiceHandle(h); }
};
using ScopedScHandle = std::unique_ptr<platform::ScHandleObject, ScHandleCloser>;

// A policy variable holding `oid`; its failure as the module client reports it.
StatusCode MakeOidVariable(const char* oid, policylib::ScopedQmpHandle* out,
                           StatusCode make_failure) {
  QMPHANDLE variable = nullptr;
  if (QmpCreatePolicyVar(&variable) != 0 || variable == nullptr) return make_failure;
  out->reset(variable);
  if (oid == nullptr || QmpSetOID(variable, oid) != 0) return AGENT_E_INVALID_ARG;
  return AGENT_S_OK;
}

}  // namespace

bool AgentRunning() {
  if (!platform::IsWindowsNT()) {
    return platform::FindWindowA("agentlib", "agentlib") != nullptr;
  }
  ScopedScHandle manager(
      platform::OpenSCManagerA(nullptr, nullptr, kReadControl | platform::SC_MANAGER_CONNECT));
  if (manager == nullptr) return false;
  ScopedScHandle service(platform::OpenServiceA(
      manager.get(), "MVMA", kReadControl | platform::SERVICE_QUERY_STATUS));
  if (service == nullptr) return false;
  platform::SERVICE_STATUS status;
  if (!platform::QueryServiceStatus(service.get(), &status)) return false;
  return status.dwCurrentState == platform::SERVICE_RUNNING;
}

// ---- CModuleClient ------------------------------------------------------------------------------

struct CModuleClient::PumpStart {
  CModuleClient* client;
  platform::HANDLE started;  // auto-reset, signalled once the pump exists (or failed)
  MVMA_PUMP* pump_place;
  MVMA_MODULE module;  // read by the starter under its lock
};

CModuleClient::~CModuleClient() {
  // A derived object is gone by now: the base's own Unregister runs.
  CModuleClient::Unregister();
}

uint32_t CModuleClient::GetVersion() { return 0; }

uint32_t CModuleClient::GetState() {
  platform::MutexLock hold(&lock_);
  return state_;
}

uint32_t CModuleClient::SetState(uint32_t state) {
  platform::MutexLock hold(&lock_);
  uint32_t old = state_;
  state_ = state;
  return old;
}

size_t CModuleClient::PumpThreadCount() {
  platform::MutexLock hold(&lock_);
  return pump_threads_.size();
}

StatusCode CModuleClient::Register(const char* module_oid, uint32_t timeout_s,
                                   CancelFunction cancel) {
  if (GetState() != 0) return AGENT_E_INVALID_CALL;
  policylib::ScopedQmpHandle variable;
  StatusCode result = MakeOidVariable(module_oid, &variable, AGENT_E_NO_MEMORY);
  if (StatusSucceeded(result)) result = MVMAInitialize(256, 0);
  if (!StatusSucceeded(result)) return result;

  const bool unlimited = timeout_s == 0xFFFFFFFFu;
  const uint64_t limit = unlimited ? 0 : (static_cast<uint64_t>(timeout_s) * 1000) / kAttemptPauseMs;
  bool registered = false;
  for (uint32_t attempt = 0;; ++attempt) {
    if (cancel != nullptr && cancel(attempt) != 0) break;
    MVMA_MODULE handle = nullptr;
    result = AgentRunning() ? MVMARegisterModule(&handle, variable.get()) : AGENT_E_STOPPING;
    if (result == AGENT_S_OK) {
      platform::MutexLock hold(&lock_);
      module_handle_ = handle;
      registered = true;
      break;
    }
    if (result == AGENT_E_ALREADY_REGISTERED) break;
    if (!unlimited && attempt + 1 >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptPauseMs));
  }
  if (!registered && StatusSucceeded(result)) result = AGENT_E_TIMEOUT;
  if (registered) {
    SetState(1);
  } else {
    // Nothing registered: the library's initialisation is not kept.
    MVMAUninitialize();
  }
  return result;
}

StatusCode CModuleClient::Unregister() {
  if (GetState() == 2) {
    StopPump();
    WaitPump();
  }
  platform::MutexLock hold(&lock_);
  if (state_ != 1) return AGENT_E_FAILED;
  StatusCode result = MVMAUnregisterModule(module_handle_);
  StatusCode uninit = MVMAUninitialize();
  if (StatusSucceeded(result)) result = uninit;
  module_handle_ = nullptr;
  main_pump_ = nullptr;
  state_ = 0;
  return result;
}

StatusCode CModuleClient::OnPrepareStop() { return AGENT_S_OK; }
StatusCode CModuleClient::OnStop() { return AGENT_S_OK; }

bool CModuleClient::SentBy(MVMA_MESSAGE message, const char* oid) {
  const char* sender = MVMAGetSenderBuffer(message);
  return sender != nullptr && std::strcmp(sender, oid) == 0;
}

StatusCode CModuleClient::OnMessage(MVMA_MESSAGE message) {
  switch (MVMAGetMessageID(message)) {
    case AGENT_MSG_QUERY_VERSION: {
      uint32_t version = GetVersion();
      unsigned char bytes[4] = {static_cast<unsigned char>(version),
                                static_cast<unsigned char>(version >> 8),
                                static_cast<unsigned char>(version >> 16),
                                static_cast<unsigned char>(version >> 24)};
      MVMASetResponseData(message, bytes, sizeof(bytes));
      return AGENT_S_OK;
    }
    case AGENT_MSG_TIMER_TICK:
      return AGENT_S_OK;
    case AGENT_MSG_PREPARE_STOP:
      if (!SentBy(message, kAgentControllerOid)) return AGENT_E_INVALID_CALL;
      return OnPrepareStop();
    case AGENT_MSG_STOP: {
      if (!SentBy(message, kAgentControllerOid)) return AGENT_E_INVALID_CALL;
      StatusCode result = OnStop();
      StopPump();
      return result;
    }
    default:
      return AGENT_E_UNSUPPORTED_MESSAGE;
  }
}

uint32_t CModuleClient::PumpThread(void* argument) {
  PumpStart* start = static_cast<PumpStart*>(argument);
  if (start == nullptr || start->client == nullptr || start->pump_place == nullptr) {
    if (start != nullptr && start->started != nullptr) platform::SetEvent(start->started);
    return AGENT_E_FAILED;
  }
  CModuleClient* client = start->client;
  MVMA_PUMP pump = nullptr;
  StatusCode status = MVMAInitMessagePump(start->module, &pump);
  *start->pump_place = pump;
  // The record lives on the starter's stack: nothing of it is touched after this.
  platform::SetEvent(start->started);
  if (!StatusSucceeded(status)) return status;
  return MVMARunMessagePump(pump, &CModuleClient::PumpCallback, client);
}

MVMA_STATUS CModuleClient::PumpCallback(void*, MVMA_MESSAGE message, void* client) {
  if (client == nullptr) return AGENT_E_FAILED;
  return static_cast<CModuleClient*>(client)->Dispatch(message);
}

StatusCode CModuleClient::StartPumpThread(MVMA_PUMP* pump_place) {
  platform::HANDLE started = platform::CreateEvent(false, false);
  if (started == nullptr) return AGENT_E_NO_MEMORY;
  PumpStart start{this, started, pump_place, module_handle_};
  platform::HANDLE thread = platform::CreateThread(&CModuleClient::PumpThread, &start);
  if (thread == nullptr) {
    platform::CloseHandle(started);
    return AGENT_E_NO_MEMORY;
  }
  pump_threads_.push_back(thread);
  platform::WaitForSingleObject(started, platform::INFINITE);
  platform::CloseHandle(started);
  return AGENT_S_OK;
}

StatusCode CModuleClient::StartPump(MessageFilter filter) {
  platform::MutexLock hold(&lock_);
  if (state_ != 1) return AGENT_E_WRONG_STATE;
  message_filter_ = filter;
  MVMA_PUMP pump = nullptr;
  StatusCode result = StartPumpThread(&pump);
  if (!StatusSucceeded(result)) return result;
  main_pump_ = pump;
  state_ = 2;
  return AGENT_S_OK;
}

void CModuleClient::Reap() {
  platform::MutexLock hold(&lock_);
  for (auto it = pump_threads_.begin(); it != pump_threads_.end();) {
    uint32_t code = 0;
    if (platform::GetExitCodeThread(*it, &code) && code != platform::STILL_ACTIVE) {
      platform::CloseHandle(*it);
      it = pump_threads_.erase(it);
    } else {
      ++it;
    }
  }
}

StatusCode CModuleClient::Dispatch(MVMA_MESSAGE message) {
  Reap();
  StatusCode result = AGENT_S_OK;
  bool extra = false;
  MVMA_PUMP extra_pump = nullptr;
  {
    platform::MutexLock hold(&lock_);
    if (state_ != 3 && message_filter_ != nullptr &&
        message_filter_(MVMAGetMessageID(message)) != 0) {
      StatusCode started = StartPumpThread(&extra_pump);
      if (StatusSucceeded(started)) {
        extra = true;
      } else {
        result = started;
      }
    }
  }
  StatusCode handled = OnMessage(message);
  if (StatusSucceeded(result)) result = handled;
  if (extra) {
    if (extra_pump == nullptr) {
      result = AGENT_E_FAILED;
    } else {
      MVMAStopMessagePump(extra_pump);
    }
  }
  return result;
}

StatusCode CModuleClient::StopPump() {
  platform::MutexLock hold(&lock_);
  if (state_ != 2) return AGENT_S_OK;
  state_ = 3;
  return MVMAStopMessagePump(main_pump_);
}

StatusCode CModuleClient::WaitPump() {
  {
    platform::MutexLock hold(&lock_);
    if (state_ != 2 && state_ != 3) return AGENT_E_WRONG_STATE;
  }
  Reap();
  std::vector<platform::HANDLE> threads;
  {
    platform::MutexLock hold(&lock_);
    threads.assign(pump_threads_.begin(), pump_threads_.end());
  }
  // Extra pumps may still start while the main one ends; wait until none is left.
  while (!threads.empty()) {
    for (platform::HANDLE thread : threads) platform::WaitForSingleObject(thread, platform::INFINITE);
    Reap();
    platform::MutexLock hold(&lock_);
    threads.assign(pump_threads_.begin(), pump_threads_.end());
  }
  platform::MutexLock hold(&lock_);
  state_ = 1;
  return AGENT_S_OK;
}

StatusCode CModuleClient::GetAgentHandle(MVMA_MODULE* handle) {
  platform::MutexLock hold(&lock_);
  if (state_ < 1 || state_ > 3) return AGENT_E_WRONG_STATE;
  if (handle != nullptr) *handle = module_handle_;
  return AGENT_S_OK;
}

StatusCode CModuleClient::SendToModule(const char* recipient_oid, uint32_t message_id,
                                       const void* data, uint32_t data_length, int32_t timeout_ms,
                                       void* response, uint32_t* response_length,
                                       StatusCode* send_status) {
  if (send_status != nullptr) *send_status = AGENT_E_FAILED;
  MVMA_MODULE module = nullptr;
  if (!StatusSucceeded(GetAgentHandle(&module))) return AGENT_E_WRONG_STATE;
  policylib::ScopedQmpHandle variable;
  if (!StatusSucceeded(MakeOidVariable(recipient_oid, &variable, AGENT_E_INVALID_ARG))) {
    return AGENT_E_INVALID_ARG;
  }
  MVMA_MESSAGE message = MVMACreateMessage(message_id);
  if (message == nullptr) return AGENT_E_NO_MEMORY;
  StatusCode result = AGENT_S_OK;
  if (data != nullptr && data_length != 0) result = MVMASetMessageData(message, data, data_length);
  if (StatusSucceeded(result)) {
    result = MVMASendMessage(module, variable.get(), message, timeout_ms);
    if (send_status != nullptr) *send_status = result;
  }
  if (StatusSucceeded(result) && response_length != nullptr) {
    uint32_t size = MVMAGetResponseDataSize(message);
    if (response != nullptr && *response_length != 0) {
      result = MVMAGetResponseData(message, response, std::min(*response_length, size));
      *response_length = size;
    } else if (response == nullptr) {
      *response_length = 0;
    }
  }
  MVMADeleteMessage(message);
  return result;
}

// ---- CPluginModuleClient ------------------------------------------------------------------------

int CPluginModuleClient::PolicyChangedFilter(uint32_t message_id) {
  return message_id == POLICY_MSG_CHANGED ? 1 : 0;
}

StatusCode CPluginModuleClient::Register(const char* module_oid, uint32_t timeout_s,
                                         CancelFunction cancel) {
  StatusCode result = CModuleClient::Register(module_oid, timeout_s, cancel);
  if (StatusSucceeded(result)) {
    SendToModule(kAgentControllerOid, AGENT_MSG_MODULE_STARTED, nullptr, 0, 2000, nullptr,
                 nullptr, nullptr);
  }
  return result;
}

StatusCode CPluginModuleClient::OnMessage(MVMA_MESSAGE message) {
  StatusCode result = CModuleClient::OnMessage(message);
  if (result != AGENT_E_UNSUPPORTED_MESSAGE || MVMAGetMessageID(message) != POLICY_MSG_CHANGED) {
    return result;
  }
  if (!SentBy(message, kPolicyManagerOid)) return AGENT_E_INVALID_CALL;
  void* window = sheet_window_ != nullptr ? sheet_window_(context_) : nullptr;
  if (window != nullptr) {
    platform::SendMessageA(static_cast<platform::HWND>(window), kWmPolicyRefresh, 0, 0);
  }
  return AGENT_S_OK;
}

StatusCode CPluginModuleClient::OnPrepareStop() {
  SendToModule(kAgentControllerOid, AGENT_MSG_MODULE_STOPPED, nullptr, 0, 2000, nullptr, nullptr,
               nullptr);
  return AGENT_S_OK;
}

}  // namespace agentui
