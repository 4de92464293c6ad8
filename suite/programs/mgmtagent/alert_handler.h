// The alert handler module "1.3.6.1.4.1.7392.11.1.18": receives serialised alert records, keeps
// them in the log file "log/alerts.log" under the machine root, and hands each one to its
// extension (the alert bridge), which forwards it to the enterprise event console.
//
// "log/alerts.log" has one line per alert received:
//   <UTC time> sender=<module> source=<oid> product=<text> code=<n> severity=<n> args=<n>
//   [reported-as=<oid>]
// (the last field only when the source is not believed, see below). "log/alertforward.log" has a
// line per alert handed to the extension:
//   <UTC time> forwarded sender=<module> code=<n> extension=<name> status=<hex>
// and a line when the extension is loaded or cannot be, or alerts are dropped. The alert text,
// its insertion texts and the other free texts are not written: they may carry what a module
// should not have put in an alert, and the logs are read by people. The logs' folder is made
// private to the machine root's owner.
//
// Source of an alert: the record names its source itself (sourceOid), and the extension reports
// it as the event's product. The handler believes it only where the broker vouches for it: when it
// is the sender's own identifier, byte for byte, or the alert source that sender's product is
// known to use (the authentication agent "...11.1.24" sends as "...11.2.24.30"). Otherwise the
// sender's identifier takes its place.
//
// Extension: a plain library name resolved in the library folders (platform/loader), never a
// path, loaded when the first alert needs it and kept loaded; a name that cannot be loaded is
// tried again with the next alert. Settings, read for every alert, in HKEY_LOCAL_MACHINE
// "SOFTWARE\Quillmoor\Morvask\Management Agent\Alert Handler":
//   ExtensionLibrary  REG_SZ     default "alertbridge.dll"; empty: no extension
//   ConsoleLocation   REG_SZ     the console's host name or address (default none)
//   ConsolePort       REG_DWORD  the console's port (default 5529)
//
// Bounds: each insertion text is cut to kMaxAlertArgumentBytes and the alert text to
// kMaxAlertTextBytes when the alert is received, and the text with its insertions expanded to
// kMaxAlertTextBytes; a cut text ends with kCutMarker (within the bound). Running out of memory
// while an alert is handled drops that alert (logged, the sender told AGENT_E_NO_MEMORY); the
// agent goes on.
//
// Threads: the pump thread answers the sender as soon as the alert is logged and queued; one
// forwarding thread of the handler's own calls the extension, one alert at a time, so a slow or
// absent console never holds up a sender. Queue shares: the alerts waiting for the forwarder are
// charged to the user of the process that sent them (as the broker had it from the kernel): each
// user other than root may have kUserQueuedAlerts alerts and kUserQueuedAlertBytes bytes
// queued, all of them together kUsersQueuedAlerts and kUsersQueuedAlertBytes, and root has a share
// of its own (kRootQueuedAlerts). An alert past its user's share pushes out that user's oldest
// queued alert, never another user's; one that still does not fit is dropped. Drops are counted
// in the forward log. Alerts still queued at Stop are dropped too; whether events wait for a
// console that is down is the console library's setting.
//
// Logs are written through the bounded log (platform/base/bounded_log.h): each file rotates at
// platform::kLogFileCap into one ".1" file; the folder and the files are owner-only, also when
// another program made the folder first (the agent makes it private when it starts). The lines
// of the alert log and those of the forward log about one alert are charged to the sending user
// (platform::UserLogShares), so that one user's alerts never push root's and the other users' out.
#ifndef SUITE_PROGRAMS_MGMTAGENT_ALERT_HANDLER_H_
#define SUITE_PROGRAMS_MGMTAGENT_ALERT_HANDLER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "common/agentclient/alert_record.h"
#include "platform/base/bounded_log.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/peer_budget.h"
#include "platform/loader/loader.h"
#include "suite/programs/mgmtagent/module_host.h"

namespace mgmtagent {

inline constexpr char kAlertHandlerSettingsKey[] =
    "SOFTWARE\\Quillmoor\\Morvask\\Management Agent\\Alert Handler";
inline constexpr char kDefaultExtensionLibrary[] = "alertbridge.dll";
inline constexpr uint16_t kDefaultConsolePort = 5529;
inline constexpr size_t kMaxAlertArgumentBytes = 1024;
inline constexpr size_t kMaxAlertTextBytes = 8192;
inline constexpr char kCutMarker[] = "[...]";
inline constexpr uint64_t kUserQueuedAlerts = 64;
inline constexpr uint64_t kUsersQueuedAlerts = 192;
inline constexpr uint64_t kRootQueuedAlerts = 256;
inline constexpr uint64_t kUserQueuedAlertBytes = 4u << 20;
inline constexpr uint64_t kUsersQueuedAlertBytes = 8u << 20;
inline constexpr uint64_t kRootQueuedAlertBytes = 16u << 20;

// What the handler passes to its extension with every alert.
struct ForwardSettings {
  std::string library;   // plain library name; empty: none
  std::string location;  // console host; empty: none configured
  uint16_t port = kDefaultConsolePort;
};

// Reads the settings above (defaults for missing or mistyped values; a port outside 1..65535
// counts as missing).
ForwardSettings ReadForwardSettings();

// The source identifier the alert may be reported under: `claimed` when the broker-vouched
// `sender` may use it (see above), else `sender`. Exact byte comparison.
std::string VouchedSource(const std::string& sender, const AlertRecordData& alert);

// The alert text with %1, %2, ... replaced by the insertion texts (a number without a text stays
// as it is), at most kMaxAlertTextBytes long (cut with kCutMarker).
std::string AlertMessageText(const AlertRecordData& alert);

// `text` cut to `bound` bytes, its end replaced by kCutMarker, when it is longer.
std::string CutText(std::string text, size_t bound);

// Cuts the alert's text and insertion texts to their bounds (see above).
void BoundAlertTexts(AlertRecordData* alert);

class AlertHandler {
 public:
  AlertHandler() = default;
  ~AlertHandler() { Stop(); }
  AlertHandler(const AlertHandler&) = delete;
  AlertHandler& operator=(const AlertHandler&) = delete;

  // Starts the forwarding thread and registers the module. REQUIRES: called once.
  MVMA_STATUS Start();
  // Unregisters, drops what is still queued, ends the forwarding thread (waiting for the alert
  // being forwarded, which the console library's connect and send timeouts bound) and frees the
  // extension. Idempotent.
  void Stop();

  // The logs' host paths.
  static std::string LogPath();
  static std::string ForwardLogPath();

 private:
  struct PendingAlert {
    AlertRecordData record;
    std::string sender;
    std::string source;  // VouchedSource
    uint32_t time = 0;   // seconds since 1970 UTC, when received
    uint32_t user = 0;   // the sending process's user
    // Its place and bytes in the user's queue share, given back when it leaves the queue.
    platform::lrpc::BudgetHold place;
    platform::lrpc::BudgetHold bytes;
  };
  // Charges `pending` to its user's share, pushing out that user's oldest queued alerts as
  // needed; the count pushed out, or -1 when it cannot fit at all. REQUIRES: queue_mu_ held.
  int ChargeLocked(PendingAlert* pending, uint64_t cost) REQUIRES(queue_mu_);

  MVMA_STATUS Handle(MVMA_MESSAGE message);
  MVMA_STATUS HandleAlert(MVMA_MESSAGE message);
  void ForwardLoop();
  void Forward(const PendingAlert& alert);
  // Loads `library` unless it is the one loaded. REQUIRES: the forwarding thread.
  bool LoadExtension(const std::string& library);
  void FreeExtension();
  static bool WriteLog(const std::string& path, const std::string& line);
  bool WriteForwardLog(const std::string& line) { return WriteLog(ForwardLogPath(), line); }
  // Logs an alert dropped for lack of memory, as far as memory allows.
  void LogNoMemory() noexcept;

  ModuleHost host_;
  platform::UserLogShares log_shares_;          // of the alert log
  platform::UserLogShares forward_log_shares_;  // of the forward log's lines about one alert

  platform::Mutex queue_mu_;
  platform::CondVar queue_cv_;
  // Before the queue, whose alerts give back to them when they are destroyed.
  platform::lrpc::PeerBudget queued_alerts_{kUserQueuedAlerts, kUsersQueuedAlerts,
                                            kRootQueuedAlerts};
  platform::lrpc::PeerBudget queued_bytes_{kUserQueuedAlertBytes, kUsersQueuedAlertBytes,
                                           kRootQueuedAlertBytes};
  std::deque<PendingAlert> queue_ GUARDED_BY(queue_mu_);
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  std::thread forwarder_;

  // Used by the forwarding thread only (and by Stop after it ended).
  platform::HMODULE extension_ = nullptr;
  std::string extension_name_;
  std::string failed_name_;  // the last name that could not be loaded, logged once
  void* send_ = nullptr;     // SendExtentionAlert
};

}  // namespace mgmtagent

#endif  // SUITE_PROGRAMS_MGMTAGENT_ALERT_HANDLER_H_
