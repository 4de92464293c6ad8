// Kernel support: pool memory with tags, the level rules of paged and non-paged pool, and the test
// seam that makes a coming allocation fail.
#ifndef PLATFORM_KERNEL_POOL_H_
#define PLATFORM_KERNEL_POOL_H_

#include <cstddef>
#include <cstdint>

#include "platform/base/coding.h"
#include "platform/kernel/levels.h"

namespace platform {
namespace kernel {

// ---- Pool memory --------------------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// A pool tag from its four characters as they appear in memory: PoolTag("Ddk ").
constexpr uint32_t PoolTag(const char (&text)[5]) { return FourCharCode(text); }

// Objects that hold locks, events, resources or work items, or that the timer routine touches.
inline constexpr uint32_t kDriverPoolTag = PoolTag("Ddk ");

// Allocates `bytes` from `type` under `tag`; a request for 0 bytes gets 1 byte. The memory is
// aligned for any object and not cleared. Returns nullptr when memory runs out or when a test
// made this allocation fail. Paged pool above APC_LEVEL is a bug check (BAD_POOL_CALLER), non-paged
// pool above DISPATCH_LEVEL too. Thread-safe.
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, uint32_t tag);

// Frees a block from ExAllocatePoolWithTag; nullptr is ignored. A tag that differs from the one
// the block was allocated with is a bug check (BAD_POOL_CALLER), as is freeing paged pool above
// APC_LEVEL. Thread-safe.
void ExFreePoolWithTag(void* block, uint32_t tag);
void ExFreePool(void* block);

// Test seam: makes a coming allocation fail. The allocation that follows `successes_first` more
// successful ones fails; with `persistent`, every allocation after it fails too. `tag` 0 counts
// allocations of any tag, another value only those of that tag. Replaces an earlier injection.
void InjectPoolFailure(uint64_t successes_first, bool persistent = false, uint32_t tag = 0);
// Ends any injection.
void ClearPoolFailure();
// How many allocations an injection has failed since it was set.
uint64_t InjectedPoolFailures();
// Blocks allocated and not yet freed, over all tags; tests compare it before and after.
int64_t PoolOutstandingBlocks();

// Fails the allocation after `successes_first` successful ones for its lifetime.
class ScopedPoolFailure {
 public:
  explicit ScopedPoolFailure(uint64_t successes_first, bool persistent = false, uint32_t tag = 0) {
    InjectPoolFailure(successes_first, persistent, tag);
  }
  ~ScopedPoolFailure() { ClearPoolFailure(); }
  ScopedPoolFailure(const ScopedPoolFailure&) = delete;
  ScopedPoolFailure& operator=(const ScopedPoolFailure&) = delete;

  // True once the injected failure happened.
  bool triggered() const { return InjectedPoolFailures() != 0; }
};

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_POOL_H_
