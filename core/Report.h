// The core's failure reports and assertions.
//
// Every message of the core begins with "kel: ".  A reported failure names the
// operation and a fixed number that tells the reporting places within it
// apart, so that a trace leads back to one line of code:
//
//     return report_error("RequestBuffers", 74, B_NO_MEMORY);
//
// prints "kel: RequestBuffers:74: <text of the status>" and answers the status.
// Assertions guard the core's own invariants (never what was read from a
// disk); a failed one stops in the deliverable's debugger.
#pragma once

#include "core/port.h"
#include "platform/status.h"
#include "platform/types.h"

// Prints "kel: <operation>:<place>: <status_text(status)>\n" with the
// deliverable's print and answers `status` unchanged.  Not a must-check: it
// only prints, and answers its argument so that a caller can return it.
status_t report_error(const char* operation, int32_t place, status_t status);

// Prints "kel: <function>() " followed by the entry point's own text, as one
// write, so that traces of entry points running on several threads at once
// stay whole lines.
void trace_entry_point(const char* function, const char* format, ...)
	__attribute__((format(printf, 2, 3)));

// Stops in the debugger with "kel: assert failed: <condition>\n".
#define KEL_ASSERT(condition) \
	do { \
		if (!(condition)) \
			kel_debugger("kel: assert failed: " #condition "\n"); \
	} while (false)
