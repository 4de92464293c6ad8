#include "cert/handler/shell.h"

#include <string>

#include "cert/handler/api_dispatch.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "common/agentclient/policy_client.h"

namespace certkeeper {

namespace {

// Work items of the request queues and CRL files: the request manager and the cache take them
// over; until then each item is taken off its queue and freed.
void DrainWork(platform::HANDLE event, void*) {
  CrhAgentLink& link = TheState().link;
  for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                CrhAgentLink::kRequestFailedEvent,
                                CrhAgentLink::kTransferDoneEvent}) {
    if (link.event(e) != event) continue;
    CrhWorkItem item;
    while (link.work_queue(e).Get(&item)) {
    }
  }
}

void CrlFile(platform::HANDLE, void*) {}

void ReadFirstSettings(CrhState& state) {
  CrhReadValueSettings(&state.config, [&state](const char* oid, QMPHANDLE* variable) {
    return PolicyGetVariable(state.link.module(), oid, variable);
  });
  CrhTrustLevelFallback(&state.config);
  CrhSetLanguage(state.config.language);
}

void ReleaseLink(CrhState& state) {
  CrhAgentLink& link = state.link;
  link.StopPump();
  for (int e = 0; e < CrhAgentLink::kEventCount; ++e) {
    platform::HANDLE h = link.event(static_cast<CrhAgentLink::Event>(e));
    if (h != nullptr) TheEventLoop().UnregisterEvent(h);
  }
  link.CloseEvents();
  link.Unregister();
  CrhSetAlertSink(nullptr);
}

}  // namespace

CrhState& TheState() {
  static CrhState* state = new CrhState();
  return *state;
}

bool CrhInitialize() {
  CrhState& state = TheState();
  if (!TheEventLoop().Initialize()) return false;
  // Winsock's start-up has nothing to do here: sockets are always available (event 41 stays for a
  // failure that cannot happen).
  if (!state.link.Register(kCrhModuleOid)) {
    TheEventLoop().Uninitialize();
    return false;
  }
  CrhSetAlertSink([&state](uint16_t severity, const std::string& text,
                           const std::vector<std::string>& args) {
    state.link.SendAlert(severity, text, args);
  });
  if (!state.link.CreateEvents()) {
    ReleaseLink(state);
    TheEventLoop().Uninitialize();
    return false;
  }
  CrhAgentLink& link = state.link;
  CrhRegisterEvent(link.event(CrhAgentLink::kStopEvent), &CrhStop, nullptr);
  CrhRegisterEvent(link.event(CrhAgentLink::kPolicyEvent), &CrhReload, nullptr);
  CrhRegisterEvent(link.event(CrhAgentLink::kApiEvent), &CrhDispatchApiRequests, &link);
  for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                CrhAgentLink::kRequestFailedEvent,
                                CrhAgentLink::kTransferDoneEvent}) {
    CrhRegisterEvent(link.event(e), &DrainWork, nullptr);
  }
  CrhRegisterEvent(link.event(CrhAgentLink::kCrlFileEvent), &CrlFile, nullptr);
  if (!link.StartPump()) {
    ReleaseLink(state);
    TheEventLoop().Uninitialize();
    return false;
  }
  ReadFirstSettings(state);
  if (state.config.language != "ENG") CrhLanguageUnload();
  if (state.config.enrolment_protocol == 1) link.TransferHello();
  return true;
}

void CrhStop(platform::HANDLE, void*) { TheEventLoop().Stop(); }

void CrhReload(platform::HANDLE, void*) {
  CrhState& state = TheState();
  CrhReportEvent(5);
  CrhLanguageUnload();
  state.config.ca_names.clear();
  ReadFirstSettings(state);
  if (state.config.enrolment_protocol == 1) state.link.TransferHello();
}

void CrhUninitialize() {
  CrhState& state = TheState();
  if (state.link.notice_hook_active()) state.link.TransferCancelAll();
  ReleaseLink(state);
  CrhConfigDefaults(&state.config);  // frees the texts; the passwords are wiped
  TheEventLoop().Uninitialize();
}

int CrhMain() {
  // Nothing here turns on libldap's debug output, which would print bind requests with their
  // passwords.
  CrhState& state = TheState();
  CrhConfigDefaults(&state.config);
  CrhReportEvent(4, {"1.0", "63"});
  if (!CrhInitialize()) return 1;
  TheEventLoop().Run();
  CrhUninitialize();
  return 0;
}

}  // namespace certkeeper
