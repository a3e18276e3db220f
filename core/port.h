// What differs between the two deliverables that share the core.
//
// The core is linked into `kel_shell` (user space, with the kernel emulation)
// and into the add-on `kelfs` (loaded by the kernel).  The few services whose
// form depends on the deliverable are declared here; each deliverable links
// exactly one implementation: port_shell.cpp or port_addon.cpp.  Nothing else
// in the core asks which deliverable it is part of.
#pragma once

#include "platform/sem.h"
#include "platform/status.h"
#include "platform/thread.h"
#include "platform/types.h"

#include <cstdarg>

// True when `Semaphore` is a benaphore (the shell: the semaphore is touched
// only when two threads meet); false when it is a plain semaphore of count 1
// (the add-on).
bool kel_semaphore_is_benaphore();

// Hands a semaphore made by the core to the owner it must have.  The add-on
// gives it to the system team, so that it survives the team whose call made
// it; the shell has nothing to do.  Answers the platform's status.
KEL_MUST_CHECK status_t kel_own_semaphore(sem_id semaphore);

// Stops in the debugger with the message (`debugger` or `kernel_debugger`).
void kel_debugger(const char* message);

// Starts a thread of the core (`spawn_thread` or `spawn_kernel_thread`); the
// thread is created suspended.  Answers its id or a negative status.
thread_id kel_spawn_thread(thread_func function, const char* name, int32_t priority, void* data);

// The core's output (`printf` on standard output, or the kernel's `dprintf`).
int kel_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kel_vprint(const char* format, va_list args);

// The name the volume reports as its file system ("kelfs" or "kel").
const char* kel_fs_name();
