// oidhandle: identifier handles holding dotted object-identifier text, for the programs that name
// broker modules and need nothing else of policylib.
//
// The functions have the names and signatures of policylib's identifier functions, so agentlib
// and its callers work with either library: a program links policylib or this library, never both
// (they define the same functions). Every function answers 0 for success and a negative number for
// a failure. A handle may be used by one thread at a time; different handles are independent.
#ifndef SUITE_OIDHANDLE_OIDHANDLE_H_
#define SUITE_OIDHANDLE_OIDHANDLE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmpObject* QMPHANDLE;

#define OIDHANDLE_OK 0
#define OIDHANDLE_E_INVALID_ARG (-1)       // null pointer, or not a live handle
#define OIDHANDLE_E_BUFFER_TOO_SMALL (-2)  // the text and its NUL do not fit the buffer
#define OIDHANDLE_E_NO_MEMORY (-4)
#define OIDHANDLE_E_BAD_OID (-5)           // not dotted decimal arcs ("*" allowed as an arc)

// A new handle holding `dotted` ("1.3.6.1.4.1.7392.11.1.15"). *handle is null on failure.
int32_t QmpCreatePolicyOID(const char* dotted, QMPHANDLE* handle);
// Replaces the identifier; unchanged on failure.
int32_t QmpSetOID(QMPHANDLE handle, const char* dotted);
// The dotted text and its NUL into `buffer` (`size` bytes). OIDHANDLE_E_BUFFER_TOO_SMALL when it
// does not fit; the buffer then holds an empty text when size > 0.
int32_t QmpGetOID(QMPHANDLE handle, char* buffer, uint32_t size);
// Releases a handle. Null is accepted.
int32_t QmpClose(QMPHANDLE handle);

#ifdef __cplusplus
}
#endif

#endif  // SUITE_OIDHANDLE_OIDHANDLE_H_
