#include "cert/handler/api_dispatch.h"

#include <new>
#include <string>

#include "broker/agentmsg/agentmsg.h"
#include "cert/common/crh_packet.h"
#include "cert/handler/events.h"
#include "cert/handler/report.h"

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
      CrhStatusReport(&report);
      Reply(link, request, report);
      return;
    }
    case crh::CRH_REQUEST_CERT_ADD: {
      crh::CertAddRequest add;
      if (!crh::DecodeCertAdd(payload, &add) ||
          (add.keep_flag != 0 && !CrhSenderMayChangeStore(request.sender))) {
        request.result = CERTLINK_E_FAILED;
      } else {
        request.result = CERTLINK_E_FAILED;  // no certificate manager serves the store yet
      }
      Reply(link, request);
      return;
    }
    case crh::CRH_REQUEST_CERT_REQUEST:
    case crh::CRH_REQUEST_CERT_REQUEST_REMOVE:
      // Refused for other senders; the request manager serves the reserved root's.
      request.result = CERTLINK_E_FAILED;
      Reply(link, request);
      return;
    case crh::CRH_REQUEST_CRL_ADD:
    case crh::CRH_REQUEST_SEARCH:
    case crh::CRH_REQUEST_SEARCH_PATH:
    case crh::CRH_REQUEST_CA_NAMES:
      request.result = CERTLINK_E_FAILED;
      Reply(link, request);
      return;
    default:
      return;  // above 7: dropped without reply
  }
}

}  // namespace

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
    link->api_budget().Release(item.sender, item.data.size() + 12);
    CrhDispatchOne(reply, item);
    item = CrhApiItem();
  }
}

}  // namespace certkeeper
