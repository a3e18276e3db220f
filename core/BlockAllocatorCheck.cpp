// The consistency checker of the block allocator: the walk over every
// directory, attribute directory and index directory, the check bitmap of
// every block a node reaches, and the repairs asked for at the end.
//
// Lock order inside a step (fCheckLock, the step's own, is outermost): a
// transaction, then inode locks, then fLock around bitmap bits.  Nothing is
// held between the steps; see the contract in core/BlockAllocator.h.
#include "core/BlockAllocator.h"

#include "core/Attribute.h"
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

// A container still to visit.  `owner` is the node whose attribute
// directory it should be, -1 for any other container; `errors` and `status`
// are findings of its entry, reported with the container.
struct pending_directory {
	block_run run;
	vnode_id owner;
	uint32_t errors;
	status_t status;
	// The directory whose entry `name` names it (-1: none, the roots and
	// attribute directories), so that a repair can take the entry away.
	vnode_id parent;
	char name[B_FILE_NAME_LENGTH + 1];
};

// An entry of the directory being read whose key the repair gives the name
// its node has.
struct pending_rename {
	vnode_id id;
	char from[B_FILE_NAME_LENGTH + 1];
	char to[B_FILE_NAME_LENGTH + 1];
};

// An index still to check.
struct pending_index {
	vnode_id id;
	char name[B_FILE_NAME_LENGTH + 1];
};

namespace {

pending_directory pending(block_run run, vnode_id owner, uint32_t errors = 0,
	status_t status = B_OK, vnode_id parent = -1, const char* name = nullptr)
{
	pending_directory entry;
	entry.run = run;
	entry.owner = owner;
	entry.errors = errors;
	entry.status = status;
	entry.parent = parent;
	entry.name[0] = '\0';
	if (name != nullptr) {
		strncpy(entry.name, name, sizeof(entry.name) - 1);
		entry.name[sizeof(entry.name) - 1] = '\0';
	}
	return entry;
}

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

	// The data blocks the stream arrays of the node being checked name,
	// level by level, and whether its ranges disagree with its runs.
	uint64_t array_blocks[2];
	int32_t array_level;  // 0 indirect, 1 double indirect
	bool ranges_wrong;
	data_stream ranges;  // what they should be
	data_stream ranges_from;  // what they were when that was judged
	// With a repair, the first entry of the indirect array outside the
	// volume: the array ends before it (block, entry).
	bool array_cut;
	off_t array_cut_block;
	uint32_t array_cut_entry;

	// A node is left in place whose blocks the walk cannot all reach (an
	// attribute directory of the wrong type): a rebuilt bitmap would free
	// blocks that are still referenced, so it is not written.
	bool keep_bitmap;

	// The built-in indices' entries, taken when the first node is looked
	// up in each.
	entry_snapshot field_entries[kFieldIndices];

	// Whether the trees of indices can be searched, by index node, found
	// once: a search in a damaged tree would switch the volume to
	// read-only, and such an index is made anew at its turn instead.
	static constexpr int32_t kSoundCache = 64;
	vnode_id sound_id[kSoundCache];
	bool sound[kSoundCache];
	int32_t sound_count;

	// One bit per block: the nodes the walk has reached.  A node is entered
	// once, so a cycle (a damaged "." or "..") ends the walk; an index entry
	// naming a node the walk did not reach is stale.
	uint32_t* reached;
	uint64_t reached_words;
	// The indices, checked against the reached nodes once the walk is done.
	Stack<pending_index> indices;

	// The directory being iterated: where its entry is (for a repair that
	// takes it away), whether "." and ".." were seen, and the previous key,
	// to find keys out of order.
	vnode_id entry_parent;
	char entry_name[B_FILE_NAME_LENGTH + 1];
	bool seen_dot;
	bool seen_dot_dot;
	off_t dot_value;       // -1 while right
	off_t dot_dot_value;
	bool out_of_order;
	status_t read_status;
	// Entries of it to take away that a search could not find (its keys
	// are out of order): taken away once its leaves are sorted.
	Stack<pending_index> late_removals;
	Stack<pending_rename> late_renames;
	uint16_t last_length;
	char last_key[B_FILE_NAME_LENGTH + 1];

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
		array_blocks{0, 0},
		array_level(0),
		ranges_wrong(false),
		ranges(),
		ranges_from(),
		array_cut(false),
		array_cut_block(0),
		array_cut_entry(0),
		keep_bitmap(false),
		sound_count(0),
		reached(nullptr),
		reached_words(0),
		entry_parent(-1),
		seen_dot(false),
		seen_dot_dot(false),
		dot_value(-1),
		dot_dot_value(-1),
		out_of_order(false),
		read_status(B_OK),
		last_length(0)
	{
		entry_name[0] = '\0';
		last_key[0] = '\0';
	}

	~check_cookie()
	{
		free(shared);
		free(reached);
	}

	bool Reached(off_t block) const
	{
		uint64_t word = uint64_t(block) >> 5;
		return block >= 0 && word < reached_words && (reached[word] & (1u << (block & 31))) != 0;
	}

	// Marks `block` reached; false when it was already (or lies outside the
	// volume).
	bool Reach(off_t block)
	{
		uint64_t word = uint64_t(block) >> 5;
		if (block < 0 || word >= reached_words || (reached[word] & (1u << (block & 31))) != 0)
			return false;
		reached[word] |= 1u << (block & 31);
		return true;
	}

	void Unreach(off_t block)
	{
		uint64_t word = uint64_t(block) >> 5;
		if (block >= 0 && word < reached_words)
			reached[word] &= ~(1u << (block & 31));
	}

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
// Whether a listing of `tree` holds `name` -> `id`: a search cannot tell in a
// tree whose keys are out of order.
bool lists_entry(BPlusTree* tree, const char* name, off_t id)
{
	TreeIterator iterator(tree);
	char key[B_FILE_NAME_LENGTH + 1];
	uint16_t length = 0;
	off_t value;
	const size_t wanted = strlen(name);
	// Bounded like any walk of a damaged tree: a sibling cycle ends it.
	for (int32_t i = 0; i < (1 << 20); i++) {
		if (iterator.GetNextEntry(key, &length, B_FILE_NAME_LENGTH, &value) != B_OK)
			return false;
		if (value == id && length == wanted && memcmp(key, name, wanted) == 0)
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
	if (parent->GetTree(&tree) != B_OK || length == 0 || length > BPLUSTREE_MAX_KEY_LENGTH)
		return false;
	if (tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(length), &found) == B_OK)
		return found == id;
	return lists_entry(tree, name, id);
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

// Blocks marked in the on-disk bitmap that the check bitmap does not hold.
uint64_t BlockAllocator::CountMarkedUnusedLocked()
{
	uint32_t bitsPerBlock = fVolume->BlockSize() << 3;
	AllocationBlock cached(fVolume);
	uint64_t unused = 0;
	for (int32_t group = 0; group < fNumGroups; group++) {
		AllocationGroup& entry = fGroups[group];
		for (uint32_t block = 0; block < fBlocksPerGroup; block++) {
			if (uint64_t(block) * bitsPerBlock >= entry.fNumBits
				|| cached.SetTo(entry, uint16_t(block)) != B_OK)
				break;
			for (uint32_t bit = 0; bit < cached.NumBlockBits(); bit++) {
				off_t number = (off_t(group) << fVolume->AllocationGroupShift())
					+ off_t(block) * bitsPerBlock + bit;
				if (cached.IsUsedAt(bit) && !CheckBitmapIsUsedAt(number))
					unused++;
			}
		}
	}
	return unused;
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
	uint32_t* reached = static_cast<uint32_t*>(calloc(1, size));
	if (bitmap == nullptr || cookie == nullptr || reached == nullptr) {
		free(bitmap);
		free(reached);
		delete cookie;
		return B_NO_MEMORY;
	}
	fCheckBitmap = bitmap;
	cookie->reached = reached;
	cookie->reached_words = size / 4;
	cookie->Reach(fVolume->ToBlock(fVolume->Root()));
	if (!fVolume->Indices().IsZero())
		cookie->Reach(fVolume->ToBlock(fVolume->Indices()));

	// The super block, the bitmap and the log belong to no node.
	for (off_t block = 0; block < fVolume->ReservedBlocks(); block++)
		SetCheckBitmapAt(block);

	// The indices are popped, and so walked, first.
	if (cookie->stack.Push(pending(fVolume->Root(), -1)) != B_OK
		|| (!fVolume->Indices().IsZero()
			&& cookie->stack.Push(pending(fVolume->Indices(), -1)) != B_OK)) {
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
		// Best effort: giving back a reference this holds; it cannot be missing.
		ignore_status(put_vnode(fVolume->ID(), cookie->parent_id));
		cookie->parent = nullptr;
	}

	if (control != nullptr && control->status == B_ENTRY_NOT_FOUND) {
		bool changed;
		{
			Locker locker(fLock);
			int64_t used = int64_t(CountCheckBitmap());
			int64_t freed = int64_t(fVolume->SuperBlock().used_blocks)
				+ int64_t(control->stats.missing) - used;
			// The count in the super block may agree while the bitmap marks
			// blocks no node uses (a read-only mount does not recount it).
			const int64_t unused = int64_t(CountMarkedUnusedLocked());
			if (unused > freed)
				freed = unused;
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
		if (status == B_OK)
			status = transaction.Done();
		if (status != B_OK) {
			kel_print("kel: error writing bitmap: %s\n", status_text(status));
			break;
		}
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
			check_cookie* checking = fCheckCookie;
			if (levels == 1 && checking->array_level == 0
				&& (control->flags & CHECK_FIX_BITMAP) != 0 && !LiesInGroup(entry)) {
				// The array ends here with the repair; what follows is not
				// marked, so that the rebuilt bitmap frees it.
				// the check counts what it finds in control; the result is read from there
				ignore_status(CheckBlockRunLocked(entry, type, control));
				checking->array_cut = true;
				checking->array_cut_block = fVolume->ToBlock(run) + index;
				checking->array_cut_entry = i;
				return B_ENTRY_NOT_FOUND;
			}
			// The entries of the last level name data, which can be moved
			// like the direct runs; arrays are left where they are.
			check_cookie* cookie = fCheckCookie;
			cookie->movable = levels == 1 && cookie->data_movable;
			if (levels == 1)
				cookie->array_blocks[cookie->array_level] += entry.length;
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

static status_t FixRanges(Volume* volume, Inode* inode, const data_stream& expected,
	const data_stream& from, const check_cookie* cut);

status_t BlockAllocator::CheckInode(Inode* inode, check_control* control)
{
	if (inode == nullptr)
		return B_BAD_VALUE;
	if (control != nullptr && fCheckCookie == nullptr)
		return B_NO_INIT;

	status_t status;
	{
		ReadLocked readLocked(inode->Lock());
		Locker locker(fLock);
		if (control == nullptr)
			return CheckBlockRun(inode->BlockRun(), "inode");
		status = CheckInodeLocked(inode, control);
	}
	if (fCheckCookie->ranges_wrong && (control->flags & CHECK_FIX_BITMAP) != 0) {
		status_t fixed = FixRanges(fVolume, inode, fCheckCookie->ranges,
			fCheckCookie->ranges_from, fCheckCookie);
		if (status == B_OK)
			status = fixed;
	}
	fCheckCookie->ranges_wrong = false;
	fCheckCookie->array_cut = false;
	return status;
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
	cookie->array_blocks[0] = cookie->array_blocks[1] = 0;
	const uint32_t errorsBefore = control->errors;
	const bool fixing = (control->flags & CHECK_FIX_BITMAP) != 0;
	uint64_t direct = 0;
	// With a repair the stream ends before the first run outside the
	// volume: what lies past it cannot be read in its place.  The runs
	// after it are not marked, so that the rebuilt bitmap frees them.
	data_stream cut = data;
	bool truncated = false;

	for (size_t i = 0; i < KEL_NUM_DIRECT_BLOCKS; i++) {
		if (data.direct[i].IsZero())
			break;
		if (fixing && !LiesInGroup(data.direct[i])) {
			// The check counts what it finds in control; the result is read from there.
			ignore_status(CheckBlockRunLocked(data.direct[i], "direct", control));
			for (size_t j = i; j < KEL_NUM_DIRECT_BLOCKS; j++)
				cut.direct[j] = block_run::Run(0, 0, 0);
			cut.indirect = cut.double_indirect = block_run::Run(0, 0, 0);
			cut.max_indirect_range = cut.max_double_indirect_range = 0;
			truncated = true;
			break;
		}
		direct += data.direct[i].length;
		cookie->movable = cookie->data_movable;
		status = CheckBlockRunLocked(data.direct[i], "direct", control);
		cookie->movable = false;
		if (status != B_OK)
			return status;
	}

	if (!truncated && fixing && !data.indirect.IsZero() && !LiesInGroup(data.indirect)) {
		// The check counts what it finds in control; the result is read from there.
		ignore_status(CheckBlockRunLocked(data.indirect, "indirect", control));
		cut.indirect = cut.double_indirect = block_run::Run(0, 0, 0);
		cut.max_indirect_range = cut.max_double_indirect_range = 0;
		truncated = true;
	}
	if (!truncated && fixing && !data.double_indirect.IsZero()
		&& !LiesInGroup(data.double_indirect)) {
		// The check counts what it finds in control; the result is read from there.
		ignore_status(CheckBlockRunLocked(data.double_indirect, "double indirect", control));
		cut.double_indirect = block_run::Run(0, 0, 0);
		cut.max_double_indirect_range = 0;
		truncated = true;
	}
	if (truncated) {
		const off_t blockSize = fVolume->BlockSize();
		cut.max_direct_range = off_t(direct) * blockSize;
		if (!cut.indirect.IsZero()) {
			// The indirect runs are kept: they are checked as they are.
			cookie->array_level = 0;
			status = CheckBlockRunLocked(data.indirect, "indirect", control);
			if (status == B_OK)
				status = CheckRunArray(data.indirect, "indirect->run", nullptr, 1, control);
			if (status != B_OK && status != B_ENTRY_NOT_FOUND)
				return status;
		}
		off_t top = !cut.indirect.IsZero() ? cut.max_indirect_range : cut.max_direct_range;
		if (cut.size > top)
			cut.size = top;
		kel_print("kel: inode %" PRId64 ": its stream is cut before a run outside the volume, "
			"at %" PRId64 " bytes\n", int64_t(inode->ID()), int64_t(cut.size));
		cookie->ranges_wrong = true;
		cookie->ranges = cut;
		cookie->ranges_from = data;
		return B_OK;
	}

	if (!data.indirect.IsZero()) {
		status = CheckBlockRunLocked(data.indirect, "indirect", control);
		if (status != B_OK)
			return status;
		cookie->array_level = 0;
		cookie->array_cut = false;
		status = CheckRunArray(data.indirect, "indirect->run", nullptr, 1, control);
		if (status != B_OK && status != B_ENTRY_NOT_FOUND)
			return status;
		if (cookie->array_cut) {
			// The double-indirect runs would map offsets the cut array no
			// longer reaches: they go too (and are not marked).
			const off_t blockSize = fVolume->BlockSize();
			cut.double_indirect = block_run::Run(0, 0, 0);
			cut.max_double_indirect_range = 0;
			cut.max_direct_range = off_t(direct) * blockSize;
			cut.max_indirect_range = cut.max_direct_range
				+ off_t(cookie->array_blocks[0]) * blockSize;
			if (cut.size > cut.max_indirect_range)
				cut.size = cut.max_indirect_range;
			kel_print("kel: inode %" PRId64 ": its indirect runs are cut before a run outside "
				"the volume, at %" PRId64 " bytes\n", int64_t(inode->ID()), int64_t(cut.size));
			cookie->ranges_wrong = true;
			cookie->ranges = cut;
			cookie->ranges_from = data;
			return B_OK;
		}
	}

	if (!data.double_indirect.IsZero()) {
		status = CheckBlockRunLocked(data.double_indirect, "double indirect", control);
		if (status != B_OK)
			return status;
		cookie->array_level = 1;
		status = CheckRunArray(data.double_indirect, "double indirect->runs",
			"double indirect->runs->run", 2, control);
		if (status != B_OK && status != B_ENTRY_NOT_FOUND)
			return status;
	}

	// The ranges tell a read which runs hold an offset; runs that are all
	// valid decide what they must be.
	if ((control->errors & CHECK_INVALID_RUN) != 0 && (errorsBefore & CHECK_INVALID_RUN) == 0)
		return B_OK;
	const off_t blockSize = fVolume->BlockSize();
	data_stream expected = data;
	expected.max_direct_range = off_t(direct) * blockSize;
	off_t top = expected.max_direct_range;
	if (!data.indirect.IsZero()) {
		expected.max_indirect_range = top + off_t(cookie->array_blocks[0]) * blockSize;
		top = expected.max_indirect_range;
	}
	if (!data.double_indirect.IsZero()) {
		// Its ranges come in fixed steps; only their order is checked.
		if (expected.max_double_indirect_range < top)
			expected.max_double_indirect_range = top + off_t(cookie->array_blocks[1]) * blockSize;
		top = expected.max_double_indirect_range;
	}
	if (expected.size > top || expected.size < 0)
		expected.size = expected.size < 0 ? 0 : top;
	if (expected.max_direct_range == data.max_direct_range
		&& expected.max_indirect_range == data.max_indirect_range
		&& expected.max_double_indirect_range == data.max_double_indirect_range
		&& expected.size == data.size)
		return B_OK;
	kel_print("kel: inode %" PRId64 ": its ranges (%" PRId64 ", %" PRId64 ", %" PRId64
		", size %" PRId64 ") do not match its runs (%" PRId64 ", %" PRId64 ", %" PRId64
		", size %" PRId64 ")\n", int64_t(inode->ID()), int64_t(data.max_direct_range),
		int64_t(data.max_indirect_range), int64_t(data.max_double_indirect_range),
		int64_t(data.size), int64_t(expected.max_direct_range),
		int64_t(expected.max_indirect_range), int64_t(expected.max_double_indirect_range),
		int64_t(expected.size));
	control->errors |= CHECK_INVALID_RUN;
	cookie->ranges_wrong = true;
	cookie->ranges = expected;
	cookie->ranges_from = data;
	return B_OK;
}

static status_t write_stream(Volume* volume, Transaction* transaction, Inode* inode,
	const data_stream& expected, const data_stream& from, const check_cookie* cut);

// Writes the stream a node's runs call for, unless the stream changed since
// it was judged (`from`).
static status_t FixRanges(Volume* volume, Inode* inode, const data_stream& expected,
	const data_stream& from, const check_cookie* cut)
{
	Transaction transaction(volume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	status_t status = write_stream(volume, &transaction, inode, expected, from, cut);
	if (status != B_OK)
		return status;
	// The size index follows the new size, as after a truncation.
	if (from.size != expected.size && inode->IsFile()) {
		Index index(volume);
		status = index.UpdateSize(&transaction, inode);
		if (status != B_OK && status != B_BAD_INDEX)
			return status;
	}
	return transaction.Done();
}

static status_t write_stream(Volume* volume, Transaction* transaction, Inode* inode,
	const data_stream& expected, const data_stream& from, const check_cookie* cut)
{
	WriteLocked locked(inode->Lock());
	data_stream& data = inode->Node()->data;
	if (memcmp(&data, &from, sizeof(data)) != 0)
		return B_BUSY;
	if (cut != nullptr && cut->array_cut) {
		// The entries from the cut on, in its block and the array's later
		// blocks.
		const uint32_t perBlock = volume->BlockSize() / sizeof(block_run);
		const off_t last = volume->ToBlock(data.indirect) + data.indirect.length;
		for (off_t block = cut->array_cut_block; block < last; block++) {
			CachedBlock cached(volume);
			block_run* runs = reinterpret_cast<block_run*>(cached.SetTo(block));
			if (runs == nullptr)
				return B_IO_ERROR;
			const uint32_t first = block == cut->array_cut_block ? cut->array_cut_entry : 0;
			for (uint32_t i = first; i < perBlock; i++)
				runs[i] = block_run::Run(0, 0, 0);
			status_t status = cached.WriteBack(transaction);
			if (status != B_OK)
				return status;
		}
	}
	const data_stream old = data;
	data = expected;
	status_t status = inode->WriteBack(transaction);
	if (status != B_OK)
		data = old;
	return status;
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

// Notes whether the entry `key` of the directory being read comes after
// the one before it, as a search through the tree needs.
static void NoteKeyOrder(check_cookie* cookie, const char* key, uint16_t length)
{
	BPlusTree* tree;
	if (cookie->last_length > 0 && cookie->parent->GetTree(&tree) == B_OK
		&& tree->CompareKeys(cookie->last_key, cookie->last_length, key, length) >= 0)
		cookie->out_of_order = true;
	memcpy(cookie->last_key, key, length);
	cookie->last_length = length;
}

// "." names the directory, ".." its parent.
static void NoteDotEntry(Volume* volume, check_cookie* cookie, const char* name, off_t id)
{
	if (name[1] == '\0') {
		cookie->seen_dot = true;
		if (id != cookie->parent_id)
			cookie->dot_value = id;
	} else {
		cookie->seen_dot_dot = true;
		if (id != volume->ToVnode(cookie->parent->Parent()))
			cookie->dot_dot_value = id;
	}
}

// Points the entry `name` of `tree` at `value`: `old` is the value it has
// now, -1 when there is none.
static status_t set_entry(Transaction* transaction, BPlusTree* tree, const char* name,
	off_t old, off_t value)
{
	if (old >= 0) {
		status_t status = tree->Remove(transaction, name, old);
		if (status != B_OK)
			return status;
	}
	return tree->Insert(transaction, name, value);
}

// The keys of one leaf in the order the tree compares them; answers whether
// the leaf had to be changed.  A leaf whose keys are in order but that
// disagrees with its neighbours is left alone.
static bool sort_leaf(BPlusTree* tree, bplustree_node* node, uint32_t nodeSize)
{
	const int32_t count = node->all_key_count;
	if (count < 2 || node->UsedSize() > nodeSize)
		return false;
	struct leaf_key {
		const uint8_t* key;
		uint16_t length;
		int64_t value;
	};
	leaf_key* keys = static_cast<leaf_key*>(malloc(sizeof(leaf_key) * size_t(count)));
	uint8_t* copy = static_cast<uint8_t*>(malloc(nodeSize));
	bool changed = false;
	if (keys != nullptr && copy != nullptr) {
		memcpy(copy, node, nodeSize);
		const bplustree_node* old = reinterpret_cast<const bplustree_node*>(copy);
		// A damaged length array can put a key before the previous one's end
		// or past the key area: such a leaf is not sorted, only reported.
		bool valid = true;
		const uint16_t* ends = old->KeyLengths();
		for (int32_t i = 0; i < count && valid; i++) {
			const uint16_t start = i == 0 ? 0 : ends[i - 1];
			valid = start <= ends[i] && ends[i] <= old->all_key_length;
			if (!valid)
				break;
			keys[i].key = old->KeyAt(i, &keys[i].length);
			keys[i].value = old->ValueAt(i);
			valid = keys[i].key != nullptr;
		}
		for (int32_t i = 1; i < count && valid; i++) {
			leaf_key moving = keys[i];
			int32_t j = i;
			while (j > 0 && tree->CompareKeys(keys[j - 1].key, keys[j - 1].length, moving.key,
					moving.length) > 0) {
				keys[j] = keys[j - 1];
				j--;
				changed = true;
			}
			keys[j] = moving;
		}
		if (valid && changed) {
			uint16_t end = 0;
			for (int32_t i = 0; i < count; i++) {
				memcpy(node->Keys() + end, keys[i].key, keys[i].length);
				end = uint16_t(end + keys[i].length);
				node->KeyLengths()[i] = end;
				node->SetValueAt(i, keys[i].value);
			}
		}
		changed = valid && changed;
	}
	free(keys);
	free(copy);
	return changed;
}

// Takes key `index` out of a leaf by writing the leaf anew without it.
static void drop_leaf_key(bplustree_node* node, int32_t index, uint32_t nodeSize)
{
	uint8_t* copy = static_cast<uint8_t*>(malloc(nodeSize));
	if (copy == nullptr)
		return;
	memcpy(copy, node, nodeSize);
	const bplustree_node* old = reinterpret_cast<const bplustree_node*>(copy);
	uint16_t dropped = 0;
	old->KeyAt(index, &dropped);
	node->all_key_count = uint16_t(old->all_key_count - 1);
	node->all_key_length = uint16_t(old->all_key_length - dropped);
	memset(node->Keys(), 0, nodeSize - bplustree_node::kHeadSize);
	uint16_t end = 0;
	for (int32_t from = 0, to = 0; from < old->all_key_count; from++) {
		if (from == index)
			continue;
		uint16_t length = 0;
		const uint8_t* key = old->KeyAt(from, &length);
		memcpy(node->Keys() + end, key, length);
		end = uint16_t(end + length);
		node->KeyLengths()[to] = end;
		node->SetValueAt(to, old->ValueAt(from));
		to++;
	}
	free(copy);
}

// Takes the entry `name` -> `id` out of whatever leaf holds it, without a
// search: for a key that damage moved out of the place a search looks in.
// B_ENTRY_NOT_FOUND when no leaf holds it (or only as its last key).
static status_t remove_listed_entry(Volume* volume, Inode* directory, BPlusTree* tree,
	const char* name, off_t id)
{
	Transaction transaction(volume, directory->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	CachedNode cached(tree);
	const bplustree_header* header = cached.SetToHeader();
	if (header == nullptr)
		return B_IO_ERROR;
	const uint32_t nodeSize = header->node_size;
	const off_t limit = header->maximum_size / (nodeSize != 0 ? nodeSize : 1) + 1;
	const uint32_t levels = header->max_number_of_levels;
	off_t offset = header->root_node_pointer;
	for (uint32_t level = 0; level <= levels && offset > 0; level++) {
		const bplustree_node* inner = cached.SetTo(offset);
		if (inner == nullptr)
			return B_BAD_VALUE;
		if (inner->IsLeaf())
			break;
		offset = inner->all_key_count > 0 ? inner->ValueAt(0) : int64_t(inner->overflow_link);
	}
	const size_t wanted = strlen(name);
	for (off_t visited = 0; offset > 0 && visited < limit; visited++) {
		bplustree_node* leaf = cached.SetTo(offset);
		if (leaf == nullptr || !leaf->IsLeaf() || bplustree_check_integrity(leaf, nodeSize) != B_OK)
			return B_BAD_VALUE;
		for (int32_t i = 0; i < leaf->all_key_count; i++) {
			uint16_t length = 0;
			const uint8_t* key = leaf->KeyAt(i, &length);
			if (key == nullptr || length != wanted || memcmp(key, name, wanted) != 0
				|| leaf->ValueAt(i) != id)
				continue;
			if (leaf->all_key_count < 2)
				return B_ENTRY_NOT_FOUND;
			drop_leaf_key(leaf, i, nodeSize);
			status_t status = cached.WriteBack(&transaction);
			if (status != B_OK)
				return status;
			return transaction.Done();
		}
		offset = leaf->right_link;
	}
	return B_ENTRY_NOT_FOUND;
}

// Whether every node a search can reach (from the root through the inner
// nodes) lies inside the tree and holds keys that fit it.  A listing reads
// only the leaves, so a damaged inner node shows only when a lookup trips
// over it, and then the volume goes read-only.
static bool tree_is_sound(BPlusTree* tree);

// tree_is_sound for the index `node`, remembered for the check.
static bool index_is_sound(check_cookie* cookie, Inode* node, BPlusTree* tree)
{
	for (int32_t i = 0; i < cookie->sound_count; i++) {
		if (cookie->sound_id[i] == node->ID())
			return cookie->sound[i];
	}
	bool sound;
	{
		// Changes of the tree run in transactions: holding the journal
		// keeps them out while the nodes are read.
		Transaction transaction(node->GetVolume(), node->BlockNumber());
		sound = tree_is_sound(tree);
		// Only read under it: a failed commit of earlier changes has turned
		// the volume read-only, which the check sees on its next change.
		if (transaction.IsStarted())
			ignore_status(transaction.Done());
	}
	if (cookie->sound_count < check_cookie::kSoundCache) {
		cookie->sound_id[cookie->sound_count] = node->ID();
		cookie->sound[cookie->sound_count++] = sound;
	}
	return sound;
}

static bool tree_is_sound(BPlusTree* tree)
{
	CachedNode cached(tree);
	const bplustree_header* header = cached.SetToHeader();
	if (header == nullptr)
		return false;
	const uint32_t nodeSize = header->node_size;
	const uint32_t levels = header->max_number_of_levels;
	const off_t limit = nodeSize != 0 ? header->maximum_size / nodeSize + 1 : 0;
	struct tree_place {
		off_t offset;
		uint32_t level;
	};
	Stack<tree_place> pending;
	if (pending.Push({header->root_node_pointer, 1}) != B_OK)
		return true;
	tree_place next;
	for (off_t visited = 0; pending.Pop(&next); visited++) {
		if (visited > limit || next.level > levels)
			return false;
		const bplustree_node* node = cached.SetTo(next.offset);
		if (node == nullptr || bplustree_check_integrity(node, nodeSize) != B_OK)
			return false;
		if (node->IsLeaf())
			continue;
		for (int32_t i = 0; i < node->all_key_count; i++) {
			if (pending.Push({node->ValueAt(i), next.level + 1}) != B_OK)
				return true;
		}
		if (pending.Push({off_t(node->overflow_link), next.level + 1}) != B_OK)
			return true;
	}
	return true;
}

// Puts the keys of every leaf of `tree` back in order, in one transaction.
// Answers B_OK when the leaves could be walked and written.
static status_t sort_leaves(Volume* volume, Inode* node, BPlusTree* tree)
{
	Transaction transaction(volume, node->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	CachedNode cached(tree);
	const bplustree_header* header = cached.SetToHeader();
	if (header == nullptr)
		return B_IO_ERROR;
	const uint32_t nodeSize = header->node_size;
	off_t offset = header->root_node_pointer;
	const off_t limit = header->maximum_size / (nodeSize != 0 ? nodeSize : 1) + 1;
	const uint32_t levels = header->max_number_of_levels;
	for (uint32_t level = 0; level <= levels && offset > 0; level++) {
		const bplustree_node* inner = cached.SetTo(offset);
		if (inner == nullptr)
			return B_BAD_VALUE;
		if (inner->IsLeaf())
			break;
		offset = inner->all_key_count > 0 ? inner->ValueAt(0) : int64_t(inner->overflow_link);
	}
	for (off_t visited = 0; offset > 0 && visited < limit; visited++) {
		bplustree_node* leaf = cached.SetTo(offset);
		if (leaf == nullptr || !leaf->IsLeaf())
			return B_BAD_VALUE;
		if (sort_leaf(tree, leaf, nodeSize)) {
			status_t status = cached.WriteBack(&transaction);
			if (status != B_OK)
				return status;
		}
		offset = leaf->right_link;
	}
	return transaction.Done();
}

static status_t RemoveEntry(Volume* volume, Inode* directory, const char* name, vnode_id id);

// Enters `name` -> `id` in `directory` in a transaction of its own.
static status_t set_entry_in(Volume* volume, Inode* directory, BPlusTree* tree,
	const char* name, off_t id)
{
	Transaction transaction(volume, directory->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	status_t status = tree->Insert(&transaction, name, id);
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

// At the end of a directory's entries: reports what the listing showed (a
// tree that could not be read on, keys out of order, a missing or wrong "."
// or "..") and repairs what it can.  B_INTERRUPTED when there is nothing to
// report.  Gives the directory back either way.
status_t BlockAllocator::EndDirectory(check_control* control)
{
	check_cookie* cookie = fCheckCookie;
	Inode* directory = cookie->parent;
	const bool plain = (cookie->parent_mode
		& (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) == S_DIRECTORY;
	const bool dots = plain && (!cookie->seen_dot || !cookie->seen_dot_dot
		|| cookie->dot_value >= 0 || cookie->dot_dot_value >= 0);
	const bool damaged = dots || cookie->out_of_order || cookie->read_status != B_OK;
	// Renames and removals the entries' reports asked for are done here.
	const bool pending = !cookie->late_renames.IsEmpty() || !cookie->late_removals.IsEmpty();
	bool report = damaged;

	if (damaged || pending) {
		const off_t block = directory->BlockNumber();
		control->errors = damaged ? CHECK_BAD_TREE : 0;
		copy_node_name(control, directory);
		control->inode = directory->ID();
		control->mode = uint32_t(directory->Mode());
		control->status = B_ERROR;
		if (cookie->out_of_order)
			kel_print("kel: check: the directory at %" PRId64 " has keys out of order\n",
				int64_t(block));
		if (dots) {
			kel_print("kel: check: the directory at %" PRId64 " has a missing or wrong "
				"\".\" or \"..\"\n", int64_t(block));
		}

		status_t status = B_OK;
		BPlusTree* tree = nullptr;
		if ((control->flags & CHECK_FIX_BITMAP) == 0 || directory->GetTree(&tree) != B_OK)
			status = B_ERROR;
		if (status == B_OK && cookie->out_of_order)
			status = sort_leaves(fVolume, directory, tree);
		pending_rename rename;
		while (status == B_OK && cookie->late_renames.Pop(&rename)) {
			status = RemoveEntry(fVolume, directory, rename.from, rename.id);
			if (status == B_ENTRY_NOT_FOUND)
				status = remove_listed_entry(fVolume, directory, tree, rename.from, rename.id);
			if (status == B_OK)
				status = set_entry_in(fVolume, directory, tree, rename.to, rename.id);
			if (status == B_OK)
				kel_print("kel: check: \"%s\" is named \"%s\" again, as its node is\n",
					rename.from, rename.to);
		}
		pending_index late;
		while (status == B_OK && cookie->late_removals.Pop(&late)) {
			status = RemoveEntry(fVolume, directory, late.name, late.id);
			if (status == B_ENTRY_NOT_FOUND)
				status = remove_listed_entry(fVolume, directory, tree, late.name, late.id);
		}
		if (status == B_OK && dots) {
			Transaction transaction(fVolume, block);
			status = transaction.IsStarted() ? B_OK : B_ERROR;
			const off_t parent = fVolume->ToVnode(directory->Parent());
			if (status == B_OK && (!cookie->seen_dot || cookie->dot_value >= 0))
				status = set_entry(&transaction, tree, ".", cookie->dot_value, directory->ID());
			if (status == B_OK && (!cookie->seen_dot_dot || cookie->dot_dot_value >= 0))
				status = set_entry(&transaction, tree, "..", cookie->dot_dot_value, parent);
			if (status == B_OK)
				status = transaction.Done();
		}
		if (status == B_OK && cookie->read_status != B_OK) {
			// What could not be read cannot be put right here.
			kel_print("kel: check: the rest of the directory at %" PRId64 " is lost to the "
				"check; copy what it lists elsewhere\n", int64_t(block));
			status = cookie->read_status;
		}
		if ((control->flags & CHECK_FIX_BITMAP) != 0)
			control->status = status;
		report = damaged || control->status != B_OK;
	}

	delete cookie->iterator;
	cookie->iterator = nullptr;
	// Best effort: giving back a reference this holds; it cannot be missing.
	ignore_status(put_vnode(fVolume->ID(), cookie->parent_id));
	cookie->parent = nullptr;
	return report ? B_OK : B_INTERRUPTED;
}

static status_t detach_attribute_directory(Volume* volume, Inode* owner, Inode* directory);

// A directory that was named but whose tree cannot be opened: reported, and
// with a repair taken out of the directory that names it, so that it can
// neither trap the user nor keep its blocks (the rebuilt bitmap frees them,
// the indices drop its entries).
status_t BlockAllocator::ReportUnreadableDirectory(check_control* control,
	const pending_directory& next, Inode* inode)
{
	check_cookie* cookie = fCheckCookie;
	const vnode_id id = fVolume->ToVnode(next.run);
	control->errors = next.errors | CHECK_COULD_NOT_OPEN;
	control->inode = id;
	control->mode = inode != nullptr ? uint32_t(inode->Mode()) : 0;
	set_name(control, next.name[0] != '\0' ? next.name : nullptr);
	control->status = B_ERROR;
	if ((control->flags & CHECK_FIX_BITMAP) == 0)
		return B_OK;
	if (next.owner >= 0) {
		// An attribute directory that cannot be read: its file goes on
		// without it (the attributes in its inode stay).
		Vnode ownerVnode(fVolume, next.owner);
		Inode* owner;
		control->status = ownerVnode.Get(&owner);
		if (control->status == B_OK)
			control->status = detach_attribute_directory(fVolume, owner, nullptr);
		return B_OK;
	}
	if (next.parent < 0)
		return B_OK;

	Vnode parentVnode(fVolume, next.parent);
	Inode* parent;
	status_t status = parentVnode.Get(&parent);
	if (status == B_OK) {
		Transaction transaction(fVolume, parent->BlockNumber());
		status = transaction.IsStarted() ? B_OK : B_ERROR;
		BPlusTree* tree;
		if (status == B_OK && names_node(parent, next.name, id)) {
			status = parent->GetTree(&tree);
			if (status == B_OK)
				status = tree->Remove(&transaction, next.name, id);
		}
		if (status == B_OK)
			status = transaction.Done();
	}
	if (status == B_OK) {
		kel_print("kel: check: the directory \"%s\" at %" PRId64 " cannot be read and is "
			"taken out of its parent\n", next.name, int64_t(fVolume->ToBlock(next.run)));
		cookie->Unreach(fVolume->ToBlock(next.run));
	}
	control->status = status;
	return B_OK;
}

// Takes the entry `name` -> `id` out of `directory`, leaving the node alone.
static status_t RemoveEntry(Volume* volume, Inode* directory, const char* name, vnode_id id)
{
	Transaction transaction(volume, directory->BlockNumber());
	status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
	BPlusTree* tree;
	if (status == B_OK && names_node(directory, name, id)) {
		status = directory->GetTree(&tree);
		if (status == B_OK)
			status = tree->Remove(&transaction, name, id);
	}
	if (status == B_OK)
		status = transaction.Done();
	return status;
}

// An entry naming a node the walk reached before (a cycle through a damaged
// "." or "..", or a directory named twice), or a directory that lives
// elsewhere under another name: reported, not entered, and with a repair the
// entry is taken away (the node keeps its other entry).
status_t BlockAllocator::ReportLinkedTwice(check_control* control, const char* name,
	Inode* inode)
{
	check_cookie* cookie = fCheckCookie;
	kel_print("kel: check: \"%s\" in the directory at %" PRId64 " names inode %" PRId64
		", which is reached through another entry\n", name,
		int64_t(cookie->parent->BlockNumber()), int64_t(inode->ID()));
	control->errors |= CHECK_LINKED_TWICE;
	control->mode = uint32_t(inode->Mode());
	control->status = B_ERROR;
	if ((control->flags & CHECK_FIX_BITMAP) == 0)
		return B_OK;

	control->status = RemoveEntry(fVolume, cookie->parent, name, inode->ID());
	if (control->status == B_ENTRY_NOT_FOUND) {
		// Listed but not found by a search: the directory's keys are out of
		// order, and the entry goes once they are sorted.
		pending_index late;
		late.id = inode->ID();
		strncpy(late.name, name, sizeof(late.name) - 1);
		late.name[sizeof(late.name) - 1] = '\0';
		cookie->out_of_order = true;
		control->status = cookie->late_removals.Push(late);
	}
	return B_OK;
}

// A node in a plain directory names that directory as its parent; the
// repair points it there.
void BlockAllocator::CheckParent(Inode* inode, check_control* control)
{
	check_cookie* cookie = fCheckCookie;
	if ((cookie->parent_mode & (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY))
			!= S_DIRECTORY
		|| inode->Parent() == cookie->current)
		return;
	kel_print("kel: check: inode %" PRId64 " names %" PRId64 " as its parent, but is listed in "
		"the directory at %" PRId64 "\n", int64_t(inode->ID()),
		int64_t(fVolume->ToBlock(inode->Parent())), int64_t(fVolume->ToBlock(cookie->current)));
	control->errors |= CHECK_WRONG_PARENT;
	if ((control->flags & CHECK_FIX_BITMAP) == 0) {
		control->status = B_ERROR;
		return;
	}
	Transaction transaction(fVolume, inode->BlockNumber());
	status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
	if (status == B_OK) {
		WriteLocked locked(inode->Lock());
		block_run old = inode->Parent();
		inode->Node()->parent = cookie->current;
		status = inode->WriteBack(&transaction);
		if (status != B_OK)
			inode->Node()->parent = old;
	}
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK)
		control->status = status;
}

// An entry whose key is not its node's name: when the "name" index agrees
// with the node (the key is what was damaged) and the directory has no
// entry of that name, the repair renames the entry once the directory's
// listing is done (a damaged key is out of place for a search).  Whether the
// rename was queued (or a failure to queue it reported).
bool BlockAllocator::QueueRename(check_control* control, const char* name, Inode* inode)
{
	check_cookie* cookie = fCheckCookie;
	if ((control->flags & CHECK_FIX_BITMAP) == 0
		|| (cookie->parent_mode & (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY))
			!= S_DIRECTORY)
		return false;
	pending_rename rename;
	rename.id = inode->ID();
	{
		SimpleLocker locker(inode->SmallDataLock());
		const char* own = inode->Name();
		if (own == nullptr || own[0] == '\0' || strchr(own, '/') != nullptr)
			return false;
		strncpy(rename.to, own, sizeof(rename.to) - 1);
		rename.to[sizeof(rename.to) - 1] = '\0';
	}
	strncpy(rename.from, name, sizeof(rename.from) - 1);
	rename.from[sizeof(rename.from) - 1] = '\0';
	Index index(fVolume);
	BPlusTree* names;
	BPlusTree* tree;
	off_t taken;
	const uint16_t length = uint16_t(strlen(rename.to));
	if (strcmp(rename.to, ".") == 0 || strcmp(rename.to, "..") == 0
		|| index.SetTo("name") != B_OK || index.Node()->GetTree(&names) != B_OK
		|| !index_is_sound(cookie, index.Node(), names)
		|| !tree_holds(names, reinterpret_cast<const uint8_t*>(rename.to), length, rename.id)
		|| cookie->parent->GetTree(&tree) != B_OK
		|| tree->Find(reinterpret_cast<const uint8_t*>(rename.to), length, &taken)
			!= B_ENTRY_NOT_FOUND)
		return false;
	if (cookie->late_renames.Push(rename) != B_OK)
		control->status = B_NO_MEMORY;
	return true;
}

// Whether the "name" index is sound and holds `name` -> the node's id.
static bool name_index_holds(Volume* volume, check_cookie* cookie, const char* name,
	uint16_t length, vnode_id id)
{
	Index index(volume);
	BPlusTree* names;
	return index.SetTo("name") == B_OK && index.Node()->GetTree(&names) == B_OK
		&& index_is_sound(cookie, index.Node(), names)
		&& tree_holds(names, reinterpret_cast<const uint8_t*>(name), length, id);
}

// The other way round: when the "name" index agrees with the entry, or the
// node has lost its name altogether, the node's own name is what was
// damaged, and the repair gives it the entry's name again (the index check
// that follows the walk then holds the index to it).  Left alone where the
// node has a name and the index agrees with neither: nothing then tells
// which name is right.
void BlockAllocator::RepairNodeName(check_control* control, const char* name, Inode* inode)
{
	check_cookie* cookie = fCheckCookie;
	const uint16_t length = uint16_t(strlen(name));
	if ((control->flags & CHECK_FIX_BITMAP) == 0 || !inode->IsRegularNode()
		|| (cookie->parent_mode & (S_DIRECTORY | S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY))
			!= S_DIRECTORY
		|| length == 0 || length >= B_FILE_NAME_LENGTH || strchr(name, '/') != nullptr)
		return;
	bool nameless;
	{
		SimpleLocker locker(inode->SmallDataLock());
		const char* own = inode->Name();
		nameless = own == nullptr || own[0] == '\0';
	}
	if (!nameless && !name_index_holds(fVolume, cookie, name, length, inode->ID()))
		return;

	Transaction transaction(fVolume, inode->BlockNumber());
	status_t status = transaction.IsStarted() ? B_OK : B_ERROR;
	if (status == B_OK) {
		WriteLocked locked(inode->Lock());
		// The block joins the transaction before the name changes in place,
		// so that a failure is undone with it.  A name lost in a damaged
		// area is only written once the area can be walked again.
		status = inode->WriteBack(&transaction);
		if (status == B_OK && inode->CutDamagedSmallData()) {
			kel_print("kel: check: the attributes of \"%s\" kept in its node were damaged: "
				"the unreadable ones are dropped\n", name);
		}
		if (status == B_OK)
			status = inode->SetName(&transaction, name);
		if (status == B_OK)
			status = inode->WriteBack(&transaction);
	}
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK) {
		control->status = status;
		return;
	}
	kel_print("kel: check: the node of \"%s\" has its entry's name again\n", name);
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
				cookie->read_status = status;
			}
			status = EndDirectory(control);
			if (status == B_INTERRUPTED)
				continue;
			return status;
		}
		if (length > B_FILE_NAME_LENGTH)
			length = B_FILE_NAME_LENGTH;
		name[length] = '\0';
		NoteKeyOrder(cookie, name, length);
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
			NoteDotEntry(fVolume, cookie, name, id);
			continue;
		}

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
		&& cookie->stack.Push(pending(inode->Attributes(), inode->ID())) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer()) {
		// Reported as a directory when its run is popped.
		return cookie->stack.Push(pending(inode->BlockRun(), -1)) == B_OK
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
		// The indices last: only now is every node they may name known.
		if (!cookie->indices.IsEmpty())
			return NextIndex(control);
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
		if (!cookie->Reach(fVolume->ToBlock(cookie->current))) {
			// Another node's attribute directory, or a directory reached
			// before: walked once.
			kel_print("kel: check: inode %" PRId64 ": its attribute directory at %" PRId64
				" is reached a second time\n", int64_t(next.owner),
				int64_t(fVolume->ToBlock(cookie->current)));
			control->errors = errors | CHECK_LINKED_TWICE;
			control->status = B_ERROR;
			if ((control->flags & CHECK_FIX_BITMAP) != 0) {
				Vnode ownerVnode(fVolume, next.owner);
				Inode* owner;
				control->status = ownerVnode.Get(&owner);
				if (control->status == B_OK)
					control->status = detach_attribute_directory(fVolume, owner, nullptr);
			}
			return B_OK;
		}
	}

	off_t block = fVolume->ToBlock(cookie->current);
	Vnode vnode(fVolume, cookie->current);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK) {
		kel_print("kel: check: Could not open inode at %" PRId64 "\n", int64_t(block));
		return ReportUnreadableDirectory(control, next, nullptr);
	}
	if (!inode->IsContainer()) {
		kel_print("kel: check: inode at %" PRId64 " should have been a directory\n",
			int64_t(block));
		return ReportUnreadableDirectory(control, next, inode);
	}
	BPlusTree* tree;
	if (inode->GetTree(&tree) != B_OK) {
		kel_print("kel: check: could not open b+tree from inode at %" PRId64 "\n",
			int64_t(block));
		return ReportUnreadableDirectory(control, next, inode);
	}

	bool sound;
	{
		Transaction transaction(fVolume, inode->BlockNumber());
		sound = tree_is_sound(tree);
		// Only read under it: a failed commit of earlier changes has turned
		// the volume read-only, which the check sees on its next change.
		if (transaction.IsStarted())
			ignore_status(transaction.Done());
	}
	if (!sound) {
		kel_print("kel: check: a node of the tree of the directory at %" PRId64 " is damaged: "
			"lookups in it fail; copy what it lists elsewhere\n", int64_t(block));
		errors |= CHECK_BAD_TREE;
		found = B_ERROR;
	}

	cookie->iterator = new(std::nothrow) TreeIterator(tree);
	if (cookie->iterator == nullptr)
		return report_error("CheckNextNode", 812, B_NO_MEMORY);
	cookie->parent = inode;
	cookie->parent_id = inode->ID();
	cookie->parent_mode = inode->Mode();
	cookie->entry_parent = next.parent;
	strcpy(cookie->entry_name, next.name);
	cookie->seen_dot = cookie->seen_dot_dot = cookie->out_of_order = false;
	cookie->dot_value = cookie->dot_dot_value = -1;
	pending_index dropped;
	while (cookie->late_removals.Pop(&dropped))
		;
	pending_rename unnamed;
	while (cookie->late_renames.Pop(&unnamed))
		;
	cookie->read_status = B_OK;
	cookie->last_length = 0;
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
			// The step already failed and its transaction is undone; that failure is the answer.
			ignore_status(unremove_vnode(volume->ID(), directory->ID()));
			directory->ClearFlags(INODE_DONT_FREE_SPACE);
		}
		return status;
	}
	status = transaction.Done();
	if (status != B_OK)
		return status;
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
		// The step already failed and its transaction is undone; that failure is the answer.
		ignore_status(unremove_vnode(volume->ID(), directory->ID()));
		return status;
	}
	owner->Node()->attributes = block_run::Run(0, 0, 0);
	return owner->WriteBack(transaction);
}

// Pushes what the walk must still visit below `inode`: its attribute
// directory, and its own run when it is a container (not an index), with
// the findings of its entry.
status_t BlockAllocator::PushReachable(Inode* inode, uint32_t errors, status_t status,
	const char* name)
{
	check_cookie* cookie = fCheckCookie;
	if (!inode->Attributes().IsZero()
		&& cookie->stack.Push(pending(inode->Attributes(), inode->ID())) != B_OK)
		return B_NO_MEMORY;
	if (inode->IsContainer() && !inode->IsIndex()
		&& cookie->stack.Push(pending(inode->BlockRun(), -1, errors, status,
			name != nullptr ? cookie->parent_id : -1, name)) != B_OK)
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
	// The check counts what it finds in control; the result is read from there.
	if (!inode->IsContainer() || inode->IsIndex())
		ignore_status(CheckInode(inode, control));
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
	// The check counts what it finds in control; the result is read from there.
	if (directory != nullptr)
		ignore_status(CheckInode(directory, control));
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
	if (!names_node(directory, name, id))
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
	const status_t loaded = vnode.Get(&inode);
	if (loaded != B_OK) {
		if (entry_changed(fVolume, cookie->parent, name, id, false))
			return B_INTERRUPTED;
		kel_print("kel: Could not open inode ID %" PRId64 "!\n", int64_t(id));
		control->errors |= CHECK_COULD_NOT_OPEN;
		control->status = B_ERROR;
		// A node that is busy (marked as being created) may be whole but
		// for that mark: its entry stays, reported.
		if ((control->flags & CHECK_FIX_BITMAP) != 0 && loaded != B_NO_MEMORY
			&& loaded != B_BUSY) {
			// Nothing of the node can be read: the entry only keeps its
			// name taken.  The blocks the node had are freed with the
			// bitmap, its index entries as stale.
			control->status = RemoveEntry(fVolume, cookie->parent, name, id);
			if (control->status == B_OK)
				kel_print("kel: check: the entry \"%s\" of a node that cannot be read is "
					"removed\n", name);
		}
		return B_OK;
	}

	// A node is entered once: a second entry (a cycle through a damaged "."
	// or "..") is reported and not followed.  The first entry is kept even
	// when the node's name or parent disagree with it: those fields may be
	// what was damaged, and taking the entry away would lose the node.
	bool matches = inode->Parent() == cookie->current;
	if (matches && inode->IsRegularNode()) {
		SimpleLocker locker(inode->SmallDataLock());
		const char* own = inode->Name();
		matches = own != nullptr && strcmp(own, name) == 0;
	}
	if (cookie->Reached(fVolume->VnodeToBlock(id))) {
		if (entry_changed(fVolume, cookie->parent, name, id, true))
			return B_INTERRUPTED;
		if (matches) {
			// This entry looks right and an earlier one did not: both are
			// reported, neither is taken away.
			kel_print("kel: check: \"%s\" names inode %" PRId64 ", which is reached through "
				"another entry\n", name, int64_t(id));
			control->errors |= CHECK_LINKED_TWICE;
			control->mode = uint32_t(inode->Mode());
			control->status = B_ERROR;
			return B_OK;
		}
		return ReportLinkedTwice(control, name, inode);
	}
	cookie->Reach(fVolume->VnodeToBlock(id));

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
	if ((control->errors & CHECK_NAMES_DIFFER) != 0 && !QueueRename(control, name, inode))
		RepairNodeName(control, name, inode);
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
		if (inode->Parent() != cookie->current) {
			// The node belongs to another directory: the entry is what is
			// wrong, and removing the node would delete it there too.  It
			// is walked where it belongs.
			cookie->Unreach(fVolume->VnodeToBlock(id));
			control->status = B_ERROR;
			if ((control->flags & both) == both)
				control->status = RemoveEntry(fVolume, cookie->parent, name, id);
			return B_OK;
		}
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
				if (status != B_OK) {
					inode->ClearFlags(INODE_DONT_FREE_SPACE);
				} else {
					// The removal stays (in memory); the failed commit is
					// this node's result.
					status_t committed = transaction.Done();
					if (committed != B_OK)
						control->status = committed;
				}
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

	control->status = B_OK;
	if (inode->IsRegularNode())
		CheckParent(inode, control);

	if (inode->IsContainer() && !inode->IsIndex()) {
		// A directory's entry is judged now and reported with the
		// directory, when its run is popped.
		CheckNodeInIndices(inode, control);
		CheckNodeInUserIndices(inode, control);
		status_t status = PushReachable(inode, control->errors, control->status, name);
		return status != B_OK ? status : B_INTERRUPTED;
	}
	status_t status = PushReachable(inode, 0, B_OK);
	if (status != B_OK)
		return status;

	if (inode->IsIndex() && (cookie->parent_mode & S_INDEX_DIRECTORY) != 0) {
		// Checked when the walk is done, against every node it reached.
		pending_index index;
		index.id = id;
		strncpy(index.name, name, sizeof(index.name) - 1);
		index.name[sizeof(index.name) - 1] = '\0';
		return cookie->indices.Push(index) == B_OK ? B_INTERRUPTED : B_NO_MEMORY;
	}

	const status_t found = control->status;
	control->status = CheckInode(inode, control);
	if (control->status == B_OK)
		control->status = found;
	CheckNodeInIndices(inode, control);
	CheckNodeInUserIndices(inode, control);
	return B_OK;
}

// Reports the next index: its blocks, and its entries against the nodes.
status_t BlockAllocator::NextIndex(check_control* control)
{
	check_cookie* cookie = fCheckCookie;
	pending_index next;
	cookie->indices.Pop(&next);
	set_name(control, next.name);
	control->inode = next.id;
	control->errors = 0;
	control->mode = 0;
	Vnode vnode(fVolume, next.id);
	Inode* index;
	if (vnode.Get(&index) != B_OK) {
		kel_print("kel: Could not open inode ID %" PRId64 "!\n", int64_t(next.id));
		control->errors |= CHECK_COULD_NOT_OPEN;
		control->status = B_ERROR;
		return B_OK;
	}
	control->mode = uint32_t(index->Mode());
	control->status = CheckInode(index, control);
	CheckIndexEntries(index, control);
	return B_OK;
}

// #pragma mark - the built-in indices

static size_t key_size_of(int32_t mode)
{
	switch (mode & S_INDEX_TYPES) {
		case S_KEY_INT32:
		case S_KEY_UINT32:
		case S_KEY_FLOAT:
			return 4;
		case S_KEY_INT64:
		case S_KEY_UINT64:
		case S_KEY_DOUBLE:
			return 8;
		default:
			return 0;
	}
}

// The key `node` has in the attribute index `name` of `mode`: the start of
// its attribute of that name, when the attribute's type is the index's and
// a number has the index's size.  False when it should have no entry.
static bool user_key_of(Inode* node, const char* name, int32_t mode, field_key* key)
{
	if ((node->Flags() & INODE_DELETED) != 0)
		return false;
	uint32_t type = 0;
	off_t size = -1;
	{
		SimpleLocker locker(node->SmallDataLock());
		const small_data* item = node->FindSmallData(name);
		if (item != nullptr) {
			type = item->type;
			size = item->data_size;
		}
	}
	if (size < 0) {
		Inode* attribute;
		if (node->GetAttribute(name, &attribute) != B_OK)
			return false;
		type = attribute->Node()->type;
		size = attribute->Size();
		node->ReleaseAttribute(attribute);
	}
	if (type == KEL_MIME_STRING_TYPE)
		type = KEL_STRING_TYPE;
	const size_t keySize = key_size_of(mode);
	if (size <= 0 || type != index_type_for_mode(mode)
		|| (keySize != 0 && size != off_t(keySize)))
		return false;
	size_t length = sizeof(key->bytes);
	if (node->ReadAttribute(name, int32_t(type), 0, key->bytes, &length) != B_OK || length == 0)
		return false;
	key->length = uint16_t(length);
	return true;
}

// What an index is keyed by: a field of the inode (`field` >= 0) or the
// attribute of the index's name.
struct index_kind {
	int32_t field;
	const char* name;
	int32_t mode;
	size_t key_size;
};

// Whether the loaded `node` should have the entry `key`; takes the node's
// locks itself.
static bool node_has_key(Inode* node, const index_kind& kind, const field_key& key)
{
	if (kind.field >= 0) {
		ReadLocked locked(node->Lock());
		return has_entry(node, kind.field, key);
	}
	field_key own;
	return user_key_of(node, kind.name, kind.mode, &own) && own == key;
}

static void any_key_text(const index_kind& kind, const field_key& key, char* text, size_t size)
{
	if (kind.field >= 0)
		key_text(kind.field, key, text, size);
	else if (kind.key_size == 4 && key.length == 4)
		snprintf(text, size, "%" PRId32, kel_load<int32_t>(key.bytes));
	else if (kind.key_size == 8 && key.length == 8)
		snprintf(text, size, "%" PRId64, kel_load<int64_t>(key.bytes));
	else if (kind.key_size == 0)
		snprintf(text, size, "\"%.*s\"", int(key.length), reinterpret_cast<const char*>(key.bytes));
	else
		snprintf(text, size, "(%u bytes)", unsigned(key.length));
}

// Whether the loaded `node` is part of the volume: the walk reached it, or
// the directory it names as its parent lists it (a rename during the walk
// may have moved it into a directory the walk had passed).  An orphan of a
// crash is in no directory.
static bool in_volume(Volume* volume, check_cookie* cookie, bool changed, Inode* node)
{
	if (changed || cookie->Reached(volume->VnodeToBlock(node->ID())))
		return true;
	if (!node->IsRegularNode() || (node->Flags() & INODE_DELETED) != 0)
		return false;
	char name[B_FILE_NAME_LENGTH + 1];
	{
		SimpleLocker locker(node->SmallDataLock());
		const char* own = node->Name();
		if (own == nullptr)
			return false;
		strncpy(name, own, sizeof(name) - 1);
		name[sizeof(name) - 1] = '\0';
	}
	if (node->Parent() == node->BlockRun())
		return false;
	Vnode vnode(volume, node->Parent());
	Inode* parent;
	return vnode.Get(&parent) == B_OK && parent->IsContainer()
		&& names_node(parent, name, node->ID());
}

// The iterator holds nothing between entries, so an entry it read may have
// been removed with its node since, or belong to a node that a creation, an
// unlink or a close is changing right now.  Whether the entry `key` -> `id`
// is stale all the same: it is looked up again with the journal held, so
// that no such change is half-way (they run in transactions), and then
// judged again against its node.  A node the walk did not reach is not
// in the volume (an orphan of a crash, a freed block) unless the volume
// changed meanwhile.  No node is loaded while the journal is held: the last
// reference to a removed node may be waiting for the journal to free it.
static bool index_entry_stale(Volume* volume, check_cookie* cookie, bool changed, Inode* index,
	BPlusTree* tree, const index_kind& kind, const field_key& key, off_t id)
{
	{
		Transaction transaction(volume, index->BlockNumber());
		bool remains = tree_holds(tree, key.bytes, key.length, id);
		// Only read under it: a failed commit of earlier changes has turned
		// the volume read-only, which the check sees on its next change.
		if (transaction.IsStarted())
			ignore_status(transaction.Done());
		if (!remains)
			return false;
	}
	if (id <= 0 || id >= volume->NumBlocks())
		return true;
	Vnode vnode(volume, id);
	Inode* node;
	if (vnode.Get(&node) != B_OK)
		return !Inode::IsBeingCreated(volume, volume->VnodeToBlock(id));
	return !in_volume(volume, cookie, changed, node) || !node_has_key(node, kind, key);
}

// Removes the judged entries, a bounded number per transaction.  A node's
// entry is judged again first: a close may have moved its key meanwhile.
template<typename Entry>
static status_t remove_entries(Volume* volume, check_cookie* cookie, bool changed, Inode* index,
	BPlusTree* tree, const index_kind& kind, Stack<Entry>& stale)
{
	constexpr int kPerTransaction = 64;
	status_t status = B_OK;
	Entry entry;
	while (status == B_OK && !stale.IsEmpty()) {
		Transaction transaction(volume, index->BlockNumber());
		if (!transaction.IsStarted())
			return B_ERROR;
		for (int i = 0; status == B_OK && i < kPerTransaction && stale.Pop(&entry); i++) {
			Vnode vnode(volume, entry.id);
			Inode* node = nullptr;
			if (entry.judge && entry.id > 0 && entry.id < volume->NumBlocks()
				&& vnode.Get(&node) == B_OK && in_volume(volume, cookie, changed, node)
				&& node_has_key(node, kind, entry.key))
				continue;
			status = tree->Remove(&transaction, entry.key.bytes, entry.key.length, entry.id);
			if (status == B_ENTRY_NOT_FOUND && !tree_holds(tree, entry.key.bytes,
					entry.key.length, entry.id))
				status = B_OK;
		}
		if (status == B_OK)
			status = transaction.Done();
	}
	return status;
}

// The key the reached `node` has in the index, false when none.
static bool key_in(Inode* node, const index_kind& kind, field_key* key)
{
	if (kind.field >= 0) {
		ReadLocked locked(node->Lock());
		return key_of(node, kind.field, key);
	}
	if (!node->IsRegularNode() && (node->Mode() & S_ATTRIBUTE) != 0)
		return false;
	return user_key_of(node, kind.name, kind.mode, key);
}

// Makes the index anew from the nodes the walk reached: an empty tree, then
// every node's key, a bounded number per transaction.  For an index whose
// tree a search cannot rely on.
static status_t rebuild_index(Volume* volume, check_cookie* cookie, Inode* index,
	BPlusTree* tree, const index_kind& kind)
{
	{
		Transaction transaction(volume, index->BlockNumber());
		if (!transaction.IsStarted())
			return B_ERROR;
		status_t status = tree->SetTo(&transaction, tree->Storage(), tree->NodeSize());
		if (status == B_OK)
			status = transaction.Done();
		if (status != B_OK)
			return status;
	}
	kel_print("kel: index \"%s\": rebuilt from the nodes\n", kind.name);

	constexpr int kPerTransaction = 64;
	const off_t blocks = off_t(cookie->reached_words) * 32;
	off_t block = 0;
	while (block < blocks) {
		Transaction transaction(volume, index->BlockNumber());
		if (!transaction.IsStarted())
			return B_ERROR;
		for (int inserted = 0; block < blocks && inserted < kPerTransaction; block++) {
			if (!cookie->Reached(block) || block == index->BlockNumber())
				continue;
			Vnode vnode(volume, volume->ToVnode(block));
			Inode* node;
			field_key key;
			if (vnode.Get(&node) != B_OK || !key_in(node, kind, &key))
				continue;
			status_t status = tree->Insert(&transaction, key.bytes, key.length, node->ID());
			if (status != B_OK)
				return status;
			inserted++;
		}
		status_t status = transaction.Done();
		if (status != B_OK)
			return status;
	}
	return B_OK;
}

// Finds the entries of an index that name no node the walk reached, a key
// the node does not have, or a key of the wrong length, and keys out of
// order; removes and reorders them when fixing is asked for.  `control`
// already names the index (its entry in the indices root).
void BlockAllocator::CheckIndexEntries(Inode* index, check_control* control)
{
	check_cookie* cookie = fCheckCookie;
	index_kind kind;
	kind.name = control->name;
	kind.mode = index->Mode();
	kind.field = field_index_of(kind.name);
	kind.key_size = key_size_of(kind.mode);
	BPlusTree* tree;
	if (index->GetTree(&tree) != B_OK || index_type_for_mode(kind.mode) == 0
		|| (kind.field >= 0 && (kind.mode & S_INDEX_TYPES) != field_key_type(kind.field))) {
		kel_print("kel: index \"%s\": its tree cannot be opened or has the wrong type\n",
			kind.name);
		control->errors |= CHECK_BAD_TREE;
		control->status = B_ERROR;
		return;
	}
	bool changed;
	{
		Locker locker(fLock);
		changed = fChanges != cookie->changes;
	}
	if (!index_is_sound(cookie, index, tree)) {
		// Lookups in it would switch the volume to read-only: it is not
		// read further, but made anew from the nodes.
		kel_print("kel: index \"%s\": a node of its tree is damaged\n", kind.name);
		control->errors |= CHECK_BAD_TREE;
		control->status = (control->flags & CHECK_FIX_BITMAP) != 0 && !changed
			? rebuild_index(fVolume, cookie, index, tree, kind) : B_ERROR;
		return;
	}

	struct stale_entry {
		field_key key;
		off_t id;
		bool judge;  // a stale entry, not a key of the wrong length
	};
	Stack<stale_entry> stale;
	bool disorder = false;
	status_t readStatus;
	{
		TreeIterator iterator(tree);
		stale_entry entry;
		uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint8_t last[BPLUSTREE_MAX_KEY_LENGTH];
		uint16_t lastLength = 0;
		uint16_t keyLength = 0;
		uint16_t duplicate = 0;
		while ((readStatus = iterator.GetNextEntry(key, &keyLength, sizeof(key), &entry.id,
					&duplicate)) == B_OK) {
			if (keyLength > BPLUSTREE_MAX_KEY_LENGTH)
				keyLength = BPLUSTREE_MAX_KEY_LENGTH;
			if (duplicate != 2) {
				if (lastLength > 0 && tree->CompareKeys(last, lastLength, key, keyLength) > 0)
					disorder = true;
				memcpy(last, key, keyLength);
				lastLength = keyLength;
			}
			memcpy(entry.key.bytes, key, keyLength);
			entry.key.length = keyLength;
			entry.judge = keyLength > 0 && (kind.key_size == 0 || keyLength == kind.key_size);
			char text[BPLUSTREE_MAX_KEY_LENGTH + 8];
			if (!entry.judge) {
				any_key_text(kind, entry.key, text, sizeof(text));
				kel_print("kel: index \"%s\": the entry %s of inode %" PRId64 " has a key of "
					"the wrong length\n", kind.name, text, int64_t(entry.id));
				control->errors |= CHECK_BAD_TREE;
			} else {
				bool valid = false;
				if (entry.id > 0 && entry.id < fVolume->NumBlocks()
					&& (changed || cookie->Reached(fVolume->VnodeToBlock(entry.id)))) {
					Vnode vnode(fVolume, entry.id);
					Inode* node;
					valid = vnode.Get(&node) == B_OK && node_has_key(node, kind, entry.key);
				}
				// index_entry_stale judges the others, the unreached ones too.
				if (valid || !index_entry_stale(fVolume, cookie, changed, index, tree, kind,
						entry.key, entry.id))
					continue;
				any_key_text(kind, entry.key, text, sizeof(text));
				kel_print("kel: index \"%s\": the entry %s of inode %" PRId64 " is stale\n",
					kind.name, text, int64_t(entry.id));
				control->errors |= CHECK_INDEX_MISMATCH;
			}
			if (stale.Push(entry) != B_OK) {
				control->status = B_NO_MEMORY;
				return;
			}
		}
	}
	if (readStatus != B_ENTRY_NOT_FOUND) {
		kel_print("kel: index \"%s\": its tree cannot be read to its end: %s\n", kind.name,
			status_text(readStatus));
		control->errors |= CHECK_BAD_TREE;
	}
	if (disorder) {
		kel_print("kel: index \"%s\": its keys are out of order\n", kind.name);
		control->errors |= CHECK_BAD_TREE;
	}
	if (stale.IsEmpty() && !disorder && readStatus == B_ENTRY_NOT_FOUND)
		return;
	if ((control->flags & CHECK_FIX_BITMAP) == 0) {
		control->status = B_ERROR;
		return;
	}

	// A tree a search cannot rely on is made anew; a sound one loses its
	// stale entries.
	status_t status;
	if ((disorder || readStatus != B_ENTRY_NOT_FOUND) && !changed)
		status = rebuild_index(fVolume, cookie, index, tree, kind);
	else if (disorder || readStatus != B_ENTRY_NOT_FOUND)
		status = B_BUSY;
	else
		status = remove_entries(fVolume, cookie, changed, index, tree, kind, stale);
	if (status != B_OK)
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
			|| (index.Node()->Mode() & S_INDEX_TYPES) != field_key_type(field)
			|| !index_is_sound(fCheckCookie, index.Node(), tree))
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
			status = transaction.Done();
		if (status != B_OK)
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
				|| IsPendingLocked(group, bit, 1)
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
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK)
		return status;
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

// #pragma mark - the attribute indices

// Looks up the entries a node's attributes should have in the attribute
// indices and enters the missing ones when fixing is asked for.
void BlockAllocator::CheckNodeInUserIndices(Inode* node, check_control* control)
{
	if (fVolume->IndicesNode() == nullptr || (node->Flags() & INODE_DELETED) != 0)
		return;
	AttributeIterator iterator(node);
	char name[B_FILE_NAME_LENGTH];
	size_t length;
	uint32_t type;
	vnode_id attributeID;
	status_t status;
	while ((status = iterator.GetNext(name, &length, &type, &attributeID))
		!= B_ENTRY_NOT_FOUND) {
		if (status == B_NAME_TOO_LONG)
			continue;
		if (status != B_OK)
			break;
		if (field_index_of(name) >= 0)
			continue;
		Index index(fVolume);
		BPlusTree* tree;
		field_key key;
		if (index.SetTo(name) != B_OK || index.Node()->GetTree(&tree) != B_OK
			|| !index_is_sound(fCheckCookie, index.Node(), tree)
			|| !user_key_of(node, name, index.Node()->Mode(), &key)
			|| tree_holds(tree, key.bytes, key.length, node->ID()))
			continue;

		index_kind kind{-1, name, index.Node()->Mode(), key_size_of(index.Node()->Mode())};
		char text[BPLUSTREE_MAX_KEY_LENGTH + 8];
		any_key_text(kind, key, text, sizeof(text));
		kel_print("kel: index \"%s\" has no entry %s for inode %" PRId64 "\n", name, text,
			int64_t(node->ID()));
		control->errors |= CHECK_INDEX_MISMATCH;
		if ((control->flags & CHECK_FIX_BITMAP) == 0) {
			control->status = B_ERROR;
			continue;
		}
		Transaction transaction(fVolume, node->BlockNumber());
		status_t inserted = transaction.IsStarted() ? B_OK : B_ERROR;
		if (inserted == B_OK && user_key_of(node, name, kind.mode, &key)
			&& !tree_holds(tree, key.bytes, key.length, node->ID()))
			inserted = tree->Insert(&transaction, key.bytes, key.length, node->ID());
		if (inserted == B_OK)
			inserted = transaction.Done();
		if (inserted != B_OK)
			control->status = inserted;
	}
}
