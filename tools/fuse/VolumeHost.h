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
// Letting go: the vnode table is fixed when the kernel starts, while the
// Linux kernel keeps entries until memory runs short, so a long create or
// copy would fill the table.  The references stay (a vnode id is an inode
// number the Linux kernel may still use, so its block must not be reused
// early); instead, for each vnode referenced for FUSE the name it was last
// handed out under is kept, oldest first, and when more vnodes than the
// high-water mark are held a thread of its own asks the kernel to drop the
// oldest names until the count is down at the low-water mark.  The kernel
// then forgets the inodes nobody uses; the others (open files, current
// directories) stay.  That thread never runs inside a request: the kernel
// may hold the directory a request works in until it is answered, and the
// drop waits for that directory.
//
// Thread safety: after Start() every call may come from any thread.  fLock
// guards the open handles, the lookup table has a lock of its own; neither is
// held while the file system or the kernel is called.
#pragma once

#include "addon/loader.h"
#include "kernel/fsproto.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

struct lookup_table;
struct vnode;

// Asks the Linux kernel to drop its entry `name` (`length` bytes) in the
// directory `parent` (a FUSE inode number); answers 0 or a negative errno.
using entry_drop_request = int (*)(void* context, uint64_t parent, const char* name,
	size_t length);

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
	~VolumeHost();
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

	// Counts one reference handed to FUSE with the entry `name` in the
	// directory `parent` (a FUSE inode number); the reference itself is the
	// file system's.
	void AddLookup(vnode_id id, uint64_t parent, const char* name);
	// FUSE forgets `count` lookups; drops as many references.
	void Forget(vnode_id id, uint64_t count);
	// The vnode `id` now goes by `name` in `parent` (a rename moved the
	// kernel's entry along).
	void Renamed(vnode_id id, uint64_t parent, const char* name);

	// Starts the thread that asks, through `request`, for entries to be
	// dropped (see the header comment); `context` must stay valid until
	// StopTrimming() answers true.
	status_t StartTrimming(entry_drop_request request, void* context, char* message,
		size_t messageSize);
	// Ends that thread.  Answers false when it is still inside a request the
	// kernel does not finish (it waits for a directory whose request will not
	// be answered any more): the thread is left behind, no longer touches
	// this object, and `context` must then stay valid until the process ends.
	bool StopTrimming();
	// At least as many vnodes as the high-water mark are held for FUSE:
	// entries that may go out without a reference (readdirplus) should.
	bool Crowded() const;
	// Where trimming starts and where it stops, in vnodes held for FUSE
	// (set by Start()).
	size_t HighWaterMark() const;
	size_t LowWaterMark() const;
	// So few vnode records are left that a new entry might not get one; the
	// first time in a row says so on standard error.
	// With `report` false nothing is said (a caller that will look again).
	bool TableFull(bool report = true);

	void AddHandle(OpenHandle* handle);
	// Forgets the handle (the caller closes and deletes it).
	void RemoveHandle(OpenHandle* handle);

private:
	void ReleaseLookups();
	void CloseHandles();

	int fTableSize = 0;

	kel_addon fAddon{};
	bool fKernelStarted = false;
	bool fMounted = false;
	bool fReadOnly = false;
	nspace_id fNsid = -1;
	void* fCookie = nullptr;
	const vnode_ops* fOps = nullptr;
	vnode* fRoot = nullptr;
	vnode_id fRootID = invalid_vnid;

	// Shared with the trimming thread, which may outlive this object.
	std::shared_ptr<lookup_table> fLookups;
	std::thread fTrimmer;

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
