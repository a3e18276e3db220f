// The system calls on files, directories, names, status, attributes and
// queries.  Each resolves its path or descriptor, calls one operation of the
// file system behind it, and releases whatever it took.
#include "kernel/syscalls.h"

#include "kernel/fd.h"
#include "kernel/nspace.h"
#include "kernel/path.h"

#include <cstdio>
#include <cstring>
#include <new>

// Turns calls on paths and descriptors into calls through the operations table of the volume a
// vnode belongs to. Path calls get a counted vnode from get_file_fd or get_dir_fd and give it back
// with dec_vnode; descriptor calls hold the ofile between get_fd and put_fd. Opening a file or
// directory joins a vnode and the file system's cookie in an ofile, which keeps both until the
// descriptor goes, so a failure halfway must hand them back in reverse. The vnode table is
// consulted under vnlock, which is released before dec_vnode or a file system operation is called.
static vnode_ops& ops_of(const vnode* vn)
{
	return vn->ns->fs->ops;
}

// The volume's own cookie, which the operations here take as their first argument; vn->data is the
// matching cookie for the node.
static void* ns_of(const vnode* vn)
{
	return vn->ns->data;
}

// Creating open and opendir report a positive result as its negative.
static status_t negative(status_t status)
{
	// Callers tell a descriptor from an error by its sign, so a file system that answers 5 for a
	// failure must come out as -5, or it would pass for slot 5.
	return status > 0 ? -status : status;
}

// ---- Opening files -----------------------------------------------------------

// Whether `name` names an entry of `dir` right now.  Only a walk that says
// B_ENTRY_NOT_FOUND counts as absent, so that nothing is ever taken back that
// this call cannot prove it made.
static bool entry_exists(vnode* dir, const char* name)
{
	// Both results start out empty so that the code below can tell which of them the walk filled
	// in.
	char* link = nullptr;
	vnode_id vnid = invalid_vnid;
	status_t status = ops_of(dir).walk(ns_of(dir), dir->data, name, &link, &vnid);
	if (status != B_OK)
		return status != B_ENTRY_NOT_FOUND;
	// For a symbolic link the walk hands back its text instead of a vnode to release. The text
	// belongs to this call and has to be freed; the link itself is proof that the name is taken.
	if (link != nullptr) {
		free_path(link);
		return true;
	}
	// A walk that ends on a node leaves a reference on it. The id is turned into the vnode under
	// vnlock, and the reference is dropped only after the lock is released; without that drop the
	// vnode would stay counted for good.
	LOCK(vnlock);
	vnode* vn = lookup_vnode(dir->ns->nsid, vnid);
	UNLOCK(vnlock);
	if (vn != nullptr)
		dec_vnode(vn, false);
	return true;
}

// Takes back an opening whose descriptor could not be installed.
static void undo_open(vnode* vn, void* cookie, vnode* dir, const char* name, bool created)
{
	// The order matters: the cookie is closed before it is freed, and the vnode reference goes
	// last because the calls before it still use vn and its data.
	vnode_ops& ops = ops_of(vn);
	ops.close(ns_of(vn), vn->data, cookie);
	if (ops.free_cookie != nullptr)
		ops.free_cookie(ns_of(vn), vn->data, cookie);
	// `dir` is null when the file was opened without OPEN_CREATE. `created` is false then, and
	// testing it first keeps ops_of from reading through the null pointer.
	if (created && ops_of(dir).unlink != nullptr)
		ops_of(dir).unlink(ns_of(dir), dir->data, name);
	dec_vnode(vn, false);
}

// On B_OK the caller owns one reference on *vn and an open cookie, just as after open_file. On an
// error *vn must not be used, and *created keeps the caller's false unless the file system's
// create had already succeeded.
static status_t create_file(vnode* dir, const char* name, int omode, int perms, bool* created,
	vnode** vn, void** cookie)
{
	op_create* create = ops_of(dir).create;
	if (create == nullptr)
		return B_BAD_VALUE;
	// This has to be asked before create runs, because afterwards the name exists either way. If
	// the file was already there, *created becomes false and undo_open leaves it in place.
	bool existed = entry_exists(dir, name);
	vnode_id vnid = invalid_vnid;
	status_t status = create(ns_of(dir), dir->data, name, omode, perms, &vnid, cookie);
	if (status != B_OK)
		return negative(status);

	// The file system referenced the vnode for us.
	LOCK(vnlock);
	*vn = lookup_vnode(dir->ns->nsid, vnid);
	UNLOCK(vnlock);
	*created = !existed;
	// A file system that did not announce the vnode broke the contract;
	// without a node its cookie cannot be handed back either.
	if (*vn == nullptr)
		return B_ENTRY_NOT_FOUND;
	return B_OK;
}

// The counterpart of create_file for a path that must already exist; a final symbolic link is
// followed. On B_OK the caller owns the vnode reference and the cookie; if open fails or the slot
// is empty, the reference is dropped here and nothing is left to undo.
static status_t open_file(bool kernel, int fd, const char* path, int omode, vnode** vn,
	void** cookie)
{
	status_t status = get_file_fd(kernel, fd, path, true, vn);
	if (status != B_OK)
		return status;
	op_open* open = ops_of(*vn).open;
	status = open != nullptr ? open(ns_of(*vn), (*vn)->data, omode, cookie) : B_BAD_VALUE;
	if (status != B_OK)
		dec_vnode(*vn, false);
	return status;
}

// Installs a new open-file record in the lowest free slot.
static int install_ofile(bool kernel, int16_t type, vnode* vn, void* cookie, int omode, bool coe)
{
	// The record takes over the caller's vnode reference and cookie without adding a reference of
	// its own. If no slot can be had, only the record is deleted; vnode and cookie remain the
	// caller's to release, as undo_open and sys_opendir do.
	ofile* f = new (std::nothrow) ofile{};
	if (f == nullptr)
		return B_NO_MEMORY;
	f->type = type;
	f->vn = vn;
	f->cookie = cookie;
	f->omode = omode;
	int slot = new_fd(kernel, -1, f, -1, coe);
	if (slot < 0)
		delete f;
	return slot;
}

// Answers the new descriptor, 0 or above, or an error. The result of install_ofile replaces
// `status`, so from there on a value above 0 means a slot and not a failure.
int sys_open(bool kernel, int fd, const char* path, int omode, int perms, bool coe)
{
	vnode* dir = nullptr;
	char name[B_FILE_NAME_LENGTH];
	bool created = false;
	vnode* vn;
	void* cookie = nullptr;
	status_t status;
	// Creating needs the parent directory and the last name of the path, opening only the node
	// itself. `dir` therefore stays null on the open branch, and the cleanup at the end tests for
	// it.
	if ((omode & OPEN_CREATE) != 0) {
		status = get_dir_fd(kernel, fd, path, name, &dir);
		if (status != B_OK)
			return status;
		status = create_file(dir, name, omode, perms, &created, &vn, &cookie);
	} else
		status = open_file(kernel, fd, path, omode, &vn, &cookie);

	if (status == B_OK) {
		status = install_ofile(kernel, FD_FILE, vn, cookie, omode, coe);
		if (status < 0)
			undo_open(vn, cookie, dir, name, created);
	}
	// The directory is released only now because undo_open may need it to unlink the new file.
	if (dir != nullptr)
		dec_vnode(dir, false);
	return status;
}

// Closing goes by descriptor type: remove_fd is asked for an FD_FILE here and for an FD_DIR in
// sys_closedir.
status_t sys_close(bool kernel, int fd)
{
	return remove_fd(kernel, fd, FD_FILE);
}

// Reads or writes through a file descriptor at its position, which advances
// by the bytes moved.  `refusedMode` is the access mode that may not do this
// (a write-only file cannot be read and so on); it gives B_FILE_ERROR without
// calling the file system.
template<typename Buffer, typename Transfer>
static ssize_t transfer_at_position(bool kernel, int fd, int refusedMode, Buffer buffer,
	size_t length, Transfer transfer)
{
	ofile* f = get_fd(kernel, fd, FD_FILE);
	if (f == nullptr)
		return B_FILE_ERROR;
	ssize_t result = B_FILE_ERROR;
	// The access mode is compared as a whole value, not tested bit by bit, so a file opened for
	// both reading and writing matches neither refused mode and passes for both calls.
	if ((f->omode & OPEN_ACCESS_MASK) != refusedMode) {
		// Goes in as the number of bytes wanted and comes back as the number moved. With the
		// position at 10 and a length of 100, a transfer that moves 40 bytes leaves the position
		// at 50 and answers 40.
		size_t done = length;
		status_t status = transfer(ops_of(f->vn), ns_of(f->vn), f->vn->data, f->cookie, f->pos,
			buffer, &done);
		if (status == B_OK) {
			// The position moves only on B_OK; after an error a retry starts from the same place,
			// whatever `done` says.
			f->pos += done;
			result = static_cast<ssize_t>(done);
		} else
			result = status;
	}
	put_fd(f);
	return result;
}

// The lambda only picks the read slot; sys_write does the same with the write slot. The buffer
// type is a template parameter so that sys_write can keep its buffer const.
ssize_t sys_read(bool kernel, int fd, void* buffer, size_t length)
{
	return transfer_at_position(kernel, fd, OPEN_WRITE_ONLY, buffer, length,
		[](const vnode_ops& ops, void* ns, void* node, void* cookie, off_t pos, void* data,
			size_t* done) { return ops.read(ns, node, cookie, pos, data, done); });
}

ssize_t sys_write(bool kernel, int fd, const void* buffer, size_t length)
{
	return transfer_at_position(kernel, fd, OPEN_READ_ONLY, buffer, length,
		[](const vnode_ops& ops, void* ns, void* node, void* cookie, off_t pos,
			const void* data, size_t* done) { return ops.write(ns, node, cookie, pos, data, done); });
}

// The position a seek would reach, or an error; the record is not changed.
static off_t seek_target(ofile* f, off_t position, int whence)
{
	// On a file opened for appending, a seek relative to the current position counts from the end
	// instead. With a size of 100 and a position of 20, an offset of -10 gives 90, not 10.
	if (whence == 1 && (f->omode & OPEN_APPEND) != 0)
		whence = 2;
	off_t base;
	switch (whence) {
		case 0:
			base = 0;
			break;
		case 1:
			base = f->pos;
			break;
		case 2: {
			op_rstat* rstat = ops_of(f->vn).rstat;
			if (rstat == nullptr)
				return B_BAD_VALUE;
			// The end is asked of the file system at each such seek, since the record keeps no
			// size and the file may have grown through another descriptor.
			kernel::stat st{};
			status_t status = rstat(ns_of(f->vn), f->vn->data, &st);
			if (status != B_OK)
				return status;
			base = st.st_size;
			break;
		}
		default:
			return B_BAD_VALUE;
	}
	off_t target;
	// Positions and errors share one return value, so a negative target must be refused rather
	// than returned. With a base of 10, an offset of -11 gives B_BAD_VALUE. The overflow test
	// comes first, as a sum that wrapped says nothing; a target beyond the end of the file is
	// allowed.
	if (__builtin_add_overflow(base, position, &target) || target < 0)
		return B_BAD_VALUE;
	return target;
}

off_t sys_lseek(bool kernel, int fd, off_t position, int whence)
{
	ofile* f = get_fd(kernel, fd, FD_FILE);
	if (f == nullptr)
		return B_FILE_ERROR;
	off_t target = seek_target(f, position, whence);
	// An error from seek_target is negative and leaves the position as it was; it is still
	// returned to the caller below.
	if (target >= 0)
		f->pos = target;
	put_fd(f);
	return target;
}

status_t sys_ioctl(bool kernel, int fd, int command, void* argument, size_t size)
{
	ofile* f = get_fd(kernel, fd, FD_FILE);
	if (f == nullptr)
		return B_FILE_ERROR;
	// Command, argument and size pass through unread; their meaning is a matter between the caller
	// and the file system.
	op_ioctl* ioctl = ops_of(f->vn).ioctl;
	status_t status = ioctl != nullptr
		? ioctl(ns_of(f->vn), f->vn->data, f->cookie, command, argument, size)
		: B_BAD_VALUE;
	put_fd(f);
	return status;
}

// ---- Directories -------------------------------------------------------------

int sys_opendir(bool kernel, int fd, const char* path, bool coe)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, true, &vn);
	if (status != B_OK)
		return status;
	vnode_ops& ops = ops_of(vn);
	void* cookie = nullptr;
	// The result is made negative because this call answers a descriptor on success, and a
	// positive error would look like one.
	status = ops.opendir != nullptr ? negative(ops.opendir(ns_of(vn), vn->data, &cookie))
		: B_BAD_VALUE;
	if (status != B_OK) {
		dec_vnode(vn, false);
		return status;
	}
	// Directories carry an open mode of 0, and the FD_DIR type is what sys_readdir and
	// sys_rewinddir ask get_fd for.
	int slot = install_ofile(kernel, FD_DIR, vn, cookie, 0, coe);
	if (slot < 0) {
		// Undoes the opendir in the same order as undo_open: close the cookie, free it, then drop
		// the vnode. The file system may free the cookie only in the second step, as the root file
		// system does.
		ops.closedir(ns_of(vn), vn->data, cookie);
		if (ops.free_dircookie != nullptr)
			ops.free_dircookie(ns_of(vn), vn->data, cookie);
		dec_vnode(vn, false);
	}
	return slot;
}

// Fixes up the entries a readdir returned: mount points show the mounted
// root, and ".." of a volume's root the directory above its mount point.
static status_t fix_dirents(bool kernel, int fd, vnode* dir, kernel::dirent* buffer,
	size_t bufferSize, long count)
{
	// The fixed part of a record ends where its name starts, so a record must be longer than this
	// to hold any of its name.
	const size_t header = offsetof(kernel::dirent, d_name);
	char* p = reinterpret_cast<char*>(buffer);
	size_t offset = 0;
	LOCK(vnlock);
	// Tells whether the directory's volume is mounted on another one. The test is on the volume,
	// not on `dir` being its root, so in such a volume \"..\" is looked up again for other
	// directories too.
	bool mountedVolume = dir->ns->mount != nullptr;
	for (long i = 0; i < count; i++) {
		// A record the file system got wrong ends the walk rather than
		// letting it run off the buffer.
		if (bufferSize - offset <= header)
			break;
		kernel::dirent* entry = reinterpret_cast<kernel::dirent*>(p + offset);
		size_t reclen = entry->d_reclen;
		// A length of 0 would keep the loop on the same record, and one larger than the rest would
		// carry it past the buffer. As offset grows only by lengths that passed this test, it
		// never exceeds bufferSize and the subtraction cannot wrap.
		if (reclen <= header || reclen > bufferSize - offset)
			break;
		vnode_id rootVnid;
		if (is_mount_vnid(dir->ns->nsid, entry->d_ino, &rootVnid))
			entry->d_ino = rootVnid;
		if (mountedVolume && strncmp(entry->d_name, "..", reclen - header) == 0) {
			// sys_rstat resolves a path, calls the file system and drops a vnode, none of which is
			// done here with vnlock held. If it fails, the return leaves the lock released, as it
			// should be; otherwise the lock is taken again before the next record.
			UNLOCK(vnlock);
			kernel::stat st{};
			status_t status = sys_rstat(kernel, fd, "..", &st, false);
			if (status != B_OK)
				return status;
			entry->d_ino = st.st_ino;
			LOCK(vnlock);
		}
		offset += reclen;
	}
	UNLOCK(vnlock);
	return B_OK;
}

int sys_readdir(bool kernel, int fd, kernel::dirent* buffer, size_t bufferSize, long count)
{
	ofile* f = get_fd(kernel, fd, FD_DIR);
	if (f == nullptr)
		return B_FILE_ERROR;
	// `count` goes in as the most records wanted and comes back as the number filled, which
	// fix_dirents then walks. A result of 0 is a success without entries, not an error.
	status_t status = ops_of(f->vn).readdir(ns_of(f->vn), f->vn->data, f->cookie, &count, buffer,
		bufferSize);
	if (status == B_OK)
		status = fix_dirents(kernel, fd, f->vn, buffer, bufferSize, count);
	// The record is held until the entries are fixed up, because fix_dirents still uses its vnode.
	put_fd(f);
	return status == B_OK ? static_cast<int>(count) : status;
}

status_t sys_rewinddir(bool kernel, int fd)
{
	ofile* f = get_fd(kernel, fd, FD_DIR);
	if (f == nullptr)
		return B_FILE_ERROR;
	status_t status = ops_of(f->vn).rewinddir(ns_of(f->vn), f->vn->data, f->cookie);
	put_fd(f);
	return status;
}

status_t sys_closedir(bool kernel, int fd)
{
	return remove_fd(kernel, fd, FD_DIR);
}

// ---- Name-space changes ------------------------------------------------------

status_t sys_mkdir(bool kernel, int fd, const char* path, int perms)
{
	char name[B_FILE_NAME_LENGTH];
	vnode* dir;
	status_t status = get_dir_fd(kernel, fd, path, name, &dir);
	if (status != B_OK)
		return status;
	// The name is not checked for existence here; refusing a duplicate is left to the file
	// system's mkdir.
	op_mkdir* mkdir = ops_of(dir).mkdir;
	status = mkdir != nullptr ? mkdir(ns_of(dir), dir->data, name, perms) : B_BAD_VALUE;
	dec_vnode(dir, false);
	return status;
}

status_t sys_symlink(bool kernel, const char* contents, int fd, const char* path)
{
	if (contents == nullptr)
		return B_BAD_VALUE;
	// The file system is given this copy, which is freed below whether or not the link was made.
	// One that keeps the text must therefore store its own.
	char* copy;
	status_t status = new_path(contents, &copy);
	if (status != B_OK)
		return status;
	char name[B_FILE_NAME_LENGTH];
	vnode* dir;
	status = get_dir_fd(kernel, fd, path, name, &dir);
	if (status == B_OK) {
		op_symlink* symlink = ops_of(dir).symlink;
		status = symlink != nullptr ? symlink(ns_of(dir), dir->data, name, copy) : B_BAD_VALUE;
		dec_vnode(dir, false);
	}
	free_path(copy);
	return status;
}

// Answers the length the file system reports, or its error. The path is resolved without following
// a final link; otherwise the call would reach the link's target and never the link.
ssize_t sys_readlink(bool kernel, int fd, const char* path, char* buffer, size_t bufferSize)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, false, &vn);
	if (status != B_OK)
		return status;
	op_readlink* readlink = ops_of(vn).readlink;
	// Holds the buffer's size on the way in and the length of the link's text on the way out.
	size_t length = bufferSize;
	status = readlink != nullptr ? readlink(ns_of(vn), vn->data, buffer, &length) : B_BAD_VALUE;
	dec_vnode(vn, false);
	return status == B_OK ? static_cast<ssize_t>(length) : status;
}

// Holds two references at once, the existing node and the new parent directory, and releases them
// in reverse order. A final symbolic link in oldPath is followed, so the new name refers to its
// target.
status_t sys_link(bool kernel, int oldFd, const char* oldPath, int newFd, const char* newPath)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, oldFd, oldPath, true, &vn);
	if (status != B_OK)
		return status;
	char name[B_FILE_NAME_LENGTH];
	vnode* dir;
	status = get_dir_fd(kernel, newFd, newPath, name, &dir);
	if (status == B_OK) {
		op_link* link = ops_of(dir).link;
		// The link operation receives vn->data, a pointer that has meaning only to the volume that
		// made it, so both nodes must belong to the same one. This is tested before the empty
		// slot, so a link across volumes gives B_CROSS_DEVICE_LINK even if the file system has no
		// link operation.
		if (dir->ns != vn->ns)
			status = B_CROSS_DEVICE_LINK;
		else
			status = link != nullptr ? link(ns_of(dir), dir->data, name, vn->data) : B_BAD_VALUE;
		dec_vnode(dir, false);
	}
	dec_vnode(vn, false);
	return status;
}

// unlink and rmdir: one operation on a directory and a name.
static status_t remove_entry(bool kernel, int fd, const char* path, bool directory)
{
	char name[B_FILE_NAME_LENGTH];
	vnode* dir;
	status_t status = get_dir_fd(kernel, fd, path, name, &dir);
	if (status != B_OK)
		return status;
	// Whether the name is a directory or a file is not looked at here; the chosen operation has to
	// refuse the wrong kind.
	vnode_ops& ops = ops_of(dir);
	if (directory)
		status = ops.rmdir != nullptr ? ops.rmdir(ns_of(dir), dir->data, name) : B_BAD_VALUE;
	else
		status = ops.unlink != nullptr ? ops.unlink(ns_of(dir), dir->data, name) : B_BAD_VALUE;
	dec_vnode(dir, false);
	return status;
}

status_t sys_unlink(bool kernel, int fd, const char* path)
{
	return remove_entry(kernel, fd, path, false);
}

status_t sys_rmdir(bool kernel, int fd, const char* path)
{
	return remove_entry(kernel, fd, path, true);
}

// Both names may lie in the same directory; it is then referenced twice and released twice, so the
// two paths need no special case.
status_t sys_rename(bool kernel, int oldFd, const char* oldPath, int newFd, const char* newPath)
{
	char oldName[B_FILE_NAME_LENGTH];
	vnode* oldDir;
	status_t status = get_dir_fd(kernel, oldFd, oldPath, oldName, &oldDir);
	if (status != B_OK)
		return status;
	char newName[B_FILE_NAME_LENGTH];
	vnode* newDir;
	status = get_dir_fd(kernel, newFd, newPath, newName, &newDir);
	if (status == B_OK) {
		op_rename* rename = ops_of(oldDir).rename;
		// newDir->data is handed to the operations of oldDir's volume, which could make nothing of
		// a node from another one. Other rules, such as not moving a directory into itself, are
		// the file system's to enforce.
		if (newDir->ns != oldDir->ns)
			status = B_CROSS_DEVICE_LINK;
		else if (rename == nullptr)
			status = B_BAD_VALUE;
		else
			status = rename(ns_of(oldDir), oldDir->data, oldName, newDir->data, newName);
		dec_vnode(newDir, false);
	}
	dec_vnode(oldDir, false);
	return status;
}

// ---- Status ------------------------------------------------------------------

status_t sys_rstat(bool kernel, int fd, const char* path, kernel::stat* st, bool eatlink)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, eatlink, &vn);
	if (status != B_OK)
		return status;
	op_rstat* rstat = ops_of(vn).rstat;
	status = rstat != nullptr ? rstat(ns_of(vn), vn->data, st) : B_BAD_VALUE;
	dec_vnode(vn, false);
	return status;
}

// `mask` names the fields of `st` to change and passes through as it is, so a file system may
// refuse a field it cannot set; the root file system does so for the size.
status_t sys_wstat(bool kernel, int fd, const char* path, const kernel::stat* st, long mask,
	bool eatlink)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, eatlink, &vn);
	if (status != B_OK)
		return status;
	op_wstat* wstat = ops_of(vn).wstat;
	status = wstat != nullptr ? wstat(ns_of(vn), vn->data, st, mask) : B_BAD_VALUE;
	dec_vnode(vn, false);
	return status;
}

// The file system alone judges `mode`; a volume without an access operation answers B_BAD_VALUE,
// not permission.
status_t sys_access(bool kernel, int fd, const char* path, int mode)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, true, &vn);
	if (status != B_OK)
		return status;
	op_access* access = ops_of(vn).access;
	status = access != nullptr ? access(ns_of(vn), vn->data, mode) : B_BAD_VALUE;
	dec_vnode(vn, false);
	return status;
}

status_t sys_chdir(bool kernel, int fd, const char* path)
{
	vnode* vn;
	status_t status = get_file_fd(kernel, fd, path, true, &vn);
	if (status != B_OK)
		return status;
	// A vnode does not show its kind, so the file system has to be asked. One without rstat cannot
	// supply a working directory, since nothing could confirm that the node is a directory.
	op_rstat* rstat = ops_of(vn).rstat;
	kernel::stat st{};
	status = rstat != nullptr ? rstat(ns_of(vn), vn->data, &st) : B_BAD_VALUE;
	if (status == B_OK && (st.st_mode & S_FORMAT_MASK) != S_TYPE_DIRECTORY)
		status = B_NOT_A_DIRECTORY;
	if (status != B_OK) {
		dec_vnode(vn, false);
		return status;
	}
	// The reference taken by get_file_fd is not dropped on this path: it passes to the context and
	// lasts until a later change of directory releases it as `previous`.
	ioctx* context = get_cur_ioctx();
	LOCK(context->lock);
	// The swap is done under the context's lock so that the old pointer is picked up exactly once;
	// its reference is dropped after the lock is released.
	vnode* previous = context->cwd;
	context->cwd = vn;
	UNLOCK(context->lock);
	if (previous != nullptr)
		dec_vnode(previous, false);
	return B_OK;
}

// ---- Attributes --------------------------------------------------------------

// The attribute calls need a file system that has attribute slots; one that
// has none answers B_BAD_VALUE, as an empty slot does elsewhere, instead of a
// jump through a null pointer.

// Reads or writes an attribute of the file behind `fd`; `slot` picks the
// operation out of the table and `transfer` calls it.  Answers the length the
// file system reports, or its error.
template<typename Slot, typename Transfer>
static ssize_t transfer_attribute(bool kernel, int fd, const char* name, Slot slot,
	size_t length, Transfer transfer)
{
	// Tested before the descriptor, so a null name gives B_BAD_VALUE even when the descriptor is
	// bad as well.
	if (name == nullptr)
		return B_BAD_VALUE;
	ofile* f = get_fd(kernel, fd, FD_FILE);
	if (f == nullptr)
		return B_FILE_ERROR;
	size_t done = length;
	// `slot` is a pointer to a member of the table, which lets one function check for an empty
	// entry and then call it for both directions.
	status_t status = ops_of(f->vn).*slot == nullptr ? B_BAD_VALUE
		: transfer(ops_of(f->vn).*slot, ns_of(f->vn), f->vn->data, &done);
	put_fd(f);
	return status == B_OK ? static_cast<ssize_t>(done) : status;
}

// The offset within the attribute comes from the caller; the file's own position is neither used
// nor moved.
ssize_t sys_read_attr(bool kernel, int fd, const char* name, int type, void* buffer,
	size_t length, off_t position)
{
	// The lambda may capture by reference because transfer_attribute calls it before returning and
	// does not keep it.
	return transfer_attribute(kernel, fd, name, &vnode_ops::read_attr, length,
		[&](op_read_attr* read, void* ns, void* node, size_t* done) {
			return read(ns, node, name, type, buffer, done, position);
		});
}

ssize_t sys_write_attr(bool kernel, int fd, const char* name, int type, const void* buffer,
	size_t length, off_t position)
{
	return transfer_attribute(kernel, fd, name, &vnode_ops::write_attr, length,
		[&](op_write_attr* write, void* ns, void* node, size_t* done) {
			return write(ns, node, name, type, buffer, done, position);
		});
}

// Does not go through transfer_attribute, as there is no length to report: the file system's
// status is the whole answer.
status_t sys_remove_attr(bool kernel, int fd, const char* name)
{
	if (name == nullptr)
		return B_BAD_VALUE;
	ofile* f = get_fd(kernel, fd, FD_FILE);
	if (f == nullptr)
		return B_FILE_ERROR;
	status_t status = ops_of(f->vn).remove_attr == nullptr ? B_BAD_VALUE
		: ops_of(f->vn).remove_attr(ns_of(f->vn), f->vn->data, name);
	put_fd(f);
	return status;
}

// ---- Queries -----------------------------------------------------------------

// Resolves a query's path, which must name the root of a volume.
static status_t query_volume(int fd, const char* path, vnode** root)
{
	// On B_OK the caller owns a reference on *root; on an error nothing is left to release.
	status_t status = get_file_fd(true, fd, path, true, root);
	if (status != B_OK)
		return status;
	// Queries run on a whole volume, and the operations get only its cookie, so a path to some
	// deeper directory is refused instead of silently widening to the volume.
	if ((*root)->ns->root != *root) {
		dec_vnode(*root, false);
		return B_BAD_VALUE;
	}
	return B_OK;
}

// The cookie goes straight to the caller and is not tied to a descriptor. The root is released
// again before returning, so reading and closing must each name the volume by path once more.
status_t sys_open_query(bool, int fd, const char* path, const char* query, uint32_t flags,
	int32_t port, int32_t token, void** cookie)
{
	printf("sys_open_query() -- start\n");
	vnode* root;
	status_t status = query_volume(fd, path, &root);
	if (status == B_OK) {
		op_open_query* open = ops_of(root).open_query;
		status = open != nullptr ? open(ns_of(root), query, flags, port, token, cookie)
			: B_NOT_ALLOWED;
		dec_vnode(root, false);
	}
	printf("sys_open_query() -- end: %d\n", static_cast<int>(status));
	return status;
}

int sys_read_query(bool, int fd, const char* path, void* cookie, kernel::dirent* buffer,
	size_t bufferSize, long count)
{
	vnode* root;
	status_t status = query_volume(fd, path, &root);
	if (status != B_OK)
		return status;
	// A volume without queries answers B_NOT_ALLOWED, where other empty slots give B_BAD_VALUE.
	// `count` is the limit going in and the number of entries coming out.
	op_read_query* read = ops_of(root).read_query;
	status = read != nullptr ? read(ns_of(root), cookie, &count, buffer, bufferSize)
		: B_NOT_ALLOWED;
	dec_vnode(root, false);
	return status == B_OK ? static_cast<int>(count) : status;
}

// If the path does not resolve to a volume root, or the volume has no close operation, the cookie
// has not been touched and is still the caller's.
status_t sys_close_query(bool, int fd, const char* path, void* cookie)
{
	vnode* root;
	status_t status = query_volume(fd, path, &root);
	if (status != B_OK)
		return status;
	vnode_ops& ops = ops_of(root);
	if (ops.close_query == nullptr) {
		dec_vnode(root, false);
		return B_NOT_ALLOWED;
	}
	status = ops.close_query(ns_of(root), cookie);
	// The cookie is freed even if closing reported an error, so it must not be used again after
	// this point. A query belongs to the volume and not to a node, hence the null node.
	ops.free_querycookie(ns_of(root), nullptr, cookie);
	dec_vnode(root, false);
	return status;
}
