// Descriptors and shared open-file records through the system calls: dup and
// close, slot reuse, the full table, seeking, access modes and wrong or
// out-of-range descriptors.
#include "tests/unit/kernel/KernelFixture.h"

#include <climits>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// Adds an 11-byte file, "hello world", to the mounted volume. The offsets and call counts in the
// tests are worked out from that file and from a descriptor table that is empty again when a test
// starts.
class DescriptorTest : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		// A failed ASSERT in the base SetUp only returns from that function. Without this check
		// the lines below would go on with a null fVolume.
		ASSERT_FALSE(HasFatalFailure());
		MakeFile("/mnt/file", "hello world");
		fFile = fVolume->Child(1, "file");
		// Count from here: the making of the file is not under test.
		fVolume->createCalls = fVolume->closeCalls = fVolume->freeCookieCalls = 0;
	}

	int Open(const char* path, int omode)
	{
		return sys_open(true, -1, path, omode, 0644, false);
	}

	// The shared record's position (a seek cannot tell it for an appending
	// opening).
	off_t Position(int fd)
	{
		ofile* f = get_fd(true, fd, FD_FILE);
		if (f == nullptr)
			return B_FILE_ERROR;
		off_t pos = f->pos;
		// Gives back what get_fd took. Otherwise the record would outlive its last close and the
		// close counts would be off.
		put_fd(f);
		return pos;
	}

	vnode_id fFile = 0;
};

TEST_F(DescriptorTest, DuplicatesShareOneOpening)
{
	int fd = Open("/mnt/file", OPEN_READ_ONLY);
	ASSERT_GE(fd, 0);
	// Slot -1 asks for a free slot, and fd is the descriptor to duplicate.
	int dup = new_fd(true, -1, nullptr, fd, false);
	ASSERT_GE(dup, 0);
	ASSERT_NE(fd, dup);

	char buffer[16] = {};
	ASSERT_EQ(5, sys_read(true, fd, buffer, 5));
	// The first read took "hello" and moved the shared position to 5, so the duplicate gets " wo"
	// and leaves it at 8.
	ASSERT_EQ(3, sys_read(true, dup, buffer, 3));
	EXPECT_EQ(std::string(" wo"), std::string(buffer, 3));
	EXPECT_EQ(8, sys_lseek(true, fd, 0, 1));

	// The close step runs with the last slot, the free step after it.
	ASSERT_STATUS(B_OK, sys_close(true, fd));
	EXPECT_EQ(0, fVolume->closeCalls);
	// Closing fd did not end the opening: the position is still 8, and 3 of the 16 bytes asked for
	// are left.
	ASSERT_EQ(3, sys_read(true, dup, buffer, 16));
	ASSERT_STATUS(B_OK, sys_close(true, dup));
	EXPECT_EQ(1, fVolume->closeCalls);
	EXPECT_EQ(1, fVolume->freeCookieCalls);
	EXPECT_STATUS(B_FILE_ERROR, sys_close(true, dup));
	// The two volume roots and the directory covered by the mount remain in use, so the file's
	// vnode was released.
	EXPECT_EQ(3, InUse());
}

TEST_F(DescriptorTest, InstallingOverASlotClosesWhatItHeld)
{
	int a = Open("/mnt/file", OPEN_READ_ONLY);
	int b = Open("/mnt/file", OPEN_READ_WRITE);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// Slot b held its own read-write opening. Putting a's record there drops the last use of that
	// opening, so its close and free steps run at once, and b then reports a's read-only mode.
	ASSERT_EQ(b, new_fd(true, b, nullptr, a, false));
	EXPECT_EQ(1, fVolume->closeCalls);
	EXPECT_EQ(1, fVolume->freeCookieCalls);
	int omode = -1;
	ASSERT_STATUS(B_OK, get_omode(true, b, FD_FILE, &omode));
	EXPECT_EQ(OPEN_READ_ONLY, omode);
	// Duplicating a slot onto itself changes nothing.
	ASSERT_EQ(a, new_fd(true, a, nullptr, a, false));
	EXPECT_EQ(1, fVolume->closeCalls);
	// Slot b still shares this record, so only the next close ends the opening and brings the
	// count to 2.
	ASSERT_STATUS(B_OK, sys_close(true, a));
	ASSERT_STATUS(B_OK, sys_close(true, b));
	EXPECT_EQ(2, fVolume->closeCalls);
}

TEST_F(DescriptorTest, LowestFreeSlotIsReusedFirst)
{
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = Open("/mnt/file", OPEN_READ_ONLY);
		// SetUp closed the descriptor it made the file with, so numbering starts at 0.
		ASSERT_EQ(i, fds[i]);
	}
	ASSERT_STATUS(B_OK, sys_close(true, fds[1]));
	// Slots 0 and 2 are taken, so the hole at 1 is filled before the table grows to 3.
	EXPECT_EQ(1, Open("/mnt/file", OPEN_READ_ONLY));
	EXPECT_EQ(3, Open("/mnt/file", OPEN_READ_ONLY));
}

TEST_F(DescriptorTest, FullTableLeavesNoTrace)
{
	MakeFile("/mnt/existing", "keep me");
	const vnode_id existing = fVolume->Child(1, "existing");
	// Takes every slot, so that each call below can fail only for want of a descriptor.
	for (int i = 0; i < max_glb_file; i++) {
		ASSERT_EQ(i, Open("/mnt/file", OPEN_READ_ONLY));
	}
	const int inUse = InUse();
	// Baselines are read here because making "existing" has already raised the close and free
	// counts since SetUp cleared them.
	const int closes = fVolume->closeCalls;
	const int frees = fVolume->freeCookieCalls;

	struct Case {
		const char* what;
		const char* path;
		int omode;
		bool exists;  // the entry is there afterwards
	} cases[] = {
		{"open", "/mnt/file", OPEN_READ_ONLY, true},
		{"create of a new file", "/mnt/fresh", OPEN_CREATE | OPEN_READ_WRITE, false},
		{"create of an existing file", "/mnt/existing", OPEN_CREATE | OPEN_READ_WRITE, true},
		{"create of an existing file, truncating", "/mnt/existing",
			OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE, true},
	};
	int undone = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_STATUS(B_NO_MORE_FDS, Open(c.path, c.omode));
		// Each refused call has already opened the file in the file system when no slot is found,
		// so it must be undone by exactly one close and one free. After the third case, for
		// example, both counts are 3 above their baselines.
		undone++;
		EXPECT_EQ(closes + undone, fVolume->closeCalls);
		EXPECT_EQ(frees + undone, fVolume->freeCookieCalls);
		// Adding 5 skips "/mnt/", leaving the entry name to look up in the volume's root.
		EXPECT_EQ(c.exists, fVolume->Child(1, c.path + 5) != invalid_vnid);
		EXPECT_EQ(inUse, InUse());
	}
	// The file that existed before is kept, the one the call made is gone.
	EXPECT_EQ(existing, fVolume->Child(1, "existing"));
	// Comparing the whole list also shows that neither create of "existing" unlinked it while
	// being undone.
	EXPECT_EQ(std::vector<std::string>{"fresh"}, fVolume->unlinked);
	EXPECT_EQ(1u, fVolume->removedVnodes.size());
	EXPECT_STATUS(B_NO_MORE_FDS, sys_opendir(true, -1, "/mnt", false));
	EXPECT_EQ(inUse, InUse());
}

TEST_F(DescriptorTest, CreateBitGoesThroughCreate)
{
	int fd = Open("/mnt/file", OPEN_CREATE | OPEN_READ_WRITE);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(1, fVolume->createCalls);
	// SetUp does not clear openCalls. It is still 0 because MakeFile opens with OPEN_CREATE and so
	// goes through create too.
	EXPECT_EQ(0, fVolume->openCalls);
	ASSERT_GE(Open("/mnt/file", OPEN_READ_WRITE), 0);
	EXPECT_EQ(1, fVolume->openCalls);
	EXPECT_STATUS(B_FILE_EXISTS, Open("/mnt/file", OPEN_CREATE | OPEN_EXCLUSIVE));
}

TEST_F(DescriptorTest, SeekKeepsThePositionWhenItFails)
{
	struct Case {
		const char* what;
		int omode;
		off_t offset;
		int whence;
		off_t result;
		// Equal to result when the seek succeeds, and the starting position 4 when it fails.
		off_t positionAfter;
	} cases[] = {
		{"set", OPEN_READ_ONLY, 2, 0, 2, 2},
		{"forward", OPEN_READ_ONLY, 2, 1, 6, 6},
		{"from the end", OPEN_READ_ONLY, -3, 2, 8, 8},
		{"past the end", OPEN_READ_ONLY, 5, 2, 16, 16},
		{"below zero, set", OPEN_READ_ONLY, -1, 0, B_BAD_VALUE, 4},
		{"below zero, forward", OPEN_READ_ONLY, -5, 1, B_BAD_VALUE, 4},
		{"below zero, from the end", OPEN_READ_ONLY, -12, 2, B_BAD_VALUE, 4},
		{"overflow", OPEN_READ_ONLY, INT64_MAX, 2, B_BAD_VALUE, 4},
		{"unknown whence", OPEN_READ_ONLY, 0, 3, B_BAD_VALUE, 4},
		{"append treats forward as from the end", OPEN_READ_WRITE | OPEN_APPEND, 1, 1, 12, 12},
	};
	// Each case gets a fresh opening placed at 4 in the 11-byte file. Forward by 2 gives 6, and -3
	// from the end gives 8. Forward by -5 and -12 from the end both reach -1 and are refused,
	// while INT64_MAX added to 11 does not fit in off_t. The appending case gives 11 + 1 = 12,
	// where a plain forward seek would give 5.
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		int fd = Open("/mnt/file", c.omode);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(4, sys_lseek(true, fd, 4, 0));
		EXPECT_EQ(c.result, sys_lseek(true, fd, c.offset, c.whence));
		EXPECT_EQ(c.positionAfter, Position(fd));
		ASSERT_STATUS(B_OK, sys_close(true, fd));
	}

	int fd = Open("/mnt/file", OPEN_READ_ONLY);
	ASSERT_EQ(4, sys_lseek(true, fd, 4, 0));
	// A seek from the end needs the file size, so a failing rstat must come back as the seek's own
	// result and leave the position at 4. The failure is switched off again before the position is
	// asked for.
	fVolume->failRstat = B_IO_ERROR;
	EXPECT_EQ(B_IO_ERROR, sys_lseek(true, fd, 0, 2));
	fVolume->failRstat = B_OK;
	EXPECT_EQ(4, sys_lseek(true, fd, 0, 1));
	// A seek to -1 on a fresh opening leaves it at 0.
	int fresh = Open("/mnt/file", OPEN_READ_ONLY);
	EXPECT_EQ(B_BAD_VALUE, sys_lseek(true, fresh, -1, 0));
	EXPECT_EQ(0, sys_lseek(true, fresh, 0, 1));
}

TEST_F(DescriptorTest, AccessModeIsCheckedBeforeTheFileSystem)
{
	char buffer[4] = {'a', 'b', 'c', 'd'};
	int writeOnly = Open("/mnt/file", OPEN_WRITE_ONLY);
	int readOnly = Open("/mnt/file", OPEN_READ_ONLY);
	ASSERT_GE(writeOnly, 0);
	ASSERT_GE(readOnly, 0);
	EXPECT_EQ(B_FILE_ERROR, sys_read(true, writeOnly, buffer, 4));
	// The count shows that the read was refused before it reached the volume.
	EXPECT_EQ(0, fVolume->readCalls);
	EXPECT_EQ(B_FILE_ERROR, sys_write(true, readOnly, buffer, 4));
	// The two openings have separate positions, both still 0, so this write replaces "hell" and
	// the read below starts at the same place.
	EXPECT_EQ(4, sys_write(true, writeOnly, buffer, 4));
	EXPECT_EQ(4, sys_read(true, readOnly, buffer, 4));
	EXPECT_EQ(std::string("abcd"), std::string(buffer, 4));
}

TEST_F(DescriptorTest, WrongTypeOrOutOfRangeDescriptorsAreFileErrors)
{
	int dir = sys_opendir(true, -1, "/mnt", false);
	int file = Open("/mnt/file", OPEN_READ_ONLY);
	ASSERT_GE(dir, 0);
	ASSERT_GE(file, 0);
	// Directory entries are laid over this buffer, so it needs stricter alignment than a plain
	// char array has.
	alignas(8) char buffer[256];
	kernel::dirent* entries = reinterpret_cast<kernel::dirent*>(buffer);

	// Closing a directory as a file fails and leaves it open.
	EXPECT_STATUS(B_FILE_ERROR, sys_close(true, dir));
	EXPECT_GT(sys_readdir(true, dir, entries, sizeof(buffer), 1), 0);
	EXPECT_STATUS(B_FILE_ERROR, sys_closedir(true, file));
	EXPECT_EQ(B_FILE_ERROR, sys_read(true, dir, buffer, 4));
	EXPECT_EQ(B_FILE_ERROR, sys_readdir(true, file, entries, sizeof(buffer), 1));
	bool coe = true;
	EXPECT_STATUS(B_FILE_ERROR, get_coe(true, dir, FD_FILE, &coe));
	ASSERT_STATUS(B_OK, set_coe(true, file, FD_FILE, true));
	ASSERT_STATUS(B_OK, get_coe(true, file, FD_FILE, &coe));
	EXPECT_TRUE(coe);

	// The valid slots are 0 to max_glb_file - 1. The list takes both sides of that range and the
	// extreme integers, plus 17, which this test never opens.
	const int bad[] = {-1, -1000, INT_MIN, max_glb_file, max_glb_file + 1, INT_MAX, 17};
	for (int fd : bad) {
		SCOPED_TRACE(fd);
		EXPECT_EQ(nullptr, get_fd(true, fd, FD_ANY));
		EXPECT_STATUS(B_FILE_ERROR, sys_close(true, fd));
		EXPECT_STATUS(B_FILE_ERROR, sys_closedir(true, fd));
		EXPECT_EQ(B_FILE_ERROR, sys_read(true, fd, buffer, 4));
		EXPECT_EQ(B_FILE_ERROR, sys_write(true, fd, buffer, 4));
		EXPECT_EQ(B_FILE_ERROR, sys_lseek(true, fd, 0, 0));
		EXPECT_EQ(B_FILE_ERROR, sys_readdir(true, fd, entries, sizeof(buffer), 1));
		EXPECT_STATUS(B_FILE_ERROR, sys_ioctl(true, fd, 1, nullptr, 0));
		EXPECT_EQ(B_FILE_ERROR, sys_read_attr(true, fd, "attr", 0, buffer, 4, 0));
		EXPECT_STATUS(B_FILE_ERROR, new_fd(true, -1, nullptr, fd, false));
		// With a null result pointer, the descriptor has to be rejected before the mode is stored.
		EXPECT_STATUS(B_FILE_ERROR, get_omode(true, fd, FD_FILE, nullptr));
	}
	// Here the source is valid and the target slot is out of range, starting with the first number
	// past the table.
	EXPECT_STATUS(B_FILE_ERROR, new_fd(true, max_glb_file, nullptr, file, false));
	EXPECT_STATUS(B_FILE_ERROR, new_fd(true, INT_MAX, nullptr, file, false));
	EXPECT_STATUS(B_BAD_VALUE, sys_ioctl(true, file, 1, nullptr, 0));  // no ioctl slot
	// The descriptor is good this time, so the null attribute name decides the status.
	EXPECT_EQ(B_BAD_VALUE, sys_read_attr(true, file, nullptr, 0, buffer, 4, 0));
}

TEST_F(DescriptorTest, QueriesNeedAVolumeRootAndTheSlots)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/mnt/sub", 0755));
	void* cookie = nullptr;
	// The three paths tell the refusals apart: the volume's root gives B_NOT_ALLOWED, a directory
	// below it B_BAD_VALUE, and a missing entry B_ENTRY_NOT_FOUND.
	EXPECT_STATUS(B_NOT_ALLOWED, sys_open_query(true, -1, "/mnt/.", "name==x", 0, 0, 0, &cookie));
	EXPECT_STATUS(B_BAD_VALUE, sys_open_query(true, -1, "/mnt/sub", "name==x", 0, 0, 0, &cookie));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND,
		sys_open_query(true, -1, "/mnt/none", "name==x", 0, 0, 0, &cookie));
	EXPECT_EQ(B_NOT_ALLOWED, sys_read_query(true, -1, "/mnt", cookie, nullptr, 0, 1));
	EXPECT_STATUS(B_NOT_ALLOWED, sys_close_query(true, -1, "/mnt", cookie));
	// Refused queries must also release the vnodes their paths resolved to, including "/mnt/sub".
	EXPECT_EQ(3, InUse());
}

}  // namespace
}  // namespace kel_test
