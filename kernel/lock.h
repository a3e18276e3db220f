// Locks, stops and debug output of the kernel emulation.
//
// `lock` is a benaphore: the count starts at 1 and the semaphore at 0, so the
// semaphore is touched only when two threads meet.  It is not recursive.
// `mlock` is a plain counting semaphore.
#pragma once

#include "platform/sem.h"
#include "platform/status.h"

struct lock {
	sem_id s;
	volatile int32_t c;
};

struct mlock {
	sem_id s;
};

KEL_MUST_CHECK status_t new_lock(lock* l, const char* name);
KEL_MUST_CHECK status_t free_lock(lock* l);
void LOCK(lock& l);
void UNLOCK(lock& l);

KEL_MUST_CHECK status_t new_mlock(mlock* l, int32_t count, const char* name);
KEL_MUST_CHECK status_t free_mlock(mlock* l);
void LOCKM(mlock& l, int32_t count);
void UNLOCKM(mlock& l, int32_t count);

// Prints the message on standard output, then stops in the host debugger with
// "kelcli kernel panic!".  Used by the vnode layer for broken invariants.
int PANIC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the message on standard error and never returns.  Used by the block
// cache.
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Device queries of the host layer.
bool device_is_read_only(const char* device);
int get_device_block_size(int fd);
int64_t get_num_device_blocks(int fd);
bool device_is_removeable(int fd);
KEL_MUST_CHECK status_t lock_removeable_device(int fd, bool on);
