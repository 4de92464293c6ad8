// Kernel support: the bug check (the system's stop, made catchable for tests) and the per-thread
// interrupt level. Everything runs in one ordinary process; code that the real kernel would run
// at DISPATCH_LEVEL (spin-lock holders, the timer routine) runs here with the thread's level
// raised, so the level checks stop exactly where the real system would.
#ifndef PLATFORM_KERNEL_LEVELS_H_
#define PLATFORM_KERNEL_LEVELS_H_

#include <cstdint>
#include <exception>

namespace platform {
namespace kernel {

// ---- Bug check ----------------------------------------------------------------------------------
inline constexpr uint32_t IRQL_NOT_LESS_OR_EQUAL = 0x0A;
inline constexpr uint32_t FILE_SYSTEM = 0x22;
inline constexpr uint32_t BAD_POOL_CALLER = 0xC2;
inline constexpr uint32_t DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
inline constexpr uint32_t RESOURCE_NOT_OWNED = 0xE3;

// First parameters of DRIVER_VERIFIER_DETECTED_VIOLATION raised by this layer.
inline constexpr uintptr_t kViolationResourceOutsideCriticalRegion = 0x1001;
inline constexpr uintptr_t kViolationResourceSharedToExclusive = 0x1002;
inline constexpr uintptr_t kViolationFastMutexRecursion = 0x1003;
inline constexpr uintptr_t kViolationSpinLockRecursion = 0x1004;
inline constexpr uintptr_t kViolationBadIrqlChange = 0x1005;
inline constexpr uintptr_t kViolationCriticalRegionUnderflow = 0x1006;
inline constexpr uintptr_t kViolationObjectStillInUse = 0x1007;

// The sites that check for PASSIVE_LEVEL before their work (first parameter of FILE_SYSTEM).
inline constexpr uintptr_t kSiteRecordBufferGrowth = 0xF5B000FA;
inline constexpr uintptr_t kSiteRecordDecoder = 0xF5B001EE;
inline constexpr uintptr_t kSiteRecordEncoder = 0xF5B0021E;
inline constexpr uintptr_t kSiteDeviceControl = 0xF5B10059;
inline constexpr uintptr_t kSiteStoreGet = 0xF5B203A9;
inline constexpr uintptr_t kSiteStoreSetOne = 0xF5B2041A;
inline constexpr uintptr_t kSiteStoreSetMany = 0xF5B20456;

// What a bug check carries. Thrown by ThrowingBugCheckHandler so that tests can catch a stop.
class KernelBugCheck : public std::exception {
 public:
  KernelBugCheck(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4);
  const char* what() const noexcept override { return text_; }

  uint32_t code;
  uintptr_t parameters[4];

 private:
  char text_[96];
};

// Called by KeBugCheckEx. Must not return (if it does, the process aborts).
using BugCheckHandler = void (*)(const KernelBugCheck& stop);

// The default handler: writes the stop code and parameters to stderr and aborts the process.
[[noreturn]] void AbortingBugCheckHandler(const KernelBugCheck& stop);

// Throws `stop`. Tests install it (see ScopedBugCheckThrows) and expect KernelBugCheck.
[[noreturn]] void ThrowingBugCheckHandler(const KernelBugCheck& stop);

// Replaces the process-wide handler; returns the previous one. Thread-safe.
BugCheckHandler SetBugCheckHandler(BugCheckHandler handler);

// Stops the system: calls the installed handler, which never returns.
[[noreturn]] void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                               uintptr_t p4);

// Makes bug checks throw KernelBugCheck for its lifetime. A stop that unwinds a thread other than
// the test's own still ends the process (the exception leaves that thread's function).
class ScopedBugCheckThrows {
 public:
  ScopedBugCheckThrows() : previous_(SetBugCheckHandler(&ThrowingBugCheckHandler)) {}
  ~ScopedBugCheckThrows() { SetBugCheckHandler(previous_); }
  ScopedBugCheckThrows(const ScopedBugCheckThrows&) = delete;
  ScopedBugCheckThrows& operator=(const ScopedBugCheckThrows&) = delete;

 private:
  BugCheckHandler previous_;
};

// ---- Interrupt level ----------------------------------------------------------------------------
using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

// The calling thread's level (PASSIVE_LEVEL in every new thread).
KIRQL KeGetCurrentIrql();

// Raises the calling thread's level to `new_irql` and stores the old level. Raising to a lower
// level is a bug check.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);

// Lowers the calling thread's level back to `irql`. Lowering to a higher level is a bug check.
void KeLowerIrql(KIRQL irql);

// The level check of the driver's entry points: above PASSIVE_LEVEL the system stops with
// FILE_SYSTEM (0x22); parameters: `site`, the current level, `p3`, `p4`.
void CheckPassiveLevel(uintptr_t site, uintptr_t p3 = 0, uintptr_t p4 = 0);

// The check of the kernel's own services: above `limit` the system stops with
// IRQL_NOT_LESS_OR_EQUAL; parameters: `what`, the current level, `limit`, 0.
void CheckIrqlAtMost(KIRQL limit, uintptr_t what);

}  // namespace kernel
}  // namespace platform

#endif  // PLATFORM_KERNEL_LEVELS_H_
