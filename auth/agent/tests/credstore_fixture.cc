#include "auth/agent/tests/credstore_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "auth/agent/credwarden_entries.h"
#include "auth/agent/error_trace.h"
#include "auth/agent/host_services.h"
#include "auth/agent/registry_entry.h"
#include "auth/client/credwarden_result.h"
#include "auth/common/credwarden_key_context.h"
#include "auth/common/credwarden_wire.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace credwarden::testing {
namespace {

std::mutex g_card_mutex;
EVP_PKEY* g_card = nullptr;
std::atomic<int> g_decryptions{0};

EVP_PKEY* Card() {
  std::lock_guard<std::mutex> hold(g_card_mutex);
  return g_card;
}

#define OP(name)                                                                              \
  uint32_t name(credwarden_provider*, credwarden_client*, uintptr_t a1, uintptr_t a2,         \
                uintptr_t a3, uintptr_t a4, [[maybe_unused]] uintptr_t a5, uintptr_t, uintptr_t, \
                uintptr_t, uintptr_t, uintptr_t)

OP(Zero) {
  (void)a1, (void)a2, (void)a3, (void)a4;
  return 0;
}

OP(GetKeyContext) {
  (void)a3;
  EVP_PKEY* card = Card();
  if (card == nullptr || a1 != CREDWARDEN_KEY_RSA) return CREDWARDEN_NO_TOKEN_INSERTED;
  auto* context =
      static_cast<credwarden_key_context*>(std::calloc(1, sizeof(credwarden_key_context)));
  context->key_type = CREDWARDEN_KEY_RSA;
  context->usage = static_cast<uint32_t>(a2);
  context->word4 = card;
  *reinterpret_cast<credwarden_key_context**>(a4) = context;
  return 0;
}

OP(FreeKeyContext) {
  (void)a2, (void)a3, (void)a4;
  auto* context = reinterpret_cast<credwarden_key_context*>(a1);
  if (context == nullptr) return CREDWARDEN_INVALID_PARAMETER;
  if (context->key_type == CREDWARDEN_KEY_SOFT) FreeSoftKeyContext(context);
  else std::free(context);
  return 0;
}

OP(Encrypt) {
  auto* context = reinterpret_cast<credwarden_key_context*>(a1);
  auto* key = static_cast<EVP_PKEY*>(context->word4);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool encrypt = context->usage == 0;
  if (!encrypt) ++g_decryptions;
  uint32_t result = CREDWARDEN_CRYPTO_ERROR;
  size_t n = 0;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
    const auto* in = reinterpret_cast<const uint8_t*>(a2);
    auto run = [&](uint8_t* out, size_t* len) {
      return encrypt ? EVP_PKEY_encrypt(ctx, out, len, in, a3)
                     : EVP_PKEY_decrypt(ctx, out, len, in, a3);
    };
    if (run(nullptr, &n) == 1) {
      auto* out = static_cast<uint8_t*>(std::malloc(n + 1));
      if (run(out, &n) == 1) {
        *reinterpret_cast<uint8_t**>(a4) = out;
        *reinterpret_cast<uint32_t*>(a5) = static_cast<uint32_t>(n);
        result = 0;
      } else {
        std::free(out);
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

OP(KeyTrace) {
  (void)a4;
  auto* context = reinterpret_cast<credwarden_key_context*>(a1);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(static_cast<EVP_PKEY*>(context->word4), &der);
  if (n <= 0) return CREDWARDEN_CRYPTO_ERROR;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  std::memcpy(reinterpret_cast<uint8_t*>(a2), digest, std::min<size_t>(a3, sizeof digest));
  return 0;
}

credwarden_function_entry kCardOps[] = {
    {"credwarden_query_pin", Zero},
    {"credwarden_have_encryption_key", Zero},
    {"credwarden_get_key_context", GetKeyContext},
    {"credwarden_free_key_context", FreeKeyContext},
    {"credwarden_encrypt", Encrypt},
    {"credwarden_get_token_keytrace", KeyTrace},
};

std::vector<std::string> ToStrings(credwarden_buffer* list) {
  std::vector<std::string> out;
  for (credwarden_buffer* n = list; n != nullptr; n = n->next)
    out.emplace_back(reinterpret_cast<const char*>(n->data), n->size);
  return out;
}

}  // namespace

int TakeCardDecryptions() { return g_decryptions.exchange(0); }

void SetTestCard(int bits) {
  std::lock_guard<std::mutex> hold(g_card_mutex);
  EVP_PKEY_free(g_card);
  g_card = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : nullptr;
}

TestProvider::TestProvider() {
  credwarden_host_list_create(&provider_.operations);
  for (auto& e : kCardOps) credwarden_host_list_add(provider_.operations, &e, sizeof e);
  for (auto* e = kCredwardenAgentFunctions; e->name != nullptr; ++e)
    credwarden_host_list_add(provider_.operations, e, sizeof *e);
  provider_.name = "test provider";
  provider_.find = FindProviderOperation;
  provider_.private_state = &private_state_;
  provider_.credential_store = credential_store_create();
}

TestProvider::~TestProvider() {
  credential_store_free(store());
  credwarden_host_list_free(&provider_.operations);
}

std::unique_ptr<ClientRecord> MakeClient(uid_t uid, bool logon_hook) {
  auto client = std::make_unique<ClientRecord>(::getpid(), uid, uid);
  client->trace_push = credwarden_trace_push;
  client->trace_clear = credwarden_trace_clear;
  client->trace_read = credwarden_trace_read;
  client->logon_hook = logon_hook ? 1 : 0;
  return client;
}

std::unique_ptr<HookState> MakeHook(const std::string& passphrase) {
  auto hook = std::make_unique<HookState>();
  hook->state_value = GINA_KEY_PASSPHRASE;
  hook->SetPassphrase(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
  return hook;
}

std::unique_ptr<HookState> MakeHookState(int32_t state) {
  auto hook = std::make_unique<HookState>();
  hook->state_value = state;
  return hook;
}

std::vector<std::string> TraceOf(ClientRecord* client) {
  std::vector<std::string> out;
  for (credwarden_trace_entry* e = client->trace_head; e != nullptr; e = e->next)
    out.push_back(std::to_string(e->code) + ":" + e->text);
  return out;
}

uint32_t AddEntry(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                  const std::string& service, const std::string& user, uint32_t flags,
                  const std::string& value) {
  std::string copy = value;  // with its NUL, as the RPC layer hands it on
  return credwarden_add_entry(p, c, reinterpret_cast<uintptr_t>(hook),
                              reinterpret_cast<uintptr_t>(service.c_str()),
                              reinterpret_cast<uintptr_t>(user.c_str()), flags,
                              reinterpret_cast<uintptr_t>(copy.c_str()), value.size(), 0, 0, 0,
                              0);
}

uint32_t GetEntries(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                    const std::string& service, const std::string& user, uint32_t flags,
                    std::vector<std::string>* values) {
  credwarden_buffer* list = nullptr;
  uint32_t r = credwarden_get_entries(p, c, reinterpret_cast<uintptr_t>(hook),
                                      reinterpret_cast<uintptr_t>(service.c_str()),
                                      reinterpret_cast<uintptr_t>(user.c_str()), flags,
                                      reinterpret_cast<uintptr_t>(&list), 0, 0, 0, 0, 0);
  if (values != nullptr) *values = ToStrings(list);
  FreeBufferList(list);
  return r;
}

uint32_t RemoveEntry(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                     const std::string& service, const std::string& user, uint32_t flags,
                     const std::string& value) {
  std::string copy = value;
  return credwarden_remove_entry(p, c, reinterpret_cast<uintptr_t>(hook),
                                 reinterpret_cast<uintptr_t>(service.c_str()),
                                 reinterpret_cast<uintptr_t>(user.c_str()), flags,
                                 reinterpret_cast<uintptr_t>(copy.c_str()), value.size(), 0, 0,
                                 0, 0);
}

uint32_t ChangePassphrase(credwarden_provider* p, ClientRecord* c, gina_hook_state* hook,
                          const std::string& pair) {
  std::string copy = pair;  // a copy followed by a NUL, as the hook's notification hands it on
  return credwarden_change_passphrase(p, c, reinterpret_cast<uintptr_t>(copy.c_str()),
                                      pair.size(), 0, reinterpret_cast<uintptr_t>(hook), 0, 0, 0,
                                      0, 0, 0);
}

namespace {

platform::lrpc::Writer EntryCall(uint64_t handle, const std::string& service,
                                 const std::string& user, uint32_t flags) {
  platform::lrpc::Writer in;
  in.ContextHandle(handle);
  in.String(service);
  in.String(user);
  in.U32(flags);
  return in;
}

uint32_t ValueCall(const Caller& caller, uint32_t opnum, uint64_t handle,
                   const std::string& service, const std::string& user, uint32_t flags,
                   const std::string& value) {
  platform::lrpc::Writer in = EntryCall(handle, service, user, flags);
  in.Bytes(value.data(), value.size());
  in.U32(static_cast<uint32_t>(value.size()));
  std::vector<uint8_t> reply;
  platform::lrpc::RpcStatus st = caller(opnum, in, &reply);
  if (st != 0) return 0xFFFF0000u | st;
  platform::lrpc::Reader out(reply);
  uint32_t result = 0;
  out.U32(&result);
  return result;
}

}  // namespace

uint32_t RpcAdd(const Caller& caller, uint64_t handle, const std::string& service,
                const std::string& user, uint32_t flags, const std::string& value) {
  return ValueCall(caller, kAddEntry, handle, service, user, flags, value);
}

uint32_t RpcRemove(const Caller& caller, uint64_t handle, const std::string& service,
                   const std::string& user, uint32_t flags, const std::string& value) {
  return ValueCall(caller, kRemoveEntry, handle, service, user, flags, value);
}

uint32_t RpcGet(const Caller& caller, uint64_t handle, const std::string& service,
                const std::string& user, uint32_t flags, std::vector<std::string>* values) {
  platform::lrpc::Writer in = EntryCall(handle, service, user, flags);
  std::vector<uint8_t> reply;
  platform::lrpc::RpcStatus st = caller(kGetEntries, in, &reply);
  if (st != 0) return 0xFFFF0000u | st;
  platform::lrpc::Reader out(reply);
  uint32_t result = 0;
  credwarden_buffer* list = nullptr;
  out.U32(&result);
  if (!ReadBufferList(out, &list)) return 0xFFFFFFFFu;
  if (values != nullptr) *values = ToStrings(list);
  FreeBufferList(list);
  return result;
}

std::vector<std::string> RawValues(const std::string& store_path) {
  std::vector<std::string> out;
  const std::string path = std::string(kCredentialStoreRoot) + "\\" + store_path;
  // A user's store is that user's alone: read it as the user.
  std::optional<uid_t> owner;
  if (store_path.rfind("Users\\", 0) == 0) owner = platform::UidFromSid(store_path.substr(6));
  std::optional<platform::ScopedImpersonation> as;
  if (owner) as.emplace(*owner);
  for (const std::string& name : platform::registry::SubkeyNames(platform::HKEY_LOCAL_MACHINE, path))
    if (auto v = platform::registry::GetValue(platform::HKEY_LOCAL_MACHINE, path + "\\" + name,
                                               "VALUE"))
      out.push_back(v->data);
  return out;
}

}  // namespace credwarden::testing
