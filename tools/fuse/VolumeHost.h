// The kelfs add-on loaded into the host kernel with one volume mounted, as
// kelfs-fuse serves it.
//
// Numbering: FUSE inode numbers are the volume's vnode ids, but for the
// root, which FUSE always calls FUSE_ROOT_ID.  A vnode id is the block
// number of its inode, and block FUSE_ROOT_ID holds the bitmap, never an
// inode, so the two ranges cannot meet.
//
// References: every entry the daemon hands to FUSE (lookup, create, mkdir,
// symlink, link, readdirplus) carries one vnode reference, the one the file
// system's walk or create took for the kernel; FUSE's forget(n) drops n of
// them.  Each open file or directory holds one more for its lifetime, and
// the root is held from mount to unmount.  The counts are also kept here so
// that whatever FUSE never forgot (it does not, at unmount) is released
// before the volume is unmounted.
//
// Thread safety: after Start() every call may come from any thread; fLock
// guards the lookup counts and the open handles only, and is never held
// while the file system is called.
#pragma once

#include "addon/loader.h"
#include "kernel/fsproto.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

struct vnode;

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
	VolumeHost(const VolumeHost&) = delete;
	VolumeHost& operator=(const VolumeHost&) = delete;

	// Starts the host kernel, loads the add-on at `addonPath`, mounts `image`
	// (read-only when asked) and takes the root.  On failure everything is
	// taken down again and `message` explains.
	status_t Start(const char* addonPath, const char* image, bool readOnly, char* message,
		size_t messageSize);

	// Closes every handle still open, drops every reference FUSE still
	// holds, unmounts (which writes the volume back) and stops the kernel.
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
	// memory) and answers its record.
	status_t Acquire(vnode_id id, vnode** out);
	// Drops one reference.
	void Release(vnode* node);
	// Drops one reference to a vnode the caller knows to be referenced.
	void ReleaseID(vnode_id id);

	// Counts one reference handed to FUSE with an entry (the reference itself
	// is the file system's).
	void AddLookup(vnode_id id);
	// FUSE forgets `count` lookups; drops as many references.
	void Forget(vnode_id id, uint64_t count);

	void AddHandle(OpenHandle* handle);
	// Forgets the handle (the caller closes and deletes it).
	void RemoveHandle(OpenHandle* handle);

private:
	void ReleaseLookups();
	void CloseHandles();

	kel_addon fAddon{};
	bool fKernelStarted = false;
	bool fMounted = false;
	bool fReadOnly = false;
	nspace_id fNsid = -1;
	void* fCookie = nullptr;
	const vnode_ops* fOps = nullptr;
	vnode* fRoot = nullptr;
	vnode_id fRootID = invalid_vnid;

	std::mutex fLock;
	std::unordered_map<vnode_id, uint64_t> fLookups;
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
		return fHost->Acquire(id, &fNode);
	}
	void Unset()
	{
		if (fNode != nullptr)
			fHost->Release(fNode);
		fNode = nullptr;
	}
	// The file system's node (its Inode).
	void* Node() const;
	vnode* Get() const { return fNode; }
	// Gives the reference to the caller.
	vnode* Detach()
	{
		vnode* node = fNode;
		fNode = nullptr;
		return node;
	}

private:
	VolumeHost* fHost;
	vnode* fNode = nullptr;
};
