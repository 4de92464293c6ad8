#include "platform/lrpc/tests/example_counter.h"

#include <chrono>
#include <condition_variable>

namespace example {

using platform::lrpc::Binding;
using platform::lrpc::InterfaceId;
using platform::lrpc::InterfaceSpec;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::ServerCall;
using platform::lrpc::Writer;
using platform::lrpc::RPC_S_OK;

namespace {
constexpr uint32_t kCounterKind = 1;
constexpr uint32_t kOk = 0;
constexpr uint32_t kBadName = 1;
}  // namespace

InterfaceId CounterInterface() {
  return *InterfaceId::Parse("5d2c1b0a-9e8f-4a7b-b6c5-d4e3f2a1b0c9", 1, 0);
}

// ---- Server -------------------------------------------------------------------------------------

InterfaceSpec CounterServer::Spec() {
  InterfaceSpec spec;
  spec.id = CounterInterface();
  spec.procedures.resize(4);
  spec.procedures[kCounterOpen] = [this](ServerCall& call, Reader& in, Writer& out) {
    std::string name;
    if (!in.String(&name)) return in.status();
    if (name.empty()) {
      out.U32(kBadName);
      out.ContextHandle(0);
      return RPC_S_OK;
    }
    auto counter = std::make_shared<Counter>();
    counter->name = name;
    uint64_t handle = call.CreateContext(kCounterKind, counter, [this](std::shared_ptr<void> obj) {
      std::lock_guard<std::mutex> lock(mu_);
      run_down_.push_back(std::static_pointer_cast<Counter>(obj)->name);
      cv_.notify_all();
    });
    out.U32(kOk);
    out.ContextHandle(handle);
    return RPC_S_OK;
  };
  spec.procedures[kCounterAdd] = [](ServerCall& call, Reader& in, Writer& out) {
    uint64_t handle;
    int32_t delta;
    in.ContextHandle(&handle);
    in.I32(&delta);
    if (!in.ok()) return in.status();
    std::shared_ptr<Counter> counter;
    if (RpcStatus st = call.Lookup(handle, kCounterKind, &counter); st != RPC_S_OK) return st;
    std::lock_guard<std::mutex> lock(counter->mu);
    counter->total += delta;
    out.U32(kOk);
    out.I32(counter->total);
    return RPC_S_OK;
  };
  spec.procedures[kCounterClose] = [](ServerCall& call, Reader& in, Writer& out) {
    uint64_t handle;
    if (!in.ContextHandle(&handle)) return in.status();
    if (RpcStatus st = call.DestroyContext(handle, kCounterKind); st != RPC_S_OK) return st;
    out.U32(kOk);
    return RPC_S_OK;
  };
  spec.procedures[kCounterConfirm] = [](ServerCall& call, Reader& in, Writer& out) {
    uint64_t handle;
    if (!in.ContextHandle(&handle)) return in.status();
    std::shared_ptr<Counter> counter;
    if (RpcStatus st = call.Lookup(handle, kCounterKind, &counter); st != RPC_S_OK) return st;
    int32_t total;
    {
      std::lock_guard<std::mutex> lock(counter->mu);
      total = counter->total;
    }
    // Ask the client, on the thread that is waiting in this call.
    Writer question;
    question.I32(total);
    std::vector<uint8_t> answer;
    if (RpcStatus st = call.Callback(kClientApprove, question, &answer); st != RPC_S_OK) return st;
    Reader reply(answer);
    int32_t bonus;
    if (!reply.I32(&bonus)) return platform::lrpc::RPC_X_BAD_STUB_DATA;
    std::lock_guard<std::mutex> lock(counter->mu);
    counter->total += bonus;
    out.U32(kOk);
    out.I32(counter->total);
    return RPC_S_OK;
  };
  return spec;
}

RpcStatus CounterServer::Start() {
  if (RpcStatus st = server_.UseEndpoint(kCounterEndpoint, platform::lrpc::AllowEveryone()); st != RPC_S_OK) {
    return st;
  }
  if (RpcStatus st = server_.RegisterInterface(Spec()); st != RPC_S_OK) return st;
  return server_.Listen(2, 20);
}

void CounterServer::Stop() {
  server_.StopListening();
  server_.WaitServerListen();
}

std::vector<std::string> CounterServer::RunDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_down_;
}

bool CounterServer::WaitRunDown(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return run_down_.size() >= count; });
}

// ---- Client -------------------------------------------------------------------------------------

CounterClient::CounterClient(std::function<int32_t(int32_t)> approve) {
  Binding::Create(kCounterEndpoint, CounterInterface(), &binding_);
  binding_->RegisterCallback(kClientApprove, [approve](Reader& in, Writer& out) {
    int32_t total;
    if (!in.I32(&total)) return in.status();
    out.I32(approve(total));
    return RPC_S_OK;
  });
}

RpcStatus CounterClient::Open(const std::string& name, uint64_t* handle) {
  Writer in;
  in.String(name);
  std::vector<uint8_t> out;
  if (RpcStatus st = binding_->Call(kCounterOpen, in, &out); st != RPC_S_OK) return st;
  Reader r(out);
  uint32_t result;
  r.U32(&result);
  r.ContextHandle(handle);
  return r.ok() ? RPC_S_OK : platform::lrpc::RPC_X_BAD_STUB_DATA;
}

RpcStatus CounterClient::Add(uint64_t handle, int32_t delta, int32_t* total) {
  Writer in;
  in.ContextHandle(handle);
  in.I32(delta);
  std::vector<uint8_t> out;
  if (RpcStatus st = binding_->Call(kCounterAdd, in, &out); st != RPC_S_OK) return st;
  Reader r(out);
  uint32_t result;
  r.U32(&result);
  r.I32(total);
  return r.ok() ? RPC_S_OK : platform::lrpc::RPC_X_BAD_STUB_DATA;
}

RpcStatus CounterClient::Confirm(uint64_t handle, int32_t* total) {
  Writer in;
  in.ContextHandle(handle);
  std::vector<uint8_t> out;
  if (RpcStatus st = binding_->Call(kCounterConfirm, in, &out); st != RPC_S_OK) return st;
  Reader r(out);
  uint32_t result;
  r.U32(&result);
  r.I32(total);
  return r.ok() ? RPC_S_OK : platform::lrpc::RPC_X_BAD_STUB_DATA;
}

RpcStatus CounterClient::Close(uint64_t handle) {
  Writer in;
  in.ContextHandle(handle);
  std::vector<uint8_t> out;
  return binding_->Call(kCounterClose, in, &out);
}

}  // namespace example
