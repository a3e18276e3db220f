// The system-call surface of the kernel emulation, and its start-up.
//
// Every call takes `kernel` first: true selects the process-wide kernel
// descriptor table (the shell always passes true).  Paths are resolved from the
// descriptor `fd` when it is not negative, else from the current directory (the
// root of the tree until sys_chdir sets one); a path that starts with "/" is
// resolved from the root of the whole tree.  A null path names the start
// itself, so that every path-taking call can work on an open descriptor alone;
// calls that make, remove or rename an entry need a name and answer
// B_BAD_VALUE for a null path.
//
// Results: a status_t (B_OK or a negative error), or, where the call yields a
// descriptor, a count or a length, that value when it is not negative.
//
// Limits: a path is non-empty (else B_ENTRY_NOT_FOUND) and shorter than
// B_PATH_NAME_LENGTH, each component shorter than B_FILE_NAME_LENGTH (else
// B_NAME_TOO_LONG); at most B_MAX_SYMLINKS symbolic links are followed for one
// path (B_LINK_LIMIT).  Bad, empty or wrong-type descriptors give B_FILE_ERROR.
//
// This header names no kernel record, so that a file system with records of its
// own (the root file system) can include it.
#pragma once

#include "kernel/fsproto.h"
#include "platform/status.h"

#include <sys/types.h>

struct fsystem;

constexpr size_t B_PATH_NAME_LENGTH = 1024;
constexpr int B_MAX_SYMLINKS = 16;

// ---- Start-up and the file-system table -------------------------------------

// The root file system's operations table.  Defined by the root file system;
// init_vnode_layer mounts it at "/".
const vnode_ops* rootfs_entry();

// Builds the vnode layer's tables (sized once from memsize), the kernel
// descriptor table, installs the root file system under "rootfs" and mounts
// it at "/".  Answers B_OK or the error that stopped it.
KEL_MUST_CHECK status_t init_vnode_layer();

// The same with another root file system (tests mount their own).
KEL_MUST_CHECK status_t init_vnode_layer_with(const vnode_ops* rootOps);

// Takes the whole layer down again: every descriptor of the kernel table is
// closed, the root volume's vnodes are written back, the root file system is
// unmounted and every table is freed.  Other volumes must be unmounted first
// (B_BUSY otherwise, and nothing changes).  For tests and orderly shutdown.
KEL_MUST_CHECK status_t uninit_vnode_layer();

// Installs a file system under `name` (at most B_OS_NAME_LENGTH - 1
// characters are kept); the table is copied.  `fixed` file systems are never
// unloaded; `aid` is the add-on image, -1 when linked in.  Answers the record or
// null when every slot is taken (or memory is short).
fsystem* install_file_system(const vnode_ops* ops, const char* name, bool fixed, int32_t aid);

// Mounts the volume of `device` (a host path, or null) with the installed file
// system `filesystem` on the directory `where`.  Answers the volume cookie, or
// null with the error in errno (a device that cannot be stat'ed leaves errno
// as the host set it).
void* sys_mount(bool kernel, const char* filesystem, int fd, const char* where,
	const char* device, uint32_t flags, void* parms, size_t len);

// Unmounts the volume whose root `where` names.  B_BAD_VALUE when it is not a
// volume root, B_BUSY for "/" or while any vnode of the volume is referenced
// (nothing changes then).  Otherwise the volume is unmounted and the answer
// is the file system's: an error there (a final write that failed) still
// leaves the volume unmounted.
KEL_MUST_CHECK status_t sys_unmount(bool kernel, int fd, const char* where);

// Asks every mounted volume to sync.  B_OK, or the first volume's failure.
KEL_MUST_CHECK status_t sys_sync();

// ---- Files -------------------------------------------------------------------

// Opens `path`; with OPEN_CREATE the file system's create makes it (or opens
// the existing one as the mode permits).  Answers the new descriptor.  When no
// descriptor can be installed the opening leaves no trace: a file this call
// created is removed again, a file that existed before is kept.
int sys_open(bool kernel, int fd, const char* path, int omode, int perms, bool coe);
KEL_MUST_CHECK status_t sys_close(bool kernel, int fd);
ssize_t sys_read(bool kernel, int fd, void* buffer, size_t length);
ssize_t sys_write(bool kernel, int fd, const void* buffer, size_t length);
// whence 0 sets, 1 adds (as 2 for a file opened with OPEN_APPEND), 2 adds the
// size.  A position that would fall below 0 gives B_BAD_VALUE and leaves the
// position unchanged.
off_t sys_lseek(bool kernel, int fd, off_t position, int whence);
KEL_MUST_CHECK status_t sys_ioctl(bool kernel, int fd, int command, void* argument, size_t size);

// ---- Directories -------------------------------------------------------------

int sys_opendir(bool kernel, int fd, const char* path, bool coe);
// Answers the number of entries read (0 at the end).  An entry naming a mount
// point carries the mounted volume's root id; ".." of a volume's root names the
// directory holding the mount point.
int sys_readdir(bool kernel, int fd, kernel::dirent* buffer, size_t bufferSize, long count);
KEL_MUST_CHECK status_t sys_rewinddir(bool kernel, int fd);
KEL_MUST_CHECK status_t sys_closedir(bool kernel, int fd);

// ---- Name-space changes ------------------------------------------------------

KEL_MUST_CHECK status_t sys_mkdir(bool kernel, int fd, const char* path, int perms);
KEL_MUST_CHECK status_t sys_symlink(bool kernel, const char* contents, int fd, const char* path);
// Answers the full length of the link contents (at most bufferSize bytes are
// copied, without a terminator).
ssize_t sys_readlink(bool kernel, int fd, const char* path, char* buffer, size_t bufferSize);
KEL_MUST_CHECK status_t sys_link(bool kernel, int oldFd, const char* oldPath, int newFd, const char* newPath);
KEL_MUST_CHECK status_t sys_unlink(bool kernel, int fd, const char* path);
KEL_MUST_CHECK status_t sys_rmdir(bool kernel, int fd, const char* path);
KEL_MUST_CHECK status_t sys_rename(bool kernel, int oldFd, const char* oldPath, int newFd, const char* newPath);

// ---- Status ------------------------------------------------------------------

// `eatlink` true follows a final symbolic link.
KEL_MUST_CHECK status_t sys_rstat(bool kernel, int fd, const char* path, kernel::stat* st, bool eatlink);
KEL_MUST_CHECK status_t sys_wstat(bool kernel, int fd, const char* path, const kernel::stat* st, long mask,
	bool eatlink);
KEL_MUST_CHECK status_t sys_access(bool kernel, int fd, const char* path, int mode);
KEL_MUST_CHECK status_t sys_chdir(bool kernel, int fd, const char* path);

// ---- Attributes of an open file ----------------------------------------------

ssize_t sys_read_attr(bool kernel, int fd, const char* name, int type, void* buffer,
	size_t length, off_t position);
ssize_t sys_write_attr(bool kernel, int fd, const char* name, int type, const void* buffer,
	size_t length, off_t position);
KEL_MUST_CHECK status_t sys_remove_attr(bool kernel, int fd, const char* name);

// ---- Queries -----------------------------------------------------------------

// The path must name the root of a volume (B_BAD_VALUE otherwise); it only
// chooses the volume.  The cookie goes to the caller, not into a descriptor.
KEL_MUST_CHECK status_t sys_open_query(bool kernel, int fd, const char* path, const char* query,
	uint32_t flags, int32_t port, int32_t token, void** cookie);
// Answers the number of entries read (0 at the end).
int sys_read_query(bool kernel, int fd, const char* path, void* cookie, kernel::dirent* buffer,
	size_t bufferSize, long count);
KEL_MUST_CHECK status_t sys_close_query(bool kernel, int fd, const char* path, void* cookie);
