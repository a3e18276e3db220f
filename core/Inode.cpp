#include "core/Inode.h"

#include "core/BPlusTree.h"
#include "core/Caller.h"
#include "core/Index.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Vnode.h"
#include "core/Volume.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <unistd.h>

namespace {

// The longest key of a tree, and so the longest name an iterator returns.
constexpr uint16_t kMaxNameLength = BPLUSTREE_MAX_KEY_LENGTH;

// The creations between InodeAllocator::New and their end, by volume and
// block; nothing read from the disk is ever taken for a pointer.
SimpleLock sCreatingLock;
InodeAllocator* sCreating = nullptr;

}  // namespace

int oModeToAccess(int omode)
{
	switch (omode & OPEN_ACCESS_MASK) {
		case OPEN_READ_ONLY:
			return KEL_R_OK;
		case OPEN_WRITE_ONLY:
			return KEL_W_OK;
		default:
			return KEL_R_OK | KEL_W_OK;
	}
}

// #pragma mark - validity

status_t kel_inode_init_check(const kel_inode* node, Volume* volume)
{
	const int32_t flags = node->flags;
	if ((flags & INODE_NOT_READY) != 0)
		return B_BUSY;

	const int64_t groups = volume->AllocationGroups();
	const int64_t groupSize = int64_t(1) << volume->AllocationGroupShift();
	const block_run parent = node->parent;
	const block_run attributes = node->attributes;
	if (node->magic1 != INODE_MAGIC
		|| (flags & INODE_IN_USE) == 0
		|| node->inode_num.length != 1
		|| node->inode_size != int32_t(volume->InodeSize())
		|| parent.allocation_group < 0 || parent.allocation_group >= groups
		|| parent.start >= groupSize
		|| parent.length != 1
		|| attributes.allocation_group < 0 || attributes.allocation_group >= groups
		|| attributes.start >= groupSize)
		return report_error("kel_inode::InitCheck", 57, B_ERROR);

	return B_OK;
}

status_t check_inode_block(Volume* volume, const kel_inode* node, off_t block)
{
	status_t status = kel_inode_init_check(node, volume);
	if (status != B_OK)
		return status;

	// A block that holds a valid inode of some other block (a stale copy, a
	// misdirected write) is no inode of this one: the id of the node would
	// not be the id it is known by.
	if (node->inode_num != volume->ToBlockRun(block))
		return report_error("check_inode_block", 76, B_ERROR);
	return B_OK;
}

// #pragma mark - Inode

Inode::Inode(Volume* volume, vnode_id id, bool empty, uint8_t /*reenter*/)
	:
	CachedBlock(volume, volume->VnodeToBlock(id),
		empty ? block_contents::kEmpty : block_contents::kRead),
	fTree(nullptr),
	fOldSize(0),
	fOldLastModified(0)
{
	Initialize();
}

Inode::Inode(CachedBlock* cached)
	:
	CachedBlock(cached),
	fTree(nullptr),
	fOldSize(0),
	fOldLastModified(0)
{
	Initialize();
}

Inode::~Inode()
{
	delete fTree;
	// fLock goes with the members, the block with the CachedBlock base.
}

void Inode::Initialize()
{
	// The lock is named after the block the inode lives in, which is the
	// run it names whenever the inode is valid.
	block_run run = fVolume->ToBlockRun(fBlockNumber);
	char name[64];
	snprintf(name, sizeof(name), "kel inode %" PRId32 ".%u", run.allocation_group,
		unsigned(run.start));
	fLock.Initialize(name);

	if (fBlock == nullptr)
		return;

	Node()->flags &= INODE_PERMANENT_FLAGS;
	fOldSize = Size();
	fOldLastModified = LastModified();
}

status_t Inode::InitCheck(bool checkNode)
{
	if (fBlock == nullptr)
		return report_error("Inode::InitCheck", 129, B_IO_ERROR);

	if (checkNode) {
		status_t status = check_inode_block(fVolume, Node(), fBlockNumber);
		if (status == B_BUSY)
			return B_BUSY;
		if (status != B_OK) {
			kel_print("kel: inode at block %" PRId64 " corrupt!\n", int64_t(fBlockNumber));
			return report_error("Inode::InitCheck", 138, B_ERROR);
		}
	}
	return fLock.InitCheck();
}

bool Inode::HasValidSize() const
{
	const data_stream& data = Node()->data;
	const off_t mapped = std::max({data.max_direct_range, data.max_indirect_range,
		data.max_double_indirect_range});
	const off_t capacity = fVolume->NumBlocks() << fVolume->BlockShift();
	return data.size >= 0 && data.size <= mapped && data.size <= capacity;
}

vnode_id Inode::ID() const
{
	return fVolume->ToVnode(fBlockNumber);
}

status_t Inode::CheckPermissions(int accessMode) const
{
	uid_t user = kel_caller_uid();
	gid_t group = kel_caller_gid();

	if ((accessMode & KEL_W_OK) != 0 && fVolume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	const int32_t mode = Mode();
	// The super user may do anything, but executes only what its owner may.
	if (user == 0 && ((accessMode & KEL_X_OK) == 0 || (mode & 0100) != 0))
		return B_OK;

	int32_t permissions = mode;
	if (int64_t(user) == int64_t(uint32_t(Node()->uid)))
		permissions = mode >> 6;
	else if (int64_t(group) == int64_t(uint32_t(Node()->gid)))
		permissions = mode >> 3;

	if ((accessMode & ~(permissions & 7)) != 0)
		return B_NOT_ALLOWED;
	return B_OK;
}

status_t Inode::GetTree(BPlusTree** tree)
{
	BPlusTree* current = __atomic_load_n(&fTree, __ATOMIC_ACQUIRE);
	if (current != nullptr) {
		*tree = current;
		return B_OK;
	}
	if (!IsContainer())
		return report_error("Inode::GetTree", 180, B_BAD_VALUE);

	// Several threads may open the tree of a shared node (an index) at once.
	// One opens it while the others wait: a second tree still reading the
	// header and the root would race with changes made through the first
	// one as soon as it is published.  The caller may hold the node's own
	// lock, so the tree takes a lock of its own.
	SimpleLocker locker(fTreeLock);
	current = __atomic_load_n(&fTree, __ATOMIC_ACQUIRE);
	if (current != nullptr) {
		*tree = current;
		return B_OK;
	}

	BPlusTree* made = new(std::nothrow) BPlusTree(this);
	if (made == nullptr)
		return report_error("Inode::GetTree", 184, B_NO_MEMORY);
	status_t status = made->InitCheck();
	if (status != B_OK) {
		delete made;
		*tree = nullptr;
		return report_error("Inode::GetTree", 192, status);
	}
	__atomic_store_n(&fTree, made, __ATOMIC_RELEASE);
	*tree = made;
	return B_OK;
}

bool Inode::IsEmpty()
{
	BPlusTree* tree;
	if (GetTree(&tree) != B_OK)
		return false;

	TreeIterator iterator(tree);

	// Attribute directories and indices have no "." and "..".
	const bool dotsAllowed = (Mode() & (S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY)) == 0;
	int32_t entries = 0;
	char name[kMaxNameLength + 1];
	uint16_t length;
	off_t id;
	status_t status;
	while ((status = iterator.GetNextEntry(name, &length, sizeof(name), &id)) == B_OK) {
		if (!dotsAllowed || ++entries > 2)
			return false;
		if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
			return false;
	}
	// Only an exhausted walk proves emptiness; a tree that cannot be read
	// is not emptied on a guess.
	return status == B_ENTRY_NOT_FOUND;
}

// #pragma mark - creation and removal

bool Inode::IsBeingCreated(Volume* volume, off_t block)
{
	SimpleLocker locker(sCreatingLock);
	return InodeAllocator::IsRegisteredLocked(volume, block);
}

status_t Inode::CheckLoadable(Volume* volume, const kel_inode* node, off_t block,
	bool* creating)
{
	SimpleLocker locker(sCreatingLock);
	*creating = InodeAllocator::IsRegisteredLocked(volume, block);
	if (*creating)
		return B_BUSY;

	// A removed inode keeps its contents when its block is freed; an id that
	// still names it comes from an entry read before the removal.
	const int32_t flags = __atomic_load_n(&node->flags, __ATOMIC_ACQUIRE);
	if ((flags & INODE_DELETED) != 0
		|| (flags & (INODE_NOT_READY | INODE_IN_USE)) == INODE_NOT_READY)
		return B_ENTRY_NOT_FOUND;
	return check_inode_block(volume, node, block);
}

// Opens the entry `name` that already exists in the parent's tree, as far as
// the open mode allows (step b of Create).
static status_t open_existing(Transaction* transaction, Volume* volume, off_t id, int32_t mode,
	int omode, off_t* _id, Inode** _inode)
{
	if (kel_is_container_mode(mode) || kel_is_special_mode(mode)
		|| (omode & OPEN_EXCLUSIVE) != 0)
		return B_FILE_EXISTS;

	Vnode vnode(volume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK)
		return report_error("Inode::Create", 240, B_ENTRY_NOT_FOUND);

	if (inode->IsDirectory())
		return B_IS_A_DIRECTORY;
	if ((inode->Flags() & INODE_NO_CACHE) != 0)
		return B_NOT_ALLOWED;

	// Only a plain file's stream is data: a link's holds its text, a special
	// node has none.  The emptied file's time moves now; its "size" entry
	// follows when it is closed.
	if ((omode & OPEN_TRUNCATE) != 0 && inode->HasUserAccessableStream()) {
		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK)
			return B_ERROR;
		status_t status = inode->SetFileSize(transaction, 0);
		if (status != B_OK)
			return status;
		status = Index(volume).UpdateLastModified(transaction, inode, -1);
		if (status == B_OK)
			status = inode->WriteBack(transaction);
		if (status != B_OK)
			return status;
	}

	if (_id != nullptr)
		*_id = id;
	if (_inode != nullptr)
		*_inode = inode;
	if (_id != nullptr || _inode != nullptr)
		vnode.Keep();
	return B_OK;
}

status_t Inode::Create(Transaction* transaction, Inode* parent, const char* name, int32_t mode,
	int omode, uint32_t type, off_t* _id, Inode** _inode)
{
	if (transaction == nullptr || !transaction->IsStarted())
		return report_error("Inode::Create", 268, B_BAD_VALUE);
	Volume* volume = transaction->GetVolume();
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	block_run parentRun = parent != nullptr ? parent->BlockRun() : block_run::Run(0, 0, 0);
	BPlusTree* tree = nullptr;

	if (parent != nullptr && (mode & S_ATTRIBUTE_DIRECTORY) == 0) {
		if (!parent->IsContainer())
			return B_BAD_VALUE;
		if (parent->GetTree(&tree) != B_OK)
			return report_error("Inode::Create", 280, B_BAD_VALUE);
		if (name == nullptr)
			return B_BAD_VALUE;

		size_t nameLength = strlen(name);
		if (nameLength == 0 || nameLength > kMaxNameLength)
			return nameLength == 0 ? B_BAD_VALUE : B_NAME_TOO_LONG;

		off_t existing;
		if (tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(nameLength), &existing)
				== B_OK)
			return open_existing(transaction, volume, existing, mode, omode, _id, _inode);
	}

	InodeAllocator allocator(transaction);
	block_run run;
	Inode* inode;
	status_t status = allocator.New(parent != nullptr ? &parentRun : nullptr, mode, run, &inode);
	if (status != B_OK)
		return status;

	kel_inode* node = inode->Node();
	// A node without parent is its own parent: it passes the parent test of
	// the validity check, and its tree refuses duplicate keys.
	node->parent = parent != nullptr ? parentRun : run;
	node->uid = int32_t(kel_caller_uid());
	node->gid = parent != nullptr ? parent->Node()->gid : int32_t(kel_caller_gid());
	node->type = type;

	if (tree != nullptr && inode->IsRegularNode()) {
		status = inode->SetName(transaction, name);
		if (status != B_OK)
			return status;
	}

	if (inode->IsContainer()) {
		status = allocator.CreateTree();
		if (status != B_OK)
			return status;
	}

	if (tree != nullptr) {
		status = tree->Insert(transaction, reinterpret_cast<const uint8_t*>(name),
			uint16_t(strlen(name)), inode->ID());
		if (status != B_OK)
			return report_error("Inode::Create", 327, status);
	} else if (parent != nullptr && (mode & S_ATTRIBUTE_DIRECTORY) != 0) {
		parent->SetAttributes(run);
		status = parent->WriteBack(transaction);
		if (status != B_OK)
			return report_error("Inode::Create", 332, status);
	}

	// The live queries hear of the new node once, when it has all its
	// values, not once for each index it enters.
	Index index(volume);
	index.QuietLiveQueries();
	status = B_OK;
	if (inode->IsRegularNode())
		status = index_status(index.InsertName(transaction, name, inode));
	if (status == B_OK) {
		inode->UpdateOldLastModified();
		status = index_status(
			index.InsertNode(transaction, inode, tree != nullptr ? name : nullptr));
	}
	if (status != B_OK) {
		// The caller's transaction fails with this status and is undone,
		// which takes the entry back as well; a failure here changes nothing.
		if (tree != nullptr)
			ignore_status(tree->Remove(transaction, reinterpret_cast<const uint8_t*>(name),
				uint16_t(strlen(name)), inode->ID()));
		return status;
	}

	if (tree != nullptr) {
		status = parent->EntriesChanged(transaction);
		if (status != B_OK)
			return report_error("Inode::Create", 340, status);
	}

	// A node without parent (the indices root) is not a vnode: it belongs to
	// its creator, which keeps it for the volume's lifetime.
	const bool publish = parent != nullptr;
	status = publish ? new_vnode(volume->ID(), inode->ID(), inode) : B_OK;
	if (status != B_OK) {
		// Most often the vnode layer is out of records: the caller learns
		// that, and the transaction is undone.
		kel_debugger("new_vnode() failed for inode!");
		return status;
	}

	// From here on nothing is undone: a published object belongs to the
	// vnode layer, and the caller learns whether its block was logged.
	status = allocator.Keep();
	allocator.Unregister();
	if (status != B_OK) {
		if (!publish)
			delete inode;
		return status;
	}

	off_t id = inode->ID();
	if (_id != nullptr)
		*_id = id;
	if (_inode != nullptr)
		*_inode = inode;
	// new_vnode just took this reference, so it cannot be missing.
	if (publish && _id == nullptr && _inode == nullptr)
		ignore_status(put_vnode(volume->ID(), id));
	return B_OK;
}

status_t Inode::Remove(Transaction* transaction, const char* name, off_t* _id, bool isDirectory)
{
	BPlusTree* tree;
	if (GetTree(&tree) != B_OK)
		return report_error("Inode::Remove", 380, B_BAD_VALUE);
	if (name == nullptr)
		return B_BAD_VALUE;
	if (fVolume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	size_t nameLength = strlen(name);
	if (nameLength == 0 || nameLength > kMaxNameLength)
		return B_ENTRY_NOT_FOUND;
	const uint8_t* key = reinterpret_cast<const uint8_t*>(name);

	off_t id;
	if (tree->Find(key, uint16_t(nameLength), &id) != B_OK)
		return B_ENTRY_NOT_FOUND;
	if (_id != nullptr)
		*_id = id;

	Vnode vnode(fVolume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK)
		return report_error("Inode::Remove", 399, B_ENTRY_NOT_FOUND);

	if ((inode->Flags() & INODE_NO_CACHE) != 0)
		return B_NOT_ALLOWED;

	if (!inode->IsIndex()) {
		if (isDirectory && !inode->IsContainer())
			return B_NOT_A_DIRECTORY;
		if (!isDirectory && inode->IsContainer())
			return B_IS_A_DIRECTORY;
		if (isDirectory && !inode->IsEmpty())
			return B_DIRECTORY_NOT_EMPTY;
	}

	if (remove_vnode(fVolume->ID(), id) != B_OK)
		return B_ERROR;

	// Taking back the mark for removal only undoes what remove_vnode just
	// did; the failure the caller must see is the step's.
	if (tree->Remove(transaction, key, uint16_t(nameLength), id) != B_OK) {
		ignore_status(unremove_vnode(fVolume->ID(), id));
		return report_error("Inode::Remove", 418, B_ERROR);
	}

	// The caller's transaction is undone when a step fails, which brings
	// the entry back: the node must then stay alive with it.
	inode->SetFlags(INODE_DELETED);
	status_t status = index_status(Index(fVolume).RemoveNode(transaction, inode, name));
	if (status == B_OK)
		status = inode->WriteBack(transaction);
	if (status == B_OK)
		status = EntriesChanged(transaction);
	if (status != B_OK) {
		inode->ClearFlags(INODE_DELETED);
		ignore_status(unremove_vnode(fVolume->ID(), id));
		return report_error("Inode::Remove", 419, status);
	}
	return B_OK;
}

int64_t Inode::ChangeTime()
{
	int64_t changed = 0;
	{
		SimpleLocker locker(fSmallDataLock);
		const small_data* item = FindSmallData(KEL_CHANGE_TIME_ENTRY_NAME);
		if (item != nullptr && item->data_size == sizeof(int64_t))
			changed = kel_load<int64_t>(item->Data());
	}
	return std::max(changed, int64_t(LastModified()));
}

status_t Inode::MarkChanged(Transaction* transaction)
{
	uint8_t value[sizeof(int64_t)];
	kel_store<int64_t>(value, kel_time_from_seconds(time(nullptr)));
	// Nothing moves out of a full small-data area for it (callers may hold
	// the node's lock, which moving attributes must not meet): such a node
	// keeps no change time, and its modification time stands in.
	status_t status = AddSmallData(transaction, KEL_CHANGE_TIME_ENTRY_NAME, KEL_INT64_TYPE,
		value, sizeof(value), false);
	return status == B_DEVICE_FULL ? B_OK : status;
}

status_t Inode::EntriesChanged(Transaction* transaction)
{
	if (!IsDirectory())
		return B_OK;
	Node()->last_modified_time = (off_t(time(nullptr)) << KEL_TIME_SHIFT)
		| off_t(fVolume->GetUniqueID() & 0xFFFF);
	UpdateOldLastModified();
	return WriteBack(transaction);
}

status_t Inode::Free(Transaction* transaction)
{
	status_t status = SetFileSize(transaction, 0);
	if (status != B_OK)
		return status;

	status = RemoveAttributes(transaction);
	if (status != B_OK)
		return status;

	if (WriteBack(transaction) != B_OK)
		return B_ERROR;

	return fVolume->Free(transaction, BlockRun());
}

// #pragma mark - InodeAllocator

InodeAllocator::InodeAllocator(Transaction* transaction)
	:
	fTransaction(transaction),
	fRun(block_run::Run(0, 0, 0)),
	fInode(nullptr),
	fVolume(nullptr),
	fBlock(0),
	fRegistered(false),
	fNextCreating(nullptr)
{
}

InodeAllocator::~InodeAllocator()
{
	if (fTransaction != nullptr) {
		// The creation did not go through: give back what it got.
		if (fInode != nullptr) {
			fInode->ClearFlags(INODE_IN_USE);
			if (fInode->Free(fTransaction) != B_OK)
				report_error("InodeAllocator", 471, B_ERROR);
		} else {
			// The transaction fails and its undo takes the allocation back
			// as well; a failure here is only reported.
			status_t status = fTransaction->GetVolume()->Free(fTransaction, fRun);
			if (status != B_OK)
				report_error("InodeAllocator", 472, status);
		}
	}
	Unregister();
	delete fInode;
}

status_t InodeAllocator::New(const block_run* parentRun, int32_t mode, block_run& run,
	Inode** _inode)
{
	if (fTransaction == nullptr || !fTransaction->IsStarted()) {
		fTransaction = nullptr;
		return report_error("InodeAllocator::New", 485, B_NO_INIT);
	}
	Volume* volume = fTransaction->GetVolume();
	if (volume->IsReadOnly()) {
		fTransaction = nullptr;
		return B_READ_ONLY_DEVICE;
	}

	status_t status = volume->AllocateForInode(fTransaction, parentRun, mode, fRun);
	if (status != B_OK) {
		fTransaction = nullptr;
		return report_error("InodeAllocator::New", 496, status);
	}

	run = fRun;
	// The cached block still holds what the block held before it was freed
	// (a removed inode, say) and a load by id may be looking at it: the
	// registration keeps loads off the block before it is changed.
	Register(volume, volume->ToBlock(run));
	fInode = new(std::nothrow) Inode(volume, volume->ToVnode(run), true, 0);
	if (fInode == nullptr)
		return report_error("InodeAllocator::New", 502, B_NO_MEMORY);
	status = fInode->InitCheck(false);
	if (status != B_OK)
		return status;

	kel_inode* node = fInode->Node();
	node->magic1 = INODE_MAGIC;
	node->inode_num = run;
	node->mode = mode;
	node->flags = INODE_IN_USE | INODE_NOT_READY;
	// etc is not used to find the creation (see IsBeingCreated); it
	// stays 0.
	node->etc = 0;
	node->create_time = kel_time_from_seconds(int64_t(time(nullptr)));
	node->last_modified_time = node->create_time | (volume->GetUniqueID() & 0xFFFF);
	node->inode_size = int32_t(volume->InodeSize());

	if (_inode != nullptr)
		*_inode = fInode;
	return B_OK;
}

bool InodeAllocator::IsRegisteredLocked(Volume* volume, off_t block)
{
	for (InodeAllocator* entry = sCreating; entry != nullptr; entry = entry->fNextCreating) {
		if (entry->fVolume == volume && entry->fBlock == block)
			return true;
	}
	return false;
}

void InodeAllocator::Register(Volume* volume, off_t block)
{
	SimpleLocker locker(sCreatingLock);
	fVolume = volume;
	fBlock = block;
	fNextCreating = sCreating;
	sCreating = this;
	fRegistered = true;
}

void InodeAllocator::Unregister()
{
	SimpleLocker locker(sCreatingLock);
	if (!fRegistered)
		return;

	InodeAllocator** link = &sCreating;
	while (*link != nullptr && *link != this)
		link = &(*link)->fNextCreating;
	if (*link != nullptr)
		*link = fNextCreating;
	fNextCreating = nullptr;
	fRegistered = false;
}

status_t InodeAllocator::CreateTree()
{
	if (fInode == nullptr || fTransaction == nullptr)
		return B_NO_INIT;

	kel_inode* node = fInode->Node();
	if ((node->mode & S_INDEX_TYPES) == 0)
		node->mode |= S_KEY_STRING;

	BPlusTree* tree = new(std::nothrow) BPlusTree(fTransaction, fInode, BPLUSTREE_NODE_SIZE);
	if (tree == nullptr)
		return B_NO_MEMORY;
	// The node is not published yet: no other thread can be opening its tree.
	fInode->fTree = tree;
	// What went wrong (no room for the tree, say) is the caller's answer.
	status_t status = tree->InitCheck();
	if (status != B_OK)
		return status;

	if (fInode->IsRegularNode()) {
		Volume* volume = fInode->GetVolume();
		status = tree->Insert(fTransaction, reinterpret_cast<const uint8_t*>("."), 1,
			fInode->ID());
		if (status == B_OK) {
			status = tree->Insert(fTransaction, reinterpret_cast<const uint8_t*>(".."), 2,
				volume->ToVnode(fInode->Parent()));
		}
	}
	if (status != B_OK)
		return status;

	// The new tree's stream was grown with the stream preallocation; most
	// containers stay at their first nodes, so the rest goes back now and a
	// tree that grows later preallocates again.
	WriteLocked locked(fInode->Lock());
	if (locked.IsLocked() < B_OK)
		return B_ERROR;
	return fInode->Trim(fTransaction);
}

status_t InodeAllocator::Keep()
{
	KEL_ASSERT(fInode != NULL && fTransaction != NULL);
	if (fInode == nullptr || fTransaction == nullptr)
		return B_ERROR;

	// The block is still registered: no load by id looks at it meanwhile.
	fInode->ClearFlags(INODE_NOT_READY);
	status_t status = fInode->WriteBack(fTransaction);

	fTransaction = nullptr;
	fInode = nullptr;
	return status;
}
