#include "core/Report.h"

#include "platform/status.h"

status_t report_error(const char* operation, int32_t place, status_t status)
{
	kel_print("kel: %s:%d: %s\n", operation, static_cast<int>(place), status_text(status));
	return status;
}
