#include "driver/policy/store/kept_memory_trimmer.h"

#include <utility>

#include "driver/policy/store/policy_set.h"

namespace policy {

namespace k = platform::kernel;

KeptMemoryTrimmer::~KeptMemoryTrimmer() { shutdown(); }

bool KeptMemoryTrimmer::create(uint32_t idle_seconds, DrainFunction drain) {
  if (created_) return false;
  idle_seconds_ = idle_seconds;
  drain_ = drain ? std::move(drain) : DrainFunction(&releaseKeptPolicyMemory);
  k::ExInitializeFastMutex(&drain_mutex_);
  if (!work_.Create(&KeptMemoryTrimmer::tickRoutine, &KeptMemoryTrimmer::workRoutine, this)) {
    return false;
  }
  created_ = true;
  return true;
}

KeptMemoryTrimmer::LoadScope::LoadScope(KeptMemoryTrimmer* trimmer) : trimmer_(trimmer) {
  if (trimmer_ != nullptr && trimmer_->created_) trimmer_->loadBegan();
}

KeptMemoryTrimmer::LoadScope::~LoadScope() {
  if (trimmer_ != nullptr && trimmer_->created_) trimmer_->loadEnded();
}

void KeptMemoryTrimmer::loadBegan() {
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  ++active_loads_;
  k::KeReleaseSpinLock(work_.lock(), old);
  // A drain that checked for loads before the count went up may still be giving memory back:
  // wait for it, so that the load never shares the lists with a drain. One that comes later sees
  // the load and skips.
  k::ExAcquireFastMutex(&drain_mutex_);
  k::ExReleaseFastMutex(&drain_mutex_);
}

void KeptMemoryTrimmer::loadEnded() {
  if (!created_) return;
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  if (active_loads_ > 0) --active_loads_;
  idle_ticks_ = 0;
  kept_ = true;
  bool start_timer = false;
  if (!closed_) {
    if (idle_seconds_ != 0) {
      start_timer = true;
    } else if (!queued_) {
      queueLocked();
    } else {
      queue_again_ = true;
    }
  }
  k::KeReleaseSpinLock(work_.lock(), old);
  if (start_timer) work_.StartTimer();
}

void KeptMemoryTrimmer::queueLocked() {
  queued_ = true;
  work_.QueueLocked();
}

void KeptMemoryTrimmer::tickRoutine(void* context) {
  auto* self = static_cast<KeptMemoryTrimmer*>(context);
  k::KIRQL old;
  k::KeAcquireSpinLock(self->work_.lock(), &old);
  if (self->closed_ || !self->kept_) {
    // Nothing to wait for until the next load ends (which starts the timer again after its own
    // hold of the lock, so this stop cannot undo it).
    self->work_.StopTimer();
  } else if (self->active_loads_ > 0) {
    self->idle_ticks_ = 0;
  } else if (++self->idle_ticks_ >= self->idle_seconds_ && !self->queued_) {
    self->queueLocked();
  }
  k::KeReleaseSpinLock(self->work_.lock(), old);
}

void KeptMemoryTrimmer::workRoutine(void* /*device*/, void* context) {
  auto* self = static_cast<KeptMemoryTrimmer*>(context);
  k::ExAcquireFastMutex(&self->drain_mutex_);
  k::KIRQL old;
  k::KeAcquireSpinLock(self->work_.lock(), &old);
  // A load that is running, or that started since the work was queued, keeps the memory: it may
  // be about to reuse it, and the idle time starts again when it ends.
  bool drain = !self->closed_ && self->active_loads_ == 0 && self->kept_;
  if (drain) self->kept_ = false;
  k::KeReleaseSpinLock(self->work_.lock(), old);
  if (drain) {
    self->drain_();
    ++self->drains_done_;
  }
  k::ExReleaseFastMutex(&self->drain_mutex_);

  k::KeAcquireSpinLock(self->work_.lock(), &old);
  if (self->queue_again_ && !self->closed_) {
    self->queue_again_ = false;
    // Still counted as queued: the work item stays busy.
    self->work_.RequeueLocked();
  } else {
    self->queue_again_ = false;
    self->queued_ = false;
    self->work_.DoneLocked();
  }
  k::KeReleaseSpinLock(self->work_.lock(), old);
}

void KeptMemoryTrimmer::shutdown() {
  if (!created_ || shut_down_) return;
  shut_down_ = true;
  k::KIRQL old;
  k::KeAcquireSpinLock(work_.lock(), &old);
  closed_ = true;
  k::KeReleaseSpinLock(work_.lock(), old);
  work_.Close();
}

}  // namespace policy
