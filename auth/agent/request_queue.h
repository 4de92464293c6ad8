// The hand-over of work from the RPC threads to the agent's main thread. A manager routine fills
// a request and queues it; the main thread drains the queue in one pass, first in first out, and
// runs each request by its kind:
//   1  operation(provider of the client, client, argument words 1..10)
//   2  function(argument 1, argument 2)            (connect, disconnect)
//   3  function(argument 1 .. 6)                   (logon notification)
//   4  function(argument 1 .. 4)                   (hook policy reads and writes)
//   other: not run, result 1                        (the parameter-list call)
// A manager either waits for its request (ExecOnMainThread) or leaves it with the queue together
// with what answers the call (Post): then no thread waits, and the main thread itself answers once
// the request has run, so a call costs one wake-up of the main thread and none of a call thread.
// The queue also keeps the shared logon-hook state slot.
#ifndef AUTH_AGENT_REQUEST_QUEUE_H_
#define AUTH_AGENT_REQUEST_QUEUE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "auth/agent/client_record.h"
#include "auth/agent/event_loop.h"
#include "auth/common/credwarden_plugin.h"
#include "auth/common/data_view.h"
#include "platform/base/mutex.h"
#include "platform/sync/sync.h"

namespace credwarden {

inline constexpr uint32_t kRequestOperation = 1;
inline constexpr uint32_t kRequestPlain2 = 2;
inline constexpr uint32_t kRequestPlain6 = 3;
inline constexpr uint32_t kRequestPlain4 = 4;
// The parameter-list call (exec_params). The main thread runs nothing for it and answers 1 with
// no reply view: no provider operation or agent function takes a parameter list, the call has no
// access rule, so anything run for it would be open to every local caller, and a list nobody
// consumes is not worth decoding. It is still queued, so that it stays in order with the client's
// other calls and a later consumer plugs in here, on the main thread, leaving its reply in `view`.
inline constexpr uint32_t kRequestParameterList = 0;

struct credwarden_request {
  uint32_t kind = kRequestOperation;
  credwarden_operation operation = nullptr;  // kind 1
  std::function<uint32_t(const uintptr_t* args)> function;  // kinds 2 to 4
  data_view* view = nullptr;                 // the parameter-list call's reply, if any
  uintptr_t args[10] = {};
  uint32_t result = 0;
  credwarden_client* client = nullptr;
  // Out words of the operation for a posted request (no waiting frame holds them).
  uint32_t out_words[2] = {};
  // A posted request's answer: run on the main thread once the request has run, then the queue
  // releases the request. Must not block.
  std::function<void(credwarden_request& done)> on_done;
  // The completion the waiting RPC thread sleeps on: its own, not an event of the process's
  // object table, which would cost a handle made, looked up and closed for every call.
  platform::Mutex done_mutex;
  platform::CondVar done_signal;
  bool done GUARDED_BY(done_mutex) = false;
};

class RequestQueue {
 public:
  // credwarden_rpc_calls_init: makes the queue, registers its event with `loop` and records it as
  // the process's queue. `agent_link` is handed to the policy requests (kind 4). Null when the
  // event cannot be made or registered.
  static std::unique_ptr<RequestQueue> Create(EventLoop* loop, void* agent_link);
  // Queue destroy: unregisters and closes the event; posted requests left (their calls ended
  // without them) are released unrun. REQUIRES: no request waiting (the RPC server has stopped).
  ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // The process's queue, or null.
  static RequestQueue* Current();

  // exec_on_main_thread: queues `request`, wakes the main thread and waits without limit until it
  // has run the request; returns its result. A request that cannot be queued (no memory, no event)
  // answers 1 at once. REQUIRES: not called on the main thread.
  uint32_t ExecOnMainThread(credwarden_request* request);

  // Queues `*request` (its on_done set) and wakes the main thread without waiting: the main thread
  // runs it, calls on_done and releases it. False, leaving `*request` with the caller, when it
  // cannot be queued.
  bool Post(std::unique_ptr<credwarden_request>* request);

  // run_queued_calls: runs every queued request (also those queued while it runs). Main thread.
  void RunQueuedCalls();

  // Requests queued and not yet taken by the main thread.
  size_t pending() const;

  // The shared hook-state slot.
  std::shared_ptr<HookState> hook_state() const;
  void set_hook_state(std::shared_ptr<HookState> state);
  // Puts `state` into the slot when it is empty; returns what the slot holds afterwards.
  std::shared_ptr<HookState> hook_state_or(std::shared_ptr<HookState> state);

  void* agent_link() const { return agent_link_; }

 private:
  RequestQueue(EventLoop* loop, void* agent_link) : loop_(loop), agent_link_(agent_link) {}
  static void Run(credwarden_request* request);

  EventLoop* loop_;
  void* agent_link_;
  platform::HANDLE event_ = nullptr;
  mutable platform::Mutex mutex_;
  std::deque<credwarden_request*> fifo_ GUARDED_BY(mutex_);
  mutable platform::Mutex slot_mutex_;
  std::shared_ptr<HookState> hook_state_ GUARDED_BY(slot_mutex_);
};

}  // namespace credwarden

#endif  // AUTH_AGENT_REQUEST_QUEUE_H_
