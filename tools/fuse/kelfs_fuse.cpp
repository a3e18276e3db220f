// kelfs-fuse: serves a kelfs volume to every program on Linux through FUSE.
//
//   kelfs-fuse IMAGE MOUNTPOINT [-f] [-d] [-s] [-o OPTION[,OPTION...]]
//
// The daemon loads the kelfs add-on into the host kernel, mounts IMAGE
// there and answers the Linux kernel's FUSE requests with the add-on's
// operations.  Options: those of every FUSE program (-f foreground, -d debug
// output, -s one thread, -o ro, -o allow_other, ...) and -o addon=PATH, the
// add-on to load (by default the one installed beside the daemon, in
// ../lib/kelfs/, else the kelfs.so it was built with), and -o commit=SECONDS,
// how often the volume's log is committed (default 5; 0 commits only on
// fsync, fsyncdir and unmount); -o writeback_cache (the Linux kernel's
// writeback cache, off by default, -o no_writeback_cache), -o
// attr_timeout=, entry_timeout=, negative_timeout=SECONDS (how long the
// kernel may keep attributes, names and missing names; 10 by default), -o
// trace (the add-on's trace of every call, which -d shows too; otherwise
// only its failure reports and messages reach standard output);
// -h/--help and -V/--version answer on standard output.  Linux does not pass sync(2) or syncfs(2) to a FUSE daemon: what a
// program did not fsync is durable once the next commit is done.  The mount
// always uses default_permissions, because the volume sees the daemon's
// identity and not the caller's.  Before anything is mounted the image is
// looked at (image_check.h): what cannot be served is refused in the user's
// terms, an image that cannot be written is served read-only and the mount
// says so.
//
// Only one program may write an image at a time: the volume holds a lock on
// it while mounted, and a second writer is refused ("IMAGE is in use by
// another program"); a read-only mount may still look at it.
//
// Without -f the program returns once the volume is mounted (status 0) or
// could not be (status 1, with the reason on standard error); the daemon
// stays behind.  SIGTERM, SIGINT, SIGHUP or an unmount (fusermount3 -u)
// end it: open files are closed, the volume is written back and unmounted,
// so the image is clean afterwards; until then the image is marked dirty, and
// a volume that a daemon left so is checked and repaired at its next mount.
// Exit status: 0, 1 for a failure, 2 for a usage error, 5 when the volume
// could not be unmounted at the end.
//
// For tests only (not offered to users): the environment variable
// KELFS_FUSE_VNODES=N gives the host kernel N vnode records instead of the
// serving default, so that a case can show that far more files than records
// can be used.
#include "tools/fuse/CommitTimer.h"
#include "tools/fuse/ControlServer.h"
#include "tools/fuse/FuseOperations.h"
#include "tools/fuse/VolumeHost.h"
#include "tools/fuse/VolumeRecovery.h"
#include "tools/fuse/image_check.h"
#include "tools/fuse/trace_filter.h"
#include "platform/status.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#ifndef KELFS_ADDON_PATH
#error "KELFS_ADDON_PATH names the add-on to load by default"
#endif
#ifndef KELFS_VERSION
#error "KELFS_VERSION names the release"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnmountFailed = 5;

// The most worker threads the FUSE library accepts, and its usual number.
constexpr unsigned kMaxThreads = 100000;
constexpr unsigned kDefaultThreads = 10;

// KELFS_FUSE_VNODES: the table must hold what the volume keeps for itself
// and what a few requests at once take.
constexpr const char* kVnodesVariable = "KELFS_FUSE_VNODES";
constexpr long kFewestVnodes = 64;
constexpr long kMostVnodes = long(1) << 22;

// -o commit=SECONDS: the default and the largest interval (a day).
constexpr long kDefaultCommitSeconds = 5;
constexpr long kMostCommitSeconds = 24 * 60 * 60;

// -o attr_timeout= and the others: the longest a kernel may cache (a day).
constexpr double kMostTimeoutSeconds = 24 * 60 * 60;

struct daemon_options {
	const char* image = nullptr;
	char* addon = nullptr;
	char* commit = nullptr;
	char* attrTimeout = nullptr;
	char* entryTimeout = nullptr;
	char* negativeTimeout = nullptr;
	long commitSeconds = kDefaultCommitSeconds;
	bool readOnly = false;
	bool allowOther = false;
	bool trace = false;
	int vnodes = 0;
	kelfs_cache_settings cache;
};

void free_options(daemon_options* options)
{
	free(options->addon);
	free(options->commit);
	free(options->attrTimeout);
	free(options->entryTimeout);
	free(options->negativeTimeout);
}

// Reads one -o NAME=SECONDS timeout into `seconds`; false (after saying
// why) when it is not a number of seconds in range.
bool read_timeout(const char* name, const char* text, double* seconds)
{
	if (text == nullptr)
		return true;
	char* end = nullptr;
	errno = 0;
	double value = strtod(text, &end);
	if (errno != 0 || end == text || *end != '\0' || !(value >= 0)
		|| value > kMostTimeoutSeconds) {
		fprintf(stderr, "kelfs-fuse: %s=%s: not a number of seconds from 0 to %.0f\n", name,
			text, kMostTimeoutSeconds);
		return false;
	}
	*seconds = value;
	return true;
}

bool read_timeouts(daemon_options* options)
{
	return read_timeout("attr_timeout", options->attrTimeout, &options->cache.attrTimeout)
		&& read_timeout("entry_timeout", options->entryTimeout, &options->cache.entryTimeout)
		&& read_timeout("negative_timeout", options->negativeTimeout,
			&options->cache.negativeTimeout);
}

// Reads KELFS_FUSE_VNODES into `options`; false (after saying why) when it
// is not a count in range.
bool read_vnode_count(daemon_options* options)
{
	const char* text = getenv(kVnodesVariable);
	if (text == nullptr || text[0] == '\0')
		return true;
	char* end = nullptr;
	errno = 0;
	long count = strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || count < kFewestVnodes || count > kMostVnodes) {
		fprintf(stderr, "kelfs-fuse: %s=%s: not a count from %ld to %ld\n", kVnodesVariable,
			text, kFewestVnodes, kMostVnodes);
		return false;
	}
	options->vnodes = int(count);
	return true;
}

// Reads -o commit=SECONDS into `options`; false (after saying why) when it is
// not a whole number of seconds in range.
bool read_commit_interval(daemon_options* options)
{
	if (options->commit == nullptr)
		return true;
	const char* text = options->commit;
	char* end = nullptr;
	errno = 0;
	long seconds = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+'
		|| seconds > kMostCommitSeconds) {
		fprintf(stderr, "kelfs-fuse: commit=%s: not a number of seconds from 0 to %ld\n", text,
			kMostCommitSeconds);
		return false;
	}
	options->commitSeconds = seconds;
	return true;
}

enum {
	KEY_READ_ONLY,
	KEY_ALLOW_OTHER,
	KEY_HELP,
	KEY_WRITEBACK,
	KEY_NO_WRITEBACK,
	KEY_TRACE,
};

const fuse_opt kOptions[] = {
	{"addon=%s", offsetof(daemon_options, addon), 0},
	{"commit=%s", offsetof(daemon_options, commit), 0},
	{"attr_timeout=%s", offsetof(daemon_options, attrTimeout), 0},
	{"entry_timeout=%s", offsetof(daemon_options, entryTimeout), 0},
	{"negative_timeout=%s", offsetof(daemon_options, negativeTimeout), 0},
	FUSE_OPT_KEY("writeback_cache", KEY_WRITEBACK),
	FUSE_OPT_KEY("no_writeback_cache", KEY_NO_WRITEBACK),
	FUSE_OPT_KEY("trace", KEY_TRACE),
	FUSE_OPT_KEY("ro", KEY_READ_ONLY),
	FUSE_OPT_KEY("allow_other", KEY_ALLOW_OTHER),
	FUSE_OPT_END,
};

// Takes the first plain argument as the image; passes everything else on.
int option_processor(void* data, const char* argument, int key, fuse_args* /*out*/)
{
	daemon_options* options = static_cast<daemon_options*>(data);
	if (key == FUSE_OPT_KEY_NONOPT && options->image == nullptr) {
		options->image = argument;
		return 0;
	}
	if (key == KEY_READ_ONLY) {
		// Kept: the Linux kernel must know the mount is read-only too.
		options->readOnly = true;
		return 1;
	}
	if (key == KEY_ALLOW_OTHER) {
		// Kept for the Linux kernel; the control channel lets others in too.
		options->allowOther = true;
		return 1;
	}
	// The daemon's own: not for the FUSE library, which knows no such options.
	if (key == KEY_WRITEBACK || key == KEY_NO_WRITEBACK) {
		options->cache.writeback = key == KEY_WRITEBACK;
		return 0;
	}
	if (key == KEY_TRACE) {
		options->trace = true;
		return 0;
	}
	return 1;
}

// The add-on an installed daemon loads: the one installed with it, in
// ../lib/kelfs/ from the daemon's own directory; else the one it was built
// with.
std::string default_addon()
{
	char self[PATH_MAX];
	ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (length > 0) {
		self[length] = '\0';
		std::string path(self);
		path.erase(path.rfind('/') + 1);
		path += "../lib/kelfs/kelfs.so";
		char resolved[PATH_MAX];
		if (access(path.c_str(), R_OK) == 0 && realpath(path.c_str(), resolved) != nullptr)
			return resolved;
	}
	return KELFS_ADDON_PATH;
}

void usage(FILE* out)
{
	fprintf(out,
		"usage: kelfs-fuse IMAGE MOUNTPOINT [-f] [-d] [-s] [-o OPTION[,OPTION...]]\n"
		"Serves the kelfs volume in IMAGE (a file or a block device) at MOUNTPOINT.\n"
		"    -f               stay in the foreground\n"
		"    -d               print FUSE's debug output (implies -f)\n"
		"    -s               serve with one thread\n"
		"    -o ro            mount read-only (also when IMAGE cannot be written)\n"
		"    -o allow_other   let every user reach the volume\n"
		"    -o addon=PATH    the kelfs add-on to load (default %s)\n"
		"    -o commit=SECONDS  commit the log every SECONDS (default %ld; 0: only on\n"
		"                     fsync and unmount)\n"
		"    -o writeback_cache  let the kernel collect writes; a full volume then shows\n"
		"                     only at close or fsync (default: -o no_writeback_cache)\n"
		"    -o attr_timeout=SECONDS, entry_timeout=SECONDS, negative_timeout=SECONDS\n"
		"                     how long the kernel keeps attributes, names and missing\n"
		"                     names (default %.0f each)\n"
		"    -o trace         print the add-on's trace of every call (-d does too)\n"
		"    -o OPTION        any other FUSE mount option\n"
		"    -h, --help       this text\n"
		"    -V, --version    the version\n",
		default_addon().c_str(), kDefaultCommitSeconds, kelfs_cache_settings().attrTimeout);
}

// The host's own mount step names its internal mount point, which means
// nothing to a user: a failed mount is told in the image's terms.
void report_start_failure(const char* image, status_t status, const char* message)
{
	if (strncmp(message, "could not mount ", strlen("could not mount ")) == 0)
		fprintf(stderr, "kelfs-fuse: %s: cannot mount the volume: %s\n", image,
			status_text(status));
	else
		fprintf(stderr, "kelfs-fuse: %s\n", message);
}

// Tells the waiting parent how the start went (one byte: 0 mounted, else
// the exit status) and closes the pipe.
void report_start(int pipe, int status)
{
	if (pipe < 0)
		return;
	unsigned char byte = static_cast<unsigned char>(status);
	ssize_t written = write(pipe, &byte, 1);
	(void)written;
	close(pipe);
}

// Detaches from the terminal once the volume is served.
void detach_output()
{
	int null = open("/dev/null", O_RDWR);
	if (null < 0)
		return;
	dup2(null, STDIN_FILENO);
	dup2(null, STDOUT_FILENO);
	dup2(null, STDERR_FILENO);
	if (null > STDERR_FILENO)
		close(null);
}

int serve(fuse_session* session, const fuse_cmdline_opts& cmdline)
{
	int result;
	if (cmdline.singlethread) {
		result = fuse_session_loop(session);
	} else {
		fuse_loop_config* config = fuse_loop_cfg_create();
		if (config == nullptr)
			return kExitFailure;
		fuse_loop_cfg_set_clone_fd(config, cmdline.clone_fd);
		// Both counts read as invalid when their options are not given
		// (and the library complains about them); the usual defaults apply.
		if (cmdline.max_idle_threads <= kMaxThreads)
			fuse_loop_cfg_set_idle_threads(config, cmdline.max_idle_threads);
		const bool valid = cmdline.max_threads > 0 && cmdline.max_threads <= kMaxThreads;
		fuse_loop_cfg_set_max_threads(config, valid ? cmdline.max_threads : kDefaultThreads);
		result = fuse_session_loop_mt(session, config);
		fuse_loop_cfg_destroy(config);
	}
	// A positive answer is the signal that ended the loop: an orderly end.
	return result >= 0 ? 0 : kExitFailure;
}

// Commits the volume's log every `seconds` (none for 0), as its sync does.
bool start_commits(CommitTimer* timer, VolumeHost* host, long seconds, const char* image)
{
	if (host->Ops().sync == nullptr)
		return seconds == 0;
	std::string name = image;
	return timer->Start(std::chrono::seconds(seconds),
		[host] { return host->Ops().sync(host->Cookie()); },
		[name](int32_t status) {
			fprintf(stderr, "kelfs-fuse: %s: the timed commit failed: %s\n", name.c_str(),
				status_text(status));
		});
}

// Mounts and serves; `startPipe` (or -1) learns when the mount is up.
int run_daemon(fuse_args* args, const fuse_cmdline_opts& cmdline, const daemon_options& options,
	const char* image, int startPipe)
{
	// The add-on announces every call on standard output; a daemon shows
	// that only when asked.
	FilteredStdout quiet;
	if (!options.trace && !cmdline.debug && !quiet.Install())
		fprintf(stderr, "kelfs-fuse: cannot hold back the add-on's traces\n");
	kelfs_fuse_configure(options.cache);
	VolumeHost host;
	host.SetTableSize(options.vnodes);
	char message[kAddonMessageSize];
	const std::string addon = options.addon != nullptr ? options.addon : default_addon();
	status_t status = host.Start(addon.c_str(), image, options.readOnly, message,
		sizeof(message));
	if (status == B_BUSY) {
		// The core holds a lock on the image while it writes it.
		fprintf(stderr, "kelfs-fuse: %s is in use by another program (mount it with -o ro "
			"to read it meanwhile)\n", image);
		report_start(startPipe, kExitFailure);
		return kExitFailure;
	}
	if (status != B_OK) {
		report_start_failure(image, status, message);
		report_start(startPipe, kExitFailure);
		return kExitFailure;
	}
	// A volume the last daemon did not unmount is repaired before anyone
	// sees it; it is served also when that fails.
	recover_volume(&host, image, stderr);

	fuse_session* session = fuse_session_new(args, kelfs_fuse_operations(),
		sizeof(fuse_lowlevel_ops), &host);
	bool mounted = false;
	bool handlers = false;
	if (session != nullptr) {
		handlers = fuse_set_signal_handlers(session) == 0;
		mounted = handlers && fuse_session_mount(session, cmdline.mountpoint) == 0;
	}

	int result = kExitFailure;
	if (mounted) {
		// Queries and index changes from kelfs-query and kelfs-index; the
		// volume is served without them when the socket cannot be made.
		ControlServer control(&host, options.allowOther);
		if (control.Start(cmdline.mountpoint, message, sizeof(message)) != B_OK)
			fprintf(stderr, "kelfs-fuse: no control channel: %s\n", message);
		CommitTimer commits;
		if (!host.ReadOnly() && !start_commits(&commits, &host, options.commitSeconds, image))
			fprintf(stderr, "kelfs-fuse: cannot commit on a timer; only fsync commits\n");
		report_start(startPipe, 0);
		if (startPipe >= 0)
			detach_output();
		result = serve(session, cmdline);
		// No commit may run once the volume is being taken down.
		commits.Stop();
		control.Stop();
		fuse_session_unmount(session);
	} else {
		fprintf(stderr, "kelfs-fuse: cannot mount %s on %s\n", image, cmdline.mountpoint);
		report_start(startPipe, kExitFailure);
	}
	if (handlers)
		fuse_remove_signal_handlers(session);

	// The Linux kernel lets go first, then the volume is written back.
	if (host.Stop(message, sizeof(message)) != B_OK) {
		fprintf(stderr, "kelfs-fuse: %s\n", message);
		result = kExitUnmountFailed;
	}
	if (session != nullptr)
		fuse_session_destroy(session);
	return result;
}

// Runs the daemon in a child of its own session; the parent waits until the
// volume is mounted or has failed and answers that.
int run_in_background(fuse_args* args, const fuse_cmdline_opts& cmdline,
	const daemon_options& options, const char* image)
{
	int pipes[2];
	if (pipe(pipes) != 0) {
		perror("kelfs-fuse: pipe");
		return kExitFailure;
	}
	pid_t child = fork();
	if (child < 0) {
		perror("kelfs-fuse: fork");
		return kExitFailure;
	}
	if (child > 0) {
		close(pipes[1]);
		unsigned char byte = kExitFailure;
		ssize_t got = read(pipes[0], &byte, 1);
		close(pipes[0]);
		return got == 1 ? byte : kExitFailure;
	}
	close(pipes[0]);
	setsid();
	if (chdir("/") != 0)
		perror("kelfs-fuse: chdir");
	_exit(run_daemon(args, cmdline, options, image, pipes[1]));
}

}  // namespace

int main(int argc, char** argv)
{
	fuse_args args = FUSE_ARGS_INIT(argc, argv);
	daemon_options options;
	if (!read_vnode_count(&options))
		return kExitUsage;
	if (fuse_opt_parse(&args, &options, kOptions, option_processor) != 0) {
		usage(stderr);
		return kExitUsage;
	}
	if (!read_commit_interval(&options) || !read_timeouts(&options)) {
		free_options(&options);
		fuse_opt_free_args(&args);
		return kExitUsage;
	}

	fuse_cmdline_opts cmdline;
	if (fuse_parse_cmdline(&args, &cmdline) != 0) {
		usage(stderr);
		return kExitUsage;
	}
	int exitStatus = 0;
	if (cmdline.show_help || cmdline.show_version) {
		if (cmdline.show_help)
			usage(stdout);
		else
			printf("kelfs-fuse (kelfs) %s, FUSE library %s\n", KELFS_VERSION,
				fuse_pkgversion());
	} else if (options.image == nullptr || cmdline.mountpoint == nullptr) {
		usage(stderr);
		exitStatus = kExitUsage;
	} else {
		char image[PATH_MAX];
		image_report report;
		if (realpath(options.image, image) == nullptr) {
			fprintf(stderr, "kelfs-fuse: %s: %s\n", options.image, strerror(errno));
			exitStatus = kExitFailure;
		} else if (!(report = inspect_image(options.image)).usable) {
			fprintf(stderr, "kelfs-fuse: %s\n", report.problem.c_str());
			exitStatus = kExitFailure;
		} else {
			// What cannot be written is served read-only, and the Linux
			// kernel is told so (/proc/mounts shows "ro").
			if (report.readOnly && !options.readOnly) {
				fprintf(stderr, "kelfs-fuse: %s cannot be written: mounting it read-only\n",
					image);
				options.readOnly = true;
				fuse_opt_add_arg(&args, "-oro");
			}
			// The image names the mount in /proc/mounts; commas in its path
			// must not split the option.
			char* mountOptions = nullptr;
			std::string fsName = std::string("fsname=") + image;
			fuse_opt_add_opt(&mountOptions, "default_permissions");
			fuse_opt_add_opt(&mountOptions, "subtype=kelfs");
			fuse_opt_add_opt_escaped(&mountOptions, fsName.c_str());
			fuse_opt_add_arg(&args, "-o");
			fuse_opt_add_arg(&args, mountOptions);
			free(mountOptions);
			exitStatus = cmdline.foreground
				? run_daemon(&args, cmdline, options, image, -1)
				: run_in_background(&args, cmdline, options, image);
		}
	}
	free(cmdline.mountpoint);
	free_options(&options);
	fuse_opt_free_args(&args);
	return exitStatus;
}
