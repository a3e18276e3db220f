// The host kernel, the add-on and the mounted volume behind kelfs-fuse.
#include "tools/fuse/VolumeHost.h"

#include "core/Volume.h"
#include "kernel/lock.h"
#include "kernel/nspace.h"
#include "kernel/path.h"
#include "kernel/syscalls.h"
#include "kernel/vnode.h"
#include "platform/status.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// The vnodes referenced for FUSE: how many lookups each carries and the name
// it was last handed out under, oldest first.  Shared between the host and
// its trimming thread, which may outlive the host (see StopTrimming()).
struct lookup_record {
	vnode_id id;
	uint64_t parent;
	std::string name;
};

using lookup_list = std::list<lookup_record>;

struct lookup_entry {
	uint64_t count;
	// On `asked` once the kernel was asked to drop it, else on `held`.
	bool asked;
	lookup_list::iterator place;
};

struct lookup_table {
	// Guards everything below; never held while the kernel is called.
	std::mutex lock;
	std::condition_variable wake;
	std::unordered_map<vnode_id, lookup_entry> entries;
	// Oldest first.  An entry asked for stays referenced until the kernel
	// forgets it (at once, unless it is in use): counting those as gone
	// keeps the thread from asking for more than it must while the
	// forgets are on their way.
	lookup_list held;
	lookup_list asked;
	size_t highWater = 0;
	size_t lowWater = 0;
	// Free or idle records below this: the table is full.
	int reserve = 0;
	bool reportedFull = false;

	entry_drop_request request = nullptr;
	void* context = nullptr;
	bool stop = false;
	bool trimmerDone = false;

	void MoveTo(lookup_entry* entry, bool toAsked)
	{
		lookup_list& from = entry->asked ? asked : held;
		lookup_list& to = toAsked ? asked : held;
		to.splice(to.end(), from, entry->place);
		entry->asked = toAsked;
	}
	void Erase(std::unordered_map<vnode_id, lookup_entry>::iterator found)
	{
		(found->second.asked ? asked : held).erase(found->second.place);
		entries.erase(found);
	}
};

namespace {

// The name the add-on is installed under and where the volume sits in the
// host kernel's tree; nothing but this daemon sees either.
constexpr const char* kFsName = "kel";
constexpr const char* kMountPoint = "/kel";

// The vnode layer is sized once from this.  FUSE keeps a reference for every
// inode the Linux kernel caches, so the table must be far larger than the
// test shell's 8 MiB sizing (256 vnodes): 512 MiB gives 16384 records.
constexpr int64_t kVnodeLayerMemory = int64_t(512) << 20;
// What the vnode layer gives one record of that memory.
constexpr int64_t kMemoryPerVnode = 32768;

// When the trimming thread starts and where it stops, in parts of the table.
constexpr int kHighWaterPercent = 50;
constexpr int kLowWaterPercent = 25;
// The records a request may need beyond its entry's while others run at the
// same time: the table counts as full with fewer than this left.
constexpr int kMinimumReserve = 32;
constexpr int kReserveDivisor = 32;
// How long StopTrimming() waits for a drop the kernel is still working on.
constexpr std::chrono::seconds kTrimmerStopWait{2};

// The trimming thread: once more vnodes than the high-water mark are held,
// asks for the oldest names to be dropped until no more than the low-water
// mark are left that it has not asked for.  Touches nothing but `table` and,
// in the request, its context.
void trim_entries(std::shared_ptr<lookup_table> table)
{
	std::unique_lock<std::mutex> locker(table->lock);
	bool trimming = false;
	while (!table->stop) {
		if (table->entries.size() > table->highWater)
			trimming = true;
		if (table->held.size() <= table->lowWater)
			trimming = false;
		if (!trimming) {
			table->wake.wait(locker);
			continue;
		}
		lookup_entry& oldest = table->entries.at(table->held.front().id);
		table->MoveTo(&oldest, true);
		const lookup_record record = table->asked.back();
		locker.unlock();
		table->request(table->context, record.parent, record.name.data(), record.name.size());
		locker.lock();
	}
	table->trimmerDone = true;
	table->wake.notify_all();
}

}  // namespace

VolumeHost::~VolumeHost()
{
	StopTrimming();
}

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
	fLookups.reset(new (std::nothrow) lookup_table);
	if (!fLookups) {
		snprintf(message, messageSize, "cannot start the kernel: %s",
			status_text(B_NO_MEMORY));
		return B_NO_MEMORY;
	}
	memsize = fTableSize > 0 ? fTableSize * kMemoryPerVnode : kVnodeLayerMemory;
	status_t status = start_host_kernel();
	if (status != B_OK) {
		snprintf(message, messageSize, "cannot start the kernel: %s", status_text(status));
		return status;
	}
	fKernelStarted = true;
	fLookups->highWater = size_t(int64_t(vnnum) * kHighWaterPercent / 100);
	fLookups->lowWater = size_t(int64_t(vnnum) * kLowWaterPercent / 100);
	fLookups->reserve = vnnum / kReserveDivisor > kMinimumReserve
		? vnnum / kReserveDivisor : kMinimumReserve;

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

void VolumeHost::AddLookup(vnode_id id, uint64_t parent, const char* name)
{
	lookup_table& table = *fLookups;
	std::lock_guard<std::mutex> locker(table.lock);
	auto found = table.entries.find(id);
	if (found == table.entries.end()) {
		table.held.push_back(lookup_record{id, parent, name});
		table.entries.emplace(id, lookup_entry{1, false, std::prev(table.held.end())});
	} else {
		// Handed out again: the kernel has it under this name now, and it
		// is the youngest.
		lookup_entry& entry = found->second;
		entry.count++;
		entry.place->parent = parent;
		entry.place->name = name;
		table.MoveTo(&entry, false);
	}
	if (table.entries.size() > table.highWater)
		table.wake.notify_all();
}

void VolumeHost::Forget(vnode_id id, uint64_t count)
{
	{
		lookup_table& table = *fLookups;
		std::lock_guard<std::mutex> locker(table.lock);
		auto found = table.entries.find(id);
		if (found == table.entries.end())
			return;
		// Never more than was handed out: a confused kernel must not take
		// references that belong to open files.
		if (count > found->second.count)
			count = found->second.count;
		found->second.count -= count;
		if (found->second.count == 0)
			table.Erase(found);
	}
	for (uint64_t i = 0; i < count; i++)
		ReleaseID(id);
}

void VolumeHost::Renamed(vnode_id id, uint64_t parent, const char* name)
{
	lookup_table& table = *fLookups;
	std::lock_guard<std::mutex> locker(table.lock);
	auto found = table.entries.find(id);
	if (found == table.entries.end())
		return;
	lookup_entry& entry = found->second;
	entry.place->parent = parent;
	entry.place->name = name;
	// Asked for under its old name, which the kernel no longer has.
	if (entry.asked)
		table.MoveTo(&entry, false);
}

status_t VolumeHost::StartTrimming(entry_drop_request request, void* context, char* message,
	size_t messageSize)
{
	if (!fLookups || fTrimmer.joinable()) {
		snprintf(message, messageSize, "cannot trim entries: %s", status_text(B_NO_INIT));
		return B_NO_INIT;
	}
	{
		std::lock_guard<std::mutex> locker(fLookups->lock);
		fLookups->request = request;
		fLookups->context = context;
		fLookups->stop = false;
		fLookups->trimmerDone = false;
	}
	fTrimmer = std::thread(trim_entries, fLookups);
	return B_OK;
}

bool VolumeHost::StopTrimming()
{
	if (!fTrimmer.joinable())
		return true;
	bool ended;
	{
		std::unique_lock<std::mutex> locker(fLookups->lock);
		fLookups->stop = true;
		fLookups->wake.notify_all();
		ended = fLookups->wake.wait_for(locker, kTrimmerStopWait,
			[this] { return fLookups->trimmerDone; });
	}
	if (ended)
		fTrimmer.join();
	else
		fTrimmer.detach();
	return ended;
}

bool VolumeHost::Crowded() const
{
	std::lock_guard<std::mutex> locker(fLookups->lock);
	return fLookups->entries.size() >= fLookups->highWater;
}

size_t VolumeHost::HighWaterMark() const
{
	return fLookups->highWater;
}

size_t VolumeHost::LowWaterMark() const
{
	return fLookups->lowWater;
}

bool VolumeHost::TableFull(bool report)
{
	const int left = vnode_pool_count(VN_POOL_FREE) + vnode_pool_count(VN_POOL_IDLE);
	std::lock_guard<std::mutex> locker(fLookups->lock);
	if (left >= fLookups->reserve) {
		fLookups->reportedFull = false;
		return false;
	}
	if (report && !fLookups->reportedFull) {
		fprintf(stderr,
			"kelfs-fuse: the vnode table is full (%d records); new entries are refused "
			"until the kernel lets go of some\n", vnnum);
		fLookups->reportedFull = true;
	}
	return true;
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
	if (!fLookups)
		return;
	std::unordered_map<vnode_id, lookup_entry> entries;
	{
		std::lock_guard<std::mutex> locker(fLookups->lock);
		entries.swap(fLookups->entries);
		fLookups->held.clear();
		fLookups->asked.clear();
	}
	for (const auto& entry : entries) {
		for (uint64_t i = 0; i < entry.second.count; i++)
			ReleaseID(entry.first);
	}
}
