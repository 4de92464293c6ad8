// The ordered queue inside a mailbox: lower priorities first, arrival order within one.
#ifndef BROKER_CORE_PRIORITY_MESSAGE_QUEUE_H_
#define BROKER_CORE_PRIORITY_MESSAGE_QUEUE_H_

#include <cstdint>
#include <deque>
#include <map>

#include "broker/core/broker_message.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace broker {

// Thread-safe. Not copyable.
class PriorityMessageQueue {
 public:
  enum State : std::int32_t { kEmpty = 0, kHolding = 1, kClosed = 2 };
  // Results of put and take.
  enum Result : int { kOk = 0, kTimedOut = 1, kQueueClosed = 2, kNoMemory = 3 };

  PriorityMessageQueue() = default;
  PriorityMessageQueue(const PriorityMessageQueue&) = delete;
  PriorityMessageQueue& operator=(const PriorityMessageQueue&) = delete;

  // Appends the message behind the others of its priority and wakes one taker.
  // kOk, kQueueClosed, or kNoMemory.
  int put(const MessageRef& message, std::uint32_t priority);
  // Puts the message before the others of its priority (one taken that goes back) and wakes one
  // taker. kOk, kQueueClosed, or kNoMemory.
  int putFront(const MessageRef& message, std::uint32_t priority);

  // Takes the first message of the lowest priority, waiting at most timeoutMs (-1 without
  // limit) while the queue is empty. kOk with *message set, kTimedOut, or kQueueClosed.
  int take(MessageRef* message, std::int32_t timeoutMs);

  // Takes the message out of the queue if it is still there.
  void remove(const MessageRef& message);

  // Closes the queue for good: waiting takers wake with kQueueClosed and the queued messages are
  // dropped.
  void close();

  std::int32_t count() const;
  State state() const;
  // Takers waiting right now; for diagnostics and tests.
  std::int32_t waiting() const;

 private:
  MessageRef takeFirstLocked() REQUIRES(mutex_);
  int putLocked(const MessageRef& message, std::uint32_t priority, bool front) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  platform::CondVar cond_;  // a message came, or the queue closed
  State state_ GUARDED_BY(mutex_) = kEmpty;
  std::map<std::uint32_t, std::deque<MessageRef>> lists_ GUARDED_BY(mutex_);
  std::int32_t count_ GUARDED_BY(mutex_) = 0;
  std::int32_t waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace broker

#endif  // BROKER_CORE_PRIORITY_MESSAGE_QUEUE_H_
