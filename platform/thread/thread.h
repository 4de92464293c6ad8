// Threads as the Windows code starts and watches them: created running or suspended, identified by
// a thread id, ending with a 32-bit exit code, and waitable through platform/sync (a thread's
// handle is signalled when the thread has ended).
#ifndef PLATFORM_THREAD_THREAD_H_
#define PLATFORM_THREAD_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/sync/sync.h"

namespace platform {

inline constexpr uint32_t CREATE_SUSPENDED = 0x00000004;
inline constexpr uint32_t STILL_ACTIVE = 259;

// The Windows thread routine: one pointer-sized argument, a 32-bit exit code.
using LPTHREAD_START_ROUTINE = uint32_t (*)(void* parameter);

// Starts `routine(parameter)` on a new thread. With CREATE_SUSPENDED in `flags` the thread exists
// (it has its id) but does not run until ResumeThread. `stack_size` is a hint: 0 or anything
// below the host's default gets the default. `thread_id` (may be null) receives the id.
// Returns the thread's handle (close it with CloseHandle; the thread runs on regardless), or
// nullptr with ERROR_NOT_ENOUGH_MEMORY when the host cannot make a thread, ERROR_INVALID_PARAMETER
// for a null routine or an unknown flag.
HANDLE CreateThread(LPTHREAD_START_ROUTINE routine, void* parameter, uint32_t flags = 0,
                    uint32_t* thread_id = nullptr, size_t stack_size = 0);

// The same for a callable; its return value is the exit code.
HANDLE CreateThread(std::function<uint32_t()> body, uint32_t flags = 0,
                    uint32_t* thread_id = nullptr, size_t stack_size = 0);

// Lets a suspended thread run. Returns the previous suspend count (1 for a thread created
// suspended, 0 for one that already runs), or 0xFFFFFFFF with ERROR_INVALID_HANDLE when `thread`
// is not a thread handle.
uint32_t ResumeThread(HANDLE thread);

// Stores STILL_ACTIVE while the thread runs (or waits to be resumed), else the value its routine
// returned. False with ERROR_INVALID_HANDLE when `thread` is not a thread handle, or with
// ERROR_INVALID_PARAMETER for a null `exit_code`.
bool GetExitCodeThread(HANDLE thread, uint32_t* exit_code);

// The id of the thread behind the handle; 0 with ERROR_INVALID_HANDLE when it is not one.
uint32_t GetThreadId(HANDLE thread);

// Ids of the calling thread and process.
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

}  // namespace platform

#endif  // PLATFORM_THREAD_THREAD_H_
