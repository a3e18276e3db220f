// A scoped handle on one block held in the block cache.
//
// While a CachedBlock holds a block, the block is locked in the cache (it
// cannot be evicted and its data pointer stays valid); Unset, SetTo of
// another block and the destructor release it.  Keep() hands the lock to
// another holder without releasing it.  Copying is not allowed; the pointer
// constructor moves the held block from another handle.
//
// The volume must outlive the handle.  A handle is used by one thread at a
// time; the block's contents are guarded by whatever guards the structure
// stored in it (the journal for metadata, the allocator lock for bitmap
// blocks, an inode's lock for its own block).
#pragma once

#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstdint>

class Transaction;
class Volume;

enum class block_contents {
	kRead,   // read the block from the device if it is not cached
	kEmpty,  // a zero-filled block that is not read (it is marked dirty)
};

class CachedBlock {
public:
	explicit CachedBlock(Volume* volume);
	CachedBlock(Volume* volume, off_t block, block_contents contents = block_contents::kRead);
	CachedBlock(Volume* volume, block_run run, block_contents contents = block_contents::kRead);
	// Takes over what `other` holds; `other` then holds nothing.
	explicit CachedBlock(CachedBlock* other);
	~CachedBlock();

	CachedBlock(const CachedBlock&) = delete;
	CachedBlock& operator=(const CachedBlock&) = delete;

	// Releases what is held, then gets `block`.  Answers the data, or null when
	// the block could not be got (nothing is held then).
	uint8_t* SetTo(off_t block, block_contents contents = block_contents::kRead);
	uint8_t* SetTo(block_run run, block_contents contents = block_contents::kRead);

	void Unset();
	// Forgets the block without releasing it: its cache lock now belongs to
	// whoever took over the pointer.
	void Keep();

	// Logs the held block through `transaction`.  B_BAD_VALUE (reported) for a
	// null transaction or when nothing is held.
	KEL_MUST_CHECK status_t WriteBack(Transaction* transaction);

	uint8_t* Block() const { return fBlock; }
	off_t BlockNumber() const { return fBlockNumber; }
	uint32_t BlockSize() const;
	uint32_t BlockShift() const;
	Volume* GetVolume() const { return fVolume; }

protected:
	Volume* fVolume;
	off_t fBlockNumber;
	uint8_t* fBlock;
};
