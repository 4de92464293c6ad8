// certkeeper's agent link: the module "1.3.6.1.4.1.7392.11.1.16" at the broker, the message-pump
// thread that turns incoming messages into events and queue items for the main thread, alerts,
// and the client of the transfer service "1.3.6.1.4.1.7392.11.1.14" (submit, cancel, the table of
// 512 outstanding transfers, and the job notices sorted into work queues).
//
// Senders: control messages count only from the module meant to send them, compared as the exact
// bytes the broker delivered: stop from the agent controller (".22"), policy changes from the
// policy manager (".15"), job confirms and notices from the transfer service (".14"). Version
// queries are answered to anyone.
//
// Threads: the pump thread runs MessageCallback and the hooks; it only sets events and puts items
// on the locked queues. The main thread does everything else. The transfer table is shared and
// guarded by table_mutex_; a submit holds it across its send, so a notice for the new job waits
// until the entry is stored; the notice hook copies what it needs of an entry under the mutex.
#ifndef CERT_HANDLER_AGENT_LINK_H_
#define CERT_HANDLER_AGENT_LINK_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "common/containers/xfr_request.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/lrpc/peer_budget.h"
#include "platform/sync/sync.h"
#include "suite/lib/agentlib/agentlib.h"
#include "suite/lib/policylib/policylib.h"

namespace certkeeper {

inline constexpr char kCrhModuleOid[] = "1.3.6.1.4.1.7392.11.1.16";
// Identifiers below this one are registrable only by privileged callers.
inline constexpr char kReservedRoot[] = "1.3.6.1.4.1.7392.11.1";
inline constexpr int kTransferSlots = 512;
inline constexpr int32_t kAgentTimeoutMs = 2000;
inline constexpr size_t kPumpStackBytes = 0xA0000;

// Whether the sender's identifier lies under the reserved root (exact bytes).
bool CrhSenderIsReserved(const std::string& sender);

// A locked first-in first-out queue of owned blocks (pump thread puts, main thread takes).
template <typename T>
class CrhQueue {
 public:
  void Put(T item) {
    platform::MutexLock lock(&mu_);
    items_.push_back(std::move(item));
  }
  bool Get(T* item) {
    platform::MutexLock lock(&mu_);
    if (items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  size_t size() {
    platform::MutexLock lock(&mu_);
    return items_.size();
  }
  void Clear() {
    platform::MutexLock lock(&mu_);
    items_.clear();
  }

 private:
  platform::Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

// An API request as the pump thread queued it: the sender's identifier as delivered and the
// message data (the packet).
struct CrhApiItem {
  std::string sender;
  std::string data;
  uint32_t user = 0xFFFFFFFFu;  // the sending process's user as the broker vouches for it
};

// A work item of the request queues: kind 1 (transfer service), file-changed flag, result flag,
// subject DN.
struct CrhWorkItem {
  uint32_t kind = 0;
  uint32_t file_changed = 0;
  uint32_t result = 0;
  std::string dn;
};

struct CrhTransferEntry {
  bool in_use = false;
  uint32_t job = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint16_t retry_mode = 0;
  std::string local_path;
  std::optional<std::string> dn;
};

// Shares of the API queue (items and bytes), charged to the user of the sending process as the
// broker vouches for it, however many identifiers that user registers: each user other than root
// has a share, all of them together a pool, and root a share of its own, so that no local user
// crowds out root's modules or another user's requests. Thread-safe.
class CrhApiBudget {
 public:
  struct Limits {
    size_t per_user_items = 32;
    size_t per_user_bytes = 1 << 20;
    size_t users_items = 256;  // root's own share is as large
    size_t users_bytes = 8 << 20;
  };
  CrhApiBudget() : CrhApiBudget(Limits{}) {}
  explicit CrhApiBudget(Limits limits)
      : items_(limits.per_user_items, limits.users_items),
        bytes_(limits.per_user_bytes, limits.users_bytes) {}
  // One item of `bytes`; false, and nothing charged, when it does not fit the user's shares.
  bool TryCharge(uint32_t user, size_t bytes);
  // REQUIRES: the item was charged to `user` and not released.
  void Release(uint32_t user, size_t bytes);

 private:
  platform::lrpc::PeerBudget items_;
  platform::lrpc::PeerBudget bytes_;
};

class CrhAgentLink {
 public:
  // The link's events; index into events().
  enum Event {
    kStopEvent,
    kPolicyEvent,
    kApiEvent,
    kCertReceivedEvent,
    kRequestSentEvent,
    kRequestFailedEvent,
    kTransferDoneEvent,
    kCrlFileEvent,
    kEventCount
  };

  CrhAgentLink() = default;
  ~CrhAgentLink();
  CrhAgentLink(const CrhAgentLink&) = delete;
  CrhAgentLink& operator=(const CrhAgentLink&) = delete;

  // MVMAInitialize(256, 0), registration of `oid`, the started notice to the agent controller
  // (send, 2000 ms), subscriptions. False when any of the first three fails (what was made is
  // released).
  bool Register(const char* oid);
  // PolicyUnsubscribe, the stopped notice, unregistration, MVMAUninitialize.
  void Unregister();
  // Creates the events (the shell registers their handlers).
  bool CreateEvents();
  void CloseEvents();
  // The pump thread (stack reserve 0xA0000). False when it cannot be started.
  bool StartPump();
  // Stops the pump and waits for its thread to end, so that unregistering never races it.
  void StopPump();

  // Sends an alert (full AlertRecord, source ".11.1.16", code 0). True on success.
  bool SendAlert(uint16_t severity, const std::string& text, const std::vector<std::string>& args);

  // Posts CRH_MSG_API_REPLY with `packet` to `recipient` (waiting at most `timeout_ms` for it to
  // be registered); the result is not checked.
  void PostReply(const std::string& recipient, const std::string& packet,
                 int32_t timeout_ms = kAgentTimeoutMs);

  // ---- Transfer client ----------------------------------------------------------------------------
  // Version query to the transfer service; on success sets the notice hook. Live entries of the
  // table are kept.
  bool TransferHello();
  static XfrRequest BuildTransferRequest(bool upload, uint16_t type, uint16_t retry_mode,
                                         uint32_t retry_interval, const char* file_name,
                                         bool may_spool, bool no_wait);
  // Submits the request; stores the entry. False when the table is full (nothing is sent), or the
  // request cannot be written, sent or stored.
  bool TransferSubmit(const XfrRequest& request, const std::string& local_path,
                      const std::optional<std::string>& dn);
  // The three transfers the handler makes (all retry mode 1, no spooling, not waiting for the
  // file: flag 0x04 clear):
  //   the PKCS#10 request file "<cache>\<name>.req" up (type 2), for the request's DN;
  //   the issued certificate "<name>.pem" down (type 1) to "<target>\<name>.pem", for the DN;
  //   the CA's CRL "ca.crl" down (type 1) to "<cache>\ca.crl", without DN.
  bool SubmitRequestFile(const std::string& cache_directory, const std::string& file_name,
                         const std::string& dn);
  bool SubmitCertificateFetch(const std::string& target_directory, const std::string& file_name,
                              const std::string& dn);
  bool SubmitCrlFetch(const std::string& cache_directory);

  // Frees the job's entry and sends XFR_MSG_CANCEL; the send's status.
  MVMA_STATUS TransferCancel(uint32_t job);
  // Cancels every used slot, closes the service's identifier, clears the hook.
  void TransferCancelAll();
  bool notice_hook_active() const { return notice_hook_.load(); }
  // Job numbers of the entries in use, in slot order (tests, report).
  std::vector<uint32_t> TransferJobs();

  // The pump's message handler (public for the C callback).
  MVMA_STATUS MessageCallback(MVMA_MESSAGE message);

  MVMA_MODULE module() const { return module_; }
  platform::HANDLE event(Event e) const { return events_[e]; }
  CrhQueue<CrhApiItem>& api_queue() { return api_queue_; }
  CrhQueue<CrhWorkItem>& work_queue(Event e);
  CrhApiBudget& api_budget() { return api_budget_; }

 private:
  bool PolicyChangeHook(MVMA_MESSAGE message, const std::string& sender);
  bool TransferNoticeHook(MVMA_MESSAGE message, const std::string& sender);
  void QueueApiRequest(MVMA_MESSAGE message, const std::string& sender, uint32_t user);
  void Subscribe();
  MVMA_STATUS SendData(QMPHANDLE to, uint32_t id, const void* data, uint32_t size,
                       std::vector<uint8_t>* reply);
  void FreeEntry(int slot) REQUIRES(table_mutex_);
  int FindEntry(uint32_t job) REQUIRES(table_mutex_);
  void PutWork(Event e, CrhWorkItem item);

  bool initialized_ = false;
  QMPHANDLE module_id_ = nullptr;
  MVMA_MODULE module_ = nullptr;
  std::atomic<bool> policy_hook_{false};
  std::atomic<bool> notice_hook_{false};
  std::atomic<bool> transfer_active_{false};
  QMPHANDLE transfer_id_ = nullptr;  // main thread only

  platform::Mutex table_mutex_;
  std::array<CrhTransferEntry, kTransferSlots> table_ GUARDED_BY(table_mutex_);
  int high_water_ GUARDED_BY(table_mutex_) = 0;

  MVMA_PUMP pump_ = nullptr;
  std::atomic<bool> pump_active_{false};
  platform::HANDLE pump_thread_ = nullptr;

  std::array<platform::HANDLE, kEventCount> events_{};
  CrhQueue<CrhApiItem> api_queue_;
  CrhQueue<CrhWorkItem> cert_received_queue_, request_sent_queue_, request_failed_queue_,
      transfer_done_queue_;
  CrhApiBudget api_budget_;
};

}  // namespace certkeeper

#endif  // CERT_HANDLER_AGENT_LINK_H_
