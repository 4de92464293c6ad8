#include "auth/provider/provider_core.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <new>

#include "auth/client/credwarden_result.h"
#include "auth/provider/sc_pkcs11.h"
#include "platform/base/base.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace tokenprov {

const credwarden_host_services* g_host = nullptr;

void HostLog(int level, const std::string& text) {
  if (g_host && g_host->host_log) g_host->host_log(level, text.c_str());
}

void PushTrace(credwarden_client* client, uint32_t code, uint32_t first, uint32_t second,
               const char* a, const char* b) {
  if (!client || !client->trace_push || !g_host) return;
  client->trace_push(&client->trace_head, code, g_host->host_get_message_text(0), "%s: %s",
                     g_host->host_get_message_text(first), g_host->host_get_message_text(second),
                     a, b);
}

namespace {

void BindingLog(int level, const char* text) { HostLog(level, text); }

bool EqualNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A module value: read access, at most 260 bytes with its NUL (a longer value counts as
// unreadable), REG_SZ only.
bool ReadModuleValue(const char* name, std::string* out) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kModuleKey, platform::KEY_READ, &key) !=
      0)
    return false;
  char buffer[260];
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  const auto status = platform::RegQueryValueEx(key, name, &type, buffer, &size);
  platform::RegCloseKey(key);
  if (status != 0 || type != platform::REG_SZ || size == 0) return false;
  out->assign(buffer, strnlen(buffer, size));
  return true;
}

// Written as REG_SZ with its byte length and the terminating zero byte; the key is created when
// missing.
bool WriteModuleValue(const char* name, const std::string& text) {
  platform::HKEY key = nullptr;
  if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kModuleKey, platform::KEY_ALL_ACCESS,
                               &key, nullptr) != 0)
    return false;
  const auto status = platform::RegSetValueEx(key, name, platform::REG_SZ, text.c_str(),
                                              static_cast<uint32_t>(text.size() + 1));
  platform::RegCloseKey(key);
  return status == 0;
}

// The module name is handed to the loader as a plain file name; a text holding a path (from the
// policy or the registry) is not followed.
bool IsPlainName(const std::string& name) {
  return name.find_first_of("\\/:") == std::string::npos;
}

void StartSmartcard(void* context);

void CancelRetry(ProviderState* state) {
  if (state->retry_pending && g_host && g_host->host_cancel_timeout)
    g_host->host_cancel_timeout(StartSmartcard, state);
  state->retry_pending = false;
}

void PendingHandler(credwarden_handle, void*) { HostLog(3, "notifying pending..."); }

void StartSmartcard(void* context) {
  auto* state = static_cast<ProviderState*>(context);
  state->retry_pending = false;
  if (state->started || !state->module_loaded) return;
  if (pkcs11_initialize(BindingLog) != CKR_OK) {
    g_pkcs11.C_Finalize(nullptr);
    HostLog(1, "could not initialize smartcard, retrying...");
    state->retry_pending = true;
    g_host->host_register_timeout(2, 0, StartSmartcard, state);
    return;
  }
  g_pkcs11.C_Finalize(nullptr);
  g_host->host_create_event(&state->status_event);
  g_host->host_create_event(&state->pending_event);
  g_host->host_register_event(state->pending_event, PendingHandler, state);
  g_host->host_register_event(state->status_event, StatusHandler, state);
  {
    std::lock_guard<std::mutex> hold(state->thread_mutex);
    state->ready = false;
    state->stop = false;
  }
  StartManager(state);
  state->slot_thread = std::thread(SlotThreadMain, state);
  std::unique_lock<std::mutex> hold(state->thread_mutex);
  state->thread_changed.wait(hold, [&] { return state->ready; });
  state->started = true;
}

void StopSmartcard(ProviderState* state) {
  CancelRetry(state);
  if (!state->started) return;
  {
    std::lock_guard<std::mutex> hold(state->thread_mutex);
    state->stop = true;
  }
  state->thread_changed.notify_all();
  SlotStop(state);               // ends a hand-over the thread waits for
  g_pkcs11.C_Finalize(nullptr);  // ends a blocking slot-event wait
  if (state->slot_thread.joinable()) state->slot_thread.join();
  for (credwarden_handle* event : {&state->pending_event, &state->status_event}) {
    if (*event) {
      g_host->host_unregister_event(*event);
      g_host->host_close_event(*event);
      *event = nullptr;
    }
  }
  ReleaseManager(state);
  state->started = false;
}

// ---- Operations ------------------------------------------------------------------------------

uint32_t ProviderCheck(credwarden_provider* provider, credwarden_client* client) {
  if (StateOf(provider)) return CREDWARDEN_OK;
  PushTrace(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
  return CREDWARDEN_NOT_INITIALIZED;
}

uint32_t GetUsage(credwarden_provider* provider, credwarden_client*, uintptr_t a1, uintptr_t,
                  uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                  uintptr_t) {
  auto* usage = reinterpret_cast<uint32_t*>(a1);
  ProviderState* state = StateOf(provider);
  if (usage && state && state->module_loaded) *usage |= 4;
  return CREDWARDEN_OK;
}

uint32_t RegisterEvent(credwarden_provider* provider, credwarden_client* client, uintptr_t,
                       uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                       uintptr_t, uintptr_t, uintptr_t) {
  return ProviderCheck(provider, client);
}

// The operations built so far, in table order; the agent answers CREDWARDEN_NO_FUNCTION for a
// name it does not find.
credwarden_function_entry kOperations[] = {
    {"credwarden_getstatus", OpGetStatus},
    {"credwarden_getusage", GetUsage},
    {"credwarden_register_event", RegisterEvent},
    {"credwarden_get_key_context", OpGetKeyContext},
    {"credwarden_free_key_context", OpFreeKeyContext},
    {"credwarden_get_certificate", OpGetCertificate},
    {"credwarden_get_public_key", OpGetPublicKey},
    {"credwarden_sign", OpSign},
    {"credwarden_verify", OpVerify},
    {"credwarden_read_data", OpReadData},
    {"credwarden_get_certificate_id", OpGetCertificateId},
    {"credwarden_get_smc_description", OpGetSmcDescription},
    {"credwarden_provide_pincode", OpProvidePincode},
    {"credwarden_encrypt", OpEncrypt},
    {"credwarden_query_pin", OpQueryPin},
    {"credwarden_have_encryption_key", OpHaveEncryptionKey},
    {"credwarden_generate_keys", OpGenerateKeys},
    {"credwarden_insert_certificate", OpInsertCertificate},
    {"credwarden_get_token_keytrace", OpGetTokenKeytrace},
};

// Called from the agent's RPC threads and its main thread at once, and from the plug-in itself. The
// list's own first/next share one cursor, so the walk follows the nodes' links with a cursor of
// its own; the list is complete before the first call (the agent appends its functions at load)
// and is not changed until the unload.
credwarden_function_entry* Find(credwarden_provider* provider, const char* name) {
  if (!provider || !provider->operations || !name) return nullptr;
  for (const credwarden_host_node* node = provider->operations->head; node; node = node->next) {
    auto* entry = static_cast<credwarden_function_entry*>(node->item);
    if (!entry) continue;
    if (entry->name && std::strcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

void Unload(credwarden_provider* provider) {
  HostLog(3, "unloading default provider...");
  if (!provider) return;
  // The module choice must not run on the released record at a later policy re-read.
  g_host->host_set_setting_callback(kPkcsProviderOid, nullptr, nullptr);
  if (ProviderState* state = StateOf(provider)) {
    StopSmartcard(state);
    delete state;
  }
  if (provider->operations) g_host->host_list_free(&provider->operations);
  delete[] provider->name;
  delete provider;
}

}  // namespace

ProviderState* StateOf(credwarden_provider* provider) {
  return provider ? static_cast<ProviderState*>(provider->private_state) : nullptr;
}

void ChooseModule(void* context) {
  auto* provider = static_cast<credwarden_provider*>(context);
  ProviderState* state = StateOf(provider);
  if (!state) return;
  const char* setting = g_host->host_get_setting_string(kPkcsProviderOid);
  std::string policy = setting ? setting : "";
  if (!policy.empty() && !IsPlainName(policy)) {
    HostLog(1, "pkcs#11 library name holds a path, ignored: " + policy);
    policy.clear();
  }
  if (!policy.empty()) {
    std::string cached;
    if (!ReadModuleValue(kCachedValue, &cached)) {
      WriteModuleValue(kCachedValue, policy);
      HostLog(3, "Default provider policy has changed, updating registry: " + policy);
    } else if (!EqualNoCase(cached, policy)) {
      WriteModuleValue(kCachedValue, policy);
      HostLog(3, "Default provider policy has changed, updating registry: " + policy);
      WriteModuleValue(kModuleValue, policy);
    }
  }
  std::string module;
  bool readable = ReadModuleValue(kModuleValue, &module);
  if (readable && !IsPlainName(module)) {
    HostLog(1, "pkcs#11 library name holds a path, ignored: " + module);
    readable = false;
  }
  if (!readable || EqualNoCase(module, kDefaultModule))
    module = policy.empty() ? kDefaultModule : policy;
  if (state->module_loaded) {
    if (EqualNoCase(state->module_name, module)) return;
    StopSmartcard(state);
    state->module_loaded = 0;
  }
  CancelRetry(state);
  if (bind_pkcs11_module(module.c_str(), BindingLog) != 1) {
    HostLog(1, "could not load pkcs#11 smartcard library, smartcard support will not be available");
    return;
  }
  state->module_name = module.substr(0, 260);
  state->module_loaded = 1;
  StartSmartcard(state);
}

credwarden_provider* MakeProvider(credwarden_token_state* token_state) {
  auto* provider = new credwarden_provider{};
  char* name = new char[sizeof kProviderName];
  std::memcpy(name, kProviderName, sizeof kProviderName);
  provider->name = name;
  g_host->host_list_create(&provider->operations);
  for (auto& entry : kOperations)
    g_host->host_list_add(provider->operations, &entry, sizeof entry);
  provider->find = Find;
  provider->unload = Unload;
  auto* state = new ProviderState;
  state->token_state = token_state;
  provider->private_state = state;
  provider->token_state = token_state;
  provider->credential_store = nullptr;
  return provider;
}

}  // namespace tokenprov
