// The plug-in's agent-module client: registers a module with the broker through agentlib, serves
// its mailbox with pump threads of its own, sends synchronous messages to other modules, answers
// the common agent messages and unregisters.
//
// States: 0 unregistered, 1 registered, 2 pumping, 3 stopping (see SetState). The host's thread
// registers, starts, stops, waits for and unregisters; pump threads dispatch messages; any thread
// may send. `lock_` guards the state, the module handle, the pump threads and the main pump; it is
// held while an extra pump is started and its start awaited, and released before OnMessage runs.
//
// Senders: the agent controller's orders (prepare-stop, stop) are obeyed only when the broker
// delivered them from the controller's identifier, compared as the exact bytes delivered; anybody
// else gets AGENT_E_INVALID_CALL.
#ifndef AGENTUI_MODULE_CLIENT_H_
#define AGENTUI_MODULE_CLIENT_H_

#include <cstdint>
#include <list>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/sync/sync.h"
#include "suite/lib/agentlib/agentlib.h"

namespace agentui {

using StatusCode = uint32_t;

// The agent controller, which is told when a module starts and stops and which may order a stop.
inline constexpr char kAgentControllerOid[] = "1.3.6.1.4.1.7392.11.1.22";
// The policy manager, the one sender of policy-changed notices.
inline constexpr char kPolicyManagerOid[] = "1.3.6.1.4.1.7392.11.1.15";

// Whether the management agent runs: on NT the service "MVMA" reports SERVICE_RUNNING; on 9x a
// top-level window of class and title "agentlib" exists. Any failure means "not running".
bool AgentRunning();

class CModuleClient {
 public:
  // Gives nonzero for the 0-based attempt `attempt` to stop registering.
  using CancelFunction = int (*)(uint32_t attempt);
  // Nonzero for a message whose handling may block (an extra pump serves the mailbox meanwhile).
  using MessageFilter = int (*)(uint32_t message_id);

  CModuleClient() = default;
  virtual ~CModuleClient();
  CModuleClient(const CModuleClient&) = delete;
  CModuleClient& operator=(const CModuleClient&) = delete;

  // The nine operations in their slot order.
  virtual uint32_t GetVersion();
  // Tries to register `module_oid` every 500 ms, at most (timeout_s x 1000) / 500 times (-1: no
  // limit). AGENT_E_INVALID_CALL when not unregistered; AGENT_E_NO_MEMORY / AGENT_E_INVALID_ARG
  // for the identifier variable; AGENT_E_STOPPING when the agent does not run; AGENT_E_TIMEOUT
  // when `cancel` ended the attempts first; else the broker's last answer.
  virtual StatusCode Register(const char* module_oid, uint32_t timeout_s, CancelFunction cancel);
  // Stops and waits for a running pump first. AGENT_E_FAILED when not registered (also while
  // stopping: wait for the pumps first).
  virtual StatusCode Unregister();
  virtual StatusCode OnMessage(MVMA_MESSAGE message);
  virtual StatusCode OnPrepareStop();
  virtual StatusCode OnStop();
  // Starts the main pump thread and returns once its pump exists. AGENT_E_WRONG_STATE unless
  // registered; AGENT_E_NO_MEMORY when no thread or event can be made.
  virtual StatusCode StartPump(MessageFilter filter);
  // Waits without limit for every pump thread to end and returns to "registered".
  virtual StatusCode WaitPump();
  // Asks the main pump to end (pumping only; else AGENT_S_OK and nothing happens).
  virtual StatusCode StopPump();

  // The module handle for policy requests; AGENT_E_WRONG_STATE when not registered.
  StatusCode GetAgentHandle(MVMA_MODULE* handle);
  // One synchronous message; every argument after `timeout_ms` may be null. With a response
  // buffer, at most *response_length bytes are copied and *response_length becomes the full
  // response size.
  StatusCode SendToModule(const char* recipient_oid, uint32_t message_id, const void* data,
                          uint32_t data_length, int32_t timeout_ms, void* response,
                          uint32_t* response_length, StatusCode* send_status);
  uint32_t GetState();
  // Returns the old state.
  uint32_t SetState(uint32_t state);

  // The number of pump threads not yet reaped (for tests and the unload path).
  size_t PumpThreadCount();

 protected:
  // Whether `message` came from `oid`, by the sender's bytes as the broker delivered them.
  static bool SentBy(MVMA_MESSAGE message, const char* oid);

 private:
  struct PumpStart;
  static uint32_t PumpThread(void* record);
  static MVMA_STATUS PumpCallback(void* pump, MVMA_MESSAGE message, void* client);
  StatusCode Dispatch(MVMA_MESSAGE message);
  // Starts a pump thread whose pump handle goes to *pump_place, waits for its start.
  // REQUIRES: lock_ held.
  StatusCode StartPumpThread(MVMA_PUMP* pump_place) REQUIRES(lock_);
  // Closes and forgets the handles of pump threads that have ended.
  void Reap() EXCLUDES(lock_);

  platform::Mutex lock_;
  MVMA_MODULE module_handle_ GUARDED_BY(lock_) = nullptr;
  std::list<platform::HANDLE> pump_threads_ GUARDED_BY(lock_);
  MVMA_PUMP main_pump_ GUARDED_BY(lock_) = nullptr;
  uint32_t state_ GUARDED_BY(lock_) = 0;
  MessageFilter message_filter_ GUARDED_BY(lock_) = nullptr;
};

// The plug-in's client: tells the agent controller when it started and stops, and forwards
// policy-changed notices of the policy manager to the property sheet's window, blocking until the
// sheet has reloaded its pages.
class CPluginModuleClient : public CModuleClient {
 public:
  // Gives the sheet's window, or null while no sheet is shown.
  using SheetWindowFunction = void* (*)(void* context);
  // The message the sheet's window gets for a policy change (WM_USER + 200).
  static constexpr uint32_t kWmPolicyRefresh = 0x0400 + 200;

  CPluginModuleClient(SheetWindowFunction sheet_window, void* context)
      : sheet_window_(sheet_window), context_(context) {}
  ~CPluginModuleClient() override = default;

  StatusCode Register(const char* module_oid, uint32_t timeout_s, CancelFunction cancel) override;
  StatusCode OnMessage(MVMA_MESSAGE message) override;
  StatusCode OnPrepareStop() override;

  // The filter the plug-in starts its pump with: policy-changed notices alone.
  static int PolicyChangedFilter(uint32_t message_id);

 private:
  SheetWindowFunction const sheet_window_;
  void* const context_;
};

}  // namespace agentui

#endif  // AGENTUI_MODULE_CLIENT_H_
