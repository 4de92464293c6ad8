// msgbroker: the local message broker of the suite.
#include "broker/server/broker_host.h"
#include "platform/window/window.h"

int main() {
  // A termination request is a session end here; the broker answers it and keeps running, since
  // it stops only on the agent controller's command.
  platform::InstallSessionEndHandler();
  return broker::BrokerWinMain(nullptr, nullptr, "", platform::SW_HIDE);
}
