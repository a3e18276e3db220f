#include "core/BlockAllocator.h"

#include "cache/cache.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/port.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kAllBitsSet = 0xFFFFFFFFu;

// Blocks of a group covered by one bitmap block.
uint32_t bits_per_bitmap_block(const Volume* volume)
{
	return volume->BlockSize() << 3;
}

// How many of bitmap block `block`'s bits belong to a group of `groupBits`
// blocks.
uint32_t bits_in_bitmap_block(uint32_t block, uint32_t bitsPerBlock, uint32_t groupBits)
{
	uint64_t first = uint64_t(block) * bitsPerBlock;
	if (first >= groupBits)
		return 0;
	uint64_t left = groupBits - first;
	return left < bitsPerBlock ? uint32_t(left) : bitsPerBlock;
}

const char* type_text(const char* type)
{
	return type != nullptr ? type : "(null)";
}

}  // namespace

// #pragma mark - AllocationBlock

AllocationBlock::AllocationBlock(Volume* volume)
	:
	CachedBlock(volume),
	fNumBits(0)
{
}

status_t AllocationBlock::SetTo(const AllocationGroup& group, uint16_t block)
{
	fNumBits = bits_in_bitmap_block(block, bits_per_bitmap_block(fVolume), group.fNumBits);
	return CachedBlock::SetTo(off_t(group.fStart) + block) != nullptr ? B_OK : B_ERROR;
}

bool AllocationBlock::IsUsed(uint16_t bit) const
{
	return IsUsedAt(bit);
}

bool AllocationBlock::IsUsedAt(uint32_t bit) const
{
	if (bit >= fNumBits)
		return true;
	return (Block(bit >> 5) & (1u << (bit & 31))) != 0;
}

// The mask of `count` bits from bit `first` of one word (first + count <= 32).
static uint32_t word_mask(uint32_t first, uint32_t count)
{
	uint32_t bits = count == 32 ? kAllBitsSet : ((1u << count) - 1);
	return bits << first;
}

bool AllocationBlock::CheckRange(uint32_t start, uint32_t numBlocks, const char* what)
{
	if (start >= fNumBits) {
		kel_debugger("kel: assert failed: start < fNumBits\n");
		return false;
	}
	if (start + numBlocks > fNumBits) {
		kel_debugger("kel: assert failed: uint32(start + numBlocks) <= fNumBits\n");
		kel_print("kel: Allocation::%s(): tried to %s too many blocks: %u (numBlocks = %lu)!\n",
			what, what[0] == 'A' ? "allocate" : "free", unsigned(numBlocks),
			static_cast<unsigned long>(fNumBits));
		kel_debugger(what[0] == 'A'
			? "Allocation::Allocate(): tried to allocate too many blocks"
			: "Allocation::Free(): tried to free too many blocks");
		return false;
	}
	return true;
}

void AllocationBlock::Allocate(uint32_t start, uint32_t numBlocks)
{
	if (!CheckRange(start, numBlocks, "Allocate"))
		return;

	uint32_t bit = start;
	uint32_t left = numBlocks;
	bool alreadySet = false;
	while (left > 0) {
		uint32_t first = bit & 31;
		uint32_t count = 32 - first < left ? 32 - first : left;
		uint32_t mask = word_mask(first, count);
		uint32_t& word = Block(int32_t(bit >> 5));
		if ((word & mask) != 0)
			alreadySet = true;
		word |= mask;
		bit += count;
		left -= count;
	}

	if (alreadySet) {
		kel_print("kel: AllocationBlock::Allocate(): some blocks are already allocated, "
			"start = %u, numBlocks = %u\n", unsigned(start), unsigned(numBlocks));
		kel_debugger("blocks already set!");
	}
}

void AllocationBlock::Free(uint32_t start, uint32_t numBlocks)
{
	if (!CheckRange(start, numBlocks, "Free"))
		return;

	uint32_t bit = start;
	uint32_t left = numBlocks;
	while (left > 0) {
		uint32_t first = bit & 31;
		uint32_t count = 32 - first < left ? 32 - first : left;
		Block(int32_t(bit >> 5)) &= ~word_mask(first, count);
		bit += count;
		left -= count;
	}
}

// #pragma mark - AllocationGroup

AllocationGroup::AllocationGroup()
	:
	fNumBits(0),
	fStart(0),
	fFirstFree(-1),
	fLargest(-1),
	fLargestFirst(-1),
	fFreeBits(0),
	fVolume(nullptr)
{
}

void AllocationGroup::ResetStatistics()
{
	fFirstFree = -1;
	fLargest = -1;
	fLargestFirst = -1;
	fFreeBits = 0;
}

void AllocationGroup::AddFreeRange(int32_t start, int32_t blocks)
{
	if (fFirstFree == -1)
		fFirstFree = start;
	if (blocks > fLargest) {
		fLargest = blocks;
		fLargestFirst = start;
	}
	fFreeBits += blocks;
}

// Sets (allocate true) or clears the bits of [start, start + numBlocks),
// bitmap block by bitmap block, logging each block through the transaction.
status_t AllocationGroup::ChangeBits(Transaction* transaction, uint32_t start,
	uint32_t numBlocks, bool allocate)
{
	const char* operation = allocate ? "Allocate" : "Free";
	int32_t readPlace = allocate ? 238 : 290;
	uint32_t bitsPerBlock = bits_per_bitmap_block(fVolume);
	uint32_t block = start / bitsPerBlock;
	uint32_t bit = start % bitsPerBlock;

	AllocationBlock cached(fVolume);
	while (numBlocks > 0) {
		if (cached.SetTo(*this, uint16_t(block)) != B_OK)
			return report_error(operation, readPlace, B_IO_ERROR);

		uint32_t count = cached.NumBlockBits() - bit;
		if (count > numBlocks)
			count = numBlocks;
		if (allocate)
			cached.Allocate(bit, count);
		else
			cached.Free(bit, count);

		// A transaction the log cannot hold answers B_DEVICE_FULL here.
		status_t status = cached.WriteBack(transaction);
		if (status != B_OK)
			return status;

		numBlocks -= count;
		block++;
		bit = 0;
	}
	return B_OK;
}

status_t AllocationGroup::Allocate(Transaction* transaction, uint32_t start, uint32_t numBlocks)
{
	if (start > fNumBits || numBlocks > fNumBits - start)
		return B_ERROR;

	status_t status = ChangeBits(transaction, start, numBlocks, true);
	if (status != B_OK)
		return status;

	// All bits below fFirstFree are in use; an allocation at the hint moves it.
	if (int64_t(start) == fFirstFree)
		fFirstFree = int32_t(start + numBlocks);
	fFreeBits -= int32_t(numBlocks);
	return B_OK;
}

status_t AllocationGroup::Free(Transaction* transaction, uint32_t start, uint32_t numBlocks)
{
	if (start > fNumBits || numBlocks > fNumBits - start)
		return B_ERROR;

	status_t status = ChangeBits(transaction, start, numBlocks, false);
	if (status != B_OK)
		return status;

	if (int64_t(start) < fFirstFree)
		fFirstFree = int32_t(start);
	fFreeBits += int32_t(numBlocks);
	return B_OK;
}

// #pragma mark - BlockAllocator

BlockAllocator::BlockAllocator(Volume* volume)
	:
	fVolume(volume),
	fLock("kel allocator"),
	fGroups(nullptr),
	fNumGroups(0),
	fBlocksPerGroup(0),
	fCheckBitmap(nullptr),
	fCheckCookie(nullptr),
	fPending(nullptr),
	fPendingCount(0),
	fPendingCapacity(0),
	fPendingBlocks(0),
	fUncommittedBlocks(0),
	fCommitWanted(false),
	fChangesMade(nullptr),
	fChangeCount(0),
	fChangeCapacity(0),
	fCountThread(-1),
	fCountStatus(B_NO_INIT),
	fCheckLock("kel checker"),
	fChanges(0),
	fCheckThread(-1)
{
}

BlockAllocator::~BlockAllocator()
{
	WaitForCounting();
	delete[] fGroups;
	free(fCheckBitmap);
	free(fPending);
	free(fChangesMade);
}

status_t BlockAllocator::Initialize()
{
	if (fLock.InitCheck() != B_OK)
		return B_ERROR;

	// The geometry (bitmap and log inside group 0, one bitmap per group
	// covering exactly the group) was accepted with the super block.
	const disk_super_block& superBlock = fVolume->SuperBlock();
	fNumGroups = superBlock.num_ags;
	fBlocksPerGroup = uint32_t(superBlock.blocks_per_ag);

	fGroups = new(std::nothrow) AllocationGroup[fNumGroups];
	if (fGroups == nullptr)
		return B_NO_MEMORY;

	// The group sizes are known before the count, so that the reserved area
	// can be checked (and the volume's runs validated) meanwhile.
	uint32_t bitsPerGroup = fBlocksPerGroup * bits_per_bitmap_block(fVolume);
	for (int32_t group = 0; group < fNumGroups; group++) {
		AllocationGroup& entry = fGroups[group];
		entry.fVolume = fVolume;
		entry.fStart = int32_t(1 + int64_t(group) * fBlocksPerGroup);
		if (group == fNumGroups - 1)
			entry.fNumBits = uint32_t(superBlock.num_blocks - off_t(group) * bitsPerGroup);
		else
			entry.fNumBits = bitsPerGroup;
	}

	// Repairing takes a transaction, which must be started before the
	// allocator lock is taken (the journal lock is the outer one); so it is
	// done now, before the counting thread takes the allocator lock.
	status_t status = RepairReservedArea();
	if (status != B_OK)
		return status;

	// The lock is taken here and handed to the counting, which releases it
	// when it is done: nothing can be allocated before the count is complete.
	status = fLock.Lock();
	if (status != B_OK)
		return status;

	thread_id thread = kel_spawn_thread(&BlockAllocator::CountThread, "kel block allocator",
		B_LOW_PRIORITY, this);
	if (thread < B_OK) {
		status = CountGroupsLocked();
		fLock.Unlock();
		return status;
	}

	fCountThread = thread;
	status = resume_thread(thread);
	if (status != B_OK) {
		// A thread that never ran must not be waited for; count inline.
		fCountThread = -1;
		status = CountGroupsLocked();
		fLock.Unlock();
	}
	return status;
}

void BlockAllocator::WaitForCounting()
{
	if (fCountThread < 0)
		return;
	status_t result;
	wait_for_thread(fCountThread, &result);
	fCountThread = -1;
}

int32_t BlockAllocator::CountThread(void* data)
{
	BlockAllocator* allocator = static_cast<BlockAllocator*>(data);
	// The count keeps its status in fCountStatus, which the allocator's users ask.
	ignore_status(allocator->CountGroupsLocked());
	allocator->fLock.Unlock();
	return 0;
}

// Adds every maximal range of clear bits of one group's bitmap (in `bitmap`,
// the group's bitmap blocks read in one piece) to its statistics.
static void count_free_ranges(AllocationGroup& group, const uint32_t* bitmap)
{
	uint32_t bits = group.fNumBits;
	int32_t rangeStart = -1;
	uint32_t bit = 0;
	while (bit < bits) {
		uint32_t word = bitmap[bit >> 5];
		if ((bit & 31) == 0 && bit + 32 <= bits && (word == 0 || word == kAllBitsSet)) {
			if (word == 0) {
				if (rangeStart < 0)
					rangeStart = int32_t(bit);
			} else if (rangeStart >= 0) {
				group.AddFreeRange(rangeStart, int32_t(bit) - rangeStart);
				rangeStart = -1;
			}
			bit += 32;
			continue;
		}

		bool used = (word & (1u << (bit & 31))) != 0;
		if (!used && rangeStart < 0) {
			rangeStart = int32_t(bit);
		} else if (used && rangeStart >= 0) {
			group.AddFreeRange(rangeStart, int32_t(bit) - rangeStart);
			rangeStart = -1;
		}
		bit++;
	}
	if (rangeStart >= 0)
		group.AddFreeRange(rangeStart, int32_t(bits) - rangeStart);
}

status_t BlockAllocator::CountGroupsLocked()
{
	disk_super_block& superBlock = fVolume->SuperBlock();
	uint32_t blockSize = fVolume->BlockSize();
	size_t bufferSize = size_t(fBlocksPerGroup) * blockSize;

	uint32_t* buffer = static_cast<uint32_t*>(malloc(bufferSize));
	if (buffer == nullptr) {
		fCountStatus = report_error("initialize", 361, B_NO_MEMORY);
		NotCountedLocked(0);
		return fCountStatus;
	}

	off_t freeBlocks = 0;
	for (int32_t group = 0; group < fNumGroups; group++) {
		AllocationGroup& entry = fGroups[group];
		status_t status = cached_read(fVolume->Device(), entry.fStart, buffer,
			fBlocksPerGroup, int(blockSize));
		if (status != B_OK) {
			free(buffer);
			fCountStatus = status < B_OK ? status : B_IO_ERROR;
			NotCountedLocked(group);
			return fCountStatus;
		}
		entry.ResetStatistics();
		count_free_ranges(entry, buffer);
		freeBlocks += entry.fFreeBits;
	}
	free(buffer);

	off_t usedBlocks = superBlock.num_blocks - freeBlocks;
	if (usedBlocks != superBlock.used_blocks) {
		kel_print("kel: volume reports %" PRId64 " used blocks, correct is %" PRId64 "\n",
			int64_t(superBlock.used_blocks), int64_t(usedBlocks));
		superBlock.used_blocks = usedBlocks;
	}
	fCountStatus = B_OK;
	return B_OK;
}

// A count that could not be finished must not correct used_blocks from the
// part it saw; the volume keeps the stored value and is no longer written.
// The groups from `group` on stay without free blocks, so nothing is ever
// allocated from statistics that were not counted.
void BlockAllocator::NotCountedLocked(int32_t group)
{
	for (; group < fNumGroups; group++)
		fGroups[group].ResetStatistics();

	kel_print("kel: could not count the free blocks; keeping %" PRId64
		" used blocks, volume is read-only!\n", int64_t(fVolume->SuperBlock().used_blocks));
	fVolume->SetReadOnly();
}

// Bits [start, start + count) of group 0 that are clear, one range at a time:
// answers the next clear range at or after *position within the limit.
static status_t next_clear_range(AllocationGroup& group, Volume* volume, uint32_t limit,
	uint32_t* position, uint32_t* rangeStart, uint32_t* rangeLength)
{
	uint32_t bitsPerBlock = bits_per_bitmap_block(volume);
	AllocationBlock cached(volume);
	int64_t loaded = -1;
	*rangeLength = 0;
	for (uint32_t bit = *position; bit < limit; bit++) {
		uint32_t block = bit / bitsPerBlock;
		if (int64_t(block) != loaded) {
			if (cached.SetTo(group, uint16_t(block)) != B_OK)
				return B_IO_ERROR;
			loaded = block;
		}
		bool used = cached.IsUsedAt(bit % bitsPerBlock);
		if (!used) {
			if (*rangeLength == 0)
				*rangeStart = bit;
			(*rangeLength)++;
		} else if (*rangeLength > 0) {
			*position = bit;
			return B_OK;
		}
	}
	*position = limit;
	return B_OK;
}

status_t BlockAllocator::RepairReservedArea()
{
	uint32_t reserved = uint32_t(fVolume->ReservedBlocks());
	AllocationGroup& group = fGroups[0];

	bool complete = false;
	status_t status;
	{
		Locker locker(fLock);
		status = IsRangeUsedLocked(group, 0, reserved, &complete);
	}
	// A bitmap that cannot be read is left to the count, which then makes
	// the volume read-only; guessing a repair from it would be wrong.
	if (status != B_OK || complete)
		return B_OK;

	if (fVolume->IsReadOnly()) {
		// Nothing may be written; the count will show the area as free, but a
		// read-only volume allocates nothing.
		kel_print("kel: space for block bitmap or log area is not reserved "
			"(read-only, not repaired)!\n");
		return B_OK;
	}

	Transaction transaction(fVolume, off_t(0));
	status = transaction.IsStarted() ? B_OK : B_ERROR;
	if (status == B_OK) {
		Locker locker(fLock);
		uint32_t position = 0;
		while (status == B_OK && position < reserved) {
			uint32_t start = 0;
			uint32_t length = 0;
			status = next_clear_range(group, fVolume, reserved, &position, &start, &length);
			if (status == B_OK && length > 0)
				status = group.Allocate(&transaction, start, length);
		}
	}

	if (status != B_OK) {
		kel_print("kel: could not allocate reserved space for block bitmap/log!\n");
		fVolume->Panic();
		return B_OK;
	}

	kel_print("kel: space for block bitmap or log area was not reserved!\n");
	return transaction.Done();
}

// *used tells whether every bit of [start, start + count) is set.
status_t BlockAllocator::IsRangeUsedLocked(AllocationGroup& group, uint32_t start,
	uint32_t count, bool* used)
{
	uint32_t bitsPerBlock = bits_per_bitmap_block(fVolume);
	AllocationBlock cached(fVolume);
	int64_t loaded = -1;
	*used = false;
	for (uint32_t bit = start; bit < start + count; bit++) {
		uint32_t block = bit / bitsPerBlock;
		if (int64_t(block) != loaded) {
			if (cached.SetTo(group, uint16_t(block)) != B_OK)
				return B_IO_ERROR;
			loaded = block;
		}
		if (!cached.IsUsedAt(bit % bitsPerBlock))
			return B_OK;
	}
	*used = true;
	return B_OK;
}

// #pragma mark - allocation

status_t BlockAllocator::AllocateBlocks(Transaction* transaction, int32_t group,
	uint16_t start, uint16_t maximum, uint16_t minimum, block_run& run)
{
	if (maximum == 0)
		return B_BAD_VALUE;
	if (minimum == 0)
		minimum = 1;
	if (minimum > maximum)
		minimum = maximum;

	Locker locker(fLock);
	if (fNumGroups <= 0)
		return B_NO_INIT;

	uint16_t numBlocks = maximum;
	if (group < 0)
		group = 0;
	uint32_t first = start;
	for (int32_t attempt = 0; attempt < fNumGroups * 2; attempt++, group++, first = 0) {
		group = group % fNumGroups;
		AllocationGroup& entry = fGroups[group];

		if (first >= entry.fNumBits || entry.IsFull())
			continue;

		bool secondPass = attempt >= fNumGroups;
		if (secondPass) {
			if (maximum == minimum) {
				if (fPendingCount > 0)
					fCommitWanted = true;
				return B_DEVICE_FULL;
			}
			numBlocks = minimum;
		}

		if (entry.fFirstFree > 0 && first < uint32_t(entry.fFirstFree))
			first = uint32_t(entry.fFirstFree);

		uint32_t rangeStart = 0;
		uint32_t rangeLength = 0;
		status_t status = FindRangeLocked(entry, first, maximum, minimum, numBlocks,
			secondPass, &rangeStart, &rangeLength);
		if (status != B_OK)
			return status;
		if (rangeLength == 0)
			continue;

		status = ReserveChangeLocked();
		if (status != B_OK)
			return status;
		status = entry.Allocate(transaction, rangeStart, rangeLength);
		if (status != B_OK)
			return report_error("AllocateBlocks", 503, status);

		run.allocation_group = group;
		run.start = uint16_t(rangeStart);
		run.length = uint16_t(rangeLength);
		fChangesMade[fChangeCount++] = change{run, true};
		fVolume->SuperBlock().used_blocks += rangeLength;
		NoteChangeLocked(run, true);
		return B_OK;
	}
	if (fPendingCount > 0)
		fCommitWanted = true;
	return B_DEVICE_FULL;
}

// Scans one group from bit `first` for a free range: in the first pass one of
// exactly `maximum` blocks, in the second the first one of at least `minimum`
// (taken with its length, up to `maximum`).  Ranges continue across bitmap
// blocks.  Answers a length of 0 when the group has no such range.
status_t BlockAllocator::FindRangeLocked(AllocationGroup& group, uint32_t first,
	uint16_t maximum, uint16_t minimum, uint16_t numBlocks, bool secondPass,
	uint32_t* foundStart, uint32_t* foundLength)
{
	uint32_t bitsPerBlock = bits_per_bitmap_block(fVolume);
	int32_t groupIndex = int32_t(&group - fGroups);
	uint32_t range = 0;
	uint32_t rangeStart = 0;
	*foundLength = 0;

	AllocationBlock cached(fVolume);
	uint32_t bit = first % bitsPerBlock;
	for (uint32_t block = first / bitsPerBlock; block < fBlocksPerGroup; block++, bit = 0) {
		if (bits_in_bitmap_block(block, bitsPerBlock, group.fNumBits) == 0)
			break;
		if (cached.SetTo(group, uint16_t(block)) != B_OK)
			return report_error("AllocateBlocks", 473, B_ERROR);

		uint32_t blockBits = cached.NumBlockBits();
		bool done = false;
		while (bit < blockBits) {
			// Whole words first: a used word ends a range, a free one extends
			// it as long as that cannot overshoot the maximum.
			if ((bit & 31) == 0 && bit + 32 <= blockBits) {
				uint32_t word = cached.Block(int32_t(bit >> 5));
				if (word == kAllBitsSet && range == 0) {
					bit += 32;
					continue;
				}
				if (word == 0 && range + 32 < maximum
					&& !IsPendingLocked(groupIndex, block * bitsPerBlock + bit, 32)) {
					if (range == 0)
						rangeStart = block * bitsPerBlock + bit;
					range += 32;
					bit += 32;
					continue;
				}
			}

			bool used = cached.IsUsedAt(bit)
				|| IsPendingLocked(groupIndex, block * bitsPerBlock + bit, 1);
			if (!used) {
				if (range == 0)
					rangeStart = block * bitsPerBlock + bit;
				if (++range >= maximum) {
					done = true;
					break;
				}
			} else if (secondPass && range >= minimum) {
				done = true;
				break;
			} else {
				range = 0;
			}
			bit++;
		}

		if (range >= numBlocks) {
			*foundStart = rangeStart;
			*foundLength = range < maximum ? range : maximum;
			return B_OK;
		}
		if (done)
			break;
	}
	return B_OK;
}

status_t BlockAllocator::AllocateForInode(Transaction* transaction, const block_run* parent,
	int32_t mode, block_run& run)
{
	// Directories spread out; files and other nodes stay with their parent.
	int32_t group = parent != nullptr ? int32_t(uint16_t(parent->allocation_group)) : 0;
	if ((mode & (S_INDEX_DIRECTORY | S_ATTRIBUTE_DIRECTORY)) == 0
		&& (mode & S_IFMT_MASK) == S_DIRECTORY)
		group += 8;

	return AllocateBlocks(transaction, group, 0, 1, 1, run);
}

status_t BlockAllocator::Allocate(Transaction* transaction, const placement& where,
	off_t numBlocks, block_run& run, uint16_t minimum)
{
	if (numBlocks <= 0)
		return B_ERROR;
	if (fNumGroups <= 0)
		return B_NO_INIT;

	if (numBlocks > off_t(fGroups[0].fNumBits))
		numBlocks = fGroups[0].fNumBits;
	uint16_t maximum = numBlocks > 65535 ? 65535 : uint16_t(numBlocks);

	int32_t group = where.inode.allocation_group;
	uint16_t start = 0;
	bool container = kel_is_container_mode(where.mode);
	bool symlink = (where.mode & S_IFMT_MASK) == S_SYMLINK;

	if (where.size > 0) {
		if (!where.uses_indirect && where.last_direct.length != 0) {
			// Grow the stream contiguously behind its last run.
			group = where.last_direct.allocation_group;
			uint32_t end = uint32_t(where.last_direct.start) + where.last_direct.length;
			start = end > 65535 ? 0 : uint16_t(end);
			if (end > 65535)
				group++;
		}
	} else if (container || symlink) {
		start = where.inode.start;
	} else {
		group++;
	}

	return AllocateBlocks(transaction, group, start, maximum, minimum, run);
}

// #pragma mark - freeing and checking

bool BlockAllocator::LiesInGroup(block_run run) const
{
	return run.allocation_group >= 0 && run.allocation_group < fNumGroups && run.length > 0
		&& uint32_t(run.start) + run.length <= fGroups[run.allocation_group].fNumBits;
}

bool BlockAllocator::IsReservedRun(block_run run) const
{
	return run.allocation_group == 0 && off_t(run.start) < fVolume->ReservedBlocks();
}

status_t BlockAllocator::Free(Transaction* transaction, block_run run)
{
	Locker locker(fLock);

	if (!LiesInGroup(run)) {
		kel_print("kel: tried to free an invalid block_run (%ld, %u, %u)\n",
			long(run.allocation_group), unsigned(run.start), unsigned(run.length));
		kel_debugger("tried to free invalid block_run");
		return B_BAD_VALUE;
	}
	if (IsReservedRun(run)) {
		kel_print("kel: tried to free a reserved block_run (%ld, %u, %u)\n",
			long(run.allocation_group), unsigned(run.start), unsigned(run.length));
		kel_debugger("tried to free reserved block");
		return B_BAD_VALUE;
	}

	status_t status = CheckBlockRun(run);
	if (status != B_OK)
		return status == B_IO_ERROR ? B_IO_ERROR : B_ERROR;

	// Room in the pending list comes first: a run freed but not listed there
	// could be handed out before its free is durable.
	status = ReservePendingLocked();
	if (status == B_OK)
		status = ReserveChangeLocked();
	if (status != B_OK)
		return status;

	status = fGroups[run.allocation_group].Free(transaction, run.start, run.length);
	if (status != B_OK)
		return report_error("Free", 633, status);

	AddPendingLocked(run);
	fChangesMade[fChangeCount++] = change{run, false};
	fVolume->SuperBlock().used_blocks -= run.length;
	NoteChangeLocked(run, false);
	return B_OK;
}

// #pragma mark - frees waiting for the log

status_t BlockAllocator::ReservePendingLocked()
{
	if (fPendingCount < fPendingCapacity)
		return B_OK;
	int32_t capacity = fPendingCapacity > 0 ? fPendingCapacity * 2 : 64;
	void* grown = realloc(fPending, size_t(capacity) * sizeof(pending_run));
	if (grown == nullptr)
		return B_NO_MEMORY;
	fPending = static_cast<pending_run*>(grown);
	fPendingCapacity = capacity;
	return B_OK;
}

static bool pending_before(int32_t group, uint32_t start, int32_t otherGroup,
	uint32_t otherStart)
{
	return group < otherGroup || (group == otherGroup && start < otherStart);
}

// Runs in the list never overlap: a block in it is not handed out, so it
// cannot be freed again before the list is emptied.
void BlockAllocator::AddPendingLocked(block_run run)
{
	int32_t group = run.allocation_group;
	int32_t index = fPendingCount;
	while (index > 0
		&& pending_before(group, run.start, fPending[index - 1].group, fPending[index - 1].start))
		index--;
	memmove(&fPending[index + 1], &fPending[index],
		size_t(fPendingCount - index) * sizeof(pending_run));
	fPending[index] = pending_run{group, run.start, run.length, false};
	fPendingCount++;
	fPendingBlocks += run.length;
	fUncommittedBlocks += run.length;
}

// Whether a pending run overlaps [start, start + length) of `group`.
bool BlockAllocator::IsPendingLocked(int32_t group, uint32_t start, uint32_t length) const
{
	if (fPendingCount == 0)
		return false;
	// The first run that begins at or after the end of the range; only the
	// one before it can overlap the range.
	uint32_t end = start + length;
	int32_t low = 0;
	int32_t high = fPendingCount;
	while (low < high) {
		int32_t middle = (low + high) / 2;
		if (pending_before(fPending[middle].group, fPending[middle].start, group, end))
			low = middle + 1;
		else
			high = middle;
	}
	if (low == 0)
		return false;
	const pending_run& before = fPending[low - 1];
	return before.group == group && before.start + before.length > start;
}

void BlockAllocator::RemovePendingLocked(block_run run)
{
	for (int32_t i = 0; i < fPendingCount; i++) {
		const pending_run& pending = fPending[i];
		if (pending.committed || pending.group != run.allocation_group
			|| pending.start != run.start || pending.length != run.length)
			continue;
		memmove(&fPending[i], &fPending[i + 1], size_t(fPendingCount - i - 1)
			* sizeof(pending_run));
		fPendingCount--;
		fPendingBlocks -= run.length;
		fUncommittedBlocks -= run.length;
		return;
	}
}

// #pragma mark - undoing a transaction

status_t BlockAllocator::ReserveChangeLocked()
{
	if (fChangeCount < fChangeCapacity)
		return B_OK;
	int32_t capacity = fChangeCapacity > 0 ? fChangeCapacity * 2 : 32;
	void* grown = realloc(fChangesMade, size_t(capacity) * sizeof(change));
	if (grown == nullptr)
		return B_NO_MEMORY;
	fChangesMade = static_cast<change*>(grown);
	fChangeCapacity = capacity;
	return B_OK;
}

// The bitmap bits are back already; the statistics follow them.  The first
// free hint may only move down (every bit below it must be in use).
void BlockAllocator::UndoChangeLocked(const change& undone)
{
	block_run run = undone.run;
	AllocationGroup& group = fGroups[run.allocation_group];
	if (undone.allocated) {
		group.fFreeBits += run.length;
		if (group.fFirstFree < 0 || int32_t(run.start) < group.fFirstFree)
			group.fFirstFree = run.start;
		fVolume->SuperBlock().used_blocks -= run.length;
	} else {
		group.fFreeBits -= run.length;
		RemovePendingLocked(run);
		fVolume->SuperBlock().used_blocks += run.length;
	}
	NoteChangeLocked(run, !undone.allocated);
}

void BlockAllocator::TransactionEnded(bool success)
{
	Locker locker(fLock);
	if (!success) {
		for (int32_t i = fChangeCount; i-- > 0;)
			UndoChangeLocked(fChangesMade[i]);
	}
	fChangeCount = 0;
}

bool BlockAllocator::CommitPendingFrees()
{
	Locker locker(fLock);
	if (fUncommittedBlocks == 0)
		return false;
	for (int32_t i = 0; i < fPendingCount; i++)
		fPending[i].committed = true;
	fUncommittedBlocks = 0;
	return true;
}

void BlockAllocator::ReleaseCommittedFrees()
{
	Locker locker(fLock);
	int32_t kept = 0;
	for (int32_t i = 0; i < fPendingCount; i++) {
		if (fPending[i].committed)
			fPendingBlocks -= fPending[i].length;
		else
			fPending[kept++] = fPending[i];
	}
	fPendingCount = kept;
	fCommitWanted = false;
}

off_t BlockAllocator::PendingFreeBlocks()
{
	Locker locker(fLock);
	return fPendingBlocks;
}

bool BlockAllocator::WantsCommit()
{
	Locker locker(fLock);
	if (fPendingBlocks == 0)
		return false;
	if (fCommitWanted)
		return true;
	// Short of space: what is free apart from the pending runs is less than
	// them, or less than a thirty-second of the volume.
	off_t available = fVolume->FreeBlocks() - fPendingBlocks;
	return available < fPendingBlocks || available < fVolume->NumBlocks() / 32;
}

status_t BlockAllocator::CheckBlockRun(block_run run, const char* type,
	check_control* control)
{
	// The checker's variant also builds its bitmap (BlockAllocatorCheck.cpp).
	if (control != nullptr)
		return CheckBlockRunLocked(run, type, control);

	if (fNumGroups <= 0 || !LiesInGroup(run)) {
		kel_print("kel: %s: block_run(%ld, %u, %u) is invalid!\n", type_text(type),
			long(run.allocation_group), unsigned(run.start), unsigned(run.length));
		return B_ERROR;
	}

	AllocationGroup& group = fGroups[run.allocation_group];
	uint32_t bitsPerBlock = bits_per_bitmap_block(fVolume);
	uint32_t block = run.start / bitsPerBlock;
	uint32_t bit = run.start % bitsPerBlock;
	uint32_t left = run.length;

	AllocationBlock cached(fVolume);
	while (left > 0) {
		if (cached.SetTo(group, uint16_t(block)) != B_OK)
			return report_error("CheckBlockRun", 975, B_IO_ERROR);
		if (bit >= cached.NumBlockBits())
			return report_error("CheckBlockRun", 979, B_ERROR);

		for (; bit < cached.NumBlockBits() && left > 0; bit++, left--) {
			if (!cached.IsUsedAt(bit)) {
				kel_print("kel: %s: block_run(%ld, %u, %u) is only partially allocated!\n",
					type_text(type), long(run.allocation_group), unsigned(run.start),
					unsigned(run.length));
				return B_ERROR;
			}
		}
		block++;
		bit = 0;
	}
	return B_OK;
}

status_t BlockAllocator::IsRunAllocated(block_run run)
{
	Locker locker(fLock);
	return CheckBlockRun(run);
}

status_t BlockAllocator::GetGroupInfo(int32_t group, AllocationGroup& info)
{
	Locker locker(fLock);
	if (group < 0 || group >= fNumGroups)
		return B_BAD_VALUE;
	info = fGroups[group];
	return B_OK;
}
