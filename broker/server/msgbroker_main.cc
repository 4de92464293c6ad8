// msgbroker: the local message broker of the suite.
#include <malloc.h>

#include "broker/server/broker_host.h"
#include "platform/window/window.h"

int main() {
  // Message buffers of any size come from the system and go back to it when freed, so that the
  // memory a flood of large messages took is returned once they are gone; a few arenas for the
  // many call threads keep the address space the broker reserves small.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);
  // A termination request is a session end here; the broker answers it and keeps running, since
  // it stops only on the agent controller's command.
  platform::InstallSessionEndHandler();
  return broker::BrokerWinMain(nullptr, nullptr, "", platform::SW_HIDE);
}
