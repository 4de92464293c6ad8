// The agent's side of a client record and of the logon-hook state: the plug-in interface's records
// (credwarden_plugin.h) with what the agent keeps beside them. A record lives while any call, the
// client list or the live-client table holds it (shared_ptr), so a call that raced with the
// client's disconnect never reads freed memory.
#ifndef AUTH_AGENT_CLIENT_RECORD_H_
#define AUTH_AGENT_CLIENT_RECORD_H_

#include <atomic>
#include <memory>
#include <string>

#include "auth/common/credwarden_plugin.h"
#include "platform/security/security.h"

namespace credwarden {

inline constexpr char kLogonHookIdentifier[] = "1.3.6.1.4.1.7392.11.2.24.20";
inline constexpr char kNetworkProviderIdentifier[] = "1.3.6.1.4.1.7392.11.2.24.25";
inline constexpr char kAuthPartyIdentifier[] = "1.3.6.1.4.1.7392.17";

// The logon hook's state. The passphrase copy is wiped when it is dropped.
struct HookState : gina_hook_state {
  HookState();
  ~HookState();
  HookState(const HookState&) = delete;
  HookState& operator=(const HookState&) = delete;

  // Drops the passphrase copy (wiped).
  void ClearPassphrase();
  // Keeps a copy of `length` bytes followed by a NUL. False when memory is short.
  bool SetPassphrase(const uint8_t* bytes, size_t length);
  size_t passphrase_length = 0;
};

// Reads and writes of the record's 32-bit flags that several threads touch.
inline uint32_t LoadFlag(const uint32_t& flag) {
  return std::atomic_ref<const uint32_t>(flag).load();
}
inline void StoreFlag(uint32_t& flag, uint32_t value) { std::atomic_ref<uint32_t>(flag).store(value); }
inline uint32_t ExchangeFlag(uint32_t& flag, uint32_t value) {
  return std::atomic_ref<uint32_t>(flag).exchange(value);
}

struct ClientRecord : credwarden_client {
  // A zeroed record for a caller the kernel reported as `peer`; its process handle watches the
  // peer's process (the pid the kernel gave, not the one the client claims).
  ClientRecord(int32_t peer_pid, uint32_t peer_uid, uint32_t peer_gid);
  ~ClientRecord();  // releases the identifier copy and the trace
  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  static ClientRecord* From(credwarden_client* c) { return static_cast<ClientRecord*>(c); }

  bool SetIdentifier(const std::string& text);
  // True once the client's process has ended.
  bool ProcessEnded() const { return watch_->Ended(); }
  const credwarden_call_handle& peer() const { return peer_; }

  // The hook state this record holds (logon-hook client), or none.
  std::shared_ptr<HookState> hook_ref;

 private:
  credwarden_call_handle peer_{};
  std::unique_ptr<platform::ProcessWatch> watch_;
};

}  // namespace credwarden

#endif  // AUTH_AGENT_CLIENT_RECORD_H_
