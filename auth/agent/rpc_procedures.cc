// The manager routines of the authentication RPC interface.
//
// Map of this file:
//   - access check (CheckClientAccess) and the client kinds;
//   - the skeleton every manager follows (Begin, RunOperation) and the preconditions (PIN query,
//     encryption-key check);
//   - the key, token and credential procedures, described by one table (kProcedures) and run by
//     one routine (RunTableProcedure);
//   - the connection procedures (initialize, uninitialize and its rundown, status, events, usage,
//     error trace, version, explanation, shutdown, parameter list);
//   - the logon-hook procedures' entry points;
//   - AuthInterfaceSpec, which numbers them.
//
// Reply layout: every procedure but shutdown answers u32 result first, then its out parameters in
// the procedure's order; out parameters are written (empty or zero) whatever the result.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/agent_log.h"
#include "auth/agent/client_handler.h"
#include "auth/agent/error_trace.h"
#include "auth/agent/live_clients.h"
#include "auth/agent/messages.h"
#include "auth/agent/request_queue.h"
#include "auth/agent/rpc_server.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_wire.h"
#include "auth/common/data_view.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace credwarden {

using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::ServerCall;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;
using platform::lrpc::RPC_S_OUT_OF_RESOURCES;

// ---- Access check ---------------------------------------------------------------------------

bool CheckClientAccess(credwarden_client* client, bool admits_party) {
  // The hook and network-provider kinds are granted only to the local system account at connect.
  if (client->logon_hook != 0 || client->network_provider != 0) return true;
  const bool party_identifier =
      client->identifier != nullptr && std::strcmp(client->identifier, kAuthPartyIdentifier) == 0;
  const credwarden_call_handle* caller = client->call_handle;
  std::optional<uid_t> interactive = platform::InteractiveUser();
  int refusal = -1;
  if (!interactive && (!admits_party || !party_identifier)) {
    refusal = 1;
  } else if (interactive && caller != nullptr && caller->uid == *interactive) {
    return true;
  } else if (!admits_party) {
    refusal = 3;
  } else if (caller != nullptr && caller->uid == 0 && party_identifier) {
    CW_TRACE("3: user is not authenticated, but allowed (auth party)");
    return true;
  } else {
    refusal = (caller != nullptr && caller->uid == 0) ? 0 : 7;
  }
  client->trace_push(&client->trace_head, CREDWARDEN_NOT_ALLOWED, MessageText(0), "%s: %s",
                     MessageText(59), MessageText(60));
  CW_WARN("%d: user is not authenticated, access denied", refusal);
  return false;
}

namespace {

// Client kinds: granted only to a caller that runs as the local system account, on every branch.
void DecideClientKind(ClientRecord* client) {
  const bool system = client->peer().uid == 0;
  if (!system) return;
  if (std::strcmp(client->identifier, kLogonHookIdentifier) == 0) client->logon_hook = 1;
  else if (platform::text::EqualsNoCase(client->identifier, kNetworkProviderIdentifier))
    client->network_provider = 1;
}

// ---- Skeleton -------------------------------------------------------------------------------

// Steps 2 to 4 of every manager: the client handle must stand for a live record; the call is
// logged and the client's trace cleared. Null (answer 2) otherwise.
std::shared_ptr<ClientRecord> Begin(ServerCall& call, uint64_t handle, const char* name,
                                    bool clear_trace = true) {
  std::shared_ptr<ClientRecord> client;
  if (call.Lookup(handle, kClientHandle, &client) != RPC_S_OK) return nullptr;
  if (!LiveClients::Instance().IsValid(client.get())) return nullptr;
  CW_TRACE("%s():client : 0x%x", name, client->process_id);
  if (clear_trace) credwarden_trace_clear(&client->trace_head);
  return client;
}

void PushMissingOperation(ClientRecord* client, const char* operation) {
  client->trace_push(&client->trace_head, 0, MessageText(0), "%s: %s %s", MessageText(8),
                     operation, MessageText(7));
}

// Looks the operation up in the client's provider; pushes the missing-operation trace entry
// (when `trace`) and answers null when it is missing.
credwarden_function_entry* Lookup(ClientRecord* client, const char* operation, bool trace) {
  credwarden_function_entry* entry = FindOperation(client->provider, operation);
  if (entry == nullptr && trace) PushMissingOperation(client, operation);
  return entry;
}

uint32_t RunOperation(ClientRecord* client, credwarden_function_entry* entry,
                      const uintptr_t (&args)[10]) {
  RequestQueue* queue = RequestQueue::Current();
  if (queue == nullptr) return CREDWARDEN_NOT_INITIALIZED;
  credwarden_request request;
  request.kind = kRequestOperation;
  request.operation = entry->function;
  request.client = client;
  std::memcpy(request.args, args, sizeof request.args);
  return queue->ExecOnMainThread(&request);
}

uint32_t RunPlain(uint32_t kind, std::function<uint32_t(const uintptr_t*)> function,
                  credwarden_client* client = nullptr) {
  RequestQueue* queue = RequestQueue::Current();
  if (queue == nullptr) return CREDWARDEN_NOT_INITIALIZED;
  credwarden_request request;
  request.kind = kind;
  request.client = client;
  request.function = std::move(function);
  return queue->ExecOnMainThread(&request);
}

// PIN query, on the RPC thread.
uint32_t QueryPin(ClientRecord* client, void* key, uint32_t key_type, uint32_t usage) {
  credwarden_function_entry* entry = Lookup(client, "credwarden_query_pin", true);
  if (entry == nullptr) return CREDWARDEN_NO_FUNCTION;
  uint32_t r = entry->function(client->provider, client, reinterpret_cast<uintptr_t>(key),
                               key_type, usage, 0, 0, 0, 0, 0, 0, 0);
  if (r != CREDWARDEN_OK)
    client->trace_push(&client->trace_head, r, MessageText(0), "%s: %s", MessageText(5),
                       MessageText(6));
  return r;
}

// The shared hook state, held for as long as the caller uses it: a disconnecting logon hook may
// drop every other reference meanwhile.
std::shared_ptr<HookState> SharedHookState() {
  RequestQueue* queue = RequestQueue::Current();
  return queue != nullptr ? queue->hook_state() : nullptr;
}

// Encryption-key check, on the RPC thread.
//
// The hook state's passphrase and state value are changed on the main thread, by the agent and by
// the provider's own main-thread operations, under no lock a provider could share. The check
// therefore hands the provider a copy made on the main thread, never the live state, and a state
// value the provider set in the copy is carried back there, unless a hand-over changed the live
// state in the meantime (the newer key state wins).
uint32_t HaveEncryptionKey(ClientRecord* client) {
  credwarden_function_entry* entry = Lookup(client, "credwarden_have_encryption_key", true);
  if (entry == nullptr) return CREDWARDEN_NO_FUNCTION;
  std::shared_ptr<HookState> live = SharedHookState();
  HookState copy;
  uint32_t r = CREDWARDEN_OK;
  if (live != nullptr) {
    r = RunPlain(kRequestPlain2, [&](const uintptr_t*) -> uint32_t {
      copy.state_value = live->state_value;
      if (live->passphrase != nullptr &&
          !copy.SetPassphrase(live->passphrase, live->passphrase_length))
        return CREDWARDEN_ERROR;
      return CREDWARDEN_OK;
    }, client);
  }
  const int32_t seen_value = copy.state_value;
  const bool seen_passphrase = copy.passphrase != nullptr;
  if (r == CREDWARDEN_OK) {
    r = entry->function(client->provider, client,
                        reinterpret_cast<uintptr_t>(live != nullptr ? &copy : nullptr),
                        client->logon_hook != 0 ? 1 : 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  if (live != nullptr && copy.state_value != seen_value) {
    const int32_t value = copy.state_value;
    RunPlain(kRequestPlain2, [&](const uintptr_t*) -> uint32_t {
      if (live->state_value == seen_value && (live->passphrase != nullptr) == seen_passphrase)
        live->state_value = value;
      return CREDWARDEN_OK;
    }, client);
  }
  if (r == CREDWARDEN_NOT_LOGGED_IN) return QueryPin(client, nullptr, 0, 0);
  if (r != CREDWARDEN_OK)
    client->trace_push(&client->trace_head, r, MessageText(0), "%s: %s", MessageText(3),
                       MessageText(4));
  return r;
}

// ---- Key, token and credential procedures ---------------------------------------------------

// How one parameter travels: what it reads from the wire, which argument word it fills, what it
// writes back.
enum class Arg {
  kKey,           // in key handle            -> the provider's key context
  kU32,           // in u32                   -> the value
  kU32Ignored,    // in u32                   -> nothing
  kNone,          // nothing                  -> 0 (an absent key identifier)
  kText,          // in text                  -> const char*
  kBytesIn,       // in bytes[n], in u32 n    -> data, n
  kValueIn,       // in bytes[n], in u32 n    -> a copy of the bytes and a NUL, n
  kBytesOut,      // out bytes[n], out u32 n  -> uint8_t**, uint32_t*
  kNodeIn,        // in buffer node           -> credwarden_buffer* (null: none)
  kListOut,       // out buffer list          -> credwarden_buffer**
  kKeyOut,        // out key handle           -> void**
  kPropertiesOut, // out key properties       -> credwarden_key_properties*
  kHookState,     // nothing                  -> the shared hook state
};

enum class Pre {
  kNone,
  kPinKey,        // PIN(key handle, 0, 0)
  kPinNone,       // PIN(none, 0, 0)
  kPinTypeUsage,  // PIN(none, key type, usage): the first two u32 parameters
  kPinAny,        // PIN(none, -1, -1)
  kKey,           // encryption-key check
  kKeyUnless,     // encryption-key check unless the flags hold one of `skip_flags`
};

struct ProcedureSpec {
  uint32_t opnum;
  const char* name;
  bool admits_party;
  Pre pre;
  uint32_t skip_flags;
  const char* operation;
  bool trace;
  std::vector<Arg> args;
};

const std::vector<ProcedureSpec>& Procedures() {
  using A = Arg;
  static const std::vector<ProcedureSpec>* table = new std::vector<ProcedureSpec>{
      {kGetKeyContextByUsage, "credwarden_get_key_context_by_usage", true, Pre::kPinTypeUsage, 0,
       "credwarden_get_key_context", true, {A::kU32, A::kU32, A::kU32Ignored, A::kNone, A::kKeyOut}},
      {kGetKeyContext, "credwarden_get_key_context", true, Pre::kPinTypeUsage, 0,
       "credwarden_get_key_context", true, {A::kU32, A::kU32, A::kNodeIn, A::kKeyOut}},
      {kFreeKeyContext, "credwarden_free_key_context", true, Pre::kNone, 0,
       "credwarden_free_key_context", true, {A::kKey}},
      {kGetCertificate, "credwarden_get_certificate", true, Pre::kPinKey, 0,
       "credwarden_get_certificate", true, {A::kKey, A::kBytesOut}},
      {kGetPublicKey, "credwarden_get_public_key", true, Pre::kPinKey, 0,
       "credwarden_get_public_key", true, {A::kKey, A::kBytesOut}},
      {kGetCertificateId, "credwarden_get_certificate_id", true, Pre::kPinKey, 0,
       "credwarden_get_certificate_id", true, {A::kKey, A::kBytesOut}},
      {kSign, "credwarden_sign", true, Pre::kPinKey, 0, "credwarden_sign", true,
       {A::kKey, A::kBytesIn, A::kBytesOut}},
      {kVerify, "credwarden_verify", true, Pre::kPinKey, 0, "credwarden_verify", true,
       {A::kKey, A::kBytesIn, A::kBytesIn}},
      {kEncrypt, "credwarden_encrypt", false, Pre::kPinKey, 0, "credwarden_encrypt", true,
       {A::kKey, A::kBytesIn, A::kBytesOut}},
      {kDecrypt, "credwarden_decrypt", false, Pre::kKey, 0, "credwarden_decrypt", false,
       {A::kKey, A::kBytesIn, A::kBytesOut}},
      {kReadData, "credwarden_read_data", false, Pre::kPinNone, 0, "credwarden_read_data", true,
       {A::kText, A::kText, A::kBytesOut}},
      {kWriteData, "credwarden_write_data", false, Pre::kNone, 0, "credwarden_write_data", false,
       {A::kText, A::kText, A::kBytesIn}},
      {kGenerateKeys, "credwarden_generate_keys", false, Pre::kPinAny, 0,
       "credwarden_generate_keys", true,
       {A::kU32, A::kU32, A::kU32, A::kU32, A::kNodeIn, A::kText, A::kNodeIn, A::kKeyOut}},
      {kInsertCertificate, "credwarden_insert_certificate", false, Pre::kPinKey, 0,
       "credwarden_insert_certificate", true, {A::kKey, A::kBytesIn, A::kText}},
      {kGetKeyIdList, "credwarden_get_key_idlist", false, Pre::kNone, 0,
       "credwarden_get_key_idlist", false, {A::kListOut}},
      {kGetKeyProperties, "credwarden_get_key_properties", false, Pre::kNone, 0,
       "credwarden_get_key_properties", false, {A::kKey, A::kPropertiesOut}},
      {kGetKeyId, "credwarden_get_keyid", false, Pre::kNone, 0, "credwarden_get_keyid", false,
       {A::kKey, A::kListOut}},
      {kGetEntries, "credwarden_get_entries", false, Pre::kKeyUnless, 0x10 | 0x40,
       "credwarden_get_entries", true, {A::kHookState, A::kText, A::kText, A::kU32, A::kListOut}},
      {kAddEntry, "credwarden_add_entry", false, Pre::kKeyUnless, 0x40, "credwarden_add_entry",
       true, {A::kHookState, A::kText, A::kText, A::kU32, A::kValueIn}},
      {kRemoveEntry, "credwarden_remove_entry", false, Pre::kKeyUnless, 0x20 | 0x40,
       "credwarden_remove_entry", false,
       {A::kHookState, A::kText, A::kText, A::kU32, A::kValueIn}},
  };
  return *table;
}

// What one call of a table procedure holds while it runs; releases what it allocated.
struct CallState {
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> values;  // value copies, wiped when released
  std::vector<credwarden_buffer*> nodes;
  uint8_t* out_bytes[2] = {};
  uint32_t out_length[2] = {};
  credwarden_buffer* out_list = nullptr;
  void* out_key = nullptr;
  credwarden_key_properties out_props{};
  std::vector<uint32_t> u32s;
  std::shared_ptr<HookState> hook;  // the hook state the operation is given, kept alive for it

  CallState() { texts.reserve(4); values.reserve(2); }
  ~CallState() {
    for (auto& v : values) WipeBytes(v.data(), v.size());
    for (credwarden_buffer* n : nodes) FreeBufferList(n);
    for (int i = 0; i < 2; ++i) {
      WipeBytes(out_bytes[i], out_length[i]);
      std::free(out_bytes[i]);
    }
    FreeBufferList(out_list);
    FreeBufferList(out_props.list);
  }
};

RpcStatus RunTableProcedure(const ProcedureSpec& spec, ServerCall& call, Reader& in,
                            Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  CallState state;
  uintptr_t words[10] = {};
  size_t w = 0;
  int out_bytes_used = 0;
  void* key = nullptr;
  uint64_t key_number = 0;
  RpcStatus key_status = RPC_S_OK;
  uint32_t flags = 0;
  for (Arg a : spec.args) {
    switch (a) {
      case Arg::kKey: {
        in.ContextHandle(&key_number);
        std::shared_ptr<void> object;
        if (in.ok()) key_status = call.LookupContext(key_number, kKeyHandle, &object);
        key = object.get();
        words[w++] = reinterpret_cast<uintptr_t>(key);
        break;
      }
      case Arg::kU32: {
        uint32_t v = 0;
        in.U32(&v);
        state.u32s.push_back(v);
        flags = v;
        words[w++] = v;
        break;
      }
      case Arg::kU32Ignored: {
        uint32_t v;
        in.U32(&v);
        break;
      }
      case Arg::kNone:
        words[w++] = 0;
        break;
      case Arg::kText: {
        state.texts.emplace_back();
        in.String(&state.texts.back());
        words[w++] = reinterpret_cast<uintptr_t>(state.texts.back().c_str());
        break;
      }
      case Arg::kBytesIn:
      case Arg::kValueIn: {
        std::span<const uint8_t> bytes;
        uint32_t n = 0;
        in.Bytes(&bytes);
        in.U32(&n);
        if (in.ok() && n != bytes.size()) return platform::lrpc::RPC_X_BAD_STUB_DATA;
        if (a == Arg::kValueIn) {
          // Handed on as a copy with a NUL, so the operation may read it as text.
          state.values.emplace_back(bytes.begin(), bytes.end());
          state.values.back().push_back(0);
          words[w++] = reinterpret_cast<uintptr_t>(state.values.back().data());
        } else {
          words[w++] = reinterpret_cast<uintptr_t>(bytes.data());
        }
        words[w++] = n;
        break;
      }
      case Arg::kBytesOut:
        words[w++] = reinterpret_cast<uintptr_t>(&state.out_bytes[out_bytes_used]);
        words[w++] = reinterpret_cast<uintptr_t>(&state.out_length[out_bytes_used]);
        ++out_bytes_used;
        break;
      case Arg::kNodeIn: {
        credwarden_buffer* node = nullptr;
        if (!ReadBufferNode(in, &node)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
        // A node of size 0 means none.
        if (node != nullptr && node->size == 0) {
          FreeBufferList(node);
          node = nullptr;
        }
        state.nodes.push_back(node);
        words[w++] = reinterpret_cast<uintptr_t>(node);
        break;
      }
      case Arg::kListOut:
        words[w++] = reinterpret_cast<uintptr_t>(&state.out_list);
        break;
      case Arg::kKeyOut:
        words[w++] = reinterpret_cast<uintptr_t>(&state.out_key);
        break;
      case Arg::kPropertiesOut:
        words[w++] = reinterpret_cast<uintptr_t>(&state.out_props);
        break;
      case Arg::kHookState:
        state.hook = SharedHookState();
        words[w++] = reinterpret_cast<uintptr_t>(state.hook.get());
        break;
    }
  }
  if (!in.ok()) return in.status();
  if (key_status != RPC_S_OK) return key_status;

  uint32_t result = CREDWARDEN_OK;
  std::shared_ptr<ClientRecord> client = Begin(call, handle, spec.name);
  if (client == nullptr) {
    result = CREDWARDEN_NOT_INITIALIZED;
  } else if (!CheckClientAccess(client.get(), spec.admits_party)) {
    result = CREDWARDEN_NOT_ALLOWED;
  } else {
    switch (spec.pre) {
      case Pre::kNone:
        break;
      case Pre::kPinKey:
        result = QueryPin(client.get(), key, 0, 0);
        break;
      case Pre::kPinNone:
        result = QueryPin(client.get(), nullptr, 0, 0);
        break;
      case Pre::kPinTypeUsage:
        result = QueryPin(client.get(), nullptr, state.u32s[0], state.u32s[1]);
        break;
      case Pre::kPinAny:
        result = QueryPin(client.get(), nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu);
        break;
      case Pre::kKey:
        result = HaveEncryptionKey(client.get());
        break;
      case Pre::kKeyUnless:
        if ((flags & spec.skip_flags) == 0) result = HaveEncryptionKey(client.get());
        break;
    }
    if (result == CREDWARDEN_OK) {
      credwarden_function_entry* entry = Lookup(client.get(), spec.operation, spec.trace);
      result = entry == nullptr ? CREDWARDEN_NO_FUNCTION : RunOperation(client.get(), entry, words);
    }
  }

  // Key contexts made or freed by the operation become or stop being handles of the caller.
  uint64_t new_key = 0;
  if (result == CREDWARDEN_OK && state.out_key != nullptr) {
    new_key = call.CreateContext(kKeyHandle, std::shared_ptr<void>(state.out_key, [](void*) {}));
    if (new_key == 0) return RPC_S_OUT_OF_RESOURCES;
  }
  if (result == CREDWARDEN_OK && spec.opnum == kFreeKeyContext)
    call.DestroyContext(key_number, kKeyHandle);

  out.U32(result);
  int bytes_written = 0;
  for (Arg a : spec.args) {
    switch (a) {
      case Arg::kBytesOut: {
        uint32_t n = state.out_bytes[bytes_written] != nullptr ? state.out_length[bytes_written] : 0;
        out.Bytes(state.out_bytes[bytes_written], n);
        out.U32(n);
        ++bytes_written;
        break;
      }
      case Arg::kListOut:
        WriteBufferList(out, state.out_list);
        break;
      case Arg::kKeyOut:
        out.ContextHandle(new_key);
        break;
      case Arg::kPropertiesOut:
        WriteKeyProperties(out, state.out_props);
        break;
      default:
        break;
    }
  }
  return RPC_S_OK;
}

// ---- Connection procedures ------------------------------------------------------------------

// credwarden_uninitialize and the rundown of a client handle.
uint32_t Uninitialize(const std::shared_ptr<ClientRecord>& client) {
  if (client == nullptr || !LiveClients::Instance().IsValid(client.get())) {
    CW_TRACE("client already disconnected...");
    return CREDWARDEN_ERROR;
  }
  // The dead flag goes up first and only once: a concurrent second uninitialize stops here.
  uint32_t expected = 0;
  if (!std::atomic_ref<uint32_t>(client->dead).compare_exchange_strong(expected, 1)) {
    CW_TRACE("client already disconnected...");
    return CREDWARDEN_ERROR;
  }
  CW_TRACE("credwarden_uninitialize():client : 0x%x", client->process_id);
  credwarden_trace_clear(&client->trace_head);
  uint32_t result = CREDWARDEN_ERROR;
  AgentContext* context = CurrentAgentContext();
  if (context != nullptr && context->handler != nullptr) {
    ClientHandler* handler = context->handler.get();
    credwarden_client* raw = client.get();
    result = RunPlain(kRequestPlain2, [handler, raw](const uintptr_t*) {
      return handler->Disconnect(raw);
    });
  }
  LiveClients::Instance().Remove(client.get());
  return result;
}

RpcStatus DoInitialize(ServerCall& call, Reader& in, Writer& out) {
  std::string identifier, version;
  uint32_t pid = 0;
  in.String(&identifier);
  in.String(&version);
  in.U32(&pid);
  if (!in.ok()) return in.status();
  auto answer = [&out](uint32_t result, uint64_t handle) {
    out.U32(result);
    out.ContextHandle(handle);
    return RPC_S_OK;
  };

  std::shared_ptr<ClientRecord> client;
  try {
    client = std::make_shared<ClientRecord>(call.caller().pid, call.caller().uid,
                                            call.caller().gid);
  } catch (const std::bad_alloc&) {
    return answer(CREDWARDEN_ERROR, 0);
  }
  client->process_id = pid;  // the client's word: used in log lines only
  CW_TRACE("credwarden_initialize(), process id 0x%x", pid);
  int a = 0, b = 0, c = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) == 3)
    CW_TRACE("credwarden_initialize(): Client credapi verison: %d.%d.%d", a, b, c);
  else
    CW_TRACE("credwarden_initialize(): Client credapi version unknown, may not confirm with "
             "credwarden");

  AgentContext* context = CurrentAgentContext();
  RequestQueue* queue = RequestQueue::Current();
  if (context == nullptr || context->handler == nullptr || queue == nullptr)
    return answer(CREDWARDEN_NOT_INITIALIZED, 0);

  const uint32_t uid = call.caller().uid;
  if (!LiveClients::Instance().Reserve(uid)) {
    CW_WARN("credwarden_initialize(): no client slot left for user %u", uid);
    return answer(CREDWARDEN_ERROR, 0);
  }
  struct Reservation {
    uint32_t uid;
    bool held = true;
    ~Reservation() {
      if (held) LiveClients::Instance().Unreserve(uid);
    }
  } reservation{uid};

  if (!client->SetIdentifier(identifier)) return answer(CREDWARDEN_ERROR, 0);
  DecideClientKind(client.get());
  try {
    if (client->logon_hook != 0) {
      std::shared_ptr<HookState> hook = queue->hook_state_or(std::make_shared<HookState>());
      if (hook->event == nullptr) {
        hook->event = platform::CreateEvent(false, false);
        if (hook->event == nullptr) return answer(CREDWARDEN_ERROR, 0);
      }
      client->hook_ref = hook;
      client->hook_state = hook.get();
    } else if (client->network_provider != 0) {
      queue->hook_state_or(std::make_shared<HookState>());
    }
  } catch (const std::bad_alloc&) {
    return answer(CREDWARDEN_ERROR, 0);
  }
  client->provider = context->provider;
  client->trace_push = context->trace_push;
  client->trace_clear = context->trace_clear;
  client->trace_read = context->trace_read;
  credwarden_trace_clear(&client->trace_head);

  ClientHandler* handler = context->handler.get();
  uint32_t result = RunPlain(kRequestPlain2, [handler, client](const uintptr_t*) {
    return handler->Connect(client);
  });
  if (result == CREDWARDEN_OK) {
    uint64_t handle = call.CreateContext(kClientHandle, client, [](std::shared_ptr<void> object) {
      Uninitialize(std::static_pointer_cast<ClientRecord>(object));
    });
    LiveClients::Instance().Enter(client);
    reservation.held = false;
    if (handle == 0) {
      // The caller's user has no handle left: connect nothing.
      Uninitialize(client);
      return answer(CREDWARDEN_ERROR, 0);
    }
    return answer(CREDWARDEN_OK, handle);
  }
  if (result == CREDWARDEN_ALREADY_INITIALIZED) {
    std::shared_ptr<ClientRecord> existing = LiveClients::Instance().Find(client->existing_client);
    if (existing == nullptr) return answer(CREDWARDEN_ERROR, 0);
    // The first handle's record, as a handle of this caller; its rundown stays the first one's.
    uint64_t handle = call.CreateContext(kClientHandle, existing);
    return answer(CREDWARDEN_ALREADY_INITIALIZED, handle);
  }
  return answer(result, 0);
}

RpcStatus DoUninitialize(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  if (!in.ok()) return in.status();
  std::shared_ptr<ClientRecord> client;
  call.Lookup(handle, kClientHandle, &client);
  out.U32(Uninitialize(client));
  return RPC_S_OK;
}

// What answers a posted operation: the reply from its result and its out words.
using PostedAnswer = void (*)(Writer& out, uint32_t result, const uint32_t* out_words);

// Runs `request` (its operation and argument words filled, out words pointing into the request)
// for `client` on the main thread without a call thread waiting for it: the call is left open and
// the main thread answers it through `answer` once the operation has run. The request holds the
// client record, and `keep`, until then, so a disconnect meanwhile releases nothing it uses.
// Answers at once, as a waiting manager would, when there is no queue or the request cannot be
// queued.
RpcStatus PostOperation(ServerCall& call, Writer& out, std::shared_ptr<ClientRecord> client,
                        std::unique_ptr<credwarden_request> request, PostedAnswer answer,
                        std::shared_ptr<void> keep = nullptr) {
  static constexpr uint32_t kNoWords[2] = {};
  RequestQueue* queue = RequestQueue::Current();
  if (queue == nullptr) {
    answer(out, CREDWARDEN_NOT_INITIALIZED, kNoWords);
    return RPC_S_OK;
  }
  std::shared_ptr<platform::lrpc::DeferredReply> reply = call.Defer();
  request->kind = kRequestOperation;
  request->client = client.get();
  request->on_done = [reply, client = std::move(client), keep = std::move(keep),
                      answer](credwarden_request& done) {
    Writer w;
    answer(w, done.result, done.out_words);
    reply->Complete(RPC_S_OK, w);
  };
  if (queue->Post(&request)) return platform::lrpc::RPC_S_ASYNC_CALL_PENDING;
  answer(out, CREDWARDEN_ERROR, kNoWords);
  return RPC_S_OK;
}

// An operation with one out word (status, usage): the result, then the word.
void AnswerWord(Writer& out, uint32_t result, const uint32_t* out_words) {
  out.U32(result);
  out.U32(out_words[0]);
}

// Also the inline form: it never waits (the main thread answers).
RpcStatus DoGetStatus(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  if (!in.ok()) return in.status();
  const uint32_t none[2] = {};
  auto client = Begin(call, handle, "credwarden_getstatus");
  if (client == nullptr) {
    AnswerWord(out, CREDWARDEN_NOT_INITIALIZED, none);
    return RPC_S_OK;
  }
  credwarden_function_entry* entry = Lookup(client.get(), "credwarden_getstatus", true);
  if (entry == nullptr) {
    AnswerWord(out, CREDWARDEN_NO_FUNCTION, none);
    return RPC_S_OK;
  }
  RequestQueue* queue = RequestQueue::Current();
  std::shared_ptr<HookState> hook = queue != nullptr ? queue->hook_state() : nullptr;
  auto request = std::make_unique<credwarden_request>();
  request->operation = entry->function;
  request->args[0] = reinterpret_cast<uintptr_t>(hook.get());
  request->args[1] = reinterpret_cast<uintptr_t>(&request->out_words[0]);
  return PostOperation(call, out, std::move(client), std::move(request), AnswerWord,
                       std::move(hook));
}

RpcStatus DoRegisterEvent(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  uint32_t mask = 0;
  in.ContextHandle(&handle);
  in.U32(&mask);
  if (!in.ok()) return in.status();
  auto client = Begin(call, handle, "credwarden_register_event");
  if (client != nullptr) StoreFlag(client->event_mask, mask);
  out.U32(client != nullptr ? CREDWARDEN_OK : CREDWARDEN_NOT_INITIALIZED);
  return RPC_S_OK;
}

// Also the inline form: it never waits (the main thread answers).
RpcStatus DoGetUsage(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  if (!in.ok()) return in.status();
  const uint32_t none[2] = {};
  auto client = Begin(call, handle, "credwarden_get_usage");
  if (client == nullptr) {
    AnswerWord(out, CREDWARDEN_NOT_INITIALIZED, none);
    return RPC_S_OK;
  }
  // Value 2: a logon hook or network provider has connected.
  const uint32_t usage = SharedHookState() != nullptr ? 2u : 0u;
  credwarden_function_entry* entry = Lookup(client.get(), "credwarden_getusage", true);
  if (entry == nullptr) {
    const uint32_t words[2] = {usage};
    AnswerWord(out, CREDWARDEN_NO_FUNCTION, words);
    return RPC_S_OK;
  }
  auto request = std::make_unique<credwarden_request>();
  request->operation = entry->function;
  request->out_words[0] = usage;
  request->args[0] = reinterpret_cast<uintptr_t>(&request->out_words[0]);
  return PostOperation(call, out, std::move(client), std::move(request), AnswerWord);
}

RpcStatus DoGetErrorTrace(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  if (!in.ok()) return in.status();
  CW_TRACE("credwarden_get_errortrace()");
  std::shared_ptr<ClientRecord> client;
  call.Lookup(handle, kClientHandle, &client);
  if (client == nullptr || !LiveClients::Instance().IsValid(client.get())) {
    CW_TRACE("client is dead, call ignored");
    out.U32(CREDWARDEN_ERROR);
    WriteErrorTrace(out, nullptr);
    return RPC_S_OK;
  }
  credwarden_error_trace* list = nullptr;
  credwarden_trace_read(&client->trace_head, &list);
  out.U32(list != nullptr ? CREDWARDEN_OK : CREDWARDEN_ERROR);
  WriteErrorTrace(out, list);
  FreeErrorTrace(list);
  return RPC_S_OK;
}

RpcStatus DoGetVersion(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  if (!in.ok()) return in.status();
  std::shared_ptr<ClientRecord> client;
  call.Lookup(handle, kClientHandle, &client);
  if (client == nullptr || !LiveClients::Instance().IsValid(client.get())) {
    CW_TRACE("client is dead, call ignored");
    out.U32(CREDWARDEN_ERROR);
    out.OptionalString(nullptr);
    return RPC_S_OK;
  }
  CW_TRACE("credwarden_get_version():client : 0x%x", client->process_id);
  out.U32(CREDWARDEN_OK);
  out.OptionalString(kAgentVersion);
  return RPC_S_OK;
}

RpcStatus DoSetExplanation(ServerCall&, Reader& in, Writer& out) {
  uint64_t handle = 0;
  std::string text;
  uint32_t value = 0;
  in.ContextHandle(&handle);
  in.String(&text);
  in.U32(&value);
  if (!in.ok()) return in.status();
  CW_TRACE("credwarden_set_explanation()");
  out.U32(CREDWARDEN_OK);
  return RPC_S_OK;
}

RpcStatus DoShutdown(ServerCall&, Reader&, Writer&) {
  CW_TRACE("shutdown called... ");
  return RPC_S_OK;
}

RpcStatus DoExecParams(ServerCall& call, Reader& in, Writer& out) {
  uint64_t handle = 0;
  std::span<const uint8_t> params;
  uint32_t n = 0, reply_length = 0;
  in.ContextHandle(&handle);
  in.Bytes(&params);
  in.U32(&n);
  in.U32(&reply_length);
  if (!in.ok()) return in.status();
  if (n != params.size()) return platform::lrpc::RPC_X_BAD_STUB_DATA;
  std::shared_ptr<ClientRecord> client;
  call.Lookup(handle, kClientHandle, &client);
  uint32_t result = CREDWARDEN_NOT_INITIALIZED;
  data_view* reply = nullptr;
  if (client != nullptr && LiveClients::Instance().IsValid(client.get())) {
    RequestQueue* queue = RequestQueue::Current();
    credwarden_request request;
    // The list is neither decoded nor logged: it may carry a secret.
    request.kind = kRequestParameterList;
    request.client = client.get();
    result = queue != nullptr ? queue->ExecOnMainThread(&request) : CREDWARDEN_ERROR;
    reply = request.view;
  }
  out.U32(result);
  if (reply != nullptr && reply->data != nullptr && reply->length != 0) {
    out.Bytes(reply->data, reply->length);
    out.U32(static_cast<uint32_t>(reply->length));
  } else {
    out.Bytes(nullptr, 0);
    out.U32(0);
  }
  DataViewRelease(reply, true);
  return RPC_S_OK;
}

// ---- Logon-hook and network-provider procedures ---------------------------------------------

// Hook calls in progress, process-wide, with the hook states they wait on, so that a stop of the
// server can wake each of them.
platform::Mutex g_hooks_mutex;
int g_hooks_in_progress GUARDED_BY(g_hooks_mutex) = 0;
std::vector<HookState*> g_waiting_hooks GUARDED_BY(g_hooks_mutex);
bool g_hooks_stopping GUARDED_BY(g_hooks_mutex) = false;

void ForgetWaitingHook(HookState* hook) REQUIRES(g_hooks_mutex) {
  auto it = std::find(g_waiting_hooks.begin(), g_waiting_hooks.end(), hook);
  if (it != g_waiting_hooks.end()) g_waiting_hooks.erase(it);
}

bool HookCallsStopping() {
  platform::MutexLock hold(&g_hooks_mutex);
  return g_hooks_stopping;
}

ClientHandler* Handler() {
  AgentContext* context = CurrentAgentContext();
  return context != nullptr ? context->handler.get() : nullptr;
}

bool ClientGone(ClientRecord* client) {
  return LoadFlag(client->dead) != 0 || !LiveClients::Instance().IsValid(client);
}

// The end of one hook call. The count goes down on every exit; the last call clears the active
// flag and releases the state, on the main thread, where the disconnect decides whether it
// releases the state itself (no hook call active) or leaves that to the hook call.
bool EndHookCall(const std::shared_ptr<ClientRecord>& client,
                 const std::shared_ptr<HookState>& hook, bool release) {
  bool last;
  {
    platform::MutexLock hold(&g_hooks_mutex);
    ForgetWaitingHook(hook.get());
    last = --g_hooks_in_progress == 0;
  }
  if (!last) return false;
  ClientHandler* handler = Handler();
  ClientRecord* record = client.get();
  HookState* state = hook.get();
  auto finish = [handler, record, state, release](const uintptr_t*) -> uint32_t {
    StoreFlag(state->active, 0);
    // A hook whose client is still connected keeps its state for the next hook call unless the
    // hook was released; a disconnected one left the release to this call.
    if (handler != nullptr && (release || ClientGone(record)))
      handler->ReleaseHookState(record, state);
    return CREDWARDEN_OK;
  };
  if (RunPlain(kRequestPlain2, finish) == CREDWARDEN_NOT_INITIALIZED &&
      RequestQueue::Current() == nullptr)
    StoreFlag(state->active, 0);
  return true;
}

uint32_t HookLoop(ServerCall& call, uint64_t handle) {
  {
    platform::MutexLock hold(&g_hooks_mutex);
    ++g_hooks_in_progress;
  }
  // The records are held for the whole call: a disconnect cannot release them under the loop.
  std::shared_ptr<ClientRecord> client;
  std::shared_ptr<HookState> hook;
  if (call.Lookup(handle, kHookHandle, &client) == RPC_S_OK && client != nullptr &&
      !ClientGone(client.get()))
    hook = client->hook_ref;
  if (client == nullptr || hook == nullptr || client->logon_hook == 0) {
    platform::MutexLock hold(&g_hooks_mutex);
    --g_hooks_in_progress;
    return CREDWARDEN_NOT_INITIALIZED;
  }
  {
    platform::MutexLock hold(&g_hooks_mutex);
    g_waiting_hooks.push_back(hook.get());
  }
  CW_TRACE("gina_hook_credwarden():client : 0x%x", client->process_id);
  credwarden_trace_clear(&client->trace_head);
  StoreFlag(hook->active, 1);
  StoreFlag(hook->callback_value, 1);
  StoreFlag(hook->release, 0);
  platform::SetEvent(static_cast<platform::HANDLE>(hook->event));
  uint32_t last_result = 0;
  for (;;) {
    if (platform::WaitForSingleObject(static_cast<platform::HANDLE>(hook->event),
                                      platform::INFINITE) != platform::WAIT_OBJECT_0)
      break;
    if (ClientGone(client.get())) {
      EndHookCall(client, hook, true);
      return CREDWARDEN_NOT_INITIALIZED;
    }
    if (LoadFlag(hook->release) != 0) break;
    // A stopping server waits for this call: the hook hears that its record goes (0x80), as it
    // would when the client list is torn down, and the call ends.
    const bool stopping = HookCallsStopping();
    // The value is taken as the callback begins: a notice that comes while the hook is inside
    // its callback sets a new value and wakes this loop again, and must not be cleared with the
    // one just delivered. A wake whose value was already taken has nothing to deliver.
    const uint32_t value = stopping ? kHookCallbackRecordGone : ExchangeFlag(hook->callback_value, 0);
    if (value == 0) continue;
    Writer in;
    in.U32(value);
    std::vector<uint8_t> reply;
    if (call.Callback(kGinaCallback, in, &reply) != RPC_S_OK) {
      EndHookCall(client, hook, false);
      return CREDWARDEN_INTERNAL_ERROR;
    }
    Reader r(reply);
    if (!r.U32(&last_result)) last_result = 0;
    if (stopping) break;
  }
  if (!EndHookCall(client, hook, true)) return CREDWARDEN_ALREADY_INITIALIZED;
  return last_result;
}

// Client handle of a hook procedure: refuses an invalid or dead one (null), logs the call.
std::shared_ptr<ClientRecord> HookBegin(ServerCall& call, uint64_t handle, const char* name) {
  return Begin(call, handle, name, false);
}

bool HasHook(ClientRecord* client) {
  return client->logon_hook != 0 && client->hook_ref != nullptr;
}

uint32_t GinaNotify(ServerCall& call, uint64_t handle, uint32_t flags,
                    std::span<const uint8_t> user, uint32_t n, uint32_t value) {
  std::shared_ptr<ClientRecord> client = HookBegin(call, handle, "gina_notify");
  if (client == nullptr) return CREDWARDEN_NOT_INITIALIZED;
  credwarden_trace_clear(&client->trace_head);
  const bool hook_client = HasHook(client.get());
  if (!hook_client && client->network_provider == 0) {
    CW_TRACE("client is not allowed to notify:client : 0x%x", client->process_id);
    return CREDWARDEN_NOT_ALLOWED;
  }
  if (n == 4 && value == 0xFFFFFFFFu) n = 0;  // the library's "no user" placeholder
  if (n > user.size()) n = static_cast<uint32_t>(user.size());
  if (flags & 0x400) {
    if (!hook_client) return CREDWARDEN_NOT_ALLOWED;
    CW_TRACE("Gina is releasing hook");
    HookState* hook = client->hook_ref.get();
    StoreFlag(hook->release, 1);
    platform::SetEvent(static_cast<platform::HANDLE>(hook->event));
    return CREDWARDEN_OK;
  }
  // The user text: a copy with a NUL (a passphrase may travel here: wiped after).
  std::vector<uint8_t> text(user.begin(), user.begin() + n);
  text.push_back(0);
  // The shared hook state, held for the call.
  RequestQueue* queue = RequestQueue::Current();
  std::shared_ptr<HookState> hook = hook_client ? client->hook_ref
                                                : (queue != nullptr ? queue->hook_state() : nullptr);
  uint32_t result;
  if (flags & 0x8000) {
    // A network provider acts as the logon hook for this call only: a copy of its record says so,
    // the shared record is never written (its other calls keep their own rules meanwhile).
    credwarden_client as_hook = *client;
    as_hook.logon_hook = 1;
    as_hook.hook_state = hook.get();
    credwarden_function_entry* entry = Lookup(client.get(), "credwarden_change_passphrase", true);
    if (entry == nullptr) {
      result = CREDWARDEN_NO_FUNCTION;
    } else {
      credwarden_request request;
      request.kind = kRequestOperation;
      request.operation = entry->function;
      request.client = &as_hook;
      uintptr_t args[10] = {reinterpret_cast<uintptr_t>(text.data()), n, value,
                            reinterpret_cast<uintptr_t>(hook.get())};
      std::memcpy(request.args, args, sizeof request.args);
      result = queue != nullptr ? queue->ExecOnMainThread(&request) : CREDWARDEN_NOT_INITIALIZED;
      // What the call traced belongs to the client.
      client->trace_head = as_hook.trace_head;
    }
  } else {
    ClientHandler* handler = Handler();
    const uint8_t* bytes = text.data();
    HookState* state = hook.get();
    result = handler == nullptr
                 ? CREDWARDEN_NOT_INITIALIZED
                 : RunPlain(kRequestPlain6, [handler, flags, bytes, n, value, state](const uintptr_t*) {
                     return handler->LogonNotification(flags, n != 0 ? bytes : nullptr, n, value,
                                                       state);
                   });
  }
  WipeBytes(text.data(), text.size());
  return result;
}

bool PolicyClient(ClientRecord* client, const char* name) {
  if (client->logon_hook == 0 && client->network_provider == 0) {
    CW_TRACE("%s(): client is not alloed:client : 0x%x", name, client->process_id);
    return false;
  }
  return std::strcmp(client->identifier, kLogonHookIdentifier) == 0;
}

RpcStatus DoHook(ServerCall& call, Reader& in, Writer& out, uint32_t opnum) {
  uint64_t handle = 0;
  in.ContextHandle(&handle);
  uint32_t u1 = 0, u2 = 0, u3 = 0;
  std::string text;
  std::span<const uint8_t> bytes;
  switch (opnum) {
    case kGinaProvidePincode:
      in.U32(&u1);
      in.String(&text);
      in.U32(&u2);
      break;
    case kGinaNotify:
      in.U32(&u1);
      in.Bytes(&bytes);
      in.U32(&u2);
      in.U32(&u3);
      break;
    case kGinaReadPolicy:
      in.String(&text);
      break;
    case kGinaWritePolicy:
      in.String(&text);
      in.Bytes(&bytes);
      in.U32(&u1);
      break;
    default:
      break;
  }
  if (!in.ok()) {
    WipeBytes(text.data(), text.size());
    return in.status();
  }
  uint32_t result = CREDWARDEN_NOT_INITIALIZED;
  switch (opnum) {
    case kGinaGetSmcDescription: {
      credwarden_buffer* list = nullptr;
      if (auto client = HookBegin(call, handle, "credwarden_gina_get_smc_description")) {
        credwarden_trace_clear(&client->trace_head);
        credwarden_function_entry* e = Lookup(client.get(), "credwarden_get_smc_description", true);
        uintptr_t words[10] = {reinterpret_cast<uintptr_t>(&list)};
        result = e == nullptr ? CREDWARDEN_NO_FUNCTION : RunOperation(client.get(), e, words);
      }
      out.U32(result);
      WriteBufferList(out, result == CREDWARDEN_OK ? list : nullptr);
      FreeBufferList(list);
      return RPC_S_OK;
    }
    case kGinaProvidePincode: {
      if (auto client = HookBegin(call, handle, "credwarden_gina_provide_pincode")) {
        // The logon-hook check comes before the trace is cleared.
        if (HasHook(client.get())) {
          credwarden_trace_clear(&client->trace_head);
          std::shared_ptr<HookState> hook = client->hook_ref;
          credwarden_function_entry* e = Lookup(client.get(), "credwarden_provide_pincode", true);
          if (e == nullptr) {
            result = CREDWARDEN_NO_FUNCTION;
          } else {
            ClientRecord* record = client.get();
            HookState* state = hook.get();
            const char* pin = text.c_str();
            const uint32_t slot = u1, value = u2;
            result = RunPlain(kRequestPlain6, [e, record, state, pin, slot, value](const uintptr_t*) {
              const uint32_t r =
                  e->function(record->provider, record, reinterpret_cast<uintptr_t>(state), slot,
                              reinterpret_cast<uintptr_t>(pin), value, 0, 0, 0, 0, 0, 0);
              // The card's key now serves the entries: a passphrase handed over before the PIN
              // is no longer wanted, and its copy is the agent's to wipe (the provider sees the
              // bytes but not their length). Done in the same turn of the main thread, so no
              // notification comes between the hand-over and the release.
              if (r == CREDWARDEN_OK && state != nullptr) {
                state->state_value = GINA_KEY_SMARTCARD;
                state->ClearPassphrase();
              }
              return r;
            }, record);
          }
        }
      }
      WipeBytes(text.data(), text.size());  // the PIN
      out.U32(result);
      return RPC_S_OK;
    }
    case kGinaInitHook: {
      uint64_t hook_handle = 0;
      if (auto client = HookBegin(call, handle, "gina_init_hook")) {
        credwarden_trace_clear(&client->trace_head);
        if (!HasHook(client.get())) {
          result = CREDWARDEN_NOT_ALLOWED;
        } else {
          hook_handle = call.CreateContext(kHookHandle, client);
          if (hook_handle == 0) return platform::lrpc::RPC_S_OUT_OF_RESOURCES;
          result = CREDWARDEN_OK;
        }
      }
      out.U32(result);
      out.ContextHandle(hook_handle);
      return RPC_S_OK;
    }
    case kGinaHookCredwarden:
      out.U32(HookLoop(call, handle));
      return RPC_S_OK;
    case kGinaNotify:
      out.U32(GinaNotify(call, handle, u1, bytes, u2, u3));
      return RPC_S_OK;
    case kGinaReadPolicy:
    case kGinaWritePolicy: {
      const bool read = opnum == kGinaReadPolicy;
      const char* name = read ? "gina_read_policy" : "gina_write_policy";
      std::string value;
      if (auto client = HookBegin(call, handle, name)) {
        if (!PolicyClient(client.get(), name)) {
          result = CREDWARDEN_NOT_ALLOWED;
        } else {
          AgentContext* context = CurrentAgentContext();
          auto reader = context != nullptr ? context->read_policy : nullptr;
          auto writer = context != nullptr ? context->write_policy : nullptr;
          const char* oid = text.c_str();
          if (read) {
            result = !reader ? CREDWARDEN_NOT_INITIALIZED
                             : RunPlain(kRequestPlain4, [&reader, oid, &value](const uintptr_t*) {
                                 return reader(oid, &value);
                               });
          } else {
            std::string v(reinterpret_cast<const char*>(bytes.data()),
                          strnlen(reinterpret_cast<const char*>(bytes.data()),
                                  std::min<size_t>(bytes.size(), u1)));
            result = !writer ? CREDWARDEN_NOT_INITIALIZED
                             : RunPlain(kRequestPlain4, [&writer, oid, &v](const uintptr_t*) {
                                 return writer(oid, v);
                               });
          }
        }
      }
      out.U32(result);
      if (read) {
        if (result == CREDWARDEN_OK) {
          out.Bytes(value.c_str(), value.size() + 1);
          out.U32(static_cast<uint32_t>(value.size() + 1));
        } else {
          out.Bytes(nullptr, 0);
          out.U32(0);
        }
      }
      return RPC_S_OK;
    }
    default:
      return platform::lrpc::RPC_S_PROCNUM_OUT_OF_RANGE;
  }
}

}  // namespace

void SetHookCallsStopping(bool stopping) {
  platform::MutexLock hold(&g_hooks_mutex);
  g_hooks_stopping = stopping;
  if (!stopping) return;
  for (HookState* hook : g_waiting_hooks)
    platform::SetEvent(static_cast<platform::HANDLE>(hook->event));
}

platform::lrpc::InterfaceSpec AuthInterfaceSpec() {
  platform::lrpc::InterfaceSpec spec;
  spec.id = InterfaceIdentity();
  spec.procedures.resize(kOpnumCount);
  for (const ProcedureSpec& p : Procedures()) {
    const ProcedureSpec* entry = &p;
    spec.procedures[p.opnum] = [entry](ServerCall& call, Reader& in, Writer& out) {
      return RunTableProcedure(*entry, call, in, out);
    };
  }
  spec.procedures[kShutdown] = DoShutdown;
  spec.procedures[kInitialize] = DoInitialize;
  spec.procedures[kGetStatus] = DoGetStatus;
  spec.procedures[kRegisterEvent] = DoRegisterEvent;
  spec.procedures[kGetUsage] = DoGetUsage;
  spec.procedures[kExecParams] = DoExecParams;
  spec.procedures[kUninitialize] = DoUninitialize;
  spec.procedures[kGetErrorTrace] = DoGetErrorTrace;
  spec.procedures[kGetVersion] = DoGetVersion;
  spec.procedures[kSetExplanation] = DoSetExplanation;
  for (uint32_t opnum : {kGinaGetSmcDescription, kGinaProvidePincode, kGinaInitHook,
                         kGinaHookCredwarden, kGinaNotify, kGinaReadPolicy, kGinaWritePolicy}) {
    spec.procedures[opnum] = [opnum](ServerCall& call, Reader& in, Writer& out) {
      return DoHook(call, in, out, opnum);
    };
  }
  // Procedures that never wait run on the thread that read the call, so they cost no wake-up of
  // a call thread: those that answer at once, and those whose operation the main thread runs and
  // answers itself.
  spec.inline_procedures.resize(kOpnumCount);
  for (uint32_t opnum : {kGetStatus, kGetUsage, kRegisterEvent, kGetErrorTrace, kGetVersion,
                         kSetExplanation})
    spec.inline_procedures[opnum] = spec.procedures[opnum];
  return spec;
}

}  // namespace credwarden
