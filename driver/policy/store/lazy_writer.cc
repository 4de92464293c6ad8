#include "driver/policy/store/lazy_writer.h"

#include "driver/policy/store/policy_store_result.h"

namespace policy {

namespace k = platform::kernel;

LazyWriter::~LazyWriter() {
  if (!created_) return;
  // Teardown should have flushed; whatever happened, no work item may outlive the writer.
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  closed_ = true;
  k::KeReleaseSpinLock(work_.lock(), old);
  work_.Close();
}

bool LazyWriter::create(uint32_t idle_limit, uint32_t max_limit, WriteFunction write) {
  if (created_) return false;
  idle_limit_ = idle_limit;
  max_limit_ = max_limit;
  write_ = std::move(write);
  if (!work_.Create(&LazyWriter::tickRoutine, &LazyWriter::workRoutine, this)) return false;
  created_ = true;
  return true;
}

void LazyWriter::markDirty() {
  if (!created_) return;
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  if (!dirty_) {
    since_first_change_ = 0;
    dirty_ = true;
  }
  since_last_change_ = 0;
  retry_slowly_ = false;
  ++generation_;
  bool start = !closed_;
  k::KeReleaseSpinLock(work_.lock(), old);
  if (start) work_.StartTimer();
}

bool LazyWriter::dirty() const {
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  bool d = dirty_;
  k::KeReleaseSpinLock(work_.lock(), old);
  return d;
}

void LazyWriter::tickRoutine(void* context) {
  auto* self = static_cast<LazyWriter*>(context);
  k::KIRQL old;
  k::KeAcquireSpinLock(self->work_.lock(), &old);
  if (self->dirty_ && !self->closed_ && !self->queued_) {
    ++self->since_last_change_;
    ++self->since_first_change_;
    bool idle_due = !self->retry_slowly_ && self->since_last_change_ >= self->idle_limit_;
    if (idle_due || self->since_first_change_ >= self->max_limit_) {
      self->since_last_change_ = 0;
      self->since_first_change_ = 0;
      self->queued_ = true;
      self->work_.QueueLocked();
    }
  }
  k::KeReleaseSpinLock(self->work_.lock(), old);
}

void LazyWriter::workRoutine(void* /*device*/, void* context) {
  static_cast<LazyWriter*>(context)->runWrite();
}

void LazyWriter::runWrite() {
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  uint64_t generation = generation_;
  k::KeReleaseSpinLock(work_.lock(), old);

  int32_t result = write_ ? write_() : PSR_OK;
  last_result_.store(result);
  if (result == PSR_OK) {
    ++writes_done_;
  } else {
    ++writes_failed_;
  }

  k::KeAcquireSpinLock(work_.lock(), &old);
  if (result == PSR_OK && generation == generation_) {
    // Nothing changed while the file was written: it is clean. A later markDirty starts the timer
    // again after its own hold of the lock, so this stop cannot undo it.
    dirty_ = false;
    since_last_change_ = 0;
    since_first_change_ = 0;
    work_.StopTimer();
  } else if (result != PSR_OK) {
    // Keep the change; try again after the longer limit rather than every idle period.
    retry_slowly_ = generation == generation_;
    since_first_change_ = 0;
  }
  queued_ = false;
  work_.DoneLocked();
  k::KeReleaseSpinLock(work_.lock(), old);
}

int32_t LazyWriter::flushNow() {
  if (!created_) return PSR_OK;
  k::CheckIrqlAtMost(k::PASSIVE_LEVEL, reinterpret_cast<uintptr_t>(this));
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  bool pending = dirty_ || queued_;
  k::KeReleaseSpinLock(work_.lock(), old);
  if (!pending) return PSR_OK;

  // Let a queued or running write finish; it may leave the file clean.
  work_.WaitIdle();
  k::KeAcquireSpinLock(work_.lock(), &old);
  bool write_now = dirty_ && !queued_;
  if (write_now) {
    queued_ = true;  // keeps the timer's work item away while we write here
    work_.MarkBusyLocked();
  }
  k::KeReleaseSpinLock(work_.lock(), old);
  if (!write_now) {
    // Another flush or work item is busy again; wait for it and report what it did.
    work_.WaitIdle();
    return last_result_.load();
  }
  runWrite();
  return last_result_.load();
}

int32_t LazyWriter::shutdown() {
  if (!created_) return PSR_OK;
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  closed_ = true;
  k::KeReleaseSpinLock(work_.lock(), old);
  work_.StopTimer();
  return flushNow();
}

}  // namespace policy
