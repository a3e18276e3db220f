/*
 * Builds a volume image in a temporary file, mounts it at "/myfs" through the kernel emulation and
 * makes tree inodes on the mounted volume. FormatAndMount writes the image through a plain
 * descriptor, closes it, then goes through StartKernel and Mount, which stores the Volume that
 * MakeTreeInode and OpenInode work on. fVolume and fKernelStarted hold the state that decides
 * which calls are refused or do nothing. CountBitmap stands apart: it reads an image file directly
 * and needs neither kernel nor mount.
 */
#include "tests/support/VolumeHarness.h"

#include "cache/cache.h"
#include "core/BPlusTree.h"
#include "core/Journal.h"
#include "core/kernel_interface.h"
#include "kernel/syscalls.h"
#include "platform/posio.h"
#include "tools/Formatter.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

namespace {

constexpr off_t kSuperBlockOffset = 512;
// One fixed time, used for the formatted volume and for inode headers, so neither depends on the
// clock.
constexpr int32_t kCreationTime = 1700000000;
// Cache blocks of the emulation, as kel_shell sets it up.
constexpr int kCacheBlocks = 16348;

}  // namespace

VolumeHarness::VolumeHarness(const char* stem)
{
	const char* directory = getenv("TMPDIR");
	std::string pattern = std::string(directory != nullptr && directory[0] != '\0'
		? directory : "/tmp") + "/" + stem + "-XXXXXX";
	// mkstemp creates the file and writes the final name into pattern. On failure fPath stays
	// empty, and FormatAndMount then answers B_ERROR.
	int fd = mkstemp(&pattern[0]);
	if (fd >= 0) {
		close(fd);
		fPath = pattern;
	}
}

VolumeHarness::~VolumeHarness()
{
	Stop();
	if (!fPath.empty())
		unlink(fPath.c_str());
}

status_t VolumeHarness::StartKernel()
{
	if (fKernelStarted)
		return B_OK;
	status_t status = init_block_cache(kCacheBlocks, 0);
	if (status != B_OK)
		return status;
	status = init_vnode_layer();
	// fKernelStarted is still false here, so Stop would skip the cache; it has to be shut down on
	// the spot.
	if (status != B_OK) {
		// Tear-down: a block left held or a failed write shows in the tests' own checks.
		ignore_status(shutdown_block_cache());
		return status;
	}
	// Set before the mount point and file system are added, so that Stop shuts both layers down
	// even if one of those steps fails.
	fKernelStarted = true;
	status = sys_mkdir(true, -1, "/myfs", 0);
	if (status != B_OK)
		return status;
	if (install_file_system(&fs_entry, "myfs", true, -1) == nullptr)
		return B_ERROR;
	return B_OK;
}

// Takes things down in the reverse order of StartKernel. A repeated call finds the flag cleared
// and does nothing more.
void VolumeHarness::Stop()
{
	Unmount();
	if (fKernelStarted) {
		// Tear-down: a block left held or a failed write shows in the tests' own checks.
		ignore_status(uninit_vnode_layer());
		// Tear-down: a block left held or a failed write shows in the tests' own checks.
		ignore_status(shutdown_block_cache());
		fKernelStarted = false;
	}
}

status_t VolumeHarness::FormatAndMount(uint32_t blockSize, off_t numBlocks, uint32_t logLength)
{
	if (fPath.empty())
		return B_ERROR;
	if (fVolume != nullptr)
		return B_BUSY;
	VolumeImage image;
	format_parameters parameters;
	parameters.block_size = blockSize;
	parameters.name = "tree test";
	parameters.time = kCreationTime;
	parameters.log_length = logLength;
	status_t status = image.Build(numBlocks, parameters);
	if (status != B_OK)
		return status;

	int fd = open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return status_from_errno(errno);
	// Gives the file its full length before the image is written: 2048 blocks of 1024 bytes make
	// 2097152 bytes.
	if (ftruncate(fd, numBlocks * blockSize) != 0) {
		status = status_from_errno(errno);
		close(fd);
		return status;
	}
	status = image.WriteTo(fd);
	close(fd);
	if (status != B_OK)
		return status;

	status = StartKernel();
	if (status != B_OK)
		return status;
	return Mount();
}

status_t VolumeHarness::Mount(const std::string& path)
{
	if (fVolume != nullptr)
		return B_BUSY;
	if (!fKernelStarted)
		return B_NO_INIT;
	std::string device = path.empty() ? fPath : path;
	// sys_mount answers a pointer, so its error arrives in errno. Clearing it first keeps an older
	// value from being taken for the cause; only a negative value is passed on as a status.
	errno = 0;
	void* cookie = sys_mount(true, "myfs", -1, "/myfs", device.c_str(), 0, nullptr, 0);
	if (cookie == nullptr)
		return errno < 0 ? errno : B_ERROR;
	fVolume = static_cast<Volume*>(cookie);
	fMounted = device;
	return B_OK;
}

status_t VolumeHarness::Unmount()
{
	if (fVolume == nullptr)
		return B_OK;
	status_t status = sys_unmount(true, -1, "/myfs");
	// Anything but a busy volume is unmounted, also when its last writes
	// failed.
	if (status != B_BUSY)
		fVolume = nullptr;
	return status;
}

status_t VolumeHarness::Remount()
{
	// Unmount leaves fMounted alone, so this is the image last mounted, which need not be fPath.
	std::string path = fMounted;
	status_t status = Unmount();
	if (status != B_OK)
		return status;
	return Mount(path);
}

// Allocation, header and tree share one transaction, and Done is reached only if every step
// succeeded. `id` is written last, so it is unchanged on failure.
status_t VolumeHarness::MakeTreeInode(int32_t mode, bool parentIsSelf, off_t* id)
{
	if (fVolume == nullptr)
		return B_NO_INIT;
	Volume* volume = fVolume;
	block_run root = volume->Root();
	Transaction transaction(volume, volume->ToBlock(root));
	block_run run;
	status_t status = volume->AllocateForInode(&transaction, &root, mode, run);
	if (status != B_OK)
		return status;

	std::unique_ptr<Inode> inode(new(std::nothrow) Inode(volume, volume->ToVnode(run), true));
	if (!inode)
		return B_NO_MEMORY;
	kel_inode* node = inode->Node();
	if (node == nullptr)
		return B_IO_ERROR;
	node->magic1 = INODE_MAGIC;
	node->inode_num = run;
	node->mode = mode;
	node->flags = INODE_IN_USE;
	node->inode_size = int32_t(volume->InodeSize());
	node->parent = parentIsSelf ? run : root;
	// Widened to off_t before the shift, since the seconds already fill most of an int32_t.
	node->create_time = off_t(kCreationTime) << KEL_TIME_SHIFT;
	node->last_modified_time = node->create_time;
	status = inode->WriteBack(&transaction);
	if (status == B_OK)
		status = inode->InitCheck(true);
	if (status != B_OK)
		return status;

	{
		// The inner scope destroys the tree and then releases the write lock before the
		// transaction is finished.
		WriteLocked locked(inode->Lock());
		BPlusTree tree(&transaction, inode.get());
		status = tree.InitCheck();
	}
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK)
		return status;
	*id = volume->ToVnode(run);
	return B_OK;
}

status_t VolumeHarness::OpenInode(off_t id, std::unique_ptr<Inode>* inode)
{
	if (fVolume == nullptr)
		return B_NO_INIT;
	// Deletes any inode the caller's pointer still held. If the check below fails, the pointer is
	// left empty.
	inode->reset(new(std::nothrow) Inode(fVolume, id));
	if (!*inode)
		return B_NO_MEMORY;
	status_t status = (*inode)->InitCheck(true);
	if (status != B_OK)
		inode->reset();
	return status;
}

off_t VolumeHarness::CountBitmap(const std::string& path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	disk_super_block superBlock;
	off_t used = -1;
	if (read_pos(fd, kSuperBlockOffset, &superBlock, sizeof(superBlock))
			== ssize_t(sizeof(superBlock)) && is_valid_super_block(superBlock)) {
		const off_t groupBits = off_t(1) << superBlock.ag_shift;
		const size_t groupBytes = size_t(superBlock.blocks_per_ag) * superBlock.block_size;
		std::vector<uint32_t> words(groupBytes / sizeof(uint32_t));
		used = 0;
		for (int32_t group = 0; group < superBlock.num_ags && used >= 0; group++) {
			// Block 0 precedes the bitmap, so with 1 bitmap block per group and 1024-byte blocks,
			// group 2 is read from block 3, byte 3072.
			off_t at = (1 + off_t(group) * superBlock.blocks_per_ag) * superBlock.block_size;
			if (read_pos(fd, at, words.data(), groupBytes) != ssize_t(groupBytes)) {
				used = -1;
				break;
			}
			off_t first = off_t(group) * groupBits;
			// The second condition cuts off the last group's bits beyond the volume's end: with
			// 8192 bits per group and 10000 blocks, group 1 counts bits 0 to 1807. Bit 37 is found
			// in word 1, bit 5.
			for (off_t bit = 0; bit < groupBits && first + bit < superBlock.num_blocks; bit++)
				used += (words[size_t(bit >> 5)] >> (bit & 31)) & 1;
		}
	}
	close(fd);
	return used;
}

}  // namespace kel_test
