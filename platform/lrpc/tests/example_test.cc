// The example counter service, end to end: the client runs in a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/lrpc/tests/example_counter.h"
#include "tests/support/temp_root.h"

namespace example {
namespace {

using platform::lrpc::RPC_S_OK;
using platform::lrpc::RPC_X_SS_CONTEXT_MISMATCH;

// The client's part; returns an exit code naming the first step that went wrong.
int ClientRoad(int read_fd, bool close_before_exit) {
  char go;
  if (::read(read_fd, &go, 1) != 1) return 10;
  std::thread::id caller = std::this_thread::get_id();
  bool callback_on_caller = false;
  CounterClient client([&](int32_t total) {
    callback_on_caller = std::this_thread::get_id() == caller;
    return total >= 7 ? 100 : 0;  // a bonus for reaching seven
  });
  uint64_t apples = 0, pears = 0;
  int32_t total = 0;
  if (client.Open("apples", &apples) != RPC_S_OK || apples == 0) return 11;
  if (client.Open("pears", &pears) != RPC_S_OK) return 12;
  if (client.Add(apples, 3, &total) != RPC_S_OK || total != 3) return 13;
  if (client.Add(apples, 4, &total) != RPC_S_OK || total != 7) return 14;
  if (client.Confirm(apples, &total) != RPC_S_OK || total != 107) return 15;
  if (!callback_on_caller) return 16;
  if (client.Close(pears) != RPC_S_OK) return 17;
  if (client.Add(pears, 1, &total) != RPC_X_SS_CONTEXT_MISMATCH) return 18;  // closed
  if (close_before_exit && client.Close(apples) != RPC_S_OK) return 19;
  return 0;  // ends without closing "apples" unless asked
}

int RunClient(bool close_before_exit, CounterServer* server) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) _exit(ClientRoad(fds[0], close_before_exit));
  // The server starts after the fork, so the child is made from a process without threads.
  if (server->Start() != RPC_S_OK) return -2;
  ssize_t w = ::write(fds[1], "g", 1);
  (void)w;
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(LrpcExample, ClientThatLeavesWithoutClosingIsRunDown) {
  testing_support::TempMachineRoot root;
  CounterServer server;
  ASSERT_EQ(RunClient(false, &server), 0);
  ASSERT_TRUE(server.WaitRunDown(1));
  EXPECT_EQ(server.RunDown(), std::vector<std::string>{"apples"});
  server.Stop();
}

TEST(LrpcExample, ClientThatClosesEverythingLeavesNothingToRunDown) {
  testing_support::TempMachineRoot root;
  CounterServer server;
  ASSERT_EQ(RunClient(true, &server), 0);
  server.Stop();
  EXPECT_TRUE(server.RunDown().empty());
}

}  // namespace
}  // namespace example
