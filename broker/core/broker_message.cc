#include "broker/core/broker_message.h"

#include <string.h>  // explicit_bzero

#include <chrono>
#include <new>

#include "broker/core/wait_budget.h"

namespace broker {

BrokerMessage::BrokerMessage(MessageId messageId, bool synchronous, std::string_view recipientOid)
    : messageId_(messageId),
      priority_(MessagePriority(messageId)),
      synchronous_(synchronous),
      recipientOid_(recipientOid) {}

namespace {

void Wipe(std::vector<std::uint8_t>* bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
}

}  // namespace

BrokerMessage::~BrokerMessage() {
  Wipe(&data_);
  Wipe(&response_);
}

StatusCode BrokerMessage::Create(MessageId messageId, bool synchronous, std::int32_t dataLength,
                                 const void* data, std::string_view recipientOid,
                                 MessageRef* out) {
  if (out == nullptr) return AGENT_E_INVALID_ARG;
  out->reset();
  if (data != nullptr && dataLength < 0) return AGENT_E_INVALID_ARG;
  try {
    MessageRef m(new BrokerMessage(messageId, synchronous, recipientOid));
    if (data != nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      m->data_.assign(p, p + dataLength);
      m->hasData_ = true;
    }
    *out = std::move(m);
    return AGENT_S_OK;
  } catch (const std::bad_alloc&) {
    return AGENT_E_NO_MEMORY;
  } catch (const std::length_error&) {
    return AGENT_E_NO_MEMORY;
  }
}

std::string BrokerMessage::senderOid() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return senderOid_;
}

void BrokerMessage::setSenderOid(std::string_view oid) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  senderOid_.assign(oid);
}

BrokerMessage::State BrokerMessage::state() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return state_;
}

void BrokerMessage::setState(State state) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  state_ = state;
}

DeliveryNumber BrokerMessage::deliveryNumber() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return deliveryNumber_;
}

void BrokerMessage::setDeliveryNumber(DeliveryNumber number) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  deliveryNumber_ = number;
}

StatusCode BrokerMessage::setResponse(std::int32_t length, const void* data, StatusCode status) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  responseStatus_ = status;
  Wipe(&response_);
  response_.clear();
  if (length <= 0) return AGENT_S_OK;
  if (data == nullptr) return AGENT_E_INVALID_ARG;
  try {
    const auto* p = static_cast<const std::uint8_t*>(data);
    response_.assign(p, p + length);
  } catch (const std::bad_alloc&) {
    response_.clear();
    return AGENT_E_NO_MEMORY;
  }
  return AGENT_S_OK;
}

StatusCode BrokerMessage::getResponse(std::vector<std::uint8_t>* data, StatusCode* status) const {
  if (data == nullptr || status == nullptr) return AGENT_E_FAILED;
  std::lock_guard<std::recursive_mutex> l(mutex_);
  *status = responseStatus_;
  try {
    *data = response_;
  } catch (const std::bad_alloc&) {
    data->clear();
    return AGENT_E_NO_MEMORY;
  }
  return AGENT_S_OK;
}

void BrokerMessage::setAbandonStatus(StatusCode status) {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  abandonStatus_ = status;
}

StatusCode BrokerMessage::abandonStatus() const {
  std::lock_guard<std::recursive_mutex> l(mutex_);
  return abandonStatus_;
}

StatusCode BrokerMessage::waitSignal(std::int32_t timeoutMs) {
  timeoutMs = NormalizeTimeout(timeoutMs);
  StatusCode result = AGENT_S_OK;
  const auto deadline = BrokerClock::now() + std::chrono::milliseconds(timeoutMs);
  platform::MutexLock l(&waitMutex_);
  // Closing the mailbox invalidates the message and then signals it, so waiting for the signal
  // alone also ends the wait of a sender whose recipient went away.
  if (valid()) {
    while (!signalled_) {
      if (timeoutMs == kInfiniteTimeout) {
        waitCond_.Wait(&waitMutex_);
      } else if (!waitCond_.WaitUntil(&waitMutex_, deadline)) {
        if (!signalled_) result = AGENT_E_TIMEOUT;
        break;
      }
    }
  }
  signalled_ = false;
  return result;
}

void BrokerMessage::signal() {
  {
    platform::MutexLock l(&waitMutex_);
    signalled_ = true;
  }
  waitCond_.SignalAll();
}

void BrokerMessage::setQueueCharge(std::shared_ptr<void> charge) {
  std::shared_ptr<void> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old.swap(queueCharge_);
    queueCharge_ = std::move(charge);
  }
  // `old` is given back here, outside the message's lock.
}

}  // namespace broker
