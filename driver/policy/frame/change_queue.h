// The clients' change queues: one ClientQueue per open handle that asked for changes, each a FIFO
// of stamped copies of PolicyChangeLists with its own sequence numbers, and the WAIT_CHANGE
// requests pended until a list arrives.
//
// Locking: `clientsMutex` (a fast mutex) guards the client list and is held across "is anything
// queued for this handle? else pend" (WAIT_CHANGE) and across "queue copies, then take the
// waiters" (queueChange), so a waiter can never go to sleep with a list already queued for it.
// Each queue's FIFO has its own fast mutex (taken inside clientsMutex, or alone by GET_CHANGES);
// the pending list has a spin lock, also taken by the cancel routine at DISPATCH_LEVEL. Requests
// are completed after every lock is released.
#ifndef DRIVER_POLICY_FRAME_CHANGE_QUEUE_H_
#define DRIVER_POLICY_FRAME_CHANGE_QUEUE_H_

#include <cstddef>
#include <cstdint>

#include "driver/policy/store/policy_change_list.h"
#include "driver/policy/store/policy_store.h"
#include "platform/kernel/kernel.h"

namespace policy {

// A client whose queue holds this many lists (or this many bytes) gets no more copies until it
// drains some; each list it misses still takes a sequence number, and the queue's lost-lists mark
// (kLostListsMarkSize in policy_ioctl.h) moves behind the newest list and takes the missed number,
// so the client is woken and learns of the loss even when nothing is queued after it. The mark
// lives in the ClientQueue itself: it needs no memory and is beyond the cap by at most one.
inline constexpr size_t kMaxQueuedLists = 256;
inline constexpr size_t kMaxQueuedBytes = 1u << 20;

struct QueuedChangeList {
  platform::kernel::LIST_ENTRY link;
  uint32_t length;
  uint8_t* bytes;  // paged pool, `length` bytes, the sequence number stamped in
};

struct ClientQueue {
  const void* key;  // the handle's file object
  uint32_t nextSequence;
  platform::kernel::LIST_ENTRY fifo;
  platform::kernel::FAST_MUTEX fifoMutex;
  platform::kernel::LIST_ENTRY link;
  size_t queuedLists;  // lists in the FIFO, the mark not counted
  size_t queuedBytes;
  uint32_t lostLists;  // copies skipped (full queue or no memory), for tests and diagnostics
  // The lost-lists mark: in the FIFO (markQueued) from the first skipped copy until the client
  // takes it; markBytes holds its 6 bytes.
  QueuedChangeList mark;
  uint8_t markBytes[6];
  bool markQueued;
};

class ChangeQueue : public PolicyChangeSink {
 public:
  ChangeQueue();
  // Frees every client queue. REQUIRES: no request is pending (every handle was cleaned up).
  ~ChangeQueue() override;
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // PolicyChangeSink.
  bool hasClientQueues() override;
  void queueChangeList(const PolicyChangeList& list, const void* originator) override;

  // Queues a copy of the encoded list (`length` bytes) to every client but the originator's, then
  // completes the waiting WAIT_CHANGE requests of the clients that got one.
  void queueChange(const uint8_t* list, size_t length, const void* originator);

  // WAIT_CHANGE for `irp` (output at least 4 bytes, checked by the caller). Creates the caller's
  // queue when it has none. Completes the request at once when a list is queued for it, else
  // pends it. Returns the status the dispatch routine returns (STATUS_PENDING when pended).
  platform::kernel::NTSTATUS waitChange(platform::kernel::IRP* irp, uint8_t* output);

  // GET_CHANGES' look-up: the byte length of the caller's first list, 0 when none (or no queue).
  // With `take` and a first list of at most `capacity` bytes, the list is taken off the queue and
  // copied to `out` (*taken = true).
  uint32_t firstList(const void* key, bool take, uint8_t* out, size_t capacity, bool* taken);

  // Cleanup of a handle: completes its pending WAIT_CHANGE requests with STATUS_CANCELLED and
  // removes its queue.
  void cleanup(const void* key);

  // Tests: lists lost by `key`'s queue; whether it has a queue.
  uint32_t lostLists(const void* key);
  bool hasQueue(const void* key);

 private:
  static void cancelRoutine(platform::kernel::DEVICE_OBJECT* device,
                            platform::kernel::IRP* irp);
  // REQUIRES: clientsMutex_ held.
  ClientQueue* findLocked(const void* key);
  // Takes out the pending requests of `key` (or, with `all_but`, of every key but it), clearing
  // their cancel routines; those whose routine already ran are left to it.
  void takePending(const void* key, bool all_but, platform::kernel::LIST_ENTRY* out);
  static void freeQueue(ClientQueue* queue);

  platform::kernel::FAST_MUTEX clientsMutex_;
  platform::kernel::LIST_ENTRY clients_;
  platform::kernel::KSPIN_LOCK pendingLock_;
  platform::kernel::LIST_ENTRY pending_;
};

}  // namespace policy

#endif  // DRIVER_POLICY_FRAME_CHANGE_QUEUE_H_
