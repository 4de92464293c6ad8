// Provider loading: see provider_loader.h.
#include "auth/agent/provider_loader.h"

#include <string>

#include "auth/agent/agent_log.h"
#include "auth/agent/credential_store.h"
#include "auth/agent/credwarden_entries.h"
#include "auth/agent/host_services.h"
#include "auth/agent/registry_value.h"
#include "auth/common/system_error.h"
#include "platform/base/base.h"
#include "platform/loader/loader.h"

namespace credwarden {

bool RegisterAgentFunctions(credwarden_provider* provider) {
  // The table ends at the entry whose name is null. The first failed append stops the loop and
  // leaves the earlier ones in the list, so the caller has to give up the whole record.
  for (credwarden_function_entry* e = kCredwardenAgentFunctions; e->name != nullptr; ++e) {
    if (credwarden_host_list_add(provider->operations, e, sizeof *e) == 0) return false;
  }
  return true;
}

credwarden_provider* OpenProviderLibrary(const char* name, credwarden_token_state* token_state) {
  platform::HMODULE module = platform::LoadLibrary(name);
  if (module == nullptr) {
    // The error code is read before any other call can overwrite it.
    const uint32_t error = platform::GetLastError();
    std::string reason = SystemErrorText(error);
    const std::string host = platform::LastLoaderErrorText();
    if (!host.empty()) reason += " (" + host + ")";
    CW_WARN("could not locate %s provider: error: %s", name, reason.c_str());
    return nullptr;
  }
  // Both entry points are looked up before either is called, so a library that lacks one of them
  // never gets as far as InitializeProvider.
  auto load = reinterpret_cast<credwarden_load_provider_fn>(
      platform::GetProcAddress(module, "LoadProviderPlugin"));
  if (load == nullptr) {
    CW_WARN("could not load function LoadProviderPlugin from provider");
    return nullptr;
  }
  auto init = reinterpret_cast<credwarden_initialize_provider_fn>(
      platform::GetProcAddress(module, "InitializeProvider"));
  if (init == nullptr) {
    CW_WARN("could not load function InitializeProvider from provider");
    return nullptr;
  }
  // The host services go in first, so the provider already has them while LoadProviderPlugin makes
  // its record.
  init(HostServices());
  credwarden_provider* provider = load(token_state);
  if (provider == nullptr) return nullptr;
  if (!RegisterAgentFunctions(provider)) {
    // Without the credential operations the provider cannot serve its callers: not taken.
    CW_WARN("could not add the agent functions to provider %s",
            provider->name != nullptr ? provider->name : name);
    // The record goes back through its own unload, after the log line above has read its name.
    if (provider->unload != nullptr) provider->unload(provider);
    return nullptr;
  }
  return provider;
}

credwarden_provider* LoadProviderList(credwarden_token_state* token_state) {
  std::string value;
  credwarden_provider* provider = nullptr;
  // The default is used only when the value cannot be read. A list whose libraries all fail gives
  // null, without a try at the default.
  if (ReadRegistryValue(kProviderPluginsValue, &value, 255) == kRegDone) {
    size_t start = 0;
    // For "a,b" (size 3) the first name is "a" and start becomes 2; the second is "b" and start
    // becomes 4, which ends the loop. Names are not trimmed, and an empty value is tried once as
    // an empty name.
    while (provider == nullptr && start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string name = value.substr(start, comma - start);
      provider = OpenProviderLibrary(name.c_str(), token_state);
      start = comma + 1;
    }
  } else {
    provider = OpenProviderLibrary(kDefaultProvider, token_state);
  }
  if (provider != nullptr)
    CW_TRACE("provider plugin %s loaded and taken into use",
             provider->name != nullptr ? provider->name : "");
  return provider;
}

bool LoadProviderIntoContext(AgentContext* context) {
  if (context == nullptr || context->handler == nullptr) return false;
  credwarden_provider* provider = LoadProviderList(context->handler->token_state());
  if (provider == nullptr) {
    CW_ERROR("error loading provider");
    return false;
  }
  // The context receives the provider only after the store is in its record; when loading fails,
  // context->provider keeps what it held.
  provider->credential_store = credential_store_create();
  context->provider = provider;
  return true;
}

void UnloadProviderFromContext(AgentContext* context) {
  if (context == nullptr) return;
  // The handler goes first, while the provider's record still exists. The store is freed before
  // unload because its pointer is kept in that record. The context's pointer is cleared on the
  // way, so a second call finds no provider and returns early.
  context->handler.reset();
  credwarden_provider* provider = context->provider;
  context->provider = nullptr;
  if (provider == nullptr) return;
  credential_store_free(static_cast<credential_store*>(provider->credential_store));
  provider->credential_store = nullptr;
  if (provider->unload != nullptr) provider->unload(provider);
}

}  // namespace credwarden
