// The volume check: drives the file system's consistency checker node by
// node through its control commands and sums up what it found.
#include "shell/commands.h"

#include "core/kel_control.h"
#include "core/kernel_interface.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"

#include <cstdio>
#include <cstring>

static const char kCheckRoot[] = "/myfs/.";
static const long kProgressInterval = 50;

// Asked for with two arguments; the checker does not look at it.
static const uint32_t kCheckFixSevere = 0x04;

// Mode bits of the nodes the check walks through.
static const uint32_t kModeIndex = 0x20000000;
static const uint32_t kModeIndexMask = 0x200001FF;
static const uint32_t kModeAttributeDirectory = 0x08000000;
static const uint32_t kModeAttribute = 0x10000000;
static const uint32_t kModeDirectory = 0x4000;

namespace {

struct error_text {
	uint32_t bit;
	const char* text;
};

const error_text kErrorTexts[] = {
	{CHECK_MISSING_BLOCKS, ", some blocks weren't allocated"},
	{CHECK_BLOCKS_ALREADY_SET, ", has blocks already set"},
	{CHECK_INVALID_RUN, ", has invalid block run(s)"},
	{CHECK_COULD_NOT_OPEN, ", could not be opened"},
	{CHECK_WRONG_TYPE, ", has wrong type"},
	{CHECK_NAMES_DIFFER, ", names don't match"},
	{CHECK_INDEX_MISMATCH, ", index entries differ"},
	{CHECK_LINKED_TWICE, ", reached through a second entry"},
	{CHECK_BAD_TREE, ", damaged tree"},
	{CHECK_WRONG_PARENT, ", wrong parent"},
};

struct node_counts {
	long nodes = 0;
	int64_t files = 0;
	int64_t directories = 0;
	int64_t attributes = 0;
	int64_t attributeDirectories = 0;
	int64_t indices = 0;

	// First match wins: an index has no permission bits of its own.
	void Count(uint32_t mode)
	{
		if ((mode & kModeIndexMask) == kModeIndex)
			indices++;
		else if ((mode & kModeAttributeDirectory) != 0)
			attributeDirectories++;
		else if ((mode & kModeAttribute) != 0)
			attributes++;
		else if ((mode & kModeDirectory) != 0)
			directories++;
		else
			files++;
	}
};

}  // namespace

static void print_node_errors(const check_control& control)
{
	// The checker leaves the name terminated; the copy makes sure of it.
	char name[sizeof(control.name) + 1];
	memcpy(name, control.name, sizeof(control.name));
	name[sizeof(control.name)] = '\0';
	printf("%s (inode = %lld)", name, static_cast<long long>(control.inode));
	for (const error_text& error : kErrorTexts) {
		if ((control.errors & error.bit) != 0)
			printf("%s", error.text);
	}
	printf("\n");
}

static status_t check_control_command(int fd, int command, check_control* control)
{
	return sys_ioctl(true, fd, command, control, sizeof(*control));
}

// Runs the walk of a started check.  Answers why it ended: B_ENTRY_NOT_FOUND
// at its normal end.
static status_t walk_nodes(int fd, check_control* control, node_counts* counts)
{
	status_t result;
	while ((result = check_control_command(fd, IOCTL_CHECK_NEXT, control)) == B_OK) {
		counts->nodes++;
		if (counts->nodes % kProgressInterval == 0) {
			// The cursor ends up on the progress line; the next output
			// overwrites it.
			printf("  %7ld nodes processed\x1b[1A\n", counts->nodes);
		}
		if (control->errors != 0)
			print_node_errors(*control);
		counts->Count(control->mode);
	}
	// A step that failed ended the scan by its own result; otherwise the
	// record says why the walk ended.
	if (result != B_ENTRY_NOT_FOUND)
		return result;
	return control->status;
}

static void print_summary(const check_control& control, const node_counts& counts)
{
	printf("checked %ld nodes, %lld blocks not allocated, %lld blocks already set, "
		"%lld blocks could be freed\n", counts.nodes,
		static_cast<long long>(control.stats.missing),
		static_cast<long long>(control.stats.already_set),
		static_cast<long long>(control.stats.freed));
	printf("\tfiles\t\t%lld\n\tdirectories\t%lld\n\tattributes\t%lld\n\tattr. dirs\t%lld\n"
		"\tindices\t\t%lld\n", static_cast<long long>(counts.files),
		static_cast<long long>(counts.directories), static_cast<long long>(counts.attributes),
		static_cast<long long>(counts.attributeDirectories),
		static_cast<long long>(counts.indices));
	if ((control.flags & CHECK_FIX_BITMAP) != 0)
		printf("errors have been fixed\n");
}

void do_chkkel(int argc, char** argv)
{
	(void)argv;
	int fd = sys_open(true, -1, kCheckRoot, OPEN_READ_ONLY, 0, false);
	if (fd < 0) {
		printf("chkkel: error opening '.'\n");
		return;
	}

	check_control control;
	memset(&control, 0, sizeof(control));
	if (argc > 1)
		control.flags = CHECK_FIX_BITMAP;
	if (argc > 2) {
		printf("will fix any severe errors!\n");
		control.flags |= CHECK_REMOVE_WRONG_TYPES | kCheckFixSevere;
	}

	if (check_control_command(fd, IOCTL_CHECK_START, &control) != B_OK) {
		// No check runs: there is nothing to walk, stop or sum up.
		printf("chkkel: error starting!\n");
		// Closing a descriptor only read from: there is nothing of it left to lose.
		ignore_status(sys_close(true, fd));
		return;
	}

	node_counts counts;
	status_t scanStatus = walk_nodes(fd, &control, &counts);
	if (scanStatus != B_ENTRY_NOT_FOUND)
		printf("chkkel: error occured during scan: %s\n", status_text(scanStatus));

	// A started check is always stopped: it holds the allocator until then.
	if (check_control_command(fd, IOCTL_CHECK_STOP, &control) != B_OK)
		printf("chkkel: error stopping!\n");

	print_summary(control, counts);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
}
