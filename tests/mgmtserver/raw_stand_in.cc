#include "tests/mgmtserver/raw_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace mgmtserver {

namespace {

// A request head larger than this is not read further: the connection is dropped.
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The announced body length of a request head, 0 when none.
size_t ContentLength(const std::string& head) {
  const std::string lower = Lower(head);
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

struct RawStandIn::State {
  int listener = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  struct Scripted {
    std::string bytes;
    bool close_after;
  };
  std::deque<Scripted> answers;
  std::vector<RecordedRequest> requests;
  std::vector<int> connections;  // open client sockets, shut down at Stop
  std::vector<std::thread> workers;

  // Waits until `fd` is readable or the server stops. False when stopping.
  bool WaitReadable(int fd) {
    for (;;) {
      if (stopping.load()) return false;
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  bool WriteAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd, int port) {
    std::string buffer;
    for (;;) {
      // The head, then the body it announces.
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !WaitReadable(fd)) return;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string head = buffer.substr(0, end + 2);
      const size_t body = ContentLength(head);
      while (buffer.size() < end + 4 + body) {
        if (!WaitReadable(fd)) return;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      RecordedRequest record;
      record.line = head.substr(0, head.find("\r\n"));
      record.body_size = body;
      record.remote_port = port;
      buffer.erase(0, end + 4 + body);
      Scripted answer;
      {
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back(record);
        if (answers.empty()) return;
        answer = std::move(answers.front());
        answers.pop_front();
      }
      if (!WriteAll(fd, answer.bytes) || answer.close_after) return;
    }
  }

  void Accept() {
    while (WaitReadable(listener)) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) continue;
      const int port = ntohs(peer.sin_port);
      std::lock_guard<std::mutex> lock(mu);
      connections.push_back(fd);
      workers.emplace_back([this, fd, port] {
        Serve(fd, port);
        // Closed here, under the lock, so Stop never shuts down a number reused meanwhile.
        std::lock_guard<std::mutex> lock(mu);
        connections.erase(std::find(connections.begin(), connections.end(), fd));
        ::close(fd);
      });
    }
  }
};

RawStandIn::RawStandIn() : state_(std::make_shared<State>()) {}

RawStandIn::~RawStandIn() { Stop(); }

std::string RawStandIn::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool RawStandIn::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  port_ = ntohs(address.sin_port);
  state_->listener = fd;
  State* state = state_.get();
  state_->acceptor = std::thread([state] { state->Accept(); });
  return true;
}

void RawStandIn::Stop() {
  if (!state_->acceptor.joinable()) return;
  state_->stopping.store(true);
  state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
    workers.swap(state_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(state_->listener);
  state_->listener = -1;
}

void RawStandIn::Answer(std::string bytes, bool close_after) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answers.push_back({std::move(bytes), close_after});
}

size_t RawStandIn::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->answers.size();
}

std::vector<RecordedRequest> RawStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

}  // namespace mgmtserver
