#include "transfer/xfrsvc/xfr_job.h"

#include <cstring>

#include "common/containers/errcode.h"
#include "platform/clock/clock.h"
#include "platform/thread/thread.h"

namespace xfrsvc {
namespace {

char* Dup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

// A deep copy in the layout ReadRequest makes (texts and identity array with new[]).
XfrRequest DeepCopy(const XfrRequest& from) {
  XfrRequest r = from;
  r.fileName = Dup(from.fileName);
  r.identities = nullptr;
  r.identityCount = 0;
  if (from.identityCount > 0 && from.identities != nullptr) {
    r.identities = new const char*[from.identityCount]();
    r.identityCount = from.identityCount;
    for (uint16_t i = 0; i < from.identityCount; ++i) r.identities[i] = Dup(from.identities[i]);
  }
  return r;
}

void AdjustFromSpool(XfrRequest* r) {
  r->flags = static_cast<uint16_t>((r->flags | kXfrFlagFromService) & ~kXfrFlagMaySpool);
  r->retryMode = kXfrRetryUntilSuccess;
}

}  // namespace

CXfrJob::CXfrJob(uint32_t number, std::string requester)
    : number_(number), requester_(std::move(requester)) {
  platform::MutexLock lock(&mutex_);
  XfrTransferStatusInit(&status_);
  status_.jobId = number_;
  XfrRequestInit(&request_);
  stop_event_ = platform::CreateEvent(false, false);
  cancel_event_ = platform::CreateEvent(false, false);
}

CXfrJob::~CXfrJob() {
  // The last reference goes after the thread ended (the thread holds one while it runs), or
  // when the thread never started: then it is let go and ends at once without running the body.
  if (thread_ != nullptr) platform::CloseHandle(thread_);
  if (stop_event_ != nullptr) platform::CloseHandle(stop_event_);
  if (cancel_event_ != nullptr) platform::CloseHandle(cancel_event_);
  platform::MutexLock lock(&mutex_);
  XfrRequestFree(&request_);
}

bool CXfrJob::LoadRequest(const void* data, uint32_t length, bool from_spool) {
  platform::MutexLock lock(&mutex_);
  XfrRequestFree(&request_);
  if (data == nullptr || length == 0) return true;
  bool ok = false;
  try {
    CXfrRequestStream stream;
    if (stream.Load(data, static_cast<int32_t>(length))) ok = stream.ReadRequest(&request_);
  } catch (const errcode&) {
    ok = false;
  }
  if (!ok) {
    // A truncated or malformed stream is no request: nothing of it is kept.
    XfrRequestFree(&request_);
    return false;
  }
  if (from_spool) AdjustFromSpool(&request_);
  return true;
}

void CXfrJob::SetRequest(const XfrRequest& request, bool from_spool) {
  platform::MutexLock lock(&mutex_);
  XfrRequestFree(&request_);
  request_ = DeepCopy(request);
  if (from_spool) AdjustFromSpool(&request_);
}

XfrRequest CXfrJob::CopyRequest() {
  platform::MutexLock lock(&mutex_);
  return DeepCopy(request_);
}

uint16_t CXfrJob::RequestSize() {
  platform::MutexLock lock(&mutex_);
  return request_.size;
}
uint16_t CXfrJob::RequestType() {
  platform::MutexLock lock(&mutex_);
  return request_.type;
}
uint16_t CXfrJob::RequestFlags() {
  platform::MutexLock lock(&mutex_);
  return request_.flags;
}
uint16_t CXfrJob::RetryMode() {
  platform::MutexLock lock(&mutex_);
  return request_.retryMode;
}
uint32_t CXfrJob::RetryInterval() {
  platform::MutexLock lock(&mutex_);
  return request_.retryInterval;
}

void CXfrJob::SetRequestFile(const std::string& file_name, uint16_t type) {
  platform::MutexLock lock(&mutex_);
  delete[] request_.fileName;
  request_.fileName = Dup(file_name.c_str());
  request_.type = type;
}

void CXfrJob::SetRetryInterval(uint32_t interval, bool upload) {
  platform::MutexLock lock(&mutex_);
  if (((request_.flags & kXfrFlagUpload) != 0) == upload) request_.retryInterval = interval;
}

void CXfrJob::SetRetryIntervalIfZero(uint32_t interval) {
  platform::MutexLock lock(&mutex_);
  if (request_.retryInterval == 0) request_.retryInterval = interval;
}

bool CXfrJob::UpdateStatus(const XfrTransferStatus& record) {
  platform::MutexLock lock(&mutex_);
  if (record.size != status_.size) return false;
  const bool changed = record.state != status_.state;
  status_.phase = record.phase;
  status_.state = record.state;
  status_.byteCount = record.byteCount;
  std::memcpy(status_.fileName, record.fileName, sizeof status_.fileName - 1);
  status_.fileName[sizeof status_.fileName - 1] = '\0';
  return changed;
}

XfrTransferStatus CXfrJob::Status() {
  platform::MutexLock lock(&mutex_);
  return status_;
}

void CXfrJob::SetState(int32_t state) {
  platform::MutexLock lock(&mutex_);
  status_.state = state;
}

uint32_t CXfrJob::CreateThread(JobBody body) {
  if (thread_ != nullptr) return 0;
  // The thread keeps its job alive for as long as it runs.
  std::shared_ptr<CXfrJob> self = shared_from_this();
  platform::HANDLE thread = platform::CreateThread(
      [self, body = std::move(body)]() -> uint32_t {
        if (self->cancelled()) return 0;  // cancelled before it was started
        return body(*self);
      },
      platform::CREATE_SUSPENDED, &thread_id_);
  if (thread == nullptr) return 0;
  thread_ = thread;
  return number_;
}

bool CXfrJob::Start() {
  if (thread_ == nullptr) return false;
  {
    platform::MutexLock lock(&mutex_);
    status_.phase = 1;
    status_.state = 1;
  }
  started_.store(true);
  platform::ResumeThread(thread_);
  return true;
}

void CXfrJob::ReleaseUnstarted() {
  // A thread that was never started holds its job: let it run; it sees the job cancelled and
  // ends at once, dropping that hold.
  if (thread_ != nullptr && !started_.exchange(true)) platform::ResumeThread(thread_);
}

uint32_t CXfrJob::ExitCode() {
  if (thread_ == nullptr) return 0xFFFFFFFFu;
  uint32_t code = 0;
  if (!platform::GetExitCodeThread(thread_, &code)) return 0xFFFFFFFFu;
  return code;
}

platform::HANDLE CXfrJob::DuplicateThreadHandle() {
  return thread_ != nullptr ? platform::DuplicateHandle(thread_) : nullptr;
}

uint32_t CXfrJob::ThreadId() { return thread_ != nullptr ? thread_id_ : 0; }

bool CXfrJob::WaitEnded(uint32_t ms) {
  if (thread_ == nullptr) return true;
  return platform::WaitForSingleObject(thread_, ms) != platform::WAIT_TIMEOUT;
}

bool CXfrJob::Cancel() {
  bool told = false;
  if (Running()) {
    platform::SetEvent(cancel_event_);
    told = platform::SetEvent(stop_event_);
  }
  platform::MutexLock lock(&mutex_);
  cancelled_ = true;
  request_.retryMode = static_cast<uint16_t>(request_.retryMode & ~kXfrRetryKeepListed);
  paused_ = false;
  pause_cv_.SignalAll();
  return told;
}

bool CXfrJob::StopAndWait(uint32_t ms) {
  if (!started_.load()) {
    {
      platform::MutexLock lock(&mutex_);
      cancelled_ = true;
    }
    ReleaseUnstarted();
  }
  if (!Running()) return true;
  platform::SetEvent(cancel_event_);
  platform::SetEvent(stop_event_);
  {
    platform::MutexLock lock(&mutex_);
    paused_ = false;
    pause_cv_.SignalAll();
  }
  return WaitEnded(ms);
}

bool CXfrJob::Interrupt() {
  if (!Running()) return false;
  return platform::SetEvent(cancel_event_);
}

bool CXfrJob::cancelled() {
  platform::MutexLock lock(&mutex_);
  return cancelled_;
}

bool CXfrJob::IsFinished() {
  if (Running()) return false;
  platform::MutexLock lock(&mutex_);
  return (request_.retryMode & kXfrRetryKeepListed) == 0;
}

void CXfrJob::Suspend() {
  platform::MutexLock lock(&mutex_);
  paused_ = true;
}

void CXfrJob::Resume() {
  platform::MutexLock lock(&mutex_);
  paused_ = false;
  pause_cv_.SignalAll();
}

void CXfrJob::WaitWhilePaused() {
  platform::MutexLock lock(&mutex_);
  while (paused_ && !cancelled_) pause_cv_.Wait(&mutex_);
}

bool CXfrJob::Paused() {
  platform::MutexLock lock(&mutex_);
  return paused_;
}

void CXfrJob::ResetCancelEvent() { platform::ResetEvent(cancel_event_); }

bool CXfrJob::WantsNotices() {
  if (thread_ == nullptr) return false;
  platform::MutexLock lock(&mutex_);
  return (request_.flags & kXfrFlagFromService) == 0;
}

void CXfrJob::SetAttachedData(const std::string& data) {
  if (data.empty()) return;
  platform::MutexLock lock(&mutex_);
  attached_ = data;
}

std::string CXfrJob::AttachedData() {
  platform::MutexLock lock(&mutex_);
  return attached_;
}

void CXfrJob::StartSlowMeter(bool slow_type) {
  platform::MutexLock lock(&mutex_);
  meter_state_ = 0;
  if ((request_.flags & kXfrFlagUpload) != 0) return;
  if (slow_type) meter_state_ = 1;
  meter_start_ = platform::GetTickCount();
}

bool CXfrJob::CheckSlowMeter(const XfrTransferStatus& record, uint32_t threshold) {
  platform::MutexLock lock(&mutex_);
  if (meter_state_ == 0 || threshold == 0) return true;
  const uint32_t now = platform::GetTickCount();
  if (meter_state_ == 1) {
    if (now - meter_start_ > 9999) {
      meter_state_ = 2;
      window_start_ = now;
      window_bytes_ = record.byteCount;
    }
    return true;
  }
  if (now - window_start_ > 9999) {
    meter_state_ = 0;  // one measurement per transfer
    const uint32_t seconds = (now - window_start_) / 1000;
    if (seconds != 0) {
      const uint64_t kbits = static_cast<uint64_t>((record.byteCount - window_bytes_) >> 10) * 8;
      return kbits / seconds >= threshold;
    }
  }
  return true;
}

}  // namespace xfrsvc
