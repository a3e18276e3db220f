// The vnode table, the kernel's vnode services and the recycling of idle
// vnodes.  See vnode.h for the pools and the locking.
#include "kernel/vnode.h"

#include "kernel/nspace.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <new>

int64_t memsize = 8388608;
int vnnum;
int usdvnnum;
vnode* rootvn;
lock vnlock;

static vnode* vnode_array;
static vnlist lists[VN_POOL_COUNT];
static SkipList skiplist;

// A waiting loader sleeps this long between looks at a busy record.
static const bigtime_t kBusyWait = 10000;

// ---- Pools and lists ---------------------------------------------------------

static void append_to_pool(vnode* vn, int pool)
{
	vnlist& l = lists[pool];
	vn->list.prev = l.tail;
	vn->list.next = nullptr;
	if (l.tail != nullptr)
		l.tail->list.next = vn;
	else
		l.head = vn;
	l.tail = vn;
	l.num++;
	vn->inlist = static_cast<char>(pool);
}

static void take_from_pool(vnode* vn)
{
	vnlist& l = lists[static_cast<int>(vn->inlist)];
	if (vn->list.prev != nullptr)
		vn->list.prev->list.next = vn->list.next;
	else
		l.head = vn->list.next;
	if (vn->list.next != nullptr)
		vn->list.next->list.prev = vn->list.prev;
	else
		l.tail = vn->list.prev;
	l.num--;
	vn->list.prev = vn->list.next = nullptr;
}

static void move_to_pool(vnode* vn, int pool)
{
	take_from_pool(vn);
	append_to_pool(vn, pool);
}

static void add_to_nspace(vnode* vn, nspace* ns)
{
	vn->nspace_link.prev = nullptr;
	vn->nspace_link.next = ns->vnodes.head;
	if (ns->vnodes.head != nullptr)
		ns->vnodes.head->nspace_link.prev = vn;
	else
		ns->vnodes.tail = vn;
	ns->vnodes.head = vn;
}

static void remove_from_nspace(vnode* vn)
{
	nspace* ns = vn->ns;
	if (vn->nspace_link.prev != nullptr)
		vn->nspace_link.prev->nspace_link.next = vn->nspace_link.next;
	else
		ns->vnodes.head = vn->nspace_link.next;
	if (vn->nspace_link.next != nullptr)
		vn->nspace_link.next->nspace_link.prev = vn->nspace_link.prev;
	else
		ns->vnodes.tail = vn->nspace_link.prev;
	vn->nspace_link.prev = vn->nspace_link.next = nullptr;
}

static int compare_vnode(const void* listItem, const void* searched)
{
	const vnode* a = static_cast<const vnode*>(listItem);
	const vnode* b = static_cast<const vnode*>(searched);
	if (a->vnid != b->vnid)
		return a->vnid < b->vnid ? -1 : 1;
	if (a->ns->nsid != b->ns->nsid)
		return a->ns->nsid < b->ns->nsid ? -1 : 1;
	return 0;
}

// Gives a record (already out of the skip list, or never in it) its identity
// and enters it into the lookup index and its name space's list.
static status_t enter_vnode(vnode* vn, nspace* ns, vnode_id vnid)
{
	vn->ns = ns;
	vn->vnid = vnid;
	if (InsertSL(skiplist, vn) != 1) {
		vn->ns = nullptr;
		vn->vnid = invalid_vnid;
		return B_NO_MEMORY;
	}
	add_to_nspace(vn, ns);
	return B_OK;
}

// Removes a record's identity; it stays on whatever pool it is on.
static void clear_vnode(vnode* vn)
{
	DeleteSL(skiplist, vn);
	remove_from_nspace(vn);
	vn->vnid = invalid_vnid;
	vn->ns = nullptr;
	vn->remove = 0;
	vn->data = nullptr;
	vn->rcnt = 0;
	vn->busy = 0;
	vn->mounted = nullptr;
}

// vnlock held, `vn` taken from the idle pool: writes it back and leaves it free
// (on pool 0).  The lock is released around the file system's call.
static void flush_vnode(vnode* vn, char reenter)
{
	move_to_pool(vn, VN_POOL_USED);
	vn->busy = 1;
	nspace* ns = vn->ns;
	UNLOCK(vnlock);
	status_t status = ns->fs->ops.write_vnode(ns->data, vn->data, reenter);
	if (status != B_OK)
		PANIC("ERROR WRITING VNODE!!!\n");
	LOCK(vnlock);
	clear_vnode(vn);
	move_to_pool(vn, VN_POOL_FREE);
}

// ---- Start-up ----------------------------------------------------------------

status_t init_vnode_table()
{
	vnnum = static_cast<int>(memsize / 32768);
	usdvnnum = static_cast<int>(memsize / 131072);

	vnode_array = static_cast<vnode*>(calloc(vnnum, sizeof(vnode)));
	if (vnode_array == nullptr)
		return B_NO_MEMORY;
	for (int pool = 0; pool < VN_POOL_COUNT; pool++)
		lists[pool] = vnlist{nullptr, nullptr, 0};
	for (int i = 0; i < vnnum; i++) {
		vnode_array[i].vnid = invalid_vnid;
		append_to_pool(&vnode_array[i], VN_POOL_FREE);
	}

	skiplist = NewSL(compare_vnode, nullptr, 0);
	if (skiplist == nullptr) {
		free(vnode_array);
		vnode_array = nullptr;
		return B_NO_MEMORY;
	}
	status_t status = new_lock(&vnlock, "vnlock");
	if (status < B_OK) {
		FreeSL(skiplist);
		skiplist = nullptr;
		free(vnode_array);
		vnode_array = nullptr;
		return status;
	}
	rootvn = nullptr;
	return B_OK;
}

void uninit_vnode_table()
{
	// Tearing down: a semaphore that cannot be deleted is only an id that is never used again.
	ignore_status(free_lock(&vnlock));
	FreeSL(skiplist);
	skiplist = nullptr;
	free(vnode_array);
	vnode_array = nullptr;
	rootvn = nullptr;
}

// ---- Lookup and references ---------------------------------------------------

vnode* lookup_vnode(nspace_id nsid, vnode_id vnid)
{
	nspace keyNs{};
	keyNs.nsid = nsid;
	vnode key{};
	key.vnid = vnid;
	key.ns = &keyNs;
	return static_cast<vnode*>(SearchSL(skiplist, &key));
}

// vnlock held.  Frees one record for a new identity: the head of the free
// pool, or else the oldest idle vnode written back.  Answers null with
// *retry set when the lock was released (the caller must look again), null
// with B_NO_MEMORY when there is nothing left to recycle.
static vnode* take_free_vnode(char reenter, bool* retry, status_t* status)
{
	*retry = false;
	if (lists[VN_POOL_FREE].head != nullptr) {
		vnode* vn = lists[VN_POOL_FREE].head;
		move_to_pool(vn, VN_POOL_USED);
		return vn;
	}
	if (lists[VN_POOL_IDLE].head != nullptr) {
		flush_vnode(lists[VN_POOL_IDLE].head, reenter);
		*retry = true;
		return nullptr;
	}
	PANIC("OUT OF VNODE!!!\n");
	*status = B_NO_MEMORY;
	return nullptr;
}

status_t load_vnode(nspace_id nsid, vnode_id vnid, char reenter, vnode** out)
{
	LOCK(vnlock);
	vnode* vn;
	for (;;) {
		vn = lookup_vnode(nsid, vnid);
		if (vn != nullptr && vn->busy) {
			UNLOCK(vnlock);
			snooze(kBusyWait);
			LOCK(vnlock);
			continue;
		}
		if (vn != nullptr) {
			if (++vn->rcnt == 1)
				move_to_pool(vn, VN_POOL_USED);
			UNLOCK(vnlock);
			*out = vn;
			return B_OK;
		}
		bool retry;
		status_t status = B_OK;
		vn = take_free_vnode(reenter, &retry, &status);
		if (retry)
			continue;
		if (vn == nullptr) {
			UNLOCK(vnlock);
			return status;
		}
		break;
	}

	nspace* ns = nsidtons(nsid);
	status_t status = ns != nullptr ? enter_vnode(vn, ns, vnid) : B_ENTRY_NOT_FOUND;
	if (status != B_OK) {
		move_to_pool(vn, VN_POOL_FREE);
		UNLOCK(vnlock);
		return status;
	}
	vn->busy = 1;
	UNLOCK(vnlock);

	void* data = nullptr;
	status = ns->fs->ops.read_vnode(ns->data, vnid, reenter, &data);

	LOCK(vnlock);
	vn->busy = 0;
	if (status != B_OK) {
		clear_vnode(vn);
		move_to_pool(vn, VN_POOL_FREE);
		UNLOCK(vnlock);
		return status;
	}
	vn->data = data;
	vn->rcnt = 1;
	UNLOCK(vnlock);
	*out = vn;
	return B_OK;
}

void inc_vnode(vnode* vn)
{
	LOCK(vnlock);
	if (++vn->rcnt == 1)
		move_to_pool(vn, VN_POOL_USED);
	UNLOCK(vnlock);
}

void dec_vnode(vnode* vn, char reenter)
{
	LOCK(vnlock);
	if (--vn->rcnt > 0) {
		UNLOCK(vnlock);
		return;
	}
	if (!vn->remove) {
		move_to_pool(vn, VN_POOL_IDLE);
		if (lists[VN_POOL_IDLE].num > usdvnnum)
			flush_vnode(lists[VN_POOL_IDLE].head, reenter);
		UNLOCK(vnlock);
		return;
	}
	vn->busy = 1;
	nspace* ns = vn->ns;
	UNLOCK(vnlock);
	ns->fs->ops.remove_vnode(ns->data, vn->data, reenter);
	LOCK(vnlock);
	clear_vnode(vn);
	move_to_pool(vn, VN_POOL_FREE);
	UNLOCK(vnlock);
}

// ---- Kernel services ---------------------------------------------------------

status_t get_vnode(nspace_id nsid, vnode_id vnid, void** node)
{
	vnode* vn;
	status_t status = load_vnode(nsid, vnid, true, &vn);
	if (status != B_OK)
		return status;
	*node = vn->data;
	return B_OK;
}

status_t put_vnode(nspace_id nsid, vnode_id vnid)
{
	// A put without a matching get (the record idle or still loading) would
	// drive the count below zero; it is refused like a vnode not in memory.
	LOCK(vnlock);
	vnode* vn = lookup_vnode(nsid, vnid);
	bool referenced = vn != nullptr && vn->rcnt > 0;
	UNLOCK(vnlock);
	if (!referenced)
		return B_ENTRY_NOT_FOUND;
	dec_vnode(vn, true);
	return B_OK;
}

status_t new_vnode(nspace_id nsid, vnode_id vnid, void* node)
{
	LOCK(vnlock);
	bool reported = false;
	for (;;) {
		vnode* vn = lookup_vnode(nsid, vnid);
		if (vn != nullptr && vn->busy) {
			// The record is being read, written back or removed, which needs
			// vnlock to finish: wait with the lock released, as a loader does.
			if (!reported) {
				printf("new_vnode(): vnode exists and is busy!\n");
				reported = true;
			}
			UNLOCK(vnlock);
			snooze(kBusyWait);
			LOCK(vnlock);
			continue;
		}
		if (vn != nullptr) {
			if (vn->data != node) {
				PANIC("new_vnode(): vnode already exists with different data (vnode id = %lld)!\n",
					static_cast<long long>(vnid));
				UNLOCK(vnlock);
				return B_BAD_VALUE;
			}
			printf("new_vnode(): vnode already exists with the same data (vnode id = %lld)\n",
				static_cast<long long>(vnid));
			if (++vn->rcnt == 1)
				move_to_pool(vn, VN_POOL_USED);
			UNLOCK(vnlock);
			return B_OK;
		}

		nspace* ns = nsidtons(nsid);
		if (ns == nullptr) {
			UNLOCK(vnlock);
			return B_ENTRY_NOT_FOUND;
		}
		bool retry;
		status_t status = B_OK;
		vn = take_free_vnode(true, &retry, &status);
		if (retry)
			continue;
		if (vn == nullptr) {
			UNLOCK(vnlock);
			return status;
		}
		status = enter_vnode(vn, ns, vnid);
		if (status != B_OK) {
			move_to_pool(vn, VN_POOL_FREE);
			UNLOCK(vnlock);
			return status;
		}
		vn->data = node;
		vn->rcnt = 1;
		UNLOCK(vnlock);
		return B_OK;
	}
}

// vnlock held: the record of a vnode in memory with references, or null.
static vnode* referenced_vnode(nspace_id nsid, vnode_id vnid)
{
	vnode* vn = lookup_vnode(nsid, vnid);
	if (vn == nullptr || vn->rcnt == 0)
		return nullptr;
	return vn;
}

// Sets or clears the mark that makes the last release remove the vnode.
static status_t set_remove_mark(nspace_id nsid, vnode_id vnid, char mark)
{
	LOCK(vnlock);
	vnode* vn = referenced_vnode(nsid, vnid);
	if (vn != nullptr)
		vn->remove = mark;
	UNLOCK(vnlock);
	return vn != nullptr ? B_OK : B_ENTRY_NOT_FOUND;
}

status_t remove_vnode(nspace_id nsid, vnode_id vnid)
{
	return set_remove_mark(nsid, vnid, 1);
}

status_t unremove_vnode(nspace_id nsid, vnode_id vnid)
{
	return set_remove_mark(nsid, vnid, 0);
}

status_t is_vnode_removed(nspace_id nsid, vnode_id vnid)
{
	LOCK(vnlock);
	vnode* vn = lookup_vnode(nsid, vnid);
	status_t result = vn == nullptr ? B_ENTRY_NOT_FOUND : (vn->remove ? 1 : 0);
	UNLOCK(vnlock);
	return result;
}

// ---- Mount points ------------------------------------------------------------

bool is_mount_vnode(vnode* vn, vnode** root)
{
	LOCK(vnlock);
	bool mounted = vn->mounted != nullptr;
	if (mounted) {
		// The mount holds a reference to its root, so this cannot revive an
		// idle record.
		*root = vn->mounted->root;
		(*root)->rcnt++;
	}
	UNLOCK(vnlock);
	return mounted;
}

bool is_root(vnode* vn, vnode** mountPoint)
{
	LOCK(vnlock);
	bool covering = vn->ns->root == vn && vn->ns->mount != nullptr;
	if (covering) {
		// The mount holds a reference to the covered vnode.
		*mountPoint = vn->ns->mount;
		(*mountPoint)->rcnt++;
	}
	UNLOCK(vnlock);
	return covering;
}

bool is_mount_vnid(nspace_id nsid, vnode_id vnid, vnode_id* rootVnid)
{
	vnode* vn = lookup_vnode(nsid, vnid);
	if (vn == nullptr || vn->mounted == nullptr)
		return false;
	*rootVnid = vn->mounted->root->vnid;
	return true;
}

// ---- Name-space teardown -----------------------------------------------------

bool nspace_vnodes_busy(nspace* ns)
{
	for (vnode* vn = ns->vnodes.head; vn != nullptr; vn = vn->nspace_link.next) {
		if (vn->busy || vn->rcnt > 0)
			return true;
	}
	return false;
}

void flush_nspace_vnodes(nspace* ns)
{
	// Marked busy and taken off the idle pool first, so that neither a
	// loader nor the recycling of another thread touches them meanwhile.
	for (vnode* vn = ns->vnodes.head; vn != nullptr; vn = vn->nspace_link.next) {
		vn->busy = 1;
		move_to_pool(vn, VN_POOL_USED);
	}
	while (ns->vnodes.head != nullptr) {
		vnode* vn = ns->vnodes.head;
		UNLOCK(vnlock);
		status_t status = ns->fs->ops.write_vnode(ns->data, vn->data, false);
		if (status != B_OK)
			PANIC("ERROR WRITING VNODE!!!\n");
		LOCK(vnlock);
		clear_vnode(vn);
		move_to_pool(vn, VN_POOL_FREE);
	}
}

int vnode_pool_count(int pool)
{
	LOCK(vnlock);
	int count = lists[pool].num;
	UNLOCK(vnlock);
	return count;
}
