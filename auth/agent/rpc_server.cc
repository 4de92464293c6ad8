#include "auth/agent/rpc_server.h"

#include <chrono>
#include <thread>

#include "auth/agent/agent_log.h"
#include "auth/agent/live_clients.h"
#include "auth/common/credwarden_wire.h"
#include "auth/common/system_error.h"
#include "platform/thread/thread.h"

namespace credwarden {

RpcServer::RpcServer(EventLoop* loop, void* agent_link, std::function<void()> signal_shutdown)
    : loop_(loop), agent_link_(agent_link), signal_shutdown_(std::move(signal_shutdown)) {}

RpcServer::~RpcServer() {
  if (thread_ != nullptr) platform::CloseHandle(thread_);
  if (stopped_ != nullptr) platform::CloseHandle(stopped_);
}

bool RpcServer::Start() {
  stopped_ = platform::CreateEvent(true, false);
  if (stopped_ == nullptr) return false;
  queue_ = RequestQueue::Create(loop_, agent_link_);
  if (queue_ == nullptr) {
    platform::SetEvent(stopped_);
    return false;
  }
  LiveClients::Instance().Clear();
  SetHookCallsStopping(false);
  CW_TRACE("credwarden_rpc_calls_init(): build with credapi version %s", kBuiltForClientVersion);
  // PINs, passphrases and credential values travel in requests and answers.
  platform::lrpc::ServerOptions options;
  options.wipe_buffers = true;
  server_ = std::make_shared<platform::lrpc::Server>(options);
  {
    std::lock_guard<std::mutex> hold(listen_mutex_);
    stopping_ = false;
  }
  thread_ = platform::CreateThread([this]() -> uint32_t {
    ServerThread();
    return 0;
  });
  if (thread_ == nullptr) {
    CW_ERROR("failed to start rpc server...");
    platform::SetEvent(stopped_);
    return false;
  }
  return true;
}

void RpcServer::ServerThread() {
  using namespace platform::lrpc;
  // Callers are the local system account and the interactive user, on every Windows branch: other
  // local users exist here also where the system had none.
  RpcStatus st = server_->UseEndpoint(kEndpoint, AllowSystemAndInteractiveUser());
  CW_TRACE("RpcServerUseProtseqEp returned 0x%x", st);
  if (st != RPC_S_OK) {
    CW_ERROR("error in RpcServerUseProtseqEp (%s)", SystemErrorText(st).c_str());
    CW_ERROR("ERROR!!! credwarden will now shutdown!");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    if (signal_shutdown_) signal_shutdown_();
    platform::SetEvent(stopped_);
    CW_TRACE("rpc server stopped...");
    return;
  }
  st = server_->RegisterInterface(AuthInterfaceSpec());
  CW_TRACE("RpcServerRegisterIf returned 0x%x", st);
  CW_TRACE("Calling RpcServerListen");
  bool listening = false;
  {
    std::lock_guard<std::mutex> hold(listen_mutex_);
    if (!stopping_) {
      st = server_->Listen(kMinThreads, kMaxCalls);
      listening = st == RPC_S_OK;
    }
  }
  CW_TRACE("RpcServerListen returned: 0x%x", st);
  CW_DEBUG(kModuleRpcServer, 2, "server thread: %u to %u calls, listening %d", kMinThreads,
           kMaxCalls, listening ? 1 : 0);
  if (listening) {
    CW_TRACE("Calling RpcMgmtWaitServerListen... RPC server is listening");
    st = server_->WaitServerListen();
    CW_TRACE("RpcMgmtWaitServerListen returned: 0x%x", st);
  }
  platform::SetEvent(stopped_);
  CW_TRACE("rpc server stopped...");
}

void RpcServer::Stop() {
  using namespace platform::lrpc;
  if (server_ != nullptr) {
    CW_TRACE("Stopping rpc server listening...");
    RpcStatus st;
    {
      std::lock_guard<std::mutex> hold(listen_mutex_);
      stopping_ = true;
      st = server_->StopListening();
    }
    CW_TRACE("RpcMgmtStopServerListening returned: 0x%x", st);
    CW_TRACE("Unregistering rpc interface...");
    st = server_->UnregisterInterface(InterfaceIdentity());
    CW_TRACE("RpcServerUnregisterIf returned 0x%x", st);
  }
  // The logon hook's call lasts as long as the hook stays attached: tell it to end.
  SetHookCallsStopping(true);
  CW_TRACE("waiting for rpc_server to stop...");
  if (stopped_ != nullptr) {
    // Calls in progress wait for the main thread: keep serving their requests until the server
    // thread has seen the last one end.
    for (;;) {
      if (platform::WaitForSingleObject(stopped_, 20) == platform::WAIT_OBJECT_0) break;
      if (queue_ != nullptr) queue_->RunQueuedCalls();
    }
  }
  if (thread_ != nullptr) {
    platform::WaitForSingleObject(thread_, platform::INFINITE);
    platform::CloseHandle(thread_);
    thread_ = nullptr;
  }
  server_.reset();
  queue_.reset();
}

}  // namespace credwarden
