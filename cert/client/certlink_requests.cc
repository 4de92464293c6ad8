// certlink's asynchronous requests: the payloads, the pending-request table, the post to the
// certificate handler and the processing of its replies.
//
// A request enters the pending table under its message number before it is posted (the reply can
// arrive before the post returns) and leaves it again when the post fails. A reply takes its entry
// out only when it answers the request type the entry was made for; the callback then runs
// without the table's lock held.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cert/client/certlink.h"
#include "cert/client/certlink_objects.h"
#include "cert/common/crh_packet.h"
#include "platform/base/mutex.h"
#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace certlink {
namespace {

// How long a post waits for the certificate handler to take the request.
constexpr int32_t kPostTimeoutMs = 2000;

// One request waiting for its reply. `callback` has the signature of `type`'s callback.
struct Pending {
  uint32_t type = 0;
  void (*callback)() = nullptr;
  void* context = nullptr;
};

enum class Take { kTaken, kUnknown, kOtherType };

class PendingTable {
 public:
  // False when the number is pending already (the counter came round while a request waited).
  bool Insert(uint32_t number, const Pending& p) {
    platform::MutexLock hold(&mutex_);
    return entries_.emplace(number, p).second;
  }
  void Remove(uint32_t number) {
    platform::MutexLock hold(&mutex_);
    entries_.erase(number);
  }
  // Takes the entry of `number` out when it was made for `type`.
  Take TakeFor(uint32_t number, uint32_t type, Pending* out) {
    platform::MutexLock hold(&mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end()) return Take::kUnknown;
    if (it->second.type != type) return Take::kOtherType;
    *out = it->second;
    entries_.erase(it);
    return Take::kTaken;
  }

 private:
  platform::Mutex mutex_;
  std::map<uint32_t, Pending> entries_ GUARDED_BY(mutex_);
};

// Made when the library is loaded, destroyed when it is unloaded.
PendingTable g_pending;

// Wipes a buffer that held a private-key blob before it is released.
void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

template <typename Callback>
void (*Erase(Callback callback))() {
  return reinterpret_cast<void (*)()>(callback);
}

}  // namespace

// Posts a request packet from `session` to the certificate handler's module.
uint32_t CertlinkPostRequest(MVMA_MODULE session, const void* packet, uint32_t length) {
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyOID(std::string(agentmsg::kOidCertHandler).c_str(), &raw) != 0) {
    return CERTLINK_E_POST;
  }
  policylib::ScopedQmpHandle recipient(raw);
  MVMA_MESSAGE message = MVMACreateMessage(CRH_MSG_API_REQUEST);
  if (message == nullptr) return CERTLINK_E_POST;
  MVMA_STATUS status = MVMASetMessageData(message, packet, length);
  if (status != AGENT_S_OK) {
    MVMADeleteMessage(message);
    return status;
  }
  status = MVMAPostMessage(session, recipient.get(), message, kPostTimeoutMs);
  MVMADeleteMessage(message);
  return status == AGENT_S_OK ? 0 : CERTLINK_E_POST;
}

namespace {

// Steps 2 to 5 of every request: the packet, the pending entry, the post.
uint32_t SendRequest(MVMA_MODULE session, uint32_t type, std::string payload,
                     void (*callback)(), void* context) {
  crh::Packet packet;
  packet.request_type = type;
  packet.status = crh::CRH_STATUS_NEW_ID;
  packet.payload = std::move(payload);
  std::string bytes = crh::crh_packet_encode(&packet);
  Wipe(&packet.payload);
  uint32_t result = CERTLINK_E_FAILED;
  if (g_pending.Insert(packet.message_number, Pending{type, callback, context})) {
    result = CertlinkPostRequest(session, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (result != 0) g_pending.Remove(packet.message_number);
  }
  Wipe(&bytes);
  return result;
}

std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

crh::Identity IdentityOf(const char* const identities[4]) {
  return crh::Identity{Text(identities[0]), Text(identities[1]), Text(identities[2]),
                       Text(identities[3])};
}

// The certificates of a search result as a result list; null when a record's certificate does
// not decode.
CertlinkCertList* MakeList(const crh::SearchResult& result) {
  auto list = std::make_unique<CertlinkCertList>();
  list->status = result.status;
  list->reason = result.reason;
  list->text = result.state_text;
  for (const crh::SearchResultEntry& e : result.entries) {
    auto cert = std::make_unique<CertlinkCertificate>();
    if (SetCertificateDer(cert.get(), e.record.der.data(), e.record.der.size()) != 0) {
      return nullptr;
    }
    list->certs.push_back(cert.release());
  }
  return list.release();
}

void DeliverCaNames(const Pending& p, uint32_t status, const std::string& payload) {
  auto callback = reinterpret_cast<CERTLINK_CA_NAMES_CALLBACK>(p.callback);
  std::vector<std::string> names;
  if (status != 0) {
    callback(p.context, status, nullptr, nullptr, 0);
    return;
  }
  if (!crh::DecodeCaNames(payload, &names)) {
    // A success whose names do not decode is no success for the caller.
    callback(p.context, CERTLINK_E_FAILED, nullptr, nullptr, 0);
    return;
  }
  const size_t n = names.size();
  auto** texts = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  auto* lengths = static_cast<uint32_t*>(std::calloc(n + 1, sizeof(uint32_t)));
  bool ok = texts != nullptr && lengths != nullptr;
  for (size_t i = 0; ok && i < n; ++i) {
    texts[i] = CopyOut(names[i].data(), names[i].size());
    lengths[i] = static_cast<uint32_t>(names[i].size());
    ok = texts[i] != nullptr;
  }
  if (ok) {
    callback(p.context, status, texts, lengths, static_cast<uint32_t>(n));
  } else {
    callback(p.context, CERTLINK_E_FAILED, nullptr, nullptr, 0);
  }
  for (size_t i = 0; texts != nullptr && i < n; ++i) std::free(texts[i]);
  std::free(texts);
  std::free(lengths);
}

}  // namespace
}  // namespace certlink

using certlink::Erase;
using certlink::SendRequest;

extern "C" {

CERTLINK_RESULT CertlinkCertAddAsync(CERTLINK_CERT cert, CERTLINK_STATUS_CALLBACK callback,
                                     void* context, uint32_t keep, MVMA_MODULE session) {
  if (cert == nullptr || cert->x509 == nullptr || callback == nullptr) return CERTLINK_E_FAILED;
  crh::CertAddRequest request;
  request.keep_flag = keep;
  request.record.der = cert->der;
  return SendRequest(session, crh::CRH_REQUEST_CERT_ADD, crh::EncodeCertAdd(request),
                     Erase(callback), context);
}

CERTLINK_RESULT CertlinkCrlAddAsync(CERTLINK_CRL crl, CERTLINK_STATUS_CALLBACK callback,
                                    void* context, MVMA_MODULE session) {
  if (crl == nullptr || crl->crl == nullptr || callback == nullptr) return CERTLINK_E_FAILED;
  return SendRequest(session, crh::CRH_REQUEST_CRL_ADD, crh::EncodeCrlAdd(crl->der),
                     Erase(callback), context);
}

CERTLINK_RESULT CertlinkSearchAsync(CERTLINK_SEARCH search, CERTLINK_VALIDITY validity,
                                    CERTLINK_SEARCH_CALLBACK callback, void* context,
                                    MVMA_MODULE session) {
  if (search == nullptr || validity == nullptr || callback == nullptr) return CERTLINK_E_FAILED;
  crh::SearchRequest request;
  request.constraints = search->constraints;
  request.validity = validity->window;
  return SendRequest(session, crh::CRH_REQUEST_SEARCH, crh::EncodeSearch(request),
                     Erase(callback), context);
}

CERTLINK_RESULT CertlinkSearchPathAsync(CERTLINK_SEARCH caSearch, CERTLINK_SEARCH endEntitySearch,
                                        CERTLINK_VALIDITY validity,
                                        CERTLINK_SEARCH_CALLBACK callback, void* context,
                                        MVMA_MODULE session) {
  if (caSearch == nullptr || endEntitySearch == nullptr || validity == nullptr ||
      callback == nullptr) {
    return CERTLINK_E_FAILED;
  }
  crh::SearchPathRequest request;
  request.ca = caSearch->constraints;
  request.end_entity = endEntitySearch->constraints;
  request.validity = validity->window;
  return SendRequest(session, crh::CRH_REQUEST_SEARCH_PATH, crh::EncodeSearchPath(request),
                     Erase(callback), context);
}

CERTLINK_RESULT CertlinkCaNamesAsync(CERTLINK_CA_NAMES_CALLBACK callback, void* context,
                                     MVMA_MODULE session) {
  if (callback == nullptr) return CERTLINK_E_FAILED;
  return SendRequest(session, crh::CRH_REQUEST_CA_NAMES, std::string(), Erase(callback),
                     context);
}

CERTLINK_RESULT CertlinkCertRequestAsync(const CERTLINK_KEY_BLOB* key,
                                         const char* const identities[4], const char* scheme,
                                         CERTLINK_STATUS_CALLBACK callback, void* context,
                                         MVMA_MODULE session) {
  if (key == nullptr || (key->data == nullptr && key->length != 0) || identities == nullptr ||
      callback == nullptr) {
    return CERTLINK_E_FAILED;
  }
  crh::CertRequest request;
  if (key->length != 0) request.key_blob.assign(reinterpret_cast<char*>(key->data), key->length);
  request.identity = certlink::IdentityOf(identities);
  request.scheme = certlink::Text(scheme);
  std::string payload = crh::EncodeCertRequest(request);
  certlink::Wipe(&request.key_blob);
  return SendRequest(session, crh::CRH_REQUEST_CERT_REQUEST, std::move(payload), Erase(callback),
                     context);
}

CERTLINK_RESULT CertlinkCertRequestRemoveAsync(const char* const identities[4],
                                               CERTLINK_STATUS_CALLBACK callback, void* context,
                                               MVMA_MODULE session) {
  if (identities == nullptr || callback == nullptr) return CERTLINK_E_FAILED;
  return SendRequest(session, crh::CRH_REQUEST_CERT_REQUEST_REMOVE,
                     crh::EncodeCertRequestRemove(certlink::IdentityOf(identities)),
                     Erase(callback), context);
}

CERTLINK_RESULT CertlinkStatusAsync(CERTLINK_REPORT_CALLBACK callback, void* context,
                                    MVMA_MODULE session) {
  if (callback == nullptr) return CERTLINK_E_FAILED;
  return SendRequest(session, crh::CRH_REQUEST_STATUS, std::string(), Erase(callback), context);
}

CERTLINK_RESULT CertlinkProcessAsyncResponce(const void* data, uint32_t length) {
  crh::Packet reply;
  if (data == nullptr || crh::crh_packet_decode(data, length, &reply) != 0) {
    return CERTLINK_E_FAILED;
  }
  certlink::Pending p;
  if (certlink::g_pending.TakeFor(reply.message_number, reply.request_type, &p) !=
      certlink::Take::kTaken) {
    return CERTLINK_E_FAILED;
  }
  switch (p.type) {
    case crh::CRH_REQUEST_CERT_ADD:
    case crh::CRH_REQUEST_CRL_ADD:
    case crh::CRH_REQUEST_CERT_REQUEST:
    case crh::CRH_REQUEST_CERT_REQUEST_REMOVE:
      reinterpret_cast<CERTLINK_STATUS_CALLBACK>(p.callback)(p.context, reply.status);
      break;
    case crh::CRH_REQUEST_SEARCH:
    case crh::CRH_REQUEST_SEARCH_PATH: {
      crh::SearchResult result;
      CertlinkCertList* list = nullptr;
      if (crh::DecodeSearchResult(reply.payload, &result)) list = certlink::MakeList(result);
      reinterpret_cast<CERTLINK_SEARCH_CALLBACK>(p.callback)(p.context, reply.status, list);
      break;
    }
    case crh::CRH_REQUEST_CA_NAMES:
      certlink::DeliverCaNames(p, reply.status, reply.payload);
      break;
    case crh::CRH_REQUEST_STATUS: {
      char* copy = certlink::CopyOut(reply.payload.data(), reply.payload.size());
      if (copy == nullptr) {
        reinterpret_cast<CERTLINK_REPORT_CALLBACK>(p.callback)(p.context, CERTLINK_E_FAILED,
                                                               nullptr, 0);
      } else {
        reinterpret_cast<CERTLINK_REPORT_CALLBACK>(p.callback)(
            p.context, reply.status, copy, static_cast<uint32_t>(reply.payload.size()));
      }
      break;
    }
    default:
      return CERTLINK_E_FAILED;  // never entered: requests are made for types 0 to 7 only
  }
  return 0;
}

}  // extern "C"
