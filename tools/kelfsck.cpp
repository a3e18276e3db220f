// kelfsck (also installed as fsck.kelfs): the consistency checker run on an
// unmounted image or device.
//
//     kelfsck [-n | -y | -p] [-f] [-v] [-C fd] [-V] [-h] device
//
//   -n  check only (the default): the volume is mounted read-only and nothing
//       is written to it
//   -y  repair: rewrite the bitmap from what the nodes use, give doubly used
//       data runs of files and attributes blocks of their own, remove entries
//       of the wrong type, detach attribute directories of the wrong type and
//       correct the built-in indices
//   -p  the same repair, without questions (there are none; accepted so that
//       boot scripts may use it)
//   -f  accepted (the check is always complete), as fsck passes it
//   -v  also show the file system's own messages
//   -C  progress lines for a front end on descriptor fd ("PASS CURRENT MAX
//       DEVICE"); on a terminal a progress line goes to standard error anyway
//   -V  the version (also --version)
//   -h  this help (also --help)
//
// A volume whose log holds transactions (the state after a crash) is
// replayed first: -n replays it in memory and checks that, so the image
// itself is never written; -y replays it on the image.
// An image that another program holds open for writing (it takes a lock) is
// checked with a warning by -n and refused by -y.
//
// Exit status, as fsck tools use it: 0 no errors, 1 errors corrected, 4
// errors left uncorrected, 8 operational error, 16 usage error.
//
// The volume is mounted through the kernel emulation, exactly as the test
// shell mounts it, and checked through the control commands of its root.
#include "core/kel.h"
#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "core/volume_summary.h"
#include "cache/cache.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum fsck_exit {
	kExitClean = 0,
	kExitCorrected = 1,
	kExitUncorrected = 4,
	kExitOperational = 8,
	kExitUsage = 16,
};

const char kVersion[] = "kelfsck (kelfs) " KELFS_VERSION;
const char kMountPoint[] = "/myfs";
const char kCheckRoot[] = "/myfs/.";
const int kCacheBlocks = 16348;

// The report goes here; the core's own messages go to standard output,
// which is silenced unless -v is given.
FILE* gReport = stdout;

struct options {
	bool repair = false;
	bool verbose = false;
	int progressFD = -1;      // -C
	const char* device = nullptr;
};

void usage(FILE* out, const char* program)
{
	fprintf(out,
		"usage: %s [-n | -y | -p] [-f] [-v] [-C fd] [-V] [-h] device\n"
		"  -n  check only, change nothing (default)\n"
		"  -y  repair the errors found\n"
		"  -p  repair without asking (same as -y)\n"
		"  -f  accepted for fsck; every check is complete\n"
		"  -v  show the file system's messages too\n"
		"  -C  write progress lines to descriptor fd\n"
		"  -V  show the version (also --version)\n"
		"  -h  show this help (also --help)\n"
		"exit status: 0 clean, 1 errors corrected, 4 errors left, 8 operational error, "
		"16 usage error\n", program);
}

// A descriptor number for -C; -1 when `text` is none.
int parse_descriptor(const char* text)
{
	if (text == nullptr || *text < '0' || *text > '9')
		return -1;
	char* end;
	long value = strtol(text, &end, 10);
	return *end == '\0' && value <= 1 << 20 ? int(value) : -1;
}

// Answers -1 to continue, or an exit status.
int parse_options(int argc, char** argv, options* result)
{
	bool checkOnly = false;
	for (int i = 1; i < argc; i++) {
		const char* argument = argv[i];
		if (strcmp(argument, "--help") == 0) {
			usage(stdout, argv[0]);
			return kExitClean;
		}
		if (strcmp(argument, "--version") == 0) {
			printf("%s\n", kVersion);
			return kExitClean;
		}
		if (argument[0] == '-' && argument[1] != '\0') {
			for (const char* flag = argument + 1; *flag != '\0'; flag++) {
				switch (*flag) {
					case 'f':
						break;
					case 'V':
						printf("%s\n", kVersion);
						return kExitClean;
					case 'C': {
						// "-C FD" or "-CFD".
						const char* value = flag[1] != '\0' ? flag + 1
							: i + 1 < argc ? argv[++i] : nullptr;
						result->progressFD = parse_descriptor(value);
						if (result->progressFD < 0) {
							fprintf(stderr, "%s: -C needs a descriptor number\n", argv[0]);
							usage(stderr, argv[0]);
							return kExitUsage;
						}
						// The rest of the word was the number.
						flag = value + strlen(value) - 1;
						break;
					}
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
	{CHECK_LINKED_TWICE, "reached through a second entry"},
	{CHECK_BAD_TREE, "damaged tree"},
	{CHECK_WRONG_PARENT, "wrong parent"},
};

// What the walk reported, by kind of node.
struct node_counts {
	long files = 0;
	long directories = 0;
	long attributes = 0;
	long indices = 0;
	long other = 0;

	void Count(uint32_t mode)
	{
		if ((mode & (S_INDEX_DIRECTORY | 0777)) == S_INDEX_DIRECTORY)
			indices++;
		else if ((mode & S_ATTRIBUTE) != 0)
			attributes++;
		else if ((mode & (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) != 0)
			directories++;
		else if ((mode & S_IFMT_BITS) != 0)
			files++;
		else
			other++;
	}

	static constexpr uint32_t S_IFMT_BITS = 0xF000;
};

// Progress of a walk: a line on a terminal at least every second, and
// "PASS CURRENT MAX DEVICE" lines on the -C descriptor for a front end.
// MAX is the volume's used blocks, a bound on its nodes (each has a block).
struct progress {
	const char* device = nullptr;
	int fd = -1;
	bool terminal = false;
	long max = 0;
	time_t last = 0;
	bool shown = false;

	// Takes the progress line off the terminal before a report line.
	void Clear()
	{
		if (!shown)
			return;
		fprintf(stderr, "\r\033[K");
		fflush(stderr);
		shown = false;
		last = 0;
	}

	void Step(long nodes, bool done)
	{
		time_t now = time(nullptr);
		if (!done && now == last)
			return;
		last = now;
		if (fd >= 0) {
			// The descriptor may be the report's own.
			fflush(gReport);
			long current = done ? max : (nodes < max ? nodes : max);
			// Formatted here and written whole: a front end reads lines.
			char line[64 + 4096];
			int length = snprintf(line, sizeof(line), "1 %ld %ld %s\n", current, max, device);
			if (length > 0 && size_t(length) < sizeof(line) && write(fd, line, size_t(length)) < 0)
				fd = -1;
		}
		if (terminal && (shown || !done)) {
			fprintf(stderr, "\rkelfsck: %s: %ld nodes checked%s", device, nodes,
				done ? "\n" : "");
			shown = !done;
		}
	}
};

struct check_result {
	bool ran = false;         // the walk reached its end
	bool errors = false;      // anything found
	bool fixed = false;       // the repair was applied
	bool unwritable = false;  // a repair step found the volume read-only
	long nodes = 0;
	long faulty = 0;
	node_counts counts;
	check_control control{};
};

void print_node(const check_control& control)
{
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

// One check through the control commands.  Answers an operational failure.
status_t run_check(uint32_t flags, bool print, progress* progress, check_result* result)
{
	int fd = sys_open(true, -1, kCheckRoot, OPEN_READ_ONLY, 0, false);
	if (fd < 0)
		return fd;

	check_control& control = result->control;
	memset(&control, 0, sizeof(control));
	control.flags = flags;
	status_t status = sys_ioctl(true, fd, IOCTL_CHECK_START, &control, sizeof(control));
	if (status != B_OK) {
		// Closing a descriptor only read from: there is nothing of it left to lose.
		ignore_status(sys_close(true, fd));
		return status;
	}

	while ((status = sys_ioctl(true, fd, IOCTL_CHECK_NEXT, &control, sizeof(control))) == B_OK) {
		result->nodes++;
		result->counts.Count(control.mode);
		if (progress != nullptr)
			progress->Step(result->nodes, false);
		if (control.errors == 0 && control.status == B_OK)
			continue;
		result->errors = true;
		result->faulty++;
		if (control.status == B_READ_ONLY_DEVICE)
			result->unwritable = true;
		if (print && progress != nullptr)
			progress->Clear();
		if (print) {
			print_node(control);
			// Before the next progress line on the same terminal.
			if (progress != nullptr && progress->terminal)
				fflush(gReport);
		}
	}
	if (progress != nullptr)
		progress->Step(result->nodes, true);
	result->ran = status == B_ENTRY_NOT_FOUND && control.status == B_ENTRY_NOT_FOUND;

	status_t stopped = sys_ioctl(true, fd, IOCTL_CHECK_STOP, &control, sizeof(control));
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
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
	const node_counts& counts = result.counts;
	fprintf(gReport, "%s: checked %ld nodes (%ld files, %ld directories, %ld attributes, %ld "
		"indices): %ld with errors, %" PRIu64 " blocks not allocated, %" PRIu64
		" blocks already set, %" PRIu64 " blocks could be freed\n", options.device,
		result.nodes, counts.files, counts.directories, counts.attributes, counts.indices,
		result.faulty, result.control.stats.missing, result.control.stats.already_set,
		result.control.stats.freed);
}

// The size of the image or device at `path`; -1 when it cannot be told.
off_t device_size(const char* path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct stat st;
	off_t size = -1;
	if (fstat(fd, &st) == 0) {
		uint64_t bytes = 0;
		if (S_ISREG(st.st_mode))
			size = st.st_size;
		else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
			size = off_t(bytes);
	}
	close(fd);
	return size;
}

// Whether another program holds the image open for writing: every program
// that mounts an image writable keeps an exclusive lock on it.  The probe
// is a descriptor of its own, closed before the mount takes its lock (two
// descriptors of one process would conflict).
bool image_in_use(const char* path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	close(fd);
	return busy;
}

// Mounts the volume as the options ask: read-only for a check, which
// replays a log in memory only, so the image is never written.
void* mount_volume(const options& options)
{
	errno = 0;
	void* volume = sys_mount(true, "myfs", -1, kMountPoint, options.device,
		options.repair ? 0 : KEL_MOUNT_READ_ONLY, nullptr, 0);
	kel_volume_summary summary{};
	if (volume != nullptr)
		kel_summarize_volume(volume, &summary);
	if (summary.replayed_in_memory) {
		fprintf(gReport, "%s: the log was replayed in memory, not on the image, and the result "
			"is checked; -y replays it on the image\n", options.device);
	}
	return volume;
}

// The image must hold every block of its volume: a short one (cut by a copy)
// fails the reads of whatever lies past its end.
bool image_too_short(const options& options, const kel_volume_summary& volume)
{
	const off_t size = device_size(options.device);
	const off_t needed = off_t(volume.num_blocks) * volume.block_size;
	if (size < 0 || size >= needed)
		return false;
	fprintf(gReport, "%s: the image is shorter than its volume (%" PRId64 " of %" PRId64
		" bytes): what lies past its end is lost (restore the end of the image; this is not "
		"repaired)\n", options.device, int64_t(size), int64_t(needed));
	return true;
}

// The volume's read-only switch, which a failed write of the repair throws.
bool read_only(void* volume)
{
	kel_volume_summary summary;
	kel_summarize_volume(volume, &summary);
	return summary.read_only;
}

// Judges a first check (and, for a repair, a second one).  Answers the exit
// status.
int judge(const options& options, void* volume, progress* progress, bool shortImage)
{
	check_result first;
	status_t status = run_check(options.repair ? CHECK_FIX_BITMAP | CHECK_REMOVE_WRONG_TYPES
		: 0, true, progress, &first);
	if (status != B_OK) {
		fprintf(stderr, "kelfsck: the check of %s failed: %s\n", options.device,
			status_text(status));
		return kExitOperational;
	}
	print_summary(options, first);
	if (options.repair && (read_only(volume) || first.unwritable)) {
		// Nothing after the switch was written: what the check called
		// repaired is not on the image.
		fprintf(gReport, "%s: the volume went read-only during the repair (run with -v for "
			"the reason): the repair could not be written\n", options.device);
		return kExitOperational;
	}
	if (!first.errors && !shortImage) {
		fprintf(gReport, "%s: clean\n", options.device);
		return kExitClean;
	}
	if (!options.repair) {
		fprintf(gReport, "%s: errors found, not corrected (run with -y to repair)\n",
			options.device);
		return kExitUncorrected;
	}

	// The repair is judged by a second check, which must be clean.
	check_result second;
	status = run_check(0, true, nullptr, &second);
	if (status != B_OK) {
		fprintf(stderr, "kelfsck: the second check of %s failed: %s\n", options.device,
			status_text(status));
		return kExitOperational;
	}
	if (read_only(volume)) {
		fprintf(gReport, "%s: the volume went read-only during the repair (run with -v for "
			"the reason): the repair could not be written\n", options.device);
		return kExitOperational;
	}
	if (!first.errors || (first.fixed && !second.errors)) {
		if (shortImage) {
			fprintf(gReport, "%s: errors left uncorrected: the image is shorter than its "
				"volume\n", options.device);
			return kExitUncorrected;
		}
		fprintf(gReport, "%s: errors corrected\n", options.device);
		return kExitCorrected;
	}
	fprintf(gReport, "%s: errors left uncorrected%s\n", options.device,
		second.errors ? " (the nodes named after the repair above)" : "");
	if (!first.fixed)
		fprintf(gReport, "%s: the rebuilt bitmap was not written\n", options.device);
	if (second.control.stats.already_set != 0) {
		// Only the data of files and attributes can be given blocks of
		// their own; the rest needs a copy by hand.
		fprintf(gReport, "%s: %" PRIu64 " blocks are still used by two nodes (blocks of "
			"directories, indices, links or block arrays are not moved): copy the nodes "
			"named above elsewhere\n", options.device, second.control.stats.already_set);
	}
	return kExitUncorrected;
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
	void* mounted = mount_volume(options);
	if (mounted == nullptr && errno == B_BUSY) {
		// Only one program may write a volume at a time.
		fprintf(stderr, "kelfsck: %s is in use by another program; unmount it first\n",
			options.device);
	} else if (mounted == nullptr) {
		fprintf(stderr, "kelfsck: cannot mount %s: %s\n", options.device,
			status_text(errno < 0 ? errno : B_ERROR));
	} else {
		// The count of used blocks is made by a thread of the mount.
		kel_volume_summary volume;
		kel_summarize_volume(mounted, &volume);
		progress progress;
		progress.device = options.device;
		progress.fd = options.progressFD;
		progress.terminal = isatty(STDERR_FILENO) == 1;
		progress.max = long(volume.used_blocks);
		const bool shortImage = image_too_short(options, volume);
		exitStatus = judge(options, mounted, &progress, shortImage);

		if (sys_unmount(true, -1, kMountPoint) != B_OK) {
			fprintf(stderr, "kelfsck: cannot unmount %s\n", options.device);
			exitStatus = kExitOperational;
		}
	}

	// A repair's last writes happen here: a failure must reach the exit
	// status.
	const status_t vnodes = uninit_vnode_layer();
	const status_t cache = shutdown_block_cache();
	if (vnodes != B_OK || cache != B_OK) {
		fprintf(stderr, "kelfsck: cannot release %s: %s\n", options.device,
			status_text(vnodes != B_OK ? vnodes : cache));
		exitStatus = kExitOperational;
	}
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
	if (image_in_use(options.device)) {
		if (options.repair) {
			fprintf(stderr, "kelfsck: %s is in use by another program; unmount it first\n",
				options.device);
			return kExitOperational;
		}
		fprintf(stderr, "kelfsck: %s is in use by another program; the check may see a "
			"stale state\n", options.device);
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
		// "-C 1" means the report's standard output, not the silenced one.
		if (options.progressFD == STDOUT_FILENO && gReport != stdout)
			options.progressFD = saved;
	}

	status = check_volume(options);
	fflush(stdout);
	fflush(gReport);
	return status;
}
