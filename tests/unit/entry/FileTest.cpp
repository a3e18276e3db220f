// Open files, stat changes and who may make them.
#include "tests/unit/entry/EntryFixture.h"

#include "core/Caller.h"
#include "core/Volume.h"
#include "core/kernel_interface_entry.h"
#include "kernel/syscalls.h"

#include <atomic>
#include <thread>

namespace kel_test {
namespace {

// Each test changes a file through the system calls, or in one case through the fs_entry table,
// and compares the outcome with stat, the bytes read back, the size and last_modified indices or
// the notifications. Several remount in between, so that what they check must have reached the
// volume. AsCaller changes who is asking until its scope ends, which makes its braces part of the
// permission tests. An inode taken with Get is handed back with Put before the test goes on to
// remount or ends.
class FileTest : public EntryFixture {};

TEST_F(FileTest, DataSurvivesARemountAtEverySize)
{
	// The sizes sit on both sides of 1024 and of 12 * 1024 = 12288, next to the empty file and two
	// larger ones that are no multiple of 1024.
	const size_t sizes[] = {0, 1, 1023, 1024, 1025, 12 * 1024, 12 * 1024 + 1, 70000, 300000};
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		// The size also serves as the second argument of Pattern, so the expected bytes can be
		// rebuilt after the remount without keeping them.
		ASSERT_STATUS(B_OK, WriteFile("f" + std::to_string(size), Pattern(size, uint32_t(size))));
		EXPECT_EQ(off_t(size), Stat("f" + std::to_string(size)).st_size);
	}
	ASSERT_STATUS(B_OK, Remount());
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		std::string name = "f" + std::to_string(size);
		EXPECT_EQ(Pattern(size, uint32_t(size)), ReadFile(name));
		// The close moved the index entries to what the node reports.
		Inode* inode = Get(name);
		// The keys come from the inode itself, so this checks that index and inode agree; the
		// content check above covers the length.
		const off_t stored = inode->Size();
		EXPECT_TRUE(IndexHolds("size", &stored, sizeof(stored), inode->ID()));
		const int64_t modified = inode->LastModified();
		EXPECT_TRUE(IndexHolds("last_modified", &modified, sizeof(modified), inode->ID()));
		Put(inode);
	}
}

TEST_F(FileTest, TruncationFreesTheBlocksOfAStillOpenWriter)
{
	// Taken before the file exists, so the last count below includes the block of its inode.
	const off_t freeBefore = fVolume->FreeBlocks();
	int writer = sys_open(true, -1, P("t").c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(writer, 0);
	std::vector<uint8_t> data = Pattern(5000, 4);
	ASSERT_EQ(ssize_t(data.size()), sys_write(true, writer, data.data(), data.size()));
	// Strictly below freeBefore - 5 means that at least six blocks are gone while the writer is
	// still open.
	EXPECT_LT(fVolume->FreeBlocks(), freeBefore - 5) << "preallocated beyond the size";

	// A second descriptor cuts the file while the writer still has it open. The size must be 0 at
	// once, whereas the blocks are counted only after both closes.
	int truncating = sys_open(true, -1, P("t").c_str(), OPEN_WRITE_ONLY | OPEN_TRUNCATE, 0,
		false);
	ASSERT_GE(truncating, 0);
	EXPECT_EQ(0, Stat("t").st_size);
	EXPECT_STATUS(B_OK, sys_close(true, truncating));
	EXPECT_STATUS(B_OK, sys_close(true, writer));
	// Only the inode block stays in use.
	EXPECT_EQ(freeBefore - 1, fVolume->FreeBlocks());
	Inode* inode = Get("t");
	const off_t zero = 0;
	EXPECT_TRUE(IndexHolds("size", &zero, sizeof(zero), inode->ID()));
	Put(inode);
}

TEST_F(FileTest, ADirectoryOpenedForWritingIsOnlyRead)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("d").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("d/inside", Pattern(10, 5)));
	// The size must be above 0, or the comparison after the truncating open would prove nothing.
	const off_t treeSize = Stat("d").st_size;
	ASSERT_GT(treeSize, 0);

	// The open itself succeeds in spite of OPEN_TRUNCATE; it is the reads and writes of bytes that
	// fail with B_BAD_VALUE.
	int fd = sys_open(true, -1, P("d").c_str(), OPEN_READ_WRITE | OPEN_TRUNCATE, 0, false);
	ASSERT_GE(fd, 0) << StatusString(fd);
	char byte = 0;
	EXPECT_STATUS(B_BAD_VALUE, status_t(sys_read(true, fd, &byte, 1)));
	EXPECT_STATUS(B_BAD_VALUE, status_t(sys_write(true, fd, &byte, 1)));
	EXPECT_STATUS(B_OK, sys_close(true, fd));

	// The tree was not cut.
	EXPECT_EQ(treeSize, Stat("d").st_size);
	EXPECT_EQ(Pattern(10, 5), ReadFile("d/inside"));
	ASSERT_STATUS(B_OK, Remount());
	// Three entries are "inside" and the usual "." and "..".
	EXPECT_EQ(3u, List("d").size());
}

TEST_F(FileTest, AppendingIgnoresThePositionAndCanBeSwitched)
{
	ASSERT_STATUS(B_OK, WriteFile("log", {'a', 'b'}));
	int fd = sys_open(true, -1, P("log").c_str(), OPEN_WRITE_ONLY | OPEN_APPEND, 0, false);
	ASSERT_GE(fd, 0);
	// Without OPEN_APPEND the write after this seek would replace the 'a' and leave "cb"; with it
	// the file becomes "abc".
	ASSERT_EQ(0, sys_lseek(true, fd, 0, 0));
	ASSERT_EQ(1, sys_write(true, fd, "c", 1));
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c'}), ReadFile("log"));

	// The flag of an open file, through the table.
	Inode* inode = Get("log");
	void* cookie = nullptr;
	// Here the position is an argument of each write, and it is 0 every time. "abc" becomes "abcd"
	// by appending, "Xbcd" once the flag is off, and "Xbcde" when it is on again.
	ASSERT_STATUS(B_OK, fs_entry.open(fVolume, inode, OPEN_READ_WRITE | OPEN_APPEND, &cookie));
	size_t length = 1;
	ASSERT_STATUS(B_OK, fs_entry.write(fVolume, inode, cookie, 0, "d", &length));
	// Passing 0 clears OPEN_APPEND but must keep the access mode, so open_mode has to equal
	// OPEN_READ_WRITE exactly.
	ASSERT_STATUS(B_OK, fs_entry.setflags(fVolume, inode, cookie, 0));
	EXPECT_EQ(OPEN_READ_WRITE, static_cast<file_cookie*>(cookie)->open_mode);
	ASSERT_STATUS(B_OK, fs_entry.write(fVolume, inode, cookie, 0, "X", &length));
	ASSERT_STATUS(B_OK, fs_entry.setflags(fVolume, inode, cookie, OPEN_APPEND));
	ASSERT_STATUS(B_OK, fs_entry.write(fVolume, inode, cookie, 0, "e", &length));
	// The cookie is closed first and freed second, and the inode must be held until both are done.
	EXPECT_STATUS(B_OK, fs_entry.close(fVolume, inode, cookie));
	EXPECT_STATUS(B_OK, fs_entry.free_cookie(fVolume, inode, cookie));
	Put(inode);
	EXPECT_EQ((std::vector<uint8_t>{'X', 'b', 'c', 'd', 'e'}), ReadFile("log"));
}

TEST_F(FileTest, ClosingAWrittenFileReportsOneStatChange)
{
	int fd = sys_open(true, -1, P("n").c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(fd, 0);
	// The write and the close are watched together: the list must hold a single message for both.
	// A failing ASSERT leaves only the lambda, so the comparison below still runs.
	std::vector<std::string> seen = Notifications([&] {
		ASSERT_EQ(3, sys_write(true, fd, "abc", 3));
		EXPECT_STATUS(B_OK, sys_close(true, fd));
	});
	EXPECT_EQ(std::vector<std::string>{"B_STAT_CHANGED"}, seen);

	// A reader changes nothing and reports nothing.
	seen = Notifications([&] { ReadFile("n"); });
	EXPECT_TRUE(seen.empty());
}

TEST_F(FileTest, WriteStatAppliesEveryMaskBit)
{
	ASSERT_STATUS(B_OK, WriteFile("s", Pattern(100, 6)));
	kernel::stat st{};
	st.st_mode = 0xFFFF0000 | 0600;  // only the permission bits may be taken
	st.st_uid = 123;
	st.st_gid = 456;
	st.st_size = 3000;
	st.st_mtime = 1600000000;
	st.st_crtime = 1500000000;
	st.st_atime = 42;
	// All the fields go in one call, which must report one change and not one for each bit.
	const long mask = WSTAT_MODE | WSTAT_UID | WSTAT_GID | WSTAT_SIZE | WSTAT_MTIME | WSTAT_CRTIME
		| WSTAT_ATIME;
	std::vector<std::string> seen = Notifications([&] {
		EXPECT_STATUS(B_OK, sys_wstat(true, -1, P("s").c_str(), &st, mask, false));
	});
	EXPECT_EQ(std::vector<std::string>{"B_STAT_CHANGED"}, seen);

	ASSERT_STATUS(B_OK, Remount());
	kernel::stat now = Stat("s");
	// The file type has to survive: the low 16 bits are S_FILE | 0600, although st_mode carried
	// other bits above the permissions.
	EXPECT_EQ(S_FILE | 0600u, now.st_mode & 0xFFFFu);
	EXPECT_EQ(123u, now.st_uid);
	EXPECT_EQ(456u, now.st_gid);
	EXPECT_EQ(3000, now.st_size);
	EXPECT_EQ(1600000000, now.st_mtime);
	EXPECT_EQ(1500000000, now.st_crtime);
	std::vector<uint8_t> data = ReadFile("s");
	ASSERT_EQ(3000u, data.size());
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, Pattern(100, 6).begin()));
	// Growing from 100 to 3000 bytes must leave bytes 100 to 2999 reading as zero.
	EXPECT_TRUE(std::all_of(data.begin() + 100, data.end(), [](uint8_t b) { return b == 0; }));
	Inode* inode = Get("s");
	const off_t size = 3000;
	EXPECT_TRUE(IndexHolds("size", &size, sizeof(size), inode->ID()));
	const int64_t modified = inode->LastModified();
	// The inode keeps the seconds above the low 16 bits, and those bits can hold anything, so they
	// are masked off here. The index must hold the complete value, low bits included.
	EXPECT_EQ(int64_t(1600000000) << 16, modified & ~int64_t(0xFFFF));
	EXPECT_TRUE(IndexHolds("last_modified", &modified, sizeof(modified), inode->ID()));
	Put(inode);

	// Shrinking, and a size on a directory.
	st.st_size = 10;
	// Cutting to 10 keeps the start of the old data, which equals Pattern(10, 6) because a shorter
	// pattern is a prefix of a longer one.
	EXPECT_STATUS(B_OK, sys_wstat(true, -1, P("s").c_str(), &st, WSTAT_SIZE, false));
	EXPECT_EQ(Pattern(10, 6), ReadFile("s"));
	EXPECT_STATUS(B_IS_A_DIRECTORY, sys_wstat(true, -1, P("").c_str(), &st, WSTAT_SIZE, false));
}

// One attempt: who calls, which single field is asked for and what must come back. The caller's
// group is 100 in every row, so the stranger shares the file's group without owning it.
struct PermissionCase {
	const char* what;
	int64_t uid;
	long mask;
	status_t expected;
};

// The file belongs to 1000 (group 100) and is 0444: its owner may not write
// it, nobody else either; only root may give it away.
TEST_F(FileTest, WhoMayChangeWhat)
{
	ASSERT_STATUS(B_OK, WriteFile("p", Pattern(10, 7)));
	kernel::stat st{};
	st.st_uid = 1000;
	st.st_gid = 100;
	st.st_mode = 0444;
	ASSERT_STATUS(B_OK, sys_wstat(true, -1, P("p").c_str(), &st,
		WSTAT_UID | WSTAT_GID | WSTAT_MODE, false));

	const PermissionCase cases[] = {
		{"owner changes the mode", 1000, WSTAT_MODE, B_OK},
		{"owner changes the group", 1000, WSTAT_GID, B_OK},
		{"owner gives the file away", 1000, WSTAT_UID, B_NOT_ALLOWED},
		{"owner without write permission sets the size", 1000, WSTAT_SIZE, B_NOT_ALLOWED},
		{"owner without write permission sets a time", 1000, WSTAT_MTIME, B_NOT_ALLOWED},
		{"stranger changes the mode", 2000, WSTAT_MODE, B_NOT_ALLOWED},
		{"stranger changes the group", 2000, WSTAT_GID, B_NOT_ALLOWED},
		{"root gives the file away", 0, WSTAT_UID, B_OK},
	};
	for (const PermissionCase& c : cases) {
		SCOPED_TRACE(c.what);
		// These are the values the file already has, apart from the time, which no row may set. A
		// row that succeeds therefore leaves owner, group and mode as they were, and the rows do
		// not depend on their order.
		st.st_uid = 1000;
		st.st_gid = 100;
		st.st_mode = 0444;
		st.st_size = 10;
		st.st_mtime = 1600000000;
		status_t status;
		{
			// The block ends the change of caller before the status is checked and the next row
			// begins.
			AsCaller caller(c.uid, 100);
			status = sys_wstat(true, -1, P("p").c_str(), &st, c.mask, false);
		}
		EXPECT_STATUS(c.expected, status);
	}

	// Write permission is what lets others set size and times.
	st.st_mode = 0666;
	ASSERT_STATUS(B_OK, sys_wstat(true, -1, P("p").c_str(), &st, WSTAT_MODE, false));
	{
		// This caller is neither the owner nor in group 100, so the last digit of 0666 decides. It
		// allows the new size, but the mode stays with the owner.
		AsCaller caller(2000, 200);
		st.st_size = 5;
		EXPECT_STATUS(B_OK, sys_wstat(true, -1, P("p").c_str(), &st, WSTAT_SIZE, false));
		EXPECT_STATUS(B_NOT_ALLOWED, sys_wstat(true, -1, P("p").c_str(), &st, WSTAT_MODE, false));
	}
	EXPECT_EQ(5, Stat("p").st_size);
	EXPECT_EQ(S_FILE | 0666u, Stat("p").st_mode & 0xFFFFu);
}

TEST_F(FileTest, OpeningAsksForTheAccessOfTheMode)
{
	ASSERT_STATUS(B_OK, WriteFile("secret", Pattern(50, 8)));
	kernel::stat st{};
	st.st_mode = 0644;
	ASSERT_STATUS(B_OK, sys_wstat(true, -1, P("secret").c_str(), &st, WSTAT_MODE, false));

	// This caller lasts to the end of the test. For it 0644 grants reading only.
	AsCaller caller(1000, 1000);
	int fd = sys_open(true, -1, P("secret").c_str(), OPEN_READ_ONLY, 0, false);
	EXPECT_GE(fd, 0);
	if (fd >= 0) {
		EXPECT_STATUS(B_OK, sys_close(true, fd));
	}
	EXPECT_STATUS(B_NOT_ALLOWED, sys_open(true, -1, P("secret").c_str(), OPEN_READ_WRITE, 0,
		false));
	// Truncating needs write access even when the descriptor itself would only read.
	EXPECT_STATUS(B_NOT_ALLOWED, sys_open(true, -1, P("secret").c_str(),
		OPEN_READ_ONLY | OPEN_TRUNCATE, 0, false));
	// A create that finds the file opens it only with the same rights.
	EXPECT_STATUS(B_NOT_ALLOWED, sys_open(true, -1, P("secret").c_str(),
		OPEN_CREATE | OPEN_TRUNCATE | OPEN_WRITE_ONLY, 0644, false));
	// Two of the refused opens asked for truncation, so the full 50 bytes show that the rights
	// were checked before anything was cut.
	EXPECT_EQ(50, Stat("secret").st_size);
}

TEST_F(FileTest, AReadOnlyVolumeRefusesChanges)
{
	ASSERT_STATUS(B_OK, WriteFile("r", Pattern(10, 9)));
	ASSERT_STATUS(B_OK, Unmount());
	// From here on the volume is mounted with 1 as argument, and each attempt to change it must
	// fail with B_READ_ONLY_DEVICE while reading goes on working.
	ASSERT_STATUS(B_OK, Mount(1));
	kernel::stat st{};
	st.st_mode = 0600;
	EXPECT_STATUS(B_READ_ONLY_DEVICE, sys_wstat(true, -1, P("r").c_str(), &st, WSTAT_MODE, false));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, sys_open(true, -1, P("r").c_str(), OPEN_READ_WRITE, 0,
		false));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, sys_rename(true, -1, P("r").c_str(), -1, P("r2").c_str()));
	EXPECT_STATUS(B_READ_ONLY_DEVICE, sys_mkdir(true, -1, P("d").c_str(), 0755));
	EXPECT_EQ(Pattern(10, 9), ReadFile("r"));
}

// Writers that grow a file while others truncate it and change its stat
// data: every path takes the journal before the file's lock, so they finish.
TEST_F(FileTest, WritersTruncatersAndStatChangesDoNotBlockEachOther)
{
	ASSERT_STATUS(B_OK, WriteFile("busy", {}));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dir").c_str(), 0755));
	constexpr int kRounds = 150;
	// Four threads count into this, the test's own among them, so it has to be atomic.
	std::atomic<int> failures{0};
	std::thread writer([&] {
		int fd = sys_open(true, -1, P("busy").c_str(), OPEN_WRITE_ONLY | OPEN_APPEND, 0, false);
		if (fd < 0) {
			failures++;
			return;
		}
		// How large the file ends up depends on how appends and truncations interleave, so no
		// final size is checked.
		std::vector<uint8_t> data = Pattern(3000, 10);
		for (int i = 0; i < kRounds; i++) {
			if (sys_write(true, fd, data.data(), data.size()) != ssize_t(data.size()))
				failures++;
		}
		EXPECT_EQ(B_OK, sys_close(true, fd));
	});
	std::thread truncater([&] {
		for (int i = 0; i < kRounds; i++) {
			int fd = sys_open(true, -1, P("busy").c_str(), OPEN_WRITE_ONLY | OPEN_TRUNCATE, 0,
				false);
			if (fd < 0 || sys_close(true, fd) != B_OK)
				failures++;
		}
	});
	// New names go into "dir" while the loop below changes the time of the same directory, so the
	// directory is contended as well as the file.
	std::thread creator([&] {
		for (int i = 0; i < kRounds; i++) {
			std::string name = P("dir/c" + std::to_string(i));
			int fd = sys_open(true, -1, name.c_str(), OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
			if (fd < 0 || sys_close(true, fd) != B_OK)
				failures++;
		}
	});
	for (int i = 0; i < kRounds; i++) {
		kernel::stat st{};
		st.st_mtime = 1600000000 + i;
		if (sys_wstat(true, -1, P("dir").c_str(), &st, WSTAT_MTIME, false) != B_OK)
			failures++;
		if (sys_wstat(true, -1, P("busy").c_str(), &st, WSTAT_MTIME, false) != B_OK)
			failures++;
	}
	// The threads use locals of this test by reference and must end before it does. If they
	// blocked each other, the test would hang in these joins instead of failing a check.
	writer.join();
	truncater.join();
	creator.join();
	EXPECT_EQ(0, failures.load());
	// 150 created files and two more entries make 152, both before and after the remount.
	EXPECT_EQ(size_t(kRounds + 2), List("dir").size());
	ASSERT_STATUS(B_OK, Remount());
	EXPECT_EQ(size_t(kRounds + 2), List("dir").size());
}

}  // namespace
}  // namespace kel_test
