// CXfrJobManager: the table of the service's jobs. It owns one reference to each job; a job's
// thread owns another while it runs (see xfr_job.h), so removing a job never frees it under its
// running thread.
//
// Lock order: the table's mutex before a job's; no job operation takes the table's mutex. Nothing
// waits for a job's thread while holding the table's mutex: CancelAll takes the jobs out of the
// table first and waits for them after, so a progress callback that looks up its job is never
// blocked by the wait.
#ifndef TRANSFER_XFRSVC_XFR_JOB_MANAGER_H_
#define TRANSFER_XFRSVC_XFR_JOB_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "transfer/xfrsvc/xfr_job.h"

namespace xfrsvc {

using JobPtr = std::shared_ptr<CXfrJob>;

// CreateJob's outcomes besides a job number.
inline constexpr int64_t kJobBadStream = -2;  // the request stream is truncated or malformed
inline constexpr int64_t kJobBadSize = -3;    // the request's size field is not 26
inline constexpr int64_t kJobNoThread = -4;   // the thread could not be made (job not kept)

class CXfrJobManager {
 public:
  CXfrJobManager() = default;
  ~CXfrJobManager();
  CXfrJobManager(const CXfrJobManager&) = delete;
  CXfrJobManager& operator=(const CXfrJobManager&) = delete;

  // Makes a job with the next number from `data` (a request stream; none: a zeroed request) and
  // its thread, and appends it. A request of type 4 while the last type-4 job still runs gives that
  // job's number (no new job; *existing set). Failures: kJobBadStream, kJobBadSize, kJobNoThread;
  // the number is used up and nothing remains in the table.
  int64_t CreateJob(JobBody body, const void* data, uint32_t length, bool from_spool,
                    const std::string& requester, bool* existing = nullptr);
  // The same from a request record (deep-copied).
  int64_t CreateJobFromRequest(JobBody body, const XfrRequest& request, bool from_spool,
                               const std::string& requester, bool* existing = nullptr);

  bool StartJob(uint32_t number);
  size_t Count();
  JobPtr Find(uint32_t number);  // null when none
  JobPtr FindByThread(uint32_t thread_id);
  std::vector<JobPtr> Snapshot();
  // Index of the first job from `start` whose requester is `requester` and whose thread runs.
  int FindRunningForRequester(const std::string& requester, size_t start);
  // Removes every finished job (not running, not kept by bit 0x04). The number removed.
  size_t ReapFinished();
  // True when no job has the number or it is cancelled.
  bool IsGoneOrCancelled(uint32_t number);
  // Tells every job (except the calling thread's) to stop, takes it out of the table, then waits
  // up to `wait_ms` for each. True when the last one waited for ended in time.
  bool CancelAll(uint32_t wait_ms);
  // Cancels the job `number` (0: every job) of `requester` that is not cancelled yet. The result
  // of the last Cancel; a matching job whose thread had already ended is removed. False when none
  // matched.
  bool CancelForRequester(const std::string& requester, uint32_t number);
  // The job's status when its requester is `requester`. False otherwise.
  bool StatusFor(const std::string& requester, uint32_t number, XfrTransferStatus* status);
  void SetRetryIntervals(uint32_t interval, bool upload);
  // Waits without limit for every thread of jobs ever made here to end (for destruction).
  void JoinAll();

 private:
  int64_t Append(JobPtr job, JobBody body, bool* existing);

  platform::Mutex mutex_;
  std::vector<JobPtr> jobs_ GUARDED_BY(mutex_);
  uint32_t counter_ GUARDED_BY(mutex_) = 0;
  // Jobs removed while their thread still ran; joined at destruction.
  std::vector<JobPtr> departed_ GUARDED_BY(mutex_);
};

}  // namespace xfrsvc

#endif  // TRANSFER_XFRSVC_XFR_JOB_MANAGER_H_
