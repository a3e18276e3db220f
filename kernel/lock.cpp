// Benaphores, counting locks and the stops of the kernel emulation.
#include "kernel/lock.h"

#include "platform/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

status_t new_lock(lock* l, const char* name)
{
	l->c = 1;
	l->s = create_sem(0, name);
	if (l->s < 1)
		return l->s < 0 ? l->s : B_ERROR;
	return B_OK;
}

status_t free_lock(lock* l)
{
	return delete_sem(l->s);
}

void LOCK(lock& l)
{
	// Only a taker that finds the lock already held waits on the semaphore.
	if (atomic_add(&l.c, -1) <= 0)
		acquire_sem(l.s);
}

void UNLOCK(lock& l)
{
	// A negative count before the release means somebody waits.
	if (atomic_add(&l.c, 1) < 0)
		release_sem(l.s);
}

status_t new_mlock(mlock* l, int32_t count, const char* name)
{
	l->s = create_sem(count, name);
	if (l->s < 1)
		return l->s < 0 ? l->s : B_ERROR;
	return B_OK;
}

status_t free_mlock(mlock* l)
{
	return delete_sem(l->s);
}

void LOCKM(mlock& l, int32_t count)
{
	acquire_sem_etc(l.s, count, 0, 0);
}

void UNLOCKM(mlock& l, int32_t count)
{
	release_sem_etc(l.s, count, 0);
}

int PANIC(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	vprintf(format, args);
	va_end(args);
	fflush(stdout);
	debugger("kelcli kernel panic!");
	return 0;
}

void panic(const char* format, ...)
{
	// Formatted whole first, so that the stop prints one message and nothing
	// else; a message too long for the stack buffer gets one from the heap.
	char stackBuffer[512];
	char* message = stackBuffer;
	va_list args;
	va_start(args, format);
	int length = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
	va_end(args);
	if (length >= static_cast<int>(sizeof(stackBuffer))) {
		char* heapBuffer = static_cast<char*>(malloc(length + 1));
		if (heapBuffer != nullptr) {
			va_start(args, format);
			vsnprintf(heapBuffer, length + 1, format, args);
			va_end(args);
			message = heapBuffer;
		}
	}
	fatal_stop(message);
}
