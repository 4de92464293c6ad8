// The broker's process-wide object: registry and router, refusing all work once it stops.
#ifndef BROKER_CORE_BROKER_CORE_H_
#define BROKER_CORE_BROKER_CORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/core/message_router.h"
#include "broker/core/module_registry.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

// A received message copied out of the broker, as a getter hands it on.
struct ReceivedMessage {
  MessageId messageId = 0;
  bool needsReply = false;                        // sent (1) or posted (0)
  DeliveryNumber deliveryNumber = kNoDeliveryNumber;
  std::vector<std::uint8_t> data;
  std::string senderOid;                          // without its NUL
  std::uint32_t senderUid = 0;                    // BrokerMessage::senderUid
};

// Every entry is thread-safe and may block its caller only for the timeout it names. Every entry
// but shutdown answers AGENT_E_STOPPING once shutdown has begun. Callers are identified by the
// handle of their registration; a server in front of the core must make sure a caller uses only
// handles it registered itself. Not copyable.
class BrokerCore {
 public:
  BrokerCore();
  ~BrokerCore();
  BrokerCore(const BrokerCore&) = delete;
  BrokerCore& operator=(const BrokerCore&) = delete;

  // Registers a module. Identifiers of the suite's own modules and of the management agent (the
  // agent root "1.3.6.1.4.1.7392.11.1" and below, the controller's among them) are refused with
  // AGENT_E_INVALID_ARG unless callerPrivileged (the caller runs as the local system account or
  // an administrator, as established by the server from the kernel, never from the caller's own
  // word). An empty identifier is AGENT_E_INVALID_ARG. Otherwise as ModuleRegistry. The core
  // takes any spelling and compares identifiers as bytes; the RPC server in front of it registers
  // only identifiers in canonical dotted form (see BrokerRegisterModule), so that no two spellings
  // of one identifier are live at once.
  StatusCode registerModule(std::string_view oid, bool callerPrivileged, ModuleHandle* handle);
  StatusCode unregisterByOid(std::string_view oid);
  StatusCode unregisterByHandle(ModuleHandle handle);
  StatusCode closeRegistration();

  // Stops the broker: refuses every later entry, stops the router, shuts the registry down (all
  // mailboxes close; blocked senders and getters return), runs the stop-listening hook and wakes
  // waitForShutdown. Gives the registry's result (AGENT_E_STOPPING when already shut down).
  StatusCode shutdown();

  // Send (waits for delivery and reply; read the reply with message->getResponse) and post, with
  // one timeout budget for every stage. See MessageRouter::route.
  StatusCode send(ModuleHandle senderHandle, const MessageRef& message, std::int32_t budgetMs);
  StatusCode post(ModuleHandle senderHandle, const MessageRef& message, std::int32_t budgetMs);

  StatusCode get(ModuleHandle handle, MessageRef* message, DeliveryNumber* deliveryNumber,
                 std::int32_t timeoutMs);
  StatusCode reply(ModuleHandle handle, DeliveryNumber deliveryNumber, std::int32_t length,
                   const void* data, StatusCode status);

  // Releases the sender of a message that the caller took but cannot pass on (for instance it
  // could not copy it): the sender's send returns `status`. See ModuleMailbox::abandon.
  StatusCode abandon(ModuleHandle handle, DeliveryNumber deliveryNumber, StatusCode status);

  // get, then copies the message out. When the copy fails the result is AGENT_E_NO_MEMORY and
  // the sender of a sent message is released with AGENT_E_NO_MEMORY instead of being left
  // waiting for a reply. AGENT_E_INVALID_ARG for a null out pointer.
  StatusCode getCopy(ModuleHandle handle, ReceivedMessage* out, std::int32_t timeoutMs);

  // ---- Forms that never block, for a server that answers from an event loop ----------------
  // The first stages of send and post without any wait (MessageRouter::resolveNow): AGENT_S_OK
  // with the recipient's mailbox and what is left of *budgetMs, on which the caller then calls
  // startSend or post; else the answer send or post would give, or *wouldWait when the recipient
  // is not registered yet (then the caller uses send or post on a thread that may wait).
  StatusCode resolveNow(ModuleHandle senderHandle, const MessageRef& message,
                        std::int32_t* budgetMs, MailboxRef* recipient, bool* wouldWait);

  // The caller's mailbox, on which it calls startGet. AGENT_E_STOPPING, AGENT_E_NOT_FOUND.
  StatusCode mailboxOf(ModuleHandle handle, MailboxRef* mailbox);

  // What getCopy does once its get has succeeded: copies the message out; when that fails,
  // releases the sender of a sent message with AGENT_E_NO_MEMORY and answers AGENT_E_NO_MEMORY.
  StatusCode copyDelivered(ModuleHandle handle, const MessageRef& message, DeliveryNumber number,
                           ReceivedMessage* out);

  // Called once by shutdown, outside every lock of the core, to stop the server in front of it.
  void setStopListeningHook(std::function<void()> hook);

  bool stopping() const { return stopping_.load(); }

  // Blocks until shutdown has run, at most timeoutMs (-1 without limit). True when it has.
  bool waitForShutdown(std::int32_t timeoutMs);

  ModuleRegistry& registry() { return registry_; }

 private:
  // For tests of the failed-copy path.
  friend class BrokerCoreTestPeer;
  StatusCode copyOut(const MessageRef& message, DeliveryNumber number, ReceivedMessage* out);

  ModuleRegistry registry_;
  MessageRouter router_;
  std::atomic<bool> stopping_{false};

  platform::Mutex shutdownMutex_;
  platform::CondVar shutdownCond_;  // shutdown has run
  bool shutdownStarted_ GUARDED_BY(shutdownMutex_) = false;
  bool shutdownDone_ GUARDED_BY(shutdownMutex_) = false;
  std::function<void()> stopListening_ GUARDED_BY(shutdownMutex_);
  // Test hook: when set, replaces the copy in getCopy.
  std::function<StatusCode(const MessageRef&, DeliveryNumber, ReceivedMessage*)> copyHook_;
};

}  // namespace broker

#endif  // BROKER_CORE_BROKER_CORE_H_
