/*
 * Reads command lines from standard input, runs them and holds the state the handlers share.
 * do_kelcli reads a line, has build_argv split it and passes it to run_command, which looks the
 * first word up in the table and calls that row's handler. The current file lives in cur_fd, which
 * has room for one descriptor, so do_open and do_make close the old file before they open another.
 * The loop ends at a quit word, at the end of input or once end_signal is non-zero, and the
 * current file is closed after it.
 */
#include "shell/kelcli.h"

#include "kernel/syscalls.h"
#include "shell/argv.h"
#include "shell/commands.h"
#include "shell/end_signals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int cur_fd = -1;
// Both arrays start out as nulls, so at start-up each slot counts as free.
void* gQueryCookie[kMaxLiveQueries];
char* gQueryString[kMaxLiveQueries];
std::atomic<int32_t> gCopyNum{0};

static const char kPrompt[] = "kelcli>> ";
static const int kLineLength = 512;

// A short name must stand above the longer names that begin with it, because the lookup takes the
// first match. With rmall above rm, typing rm would run rmall. As it stands, "c" runs close, "cp"
// runs cp and not cptest, and "rma" runs rmall.
const cmd_entry kelcli_cmds[] = {
	{"ls", do_dir, "print a directory listing"},
	{"dir", do_dir, "print a directory listing (same as ls)"},
	{"open", do_open, "open an existing file for read/write access"},
	{"make", do_make, "create a file (optionally specifying a name)"},
	{"close", do_close, "close the currently open file"},
	{"mkdir", do_mkdir, "create a directory"},
	{"rdtest", do_read_test, "read N bytes from the current file. default is 256"},
	{"wrtest", do_write_test, "write N bytes to the current file. default is 256"},
	{"wrstream", do_write_stream,
		"write N blocks of 4096 bytes to the current file. default is 100000"},
	{"rm", do_rm, "remove the named file"},
	{"rmall", do_rmall, "remove all the files. if no dirname, use '.'"},
	{"rmdir", do_rmdir, "remove the named directory"},
	{"cp", do_copy, "copy a file to/from myfs. prefix a ':' for host filenames"},
	{"copy", do_copy, "same as cp"},
	{"trunc", do_trunc, "truncate a file to the size specified"},
	{"seek", do_seek, "seek to the position specified"},
	{"mv", do_rename, "rename a file or directory"},
	{"sync", do_sync, "call sync"},
	{"wrattr", do_write_attr,
		"write attribute \"name\" to the current file (N bytes [256])."},
	{"rdattr", do_read_attr,
		"read attribute \"name\" from the current file (N bytes [256])."},
	{"rmattr", do_remove_attr, "remove attribute \"name\" from the current file."},
	{"attrs", do_attrtest,
		"writes random attributes [a-z] up to 1023 bytes, N [10240] iterations."},
	{"lat_fs", do_lat_fs, "simulate what the lmbench test lat_fs does"},
	{"create", do_create, "create N files. default is 100"},
	{"delete", do_delete, "delete N files. default is 100"},
	{"query", do_query, "run a query on the file system"},
	{"startquery", do_startquery, "run a live query on the file system (up to 10)"},
	{"stopquery", do_stopquery, "stops live query N, or all of them if none is specified"},
	{"lsquery", do_listqueries, "list all live queries"},
	{"ioctl", do_ioctl, "execute ioctl() without an inode (okay, with the root node)"},
	{"fcntl", do_fcntl, "execute ioctl() with the active inode"},
	{"cptest", do_copytest, "copies all files from the given path"},
	{"threads", do_threadtest, "copies several files, and does a lat_fs simulaneously"},
	{"mfile", do_threadfiletest, "copies several big files simulaneously"},
	{"cio", do_cio, "does a I/O speed test"},
	{"chkkel", do_chkkel, "does a chkkel on the volume"},
	{"help", do_help, "print this help message"},
	{"?", do_help, "print this help message"},
	{nullptr, nullptr, nullptr},
};

const cmd_entry* find_command(const char* word)
{
	size_t length = strlen(word);
	for (const cmd_entry* row = kelcli_cmds; row->name != nullptr; row++) {
		if (strncmp(row->name, word, length) == 0)
			return row;
	}
	return nullptr;
}

bool is_quit_word(const char* word)
{
	return strncmp(word, "quit", 4) == 0 || strncmp(word, "exit", 4) == 0;
}

char* kelcli_getline(const char* prompt, char* input, int len)
{
	printf("%s", prompt);
	// The prompt has no newline, so a buffered stdout could hold it back while fgets waits for
	// input.
	fflush(stdout);
	return fgets(input, len, stdin);
}

void do_help(int, char**)
{
	printf("commands kelcli understands:\n");
	for (const cmd_entry* row = kelcli_cmds; row->name != nullptr; row++)
		printf("%8s - %s\n", row->name, row->help);
}

void close_current_file()
{
	// The last close stores what the writes left pending: its failure is
	// the user's to see.
	status_t status = sys_close(true, cur_fd);
	// With no file open the failed close is passed over in silence.
	if (status != B_OK && cur_fd >= 0)
		printf("error closing: %s\n", status_text(status));
	// Reset even when the close failed, so that later commands do not use or close the old
	// descriptor again.
	cur_fd = -1;
}

void close_current_file_if_open()
{
	if (cur_fd >= 0)
		close_current_file();
}

bool require_current_file()
{
	if (cur_fd >= 0)
		return true;
	printf("no file open! (open or create one with open or make)\n");
	return false;
}

// Runs one split line.  Answers false when the line asks to leave the loop.
static bool run_command(int argc, char** argv)
{
	const cmd_entry* row = find_command(argv[0]);
	if (row != nullptr)
		row->func(argc, argv);
	// No table name begins with quit or exit, so row is null for these words. Testing them here,
	// before the message below, keeps them from being reported as not understood.
	if (is_quit_word(argv[0]))
		return false;
	if (row == nullptr && argv[0][0] != '\0')
		printf("command `%s' not understood\n", argv[0]);
	return true;
}

void do_kelcli()
{
	char line[kLineLength];
	// A signal that ends the shell is seen before the next line is read.
	while (end_signal() == 0) {
		if (kelcli_getline(kPrompt, line, sizeof(line)) == nullptr)
			break;
		// A signal can arrive although a whole line was read. That line is dropped, so no new
		// command starts once the shell has been asked to end.
		if (end_signal() != 0)
			break;
		int argc;
		char** argv = build_argv(line, &argc);
		if (argv == nullptr)
			continue;
		// A blank line has no first word: argv[0] would be null, and find_command passes it to
		// strlen.
		if (argc == 0) {
			free(argv);
			continue;
		}
		bool goOn = run_command(argc, argv);
		// Freed before goOn is looked at, so the quitting path releases it too.
		free(argv);
		if (!goOn)
			break;
	}

	// Leave the terminal on a fresh line after the end of input.
	if (feof(stdin) || end_signal() != 0)
		printf("\n");
	if (end_signal() != 0)
		printf("%s: closing the open file and unmounting /myfs\n", end_signal_name());
	// After a failed open cur_fd can be a negative error other than -1. close_current_file then
	// prints nothing and sets it back to -1.
	if (cur_fd != -1)
		close_current_file();
}
