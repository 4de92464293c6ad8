// The plug-in's two exports. An ELF library has neither ordinals nor stdcall: the agent finds them
// by name.
#include "auth/common/credwarden_plugin.h"
#include "auth/provider/provider_core.h"
#include "suite/lib/cryptolib/cryptolib.h"

// The load check. The crypto library is a needed library bound at load (-z now): a missing
// library or function fails the agent's load of this plug-in, and the next provider is tried.
// What is left to do when the library is there is its start-up initialiser.
__attribute__((constructor)) static void TokenprovAttach() { MVCLDelayLoadInitialize(); }

extern "C" __attribute__((visibility("default"))) int InitializeProvider(
    const credwarden_host_services* services) {
  tokenprov::g_host = services;
  tokenprov::HostLog(3, "default provider initialized");
  return 1;
}

extern "C" __attribute__((visibility("default"))) credwarden_provider* LoadProviderPlugin(
    credwarden_token_state* token_state) {
  credwarden_provider* provider = tokenprov::MakeProvider(token_state);
  tokenprov::g_host->host_set_setting_callback(tokenprov::kPkcsProviderOid, tokenprov::ChooseModule,
                                               provider);
  tokenprov::ChooseModule(provider);
  return provider;
}
