// The host kernel, the add-on and the mounted volume behind kelfs-fuse.
#include "tools/fuse/VolumeHost.h"

#include "core/Volume.h"
#include "kernel/lock.h"
#include "kernel/nspace.h"
#include "kernel/path.h"
#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/status.h"

#include <cstdio>
#include <vector>

namespace {

// The name the add-on is installed under and where the volume sits in the
// host kernel's tree; nothing but this daemon sees either.
constexpr const char* kFsName = "kel";
constexpr const char* kMountPoint = "/kel";

// The vnode layer is sized once from this.  FUSE keeps a reference for every
// inode the Linux kernel caches, so the table must be far larger than the
// test shell's 8 MiB sizing (256 vnodes): 512 MiB gives 16384 records.
constexpr int64_t kVnodeLayerMemory = int64_t(512) << 20;

}  // namespace

const char* VolumeHost::MountPath()
{
	return kMountPoint;
}

void* VnodeRef::Node() const
{
	return fNode != nullptr ? fNode->data : nullptr;
}

status_t VolumeHost::Start(const char* addonPath, const char* image, bool readOnly,
	char* message, size_t messageSize)
{
	memsize = kVnodeLayerMemory;
	status_t status = start_host_kernel();
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot start the kernel: %s", status_text(status));
		return status;
	}
	fKernelStarted = true;

	fReadOnly = readOnly;
	status = mount_addon_image(addonPath, kFsName, image, kMountPoint,
		readOnly ? KEL_MOUNT_READ_ONLY : 0, &fAddon, &fCookie, message, messageSize);
	if (status != B_OK) {
		Stop(nullptr, 0);
		return status;
	}
	fMounted = true;

	// Resolving the mount point crosses into the volume and yields its root,
	// referenced for as long as the volume is served.
	status = get_file_fd(true, -1, kMountPoint, true, &fRoot);
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot find the root of %s: %s", image,
			status_text(status));
		Stop(nullptr, 0);
		return status;
	}
	fNsid = fRoot->ns->nsid;
	fRootID = fRoot->vnid;
	fOps = &fRoot->ns->fs->ops;
	if (fRootID == vnode_id(kFuseRootId)) {
		snprintf(message, messageSize, "the root of %s has the vnode id %d", image,
			int(kFuseRootId));
		Stop(nullptr, 0);
		return B_BAD_VALUE;
	}
	return B_OK;
}

status_t VolumeHost::Stop(char* message, size_t messageSize)
{
	status_t result = B_OK;
	CloseHandles();
	ReleaseLookups();
	if (fRoot != nullptr) {
		dec_vnode(fRoot, false);
		fRoot = nullptr;
	}
	if (fMounted) {
		status_t status = unmount_addon_volume(kMountPoint);
		if (status != B_OK) {
			if (message != nullptr)
				snprintf(message, messageSize, "cannot unmount the volume: %s",
					status_text(status));
			return status;
		}
		fMounted = false;
	}
	if (fKernelStarted) {
		status_t status = stop_host_kernel();
		if (status != B_OK) {
			if (message != nullptr)
				snprintf(message, messageSize, "cannot stop the kernel: %s",
					status_text(status));
			return status;
		}
		fKernelStarted = false;
	}
	// Only now is no slot of the add-on's table reachable any more.
	unload_addon(&fAddon);
	return result;
}

uint64_t VolumeHost::FuseInode(vnode_id id) const
{
	return id == fRootID ? kFuseRootId : uint64_t(id);
}

vnode_id VolumeHost::VnodeID(uint64_t inode) const
{
	return inode == kFuseRootId ? fRootID : vnode_id(inode);
}

status_t VolumeHost::Acquire(vnode_id id, vnode** out)
{
	return load_vnode(fNsid, id, false, out);
}

void VolumeHost::Release(vnode* node)
{
	dec_vnode(node, false);
}

void VolumeHost::ReleaseID(vnode_id id)
{
	LOCK(vnlock);
	vnode* node = lookup_vnode(fNsid, id);
	UNLOCK(vnlock);
	if (node != nullptr)
		dec_vnode(node, false);
}

void VolumeHost::AddLookup(vnode_id id)
{
	std::lock_guard<std::mutex> locker(fLock);
	fLookups[id]++;
}

void VolumeHost::Forget(vnode_id id, uint64_t count)
{
	{
		std::lock_guard<std::mutex> locker(fLock);
		auto found = fLookups.find(id);
		if (found == fLookups.end())
			return;
		// Never more than was handed out: a confused kernel must not take
		// references that belong to open files.
		if (count > found->second)
			count = found->second;
		found->second -= count;
		if (found->second == 0)
			fLookups.erase(found);
	}
	for (uint64_t i = 0; i < count; i++)
		ReleaseID(id);
}

void VolumeHost::AddHandle(OpenHandle* handle)
{
	std::lock_guard<std::mutex> locker(fLock);
	fHandles.insert(handle);
}

void VolumeHost::RemoveHandle(OpenHandle* handle)
{
	std::lock_guard<std::mutex> locker(fLock);
	fHandles.erase(handle);
}

void VolumeHost::CloseHandles()
{
	std::vector<OpenHandle*> handles;
	{
		std::lock_guard<std::mutex> locker(fLock);
		handles.assign(fHandles.begin(), fHandles.end());
		fHandles.clear();
	}
	for (OpenHandle* handle : handles) {
		handle->Close();
		delete handle;
	}
}

void VolumeHost::ReleaseLookups()
{
	std::unordered_map<vnode_id, uint64_t> lookups;
	{
		std::lock_guard<std::mutex> locker(fLock);
		lookups.swap(fLookups);
	}
	for (const auto& entry : lookups) {
		for (uint64_t i = 0; i < entry.second; i++)
			ReleaseID(entry.first);
	}
}
