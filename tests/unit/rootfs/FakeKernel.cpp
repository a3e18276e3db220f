/*
 * Implements the vnode and path services that a file system calls, over the table in
 * FakeKernel::current, which must be set before any vnode service runs. Entries come from
 * new_vnode, or from get_vnode on a miss, which asks the file system's read_vnode. Both start an
 * entry with one reference for the caller; put_vnode gives references back and, at zero, hands the
 * node to write_vnode or remove_vnode, depending on the removed flag.
 */
#include "FakeKernel.h"

#include <cstdlib>
#include <cstring>

FakeKernel* FakeKernel::current = nullptr;

status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node)
{
	FakeKernel* k = FakeKernel::current;
	// The failure works once: it is cleared before returning, so the call after it behaves
	// normally again.
	if (k->failNewVnode != B_OK) {
		status_t status = k->failNewVnode;
		k->failNewVnode = B_OK;
		return status;
	}
	if (nsid != k->nsid || k->vnodes.count(vnid) != 0)
		return B_BAD_VALUE;
	k->vnodes[vnid] = FakeKernel::Entry{node, 1, false};
	return B_OK;
}

status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node)
{
	FakeKernel* k = FakeKernel::current;
	if (nsid != k->nsid)
		return B_ENTRY_NOT_FOUND;
	auto it = k->vnodes.find(vnid);
	if (it != k->vnodes.end()) {
		it->second.refs++;
		*node = it->second.node;
		return B_OK;
	}
	void* loaded = nullptr;
	k->readCalls++;
	status_t status = k->ops->read_vnode(k->ns, vnid, true, &loaded);
	if (status != B_OK)
		return status;
	k->vnodes[vnid] = FakeKernel::Entry{loaded, 1, false};
	*node = loaded;
	return B_OK;
}

status_t put_vnode(nspace_id nsid, vnode_id vnid)
{
	FakeKernel* k = FakeKernel::current;
	auto it = k->vnodes.find(vnid);
	if (nsid != k->nsid || it == k->vnodes.end() || it->second.refs == 0)
		return B_ENTRY_NOT_FOUND;
	if (--it->second.refs > 0)
		return B_OK;

	// The entry is copied and erased before calling the file system, so a callback that uses these
	// services finds the id gone and cannot disturb the iterator.
	FakeKernel::Entry entry = it->second;
	k->vnodes.erase(it);
	if (entry.removed) {
		k->removeCalls++;
		k->ops->remove_vnode(k->ns, entry.node, true);
	} else {
		k->writeCalls++;
		k->ops->write_vnode(k->ns, entry.node, true);
	}
	return B_OK;
}

static status_t set_removed(nspace_id nsid, vnode_id vnid, bool removed)
{
	FakeKernel* k = FakeKernel::current;
	auto it = k->vnodes.find(vnid);
	if (nsid != k->nsid || it == k->vnodes.end() || it->second.refs == 0)
		return B_ENTRY_NOT_FOUND;
	it->second.removed = removed;
	return B_OK;
}

status_t remove_vnode(nspace_id nsid, vnode_id vnid)
{
	return set_removed(nsid, vnid, true);
}

status_t unremove_vnode(nspace_id nsid, vnode_id vnid)
{
	return set_removed(nsid, vnid, false);
}

status_t is_vnode_removed(nspace_id nsid, vnode_id vnid)
{
	FakeKernel* k = FakeKernel::current;
	auto it = k->vnodes.find(vnid);
	if (nsid != k->nsid || it == k->vnodes.end())
		return B_ENTRY_NOT_FOUND;
	return it->second.removed ? 1 : 0;
}

status_t new_path(const char* path, char** copy)
{
	if (path == nullptr) {
		*copy = nullptr;
		return B_OK;
	}
	// A null path succeeds with a null copy, but an empty one is an error and leaves `copy`
	// unwritten.
	if (path[0] == '\0')
		return B_ENTRY_NOT_FOUND;
	*copy = strdup(path);
	return *copy != nullptr ? B_OK : B_NO_MEMORY;
}

void free_path(char* path)
{
	free(path);
}
