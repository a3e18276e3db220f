// A tiny file-system add-on for the loader's tests.
//
// Its volume is a root directory holding one empty file, "hello"; it ignores
// its device.  It is built like the real add-on (a module that links nothing
// of the kernel; new_vnode and get_vnode are bound when it is loaded), and in
// several variants, chosen by definitions, that a kernel must refuse:
//   TEST_ADDON_API_VERSION      the version it exports (default 2)
//   TEST_ADDON_NO_API_VERSION   it exports no api_version
//   TEST_ADDON_NO_FS_ENTRY      it exports no fs_entry
//   TEST_ADDON_MISSING_SERVICE  it needs a service no kernel provides
#include "kernel/fsproto.h"

#include <cstdlib>
#include <cstring>

#ifndef TEST_ADDON_API_VERSION
#define TEST_ADDON_API_VERSION 2
#endif

#ifdef TEST_ADDON_MISSING_SERVICE
status_t kel_test_service_no_kernel_has(nspace_id nsid);
#endif

namespace {

constexpr vnode_id kRootId = 1;
constexpr vnode_id kHelloId = 2;
constexpr const char* kHelloName = "hello";

struct node {
	vnode_id id;
	uint32_t mode;
};

node sRoot = {kRootId, 0x4000 | 0755};
node sHello = {kHelloId, 0x8000 | 0644};

struct volume {
	nspace_id nsid;
};

struct dir_cookie {
	int position;
};

status_t test_read_vnode(void* /*ns*/, vnode_id id, char /*reenter*/, void** _node)
{
	if (id == kRootId)
		*_node = &sRoot;
	else if (id == kHelloId)
		*_node = &sHello;
	else
		return B_ENTRY_NOT_FOUND;
	return B_OK;
}

status_t test_write_vnode(void* /*ns*/, void* /*node*/, char /*reenter*/)
{
	return B_OK;
}

status_t test_walk(void* _ns, void* _dir, const char* name, char** /*resolved*/, vnode_id* id)
{
	volume* ns = static_cast<volume*>(_ns);
	node* dir = static_cast<node*>(_dir);
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		*id = dir->id;
	else if (dir == &sRoot && strcmp(name, kHelloName) == 0)
		*id = kHelloId;
	else
		return B_ENTRY_NOT_FOUND;
	void* found;
	return get_vnode(ns->nsid, *id, &found);
}

status_t test_access(void* /*ns*/, void* /*node*/, int /*mode*/)
{
	return B_OK;
}

status_t test_opendir(void* /*ns*/, void* _node, void** cookie)
{
	if (static_cast<node*>(_node) != &sRoot)
		return B_NOT_A_DIRECTORY;
	dir_cookie* position = static_cast<dir_cookie*>(calloc(1, sizeof(dir_cookie)));
	if (position == nullptr)
		return B_NO_MEMORY;
	*cookie = position;
	return B_OK;
}

status_t test_closedir(void* /*ns*/, void* /*node*/, void* /*cookie*/)
{
	return B_OK;
}

status_t test_free_dircookie(void* /*ns*/, void* /*node*/, void* cookie)
{
	free(cookie);
	return B_OK;
}

status_t test_rewinddir(void* /*ns*/, void* /*node*/, void* cookie)
{
	static_cast<dir_cookie*>(cookie)->position = 0;
	return B_OK;
}

// One entry per call is all the kernel's callers here ask for.
status_t test_readdir(void* _ns, void* /*node*/, void* cookie, long* num,
	kernel::dirent* buffer, size_t bufferSize)
{
	static const char* const kNames[] = {".", "..", kHelloName};
	static const vnode_id kIds[] = {kRootId, kRootId, kHelloId};
	dir_cookie* position = static_cast<dir_cookie*>(cookie);
	if (*num < 1 || position->position >= 3) {
		*num = 0;
		return B_OK;
	}
	const char* name = kNames[position->position];
	size_t size = dirent_size(strlen(name));
	if (size > bufferSize)
		return B_BAD_VALUE;
	buffer->d_dev = static_cast<volume*>(_ns)->nsid;
	buffer->d_ino = kIds[position->position];
	buffer->d_reclen = static_cast<uint16_t>(size);
	strcpy(buffer->d_name, name);
	position->position++;
	*num = 1;
	return B_OK;
}

status_t test_rstat(void* _ns, void* _node, kernel::stat* st)
{
	node* item = static_cast<node*>(_node);
	*st = kernel::stat{};
	st->st_dev = static_cast<volume*>(_ns)->nsid;
	st->st_ino = item->id;
	st->st_mode = item->mode;
	st->st_nlink = 1;
	return B_OK;
}

status_t test_mount(nspace_id nsid, const char* /*device*/, uint32_t /*flags*/, void* /*parms*/,
	size_t /*len*/, void** _ns, vnode_id* rootId)
{
#ifdef TEST_ADDON_MISSING_SERVICE
	status_t missing = kel_test_service_no_kernel_has(nsid);
	if (missing != B_OK)
		return missing;
#endif
	volume* ns = static_cast<volume*>(calloc(1, sizeof(volume)));
	if (ns == nullptr)
		return B_NO_MEMORY;
	ns->nsid = nsid;
	status_t status = new_vnode(nsid, kRootId, &sRoot);
	if (status != B_OK) {
		free(ns);
		return status;
	}
	*_ns = ns;
	*rootId = kRootId;
	return B_OK;
}

status_t test_unmount(void* ns)
{
	free(ns);
	return B_OK;
}

constexpr vnode_ops make_table()
{
	vnode_ops ops = {};
	ops.read_vnode = &test_read_vnode;
	ops.write_vnode = &test_write_vnode;
	ops.remove_vnode = &test_write_vnode;
	ops.walk = &test_walk;
	ops.access = &test_access;
	ops.opendir = &test_opendir;
	ops.closedir = &test_closedir;
	ops.free_dircookie = &test_free_dircookie;
	ops.rewinddir = &test_rewinddir;
	ops.readdir = &test_readdir;
	ops.rstat = &test_rstat;
	ops.mount = &test_mount;
	ops.unmount = &test_unmount;
	return ops;
}

}  // namespace

extern "C" {
#ifndef TEST_ADDON_NO_FS_ENTRY
vnode_ops fs_entry = make_table();
#else
// The table under another name, so that only the name is missing.
vnode_ops fs_table = make_table();
#endif
#ifndef TEST_ADDON_NO_API_VERSION
int32_t api_version = TEST_ADDON_API_VERSION;
#endif
}
