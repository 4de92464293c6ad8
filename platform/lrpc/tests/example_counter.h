// A small example of the whole road through the lrpc layer: an interface of named counters whose
// handles are context handles, a server procedure that calls its client back, and a client class
// that hides the marshalling. The example test runs the client in another process.
#ifndef PLATFORM_LRPC_TESTS_EXAMPLE_COUNTER_H_
#define PLATFORM_LRPC_TESTS_EXAMPLE_COUNTER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lrpc/lrpc.h"

namespace example {

inline constexpr char kCounterEndpoint[] = "ExampleCounter";
platform::lrpc::InterfaceId CounterInterface();

// Procedure numbers; the client's callback has number 0 in its own table.
enum CounterProc : uint32_t {
  kCounterOpen = 0,      // in text name; out u32 result, counter handle
  kCounterAdd = 1,       // in handle, i32 delta; out u32 result, i32 total
  kCounterClose = 2,     // in handle; out u32 result
  kCounterConfirm = 3,   // in handle; calls back kClientApprove(total) and adds what it answers
};
enum ClientProc : uint32_t { kClientApprove = 0 };  // in i32 total; out i32 bonus

// The server: counters live as long as their handle; a client that goes away without closing
// leaves its counters to the rundown, which records their names.
class CounterServer {
 public:
  CounterServer() = default;
  CounterServer(const CounterServer&) = delete;
  CounterServer& operator=(const CounterServer&) = delete;

  platform::lrpc::RpcStatus Start();
  void Stop();

  // Names of counters run down so far.
  std::vector<std::string> RunDown();
  bool WaitRunDown(size_t count);

 private:
  struct Counter {
    std::string name;
    std::mutex mu;
    int32_t total = 0;
  };
  platform::lrpc::InterfaceSpec Spec();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> run_down_;
  platform::lrpc::Server server_;
};

// The client: one binding; every method returns the RPC status, with the procedure's own result
// in *result where it has one.
class CounterClient {
 public:
  // `approve` answers the server's question during Confirm; it runs on the thread that called
  // Confirm.
  explicit CounterClient(std::function<int32_t(int32_t total)> approve);
  CounterClient(const CounterClient&) = delete;
  CounterClient& operator=(const CounterClient&) = delete;

  platform::lrpc::RpcStatus Open(const std::string& name, uint64_t* handle);
  platform::lrpc::RpcStatus Add(uint64_t handle, int32_t delta, int32_t* total);
  platform::lrpc::RpcStatus Confirm(uint64_t handle, int32_t* total);
  platform::lrpc::RpcStatus Close(uint64_t handle);

 private:
  std::unique_ptr<platform::lrpc::Binding> binding_;
};

}  // namespace example

#endif  // PLATFORM_LRPC_TESTS_EXAMPLE_COUNTER_H_
