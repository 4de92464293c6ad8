// The live-client table: the client records whose handles are valid. A handle stands for a record
// only while the record is in this table and its dead flag is clear; every procedure checks this
// before it reads the record.
//
// Shares: 1024 slots. The local system account (uid 0) may fill every slot; all other users
// together take at most 768, and one user at most 64, so no local user can lock the system's own
// clients (the logon hook, the network provider) out. A connect over a share is refused before
// anything is connected.
#ifndef AUTH_AGENT_LIVE_CLIENTS_H_
#define AUTH_AGENT_LIVE_CLIENTS_H_

#include <map>
#include <memory>
#include <set>

#include "auth/agent/client_record.h"
#include "platform/base/mutex.h"

namespace credwarden {

class LiveClients {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kOtherUsersSlots = 768;
  static constexpr size_t kSlotsPerUser = 64;

  // The process's table.
  static LiveClients& Instance();

  // Takes a slot for a client of `uid` that is about to connect; false when no share is left.
  bool Reserve(uint32_t uid);
  // Gives a reserved slot back (the connect did not enter a record).
  void Unreserve(uint32_t uid);
  // Enters `client` in the slot reserved for its uid.
  void Enter(std::shared_ptr<ClientRecord> client);
  // Removes `client` and frees its slot; false when it was not in the table.
  bool Remove(const credwarden_client* client);
  // The record when it is in the table (dead or not), else null.
  std::shared_ptr<ClientRecord> Find(const credwarden_client* client) const;
  // True when `client` is in the table and not dead.
  bool IsValid(const credwarden_client* client) const;
  // Empties the table (request queue creation).
  void Clear();

 private:
  mutable platform::Mutex mutex_;
  std::map<const credwarden_client*, std::shared_ptr<ClientRecord>> clients_ GUARDED_BY(mutex_);
  std::map<uint32_t, size_t> per_uid_ GUARDED_BY(mutex_);  // reserved or entered
  size_t total_ GUARDED_BY(mutex_) = 0;
  size_t others_ GUARDED_BY(mutex_) = 0;
};

}  // namespace credwarden

#endif  // AUTH_AGENT_LIVE_CLIENTS_H_
