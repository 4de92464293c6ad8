// Server and client together: in one process over the real socket, and across fork() where the
// behaviour depends on the peer being another process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/lrpc/lrpc.h"
#include "platform/lrpc/tests/raw_peer.h"
#include "tests/support/temp_root.h"

namespace platform::lrpc {
namespace {

using raw_peer::BindFrame;
using raw_peer::RawConnect;

constexpr char kEndpoint[] = "LrpcTest";

InterfaceId TestIf(uint16_t major = 1, uint16_t minor = 0) {
  return *InterfaceId::Parse("0b1e9a52-1c3d-4e5f-8a7b-6c5d4e3f2a10", major, minor);
}

// A one-shot event with a bounded wait (a hang fails the test instead of blocking CI).
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(int seconds = 20) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> l(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Procedure numbers of the test interface.
enum : uint32_t {
  kEcho = 0,         // in bytes -> out u8 non-null flag, bytes
  kOpen = 1,         // in u32 value -> out handle
  kRead = 2,         // in handle -> out u32 value
  kClose = 3,        // in handle
  kWhoAmI = 4,       // -> out i32 pid, u32 uid, u32 gid
  kAskClient = 5,    // in u32 -> calls back 0 with it, out u32 reply
  kRendezvous = 6,   // waits until `rendezvous_target` calls are inside
  kBlock = 7,        // signals `entered`, waits for `release`
  kOpenOtherKind = 8,  // -> out handle of kind 2
  kHole = 9,         // no procedure
  kBig = 10,         // in u32 n -> out n bytes
  kImpersonate = 11,  // -> out u8 impersonating on entry, u32 principal while impersonating
  kOpenLate = 12,    // signals `entered`, waits for `release`, then opens a handle of value 77
  kAskThrice = 13,   // in u32 v; calls back 0 with v, v+1, v+2; out u32 sum of the answers
};

constexpr uint32_t kValueKind = 1;

struct Value {
  uint32_t v;
};

// The test server and what its procedures saw.
struct Fixture {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int rendezvous_target = 0;
  std::vector<uint32_t> rundowns;
  Event entered;
  Event release;
  std::atomic<bool> block_finished{false};
  Event callback_done;
  std::atomic<RpcStatus> callback_status{0};

  InterfaceSpec Spec(uint16_t minor = 0) {
    InterfaceSpec spec;
    spec.id = TestIf(1, minor);
    spec.procedures.resize(14);
    spec.procedures[kEcho] = [](ServerCall&, Reader& in, Writer& out) {
      std::span<const uint8_t> data;
      if (!in.Bytes(&data)) return in.status();
      out.U8(data.data() != nullptr ? 1 : 0);
      out.Bytes(data);
      return RPC_S_OK;
    };
    spec.procedures[kOpen] = [this](ServerCall& call, Reader& in, Writer& out) {
      uint32_t v;
      if (!in.U32(&v)) return in.status();
      auto obj = std::make_shared<Value>(Value{v});
      out.ContextHandle(call.CreateContext(kValueKind, obj, [this](std::shared_ptr<void> o) {
        std::lock_guard<std::mutex> l(mu);
        rundowns.push_back(std::static_pointer_cast<Value>(o)->v);
        cv.notify_all();
      }));
      return RPC_S_OK;
    };
    spec.procedures[kRead] = [](ServerCall& call, Reader& in, Writer& out) {
      uint64_t h;
      if (!in.ContextHandle(&h)) return in.status();
      std::shared_ptr<Value> v;
      RpcStatus st = call.Lookup(h, kValueKind, &v);
      if (st != RPC_S_OK) return st;
      out.U32(v->v);
      return RPC_S_OK;
    };
    spec.procedures[kClose] = [](ServerCall& call, Reader& in, Writer&) {
      uint64_t h;
      if (!in.ContextHandle(&h)) return in.status();
      return call.DestroyContext(h, kValueKind);
    };
    spec.procedures[kWhoAmI] = [](ServerCall& call, Reader&, Writer& out) {
      out.I32(call.caller().pid);
      out.U32(call.caller().uid);
      out.U32(call.caller().gid);
      return RPC_S_OK;
    };
    spec.procedures[kAskClient] = [this](ServerCall& call, Reader& in, Writer& out) {
      uint32_t v;
      if (!in.U32(&v)) return in.status();
      Writer cb;
      cb.U32(v);
      std::vector<uint8_t> reply;
      RpcStatus st = call.Callback(0, cb, &reply);
      callback_status = st;
      callback_done.Set();
      if (st != RPC_S_OK) return st;
      Reader r(reply);
      uint32_t answer;
      if (!r.U32(&answer)) return RPC_X_BAD_STUB_DATA;
      out.U32(answer);
      return RPC_S_OK;
    };
    spec.procedures[kRendezvous] = [this](ServerCall&, Reader&, Writer& out) {
      std::unique_lock<std::mutex> l(mu);
      ++inside;
      cv.notify_all();
      bool all = cv.wait_for(l, std::chrono::minutes(1), [&] { return inside >= rendezvous_target; });
      out.U8(all ? 1 : 0);
      return RPC_S_OK;
    };
    spec.procedures[kBlock] = [this](ServerCall&, Reader&, Writer& out) {
      entered.Set();
      bool released = release.Wait();
      block_finished = true;
      out.U8(released ? 1 : 0);
      return RPC_S_OK;
    };
    spec.procedures[kOpenOtherKind] = [](ServerCall& call, Reader&, Writer& out) {
      out.ContextHandle(call.CreateContext(2, std::make_shared<Value>(Value{0})));
      return RPC_S_OK;
    };
    spec.procedures[kImpersonate] = [](ServerCall& call, Reader&, Writer& out) {
      out.U8(IsImpersonating() ? 1 : 0);
      call.ImpersonateClient();
      out.U32(CurrentPrincipal());
      return RPC_S_OK;  // the runtime reverts
    };
    spec.procedures[kOpenLate] = [this](ServerCall& call, Reader&, Writer& out) {
      entered.Set();
      release.Wait();
      out.ContextHandle(call.CreateContext(kValueKind, std::make_shared<Value>(Value{77}),
                                           [this](std::shared_ptr<void> o) {
                                             std::lock_guard<std::mutex> l(mu);
                                             rundowns.push_back(std::static_pointer_cast<Value>(o)->v);
                                             cv.notify_all();
                                           }));
      return RPC_S_OK;
    };
    spec.procedures[kAskThrice] = [](ServerCall& call, Reader& in, Writer& out) {
      uint32_t v;
      if (!in.U32(&v)) return in.status();
      uint32_t sum = 0;
      for (uint32_t i = 0; i < 3; ++i) {
        Writer cb;
        cb.U32(v + i);
        std::vector<uint8_t> reply;
        if (RpcStatus st = call.Callback(0, cb, &reply); st != RPC_S_OK) return st;
        Reader r(reply);
        uint32_t answer;
        if (!r.U32(&answer)) return RPC_X_BAD_STUB_DATA;
        sum += answer;
      }
      out.U32(sum);
      return RPC_S_OK;
    };
    spec.procedures[kBig] = [](ServerCall&, Reader& in, Writer& out) {
      uint32_t n;
      if (!in.U32(&n)) return in.status();
      std::vector<uint8_t> data(n, 0x5A);
      out.Bytes(data);
      return RPC_S_OK;
    };
    return spec;
  }

  bool WaitRundowns(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] { return rundowns.size() >= n; });
  }
  std::vector<uint32_t> Rundowns() {
    std::lock_guard<std::mutex> l(mu);
    return rundowns;
  }
};

std::unique_ptr<Server> StartServer(Fixture* f, EndpointAccess access = AllowEveryone(),
                                    ServerOptions options = {}, unsigned max_calls = 64,
                                    const char* endpoint = kEndpoint) {
  auto server = std::make_unique<Server>(options);
  EXPECT_EQ(server->UseEndpoint(endpoint, std::move(access)), RPC_S_OK);
  EXPECT_EQ(server->RegisterInterface(f->Spec()), RPC_S_OK);
  EXPECT_EQ(server->Listen(1, max_calls), RPC_S_OK);
  return server;
}

void StopServer(std::unique_ptr<Server>& server) {
  EXPECT_EQ(server->StopListening(), RPC_S_OK);
  EXPECT_EQ(server->WaitServerListen(), RPC_S_OK);
  server.reset();
}

std::unique_ptr<Binding> Bind(InterfaceId id = TestIf(), const char* endpoint = kEndpoint,
                              BindingOptions options = {}) {
  std::unique_ptr<Binding> b;
  EXPECT_EQ(Binding::Create(endpoint, id, &b, options), RPC_S_OK);
  return b;
}

RpcStatus Open(Binding& b, uint32_t v, uint64_t* handle) {
  Writer in;
  in.U32(v);
  std::vector<uint8_t> out;
  RpcStatus st = b.Call(kOpen, in, &out);
  if (st != RPC_S_OK) return st;
  Reader r(out);
  return r.ContextHandle(handle) ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

RpcStatus Read(Binding& b, uint64_t handle, uint32_t* v) {
  Writer in;
  in.ContextHandle(handle);
  std::vector<uint8_t> out;
  RpcStatus st = b.Call(kRead, in, &out);
  if (st != RPC_S_OK) return st;
  Reader r(out);
  return r.U32(v) ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

// Pipe helpers for parent/child hand-offs.
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  bool Put(uint64_t v) { return ::write(fd[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v); }
  bool Get(uint64_t* v) { return ::read(fd[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v); }
};

int WaitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks a client process that waits for the parent's go on `ready` (the parent starts its server
// after the fork, while it is still single-threaded), then runs `body` and leaves with the code it
// returns; 2 when no go came. -1 when fork failed.
template <typename Body>
pid_t ForkClient(Pipe& ready, Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    uint64_t go;
    if (!ready.Get(&go)) _exit(2);
    _exit(body());
  }
  return child;
}

// A client body: opens a handle of `value`, then makes the call `procnum` (in which the test kills
// it); 3 when the open fails.
auto OpenThenCall(uint32_t value, uint32_t procnum) {
  return [value, procnum] {
    std::unique_ptr<Binding> b;
    Binding::Create(kEndpoint, TestIf(), &b);
    uint64_t h;
    if (Open(*b, value, &h) != RPC_S_OK) return 3;
    std::vector<uint8_t> out;
    b->Call(procnum, Writer(), &out);
    return 0;
  };
}

// ---- Basic calls --------------------------------------------------------------------------------

TEST(Lrpc, EchoAndEmptyArrayArrivesNonNull) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto b = Bind();
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}}) {
    std::vector<uint8_t> data(n, 7);
    Writer in;
    in.Bytes(data);
    std::vector<uint8_t> out;
    ASSERT_EQ(b->Call(kEcho, in, &out), RPC_S_OK);
    Reader r(out);
    uint8_t non_null;
    std::span<const uint8_t> back;
    ASSERT_TRUE(r.U8(&non_null));
    ASSERT_TRUE(r.Bytes(&back));
    EXPECT_EQ(non_null, 1) << n;
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), data);
  }
  StopServer(server);
}

TEST(Lrpc, RuntimeStatusesReachTheClient) {
  testing_support::TempMachineRoot root;
  std::vector<uint8_t> out;
  Writer none;
  {
    // Nobody serves the endpoint yet.
    auto b = Bind();
    EXPECT_EQ(b->Call(kWhoAmI, none, &out), RPC_S_SERVER_UNAVAILABLE);
  }
  Fixture f;
  auto server = StartServer(&f);
  struct Case {
    const char* name;
    InterfaceId id;
    uint32_t procnum;
    RpcStatus expected;
  };
  const Case cases[] = {
      {"served", TestIf(1, 0), kWhoAmI, RPC_S_OK},
      {"other uuid", *InterfaceId::Parse("7c41e2a9-3b58-11d2-9d07-0a6e5f18c3b4", 1, 0), kWhoAmI,
       RPC_S_UNKNOWN_IF},
      {"other major", TestIf(2, 0), kWhoAmI, RPC_S_UNKNOWN_IF},
      {"client minor above server", TestIf(1, 1), kWhoAmI, RPC_S_UNKNOWN_IF},
      {"hole in the table", TestIf(), kHole, RPC_S_PROCNUM_OUT_OF_RANGE},
      {"past the table", TestIf(), 4000, RPC_S_PROCNUM_OUT_OF_RANGE},
      {"arguments missing", TestIf(), kRead, RPC_X_BAD_STUB_DATA},
      {"null context handle", TestIf(), kClose, RPC_X_SS_IN_NULL_CONTEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Bind(c.id);
    Writer in;
    if (c.procnum == kClose) in.ContextHandle(0);
    EXPECT_EQ(b->Call(c.procnum, in, &out), c.expected);
  }
  std::unique_ptr<Binding> bad;
  EXPECT_EQ(Binding::Create("../etc", TestIf(), &bad), RPC_S_INVALID_ENDPOINT_FORMAT);
  EXPECT_EQ(bad, nullptr);
  StopServer(server);
}

TEST(Lrpc, UnregisteredInterfaceAndSmallerClientMinor) {
  testing_support::TempMachineRoot root;
  Fixture f;
  Server server;
  ASSERT_EQ(server.UseEndpoint(kEndpoint, AllowEveryone()), RPC_S_OK);
  ASSERT_EQ(server.RegisterInterface(f.Spec(3)), RPC_S_OK);
  EXPECT_EQ(server.RegisterInterface(f.Spec(3)), RPC_S_ALREADY_REGISTERED);
  ASSERT_EQ(server.Listen(1, 8), RPC_S_OK);
  auto b = Bind(TestIf(1, 2));  // a server of minor 3 serves a client of minor 2
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  EXPECT_EQ(server.UnregisterInterface(TestIf()), RPC_S_OK);
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_UNKNOWN_IF);
  EXPECT_EQ(server.StopListening(), RPC_S_OK);
  EXPECT_EQ(server.WaitServerListen(), RPC_S_OK);
}

TEST(Lrpc, CallerIdentityComesFromTheKernel) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto b = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  Reader r(out);
  int32_t pid;
  uint32_t uid, gid;
  r.I32(&pid);
  r.U32(&uid);
  r.U32(&gid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(gid, ::getgid());
  StopServer(server);
}

// ---- Context handles ------------------------------------------------------------------------------

TEST(Lrpc, ContextHandlesBelongToTheirBindingAndKind) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto mine = Bind();
  auto other = Bind();
  uint64_t h = 0;
  ASSERT_EQ(Open(*mine, 42, &h), RPC_S_OK);
  EXPECT_NE(h, 0u);

  // Usable from every thread of the owner (each thread may be on its own connection).
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      uint32_t v = 0;
      if (Read(*mine, h, &v) == RPC_S_OK && v == 42) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);

  uint32_t v = 0;
  EXPECT_EQ(Read(*other, h, &v), RPC_X_SS_CONTEXT_MISMATCH);  // a bare number from elsewhere
  EXPECT_EQ(Read(*mine, h + 1000, &v), RPC_X_SS_CONTEXT_MISMATCH);

  std::vector<uint8_t> out;
  ASSERT_EQ(mine->Call(kOpenOtherKind, Writer(), &out), RPC_S_OK);
  uint64_t other_kind;
  Reader(out).ContextHandle(&other_kind);
  EXPECT_EQ(Read(*mine, other_kind, &v), RPC_X_SS_CONTEXT_MISMATCH);

  // Closing removes it; nothing is run down for it later.
  Writer close;
  close.ContextHandle(h);
  EXPECT_EQ(mine->Call(kClose, close, &out), RPC_S_OK);
  EXPECT_EQ(Read(*mine, h, &v), RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(mine->Call(kClose, close, &out), RPC_X_SS_CONTEXT_MISMATCH);

  uint64_t h2 = 0;
  ASSERT_EQ(Open(*mine, 7, &h2), RPC_S_OK);
  mine.reset();  // the binding goes: its association ends
  ASSERT_TRUE(f.WaitRundowns(1));
  EXPECT_EQ(f.Rundowns(), std::vector<uint32_t>{7});
  StopServer(server);
}

TEST(Lrpc, HandleStolenByAnotherProcessIsRefusedAndKilledClientIsRunDown) {
  testing_support::TempMachineRoot root;
  Pipe ready, to_parent;
  pid_t child = ForkClient(ready, [&]() -> int {
    // The victim: opens a handle, tells its number, and waits to be killed.
    std::unique_ptr<Binding> b;
    if (Binding::Create(kEndpoint, TestIf(), &b) != RPC_S_OK) return 3;
    uint64_t h = 0;
    if (Open(*b, 99, &h) != RPC_S_OK) return 4;
    to_parent.Put(h);
    for (;;) ::pause();
  });
  ASSERT_GE(child, 0);
  Fixture f;
  auto server = StartServer(&f);
  ASSERT_TRUE(ready.Put(1));
  uint64_t stolen = 0;
  ASSERT_TRUE(to_parent.Get(&stolen));

  auto thief = Bind();
  uint32_t v = 0;
  EXPECT_EQ(Read(*thief, stolen, &v), RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_TRUE(f.Rundowns().empty());

  ::kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  ASSERT_TRUE(f.WaitRundowns(1));
  EXPECT_EQ(f.Rundowns(), std::vector<uint32_t>{99});
  StopServer(server);
}

// A server in a child process, so that this process stays single-threaded and may fork again.
class ServerProcess {
 public:
  ServerProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      Fixture f;
      Server server;
      bool ok = server.UseEndpoint(kEndpoint, AllowEveryone()) == RPC_S_OK &&
                server.RegisterInterface(f.Spec()) == RPC_S_OK && server.Listen(1, 8) == RPC_S_OK;
      up_.Put(ok ? 1 : 0);
      uint64_t stop;
      down_.Get(&stop);
      server.StopListening();
      server.WaitServerListen();
      _exit(ok ? 0 : 1);
    }
  }
  bool Started() {
    uint64_t ok = 0;
    return pid_ > 0 && up_.Get(&ok) && ok == 1;
  }
  int Stop() {
    down_.Put(1);
    return WaitChild(pid_);
  }

 private:
  Pipe up_, down_;
  pid_t pid_;
};

TEST(Lrpc, ForkedChildOfAClientCannotUseItsParentsHandles) {
  testing_support::TempMachineRoot root;
  ServerProcess server;
  ASSERT_TRUE(server.Started());
  auto b = Bind();
  uint64_t h = 0;
  ASSERT_EQ(Open(*b, 5, &h), RPC_S_OK);
  Pipe result;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The inherited binding and its pooled connection belong to the parent's association.
    uint32_t v = 0;
    result.Put(Read(*b, h, &v));
    _exit(0);
  }
  uint64_t st = 0;
  ASSERT_TRUE(result.Get(&st));
  EXPECT_EQ(st, RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(WaitChild(child), 0);
  uint32_t v = 0;
  EXPECT_EQ(Read(*b, h, &v), RPC_S_OK);  // the owner still has it
  EXPECT_EQ(v, 5u);
  b.reset();
  EXPECT_EQ(server.Stop(), 0);
}

// ---- Callbacks and concurrency --------------------------------------------------------------------

TEST(Lrpc, CallbackRunsOnTheCallingThread) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto b = Bind();
  std::mutex mu;
  std::vector<std::pair<std::thread::id, uint32_t>> seen;
  b->RegisterCallback(0, [&](Reader& in, Writer& out) {
    uint32_t v;
    if (!in.U32(&v)) return in.status();
    {
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(std::this_thread::get_id(), v);
    }
    out.U32(v * 2);
    return RPC_S_OK;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (uint32_t i = 1; i <= 4; ++i) {
    threads.emplace_back([&, i] {
      Writer in;
      in.U32(i);
      std::vector<uint8_t> out;
      if (b->Call(kAskClient, in, &out) != RPC_S_OK) return;
      uint32_t answer = 0;
      Reader(out).U32(&answer);
      std::lock_guard<std::mutex> l(mu);
      for (auto& [id, v] : seen) {
        if (v == i && id == std::this_thread::get_id() && answer == 2 * i) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);

  // Several callbacks during one call (a logon hook attached for a long time), each answered with
  // the help of a nested call on the same binding.
  b->RegisterCallback(0, [&](Reader& in, Writer& out) {
    uint32_t v;
    if (!in.U32(&v)) return in.status();
    std::vector<uint8_t> who;
    if (b->Call(kWhoAmI, Writer(), &who) != RPC_S_OK) return RPC_S_CALL_FAILED;
    out.U32(v * 10);
    return RPC_S_OK;
  });
  {
    Writer in;
    in.U32(1);
    std::vector<uint8_t> out;
    ASSERT_EQ(b->Call(kAskThrice, in, &out), RPC_S_OK);
    uint32_t sum = 0;
    Reader(out).U32(&sum);
    EXPECT_EQ(sum, 10u + 20u + 30u);
  }

  // A callback the client never registered.
  auto plain = Bind();
  Writer in;
  in.U32(1);
  std::vector<uint8_t> out;
  EXPECT_EQ(plain->Call(kAskClient, in, &out), RPC_S_PROCNUM_OUT_OF_RANGE);
  StopServer(server);
}

TEST(Lrpc, TwentyCallsRunAtOnce) {
  testing_support::TempMachineRoot root;
  Fixture f;
  f.rendezvous_target = 20;
  auto server = StartServer(&f, AllowEveryone(), {}, 20);
  auto b = Bind();
  std::vector<std::thread> threads;
  std::atomic<int> all_met{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      std::vector<uint8_t> out;
      if (b->Call(kRendezvous, Writer(), &out) == RPC_S_OK && out.size() == 1 && out[0] == 1) ++all_met;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all_met.load(), 20);  // every call saw all twenty inside at once
  StopServer(server);
}

TEST(Lrpc, CallsOverTheLimitAreTooBusy) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f, AllowEveryone(), {}, 1);
  auto b = Bind();
  std::thread blocker([&] {
    std::vector<uint8_t> out;
    EXPECT_EQ(b->Call(kBlock, Writer(), &out), RPC_S_OK);
  });
  ASSERT_TRUE(f.entered.Wait());
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_SERVER_TOO_BUSY);
  f.release.Set();
  blocker.join();
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(server);
}

// ---- Bad peers ----------------------------------------------------------------------------------

// True when the server closed the connection (after possibly sending something).
bool ServerCloses(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

TEST(Lrpc, MalformedAndOversizedFramesCloseOnlyTheirConnection) {
  testing_support::TempMachineRoot root;
  Fixture f;
  ServerOptions options;
  options.max_frame = 4096;
  auto server = StartServer(&f, AllowEveryone(), options);
  std::string path = server->endpoint_path();
  auto good = Bind();
  uint64_t h = 0;
  ASSERT_EQ(Open(*good, 3, &h), RPC_S_OK);

  std::vector<uint8_t> bind = BindFrame(TestIf());
  auto with_bind = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> all = bind;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"length of 4 GiB before bind", {0xFF, 0xFF, 0xFF, 0xFF, 1}},
      {"zero length", {0, 0, 0, 0}},
      {"request before bind", {5, 0, 0, 0, 3, 0, 0, 0, 0}},
      {"short bind", {3, 0, 0, 0, 1, 2, 3}},
      {"bound, frame over the cap", with_bind({0x01, 0x20, 0, 0, 3})},
      {"bound, unknown frame type", with_bind({5, 0, 0, 0, 9, 0, 0, 0, 0})},
      {"bound, request without procnum", with_bind({2, 0, 0, 0, 3, 0})},
      {"bound, callback answer nobody asked for", with_bind({5, 0, 0, 0, 6, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ServerCloses(fd));
    ::close(fd);
  }
  // A peer that stops in the middle of a frame and leaves.
  int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, bind.data(), 10, MSG_NOSIGNAL), 10);
  ::close(fd);

  // The well-behaved client and its handle are unharmed.
  uint32_t v = 0;
  EXPECT_EQ(Read(*good, h, &v), RPC_S_OK);
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(f.Rundowns().empty());

  // Client side: input over the cap is refused before sending; a reply over the client's cap
  // fails the call without harming the binding.
  BindingOptions small;
  small.max_frame = 1024;
  auto capped = Bind(TestIf(), kEndpoint, small);
  std::vector<uint8_t> out;
  Writer big;
  std::vector<uint8_t> data(2000, 1);
  big.Bytes(data);
  EXPECT_EQ(capped->Call(kEcho, big, &out), RPC_X_BAD_STUB_DATA);
  Writer ask;
  ask.U32(3000);
  EXPECT_EQ(capped->Call(kBig, ask, &out), RPC_S_CALL_FAILED);
  Writer too_big_for_server;
  too_big_for_server.U32(5000);
  EXPECT_EQ(good->Call(kBig, too_big_for_server, &out), RPC_S_CALL_FAILED);
  EXPECT_EQ(capped->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(server);
}

// ---- Endpoints ----------------------------------------------------------------------------------

TEST(Lrpc, SecondServerIsRefusedAndStaleSocketIsReplaced) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto first = StartServer(&f);
  Server second;
  EXPECT_EQ(second.UseEndpoint(kEndpoint, AllowEveryone()), RPC_S_DUPLICATE_ENDPOINT);
  EXPECT_EQ(second.Listen(1, 4), RPC_S_NO_PROTSEQS_REGISTERED);
  EXPECT_EQ(second.UseEndpoint("bad/name", AllowEveryone()), RPC_S_INVALID_ENDPOINT_FORMAT);
  auto b = Bind();
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);  // the first one still serves
  StopServer(first);

  // A socket file whose server died without removing it.
  std::string path = EndpointPath(kEndpoint);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_SERVER_UNAVAILABLE);

  auto again = StartServer(&f);
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(again);
}

// A client that finds the endpoint's socket can connect to it: the socket appears only once it
// takes connections. Each round a client tries to connect as fast as it can while the server
// claims the endpoint: "no such socket" until then, and never "refused".
TEST(Lrpc, EndpointSocketTakesConnectionsOnceItIsThere) {
  testing_support::TempMachineRoot root;
  const std::string path = EndpointPath(kEndpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int refused = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> looking{false};
    std::atomic<bool> claimed{false};
    std::thread client([&] {
      looking = true;
      for (bool last_try = false; !last_try;) {
        last_try = claimed.load();  // after the claim, one more try must find the socket
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        const int e = errno;
        ::close(fd);
        if (r == 0) return;
        if (e == ECONNREFUSED || last_try) {
          ++refused;
          return;
        }
      }
    });
    while (!looking.load()) std::this_thread::yield();
    Server server;
    const RpcStatus st = server.UseEndpoint(kEndpoint, AllowEveryone());
    claimed = true;
    client.join();
    ASSERT_EQ(st, RPC_S_OK);
  }
  EXPECT_EQ(refused, 0);
}

TEST(Lrpc, UnprivilegedPeerIsSeenAndRefusedWhereOnlySystemAndUserMayCall) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make an unprivileged peer";
  testing_support::TempMachineRoot root;
  constexpr uint32_t kNobody = 65534;
  Pipe ready, result;
  pid_t child = ForkClient(ready, [&] {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
    std::unique_ptr<Binding> open_b, closed_b;
    Binding::Create("LrpcOpen", TestIf(), &open_b);
    Binding::Create("LrpcClosed", TestIf(), &closed_b);
    std::vector<uint8_t> out;
    RpcStatus st = open_b->Call(kWhoAmI, Writer(), &out);
    uint32_t seen_uid = 0;
    if (st == RPC_S_OK) {
      Reader r(out);
      int32_t pid;
      r.I32(&pid);
      r.U32(&seen_uid);
    }
    result.Put(st);
    result.Put(seen_uid);
    result.Put(closed_b->Call(kWhoAmI, Writer(), &out));
    uint64_t impersonated = 0;
    for (int i = 0; i < 2; ++i) {
      if (open_b->Call(kImpersonate, Writer(), &out) != RPC_S_OK) return 4;
      Reader r(out);
      uint8_t leaked;
      uint32_t principal;
      r.U8(&leaked);
      r.U32(&principal);
      if (leaked != 0) return 5;
      impersonated = principal;
    }
    result.Put(impersonated);
    return 0;
  });
  ASSERT_GE(child, 0);
  Fixture f;
  auto open_server = StartServer(&f, AllowEveryone(), {}, 8, "LrpcOpen");
  Fixture g;
  ScopedInteractiveUserForTesting console_user(1000);
  auto closed_server = StartServer(&g, AllowSystemAndInteractiveUser(), {}, 8, "LrpcClosed");
  ASSERT_TRUE(ready.Put(1));
  uint64_t open_status = 1, seen_uid = 0, closed_status = 0;
  ASSERT_TRUE(result.Get(&open_status));
  ASSERT_TRUE(result.Get(&seen_uid));
  ASSERT_TRUE(result.Get(&closed_status));
  uint64_t impersonated = 0;
  ASSERT_TRUE(result.Get(&impersonated));
  EXPECT_EQ(impersonated, kNobody);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(open_status, RPC_S_OK);
  EXPECT_EQ(seen_uid, kNobody);
  EXPECT_EQ(closed_status, RPC_S_ACCESS_DENIED);

  // root (SYSTEM) may use the restricted endpoint.
  auto b = Bind(TestIf(), "LrpcClosed");
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(open_server);
  StopServer(closed_server);
}

TEST(Lrpc, EndpointAccessPredicates) {
  {
    ScopedInteractiveUserForTesting console_user(1000);
    auto access = AllowSystemAndInteractiveUser();
    EXPECT_TRUE(access(PeerCredentials{1, 0, 0}));
    EXPECT_TRUE(access(PeerCredentials{1, 1000, 1000}));
    EXPECT_FALSE(access(PeerCredentials{1, 1001, 1000}));
  }
  {
    ScopedInteractiveUserForTesting nobody_logged_on(std::nullopt);
    auto access = AllowSystemAndInteractiveUser();
    EXPECT_TRUE(access(PeerCredentials{1, 0, 0}));
    EXPECT_FALSE(access(PeerCredentials{1, 1000, 1000}));
  }
  AccessList list;
  list.owner = kSidLocalSystem;
  list.entries.push_back(AccessEntry{SidFromUid(1234), GENERIC_EXECUTE, false});
  auto by_list = AllowAccessList(list);
  EXPECT_TRUE(by_list(PeerCredentials{1, 1234, 1}));
  EXPECT_FALSE(by_list(PeerCredentials{1, 1235, 1}));
  EXPECT_TRUE(AllowEveryone()(PeerCredentials{1, 65534, 65534}));
}

TEST(Lrpc, StopListeningWaitsForCallsInProgress) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto b = Bind();
  uint64_t h = 0;
  ASSERT_EQ(Open(*b, 11, &h), RPC_S_OK);
  RpcStatus blocked_status = 1;
  std::thread caller([&] {
    std::vector<uint8_t> out;
    blocked_status = b->Call(kBlock, Writer(), &out);
  });
  ASSERT_TRUE(f.entered.Wait());
  ASSERT_EQ(server->StopListening(), RPC_S_OK);
  EXPECT_EQ(server->StopListening(), RPC_S_NOT_LISTENING);

  // New clients find nobody; the socket is gone.
  auto late = Bind();
  std::vector<uint8_t> out;
  EXPECT_EQ(late->Call(kWhoAmI, Writer(), &out), RPC_S_SERVER_UNAVAILABLE);
  // A call on a connection that was already open is refused too.
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_SERVER_UNAVAILABLE);

  std::atomic<bool> wait_returned{false};
  bool finished_before_return = false;
  std::thread waiter([&] {
    server->WaitServerListen();
    finished_before_return = f.block_finished.load();
    wait_returned = true;
  });
  f.release.Set();
  waiter.join();
  caller.join();
  EXPECT_TRUE(wait_returned.load());
  EXPECT_TRUE(finished_before_return);
  EXPECT_EQ(blocked_status, RPC_S_OK);
  // The server shut down: handles are dropped without rundown.
  EXPECT_TRUE(f.Rundowns().empty());
  server.reset();
}

// A client killed while its call waits (a message pump in a blocking get) is run down at once,
// without waiting for that call to end.
TEST(Lrpc, RundownDoesNotWaitForTheDeadClientsBlockedCall) {
  testing_support::TempMachineRoot root;
  Pipe ready;
  pid_t child = ForkClient(ready, OpenThenCall(55, kBlock));
  ASSERT_GE(child, 0);
  Fixture f;
  auto server = StartServer(&f);
  ASSERT_TRUE(ready.Put(1));
  ASSERT_TRUE(f.entered.Wait());
  ::kill(child, SIGKILL);
  WaitChild(child);
  EXPECT_TRUE(f.WaitRundowns(1));
  EXPECT_FALSE(f.block_finished.load());
  f.release.Set();
  StopServer(server);
  EXPECT_EQ(f.Rundowns(), std::vector<uint32_t>{55});
}

// A handle made by a call that completes after its client died is run down too (a module that
// registers and dies before the answer must not stay registered).
TEST(Lrpc, HandleMadeAfterTheClientDiedIsRunDown) {
  testing_support::TempMachineRoot root;
  Pipe ready;
  pid_t child = ForkClient(ready, OpenThenCall(1, kOpenLate));
  ASSERT_GE(child, 0);
  Fixture f;
  auto server = StartServer(&f);
  ASSERT_TRUE(ready.Put(1));
  ASSERT_TRUE(f.entered.Wait());
  ::kill(child, SIGKILL);
  WaitChild(child);
  ASSERT_TRUE(f.WaitRundowns(1));  // the association has ended
  f.release.Set();
  ASSERT_TRUE(f.WaitRundowns(2));
  EXPECT_EQ(f.Rundowns(), (std::vector<uint32_t>{1, 77}));
  StopServer(server);
}

TEST(Lrpc, CallbackToAClientThatDiesFails) {
  testing_support::TempMachineRoot root;
  Pipe ready;
  pid_t child = ForkClient(ready, [] {
    std::unique_ptr<Binding> b;
    Binding::Create(kEndpoint, TestIf(), &b);
    // Dies inside the server's callback.
    b->RegisterCallback(0, [](Reader&, Writer&) -> RpcStatus { _exit(0); });
    Writer in;
    in.U32(1);
    std::vector<uint8_t> out;
    b->Call(kAskClient, in, &out);
    return 3;
  });
  ASSERT_GE(child, 0);
  Fixture f;
  auto server = StartServer(&f);
  ASSERT_TRUE(ready.Put(1));
  EXPECT_EQ(WaitChild(child), 0);
  ASSERT_TRUE(f.callback_done.Wait());
  EXPECT_EQ(f.callback_status.load(), RPC_S_CALL_FAILED);
  StopServer(server);
}

TEST(Lrpc, CallTimeoutCancelsTheCallAndTheBindingGoesOn) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  BindingOptions options;
  options.call_timeout_ms = 100;
  auto b = Bind(TestIf(), kEndpoint, options);
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(kBlock, Writer(), &out), RPC_S_CALL_CANCELLED);
  f.release.Set();
  EXPECT_EQ(b->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(server);
}

// Reads one frame body from a raw connection (bounded wait).
bool RawRecvFrame(int fd, std::vector<uint8_t>* body) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t head[4];
  if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
  uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  body->resize(n);
  return n == 0 || ::recv(fd, body->data(), n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The association key alone does not let another process in: the kernel must report the same
// process and user as for the association's first connection.
TEST(Lrpc, AssociationKeyFromAnotherProcessIsRefused) {
  testing_support::TempMachineRoot root;
  Pipe ready, result;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Learns the key out of band (as if it leaked) and tries to join.
    uint64_t k0, k1;
    if (!ready.Get(&k0) || !ready.Get(&k1)) _exit(2);
    int fd = RawConnect(EndpointPath(kEndpoint));
    if (fd < 0) _exit(3);
    std::vector<uint8_t> bind = BindFrame(TestIf());
    std::memcpy(bind.data() + bind.size() - 16, &k0, 8);
    std::memcpy(bind.data() + bind.size() - 8, &k1, 8);
    ::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> ack;
    if (!RawRecvFrame(fd, &ack) || ack.size() != 21) _exit(4);
    uint32_t st;
    std::memcpy(&st, ack.data() + 1, 4);
    result.Put(st);
    _exit(0);
  }
  Fixture f;
  auto server = StartServer(&f);
  int fd = RawConnect(server->endpoint_path());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bind = BindFrame(TestIf());
  ASSERT_EQ(::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bind.size()));
  std::vector<uint8_t> ack;
  ASSERT_TRUE(RawRecvFrame(fd, &ack));
  ASSERT_EQ(ack.size(), 21u);
  EXPECT_EQ(ack[0], 2);
  EXPECT_EQ(ack[1] | ack[2] | ack[3] | ack[4], 0);
  uint64_t k0, k1;
  std::memcpy(&k0, ack.data() + 5, 8);
  std::memcpy(&k1, ack.data() + 13, 8);
  ASSERT_TRUE(ready.Put(k0));
  ASSERT_TRUE(ready.Put(k1));
  uint64_t st = 0;
  ASSERT_TRUE(result.Get(&st));
  EXPECT_EQ(st, RPC_S_ACCESS_DENIED);
  EXPECT_EQ(WaitChild(child), 0);
  ::close(fd);
  StopServer(server);
}

// A client that sends requests and never reads the answers is dropped; the others go on.
TEST(Lrpc, PeerThatNeverReadsIsDroppedWithoutStallingOthers) {
  testing_support::TempMachineRoot root;
  Fixture f;
  auto server = StartServer(&f);
  auto good = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);

  int fd = RawConnect(server->endpoint_path());
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> bind = BindFrame(TestIf());
  ASSERT_EQ(::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bind.size()));
  // Requests for a procedure that does not exist: each gets an answer at once, none is read.
  const uint8_t request[9] = {5, 0, 0, 0, 3, 0xFF, 0xFF, 0, 0};
  bool dropped = false;
  for (int i = 0; i < 1000000 && !dropped; ++i) {
    dropped = ::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request);
  }
  EXPECT_TRUE(dropped);
  ::close(fd);
  EXPECT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  StopServer(server);
}

TEST(Lrpc, PartialFramesShareOneMemoryBudget) {
  testing_support::TempMachineRoot root;
  Fixture f;
  ServerOptions options;
  options.max_frame = 4096;
  options.max_buffered = 6000;
  auto server = StartServer(&f, AllowEveryone(), options);
  auto good = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);

  std::vector<uint8_t> bind = BindFrame(TestIf());
  std::vector<uint8_t> partial = {0x00, 0x10, 0, 0, 3};  // a 4096-byte request, of which...
  partial.resize(4000, 0);                              // ...only 4000 bytes come
  int first = RawConnect(server->endpoint_path());
  int second = RawConnect(server->endpoint_path());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int fd : {first, second}) {
    ASSERT_EQ(::send(fd, bind.data(), bind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bind.size()));
    std::vector<uint8_t> ack;
    ASSERT_TRUE(RawRecvFrame(fd, &ack));
  }
  ASSERT_EQ(::send(first, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // The server has taken in the first one's bytes once a call from another client got through.
  EXPECT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  ASSERT_EQ(::send(second, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  EXPECT_TRUE(ServerCloses(second));  // over the budget
  EXPECT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  ::close(first);
  ::close(second);
  StopServer(server);
}

// A connection that never binds is closed once its time is up; a bound one stays.
TEST(Lrpc, ConnectionsThatDoNotBindInTimeAreClosed) {
  testing_support::TempMachineRoot root;
  Fixture f;
  ServerOptions options;
  options.bind_timeout_ms = 300;
  auto server = StartServer(&f, AllowEveryone(), options);
  int idle = RawConnect(server->endpoint_path());
  ASSERT_GE(idle, 0);
  auto good = Bind();
  std::vector<uint8_t> out;
  ASSERT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  EXPECT_TRUE(ServerCloses(idle));
  EXPECT_EQ(good->Call(kWhoAmI, Writer(), &out), RPC_S_OK);
  ::close(idle);
  StopServer(server);
}

}  // namespace
}  // namespace platform::lrpc
