// Per-user shares of one resource of a server (bytes of requests still arriving, connections,
// calls running, handles held), so that no local user can take what the others need.
//
// Every user other than root (uid 0) has a share of `per_user`, and all of them together a share
// of `all_users`; root is charged against a share of its own (as large as `all_users` unless
// said otherwise), so that the local
// system account (and the system's own modules, which run as it) can always get served however
// much the other users take. The lrpc server, the device host and the service layer's control
// socket use it; it lives here because they all reach this layer's headers.
#ifndef PLATFORM_LRPC_PEER_BUDGET_H_
#define PLATFORM_LRPC_PEER_BUDGET_H_

#include <cstdint>
#include <map>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace platform::lrpc {

// Thread-safe. Not copyable.
class PeerBudget {
 public:
  // `root_share`: root's own share; 0 means the same as `all_users`.
  PeerBudget(uint64_t per_user, uint64_t all_users, uint64_t root_share = 0)
      : per_user_(per_user),
        all_users_(all_users),
        root_share_(root_share != 0 ? root_share : all_users) {}
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  // Charges `amount` to `uid`. False, and nothing charged, when that would take the user past its
  // share or the users together past theirs.
  bool TryCharge(uint32_t uid, uint64_t amount) {
    MutexLock lock(&mu_);
    uint64_t& mine = used_[uid];
    bool fits;
    if (uid == 0) {
      fits = mine + amount <= root_share_;
    } else {
      fits = mine + amount <= per_user_ && users_total_ + amount <= all_users_;
    }
    if (!fits) {
      if (mine == 0) used_.erase(uid);
      return false;
    }
    mine += amount;
    if (uid != 0) users_total_ += amount;
    return true;
  }

  // Gives back what TryCharge took. REQUIRES: `amount` was charged to `uid` and not released.
  void Release(uint32_t uid, uint64_t amount) {
    if (amount == 0) return;
    MutexLock lock(&mu_);
    auto it = used_.find(uid);
    if (it == used_.end()) return;
    it->second -= amount < it->second ? amount : it->second;
    if (uid != 0) users_total_ -= amount < users_total_ ? amount : users_total_;
    if (it->second == 0) used_.erase(it);
  }

  uint64_t Used(uint32_t uid) const {
    MutexLock lock(&mu_);
    auto it = used_.find(uid);
    return it == used_.end() ? 0 : it->second;
  }

  uint64_t per_user() const { return per_user_; }
  uint64_t all_users() const { return all_users_; }

 private:
  const uint64_t per_user_;
  const uint64_t all_users_;
  const uint64_t root_share_;
  mutable Mutex mu_;
  std::map<uint32_t, uint64_t> used_ GUARDED_BY(mu_);
  uint64_t users_total_ GUARDED_BY(mu_) = 0;
};

// What one holder has charged to one budget; gives it back on destruction. Movable, not copyable.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(PeerBudget* budget, uint32_t uid) : budget_(budget), uid_(uid) {}
  ~BudgetHold() { Reset(); }
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(other.budget_), uid_(other.uid_), held_(std::exchange(other.held_, 0)) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      Reset();
      budget_ = other.budget_;
      uid_ = other.uid_;
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Charges `amount` more; false (nothing more held) when the budget refuses.
  bool Grow(uint64_t amount) {
    if (amount == 0) return true;
    if (budget_ == nullptr || !budget_->TryCharge(uid_, amount)) return false;
    held_ += amount;
    return true;
  }
  // Gives back `amount` of what is held (at most all of it).
  void Shrink(uint64_t amount) {
    if (amount > held_) amount = held_;
    if (budget_ != nullptr) budget_->Release(uid_, amount);
    held_ -= amount;
  }
  void Reset() { Shrink(held_); }
  uint64_t held() const { return held_; }

 private:
  PeerBudget* budget_ = nullptr;
  uint32_t uid_ = 0;
  uint64_t held_ = 0;
};

}  // namespace platform::lrpc

#endif  // PLATFORM_LRPC_PEER_BUDGET_H_
