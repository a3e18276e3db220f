// The data stream of an inode: the access policies, the Stream walk and the
// Inode's block-map operations (core/Stream.h has the contract).
#include "core/Stream.h"

#include "cache/cache.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Utility.h"
#include "core/Volume.h"
#include "core/port.h"
#include "platform/posio.h"
#include "platform/status.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

// #pragma mark - Access::Cached

namespace Access {

static block_contents contents_for(bool empty)
{
	return empty ? block_contents::kEmpty : block_contents::kRead;
}

Cached::Cached(Volume* volume, off_t block, bool empty)
	:
	CachedBlock(volume, block, contents_for(empty))
{
}

Cached::Cached(Volume* volume, block_run run, bool empty)
	:
	CachedBlock(volume, run, contents_for(empty))
{
}

uint8_t* Cached::SetTo(off_t block, bool empty)
{
	return CachedBlock::SetTo(block, contents_for(empty));
}

uint8_t* Cached::SetTo(block_run run, bool empty)
{
	return CachedBlock::SetTo(run, contents_for(empty));
}

// The transaction is tested for null but gets nothing to log: the block goes out through the
// volume's WriteBlocks. This is where the policy differs from Logged, whose WriteBack hands the
// block to the transaction.
status_t Cached::WriteBack(Transaction* transaction)
{
	if (transaction == nullptr || fBlock == nullptr)
		return report_error("WriteBack", 372, B_BAD_VALUE);
	return fVolume->WriteBlocks(fBlockNumber, fBlock, 1);
}

status_t Cached::Read(Volume* volume, block_run run, uint8_t* buffer)
{
	return cached_read(volume->Device(), volume->ToBlock(run), buffer, run.length,
		int(volume->BlockSize()));
}

status_t Cached::Write(Transaction* /*transaction*/, Volume* volume, block_run run,
	const uint8_t* buffer)
{
	return volume->WriteBlocks(volume->ToBlock(run), buffer, run.length);
}

// #pragma mark - Access::Logged

Logged::Logged(Volume* volume, off_t block, bool empty)
	:
	CachedBlock(volume, block, contents_for(empty))
{
}

Logged::Logged(Volume* volume, block_run run, bool empty)
	:
	CachedBlock(volume, run, contents_for(empty))
{
}

uint8_t* Logged::SetTo(off_t block, bool empty)
{
	return CachedBlock::SetTo(block, contents_for(empty));
}

uint8_t* Logged::SetTo(block_run run, bool empty)
{
	return CachedBlock::SetTo(run, contents_for(empty));
}

status_t Logged::WriteBack(Transaction* transaction)
{
	return CachedBlock::WriteBack(transaction);
}

// Logged blocks are read like cached ones, because the cache holds their newest contents; the two
// policies differ in writing.
status_t Logged::Read(Volume* volume, block_run run, uint8_t* buffer)
{
	return Cached::Read(volume, run, buffer);
}

// The data joins the caller's transaction, which WriteAt starts before it gets here. A null
// transaction is refused because there would be no log to write to.
status_t Logged::Write(Transaction* transaction, Volume* volume, block_run run,
	const uint8_t* buffer)
{
	if (transaction == nullptr)
		return B_BAD_VALUE;
	return transaction->WriteBlocks(volume->ToBlock(run), buffer, run.length);
}

// #pragma mark - Access::Uncached

Uncached::Uncached(Volume* volume)
	:
	fVolume(volume),
	fBlockNumber(0),
	fBlock(nullptr)
{
}

Uncached::Uncached(Volume* volume, off_t block, bool empty)
	:
	Uncached(volume)
{
	SetTo(block, empty);
}

Uncached::Uncached(Volume* volume, block_run run, bool empty)
	:
	Uncached(volume)
{
	SetTo(run, empty);
}

Uncached::~Uncached()
{
	Unset();
}

// Works on a private buffer of the volume's pool instead of a cache block. Unset comes first, so a
// handle gives its old buffer back before it waits for another; GetBuffer blocks while the pool
// has none free. Null means that no buffer came or that the read was short, and nothing is held
// then.
uint8_t* Uncached::SetTo(off_t block, bool empty)
{
	Unset();
	fBlockNumber = block;

	void* buffer = nullptr;
	if (fVolume->Pool().GetBuffer(&buffer) != B_OK || buffer == nullptr)
		return nullptr;
	fBlock = static_cast<uint8_t*>(buffer);

	const size_t blockSize = fVolume->BlockSize();
	if (empty) {
		// A pool buffer still carries what its last user left, and its first word was the free
		// list's link, so it has to be cleared.
		memset(fBlock, 0, blockSize);
	} else if (read_pos(fVolume->Device(), block << fVolume->BlockShift(), fBlock, blockSize)
			!= ssize_t(blockSize)) {
		Unset();
	}
	return fBlock;
}

uint8_t* Uncached::SetTo(block_run run, bool empty)
{
	return SetTo(fVolume->ToBlock(run), empty);
}

void Uncached::Unset()
{
	if (fBlock != nullptr) {
		// Giving back a buffer this holds; the pool takes it back or frees it.
		ignore_status(fVolume->Pool().PutBuffer(fBlock));
		fBlock = nullptr;
	}
}

status_t Uncached::WriteBack(Transaction* /*transaction*/)
{
	if (fBlock == nullptr)
		return report_error("WriteBack", 372, B_BAD_VALUE);
	const size_t blockSize = fVolume->BlockSize();
	fVolume->NoteUnloggedWrite();
	// The block number becomes a byte position: with a shift of 10, block 5 is written at byte
	// 5120. A short write counts as an error.
	if (write_pos(fVolume->Device(), fBlockNumber << fVolume->BlockShift(), fBlock, blockSize)
			!= ssize_t(blockSize))
		return B_IO_ERROR;
	return B_OK;
}

status_t Uncached::Read(Volume* volume, block_run run, uint8_t* buffer)
{
	const size_t bytes = size_t(run.length) << volume->BlockShift();
	return read_pos(volume->Device(), volume->ToOffset(run), buffer, bytes) == ssize_t(bytes)
		? B_OK : B_IO_ERROR;
}

status_t Uncached::Write(Transaction* /*transaction*/, Volume* volume, block_run run,
	const uint8_t* buffer)
{
	const size_t bytes = size_t(run.length) << volume->BlockShift();
	volume->NoteUnloggedWrite();
	return write_pos(volume->Device(), volume->ToOffset(run), buffer, bytes) == ssize_t(bytes)
		? B_OK : B_IO_ERROR;
}

}  // namespace Access

// #pragma mark - map helpers

static const block_run kZeroRun = block_run::Run(0, 0, 0);

// The cast comes before the shift, so that the product is computed as off_t and not as int.
static off_t run_bytes(const Volume* volume, block_run run)
{
	return off_t(run.length) << volume->BlockShift();
}

static block_run* array_of(uint8_t* block)
{
	return reinterpret_cast<block_run*>(block);
}

// The run of an array of the map (indirect, double-indirect, second-level):
// a valid run of exactly kArrayBlocks blocks.  Anything else is a damaged map;
// reading or writing "array" blocks of it would touch blocks of other files.
static status_t validate_run_of_length(Volume* volume, block_run run, uint16_t length,
	const char* operation, int32_t place)
{
	status_t status = volume->ValidateBlockRun(run);
	if (status == B_OK && run.length != length) {
		// As damaged as a run outside the volume, and treated the same way.
		kel_print("kel: *** invalid run(%ld,%d,%d)\n", long(run.allocation_group),
			int(run.start), int(run.length));
		volume->Panic();
		status = B_ERROR;
	}
	if (status != B_OK)
		return report_error(operation, place, status);
	return B_OK;
}

static status_t validate_array_run(Volume* volume, block_run run, const char* operation,
	int32_t place)
{
	return validate_run_of_length(volume, run, uint16_t(kArrayBlocks), operation, place);
}

// The run of `run` that starts `blocks` blocks further.
static block_run advanced_run(block_run run, off_t blocks)
{
	// A run of 20 blocks at start 100, advanced by 5, becomes 15 blocks at start 105. `blocks`
	// must be less than the run's length: at the length itself nothing would be left, and beyond
	// it the unsigned length would wrap.
	run.start = uint16_t(run.start + blocks);
	run.length = uint16_t(run.length - blocks);
	return run;
}

// #pragma mark - Stream

template<typename AccessType>
status_t Stream<AccessType>::FindBlockRun(off_t pos, block_run& run, off_t& offset)
{
	// Answers the whole run that holds `pos`, with `offset` set to the file position where that
	// run begins. Callers get the block they want by advancing the run by (pos - offset) >> shift
	// blocks. The ranges of the levels are ends counted from the start of the file, and a level
	// not in use has range 0, so comparing `pos` with them picks the level.
	Volume* volume = fInode->GetVolume();
	const data_stream& data = fInode->Node()->data;
	const uint32_t shift = volume->BlockShift();
	const double_indirect_geometry geometry(volume->BlockSize());

	if (pos < 0)
		return B_BAD_VALUE;

	bool found = false;
	if (data.max_direct_range <= 0 || pos < data.max_direct_range) {
		offset = 0;
		// Direct runs differ in length, so they are added up until one ends behind `pos`. With a
		// shift of 10, runs of 4 and 8 blocks and pos 5000, the first ends at 4096 and the second
		// at 12288: the second is answered with offset 4096.
		for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS && !data.direct[i].IsZero(); i++) {
			off_t end = offset + (off_t(data.direct[i].length) << shift);
			if (pos < end) {
				run = data.direct[i];
				found = true;
				break;
			}
			offset = end;
		}
		if (!found)
			return B_ENTRY_NOT_FOUND;
	} else if (data.max_double_indirect_range <= 0 || pos < data.max_indirect_range) {
		if (data.indirect.IsZero())
			return B_ENTRY_NOT_FOUND;
		status_t status = validate_array_run(volume, data.indirect, "FindBlockRun", 1);
		if (status != B_OK)
			return status;

		// The arrays are metadata: always read through the cache, where their
		// newest (logged) contents are.
		CachedBlock cached(volume);
		offset = data.max_direct_range;
		const off_t first = volume->ToBlock(data.indirect);
		for (uint32_t block = 0; block < data.indirect.length && !found; block++) {
			const block_run* array = array_of(cached.SetTo(first + block));
			if (array == nullptr)
				return report_error("FindBlockRun", 2, B_IO_ERROR);
			// The same adding up as in the direct level, with `offset` carried on from block to
			// block of the array. A zero run marks the end of the used entries.
			for (uint32_t i = 0; i < geometry.runsPerBlock && !array[i].IsZero(); i++) {
				off_t end = offset + (off_t(array[i].length) << shift);
				if (pos < end) {
					run = array[i];
					found = true;
					break;
				}
				offset = end;
			}
		}
		// Without a double-indirect level, a position behind the last indirect run is also looked
		// for here, and ends in this error.
		if (!found)
			return report_error("FindBlockRun", 3, B_ERROR);
	} else {
		// Beyond the level's end the arithmetic would name blocks that hold
		// something else.
		if (pos >= data.max_double_indirect_range)
			return B_ENTRY_NOT_FOUND;
		status_t status = validate_array_run(volume, data.double_indirect, "FindBlockRun", 4);
		if (status != B_OK)
			return status;

		// Runs of this level have one fixed length, so the place is computed and not searched. If
		// directSize were 4096 and indirectSize 2097152, a distance of 2106152 would give index 1
		// with 9000 bytes over, hence j 2, and the run would begin 2097152 + 8192 bytes behind
		// max_indirect_range.
		const off_t distance = pos - data.max_indirect_range;
		const off_t index = distance / geometry.indirectSize;
		// A larger index would pick a block behind the end of the first-level array.
		if (index >= off_t(geometry.runsPerArray))
			return report_error("FindBlockRun", 5, B_ERROR);

		CachedBlock cached(volume);
		const block_run* first = array_of(cached.SetTo(volume->ToBlock(data.double_indirect)
			+ index / geometry.runsPerBlock));
		if (first == nullptr)
			return report_error("FindBlockRun", 6, B_ERROR);
		block_run indirect = first[index % geometry.runsPerBlock];
		status = validate_array_run(volume, indirect, "FindBlockRun", 7);
		if (status != B_OK)
			return status;

		const off_t j = (distance % geometry.indirectSize) / geometry.directSize;
		const block_run* second = array_of(cached.SetTo(volume->ToBlock(indirect)
			+ j / geometry.runsPerBlock));
		if (second == nullptr)
			return report_error("FindBlockRun", 8, B_ERROR);
		run = second[j % geometry.runsPerBlock];
		offset = data.max_indirect_range + index * geometry.indirectSize
			+ j * geometry.directSize;
		// The arithmetic above holds only for runs of exactly this length; another length means
		// the entry cannot be what `offset` says it is.
		return validate_run_of_length(volume, run, uint16_t(kDoubleIndirectRunBlocks),
			"FindBlockRun", 9);
	}

	return volume->ValidateBlockRun(run);
}

// Reads in up to three steps: the rest of a block when `pos` is inside one, then whole blocks
// straight into the caller's buffer, then the start of a last block. *_length goes in as the bytes
// wanted and comes out as the bytes delivered, on failure too, so a caller can use what arrived
// before the error. A negative `pos` is read as 0.
template<typename AccessType>
status_t Stream<AccessType>::ReadAt(off_t pos, uint8_t* buffer, size_t* _length)
{
	Volume* volume = fInode->GetVolume();
	const uint32_t shift = volume->BlockShift();
	const uint32_t blockSize = volume->BlockSize();

	if (pos < 0)
		pos = 0;
	const off_t size = fInode->Size();
	if (pos >= size) {
		*_length = 0;
		return B_OK;
	}
	size_t length = *_length;
	// Cuts the request at the end of the file. A length too large for off_t turns negative in the
	// cast, and the second test cuts that one as well.
	if (off_t(length) > size - pos || off_t(length) < 0)
		length = size_t(size - pos);

	block_run run;
	off_t offset;
	if (FindBlockRun(pos, run, offset) != B_OK) {
		*_length = 0;
		return report_error("ReadAt", 1, B_BAD_VALUE);
	}

	size_t bytesRead = 0;
	// The mask works because the block size is a power of two. For pos 5000 and blocks of 1024
	// bytes it gives 904, so the first step copies at most 120 bytes.
	const uint32_t blockOffset = uint32_t(pos & (blockSize - 1));
	if (blockOffset != 0) {
		run = advanced_run(run, (pos - offset) >> shift);
		AccessType cached(volume, volume->ToBlock(run));
		if (cached.Block() == nullptr) {
			*_length = 0;
			return report_error("ReadAt", 2, B_BAD_VALUE);
		}
		bytesRead = std::min(length, size_t(blockSize - blockOffset));
		memcpy(buffer, cached.Block() + blockOffset, bytesRead);
		if (bytesRead == length) {
			*_length = bytesRead;
			return B_OK;
		}
		pos += bytesRead;
		// `pos` is now at a block boundary, which may be the start of another run, so the map is
		// asked again.
		if (FindBlockRun(pos, run, offset) != B_OK) {
			*_length = bytesRead;
			return report_error("ReadAt", 3, B_BAD_VALUE);
		}
	}

	while (bytesRead < length) {
		run = advanced_run(run, (pos - offset) >> shift);
		offset = pos;
		const size_t remaining = length - bytesRead;
		bool partial = false;
		// The run reaches past the wanted bytes. Read moves whole blocks and would write behind
		// the end of the caller's buffer, so the run is cut to the whole blocks that fit, and less
		// than a block goes through a handle. With 2500 bytes left and blocks of 1024, two blocks
		// are read now and 452 bytes are copied on the next turn.
		if (size_t(run.length) << shift > remaining) {
			if (remaining < blockSize) {
				AccessType cached(volume, volume->ToBlock(run));
				if (cached.Block() == nullptr) {
					*_length = bytesRead;
					return report_error("ReadAt", 4, B_BAD_VALUE);
				}
				memcpy(buffer + bytesRead, cached.Block(), remaining);
				bytesRead += remaining;
				break;
			}
			run.length = uint16_t(remaining >> shift);
			partial = true;
		}

		if (AccessType::Read(volume, run, buffer + bytesRead) != B_OK) {
			*_length = bytesRead;
			return report_error("ReadAt", 5, B_BAD_VALUE);
		}
		const size_t bytes = size_t(run.length) << shift;
		if (bytes > remaining)
			kel_debugger("bytes greater than length");
		bytesRead += bytes;
		pos += bytes;
		if (bytesRead == length)
			break;

		// After a cut, less than one block is still wanted, and it lies directly behind the blocks
		// just read in the same run. A run of one block is therefore enough, without another
		// lookup.
		if (partial) {
			run = block_run::Run(run.allocation_group, uint16_t(run.start + run.length), 1);
			offset = pos;
		} else if (FindBlockRun(pos, run, offset) != B_OK) {
			*_length = bytesRead;
			return report_error("ReadAt", 6, B_BAD_VALUE);
		}
	}

	*_length = bytesRead;
	return B_OK;
}

// Writes into blocks the map already has and changes neither map nor size. `pos` is checked
// against the map, not against Size(), so growing the stream first is the caller's job, as is
// starting the transaction. WriteAt and FillGapWithZeros both rely on this. Its steps mirror those
// of ReadAt, and *_length comes out as the bytes written.
template<typename AccessType>
status_t Stream<AccessType>::WriteInPlace(Transaction* transaction, off_t pos,
	const uint8_t* buffer, size_t* _length)
{
	Volume* volume = fInode->GetVolume();
	const uint32_t shift = volume->BlockShift();
	const uint32_t blockSize = volume->BlockSize();
	const size_t length = *_length;
	if (length == 0)
		return B_OK;

	block_run run;
	off_t offset;
	if (FindBlockRun(pos, run, offset) != B_OK) {
		*_length = 0;
		return report_error("WriteAt", 2, B_BAD_VALUE);
	}

	size_t bytesWritten = 0;
	const uint32_t blockOffset = uint32_t(pos & (blockSize - 1));
	if (blockOffset != 0) {
		run = advanced_run(run, (pos - offset) >> shift);
		AccessType cached(volume, volume->ToBlock(run));
		if (cached.Block() == nullptr) {
			*_length = 0;
			return report_error("WriteAt", 3, B_BAD_VALUE);
		}
		bytesWritten = std::min(length, size_t(blockSize - blockOffset));
		// The block was read first, so the bytes around the new data survive when the whole block
		// is written back.
		memcpy(cached.Block() + blockOffset, buffer, bytesWritten);
		if (cached.WriteBack(transaction) != B_OK) {
			*_length = 0;
			return report_error("WriteAt", 4, B_BAD_VALUE);
		}
		if (bytesWritten == length) {
			*_length = bytesWritten;
			return B_OK;
		}
		pos += bytesWritten;
		if (FindBlockRun(pos, run, offset) != B_OK) {
			*_length = bytesWritten;
			return report_error("WriteAt", 5, B_BAD_VALUE);
		}
	}

	while (bytesWritten < length) {
		run = advanced_run(run, (pos - offset) >> shift);
		offset = pos;
		const size_t remaining = length - bytesWritten;
		bool partial = false;
		if (size_t(run.length) << shift > remaining) {
			if (remaining < blockSize) {
				AccessType cached(volume, volume->ToBlock(run));
				if (cached.Block() == nullptr) {
					*_length = bytesWritten;
					return report_error("WriteAt", 6, B_BAD_VALUE);
				}
				// The bytes behind the data keep what the block held before. If they lie past the
				// end of the file they stay unreadable, since ReadAt stops at Size(), and a later
				// growth has FillGapWithZeros start at the old size and clear them.
				memcpy(cached.Block(), buffer + bytesWritten, remaining);
				status_t status = cached.WriteBack(transaction);
				if (status != B_OK) {
					// A log without room answers B_DEVICE_FULL: the caller learns it.
					*_length = bytesWritten;
					return report_error("WriteAt", 7, status);
				}
				bytesWritten += remaining;
				break;
			}
			run.length = uint16_t(remaining >> shift);
			partial = true;
		}

		status_t status = AccessType::Write(transaction, volume, run, buffer + bytesWritten);
		if (status != B_OK) {
			*_length = bytesWritten;
			return report_error("WriteAt", 8, status);
		}
		const size_t bytes = size_t(run.length) << shift;
		bytesWritten += bytes;
		pos += bytes;
		if (bytesWritten == length)
			break;

		if (partial) {
			run = block_run::Run(run.allocation_group, uint16_t(run.start + run.length), 1);
			offset = pos;
		} else if (FindBlockRun(pos, run, offset) != B_OK) {
			*_length = bytesWritten;
			return report_error("WriteAt", 9, B_BAD_VALUE);
		}
	}

	*_length = bytesWritten;
	return B_OK;
}

// Makes the stream long enough first, clears the gap between the old end and `pos`, and then lets
// WriteInPlace move the data. If that fails after a growth, the part of the growth that got no
// data is cut off again. On failure *_length tells how many bytes of `buffer` were written, which
// is 0 while the stream is still being prepared.
template<typename AccessType>
status_t Stream<AccessType>::WriteAt(Transaction* transaction, off_t pos, const uint8_t* buffer,
	size_t* _length)
{
	Volume* volume = fInode->GetVolume();
	const size_t length = *_length;
	const bool uncached = (fInode->Flags() & INODE_NO_CACHE) != 0;
	// Writing nothing changes nothing, wherever it is aimed: the file does
	// not grow to the position.
	if (length == 0)
		return B_OK;

	bool mayGrow = true;
	// A negative position is written at 0, and such a write leaves the size as it is.
	if (pos < 0) {
		pos = 0;
		mayGrow = false;
	}
	// Tested by subtraction, because pos + length might overflow; once past this test the sums
	// below cannot.
	if (length > size_t(std::numeric_limits<off_t>::max() - pos)) {
		*_length = 0;
		return report_error("WriteAt", 10, EFBIG_STATUS);
	}

	const off_t oldSize = fInode->Size();
	const bool grows = mayGrow && pos + off_t(length) > oldSize;
	// Growing allocates blocks and changes the map, which takes a transaction, and ChangeFileSize
	// refuses streams with INODE_NO_CACHE.
	if (grows) {
		if (uncached || transaction == nullptr) {
			*_length = 0;
			return B_BAD_VALUE;
		}
		if ((fInode->Flags() & INODE_NO_TRANSACTION) == 0 && !transaction->IsStarted()) {
			status_t status = transaction->Start(volume, fInode->BlockNumber());
			if (status != B_OK) {
				*_length = 0;
				return report_error("WriteAt", 12, status);
			}
		}

		// Asks for no gap filling, because the bytes from `pos` on are about to be overwritten
		// anyway. With an old size of 1000 and 200 bytes written at 5000, the size becomes 5200,
		// the zeros cover 1000 to 4999 and the buffer covers the rest.
		status_t status = fInode->ChangeFileSize(transaction, pos + off_t(length), false);
		if (status != B_OK) {
			*_length = 0;
			return report_error("WriteAt", 1, status);
		}
		// Whatever the device held between the old end and pos belongs to no
		// one any more, maybe to a file that was removed: it must not become
		// readable here.
		status = fInode->FillGapWithZeros(transaction, oldSize, pos);
		if (status != B_OK) {
			GiveBackUnwritten(transaction, oldSize);
			*_length = 0;
			return report_error("WriteAt", 11, status);
		}
	}

	// Reached unstarted when the write stays inside the file, since a growth has normally started
	// the transaction above. Overwriting logged data needs one too.
	if ((fInode->Flags() & INODE_LOGGED) != 0 && transaction != nullptr
		&& !transaction->IsStarted()) {
		status_t status = transaction->Start(volume, fInode->BlockNumber());
		if (status != B_OK) {
			*_length = 0;
			return report_error("WriteAt", 13, status);
		}
	}

	status_t status = WriteInPlace(transaction, pos, buffer, _length);
	// The new end is never below the old size, so old contents stay when the failure hits an
	// overwritten part. With an old size of 1000, pos 5000 and 3192 bytes written, the stream is
	// cut to 8192.
	if (status != B_OK && grows)
		GiveBackUnwritten(transaction, std::max(oldSize, pos + off_t(*_length)));
	return status;
}

template<typename AccessType>
void Stream<AccessType>::GiveBackUnwritten(Transaction* transaction, off_t end)
{
	// The stream grew for bytes that never arrived: what the device holds
	// there must not become part of the file.
	if (end < fInode->Size()) {
		// Best effort: the write's own failure is the answer, and what is
		// not given back here goes with the failed transaction's undo.
		ignore_status(fInode->ShrinkStream(transaction, end));
		// ShrinkStream changes the size and the ranges in the node, so the node has to be written
		// after it.
		ignore_status(fInode->WriteBack(transaction));
	}
}

// The templates are defined in this file, so other files can link only to the policies
// instantiated here. A new policy needs its own line.
template class Stream<Access::Cached>;
template class Stream<Access::Logged>;
template class Stream<Access::Uncached>;

// #pragma mark - Inode: mapping, reading, writing

status_t Inode::FindBlockRun(off_t pos, block_run& run, off_t& offset)
{
	// The policy makes no difference here: the lookup reads the arrays through CachedBlock
	// whatever AccessType is.
	return Stream<Access::Cached>(this).FindBlockRun(pos, run, offset);
}

status_t Inode::ReadAt(off_t pos, uint8_t* buffer, size_t* length)
{
	// INODE_NO_CACHE is tested first and wins over INODE_LOGGED when both are set. WriteAt has to
	// choose in the same order, or data would be read by another way than it was written.
	if ((Flags() & INODE_NO_CACHE) != 0)
		return Stream<Access::Uncached>(this).ReadAt(pos, buffer, length);
	if ((Flags() & INODE_LOGGED) != 0)
		return Stream<Access::Logged>(this).ReadAt(pos, buffer, length);
	return Stream<Access::Cached>(this).ReadAt(pos, buffer, length);
}

status_t Inode::WriteAt(Transaction* transaction, off_t pos, const uint8_t* buffer,
	size_t* length)
{
	// Set before the write, so that the WriteBack a growth makes in ChangeFileSize already carries
	// the new time.
	Node()->last_modified_time = kel_time_from_seconds(int64_t(time(nullptr)));

	if ((Flags() & INODE_NO_CACHE) != 0)
		return Stream<Access::Uncached>(this).WriteAt(transaction, pos, buffer, length);
	if ((Flags() & INODE_LOGGED) != 0)
		return Stream<Access::Logged>(this).WriteAt(transaction, pos, buffer, length);
	return Stream<Access::Cached>(this).WriteAt(transaction, pos, buffer, length);
}

status_t Inode::FillGapWithZeros(Transaction* transaction, off_t oldSize, off_t newPosition)
{
	// Shared, read-only source for the zeros; it also limits one step of the loop. A gap of 150000
	// bytes takes steps of 65536, 65536 and 18928 bytes. When newPosition is not behind oldSize,
	// nothing is written.
	static const uint8_t kZeros[65536] = {};

	off_t pos = oldSize;
	while (pos < newPosition) {
		size_t length = size_t(std::min(newPosition - pos, off_t(sizeof(kZeros))));
		const size_t asked = length;
		status_t status;
		// WriteInPlace is called directly, because the stream has its new size by now and WriteAt
		// itself calls this method. There is no uncached case: growth is refused for such streams.
		if ((Flags() & INODE_LOGGED) != 0)
			status = Stream<Access::Logged>(this).WriteInPlace(transaction, pos, kZeros, &length);
		else
			status = Stream<Access::Cached>(this).WriteInPlace(transaction, pos, kZeros, &length);
		if (status != B_OK)
			return status;
		if (length != asked)
			return B_IO_ERROR;
		pos += off_t(length);
	}
	return B_OK;
}

// #pragma mark - Inode: size changes

status_t Inode::SetFileSize(Transaction* transaction, off_t size)
{
	return ChangeFileSize(transaction, size, true);
}

// Sets the size, moves the map with it and writes the node. With `fillGap` false the caller takes
// over the duty to overwrite or clear everything from the old size on; WriteAt does so. An
// unchanged size returns at once, without writing the node and without freeing preallocated
// blocks, which is what Trim is for.
status_t Inode::ChangeFileSize(Transaction* transaction, off_t size, bool fillGap)
{
	if (size < 0 || (Flags() & INODE_NO_CACHE) != 0)
		return B_BAD_VALUE;

	const off_t oldSize = Size();
	if (size == oldSize)
		return B_OK;

	status_t status;
	if (size > oldSize) {
		status = GrowStream(transaction, size);
		if (status == B_OK && fillGap)
			status = FillGapWithZeros(transaction, oldSize, size);
		// GrowStream moves the ranges with each run it enters, so even a growth that stopped
		// halfway leaves a map that ShrinkStream can walk back to the old size.
		if (status != B_OK) {
			// Whatever was allocated goes back; the growth's error is the
			// answer.
			// the step already failed and its transaction is undone; that failure is the answer
			ignore_status(ShrinkStream(transaction, oldSize));
			ignore_status(WriteBack(transaction));
			return status;
		}
	} else {
		status = ShrinkStream(transaction, size);
	}

	// The map changed even when a step of the shrink failed: it has to reach
	// the disk as it is now.
	status_t written = WriteBack(transaction);
	return status != B_OK ? status : written;
}

status_t Inode::Append(Transaction* transaction, off_t bytes)
{
	if (bytes < 0)
		return B_BAD_VALUE;
	// Subtracts instead of adding, so that the test itself cannot overflow.
	if (bytes > std::numeric_limits<off_t>::max() - Size())
		return EFBIG_STATUS;
	return SetFileSize(transaction, Size() + bytes);
}

off_t Inode::AllocatedBlocks() const
{
	// The inode's own block; a short link's text lives in it, in place of
	// the stream.
	off_t blocks = 1;
	if (IsSymLink() && (Flags() & INODE_LONG_SYMLINK) == 0)
		return blocks;

	// The map covers [0, end of its highest level) with data blocks,
	// preallocated ones included (a stream has no holes), and the array runs
	// that hold the levels beyond the direct one.  Every range comes from
	// the disk: none is trusted to be in order or non-negative.
	const data_stream& data = Node()->data;
	// The ranges count from the start of the file, so the largest one is the end of the map and
	// adding them would count blocks twice. A direct range of 49152 and an indirect range of
	// 1000000 make an end of 1000000.
	const off_t end = std::max({data.max_direct_range, data.max_indirect_range,
		data.max_double_indirect_range, off_t(0)});
	blocks += end / fVolume->BlockSize();
	if (!data.indirect.IsZero())
		blocks += kArrayBlocks;
	if (!data.double_indirect.IsZero()) {
		blocks += kArrayBlocks;
		off_t span;
		// Each started indirectSize of the level has a second-level array of its own. With an
		// indirectSize of 2 MB, a span of 5 MB needs 3 arrays. The builtin answers true when the
		// subtraction overflows, and such a range, like an empty or negative span, adds nothing.
		if (!__builtin_sub_overflow(data.max_double_indirect_range,
				std::max(data.max_indirect_range, off_t(0)), &span) && span > 0) {
			// Rounded up without adding to a span that may be near the limit.
			const double_indirect_geometry geometry(fVolume->BlockSize());
			const off_t arrays = span / geometry.indirectSize
				+ (span % geometry.indirectSize != 0 ? 1 : 0);
			blocks += arrays * kArrayBlocks;
		}
	}
	return blocks;
}

// Shrinks to the present size: the file stays as long as it is, but preallocated blocks behind its
// end are freed. The node is written even after a failed step, since part of the map may have
// changed.
status_t Inode::Trim(Transaction* transaction)
{
	status_t status = ShrinkStream(transaction, Size());
	status_t written = WriteBack(transaction);
	return status != B_OK ? status : written;
}

// #pragma mark - Inode: growing

status_t Inode::AllocateBlockArray(Transaction* transaction, block_run& run)
{
	// A run that is already set names blocks in use; replacing it would lose them.
	if (!run.IsZero())
		return B_BAD_VALUE;

	block_run array;
	// The wanted and the least length are both kArrayBlocks, so the array is one contiguous run of
	// the exact length that validate_array_run demands.
	status_t status = fVolume->Allocate(transaction, this, kArrayBlocks, array,
		uint16_t(kArrayBlocks));
	if (status != B_OK)
		return status;

	CachedBlock cached(fVolume);
	const off_t first = fVolume->ToBlock(array);
	// A zero run marks the end of an array, so every block has to be zeroed before the array is
	// used. Old contents of the device would otherwise be taken for runs.
	for (uint32_t i = 0; i < kArrayBlocks; i++) {
		if (cached.SetTo(first + i, block_contents::kEmpty) == nullptr
			|| cached.WriteBack(transaction) != B_OK) {
			// The cache block is released before its disk block is freed.
			cached.Unset();
			// The step already failed and its transaction is undone; that failure is the answer.
			ignore_status(fVolume->Free(transaction, array));
			return B_IO_ERROR;
		}
	}
	// Set last, so that after a failure the caller's field is still zero and names no freed
	// blocks.
	run = array;
	return B_OK;
}

// Enters `run` into the direct level; false when that level is full.
static bool place_direct(Volume* volume, data_stream& data, block_run run)
{
	size_t slot = 0;
	while (slot < KEL_NUM_DIRECT_BLOCKS && !data.direct[slot].IsZero())
		slot++;
	if (slot == KEL_NUM_DIRECT_BLOCKS)
		return false;

	// Lengthening the last run saves a slot: a run of 4 blocks followed by a mergeable one of 8
	// becomes one of 12. The range grows by the new blocks in both cases.
	if (slot > 0 && data.direct[slot - 1].MergeableWith(run))
		data.direct[slot - 1].length = uint16_t(data.direct[slot - 1].length + run.length);
	else
		data.direct[slot] = run;
	data.max_direct_range += run_bytes(volume, run);
	return true;
}

// Enters `run` into the indirect array; *placed stays false when the array
// is full.
static status_t place_indirect(Transaction* transaction, Volume* volume, data_stream& data,
	block_run run, bool* placed)
{
	*placed = false;
	status_t status = validate_array_run(volume, data.indirect, "GrowStream", 2);
	if (status != B_OK)
		return status;

	const uint32_t runsPerBlock = volume->BlockSize() / sizeof(block_run);
	CachedBlock cached(volume);
	const off_t first = volume->ToBlock(data.indirect);
	for (uint32_t block = 0; block < kArrayBlocks; block++) {
		block_run* array = array_of(cached.SetTo(first + block));
		if (array == nullptr)
			return report_error("GrowStream", 3, B_IO_ERROR);

		uint32_t slot = 0;
		while (slot < runsPerBlock && !array[slot].IsZero())
			slot++;
		if (slot == runsPerBlock)
			continue;

		// Merging looks back within one block of the array only; a run that lands in slot 0 gets
		// an entry of its own.
		if (slot > 0 && array[slot - 1].MergeableWith(run))
			array[slot - 1].length = uint16_t(array[slot - 1].length + run.length);
		else
			array[slot] = run;
		status = cached.WriteBack(transaction);
		if (status != B_OK)
			return status;
		// Moved after the block was written back. On an earlier error the range does not count the
		// run, and GrowStream frees the run's blocks.
		data.max_indirect_range += run_bytes(volume, run);
		*placed = true;
		return B_OK;
	}
	return B_OK;
}

// Cuts `run` (a multiple of kDoubleIndirectRunBlocks blocks) into data runs
// entered one after the other behind max_double_indirect_range.  On failure
// *used tells how many of its blocks are in the map (the rest are not).
static status_t place_double_indirect(Inode* inode, Transaction* transaction, Volume* volume,
	data_stream& data, block_run run, uint32_t* used, status_t (Inode::*allocateArray)(
		Transaction*, block_run&))
{
	*used = 0;
	status_t status = validate_array_run(volume, data.double_indirect, "GrowStream", 4);
	if (status != B_OK)
		return status;

	const double_indirect_geometry geometry(volume->BlockSize());
	// The bytes the level already maps tell where the next entry goes, without a search. If
	// directSize were 4096 and indirectSize 2097152, a start of 2105344 would mean first-level
	// entry 1 and second-level entry 2.
	const off_t start = data.max_double_indirect_range - data.max_indirect_range;
	off_t indirectIndex = start / geometry.indirectSize;
	uint32_t index = uint32_t((start % geometry.indirectSize) / geometry.directSize);

	CachedBlock first(volume);
	CachedBlock second(volume);
	// Notes that the held first-level block has new entries. It is written once, when the loop
	// moves on to another block or ends, and not for each entry.
	bool firstChanged = false;
	while (*used < run.length) {
		if (indirectIndex >= off_t(geometry.runsPerArray)) {
			status = report_error("GrowStream", 5, EFBIG_STATUS);
			break;
		}
		const off_t firstBlock = volume->ToBlock(data.double_indirect)
			+ indirectIndex / geometry.runsPerBlock;
		if (first.Block() == nullptr || first.BlockNumber() != firstBlock) {
			if (firstChanged && (status = first.WriteBack(transaction)) != B_OK)
				break;
			firstChanged = false;
			if (first.SetTo(firstBlock) == nullptr) {
				status = report_error("GrowStream", 6, B_IO_ERROR);
				break;
			}
		}
		block_run& entry = array_of(first.Block())[indirectIndex % geometry.runsPerBlock];
		if (entry.IsZero()) {
			// The array goes to a local first, so the entry changes only when the allocation
			// worked. `entry` refers into the block held by `first`, and assigning to it changes
			// that block.
			block_run array = kZeroRun;
			if ((status = (inode->*allocateArray)(transaction, array)) != B_OK)
				break;
			entry = array;
			firstChanged = true;
		}
		if ((status = validate_array_run(volume, entry, "GrowStream", 7)) != B_OK)
			break;

		while (*used < run.length && index < geometry.runsPerArray) {
			block_run* array = array_of(second.SetTo(volume->ToBlock(entry)
				+ index / geometry.runsPerBlock));
			if (array == nullptr) {
				status = report_error("GrowStream", 8, B_IO_ERROR);
				break;
			}
			uint32_t placedHere = 0;
			// Fills one block of the second-level array before writing it, so the block is logged
			// once for all its new runs. If the fixed length were 4, a run of 12 blocks at start
			// 100 would become runs at 100, 104 and 108. The caller must pass a multiple of the
			// fixed length, or the last entry would reach behind the run.
			do {
				array[index % geometry.runsPerBlock] = block_run::Run(run.allocation_group,
					uint16_t(run.start + *used + placedHere), uint16_t(kDoubleIndirectRunBlocks));
				placedHere += kDoubleIndirectRunBlocks;
				index++;
			} while (index % geometry.runsPerBlock != 0 && *used + placedHere < run.length);
			status = second.WriteBack(transaction);
			if (status != B_OK) {
				// A growth the log cannot hold answers B_DEVICE_FULL.
				report_error("GrowStream", 9, status);
				break;
			}
			*used += placedHere;
			// Like *used, moved only after the block was written. If that write fails, its runs
			// count as not placed and the caller frees their blocks.
			data.max_double_indirect_range += off_t(placedHere) << volume->BlockShift();
		}
		if (status != B_OK)
			break;
		if (index == geometry.runsPerArray) {
			indirectIndex++;
			index = 0;
		}
	}

	// Done after an error as well: arrays entered before the failure are in use and must be found
	// through the first level. The earlier error stays the answer.
	if (firstChanged) {
		status_t written = first.WriteBack(transaction);
		if (status == B_OK)
			status = written;
	}
	return status;
}

// The fewest blocks a growth by `blocks` blocks changes in its transaction:
// the node, the bitmap blocks of the new blocks and, for what lies beyond
// the reach of the direct and indirect levels (whose runs hold at most a
// group's blocks each), the double-indirect arrays.
static off_t least_blocks_changed(Volume* volume, off_t blocks, bool inDoubleIndirect)
{
	// A bitmap block has one bit for each block. With 1024-byte blocks that is 8192 bits, so a
	// growth by 10000 blocks touches at least 2 bitmap blocks and, with the node, changes at least
	// 3.
	const off_t bitsPerBlock = off_t(volume->BlockSize()) * 8;
	const double_indirect_geometry geometry(volume->BlockSize());
	off_t changed = 1 + divide_roundup(blocks, bitsPerBlock);
	off_t doubleIndirect = blocks;
	if (!inDoubleIndirect) {
		// A run can be no longer than its 16-bit length field allows, nor longer than its group.
		const off_t longestRun = std::min<off_t>(std::numeric_limits<uint16_t>::max(),
			off_t(1) << volume->AllocationGroupShift());
		const off_t reach = off_t(KEL_NUM_DIRECT_BLOCKS + kArrayBlocks * geometry.runsPerBlock)
			* longestRun;
		doubleIndirect = blocks > reach ? blocks - reach : 0;
	}
	// One block of a second-level array describes runsPerBlock runs of the fixed length. The
	// division rounds down, because the result must stay a lower bound: too high an estimate would
	// refuse growths that fit into the log.
	return changed + doubleIndirect / (off_t(geometry.runsPerBlock) * kDoubleIndirectRunBlocks);
}

// The end of what the map covers: [0, end of its highest level in use).
static off_t allocated_end(const data_stream& data)
{
	return std::max({data.max_direct_range, data.max_indirect_range,
		data.max_double_indirect_range, off_t(0)});
}

// Lets a caller learn the lower bound without starting the growth. It is 0 when the blocks already
// in the map cover `size`.
off_t least_blocks_to_grow(Volume* volume, const data_stream& data, off_t size)
{
	const off_t end = allocated_end(data);
	if (size <= end)
		return 0;
	return least_blocks_changed(volume, divide_roundup(size - end, volume->BlockSize()),
		data.max_double_indirect_range != 0);
}

// Allocates run after run and enters each into the lowest level that still takes it: direct, then
// indirect, then double-indirect. On an error the runs placed so far stay in the map, with the
// ranges to match, and ChangeFileSize takes them back. The node is changed in memory only; writing
// it is up to the caller.
status_t Inode::GrowStream(Transaction* transaction, off_t size)
{
	data_stream& data = Node()->data;
	const uint32_t shift = fVolume->BlockShift();

	// Preallocated blocks may already cover it.
	if (size <= data.max_direct_range || size <= data.max_indirect_range
		|| size <= data.max_double_indirect_range) {
		data.size = size;
		return B_OK;
	}

	// The map covers [0, end of its highest level in use).
	const bool inDoubleIndirect = data.max_double_indirect_range != 0;
	off_t allocatedEnd = allocated_end(data);
	uint16_t minimum = inDoubleIndirect ? uint16_t(kDoubleIndirectRunBlocks) : 1;

	if (inDoubleIndirect) {
		const double_indirect_geometry geometry(fVolume->BlockSize());
		if (size - data.max_indirect_range > geometry.capacity)
			return report_error("GrowStream", 10, EFBIG_STATUS);
	}

	// Only what lies behind the end of the map is allocated. For size 10000, an end of 4096 and
	// blocks of 1024 bytes, 5904 bytes are lacking, which takes 6 blocks.
	const off_t bytes = size - allocatedEnd;
	off_t blocksNeeded = divide_roundup(bytes, fVolume->BlockSize());
	if (blocksNeeded > fVolume->FreeBlocks())
		return B_DEVICE_FULL;
	// The growth is one transaction: one the log can never hold is refused
	// before anything changes.
	const off_t changed = least_blocks_changed(fVolume, blocksNeeded, inDoubleIndirect);
	Journal* journal = transaction != nullptr ? transaction->GetJournal() : nullptr;
	if (journal != nullptr && journal->CanNeverHold(changed)) {
		kel_print("kel: a growth by %lld blocks changes at least %lld blocks, more than the "
			"log's %u hold in one transaction\n", static_cast<long long>(blocksNeeded),
			static_cast<long long>(changed), journal->LogSize());
		return report_error("GrowStream", 12, EFBIG_STATUS);
	}

	// `request` is what the allocator is asked for, `blocksNeeded` what the size really requires.
	// A small growth asks for more while more than 128 blocks are free; the surplus stays in the
	// map, where the test at the top finds it for the next growth.
	off_t request = blocksNeeded;
	const off_t preallocation = kStreamPreallocation >> shift;
	if (blocksNeeded < preallocation && fVolume->FreeBlocks() > 128)
		request = preallocation;
	if (minimum > 1)
		request = divide_roundup(request, minimum) * minimum;

	while (blocksNeeded > 0) {
		block_run run;
		status_t status = fVolume->Allocate(transaction, this, request, run, minimum);
		if (status != B_OK)
			return status;

		// The allocator may answer fewer blocks than asked for, which is why this loops. With
		// preallocation it may also answer more than needed, and blocksNeeded then drops below
		// zero.
		blocksNeeded -= run.length;
		request = blocksNeeded;
		if (minimum > 1)
			request = divide_roundup(request, minimum) * minimum;

		off_t levelEnd;
		// While the loop runs, data.size holds the end of the level filled last, so comparing it
		// with a range tells whether a later level is already in use. Once it has passed
		// max_direct_range, new runs must not go to the direct level, or they would shift the file
		// positions of the runs behind it.
		if (data.size <= data.max_direct_range && place_direct(fVolume, data, run)) {
			levelEnd = data.max_direct_range;
		} else {
			bool placed = false;
			if (data.max_indirect_range == 0 || data.size <= data.max_indirect_range) {
				if (data.indirect.IsZero()) {
					status = AllocateBlockArray(transaction, data.indirect);
					// Ranges count from the start of the file, so a new level starts where the one
					// before ends. place_indirect then adds the run's bytes.
					if (status == B_OK)
						data.max_indirect_range = data.max_direct_range;
				}
				if (status == B_OK)
					status = place_indirect(transaction, fVolume, data, run, &placed);
				// The run is not in the map yet, so nobody but this method can free it.
				if (status != B_OK) {
					// The step already failed and its transaction is undone; that failure is the
					// answer.
					ignore_status(fVolume->Free(transaction, run));
					return status;
				}
			}
			if (placed) {
				levelEnd = data.max_indirect_range;
			} else {
				if (data.max_double_indirect_range != 0 && data.size > data.max_double_indirect_range) {
					// The step already failed and its transaction is undone; that failure is the
					// answer.
					ignore_status(fVolume->Free(transaction, run));
					return report_error("GrowStream", 11, EFBIG_STATUS);
				}

				// Data runs of this level have one fixed length; what does not
				// make a whole one goes back at once.
				const uint16_t cut = run.length % kDoubleIndirectRunBlocks;
				// Happens when this level is entered with a run allocated under the old minimum of
				// 1. If the fixed length were 4, a run of 10 blocks would lose its last 2, and
				// these are added to blocksNeeded again.
				if (cut != 0) {
					status = fVolume->Free(transaction, block_run::Run(run.allocation_group,
						uint16_t(run.start + run.length - cut), cut));
					if (status != B_OK) {
						run.length = uint16_t(run.length - cut);
						// The step already failed and its transaction is undone; that failure
						// is the answer.
						if (run.length > 0)
							ignore_status(fVolume->Free(transaction, run));
						return status;
					}
					run.length = uint16_t(run.length - cut);
					blocksNeeded += cut;
				}
				minimum = uint16_t(kDoubleIndirectRunBlocks);
				request = divide_roundup(std::max(blocksNeeded, off_t(0)), minimum) * minimum;
				// The run was shorter than one fixed run and went back entirely. The next turn
				// asks again, now with the larger minimum.
				if (run.length == 0)
					continue;

				if (data.double_indirect.IsZero()) {
					status = AllocateBlockArray(transaction, data.double_indirect);
					if (status != B_OK) {
						// The step already failed and its transaction is undone; that failure is
						// the answer.
						ignore_status(fVolume->Free(transaction, run));
						return status;
					}
					data.max_double_indirect_range = data.max_indirect_range;
				}
				uint32_t used = 0;
				status = place_double_indirect(this, transaction, fVolume, data, run, &used,
					&Inode::AllocateBlockArray);
				if (status != B_OK) {
					// The first `used` blocks are in the map and go when the stream is shrunk;
					// only those behind them are freed here. Freeing the whole run would free the
					// others twice.
					if (used < run.length) {
						// The step already failed and its transaction is undone; that failure is
						// the answer.
						ignore_status(fVolume->Free(transaction, block_run::Run(run.allocation_group,
							uint16_t(run.start + used), uint16_t(run.length - used))));
					}
					return status;
				}
				levelEnd = data.max_double_indirect_range;
			}
		}

		// Keeps data.size at the end of the level just filled for the tests of the next turn. The
		// real size is entered once nothing more is needed.
		data.size = blocksNeeded > 0 ? levelEnd : size;
	}

	data.size = size;
	return B_OK;
}

// #pragma mark - Inode: shrinking

status_t Inode::FreeStreamArray(Transaction* transaction, block_run* array, uint32_t count,
	off_t size, off_t& offset, off_t& max)
{
	// Works through runs of differing lengths. `offset` goes in as the file position of the first
	// run and comes out behind the last one seen, so that ShrinkStream can call this for one block
	// of the indirect array after the other. `max` is the end of the level and is lowered to what
	// remains.
	const uint32_t shift = fVolume->BlockShift();
	for (uint32_t i = 0; i < count && !array[i].IsZero(); i++) {
		const block_run run = array[i];
		const off_t runOffset = offset;
		offset += off_t(run.length) << shift;

		if (offset <= size)
			continue;

		if (runOffset < size) {
			// The run holding the new end keeps the blocks up to it, and no
			// spare one when the end falls on a block boundary.
			const off_t keep = ((size - runOffset - 1) >> shift) + 1;
			// With 1024-byte blocks and a run starting at 4096, size 6144 keeps ((2048 - 1) >> 10)
			// + 1 = 2 blocks, while size 6145 keeps 3.
			if (keep < run.length) {
				if (fVolume->Free(transaction, block_run::Run(run.allocation_group,
						uint16_t(run.start + keep), uint16_t(run.length - keep))) != B_OK)
					return B_IO_ERROR;
				array[i].length = uint16_t(keep);
			}
			max = runOffset + (off_t(array[i].length) << shift);
			continue;
		}

		// The entry is cleared after the free succeeded, so a failure leaves the blocks in the
		// map.
		if (fVolume->Free(transaction, run) != B_OK)
			return B_IO_ERROR;
		array[i] = kZeroRun;
		// The first run freed sets the new end; those behind it start later and leave it alone.
		if (max > runOffset)
			max = runOffset;
	}
	return B_OK;
}

// Frees what lies at or behind `size` in one array of the double-indirect tree. At level 0 the
// entries are second-level arrays of indirectSize bytes each, and the method calls itself for
// them; at level 1 they are data runs of directSize bytes. `offset` is the file position of the
// array's first entry.
status_t Inode::FreeStaticStreamArray(Transaction* transaction, int32_t level, block_run run,
	off_t size, off_t offset, off_t& max)
{
	const double_indirect_geometry geometry(fVolume->BlockSize());
	const off_t unit = level == 0 ? geometry.indirectSize : geometry.directSize;

	status_t status = validate_array_run(fVolume, run, "FreeStaticStreamArray", 1);
	if (status != B_OK)
		return status;

	// Equal entry sizes let the walk start at the entry holding the new end. With a unit of 4096
	// and size 10000 bytes behind `offset`, it starts at entry 2, which begins at 8192 and stays,
	// and entry 3 is the first to go.
	const off_t pos = offset < size ? (size - offset) / unit : 0;
	if (pos >= off_t(geometry.runsPerArray))
		return B_OK;
	uint32_t block = uint32_t(pos / geometry.runsPerBlock);
	uint32_t slot = uint32_t(pos % geometry.runsPerBlock);
	offset += pos * unit;

	CachedBlock cached(fVolume);
	for (; block < kArrayBlocks; block++, slot = 0) {
		block_run* array = array_of(cached.SetTo(fVolume->ToBlock(run) + block));
		if (array == nullptr)
			return report_error("FreeStaticStreamArray", 2, B_ERROR);

		bool changed = false;
		bool end = false;
		for (; slot < geometry.runsPerBlock; slot++, offset += unit) {
			const block_run entry = array[slot];
			if (entry.IsZero()) {
				end = true;
				break;
			}
			if (level == 0) {
				// The contents go before the array itself, because a freed array could no longer
				// be relied on to list its runs. An array that begins before the new end stays,
				// with fewer entries.
				status = FreeStaticStreamArray(transaction, 1, entry, size, offset, max);
				if (status == B_OK && offset >= size)
					status = fVolume->Free(transaction, entry);
			} else if (offset < size) {
				max = offset + geometry.directSize;
			} else {
				status = fVolume->Free(transaction, entry);
			}
			if (status != B_OK) {
				end = true;
				break;
			}
			if (offset >= size) {
				array[slot] = kZeroRun;
				changed = true;
			}
		}

		// Written after an error too: the cleared entries name blocks that are already free, and
		// must not reach the disk as if still in use.
		if (changed) {
			status_t written = cached.WriteBack(transaction);
			if (status == B_OK)
				status = written;
		}
		if (status != B_OK)
			return report_error("FreeStaticStreamArray", 3, status);
		if (end)
			break;
	}
	return B_OK;
}

static status_t first_error(status_t current, status_t next)
{
	return current != B_OK ? current : next;
}

// Cuts the levels from the highest down, and a failure stops it before the next lower one. A lower
// level is thus never shortened while a higher one still maps bytes behind it. Blocks go back to
// the block that holds the new end; the node is left for the caller to write.
status_t Inode::ShrinkStream(Transaction* transaction, off_t size)
{
	data_stream& data = Node()->data;
	status_t result = B_OK;

	if (size < data.max_double_indirect_range) {
		off_t max = data.max_double_indirect_range;
		status_t status = FreeStaticStreamArray(transaction, 0, data.double_indirect, size,
			data.max_indirect_range, max);
		result = first_error(result, status);
		// Nothing of the level is left, so its first-level array goes as well. The range becomes
		// 0, which marks the level as unused.
		if (status == B_OK && size <= data.max_indirect_range) {
			status = fVolume->Free(transaction, data.double_indirect);
			result = first_error(result, status);
			if (status == B_OK) {
				data.double_indirect = kZeroRun;
				data.max_double_indirect_range = 0;
			}
		} else if (status == B_OK) {
			// The runs of this level have one size: the level now ends with
			// the run holding the last byte, wherever the walk stopped.
			const double_indirect_geometry geometry(fVolume->BlockSize());
			// With the indirect range at 1000000, size 1010000 and a directSize of 4096, the
			// remaining 10000 bytes take 3 runs and the range becomes 1012288.
			data.max_double_indirect_range = data.max_indirect_range
				+ divide_roundup(size - data.max_indirect_range, geometry.directSize)
					* geometry.directSize;
		}
	}

	if (size < data.max_indirect_range && result == B_OK) {
		status_t status = validate_array_run(fVolume, data.indirect, "ShrinkStream", 1);
		const uint32_t runsPerBlock = fVolume->BlockSize() / sizeof(block_run);
		off_t offset = data.max_direct_range;
		CachedBlock cached(fVolume);
		for (uint32_t block = 0; status == B_OK && block < kArrayBlocks; block++) {
			block_run* array = array_of(cached.SetTo(fVolume->ToBlock(data.indirect) + block));
			if (array == nullptr) {
				status = report_error("ShrinkStream", 2, B_IO_ERROR);
				break;
			}
			status = FreeStreamArray(transaction, array, runsPerBlock, size, offset,
				data.max_indirect_range);
			// The block is written even when freeing stopped halfway, because entries before the
			// failure may already be cleared.
			status = first_error(status, cached.WriteBack(transaction));
		}
		cached.Unset();
		result = first_error(result, status);
		// Equal ranges mean that the indirect level holds no bytes any more, so its array can go.
		if (status == B_OK && data.max_indirect_range == data.max_direct_range) {
			status = fVolume->Free(transaction, data.indirect);
			result = first_error(result, status);
			if (status == B_OK) {
				data.indirect = kZeroRun;
				data.max_indirect_range = 0;
			}
		}
	}

	// The direct runs live in the node itself, so there is no array block to write here.
	if (size < data.max_direct_range && result == B_OK) {
		off_t offset = 0;
		result = FreeStreamArray(transaction, data.direct, KEL_NUM_DIRECT_BLOCKS, size, offset,
			data.max_direct_range);
	}

	if (result != B_OK)
		return result;
	// Reached only when every level was cut without an error; after a failure the old size stays.
	data.size = size;
	return B_OK;
}

// #pragma mark - Inode: sync

// Calls `visit(device, first block, count)` for every data run of the
// stream, in order, until it answers an error; that error, or the first
// sign of a damaged map, is the result.
template<typename Visit>
static status_t visit_data_runs(Volume* fVolume, const data_stream& data, Visit visit)
{
	const int device = fVolume->Device();

	// Answers whether to go on. False has two meanings that *status tells apart: B_OK for a zero
	// run, which is the end of a level, and an error for a damaged run or a failed visit.
	auto flush = [&](block_run run, status_t* status) {
		if (run.IsZero())
			return false;
		if (!fVolume->IsValidBlockRun(run)) {
			*status = B_BAD_VALUE;
			return false;
		}
		*status = visit(device, fVolume->ToBlock(run), run.length);
		return *status == B_OK;
	};

	status_t status = B_OK;
	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
		if (!flush(data.direct[i], &status))
			break;
	}
	if (status != B_OK || data.max_indirect_range == 0 || data.indirect.IsZero())
		return status;

	const uint32_t runsPerBlock = fVolume->BlockSize() / sizeof(block_run);
	CachedBlock cached(fVolume);
	if (fVolume->IsValidBlockRun(data.indirect) && data.indirect.length == kArrayBlocks) {
		bool end = false;
		for (uint32_t block = 0; block < kArrayBlocks && !end; block++) {
			const block_run* array = array_of(cached.SetTo(fVolume->ToBlock(data.indirect)
				+ block));
			if (array == nullptr)
				break;
			for (uint32_t i = 0; i < runsPerBlock; i++) {
				if (!flush(array[i], &status)) {
					end = true;
					break;
				}
			}
			if (status != B_OK)
				return status;
		}
	}
	if (data.max_double_indirect_range == 0 || data.double_indirect.IsZero())
		return B_OK;
	if (!fVolume->IsValidBlockRun(data.double_indirect)
		|| data.double_indirect.length != kArrayBlocks)
		return B_FILE_ERROR;

	CachedBlock second(fVolume);
	for (uint32_t block = 0; block < kArrayBlocks; block++) {
		const block_run* first = array_of(cached.SetTo(fVolume->ToBlock(data.double_indirect)
			+ block));
		if (first == nullptr)
			return B_FILE_ERROR;
		for (uint32_t i = 0; i < runsPerBlock; i++) {
			const block_run indirect = first[i];
			// Runs are entered without gaps, so the first zero entry is the end of the whole
			// stream.
			if (indirect.IsZero())
				return B_OK;
			if (!fVolume->IsValidBlockRun(indirect) || indirect.length != kArrayBlocks)
				return B_FILE_ERROR;
			for (uint32_t j = 0; j < kArrayBlocks; j++) {
				const block_run* array = array_of(second.SetTo(fVolume->ToBlock(indirect) + j));
				if (array == nullptr)
					return B_FILE_ERROR;
				for (uint32_t k = 0; k < runsPerBlock; k++) {
					if (!flush(array[k], &status))
						return status;
				}
			}
		}
	}
	return B_OK;
}

status_t Inode::Sync()
{
	// Covers whole data runs, preallocated blocks behind the end of the file included. The array
	// blocks are read to find the runs but are not passed to flush_blocks.
	return visit_data_runs(fVolume, Node()->data, flush_blocks);
}

status_t Inode::ForgetCachedData()
{
	return visit_data_runs(fVolume, Node()->data, forget_blocks);
}
