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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The most blocks one repair transaction writes.
constexpr uint32_t kMaxBitmapPiece = 512;

const char* const kNoName = "(node has no name)";

}  // namespace

// A run of a node whose blocks another node uses too.  A data run of a
// plain stream is moved to blocks of its own when the repair runs; the
// others are named at the repair and left as they are.
struct shared_run {
	vnode_id node;
	block_run run;
	off_t holder;      // the block whose array names the run; 0: the inode
	const char* type;  // what the run is to its node
	bool movable;
};

namespace {

// A container still to visit.  `owner` is the node whose attribute
// directory it should be, -1 for any other container; `errors` and `status`
// are findings of its entry, reported with the container.
struct pending_directory {
	block_run run;
	vnode_id owner;
	uint32_t errors;
	status_t status;
};

const char* type_or_null(const char* type)
{
	return type != nullptr ? type : "(null)";
}

}  // namespace

// The entries of one built-in index, as hashes of (key, id), taken once per
// check.  Looking every node's entry up in the tree walks all duplicates of
// its key, so a check of many files of one size (or one time) would be
// quadratic.  A hit is trusted (a false one needs a 64-bit collision); a miss
// is looked up in the tree again, since the entry may have come after the
// snapshot was taken.  Without memory for the table every lookup goes to the
// tree.
class entry_snapshot {
public:
	entry_snapshot() : fSlots(nullptr), fCapacity(0), fCount(0), fTaken(false) {}
	~entry_snapshot() { free(fSlots); }

	entry_snapshot(const entry_snapshot&) = delete;
	entry_snapshot& operator=(const entry_snapshot&) = delete;

	bool Taken() const { return fTaken; }

	void Take(BPlusTree* tree)
	{
		fTaken = true;
		TreeIterator iterator(tree);
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t keyLength = 0;
		off_t id;
		uint16_t duplicate = 0;
		while (iterator.GetNextEntry(key, &keyLength, sizeof(key), &id, &duplicate) == B_OK) {
			if (keyLength > BPLUSTREE_MAX_KEY_LENGTH || !Add(Hash(key, keyLength, id))) {
				Drop();
				return;
			}
		}
	}

	// False means "look in the tree", not "missing".
	bool Holds(const uint8_t* key, uint16_t keyLength, off_t id) const
	{
		if (fSlots == nullptr)
			return false;
		const uint64_t hash = Hash(key, keyLength, id);
		for (size_t slot = hash & (fCapacity - 1);; slot = (slot + 1) & (fCapacity - 1)) {
			if (fSlots[slot] == hash)
				return true;
			if (fSlots[slot] == 0)
				return false;
		}
	}

private:
	static uint64_t Hash(const uint8_t* key, uint16_t keyLength, off_t id)
	{
		uint64_t hash = 0xcbf29ce484222325ULL;
		for (uint16_t i = 0; i < keyLength; i++)
			hash = (hash ^ key[i]) * 0x100000001b3ULL;
		hash ^= uint64_t(id) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
		hash ^= hash >> 33;
		hash *= 0xff51afd7ed558ccdULL;
		hash ^= hash >> 33;
		// 0 marks an empty slot.
		return hash != 0 ? hash : 1;
	}

	bool Add(uint64_t hash)
	{
		if ((fCount + 1) * 2 > fCapacity && !Grow())
			return false;
		size_t slot = hash & (fCapacity - 1);
		while (fSlots[slot] != 0 && fSlots[slot] != hash)
			slot = (slot + 1) & (fCapacity - 1);
		if (fSlots[slot] == 0) {
			fSlots[slot] = hash;
			fCount++;
		}
		return true;
	}

	bool Grow()
	{
		const size_t capacity = fCapacity != 0 ? fCapacity * 2 : 1024;
		uint64_t* slots = static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t)));
		if (slots == nullptr)
			return false;
		for (size_t i = 0; i < fCapacity; i++) {
			if (fSlots[i] == 0)
				continue;
			size_t slot = fSlots[i] & (capacity - 1);
			while (slots[slot] != 0)
				slot = (slot + 1) & (capacity - 1);
			slots[slot] = fSlots[i];
		}
		free(fSlots);
		fSlots = slots;
		fCapacity = capacity;
		return true;
	}

	void Drop()
	{
		free(fSlots);
		fSlots = nullptr;
		fCapacity = 0;
		fCount = 0;
	}

	uint64_t* fSlots;
	size_t fCapacity;  // a power of two, or 0
	size_t fCount;
	bool fTaken;
};

// The built-in indices whose keys are copies of inode fields.
constexpr int32_t kFieldIndices = 3;

struct check_cookie {
	block_run current;
	Inode* parent;           // the directory being iterated (with a reference)
	vnode_id parent_id;
	int32_t parent_mode;
	Stack<pending_directory> stack;  // containers still to visit
	TreeIterator* iterator;  // over `current`, null between directories

	// fChanges when the check started: other threads changed the bitmap
	// whenever it differs.
	uint64_t changes;
	// Removed nodes that are still open (found once the tree walk is done).
	bool removed_scanned;
	Stack<vnode_id> removed;

	// While CheckInode looks at the runs of a node: the node (-1 otherwise),
	// whether its data runs could be moved, whether the run being checked is
	// one of them, and the block that names it (0: the inode).
	vnode_id node;
	bool data_movable;
	bool movable;
	off_t holder;
	shared_run* shared;
	int32_t shared_count;
	int32_t shared_max;

	// A node is left in place whose blocks the walk cannot all reach (an
	// attribute directory of the wrong type): a rebuilt bitmap would free
	// blocks that are still referenced, so it is not written.
	bool keep_bitmap;

	// The built-in indices' entries, taken when the first node is looked
	// up in each.
	entry_snapshot field_entries[kFieldIndices];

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
		data_movable(false),
		movable(false),
		holder(0),
		shared(nullptr),
		shared_count(0),
		shared_max(0),
		keep_bitmap(false)
	{
	}

	~check_cookie() { free(shared); }

	status_t AddShared(block_run run, const char* type)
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
		shared[shared_count].node = node;
		shared[shared_count].run = run;
		shared[shared_count].holder = holder;
		shared[shared_count].type = type;
		shared[shared_count].movable = movable;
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

// Whether `tree` holds `value` under `key`.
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

// Whether the directory `parent` still names `id` under `name`.
bool names_node(Inode* parent, const char* name, off_t id)
{
	BPlusTree* tree;
	off_t found;
	const size_t length = strlen(name);
	return parent->GetTree(&tree) == B_OK && length > 0 && length <= BPLUSTREE_MAX_KEY_LENGTH
		&& tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(length), &found) == B_OK
		&& found == id;
}

// The built-in indices whose keys are copies of inode fields.  The size and
// time keys follow a node only when it is closed, so they are compared with
// the values the node had when its entry was last moved (OldSize,
// OldLastModified); a name key moves with the name, in the same transaction.
enum field_index { kSizeIndex, kLastModifiedIndex, kNameIndex };
static_assert(kNameIndex + 1 == kFieldIndices, "one snapshot per built-in index");

const char* const kFieldIndexNames[kFieldIndices] = {"size", "last_modified", "name"};

// A key of a built-in index.
struct field_key {
	uint8_t bytes[BPLUSTREE_MAX_KEY_LENGTH];
	uint16_t length;

	bool operator==(const field_key& other) const
	{
		return length == other.length && memcmp(bytes, other.bytes, length) == 0;
	}
};

uint32_t field_key_type(int32_t index)
{
	return index == kNameIndex ? S_KEY_STRING : S_KEY_INT64;
}

// The key `inode` has in the index; false when it should have no entry.
// The caller holds the inode's lock; the name is read under its small-data
// lock.
bool key_of(Inode* inode, int32_t index, field_key* key)
{
	if ((inode->Flags() & INODE_DELETED) != 0)
		return false;
	if (index == kNameIndex) {
		if (!inode->IsRegularNode())
			return false;
		SimpleLocker locker(inode->SmallDataLock());
		const char* name = inode->Name();
		if (name == nullptr || name[0] == '\0')
			return false;
		size_t length = strnlen(name, sizeof(key->bytes));
		memcpy(key->bytes, name, length);
		key->length = uint16_t(length);
		return true;
	}
	if (!inode->InTimeIndex())
		return false;
	int64_t value = index == kSizeIndex ? int64_t(inode->OldSize())
		: int64_t(inode->OldLastModified());
	kel_store<int64_t>(key->bytes, value);
	key->length = sizeof(int64_t);
	return true;
}

// Whether `inode` should have the entry `key` in the index.
bool has_entry(Inode* inode, int32_t index, const field_key& key)
{
	field_key own;
	return key_of(inode, index, &own) && own == key;
}

// The key as the messages show it.
void key_text(int32_t index, const field_key& key, char* text, size_t size)
{
	if (index == kNameIndex)
		snprintf(text, size, "\"%.*s\"", int(key.length), reinterpret_cast<const char*>(key.bytes));
	else
		snprintf(text, size, "%" PRId64, kel_load<int64_t>(key.bytes));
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
	if (cookie->stack.Push(pending_directory{fVolume->Root(), -1, 0, B_OK}) != B_OK
		|| (!fVolume->Indices().IsZero()
			&& cookie->stack.Push(pending_directory{fVolume->Indices(), -1, 0, B_OK}) != B_OK)) {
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
			} else if (cookie->keep_bitmap) {
				kel_print("kel: a node of the wrong type is left in place, the bitmap is not "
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

	// A run of a node that shares blocks with a node seen before is noted for
	// the repair.  A movable one keeps only the shared blocks in the check
	// bitmap: it gets blocks of its own at the repair, and the ones it leaves
	// then count as free.
	bool recordShared = false;
	if (cookie != nullptr && cookie->node >= 0 && fCheckBitmap != nullptr
		&& (control->flags & CHECK_FIX_BITMAP) != 0) {
		for (off_t block = first; block < first + run.length; block++) {
			if (CheckBitmapIsUsedAt(block)) {
				recordShared = cookie->AddShared(run, type_or_null(type)) == B_OK
					&& cookie->movable;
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
			// The entries of the last level name data, which can be moved
			// like the direct runs; arrays are left where they are.
			check_cookie* cookie = fCheckCookie;
			cookie->movable = levels == 1 && cookie->data_movable;
			cookie->holder = fVolume->ToBlock(run) + index;
			status_t status = CheckBlockRunLocked(entry, type, control);
			cookie->movable = false;
			cookie->holder = 0;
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
	check_cookie* cookie = fCheckCookie;
	cookie->node = inode->ID();
	// Only the data runs of a plain stream (a file or an attribute) can be
	// moved by the repair: a copy of their data and one changed entry of the
	// inode or of an indirect block.  A tree keeps its header block pinned
	// for as long as it lives, and a moved array would leave its entries
	// shared.
	cookie->data_movable = !inode->IsContainer() && !inode->IsSymLink();
	status_t status = CheckStreamLocked(inode, control);
	cookie->node = -1;
	cookie->data_movable = false;
	return status;
}

status_t BlockAllocator::CheckStreamLocked(Inode* inode, check_control* control)
{
	status_t status = CheckBlockRunLocked(inode->BlockRun(), "inode", control);
	if (status != B_OK)
		return status;

	// A short symbolic link keeps its text where the stream would be.
	if (inode->IsSymLink() && (inode->Flags() & INODE_LONG_SYMLINK) == 0)
		return B_OK;

	const data_stream& data = inode->Node()->data;
	check_cookie* cookie = fCheckCookie;

	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
		if (data.direct[i].IsZero())
			break;
		cookie->movable = cookie->data_movable;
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

	if (!inode->Attributes().IsZero()
		&& cookie->stack.Push(pending_directory{inode->Attributes(), inode->ID(), 0, B_OK}) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer()) {
		// Reported as a directory when its run is popped.
		return cookie->stack.Push(pending_directory{inode->BlockRun(), -1, 0, B_OK}) == B_OK
			? B_INTERRUPTED : B_NO_MEMORY;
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

	pending_directory next;
	if (!cookie->stack.Pop(&next)) {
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
	cookie->current = next.run;

	// Findings that are reported with the directory: those of its entry, or
	// its damage when it is walked all the same.
	uint32_t errors = next.errors;
	status_t found = next.status;
	if (next.owner >= 0) {
		bool walk;
		status_t status = CheckAttributeDirectory(control, next.owner, &walk);
		if (!walk)
			return status;
		errors |= control->errors;
		if (control->status != B_OK)
			found = control->status;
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

	control->errors = errors;
	copy_node_name(control, inode);
	control->inode = inode->ID();
	control->mode = uint32_t(inode->Mode());
	status_t status = CheckInode(inode, control);
	control->status = status != B_OK ? status : found;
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

// Detaches a damaged attribute directory from its file; the file's data and
// its attributes kept in its inode stay.  The directory's node goes too when
// it names the file as its parent (its blocks stay allocated in the bitmap;
// the rebuilt bitmap drops them, with those of the attributes it listed).
// A node that names another parent may be reached from elsewhere and is
// left alone.  `directory` is null when the node could not be opened.
static status_t detach_attribute_directory(Volume* volume, Inode* owner, Inode* directory)
{
	Transaction transaction(volume, owner->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;

	bool own = directory != nullptr && directory->Node()->parent == owner->BlockRun();
	if (own) {
		directory->SetFlags(INODE_DONT_FREE_SPACE);
		status_t status = remove_vnode(volume->ID(), directory->ID());
		if (status != B_OK) {
			directory->ClearFlags(INODE_DONT_FREE_SPACE);
			return status;
		}
	}

	block_run run = owner->Attributes();
	owner->Node()->attributes = block_run::Run(0, 0, 0);
	status_t status = owner->WriteBack(&transaction);
	if (status != B_OK) {
		owner->Node()->attributes = run;
		if (own) {
			unremove_vnode(volume->ID(), directory->ID());
			directory->ClearFlags(INODE_DONT_FREE_SPACE);
		}
		return status;
	}
	transaction.Done();
	kel_print("kel: inode %" PRId64 ": the attribute directory at %" PRId64 " is detached\n",
		int64_t(owner->ID()), int64_t(volume->ToBlock(run)));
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

// Pushes what the walk must still visit below `inode`: its attribute
// directory, and its own run when it is a container (not an index), with
// the findings of its entry.
status_t BlockAllocator::PushReachable(Inode* inode, uint32_t errors, status_t status)
{
	check_cookie* cookie = fCheckCookie;
	if (!inode->Attributes().IsZero()
		&& cookie->stack.Push(pending_directory{inode->Attributes(), inode->ID(), 0, B_OK}) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer() && !inode->IsIndex()
		&& cookie->stack.Push(pending_directory{inode->BlockRun(), -1, errors, status}) != B_OK)
		return B_NO_MEMORY;
	return B_OK;
}

// A node of the wrong type that is not removed is still walked as what its
// mode says, so that a rebuilt bitmap keeps every block it reaches.  The
// report (CHECK_WRONG_TYPE, B_ERROR) stands; a container is reported again
// when its run is popped.
status_t BlockAllocator::LeaveWrongType(Inode* inode, check_control* control)
{
	status_t status = PushReachable(inode, 0, B_OK);
	if (status != B_OK)
		return status;
	if (!inode->IsContainer() || inode->IsIndex())
		CheckInode(inode, control);
	control->status = B_ERROR;
	return B_OK;
}

// Judges the node popped as the attribute directory of `owner`.  *walk is
// set when it is to be walked like any container: it is one, or it is left
// in place (the caller then keeps the findings in `control`).  Otherwise
// the finding is reported here: B_OK, or B_INTERRUPTED when there is
// nothing to report.
status_t BlockAllocator::CheckAttributeDirectory(check_control* control, vnode_id owner,
	bool* walk)
{
	check_cookie* cookie = fCheckCookie;
	*walk = false;
	Vnode ownerVnode(fVolume, owner);
	Inode* ownerNode;
	if (ownerVnode.Get(&ownerNode) != B_OK || ownerNode->Attributes() != cookie->current) {
		// Changed since it was pushed; the change is counted in fChanges.
		return B_INTERRUPTED;
	}

	off_t block = fVolume->ToBlock(cookie->current);
	control->errors = 0;
	control->inode = fVolume->ToVnode(cookie->current);
	control->mode = 0;
	set_name(control, nullptr);

	Vnode vnode(fVolume, cookie->current);
	Inode* directory;
	if (vnode.Get(&directory) != B_OK) {
		kel_print("kel: check: Could not open inode at %" PRId64 "\n", int64_t(block));
		control->errors |= CHECK_COULD_NOT_OPEN;
		directory = nullptr;
	} else {
		int32_t mode = directory->Mode();
		if ((mode & S_ATTRIBUTE_DIRECTORY) != 0
			&& (mode & (S_INDEX_DIRECTORY | S_ATTRIBUTE)) == 0) {
			control->status = B_OK;
			*walk = true;
			return B_OK;
		}
		copy_node_name(control, directory);
		control->mode = uint32_t(mode);
		kel_print("kel: inode at %" PRId64 " is of wrong type: %o (parent %o at %" PRId64
			")!\n", int64_t(block), unsigned(mode), unsigned(ownerNode->Mode()),
			int64_t(ownerNode->BlockNumber()));
		control->errors |= CHECK_WRONG_TYPE;
	}

	const uint32_t both = CHECK_REMOVE_WRONG_TYPES | CHECK_FIX_BITMAP;
	if ((control->flags & both) == both) {
		control->status = detach_attribute_directory(fVolume, ownerNode, directory);
		return B_OK;
	}

	control->status = B_ERROR;
	BPlusTree* tree;
	if (directory != nullptr && directory->IsContainer() && directory->GetTree(&tree) == B_OK) {
		*walk = true;
		return B_OK;
	}
	// Neither removed nor walkable: the blocks of its entries are not known.
	if (directory != nullptr)
		CheckInode(directory, control);
	cookie->keep_bitmap = true;
	return B_OK;
}

// The walk holds nothing between two entries: an unlink may remove the entry
// it has just read, and a create reuse the node's block, before the node is
// loaded.  Whether the entry `name` -> `id` of `directory` has changed since:
// it is gone, or, for a node that could not be `loaded`, a creation holds its
// block or the node can be loaded by now (it was published meanwhile; the
// volume changed, so the check repairs nothing).  Nothing is held while the
// entry is looked at again.
static bool entry_changed(Volume* volume, Inode* directory, const char* name, vnode_id id,
	bool loaded)
{
	BPlusTree* tree;
	if (directory->GetTree(&tree) != B_OK)
		return false;
	off_t found = -1;
	if (tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(strlen(name)), &found)
			!= B_OK
		|| found != id)
		return true;
	if (loaded)
		return false;
	if (Inode::IsBeingCreated(volume, volume->VnodeToBlock(id)))
		return true;
	Vnode vnode(volume, id);
	Inode* inode;
	return vnode.Get(&inode) == B_OK;
}

// Reports one directory entry; B_INTERRUPTED when it is not reported now (a
// container, examined when its run is popped; an entry that went, or whose
// node was replaced, while the walk read it).
status_t BlockAllocator::CheckEntry(check_control* control, const char* name, vnode_id id)
{
	check_cookie* cookie = fCheckCookie;
	set_name(control, name);
	control->inode = id;
	control->errors = 0;

	Vnode vnode(fVolume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK) {
		if (entry_changed(fVolume, cookie->parent, name, id, false))
			return B_INTERRUPTED;
		kel_print("kel: Could not open inode ID %" PRId64 "!\n", int64_t(id));
		control->errors |= CHECK_COULD_NOT_OPEN;
		control->status = B_ERROR;
		return B_OK;
	}

	if (inode->IsRegularNode()) {
		bool differ;
		{
			SimpleLocker locker(inode->SmallDataLock());
			const char* own = inode->Name();
			differ = own == nullptr || strcmp(own, name) != 0;
		}
		if (differ && entry_changed(fVolume, cookie->parent, name, id, true))
			return B_INTERRUPTED;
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
		if ((control->flags & both) != both)
			return LeaveWrongType(inode, control);
		status_t status;
		{
			Transaction transaction(fVolume, cookie->parent->BlockNumber());
			status = transaction.IsStarted() ? B_OK : B_ERROR;
			// The entry was read before the transaction: the name may have
			// been removed and given to another node since.  Inside the
			// transaction nobody else changes the directory.
			if (status == B_OK && !names_node(cookie->parent, name, inode->ID()))
				return B_OK;
			if (status == B_OK) {
				// The blocks stay marked; the rebuilt bitmap drops them.
				inode->SetFlags(INODE_DONT_FREE_SPACE);
				status = cookie->parent->Remove(&transaction, name, nullptr,
					inode->IsContainer());
				if (status == B_OK && (parentMode & S_ATTRIBUTE_DIRECTORY) != 0)
					status = detach_empty_attributes(fVolume, &transaction, cookie->parent);
				if (status == B_OK)
					transaction.Done();
				else
					inode->ClearFlags(INODE_DONT_FREE_SPACE);
			}
		}
		if (status != B_OK) {
			// Still linked (a directory that is not empty, say): it keeps
			// what it reaches, like a node that is not to be removed.
			status_t left = LeaveWrongType(inode, control);
			control->status = status;
			return left;
		}
		control->status = status;
		return B_OK;
	}

	if (inode->IsContainer() && !inode->IsIndex()) {
		// A directory's entry is judged now and reported with the
		// directory, when its run is popped.
		control->status = B_OK;
		CheckNodeInIndices(inode, control);
		status_t status = PushReachable(inode, control->errors, control->status);
		return status != B_OK ? status : B_INTERRUPTED;
	}
	status_t status = PushReachable(inode, 0, B_OK);
	if (status != B_OK)
		return status;

	control->status = CheckInode(inode, control);

	if (inode->IsIndex() && (cookie->parent_mode & S_INDEX_DIRECTORY) != 0)
		CheckIndexEntries(inode, control);
	else
		CheckNodeInIndices(inode, control);
	return B_OK;
}

// #pragma mark - the built-in indices

// The iterator holds nothing between entries, so an entry it read may have
// been removed with its node since, or belong to a node that a creation, an
// unlink or a close is changing right now.  Whether the entry `key` -> `id`
// of the built-in index `field` is stale all the same: it is looked up again
// with the journal held, so that no such change is half-way (they run in
// transactions), and then judged again against its node.  No node is loaded
// while the journal is held: the last reference to a removed node may be
// waiting for the journal to free it.
static bool index_entry_stale(Volume* volume, Inode* index, BPlusTree* tree, int32_t field,
	const field_key& key, off_t id)
{
	{
		Transaction transaction(volume, index->BlockNumber());
		bool remains = tree_holds(tree, key.bytes, key.length, id);
		if (transaction.IsStarted())
			transaction.Done();
		if (!remains)
			return false;
	}
	if (id <= 0 || id >= volume->NumBlocks())
		return true;
	Vnode vnode(volume, id);
	Inode* node;
	if (vnode.Get(&node) != B_OK)
		return !Inode::IsBeingCreated(volume, volume->VnodeToBlock(id));
	ReadLocked locked(node->Lock());
	return !has_entry(node, field, key);
}

// Finds the entries of a built-in field index that name no node or a key the
// node does not have; removes them when fixing is asked for.  `control`
// already names the index (its entry in the indices root).
void BlockAllocator::CheckIndexEntries(Inode* index, check_control* control)
{
	int32_t field = field_index_of(control->name);
	BPlusTree* tree;
	if (field < 0 || index->GetTree(&tree) != B_OK
		|| (index->Mode() & S_INDEX_TYPES) != field_key_type(field))
		return;

	struct stale_entry {
		field_key key;
		off_t id;
	};
	Stack<stale_entry> stale;
	{
		TreeIterator iterator(tree);
		stale_entry entry;
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t keyLength = 0;
		uint16_t duplicate = 0;
		status_t status;
		while ((status = iterator.GetNextEntry(key, &keyLength, sizeof(key), &entry.id,
					&duplicate)) == B_OK) {
			if (keyLength > sizeof(entry.key.bytes)
				|| (field != kNameIndex && keyLength != sizeof(int64_t)))
				continue;
			memcpy(entry.key.bytes, key, keyLength);
			entry.key.length = keyLength;
			bool valid = false;
			if (entry.id > 0 && entry.id < fVolume->NumBlocks()) {
				Vnode vnode(fVolume, entry.id);
				Inode* node;
				if (vnode.Get(&node) == B_OK) {
					ReadLocked locked(node->Lock());
					valid = has_entry(node, field, entry.key);
				}
			}
			if (!valid && !index_entry_stale(fVolume, index, tree, field, entry.key, entry.id))
				continue;
			if (!valid) {
				char text[BPLUSTREE_MAX_KEY_LENGTH + 8];
				key_text(field, entry.key, text, sizeof(text));
				kel_print("kel: index \"%s\": the entry %s of inode %" PRId64 " is stale\n",
					kFieldIndexNames[field], text, int64_t(entry.id));
				control->errors |= CHECK_INDEX_MISMATCH;
				if (stale.Push(entry) != B_OK) {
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
		// A close may have moved the node's key to this one meanwhile; the
		// node's lock keeps it there while the entry is judged and removed.
		Vnode vnode(fVolume, entry.id);
		Inode* node = nullptr;
		if (entry.id <= 0 || entry.id >= fVolume->NumBlocks() || vnode.Get(&node) != B_OK)
			node = nullptr;
		if (node != nullptr) {
			WriteLocked locked(node->Lock());
			if (has_entry(node, field, entry.key))
				continue;
			status = tree->Remove(&transaction, entry.key.bytes, entry.key.length, entry.id);
		} else
			status = tree->Remove(&transaction, entry.key.bytes, entry.key.length, entry.id);
		if (status == B_ENTRY_NOT_FOUND)
			status = B_OK;
	}
	if (status == B_OK)
		transaction.Done();
	else
		control->status = status;
}

// Looks up a node's entries in the built-in field indices and enters the
// missing ones when fixing is asked for.
void BlockAllocator::CheckNodeInIndices(Inode* node, check_control* control)
{
	for (int32_t field = 0; field < kFieldIndices; field++) {
		Index index(fVolume);
		BPlusTree* tree;
		if (index.SetTo(kFieldIndexNames[field]) != B_OK || index.Node()->GetTree(&tree) != B_OK
			|| (index.Node()->Mode() & S_INDEX_TYPES) != field_key_type(field))
			continue;

		entry_snapshot& snapshot = fCheckCookie->field_entries[field];
		if (!snapshot.Taken())
			snapshot.Take(tree);

		field_key key;
		{
			ReadLocked locked(node->Lock());
			if (!key_of(node, field, &key) || snapshot.Holds(key.bytes, key.length, node->ID())
				|| tree_holds(tree, key.bytes, key.length, node->ID()))
				continue;
		}

		char text[BPLUSTREE_MAX_KEY_LENGTH + 8];
		key_text(field, key, text, sizeof(text));
		kel_print("kel: index \"%s\" has no entry %s for inode %" PRId64 "\n",
			kFieldIndexNames[field], text, int64_t(node->ID()));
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
			if (key_of(node, field, &key) && !tree_holds(tree, key.bytes, key.length, node->ID()))
				status = tree->Insert(&transaction, key.bytes, key.length, node->ID());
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

// Points the entry of `inode` that names `from` at `to`: in the inode's
// direct array when `holder` is 0, else in the array block `holder`.
// B_ENTRY_NOT_FOUND when no entry names it (nothing is changed then).
static status_t repoint_run(Volume* volume, Transaction* transaction, Inode* inode,
	off_t holder, block_run from, block_run to)
{
	if (holder == 0) {
		data_stream& data = inode->Node()->data;
		for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
			if (data.direct[i] != from)
				continue;
			data.direct[i] = to;
			status_t status = inode->WriteBack(transaction);
			if (status != B_OK)
				data.direct[i] = from;
			return status;
		}
		return B_ENTRY_NOT_FOUND;
	}

	CachedBlock cached(volume);
	block_run* runs = reinterpret_cast<block_run*>(cached.SetTo(holder));
	if (runs == nullptr)
		return B_IO_ERROR;
	uint32_t count = volume->BlockSize() / sizeof(block_run);
	for (uint32_t i = 0; i < count; i++) {
		if (runs[i] != from)
			continue;
		runs[i] = to;
		status_t status = cached.WriteBack(transaction);
		if (status != B_OK)
			runs[i] = from;
		return status;
	}
	return B_ENTRY_NOT_FOUND;
}

static void print_run_left(const shared_run& shared)
{
	kel_print("kel: inode %" PRId64 ": %s block_run(%ld, %u, %u) is used by another node too "
		"and is left as it is\n", int64_t(shared.node), shared.type,
		long(shared.run.allocation_group), unsigned(shared.run.start),
		unsigned(shared.run.length));
}

// Gives the recorded shared data run `shared` blocks of its own and copies
// its data there.  B_OK when it was moved.
status_t BlockAllocator::MoveSharedRun(const shared_run& shared, block_run* _target)
{
	Vnode vnode(fVolume, shared.node);
	Inode* inode;
	status_t status = vnode.Get(&inode);
	if (status != B_OK)
		return status;
	Transaction transaction(fVolume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	WriteLocked locked(inode->Lock());

	block_run target;
	{
		Locker allocatorLocker(fLock);
		if (!FindUnusedRangeLocked(shared.run.length, &target))
			return B_DEVICE_FULL;
		status = fGroups[target.allocation_group].Allocate(&transaction, target.start,
			target.length);
		if (status != B_OK)
			return status;
		fVolume->SuperBlock().used_blocks += target.length;
		off_t first = fVolume->ToBlock(target);
		for (off_t block = first; block < first + target.length; block++)
			SetCheckBitmapAt(block);
	}

	// A node whose data goes through the log gets its copy through it too.
	bool logged = (inode->Flags() & INODE_LOGGED) != 0;
	off_t from = fVolume->ToBlock(shared.run);
	off_t to = fVolume->ToBlock(target);
	for (uint32_t k = 0; status == B_OK && k < shared.run.length; k++) {
		CachedBlock source(fVolume);
		const uint8_t* bytes = source.SetTo(from + k);
		if (bytes == nullptr)
			status = B_IO_ERROR;
		else if (logged)
			status = transaction.WriteBlocks(to + k, bytes, 1);
		else
			status = fVolume->WriteBlocks(to + k, bytes, 1);
	}
	if (status == B_OK)
		status = repoint_run(fVolume, &transaction, inode, shared.holder, shared.run, target);
	if (status != B_OK)
		return status;
	transaction.Done();
	*_target = target;
	return B_OK;
}

// Gives every recorded shared data run blocks of its own, copying its data,
// and names the shared runs that are left.  Answers how many runs were
// moved.  A run that is not moved keeps its blocks in the check bitmap, so
// that the rewritten bitmap never frees them.
status_t BlockAllocator::MoveSharedRuns(check_control* /*control*/)
{
	check_cookie* cookie = fCheckCookie;
	int32_t moved = 0;
	for (int32_t i = 0; i < cookie->shared_count; i++) {
		shared_run shared = cookie->shared[i];
		bool done = false;
		if (!shared.movable)
			print_run_left(shared);
		else {
			block_run target;
			status_t status = MoveSharedRun(shared, &target);
			if (status == B_OK) {
				kel_print("kel: inode %" PRId64 ": block_run(%ld, %u, %u) moved to "
					"block_run(%ld, %u, %u)\n", int64_t(shared.node),
					long(shared.run.allocation_group), unsigned(shared.run.start),
					unsigned(shared.run.length), long(target.allocation_group),
					unsigned(target.start), unsigned(target.length));
				done = true;
				moved++;
			} else {
				kel_print("kel: inode %" PRId64 ": could not move block_run(%ld, %u, %u): %s\n",
					int64_t(shared.node), long(shared.run.allocation_group),
					unsigned(shared.run.start), unsigned(shared.run.length),
					status_text(status));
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
