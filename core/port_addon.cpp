// The core as part of the add-on `kelfs`: plain semaphores owned by the system
// team, the kernel debugger, kernel threads and the kernel's debug output.
#include "core/port.h"

#include "platform/debug.h"

namespace {

// The kernel's own team; semaphores handed to it outlive the team that
// mounted the volume.
constexpr team_id kSystemTeam = 2;

}  // namespace

bool kel_semaphore_is_benaphore()
{
	return false;
}

status_t kel_own_semaphore(sem_id semaphore)
{
	return set_sem_owner(semaphore, kSystemTeam);
}

void kel_debugger(const char* message)
{
	kernel_debugger(message);
}

thread_id kel_spawn_thread(thread_func function, const char* name, int32_t priority, void* data)
{
	return spawn_kernel_thread(function, name, priority, data);
}

int kel_vprint(const char* format, va_list args)
{
	return platform::vdprintf(format, args);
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
	return "kel";
}
