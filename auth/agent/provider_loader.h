// The provider layer's loading side: the choice of the provider plug-in ("ProviderPlugins"), the
// loading of one provider library, the agent functions appended to its operations, the credential
// store in its record, and the provider's unload at shut-down.
#ifndef AUTH_AGENT_PROVIDER_LOADER_H_
#define AUTH_AGENT_PROVIDER_LOADER_H_

#include "auth/agent/agent_context.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden {

// The registry value naming the provider libraries, comma-separated, and the default.
inline constexpr char kProviderPluginsValue[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\\\ProviderPlugins";
inline constexpr char kDefaultProvider[] = "tokenprov";

// open_provider_dll: loads `name` through the platform loader (the name as given), runs
// InitializeProvider with the host services and LoadProviderPlugin with `token_state`, and appends
// the agent functions. Null (with the reason logged) when any step fails. A library that was
// loaded stays loaded.
credwarden_provider* OpenProviderLibrary(const char* name, credwarden_token_state* token_state);

// load_provider_list: the first provider of "ProviderPlugins" (or tokenprov without the value)
// that yields a record; null when none does.
credwarden_provider* LoadProviderList(credwarden_token_state* token_state);

// register_agent_functions: one host_list_add per agent function, after the provider's own.
// False when an append fails: a provider without the credential operations is not taken.
bool RegisterAgentFunctions(credwarden_provider* provider);

// provider_init's loading half, on the main thread after the client handler is made: loads the
// provider with the handler's token-state record and puts the credential store into its record.
// False ("error loading provider" logged) when no provider could be taken.
bool LoadProviderIntoContext(AgentContext* context);

// Provider unload at shut-down: destroys the client handler, the credential store, then calls the
// record's unload. The library stays loaded.
void UnloadProviderFromContext(AgentContext* context);

}  // namespace credwarden

#endif  // AUTH_AGENT_PROVIDER_LOADER_H_
