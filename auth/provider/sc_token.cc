// Token operations of tokenprov: key contexts (handed out from the slot manager's cache), signing
// and verifying with the slot's logged-in session.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/client/credwarden_result.h"
#include "auth/provider/provider_core.h"
#include "auth/provider/sc_pkcs11.h"
#include "auth/provider/sc_slot.h"

namespace tokenprov {

namespace {

constexpr char kCachePinOid[] = "1.3.6.1.4.1.7392.11.1.24.30.22";

void Push(credwarden_client* client, uint32_t code, uint32_t first, uint32_t second,
          const char* a = nullptr, const char* b = nullptr) {
  if (!client || !client->trace_push || !g_host) return;
  client->trace_push(&client->trace_head, code, g_host->host_get_message_text(first),
                     g_host->host_get_message_text(second), a, b);
}

const char* KeyTypeName(uint32_t type) {
  const uint32_t m = type == 0 ? 41 : type == 1 ? 43 : type == 2 ? 42 : 44;
  return g_host->host_get_message_text(m);
}
const char* UsageName(uint32_t usage) {
  const uint32_t m = usage <= 1 ? 46 : usage <= 3 ? 45 : 44;
  return g_host->host_get_message_text(m);
}

// The card check of the operations that need the card.
uint32_t CardCheck(ProviderState* state, credwarden_client* client) {
  if (!state) {
    Push(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
    return CREDWARDEN_NOT_INITIALIZED;
  }
  if (!state->module_loaded || !state->manager) {
    Push(client, CREDWARDEN_PKCS11_NOT_INSTALLED, 29, 30);
    return CREDWARDEN_PKCS11_NOT_INSTALLED;
  }
  return CREDWARDEN_OK;
}

CK_OBJECT_HANDLE HandleOf(const credwarden_key_context* c) {
  return static_cast<CK_OBJECT_HANDLE>(reinterpret_cast<uintptr_t>(c->key));
}

KeyCacheEntry* Lookup(SlotManager* m, const void* context) {
  for (KeyCacheEntry& e : m->key_cache)
    if (e.context == context) return &e;
  return nullptr;
}

// Up to `max` objects matching `t`; a PKCS#11 failure gives false.
bool FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG count, CK_ULONG max,
                 std::vector<CK_OBJECT_HANDLE>* out) {
  CK_RV rv = g_pkcs11.C_FindObjectsInit(session, t, count);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to init find operation" + pkcs11_reason(rv));
    return false;
  }
  out->assign(max, 0);
  CK_ULONG n = 0;
  rv = g_pkcs11.C_FindObjects(session, out->data(), max, &n);
  g_pkcs11.C_FindObjectsFinal(session);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to find objects" + pkcs11_reason(rv));
    return false;
  }
  out->resize(n);
  return true;
}

bool ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t>* value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = g_pkcs11.C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    HostLog(1, "Failed to get attribute size" + pkcs11_reason(rv));
    return false;
  }
  value->resize(a.ulValueLen);
  a.pValue = value->data();
  rv = g_pkcs11.C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to read attribute value" + pkcs11_reason(rv));
    return false;
  }
  value->resize(a.ulValueLen);
  return true;
}

// After a re-login the handles of the cached contexts are looked up again in the new session.
void RefreshHandles(SlotManager* m) {
  for (KeyCacheEntry& e : m->key_cache) {
    if (!e.valid) continue;
    SlotState* s = m->Find(e.slot);
    if (!s || !s->session) continue;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &e.object_class, sizeof e.object_class},
                        {CKA_KEY_TYPE, &e.key_type, sizeof e.key_type}};
    std::vector<CK_OBJECT_HANDLE> found;
    if (!FindObjects(s->session, t, 2, 2, &found) || e.context->word3 >= found.size()) {
      HostLog(1, "could not find object while updating...");
      continue;
    }
    e.context->key = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(found[e.context->word3]));
  }
}

uint32_t GetKeyContext(ProviderState* state, credwarden_client* client, uint32_t key_type,
                       uint32_t usage, const credwarden_buffer* id_node,
                       credwarden_key_context** out) {
  SlotManager* m = state->manager.get();
  uint32_t index = 0;
  if (id_node && id_node->size > 0 && id_node->data) {
    uint8_t bytes[4] = {};
    std::memcpy(bytes, id_node->data, id_node->size < 4 ? id_node->size : 4);
    index = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }
  SlotState* s = (client && client->provider_word) ? m->Find(client->provider_word - 1) : nullptr;
  if (!s) {
    HostLog(3, "client<->smartcard session no longer valid");
    return CREDWARDEN_ERROR;
  }
  const CK_OBJECT_CLASS cls = (usage == 1 || usage == 2) ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  const CK_KEY_TYPE type = key_type == 0 ? CKK_RSA : key_type == 1 ? CKK_DSA : 0xFFFFFFFF;
  for (KeyCacheEntry& e : m->key_cache) {
    if (e.valid && e.slot == s->id && e.context->word3 == index &&
        e.context->key_type == key_type && e.context->usage == usage) {
      ++e.references;
      *out = e.context;
      return CREDWARDEN_OK;
    }
  }
  CK_OBJECT_CLASS cls_value = cls;
  CK_KEY_TYPE type_value = type;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls_value, sizeof cls_value},
                      {CKA_KEY_TYPE, &type_value, sizeof type_value}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindObjects(s->session, t, 2, 2, &found)) return CREDWARDEN_INTERNAL_ERROR;
  if (found.empty()) {
    HostLog(3, "no key found");
    return CREDWARDEN_NOT_FOUND;
  }
  if (index >= found.size()) {
    HostLog(3, "index count exeeds key count");
    return CREDWARDEN_NOT_FOUND;
  }
  std::vector<uint8_t> id;
  if (!ReadAttribute(s->session, found[index], CKA_ID, &id)) return CREDWARDEN_ERROR_READING_VALUE;
  uint32_t bits = 0;
  std::vector<uint8_t> value;
  if (cls == CKO_PUBLIC_KEY) {
    if (!ReadAttribute(s->session, found[index], CKA_MODULUS_BITS, &value) ||
        value.size() != sizeof(CK_ULONG))
      return CREDWARDEN_ERROR_READING_VALUE;
    CK_ULONG b;
    std::memcpy(&b, value.data(), sizeof b);
    bits = static_cast<uint32_t>(b);
  } else {
    if (!ReadAttribute(s->session, found[index], CKA_MODULUS, &value))
      return CREDWARDEN_ERROR_READING_VALUE;
    bits = static_cast<uint32_t>(8 * value.size());
  }
  auto* c = static_cast<credwarden_key_context*>(calloc(1, sizeof(credwarden_key_context)));
  c->key_type = key_type;
  c->key = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(found[index]));
  c->usage = usage;
  c->word3 = index;
  c->word4 = malloc(id.empty() ? 1 : id.size());
  if (!id.empty()) std::memcpy(c->word4, id.data(), id.size());
  c->word5 = static_cast<uint32_t>(id.size());
  c->key_length = bits;
  c->word7 = reinterpret_cast<void*>(static_cast<uintptr_t>(s->id) + 1);
  KeyCacheEntry e;
  e.context = c;
  e.slot = s->id;
  e.object_class = cls;
  e.key_type = type;
  m->key_cache.push_back(e);
  *out = c;
  return CREDWARDEN_OK;
}

// The context given must be one handed out here and still valid; its slot must still be listed.
uint32_t UsableContext(SlotManager* m, credwarden_client* client, const void* context,
                       KeyCacheEntry** entry, SlotState** slot) {
  KeyCacheEntry* e = Lookup(m, context);
  if (!e || !e->valid) {
    HostLog(3, "client<->smartcard key context not valid");
    Push(client, CREDWARDEN_INVALID_PARAMETER, 28, 27);
    return CREDWARDEN_INVALID_PARAMETER;
  }
  SlotState* s = m->Find(e->slot);
  if (!s) {
    HostLog(3, "client<->smartcard session no longer valid");
    return CREDWARDEN_ERROR;
  }
  *entry = e;
  *slot = s;
  return CREDWARDEN_OK;
}

uint32_t Sign(ProviderState* state, credwarden_client* client, const void* context,
              const uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length) {
  SlotManager* m = state->manager.get();
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  const credwarden_key_context* c = e->context;
  if (length > c->key_length / 8 - 11 || c->key_length / 8 < 11) {
    HostLog(3, "Cannot sign buffer, too big");
    return CREDWARDEN_INVALID_PARAMETER;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  uint32_t result = CREDWARDEN_OK;
  CK_ULONG size = 0;
  CK_RV rv = g_pkcs11.C_SignInit(s->session, &mechanism, HandleOf(c));
  if (rv != CKR_OK) HostLog(1, "Failed to init sign" + pkcs11_reason(rv));
  if (rv == CKR_OK) {
    rv = g_pkcs11.C_Sign(s->session, const_cast<uint8_t*>(data), length, nullptr, &size);
    if (rv != CKR_OK) HostLog(1, "Failed to sign" + pkcs11_reason(rv));
  }
  if (rv != CKR_OK) {
    result = CREDWARDEN_INTERNAL_ERROR;
  } else {
    auto* signature = static_cast<uint8_t*>(malloc(size + 1));
    rv = g_pkcs11.C_Sign(s->session, const_cast<uint8_t*>(data), length, signature, &size);
    if (rv == CKR_OPERATION_NOT_INITIALIZED) {
      rv = g_pkcs11.C_SignInit(s->session, &mechanism, HandleOf(c));
      if (rv == CKR_OK)
        rv = g_pkcs11.C_Sign(s->session, const_cast<uint8_t*>(data), length, signature, &size);
    }
    if (rv != CKR_OK) {
      HostLog(1, "Failed to sign" + pkcs11_reason(rv));
      free(signature);
      return CREDWARDEN_INTERNAL_ERROR;
    }
    *out = signature;
    *out_length = static_cast<uint32_t>(size);
  }
  if (g_host->host_get_setting_int(kCachePinOid) != 0) {
    // The PIN is asked of the card again for the next signature: log out and in anew.
    g_pkcs11.C_Logout(s->session);
    g_pkcs11.C_CloseSession(s->session);
    s->session = 0;
    s->logged_in = 0;
    rv = g_pkcs11.C_OpenSession(s->id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &s->session);
    if (rv == CKR_OK)
      rv = g_pkcs11.C_Login(s->session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(s->pin),
                            strnlen(s->pin, sizeof s->pin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      HostLog(1, "Failed to open session with Token" + pkcs11_reason(rv));
      HostLog(3, "client<->smartcard session no longer valid");
      return CREDWARDEN_ERROR;
    }
    s->logged_in = 1;
    RefreshHandles(m);
  }
  return result;
}

uint32_t Verify(ProviderState* state, credwarden_client* client, const void* context,
                const uint8_t* data, uint32_t length, const uint8_t* signature,
                uint32_t signature_length) {
  SlotManager* m = state->manager.get();
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = g_pkcs11.C_VerifyInit(s->session, &mechanism, HandleOf(e->context));
  if (rv == CKR_KEY_HANDLE_INVALID) return CREDWARDEN_INVALID_PARAMETER;
  if (rv == CKR_KEY_TYPE_INCONSISTENT) return CREDWARDEN_OPKEY_NOTSUPPORTED;
  if (rv != CKR_OK) {
    HostLog(1, "Failed to init verify" + pkcs11_reason(rv));
    return CREDWARDEN_INTERNAL_ERROR;
  }
  rv = g_pkcs11.C_Verify(s->session, const_cast<uint8_t*>(data), length,
                         const_cast<uint8_t*>(signature), signature_length);
  if (rv == CKR_OK) return CREDWARDEN_OK;
  if (rv == CKR_SIGNATURE_INVALID) return CREDWARDEN_SIGNATURE_INVALID;
  if (rv == CKR_SIGNATURE_LEN_RANGE) return CREDWARDEN_INVALID_PARAMETER;
  HostLog(1, "Failed to verify" + pkcs11_reason(rv));
  return CREDWARDEN_INTERNAL_ERROR;
}

}  // namespace

void ReleaseTokenContext(credwarden_key_context* c) {
  if (!c) return;
  if (c->word4) {
    OPENSSL_cleanse(c->word4, c->word5);
    free(c->word4);
  }
  OPENSSL_cleanse(c, sizeof *c);
  free(c);
}

uint32_t OpGetKeyContext(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                         uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  auto** out = reinterpret_cast<credwarden_key_context**>(a4);
  if (out) *out = nullptr;
  credwarden_key_context* context = nullptr;
  uint32_t rv;
  {
    std::lock_guard<std::mutex> hold(state->manager->mutex);
    rv = GetKeyContext(state, client, static_cast<uint32_t>(a1), static_cast<uint32_t>(a2),
                       reinterpret_cast<const credwarden_buffer*>(a3), &context);
  }
  if (rv != CREDWARDEN_OK) {
    Push(client, rv, 3, 9, KeyTypeName(static_cast<uint32_t>(a1)),
         UsageName(static_cast<uint32_t>(a2)));
    return rv;
  }
  if (out) *out = context;
  return CREDWARDEN_OK;
}

uint32_t OpFreeKeyContext(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                          uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (!state) {
    Push(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
    return CREDWARDEN_NOT_INITIALIZED;
  }
  auto* context = reinterpret_cast<credwarden_key_context*>(a1);
  if (!context || !state->manager) return CREDWARDEN_OK;
  std::lock_guard<std::mutex> hold(state->manager->mutex);
  SlotManager* m = state->manager.get();
  // Only contexts found in the table are touched; anything else is ignored, never freed.
  for (auto it = m->key_cache.begin(); it != m->key_cache.end(); ++it) {
    if (it->context != context) continue;
    if (--it->references == 0) {
      ReleaseTokenContext(it->context);
      m->key_cache.erase(it);
    }
    return CREDWARDEN_OK;
  }
  return CREDWARDEN_OK;
}

uint32_t OpSign(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t, uintptr_t,
                uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  uint32_t rv;
  {
    std::lock_guard<std::mutex> hold(state->manager->mutex);
    rv = Sign(state, client, reinterpret_cast<const void*>(a1),
              reinterpret_cast<const uint8_t*>(a2), static_cast<uint32_t>(a3),
              reinterpret_cast<uint8_t**>(a4), reinterpret_cast<uint32_t*>(a5));
  }
  if (rv != CREDWARDEN_OK) Push(client, rv, 14, 15);
  return rv;
}

uint32_t OpVerify(credwarden_provider* provider, credwarden_client* client, uintptr_t a1,
                  uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t, uintptr_t,
                  uintptr_t, uintptr_t, uintptr_t) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  uint32_t rv;
  {
    std::lock_guard<std::mutex> hold(state->manager->mutex);
    rv = Verify(state, client, reinterpret_cast<const void*>(a1),
                reinterpret_cast<const uint8_t*>(a2), static_cast<uint32_t>(a3),
                reinterpret_cast<const uint8_t*>(a4), static_cast<uint32_t>(a5));
  }
  if (rv != CREDWARDEN_OK) Push(client, rv, 12, 13);
  return rv;
}

}  // namespace tokenprov
