// One message in flight through the broker, with its reply.
#ifndef BROKER_CORE_BROKER_MESSAGE_H_
#define BROKER_CORE_BROKER_MESSAGE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker/agentmsg/agentmsg.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

class BrokerMessage;
// Messages are shared by reference count between the call that made them, the queue and the
// pending table; the last holder frees the message.
using MessageRef = std::shared_ptr<BrokerMessage>;

// A sent or posted message. The identifier, priority, mode, data and recipient are fixed at
// creation; the sender identifier is stamped by the router before the message is queued. The
// remaining fields change under the message's lock. Thread-safe. Not copyable.
class BrokerMessage {
 public:
  enum State : std::int32_t {
    kNew = 0,
    kQueued = 1,
    kDelivered = 2,
    kReplied = 3,
    kFinished = 4,
  };

  // Makes a message. The data is copied when `data` is not null (dataLength bytes); a null
  // `data` makes a message without data. Returns AGENT_S_OK, AGENT_E_INVALID_ARG for a negative
  // length with data or a null `out`, or AGENT_E_NO_MEMORY when the copy cannot be made.
  static StatusCode Create(MessageId messageId, bool synchronous, std::int32_t dataLength,
                           const void* data, std::string_view recipientOid, MessageRef* out);

  BrokerMessage(const BrokerMessage&) = delete;
  BrokerMessage& operator=(const BrokerMessage&) = delete;
  // The data and the reply are wiped: they may carry secrets (a private-key blob, a password).
  ~BrokerMessage();

  MessageId messageId() const { return messageId_; }
  // Bits 31-28 of the identifier; 0 is served first.
  std::uint32_t priority() const { return priority_; }
  bool synchronous() const { return synchronous_; }
  bool hasData() const { return hasData_; }
  const std::vector<std::uint8_t>& data() const { return data_; }
  const std::string& recipientOid() const { return recipientOid_; }

  std::string senderOid() const;
  void setSenderOid(std::string_view oid);

  // The user (uid) of the process that handed the message to the broker, as the kernel reported
  // it; 0 for the broker's own modules. Decides whose share of a mailbox the message takes.
  std::uint32_t senderUid() const { return senderUid_.load(); }
  void setSenderUid(std::uint32_t uid) { senderUid_.store(uid); }

  // What the message costs the shares of the mailbox that queued it (opaque to the message);
  // given back when the mailbox clears it, or at the latest with the message.
  void setQueueCharge(std::shared_ptr<void> charge);

  State state() const;
  void setState(State state);
  DeliveryNumber deliveryNumber() const;
  void setDeliveryNumber(DeliveryNumber number);

  // False once the recipient's mailbox closed while the message was pending.
  bool valid() const { return valid_.load(); }
  void invalidate() { valid_.store(false); }

  // Stores the reply: status always; data only for length > 0. AGENT_E_NO_MEMORY (length 0) when
  // the copy cannot be made, AGENT_E_INVALID_ARG for length > 0 with null data; else AGENT_S_OK.
  StatusCode setResponse(std::int32_t length, const void* data, StatusCode status);

  // Copies the reply data into *data and gives its status. AGENT_E_FAILED for a null argument;
  // AGENT_E_NO_MEMORY (empty data, status still given) when the copy cannot be made.
  StatusCode getResponse(std::vector<std::uint8_t>* data, StatusCode* status) const;

  // The stored reply and its status, to be read in place (a server writes the reply to its
  // client straight from here). REQUIRES: the caller holds mutex().
  const std::vector<std::uint8_t>& responseLocked() const { return response_; }
  StatusCode responseStatusLocked() const { return responseStatus_; }
  // The sender identifier, read in place. REQUIRES: the caller holds mutex().
  const std::string& senderOidLocked() const { return senderOid_; }

  // Marks the message as given up by its recipient: the sender's send returns `status`.
  void setAbandonStatus(StatusCode status);
  // 0 while not abandoned.
  StatusCode abandonStatus() const;

  // Waits until the message is signalled, at most timeoutMs (-1 without limit). Returns at once
  // when a signal is pending or the message is no longer valid. A wake-up that is not a signal
  // never ends the wait early. AGENT_E_TIMEOUT when the time ran out without a signal, else
  // AGENT_S_OK; in every case the pending signal is consumed.
  // REQUIRES: the caller holds neither the message's lock nor a mailbox lock.
  StatusCode waitSignal(std::int32_t timeoutMs);

  // Wakes the waiting sender; a signal given before the sender waits is kept for it.
  void signal();

  // Wakes the waiting sender without a signal, as a spurious wake-up of the condition would.
  // For tests: a correct wait just goes on waiting.
  void wakeWithoutSignal() { waitCond_.SignalAll(); }

  // The lock over the changing fields. Recursive, so the accessors above may be used while a
  // mailbox holds it.
  std::recursive_mutex& mutex() const { return mutex_; }

 private:
  BrokerMessage(MessageId messageId, bool synchronous, std::string_view recipientOid);

  const MessageId messageId_;
  const std::uint32_t priority_;
  const bool synchronous_;
  bool hasData_ = false;
  std::vector<std::uint8_t> data_;
  const std::string recipientOid_;

  mutable std::recursive_mutex mutex_;
  std::string senderOid_;
  DeliveryNumber deliveryNumber_ = kNoDeliveryNumber;
  State state_ = kNew;
  std::vector<std::uint8_t> response_;
  StatusCode responseStatus_ = AGENT_S_OK;
  StatusCode abandonStatus_ = 0;

  std::atomic<bool> valid_{true};
  std::atomic<std::uint32_t> senderUid_{0};
  std::shared_ptr<void> queueCharge_;  // under mutex_

  platform::Mutex waitMutex_;
  platform::CondVar waitCond_;  // signalled_ was set
  bool signalled_ GUARDED_BY(waitMutex_) = false;
};

}  // namespace broker

#endif  // BROKER_CORE_BROKER_MESSAGE_H_
