// The block allocator: owner of the free-space bitmap.
//
// The bitmap of allocation group g lives in `blocks_per_ag` blocks starting at
// block 1 + g * blocks_per_ag; bit i of the group is bit i & 31 of 32-bit word
// i >> 5 of the bitmap block holding it, set for a block in use.  Every change
// of a bitmap block goes through the caller's Transaction (the block is logged
// like all other metadata), and used_blocks of the super block follows every
// allocation and free.
//
// Locking: fLock ("kel allocator") serialises every allocation, free, check
// and the counting at mount; it is not recursive, so code running under it
// uses the group and block level (AllocationGroup, AllocationBlock) directly.
// Lock order: the journal lock (a running Transaction) is always taken before
// fLock, never after it.
//
// Frees wait for the log: a run freed by a transaction is cleared in the
// bitmap at once (the bitmap block is logged with the transaction), but it is
// not handed out again before the log entry that frees it is on the disk.
// Data blocks go home outside the log; a new owner's data written into them
// before the free is durable would show up in the old node after a crash.
// Such runs are kept in a pending list, sorted by group and start, and
// skipped by every search until the journal releases them.  That takes two
// steps: the entry that frees them is durable (CommitPendingFrees), and then
// the log on the disk holds no entry up to it any more
// (ReleaseCommittedFrees): a block that an entry still in the log holds as
// metadata would be written over with that metadata by a replay, after file
// data (which goes home outside the log) had been put there.  used_blocks
// and the free count include them: they are as good as free, and a
// transaction that starts on a volume short of space has the journal commit
// and give back the log first (WantsCommit) so that they are.
//
// A transaction that is undone takes its allocations and frees back: the
// journal restores the bitmap blocks, TransactionEnded the statistics.
//
// Counting: Initialize() counts the free ranges of every group in a thread
// named "kel block allocator".  The thread holds fLock from before Initialize
// returns until the count ends, so nothing is allocated on incomplete
// statistics.  WaitForCounting() joins it; the volume calls it before the
// cache or the journal go away (failed mount, unmount), and the destructor
// calls it too.
#pragma once

#include "core/CachedBlock.h"
#include "core/Lock.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstdint>

class Inode;
class Transaction;
class Volume;
struct check_control;
struct check_cookie;
struct shared_run;
struct pending_directory;

class AllocationGroup;

// One bitmap block of a group, held in the cache.
class AllocationBlock : public CachedBlock {
public:
	explicit AllocationBlock(Volume* volume);

	// Gets bitmap block `block` (0-based within the group) of `group`.
	// B_ERROR if it cannot be read.
	KEL_MUST_CHECK status_t SetTo(const AllocationGroup& group, uint16_t block);

	// A position at or beyond NumBlockBits() reads as used.
	bool IsUsed(uint16_t bit) const;
	bool IsUsedAt(uint32_t bit) const;

	// Set / clear `numBlocks` bits from `start`, which must lie within
	// NumBlockBits() (else the debugger hook is called and nothing changes).
	// Allocating bits that are already set is reported, and they stay set.
	void Allocate(uint32_t start, uint32_t numBlocks);
	void Free(uint32_t start, uint32_t numBlocks);

	// The bits of this bitmap block that belong to the group.
	uint32_t NumBlockBits() const { return fNumBits; }
	uint32_t& Block(int32_t index) { return reinterpret_cast<uint32_t*>(fBlock)[index]; }
	uint32_t Block(int32_t index) const { return reinterpret_cast<const uint32_t*>(fBlock)[index]; }

private:
	bool CheckRange(uint32_t start, uint32_t numBlocks, const char* what);

	uint32_t fNumBits;
};

// The in-memory summary of one allocation group.  Changed only under the
// allocator lock.
class AllocationGroup {
public:
	AllocationGroup();

	void AddFreeRange(int32_t start, int32_t blocks);
	bool IsFull() const { return fFreeBits == 0; }
	void ResetStatistics();

	// Mark / clear `numBlocks` bits from `start` (group-relative), bitmap
	// block by bitmap block, each logged through `transaction`.  B_ERROR for
	// a range outside the group, B_IO_ERROR for bitmap trouble; the
	// statistics change only on success.
	KEL_MUST_CHECK status_t Allocate(Transaction* transaction, uint32_t start, uint32_t numBlocks);
	KEL_MUST_CHECK status_t Free(Transaction* transaction, uint32_t start, uint32_t numBlocks);

	uint32_t fNumBits;      // blocks in the group
	int32_t fStart;         // block number of its first bitmap block
	int32_t fFirstFree;     // hint: every block below it is in use; -1 if none
	int32_t fLargest;       // largest free range found when counting, -1 if none
	int32_t fLargestFirst;  // its start, -1 if none
	int32_t fFreeBits;      // free blocks in the group

	// The volume whose cache holds the group's bitmap blocks.
	Volume* fVolume;

private:
	KEL_MUST_CHECK status_t ChangeBits(Transaction* transaction, uint32_t start, uint32_t numBlocks,
		bool allocate);
};

class BlockAllocator {
public:
	explicit BlockAllocator(Volume* volume);
	~BlockAllocator();

	BlockAllocator(const BlockAllocator&) = delete;
	BlockAllocator& operator=(const BlockAllocator&) = delete;

	// Sets up the groups from the super block, repairs a reserved area that
	// the bitmap does not mark (in its own transaction, before any allocator
	// lock is held; not on a read-only volume), then starts the counting.
	// B_ERROR for an invalid lock, B_NO_MEMORY without group array; otherwise
	// B_OK, or the count's own status when it had to run inline.
	KEL_MUST_CHECK status_t Initialize();

	// Joins the counting thread if one runs; harmless when none does.
	void WaitForCounting();

	// The status of the count once it has ended (B_OK, B_NO_MEMORY, B_IO_ERROR).
	KEL_MUST_CHECK status_t CountStatus() const { return fCountStatus; }

	// Finds and marks a run of `maximum` blocks (first pass over all groups
	// from `group`, at `start` in the first one) or else of at least
	// `minimum` (second pass).  B_BAD_VALUE for maximum 0, B_DEVICE_FULL,
	// B_ERROR / B_IO_ERROR on bitmap trouble.  Nothing is marked unless B_OK.
	KEL_MUST_CHECK status_t AllocateBlocks(Transaction* transaction, int32_t group, uint16_t start,
		uint16_t maximum, uint16_t minimum, block_run& run);

	// One block for a new inode: the parent's group, or 8 groups further for
	// a plain directory.
	KEL_MUST_CHECK status_t AllocateForInode(Transaction* transaction, const block_run* parent, int32_t mode,
		block_run& run);

	// A run for the data or the tree of an inode, placed behind the stream's
	// last run (or near the inode) so that streams grow contiguously.  The
	// caller describes the inode (Volume::Allocate does so for an Inode).
	struct placement {
		block_run inode;            // the inode's own block
		int32_t mode;
		off_t size;                 // data stream size
		bool uses_indirect;         // an indirect or double-indirect range in use
		block_run last_direct;      // last non-empty direct run, zero if none
	};
	KEL_MUST_CHECK status_t Allocate(Transaction* transaction, const placement& where, off_t numBlocks,
		block_run& run, uint16_t minimum = 1);

	// B_OK; B_BAD_VALUE for an invalid or reserved run; B_ERROR if the run is
	// not fully allocated; B_IO_ERROR.
	KEL_MUST_CHECK status_t Free(Transaction* transaction, block_run run);

	// Without a control record: B_OK if every block of the run is marked
	// used, else B_ERROR (or B_IO_ERROR).  `type` names the caller in the
	// messages and may be null.  The lock must be held by the caller (the
	// checker and Free hold it); use IsRunAllocated from outside.
	KEL_MUST_CHECK status_t CheckBlockRun(block_run run, const char* type = nullptr,
		check_control* control = nullptr);

	// CheckBlockRun under the allocator lock, for callers outside it.
	KEL_MUST_CHECK status_t IsRunAllocated(block_run run);

	// Statistics of a group, under the lock (tests, debugging).
	KEL_MUST_CHECK status_t GetGroupInfo(int32_t group, AllocationGroup& info);

	int32_t NumGroups() const { return fNumGroups; }
	uint32_t BlocksPerGroup() const { return fBlocksPerGroup; }

	// The pending log entry has been committed: the runs it freed wait for
	// the log to pass it.  Answers whether it freed any.
	bool CommitPendingFrees();
	// The log holds no entry up to the last one committed with frees: their
	// runs may be handed out from now on.
	void ReleaseCommittedFrees();
	// Blocks freed and not yet available (committed or not).
	off_t PendingFreeBlocks();
	// True when the pending entry holds frees that the volume may soon need:
	// space apart from them is short, or an allocation failed for want of
	// them.
	bool WantsCommit();

	// The running transaction ended.  Undone (success false): its bitmap
	// blocks have their old contents again, and the statistics, used_blocks
	// and the pending frees go back to what they were before it.
	void TransactionEnded(bool success);

private:
	struct pending_run {
		int32_t group;
		uint32_t start;
		uint32_t length;
		bool committed;  // its entry is durable; it waits for the log
	};

	struct change {
		block_run run;
		bool allocated;
	};
	// Room for one more change of the running transaction.
	KEL_MUST_CHECK status_t ReserveChangeLocked();
	void UndoChangeLocked(const change& undone);
	void RemovePendingLocked(block_run run);

	KEL_MUST_CHECK status_t ReservePendingLocked();
	void AddPendingLocked(block_run run);
	bool IsPendingLocked(int32_t group, uint32_t start, uint32_t length) const;

	static int32_t CountThread(void* allocator);
	KEL_MUST_CHECK status_t CountGroupsLocked();
	void NotCountedLocked(int32_t group);
	KEL_MUST_CHECK status_t RepairReservedArea();
	KEL_MUST_CHECK status_t IsRangeUsedLocked(AllocationGroup& group, uint32_t start, uint32_t count,
		bool* used);
	bool IsReservedRun(block_run run) const;
	bool LiesInGroup(block_run run) const;
	KEL_MUST_CHECK status_t FindRangeLocked(AllocationGroup& group, uint32_t first, uint16_t maximum,
		uint16_t minimum, uint16_t numBlocks, bool secondPass, uint32_t* foundStart,
		uint32_t* foundLength);

	Volume* fVolume;
	Semaphore fLock;

	// Guarded by fLock.
	AllocationGroup* fGroups;
	int32_t fNumGroups;
	uint32_t fBlocksPerGroup;
	uint32_t* fCheckBitmap;
	check_cookie* fCheckCookie;
	pending_run* fPending;
	int32_t fPendingCount;
	int32_t fPendingCapacity;
	off_t fPendingBlocks;
	// Of them, those the pending log entry frees.
	off_t fUncommittedBlocks;
	// An allocation failed while frees were pending.
	bool fCommitWanted;
	// The allocations and frees of the running transaction, oldest first.
	change* fChangesMade;
	int32_t fChangeCount;
	int32_t fChangeCapacity;

	// The counting thread, -1 when none runs or it was joined.
	thread_id fCountThread;
	status_t fCountStatus;

	// Consistency checker (BlockAllocatorCheck.cpp).
	//
	// A check walks every directory, attribute directory and index directory
	// from the root and the indices root, compares every run a node uses
	// with the on-disk bitmap, builds a bitmap of its own (fCheckBitmap) of
	// every block it reached, and at the end can write that bitmap over the
	// on-disk one.  The state between the calls is the check_cookie in
	// fCheckCookie (and in the caller's check_control).
	//
	// Locking: fCheckLock serialises the checker's steps and is its
	// outermost lock; within a step the checker keeps the order every change
	// uses - a transaction first, then inode locks (tree iterators, a node's
	// stream lock while its runs are compared, small-data locks), then fLock,
	// which is held only around the comparison or change of bitmap bits.
	// Nothing is held between the steps, so changes may run beside a check:
	// fChanges counts the allocations and frees made by others while a check
	// runs, and a repair is refused (CHECK_FIX_BITMAP is cleared from the
	// caller's flags) when the volume changed since the check started.
	// Allocations and frees made by the checking thread itself (removing
	// entries, fixing indices, moving doubly used runs) are mirrored into
	// the check bitmap instead.
public:
	// B_OK with the check running; B_BAD_VALUE without control; B_BUSY when
	// a check is already running; B_NO_MEMORY.
	KEL_MUST_CHECK status_t StartChecking(check_control* control);
	// B_OK; B_ERROR if no check is running.  With a control record whose walk
	// reached its end: computes the freed count and, when asked for, repairs.
	KEL_MUST_CHECK status_t StopChecking(check_control* control);
	// One node's findings per call; B_ENTRY_NOT_FOUND when the walk is done.
	KEL_MUST_CHECK status_t CheckNextNode(check_control* control);
	// The block checks of one inode (its own run and its stream), with the
	// inode's stream lock taken for reading and fLock around the bitmap.
	KEL_MUST_CHECK status_t CheckInode(Inode* inode, check_control* control);
	// Check-bitmap bits, by absolute block number (fLock held by the caller).
	bool CheckBitmapIsUsedAt(off_t block) const;
	void SetCheckBitmapAt(off_t block);
	// True while a check runs (tests, the control layer).
	bool IsChecking();

private:
	KEL_MUST_CHECK status_t CheckBlockRunLocked(block_run run, const char* type, check_control* control);
	KEL_MUST_CHECK status_t CheckInodeLocked(Inode* inode, check_control* control);
	KEL_MUST_CHECK status_t CheckStreamLocked(Inode* inode, check_control* control);
	KEL_MUST_CHECK status_t CheckRunArray(block_run run, const char* type, const char* innerType,
		int32_t levels, check_control* control);
	void ClearCheckBitmapAt(off_t block);
	// Called under fLock by AllocateBlocks and Free after a change of the
	// on-disk bitmap.
	void NoteChangeLocked(block_run run, bool allocated);
	KEL_MUST_CHECK status_t NextDirectory(check_control* control);
	KEL_MUST_CHECK status_t CheckAttributeDirectory(check_control* control, vnode_id owner, bool* walk);
	KEL_MUST_CHECK status_t CheckEntry(check_control* control, const char* name, vnode_id id);
	KEL_MUST_CHECK status_t PushReachable(Inode* inode, uint32_t errors, status_t status,
		const char* name = nullptr);
	KEL_MUST_CHECK status_t ReportUnreadableDirectory(check_control* control, const pending_directory& next,
		Inode* inode);
	KEL_MUST_CHECK status_t ReportLinkedTwice(check_control* control, const char* name, Inode* inode);
	KEL_MUST_CHECK status_t EndDirectory(check_control* control);
	KEL_MUST_CHECK status_t NextIndex(check_control* control);
	void CheckParent(Inode* inode, check_control* control);
	bool QueueRename(check_control* control, const char* name, Inode* inode);
	void RepairNodeName(check_control* control, const char* name, Inode* inode);
	KEL_MUST_CHECK status_t LeaveWrongType(Inode* inode, check_control* control);
	KEL_MUST_CHECK status_t FindRemovedNodes(check_control* control);
	KEL_MUST_CHECK status_t WriteCheckBitmap(check_control* control);
	KEL_MUST_CHECK status_t MoveSharedRuns(check_control* control);
	KEL_MUST_CHECK status_t MoveSharedRun(const shared_run& shared, block_run* _target);
	bool FindUnusedRangeLocked(uint16_t length, block_run* run);
	void CheckIndexEntries(Inode* node, check_control* control);
	void CheckNodeInIndices(Inode* node, check_control* control);
	void CheckNodeInUserIndices(Inode* node, check_control* control);
	void EndCheck();
	uint64_t CountCheckBitmap() const;
	uint64_t CountMarkedUnusedLocked();

	Semaphore fCheckLock;
	// Allocations and frees by other threads while a check runs (fLock).
	uint64_t fChanges;
	// The thread inside a checker step, -1 between the steps (fLock).
	thread_id fCheckThread;
	// End of the consistency checker.
};
