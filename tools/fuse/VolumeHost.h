// The kelfs add-on loaded into the host kernel with one volume mounted, as
// kelfs-fuse serves it.
//
// Numbering: FUSE inode numbers are the volume's vnode ids, but for the
// root, which FUSE always calls FUSE_ROOT_ID.  A vnode id is the block
// number of its inode, and block FUSE_ROOT_ID holds the bitmap, never an
// inode, so the two ranges cannot meet.
//
// Node ids without vnodes: the Linux kernel may keep an inode number for as
// long as it likes (until its FORGET), but nothing is held for it here.  A
// request loads the node it names (Get, or a VnodeRef) and lets it go when it
// is done; only requests in flight, open files and directories (each holds
// one reference for its lifetime) and the root (held from mount to unmount)
// hold vnode records.  Everything else the host kernel keeps is its cache of
// idle nodes, which it recycles.
//
// Safety: a number the kernel still knows must never come to name another
// node.  A node's id is its inode block, and only a removed node's block is
// ever given to a later create; so a node the kernel knows that is removed
// (unlink, rmdir, rename over it) is held by the host, one reference, until
// the kernel has forgotten it.  For that the host counts, per node id, the
// lookups it handed the kernel (every entry reply: lookup, create, mknod,
// mkdir, symlink, readdirplus) minus those the kernel forgot; the rule, kept
// under one lock, is:
//     a node with a count above 0 that is marked removed is held once.
// AddLookup() applies it when a count rises (the entry may have been read
// just before a removal), Removed() after a removal, Forget() releases the
// hold with the count's end.  AddLookup() and Removed() are called while the
// caller still holds a reference of its own, so the node cannot go in between.  Counting (and not
// just "the first forget after the removal") matters: the kernel may evict an
// inode and take the same number from a newer reply at once, and the old
// inode's forget can then arrive after the removal of the new one.  The counts
// cost a few dozen bytes per inode the Linux kernel holds; what the kernel
// holds for each is far more.  Whatever is still counted at unmount is
// released before the volume is unmounted.
//
// A request for a removed number the kernel no longer knows (it forgot and
// asks again, which it must not do) most likely finds the removed inode and
// answers ESTALE; a known number always finds its own node, open or removed.
//
// Removal under races: the remover looks the name up before the removal and
// calls Removed() for what it found.  The Linux kernel locks the directory
// for every call that changes its names, so the name cannot move meanwhile.
//
// Thread safety: after Start() every call may come from any thread.  fLock
// guards the open handles, the lookup table has a lock of its own; neither is
// held while the file system is called (a hold is taken under the table's
// lock, on a node the caller references, so it never loads anything).
#pragma once

#include "addon/loader.h"
#include "kernel/fsproto.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

// The FUSE number of the root, as <fuse_lowlevel.h> fixes it.
constexpr uint64_t kFuseRootId = 1;

// Something open through the volume that must be closed before unmount.
class OpenHandle {
public:
	virtual ~OpenHandle() = default;
	// Closes the cookie and drops the handle's vnode reference.
	virtual void Close() = 0;
};

class VolumeHost {
public:
	VolumeHost() = default;
	~VolumeHost() = default;
	VolumeHost(const VolumeHost&) = delete;
	VolumeHost& operator=(const VolumeHost&) = delete;

	// The number of vnode records the kernel gets (0, the default, sizes the
	// table for serving); takes effect at the next Start().
	void SetTableSize(int records) { fTableSize = records; }

	// Starts the host kernel, loads the add-on at `addonPath`, mounts `image`
	// (read-only when asked) and takes the root.  On failure everything is
	// taken down again and `message` explains.
	status_t Start(const char* addonPath, const char* image, bool readOnly, char* message,
		size_t messageSize);

	// Closes every handle still open, drops every node still held for the
	// Linux kernel, unmounts (which writes the volume back) and stops the
	// kernel.
	status_t Stop(char* message, size_t messageSize);

	bool ReadOnly() const { return fReadOnly; }
	// Where the volume sits in the host kernel's tree (the path system
	// calls such as sys_open_query take).
	static const char* MountPath();
	nspace_id ID() const { return fNsid; }
	void* Cookie() const { return fCookie; }
	const vnode_ops& Ops() const { return *fOps; }
	vnode_id RootID() const { return fRootID; }

	uint64_t FuseInode(vnode_id id) const;
	vnode_id VnodeID(uint64_t inode) const;

	// Takes one reference to the vnode `id` (loading it when it is not in
	// memory) and answers the file system's node.
	status_t Get(vnode_id id, void** node);
	// Drops one reference the caller holds (a Get's, a walk's, a create's).
	void ReleaseID(vnode_id id);

	// One entry for the node `id` goes to the Linux kernel; the caller holds
	// a reference to it until this answers.
	void AddLookup(vnode_id id);
	// The kernel forgets `count` lookups of `id`; ids it was never handed
	// are left alone, and never more than were handed out are taken.
	void Forget(vnode_id id, uint64_t count);
	// `id` may just have been removed (the caller still holds a reference
	// taken before the removal): held while the kernel knows it.
	void Removed(vnode_id id);

	// What the Linux kernel's page cache of a file reflects: its size and
	// modification time as the daemon last answered them.  Remembered while
	// the kernel knows the node (forgotten with it, and with it its pages);
	// an open whose file no longer matches drops the kernel's pages.
	struct contents_stamp {
		int64_t size;
		int64_t modified;
		bool operator==(const contents_stamp& other) const
		{
			return size == other.size && modified == other.modified;
		}
	};
	void RememberContents(vnode_id id, const contents_stamp& stamp);
	// Whether the kernel's pages of `id` are known to match `stamp`.
	bool SameContents(vnode_id id, const contents_stamp& stamp);

	// The nodes the Linux kernel knows, and of those the removed ones held
	// for it (for tests and diagnostics).
	uint64_t KnownNodes();
	uint64_t HeldNodes();

	// So few vnode records are unused that a new open file or directory
	// might leave requests none: it is refused (ENFILE) instead.
	bool TableFull() const;

	void AddHandle(OpenHandle* handle);
	// Forgets the handle (the caller closes and deletes it).
	void RemoveHandle(OpenHandle* handle);

private:
	struct known_node {
		uint64_t lookups;
		bool held;
		bool hasContents = false;
		contents_stamp contents{0, 0};
	};

	// Applies the rule of the header comment to `node` (fLookupLock held).
	void Settle(vnode_id id, known_node* node);
	void ReleaseKnown();
	void CloseHandles();

	int fTableSize = 0;
	int fReserve = 0;

	kel_addon fAddon{};
	bool fKernelStarted = false;
	bool fMounted = false;
	bool fReadOnly = false;
	nspace_id fNsid = -1;
	void* fCookie = nullptr;
	const vnode_ops* fOps = nullptr;
	bool fRootHeld = false;
	vnode_id fRootID = invalid_vnid;

	std::mutex fLookupLock;
	std::unordered_map<vnode_id, known_node> fKnown;
	uint64_t fHeld = 0;

	std::mutex fLock;
	std::unordered_set<OpenHandle*> fHandles;
};

// A scoped vnode reference.
class VnodeRef {
public:
	VnodeRef(VolumeHost* host) : fHost(host) {}
	~VnodeRef() { Unset(); }
	VnodeRef(const VnodeRef&) = delete;
	VnodeRef& operator=(const VnodeRef&) = delete;

	status_t SetTo(vnode_id id)
	{
		Unset();
		status_t status = fHost->Get(id, &fNode);
		if (status == B_OK)
			fID = id;
		return status;
	}
	void Unset()
	{
		if (fID != invalid_vnid)
			fHost->ReleaseID(fID);
		fID = invalid_vnid;
		fNode = nullptr;
	}
	// The file system's node (its Inode).
	void* Node() const { return fNode; }
	vnode_id ID() const { return fID; }
	// Gives the reference to the caller.
	vnode_id Detach()
	{
		vnode_id id = fID;
		fID = invalid_vnid;
		fNode = nullptr;
		return id;
	}

private:
	VolumeHost* fHost;
	vnode_id fID = invalid_vnid;
	void* fNode = nullptr;
};
