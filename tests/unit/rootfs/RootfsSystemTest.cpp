// The root file system as the kernel emulation mounts it at "/", exercised
// through the system calls.
#include "kernel/syscalls.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Equality takes in the vnode id as well as the name, so a listing that shows the right name for
// the wrong node fails the comparison.
struct Listed {
	std::string name;
	vnode_id vnid;
	bool operator==(const Listed& other) const
	{
		return name == other.name && vnid == other.vnid;
	}
};

// GoogleTest prints a value through its stream operator when a comparison fails; without this one
// a mismatch would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Listed& e)
{
	return out << "{" << e.name << ", " << e.vnid << "}";
}

class RootfsSystemTest : public ::testing::Test {
protected:
	// A fresh vnode layer for each test is what lets the listings of "/" expect nothing but the
	// dots and what the test itself has made.
	void SetUp() override { ASSERT_STATUS(B_OK, init_vnode_layer()); }
	void TearDown() override { EXPECT_STATUS(B_OK, uninit_vnode_layer()); }

	// Reads the whole directory `count` entries and `bufferSize` bytes at a
	// time.
	std::vector<Listed> List(const char* path, long count = 100, size_t bufferSize = 4096)
	{
		std::vector<Listed> listed;
		int fd = sys_opendir(true, -1, path, false);
		EXPECT_GE(fd, 0) << status_name(fd);
		if (fd < 0)
			return listed;
		// 64-bit words give the buffer the alignment that dirent needs. The + 1 covers a size that
		// is no multiple of 8: 100 / 8 + 1 is 13 words, or 104 bytes, while the call is still told
		// 100.
		std::vector<uint64_t> storage(bufferSize / 8 + 1);
		kernel::dirent* buffer = reinterpret_cast<kernel::dirent*>(storage.data());
		// The limit keeps a readdir that never reports the end of the directory from hanging the
		// test.
		for (int calls = 0; calls < 1000; calls++) {
			int num = sys_readdir(true, fd, buffer, bufferSize, count);
			EXPECT_GE(num, 0) << status_name(num);
			// 0 is the end of the directory. A negative status has been recorded as a failure
			// above and must not be used as a count either.
			if (num <= 0)
				break;
			EXPECT_LE(num, count);
			size_t offset = 0;
			for (int i = 0; i < num; i++) {
				kernel::dirent* e = reinterpret_cast<kernel::dirent*>(
					reinterpret_cast<char*>(buffer) + offset);
				listed.push_back({e->d_name, e->d_ino});
				// Records differ in length, so the next one is found through the length stored in
				// this one, not by indexing the buffer as an array.
				offset += e->d_reclen;
			}
		}
		EXPECT_STATUS(B_OK, sys_closedir(true, fd));
		return listed;
	}

	// Returns 0 instead of failing the test when the path can't be read, so a caller that needs
	// the node has to check the result itself.
	vnode_id Ino(const char* path, bool eatlink = true)
	{
		kernel::stat st{};
		if (sys_rstat(true, -1, path, &st, eatlink) != B_OK)
			return 0;
		return st.st_ino;
	}

	uint32_t Mode(const char* path, bool eatlink = true)
	{
		kernel::stat st{};
		EXPECT_STATUS(B_OK, sys_rstat(true, -1, path, &st, eatlink));
		return st.st_mode;
	}
};

TEST_F(RootfsSystemTest, ListingOfRootShowsDotsThenEntriesOnePerCall)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs", 0));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/aaa", 0755));
	vnode_id myfs = Ino("/myfs");
	// The root has id 1, so this rules out both the root and the 0 of a failed lookup.
	ASSERT_GT(myfs, 1);

	// "aaa" was made after "myfs" and still comes first: entries are expected in name order. The
	// parent of the root is the root itself, so ".." is 1 too.
	std::vector<Listed> expected = {{".", 1}, {"..", 1}, {"aaa", Ino("/aaa")}, {"myfs", myfs}};
	// With a count of 1 the four entries take four calls and a fifth returns 0, so the position in
	// the directory has to survive between calls.
	EXPECT_EQ(List("/", 1), expected);
	EXPECT_EQ(List("/"), expected);
	// The mount point has no permission bits and is still usable.
	EXPECT_EQ(Mode("/myfs"), S_TYPE_DIRECTORY);
	EXPECT_STATUS(B_OK, sys_access(true, -1, "/myfs", 7));
	EXPECT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs/inside", 0));
}

TEST_F(RootfsSystemTest, FilesAreRefusedEverywhere)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/dir", 0755));
	ASSERT_STATUS(B_OK, sys_symlink(true, "/dir", -1, "/link"));
	struct Case {
		const char* path;
		int omode;
	} cases[] = {
		{"/file", OPEN_CREATE | OPEN_READ_WRITE},
		{"/dir/file", OPEN_CREATE | OPEN_WRITE_ONLY},
		{"/link/file", OPEN_CREATE | OPEN_READ_WRITE},
		{"/dir", OPEN_READ_ONLY},
		{"/", OPEN_READ_ONLY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_STATUS(B_BAD_VALUE, sys_open(true, -1, c.path, c.omode, 0644, false));
	}
	// Two entries are "." and "..". "/link" leads to "/dir", so this one listing covers the
	// attempts through both paths.
	EXPECT_EQ(List("/dir").size(), 2u) << "nothing was made";
}

TEST_F(RootfsSystemTest, NameSpaceChangesAndTheirErrors)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/d", 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/d/sub", 0755));
	ASSERT_STATUS(B_OK, sys_symlink(true, "/d", -1, "/l"));

	// The calls run while the array is being filled, in the order written; the loop below just
	// compares the results. Each of them must fail, so the tree stays the same from one call to
	// the next.
	struct Case {
		const char* what;
		status_t result;
		status_t expected;
	} cases[] = {
		{"mkdir existing", sys_mkdir(true, -1, "/d", 0755), B_FILE_EXISTS},
		{"mkdir with trailing slash", sys_mkdir(true, -1, "/d/sub/", 0755), B_FILE_EXISTS},
		{"unlink a directory", sys_unlink(true, -1, "/d/sub"), B_IS_A_DIRECTORY},
		{"rmdir a link", sys_rmdir(true, -1, "/l"), B_NOT_A_DIRECTORY},
		{"rmdir non-empty", sys_rmdir(true, -1, "/d"), B_DIRECTORY_NOT_EMPTY},
		{"rmdir missing", sys_rmdir(true, -1, "/nothing"), B_ENTRY_NOT_FOUND},
		{"into own subtree", sys_rename(true, -1, "/d", -1, "/d/sub/d"), B_BAD_VALUE},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_STATUS(c.expected, c.result);
	}

	// Through the link, in the directory it names.
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/l/made", 0700));
	EXPECT_EQ(Mode("/d/made"), S_TYPE_DIRECTORY | 0700);
	// Without following the link, the mode is that of the link itself: its type and no permission
	// bits.
	EXPECT_EQ(Mode("/l", false), S_TYPE_LINK);
	char buffer[16] = {};
	// The result is the length of "/d" without a terminator. The buffer starts zeroed, so the
	// string comparison below ends properly in either case.
	EXPECT_EQ(sys_readlink(true, -1, "/l", buffer, sizeof(buffer)), 2);
	EXPECT_STREQ(buffer, "/d");

	vnode_id made = Ino("/d/made");
	ASSERT_STATUS(B_OK, sys_rename(true, -1, "/d/made", -1, "/d/sub/made"));
	// A rename moves the node, so the id seen at the old path must turn up at the new one.
	EXPECT_EQ(Ino("/d/sub/made"), made);
	ASSERT_STATUS(B_OK, sys_rename(true, -1, "/d/sub/made", -1, "/top"));
	EXPECT_EQ(List("/d/sub").size(), 2u);

	ASSERT_STATUS(B_OK, sys_unlink(true, -1, "/l"));
	ASSERT_STATUS(B_OK, sys_rmdir(true, -1, "/top"));
	// The inner directory has to go first, because removing a directory that still has entries is
	// refused.
	ASSERT_STATUS(B_OK, sys_rmdir(true, -1, "/d/sub"));
	ASSERT_STATUS(B_OK, sys_rmdir(true, -1, "/d"));
	EXPECT_EQ(List("/"), (std::vector<Listed>{{".", 1}, {"..", 1}}));
}

TEST_F(RootfsSystemTest, ReaddirIntoATooSmallBufferFails)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/a_directory_name_that_is_far_too_long_for_sixty_four_bytes", 0755));
	int fd = sys_opendir(true, -1, "/", false);
	ASSERT_GE(fd, 0);
	uint64_t storage[8];
	kernel::dirent* buffer = reinterpret_cast<kernel::dirent*>(storage);
	// "." and ".." fit in 64 bytes, the long name does not.
	EXPECT_EQ(sys_readdir(true, fd, buffer, sizeof(storage), 10), 2);
	// Entries that fit are returned as a success, so the error is due only once the very next
	// entry doesn't fit. A result of 0 here would look like the end of the directory.
	EXPECT_STATUS(B_BAD_VALUE, sys_readdir(true, fd, buffer, sizeof(storage), 10));
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
}

TEST_F(RootfsSystemTest, WstatRefusesASize)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/d", 0700));
	kernel::stat st{};
	st.st_mode = 0755;
	st.st_size = 10;
	EXPECT_STATUS(B_BAD_VALUE, sys_wstat(true, -1, "/d", &st, WSTAT_SIZE | WSTAT_MODE, true));
	// The mode was valid and its bit was set, but a refused call must change nothing, not even the
	// part it could have done.
	EXPECT_EQ(Mode("/d"), S_TYPE_DIRECTORY | 0700);
	// The same structure now passes although st_size is still 10: the mask decides which fields
	// count.
	EXPECT_STATUS(B_OK, sys_wstat(true, -1, "/d", &st, WSTAT_MODE, true));
	// st_mode held 0755 without a type, and the directory type must survive the change.
	EXPECT_EQ(Mode("/d"), S_TYPE_DIRECTORY | 0755);
}

}  // namespace
