// Test support: the modules the transfer service talks to (agent controller, alert handler,
// policy manager and one requester), played by test modules in the service's own process, and a
// submit from the requester.
#ifndef TRANSFER_XFRSVC_TESTS_SERVICE_PEERS_H_
#define TRANSFER_XFRSVC_TESTS_SERVICE_PEERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/agentclient/processes.h"
#include "transfer/xfrsvc/xfr_service.h"

namespace xfrsvc {

struct ServicePeers {
  // Registers the four, each answering every message with success. REQUIRES: MVMAInitialize
  // succeeded.
  bool Start(const std::string& requester_oid) {
    auto ok = [](MVMA_MESSAGE) { return AGENT_S_OK; };
    return controller.Start(std::string(agentmsg::kOidAgentController), ok) == AGENT_S_OK &&
           handler.Start(std::string(agentmsg::kOidAlertHandler), ok) == AGENT_S_OK &&
           manager.Start(std::string(agentmsg::kOidPolicyManager), ok) == AGENT_S_OK &&
           requester.Start(requester_oid, ok) == AGENT_S_OK;
  }
  void Stop() {
    requester.Stop();
    manager.Stop();
    handler.Stop();
    controller.Stop();
  }

  agentclient_test::TestModule controller, handler, manager, requester;
};

// Sends the encoded request `data` to the service as a submit from `from`; the send's status, and
// the job number the answer carries in *number (0 when it carries none).
inline MVMA_STATUS SubmitToService(MVMA_MODULE from, const std::vector<uint8_t>& data,
                                   uint32_t* number) {
  QMPHANDLE to = nullptr;
  QmpCreatePolicyOID(std::string(agentmsg::kOidTransferService).c_str(), &to);
  MVMA_MESSAGE m = MVMACreateMessage(XFR_MSG_SUBMIT);
  MVMASetMessageData(m, data.data(), static_cast<uint32_t>(data.size()));
  const MVMA_STATUS s = MVMASendMessage(from, to, m, 10000);
  *number = 0;
  agentmsg::DecodeU32(MVMAGetResponseDataBuffer(m), MVMAGetResponseDataSize(m), number);
  MVMADeleteMessage(m);
  QmpClose(to);
  return s;
}

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_TESTS_SERVICE_PEERS_H_
