// agentlib: the agent messaging library through which every module reaches the message broker.
//
// A program initialises the library, registers a module under its object identifier, sends and
// posts messages to other modules and serves its own mailbox with a message pump. Every function
// answers a 32-bit StatusCode unless stated: success is any value below 0x40000000 (AGENT_S_OK is
// 0x04000000); failures are the broker's codes of the agent family (0x84000001 and up).
//
// Module identifiers are passed as identifier handles (QMPHANDLE) of policylib; agentlib reads and
// sets them only with QmpGetOID and QmpSetOID.
//
// Handles: a module handle stands for one registration, bound to this process's connection to the
// broker (another process cannot use it). Module and pump handles are checked on every call: a
// handle that is not live gives AGENT_E_INVALID_ARG. A message handle belongs to its creator (or,
// inside a pump callback, to the pump) and may be used by one thread at a time.
//
// Thread-safety: every function may be called from any thread; several threads may send through
// one module while one or more pumps serve it.
//
// Broker unreachable: a call that cannot reach the broker answers AGENT_E_STOPPING (no broker, or
// it stopped), AGENT_E_NO_MEMORY (resources) or AGENT_E_FAILED (any other transport failure).
//
// Senders: the broker stamps every message with its sender's registration and registers only
// identifiers in canonical dotted form. A module that decides on a sender (who may change
// something, whose notice counts) compares the sender's bytes as delivered
// (MVMAGetSenderBuffer) with the identifier it trusts, never a form rewritten by a parser.
//
// The library is a shared library ("libagentlib.so") that exports exactly the functions below;
// every module, plug-in and program of a process uses its one copy. Its identifier handles are
// the process's policylib's.
#ifndef SUITE_LIB_AGENTLIB_AGENTLIB_H_
#define SUITE_LIB_AGENTLIB_AGENTLIB_H_

#include <stdint.h>

#if defined(__GNUC__)
#define MVMA_API __attribute__((visibility("default")))
#else
#define MVMA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmpObject* QMPHANDLE;

typedef uint32_t MVMA_STATUS;
typedef struct MvmaModule* MVMA_MODULE;
typedef struct MvmaPump* MVMA_PUMP;
typedef struct MvmaMessage* MVMA_MESSAGE;

// Called by MVMARunMessagePump for every message taken from the module's mailbox: `pump` is the
// pump that runs it. The returned status, and the response data the handler set on the message,
// go back to the sender of a sent message; for a posted message they are dropped. The handler
// must not delete the message.
typedef MVMA_STATUS (*MVMA_MESSAGE_CALLBACK)(void* pump, MVMA_MESSAGE message, void* context);

// ---- Library ------------------------------------------------------------------------------------
// Initialises the library (callers pass 256 and 0; the values are not used). Calls nest: every
// successful MVMAInitialize is matched by one MVMAUninitialize. AGENT_S_OK, or AGENT_E_FAILED when
// the broker binding cannot be made.
MVMA_API MVMA_STATUS MVMAInitialize(uint32_t maxModules, uint32_t flags);
// AGENT_S_OK; AGENT_E_WRONG_STATE without a matching MVMAInitialize. After the last one no module
// can register; modules still registered keep their connection until MVMAUnregisterModule (or
// the end of the process, when the broker unregisters them).
MVMA_API MVMA_STATUS MVMAUninitialize(void);
// Nothing to prepare on this platform; AGENT_S_OK.
MVMA_API MVMA_STATUS MVMADelayLoadInitialize(void);

// ---- Modules ------------------------------------------------------------------------------------
// Registers the module named by `oid` (the handle's dotted text as policylib writes it) and gives
// its handle in *module (null on failure). AGENT_E_WRONG_STATE before MVMAInitialize;
// AGENT_E_INVALID_ARG for null arguments, a handle without a readable identifier, an identifier
// the broker does not take (not in canonical dotted form), or an identifier of the suite's own
// modules ("1.3.6.1.4.1.7392.11.1" and below) from a process that is neither root nor an
// administrator;
// the broker's register results otherwise (AGENT_E_ALREADY_REGISTERED, AGENT_E_STOPPING, ...).
MVMA_API MVMA_STATUS MVMARegisterModule(MVMA_MODULE* module, QMPHANDLE oid);
// Unregisters and releases the module and its pumps; the handle is dead afterwards, whatever the
// broker answered. REQUIRES: no pump of the module is running (stop them first).
MVMA_API MVMA_STATUS MVMAUnregisterModule(MVMA_MODULE module);

// ---- Message pump -------------------------------------------------------------------------------
// Makes a pump for the module in *pump. A module may have several pumps; each takes messages from
// the same mailbox. The pump lives until the module is unregistered.
MVMA_API MVMA_STATUS MVMAInitMessagePump(MVMA_MODULE module, MVMA_PUMP* pump);
// Blocks the calling thread, calling `callback` for every message of the module's mailbox and
// replying to sent messages, until MVMAStopMessagePump is called from another thread (or from the
// callback), or the module is unregistered here: then AGENT_S_OK. Ends early only when the
// module's mailbox is gone: AGENT_E_NOT_FOUND or AGENT_E_STOPPING (unregistered by the agent
// controller, the broker stopped or cannot be reached) or AGENT_E_INVALID_ARG (the broker no
// longer knows the registration, as after a restart of the broker). Every other failure of a get
// passes: the pump tries again after a short pause (longer after AGENT_E_NO_MEMORY), so a get that
// raced its sender's timeout does not end it. A pump stopped before it runs returns at once. One
// thread at a time per pump.
MVMA_API MVMA_STATUS MVMARunMessagePump(MVMA_PUMP pump, MVMA_MESSAGE_CALLBACK callback, void* context);
// Asks the pump to end after the message it is handling; returns at once.
MVMA_API MVMA_STATUS MVMAStopMessagePump(MVMA_PUMP pump);

// ---- Messages -----------------------------------------------------------------------------------
// A new message with `messageId` and no data; null when none can be made.
MVMA_API MVMA_MESSAGE MVMACreateMessage(uint32_t messageId);
// Releases a message (null is accepted). AGENT_S_OK.
MVMA_API MVMA_STATUS MVMADeleteMessage(MVMA_MESSAGE message);

// Copy `length` bytes into the message's data or its response data (length 0: none).
// AGENT_E_INVALID_ARG for a null message, or null bytes with a nonzero length; AGENT_E_NO_MEMORY.
MVMA_API MVMA_STATUS MVMASetMessageData(MVMA_MESSAGE message, const void* bytes, uint32_t length);
MVMA_API MVMA_STATUS MVMASetResponseData(MVMA_MESSAGE message, const void* bytes, uint32_t length);

// The message identifier; 0 for a null message.
MVMA_API uint32_t MVMAGetMessageID(MVMA_MESSAGE message);
// Lengths of the data and the response data; 0 for a null message.
MVMA_API uint32_t MVMAGetMessageDataSize(MVMA_MESSAGE message);
MVMA_API uint32_t MVMAGetResponseDataSize(MVMA_MESSAGE message);
// Copy at most `size` bytes of the data or response data into `buffer`. AGENT_E_INVALID_ARG for a
// null message, or a null buffer with a nonzero size.
MVMA_API MVMA_STATUS MVMAGetMessageData(MVMA_MESSAGE message, void* buffer, uint32_t size);
MVMA_API MVMA_STATUS MVMAGetResponseData(MVMA_MESSAGE message, void* buffer, uint32_t size);
// The message's own bytes (valid until the data is set again or the message is deleted); null for
// a null message or empty data.
MVMA_API const void* MVMAGetMessageDataBuffer(MVMA_MESSAGE message);
MVMA_API const void* MVMAGetResponseDataBuffer(MVMA_MESSAGE message);
// Sets `oid` to the identifier of the module that sent a received message. AGENT_E_INVALID_ARG
// for null arguments; AGENT_E_FAILED for a message that was not received, or a sender whose bytes
// the handle would not keep as they are (the handle would name another spelling).
MVMA_API MVMA_STATUS MVMAGetSender(MVMA_MESSAGE message, QMPHANDLE oid);
// The identifier of the module that sent a received message, NUL-terminated, exactly as the broker
// delivered it; valid until the message is deleted. Null for a null message or one that was not
// received. Decisions on the sender compare these bytes.
MVMA_API const char* MVMAGetSenderBuffer(MVMA_MESSAGE message);
// The user (uid) of the process that sent a received message, as the broker had it from the
// kernel: what a module keeps for its senders is shared out by user with it, so that no local
// user takes another's part. AGENT_E_INVALID_ARG for a null argument, AGENT_E_FAILED for a
// message that was not received.
MVMA_API MVMA_STATUS MVMAGetSenderUser(MVMA_MESSAGE message, uint32_t* user);
// The recipient's status of the last MVMASendMessage of the message (AGENT_E_FAILED before one
// succeeded).
MVMA_API MVMA_STATUS MVMAGetResponseStatus(MVMA_MESSAGE message);

// ---- Sending ------------------------------------------------------------------------------------
// Sends the message to the module named by `recipient` and waits, at most `timeoutMs` (-1 without
// limit) for the recipient to register, take the message and reply. When the broker delivered it,
// the result is the recipient's status, and the reply data is in the message's response data;
// otherwise the result is the broker's failure (AGENT_E_NOT_FOUND, AGENT_E_TIMEOUT,
// AGENT_E_QUEUE_FULL, ...) and the response data is empty.
MVMA_API MVMA_STATUS MVMASendMessage(MVMA_MODULE module, QMPHANDLE recipient, MVMA_MESSAGE message,
                            int32_t timeoutMs);
// Queues the message for the recipient (waiting at most `timeoutMs` for it to register) and
// returns without waiting for delivery. AGENT_S_OK once queued. A timeout of 0 always gives
// AGENT_E_TIMEOUT.
MVMA_API MVMA_STATUS MVMAPostMessage(MVMA_MODULE module, QMPHANDLE recipient, MVMA_MESSAGE message,
                            int32_t timeoutMs);

#ifdef __cplusplus
}
#endif

#endif  // SUITE_LIB_AGENTLIB_AGENTLIB_H_
