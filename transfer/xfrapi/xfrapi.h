// xfrapi: moves one package at a time between the workstation's package directory and the
// communication directory, reached as a share (transport 1) or through the management server
// (transport 2, srvlink). Also the spool of uploads that could not be sent, and the host identity.
//
// Every export works on one process-wide API object and answers an XfrErrorCode
// (transfer/common/xfr_error.h); the detail of a failure (a system error, srvlink's last error) is
// kept per calling thread and read with XfrGetLastError. The library starts no threads.
//
// Threads: every export may run on several threads at once, each transfer with a channel of its
// own. XfrInitialize and XfrClose must not run while other exports run (the transfer service
// serialises them); XfrGetHostInfo's record and texts stay valid and unchanged until then.
//
// Passwords given to XfrInitialize are kept only while initialised, never written to a file, log,
// status record or the error store, and wiped when released. Share credentials are kept but not
// used: shares are folders the machine's share table names (platform/files), never mounted here.
#ifndef TRANSFER_XFRAPI_XFRAPI_H_
#define TRANSFER_XFRAPI_XFRAPI_H_

#include <stdint.h>

#include "common/containers/xfr_request.h"
#include "platform/clock/clock.h"
#include "platform/sync/sync.h"
#include "transfer/common/xfr_error.h"
#include "transfer/namerules/namerules.h"
#include "transfer/common/xfr_records.h"

#if defined(__GNUC__)
#define XFRAPI_API __attribute__((visibility("default")))
#else
#define XFRAPI_API
#endif

// Modes and transports of XfrInitialize.
enum {
  XFR_MODE_STANDALONE = 1,  // packages are only read from the package directory
  XFR_MODE_COMMUNICATING = 2,
  XFR_TRANSPORT_SHARE = 1,
  XFR_TRANSPORT_SERVER = 2,
};

// Progress states the caller may set in the status record to end a transfer.
enum {
  XFR_STATE_FAILED = 9,  // the transfer ends with 13
  XFR_STATE_ENDED = 11,  // the transfer ends with 12
};

// Called on the transfer's thread with the status record and, in copy progress reports, the
// 512-byte block (extra) and its length (extra_value); otherwise null and 0. The state is read
// back after each call (see XFR_STATE_*). The result is ignored.
typedef int32_t (*XfrProgressCallback)(XfrTransferStatus* status, void* extra,
                                       uint32_t extra_value);

// Called by XfrUploadSpool with each valid spooled request, oldest first, and the spool file's
// path; once with (null, null) when there is nothing to do. The request is valid only during the
// call. Answer 29 to stop at once, 4 to stop after this file (share or server unreachable);
// anything else goes on. Uploading and deleting the spool file are the callback's work.
typedef XfrErrorCode (*XfrSpoolCallback)(XfrRequest* request, const char* spool_path);

#ifdef __cplusplus
extern "C" {
#endif

// Resets, then initialises the library. Keys are DSA public key blocks (sealcheck); a block that
// does not decode leaves that key missing. Results: 0; 6 bad argument; 3 bad mode; 22 namerules;
// srvlink's failure (transport 2); 3 no usable host identity. Any failure leaves the library
// reset. *indexedTypeCount receives the number of indexed package types.
XFRAPI_API XfrErrorCode XfrInitialize(const char* root, const char* packageDir, uint16_t mode,
                                      uint16_t transport, const void* publicKey1,
                                      uint32_t publicKey1Length, const void* publicKey2,
                                      uint32_t publicKey2Length, const char* spoolDir,
                                      const char* proxy, const char* pathPart1,
                                      const char* pathPart2, const char* userName,
                                      const char* password, uint16_t* indexedTypeCount);
// Resets the library (drops the share or server connection, namerules, keys, copies). 0.
XFRAPI_API XfrErrorCode XfrClose(void);
// 512.
XFRAPI_API uint32_t XfrGetVersion(void);
// One transfer (or, for type 0, a connect). `cancelEvent` (an event of platform/sync) may be
// null; once it is set the transfer ends with 13 after a (5, 9) report. `counter` (transport 2)
// may be null.
XFRAPI_API XfrErrorCode XfrTransferPackage(XfrRequest* request, XfrProgressCallback callback,
                                           platform::HANDLE cancelEvent,
                                           const char* counter);
XFRAPI_API XfrErrorCode XfrGetLastUsedNames(LastUsedNameRecord* record);
XFRAPI_API XfrErrorCode XfrSetLastUsedNames(LastUsedNameRecord* record);
// 0; 6 for null or a buffer of fewer than the indexed type count entries; 4 when not initialised.
XFRAPI_API XfrErrorCode XfrGetIndexedTypes(int16_t* typeIds, uint16_t* count);
// Does nothing; 0.
XFRAPI_API XfrErrorCode XfrGetNextAvailableName(void* a, void* b, void* c, void* d, void* e);
// The library's host identity. Its texts stay valid until the next XfrInitialize or XfrClose.
XFRAPI_API XfrHostInfo* XfrGetHostInfo(void);
// Walks the spool directory (see XfrSpoolCallback). Spool files created before `cutoff`, and
// those whose package is older, are removed with their package.
XFRAPI_API XfrErrorCode XfrUploadSpool(XfrSpoolCallback callback, const platform::FILETIME* cutoff);
// 0; 9 when the file cannot be deleted; 6 for null.
XFRAPI_API XfrErrorCode XfrDeleteFile(const char* path);
// 0 with the calling thread's stored detail; 1 (and -1) when it has none.
XFRAPI_API XfrErrorCode XfrGetLastError(uint32_t* value);
// True when the type must not be downloaded over a slow connection.
XFRAPI_API int32_t XfrNoDownloadOverSlowConnection(int16_t typeId);
// Drops the share connection held (transport 1). 0.
XFRAPI_API XfrErrorCode XfrCloseFileshareConn(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TRANSFER_XFRAPI_XFRAPI_H_
