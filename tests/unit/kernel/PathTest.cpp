// Path checking and resolution through the system calls: mount points in both
// directions, symbolic links and their limits, and the error codes for bad
// paths.
#include "kernel/path.h"
#include "tests/unit/kernel/KernelFixture.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// ---- new_path ------------------------------------------------------------------

// A path of `length` characters made of components of 100 characters.
std::string long_path(size_t length)
{
	std::string path;
	while (path.size() < length)
		path += path.size() % 101 == 100 ? '/' : 'a';
	return path;
}

TEST(NewPathTest, LimitsAndCopies)
{
	struct Case {
		std::string path;
		status_t status;
		std::string copy;
	} cases[] = {
		{"", B_ENTRY_NOT_FOUND, ""},
		{"a", B_OK, "a"},
		{"a/", B_OK, "a/."},
		{"/", B_OK, "/."},
		{long_path(1023), B_OK, long_path(1023)},
		{long_path(1024), B_NAME_TOO_LONG, ""},
		{long_path(5000), B_NAME_TOO_LONG, ""},
		{std::string(255, 'n'), B_OK, std::string(255, 'n')},
		{std::string(256, 'n'), B_NAME_TOO_LONG, ""},
		{"x/" + std::string(256, 'n') + "/y", B_NAME_TOO_LONG, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE("path of " + std::to_string(c.path.size()) + ": " + c.path.substr(0, 40));
		char* copy = nullptr;
		ASSERT_STATUS(c.status, new_path(c.path.c_str(), &copy));
		if (c.status == B_OK) {
			ASSERT_NE(nullptr, copy);
			EXPECT_EQ(c.copy, copy);
		}
		free_path(copy);
	}
	char* copy = reinterpret_cast<char*>(1);
	EXPECT_STATUS(B_OK, new_path(nullptr, &copy));
	EXPECT_EQ(nullptr, copy);
}

// ---- Resolution ----------------------------------------------------------------

class PathTest : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_FALSE(HasFatalFailure());
		ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/mnt/dir", 0755));
		MakeFile("/mnt/dir/file");
		MakeFile("/mnt/file");
		ASSERT_STATUS(B_OK, sys_symlink(true, "/mnt/dir/file", -1, "/mnt/abslink"));
		ASSERT_STATUS(B_OK, sys_symlink(true, "file", -1, "/mnt/dir/rellink"));
		ASSERT_STATUS(B_OK, sys_symlink(true, "dir", -1, "/mnt/dirlink"));
		ASSERT_STATUS(B_OK, sys_symlink(true, "..", -1, "/mnt/uplink"));
		fDir = fVolume->Child(1, "dir");
		fFile = fVolume->Child(fDir, "file");
		fAbsLink = fVolume->Child(1, "abslink");
		fMntDir = fRoot->Child(1, "mnt");
	}

	vnode_id fDir = 0, fFile = 0, fAbsLink = 0, fMntDir = 0;
};

TEST_F(PathTest, ResolvesAcrossMountPointsAndLinks)
{
	const nspace_id root = fRoot->Nsid();
	const nspace_id vol = fVolume->Nsid();
	struct Case {
		const char* path;
		bool eatlink;
		status_t status;
		nspace_id dev;
		vnode_id ino;
	} cases[] = {
		{"/", true, B_OK, root, 1},
		{"/mnt", true, B_OK, vol, 1},
		{"/mnt/", true, B_OK, vol, 1},
		{"/mnt/dir/file", true, B_OK, vol, fFile},
		{"//mnt///dir//file", true, B_OK, vol, fFile},
		{"/mnt/..", true, B_OK, root, 1},
		{"/mnt/dir/../..", true, B_OK, root, 1},
		{"/mnt/../mnt/dir", true, B_OK, vol, fDir},
		{"/mnt/abslink", true, B_OK, vol, fFile},
		{"/mnt/abslink", false, B_OK, vol, fAbsLink},
		{"/mnt/dir/rellink", true, B_OK, vol, fFile},
		{"/mnt/dirlink/file", true, B_OK, vol, fFile},
		{"/mnt/uplink/mnt/dir", true, B_OK, vol, fDir},
		{"/mnt/missing", true, B_ENTRY_NOT_FOUND, 0, 0},
		{"/mnt/dir/file/", true, B_NOT_A_DIRECTORY, 0, 0},
		{"/mnt/file/below", true, B_NOT_A_DIRECTORY, 0, 0},
		{"", true, B_ENTRY_NOT_FOUND, 0, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.eatlink ? "" : " (link itself)"));
		kernel::stat st{};
		ASSERT_STATUS(c.status, sys_rstat(true, -1, c.path, &st, c.eatlink));
		if (c.status == B_OK) {
			EXPECT_EQ(c.dev, st.st_dev);
			EXPECT_EQ(c.ino, st.st_ino);
		}
	}
	// Every resolution above released what it took: only the two roots and
	// the covered directory stay referenced.
	EXPECT_EQ(3, InUse());
}

TEST_F(PathTest, RelativePathsStartAtDescriptorOrCurrentDirectory)
{
	int dirFd = sys_opendir(true, -1, "/mnt/dir", false);
	ASSERT_GE(dirFd, 0);
	kernel::stat st{};
	ASSERT_STATUS(B_OK, sys_rstat(true, dirFd, "file", &st, true));
	EXPECT_EQ(fFile, st.st_ino);
	// A null path names the descriptor's own vnode.
	ASSERT_STATUS(B_OK, sys_rstat(true, dirFd, nullptr, &st, true));
	EXPECT_EQ(fDir, st.st_ino);
	// An absolute path ignores the descriptor.
	ASSERT_STATUS(B_OK, sys_rstat(true, dirFd, "/mnt", &st, true));
	EXPECT_EQ(1, st.st_ino);
	EXPECT_STATUS(B_FILE_ERROR, sys_rstat(true, 77, "file", &st, true));
	EXPECT_STATUS(B_FILE_ERROR, sys_rstat(true, max_glb_file, "file", &st, true));

	ASSERT_STATUS(B_OK, sys_chdir(true, -1, "/mnt/dir"));
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "file", &st, true));
	EXPECT_EQ(fFile, st.st_ino);
	EXPECT_STATUS(B_NOT_A_DIRECTORY, sys_chdir(true, -1, "/mnt/file"));
	ASSERT_STATUS(B_OK, sys_chdir(true, -1, "/"));
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "mnt/dir/file", &st, true));
	EXPECT_EQ(fFile, st.st_ino);
}

// Builds link1 -> target, link2 -> link1, ..., so that resolving linkN follows
// N links.
TEST_F(PathTest, FollowsAtMostSixteenLinks)
{
	std::string previous = "dir/file";
	for (int n = 1; n <= B_MAX_SYMLINKS + 1; n++) {
		std::string name = "link" + std::to_string(n);
		ASSERT_STATUS(B_OK, sys_symlink(true, previous.c_str(), -1, ("/mnt/" + name).c_str()));
		previous = name;
	}
	ASSERT_STATUS(B_OK, sys_symlink(true, "loop", -1, "/mnt/loop"));

	struct Case {
		const char* path;
		status_t status;
	} cases[] = {
		{"/mnt/link1", B_OK},
		{"/mnt/link16", B_OK},
		{"/mnt/link17", B_LINK_LIMIT},
		{"/mnt/loop", B_LINK_LIMIT},
		{"/mnt/loop/below", B_LINK_LIMIT},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.path);
		kernel::stat st{};
		ASSERT_STATUS(c.status, sys_rstat(true, -1, c.path, &st, true));
		if (c.status == B_OK) {
			EXPECT_EQ(fFile, st.st_ino);
		}
	}
	EXPECT_EQ(3, InUse());
}

// A link's text joined with the rest of the path must still be a valid path.
TEST_F(PathTest, LinkJoinedWithRestIsHeldToThePathLimit)
{
	// "dir/./././..." resolves to dir; its text and the rest ("file") joined
	// by a slash are 1017 + 1 + 4 = 1022 or 1019 + 1 + 4 = 1024 characters.
	auto dotted = [](int pairs) {
		std::string text = "dir";
		for (int i = 0; i < pairs; i++)
			text += "/.";
		return text;
	};
	ASSERT_STATUS(B_OK, sys_symlink(true, dotted(507).c_str(), -1, "/mnt/fits"));
	ASSERT_STATUS(B_OK, sys_symlink(true, dotted(508).c_str(), -1, "/mnt/overflows"));

	kernel::stat st{};
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/mnt/fits/file", &st, true));
	EXPECT_EQ(fFile, st.st_ino);
	EXPECT_STATUS(B_NAME_TOO_LONG, sys_rstat(true, -1, "/mnt/overflows/file", &st, true));
	// Alone (nothing left to join) the long link still resolves.
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/mnt/overflows", &st, true));
	EXPECT_EQ(fDir, st.st_ino);
	EXPECT_EQ(3, InUse());
}

TEST_F(PathTest, BadPathsGiveTheirStatus)
{
	const std::string tooLong = "/mnt/" + long_path(1100);
	const std::string longName = "/mnt/" + std::string(256, 'n');
	const std::string maxName = "/mnt/" + std::string(255, 'n');
	struct Case {
		const char* what;
		const char* path;
		status_t mkdir;
		status_t unlink;
		status_t open;
	} cases[] = {
		{"null", nullptr, B_BAD_VALUE, B_BAD_VALUE, B_BAD_VALUE},
		{"empty", "", B_ENTRY_NOT_FOUND, B_ENTRY_NOT_FOUND, B_ENTRY_NOT_FOUND},
		{"too long", tooLong.c_str(), B_NAME_TOO_LONG, B_NAME_TOO_LONG, B_NAME_TOO_LONG},
		{"name too long", longName.c_str(), B_NAME_TOO_LONG, B_NAME_TOO_LONG,
			B_NAME_TOO_LONG},
		{"longest name", maxName.c_str(), B_OK, B_IS_A_DIRECTORY, B_IS_A_DIRECTORY},
		{"through a file", "/mnt/file/x", B_NOT_A_DIRECTORY, B_NOT_A_DIRECTORY,
			B_NOT_A_DIRECTORY},
		{"trailing slash", "/mnt/newdir/", B_ENTRY_NOT_FOUND, B_ENTRY_NOT_FOUND,
			B_ENTRY_NOT_FOUND},
		{"names the directory", "/mnt/dir/", B_FILE_EXISTS, B_BAD_VALUE, B_IS_A_DIRECTORY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_STATUS(c.mkdir, sys_mkdir(true, -1, c.path, 0755));
		EXPECT_STATUS(c.unlink, sys_unlink(true, -1, c.path));
		int fd = sys_open(true, -1, c.path, OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
		EXPECT_STATUS(c.open, fd < 0 ? fd : B_OK);
	}
	EXPECT_STATUS(B_BAD_VALUE, sys_symlink(true, nullptr, -1, "/mnt/nolink"));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_symlink(true, "", -1, "/mnt/nolink"));
	EXPECT_STATUS(B_NAME_TOO_LONG, sys_symlink(true, tooLong.c_str(), -1, "/mnt/nolink"));
	EXPECT_STATUS(B_BAD_VALUE, sys_rename(true, -1, "/mnt/file", -1, nullptr));
	EXPECT_EQ(invalid_vnid, fVolume->Child(1, "nolink"));
	EXPECT_EQ(3, InUse());
}

// ---- Directory listings across mount points ------------------------------------

struct Listing {
	std::vector<std::pair<std::string, vnode_id>> entries;
};

Listing list_directory(const char* path)
{
	Listing listing;
	int fd = sys_opendir(true, -1, path, false);
	EXPECT_GE(fd, 0) << path;
	if (fd < 0)
		return listing;
	alignas(8) char buffer[512];
	kernel::dirent* entries = reinterpret_cast<kernel::dirent*>(buffer);
	int count;
	while ((count = sys_readdir(true, fd, entries, sizeof(buffer), 8)) > 0) {
		char* p = buffer;
		for (int i = 0; i < count; i++) {
			kernel::dirent* d = reinterpret_cast<kernel::dirent*>(p);
			listing.entries.emplace_back(d->d_name, d->d_ino);
			p += d->d_reclen;
		}
	}
	EXPECT_EQ(0, count);
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
	return listing;
}

vnode_id find_entry(const Listing& listing, const std::string& name)
{
	for (const auto& entry : listing.entries) {
		if (entry.first == name)
			return entry.second;
	}
	return -1;
}

TEST_F(PathTest, ListingsShowMountedRootsAndTheDirectoryAboveAMount)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/sub", 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/sub/mnt2", 0755));
	ASSERT_NE(nullptr, sys_mount(true, "memfs", -1, "/sub/mnt2", nullptr, 0, nullptr, 0));
	fMounted.push_back("/sub/mnt2");
	const vnode_id sub = fRoot->Child(1, "sub");
	const vnode_id mnt2 = fRoot->Child(sub, "mnt2");
	ASSERT_NE(mnt2, 1);

	// The mount point shows the mounted volume's root (id 1), not its own id.
	EXPECT_EQ(1, find_entry(list_directory("/sub"), "mnt2"));
	// ".." of the volume's root is the directory holding the mount point.
	Listing inner = list_directory("/sub/mnt2");
	EXPECT_EQ(1, find_entry(inner, "."));
	EXPECT_EQ(sub, find_entry(inner, ".."));
	// ".." of a subdirectory inside a volume is left as the volume says.
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/sub/mnt2/d", 0755));
	EXPECT_EQ(1, find_entry(list_directory("/sub/mnt2/d"), ".."));
	// Listing the root of the tree shows "mnt" as the first volume's root.
	EXPECT_EQ(1, find_entry(list_directory("/"), "mnt"));
	EXPECT_EQ(1, find_entry(list_directory("/mnt"), ".."));
}

}  // namespace
}  // namespace kel_test

namespace kel_test {
namespace {

// The system's own root file system under the layer: start-up mounts it at
// "/", it holds directories only, and a volume mounted on one of them is
// reached, listed and left as with any other root.
TEST(RootFileSystemTest, StartUpMountsItAndVolumesMountOnIt)
{
	ASSERT_STATUS(B_OK, init_vnode_layer());
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs", 0));
	ASSERT_NE(nullptr, install_file_system(MemFs::Ops(), "myfs", true, -1));
	MemFs* volume = static_cast<MemFs*>(
		sys_mount(true, "myfs", -1, "/myfs", nullptr, 0, nullptr, 0));
	ASSERT_NE(nullptr, volume);

	kernel::stat st{};
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/myfs/..", &st, true));
	EXPECT_EQ(1, st.st_ino);
	EXPECT_EQ(1, st.st_dev);
	EXPECT_STATUS(B_BAD_VALUE,
		sys_open(true, -1, "/file", OPEN_CREATE | OPEN_READ_WRITE, 0644, false));
	EXPECT_STATUS(B_BAD_VALUE, sys_open(true, -1, "/myfs/..", OPEN_READ_ONLY, 0, false));
	int fd = sys_open(true, -1, "/myfs/file", OPEN_CREATE | OPEN_READ_WRITE, 0644, false);
	ASSERT_GE(fd, 0);
	EXPECT_STATUS(B_BUSY, sys_unmount(true, -1, "/myfs"));
	ASSERT_STATUS(B_OK, sys_close(true, fd));

	Listing root = list_directory("/");
	ASSERT_EQ(3u, root.entries.size());
	EXPECT_EQ(".", root.entries[0].first);
	EXPECT_EQ("..", root.entries[1].first);
	EXPECT_EQ("myfs", root.entries[2].first);
	EXPECT_EQ(1, root.entries[2].second);  // the volume's root
	EXPECT_EQ(1, find_entry(list_directory("/myfs"), ".."));

	ASSERT_STATUS(B_OK, sys_unmount(true, -1, "/myfs"));
	EXPECT_STATUS(B_OK, uninit_vnode_layer());
}

}  // namespace
}  // namespace kel_test
