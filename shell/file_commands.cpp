// Listing, the current file, test patterns, removal, truncation, seeking,
// renaming, syncing and raw control requests.
#include "shell/commands.h"

#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "shell/arguments.h"
#include "shell/hexdump.h"
#include "shell/kelcli.h"
#include "shell/random_name.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Path buffers: they bound the length of the names typed.
static const size_t kDirPathSize = 128;
// Shared by open, make and mkdir. The size counts the whole path with its terminating NUL, not
// just the part typed.
static const size_t kFilePathSize = 64;
static const size_t kRemovePathSize = 256;
// Room for a directory path of kDirPathSize, a slash and an entry name: with the longest directory
// path (127 characters) a name of up to 383 characters still fits beside the NUL.
static const size_t kEntryPathSize = 512;
static const size_t kRenamePathSize = 128;

// Covers the fixed fields of the record as well as the name, so the longest name is somewhat
// shorter than this.
static const size_t kDirEntrySize = 512;
// Listing and removal loops give up after this many failed entries.
static const int kErrorBudget = 10;
// Caps only what read_test prints; the read itself still uses the full size asked for.
static const size_t kMaxDumpBytes = 512;
static const size_t kStreamBlockSize = 4096;

static const unsigned long kDefaultTestBytes = 256;
// At kStreamBlockSize bytes a block this comes to 409,600,000 bytes.
static const unsigned long kDefaultStreamBlocks = 100000;

static const int kNewFilePerms = 0666;
static const int kSeekFromStart = 0;

// Device types of st_mode, which the listing shows but the volume never holds.
static const uint32_t kTypeBlockDevice = 0x6000;
static const uint32_t kTypeCharDevice = 0x2000;
static const int kNewDirPerms = 0700;

// ---- Directory reading ----------------------------------------------------------

// One directory entry with room for its name.
union dir_entry_buffer {
	// Gives the raw bytes the alignment of the record, so the kernel side can fill them in as a
	// dirent.
	kernel::dirent entry;
	char bytes[kDirEntrySize];
};

// Reads the entries of an open directory one at a time and hands each to
// `visit`; read failures count against the error budget as the visitor's own
// failures do.  Prints the closing failure line when the loop gave up.
template<typename Visitor>
static void for_each_entry(int dirFd, Visitor visit)
{
	// One buffer serves the whole loop. The entry and name handed to `visit` are overwritten by
	// the next read, so a visitor must copy whatever it wants to keep.
	dir_entry_buffer buffer;
	// The failure messages print the name even if the very first read fails; zeroing makes that an
	// empty string instead of stray stack bytes.
	memset(&buffer, 0, sizeof(buffer));
	// The name runs past the record's declared one-character array, so it is
	// addressed through the buffer that holds it.
	const char* name = buffer.bytes + offsetof(kernel::dirent, d_name);
	// Counts failures over the whole directory. A success does not reset it, so scattered failures
	// add up just as consecutive ones do.
	int errors = 0;
	bool gaveUp = false;
	for (;;) {
		// Asks for a single entry per call, so the name always sits at the fixed offset computed
		// above.
		int count = sys_readdir(true, dirFd, &buffer.entry, sizeof(buffer), 1);
		bool failed;
		if (count < 0) {
			printf("readdir failed for: %s\n", name);
			failed = true;
		} else if (count == 0) {
			// The normal end of the directory: leaves gaveUp false, so no closing failure line is
			// printed.
			break;
		} else {
			failed = !visit(buffer.entry, name);
		}
		// The counter moves only on a failure, and the test is "greater than": with a budget of
		// 10, ten failures are tolerated and the eleventh ends the loop. Without this limit a read
		// that fails every time would loop forever.
		if (failed && ++errors > kErrorBudget) {
			gaveUp = true;
			break;
		}
	}
	if (gaveUp)
		printf("readdir failed on: %s\n", name);
}

// "/myfs/" and the optional argument; refuses names that do not fit.
static bool directory_argument(int argc, char** argv, char* path, size_t size,
	const char* command)
{
	return volume_path(path, size, argc > 1 ? argv[1] : "", command);
}

// A negative result has already been reported, so callers just return. Otherwise the caller owns
// the descriptor and must hand it to sys_closedir.
static int open_directory(const char* path)
{
	int fd = sys_opendir(true, -1, path, false);
	if (fd < 0)
		printf("dir: error opening: %s\n", path);
	return fd;
}

void mode_bits_to_str(uint32_t mode, char* str)
{
	// Lays down all ten characters and the NUL at once. The code below only replaces single
	// dashes, so the string stays terminated, and a regular file keeps its leading dash.
	strcpy(str, "----------");
	switch (mode & S_FORMAT_MASK) {
		case S_TYPE_DIRECTORY: str[0] = 'd'; break;
		case S_TYPE_LINK: str[0] = 'l'; break;
		case kTypeBlockDevice: str[0] = 'b'; break;
		case kTypeCharDevice: str[0] = 'c'; break;
		default: break;
	}
	static const char kBits[] = "rwx";
	// Walks the nine permission bits from the owner's read bit down. For i = 4 the mask is 0400 >>
	// 4 = 0020, the group's write bit, and kBits[4 % 3] puts 'w' into str[5].
	for (int i = 0; i < 9; i++) {
		if ((mode & (0400u >> i)) != 0)
			str[1 + i] = kBits[i % 3];
	}
}

// False tells for_each_entry to charge the entry to the error budget; do_dir then leaves it out of
// its total.
static bool print_entry(int dirFd, const kernel::dirent& entry, const char* name)
{
	kernel::stat st;
	memset(&st, 0, sizeof(st));
	// Looks the name up relative to the open directory, so no full path has to be built and no
	// path buffer limits the name.
	status_t status = sys_rstat(true, dirFd, name, &st, true);
	if (status != B_OK) {
		printf("stat failed for: %s (%lld)\n", name,
			static_cast<long long>(entry.d_ino));
		return false;
	}
	char date[64];
	time_t modified = static_cast<time_t>(st.st_mtime);
	struct tm local;
	// strftime answers 0 when the text does not fit and leaves the buffer's contents unspecified,
	// so both failures fall back to an empty date.
	if (localtime_r(&modified, &local) == nullptr
		|| strftime(date, sizeof(date), "%b %d %I:%M", &local) == 0)
		date[0] = '\0';
	char modeString[11];
	mode_bits_to_str(st.st_mode, modeString);
	printf("%12lld %s %6d %6d %12lld %s %s\n", static_cast<long long>(st.st_ino), modeString,
		static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
		static_cast<long long>(st.st_size), date, name);
	return true;
}

void do_dir(int argc, char** argv)
{
	char path[kDirPathSize];
	if (!directory_argument(argc, argv, path, sizeof(path), "dir"))
		return;
	int dirFd = open_directory(path);
	if (dirFd < 0)
		return;

	printf("Directory listing for: %s\n", path);
	printf("      inode#  mode bits     uid    gid        size    Date      Name\n");
	long listed = 0;
	for_each_entry(dirFd, [&](const kernel::dirent& entry, const char* name) {
		if (!print_entry(dirFd, entry, name))
			return false;
		listed++;
		return true;
	});
	printf("%ld files in directory!\n", listed);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_closedir(true, dirFd));
}

void do_rmall(int argc, char** argv)
{
	char path[kDirPathSize];
	if (!directory_argument(argc, argv, path, sizeof(path), "rmall"))
		return;
	int dirFd = open_directory(path);
	if (dirFd < 0)
		return;

	long removed = 0;
	for_each_entry(dirFd, [&](const kernel::dirent& entry, const char* name) {
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			return true;
		char entryPath[kEntryPathSize];
		int length = snprintf(entryPath, sizeof(entryPath), "%s/%s", path, name);
		if (length < 0 || static_cast<size_t>(length) >= sizeof(entryPath)) {
			printf("rmall: name too long: %s/%s\n", path, name);
			return false;
		}
		if (sys_unlink(true, -1, entryPath) != B_OK) {
			printf("unlink failed for: %s (%lld)\n", entryPath,
				static_cast<long long>(entry.d_ino));
			return false;
		}
		removed++;
		return true;
	});
	printf("%ld files removed!\n", removed);
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_closedir(true, dirFd));
}

// ---- The current file -----------------------------------------------------------

// The path of open, make and mkdir: the typed name, or a random one.
static bool file_argument(int argc, char** argv, char* path, size_t size, const char* command)
{
	if (argc < 2) {
		make_random_name(path, size);
		return true;
	}
	return volume_path(path, size, argv[1], command);
}

void do_open(int argc, char** argv)
{
	// Comes before cur_fd is overwritten, or the old descriptor would be lost while still open. It
	// also precedes the name check, so a refused name still closes the previous file.
	close_current_file_if_open();
	char path[kFilePathSize];
	if (!file_argument(argc, argv, path, sizeof(path), "open"))
		return;
	// On failure cur_fd holds the negative error code, which the message below turns into text.
	cur_fd = sys_open(true, -1, path, OPEN_READ_WRITE, 0, false);
	if (cur_fd >= 0)
		printf("opened: %s\n", path);
	else
		printf("error opening %s : %s (%d)\n", path, status_text(cur_fd), cur_fd);
}

void do_make(int argc, char** argv)
{
	close_current_file_if_open();
	char path[kFilePathSize];
	// A name that starts with a slash is taken as the full path; anything else goes the way of
	// open, with a random name when none was typed. The argc test must come first, as it guards
	// the access to argv[1].
	bool fits = argc > 1 && argv[1][0] == '/'
		? copy_path(path, sizeof(path), argv[1], "make")
		: file_argument(argc, argv, path, sizeof(path), "make");
	if (!fits)
		return;
	// Creates the file if needed but does not truncate: an existing file is opened with its
	// contents intact.
	cur_fd = sys_open(true, -1, path, OPEN_READ_WRITE | OPEN_CREATE, kNewFilePerms, false);
	if (cur_fd >= 0)
		printf("opened: %s\n", path);
	else
		printf("error creating: %s: %s\n", path, status_text(cur_fd));
}

void do_close(int, char**)
{
	close_current_file();
}

void do_mkdir(int argc, char** argv)
{
	char path[kFilePathSize];
	if (!file_argument(argc, argv, path, sizeof(path), "mkdir"))
		return;
	status_t status = sys_mkdir(true, -1, path, kNewDirPerms);
	if (status != B_OK)
		printf("mkdir of %s returned: %s (%d)\n", path, status_text(status), status);
}

// ---- Test patterns --------------------------------------------------------------

// A buffer of `size` bytes (at least one, so that 0 is no failure), or null
// after the shell's message.
static unsigned char* allocate_test_buffer(size_t size)
{
	unsigned char* buffer = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
	if (buffer == nullptr)
		printf("no memory for write buffer of %zu bytes\n", size);
	return buffer;
}

static void fill_pattern(unsigned char* buffer, size_t size)
{
	// The pattern repeats every 256 bytes, so a byte tells its offset within the block: offset 300
	// holds 300 & 0xff = 44.
	for (size_t i = 0; i < size; i++)
		buffer[i] = static_cast<unsigned char>(i & 0xff);
}

void do_read_test(int argc, char** argv)
{
	if (!require_current_file())
		return;
	size_t size = numeric_argument(argc, argv, 1, kDefaultTestBytes);
	unsigned char* buffer = allocate_test_buffer(size);
	if (buffer == nullptr)
		return;
	// Bytes the read does not reach show as ff in the dump.
	memset(buffer, 0xff, size);
	ssize_t result = sys_read(true, cur_fd, buffer, size);
	// Dumps the buffer whatever the read returned; the result printed next tells how many of the
	// bytes came from the file.
	hexdump(buffer, size < kMaxDumpBytes ? size : kMaxDumpBytes);
	printf("read read %zu bytes and returned %zd\n", size, result);
	free(buffer);
}

void do_write_test(int argc, char** argv)
{
	if (!require_current_file())
		return;
	size_t size = numeric_argument(argc, argv, 1, kDefaultTestBytes);
	unsigned char* buffer = allocate_test_buffer(size);
	if (buffer == nullptr)
		return;
	fill_pattern(buffer, size);
	ssize_t result = sys_write(true, cur_fd, buffer, size);
	printf("write wrote %zu bytes and returned %zd\n", size, result);
	free(buffer);
}

void do_write_stream(int argc, char** argv)
{
	if (!require_current_file())
		return;
	unsigned long blocks = numeric_argument(argc, argv, 1, kDefaultStreamBlocks);
	// Filled once and written repeatedly. As 4096 is a multiple of 256, the pattern runs on across
	// block borders without a jump.
	unsigned char buffer[kStreamBlockSize];
	fill_pattern(buffer, sizeof(buffer));
	// With no block to write, nothing was written and nothing failed.
	ssize_t result = 0;
	for (unsigned long i = 0; i < blocks; i++) {
		result = sys_write(true, cur_fd, buffer, sizeof(buffer));
		if (result < 0)
			break;
	}
	// Both numbers describe a single block, the last one tried, not the stream's total: three
	// complete blocks still report 4096 and 4096.
	printf("write wrote %zu bytes and returned %zd\n", sizeof(buffer), result);
}

// ---- Removing -------------------------------------------------------------------

void do_rm(int argc, char** argv)
{
	close_current_file_if_open();
	if (argc < 2) {
		printf("rm: need a file name to remove\n");
		return;
	}
	char path[kRemovePathSize];
	if (!volume_path(path, sizeof(path), argv[1], "rm"))
		return;
	status_t status = sys_unlink(true, -1, path);
	if (status != B_OK)
		printf("error removing: %s: %s\n", path, status_text(status));
}

void do_rmdir(int argc, char** argv)
{
	close_current_file_if_open();
	if (argc < 2) {
		printf("rm: need a file name to remove\n");
		return;
	}
	char path[kRemovePathSize];
	if (!volume_path(path, sizeof(path), argv[1], "rmdir"))
		return;
	status_t status = sys_rmdir(true, -1, path);
	if (status != B_OK)
		printf("rmdir: error removing: %s: %s\n", path, status_text(status));
}

// ---- Other commands -------------------------------------------------------------

void do_trunc(int argc, char** argv)
{
	if (argc < 3) {
		printf("usage: trunc fname newsize\n");
		return;
	}
	char path[kRemovePathSize];
	if (!volume_path(path, sizeof(path), argv[1], "trunc"))
		return;
	kernel::stat st;
	memset(&st, 0, sizeof(st));
	// Parses straight into the record that is passed on; a size that is refused returns before the
	// volume is touched.
	if (!parse_offset(argv[2], &st.st_size)) {
		printf("trunc: size out of range: %s\n", argv[2]);
		return;
	}
	// The mask selects the size alone, so the zeros in the other fields are not applied to the
	// file.
	status_t status = sys_wstat(true, -1, path, &st, WSTAT_SIZE, false);
	if (status != B_OK)
		printf("truncate to %lld bytes failed for %s\n", static_cast<long long>(st.st_size), path);
}

void do_seek(int argc, char** argv)
{
	if (!require_current_file())
		return;
	if (argc < 2) {
		printf("usage: seek pos\n");
		return;
	}
	off_t position;
	if (!parse_offset(argv[1], &position)) {
		printf("seek: position out of range: %s\n", argv[1]);
		return;
	}
	off_t result = sys_lseek(true, cur_fd, position, kSeekFromStart);
	// An absolute seek answers the new position, so anything else, a negative error code included,
	// is a failure.
	if (result != position)
		printf("seek to %lld failed (%lld)\n", static_cast<long long>(position),
			static_cast<long long>(result));
}

void do_rename(int argc, char** argv)
{
	close_current_file_if_open();
	if (argc < 3) {
		printf("rename needs two arguments!\n");
		return;
	}
	char oldPath[kRenamePathSize];
	char newPath[kRenamePathSize];
	// The || stops at the first name refused, so the rename runs only with both paths complete.
	if (!volume_path(oldPath, sizeof(oldPath), argv[1], "mv")
		|| !volume_path(newPath, sizeof(newPath), argv[2], "mv"))
		return;
	status_t status = sys_rename(true, -1, oldPath, -1, newPath);
	if (status != B_OK)
		printf("rename failed with err: %s\n", status_text(status));
}

void do_sync(int, char**)
{
	status_t status = sys_sync();
	if (status != B_OK)
		printf("sync failed with err %s\n", status_text(status));
}

// The commands are given no buffer: those that answer through one refuse,
// and the ones that only act (uncached access, the dumps) act.
static status_t control(int fd, const char* command)
{
	return sys_ioctl(true, fd, atoi(command), nullptr, 0);
}

void do_ioctl(int argc, char** argv)
{
	if (argc < 2) {
		printf("ioctl: too few arguments\n");
		return;
	}
	int fd = sys_open(true, -1, "/myfs/.", OPEN_READ_ONLY, 0, false);
	if (fd < 0) {
		printf("ioctl: error opening '.'\n");
		return;
	}
	if (control(fd, argv[1]) < B_OK)
		printf("ioctl: error!\n");
	// Closing a descriptor only read from: there is nothing of it left to lose.
	ignore_status(sys_close(true, fd));
}

void do_fcntl(int argc, char** argv)
{
	if (!require_current_file())
		return;
	if (argc < 2) {
		printf("fcntl: too few arguments\n");
		return;
	}
	// Goes through the same sys_ioctl path, but on the current file, which stays open afterwards.
	if (control(cur_fd, argv[1]) < B_OK)
		printf("fcntl: error!\n");
}
