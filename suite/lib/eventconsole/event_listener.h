// A small event console: listens on a TCP address, reads event frames (event_wire.h) from every
// connection and keeps the events in the order they arrive. The tests and the demonstration use
// it as the console server.
//
// Threads: one thread of its own serves every connection; the accessors may be called from any
// thread.
#ifndef SUITE_LIB_EVENTCONSOLE_EVENT_LISTENER_H_
#define SUITE_LIB_EVENTCONSOLE_EVENT_LISTENER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"

namespace eventconsole {

class EventListener {
 public:
  // Called on the listener's thread for every event, in arrival order.
  using EventCallback = std::function<void(const std::string& event)>;

  EventListener() = default;
  ~EventListener() { Stop(); }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Listens on `address` (dotted IPv4) and `port` (0: any free port) and starts the thread.
  // False when the address cannot be bound. REQUIRES: not started.
  bool Start(const std::string& address, uint16_t port, EventCallback callback = nullptr);
  // Closes every connection and the listening socket and waits for the thread. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }

  // The events received so far.
  std::vector<std::string> Events();
  // Waits until at least `count` events arrived or `timeout_ms` passed; the events then.
  std::vector<std::string> WaitForEvents(size_t count, int timeout_ms = 60000);
  // Connections accepted so far.
  int Connections();

 private:
  void Run();

  platform::ScopedFd listen_fd_;
  platform::ScopedFd wake_read_, wake_write_;
  uint16_t port_ = 0;
  EventCallback callback_;
  std::thread thread_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  int connections_ GUARDED_BY(mu_) = 0;
};

}  // namespace eventconsole

#endif  // SUITE_LIB_EVENTCONSOLE_EVENT_LISTENER_H_
