/*
 * Formats a small volume into an image file and mounts it through the kernel calls. SetUp only
 * prepares the image; the first Mount starts the block cache and vnode layer, which then stay up
 * over later unmounts until TearDown. The raw block helpers work on the image file and bypass the
 * cache, so blocks should be planted while the volume is unmounted.
 */
#include "tests/unit/inode/InodeFixture.h"

#include "cache/cache.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

std::atomic<int>& debugger_stops()
{
	static std::atomic<int> stops{0};
	return stops;
}

// The hook is a plain function without a context argument, which is why the count lives outside
// the fixture.
static void count_debugger_stop(const char* /*message*/)
{
	debugger_stops()++;
}

InodeFixture::InodeFixture() : fImage("kel-inode") {}

void InodeFixture::SetUp()
{
	fPreviousHook = set_debugger_hook(count_debugger_stop);
	debugger_stops() = 0;

	format_parameters parameters;
	parameters.block_size = kBlockSize;
	parameters.name = kVolumeName;
	parameters.time = kFormatTime;
	parameters.uid = 0;
	parameters.gid = 0;
	ASSERT_STATUS(B_OK, fFormatted.Build(kNumBlocks, parameters));

	// Truncating first and extending afterwards makes the blocks that are not written below read
	// as zeros. The file must already exist, as O_CREAT is not given.
	int fd = open(fImage.Path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, ftruncate(fd, kNumBlocks * kBlockSize));
	status_t status = fFormatted.WriteTo(fd);
	close(fd);
	ASSERT_STATUS(B_OK, status);
}

void InodeFixture::TearDown()
{
	// The volume has to go before the layers it runs on.
	if (fVolume != nullptr) {
		EXPECT_STATUS(B_OK, Unmount());
	}
	if (fKernelStarted)
		StopKernel();
	set_debugger_hook(fPreviousHook);
}

void InodeFixture::StartKernel()
{
	ASSERT_STATUS(B_OK, init_block_cache(4096, 0));
	ASSERT_STATUS(B_OK, init_vnode_layer());
	ASSERT_STATUS(B_OK, sys_mkdir(true, -1, "/myfs", 0));
	ASSERT_NE(nullptr, install_file_system(&fs_entry, "myfs", true, -1));
	fKernelStarted = true;
}

void InodeFixture::StopKernel()
{
	EXPECT_STATUS(B_OK, uninit_vnode_layer());
	EXPECT_STATUS(B_OK, shutdown_block_cache());
	fKernelStarted = false;
}

status_t InodeFixture::Mount(uint32_t flags)
{
	if (!fKernelStarted)
		StartKernel();
	// Cleared so that an old value is not taken for the reason of this failure. Error codes are
	// negative here; anything else becomes B_ERROR.
	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", fImage.Path().c_str(), flags, nullptr, 0);
	if (cookie == nullptr)
		return errno < 0 ? errno : B_ERROR;
	fVolume = static_cast<Volume*>(cookie);
	return B_OK;
}

status_t InodeFixture::Unmount()
{
	status_t status = sys_unmount(true, -1, "/myfs");
	// Kept after a failure, so that TearDown tries again.
	if (status == B_OK)
		fVolume = nullptr;
	return status;
}

disk_super_block InodeFixture::StoredSuperBlock() const
{
	std::vector<uint8_t> contents = Contents();
	disk_super_block superBlock;
	memcpy(&superBlock, contents.data() + KEL_SUPER_BLOCK_OFFSET, sizeof(superBlock));
	return superBlock;
}

void InodeFixture::WriteSuperBlock(const disk_super_block& superBlock)
{
	int fd = open(fImage.Path().c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(ssize_t(sizeof(superBlock)),
		pwrite(fd, &superBlock, sizeof(superBlock), KEL_SUPER_BLOCK_OFFSET));
	close(fd);
}

std::vector<uint8_t> InodeFixture::ReadBlock(off_t block) const
{
	std::vector<uint8_t> data(kBlockSize);
	int fd = open(fImage.Path().c_str(), O_RDONLY | O_CLOEXEC);
	// Not fatal, since a function with a return value cannot use ASSERT; the caller gets a block
	// of zeros.
	EXPECT_GE(fd, 0);
	if (fd >= 0) {
		EXPECT_EQ(ssize_t(kBlockSize), pread(fd, data.data(), kBlockSize, block * kBlockSize));
		close(fd);
	}
	return data;
}

void InodeFixture::WriteBlock(off_t block, const std::vector<uint8_t>& data)
{
	int fd = open(fImage.Path().c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The data must hold at least kBlockSize bytes.
	EXPECT_EQ(ssize_t(kBlockSize), pwrite(fd, data.data(), kBlockSize, block * kBlockSize));
	close(fd);
}

off_t InodeFixture::RootBlock() const
{
	return BlockOf(fFormatted.SuperBlock().root_dir);
}

off_t InodeFixture::IndicesBlock() const
{
	return BlockOf(fFormatted.SuperBlock().indices);
}

// Returns -1 if nothing is mounted, there is no indices directory or the name is not in it.
off_t InodeFixture::IndexBlock(const char* name)
{
	BPlusTree* tree = nullptr;
	if (fVolume == nullptr || fVolume->IndicesNode() == nullptr
		|| fVolume->IndicesNode()->GetTree(&tree) != B_OK)
		return -1;
	off_t block = -1;
	if (tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(strlen(name)), &block)
			!= B_OK)
		return -1;
	return block;
}

off_t InodeFixture::BlockOf(block_run run) const
{
	// With a shift of 13, group 1 and start 100 give 8192 | 100 = 8292.
	return (off_t(run.allocation_group) << fFormatted.SuperBlock().ag_shift) | run.start;
}

status_t InodeFixture::ReadVnode(vnode_id id, Inode** inode)
{
	void* node = nullptr;
	status_t status = fs_entry.read_vnode(fVolume, id, 0, &node);
	*inode = static_cast<Inode*>(node);
	return status;
}

void InodeFixture::ReleaseVnode(Inode* inode)
{
	EXPECT_STATUS(B_OK, fs_entry.write_vnode(fVolume, inode, 0));
}

}  // namespace kel_test
