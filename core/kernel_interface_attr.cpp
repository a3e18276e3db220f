// The attribute entry points: listing a node's attributes through an
// AttributeIterator cookie, and reading, writing, removing and examining
// single attributes.  Changes run in a transaction of their own and are
// announced with B_ATTR_CHANGED.
#include "core/kernel_interface.h"

#include "core/Attribute.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/port.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The names the file system keeps to itself: a device node's number and a
// node's change time.  Nobody lists, reads or examines them.
bool is_hidden_name(const char* name)
{
	return strcmp(name, KEL_DEVICE_ENTRY_NAME) == 0
		|| strcmp(name, KEL_CHANGE_TIME_ENTRY_NAME) == 0;
}

// The names the file system keeps itself: the name entry, the device
// number and the built-in indices.  Nobody may write or remove an
// attribute of these names.
bool is_maintained_name(const char* name)
{
	static const char kNameEntry[2] = {KEL_NAME_ENTRY_NAME, '\0'};
	return strcmp(name, kNameEntry) == 0 || is_hidden_name(name) || strcmp(name, "name") == 0
		|| strcmp(name, "last_modified") == 0 || strcmp(name, "size") == 0;
}

// The record length of a dirent with a name of `length` bytes: the record
// with its one-byte name field, as the target's 4-byte alignment sizes it,
// plus the name.
size_t attr_record_length(size_t length)
{
	const size_t base = (offsetof(kernel::dirent, d_name) + 1 + 3) & ~size_t(3);
	return base + length;
}

// What a node holds of one attribute, wherever it lives.
struct attribute_state {
	bool exists = false;
	bool inInode = false;  // in an attribute inode, not the small-data area
	uint32_t type = 0;
	off_t size = 0;
};

status_t find_attribute(Inode* inode, const char* name, attribute_state* state)
{
	{
		SimpleLocker locker(inode->SmallDataLock(), 500);
		small_data* item = inode->FindSmallData(name);
		if (item != nullptr) {
			state->exists = true;
			state->type = item->type;
			state->size = item->data_size;
			return B_OK;
		}
	}
	Inode* attribute;
	status_t status = inode->GetAttribute(name, &attribute);
	if (status == B_ENTRY_NOT_FOUND)
		return B_OK;
	if (status != B_OK)
		return status;
	const bool valid = attribute->HasValidSize();
	state->exists = true;
	state->inInode = true;
	state->type = attribute->Node()->type;
	state->size = attribute->Size();
	inode->ReleaseAttribute(attribute);
	return valid ? B_OK : B_IO_ERROR;
}

// The checks of a set_attribute_request that need nothing of the node.
status_t check_set_request(const set_attribute_request* request)
{
	constexpr uint32_t kKnownFlags = KEL_SET_ATTRIBUTE_CREATE | KEL_SET_ATTRIBUTE_REPLACE
		| KEL_SET_ATTRIBUTE_KEEP_TYPE;
	const uint32_t both = KEL_SET_ATTRIBUTE_CREATE | KEL_SET_ATTRIBUTE_REPLACE;
	if (request->name == nullptr || request->name[0] == '\0')
		return B_BAD_VALUE;
	if (strlen(request->name) >= B_FILE_NAME_LENGTH)
		return B_NAME_TOO_LONG;
	if (is_maintained_name(request->name))
		return B_NOT_ALLOWED;
	// No small-data entry can carry type 0: a value of it could be written
	// into an attribute inode but never back into the node.
	if (request->type == 0 || (request->flags & ~kKnownFlags) != 0
		|| (request->flags & both) == both)
		return B_BAD_VALUE;
	if (request->value == nullptr && request->length != 0)
		return B_BAD_VALUE;
	return B_OK;
}

// Whether a value of `length` bytes can possibly be stored: one that does
// not fit the node needs its data blocks, beyond those the old value's
// attribute inode already has.  Only a lower bound (the attribute inode and
// directory and the tree nodes come on top), so that it never refuses what
// would fit; what it lets through and does not fit is undone with the
// transaction.
bool may_fit(Volume* volume, const char* name, const attribute_state& old, size_t length)
{
	const size_t area = volume->InodeSize() - sizeof(kel_inode);
	if (length + strlen(name) + small_data::kOverhead <= area)
		return true;
	const off_t blockSize = off_t(volume->BlockSize());
	off_t needed = (off_t(length) + blockSize - 1) / blockSize;
	if (old.inInode)
		needed -= (old.size + blockSize - 1) / blockSize;
	else
		needed++;
	return needed <= volume->FreeBlocks();
}

// The value the attribute keeps when only its type changes; `*value` is
// null for an empty one and is the caller's to free.
status_t read_whole_value(Inode* inode, const char* name, const attribute_state& old,
	uint8_t** value, size_t* length)
{
	*value = nullptr;
	*length = 0;
	if (!old.exists || old.size == 0)
		return B_OK;
	uint8_t* buffer = static_cast<uint8_t*>(malloc(size_t(old.size)));
	if (buffer == nullptr)
		return B_NO_MEMORY;
	size_t read = size_t(old.size);
	status_t status = inode->ReadAttribute(name, int32_t(old.type), 0, buffer, &read);
	if (status == B_OK && read != size_t(old.size))
		status = B_IO_ERROR;
	if (status != B_OK) {
		free(buffer);
		return status;
	}
	*value = buffer;
	*length = read;
	return B_OK;
}

// The attribute change of kel_set_attribute, inside its transaction.
status_t set_attribute(Transaction* transaction, Volume* volume, Inode* inode,
	const set_attribute_request* request, bool* changed)
{
	*changed = false;
	attribute_state old;
	status_t status = find_attribute(inode, request->name, &old);
	if (status != B_OK)
		return status;
	if ((request->flags & KEL_SET_ATTRIBUTE_CREATE) != 0 && old.exists)
		return B_FILE_EXISTS;
	if ((request->flags & KEL_SET_ATTRIBUTE_REPLACE) != 0 && !old.exists)
		return B_ENTRY_NOT_FOUND;
	uint32_t type = request->type;
	if ((request->flags & KEL_SET_ATTRIBUTE_KEEP_TYPE) != 0 && old.exists)
		type = old.type;

	uint8_t* kept = nullptr;
	const uint8_t* value = static_cast<const uint8_t*>(request->value);
	size_t length = request->length;
	if (value == nullptr) {
		if (old.exists && old.type == type)
			return B_OK;
		status = read_whole_value(inode, request->name, old, &kept, &length);
		if (status != B_OK)
			return status;
		value = kept;
	}
	static const uint8_t kEmpty = 0;
	if (value == nullptr)
		value = &kEmpty;

	if (!may_fit(volume, request->name, old, length)) {
		free(kept);
		return B_DEVICE_FULL;
	}
	// A write at position 0 replaces the whole value and its type wherever
	// it lives.
	size_t written = length;
	status = inode->WriteAttribute(transaction, request->name, int32_t(type), 0, value,
		&written);
	free(kept);
	if (status == B_OK && written != length)
		status = B_DEVICE_FULL;
	*changed = status == B_OK;
	return status;
}

}  // namespace

status_t kel_open_attrdir(void* /*ns*/, void* node, void** cookie)
{
	Inode* inode = static_cast<Inode*>(node);
	if (inode == nullptr || inode->Node() == nullptr || cookie == nullptr)
		return report_error("kel_open_attrdir", 48, B_ERROR);

	AttributeIterator* iterator = new(std::nothrow) AttributeIterator(inode);
	if (iterator == nullptr)
		return report_error("kel_open_attrdir", 52, B_NO_MEMORY);
	*cookie = iterator;
	return B_OK;
}

status_t kel_close_attrdir(void* /*ns*/, void* /*node*/, void* /*cookie*/)
{
	return B_OK;
}

status_t kel_free_attrdir_cookie(void* /*ns*/, void* /*node*/, void* cookie)
{
	if (cookie == nullptr)
		return report_error("kel_free_attrdir_cookie", 65, B_BAD_VALUE);
	delete static_cast<AttributeIterator*>(cookie);
	return B_OK;
}

status_t kel_rewind_attrdir(void* /*ns*/, void* /*node*/, void* cookie)
{
	if (cookie == nullptr)
		return report_error("kel_rewind_attrdir", 73, B_BAD_VALUE);
	status_t status = static_cast<AttributeIterator*>(cookie)->Rewind();
	if (status != B_OK)
		return report_error("kel_rewind_attrdir", 76, status);
	return B_OK;
}

status_t kel_read_attrdir(void* ns, void* /*node*/, void* cookie, long* num,
	kernel::dirent* dirent, size_t bufferSize)
{
	if (cookie == nullptr || num == nullptr || dirent == nullptr)
		return report_error("kel_read_attrdir", 84, B_BAD_VALUE);
	// Not even a record with a one-byte name fits.
	if (bufferSize < attr_record_length(1))
		return report_error("kel_read_attrdir", 88, B_BAD_VALUE);

	AttributeIterator* iterator = static_cast<AttributeIterator*>(cookie);
	char name[B_FILE_NAME_LENGTH];
	size_t length;
	uint32_t type;
	vnode_id id;
	status_t status;
	do
		status = iterator->GetNext(name, &length, &type, &id);
	while (status == B_OK && is_hidden_name(name));
	if (status == B_ENTRY_NOT_FOUND) {
		*num = 0;
		return B_OK;
	}
	if (status != B_OK)
		return report_error("kel_read_attrdir", 101, status);

	// A name that does not fit the caller's buffer is refused, never cut
	// off without its terminator.
	if (attr_record_length(length) > bufferSize)
		return report_error("kel_read_attrdir", 107, B_BAD_VALUE);

	Volume* volume = static_cast<Volume*>(ns);
	dirent->d_dev = volume != nullptr ? volume->ID() : 0;
	dirent->d_ino = id;
	memcpy(dirent->d_name, name, length);
	dirent->d_name[length] = '\0';
	dirent->d_reclen = uint16_t(attr_record_length(length));
	*num = 1;
	return B_OK;
}

status_t kel_read_attr(void* /*ns*/, void* node, const char* name, int type, void* buffer,
	size_t* length, off_t pos)
{
	Inode* inode = static_cast<Inode*>(node);
	if (inode == nullptr || name == nullptr || name[0] == '\0' || buffer == nullptr
		|| length == nullptr)
		return report_error("kel_read_attr", 124, B_BAD_VALUE);
	if (is_hidden_name(name))
		return B_ENTRY_NOT_FOUND;

	status_t status = inode->CheckPermissions(KEL_R_OK);
	if (status != B_OK)
		return status;
	return inode->ReadAttribute(name, type, pos, static_cast<uint8_t*>(buffer), length);
}

status_t kel_write_attr(void* ns, void* node, const char* name, int type, const void* buffer,
	size_t* length, off_t pos)
{
	trace_entry_point("kel_write_attr", "name = \"%s\"\n", name != nullptr ? name : "");

	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || name == nullptr || name[0] == '\0')
		return report_error("kel_write_attr", 139, B_BAD_VALUE);
	if (buffer == nullptr || length == nullptr)
		return report_error("kel_write_attr", 141, B_BAD_VALUE);
	if (is_maintained_name(name))
		return report_error("kel_write_attr", 143, B_NOT_ALLOWED);

	status_t status = inode->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return status;

	Transaction transaction(volume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;

	status = inode->WriteAttribute(&transaction, name, type, pos,
		static_cast<const uint8_t*>(buffer), length);
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK)
		return status;

	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ATTR_CHANGED, volume->ID(), 0, 0, inode->ID(), name));
	return B_OK;
}

status_t kel_set_attribute(void* ns, void* node, set_attribute_request* request)
{
	trace_entry_point("kel_set_attribute", "name = \"%s\"\n",
		request != nullptr && request->name != nullptr ? request->name : "");

	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || inode->Node() == nullptr || request == nullptr)
		return B_BAD_VALUE;
	status_t status = check_set_request(request);
	if (status != B_OK)
		return status;
	status = inode->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return status;

	// The transaction holds the journal: no other change of the volume runs
	// between the look at the old value and the write of the new one.
	Transaction transaction(volume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	bool changed = false;
	status = set_attribute(&transaction, volume, inode, request, &changed);
	if (status != B_OK)
		return status;

	status = transaction.Done();
	if (status != B_OK)
		return status;
	if (changed) {
		// Best effort: the change is done; a listener that misses the notice does not change
		// the volume.
		ignore_status(notify_listener(B_ATTR_CHANGED, volume->ID(), 0, 0, inode->ID(),
			request->name));
	}
	return B_OK;
}

status_t kel_remove_attr(void* ns, void* node, const char* name)
{
	trace_entry_point("kel_remove_attr", "name = \"%s\"\n", name != nullptr ? name : "");

	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || name == nullptr)
		return B_BAD_VALUE;
	// What the file system keeps itself is not removed from outside either.
	if (is_maintained_name(name))
		return report_error("kel_remove_attr", 172, B_NOT_ALLOWED);

	status_t status = inode->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return status;

	Transaction transaction(volume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;

	status = inode->RemoveAttribute(&transaction, name);
	if (status == B_OK)
		status = transaction.Done();
	if (status != B_OK)
		return report_error("kel_remove_attr", 184, status);

	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ATTR_CHANGED, volume->ID(), 0, 0, inode->ID(), name));
	return B_OK;
}

status_t kel_rename_attr(void* /*ns*/, void* /*node*/, const char* oldName, const char* newName)
{
	trace_entry_point("kel_rename_attr", "name = \"%s\",to = \"%s\"\n",
		oldName != nullptr ? oldName : "", newName != nullptr ? newName : "");
	return report_error("kel_rename_attr", 195, B_ENTRY_NOT_FOUND);
}

status_t kel_stat_attr(void* /*ns*/, void* node, const char* name, attr_info* attrInfo)
{
	trace_entry_point("kel_stat_attr", "name = \"%s\"\n", name != nullptr ? name : "");

	Inode* inode = static_cast<Inode*>(node);
	if (inode == nullptr || inode->Node() == nullptr)
		return report_error("kel_stat_attr", 203, B_ERROR);
	if (name == nullptr || attrInfo == nullptr)
		return B_BAD_VALUE;
	if (is_hidden_name(name))
		return B_ENTRY_NOT_FOUND;

	{
		SimpleLocker locker(inode->SmallDataLock(), 500);
		small_data* item = inode->FindSmallData(name);
		if (item != nullptr) {
			attrInfo->type = item->type;
			attrInfo->size = item->data_size;
			return B_OK;
		}
	}

	Inode* attribute;
	status_t status = inode->GetAttribute(name, &attribute);
	if (status != B_OK)
		return report_error("kel_stat_attr", 220, status);
	// Callers size a buffer for the whole value from this answer.
	const bool valid = attribute->HasValidSize();
	attrInfo->type = attribute->Node()->type;
	attrInfo->size = attribute->Size();
	inode->ReleaseAttribute(attribute);
	if (!valid)
		return report_error("kel_stat_attr", 226, B_IO_ERROR);
	return B_OK;
}
