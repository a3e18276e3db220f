#include "shell/startup.h"

#include "core/Recovery.h"
#include "kernel/initfs.h"
#include "platform/status.h"
#include "shell/end_signals.h"
#include "shell/kelcli.h"
#include "shell/load_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

static const int kBannerWidth = 70;

shell_options parse_shell_arguments(int argc, char** argv)
{
	shell_options options;
	if (argc < 2)
		return options;
	const char* argument = argv[1];
	if (strcmp(argument, "--help") == 0) {
		options.help = true;
	} else if (argument[0] >= '0' && argument[0] <= '9') {
		options.hasSeed = true;
		// Conversion stops at the first character that does not fit, so an image named 2disk.img
		// is taken as seed 2.
		options.seed = static_cast<uint32_t>(strtoul(argument, nullptr, 0));
	} else {
		options.image = argument;
	}
	return options;
}

static void print_dash_line()
{
	for (int i = 0; i < kBannerWidth; i++)
		putchar('-');
	putchar('\n');
}

void print_usage(const char* program)
{
	print_dash_line();
	printf("Ultra neat-o userland filesystem testing shell thingy\n");
	print_dash_line();
	printf("usage: %s [%%s:DISK_IMAGE=big_file|%%d:RANDOM_SEED]\n", program);
	printf("\n");
}

uint32_t default_seed()
{
	// The product may wrap, which unsigned arithmetic allows; setting the low bit then rules out a
	// seed of 0.
	uint32_t seed = static_cast<uint32_t>(getpid()) * static_cast<uint32_t>(time(nullptr));
	return seed | 1;
}

status_t recover_shell_volume()
{
	const char* rootPath = "/myfs/.";
	bool unclean = false;
	status_t status = mark_volume_in_use(rootPath, &unclean);
	// Read-only, or a file system that keeps no such mark: there is nothing
	// a crash of this session could leave behind.
	if (status == B_READ_ONLY_DEVICE || status == B_BAD_VALUE)
		return B_OK;
	if (status != B_OK) {
		printf("kel_shell: cannot mark the volume in use: %s\n", status_text(status));
		return status;
	}
	if (!unclean)
		return B_OK;

	printf("kel_shell: the volume was not cleanly unmounted: checking and repairing it\n");
	fflush(stdout);
	repair_report report;
	status = repair_volume(rootPath, &report);
	if (status != B_OK) {
		printf("kel_shell: the repair failed: %s\n", status_text(status));
		return status;
	}
	char summary[200];
	describe_repair(report, summary, sizeof(summary));
	printf("kel_shell: %s\n", summary);
	return B_OK;
}

int end_shell()
{
	// Background copies still use the volume; cutting them off would tear the
	// emulation down under their system calls.
	wait_for_copy_threads();
	if (shutdown_fs() != B_OK) {
		printf("could not un-mount /myfs\n");
		return kExitUnmountFailed;
	}
	return kExitOK;
}

int shell_main(int argc, char** argv, const vnode_ops* fsOps)
{
	shell_options options = parse_shell_arguments(argc, argv);
	if (options.help) {
		print_usage(argv[0]);
		return kExitOK;
	}
	uint32_t seed = options.hasSeed ? options.seed : default_seed();
	printf("random seed == 0x%x\n", seed);
	srand(seed);

	// init_fs prints why it failed and takes down what it built.
	if (init_fs(options.image, fsOps, kInitFsName, nullptr) != B_OK)
		return kExitStartFailed;
	// Served also when the mark or the repair failed (it said so): the
	// volume is no worse than the last session left it, and its files may be
	// what the user came for.
	ignore_status(recover_shell_volume());

	install_end_signals();
	do_kelcli();
	return end_shell();
}
