// Kernel support for the policy store driver: the small set of NT kernel services the driver's code
// is written against (pool memory, the interrupt level and its bug check, executive resources,
// fast mutexes, spin locks, events, the device's one-second timer, work items), plus the driver's
// own helpers on top of them (registry parameters, device paths, files, buffered files, directory
// listing, wide strings, pointer arrays, decimal numbers).
//
// Everything runs in one ordinary process. The interrupt level is kept per thread: code that the
// real kernel would run at DISPATCH_LEVEL (spin-lock holders, the timer routine) runs here with the
// thread's level raised, so the level checks and the "no paged memory under a spin lock" rule are
// enforced exactly where the real system would stop.
//
// Test seams: the bug check calls a replaceable handler (tests make it throw KernelBugCheck), pool
// allocations can be made to fail on demand, and the timer and work queue run on a replaceable
// clock.
//
// One header per facility; this one includes them all, for the driver's code:
//   status.h      NTSTATUS codes
//   levels.h      bug check and interrupt level
//   pool.h        pool memory
//   lookaside.h   lookaside lists of pool blocks kept for reuse
//   locks.h       critical regions, resources, fast mutexes, spin locks, events
//   timer.h       the one-second timer and work items
//   strings.h     wide strings, pointer arrays, numbers
//   registry.h    registry helpers
//   files.h       file access and device paths
//   io_manager.h  I/O manager and driver hosting
#ifndef PLATFORM_KERNEL_KERNEL_H_
#define PLATFORM_KERNEL_KERNEL_H_

#include "platform/kernel/files.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/levels.h"
#include "platform/kernel/locks.h"
#include "platform/kernel/lookaside.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/timer.h"

#endif  // PLATFORM_KERNEL_KERNEL_H_
