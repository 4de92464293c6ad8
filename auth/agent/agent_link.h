// The agent link: the authentication agent as a module of the agent messaging system. It
// registers "1.3.6.1.4.1.7392.11.1.24", runs a message pump on a thread of its own, follows its
// policy subtree, reads and writes single policy values, sends alerts and posts token-state
// notices.
//
// Control messages count only from the module meant to send them, compared as the exact bytes the
// broker delivered: AGENT_MSG_STOP from the agent controller ("...11.1.22"), POLICY_MSG_CHANGED
// from the policy manager ("...11.1.15"). Others are answered and ignored.
//
// Threads: Start, Stop and the policy and alert calls run on the main thread; the pump thread
// only dispatches messages and signals the restart and policy-changed events, whose handlers run
// on the main thread.
#ifndef AUTH_AGENT_AGENT_LINK_H_
#define AUTH_AGENT_AGENT_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "auth/agent/event_loop.h"
#include "platform/sync/sync.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"

namespace credwarden {

inline constexpr char kAgentModuleOid[] = "1.3.6.1.4.1.7392.11.1.24";
inline constexpr int kMaxRegistrations = 10;
inline constexpr uint64_t kRegistrationRetryMs = 3000;

class AgentLink {
 public:
  // `on_policy` runs on the main thread after the link has started and at every policy change
  // (the settings re-read).
  // `retry_ms`: the pause between registrations (3 s; tests shorten it).
  AgentLink(EventLoop* loop, std::function<void()> on_policy,
            uint64_t retry_ms = kRegistrationRetryMs);
  ~AgentLink();  // stops the link
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // agent_link_start: registers (retrying every 3 s, at most 10 failed registrations in all),
  // starts the pump, subscribes and reads the settings. Main thread.
  void Start();
  // agent_link_stop. Main thread.
  void Stop();

  // The pump runs (token-state notices may be posted).
  bool registered() const { return pump_running_.load(); }
  int failed_registrations() const { return failed_registrations_; }
  bool gave_up() const { return gave_up_; }
  // Completed registrations (a restart adds one).
  int registrations() const { return registrations_.load(); }

  // read_policy_value: 0 and the text; 2 without a policy connection; 8 when it cannot be read.
  uint32_t ReadPolicyValue(const char* oid, std::string* text);
  // write_policy_value: 0, 2 or 8.
  uint32_t WritePolicyValue(const char* oid, const std::string& text);
  // send_agent_alert: 0 sent or nothing to send, 1 failed.
  uint32_t SendAlert(int severity, const std::string& text, uint32_t code);
  // Posts AUTH_MSG_TOKEN_STATE to `identifier`: 0, 1 the message could not be made, 2 not posted.
  int PostTokenState(const std::string& identifier, uint32_t bits);

 private:
  bool RegisterModule();
  bool StartMessagePump();
  void StopMessagePump();
  void RegisterPolicyChange();
  void Restart();
  static MVMA_STATUS Dispatch(void* pump, MVMA_MESSAGE message, void* context);

  EventLoop* loop_;
  std::function<void()> on_policy_;
  uint64_t retry_ms_;
  QMPHANDLE module_oid_ = nullptr;
  MVMA_MODULE module_ = nullptr;
  std::atomic<bool> policy_handler_{false};
  MVMA_PUMP pump_ = nullptr;
  std::atomic<bool> pump_running_{false};
  bool pump_started_ = false;
  platform::HANDLE pump_thread_ = nullptr;
  platform::HANDLE restart_event_ = nullptr;
  platform::HANDLE policy_event_ = nullptr;
  bool policy_connection_ = false;
  bool initialized_ = false;
  int failed_registrations_ = 0;
  bool gave_up_ = false;
  std::atomic<int> registrations_{0};
};

}  // namespace credwarden

#endif  // AUTH_AGENT_AGENT_LINK_H_
