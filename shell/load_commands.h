// The routines behind the load and timing commands, and the background
// copies of threads and mfile.
//
// Background copies run on host threads named "copythread".  The commands
// that start them return at once and never wait; the end of the shell
// (end_shell) waits for every copy still running before it unmounts the
// volume, so that no copy is cut off in the middle of a system call.  The list
// of started threads belongs to the main thread, which is the only one that
// starts copies and the one that waits for them.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <sys/time.h>

// Creates the file `path` (a full path) read-write with permissions 0700 and
// writes `size` bytes of filler into it, in pieces of at most
// kMkfilePieceSize bytes (a single write for sizes up to that).  Failures are
// reported; a file that cannot be created is left alone.
constexpr size_t kMkfilePieceSize = 16384;
void mkfile(const char* path, off_t size);

// result = a - b.  When a's microseconds are below b's, a lends one second
// to its microseconds (a itself is changed).
void SubTime(struct timeval* a, struct timeval* b, struct timeval* result);

// The bodies of the background copies; `data` is a heap copy (strdup) of a
// host path, which the thread frees.  copydirthread copies that tree into the
// volume root as "cptest path" does; copyfilethread copies that file into the
// volume as "target<n>", n being the next value of gCopyNum.
int32_t copydirthread(void* data);
int32_t copyfilethread(void* data);

// The host paths of the load commands.  Each comes from an environment
// variable when that is set and not empty, else from a default that exists
// on a freshly installed machine:
//   cptest:  KEL_CPTEST_DIR                        (/usr/share/doc)
//   threads: KEL_THREADS_DIR1, KEL_THREADS_DIR2    (/usr/share/doc, /usr/share/man)
//   mfile:   KEL_MFILE_FILE1 .. KEL_MFILE_FILE3    (/bin/sh, /bin/ls, /bin/cat)
constexpr int kThreadsDirCount = 2;
constexpr int kMfileFileCount = 3;
const char* cptest_directory();
const char* threads_directory(int index);
const char* mfile_file(int index);

// Waits for every background copy started so far to end.  Main thread only.
void wait_for_copy_threads();
