#include "auth/agent/agent_context.h"

#include <atomic>

#include "auth/client/credwarden_result.h"

namespace credwarden {
namespace {

std::atomic<AgentContext*> g_context{nullptr};

}  // namespace

AgentContext* CurrentAgentContext() { return g_context.load(); }
void SetAgentContext(AgentContext* context) { g_context.store(context); }

credwarden_function_entry* FindOperation(credwarden_provider* provider, const char* name) {
  if (provider == nullptr || provider->find == nullptr || name == nullptr) return nullptr;
  credwarden_function_entry* entry = provider->find(provider, name);
  return entry != nullptr && entry->function != nullptr ? entry : nullptr;
}

uint32_t CallProviderFunction(const char* name, credwarden_provider* provider,
                              credwarden_client* client, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                              uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7,
                              uintptr_t a8, uintptr_t a9, uintptr_t a10) {
  credwarden_function_entry* entry = FindOperation(provider, name);
  if (entry == nullptr) return CREDWARDEN_ERROR;
  return entry->function(provider, client, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}

}  // namespace credwarden
