/*
 * Keeps two maps in step under one mutex: identifier to handle, and handle to mailbox.
 * Registration fills both, and unregistering or shutdown empties them, so an identifier found in
 * the first map has its mailbox in the second. State moves only forward, from open through
 * registration closed to shut down, or straight to shut down. Mailboxes are closed after the lock
 * is released, through references taken while it was held.
 */
#include "broker/core/module_registry.h"

#include <chrono>
#include <new>
#include <vector>

#include "broker/core/wait_budget.h"

namespace broker {

ModuleRegistry::State ModuleRegistry::state() const {
  platform::MutexLock l(&mutex_);
  return state_;
}

// Counts upward and wraps from UINT32_MAX to 1, so 0 is not produced by the wrap. After a wrap a
// handle may still be live: if 1 is registered, it is skipped and 2 is tried.
ModuleHandle ModuleRegistry::newHandleLocked() {
  for (;;) {
    const ModuleHandle h = nextHandle_;
    nextHandle_ = nextHandle_ == UINT32_MAX ? 1 : nextHandle_ + 1;
    if (h != kInvalidModuleHandle && mailboxesByHandle_.find(h) == mailboxesByHandle_.end())
      return h;
  }
}

StatusCode ModuleRegistry::registerModule(const std::string& oid, ModuleHandle* handle) {
  if (handle == nullptr) return AGENT_E_INVALID_ARG;
  {
    platform::MutexLock l(&mutex_);
    if (state_ != kOpen) return AGENT_E_STOPPING;
    if (modulesByOid_.find(oid) != modulesByOid_.end()) return AGENT_E_ALREADY_REGISTERED;
    const ModuleHandle h = newHandleLocked();
    // Tells the handler which step threw. If the second emplace fails, the identifier must come
    // out again, or it would point to a handle without a mailbox.
    bool oidInserted = false;
    try {
      auto mailbox = std::make_shared<ModuleMailbox>(oid);
      modulesByOid_.emplace(oid, h);
      oidInserted = true;
      mailboxesByHandle_.emplace(h, std::move(mailbox));
    } catch (const std::bad_alloc&) {
      if (oidInserted) modulesByOid_.erase(oid);
      *handle = kInvalidModuleHandle;
      return AGENT_E_NO_MEMORY;
    }
    *handle = h;
  }
  // Waiters for different identifiers share this condition, so all must wake; a single signal
  // could reach one that waits for another identifier.
  cond_.SignalAll();
  return AGENT_S_OK;
}

// The reference is copied out before the erase because oid() below still reads from the mailbox.
StatusCode ModuleRegistry::unregisterLocked(ModuleHandle handle, MailboxRef* closing) {
  auto it = mailboxesByHandle_.find(handle);
  if (it == mailboxesByHandle_.end()) return AGENT_E_INVALID_ARG;
  *closing = it->second;
  mailboxesByHandle_.erase(it);
  modulesByOid_.erase((*closing)->oid());
  return AGENT_S_OK;
}

StatusCode ModuleRegistry::unregisterByOid(const std::string& oid) {
  MailboxRef closing;
  StatusCode result;
  {
    platform::MutexLock l(&mutex_);
    if (state_ == kShutDown) return AGENT_E_STOPPING;
    auto it = modulesByOid_.find(oid);
    if (it == modulesByOid_.end()) return AGENT_E_INVALID_ARG;
    result = unregisterLocked(it->second, &closing);
  }
  // Closing answers the mailbox's waiting getters and senders, which may call back into the
  // broker: never under the registry's lock.
  if (closing) closing->close();
  return result;
}

StatusCode ModuleRegistry::unregisterByHandle(ModuleHandle handle) {
  MailboxRef closing;
  StatusCode result;
  {
    platform::MutexLock l(&mutex_);
    if (state_ == kShutDown) return AGENT_E_STOPPING;
    result = unregisterLocked(handle, &closing);
  }
  if (closing) closing->close();
  return result;
}

StatusCode ModuleRegistry::closeRegistration() {
  {
    platform::MutexLock l(&mutex_);
    if (state_ == kShutDown) return AGENT_E_STOPPING;
    // Modules already registered stay reachable; only waiters for absent identifiers are turned
    // away. Calling this twice succeeds both times.
    state_ = kRegistrationClosed;
  }
  cond_.SignalAll();
  return AGENT_S_OK;
}

StatusCode ModuleRegistry::shutdown() {
  std::vector<MailboxRef> closing;
  {
    platform::MutexLock l(&mutex_);
    if (state_ == kShutDown) return AGENT_E_STOPPING;
    state_ = kShutDown;
    cond_.SignalAll();
    // These copies keep the mailboxes alive past clear(), so none is destroyed, and thereby
    // closed, under the registry's lock.
    closing.reserve(mailboxesByHandle_.size());
    for (auto& [handle, mailbox] : mailboxesByHandle_) closing.push_back(mailbox);
    mailboxesByHandle_.clear();
    modulesByOid_.clear();
  }
  for (const MailboxRef& mailbox : closing) mailbox->close();
  return AGENT_S_OK;
}

StatusCode ModuleRegistry::findRecipientNow(const std::string& oid, MailboxRef* mailbox,
                                            bool* wouldWait) {
  *wouldWait = false;
  platform::MutexLock l(&mutex_);
  if (state_ == kShutDown) return AGENT_E_STOPPING;
  auto it = modulesByOid_.find(oid);
  if (it == modulesByOid_.end()) {
    *wouldWait = state_ == kOpen;
    return AGENT_E_INVALID_ARG;
  }
  *mailbox = mailboxesByHandle_.at(it->second);
  return AGENT_S_OK;
}

StatusCode ModuleRegistry::findByHandle(ModuleHandle handle, MailboxRef* mailbox) {
  platform::MutexLock l(&mutex_);
  if (state_ == kShutDown) return AGENT_E_STOPPING;
  auto it = mailboxesByHandle_.find(handle);
  if (it == mailboxesByHandle_.end()) return AGENT_E_INVALID_ARG;
  *mailbox = it->second;
  return AGENT_S_OK;
}

std::int32_t ModuleRegistry::waitingSenders() const {
  platform::MutexLock l(&mutex_);
  return waitingSenders_;
}

StatusCode ModuleRegistry::waitForRecipient(const std::string& oid, MailboxRef* mailbox,
                                            std::int32_t budgetMs) {
  budgetMs = NormalizeTimeout(budgetMs);
  platform::MutexLock l(&mutex_);
  if (state_ == kShutDown) return AGENT_E_STOPPING;
  const bool unlimited = budgetMs == kInfiniteTimeout;
  // The deadline is fixed once, so wake-ups for other identifiers don't extend the wait: with a
  // budget of 500 ms and a wake-up after 200, 300 remain.
  const auto deadline = BrokerClock::now() + std::chrono::milliseconds(unlimited ? 0 : budgetMs);
  // Waits until the identifier registers, registration closes, the broker shuts down or the
  // budget runs out; spurious wake-ups just go round again.
  auto done = [&]() REQUIRES(mutex_) {
    return modulesByOid_.find(oid) != modulesByOid_.end() || state_ != kOpen;
  };
  bool timedOut = false;
  ++waitingSenders_;
  while (!done()) {
    if (unlimited) {
      cond_.Wait(&mutex_);
    } else if (!cond_.WaitUntil(&mutex_, deadline)) {
      // The identifier may have registered just as the time ran out; checking again lets that
      // count as success.
      timedOut = !done();
      break;
    }
  }
  --waitingSenders_;
  if (timedOut) return AGENT_E_TIMEOUT;
  // A shutdown during the wait reports a timeout, unlike the check at entry, which reports
  // AGENT_E_STOPPING.
  if (state_ == kShutDown) return AGENT_E_TIMEOUT;
  auto it = modulesByOid_.find(oid);
  if (it == modulesByOid_.end()) return AGENT_E_INVALID_ARG;
  *mailbox = mailboxesByHandle_.at(it->second);
  return AGENT_S_OK;
}

}  // namespace broker
