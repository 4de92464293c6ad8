// Test support for the authentication agent: the agent's core in-process (main loop on a thread
// of the test, client handler, agent context with a provider record the test gives, RPC server on
// the real endpoint under the test's machine root), peers in other processes, and typed calls of
// the RPC interface.
//
// REQUIRES: the test made its own machine root (testing_support::TempMachineRoot) first; peers
// are forked before the harness starts, while the test process has no threads.
#ifndef AUTH_AGENT_TESTS_AGENT_HARNESS_H_
#define AUTH_AGENT_TESTS_AGENT_HARNESS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/agent/agent_context.h"
#include "auth/agent/client_handler.h"
#include "auth/agent/event_loop.h"
#include "auth/agent/rpc_server.h"
#include "auth/common/credwarden_wire.h"
#include "platform/lrpc/lrpc.h"

namespace credwarden::testing {

class AgentHarness {
 public:
  struct Options {
    credwarden_provider* provider = nullptr;
    HandlerLink link;
  };
  AgentHarness() : AgentHarness(Options{}) {}
  explicit AgentHarness(Options options);
  // Stops the RPC server and the loop as the agent's shut-down does.
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  bool started() const { return started_; }
  EventLoop& loop() { return loop_; }
  ClientHandler& handler() { return *context_.handler; }
  RequestQueue* queue() { return rpc_ != nullptr ? rpc_->queue() : nullptr; }
  // Runs `fn` on the main thread and waits for it.
  void RunOnMain(std::function<void()> fn);
  // Times the shut-down event was signalled.
  int shutdown_requests() const { return shutdown_requests_.load(); }

 private:
  EventLoop loop_;
  AgentContext context_;
  std::unique_ptr<RpcServer> rpc_;
  std::thread main_;
  std::atomic<int> shutdown_requests_{0};
  bool started_ = false;
};

// Something that makes calls of the interface: an in-process binding or a peer process.
using Caller = std::function<platform::lrpc::RpcStatus(uint32_t opnum,
                                                       const platform::lrpc::Writer& in,
                                                       std::vector<uint8_t>* reply)>;

// A binding of this process.
Caller LocalCaller(std::shared_ptr<platform::lrpc::Binding>* keep = nullptr);

// A process forked from the test that makes the calls the test hands it, as `uid` (0: stays
// root). Fork before any thread starts. Its binding lives until Drop() or the process ends.
class Peer {
 public:
  explicit Peer(uid_t uid);
  ~Peer();  // ends the process
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  Caller caller();
  // Destroys the peer's binding (its handles are run down) and starts a fresh one.
  void Drop();
  // Kills the process with SIGKILL and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Typed calls (replies decoded; RPC failures answer 0xFFFF0000 | status in the result).
struct InitResult {
  uint32_t result = 0;
  uint64_t handle = 0;
};
InitResult Initialize(const Caller& c, const std::string& identifier,
                      const std::string& version = "2.00.125", uint32_t pid = 0);
uint32_t Uninitialize(const Caller& c, uint64_t handle);
// A procedure whose only inputs are the client handle and u32 values, answering a result first.
uint32_t CallSimple(const Caller& c, uint32_t opnum, uint64_t handle,
                    const std::vector<uint32_t>& values = {}, std::vector<uint8_t>* rest = nullptr);
struct TraceEntry {
  uint32_t code;
  std::string text;
  bool operator==(const TraceEntry&) const = default;
};
std::vector<TraceEntry> GetErrorTrace(const Caller& c, uint64_t handle, uint32_t* result = nullptr);
uint32_t GetVersion(const Caller& c, uint64_t handle, std::string* version);

// A test provider's find: the entry named `name` (compared exactly) in `p`'s list of operations,
// or null.
credwarden_function_entry* FindProviderOperation(credwarden_provider* p, const char* name);

}  // namespace credwarden::testing

#endif  // AUTH_AGENT_TESTS_AGENT_HARNESS_H_
