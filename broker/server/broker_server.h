// The broker's RPC server: the managers of the six procedures of the broker interface, the stubs
// that put them behind local RPC with the module handle as a context handle, and
// BrokerServerMain, which serves until the controller stops the broker.
#ifndef BROKER_SERVER_BROKER_SERVER_H_
#define BROKER_SERVER_BROKER_SERVER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "broker/core/broker_control_module.h"
#include "broker/core/broker_core.h"
#include "broker/wire/broker_interface.h"
#include "platform/lrpc/lrpc.h"

namespace broker {

// ---- Managers ----------------------------------------------------------------------------------
// One function per procedure, with the procedure's arguments. Array pointers may be null where a
// direct caller passes null; the stubs never pass null for an [in] array, not even an empty one.
// Out-of-memory is answered with AGENT_E_NO_MEMORY. Thread-safe: all state is in the core.

// `callerPrivileged`: the caller runs as the local system account or an administrator, as the
// kernel reported it. Identifiers of the suite's own modules ("1.3.6.1.4.1.7392.11.1" and below,
// the controller's among them) are refused from other callers with AGENT_E_INVALID_ARG.
// Only identifiers in canonical dotted form are registered (agentmsg::IsCanonicalOid: digits and
// single dots, no empty arc, no leading zero, no blank or sign, arcs of 32 bits, at most 128
// arcs); any other is refused with AGENT_E_INVALID_ARG, from every caller. So one identifier has
// one spelling, and every module may decide who sent a message by comparing the sender's bytes
// as delivered: no alias such as "1.3.6.1.4.1.7392.11.01.15" can stand beside
// "1.3.6.1.4.1.7392.11.1.15".
StatusCode BrokerRegisterModule(BrokerCore& core, bool callerPrivileged, std::int32_t oidSize,
                                const char* oid, ModuleHandle* module);

// Unregisters *module and sets it to the invalid handle whatever the result.
StatusCode BrokerUnregisterModule(BrokerCore& core, ModuleHandle* module);

// `callerUid`: the user of the calling process as the kernel reported it (0 for the broker's own
// modules); the message takes its place in the recipient's mailbox from that user's share, and a
// user past its share gets AGENT_E_QUEUE_FULL (see module_mailbox.h).
StatusCode BrokerSendMessage(BrokerCore& core, ModuleHandle module, std::int32_t oidSize,
                             const char* recipientOid, std::int32_t dataSize,
                             const std::uint8_t* data, std::int32_t* responseSize,
                             std::vector<std::uint8_t>* response, MessageId messageId,
                             std::int32_t timeoutMs, StatusCode* responseStatus,
                             std::uint32_t callerUid = 0);

StatusCode BrokerPostMessage(BrokerCore& core, ModuleHandle module, std::int32_t oidSize,
                             const char* recipientOid, std::int32_t dataSize,
                             const std::uint8_t* data, MessageId messageId,
                             std::int32_t timeoutMs, std::uint32_t callerUid = 0);

StatusCode BrokerReplyMessage(BrokerCore& core, ModuleHandle module, std::int32_t dataSize,
                              const std::uint8_t* data, DeliveryNumber deliveryNumber,
                              StatusCode status);

// True when the peer may register the suite's own identifiers: uid 0 or an administrator.
bool CallerIsPrivileged(const platform::lrpc::PeerCredentials& caller);

// The interface with its stubs over `core`. A module handle travels as a context handle of the
// caller's association: a number made by another connection or process is refused by the runtime
// (RPC_X_SS_CONTEXT_MISMATCH), and the registration is unregistered when its client goes away.
// The procedures that carry messages (send, post, get, reply and the pump's round) also have
// inline forms that run on the RPC server's I/O thread and never wait: a send or get that must
// wait is left open in the mailbox without a thread and answered by the thread that settles it
// (the one that hands over the message or stores the reply, the closing of the mailbox, or the
// broker's timer at the time limit); a get whose client goes away is withdrawn, and messages
// handed to one as its client went away go back to the front of the queue. A message for a
// recipient that has not registered yet goes to the ordinary procedure, which waits for it on a
// call thread. The answers are those of the managers above.
// The gets have only that form: a get (rpc::kOpGetMessage) takes the next message; a pump's round
// (rpc::kOpReplyAndGetMessages) stores its reply first when hasReply is not 0 (replyResult as
// BrokerReplyMessage answers), gets, and once that succeeded takes without waiting the messages
// queued behind the first, in queue order, up to maxMessages (clamped to
// 1..rpc::kMaxMessagesPerGet) and rpc::kGetBatchBytes of data, ending after a message that needs a
// reply. Its result is the first get's; a later take that fails only ends the batch.
platform::lrpc::InterfaceSpec BrokerInterfaceSpec(BrokerCore& core);

// Who may call the endpoint. On Windows NT: the local system account and the administrators with
// every right, every authenticated local user the right to call (the broker's clients include
// programs of ordinary users). On Windows 9x there is no descriptor: everyone.
platform::lrpc::EndpointAccess BrokerEndpointAccess(bool windowsNt);

// ---- The server --------------------------------------------------------------------------------
// The broker's core, its control module and its RPC server, for one run. Not copyable.
//
// Bounded resources: no local user can starve, freeze or crash the broker. Per connection and per
// user (SO_PEERCRED) the RPC server bounds the bytes of requests in flight, connections, calls
// running and module registrations (kMaxRegistrationsPerUser; one past it is answered
// AGENT_E_NO_MEMORY and not made; each registration's identifier, at most
// agentmsg::kMaxCanonicalOidBytes long, also counts against its user's broker-wide byte share,
// and one that does not fit is answered AGENT_E_NO_MEMORY), closes connections that do not bind within 5 s, and turns
// running out of memory into a failed call or a dropped connection (lrpc.h). Each mailbox bounds
// the messages and bytes every sending user has queued, in it and over the whole broker
// (module_mailbox.h). Root and the system's own modules have shares of their own.
class BrokerServer {
 public:
  // Limits of the RPC server.
  static constexpr unsigned kMinCallThreads = 20;
  static constexpr unsigned kMaxCalls = 1000;
  // Module registrations one user other than root may hold at once.
  static constexpr unsigned kMaxRegistrationsPerUser = 64;

  BrokerServer() = default;
  BrokerServer(const BrokerServer&) = delete;
  BrokerServer& operator=(const BrokerServer&) = delete;

  // Starts the control module, claims the endpoint, registers the interface and serves until the
  // broker shuts down (the controller's stop); then stops the control module. Returns RPC_S_OK,
  // or the status of the first failing set-up step (RPC_S_DUPLICATE_ENDPOINT when another broker
  // holds the endpoint). Call once.
  platform::lrpc::RpcStatus Run();

  // Called by Run once the server listens, before it waits for the end. Call before Run.
  void SetListeningHook(std::function<void()> hook) { listening_ = std::move(hook); }

  // Asks for the stop the controller's STOP command makes; returns at once. Thread-safe.
  void RequestStop();

  BrokerCore& core() { return core_; }

 private:
  BrokerCore core_;
  BrokerControlModule control_{core_};
  platform::lrpc::Server server_{ServerLimits()};
  std::function<void()> listening_;

  static platform::lrpc::ServerOptions ServerLimits() {
    platform::lrpc::ServerOptions options;
    options.max_contexts_per_user = kMaxRegistrationsPerUser;
    return options;
  }
};

// Loads the exception hook, then runs a BrokerServer to its end. Returns its RPC status.
platform::lrpc::RpcStatus BrokerServerMain();

// Stops the server that BrokerServerMain runs as the controller's stop command does (the control
// module unregisters, the core shuts down, the server stops listening). A request made before
// that server listens takes effect once it does. Thread-safe; returns at once.
void RequestBrokerStop();

}  // namespace broker

#endif  // BROKER_SERVER_BROKER_SERVER_H_
