// Threads and time.
//
// Threads are created suspended and started with resume_thread, as the target
// expects.  Names are kept whole for diagnostics (Linux limits its own thread
// names to 15 characters, so only a prefix reaches the kernel).  Priorities are
// hints and have no effect.
#pragma once

#include "platform/types.h"

#include <cstddef>

typedef int32_t (*thread_func)(void* data);

constexpr int32_t B_LOW_PRIORITY = 5;
constexpr int32_t B_NORMAL_PRIORITY = 10;

// Creates a suspended thread; answers its id (> 0) or a negative status.
// The thread's resources go away by themselves when it ends (nobody needs to
// join); its result is kept for wait_for_thread (for the last 256 ended
// threads whose result was not collected).
thread_id spawn_thread(thread_func func, const char* name, int32_t priority, void* data);
thread_id spawn_kernel_thread(thread_func func, const char* name, int32_t priority, void* data);

// Lets a suspended thread run; B_OK also for one that runs already,
// B_BAD_THREAD_ID for one that ended or is unknown.
status_t resume_thread(thread_id thread);

// Waits for the thread to end and stores its return value (a suspended
// thread is resumed first).  B_BAD_THREAD_ID for an unknown (or already
// joined) id, the caller itself and threads not spawned here.
status_t wait_for_thread(thread_id thread, status_t* returnValue);

// With a null name: the calling thread's id (every thread has one, also those
// not made by spawn_thread).  With a name: the id of a live thread of that
// name, or B_NAME_NOT_FOUND.
thread_id find_thread(const char* name);

// The full name given at spawn ("main" for threads not spawned here), copied
// into `name` of `size` bytes (always NUL-terminated).
status_t get_thread_name(thread_id thread, char* name, size_t size);

// Sleeps at least `microseconds`.
status_t snooze(bigtime_t microseconds);

// Microseconds since an arbitrary fixed point (monotonic clock).
bigtime_t system_time();
