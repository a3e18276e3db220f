// A small in-memory file system for tests of the kernel emulation.
//
// It implements the operations table the way a real file system must (every
// vnode handed to the kernel is referenced, links come back as new_path
// copies, removal goes through remove_vnode), holds regular files, directories
// and symbolic links, and records what the kernel asked of it: which vnodes it
// read, wrote back and removed, in order, and how often the open-file
// operations ran.  A few faults can be armed.
//
// Every mount makes a new volume; MemFs::Find answers the volume of a name
// space.  A volume lives from mount to unmount and is then deleted; what a test
// wants to see after the unmount is in the process-wide Events() log.
//
// Thread-safe: one recursive mutex per volume serialises its operations (the
// kernel's callbacks arrive on the calling thread, inside an operation).  It is
// not held across get_vnode or put_vnode: those may wait for a vnode that
// another thread is reading, writing back or removing through this volume.
#pragma once

#include "kernel/fsproto.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kel_test {

// An attribute of a node (used only through ExtendedOps()).
struct MemAttr {
	int type = 0;
	std::string value;
};

struct MemNode {
	vnode_id id = invalid_vnid;
	uint32_t mode = 0;
	vnode_id parent = invalid_vnid;
	std::map<std::string, vnode_id> children;
	std::string data;
	std::string link;
	int nlink = 1;
	std::map<std::string, MemAttr> attributes;
};

// One query opened through ExtendedOps(), kept by its volume until the
// unmount so that a test can see what happened to it.
struct MemQuery {
	std::string text;
	uint32_t flags = 0;
	int32_t port = 0;
	int32_t token = 0;
	std::vector<std::string> results;  // entry names, in the order read
	size_t next = 0;
	bool closed = false;
	bool freed = false;
};

class MemFs {
public:
	static const vnode_ops* Ops();

	// The mounted volume of that name space, or null.
	static MemFs* Find(nspace_id nsid);

	// One line per call the kernel made: "<nsid> <operation> <argument>".
	static std::vector<std::string>& Events();

	// The next mount fails with this status (once).
	static status_t sFailNextMount;

	nspace_id Nsid() const { return fNsid; }

	// Builds the tree directly, without the kernel.  Answers the new id.
	vnode_id AddNode(vnode_id parent, const std::string& name, uint32_t mode,
		const std::string& link = std::string());
	// The id of the child `name` of directory `parent`, or invalid_vnid.
	vnode_id Child(vnode_id parent, const std::string& name);
	bool HasNode(vnode_id id);
	size_t NodeCount();

	// Observations, in call order.
	std::vector<vnode_id> readVnodes;
	std::vector<vnode_id> writtenVnodes;
	std::vector<vnode_id> removedVnodes;
	std::vector<std::string> unlinked;
	int createCalls = 0;
	int openCalls = 0;
	int closeCalls = 0;
	int freeCookieCalls = 0;
	int readCalls = 0;
	int syncCalls = 0;

	// Faults: read_vnode of this id fails with failReadStatus; rstat fails with
	// failRstat when it is not B_OK.
	vnode_id failReadVnode = invalid_vnid;
	status_t failReadStatus = B_IO_ERROR;
	status_t failRstat = B_OK;
	// Called at the start of every read_vnode, before the volume's lock, on
	// the reading thread; a test may block it there.
	std::function<void(vnode_id)> readHook;

	// Internal state, used by the operations.
	std::recursive_mutex lock;
	std::map<vnode_id, MemNode*> nodes;
	vnode_id nextId = 1;
	nspace_id fNsid = 0;

	~MemFs();

	// ---- Attributes and queries ---------------------------------------------
	// ExtendedOps() is Ops() with the attribute slots (read_attr, write_attr,
	// remove_attr) and the query slots (open_query, read_query, close_query,
	// free_querycookie) filled; Ops() leaves them empty.  Attributes are kept
	// per node; a write at position 0 replaces the value.  Reading a missing
	// one, or removing it, fails with
	// B_ENTRY_NOT_FOUND.  The query language knows one form, "name==PATTERN"
	// (PATTERN a shell glob), matching every entry of the volume by its name;
	// any other text fails to open with B_BAD_VALUE.  read_query hands out one
	// entry per call.
	static const vnode_ops* ExtendedOps();

	// The attributes of a node (a copy; empty for an unknown id).
	std::map<std::string, MemAttr> Attributes(vnode_id id);

	// Every query opened, in order; owned by the volume.
	std::vector<MemQuery*> queries;
	// Queries opened and not yet freed.
	size_t OpenQueryCount();
	// Calls that named a query cookie after it was freed (must stay 0).
	int staleQueryUses = 0;

	// Faults: the next failReadQueryCount reads of any query fail with
	// failReadQueryStatus; close_query fails with failCloseQuery when it is
	// not B_OK (the kernel frees the cookie all the same).
	int failReadQueryCount = 0;
	status_t failReadQueryStatus = B_IO_ERROR;
	status_t failCloseQuery = B_OK;
};

}  // namespace kel_test
