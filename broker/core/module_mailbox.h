// The mailbox of one registered module: its queue and the table of sent messages whose senders
// wait for a reply.
//
// Shares: a queued message takes a place and its bytes from the share of its sender's user (the
// uid the kernel reported for the process that handed it to the broker). Each user other than
// root may have kUserQueuedMessages messages and kUserQueuedBytes bytes queued in one mailbox, all
// such users together kUsersQueuedMessages and kUsersQueuedBytes, and each user at most
// kUserBrokerBytes (all users together kUsersBrokerBytes) over every mailbox of the broker. Root's
// messages (the system's own modules) are held only to the queue limit of 1000, so no other user
// can fill a mailbox against them. A message past a share is refused with AGENT_E_QUEUE_FULL and
// nothing is queued; what a message took is given back when it leaves the queue (taken, given up
// or dropped with the mailbox).
#ifndef BROKER_CORE_MODULE_MAILBOX_H_
#define BROKER_CORE_MODULE_MAILBOX_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "broker/core/broker_message.h"
#include "broker/core/priority_message_queue.h"
#include "platform/lrpc/peer_budget.h"

namespace broker {

inline constexpr std::uint64_t kUserQueuedMessages = 256;
inline constexpr std::uint64_t kUsersQueuedMessages = 500;
inline constexpr std::uint64_t kUserQueuedBytes = 16u << 20;
inline constexpr std::uint64_t kUsersQueuedBytes = 32u << 20;
inline constexpr std::uint64_t kUserBrokerBytes = 64u << 20;
inline constexpr std::uint64_t kUsersBrokerBytes = 256u << 20;
// What a queued message costs beyond its data and recipient (its record and the queue's entry).
inline constexpr std::uint64_t kQueuedMessageOverhead = 256;

struct MailboxShares;

// The users' byte shares over the whole broker (kUserBrokerBytes, kUsersBrokerBytes): queued
// messages and registered identifiers are charged here. Never destroyed.
platform::lrpc::PeerBudget& BrokerUserBytes();

// The outcome of a get that waited without a thread (startGet): what get would have returned,
// with the message and its delivery number when AGENT_S_OK (else null and 0).
using GetCompletion = std::function<void(StatusCode result, MessageRef message,
                                         DeliveryNumber deliveryNumber)>;
// The outcome of a send that waited without a thread (startSend): what send would have returned.
using SendCompletion = std::function<void(StatusCode result)>;

// Thread-safe: any number of senders and getters may use one mailbox at once. Lock order:
// mailbox lock, then message lock, then the queue's lock; none is held while a sender or getter
// waits. Completions run outside every lock of the mailbox, once, on the thread that settled the
// wait: the one that queued the message (handed straight to a waiting getter), stored the reply,
// gave the message up or closed the mailbox, or the timer's (DeadlineTimer::Shared) at the time
// limit. Not copyable.
class ModuleMailbox {
 public:
  using WaitTicket = std::uint64_t;

  explicit ModuleMailbox(std::string oid);
  // Closes the mailbox (close()) if that has not happened.
  ~ModuleMailbox();
  ModuleMailbox(const ModuleMailbox&) = delete;
  ModuleMailbox& operator=(const ModuleMailbox&) = delete;

  // Queues a sent message and waits for its delivery and then its reply, charging both waits
  // against *budgetMs (-1 without limit; what is left is written back). Returns AGENT_S_OK once
  // replied (the reply stays in the message), or AGENT_E_STOPPING (closed), AGENT_E_QUEUE_FULL
  // (more than 1000 queued, or the sender's user past its share), AGENT_E_NO_MEMORY,
  // AGENT_E_TIMEOUT, AGENT_E_NOT_FOUND (the mailbox closed before the reply came),
  // AGENT_E_FAILED, or the status given to abandon(). A failed send leaves nothing queued or
  // pending.
  StatusCode send(const MessageRef& message, std::int32_t* budgetMs);

  // As send, without a waiting thread: true, with *result (a failure) and without calling `done`,
  // when the message was refused at once (nothing queued or pending; a budget of 0 is
  // AGENT_E_TIMEOUT); false when it was queued, or handed to a waiting getter: `done` is then
  // called once with what send would have returned (the reply stays in the message).
  bool startSend(const MessageRef& message, std::int32_t budgetMs, SendCompletion done,
                 StatusCode* result);

  // Queues a posted message; does not wait. AGENT_S_OK, AGENT_E_STOPPING, AGENT_E_QUEUE_FULL
  // (more than 1000 queued, or the sender's user past its share) or AGENT_E_NO_MEMORY.
  // With `handOff`: a message handed to a waiting get is that get's for good when post returns,
  // but the get's completion is left in *handOff for the caller to run, once, outside every lock
  // of the mailbox (so that a server can answer the poster first); *handOff stays empty when no
  // get was waiting. REQUIRES: the caller runs a *handOff it was given.
  StatusCode post(const MessageRef& message, std::function<void()>* handOff = nullptr);

  // Takes the next message, waiting at most timeoutMs (-1 without limit), marks it delivered and
  // wakes its sender. *deliveryNumber is -1 for a posted message. AGENT_E_STOPPING (closed at
  // entry), AGENT_E_TIMEOUT, AGENT_E_NOT_FOUND (closed while waiting) or AGENT_E_FAILED.
  StatusCode get(MessageRef* message, DeliveryNumber* deliveryNumber, std::int32_t timeoutMs);

  // As get, without a waiting thread: true with *result (and, for AGENT_S_OK, the message and its
  // number) when it is settled at once (a message was queued, the mailbox is closed, or timeoutMs
  // is 0 and none was queued); false when it waits: the next message to come is handed to `done`
  // (with AGENT_E_TIMEOUT or AGENT_E_NOT_FOUND as get would answer when none comes), unless
  // cancelGet withdraws the wait first. Waiting gets are served before getters that block in get,
  // in the order they came.
  bool startGet(MessageRef* message, DeliveryNumber* deliveryNumber, StatusCode* result,
                std::int32_t timeoutMs, GetCompletion done, WaitTicket* ticket);

  // Withdraws a waiting get (its client went away): true when it was still waiting (its
  // completion will not run); false when it was settled already. REQUIRES: no lock of the
  // mailbox held.
  bool cancelGet(WaitTicket ticket);

  // Gives back a message that a get took (get, startGet) but could not hand to its client, which
  // went away as the message was handed over: it goes to the front of the queue (or to a waiting
  // get), as if never taken, and a sent message's sender goes on waiting for its reply. It takes
  // its place from its sender's share again where the share has room; a message is never lost to
  // a full share. AGENT_S_OK; AGENT_E_STOPPING (closed: the message is dropped, as a queued one
  // is); AGENT_E_FAILED when it is not a delivered message of this mailbox (its sender gave up
  // meanwhile); AGENT_E_NO_MEMORY. Give back several in the reverse of the order they were taken.
  StatusCode putBack(const MessageRef& message);

  // Stores the reply of a pending sent message and wakes its sender. AGENT_E_STOPPING,
  // AGENT_E_UNKNOWN_NUMBER (not pending: never given, posted, or its sender already returned),
  // AGENT_E_NO_MEMORY (the sender is not woken), AGENT_E_INVALID_ARG (length > 0, null data).
  StatusCode reply(DeliveryNumber deliveryNumber, std::int32_t length, const void* data,
                   StatusCode status);

  // Gives up a pending sent message that the recipient took but cannot handle (for instance it
  // could not copy it out): its sender returns `status` (a failure) at once instead of waiting
  // for a reply that will never come. AGENT_E_STOPPING, AGENT_E_UNKNOWN_NUMBER,
  // AGENT_E_INVALID_ARG for a success status, else AGENT_S_OK.
  StatusCode abandon(DeliveryNumber deliveryNumber, StatusCode status);

  // Closes the mailbox for good: waiting getters and senders wake with AGENT_E_NOT_FOUND, queued
  // posted messages are dropped. AGENT_S_OK.
  StatusCode close();

  bool closed() const;
  const std::string& oid() const { return oid_; }
  std::int32_t queuedCount() const { return queue_.count(); }
  // Getters waiting right now (blocked in get, or started with startGet); for diagnostics and
  // tests.
  std::int32_t waitingGetters() const;

 private:
  struct GetWaiter {
    WaitTicket ticket = 0;
    GetCompletion done;
    std::uint64_t timer = 0;
  };
  struct AsyncSend {
    MessageRef message;
    SendCompletion done;
    std::uint64_t timer = 0;
  };
  // What a settled wait still has to do once the locks are released: disarm its timer, run its
  // completion.
  struct Settled {
    std::uint64_t timer = 0;
    GetCompletion getDone;
    MessageRef message;
    DeliveryNumber number = 0;
    SendCompletion sendDone;
    StatusCode result = 0;
    void run(bool fromTimer);
  };

  // Hands a message about to be queued to the first waiting get instead. REQUIRES: mutex_ and
  // the message's lock held; the message charged and in state kQueued.
  bool handOffLocked(const MessageRef& message, std::deque<Settled>* settled);
  // Queues the message, or hands it to a waiting get. PriorityMessageQueue's results.
  int deliverLocked(const MessageRef& message, std::deque<Settled>* settled);
  // Ends a send started with startSend as send ends after its wait. False when `number` is not
  // such a send. REQUIRES: mutex_ held.
  bool finishSendLocked(DeliveryNumber number, bool timedOut, std::deque<Settled>* settled);
  // Ends a sent message's wait with `waitResult` as the wait saw it, and answers what the sender
  // gets: the message leaves the queue (unless refused as full), the pending table and its
  // charge. REQUIRES: mutex_ and the message's lock held.
  StatusCode concludeSendLocked(const MessageRef& message, DeliveryNumber number,
                                StatusCode waitResult);
  void onGetTimeout(WaitTicket ticket);
  void onSendTimeout(DeliveryNumber number);

  // Releases both locks around waitSignal and charges the wait against *budgetMs.
  StatusCode waitWithBudget(std::unique_lock<std::mutex>& mailboxLock,
                            std::unique_lock<std::recursive_mutex>& messageLock,
                            BrokerMessage& message, std::int32_t* budgetMs);
  DeliveryNumber nextNumberLocked();
  // Charges a message about to be queued to its sender's shares. AGENT_S_OK,
  // AGENT_E_QUEUE_FULL or AGENT_E_NO_MEMORY. REQUIRES: mutex_ held.
  StatusCode chargeLocked(const MessageRef& message);

  const std::string oid_;
  // Shared with the charges of the messages queued here, which may outlive the mailbox.
  const std::shared_ptr<MailboxShares> shares_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<DeliveryNumber, MessageRef> pending_;
  DeliveryNumber nextDeliveryNumber_ = 1;
  PriorityMessageQueue queue_;
  // Gets waiting without a thread, first come first served (only while the queue is empty).
  std::deque<GetWaiter> waiters_;
  WaitTicket nextTicket_ = 1;
  // Sends waiting without a thread, by delivery number (each also in pending_).
  std::map<DeliveryNumber, AsyncSend> asyncSends_;
};

}  // namespace broker

#endif  // BROKER_CORE_MODULE_MAILBOX_H_
