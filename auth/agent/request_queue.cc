#include "auth/agent/request_queue.h"

#include <atomic>
#include <new>

#include "auth/agent/agent_log.h"
#include "auth/client/credwarden_result.h"

namespace credwarden {
namespace {

std::atomic<RequestQueue*> g_current{nullptr};

}  // namespace

std::unique_ptr<RequestQueue> RequestQueue::Create(EventLoop* loop, void* agent_link) {
  std::unique_ptr<RequestQueue> queue(new RequestQueue(loop, agent_link));
  queue->event_ = platform::CreateEvent(false, false);
  if (queue->event_ == nullptr) return nullptr;
  RequestQueue* raw = queue.get();
  if (!loop->RegisterEvent(queue->event_, [raw](platform::HANDLE) { raw->RunQueuedCalls(); }))
    return nullptr;
  g_current.store(raw);
  return queue;
}

RequestQueue::~RequestQueue() {
  RequestQueue* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  std::deque<credwarden_request*> left;
  {
    platform::MutexLock hold(&mutex_);
    left.swap(fifo_);
  }
  for (credwarden_request* request : left)
    if (request->on_done) delete request;  // a waiter owns the others
  if (event_ != nullptr) {
    loop_->UnregisterEvent(event_);
    platform::CloseHandle(event_);
  }
}

RequestQueue* RequestQueue::Current() { return g_current.load(); }

uint32_t RequestQueue::ExecOnMainThread(credwarden_request* request) {
  {
    platform::MutexLock hold(&request->done_mutex);
    request->done = false;
  }
  try {
    platform::MutexLock hold(&mutex_);
    fifo_.push_back(request);
  } catch (const std::bad_alloc&) {
    return CREDWARDEN_ERROR;
  }
  platform::SetEvent(event_);
  platform::MutexLock hold(&request->done_mutex);
  while (!request->done) request->done_signal.Wait(&request->done_mutex);
  return request->result;
}

bool RequestQueue::Post(std::unique_ptr<credwarden_request>* request) {
  // Given up before it is queued: the main thread may run and release it at once.
  credwarden_request* raw = request->release();
  try {
    platform::MutexLock hold(&mutex_);
    fifo_.push_back(raw);
  } catch (const std::bad_alloc&) {
    request->reset(raw);
    return false;
  }
  platform::SetEvent(event_);
  return true;
}

void RequestQueue::Run(credwarden_request* r) {
  const uintptr_t* a = r->args;
  switch (r->kind) {
    case kRequestOperation:
      r->result = r->operation(r->client != nullptr ? r->client->provider : nullptr, r->client,
                               a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
      break;
    case kRequestPlain2:
    case kRequestPlain6:
    case kRequestPlain4:
      r->result = r->function(a);
      break;
    default:  // kRequestParameterList and unknown kinds: nothing runs
      r->result = CREDWARDEN_ERROR;
      break;
  }
}

void RequestQueue::RunQueuedCalls() {
  for (;;) {
    credwarden_request* request;
    {
      platform::MutexLock hold(&mutex_);
      if (fifo_.empty()) return;
      request = fifo_.front();
      fifo_.pop_front();
    }
    CW_TRACE("client %u, call triggered",
             request->client != nullptr ? request->client->process_id : 0u);
    Run(request);
    if (request->on_done) {
      std::unique_ptr<credwarden_request> posted(request);
      try {
        posted->on_done(*posted);
      } catch (...) {
        // Out of memory answering: what on_done holds fails the call when it is released.
      }
      continue;
    }
    // Signalled under the lock: the waiter, which owns the request, cannot return and release
    // it before this thread is done with it.
    platform::MutexLock hold(&request->done_mutex);
    request->done = true;
    request->done_signal.Signal();
  }
}

size_t RequestQueue::pending() const {
  platform::MutexLock hold(&mutex_);
  return fifo_.size();
}

std::shared_ptr<HookState> RequestQueue::hook_state() const {
  platform::MutexLock hold(&slot_mutex_);
  return hook_state_;
}

void RequestQueue::set_hook_state(std::shared_ptr<HookState> state) {
  platform::MutexLock hold(&slot_mutex_);
  hook_state_ = std::move(state);
}

std::shared_ptr<HookState> RequestQueue::hook_state_or(std::shared_ptr<HookState> state) {
  platform::MutexLock hold(&slot_mutex_);
  if (!hook_state_) hook_state_ = std::move(state);
  return hook_state_;
}

}  // namespace credwarden
