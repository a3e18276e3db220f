// The volume and vnode entry points of the operations table on a mounted
// volume: stat, fs_info, renaming the volume, sync, initialize, the control
// codes with their buffer checks, and vnode removal.
#include "tests/unit/inode/InodeFixture.h"

#include "kernel/syscalls.h"

#include <cstring>
#include <ctime>

namespace kel_test {
namespace {

// Calls the functions in fs_entry directly with volume and node pointers and compares each answer
// with the volume's state in memory, the bytes in the image or the text printed. SetUp mounts the
// image and keeps the root node in fRoot. Ioctl wraps the control entry point and leaves what the
// command printed in fOutput for the test to search. A test that changes the image's bytes
// unmounts first and mounts again, and must not use fRoot afterwards, because only SetUp fills it.
class EntryPointTest : public InodeFixture {
protected:
	// The base class has to prepare the image and the kernel before Mount can work, and fVolume is
	// usable only after Mount. A fatal failure here makes gtest skip the test body, so the tests
	// need not check fRoot again.
	void SetUp() override
	{
		InodeFixture::SetUp();
		ASSERT_STATUS(B_OK, Mount());
		fRoot = fVolume->RootNode();
		ASSERT_NE(nullptr, fRoot);
	}

	// Stdout is captured around this one call, so fOutput holds only the latest command's text and
	// the next call replaces it. Captures cannot nest: a test must not have its own capture
	// running when it calls this.
	status_t Ioctl(Inode* node, int command, void* buffer, size_t length)
	{
		testing::internal::CaptureStdout();
		status_t status = fs_entry.ioctl(fVolume, node, nullptr, command, buffer, length);
		fOutput = testing::internal::GetCapturedStdout();
		return status;
	}

	// Borrowed from the volume: the tests take no reference and never release it.
	Inode* fRoot = nullptr;
	std::string fOutput;
};

TEST(OperationsTableTest, ExportsVersion2WithTheVolumeAndVnodeSlots)
{
	EXPECT_EQ(2, api_version);
	// The slots have different function types, so each is cast to a plain pointer to fit one
	// array. A failure is traced by index, which follows the order here: 3 means access.
	const void* filled[] = {
		reinterpret_cast<const void*>(fs_entry.read_vnode),
		reinterpret_cast<const void*>(fs_entry.write_vnode),
		reinterpret_cast<const void*>(fs_entry.remove_vnode),
		reinterpret_cast<const void*>(fs_entry.access),
		reinterpret_cast<const void*>(fs_entry.ioctl),
		reinterpret_cast<const void*>(fs_entry.rstat),
		reinterpret_cast<const void*>(fs_entry.initialize),
		reinterpret_cast<const void*>(fs_entry.mount),
		reinterpret_cast<const void*>(fs_entry.unmount),
		reinterpret_cast<const void*>(fs_entry.sync),
		reinterpret_cast<const void*>(fs_entry.rfsstat),
		reinterpret_cast<const void*>(fs_entry.wfsstat),
		reinterpret_cast<const void*>(fs_entry.wake_vnode),
		reinterpret_cast<const void*>(fs_entry.suspend_vnode),
	};
	for (size_t i = 0; i < sizeof(filled) / sizeof(filled[0]); i++) {
		SCOPED_TRACE(i);
		EXPECT_NE(nullptr, filled[i]);
	}
	// The slot is filled, but the call is expected to fail for a device given without parameters.
	EXPECT_STATUS(B_ERROR, fs_entry.initialize("/dev/null", nullptr, 0));
}

TEST_F(EntryPointTest, StatReportsTheInodeAsStored)
{
	kernel::stat st = {};
	// Taken before the call, so an access time set to the current time cannot be smaller. That
	// time is the one field here without a fixed expected value.
	const time_t before = time(nullptr);
	// Goes through the system call and the mount point, so the path must also resolve to the root
	// node. The null cases below need the table, since a path cannot express them.
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/myfs", &st, true));
	const kel_inode* node = fRoot->Node();

	EXPECT_EQ(fVolume->ID(), st.st_dev);
	EXPECT_EQ(RootBlock(), st.st_ino);
	EXPECT_EQ(uint32_t(node->mode), st.st_mode);
	EXPECT_EQ(1, st.st_nlink);
	EXPECT_EQ(uint32_t(node->uid), st.st_uid);
	EXPECT_EQ(uint32_t(node->gid), st.st_gid);
	EXPECT_EQ(node->data.size, st.st_size);
	// This is the I/O size that fs_info also reports, not the image's block size of 1024.
	EXPECT_EQ(65536, st.st_blksize);
	EXPECT_EQ(kFormatTime, st.st_crtime);
	EXPECT_EQ(kFormatTime, st.st_mtime);
	EXPECT_EQ(kFormatTime, st.st_ctime);
	EXPECT_GE(st.st_atime, int64_t(before));

	EXPECT_STATUS(B_BAD_VALUE, fs_entry.rstat(fVolume, fRoot, nullptr));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.rstat(fVolume, nullptr, &st));
}

TEST_F(EntryPointTest, FsInfoReportsTheVolume)
{
	fs_info info = {};
	// The device number and name are preset to recognizable values because rfsstat must leave both
	// fields alone. The checks at the end look for 4711 and "kept".
	info.dev = 4711;
	strcpy(info.device_name, "kept");
	ASSERT_STATUS(B_OK, fs_entry.rfsstat(fVolume, &info));

	EXPECT_EQ(0x70004u, info.flags);
	EXPECT_EQ(off_t(kBlockSize), info.block_size);
	EXPECT_EQ(65536, info.io_size);
	EXPECT_EQ(kNumBlocks, info.total_blocks);
	EXPECT_EQ(fVolume->NumBlocks() - fVolume->UsedBlocks(), info.free_blocks);
	// Keeps the comparison above from passing with zero on both sides.
	EXPECT_GT(info.free_blocks, 0);
	EXPECT_STREQ(kVolumeName, info.volume_name);
	EXPECT_STREQ("kelfs", info.fsh_name);
	EXPECT_EQ(4711, info.dev);
	EXPECT_STREQ("kept", info.device_name);

	EXPECT_STATUS(B_BAD_VALUE, fs_entry.rfsstat(nullptr, &info));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.rfsstat(fVolume, nullptr));
}

TEST_F(EntryPointTest, FsInfoOfAnUnterminatedNameStopsAt31Characters)
{
	// A super block may come with a name that fills its field.
	memset(fVolume->SuperBlock().name, 'x', sizeof(fVolume->SuperBlock().name));
	fs_info info = {};
	ASSERT_STATUS(B_OK, fs_entry.rfsstat(fVolume, &info));
	// The last of the 32 bytes has to be the terminator, so 31 characters remain although the
	// stored name has no end of its own.
	EXPECT_EQ(std::string(31, 'x'), info.volume_name);
}

TEST_F(EntryPointTest, RenamingTheVolumeKeeps31CharactersAndWritesTheSuperBlock)
{
	fs_info info = {};
	// Not terminated within the buffer either.
	memset(info.volume_name, 'n', sizeof(info.volume_name));
	// Copies 40 digits without a terminator, and the 'n' bytes follow directly. Only a length
	// limit can end the name: three runs of ten digits and one more "0" make 31 characters.
	memcpy(info.volume_name, "0123456789012345678901234567890123456789", 40);
	// A mask of 0x2 does not ask for a rename, so the call is refused and the name in memory must
	// still be the formatted one.
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.wfsstat(fVolume, &info, 0x2));
	EXPECT_STREQ(kVolumeName, fVolume->Name());

	ASSERT_STATUS(B_OK, fs_entry.wfsstat(fVolume, &info, KEL_WFSSTAT_NAME));
	EXPECT_STREQ("0123456789012345678901234567890", fVolume->Name());
	disk_super_block stored = StoredSuperBlock();
	// The literal has 31 digits, so comparing 32 bytes covers its terminator as well.
	EXPECT_EQ(0, memcmp(stored.name, "0123456789012345678901234567890", 32));

	strcpy(info.volume_name, "short");
	ASSERT_STATUS(B_OK, fs_entry.wfsstat(fVolume, &info, KEL_WFSSTAT_NAME));
	stored = StoredSuperBlock();
	// The initializer fills the array with zeros after "short", so the comparison demands 27 zero
	// bytes where digits of the longer name were stored.
	char expected[32] = "short";
	EXPECT_EQ(0, memcmp(stored.name, expected, sizeof(expected)))
		<< "the rest of the old name stayed behind";

	EXPECT_STATUS(B_BAD_VALUE, fs_entry.wfsstat(nullptr, &info, KEL_WFSSTAT_NAME));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.wfsstat(fVolume, nullptr, KEL_WFSSTAT_NAME));
}

TEST_F(EntryPointTest, SyncFlushesAndRefusesNoVolume)
{
	EXPECT_STATUS(B_OK, fs_entry.sync(fVolume));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.sync(nullptr));
}

// A control command with the buffer it is given and what it must answer.
// Refused commands must leave the buffer as it was.
struct ControlCase {
	const char* what;
	int command;
	bool withNode;
	// Only zero or non-zero counts: the loop passes either null or its own 16-byte array, whatever
	// size stands here.
	size_t bufferSize;  // 0: no buffer
	// The length the command is told, which may be less than the buffer holds.
	size_t length;
	status_t expected;
};

TEST_F(EntryPointTest, ControlCodesCheckNodeAndBuffer)
{
	const ControlCase cases[] = {
		{"version", IOCTL_FS_VERSION, false, 4, 4, B_OK},
		{"version into a null buffer", IOCTL_FS_VERSION, false, 0, 4, B_BAD_VALUE},
		{"version into 2 bytes", IOCTL_FS_VERSION, false, 8, 2, B_BAD_VALUE},
		{"create time", IOCTL_GET_CREATE_TIME, true, 8, 8, B_OK},
		{"create time into 4 bytes", IOCTL_GET_CREATE_TIME, true, 8, 4, B_BAD_VALUE},
		{"create time into a null buffer", IOCTL_GET_CREATE_TIME, true, 0, 8, B_BAD_VALUE},
		{"create time without node", IOCTL_GET_CREATE_TIME, false, 8, 8, B_BAD_VALUE},
		{"modified time", IOCTL_GET_MODIFIED_TIME, true, 8, 8, B_OK},
		{"modified time into 7 bytes", IOCTL_GET_MODIFIED_TIME, true, 8, 7, B_BAD_VALUE},
		{"modified time without node", IOCTL_GET_MODIFIED_TIME, false, 8, 8, B_BAD_VALUE},
		{"uncached access without node", IOCTL_UNCACHED_ACCESS, false, 0, 0, B_BAD_VALUE},
		{"check start without record", IOCTL_CHECK_START, true, 0, 0, B_BAD_VALUE},
		{"check next without record", IOCTL_CHECK_NEXT, false, 0, 0, B_BAD_VALUE},
		{"dump inode without node", IOCTL_DUMP_INODE, false, 0, 0, B_BAD_VALUE},
		{"dump block without node", IOCTL_DUMP_BLOCK, false, 0, 0, B_BAD_VALUE},
		{"unknown code", 12345, true, 8, 8, B_BAD_VALUE},
	};

	for (const ControlCase& c : cases) {
		SCOPED_TRACE(c.what);
		// Larger than any length in the table, so the check after a refusal also notices bytes
		// written beyond the length given.
		uint8_t buffer[16];
		memset(buffer, 0xAA, sizeof(buffer));
		status_t status = Ioctl(c.withNode ? fRoot : nullptr, c.command,
			c.bufferSize != 0 ? buffer : nullptr, c.length);
		EXPECT_STATUS(c.expected, status);
		if (c.expected != B_OK) {
			for (uint8_t byte : buffer)
				ASSERT_EQ(0xAA, byte) << "a refused command wrote into the buffer";
		}
	}
	EXPECT_STATUS(B_BAD_VALUE,
		fs_entry.ioctl(nullptr, fRoot, nullptr, IOCTL_FS_VERSION, nullptr, 0));
}

TEST_F(EntryPointTest, ControlCodesAnswerTheirValues)
{
	uint8_t buffer[8];
	ASSERT_STATUS(B_OK, Ioctl(nullptr, IOCTL_FS_VERSION, buffer, 4));
	EXPECT_EQ(0x10000u, kel_load<uint32_t>(buffer));

	ASSERT_STATUS(B_OK, Ioctl(fRoot, IOCTL_GET_CREATE_TIME, buffer, sizeof(buffer)));
	// Times are kept as seconds shifted left by 16 bits: 1700000000 becomes 111411200000000. The
	// cast must come before the shift, which would overflow 32 bits.
	EXPECT_EQ(int64_t(kFormatTime) << 16, kel_load<int64_t>(buffer));

	ASSERT_STATUS(B_OK, Ioctl(fRoot, IOCTL_GET_MODIFIED_TIME, buffer, sizeof(buffer)));
	EXPECT_EQ(fRoot->LastModified(), kel_load<int64_t>(buffer));
	// The lower 16 bits need not be zero in a modification time, so they are shifted out before
	// the seconds are compared.
	EXPECT_EQ(int64_t(kFormatTime), kel_load<int64_t>(buffer) >> 16);

	ASSERT_STATUS(B_OK, Ioctl(fRoot, IOCTL_DUMP_INODE, nullptr, 0));
	EXPECT_NE(std::string::npos, fOutput.find("inode")) << fOutput;
	EXPECT_STATUS(B_OK, Ioctl(nullptr, IOCTL_DUMP_SUPER_BLOCK, nullptr, 0));
	EXPECT_STATUS(B_OK, Ioctl(fRoot, IOCTL_DUMP_BLOCK, nullptr, 0));
}

// The fill's transaction is abandoned, so everything it allocated is given
// back: the bitmap, the statistics and used_blocks are as before.
TEST_F(EntryPointTest, TestFillAllocatesUntilItCannotAndAnswersOK)
{
	// One block where the fill starts, in a transaction that is kept.
	auto allocateOne = [&](block_run* run) {
		Transaction transaction(fVolume, off_t(0));
		status_t status = fVolume->Allocator().AllocateBlocks(&transaction, 8, 0, 1, 1, *run);
		// Done must succeed before the block counts as kept; the second probe relies on the first
		// block staying allocated.
		EXPECT_STATUS(B_OK, transaction.Done());
		return status;
	};
	block_run before;
	ASSERT_STATUS(B_OK, allocateOne(&before));
	// Read after the first probe, so that its block is not mistaken for one the fill left behind.
	const off_t used = fVolume->UsedBlocks();
	ASSERT_STATUS(B_OK, Ioctl(nullptr, IOCTL_TEST_FILL, nullptr, 0));
	EXPECT_NE(std::string::npos, fOutput.find("kel: write block_run(")) << fOutput.substr(0, 200);
	EXPECT_EQ(used, fVolume->UsedBlocks());
	block_run after;
	ASSERT_STATUS(B_OK, allocateOne(&after));
	EXPECT_EQ(before.allocation_group, after.allocation_group);
	// With everything given back, the next free block directly follows the first probe's. A block
	// kept by the fill would push this one further on.
	EXPECT_EQ(before.start + 1, after.start) << "the fill left blocks allocated";
}

TEST_F(EntryPointTest, UncachedAccessIsGrantedOnce)
{
	Inode* inode = nullptr;
	void* node = nullptr;
	ASSERT_STATUS(B_OK, fs_entry.read_vnode(fVolume, IndicesBlock(), 0, &node));
	inode = static_cast<Inode*>(node);

	ASSERT_STATUS(B_OK, Ioctl(inode, IOCTL_UNCACHED_ACCESS, nullptr, 0));
	EXPECT_NE(0, inode->Flags() & INODE_NO_CACHE);
	EXPECT_NE(std::string::npos, fOutput.find("kel: uncached access to inode ")) << fOutput;

	// The flag is already set on this object, so a second request fails instead of being granted
	// again.
	EXPECT_STATUS(B_ERROR, Ioctl(inode, IOCTL_UNCACHED_ACCESS, nullptr, 0));
	EXPECT_NE(std::string::npos, fOutput.find("is already uncached")) << fOutput;

	// The mark lives in the cached block only: a new object starts cached.
	ReleaseVnode(inode);
	ASSERT_STATUS(B_OK, fs_entry.read_vnode(fVolume, IndicesBlock(), 0, &node));
	inode = static_cast<Inode*>(node);
	EXPECT_EQ(0, inode->Flags() & INODE_NO_CACHE);
	ReleaseVnode(inode);
	EXPECT_STATUS(B_OK, fVolume->Pool().ReleaseBuffers());
}

TEST_F(EntryPointTest, AccessFollowsThePermissionRule)
{
	EXPECT_STATUS(B_OK, fs_entry.access(fVolume, fRoot, KEL_R_OK));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.access(fVolume, nullptr, KEL_R_OK));
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.access(nullptr, fRoot, KEL_R_OK));
}

TEST_F(EntryPointTest, RemovingAnInodeMarkedToKeepItsSpaceFreesNothing)
{
	void* node = nullptr;
	ASSERT_STATUS(B_OK, fs_entry.read_vnode(fVolume, IndicesBlock(), 0, &node));
	Inode* inode = static_cast<Inode*>(node);
	// Read after the node is loaded, so only the removal can change the count.
	const off_t used = fVolume->UsedBlocks();
	inode->SetFlags(INODE_DONT_FREE_SPACE);
	// The object is handed over here: no ReleaseVnode follows and the test does not touch it
	// again.
	EXPECT_STATUS(B_OK, fs_entry.remove_vnode(fVolume, inode, 0));
	EXPECT_EQ(used, fVolume->UsedBlocks());
	EXPECT_STATUS(B_BAD_VALUE, fs_entry.remove_vnode(fVolume, nullptr, 0));
}

TEST_F(EntryPointTest, RemovingAnInodeFreesItsStreamAndBlock)
{
	// A planted, unreferenced file inode with an empty stream.
	ASSERT_STATUS(B_OK, Unmount());
	std::vector<uint8_t> block(kBlockSize, 0);
	// Refers into the vector, which lives until the end of the test, so the planted run can still
	// be compared after the block is written.
	kel_inode& planted = *reinterpret_cast<kel_inode*>(block.data());
	planted.magic1 = INODE_MAGIC;
	// An inode must name the block it lies in or read_vnode refuses it. FreeBlock() is 16374,
	// which is 8192 + 8182: group 1, start 8182, length 1.
	planted.inode_num = block_run::Run(1, uint16_t(FreeBlock() & 8191), 1);
	planted.mode = S_FILE | 0644;
	planted.flags = INODE_IN_USE;
	planted.parent = fFormatted.SuperBlock().root_dir;
	planted.inode_size = int32_t(kBlockSize);
	WriteBlock(FreeBlock(), block);
	ASSERT_STATUS(B_OK, Mount());

	// Mark the block used, as it would be for a real inode.
	{
		Transaction transaction(fVolume, off_t(0));
		block_run run;
		ASSERT_STATUS(B_OK, fVolume->Allocator().AllocateBlocks(&transaction, 1,
			uint16_t(FreeBlock() & 8191), 1, 1, run));
		// The allocator has to return exactly the planted run, or the counts below would be about
		// some other block.
		ASSERT_EQ(planted.inode_num, run);
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	const off_t used = fVolume->UsedBlocks();

	void* node = nullptr;
	ASSERT_STATUS(B_OK, fs_entry.read_vnode(fVolume, FreeBlock(), 0, &node));
	// Removed, as Inode::Remove leaves it for the last reference.
	static_cast<Inode*>(node)->SetFlags(INODE_DELETED);
	EXPECT_STATUS(B_OK, fs_entry.remove_vnode(fVolume, node, 0));
	EXPECT_EQ(used - 1, fVolume->UsedBlocks());
	// The count alone does not tell which block was freed, so the planted run itself is looked up
	// too. B_ERROR is the answer for a run that is not allocated.
	EXPECT_STATUS(B_ERROR, fVolume->Allocator().IsRunAllocated(planted.inode_num));
}

}  // namespace
}  // namespace kel_test
