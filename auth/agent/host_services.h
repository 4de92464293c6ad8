// The table of host services that the agent hands to its provider (InitializeProvider), and the
// pieces of the agent it reaches: the main loop, the settings, the messages, the language library
// and the host lists.
#ifndef AUTH_AGENT_HOST_SERVICES_H_
#define AUTH_AGENT_HOST_SERVICES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/agent/event_loop.h"
#include "auth/common/credwarden_plugin.h"

namespace credwarden {

// The 20 services, in their order. Valid for the life of the process.
const credwarden_host_services* HostServices();

// What the services reach. Set by the agent at start-up (and by the test harness), before the
// provider is loaded; cleared at shut-down after it is unloaded.
void SetHostLoop(EventLoop* loop);
void SetModuleInstance(void* instance);

// The language resource library as the services see it.
struct LanguageResources {
  std::function<const void*(uint32_t dialog_id)> dialog;
  std::function<std::optional<std::string>(uint32_t string_id)> string;
};
void SetLanguageResources(LanguageResources resources);

// Where slot 0 (host_log) sends a provider's text: to the logger (service modes: level 0 with the
// Error flag, 1 Warning, 2 and 3 Trace), or, in console mode, to the console as "Ssh fatal  : %s",
// "Warning: %s" and "Debug  : %s". A level-0 text never reports the service stopped: the agent
// runs on, so its status stays true.
void SetHostConsoleOutput(bool console);

extern "C" {
int credwarden_host_list_add(credwarden_host_list* list, void* item, uint32_t size);
int credwarden_host_list_create(credwarden_host_list** out);
int credwarden_host_list_free(credwarden_host_list** list);
void* credwarden_host_list_next(credwarden_host_list* list);
void* credwarden_host_list_first(credwarden_host_list* list);
}

}  // namespace credwarden

#endif  // AUTH_AGENT_HOST_SERVICES_H_
