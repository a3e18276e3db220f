// The metadata journal: pending entry, commit into the circular log, the
// cache's write-back callback and replay at mount.  The contract and the
// commit order are in Journal.h.
#include "core/Journal.h"

#include "core/ReplayOverlay.h"

#include "cache/cache.h"
#include "core/Report.h"
#include "core/port.h"
#include "platform/posio.h"
#include "platform/thread.h"

#include <cstdlib>
#include <cstring>

namespace {

// How long a round of making room in the log waits for home writes that
// another thread has in progress.
constexpr bigtime_t kRoomWait = 2000;

uint32_t block_size_of(JournalVolume* volume)
{
	return volume != nullptr ? volume->SuperBlock().block_size : 0;
}

uint32_t block_shift_of(JournalVolume* volume)
{
	return volume != nullptr ? volume->SuperBlock().block_shift : 0;
}

uint32_t log_size_of(JournalVolume* volume)
{
	return volume != nullptr ? volume->SuperBlock().log_blocks.length : 0;
}

uint32_t max_transaction_size(uint32_t logSize)
{
	uint32_t size = logSize / 4 - 5;
	if (size > logSize / 2)
		size = logSize / 2 - 5;
	return size;
}

// Log blocks that the block list of `count` values occupies.
int32_t list_blocks(int64_t count, uint32_t blockSize)
{
	return static_cast<int32_t>(divide_roundup((count + 1) * 8, blockSize));
}

}  // namespace

// #pragma mark - Journal

Journal::Journal(JournalVolume* volume, bool ownsVolume)
	:
	fVolume(volume),
	fOwnsVolume(ownsVolume),
	fReady(false),
	fBlockSize(block_size_of(volume)),
	fBlockShift(block_shift_of(volume)),
	fLock("kel journal"),
	fOwner(nullptr),
	fOwnerToken(nullptr),
	fOwningThread(-1),
	fArray(static_cast<int32_t>(block_size_of(volume))),
	fLogSize(log_size_of(volume)),
	fMaxTransactionSize(max_transaction_size(log_size_of(volume))),
	fTransactionsInEntry(0),
	fHasChangedBlocks(false),
	fNextSequence(0),
	fFreesSequence(0),
	fFreesWaiting(false),
	fImages(nullptr),
	fImageCount(0),
	fImageCapacity(0),
	fFirstEntry(nullptr),
	fLastEntry(nullptr),
	fCurrent(nullptr),
	fUsed(0)
{
}

Journal::~Journal()
{
	if (fReady) {
		// The volume's unmount flushed and heard of any failure; this only repeats that with
		// nothing left to write.
		ignore_status(FlushLogAndBlocks());
		ReleasePendingBlocks();
	}
	FreeImages();
	free(fImages);

	// Entries still listed have blocks whose home write never succeeded; the
	// cache no longer reports them once the volume dropped the device.
	while (fFirstEntry != nullptr) {
		log_entry* entry = fFirstEntry;
		UnlinkEntryLocked(entry);
		delete entry;
	}

	if (fOwnsVolume)
		delete fVolume;
}

status_t Journal::InitCheck()
{
	if (fVolume == nullptr)
		return B_NO_MEMORY;
	status_t status = fLock.InitCheck();
	if (status != B_OK)
		return status;
	status = CheckLogArea();
	if (status != B_OK)
		return status;

	const disk_super_block& superBlock = fVolume->SuperBlock();
	if (superBlock.log_start == superBlock.log_end) {
		if (superBlock.log_start < 0 || superBlock.log_start >= fLogSize)
			return B_BAD_VALUE;
	} else {
		if (superBlock.flags != SUPER_BLOCK_DIRTY) {
			kel_print("kel: log_start and log_end differ, but disk is marked clean - trying "
				"to replay log...\n");
		}
		status = ReplayLog();
		if (status != B_OK)
			return status;
	}
	fReady = true;
	return B_OK;
}

// The log area must lie inside the volume, behind the super block, and hold at
// least one block; positions are taken modulo its length.
status_t Journal::CheckLogArea() const
{
	const disk_super_block& superBlock = fVolume->SuperBlock();
	if (fLogSize == 0 || fBlockSize < 2 * sizeof(int64_t))
		return B_BAD_VALUE;
	off_t first = LogOffset();
	if (first < 1 || first + fLogSize > superBlock.num_blocks)
		return B_BAD_VALUE;
	return B_OK;
}

off_t Journal::LogOffset() const
{
	const disk_super_block& superBlock = fVolume->SuperBlock();
	return (off_t(superBlock.log_blocks.allocation_group) << superBlock.ag_shift)
		| off_t(superBlock.log_blocks.start);
}

Volume* Journal::GetVolume() const
{
	return fVolume != nullptr ? fVolume->GetVolume() : nullptr;
}

// #pragma mark - transactions

status_t Journal::Lock(Transaction* owner)
{
	if (!fReady)
		return B_NO_INIT;
	return LockFor(owner, owner);
}

status_t Journal::Unlock(Transaction* owner, bool success)
{
	return UnlockFor(owner, success);
}

status_t Journal::LockFor(const void* token, Transaction* owner)
{
	thread_id thread = find_thread(nullptr);
	if (fOwningThread.load(std::memory_order_relaxed) == thread && fOwnerToken == token)
		return B_OK;

	status_t status = fLock.Lock();
	if (status != B_OK)
		return status;

	fOwnerToken = token;
	fOwner = owner;
	fOwningThread.store(thread, std::memory_order_relaxed);

	// Finished transactions wait in the pending entry until someone needs
	// them durable; a volume short of space needs the blocks they free, and
	// the log given back, so that it may have them.
	if (fVolume->WantsCommit()) {
		status = fTransactionsInEntry != 0 ? WriteLogEntry() : B_OK;
		if (status == B_OK && fFreesWaiting) {
			// Without the room the frees stay where they are; the
			// transaction may still find space elsewhere.
			ignore_status(EmptyLog());
		}
		if (status != B_OK) {
			// The earlier changes could not be committed: this transaction
			// must not build on them as if they were.
			fOwnerToken = nullptr;
			fOwner = nullptr;
			fOwningThread.store(-1, std::memory_order_relaxed);
			fLock.Unlock();
			return status;
		}
	}
	return B_OK;
}

status_t Journal::UnlockFor(const void* token, bool success)
{
	if (fOwningThread.load(std::memory_order_relaxed) != find_thread(nullptr)
		|| fOwnerToken != token)
		return B_OK;

	// A log entry that cannot be written also turns the volume read-only
	// (Panic), which every later change sees.
	status_t status = TransactionDone(success);

	fOwnerToken = nullptr;
	fOwner = nullptr;
	fOwningThread.store(-1, std::memory_order_relaxed);
	fLock.Unlock();
	return status;
}

// A failed transaction is undone; what remains of the pending entry is the
// work of the transactions that finished before it.
status_t Journal::TransactionDone(bool success)
{
	if (success)
		KeepTransaction();
	else
		UndoTransaction();
	fVolume->TransactionEnded(success);
	fHasChangedBlocks = false;
	if (fArray.CountItems() == 0)
		return B_OK;

	if (TransactionSize() >= fMaxTransactionSize)
		return WriteLogEntry();
	if (success)
		fTransactionsInEntry++;
	return B_OK;
}

// #pragma mark - block images

int32_t Journal::FindImage(off_t block) const
{
	int32_t low = 0;
	int32_t high = fImageCount;
	while (low < high) {
		int32_t middle = (low + high) / 2;
		if (fImages[middle].block < block)
			low = middle + 1;
		else
			high = middle;
	}
	return low < fImageCount && fImages[low].block == block ? low : -1;
}

// Adds the image of a block that the running transaction brings into the
// pending entry: what the block goes home with so far.
status_t Journal::AddImage(off_t block)
{
	if (fImageCount == fImageCapacity) {
		int32_t capacity = fImageCapacity > 0 ? fImageCapacity * 2 : 32;
		void* grown = realloc(fImages, size_t(capacity) * sizeof(block_image));
		if (grown == nullptr)
			return B_NO_MEMORY;
		fImages = static_cast<block_image*>(grown);
		fImageCapacity = capacity;
	}
	uint8_t* data = static_cast<uint8_t*>(malloc(fBlockSize));
	if (data == nullptr)
		return B_NO_MEMORY;
	status_t status = read_home_contents(fVolume->Device(), block, data, int(fBlockSize));
	if (status != B_OK) {
		free(data);
		return status;
	}

	int32_t index = 0;
	while (index < fImageCount && fImages[index].block < block)
		index++;
	memmove(&fImages[index + 1], &fImages[index],
		size_t(fImageCount - index) * sizeof(block_image));
	fImages[index] = block_image{block, data, true, true};
	fImageCount++;
	return B_OK;
}

void Journal::RemoveImageAt(int32_t index)
{
	free(fImages[index].data);
	memmove(&fImages[index], &fImages[index + 1],
		size_t(fImageCount - index - 1) * sizeof(block_image));
	fImageCount--;
}

void Journal::FreeImages()
{
	for (int32_t i = 0; i < fImageCount; i++)
		free(fImages[i].data);
	fImageCount = 0;
}

// Copies the cached contents of `block` to `to`.
status_t Journal::CopyBlock(off_t block, uint8_t* to)
{
	int device = fVolume->Device();
	uint8_t* data = static_cast<uint8_t*>(get_block(device, block, int(fBlockSize)));
	if (data == nullptr)
		return B_IO_ERROR;
	memcpy(to, data, fBlockSize);
	return release_block(device, block);
}

status_t Journal::RestoreBlock(block_image& image)
{
	int device = fVolume->Device();
	uint8_t* data = static_cast<uint8_t*>(get_block(device, image.block, int(fBlockSize)));
	if (data == nullptr)
		return B_IO_ERROR;
	fVolume->KeepMemoryState(image.block, data, image.data);
	memcpy(data, image.data, fBlockSize);
	return release_block(device, image.block);
}

// The blocks the finished transaction logged are part of the entry now: their
// images follow.
void Journal::KeepTransaction()
{
	for (int32_t i = 0; i < fImageCount; i++) {
		block_image& image = fImages[i];
		if (image.changed && CopyBlock(image.block, image.data) != B_OK) {
			// The block is locked in the cache, so this cannot fail; if it
			// did, a later undo would put back older contents.
			kel_print("kel: could not keep the image of block %lld\n", (long long)image.block);
		}
		image.added = false;
		image.changed = false;
	}
}

// Puts back the contents of every block the failed transaction logged as the
// last finished transaction left them; blocks only the failed transaction had
// logged leave the entry and lose the journal's lock (their contents are
// those that go home anyway).
void Journal::UndoTransaction()
{
	int device = fVolume->Device();
	for (int32_t i = fImageCount; i-- > 0;) {
		block_image& image = fImages[i];
		if (!image.changed)
			continue;
		image.changed = false;
		if (RestoreBlock(image) != B_OK) {
			kel_print("kel: could not undo the change of block %lld\n", (long long)image.block);
			fVolume->Panic();
			continue;
		}
		if (!image.added)
			continue;
		// The image is dropped: the block leaves the array and its lock is given back.
		ignore_status(fArray.Remove(image.block));
		ignore_status(release_block(device, image.block));
		RemoveImageAt(i);
	}
}

uint32_t Journal::TransactionSize() const
{
	// An emptied array keeps its memory, but an empty entry needs no list.
	if (fArray.CountItems() == 0)
		return 0;
	return static_cast<uint32_t>(fArray.CountItems() + fArray.BlocksUsed());
}

status_t Journal::MakeRoomFor(off_t blocks)
{
	// Once the running transaction has logged blocks, the entry is no longer
	// the earlier transactions' alone.
	if (fHasChangedBlocks || fArray.CountItems() == 0 || blocks <= 0)
		return B_OK;
	const off_t needed = off_t(TransactionSize()) + blocks
		+ off_t(log_list_blocks(blocks, fBlockSize)) + 1;
	if (needed <= off_t(fLogSize))
		return B_OK;
	return WriteLogEntry();
}

bool Journal::CanNeverHold(off_t blocks) const
{
	if (blocks <= 0)
		return false;
	if (blocks >= off_t(fLogSize))
		return true;
	return blocks + off_t(log_list_blocks(blocks, fBlockSize)) > off_t(fLogSize);
}

// Log blocks from `end` up to `start`, going round the log.
static uint32_t blocks_from_end_to_start(int64_t start, int64_t end, uint32_t logSize)
{
	if (start <= end)
		return static_cast<uint32_t>(logSize - end + start);
	return static_cast<uint32_t>(start - end);
}

uint32_t Journal::FreeLogBlocks() const
{
	SimpleLocker locker(fEntriesLock);
	const disk_super_block& superBlock = fVolume->SuperBlock();
	return blocks_from_end_to_start(superBlock.log_start, superBlock.log_end, fLogSize);
}

uint32_t Journal::ReleasedLogBlocks() const
{
	SimpleLocker locker(fEntriesLock);
	return blocks_from_end_to_start(ReleasedStartLocked(), fVolume->SuperBlock().log_end,
		fLogSize);
}

int64_t Journal::ReleasedStartLocked() const
{
	return fFirstEntry != nullptr ? fFirstEntry->start : fVolume->SuperBlock().log_end;
}

uint64_t Journal::ReleasedSequenceLocked() const
{
	return fFirstEntry != nullptr ? fFirstEntry->sequence : fNextSequence;
}

void Journal::LogStartDurable(uint64_t sequence)
{
	if (fFreesWaiting && sequence > fFreesSequence) {
		fFreesWaiting = false;
		fVolume->LogPassedFrees();
	}
}

status_t Journal::LogBlocks(off_t blockNumber, const uint8_t* data, size_t numBlocks)
{
	if (TransactionSize() + numBlocks + 1 > fLogSize) {
		// The change is refused, not the volume full: say which.
		kel_print("kel: a transaction that changes more blocks than the log of %u blocks "
			"holds is refused\n", unsigned(fLogSize));
		return B_DEVICE_FULL;
	}

	// A block that replay would refuse must never be committed.
	off_t logStart = LogOffset();
	for (size_t i = 0; i < numBlocks; i++) {
		off_t block = blockNumber + off_t(i);
		if (block <= 0 || block >= fVolume->SuperBlock().num_blocks
			|| (block >= logStart && block < logStart + fLogSize))
			return B_BAD_VALUE;
	}

	fHasChangedBlocks = true;
	int device = fVolume->Device();
	for (size_t i = 0; i < numBlocks; i++, data += fBlockSize) {
		off_t block = blockNumber + off_t(i);
		status_t status;
		int32_t image = FindImage(block);
		if (image < 0) {
			// The image comes first: without it the change could not be
			// undone.
			status = AddImage(block);
			if (status != B_OK)
				return status;
			status = fArray.Insert(block);
			if (status != B_OK) {
				RemoveImageAt(FindImage(block));
				return status;
			}
			// The extra lock keeps the block from going home before it is
			// in the log.
			status = cached_write_locked(device, block, data, 1, int(fBlockSize));
			if (status != B_OK) {
				// Taking back what was just added: a block missing from the array has nothing to take out.
				ignore_status(fArray.Remove(block));
				RemoveImageAt(FindImage(block));
			}
		} else {
			fImages[image].changed = true;
			status = cached_write(device, block, data, 1, int(fBlockSize));
		}
		if (status != B_OK)
			return status;
	}

	if (FreeLogBlocks() < TransactionSize()) {
		status_t status = force_cache_flush(device, true);
		if (status != B_OK)
			WriteFailed(status);
	}
	return B_OK;
}

// #pragma mark - writing log entries

status_t Journal::WriteLogEntry()
{
	fTransactionsInEntry = 0;
	fHasChangedBlocks = false;
	if (fArray.CountItems() == 0)
		return B_OK;
	// After a panic nothing new is committed; the pending blocks stay locked
	// so that they never reach their home locations.
	if (fVolume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	status_t status = MakeRoom();
	if (status != B_OK) {
		kel_print("kel: no room in the log for the current entry: %s\n", status_text(status));
		fVolume->Panic();
		return B_ERROR;
	}

	// Made before anything is written: without it the blocks could not be
	// handed to the cache after the commit.
	log_entry* entry = new(std::nothrow) log_entry();
	if (entry == nullptr)
		return B_NO_MEMORY;

	// Entries released now have had their home writes done, so the flush
	// below makes them durable and the commit may move log_start past them.
	uint32_t start;
	int64_t released;
	uint64_t releasedSequence;
	{
		SimpleLocker locker(fEntriesLock);
		start = static_cast<uint32_t>(fVolume->SuperBlock().log_end % fLogSize);
		released = ReleasedStartLocked();
		releasedSequence = ReleasedSequenceLocked();
	}

	uint32_t end;
	status = WriteEntryBlocks(start, &end);
	if (status == B_OK)
		status = FlushDrive();
	if (status != B_OK) {
		delete entry;
		return FailEntry(status);
	}

	status = CommitEntry(entry, start, end, released);
	if (status != B_OK) {
		delete entry;
		return FailEntry(status);
	}
	status = FlushDrive();
	if (status != B_OK) {
		UndoCommit(entry);
		delete entry;
		return FailEntry(status);
	}
	fNextSequence++;

	// What older entries freed may go once the log start has passed them;
	// then this entry's frees start to wait.
	LogStartDurable(releasedSequence);
	if (fVolume->EntryCommitted()) {
		fFreesSequence = entry->sequence;
		fFreesWaiting = true;
	}
	HandOver(entry);
	fArray.MakeEmpty();
	FreeImages();

	if (end < start) {
		// The log wrapped: write everything home so that the older part of
		// the log is freed soon.
		status = fVolume->FlushDevice();
		if (status != B_OK)
			WriteFailed(status);
	}
	return B_OK;
}

// Lets older entries complete until the pending entry fits and leaves at least
// one block free, so that a full log never looks like an empty one.  Only
// area whose release is durable counts: an entry written over log blocks that
// the super block on the disk still holds would destroy them for a replay.
// Blocks that another thread is writing home at the moment are busy and
// skipped by our flush; their entries complete when that thread is done, so a
// round that frees nothing waits a little before the next one.
status_t Journal::MakeRoom()
{
	const uint32_t needed = TransactionSize();
	int device = fVolume->Device();
	for (uint32_t i = 0; FreeLogBlocks() <= needed; i++) {
		if (ReleasedLogBlocks() > needed) {
			status_t status = PublishLogStart(nullptr);
			if (status != B_OK)
				return status;
			continue;
		}
		if (i > fLogSize / 2)
			return B_ERROR;
		status_t status = force_cache_flush(device, true);
		if (status != B_OK)
			return status;
		if (ReleasedLogBlocks() <= needed)
			snooze(kRoomWait);
	}
	return B_OK;
}

status_t Journal::ReadLogBlock(uint32_t position, void* data)
{
	off_t offset = (LogOffset() + position) << fBlockShift;
	ssize_t bytesRead = read_pos(fVolume->Device(), offset, data, fBlockSize);
	return bytesRead == ssize_t(fBlockSize) ? B_OK : B_IO_ERROR;
}

namespace {

// Consecutive log blocks gathered for one vectored write.  Blocks taken from
// the cache stay held until the batch is written.
struct log_batch {
	static constexpr int kMaxBlocks = 64;
	struct iovec vectors[kMaxBlocks];
	off_t held[kMaxBlocks];  // the cached block behind each vector, or -1
	int count = 0;
	uint32_t first = 0;      // log position of the first block
};

}  // namespace

// Gives back the cached blocks the batch holds and empties it.
static void release_batch(int device, log_batch* batch)
{
	for (int i = 0; i < batch->count; i++) {
		// Releasing a block this holds; nothing is left to report.
		if (batch->held[i] >= 0)
			ignore_status(release_block(device, batch->held[i]));
	}
	batch->count = 0;
}

// Writes the batch at its log position, then releases it.
static status_t write_batch(int device, off_t logOffset, uint32_t blockShift, size_t blockSize,
	log_batch* batch)
{
	if (batch->count == 0)
		return B_OK;
	const off_t offset = (logOffset + batch->first) << blockShift;
	ssize_t written = writev_pos(device, offset, batch->vectors, size_t(batch->count));
	const ssize_t expected = ssize_t(blockSize) * batch->count;
	release_batch(device, batch);
	if (written < 0)
		return static_cast<status_t>(written);
	return written == expected ? B_OK : B_IO_ERROR;
}

// Writes the block list (the array's memory as it is) and then the contents of
// every listed block to consecutive log positions from `start`, wrapping at
// the end of the log area, as few vectored writes as the wrap and the batch
// size allow.  `end` is the position after the last one.
status_t Journal::WriteEntryBlocks(uint32_t start, uint32_t* end)
{
	const sorted_array* array = fArray.Array();
	const uint8_t* list = reinterpret_cast<const uint8_t*>(array);
	const int32_t listBlocks = fArray.BlocksUsed();
	const off_t total = off_t(listBlocks) + array->count;
	const int device = fVolume->Device();
	const off_t logOffset = LogOffset();

	log_batch batch;
	uint32_t position = start;
	for (off_t i = 0; i < total; i++) {
		if (batch.count == log_batch::kMaxBlocks || (batch.count > 0 && position == 0)) {
			status_t status = write_batch(device, logOffset, fBlockShift, fBlockSize, &batch);
			if (status != B_OK)
				return status;
		}
		const void* data;
		off_t held = -1;
		if (i < listBlocks)
			data = list + size_t(i) * fBlockSize;
		else {
			held = array->values[i - listBlocks];
			data = get_block(device, held, int(fBlockSize));
			if (data == nullptr) {
				release_batch(device, &batch);
				return B_IO_ERROR;
			}
		}
		if (batch.count == 0)
			batch.first = position;
		batch.vectors[batch.count].iov_base = const_cast<void*>(data);
		batch.vectors[batch.count].iov_len = fBlockSize;
		batch.held[batch.count] = held;
		batch.count++;
		position = (position + 1) % fLogSize;
	}
	status_t status = write_batch(device, logOffset, fBlockShift, fBlockSize, &batch);
	if (status != B_OK)
		return status;

	*end = position;
	return B_OK;
}

// Lists the entry and writes the super block that makes it part of the log;
// log_start moves to `released` (entries before it are home and durable).
status_t Journal::CommitEntry(log_entry* entry, uint32_t start, uint32_t end, int64_t released)
{
	SimpleLocker locker(fEntriesLock);

	entry->start = static_cast<uint16_t>(start);
	entry->length = static_cast<uint16_t>(TransactionSize());
	entry->cached_blocks = static_cast<uint32_t>(fArray.CountItems());
	entry->journal = this;
	entry->failed = false;
	entry->sequence = fNextSequence;

	entry->prev = fLastEntry;
	entry->next = nullptr;
	if (fLastEntry != nullptr)
		fLastEntry->next = entry;
	else
		fFirstEntry = entry;
	fLastEntry = entry;
	fCurrent = entry;
	fUsed += entry->length;

	disk_super_block& superBlock = fVolume->SuperBlock();
	entry->previous_log_start = superBlock.log_start;
	superBlock.flags = SUPER_BLOCK_DIRTY;
	superBlock.log_start = released;
	superBlock.log_end = end;
	fVolume->SetLogPositions(int32_t(released), int32_t(end));

	status_t status = fVolume->WriteSuperBlock();
	if (status != B_OK)
		UndoCommitLocked(entry);
	return status;
}

// Takes a listed entry back out of the log, as if it had not been written.
// Its blocks are still locked in the cache; only a super block that may have
// reached the disk refers to it, and the next super block write overwrites
// that.
void Journal::UndoCommit(log_entry* entry)
{
	SimpleLocker locker(fEntriesLock);
	UndoCommitLocked(entry);
}

void Journal::UndoCommitLocked(log_entry* entry)
{
	disk_super_block& superBlock = fVolume->SuperBlock();
	superBlock.log_start = entry->previous_log_start;
	superBlock.log_end = entry->start;
	if (superBlock.log_start == superBlock.log_end && fFirstEntry == entry)
		superBlock.flags = SUPER_BLOCK_CLEAN;
	fVolume->SetLogPositions(int32_t(superBlock.log_start), int32_t(superBlock.log_end));
	UnlinkEntryLocked(entry);
}

status_t Journal::FailEntry(status_t status)
{
	kel_print("kel: writing log entry failed: %s\n", status_text(status));
	fVolume->Panic();
	return status;
}

// The committed blocks go to the cache, which unlocks them and reports each
// one once it is home.
void Journal::HandOver(log_entry* entry)
{
	sorted_array* array = fArray.Array();
	int device = fVolume->Device();
	status_t status = set_blocks_info(device, array->values, int(array->count), &blockNotify,
		entry);
	if (status == B_OK)
		return;

	// An older snapshot of one of the blocks could not be written home; the
	// cache handed nothing over.  The entry is committed, so its blocks may
	// go home as ordinary dirty blocks, but it is never reported complete and
	// stays in the log for the next mount to replay.
	WriteFailed(status);
	// Releasing a block this holds; nothing is left to report.
	for (off_t i = 0; i < array->count; i++)
		ignore_status(release_block(device, array->values[i]));
}

status_t Journal::FlushDrive()
{
	return device_control(fVolume->Device(), B_FLUSH_DRIVE_CACHE, nullptr, 0);
}

// A home write failed: its entry keeps its place in the log, and the volume
// is no longer trusted for writing.
void Journal::WriteFailed(status_t status)
{
	kel_print("kel: writing blocks home failed: %s\n", status_text(status));
	fVolume->Panic();
}

// #pragma mark - completion

void Journal::blockNotify(off_t /*blockNumber*/, size_t numBlocks, void* arg)
{
	log_entry* entry = static_cast<log_entry*>(arg);
	Journal* journal = entry->journal;
	SimpleLocker locker(journal->fEntriesLock);

	KEL_ASSERT(entry->cached_blocks >= numBlocks);
	entry->cached_blocks -= static_cast<uint32_t>(numBlocks);
	if (entry->cached_blocks > 0)
		return;

	// The log start moves past the entry with the next super block the
	// journal writes anyway (a commit, a sync), or when the log needs the
	// room: a flush and a super block write of their own for every entry
	// that completes would cost more than the entry itself.  An entry that
	// completes while an older one is pending is skipped over once the older
	// one completes.
	journal->UnlinkEntryLocked(entry);
	delete entry;
}

void Journal::UnlinkEntryLocked(log_entry* entry)
{
	if (entry->prev != nullptr)
		entry->prev->next = entry->next;
	else
		fFirstEntry = entry->next;
	if (entry->next != nullptr)
		entry->next->prev = entry->prev;
	else
		fLastEntry = entry->prev;
	entry->next = entry->prev = nullptr;
	fUsed -= entry->length;
	if (fCurrent == entry)
		fCurrent = nullptr;
}

// Moves the super block's log_start to the oldest entry still pending (or to
// log_end, marking the volume clean): the home writes that allow it are made
// durable first, and the super block after it, so that the area it frees may
// be written over.  `published` (may be null) tells whether anything moved.
status_t Journal::PublishLogStart(bool* published)
{
	if (published != nullptr)
		*published = false;
	int64_t start;
	uint64_t sequence;
	bool moved;
	{
		SimpleLocker locker(fEntriesLock);
		start = ReleasedStartLocked();
		sequence = ReleasedSequenceLocked();
		moved = start != fVolume->SuperBlock().log_start;
	}
	if (!moved) {
		// Nothing to write: the super block on the disk says as much.
		LogStartDurable(sequence);
		return B_OK;
	}

	status_t status = FlushDrive();
	if (status != B_OK) {
		WriteFailed(status);
		return status;
	}
	{
		SimpleLocker locker(fEntriesLock);
		disk_super_block& superBlock = fVolume->SuperBlock();
		superBlock.log_start = start;
		if (superBlock.log_start == superBlock.log_end)
			superBlock.flags = SUPER_BLOCK_CLEAN;
		fVolume->SetLogPositions(int32_t(superBlock.log_start), int32_t(superBlock.log_end));
		status = fVolume->WriteSuperBlock();
	}
	if (status == B_OK)
		status = FlushDrive();
	if (status != B_OK) {
		kel_print("kel: writing super block failed: %s\n", status_text(status));
		fVolume->Panic();
		return status;
	}
	LogStartDurable(sequence);
	if (published != nullptr)
		*published = true;
	return B_OK;
}

// Writes the blocks of every entry home and moves log_start to log_end,
// durably.  Only the snapshots the entries handed to the cache are written,
// no other dirty data.  Blocks that another thread is writing home are
// waited for a little; B_BUSY when the entries still do not complete.
status_t Journal::EmptyLog()
{
	int device = fVolume->Device();
	for (uint32_t i = 0;; i++) {
		{
			SimpleLocker locker(fEntriesLock);
			if (fFirstEntry == nullptr)
				break;
		}
		if (i > fLogSize / 2 + 1)
			return B_BUSY;
		const uint64_t before = BlocksOnTheirWayHome();
		status_t status = force_cache_flush(device, true);
		if (status != B_OK) {
			WriteFailed(status);
			return status;
		}
		if (BlocksOnTheirWayHome() == before)
			snooze(kRoomWait);
	}
	return PublishLogStart(nullptr);
}

uint64_t Journal::BlocksOnTheirWayHome() const
{
	SimpleLocker locker(fEntriesLock);
	uint64_t blocks = 0;
	for (const log_entry* entry = fFirstEntry; entry != nullptr; entry = entry->next)
		blocks += entry->cached_blocks;
	return blocks;
}

status_t Journal::Commit(CommitScope scope)
{
	if (!fReady)
		return B_NO_INIT;
	status_t status = LockFor(this, nullptr);
	if (status != B_OK)
		return status;

	const bool pending = fArray.CountItems() > 0;
	if (scope == CommitScope::kEverything || (scope == CommitScope::kChanges && pending)) {
		// Data written home before the entry that points at it: the entry's
		// first flush covers it.
		status = fVolume->FlushDevice();
		if (status != B_OK)
			WriteFailed(status);
	}
	if (status == B_OK) {
		if (pending)
			status = WriteLogEntry();
		else if (scope != CommitScope::kChanges)
			status = FlushDrive();
	}
	// A sync that wrote something also gives back the log when frees wait
	// for it, so that what was removed before it can be had again.
	if (status == B_OK && scope != CommitScope::kLog && fFreesWaiting
		&& (pending || scope == CommitScope::kEverything)) {
		status_t emptied = EmptyLog();
		if (emptied != B_BUSY)
			status = emptied;
	}

	status_t unlocked = UnlockFor(this, status == B_OK);
	return status != B_OK ? status : unlocked;
}

status_t Journal::FlushLogAndBlocks()
{
	if (!fReady)
		return B_NO_INIT;
	status_t status = LockFor(this, nullptr);
	if (status != B_OK)
		return status;

	// Everything goes home before the pending entry is written, so that the
	// entry's flush makes it durable; then the entry's own blocks, and the
	// log is given back.
	status = fVolume->FlushDevice();
	if (status != B_OK)
		WriteFailed(status);
	if (status == B_OK && fArray.CountItems() > 0) {
		status = WriteLogEntry();
		if (status != B_OK)
			kel_print("kel: writing current log entry failed: %s\n", status_text(status));
		if (status == B_OK) {
			status = fVolume->FlushDevice();
			if (status != B_OK)
				WriteFailed(status);
		}
	}
	bool published = false;
	if (status == B_OK)
		status = PublishLogStart(&published);
	if (status == B_OK && !published)
		status = FlushDrive();

	status_t unlocked = UnlockFor(this, status == B_OK);
	return status != B_OK ? status : unlocked;
}

// Blocks of an entry that could not be committed stay locked in the cache so
// that they never go home.  At the end of the journal their locks are dropped;
// the volume, read-only by then, drops them unwritten.
void Journal::ReleasePendingBlocks()
{
	if (fArray.CountItems() == 0)
		return;
	if (!fVolume->IsReadOnly())
		fVolume->Panic();
	sorted_array* array = fArray.Array();
	// Releasing a block this holds; nothing is left to report.
	for (off_t i = 0; i < array->count; i++)
		ignore_status(release_block(fVolume->Device(), array->values[i]));
	fArray.MakeEmpty();
	FreeImages();
}

// #pragma mark - replay

// Reads the block list of the entry at `start` directly from the device.  On
// B_OK `list` (to be freed) holds `listBlocks` blocks: the count, then the
// home block numbers.
status_t Journal::ReadBlockList(int32_t start, uint8_t** list, int64_t* count,
	int32_t* listBlocks)
{
	uint8_t* first = static_cast<uint8_t*>(malloc(fBlockSize));
	if (first == nullptr)
		return B_NO_MEMORY;
	status_t status = ReadLogBlock(uint32_t(start), first);
	if (status != B_OK) {
		free(first);
		return status;
	}

	int64_t n;
	memcpy(&n, first, sizeof(n));
	if (n <= 0 || n >= int64_t(fLogSize)) {
		free(first);
		return B_ERROR;
	}

	int32_t blocks = list_blocks(n, fBlockSize);
	uint8_t* whole = static_cast<uint8_t*>(realloc(first, size_t(blocks) * fBlockSize));
	if (whole == nullptr) {
		free(first);
		return B_NO_MEMORY;
	}
	for (int32_t i = 1; i < blocks; i++) {
		status = ReadLogBlock((uint32_t(start) + uint32_t(i)) % fLogSize,
			whole + size_t(i) * fBlockSize);
		if (status != B_OK) {
			free(whole);
			return status;
		}
	}

	*list = whole;
	*count = n;
	*listBlocks = blocks;
	return B_OK;
}

// Checks the entry at `start` before anything of the log is written home: a
// count that fits the log, home blocks in ascending order that lie inside the
// volume but not on block 0 or in the log, and an end at or before log_end.
status_t Journal::CheckLogEntry(int32_t start, int32_t* next)
{
	uint8_t* list;
	int64_t count;
	int32_t listBlocks;
	status_t status = ReadBlockList(start, &list, &count, &listBlocks);
	if (status != B_OK)
		return status;

	const disk_super_block& superBlock = fVolume->SuperBlock();
	int64_t length = listBlocks + count;
	int64_t available = (superBlock.log_end - start + fLogSize) % fLogSize;
	if (length > available)
		status = B_ERROR;

	const int64_t* values = reinterpret_cast<const int64_t*>(list) + 1;
	off_t logStart = LogOffset();
	for (int64_t i = 0; i < count && status == B_OK; i++) {
		int64_t block = values[i];
		if (block <= 0 || block >= superBlock.num_blocks
			|| (block >= logStart && block < logStart + fLogSize)
			|| (i > 0 && block <= values[i - 1]))
			status = B_ERROR;
	}
	free(list);
	if (status != B_OK)
		return status;

	*next = static_cast<int32_t>((start + length) % fLogSize);
	return B_OK;
}

status_t Journal::ReplayLogEntry(int32_t* start)
{
	kel_print("kel: ReplayLogEntry(start = %ld)\n", long(*start));

	uint8_t* list;
	int64_t count;
	int32_t listBlocks;
	status_t status = ReadBlockList(*start, &list, &count, &listBlocks);
	if (status != B_OK)
		return status;
	const int64_t* values = reinterpret_cast<const int64_t*>(list) + 1;
	kel_print("kel: Log entry has %ld entries (%lld)\n", long(count), (long long)values[0]);

	uint8_t* data = static_cast<uint8_t*>(malloc(fBlockSize));
	if (data == nullptr) {
		free(list);
		return B_NO_MEMORY;
	}

	uint32_t position = (uint32_t(*start) + uint32_t(listBlocks)) % fLogSize;
	int device = fVolume->Device();
	for (int64_t i = 0; i < count && status == B_OK; i++) {
		kel_print("kel: replay block %lld in log at %lld!\n", (long long)values[i],
			(long long)position);
		if (ReadLogBlock(position, data) != B_OK) {
			status = report_error("ReplayLogEntry", 106, B_IO_ERROR);
			break;
		}
		ssize_t written = write_pos(device, off_t(values[i]) << fBlockShift, data, fBlockSize);
		if (written != ssize_t(fBlockSize))
			status = report_error("ReplayLogEntry", 111, B_IO_ERROR);
		position = (position + 1) % fLogSize;
	}

	free(data);
	free(list);
	if (status == B_OK)
		*start += listBlocks + static_cast<int32_t>(count);
	return status;
}

// Replays every entry from log_start to log_end.  All entries are checked
// before the first block is written, so a damaged log leaves the volume as it
// was.  The log is read directly from the device, not through the cache, so
// no cached copy of a home block can predate the replay.
status_t Journal::ReplayLog()
{
	kel_print("kel: Replay log, disk was not correctly unmounted...\n");

	disk_super_block& superBlock = fVolume->SuperBlock();
	int64_t logStart = superBlock.log_start;
	int64_t logEnd = superBlock.log_end;
	if (logStart < 0 || logStart >= fLogSize || logEnd < 0 || logEnd >= fLogSize) {
		kel_print("kel: replaying log entry from %ld failed: %s\n", long(logStart),
			status_text(B_BAD_VALUE));
		return B_ERROR;
	}

	for (int32_t start = int32_t(logStart); start != logEnd;) {
		int32_t next;
		status_t status = CheckLogEntry(start, &next);
		if (status != B_OK) {
			kel_print("kel: replaying log entry from %ld failed: %s\n", long(start),
				status_text(status));
			return B_ERROR;
		}
		start = next;
	}

	// A volume that may not be written is replayed in memory, or keeps its
	// log for a writable mount when it cannot be.
	if (fVolume->IsReadOnly()) {
		ReplayOverlay* overlay = fVolume->Overlay();
		return overlay != nullptr ? ReplayLogInMemory(overlay) : B_READ_ONLY_DEVICE;
	}

	for (int32_t start = int32_t(logStart); start != logEnd;) {
		int32_t entryStart = start;
		status_t status = ReplayLogEntry(&start);
		if (status != B_OK) {
			kel_print("kel: replaying log entry from %ld failed: %s\n", long(entryStart),
				status_text(status));
			return B_ERROR;
		}
		start %= int32_t(fLogSize);
	}

	// The home blocks must be durable before the log that holds them is
	// given up.
	status_t status = FlushDrive();
	if (status != B_OK)
		return status;

	kel_print("kel: replaying worked fine!\n");
	{
		SimpleLocker locker(fEntriesLock);
		MarkLogReplayed();
		status = fVolume->WriteSuperBlock();
	}
	if (status != B_OK)
		return status;
	return FlushDrive();
}

// The log is applied: the super block in memory says so (the caller writes
// it, or not).  Called with fEntriesLock held.
void Journal::MarkLogReplayed()
{
	disk_super_block& superBlock = fVolume->SuperBlock();
	superBlock.log_start = superBlock.log_end;
	superBlock.flags = SUPER_BLOCK_CLEAN;
	fVolume->SetLogPositions(int32_t(superBlock.log_start), int32_t(superBlock.log_end));
}

// The home blocks of every entry from log_start to log_end (already
// checked), into `blocks`, which has room for fLogSize of them: the entries
// together never hold more blocks than the log.
status_t Journal::CollectHomeBlocks(int64_t* blocks, size_t* count)
{
	const disk_super_block& superBlock = fVolume->SuperBlock();
	*count = 0;
	for (int32_t start = int32_t(superBlock.log_start); start != superBlock.log_end;) {
		uint8_t* list;
		int64_t entries;
		int32_t listBlocks;
		status_t status = ReadBlockList(start, &list, &entries, &listBlocks);
		if (status != B_OK)
			return status;
		if (uint64_t(entries) > fLogSize - *count) {
			free(list);
			return B_ERROR;
		}
		memcpy(blocks + *count, reinterpret_cast<const int64_t*>(list) + 1,
			size_t(entries) * sizeof(int64_t));
		*count += size_t(entries);
		free(list);
		start = int32_t((start + listBlocks + entries) % fLogSize);
	}
	return B_OK;
}

// Copies the blocks of the entry at `start` into the overlay, over what an
// older entry left there, and moves `start` behind the entry.
status_t Journal::ReadEntryIntoOverlay(int32_t* start, ReplayOverlay* overlay)
{
	uint8_t* list;
	int64_t count;
	int32_t listBlocks;
	status_t status = ReadBlockList(*start, &list, &count, &listBlocks);
	if (status != B_OK)
		return status;
	const int64_t* values = reinterpret_cast<const int64_t*>(list) + 1;
	uint32_t position = (uint32_t(*start) + uint32_t(listBlocks)) % fLogSize;
	for (int64_t i = 0; i < count && status == B_OK; i++) {
		uint8_t* data = overlay->BlockData(values[i]);
		status = data != nullptr ? ReadLogBlock(position, data) : B_ERROR;
		position = (position + 1) % fLogSize;
	}
	free(list);
	if (status == B_OK)
		*start = int32_t((*start + listBlocks + count) % fLogSize);
	return status;
}

// Replays the (checked) log into `overlay` and serves it over the device:
// the volume reads as after a replay, and nothing is written.  The overlay
// holds each logged block once, with the contents of the last entry that
// logs it.
status_t Journal::ReplayLogInMemory(ReplayOverlay* overlay)
{
	kel_print("kel: the volume is read-only: replaying the log in memory\n");
	int64_t* blocks = static_cast<int64_t*>(malloc(size_t(fLogSize) * sizeof(int64_t)));
	if (blocks == nullptr)
		return B_NO_MEMORY;
	size_t count = 0;
	status_t status = CollectHomeBlocks(blocks, &count);
	if (status == B_OK)
		status = overlay->SetBlocks(fBlockSize, blocks, count);
	free(blocks);

	const disk_super_block& superBlock = fVolume->SuperBlock();
	for (int32_t start = int32_t(superBlock.log_start);
			status == B_OK && start != superBlock.log_end;)
		status = ReadEntryIntoOverlay(&start, overlay);
	if (status == B_OK)
		status = overlay->Install(fVolume->Device());
	if (status != B_OK) {
		kel_print("kel: replaying the log in memory failed: %s\n", status_text(status));
		return status;
	}

	kel_print("kel: %zu blocks of the log are served from memory\n", overlay->CountBlocks());
	SimpleLocker locker(fEntriesLock);
	MarkLogReplayed();
	return B_OK;
}

// #pragma mark - Transaction

Transaction::~Transaction()
{
	// The failed transaction is undone whatever this answers; a failed write
	// of the earlier transactions' entry has turned the volume read-only.
	if (fJournal != nullptr)
		ignore_status(fJournal->Unlock(this, false));
}

status_t Transaction::Start(Journal* journal)
{
	if (fJournal != nullptr)
		return B_OK;
	if (journal == nullptr || journal->Lock(this) != B_OK)
		return B_ERROR;
	fJournal = journal;
	return B_OK;
}

status_t Transaction::Done()
{
	if (fJournal == nullptr)
		return B_OK;
	status_t status = fJournal->Unlock(this, true);
	fJournal = nullptr;
	return status;
}

status_t Transaction::WriteBlocks(off_t blockNumber, const uint8_t* data, size_t numBlocks)
{
	if (fJournal == nullptr)
		return B_NO_INIT;
	return fJournal->LogBlocks(blockNumber, data, numBlocks);
}

Volume* Transaction::GetVolume() const
{
	return fJournal != nullptr ? fJournal->GetVolume() : nullptr;
}
