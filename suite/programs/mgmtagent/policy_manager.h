// The policy manager module "1.3.6.1.4.1.7392.11.1.15": answers the policy requests of the
// suite's modules over the policy store device and posts POLICY_MSG_CHANGED to subscribers.
//
// Requests and replies (little-endian):
//   POLICY_MSG_GET         PackedOID                -> u32 result, then the policy get package
//   POLICY_MSG_SET         policy set package       -> u32 result          (privileged senders)
//   POLICY_MSG_GROUP_SET   group set package        -> u32 result, u32 index (privileged senders)
//   POLICY_MSG_IMPORT_FILE full path, no NUL        -> u32 result          (privileged senders)
//   POLICY_MSG_GET_BLOCK   u32 selector 48          -> the public key file's bytes
//   POLICY_MSG_SUBSCRIBE   PackedOID (".*" allowed) -> status
//   POLICY_MSG_UNSUBSCRIBE                          -> status
// Results are 0, a policy store result or a policylib result (the device unavailable:
// QMP_E_DEVICE). Hidden values (passwords) reach only modules under "1.3.6.1.4.1.7392.11.1";
// anyone else gets them as unset values, as the store treats unprivileged processes. A set, group
// set or import from a module outside "1.3.6.1.4.1.7392.11.1" is refused with the status
// AGENT_E_INVALID_CALL; the broker names the sender and lets only privileged processes register
// such identifiers. Every one of these decisions reads the sender's bytes as the broker delivered
// them: "1.3.6.1.4.1.7392.11.01.15" is not under the suite's root, whatever a parser makes of it.
//
// Subscriptions: kept per sender, by the sender's exact bytes; a change entry matches an
// identifier when the
// identifier (without a trailing "*" arc) is a prefix of the entry's, "*" arcs matching any arc.
// Each notice carries only the entries that match the subscriber, with a sequence number of its
// own per subscriber. A subscriber that the broker no longer knows (its post answered "not
// found", or timed out) loses its subscriptions at once; notices are posted with a short first
// budget, so subscribers that are gone do not hold up the others. The subscriptions are charged to
// the user of the process that made them (kUserSubscriptions, kUsersSubscriptions, root its own
// share); one past the share is answered AGENT_E_QUEUE_FULL. After the store was away (policydrv
// restarted), the manager opens it again within about a second of its return, and every
// subscriber hears of everything it follows as changed, as after lost lists.
//
// A subscriber is not told of the changes it made itself. Only modules that may change the policy
// (the privileged senders above) make any; each of those that subscribes gets a watch of the
// store of its own, and its sets and group sets go through that watch's handle, which the store
// leaves out of the changes it tells that handle. So the writer is what the store saw, never a
// guess from identifiers or values, and a change by anyone else (another module, an
// administrator's tool, a process writing to the store directly) still reaches the subscriber,
// also when it falls between its own. A base-policy import is the administrator's policy
// whichever module carried it in: every subscriber hears of it, the importer included. While a
// writer's own watch cannot be had (the store is away or refused a handle) it hears nothing; when
// the watch comes back while the store served all along, it hears of everything it follows as
// changed, as after lost lists, since it may have missed something meanwhile.
#ifndef SUITE_PROGRAMS_MGMTAGENT_POLICY_MANAGER_H_
#define SUITE_PROGRAMS_MGMTAGENT_POLICY_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/peer_budget.h"
#include "suite/programs/mgmtagent/module_host.h"
#include "suite/lib/policylib/policylib.h"

namespace mgmtagent {

class PolicyManager {
 public:
  PolicyManager() = default;
  ~PolicyManager() { Stop(); }
  PolicyManager(const PolicyManager&) = delete;
  PolicyManager& operator=(const PolicyManager&) = delete;

  // Registers the module and starts its pump and the change watcher. The policy store device is
  // opened on first use and again after it failed, so the manager may start before the store.
  MVMA_STATUS Start();
  void Stop();
  bool running() const { return host_.running(); }

  // The manager's log ("log/policymanager.log" under the machine root): one line per set, group
  // set, import and refused change, naming the sender as delivered and the result (never a
  // value); bounded (platform/base/bounded_log.h).
  static std::string LogPath();

  // The most identifiers one module may follow.
  static constexpr size_t kMaxSubscriptionsPerModule = 256;
  // Subscriptions the modules of one user other than root may hold together, of all such users
  // together, and of root.
  static constexpr uint64_t kUserSubscriptions = 1024;
  static constexpr uint64_t kUsersSubscriptions = 4096;
  static constexpr uint64_t kRootSubscriptions = 65536;
  // Budgets of a change notice's post: the first try, and the second when the first ran out of
  // time for a registered subscriber.
  static constexpr int32_t kNoticeFirstTryMs = 1;
  static constexpr int32_t kNoticeTimeoutMs = 2000;

 private:
  // A store handle shared by the write that goes through it and the watcher that takes its
  // changes; closed when the last of them lets go.
  using SharedDevice = std::shared_ptr<QmpDevice>;
  struct Subscriber {
    std::vector<std::vector<uint32_t>> patterns;
    uint32_t sequence = 0;
    // A module that may change the policy: it hears only through `own`, a watch that leaves out
    // what is written through it; null while it cannot be opened.
    bool writer = false;
    SharedDevice own;
    bool missed = false;  // changes went by while `own` was null
    // The subscriptions' places in their users' shares, given back with the subscriber.
    std::map<uint32_t, platform::lrpc::BudgetHold> holds;
    uint32_t user = 0;  // the user that subscribed first, whose turn its notices take
  };
  // One change list as the store sent it, read: its entries, or the lost-lists mark.
  struct ChangeList;
  using Notices = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

  MVMA_STATUS Handle(MVMA_MESSAGE message);
  MVMA_STATUS HandleGet(MVMA_MESSAGE message, bool privileged);
  MVMA_STATUS HandleSet(MVMA_MESSAGE message, bool group);
  MVMA_STATUS HandleImport(MVMA_MESSAGE message);
  MVMA_STATUS HandleBlock(MVMA_MESSAGE message);
  MVMA_STATUS HandleSubscribe(MVMA_MESSAGE message, const std::string& sender, uint32_t user);
  void WatchChanges();
  void Dispatch(const uint8_t* list, uint32_t size);
  // Adds to `out` the subscriber's notice for `list` unless nothing in it concerns the subscriber.
  static void AddNotice(const std::string& oid, Subscriber* sub, const ChangeList& list,
                        Notices* out);
  // Opens the own watch of every writer that has none; `fresh` (the store was opened anew) also
  // replaces those that no longer answer, and tells no one of missed changes.
  void OpenOwnWatches(bool fresh, Notices* out);
  // Forgets the writer's own watch when the store no longer answers on it; true then.
  bool DropOwnWatch(const std::string& oid, const SharedDevice& own);
  void Post(Notices* notices);

  // The read-write device handle, opened on demand; null when the store is not there.
  QMPDEVICE Device();
  // Closes `failed` when it is the manager's handle and no longer answers; true when the handle
  // is gone (closed here or before), false when it still serves.
  bool DropDevice(QMPDEVICE failed);
  // Runs `call` on the manager's handle; when it fails and the handle turns out dead, once more
  // on a newly opened one. QMP_E_DEVICE when no store can be opened.
  int32_t OnDevice(const std::function<int32_t(QMPDEVICE)>& call);

  ModuleHost host_;
  platform::Mutex device_mutex_;
  QMPDEVICE device_ GUARDED_BY(device_mutex_) = nullptr;

  platform::Mutex subscribers_mutex_;
  // Before the subscribers, whose holds give back to it.
  platform::lrpc::PeerBudget subscription_shares_{kUserSubscriptions, kUsersSubscriptions,
                                                  kRootSubscriptions};
  // Keyed by the subscriber's identifier as the broker delivered it.
  std::map<std::string, Subscriber> subscribers_ GUARDED_BY(subscribers_mutex_);

  platform::Mutex watch_mutex_;
  QMPDEVICE watch_ GUARDED_BY(watch_mutex_) = nullptr;
  bool stopping_ GUARDED_BY(watch_mutex_) = false;
  platform::CondVar stop_cv_;  // signalled when stopping_ is set
  std::thread watcher_;
};

}  // namespace mgmtagent

#endif  // SUITE_PROGRAMS_MGMTAGENT_POLICY_MANAGER_H_
