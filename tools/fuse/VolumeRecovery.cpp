// The check and repair of a volume that was left unclean, before it is
// served.
#include "tools/fuse/VolumeRecovery.h"

#include "core/Recovery.h"
#include "platform/status.h"
#include "tools/fuse/VolumeHost.h"

#include <string>

status_t recover_volume(VolumeHost* host, const char* image, FILE* out)
{
	if (host->ReadOnly())
		return B_OK;

	const std::string rootPath = std::string(VolumeHost::MountPath()) + "/.";
	bool unclean = false;
	status_t status = mark_volume_in_use(rootPath.c_str(), &unclean);
	if (status == B_READ_ONLY_DEVICE)
		return B_OK;
	if (status != B_OK) {
		fprintf(out, "kelfs-fuse: %s: cannot mark the volume in use: %s\n", image,
			status_text(status));
		return status;
	}
	if (!unclean)
		return B_OK;
	fflush(stdout);

	fprintf(out, "kelfs-fuse: %s was not cleanly unmounted: checking and repairing it\n", image);
	repair_report report;
	status = repair_volume(rootPath.c_str(), &report);
	// The file system's own messages go to standard output, buffered; they
	// come before this report, not inside its line.
	fflush(stdout);
	if (status != B_OK) {
		fprintf(out, "kelfs-fuse: %s: the repair failed: %s\n", image, status_text(status));
		return status;
	}
	char summary[200];
	describe_repair(report, summary, sizeof(summary));
	fprintf(out, "kelfs-fuse: %s: %s\n", image, summary);
	return B_OK;
}
