// The agent context: the loaded provider, the client handler and the error-trace functions that
// every client record receives; and the lookup of operations by name.
#ifndef AUTH_AGENT_AGENT_CONTEXT_H_
#define AUTH_AGENT_AGENT_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/agent/client_handler.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden {

struct AgentContext {
  credwarden_provider* provider = nullptr;  // none until a provider is loaded
  std::unique_ptr<ClientHandler> handler;
  credwarden_trace_push_fn trace_push = nullptr;
  credwarden_trace_clear_fn trace_clear = nullptr;
  credwarden_trace_read_fn trace_read = nullptr;
  // read_policy_value / write_policy_value of the agent link: 0, 2 without a policy connection, 8
  // when the variable cannot be read or written. Empty: no policy manager (2).
  std::function<uint32_t(const char* oid, std::string* text)> read_policy;
  std::function<uint32_t(const char* oid, const std::string& text)> write_policy;
};

// The process's agent context (null before the provider layer starts). The context is set once
// at start-up and cleared at shut-down on the main thread, while no RPC call can run.
AgentContext* CurrentAgentContext();
void SetAgentContext(AgentContext* context);

// The operation `name` of `provider` (its own find function), or null without a provider or
// operation.
credwarden_function_entry* FindOperation(credwarden_provider* provider, const char* name);

// call_provider_function: runs the operation as operation(provider, arguments...); 1 when there
// is no such operation. Every argument word of the operation signature can be given (key
// generation takes eight); words not given are 0.
uint32_t CallProviderFunction(const char* name, credwarden_provider* provider,
                              credwarden_client* client, uintptr_t a1 = 0, uintptr_t a2 = 0,
                              uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0,
                              uintptr_t a6 = 0, uintptr_t a7 = 0, uintptr_t a8 = 0,
                              uintptr_t a9 = 0, uintptr_t a10 = 0);

}  // namespace credwarden

#endif  // AUTH_AGENT_AGENT_CONTEXT_H_
