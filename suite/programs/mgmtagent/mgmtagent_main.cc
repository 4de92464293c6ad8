// The management agent: hosts the policy manager, the alert handler and the agent controller.
//
// Runs until "quit" is read from standard input, its controller stops the broker, or the agent
// controller's own module is ended by a stop message. A module whose loop ends otherwise (the
// broker restarted) is registered again (ModuleHost), so the agent outlives a broker restart.
// Commands on standard input, one per line:
//   stop <module oid>   prepare-stop and stop the module
//   stop-broker         the broker's stop command (the agent then ends too)
//   started             list the modules that announced their start
//   quit                unregister and end
// A closed standard input leaves the agent running (as when started in the background).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/base.h"
#include "platform/base/bounded_log.h"
#include "suite/programs/mgmtagent/agent_controller.h"
#include "suite/programs/mgmtagent/alert_handler.h"
#include "suite/programs/mgmtagent/policy_manager.h"

namespace {

// One answer line on standard output, flushed at once for whoever drives the agent.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(MVMA_STATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

}  // namespace

int main() {
  // The logs' folder is the agent's: owner-only even when a script made it first.
  platform::MakePrivateFolder(platform::MachinePath("log"));
  if (!StatusSucceeded(MVMAInitialize(256, 0))) {
    std::fprintf(stderr, "mgmtagent: the broker cannot be reached\n");
    return 1;
  }
  mgmtagent::PolicyManager policy;
  mgmtagent::AlertHandler alerts;
  mgmtagent::AgentController controller;
  MVMA_STATUS s = policy.Start();
  if (StatusSucceeded(s)) s = alerts.Start();
  if (StatusSucceeded(s)) s = controller.Start();
  if (!StatusSucceeded(s)) {
    std::fprintf(stderr, "mgmtagent: registration failed: 0x%08X\n", s);
    controller.Stop();
    alerts.Stop();
    policy.Stop();
    MVMAUninitialize();
    return 1;
  }
  Say("mgmtagent: ready");

  // Commands are read on a thread of their own so that the main thread notices a stopped broker.
  std::atomic<bool> quit{false};
  std::thread reader([&] {
    std::string line;
    while (!quit && std::getline(std::cin, line)) {
      if (line == "quit") {
        quit = true;
      } else if (line == "stop-broker") {
        const MVMA_STATUS stopped = controller.StopBroker();
        Say("stop-broker: " + Hex(stopped));
        if (StatusSucceeded(stopped)) quit = true;  // the agent ends with its broker
      } else if (line.rfind("stop ", 0) == 0) {
        std::string oid = line.substr(5);
        Say("stop: " + Hex(controller.StopModule(oid)) + " " + oid);
      } else if (line == "started") {
        for (const std::string& m : controller.StartedModules()) Say("started " + m);
        Say("end");
      } else if (!line.empty()) {
        Say("unknown command");
      }
    }
  });
  reader.detach();  // a blocked read of standard input must not hold up the end
  while (!quit && policy.running() && controller.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  quit = true;
  controller.Stop();
  alerts.Stop();
  policy.Stop();
  MVMAUninitialize();
  std::fprintf(stderr, "mgmtagent: ended\n");
  return 0;
}
