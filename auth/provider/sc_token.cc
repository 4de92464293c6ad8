// Token operations of tokenprov: key contexts (handed out from the slot manager's cache), signing
// and verifying with the slot's logged-in session.
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/client/credwarden_result.h"
#include "auth/provider/provider_core.h"
#include "auth/provider/sc_pkcs11.h"
#include "auth/provider/sc_slot.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "suite/lib/certkit/certkit.h"
#include "suite/lib/cryptolib/cryptolib.h"

namespace tokenprov {

namespace {

constexpr char kCachePinOid[] = "1.3.6.1.4.1.7392.11.1.24.30.22";

void Push(credwarden_client* client, uint32_t code, uint32_t first, uint32_t second,
          const char* a = nullptr, const char* b = nullptr) {
  PushTrace(client, code, first, second, a, b);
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

// Token contexts live in storage the plug-in keeps for its lifetime: a released context goes back
// to it wiped, never to the heap. An address handed out here is therefore recognised as ours by
// comparison alone, even after its release, while an address that is not ours is a context the
// agent made (a passphrase key), which may be read.
class ContextStore {
 public:
  credwarden_key_context* Make() {
    platform::MutexLock hold(&mutex_);
    credwarden_key_context* c;
    if (!spare_.empty()) {
      // The longest released first, so a stale address is reused as late as possible.
      c = spare_.front();
      spare_.pop_front();
    } else {
      owned_.push_back(std::make_unique<credwarden_key_context>());
      c = owned_.back().get();
      made_.insert(c);
    }
    *c = credwarden_key_context{};
    return c;
  }
  void Release(credwarden_key_context* c) {
    platform::MutexLock hold(&mutex_);
    if (!made_.count(c)) return;
    OPENSSL_cleanse(c, sizeof *c);
    spare_.push_back(c);
  }
  bool Ours(const void* address) {
    platform::MutexLock hold(&mutex_);
    return made_.count(static_cast<const credwarden_key_context*>(address)) != 0;
  }

 private:
  platform::Mutex mutex_;
  std::vector<std::unique_ptr<credwarden_key_context>> owned_ GUARDED_BY(mutex_);
  std::set<const credwarden_key_context*> made_ GUARDED_BY(mutex_);
  std::deque<credwarden_key_context*> spare_ GUARDED_BY(mutex_);
};

ContextStore& Contexts() {
  static ContextStore store;  // lives as long as the library
  return store;
}

bool IsTokenContext(const void* context) { return context && Contexts().Ours(context); }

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
    index = platform::GetLE32(bytes);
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
  credwarden_key_context* c = Contexts().Make();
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


// Copies `bytes` into a malloc'd buffer for the caller (one spare byte, zero).
uint8_t* HandOut(const std::vector<uint8_t>& bytes) {
  auto* out = static_cast<uint8_t*>(malloc(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return out;
}

// The DER certificate stored with the context's CKA_ID, from the context's slot.
uint32_t ReadCertificate(SlotManager* m, const void* context, std::vector<uint8_t>* der) {
  KeyCacheEntry* e = Lookup(m, context);
  if (!e) {
    HostLog(3, "client<->smartcard key context not valid");
    return CREDWARDEN_INVALID_PARAMETER;
  }
  SlotState* s = m->Find(e->slot);
  if (!s) {
    HostLog(3, "client<->smartcard session no longer valid");
    return CREDWARDEN_ERROR;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  const credwarden_key_context* c = e->context;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, c->word4, c->word5}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindObjects(s->session, t, 2, 2, &found)) return CREDWARDEN_INTERNAL_ERROR;
  if (found.empty()) return CREDWARDEN_NOT_FOUND;
  if (!ReadAttribute(s->session, found[0], CKA_VALUE, der)) return CREDWARDEN_ERROR_READING_VALUE;
  return CREDWARDEN_OK;
}

uint32_t CertificateId(SlotManager* m, credwarden_client* client, const void* context,
                       std::string* text) {
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  std::vector<uint8_t> der;
  if (uint32_t rv = ReadCertificate(m, context, &der)) return rv;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return CREDWARDEN_CRYPTO_ERROR;
  uint32_t result = CREDWARDEN_CRYPTO_ERROR;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* decimal = serial ? BN_bn2dec(serial) : nullptr;
  char* issuer = nullptr;
  uint32_t issuer_length = 0;
  if (decimal && CkNameToText(X509_get_issuer_name(cert), &issuer, &issuer_length) == CK_OK) {
    *text = std::string(decimal) + ", " + issuer;
    result = CREDWARDEN_OK;
  }
  if (issuer) CkFree(issuer, issuer_length + 1);
  OPENSSL_free(decimal);
  BN_free(serial);
  X509_free(cert);
  return result;
}

uint32_t PublicKey(SlotManager* m, credwarden_client* client, const void* context,
                   std::vector<uint8_t>* blob) {
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  const credwarden_key_context* c = e->context;
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = e->key_type;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_ID, c->word4, c->word5}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindObjects(s->session, t, 3, 3, &found)) return CREDWARDEN_INTERNAL_ERROR;
  if (found.empty() || c->word3 >= found.size()) return CREDWARDEN_NOT_FOUND;
  std::vector<uint8_t> n, exponent, bits;
  const CK_OBJECT_HANDLE object = found[c->word3];
  if (!ReadAttribute(s->session, object, CKA_MODULUS, &n) ||
      !ReadAttribute(s->session, object, CKA_PUBLIC_EXPONENT, &exponent) ||
      !ReadAttribute(s->session, object, CKA_MODULUS_BITS, &bits))
    return CREDWARDEN_ERROR_READING_VALUE;
  EVP_PKEY* key = nullptr;
  if (CkPublicKeyFromRsa(n.data(), static_cast<uint32_t>(n.size()), exponent.data(),
                         static_cast<uint32_t>(exponent.size()), &key) != CK_OK) {
    HostLog(1, "error defining the ssh public key");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  uint8_t* out = nullptr;
  uint32_t length = 0;
  const int32_t rv = CkPublicKeyExport(key, &out, &length);
  EVP_PKEY_free(key);
  if (rv != CK_OK) {
    HostLog(1, "error exporting the ssh public key");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  blob->assign(out, out + length);
  CkFree(out, length);
  return CREDWARDEN_OK;
}

// One RSA PKCS#1 v1.5 operation on one piece, with the one retry when the module forgot the init.
CK_RV OnePiece(SlotState* s, CK_OBJECT_HANDLE key, bool encrypt, const uint8_t* piece,
               CK_ULONG length, std::vector<uint8_t>* out) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  auto init = encrypt ? g_pkcs11.C_EncryptInit : g_pkcs11.C_DecryptInit;
  auto run = encrypt ? g_pkcs11.C_Encrypt : g_pkcs11.C_Decrypt;
  CK_BYTE_PTR in = const_cast<uint8_t*>(piece);
  CK_RV rv = init(s->session, &mechanism, key);
  if (rv != CKR_OK) return rv;
  CK_ULONG size = 0;
  rv = run(s->session, in, length, nullptr, &size);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> buffer(size + 1);
  rv = run(s->session, in, length, buffer.data(), &size);
  if (rv == CKR_OPERATION_NOT_INITIALIZED) {
    rv = init(s->session, &mechanism, key);
    if (rv == CKR_OK) rv = run(s->session, in, length, buffer.data(), &size);
  }
  if (rv != CKR_OK) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return rv;
  }
  // The plaintext is kept as the module returns it: leading zero bytes belong to the value.
  out->insert(out->end(), buffer.begin(), buffer.begin() + size);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return CKR_OK;
}

uint32_t Crypt(SlotManager* m, credwarden_client* client, const void* context, const uint8_t* data,
               uint32_t length, std::vector<uint8_t>* out) {
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  const credwarden_key_context* c = e->context;
  const bool encrypt = c->usage == 0;
  const uint32_t modulus = c->key_length / 8;
  if (modulus <= 11) {
    HostLog(3, encrypt ? "Cannot encrypt buffer, too big" : "Cannot decrypt buffer, too big");
    return CREDWARDEN_INVALID_PARAMETER;
  }
  const uint32_t piece = encrypt ? modulus - 11 : modulus;
  for (uint32_t at = 0; at < length; at += piece) {
    const uint32_t size = length - at < piece ? length - at : piece;
    CK_RV rv = OnePiece(s, HandleOf(c), encrypt, data + at, size, out);
    if (rv != CKR_OK) {
      HostLog(1, std::string(encrypt ? "Failed to encrypt" : "Failed to decrypt") +
                     pkcs11_reason(rv));
      OPENSSL_cleanse(out->data(), out->size());
      out->clear();
      return CREDWARDEN_INTERNAL_ERROR;
    }
  }
  return CREDWARDEN_OK;
}

SlotState* CurrentSlot(SlotManager* m, credwarden_client* client) {
  SlotState* s = (client && client->provider_word) ? m->Find(client->provider_word - 1) : nullptr;
  if (!s) HostLog(3, "client<->smartcard session no longer valid");
  return s;
}

uint32_t ReadData(SlotManager* m, credwarden_client* client, const char* application,
                  const char* label, std::vector<uint8_t>* value) {
  SlotState* s = CurrentSlot(m, client);
  if (!s) return CREDWARDEN_ERROR;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_LABEL, const_cast<char*>(label), label ? strlen(label) : 0},
                      {CKA_APPLICATION, const_cast<char*>(application),
                       application ? strlen(application) : 0}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindObjects(s->session, t, 3, 1, &found)) return CREDWARDEN_INTERNAL_ERROR;
  if (found.empty()) {
    HostLog(3, "Failed to find data object");
    return CREDWARDEN_NOT_FOUND;
  }
  if (!ReadAttribute(s->session, found[0], CKA_VALUE, value)) return CREDWARDEN_ERROR_READING_VALUE;
  value->push_back(0);
  return CREDWARDEN_OK;
}

uint32_t GenerateKeys(ProviderState* state, credwarden_client* client, uint32_t key_type,
                      uint32_t bits, uint32_t flags, const credwarden_buffer* subject,
                      const char* label, const credwarden_buffer* id,
                      credwarden_key_context** out) {
  SlotManager* m = state->manager.get();
  SlotState* s = CurrentSlot(m, client);
  if (!s) return CREDWARDEN_ERROR;
  CK_MECHANISM mechanism{key_type == 0 ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_DSA_KEY_PAIR_GEN, nullptr,
                         0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG modulus_bits = bits;
  CK_BYTE exponent[] = {1, 0, 1};
  const std::string text = label ? label : "";
  std::string pub_label = text + " (pub key)", prv_label = text + " (prv key)";
  void* subject_bytes = subject ? subject->data : nullptr;
  CK_ULONG subject_length = subject ? subject->size : 0;
  void* id_bytes = id ? id->data : nullptr;
  CK_ULONG id_length = id ? id->size : 0;
  std::vector<CK_ATTRIBUTE> pub, prv;
  if (flags & 0x10) pub.push_back({CKA_ENCRYPT, &yes, sizeof yes});
  if (flags & 0x02) pub.push_back({CKA_VERIFY, &yes, sizeof yes});
  pub.push_back({CKA_SUBJECT, subject_bytes, subject_length});
  pub.push_back({CKA_TOKEN, &yes, sizeof yes});
  pub.push_back({CKA_PRIVATE, &no, sizeof no});
  pub.push_back({CKA_ID, id_bytes, id_length});
  pub.push_back({CKA_LABEL, pub_label.data(), pub_label.size()});
  pub.push_back({CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits});
  pub.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
  if (flags & 0x10) prv.push_back({CKA_DECRYPT, &yes, sizeof yes});
  if (flags & 0x02) prv.push_back({CKA_SIGN, &yes, sizeof yes});
  prv.push_back({CKA_SUBJECT, subject_bytes, subject_length});
  prv.push_back({CKA_TOKEN, &yes, sizeof yes});
  prv.push_back({CKA_PRIVATE, &yes, sizeof yes});
  prv.push_back({CKA_ID, id_bytes, id_length});
  prv.push_back({CKA_LABEL, prv_label.data(), prv_label.size()});
  prv.push_back({CKA_SENSITIVE, &yes, sizeof yes});
  CK_OBJECT_HANDLE pub_key = 0, prv_key = 0;
  CK_RV rv = g_pkcs11.C_GenerateKeyPair(s->session, &mechanism, pub.data(), pub.size(), prv.data(),
                                        prv.size(), &pub_key, &prv_key);
  if (rv != CKR_OK) {
    HostLog(1, "Failed to generate key pair" + pkcs11_reason(rv));
    return CREDWARDEN_INTERNAL_ERROR;
  }
  credwarden_key_context* c = Contexts().Make();
  c->key_type = key_type;
  c->key = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pub_key));
  c->usage = (flags & 0x02) ? 3 : 0;
  c->word3 = 0;
  c->word4 = malloc(id_length ? id_length : 1);
  if (id_length) std::memcpy(c->word4, id_bytes, id_length);
  c->word5 = static_cast<uint32_t>(id_length);
  c->key_length = bits;
  c->word7 = reinterpret_cast<void*>(static_cast<uintptr_t>(s->id) + 1);
  // The token's key uses have changed (a key for encryption or verification may be new).
  RefreshSlot(state, s);
  KeyCacheEntry e;
  e.context = c;
  e.slot = s->id;
  e.object_class = CKO_PUBLIC_KEY;
  e.key_type = key_type == 0 ? CKK_RSA : CKK_DSA;
  m->key_cache.push_back(e);
  *out = c;
  return CREDWARDEN_OK;
}

uint32_t InsertCertificate(SlotManager* m, credwarden_client* client, const void* context,
                           const uint8_t* der, uint32_t length, const char* label) {
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  const unsigned char* p = der;
  X509* cert = der ? d2i_X509(nullptr, &p, length) : nullptr;
  if (!cert) {
    HostLog(1, std::string("Could not decode certificate ") + (label ? label : ""));
    return CREDWARDEN_CRYPTO_ERROR;
  }
  unsigned char* subject = nullptr;
  unsigned char* issuer = nullptr;
  const int subject_length = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
  const int issuer_length = i2d_X509_NAME(X509_get_issuer_name(cert), &issuer);
  uint32_t result = CREDWARDEN_OK;
  if (subject_length <= 0 || issuer_length <= 0) {
    HostLog(1, "Could not get der name");
    result = CREDWARDEN_CRYPTO_ERROR;
  } else {
    // Four bytes: the low 32 bits of the serial number, big-endian.
    uint8_t serial[4] = {};
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (number) {
      uint8_t whole[64] = {};
      const int n = BN_num_bytes(number) <= 64 ? BN_bn2bin(number, whole) : 0;
      for (int i = 0; i < 4 && i < n; ++i) serial[3 - i] = whole[n - 1 - i];
      BN_free(number);
    }
    std::string text = std::string(label ? label : "") + " (certificate)";
    if (text.size() > 255) text.resize(255);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const credwarden_key_context* c = e->context;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, text.data(), text.size()},
                        {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subject_length)},
                        {CKA_ID, c->word4, c->word5},
                        {CKA_VALUE, const_cast<uint8_t*>(der), length},
                        {CKA_ISSUER, issuer, static_cast<CK_ULONG>(issuer_length)},
                        {CKA_SERIAL_NUMBER, serial, sizeof serial}};
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = g_pkcs11.C_CreateObject(s->session, t, sizeof t / sizeof t[0], &object);
    if (rv != CKR_OK) {
      HostLog(1, "Failed to create object" + pkcs11_reason(rv));
      result = CREDWARDEN_INTERNAL_ERROR;
    }
  }
  OPENSSL_free(subject);
  OPENSSL_free(issuer);
  X509_free(cert);
  return result;
}

uint32_t KeyTrace(SlotManager* m, credwarden_client* client, const void* context, uint8_t* out,
                  uint32_t length) {
  KeyCacheEntry* e = nullptr;
  SlotState* s = nullptr;
  if (uint32_t rv = UsableContext(m, client, context, &e, &s)) return rv;
  const credwarden_key_context* c = e->context;
  std::vector<uint8_t> input(static_cast<uint8_t*>(c->word4),
                             static_cast<uint8_t*>(c->word4) + c->word5);
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(c->key_type >> (8 * i)));
  // label, manufacturer, model and serial number: the first 96 bytes of the token information
  const uint8_t* info[] = {s->token_info.label, s->token_info.manufacturerID, s->token_info.model,
                           s->token_info.serialNumber};
  const size_t sizes[] = {32, 32, 16, 16};
  for (int i = 0; i < 4; ++i) input.insert(input.end(), info[i], info[i] + sizes[i]);
  uint8_t digest[SHA_DIGEST_LENGTH];
  uint32_t digest_length = sizeof digest;
  if (MVCLHash("sha1", input.data(), input.size(), digest, &digest_length) != MVCL_OK ||
      digest_length != sizeof digest) {
    HostLog(1, "could not digest the key trace");
    return CREDWARDEN_CRYPTO_ERROR;
  }
  if (out) std::memcpy(out, digest, length < sizeof digest ? length : sizeof digest);
  return CREDWARDEN_OK;
}

}  // namespace

void ReleaseTokenContext(credwarden_key_context* c) {
  if (!c) return;
  if (c->word4) {
    OPENSSL_cleanse(c->word4, c->word5);
    free(c->word4);
  }
  Contexts().Release(c);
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
  if (!context) return CREDWARDEN_OK;
  if (!IsTokenContext(context)) {
    // Not made here: the agent's passphrase key, released at once with its key bytes.
    if (context->key_type == CREDWARDEN_KEY_SOFT) {
      if (context->key) {
        OPENSSL_cleanse(context->key, context->key_length);
        free(context->key);
      }
      OPENSSL_cleanse(context, sizeof *context);
      free(context);
    }
    return CREDWARDEN_OK;
  }
  if (!state->manager) return CREDWARDEN_OK;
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

namespace tokenprov {

namespace {

#define TOKENPROV_ARGS                                                                         \
  credwarden_provider *provider, credwarden_client *client, uintptr_t a1, uintptr_t a2,        \
      uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,      \
      uintptr_t, uintptr_t

// Runs `work` under the slot list's lock after the provider and card checks; a failure pushes
// the wrapper's trace entry of messages (first, second).
template <typename Work>
uint32_t CardOperation(credwarden_provider* provider, credwarden_client* client, uint32_t first,
                       uint32_t second, Work work) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  uint32_t rv;
  {
    std::lock_guard<std::mutex> hold(state->manager->mutex);
    rv = work(state->manager.get());
  }
  if (rv != CREDWARDEN_OK) Push(client, rv, first, second);
  return rv;
}

// "error: function: <name> not found (not exported by provider)"
void PushMissing(credwarden_client* client, const char* function) {
  if (client && client->trace_push)
    client->trace_push(&client->trace_head, CREDWARDEN_NO_FUNCTION,
                       g_host->host_get_message_text(0), "%s: %s %s",
                       g_host->host_get_message_text(8), function,
                       g_host->host_get_message_text(7));
}

// Bytes out through (out pointer, out length) as malloc'd memory the caller frees.
void Give(const std::vector<uint8_t>& bytes, uintptr_t out, uintptr_t out_length) {
  if (out) *reinterpret_cast<uint8_t**>(out) = HandOut(bytes);
  if (out_length) *reinterpret_cast<uint32_t*>(out_length) = static_cast<uint32_t>(bytes.size());
}

// A passphrase key: the agent's soft-data function `name`, found by name in the operation list
// (where the agent adds it), called as (record, context, data, length, out bytes, out length).
uint32_t SoftCrypt(credwarden_provider* provider, const char* name, uintptr_t context,
                   uintptr_t data, uintptr_t length, uintptr_t out, uintptr_t out_length) {
  credwarden_function_entry* entry = provider->find ? provider->find(provider, name) : nullptr;
  if (!entry || !entry->function) {
    HostLog(1, std::string("function ") + name + " not found");
    return CREDWARDEN_ERROR;
  }
  return entry->function(provider, nullptr, context, data, length, out, out_length, 0, 0, 0, 0,
                         0);
}

}  // namespace

uint32_t OpGetCertificate(TOKENPROV_ARGS) {
  (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  return CardOperation(provider, client, 3, 11, [&](SlotManager* m) {
    std::vector<uint8_t> der;
    uint32_t rv = ReadCertificate(m, reinterpret_cast<const void*>(a1), &der);
    if (rv == CREDWARDEN_OK) Give(der, a2, a3);
    return rv;
  });
}

uint32_t OpGetPublicKey(TOKENPROV_ARGS) {
  (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  uint32_t rv;
  uint32_t key_type = 0xFFFFFFFF, usage = 0xFFFFFFFF;  // "Unknown" unless the context is known
  {
    std::lock_guard<std::mutex> hold(state->manager->mutex);
    SlotManager* m = state->manager.get();
    if (const KeyCacheEntry* e = Lookup(m, reinterpret_cast<const void*>(a1))) {
      key_type = e->context->key_type;
      usage = e->context->usage;
    }
    std::vector<uint8_t> blob;
    rv = PublicKey(m, client, reinterpret_cast<const void*>(a1), &blob);
    if (rv == CREDWARDEN_OK) Give(blob, a2, a3);
  }
  if (rv != CREDWARDEN_OK) Push(client, rv, 3, 9, KeyTypeName(key_type), UsageName(usage));
  return rv;
}

uint32_t OpReadData(TOKENPROV_ARGS) {
  (void)a5, (void)a6, (void)a7, (void)a8;
  return CardOperation(provider, client, 16, 17, [&](SlotManager* m) {
    std::vector<uint8_t> value;
    uint32_t rv = ReadData(m, client, reinterpret_cast<const char*>(a1),
                           reinterpret_cast<const char*>(a2), &value);
    if (rv == CREDWARDEN_OK) Give(value, a3, a4);
    return rv;
  });
}

uint32_t OpGetCertificateId(TOKENPROV_ARGS) {
  (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  return CardOperation(provider, client, 3, 18, [&](SlotManager* m) {
    std::string text;
    uint32_t rv = CertificateId(m, client, reinterpret_cast<const void*>(a1), &text);
    // The length reported counts the terminating NUL.
    if (rv == CREDWARDEN_OK)
      Give(std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1), a2, a3);
    return rv;
  });
}

uint32_t OpEncrypt(TOKENPROV_ARGS) {
  (void)a6, (void)a7, (void)a8;
  ProviderState* state = StateOf(provider);
  if (!state) {
    Push(client, CREDWARDEN_NOT_INITIALIZED, 31, 30);
    return CREDWARDEN_NOT_INITIALIZED;
  }
  if (!a1) return CREDWARDEN_INVALID_PARAMETER;
  if (!IsTokenContext(reinterpret_cast<const void*>(a1))) {
    // Not made here, so the agent's: its passphrase keys are served by its own functions.
    const auto* c = reinterpret_cast<const credwarden_key_context*>(a1);
    if (c->key_type == CREDWARDEN_KEY_SOFT)
      return SoftCrypt(provider, c->usage == 0 ? "credwarden_soft_encrypt_data"
                                               : "credwarden_soft_decrypt_data",
                       a1, a2, a3, a4, a5);
    if (c->key_type != CREDWARDEN_KEY_RSA && c->key_type != CREDWARDEN_KEY_DSA)
      return CREDWARDEN_ERROR;
  }
  if (uint32_t check = CardCheck(state, client)) return check;
  std::lock_guard<std::mutex> hold(state->manager->mutex);
  SlotManager* m = state->manager.get();
  if (!Lookup(m, reinterpret_cast<const void*>(a1))) {
    HostLog(3, "client<->smartcard key context not valid");
    Push(client, CREDWARDEN_INVALID_PARAMETER, 28, 27);
    return CREDWARDEN_INVALID_PARAMETER;
  }
  std::vector<uint8_t> out;
  uint32_t rv = Crypt(m, client, reinterpret_cast<const void*>(a1),
                      reinterpret_cast<const uint8_t*>(a2), static_cast<uint32_t>(a3), &out);
  if (rv == CREDWARDEN_OK) Give(out, a4, a5);
  OPENSSL_cleanse(out.data(), out.size());
  return rv;
}

uint32_t OpGenerateKeys(TOKENPROV_ARGS) {
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  auto** out = reinterpret_cast<credwarden_key_context**>(a8);
  if (out) *out = nullptr;
  (void)a4;
  if (!g_pkcs11.C_GenerateKeyPair) {
    PushMissing(client, "C_GenerateKeyPair");
    HostLog(1, "Function C_GenerateKeyPair is not exported by the provider, cannot generate keys "
               "on token");
    return CREDWARDEN_NO_FUNCTION;
  }
  return CardOperation(provider, client, 16, 0, [&](SlotManager*) {
    credwarden_key_context* c = nullptr;
    uint32_t rv = GenerateKeys(state, client, static_cast<uint32_t>(a1), static_cast<uint32_t>(a2),
                               static_cast<uint32_t>(a3),
                               reinterpret_cast<const credwarden_buffer*>(a5),
                               reinterpret_cast<const char*>(a6),
                               reinterpret_cast<const credwarden_buffer*>(a7), &c);
    if (rv == CREDWARDEN_OK && out) *out = c;
    return rv;
  });
}

uint32_t OpInsertCertificate(TOKENPROV_ARGS) {
  (void)a5, (void)a6, (void)a7, (void)a8;
  ProviderState* state = StateOf(provider);
  if (uint32_t check = CardCheck(state, client)) return check;
  if (!g_pkcs11.C_CreateObject) {
    PushMissing(client, "C_CreateObject");
    HostLog(1, "Function C_CreateObject is not exported by the provider, cannot insert "
               "certificate on token");
    return CREDWARDEN_NO_FUNCTION;
  }
  return CardOperation(provider, client, 16, 17, [&](SlotManager* m) {
    return InsertCertificate(m, client, reinterpret_cast<const void*>(a1),
                             reinterpret_cast<const uint8_t*>(a2), static_cast<uint32_t>(a3),
                             reinterpret_cast<const char*>(a4));
  });
}

uint32_t OpGetTokenKeytrace(TOKENPROV_ARGS) {
  (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  ProviderState* state = StateOf(provider);
  if (!state || !state->manager) return CREDWARDEN_NOT_INITIALIZED;
  std::lock_guard<std::mutex> hold(state->manager->mutex);
  return KeyTrace(state->manager.get(), client, reinterpret_cast<const void*>(a1),
                  reinterpret_cast<uint8_t*>(a2), static_cast<uint32_t>(a3));
}

#undef TOKENPROV_ARGS

}  // namespace tokenprov
