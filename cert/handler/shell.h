// certkeeper's program shell: the entry, start-up, policy reload and shutdown of the one program
// state (configuration, agent link, certificate manager with the certificate tables). The cache
// and the request manager join start-up and reload where they are built.
//
// Main thread only; the pump thread only sets the link's events.
#ifndef CERT_HANDLER_SHELL_H_
#define CERT_HANDLER_SHELL_H_

#include <memory>
#include <string>
#include <vector>

#include "cert/handler/agent_link.h"
#include "cert/handler/cert_cache.h"
#include "cert/handler/cert_manager.h"
#include "cert/handler/request_manager.h"
#include "cert/handler/request_table.h"
#include "cert/handler/settings.h"

namespace certkeeper {

struct CrhState {
  CrhConfig config;
  CrhAgentLink link;
  std::unique_ptr<CrhCertManager> manager;
  std::unique_ptr<CrhCache> cache;
  CrhWatchList watch;
  std::unique_ptr<CrhRequestTable> request_table;
  std::unique_ptr<CrhRequestManager> requests;
};

// The CA's CRL that the transfer service brought ("<cache directory>\ca.crl", PEM or DER) into
// the certificate manager (handler of the CRL-file event).
void CrhLoadCaCrl(CrhState& state);

// The certificate manager's configuration from the settings.
CmConfig CrhManagerConfig(const CrhConfig& config);

// The program's state.
CrhState& TheState();

// Start-up: event loop, agent link and registration, events and queues, pump, first settings,
// language, and the hello to the transfer service when the enrolment protocol is 1. False when a
// step fails; what was made is released again (the registration included).
bool CrhInitialize();
// Stops the event loop (handler of the stop event).
void CrhStop(platform::HANDLE event, void* context);
// Rereads the settings after a policy change (handler of the policy-changed event).
void CrhReload(platform::HANDLE event, void* context);
// Shutdown: cancels the transfer jobs, releases the agent link, frees the configuration.
void CrhUninitialize();

// The program: defaults, event 4, start-up, loop, shutdown. 0 after a normal run; 1 when start-up
// failed.
int CrhMain();

}  // namespace certkeeper

#endif  // CERT_HANDLER_SHELL_H_
