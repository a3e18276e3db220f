// Load and timing: many small files in the manner of lat_fs, numbered test
// files, a timed read loop, tree copies, and copies on background threads.
#include "shell/load_commands.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "platform/thread.h"
#include "shell/arguments.h"
#include "shell/commands.h"
#include "shell/kelcli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The longest path is "/myfs/test/" plus the 20 digits of the largest 64-bit number, 32 bytes with
// the terminator.
static const size_t kNumberedPathSize = 64;
static const size_t kCioPathSize = 256;
// A regular file with permissions 0700.
static const int kFileMode = 0x81C0;
static const int kTestDirPerms = 0700;

static const unsigned long kDefaultLatFsFiles = 1000;
// do_lat_fs does one full round of creating and deleting for each size.
static const off_t kLatFsSizes[] = {0, 1024};
static const unsigned long kDefaultTestFiles = 100;

static const char kTestDirectory[] = "/myfs/test";
static const char kCopyTarget[] = "/myfs";

// A complete run reads 512 * 16 * 4096 = 33554432 bytes, rereading the first 65536 bytes of the
// file in each pass.
static const int kCioPasses = 512;
static const int kCioReadsPerPass = 16;
static const size_t kCioReadSize = 4096;
static const char kCioDefaultName[] = "kelcli";

static const char kCopyThreadName[] = "copythread";

// ---- One file -------------------------------------------------------------------

// What mkfile writes; its content is of no importance.  Shared read-only.
static const char kFiller[kMkfilePieceSize] = {};

// Creates the file and writes `size` bytes in pieces of at most kFiller's size. A size of 0 skips
// the loop and writes nothing. Failures are only printed, so callers such as do_lat_fs carry on
// with the next file.
void mkfile(const char* path, off_t size)
{
	int fd = sys_open(true, -1, path, OPEN_READ_WRITE | OPEN_CREATE, kFileMode, false);
	if (fd < 0) {
		printf("error creating: %s\n", path);
		return;
	}
	off_t left = size;
	while (left > 0) {
		// The last piece is whatever is left. The comparison is made in off_t, so a large
		// remainder is not cut down by the cast to size_t.
		size_t piece = left < static_cast<off_t>(sizeof(kFiller))
			? static_cast<size_t>(left) : sizeof(kFiller);
		ssize_t written = sys_write(true, fd, kFiller, piece);
		// A short write counts as a failure just as a negative result does; the message names the
		// size of the whole file, not of the piece.
		if (written != static_cast<ssize_t>(piece)) {
			printf("error writing %lld bytes to %s\n", static_cast<long long>(size), path);
			break;
		}
		left -= static_cast<off_t>(piece);
	}
	// Reached after a failed write as well, so the descriptor is not leaked.
	if (sys_close(true, fd) != B_OK)
		printf("close failed?\n");
}

// The unsigned argument at `index`, converted in base 0 whenever it is given.
static unsigned long given_number(int argc, char** argv, int index, unsigned long fallback)
{
	// Base 0 lets the prefix choose the notation: "100" is 100, "0x10" is 16 and "010" is 8. Text
	// without a number gives 0, not the fallback.
	return index < argc ? strtoul(argv[index], nullptr, 0) : fallback;
}

static void numbered_path(char* path, const char* directory, unsigned long number)
{
	// Five digits are a minimum, not a limit: 7 gives "/myfs/00007" and 123456 gives
	// "/myfs/123456". Creation and removal both build their names here, so they agree on them.
	snprintf(path, kNumberedPathSize, "%s/%.5lu", directory, number);
}

static void remove_numbered(const char* directory, unsigned long count, bool announce)
{
	char path[kNumberedPathSize];
	// A failed removal is reported and the loop goes on, so a gap in the numbers does not leave
	// the later files behind.
	for (unsigned long i = 0; i < count; i++) {
		numbered_path(path, directory, i);
		if (announce)
			printf("DELETING: %s\n", path);
		if (sys_unlink(true, -1, path) != B_OK)
			printf("lat_fs: failed to remove: %s\n", path);
	}
}

void do_lat_fs(int argc, char** argv)
{
	unsigned long count = given_number(argc, argv, 1, kDefaultLatFsFiles);
	char path[kNumberedPathSize];
	// The files of one size are all deleted before the next round, which uses the same names
	// again.
	for (off_t size : kLatFsSizes) {
		printf("CREATING: %lu files of %5lld bytes each\n", count, static_cast<long long>(size));
		for (unsigned long i = 0; i < count; i++) {
			numbered_path(path, "/myfs", i);
			mkfile(path, size);
		}
		printf("DELETING: %lu files of %5lld bytes each\n", count, static_cast<long long>(size));
		remove_numbered("/myfs", count, false);
	}
}

void do_create(int argc, char** argv)
{
	unsigned long count = given_number(argc, argv, 1, kDefaultTestFiles);
	unsigned long size = given_number(argc, argv, 2, 0);
	status_t status = sys_mkdir(true, -1, kTestDirectory, kTestDirPerms);
	// The directory may remain from an earlier run, since do_delete removes only the files in it.
	// Other failures are printed, and the files are still attempted.
	if (status != B_OK && status != B_FILE_EXISTS) {
		printf("mkdir of %s returned: %s (%d)\n", kTestDirectory, status_text(status),
			static_cast<int>(status));
	}
	printf("creating %lu files (each %lu bytes long)...\n", count, size);
	char path[kNumberedPathSize];
	for (unsigned long i = 0; i < count; i++) {
		numbered_path(path, kTestDirectory, i);
		mkfile(path, static_cast<off_t>(size));
	}
}

void do_delete(int argc, char** argv)
{
	// The count has to match the one given to do_create: after "create 200", a plain "delete"
	// removes 00000 to 00099 and leaves 00100 to 00199.
	remove_numbered(kTestDirectory, given_number(argc, argv, 1, kDefaultTestFiles), true);
}

// ---- Timing ---------------------------------------------------------------------

void SubTime(struct timeval* a, struct timeval* b, struct timeval* result)
{
	// Borrows a second when the microseconds would go negative: 5 s 200000 minus 3 s 700000
	// becomes 4 s 1200000 minus 3 s 700000, which is 1 s 500000. The borrow is made in *a itself,
	// so the caller's value changes. *a must not be the earlier time.
	if (a->tv_usec < b->tv_usec) {
		a->tv_sec--;
		a->tv_usec += 1000000;
	}
	result->tv_sec = a->tv_sec - b->tv_sec;
	result->tv_usec = a->tv_usec - b->tv_usec;
}

static const char* read_error_text(ssize_t result)
{
	// A short read is no error of the file system, but the test wanted full
	// pieces.
	return status_text(result < 0 ? static_cast<status_t>(result) : B_IO_ERROR);
}

// One pass of the read loop: answers the bytes read, and false in *seekFailed
// when the rewind worked.
static off_t cio_pass(int fd, char* buffer, bool* seekFailed)
{
	off_t total = 0;
	for (int i = 0; i < kCioReadsPerPass; i++) {
		ssize_t result = sys_read(true, fd, buffer, kCioReadSize);
		// Bytes of a short read are counted before the pass stops. A file of 10000 bytes gives
		// 4096, 4096 and 1808, so the pass answers 10000.
		if (result > 0)
			total += result;
		if (result != static_cast<ssize_t>(kCioReadSize)) {
			printf("cio read: %s\n", read_error_text(result));
			break;
		}
	}
	// Rewinds after a broken-off pass too, so that the next one starts at offset 0.
	off_t position = sys_lseek(true, fd, 0, 0);
	*seekFailed = position != 0;
	if (*seekFailed) {
		printf("cio lseek: %s\n",
			status_text(position < 0 ? static_cast<status_t>(position) : B_ERROR));
	}
	return total;
}

void do_cio(int argc, char** argv)
{
	char path[kCioPathSize];
	if (!volume_path(path, sizeof(path), argc > 1 ? argv[1] : kCioDefaultName, "cio"))
		return;
	// Uses a descriptor of its own, so the current file and its position stay as they are.
	int fd = sys_open(true, -1, path, OPEN_READ_ONLY, 0, false);
	if (fd < 0) {
		printf("can't open %s\n", path);
		return;
	}
	char* buffer = static_cast<char*>(malloc(kCioReadSize));
	if (buffer == nullptr) {
		printf("out of memory\n");
		// Closing a descriptor only read from: there is nothing of it left to lose.
		ignore_status(sys_close(true, fd));
		return;
	}

	struct timeval start, end, elapsed;
	// The clock covers only the passes, not the open or the allocation.
	gettimeofday(&start, nullptr);
	off_t total = 0;
	for (int pass = 0; pass < kCioPasses; pass++) {
		bool seekFailed;
		total += cio_pass(fd, buffer, &seekFailed);
		// Only a failed rewind ends the test early, as the next pass would start at the wrong
		// place. After a read error the remaining passes still run.
		if (seekFailed)
			break;
	}
	gettimeofday(&end, nullptr);
	SubTime(&end, &start, &elapsed);
	// The microseconds are padded to six digits, so 1 s and 500 us print as 1.000500.
	printf("read %lld bytes in %2ld.%.6ld seconds\n", static_cast<long long>(total),
		static_cast<long>(elapsed.tv_sec), static_cast<long>(elapsed.tv_usec));
	free(buffer);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
}

// ---- Settings -------------------------------------------------------------------

static const char* setting(const char* variable, const char* fallback)
{
	const char* value = getenv(variable);
	// A variable set to an empty text counts as unset. The result belongs to the environment or is
	// a literal, so callers must not free it.
	return value != nullptr && value[0] != '\0' ? value : fallback;
}

const char* cptest_directory()
{
	return setting("KEL_CPTEST_DIR", "/usr/share/doc");
}

const char* threads_directory(int index)
{
	// `index` must lie below kThreadsDirCount. Raising that constant without adding entries here
	// would leave null pointers, which getenv cannot take.
	static const char* const kVariables[kThreadsDirCount] = {"KEL_THREADS_DIR1",
		"KEL_THREADS_DIR2"};
	static const char* const kDefaults[kThreadsDirCount] = {"/usr/share/doc", "/usr/share/man"};
	return setting(kVariables[index], kDefaults[index]);
}

const char* mfile_file(int index)
{
	static const char* const kVariables[kMfileFileCount] = {"KEL_MFILE_FILE1",
		"KEL_MFILE_FILE2", "KEL_MFILE_FILE3"};
	static const char* const kDefaults[kMfileFileCount] = {"/bin/sh", "/bin/ls", "/bin/cat"};
	return setting(kVariables[index], kDefaults[index]);
}

// ---- Tree copies and background copies -------------------------------------------

void do_copytest(int argc, char** argv)
{
	if (argc > 2) {
		printf("usage: copytest <path>");
		return;
	}
	// copydirthread comes this way on a background thread, so this path must stay clear of the
	// state that belongs to the main thread, such as cur_fd.
	if (argc == 2) {
		copydir(argv[1], kCopyTarget);
		return;
	}
	const char* from = cptest_directory();
	printf("copying from: %s\n", from);
	copydir(from, kCopyTarget);
}

// Owns `data`, a heap copy made by start_copy, and frees it when the copy is done. The answer is
// B_OK however the copy went.
int32_t copydirthread(void* data)
{
	char* path = static_cast<char*>(data);
	char command[] = "cptest";
	char* argv[] = {command, path, nullptr};
	do_copytest(2, argv);
	free(path);
	return B_OK;
}

int32_t copyfilethread(void* data)
{
	char* path = static_cast<char*>(data);
	// fetch_add hands out the value from before the addition, so two threads cannot get the same
	// number and write to the same target. The first number is 0, which gives "target0".
	long number = gCopyNum.fetch_add(1);
	char target[32];
	snprintf(target, sizeof(target), "target%ld", number);
	do_copy_to_myfs(path, target);
	free(path);
	return B_OK;
}

// The copies started and not yet waited for.
static std::vector<thread_id> sCopyThreads;

// Starts one background copy of `path`.  A copy that cannot be started is
// not reported.
static void start_copy(thread_func body, const char* path)
{
	// The thread may outlive the caller's string and frees what it is given, so it gets its own
	// copy.
	char* data = strdup(path);
	if (data == nullptr)
		return;
	thread_id thread = spawn_thread(body, kCopyThreadName, B_NORMAL_PRIORITY, data);
	if (thread < 0) {
		// No thread runs to free the copy, so it is released here.
		free(data);
		return;
	}
	// Should the thread not start now, waiting for it at the end starts it.
	resume_thread(thread);
	sCopyThreads.push_back(thread);
}

void do_threadtest(int, char**)
{
	// Returns once the copies are started; they go on while the user types further commands.
	for (int i = 0; i < kThreadsDirCount; i++)
		start_copy(copydirthread, threads_directory(i));
}

void do_threadfiletest(int, char**)
{
	for (int i = 0; i < kMfileFileCount; i++)
		start_copy(copyfilethread, mfile_file(i));
	char command[] = "lat_fs";
	char* argv[] = {command, nullptr};
	// Runs on the main thread while the copies are busy, to load the volume from several sides.
	// With an argc of 1 it takes the default of 1000 files.
	do_lat_fs(1, argv);
}

void wait_for_copy_threads()
{
	// Blocks until the last copy has ended. It has to come before the volume is unmounted, as the
	// copies still write to it.
	for (thread_id thread : sCopyThreads) {
		status_t result;
		wait_for_thread(thread, &result);
	}
	// Forgets the finished threads, so that a second call does not wait for them again.
	sCopyThreads.clear();
}
