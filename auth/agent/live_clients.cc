/*
 * Counts slots separately from the records, so that a connect can be refused before its record
 * exists. A caller reserves first, then either enters the record, which changes no count, or gives
 * the slot back; removing a record gives its slot back too. One mutex guards the table and all
 * counts.
 */
#include "auth/agent/live_clients.h"

namespace credwarden {

LiveClients& LiveClients::Instance() {
  static LiveClients* table = new LiveClients;
  return *table;
}

bool LiveClients::Reserve(uint32_t uid) {
  platform::MutexLock hold(&mutex_);
  if (total_ >= kSlots) return false;
  // With others_ at 768, which 12 users with 64 slots each can reach, uid 1000 is refused while
  // uid 0 can still take the remaining 256.
  if (uid != 0 && (others_ >= kOtherUsersSlots || per_uid_[uid] >= kSlotsPerUser)) return false;
  ++total_;
  if (uid != 0) ++others_;
  ++per_uid_[uid];
  return true;
}

void LiveClients::Unreserve(uint32_t uid) {
  platform::MutexLock hold(&mutex_);
  auto it = per_uid_.find(uid);
  // A slot given back without a matching reservation is ignored, which keeps the unsigned counts
  // from wrapping below zero.
  if (it == per_uid_.end() || it->second == 0) return;
  if (--it->second == 0) per_uid_.erase(it);
  --total_;
  if (uid != 0) --others_;
}

void LiveClients::Enter(std::shared_ptr<ClientRecord> client) {
  platform::MutexLock hold(&mutex_);
  // Read before the move, which leaves client empty.
  const credwarden_client* key = client.get();
  clients_[key] = std::move(client);
}

bool LiveClients::Remove(const credwarden_client* client) {
  std::shared_ptr<ClientRecord> gone;  // released after the lock
  {
    platform::MutexLock hold(&mutex_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    gone = std::move(it->second);
    clients_.erase(it);
  }
  // Outside the block above because Unreserve locks the mutex itself; gone keeps the record alive
  // so that its uid can still be read.
  Unreserve(gone->peer().uid);
  return true;
}

std::shared_ptr<ClientRecord> LiveClients::Find(const credwarden_client* client) const {
  platform::MutexLock hold(&mutex_);
  auto it = clients_.find(client);
  return it == clients_.end() ? nullptr : it->second;
}

bool LiveClients::IsValid(const credwarden_client* client) const {
  platform::MutexLock hold(&mutex_);
  auto it = clients_.find(client);
  return it != clients_.end() && LoadFlag(it->second->dead) == 0;
}

void LiveClients::Clear() {
  // Declared before the lock, so it is destroyed after the lock is released and no record's
  // destructor runs under the mutex.
  std::map<const credwarden_client*, std::shared_ptr<ClientRecord>> gone;
  platform::MutexLock hold(&mutex_);
  gone.swap(clients_);
  per_uid_.clear();
  total_ = 0;
  others_ = 0;
}

}  // namespace credwarden
