// The attribute indices: lookup by name, key types, creation, and the one
// update path every index change (and every live-query notification) takes.
#include "core/Index.h"

#include "core/Attribute.h"
#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/Vnode.h"
#include "core/kel.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

// Renames that moved a node in a "name" index, on any volume: a fill that
// walks that index in several transactions walks it again when a node may
// have moved behind its position meanwhile.
std::atomic<uint64_t> sNameMoves{0};

// Nodes visited in one fill transaction: bounded so that a transaction
// stays well within the log.
constexpr int kFillBatch = 64;
constexpr int kMaxFillPasses = 8;

}  // namespace

bool is_builtin_index(const char* name)
{
	return name != nullptr
		&& (strcmp(name, "name") == 0 || strcmp(name, "size") == 0
			|| strcmp(name, "last_modified") == 0);
}

static bool is_deleted(const Inode* inode)
{
	return (inode->Flags() & INODE_DELETED) != 0;
}

// Keeps the index entries of an inode in step with its values. The helpers for name, size and time
// turn a value into key bytes and hand them to Update, with a null old key for an insertion and a
// null new key for a removal. Update opens the index through SetTo and then works on its tree, so
// one Index can serve several changes in a row, switching trees as the name changes. Keys to be
// removed come from the old size and time the inode remembers, not from its current fields.
int32_t index_mode_for_type(uint32_t type)
{
	switch (type) {
		case KEL_STRING_TYPE:
			return S_KEY_STRING;
		case KEL_INT32_TYPE:
			return S_KEY_INT32;
		case KEL_UINT32_TYPE:
			return S_KEY_UINT32;
		case KEL_INT64_TYPE:
			return S_KEY_INT64;
		case KEL_UINT64_TYPE:
			return S_KEY_UINT64;
		case KEL_FLOAT_TYPE:
			return S_KEY_FLOAT;
		case KEL_DOUBLE_TYPE:
			return S_KEY_DOUBLE;
		default:
			return 0;
	}
}

uint32_t index_type_for_mode(int32_t mode)
{
	switch (mode & S_INDEX_TYPES) {
		case S_KEY_STRING:
			return KEL_STRING_TYPE;
		case S_KEY_INT32:
			return KEL_INT32_TYPE;
		case S_KEY_UINT32:
			return KEL_UINT32_TYPE;
		case S_KEY_INT64:
			return KEL_INT64_TYPE;
		case S_KEY_UINT64:
			return KEL_UINT64_TYPE;
		case S_KEY_FLOAT:
			return KEL_FLOAT_TYPE;
		case S_KEY_DOUBLE:
			return KEL_DOUBLE_TYPE;
		default:
			return 0;
	}
}

Index::Index(Volume* volume)
	:
	fVolume(volume),
	fNode(nullptr),
	fName(nullptr),
	fQuiet(false)
{
}

Index::~Index()
{
	Unset();
}

void Index::Unset()
{
	if (fNode != nullptr) {
		// Giving back a reference this holds: it cannot be missing.
		ignore_status(put_vnode(fVolume->ID(), fNode->ID()));
		fNode = nullptr;
	}
	fName = nullptr;
}

status_t Index::SetTo(const char* name)
{
	Unset();
	fName = name;
	if (name == nullptr)
		return B_BAD_VALUE;

	Inode* indices = fVolume->IndicesNode();
	if (indices == nullptr)
		return B_ENTRY_NOT_FOUND;
	BPlusTree* tree;
	if (indices->GetTree(&tree) != B_OK)
		return B_BAD_VALUE;

	size_t length = strlen(name);
	if (length == 0 || length > BPLUSTREE_MAX_KEY_LENGTH)
		return B_ENTRY_NOT_FOUND;
	off_t id;
	status_t status = tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(length), &id);
	if (status != B_OK)
		return status;

	Inode* node = nullptr;
	if (get_vnode(fVolume->ID(), id, reinterpret_cast<void**>(&node)) != B_OK)
		return B_ENTRY_NOT_FOUND;
	if (node == nullptr) {
		kel_print("kel: fatal error at Index::InitCheck(), get_vnode() returned NULL pointer\n");
		// Giving back a reference this holds: it cannot be missing.
		ignore_status(put_vnode(fVolume->ID(), id));
		return B_ERROR;
	}
	fNode = node;
	return B_OK;
}

uint32_t Index::Type()
{
	if (fNode == nullptr)
		return 0;
	uint32_t type = index_type_for_mode(fNode->Mode());
	if (type == 0)
		kel_print("kel: index has unknown type!\n");
	return type;
}

size_t Index::KeySize()
{
	if (fNode == nullptr)
		return 0;
	switch (fNode->Mode() & S_INDEX_TYPES) {
		case S_KEY_INT32:
		case S_KEY_UINT32:
		case S_KEY_FLOAT:
			return 4;
		case S_KEY_INT64:
		case S_KEY_UINT64:
		case S_KEY_DOUBLE:
			return 8;
		case S_KEY_STRING:
			return 0;
		default:
			kel_print("kel: index has unknown type!\n");
			return 0;
	}
}

status_t Index::Create(Transaction* transaction, const char* name, uint32_t type)
{
	Unset();
	int32_t mode = index_mode_for_type(type);
	if (mode == 0)
		return B_BAD_TYPE;
	if (name == nullptr || name[0] == '\0')
		return B_BAD_VALUE;

	if (fVolume->IndicesNode() == nullptr) {
		status_t status = fVolume->CreateIndicesRoot(transaction);
		if (status != B_OK)
			return report_error("Create", 1, status);
	}

	Inode* node = nullptr;
	// Asking for the inode makes Inode::Create leave its vnode reference with us; fNode takes it
	// over and Unset gives it back. The key type bit in the mode also stops
	// InodeAllocator::CreateTree from falling back to string keys.
	status_t status = Inode::Create(transaction, fVolume->IndicesNode(), name,
		mode | S_INDEX_DIRECTORY | S_DIRECTORY, 0, type, nullptr, &node);
	// A directory mode makes an existing name B_FILE_EXISTS.
	if (status != B_OK)
		return status;
	fNode = node;
	fName = name;
	return B_OK;
}

status_t Index::Update(Transaction* transaction, const char* name, int32_t type,
	const uint8_t* oldKey, uint16_t oldLength, const uint8_t* newKey, uint16_t newLength,
	Inode* inode)
{
	if (name == nullptr || (oldKey == nullptr && newKey == nullptr)
		|| (oldKey != nullptr && oldLength == 0) || (newKey != nullptr && newLength == 0)
		|| inode == nullptr)
		return B_BAD_VALUE;

	uint32_t typeCode = uint32_t(type);
	if (typeCode == KEL_MIME_STRING_TYPE)
		typeCode = KEL_STRING_TYPE;

	if (typeCode != 0
		&& compareKeys(typeCode, oldKey, oldLength, newKey, newLength) == 0)
		return B_OK;

	if (!fQuiet && !is_deleted(inode))
		fVolume->UpdateLiveQueries(inode, name, int32_t(typeCode), oldKey, oldLength, newKey,
			newLength);

	if (fName != name || fNode == nullptr) {
		if (SetTo(name) != B_OK) {
			Unset();
			return B_BAD_INDEX;
		}
	}

	if (typeCode == 0) {
		typeCode = Type();
		if (typeCode != 0 && compareKeys(typeCode, oldKey, oldLength, newKey, newLength) == 0)
			return B_OK;
	}

	BPlusTree* tree;
	status_t status = fNode->GetTree(&tree);
	if (status != B_OK)
		return status;

	if (oldKey != nullptr) {
		status = tree->Remove(transaction, oldKey, oldLength, inode->ID());
		if (status == B_ENTRY_NOT_FOUND)
			kel_print("kel: Could not find value in index \"%s\"!\n", name);
		else if (status != B_OK)
			return status;
	}
	if (newKey != nullptr)
		status = tree->Insert(transaction, newKey, newLength, inode->ID());
	return status;
}

// #pragma mark - the built-in indices

static uint16_t name_length(const char* name)
{
	// Insertion and removal cut an overlong name at the same length, so a removal looks for the
	// same key that was inserted.
	size_t length = strlen(name);
	return length > BPLUSTREE_MAX_KEY_LENGTH ? BPLUSTREE_MAX_KEY_LENGTH : uint16_t(length);
}

status_t Index::UpdateName(Transaction* transaction, const char* oldName, const char* newName,
	Inode* inode)
{
	uint16_t oldLength = oldName != nullptr ? name_length(oldName) : 0;
	uint16_t newLength = newName != nullptr ? name_length(newName) : 0;
	if (oldName != nullptr && newName != nullptr && strcmp(oldName, newName) != 0)
		sNameMoves.fetch_add(1, std::memory_order_acq_rel);
	return Update(transaction, "name", int32_t(KEL_STRING_TYPE),
		reinterpret_cast<const uint8_t*>(oldName), oldLength,
		reinterpret_cast<const uint8_t*>(newName), newLength, inode);
}

status_t Index::InsertName(Transaction* transaction, const char* name, Inode* inode)
{
	// Without this test both keys would be null and Update would answer B_BAD_VALUE.
	if (name == nullptr)
		return B_OK;
	return UpdateName(transaction, nullptr, name, inode);
}

status_t Index::RemoveName(Transaction* transaction, const char* name, Inode* inode)
{
	if (name == nullptr)
		return B_OK;
	return UpdateName(transaction, name, nullptr, inode);
}

status_t Index::InsertSize(Transaction* transaction, Inode* inode)
{
	uint8_t key[sizeof(int64_t)];
	kel_store<int64_t>(key, inode->Size());
	return Update(transaction, "size", int32_t(KEL_INT64_TYPE), nullptr, 0, key, sizeof(key),
		inode);
}

status_t Index::RemoveSize(Transaction* transaction, Inode* inode)
{
	uint8_t key[sizeof(int64_t)];
	// The entry stands under the size last indexed. If a file was indexed at 100 and has since
	// grown to 250 without UpdateSize, only the key 100 finds it.
	kel_store<int64_t>(key, inode->OldSize());
	return Update(transaction, "size", int32_t(KEL_INT64_TYPE), key, sizeof(key), nullptr, 0,
		inode);
}

status_t Index::UpdateSize(Transaction* transaction, Inode* inode)
{
	// A removed node left the index with the size it had then; whatever it
	// is written to until its last close must not bring it back.
	if (is_deleted(inode)) {
		inode->UpdateOldSize();
		return B_OK;
	}
	uint8_t oldKey[sizeof(int64_t)];
	uint8_t newKey[sizeof(int64_t)];
	kel_store<int64_t>(oldKey, inode->OldSize());
	kel_store<int64_t>(newKey, inode->Size());
	status_t status = Update(transaction, "size", int32_t(KEL_INT64_TYPE), oldKey,
		sizeof(oldKey), newKey, sizeof(newKey), inode);
	if (status == B_OK)
		inode->UpdateOldSize();
	return status;
}

status_t Index::InsertLastModified(Transaction* transaction, Inode* inode)
{
	uint8_t key[sizeof(int64_t)];
	kel_store<int64_t>(key, inode->LastModified());
	return Update(transaction, "last_modified", int32_t(KEL_INT64_TYPE), nullptr, 0, key,
		sizeof(key), inode);
}

status_t Index::RemoveLastModified(Transaction* transaction, Inode* inode)
{
	uint8_t key[sizeof(int64_t)];
	// As with the size, the remembered time is the key to look for, since the inode's current time
	// may have moved on.
	kel_store<int64_t>(key, inode->OldLastModified());
	return Update(transaction, "last_modified", int32_t(KEL_INT64_TYPE), key, sizeof(key),
		nullptr, 0, inode);
}

status_t Index::UpdateLastModified(Transaction* transaction, Inode* inode, off_t modified)
{
	uint8_t oldKey[sizeof(int64_t)];
	kel_store<int64_t>(oldKey, inode->OldLastModified());
	if (modified == -1)
		modified = kel_time_from_seconds(int64_t(time(nullptr)));
	modified |= off_t(fVolume->GetUniqueID() & 0xFFFF);

	// Only files and links are in the index: they enter it when they are
	// made and leave it when they are removed.  Any other node, and a node
	// already removed, only takes the time; an entry made for it would
	// outlive it.
	if (!inode->InTimeIndex() || is_deleted(inode)) {
		inode->Node()->last_modified_time = modified;
		inode->UpdateOldLastModified();
		return B_OK;
	}

	uint8_t newKey[sizeof(int64_t)];
	kel_store<int64_t>(newKey, modified);
	status_t status = Update(transaction, "last_modified", int32_t(KEL_INT64_TYPE), oldKey,
		sizeof(oldKey), newKey, sizeof(newKey), inode);

	inode->Node()->last_modified_time = modified;
	if (status == B_OK)
		inode->UpdateOldLastModified();
	return status;
}

// #pragma mark - whole nodes

bool Index::Fits(uint32_t type, size_t length)
{
	if (fNode == nullptr)
		return false;
	if (type == KEL_MIME_STRING_TYPE)
		type = KEL_STRING_TYPE;
	const uint32_t indexType = Type();
	if (indexType == 0 || type != indexType || length == 0)
		return false;
	const size_t keySize = KeySize();
	return keySize == 0 || length == keySize;
}

// A node that leaves an index it is missing from (a value the index never
// held) has nothing to take out: that is no reason to refuse its removal.
static status_t removal_status(status_t status)
{
	return status == B_ENTRY_NOT_FOUND ? B_OK : index_status(status);
}

status_t Index::InsertNode(Transaction* transaction, Inode* inode, const char* name)
{
	if (inode->InTimeIndex()) {
		fQuiet = true;
		status_t status = index_status(InsertSize(transaction, inode));
		if (status == B_OK)
			status = index_status(InsertLastModified(transaction, inode));
		if (status != B_OK)
			return status;
	}
	if (name != nullptr && inode->IsRegularNode())
		fVolume->ReportToLiveQueries(inode, B_ENTRY_CREATED, name);
	return B_OK;
}

status_t Index::RemoveNode(Transaction* transaction, Inode* inode, const char* name)
{
	// Told while the node still has every value it matched with.
	if (inode->IsRegularNode())
		fVolume->ReportToLiveQueries(inode, B_ENTRY_REMOVED, name);

	fQuiet = true;
	status_t status = B_OK;
	if (inode->IsRegularNode())
		status = removal_status(RemoveName(transaction, name, inode));
	if (status == B_OK && inode->InTimeIndex()) {
		status = removal_status(RemoveSize(transaction, inode));
		if (status == B_OK)
			status = removal_status(RemoveLastModified(transaction, inode));
	}
	if (status != B_OK)
		return status;
	return RemoveAttributeEntries(transaction, inode);
}

// Takes every indexed attribute value of `inode` out of its index.  An index
// that does not hold the pair (a value that never fitted it) is left alone.
status_t Index::RemoveAttributeEntries(Transaction* transaction, Inode* inode)
{
	AttributeIterator iterator(inode);
	char name[B_FILE_NAME_LENGTH];
	size_t nameLength;
	uint32_t type;
	vnode_id id;
	status_t status;
	while ((status = iterator.GetNext(name, &nameLength, &type, &id)) == B_OK
			|| status == B_NAME_TOO_LONG) {
		if (status != B_OK || is_builtin_index(name))
			continue;
		Index index(fVolume);
		if (index.SetTo(name) != B_OK)
			continue;
		attribute_key key;
		if (inode->ReadAttributeKey(name, &key) != B_OK || !index.Fits(key.type, key.length))
			continue;
		BPlusTree* tree;
		if (index.Node()->GetTree(&tree) != B_OK)
			continue;
		status_t removed = tree->Remove(transaction, key.data, key.keyLength, inode->ID());
		if (removed != B_OK && removed != B_ENTRY_NOT_FOUND)
			return removed;
	}
	return B_OK;
}

bool Index::IsIncomplete() const
{
	return fNode != nullptr && (fNode->Flags() & INODE_INDEX_FILLING) != 0;
}

// #pragma mark - filling a new index

namespace {

// Enters the value of attribute `name` that node `id` holds, if it fits the
// index.  The pair is taken out first, so that a node entered by an update
// since the index was made (or by an earlier, interrupted fill) is entered
// once.
status_t fill_node(Transaction* transaction, Volume* volume, Index& index, BPlusTree* tree,
	const char* name, off_t id)
{
	Vnode vnode(volume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK || (inode->Flags() & INODE_DELETED) != 0)
		return B_OK;
	attribute_key key;
	if (inode->ReadAttributeKey(name, &key) != B_OK || key.keyLength == 0
		|| !index.Fits(key.type, key.length))
		return B_OK;
	status_t status = tree->Remove(transaction, key.data, key.keyLength, id);
	if (status != B_OK && status != B_ENTRY_NOT_FOUND)
		return status;
	return tree->Insert(transaction, key.data, key.keyLength, id);
}

// One transaction of a fill: the root (which has no name) when `names` has
// not started, then up to kFillBatch nodes of the "name" index.
status_t fill_batch(Volume* volume, const char* name, TreeIterator& names, bool withRoot,
	uint64_t* visited, bool* done)
{
	Transaction transaction(volume, volume->Indices());
	if (!transaction.IsStarted())
		return B_ERROR;
	Index index(volume);
	status_t status = index.SetTo(name);
	if (status != B_OK)
		return status;
	BPlusTree* tree;
	status = index.Node()->GetTree(&tree);
	if (status != B_OK)
		return status;

	if (withRoot) {
		status = fill_node(&transaction, volume, index, tree, name,
			volume->ToVnode(volume->Root()));
		if (status != B_OK)
			return status;
	}
	for (int i = 0; i < kFillBatch; i++) {
		char key[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t keyLength;
		off_t id;
		status = names.GetNextEntry(key, &keyLength, sizeof(key), &id);
		if (status == B_ENTRY_NOT_FOUND) {
			*done = true;
			break;
		}
		if (status != B_OK)
			return status;
		status = fill_node(&transaction, volume, index, tree, name, id);
		if (status != B_OK)
			return status;
		(*visited)++;
	}
	return transaction.Done();
}

// One walk over every node: the root, then every named node.
status_t fill_pass(Volume* volume, const char* name, index_fill_progress progress, void* data,
	uint64_t* visited)
{
	Index names(volume);
	status_t status = names.SetTo("name");
	if (status != B_OK)
		return status;
	BPlusTree* tree;
	status = names.Node()->GetTree(&tree);
	if (status != B_OK)
		return status;
	TreeIterator iterator(tree);
	bool done = false;
	for (bool first = true; !done; first = false) {
		status = fill_batch(volume, name, iterator, first, visited, &done);
		if (status != B_OK)
			return status;
		if (progress != nullptr)
			progress(data, *visited);
	}
	return B_OK;
}

status_t mark_complete(Volume* volume, const char* name)
{
	Transaction transaction(volume, volume->Indices());
	if (!transaction.IsStarted())
		return B_ERROR;
	Index index(volume);
	status_t status = index.SetTo(name);
	if (status != B_OK)
		return status;
	index.Node()->ClearFlags(INODE_INDEX_FILLING);
	status = index.Node()->WriteBack(&transaction);
	if (status != B_OK)
		return status;
	return transaction.Done();
}

}  // namespace

status_t fill_index(Volume* volume, const char* name, index_fill_progress progress, void* data)
{
	if (volume == nullptr || name == nullptr)
		return B_BAD_VALUE;
	// The built-in indices are fed from the nodes' own fields, never from
	// attributes.
	if (is_builtin_index(name))
		return mark_complete(volume, name);

	uint64_t visited = 0;
	for (int pass = 0; pass < kMaxFillPasses; pass++) {
		const uint64_t moves = sNameMoves.load(std::memory_order_acquire);
		status_t status = fill_pass(volume, name, progress, data, &visited);
		if (status != B_OK)
			return status;
		if (sNameMoves.load(std::memory_order_acquire) == moves)
			return mark_complete(volume, name);
	}
	// Renamed all along: still incomplete, which creating it again finishes.
	return B_BUSY;
}
