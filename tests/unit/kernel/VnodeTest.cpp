// The vnode layer through its kernel services and the mount calls: reference
// counting, the idle cache and its write-back order, removal, running out of
// records, and mounts and unmounts that fail without leaving anything behind.
#include "tests/unit/kernel/KernelFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// Nodes are added straight to fVolume, so the first get_vnode of a fresh id has to ask the file
// system for it. That is what lets the tests tell a cache hit from a read by the size of
// readVnodes.
class VnodeTest : public KernelTest {
protected:
	// Files made in the volume's root without the kernel: not in memory yet.
	std::vector<vnode_id> MakeNodes(int count)
	{
		// The ids come back in creation order, which the write-back checks rely on. Names start at
		// n0 on each call, so a second call in one test would ask for the same names again.
		std::vector<vnode_id> ids;
		for (int i = 0; i < count; i++)
			ids.push_back(fVolume->AddNode(1, "n" + std::to_string(i), S_TYPE_FILE | 0644));
		return ids;
	}

	// Takes one reference and gives it back, so a vnode nobody else holds ends up idle as the most
	// recently released one. If the get fails there is no reference to return, and its status is
	// passed on without a put.
	status_t Touch(vnode_id id)
	{
		void* node;
		status_t status = get_vnode(fVolume->Nsid(), id, &node);
		if (status == B_OK)
			status = put_vnode(fVolume->Nsid(), id);
		return status;
	}

	// Free, idle and in-use records add up to vnnum, so a record that leaves one count has to show
	// up in another.
	int Free() { return vnode_pool_count(VN_POOL_FREE); }
};

TEST_F(VnodeTest, KeepsSixtyFourIdleVnodesAndWritesBackTheOldest)
{
	// The counts below need an empty idle cache. One vnode left idle by the set-up would bring the
	// first write-back one Touch too early.
	ASSERT_EQ(0, Idle());
	// Six more than the cache holds, so the second loop forces exactly six write-backs.
	std::vector<vnode_id> ids = MakeNodes(usdvnnum + 6);
	for (int i = 0; i < usdvnnum; i++) {
		ASSERT_STATUS(B_OK, Touch(ids[i]));
	}
	EXPECT_EQ(usdvnnum, Idle());
	EXPECT_TRUE(fVolume->writtenVnodes.empty());

	// Each further release writes back exactly the oldest idle vnode and
	// keeps the one just released.
	for (int i = usdvnnum; i < usdvnnum + 6; i++) {
		ASSERT_STATUS(B_OK, Touch(ids[i]));
	}
	// The six written are ids[0] to ids[5], in release order. The cache now runs from ids[6], the
	// oldest, to ids[usdvnnum + 5], the newest.
	EXPECT_EQ(std::vector<vnode_id>(ids.begin(), ids.begin() + 6), fVolume->writtenVnodes);
	EXPECT_EQ(usdvnnum, Idle());

	// A cached vnode comes back without the file system; a written-back one
	// is read again.
	size_t reads = fVolume->readVnodes.size();
	// This is already the newest idle vnode, so taking and releasing it leaves ids[6] the oldest
	// and pushes nothing out.
	ASSERT_STATUS(B_OK, Touch(ids[usdvnnum + 5]));
	EXPECT_EQ(reads, fVolume->readVnodes.size());
	// ids[0] was the first to be written back, so it needs a new read, and its release makes the
	// cache one too many again.
	ASSERT_STATUS(B_OK, Touch(ids[0]));
	EXPECT_EQ(reads + 1, fVolume->readVnodes.size());
	// Releasing the re-read vnode wrote back the then oldest idle one.
	EXPECT_EQ(7u, fVolume->writtenVnodes.size());
	EXPECT_EQ(ids[6], fVolume->writtenVnodes.back());
}

TEST_F(VnodeTest, ReferencesAndRemoval)
{
	std::vector<vnode_id> ids = MakeNodes(2);
	const nspace_id nsid = fVolume->Nsid();
	void* node;
	// Two references to one record: the second get finds it in memory, so the file system sees a
	// single read.
	ASSERT_STATUS(B_OK, get_vnode(nsid, ids[0], &node));
	ASSERT_STATUS(B_OK, get_vnode(nsid, ids[0], &node));
	EXPECT_EQ(1u, fVolume->readVnodes.size());
	// Removal only marks the vnode while it is referenced. The file system is told at the last
	// put, which is why removedVnodes is still empty after the first of the two.
	ASSERT_STATUS(B_OK, remove_vnode(nsid, ids[0]));
	EXPECT_EQ(1, is_vnode_removed(nsid, ids[0]));
	ASSERT_STATUS(B_OK, put_vnode(nsid, ids[0]));
	EXPECT_TRUE(fVolume->removedVnodes.empty());
	ASSERT_STATUS(B_OK, put_vnode(nsid, ids[0]));
	EXPECT_EQ(std::vector<vnode_id>{ids[0]}, fVolume->removedVnodes);
	// A removed vnode goes to the file system's removal instead of its write-back, and its record
	// is gone afterwards, so even asking about it fails.
	EXPECT_TRUE(fVolume->writtenVnodes.empty());
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, is_vnode_removed(nsid, ids[0]));

	// Marked and unmarked: the last release keeps it idle.
	ASSERT_STATUS(B_OK, get_vnode(nsid, ids[1], &node));
	ASSERT_STATUS(B_OK, remove_vnode(nsid, ids[1]));
	ASSERT_STATUS(B_OK, unremove_vnode(nsid, ids[1]));
	EXPECT_EQ(0, is_vnode_removed(nsid, ids[1]));
	int idle = Idle();
	ASSERT_STATUS(B_OK, put_vnode(nsid, ids[1]));
	EXPECT_EQ(idle + 1, Idle());
	EXPECT_EQ(1u, fVolume->removedVnodes.size());
	// The vnode is idle here but still in memory, so the question is answered with 0. For ids[0],
	// which was dropped, the same call gave B_ENTRY_NOT_FOUND.
	EXPECT_EQ(0, is_vnode_removed(nsid, ids[1]));
}

TEST_F(VnodeTest, ServiceErrorsLeaveNoTrace)
{
	std::vector<vnode_id> ids = MakeNodes(2);
	const nspace_id nsid = fVolume->Nsid();
	ASSERT_STATUS(B_OK, Touch(ids[0]));  // idle: in memory, no reference
	fVolume->failReadVnode = ids[1];
	// Taken after the Touch above, so that the idle vnode is part of the starting state and any
	// record lost or kept by a failing call shows as a difference.
	const int free = Free();
	const int inUse = InUse();
	void* node = nullptr;
	// The calls run while the array is being initialized, in the order listed. The loop afterwards
	// only compares results, so the counts at the end cover all ten calls together.
	struct Case {
		const char* what;
		status_t status;
		status_t expected;
	} cases[] = {
		{"remove_vnode of an idle vnode", remove_vnode(nsid, ids[0]), B_ENTRY_NOT_FOUND},
		{"remove_vnode of a vnode not in memory", remove_vnode(nsid, 999), B_ENTRY_NOT_FOUND},
		{"unremove_vnode of an idle vnode", unremove_vnode(nsid, ids[0]), B_ENTRY_NOT_FOUND},
		{"put_vnode of a vnode not in memory", put_vnode(nsid, 999), B_ENTRY_NOT_FOUND},
		{"put_vnode of an idle vnode", put_vnode(nsid, ids[0]), B_ENTRY_NOT_FOUND},
		{"is_vnode_removed not in memory", is_vnode_removed(nsid, 999), B_ENTRY_NOT_FOUND},
		{"get_vnode of a missing node", get_vnode(nsid, 999, &node), B_ENTRY_NOT_FOUND},
		{"get_vnode whose read fails", get_vnode(nsid, ids[1], &node), B_IO_ERROR},
		{"get_vnode in no name space", get_vnode(77, ids[0], &node), B_ENTRY_NOT_FOUND},
		{"new_vnode in no name space", new_vnode(77, 5, &node), B_ENTRY_NOT_FOUND},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_STATUS(c.expected, c.status);
	}
	EXPECT_EQ(free, Free());
	EXPECT_EQ(inUse, InUse());
	// Wrong ids and failed reads are ordinary answers to the caller and must not panic.
	EXPECT_EQ(0, sPanics);
}

TEST_F(VnodeTest, NewVnodeOfAKnownNodeAddsAReference)
{
	const nspace_id nsid = fVolume->Nsid();
	const vnode_id id = MakeNodes(1)[0];
	// The very node the volume holds for this id. Announcing an id again with the same pointer is
	// accepted, and that is the case tested here.
	void* node = fVolume->nodes[id];
	ASSERT_STATUS(B_OK, new_vnode(nsid, id, node));
	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_OK, new_vnode(nsid, id, node));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
		"new_vnode(): vnode already exists with the same data (vnode id = " + std::to_string(id)
		+ ")"));
	// Two new_vnode calls made two references, so the first put leaves the idle count alone and
	// only the second adds one.
	const int idle = Idle();
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	EXPECT_EQ(idle, Idle());
	ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	EXPECT_EQ(idle + 1, Idle());
	// The caller brought the node along, so the file system was never asked to read it.
	EXPECT_TRUE(fVolume->readVnodes.empty());
	EXPECT_EQ(0, sPanics);
}

TEST_F(VnodeTest, RunningOutOfRecordsPanicsAndFails)
{
	// Some records are in use before the test takes any, so the free ones run out before vnnum ids
	// do. That leaves ids[held.size()] a valid, unloaded node for the failing get below.
	std::vector<vnode_id> ids = MakeNodes(vnnum);
	const nspace_id nsid = fVolume->Nsid();
	std::vector<vnode_id> held;
	void* node;
	while (Free() > 0) {
		ASSERT_LT(held.size(), ids.size());
		ASSERT_STATUS(B_OK, get_vnode(nsid, ids[held.size()], &node));
		// The index is worked out before the push, so it still names the vnode just taken.
		held.push_back(ids[held.size()]);
	}
	// With nothing idle there is no record to take back from the cache, so the next request has to
	// fail.
	ASSERT_EQ(0, Idle());
	ASSERT_EQ(vnnum, InUse());

	testing::internal::CaptureStdout();
	EXPECT_STATUS(B_NO_MEMORY, get_vnode(nsid, ids[held.size()], &node));
	// Only the address matters: it stands for a node the kernel has not seen.
	static int fresh;
	EXPECT_STATUS(B_NO_MEMORY, new_vnode(nsid, 100000, &fresh));
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, output.find("OUT OF VNODE!!!"));
	// One panic for each of the two refused calls. They were expected, so the counter is set back
	// to zero.
	EXPECT_EQ(2, sPanics);
	sPanics = 0;

	for (vnode_id id : held) {
		ASSERT_STATUS(B_OK, put_vnode(nsid, id));
	}
	// The cache limit decides how many released vnodes stay idle and how many go back to the free
	// pool, so the sum is checked and not the parts.
	EXPECT_EQ(vnnum, Free() + Idle() + InUse());
	// The set-up's own three: the root of the tree, the covered directory "/mnt" and the root of
	// the mounted volume.
	EXPECT_EQ(3, InUse());
}

// ---- Mounting and unmounting ---------------------------------------------------

TEST_F(VnodeTest, UnmountRefusesWhileInUseAndChangesNothing)
{
	MakeFile("/mnt/file", "data");
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/mnt/dir", 0755));
	int fd = sys_open(true, -1, "/mnt/file", OPEN_READ_ONLY, 0, false);
	ASSERT_GE(fd, 0);

	// A trailing slash still names the mount, so both spellings are busy. A directory inside the
	// volume is not a mount point and is a bad value instead.
	EXPECT_STATUS(B_BUSY, sys_unmount(true, -1, "/mnt"));
	EXPECT_STATUS(B_BUSY, sys_unmount(true, -1, "/mnt/"));
	EXPECT_STATUS(B_BAD_VALUE, sys_unmount(true, -1, "/mnt/dir"));
	EXPECT_STATUS(B_BUSY, sys_unmount(true, -1, "/"));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, sys_unmount(true, -1, "/none"));
	EXPECT_TRUE(fVolume->writtenVnodes.empty());
	char buffer[8];
	// The refused unmounts left the open file usable: its four bytes arrive although eight were
	// asked for.
	EXPECT_EQ(4, sys_read(true, fd, buffer, sizeof(buffer)));
	ASSERT_STATUS(B_OK, sys_close(true, fd));

	// A reference a file system keeps for itself blocks it just as well.
	void* node;
	const vnode_id file = fVolume->Child(1, "file");
	ASSERT_STATUS(B_OK, get_vnode(fVolume->Nsid(), file, &node));
	EXPECT_STATUS(B_BUSY, sys_unmount(true, -1, "/mnt"));
	ASSERT_STATUS(B_OK, put_vnode(fVolume->Nsid(), file));

	// Every vnode in memory is written back, newest record first, before the
	// file system's unmount.
	MemFs::Events().clear();
	// The prefix and both ids are read while the volume is still mounted, since fVolume is cleared
	// after the unmount.
	const std::string ns = std::to_string(fVolume->Nsid()) + " ";
	const vnode_id dir = fVolume->Child(1, "dir");
	ASSERT_STATUS(B_OK, sys_unmount(true, -1, "/mnt"));
	fVolume = nullptr;
	std::vector<std::string> expected = {
		ns + "write_vnode " + std::to_string(dir),
		ns + "write_vnode " + std::to_string(file),
		ns + "write_vnode 1",
		ns + "unmount",
	};
	EXPECT_EQ(expected, MemFs::Events());
	EXPECT_EQ(1, InUse());  // the root of the tree; "/mnt" is idle again
	EXPECT_STATUS(B_OK, sys_rmdir(true, -1, "/mnt"));
}

TEST_F(VnodeTest, NameSpaceIdsAreNotReusedAtOnce)
{
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/m2", 0755));
	// Each unmount gives its id back before the next mount. Handing out the lowest free id would
	// therefore answer 3 every time instead of 3, 4, 5.
	for (nspace_id expected = 3; expected <= 5; expected++) {
		SCOPED_TRACE(expected);
		MemFs* fs = static_cast<MemFs*>(sys_mount(true, "memfs", -1, "/m2", nullptr, 0, nullptr,
			0));
		ASSERT_NE(nullptr, fs);
		EXPECT_EQ(expected, fs->Nsid());
		ASSERT_STATUS(B_OK, sys_unmount(true, -1, "/m2"));
	}
}

TEST_F(VnodeTest, FailedMountsLeaveNothingBehind)
{
	MakeFile("/mnt/file");
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/m2", 0755));
	char image[] = "/tmp/kel_vnode_test_XXXXXX";
	// Only an existing file with a unique name is needed, so the descriptor is closed at once.
	int imageFd = mkstemp(image);
	ASSERT_GE(imageFd, 0);
	close(imageFd);
	ASSERT_NE(nullptr, sys_mount(true, "memfs", -1, "/m2", image, 0, nullptr, 0));
	fMounted.push_back("/m2");
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/m3", 0755));

	// Taken only to get at the record. The reference is dropped before rcnt is read, so the
	// baseline does not include it.
	fsystem* memfs = inc_file_system("memfs");
	ASSERT_NE(nullptr, memfs);
	dec_file_system(memfs);
	const int fsRefs = memfs->rcnt;
	const int inUse = InUse();
	// Looking up a mount directory may turn a free record into an idle one. The sum is unaffected
	// by that but would show a record that stayed referenced.
	const int available = Free() + Idle();

	struct Case {
		const char* what;
		const char* filesystem;
		const char* where;
		const char* device;
		status_t failMount;
		status_t expected;
	} cases[] = {
		{"on the root of the tree", "memfs", "/", nullptr, B_OK, B_BUSY},
		{"on a file", "memfs", "/mnt/file", nullptr, B_OK, B_NOT_A_DIRECTORY},
		{"on a missing directory", "memfs", "/none", nullptr, B_OK, B_ENTRY_NOT_FOUND},
		{"with an unknown file system", "nofs", "/m3", nullptr, B_OK, B_NO_SUCH_DEVICE},
		{"with a null file system", nullptr, "/m3", nullptr, B_OK, B_NO_SUCH_DEVICE},
		{"of a device mounted already", "memfs", "/m3", image, B_OK, B_NO_SUCH_DEVICE},
		{"refused by the file system", "memfs", "/m3", nullptr, B_IO_ERROR, B_IO_ERROR},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// Set for this case only and cleared right after the call, because a mount refused earlier
		// may never use it up.
		MemFs::sFailNextMount = c.failMount;
		// sys_mount answers failure with a null volume and leaves the reason in errno, so an old
		// value must not be mistaken for it.
		errno = 0;
		testing::internal::CaptureStdout();
		void* volume = sys_mount(true, c.filesystem, -1, c.where, c.device, 0, nullptr, 0);
		std::string output = testing::internal::GetCapturedStdout();
		MemFs::sFailNextMount = B_OK;
		EXPECT_EQ(nullptr, volume);
		EXPECT_STATUS(c.expected, errno);
		EXPECT_EQ(fsRefs, memfs->rcnt);
		EXPECT_EQ(inUse, InUse());
		EXPECT_EQ(available, Free() + Idle());
		if (c.device != nullptr) {
			EXPECT_NE(std::string::npos,
				output.find(std::string("KERNEL: trying to mount ") + image
					+ " twice (already mounted as memfs)"));
		}
	}
	// A missing device file fails before anything else, leaving errno to the
	// host.
	errno = 0;
	EXPECT_EQ(nullptr, sys_mount(true, "memfs", -1, "/m3", "/nonexistent/image", 0, nullptr, 0));
	EXPECT_EQ(ENOENT, errno);

	// After all that the next mount works and nothing else is mounted.
	MemFs* fs = static_cast<MemFs*>(sys_mount(true, "memfs", -1, "/m3", nullptr, 0, nullptr, 0));
	ASSERT_NE(nullptr, fs);
	EXPECT_STATUS(B_OK, sys_unmount(true, -1, "/m3"));
	unlink(image);
}

TEST_F(VnodeTest, SyncReachesEveryVolume)
{
	// One sync call reaches the root volume and the mounted one once each, and any references
	// taken on the way are returned: three records stay in use, as before.
	EXPECT_STATUS(B_OK, sys_sync());
	EXPECT_EQ(1, fVolume->syncCalls);
	EXPECT_EQ(1, fRoot->syncCalls);
	EXPECT_EQ(3, InUse());
}

}  // namespace
}  // namespace kel_test
