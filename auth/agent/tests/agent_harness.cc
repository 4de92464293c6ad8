#include "auth/agent/tests/agent_harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "auth/agent/error_trace.h"
#include "auth/agent/host_services.h"
#include "auth/agent/live_clients.h"
#include "platform/base/coding.h"
#include "tests/support/poll.h"

namespace credwarden::testing {

using platform::lrpc::Binding;
using platform::lrpc::Reader;
using platform::lrpc::RpcStatus;
using platform::lrpc::Writer;

AgentHarness::AgentHarness(Options options) {
  if (!loop_.ok()) return;
  main_ = std::thread([this] { loop_.Run(); });
  SetHostLoop(&loop_);
  RunOnMain([&] {
    context_.provider = options.provider;
    context_.handler = ClientHandler::Create(&loop_, options.link);
    context_.trace_push = credwarden_trace_push;
    context_.trace_clear = credwarden_trace_clear;
    context_.trace_read = credwarden_trace_read;
    SetAgentContext(&context_);
    rpc_ = std::make_unique<RpcServer>(&loop_, nullptr, [this] { ++shutdown_requests_; });
    started_ = context_.handler != nullptr && rpc_->Start();
  });
  if (started_) {
    std::string path = platform::lrpc::EndpointPath(kEndpoint);
    started_ = testing_support::PollUntil([&] {
      struct stat st;
      return ::stat(path.c_str(), &st) == 0;
    });
  }
}

AgentHarness::~AgentHarness() {
  if (main_.joinable()) {
    RunOnMain([&] {
      if (rpc_ != nullptr) rpc_->Stop();
      SetAgentContext(nullptr);
      context_.handler.reset();
      LiveClients::Instance().Clear();
    });
    loop_.Stop();
    main_.join();
    SetHostLoop(nullptr);
  }
}

void AgentHarness::RunOnMain(std::function<void()> fn) {
  std::promise<void> done;
  loop_.RegisterTimeout(0, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// ---- Callers --------------------------------------------------------------------------------

Caller LocalCaller(std::shared_ptr<Binding>* keep) {
  std::unique_ptr<Binding> b;
  Binding::Create(kEndpoint, InterfaceIdentity(), &b);
  std::shared_ptr<Binding> binding(std::move(b));
  if (keep != nullptr) *keep = binding;
  return [binding](uint32_t opnum, const Writer& in, std::vector<uint8_t>* reply) {
    return binding->Call(opnum, in, reply);
  };
}

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFrame(int fd, uint32_t word, const std::vector<uint8_t>& bytes) {
  uint8_t head[8];
  platform::PutLE32(head, word);
  platform::PutLE32(head + 4, static_cast<uint32_t>(bytes.size()));
  return WriteAll(fd, head, 8) && WriteAll(fd, bytes.data(), bytes.size());
}

bool ReceiveFrame(int fd, uint32_t* word, std::vector<uint8_t>* bytes) {
  uint8_t head[8];
  if (!ReadAll(fd, head, 8)) return false;
  *word = platform::GetLE32(head);
  bytes->resize(platform::GetLE32(head + 4));
  return ReadAll(fd, bytes->data(), bytes->size());
}

constexpr uint32_t kDrop = 0xFFFFFFFE;

}  // namespace

Peer::Peer(uid_t uid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    int fd = fds[1];
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(3);
    std::unique_ptr<Binding> binding;
    uint32_t opnum;
    std::vector<uint8_t> in;
    while (ReceiveFrame(fd, &opnum, &in)) {
      if (opnum == kDrop) {
        binding.reset();
        if (!SendFrame(fd, 0, {})) break;
        continue;
      }
      if (binding == nullptr) Binding::Create(kEndpoint, InterfaceIdentity(), &binding);
      Writer w;
      w.Raw(in.data(), in.size());
      std::vector<uint8_t> reply;
      RpcStatus st = binding->Call(opnum, w, &reply);
      if (!SendFrame(fd, st, reply)) break;
    }
    _exit(0);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Caller Peer::caller() {
  int fd = fd_;
  return [fd](uint32_t opnum, const Writer& in, std::vector<uint8_t>* reply) -> RpcStatus {
    uint32_t status = platform::lrpc::RPC_S_CALL_FAILED;
    if (!SendFrame(fd, opnum, in.data()) || !ReceiveFrame(fd, &status, reply))
      return platform::lrpc::RPC_S_CALL_FAILED;
    return status;
  };
}

void Peer::Drop() {
  uint32_t status;
  std::vector<uint8_t> reply;
  SendFrame(fd_, kDrop, {});
  ReceiveFrame(fd_, &status, &reply);
}

void Peer::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// ---- Typed calls ----------------------------------------------------------------------------

InitResult Initialize(const Caller& c, const std::string& identifier, const std::string& version,
                      uint32_t pid) {
  Writer in;
  in.String(identifier);
  in.String(version);
  in.U32(pid);
  std::vector<uint8_t> reply;
  RpcStatus st = c(kInitialize, in, &reply);
  InitResult r;
  if (st != 0) {
    r.result = 0xFFFF0000u | st;
    return r;
  }
  Reader out(reply);
  out.U32(&r.result);
  out.ContextHandle(&r.handle);
  return r;
}

uint32_t CallSimple(const Caller& c, uint32_t opnum, uint64_t handle,
                    const std::vector<uint32_t>& values, std::vector<uint8_t>* rest) {
  Writer in;
  in.ContextHandle(handle);
  for (uint32_t v : values) in.U32(v);
  std::vector<uint8_t> reply;
  RpcStatus st = c(opnum, in, &reply);
  if (st != 0) return 0xFFFF0000u | st;
  Reader out(reply);
  uint32_t result = 0;
  out.U32(&result);
  if (rest != nullptr) rest->assign(reply.begin() + 4, reply.end());
  return result;
}

uint32_t Uninitialize(const Caller& c, uint64_t handle) {
  return CallSimple(c, kUninitialize, handle);
}

std::vector<TraceEntry> GetErrorTrace(const Caller& c, uint64_t handle, uint32_t* result) {
  std::vector<uint8_t> rest;
  uint32_t r = CallSimple(c, kGetErrorTrace, handle, {}, &rest);
  if (result != nullptr) *result = r;
  std::vector<TraceEntry> entries;
  if (r >= 0xFFFF0000u) return entries;
  Reader in(rest);
  credwarden_error_trace* list = nullptr;
  if (!ReadErrorTrace(in, &list)) return entries;
  for (credwarden_error_trace* e = list; e != nullptr; e = e->next)
    entries.push_back({e->code, e->text != nullptr ? reinterpret_cast<char*>(e->text) : ""});
  FreeErrorTrace(list);
  return entries;
}

uint32_t GetVersion(const Caller& c, uint64_t handle, std::string* version) {
  std::vector<uint8_t> rest;
  uint32_t r = CallSimple(c, kGetVersion, handle, {}, &rest);
  version->clear();
  if (r < 0xFFFF0000u) {
    Reader in(rest);
    bool present = false;
    in.OptionalString(version, &present);
  }
  return r;
}

credwarden_function_entry* FindProviderOperation(credwarden_provider* p, const char* name) {
  for (void* item = credwarden_host_list_first(p->operations); item != nullptr;
       item = credwarden_host_list_next(p->operations)) {
    auto* e = static_cast<credwarden_function_entry*>(item);
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

}  // namespace credwarden::testing
