// The core's operations table, as the kernel (or its emulation in the test
// shell) sees the file system, and the control codes its ioctl understands.
//
// fs_entry holds the volume and vnode entry points; slots whose operations
// are not built yet are null, which the kernel layer answers as "not
// supported".  The volume cookie is a Volume, the node cookie an Inode.
#pragma once

#include "core/kel_control.h"
#include "kernel/fsproto.h"
#include "platform/status.h"

#include <cstdint>

// Exported under their plain names: the kernel looks them up in the add-on.
extern "C" {
extern vnode_ops fs_entry;
extern int32_t api_version;
}

// Makes the node that `request` describes in `dir` (IOCTL_MAKE_NODE).
KEL_MUST_CHECK status_t kel_make_node(void* ns, void* dir, make_node_request* request);

// Sets the attribute that `request` describes on `node` (IOCTL_SET_ATTRIBUTE).
KEL_MUST_CHECK status_t kel_set_attribute(void* ns, void* node, set_attribute_request* request);

// fs_info flags reported by kel_read_fs_stat.
constexpr uint32_t KEL_FS_IS_READ_ONLY = 0x00001;
constexpr uint32_t KEL_FS_IS_PERSISTENT = 0x00004;
constexpr uint32_t KEL_FS_HAS_MIME = 0x10000;
constexpr uint32_t KEL_FS_HAS_ATTRIBUTES = 0x20000;
constexpr uint32_t KEL_FS_HAS_QUERIES = 0x40000;

// The fs_info mask bit of kel_write_fs_stat: the volume name.
constexpr long KEL_WFSSTAT_NAME = 0x1;

// The preferred size of a transfer (fs_info io_size and stat st_blksize).
constexpr int32_t kKelIOSize = 65536;

// Index and query entry points (kernel_interface_index.cpp).  The index
// directory cookie is a TreeIterator over the indices root; a query cookie
// holds the Query and its expressions.  Creating and removing indices is for
// the super-user on a writable volume.
KEL_MUST_CHECK status_t kel_open_indexdir(void* ns, void** cookie);
KEL_MUST_CHECK status_t kel_close_indexdir(void* ns, void* cookie);
KEL_MUST_CHECK status_t kel_free_indexdir_cookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_rewind_indexdir(void* ns, void* cookie);
KEL_MUST_CHECK status_t kel_read_indexdir(void* ns, void* cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize);
KEL_MUST_CHECK status_t kel_create_index(void* ns, const char* name, int type, int flags);
KEL_MUST_CHECK status_t kel_remove_index(void* ns, const char* name);
KEL_MUST_CHECK status_t kel_rename_index(void* ns, const char* oldName, const char* newName);
KEL_MUST_CHECK status_t kel_stat_index(void* ns, const char* name, index_info* info);
KEL_MUST_CHECK status_t kel_open_query(void* ns, const char* queryString, uint32_t flags, int32_t port,
	int32_t token, void** cookie);
KEL_MUST_CHECK status_t kel_close_query(void* ns, void* cookie);
KEL_MUST_CHECK status_t kel_free_query_cookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_read_query(void* ns, void* cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize);

// Attribute entry points (kernel_interface_attr.cpp).  The attribute
// directory cookie is an AttributeIterator registered with the node; writes
// and removals run in a transaction of their own and send B_ATTR_CHANGED.
// The names the file system keeps itself (the name entry, "name", "size",
// "last_modified") can be neither written nor removed (B_NOT_ALLOWED); the
// device number of a device node (KEL_DEVICE_ENTRY_NAME) and the change time
// (KEL_CHANGE_TIME_ENTRY_NAME) are moreover neither listed nor read
// (B_ENTRY_NOT_FOUND).
KEL_MUST_CHECK status_t kel_open_attrdir(void* ns, void* node, void** cookie);
KEL_MUST_CHECK status_t kel_close_attrdir(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_free_attrdir_cookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_rewind_attrdir(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_read_attrdir(void* ns, void* node, void* cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize);
KEL_MUST_CHECK status_t kel_remove_attr(void* ns, void* node, const char* name);
KEL_MUST_CHECK status_t kel_rename_attr(void* ns, void* node, const char* oldName, const char* newName);
KEL_MUST_CHECK status_t kel_stat_attr(void* ns, void* node, const char* name, attr_info* attrInfo);
KEL_MUST_CHECK status_t kel_write_attr(void* ns, void* node, const char* name, int type, const void* buffer,
	size_t* length, off_t pos);
KEL_MUST_CHECK status_t kel_read_attr(void* ns, void* node, const char* name, int type, void* buffer,
	size_t* length, off_t pos);

// Lookup, directories, files and name-space changes (kernel_interface_dir.cpp,
// kernel_interface_file.cpp, kernel_interface_names.cpp).  A directory cookie
// is a TreeIterator, a file cookie a file_cookie (kernel_interface_entry.h).
// Changes take the journal before any inode lock and notify after their
// transaction is done.
KEL_MUST_CHECK status_t kel_walk(void* ns, void* dir, const char* file, char** resolvedPath, vnode_id* vnodeID);
KEL_MUST_CHECK status_t kel_read_link(void* ns, void* node, char* buffer, size_t* bufferSize);
KEL_MUST_CHECK status_t kel_open_dir(void* ns, void* node, void** cookie);
KEL_MUST_CHECK status_t kel_read_dir(void* ns, void* node, void* cookie, long* num, kernel::dirent* dirent,
	size_t bufferSize);
KEL_MUST_CHECK status_t kel_rewind_dir(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_close_dir(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_free_dir_cookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_open(void* ns, void* node, int omode, void** cookie);
KEL_MUST_CHECK status_t kel_read(void* ns, void* node, void* cookie, off_t pos, void* buffer, size_t* length);
KEL_MUST_CHECK status_t kel_write(void* ns, void* node, void* cookie, off_t pos, const void* buffer,
	size_t* length);
KEL_MUST_CHECK status_t kel_close(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_free_cookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t kel_setflags(void* ns, void* node, void* cookie, int flags);
KEL_MUST_CHECK status_t kel_select(void* ns, void* node, void* cookie, uint8_t event, uint32_t ref,
	selectsync* sync);
KEL_MUST_CHECK status_t kel_deselect(void* ns, void* node, void* cookie, uint8_t event, selectsync* sync);
KEL_MUST_CHECK status_t kel_fsync(void* ns, void* node);
// Mode and group by the owner or the super user, the owner by the super
// user; size and times by whoever may write the node.
KEL_MUST_CHECK status_t kel_write_stat(void* ns, void* node, const kernel::stat* st, long mask);
KEL_MUST_CHECK status_t kel_create(void* ns, void* dir, const char* name, int omode, int perms,
	vnode_id* vnodeID, void** cookie);
KEL_MUST_CHECK status_t kel_mkdir(void* ns, void* dir, const char* name, int perms);
KEL_MUST_CHECK status_t kel_symlink(void* ns, void* dir, const char* name, const char* path);
KEL_MUST_CHECK status_t kel_link(void* ns, void* dir, const char* name, void* node);
KEL_MUST_CHECK status_t kel_unlink(void* ns, void* dir, const char* name);
KEL_MUST_CHECK status_t kel_rmdir(void* ns, void* dir, const char* name);
KEL_MUST_CHECK status_t kel_rename(void* ns, void* oldDir, const char* oldName, void* newDir,
	const char* newName);
