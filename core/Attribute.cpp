// Attributes of an inode wherever they live (the small-data area or an
// attribute inode in the attribute directory), and their listing.
//
// Every change of an attribute (a write anywhere in it, or its removal) goes
// through Index::Update, which informs the live queries and moves the
// inode's entry in the attribute's index when there is one.  The key is at
// most the first kMaxKeyLength bytes of a value; an empty value is no key at
// all, nor is a value that does not fit the index's type.
#include "core/Attribute.h"

#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Utility.h"
#include "core/Vnode.h"
#include "core/Volume.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kMaxKeyLength = 256;
constexpr bigtime_t kAttributeSpin = 500;
constexpr bigtime_t kSmallDataSpin = 1000;
// More than an attribute write changes besides its value's blocks.
constexpr off_t kAttributeChangeBlocks = 8;

bool is_name_entry(const small_data* item)
{
	return item->name_size == 1 && item->Name()[0] == KEL_NAME_ENTRY_NAME;
}

uint16_t key_length(size_t length)
{
	return uint16_t(length < kMaxKeyLength ? length : kMaxKeyLength);
}

// Moves the node's entry in the index of attribute `name` (if there is one)
// from the value it had to the one it has (either may be missing) and tells
// the live queries.  A value that does not fit the index (another type, a
// numeric value of another length) is no key of it: the node is then simply
// not in that index.  A removed node touches no index, and attributes named
// after the built-in indices never feed them.
status_t update_attribute_index(Transaction* transaction, Inode* inode, const char* name,
	const attribute_key* before, const attribute_key* after)
{
	if ((inode->Flags() & INODE_DELETED) != 0 || is_builtin_index(name))
		return B_OK;

	Index index(inode->GetVolume());
	uint32_t type;
	if (index.SetTo(name) == B_OK) {
		if (before != nullptr && !index.Fits(before->type, before->length))
			before = nullptr;
		if (after != nullptr && !index.Fits(after->type, after->length))
			after = nullptr;
		type = index.Type();
	} else {
		type = after != nullptr ? after->type : before != nullptr ? before->type : 0;
	}
	if (before != nullptr && before->keyLength == 0)
		before = nullptr;
	if (after != nullptr && after->keyLength == 0)
		after = nullptr;
	if (before == nullptr && after == nullptr)
		return B_OK;

	// B_BAD_INDEX (there is no such index) is no failure: the live queries
	// have been told either way.
	return index_status(index.Update(transaction, name, int32_t(type), before != nullptr ? before->data : nullptr,
		before != nullptr ? before->keyLength : 0, after != nullptr ? after->data : nullptr,
		after != nullptr ? after->keyLength : 0, inode));
}

// A copy of a small-data value taken under the small-data lock.
struct SavedValue {
	uint8_t* data = nullptr;
	size_t length = 0;
	bool present = false;

	~SavedValue() { free(data); }

	status_t Take(const small_data* item)
	{
		present = true;
		length = item->data_size;
		if (length == 0)
			return B_OK;
		data = static_cast<uint8_t*>(malloc(length));
		if (data == nullptr)
			return B_NO_MEMORY;
		memcpy(data, item->Data(), length);
		return B_OK;
	}
};

}  // namespace

// #pragma mark - attribute inodes

status_t Inode::GetAttribute(const char* name, Inode** _attribute)
{
	if (name == nullptr || _attribute == nullptr)
		return B_BAD_VALUE;
	if (Attributes().IsZero())
		return B_ENTRY_NOT_FOUND;

	const size_t nameLength = strlen(name);
	if (nameLength == 0 || nameLength >= B_FILE_NAME_LENGTH)
		return B_ENTRY_NOT_FOUND;

	Vnode vnode(fVolume, Attributes());
	Inode* directory;
	if (vnode.Get(&directory) != B_OK) {
		kel_print("kel: get_vnode() failed in Inode::GetAttribute(name = \"%s\")\n", name);
		return B_ERROR;
	}

	BPlusTree* tree;
	status_t status = directory->GetTree(&tree);
	if (status != B_OK)
		return status;

	off_t id;
	status = tree->Find(reinterpret_cast<const uint8_t*>(name), uint16_t(nameLength), &id);
	if (status != B_OK)
		return status;

	Vnode attributeVnode(fVolume, id);
	Inode* attribute;
	status = attributeVnode.Get(&attribute);
	if (status != B_OK)
		return status;
	if (!attribute->IsAttribute())
		return B_ERROR;

	attributeVnode.Keep();
	*_attribute = attribute;
	return B_OK;
}

void Inode::ReleaseAttribute(Inode* attribute)
{
	// Giving back a reference this holds: it cannot be missing.
	if (attribute != nullptr)
		ignore_status(put_vnode(fVolume->ID(), attribute->ID()));
}

status_t Inode::CreateAttribute(Transaction* transaction, const char* name, uint32_t type,
	Inode** _attribute)
{
	if (Attributes().IsZero()) {
		status_t status = Inode::Create(transaction, this, nullptr,
			S_ATTRIBUTE_DIRECTORY | 0666, 0, 0);
		if (status != B_OK)
			return report_error("CreateAttribute", 118, status);
	}

	Vnode vnode(fVolume, Attributes());
	Inode* directory;
	if (vnode.Get(&directory) != B_OK)
		return B_ERROR;

	Inode* attribute;
	status_t status = Inode::Create(transaction, directory, name, S_ATTRIBUTE | 0666, 0, type,
		nullptr, &attribute);
	if (status != B_OK)
		return status;
	// The value goes through the log like the rest of the change: a value
	// written in place could reach the disk without the transaction that
	// sizes it and moves its index entry, and a crash would then show
	// neither the old nor the new value.
	if ((attribute->Flags() & INODE_LOGGED) == 0) {
		attribute->SetFlags(INODE_LOGGED);
		status = attribute->WriteBack(transaction);
		if (status != B_OK) {
			ReleaseAttribute(attribute);
			return status;
		}
	}
	if (_attribute != nullptr)
		*_attribute = attribute;
	else
		ReleaseAttribute(attribute);
	return B_OK;
}

// #pragma mark - reading, writing, removing

status_t Inode::ReadAttribute(const char* name, int32_t /*type*/, off_t pos, uint8_t* buffer,
	size_t* _length)
{
	if (name == nullptr || buffer == nullptr || _length == nullptr)
		return B_BAD_VALUE;
	if (pos < 0)
		pos = 0;

	{
		SimpleLocker locker(fSmallDataLock, kSmallDataSpin);
		small_data* item;
		status_t status = LocateSmallData(name, &item, nullptr, nullptr);
		if (status != B_OK)
			return report_error("ReadAttribute", 147, status);
		if (item != nullptr) {
			if (pos >= item->data_size) {
				*_length = 0;
				return B_OK;
			}
			size_t length = item->data_size - size_t(pos);
			if (length > *_length)
				length = *_length;
			memcpy(buffer, item->Data() + pos, length);
			*_length = length;
			return B_OK;
		}
	}

	Inode* attribute;
	status_t status = GetAttribute(name, &attribute);
	if (status != B_OK)
		return status;

	{
		ReadLocked locked(attribute->Lock());
		if (locked.IsLocked() < B_OK)
			status = B_ERROR;
		else if (!attribute->HasValidSize())
			status = B_IO_ERROR;
		else
			status = attribute->ReadAt(pos, buffer, _length);
	}
	ReleaseAttribute(attribute);
	if (status != B_OK)
		return report_error("ReadAttribute", 176, status);
	return B_OK;
}

status_t Inode::WriteAttribute(Transaction* transaction, const char* name, int32_t type,
	off_t pos, const uint8_t* buffer, size_t* _length)
{
	if (name == nullptr || name[0] == '\0' || buffer == nullptr || _length == nullptr)
		return B_BAD_VALUE;
	if (strlen(name) >= B_FILE_NAME_LENGTH)
		return B_NAME_TOO_LONG;
	if (pos < 0)
		return B_BAD_VALUE;
	const size_t length = *_length;
	// A value that cannot live in the node is logged block by block: one
	// larger than the log is refused before anything changes.
	const size_t nodeArea = fVolume->InodeSize() - sizeof(kel_inode);
	const off_t valueBlocks = divide_roundup(off_t(length), off_t(fVolume->BlockSize()));
	Journal* journal = transaction != nullptr ? transaction->GetJournal() : nullptr;
	if (length > nodeArea && journal != nullptr) {
		if (journal->CanNeverHold(valueBlocks))
			return report_error("WriteAttribute", 190, EFBIG_STATUS);
		// Writing the pending entry early costs nothing: the room is asked
		// for generously (the node, the bitmap, the attribute inode, its
		// directory and tree, an index).
		status_t status = journal->MakeRoomFor(valueBlocks + kAttributeChangeBlocks);
		if (status != B_OK)
			return status;
	}

	// The value the attribute had, for the index and the live queries.
	attribute_key before;
	const bool hadValue = ReadAttributeKey(name, &before) == B_OK;

	Inode* attribute = nullptr;
	bool movedFromSmallData = false;
	SavedValue saved;

	status_t status = GetAttribute(name, &attribute);
	if (status != B_OK && status != B_ENTRY_NOT_FOUND)
		return report_error("WriteAttribute", 201, status);

	if (attribute == nullptr) {
		uint8_t* combined = nullptr;
		const uint8_t* value = buffer;
		size_t valueLength = length;
		{
			SimpleLocker locker(fSmallDataLock, kAttributeSpin);
			small_data* item;
			status = LocateSmallData(name, &item, nullptr, nullptr);
			if (status != B_OK)
				return report_error("WriteAttribute", 211, status);
			if (item != nullptr) {
				status = saved.Take(item);
				if (status != B_OK)
					return status;
			}
		}

		// A write behind the start of a small value keeps the bytes around
		// it, as a write into an attribute inode would; what lies between
		// the old end and the position reads as zeros.
		const size_t area = fVolume->InodeSize() - sizeof(kel_inode);
		const bool fitsArea = uint64_t(pos) <= area && length <= area - size_t(pos);
		if (pos > 0 && fitsArea) {
			valueLength = size_t(pos) + length;
			if (saved.length > valueLength)
				valueLength = saved.length;
			combined = static_cast<uint8_t*>(calloc(1, valueLength > 0 ? valueLength : 1));
			if (combined == nullptr)
				return B_NO_MEMORY;
			if (saved.length > 0)
				memcpy(combined, saved.data, saved.length);
			memcpy(combined + pos, buffer, length);
			value = combined;
		}

		if (fitsArea) {
			status = AddSmallData(transaction, name, uint32_t(type), value, valueLength,
				false);
		} else {
			// Cannot live in the area at all; an old small value must not
			// shadow the attribute inode.
			status = saved.present ? RemoveSmallData(transaction, name) : B_OK;
			if (status == B_OK)
				status = B_DEVICE_FULL;
		}
		free(combined);

		if (status == B_OK) {
			status = WriteBack(transaction);
			if (status != B_OK)
				return status;
		} else if (status == B_DEVICE_FULL) {
			// The old small entry is gone from the area: that change must
			// reach the log like any other, or the old value comes back.
			if (saved.present) {
				status = WriteBack(transaction);
				if (status != B_OK)
					return status;
				movedFromSmallData = true;
			}
			status = CreateAttribute(transaction, name, uint32_t(type), &attribute);
			if (status != B_OK)
				return report_error("WriteAttribute", 262, status);
		} else {
			return status;
		}
	}

	if (attribute != nullptr) {
		{
			WriteLocked locked(attribute->Lock());
			if (locked.IsLocked() < B_OK) {
				status = B_ERROR;
			} else {
				status = B_OK;
				if (movedFromSmallData && pos > 0 && saved.length > 0) {
					// The value moves out with the bytes it had.
					size_t savedLength = saved.length;
					status = attribute->WriteAt(transaction, 0, saved.data, &savedLength);
				}
				if (status == B_OK)
					status = attribute->WriteAt(transaction, pos, buffer, _length);
				// A write at position 0 replaces the value, as it does in the
				// small-data area: a shorter value must not keep the old tail,
				// or the value read back is neither the old nor the new one and
				// the index (keyed by the new bytes) disagrees with it.
				if (status == B_OK && pos == 0 && attribute->Size() > off_t(*_length))
					status = attribute->SetFileSize(transaction, off_t(*_length));
				// An attribute inode is never closed, so the growth's
				// preallocation would stay with it for good: give it back now.
				if (status == B_OK)
					status = attribute->Trim(transaction);
				// The value written is of the type it was written with, as a
				// small-data entry is.
				if (status == B_OK && attribute->Node()->type != uint32_t(type)) {
					attribute->Node()->type = uint32_t(type);
					status = attribute->WriteBack(transaction);
				}
			}
		}
		ReleaseAttribute(attribute);
		if (status != B_OK)
			return status;
	}

	// The key is what the attribute holds now, whatever part of it this
	// write changed.
	attribute_key after;
	const bool hasValue = ReadAttributeKey(name, &after) == B_OK;
	return update_attribute_index(transaction, this, name, hadValue ? &before : nullptr,
		hasValue ? &after : nullptr);
}

// Removes the value of attribute `name` wherever it lives, and the attribute
// directory with the last attribute inode.
static status_t remove_attribute_value(Inode* inode, Transaction* transaction, const char* name)
{
	status_t status = inode->RemoveSmallData(transaction, name);
	if (status == B_OK)
		return inode->WriteBack(transaction);
	if (status != B_ENTRY_NOT_FOUND || inode->Attributes().IsZero())
		return status;

	Volume* volume = inode->GetVolume();
	Vnode vnode(volume, inode->Attributes());
	Inode* directory;
	status = vnode.Get(&directory);
	if (status != B_OK)
		return status;

	status = directory->Remove(transaction, name, nullptr, false);
	if (status != B_OK)
		return status;

	if (directory->IsEmpty()) {
		// The last attribute inode is gone: so goes the directory, once its
		// last reference is given back.
		if (remove_vnode(volume->ID(), directory->ID()) == B_OK) {
			directory->SetFlags(INODE_DELETED);
			if (directory->WriteBack(transaction) != B_OK) {
				directory->ClearFlags(INODE_DELETED);
				// The write of the mark failed and is the answer; this only takes the mark back.
				ignore_status(unremove_vnode(volume->ID(), directory->ID()));
			} else {
				inode->SetAttributes(block_run::Run(0, 0, 0));
				status = inode->WriteBack(transaction);
			}
		}
	}
	return status;
}

status_t Inode::RemoveAttribute(Transaction* transaction, const char* name)
{
	if (name == nullptr)
		return B_BAD_VALUE;

	attribute_key before;
	const bool hadValue = ReadAttributeKey(name, &before) == B_OK;
	status_t status = remove_attribute_value(this, transaction, name);
	// Removing informs the index and the live queries as writing does,
	// whether or not the attribute has an index.
	if (status == B_OK && hadValue)
		status = update_attribute_index(transaction, this, name, &before, nullptr);
	return status;
}

status_t Inode::ReadAttributeKey(const char* name, attribute_key* key)
{
	if (name == nullptr || key == nullptr)
		return B_BAD_VALUE;
	{
		SimpleLocker locker(fSmallDataLock, kSmallDataSpin);
		small_data* item;
		status_t status = LocateSmallData(name, &item, nullptr, nullptr);
		if (status != B_OK)
			return status;
		if (item != nullptr) {
			key->type = item->type;
			key->length = item->data_size;
			key->keyLength = key_length(item->data_size);
			memcpy(key->data, item->Data(), key->keyLength);
			return B_OK;
		}
	}

	Inode* attribute;
	status_t status = GetAttribute(name, &attribute);
	if (status != B_OK)
		return status;
	{
		ReadLocked locked(attribute->Lock());
		if (locked.IsLocked() < B_OK) {
			status = B_ERROR;
		} else {
			key->type = attribute->Node()->type;
			key->length = size_t(attribute->Size());
			size_t length = key_length(key->length);
			status = attribute->ReadAt(0, key->data, &length);
			key->keyLength = uint16_t(length);
		}
	}
	ReleaseAttribute(attribute);
	return status;
}

status_t Inode::RemoveAttributes(Transaction* transaction)
{
	AttributeIterator iterator(this);
	char name[B_FILE_NAME_LENGTH];
	size_t length;
	uint32_t type;
	vnode_id id;
	status_t status;
	// A removed small-data entry moves the iterator back with it; a removed
	// tree entry is followed by the tree iterator.
	while ((status = iterator.GetNext(name, &length, &type, &id)) == B_OK
			|| status == B_NAME_TOO_LONG) {
		// An attribute left behind would keep its blocks and its index
		// entries: the removal fails, and its transaction is undone.
		if (status == B_OK) {
			status_t removed = RemoveAttribute(transaction, name);
			if (removed != B_OK)
				return removed;
		}
	}
	return B_OK;
}

// A node's map as its writers leave it: they change it under the write lock.
static off_t locked_allocated_blocks(Inode* inode)
{
	ReadLocked locked(inode->Lock());
	return locked.IsLocked() < B_OK ? 0 : inode->AllocatedBlocks();
}

void Inode::SetAttributes(block_run run)
{
	SimpleLocker locker(fSmallDataLock, kAttributeSpin);
	Node()->attributes = run;
}

block_run Inode::LockedAttributes()
{
	SimpleLocker locker(fSmallDataLock, kAttributeSpin);
	return Node()->attributes;
}

off_t Inode::AttributeBlocks()
{
	const block_run attributes = LockedAttributes();
	if (attributes.IsZero())
		return 0;
	Vnode vnode(fVolume, attributes);
	Inode* directory;
	if (vnode.Get(&directory) != B_OK)
		return 0;
	off_t blocks = locked_allocated_blocks(directory);
	BPlusTree* tree;
	if (directory->GetTree(&tree) != B_OK)
		return blocks;

	// Each step takes the directory's lock itself, so a change beside the
	// walk moves it along; an attribute removed meanwhile is no longer
	// loaded and adds nothing.
	TreeIterator iterator(tree);
	char name[B_FILE_NAME_LENGTH];
	uint16_t length;
	off_t id;
	while (iterator.GetNextEntry(name, &length, sizeof(name), &id) == B_OK) {
		Vnode attributeVnode(fVolume, id);
		Inode* attribute;
		if (attributeVnode.Get(&attribute) == B_OK && attribute->IsAttribute())
			blocks += locked_allocated_blocks(attribute);
	}
	return blocks;
}

// #pragma mark - AttributeIterator

AttributeIterator::AttributeIterator(Inode* inode)
	:
	fCurrentSmallData(0),
	fInode(inode),
	fAttributes(nullptr),
	fIterator(nullptr),
	fNext(nullptr)
{
	fInode->AddIterator(this);
}

AttributeIterator::~AttributeIterator()
{
	// The tree iterator is registered with the directory's tree: it goes
	// before the reference that may be the last one keeping that tree alive.
	delete fIterator;
	// Giving back a reference this holds: it cannot be missing.
	if (fAttributes != nullptr)
		ignore_status(put_vnode(fInode->GetVolume()->ID(), fAttributes->ID()));
	fInode->RemoveIterator(this);
}

status_t AttributeIterator::Rewind()
{
	fCurrentSmallData = 0;
	if (fIterator != nullptr)
		return fIterator->Rewind();
	return B_OK;
}

void AttributeIterator::Update(uint16_t position, int8_t change)
{
	if (int32_t(position) < fCurrentSmallData)
		fCurrentSmallData += change;
}

status_t AttributeIterator::GetNext(char* name, size_t* _length, uint32_t* _type, vnode_id* _id)
{
	if (name == nullptr || _length == nullptr || _type == nullptr || _id == nullptr)
		return B_BAD_VALUE;

	while (fCurrentSmallData >= 0) {
		SimpleLocker locker(fInode->SmallDataLock(), kAttributeSpin);
		small_data* item = nullptr;
		int32_t position = 0;
		status_t status;
		while ((status = fInode->GetNextSmallData(&item)) == B_OK) {
			if (is_name_entry(item))
				continue;
			if (position == fCurrentSmallData)
				break;
			position++;
		}
		if (status == B_ENTRY_NOT_FOUND) {
			fCurrentSmallData = -1;
			break;
		}
		if (status != B_OK)
			return status;

		fCurrentSmallData++;
		if (item->name_size >= B_FILE_NAME_LENGTH)
			return B_NAME_TOO_LONG;
		memcpy(name, item->Name(), item->name_size);
		name[item->name_size] = '\0';
		*_type = item->type;
		*_length = item->name_size;
		*_id = position;
		return B_OK;
	}

	Volume* volume = fInode->GetVolume();
	name[0] = '\0';
	if (fIterator == nullptr) {
		if (fInode->Attributes().IsZero())
			return B_ENTRY_NOT_FOUND;
		if (fAttributes == nullptr) {
			vnode_id id = volume->ToVnode(fInode->Attributes());
			void* node = nullptr;
			if (get_vnode(volume->ID(), id, &node) != B_OK) {
				kel_print("kel: get_vnode() failed in AttributeIterator::GetNext(vnode_id = %"
					PRId64 ",name = \"%s\")\n", int64_t(fInode->ID()), name);
				return B_ENTRY_NOT_FOUND;
			}
			fAttributes = static_cast<Inode*>(node);
		}
		BPlusTree* tree;
		if (fAttributes->GetTree(&tree) != B_OK
			|| (fIterator = new(std::nothrow) TreeIterator(tree)) == nullptr) {
			kel_print("kel: could not get tree in AttributeIterator::GetNext(vnode_id = %"
				PRId64 ",name = \"%s\")\n", int64_t(fInode->ID()), name);
			return B_ENTRY_NOT_FOUND;
		}
	}

	uint16_t keyLength;
	off_t id;
	status_t status = fIterator->GetNextEntry(name, &keyLength, B_FILE_NAME_LENGTH, &id);
	if (status != B_OK)
		return status;

	Vnode vnode(volume, id);
	Inode* attribute;
	status = vnode.Get(&attribute);
	if (status == B_OK) {
		*_type = attribute->Node()->type;
		*_length = strnlen(name, B_FILE_NAME_LENGTH - 1);
		*_id = id;
	}
	return status;
}
