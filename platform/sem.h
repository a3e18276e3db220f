// Counting semaphores and atomic integer operations.
//
// The system's locks are built on these (benaphores, a reader-writer lock that
// takes 100000 units at once, the block cache's locks).  A semaphore can be
// acquired and released by different threads and many units at a time, so it is
// a mutex with a condition variable underneath, not a POSIX semaphore.
#pragma once

#include "platform/types.h"

#include <cstddef>

// Flags of acquire_sem_etc and release_sem_etc.
enum : uint32_t {
	B_CAN_INTERRUPT = 0x01,       // accepted; nothing interrupts a Linux waiter
	B_DO_NOT_RESCHEDULE = 0x02,   // release only: a hint, no effect here
	B_CHECK_PERMISSION = 0x04,    // accepted and ignored
	B_RELATIVE_TIMEOUT = 0x08,    // timeout is microseconds from now
	B_ABSOLUTE_TIMEOUT = 0x10,    // timeout is a system_time() value
};
constexpr uint32_t B_TIMEOUT = B_RELATIVE_TIMEOUT;
constexpr bigtime_t B_INFINITE_TIMEOUT = INT64_MAX;

// Creates a semaphore holding `count` units (count >= 0).  The name is kept
// whole (no length limit) for diagnostics.  Answers the id (> 0) or a negative
// status (B_BAD_VALUE, B_NO_MORE_SEMS, B_NO_MEMORY).
sem_id create_sem(int32_t count, const char* name);

// Deletes the semaphore; threads waiting on it wake with B_BAD_SEM_ID.
status_t delete_sem(sem_id sem);

status_t acquire_sem(sem_id sem);

// Takes `count` units at once (all or nothing).  With B_RELATIVE_TIMEOUT or
// B_ABSOLUTE_TIMEOUT the wait ends with B_TIMED_OUT; a zero (or negative)
// relative timeout answers B_WOULD_BLOCK when the units are not there at once.
// B_INFINITE_TIMEOUT, or neither flag, waits for good.  A deleted semaphore
// wakes its waiters with B_BAD_SEM_ID.
//
// Requests are served in the order they were made: a request that cannot be
// served yet holds back every later one, even one that would fit.  So a
// writer asking for all units of a reader-writer lock gets them once the
// readers ahead of it are done, however many readers come after it.
status_t acquire_sem_etc(sem_id sem, int32_t count, uint32_t flags, bigtime_t timeout);

// Gives back `count` (> 0) units; any thread may release.  B_BAD_VALUE when
// the count would pass INT32_MAX.
status_t release_sem(sem_id sem);
status_t release_sem_etc(sem_id sem, int32_t count, uint32_t flags);

// Ownership by a team has no meaning in one Linux process; kept for the
// add-on build, which hands its semaphores to the system team.
status_t set_sem_owner(sem_id sem, team_id team);

// Units currently available (negative values are never reported).
status_t get_sem_count(sem_id sem, int32_t* count);

// The full name given at creation, copied into `name` of `size` bytes (always
// NUL-terminated).
status_t get_sem_name(sem_id sem, char* name, size_t size);

// Atomically adds `value` to *target and answers the previous value (a full
// barrier, like the other atomic operations built on it).
int32_t atomic_add(volatile int32_t* target, int32_t value);
