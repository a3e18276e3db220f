// Counting semaphores and atomic integer operations.
//
// The system's locks are built on these (benaphores, a reader-writer lock that
// takes 100000 units at once, the block cache's locks).  A semaphore can be
// acquired and released by different threads and many units at a time, so it is
// a mutex with a condition variable underneath, not a POSIX semaphore.
#pragma once

#include "platform/types.h"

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
// B_ABSOLUTE_TIMEOUT the wait ends with B_TIMED_OUT; a zero relative timeout
// answers B_WOULD_BLOCK when the units are not there at once.
status_t acquire_sem_etc(sem_id sem, int32_t count, uint32_t flags, bigtime_t timeout);

status_t release_sem(sem_id sem);
status_t release_sem_etc(sem_id sem, int32_t count, uint32_t flags);

// Ownership by a team has no meaning in one Linux process; kept for the
// add-on build, which hands its semaphores to the system team.
status_t set_sem_owner(sem_id sem, team_id team);

// Units currently available (negative values are never reported).
status_t get_sem_count(sem_id sem, int32_t* count);

// Atomically adds `value` to *target and answers the previous value.
int32_t atomic_add(volatile int32_t* target, int32_t value);
