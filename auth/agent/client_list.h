// The list of connected clients that the client handler keeps. Each operation takes the list's
// lock for itself; an iteration (First, then Next until null) is not locked as a whole and runs
// on the main thread only, with one shared cursor.
#ifndef AUTH_AGENT_CLIENT_LIST_H_
#define AUTH_AGENT_CLIENT_LIST_H_

#include <list>
#include <memory>

#include "auth/agent/client_record.h"
#include "platform/base/mutex.h"

namespace credwarden {

class ClientList {
 public:
  ClientList() = default;
  // Removes every client, telling an attached logon hook that its record goes away (0x80).
  ~ClientList();
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  // Appends at the tail. False when memory is short.
  bool Add(std::shared_ptr<ClientRecord> client);
  // Removes the node of `client`; false when it is not in the list. For the logon-hook client
  // that is not dead and whose hook state is present and active, sets the state's callback value
  // to 0x80 and signals its event first. The record itself is not released here.
  bool Remove(const credwarden_client* client);
  // The record at the head / after the cursor, moving the cursor; null at the end.
  std::shared_ptr<ClientRecord> First();
  std::shared_ptr<ClientRecord> Next();
  size_t size() const;

 private:
  void TellHookItGoes(ClientRecord* client);

  mutable platform::Mutex mutex_;
  std::list<std::shared_ptr<ClientRecord>> nodes_ GUARDED_BY(mutex_);
  std::list<std::shared_ptr<ClientRecord>>::iterator cursor_ GUARDED_BY(mutex_) = nodes_.end();
  bool before_first_ GUARDED_BY(mutex_) = false;  // the cursor's node was removed at the head
};

inline constexpr uint32_t kHookCallbackRecordGone = 0x80;

}  // namespace credwarden

#endif  // AUTH_AGENT_CLIENT_LIST_H_
