// Debug output and debugger entry.
//
// On the target a debugger stop can be continued from; the system relies on
// that (a volume panic leaves a read-only volume and goes on).  Here debugger()
// and kernel_debugger() print the message and return, as continuing would.
// Tests may install a hook to observe (or count) such stops.  Fatal stops of
// the emulation (fatal_stop, failed assertions) print and abort.
#pragma once

#include <cstdarg>

typedef void (*debugger_hook)(const char* message);

// Prints "debugger: <message>" on standard error (unless a hook is set, which
// then receives the message instead) and returns.
void debugger(const char* message);
void kernel_debugger(const char* message);

// Replaces the hook; null restores the default.  Answers the previous hook.
debugger_hook set_debugger_hook(debugger_hook hook);

// Prints the message on standard error and aborts the process.
[[noreturn]] void fatal_stop(const char* message);

namespace platform {

// Formatted debug output on standard output (named apart from the POSIX
// dprintf(int fd, ...), which it is not).
int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vdprintf(const char* format, va_list args);

}  // namespace platform
