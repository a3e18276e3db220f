// Mounting formatted images through the kernel emulation and kel_mount:
// clean round trips, read-only mounts, refused super blocks, unusable root
// and indices nodes.
#include "tests/unit/inode/InodeFixture.h"

#include "kernel/initfs.h"
#include "kernel/syscalls.h"

#include <cstring>
#include <functional>

namespace kel_test {
namespace {

// Tests that expect a refusal call StartKernel() and then fs_entry.mount directly, to see the
// cookie and the status themselves. Mount() works whether or not StartKernel() ran before it, so
// the same tests can end with a good mount.
class MountTest : public InodeFixture {};

TEST_F(MountTest, FormattedImageMountsAtMyfsAndUnmountsWithoutChangingIt)
{
	const std::vector<uint8_t> before = Contents();

	void* cookie = nullptr;
	// Goes through init_fs and shutdown_fs instead of the fixture's Mount(), so the volume is
	// taken from the cookie and fVolume plays no part here.
	ASSERT_STATUS(B_OK, init_fs(fImage.Path().c_str(), &fs_entry, "myfs", &cookie));
	Volume* volume = static_cast<Volume*>(cookie);
	ASSERT_NE(nullptr, volume);

	EXPECT_FALSE(volume->IsReadOnly());
	ASSERT_NE(nullptr, volume->RootNode());
	EXPECT_EQ(RootBlock(), volume->RootNode()->ID());
	EXPECT_TRUE(volume->RootNode()->IsDirectory());
	ASSERT_NE(nullptr, volume->IndicesNode());
	EXPECT_EQ(IndicesBlock(), volume->IndicesNode()->ID());
	EXPECT_TRUE(volume->IndicesNode()->IsContainer());

	ASSERT_STATUS(B_OK, shutdown_fs());

	// Checked ahead of the byte comparison so that a super block left marked as in use fails with
	// its own message.
	EXPECT_EQ(SUPER_BLOCK_CLEAN, StoredSuperBlock().flags);
	EXPECT_TRUE(before == Contents()) << "a mount and unmount changed the image";
}

TEST_F(MountTest, KelMountAnnouncesTheRootAndKelUnmountTakesTheVolumeDown)
{
	ASSERT_STATUS(B_OK, Mount());
	kernel::stat st = {};
	// Looking up "/myfs" has to cross from the mount point to the mounted root. The inode and
	// device numbers below show that the vnode layer knows the root under the id the mount handed
	// out.
	ASSERT_STATUS(B_OK, sys_rstat(true, -1, "/myfs", &st, true));
	EXPECT_EQ(RootBlock(), st.st_ino);
	EXPECT_EQ(fVolume->ID(), st.st_dev);
	EXPECT_STATUS(B_OK, Unmount());
}

TEST_F(MountTest, ReadOnlyMountWritesNothing)
{
	// A dirty flag on an empty log would be cleaned by a writable mount.
	const std::vector<uint8_t> before = Contents();

	ASSERT_STATUS(B_OK, Mount(KEL_MOUNT_READ_ONLY));
	EXPECT_TRUE(fVolume->IsReadOnly());

	fs_info info = {};
	ASSERT_STATUS(B_OK, fs_entry.rfsstat(fVolume, &info));
	EXPECT_EQ(0x70005u, info.flags);

	// The new name differs from kVolumeName, so a rename that got through would also show in the
	// final byte comparison.
	strcpy(info.volume_name, "renamed");
	EXPECT_STATUS(B_READ_ONLY_DEVICE, fs_entry.wfsstat(fVolume, &info, KEL_WFSSTAT_NAME));
	EXPECT_STATUS(B_READ_ONLY_DEVICE,
		fs_entry.ioctl(fVolume, nullptr, nullptr, IOCTL_TEST_FILL, nullptr, 0));
	// The status tells the reason apart: a refusal by the mode bits would be B_NOT_ALLOWED.
	EXPECT_STATUS(B_READ_ONLY_DEVICE, fVolume->RootNode()->CheckPermissions(KEL_W_OK));
	EXPECT_STATUS(B_OK, fs_entry.sync(fVolume));

	// Unmounting comes before the comparison so that anything written on the way down is caught
	// too.
	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_TRUE(before == Contents()) << "a read-only mount wrote to the image";
}

// The acceptance rules of the super block, each broken on its own.
struct BadSuperBlock {
	const char* what;
	std::function<void(disk_super_block&)> damage;
};

TEST_F(MountTest, SuperBlockBreakingAnyRuleIsRefusedAndNothingIsWritten)
{
	// The fresh image has 16384 blocks in groups of 8192, so num_ags is 2 and the cases try 3, 1
	// and 0. "9 blocks" also sets num_ags to 1, which is the right count for so small a volume;
	// otherwise the group count alone would be reason enough to refuse it.
	const BadSuperBlock cases[] = {
		{"magic1", [](disk_super_block& s) { s.magic1 ^= 1; }},
		{"magic2", [](disk_super_block& s) { s.magic2 ^= 1; }},
		{"magic3", [](disk_super_block& s) { s.magic3 ^= 1; }},
		{"byte order", [](disk_super_block& s) { s.fs_byte_order = 0x45474942; }},
		{"inode size", [](disk_super_block& s) { s.inode_size = int32_t(s.block_size) * 2; }},
		{"block shift", [](disk_super_block& s) { s.block_shift += 1; }},
		{"no groups", [](disk_super_block& s) { s.num_ags = 0; }},
		{"one group too many", [](disk_super_block& s) { s.num_ags += 1; }},
		{"one group too few", [](disk_super_block& s) { s.num_ags -= 1; }},
		{"ag shift 0", [](disk_super_block& s) { s.ag_shift = 0; }},
		{"no bitmap blocks", [](disk_super_block& s) { s.blocks_per_ag = 0; }},
		{"9 blocks", [](disk_super_block& s) { s.num_blocks = 9; s.num_ags = 1; }},
	};

	const disk_super_block good = StoredSuperBlock();
	StartKernel();
	for (const BadSuperBlock& c : cases) {
		SCOPED_TRACE(c.what);
		// A new copy of the good super block for each case, so damage does not add up.
		disk_super_block bad = good;
		c.damage(bad);
		WriteSuperBlock(bad);
		// Taken after the damaged block is written: the comparison is about what the mount writes,
		// not what the test wrote.
		const std::vector<uint8_t> before = Contents();

		void* cookie = nullptr;
		vnode_id root = -1;
		testing::internal::CaptureStdout();
		status_t status = fs_entry.mount(77, fImage.Path().c_str(), 0, nullptr, 0, &cookie, &root);
		std::string output = testing::internal::GetCapturedStdout();

		EXPECT_STATUS(B_BAD_VALUE, status);
		// A refused mount must not hand out a volume the caller might try to unmount.
		EXPECT_EQ(nullptr, cookie);
		EXPECT_NE(std::string::npos, output.find("kel: invalid super block!\n")) << output;
		EXPECT_TRUE(before == Contents());
	}
	// With the good block back, the same image mounts. The refusals came from the damage, and the
	// failed attempts left nothing that blocks a later mount.
	WriteSuperBlock(good);
	EXPECT_STATUS(B_OK, Mount());
}

// Root inodes the mount must not accept.
struct BadRoot {
	const char* what;
	std::function<void(kel_inode&)> damage;
};

TEST_F(MountTest, UnusableRootIsRefusedAndNothingIsWritten)
{
	// The values sit just past the valid range: groups are 0 and 1, so 2 is the first bad one, and
	// starts run from 0 to 8191, so 8192 is. Raising inode_num.start by 1 still gives a
	// well-formed run, but one that names a block other than the one being read.
	const BadRoot cases[] = {
		{"magic", [](kel_inode& n) { n.magic1 ^= 1; }},
		{"not in use", [](kel_inode& n) { n.flags &= ~INODE_IN_USE; }},
		{"inode_num names another block", [](kel_inode& n) { n.inode_num.start += 1; }},
		{"inode_num in another group", [](kel_inode& n) { n.inode_num.allocation_group += 1; }},
		{"inode size", [](kel_inode& n) { n.inode_size /= 2; }},
		{"parent group past the last", [](kel_inode& n) { n.parent.allocation_group = 2; }},
		{"parent start past the group", [](kel_inode& n) { n.parent.start = 8192; }},
		{"parent length", [](kel_inode& n) { n.parent.length = 2; }},
		{"attributes group", [](kel_inode& n) { n.attributes.allocation_group = -1; }},
	};

	// The table's group numbers assume two groups of 8192 blocks.
	ASSERT_EQ(2, fFormatted.SuperBlock().num_ags);
	ASSERT_EQ(13, fFormatted.SuperBlock().ag_shift);
	const std::vector<uint8_t> good = ReadBlock(RootBlock());
	StartKernel();
	for (const BadRoot& c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> bad = good;
		c.damage(*reinterpret_cast<kel_inode*>(bad.data()));
		WriteBlock(RootBlock(), bad);
		const std::vector<uint8_t> before = Contents();

		void* cookie = nullptr;
		vnode_id root = -1;
		testing::internal::CaptureStdout();
		status_t status = fs_entry.mount(78, fImage.Path().c_str(), 0, nullptr, 0, &cookie, &root);
		std::string output = testing::internal::GetCapturedStdout();

		// The printed message is the same as when new_vnode itself refuses the root; the status
		// separates the two, B_BAD_VALUE here and B_NO_MEMORY there.
		EXPECT_STATUS(B_BAD_VALUE, status);
		EXPECT_NE(std::string::npos,
			output.find("kel: could not create root node: new_vnode() failed!\n"))
			<< output;
		EXPECT_TRUE(before == Contents());
	}
	WriteBlock(RootBlock(), good);
	EXPECT_STATUS(B_OK, Mount());
}

TEST_F(MountTest, RootThatCannotBePublishedFailsTheMountAndNothingIsWritten)
{
	// No name space 999 exists in the vnode layer: new_vnode refuses the root.
	StartKernel();
	const std::vector<uint8_t> before = Contents();
	void* cookie = nullptr;
	vnode_id root = -1;
	testing::internal::CaptureStdout();
	status_t status = fs_entry.mount(999, fImage.Path().c_str(), 0, nullptr, 0, &cookie, &root);
	std::string output = testing::internal::GetCapturedStdout();

	EXPECT_STATUS(B_NO_MEMORY, status);
	EXPECT_NE(std::string::npos,
		output.find("kel: could not create root node: new_vnode() failed!\n"))
		<< output;
	// Matched as literal text, so this string has to follow any change to what kel_mount prints
	// here.
	EXPECT_NE(std::string::npos, output.find("kel: kel_mount:248: ")) << output;
	EXPECT_TRUE(before == Contents());
	// The image was good all along, so it mounts once a name space exists for it.
	EXPECT_STATUS(B_OK, Mount());
}

TEST_F(MountTest, VolumeWithoutIndicesMountsReadOnly)
{
	disk_super_block superBlock = StoredSuperBlock();
	// A run of length 0 names no blocks, which the mount takes as a volume without indices.
	superBlock.indices = block_run::Run(0, 0, 0);
	WriteSuperBlock(superBlock);
	const std::vector<uint8_t> before = Contents();

	testing::internal::CaptureStdout();
	status_t status = Mount();
	std::string output = testing::internal::GetCapturedStdout();
	// Asserted after the capture has ended: a failing ASSERT returns from the test and would
	// otherwise leave stdout captured.
	ASSERT_STATUS(B_OK, status);

	EXPECT_NE(std::string::npos, output.find("kel: kel: volume doesn't have indices!\n"))
		<< output;
	// Mount() was called without KEL_MOUNT_READ_ONLY; the volume became read-only by itself. The
	// unchanged bytes below show that no indices root was created in passing.
	EXPECT_TRUE(fVolume->IsReadOnly());
	EXPECT_EQ(nullptr, fVolume->IndicesNode());
	ASSERT_STATUS(B_OK, Unmount());
	EXPECT_TRUE(before == Contents());
}

TEST_F(MountTest, IndicesRootThatIsNoContainerLeavesTheVolumeReadOnly)
{
	// The indices root turned into a plain file.
	const off_t indicesBlock = IndicesBlock();
	std::vector<uint8_t> block = ReadBlock(indicesBlock);
	// Just the mode changes. The inode still names its own block and is in use, so its type is
	// what makes it unusable as the indices root.
	reinterpret_cast<kel_inode*>(block.data())->mode = S_FILE | 0644;
	WriteBlock(indicesBlock, block);

	ASSERT_STATUS(B_OK, Mount());
	EXPECT_TRUE(fVolume->IsReadOnly());
	// The mount succeeds without an indices node, so code using IndicesNode() has to allow for
	// null.
	EXPECT_EQ(nullptr, fVolume->IndicesNode());
}

}  // namespace
}  // namespace kel_test
