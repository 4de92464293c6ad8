// The provider core of tokenprov: the provider record and its state, the module choice, the start
// and stop of the smart-card side with its slot-event thread, and the unload.
#ifndef AUTH_PROVIDER_PROVIDER_CORE_H_
#define AUTH_PROVIDER_PROVIDER_CORE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <memory>
#include <thread>

#include "auth/common/credwarden_plugin.h"
#include "auth/provider/sc_slot.h"

namespace tokenprov {

inline constexpr char kProviderName[] = "credwarden_provider_default";
inline constexpr char kPkcsProviderOid[] = "1.3.6.1.4.1.7392.11.1.24.30.25";
inline constexpr char kModuleKey[] = "SOFTWARE\\Quillmoor\\Morvask\\Authentication Agent\\Tokenprov";
inline constexpr char kModuleValue[] = "pkcs#11";
inline constexpr char kCachedValue[] = "pkcs#11_cached";
inline constexpr char kDefaultModule[] = "id2cbox.dll";

// The host services table kept by InitializeProvider for the life of the library.
extern const credwarden_host_services* g_host;
void HostLog(int level, const std::string& text);

// Pushes the client's trace entry (first, second) with `code`, as the agent's own entries read:
// message 0 ("error"), ": ", message `first`, ": ", message `second`. A second message that takes
// two texts of its own (the key names of "no key (type,%s, usage,%s) found on token") takes `a`
// and `b`. Nothing without a client or trace function.
void PushTrace(credwarden_client* client, uint32_t code, uint32_t first, uint32_t second,
               const char* a = nullptr, const char* b = nullptr);

struct ProviderState {
  uint32_t module_loaded = 0;
  std::string module_name;
  bool started = false;          // the smart-card side runs (events, slot thread)
  bool retry_pending = false;    // a 2-second start retry is registered
  credwarden_handle pending_event = nullptr;
  credwarden_handle status_event = nullptr;
  std::atomic<uint32_t> last_event_slot{0xFFFFFFFE};
  std::thread slot_thread;
  // Ready and stop: the plug-in's own, between the start routine and its thread.
  std::mutex thread_mutex;
  std::condition_variable thread_changed;
  bool ready = false;
  bool stop = false;
  credwarden_token_state* token_state = nullptr;
  std::mutex pin_mutex;  // PIN queries from RPC threads
  std::unique_ptr<SlotManager> manager;
};

// Builds the record (LoadProviderPlugin).
credwarden_provider* MakeProvider(credwarden_token_state* token_state);
// The module choice, run at load and as the change callback of the module setting.
void ChooseModule(void* provider);

ProviderState* StateOf(credwarden_provider* provider);

}  // namespace tokenprov

#endif  // AUTH_PROVIDER_PROVIDER_CORE_H_
