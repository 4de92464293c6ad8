#include "auth/agent/client_list.h"

#include <new>

#include "platform/sync/sync.h"

namespace credwarden {

ClientList::~ClientList() {
  platform::MutexLock hold(&mutex_);
  for (auto& client : nodes_) TellHookItGoes(client.get());
  nodes_.clear();
}

void ClientList::TellHookItGoes(ClientRecord* client) {
  gina_hook_state* hook = client->hook_state;
  if (client->logon_hook == 0 || LoadFlag(client->dead) != 0 || hook == nullptr ||
      LoadFlag(hook->active) == 0)
    return;
  StoreFlag(hook->callback_value, kHookCallbackRecordGone);
  platform::SetEvent(static_cast<platform::HANDLE>(hook->event));
}

bool ClientList::Add(std::shared_ptr<ClientRecord> client) {
  try {
    platform::MutexLock hold(&mutex_);
    nodes_.push_back(std::move(client));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ClientList::Remove(const credwarden_client* client) {
  platform::MutexLock hold(&mutex_);
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->get() != client) continue;
    TellHookItGoes(it->get());
    if (cursor_ == it) {
      // The walk goes on with the node after the removed one.
      before_first_ = it == nodes_.begin();
      cursor_ = before_first_ ? nodes_.end() : std::prev(it);
    }
    nodes_.erase(it);
    return true;
  }
  return false;
}

std::shared_ptr<ClientRecord> ClientList::First() {
  platform::MutexLock hold(&mutex_);
  before_first_ = false;
  cursor_ = nodes_.begin();
  if (cursor_ == nodes_.end()) return nullptr;
  return *cursor_;
}

std::shared_ptr<ClientRecord> ClientList::Next() {
  platform::MutexLock hold(&mutex_);
  if (before_first_) {
    before_first_ = false;
    cursor_ = nodes_.begin();
    return cursor_ == nodes_.end() ? nullptr : *cursor_;
  }
  if (cursor_ == nodes_.end()) return nullptr;
  ++cursor_;
  if (cursor_ == nodes_.end()) return nullptr;
  return *cursor_;
}

size_t ClientList::size() const {
  platform::MutexLock hold(&mutex_);
  return nodes_.size();
}

}  // namespace credwarden
