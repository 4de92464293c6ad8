// certlink: the certificate client library ("libcertlink.so"), through which programs outside the
// system use the certificate handler.
//
// Programs make and read certificates, CRLs, public keys and search constraints through opaque
// handles, and ask the certificate handler for eight kinds of work asynchronously: each
// asynchronous call writes a request packet, remembers the callback under the packet's message
// number and posts the packet (CRH_MSG_API_REQUEST) from the caller's own agent module to the
// certificate handler's module "1.3.6.1.4.1.7392.11.1.16". The handler answers CRH_MSG_API_REPLY to
// that module; the program hands the reply's data to CertlinkProcessAsyncResponce, which calls
// the callback on the calling thread.
//
// Results: 0 for success, or the certificate interface's codes of the agent message catalog
// (CERTLINK_E_CM 0x84090001, CERTLINK_E_CM_SEVERE 0xC4090001, CERTLINK_E_FAILED 0x84090005,
// CERTLINK_E_POST 0x84090010, CERTLINK_E_READ_FILE 0x84090011, CERTLINK_E_NO_PUBLIC_KEY 0x84090012,
// CERTLINK_E_PUBLIC_KEY 0x84090013), or an agentlib status when a request's message data cannot be
// set. A failed call changes nothing and calls no callback.
//
// Ownership: every handle is released by its Free function; certificates of a result list belong
// to the list. Texts and buffers the library hands out (through `char**` and `unsigned char**`
// outputs, callbacks' report texts) are released with CertlinkStringFree. The bytes of a key blob
// belong to the blob: they come from malloc (the library's allocator) and are wiped and freed with
// the blob.
//
// Replies: a reply is taken only for a message number this process has pending, and only when it
// answers the kind of request that was made under that number; message numbers start at a random
// value per process. Anything else gives CERTLINK_E_FAILED, calls nothing and leaves the pending
// request as it was.
//
// Thread-safety: every function may be called from any thread; a handle by one thread at a time.
// Callbacks run on the thread that calls CertlinkProcessAsyncResponce, without any lock of the
// library held, so a callback may make new requests.
//
// The library exports exactly the 55 functions below (the platform's one C calling convention).
#ifndef CERT_CLIENT_CERTLINK_H_
#define CERT_CLIENT_CERTLINK_H_

#include <stdint.h>

#include "suite/lib/agentlib/agentlib.h"

#ifdef __cplusplus
#include "broker/agentmsg/agentmsg.h"
#else
#define CERTLINK_E_CM 0x84090001u
#define CERTLINK_E_CM_SEVERE 0xC4090001u
#define CERTLINK_E_FAILED 0x84090005u
#define CERTLINK_E_POST 0x84090010u
#define CERTLINK_E_READ_FILE 0x84090011u
#define CERTLINK_E_NO_PUBLIC_KEY 0x84090012u
#define CERTLINK_E_PUBLIC_KEY 0x84090013u
#endif

#if defined(__GNUC__)
#define CERTLINK_API __attribute__((visibility("default")))
#else
#define CERTLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CERTLINK_RESULT;

typedef struct CertlinkCertificate* CERTLINK_CERT;  // a certificate, empty until set
typedef struct CertlinkCrl* CERTLINK_CRL;           // a revocation list, empty until set
typedef struct CertlinkCertList* CERTLINK_CERT_LIST;  // a search's result list with its cursor
typedef struct CertlinkSearch* CERTLINK_SEARCH;       // search constraints
typedef struct CertlinkKeyList* CERTLINK_KEY_LIST;    // search keys not yet attached
typedef struct CertlinkValidity* CERTLINK_VALIDITY;   // a validity window

// A key blob: a public key in certkit's public-key blob form (DER SubjectPublicKeyInfo), or, for
// CertlinkCertRequestAsync, a private key in certkit's private-key blob form (PKCS#8). Natural C
// layout: `data` at offset 0, `length` at offset 8, 16 bytes in all. Both 0 when empty.
typedef struct CertlinkKeyBlob {
  unsigned char* data;
  uint32_t length;
} CERTLINK_KEY_BLOB;

// Callbacks. `status` is 0 or the certificate handler's result code.
typedef void (*CERTLINK_STATUS_CALLBACK)(void* context, CERTLINK_RESULT status);
// The list belongs to the callee, who frees it with CertlinkCertListFree; null when the reply's
// search result does not decode.
typedef void (*CERTLINK_SEARCH_CALLBACK)(void* context, CERTLINK_RESULT status,
                                         CERTLINK_CERT_LIST list);
// `names[i]` holds `lengths[i]` bytes (and a NUL after them); the library frees names and arrays
// when the callback returns. With a status other than 0: (null, null, 0).
typedef void (*CERTLINK_CA_NAMES_CALLBACK)(void* context, CERTLINK_RESULT status, char** names,
                                           uint32_t* lengths, uint32_t count);
// The HTML status report, `length` bytes (and a NUL after them), freed by the callee with
// CertlinkStringFree.
typedef void (*CERTLINK_REPORT_CALLBACK)(void* context, CERTLINK_RESULT status, char* report,
                                         uint32_t length);

// ---- Result lists ---------------------------------------------------------------------------------
// 1 when the list holds no certificate (or is null), else 0.
CERTLINK_API uint32_t CertlinkCertListIsEmpty(CERTLINK_CERT_LIST list);
// Move the cursor to the first or last certificate and give it (null when empty).
CERTLINK_API CERTLINK_CERT CertlinkCertListFirst(CERTLINK_CERT_LIST list);
CERTLINK_API CERTLINK_CERT CertlinkCertListLast(CERTLINK_CERT_LIST list);
// Move the cursor one step and give the certificate there (null past either end; one step back
// from past the end gives the last again).
CERTLINK_API CERTLINK_CERT CertlinkCertListNext(CERTLINK_CERT_LIST list);
CERTLINK_API CERTLINK_CERT CertlinkCertListPrev(CERTLINK_CERT_LIST list);
// The certificate at the cursor (at first the first one); null past either end.
CERTLINK_API CERTLINK_CERT CertlinkCertListCurrent(CERTLINK_CERT_LIST list);
// Sets *reason to the search's reason number (0 to 16). When the search state has a text, gives a
// copy through *text (freed with CertlinkStringFree) and returns it; otherwise returns null and
// leaves *text as it was.
CERTLINK_API char* CertlinkGetSearchState(CERTLINK_CERT_LIST list, uint32_t* reason, char** text);
// Frees the list with its certificates and state. 0.
CERTLINK_API CERTLINK_RESULT CertlinkCertListFree(CERTLINK_CERT_LIST list);

// ---- Search constraints and keys ------------------------------------------------------------------
// New constraints: no times, no keys, path length -1 (no limit), key usage 0, key type 0, rule 0,
// group mode off.
CERTLINK_API CERTLINK_SEARCH CertlinkSearchAllocate(void);
// Frees the constraints with their attached keys. 0.
CERTLINK_API CERTLINK_RESULT CertlinkSearchFree(CERTLINK_SEARCH search);
// Sets the validity start and end, in seconds since 1970 UTC. 0.
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetUnixTime(int64_t notBefore, int64_t notAfter,
                                                       CERTLINK_SEARCH search);
// Moves the list's keys to the constraints (the list stays the caller's, empty). CERTLINK_E_FAILED
// when keys were attached before.
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetKeys(CERTLINK_KEY_LIST keys, CERTLINK_SEARCH search);
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetKeyType(uint32_t keyType, CERTLINK_SEARCH search);
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetKeyUsage(uint32_t keyUsage, CERTLINK_SEARCH search);
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetPathLength(int32_t pathLength,
                                                         CERTLINK_SEARCH search);
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetRule(uint32_t rule, CERTLINK_SEARCH search);
// Group mode on: the search returns every matching certificate instead of the first.
CERTLINK_API CERTLINK_RESULT CertlinkSearchSetGroupModeOn(CERTLINK_SEARCH search);

// An empty key list. New keys go to the front.
CERTLINK_API CERTLINK_KEY_LIST CertlinkSearchKeyAllocate(void);
// Frees the list with the keys it still holds (keys attached to constraints are theirs). 0.
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeyFree(CERTLINK_KEY_LIST keys);
// A distinguished name from its text form (RFC 4514, certkit's reader), added in DER (kind 3).
// `length` is not used: the text ends at its NUL.
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetDN(const char* text, uint32_t length,
                                                    CERTLINK_KEY_LIST keys);
// A DER name, decoded and added as its DER re-encoding (kind 3).
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetDNDer(const unsigned char* der, uint32_t length,
                                                       CERTLINK_KEY_LIST keys);
// A copy of `length` bytes (0: up to the first NUL) as a DNS name (kind 5), e-mail address (10),
// URI (6), object identifier (12) or IP address (4).
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetDNS(const void* bytes, uint32_t length,
                                                     CERTLINK_KEY_LIST keys);
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetEmail(const void* bytes, uint32_t length,
                                                       CERTLINK_KEY_LIST keys);
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetURI(const void* bytes, uint32_t length,
                                                     CERTLINK_KEY_LIST keys);
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetOID(const void* bytes, uint32_t length,
                                                     CERTLINK_KEY_LIST keys);
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetIP(const void* bytes, uint32_t length,
                                                    CERTLINK_KEY_LIST keys);
// Imports the public-key blob (CERTLINK_E_PUBLIC_KEY when it does not import) and adds the
// 20-byte public-key hash (kind 13).
CERTLINK_API CERTLINK_RESULT CertlinkSearchKeySetPublicKey(const CERTLINK_KEY_BLOB* blob,
                                                           CERTLINK_KEY_LIST keys);

// A validity window with both times unset (no function sets them; it travels as two empty
// times). 0 from Free.
CERTLINK_API CERTLINK_VALIDITY CertlinkValidityAllocate(void);
CERTLINK_API CERTLINK_RESULT CertlinkValidityFree(CERTLINK_VALIDITY validity);

// ---- Certificates, CRLs, keys, files --------------------------------------------------------------
CERTLINK_API CERTLINK_CERT CertlinkCertAllocate(void);
CERTLINK_API CERTLINK_RESULT CertlinkCertFree(CERTLINK_CERT cert);
// Decodes exactly `length` bytes of DER into the certificate (replacing what it held).
// CERTLINK_E_FAILED when they are not a certificate.
CERTLINK_API CERTLINK_RESULT CertlinkCertSetBer(const unsigned char* der, uint32_t length,
                                                CERTLINK_CERT cert);
// The certificate's DER as the object holds it (not a copy: valid while the object is unchanged).
// The getters give CERTLINK_E_FAILED for an empty certificate.
CERTLINK_API CERTLINK_RESULT CertlinkCertGetBer(CERTLINK_CERT cert, const unsigned char** der,
                                                uint32_t* length);
// The subject name as text (certkit's RFC 4514 writer), freed with CertlinkStringFree.
CERTLINK_API CERTLINK_RESULT CertlinkCertGetSubjectDN(CERTLINK_CERT cert, char** text);
// The subject name in DER (a copy, freed with CertlinkStringFree).
CERTLINK_API CERTLINK_RESULT CertlinkCertGetSubjectDNDer(CERTLINK_CERT cert, unsigned char** der,
                                                         uint32_t* length);
// The serial number as decimal text, freed with CertlinkStringFree.
CERTLINK_API CERTLINK_RESULT CertlinkCertGetSerialNumber(CERTLINK_CERT cert, char** text);
// Exports the certificate's public key into `blob`, freeing the blob's old bytes first.
// CERTLINK_E_NO_PUBLIC_KEY without a key; CERTLINK_E_PUBLIC_KEY when it cannot be exported.
CERTLINK_API CERTLINK_RESULT CertlinkCertGetPublicKey(CERTLINK_CERT cert, CERTLINK_KEY_BLOB* blob);

CERTLINK_API CERTLINK_CRL CertlinkCrlAllocate(void);
CERTLINK_API CERTLINK_RESULT CertlinkCrlFree(CERTLINK_CRL crl);
// Decodes exactly `length` bytes of DER into the CRL. CERTLINK_E_FAILED when they are not a CRL.
CERTLINK_API CERTLINK_RESULT CertlinkCrlSetBer(const unsigned char* der, uint32_t length,
                                               CERTLINK_CRL crl);
// Reads the file (a Windows path of the machine) as PEM or base64 (CERTLINK_E_READ_FILE when it
// cannot be read or is neither), then sets the CRL from it.
CERTLINK_API CERTLINK_RESULT CertlinkCrlReadFromFile(const char* path, CERTLINK_CRL crl);

// An empty key blob (both fields 0).
CERTLINK_API CERTLINK_KEY_BLOB* CertlinkPublicKeyAllocate(void);
// Wipes and frees the blob's bytes and the blob. 0.
CERTLINK_API CERTLINK_RESULT CertlinkPublicKeyFree(CERTLINK_KEY_BLOB* blob);
// Reads the whole file (a Windows path of the machine): raw when `pem` is 0, else decoded from
// PEM or base64. The data (freed with CertlinkStringFree) has a NUL after its `length` bytes.
// CERTLINK_E_READ_FILE on failure.
CERTLINK_API CERTLINK_RESULT CertlinkReadFile(const char* path, uint32_t pem,
                                              unsigned char** data, uint32_t* length);
// Frees what the library handed out (null is accepted). 0.
CERTLINK_API CERTLINK_RESULT CertlinkStringFree(void* pointer);
// Does nothing: the probe programs call to see that the library is there. 0.
CERTLINK_API CERTLINK_RESULT CertlinkDelayLoadInitialize(void);

// ---- Asynchronous requests ------------------------------------------------------------------------
// `session` is the calling program's registered agent module. 0 means the callback will be called
// once, when CertlinkProcessAsyncResponce takes the reply; CERTLINK_E_POST when the request cannot
// be posted (no certificate handler registered within 2000 ms, among others); CERTLINK_E_FAILED for
// a missing handle or callback.

// Adds the certificate to the handler's store. `keep` nonzero locks the entry in the store (kept
// without time limit); it grants no trust: the handler decides trust itself.
CERTLINK_API CERTLINK_RESULT CertlinkCertAddAsync(CERTLINK_CERT cert,
                                                  CERTLINK_STATUS_CALLBACK callback,
                                                  void* context, uint32_t keep,
                                                  MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkCrlAddAsync(CERTLINK_CRL crl,
                                                 CERTLINK_STATUS_CALLBACK callback, void* context,
                                                 MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkSearchAsync(CERTLINK_SEARCH search,
                                                 CERTLINK_VALIDITY validity,
                                                 CERTLINK_SEARCH_CALLBACK callback, void* context,
                                                 MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkSearchPathAsync(CERTLINK_SEARCH caSearch,
                                                     CERTLINK_SEARCH endEntitySearch,
                                                     CERTLINK_VALIDITY validity,
                                                     CERTLINK_SEARCH_CALLBACK callback,
                                                     void* context, MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkCaNamesAsync(CERTLINK_CA_NAMES_CALLBACK callback,
                                                  void* context, MVMA_MODULE session);
// Enrols: `key` is the private-key blob, `identities` the IP address, DNS name, e-mail address and
// subject name (a null text is sent empty: absent), `scheme` the signature scheme (null or empty:
// the default).
CERTLINK_API CERTLINK_RESULT CertlinkCertRequestAsync(const CERTLINK_KEY_BLOB* key,
                                                      const char* const identities[4],
                                                      const char* scheme,
                                                      CERTLINK_STATUS_CALLBACK callback,
                                                      void* context, MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkCertRequestRemoveAsync(const char* const identities[4],
                                                            CERTLINK_STATUS_CALLBACK callback,
                                                            void* context, MVMA_MODULE session);
CERTLINK_API CERTLINK_RESULT CertlinkStatusAsync(CERTLINK_REPORT_CALLBACK callback, void* context,
                                                 MVMA_MODULE session);

// Takes the data of one CRH_MSG_API_REPLY: calls the pending request's callback and gives 0 after
// it returned. CERTLINK_E_FAILED, calling nothing, for data that is not a packet, a message number
// that is not pending, or a reply of another request type than the pending one (which stays
// pending).
CERTLINK_API CERTLINK_RESULT CertlinkProcessAsyncResponce(const void* data, uint32_t length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // CERT_CLIENT_CERTLINK_H_
