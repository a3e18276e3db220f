// The in-use mark and the repair of a volume left unclean, through the host
// kernel's system calls.
#include "core/Recovery.h"

#include "core/kel_control.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The root of the volume in the host kernel's tree: the node the control
// commands are given to.
struct root_file {
	int fd;
	explicit root_file(const char* path) : fd(sys_open(true, -1, path, OPEN_READ_ONLY, 0, false))
	{
	}
	~root_file()
	{
		// Closing a descriptor only read from: there is nothing of it left to lose.
		if (fd >= 0)
			ignore_status(sys_close(true, fd));
	}
	root_file(const root_file&) = delete;
	root_file& operator=(const root_file&) = delete;
};

// One walk of the checker with its repair over the volume of `fd`.
status_t run_repair(int fd, repair_report* report)
{
	check_control control;
	memset(&control, 0, sizeof(control));
	control.flags = CHECK_FIX_BITMAP;
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK)
		return status;

	while ((status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control))) == B_OK) {
		report->nodes++;
		if (control.errors == 0 && control.status == B_OK)
			continue;
		report->faulty++;
		if ((control.errors & CHECK_INDEX_MISMATCH) != 0)
			report->indices = true;
		if ((control.errors & ~CHECK_INDEX_MISMATCH) != 0 || control.status != B_OK)
			report->otherFaults++;
	}
	const bool ran = status == B_ENTRY_NOT_FOUND && control.status == B_ENTRY_NOT_FOUND;
	// Stopped on every path: the checker holds the allocator until then.
	status_t stopped = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
	report->freed = control.stats.freed;
	report->missing = control.stats.missing;
	report->alreadySet = control.stats.already_set;
	if (!ran)
		return status != B_OK && status != B_ENTRY_NOT_FOUND ? status : B_ERROR;
	if (stopped != B_OK)
		return stopped;
	// The checker drops the flag when it could not write what it rebuilt.
	if ((control.flags & CHECK_FIX_BITMAP) == 0)
		return B_ERROR;
	return B_OK;
}

}  // namespace

status_t mark_volume_in_use(const char* rootPath, bool* unclean)
{
	*unclean = false;
	root_file root(rootPath);
	if (root.fd < 0)
		return root.fd;
	int32_t wasUnclean = 0;
	status_t status = sys_ioctl(true, root.fd, IOCTL_MARK_IN_USE, &wasUnclean,
		sizeof(wasUnclean));
	if (status == B_OK)
		*unclean = wasUnclean != 0;
	return status;
}

status_t repair_volume(const char* rootPath, repair_report* report)
{
	*report = repair_report();
	root_file root(rootPath);
	if (root.fd < 0)
		return root.fd;
	status_t status = run_repair(root.fd, report);
	// What the repair wrote is made durable before anything is served: a
	// second crash must not bring the faults back.
	if (status == B_OK)
		status = sys_sync();
	return status;
}

void describe_repair(const repair_report& report, char* buffer, size_t size)
{
	if (report.faulty == 0 && report.missing == 0 && report.freed == 0
		&& report.alreadySet == 0) {
		snprintf(buffer, size, "%ld nodes checked, nothing to repair", report.nodes);
		return;
	}
	snprintf(buffer, size, "%ld nodes checked, %ld with errors%s; %" PRIu64 " blocks freed, %"
		PRIu64 " marked in use", report.nodes, report.faulty,
		report.indices ? " (index entries corrected)" : "", report.freed, report.missing);
}
