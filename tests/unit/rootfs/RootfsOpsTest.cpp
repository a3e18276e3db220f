// The root file system's table, driven directly under a fake kernel that
// counts references, so that every walk, removal and rename is also checked
// for the references it leaves behind.
#include "kernel/rootfs.h"

#include "FakeKernel.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The host's <sys/stat.h>, which the test framework pulls in, maps these names
// onto fields of its own record; kernel::stat has plain fields of the same
// names.
#undef st_atime
#undef st_mtime
#undef st_ctime

namespace {

// Exercises a file system made of directories and symbolic links by calling the slots of its
// operation table, with FakeKernel answering the vnode services those slots ask for. The fixture
// mounts a fresh instance for a test, the test works on raw node pointers, and teardown compares
// the references left over with the one the mount holds. A walk that yields a vnode also yields a
// reference, so a test that keeps a node must give it back with Put before it ends. Directory
// reading goes through a cookie that is opened, read, closed and then freed, in that order.
const nspace_id kNsid = 7;
// The root has id 1 and later nodes count up from 2, so tests can work out expected ids from the
// order of creation, and 0 is free to mean "no node".
const vnode_id kRoot = 1;

// One directory entry copied out of the raw readdir buffer, so it outlives that buffer. The
// comparison and the stream operator let gtest compare whole vectors of entries and print them
// when they differ.
struct Listed {
	std::string name;
	vnode_id vnid;
	bool operator==(const Listed& other) const
	{
		return name == other.name && vnid == other.vnid;
	}
};

std::ostream& operator<<(std::ostream& out, const Listed& e)
{
	return out << "{" << e.name << ", " << e.vnid << "}";
}

// Holds one mounted instance per test. Nodes are passed around as the untyped pointers the table
// itself uses, and such a pointer is good only while the test holds a reference: the fake kernel
// writes a vnode back as soon as its count reaches zero.
class RootfsOpsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fKernel.ops = rootfs_entry();
		fKernel.nsid = kNsid;
		// Must come before the mount, because mounting announces the root through new_vnode and
		// the services act on the current kernel.
		FakeKernel::current = &fKernel;
		vnode_id root = 0;
		ASSERT_STATUS(B_OK, fOps->mount(kNsid, nullptr, 0, nullptr, 0, &fKernel.ns, &root));
		ASSERT_EQ(root, kRoot);
		// The root's pointer comes from the kernel's map and takes no reference of its own. It
		// stays usable through the test because the mount's reference keeps the entry there.
		fRoot = fKernel.Node(kRoot);
		ASSERT_NE(fRoot, nullptr);
	}

	void TearDown() override
	{
		// TearDown also runs when an assertion in SetUp failed, and then there may be no mount to
		// check or undo.
		if (fKernel.ns == nullptr)
			return;
		// Only the mount's reference to the root may be left.
		EXPECT_EQ(fKernel.Refs(kRoot), 1);
		// An entry other than the root still in the map means that an operation or the test itself
		// kept a reference, for example a failing walk that did not give back what it took.
		for (const auto& v : fKernel.vnodes) {
			if (v.first != kRoot)
				ADD_FAILURE() << "vnode " << v.first << " still referenced";
		}
		// This only forgets the bookkeeping. The entries hold plain pointers, so the nodes
		// themselves are left for unmount to deal with.
		fKernel.vnodes.clear();
		fOps->unmount(fKernel.ns);
		FakeKernel::current = nullptr;
	}

	// Walks one component and keeps the reference; answers the node or null.
	void* Get(void* dir, const char* name, vnode_id* vnid = nullptr)
	{
		vnode_id id = 0;
		// The null fourth argument asks for no link text, so a symbolic link is answered as a node
		// of its own and is not followed.
		if (fOps->walk(fKernel.ns, dir, name, nullptr, &id) != B_OK)
			return nullptr;
		if (vnid != nullptr)
			*vnid = id;
		return fKernel.Node(id);
	}

	// Asks the node itself for its id through rstat, which lets Put work from a pointer alone. It
	// also means that rstat has to keep working on a node that is already removed but still held.
	vnode_id Id(void* node)
	{
		kernel::stat st{};
		EXPECT_STATUS(B_OK, fOps->rstat(fKernel.ns, node, &st));
		return st.st_ino;
	}

	// The id is read before the reference is dropped. If that was the last reference, the node
	// pointer must not be used afterwards.
	void Put(void* node) { EXPECT_STATUS(B_OK, put_vnode(kNsid, Id(node))); }

	// Answers the id without keeping a reference, or 0 when the walk fails for whatever reason. If
	// nobody else holds the vnode, giving the reference back writes it out at once, so the next
	// walk has to read it again.
	vnode_id Lookup(void* dir, const char* name)
	{
		vnode_id id = 0;
		status_t status = fOps->walk(fKernel.ns, dir, name, nullptr, &id);
		if (status != B_OK)
			return 0;
		EXPECT_EQ(B_OK, put_vnode(kNsid, id));
		return id;
	}

	status_t Mkdir(void* dir, const char* name, int perms = 0755)
	{
		return fOps->mkdir(fKernel.ns, dir, name, perms);
	}

	status_t Symlink(void* dir, const char* name, const char* contents)
	{
		return fOps->symlink(fKernel.ns, dir, name, contents);
	}

	// Reads the whole directory with `bufferSize` bytes and `count` entries
	// per call; fails the test on an error.
	std::vector<Listed> List(void* dir, size_t bufferSize = 4096, long count = 100)
	{
		std::vector<Listed> listed;
		void* cookie = nullptr;
		EXPECT_STATUS(B_OK, fOps->opendir(fKernel.ns, dir, &cookie));
		if (cookie == nullptr)
			return listed;
		// The end of the directory is a successful call that returns zero entries. The limit of
		// 1000 calls keeps a readdir that never reports the end from hanging the test.
		for (int calls = 0; calls < 1000; calls++) {
			// Set anew for each call, because readdir takes the largest number of entries here and
			// overwrites it with the number it delivered.
			long num = count;
			if (ReadOnce(dir, cookie, bufferSize, &num, &listed) != B_OK || num == 0)
				break;
		}
		EXPECT_STATUS(B_OK, fOps->closedir(fKernel.ns, dir, cookie));
		EXPECT_STATUS(B_OK, fOps->free_dircookie(fKernel.ns, dir, cookie));
		return listed;
	}

	// Makes one readdir call and appends what it returned to the list. On an error it returns
	// before touching the list, so callers can check that a refused call delivered nothing.
	status_t ReadOnce(void* dir, void* cookie, size_t bufferSize, long* num,
		std::vector<Listed>* listed)
	{
		// Words of 64 bits give the records 8-byte alignment, and the extra word rounds the size
		// up: 64 bytes become 9 words, or 72 bytes. The nonzero fill keeps a field or a name
		// terminator that readdir forgot to write from passing as zero.
		std::vector<uint64_t> storage(bufferSize / 8 + 1, 0xAAAAAAAAAAAAAAAAull);
		kernel::dirent* buffer = reinterpret_cast<kernel::dirent*>(storage.data());
		status_t status = fOps->readdir(fKernel.ns, dir, cookie, num, buffer, bufferSize);
		if (status != B_OK)
			return status;
		size_t offset = 0;
		for (long i = 0; i < *num; i++) {
			kernel::dirent* e = reinterpret_cast<kernel::dirent*>(
				reinterpret_cast<char*>(buffer) + offset);
			// The next record starts d_reclen bytes further on, so a length that is not a multiple
			// of 8 would leave it misaligned.
			EXPECT_EQ(e->d_reclen % 8, 0u);
			// Measures the record by its name and not by d_reclen, so the check does not depend on
			// the length field that readdir wrote.
			EXPECT_LE(offset + dirent_size(strlen(e->d_name)), bufferSize);
			listed->push_back({e->d_name, e->d_ino});
			offset += e->d_reclen;
		}
		return B_OK;
	}

	std::vector<std::string> Names(void* dir)
	{
		std::vector<std::string> names;
		for (const Listed& e : List(dir))
			names.push_back(e.name);
		return names;
	}

	FakeKernel fKernel;
	const vnode_ops* fOps = rootfs_entry();
	void* fRoot = nullptr;
};

TEST(RootfsTableTest, HoldsDirectoriesAndLinksOnly)
{
	const vnode_ops* ops = rootfs_entry();
	// Without these the kernel refuses every file with B_BAD_VALUE.
	EXPECT_EQ(ops->create, nullptr);
	EXPECT_EQ(ops->open, nullptr);
	EXPECT_EQ(ops->link, nullptr);
	EXPECT_EQ(ops->read, nullptr);
	EXPECT_EQ(ops->write_attr, nullptr);
	EXPECT_EQ(ops->open_query, nullptr);
	EXPECT_EQ(ops->sync, nullptr);
	// The casts bring slots of different function types into one list. A null here would mean that
	// an operation the other tests call is absent.
	for (const void* slot : {(const void*)ops->read_vnode, (const void*)ops->write_vnode,
			(const void*)ops->remove_vnode, (const void*)ops->walk, (const void*)ops->mkdir,
			(const void*)ops->symlink, (const void*)ops->rename, (const void*)ops->unlink,
			(const void*)ops->rmdir, (const void*)ops->readlink, (const void*)ops->opendir,
			(const void*)ops->closedir, (const void*)ops->free_dircookie,
			(const void*)ops->rewinddir, (const void*)ops->readdir, (const void*)ops->rstat,
			(const void*)ops->wstat, (const void*)ops->mount, (const void*)ops->unmount,
			(const void*)ops->access})
		EXPECT_NE(slot, nullptr);
}

TEST(RootfsMountTest, RefusesDeviceOrParameters)
{
	// Uses a kernel of its own instead of the fixture, whose SetUp would already have mounted
	// successfully.
	FakeKernel kernel;
	kernel.ops = rootfs_entry();
	kernel.nsid = kNsid;
	FakeKernel::current = &kernel;
	char parms[4] = {};
	// Each case sets exactly one of the three arguments, so each has to be refused by itself: a
	// parameter pointer with length 0, and also a length of 4 with no pointer.
	struct Case {
		const char* device;
		void* parms;
		size_t len;
	} cases[] = {
		{"/dev/disk", nullptr, 0},
		{nullptr, parms, 0},
		{nullptr, nullptr, 4},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << (c.device ? c.device : "null") << " " << c.len);
		void* ns = nullptr;
		vnode_id root = 0;
		EXPECT_STATUS(B_BAD_VALUE, kernel.ops->mount(kNsid, c.device, 0, c.parms, c.len, &ns,
			&root));
		// The refusal has to come before the root is announced, otherwise the kernel would be left
		// with a vnode of a mount that does not exist.
		EXPECT_TRUE(kernel.vnodes.empty());
	}

	// A failing announcement undoes the mount (the leak checker sees the rest).
	kernel.failNewVnode = B_NO_MEMORY;
	void* ns = nullptr;
	vnode_id root = 0;
	EXPECT_STATUS(B_NO_MEMORY, kernel.ops->mount(kNsid, nullptr, 0, nullptr, 0, &ns, &root));
	EXPECT_EQ(ns, nullptr);
	// The kernel is a local variable, so the global pointer to it must be cleared before it goes
	// out of scope.
	FakeKernel::current = nullptr;
}

TEST_F(RootfsOpsTest, RootIsAnOpenDirectory)
{
	kernel::stat st{};
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, fRoot, &st));
	EXPECT_EQ(st.st_dev, kNsid);
	EXPECT_EQ(st.st_ino, kRoot);
	// 0x4000 is the directory type and 0x1FF is octal 0777, so everybody may read, write and
	// search the root.
	EXPECT_EQ(st.st_mode, 0x41FFu);
	EXPECT_EQ(st.st_nlink, 1);
	EXPECT_EQ(st.st_size, 0);
	EXPECT_EQ(st.st_atime, st.st_mtime);
	EXPECT_EQ(st.st_ctime, st.st_mtime);
	EXPECT_STATUS(B_OK, fOps->access(fKernel.ns, fRoot, 7));

	EXPECT_EQ(List(fRoot), (std::vector<Listed>{{".", kRoot}, {"..", kRoot}}));
}

TEST_F(RootfsOpsTest, ListingIsInNameOrderAfterDots)
{
	// Created out of order on purpose: myfs gets id 2, b 3, a 4, c 5, and the link ab below gets
	// 6. The listing has to sort by name, where "a" comes before "ab" because it is a prefix of
	// it.
	for (const char* name : {"myfs", "b", "a", "c"})
		ASSERT_STATUS(B_OK, Mkdir(fRoot, name));
	ASSERT_STATUS(B_OK, Symlink(fRoot, "ab", "/myfs"));

	std::vector<Listed> listed = List(fRoot);
	std::vector<std::string> names;
	for (const Listed& e : listed)
		names.push_back(e.name);
	EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "ab", "b", "c", "myfs"}));
	ASSERT_EQ(listed.size(), 7u);
	EXPECT_EQ(listed[0].vnid, kRoot);
	EXPECT_EQ(listed[1].vnid, kRoot);
	for (size_t i = 2; i < listed.size(); i++)
		EXPECT_EQ(listed[i].vnid, Lookup(fRoot, listed[i].name.c_str())) << listed[i].name;
	// Ids are handed out in order of making, from 2 on.
	EXPECT_EQ(Lookup(fRoot, "myfs"), 2);
	EXPECT_EQ(Lookup(fRoot, "ab"), 6);
}

TEST_F(RootfsOpsTest, OneEntryPerCallThenEnd)
{
	for (const char* name : {"zeta", "alpha", "mid"})
		ASSERT_STATUS(B_OK, Mkdir(fRoot, name));

	void* cookie = nullptr;
	ASSERT_STATUS(B_OK, fOps->opendir(fKernel.ns, fRoot, &cookie));
	std::vector<Listed> listed;
	for (const char* expected : {".", "..", "alpha", "mid", "zeta"}) {
		long num = 1;
		ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, 4096, &num, &listed));
		ASSERT_EQ(num, 1);
		EXPECT_EQ(listed.back().name, expected);
	}
	// All five entries have been delivered, so this call succeeds with a count of 0, which is how
	// the end is told apart from an error.
	long num = 1;
	EXPECT_STATUS(B_OK, ReadOnce(fRoot, cookie, 4096, &num, &listed));
	EXPECT_EQ(num, 0);

	// Rewinding starts over.
	EXPECT_STATUS(B_OK, fOps->rewinddir(fKernel.ns, fRoot, cookie));
	num = 1;
	EXPECT_STATUS(B_OK, ReadOnce(fRoot, cookie, 4096, &num, &listed));
	EXPECT_EQ(listed.back().name, ".");
	fOps->closedir(fKernel.ns, fRoot, cookie);
	fOps->free_dircookie(fKernel.ns, fRoot, cookie);
}

TEST_F(RootfsOpsTest, ReadingResumesBehindTheLastNameReturned)
{
	for (const char* name : {"b", "d"})
		ASSERT_STATUS(B_OK, Mkdir(fRoot, name));

	void* cookie = nullptr;
	ASSERT_STATUS(B_OK, fOps->opendir(fKernel.ns, fRoot, &cookie));
	std::vector<Listed> listed;
	// Three entries cover ".", ".." and "b", which leaves the cookie positioned right behind "b".
	long num = 3;
	ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, 4096, &num, &listed));
	ASSERT_EQ(num, 3);
	EXPECT_EQ(listed.back().name, "b");

	// "a" sorts before the last name returned, "c" after it; "b" itself goes
	// away, so the reading must not depend on it still being there.
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "a"));
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "c"));
	ASSERT_STATUS(B_OK, fOps->rmdir(fKernel.ns, fRoot, "b"));
	listed.clear();
	num = 10;
	ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, 4096, &num, &listed));
	std::vector<std::string> names;
	for (const Listed& e : listed)
		names.push_back(e.name);
	EXPECT_EQ(names, (std::vector<std::string>{"c", "d"}));
	fOps->closedir(fKernel.ns, fRoot, cookie);
	fOps->free_dircookie(fKernel.ns, fRoot, cookie);
}

TEST_F(RootfsOpsTest, BufferTooSmallForTheNextEntryIsAnError)
{
	std::string longName(200, 'n');
	ASSERT_STATUS(B_OK, Mkdir(fRoot, longName.c_str()));
	void* cookie = nullptr;
	ASSERT_STATUS(B_OK, fOps->opendir(fKernel.ns, fRoot, &cookie));
	std::vector<Listed> listed;

	// Not even "." fits.
	long num = 5;
	// One byte less than the record for "." needs. The refusal must not move the cookie either,
	// since the next read still has to deliver "." and "..".
	EXPECT_STATUS(B_BAD_VALUE, ReadOnce(fRoot, cookie, dirent_size(1) - 1, &num, &listed));
	EXPECT_TRUE(listed.empty());

	// Room for "." and ".." but not for the long name: a partial answer.
	size_t small = 64;
	num = 5;
	ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, small, &num, &listed));
	EXPECT_EQ(num, 2);

	// The long name does not fit: an error, never an end of directory.
	num = 5;
	EXPECT_STATUS(B_BAD_VALUE, ReadOnce(fRoot, cookie, small, &num, &listed));
	EXPECT_EQ(listed.size(), 2u);

	// Nothing was skipped: a big enough buffer gets it next.
	num = 5;
	// The buffer is exactly as large as this one record, so a size check that is off by one would
	// refuse it.
	ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, dirent_size(longName.size()), &num, &listed));
	ASSERT_EQ(num, 1);
	EXPECT_EQ(listed.back().name, longName);
	num = 5;
	ASSERT_STATUS(B_OK, ReadOnce(fRoot, cookie, small, &num, &listed));
	EXPECT_EQ(num, 0);
	fOps->closedir(fKernel.ns, fRoot, cookie);
	fOps->free_dircookie(fKernel.ns, fRoot, cookie);
}

TEST_F(RootfsOpsTest, MakingEntriesEdgeCases)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "dir"));
	ASSERT_STATUS(B_OK, Symlink(fRoot, "link", "dir"));
	void* link = Get(fRoot, "link");
	ASSERT_NE(link, nullptr);
	// B_FILE_NAME_LENGTH counts the terminator: a name of that many characters is refused, and one
	// character less is the longest that is accepted.
	std::string tooLong(B_FILE_NAME_LENGTH, 'x');
	std::string longest(B_FILE_NAME_LENGTH - 1, 'y');

	struct Case {
		void* dir;
		const char* name;
		status_t expected;
	} cases[] = {
		{fRoot, "dir", B_FILE_EXISTS},
		{fRoot, "link", B_FILE_EXISTS},
		{fRoot, ".", B_FILE_EXISTS},
		{fRoot, "..", B_FILE_EXISTS},
		{link, "sub", B_NOT_A_DIRECTORY},
		{fRoot, tooLong.c_str(), B_NAME_TOO_LONG},
		{fRoot, longest.c_str(), B_OK},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::string(c.name).substr(0, 20));
		EXPECT_STATUS(c.expected, Mkdir(c.dir, c.name));
		// Symlink must refuse the same names for the same reasons. The successful case is left out
		// because mkdir has just taken that name.
		if (c.expected != B_OK) {
			EXPECT_STATUS(c.expected, Symlink(c.dir, c.name, "x"));
		}
	}
	Put(link);
	// The two dots, "dir", "link" and the longest name make five, so none of the refused calls
	// left an entry behind.
	EXPECT_EQ(Names(fRoot).size(), 5u);
}

TEST_F(RootfsOpsTest, MkdirKeepsPermissionsAndForcesDirectoryType)
{
	// Only the permission bits of the argument may survive. Octal 0700 is 0x1C0, so 0x8000 | 0700
	// has to give 0x41C0; merely adding the directory bit would give 0xC1C0, a different type.
	struct Case {
		int perms;
		uint32_t mode;
	} cases[] = {
		{0755, 0x41ED},
		{0, 0x4000},
		{0x8000 | 0700, 0x41C0},
		{0xA000 | 0777, 0x41FF},
	};
	int n = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.perms);
		std::string name = "d" + std::to_string(n++);
		ASSERT_STATUS(B_OK, Mkdir(fRoot, name.c_str(), c.perms));
		void* node = Get(fRoot, name.c_str());
		ASSERT_NE(node, nullptr);
		kernel::stat st{};
		EXPECT_STATUS(B_OK, fOps->rstat(fKernel.ns, node, &st));
		EXPECT_EQ(st.st_mode, c.mode);
		Put(node);
	}
	ASSERT_STATUS(B_OK, Symlink(fRoot, "l", "somewhere"));
	void* link = Get(fRoot, "l");
	kernel::stat st{};
	EXPECT_STATUS(B_OK, fOps->rstat(fKernel.ns, link, &st));
	EXPECT_EQ(st.st_mode, S_TYPE_LINK);
	Put(link);
}

TEST_F(RootfsOpsTest, RemovingEntriesEdgeCases)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "dir"));
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "full"));
	void* full = Get(fRoot, "full");
	ASSERT_STATUS(B_OK, Mkdir(full, "child"));
	ASSERT_STATUS(B_OK, Symlink(fRoot, "link", "dir"));
	void* link = Get(fRoot, "link");

	// The type of the entry itself decides: "link" points to a directory, yet rmdir refuses it.
	// The dots are refused by both calls.
	struct Case {
		void* dir;
		const char* name;
		bool rmdir;
		status_t expected;
	} cases[] = {
		{fRoot, "dir", false, B_IS_A_DIRECTORY},
		{fRoot, "link", true, B_NOT_A_DIRECTORY},
		{fRoot, "full", true, B_DIRECTORY_NOT_EMPTY},
		{fRoot, ".", true, B_BAD_VALUE},
		{fRoot, "..", false, B_BAD_VALUE},
		{fRoot, "missing", true, B_ENTRY_NOT_FOUND},
		{fRoot, "missing", false, B_ENTRY_NOT_FOUND},
		{link, "x", false, B_NOT_A_DIRECTORY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.name << (c.rmdir ? " rmdir" : " unlink"));
		status_t status = c.rmdir ? fOps->rmdir(fKernel.ns, c.dir, c.name)
			: fOps->unlink(fKernel.ns, c.dir, c.name);
		EXPECT_STATUS(c.expected, status);
	}
	// None of the refusals may have reached remove_vnode, not even for the nodes that were found
	// and then rejected.
	EXPECT_EQ(fKernel.removeCalls, 0);
	Put(link);
	Put(full);

	EXPECT_STATUS(B_OK, fOps->unlink(fKernel.ns, fRoot, "link"));
	EXPECT_STATUS(B_OK, fOps->rmdir(fKernel.ns, fRoot, "dir"));
	// Nobody held either node, so both removals reached remove_vnode within the calls themselves.
	EXPECT_EQ(fKernel.removeCalls, 2);
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "full"}));
}

TEST_F(RootfsOpsTest, RemovedNodeLivesUntilItsLastReference)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "a"));
	void* a = Get(fRoot, "a");
	ASSERT_STATUS(B_OK, Mkdir(a, "b"));
	vnode_id bId = 0;
	void* b = Get(a, "b", &bId);
	ASSERT_NE(b, nullptr);

	ASSERT_STATUS(B_OK, fOps->rmdir(fKernel.ns, a, "b"));
	EXPECT_EQ(fKernel.removeCalls, 0) << "still referenced";
	EXPECT_EQ(is_vnode_removed(kNsid, bId), 1);
	// Drops the last reference to "a", so that the rmdir below frees it at once instead of waiting
	// as "b" does.
	Put(a);
	// With "b" gone its parent can go as well, while "b" is still held.
	ASSERT_STATUS(B_OK, fOps->rmdir(fKernel.ns, fRoot, "a"));
	EXPECT_EQ(fKernel.removeCalls, 1);

	// The held node still answers, without reaching its freed parent.
	vnode_id id = 0;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fOps->walk(fKernel.ns, b, ".", nullptr, &id));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Mkdir(b, "c"));
	// The parent is gone, so ".." of the removed directory answers with the directory's own id.
	EXPECT_EQ(List(b), (std::vector<Listed>{{".", bId}, {"..", bId}}));
	Put(b);
	EXPECT_EQ(fKernel.removeCalls, 2);

	// Ids are never reused.
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "again"));
	// "a" was 2 and "b" was 3, so the new directory gets 4 although both earlier ids are free by
	// now.
	EXPECT_EQ(Lookup(fRoot, "again"), bId + 1);
}

TEST_F(RootfsOpsTest, WalkRules)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "dir"));
	vnode_id dirId = 0;
	void* dir = Get(fRoot, "dir", &dirId);
	ASSERT_NE(dir, nullptr);
	ASSERT_STATUS(B_OK, Symlink(dir, "up", "../dir"));

	vnode_id id = 0;
	ASSERT_STATUS(B_OK, fOps->walk(fKernel.ns, dir, ".", nullptr, &id));
	EXPECT_EQ(id, dirId);
	// One reference comes from Get and one from walking ".", which counts like any other walk and
	// has to be given back.
	EXPECT_EQ(fKernel.Refs(dirId), 2);
	EXPECT_EQ(B_OK, put_vnode(kNsid, id));
	ASSERT_STATUS(B_OK, fOps->walk(fKernel.ns, dir, "..", nullptr, &id));
	EXPECT_EQ(id, kRoot);
	EXPECT_EQ(B_OK, put_vnode(kNsid, id));
	ASSERT_STATUS(B_OK, fOps->walk(fKernel.ns, fRoot, "..", nullptr, &id));
	EXPECT_EQ(id, kRoot) << "the root is its own parent";
	EXPECT_EQ(B_OK, put_vnode(kNsid, id));

	// A link with a place for its text hands over the text and no vnode.
	char* resolved = nullptr;
	id = 0;
	ASSERT_STATUS(B_OK, fOps->walk(fKernel.ns, dir, "up", &resolved, &id));
	ASSERT_NE(resolved, nullptr);
	EXPECT_STREQ(resolved, "../dir");
	// The text belongs to the caller once walk has handed it over.
	free_path(resolved);
	// Without one it hands over the link itself.
	void* link = Get(dir, "up", &id);
	ASSERT_NE(link, nullptr);
	EXPECT_NE(id, dirId);

	EXPECT_STATUS(B_NOT_A_DIRECTORY, fOps->walk(fKernel.ns, link, "x", nullptr, &id));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fOps->walk(fKernel.ns, dir, "missing", nullptr, &id));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fOps->walk(fKernel.ns, dir, "U", nullptr, &id));
	Put(link);
	Put(dir);

	// Written back, the nodes are found again by id.
	int reads = fKernel.readCalls;
	EXPECT_EQ(Lookup(fRoot, "dir"), dirId);
	// Putting "dir" wrote it back, so this walk needs exactly one read_vnode. The root adds none
	// because the mount still holds it.
	EXPECT_EQ(fKernel.readCalls, reads + 1);
	void* again = nullptr;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fOps->read_vnode(fKernel.ns, 99, false, &again));
}

TEST_F(RootfsOpsTest, ReadlinkCopiesAtMostTheBufferAndReportsFullLength)
{
	const char* contents = "/myfs/some/target";
	ASSERT_STATUS(B_OK, Symlink(fRoot, "l", contents));
	void* link = Get(fRoot, "l");
	ASSERT_NE(link, nullptr);
	size_t full = strlen(contents);

	// The contents are 17 bytes long, so the sizes 0, 5, 17 and 27 cover nothing, a cut, an exact
	// fit and room to spare. The size goes in as the room available and comes back as 17 each
	// time, which tells a caller that its copy was cut.
	for (size_t size : {size_t(0), size_t(5), full, full + 10}) {
		SCOPED_TRACE(size);
		std::vector<char> buffer(full + 10, '#');
		size_t inOut = size;
		ASSERT_STATUS(B_OK, fOps->readlink(fKernel.ns, link, buffer.data(), &inOut));
		EXPECT_EQ(inOut, full);
		size_t copied = size < full ? size : full;
		EXPECT_EQ(std::string(buffer.data(), copied), std::string(contents, copied));
		EXPECT_EQ(buffer[copied], '#') << "no terminator, nothing past the contents";
	}
	size_t size = 10;
	char buffer[10];
	EXPECT_STATUS(B_BAD_VALUE, fOps->readlink(fKernel.ns, fRoot, buffer, &size));
	Put(link);
}

TEST_F(RootfsOpsTest, RenameMovesAndReorders)
{
	for (const char* name : {"a", "b", "m"})
		ASSERT_STATUS(B_OK, Mkdir(fRoot, name));
	vnode_id aId = Lookup(fRoot, "a");

	ASSERT_STATUS(B_OK, fOps->rename(fKernel.ns, fRoot, "a", fRoot, "z"));
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "b", "m", "z"}));
	EXPECT_EQ(Lookup(fRoot, "z"), aId) << "the node keeps its id";

	// Across directories, with a longer name; ".." follows the move.
	void* m = Get(fRoot, "m");
	vnode_id mId = Id(m);
	ASSERT_STATUS(B_OK, fOps->rename(fKernel.ns, fRoot, "z", m, "a_much_longer_name"));
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "b", "m"}));
	void* moved = Get(m, "a_much_longer_name");
	ASSERT_NE(moved, nullptr);
	EXPECT_EQ(Lookup(moved, ".."), mId);
	Put(moved);

	// The same node under the same name: nothing changes.
	EXPECT_STATUS(B_OK, fOps->rename(fKernel.ns, m, "a_much_longer_name", m,
		"a_much_longer_name"));
	Put(m);
	EXPECT_EQ(fKernel.removeCalls, 0);
}

TEST_F(RootfsOpsTest, RenameOverAnExistingEntry)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "src"));
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "empty"));
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "full"));
	void* full = Get(fRoot, "full");
	ASSERT_STATUS(B_OK, Mkdir(full, "child"));
	Put(full);

	EXPECT_STATUS(B_DIRECTORY_NOT_EMPTY, fOps->rename(fKernel.ns, fRoot, "src", fRoot, "full"));

	// A held target is marked removed and can gain no children any more.
	vnode_id srcId = Lookup(fRoot, "src");
	void* empty = Get(fRoot, "empty");
	ASSERT_STATUS(B_OK, fOps->rename(fKernel.ns, fRoot, "src", fRoot, "empty"));
	// The name "empty" now leads to the node that was "src", while the pointer held above still
	// refers to the replaced directory.
	EXPECT_EQ(Lookup(fRoot, "empty"), srcId);
	EXPECT_EQ(fKernel.removeCalls, 0);
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Mkdir(empty, "orphan"));
	Put(empty);
	EXPECT_EQ(fKernel.removeCalls, 1);
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "empty", "full"}));
}

TEST_F(RootfsOpsTest, RenameEdgeCases)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "dir"));
	ASSERT_STATUS(B_OK, Symlink(fRoot, "link", "dir"));
	void* link = Get(fRoot, "link");

	struct Case {
		void* oldDir;
		const char* oldName;
		void* newDir;
		const char* newName;
		status_t expected;
	} cases[] = {
		{fRoot, ".", fRoot, "x", B_NOT_ALLOWED},
		{fRoot, "dir", fRoot, "..", B_NOT_ALLOWED},
		{fRoot, "missing", fRoot, "x", B_ENTRY_NOT_FOUND},
		{link, "x", fRoot, "y", B_NOT_A_DIRECTORY},
		{fRoot, "dir", link, "y", B_NOT_A_DIRECTORY},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.oldName << " -> " << c.newName);
		EXPECT_STATUS(c.expected, fOps->rename(fKernel.ns, c.oldDir, c.oldName, c.newDir,
			c.newName));
	}
	std::string tooLong(B_FILE_NAME_LENGTH, 'x');
	EXPECT_STATUS(B_NAME_TOO_LONG, fOps->rename(fKernel.ns, fRoot, "dir", fRoot,
		tooLong.c_str()));
	Put(link);
	// Both entries are still there under their old names, so a refused rename changes nothing.
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "dir", "link"}));
}

// The ancestry check refuses exactly the moves that would cut a directory off
// from the tree.
TEST_F(RootfsOpsTest, RenameRefusesMovingADirectoryIntoItsOwnSubtree)
{
	// /a/b/c and /a/x, /top
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "a"));
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "top"));
	void* a = Get(fRoot, "a");
	ASSERT_STATUS(B_OK, Mkdir(a, "b"));
	ASSERT_STATUS(B_OK, Mkdir(a, "x"));
	void* b = Get(a, "b");
	ASSERT_STATUS(B_OK, Mkdir(b, "c"));
	void* c = Get(b, "c");

	// The new parent is in turn the directory itself, its child and its grandchild: from "c" the
	// parents lead through "b" to "a". The last case starts below the root, so the check cannot be
	// limited to top-level directories.
	EXPECT_STATUS(B_BAD_VALUE, fOps->rename(fKernel.ns, fRoot, "a", a, "self"));
	EXPECT_STATUS(B_BAD_VALUE, fOps->rename(fKernel.ns, fRoot, "a", b, "child"));
	EXPECT_STATUS(B_BAD_VALUE, fOps->rename(fKernel.ns, fRoot, "a", c, "grandchild"));
	EXPECT_STATUS(B_BAD_VALUE, fOps->rename(fKernel.ns, a, "b", c, "loop"));

	// Moves into a sibling's subtree, down out of a directory, and out of the
	// root are all fine.
	EXPECT_STATUS(B_OK, fOps->rename(fKernel.ns, a, "x", b, "x"));
	EXPECT_STATUS(B_OK, fOps->rename(fKernel.ns, fRoot, "top", c, "top"));
	EXPECT_STATUS(B_OK, fOps->rename(fKernel.ns, c, "top", fRoot, "top"));
	EXPECT_STATUS(B_OK, fOps->rename(fKernel.ns, b, "c", fRoot, "c"));
	EXPECT_EQ(Names(fRoot), (std::vector<std::string>{".", "..", "a", "c", "top"}));
	EXPECT_EQ(Names(b), (std::vector<std::string>{".", "..", "x"}));
	// "c" was held during its move, so the same pointer is still good and its parent must now be
	// the root.
	EXPECT_EQ(Lookup(c, ".."), kRoot);
	Put(c);
	Put(b);
	Put(a);
}

TEST_F(RootfsOpsTest, WstatAppliesTheMask)
{
	ASSERT_STATUS(B_OK, Mkdir(fRoot, "d", 0700));
	void* d = Get(fRoot, "d");
	kernel::stat before{};
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, d, &before));

	// Every field differs from the node's present value, so a field applied without its mask bit
	// would show up.
	kernel::stat change{};
	change.st_mode = 0x8000 | 0644;
	change.st_uid = 11;
	change.st_gid = 22;
	change.st_size = 5;
	change.st_mtime = 1000;
	change.st_atime = 2000;

	// The size bit refuses the whole change.
	EXPECT_STATUS(B_BAD_VALUE, fOps->wstat(fKernel.ns, d, &change, WSTAT_SIZE | WSTAT_MODE));
	kernel::stat st{};
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, d, &st));
	EXPECT_EQ(st.st_mode, before.st_mode);

	ASSERT_STATUS(B_OK, fOps->wstat(fKernel.ns, d, &change, WSTAT_MODE | WSTAT_UID));
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, d, &st));
	// Octal 0644 is 0x1A4, and the regular-file type bit in the request is dropped in favour of
	// the directory type: 0x4000 | 0x1A4 is 0x41A4.
	EXPECT_EQ(st.st_mode, 0x41A4u) << "type kept, permissions replaced";
	EXPECT_EQ(st.st_uid, 11u);
	EXPECT_EQ(st.st_gid, 0u);
	EXPECT_EQ(st.st_mtime, before.st_mtime);

	ASSERT_STATUS(B_OK, fOps->wstat(fKernel.ns, d, &change, WSTAT_GID | WSTAT_MTIME));
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, d, &st));
	EXPECT_EQ(st.st_gid, 22u);
	EXPECT_EQ(st.st_mtime, 1000);

	ASSERT_STATUS(B_OK, fOps->wstat(fKernel.ns, d, &change, WSTAT_MTIME | WSTAT_ATIME));
	ASSERT_STATUS(B_OK, fOps->rstat(fKernel.ns, d, &st));
	// With both bits set, the request carries 1000 as modification time and 2000 as access time,
	// and both fields read back as 2000.
	EXPECT_EQ(st.st_mtime, 2000) << "the access time wins";
	EXPECT_EQ(st.st_atime, 2000);
	Put(d);
}

TEST_F(RootfsOpsTest, OpendirOfALinkIsRefused)
{
	ASSERT_STATUS(B_OK, Symlink(fRoot, "l", "x"));
	void* link = Get(fRoot, "l");
	void* cookie = nullptr;
	EXPECT_STATUS(B_NOT_A_DIRECTORY, fOps->opendir(fKernel.ns, link, &cookie));
	Put(link);
}

TEST_F(RootfsOpsTest, UnmountFreesAWholeTree)
{
	// The leak checker of the sanitizer build watches this one.
	void* dir = fRoot;
	std::vector<void*> held;
	// Each round adds a directory and a link beside it and then descends, so unmount meets 40
	// nodes below the root, nested 20 deep.
	for (int depth = 0; depth < 20; depth++) {
		ASSERT_STATUS(B_OK, Mkdir(dir, "level"));
		ASSERT_STATUS(B_OK, Symlink(dir, "link", "level"));
		dir = Get(dir, "level");
		ASSERT_NE(dir, nullptr);
		held.push_back(dir);
	}
	// The references have to go before teardown, which accepts only the root's. The nodes stay in
	// the tree, and freeing them is left to the unmount there.
	for (void* node : held)
		Put(node);
}

}  // namespace
