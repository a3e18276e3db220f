/*
 * An in-memory file system whose operation tables let tests drive a vnode layer and see what it
 * asked for. Mounting makes a MemFs with a root node and registers it by namespace id, so a test
 * can find the volume behind a mount, set its failure fields and read its counters and logs. Nodes
 * live in one table keyed by id, and directories map names to those ids. Each volume's lock guards
 * its tables. Operations that look up a node and then call get_vnode or put_vnode must let go of
 * that lock first.
 */
#include "tests/support/MemFs.h"

#include <algorithm>
#include <cstring>
#include <fnmatch.h>
#include <new>

namespace kel_test {

namespace {

// Guards sRegistry and the append in log_event. mem_write_vnode and mem_remove_vnode take it while
// holding a volume's lock, so code that holds it must not go on to take a volume's lock, or two
// threads could wait for each other.
std::mutex sRegistryLock;
std::map<nspace_id, MemFs*> sRegistry;

struct FileCookie {
	int omode;
};

// pos counts entries already handed out, with "." as 0, ".." as 1 and the first child as 2.
struct DirCookie {
	size_t pos;
};

// The mutex is recursive, and unlock() gives back just one level. An operation that uses
// ReleasableGuard must therefore not be entered by a thread that already holds the volume's lock,
// since the lock would stay held across the kernel call.
typedef std::lock_guard<std::recursive_mutex> Guard;
// For the operations that call get_vnode or put_vnode: those wait for a
// record that another thread is reading, writing back or removing, and that
// thread needs the volume's lock to finish, so they are called without it.
typedef std::unique_lock<std::recursive_mutex> ReleasableGuard;

MemFs* fs_of(void* ns)
{
	return static_cast<MemFs*>(ns);
}

MemNode* node_of(void* node)
{
	return static_cast<MemNode*>(node);
}

bool is_dir(const MemNode* node)
{
	return (node->mode & S_FORMAT_MASK) == S_TYPE_DIRECTORY;
}

bool is_link(const MemNode* node)
{
	return (node->mode & S_FORMAT_MASK) == S_TYPE_LINK;
}

// Events of all volumes share one list, so each starts with the namespace id, as in "3 mount". The
// caller must not hold sRegistryLock, which is not recursive.
void log_event(MemFs* fs, const std::string& what)
{
	std::lock_guard<std::mutex> guard(sRegistryLock);
	MemFs::Events().push_back(std::to_string(fs->Nsid()) + " " + what);
}

// Makes a node in `dir` and answers it; the name must be free.
MemNode* make_node(MemFs* fs, MemNode* dir, const char* name, uint32_t mode)
{
	// The caller holds the volume's lock. The kernel is not told about the node here: mem_create
	// announces it with new_vnode, while other nodes are first handed over when mem_read_vnode is
	// asked for their id.
	MemNode* node = new MemNode;
	node->id = ++fs->nextId;
	node->mode = mode;
	node->parent = dir->id;
	fs->nodes[node->id] = node;
	dir->children[name] = node->id;
	return node;
}

// Volume's lock held. "." and ".." count as taken although they are never stored in children; walk
// and readdir make them up from the node's own id and its parent.
status_t check_new_name(MemNode* dir, const char* name)
{
	if (!is_dir(dir))
		return B_NOT_A_DIRECTORY;
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || dir->children.count(name) != 0)
		return B_FILE_EXISTS;
	return B_OK;
}

// Volume's lock held.  Takes the entry out of `dir`; answers the node that
// lost its last link (for release_dropped), or invalid_vnid.
vnode_id drop_entry(MemFs* fs, MemNode* dir, const std::string& name)
{
	vnode_id id = dir->children[name];
	dir->children.erase(name);
	MemNode* node = fs->nodes[id];
	// With two names for a file, the first removal takes nlink from 2 to 1 and answers
	// invalid_vnid; the second takes it to 0 and answers the id. The node stays in the table until
	// mem_remove_vnode deletes it, as open references may still use it.
	return --node->nlink > 0 ? invalid_vnid : id;
}

// Volume's lock not held.  Hands a node that drop_entry answered to the
// kernel's removal; nothing can reach it by name any more.
status_t release_dropped(MemFs* fs, vnode_id id)
{
	if (id == invalid_vnid)
		return B_OK;
	// remove_vnode is called with a reference held, and the put gives that reference back even
	// when remove_vnode failed. Of two errors, the one from remove_vnode is answered.
	void* data;
	status_t status = get_vnode(fs->Nsid(), id, &data);
	if (status != B_OK)
		return status;
	status = remove_vnode(fs->Nsid(), id);
	const status_t put = put_vnode(fs->Nsid(), id);
	return status != B_OK ? status : put;
}

status_t mem_mount(nspace_id nsid, const char*, uint32_t, void*, size_t, void** ns,
	vnode_id* rootVnid)
{
	// The failure is used up by the mount that reports it, so the next mount works again without
	// the test resetting anything.
	if (MemFs::sFailNextMount != B_OK) {
		status_t status = MemFs::sFailNextMount;
		MemFs::sFailNextMount = B_OK;
		return status;
	}
	MemFs* fs = new MemFs;
	fs->fNsid = nsid;
	MemNode* root = new MemNode;
	root->id = 1;
	root->mode = S_TYPE_DIRECTORY | 0755;
	// The root is its own parent, so walking ".." from it stays at the root.
	root->parent = 1;
	// Entering the root in the table first hands it to the MemFs, so the delete after a failed
	// new_vnode frees it too.
	fs->nodes[1] = root;
	status_t status = new_vnode(nsid, 1, root);
	if (status != B_OK) {
		delete fs;
		return status;
	}
	{
		std::lock_guard<std::mutex> guard(sRegistryLock);
		sRegistry[nsid] = fs;
	}
	// Must come after the block above has released sRegistryLock, which log_event takes itself.
	log_event(fs, "mount");
	*ns = fs;
	*rootVnid = 1;
	return B_OK;
}

status_t mem_unmount(void* ns)
{
	MemFs* fs = fs_of(ns);
	log_event(fs, "unmount");
	{
		std::lock_guard<std::mutex> guard(sRegistryLock);
		// The volume leaves the registry before it is deleted, so MemFs::Find cannot answer a
		// pointer to a volume that is already gone.
		sRegistry.erase(fs->Nsid());
	}
	delete fs;
	return B_OK;
}

status_t mem_sync(void* ns)
{
	fs_of(ns)->syncCalls++;
	return B_OK;
}

status_t mem_read_vnode(void* ns, vnode_id vnid, char, void** node)
{
	MemFs* fs = fs_of(ns);
	// The hook runs before the lock is taken, so a test can hold up a read here while other
	// threads go on using the volume.
	if (fs->readHook)
		fs->readHook(vnid);
	Guard guard(fs->lock);
	// This failure stays until the test changes it, and a failed read is not added to readVnodes.
	if (vnid == fs->failReadVnode)
		return fs->failReadStatus;
	auto it = fs->nodes.find(vnid);
	if (it == fs->nodes.end())
		return B_ENTRY_NOT_FOUND;
	fs->readVnodes.push_back(vnid);
	*node = it->second;
	return B_OK;
}

status_t mem_write_vnode(void* ns, void* node, char)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	fs->writtenVnodes.push_back(node_of(node)->id);
	log_event(fs, "write_vnode " + std::to_string(node_of(node)->id));
	return B_OK;
}

status_t mem_remove_vnode(void* ns, void* node, char)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* n = node_of(node);
	fs->removedVnodes.push_back(n->id);
	log_event(fs, "remove_vnode " + std::to_string(n->id));
	// The entry must go along with the object, or the destructor would delete the node a second
	// time.
	fs->nodes.erase(n->id);
	delete n;
	return B_OK;
}

// On success the reference taken by get_vnode is left for the caller to put.
status_t mem_walk(void* ns, void* dirNode, const char* name, char** resolved, vnode_id* vnid)
{
	MemFs* fs = fs_of(ns);
	ReleasableGuard guard(fs->lock);
	MemNode* dir = node_of(dirNode);
	if (!is_dir(dir))
		return B_NOT_A_DIRECTORY;
	vnode_id id;
	if (strcmp(name, ".") == 0)
		id = dir->id;
	else if (strcmp(name, "..") == 0)
		id = dir->parent;
	else {
		auto it = dir->children.find(name);
		if (it == dir->children.end())
			return B_ENTRY_NOT_FOUND;
		id = it->second;
		MemNode* child = fs->nodes[id];
		// A caller that passes `resolved` wants links followed: it gets the target path through
		// new_path, and no vnode id or reference. With a null `resolved` the walk ends on the link
		// itself.
		if (is_link(child) && resolved != nullptr)
			return new_path(child->link.c_str(), resolved);
	}
	// The id is copied out by now; `dir` and the child must not be relied on after the unlock.
	guard.unlock();
	void* data;
	status_t status = get_vnode(fs->Nsid(), id, &data);
	if (status != B_OK)
		return status;
	*vnid = id;
	return B_OK;
}

status_t mem_access(void*, void*, int)
{
	return B_OK;
}

// Opens the file when the name exists and makes it otherwise. Either way success leaves the caller
// with a vnode reference and a cookie, which mem_free_cookie deletes.
status_t mem_create(void* ns, void* dirNode, const char* name, int omode, int perms,
	vnode_id* vnid, void** cookie)
{
	MemFs* fs = fs_of(ns);
	ReleasableGuard guard(fs->lock);
	fs->createCalls++;
	MemNode* dir = node_of(dirNode);
	if (!is_dir(dir))
		return B_NOT_A_DIRECTORY;
	FileCookie* c = new (std::nothrow) FileCookie{omode};
	if (c == nullptr)
		return B_NO_MEMORY;
	auto it = dir->children.find(name);
	// "." and ".." take this branch as well. They name directories, so they end in
	// B_IS_A_DIRECTORY, or in B_FILE_EXISTS with OPEN_EXCLUSIVE.
	if (it != dir->children.end() || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
		vnode_id id = it != dir->children.end() ? it->second
			: (strcmp(name, ".") == 0 ? dir->id : dir->parent);
		MemNode* node = fs->nodes[id];
		status_t status = B_OK;
		if ((omode & OPEN_EXCLUSIVE) != 0)
			status = B_FILE_EXISTS;
		else if (is_dir(node))
			status = B_IS_A_DIRECTORY;
		guard.unlock();
		void* data;
		if (status == B_OK)
			status = get_vnode(fs->Nsid(), id, &data);
		if (status != B_OK) {
			delete c;
			return status;
		}
		// The reference keeps the node alive, even should it lose its name
		// meanwhile.
		guard.lock();
		// Truncation waits until get_vnode has succeeded, so a failed open leaves the contents
		// alone. It goes through `data`, the node the reference protects, and not through the
		// pointer looked up before the unlock.
		if ((omode & OPEN_TRUNCATE) != 0)
			node_of(data)->data.clear();
		*vnid = id;
		*cookie = c;
		return B_OK;
	}
	MemNode* node = make_node(fs, dir, name, S_TYPE_FILE | (perms & 0777));
	status_t status = new_vnode(fs->Nsid(), node->id, node);
	if (status != B_OK) {
		// Undoes make_node, so that a failed create leaves neither a name nor a table entry
		// pointing at the deleted node. The id it used is not given out again.
		dir->children.erase(name);
		fs->nodes.erase(node->id);
		delete node;
		delete c;
		return status;
	}
	*vnid = node->id;
	*cookie = c;
	return B_OK;
}

status_t mem_open(void* ns, void* node, int omode, void** cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	fs->openCalls++;
	if (is_dir(node_of(node)) && (omode & OPEN_ACCESS_MASK) != OPEN_READ_ONLY)
		return B_IS_A_DIRECTORY;
	FileCookie* c = new (std::nothrow) FileCookie{omode};
	if (c == nullptr)
		return B_NO_MEMORY;
	*cookie = c;
	return B_OK;
}

status_t mem_close(void* ns, void*, void*)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	fs->closeCalls++;
	return B_OK;
}

status_t mem_free_cookie(void* ns, void*, void* cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	fs->freeCookieCalls++;
	delete static_cast<FileCookie*>(cookie);
	return B_OK;
}

status_t mem_read(void* ns, void* node, void*, off_t pos, void* buffer, size_t* len)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	fs->readCalls++;
	const std::string& data = node_of(node)->data;
	// Clamping makes a read at or past the end succeed with 0 bytes, and a negative position is
	// treated as the end. For 10 bytes of data, pos 8 and a length of 5, start is 8 and 2 bytes
	// are copied.
	size_t start = pos < 0 ? data.size() : std::min(size_t(pos), data.size());
	*len = std::min(*len, data.size() - start);
	memcpy(buffer, data.data() + start, *len);
	return B_OK;
}

status_t mem_write(void* ns, void* node, void*, off_t pos, const void* buffer, size_t* len)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	std::string& data = node_of(node)->data;
	if (pos < 0)
		return B_BAD_VALUE;
	// Writing past the end fills the gap with zeros: 2 bytes at position 5 of a 3-byte file give 7
	// bytes, with bytes 3 and 4 zero. A write inside the file never shortens it.
	if (data.size() < size_t(pos) + *len)
		data.resize(size_t(pos) + *len);
	memcpy(&data[pos], buffer, *len);
	return B_OK;
}

status_t mem_mkdir(void* ns, void* dirNode, const char* name, int perms)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* dir = node_of(dirNode);
	status_t status = check_new_name(dir, name);
	if (status != B_OK)
		return status;
	make_node(fs, dir, name, S_TYPE_DIRECTORY | (perms & 0777));
	return B_OK;
}

status_t mem_symlink(void* ns, void* dirNode, const char* name, const char* path)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* dir = node_of(dirNode);
	status_t status = check_new_name(dir, name);
	if (status != B_OK)
		return status;
	// The target is stored as text and not looked up, so it may name something that does not
	// exist.
	make_node(fs, dir, name, S_TYPE_LINK | 0777)->link = path;
	return B_OK;
}

status_t mem_link(void* ns, void* dirNode, const char* name, void* node)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* dir = node_of(dirNode);
	status_t status = check_new_name(dir, name);
	if (status != B_OK)
		return status;
	dir->children[name] = node_of(node)->id;
	// Each name counts as one link, which drop_entry takes off again. The node's parent stays the
	// directory it already had.
	node_of(node)->nlink++;
	return B_OK;
}

status_t mem_readlink(void* ns, void* node, char* buffer, size_t* size)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* n = node_of(node);
	if (!is_link(n))
		return B_BAD_VALUE;
	// No terminating zero is added. The size answered is that of the whole target: for a 10-byte
	// target and a 4-byte buffer, 4 bytes are copied and 10 is reported, which shows the caller
	// that the text was cut.
	memcpy(buffer, n->link.data(), std::min(*size, n->link.size()));
	*size = n->link.size();
	return B_OK;
}

// Shared by unlink and rmdir; `directory` says which kind of node the caller may remove. All
// checks come before the first change, so a refused call leaves the directory and the `unlinked`
// log as they were.
status_t remove_entry(void* ns, void* dirNode, const char* name, bool directory)
{
	MemFs* fs = fs_of(ns);
	ReleasableGuard guard(fs->lock);
	MemNode* dir = node_of(dirNode);
	if (!is_dir(dir))
		return B_NOT_A_DIRECTORY;
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return B_BAD_VALUE;
	auto it = dir->children.find(name);
	if (it == dir->children.end())
		return B_ENTRY_NOT_FOUND;
	MemNode* node = fs->nodes[it->second];
	if (directory && !is_dir(node))
		return B_NOT_A_DIRECTORY;
	if (!directory && is_dir(node))
		return B_IS_A_DIRECTORY;
	if (directory && !node->children.empty())
		return B_DIRECTORY_NOT_EMPTY;
	if (!directory)
		fs->unlinked.push_back(name);
	vnode_id dropped = drop_entry(fs, dir, name);
	// release_dropped can lead to mem_remove_vnode, which takes this lock, possibly on another
	// thread.
	guard.unlock();
	return release_dropped(fs, dropped);
}

status_t mem_unlink(void* ns, void* dir, const char* name)
{
	return remove_entry(ns, dir, name, false);
}

status_t mem_rmdir(void* ns, void* dir, const char* name)
{
	return remove_entry(ns, dir, name, true);
}

status_t mem_rename(void* ns, void* oldDirNode, const char* oldName, void* newDirNode,
	const char* newName)
{
	MemFs* fs = fs_of(ns);
	ReleasableGuard guard(fs->lock);
	MemNode* oldDir = node_of(oldDirNode);
	MemNode* newDir = node_of(newDirNode);
	if (!is_dir(oldDir) || !is_dir(newDir))
		return B_NOT_A_DIRECTORY;
	auto it = oldDir->children.find(oldName);
	if (it == oldDir->children.end())
		return B_ENTRY_NOT_FOUND;
	vnode_id id = it->second;
	vnode_id dropped = invalid_vnid;
	if (newDir->children.count(newName) != 0) {
		// Both names already lead to the same node, so nothing is done and both names remain.
		if (newDir->children[newName] == id)
			return B_OK;
		if (is_dir(fs->nodes[newDir->children[newName]]))
			return B_IS_A_DIRECTORY;
		// The replaced file has to lose its link here. Merely overwriting the entry below would
		// leave its count too high, and it would never be removed.
		dropped = drop_entry(fs, newDir, newName);
	}
	oldDir->children.erase(oldName);
	newDir->children[newName] = id;
	// Keeps ".." right for a directory that moved.
	fs->nodes[id]->parent = newDir->id;
	guard.unlock();
	return release_dropped(fs, dropped);
}

status_t mem_opendir(void* ns, void* node, void** cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	if (!is_dir(node_of(node)))
		return B_NOT_A_DIRECTORY;
	*cookie = new DirCookie{0};
	return B_OK;
}

status_t mem_closedir(void*, void*, void*)
{
	return B_OK;
}

status_t mem_free_dircookie(void*, void*, void* cookie)
{
	delete static_cast<DirCookie*>(cookie);
	return B_OK;
}

status_t mem_rewinddir(void*, void*, void* cookie)
{
	static_cast<DirCookie*>(cookie)->pos = 0;
	return B_OK;
}

status_t mem_readdir(void* ns, void* node, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* dir = node_of(node);
	DirCookie* c = static_cast<DirCookie*>(cookie);
	// The list is rebuilt on each call, and the cookie's position says where to go on.
	std::vector<std::pair<std::string, vnode_id>> entries{{".", dir->id}, {"..", dir->parent}};
	for (const auto& child : dir->children)
		entries.push_back(child);

	char* p = reinterpret_cast<char*>(buffer);
	size_t used = 0;
	long filled = 0;
	while (filled < *num && c->pos < entries.size()) {
		const auto& entry = entries[c->pos];
		// Rounds the record up to a multiple of 8 so that the next header in the buffer is
		// aligned: 37 becomes 40, and 40 stays 40.
		size_t reclen = (dirent_size(entry.first.size()) + 7) & ~size_t(7);
		// An entry that does not fit ends the batch without moving pos, so the next call starts
		// with that entry.
		if (used + reclen > bufferSize)
			break;
		kernel::dirent* d = reinterpret_cast<kernel::dirent*>(p + used);
		d->d_dev = fs->Nsid();
		d->d_pdev = fs->Nsid();
		d->d_ino = entry.second;
		d->d_pino = dir->id;
		d->d_reclen = static_cast<uint16_t>(reclen);
		memcpy(d->d_name, entry.first.c_str(), entry.first.size() + 1);
		used += reclen;
		filled++;
		c->pos++;
	}
	*num = filled;
	return B_OK;
}

status_t mem_rstat(void* ns, void* node, kernel::stat* st)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	if (fs->failRstat != B_OK)
		return fs->failRstat;
	MemNode* n = node_of(node);
	st->st_dev = fs->Nsid();
	st->st_ino = n->id;
	st->st_mode = n->mode;
	st->st_nlink = n->nlink;
	st->st_size = static_cast<off_t>(n->data.size());
	return B_OK;
}

status_t mem_wstat(void* ns, void* node, const kernel::stat* st, long mask)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemNode* n = node_of(node);
	// Only the permission side of the mode can change; the format bits are kept, so a directory
	// stays a directory whatever type st_mode carries.
	if ((mask & WSTAT_MODE) != 0)
		n->mode = (n->mode & S_FORMAT_MASK) | (st->st_mode & ~S_FORMAT_MASK);
	if ((mask & WSTAT_SIZE) != 0)
		n->data.resize(static_cast<size_t>(st->st_size));
	return B_OK;
}

vnode_ops make_ops()
{
	// Starts from an all-null table, so operations not set below, attributes and queries among
	// them, stay null.
	vnode_ops ops{};
	ops.read_vnode = mem_read_vnode;
	ops.write_vnode = mem_write_vnode;
	ops.remove_vnode = mem_remove_vnode;
	ops.walk = mem_walk;
	ops.access = mem_access;
	ops.create = mem_create;
	ops.mkdir = mem_mkdir;
	ops.symlink = mem_symlink;
	ops.link = mem_link;
	ops.rename = mem_rename;
	ops.unlink = mem_unlink;
	ops.rmdir = mem_rmdir;
	ops.readlink = mem_readlink;
	ops.opendir = mem_opendir;
	ops.closedir = mem_closedir;
	ops.free_dircookie = mem_free_dircookie;
	ops.rewinddir = mem_rewinddir;
	ops.readdir = mem_readdir;
	ops.open = mem_open;
	ops.close = mem_close;
	ops.free_cookie = mem_free_cookie;
	ops.read = mem_read;
	ops.write = mem_write;
	ops.rstat = mem_rstat;
	ops.wstat = mem_wstat;
	ops.mount = mem_mount;
	ops.unmount = mem_unmount;
	ops.sync = mem_sync;
	return ops;
}

// ---- Attributes and queries (ExtendedOps) ---------------------------------------

status_t mem_write_attr(void* ns, void* node, const char* name, int type, const void* buffer,
	size_t* len, off_t pos)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	// Checked before the lookup below, which creates a missing attribute, so a refused write
	// leaves no empty attribute behind.
	if (pos < 0)
		return B_BAD_VALUE;
	MemAttr& attr = node_of(node)->attributes[name];
	attr.type = type;
	// A write at the start replaces the value, as the small attributes of a
	// real volume are replaced.
	if (pos == 0)
		attr.value.clear();
	// Writing "abc" at 0 over "hello" leaves "abc"; writing "de" at 3 after that gives "abcde". A
	// gap before pos is filled with zeros.
	if (attr.value.size() < size_t(pos) + *len)
		attr.value.resize(size_t(pos) + *len);
	if (*len > 0)
		memcpy(&attr.value[pos], buffer, *len);
	return B_OK;
}

// The type argument is ignored, and the stored type is not reported. Reading at or past the end
// succeeds with 0 bytes.
status_t mem_read_attr(void* ns, void* node, const char* name, int, void* buffer, size_t* len,
	off_t pos)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	auto& attributes = node_of(node)->attributes;
	auto it = attributes.find(name);
	if (it == attributes.end())
		return B_ENTRY_NOT_FOUND;
	if (pos < 0)
		return B_BAD_VALUE;
	const std::string& value = it->second.value;
	size_t start = std::min(size_t(pos), value.size());
	*len = std::min(*len, value.size() - start);
	if (*len > 0)
		memcpy(buffer, value.data() + start, *len);
	return B_OK;
}

status_t mem_remove_attr(void* ns, void* node, const char* name)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	return node_of(node)->attributes.erase(name) != 0 ? B_OK : B_ENTRY_NOT_FOUND;
}

// The cookie as a query of this volume, or null (counted) once it was freed
// or when it is not one.
MemQuery* query_of(MemFs* fs, void* cookie)
{
	// The cookie is only compared, not dereferenced, until it matches. Freed queries stay in the
	// list until the volume is deleted, so their addresses cannot be reused by a newer query and a
	// late use is still recognised. The caller holds the volume's lock.
	for (MemQuery* query : fs->queries) {
		if (query == cookie && !query->freed)
			return query;
	}
	fs->staleQueryUses++;
	return nullptr;
}

// Understands just "name==" followed by an fnmatch pattern, such as "name==*.txt"; anything else,
// or an empty pattern, is B_BAD_VALUE.
status_t mem_open_query(void* ns, const char* text, uint32_t flags, int32_t port,
	int32_t token, void** cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	static const char kNamePrefix[] = "name==";
	if (strncmp(text, kNamePrefix, strlen(kNamePrefix)) != 0)
		return B_BAD_VALUE;
	const char* pattern = text + strlen(kNamePrefix);
	if (pattern[0] == '\0')
		return B_BAD_VALUE;
	MemQuery* query = new (std::nothrow) MemQuery;
	if (query == nullptr)
		return B_NO_MEMORY;
	query->text = text;
	query->flags = flags;
	query->port = port;
	query->token = token;
	// The matches are collected once, at open, so names added or removed later do not change the
	// results. A node with two matching names appears twice.
	for (const auto& entry : fs->nodes) {
		for (const auto& child : entry.second->children) {
			if (fnmatch(pattern, child.first.c_str(), 0) == 0)
				query->results.push_back(child.first);
		}
	}
	fs->queries.push_back(query);
	*cookie = query;
	return B_OK;
}

status_t mem_read_query(void* ns, void* cookie, long* num, kernel::dirent* buffer,
	size_t bufferSize)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemQuery* query = query_of(fs, cookie);
	if (query == nullptr)
		return B_BAD_VALUE;
	// The count goes down only for a live cookie. With a count of 2, two reads fail and the third
	// continues with the result that was due, since `next` has not moved.
	if (fs->failReadQueryCount > 0) {
		fs->failReadQueryCount--;
		return fs->failReadQueryStatus;
	}
	// Running out of results is no error: the caller sees B_OK with a count of 0.
	if (*num < 1 || query->next >= query->results.size()) {
		*num = 0;
		return B_OK;
	}
	const std::string& name = query->results[query->next];
	size_t reclen = dirent_size(name.size());
	if (reclen > bufferSize)
		return B_BAD_VALUE;
	buffer->d_dev = fs->Nsid();
	buffer->d_pdev = fs->Nsid();
	buffer->d_ino = 0;
	buffer->d_pino = 0;
	buffer->d_reclen = static_cast<uint16_t>(reclen);
	memcpy(buffer->d_name, name.c_str(), name.size() + 1);
	// At most one entry is answered per call, however large *num is. A buffer that is too small is
	// refused above, before this step, so the entry can be read again.
	query->next++;
	*num = 1;
	return B_OK;
}

status_t mem_close_query(void* ns, void* cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemQuery* query = query_of(fs, cookie);
	if (query == nullptr)
		return B_BAD_VALUE;
	// An injected failure leaves `closed` unset and the cookie usable, so the query can still be
	// freed.
	if (fs->failCloseQuery != B_OK)
		return fs->failCloseQuery;
	query->closed = true;
	return B_OK;
}

status_t mem_free_querycookie(void* ns, void*, void* cookie)
{
	MemFs* fs = fs_of(ns);
	Guard guard(fs->lock);
	MemQuery* query = query_of(fs, cookie);
	if (query == nullptr)
		return B_BAD_VALUE;
	// Only marks the query. Deleting it here would take away what query_of needs to count later
	// uses of this cookie.
	query->freed = true;
	return B_OK;
}

vnode_ops make_extended_ops()
{
	// Copies the basic table, so both tables share the same file and directory operations.
	vnode_ops ops = *MemFs::Ops();
	ops.write_attr = mem_write_attr;
	ops.read_attr = mem_read_attr;
	ops.remove_attr = mem_remove_attr;
	ops.open_query = mem_open_query;
	ops.read_query = mem_read_query;
	ops.close_query = mem_close_query;
	ops.free_querycookie = mem_free_querycookie;
	return ops;
}

}  // namespace

const vnode_ops* MemFs::ExtendedOps()
{
	static const vnode_ops ops = make_extended_ops();
	return &ops;
}

// Answers a copy, which stays valid after the lock is released. An unknown id and a node without
// attributes both give an empty map.
std::map<std::string, MemAttr> MemFs::Attributes(vnode_id id)
{
	Guard guard(lock);
	auto it = nodes.find(id);
	return it != nodes.end() ? it->second->attributes : std::map<std::string, MemAttr>();
}

size_t MemFs::OpenQueryCount()
{
	Guard guard(lock);
	size_t open = 0;
	// A query counts as open until its cookie is freed; closing it alone does not change the
	// count.
	for (const MemQuery* query : queries)
		open += query->freed ? 0 : 1;
	return open;
}

status_t MemFs::sFailNextMount = B_OK;

const vnode_ops* MemFs::Ops()
{
	static const vnode_ops ops = make_ops();
	return &ops;
}

// The pointer belongs to the mount and is dead once the volume is unmounted. Answers null for an
// id that is not mounted.
MemFs* MemFs::Find(nspace_id nsid)
{
	std::lock_guard<std::mutex> guard(sRegistryLock);
	auto it = sRegistry.find(nsid);
	return it != sRegistry.end() ? it->second : nullptr;
}

// The list is shared by all volumes and outlives them, so the "unmount" event can still be read
// afterwards.
std::vector<std::string>& MemFs::Events()
{
	static std::vector<std::string> events;
	return events;
}

vnode_id MemFs::AddNode(vnode_id parent, const std::string& name, uint32_t mode,
	const std::string& link)
{
	Guard guard(lock);
	// The name must be free, as nothing checks it here. An unknown parent makes at() throw
	// std::out_of_range.
	MemNode* node = make_node(this, nodes.at(parent), name.c_str(), mode);
	node->link = link;
	return node->id;
}

// Looks only at stored entries, so "." and ".." give invalid_vnid, and a link answers its own id.
vnode_id MemFs::Child(vnode_id parent, const std::string& name)
{
	Guard guard(lock);
	auto dir = nodes.find(parent);
	if (dir == nodes.end())
		return invalid_vnid;
	auto it = dir->second->children.find(name);
	return it != dir->second->children.end() ? it->second : invalid_vnid;
}

bool MemFs::HasNode(vnode_id id)
{
	Guard guard(lock);
	return nodes.count(id) != 0;
}

size_t MemFs::NodeCount()
{
	Guard guard(lock);
	return nodes.size();
}

MemFs::~MemFs()
{
	for (auto& entry : nodes)
		delete entry.second;
	for (MemQuery* query : queries)
		delete query;
}

}  // namespace kel_test
