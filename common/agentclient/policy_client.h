// The policy client: reading, writing and following policy through the policy manager module
// "1.3.6.1.4.1.7392.11.1.15", one synchronous request per call, and walking the change lists the
// policy manager posts.
//
// Results (int32_t): 0 success; the negative results below or those of policylib (QMP_E_*) and of
// the policy store; or, when the send failed or the policy manager answered with a status other
// than AGENT_S_OK, that StatusCode (a negative number when read as int32_t). Callers treat
// anything but 0 as failure, and PolicyGetString's -2 as a value that did not fit.
//
// Every function may be called from any thread; each call has its own message. Every message,
// package and variable made inside a call is released before it returns, except a variable or
// message handed to the caller.
#ifndef COMMON_AGENTCLIENT_POLICY_CLIENT_H_
#define COMMON_AGENTCLIENT_POLICY_CLIENT_H_

#include <cstdint>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"

inline constexpr int32_t kPolicyRequestTimeout = 15000;  // ms

inline constexpr int32_t POLICY_E_NOT_INITIALIZED = -11;
inline constexpr int32_t POLICY_E_MANAGER_ID = -509;    // manager's identifier handle not made
inline constexpr int32_t POLICY_E_REPLY_SIZE = -503;    // reply of an unexpected size, or empty
inline constexpr int32_t POLICY_E_SHORT = -9;           // reply under 4 bytes; no further entry
inline constexpr int32_t POLICY_E_NOT_CHANGE = -8;      // not a change notice of the manager
inline constexpr int32_t POLICY_E_NO_MEMORY = -4;
inline constexpr int32_t POLICY_E_BUFFER_TOO_SMALL = -2;

// Sets the library's initialised flag. Always 0.
int32_t PolicyClientInit(void* ignored);

// Sends `messageId` with `size` bytes of `data` to the policy manager (15000 ms). Only the exact
// status AGENT_S_OK is success: the message then goes to *message (the caller reads the reply and
// deletes it) or, when message is null, is deleted. Any other status is the result.
int32_t PolicySendRequest(MVMA_MODULE agent, uint32_t messageId, const void* data, uint32_t size,
                          MVMA_MESSAGE* message);

// Fills `variable` with the value of its identifier.
int32_t PolicyGetPackage(MVMA_MODULE agent, QMPHANDLE variable);
// A new variable filled with the value of `oid` (the caller closes it); *variable is null on
// failure.
int32_t PolicyGetVariable(MVMA_MODULE agent, const char* oid, QMPHANDLE* variable);
// The text of `oid` into buffer (size in characters). -2 when the value does not fit. On any
// other failure the default (bounded by size, cut with a NUL in the last place) is copied and the
// result is -2 when it was cut, else the failure. REQUIRES: size > 0.
int32_t PolicyGetString(MVMA_MODULE agent, const char* oid, char* buffer, uint32_t size,
                        const char* defaultText);
// The same in UTF-16.
int32_t PolicyGetStringW(MVMA_MODULE agent, const char* oid, uint16_t* buffer, uint32_t size,
                         const uint16_t* defaultText);
// The number of `oid`. When the value cannot be fetched *value is left as it was; when it cannot
// be read as a number *value becomes the default. Either failure is the result.
int32_t PolicyGetInt(MVMA_MODULE agent, const char* oid, int32_t* value, int32_t defaultValue);

// Writes the variable (identifier and value). A reply of 4 bytes gives the manager's result;
// any other size -503.
int32_t PolicySetPackage(MVMA_MODULE agent, QMPHANDLE variable);
// Sets the variable's identifier to `oid` and writes it; closes the variable in every case.
int32_t PolicySetVariable(MVMA_MODULE agent, QMPHANDLE variable, const char* oid);
int32_t PolicySetString(MVMA_MODULE agent, const char* oid, const char* text);
int32_t PolicySetCounter(MVMA_MODULE agent, const char* oid, uint32_t value);
// Writes `count` variables together. *index is -1, or on a refusal the index of the variable the
// manager refused. A reply of 8 bytes gives result and index; any other size -503.
int32_t PolicySetGroupPackage(MVMA_MODULE agent, const QMPHANDLE* variables, uint32_t count,
                              int32_t* index);
// Asks the manager to import the policy file at `path` (expanded to a full path of at most 260
// characters; -2 when longer). A path that is neither a drive-letter path ("C:\...") nor a UNC
// path ("\\server\share\...") is an invalid argument (QMP_E_INVALID_ARG) and is not sent.
int32_t PolicyImportFile(MVMA_MODULE agent, const char* path);
// The policy block (selector 48): *needed receives its size. With a buffer smaller than that,
// -2; without a buffer, 0 and only the size. An empty block gives -503.
int32_t PolicyGetBlock(MVMA_MODULE agent, void* buffer, uint32_t size, uint32_t* needed);
// Follows changes of the variable's identifier, or of a subtree given as "<oid>.*".
int32_t PolicySubscribe(MVMA_MODULE agent, QMPHANDLE variable);
int32_t PolicyUnsubscribe(MVMA_MODULE agent);

// Walks the identifiers of a POLICY_MSG_CHANGED notice. The cursor reads the message's own data:
// the message must outlive it.
struct PolicyChangeCursor {
  MVMA_MESSAGE message;
  uint32_t count;     // entries the notice announces
  uint32_t sequence;  // the notice's sequence number
  const uint8_t* next;
  const uint8_t* end;  // end of the notice's data
  uint32_t taken;      // entries walked so far
};

// -11 before PolicyClientInit; -8 for another message identifier or a notice whose sender is not
// the policy manager (the broker names the sender; anyone may post this identifier; the sender's
// bytes as delivered must be exactly "1.3.6.1.4.1.7392.11.1.15"); -9 for data shorter than the
// 6-byte head. Otherwise fills the cursor and gives 0.
int32_t PolicyChangeBegin(MVMA_MESSAGE message, PolicyChangeCursor* cursor);
// Sets `oid` to the next entry's identifier and moves past it. -9 once `count` entries were
// walked, or when the next entry does not lie wholly inside the data or claims more than 128 arcs
// (the walk then stays there); otherwise PakSetOidFromPackedData's result.
int32_t PolicyChangeNextOID(PolicyChangeCursor* cursor, QMPHANDLE oid);

#endif  // COMMON_AGENTCLIENT_POLICY_CLIENT_H_
