// The authentication RPC interface: its server (start, the server thread, stop), the access check
// and the manager routines of the 37 procedures.
//
// Every manager runs on an lrpc call thread. It checks its client handle against the live-client
// table, clears the client's error trace, applies its access rule and hands the real work to the
// main thread through the request queue. Managers that never wait (status, usage, event mask,
// error trace, version, explanation) run on the thread that read the call instead; the two of them
// that need the main thread leave their call open and the main thread answers it. Who the caller
// is comes from the kernel (the call's peer credentials), on every Windows branch.
#ifndef AUTH_AGENT_RPC_SERVER_H_
#define AUTH_AGENT_RPC_SERVER_H_

#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "auth/agent/event_loop.h"
#include "auth/agent/request_queue.h"
#include "platform/lrpc/lrpc.h"
#include "platform/sync/sync.h"

namespace credwarden {

inline constexpr char kAgentVersion[] = "2.00.158";
inline constexpr char kBuiltForClientVersion[] = "2.00.125";

// The interface with every procedure, for the server and for tests that serve it themselves.
platform::lrpc::InterfaceSpec AuthInterfaceSpec();

// check_client_access: pass (true) or refuse (false, with the trace entry and the log line) for
// `client` calling on behalf of the peer `caller`; `admits_party` for the U+A rule.
bool CheckClientAccess(credwarden_client* client, bool admits_party);

// While `stopping`, every logon-hook call in progress, and any that begins, calls its hook back
// once with 0x80 and ends: a stop of the server waits for its calls, and a hook stays attached
// until it is told. Cleared when the server starts.
void SetHookCallsStopping(bool stopping);

class RpcServer {
 public:
  // `signal_shutdown` asks the agent to shut down (the endpoint could not be used).
  RpcServer(EventLoop* loop, void* agent_link, std::function<void()> signal_shutdown);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // rpc_server_start: the stopped event, the request queue and the server thread. False when the
  // queue or the thread cannot be made (then the stopped event is signalled).
  bool Start();
  // rpc_server_stop: stops listening, unregisters the interface, waits for the server thread and
  // destroys the queue. While it waits it keeps running queued requests, so that calls in
  // progress can end. Main thread.
  void Stop();

  RequestQueue* queue() const { return queue_.get(); }

 private:
  void ServerThread();

  EventLoop* loop_;
  void* agent_link_;
  std::function<void()> signal_shutdown_;
  platform::HANDLE stopped_ = nullptr;
  platform::HANDLE thread_ = nullptr;
  std::unique_ptr<RequestQueue> queue_;
  std::shared_ptr<platform::lrpc::Server> server_;
  // Guards the step from "not stopping" to listening against Stop's "stopping" and
  // stop-listening, so a Stop that comes before the server listens is not lost.
  std::mutex listen_mutex_;
  bool stopping_ = false;
};

}  // namespace credwarden

#endif  // AUTH_AGENT_RPC_SERVER_H_
