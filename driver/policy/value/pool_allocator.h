// Standard-library containers over the kernel's paged pool. An exhausted pool throws
// std::bad_alloc inside the model; every public operation of the model catches it and reports the
// failure as its result, so out-of-memory never leaves the library as an exception.
#ifndef DRIVER_POLICY_VALUE_POOL_ALLOCATOR_H_
#define DRIVER_POLICY_VALUE_POOL_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/kernel/kernel.h"

namespace policy {

// Pool tags of the object model (each kind of memory has its own).
inline constexpr uint32_t kOidTag = platform::kernel::PoolTag("Poid");
inline constexpr uint32_t kBytesTag = platform::kernel::PoolTag("Pbyt");
inline constexpr uint32_t kChoiceTag = platform::kernel::PoolTag("Pchl");
inline constexpr uint32_t kTableTag = platform::kernel::PoolTag("Ptbl");
inline constexpr uint32_t kRecordTag = platform::kernel::PoolTag("Prec");

template <typename T, uint32_t Tag>
struct PoolAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = PoolAllocator<U, Tag>;
  };

  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U, Tag>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = platform::kernel::ExAllocatePoolWithTag(platform::kernel::PagedPool, n * sizeof(T), Tag);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { platform::kernel::ExFreePoolWithTag(p, Tag); }

  template <typename U>
  bool operator==(const PoolAllocator<U, Tag>&) const noexcept {
    return true;
  }
};

template <typename T, uint32_t Tag>
using PoolVector = std::vector<T, PoolAllocator<T, Tag>>;

}  // namespace policy

#endif  // DRIVER_POLICY_VALUE_POOL_ALLOCATOR_H_
