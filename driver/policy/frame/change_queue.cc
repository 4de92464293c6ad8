// The clients' change queues and the WAIT_CHANGE requests that wait on them.
#include "driver/policy/frame/change_queue.h"

#include <cstring>
#include <new>

#include "driver/policy/frame/policy_ioctl.h"
#include "platform/base/coding.h"

namespace policy {

using namespace platform::kernel;

namespace {

constexpr uint32_t kChangeBytesTag = PoolTag("Pchq");

using platform::PutLE16;
using platform::PutLE32;

static_assert(kLostListsMarkSize == kChangeListHeaderSize, "the mark is a list head alone");

IRP* IrpOf(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, IRP, ListEntry); }

// Takes each request off `list` before completing it, since a completed IRP may no longer be
// touched. With 21 in DriverContext[1] the caller receives the length 20 and Information 4; zero
// there means no length to report. The length is written through SystemBuffer, so the pended
// control has to be a buffered one.
void CompleteAll(LIST_ENTRY* list, NTSTATUS status) {
  while (!IsListEmpty(list)) {
    IRP* irp = IrpOf(RemoveHeadList(list));
    irp->IoStatus.Status = status;
    // A completion that carries a length has it in DriverContext[1] (1 + length).
    uintptr_t carried = reinterpret_cast<uintptr_t>(irp->DriverContext[1]);
    if (status == STATUS_SUCCESS && carried != 0) {
      PutLE32(static_cast<uint8_t*>(irp->SystemBuffer), static_cast<uint32_t>(carried - 1));
      irp->IoStatus.Information = 4;
    } else {
      irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// The first list's length; REQUIRES: the queue's FIFO mutex held.
uint32_t FirstLengthLocked(ClientQueue* q) {
  if (IsListEmpty(&q->fifo)) return 0;
  return CONTAINING_RECORD(q->fifo.Flink, QueuedChangeList, link)->length;
}

uint32_t FirstLength(ClientQueue* q) {
  ExAcquireFastMutex(&q->fifoMutex);
  uint32_t n = FirstLengthLocked(q);
  ExReleaseFastMutex(&q->fifoMutex);
  return n;
}

}  // namespace

ChangeQueue::ChangeQueue() {
  ExInitializeFastMutex(&clientsMutex_);
  InitializeListHead(&clients_);
  KeInitializeSpinLock(&pendingLock_);
  InitializeListHead(&pending_);
}

ChangeQueue::~ChangeQueue() {
  while (!IsListEmpty(&clients_)) {
    freeQueue(CONTAINING_RECORD(RemoveHeadList(&clients_), ClientQueue, link));
  }
}

// The queue must already be off the client list, or still on it only because the whole object is
// being destroyed, since no lock is taken here. The mark may sit among the lists but was never
// allocated on its own, so it must not reach the pool calls.
void ChangeQueue::freeQueue(ClientQueue* queue) {
  while (!IsListEmpty(&queue->fifo)) {
    auto* item = CONTAINING_RECORD(RemoveHeadList(&queue->fifo), QueuedChangeList, link);
    if (item == &queue->mark) continue;  // part of the queue itself
    ExFreePoolWithTag(item->bytes, kChangeBytesTag);
    ExFreePoolWithTag(item, kDriverPoolTag);
  }
  queue->~ClientQueue();
  ExFreePoolWithTag(queue, kDriverPoolTag);
}

ClientQueue* ChangeQueue::findLocked(const void* key) {
  for (LIST_ENTRY* e = clients_.Flink; e != &clients_; e = e->Flink) {
    ClientQueue* q = CONTAINING_RECORD(e, ClientQueue, link);
    if (q->key == key) return q;
  }
  return nullptr;
}

bool ChangeQueue::hasClientQueues() {
  ExAcquireFastMutex(&clientsMutex_);
  bool any = !IsListEmpty(&clients_);
  ExReleaseFastMutex(&clientsMutex_);
  return any;
}

void ChangeQueue::queueChangeList(const PolicyChangeList& list, const void* originator) {
  queueChange(list.data(), list.size(), originator);
}

// Moves matching requests to `out`, where they belong to the caller, who completes them once the
// locks are released. The spin lock keeps cancelRoutine from unlinking an entry during the walk.
void ChangeQueue::takePending(const void* key, bool all_but, LIST_ENTRY* out) {
  KIRQL irql;
  KeAcquireSpinLock(&pendingLock_, &irql);
  for (LIST_ENTRY* e = pending_.Flink; e != &pending_;) {
    IRP* irp = IrpOf(e);
    // Step on first: moving the entry to `out` overwrites its links.
    e = e->Flink;
    bool match = all_but ? irp->Stack.FileObject != key : irp->Stack.FileObject == key;
    if (!match) continue;
    // Whoever clears the routine completes the request; a cancel already under way keeps it.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
    RemoveEntryList(&irp->ListEntry);
    InsertTailList(out, &irp->ListEntry);
  }
  KeReleaseSpinLock(&pendingLock_, irql);
}

void ChangeQueue::queueChange(const uint8_t* list, size_t length, const void* originator) {
  // The sequence number is stamped over the first 4 bytes, and QueuedChangeList holds the length
  // in 32 bits.
  if (length < 4 || length > UINT32_MAX) return;
  LIST_ENTRY wake;
  InitializeListHead(&wake);
  ExAcquireFastMutex(&clientsMutex_);
  bool anyone = false;
  for (LIST_ENTRY* e = clients_.Flink; e != &clients_; e = e->Flink) {
    ClientQueue* q = CONTAINING_RECORD(e, ClientQueue, link);
    if (q->key == originator) continue;
    anyone = true;
    ExAcquireFastMutex(&q->fifoMutex);
    // The number is used up even when the copy is skipped. With lists 1 to 256 queued, 257 and 258
    // are lost and the mark ends up stamped 258 behind list 256. Once the client takes one list,
    // 259 fits again and goes behind the mark, so the client reads 256, the mark 258, then 259.
    uint32_t sequence = q->nextSequence++;
    bool full = q->queuedLists >= kMaxQueuedLists || q->queuedBytes + length > kMaxQueuedBytes;
    QueuedChangeList* item = nullptr;
    if (!full) {
      item = static_cast<QueuedChangeList*>(
          ExAllocatePoolWithTag(NonPagedPool, sizeof(QueuedChangeList), kDriverPoolTag));
      if (item != nullptr) {
        item->bytes = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, length, kChangeBytesTag));
        if (item->bytes == nullptr) {
          ExFreePoolWithTag(item, kDriverPoolTag);
          item = nullptr;
        }
      }
    }
    if (item == nullptr) {
      // The copy is skipped; its sequence number stays used, and the mark moves behind every list
      // queued so far with that number, so the waiter is woken and sees the loss.
      q->lostLists++;
      if (q->markQueued) RemoveEntryList(&q->mark.link);
      PutLE32(q->markBytes, sequence);
      InsertTailList(&q->fifo, &q->mark.link);
      q->markQueued = true;
    } else {
      // The stamp goes into this client's copy only; the caller's list stays as it was, as each
      // queue has its own numbering.
      std::memcpy(item->bytes, list, length);
      PutLE32(item->bytes, sequence);
      item->length = static_cast<uint32_t>(length);
      InsertTailList(&q->fifo, &item->link);
      q->queuedLists++;
      q->queuedBytes += length;
    }
    ExReleaseFastMutex(&q->fifoMutex);
  }
  if (anyone) {
    takePending(originator, true, &wake);
    // The lengths are looked up while clientsMutex_ still keeps the queues alive; CompleteAll runs
    // after its release and sees only the requests. The length is that of the oldest queued list,
    // which is the one GET_CHANGES returns next.
    for (LIST_ENTRY* e = wake.Flink; e != &wake; e = e->Flink) {
      IRP* irp = IrpOf(e);
      ClientQueue* q = findLocked(irp->Stack.FileObject);
      uint32_t n = q != nullptr ? FirstLength(q) : 0;
      irp->DriverContext[1] = reinterpret_cast<void*>(n != 0 ? uintptr_t{n} + 1 : 0);
    }
  }
  ExReleaseFastMutex(&clientsMutex_);
  CompleteAll(&wake, STATUS_SUCCESS);
}

// Completes the request itself on every path that does not leave it pending, so the dispatcher
// must not complete it again. The first wait on a handle creates its queue, and changes made
// before that are not queued for it.
NTSTATUS ChangeQueue::waitChange(IRP* irp, uint8_t* output) {
  const void* key = irp->Stack.FileObject;
  ExAcquireFastMutex(&clientsMutex_);
  ClientQueue* q = findLocked(key);
  if (q == nullptr) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ClientQueue), kDriverPoolTag);
    if (memory == nullptr) {
      ExReleaseFastMutex(&clientsMutex_);
      irp->IoStatus = {STATUS_INSUFFICIENT_RESOURCES, 0};
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    q = new (memory) ClientQueue;
    q->key = key;
    q->nextSequence = 1;
    InitializeListHead(&q->fifo);
    ExInitializeFastMutex(&q->fifoMutex);
    q->queuedLists = 0;
    q->queuedBytes = 0;
    q->lostLists = 0;
    PutLE32(q->markBytes, 0);
    PutLE16(q->markBytes + 4, 0);  // no entries: the mark
    q->mark.bytes = q->markBytes;
    q->mark.length = kLostListsMarkSize;
    q->markQueued = false;
    InsertTailList(&clients_, &q->link);
  }
  uint32_t n = FirstLength(q);
  if (n != 0) {
    ExReleaseFastMutex(&clientsMutex_);
    PutLE32(output, n);
    irp->IoStatus = {STATUS_SUCCESS, 4};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  // Still under clientsMutex: queueChange cannot slip a list in between the check and the pend.
  IoMarkIrpPending(irp);
  irp->DriverContext[0] = this;
  irp->DriverContext[1] = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&pendingLock_, &irql);
  InsertTailList(&pending_, &irp->ListEntry);
  IoSetCancelRoutine(irp, &ChangeQueue::cancelRoutine);
  // A cancel that came before the routine was set would find nothing to call, so the flag is
  // checked again. If the exchange returns the routine, this thread owns the request and completes
  // it below; if it returns null, cancelRoutine is already running and waits for pendingLock_ to
  // unlink the request.
  bool cancelled_now = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
  if (cancelled_now) RemoveEntryList(&irp->ListEntry);
  KeReleaseSpinLock(&pendingLock_, irql);
  ExReleaseFastMutex(&clientsMutex_);
  if (cancelled_now) {
    irp->IoStatus = {STATUS_CANCELLED, 0};
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // Also returned after an immediate cancel, because the request has been marked pending.
  return STATUS_PENDING;
}

// Entered with the system cancel spin lock held, which must be released at CancelIrql before the
// completion. takePending leaves such a request on the list, so the unlinking happens here.
void ChangeQueue::cancelRoutine(DEVICE_OBJECT*, IRP* irp) {
  auto* self = static_cast<ChangeQueue*>(irp->DriverContext[0]);
  KIRQL irql;
  KeAcquireSpinLock(&self->pendingLock_, &irql);
  RemoveEntryList(&irp->ListEntry);
  KeReleaseSpinLock(&self->pendingLock_, irql);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus = {STATUS_CANCELLED, 0};
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Returns the first list's length whether or not it was taken. With a 40-byte list and a capacity
// of 32 it returns 40, leaves `*taken` false and keeps the list queued, so the caller can retry
// with a larger buffer. `out` may be null when `take` is false.
uint32_t ChangeQueue::firstList(const void* key, bool take, uint8_t* out, size_t capacity,
                                bool* taken) {
  *taken = false;
  ExAcquireFastMutex(&clientsMutex_);
  ClientQueue* q = findLocked(key);
  if (q == nullptr) {
    ExReleaseFastMutex(&clientsMutex_);
    return 0;
  }
  QueuedChangeList* item = nullptr;
  ExAcquireFastMutex(&q->fifoMutex);
  uint32_t n = FirstLengthLocked(q);
  if (take && n != 0 && n <= capacity) {
    item = CONTAINING_RECORD(RemoveHeadList(&q->fifo), QueuedChangeList, link);
    if (item == &q->mark) {
      // Copied while the FIFO mutex is held: the mark belongs to the queue and may be re-stamped.
      std::memcpy(out, q->markBytes, kLostListsMarkSize);
      q->markQueued = false;
      item = nullptr;
      *taken = true;
    } else {
      q->queuedLists--;
      q->queuedBytes -= item->length;
    }
  }
  ExReleaseFastMutex(&q->fifoMutex);
  ExReleaseFastMutex(&clientsMutex_);
  // Once unlinked, the item belongs to this call alone, so it is copied and freed without a lock.
  if (item != nullptr) {
    std::memcpy(out, item->bytes, item->length);
    ExFreePoolWithTag(item->bytes, kChangeBytesTag);
    ExFreePoolWithTag(item, kDriverPoolTag);
    *taken = true;
  }
  return n;
}

// Unlinking under clientsMutex_ makes the later free sound: the other methods find and use a queue
// only while holding that mutex, so none can still be inside it. The waiters are taken under the
// same hold, so queueChange cannot pick them up in between.
void ChangeQueue::cleanup(const void* key) {
  LIST_ENTRY cancelled;
  InitializeListHead(&cancelled);
  ExAcquireFastMutex(&clientsMutex_);
  takePending(key, false, &cancelled);
  ClientQueue* q = findLocked(key);
  if (q != nullptr) RemoveEntryList(&q->link);
  ExReleaseFastMutex(&clientsMutex_);
  if (q != nullptr) freeQueue(q);
  CompleteAll(&cancelled, STATUS_CANCELLED);
}

uint32_t ChangeQueue::lostLists(const void* key) {
  ExAcquireFastMutex(&clientsMutex_);
  ClientQueue* q = findLocked(key);
  uint32_t n = q != nullptr ? q->lostLists : 0;
  ExReleaseFastMutex(&clientsMutex_);
  return n;
}

bool ChangeQueue::hasQueue(const void* key) {
  ExAcquireFastMutex(&clientsMutex_);
  bool found = findLocked(key) != nullptr;
  ExReleaseFastMutex(&clientsMutex_);
  return found;
}

}  // namespace policy
