// The host kernel, the add-on and the mounted volume behind kelfs-fuse.
#include "tools/fuse/VolumeHost.h"

#include "core/kel_control.h"
#include "platform/status.h"

#include <cstdio>
#include <vector>

namespace {

// The name the add-on is installed under and where the volume sits in the
// host kernel's tree; nothing but this daemon sees either.
constexpr const char* kFsName = "kel";
constexpr const char* kMountPoint = "/kel";

// The vnode records of a serving kernel.  Only requests in flight and what is
// open hold records; the rest is the kernel's cache of idle nodes.
constexpr int kServingVnodes = 16384;
// The records the requests running at the same time may need beyond an open
// file's: a new open is refused with fewer than this left unused.
constexpr int kMinimumReserve = 32;
constexpr int kReserveDivisor = 32;

}  // namespace

const char* VolumeHost::MountPath()
{
	return kMountPoint;
}

status_t VolumeHost::Start(const char* addonPath, const char* image, bool readOnly,
	char* message, size_t messageSize)
{
	set_host_vnode_records(fTableSize > 0 ? fTableSize : kServingVnodes);
	status_t status = start_host_kernel();
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot start the kernel: %s", status_text(status));
		return status;
	}
	fKernelStarted = true;
	const int records = host_vnode_records();
	fReserve = records / kReserveDivisor > kMinimumReserve
		? records / kReserveDivisor : kMinimumReserve;

	fReadOnly = readOnly;
	status = mount_addon_image(addonPath, kFsName, image, kMountPoint,
		readOnly ? KEL_MOUNT_READ_ONLY : 0, &fAddon, &fCookie, message, messageSize);
	if (status != B_OK) {
		Stop(nullptr, 0);
		return status;
	}
	fMounted = true;
	fOps = fAddon.ops;

	// The root is referenced for as long as the volume is served.
	void* root = nullptr;
	status = find_addon_volume(kMountPoint, &fNsid, &fRootID);
	if (status == B_OK)
		status = get_vnode(fNsid, fRootID, &root);
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot find the root of %s: %s", image,
			status_text(status));
		Stop(nullptr, 0);
		return status;
	}
	fRootHeld = true;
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
	CloseHandles();
	ReleaseKnown();
	if (fRootHeld) {
		// Giving back a reference this host holds: it cannot be missing.
		ignore_status(put_vnode(fNsid, fRootID));
		fRootHeld = false;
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
	fOps = nullptr;
	return B_OK;
}

uint64_t VolumeHost::FuseInode(vnode_id id) const
{
	return id == fRootID ? kFuseRootId : uint64_t(id);
}

vnode_id VolumeHost::VnodeID(uint64_t inode) const
{
	return inode == kFuseRootId ? fRootID : vnode_id(inode);
}

status_t VolumeHost::Get(vnode_id id, void** node)
{
	return get_vnode(fNsid, id, node);
}

void VolumeHost::ReleaseID(vnode_id id)
{
	// Giving back a reference this host holds: it cannot be missing.
	ignore_status(put_vnode(fNsid, id));
}

void VolumeHost::Settle(vnode_id id, known_node* node)
{
	if (node->held || node->lookups == 0 || is_vnode_removed(fNsid, id) != 1)
		return;
	// The caller's reference keeps the node in memory: this only counts.
	void* data;
	if (get_vnode(fNsid, id, &data) != B_OK)
		return;
	node->held = true;
	fHeld++;
}

void VolumeHost::AddLookup(vnode_id id)
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	known_node& node = fKnown.emplace(id, known_node{0, false, false, {0, 0}}).first->second;
	node.lookups++;
	Settle(id, &node);
}

void VolumeHost::Forget(vnode_id id, uint64_t count)
{
	bool release = false;
	{
		std::lock_guard<std::mutex> locker(fLookupLock);
		auto found = fKnown.find(id);
		if (found == fKnown.end())
			return;
		known_node& node = found->second;
		node.lookups -= count < node.lookups ? count : node.lookups;
		if (node.lookups > 0)
			return;
		release = node.held;
		if (release)
			fHeld--;
		fKnown.erase(found);
	}
	// A later lookup of the same id (only an entry read before the removal
	// can give one) holds its own reference by now.
	// Giving back a reference this host holds: it cannot be missing.
	if (release)
		ignore_status(put_vnode(fNsid, id));
}

void VolumeHost::Removed(vnode_id id)
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	auto found = fKnown.find(id);
	if (found != fKnown.end())
		Settle(id, &found->second);
}

void VolumeHost::RememberContents(vnode_id id, const contents_stamp& stamp)
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	auto found = fKnown.find(id);
	if (found == fKnown.end())
		return;
	found->second.hasContents = true;
	found->second.contents = stamp;
}

bool VolumeHost::SameContents(vnode_id id, const contents_stamp& stamp)
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	auto found = fKnown.find(id);
	return found != fKnown.end() && found->second.hasContents
		&& found->second.contents == stamp;
}

uint64_t VolumeHost::KnownNodes()
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	return fKnown.size();
}

uint64_t VolumeHost::HeldNodes()
{
	std::lock_guard<std::mutex> locker(fLookupLock);
	return fHeld;
}

bool VolumeHost::TableFull() const
{
	return host_vnode_records_unused() < fReserve;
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

void VolumeHost::ReleaseKnown()
{
	std::vector<vnode_id> held;
	{
		std::lock_guard<std::mutex> locker(fLookupLock);
		for (const auto& known : fKnown) {
			if (known.second.held)
				held.push_back(known.first);
		}
		fKnown.clear();
		fHeld = 0;
	}
	// Giving back a reference this host holds: it cannot be missing.
	for (vnode_id id : held)
		ignore_status(put_vnode(fNsid, id));
}
