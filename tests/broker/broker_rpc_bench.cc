// Measures the real msgbroker between two client processes through agentlib: the round trip of a
// send with reply and the rate of one-way posts, for 64-byte and 4 KiB payloads; and, as the floor,
// the round trip of the same bytes over raw Unix sockets through a relay process (client -> relay
// -> echo -> relay -> client), which is the least that any broker in the middle could cost; and,
// for posts, the rate of a relay process that forwards each message with one write of its own
// from a sender to a sink (sender -> relay -> sink); and, since a post answers the broker's result
// for that post, the rate of one socket round trip per message to a server process that answers
// each (client -> server -> client), which is the most any post with a synchronous answer can
// reach.
//
// Usage: broker_rpc_bench [round-trips] [posts]. Prints one line per figure.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEchoOid[] = "1.2.3.4.1001";
constexpr char kClientOid[] = "1.2.3.4.1002";
constexpr MessageId kEchoId = 0x24FE0001u;
constexpr MessageId kPostId = 0x24FE0002u;
constexpr MessageId kSyncId = 0x24FE0003u;  // answered once every earlier post was handled
constexpr MessageId kQuitId = 0x24FE0004u;

struct Figures {
  double medianUs = 0;
  double p99Us = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Figures f;
  f.medianUs = us[us.size() / 2];
  f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

pid_t Spawn(const std::vector<const char*>& args, bool quiet = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) ::close(1);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Oid {
  explicit Oid(const char* text) { QmpCreatePolicyOID(text, &h); }
  ~Oid() { QmpClose(h); }
  Oid(const Oid&) = delete;
  Oid& operator=(const Oid&) = delete;
  QMPHANDLE h = nullptr;
};

// ---- The echo module (a process of its own) ----------------------------------------------------

struct EchoState {
  MVMA_PUMP pump = nullptr;
  std::uint64_t posts = 0;
};

MVMA_STATUS Echo(void*, MVMA_MESSAGE message, void* context) {
  auto* state = static_cast<EchoState*>(context);
  switch (MVMAGetMessageID(message)) {
    case kEchoId:
      MVMASetResponseData(message, MVMAGetMessageDataBuffer(message),
                          MVMAGetMessageDataSize(message));
      return AGENT_S_OK;
    case kPostId:
      ++state->posts;
      return AGENT_S_OK;
    case kSyncId: {
      const auto count = agentmsg::EncodeU32(static_cast<std::uint32_t>(state->posts));
      MVMASetResponseData(message, count.data(), 4);
      state->posts = 0;
      return AGENT_S_OK;
    }
    case kQuitId:
      MVMAStopMessagePump(state->pump);
      return AGENT_S_OK;
    default:
      return AGENT_E_UNSUPPORTED_MESSAGE;
  }
}

int RunEcho(int readyFd) {
  if (MVMAInitialize(256, 0) != AGENT_S_OK) return 1;
  Oid self(kEchoOid);
  MVMA_MODULE module = nullptr;
  if (MVMARegisterModule(&module, self.h) != AGENT_S_OK) return 1;
  EchoState state;
  if (MVMAInitMessagePump(module, &state.pump) != AGENT_S_OK) return 1;
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return 1;
  ::close(readyFd);
  MVMARunMessagePump(state.pump, Echo, &state);
  MVMAUnregisterModule(module);
  MVMAUninitialize();
  return 0;
}

// ---- Broker figures -----------------------------------------------------------------------------

bool SendOnce(MVMA_MODULE module, QMPHANDLE to, const std::vector<std::uint8_t>& data,
              MVMA_MESSAGE message) {
  MVMASetMessageData(message, data.data(), static_cast<uint32_t>(data.size()));
  return MVMASendMessage(module, to, message, 10000) == AGENT_S_OK &&
         MVMAGetResponseDataSize(message) == data.size();
}

Figures BrokerRoundTrip(MVMA_MODULE module, QMPHANDLE to, std::size_t size, int count) {
  std::vector<std::uint8_t> data(size, 0xA5);
  MVMA_MESSAGE message = MVMACreateMessage(kEchoId);
  for (int i = 0; i < count / 10 + 10; ++i) SendOnce(module, to, data, message);
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!SendOnce(module, to, data, message)) {
      std::fprintf(stderr, "broker_rpc_bench: a send failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  MVMADeleteMessage(message);
  return Summarise(std::move(us));
}

double BrokerPostRate(MVMA_MODULE module, QMPHANDLE to, std::size_t size, int count) {
  std::vector<std::uint8_t> data(size, 0x5A);
  MVMA_MESSAGE post = MVMACreateMessage(kPostId);
  MVMASetMessageData(post, data.data(), static_cast<uint32_t>(data.size()));
  MVMA_MESSAGE sync = MVMACreateMessage(kSyncId);
  const auto start = Clock::now();
  for (int i = 0; i < count;) {
    const StatusCode st = MVMAPostMessage(module, to, post, 10000);
    if (st == AGENT_S_OK) {
      ++i;
    } else if (st == AGENT_E_QUEUE_FULL) {
      std::this_thread::yield();  // the echo module is behind: let it catch up
    } else {
      std::fprintf(stderr, "broker_rpc_bench: a post failed (0x%08X)\n", st);
      std::exit(1);
    }
  }
  std::uint32_t handled = 0;
  // Posts and the sync message share a priority, so the sync is answered after every post.
  if (MVMASendMessage(module, to, sync, 60000) != AGENT_S_OK ||
      !agentmsg::DecodeU32(MVMAGetResponseDataBuffer(sync), MVMAGetResponseDataSize(sync),
                           &handled) ||
      handled != static_cast<std::uint32_t>(count)) {
    std::fprintf(stderr, "broker_rpc_bench: posts were lost (%u of %d)\n", handled, count);
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  MVMADeleteMessage(post);
  MVMADeleteMessage(sync);
  return count / seconds;
}

// ---- The floor: raw Unix-socket hops through a relay ---------------------------------------------

bool ReadAll(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One frame: a 4-byte length, then the bytes.
bool ForwardFrame(int from, int to, std::vector<char>* buf) {
  std::uint32_t n = 0;
  if (!ReadAll(from, &n, 4)) return false;
  buf->resize(n);
  return ReadAll(from, buf->data(), n) && WriteAll(to, &n, 4) && WriteAll(to, buf->data(), n);
}

Figures FloorRoundTrip(std::size_t size, int count) {
  int clientRelay[2], relayEcho[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, clientRelay);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, relayEcho);
  const pid_t relay = ::fork();
  if (relay == 0) {
    ::close(clientRelay[0]);
    ::close(relayEcho[1]);
    std::vector<char> buf;
    while (ForwardFrame(clientRelay[1], relayEcho[0], &buf) &&
           ForwardFrame(relayEcho[0], clientRelay[1], &buf)) {
    }
    ::_exit(0);
  }
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(clientRelay[0]);
    ::close(clientRelay[1]);
    ::close(relayEcho[0]);
    std::vector<char> buf;
    while (ForwardFrame(relayEcho[1], relayEcho[1], &buf)) {
    }
    ::_exit(0);
  }
  ::close(clientRelay[1]);
  ::close(relayEcho[0]);
  ::close(relayEcho[1]);
  const int fd = clientRelay[0];
  std::vector<char> out(size, 'x'), in(size);
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  auto roundTrip = [&] {
    std::uint32_t back = 0;
    return WriteAll(fd, &n, 4) && WriteAll(fd, out.data(), size) && ReadAll(fd, &back, 4) &&
           back == n && ReadAll(fd, in.data(), back);
  };
  for (int i = 0; i < count / 10 + 10; ++i) roundTrip();
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!roundTrip()) {
      std::fprintf(stderr, "broker_rpc_bench: the relay failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  WaitExit(relay);
  WaitExit(echo);
  return Summarise(std::move(us));
}

// One-way: the sender writes `count` frames; the relay forwards each with one write; the sink
// reads them all and then answers the sender once. Messages per second.
double FloorOneWayRate(std::size_t size, int count) {
  int senderRelay[2], relaySink[2], sinkSender[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, senderRelay);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, relaySink);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sinkSender);
  const pid_t relay = ::fork();
  if (relay == 0) {
    ::close(senderRelay[0]);
    ::close(relaySink[1]);
    ::close(sinkSender[0]);
    ::close(sinkSender[1]);
    std::vector<char> buf;
    std::uint32_t n = 0;
    while (ReadAll(senderRelay[1], &n, 4)) {
      buf.resize(4 + n);
      std::memcpy(buf.data(), &n, 4);
      if (!ReadAll(senderRelay[1], buf.data() + 4, n) || !WriteAll(relaySink[0], buf.data(), 4 + n))
        break;
    }
    ::_exit(0);
  }
  const pid_t sink = ::fork();
  if (sink == 0) {
    ::close(senderRelay[0]);
    ::close(senderRelay[1]);
    ::close(relaySink[0]);
    ::close(sinkSender[0]);
    std::vector<char> buf;
    for (;;) {
      int got = 0;
      std::uint32_t n = 0;
      while (got < count && ReadAll(relaySink[1], &n, 4)) {
        buf.resize(n);
        if (!ReadAll(relaySink[1], buf.data(), n)) break;
        ++got;
      }
      if (got < count || !WriteAll(sinkSender[1], &got, sizeof got)) break;
    }
    ::_exit(0);
  }
  ::close(senderRelay[1]);
  ::close(relaySink[0]);
  ::close(relaySink[1]);
  ::close(sinkSender[1]);
  const int out = senderRelay[0], done = sinkSender[0];
  std::vector<char> frame(4 + size, 'y');
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  std::memcpy(frame.data(), &n, 4);
  auto run = [&] {
    for (int i = 0; i < count; ++i) {
      if (!WriteAll(out, frame.data(), frame.size())) return false;
    }
    int got = 0;
    return ReadAll(done, &got, sizeof got) && got == count;
  };
  if (!run()) {  // warm-up
    std::fprintf(stderr, "broker_rpc_bench: the one-way relay failed\n");
    std::exit(1);
  }
  const auto start = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "broker_rpc_bench: the one-way relay failed\n");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(out);
  ::close(done);
  WaitExit(relay);
  WaitExit(sink);
  return count / seconds;
}

// A synchronous answer per message: the client writes a frame, the server reads it and answers
// four bytes, the client reads them before the next. Messages per second.
double FloorAnsweredRate(std::size_t size, int count) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(pair[0]);
    std::vector<char> buf;
    std::uint32_t n = 0;
    const std::uint32_t ok = 0;
    while (ReadAll(pair[1], &n, 4)) {
      buf.resize(n);
      if (!ReadAll(pair[1], buf.data(), n) || !WriteAll(pair[1], &ok, 4)) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  const int fd = pair[0];
  std::vector<char> frame(4 + size, 'z');
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  std::memcpy(frame.data(), &n, 4);
  auto run = [&](int messages) {
    for (int i = 0; i < messages; ++i) {
      std::uint32_t answer = 1;
      if (!WriteAll(fd, frame.data(), frame.size()) || !ReadAll(fd, &answer, 4) || answer != 0)
        return false;
    }
    return true;
  };
  if (!run(count / 10 + 10)) {  // warm-up
    std::fprintf(stderr, "broker_rpc_bench: the answering server failed\n");
    std::exit(1);
  }
  const auto start = Clock::now();
  if (!run(count)) {
    std::fprintf(stderr, "broker_rpc_bench: the answering server failed\n");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  WaitExit(server);
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int roundTrips = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int posts = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (roundTrips <= 0 || posts <= 0) {
    std::fprintf(stderr, "usage: broker_rpc_bench [round-trips] [posts]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing_support::TempMachineRoot root;

  const pid_t broker = Spawn({MSGBROKER_PATH});
  // The echo module, in a process of its own, registered before the measurements start.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(ready[0]);
    // Wait for the broker to serve, then register.
    for (int i = 0; i < 500; ++i) {
      if (::access((root.path() + "/run/MessageBroker").c_str(), F_OK) == 0) break;
      ::usleep(10000);
    }
    ::_exit(RunEcho(ready[1]));
  }
  ::close(ready[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) {
    std::fprintf(stderr, "broker_rpc_bench: the echo module did not start\n");
    ::kill(broker, SIGKILL);
    return 1;
  }
  ::close(ready[0]);

  if (MVMAInitialize(256, 0) != AGENT_S_OK) return 1;
  Oid self(kClientOid), to(kEchoOid);
  MVMA_MODULE module = nullptr;
  if (MVMARegisterModule(&module, self.h) != AGENT_S_OK) return 1;

  double brokerMedian[2] = {};
  double brokerPosts[2] = {};
  const std::size_t sizes[2] = {64, 4096};
  const char* names[2] = {"64 B", "4 KiB"};
  // What the figures should reach against their floors.
  const double roundTripTarget = 1.2;
  const double postTargets[2] = {0.5, 0.4};
  for (int i = 0; i < 2; ++i) {
    const Figures f = BrokerRoundTrip(module, to.h, sizes[i], roundTrips);
    brokerMedian[i] = f.medianUs;
    std::printf("broker send-with-reply round trip, %s: median %.1f us\n", names[i], f.medianUs);
    std::printf("broker send-with-reply round trip, %s: p99 %.1f us\n", names[i], f.p99Us);
  }
  for (int i = 0; i < 2; ++i) {
    brokerPosts[i] = BrokerPostRate(module, to.h, sizes[i], posts);
    std::printf("broker one-way post throughput, %s: %.0f messages/s\n", names[i], brokerPosts[i]);
  }
  for (int i = 0; i < 2; ++i) {
    const Figures f = FloorRoundTrip(sizes[i], roundTrips);
    std::printf("floor: two Unix-socket hops through a relay, round trip, %s: median %.1f us\n",
                names[i], f.medianUs);
    std::printf("floor: two Unix-socket hops through a relay, round trip, %s: p99 %.1f us\n",
                names[i], f.p99Us);
    std::printf("ratio broker / floor, median round trip, %s: %.2f (target at most %.1f)\n",
                names[i], brokerMedian[i] / f.medianUs, roundTripTarget);
  }
  for (int i = 0; i < 2; ++i) {
    const double floorRate = FloorOneWayRate(sizes[i], posts);
    std::printf("floor: relay forwarding one write per message, one way, %s: %.0f messages/s\n",
                names[i], floorRate);
    std::printf("ratio broker / floor, one-way posts, %s: %.3f (target at least %.1f)\n",
                names[i], brokerPosts[i] / floorRate, postTargets[i]);
    const double answeredRate = FloorAnsweredRate(sizes[i], posts);
    std::printf("floor: one socket round trip per message to a server that answers each, %s: "
                "%.0f messages/s\n",
                names[i], answeredRate);
    std::printf("ratio broker / answered floor, one-way posts, %s: %.2f (a post's answer is "
                "synchronous: 1.0 is the most it can reach)\n",
                names[i], brokerPosts[i] / answeredRate);
    // A post must never be slower than a whole send with reply.
    std::printf("ratio broker posts / broker round trips per second, %s: %.2f (target at least "
                "1.0)\n",
                names[i], brokerPosts[i] * brokerMedian[i] / 1e6);
  }

  MVMA_MESSAGE quit = MVMACreateMessage(kQuitId);
  MVMASendMessage(module, to.h, quit, 10000);
  MVMADeleteMessage(quit);
  WaitExit(echo);
  MVMAUnregisterModule(module);
  MVMAUninitialize();

  // Stop the broker as the controller does when allowed; otherwise end it.
  const pid_t ctl = Spawn({BROKERCTL_PATH, "stop"}, /*quiet=*/true);
  if (WaitExit(ctl) != 0) ::kill(broker, SIGKILL);
  WaitExit(broker);
  return 0;
}
