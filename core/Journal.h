// The metadata journal and its transactions.
//
// Every change of metadata (inodes, B+trees, the bitmap, logged attribute
// data) is made inside a Transaction.  A changed block is registered with the
// journal (LogBlocks), which keeps it dirty and locked in the block cache, so
// that it cannot reach its home location before it is in the log.  The blocks
// of the finished transactions form the pending log entry: they are
// committed, in memory, but not yet durable.  Group commit: the entry is
// written into the circular log area only when someone needs it there:
//   - Commit(): a program's fsync, the volume's sync (a timer of the host),
//   - when it reaches fMaxTransactionSize (the log, and the memory the
//     journal keeps for undoing, need room),
//   - when a transaction starts on a volume that needs the blocks the entry
//     frees,
//   - FlushLogAndBlocks (unmount).
// A crash loses the pending entry whole, never part of it.
//
// Commit order of an entry (WriteLogEntry), each step only after the previous
// one succeeded:
//   1. the block list and the block contents are written to the log,
//   2. the device is flushed (B_FLUSH_DRIVE_CACHE); this also makes durable
//      every home write done before it (a file's data that fsync wrote,
//      blocks of older entries),
//   3. the super block is written with the new log_end and SUPER_BLOCK_DIRTY;
//      log_start moves past the entries whose blocks were all home before
//      step 2,
//   4. the device is flushed again,
//   5. the blocks are handed back to the cache (set_blocks_info), which may
//      now write them home and reports each one through blockNotify.
// Two flushes per entry, however many transactions it holds; the entry goes
// to the log in vectored writes of up to 64 blocks.  A failed log write,
// flush or super block write fails the entry: nothing of it is committed,
// its blocks stay locked in the cache (so they never reach home), and the
// volume panics into read-only mode.
//
// The blocks an entry frees are handed out again only once the log on the
// disk no longer holds that entry (nor any before it): a freed block that an
// entry in the log still holds as metadata must not take file data, which
// goes home outside the log, or a replay would write the old metadata over
// it.  The allocator keeps them until then (see BlockAllocator.h); they are
// released by the first durable super block whose log_start has passed the
// entry.  A volume short of space, and a sync that wrote something, have the
// log given back at once (EmptyLog: every entry's blocks home, flush, super
// block, flush).
//
// A transaction that ends without Done() is undone: the journal keeps an
// image of every block of the pending entry as the last finished transaction
// left it (for a block that the running transaction brings into the entry,
// the contents it goes home with from the last committed entry, read from
// the cache's snapshot or the device), so the running transaction's changes
// can be put back in the cache.  Blocks only the failed transaction had
// logged leave the entry; nothing of the transaction reaches the disk.
//
// When every block of an entry is home, blockNotify only takes it off the
// list: the super block's log_start moves past it with the next commit (step
// 3), or, when the log needs the room, after a flush of its own
// (PublishLogStart: flush, super block, flush).  New entries are written only
// into log area whose release is durable.  The cache reports a block only
// after its home write succeeded, so an entry with a failed home write stays
// in the log (it is replayed at the next mount); a write error seen by the
// journal's own flushes panics the volume.
//
// At mount InitCheck() replays a dirty log: every entry between log_start and
// log_end is checked before anything is written (block count, ascending home
// blocks that lie inside the volume and outside block 0 and the log, an entry
// that ends at or before log_end), then the blocks are copied home with direct
// device I/O, the device is flushed and the super block is marked clean.  On
// a read-only volume the blocks go into the volume's ReplayOverlay instead,
// which serves them over the device, and only the in-memory super block is
// marked clean: the image is not written.
//
// What the journal needs of its volume is the narrow JournalVolume interface
// below.  A Journal made from a Volume adapts it (VolumeJournalAccess); tests
// may drive a Journal through a stand-in of their own.
//
// Locking (outer to inner):
// - fLock ("kel journal") is held by the running transaction from Lock to
//   Unlock; WriteLogEntry, LogBlocks and TransactionDone run under it.  It is
//   not recursive: a thread already in a transaction reuses
//   CurrentTransaction() when CurrentThread() is its own.
// - fEntriesLock guards fEntries, fUsed, fCurrent and the super block's
//   log_start, log_end and flags (and the volume's mirrors of
//   the positions); every super block write of the journal happens under it,
//   so blockNotify and WriteLogEntry never interleave their changes.  It is
//   never held while the journal calls into the block cache: nearly every
//   cache call may run callbacks, which take it.
#pragma once

#include "core/Lock.h"
#include "core/Utility.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

class Journal;
class ReplayOverlay;
class Transaction;
class Volume;

// The volume as the journal uses it.  All calls come from the journal's own
// threads; SuperBlock()'s log fields are only changed under the journal's
// fEntriesLock.
class JournalVolume {
public:
	virtual ~JournalVolume() = default;

	// The Volume behind this interface; null for a stand-in that has none.
	virtual Volume* GetVolume() = 0;
	// The descriptor of the opened device; also its number in the block cache.
	virtual int Device() = 0;
	// The in-memory super block; block size, log area and positions come
	// from it.
	virtual disk_super_block& SuperBlock() = 0;
	// Writes the super block directly to the device (not through the cache).
	KEL_MUST_CHECK virtual status_t WriteSuperBlock() = 0;
	// Writes back every dirty block of the device from the cache; B_OK or the
	// first write error.
	KEL_MUST_CHECK virtual status_t FlushDevice() = 0;
	virtual void Panic() = 0;
	virtual bool IsReadOnly() = 0;
	// Publishes the log positions to the volume's mirrors.
	virtual void SetLogPositions(int32_t start, int32_t end) = 0;
	// A log entry is durable: what its transactions freed waits for the
	// log to pass it.  Answers whether they freed anything.
	virtual bool EntryCommitted() { return false; }
	// The log on the disk holds no entry up to the last one whose
	// EntryCommitted answered true: what they freed may be reused.
	virtual void LogPassedFrees() {}
	// Whether a transaction about to start should have the pending entry
	// committed first, to make the blocks it frees available.
	virtual bool WantsCommit() { return false; }
	// The running transaction ended: kept (success) or undone.  The journal
	// has restored the blocks; the volume takes back its in-memory state.
	virtual void TransactionEnded(bool /*success*/) {}
	// `restored` (the image of `block` an undo puts back) keeps what of
	// `current` lives only in memory.
	virtual void KeepMemoryState(off_t /*block*/, const uint8_t* /*current*/,
		uint8_t* /*restored*/) {}
	// Where a read-only mount replays its log in memory; null when the
	// volume cannot serve such blocks (the log then stays for a writable
	// mount, which replays it).
	virtual ReplayOverlay* Overlay() { return nullptr; }
};

// Adapts a Volume to JournalVolume.  A template only so that this header
// needs no more than a declaration of Volume; it is instantiated where the
// journal is made from a Volume (which includes core/Volume.h).
template<typename VolumeType>
class VolumeJournalAccess final : public JournalVolume {
public:
	explicit VolumeJournalAccess(VolumeType* volume) : fVolume(volume) {}

	Volume* GetVolume() override { return fVolume; }
	int Device() override { return fVolume->Device(); }
	disk_super_block& SuperBlock() override { return fVolume->SuperBlock(); }
	KEL_MUST_CHECK status_t WriteSuperBlock() override { return fVolume->WriteSuperBlock(); }
	KEL_MUST_CHECK status_t FlushDevice() override { return fVolume->FlushDevice(); }
	void Panic() override { fVolume->Panic(); }
	bool IsReadOnly() override { return fVolume->IsReadOnly(); }
	void SetLogPositions(int32_t start, int32_t end) override
	{
		fVolume->LogStart() = start;
		fVolume->LogEnd() = end;
	}
	bool EntryCommitted() override { return fVolume->Allocator().CommitPendingFrees(); }
	void LogPassedFrees() override { fVolume->Allocator().ReleaseCommittedFrees(); }
	bool WantsCommit() override { return fVolume->Allocator().WantsCommit(); }
	void TransactionEnded(bool success) override
	{
		fVolume->Allocator().TransactionEnded(success);
	}
	// The flags of an inode above the stored ones are set and cleared in
	// memory, outside transactions; an undone change of its block keeps them.
	void KeepMemoryState(off_t block, const uint8_t* current, uint8_t* restored) override
	{
		const kel_inode* now = reinterpret_cast<const kel_inode*>(current);
		kel_inode* before = reinterpret_cast<kel_inode*>(restored);
		if (now->magic1 != INODE_MAGIC || fVolume->ToBlock(now->inode_num) != block)
			return;
		before->flags = (before->flags & INODE_PERMANENT_FLAGS)
			| (now->flags & ~INODE_PERMANENT_FLAGS);
	}
	ReplayOverlay* Overlay() override { return &fVolume->Overlay(); }

private:
	VolumeType* fVolume;
};

// One written log entry whose blocks are not all home yet.  Owned by the
// journal's fEntries list; the cache holds a borrowed pointer to it (the
// callback argument) until every block of the entry was reported.
struct log_entry {
	log_entry* next;
	log_entry* prev;
	uint16_t start;           // log position of the entry's block list
	uint16_t length;          // log blocks of the entry: list plus data
	uint32_t cached_blocks;   // blocks whose home write is still pending
	int64_t previous_log_start;  // log_start before the entry's commit
	uint64_t sequence;        // entries are numbered in commit order
	Journal* journal;
	bool failed;              // a home write failed: the entry stays in the log
};

// What Journal::Commit makes durable besides the pending entry.
enum class CommitScope {
	// The pending entry; with none, the device is flushed all the same (a
	// file's fsync has written its data home).
	kLog,
	// The pending entry and, before it, every dirty block of the device;
	// with no entry pending, nothing at all.  Frees waiting for the log get
	// it given back (EmptyLog) after an entry was written.
	kChanges,
	// Every dirty block of the device and the pending entry; the device is
	// flushed even with no entry pending.  Frees waiting for the log get it
	// given back (EmptyLog).
	kEverything,
};

class Journal {
public:
	// Made from a Volume: the journal owns the adapter it makes (if that
	// allocation fails, InitCheck() answers B_NO_MEMORY).
	template<typename VolumeType,
		typename = std::enable_if_t<std::is_same<VolumeType, Volume>::value>>
	explicit Journal(VolumeType* volume)
		:
		Journal(new(std::nothrow) VolumeJournalAccess<VolumeType>(volume), true)
	{
	}

	// Made over a JournalVolume that outlives the journal (not owned).
	explicit Journal(JournalVolume* volume) : Journal(volume, false) {}

	// Writes the pending entry and flushes every block (FlushLogAndBlocks).
	// The cache must hold no block of the journal's entries afterwards that
	// it could still report; the volume drops the device's blocks next.
	~Journal();

	Journal(const Journal&) = delete;
	Journal& operator=(const Journal&) = delete;

	// At mount: B_OK for an empty log; replays a dirty one (ReplayLog).
	// B_NO_MEMORY when the journal could not be set up; B_BAD_VALUE for a
	// log area or log positions that the volume cannot have.
	KEL_MUST_CHECK status_t InitCheck();

	// Transaction start and end.  Lock by the holder again is B_OK at once;
	// Unlock by anyone but the holder is ignored.  A transaction that starts
	// while the volume wants the blocks the pending entry frees first writes
	// the entry.
	KEL_MUST_CHECK status_t Lock(Transaction* owner);
	// Answers what ending the transaction answered: a successful one may
	// write the pending entry, which can fail (the volume is then read-only
	// and the change will not reach the disk).
	KEL_MUST_CHECK status_t Unlock(Transaction* owner, bool success);

	// Registers `numBlocks` changed blocks from `data` at `blockNumber` of the
	// running transaction: copied into the cache, dirty and locked there.
	// B_DEVICE_FULL when the pending entry would not fit the log.
	KEL_MUST_CHECK status_t LogBlocks(off_t blockNumber, const uint8_t* data, size_t numBlocks);

	// Writes the pending entry (see the commit order above).  B_OK with
	// nothing pending.  Called with fLock held.
	KEL_MUST_CHECK status_t WriteLogEntry();

	// Makes the finished transactions durable: waits for the running
	// transaction, writes what `scope` asks (see CommitScope) and the
	// pending entry, two device flushes for an entry.  Answers the first
	// failure.
	KEL_MUST_CHECK status_t Commit(CommitScope scope);

	// Writes every dirty block of the device and the pending entry, then the
	// entry's blocks home, and gives the log back (empty, the super block
	// clean) durably.  Answers the first failure.
	KEL_MUST_CHECK status_t FlushLogAndBlocks();

	// The cache's write-back callback (cache_write_callback): `numBlocks`
	// blocks of the log_entry `arg` are home.  Runs on whichever thread
	// wrote them, without the cache lock; takes only fEntriesLock.
	static void blockNotify(off_t blockNumber, size_t numBlocks, void* arg);

	thread_id CurrentThread() const { return fOwningThread.load(std::memory_order_relaxed); }
	Transaction* CurrentTransaction() const { return fOwner; }
	Volume* GetVolume() const;
	JournalVolume* Access() const { return fVolume; }

	// Log blocks that the pending entry needs: its block list plus data.
	uint32_t TransactionSize() const;
	// Log blocks that new entries may use: not held by written entries as
	// far as the super block on the disk knows.
	uint32_t FreeLogBlocks() const;
	// Log blocks not held by entries whose blocks are still on their way
	// home (some of them may wait for PublishLogStart).
	uint32_t ReleasedLogBlocks() const;

	// Called by the running transaction before it logs anything, when it is
	// about to change at least `blocks` blocks: if the pending entry of the
	// transactions before it leaves no room for them, the entry is written
	// first, so that a change the log can hold does not fail for what came
	// before it.  B_OK when there is nothing to do.
	KEL_MUST_CHECK status_t MakeRoomFor(off_t blocks);

	// Whether a transaction that changes at least `blocks` blocks can never
	// be logged: not even an empty log holds them with their block list.
	// Lets an operation be refused before it changes anything.
	bool CanNeverHold(off_t blocks) const;

	uint32_t LogSize() const { return fLogSize; }
	uint32_t MaxTransactionSize() const { return fMaxTransactionSize; }

private:
	friend class Transaction;

	Journal(JournalVolume* volume, bool ownsVolume);

	// `token` identifies the holder: a Transaction, or the journal itself in
	// FlushLogAndBlocks.
	KEL_MUST_CHECK status_t LockFor(const void* token, Transaction* owner);
	KEL_MUST_CHECK status_t UnlockFor(const void* token, bool success);

	KEL_MUST_CHECK status_t TransactionDone(bool success);
	KEL_MUST_CHECK status_t ReplayLog();
	KEL_MUST_CHECK status_t ReplayLogEntry(int32_t* start);
	KEL_MUST_CHECK status_t ReplayLogInMemory(ReplayOverlay* overlay);
	KEL_MUST_CHECK status_t CollectHomeBlocks(int64_t* blocks, size_t* count);
	KEL_MUST_CHECK status_t ReadEntryIntoOverlay(int32_t* start, ReplayOverlay* overlay);
	void MarkLogReplayed();
	KEL_MUST_CHECK status_t CheckLogEntry(int32_t start, int32_t* next);
	KEL_MUST_CHECK status_t CheckLogArea() const;

	KEL_MUST_CHECK status_t MakeRoom();
	KEL_MUST_CHECK status_t WriteEntryBlocks(uint32_t start, uint32_t* end);
	KEL_MUST_CHECK status_t ReadLogBlock(uint32_t position, void* data);
	KEL_MUST_CHECK status_t ReadBlockList(int32_t start, uint8_t** list, int64_t* count, int32_t* listBlocks);
	KEL_MUST_CHECK status_t CommitEntry(log_entry* entry, uint32_t start, uint32_t end,
		int64_t released);
	void UndoCommit(log_entry* entry);
	void UndoCommitLocked(log_entry* entry);
	KEL_MUST_CHECK status_t FailEntry(status_t status);
	void HandOver(log_entry* entry);
	KEL_MUST_CHECK status_t FlushDrive();
	void WriteFailed(status_t status);
	KEL_MUST_CHECK status_t PublishLogStart(bool* published);
	KEL_MUST_CHECK status_t EmptyLog();
	// Blocks of written entries whose home write is still pending.
	uint64_t BlocksOnTheirWayHome() const;
	// Where log_start may move: the oldest entry not yet home, else log_end.
	int64_t ReleasedStartLocked() const;
	// The number of the oldest entry not yet home, else of the next entry.
	uint64_t ReleasedSequenceLocked() const;
	// A super block whose log_start stands before the entry numbered
	// `sequence` (or at log_end) is durable.
	void LogStartDurable(uint64_t sequence);
	void UnlinkEntryLocked(log_entry* entry);
	void ReleasePendingBlocks();
	off_t LogOffset() const;

	// Images of the blocks of the pending entry, for undoing a failed
	// transaction.
	struct block_image {
		off_t block;
		uint8_t* data;
		bool added;    // the running transaction brought it into the entry
		bool changed;  // the running transaction logged it
	};
	int32_t FindImage(off_t block) const;
	KEL_MUST_CHECK status_t AddImage(off_t block);
	void RemoveImageAt(int32_t index);
	void FreeImages();
	KEL_MUST_CHECK status_t CopyBlock(off_t block, uint8_t* to);
	KEL_MUST_CHECK status_t RestoreBlock(block_image& image);
	void KeepTransaction();
	void UndoTransaction();

	JournalVolume* fVolume;
	bool fOwnsVolume;
	// Set once InitCheck succeeded: only a journal whose log was accepted
	// writes anything (a failed mount must leave the log as it found it).
	bool fReady;
	uint32_t fBlockSize;
	uint32_t fBlockShift;

	// Guarded by fLock (the running transaction).
	Semaphore fLock;
	Transaction* fOwner;
	const void* fOwnerToken;
	// Written under fLock, read by any thread to recognise its own hold.
	std::atomic<thread_id> fOwningThread;
	BlockArray fArray;
	uint32_t fLogSize;
	uint32_t fMaxTransactionSize;
	int32_t fTransactionsInEntry;
	bool fHasChangedBlocks;
	// The number of the next entry, and of the newest entry whose frees wait
	// for the log to pass it (when fFreesWaiting).
	uint64_t fNextSequence;
	uint64_t fFreesSequence;
	bool fFreesWaiting;
	// One per block of fArray, sorted by block: its contents as the last
	// finished transaction left them (for a block the running transaction
	// added, as they go home from the last committed entry).  A block of
	// memory per block of the pending entry, which the log bounds.
	block_image* fImages;
	int32_t fImageCount;
	int32_t fImageCapacity;

	// Guarded by fEntriesLock.
	mutable SimpleLock fEntriesLock;
	log_entry* fFirstEntry;   // oldest written entry not yet home
	log_entry* fLastEntry;
	log_entry* fCurrent;      // the entry written last, null once it is home
	uint32_t fUsed;
};

// A scoped hold on the journal: everything changed between Start and Done
// (or the destructor) is one transaction.  Ending without Done() counts as a
// failure: every block the transaction logged gets back its contents from
// before it (in the cache; nothing of it reaches the disk), and the
// allocator takes back its allocations and frees.
class Transaction {
public:
	Transaction() : fJournal(nullptr) {}

	template<typename VolumeType,
		typename = std::enable_if_t<std::is_same<VolumeType, Volume>::value>>
	Transaction(VolumeType* volume, off_t refBlock) : fJournal(nullptr)
	{
		// Callers ask IsStarted(): a failed start holds nothing.
		ignore_status(Start(volume, refBlock));
	}

	template<typename VolumeType,
		typename = std::enable_if_t<std::is_same<VolumeType, Volume>::value>>
	Transaction(VolumeType* volume, block_run refRun) : fJournal(nullptr)
	{
		ignore_status(Start(volume, volume->ToBlock(refRun)));
	}

	explicit Transaction(Journal* journal) : fJournal(nullptr) { ignore_status(Start(journal)); }

	~Transaction();

	Transaction(const Transaction&) = delete;
	Transaction& operator=(const Transaction&) = delete;

	// B_OK if already started; otherwise takes the volume's journal.  On
	// failure nothing is held and B_ERROR is answered.
	template<typename VolumeType,
		typename = std::enable_if_t<std::is_same<VolumeType, Volume>::value>>
	KEL_MUST_CHECK status_t Start(VolumeType* volume, off_t refBlock)
	{
		if (fJournal != nullptr)
			return B_OK;
		return Start(volume->GetJournal(refBlock));
	}

	KEL_MUST_CHECK status_t Start(Journal* journal);

	// Ends the transaction successfully.  B_OK, or the failure of the log
	// write it caused: the change is then kept in memory only (the volume
	// turned read-only), and the caller must not report it as done.
	KEL_MUST_CHECK status_t Done();

	bool IsStarted() const { return fJournal != nullptr; }

	// B_NO_INIT unless started; else the journal's LogBlocks.
	KEL_MUST_CHECK status_t WriteBlocks(off_t blockNumber, const uint8_t* data, size_t numBlocks = 1);

	// The journal's volume; null if not started.
	Volume* GetVolume() const;
	Journal* GetJournal() const { return fJournal; }

private:
	Journal* fJournal;
};
