// The alert bridge: an extension that the alert handler of the management agent loads and calls
// once per alert; it forwards the alert as one event to the enterprise event console through the
// event-console library (suite/lib/eventconsole), configured by "teceif.tvl" in the bridge's own
// folder. The bridge keeps no state between calls and starts no thread; the alert handler calls it
// from one thread at a time.
//
// The records below are handed over in memory between the alert handler and the bridge. Their
// integer fields have fixed widths; pointers are the host's.
#ifndef ALERTBRIDGE_ALERTBRIDGE_H_
#define ALERTBRIDGE_ALERTBRIDGE_H_

#include <stdint.h>

#include "common/agentclient/alert_record.h"
#include "suite/lib/policylib/policylib.h"

#if defined(__GNUC__)
#define ALERTBRIDGE_API __attribute__((visibility("default")))
#else
#define ALERTBRIDGE_API
#endif

extern "C" {

// One alert as the alert handler hands it over. Null texts count as empty.
typedef struct ExtensionAlert {
  const AlertRecord* record;  // the alert's record, or null; the bridge reads severity,
                              // sourceOid and reportFile
  uint32_t reserved1;         // not read by the bridge
  uint32_t alertTime;         // seconds since 1970-01-01 00:00 UTC
  const char* hostName;       // the host the alert came from
  uint32_t reserved2;         // not read by the bridge
  const char* messageText;    // the alert's message
} ExtensionAlert;

// Where the events go.
typedef struct ExtensionTarget {
  const char* location;  // the console server's host name or address
  uint16_t port;         // its TCP port
  uint32_t reserved;     // read and not used
} ExtensionTarget;

// RegisterExtension: copies the version text "Version 4.50 Build 3491 " into `versionBuffer` (at
// most `bufferSize` bytes: cut to bufferSize - 1 bytes and a NUL when it does not fit; nothing
// for a size of 0), sets *identifier to a new policylib identifier handle of
// "1.3.6.1.4.1.7392.11.1.18.1.2" (null when it cannot be made; the caller closes it with
// QmpClose) and *count to 1. AGENT_E_INVALID_ARG when the buffer, `identifier` or `count` is null;
// else AGENT_S_OK.
ALERTBRIDGE_API StatusCode RegisterExtension(char* versionBuffer, uint32_t bufferSize,
                                             QMPHANDLE* identifier, uint32_t* count);

// SendExtentionAlert: forwards one alert as one event. AGENT_E_INVALID_ARG for a null target, a
// null or empty location, or a null alert; AGENT_E_INVALID_CALL when no console connection can be
// had; AGENT_E_FAILED when the console library refused the event; else AGENT_S_OK. Nothing is
// retried here: whether an event waits for a console that is down is the console library's
// configuration.
ALERTBRIDGE_API StatusCode SendExtentionAlert(const ExtensionAlert* alert,
                                              const ExtensionTarget* target);

// GetExtensionAlert: AGENT_S_OK for a non-null pointer, else AGENT_E_INVALID_ARG; does nothing
// else.
ALERTBRIDGE_API StatusCode GetExtensionAlert(void* alert);

// The exports' types, for callers that look them up by name.
typedef StatusCode (*RegisterExtensionFn)(char*, uint32_t, QMPHANDLE*, uint32_t*);
typedef StatusCode (*SendExtentionAlertFn)(const ExtensionAlert*, const ExtensionTarget*);
typedef StatusCode (*GetExtensionAlertFn)(void*);

}  // extern "C"

#endif  // ALERTBRIDGE_ALERTBRIDGE_H_
