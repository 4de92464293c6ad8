/* srvlink: the management-server HTTP client of the transfer libraries.
 *
 * Nine exports, plain C names. Every request is an HTTP/1.0 request on "?MVMSCommand=" to the
 * management server, made with libcurl on the caller's thread; several threads may call at once.
 * Connections come from a pool of at most two, shared by the threads of the process and guarded by
 * the named guard "MVMSHost2.dll", which every process that loads the library shares.
 *
 * Results are XfrErrorCode values (transfer/common/xfr_error.h); after a failure MVMSGetLastError
 * gives the calling thread's detail: a system error, or an internet client code from 12001 up
 * (12029 cannot connect, 12030 connection aborted, ...), or 58 when the server's version could not
 * be read.
 *
 * A connection handle belongs to the caller between MVMSConnect and MVMSDisconnect; it is never
 * handed to a second caller while in use, and one handle is never driven by two threads at once
 * (a second thread using the same handle waits for the first request to end).
 *
 * Passwords are kept only in the pool entry for the credential retry after a 401, never placed in a
 * URL, log or error value, and overwritten when the entry is released at MVMSCleanup. */
#ifndef TRANSFER_SRVLINK_SRVLINK_H_
#define TRANSFER_SRVLINK_SRVLINK_H_

#include <stdint.h>

#include "transfer/common/xfr_error.h"

#if defined(__GNUC__)
#define MVMS_API __attribute__((visibility("default")))
#else
#define MVMS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle of a pooled connection; looked up in the pool, never dereferenced. */
typedef struct MVMSConnectionTag* MVMSConnection;

/* The transfer status record (278 bytes, packed, little-endian) that the transfer library hands to
 * its progress callback; srvlink writes phase (offset 6), state (10), fileName (14, 260 bytes) and
 * byteCount (274) and reads state back after each report. */
struct XfrTransferStatus;

/* A progress report: the record, and a data block with its length (the first 512 bytes of a
 * download in its first report; otherwise null and 0). After the call the record's state is read
 * again: 11 ends the download with 12, 9 ends it with 13. */
typedef void (*MVMSProgressCallback)(struct XfrTransferStatus* record, void* data, uint32_t length);

/* Record layout, for callers that handle the record as bytes. */
enum {
  MVMS_STATUS_RECORD_SIZE = 278,
  MVMS_STATUS_PHASE_OFFSET = 6,
  MVMS_STATUS_STATE_OFFSET = 10,
  MVMS_STATUS_NAME_OFFSET = 14,
  MVMS_STATUS_NAME_SIZE = 260,
  MVMS_STATUS_COUNT_OFFSET = 274
};

/* Opens the session. 0, also when already open; 6 when useProxy is set without a proxy text; 1 when
 * the session cannot be opened (the named guard cannot be had). The proxy text is a curl proxy
 * ("host:port", "http://host:port"); without useProxy no proxy is used, whatever the environment
 * says. */
MVMS_API XfrErrorCode MVMSInitialize(int16_t useProxy, const char* proxy);

/* Gives a pool connection for `url` ("http://" or "https://", optionally "user:password@"; https
 * checks the server's certificate and name). A user name or password given here (shorter than 128
 * characters) replaces the URL's. When both entries of the pool are in use, waits until one is
 * released. 0; 6 for a null out pointer; 1 when not initialised, the URL is null or cannot be split
 * (detail 12005, or 12006 for a scheme other than http and https), or no entry came free in time
 * (detail 12001). */
MVMS_API XfrErrorCode MVMSConnect(const char* url, const char* user, const char* password,
                                  MVMSConnection* connection);

/* Gives the connection back to the pool (it stays open for reuse). 0; 6 when not in the pool. */
MVMS_API XfrErrorCode MVMSDisconnect(MVMSConnection connection);

/* "GetVersion": the body "major.minor", both decimal. 0; 6 for a connection not in the pool or null
 * outs; 4 when the server cannot be reached or the answer was cut (12030), and for 304, 409 and 504
 * (detail 58); 1 for an empty body, one of 512 bytes or more, or one without "."; the status codes
 * otherwise (200 0, 400/501 12, 401 9 after one retry with credentials, 407 9, 404 46, other 1). */
MVMS_API XfrErrorCode MVMSGetVersion(MVMSConnection connection, uint16_t* major, uint16_t* minor);

/* "CompileName": the name of the next package of `type` for the identities. `name` receives the
 * body, NUL-terminated, and *size (in: capacity) its length plus one. 0; 6 for a null name, a size
 * of 0, a connection not in the pool, a null identity, or a request that does not fit; 1 for a body
 * that does not fit the buffer; 46 for 404; the status codes as above. */
MVMS_API XfrErrorCode MVMSGetPackageName(MVMSConnection connection, uint16_t type,
                                         uint16_t identityCount, const char* const* identities,
                                         char* name, uint32_t* size);

/* "UploadPackage": POSTs the whole local file. `name` holds the base name on input (may be empty)
 * and the name the server assigned on output; *size is the capacity of `name` on input (0: the
 * answer is not read) and, on output, -1 until the package is sent, then the number of bytes sent.
 * 0; 6 as above; 14 when the file is missing, 1 when it cannot be opened; 11 for a file of 4 GB or
 * more or one that cannot be held in memory; 24 for a short read; 1 when the assigned name does
 * not fit; the status codes otherwise. */
MVMS_API XfrErrorCode MVMSSendPackage(MVMSConnection connection, uint16_t type,
                                      uint16_t identityCount, const char* const* identities,
                                      const char* localFile, char* name, int32_t* size);

/* Downloads the package `name` (as CompileName gave it; "&Counter=" and `counter` are appended when
 * a counter is given) to `localPath`, streamed in 512-byte blocks through a "$Xf" temporary file in
 * the same folder that takes the name `localPath` only when the whole body arrived and was written.
 * Callers that check the file before it may replace a good one pass a temporary path of their own
 * and move it after the check. Progress: after the first 512 bytes (phase 1, state 6, total, the
 * working name, the first 512 bytes), then for every later block without data. While nothing
 * arrives for a second, the last report is made again (the same count, without data; before the
 * first report the count is 0), once a second, so that a caller can end a stalled download.
 * 0; 6 for a null connection, name or path, a connection not in the pool, or a name or counter
 * holding blanks, control characters or "#"; 10 when the server does not have the package (404) or
 * answers an empty body; 4 when the answer was cut (12030); 12 or 13 when the callback ended the
 * download; 9 when the file cannot take its final name; 1 when it cannot be written; the status
 * codes otherwise. Nothing is left under `localPath` unless the answer is 0. */
MVMS_API XfrErrorCode MVMSDownloadFile(MVMSConnection connection, const char* name,
                                       const char* localPath, MVMSProgressCallback callback,
                                       struct XfrTransferStatus* record, const char* counter);

/* Closes every pooled connection (an entry still in use is closed when its request ends), wipes the
 * stored passwords and closes the session. 0. */
MVMS_API XfrErrorCode MVMSCleanup(void);

/* 0 with the calling thread's last error; 1 and 0xFFFFFFFF when it has none; 6 for a null out
 * pointer. */
MVMS_API XfrErrorCode MVMSGetLastError(uint32_t* value);

#ifdef __cplusplus
}
#endif

#endif /* TRANSFER_SRVLINK_SRVLINK_H_ */
