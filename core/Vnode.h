// A scoped reference to a vnode of this volume, taken from the kernel layer.
//
// Get() asks the kernel layer for the node (get_vnode), which loads it through
// the file system's read_vnode if it is not in memory; the reference is put
// back (put_vnode) by Put() or the destructor, exactly once, unless Keep() has
// passed it on to the caller.  The handle is armed from construction (so it
// also puts a reference its user took by other means); a failed Get() disarms
// it, since there is then no reference to put.
//
// The volume must outlive the handle.  No locking of its own.
#pragma once

#include "core/Volume.h"
#include "kernel/fsproto.h"
#include "platform/status.h"
#include "platform/types.h"

class Inode;

class Vnode {
public:
	Vnode(Volume* volume, vnode_id id)
		:
		fVolume(volume),
		fID(id)
	{
	}

	Vnode(Volume* volume, block_run run)
		:
		fVolume(volume),
		fID(volume->ToVnode(run))
	{
	}

	~Vnode() { Put(); }

	Vnode(const Vnode&) = delete;
	Vnode& operator=(const Vnode&) = delete;

	// get_vnode's status.  On failure the handle disarms itself: there is no
	// reference to put.
	KEL_MUST_CHECK status_t Get(Inode** inode)
	{
		status_t status = get_vnode(fVolume->ID(), fID, reinterpret_cast<void**>(inode));
		if (status != B_OK)
			fVolume = nullptr;
		return status;
	}

	void Put()
	{
		if (fVolume != nullptr) {
			// Giving back the reference this holder took: it cannot be missing.
			ignore_status(put_vnode(fVolume->ID(), fID));
			fVolume = nullptr;
		}
	}

	// The caller keeps the reference.
	void Keep() { fVolume = nullptr; }

	vnode_id ID() const { return fID; }

private:
	Volume* fVolume;
	vnode_id fID;
};
