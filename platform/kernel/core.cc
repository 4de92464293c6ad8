// Bug check, interrupt level and pool memory.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/base/sanitizers.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/lookaside.h"
#include "platform/kernel/pool.h"

#if defined(MV_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define MV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define MV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define MV_POISON(address, size) ((void)(address), (void)(size))
#define MV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace platform {
namespace kernel {

// ---- Bug check --------------------------------------------------------------------------------------

KernelBugCheck::KernelBugCheck(uint32_t c, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4)
    : code(c), parameters{p1, p2, p3, p4} {
  std::snprintf(text_, sizeof(text_), "bug check 0x%X (0x%zX, 0x%zX, 0x%zX, 0x%zX)", code,
                static_cast<size_t>(p1), static_cast<size_t>(p2), static_cast<size_t>(p3),
                static_cast<size_t>(p4));
}

namespace {
std::atomic<BugCheckHandler> g_bug_check_handler{&AbortingBugCheckHandler};
}  // namespace

void AbortingBugCheckHandler(const KernelBugCheck& stop) {
  std::fprintf(stderr, "*** STOP: %s\n", stop.what());
  std::fflush(stderr);
  std::abort();
}

void ThrowingBugCheckHandler(const KernelBugCheck& stop) { throw stop; }

BugCheckHandler SetBugCheckHandler(BugCheckHandler handler) {
  if (handler == nullptr) handler = &AbortingBugCheckHandler;
  return g_bug_check_handler.exchange(handler);
}

void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
  KernelBugCheck stop(code, p1, p2, p3, p4);
  g_bug_check_handler.load()(stop);
  // A handler that returns leaves the system in a state nobody may continue from.
  AbortingBugCheckHandler(stop);
}

// ---- Interrupt level -----------------------------------------------------------------------------

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
  if (new_irql < t_irql) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationBadIrqlChange, t_irql, new_irql, 0);
  }
  *old_irql = t_irql;
  t_irql = new_irql;
}

void KeLowerIrql(KIRQL irql) {
  if (irql > t_irql) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, kViolationBadIrqlChange, t_irql, irql, 0);
  }
  t_irql = irql;
}

void CheckPassiveLevel(uintptr_t site, uintptr_t p3, uintptr_t p4) {
  KIRQL irql = t_irql;
  if (irql > PASSIVE_LEVEL) KeBugCheckEx(FILE_SYSTEM, site, irql, p3, p4);
}

void CheckIrqlAtMost(KIRQL limit, uintptr_t what) {
  KIRQL irql = t_irql;
  if (irql > limit) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, what, irql, limit, 0);
}

// ---- Pool ------------------------------------------------------------------------------------------

namespace {

// Every block starts with this header; the caller's memory follows it, aligned for any object.
struct alignas(alignof(std::max_align_t)) PoolHeader {
  uint32_t magic;
  uint32_t tag;
  uint32_t type;
  uint32_t reserved;
  size_t bytes;
  PoolHeader* kept_next;  // while kept by a lookaside list: the next one kept
};
constexpr uint32_t kLiveMagic = 0x4C6F6F50;  // "PooL"
constexpr uint32_t kFreedMagic = 0x65657246;
constexpr uint32_t kKeptMagic = 0x7470654B;  // "Kept": freed to a lookaside list

struct Injection {
  std::mutex mutex;
  bool active = false;
  uint64_t successes_left = 0;
  bool persistent = false;
  uint32_t tag = 0;
  bool exhausted = false;
};
Injection g_injection;
std::atomic<bool> g_injection_active{false};
std::atomic<uint64_t> g_injected_failures{0};
std::atomic<int64_t> g_outstanding{0};

bool ShouldFail(uint32_t tag) {
  if (!g_injection_active.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_injection.mutex);
  if (!g_injection.active) return false;
  if (g_injection.tag != 0 && g_injection.tag != tag) return false;
  if (g_injection.exhausted) return true;  // persistent
  if (g_injection.successes_left > 0) {
    --g_injection.successes_left;
    return false;
  }
  if (g_injection.persistent) {
    g_injection.exhausted = true;
  } else {
    g_injection.active = false;
    g_injection_active.store(false, std::memory_order_release);
  }
  return true;
}

void CheckPoolLevel(POOL_TYPE type, uintptr_t what, size_t bytes) {
  KIRQL irql = KeGetCurrentIrql();
  KIRQL limit = type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL;
  if (irql > limit) KeBugCheckEx(BAD_POOL_CALLER, what, irql, static_cast<uintptr_t>(type), bytes);
}

// Makes `header` a live block of `bytes` under `tag` and returns the caller's memory.
void* StampLive(PoolHeader* header, POOL_TYPE type, size_t bytes, uint32_t tag) {
  header->magic = kLiveMagic;
  header->tag = tag;
  header->type = static_cast<uint32_t>(type);
  header->reserved = 0;
  header->bytes = bytes;
  header->kept_next = nullptr;
  g_outstanding.fetch_add(1);
  return header + 1;
}

// The level check and the failure seam of every allocation; false: fail it.
bool AdmitAllocation(POOL_TYPE type, size_t bytes, uint32_t tag) {
  CheckPoolLevel(type, 0x08, bytes);
  if (ShouldFail(tag)) {
    g_injected_failures.fetch_add(1);
    return false;
  }
  return true;
}

void* NewPoolBlock(POOL_TYPE type, size_t bytes, uint32_t tag) {
  if (bytes > SIZE_MAX - sizeof(PoolHeader)) return nullptr;
  void* raw = std::malloc(sizeof(PoolHeader) + bytes);
  if (raw == nullptr) return nullptr;
  return StampLive(static_cast<PoolHeader*>(raw), type, bytes, tag);
}

// The header of a block being freed, after the checks of every free.
PoolHeader* CheckedHeader(void* block, uint32_t tag) {
  auto* header = static_cast<PoolHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x07, header->magic, reinterpret_cast<uintptr_t>(block), 0);
  }
  if (tag != 0 && header->tag != tag) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<uintptr_t>(block), header->tag, tag);
  }
  CheckPoolLevel(static_cast<POOL_TYPE>(header->type), 0x09, header->bytes);
  return header;
}

}  // namespace

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, uint32_t tag) {
  if (bytes == 0) bytes = 1;
  if (!AdmitAllocation(type, bytes, tag)) return nullptr;
  return NewPoolBlock(type, bytes, tag);
}

void ExFreePoolWithTag(void* block, uint32_t tag) {
  if (block == nullptr) return;
  PoolHeader* header = CheckedHeader(block, tag);
  header->magic = kFreedMagic;
  g_outstanding.fetch_sub(1);
  std::free(header);
}

void ExFreePool(void* block) { ExFreePoolWithTag(block, 0); }

void InjectPoolFailure(uint64_t successes_first, bool persistent, uint32_t tag) {
  std::lock_guard<std::mutex> lock(g_injection.mutex);
  g_injection.active = true;
  g_injection.successes_left = successes_first;
  g_injection.persistent = persistent;
  g_injection.tag = tag;
  g_injection.exhausted = false;
  g_injected_failures.store(0);
  g_injection_active.store(true, std::memory_order_release);
}

void ClearPoolFailure() {
  std::lock_guard<std::mutex> lock(g_injection.mutex);
  g_injection.active = false;
  g_injection.exhausted = false;
  g_injection_active.store(false, std::memory_order_release);
  g_injected_failures.store(0);
}

uint64_t InjectedPoolFailures() { return g_injected_failures.load(); }

int64_t PoolOutstandingBlocks() { return g_outstanding.load(); }

// ---- Lookaside lists ------------------------------------------------------------------------------

PagedLookasideList::PagedLookasideList(size_t block_bytes, uint32_t tag, size_t max_depth)
    : block_bytes_(block_bytes == 0 ? 1 : block_bytes), tag_(tag), max_depth_(max_depth) {}

PagedLookasideList::~PagedLookasideList() { Trim(); }

void* PagedLookasideList::Allocate() {
  if (!AdmitAllocation(PagedPool, block_bytes_, tag_)) return nullptr;
  PoolHeader* header = nullptr;
  {
    MutexLock hold(&mutex_);
    header = static_cast<PoolHeader*>(kept_);
    if (header != nullptr) {
      kept_ = header->kept_next;
      --depth_;
    }
  }
  if (header == nullptr) return NewPoolBlock(PagedPool, block_bytes_, tag_);
  MV_UNPOISON(header + 1, block_bytes_);
  return StampLive(header, PagedPool, block_bytes_, tag_);
}

void PagedLookasideList::Free(void* block) {
  if (block == nullptr) return;
  PoolHeader* header = CheckedHeader(block, tag_);
  if (header->bytes != block_bytes_) {
    ExFreePoolWithTag(block, tag_);
    return;
  }
  {
    MutexLock hold(&mutex_);
    if (depth_ < max_depth_) {
      header->magic = kKeptMagic;
      g_outstanding.fetch_sub(1);
      // Poisoned before another thread can take it from the list (and unpoison it).
      MV_POISON(header + 1, block_bytes_);
      header->kept_next = static_cast<PoolHeader*>(kept_);
      kept_ = header;
      ++depth_;
      return;
    }
  }
  ExFreePoolWithTag(block, tag_);
}

void PagedLookasideList::Trim() {
  PoolHeader* header = nullptr;
  {
    MutexLock hold(&mutex_);
    header = static_cast<PoolHeader*>(kept_);
    kept_ = nullptr;
    depth_ = 0;
  }
  while (header != nullptr) {
    PoolHeader* next = header->kept_next;
    MV_UNPOISON(header + 1, block_bytes_);
    header->magic = kFreedMagic;
    std::free(header);
    header = next;
  }
}

size_t PagedLookasideList::Depth() {
  MutexLock hold(&mutex_);
  return depth_;
}

// ---- Numbers -----------------------------------------------------------------------------------------

bool decimalToU32(std::string_view text, uint32_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string u32ToDecimal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(value));
  return text;
}

}  // namespace kernel
}  // namespace platform
