/*
 * Numbers, stores, finds, cancels and joins transfer jobs in a table guarded by mutex_. A job
 * enters through Append, which makes its thread; the thread is set going by a separate start, so
 * the creator can finish setting the job up first. Methods that cancel or wait copy the job
 * references under the mutex and work on the copies after releasing it. Jobs taken out by
 * CancelAll move to departed_, where FindByThread and JoinAll still reach them until ReapFinished
 * sees that their threads have ended.
 */
#include "transfer/xfrsvc/xfr_job_manager.h"

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"

namespace xfrsvc {

CXfrJobManager::~CXfrJobManager() { JoinAll(); }

int64_t CXfrJobManager::Append(JobPtr job, JobBody body, bool* existing) {
  if (existing != nullptr) *existing = false;
  if (job->RequestSize() != kXfrRequestSize) return kJobBadSize;
  platform::MutexLock lock(&mutex_);
  // Only the newest type-4 job counts: the walk goes from the back and stops at the first one it
  // meets. With job 3 of type 4 running and job 7 of type 4 ended, job 7 is met first and a new
  // job is made.
  if (job->RequestType() == 4) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if ((*it)->RequestType() != 4) continue;
      if ((*it)->Running()) {
        if (existing != nullptr) *existing = true;
        return (*it)->number();
      }
      break;
    }
  }
  // Still under the mutex that covered the search above, so two type-4 requests arriving together
  // cannot both find nothing and both be added.
  if (job->CreateThread(std::move(body)) == 0) return kJobNoThread;
  jobs_.push_back(job);
  return job->number();
}

int64_t CXfrJobManager::CreateJob(JobBody body, const void* data, uint32_t length,
                                  bool from_spool, const std::string& requester, bool* existing) {
  uint32_t number;
  {
    platform::MutexLock lock(&mutex_);
    // Counted up before use, so the first job is number 1 and 0 stays free to mean "no particular
    // job".
    number = ++counter_;
  }
  auto job = std::make_shared<CXfrJob>(number, requester);
  if (!job->LoadRequest(data, length, from_spool)) return kJobBadStream;
  return Append(std::move(job), std::move(body), existing);
}

int64_t CXfrJobManager::CreateJobFromRequest(JobBody body, const XfrRequest& request,
                                             bool from_spool, const std::string& requester,
                                             bool* existing) {
  uint32_t number;
  {
    platform::MutexLock lock(&mutex_);
    number = ++counter_;
  }
  auto job = std::make_shared<CXfrJob>(number, requester);
  job->SetRequest(request, from_spool);
  return Append(std::move(job), std::move(body), existing);
}

bool CXfrJobManager::StartJob(uint32_t number) {
  JobPtr job = Find(number);
  return job != nullptr && job->Start();
}

size_t CXfrJobManager::Count() {
  platform::MutexLock lock(&mutex_);
  return jobs_.size();
}

JobPtr CXfrJobManager::Find(uint32_t number) {
  platform::MutexLock lock(&mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if ((*it)->number() == number) return *it;
  }
  return nullptr;
}

JobPtr CXfrJobManager::FindByThread(uint32_t thread_id) {
  platform::MutexLock lock(&mutex_);
  for (const JobPtr& job : jobs_) {
    if (job->ThreadId() == thread_id) return job;
  }
  // A cancelled job's thread may still be inside a transfer and call back, so the jobs already out
  // of the table are searched too.
  for (const JobPtr& job : departed_) {
    if (job->ThreadId() == thread_id) return job;
  }
  return nullptr;
}

std::vector<JobPtr> CXfrJobManager::Snapshot() {
  platform::MutexLock lock(&mutex_);
  return jobs_;
}

int CXfrJobManager::FindRunningForRequester(const std::string& requester, size_t start) {
  platform::MutexLock lock(&mutex_);
  for (size_t i = start; i < jobs_.size(); ++i) {
    if (jobs_[i]->requester() == requester && jobs_[i]->Running()) return static_cast<int>(i);
  }
  return -1;
}

size_t CXfrJobManager::ReapFinished() {
  platform::MutexLock lock(&mutex_);
  size_t removed = 0;
  // Runs from the back so that an erase shifts only entries already looked at; an empty table ends
  // the loop at once.
  for (size_t i = jobs_.size(); i-- > 0;) {
    if (jobs_[i]->IsFinished()) {
      jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    }
  }
  // Departed jobs whose threads have ended are let go.
  for (size_t i = departed_.size(); i-- > 0;) {
    if (!departed_[i]->Running()) departed_.erase(departed_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return removed;
}

bool CXfrJobManager::IsGoneOrCancelled(uint32_t number) {
  JobPtr job = Find(number);
  return job == nullptr || job->cancelled();
}

bool CXfrJobManager::CancelAll(uint32_t wait_ms) {
  const uint32_t self = platform::GetCurrentThreadId();
  std::vector<JobPtr> taken;
  {
    platform::MutexLock lock(&mutex_);
    for (size_t i = jobs_.size(); i-- > 0;) {
      if (jobs_[i]->ThreadId() == self) continue;  // never wait for one's own job
      taken.push_back(jobs_[i]);
      jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Moved under the same lock that emptied the table, so no lookup by thread finds the job in
    // neither list.
    departed_.insert(departed_.end(), taken.begin(), taken.end());
  }
  bool last = true;
  for (const JobPtr& job : taken) {
    job->Cancel();
    // Overwritten on each turn: the answer is that of the last job waited for, and true when there
    // was none to wait for.
    last = job->StopAndWait(wait_ms);
  }
  return last;
}

bool CXfrJobManager::CancelForRequester(const std::string& requester, uint32_t number) {
  std::vector<JobPtr> matched;
  {
    platform::MutexLock lock(&mutex_);
    for (const JobPtr& job : jobs_) {
      if (number != 0 && job->number() != number) continue;
      if (job->requester() != requester || job->cancelled()) continue;
      // The copied reference keeps the job alive while it is cancelled below without the table's
      // mutex.
      matched.push_back(job);
    }
  }
  bool result = false;
  for (const JobPtr& job : matched) {
    result = job->Cancel();
    job->ReleaseUnstarted();
  }
  return result;
}

bool CXfrJobManager::StatusFor(const std::string& requester, uint32_t number,
                               XfrTransferStatus* status) {
  JobPtr job = Find(number);
  if (job == nullptr || job->requester() != requester) return false;
  *status = job->Status();
  return true;
}

void CXfrJobManager::SetRetryIntervals(uint32_t interval, bool upload) {
  for (const JobPtr& job : Snapshot()) job->SetRetryInterval(interval, upload);
}

void CXfrJobManager::JoinAll() {
  std::vector<JobPtr> all;
  {
    platform::MutexLock lock(&mutex_);
    all = jobs_;
    all.insert(all.end(), departed_.begin(), departed_.end());
  }
  for (const JobPtr& job : all) {
    job->Cancel();
    job->ReleaseUnstarted();
    job->WaitEnded(platform::INFINITE);
  }
  platform::MutexLock lock(&mutex_);
  jobs_.clear();
  departed_.clear();
}

}  // namespace xfrsvc
