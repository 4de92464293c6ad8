#include "cert/handler/api_dispatch.h"

#include <openssl/crypto.h>

#include <new>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "cert/common/crh_packet.h"
#include "cert/handler/events.h"
#include "cert/handler/report.h"
#include "cert/handler/shell.h"

namespace certkeeper {

namespace {

using ReplySink = CrhReplyFn;

std::function<void()>& Fault() {
  static std::function<void()>* fault = new std::function<void()>();
  return *fault;
}

void Reply(const ReplySink& link, const CrhApiRequest& request, const std::string& payload = "") {
  link(request.sender, CrhReplyPacket(request, payload));
}

void Handle(const ReplySink& link, CrhApiRequest& request, const std::string& payload) {
  if (Fault()) Fault()();
  switch (request.request_type) {
    case crh::CRH_REQUEST_STATUS: {
      request.result = 0;
      std::string report;
      CrhStatusReport(&report, static_cast<const CrhCertManager*>(TheState().manager.get()));
      Reply(link, request, report);
      return;
    }
    case crh::CRH_REQUEST_CERT_ADD: {
      crh::CertAddRequest add;
      CrhCertManager* manager = TheState().manager.get();
      std::unique_ptr<CmCert> cert;
      if (!crh::DecodeCertAdd(payload, &add) ||
          (add.keep_flag != 0 && !CrhSenderMayChangeStore(request.sender)) || manager == nullptr ||
          !(cert = CmCertFromRecord(std::move(add.record)))) {
        request.result = CERTLINK_E_FAILED;
      } else {
        CmCert* added = nullptr;
        request.result = crh::crh_result_code(manager->AddApiCert(std::move(cert), &added));
        if (request.result == 0 && !manager->SetLock(added, add.keep_flag != 0 ? 1 : 0)) {
          request.result = CERTLINK_E_FAILED;
        }
      }
      Reply(link, request);
      return;
    }
    case crh::CRH_REQUEST_CRL_ADD: {
      std::string der;
      CrhCertManager* manager = TheState().manager.get();
      std::unique_ptr<CmCrl> crl;
      if (!crh::DecodeCrlAdd(payload, &der) || manager == nullptr || !(crl = CmCrlFromDer(der))) {
        request.result = CERTLINK_E_FAILED;
      } else {
        request.result = crh::crh_result_code(manager->AddCrl(std::move(crl)));
      }
      Reply(link, request);
      return;
    }
    case crh::CRH_REQUEST_SEARCH: {
      crh::SearchRequest search;
      CrhCertManager* manager = TheState().manager.get();
      if (!crh::DecodeSearch(payload, &search) || manager == nullptr) {
        request.result = CERTLINK_E_FAILED;
        Reply(link, request);
        return;
      }
      CrhReportEvent(6, {CrhKeyListText(search.constraints)});
      manager->Find(search.constraints, search.validity,
                    [reply = CrhReplyFn(link), request](const CmSearchOutcome& outcome,
                                                        const CmEntryList& entries) {
                      CrhSearchResult(reply, request, outcome, entries);
                    });
      return;
    }
    case crh::CRH_REQUEST_SEARCH_PATH: {
      crh::SearchPathRequest search;
      CrhCertManager* manager = TheState().manager.get();
      if (!crh::DecodeSearchPath(payload, &search) || manager == nullptr) {
        request.result = CERTLINK_E_FAILED;
        Reply(link, request);
        return;
      }
      CrhReportEvent(7, {CrhKeyListText(search.end_entity), CrhKeyListText(search.ca)});
      manager->FindPath(search.ca, search.end_entity, search.validity,
                        [reply = CrhReplyFn(link), request](const CmSearchOutcome& outcome,
                                                            const CmEntryList& entries) {
                          CrhSearchResult(reply, request, outcome, entries);
                        });
      return;
    }
    case crh::CRH_REQUEST_CA_NAMES:
      request.result = 0;
      Reply(link, request, crh::EncodeCaNames(TheState().config.ca_names));
      return;
    case crh::CRH_REQUEST_CERT_REQUEST: {
      // Only the reserved root's modules may enrol; the key blob is wiped when released.
      crh::CertRequest enrol;
      CrhRequestManager* requests = TheState().requests.get();
      if (!CrhSenderMayChangeStore(request.sender) || requests == nullptr ||
          !crh::DecodeCertRequest(payload, &enrol)) {
        request.result = CERTLINK_E_FAILED;
      } else {
        const CrhRequest* held = requests->Find(enrol.identity.subject_dn);
        request.result = held != nullptr && held->key_blob == enrol.key_blob
                             ? 0
                             : requests->Process(enrol.identity, enrol.key_blob, enrol.scheme, false);
      }
      if (!enrol.key_blob.empty()) OPENSSL_cleanse(enrol.key_blob.data(), enrol.key_blob.size());
      Reply(link, request);
      return;
    }
    case crh::CRH_REQUEST_CERT_REQUEST_REMOVE: {
      crh::Identity identity;
      CrhRequestManager* requests = TheState().requests.get();
      if (!CrhSenderMayChangeStore(request.sender) || requests == nullptr ||
          !crh::DecodeCertRequestRemove(payload, &identity)) {
        request.result = CERTLINK_E_FAILED;
      } else {
        request.result = requests->Remove(identity);
      }
      Reply(link, request);
      if (request.result == 0) CrhReportEvent(25, {identity.subject_dn});
      return;
    }
    default:
      return;  // above 7: dropped without reply
  }
}

}  // namespace

void CrhSearchResult(const CrhReplyFn& link, CrhApiRequest request, const CmSearchOutcome& outcome,
                     const CmEntryList& entries) {
  request.result = crh::crh_result_code(outcome.status);
  if (outcome.status != 0 && outcome.status != 3) CrhReportEvent(8, {outcome.state_text});
  crh::SearchResult result;
  result.status = outcome.status;
  result.reason = CrhReasonOfState(outcome.state);
  result.state_text = outcome.state_text;
  std::string joined;
  for (const CmEntry* e : entries) {
    if (e == nullptr || e->kind != 0) continue;
    if (!joined.empty()) joined += " - ";
    joined += CrhSerialText(*e->cert);
    TheState().watch.Check(e->cert->x509.get(), TheState().cache.get());
    crh::SearchResultEntry out;
    out.record = e->cert->record;
    out.identifier = e->identifier;
    out.names = e->names;
    out.lock_time = static_cast<uint32_t>(e->lock_time);
    out.expiry_time = static_cast<uint32_t>(e->expiry_time);
    result.entries.push_back(std::move(out));
  }
  if (!joined.empty()) CrhReportEvent(9, {joined});
  Reply(link, request, crh::EncodeSearchResult(result));
}

bool CrhSenderMayChangeStore(const std::string& sender) { return CrhSenderIsReserved(sender); }

std::string CrhReplyPacket(const CrhApiRequest& request, const std::string& payload) {
  crh::Packet packet;
  packet.message_number = request.message_number;
  packet.request_type = request.request_type;
  packet.spare = request.spare;
  packet.status = request.result;
  packet.payload = payload;
  return crh::crh_packet_encode(&packet);
}

void CrhSetHandlerFaultForTesting(std::function<void()> fault) { Fault() = std::move(fault); }

void CrhDispatchOne(const CrhReplyFn& link, const CrhApiItem& item) {
  CrhApiRequest request;
  try {
    crh::Packet packet;
    if (crh::crh_packet_decode(item.data.data(), item.data.size(), &packet) != 0) {
      CrhReportEvent(44, {"R193"});
      return;
    }
    request.version = packet.version;
    request.message_number = packet.message_number;
    request.request_type = packet.request_type;
    request.spare = packet.spare;
    request.sender = item.sender;
    Handle(link, request, packet.payload);
  } catch (const std::bad_alloc&) {
    // Out of memory for this request: it fails, the handler goes on serving.
    if (request.sender.empty() || request.request_type > crh::kLastRequestType) return;
    try {
      request.result = CERTLINK_E_FAILED;
      Reply(link, request);
    } catch (const std::bad_alloc&) {
    }
  }
}

void CrhDispatchApiRequests(platform::HANDLE, void* context) {
  auto* link = static_cast<CrhAgentLink*>(context);
  const CrhReplyFn reply = [link](const std::string& to, const std::string& packet) {
    link->PostReply(to, packet);
  };
  CrhApiItem item;
  while (link->api_queue().Get(&item)) {
    link->api_budget().Release(item.user, item.data.size() + 12);
    CrhDispatchOne(reply, item);
    item = CrhApiItem();
  }
}

}  // namespace certkeeper
