// Debug output and debugger entry.
#include "platform/debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Both debugger entry points pass through enter_debugger, which hands the message to this hook or,
// when it is null, prints to standard error and returns. Only fatal_stop aborts, and it bypasses
// the hook.
std::atomic<debugger_hook> sDebuggerHook{nullptr};

void enter_debugger(const char* message)
{
	if (message == nullptr)
		message = "";
	// Loaded once, so a concurrent set_debugger_hook cannot turn the pointer null between the test
	// and the call.
	debugger_hook hook = sDebuggerHook.load(std::memory_order_acquire);
	if (hook != nullptr) {
		hook(message);
		return;
	}
	// Standard output first, so that what led here is on the terminal
	// before the stop.
	fflush(stdout);
	fprintf(stderr, "debugger: %s\n", message);
}

}  // namespace

void debugger(const char* message)
{
	enter_debugger(message);
}

void kernel_debugger(const char* message)
{
	enter_debugger(message);
}

debugger_hook set_debugger_hook(debugger_hook hook)
{
	return sDebuggerHook.exchange(hook, std::memory_order_acq_rel);
}

void fatal_stop(const char* message)
{
	if (message == nullptr)
		message = "";
	size_t length = strlen(message);
	fflush(stdout);
	// The length test comes first, so an empty message never indexes before its start and prints a
	// bare newline.
	fprintf(stderr, "%s%s", message, length > 0 && message[length - 1] == '\n' ? "" : "\n");
	abort();
}

namespace platform {

int dprintf(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int printed = vdprintf(format, args);
	va_end(args);
	return printed;
}

int vdprintf(const char* format, va_list args)
{
	return vprintf(format, args);
}

}  // namespace platform
