// Installed file systems, mounted name spaces, mount, unmount and sync, and
// the start-up of the whole vnode layer.
#include "kernel/nspace.h"

#include "kernel/fd.h"
#include "kernel/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

int nns;
int nfs;
nspace** nstab;
nspace* nshead;
nspace_id nxnsid;
fsystem** fstab;
int32_t nxfsid;
lock fstablock;

// ---- File-system table -------------------------------------------------------

fsystem* install_file_system(const vnode_ops* ops, const char* name, bool fixed, int32_t aid)
{
	if (ops == nullptr || name == nullptr)
		return nullptr;
	fsystem* fs = new (std::nothrow) fsystem{};
	if (fs == nullptr)
		return nullptr;
	fs->ops = *ops;
	strncpy(fs->name, name, sizeof(fs->name) - 1);
	fs->name[sizeof(fs->name) - 1] = '\0';
	fs->rcnt = 1;
	fs->fixed = fixed;
	fs->aid = aid;

	for (int tried = 0; tried < nfs; tried++) {
		int32_t id = nxfsid++;
		if (fstab[id % nfs] == nullptr) {
			fs->fsid = id;
			fstab[id % nfs] = fs;
			return fs;
		}
	}
	delete fs;
	return nullptr;
}

fsystem* inc_file_system(const char* name)
{
	LOCK(fstablock);
	for (int i = 0; i < nfs; i++) {
		fsystem* fs = fstab[i];
		if (fs != nullptr && strcmp(fs->name, name) == 0) {
			fs->rcnt++;
			UNLOCK(fstablock);
			return fs;
		}
	}
	UNLOCK(fstablock);
	return load_file_system(name);
}

void dec_file_system(fsystem* fs)
{
	LOCK(fstablock);
	bool unload = --fs->rcnt == 0 && !fs->fixed;
	if (unload)
		fstab[fs->fsid % nfs] = nullptr;
	UNLOCK(fstablock);
	if (unload)
		unload_file_system(fs);
}

fsystem* load_file_system(const char*)
{
	return nullptr;
}

void unload_file_system(fsystem* fs)
{
	delete fs;
}

// ---- Name spaces -------------------------------------------------------------

nspace* nsidtons(nspace_id nsid)
{
	nspace* ns = nstab[nsid % nns];
	if (ns == nullptr || ns->nsid != nsid || ns->shutdown)
		return nullptr;
	return ns;
}

// vnlock held.
static void enter_nspace(nspace* ns)
{
	nstab[ns->nsid % nns] = ns;
	ns->prev = nullptr;
	ns->next = nshead;
	if (nshead != nullptr)
		nshead->prev = ns;
	nshead = ns;
}

// vnlock held.
static void leave_nspace(nspace* ns)
{
	if (ns->prev != nullptr)
		ns->prev->next = ns->next;
	else
		nshead = ns->next;
	if (ns->next != nullptr)
		ns->next->prev = ns->prev;
	nstab[ns->nsid % nns] = nullptr;
}

// vnlock held.  Answers a free id or B_NO_MORE_FDS; the next id to try moves
// past every id tried, so an id just given up is not handed out again at once.
static nspace_id pick_nspace_id()
{
	for (int tried = 0; tried < nns; tried++) {
		nspace_id id = nxnsid++;
		if (nstab[id % nns] == nullptr)
			return id;
	}
	return B_NO_MORE_FDS;
}

// vnlock held.
static nspace* find_device_nspace(int32_t dev, int64_t ino)
{
	for (nspace* ns = nshead; ns != nullptr; ns = ns->next) {
		if (ns->dev == dev && ns->ino == ino)
			return ns;
	}
	return nullptr;
}

// vnlock held, the name space entered and mounted: takes the volume down again
// (its vnodes written back, then the file system's unmount) and leaves the
// tables.  Returns with vnlock released.  Answers the file system's unmount;
// the name space is gone even when that failed (a final write, say).
static status_t take_down_nspace(nspace* ns)
{
	ns->shutdown = 1;
	flush_nspace_vnodes(ns);
	leave_nspace(ns);
	UNLOCK(vnlock);
	return ns->fs->ops.unmount(ns->data);
}

// Checks that `mountPoint` is a directory.
static status_t check_mount_point(vnode* mountPoint)
{
	op_rstat* rstat = mountPoint->ns->fs->ops.rstat;
	if (rstat == nullptr)
		return B_BAD_VALUE;
	kernel::stat st{};
	status_t status = rstat(mountPoint->ns->data, mountPoint->data, &st);
	if (status != B_OK)
		return status;
	if ((st.st_mode & S_FORMAT_MASK) != S_TYPE_DIRECTORY)
		return B_NOT_A_DIRECTORY;
	return B_OK;
}

// vnlock held.  Enters a new name space for `fs`; answers its id or an error.
static status_t register_nspace(nspace* ns, fsystem* fs, int32_t dev, int64_t ino,
	const char* device)
{
	if (device != nullptr) {
		nspace* other = find_device_nspace(dev, ino);
		if (other != nullptr) {
			UNLOCK(vnlock);
			printf("KERNEL: trying to mount %s twice (already mounted as %s)\n", device,
				other->fs->name);
			LOCK(vnlock);
			return B_NO_SUCH_DEVICE;
		}
	}
	nspace_id id = pick_nspace_id();
	if (id < 0)
		return id;
	ns->nsid = id;
	ns->fs = fs;
	ns->vnodes = vnlist{nullptr, nullptr, 0};
	ns->dev = dev;
	ns->ino = ino;
	enter_nspace(ns);
	return B_OK;
}

void* sys_mount(bool, const char* filesystem, int fd, const char* where, const char* device,
	uint32_t flags, void* parms, size_t len)
{
	int32_t dev = -1;
	int64_t ino = -1;
	if (device != nullptr) {
		struct ::stat hostStat;
		if (::stat(device, &hostStat) != 0)
			return nullptr;
		dev = static_cast<int32_t>(hostStat.st_dev);
		ino = static_cast<int64_t>(hostStat.st_ino);
	}

	vnode* mountPoint;
	status_t status = get_file_fd(true, fd, where, true, &mountPoint);
	if (status != B_OK) {
		errno = status;
		return nullptr;
	}
	nspace* ns = nullptr;
	fsystem* fs = nullptr;
	bool entered = false;
	void* data = nullptr;
	vnode_id rootVnid = invalid_vnid;

	status = check_mount_point(mountPoint);
	if (status != B_OK)
		goto fail;
	ns = new (std::nothrow) nspace{};
	if (ns == nullptr) {
		status = B_NO_MEMORY;
		goto fail;
	}
	fs = filesystem != nullptr ? inc_file_system(filesystem) : nullptr;
	if (fs == nullptr) {
		status = B_NO_SUCH_DEVICE;
		goto fail;
	}

	LOCK(vnlock);
	status = register_nspace(ns, fs, dev, ino, device);
	UNLOCK(vnlock);
	if (status != B_OK)
		goto fail;
	entered = true;

	status = fs->ops.mount(ns->nsid, device, flags, parms, len, &data, &rootVnid);
	if (status != B_OK)
		goto fail;

	LOCK(vnlock);
	ns->data = data;
	ns->root = lookup_vnode(ns->nsid, rootVnid);
	if (ns->root == nullptr || mountPoint == rootvn || mountPoint->mounted != nullptr) {
		// A file system that announced no root broke the contract; a mount
		// point that is the root or already covered is refused.  Either way
		// the new volume goes down again before the name space is given up.
		status = ns->root == nullptr ? B_ERROR : B_BUSY;
		vnode* root = ns->root;
		if (root != nullptr) {
			UNLOCK(vnlock);
			dec_vnode(root, false);
			LOCK(vnlock);
		}
		take_down_nspace(ns);
		entered = false;
		goto fail;
	}
	mountPoint->mounted = ns;
	ns->mount = mountPoint;
	UNLOCK(vnlock);
	return data;

fail:
	if (entered) {
		LOCK(vnlock);
		leave_nspace(ns);
		UNLOCK(vnlock);
	}
	if (fs != nullptr)
		dec_file_system(fs);
	delete ns;
	dec_vnode(mountPoint, false);
	errno = status;
	return nullptr;
}

status_t sys_unmount(bool, int fd, const char* where)
{
	vnode* root;
	status_t status = get_file_fd(true, fd, where, true, &root);
	if (status != B_OK)
		return status;

	LOCK(vnlock);
	nspace* ns = root->ns;
	if (ns->root != root || root == rootvn) {
		UNLOCK(vnlock);
		dec_vnode(root, false);
		return root == rootvn ? B_BUSY : B_BAD_VALUE;
	}
	// The reference just taken and the one the mount has held since it was
	// made go at once; nothing changes unless no other vnode is in use.
	root->rcnt -= 2;
	if (nspace_vnodes_busy(ns)) {
		root->rcnt++;
		UNLOCK(vnlock);
		return B_BUSY;
	}
	vnode* mountPoint = ns->mount;
	mountPoint->mounted = nullptr;
	status = take_down_nspace(ns);

	fsystem* fs = ns->fs;
	delete ns;
	dec_file_system(fs);
	dec_vnode(mountPoint, false);
	return status;
}

status_t sys_sync()
{
	// Every volume is synced; the answer is the first failure, so that a
	// caller does not take unwritten changes for durable ones.
	status_t result = B_OK;
	LOCK(vnlock);
	for (nspace* ns = nshead; ns != nullptr; ns = ns->next) {
		if (ns->shutdown || ns->root == nullptr)
			continue;
		// The extra reference keeps an unmount away while the file system
		// syncs, so `ns` is still listed afterwards.
		ns->root->rcnt++;
		UNLOCK(vnlock);
		if (ns->fs->ops.sync != nullptr) {
			status_t status = ns->fs->ops.sync(ns->data);
			if (result == B_OK)
				result = status;
		}
		LOCK(vnlock);
		ns->root->rcnt--;
	}
	UNLOCK(vnlock);
	return result;
}

// ---- Start-up and teardown ---------------------------------------------------

static void free_tables()
{
	if (fstab != nullptr) {
		for (int i = 0; i < nfs; i++)
			delete fstab[i];
	}
	free(fstab);
	fstab = nullptr;
	free(nstab);
	nstab = nullptr;
	nshead = nullptr;
}

static status_t mount_root(const vnode_ops* rootOps)
{
	if (rootOps == nullptr || rootOps->mount == nullptr)
		return B_BAD_VALUE;
	if (install_file_system(rootOps, "rootfs", true, -1) == nullptr)
		return B_NO_MEMORY;
	fsystem* fs = inc_file_system("rootfs");
	nspace* ns = new (std::nothrow) nspace{};
	if (fs == nullptr || ns == nullptr) {
		delete ns;
		return B_NO_MEMORY;
	}
	ns->nsid = nxnsid++;
	ns->fs = fs;
	ns->dev = -1;
	ns->ino = -1;
	enter_nspace(ns);

	void* data = nullptr;
	vnode_id rootVnid = invalid_vnid;
	status_t status = fs->ops.mount(ns->nsid, nullptr, 0, nullptr, 0, &data, &rootVnid);
	if (status != B_OK) {
		leave_nspace(ns);
		delete ns;
		return status;
	}
	LOCK(vnlock);
	ns->data = data;
	ns->root = lookup_vnode(ns->nsid, rootVnid);
	rootvn = ns->root;
	if (rootvn == nullptr) {
		take_down_nspace(ns);
		delete ns;
		return B_ERROR;
	}
	UNLOCK(vnlock);
	return B_OK;
}

status_t init_vnode_layer_with(const vnode_ops* rootOps)
{
	nns = static_cast<int>(memsize / 131072);
	nfs = static_cast<int>(memsize / 262144);
	max_glb_file = static_cast<int>(memsize / 32768);

	status_t status = init_vnode_table();
	if (status != B_OK)
		return status;
	nstab = static_cast<nspace**>(calloc(nns, sizeof(nspace*)));
	fstab = static_cast<fsystem**>(calloc(nfs, sizeof(fsystem*)));
	nxnsid = 1;
	nxfsid = 1;
	nshead = nullptr;
	if (nstab == nullptr || fstab == nullptr) {
		status = B_NO_MEMORY;
		goto fail_tables;
	}
	status = new_lock(&fstablock, "fstablock");
	if (status < B_OK)
		goto fail_tables;
	global_fds = new_fds(max_glb_file);
	if (global_fds == nullptr) {
		status = B_NO_MEMORY;
		goto fail_lock;
	}
	status = mount_root(rootOps);
	if (status != B_OK)
		goto fail_fds;
	return B_OK;

fail_fds:
	free_fds(global_fds);
	global_fds = nullptr;
fail_lock:
	// The set-up failed with its own error; this only undoes it.
	ignore_status(free_lock(&fstablock));
fail_tables:
	free_tables();
	uninit_vnode_table();
	return status;
}

status_t uninit_vnode_layer()
{
	LOCK(vnlock);
	bool othersMounted = nshead != nullptr && (nshead != rootvn->ns || nshead->next != nullptr);
	UNLOCK(vnlock);
	if (othersMounted)
		return B_BUSY;

	free_fds(global_fds);
	global_fds = nullptr;
	ioctx* context = get_cur_ioctx();
	LOCK(context->lock);
	vnode* cwd = context->cwd;
	context->cwd = nullptr;
	UNLOCK(context->lock);
	if (cwd != nullptr)
		dec_vnode(cwd, false);

	LOCK(vnlock);
	nspace* ns = rootvn->ns;
	rootvn->rcnt--;
	if (nspace_vnodes_busy(ns)) {
		rootvn->rcnt++;
		UNLOCK(vnlock);
		global_fds = new_fds(max_glb_file);
		return B_BUSY;
	}
	take_down_nspace(ns);
	delete ns;
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&fstablock));
	free_tables();
	uninit_vnode_table();
	return B_OK;
}
