// Start and end of the shell: the command line, the random seed and the
// final unmount.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

#include <cstdint>

constexpr int kExitOK = 0;
// The file system could not be installed or the image not mounted.
constexpr int kExitStartFailed = 1;
// The final unmount failed; the block cache is left as it is.
constexpr int kExitUnmountFailed = 5;

struct shell_options {
	bool help = false;
	const char* image = "big_file";
	bool hasSeed = false;
	uint32_t seed = 0;
};

// Classifies the first argument: "--help"; a decimal digit first makes it the
// seed (base 0: 0x1f is hexadecimal, 017 octal); anything else names the
// image.  Further arguments are ignored.
shell_options parse_shell_arguments(int argc, char** argv);

// Prints the banner and the usage line with the program's name.
void print_usage(const char* program);

// The seed when none is given: the process id times the time in seconds,
// made odd.
uint32_t default_seed();

// Between the mount and the first command: marks the volume at "/myfs" in
// use until the unmount, so that a session that ends without one (SIGKILL, a
// crash, a power cut) leaves an image the next session knows to be unclean;
// and when the volume was left unclean, runs the checker's repair on it
// before any command sees it (stale "size" and "last_modified" index entries
// of files that were open, nodes removed while open), saying so on standard
// output.  B_OK also when nothing was to be done (a read-only volume, or a
// file system without the mark); else the failure, which it reported.
KEL_MUST_CHECK status_t recover_shell_volume();

// Waits for the background copies still running, then unmounts "/myfs" and
// shuts the emulation down (the current file must be closed by then).  Answers the process's exit status: kExitOK, or
// kExitUnmountFailed after "could not un-mount /myfs".
int end_shell();

// The whole program: arguments, start-up with the file system `fsOps`
// (installed as "myfs"), the command loop and the end.  Answers the exit
// status; kExitStartFailed when the start-up failed (init_fs has said why).
int shell_main(int argc, char** argv, const vnode_ops* fsOps);
