// The consistency checker of the block allocator: the walk over every
// directory, attribute directory and index directory, the check bitmap of
// every block a node reaches, and the repairs asked for at the end.
//
// Lock order inside a step (fCheckLock, the step's own, is outermost): a
// transaction, then inode locks, then fLock around bitmap bits.  Nothing is
// held between the steps; see the contract in core/BlockAllocator.h.
#include "core/BlockAllocator.h"

#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Stack.h"
#include "core/Vnode.h"
#include "core/Volume.h"
#include "core/kel_control.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The most blocks one repair transaction writes.
constexpr uint32_t kMaxBitmapPiece = 512;

const char* const kNoName = "(node has no name)";

// A direct run of a node whose blocks another node uses too; moved to blocks
// of its own when the repair runs.
struct shared_run {
	vnode_id node;
	block_run run;
};

const char* type_or_null(const char* type)
{
	return type != nullptr ? type : "(null)";
}

}  // namespace

struct check_cookie {
	block_run current;
	Inode* parent;           // the directory being iterated (with a reference)
	vnode_id parent_id;
	int32_t parent_mode;
	Stack<block_run> stack;  // containers still to visit
	TreeIterator* iterator;  // over `current`, null between directories

	// fChanges when the check started: other threads changed the bitmap
	// whenever it differs.
	uint64_t changes;
	// Removed nodes that are still open (found once the tree walk is done).
	bool removed_scanned;
	Stack<vnode_id> removed;

	// While CheckInode looks at a direct run of a node whose runs can be
	// moved: the node, and whether the run may be recorded as shared.
	vnode_id node;
	bool movable;
	shared_run* shared;
	int32_t shared_count;
	int32_t shared_max;

	check_cookie()
		:
		current(),
		parent(nullptr),
		parent_id(-1),
		parent_mode(0),
		iterator(nullptr),
		changes(0),
		removed_scanned(false),
		node(-1),
		movable(false),
		shared(nullptr),
		shared_count(0),
		shared_max(0)
	{
	}

	~check_cookie() { free(shared); }

	status_t AddShared(vnode_id id, block_run run)
	{
		if (shared_count == shared_max) {
			int32_t max = shared_max + 16;
			shared_run* array = static_cast<shared_run*>(
				realloc(shared, size_t(max) * sizeof(shared_run)));
			if (array == nullptr)
				return B_NO_MEMORY;
			shared = array;
			shared_max = max;
		}
		shared[shared_count].node = id;
		shared[shared_count].run = run;
		shared_count++;
		return B_OK;
	}
};

namespace {

// Marks the thread that runs a checker step, so that the allocations and
// frees it makes are mirrored into the check bitmap instead of counting as
// changes by others.
class CheckStep {
public:
	CheckStep(Semaphore& lock, thread_id& thread) : fLock(lock), fThread(thread)
	{
		Locker locker(fLock);
		fThread = find_thread(nullptr);
	}
	~CheckStep()
	{
		Locker locker(fLock);
		fThread = -1;
	}

	CheckStep(const CheckStep&) = delete;
	CheckStep& operator=(const CheckStep&) = delete;

private:
	Semaphore& fLock;
	thread_id& fThread;
};

// Whether `tree` holds `value` under the 8-byte `key`.
bool tree_holds(BPlusTree* tree, const uint8_t* key, uint16_t keyLength, off_t value)
{
	TreeIterator iterator(tree);
	if (iterator.Find(key, keyLength) != B_OK)
		return false;
	uint8_t got[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t gotLength = 0;
	off_t gotValue;
	uint16_t duplicate = 0;
	while (iterator.GetNextEntry(got, &gotLength, sizeof(got), &gotValue, &duplicate) == B_OK) {
		if (duplicate != 2 && (gotLength != keyLength || memcmp(got, key, keyLength) != 0))
			return false;
		if (gotValue == value)
			return true;
	}
	return false;
}

// The built-in indices whose keys are copies of inode fields.  The keys
// follow a node only when it is closed, so they are compared with the values
// the node had when its entry was last moved (OldSize, OldLastModified).
enum field_index { kSizeIndex, kLastModifiedIndex, kFieldIndices };

const char* const kFieldIndexNames[kFieldIndices] = {"size", "last_modified"};

bool has_field_entry(const Inode* inode, int32_t index)
{
	if ((inode->Flags() & INODE_DELETED) != 0)
		return false;
	if (index == kSizeIndex)
		return inode->IsFile();
	return (inode->Mode() & (S_FILE | S_SYMLINK)) != 0;
}

int64_t field_key(const Inode* inode, int32_t index)
{
	return index == kSizeIndex ? int64_t(inode->OldSize()) : int64_t(inode->OldLastModified());
}

int32_t field_index_of(const char* name)
{
	for (int32_t index = 0; index < kFieldIndices; index++) {
		if (strcmp(name, kFieldIndexNames[index]) == 0)
			return index;
	}
	return -1;
}

}  // namespace

// #pragma mark - the check bitmap

bool BlockAllocator::CheckBitmapIsUsedAt(off_t block) const
{
	if (fCheckBitmap == nullptr || block < 0)
		return false;
	uint64_t words = uint64_t(fNumGroups) * fBlocksPerGroup * fVolume->BlockSize() / 4;
	uint64_t word = uint64_t(block) >> 5;
	if (word >= words)
		return false;
	return (fCheckBitmap[word] & (1u << (block & 31))) != 0;
}

void BlockAllocator::SetCheckBitmapAt(off_t block)
{
	if (fCheckBitmap == nullptr || block < 0)
		return;
	uint64_t words = uint64_t(fNumGroups) * fBlocksPerGroup * fVolume->BlockSize() / 4;
	uint64_t word = uint64_t(block) >> 5;
	if (word < words)
		fCheckBitmap[word] |= 1u << (block & 31);
}

void BlockAllocator::ClearCheckBitmapAt(off_t block)
{
	if (fCheckBitmap == nullptr || block < 0)
		return;
	uint64_t words = uint64_t(fNumGroups) * fBlocksPerGroup * fVolume->BlockSize() / 4;
	uint64_t word = uint64_t(block) >> 5;
	if (word < words)
		fCheckBitmap[word] &= ~(1u << (block & 31));
}

uint64_t BlockAllocator::CountCheckBitmap() const
{
	uint64_t words = uint64_t(fNumGroups) * fBlocksPerGroup * fVolume->BlockSize() / 4;
	uint64_t used = 0;
	for (uint64_t word = 0; word < words; word++)
		used += uint64_t(__builtin_popcount(fCheckBitmap[word]));
	return used;
}

void BlockAllocator::NoteChangeLocked(block_run run, bool allocated)
{
	if (fCheckCookie == nullptr)
		return;
	if (find_thread(nullptr) != fCheckThread) {
		fChanges++;
		return;
	}
	off_t first = fVolume->ToBlock(run);
	for (off_t block = first; block < first + run.length; block++) {
		if (allocated)
			SetCheckBitmapAt(block);
		else
			ClearCheckBitmapAt(block);
	}
}

bool BlockAllocator::IsChecking()
{
	Locker locker(fLock);
	return fCheckCookie != nullptr;
}

// #pragma mark - start and stop

status_t BlockAllocator::StartChecking(check_control* control)
{
	if (control == nullptr)
		return B_BAD_VALUE;

	Locker checkLocker(fCheckLock);
	status_t status = checkLocker.Status();
	if (status != B_OK)
		return status;

	Locker locker(fLock);
	if (locker.Status() != B_OK)
		return locker.Status();
	if (fCheckCookie != nullptr)
		return B_BUSY;
	if (fNumGroups <= 0)
		return B_NO_INIT;

	size_t size = size_t(fNumGroups) * fBlocksPerGroup * fVolume->BlockSize();
	uint32_t* bitmap = static_cast<uint32_t*>(calloc(1, size));
	check_cookie* cookie = new(std::nothrow) check_cookie;
	if (bitmap == nullptr || cookie == nullptr) {
		free(bitmap);
		delete cookie;
		return B_NO_MEMORY;
	}
	fCheckBitmap = bitmap;

	// The super block, the bitmap and the log belong to no node.
	for (off_t block = 0; block < fVolume->ReservedBlocks(); block++)
		SetCheckBitmapAt(block);

	// The indices are popped, and so walked, first.
	if (cookie->stack.Push(fVolume->Root()) != B_OK
		|| (!fVolume->Indices().IsZero() && cookie->stack.Push(fVolume->Indices()) != B_OK)) {
		free(fCheckBitmap);
		fCheckBitmap = nullptr;
		delete cookie;
		return B_NO_MEMORY;
	}

	cookie->changes = fChanges;
	fCheckCookie = cookie;
	control->cookie = cookie;
	return B_OK;
}

void BlockAllocator::EndCheck()
{
	check_cookie* cookie;
	{
		Locker locker(fLock);
		cookie = fCheckCookie;
		fCheckCookie = nullptr;
		free(fCheckBitmap);
		fCheckBitmap = nullptr;
	}
	delete cookie;
}

status_t BlockAllocator::StopChecking(check_control* control)
{
	Locker checkLocker(fCheckLock);
	check_cookie* cookie = fCheckCookie;
	if (cookie == nullptr || (control != nullptr && control->cookie != cookie))
		return B_ERROR;

	CheckStep step(fLock, fCheckThread);

	if (cookie->iterator != nullptr) {
		delete cookie->iterator;
		cookie->iterator = nullptr;
		put_vnode(fVolume->ID(), cookie->parent_id);
		cookie->parent = nullptr;
	}

	if (control != nullptr && control->status == B_ENTRY_NOT_FOUND) {
		bool changed;
		{
			Locker locker(fLock);
			int64_t used = int64_t(CountCheckBitmap());
			int64_t freed = int64_t(fVolume->SuperBlock().used_blocks)
				+ int64_t(control->stats.missing) - used;
			control->stats.freed = freed > 0 ? uint64_t(freed) : 0;
			changed = fChanges != cookie->changes;
		}

		if ((control->flags & CHECK_FIX_BITMAP) != 0) {
			if (changed) {
				// What the walk saw no longer describes the bitmap: writing
				// it would free blocks that were allocated meanwhile.
				kel_print("kel: the volume changed during the check, the bitmap is not "
					"rewritten\n");
				control->flags &= ~CHECK_FIX_BITMAP;
			} else {
				int32_t moved = 0;
				status_t status = MoveSharedRuns(control);
				if (status >= 0)
					moved = status;
				if (control->stats.freed != 0 || control->stats.missing != 0 || moved != 0
					|| cookie->shared_count != 0) {
					if (WriteCheckBitmap(control) != B_OK)
						control->flags &= ~CHECK_FIX_BITMAP;
				}
			}
		}
	} else
		kel_print("kel: BlockAllocator::CheckNextNode() didn't run through\n");

	EndCheck();
	return B_OK;
}

// Writes the check bitmap over the on-disk one, piece by piece, and then
// derives the group statistics and used_blocks from what was written.
status_t BlockAllocator::WriteCheckBitmap(check_control* /*control*/)
{
	check_cookie* cookie = fCheckCookie;
	uint32_t blockSize = fVolume->BlockSize();
	uint32_t total = uint32_t(fNumGroups) * fBlocksPerGroup;

	uint32_t piece = kMaxBitmapPiece;
	Journal* journal = fVolume->GetJournal(0);
	if (journal != nullptr && journal->MaxTransactionSize() / 2 < piece)
		piece = journal->MaxTransactionSize() / 2;
	if (piece == 0)
		piece = 1;

	status_t status = B_OK;
	for (uint32_t first = 0; first < total && status == B_OK; first += piece) {
		uint32_t count = total - first < piece ? total - first : piece;
		off_t block = 1 + off_t(first);

		Transaction transaction(fVolume, block);
		if (!transaction.IsStarted()) {
			status = B_ERROR;
		} else {
			Locker locker(fLock);
			if (fChanges != cookie->changes) {
				kel_print("kel: the volume changed during the repair, the bitmap is only "
					"partly rewritten\n");
				status = B_BUSY;
			} else {
				const uint8_t* data = reinterpret_cast<const uint8_t*>(fCheckBitmap)
					+ size_t(first) * blockSize;
				status = transaction.WriteBlocks(block, data, count);
			}
		}
		if (status != B_OK) {
			kel_print("kel: error writing bitmap: %s\n", status_text(status));
			break;
		}
		transaction.Done();
	}

	// used_blocks follows the bitmap that was written, also when only a part
	// of it could be.
	Locker locker(fLock);
	status_t counted = CountGroupsLocked();
	return status != B_OK ? status : counted;
}

// #pragma mark - block runs

status_t BlockAllocator::CheckBlockRunLocked(block_run run, const char* type,
	check_control* control)
{
	long group = long(run.allocation_group);
	if (fNumGroups <= 0 || !LiesInGroup(run)) {
		kel_print("kel: %s: block_run(%ld, %u, %u) is invalid!\n", type_or_null(type), group,
			unsigned(run.start), unsigned(run.length));
		control->errors |= CHECK_INVALID_RUN;
		return B_OK;
	}

	check_cookie* cookie = fCheckCookie;
	off_t first = fVolume->ToBlock(run);

	// A movable run that shares blocks with a node seen before keeps only
	// the shared blocks in the check bitmap: it gets blocks of its own at the
	// repair, and the ones it leaves then count as free.
	bool recordShared = false;
	if (cookie != nullptr && cookie->movable && fCheckBitmap != nullptr
		&& (control->flags & CHECK_FIX_BITMAP) != 0) {
		for (off_t block = first; block < first + run.length; block++) {
			if (CheckBitmapIsUsedAt(block)) {
				recordShared = cookie->AddShared(cookie->node, run) == B_OK;
				break;
			}
		}
	}

	AllocationGroup& entry = fGroups[run.allocation_group];
	uint32_t bitsPerBlock = fVolume->BlockSize() << 3;
	uint32_t block = run.start / bitsPerBlock;
	uint32_t bit = run.start % bitsPerBlock;
	uint32_t left = run.length;
	off_t position = first;
	off_t missingStart = -1;
	off_t setStart = -1;

	AllocationBlock cached(fVolume);
	status_t status = B_OK;
	while (left > 0) {
		if (cached.SetTo(entry, uint16_t(block)) != B_OK) {
			status = report_error("CheckBlockRun", 975, B_IO_ERROR);
			break;
		}
		if (bit >= cached.NumBlockBits()) {
			status = report_error("CheckBlockRun", 979, B_ERROR);
			break;
		}

		for (; bit < cached.NumBlockBits() && left > 0; bit++, left--, position++) {
			if (!cached.IsUsedAt(bit)) {
				if (missingStart < 0) {
					missingStart = position;
					control->errors |= CHECK_MISSING_BLOCKS;
				}
				control->stats.missing++;
			} else if (missingStart >= 0) {
				kel_print("kel: %s: block_run(%ld, %u, %u): blocks %" PRId64 " - %" PRId64
					" are not allocated!\n", type_or_null(type), group, unsigned(run.start),
					unsigned(run.length), int64_t(missingStart), int64_t(position - 1));
				missingStart = -1;
			}

			if (fCheckBitmap == nullptr)
				continue;
			if (!CheckBitmapIsUsedAt(position)) {
				if (!recordShared)
					SetCheckBitmapAt(position);
				if (setStart >= 0) {
					kel_print("kel: %s: block_run(%ld, %u, %u): blocks %" PRId64 " - %" PRId64
						" are already set!\n", type_or_null(type), group, unsigned(run.start),
						unsigned(run.length), int64_t(setStart), int64_t(position - 1));
					setStart = -1;
				}
			} else {
				if (setStart < 0) {
					setStart = position;
					control->errors |= CHECK_BLOCKS_ALREADY_SET;
				}
				control->stats.already_set++;
			}
		}
		block++;
		bit = 0;
	}

	if (missingStart >= 0) {
		kel_print("kel: %s: block_run(%ld, %u, %u): blocks %" PRId64 " - %" PRId64
			" are not allocated!\n", type_or_null(type), group, unsigned(run.start),
			unsigned(run.length), int64_t(missingStart), int64_t(position - 1));
	}
	if (setStart >= 0) {
		kel_print("kel: %s: block_run(%ld, %u, %u): blocks %" PRId64 " - %" PRId64
			" are already set!\n", type_or_null(type), group, unsigned(run.start),
			unsigned(run.length), int64_t(setStart), int64_t(position - 1));
	}
	return status;
}

// Checks the runs stored in the blocks of `run` (an indirect array), and for
// levels 2 the runs stored in the blocks those name.  The first empty run
// ends the walk.  *ended tells the caller that it was reached.
status_t BlockAllocator::CheckRunArray(block_run run, const char* type, const char* innerType,
	int32_t levels, check_control* control)
{
	// An array run that is not valid was reported; its blocks are not read.
	if (!LiesInGroup(run) || fVolume->ToBlock(run) + run.length > fVolume->NumBlocks())
		return B_OK;

	uint32_t perBlock = fVolume->BlockSize() / sizeof(block_run);
	CachedBlock cached(fVolume);
	for (uint32_t index = 0; index < run.length; index++) {
		const block_run* runs
			= reinterpret_cast<const block_run*>(cached.SetTo(fVolume->ToBlock(run) + index));
		if (runs == nullptr)
			return report_error("CheckInode", 1073, B_IO_ERROR);
		for (uint32_t i = 0; i < perBlock; i++) {
			block_run entry = runs[i];
			if (entry.IsZero())
				return B_ENTRY_NOT_FOUND;
			status_t status = CheckBlockRunLocked(entry, type, control);
			if (status != B_OK)
				return status;
			if (levels > 1) {
				// The inner array is read with a handle of its own; this
				// block stays held meanwhile.
				status = CheckRunArray(entry, innerType, nullptr, levels - 1, control);
				if (status == B_ENTRY_NOT_FOUND)
					return status;
				if (status != B_OK)
					return status;
			}
		}
	}
	return B_OK;
}

status_t BlockAllocator::CheckInode(Inode* inode, check_control* control)
{
	if (inode == nullptr)
		return B_BAD_VALUE;
	if (control != nullptr && fCheckCookie == nullptr)
		return B_NO_INIT;

	ReadLocked readLocked(inode->Lock());
	Locker locker(fLock);
	if (control == nullptr)
		return CheckBlockRun(inode->BlockRun(), "inode");
	return CheckInodeLocked(inode, control);
}

status_t BlockAllocator::CheckInodeLocked(Inode* inode, check_control* control)
{
	status_t status = CheckBlockRunLocked(inode->BlockRun(), "inode", control);
	if (status != B_OK)
		return status;

	// A short symbolic link keeps its text where the stream would be.
	if (inode->IsSymLink() && (inode->Flags() & INODE_LONG_SYMLINK) == 0)
		return B_OK;

	const data_stream& data = inode->Node()->data;
	check_cookie* cookie = fCheckCookie;

	// Only the direct runs of a plain stream can be moved by the repair: a
	// copy of their data and one changed entry of the inode.
	bool movable = !inode->IsContainer() && !inode->IsSymLink();
	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
		if (data.direct[i].IsZero())
			break;
		cookie->node = inode->ID();
		cookie->movable = movable;
		status = CheckBlockRunLocked(data.direct[i], "direct", control);
		cookie->movable = false;
		if (status != B_OK)
			return status;
	}

	if (!data.indirect.IsZero()) {
		status = CheckBlockRunLocked(data.indirect, "indirect", control);
		if (status != B_OK)
			return status;
		status = CheckRunArray(data.indirect, "indirect->run", nullptr, 1, control);
		if (status != B_OK && status != B_ENTRY_NOT_FOUND)
			return status;
	}

	if (!data.double_indirect.IsZero()) {
		status = CheckBlockRunLocked(data.double_indirect, "double indirect", control);
		if (status != B_OK)
			return status;
		status = CheckRunArray(data.double_indirect, "double indirect->runs",
			"double indirect->runs->run", 2, control);
		if (status != B_OK && status != B_ENTRY_NOT_FOUND)
			return status;
	}
	return B_OK;
}

// #pragma mark - the walk

static void set_name(check_control* control, const char* name)
{
	strncpy(control->name, name != nullptr ? name : kNoName, sizeof(control->name) - 1);
	control->name[sizeof(control->name) - 1] = '\0';
}

// The name of `inode` into the control record.
static void copy_node_name(check_control* control, Inode* inode)
{
	SimpleLocker locker(inode->SmallDataLock());
	set_name(control, inode->Name());
}

status_t BlockAllocator::CheckNextNode(check_control* control)
{
	if (control == nullptr)
		return B_BAD_VALUE;

	Locker checkLocker(fCheckLock);
	check_cookie* cookie = fCheckCookie;
	if (cookie == nullptr || control->cookie != cookie)
		return B_NO_INIT;

	CheckStep step(fLock, fCheckThread);

	for (;;) {
		if (cookie->iterator == nullptr) {
			status_t status = NextDirectory(control);
			if (status == B_INTERRUPTED)
				continue;
			return status;
		}

		char name[B_FILE_NAME_LENGTH + 1];
		uint16_t length = 0;
		off_t id = 0;
		status_t status = cookie->iterator->GetNextEntry(name, &length, B_FILE_NAME_LENGTH,
			&id);
		if (status != B_OK) {
			// The end of the directory, or a tree that cannot be read further:
			// either way this directory is done.
			if (status != B_ENTRY_NOT_FOUND) {
				kel_print("kel: check: could not read the directory at %" PRId64 ": %s\n",
					int64_t(fVolume->ToBlock(cookie->current)), status_text(status));
			}
			delete cookie->iterator;
			cookie->iterator = nullptr;
			put_vnode(fVolume->ID(), cookie->parent_id);
			cookie->parent = nullptr;
			continue;
		}
		name[length < B_FILE_NAME_LENGTH ? length : B_FILE_NAME_LENGTH] = '\0';
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;

		status = CheckEntry(control, name, id);
		if (status == B_INTERRUPTED)
			continue;
		return status;
	}
}

// Reports a removed node that is still open (its blocks are in use until it
// is closed).  B_INTERRUPTED when there is nothing to report.
static status_t report_removed(BlockAllocator* allocator, Volume* volume, check_cookie* cookie,
	vnode_id id, check_control* control)
{
	Vnode vnode(volume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK || (inode->Flags() & INODE_DELETED) == 0)
		return B_INTERRUPTED;

	if (!inode->Attributes().IsZero() && cookie->stack.Push(inode->Attributes()) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer()) {
		// Reported as a directory when its run is popped.
		return cookie->stack.Push(inode->BlockRun()) == B_OK ? B_INTERRUPTED : B_NO_MEMORY;
	}

	control->errors = 0;
	copy_node_name(control, inode);
	control->inode = inode->ID();
	control->mode = uint32_t(inode->Mode());
	control->status = allocator->CheckInode(inode, control);
	return B_OK;
}

// Pops the next container and reports it; B_INTERRUPTED when the caller
// should go on (a node that could not be opened, a removed node handled).
status_t BlockAllocator::NextDirectory(check_control* control)
{
	check_cookie* cookie = fCheckCookie;

	vnode_id removedID;
	if (cookie->removed.Pop(&removedID))
		return report_removed(this, fVolume, cookie, removedID, control);

	if (!cookie->stack.Pop(&cookie->current)) {
		if (!cookie->removed_scanned) {
			cookie->removed_scanned = true;
			status_t status = FindRemovedNodes(control);
			if (status != B_OK)
				return status;
			if (!cookie->removed.IsEmpty())
				return B_INTERRUPTED;
		}
		control->status = B_ENTRY_NOT_FOUND;
		return B_ENTRY_NOT_FOUND;
	}

	off_t block = fVolume->ToBlock(cookie->current);
	Vnode vnode(fVolume, cookie->current);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK) {
		kel_print("kel: check: Could not open inode at %" PRId64 "\n", int64_t(block));
		return B_INTERRUPTED;
	}
	if (!inode->IsContainer()) {
		kel_print("kel: check: inode at %" PRId64 " should have been a directory\n",
			int64_t(block));
		return B_INTERRUPTED;
	}
	BPlusTree* tree;
	if (inode->GetTree(&tree) != B_OK) {
		kel_print("kel: check: could not open b+tree from inode at %" PRId64 "\n",
			int64_t(block));
		return B_INTERRUPTED;
	}

	cookie->iterator = new(std::nothrow) TreeIterator(tree);
	if (cookie->iterator == nullptr)
		return report_error("CheckNextNode", 812, B_NO_MEMORY);
	cookie->parent = inode;
	cookie->parent_id = inode->ID();
	cookie->parent_mode = inode->Mode();
	vnode.Keep();

	control->errors = 0;
	copy_node_name(control, inode);
	control->inode = inode->ID();
	control->mode = uint32_t(inode->Mode());
	control->status = CheckInode(inode, control);
	return B_OK;
}

// Finds the removed nodes that are still referenced: their inode blocks are
// marked on disk, not reached by the walk, and known to the vnode layer as
// removed.
status_t BlockAllocator::FindRemovedNodes(check_control* /*control*/)
{
	check_cookie* cookie = fCheckCookie;
	Locker locker(fLock);
	uint32_t bitsPerBlock = fVolume->BlockSize() << 3;
	AllocationBlock cached(fVolume);
	for (int32_t group = 0; group < fNumGroups; group++) {
		AllocationGroup& entry = fGroups[group];
		for (uint32_t block = 0; block < fBlocksPerGroup; block++) {
			if (uint64_t(block) * bitsPerBlock >= entry.fNumBits)
				break;
			if (cached.SetTo(entry, uint16_t(block)) != B_OK)
				return report_error("CheckNextNode", 975, B_IO_ERROR);
			for (uint32_t bit = 0; bit < cached.NumBlockBits(); bit++) {
				if (!cached.IsUsedAt(bit))
					continue;
				off_t number = (off_t(group) << fVolume->AllocationGroupShift())
					+ off_t(block) * bitsPerBlock + bit;
				if (CheckBitmapIsUsedAt(number))
					continue;
				if (is_vnode_removed(fVolume->ID(), fVolume->ToVnode(number)) == 1
					&& cookie->removed.Push(fVolume->ToVnode(number)) != B_OK)
					return B_NO_MEMORY;
			}
		}
	}
	return B_OK;
}

// An attribute directory whose last entry the repair removed goes with it,
// as when the last attribute is removed: a file is freed with the attributes
// it lists, and an empty directory would stay allocated for good.  Its space
// is given back when the walk drops the directory (on this thread, so the
// check bitmap follows).
static status_t detach_empty_attributes(Volume* volume, Transaction* transaction,
	Inode* directory)
{
	if (!directory->IsEmpty())
		return B_OK;
	Vnode vnode(volume, directory->Node()->parent);
	Inode* owner;
	if (vnode.Get(&owner) != B_OK)
		return B_OK;
	if (owner->Attributes() != directory->BlockRun())
		return B_OK;

	status_t status = remove_vnode(volume->ID(), directory->ID());
	if (status != B_OK)
		return status;
	directory->SetFlags(INODE_DELETED);
	status = directory->WriteBack(transaction);
	if (status != B_OK) {
		unremove_vnode(volume->ID(), directory->ID());
		return status;
	}
	owner->Node()->attributes = block_run::Run(0, 0, 0);
	return owner->WriteBack(transaction);
}

// Reports one directory entry; B_INTERRUPTED when it is not reported now (a
// container, examined when its run is popped).
status_t BlockAllocator::CheckEntry(check_control* control, const char* name, vnode_id id)
{
	check_cookie* cookie = fCheckCookie;
	set_name(control, name);
	control->inode = id;
	control->errors = 0;

	Vnode vnode(fVolume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK) {
		kel_print("kel: Could not open inode ID %" PRId64 "!\n", int64_t(id));
		control->errors |= CHECK_COULD_NOT_OPEN;
		control->status = B_ERROR;
		return B_OK;
	}

	if (inode->IsRegularNode()) {
		SimpleLocker locker(inode->SmallDataLock());
		const char* own = inode->Name();
		if (own == nullptr || strcmp(own, name) != 0) {
			control->errors |= CHECK_NAMES_DIFFER;
			kel_print("kel: Names differ: tree \"%s\", inode \"%s\"\n", name,
				own != nullptr ? own : "");
		}
	}
	control->mode = uint32_t(inode->Mode());

	int32_t parentMode = cookie->parent_mode;
	int32_t mode = inode->Mode();
	bool wrongType = false;
	if ((parentMode & S_ATTRIBUTE_DIRECTORY) != 0)
		wrongType = (mode & S_ATTRIBUTE) == 0;
	else if ((parentMode & S_INDEX_DIRECTORY) != 0)
		wrongType = !inode->IsIndex();
	else if ((parentMode & (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY))
		== S_DIRECTORY)
		wrongType = (mode & (S_ATTRIBUTE | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) != 0;

	if (wrongType) {
		kel_print("kel: inode at %" PRId64 " is of wrong type: %o (parent %o at %" PRId64
			")!\n", int64_t(inode->BlockNumber()), unsigned(mode), unsigned(parentMode),
			int64_t(cookie->parent->BlockNumber()));
		control->errors |= CHECK_WRONG_TYPE;

		const uint32_t both = CHECK_REMOVE_WRONG_TYPES | CHECK_FIX_BITMAP;
		if ((control->flags & both) != both) {
			control->status = B_ERROR;
			return B_OK;
		}
		Transaction transaction(fVolume, cookie->parent->BlockNumber());
		status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
		if (status == B_OK) {
			// The blocks stay marked; the rebuilt bitmap drops them.
			inode->SetFlags(INODE_DONT_FREE_SPACE);
			status = cookie->parent->Remove(&transaction, name, nullptr, inode->IsContainer());
			if (status == B_OK && (parentMode & S_ATTRIBUTE_DIRECTORY) != 0)
				status = detach_empty_attributes(fVolume, &transaction, cookie->parent);
			if (status == B_OK)
				transaction.Done();
			else
				inode->ClearFlags(INODE_DONT_FREE_SPACE);
		}
		control->status = status;
		return B_OK;
	}

	if (!inode->Attributes().IsZero() && cookie->stack.Push(inode->Attributes()) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer() && !inode->IsIndex())
		return cookie->stack.Push(inode->BlockRun()) == B_OK ? B_INTERRUPTED : B_NO_MEMORY;

	control->status = CheckInode(inode, control);

	if (inode->IsIndex() && (cookie->parent_mode & S_INDEX_DIRECTORY) != 0)
		CheckIndexEntries(inode, control);
	else
		CheckNodeInIndices(inode, control);
	return B_OK;
}

// #pragma mark - the built-in indices

// Finds the entries of a built-in field index that name no node or a key the
// node does not have; removes them when fixing is asked for.  `control`
// already names the index (its entry in the indices root).
void BlockAllocator::CheckIndexEntries(Inode* index, check_control* control)
{
	int32_t field = field_index_of(control->name);
	BPlusTree* tree;
	if (field < 0 || index->GetTree(&tree) != B_OK
		|| (index->Mode() & S_INDEX_TYPES) != S_KEY_INT64)
		return;

	struct stale_entry {
		int64_t key;
		off_t id;
	};
	Stack<stale_entry> stale;
	{
		TreeIterator iterator(tree);
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t keyLength = 0;
		off_t id;
		uint16_t duplicate = 0;
		status_t status;
		while ((status = iterator.GetNextEntry(key, &keyLength, sizeof(key), &id, &duplicate))
				== B_OK) {
			if (keyLength != sizeof(int64_t))
				continue;
			int64_t value = kel_load<int64_t>(key);
			bool valid = false;
			if (id > 0 && id < fVolume->NumBlocks()) {
				Vnode vnode(fVolume, id);
				Inode* node;
				if (vnode.Get(&node) == B_OK) {
					ReadLocked locked(node->Lock());
					valid = has_field_entry(node, field) && field_key(node, field) == value;
				}
			}
			if (!valid) {
				kel_print("kel: index \"%s\": the entry %" PRId64 " of inode %" PRId64
					" is stale\n", kFieldIndexNames[field], value, int64_t(id));
				control->errors |= CHECK_INDEX_MISMATCH;
				if (stale.Push(stale_entry{value, id}) != B_OK) {
					control->status = B_NO_MEMORY;
					return;
				}
			}
		}
	}

	if (stale.IsEmpty() || (control->flags & CHECK_FIX_BITMAP) == 0) {
		if (!stale.IsEmpty())
			control->status = B_ERROR;
		return;
	}

	Transaction transaction(fVolume, index->BlockNumber());
	status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
	stale_entry entry;
	while (status == B_OK && stale.Pop(&entry)) {
		uint8_t key[sizeof(int64_t)];
		kel_store<int64_t>(key, entry.key);
		// A close may have moved the node's key to this one meanwhile; the
		// node's lock keeps it there while the entry is judged and removed.
		Vnode vnode(fVolume, entry.id);
		Inode* node = nullptr;
		if (entry.id <= 0 || entry.id >= fVolume->NumBlocks() || vnode.Get(&node) != B_OK)
			node = nullptr;
		if (node != nullptr) {
			WriteLocked locked(node->Lock());
			if (has_field_entry(node, field) && field_key(node, field) == entry.key)
				continue;
			status = tree->Remove(&transaction, key, sizeof(key), entry.id);
		} else
			status = tree->Remove(&transaction, key, sizeof(key), entry.id);
		if (status == B_ENTRY_NOT_FOUND)
			status = B_OK;
	}
	if (status == B_OK)
		transaction.Done();
	else
		control->status = status;
}

// Looks up a file's entries in the built-in field indices and enters the
// missing ones when fixing is asked for.
void BlockAllocator::CheckNodeInIndices(Inode* node, check_control* control)
{
	for (int32_t field = 0; field < kFieldIndices; field++) {
		Index index(fVolume);
		BPlusTree* tree;
		if (index.SetTo(kFieldIndexNames[field]) != B_OK || index.Node()->GetTree(&tree) != B_OK
			|| (index.Node()->Mode() & S_INDEX_TYPES) != S_KEY_INT64)
			continue;

		uint8_t key[sizeof(int64_t)];
		bool missing;
		{
			ReadLocked locked(node->Lock());
			if (!has_field_entry(node, field))
				continue;
			kel_store<int64_t>(key, field_key(node, field));
			missing = !tree_holds(tree, key, sizeof(key), node->ID());
		}
		if (!missing)
			continue;

		kel_print("kel: index \"%s\" has no entry %" PRId64 " for inode %" PRId64 "\n",
			kFieldIndexNames[field], kel_load<int64_t>(key), int64_t(node->ID()));
		control->errors |= CHECK_INDEX_MISMATCH;
		if ((control->flags & CHECK_FIX_BITMAP) == 0) {
			control->status = B_ERROR;
			continue;
		}

		// The key is taken again under the write lock, so that a close
		// running meanwhile cannot move it between the lookup and the insert.
		Transaction transaction(fVolume, node->BlockNumber());
		status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
		if (status == B_OK) {
			WriteLocked locked(node->Lock());
			kel_store<int64_t>(key, field_key(node, field));
			if (!tree_holds(tree, key, sizeof(key), node->ID()))
				status = tree->Insert(&transaction, key, sizeof(key), node->ID());
		}
		if (status == B_OK)
			transaction.Done();
		else
			control->status = status;
	}
}

// #pragma mark - moving shared runs

// Finds `length` blocks that are free both on disk and in the check bitmap;
// false when there are none.
bool BlockAllocator::FindUnusedRangeLocked(uint16_t length, block_run* run)
{
	uint32_t bitsPerBlock = fVolume->BlockSize() << 3;
	AllocationBlock cached(fVolume);
	for (int32_t group = 0; group < fNumGroups; group++) {
		AllocationGroup& entry = fGroups[group];
		uint32_t rangeStart = 0;
		uint32_t range = 0;
		for (uint32_t bit = 0; bit < entry.fNumBits && bit <= 65535; bit++) {
			if (bit % bitsPerBlock == 0 && cached.SetTo(entry, uint16_t(bit / bitsPerBlock))
					!= B_OK)
				return false;
			off_t number = (off_t(group) << fVolume->AllocationGroupShift()) + bit;
			bool used = cached.IsUsedAt(bit % bitsPerBlock) || CheckBitmapIsUsedAt(number)
				|| number < fVolume->ReservedBlocks() || number >= fVolume->NumBlocks();
			if (used) {
				range = 0;
				continue;
			}
			if (range == 0)
				rangeStart = bit;
			if (++range == length && uint32_t(rangeStart) + length <= 65535) {
				*run = block_run::Run(group, uint16_t(rangeStart), length);
				return true;
			}
		}
	}
	return false;
}

// Gives every recorded shared run blocks of its own, copying its data.
// Answers how many runs were moved.  A run that cannot be moved keeps its
// blocks in the check bitmap, so that the rewritten bitmap never frees them.
status_t BlockAllocator::MoveSharedRuns(check_control* /*control*/)
{
	check_cookie* cookie = fCheckCookie;
	int32_t moved = 0;
	for (int32_t i = 0; i < cookie->shared_count; i++) {
		shared_run shared = cookie->shared[i];
		bool done = false;

		Vnode vnode(fVolume, shared.node);
		Inode* inode;
		if (vnode.Get(&inode) == B_OK) {
			Transaction transaction(fVolume, inode->BlockNumber());
			if (transaction.IsStarted()) {
				WriteLocked locked(inode->Lock());
				data_stream& data = inode->Node()->data;
				size_t index = 0;
				while (index < KEL_NUM_DIRECT_BLOCKS && data.direct[index] != shared.run)
					index++;

				block_run target;
				bool found = false;
				if (index < KEL_NUM_DIRECT_BLOCKS) {
					Locker allocatorLocker(fLock);
					found = FindUnusedRangeLocked(shared.run.length, &target)
						&& fGroups[target.allocation_group].Allocate(&transaction,
							target.start, target.length) == B_OK;
					if (found) {
						fVolume->SuperBlock().used_blocks += target.length;
						off_t first = fVolume->ToBlock(target);
						for (off_t block = first; block < first + target.length; block++)
							SetCheckBitmapAt(block);
					}
				}

				status_t status = found ? B_OK : B_DEVICE_FULL;
				off_t from = fVolume->ToBlock(shared.run);
				off_t to = found ? fVolume->ToBlock(target) : 0;
				for (uint32_t k = 0; status == B_OK && k < shared.run.length; k++) {
					CachedBlock source(fVolume);
					const uint8_t* bytes = source.SetTo(from + k);
					status = bytes != nullptr ? fVolume->WriteBlocks(to + k, bytes, 1)
						: B_IO_ERROR;
				}
				if (status == B_OK) {
					data.direct[index] = target;
					status = inode->WriteBack(&transaction);
					if (status != B_OK)
						data.direct[index] = shared.run;
				}
				if (status == B_OK) {
					transaction.Done();
					kel_print("kel: inode %" PRId64 ": block_run(%ld, %u, %u) moved to "
						"block_run(%ld, %u, %u)\n", int64_t(shared.node),
						long(shared.run.allocation_group), unsigned(shared.run.start),
						unsigned(shared.run.length), long(target.allocation_group),
						unsigned(target.start), unsigned(target.length));
					done = true;
					moved++;
				} else {
					kel_print("kel: inode %" PRId64 ": could not move block_run(%ld, %u, "
						"%u): %s\n", int64_t(shared.node), long(shared.run.allocation_group),
						unsigned(shared.run.start), unsigned(shared.run.length),
						status_text(status));
				}
			}
		}

		if (!done) {
			Locker allocatorLocker(fLock);
			off_t first = fVolume->ToBlock(shared.run);
			for (off_t block = first; block < first + shared.run.length; block++)
				SetCheckBitmapAt(block);
		}
	}
	return moved;
}
