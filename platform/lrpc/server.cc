// The RPC server: one I/O thread reads every connection (so a client that goes away is noticed at
// once, even while its call still runs) and hands complete requests to a pool of call threads.
// The I/O role moves between threads: the thread that read a request hands the role to an idle
// pool thread and runs the call itself, so a call does not wait for a second thread to wake up
// before it starts; the role's own hand-over happens beside the call, not in front of it. A
// procedure with an inline form runs on the I/O thread itself, with no hand-over at all.
//
// Writing never waits: a frame goes straight to the socket when nothing is queued before it, and
// what the socket cannot take is queued on the connection and written on EPOLLOUT by the I/O
// thread. A call answered later (DeferredReply) holds no thread; its connection closing cancels it.
//
// Map: Connection and Association; Server::Impl (pool, sending, associations, calls, the I/O
// loop); ServerCall; DeferredReply; Server.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/base.h"
#include "platform/base/coding.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/frame.h"
#include "platform/lrpc/lrpc.h"
#include "platform/lrpc/peer_budget.h"

namespace platform::lrpc {

using internal::AssociationKey;
using internal::FrameType;

namespace {

struct ContextEntry {
  uint32_t kind = 0;
  std::shared_ptr<void> object;
  Rundown rundown;
  BudgetHold hold;  // the handle's place in its user's share
};

struct Association {
  AssociationKey key{};
  PeerCredentials owner;
  std::array<uint8_t, 16> uuid{};
  int connections = 0;  // under Server::Impl::mu (another object's lock: not annotated)

  Mutex mu;
  bool ended GUARDED_BY(mu) = false;
  std::map<uint64_t, ContextEntry> contexts GUARDED_BY(mu);
};

struct RegisteredInterface {
  InterfaceSpec spec;
};

enum class ConnState { kUnbound, kIdle, kInCall };

struct Connection {
  explicit Connection(int f) : owner(f), fd(f) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ScopedFd owner;  // closes fd with the connection
  const int fd;
  PeerCredentials peer;
  bool allowed = false;
  int64_t accepted_ms = 0;
  bool awaiting_bind = true;  // counted in Server::Impl::unbound; I/O thread only
  // The frame being received: its length field, then its body, which grows as bytes come.
  uint8_t header[internal::kFrameHeader] = {};  // I/O thread only
  size_t header_have = 0;                       // I/O thread only
  std::vector<uint8_t> inbuf;                   // I/O thread only
  BudgetHold inbuf_hold;                        // what inbuf costs its user; I/O thread only
  // Bytes read beyond the frame they came with, from carry_pos on; I/O thread only.
  std::vector<uint8_t> carry;
  size_t carry_pos = 0;
  BudgetHold carry_hold;                        // what carry costs its user; I/O thread only
  BudgetHold connection_hold;                   // the connection's place in its user's share

  Mutex mu;
  CondVar cv;
  // Frames accepted for the peer and not yet written, oldest first; out_offset bytes of the first
  // are gone. Whoever finds the queue empty writes at once; the I/O thread writes the rest as the
  // socket drains (EPOLLOUT). What waits here is charged to the peer's user (out_hold).
  std::deque<std::vector<uint8_t>> outq GUARDED_BY(mu);
  size_t out_offset GUARDED_BY(mu) = 0;
  int64_t out_since_ms GUARDED_BY(mu) = 0;  // when the queue last moved
  BudgetHold out_hold GUARDED_BY(mu);
  // The open deferred call of this connection, if any (its DeferredReply owns it).
  internal::DeferredCall* deferred GUARDED_BY(mu) = nullptr;
  ConnState state GUARDED_BY(mu) = ConnState::kUnbound;
  bool closed GUARDED_BY(mu) = false;
  bool awaiting_callback GUARDED_BY(mu) = false;
  bool callback_done GUARDED_BY(mu) = false;
  std::vector<uint8_t> callback_reply GUARDED_BY(mu);
  std::shared_ptr<Association> assoc;             // set once at bind, before any call
  std::shared_ptr<RegisteredInterface> iface;     // set once at bind
};

// Runs a rundown list outside every lock; a rundown that throws is ignored (its object is gone).
void RunDown(std::map<uint64_t, ContextEntry>* contexts) {
  for (auto& [number, entry] : *contexts) {
    if (!entry.rundown) continue;
    try {
      entry.rundown(entry.object);
    } catch (...) {
    }
  }
  contexts->clear();
}

// A received frame's body: in the connection's buffer, or, when one read brought the frame
// whole, still in that read's own buffer, copied only when a call thread must keep it.
struct FrameBody {
  FrameBody() = default;
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;
  ~FrameBody() {
    if (wipe) internal::Wipe(owned.data(), owned.size());
  }

  std::span<const uint8_t> view;  // the body, wherever it is
  std::vector<uint8_t> owned;     // when not empty, what `view` shows
  bool wipe = false;              // the endpoint wipes its buffers

  // The body as a buffer of its own. REQUIRES: called once.
  std::vector<uint8_t> Take() {
    if (owned.empty()) owned.assign(view.begin(), view.end());
    view = {};
    return std::move(owned);
  }
};

// A frame body kept beyond its read (a request for a call thread, a callback's answer); wiped
// when it goes, when the endpoint wipes.
struct KeptBody {
  KeptBody(std::vector<uint8_t> b, bool w) : bytes(std::move(b)), wipe(w) {}
  KeptBody(KeptBody&& other) noexcept : bytes(std::move(other.bytes)), wipe(other.wipe) {
    other.bytes.clear();
  }
  KeptBody(const KeptBody&) = delete;
  KeptBody& operator=(const KeptBody&) = delete;
  KeptBody& operator=(KeptBody&&) = delete;
  ~KeptBody() { Release(); }
  void Release() {
    if (wipe) internal::Wipe(bytes.data(), bytes.size());
    bytes.clear();
    bytes.shrink_to_fit();
  }

  std::vector<uint8_t> bytes;
  bool wipe;
};

}  // namespace

struct ServerCall::Impl {
  Server::Impl* server;
  std::shared_ptr<Connection> conn;
  bool inline_call = false;
  std::shared_ptr<DeferredReply> deferred;  // made by Defer
  std::function<void()> after_answer;       // set by RunAfterAnswer
};

// A deferred call. `state` and `on_cancel` change under conn->mu (another object's lock).
struct internal::DeferredCall {
  enum State { kOpen, kAnswered, kCancelled };
  std::shared_ptr<Server::Impl> server;
  std::shared_ptr<Connection> conn;
  PeerCredentials caller;
  State state = kOpen;
  std::function<void()> on_cancel;
};

struct ServerCallAccess {
  static ServerCall Make(ServerCall::Impl* impl, const PeerCredentials& caller) {
    return ServerCall(impl, caller);
  }
  static internal::DeferredCall* State(const DeferredReply& reply) { return reply.impl_.get(); }
  static std::shared_ptr<DeferredReply> MakeDeferred(
      std::unique_ptr<internal::DeferredCall> state) {
    return std::shared_ptr<DeferredReply>(new DeferredReply(std::move(state)));
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : options(o),
        buffered_budget(o.max_buffered_per_user, o.max_buffered),
        connection_budget(o.max_connections_per_user, o.max_connections),
        context_budget(o.max_contexts_per_user, o.max_contexts) {}

  ServerOptions options;
  // The users' shares (see lrpc.h); declared first among the state so they outlive every holder.
  PeerBudget buffered_budget;
  PeerBudget connection_budget;
  PeerBudget context_budget;
  std::unique_ptr<PeerBudget> call_budget;  // made by Listen, before any call
  std::atomic<uint64_t> next_handle{1};

  Mutex mu;
  CondVar cv;
  std::string endpoint GUARDED_BY(mu);
  std::string path GUARDED_BY(mu);
  EndpointAccess access;                                      // set by UseEndpoint
  ScopedFd lock_fd GUARDED_BY(mu);
  ScopedFd listen_fd;  // I/O thread once listening
  std::map<std::array<uint8_t, 16>, std::shared_ptr<RegisteredInterface>> interfaces
      GUARDED_BY(mu);
  std::map<AssociationKey, std::shared_ptr<Association>> associations GUARDED_BY(mu);
  bool listening GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;  // Listen succeeded and WaitServerListen has not finished
  bool stop_requested GUARDED_BY(mu) = false;
  bool shutting_down GUARDED_BY(mu) = false;  // drop handles without rundown
  unsigned max_calls GUARDED_BY(mu) = 0;
  // Calls counted against max_calls, until their reply goes.
  unsigned in_flight GUARDED_BY(mu) = 0;
  unsigned active GUARDED_BY(mu) = 0;  // calls not yet completely finished (WaitServerListen)
  unsigned rundowns GUARDED_BY(mu) = 0;
  bool waiting GUARDED_BY(mu) = false;  // a thread is in WaitServerListen

  // The I/O role ("I/O thread only" below: whichever thread holds it, one at a time; the role
  // passes between threads under pool_mu).
  ScopedFd epoll_fd;
  ScopedFd wake_fd;
  std::atomic<bool> io_exit{false};
  std::thread io_thread;
  std::map<int, std::shared_ptr<Connection>> conns;  // I/O thread only
  int64_t next_bind_sweep_ms = 0;  // I/O thread only
  size_t unbound = 0;              // connections awaiting their bind; I/O thread only
  ScopedFd spare_fd;  // kept for turning peers away when descriptors run out; I/O thread
  bool listen_closed = false;            // I/O thread only
  std::function<void()> own_call;        // a call the I/O thread runs itself; I/O thread only
  std::atomic<int> queued_outputs{0};    // connections with frames waiting for EPOLLOUT

  // Call thread pool.
  Mutex pool_mu;
  CondVar pool_cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(pool_mu);
  std::vector<std::thread> threads GUARDED_BY(pool_mu);
  unsigned idle_threads GUARDED_BY(pool_mu) = 0;
  bool pool_stop GUARDED_BY(pool_mu) = false;
  bool io_vacant GUARDED_BY(pool_mu) = false;  // the I/O role waits for a pool thread to take it
  bool io_finished GUARDED_BY(pool_mu) = false;  // the I/O role closed every connection and ended

  // ---- pool ----
  void WorkerLoop() {
    pool_mu.Lock();
    for (;;) {
      ++idle_threads;
      while (!pool_stop && !io_vacant && tasks.empty()) pool_cv.Wait(&pool_mu);
      --idle_threads;
      if (io_vacant) {
        // Taken before any task: every connection waits for its reader.
        io_vacant = false;
        pool_mu.Unlock();
        IoLoop();
        pool_mu.Lock();
        continue;
      }
      if (tasks.empty()) break;  // stopping
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      pool_mu.Unlock();
      try {
        task();
      } catch (...) {
        // A task has caught what it could; whatever is left must not end the server's thread.
      }
      task = nullptr;
      pool_mu.Lock();
    }
    pool_mu.Unlock();
  }

  void SpawnWorker() REQUIRES(pool_mu) {
    threads.emplace_back([this] { WorkerLoop(); });
  }

  void Submit(std::function<void()> task) {
    {
      MutexLock lock(&pool_mu);
      tasks.push_back(std::move(task));
      if (idle_threads < tasks.size() + (io_vacant ? 1 : 0) || threads.empty()) {
        try {
          SpawnWorker();
        } catch (const std::system_error&) {
          // No thread to be had now: the task waits for one of the running threads.
        }
      }
    }
    // Notified after the lock is released, so that the woken thread does not at once block on it.
    pool_cv.Signal();
  }

  // Offers the I/O role to the pool. Returns false, and the caller keeps the role, when no thread
  // is idle and none can be started: the role must never be left without a taker, or a running
  // call's callback reply would never be read. REQUIRES: called by the thread holding the role,
  // which leaves I/O alone once this returns true.
  bool HandOffIo() {
    {
      MutexLock lock(&pool_mu);
      if (idle_threads < tasks.size() + 1) {
        try {
          SpawnWorker();
        } catch (const std::system_error&) {
          if (idle_threads == 0) return false;
        }
      }
      io_vacant = true;
    }
    pool_cv.Signal();
    return true;
  }

  void StopPool() {
    std::vector<std::thread> to_join;
    {
      MutexLock lock(&pool_mu);
      pool_stop = true;
      pool_cv.SignalAll();
    }
    // Workers only add threads from Submit, which nobody calls any more.
    {
      MutexLock lock(&pool_mu);
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
  }

  // ---- sending ----
  // Writes what the socket takes now. False on a broken connection.
  static bool WriteSome(int fd, const uint8_t* data, size_t size, size_t* done) {
    return internal::SendSomeParts(fd, data, size, nullptr, 0, done);
  }

  void WatchOutput(Connection& c, bool on) REQUIRES(c.mu) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Hands a frame (its head and its payload) to the connection without waiting: written now as
  // far as the socket takes it, the rest copied and queued for the I/O thread. False when the
  // connection is closed or breaks, or the user's share cannot hold what must wait (then the
  // connection is shut down).
  bool QueueFrameLocked(Connection& c, FrameType type, uint32_t word,
                        const std::vector<uint8_t>& payload) REQUIRES(c.mu) {
    if (c.closed) return false;
    uint8_t head[internal::kFrameHead];
    internal::MakeFrameHead(type, word, payload.size(), head);
    const size_t total = sizeof head + payload.size();
    size_t done = 0;
    if (c.outq.empty()) {
      if (!internal::SendSomeParts(c.fd, head, sizeof head, payload.data(), payload.size(),
                                   &done)) {
        ::shutdown(c.fd, SHUT_RDWR);  // the I/O thread sees the close and cleans up
        return false;
      }
      if (done == total) return true;
    }
    const size_t left = total - done;
    if (!c.out_hold.Grow(left)) {
      ::shutdown(c.fd, SHUT_RDWR);
      return false;
    }
    try {
      std::vector<uint8_t> rest;
      rest.reserve(left);
      if (done < sizeof head) rest.insert(rest.end(), head + done, head + sizeof head);
      const size_t from = done > sizeof head ? done - sizeof head : 0;
      rest.insert(rest.end(), payload.begin() + static_cast<std::ptrdiff_t>(from), payload.end());
      c.outq.push_back(std::move(rest));
    } catch (const std::bad_alloc&) {
      c.out_hold.Shrink(left);
      ::shutdown(c.fd, SHUT_RDWR);
      return false;
    }
    if (c.outq.size() == 1) {
      c.out_offset = 0;
      c.out_since_ms = internal::NowMs();
      WatchOutput(c, true);
      // The I/O thread must look at the clock while anything waits (send_timeout_ms).
      if (queued_outputs.fetch_add(1) == 0) Wake();
    }
    return true;
  }

  bool SendFrame(Connection& c, FrameType type, uint32_t word, const std::vector<uint8_t>& payload) {
    MutexLock lock(&c.mu);
    return QueueFrameLocked(c, type, word, payload);
  }

  // Writes what waits, as far as the socket takes it. I/O thread only.
  void FlushOutput(const std::shared_ptr<Connection>& c) {
    bool failed = false;
    {
      MutexLock lock(&c->mu);
      while (!c->outq.empty()) {
        std::vector<uint8_t>& f = c->outq.front();
        size_t done = 0;
        if (!WriteSome(c->fd, f.data() + c->out_offset, f.size() - c->out_offset, &done)) {
          failed = true;
          break;
        }
        if (done > 0) c->out_since_ms = internal::NowMs();
        c->out_offset += done;
        c->out_hold.Shrink(done);
        if (c->out_offset < f.size()) break;
        if (options.wipe_buffers) internal::Wipe(f.data(), f.size());
        c->outq.pop_front();
        c->out_offset = 0;
      }
      if (!failed && c->outq.empty()) {
        WatchOutput(*c, false);
        queued_outputs.fetch_sub(1);
      }
    }
    if (failed) CloseConnection(c);
  }

  // ---- associations ----
  // Ends an association that lost its last connection. Handles left are run down on a call
  // thread, or, while shutting down, moved to *dropped for the caller to release outside mu; when
  // no memory is left to hand them to a call thread they go to *run_here, for the caller to run
  // down outside mu. REQUIRES: mu held.
  void EndAssociationLocked(const std::shared_ptr<Association>& a,
                            std::map<uint64_t, ContextEntry>* dropped,
                            std::map<uint64_t, ContextEntry>* run_here) REQUIRES(mu) {
    associations.erase(a->key);
    std::map<uint64_t, ContextEntry> left;
    {
      MutexLock al(&a->mu);
      a->ended = true;
      left.swap(a->contexts);
    }
    if (left.empty()) return;
    if (shutting_down) {
      dropped->swap(left);
      return;
    }
    try {
      auto holder = std::make_shared<std::map<uint64_t, ContextEntry>>();
      holder->swap(left);
      ++rundowns;
      try {
        Submit([this, holder] {
          RunDown(holder.get());
          MutexLock lock(&mu);
          --rundowns;
          cv.SignalAll();
        });
      } catch (const std::bad_alloc&) {
        --rundowns;
        left.swap(*holder);
        throw;
      }
    } catch (const std::bad_alloc&) {
      run_here->swap(left);
    }
  }

  void DetachConnection(Connection& c) {
    std::shared_ptr<Association> a = c.assoc;
    if (!a) return;
    std::map<uint64_t, ContextEntry> dropped;
    std::map<uint64_t, ContextEntry> run_here;
    {
      MutexLock lock(&mu);
      if (--a->connections == 0) EndAssociationLocked(a, &dropped, &run_here);
    }
    RunDown(&run_here);
  }

  // ---- call threads ----
  void FinishCall(const std::shared_ptr<Connection>& c) {
    // Handles made by a call that outlived its association are run down here.
    std::map<uint64_t, ContextEntry> late;
    if (c->assoc) {
      MutexLock al(&c->assoc->mu);
      if (c->assoc->ended) late.swap(c->assoc->contexts);
    }
    bool drop;
    {
      MutexLock lock(&mu);
      drop = shutting_down;
    }
    if (!drop) RunDown(&late);
    late.clear();
    MutexLock lock(&mu);
    --active;
    // Only WaitServerListen waits for calls to end, and only once a stop was asked for (the
    // stop wakes it itself). Waking it after every call would cost each call a wake-up and a
    // contended lock.
    if (stop_requested && active == 0) cv.SignalAll();
  }

  // Ends a call that is answered: it no longer counts, and its answer goes. `out` is sent only
  // with RPC_S_OK.
  void EndCall(const std::shared_ptr<Connection>& c, RpcStatus st, const Writer& out) {
    if (st == RPC_S_OK && out.size() + 5 > options.max_frame) st = RPC_S_CALL_FAILED;
    static const std::vector<uint8_t> kNothing;
    {
      // The client may call again as soon as it has the reply; this call no longer counts then.
      MutexLock lock(&mu);
      --in_flight;
    }
    call_budget->Release(c->peer.uid, 1);
    {
      MutexLock lock(&c->mu);
      c->state = ConnState::kIdle;
      QueueFrameLocked(*c, internal::kResponse, st, st == RPC_S_OK ? out.data() : kNothing);
    }
    FinishCall(c);
  }

  // A deferred call whose connection closed: it ends without an answer, and its owner is told.
  void CancelDeferred(const std::shared_ptr<Connection>& c, std::function<void()> on_cancel) {
    EndCall(c, RPC_S_CALL_FAILED, Writer());
    if (!on_cancel) return;
    try {
      on_cancel();
    } catch (...) {
      // The owner's clean-up failed; the call is over all the same.
    }
  }

  // Runs a procedure; the answer (or the deferral) is in *out and the result.
  RpcStatus Invoke(const Procedure& proc, ServerCall::Impl* impl, std::span<const uint8_t> body,
                   Writer* out) {
    Reader in(body.data() + 5, body.size() - 5);
    ServerCall call = ServerCallAccess::Make(impl, impl->conn->peer);
    RpcStatus st;
    try {
      st = proc(call, in, *out);
      if (st == RPC_S_OK && !in.ok()) st = RPC_X_BAD_STUB_DATA;
    } catch (const std::bad_alloc&) {
      st = RPC_S_OUT_OF_MEMORY;
    } catch (...) {
      st = RPC_S_CALL_FAILED;
    }
    // A thread never carries one caller's identity into the next call.
    if (IsImpersonating()) platform::RevertToSelf();
    return st;
  }

  // What follows a procedure's return: its answer, or, for a deferred call, nothing yet (unless
  // the connection closed before the deferral was known: then the call is cancelled here).
  void Conclude(const std::shared_ptr<Connection>& c, RpcStatus st, Writer& out,
                const std::shared_ptr<DeferredReply>& deferred) {
    if (deferred) {
      if (st != RPC_S_ASYNC_CALL_PENDING) {
        deferred->Complete(st, out);
        return;
      }
      std::function<void()> on_cancel;
      {
        MutexLock lock(&c->mu);
        internal::DeferredCall* d = ServerCallAccess::State(*deferred);
        if (!c->closed || d->state != internal::DeferredCall::kOpen) return;
        d->state = internal::DeferredCall::kCancelled;
        if (c->deferred == d) c->deferred = nullptr;
        on_cancel = std::move(d->on_cancel);
      }
      CancelDeferred(c, std::move(on_cancel));
      return;
    }
    if (st == RPC_S_ASYNC_CALL_PENDING || st == RPC_S_CALL_WOULD_BLOCK) st = RPC_S_CALL_FAILED;
    EndCall(c, st, out);
  }

  void RunCall(std::shared_ptr<Connection> c, uint32_t procnum, KeptBody body,
               BudgetHold* request_hold) {
    Writer out;
    if (options.wipe_buffers) out.WipeOnRelease();
    ServerCall::Impl impl{this, c, false, nullptr, nullptr};
    RpcStatus st = Invoke(c->iface->spec.procedures[procnum], &impl, body.bytes, &out);
    body.Release();
    request_hold->Reset();
    Conclude(c, st, out, impl.deferred);
    RunAfterAnswer(impl);
  }

  // What the procedure left to do once its answer went (ServerCall::RunAfterAnswer).
  static void RunAfterAnswer(ServerCall::Impl& impl) {
    if (!impl.after_answer) return;
    try {
      impl.after_answer();
    } catch (...) {
      // Its owner's business; the call is over all the same.
    }
    impl.after_answer = nullptr;
  }

  // Runs the inline form of a procedure on the I/O thread. False, with nothing done, when it
  // declined (the call then goes to a call thread).
  bool RunInline(const std::shared_ptr<Connection>& c, uint32_t procnum,
                 std::span<const uint8_t> body) {
    Writer out;
    if (options.wipe_buffers) out.WipeOnRelease();
    ServerCall::Impl impl{this, c, true, nullptr, nullptr};
    RpcStatus st = Invoke(c->iface->spec.inline_procedures[procnum], &impl, body, &out);
    if (st == RPC_S_CALL_WOULD_BLOCK && !impl.deferred && !impl.after_answer) return false;
    Conclude(c, st, out, impl.deferred);
    RunAfterAnswer(impl);
    return true;
  }

  // ---- I/O thread ----
  void CloseConnection(const std::shared_ptr<Connection>& c) {
    BindSettled(*c);
    internal::Wipe(c->inbuf.data(), options.wipe_buffers ? c->inbuf.size() : 0);
    c->inbuf.clear();
    c->inbuf.shrink_to_fit();
    c->inbuf_hold.Reset();
    internal::Wipe(c->carry.data(), options.wipe_buffers ? c->carry.size() : 0);
    c->carry.clear();
    c->carry.shrink_to_fit();
    c->carry_pos = 0;
    c->carry_hold.Reset();
    c->connection_hold.Reset();
    epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
    bool cancelled = false;
    std::function<void()> on_cancel;
    {
      MutexLock lock(&c->mu);
      c->closed = true;
      if (!c->outq.empty()) {
        if (options.wipe_buffers)
          for (auto& f : c->outq) internal::Wipe(f.data(), f.size());
        c->outq.clear();
        c->out_offset = 0;
        queued_outputs.fetch_sub(1);
      }
      c->out_hold.Reset();
      if (c->deferred != nullptr) {
        c->deferred->state = internal::DeferredCall::kCancelled;
        on_cancel = std::move(c->deferred->on_cancel);
        c->deferred = nullptr;
        cancelled = true;
      }
      c->cv.SignalAll();
    }
    conns.erase(c->fd);
    DetachConnection(*c);
    if (cancelled) CancelDeferred(c, std::move(on_cancel));
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spare_fd.valid()) {
          // Out of descriptors: take the waiting peer with the spare one and turn it away, or the
          // listening socket would stay readable and the loop would spin.
          spare_fd.reset();
          ScopedFd refused(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
          refused.reset();
          spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          continue;
        }
        return;  // EAGAIN
      }
      std::shared_ptr<Connection> c;
      try {
        c = std::make_shared<Connection>(fd);
      } catch (const std::bad_alloc&) {
        ::close(fd);
        continue;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;  // c closes fd
      c->peer = PeerCredentials{cred.pid, cred.uid, cred.gid};
      // A user past its share of connections is turned away; the others are not touched.
      c->connection_hold = BudgetHold(&connection_budget, c->peer.uid);
      if (!c->connection_hold.Grow(1)) continue;
      c->inbuf_hold = BudgetHold(&buffered_budget, c->peer.uid);
      c->carry_hold = BudgetHold(&buffered_budget, c->peer.uid);
      {
        MutexLock lock(&c->mu);
        c->out_hold = BudgetHold(&buffered_budget, c->peer.uid);
      }
      c->accepted_ms = internal::NowMs();
      c->allowed = access ? access(c->peer) : true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      try {
        conns[fd] = c;
      } catch (const std::bad_alloc&) {
        continue;
      }
      if (epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        conns.erase(fd);
        continue;
      }
      ++unbound;
    }
  }

  // Closes the connections that have not completed their bind in time, so that idle peers
  // cannot keep connections (and descriptors) without end.
  // Also closes the connections whose peer has left a reply unread for send_timeout_ms.
  void SweepUnbound() {
    const bool binds = unbound > 0 && options.bind_timeout_ms >= 0;
    const bool outputs = queued_outputs.load() > 0 && options.send_timeout_ms >= 0;
    if (!binds && !outputs) return;
    int64_t now = internal::NowMs();
    if (now < next_bind_sweep_ms) return;
    next_bind_sweep_ms = now + 250;
    std::vector<std::shared_ptr<Connection>> late;
    for (auto& [fd, c] : conns) {
      if (binds && c->awaiting_bind && now - c->accepted_ms >= options.bind_timeout_ms) {
        late.push_back(c);
        continue;
      }
      if (outputs) {
        MutexLock lock(&c->mu);
        if (!c->outq.empty() && now - c->out_since_ms >= options.send_timeout_ms) late.push_back(c);
      }
    }
    for (auto& c : late) CloseConnection(c);
  }

  // How long the I/O thread may wait for events: until the next sweep while any connection has
  // not bound or has a reply waiting, else without limit.
  int EventWaitMs() const {
    return (unbound > 0 && options.bind_timeout_ms >= 0) ||
                   (queued_outputs.load() > 0 && options.send_timeout_ms >= 0)
               ? 250
               : -1;
  }

  // The connection no longer awaits its bind (it bound, or it goes). I/O thread only.
  void BindSettled(Connection& c) {
    if (!c.awaiting_bind) return;
    c.awaiting_bind = false;
    --unbound;
  }

  // Answers a bind and returns whether the connection stays.
  bool HandleBind(const std::shared_ptr<Connection>& c, std::span<const uint8_t> body) {
    Reader r(body.data() + 1, body.size() - 1);
    std::array<uint8_t, 16> uuid;
    uint16_t major, minor;
    AssociationKey key;
    r.Raw(uuid.data(), uuid.size());
    r.U16(&major);
    r.U16(&minor);
    r.Raw(key.data(), key.size());
    if (!r.ok()) return false;

    RpcStatus st = RPC_S_OK;
    AssociationKey granted{};
    if (!c->allowed) {
      st = RPC_S_ACCESS_DENIED;
    } else {
      MutexLock lock(&mu);
      auto it = interfaces.find(uuid);
      if (stop_requested) {
        st = RPC_S_SERVER_UNAVAILABLE;
      } else if (it == interfaces.end() || it->second->spec.id.major != major ||
                 it->second->spec.id.minor < minor) {
        st = RPC_S_UNKNOWN_IF;
      } else {
        std::shared_ptr<Association> a;
        if (key != AssociationKey{}) {
          auto found = associations.find(key);
          if (found != associations.end()) {
            a = found->second;
            if (a->owner.pid != c->peer.pid || a->owner.uid != c->peer.uid || a->uuid != uuid) {
              st = RPC_S_ACCESS_DENIED;  // someone else's association
              a.reset();
            }
          }
        }
        if (st == RPC_S_OK && !a) {
          a = std::make_shared<Association>();
          do {
            internal::RandomBytes(a->key.data(), a->key.size());
          } while (a->key == AssociationKey{} || associations.count(a->key) != 0);
          a->owner = c->peer;
          a->uuid = uuid;
          associations[a->key] = a;
        }
        if (st == RPC_S_OK) {
          ++a->connections;
          c->assoc = a;
          c->iface = it->second;
          granted = a->key;
        }
      }
    }
    std::vector<uint8_t> payload(granted.begin(), granted.end());
    if (st == RPC_S_OK) {
      MutexLock lock(&c->mu);
      c->state = ConnState::kIdle;
    }
    if (st == RPC_S_OK) BindSettled(*c);
    bool sent = SendFrame(*c, internal::kBindAck, st, payload);
    return sent && st == RPC_S_OK;
  }

  // Returns whether the connection stays.
  bool HandleRequest(const std::shared_ptr<Connection>& c, FrameBody&& frame,
                     BudgetHold&& request_hold) {
    const std::span<const uint8_t> body = frame.view;
    Reader r(body.data() + 1, body.size() - 1);
    uint32_t procnum;
    if (!r.U32(&procnum)) return false;
    RpcStatus st = RPC_S_OK;
    bool run_inline = false;
    {
      MutexLock lock(&mu);
      auto it = interfaces.find(c->assoc->uuid);
      if (stop_requested) {
        st = RPC_S_SERVER_UNAVAILABLE;
      } else if (it == interfaces.end() || it->second != c->iface) {
        st = RPC_S_UNKNOWN_IF;
      } else if (procnum >= c->iface->spec.procedures.size() ||
                 !c->iface->spec.procedures[procnum]) {
        st = RPC_S_PROCNUM_OUT_OF_RANGE;
      } else if (in_flight >= max_calls || !call_budget->TryCharge(c->peer.uid, 1)) {
        st = RPC_S_SERVER_TOO_BUSY;
      } else {
        ++in_flight;
        ++active;
        const auto& fast = c->iface->spec.inline_procedures;
        run_inline = procnum < fast.size() && fast[procnum];
      }
    }
    if (st != RPC_S_OK) return SendFrame(*c, internal::kResponse, st, {});
    {
      MutexLock lock(&c->mu);
      c->state = ConnState::kInCall;
    }
    if (run_inline) {
      bool done = false;
      try {
        done = RunInline(c, procnum, body);
      } catch (const std::bad_alloc&) {
        // Nothing was done: the call goes the ordinary way below (or fails there).
      }
      if (done) return true;
    }
    // The request's bytes stay charged to its user until the call is done with them.
    try {
      auto hold = std::make_shared<BudgetHold>(std::move(request_hold));
      // The pool runs every task it was given, so the body reaches RunCall, which wipes it.
      std::function<void()> task = [this, c, procnum, hold, b = frame.Take()]() mutable {
        RunCall(c, procnum, KeptBody(std::move(b), options.wipe_buffers), hold.get());
      };
      // The first request of a round of events is run by this thread once the round is read.
      if (own_call) {
        Submit(std::move(task));
      } else {
        own_call = std::move(task);
      }
    } catch (const std::bad_alloc&) {
      // The call cannot be queued: it is answered as failed, counted as finished.
      EndCall(c, RPC_S_OUT_OF_MEMORY, Writer());
    }
    return true;
  }

  // Returns whether the connection stays.
  bool HandleFrame(const std::shared_ptr<Connection>& c, FrameBody&& frame, BudgetHold&& hold) {
    const std::span<const uint8_t> body = frame.view;
    uint8_t type = body[0];
    ConnState state;
    bool awaiting;
    {
      MutexLock lock(&c->mu);
      state = c->state;
      awaiting = c->awaiting_callback;
    }
    switch (state) {
      case ConnState::kUnbound:
        if (type != internal::kBind || body.size() != internal::kBindBody) return false;
        return HandleBind(c, body);
      case ConnState::kIdle:
        if (type != internal::kRequest || body.size() < 5) return false;
        {
          // A client reads each answer whole before it asks again; one that does not gets no
          // second answer queued behind the first.
          MutexLock lock(&c->mu);
          if (!c->outq.empty()) return false;
        }
        return HandleRequest(c, std::move(frame), std::move(hold));
      case ConnState::kInCall:
        if (!awaiting || type != internal::kCallbackResponse || body.size() < 5) return false;
        {
          std::vector<uint8_t> reply = frame.Take();
          MutexLock lock(&c->mu);
          c->callback_reply = std::move(reply);
          c->callback_done = true;
          c->awaiting_callback = false;
          c->cv.SignalAll();
        }
        return true;
    }
    return false;
  }

  // Reads what the connection has. The body of a frame grows as its bytes come (never to the
  // length its header announces) and is charged to the peer's user as it grows. One read takes a
  // frame's length and body together; what a read brings beyond its frame (a client that did not
  // wait for its answer) is kept, charged to the user, for the next frame. A body that one read
  // brought whole is handed on where it lies, in the read's buffer.
  void ReadConnection(const std::shared_ptr<Connection>& c) {
    uint8_t chunk[65536];
    // What the reads brought stays nowhere once they are handled, when the endpoint wipes.
    struct ChunkWipe {
      uint8_t* data;
      size_t high = 0;
      ~ChunkWipe() { internal::Wipe(data, high); }
    } chunk_wipe{chunk};
    const bool wipe = options.wipe_buffers;
    for (;;) {
      const bool from_carry = c->carry_pos < c->carry.size();
      const uint8_t* data;
      size_t len;
      if (from_carry) {
        data = c->carry.data() + c->carry_pos;
        len = c->carry.size() - c->carry_pos;
      } else {
        ssize_t r = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (r <= 0) return CloseConnection(c);  // end of stream or error
        data = chunk;
        len = static_cast<size_t>(r);
        if (wipe) chunk_wipe.high = std::max(chunk_wipe.high, len);
      }
      size_t used = 0;
      size_t body_taken = 0;
      bool complete = false;
      std::span<const uint8_t> whole;  // a body that came whole with this read, where it lies
      while (used < len && !complete) {
        if (c->header_have < internal::kFrameHeader) {
          size_t take = std::min(internal::kFrameHeader - c->header_have, len - used);
          std::memcpy(c->header + c->header_have, data + used, take);
          c->header_have += take;
          used += take;
          if (c->header_have < internal::kFrameHeader) break;
          uint32_t n = GetLE32(c->header);
          bool bound;
          {
            MutexLock lock(&c->mu);
            bound = c->state != ConnState::kUnbound;
          }
          uint32_t cap = bound ? options.max_frame : internal::kMaxUnboundFrame;
          if (n == 0 || n > cap) return CloseConnection(c);
          continue;
        }
        uint32_t n = GetLE32(c->header);
        if (!from_carry && c->inbuf.empty() && len - used >= n) {
          // The whole body came with this read: it is used from the read's buffer (charged as a
          // growing body would be), not copied into one of its own first.
          if (!c->inbuf_hold.Grow(n)) return CloseConnection(c);
          whole = std::span<const uint8_t>(data + used, n);
          used += n;
          body_taken += n;
          complete = true;
          break;
        }
        size_t take = std::min<size_t>(n - c->inbuf.size(), len - used);
        // A user past its share of bytes in flight loses this connection.
        if (!from_carry && !c->inbuf_hold.Grow(take)) return CloseConnection(c);
        size_t size = c->inbuf.size();
        if (size + take > c->inbuf.capacity()) {
          // Doubling, but never past the announced length.
          size_t room = std::max<size_t>({size * 2, size + take, sizeof chunk});
          internal::Reserve(&c->inbuf, std::min<size_t>(room, n), wipe);
        }
        c->inbuf.insert(c->inbuf.end(), data + used, data + used + take);
        used += take;
        body_taken += take;
        complete = c->inbuf.size() == n;
      }
      if (from_carry) {
        // Already charged while it waited: the charge moves with the bytes.
        c->carry_pos += used;
        c->carry_hold.Shrink(used);
        if (!c->inbuf_hold.Grow(body_taken)) return CloseConnection(c);
        if (c->carry_pos == c->carry.size()) {
          if (wipe) internal::Wipe(c->carry.data(), c->carry.size());
          c->carry.clear();
          c->carry_pos = 0;
        }
      } else if (used < len) {
        if (!c->carry_hold.Grow(len - used)) return CloseConnection(c);
        if (wipe) internal::WipeAndRelease(&c->carry);
        c->carry.assign(data + used, data + len);
        c->carry_pos = 0;
      }
      if (!complete) continue;
      FrameBody frame;
      frame.wipe = wipe;
      if (!whole.empty()) {
        frame.view = whole;
      } else {
        frame.owned.swap(c->inbuf);
        frame.view = frame.owned;
      }
      c->header_have = 0;
      BudgetHold hold = std::move(c->inbuf_hold);
      c->inbuf_hold = BudgetHold(&buffered_budget, c->peer.uid);
      if (!HandleFrame(c, std::move(frame), std::move(hold))) return CloseConnection(c);
      // A client sends its next frame only once it has its answer: looking for one now would
      // cost a read that finds nothing. What came already is taken now; what comes later is
      // reported by epoll (level triggered).
      if (c->carry_pos >= c->carry.size()) return;
    }
  }

  // Holds the I/O role until it is handed on together with a call (which this thread then runs)
  // or the server ends (then every connection is closed and io_finished is set).
  void IoLoop() {
    epoll_event events[64];
    for (;;) {
      if (!listen_closed) {
        bool stop;
        {
          MutexLock lock(&mu);
          stop = stop_requested;
        }
        if (stop) {
          epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
          listen_fd.reset();
          listen_closed = true;
        }
      }
      if (io_exit.load()) break;
      int n = epoll_wait(epoll_fd.get(), events, 64, EventWaitMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd.get()) {
          uint64_t v;
          while (::read(wake_fd.get(), &v, sizeof v) > 0) {
          }
          continue;
        }
        if (fd == listen_fd.get()) {
          try {
            Accept();
          } catch (const std::bad_alloc&) {
            // The peer being accepted is dropped (its descriptor with it); the loop goes on.
          }
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        std::shared_ptr<Connection> c = it->second;
        if ((events[i].events & EPOLLOUT) != 0) {
          FlushOutput(c);
          it = conns.find(fd);
          if (it == conns.end() || it->second != c) continue;
        }
        if ((events[i].events & ~static_cast<uint32_t>(EPOLLOUT)) == 0) continue;
        try {
          ReadConnection(c);
        } catch (const std::bad_alloc&) {
          // Out of memory serving this peer: it loses its connection, the others go on.
          if (conns.count(fd) != 0) CloseConnection(c);
        }
      }
      try {
        SweepUnbound();
      } catch (const std::bad_alloc&) {
        // Tried again at the next round.
      }
      if (own_call) {
        std::function<void()> task = std::move(own_call);
        own_call = nullptr;
        if (!HandOffIo()) {
          Submit(std::move(task));
          continue;
        }
        task();
        return;
      }
    }
    // Shutting down: every connection goes; the handles left are dropped without rundown.
    while (!conns.empty()) {
      std::shared_ptr<Connection> c = conns.begin()->second;
      CloseConnection(c);
    }
    listen_fd.reset();
    spare_fd.reset();
    {
      MutexLock lock(&pool_mu);
      io_finished = true;
    }
    pool_cv.SignalAll();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd.get(), &one, sizeof one);
    (void)r;
  }

  // Removes the socket while still holding the endpoint's lock (nobody else can own the path
  // then), and gives the lock up. REQUIRES: mu held.
  void ReleaseEndpointLocked() REQUIRES(mu) {
    if (!path.empty() && lock_fd.valid()) ::unlink(path.c_str());
    lock_fd.reset();
  }
};

// ---- EndpointAccess -----------------------------------------------------------------------------

EndpointAccess AllowEveryone() {
  return [](const PeerCredentials&) { return true; };
}

EndpointAccess AllowSystemAndInteractiveUser() {
  return [](const PeerCredentials& peer) {
    return SidAppliesTo(kSidLocalSystem, peer.uid) || SidAppliesTo(kSidInteractive, peer.uid);
  };
}

EndpointAccess AllowAccessList(AccessList list, uint32_t desired) {
  return [list = std::move(list), desired](const PeerCredentials& peer) {
    return AccessCheck(list, peer.uid, desired, kFullGenericMapping);
  };
}

// ---- ServerCall ---------------------------------------------------------------------------------

uint64_t ServerCall::CreateContext(uint32_t kind, std::shared_ptr<void> object, Rundown rundown) {
  BudgetHold hold(&impl_->server->context_budget, caller_.uid);
  if (!hold.Grow(1)) return 0;
  uint64_t number = impl_->server->next_handle.fetch_add(1);
  Association& a = *impl_->conn->assoc;
  MutexLock lock(&a.mu);
  a.contexts[number] = ContextEntry{kind, std::move(object), std::move(rundown), std::move(hold)};
  return number;
}

RpcStatus ServerCall::LookupContext(uint64_t handle, uint32_t kind,
                                    std::shared_ptr<void>* object) const {
  object->reset();
  if (handle == 0) return RPC_X_SS_IN_NULL_CONTEXT;
  Association& a = *impl_->conn->assoc;
  MutexLock lock(&a.mu);
  auto it = a.contexts.find(handle);
  if (it == a.contexts.end() || it->second.kind != kind) return RPC_X_SS_CONTEXT_MISMATCH;
  *object = it->second.object;
  return RPC_S_OK;
}

RpcStatus ServerCall::DestroyContext(uint64_t handle, uint32_t kind, std::shared_ptr<void>* object) {
  if (object != nullptr) object->reset();
  if (handle == 0) return RPC_X_SS_IN_NULL_CONTEXT;
  ContextEntry removed;
  {
    Association& a = *impl_->conn->assoc;
    MutexLock lock(&a.mu);
    auto it = a.contexts.find(handle);
    if (it == a.contexts.end() || it->second.kind != kind) return RPC_X_SS_CONTEXT_MISMATCH;
    removed = std::move(it->second);
    a.contexts.erase(it);
  }
  if (object != nullptr) *object = std::move(removed.object);
  return RPC_S_OK;
}

RpcStatus ServerCall::ImpersonateClient() {
  ImpersonateUser(caller_.uid);
  return RPC_S_OK;
}

RpcStatus ServerCall::RevertToSelf() {
  platform::RevertToSelf();
  return RPC_S_OK;
}

RpcStatus ServerCall::Callback(uint32_t procnum, const Writer& in, std::vector<uint8_t>* reply) {
  reply->clear();
  Connection& c = *impl_->conn;
  if (in.size() + 5 > impl_->server->options.max_frame) return RPC_X_BAD_STUB_DATA;
  {
    MutexLock lock(&c.mu);
    if (c.closed) return RPC_S_CALL_FAILED;
    c.awaiting_callback = true;
    c.callback_done = false;
  }
  if (!impl_->server->SendFrame(c, internal::kCallback, procnum, in.data())) {
    MutexLock lock(&c.mu);
    c.awaiting_callback = false;
    return RPC_S_CALL_FAILED;
  }
  KeptBody body({}, impl_->server->options.wipe_buffers);
  {
    MutexLock lock(&c.mu);
    while (!c.callback_done && !c.closed) c.cv.Wait(&c.mu);
    if (!c.callback_done) {
      c.awaiting_callback = false;
      return RPC_S_CALL_FAILED;
    }
    body.bytes.swap(c.callback_reply);
    c.callback_done = false;
  }
  Reader r(body.bytes.data() + 1, body.bytes.size() - 1);
  uint32_t st;
  r.U32(&st);
  if (st != RPC_S_OK) return st;
  reply->assign(body.bytes.begin() + 5, body.bytes.end());
  return RPC_S_OK;
}

void ServerCall::RunAfterAnswer(std::function<void()> task) {
  impl_->after_answer = std::move(task);
}

std::shared_ptr<DeferredReply> ServerCall::Defer() {
  if (impl_->deferred) return impl_->deferred;
  auto d = std::make_unique<internal::DeferredCall>();
  d->server = impl_->server->shared_from_this();
  d->conn = impl_->conn;
  d->caller = caller_;
  internal::DeferredCall* raw = d.get();
  std::shared_ptr<DeferredReply> reply = ServerCallAccess::MakeDeferred(std::move(d));
  {
    MutexLock lock(&impl_->conn->mu);
    // Even on a closed connection: the runtime cancels the call once the procedure returns.
    impl_->conn->deferred = raw;
  }
  impl_->deferred = reply;
  return reply;
}

// ---- DeferredReply ------------------------------------------------------------------------------

DeferredReply::DeferredReply(std::unique_ptr<internal::DeferredCall> impl) : impl_(std::move(impl)) {}

DeferredReply::~DeferredReply() {
  // Nobody will answer any more: the client is not left waiting.
  Complete(RPC_S_CALL_FAILED);
}

bool DeferredReply::Complete(RpcStatus status, const Writer& out) {
  Connection& c = *impl_->conn;
  {
    MutexLock lock(&c.mu);
    if (impl_->state != internal::DeferredCall::kOpen) return false;
    impl_->state = internal::DeferredCall::kAnswered;
    impl_->on_cancel = nullptr;
    if (c.deferred == impl_.get()) c.deferred = nullptr;
  }
  if (status == RPC_S_ASYNC_CALL_PENDING || status == RPC_S_CALL_WOULD_BLOCK) {
    status = RPC_S_CALL_FAILED;
  }
  impl_->server->EndCall(impl_->conn, status, out);
  return true;
}

void DeferredReply::OnCancel(std::function<void()> on_cancel) {
  {
    MutexLock lock(&impl_->conn->mu);
    if (impl_->state == internal::DeferredCall::kOpen) {
      impl_->on_cancel = std::move(on_cancel);
      return;
    }
    if (impl_->state == internal::DeferredCall::kAnswered) return;
  }
  if (on_cancel) on_cancel();
}

const PeerCredentials& DeferredReply::caller() const { return impl_->caller; }

// ---- Server -------------------------------------------------------------------------------------

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(options)) {}

Server::~Server() {
  bool started;
  {
    MutexLock lock(&impl_->mu);
    started = impl_->started;
  }
  if (started) {
    StopListening();
    WaitServerListen();
  }
  MutexLock lock(&impl_->mu);
  impl_->listen_fd.reset();
  impl_->ReleaseEndpointLocked();
}

std::string Server::endpoint_path() const {
  MutexLock lock(&impl_->mu);
  return impl_->path;
}

RpcStatus Server::UseEndpoint(const std::string& endpoint, EndpointAccess access) {
  if (!IsValidEndpointName(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  Impl& s = *impl_;
  MutexLock lock(&s.mu);
  if (s.lock_fd.valid()) return RPC_S_ALREADY_REGISTERED;
  std::string run = MachinePath("run");
  // Clients of every user must reach the sockets; what they may do is decided per connection.
  if (!MakeDirectories(run, 0755)) return RPC_S_CANT_CREATE_ENDPOINT;
  std::string path = EndpointPath(endpoint);
  // The socket is bound under a name no endpoint can have (endpoint names never begin with a
  // dot), made to listen, and only then renamed to the endpoint's name: a client that finds the
  // socket can connect to it. Bound in place, it would be there a moment before it listens, and
  // a client that came in that moment would be refused (RPC_S_SERVER_UNAVAILABLE).
  std::string staged = run + "/." + endpoint;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (staged.size() >= sizeof addr.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);

  // The lock file says who owns the endpoint; the kernel drops it with its owner, so a socket
  // file found while holding the lock is stale.
  std::string lock_path = path + ".lock";
  ScopedFd lfd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lfd) return RPC_S_CANT_CREATE_ENDPOINT;
  if (::flock(lfd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  }
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return RPC_S_CANT_CREATE_ENDPOINT;
  ::unlink(staged.c_str());
  // The rename replaces a stale socket file at the endpoint's name in the same step.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(staged.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::rename(staged.c_str(), path.c_str()) != 0) {
    ::unlink(staged.c_str());
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  s.lock_fd = std::move(lfd);
  s.listen_fd = std::move(fd);
  s.endpoint = endpoint;
  s.path = path;
  s.access = std::move(access);
  return RPC_S_OK;
}

RpcStatus Server::RegisterInterface(InterfaceSpec spec) {
  MutexLock lock(&impl_->mu);
  auto& slot = impl_->interfaces[spec.id.uuid];
  if (slot) return RPC_S_ALREADY_REGISTERED;
  slot = std::make_shared<RegisteredInterface>(RegisteredInterface{std::move(spec)});
  return RPC_S_OK;
}

RpcStatus Server::UnregisterInterface(const InterfaceId& id) {
  MutexLock lock(&impl_->mu);
  return impl_->interfaces.erase(id.uuid) != 0 ? RPC_S_OK : RPC_S_UNKNOWN_IF;
}

RpcStatus Server::Listen(unsigned min_threads, unsigned max_calls) {
  Impl& s = *impl_;
  if (max_calls == 0) return RPC_S_INVALID_ARG;
  MutexLock lock(&s.mu);
  if (s.started) return RPC_S_ALREADY_LISTENING;
  if (!s.listen_fd.valid()) return RPC_S_NO_PROTSEQS_REGISTERED;
  s.epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
  s.wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.epoll_fd.valid() || !s.wake_fd.valid()) {
    s.epoll_fd.reset();
    s.wake_fd.reset();
    return RPC_S_OUT_OF_RESOURCES;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.listen_fd.get();
  epoll_ctl(s.epoll_fd.get(), EPOLL_CTL_ADD, s.listen_fd.get(), &ev);
  ev.data.fd = s.wake_fd.get();
  epoll_ctl(s.epoll_fd.get(), EPOLL_CTL_ADD, s.wake_fd.get(), &ev);
  // A server process returns what a peer's large requests took once they are done (a buffer of
  // any size comes from the system and goes back to it), and its many call threads share a few
  // allocator arenas, so that the address space it reserves stays small.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);
  s.max_calls = max_calls;
  // Users other than root together get three quarters of the calls; the rest stays root's.
  s.call_budget = std::make_unique<PeerBudget>(s.options.max_calls_per_user,
                                               max_calls - max_calls / 4, max_calls);
  s.listening = true;
  s.started = true;
  s.stop_requested = false;
  s.shutting_down = false;
  s.io_exit = false;
  s.listen_closed = false;
  s.own_call = nullptr;
  {
    MutexLock pool_lock(&s.pool_mu);
    s.pool_stop = false;
    s.io_vacant = false;
    s.io_finished = false;
    for (unsigned i = 0; i < min_threads; ++i) s.SpawnWorker();
  }
  // The first holder of the I/O role; once it hands the role on it serves as a pool thread.
  s.io_thread = std::thread([&s] {
    s.spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    s.IoLoop();
    s.WorkerLoop();
  });
  return RPC_S_OK;
}

RpcStatus Server::StopListening() {
  Impl& s = *impl_;
  MutexLock lock(&s.mu);
  if (!s.listening) return RPC_S_NOT_LISTENING;
  s.listening = false;
  s.stop_requested = true;
  // New clients find no socket at once; the I/O thread closes the listening socket.
  ::unlink(s.path.c_str());
  s.Wake();
  s.cv.SignalAll();
  return RPC_S_OK;
}

RpcStatus Server::WaitServerListen() {
  Impl& s = *impl_;
  {
    MutexLock lock(&s.mu);
    if (!s.started) return RPC_S_NOT_LISTENING;
    if (s.waiting) {
      // Another thread does the tear-down; wait for it.
      while (s.started) s.cv.Wait(&s.mu);
      return RPC_S_OK;
    }
    s.waiting = true;
    while (!(s.stop_requested && s.active == 0 && s.rundowns == 0)) s.cv.Wait(&s.mu);
    s.shutting_down = true;
  }
  s.io_exit = true;
  s.Wake();
  {
    // Whichever thread holds the I/O role closes every connection before the pool stops.
    MutexLock pool_lock(&s.pool_mu);
    while (!s.io_finished) s.pool_cv.Wait(&s.pool_mu);
  }
  s.StopPool();
  s.io_thread.join();
  {
    MutexLock lock(&s.mu);
    // Every connection was closed above, so every association has ended.
    s.epoll_fd.reset();
    s.wake_fd.reset();
    s.ReleaseEndpointLocked();
    s.started = false;
    s.waiting = false;
    s.cv.SignalAll();
  }
  {
    MutexLock pool_lock(&s.pool_mu);
    s.tasks.clear();
  }
  return RPC_S_OK;
}

}  // namespace platform::lrpc
