#include "suite/lib/agentlib/agentlib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <string.h>  // explicit_bzero

#include "broker/agentmsg/agentmsg.h"
#include "broker/wire/broker_interface.h"
#include "platform/base/base.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/lrpc.h"

#include "suite/lib/policylib/policylib.h"
#include "suite/lib/policylib/scoped_handle.h"

using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;
namespace rpc = broker::rpc;

namespace {

// Message data may carry secrets (a private-key blob, a password): every buffer that held it is
// wiped before it is released, here and in the broker.
void Wipe(std::vector<std::uint8_t>* bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
}

}  // namespace

struct MvmaMessage {
  MvmaMessage() = default;
  MvmaMessage(const MvmaMessage&) = delete;
  MvmaMessage& operator=(const MvmaMessage&) = delete;
  ~MvmaMessage() {
    Wipe(&data);
    Wipe(&response);
  }

  MessageId id = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> response;
  StatusCode responseStatus = AGENT_E_FAILED;
  // Set for a message taken by a pump.
  bool received = false;
  // The sender's identifier exactly as the broker delivered it (up to its NUL).
  std::string sender;
  // The user of the sending process, as the broker had it from the kernel.
  std::uint32_t senderUser = 0;
};

namespace {

// How long one get of a pump waits before it looks at its stop flag again. A stop also wakes the
// pump at once with a wake-up message that the module posts to itself.
constexpr std::int32_t kPumpGetMs = 500;
// Identifier of the pump's wake-up message (priority 0, so it passes queued work). Only the module
// itself can be its sender, since the broker stamps the sender from the registration.
constexpr MessageId kPumpWakeMessageId = 0x00FFFF01u;
constexpr std::int32_t kPumpWakeTimeoutMs = 1000;
// Pauses of a pump after a failed get that does not end it: a short one after a passing failure
// (a get that raced its sender's timeout answers "failed"), a longer one when memory ran out.
// Repeated failures never make the pump spin.
constexpr auto kPumpRetryPause = std::chrono::milliseconds(5);
constexpr auto kPumpNoMemoryPause = std::chrono::milliseconds(50);

StatusCode FromRpc(RpcStatus st) {
  using namespace platform::lrpc;
  switch (st) {
    case RPC_S_OK:
      return AGENT_S_OK;
    case RPC_S_OUT_OF_MEMORY:
    case RPC_S_OUT_OF_RESOURCES:
    case RPC_S_SERVER_TOO_BUSY:
      return AGENT_E_NO_MEMORY;
    case RPC_X_SS_CONTEXT_MISMATCH:
    case RPC_X_SS_IN_NULL_CONTEXT:
    case RPC_S_INVALID_ARG:
      return AGENT_E_INVALID_ARG;
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_UNKNOWN_IF:
      return AGENT_E_STOPPING;
    default:
      return AGENT_E_FAILED;
  }
}

struct Module {
  std::shared_ptr<Binding> binding;
  std::uint64_t context = 0;
  std::string oid;
  // The broker answered that it has no combined reply-and-get: pumps reply and get one by one.
  std::atomic<bool> oneByOne{false};
  // Messages a pump's get took from the broker beyond the one it handed out, in queue order. The
  // module's pumps hand them out before they ask the broker again, so a pump that stops mid-batch
  // leaves them to the module's next pump as the broker's queue would. Leaf lock.
  platform::Mutex mutex;
  std::deque<rpc::GetOut> unhandled GUARDED_BY(mutex);

  bool TakeUnhandled(rpc::GetOut* out) {
    platform::MutexLock l(&mutex);
    if (unhandled.empty()) return false;
    *out = std::move(unhandled.front());
    unhandled.pop_front();
    return true;
  }
  bool HasUnhandled() {
    platform::MutexLock l(&mutex);
    return !unhandled.empty();
  }
};

struct Pump {
  std::shared_ptr<Module> module;
  platform::Mutex mutex;
  platform::CondVar wake;  // signalled when a stop is requested
  bool stopRequested GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;
  bool ran GUARDED_BY(mutex) = false;
};

// Library state. Handles given out are the addresses of objects kept here, so every call can tell
// a live handle from a stale or foreign pointer. Lock order: Library::mutex, then Pump::mutex.
struct Library {
  platform::Mutex mutex;
  int initCount GUARDED_BY(mutex) = 0;
  std::shared_ptr<Binding> binding GUARDED_BY(mutex);
  std::map<MvmaModule*, std::shared_ptr<Module>> modules GUARDED_BY(mutex);
  std::map<MvmaPump*, std::pair<std::shared_ptr<Pump>, MvmaModule*>> pumps GUARDED_BY(mutex);
};

Library& Lib() {
  static Library* lib = new Library;  // lives until exit; pumps may still run at exit
  return *lib;
}

std::shared_ptr<Binding> CurrentBinding() {
  Library& lib = Lib();
  platform::MutexLock l(&lib.mutex);
  return lib.binding;
}

std::shared_ptr<Module> FindModule(MVMA_MODULE handle) {
  Library& lib = Lib();
  platform::MutexLock l(&lib.mutex);
  auto it = lib.modules.find(handle);
  return it == lib.modules.end() ? nullptr : it->second;
}

std::shared_ptr<Pump> FindPump(MVMA_PUMP handle) {
  Library& lib = Lib();
  platform::MutexLock l(&lib.mutex);
  auto it = lib.pumps.find(handle);
  return it == lib.pumps.end() ? nullptr : it->second.first;
}

bool ReadOid(QMPHANDLE handle, std::string* out) {
  if (handle == nullptr) return false;
  std::vector<char> buffer(256);
  for (int i = 0; i < 6; ++i) {
    const int32_t st = QmpGetOID(handle, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (st == 0) {
      out->assign(buffer.data());
      return true;
    }
    if (st != -2) return false;  // anything but "buffer too small"
    buffer.resize(buffer.size() * 4);
  }
  return false;
}

StatusCode Call(const std::shared_ptr<Binding>& binding, std::uint32_t op, const Writer& in,
                std::vector<std::uint8_t>* reply) {
  if (!binding) return AGENT_E_WRONG_STATE;
  return FromRpc(binding->Call(op, in, reply));
}

StatusCode Deliver(MVMA_MODULE moduleHandle, QMPHANDLE recipient, MVMA_MESSAGE message,
                   std::int32_t timeoutMs, bool synchronous) {
  if (message == nullptr) return AGENT_E_INVALID_ARG;
  if (synchronous) {
    message->response.clear();
    message->responseStatus = AGENT_E_FAILED;
  }
  std::shared_ptr<Module> module = FindModule(moduleHandle);
  if (!module) return AGENT_E_INVALID_ARG;
  std::string oid;
  if (!ReadOid(recipient, &oid)) return AGENT_E_INVALID_ARG;
  try {
    const std::vector<std::uint8_t> oidBytes = rpc::OidWireBytes(oid);
    Writer in;
    std::vector<std::uint8_t> out;
    // The request as encoded and the answer (a send's reply data) are wiped however the call ends;
    // the encoding is sized up front so that no smaller copy is left behind by its growth.
    struct WipeOnExit {
      std::vector<std::uint8_t>* a;
      std::vector<std::uint8_t>* b;
      ~WipeOnExit() {
        Wipe(a);
        Wipe(b);
      }
    } wipe{&in.mutable_data(), &out};
    in.mutable_data().reserve(64 + oidBytes.size() + message->data.size());
    // A send's and a post's arguments are the same fields.
    auto encode = [&](auto args) {
      args.module = module->context;
      args.oidSize = static_cast<std::int32_t>(oidBytes.size());
      args.recipientOid = oidBytes;
      args.dataSize = static_cast<std::int32_t>(message->data.size());
      args.data = message->data;
      args.messageId = message->id;
      args.timeoutMs = timeoutMs;
      args.Encode(in);
    };
    if (synchronous) {
      encode(rpc::SendIn{});
      if (StatusCode st = Call(module->binding, rpc::kOpSendMessage, in, &out); st != AGENT_S_OK)
        return st;
      Reader r(out);
      rpc::SendOut res;
      if (!res.Decode(r)) return AGENT_E_FAILED;
      if (!StatusSucceeded(res.result)) return res.result;
      message->response = std::move(res.response);
      message->responseStatus = res.responseStatus;
      return res.responseStatus;
    }
    encode(rpc::PostIn{});
    if (StatusCode st = Call(module->binding, rpc::kOpPostMessage, in, &out); st != AGENT_S_OK)
      return st;
    Reader r(out);
    rpc::PostOut res;
    if (!res.Decode(r)) return AGENT_E_FAILED;
    return res.result;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

StatusCode SetBytes(std::vector<std::uint8_t>* target, const void* bytes, uint32_t length) {
  if (length != 0 && bytes == nullptr) return AGENT_E_INVALID_ARG;
  Wipe(target);
  try {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    if (length == 0) {
      target->clear();
    } else {
      target->assign(p, p + length);
    }
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
  return AGENT_S_OK;
}

StatusCode CopyBytes(const std::vector<std::uint8_t>& source, void* buffer, uint32_t size) {
  if (size != 0 && buffer == nullptr) return AGENT_E_INVALID_ARG;
  const std::size_t n = std::min<std::size_t>(size, source.size());
  if (n != 0) std::memcpy(buffer, source.data(), n);
  return AGENT_S_OK;
}

// The failures of a get that end a pump: the module's mailbox is gone (closed by its
// unregistration or the broker's stop: not found, stopping), the broker no longer knows the
// registration (a broker that restarted: the handle is refused), or the library lost its binding.
// Every other failure passes (a get that raced its sender's timeout, no memory, a broken
// connection that the next call makes again) and the pump goes on.
bool PumpEndsOn(StatusCode st) {
  return st == AGENT_E_NOT_FOUND || st == AGENT_E_STOPPING || st == AGENT_E_INVALID_ARG ||
         st == AGENT_E_WRONG_STATE;
}

// Frees pumps whose run is over and that were stopped: nobody may use them any more.
void ReapPumpsLocked(Library& lib) REQUIRES(lib.mutex) {
  for (auto it = lib.pumps.begin(); it != lib.pumps.end();) {
    Pump& p = *it->second.first;
    bool done;
    {
      platform::MutexLock l(&p.mutex);
      done = p.ran && !p.running && p.stopRequested;
    }
    if (done) {
      delete reinterpret_cast<char*>(it->first);
      it = lib.pumps.erase(it);
    } else {
      ++it;
    }
  }
}

// Built as a shared library, agentlib carries its own copy of the platform layers, whose machine
// root is read once. The process names its machine root in MORVASK_ROOT (the platform layer
// sets it there too), so the first MVMAInitialize of each round takes it from there: a process
// that moves to another root (a test) reaches the broker of that root.
void FollowMachineRoot() {
  const char* env = std::getenv("MORVASK_ROOT");
  if (env == nullptr || *env == '\0') return;
  std::string wanted(env);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  if (platform::MachineRoot() != wanted) platform::SetMachineRoot(wanted);
}

}  // namespace

extern "C" {

MVMA_STATUS MVMAInitialize(uint32_t /*maxModules*/, uint32_t /*flags*/) {
  Library& lib = Lib();
  platform::MutexLock l(&lib.mutex);
  if (lib.initCount == 0) {
    FollowMachineRoot();
    std::unique_ptr<Binding> binding;
    if (Binding::Create(rpc::kBrokerEndpoint, rpc::BrokerInterfaceId(), &binding) !=
        platform::lrpc::RPC_S_OK) {
      return AGENT_E_FAILED;
    }
    lib.binding = std::shared_ptr<Binding>(std::move(binding));
  }
  ++lib.initCount;
  return AGENT_S_OK;
}

MVMA_STATUS MVMAUninitialize(void) {
  std::shared_ptr<Binding> last;
  Library& lib = Lib();
  platform::MutexLock l(&lib.mutex);
  if (lib.initCount == 0) return AGENT_E_WRONG_STATE;
  if (--lib.initCount == 0) last = std::move(lib.binding);
  return AGENT_S_OK;
}

MVMA_STATUS MVMADelayLoadInitialize(void) { return AGENT_S_OK; }

MVMA_STATUS MVMARegisterModule(MVMA_MODULE* module, QMPHANDLE oid) {
  if (module == nullptr) return AGENT_E_INVALID_ARG;
  *module = nullptr;
  std::shared_ptr<Binding> binding = CurrentBinding();
  if (!binding) return AGENT_E_WRONG_STATE;
  std::string text;
  if (!ReadOid(oid, &text)) return AGENT_E_INVALID_ARG;
  try {
    auto state = std::make_shared<Module>();
    state->binding = binding;
    state->oid = text;
    const std::vector<std::uint8_t> oidBytes = rpc::OidWireBytes(text);
    rpc::RegisterIn args;
    args.oidSize = static_cast<std::int32_t>(oidBytes.size());
    args.oid = oidBytes;
    Writer in;
    args.Encode(in);
    std::vector<std::uint8_t> out;
    if (StatusCode st = Call(binding, rpc::kOpRegisterModule, in, &out); st != AGENT_S_OK)
      return st;
    Reader r(out);
    rpc::RegisterOut res;
    if (!res.Decode(r)) return AGENT_E_FAILED;
    if (!StatusSucceeded(res.result)) return res.result;
    state->context = res.module;
    auto* handle = reinterpret_cast<MvmaModule*>(new char);
    Library& lib = Lib();
    platform::MutexLock l(&lib.mutex);
    lib.modules.emplace(handle, std::move(state));
    *module = handle;
    return res.result;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

MVMA_STATUS MVMAUnregisterModule(MVMA_MODULE module) {
  std::shared_ptr<Module> state;
  {
    Library& lib = Lib();
    platform::MutexLock l(&lib.mutex);
    auto it = lib.modules.find(module);
    if (it == lib.modules.end()) return AGENT_E_INVALID_ARG;
    state = std::move(it->second);
    lib.modules.erase(it);
    delete reinterpret_cast<char*>(module);
    // The module's pumps go with it.
    for (auto p = lib.pumps.begin(); p != lib.pumps.end();) {
      if (p->second.second == module) {
        {
          platform::MutexLock pl(&p->second.first->mutex);
          p->second.first->stopRequested = true;
        }
        p->second.first->wake.SignalAll();
        delete reinterpret_cast<char*>(p->first);
        p = lib.pumps.erase(p);
      } else {
        ++p;
      }
    }
  }
  try {
    rpc::UnregisterIn args;
    args.module = state->context;
    Writer in;
    args.Encode(in);
    std::vector<std::uint8_t> out;
    if (StatusCode st = Call(state->binding, rpc::kOpUnregisterModule, in, &out);
        st != AGENT_S_OK)
      return st;
    Reader r(out);
    rpc::UnregisterOut res;
    if (!res.Decode(r)) return AGENT_E_FAILED;
    return res.result;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

MVMA_STATUS MVMAInitMessagePump(MVMA_MODULE module, MVMA_PUMP* pump) {
  if (pump == nullptr) return AGENT_E_INVALID_ARG;
  *pump = nullptr;
  try {
    Library& lib = Lib();
    platform::MutexLock l(&lib.mutex);
    auto it = lib.modules.find(module);
    if (it == lib.modules.end()) return AGENT_E_INVALID_ARG;
    ReapPumpsLocked(lib);
    auto state = std::make_shared<Pump>();
    state->module = it->second;
    auto* handle = reinterpret_cast<MvmaPump*>(new char);
    lib.pumps.emplace(handle, std::make_pair(std::move(state), module));
    *pump = handle;
    return AGENT_S_OK;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  }
}

namespace {

// A reply on its own. One that fails (the sender gave up) changes nothing for the pump.
void SendReply(const Module& module, const std::vector<std::uint8_t>& data, DeliveryNumber number,
               StatusCode status) {
  rpc::ReplyIn reply;
  reply.module = module.context;
  reply.dataSize = static_cast<std::int32_t>(data.size());
  reply.data = data;
  reply.deliveryNumber = number;
  reply.status = status;
  Writer in;
  reply.Encode(in);
  std::vector<std::uint8_t> out;
  Call(module.binding, rpc::kOpReplyMessage, in, &out);
  Wipe(&in.mutable_data());
}

// One round of a pump with the broker: the pending reply (when `hasReply`) and a get that may
// bring several messages. A broker without the combined procedure is served the old way, a lone
// reply and then a get of one message, from then on for this module.
StatusCode Fetch(Module& module, bool hasReply, const std::vector<std::uint8_t>& replyData,
                 DeliveryNumber replyNumber, StatusCode replyStatus, rpc::ReplyAndGetOut* res) {
  if (!module.binding) return AGENT_E_WRONG_STATE;
  // The messages as they arrived, before they were taken apart, and the reply as it left.
  std::vector<std::uint8_t> out;
  struct WipeOnExit {
    std::vector<std::uint8_t>* bytes;
    ~WipeOnExit() { Wipe(bytes); }
  } wipe_out{&out};
  if (!module.oneByOne.load(std::memory_order_relaxed)) {
    rpc::ReplyAndGetIn args;
    args.module = module.context;
    args.hasReply = hasReply ? 1 : 0;
    args.dataSize = static_cast<std::int32_t>(replyData.size());
    args.data = replyData;
    args.deliveryNumber = replyNumber;
    args.status = replyStatus;
    args.timeoutMs = kPumpGetMs;
    args.maxMessages = rpc::kMaxMessagesPerGet;
    Writer in;
    args.Encode(in);
    const RpcStatus rs = module.binding->Call(rpc::kOpReplyAndGetMessages, in, &out);
    Wipe(&in.mutable_data());
    if (rs != platform::lrpc::RPC_S_PROCNUM_OUT_OF_RANGE) {
      StatusCode st = FromRpc(rs);
      if (st == AGENT_S_OK) {
        Reader r(out);
        st = res->Decode(r) ? res->result : AGENT_E_FAILED;
        if (StatusSucceeded(st) && res->messages.empty()) st = AGENT_E_FAILED;
      }
      return st;
    }
    // Not run at all: the reply still has to go.
    module.oneByOne.store(true, std::memory_order_relaxed);
  }
  if (hasReply) SendReply(module, replyData, replyNumber, replyStatus);
  rpc::GetIn args;
  args.module = module.context;
  args.timeoutMs = kPumpGetMs;
  Writer in;
  args.Encode(in);
  StatusCode st = Call(module.binding, rpc::kOpGetMessage, in, &out);
  if (st != AGENT_S_OK) return st;
  Reader r(out);
  res->messages.resize(1);
  if (!res->messages[0].Decode(r)) return AGENT_E_FAILED;
  res->result = res->messages[0].result;
  if (!StatusSucceeded(res->result)) res->messages.clear();
  return res->result;
}

}  // namespace

MVMA_STATUS MVMARunMessagePump(MVMA_PUMP pumpHandle, MVMA_MESSAGE_CALLBACK callback,
                               void* context) {
  std::shared_ptr<Pump> pump = FindPump(pumpHandle);
  if (!pump || callback == nullptr) return AGENT_E_INVALID_ARG;
  {
    platform::MutexLock l(&pump->mutex);
    if (pump->running) return AGENT_E_WRONG_STATE;
    pump->running = true;
    pump->ran = true;
  }
  const std::shared_ptr<Module>& module = pump->module;
  auto stopRequested = [&pump] {
    platform::MutexLock l(&pump->mutex);
    return pump->stopRequested;
  };
  // Waits `pause` unless a stop comes first.
  auto pauseUnlessStopped = [&pump](std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    platform::MutexLock l(&pump->mutex);
    while (!pump->stopRequested && pump->wake.WaitUntil(&pump->mutex, until)) {
    }
  };
  // The reply to the message handled last; it travels with the next get, in one call.
  bool replyPending = false;
  std::vector<std::uint8_t> replyData;
  DeliveryNumber replyNumber = kNoDeliveryNumber;
  StatusCode replyStatus = AGENT_S_OK;
  auto sendReplyAlone = [&] {
    replyPending = false;
    SendReply(*module, replyData, replyNumber, replyStatus);
  };
  StatusCode result = AGENT_S_OK;
  while (!stopRequested()) {
    try {
      rpc::GetOut got;
      if (!module->TakeUnhandled(&got)) {
        // Whatever becomes of the call, the reply is not sent again (as a lone reply that fails).
        const bool hasReply = replyPending;
        replyPending = false;
        rpc::ReplyAndGetOut res;
        StatusCode st = Fetch(*module, hasReply, replyData, replyNumber, replyStatus, &res);
        if (st == AGENT_E_TIMEOUT) continue;
        if (!StatusSucceeded(st)) {
          if (PumpEndsOn(st)) {
            result = st;
            break;
          }
          pauseUnlessStopped(st == AGENT_E_NO_MEMORY ? kPumpNoMemoryPause : kPumpRetryPause);
          continue;
        }
        got = std::move(res.messages.front());
        if (res.messages.size() > 1) {
          platform::MutexLock l(&module->mutex);
          for (std::size_t i = 1; i < res.messages.size(); ++i)
            module->unhandled.push_back(std::move(res.messages[i]));
        }
      }
      MvmaMessage message;
      message.id = got.messageId;
      message.data = std::move(got.data);
      message.received = true;
      message.sender = rpc::OidFromWire(got.senderOid);
      message.senderUser = got.senderUser;
      if (message.id == kPumpWakeMessageId && message.sender == module->oid) continue;
      const StatusCode status = callback(pumpHandle, &message, context);
      if (got.needsReply != 0) {
        Wipe(&replyData);
        replyData = std::move(message.response);
        replyNumber = got.deliveryNumber;
        replyStatus = status;
        replyPending = true;
        // Messages another pump of the module left come first: their handling must not hold
        // this sender up.
        if (module->HasUnhandled()) sendReplyAlone();
      }
    } catch (const std::bad_alloc&) {
      pauseUnlessStopped(kPumpNoMemoryPause);
    }
  }
  if (replyPending) {
    try {
      sendReplyAlone();
    } catch (const std::bad_alloc&) {
    }
  }
  Wipe(&replyData);
  platform::MutexLock l(&pump->mutex);
  pump->running = false;
  // A pump asked to stop ends well even when its module went away meanwhile.
  return pump->stopRequested ? AGENT_S_OK : result;
}

MVMA_STATUS MVMAStopMessagePump(MVMA_PUMP pumpHandle) {
  std::shared_ptr<Pump> pump = FindPump(pumpHandle);
  if (!pump) return AGENT_E_INVALID_ARG;
  bool wake;
  {
    platform::MutexLock l(&pump->mutex);
    pump->stopRequested = true;
    wake = pump->running;
  }
  pump->wake.SignalAll();  // a pump pausing after a failure
  if (wake) {
    // Wakes a pump waiting in a get now rather than at the end of its round.
    try {
      const Module& module = *pump->module;
      const std::vector<std::uint8_t> oidBytes = rpc::OidWireBytes(module.oid);
      rpc::PostIn args;
      args.module = module.context;
      args.oidSize = static_cast<std::int32_t>(oidBytes.size());
      args.recipientOid = oidBytes;
      args.messageId = kPumpWakeMessageId;
      args.timeoutMs = kPumpWakeTimeoutMs;
      Writer in;
      args.Encode(in);
      std::vector<std::uint8_t> out;
      Call(module.binding, rpc::kOpPostMessage, in, &out);
    } catch (const std::bad_alloc&) {
    }
  }
  return AGENT_S_OK;
}

MVMA_MESSAGE MVMACreateMessage(uint32_t messageId) {
  MvmaMessage* message = new (std::nothrow) MvmaMessage;
  if (message != nullptr) message->id = messageId;
  return message;
}

MVMA_STATUS MVMADeleteMessage(MVMA_MESSAGE message) {
  delete message;
  return AGENT_S_OK;
}

MVMA_STATUS MVMASetMessageData(MVMA_MESSAGE message, const void* bytes, uint32_t length) {
  if (message == nullptr) return AGENT_E_INVALID_ARG;
  return SetBytes(&message->data, bytes, length);
}

MVMA_STATUS MVMASetResponseData(MVMA_MESSAGE message, const void* bytes, uint32_t length) {
  if (message == nullptr) return AGENT_E_INVALID_ARG;
  return SetBytes(&message->response, bytes, length);
}

uint32_t MVMAGetMessageID(MVMA_MESSAGE message) { return message == nullptr ? 0 : message->id; }

uint32_t MVMAGetMessageDataSize(MVMA_MESSAGE message) {
  return message == nullptr ? 0 : static_cast<uint32_t>(message->data.size());
}

uint32_t MVMAGetResponseDataSize(MVMA_MESSAGE message) {
  return message == nullptr ? 0 : static_cast<uint32_t>(message->response.size());
}

MVMA_STATUS MVMAGetMessageData(MVMA_MESSAGE message, void* buffer, uint32_t size) {
  if (message == nullptr) return AGENT_E_INVALID_ARG;
  return CopyBytes(message->data, buffer, size);
}

MVMA_STATUS MVMAGetResponseData(MVMA_MESSAGE message, void* buffer, uint32_t size) {
  if (message == nullptr) return AGENT_E_INVALID_ARG;
  return CopyBytes(message->response, buffer, size);
}

const void* MVMAGetMessageDataBuffer(MVMA_MESSAGE message) {
  if (message == nullptr || message->data.empty()) return nullptr;
  return message->data.data();
}

const void* MVMAGetResponseDataBuffer(MVMA_MESSAGE message) {
  if (message == nullptr || message->response.empty()) return nullptr;
  return message->response.data();
}

MVMA_STATUS MVMAGetSender(MVMA_MESSAGE message, QMPHANDLE oid) {
  if (message == nullptr || oid == nullptr) return AGENT_E_INVALID_ARG;
  if (!message->received) return AGENT_E_FAILED;
  // The handle must name the sender with the bytes the broker delivered: an identifier that
  // policylib would read into another spelling (its parser reads "01" as 1) is not handed out.
  QMPHANDLE raw = nullptr;
  if (QmpCreatePolicyOID(message->sender.c_str(), &raw) != 0) return AGENT_E_FAILED;
  policylib::ScopedQmpHandle probe(raw);
  std::string text;
  if (!ReadOid(probe.get(), &text) || text != message->sender) return AGENT_E_FAILED;
  return QmpSetOID(oid, message->sender.c_str()) == 0 ? AGENT_S_OK : AGENT_E_FAILED;
}

const char* MVMAGetSenderBuffer(MVMA_MESSAGE message) {
  if (message == nullptr || !message->received) return nullptr;
  return message->sender.c_str();
}

MVMA_STATUS MVMAGetSenderUser(MVMA_MESSAGE message, uint32_t* user) {
  if (message == nullptr || user == nullptr) return AGENT_E_INVALID_ARG;
  if (!message->received) return AGENT_E_FAILED;
  *user = message->senderUser;
  return AGENT_S_OK;
}

MVMA_STATUS MVMAGetResponseStatus(MVMA_MESSAGE message) {
  return message == nullptr ? AGENT_E_INVALID_ARG : message->responseStatus;
}

MVMA_STATUS MVMASendMessage(MVMA_MODULE module, QMPHANDLE recipient, MVMA_MESSAGE message,
                            int32_t timeoutMs) {
  return Deliver(module, recipient, message, timeoutMs, /*synchronous=*/true);
}

MVMA_STATUS MVMAPostMessage(MVMA_MODULE module, QMPHANDLE recipient, MVMA_MESSAGE message,
                            int32_t timeoutMs) {
  return Deliver(module, recipient, message, timeoutMs, /*synchronous=*/false);
}

}  // extern "C"
