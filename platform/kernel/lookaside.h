// Kernel support: lookaside lists of paged pool, blocks of one size and tag that a caller frees
// and allocates again and again (the chunks of a large policy that is reloaded).
//
// A block freed to a list is kept, up to the list's depth, and the next allocation takes it back
// instead of asking the pool: memory the process already has mapped, so reloading a large policy
// costs no fresh pages. A kept block counts as freed for PoolOutstandingBlocks, an allocation from
// the list is an allocation for the failure seam (InjectPoolFailure), and under AddressSanitizer a
// kept block is poisoned, so a use after the free is still reported.
#ifndef PLATFORM_KERNEL_LOOKASIDE_H_
#define PLATFORM_KERNEL_LOOKASIDE_H_

#include <cstddef>
#include <cstdint>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/kernel/pool.h"

namespace platform {
namespace kernel {

// Thread-safe. Not copyable. Nothing here may run above APC_LEVEL (paged pool).
class PagedLookasideList {
 public:
  // Blocks of `block_bytes` (at least 1) under `tag`; at most `max_depth` are kept.
  PagedLookasideList(size_t block_bytes, uint32_t tag, size_t max_depth);
  // Gives the kept blocks back to the pool. REQUIRES: nobody uses the list any more.
  ~PagedLookasideList();
  PagedLookasideList(const PagedLookasideList&) = delete;
  PagedLookasideList& operator=(const PagedLookasideList&) = delete;

  // As ExAllocatePoolWithTag(PagedPool, block_bytes(), tag()), taking a kept block when there is
  // one. Not cleared. nullptr when memory runs out or when a test made this allocation fail.
  void* Allocate();
  // Frees a block of this list's size and tag (from Allocate or from ExAllocatePoolWithTag): kept
  // while fewer than max_depth are, otherwise given back to the pool. A block of another size is
  // simply given back; one of another tag, or not live, is a bug check as in ExFreePoolWithTag.
  // nullptr is ignored.
  void Free(void* block);
  // Gives every kept block back to the pool.
  void Trim();

  size_t block_bytes() const { return block_bytes_; }
  uint32_t tag() const { return tag_; }
  size_t max_depth() const { return max_depth_; }
  // Blocks kept now.
  size_t Depth();

 private:
  const size_t block_bytes_;
  const uint32_t tag_;
  const size_t max_depth_;
  Mutex mutex_;
  void* kept_ GUARDED_BY(mutex_) = nullptr;  // newest first, linked through their pool headers
  size_t depth_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_LOOKASIDE_H_
