// The registered modules: identifier -> handle -> mailbox.
#ifndef BROKER_CORE_MODULE_REGISTRY_H_
#define BROKER_CORE_MODULE_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "broker/core/module_mailbox.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

using MailboxRef = std::shared_ptr<ModuleMailbox>;

// Identifiers are compared as exact byte strings (case-sensitive, no normalisation).
// Thread-safe: one mutex over the maps and the state, held only for map work; senders waiting
// for an absent recipient wait on a condition that every registration, closing of registration
// and shutdown wakes. Not copyable.
class ModuleRegistry {
 public:
  enum State : std::int32_t { kOpen = 0, kRegistrationClosed = 1, kShutDown = 2 };

  ModuleRegistry() = default;
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Registers the identifier with a new mailbox and hands out its handle (never 0, unique among
  // live registrations). AGENT_E_STOPPING (registration closed or shut down),
  // AGENT_E_ALREADY_REGISTERED, AGENT_E_INVALID_ARG (null handle pointer), AGENT_E_NO_MEMORY.
  // A refused registration changes nothing.
  StatusCode registerModule(const std::string& oid, ModuleHandle* handle);

  // Closes the module's mailbox and forgets it. AGENT_E_STOPPING after shutdown,
  // AGENT_E_INVALID_ARG for an unknown identifier or handle.
  StatusCode unregisterByOid(const std::string& oid);
  StatusCode unregisterByHandle(ModuleHandle handle);

  // No registrations from now on; senders stop waiting for absent recipients.
  // AGENT_E_STOPPING after shutdown.
  StatusCode closeRegistration();

  // Unregisters every module; every later operation gives AGENT_E_STOPPING.
  StatusCode shutdown();

  // AGENT_E_STOPPING, AGENT_E_INVALID_ARG (unknown handle), or the mailbox.
  StatusCode findByHandle(ModuleHandle handle, MailboxRef* mailbox);

  // The mailbox of the identifier, waiting up to budgetMs (-1 without limit) while registration
  // is open and it is not registered. AGENT_E_STOPPING (shut down at entry), AGENT_E_TIMEOUT
  // (budget used up, or shut down while waiting), AGENT_E_INVALID_ARG (not registered and
  // registration closed).
  StatusCode waitForRecipient(const std::string& oid, MailboxRef* mailbox, std::int32_t budgetMs);

  // As waitForRecipient, never waiting: *wouldWait is true (and the result a failure) when the
  // identifier is not registered while registration is open, where waitForRecipient would wait.
  StatusCode findRecipientNow(const std::string& oid, MailboxRef* mailbox, bool* wouldWait);

  State state() const;
  // Senders waiting for an absent recipient right now; for diagnostics and tests.
  std::int32_t waitingSenders() const;

 private:
  // Forgets the module; *closing receives its mailbox, for the caller to close once the lock is
  // released (closing runs the completions of its waits).
  StatusCode unregisterLocked(ModuleHandle handle, MailboxRef* closing) REQUIRES(mutex_);
  ModuleHandle newHandleLocked() REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar cond_;  // registration, closing of registration, shutdown
  std::map<std::string, ModuleHandle> modulesByOid_ GUARDED_BY(mutex_);
  std::map<ModuleHandle, MailboxRef> mailboxesByHandle_ GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_) = kOpen;
  ModuleHandle nextHandle_ GUARDED_BY(mutex_) = 1;
  std::int32_t waitingSenders_ GUARDED_BY(mutex_) = 0;
};

}  // namespace broker

#endif  // BROKER_CORE_MODULE_REGISTRY_H_
