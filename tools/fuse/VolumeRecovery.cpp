// The check and repair of a volume that was left unclean, before it is
// served.
#include "tools/fuse/VolumeRecovery.h"

#include "core/kel_control.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "tools/fuse/VolumeHost.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// The root of the volume in the host kernel's tree: the node the checker's
// control commands are given to.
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

struct repair_result {
	long nodes = 0;         // nodes the walk reported
	long faulty = 0;        // of those, with errors or a failed status
	bool indices = false;   // index entries were among them
	check_control control{};
};

// One walk of the checker with its repair.
status_t run_repair(int fd, repair_result* result)
{
	check_control& control = result->control;
	memset(&control, 0, sizeof(control));
	control.flags = CHECK_FIX_BITMAP;
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK)
		return status;

	while ((status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control))) == B_OK) {
		result->nodes++;
		if (control.errors == 0 && control.status == B_OK)
			continue;
		result->faulty++;
		if ((control.errors & CHECK_INDEX_MISMATCH) != 0)
			result->indices = true;
	}
	bool ran = status == B_ENTRY_NOT_FOUND && control.status == B_ENTRY_NOT_FOUND;
	// Stopped on every path: the checker holds the allocator until then.
	status_t stopped = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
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

status_t recover_volume(VolumeHost* host, const char* image, FILE* out)
{
	if (host->ReadOnly())
		return B_OK;

	const std::string rootPath = std::string(VolumeHost::MountPath()) + "/.";
	root_file root(rootPath.c_str());
	if (root.fd < 0) {
		fprintf(out, "kelfs-fuse: %s: cannot open the root: %s\n", image, status_text(root.fd));
		return root.fd;
	}

	int32_t unclean = 0;
	status_t status = sys_ioctl(true, root.fd, IOCTL_MARK_IN_USE, &unclean, sizeof(unclean));
	if (status == B_READ_ONLY_DEVICE)
		return B_OK;
	if (status != B_OK) {
		fprintf(out, "kelfs-fuse: %s: cannot mark the volume in use: %s\n", image,
			status_text(status));
		return status;
	}
	if (unclean == 0)
		return B_OK;
	fflush(stdout);

	fprintf(out, "kelfs-fuse: %s was not cleanly unmounted: checking and repairing it\n", image);
	repair_result result;
	status = run_repair(root.fd, &result);
	if (status == B_OK && host->Ops().sync != nullptr)
		status = host->Ops().sync(host->Cookie());
	// The file system's own messages go to standard output, buffered; they
	// come before this report, not inside its line.
	fflush(stdout);
	if (status != B_OK) {
		fprintf(out, "kelfs-fuse: %s: the repair failed: %s\n", image, status_text(status));
		return status;
	}

	const check_control& control = result.control;
	if (result.faulty == 0 && control.stats.missing == 0 && control.stats.freed == 0
		&& control.stats.already_set == 0) {
		fprintf(out, "kelfs-fuse: %s: %ld nodes checked, nothing to repair\n", image,
			result.nodes);
	} else {
		fprintf(out, "kelfs-fuse: %s: %ld nodes checked, %ld with errors%s; %" PRIu64
			" blocks freed, %" PRIu64 " marked in use\n", image, result.nodes, result.faulty,
			result.indices ? " (index entries corrected)" : "", control.stats.freed,
			control.stats.missing);
	}
	return B_OK;
}
