/*
 * Gives back to the cache what it got, one release for each block held. A non-null fBlock means a
 * block is held: SetTo releases the old block before it gets the next, Unset releases and clears
 * the pointer, and Keep clears it without a release. The constructors that take a block can fail
 * silently, so Block() has to be tested before use.
 */
#include "core/CachedBlock.h"

#include "cache/cache.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Volume.h"

CachedBlock::CachedBlock(Volume* volume)
	:
	fVolume(volume),
	fBlockNumber(0),
	fBlock(nullptr)
{
}

CachedBlock::CachedBlock(Volume* volume, off_t block, block_contents contents)
	:
	CachedBlock(volume)
{
	SetTo(block, contents);
}

CachedBlock::CachedBlock(Volume* volume, block_run run, block_contents contents)
	:
	CachedBlock(volume)
{
	SetTo(run, contents);
}

CachedBlock::CachedBlock(CachedBlock* other)
	:
	fVolume(other->fVolume),
	fBlockNumber(other->fBlockNumber),
	fBlock(other->fBlock)
{
	// Without this both handles would release the same block.
	other->Keep();
}

CachedBlock::~CachedBlock()
{
	Unset();
}

uint8_t* CachedBlock::SetTo(off_t block, block_contents contents)
{
	Unset();
	// Set even if the get below fails, so the number alone does not show that a block is held.
	fBlockNumber = block;
	int blockSize = int(fVolume->BlockSize());
	void* data = contents == block_contents::kEmpty
		? get_empty_block(fVolume->Device(), block, blockSize)
		: get_block(fVolume->Device(), block, blockSize);
	fBlock = static_cast<uint8_t*>(data);
	return fBlock;
}

uint8_t* CachedBlock::SetTo(block_run run, block_contents contents)
{
	return SetTo(fVolume->ToBlock(run), contents);
}

void CachedBlock::Unset()
{
	if (fBlock != nullptr) {
		// Giving back a block this holds: nothing is left to report.
		ignore_status(release_block(fVolume->Device(), fBlockNumber));
		fBlock = nullptr;
	}
}

void CachedBlock::Keep()
{
	fBlock = nullptr;
}

status_t CachedBlock::WriteBack(Transaction* transaction)
{
	if (transaction == nullptr || fBlock == nullptr)
		return report_error("WriteBack", 372, B_BAD_VALUE);
	return transaction->WriteBlocks(fBlockNumber, fBlock, 1);
}

uint32_t CachedBlock::BlockSize() const
{
	return fVolume->BlockSize();
}

uint32_t CachedBlock::BlockShift() const
{
	return fVolume->BlockShift();
}
