// CXfrService: the transfer service "1.3.6.1.4.1.7392.11.1.14". It registers with the broker,
// announces its start to the agent controller, serves its mailbox on the service thread (Run), and
// runs transfer jobs for itself and for the suite's modules through the transfer library (behind
// the XfrApi seam).
//
// Who may ask what (decided on the sender's bytes exactly as the broker delivered them):
// - stop, prepare-stop and module-started notices: the agent controller ".11.1.22" only;
// - policy-changed notices: the policy manager ".11.1.15" only (the policy client checks it);
// - submits: modules under ".11.1" only (the broker lets only privileged processes register
//   those), and only for package files below the configured package directory;
// - cancel and status: the job's own requester only.
//
// Threads: Run (the pump, every handler) on the service thread; Stop from any thread; the startup,
// alert-queue, poll and transfer jobs each on a thread of their own; progress callbacks on the
// transfer's job thread. One object per process (the progress callbacks find it).
//
// Locks, in order: settings_mutex_ -> names_mutex_ -> the state guard -> the job table -> a job.
#ifndef TRANSFER_XFRSVC_XFR_SERVICE_H_
#define TRANSFER_XFRSVC_XFR_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/sync/sync.h"
#include "suite/lib/agentlib/agentlib.h"
#include "transfer/namerules/swmr_guard.h"
#include "transfer/xfrsvc/service_app.h"
#include "transfer/xfrsvc/xfr_alert_queue.h"
#include "transfer/xfrsvc/xfr_api_seam.h"
#include "transfer/xfrsvc/xfr_job_manager.h"

namespace xfrsvc {

inline constexpr char kServiceName[] = "Morvask Xfr Service";

// State flags.
inline constexpr uint32_t XFR_STATE_AGENT_INITIALIZED = 0x01;
inline constexpr uint32_t XFR_STATE_REGISTERED = 0x02;
inline constexpr uint32_t XFR_STATE_STARTED = 0x04;
inline constexpr uint32_t XFR_STATE_PUMP_RUNNING = 0x08;
inline constexpr uint32_t XFR_STATE_SETTINGS_LOADED = 0x10;
inline constexpr uint32_t XFR_STATE_READY = 0x20;
inline constexpr uint32_t XFR_STATE_STOPPING = 0x40;
inline constexpr uint32_t XFR_STATE_SERVER_REACHABLE = 0x80;
inline constexpr uint32_t XFR_STATE_CONTACT_CONFIRMED = 0x100;
inline constexpr uint32_t XFR_STATE_REGISTRATION_PENDING = 0x200;

// The most jobs a submit finds room beside.
inline constexpr size_t kMaxJobs = 200;

// Timing; the defaults are the service's, tests shorten them.
struct XfrServiceOptions {
  int register_tries = 5;
  uint32_t register_wait_ms = 5000;
  // Pause between two start announcements the controller did not accept.
  uint32_t announce_pause_ms = 1000;
  uint32_t alert_retry_ms = 10000;
  uint32_t cancel_wait_ms = 1000;
  bool start_poll_job = true;
  // How long a pause waits for the transfers in the library to come out.
  uint32_t pause_wait_ms = 30000;
};

// The settings the core uses (the full set and its loading belong to LoadSettings).
struct XfrSettings {
  uint16_t mode = 0;       // 1 stand-alone, 2 communicating
  uint16_t transport = 0;  // 1 share, 2 server
  uint32_t interval_pair = 0;                        // 0 the first identifier pair, else the second
  uint32_t first_interval = 0, second_interval = 0;  // hundredths of a second
  uint32_t slow_threshold = 0;                       // kbit/s
  uint32_t keep_connection = 0;
  uint32_t retry_primary_ms = 3600000;  // how long the alternate set is kept
  std::string root, package_dir, spool_dir, proxy, path_part1, path_part2, user_name, password;
  uint32_t upload_bytes = 0, uploads = 0, download_bytes = 0, downloads = 0;
  std::string stored_counter;   // the policy counter as stored
  std::string pending_counter;  // a newer counter waiting for its download to complete
  int settings_set = 0;         // 0 primary, 1 alternate, 2 primary after a failed switch
  int64_t switch_time = 0;      // seconds since 1970 of the fall-back to the alternate set
  bool switched = false;        // alert 230 or 231 at the next successful contact
  bool recheck = false;         // handle the next contact failure even right after another
  bool restore_pending = false; // alert 220 at the next successful contact
};

// Identifiers of the settings and status the service reads and writes.
inline constexpr char kOidPrefix[] = "1.3.6.1.4.1.7392.11.";
inline constexpr char kLastContactOid[] = "1.3.6.1.4.1.7392.11.2.14.8";
inline constexpr char kCounterOid[] = "1.3.6.1.4.1.7392.11.4.14.13";
inline constexpr char kSpoolLifetimeOid[] = "1.3.6.1.4.1.7392.11.1.14.8";

// The four statistics in the policy, in the order upload bytes, uploads, download bytes,
// downloads.
inline constexpr const char* kStatisticOids[4] = {
    "1.3.6.1.4.1.7392.11.2.14.3.1", "1.3.6.1.4.1.7392.11.2.14.3.2",
    "1.3.6.1.4.1.7392.11.2.14.4.1", "1.3.6.1.4.1.7392.11.2.14.4.2"};

class CXfrService : public CServiceApp {
 public:
  CXfrService(std::unique_ptr<XfrApi> api, XfrServiceOptions options = {});
  ~CXfrService() override;

  // Slots.
  void Run() override;
  bool Init() override;
  void Stop() override;
  void Shutdown() override { Stop(); }
  bool UserControl(uint32_t) override { return true; }

  // The pump's handler (agentlib callback form).
  static MVMA_STATUS OnMessage(void* pump, MVMA_MESSAGE message, void* context);

  uint32_t state() const { return flags_.load(); }
  CXfrJobManager& jobs() { return jobs_; }
  CXfrAlertQueue& alert_queue() { return alerts_; }
  MVMA_MODULE module() const { return module_.load(); }
  XfrSettings SettingsCopy();

  // Sends the alert now (started, not stopping), drops it (stopping), or queues it. True when
  // it was delivered or queued.
  bool SendAlert(const XfrAlert& alert);
  bool SendAlert(const CXfrException& e) { return SendAlert(e.alert()); }

  // Posts (or while stopping sends) XFR_MSG_JOB_NOTICE with the job's status to its requester.
  MVMA_STATUS SendNotice(CXfrJob& job);

  // The job bodies.
  uint32_t StartupJob(CXfrJob& job);
  uint32_t AlertQueueJob(CXfrJob& job);
  uint32_t PollJob(CXfrJob& job);
  uint32_t TransferJob(CXfrJob& job);

  // Cooperative pause of every job but the caller's around a reinitialisation of the library.
  // PauseJobs returns once no other thread is inside the library (false when one still was
  // after the pause's wait; the library is then not set up anew).
  bool PauseJobs();
  void ResumeJobs();

  // The contact-failure handling: switches between the primary and the alternate settings set.
  // Called on the poll job's thread (never from a progress callback: a transfer is inside the
  // library there). Takes the settings lock.
  void HandleContactFailure(bool forced);
  // Back to the primary set (retry-primary timer, a settings change). Takes the settings lock.
  void Reinitialize();
  // Reinitialize on a job thread of its own (never on the pump: it pauses the jobs and waits for
  // the library).
  void StartReinitialize();
  // The retry-primary check (timer tick, poll loop): once the alternate set has been in use for
  // longer than the retry-primary interval, the switch time is cleared and, while the alternate
  // set is still in use, the primary set is tried again (StartReinitialize when `on_job_thread`
  // is false, else Reinitialize at once). Takes the settings lock.
  void CheckRetryPrimary(bool on_job_thread);
  // The current settings become the alternate set. REQUIRES: settings_mutex_ held.
  bool SaveAlternateSettings() REQUIRES(settings_mutex_);
  // The spool walk of the poll loop while the server is reachable.
  void UploadSpool();
  // The walk's callback (through the one service of the process).
  static XfrErrorCode SpoolEntryCallback(XfrRequest* request, const char* spool_path);
  bool spool_flag() const { return spool_flag_.load(); }
  // Writes the host's identity from the library to the status values ".2.90.6" to ".2.90.8".
  bool PublishHostInfo();
  // The host-identity list from the library's host record, in order: the WINS name (when not
  // empty), its UTF-8 form when that differs, the DNS names as one entry (when not empty), each
  // address of the space-separated list. Empty without a host record. Any thread.
  std::vector<std::string> FillHostNames();
  // Gives the job's request the host-identity list as its identities.
  void FillRequestIdentities(CXfrJob& job);
  // True when the naming rules keep an index for `type` (as the library reported at the last
  // initialisation). Any thread.
  bool IsIndexedType(uint16_t type);
  // Records the last used names of `type` in the table ".4.14.10": with `name`, that name as the
  // first and only the first column changed; without (null), the library's three names. The
  // table's read-modify-write is serialised across the job threads. False on any failure (no
  // alert). Any thread; may be called under the settings lock.
  bool StoreLastUsedNames(int16_t type, const char* name);
  // Writes the current time to the last-contact status value.
  void WriteLastContact();
  // The time source of the switch and contact records (seconds since 1970); tests replace it.
  virtual int64_t Now();

  // The progress callbacks, found through the one service of the process.
  static int32_t ProgressCallback(XfrTransferStatus* record, void* block, uint32_t length);
  static int32_t ConfirmProgressCallback(XfrTransferStatus* record, void* block, uint32_t length);
  static int32_t PolicyProgressCallback(XfrTransferStatus* record, void* block, uint32_t length);
  ProgressFn ChooseProgressCallback(uint16_t flags, uint16_t type, uint16_t retry_mode);

 protected:
  // Settings hooks. LoadSettings(0) is the full load at start; InitializeTransfer hands the
  // settings to the library. REQUIRES: settings_mutex_ held.
  virtual bool LoadSettings(int set) REQUIRES(settings_mutex_);
  virtual XfrErrorCode InitializeTransfer(bool with_keys) REQUIRES(settings_mutex_);
  // After an initialisation: takes the indexed types from the library and hands it the last used
  // names of the table ".4.14.10" (alert 208 when the table cannot be read or has other than
  // four columns). REQUIRES: settings_mutex_ held.
  virtual bool LoadLastUsedNames() REQUIRES(settings_mutex_);
  // Its first part: the indexed types from the library. False when the library refused.
  bool LoadIndexedTypes();
  // One changed identifier of a policy-changed notice. REQUIRES: the change guard held.
  virtual void OnChangedIdentifier(const std::string& oid);
  // Called by Run on its own thread once the start announcement was accepted, right before it
  // makes its message pump (tests hold Run here to order it against the startup job).
  virtual void BeforePump() {}
  // The startup job's thread, or null before Init made it.
  platform::HANDLE startup_thread() const { return startup_thread_; }

  platform::Mutex settings_mutex_;
  XfrSettings settings_ GUARDED_BY(settings_mutex_);
  // The public key last fetched, handed to the library again when the settings switch.
  std::string public_key_ GUARDED_BY(settings_mutex_);

  // Policy value operations; each sends alert 208 (reads) or 204 (writes) with the identifier on
  // failure. Identifiers relative to kOidPrefix.
  bool ReadIntValue(const std::string& oid, int32_t* value);
  bool ReadStringValue(const std::string& oid, std::string* text);
  bool WriteStringValue(const std::string& oid, const std::string& text);
  bool WriteCounterValue(const std::string& oid, uint32_t value);

 private:
  MVMA_STATUS Dispatch(MVMA_MESSAGE message);
  MVMA_STATUS OnSubmit(MVMA_MESSAGE message);
  MVMA_STATUS OnCancel(MVMA_MESSAGE message);
  MVMA_STATUS OnStatus(MVMA_MESSAGE message);
  MVMA_STATUS OnHostInfo(MVMA_MESSAGE message);
  MVMA_STATUS OnModuleStarted(MVMA_MESSAGE message);
  MVMA_STATUS OnPolicyChanged(MVMA_MESSAGE message);
  MVMA_STATUS OnPollNow();
  uint32_t TransferAttempts(CXfrJob& job);

  bool RegisterWithBroker(int tries, uint32_t wait_ms, platform::HANDLE stop);
  void StopMessaging();
  void Subscribe();
  MVMA_STATUS SendToModule(const std::string& recipient, MVMA_MESSAGE message, int32_t timeout,
                           bool sync);
  bool PathAllowed(const char* path);
  // Adds a finished transfer to the statistics and writes them. Takes the change guard.
  void CountTransfer(bool upload, uint32_t bytes);
  // Writes statistic i (an alert when the policy manager refuses). REQUIRES: settings_mutex_.
  void WriteStatistic(int i, uint32_t value) REQUIRES(settings_mutex_);
  int32_t Progress(XfrTransferStatus* record, void* block, uint32_t length, int kind);
  // The parts of LoadSettings. REQUIRES: settings_mutex_ held.
  bool LoadModeAndTransport(const std::string& base, uint16_t* mode, uint16_t* transport);
  bool LoadTransportStrings(const std::string& base, bool alternate) REQUIRES(settings_mutex_);
  void LoadIntervals() REQUIRES(settings_mutex_);
  // The counter check of a type-4 download's first block; the job remembers that it ran.
  int CheckPolicyCounter(CXfrJob& job, const void* block, uint32_t length);
  void CommitPolicyCounter();
  // State 13 of a policy download: one type-13 upload of the host registration file at a time.
  void SpawnHostRegistration(const XfrTransferStatus& record);

  bool SetFlags(uint32_t bits);    // false when the state guard could not be taken
  bool ClearFlags(uint32_t bits);  // returns whether any of the bits was set before
  bool TestFlags(uint32_t bits) const { return (flags_.load() & bits) == bits; }

  std::unique_ptr<XfrApi> api_;
  const XfrServiceOptions options_;
  CXfrJobManager jobs_;
  CXfrAlertQueue alerts_;

  std::atomic<uint32_t> flags_{0};
  std::atomic<MVMA_MODULE> module_{nullptr};
  std::atomic<MVMA_PUMP> pump_{nullptr};
  // Raised by StopMessaging before it looks for a running pump, and read by Run after it marked
  // its pump running: whichever comes second stops the pump, so a start-up that fails while Run
  // is still making its pump cannot leave the pump running for good.
  std::atomic<bool> messaging_stopped_{false};
  uint32_t startup_job_ = 0;
  platform::HANDLE startup_thread_ = nullptr;  // the startup job's thread (a duplicate)

  platform::HANDLE stop_event_ = nullptr;     // automatic
  platform::HANDLE started_event_ = nullptr;  // manual
  platform::HANDLE contact_event_ = nullptr;  // manual, pulsed
  platform::HANDLE wake_poll_event_ = nullptr;  // automatic

  QMPHANDLE own_oid_ = nullptr;
  QMPHANDLE controller_oid_ = nullptr;

  SingleWriterMultiReaderGuard state_guard_;   // "Morvask Xfr Service"
  SingleWriterMultiReaderGuard change_guard_;  // empty suffix

  // The package types the naming rules index (from the library, at each initialisation).
  platform::Mutex indexed_mutex_;
  std::vector<int16_t> indexed_types_ GUARDED_BY(indexed_mutex_);
  // Serialises the read-modify-write of the last-used-names table. After settings_mutex_.
  platform::Mutex names_mutex_;

  platform::Mutex host_mutex_;
  std::string host_wins_ GUARDED_BY(host_mutex_), host_dns_ GUARDED_BY(host_mutex_),
      host_ip_ GUARDED_BY(host_mutex_);

  // One transfer through the library, counted while it is inside.
  XfrErrorCode Transfer(XfrRequest* request, ProgressFn callback, platform::HANDLE cancel,
                        const char* counter);
  std::atomic<int> in_library_{0};
  // File-share use without a kept connection: the first user connects (through the poll job's
  // request), the last one disconnects. `counted`: the caller is a transfer (else only the
  // disconnect check runs, as after keep-connection was turned off).
  void AcquireShareUse(bool counted);
  void ReleaseShareUse(bool counted);
  platform::Mutex share_mutex_;
  uint32_t share_users_ GUARDED_BY(share_mutex_) = 0;
  // What the identifiers of one policy-changed notice asked for (on the pump's thread only).
  struct ChangeMarks {
    bool reinitialise = false;
    bool interval_changed = false;
  } change_marks_;
  // A transfer reported a connection failure: the poll loop handles it (outside the library).
  std::atomic<bool> contact_lost_{false};
  std::atomic<bool> poll_now_running_{false};
  std::atomic<bool> spool_flag_{true};
  uint32_t walk_interval_ = 0;  // firstInterval during a spool walk (under settings_mutex_)
  std::string program_dir_;
};

// The transfer status and host information in their typed-value stream forms.
std::string StatusStream(const XfrTransferStatus& status);
std::string HostInfoStream(const char* wins, const char* dns, const char* ip);

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_SERVICE_H_
