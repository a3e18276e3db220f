// Lookup, symbolic links and the directory cookie protocol.
//
// None of these take a lock of their own: tree searches and iterator steps
// hold the directory's lock for reading for their own duration, and a long
// link's stream is read under the link's lock for reading.  Between two
// kel_read_dir calls nothing is held; the tree moves the iterator's position
// when entries come and go.
#include "core/kernel_interface.h"

#include "core/BPlusTree.h"
#include "core/Inode.h"
#include "core/Lock.h"
#include "core/Report.h"
#include "core/Volume.h"
#include "core/kernel_interface_entry.h"
#include "core/port.h"
#include "platform/thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

// #pragma mark - shared helpers

file_cookie* new_file_cookie(int omode, off_t size)
{
	file_cookie* cookie = static_cast<file_cookie*>(malloc(sizeof(file_cookie)));
	if (cookie == nullptr)
		return nullptr;
	cookie->open_mode = omode;
	cookie->last_size = size;
	cookie->last_notification = system_time();
	cookie->written = false;
	return cookie;
}

size_t short_symlink_length(const Inode* inode)
{
	return strnlen(inode->Node()->short_symlink, KEL_SHORT_SYMLINK_LENGTH);
}

namespace {

// The longest path the vnode layer takes, terminator included: no text as
// long as that can be followed.
constexpr off_t kMaxLinkText = 1024;

// The link's text as one NUL-terminated string in `path` (new_path's copy).
status_t resolve_link(Inode* link, char** path)
{
	if ((link->Flags() & INODE_LONG_SYMLINK) == 0) {
		char text[KEL_SHORT_SYMLINK_LENGTH + 1];
		size_t length = short_symlink_length(link);
		memcpy(text, link->Node()->short_symlink, length);
		text[length] = '\0';
		return new_path(text, path);
	}

	// A size the stream cannot hold is damage; a text longer than any path
	// leads nowhere.  Neither is read, so neither sizes an allocation.
	if (!link->HasValidSize())
		return B_IO_ERROR;
	const off_t size = link->Size();
	if (size >= kMaxLinkText)
		return B_NAME_TOO_LONG;
	char* text = static_cast<char*>(malloc(size_t(size) + 1));
	if (text == nullptr)
		return B_NO_MEMORY;

	size_t length = size_t(size);
	status_t status;
	{
		ReadLocked locked(link->Lock());
		status = locked.IsLocked() < B_OK ? B_ERROR
			: link->ReadAt(0, reinterpret_cast<uint8_t*>(text), &length);
	}
	// A stream that delivers less than its recorded size holds no usable
	// text: nothing is handed back for it.
	if (status == B_OK && length != size_t(size))
		status = B_IO_ERROR;
	if (status == B_OK) {
		text[length] = '\0';
		status = new_path(text, path);
	}
	free(text);
	return status;
}

}  // namespace

// #pragma mark - lookup

status_t kel_walk(void* ns, void* dir, const char* file, char** resolvedPath, vnode_id* vnodeID)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || file == nullptr || vnodeID == nullptr)
		return B_BAD_VALUE;

	status_t status = directory->CheckPermissions(KEL_R_OK);
	if (status != B_OK)
		return report_error("kel_walk", 1, status);

	BPlusTree* tree;
	if (directory->GetTree(&tree) != B_OK)
		return report_error("kel_walk", 2, B_BAD_VALUE);

	// A name longer than any key is in no tree; its length must not wrap
	// around the tree's 16-bit key length either.
	const size_t length = strlen(file);
	off_t id;
	if (length > BPLUSTREE_MAX_KEY_LENGTH)
		status = B_BAD_VALUE;
	else
		status = tree->Find(reinterpret_cast<const uint8_t*>(file), uint16_t(length), &id);
	if (status != B_OK) {
		kel_print("kel: kel_walk() could not find %" PRId64 ":\"%s\": %s\n",
			int64_t(directory->BlockNumber()), file, status_text(status));
		return status;
	}

	Inode* inode;
	if (get_vnode(volume->ID(), id, reinterpret_cast<void**>(&inode)) != B_OK)
		return report_error("kel_walk", 3, B_ENTRY_NOT_FOUND);

	*vnodeID = id;
	if (!inode->IsSymLink() || resolvedPath == nullptr)
		return B_OK;

	char* path = nullptr;
	status = resolve_link(inode, &path);
	// Giving back the reference taken above: it cannot be missing.
	ignore_status(put_vnode(volume->ID(), id));
	if (status != B_OK)
		return report_error("kel_walk", 4, status);
	*resolvedPath = path;
	return B_OK;
}

status_t kel_read_link(void* ns, void* node, char* buffer, size_t* bufferSize)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || bufferSize == nullptr
		|| (buffer == nullptr && *bufferSize != 0))
		return B_BAD_VALUE;
	if (!inode->IsSymLink())
		return report_error("kel_read_link", 1, B_BAD_VALUE);

	if ((inode->Flags() & INODE_LONG_SYMLINK) == 0) {
		size_t length = short_symlink_length(inode);
		memcpy(buffer, inode->Node()->short_symlink, std::min(length, *bufferSize));
		*bufferSize = length;
		return B_OK;
	}

	ReadLocked locked(inode->Lock());
	if (locked.IsLocked() < B_OK)
		return report_error("kel_read_link", 2, B_ERROR);
	// The caller may size its next buffer from the length answered.
	if (!inode->HasValidSize())
		return report_error("kel_read_link", 4, B_IO_ERROR);
	size_t length = *bufferSize;
	status_t status = inode->ReadAt(0, reinterpret_cast<uint8_t*>(buffer), &length);
	if (status != B_OK)
		return report_error("kel_read_link", 3, status);
	*bufferSize = size_t(inode->Size());
	return B_OK;
}

// #pragma mark - directories

status_t kel_open_dir(void* ns, void* node, void** _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || _cookie == nullptr)
		return report_error("kel_open_dir", 1, B_BAD_VALUE);
	if (!inode->IsContainer())
		return report_error("kel_open_dir", 2, B_BAD_VALUE);

	BPlusTree* tree;
	if (inode->GetTree(&tree) != B_OK)
		return report_error("kel_open_dir", 3, B_BAD_VALUE);

	TreeIterator* iterator = new(std::nothrow) TreeIterator(tree);
	if (iterator == nullptr)
		return report_error("kel_open_dir", 4, B_NO_MEMORY);
	*_cookie = iterator;
	return B_OK;
}

status_t kel_read_dir(void* ns, void* /*node*/, void* _cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize)
{
	Volume* volume = static_cast<Volume*>(ns);
	TreeIterator* iterator = static_cast<TreeIterator*>(_cookie);
	if (iterator == nullptr)
		return report_error("kel_read_dir", 1, B_BAD_VALUE);
	// The record needs its header and at least the name's terminator.
	const size_t header = offsetof(kernel::dirent, d_name);
	if (volume == nullptr || num == nullptr || dirent == nullptr || bufferSize <= header)
		return report_error("kel_read_dir", 2, B_BAD_VALUE);

	const uint16_t room = uint16_t(std::min(bufferSize - header,
		size_t(BPLUSTREE_MAX_KEY_LENGTH) + 1));
	uint16_t length;
	off_t id;
	status_t status = iterator->GetNextEntry(dirent->d_name, &length, room, &id);
	if (status == B_ENTRY_NOT_FOUND) {
		*num = 0;
		return B_OK;
	}
	if (status != B_OK)
		return report_error("kel_read_dir", 3, status);

	dirent->d_dev = volume->ID();
	dirent->d_ino = id;
	dirent->d_reclen = uint16_t(strlen(dirent->d_name) + 28);
	*num = 1;
	return B_OK;
}

status_t kel_rewind_dir(void* /*ns*/, void* /*node*/, void* _cookie)
{
	TreeIterator* iterator = static_cast<TreeIterator*>(_cookie);
	if (iterator == nullptr)
		return report_error("kel_rewind_dir", 1, B_BAD_VALUE);
	return iterator->Rewind();
}

status_t kel_close_dir(void* /*ns*/, void* /*node*/, void* /*cookie*/)
{
	// The cookie stays usable until it is freed.
	return B_OK;
}

status_t kel_free_dir_cookie(void* /*ns*/, void* /*node*/, void* _cookie)
{
	TreeIterator* iterator = static_cast<TreeIterator*>(_cookie);
	if (iterator == nullptr)
		return report_error("kel_free_dir_cookie", 1, B_BAD_VALUE);
	delete iterator;
	return B_OK;
}
