// The in-memory root file system.
#include "kernel/rootfs.h"

#include "kernel/lock.h"
#include "kernel/skiplist.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

struct vnode;

// The volume cookie.
struct nspace {
	nspace_id nsid;
	int32_t vnnum;       // nodes made by mkdir or symlink that still exist
	vnode* root;
	vnode_id nxvnid;     // the last id handed out; ids are never reused
	::lock lock;         // "rootfs": serialises the whole name space
	SkipList skiplist;   // every node but the root, by vnid
};

// One node of the tree.
struct vnode {
	char* name;          // null for the root
	char removed;        // out of the tree, waiting for the kernel's remove_vnode
	nspace* ns;
	vnode_id vnid;
	vnode* parent;       // the root is its own parent
	time_t crtime;       // reserved
	time_t mtime;
	uint32_t uid;
	uint32_t gid;
	uint32_t mode;
	vnode* next;         // siblings, in ascending strcmp order of their names
	vnode* prev;
	vnode* head;         // first child of a directory
	char* symlink;       // contents of a symbolic link, else null
};

// A directory cookie.
struct dirpos {
	::lock lock;                    // "rootdirlock"
	int pos;                        // entries returned so far
	char name[B_FILE_NAME_LENGTH];  // the last child returned
};

// Readdir returns ".", ".." and then the children; `pos` counts them.
const int kDotEntries = 2;
const vnode_id kRootVnid = 1;

class Locker {
public:
	explicit Locker(::lock& l, bool take = true)
		: fLock(take ? &l : nullptr)
	{
		if (fLock != nullptr)
			LOCK(*fLock);
	}
	~Locker()
	{
		if (fLock != nullptr)
			UNLOCK(*fLock);
	}
	Locker(const Locker&) = delete;
	Locker& operator=(const Locker&) = delete;

private:
	::lock* fLock;
};

int compare_vnode(const void* listItem, const void* searched)
{
	vnode_id a = static_cast<const vnode*>(listItem)->vnid;
	vnode_id b = static_cast<const vnode*>(searched)->vnid;
	return a < b ? -1 : (a > b ? 1 : 0);
}

void free_node(void* item)
{
	vnode* node = static_cast<vnode*>(item);
	free(node->symlink);
	free(node->name);
	delete node;
}

bool is_directory(const vnode* node)
{
	return (node->mode & S_TYPE_DIRECTORY) != 0;
}

bool is_link(const vnode* node)
{
	return (node->mode & S_FORMAT_MASK) == S_TYPE_LINK;
}

bool is_dot_name(const char* name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Directory cookies keep the last name in a fixed buffer, so longer names are
// never let into the tree.
bool name_fits(const char* name)
{
	return strlen(name) < B_FILE_NAME_LENGTH;
}

vnode* find_child(vnode* dir, const char* name)
{
	for (vnode* child = dir->head; child != nullptr; child = child->next) {
		if (strcmp(child->name, name) == 0)
			return child;
	}
	return nullptr;
}

// Inserts before the first child whose name compares greater.
void insert_child(vnode* dir, vnode* node)
{
	vnode* prev = nullptr;
	vnode* next = dir->head;
	while (next != nullptr && strcmp(next->name, node->name) <= 0) {
		prev = next;
		next = next->next;
	}
	node->prev = prev;
	node->next = next;
	if (prev != nullptr)
		prev->next = node;
	else
		dir->head = node;
	if (next != nullptr)
		next->prev = node;
}

void remove_child(vnode* dir, vnode* node)
{
	if (node->prev != nullptr)
		node->prev->next = node->next;
	else
		dir->head = node->next;
	if (node->next != nullptr)
		node->next->prev = node->prev;
	node->next = node->prev = nullptr;
}

// A node out of the tree must not point at a parent that may be freed before
// it: it becomes its own parent, as the root is.
void detach_child(vnode* dir, vnode* node)
{
	remove_child(dir, node);
	node->removed = true;
	node->parent = node;
}

// Hands the node over to the kernel's removal: the reference taken here is
// dropped by the caller with put_vnode once the node is out of the tree.
status_t mark_removed(nspace* ns, vnode* node)
{
	void* unused;
	status_t status = get_vnode(ns->nsid, node->vnid, &unused);
	if (status != B_OK)
		return status;
	status = remove_vnode(ns->nsid, node->vnid);
	// The removal's failure is the answer; this gives back the reference taken for it.
	if (status != B_OK)
		ignore_status(put_vnode(ns->nsid, node->vnid));
	return status;
}

// The shared step of mkdir and symlink; the name-space lock is held.  On
// success the node owns `contents`.
status_t make_node_locked(nspace* ns, vnode* dir, const char* name, uint32_t mode,
	char* contents)
{
	if (!is_directory(dir))
		return B_NOT_A_DIRECTORY;
	if (dir->removed)
		return B_ENTRY_NOT_FOUND;
	if (is_dot_name(name) || find_child(dir, name) != nullptr)
		return B_FILE_EXISTS;
	if (!name_fits(name))
		return B_NAME_TOO_LONG;

	vnode* node = new (std::nothrow) vnode();
	char* copy = strdup(name);
	if (node == nullptr || copy == nullptr) {
		delete node;
		free(copy);
		return B_NO_MEMORY;
	}
	node->vnid = ns->nxvnid + 1;
	node->ns = ns;
	node->parent = dir;
	node->name = copy;
	node->mode = mode;
	node->mtime = time(nullptr);

	// The skip list is the one step that can fail, so it goes first.
	if (InsertSL(ns->skiplist, node) != 1) {
		free_node(node);
		return B_NO_MEMORY;
	}
	ns->nxvnid = node->vnid;
	node->symlink = contents;
	dir->mtime = node->mtime;
	insert_child(dir, node);
	ns->vnnum++;
	return B_OK;
}

// The shared step of unlink and rmdir.
enum class RemoveKind { kEntry, kDirectory };

status_t remove_entry(nspace* ns, vnode* dir, const char* name, RemoveKind kind)
{
	Locker locker(ns->lock);
	if (!is_directory(dir))
		return B_NOT_A_DIRECTORY;
	if (is_dot_name(name))
		return B_BAD_VALUE;
	vnode* node = find_child(dir, name);
	if (node == nullptr)
		return B_ENTRY_NOT_FOUND;

	if (kind == RemoveKind::kDirectory && !is_directory(node))
		return B_NOT_A_DIRECTORY;
	if (kind == RemoveKind::kEntry && is_directory(node))
		return B_IS_A_DIRECTORY;
	if (node == ns->root)
		return B_BUSY;
	if (node->head != nullptr)
		return B_DIRECTORY_NOT_EMPTY;

	status_t status = mark_removed(ns, node);
	if (status != B_OK)
		return status;
	detach_child(dir, node);
	dir->mtime = time(nullptr);
	// With nothing else holding it, the kernel calls rootfs_remove_vnode now.
	// Giving back the reference taken above: it cannot be missing.
	ignore_status(put_vnode(ns->nsid, node->vnid));
	return B_OK;
}

// True when `node` is `dir` or one of its ancestors: moving `node` into `dir`
// would cut it off from the tree.
bool is_ancestor_of(nspace* ns, const vnode* node, const vnode* dir)
{
	for (const vnode* v = dir;; v = v->parent) {
		if (v == node)
			return true;
		if (v == ns->root || v->parent == v)
			return false;
	}
}

// Readdir's next entry: ".", "..", or a child.
struct entry {
	const char* name;
	vnode_id vnid;
};

// Writes one record at `buffer + used`; answers its d_reclen, or 0 when the
// record does not fit in what is left.
size_t put_dirent(kernel::dirent* buffer, size_t bufferSize, size_t used, const entry& e)
{
	size_t length = strlen(e.name);
	size_t needed = dirent_size(length);
	if (used >= bufferSize || bufferSize - used < needed)
		return 0;

	// Records start on 8-byte boundaries so that d_ino stays aligned.
	size_t reclen = (needed + 7) & ~size_t(7);
	kernel::dirent* record = reinterpret_cast<kernel::dirent*>(
		reinterpret_cast<char*>(buffer) + used);
	record->d_ino = e.vnid;
	record->d_reclen = static_cast<uint16_t>(reclen);
	memcpy(record->d_name, e.name, length + 1);
	return reclen;
}

// Every slot not named stays empty: no files, no attributes, no queries.
vnode_ops make_rootfs_ops()
{
	vnode_ops ops{};
	ops.read_vnode = rootfs_read_vnode;
	ops.write_vnode = rootfs_write_vnode;
	ops.remove_vnode = rootfs_remove_vnode;
	ops.walk = rootfs_walk;
	ops.access = rootfs_access;
	ops.mkdir = rootfs_mkdir;
	ops.symlink = rootfs_symlink;
	ops.rename = rootfs_rename;
	ops.unlink = rootfs_unlink;
	ops.rmdir = rootfs_rmdir;
	ops.readlink = rootfs_readlink;
	ops.opendir = rootfs_opendir;
	ops.closedir = rootfs_closedir;
	ops.free_dircookie = rootfs_free_dircookie;
	ops.rewinddir = rootfs_rewinddir;
	ops.readdir = rootfs_readdir;
	ops.rstat = rootfs_rstat;
	ops.wstat = rootfs_wstat;
	ops.mount = rootfs_mount;
	ops.unmount = rootfs_unmount;
	return ops;
}

}  // namespace

const vnode_ops* rootfs_entry()
{
	static const vnode_ops ops = make_rootfs_ops();
	return &ops;
}

status_t rootfs_mount(nspace_id nsid, const char* device, uint32_t /*flags*/, void* parms,
	size_t len, void** data, vnode_id* rootVnid)
{
	if (device != nullptr || parms != nullptr || len != 0)
		return B_BAD_VALUE;

	nspace* ns = new (std::nothrow) nspace();
	vnode* root = new (std::nothrow) vnode();
	if (ns == nullptr || root == nullptr) {
		delete ns;
		delete root;
		return B_NO_MEMORY;
	}
	if (new_lock(&ns->lock, "rootfs") != B_OK) {
		delete ns;
		delete root;
		return B_ERROR;
	}
	ns->skiplist = NewSL(compare_vnode, nullptr, 0);
	if (ns->skiplist == nullptr) {
		// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
		ignore_status(free_lock(&ns->lock));
		delete ns;
		delete root;
		return B_ERROR;
	}

	root->ns = ns;
	root->vnid = kRootVnid;
	root->parent = root;
	root->mode = S_TYPE_DIRECTORY | 0777;
	root->mtime = time(nullptr);
	ns->nsid = nsid;
	ns->root = root;
	ns->nxvnid = kRootVnid;

	status_t status = new_vnode(nsid, kRootVnid, root);
	if (status != B_OK) {
		FreeSL(ns->skiplist);
		// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
		ignore_status(free_lock(&ns->lock));
		delete ns;
		delete root;
		return status;
	}
	*data = ns;
	*rootVnid = kRootVnid;
	return B_OK;
}

status_t rootfs_unmount(void* _ns)
{
	nspace* ns = static_cast<nspace*>(_ns);
	// The skip list holds every node but the root, also those already out of
	// the tree, so freeing through it leaves nothing behind.
	SkipList list = ns->skiplist;
	list->freeitem = free_node;
	FreeSL(list);
	free_node(ns->root);
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&ns->lock));
	delete ns;
	return B_OK;
}

status_t rootfs_read_vnode(void* _ns, vnode_id vnid, char reenter, void** node)
{
	nspace* ns = static_cast<nspace*>(_ns);
	Locker locker(ns->lock, !reenter);
	if (vnid == kRootVnid) {
		*node = ns->root;
		return B_OK;
	}
	vnode probe{};
	probe.vnid = vnid;
	void* found = SearchSL(ns->skiplist, &probe);
	if (found == nullptr)
		return B_ENTRY_NOT_FOUND;
	*node = found;
	return B_OK;
}

status_t rootfs_write_vnode(void* /*ns*/, void* /*node*/, char /*reenter*/)
{
	// Nodes stay in the tree for as long as they exist.
	return B_OK;
}

status_t rootfs_remove_vnode(void* _ns, void* _node, char reenter)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* node = static_cast<vnode*>(_node);
	Locker locker(ns->lock, !reenter);
	DeleteSL(ns->skiplist, node);
	ns->vnnum--;
	free_node(node);
	return B_OK;
}

status_t rootfs_walk(void* _ns, void* _dir, const char* name, char** resolvedPath,
	vnode_id* vnid)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* dir = static_cast<vnode*>(_dir);
	Locker locker(ns->lock);
	if (!is_directory(dir))
		return B_NOT_A_DIRECTORY;
	if (dir->removed)
		return B_ENTRY_NOT_FOUND;

	vnode* target;
	if (strcmp(name, ".") == 0) {
		target = dir;
	} else if (strcmp(name, "..") == 0) {
		target = dir->parent;
	} else {
		target = find_child(dir, name);
		if (target == nullptr)
			return B_ENTRY_NOT_FOUND;
		if (is_link(target) && resolvedPath != nullptr)
			return new_path(target->symlink, resolvedPath);
	}

	void* unused;
	status_t status = get_vnode(ns->nsid, target->vnid, &unused);
	if (status != B_OK)
		return status;
	*vnid = target->vnid;
	return B_OK;
}

status_t rootfs_access(void* /*ns*/, void* /*node*/, int /*mode*/)
{
	return B_OK;
}

status_t rootfs_mkdir(void* _ns, void* dir, const char* name, int perms)
{
	nspace* ns = static_cast<nspace*>(_ns);
	uint32_t mode = (static_cast<uint32_t>(perms) & ~S_FORMAT_MASK) | S_TYPE_DIRECTORY;
	Locker locker(ns->lock);
	return make_node_locked(ns, static_cast<vnode*>(dir), name, mode, nullptr);
}

status_t rootfs_symlink(void* _ns, void* dir, const char* name, const char* contents)
{
	nspace* ns = static_cast<nspace*>(_ns);
	char* copy = strdup(contents);
	if (copy == nullptr)
		return B_NO_MEMORY;

	Locker locker(ns->lock);
	status_t status = make_node_locked(ns, static_cast<vnode*>(dir), name, S_TYPE_LINK, copy);
	if (status != B_OK)
		free(copy);
	return status;
}

status_t rootfs_readlink(void* _ns, void* _node, char* buffer, size_t* size)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* node = static_cast<vnode*>(_node);
	Locker locker(ns->lock);
	if (!is_link(node))
		return B_BAD_VALUE;

	size_t length = strlen(node->symlink);
	memcpy(buffer, node->symlink, length < *size ? length : *size);
	*size = length;
	return B_OK;
}

status_t rootfs_rename(void* _ns, void* _oldDir, const char* oldName, void* _newDir,
	const char* newName)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* oldDir = static_cast<vnode*>(_oldDir);
	vnode* newDir = static_cast<vnode*>(_newDir);
	Locker locker(ns->lock);

	if (!is_directory(oldDir) || !is_directory(newDir))
		return B_NOT_A_DIRECTORY;
	if (is_dot_name(oldName) || is_dot_name(newName))
		return B_NOT_ALLOWED;
	vnode* node = find_child(oldDir, oldName);
	if (node == nullptr)
		return B_ENTRY_NOT_FOUND;

	vnode* existing = find_child(newDir, newName);
	if (existing == node)
		return B_OK;
	if (is_ancestor_of(ns, node, newDir))
		return B_BAD_VALUE;
	if (!name_fits(newName))
		return B_NAME_TOO_LONG;
	if (existing != nullptr) {
		if (existing == ns->root)
			return B_BUSY;
		if (existing->head != nullptr)
			return B_DIRECTORY_NOT_EMPTY;
	}

	// The new name is the last thing that can fail for want of memory; get it
	// before anything changes.
	char* name = strdup(newName);
	if (name == nullptr)
		return B_NO_MEMORY;

	if (existing != nullptr) {
		status_t status = mark_removed(ns, existing);
		if (status != B_OK) {
			free(name);
			return status;
		}
		detach_child(newDir, existing);
		// Giving back the reference taken for the replaced node: it cannot be missing.
		ignore_status(put_vnode(ns->nsid, existing->vnid));
	}

	remove_child(oldDir, node);
	free(node->name);
	node->name = name;
	node->parent = newDir;
	insert_child(newDir, node);
	oldDir->mtime = newDir->mtime = time(nullptr);
	return B_OK;
}

status_t rootfs_unlink(void* ns, void* dir, const char* name)
{
	return remove_entry(static_cast<nspace*>(ns), static_cast<vnode*>(dir), name,
		RemoveKind::kEntry);
}

status_t rootfs_rmdir(void* ns, void* dir, const char* name)
{
	return remove_entry(static_cast<nspace*>(ns), static_cast<vnode*>(dir), name,
		RemoveKind::kDirectory);
}

status_t rootfs_opendir(void* _ns, void* _node, void** cookie)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* node = static_cast<vnode*>(_node);
	{
		Locker locker(ns->lock);
		if (!is_directory(node))
			return B_NOT_A_DIRECTORY;
	}

	dirpos* pos = new (std::nothrow) dirpos();
	if (pos == nullptr)
		return B_NO_MEMORY;
	if (new_lock(&pos->lock, "rootdirlock") != B_OK) {
		delete pos;
		return B_BAD_VALUE;
	}
	pos->pos = 0;
	pos->name[0] = '\0';
	*cookie = pos;
	return B_OK;
}

status_t rootfs_closedir(void* /*ns*/, void* /*node*/, void* /*cookie*/)
{
	return B_OK;
}

status_t rootfs_free_dircookie(void* /*ns*/, void* /*node*/, void* cookie)
{
	dirpos* pos = static_cast<dirpos*>(cookie);
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&pos->lock));
	delete pos;
	return B_OK;
}

status_t rootfs_rewinddir(void* /*ns*/, void* /*node*/, void* cookie)
{
	dirpos* pos = static_cast<dirpos*>(cookie);
	Locker locker(pos->lock);
	pos->pos = 0;
	pos->name[0] = '\0';
	return B_OK;
}

status_t rootfs_readdir(void* _ns, void* _node, void* cookie, long* num,
	kernel::dirent* buffer, size_t bufferSize)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* dir = static_cast<vnode*>(_node);
	dirpos* pos = static_cast<dirpos*>(cookie);
	Locker nsLocker(ns->lock);
	Locker cookieLocker(pos->lock);

	// Resume behind the last child returned, even if entries came and went.
	vnode* child = dir->head;
	if (pos->pos > kDotEntries) {
		while (child != nullptr && strcmp(child->name, pos->name) <= 0)
			child = child->next;
	}

	long filled = 0;
	size_t used = 0;
	const char* lastName = nullptr;
	bool noRoom = false;
	while (filled < *num && (pos->pos < kDotEntries || child != nullptr)) {
		entry e;
		if (pos->pos == 0)
			e = {".", dir->vnid};
		else if (pos->pos == 1)
			e = {"..", dir->parent->vnid};
		else
			e = {child->name, child->vnid};

		size_t reclen = put_dirent(buffer, bufferSize, used, e);
		if (reclen == 0) {
			noRoom = true;
			break;
		}
		used += reclen;
		filled++;
		if (pos->pos++ >= kDotEntries) {
			lastName = child->name;
			child = child->next;
		}
	}

	// An empty answer means the end of the directory; a buffer that cannot
	// take the next entry must not be mistaken for it.
	if (filled == 0 && noRoom)
		return B_BAD_VALUE;
	if (lastName != nullptr)
		strcpy(pos->name, lastName);
	*num = filled;
	return B_OK;
}

status_t rootfs_rstat(void* _ns, void* _node, kernel::stat* st)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* node = static_cast<vnode*>(_node);
	Locker locker(ns->lock);
	st->st_dev = ns->nsid;
	st->st_ino = node->vnid;
	st->st_mode = node->mode;
	st->st_nlink = 1;
	st->st_uid = node->uid;
	st->st_gid = node->gid;
	st->st_size = 0;
	st->st_blksize = 0;
	st->st_atime = st->st_mtime = st->st_ctime = node->mtime;
	st->st_rdev = 0;
	st->st_blocks = 0;
	return B_OK;
}

status_t rootfs_wstat(void* _ns, void* _node, const kernel::stat* st, long mask)
{
	nspace* ns = static_cast<nspace*>(_ns);
	vnode* node = static_cast<vnode*>(_node);
	Locker locker(ns->lock);
	if ((mask & WSTAT_SIZE) != 0)
		return B_BAD_VALUE;

	if ((mask & WSTAT_MODE) != 0)
		node->mode = (node->mode & S_FORMAT_MASK) | (st->st_mode & ~S_FORMAT_MASK);
	if ((mask & WSTAT_UID) != 0)
		node->uid = st->st_uid;
	if ((mask & WSTAT_GID) != 0)
		node->gid = st->st_gid;
	// With both bits the access time wins: there is one time for both.
	if ((mask & WSTAT_MTIME) != 0)
		node->mtime = st->st_mtime;
	if ((mask & WSTAT_ATIME) != 0)
		node->mtime = st->st_atime;
	return B_OK;
}
