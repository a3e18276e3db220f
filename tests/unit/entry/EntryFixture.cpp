/*
 * Runs file operations on a mounted test volume through the emulated system calls, and reports
 * failures as returned codes or as test failures. SetUp mounts the volume once the base fixture is
 * ready, and helpers given a name put the mount point in front of it. The file helpers close the
 * descriptors they open, while Get and IndexHolds go below the system calls and take node
 * references that must be given back. AsCaller changes the caller identity that the emulation
 * uses, and both its destructor and TearDown set it to -1, -1.
 */
#include "tests/unit/entry/EntryFixture.h"

#include "core/BPlusTree.h"
#include "core/Caller.h"
#include "core/Volume.h"
#include "kernel/syscalls.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace kel_test {

void EntryFixture::SetUp()
{
	InodeFixture::SetUp();
	// A fatal assertion in the base SetUp only returns from that function, so without this check
	// the mount would run on a half-made fixture.
	if (HasFatalFailure())
		return;
	ASSERT_STATUS(B_OK, Mount());
}

void EntryFixture::TearDown()
{
	// Comes before the base teardown, so that an identity left by a test is gone by then.
	kel_set_caller_for_testing(-1, -1);
	InodeFixture::TearDown();
}

status_t EntryFixture::WriteFile(const std::string& name, const std::vector<uint8_t>& data)
{
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE,
		0644, false);
	if (fd < 0)
		return fd;
	size_t done = 0;
	status_t status = B_OK;
	// A write may take fewer bytes than asked, so the loop goes on from `done`. A write of 0 bytes
	// counts as an error, since it would otherwise repeat forever.
	while (done < data.size()) {
		ssize_t written = sys_write(true, fd, data.data() + done, data.size() - done);
		if (written <= 0) {
			status = written < 0 ? status_t(written) : B_ERROR;
			break;
		}
		done += size_t(written);
	}
	// The descriptor is closed after a failed write too; the write's error then wins over the
	// answer of the close.
	status_t closed = sys_close(true, fd);
	return status != B_OK ? status : closed;
}

std::vector<uint8_t> EntryFixture::ReadFile(const std::string& name)
{
	std::vector<uint8_t> data;
	int fd = sys_open(true, -1, P(name).c_str(), OPEN_READ_ONLY, 0, false);
	EXPECT_GE(fd, 0) << name;
	if (fd < 0)
		return data;
	uint8_t buffer[4096];
	ssize_t got;
	while ((got = sys_read(true, fd, buffer, sizeof(buffer))) > 0)
		data.insert(data.end(), buffer, buffer + got);
	// The loop ends on 0 at the end of the file and on a negative error alike; this tells them
	// apart.
	EXPECT_EQ(0, got) << name;
	EXPECT_STATUS(B_OK, sys_close(true, fd));
	return data;
}

kernel::stat EntryFixture::Stat(const std::string& name, bool eatlink)
{
	// Zeroed first, so a failed call gives a stat of zeros and Ino answers 0.
	kernel::stat st{};
	EXPECT_STATUS(B_OK, sys_rstat(true, -1, P(name).c_str(), &st, eatlink)) << name;
	return st;
}

vnode_id EntryFixture::Ino(const std::string& name, bool eatlink)
{
	return Stat(name, eatlink).st_ino;
}

std::vector<std::pair<std::string, vnode_id>> EntryFixture::List(const std::string& directory)
{
	std::vector<std::pair<std::string, vnode_id>> entries;
	int fd = sys_opendir(true, -1, P(directory).c_str(), false);
	EXPECT_GE(fd, 0);
	if (fd < 0)
		return entries;
	// Aligned because it is read as a dirent; each call asks for one entry.
	alignas(8) char buffer[512];
	kernel::dirent* dirent = reinterpret_cast<kernel::dirent*>(buffer);
	int count;
	while ((count = sys_readdir(true, fd, dirent, sizeof(buffer), 1)) == 1)
		entries.emplace_back(dirent->d_name, dirent->d_ino);
	EXPECT_EQ(0, count);
	EXPECT_STATUS(B_OK, sys_closedir(true, fd));
	return entries;
}

status_t EntryFixture::Remount()
{
	status_t status = Unmount();
	if (status != B_OK)
		return status;
	return Mount();
}

Inode* EntryFixture::Get(const std::string& name)
{
	void* node = nullptr;
	vnode_id id = Ino(name);
	EXPECT_STATUS(B_OK, get_vnode(fVolume->ID(), id, &node));
	return static_cast<Inode*>(node);
}

void EntryFixture::Put(Inode* inode)
{
	EXPECT_EQ(B_OK, put_vnode(fVolume->ID(), inode->ID()));
}

bool EntryFixture::IndexHolds(const char* index, const void* key, uint16_t length, vnode_id id)
{
	off_t block = IndexBlock(index);
	if (block < 0)
		return false;
	void* node = nullptr;
	if (get_vnode(fVolume->ID(), block, &node) != B_OK)
		return false;
	Inode* inode = static_cast<Inode*>(node);
	bool found = false;
	BPlusTree* tree;
	if (inode->GetTree(&tree) == B_OK) {
		TreeIterator iterator(tree);
		if (iterator.Find(static_cast<const uint8_t*>(key), length) == B_OK) {
			uint8_t got[BPLUSTREE_MAX_KEY_LENGTH + 1];
			uint16_t gotLength;
			off_t value;
			uint16_t duplicate;
			while (iterator.GetNextEntry(got, &gotLength, sizeof(got), &value, &duplicate)
					== B_OK) {
				// An entry with `duplicate` 2 counts as a further value of the key already
				// matched, so its key is not compared. Any other entry with a different key ends
				// the scan.
				if (duplicate != 2 && (gotLength != length || memcmp(got, key, length) != 0))
					break;
				if (value == id)
					found = true;
			}
		}
	}
	// Reached whether or not the tree or the key was found, so the reference is given back on each
	// path after get_vnode.
	EXPECT_EQ(B_OK, put_vnode(fVolume->ID(), block));
	return found;
}

std::vector<std::string> EntryFixture::NotificationLines(const std::string& output)
{
	std::vector<std::string> lines;
	std::istringstream in(output);
	std::string line;
	const std::string prefix = "notify_listener: ";
	while (std::getline(in, line)) {
		if (line.compare(0, prefix.size(), prefix) == 0)
			lines.push_back(line.substr(prefix.size()));
	}
	return lines;
}

AsCaller::AsCaller(int64_t uid, int64_t gid)
{
	kel_set_caller_for_testing(uid, gid);
}

AsCaller::~AsCaller()
{
	// Sets -1, -1 and not the values from before, so an inner AsCaller also ends the effect of an
	// outer one.
	kel_set_caller_for_testing(-1, -1);
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
	std::vector<uint8_t> data(size);
	// The same size and seed give the same bytes, so tests can rebuild what they wrote. Unsigned
	// overflow wraps by design. The bytes come from bits 16 to 23 because the low bits of such a
	// generator repeat quickly; seed 0 starts with byte 198.
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		data[i] = uint8_t(x >> 16);
	}
	return data;
}

}  // namespace kel_test
