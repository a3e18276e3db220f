// The small-data area of an inode block: walking it, the name entry, adding,
// replacing and removing entries, and moving entries out to attribute inodes
// when space is needed.
//
// The area comes from the device.  A record is trusted only after its whole
// extent (header, name, data and terminator) was found inside the block; a
// walk that meets a record running past the block answers B_ERROR and
// nothing is read or changed beyond it.
#include "core/Attribute.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Vnode.h"
#include "core/Volume.h"
#include "core/port.h"
#include "kernel/fsproto.h"

#include <cstring>

namespace {

constexpr bigtime_t kSmallDataSpin = 1000;

// The one-byte name of the name entry.
constexpr char kNameEntryName[2] = {KEL_NAME_ENTRY_NAME, '\0'};

bool is_name_entry(const small_data* item)
{
	return item->name_size == 1 && item->Name()[0] == KEL_NAME_ENTRY_NAME;
}

// Names are compared by their stored length, never by a terminator that a
// damaged record may lack.
bool has_name(const small_data* item, const char* name, size_t nameLength)
{
	return item->name_size == nameLength && memcmp(item->Name(), name, nameLength) == 0;
}

}  // namespace

uint8_t* Inode::SmallDataEnd() const
{
	return fBlock + fVolume->InodeSize();
}

status_t Inode::GetNextSmallData(small_data** _item) const
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	if (fBlock == nullptr)
		return report_error("GetNextSmallData", 48, B_ERROR);

	const uint8_t* end = SmallDataEnd();
	small_data* item = *_item;
	if (item == nullptr)
		item = reinterpret_cast<small_data*>(Node()->SmallDataStart());
	else
		item = item->Next();

	const uint8_t* at = reinterpret_cast<const uint8_t*>(item);
	// The list ends where no further header fits or at a nameless record.
	if (at > end - sizeof(small_data) || item->name_size == 0)
		return B_ENTRY_NOT_FOUND;
	if (item->Size() > size_t(end - at))
		return report_error("GetNextSmallData", 62, B_ERROR);

	*_item = item;
	return B_OK;
}

status_t Inode::LocateSmallData(const char* name, small_data** _item, int32_t* _position,
	uint8_t** _end) const
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	const size_t nameLength = name != nullptr ? strlen(name) : 0;
	small_data* found = nullptr;
	int32_t foundPosition = -1;
	int32_t position = 0;
	small_data* item = nullptr;
	small_data* last = nullptr;
	status_t status;
	while ((status = GetNextSmallData(&item)) == B_OK) {
		last = item;
		const bool nameEntry = is_name_entry(item);
		if (found == nullptr && name != nullptr && has_name(item, name, nameLength)) {
			found = item;
			foundPosition = nameEntry ? -1 : position;
		}
		if (!nameEntry)
			position++;
	}
	if (status != B_ENTRY_NOT_FOUND)
		return status;

	if (_item != nullptr)
		*_item = found;
	if (_position != nullptr)
		*_position = foundPosition;
	if (_end != nullptr) {
		*_end = last != nullptr ? reinterpret_cast<uint8_t*>(last->Next())
			: Node()->SmallDataStart();
	}
	return B_OK;
}

small_data* Inode::FindSmallData(const char* name) const
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	if (name == nullptr)
		return nullptr;
	small_data* item = nullptr;
	if (LocateSmallData(name, &item, nullptr, nullptr) != B_OK)
		return nullptr;
	return item;
}

const char* Inode::Name() const
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	small_data* item = nullptr;
	while (GetNextSmallData(&item) == B_OK) {
		if (is_name_entry(item)) {
			// The record's extent was checked; its data must end in the zero
			// the format puts there to be handed out as a string.
			if (item->Data()[item->data_size] != '\0')
				return nullptr;
			return reinterpret_cast<const char*>(item->Data());
		}
	}
	return nullptr;
}

status_t Inode::GetName(char* buffer) const
{
	if (buffer == nullptr)
		return B_BAD_VALUE;
	SimpleLocker locker(const_cast<SimpleLock&>(fSmallDataLock), kSmallDataSpin);

	small_data* item = nullptr;
	status_t status;
	while ((status = GetNextSmallData(&item)) == B_OK) {
		if (!is_name_entry(item))
			continue;
		size_t length = strnlen(reinterpret_cast<const char*>(item->Data()), item->data_size);
		if (length > B_FILE_NAME_LENGTH - 1)
			length = B_FILE_NAME_LENGTH - 1;
		memcpy(buffer, item->Data(), length);
		buffer[length] = '\0';
		return B_OK;
	}
	return status == B_ENTRY_NOT_FOUND ? B_ENTRY_NOT_FOUND : status;
}

status_t Inode::SetName(Transaction* transaction, const char* name)
{
	if (name == nullptr || name[0] == '\0')
		return B_BAD_VALUE;
	return AddSmallData(transaction, kNameEntryName, KEL_STRING_TYPE,
		reinterpret_cast<const uint8_t*>(name), strlen(name), true);
}

bool Inode::CutDamagedSmallData()
{
	SimpleLocker locker(fSmallDataLock, kSmallDataSpin);
	if (fBlock == nullptr)
		return false;
	small_data* item = nullptr;
	small_data* last = nullptr;
	status_t status;
	while ((status = GetNextSmallData(&item)) == B_OK)
		last = item;
	if (status == B_ENTRY_NOT_FOUND)
		return false;
	// A zero name size ends the list where the damaged record began.
	uint8_t* cut = last != nullptr ? reinterpret_cast<uint8_t*>(last->Next())
		: Node()->SmallDataStart();
	memset(cut, 0, size_t(SmallDataEnd() - cut));
	return true;
}

void Inode::UpdateIterators(int32_t position, int8_t change)
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	if (position < 0)
		return;
	for (AttributeIterator* iterator = fIterators.Next(nullptr); iterator != nullptr;
			iterator = fIterators.Next(iterator))
		iterator->Update(uint16_t(position), change);
}

void Inode::AddIterator(AttributeIterator* iterator)
{
	SimpleLocker locker(fSmallDataLock, 500);
	fIterators.Add(iterator);
}

void Inode::RemoveIterator(AttributeIterator* iterator)
{
	SimpleLocker locker(fSmallDataLock, 500);
	fIterators.Remove(iterator);
}

status_t Inode::AddSmallData(Transaction* transaction, const char* name, uint32_t type,
	const uint8_t* data, size_t length, bool force)
{
	if (name == nullptr || data == nullptr || type == 0)
		return B_BAD_VALUE;
	if (fBlock == nullptr)
		return B_ERROR;

	const size_t nameLength = strlen(name);
	if (nameLength == 0)
		return B_BAD_VALUE;
	// A longer name would fit the area, but no listing or index could carry
	// it.
	if (nameLength >= B_FILE_NAME_LENGTH)
		return B_NAME_TOO_LONG;

	const size_t spaceForOne = fVolume->InodeSize() - sizeof(kel_inode);
	const size_t needed = length + nameLength + small_data::kOverhead;
	const bool tooLarge = needed > spaceForOne || length > UINT16_MAX;

	SimpleLocker locker(fSmallDataLock, kSmallDataSpin);

	small_data* item;
	int32_t position;
	uint8_t* listEnd;
	status_t status = LocateSmallData(name, &item, &position, &listEnd);
	if (status != B_OK)
		return status;
	uint8_t* blockEnd = SmallDataEnd();

	if (tooLarge) {
		// The value goes to an attribute inode; an old value left here would
		// shadow it.
		if (item != nullptr && !force) {
			if (RemoveSmallData(item, position) != B_OK)
				return B_ERROR;
		}
		return B_DEVICE_FULL;
	}

	if (item == nullptr) {
		if (listEnd + needed > blockEnd) {
			if (!force)
				return B_DEVICE_FULL;
			if (MakeSpaceForSmallData(transaction, name, int32_t(needed)) != B_OK)
				return B_ERROR;
			status = LocateSmallData(name, nullptr, nullptr, &listEnd);
			if (status != B_OK)
				return status;
			if (listEnd + needed > blockEnd)
				return B_ERROR;
		}

		// Positions of the entries other than the name entry: the new one
		// is the last of them.
		int32_t newPosition = 0;
		small_data* walk = nullptr;
		while (GetNextSmallData(&walk) == B_OK) {
			if (!is_name_entry(walk))
				newPosition++;
		}

		memset(listEnd, 0, needed);
		small_data* added = reinterpret_cast<small_data*>(listEnd);
		added->type = type;
		added->name_size = uint16_t(nameLength);
		added->data_size = uint16_t(length);
		memcpy(added->Name(), name, nameLength);
		memcpy(added->Data(), data, length);
		uint8_t* after = listEnd + needed;
		if (after < blockEnd)
			memset(after, 0, blockEnd - after);

		if (!(nameLength == 1 && name[0] == KEL_NAME_ENTRY_NAME))
			UpdateIterators(newPosition, +1);
		return B_OK;
	}

	// Replacing the value of an existing entry; the name stays.
	if (length > item->data_size
		&& listEnd + (length - item->data_size) > blockEnd) {
		if (!force) {
			if (RemoveSmallData(item, position) != B_OK)
				return B_ERROR;
			return B_DEVICE_FULL;
		}
		const int32_t missing = int32_t(listEnd + (length - item->data_size) - blockEnd);
		if (MakeSpaceForSmallData(transaction, name, missing) != B_OK)
			return B_ERROR;
		status = LocateSmallData(name, &item, &position, &listEnd);
		if (status != B_OK)
			return status;
		if (item == nullptr || listEnd + (length - item->data_size) > blockEnd)
			return B_ERROR;
	}

	uint8_t* oldNext = reinterpret_cast<uint8_t*>(item->Next());
	uint8_t* newNext = reinterpret_cast<uint8_t*>(item) + nameLength + length
		+ small_data::kOverhead;
	memmove(newNext, oldNext, listEnd - oldNext);
	uint8_t* newEnd = newNext + (listEnd - oldNext);
	if (newEnd < blockEnd)
		memset(newEnd, 0, blockEnd - newEnd);

	item->type = type;
	item->data_size = uint16_t(length);
	memcpy(item->Data(), data, length);
	item->Data()[length] = '\0';
	return B_OK;
}

status_t Inode::RemoveSmallData(small_data* item, int32_t position)
{
	KEL_ASSERT(fSmallDataLock.IsLocked());

	uint8_t* listEnd;
	status_t status = LocateSmallData(nullptr, nullptr, nullptr, &listEnd);
	if (status != B_OK)
		return status;

	uint8_t* start = reinterpret_cast<uint8_t*>(item);
	uint8_t* next = reinterpret_cast<uint8_t*>(item->Next());
	uint8_t* blockEnd = SmallDataEnd();
	if (start < Node()->SmallDataStart() || next > listEnd)
		return B_ERROR;

	memmove(start, next, listEnd - next);
	uint8_t* newEnd = start + (listEnd - next);
	memset(newEnd, 0, blockEnd - newEnd);

	UpdateIterators(position, -1);
	return B_OK;
}

status_t Inode::RemoveSmallData(Transaction* /*transaction*/, const char* name)
{
	if (name == nullptr)
		return B_BAD_VALUE;

	SimpleLocker locker(fSmallDataLock, kSmallDataSpin);
	small_data* item;
	int32_t position;
	status_t status = LocateSmallData(name, &item, &position, nullptr);
	if (status != B_OK)
		return status;
	if (item == nullptr)
		return B_ENTRY_NOT_FOUND;
	return RemoveSmallData(item, position);
}

status_t Inode::MakeSpaceForSmallData(Transaction* transaction, const char* name, int32_t bytes)
{
	KEL_ASSERT(fSmallDataLock.IsLocked());
	const size_t nameLength = strlen(name);

	while (bytes > 0) {
		small_data* item = nullptr;
		small_data* chosen = nullptr;
		int32_t position = 0;
		int32_t chosenPosition = -1;
		status_t status;
		while ((status = GetNextSmallData(&item)) == B_OK) {
			if (is_name_entry(item))
				continue;
			if (!has_name(item, name, nameLength) && item->Size() > size_t(bytes)) {
				chosen = item;
				chosenPosition = position;
				break;
			}
			position++;
		}
		if (status != B_OK && status != B_ENTRY_NOT_FOUND)
			return report_error("MakeSpaceForSmallData", 341, status);
		if (chosen == nullptr)
			return B_ERROR;

		// The entry moves: it changes place in the block when entries before
		// it go, so its name and size are taken now.
		char movedName[B_FILE_NAME_LENGTH];
		if (chosen->name_size >= sizeof(movedName))
			return report_error("MakeSpaceForSmallData", 349, B_NAME_TOO_LONG);
		memcpy(movedName, chosen->Name(), chosen->name_size);
		movedName[chosen->name_size] = '\0';
		const int32_t size = int32_t(chosen->Size());

		Inode* attribute;
		status = CreateAttribute(transaction, movedName, chosen->type, &attribute);
		if (status != B_OK)
			return report_error("MakeSpaceForSmallData", 357, status);

		// Creating the attribute directory may not move the area's entries,
		// but look the entry up again rather than trust it.
		chosen = nullptr;
		status = LocateSmallData(movedName, &chosen, &chosenPosition, nullptr);
		if (status == B_OK && chosen == nullptr)
			status = B_ERROR;
		if (status == B_OK) {
			WriteLocked locked(attribute->Lock());
			size_t length = chosen->data_size;
			status = locked.IsLocked() < B_OK ? B_ERROR
				: attribute->WriteAt(transaction, 0, chosen->Data(), &length);
			if (status == B_OK && length != chosen->data_size)
				status = B_ERROR;
		}
		ReleaseAttribute(attribute);

		if (status != B_OK) {
			Inode* directory;
			Vnode vnode(fVolume, Attributes());
			if (vnode.Get(&directory) != B_OK
				|| directory->Remove(transaction, movedName, nullptr, false) != B_OK)
				kel_print("kel: Could not remove newly created attribute!\n");
			return report_error("MakeSpaceForSmallData", 382, status);
		}

		status = RemoveSmallData(chosen, chosenPosition);
		if (status != B_OK)
			return status;
		bytes -= size;
	}
	return B_OK;
}
