#include "core/Volume.h"

#include "cache/cache.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/port.h"
#include "kernel/fsproto.h"
#include "platform/posio.h"
#include "platform/sem.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The super block sits at this byte of the device, inside the first 1024.
constexpr off_t kSuperBlockOffset = KEL_SUPER_BLOCK_OFFSET;
constexpr size_t kFirstBytes = 1024;

// A device's mode has this bit when it is a plain file (an image).
constexpr mode_t kFileModeBit = 0x8000;

}  // namespace

Volume::Volume(nspace_id id)
	:
	fID(id),
	fDevice(-1),
	fSuperBlock(),
	fBlockAllocator(this),
	fLock("kel volume"),
	fJournal(nullptr),
	fLogStart(0),
	fLogEnd(0),
	fRootNode(nullptr),
	fIndicesNode(nullptr),
	fDirtyCachedBlocks(0),
	fUniqueID(0),
	fFlags(0),
	fDeviceWritable(false),
	fMountedUnclean(false),
	fInUse(false),
	fDeviceLocked(false)
{
}

Volume::~Volume()
{
	// A volume that is deleted without Unmount (a failed Mount) has already
	// released everything in AbortMount.
}

// #pragma mark - mount and unmount

status_t Volume::Mount(const char* deviceName, uint32_t flags)
{
	if ((flags & KEL_MOUNT_READ_ONLY) != 0)
		SetReadOnly();

	status_t status = OpenDevice(deviceName);
	if (status != B_OK)
		return status;

	status = ReadSuperBlock();
	if (status != B_OK) {
		CloseDevice();
		return status;
	}

	fLogStart = int32_t(fSuperBlock.log_start);
	fLogEnd = int32_t(fSuperBlock.log_end);

	if (init_cache_for_device(fDevice, NumBlocks()) != 0) {
		kel_print("kel: could not initialize cache!\n");
		CloseDevice();
		return B_IO_ERROR;
	}

	status = StartJournalAndAllocator();
	if (status != B_OK) {
		AbortMount();
		return status;
	}

	status = LoadRootAndIndices();
	if (status != B_OK) {
		AbortMount();
		return status;
	}
	return B_OK;
}

status_t Volume::OpenDevice(const char* deviceName)
{
	fDevice = open(deviceName, (IsReadOnly() ? O_RDONLY : O_RDWR) | O_CLOEXEC);
	if (fDevice < 0 && !IsReadOnly()) {
		// A device that refuses writing is mounted read-only.
		SetReadOnly();
		fDevice = open(deviceName, O_RDONLY | O_CLOEXEC);
	}
	if (fDevice < 0)
		return report_error("Mount", 89, status_from_errno(errno));
	fDeviceWritable = !IsReadOnly();

	status_t locked = LockDevice(deviceName);
	if (locked != B_OK) {
		CloseDevice();
		return locked;
	}

	struct ::stat status;
	if (fstat(fDevice, &status) != 0) {
		report_error("Mount", 95, B_ERROR);
		CloseDevice();
		return B_ERROR;
	}

	if ((status.st_mode & kFileModeBit) != 0
		&& device_control(fDevice, B_DISABLE_FILE_CACHE, nullptr, 0) != B_OK)
		kel_print("kel: couldn't disable cache for image file - system may dead-lock!\n");

	return B_OK;
}

// One writer per image: two programs that both write a volume overwrite each
// other's blocks and log entries, and files vanish.  A writer holds an
// exclusive lock, a reader a shared one, on the descriptor (the lock goes
// with it at close).  A reader that finds a writer goes on without the lock:
// it cannot harm the volume, but what it reads may change underneath it.
status_t Volume::LockDevice(const char* deviceName)
{
	const bool writer = !IsReadOnly();
	int result;
	do {
		result = flock(fDevice, (writer ? LOCK_EX : LOCK_SH) | LOCK_NB);
	} while (result != 0 && errno == EINTR);
	fDeviceLocked = result == 0;
	if (result == 0)
		return B_OK;

	if (errno != EWOULDBLOCK) {
		// A host file system without locks: nothing can be checked there.
		kel_print("kel: cannot lock %s: %s; another program might be writing it\n",
			deviceName, strerror(errno));
		return B_OK;
	}
	if (writer) {
		kel_print("kel: %s is in use by another program\n", deviceName);
		return B_BUSY;
	}
	kel_print("kel: %s is being written by another program; reading it anyway, what is "
		"read may change underneath\n", deviceName);
	return B_OK;
}

status_t Volume::ReadSuperBlock()
{
	uint8_t buffer[kFirstBytes];
	if (read_pos(fDevice, 0, buffer, sizeof(buffer)) != ssize_t(sizeof(buffer)))
		return B_IO_ERROR;

	memcpy(&fSuperBlock, buffer + kSuperBlockOffset, sizeof(fSuperBlock));
	if (!IsValidSuperBlock()) {
		kel_print("kel: invalid super block!\n");
		return B_BAD_VALUE;
	}
	fMountedUnclean = fSuperBlock.flags != SUPER_BLOCK_CLEAN
		|| fSuperBlock.log_start != fSuperBlock.log_end;
	return B_OK;
}

status_t Volume::StartJournalAndAllocator()
{
	fJournal = new(std::nothrow) Journal(this);
	status_t status = fJournal != nullptr ? fJournal->InitCheck() : B_NO_MEMORY;
	if (status == B_OK)
		status = fBlockAllocator.Initialize();
	if (status != B_OK) {
		kel_print("kel: could not initialize journal/block bitmap allocator!\n");
		// A log that must be replayed on a volume that may not be written
		// is not a memory shortage; the caller learns why.
		return status == B_READ_ONLY_DEVICE ? status : B_NO_MEMORY;
	}
	return B_OK;
}

// Undoes what a failed Mount has set up.  The allocator's counting still uses
// the cache and the journal, so it ends first.
void Volume::AbortMount()
{
	fBlockAllocator.WaitForCounting();
	delete fJournal;
	fJournal = nullptr;
	// The mount already failed with its own error. Nothing is written here (no writes allowed); a
	// held block, the only other failure, leaves its entries to the next remove.
	ignore_status(remove_cached_device_blocks(fDevice, 0));
	CloseDevice();
}

void Volume::CloseDevice()
{
	// Nothing reads the device any more; the descriptor's number may be
	// reused once it is closed.
	fOverlay.Remove();
	if (fDevice >= 0)
		close(fDevice);
	fDevice = -1;
}

status_t Volume::Unmount()
{
	fBlockAllocator.WaitForCounting();

	// Everything the unmount writes must reach the device, or the caller
	// hears of it: the pending log entry and every block home first (the
	// journal's destructor only repeats that, with nothing left to write).
	status_t status = B_OK;
	if (fJournal != nullptr && !IsReadOnly())
		status = fJournal->FlushLogAndBlocks();
	delete fJournal;
	fJournal = nullptr;

	// The journal is gone and its log written home: the real mark may go
	// to the device now.  A volume that came marked dirty with an empty log
	// (its last host ended without unmounting, after its last commit) had
	// no entry left to complete, which is what marks it clean otherwise.
	if (fInUse.exchange(false)) {
		if (fSuperBlock.log_start == fSuperBlock.log_end)
			fSuperBlock.flags = SUPER_BLOCK_CLEAN;
		status_t written = WriteSuperBlock();
		if (status == B_OK)
			status = written;
	}

	UnloadIndices();

	status_t removed = remove_cached_device_blocks(fDevice, IsReadOnly() ? 0 : 1);
	if (status == B_OK)
		status = removed;
	CloseDevice();
	return status;
}

// #pragma mark - root and indices nodes

status_t Volume::LoadRootAndIndices()
{
	fRootNode = nullptr;
	fIndicesNode = nullptr;

	// No inode lives in the reserved area: a node object made over the
	// bitmap or the log would change those blocks in memory (its flags are
	// cleaned on load) while the allocator's count reads them.
	const vnode_id rootID = ToVnode(Root());
	status_t status = B_BAD_VALUE;
	if (rootID >= ReservedBlocks() && rootID < NumBlocks()) {
		fRootNode = new(std::nothrow) Inode(this, rootID);
		if (fRootNode != nullptr && fRootNode->InitCheck(true) == B_OK) {
			status = new_vnode(fID, rootID, fRootNode) == B_OK ? B_OK : B_NO_MEMORY;
		}
	}
	if (status != B_OK) {
		kel_print("kel: could not create root node: new_vnode() failed!\n");
		delete fRootNode;
		fRootNode = nullptr;
		return status;
	}

	// A volume without a usable indices root mounts all the same; once a
	// node object was made of whatever the run names, the volume is not
	// trusted for writing any more.
	const vnode_id indicesID = ToVnode(Indices());
	const bool inVolume = indicesID >= 0 && indicesID < NumBlocks();
	Inode* indices = nullptr;
	if (inVolume && indicesID >= ReservedBlocks())
		indices = new(std::nothrow) Inode(this, indicesID);
	if (indices == nullptr || indices->InitCheck(true) != B_OK || !indices->IsContainer()) {
		kel_print("kel: kel: volume doesn't have indices!\n");
		// A run into the reserved area is as untrustworthy as a node object
		// that failed its check.
		if (indices != nullptr || (inVolume && indicesID < ReservedBlocks()))
			SetReadOnly();
		delete indices;
		return B_OK;
	}
	fIndicesNode = indices;
	return B_OK;
}

void Volume::UnloadIndices()
{
	delete fIndicesNode;
	fIndicesNode = nullptr;
}

status_t Volume::CreateIndicesRoot(Transaction* transaction)
{
	off_t id;
	Inode* indices;
	status_t status = Inode::Create(transaction, nullptr, nullptr, KEL_INDICES_ROOT_MODE, 0, 0,
		&id, &indices);
	if (status != B_OK)
		return report_error("CreateIndicesRoot", 241, status);

	delete fIndicesNode;
	fIndicesNode = indices;
	fSuperBlock.indices = ToBlockRun(id);
	return WriteSuperBlock();
}

// #pragma mark - state

status_t Volume::Sync()
{
	if (fJournal == nullptr)
		return B_NO_INIT;
	// Read before anything is written back: what is written meanwhile waits
	// for the next Sync.
	const uint64_t seen = fUnloggedWrites.load(std::memory_order_relaxed);
	const bool written = seen != fSyncedWrites.load(std::memory_order_relaxed);
	status_t status = fJournal->Commit(written ? CommitScope::kEverything : CommitScope::kChanges);
	if (status == B_OK)
		fSyncedWrites.store(seen, std::memory_order_relaxed);
	return status;
}

status_t Volume::CommitLog()
{
	if (fJournal == nullptr)
		return B_NO_INIT;
	return fJournal->Commit(CommitScope::kLog);
}

bool Volume::IsValidSuperBlock() const
{
	return is_valid_super_block(fSuperBlock);
}

void Volume::Panic()
{
	kel_print("kel: we have to panic... switch to read-only mode!\n");
	SetReadOnly();
	kel_debugger("KEL panics!");
}

Journal* Volume::GetJournal(off_t /*refBlock*/) const
{
	return fJournal;
}

uint32_t Volume::GetUniqueID()
{
	return uint32_t(atomic_add(&fUniqueID, 1));
}

// #pragma mark - block runs

off_t Volume::ReservedBlocks() const
{
	return reserved_blocks(fSuperBlock);
}

block_run Volume::ToBlockRun(off_t block) const
{
	block_run run;
	run.allocation_group = int32_t(block >> AllocationGroupShift());
	run.start = uint16_t(block & ((off_t(1) << AllocationGroupShift()) - 1));
	run.length = 1;
	return run;
}

bool Volume::IsValidBlockRun(block_run run) const
{
	// Inside a group is not enough: the super block, the bitmap and the log
	// never hold anything else, and the last group ends at num_blocks.
	return is_valid_block_run(fSuperBlock, run);
}

status_t Volume::ValidateBlockRun(block_run run)
{
	if (IsValidBlockRun(run))
		return B_OK;

	kel_print("kel: *** invalid run(%ld,%d,%d)\n", long(run.allocation_group),
		int(run.start), int(run.length));
	Panic();
	return B_ERROR;
}

// #pragma mark - allocator forwarders

status_t Volume::AllocateForInode(Transaction* transaction, const block_run* parent,
	int32_t mode, block_run& run)
{
	return fBlockAllocator.AllocateForInode(transaction, parent, mode, run);
}

status_t Volume::AllocateForInode(Transaction* transaction, const Inode* parent, int32_t mode,
	block_run& run)
{
	block_run parentRun;
	if (parent != nullptr)
		parentRun = parent->BlockRun();
	return fBlockAllocator.AllocateForInode(transaction, parent != nullptr ? &parentRun : nullptr,
		mode, run);
}

status_t Volume::Allocate(Transaction* transaction, const Inode* inode, off_t numBlocks,
	block_run& run, uint16_t minimum)
{
	// The allocator places a stream's new run behind its last one; it learns
	// the stream from this description of the inode.
	const data_stream& stream = inode->Node()->data;
	BlockAllocator::placement where;
	where.inode = inode->BlockRun();
	where.mode = inode->Mode();
	where.size = stream.size;
	where.uses_indirect = stream.max_indirect_range != 0 || stream.max_double_indirect_range != 0;
	where.last_direct = block_run::Run(0, 0, 0);
	for (size_t i = KEL_NUM_DIRECT_BLOCKS; i-- > 0;) {
		if (!stream.direct[i].IsZero()) {
			where.last_direct = stream.direct[i];
			break;
		}
	}
	return fBlockAllocator.Allocate(transaction, where, numBlocks, run, minimum);
}

status_t Volume::Free(Transaction* transaction, block_run run)
{
	return fBlockAllocator.Free(transaction, run);
}

// #pragma mark - writing

status_t Volume::WriteSuperBlock()
{
	if (!fDeviceWritable)
		return B_READ_ONLY_DEVICE;

	disk_super_block superBlock = fSuperBlock;
	if (fInUse.load())
		superBlock.flags = SUPER_BLOCK_DIRTY;
	ssize_t written = write_pos(fDevice, kSuperBlockOffset, &superBlock, sizeof(superBlock));
	return written == ssize_t(sizeof(superBlock)) ? B_OK : B_IO_ERROR;
}

status_t Volume::MarkInUse()
{
	if (IsReadOnly() || !fDeviceWritable)
		return B_READ_ONLY_DEVICE;
	fInUse.store(true);
	status_t status = WriteSuperBlock();
	if (status == B_OK)
		status = device_control(fDevice, B_FLUSH_DRIVE_CACHE, nullptr, 0);
	return status;
}

status_t Volume::WriteBlocks(off_t blockNumber, const uint8_t* data, uint32_t numBlocks)
{
	atomic_add(&fDirtyCachedBlocks, int32_t(numBlocks));
	NoteUnloggedWrite();
	return cached_write(fDevice, blockNumber, data, numBlocks, int(BlockSize()));
}

void Volume::WriteCachedBlocksIfNecessary()
{
	// Data written outside the log is pushed out in bounded batches, so that
	// dirty blocks do not pile up behind the journal's locked ones.
	// Read with an atomic operation: writers on other threads add to it.
	if (atomic_add(&fDirtyCachedBlocks, 0) > 128) {
		// The blocks of a failed write stay dirty: the next sync or unmount writes them again and
		// answers the error.
		ignore_status(force_cache_flush(fDevice, 0));
		atomic_add(&fDirtyCachedBlocks, -64);
	}
}

status_t Volume::FlushDevice()
{
	atomic_set(&fDirtyCachedBlocks, 0);
	return flush_device(fDevice, 0);
}
