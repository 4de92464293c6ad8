// Calls answered later (DeferredReply), inline procedures on the I/O thread, and replies that a
// client's socket cannot take at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/lrpc/lrpc.h"
#include "platform/lrpc/tests/raw_peer.h"
#include "tests/support/other_process.h"
#include "tests/support/temp_root.h"

namespace platform::lrpc {
namespace {

using raw_peer::RawConnect;
using raw_peer::RecvAll;

constexpr char kEndpoint[] = "LrpcDeferredTest";

InterfaceId TestIf() { return *InterfaceId::Parse("5d0c7e21-8a4b-4c3d-9e1f-2a3b4c5d6e7f", 1, 0); }

enum : uint32_t {
  kPark = 0,        // inline: defers; the test answers (out: u32 the value it is given)
  kParkOnPool = 1,  // ordinary procedure that defers the same way
  kMaybeInline = 2, // inline form declines for an odd input; out u8 1 when run inline
  kBig = 3,         // inline: in u32 n -> out n bytes, byte i = i % 251
  kDropToken = 4,   // inline: defers and lets its answer go without completing it
  kWhoAmI = 5,      // ordinary: out u32 uid
  // Inline (6) or ordinary (7): in u32 fail; leaves work for after its answer (see Parked) and
  // answers RPC_S_OK, or RPC_S_ACCESS_DENIED when `fail` is not 0.
  kAfterAnswer = 6,
  kAfterAnswerOnPool = 7,
};

// The calls the server has parked, and what their connections closing told it.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<DeferredReply>> calls;
  int cancelled = 0;
  std::atomic<bool> declined_ran_on_pool{false};
  // The work left by kAfterAnswer waits (a minute at most) for the test to say that its client
  // has the answer, and counts its runs and the runs that saw the answer there.
  bool answered = false;
  int after_runs = 0;
  int after_saw_answer = 0;

  void AfterAnswer() {
    std::unique_lock<std::mutex> l(mu);
    if (cv.wait_for(l, std::chrono::minutes(1), [&] { return answered; })) ++after_saw_answer;
    ++after_runs;
    cv.notify_all();
  }

  void Add(std::shared_ptr<DeferredReply> d) {
    d->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu);
      ++cancelled;
      cv.notify_all();
    });
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(d));
    cv.notify_all();
  }
  // Waits (a minute at most) for a parked call and takes it.
  std::shared_ptr<DeferredReply> Take() {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, std::chrono::minutes(1), [&] { return !calls.empty(); })) return nullptr;
    auto d = calls.front();
    calls.pop_front();
    return d;
  }
  bool WaitCancelled(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] { return cancelled >= n; });
  }
};

InterfaceSpec Spec(Parked* parked) {
  InterfaceSpec spec;
  spec.id = TestIf();
  spec.procedures.resize(8);
  spec.inline_procedures.resize(8);
  auto park = [parked](ServerCall& call, Reader&, Writer&) {
    parked->Add(call.Defer());
    return RPC_S_ASYNC_CALL_PENDING;
  };
  spec.procedures[kPark] = park;
  spec.inline_procedures[kPark] = park;
  spec.procedures[kParkOnPool] = park;
  spec.procedures[kMaybeInline] = [parked](ServerCall&, Reader& in, Writer& out) {
    uint32_t v;
    if (!in.U32(&v)) return in.status();
    if (v % 2 == 1) parked->declined_ran_on_pool = true;
    out.U8(0);
    return RPC_S_OK;
  };
  spec.inline_procedures[kMaybeInline] = [](ServerCall&, Reader& in, Writer& out) {
    uint32_t v;
    if (!in.U32(&v)) return in.status();
    if (v % 2 == 1) return RPC_S_CALL_WOULD_BLOCK;
    out.U8(1);
    return RPC_S_OK;
  };
  auto big = [](ServerCall&, Reader& in, Writer& out) {
    uint32_t n;
    if (!in.U32(&n)) return in.status();
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i % 251);
    out.Raw(data.data(), data.size());
    return RPC_S_OK;
  };
  spec.procedures[kBig] = big;
  spec.inline_procedures[kBig] = big;
  auto drop = [](ServerCall& call, Reader&, Writer&) {
    call.Defer();
    return RPC_S_ASYNC_CALL_PENDING;
  };
  spec.procedures[kDropToken] = drop;
  spec.inline_procedures[kDropToken] = drop;
  spec.procedures[kWhoAmI] = [](ServerCall& call, Reader&, Writer& out) {
    out.U32(call.caller().uid);
    return RPC_S_OK;
  };
  auto after = [parked](ServerCall& call, Reader& in, Writer& out) {
    uint32_t fail;
    if (!in.U32(&fail)) return in.status();
    call.RunAfterAnswer([parked] { parked->AfterAnswer(); });
    out.U8(1);
    return fail != 0 ? RPC_S_ACCESS_DENIED : RPC_S_OK;
  };
  spec.procedures[kAfterAnswer] = after;
  spec.inline_procedures[kAfterAnswer] = after;
  spec.procedures[kAfterAnswerOnPool] = after;
  return spec;
}

std::unique_ptr<Server> Start(Parked* parked, ServerOptions options = {}) {
  auto server = std::make_unique<Server>(options);
  EXPECT_EQ(server->UseEndpoint(kEndpoint, AllowEveryone()), RPC_S_OK);
  EXPECT_EQ(server->RegisterInterface(Spec(parked)), RPC_S_OK);
  EXPECT_EQ(server->Listen(1, 64), RPC_S_OK);
  return server;
}

void Stop(std::unique_ptr<Server>& server) {
  EXPECT_EQ(server->StopListening(), RPC_S_OK);
  EXPECT_EQ(server->WaitServerListen(), RPC_S_OK);
  server.reset();
}

std::unique_ptr<Binding> Bind(BindingOptions options = {}) {
  std::unique_ptr<Binding> b;
  EXPECT_EQ(Binding::Create(kEndpoint, TestIf(), &b, options), RPC_S_OK);
  return b;
}

Writer U32(uint32_t v) {
  Writer w;
  w.U32(v);
  return w;
}

// A parked call holds no thread and blocks nobody; whichever thread completes it answers the
// client, once; parked calls made inline and on a call thread behave alike.
TEST(LrpcDeferred, ParkedCallsAreAnsweredByTheThreadThatCompletesThem) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  constexpr int kCalls = 8;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::thread> callers;
  std::vector<RpcStatus> status(kCalls, 0xFFFF);
  std::vector<uint32_t> answer(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) bindings.push_back(Bind());
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      std::vector<uint8_t> out;
      status[i] = bindings[i]->Call(i % 2 == 0 ? kPark : kParkOnPool, Writer(), &out);
      Reader r(out);
      r.U32(&answer[i]);
    });
  }
  std::vector<std::shared_ptr<DeferredReply>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(parked.Take());
    ASSERT_NE(calls.back(), nullptr);
  }
  // More parked calls than the server has threads: other calls still go through.
  auto other = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(other->Call(kWhoAmI, Writer(), &out), RPC_S_OK);

  std::thread completer([&] {
    for (auto& d : calls) {
      EXPECT_EQ(d->caller().uid, ::getuid());
      Writer w;
      w.U32(0xC0DE0000u + static_cast<uint32_t>(&d - calls.data()));
      EXPECT_TRUE(d->Complete(RPC_S_OK, w));
      EXPECT_FALSE(d->Complete(RPC_S_OK, w));  // answered already
    }
  });
  completer.join();
  for (auto& t : callers) t.join();
  std::vector<uint32_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(status[i], RPC_S_OK);
    seen.push_back(answer[i]);
  }
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], 0xC0DE0000u + i);
  EXPECT_EQ(parked.cancelled, 0);

  // A failure status reaches the client as a procedure's would; the binding goes on.
  std::thread caller([&] { EXPECT_EQ(bindings[0]->Call(kPark, Writer(), &out), RPC_S_SERVER_TOO_BUSY); });
  auto d = parked.Take();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Complete(RPC_S_SERVER_TOO_BUSY));
  caller.join();
  EXPECT_EQ(bindings[0]->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  Stop(server);
}

// A client that stops waiting (its call timeout) drops the connection: the parked call is
// cancelled at once, a late answer goes nowhere, and the binding goes on.
TEST(LrpcDeferred, ParkedCallWhoseClientTimesOutIsCancelled) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  BindingOptions options;
  options.call_timeout_ms = 200;
  auto b = Bind(options);
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kPark, Writer(), &out), RPC_S_CALL_CANCELLED);
  auto d = parked.Take();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(parked.WaitCancelled(1));
  EXPECT_FALSE(d->Complete(RPC_S_OK, U32(1)));
  // Registered after the cancel: runs at once.
  std::atomic<bool> ran{false};
  d->OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  // The cancelled call no longer counts: the server stops without waiting for it.
  Stop(server);
}

// A client process that dies while its call is parked: the cancel runs, and the call no longer
// counts (stopping the server does not wait for it).
TEST(LrpcDeferred, ClientGoneWhileParkedCancelsTheCall) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  // The server's threads run in this process: the client is this program started afresh.
  const pid_t child = testing_support::StartThisProgram("LrpcDeferredOtherProcess.ParksACall",
                                                        {"MV_LRPC_DEFERRED_CLIENT=1"});
  ASSERT_GT(child, 0);
  auto d = parked.Take();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caller().pid, child);
  ::kill(child, SIGKILL);
  EXPECT_EQ(testing_support::WaitExitCode(child), 1000 + SIGKILL);
  ASSERT_TRUE(parked.WaitCancelled(1));
  EXPECT_FALSE(d->Complete(RPC_S_OK, U32(1)));
  Stop(server);
}

// Run by ClientGoneWhileParkedCancelsTheCall: a client whose call is parked until it is killed.
TEST(LrpcDeferredOtherProcess, ParksACall) {
  if (std::getenv("MV_LRPC_DEFERRED_CLIENT") == nullptr) {
    GTEST_SKIP() << "run by LrpcDeferred.ClientGoneWhileParkedCancelsTheCall";
  }
  std::unique_ptr<Binding> b;
  ASSERT_EQ(Binding::Create(kEndpoint, TestIf(), &b), RPC_S_OK);
  std::vector<uint8_t> out;
  b->Call(kPark, Writer(), &out);
  ADD_FAILURE() << "the parked call came back before the client was killed";
  testing_support::EndOtherProcess();
}

// An answer nobody completes is not left hanging: the client's call fails when the last
// DeferredReply goes.
TEST(LrpcDeferred, AbandonedDeferredReplyFailsTheCall) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  auto b = Bind();
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kDropToken, Writer(), &out), RPC_S_CALL_FAILED);
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  Stop(server);
}

// Work a procedure leaves for after its answer runs once, when its client has the answer
// already (it waits for the client, which would never get an answer written after it), for
// inline and ordinary procedures and for failed calls alike.
TEST(LrpcDeferred, WorkLeftForAfterTheAnswerRunsOnceTheClientHasIt) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  auto b = Bind();
  int runs = 0;
  for (uint32_t proc : {kAfterAnswer, kAfterAnswerOnPool}) {
    for (uint32_t fail : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "procedure " << proc << ", fail " << fail);
      {
        std::lock_guard<std::mutex> l(parked.mu);
        parked.answered = false;
      }
      std::vector<uint8_t> out;
      const RpcStatus st = b->Call(proc, U32(fail), &out);
      EXPECT_EQ(st, fail != 0 ? RPC_S_ACCESS_DENIED : RPC_S_OK);
      std::unique_lock<std::mutex> l(parked.mu);
      parked.answered = true;
      parked.cv.notify_all();
      ++runs;
      ASSERT_TRUE(parked.cv.wait_for(l, std::chrono::minutes(1),
                                     [&] { return parked.after_runs >= runs; }));
      EXPECT_EQ(parked.after_runs, runs);
      EXPECT_EQ(parked.after_saw_answer, runs);
    }
  }
  Stop(server);
}

// An inline form that cannot answer without blocking hands the call to the ordinary procedure.
TEST(LrpcDeferred, DeclinedInlineCallRunsOnACallThread) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  auto b = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(b->Call(kMaybeInline, U32(2), &out), RPC_S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 1);
  EXPECT_FALSE(parked.declined_ran_on_pool.load());
  ASSERT_EQ(b->Call(kMaybeInline, U32(3), &out), RPC_S_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(parked.declined_ran_on_pool.load());
  Stop(server);
}

// Binds a raw connection and sends one request for kBig; returns the descriptor.
int RawBigRequest(const std::string& path, uint32_t n) {
  int fd = RawConnect(path);
  if (fd < 0) return -1;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A small receive buffer, so that the reply cannot sit in the socket whole.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Writer bind;
  raw_peer::AppendBindFrame(&bind, TestIf());
  Writer request;
  raw_peer::AppendRequestFrame(&request, kBig, n);
  uint8_t ack[4 + 21];
  if (::send(fd, bind.data().data(), bind.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bind.size()) ||
      !RecvAll(fd, ack, sizeof ack) ||
      ::send(fd, request.data().data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A large answer to a client that reads slowly is written as it reads, whole and in order, while
// the server goes on serving everyone else; a client that does not read at all loses its
// connection once send_timeout_ms has passed, and what waited for it is given back.
TEST(LrpcDeferred, LargeAnswerToASlowReaderDoesNotStallTheServer) {
  testing_support::TempMachineRoot root;
  Parked parked;
  ServerOptions options;
  // The time without progress that makes a reader deaf. The slow reader below stalls while it
  // calls from the other client, and under load such a call can take a scheduler's second or
  // more; a stall of that length is not what tells it from the deaf one.
  options.send_timeout_ms = 5000;
  auto server = Start(&parked, options);
  constexpr uint32_t kSize = 1u << 20;

  int slow = RawBigRequest(server->endpoint_path(), kSize);
  ASSERT_GE(slow, 0);
  int deaf = RawBigRequest(server->endpoint_path(), kSize);
  ASSERT_GE(deaf, 0);
  auto other = Bind();
  std::vector<uint8_t> out;
  uint8_t head[4 + 5];
  ASSERT_TRUE(RecvAll(slow, head, sizeof head));
  EXPECT_EQ(head[4], 4);  // a response
  EXPECT_EQ(head[5] | head[6] | head[7] | head[8], 0);
  std::vector<uint8_t> body(kSize);
  size_t got = 0;
  int rounds = 0;
  while (got < kSize) {
    // Pieces, with calls from another client in between: the I/O thread never waits for us.
    size_t piece = std::min<size_t>(kSize - got, 16384);
    ASSERT_TRUE(RecvAll(slow, body.data() + got, piece));
    got += piece;
    if (++rounds % 16 == 0) {
      ASSERT_EQ(other->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
    }
  }
  for (uint32_t i = 0; i < kSize; ++i) {
    if (body[i] != static_cast<uint8_t>(i % 251)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  // The connection is usable again once the answer was read.
  Writer again;
  raw_peer::AppendRequestFrame(&again, kBig, 10);
  ASSERT_EQ(::send(slow, again.data().data(), again.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(again.size()));
  uint8_t small[4 + 5 + 10];
  ASSERT_TRUE(RecvAll(slow, small, sizeof small));
  EXPECT_EQ(small[4 + 5 + 9], 9);

  // The one that never read is dropped (it has a minute) with its answer unsent.
  pollfd p{deaf, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  uint8_t sink[65536];
  size_t drained = 0;
  for (;;) {
    ssize_t r = ::recv(deaf, sink, sizeof sink, 0);
    if (r <= 0) break;
    drained += static_cast<size_t>(r);
  }
  EXPECT_LT(drained, 4 + 5 + kSize);
  ::close(deaf);
  ::close(slow);
  EXPECT_EQ(other->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  Stop(server);
}

// A client that does not wait for its answers: frames that arrive in one piece (a bind and two
// requests) are each served, in order.
TEST(LrpcDeferred, FramesThatArriveTogetherAreServedInOrder) {
  testing_support::TempMachineRoot root;
  Parked parked;
  auto server = Start(&parked);
  int fd = RawConnect(server->endpoint_path());
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Writer all;
  raw_peer::AppendBindFrame(&all, TestIf());
  for (uint32_t n : {3u, 5u}) raw_peer::AppendRequestFrame(&all, kBig, n);
  ASSERT_EQ(::send(fd, all.data().data(), all.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(all.size()));
  uint8_t ack[4 + 21];
  ASSERT_TRUE(RecvAll(fd, ack, sizeof ack));
  EXPECT_EQ(ack[4], 2);
  for (uint32_t n : {3u, 5u}) {
    std::vector<uint8_t> answer(4 + 5 + n);
    ASSERT_TRUE(RecvAll(fd, answer.data(), answer.size()));
    EXPECT_EQ(answer[0], 5 + n);
    EXPECT_EQ(answer[4], 4);
    EXPECT_EQ(answer[4 + 5 + n - 1], n - 1);
  }
  ::close(fd);
  Stop(server);
}

}  // namespace
}  // namespace platform::lrpc
