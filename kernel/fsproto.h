// The one seam between a file system and the kernel: the operations table a
// file system hands over (vnode_ops), the records exchanged through it, and the
// kernel services a file system calls back.
//
// Both sides keep these rules:
// - Every vnode an operation hands to the kernel by id carries a reference the
//   kernel takes over (walk, create, mount).  Every get_vnode/new_vnode a file
//   system keeps for itself is balanced by one put_vnode.
// - read_vnode is the only way the kernel learns a node; write_vnode and
//   remove_vnode are the only ways it gives one up.
// - The kernel calls operations holding none of its own locks, from any
//   thread; each file system serialises itself.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

constexpr vnode_id invalid_vnid = 0;

// File-type bits of st_mode.
constexpr uint32_t S_FORMAT_MASK = 0xF000;
constexpr uint32_t S_TYPE_DIRECTORY = 0x4000;
constexpr uint32_t S_TYPE_FILE = 0x8000;
constexpr uint32_t S_TYPE_LINK = 0xA000;

// Open-mode bits, the target's values (never the host's O_* constants).
constexpr int OPEN_ACCESS_MASK = 0x0003;
constexpr int OPEN_READ_ONLY = 0;
constexpr int OPEN_WRITE_ONLY = 1;
constexpr int OPEN_READ_WRITE = 2;
constexpr int OPEN_EXCLUSIVE = 0x0100;
constexpr int OPEN_CREATE = 0x0200;
constexpr int OPEN_TRUNCATE = 0x0400;
constexpr int OPEN_APPEND = 0x0800;

// The wstat mask: which stat fields wstat applies.
constexpr uint32_t WSTAT_MODE = 0x01;   // the file-type bits are kept
constexpr uint32_t WSTAT_UID = 0x02;
constexpr uint32_t WSTAT_GID = 0x04;
constexpr uint32_t WSTAT_SIZE = 0x08;
constexpr uint32_t WSTAT_ATIME = 0x10;
constexpr uint32_t WSTAT_MTIME = 0x20;
constexpr uint32_t WSTAT_CRTIME = 0x40;

// Notification codes (op of notify_listener and send_notification).
enum {
	B_ENTRY_CREATED = 1,
	B_ENTRY_REMOVED = 2,
	B_ENTRY_MOVED = 3,
	B_STAT_CHANGED = 4,
	B_ATTR_CHANGED = 5,
	B_DEVICE_MOUNTED = 6,
	B_DEVICE_UNMOUNTED = 7,
};

// The message code of live-query updates ('QUPD').
constexpr int32_t B_QUERY_UPDATE = 0x51555044;

// Flag of open_query asking for a live query.
constexpr uint32_t B_LIVE_QUERY = 0x01;

// The records dirent and stat share their names with the host's; they live in
// this namespace so that code which also uses the host's can name both.
// The host's <sys/stat.h> defines st_atime, st_mtime and st_ctime as macros
// (aliases of its st_atim.tv_sec ...), which would rewrite the field names of
// kernel::stat below.  They are undefined here, once, after that header was
// included; host code that also uses the host's struct stat names its time
// fields st_atim.tv_sec, st_mtim.tv_sec, st_ctim.tv_sec.
#undef st_atime
#undef st_mtime
#undef st_ctime

namespace kernel {

// Consecutive dirent records fill a buffer, each d_reclen bytes after the
// previous one; d_name is NUL-terminated and runs past the declared array.
struct dirent {
	int32_t d_dev;
	int32_t d_pdev;
	int64_t d_ino;
	int64_t d_pino;
	uint16_t d_reclen;
	char d_name[1];
};

struct stat {
	int32_t st_dev;
	int64_t st_ino;
	uint32_t st_mode;
	int32_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	off_t st_size;
	uint32_t st_type;
	int32_t st_blksize;
	int64_t st_atime;
	int64_t st_mtime;
	int64_t st_ctime;
	int64_t st_crtime;
	// Devices: the device number (0 for other nodes).
	uint64_t st_rdev;
	// The space the node takes, in units of 512 bytes.
	int64_t st_blocks;
};

}  // namespace kernel

// The size of a dirent record holding a name of `nameLength` bytes plus its
// terminator.
constexpr size_t dirent_size(size_t nameLength)
{
	return offsetof(kernel::dirent, d_name) + nameLength + 1;
}

struct attr_info {
	uint32_t type;
	off_t size;
};

struct index_info {
	uint32_t type;
	off_t size;
	int64_t modification_time;
	int64_t creation_time;
	uint32_t uid;
	uint32_t gid;
};

constexpr size_t B_DEVICE_NAME_LENGTH = 128;
constexpr size_t B_FILE_NAME_LENGTH = 256;
constexpr size_t B_OS_NAME_LENGTH = 32;

struct fs_info {
	int32_t dev;
	int64_t root;
	uint32_t flags;
	off_t block_size;
	off_t io_size;
	off_t total_blocks;
	off_t free_blocks;
	off_t total_nodes;
	off_t free_nodes;
	char device_name[B_DEVICE_NAME_LENGTH];
	char volume_name[B_FILE_NAME_LENGTH];
	char fsh_name[B_OS_NAME_LENGTH];
};

// Opaque select token.
struct selectsync;

// The operations.  The first argument of all but mount and initialize is the
// volume cookie (ns); nodes and cookies are the file system's own pointers.
typedef status_t op_read_vnode(void* ns, vnode_id vnid, char reenter, void** node);
typedef status_t op_write_vnode(void* ns, void* node, char reenter);
typedef status_t op_remove_vnode(void* ns, void* node, char reenter);
typedef status_t op_secure_vnode(void* ns, void* node);
typedef status_t op_walk(void* ns, void* dir, const char* name, char** resolvedPath, vnode_id* vnid);
typedef status_t op_access(void* ns, void* node, int mode);
typedef status_t op_create(void* ns, void* dir, const char* name, int omode, int perms,
	vnode_id* vnid, void** cookie);
typedef status_t op_mkdir(void* ns, void* dir, const char* name, int perms);
typedef status_t op_symlink(void* ns, void* dir, const char* name, const char* path);
typedef status_t op_link(void* ns, void* dir, const char* name, void* node);
typedef status_t op_rename(void* ns, void* oldDir, const char* oldName, void* newDir,
	const char* newName);
typedef status_t op_unlink(void* ns, void* dir, const char* name);
typedef status_t op_rmdir(void* ns, void* dir, const char* name);
typedef status_t op_readlink(void* ns, void* node, char* buffer, size_t* size);
typedef status_t op_opendir(void* ns, void* node, void** cookie);
typedef status_t op_closedir(void* ns, void* node, void* cookie);
typedef status_t op_free_dircookie(void* ns, void* node, void* cookie);
typedef status_t op_rewinddir(void* ns, void* node, void* cookie);
typedef status_t op_readdir(void* ns, void* node, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize);
typedef status_t op_open(void* ns, void* node, int omode, void** cookie);
typedef status_t op_close(void* ns, void* node, void* cookie);
typedef status_t op_free_cookie(void* ns, void* node, void* cookie);
typedef status_t op_read(void* ns, void* node, void* cookie, off_t pos, void* buffer, size_t* len);
typedef status_t op_write(void* ns, void* node, void* cookie, off_t pos, const void* buffer,
	size_t* len);
typedef status_t op_readv(void* ns, void* node, void* cookie, off_t pos, const struct iovec* vec,
	size_t count, size_t* len);
typedef status_t op_writev(void* ns, void* node, void* cookie, off_t pos, const struct iovec* vec,
	size_t count, size_t* len);
typedef status_t op_ioctl(void* ns, void* node, void* cookie, int cmd, void* buffer, size_t length);
typedef status_t op_setflags(void* ns, void* node, void* cookie, int flags);
typedef status_t op_rstat(void* ns, void* node, kernel::stat* st);
typedef status_t op_wstat(void* ns, void* node, const kernel::stat* st, long mask);
typedef status_t op_fsync(void* ns, void* node);
typedef status_t op_initialize(const char* device, void* parms, size_t len);
typedef status_t op_mount(nspace_id nsid, const char* device, uint32_t flags, void* parms,
	size_t len, void** ns, vnode_id* rootVnid);
typedef status_t op_unmount(void* ns);
typedef status_t op_sync(void* ns);
typedef status_t op_rfsstat(void* ns, fs_info* info);
typedef status_t op_wfsstat(void* ns, fs_info* info, long mask);
typedef status_t op_select(void* ns, void* node, void* cookie, uint8_t event, uint32_t ref,
	selectsync* sync);
typedef status_t op_deselect(void* ns, void* node, void* cookie, uint8_t event, selectsync* sync);
typedef status_t op_open_indexdir(void* ns, void** cookie);
typedef status_t op_close_indexdir(void* ns, void* cookie);
typedef status_t op_free_indexdircookie(void* ns, void* node, void* cookie);
typedef status_t op_rewind_indexdir(void* ns, void* cookie);
typedef status_t op_read_indexdir(void* ns, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize);
typedef status_t op_create_index(void* ns, const char* name, int type, int flags);
typedef status_t op_remove_index(void* ns, const char* name);
typedef status_t op_rename_index(void* ns, const char* oldName, const char* newName);
typedef status_t op_stat_index(void* ns, const char* name, index_info* info);
typedef status_t op_open_attrdir(void* ns, void* node, void** cookie);
typedef status_t op_close_attrdir(void* ns, void* node, void* cookie);
typedef status_t op_free_attrdircookie(void* ns, void* node, void* cookie);
typedef status_t op_rewind_attrdir(void* ns, void* node, void* cookie);
typedef status_t op_read_attrdir(void* ns, void* node, void* cookie, long* num,
	kernel::dirent* buffer, size_t bufferSize);
typedef status_t op_write_attr(void* ns, void* node, const char* name, int type,
	const void* buffer, size_t* len, off_t pos);
typedef status_t op_read_attr(void* ns, void* node, const char* name, int type, void* buffer,
	size_t* len, off_t pos);
typedef status_t op_remove_attr(void* ns, void* node, const char* name);
typedef status_t op_rename_attr(void* ns, void* node, const char* oldName, const char* newName);
typedef status_t op_stat_attr(void* ns, void* node, const char* name, attr_info* info);
typedef status_t op_open_query(void* ns, const char* query, uint32_t flags, int32_t port,
	int32_t token, void** cookie);
typedef status_t op_close_query(void* ns, void* cookie);
typedef status_t op_free_querycookie(void* ns, void* node, void* cookie);
typedef status_t op_read_query(void* ns, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize);
typedef status_t op_wake_vnode(void* ns, void* node);
typedef status_t op_suspend_vnode(void* ns, void* node);

// The 64 slots in their fixed order.
struct vnode_ops {
	op_read_vnode* read_vnode;
	op_write_vnode* write_vnode;
	op_remove_vnode* remove_vnode;
	op_secure_vnode* secure_vnode;
	op_walk* walk;
	op_access* access;
	op_create* create;
	op_mkdir* mkdir;
	op_symlink* symlink;
	op_link* link;
	op_rename* rename;
	op_unlink* unlink;
	op_rmdir* rmdir;
	op_readlink* readlink;
	op_opendir* opendir;
	op_closedir* closedir;
	op_free_dircookie* free_dircookie;
	op_rewinddir* rewinddir;
	op_readdir* readdir;
	op_open* open;
	op_close* close;
	op_free_cookie* free_cookie;
	op_read* read;
	op_write* write;
	op_readv* readv;
	op_writev* writev;
	op_ioctl* ioctl;
	op_setflags* setflags;
	op_rstat* rstat;
	op_wstat* wstat;
	op_fsync* fsync;
	op_initialize* initialize;
	op_mount* mount;
	op_unmount* unmount;
	op_sync* sync;
	op_rfsstat* rfsstat;
	op_wfsstat* wfsstat;
	op_select* select;
	op_deselect* deselect;
	op_open_indexdir* open_indexdir;
	op_close_indexdir* close_indexdir;
	op_free_indexdircookie* free_indexdircookie;
	op_rewind_indexdir* rewind_indexdir;
	op_read_indexdir* read_indexdir;
	op_create_index* create_index;
	op_remove_index* remove_index;
	op_rename_index* rename_index;
	op_stat_index* stat_index;
	op_open_attrdir* open_attrdir;
	op_close_attrdir* close_attrdir;
	op_free_attrdircookie* free_attrdircookie;
	op_rewind_attrdir* rewind_attrdir;
	op_read_attrdir* read_attrdir;
	op_write_attr* write_attr;
	op_read_attr* read_attr;
	op_remove_attr* remove_attr;
	op_rename_attr* rename_attr;
	op_stat_attr* stat_attr;
	op_open_query* open_query;
	op_close_query* close_query;
	op_free_querycookie* free_querycookie;
	op_read_query* read_query;
	op_wake_vnode* wake_vnode;
	op_suspend_vnode* suspend_vnode;
};

static_assert(sizeof(vnode_ops) == 64 * sizeof(void*), "vnode_ops has 64 slots");
static_assert(offsetof(vnode_ops, mount) == 32 * sizeof(void*), "slot order");
static_assert(offsetof(vnode_ops, suspend_vnode) == 63 * sizeof(void*), "slot order");

// The interface version a file-system add-on exports as api_version.
constexpr int32_t B_CUR_FS_API_VERSION = 2;

// Kernel services a file system calls back.
KEL_MUST_CHECK status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node);
KEL_MUST_CHECK status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node);
KEL_MUST_CHECK status_t put_vnode(nspace_id nsid, vnode_id vnid);
KEL_MUST_CHECK status_t remove_vnode(nspace_id nsid, vnode_id vnid);
KEL_MUST_CHECK status_t unremove_vnode(nspace_id nsid, vnode_id vnid);
KEL_MUST_CHECK status_t is_vnode_removed(nspace_id nsid, vnode_id vnid);

KEL_MUST_CHECK status_t notify_listener(int op, nspace_id nsid, vnode_id vnida, vnode_id vnidb, vnode_id vnidc,
	const char* name);
KEL_MUST_CHECK status_t send_notification(int32_t port, int32_t token, uint32_t what, int32_t op,
	nspace_id nsida, nspace_id nsidb, vnode_id vnida, vnode_id vnidb, vnode_id vnidc,
	const char* name);
void notify_select_event(selectsync* sync, uint32_t ref);

// Validates `path` and stores a heap copy of it through `copy`; free_path
// frees such a copy and accepts null.
KEL_MUST_CHECK status_t new_path(const char* path, char** copy);
void free_path(char* path);
