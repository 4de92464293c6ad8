/*
 * Turns the byte streams of several TCP connections into one list of events, using a single thread
 * that polls them together. Start prepares the socket and a wake pipe before launching Run, which
 * collects partial frames per client and appends finished events under mu_, where the accessors
 * copy them. Stop wakes the loop through the pipe and joins it; the events stay readable
 * afterwards.
 */
#include "suite/lib/eventconsole/event_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>

#include "platform/base/coding.h"
#include "suite/lib/eventconsole/event_wire.h"
#include "suite/lib/eventconsole/eventconsole.h"

namespace eventconsole {

bool EventListener::Start(const std::string& address, uint16_t port, EventCallback callback) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return false;
  // Held locally until everything that can fail has succeeded, so an early return closes the
  // socket and leaves the listener not started.
  platform::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return false;
  }
  // For port 0 the system picks the port while binding; reading the address back is how port()
  // learns it.
  socklen_t length = sizeof in;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  port_ = ntohs(in.sin_port);
  listen_fd_ = std::move(fd);
  callback_ = std::move(callback);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void EventListener::Stop() {
  if (!thread_.joinable()) return;
  // The value is irrelevant: Run looks at the pipe's readiness and does not read it.
  char byte = 0;
  while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  // Joining comes before the resets because Run polls these descriptors until it returns.
  thread_.join();
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
}

std::vector<std::string> EventListener::Events() {
  platform::MutexLock lock(&mu_);
  return events_;
}

std::vector<std::string> EventListener::WaitForEvents(size_t count, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  platform::MutexLock lock(&mu_);
  while (events_.size() < count) {
    // A wait that ends early goes round again; giving up takes both a failed wait and a clock past
    // the deadline.
    if (!cv_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return events_;
}

int EventListener::Connections() {
  platform::MutexLock lock(&mu_);
  return connections_;
}

void EventListener::Run() {
  struct Client {
    platform::ScopedFd fd;
    std::string pending;  // bytes of a frame not yet complete
  };
  std::list<Client> clients;
  for (;;) {
    // Rebuilt on each pass: slot 0 is the wake pipe, slot 1 the listening socket, and clients
    // follow from slot 2 in list order.
    std::vector<pollfd> fds;
    fds.push_back({wake_read_.get(), POLLIN, 0});
    fds.push_back({listen_fd_.get(), POLLIN, 0});
    for (Client& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      platform::ScopedFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) {
        clients.push_back(Client{std::move(fd), std::string()});
        platform::MutexLock lock(&mu_);
        ++connections_;
      }
    }
    size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      // A client accepted in this pass has no slot yet: with two older clients fds holds 4
      // entries, so the new one meets i = 4 and waits for the next poll. i advances even when a
      // client is erased, which keeps slots and clients aligned.
      if (i >= fds.size() || fds[i].revents == 0) {
        ++it;
        continue;
      }
      char buffer[16384];
      ssize_t n = ::read(it->fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        ++it;
        continue;
      }
      // End of stream or a read error; an unfinished frame goes with the client.
      if (n <= 0) {
        it = clients.erase(it);
        continue;
      }
      it->pending.append(buffer, static_cast<size_t>(n));
      bool bad = false;
      // One read may bring several frames or part of one. The event "abc" takes 7 bytes, so with 9
      // pending, 7 are consumed and 2 wait for more data.
      for (;;) {
        if (it->pending.size() < kFrameHeaderSize) break;
        uint32_t length = platform::GetLE32(reinterpret_cast<const uint8_t*>(it->pending.data()));
        // Checked before waiting for the body, so a huge count cannot make pending grow towards
        // it.
        if (length > EIF_MAX_EVENT_SIZE) {
          bad = true;  // not a client of ours
          break;
        }
        if (it->pending.size() < kFrameHeaderSize + length) break;
        std::string event = it->pending.substr(kFrameHeaderSize, length);
        it->pending.erase(0, kFrameHeaderSize + length);
        // Runs before mu_ is taken, so the callback can use the accessors; they do not show this
        // event yet.
        if (callback_) callback_(event);
        platform::MutexLock lock(&mu_);
        events_.push_back(std::move(event));
        cv_.SignalAll();
      }
      if (bad) {
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace eventconsole
