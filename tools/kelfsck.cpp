// kelfsck (also installed as fsck.kelfs): the consistency checker run on an
// unmounted image or device.
//
//     kelfsck [-n | -y | -p] [-v] [-h] device
//
//   -n  check only (the default): the volume is mounted read-only and nothing
//       is written to it
//   -y  repair: rewrite the bitmap from what the nodes use, give doubly used
//       data runs of files and attributes blocks of their own, remove entries
//       of the wrong type, detach attribute directories of the wrong type and
//       correct the built-in indices
//   -p  the same repair, without questions (there are none; accepted so that
//       boot scripts may use it)
//   -v  also show the file system's own messages
//   -h  this help
//
// Exit status, as fsck tools use it: 0 no errors, 1 errors corrected, 4
// errors left uncorrected, 8 operational error, 16 usage error.
//
// The volume is mounted through the kernel emulation, exactly as the test
// shell mounts it, and checked through the control commands of its root.
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "cache/cache.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

enum fsck_exit {
	kExitClean = 0,
	kExitCorrected = 1,
	kExitUncorrected = 4,
	kExitOperational = 8,
	kExitUsage = 16,
};

const char kMountPoint[] = "/myfs";
const char kCheckRoot[] = "/myfs/.";
const int kCacheBlocks = 16348;

// The report goes here; the core's own messages go to standard output,
// which is silenced unless -v is given.
FILE* gReport = stdout;

struct options {
	bool repair = false;
	bool verbose = false;
	const char* device = nullptr;
};

void usage(FILE* out, const char* program)
{
	fprintf(out,
		"usage: %s [-n | -y | -p] [-v] [-h] device\n"
		"  -n  check only, change nothing (default)\n"
		"  -y  repair the errors found\n"
		"  -p  repair without asking (same as -y)\n"
		"  -v  show the file system's messages too\n"
		"  -h  show this help\n"
		"exit status: 0 clean, 1 errors corrected, 4 errors left, 8 operational error, "
		"16 usage error\n", program);
}

// Answers -1 to continue, or an exit status.
int parse_options(int argc, char** argv, options* result)
{
	bool checkOnly = false;
	for (int i = 1; i < argc; i++) {
		const char* argument = argv[i];
		if (argument[0] == '-' && argument[1] != '\0') {
			for (const char* flag = argument + 1; *flag != '\0'; flag++) {
				switch (*flag) {
					case 'n':
						checkOnly = true;
						break;
					case 'y':
					case 'p':
					case 'a':
						result->repair = true;
						break;
					case 'v':
						result->verbose = true;
						break;
					case 'h':
						usage(stdout, argv[0]);
						return kExitClean;
					default:
						fprintf(stderr, "%s: unknown option -%c\n", argv[0], *flag);
						usage(stderr, argv[0]);
						return kExitUsage;
				}
			}
			continue;
		}
		if (result->device != nullptr) {
			fprintf(stderr, "%s: only one device may be given\n", argv[0]);
			usage(stderr, argv[0]);
			return kExitUsage;
		}
		result->device = argument;
	}
	if (checkOnly && result->repair) {
		fprintf(stderr, "%s: -n cannot be combined with -y or -p\n", argv[0]);
		usage(stderr, argv[0]);
		return kExitUsage;
	}
	if (result->device == nullptr) {
		usage(stderr, argv[0]);
		return kExitUsage;
	}
	return -1;
}

struct error_text {
	uint32_t bit;
	const char* text;
};

const error_text kErrorTexts[] = {
	{CHECK_MISSING_BLOCKS, "some blocks weren't allocated"},
	{CHECK_BLOCKS_ALREADY_SET, "has blocks already set"},
	{CHECK_INVALID_RUN, "has invalid block run(s)"},
	{CHECK_COULD_NOT_OPEN, "could not be opened"},
	{CHECK_WRONG_TYPE, "has wrong type"},
	{CHECK_NAMES_DIFFER, "names don't match"},
	{CHECK_INDEX_MISMATCH, "index entries differ"},
};

struct check_result {
	bool ran = false;         // the walk reached its end
	bool errors = false;      // anything found
	bool fixed = false;       // the repair was applied
	long nodes = 0;
	check_control control{};
};

// One check through the control commands.  Answers an operational failure.
status_t run_check(uint32_t flags, bool print, check_result* result)
{
	int fd = sys_open(true, -1, kCheckRoot, OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return fd;

	check_control& control = result->control;
	memset(&control, 0, sizeof(control));
	control.flags = flags;
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK) {
		sys_close(true, fd);
		return status;
	}

	while ((status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control))) == B_OK) {
		result->nodes++;
		if (control.errors == 0 && control.status == B_OK)
			continue;
		result->errors = true;
		if (!print)
			continue;
		char name[sizeof(control.name) + 1];
		memcpy(name, control.name, sizeof(control.name));
		name[sizeof(control.name)] = '\0';
		fprintf(gReport, "%s (inode %" PRId64 ")", name, int64_t(control.inode));
		for (const error_text& error : kErrorTexts) {
			if ((control.errors & error.bit) != 0)
				fprintf(gReport, ": %s", error.text);
		}
		if (control.status != B_OK)
			fprintf(gReport, ": %s", status_text(control.status));
		fprintf(gReport, "\n");
	}
	result->ran = status == B_ENTRY_NOT_FOUND && control.status == B_ENTRY_NOT_FOUND;

	status_t stopped = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
	sys_close(true, fd);
	if (!result->ran)
		return status != B_OK && status != B_ENTRY_NOT_FOUND ? status : B_ERROR;
	if (stopped != B_OK)
		return stopped;

	if (control.stats.missing != 0 || control.stats.already_set != 0
		|| control.stats.freed != 0)
		result->errors = true;
	result->fixed = (flags & CHECK_FIX_BITMAP) != 0 && (control.flags & CHECK_FIX_BITMAP) != 0;
	return B_OK;
}

void print_summary(const options& options, const check_result& result)
{
	fprintf(gReport, "%s: %ld nodes, %" PRIu64 " blocks not allocated, %" PRIu64
		" blocks already set, %" PRIu64 " blocks could be freed\n", options.device,
		result.nodes, result.control.stats.missing, result.control.stats.already_set,
		result.control.stats.freed);
}

// Mounts, checks (and repairs), unmounts.  Answers the exit status.
int check_volume(const options& options)
{
	if (init_block_cache(kCacheBlocks, 0) != B_OK || init_vnode_layer() != B_OK
		|| sys_mkdir(true, -1, kMountPoint, 0755) != B_OK
		|| install_file_system(&fs_entry, "myfs", true, -1) == nullptr) {
		fprintf(stderr, "kelfsck: cannot set up the file system\n");
		return kExitOperational;
	}

	int exitStatus = kExitOperational;
	errno = 0;
	void* volume = sys_mount(true, "myfs", -1, kMountPoint, options.device,
		options.repair ? 0 : KEL_MOUNT_READ_ONLY, nullptr, 0);
	if (volume == nullptr && errno == B_BUSY) {
		// Only one program may write a volume at a time.
		fprintf(stderr, "kelfsck: %s is in use by another program; unmount it first\n",
			options.device);
	} else if (volume == nullptr) {
		fprintf(stderr, "kelfsck: cannot mount %s: %s\n", options.device,
			status_text(errno < 0 ? errno : B_ERROR));
	} else {
		check_result first;
		status_t status = run_check(options.repair ? CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES
			: 0, true, &first);
		if (status != B_OK) {
			fprintf(stderr, "kelfsck: the check of %s failed: %s\n", options.device,
				status_text(status));
		} else {
			print_summary(options, first);
			if (!first.errors) {
				fprintf(gReport, "%s: clean\n", options.device);
				exitStatus = kExitClean;
			} else if (!options.repair) {
				fprintf(gReport, "%s: errors found, not corrected (run with -y to repair)\n",
					options.device);
				exitStatus = kExitUncorrected;
			} else {
				// The repair is judged by a second check, which must be clean.
				check_result second;
				status = run_check(0, true, &second);
				if (status != B_OK) {
					fprintf(stderr, "kelfsck: the second check of %s failed: %s\n",
						options.device, status_text(status));
				} else if (!first.fixed || second.errors) {
					fprintf(gReport, "%s: errors left uncorrected\n", options.device);
					if (second.control.stats.already_set != 0) {
						// Only the data of files and attributes can be given
						// blocks of their own; the rest needs a copy by hand.
						fprintf(gReport, "%s: %" PRIu64 " blocks are still used by two nodes "
							"(blocks of directories, indices, links or block arrays are not "
							"moved): copy the nodes named above elsewhere\n", options.device,
							second.control.stats.already_set);
					}
					exitStatus = kExitUncorrected;
				} else {
					fprintf(gReport, "%s: errors corrected\n", options.device);
					exitStatus = kExitCorrected;
				}
			}
		}

		if (sys_unmount(true, -1, kMountPoint) != B_OK) {
			fprintf(stderr, "kelfsck: cannot unmount %s\n", options.device);
			exitStatus = kExitOperational;
		}
	}

	uninit_vnode_layer();
	shutdown_block_cache();
	return exitStatus;
}

}  // namespace

int main(int argc, char** argv)
{
	options options;
	int status = parse_options(argc, argv, &options);
	if (status >= 0)
		return status;

	if (access(options.device, options.repair ? R_OK | W_OK : R_OK) != 0) {
		fprintf(stderr, "kelfsck: cannot open %s: %s\n", options.device, strerror(errno));
		return kExitOperational;
	}

	// The core prints its messages on standard output; the report keeps
	// its own copy of it, and the messages go only with -v.
	int saved = -1;
	if (!options.verbose) {
		fflush(stdout);
		saved = dup(STDOUT_FILENO);
		int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		FILE* report = saved >= 0 ? fdopen(saved, "w") : nullptr;
		if (report != nullptr && null >= 0 && dup2(null, STDOUT_FILENO) >= 0)
			gReport = report;
		if (null >= 0)
			close(null);
	}

	status = check_volume(options);
	fflush(stdout);
	fflush(gReport);
	return status;
}
