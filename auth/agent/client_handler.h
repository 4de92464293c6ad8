// The client handler: the list of connected clients, who may connect, the token-state notices to
// clients and the logon hook, and the one hook state shared by the logon hook and the network
// provider. Everything here runs on the agent's main thread (queued by the RPC procedures, or
// from the token-state event), except what the methods say.
#ifndef AUTH_AGENT_CLIENT_HANDLER_H_
#define AUTH_AGENT_CLIENT_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/agent/client_list.h"
#include "auth/agent/event_loop.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden {

inline constexpr uint32_t AUTH_MSG_TOKEN_STATE = 0x200B0064;
inline constexpr uint32_t kTokenNoticeTimeoutMs = 2000;

// What the client handler needs of the agent link: posting a token-state notice to a module and
// sending an alert. Supplied by the agent link; tests give their own.
struct HandlerLink {
  // True while the agent link is registered with the broker.
  std::function<bool()> registered;
  // Posts AUTH_MSG_TOKEN_STATE with the 4 bytes of `bits` to the module of `identifier`, with the
  // 2000 ms timeout. Returns 0 done, 1 the message could not be made, 2 the post failed.
  std::function<int(const std::string& identifier, uint32_t bits)> post_token_state;
  // Sends an alert; 0 sent or nothing to send, 1 send failed.
  std::function<uint32_t(int severity, uint32_t code, const std::string& text)> send_alert;
};

class ClientHandler {
 public:
  // client_handler_create: the list, the token-state record and its event, registered with
  // `loop`. Null when the event cannot be made.
  static std::unique_ptr<ClientHandler> Create(EventLoop* loop, HandlerLink link);
  // client_handler_destroy.
  ~ClientHandler();
  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  credwarden_token_state* token_state() { return &token_state_; }
  ClientList& clients() { return clients_; }
  std::shared_ptr<HookState> hook_state() const { return hook_state_; }

  // client_connect: 0 connected, 15 the same identifier is connected from the same process (the
  // record's existing_client then names it), 16 from another live process, 1 out of memory.
  uint32_t Connect(std::shared_ptr<ClientRecord> client);
  // client_disconnect: 0, or 2 when the record is not in the list.
  uint32_t Disconnect(credwarden_client* client);
  // client_logon_notification.
  uint32_t LogonNotification(uint32_t flags, const uint8_t* user, uint32_t length, uint32_t value,
                             gina_hook_state* hook);
  // token_state_notice.
  void TokenStateNotice();

 private:
  ClientHandler(EventLoop* loop, HandlerLink link) : loop_(loop), link_(std::move(link)) {}
  void DropHookState(ClientRecord* client);

  EventLoop* loop_;
  HandlerLink link_;
  ClientList clients_;
  credwarden_token_state token_state_{};
  std::shared_ptr<HookState> hook_state_;
};

}  // namespace credwarden

#endif  // AUTH_AGENT_CLIENT_HANDLER_H_
