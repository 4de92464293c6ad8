// The agent controller module "1.3.6.1.4.1.7392.11.1.22": records the started and stopped notices
// of the suite's modules (log file "log/controller.log" under the machine root), tells the
// transfer service when another module (re)started, and on the operator's request sends a module
// the prepare-stop and stop messages or the broker its stop command. A module is recorded, and
// named in the log, by its identifier exactly as the broker delivered it (an alias shows as one).
//
// Bounds: a log line names at most kMaxLoggedIdentifier bytes of the identifier (a longer one is
// cut, with "[...]"), and the log rotates (platform/base/bounded_log.h). The started modules kept
// are charged to the user of the process that announced them: kUserStartedModules for each user
// other than root, kUsersStartedModules for all of them together, root a share of its own; a
// notice past its user's share is still logged and passed on, but not kept. The log's lines are
// charged to the same user (platform::UserLogShares), so that no user's notices push root's and
// the other users' lines out of the log.
#ifndef SUITE_PROGRAMS_MGMTAGENT_AGENT_CONTROLLER_H_
#define SUITE_PROGRAMS_MGMTAGENT_AGENT_CONTROLLER_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/base/bounded_log.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/peer_budget.h"
#include "suite/programs/mgmtagent/module_host.h"

namespace mgmtagent {

inline constexpr size_t kMaxLoggedIdentifier = 256;
inline constexpr uint64_t kUserStartedModules = 64;
inline constexpr uint64_t kUsersStartedModules = 256;
inline constexpr uint64_t kRootStartedModules = 1024;

class AgentController {
 public:
  AgentController() = default;
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  MVMA_STATUS Start();
  void Stop() { host_.Stop(); }
  bool running() const { return host_.running(); }

  // Sends AGENT_MSG_PREPARE_STOP and then AGENT_MSG_STOP to the module (2000 ms each); the
  // status of the stop message.
  MVMA_STATUS StopModule(const std::string& oid);
  // Sends BROKER_CMD_STOP to the broker's control module.
  MVMA_STATUS StopBroker();
  // Modules that announced their start and have not announced their stop.
  std::set<std::string> StartedModules();

  static std::string LogPath();

 private:
  MVMA_STATUS Handle(MVMA_MESSAGE message);
  MVMA_STATUS SendTo(const std::string& oid, uint32_t id, const void* data, uint32_t size);
  // Writes a line of the log, charged to the share of `user` (who sent the notice).
  void Record(const char* what, const std::string& module, uint32_t user) REQUIRES(mutex_);

  struct Started {
    platform::lrpc::BudgetHold place;  // in the announcing user's share
  };

  ModuleHost host_;
  platform::Mutex mutex_;
  // Before the modules, whose places give back to it.
  platform::lrpc::PeerBudget shares_{kUserStartedModules, kUsersStartedModules,
                                     kRootStartedModules};
  std::map<std::string, Started> started_ GUARDED_BY(mutex_);
  platform::UserLogShares log_shares_;
};

}  // namespace mgmtagent

#endif  // SUITE_PROGRAMS_MGMTAGENT_AGENT_CONTROLLER_H_
