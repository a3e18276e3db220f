// The acceptance test of a super block and the block_run range helpers.
//
// Everything here is read from a device that may be damaged, so every value
// is checked before it is used as a shift, a divisor or a bound.

#include "core/kel.h"

static bool is_power_of_two(uint32_t value)
{
	return value != 0 && (value & (value - 1)) == 0;
}

static bool has_valid_block_size(const disk_super_block& superBlock)
{
	if (superBlock.block_shift >= 32)
		return false;
	if ((uint32_t(1) << superBlock.block_shift) != superBlock.block_size)
		return false;
	if (int64_t(superBlock.block_size) != int64_t(superBlock.inode_size))
		return false;
	return is_power_of_two(superBlock.block_size) && superBlock.block_size >= KEL_MIN_BLOCK_SIZE
		&& superBlock.block_size <= KEL_MAX_BLOCK_SIZE;
}

// Groups of 2^ag_shift blocks, each described by exactly blocks_per_ag
// bitmap blocks, and num_ags of them covering num_blocks.
static bool has_valid_groups(const disk_super_block& superBlock)
{
	if (superBlock.num_ags <= 0 || superBlock.ag_shift <= 0 || superBlock.blocks_per_ag <= 0)
		return false;
	if (superBlock.num_blocks < KEL_MIN_NUM_BLOCKS)
		return false;
	if (uint32_t(superBlock.ag_shift) > KEL_MAX_AG_SHIFT)
		return false;

	int64_t groupSize = int64_t(1) << superBlock.ag_shift;
	int64_t bitsPerAg = int64_t(superBlock.blocks_per_ag) * superBlock.block_size * 8;
	if (bitsPerAg != groupSize)
		return false;

	int64_t numAgs = (int64_t(superBlock.num_blocks) + groupSize - 1) / groupSize;
	if (numAgs != superBlock.num_ags)
		return false;

	// Block 0 and the bitmap of every group must fit in the volume.
	int64_t bitmapEnd = 1 + int64_t(superBlock.num_ags) * superBlock.blocks_per_ag;
	return bitmapEnd <= superBlock.num_blocks;
}

// The log is a run in group 0 behind the bitmap, and the reserved area (group
// 0 from block 0 to the end of the log) must itself be expressible as a run.
static bool has_valid_log(const disk_super_block& superBlock)
{
	const block_run& log = superBlock.log_blocks;
	if (log.allocation_group != 0 || log.length == 0)
		return false;

	int64_t bitmapEnd = 1 + int64_t(superBlock.num_ags) * superBlock.blocks_per_ag;
	int64_t logEnd = int64_t(log.start) + log.length;
	int64_t groupSize = int64_t(1) << superBlock.ag_shift;
	if (log.start < bitmapEnd || logEnd > groupSize || logEnd > superBlock.num_blocks
		|| logEnd > 65535)
		return false;

	return superBlock.log_start >= 0 && superBlock.log_start < log.length
		&& superBlock.log_end >= 0 && superBlock.log_end < log.length;
}

bool is_valid_super_block(const disk_super_block& superBlock)
{
	if (superBlock.magic1 != SUPER_MAGIC1 || superBlock.magic2 != SUPER_MAGIC2
		|| superBlock.magic3 != SUPER_MAGIC3)
		return false;
	if (superBlock.fs_byte_order != BYTE_ORDER_MARK)
		return false;

	// The order matters: the group test shifts by ag_shift and multiplies by
	// block_size, the log test relies on both.
	return has_valid_block_size(superBlock) && has_valid_groups(superBlock)
		&& has_valid_log(superBlock);
}

bool is_block_run_in_volume(const disk_super_block& superBlock, block_run run)
{
	if (run.allocation_group < 0 || run.allocation_group >= superBlock.num_ags)
		return false;
	if (run.length == 0)
		return false;
	int64_t groupSize = int64_t(1) << superBlock.ag_shift;
	int64_t end = int64_t(run.start) + run.length;
	if (end > groupSize)
		return false;
	int64_t lastBlock = (int64_t(run.allocation_group) << superBlock.ag_shift) + end - 1;
	return lastBlock < superBlock.num_blocks;
}

off_t reserved_blocks(const disk_super_block& superBlock)
{
	return off_t(superBlock.log_blocks.start) + superBlock.log_blocks.length;
}

bool is_valid_block_run(const disk_super_block& superBlock, block_run run)
{
	if (!is_block_run_in_volume(superBlock, run))
		return false;
	return !(run.allocation_group == 0 && off_t(run.start) < reserved_blocks(superBlock));
}
