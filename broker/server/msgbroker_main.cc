// msgbroker: the local message broker of the suite.
#include "broker/server/broker_host.h"
#include "broker/server/broker_server.h"
#include "platform/window/window.h"
#include "platform/base/base.h"

int main() {
  platform::IgnoreBrokenPipes();
  // A termination request (a system shutdown sends one first) ends the broker as the agent
  // controller's stop does; a log-off still leaves it running.
  platform::OnTerminationRequest(broker::RequestBrokerStop);
  return broker::BrokerWinMain(nullptr, nullptr, "", platform::SW_HIDE);
}
