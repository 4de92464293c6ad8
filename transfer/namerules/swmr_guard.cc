#include "transfer/namerules/swmr_guard.h"

#include <chrono>
#include <cstdio>
#include <string>

using platform::HANDLE;

namespace {

constexpr size_t kMaxName = 259;
// Per-thread reader slots. The prefixes are no longer than the longest of the three main
// prefixes, so every suffix that fits the main names fits these too.
constexpr char kSlotMutexPrefix[] = "QM.SingleWriterMultiReaderGuard.ReaderSlot%02d@";
constexpr char kSlotHoldsPrefix[] = "QM.SingleWriterMultiReaderGuard.ReaderHolds%02d@";
// How often a waiting writer of a named guard looks for readers that ended.
constexpr uint32_t kReclaimStepMs = 100;

uint32_t Fold(uint32_t r) {
  if (r == platform::WAIT_OBJECT_0 || r == platform::WAIT_OBJECT_0 + 1) return kGuardLocked;
  if (r == platform::WAIT_ABANDONED_0 || r == platform::WAIT_ABANDONED_0 + 1) {
    return kGuardLockedAbandoned;
  }
  return r;
}

bool Held(uint32_t folded) { return folded == kGuardLocked || folded == kGuardLockedAbandoned; }

void CloseIf(HANDLE& h) {
  if (h != nullptr) platform::CloseHandle(h);
  h = nullptr;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string SlotName(const char* prefix_format, int slot, const char* suffix) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, prefix_format, slot);
  return std::string(prefix) + suffix;
}

}  // namespace

SingleWriterMultiReaderGuard::SingleWriterMultiReaderGuard() = default;

SingleWriterMultiReaderGuard::~SingleWriterMultiReaderGuard() { Close(); }

bool SingleWriterMultiReaderGuard::Open(const char* suffix) {
  if (is_open()) return false;
  std::string names[3];
  const char* prefixes[3] = {kGuardMutexPrefix, kGuardEventPrefix, kGuardSemaphorePrefix};
  if (suffix != nullptr) {
    for (int i = 0; i < 3; ++i) names[i] = std::string(prefixes[i]) + suffix;
  }
  auto name_of = [&](int i) -> const char* {
    if (suffix == nullptr || names[i].size() > kMaxName) return nullptr;
    return names[i].c_str();
  };
  // A name of 260 characters or more leaves its object uncreated.
  if (suffix == nullptr || names[0].size() <= kMaxName) mutex_ = platform::CreateMutex(false, name_of(0));
  if (suffix == nullptr || names[1].size() <= kMaxName) {
    no_readers_ = platform::CreateEvent(true, true, name_of(1));
  }
  if (suffix == nullptr || names[2].size() <= kMaxName) {
    readers_ = platform::CreateSemaphore(0, 0x7FFFFFFF, name_of(2));
  }
  if (mutex_ == nullptr || no_readers_ == nullptr || readers_ == nullptr) {
    CloseIf(mutex_);
    CloseIf(no_readers_);
    CloseIf(readers_);
    return false;
  }
  // Only shared guards need their readers tracked: a private guard dies with its process.
  tracked_ = suffix != nullptr;
  if (tracked_) {
    slot_mutex_.assign(kReaderSlots, nullptr);
    slot_holds_.assign(kReaderSlots, nullptr);
    for (int i = 0; i < kReaderSlots; ++i) {
      // Every process keeps a handle to every slot, so the hold count of a dead reader outlives
      // it; a slot that cannot be made (object table full) is simply not used.
      HANDLE m = platform::CreateMutex(false, SlotName(kSlotMutexPrefix, i, suffix).c_str());
      HANDLE s = platform::CreateSemaphore(0, 0x7FFFFFFF,
                                           SlotName(kSlotHoldsPrefix, i, suffix).c_str());
      if (m == nullptr || s == nullptr) {
        CloseIf(m);
        CloseIf(s);
        continue;
      }
      slot_mutex_[i] = m;
      slot_holds_[i] = s;
    }
  }
  return true;
}

void SingleWriterMultiReaderGuard::Close() {
  {
    platform::MutexLock l(&local_mu_);
    threads_.clear();
  }
  for (HANDLE& h : slot_mutex_) CloseIf(h);
  for (HANDLE& h : slot_holds_) CloseIf(h);
  slot_mutex_.clear();
  slot_holds_.clear();
  tracked_ = false;
  CloseIf(mutex_);
  CloseIf(no_readers_);
  CloseIf(readers_);
}

uint32_t SingleWriterMultiReaderGuard::LockWrite(uint32_t timeout_ms) {
  if (!is_open()) return kGuardFailed;
  HANDLE both[2] = {mutex_, no_readers_};
  if (!tracked_) return Fold(platform::WaitForMultipleObjects(2, both, true, timeout_ms));
  uint64_t deadline = timeout_ms == kGuardInfinite ? 0 : NowMs() + timeout_ms;
  for (;;) {
    uint32_t step = kReclaimStepMs;
    if (timeout_ms != kGuardInfinite) {
      uint64_t now = NowMs();
      uint64_t left = deadline > now ? deadline - now : 0;
      if (left < step) step = static_cast<uint32_t>(left);
    }
    uint32_t r = Fold(platform::WaitForMultipleObjects(2, both, true, step));
    if (r != kGuardTimeout) return r;
    if (timeout_ms != kGuardInfinite && NowMs() >= deadline) return kGuardTimeout;
    ReclaimDeadReaders();
  }
}

void SingleWriterMultiReaderGuard::UnlockWrite() {
  if (is_open()) platform::ReleaseMutex(mutex_);
}

uint32_t SingleWriterMultiReaderGuard::LockRead(uint32_t timeout_ms) {
  if (!is_open()) return kGuardFailed;
  uint32_t r = Fold(platform::WaitForSingleObject(mutex_, timeout_ms));
  if (!Held(r)) return r;
  int32_t previous = 0;
  if (platform::ReleaseSemaphore(readers_, 1, &previous)) {
    if (previous == 0) platform::ResetEvent(no_readers_);
    if (tracked_) TrackRead();
  } else {
    r = kGuardFailed;
  }
  platform::ReleaseMutex(mutex_);
  return r;
}

void SingleWriterMultiReaderGuard::UnlockRead() {
  if (!is_open()) return;
  HANDLE both[2] = {mutex_, readers_};
  uint32_t r = Fold(platform::WaitForMultipleObjects(2, both, true, kGuardInfinite));
  if (!Held(r)) return;
  if (platform::WaitForSingleObject(readers_, 0) == platform::WAIT_TIMEOUT) {
    platform::SetEvent(no_readers_);
  } else {
    platform::ReleaseSemaphore(readers_, 1, nullptr);
  }
  if (tracked_) UntrackRead();
  platform::ReleaseMutex(mutex_);
}

bool SingleWriterMultiReaderGuard::TryLockWrite(uint32_t timeout_ms) {
  return Held(LockWrite(timeout_ms));
}

bool SingleWriterMultiReaderGuard::TryLockRead(uint32_t timeout_ms) {
  return Held(LockRead(timeout_ms));
}

// REQUIRES: mutex_ held. Takes one reader out of the count and sets the no-readers event when
// none remain.
void SingleWriterMultiReaderGuard::RemoveReaders(int count) {
  for (int i = 0; i < count; ++i) {
    if (platform::WaitForSingleObject(readers_, 0) != platform::WAIT_OBJECT_0) break;
  }
  if (platform::WaitForSingleObject(readers_, 0) == platform::WAIT_TIMEOUT) {
    platform::SetEvent(no_readers_);
  } else {
    platform::ReleaseSemaphore(readers_, 1, nullptr);
  }
}

// REQUIRES: mutex_ held and the caller owns slot_mutex_[slot]. Moves the slot's holds out of the
// reader count.
void SingleWriterMultiReaderGuard::DrainSlot(int slot) {
  int holds = 0;
  while (platform::WaitForSingleObject(slot_holds_[slot], 0) == platform::WAIT_OBJECT_0) ++holds;
  if (holds > 0) RemoveReaders(holds);
}

// REQUIRES: mutex_ held. A free slot for the calling thread, or -1.
int SingleWriterMultiReaderGuard::TakeSlot() {
  for (int i = 0; i < static_cast<int>(slot_mutex_.size()); ++i) {
    if (slot_mutex_[i] == nullptr) continue;
    uint32_t r = platform::WaitForSingleObject(slot_mutex_[i], 0);
    if (r == platform::WAIT_ABANDONED_0) {
      DrainSlot(i);  // its last owner ended while reading
      return i;
    }
    if (r == platform::WAIT_OBJECT_0) {
      // Already ours (a second guard object of this thread on the same name): not a free slot.
      bool ours = false;
      {
        platform::MutexLock l(&local_mu_);
        for (const auto& [tid, ts] : threads_) ours = ours || ts.slot == i;
      }
      if (!ours && platform::WaitForSingleObject(slot_holds_[i], 0) == platform::WAIT_TIMEOUT) {
        return i;
      }
      if (!ours) platform::ReleaseSemaphore(slot_holds_[i], 1, nullptr);
      platform::ReleaseMutex(slot_mutex_[i]);
    }
  }
  return -1;
}

void SingleWriterMultiReaderGuard::TrackRead() {
  uint32_t tid = platform::CurrentThreadIdForSync();
  int slot;
  {
    platform::MutexLock l(&local_mu_);
    auto it = threads_.find(tid);
    slot = it == threads_.end() ? -2 : it->second.slot;
    if (it != threads_.end()) ++it->second.holds;
  }
  if (slot == -2) {
    slot = TakeSlot();
    platform::MutexLock l(&local_mu_);
    threads_[tid] = ThreadSlot{slot, 1};
  }
  if (slot >= 0) platform::ReleaseSemaphore(slot_holds_[slot], 1, nullptr);
}

void SingleWriterMultiReaderGuard::UntrackRead() {
  uint32_t tid = platform::CurrentThreadIdForSync();
  platform::MutexLock l(&local_mu_);
  auto it = threads_.find(tid);
  if (it == threads_.end()) {
    // Unlocked by another thread than the one that locked: take the hold off any reader of ours.
    for (it = threads_.begin(); it != threads_.end() && it->second.holds == 0; ++it) {
    }
    if (it == threads_.end()) return;
  }
  ThreadSlot& ts = it->second;
  if (ts.holds > 0) --ts.holds;
  if (ts.slot >= 0) platform::WaitForSingleObject(slot_holds_[ts.slot], 0);
  if (ts.holds == 0 && it->first == tid) {
    if (ts.slot >= 0) platform::ReleaseMutex(slot_mutex_[ts.slot]);
    threads_.erase(it);
  }
}

void SingleWriterMultiReaderGuard::ReclaimDeadReaders() {
  if (!is_open() || !tracked_) return;
  uint32_t r = Fold(platform::WaitForSingleObject(mutex_, 0));
  if (!Held(r)) return;
  for (int i = 0; i < static_cast<int>(slot_mutex_.size()); ++i) {
    if (slot_mutex_[i] == nullptr) continue;
    uint32_t s = platform::WaitForSingleObject(slot_mutex_[i], 0);
    if (s == platform::WAIT_ABANDONED_0) {
      DrainSlot(i);
      platform::ReleaseMutex(slot_mutex_[i]);
    } else if (s == platform::WAIT_OBJECT_0) {
      // Free, or held by this very thread (recursion): nothing to take back.
      platform::ReleaseMutex(slot_mutex_[i]);
    }
  }
  platform::ReleaseMutex(mutex_);
}

bool GuardWriteLock::acquire(SingleWriterMultiReaderGuard* guard) {
  if (guard_ != nullptr || guard == nullptr) return false;
  if (!guard->TryLockWrite(kGuardInfinite)) return false;
  guard_ = guard;
  return true;
}

void GuardWriteLock::release() {
  if (guard_ != nullptr) guard_->UnlockWrite();
  guard_ = nullptr;
}

bool GuardReadLock::acquire(SingleWriterMultiReaderGuard* guard) {
  if (guard_ != nullptr || guard == nullptr) return false;
  if (!guard->TryLockRead(kGuardInfinite)) return false;
  guard_ = guard;
  return true;
}

void GuardReadLock::release() {
  if (guard_ != nullptr) guard_->UnlockRead();
  guard_ = nullptr;
}
