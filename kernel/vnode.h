// The vnode layer of the kernel emulation: a fixed pool of vnode records
// indexed by (name space, vnode id), the kernel services of fsproto.h that
// work on them, and the recycling of idle vnodes through write_vnode.
//
// Records never come from the heap after start-up: all vnnum of them are one
// array.  A record is on exactly one pool (`inlist`):
//   0 free     no identity
//   1 idle     identity and node kept, rcnt 0, so a later load finds it without
//              the file system; at most usdvnnum of them, the oldest written
//              back first
//   2 in use   referenced, or in transition (busy: being read, written back
//              or removed)
// Moving a record to a pool appends it at the tail; taking one takes the head.
//
// Locking: `vnlock` guards every record, the pools, the skip list, the
// name-space table and list.  It is never held while a file system is called;
// `busy` keeps other threads off a record meanwhile.
//
// Only the emulation includes this header (the root file system has a `vnode`
// record of its own).
#pragma once

#include "kernel/fsproto.h"
#include "kernel/lock.h"
#include "kernel/skiplist.h"
#include "platform/status.h"

struct nspace;
struct vnode;

// A doubly linked list of records: a pool, or a name space's vnodes.
struct vnlist {
	vnode* head;
	vnode* tail;
	int num;  // maintained for pools only
};

struct vnlink {
	vnode* prev;
	vnode* next;
};

enum {
	VN_POOL_FREE = 0,
	VN_POOL_IDLE = 1,
	VN_POOL_USED = 2,
	VN_POOL_COUNT = 3,
};

struct vnode {
	vnode_id vnid;       // invalid_vnid while free
	nspace* ns;          // null while free
	nspace* mounted;     // the volume mounted on this vnode, if any
	char remove;         // removed: remove_vnode instead of write_vnode at the end
	char busy;           // the file system is reading, writing back or removing it
	char inlist;         // VN_POOL_*
	char watched;        // reserved, 0
	vnlink nspace_link;  // place in ns->vnodes
	vnlink list;         // place in its pool
	int rcnt;
	void* data;          // the file system's node
};

// Sizing: every table is sized once from memsize.
extern int64_t memsize;
extern int vnnum;     // vnode records
extern int usdvnnum;  // idle vnodes kept
extern vnode* rootvn;  // root of the whole tree
extern lock vnlock;

// Builds the record array, the pools and the skip list; creates vnlock.
KEL_MUST_CHECK status_t init_vnode_table();
// Frees them again (every record must be free).
void uninit_vnode_table();

// Takes a reference to (nsid, vnid), calling read_vnode when the vnode is not
// in memory; waits while another thread loads, writes back or removes it.
KEL_MUST_CHECK status_t load_vnode(nspace_id nsid, vnode_id vnid, char reenter, vnode** out);
// Adds a reference to a record the caller already holds.
void inc_vnode(vnode* vn);
// Drops a reference; at 0 the record becomes idle, or is removed for good when
// marked removed.
void dec_vnode(vnode* vn, char reenter);

// Callers hold vnlock.  Neither waits nor counts.
vnode* lookup_vnode(nspace_id nsid, vnode_id vnid);

// If a volume is mounted on `vn`: true, and that volume's root with one more
// reference.
bool is_mount_vnode(vnode* vn, vnode** root);
// If `vn` is the root of a volume mounted on a directory: true, and that
// directory with one more reference.
bool is_root(vnode* vn, vnode** mountPoint);
// Callers hold vnlock.  If (nsid, vnid) is in memory and covered by a mounted
// volume: true, and the vnid of that volume's root.
bool is_mount_vnid(nspace_id nsid, vnode_id vnid, vnode_id* rootVnid);

// Used by mount and unmount (vnlock held): writes back and frees every record
// of a name space that is shutting down; releases and retakes vnlock around
// each write_vnode.  The records must not be referenced.
void flush_nspace_vnodes(nspace* ns);
// vnlock held: true when a record of the name space is busy or referenced.
bool nspace_vnodes_busy(nspace* ns);

// The number of records on a pool (VN_POOL_*), for diagnostics and tests.
int vnode_pool_count(int pool);
