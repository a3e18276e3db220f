// The data stream of an inode: the block map that takes a byte offset of the
// inode's contents to a device block, and reading and writing through it.
//
// Map (the data_stream of kel_inode): the stream is a sequence of data runs in
// file order on three levels.  The 12 direct runs cover [0, max_direct_range);
// the runs listed in the blocks of the `indirect` array cover
// [max_direct_range, max_indirect_range); the double-indirect level covers
// [max_indirect_range, max_double_indirect_range) with data runs of exactly
// kDoubleIndirectRunBlocks blocks, so that an offset there maps to its run by
// arithmetic.  Every array run (the indirect array, the first-level double-
// indirect array and each second-level array) is kArrayBlocks blocks.
//
// Access policies: only the data blocks follow the policy; the map's arrays
// are metadata and are always read through the block cache and changed
// through the transaction (into the log):
// - Access::Cached   data through the block cache, outside the log;
// - Access::Logged   data into the log of the transaction (INODE_LOGGED);
// - Access::Uncached data straight to and from the device with positional I/O
//                    (INODE_NO_CACHE); single blocks live in a buffer of the
//                    volume's BufferPool, which must hold buffers while the
//                    mode lasts (GetBuffer waits for one).
//
// Trust: the map comes from the device.  Every run read from it (the arrays on
// the way as well as the data run found) is checked with the volume's run
// validation before a block of it is read or written, so a damaged map gives
// an error (and the volume's panic) instead of I/O outside the volume or into
// its reserved area.
//
// Locking: the caller holds the inode's lock, for reading around ReadAt, for
// writing around WriteAt and every size change.  A growing or logged write runs
// inside the caller's transaction, which owns the journal.
#pragma once

#include "core/CachedBlock.h"
#include "core/Inode.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

class Transaction;
class Volume;

// Blocks of every array run of the map.
constexpr uint32_t kArrayBlocks = 4;
// Blocks of every data run of the double-indirect level.
constexpr uint32_t kDoubleIndirectRunBlocks = 4;
// Growth allocates at least this much at once while the volume has room; the
// surplus is given back by Trim.
constexpr off_t kStreamPreallocation = 65536;

// The fixed geometry of the double-indirect level for one block size.
struct double_indirect_geometry {
	explicit double_indirect_geometry(uint32_t blockSize)
		:
		runsPerBlock(blockSize / sizeof(block_run)),
		directSize(off_t(kDoubleIndirectRunBlocks) * blockSize),
		runsPerArray(kArrayBlocks * runsPerBlock),
		indirectSize(off_t(kArrayBlocks * runsPerBlock) * directSize),
		capacity(off_t(kArrayBlocks * runsPerBlock) * indirectSize)
	{
	}

	uint32_t runsPerBlock;  // block_runs in one array block
	off_t directSize;       // bytes of one data run
	uint32_t runsPerArray;  // data runs of one second-level array
	off_t indirectSize;     // bytes of one second-level array
	off_t capacity;         // bytes the whole level can cover
};

namespace Access {

// Data through the block cache; WriteBack puts a block into the cache (not the
// log) and counts it as dirty on the volume.
class Cached : public CachedBlock {
public:
	explicit Cached(Volume* volume) : CachedBlock(volume) {}
	Cached(Volume* volume, off_t block, bool empty = false);
	Cached(Volume* volume, block_run run, bool empty = false);

	uint8_t* SetTo(off_t block, bool empty = false);
	uint8_t* SetTo(block_run run, bool empty = false);

	// B_BAD_VALUE (reported) for a null transaction or nothing held.
	KEL_MUST_CHECK status_t WriteBack(Transaction* transaction);

	KEL_MUST_CHECK static status_t Read(Volume* volume, block_run run, uint8_t* buffer);
	KEL_MUST_CHECK static status_t Write(Transaction* transaction, Volume* volume, block_run run,
		const uint8_t* buffer);
};

// Data through the cache for reading and into the transaction's log for
// writing.
class Logged : public CachedBlock {
public:
	explicit Logged(Volume* volume) : CachedBlock(volume) {}
	Logged(Volume* volume, off_t block, bool empty = false);
	Logged(Volume* volume, block_run run, bool empty = false);

	uint8_t* SetTo(off_t block, bool empty = false);
	uint8_t* SetTo(block_run run, bool empty = false);

	// Logs the block; B_BAD_VALUE (reported) for a null transaction or nothing
	// held.
	KEL_MUST_CHECK status_t WriteBack(Transaction* transaction);

	KEL_MUST_CHECK static status_t Read(Volume* volume, block_run run, uint8_t* buffer);
	KEL_MUST_CHECK static status_t Write(Transaction* transaction, Volume* volume, block_run run,
		const uint8_t* buffer);
};

// Data straight from and to the device.  A held block is a buffer of the
// volume's BufferPool, returned by Unset and the destructor.
class Uncached {
public:
	explicit Uncached(Volume* volume);
	Uncached(Volume* volume, off_t block, bool empty = false);
	Uncached(Volume* volume, block_run run, bool empty = false);
	~Uncached();

	Uncached(const Uncached&) = delete;
	Uncached& operator=(const Uncached&) = delete;

	// Takes a buffer and clears it (empty) or reads the block into it; null
	// when no buffer could be had or the read failed.
	uint8_t* SetTo(off_t block, bool empty = false);
	uint8_t* SetTo(block_run run, bool empty = false);
	void Unset();

	// Writes the held buffer to its block; the transaction is not used.
	// B_BAD_VALUE (reported) when nothing is held, B_IO_ERROR on a short write.
	KEL_MUST_CHECK status_t WriteBack(Transaction* transaction);

	uint8_t* Block() const { return fBlock; }
	off_t BlockNumber() const { return fBlockNumber; }

	KEL_MUST_CHECK static status_t Read(Volume* volume, block_run run, uint8_t* buffer);
	KEL_MUST_CHECK static status_t Write(Transaction* transaction, Volume* volume, block_run run,
		const uint8_t* buffer);

private:
	Volume* fVolume;
	off_t fBlockNumber;
	uint8_t* fBlock;
};

}  // namespace Access

// Reading and writing an inode's stream with one access policy.  A Stream is a
// view over an Inode that outlives it (an Inode object is never made as a
// Stream, so the view borrows the inode instead of being one).  Instantiated
// for Access::Cached, Access::Logged and Access::Uncached.
template<typename AccessType>
class Stream {
public:
	explicit Stream(Inode* inode) : fInode(inode) {}

	// The data run holding byte `pos` and the stream offset of its first byte.
	// B_ENTRY_NOT_FOUND for a position outside the map, B_IO_ERROR / B_ERROR
	// for an array that cannot be read or is damaged; the result is validated
	// (an invalid run panics the volume and answers B_ERROR).
	KEL_MUST_CHECK status_t FindBlockRun(off_t pos, block_run& run, off_t& offset);

	// Reads up to *length bytes at pos (a negative pos counts as 0); nothing at
	// or beyond the size.  *length becomes the bytes read; an error after some
	// bytes keeps them counted.
	KEL_MUST_CHECK status_t ReadAt(off_t pos, uint8_t* buffer, size_t* length);

	// Writes *length bytes at pos, growing the stream first when they reach
	// beyond the size (the gap between the old end and pos reads as zeros).
	// A negative pos counts as 0 and does not grow the stream.  *length
	// becomes the bytes written; when a growing write fails, the size ends
	// where the written bytes end (never beyond), so nothing unwritten
	// becomes readable.
	KEL_MUST_CHECK status_t WriteAt(Transaction* transaction, off_t pos, const uint8_t* buffer, size_t* length);

	// Writes into the blocks that already hold [pos, pos + *length), without
	// growing; the shared walk of WriteAt and of zeroing a gap.
	KEL_MUST_CHECK status_t WriteInPlace(Transaction* transaction, off_t pos, const uint8_t* buffer,
		size_t* length);

private:
	// After a growing write failed: the size goes back to `end` (the old size,
	// or the end of what was written), the blocks beyond it are given back.
	void GiveBackUnwritten(Transaction* transaction, off_t end);

	Inode* fInode;
};

extern template class Stream<Access::Cached>;
extern template class Stream<Access::Logged>;
extern template class Stream<Access::Uncached>;

// The fewest blocks that growing the stream `data` to `size` bytes changes
// in its transaction (the node, the bitmap blocks of the new blocks, the
// double-indirect arrays): what it needs of the log at least.  0 when the
// map already covers `size`.
off_t least_blocks_to_grow(Volume* volume, const data_stream& data, off_t size);
