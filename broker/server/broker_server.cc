#include "broker/server/broker_server.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "broker/installroot/install_root.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/security/security.h"
#include "platform/version/version.h"

namespace broker {

using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::ServerCall;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;

namespace {

std::string OidText(std::int32_t size, const char* oid) {
  if (oid == nullptr || size <= 0) return std::string();
  return agentmsg::DecodeOidData(oid, static_cast<std::size_t>(size));
}

}  // namespace

StatusCode BrokerRegisterModule(BrokerCore& core, bool callerPrivileged, std::int32_t oidSize,
                                const char* oid, ModuleHandle* module) {
  if (module == nullptr) return AGENT_E_INVALID_ARG;
  *module = kInvalidModuleHandle;
  try {
    const std::string text = OidText(oidSize, oid);
    // One spelling per identifier: what the broker registers is compared as bytes by every module.
    if (!agentmsg::IsCanonicalOid(text)) return AGENT_E_INVALID_ARG;
    return core.registerModule(text, callerPrivileged, module);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerUnregisterModule(BrokerCore& core, ModuleHandle* module) {
  if (module == nullptr) return AGENT_E_INVALID_ARG;
  const StatusCode result = core.unregisterByHandle(*module);
  *module = kInvalidModuleHandle;
  return result;
}

StatusCode BrokerSendMessage(BrokerCore& core, ModuleHandle module, std::int32_t oidSize,
                             const char* recipientOid, std::int32_t dataSize,
                             const std::uint8_t* data, std::int32_t* responseSize,
                             std::vector<std::uint8_t>* response, MessageId messageId,
                             std::int32_t timeoutMs, StatusCode* responseStatus,
                             std::uint32_t callerUid) {
  if (oidSize == 0 || recipientOid == nullptr || data == nullptr || responseSize == nullptr ||
      response == nullptr) {
    if (responseSize != nullptr) *responseSize = 0;
    if (response != nullptr) response->clear();
    if (responseStatus != nullptr) *responseStatus = AGENT_E_FAILED;
    return AGENT_E_INVALID_ARG;
  }
  *responseSize = 0;
  response->clear();
  if (responseStatus != nullptr) *responseStatus = AGENT_S_OK;
  try {
    MessageRef message;
    StatusCode st = BrokerMessage::Create(messageId, /*synchronous=*/true, dataSize, data,
                                          OidText(oidSize, recipientOid), &message);
    if (!StatusSucceeded(st)) return st == AGENT_E_INVALID_ARG ? st : AGENT_E_NO_MEMORY;
    message->setSenderUid(callerUid);
    st = core.send(module, message, timeoutMs);
    if (!StatusSucceeded(st)) return st;
    StatusCode replied = AGENT_S_OK;
    const StatusCode copied = message->getResponse(response, &replied);
    if (responseStatus != nullptr) *responseStatus = replied;
    if (!StatusSucceeded(copied)) {
      response->clear();
      return AGENT_E_NO_MEMORY;
    }
    *responseSize = static_cast<std::int32_t>(response->size());
    return st;
  } catch (const std::bad_alloc&) {
    *responseSize = 0;
    response->clear();
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerPostMessage(BrokerCore& core, ModuleHandle module, std::int32_t oidSize,
                             const char* recipientOid, std::int32_t dataSize,
                             const std::uint8_t* data, MessageId messageId,
                             std::int32_t timeoutMs, std::uint32_t callerUid) {
  if (oidSize == 0 || recipientOid == nullptr || data == nullptr) return AGENT_E_INVALID_ARG;
  try {
    MessageRef message;
    const StatusCode st = BrokerMessage::Create(messageId, /*synchronous=*/false, dataSize, data,
                                                OidText(oidSize, recipientOid), &message);
    if (!StatusSucceeded(st)) return st == AGENT_E_INVALID_ARG ? st : AGENT_E_NO_MEMORY;
    message->setSenderUid(callerUid);
    return core.post(module, message, timeoutMs);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode BrokerReplyMessage(BrokerCore& core, ModuleHandle module, std::int32_t dataSize,
                              const std::uint8_t* data, DeliveryNumber deliveryNumber,
                              StatusCode status) {
  if (data == nullptr) return AGENT_E_INVALID_ARG;
  try {
    return core.reply(module, deliveryNumber, dataSize, data, status);
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

bool CallerIsPrivileged(const platform::lrpc::PeerCredentials& caller) {
  return caller.uid == 0 || platform::IsAdministrator(caller.uid);
}

// ---- Stubs -------------------------------------------------------------------------------------

namespace {

// What a module context handle stands for.
struct ModuleContext {
  ModuleHandle handle = kInvalidModuleHandle;
  // The registered identifier's bytes in its user's broker-wide share, given back with the
  // registration.
  platform::lrpc::BudgetHold bytes;
};

// What one registration costs its user's share beyond its identifier (mailbox and tables).
constexpr std::uint64_t kRegistrationOverhead = 1024;

RpcStatus LookupModule(ServerCall& call, std::uint64_t number, ModuleHandle* handle) {
  std::shared_ptr<ModuleContext> context;
  const RpcStatus st = call.Lookup(number, rpc::kModuleContextKind, &context);
  if (st != RPC_S_OK) return st;
  *handle = context->handle;
  return RPC_S_OK;
}

const char* AsChars(std::span<const std::uint8_t> bytes) {
  return reinterpret_cast<const char*>(bytes.data());
}

// ---- Inline forms ------------------------------------------------------------------------------
// The procedures that carry messages also run on the RPC server's I/O thread, without waiting
// for anything: a send or a get that must wait leaves its call open (DeferredReply) in the
// mailbox, and the thread that settles the wait (the one that hands over the message, stores the
// reply, closes the mailbox, or the timer's) writes the answer. A message to a recipient that is
// not registered yet goes to the ordinary procedure, which may wait for it on a call thread.
// Every answer is the one the ordinary procedure gives.

// A message made from a send's or post's arguments, as BrokerSendMessage and BrokerPostMessage
// make it. AGENT_S_OK, AGENT_E_INVALID_ARG or AGENT_E_NO_MEMORY.
StatusCode MakeCallerMessage(bool synchronous, std::int32_t oidSize, const char* recipientOid,
                             std::int32_t dataSize, const std::uint8_t* data, MessageId messageId,
                             std::uint32_t callerUid, MessageRef* message) {
  const StatusCode st = BrokerMessage::Create(messageId, synchronous, dataSize, data,
                                              OidText(oidSize, recipientOid), message);
  if (!StatusSucceeded(st)) return st == AGENT_E_INVALID_ARG ? st : AGENT_E_NO_MEMORY;
  (*message)->setSenderUid(callerUid);
  return AGENT_S_OK;
}

// The answers below are written straight from the bytes a message keeps, byte for byte what
// the argument lists' Encode writes (SendOut, GetOut, ReplyAndGetOut): a message's data and its
// reply are copied once on their way out, into the answer, and not first into an argument list.

// Makes room for `more` bytes at the end of `w`, doubling as a vector grows.
void Reserve(Writer& w, std::size_t more) {
  std::vector<std::uint8_t>& bytes = w.mutable_data();
  if (bytes.size() + more > bytes.capacity()) {
    bytes.reserve(std::max(bytes.size() + more, 2 * bytes.capacity()));
  }
}

// The answer (SendOut) of a send that ended with `result`, as BrokerSendMessage gives it.
void WriteSendAnswer(const MessageRef& message, StatusCode result, Writer& w) {
  rpc::SendOut failed;
  failed.responseStatus = AGENT_S_OK;
  failed.result = result;
  if (StatusSucceeded(result)) {
    std::lock_guard<std::recursive_mutex> l(message->mutex());
    const std::vector<std::uint8_t>& response = message->responseLocked();
    const std::size_t mark = w.size();
    try {
      Reserve(w, response.size() + 17);
      w.I32(static_cast<std::int32_t>(response.size()));
      w.OptionalBytes(response.empty() ? nullptr : response.data(), response.size());
      w.U32(message->responseStatusLocked());
      w.U32(result);
      return;
    } catch (const std::bad_alloc&) {
      // As when the reply cannot be copied out: its status, no data, AGENT_E_NO_MEMORY.
      w.mutable_data().resize(mark);
      failed.responseStatus = message->responseStatusLocked();
      failed.result = AGENT_E_NO_MEMORY;
    }
  }
  failed.Encode(w);
}

// Writes a taken message as a GetOut with result AGENT_S_OK and adds what it counts against a
// batch to *bytes. Throws std::bad_alloc, with `w` left as it was, when it cannot be written.
void WriteDelivered(const MessageRef& message, DeliveryNumber number, Writer& w,
                    std::size_t* bytes, bool* needsReply) {
  std::lock_guard<std::recursive_mutex> l(message->mutex());
  const std::string& sender = message->senderOidLocked();
  const std::vector<std::uint8_t>& data = message->data();
  const std::size_t mark = w.size();
  try {
    Reserve(w, sender.size() + data.size() + 39);
    w.I32(static_cast<std::int32_t>(sender.size() + 1));
    w.U8(1);
    w.String(sender);  // the identifier and its NUL
    w.I32(static_cast<std::int32_t>(data.size()));
    w.OptionalBytes(data.empty() ? nullptr : data.data(), data.size());
    w.U32(message->messageId());
    w.I32(number);
    w.I32(message->synchronous() ? 1 : 0);
    w.U32(message->senderUid());
    w.U32(AGENT_S_OK);
  } catch (...) {
    w.mutable_data().resize(mark);
    throw;
  }
  *bytes += data.size() + sender.size() + 1;
  *needsReply = message->synchronous();
}

// A taken message that cannot be handed on: as BrokerCore::copyDelivered, its sender (of a sent
// message) is released rather than left waiting for a reply that cannot come.
void ReleaseUndelivered(BrokerCore& core, ModuleHandle module, const MessageRef& message,
                        DeliveryNumber number) {
  if (message->synchronous()) core.abandon(module, number, AGENT_E_NO_MEMORY);
}

// One get's answer (GetOut) from what the mailbox handed over: the message, or the failure.
void WriteGetAnswer(BrokerCore& core, ModuleHandle module, StatusCode result,
                    const MessageRef& message, DeliveryNumber number, Writer& w) {
  if (StatusSucceeded(result)) {
    try {
      std::size_t bytes = 0;
      bool needsReply = false;
      WriteDelivered(message, number, w, &bytes, &needsReply);
      return;
    } catch (const std::bad_alloc&) {
      ReleaseUndelivered(core, module, message, number);
      result = AGENT_E_NO_MEMORY;
    }
  }
  rpc::GetOut failed;
  failed.result = result;
  failed.Encode(w);
}

// A pump's batch (ReplyAndGetOut) from its first get's outcome: what is queued behind the first
// message is taken without waiting, in queue order, up to `most` messages and
// rpc::kGetBatchBytes of data, ending after a message that needs a reply (its sender waits). A
// later take that fails (queue empty, mailbox closed, a sender that gave up) only ends the batch.
// `taken` (when not null, with room reserved for `most`) receives every message written, in order.
void WriteBatchAnswer(BrokerCore& core, ModuleHandle module, StatusCode replyResult,
                      StatusCode result, const MessageRef& message, DeliveryNumber number,
                      std::int32_t most, Writer& w, std::vector<MessageRef>* taken = nullptr) {
  w.U32(replyResult);
  const std::size_t countAt = w.size();
  w.U32(0);
  std::uint32_t count = 0;
  std::size_t bytes = 0;
  bool needsReply = false;
  if (StatusSucceeded(result)) {
    try {
      WriteDelivered(message, number, w, &bytes, &needsReply);
      count = 1;
      if (taken != nullptr) taken->push_back(message);
    } catch (const std::bad_alloc&) {
      ReleaseUndelivered(core, module, message, number);
      result = AGENT_E_NO_MEMORY;
    }
  }
  // A message that needs a reply ends a batch: its sender waits.
  if (count == 1) {
    for (std::int32_t i = 1; !needsReply && i < most && bytes < rpc::kGetBatchBytes; ++i) {
      MessageRef next;
      DeliveryNumber nextNumber = kNoDeliveryNumber;
      if (!StatusSucceeded(core.get(module, &next, &nextNumber, 0))) break;
      try {
        WriteDelivered(next, nextNumber, w, &bytes, &needsReply);
      } catch (const std::bad_alloc&) {
        ReleaseUndelivered(core, module, next, nextNumber);
        break;
      }
      ++count;
      if (taken != nullptr) taken->push_back(next);
    }
  }
  platform::PutLE32(w.mutable_data().data() + countAt, count);
  w.U32(result);
}

// Answers a deferred call with what `write` writes to its output. True when the answer went to
// the client; false when the client had gone away (or the answer could not be made).
template <typename Write>
bool AnswerWith(platform::lrpc::DeferredReply& call, const Write& write) {
  try {
    Writer w;
    write(w);
    return call.Complete(RPC_S_OK, w);
  } catch (const std::bad_alloc&) {
    call.Complete(platform::lrpc::RPC_S_OUT_OF_MEMORY);
    return false;
  }
}

// Messages taken for a get's answer that never reached its client (it went away as they were
// handed over) go back to the front of the mailbox's queue, in their order, rather than being
// lost; a sent message that cannot go back releases its sender at once.
void PutBack(BrokerCore& core, ModuleHandle module, const MailboxRef& mailbox,
             std::span<const MessageRef> taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    const StatusCode st = mailbox->putBack(*it);
    if (!StatusSucceeded(st) && st != AGENT_E_FAILED) {
      ReleaseUndelivered(core, module, *it, (*it)->deliveryNumber());
    }
  }
}

// The get procedures' answer to a get that waited: what the mailbox handed over, written by
// `write` (which adds every message it wrote to its vector), or given back when nobody can take it.
using GetAnswer = std::function<void(platform::lrpc::DeferredReply&, const MailboxRef&,
                                     StatusCode, MessageRef, DeliveryNumber)>;

// Starts the get of a get procedure. True with the outcome when it was settled at once; false
// when the call waits in the mailbox (`answer` then runs once with the outcome, unless the
// client goes away first).
bool StartGet(BrokerCore& core, ServerCall& call, ModuleHandle module, std::int32_t timeoutMs,
              const GetAnswer& answer, StatusCode* result, MessageRef* message,
              DeliveryNumber* number) {
  MailboxRef mailbox;
  *result = core.mailboxOf(module, &mailbox);
  if (!StatusSucceeded(*result)) return true;
  std::shared_ptr<platform::lrpc::DeferredReply> deferred = call.Defer();
  ModuleMailbox::WaitTicket ticket = 0;
  const bool settled = mailbox->startGet(
      message, number, result, timeoutMs,
      [deferred, answer, mailbox](StatusCode r, MessageRef m, DeliveryNumber n) {
        answer(*deferred, mailbox, r, std::move(m), n);
      },
      &ticket);
  if (settled) return true;
  // The client went away (or gave up) while its get waits: the get takes no message.
  deferred->OnCancel([mailbox, ticket] { mailbox->cancelGet(ticket); });
  return false;
}

void AddInlineProcedures(BrokerCore& core, platform::lrpc::InterfaceSpec* spec) {
  spec->inline_procedures.resize(rpc::kOpCount);

  spec->inline_procedures[rpc::kOpPostMessage] = [&core](ServerCall& call, Reader& in,
                                                         Writer& out) {
    rpc::PostIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::PostOut res;
    MessageRef message;
    if (args.oidSize == 0) {
      res.result = AGENT_E_INVALID_ARG;
    } else {
      res.result = MakeCallerMessage(false, args.oidSize, AsChars(args.recipientOid),
                                     args.dataSize, args.data.data(), args.messageId,
                                     call.caller().uid, &message);
    }
    if (StatusSucceeded(res.result)) {
      std::int32_t budget = args.timeoutMs;
      MailboxRef recipient;
      bool wouldWait = false;
      res.result = core.resolveNow(handle, message, &budget, &recipient, &wouldWait);
      if (wouldWait) return platform::lrpc::RPC_S_CALL_WOULD_BLOCK;
      if (StatusSucceeded(res.result)) {
        // The poster is answered before a getter that waits for the message is woken: the
        // poster's next call does not wait behind that write.
        std::function<void()> handOff;
        res.result = recipient->post(message, &handOff);
        if (handOff) call.RunAfterAnswer(std::move(handOff));
      }
    }
    res.Encode(out);
    return RPC_S_OK;
  };

  spec->inline_procedures[rpc::kOpSendMessage] = [&core](ServerCall& call, Reader& in,
                                                         Writer& out) {
    rpc::SendIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::SendOut res;
    res.responseStatus = AGENT_S_OK;
    MessageRef message;
    if (args.oidSize == 0) {
      res.responseStatus = AGENT_E_FAILED;
      res.result = AGENT_E_INVALID_ARG;
    } else {
      res.result = MakeCallerMessage(true, args.oidSize, AsChars(args.recipientOid),
                                     args.dataSize, args.data.data(), args.messageId,
                                     call.caller().uid, &message);
    }
    if (!StatusSucceeded(res.result)) {
      res.Encode(out);
      return RPC_S_OK;
    }
    std::int32_t budget = args.timeoutMs;
    MailboxRef recipient;
    bool wouldWait = false;
    res.result = core.resolveNow(handle, message, &budget, &recipient, &wouldWait);
    if (wouldWait) return platform::lrpc::RPC_S_CALL_WOULD_BLOCK;
    if (!StatusSucceeded(res.result)) {
      res.Encode(out);
      return RPC_S_OK;
    }
    std::shared_ptr<platform::lrpc::DeferredReply> deferred = call.Defer();
    StatusCode refused = AGENT_S_OK;
    const bool settled = recipient->startSend(
        message, budget,
        [deferred, message](StatusCode result) {
          AnswerWith(*deferred, [&](Writer& w) { WriteSendAnswer(message, result, w); });
        },
        &refused);
    if (!settled) return platform::lrpc::RPC_S_ASYNC_CALL_PENDING;
    res.result = refused;
    res.Encode(out);
    return RPC_S_OK;
  };

  // A reply never waits: the same procedure serves on the I/O thread.
  spec->inline_procedures[rpc::kOpReplyMessage] = spec->procedures[rpc::kOpReplyMessage];

  spec->inline_procedures[rpc::kOpGetMessage] = [&core](ServerCall& call, Reader& in,
                                                        Writer& out) {
    rpc::GetIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    StatusCode result;
    MessageRef message;
    DeliveryNumber number;
    auto answer = [&core, handle](platform::lrpc::DeferredReply& reply,
                                  const MailboxRef& mailbox, StatusCode r, MessageRef m,
                                  DeliveryNumber n) {
      if (!AnswerWith(reply, [&](Writer& w) { WriteGetAnswer(core, handle, r, m, n, w); }) &&
          StatusSucceeded(r)) {
        PutBack(core, handle, mailbox, std::span<const MessageRef>(&m, 1));
      }
    };
    if (!StartGet(core, call, handle, args.timeoutMs, answer, &result, &message, &number)) {
      return platform::lrpc::RPC_S_ASYNC_CALL_PENDING;
    }
    WriteGetAnswer(core, handle, result, message, number, out);
    return RPC_S_OK;
  };

  spec->inline_procedures[rpc::kOpReplyAndGetMessages] = [&core](ServerCall& call, Reader& in,
                                                                 Writer& out) {
    rpc::ReplyAndGetIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    StatusCode replyResult = AGENT_S_OK;
    if (args.hasReply != 0) {
      replyResult = BrokerReplyMessage(core, handle, args.dataSize, args.data.data(),
                                       args.deliveryNumber, args.status);
    }
    const std::int32_t most = std::clamp(args.maxMessages, 1, rpc::kMaxMessagesPerGet);
    StatusCode result;
    MessageRef message;
    DeliveryNumber number;
    auto answer = [&core, handle, most, replyResult](
                      platform::lrpc::DeferredReply& reply, const MailboxRef& mailbox,
                      StatusCode r, MessageRef m, DeliveryNumber n) {
      std::vector<MessageRef> taken;
      try {
        taken.reserve(static_cast<std::size_t>(most));
      } catch (const std::bad_alloc&) {
        reply.Complete(platform::lrpc::RPC_S_OUT_OF_MEMORY);
        if (StatusSucceeded(r)) PutBack(core, handle, mailbox, std::span<const MessageRef>(&m, 1));
        return;
      }
      if (!AnswerWith(reply, [&](Writer& w) {
            taken.clear();
            WriteBatchAnswer(core, handle, replyResult, r, m, n, most, w, &taken);
          })) {
        PutBack(core, handle, mailbox, taken);
      }
    };
    if (!StartGet(core, call, handle, args.timeoutMs, answer, &result, &message, &number)) {
      return platform::lrpc::RPC_S_ASYNC_CALL_PENDING;
    }
    WriteBatchAnswer(core, handle, replyResult, result, message, number, most, out);
    return RPC_S_OK;
  };

  // A get never waits on a thread (one that must wait is left open in the mailbox): the ordinary
  // procedures are the same.
  spec->procedures[rpc::kOpGetMessage] = spec->inline_procedures[rpc::kOpGetMessage];
  spec->procedures[rpc::kOpReplyAndGetMessages] =
      spec->inline_procedures[rpc::kOpReplyAndGetMessages];
}

}  // namespace

platform::lrpc::InterfaceSpec BrokerInterfaceSpec(BrokerCore& core) {
  platform::lrpc::InterfaceSpec spec;
  spec.id = rpc::BrokerInterfaceId();
  spec.procedures.resize(rpc::kOpCount);

  spec.procedures[rpc::kOpRegisterModule] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::RegisterIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    rpc::RegisterOut res;
    ModuleHandle handle = kInvalidModuleHandle;
    auto context = std::make_shared<ModuleContext>();
    context->bytes = platform::lrpc::BudgetHold(&BrokerUserBytes(), call.caller().uid);
    if (!context->bytes.Grow(args.oid.size() + kRegistrationOverhead)) {
      // The user's share is taken up by what it registered and queued already.
      res.result = AGENT_E_NO_MEMORY;
    } else {
      res.result = BrokerRegisterModule(core, CallerIsPrivileged(call.caller()), args.oidSize,
                                        AsChars(args.oid), &handle);
    }
    if (StatusSucceeded(res.result)) {
      context->handle = handle;
      // The client went away holding the registration: free its identifier.
      res.module = call.CreateContext(rpc::kModuleContextKind, context,
                                      [&core](std::shared_ptr<void> object) {
                                        auto* ctx = static_cast<ModuleContext*>(object.get());
                                        core.unregisterByHandle(ctx->handle);
                                      });
      if (res.module == 0) {
        // The caller's user holds all the registrations it may: this one is not kept.
        core.unregisterByHandle(handle);
        res.result = AGENT_E_NO_MEMORY;
      }
    }
    res.Encode(out);
    return RPC_S_OK;
  };

  spec.procedures[rpc::kOpUnregisterModule] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::UnregisterIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    rpc::UnregisterOut res;
    if (args.module == 0) {
      res.result = BrokerUnregisterModule(core, nullptr);
    } else {
      ModuleHandle handle = kInvalidModuleHandle;
      if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
      res.result = BrokerUnregisterModule(core, &handle);
      // The handle is forgotten whatever the result.
      call.DestroyContext(args.module, rpc::kModuleContextKind);
    }
    res.module = 0;
    res.Encode(out);
    return RPC_S_OK;
  };

  spec.procedures[rpc::kOpSendMessage] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::SendIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::SendOut res;
    res.result = BrokerSendMessage(core, handle, args.oidSize, AsChars(args.recipientOid),
                                   args.dataSize, args.data.data(), &res.responseSize,
                                   &res.response, args.messageId, args.timeoutMs,
                                   &res.responseStatus, call.caller().uid);
    res.Encode(out);
    return RPC_S_OK;
  };

  spec.procedures[rpc::kOpPostMessage] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::PostIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::PostOut res;
    res.result = BrokerPostMessage(core, handle, args.oidSize, AsChars(args.recipientOid),
                                   args.dataSize, args.data.data(), args.messageId,
                                   args.timeoutMs, call.caller().uid);
    res.Encode(out);
    return RPC_S_OK;
  };

  spec.procedures[rpc::kOpReplyMessage] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::ReplyIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::ReplyOut res;
    res.result = BrokerReplyMessage(core, handle, args.dataSize, args.data.data(),
                                    args.deliveryNumber, args.status);
    res.Encode(out);
    return RPC_S_OK;
  };

  AddInlineProcedures(core, &spec);
  return spec;
}

platform::lrpc::EndpointAccess BrokerEndpointAccess(bool windowsNt) {
  if (!windowsNt) return platform::lrpc::AllowEveryone();
  platform::AccessList list;
  list.owner = platform::kSidLocalSystem;
  list.entries.push_back({platform::kSidLocalSystem, platform::GENERIC_ALL, false});
  list.entries.push_back({platform::kSidAdministrators, platform::GENERIC_ALL, false});
  list.entries.push_back({platform::kSidAuthenticatedUsers, platform::GENERIC_EXECUTE, false});
  return platform::lrpc::AllowAccessList(std::move(list), platform::GENERIC_EXECUTE);
}

// ---- Server ------------------------------------------------------------------------------------

RpcStatus BrokerServer::Run() {
  // The control module registers its identifier before any client can reach the core.
  control_.Start();
  const platform::lrpc::InterfaceId id = rpc::BrokerInterfaceId();
  core_.setStopListeningHook([this, id] {
    server_.StopListening();
    server_.UnregisterInterface(id);
  });

  RpcStatus status =
      server_.UseEndpoint(rpc::kBrokerEndpoint, BrokerEndpointAccess(platform::IsWindowsNT()));
  if (status == RPC_S_OK) status = server_.RegisterInterface(BrokerInterfaceSpec(core_));
  if (status == RPC_S_OK) status = server_.Listen(kMinCallThreads, kMaxCalls);
  if (status == RPC_S_OK && listening_) listening_();
  if (status == RPC_S_OK) status = server_.WaitServerListen();

  control_.RequestStop();
  control_.Join();
  return status;
}

namespace {
platform::Mutex g_main_server_mutex;
BrokerServer* g_main_server GUARDED_BY(g_main_server_mutex) = nullptr;
bool g_stop_requested GUARDED_BY(g_main_server_mutex) = false;
}  // namespace

void RequestBrokerStop() {
  platform::MutexLock l(&g_main_server_mutex);
  g_stop_requested = true;
  if (g_main_server != nullptr) g_main_server->RequestStop();
}

void BrokerServer::RequestStop() { control_.RequestStop(); }

RpcStatus BrokerServerMain() {
  LoadExceptionHook();
  BrokerServer server;
  server.SetListeningHook([&server] {
    platform::MutexLock l(&g_main_server_mutex);
    g_main_server = &server;
    if (g_stop_requested) server.RequestStop();
  });
  const RpcStatus status = server.Run();
  {
    platform::MutexLock l(&g_main_server_mutex);
    g_main_server = nullptr;
  }
  if (status != RPC_S_OK) {
    std::fprintf(stderr, "msgbroker: cannot serve the endpoint \"%s\" (RPC status %u)\n",
                 rpc::kBrokerEndpoint, static_cast<unsigned>(status));
  }
  return status;
}

}  // namespace broker
