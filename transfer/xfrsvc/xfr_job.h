// CXfrJob: one piece of the transfer service's work on a thread of its own, with its copy of the
// transfer request, its status record, and the stop and cancel events by which the service ends it.
//
// Lifetime: jobs are shared (std::shared_ptr). The job table holds one reference, and the job's
// thread holds another for as long as it runs, so a job removed from the table while its thread
// still runs stays valid until that thread has ended. Nothing ends a thread from outside: the
// service asks (cancel event: the transfer in progress ends; stop event: the body leaves between
// attempts) and the body obeys.
//
// Threads: every method may be called from any thread; each takes the job's own mutex (never the
// table's), so the lock order table -> job holds.
#ifndef TRANSFER_XFRSVC_XFR_JOB_H_
#define TRANSFER_XFRSVC_XFR_JOB_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/containers/xfr_request.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/sync/sync.h"
#include "transfer/common/xfr_records.h"

namespace xfrsvc {

class CXfrJob;
// A job's body: runs on the job's thread; its result (1 success, 0 otherwise) is the exit code.
using JobBody = std::function<uint32_t(CXfrJob& job)>;

inline constexpr uint32_t kJobStillActive = 259;

class CXfrJob : public std::enable_shared_from_this<CXfrJob> {
 public:
  // `requester`: the requesting module's identifier as the broker delivered it ("" for none).
  CXfrJob(uint32_t number, std::string requester);
  ~CXfrJob();
  CXfrJob(const CXfrJob&) = delete;
  CXfrJob& operator=(const CXfrJob&) = delete;

  uint32_t number() const { return number_; }
  const std::string& requester() const { return requester_; }

  // Decodes the request from its typed-value stream. False (request left zeroed, size 26) when
  // the stream is truncated or malformed; an empty block keeps the zeroed request. With
  // `from_spool`: flag 0x10 set, 0x02 cleared, retry mode 1.
  bool LoadRequest(const void* data, uint32_t length, bool from_spool);
  // A deep copy of `request`, with the same from-spool adjustments.
  void SetRequest(const XfrRequest& request, bool from_spool);
  // A deep copy of the request (the caller frees it with XfrRequestFree).
  XfrRequest CopyRequest();
  uint16_t RequestSize();
  uint16_t RequestType();
  uint16_t RequestFlags();
  uint16_t RetryMode();
  uint32_t RetryInterval();
  void SetRequestFile(const std::string& file_name, uint16_t type);
  // Sets the retry interval when `upload` equals the request's upload bit.
  void SetRetryInterval(uint32_t interval, bool upload);
  void SetRetryIntervalIfZero(uint32_t interval);

  // The status: UpdateStatus copies phase, state, byteCount and fileName of a 278-byte record and
  // says whether the state changed (a record of another size changes nothing: false).
  bool UpdateStatus(const XfrTransferStatus& record);
  XfrTransferStatus Status();
  void SetState(int32_t state);

  // Creates the thread, suspended, with `body`. The job number, or 0 when no thread could be made.
  uint32_t CreateThread(JobBody body);
  // Makes the events, sets phase and state 1 and lets the thread run. False without a thread.
  bool Start();
  // For a job whose thread was made but never started (it is being dropped): marks nothing,
  // lets the thread run so that it ends at once. REQUIRES: the job is cancelled.
  void ReleaseUnstarted();
  // The thread's exit code: kJobStillActive while it runs, 0xFFFFFFFF without a thread.
  uint32_t ExitCode();
  bool Running() { return ExitCode() == kJobStillActive; }
  uint32_t ThreadId();
  // A second handle to the thread (null without one); the caller closes it.
  platform::HANDLE DuplicateThreadHandle();
  // Waits up to `ms` for the thread to end; true when it has ended (or there is none).
  bool WaitEnded(uint32_t ms);

  // While the thread runs: signal cancel, then stop. In any case: cancelled, bit 0x04 cleared.
  // True when the thread ran and was told to stop.
  bool Cancel();
  // Signals cancel and stop and waits up to `ms`; false only when the wait timed out.
  bool StopAndWait(uint32_t ms);
  // Signals the cancel event only (the transfer in progress ends; the body goes on).
  bool Interrupt();
  bool cancelled();
  // Not running and not kept by retry bit 0x04.
  bool IsFinished();

  // Cooperative pause: Suspend asks the body to hold at its next WaitWhilePaused; Resume lets it
  // go on. Bodies call WaitWhilePaused between attempts.
  void Suspend();
  void Resume();
  void WaitWhilePaused();
  bool Paused();
  void ResetCancelEvent();

  platform::HANDLE stop_event() const { return stop_event_; }
  platform::HANDLE cancel_event() const { return cancel_event_; }

  bool WantsNotices();

  // Whether the policy counter check of this (type-4) download has run.
  bool counter_checked() const { return counter_checked_.load(); }
  void set_counter_checked(bool checked) { counter_checked_.store(checked); }

  void SetAttachedData(const std::string& data);
  std::string AttachedData();

  // Slow-connection meter (ticks in ms from platform/clock).
  void StartSlowMeter(bool slow_type);
  // True when fast enough (or the meter is off or the threshold 0).
  bool CheckSlowMeter(const XfrTransferStatus& record, uint32_t threshold_kbits);

 private:
  const uint32_t number_;
  const std::string requester_;
  platform::HANDLE thread_ = nullptr;
  uint32_t thread_id_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> counter_checked_{false};
  platform::HANDLE stop_event_ = nullptr;    // made in the constructor: the body may wait at once
  platform::HANDLE cancel_event_ = nullptr;

  platform::Mutex mutex_;
  platform::CondVar pause_cv_;
  XfrTransferStatus status_ GUARDED_BY(mutex_);
  XfrRequest request_ GUARDED_BY(mutex_);
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool paused_ GUARDED_BY(mutex_) = false;
  std::string attached_ GUARDED_BY(mutex_);
  uint32_t meter_state_ GUARDED_BY(mutex_) = 0;
  uint32_t meter_start_ GUARDED_BY(mutex_) = 0;
  uint32_t window_start_ GUARDED_BY(mutex_) = 0;
  uint32_t window_bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_JOB_H_
