// The mounted volume: the device (or image file), the in-memory super block,
// the journal, the block allocator and the block-address arithmetic every
// other part of the core uses.
//
// One Volume exists per mount.  kel_mount constructs it and calls Mount;
// kel_unmount calls Unmount and deletes it.  A failed Mount leaves nothing
// open (no descriptor, no cached blocks, no journal, no counting thread) and
// the caller deletes the object.
//
// Ownership: the Volume owns the Journal, the BlockAllocator, the indices root
// node, the chain of live queries (the queries themselves belong to their
// cookies) and the BufferPool.  The root node belongs to the vnode layer once
// it has been published with new_vnode.
//
// Locking:
// - fLock ("kel volume") only guards a change of the super block's name.
// - The super block's log positions and flags are changed under the journal
//   lock, used_blocks under the allocator lock.
// - fQueryLock guards fQueries.
// - fDirtyCachedBlocks and fUniqueID change with atomic adds.
// - fFlags only ever gains VOLUME_READ_ONLY (a panic, a bad indices root, a
//   device that cannot be written, a bitmap that cannot be counted).
#pragma once

#include "core/BlockAllocator.h"
#include "core/BufferPool.h"
#include "core/Chain.h"
#include "core/Lock.h"
#include "core/ReplayOverlay.h"
#include "core/kel.h"
#include "core/kel_control.h"
#include "platform/status.h"
#include "platform/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class Inode;
class Journal;
class Query;
class Transaction;

enum volume_flags : uint32_t {
	VOLUME_READ_ONLY = 1,
};

class Volume {
public:
	explicit Volume(nspace_id id);
	~Volume();

	Volume(const Volume&) = delete;
	Volume& operator=(const Volume&) = delete;

	// Opens the device, accepts its super block, sets up the cache, the
	// journal (with log replay) and the allocator (which counts the bitmap),
	// then loads the root and indices nodes.  A read-only mount, or a device
	// that can only be opened for reading, writes nothing to the device.
	KEL_MUST_CHECK status_t Mount(const char* deviceName, uint32_t flags);

	// Waits for the allocator's counting, writes the pending log entry and
	// every dirty block (unless read-only), drops the device from the cache and
	// closes it.  Always B_OK.
	KEL_MUST_CHECK status_t Unmount();

	// Makes every change so far durable: the unlogged data home, then the
	// pending log entry committed (the log is not emptied; a crash replays
	// it).  Does nothing, not even a device flush, when nothing was written
	// since the last Sync that succeeded and no entry is pending, so that a
	// host may call it on a timer.
	KEL_MUST_CHECK status_t Sync();

	// What a file's fsync needs once its data is home: the pending log entry
	// committed (which holds the file's metadata with everything before it),
	// or, with none pending, the device flushed.  Other dirty data stays
	// where it is.
	KEL_MUST_CHECK status_t CommitLog();

	// Unlogged data (or the super block) was written outside the journal:
	// the next Sync has something to make durable.
	void NoteUnloggedWrite() { fUnloggedWrites.fetch_add(1, std::memory_order_relaxed); }

	// Whether the super block read at Mount said the volume was left
	// unclean: marked dirty, or with a log to replay.
	bool MountedUnclean() const { return fMountedUnclean; }

	// Keeps the super block on the device marked dirty, whatever the log
	// holds, until Unmount writes the real mark: a host that ends without
	// unmounting leaves a volume that the next mount sees as unclean, even
	// when its log was empty.  Called while nothing else uses the volume
	// (after Mount, before it is served).  B_READ_ONLY_DEVICE on a volume
	// that is not written.
	KEL_MUST_CHECK status_t MarkInUse();

	// The log blocks a read-only mount replayed in memory (the journal fills
	// it at mount); empty unless ReplayedInMemory().
	ReplayOverlay& Overlay() { return fOverlay; }
	// Whether the log was replayed in memory: the volume reads as replayed
	// while its image still holds the log.
	bool ReplayedInMemory() const { return fOverlay.IsInstalled(); }

	// Whether Mount holds the image's lock: false for a read-only mount that
	// found a writer, and on a host file system without locks (Mount goes on
	// without the lock then).
	bool HoldsDeviceLock() const { return fDeviceLocked; }

	// The acceptance test of the on-disk format, applied to fSuperBlock.
	bool IsValidSuperBlock() const;

	bool IsReadOnly() const
	{
		return (fFlags.load(std::memory_order_acquire) & VOLUME_READ_ONLY) != 0;
	}

	// Switches to read-only mode for good, without entering the debugger; used
	// where the volume cannot be trusted for writing but nothing is broken in
	// memory (an uncountable bitmap, a missing indices root).
	void SetReadOnly() { fFlags.fetch_or(VOLUME_READ_ONLY, std::memory_order_acq_rel); }

	// Prints the panic message, switches to read-only mode and calls the
	// debugger hook with "KEL panics!"; returns afterwards.
	void Panic();

	Semaphore& Lock() { return fLock; }

	block_run Root() const { return fSuperBlock.root_dir; }
	Inode* RootNode() const { return fRootNode; }
	block_run Indices() const { return fSuperBlock.indices; }
	Inode* IndicesNode() const { return fIndicesNode; }
	block_run Log() const { return fSuperBlock.log_blocks; }

	// Mirrors of the super block's log_start and log_end; the journal moves
	// them.
	volatile int32_t& LogStart() { return fLogStart; }
	volatile int32_t& LogEnd() { return fLogEnd; }

	int Device() const { return fDevice; }
	nspace_id ID() const { return fID; }
	const char* Name() const { return fSuperBlock.name; }

	off_t NumBlocks() const { return fSuperBlock.num_blocks; }
	off_t UsedBlocks() const { return fSuperBlock.used_blocks; }
	off_t FreeBlocks() const { return NumBlocks() - UsedBlocks(); }

	uint32_t BlockSize() const { return fSuperBlock.block_size; }
	uint32_t BlockShift() const { return fSuperBlock.block_shift; }
	uint32_t InodeSize() const { return fSuperBlock.inode_size; }
	uint32_t AllocationGroups() const { return fSuperBlock.num_ags; }
	uint32_t AllocationGroupShift() const { return fSuperBlock.ag_shift; }

	disk_super_block& SuperBlock() { return fSuperBlock; }
	const disk_super_block& SuperBlock() const { return fSuperBlock; }
	BlockAllocator& Allocator() { return fBlockAllocator; }
	BufferPool& Pool() { return fBufferPool; }

	// One journal per volume; the reference block is not used.
	Journal* GetJournal(off_t refBlock) const;

	// B_OK for a run that lies inside the volume's data area; otherwise
	// prints "*** invalid run(...)", panics the volume and answers B_ERROR.
	KEL_MUST_CHECK status_t ValidateBlockRun(block_run run);

	// True when the run names blocks that exist and may hold data: a group
	// of the volume, a length > 0, an end inside the group and inside
	// num_blocks, and not inside the reserved area (super block, bitmap, log).
	bool IsValidBlockRun(block_run run) const;

	// Block-address arithmetic.
	// The shift is done on unsigned bits, so that a damaged run's negative
	// group gives a block out of range (which callers check) rather than
	// undefined behaviour.
	off_t ToBlock(block_run run) const
	{
		return off_t((uint64_t(int64_t(run.allocation_group)) << AllocationGroupShift())
			| uint64_t(run.start));
	}
	off_t ToOffset(block_run run) const { return ToBlock(run) << BlockShift(); }
	block_run ToBlockRun(off_t block) const;
	vnode_id ToVnode(block_run run) const { return ToBlock(run); }
	vnode_id ToVnode(off_t block) const { return block; }
	off_t VnodeToBlock(vnode_id id) const { return id; }

	// The first block that is not part of the reserved area of group 0.
	off_t ReservedBlocks() const;

	// 0, 1, 2, ... in call order from the mount on.
	uint32_t GetUniqueID();

	// Defined with the inode code: creates the indices root (mode
	// S_INDEX_DIRECTORY | S_KEY_STRING | S_DIRECTORY | 0700), keeps it as
	// fIndicesNode, records it in the super block and writes the super block.
	KEL_MUST_CHECK status_t CreateIndicesRoot(Transaction* transaction);

	// Forwarders to the allocator.  The two Inode overloads are defined with
	// the inode code: they describe the inode to the allocator (its own run,
	// and for Allocate a BlockAllocator::placement from its data stream).
	KEL_MUST_CHECK status_t AllocateForInode(Transaction* transaction, const Inode* parent, int32_t mode,
		block_run& run);
	KEL_MUST_CHECK status_t AllocateForInode(Transaction* transaction, const block_run* parent, int32_t mode,
		block_run& run);
	KEL_MUST_CHECK status_t Allocate(Transaction* transaction, const Inode* inode, off_t numBlocks,
		block_run& run, uint16_t minimum = 1);
	KEL_MUST_CHECK status_t Free(Transaction* transaction, block_run run);

	// Writes fSuperBlock at device byte 512, directly (not through the cache or
	// the log).  B_IO_ERROR unless every byte was written; B_READ_ONLY_DEVICE
	// (nothing written) when the device was not opened for writing.
	KEL_MUST_CHECK status_t WriteSuperBlock();

	// File data that bypasses the log: counted, then cached_write.
	KEL_MUST_CHECK status_t WriteBlocks(off_t blockNumber, const uint8_t* data, uint32_t numBlocks);
	// Above 128 counted blocks, one bounded cache flush and 64 less counted.
	void WriteCachedBlocksIfNecessary();
	// Resets the count and flushes every dirty block of the device.
	KEL_MUST_CHECK status_t FlushDevice();

	// Live queries; defined with the query code, which knows Query.  The
	// chain is guarded by fQueryLock.
	void UpdateLiveQueries(Inode* inode, const char* attribute, int32_t type,
		const uint8_t* oldKey, size_t oldLength, const uint8_t* newKey, size_t newLength);
	// A whole node was created or removed (op B_ENTRY_CREATED or
	// B_ENTRY_REMOVED): each live query it matches hears of it once.
	void ReportToLiveQueries(Inode* inode, int32_t op, const char* name);
	void AddQuery(Query* query);
	void RemoveQuery(Query* query);
	SimpleLock& QueryLock() { return fQueryLock; }
	Chain<Query>& Queries() { return fQueries; }

private:
	KEL_MUST_CHECK status_t OpenDevice(const char* deviceName);
	// Takes the writer's or the reader's lock on fDevice; B_BUSY (after
	// saying so) when a writer finds the image in use.
	KEL_MUST_CHECK status_t LockDevice(const char* deviceName);
	KEL_MUST_CHECK status_t ReadSuperBlock();
	KEL_MUST_CHECK status_t StartJournalAndAllocator();
	KEL_MUST_CHECK status_t LoadRootAndIndices();
	void UnloadIndices();
	void AbortMount();
	void CloseDevice();

	nspace_id fID;
	int fDevice;
	disk_super_block fSuperBlock;

	// NOTE: the allocator's counting thread uses the cache and the journal;
	// it is waited for (BlockAllocator::WaitForCounting) before either goes.
	BlockAllocator fBlockAllocator;

	Semaphore fLock;
	Journal* fJournal;

	volatile int32_t fLogStart;
	volatile int32_t fLogEnd;

	Inode* fRootNode;
	Inode* fIndicesNode;

	volatile int32_t fDirtyCachedBlocks;
	// NoteUnloggedWrite()s so far, and how many of them the last Sync that
	// succeeded had seen before it began.
	std::atomic<uint64_t> fUnloggedWrites{0};
	std::atomic<uint64_t> fSyncedWrites{0};

	SimpleLock fQueryLock;
	Chain<Query> fQueries;

	volatile int32_t fUniqueID;
	// Set from any thread (a panic in a cache callback, the count).
	std::atomic<uint32_t> fFlags;

	BufferPool fBufferPool;

	// False when the device was opened read-only (asked for, or the only way
	// it could be opened): nothing may then be written to it.
	bool fDeviceWritable;

	bool fMountedUnclean;
	// Set by MarkInUse: WriteSuperBlock writes the dirty mark until Unmount.
	std::atomic<bool> fInUse;
	// The lock of LockDevice is held (it goes with the descriptor).
	bool fDeviceLocked;
	// Installed on fDevice from the replay at mount until CloseDevice.
	ReplayOverlay fOverlay;
};
