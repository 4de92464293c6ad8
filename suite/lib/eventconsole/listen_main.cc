// eventconsole_listen: a small event console for people and scripts. Listens on an IPv4 address
// and port, prints "listening on <address>:<port>" once it listens, then every event it receives
// as a line "event <n>:" followed by the event's text and an empty line.
//
//   eventconsole_listen [--address 127.0.0.1] [--port N (0: any free port)] [--count N]
//
// With --count it ends after that many events; otherwise it runs until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/mutex.h"
#include "suite/lib/eventconsole/event_listener.h"
#include "platform/base/base.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  std::string address = "127.0.0.1";
  long port = 0, count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--address") == 0) {
      address = argv[i + 1];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      port = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--address A] [--port N] [--count N]\n", argv[0]);
      return 2;
    }
  }
  if (port < 0 || port > 65535 || count < 0) {
    std::fprintf(stderr, "eventconsole_listen: bad port or count\n");
    return 2;
  }
  int received = 0;
  eventconsole::EventListener listener;
  bool ok = listener.Start(address, static_cast<uint16_t>(port), [&](const std::string& event) {
    std::printf("event %d:\n%s\n\n", ++received, event.c_str());
    std::fflush(stdout);
  });
  if (!ok) {
    std::fprintf(stderr, "eventconsole_listen: cannot listen on %s:%ld\n", address.c_str(), port);
    return 1;
  }
  std::printf("listening on %s:%u\n", address.c_str(), listener.port());
  std::fflush(stdout);
  if (count == 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  listener.WaitForEvents(static_cast<size_t>(count), 24 * 3600 * 1000);
  listener.Stop();
  return 0;
}
