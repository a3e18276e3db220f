// The core as part of `kel_shell`: a benaphore, the user-space debugger,
// user threads and standard output.
#include "core/port.h"

#include "platform/debug.h"
#include "platform/status.h"

#include <cstdio>

bool kel_semaphore_is_benaphore()
{
	return true;
}

status_t kel_own_semaphore(sem_id /*semaphore*/)
{
	// One program owns everything it makes.
	return B_OK;
}

void kel_debugger(const char* message)
{
	debugger(message);
}

thread_id kel_spawn_thread(thread_func function, const char* name, int32_t priority, void* data)
{
	return spawn_thread(function, name, priority, data);
}

int kel_vprint(const char* format, va_list args)
{
	return vprintf(format, args);
}

int kel_print(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int written = kel_vprint(format, args);
	va_end(args);
	return written;
}

const char* kel_fs_name()
{
	return "kelfs";
}
