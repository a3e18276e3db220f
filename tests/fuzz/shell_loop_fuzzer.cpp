// The shell's command loop on arbitrary input lines, over the in-memory test
// file system mounted at /myfs through the shell's own start-up.
//
// Every input is one session: init_fs mounts a fresh, empty volume, the
// input becomes standard input, do_kelcli runs until "quit", "exit" or the end
// of the input, and shutdown_fs must then take everything down again (a
// vnode or descriptor a command forgot keeps the unmount busy, which is
// reported as a failure).
//
// Lines are cut exactly as the loop reads them (at most 511 characters, up
// to and including a newline) and split with the shell's own splitter, so
// that the filter below sees the command the loop will run.  It drops:
// - commands that reach the host's file system: cp and copy with a host path
//   (an argument beginning with ':'), and cptest, threads and mfile;
// - the load and timing commands cio and lat_fs, and counts, sizes and
//   positions (read as each command reads them) so large that a session
//   would run for minutes or the in-memory volume would need more memory
//   than a fuzzing process has: without that, "wrstream" alone (100000
//   blocks of 4 KiB by default), "attrs" (10240 iterations) or
//   "seek 0x7fffffffffff" followed by a write would end every run.
#include "kernel/initfs.h"
#include "platform/debug.h"
#include "shell/arguments.h"
#include "shell/argv.h"
#include "shell/commands.h"
#include "shell/kelcli.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/MemFs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>
#include <vector>

using kel_fuzz::Descriptor;
using kel_test::MemFs;

namespace {

// As the loop's line buffer.
constexpr size_t kLineLength = 512;
// Largest buffer a read or write test may ask for, the largest file size or
// position, and the most blocks, files or iterations a command may make.
constexpr unsigned long kMaxTestBytes = 1 << 20;
constexpr off_t kMaxFileSize = 16 << 20;
constexpr unsigned long kMaxRepeat = 64;
// Lines of one session.
constexpr size_t kMaxLines = 64;

// The in-memory volume ignores its device, but the mount looks it up: a path
// that always exists and leaves nothing behind.
constexpr const char* kDevice = "/dev/null";

// Nothing a command does to the in-memory volume may stop the emulation in
// the debugger (its PANIC): that is a broken invariant of the kernel layer.
void stop_in_debugger(const char* message)
{
	fprintf(stderr, "debugger stop during the session: %s\n", message);
	abort();
}

// The next line as fgets(buffer, kLineLength, stdin) reads it.
std::string NextLine(const uint8_t*& data, const uint8_t* end)
{
	const uint8_t* start = data;
	while (data < end && size_t(data - start) < kLineLength - 1) {
		if (*data++ == '\n')
			break;
	}
	return std::string(reinterpret_cast<const char*>(start), data - start);
}

// The counts and sizes the commands will use, read as each command reads
// them, must stay below the limits above.
unsigned long AsStrtoul(int argc, char** argv, int index, unsigned long fallback)
{
	return index < argc ? strtoul(argv[index], nullptr, 0) : fallback;
}

long AsAtol(int argc, char** argv, int index, long fallback)
{
	return index < argc ? atol(argv[index]) : fallback;
}

bool OffsetWithin(int argc, char** argv, int index)
{
	off_t value = 0;
	if (index >= argc || !parse_offset(argv[index], &value))
		return true;  // refused by the command itself
	return value <= kMaxFileSize;
}

// Whether the loop may run `line` (see the file comment).
bool Allowed(const std::string& line)
{
	std::vector<char> text(line.begin(), line.end());
	text.push_back('\0');
	int argc = 0;
	char** argv = build_argv(text.data(), &argc);
	if (argv == nullptr)
		return false;
	bool allowed = true;
	const cmd_entry* row = argc > 0 ? find_command(argv[0]) : nullptr;
	cmd_func command = row != nullptr ? row->func : nullptr;
	if (command == do_copy) {
		for (int i = 1; i < argc; i++)
			allowed = allowed && argv[i][0] != ':';
	} else if (command == do_copytest || command == do_threadtest
		|| command == do_threadfiletest || command == do_cio || command == do_lat_fs) {
		allowed = false;
	} else if (command == do_read_test || command == do_write_test) {
		allowed = numeric_argument(argc, argv, 1, 256) <= kMaxTestBytes;
	} else if (command == do_read_attr || command == do_write_attr) {
		allowed = numeric_argument(argc, argv, 2, 256) <= kMaxTestBytes;
	} else if (command == do_write_stream) {
		allowed = numeric_argument(argc, argv, 1, 100000) <= kMaxRepeat;
	} else if (command == do_create) {
		allowed = AsStrtoul(argc, argv, 1, 100) <= kMaxRepeat
			&& AsStrtoul(argc, argv, 2, 0) <= kMaxTestBytes;
	} else if (command == do_delete) {
		allowed = AsStrtoul(argc, argv, 1, 100) <= kMaxRepeat;
	} else if (command == do_attrtest) {
		allowed = AsAtol(argc, argv, 1, 10240) <= long(kMaxRepeat)
			&& AsAtol(argc, argv, 2, 1023) <= long(kMaxTestBytes);
	} else if (command == do_seek) {
		allowed = OffsetWithin(argc, argv, 1);
	} else if (command == do_trunc) {
		allowed = OffsetWithin(argc, argv, 2);
	}
	free(argv);
	return allowed;
}

// Makes `script` standard input (the loop reads it through stdio).
bool SetInput(const std::string& script)
{
	std::vector<uint8_t> bytes(script.begin(), script.end());
	Descriptor input(kel_fuzz::MemoryImage(bytes));
	if (input.fd < 0 || dup2(input.fd, STDIN_FILENO) < 0)
		return false;
	__fpurge(stdin);
	clearerr(stdin);
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	set_debugger_hook(stop_in_debugger);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string script;
	const uint8_t* end = data + size;
	for (size_t lines = 0; data < end && lines < kMaxLines; lines++) {
		std::string line = NextLine(data, end);
		if (Allowed(line))
			script += line;
		else
			script += "\n";
	}
	if (!SetInput(script))
		abort();

	MemFs::Events().clear();
	status_t status = init_fs(kDevice, MemFs::Ops(), kInitFsName, nullptr);
	FUZZ_CHECK(status == B_OK, "init_fs: %s", status_text(status));

	do_kelcli();
	FUZZ_CHECK(cur_fd == -1, "the loop left descriptor %d open", cur_fd);

	status = shutdown_fs();
	FUZZ_CHECK(status == B_OK, "shutdown_fs after the session: %s", status_text(status));
	MemFs::Events().clear();
	return 0;
}
