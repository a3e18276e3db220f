/*
 * Formats failure and entry-point messages and hands each one to kel_print in a single call.
 */
#include "core/Report.h"

#include "platform/status.h"

#include <cstdarg>
#include <cstdio>

status_t report_error(const char* operation, int32_t place, status_t status)
{
	kel_print("kel: %s:%d: %s\n", operation, static_cast<int>(place), status_text(status));
	return status;
}

void trace_entry_point(const char* function, const char* format, ...)
{
	char line[1024];
	int prefix = snprintf(line, sizeof(line), "kel: %s() ", function);
	if (prefix < 0)
		return;
	// snprintf returns the untruncated length, so a prefix of 1024 or more is clamped to 1023,
	// where only the terminator still fits.
	size_t used = size_t(prefix) < sizeof(line) ? size_t(prefix) : sizeof(line) - 1;
	va_list args;
	va_start(args, format);
	vsnprintf(line + used, sizeof(line) - used, format, args);
	va_end(args);
	kel_print("%s", line);
}
