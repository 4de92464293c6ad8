#include "broker/server/broker_server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "broker/installroot/install_root.h"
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

StatusCode BrokerGetMessage(BrokerCore& core, ModuleHandle module, std::int32_t* senderSize,
                            std::vector<std::uint8_t>* senderOid, std::int32_t* dataSize,
                            std::vector<std::uint8_t>* data, MessageId* messageId,
                            std::int32_t timeoutMs, DeliveryNumber* deliveryNumber,
                            std::int32_t* needsReply) {
  if (senderSize == nullptr || senderOid == nullptr || dataSize == nullptr || data == nullptr ||
      messageId == nullptr || deliveryNumber == nullptr) {
    return AGENT_E_INVALID_ARG;
  }
  *senderSize = 0;
  senderOid->clear();
  *dataSize = 0;
  data->clear();
  *messageId = 0;
  *deliveryNumber = 0;
  if (needsReply != nullptr) *needsReply = 0;
  try {
    // getCopy copies the message out before it returns; when that copy fails the sender of a
    // sent message is released at once instead of waiting for a reply that cannot come.
    ReceivedMessage got;
    const StatusCode st = core.getCopy(module, &got, timeoutMs);
    if (!StatusSucceeded(st)) return st;
    *messageId = got.messageId;
    if (needsReply != nullptr) *needsReply = got.needsReply ? 1 : 0;
    *deliveryNumber = got.deliveryNumber;
    *data = std::move(got.data);
    *dataSize = static_cast<std::int32_t>(data->size());
    senderOid->assign(got.senderOid.begin(), got.senderOid.end());
    senderOid->push_back(0);
    *senderSize = static_cast<std::int32_t>(senderOid->size());
    return AGENT_S_OK;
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

void BrokerReplyAndGetMessages(BrokerCore& core, ModuleHandle module,
                               const rpc::ReplyAndGetIn& args, rpc::ReplyAndGetOut* res) {
  res->replyResult = AGENT_S_OK;
  res->messages.clear();
  if (args.hasReply != 0) {
    res->replyResult = BrokerReplyMessage(core, module, args.dataSize, args.data.data(),
                                          args.deliveryNumber, args.status);
  }
  const std::int32_t most = std::clamp(args.maxMessages, 1, rpc::kMaxMessagesPerGet);
  std::size_t bytes = 0;
  try {
    res->messages.reserve(static_cast<std::size_t>(most));
    for (std::int32_t i = 0; i < most && bytes < rpc::kGetBatchBytes; ++i) {
      rpc::GetOut got;
      // Only the first take waits: what follows it is what was queued already.
      got.result = BrokerGetMessage(core, module, &got.senderSize, &got.senderOid, &got.dataSize,
                                    &got.data, &got.messageId, i == 0 ? args.timeoutMs : 0,
                                    &got.deliveryNumber, &got.needsReply);
      if (i == 0) res->result = got.result;
      if (!StatusSucceeded(got.result)) break;
      bytes += got.data.size() + got.senderOid.size();
      const bool needsReply = got.needsReply != 0;
      res->messages.push_back(std::move(got));
      // Its sender waits: hand it over now rather than behind messages taken after it.
      if (needsReply) break;
    }
  } catch (const std::bad_alloc&) {
    // What was taken is handed over; a message whose copy failed was dealt with as a get does.
    if (res->messages.empty()) res->result = AGENT_E_NO_MEMORY;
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
};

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
    res.result = BrokerRegisterModule(core, CallerIsPrivileged(call.caller()), args.oidSize,
                                      AsChars(args.oid), &handle);
    if (StatusSucceeded(res.result)) {
      auto context = std::make_shared<ModuleContext>();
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

  spec.procedures[rpc::kOpGetMessage] = [&core](ServerCall& call, Reader& in, Writer& out) {
    rpc::GetIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::GetOut res;
    res.result = BrokerGetMessage(core, handle, &res.senderSize, &res.senderOid, &res.dataSize,
                                  &res.data, &res.messageId, args.timeoutMs,
                                  &res.deliveryNumber, &res.needsReply);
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

  spec.procedures[rpc::kOpReplyAndGetMessages] = [&core](ServerCall& call, Reader& in,
                                                         Writer& out) {
    rpc::ReplyAndGetIn args;
    if (!args.Decode(in)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    ModuleHandle handle = kInvalidModuleHandle;
    if (RpcStatus st = LookupModule(call, args.module, &handle); st != RPC_S_OK) return st;
    rpc::ReplyAndGetOut res;
    BrokerReplyAndGetMessages(core, handle, args, &res);
    res.Encode(out);
    return RPC_S_OK;
  };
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
  if (status == RPC_S_OK) status = server_.WaitServerListen();

  control_.RequestStop();
  control_.Join();
  return status;
}

RpcStatus BrokerServerMain() {
  LoadExceptionHook();
  BrokerServer server;
  const RpcStatus status = server.Run();
  if (status != RPC_S_OK) {
    std::fprintf(stderr, "msgbroker: cannot serve the endpoint \"%s\" (RPC status %u)\n",
                 rpc::kBrokerEndpoint, static_cast<unsigned>(status));
  }
  return status;
}

}  // namespace broker
