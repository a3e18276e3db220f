/*
 * Builds small volume images from a super block and an allocation bitmap held in memory. The
 * constructor derives both from a layout, or Load replaces them with those of an existing file.
 * The marking methods then change the bitmap, and Write recounts the used blocks before storing
 * both, while WriteKeepingUsedBlocks stores the count as it stands. On disk the super block lies
 * at byte 512 and the bitmap starts at block 1. TempImage supplies a temporary file that is
 * unlinked with the object.
 */
#include "tests/support/ImageBuilder.h"

#include "platform/posio.h"
#include "platform/status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>

namespace kel_test {

namespace {

constexpr off_t kSuperBlockOffset = 512;

// Rounds up to the next power of two: 1024 gives 10, and so does 1000. The value must not exceed
// 2^31, or the shift would reach the width of the type.
uint32_t log2_of(uint32_t value)
{
	uint32_t shift = 0;
	while ((1u << shift) < value)
		shift++;
	return shift;
}

}  // namespace

ImageBuilder::ImageBuilder(const ImageLayout& layout)
	:
	fLayout(layout),
	fSuperBlock()
{
	disk_super_block& sb = fSuperBlock;
	strncpy(sb.name, "test volume", sizeof(sb.name) - 1);
	sb.magic1 = SUPER_MAGIC1;
	sb.fs_byte_order = BYTE_ORDER_MARK;
	sb.block_size = layout.block_size;
	sb.block_shift = log2_of(layout.block_size);
	sb.num_blocks = layout.num_blocks;
	sb.inode_size = int32_t(layout.block_size);
	sb.magic2 = SUPER_MAGIC2;
	uint32_t bitsPerBlock = layout.block_size * 8;
	uint32_t groupBlocks = 1u << layout.ag_shift;
	// The bitmap has one bit per block, and a group takes at least one bitmap block. With
	// 1024-byte blocks (8192 bits), a shift of 15 gives 4 and a shift of 10 gives 0, raised to 1.
	sb.blocks_per_ag = int32_t(groupBlocks / bitsPerBlock > 0 ? groupBlocks / bitsPerBlock : 1);
	sb.ag_shift = int32_t(layout.ag_shift);
	// Rounded up, so the last group may be partial: 10000 blocks in groups of 8192 make 2 groups.
	sb.num_ags = int32_t((layout.num_blocks + groupBlocks - 1) / groupBlocks);
	sb.flags = SUPER_BLOCK_CLEAN;
	sb.log_blocks.allocation_group = 0;
	// The log follows block 0 and the bitmap blocks of all groups: with 2 groups of one bitmap
	// block each it starts at block 3.
	sb.log_blocks.start = uint16_t(1 + sb.num_ags * sb.blocks_per_ag);
	sb.log_blocks.length = layout.log_length;
	sb.log_start = 0;
	sb.log_end = 0;
	sb.magic3 = SUPER_MAGIC3;

	size_t words = size_t(sb.num_ags) * size_t(sb.blocks_per_ag) * layout.block_size / 4;
	fBitmap.assign(words, 0);
	// Marks block 0, the bitmap and the log as used. This has to come last, since it needs the
	// log's position and a bitmap of full size.
	MarkUsed(0, ReservedBlocks());
}

void PrintTo(const ImageLayout& layout, std::ostream* stream)
{
	*stream << layout.block_size << "-byte blocks, " << layout.num_blocks
		<< " blocks, groups of 2^" << layout.ag_shift << ", log of " << layout.log_length;
}

std::string LayoutName(const ImageLayout& layout)
{
	// For example, 1024-byte blocks, 10000 blocks, shift 13 and a log of 64 give
	// B1024_N10000_G13_L64.
	return "B" + std::to_string(layout.block_size) + "_N" + std::to_string(layout.num_blocks)
		+ "_G" + std::to_string(layout.ag_shift) + "_L" + std::to_string(layout.log_length);
}

status_t ImageBuilder::Load(const std::string& path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return status_from_errno(errno);

	// Everything is read into locals first, so a failed Load leaves the builder unchanged. The
	// super block is checked before its group numbers are used to size the bitmap.
	disk_super_block superBlock;
	status_t status = B_OK;
	if (read_pos(fd, kSuperBlockOffset, &superBlock, sizeof(superBlock))
			!= ssize_t(sizeof(superBlock)))
		status = B_IO_ERROR;
	else if (!is_valid_super_block(superBlock))
		status = B_BAD_VALUE;

	std::vector<uint32_t> bitmap;
	if (status == B_OK) {
		size_t bytes = size_t(superBlock.num_ags) * size_t(superBlock.blocks_per_ag)
			* superBlock.block_size;
		bitmap.resize(bytes / sizeof(uint32_t));
		if (read_pos(fd, superBlock.block_size, bitmap.data(), bytes) != ssize_t(bytes))
			status = B_IO_ERROR;
	}
	close(fd);
	if (status != B_OK)
		return status;

	fSuperBlock = superBlock;
	fBitmap.swap(bitmap);
	fLayout.block_size = superBlock.block_size;
	fLayout.ag_shift = uint32_t(superBlock.ag_shift);
	fLayout.num_blocks = superBlock.num_blocks;
	fLayout.log_length = superBlock.log_blocks.length;
	// Tells WriteFile not to truncate.
	fLoaded = true;
	return B_OK;
}

off_t ImageBuilder::ReservedBlocks() const
{
	return off_t(fSuperBlock.log_blocks.start) + fSuperBlock.log_blocks.length;
}

void ImageBuilder::MarkUsed(off_t block, off_t count)
{
	// Block b is bit b & 31 of word b >> 5, so block 37 is bit 5 of word 1. The range is not
	// checked and must lie inside the bitmap.
	for (off_t b = block; b < block + count; b++)
		fBitmap[size_t(b >> 5)] |= 1u << (b & 31);
}

void ImageBuilder::MarkFree(off_t block, off_t count)
{
	for (off_t b = block; b < block + count; b++)
		fBitmap[size_t(b >> 5)] &= ~(1u << (b & 31));
}

bool ImageBuilder::IsUsed(off_t block) const
{
	return (fBitmap[size_t(block >> 5)] & (1u << (block & 31))) != 0;
}

off_t ImageBuilder::CountUsed() const
{
	off_t used = 0;
	// Stops at num_blocks: the bitmap fills whole blocks and can have bits beyond the end of the
	// volume.
	for (off_t b = 0; b < fSuperBlock.num_blocks; b++)
		used += IsUsed(b) ? 1 : 0;
	return used;
}

off_t ImageBuilder::CountFree(int32_t group) const
{
	off_t first = off_t(group) << fLayout.ag_shift;
	off_t end = first + BlocksPerGroup();
	// The last group may reach past the volume, and blocks that do not exist must not count as
	// free.
	if (end > fSuperBlock.num_blocks)
		end = fSuperBlock.num_blocks;
	off_t free = 0;
	for (off_t b = first; b < end; b++)
		free += IsUsed(b) ? 0 : 1;
	return free;
}

status_t ImageBuilder::Write(const std::string& path)
{
	fSuperBlock.used_blocks = CountUsed();
	return WriteFile(path);
}

status_t ImageBuilder::WriteKeepingUsedBlocks(const std::string& path)
{
	return WriteFile(path);
}

status_t ImageBuilder::WriteFile(const std::string& path) const
{
	// A builder that was not loaded starts from an empty file, so the blocks it does not write
	// read as zeros. After Load, writing back to the same path keeps the contents of the other
	// blocks.
	int fd = open(path.c_str(), O_RDWR | O_CREAT | (fLoaded ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
	if (fd < 0)
		return status_from_errno(errno);

	status_t status = B_OK;
	off_t size = fSuperBlock.num_blocks * off_t(fLayout.block_size);
	if (ftruncate(fd, size) != 0)
		status = status_from_errno(errno);

	size_t bitmapBytes = fBitmap.size() * sizeof(uint32_t);
	if (status == B_OK
		&& write_pos(fd, kSuperBlockOffset, &fSuperBlock, sizeof(fSuperBlock))
			!= ssize_t(sizeof(fSuperBlock)))
		status = B_IO_ERROR;
	if (status == B_OK
		&& write_pos(fd, fLayout.block_size, fBitmap.data(), bitmapBytes)
			!= ssize_t(bitmapBytes))
		status = B_IO_ERROR;

	close(fd);
	return status;
}

off_t ImageBuilder::CountUsedInImage(const std::string& path) const
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The size and position of the bitmap come from this builder, not from the file's super block,
	// so the image must have the same layout. A failed open or a short read gives -1.
	std::vector<uint32_t> bitmap(fBitmap.size());
	size_t bytes = bitmap.size() * sizeof(uint32_t);
	ssize_t read = read_pos(fd, fLayout.block_size, bitmap.data(), bytes);
	close(fd);
	if (read != ssize_t(bytes))
		return -1;

	off_t used = 0;
	for (off_t b = 0; b < fSuperBlock.num_blocks; b++)
		used += (bitmap[size_t(b >> 5)] & (1u << (b & 31))) != 0 ? 1 : 0;
	return used;
}

TempImage::TempImage(const char* stem)
{
	const char* directory = getenv("TMPDIR");
	std::string pattern = std::string(directory != nullptr ? directory : "/tmp") + "/" + stem
		+ "-XXXXXX";
	// mkstemp replaces the X characters in place, so it needs a writable, terminated copy.
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back('\0');
	int fd = mkstemp(name.data());
	if (fd >= 0)
		close(fd);
	fPath = name.data();
}

TempImage::~TempImage()
{
	unlink(fPath.c_str());
}

std::vector<uint8_t> TempImage::Contents() const
{
	std::vector<uint8_t> contents;
	int fd = open(fPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return contents;
	off_t size = lseek(fd, 0, SEEK_END);
	// Also false when lseek fails with -1. An empty result can therefore mean an empty file or one
	// that could not be read.
	if (size > 0) {
		contents.resize(size_t(size));
		if (read_pos(fd, 0, contents.data(), contents.size()) != ssize_t(size))
			contents.clear();
	}
	close(fd);
	return contents;
}

}  // namespace kel_test
