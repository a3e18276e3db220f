// Lookup, symbolic links and directory listings.
#include "tests/unit/entry/EntryFixture.h"

#include "core/kernel_interface_entry.h"
#include "kernel/syscalls.h"

#include <algorithm>
#include <cstring>

namespace kel_test {
namespace {

class LookupTest : public EntryFixture {};

TEST_F(LookupTest, DotAndDotDotNameTheDirectoryAndItsParent)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a").c_str(), 0755));
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("a/b").c_str(), 0755));
	const vnode_id a = Ino("a");
	EXPECT_EQ(a, Ino("a/."));
	EXPECT_EQ(a, Ino("a/b/.."));
	EXPECT_EQ(Ino("a/b"), Ino("a/b/."));
	// "a" lies directly in the root, so its ".." must give the root's id.
	EXPECT_EQ(fVolume->ToVnode(fVolume->Root()), Ino("a/.."));

	// Straight through the table: the entries are ordinary tree entries.
	Inode* dir = Get("a");
	vnode_id id = 0;
	// A successful walk hands out a reference along with the id, hence the put_vnode after it. The
	// two failing walks below give nothing back.
	ASSERT_STATUS(B_OK, fs_entry.walk(fVolume, dir, "..", nullptr, &id));
	EXPECT_EQ(fVolume->ToVnode(fVolume->Root()), id);
	EXPECT_EQ(B_OK, put_vnode(fVolume->ID(), id));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fs_entry.walk(fVolume, dir, "missing", nullptr, &id));
	// A name of 300 characters is refused as a bad value, which differs from the answer for a name
	// that is merely absent.
	std::string tooLong(300, 'x');
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.walk(fVolume, dir, tooLong.c_str(), nullptr, &id));
	Put(dir);
}

// Link texts around the end of the room inside the inode: a text is kept
// there only while it stays clear of the stream's size field.
TEST_F(LookupTest, LinkTextsAreKeptWholeAndReportedAtFullLength)
{
	// The position in this list becomes the link's number: 143 is link4 and 144 is link5, which
	// the checks after the remount rely on.
	const size_t lengths[] = {1, kMaxShortSymlinkLength, kMaxShortSymlinkLength + 1, 137, 143,
		144, 1000};
	ASSERT_STATUS(B_OK, WriteFile("target", Pattern(10, 1)));
	int n = 0;
	for (size_t length : lengths) {
		SCOPED_TRACE(length);
		// Each length gets its own letter, so a text read from the wrong link would show. Slashes
		// go to positions 1, 8, 15 and so on, but never to the last one; a text of length 1 stays
		// a single letter.
		std::string text(length, 'a' + n % 26);
		for (size_t i = 1; i + 1 < length; i += 7)
			text[i] = '/';
		std::string name = "link" + std::to_string(n++);
		ASSERT_STATUS(B_OK, sys_symlink(true, text.c_str(), -1, P(name).c_str()));

		// The ten spare bytes hold a marker, so a terminator written behind the text would
		// overwrite the first of them.
		std::vector<char> buffer(length + 10, '#');
		EXPECT_EQ(ssize_t(length), sys_readlink(true, -1, P(name).c_str(), buffer.data(),
			buffer.size()));
		EXPECT_EQ(text, std::string(buffer.data(), length));
		EXPECT_EQ('#', buffer[length]) << "no terminator is added";

		// A smaller buffer still learns the full length.
		char small[5] = {};
		EXPECT_EQ(ssize_t(length), sys_readlink(true, -1, P(name).c_str(), small, sizeof(small)));
		// For the one-character link only one byte is compared; for the longer ones, the five that
		// fit.
		EXPECT_EQ(0, memcmp(small, text.data(), std::min(length, sizeof(small))));

		Inode* link = Get(name);
		const bool isLong = length > kMaxShortSymlinkLength;
		EXPECT_EQ(isLong, (link->Flags() & INODE_LONG_SYMLINK) != 0);
		// What the node reports is what the indices hold.
		const off_t size = link->Size();
		// A text kept inside the inode leaves the size at 0, although readlink reports its real
		// length. Only a long link has a stream size equal to its text, and stat and the size
		// index have to agree with it.
		EXPECT_EQ(isLong ? off_t(length) : 0, size);
		EXPECT_EQ(size, Stat(name).st_size);
		EXPECT_TRUE(IndexHolds("size", &size, sizeof(size), link->ID()));
		const int64_t modified = link->LastModified();
		EXPECT_TRUE(IndexHolds("last_modified", &modified, sizeof(modified), link->ID()));
		Put(link);
	}

	// The texts survive a remount.
	ASSERT_STATUS(B_OK, Remount());
	char buffer[2000];
	EXPECT_EQ(ssize_t(144), sys_readlink(true, -1, P("link5").c_str(), buffer, sizeof(buffer)));
	EXPECT_EQ(ssize_t(143), sys_readlink(true, -1, P("link4").c_str(), buffer, sizeof(buffer)));
}

TEST_F(LookupTest, WalkResolvesLinksOnlyWhenAsked)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("dir").c_str(), 0755));
	ASSERT_STATUS(B_OK, WriteFile("dir/file", Pattern(100, 2)));
	// A long text that still names the file.
	std::string longPath = "/myfs/dir";
	// Starts at 9 characters and grows by 2 until it reaches 201; the final "/file" makes it 206.
	// Each "/." stays in the same directory, so the path still resolves.
	while (longPath.size() < 200)
		longPath += "/.";
	longPath += "/file";
	ASSERT_STATUS(B_OK, sys_symlink(true, "/myfs/dir/file", -1, P("short").c_str()));
	ASSERT_STATUS(B_OK, sys_symlink(true, longPath.c_str(), -1, P("long").c_str()));

	const vnode_id file = Ino("dir/file");
	EXPECT_EQ(file, Ino("short", true));
	EXPECT_EQ(file, Ino("long", true));
	EXPECT_EQ(Pattern(100, 2), ReadFile("long"));
	// Unfollowed, the name gives the link's own node, which must differ from the file's.
	EXPECT_NE(file, Ino("short", false));

	Inode* root = Get("");
	for (const char* name : {"short", "long"}) {
		SCOPED_TRACE(name);
		char* path = nullptr;
		vnode_id id = 0;
		// Passing a path pointer asks walk for the link's text instead of the link's node. The
		// text belongs to the caller and goes back through free_path, and no vnode reference is
		// returned in this case.
		ASSERT_STATUS(B_OK, fs_entry.walk(fVolume, root, name, &path, &id));
		ASSERT_NE(nullptr, path);
		EXPECT_EQ(strcmp(name, "short") == 0 ? std::string("/myfs/dir/file") : longPath,
			std::string(path));
		free_path(path);
		// Without the path the link itself is found, with a reference.
		ASSERT_STATUS(B_OK, fs_entry.walk(fVolume, root, name, nullptr, &id));
		EXPECT_EQ(Ino(name), id);
		EXPECT_EQ(B_OK, put_vnode(fVolume->ID(), id));
	}
	Put(root);
	// Every reference was given back: the volume unmounts.
	EXPECT_STATUS(B_OK, Remount());
}

TEST_F(LookupTest, ThousandsOfEntriesListCompletelyAndInKeyOrder)
{
	constexpr int kFiles = 3000;
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, P("many").c_str(), 0755));
	std::vector<std::string> expected = {".", ".."};
	for (int i = 0; i < kFiles; i++) {
		// Names of different lengths, created out of order.
		int k = (i * 7919) % kFiles;
		std::string name = "f" + std::to_string(k) + std::string(k % 5, 'z');
		int fd = sys_open(true, -1, P("many/" + name).c_str(), OPEN_CREATE | OPEN_READ_WRITE,
			0644, false);
		ASSERT_GE(fd, 0) << name << ": " << StatusString(fd);
		ASSERT_STATUS(B_OK, sys_close(true, fd));
		expected.push_back(name);
	}
	// Byte-wise, a shorter key before the longer one it begins.
	std::sort(expected.begin(), expected.end());

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round == 0 ? "mounted" : "after a remount");
		std::vector<std::pair<std::string, vnode_id>> listed = List("many");
		std::vector<std::string> names;
		for (const auto& entry : listed)
			names.push_back(entry.first);
		EXPECT_EQ(expected, names);
		// Guards the indexing below, since the comparison above does not stop the test when the
		// listing is short.
		if (listed.size() > 2) {
			EXPECT_EQ(Ino("many"), listed[0].second);
			EXPECT_EQ(Ino(""), listed[1].second);
			EXPECT_EQ(Ino("many/" + listed[2].first), listed[2].second);
		}
		// The first pass ends with this remount, so the second one reads the directory back from
		// disk.
		ASSERT_STATUS(B_OK, Remount());
	}
}

TEST_F(LookupTest, ReadDirRefusesBuffersWithoutRoomForARecord)
{
	Inode* root = Get("");
	void* cookie = nullptr;
	ASSERT_STATUS(B_OK, fs_entry.opendir(fVolume, root, &cookie));
	alignas(8) char buffer[64];
	memset(buffer, 0x5A, sizeof(buffer));
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	long num = 1;
	// The last size covers the fixed fields but leaves no byte for a name, so it must be refused
	// like the smaller ones.
	for (size_t size : {size_t(0), size_t(10), offsetof(kernel::dirent, d_name)}) {
		SCOPED_TRACE(size);
		EXPECT_STATUS(B_BAD_VALUE, fs_entry.readdir(fVolume, root, cookie, &num, dirent, size));
	}
	EXPECT_EQ(char(0x5A), buffer[offsetof(kernel::dirent, d_name)]) << "nothing was written";

	// The refused calls did not move the position; the end repeats.
	std::vector<std::string> names;
	// The end of the directory is not an error: readdir answers B_OK and sets num to 0, so both
	// have to be checked. The record length follows the name, 29 for "." and 30 for "..".
	while (fs_entry.readdir(fVolume, root, cookie, &num, dirent, sizeof(buffer)) == B_OK
		&& num == 1) {
		names.push_back(dirent->d_name);
		EXPECT_EQ(strlen(dirent->d_name) + 28, dirent->d_reclen);
	}
	EXPECT_EQ((std::vector<std::string>{".", ".."}), names);
	EXPECT_STATUS(B_OK, fs_entry.readdir(fVolume, root, cookie, &num, dirent, sizeof(buffer)));
	EXPECT_EQ(0, num);
	EXPECT_STATUS(B_OK, fs_entry.rewinddir(fVolume, root, cookie));
	// num still holds 0 from the end of the listing, yet one record is expected, so a rewind alone
	// is enough to start again.
	EXPECT_STATUS(B_OK, fs_entry.readdir(fVolume, root, cookie, &num, dirent, sizeof(buffer)));
	EXPECT_EQ(1, num);
	EXPECT_STREQ(".", dirent->d_name);
	// The cookie is closed first and freed second, while the reference to the root is still held.
	EXPECT_STATUS(B_OK, fs_entry.closedir(fVolume, root, cookie));
	EXPECT_STATUS(B_OK, fs_entry.free_dircookie(fVolume, root, cookie));
	Put(root);
}

TEST_F(LookupTest, OnlyContainersOpenAsDirectories)
{
	ASSERT_STATUS(B_OK, WriteFile("plain", Pattern(10, 3)));
	Inode* file = Get("plain");
	void* cookie = nullptr;
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.opendir(fVolume, file, &cookie));
	size_t size = 10;
	char buffer[10];
	// A regular file has no link text, so readlink refuses it as well.
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.readlink(fVolume, file, buffer, &size));
	Put(file);
}

}  // namespace
}  // namespace kel_test
