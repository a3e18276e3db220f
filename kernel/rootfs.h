// The root file system: a small in-memory tree that holds "/" and the
// directory on which the volume under test is mounted.
//
// It keeps directories and symbolic links only.  Its table has no create and
// no open, so creating or opening a file anywhere in it fails (the kernel
// answers B_BAD_VALUE for the empty slots).  Directory listings show ".",
// ".." and then the children in ascending strcmp order.
//
// Ownership: the volume cookie (the name-space record) owns every node and
// the skip list that finds them by id; a node lives from mkdir or symlink
// until the kernel's remove_vnode after its removal.  Directory cookies are
// freed by free_dircookie.
//
// Locking: one benaphore per name space serialises every operation; each
// directory cookie has its own lock, taken inside the name-space lock by
// readdir and alone by rewinddir.  Kernel services (new_vnode, get_vnode,
// put_vnode, remove_vnode) are called with the name-space lock held; the
// callbacks they cause arrive with the reenter flag set and take no lock.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

// The operations table, mounted at "/" by init_vnode_layer.  The pointer is to
// a static table that lives as long as the program.
const vnode_ops* rootfs_entry();

KEL_MUST_CHECK status_t rootfs_mount(nspace_id nsid, const char* device, uint32_t flags, void* parms, size_t len,
	void** data, vnode_id* rootVnid);
KEL_MUST_CHECK status_t rootfs_unmount(void* ns);

KEL_MUST_CHECK status_t rootfs_read_vnode(void* ns, vnode_id vnid, char reenter, void** node);
KEL_MUST_CHECK status_t rootfs_write_vnode(void* ns, void* node, char reenter);
KEL_MUST_CHECK status_t rootfs_remove_vnode(void* ns, void* node, char reenter);

KEL_MUST_CHECK status_t rootfs_walk(void* ns, void* dir, const char* name, char** resolvedPath, vnode_id* vnid);
KEL_MUST_CHECK status_t rootfs_access(void* ns, void* node, int mode);

KEL_MUST_CHECK status_t rootfs_mkdir(void* ns, void* dir, const char* name, int perms);
KEL_MUST_CHECK status_t rootfs_symlink(void* ns, void* dir, const char* name, const char* contents);
KEL_MUST_CHECK status_t rootfs_readlink(void* ns, void* node, char* buffer, size_t* size);

// Refuses, with B_BAD_VALUE, to move a directory into itself or into one of
// its descendants.
KEL_MUST_CHECK status_t rootfs_rename(void* ns, void* oldDir, const char* oldName, void* newDir,
	const char* newName);
KEL_MUST_CHECK status_t rootfs_unlink(void* ns, void* dir, const char* name);
KEL_MUST_CHECK status_t rootfs_rmdir(void* ns, void* dir, const char* name);

KEL_MUST_CHECK status_t rootfs_opendir(void* ns, void* node, void** cookie);
KEL_MUST_CHECK status_t rootfs_closedir(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t rootfs_free_dircookie(void* ns, void* node, void* cookie);
KEL_MUST_CHECK status_t rootfs_rewinddir(void* ns, void* node, void* cookie);
// Fills up to *num records; *num returns the number filled, 0 at the end of
// the directory.  A buffer too small for even the next entry gives
// B_BAD_VALUE (not an end of directory).
KEL_MUST_CHECK status_t rootfs_readdir(void* ns, void* node, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize);

KEL_MUST_CHECK status_t rootfs_rstat(void* ns, void* node, kernel::stat* st);
// The size bit gives B_BAD_VALUE and changes nothing.
KEL_MUST_CHECK status_t rootfs_wstat(void* ns, void* node, const kernel::stat* st, long mask);
