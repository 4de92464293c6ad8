#include "cert/handler/shell.h"

#include <string>

#include "cert/handler/api_dispatch.h"
#include "cert/handler/cert_tables.h"
#include "cert/handler/event_loop.h"
#include "cert/handler/events.h"
#include "cert/handler/language.h"
#include "common/agentclient/policy_client.h"
#include "suite/lib/policylib/scoped_handle.h"

namespace certkeeper {

namespace {

// Work items of the request queues, handed to the request manager on the main thread.
void WorkItems(platform::HANDLE event, void*) {
  CrhState& state = TheState();
  CrhAgentLink& link = state.link;
  for (CrhAgentLink::Event e : {CrhAgentLink::kCertReceivedEvent, CrhAgentLink::kRequestSentEvent,
                                CrhAgentLink::kRequestFailedEvent,
                                CrhAgentLink::kTransferDoneEvent}) {
    if (link.event(e) != event) continue;
    CrhWorkItem item;
    while (link.work_queue(e).Get(&item)) {
      if (!state.requests) continue;  // nothing to hand them to: taken off and freed
      const int kind = static_cast<int>(item.kind);
      switch (e) {
        case CrhAgentLink::kCertReceivedEvent:
          state.requests->CertificateReceived(kind, item.dn, item.file_changed != 0);
          break;
        case CrhAgentLink::kRequestSentEvent:
          state.requests->RequestSent(kind, item.dn);
          break;
        case CrhAgentLink::kRequestFailedEvent:
          state.requests->RequestFailed(kind, item.dn);
          break;
        default:
          state.requests->TransferDone(kind, item.dn);
          break;
      }
    }
  }
}

// Protocol 1's transfers go through the agent link.
CrhRequestManager::TransferPort LinkTransfers(CrhState& state) {
  CrhRequestManager::TransferPort port;
  port.submit_request = [&state](const std::string& name, const std::string& dn) {
    return state.link.SubmitRequestFile(state.config.cache_directory, name, dn);
  };
  port.fetch_certificate = [&state](const std::string& name, const std::string& dn) {
    return state.link.SubmitCertificateFetch(state.config.cache_directory, name, dn);
  };
  port.hello = [&state] {
    if (!state.link.notice_hook_active()) state.link.TransferHello();
  };
  return port;
}

void CrlFile(platform::HANDLE, void*) { CrhLoadCaCrl(TheState()); }

// The value of the last resend done, beside the trigger in the policy.
constexpr char kResendDoneOid[] = "1.3.6.1.4.1.7392.11.3.16.10.2";

CrhRequestManager::ResendStore PolicyResendStore(CrhState& state) {
  CrhRequestManager::ResendStore store;
  store.read = [&state](std::string* value) {
    QMPHANDLE raw = nullptr;
    if (PolicyGetVariable(state.link.module(), kResendDoneOid, &raw) != 0) return false;
    policylib::ScopedQmpHandle variable(raw);
    char text[261];  // at most 260 bytes: a longer value does not read
    if (QmpGetStringA(variable.get(), text, sizeof text) != QMP_OK) return false;
    value->assign(text);
    return true;
  };
  store.write = [&state](const std::string& value) {
    PolicySetString(state.link.module(), kResendDoneOid, value.c_str());
  };
  return store;
}

void ReadFirstSettings(CrhState& state) {
  CrhReadValueSettings(&state.config, [&state](const char* oid, QMPHANDLE* variable) {
    return PolicyGetVariable(state.link.module(), oid, variable);
  });
  // The language first: texts are looked up when an event is reported, and a reload whose
  // language and trust level changed together reports the fallback's event 22 in the new language.
  CrhSetLanguage(state.config.language);
  CrhTrustLevelFallback(&state.config);
}

// The certificate manager with the certificate tables (the request table's subjects become
// watched identities) and the cache directory's contents; event 21 when no CA certificate is
// configured (start-up only).
void BuildManager(CrhState& state) {
  state.manager = std::make_unique<CrhCertManager>(CrhManagerConfig(state.config));
  state.cache = std::make_unique<CrhCache>(state.config.cache_directory);
  state.cache->Prepare();
  state.watch.Clear();
  std::vector<std::string> watched;
  CrhReadTableSettings(&state.config, state.manager.get(), &watched,
                       [&state](const char* oid, QMPHANDLE* variable) {
                         return PolicyGetVariable(state.link.module(), oid, variable);
                       });
  for (const std::string& dn : watched) state.watch.Add(1, dn);
}

// The request status table, kept in its policy variable and written back at every change.
void OpenRequestTable(CrhState& state) {
  if (!state.request_table) state.request_table = std::make_unique<CrhRequestTable>();
  QMPHANDLE variable = nullptr;
  if (PolicyGetVariable(state.link.module(), kRequestTableOid, &variable) != 0) variable = nullptr;
  state.request_table->Load(variable, [&state](QMPHANDLE v) { return PolicySetPackage(state.link.module(), v); });
}

// The cache's first loading step: cached host certificates offered to the request manager.
int AcceptHost(X509* cert) {
  CrhState& state = TheState();
  return state.requests ? state.requests->Accept("", cert) : 0;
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

void CrhLoadCaCrl(CrhState& state) {
  if (!state.manager) return;
  std::string der;
  if (!CrhReadCertFile(state.config.cache_directory + "\\ca.crl", &der)) return;
  if (auto crl = CmCrlFromDer(der)) state.manager->AddCrl(std::move(crl));  // a refused one is freed
}

CmConfig CrhManagerConfig(const CrhConfig& config) {
  CmConfig c;
  c.memory_limit = config.store_memory_limit;
  c.negative_cache_time = config.negative_cache_time;
  c.crl_trust_time = config.crl_trust_time;
  c.max_path_length = config.max_path_length;
  c.search_run_limit = config.search_run_limit;
  c.trust_level = config.trust_level;
  c.ldap_enabled = config.ldap_enabled != 0;
  if (c.ldap_enabled) {
    if (!config.ldap_server.empty()) c.ldap.server = config.ldap_server;
    if (!config.ldap_port.empty()) c.ldap.port = config.ldap_port;
    c.ldap.third = config.ldap_third;
    c.ldap.fourth = config.ldap_fourth == 0 ? 1 : config.ldap_fourth;
    c.ldap.bind_name = config.ldap_bind_name;
    c.ldap.bind_password = config.ldap_bind_password.reveal();
  }
  return CmNormaliseConfig(c);
}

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
    CrhRegisterEvent(link.event(e), &WorkItems, nullptr);
  }
  CrhRegisterEvent(link.event(CrhAgentLink::kCrlFileEvent), &CrlFile, nullptr);
  if (!link.StartPump()) {
    ReleaseLink(state);
    TheEventLoop().Uninitialize();
    return false;
  }
  ReadFirstSettings(state);
  if (state.config.language != "ENG") CrhLanguageUnload();
  const bool hello = state.config.enrolment_protocol == 1 && link.TransferHello();
  OpenRequestTable(state);
  BuildManager(state);
  if (hello) link.SubmitCrlFetch(state.config.cache_directory);
  if (state.config.ca_names.empty()) CrhReportEvent(21);
  state.requests = std::make_unique<CrhRequestManager>(&TheEventLoop(), state.request_table.get(), &state.config);
  state.requests->set_manager(state.manager.get());
  state.requests->set_cache(state.cache.get());
  state.requests->set_transfer(LinkTransfers(state));
  state.requests->set_resend_store(PolicyResendStore(state));
  state.requests->set_watch(&state.watch);
  state.cache->Load(state.manager.get(), AcceptHost);
  state.requests->ResumeOrResend(state.config.resend_trigger, true);
  return true;
}

void CrhStop(platform::HANDLE, void*) { TheEventLoop().Stop(); }

void CrhReload(platform::HANDLE, void*) {
  CrhState& state = TheState();
  CrhReportEvent(5);
  if (state.request_table) state.request_table->Release();
  state.watch.Clear();
  CrhLanguageUnload();
  // Certificates from the API, LDAP and enrolment survive the new manager as ordinary ones; CRLs
  // survive too, with the time they were obtained, whatever brought them.
  std::vector<std::string> saved;
  std::vector<std::pair<std::string, int64_t>> saved_crls;
  if (state.manager) {
    for (const CmCert* cert : state.manager->Certificates()) saved.push_back(cert->record.der);
    for (const CmCrl* crl : state.manager->Crls()) saved_crls.emplace_back(crl->der, crl->fetched);
  }
  if (state.requests) {
    state.requests->ForgetReferences();  // renewal and resend timeouts go; one poll chain per DN stays
    state.requests->set_manager(nullptr);
  }
  state.manager.reset();
  state.config.ca_names.clear();
  ReadFirstSettings(state);
  if (state.config.enrolment_protocol == 1) state.link.TransferHello();
  OpenRequestTable(state);
  BuildManager(state);
  // On reload the CRL is asked for whatever the hello's outcome.
  if (state.config.enrolment_protocol == 1) state.link.SubmitCrlFetch(state.config.cache_directory);
  if (state.requests) {
    state.requests->set_manager(state.manager.get());
    state.requests->set_cache(state.cache.get());
  }
  // Before the cache's: the copy of a cached CRL keeps its time rather than taking now.
  for (auto& [der, fetched] : saved_crls) {
    if (auto crl = CmCrlFromDer(der)) {
      crl->fetched = fetched;
      state.manager->AddCrl(std::move(crl));  // a refused one is freed
    }
  }
  state.cache->Load(state.manager.get(), AcceptHost);
  for (const std::string& der : saved) {
    if (auto cert = CmCertFromDer(der)) state.manager->AddCertReplacing(std::move(cert));
  }
  if (state.requests) state.requests->ResumeOrResend(state.config.resend_trigger, false);
}

void CrhUninitialize() {
  CrhState& state = TheState();
  state.requests.reset();  // timeouts and transfers cancelled, keys wiped
  state.request_table.reset();
  state.watch.Clear();
  state.manager.reset();
  state.cache.reset();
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
