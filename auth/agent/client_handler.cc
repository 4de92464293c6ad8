#include "auth/agent/client_handler.h"

#include <cstring>
#include <string>

#include "auth/agent/agent_log.h"
#include "auth/agent/live_clients.h"
#include "auth/agent/messages.h"
#include "auth/agent/request_queue.h"
#include "auth/client/credwarden_result.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace credwarden {

std::unique_ptr<ClientHandler> ClientHandler::Create(EventLoop* loop, HandlerLink link) {
  std::unique_ptr<ClientHandler> handler(new ClientHandler(loop, std::move(link)));
  platform::HANDLE event = platform::CreateEvent(false, false);
  if (event == nullptr) return nullptr;
  handler->token_state_.event = event;
  ClientHandler* raw = handler.get();
  if (!loop->RegisterEvent(event, [raw](platform::HANDLE) { raw->TokenStateNotice(); })) {
    platform::CloseHandle(event);
    handler->token_state_.event = nullptr;
    return nullptr;
  }
  return handler;
}

ClientHandler::~ClientHandler() {
  if (token_state_.event != nullptr) {
    auto event = static_cast<platform::HANDLE>(token_state_.event);
    loop_->UnregisterEvent(event);
    platform::CloseHandle(event);
  }
  // The client list goes with the handler; an attached logon hook hears 0x80.
}

namespace {

// The identifiers that stand for a kind of client (the logon hook, the network provider, the
// authentication party), which only the local system account is granted.
bool KindIdentifier(const char* identifier) {
  return std::strcmp(identifier, kLogonHookIdentifier) == 0 ||
         std::strcmp(identifier, kAuthPartyIdentifier) == 0 ||
         platform::text::EqualsNoCase(identifier, kNetworkProviderIdentifier);
}

// Whether two clients with equal identifiers are the same one for connecting. A caller that gave a
// kind's identifier without being granted the kind is an ordinary client: it neither holds the
// kind's identity against the system account nor is held off by it.
bool SameIdentity(const ClientRecord& a, const ClientRecord& b) {
  if (std::strcmp(a.identifier, b.identifier) != 0) return false;
  if (!KindIdentifier(a.identifier)) return true;
  return (a.peer().uid == 0) == (b.peer().uid == 0);
}

}  // namespace

uint32_t ClientHandler::Connect(std::shared_ptr<ClientRecord> client) {
  std::shared_ptr<ClientRecord> found;
  for (auto c = clients_.First(); c != nullptr; c = clients_.Next()) {
    if (LoadFlag(c->dead) == 0 && SameIdentity(*c, *client)) {
      found = c;
      break;
    }
  }
  if (found != nullptr) {
    if (found->ProcessEnded()) {
      // The earlier client's process has gone without disconnecting: disconnect it as
      // credwarden_uninitialize would, so its handle becomes invalid.
      StoreFlag(found->dead, 1);
      Disconnect(found.get());
      LiveClients::Instance().Remove(found.get());
    } else if (found->peer().pid == client->peer().pid) {
      // The same process (as the kernel reports both callers) is connected already.
      CW_WARN("client (oid:%s, procid:%u) is already connected!", client->identifier,
              client->process_id);
      client->existing_client = found.get();
      client->trace_push(&client->trace_head, CREDWARDEN_ALREADY_INITIALIZED, MessageText(0),
                         "%s %s", MessageText(1), MessageText(2));
      return CREDWARDEN_ALREADY_INITIALIZED;
    } else {
      client->trace_push(&client->trace_head, CREDWARDEN_NOT_ALLOWED, MessageText(0), "%s %s",
                         MessageText(1), MessageText(40));
      return CREDWARDEN_NOT_ALLOWED;
    }
  }
  if (!clients_.Add(client)) return CREDWARDEN_ERROR;
  if (client->logon_hook != 0 && client->hook_ref != nullptr) {
    hook_state_ = client->hook_ref;
    CW_TRACE("gina (oid:%s) is connected!", client->identifier);
  } else if (client->network_provider != 0) {
    CW_TRACE("netwp (oid:%s) is connected!", client->identifier);
  } else {
    CW_TRACE("client %s connected", client->identifier);
  }
  CW_DEBUG(kModuleClientHandler, 2, "connect: pid %u, %zu clients", client->process_id,
           clients_.size());
  return CREDWARDEN_OK;
}

void ClientHandler::DropHookState(ClientRecord* client) {
  HookState* hook = client->hook_ref.get();
  hook->state_value = GINA_KEY_NONE;
  hook->ClearPassphrase();
  if (LoadFlag(hook->active) == 0) {
    // No hook call waits: every reference goes, and with the last one the state.
    if (hook_state_.get() == hook) hook_state_.reset();
    if (RequestQueue* queue = RequestQueue::Current();
        queue != nullptr && queue->hook_state().get() == hook)
      queue->set_hook_state(nullptr);
    client->hook_state = nullptr;
    client->hook_ref.reset();
  } else {
    // The hook call ends and releases the state itself.
    StoreFlag(hook->release, 1);
    platform::SetEvent(static_cast<platform::HANDLE>(hook->event));
  }
}

void ClientHandler::ReleaseHookState(ClientRecord* client, HookState* hook) {
  if (hook_state_.get() == hook) hook_state_.reset();
  if (RequestQueue* queue = RequestQueue::Current();
      queue != nullptr && queue->hook_state().get() == hook)
    queue->set_hook_state(nullptr);
  if (client != nullptr && client->hook_ref.get() == hook) {
    client->hook_state = nullptr;
    client->hook_ref.reset();
  }
}

uint32_t ClientHandler::Disconnect(credwarden_client* client) {
  ClientRecord* record = ClientRecord::From(client);
  if (record->logon_hook != 0) {
    CW_TRACE("gina uninitializing ...");
    if (record->hook_ref != nullptr) DropHookState(record);
  }
  // Held until the end, so the record outlives its removal from the list.
  std::shared_ptr<ClientRecord> keep = LiveClients::Instance().Find(client);
  if (!clients_.Remove(client)) return CREDWARDEN_NOT_INITIALIZED;
  CW_TRACE("Client removed...");
  CW_DEBUG(kModuleClientHandler, 2, "disconnect: pid %u, %zu clients", record->process_id,
           clients_.size());
  return CREDWARDEN_OK;
}

uint32_t ClientHandler::LogonNotification(uint32_t flags, const uint8_t* user, uint32_t length,
                                          uint32_t value, gina_hook_state* hook_state) {
  auto* hook = static_cast<HookState*>(hook_state);
  const bool have_bytes = user != nullptr && length != 0;
  if (flags & (0x800 | 0x1000 | 0x2000)) {
    int severity = (flags & 0x800) ? 3 : (flags & 0x1000) ? 4 : 5;
    std::string text = user != nullptr ? std::string(reinterpret_cast<const char*>(user),
                                                     strnlen(reinterpret_cast<const char*>(user),
                                                             length))
                                       : std::string();
    return link_.send_alert ? link_.send_alert(severity, value, text) : CREDWARDEN_OK;
  }
  if (flags & 0x4000) {
    CW_TRACE("CREDWARDEN_GINA_PROVIDE_PPE...");
    if (hook == nullptr) return CREDWARDEN_OK;
    if (have_bytes && hook->SetPassphrase(user, length)) {
      hook->state_value = GINA_KEY_PASSPHRASE;
      CW_TRACE("Got passphrase key from gina ");
    } else {
      hook->state_value = GINA_KEY_NONE;
      hook->ClearPassphrase();
    }
    return CREDWARDEN_OK;
  }
  if (hook != nullptr && (flags & (0x8 | 0x40))) {
    if (have_bytes && hook->SetPassphrase(user, length)) {
      hook->state_value = GINA_KEY_PASSPHRASE;
      CW_TRACE("Got encryption key from gina ");
    } else {
      CW_TRACE("Destroying (to smartcard) gina encryption key type:%d", hook->state_value);
      hook->state_value = GINA_KEY_SMARTCARD;
      hook->ClearPassphrase();
    }
  }
  if (hook != nullptr && (flags & (0x10 | 0x20))) {
    hook->state_value = GINA_KEY_NONE;
    if (hook->passphrase != nullptr) {
      hook->ClearPassphrase();
      CW_TRACE("Destroying gina encryption key");
    }
  }
  StoreFlag(token_state_.state_bits, flags);
  TokenStateNotice();
  return CREDWARDEN_OK;
}

void ClientHandler::TokenStateNotice() {
  const uint32_t bits = LoadFlag(token_state_.state_bits);
  const bool hook_only = LoadFlag(token_state_.hook_only) != 0;
  if (hook_state_ != nullptr && (bits & (0x100 | 2 | 4))) {
    StoreFlag(hook_state_->callback_value, hook_only ? 0x100 : bits);
    if (LoadFlag(hook_state_->active) != 0)
      platform::SetEvent(static_cast<platform::HANDLE>(hook_state_->event));
    if (hook_only) CW_TRACE("Notifying gina about pending token state...");
  }
  if (hook_only) {
    StoreFlag(token_state_.hook_only, 0);
    return;
  }
  for (auto c = clients_.First(); c != nullptr; c = clients_.Next()) {
    if (c->logon_hook != 0 || (LoadFlag(c->event_mask) & bits) == 0) continue;
    CW_TRACE("Notifying client %s", c->identifier);
    if (!link_.registered || !link_.registered() || !link_.post_token_state) continue;
    int r = link_.post_token_state(c->identifier, bits);
    if (r == 1) CW_WARN("Could not assemble message for %s", c->identifier);
    if (r == 2) CW_WARN("Could not send message to %s", c->identifier);
  }
  StoreFlag(token_state_.state_bits, 0);
}

}  // namespace credwarden
