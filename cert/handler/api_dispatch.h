// certkeeper's API dispatcher: takes the request packets that the pump thread queued, decodes
// them and calls the handler of each request type on the main thread.
//
// Handlers today: types 0 to 4 are served by the certificate manager (a search replies from its
// completion); type 6 (status report) answers the HTML report; types 5 and 7 go to the request
// manager (an enrolment with the DN and key blob already held answers 0 and touches nothing; a
// removal reports event 25); a type above 7 is
// dropped without reply. A packet that does not decode reports event 44
// "R193" and gets no reply.
//
// Senders: adding to the store with a keep lock (type 0 with a nonzero keep flag), enrolling
// (type 5) and removing an enrolment (type 7) are obeyed only from modules under
// "1.3.6.1.4.1.7392.11.1" (which only privileged callers can register); CrhSenderMayChangeStore
// decides it on the exact sender bytes.
//
// Memory: a request whose handling runs out of memory is answered CERTLINK_E_FAILED (when a reply
// can still be made) and the next request is served.
#ifndef CERT_HANDLER_API_DISPATCH_H_
#define CERT_HANDLER_API_DISPATCH_H_

#include <cstdint>
#include <functional>
#include <string>

#include "cert/handler/agent_link.h"
#include "cert/handler/cert_manager.h"

namespace certkeeper {

// The request record of one packet; lives until its reply is sent.
struct CrhApiRequest {
  uint32_t version = 0;
  uint32_t message_number = 0;
  uint32_t request_type = 0;
  uint32_t spare = 0;
  std::string sender;
  uint32_t result = 0;
};

// Whether `sender` may make a request that changes the store or the enrolments (types 5, 7, and 0
// with a nonzero keep flag).
bool CrhSenderMayChangeStore(const std::string& sender);

// Handler of the API event: serves every queued item.
void CrhDispatchApiRequests(platform::HANDLE event, void* link);

// Where a reply goes: (recipient, packet).
using CrhReplyFn = std::function<void(const std::string& recipient, const std::string& packet)>;

// Handles one queued item, replying through `reply`.
void CrhDispatchOne(const CrhReplyFn& reply, const CrhApiItem& item);

// Tests: called as each request's handler starts (it may throw std::bad_alloc to stand for memory
// running out); empty for none.
void CrhSetHandlerFaultForTesting(std::function<void()> fault);

// Completion of a search (types 2 and 3): event 8 on failure (not for status 3), event 9 with the
// joined serial numbers, and the reply with the search result.
// `reply` is a copy: a search may complete after the dispatcher has returned.
void CrhSearchResult(const CrhReplyFn& reply, CrhApiRequest request, const CmSearchOutcome& outcome,
                     const CmEntryList& entries);

// The reply packet of a request.
std::string CrhReplyPacket(const CrhApiRequest& request, const std::string& payload);

}  // namespace certkeeper

#endif  // CERT_HANDLER_API_DISPATCH_H_
