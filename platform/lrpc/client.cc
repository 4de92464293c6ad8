// The client side: a binding with a pool of connections of one association.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/lrpc/frame.h"
#include "platform/lrpc/lrpc.h"

namespace platform::lrpc {

using internal::AssociationKey;

namespace {

struct IdleConnection {
  int fd;
  AssociationKey key;
};

// Counts the fork()s this process came out of, so that a binding can tell it runs in a child
// without asking the kernel for its pid on every call (a system call each time).
std::atomic<uint64_t> fork_generation{0};

uint64_t ForkGeneration() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

struct Binding::Impl {
  std::string endpoint;
  std::string path;
  InterfaceId id;
  BindingOptions options;

  std::mutex connect_mu;  // one bind at a time, so the first one settles the association
  std::mutex mu;
  std::vector<IdleConnection> idle;  // guarded by mu
  AssociationKey key{};              // guarded by mu; zero: no association yet
  uint64_t owner_generation = 0;     // ForkGeneration() of the owning process; guarded by mu

  std::mutex callbacks_mu;
  std::map<uint32_t, CallbackProcedure> callbacks;  // guarded by callbacks_mu

  ~Impl() {
    for (auto& c : idle) ::close(c.fd);
  }

  int64_t Deadline() const {
    return options.call_timeout_ms < 0 ? -1 : internal::NowMs() + options.call_timeout_ms;
  }

  // In a child made by fork() the inherited connections belong to the parent's association.
  void ForgetParentLocked() {  // REQUIRES: mu held
    const uint64_t self = ForkGeneration();
    if (owner_generation == self) return;
    for (auto& c : idle) ::close(c.fd);
    idle.clear();
    key = AssociationKey{};
    owner_generation = self;
  }

  // An idle connection of the current association, or -1. One the server has closed since is
  // not looked for here (that would cost every call a system call): a request cannot be sent on
  // it (the kernel refuses to write to a stream whose reader is gone), and Call tries again on a
  // fresh connection.
  int TakeIdle(AssociationKey* key_out) {
    std::lock_guard<std::mutex> lock(mu);
    ForgetParentLocked();
    while (!idle.empty()) {
      IdleConnection c = idle.back();
      idle.pop_back();
      if (c.key != key) {
        ::close(c.fd);
        continue;
      }
      *key_out = c.key;
      return c.fd;
    }
    return -1;
  }

  void GiveBack(int fd, const AssociationKey& k) {
    std::lock_guard<std::mutex> lock(mu);
    if (owner_generation != ForkGeneration() || k != key) {
      ::close(fd);
      return;
    }
    idle.push_back(IdleConnection{fd, k});
  }

  RpcStatus Connect(int64_t deadline, int* fd_out, AssociationKey* key_out) {
    std::lock_guard<std::mutex> connect_lock(connect_mu);
    AssociationKey presented;
    {
      std::lock_guard<std::mutex> lock(mu);
      ForgetParentLocked();
      presented = key;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      int e = errno;
      ::close(fd);
      return (e == EACCES || e == EPERM) ? RPC_S_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
    }
    Writer bind;
    bind.U32(static_cast<uint32_t>(internal::kBindBody));
    bind.U8(internal::kBind);
    bind.Raw(id.uuid.data(), id.uuid.size());
    bind.U16(id.major);
    bind.U16(id.minor);
    bind.Raw(presented.data(), presented.size());
    if (!internal::SendAll(fd, bind.data().data(), bind.size(), deadline)) {
      ::close(fd);
      return RPC_S_SERVER_UNAVAILABLE;
    }
    std::vector<uint8_t> body;
    internal::RecvResult rr = internal::RecvFrame(fd, 64, deadline, &body);
    if (rr != internal::RecvResult::kOk) {
      ::close(fd);
      return rr == internal::RecvResult::kTimeout ? RPC_S_CALL_CANCELLED : RPC_S_SERVER_UNAVAILABLE;
    }
    Reader reader(body);
    uint8_t type;
    uint32_t status;
    AssociationKey granted;
    reader.U8(&type);
    reader.U32(&status);
    reader.Raw(granted.data(), granted.size());
    if (!reader.ok() || type != internal::kBindAck || reader.remaining() != 0) {
      ::close(fd);
      return RPC_S_PROTOCOL_ERROR;
    }
    if (status != RPC_S_OK) {
      ::close(fd);
      return status;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // A new key means the server no longer knew ours (it restarted, or our last connection
      // went): the handles of the old association are gone with it.
      key = granted;
    }
    *fd_out = fd;
    *key_out = granted;
    return RPC_S_OK;
  }

  RpcStatus RunCallback(uint32_t procnum, const uint8_t* data, size_t size, Writer* out) {
    CallbackProcedure proc;
    {
      std::lock_guard<std::mutex> lock(callbacks_mu);
      auto it = callbacks.find(procnum);
      if (it != callbacks.end()) proc = it->second;
    }
    if (!proc) return RPC_S_PROCNUM_OUT_OF_RANGE;
    Reader in(data, size);
    RpcStatus st;
    try {
      st = proc(in, *out);
      if (st == RPC_S_OK && !in.ok()) st = RPC_X_BAD_STUB_DATA;
    } catch (const std::bad_alloc&) {
      st = RPC_S_OUT_OF_MEMORY;
    } catch (...) {
      st = RPC_S_CALL_FAILED;
    }
    if (st == RPC_S_OK && out->size() + 5 > options.max_frame) st = RPC_X_BAD_STUB_DATA;
    if (st != RPC_S_OK) {
      if (options.wipe_buffers) internal::Wipe(out->mutable_data().data(), out->size());
      out->mutable_data().clear();
    }
    return st;
  }

  // Runs one call on `fd`. Returns the status; *keep tells whether the connection is still usable.
  RpcStatus CallOn(int fd, uint32_t procnum, const std::vector<uint8_t>& input, int64_t deadline,
                   std::vector<uint8_t>* reply, bool* keep, bool* unsent) {
    *keep = false;
    *unsent = false;
    if (!internal::SendFrameParts(fd, internal::kRequest, procnum, input, deadline)) {
      *unsent = true;
      return RPC_S_CALL_FAILED;
    }
    std::vector<uint8_t> body;
    const bool wipe = options.wipe_buffers;
    struct BodyWipe {
      std::vector<uint8_t>& body;
      bool on;
      ~BodyWipe() {
        if (on) internal::WipeAndRelease(&body);
      }
    } body_wipe{body, wipe};
    for (;;) {
      internal::RecvResult rr = internal::RecvFrame(fd, options.max_frame, deadline, &body, wipe);
      if (rr == internal::RecvResult::kTimeout) return RPC_S_CALL_CANCELLED;
      if (rr != internal::RecvResult::kOk) return RPC_S_CALL_FAILED;
      if (body.size() < 5) return RPC_S_PROTOCOL_ERROR;
      Reader head(body.data() + 1, 4);
      uint32_t word;
      head.U32(&word);
      if (body[0] == internal::kResponse) {
        *keep = true;
        if (word != RPC_S_OK) return word;
        reply->assign(body.begin() + 5, body.end());
        return RPC_S_OK;
      }
      if (body[0] != internal::kCallback) return RPC_S_PROTOCOL_ERROR;
      Writer out;
      if (wipe) out.WipeOnRelease();
      RpcStatus st = RunCallback(word, body.data() + 5, body.size() - 5, &out);
      if (!internal::SendFrameParts(fd, internal::kCallbackResponse, st, out.data(), deadline)) {
        return RPC_S_CALL_FAILED;
      }
    }
  }
};

Binding::Binding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Binding::~Binding() = default;

RpcStatus Binding::Create(const std::string& endpoint, const InterfaceId& id,
                          std::unique_ptr<Binding>* out, BindingOptions options) {
  out->reset();
  if (!IsValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto impl = std::make_unique<Impl>();
  impl->endpoint = endpoint;
  impl->path = EndpointPath(endpoint);
  impl->id = id;
  impl->options = options;
  impl->owner_generation = ForkGeneration();
  out->reset(new Binding(std::move(impl)));
  return RPC_S_OK;
}

const std::string& Binding::endpoint() const { return impl_->endpoint; }

void Binding::RegisterCallback(uint32_t procnum, CallbackProcedure procedure) {
  std::lock_guard<std::mutex> lock(impl_->callbacks_mu);
  impl_->callbacks[procnum] = std::move(procedure);
}

RpcStatus Binding::Call(uint32_t procnum, const Writer& in, std::vector<uint8_t>* reply) {
  reply->clear();
  Impl& b = *impl_;
  if (in.size() + 5 > b.options.max_frame) return RPC_X_BAD_STUB_DATA;
  int64_t deadline = b.Deadline();
  // A pooled connection may have been closed by the server since its last use without our
  // noticing; a request that could not even be sent on it is tried once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    AssociationKey key;
    int fd = b.TakeIdle(&key);
    bool pooled = fd >= 0;
    if (!pooled) {
      RpcStatus st = b.Connect(deadline, &fd, &key);
      if (st != RPC_S_OK) return st;
    }
    bool keep, unsent;
    RpcStatus st = b.CallOn(fd, procnum, in.data(), deadline, reply, &keep, &unsent);
    if (keep) {
      b.GiveBack(fd, key);
    } else {
      ::close(fd);
    }
    if (unsent && pooled) continue;
    return st;
  }
  return RPC_S_CALL_FAILED;
}

}  // namespace platform::lrpc
