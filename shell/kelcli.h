// The shell's command loop, its command table and the state its commands
// share.
//
// Everything here belongs to the main thread: the loop and every handler run
// there, one command at a time, and no lock guards the state.  The background
// copies of the load commands touch only gCopyNum (atomically).
#pragma once

#include "platform/types.h"

#include <atomic>
#include <cstddef>

// The descriptor of the current file, opened by open or make; -1 (or any
// negative value, after a failed open) while no file is open.
extern int cur_fd;

// The live-query slots: slot i is in use while gQueryCookie[i] is non-null;
// gQueryString[i] is then a heap copy of its query text.
constexpr int kMaxLiveQueries = 10;
extern void* gQueryCookie[kMaxLiveQueries];
extern char* gQueryString[kMaxLiveQueries];

// Numbers the targets of the concurrent file copies.
extern std::atomic<int32_t> gCopyNum;

typedef void (*cmd_func)(int argc, char** argv);

// One row of the command table.  The handler gets argv[0] as typed and
// argv[argc] == null.
struct cmd_entry {
	const char* name;
	cmd_func func;
	const char* help;
};

// The command table, terminated by a row of nulls.  Its order decides which
// command an abbreviation selects.
extern const cmd_entry kelcli_cmds[];

// The first row whose name begins with `word` (so every prefix abbreviates,
// and an empty word selects the first row), or null.
const cmd_entry* find_command(const char* word);

// True for "quit", "exit" and every longer word that begins with them.
bool is_quit_word(const char* word);

// Prints `prompt`, flushes standard output and reads one line of at most
// len - 1 characters (with its newline when it fits) into `input`.  Answers
// `input`, or null at the end of input or on a read error.
char* kelcli_getline(const char* prompt, char* input, int len);

// Reads and runs commands until "quit", "exit" or the end of input; then
// closes the current file.
void do_kelcli();

// Prints every row of the command table with its help text.
void do_help(int argc, char** argv);

// Closes the current file (whatever cur_fd holds) and marks it closed.
void close_current_file();

// Closes the current file when one is open.
void close_current_file_if_open();

// True when a current file is open; prints the shell's hint otherwise.
bool require_current_file();
