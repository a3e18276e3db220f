// The attribute indices: lookup by name, key types, creation, and the one
// update path every index change (and every live-query notification) takes.
#include "core/Index.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/kel.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <cstring>
#include <ctime>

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

Index::Index(Volume* volume)
	:
	fVolume(volume),
	fNode(nullptr),
	fName(nullptr)
{
}

Index::~Index()
{
	Unset();
}

void Index::Unset()
{
	if (fNode != nullptr) {
		put_vnode(fVolume->ID(), fNode->ID());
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
		put_vnode(fVolume->ID(), id);
		return B_ERROR;
	}
	fNode = node;
	return B_OK;
}

uint32_t Index::Type()
{
	if (fNode == nullptr)
		return 0;
	switch (fNode->Mode() & S_INDEX_TYPES) {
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
			kel_print("kel: index has unknown type!\n");
			return 0;
	}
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
	size_t length = strlen(name);
	return length > BPLUSTREE_MAX_KEY_LENGTH ? BPLUSTREE_MAX_KEY_LENGTH : uint16_t(length);
}

status_t Index::UpdateName(Transaction* transaction, const char* oldName, const char* newName,
	Inode* inode)
{
	uint16_t oldLength = oldName != nullptr ? name_length(oldName) : 0;
	uint16_t newLength = newName != nullptr ? name_length(newName) : 0;
	return Update(transaction, "name", int32_t(KEL_STRING_TYPE),
		reinterpret_cast<const uint8_t*>(oldName), oldLength,
		reinterpret_cast<const uint8_t*>(newName), newLength, inode);
}

status_t Index::InsertName(Transaction* transaction, const char* name, Inode* inode)
{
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
	kel_store<int64_t>(key, inode->OldSize());
	return Update(transaction, "size", int32_t(KEL_INT64_TYPE), key, sizeof(key), nullptr, 0,
		inode);
}

status_t Index::UpdateSize(Transaction* transaction, Inode* inode)
{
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
	kel_store<int64_t>(key, inode->OldLastModified());
	return Update(transaction, "last_modified", int32_t(KEL_INT64_TYPE), key, sizeof(key),
		nullptr, 0, inode);
}

status_t Index::UpdateLastModified(Transaction* transaction, Inode* inode, off_t modified)
{
	uint8_t oldKey[sizeof(int64_t)];
	kel_store<int64_t>(oldKey, inode->OldLastModified());
	if (modified == -1)
		modified = off_t(time(nullptr)) << KEL_TIME_SHIFT;
	modified |= off_t(fVolume->GetUniqueID() & 0xFFFF);

	// Only files and links are in the index: they enter it when they are
	// made and leave it when they are removed.  Any other node only takes
	// the time; an entry made for it would outlive it.
	if (!inode->InTimeIndex()) {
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
