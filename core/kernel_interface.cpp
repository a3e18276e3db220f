// The core's volume and vnode entry points and its operations table.
//
// Every entry point checks its arguments before it touches the volume; the
// kernel layer may call several of them at once on one volume.  Changes are
// refused on a read-only volume with B_READ_ONLY_DEVICE, so a read-only mount
// writes nothing to its device.
#include "core/kernel_interface.h"

#include "core/Debug.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/Utility.h"
#include "core/Volume.h"
#include "core/kel_control.h"
#include "core/port.h"
#include "platform/thread.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// The first allocation group IOCTL_TEST_FILL allocates from.
constexpr int32_t kTestFillGroup = 8;

// "kel: <function>() " followed by the entry point's own detail text.
// The volume name as stored: at most 31 characters, whether or not the
// super block of the device terminates it.
size_t volume_name_length(const Volume* volume)
{
	return strnlen(volume->Name(), KEL_SUPER_BLOCK_NAME_LENGTH - 1);
}

// A control answer of `size` bytes needs a buffer of at least that size.
bool has_room(const void* buffer, size_t length, size_t size)
{
	return buffer != nullptr && length >= size;
}

status_t ioctl_test_fill(Volume* volume)
{
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	uint8_t* zero = static_cast<uint8_t*>(calloc(1, volume->BlockSize()));
	if (zero == nullptr)
		return B_NO_MEMORY;

	// The transaction is abandoned on purpose: the journal treats it as
	// failed.
	Transaction transaction(volume, off_t(0));
	if (!transaction.IsStarted()) {
		free(zero);
		return B_ERROR;
	}

	block_run run;
	bool writing = true;
	while (writing && volume->Allocator().AllocateBlocks(&transaction, kTestFillGroup, 0, 64, 1,
			run) == B_OK) {
		kel_print("kel: write block_run(%ld, %d, %d)\n", long(run.allocation_group),
			int(run.start), int(run.length));
		for (uint16_t i = 0; i < run.length; i++) {
			if (transaction.WriteBlocks(volume->ToBlock(run) + i, zero, 1) != B_OK) {
				writing = false;
				break;
			}
		}
	}
	free(zero);
	return B_OK;
}

}  // namespace

// #pragma mark - volume

static status_t kel_mount(nspace_id nsid, const char* device, uint32_t flags, void* /*parms*/,
	size_t /*len*/, void** data, vnode_id* rootID)
{
	if (device == nullptr || data == nullptr || rootID == nullptr)
		return B_BAD_VALUE;

	Volume* volume = new(std::nothrow) Volume(nsid);
	if (volume == nullptr)
		return B_NO_MEMORY;

	status_t status = volume->Mount(device, flags);
	if (status != B_OK) {
		delete volume;
		return report_error("kel_mount", 248, status);
	}

	*data = volume;
	*rootID = volume->ToVnode(volume->Root());
	kel_print("kel: mounted \"%.*s\" (root node at %" PRId64 ", device = %s)\n",
		int(volume_name_length(volume)), volume->Name(), int64_t(*rootID), device);
	return B_OK;
}

static status_t kel_unmount(void* ns)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr)
		return B_BAD_VALUE;

	status_t status = volume->Unmount();
	delete volume;
	if (status < B_OK)
		return report_error("kel_unmount", 261, status);
	return status;
}

static status_t kel_read_fs_stat(void* ns, fs_info* info)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || info == nullptr)
		return B_BAD_VALUE;

	info->flags = KEL_FS_IS_PERSISTENT | KEL_FS_HAS_MIME | KEL_FS_HAS_ATTRIBUTES
		| KEL_FS_HAS_QUERIES;
	if (volume->IsReadOnly())
		info->flags |= KEL_FS_IS_READ_ONLY;

	info->block_size = volume->BlockSize();
	info->io_size = kKelIOSize;
	info->total_blocks = volume->NumBlocks();
	info->free_blocks = volume->FreeBlocks();
	// Every node takes one block of its own: a free block is room for one.
	info->total_nodes = volume->NumBlocks();
	info->free_nodes = volume->FreeBlocks();

	size_t length = volume_name_length(volume);
	memcpy(info->volume_name, volume->Name(), length);
	info->volume_name[length] = '\0';
	strlcpy(info->fsh_name, kel_fs_name(), sizeof(info->fsh_name));
	return B_OK;
}

static status_t kel_write_fs_stat(void* ns, fs_info* info, long mask)
{
	trace_entry_point("kel_write_fs_stat", "mask = %ld\n", mask);

	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || info == nullptr)
		return B_BAD_VALUE;
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;
	if ((mask & KEL_WFSSTAT_NAME) == 0)
		return B_BAD_VALUE;

	Locker locker(volume->Lock());
	if (locker.Status() != B_OK)
		return locker.Status();

	// At most 31 characters, the rest of the field cleared; the caller's
	// name need not be terminated within its buffer.
	char* name = volume->SuperBlock().name;
	size_t length = strnlen(info->volume_name, KEL_SUPER_BLOCK_NAME_LENGTH - 1);
	memset(name, 0, KEL_SUPER_BLOCK_NAME_LENGTH);
	memcpy(name, info->volume_name, length);
	volume->NoteUnloggedWrite();
	return volume->WriteSuperBlock();
}

static status_t kel_initialize(const char* device, void* /*parms*/, size_t len)
{
	trace_entry_point("kel_initialize", "deviceName = %s, parameter len = %ld\n",
		device != nullptr ? device : "(null)", long(len));
	// Volumes are made by the formatter, never by the file system itself.
	return B_ERROR;
}

static status_t kel_sync(void* ns)
{
	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr)
		return B_BAD_VALUE;
	return volume->Sync();
}

// #pragma mark - vnodes

static status_t kel_read_vnode(void* ns, vnode_id id, char /*reenter*/, void** _node)
{
	trace_entry_point("kel_read_vnode", "vnode_id = %" PRId64 "\n", int64_t(id));

	Volume* volume = static_cast<Volume*>(ns);
	if (volume == nullptr || _node == nullptr)
		return B_BAD_VALUE;

	if (id < 0 || id >= volume->NumBlocks()) {
		kel_print("kel: inode at %" PRId64 " requested!\n", int64_t(id));
		return B_ERROR;
	}

	CachedBlock cached(volume, volume->VnodeToBlock(id));
	const kel_inode* node = reinterpret_cast<const kel_inode*>(cached.Block());
	if (node == nullptr)
		return B_IO_ERROR;

	// An inode under creation is not waited for: its creator publishes it
	// with new_vnode, which waits while this load holds the vnode, so the
	// creation could not complete meanwhile; and a node made here would be a
	// second one for the same id.  The caller learns that the node is not
	// there yet.  A block marked as under creation that no creator has (a
	// damaged image) would never become ready.
	bool creating = false;
	status_t status = Inode::CheckLoadable(volume, node, cached.BlockNumber(), &creating);
	if (status == B_BUSY) {
		if (!creating)
			kel_print("kel: inode is not becoming unbusy (id = %" PRId64 ")\n", int64_t(id));
		return B_BUSY;
	}
	// A removed node, found through an entry read before its removal: no
	// damage, it is simply gone.
	if (status == B_ENTRY_NOT_FOUND)
		return status;
	if (status != B_OK) {
		kel_print("kel: inode at %" PRId64 " is corrupt!\n", int64_t(id));
		return status;
	}

	Inode* inode = new(std::nothrow) Inode(&cached);
	if (inode == nullptr)
		return B_NO_MEMORY;
	status = inode->InitCheck(false);
	if (status != B_OK) {
		delete inode;
		return status;
	}
	*_node = inode;
	return B_OK;
}

static status_t kel_release_vnode(void* /*ns*/, void* node, char /*reenter*/)
{
	delete static_cast<Inode*>(node);
	return B_OK;
}

static status_t kel_remove_vnode(void* ns, void* node, char /*reenter*/)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr)
		return B_BAD_VALUE;

	if ((inode->Flags() & INODE_DONT_FREE_SPACE) != 0) {
		delete inode;
		return B_OK;
	}
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	// Inside a running transaction of this thread (a removal that drops the
	// last reference) the journal is already held: join it.
	Journal* journal = volume->GetJournal(inode->BlockNumber());
	Transaction local;
	Transaction* transaction = &local;
	if (journal != nullptr && journal->CurrentThread() == find_thread(nullptr)
		&& journal->CurrentTransaction() != nullptr)
		transaction = journal->CurrentTransaction();
	else if (local.Start(volume, inode->BlockNumber()) != B_OK)
		return B_ERROR;

	status_t status = inode->Free(transaction);
	if (status != B_OK)
		return status;

	if (transaction == &local)
		status = local.Done();
	delete inode;
	return status;
}

static status_t kel_wake_vnode(void* /*ns*/, void* /*node*/)
{
	return B_OK;
}

static status_t kel_suspend_vnode(void* /*ns*/, void* /*node*/)
{
	return B_OK;
}

// A device node's number; 0 for other nodes and for a device whose number
// cannot be read.
static uint64_t device_number(Inode* inode)
{
	const int32_t type = inode->Mode() & S_IFMT_MASK;
	if (!inode->IsSpecial() || (type != S_CHAR_DEVICE && type != S_BLOCK_DEVICE))
		return 0;
	uint8_t value[sizeof(uint64_t)];
	size_t length = sizeof(value);
	if (inode->ReadAttribute(KEL_DEVICE_ENTRY_NAME, int32_t(KEL_UINT64_TYPE), 0, value, &length)
			!= B_OK
		|| length != sizeof(value))
		return 0;
	return kel_load<uint64_t>(value);
}

static status_t kel_read_stat(void* ns, void* node, kernel::stat* st)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || st == nullptr)
		return B_BAD_VALUE;

	// A write, truncation or close may change the stream and its times
	// meanwhile on another thread: the answer is taken as one.
	ReadLocked locked(inode->Lock());
	if (locked.IsLocked() < B_OK)
		return B_ERROR;
	const kel_inode* disk = inode->Node();
	st->st_dev = volume->ID();
	st->st_ino = inode->ID();
	st->st_mode = uint32_t(disk->mode);
	// One name per node; none once it is removed (and still open).
	st->st_nlink = (inode->Flags() & INODE_DELETED) != 0 ? 0 : 1;
	st->st_uid = uint32_t(disk->uid);
	st->st_gid = uint32_t(disk->gid);
	st->st_size = inode->Size();
	st->st_blksize = kKelIOSize;
	st->st_atime = int64_t(time(nullptr));
	st->st_mtime = kel_time_seconds(disk->last_modified_time);
	st->st_ctime = kel_time_seconds(inode->ChangeTime());
	st->st_crtime = kel_time_seconds(disk->create_time);
	st->st_rdev = device_number(inode);
	// What the node has allocated, its attributes included (du counts them
	// as the space the node frees when it goes).
	st->st_blocks = (inode->AllocatedBlocks() + inode->AttributeBlocks())
		* (off_t(volume->BlockSize()) / 512);
	return B_OK;
}

static status_t kel_access(void* ns, void* node, int mode)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr)
		return B_BAD_VALUE;

	status_t status = inode->CheckPermissions(mode);
	if (status != B_OK)
		return report_error("kel_access", 1405, status);
	return B_OK;
}

// #pragma mark - control

// From here on the file's data goes straight to and from the device, and so
// does its map: both must be there, not only in the cache.  What the log
// holds goes home first (outside the inode's lock, which comes before the
// journal), then the file's cached data is written and dropped, so that no
// stale copy is read, nor written over what the uncached path writes.  The
// second sync catches a growth that slipped in before the flag was set.
static status_t start_uncached_access(Volume* volume, Inode* inode)
{
	status_t status = volume->Sync();
	if (status == B_OK) {
		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK)
			status = B_ERROR;
		else if ((status = inode->ForgetCachedData()) == B_OK)
			inode->SetFlags(INODE_NO_CACHE);
	}
	if (status == B_OK)
		status = volume->Sync();
	if (status != B_OK) {
		inode->ClearFlags(INODE_NO_CACHE);
		// Best effort: the buffers stay with the pool for its next use; the error above is the
		// answer.
		ignore_status(volume->Pool().ReleaseBuffers());
	}
	return status;
}

static status_t kel_ioctl(void* ns, void* node, void* /*cookie*/, int command, void* buffer,
	size_t length)
{
	trace_entry_point("kel_ioctl", "node = %p, cmd = %d, buf = %p, len = %ld\n", node, command, buffer,
		long(length));

	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr)
		return B_BAD_VALUE;

	switch (command) {
		case IOCTL_UNCACHED_ACCESS: {
			if (inode == nullptr)
				return B_BAD_VALUE;
			if ((inode->Flags() & INODE_NO_CACHE) != 0) {
				kel_print("kel: File %" PRId64 " is already uncached\n", int64_t(inode->ID()));
				return B_ERROR;
			}
			kel_print("kel: uncached access to inode %" PRId64 "\n", int64_t(inode->ID()));
			status_t status = volume->Pool().RequestBuffers(int32_t(volume->BlockSize()));
			if (status == B_OK)
				status = start_uncached_access(volume, inode);
			return status;
		}

		case IOCTL_GET_CREATE_TIME:
			if (inode == nullptr || !has_room(buffer, length, sizeof(int64_t)))
				return B_BAD_VALUE;
			kel_store<int64_t>(buffer, inode->Node()->create_time);
			return B_OK;

		case IOCTL_GET_MODIFIED_TIME:
			if (inode == nullptr || !has_room(buffer, length, sizeof(int64_t)))
				return B_BAD_VALUE;
			kel_store<int64_t>(buffer, inode->LastModified());
			return B_OK;

		case IOCTL_FS_VERSION:
			if (!has_room(buffer, length, sizeof(uint32_t)))
				return B_BAD_VALUE;
			kel_store<uint32_t>(buffer, kKelFsVersion);
			return B_OK;

		case IOCTL_MARK_IN_USE: {
			if (!has_room(buffer, length, sizeof(int32_t)))
				return B_BAD_VALUE;
			status_t status = volume->MarkInUse();
			if (status == B_OK)
				kel_store<int32_t>(buffer, volume->MountedUnclean() ? 1 : 0);
			return status;
		}

		case IOCTL_CHECK_START:
		case IOCTL_CHECK_STOP:
		case IOCTL_CHECK_NEXT: {
			// The record's layout is this build's; a shorter buffer is not one.
			if (!has_room(buffer, length, sizeof(check_control)))
				return B_BAD_VALUE;
			check_control* control = static_cast<check_control*>(buffer);
			BlockAllocator& allocator = volume->Allocator();
			if (command == IOCTL_CHECK_NEXT)
				return allocator.CheckNextNode(control);
			if (command == IOCTL_CHECK_START) {
				status_t status = allocator.StartChecking(control);
				if (status == B_OK && inode != nullptr)
					inode->SetFlags(INODE_CHKKEL_RUNNING);
				return status;
			}
			status_t status = allocator.StopChecking(control);
			if (status == B_OK && inode != nullptr)
				inode->ClearFlags(INODE_CHKKEL_RUNNING);
			return status;
		}

		case IOCTL_MAKE_NODE:
			if (inode == nullptr || !has_room(buffer, length, sizeof(make_node_request)))
				return B_BAD_VALUE;
			return kel_make_node(volume, inode, static_cast<make_node_request*>(buffer));

		case IOCTL_SET_ATTRIBUTE:
			if (inode == nullptr || !has_room(buffer, length, sizeof(set_attribute_request)))
				return B_BAD_VALUE;
			return kel_set_attribute(volume, inode, static_cast<set_attribute_request*>(buffer));

		case IOCTL_TEST_FILL:
			return ioctl_test_fill(volume);

		case IOCTL_DUMP_SUPER_BLOCK:
			dump_super_block(&volume->SuperBlock());
			return B_OK;

		case IOCTL_DUMP_INODE:
			if (inode == nullptr)
				return B_BAD_VALUE;
			dump_inode(inode->Node());
			return B_OK;

		case IOCTL_DUMP_BLOCK:
			if (inode == nullptr)
				return B_BAD_VALUE;
			dump_block(inode->Block(), volume->BlockSize());
			return B_OK;

		default:
			return B_BAD_VALUE;
	}
}

// #pragma mark - the table

// The slots left null belong to entry points that are not built yet
// (lookup and directories, files, indices and queries, name-space changes,
// attributes, write_stat).
static constexpr vnode_ops make_fs_entry()
{
	vnode_ops ops = {};
	ops.read_vnode = &kel_read_vnode;
	ops.write_vnode = &kel_release_vnode;
	ops.remove_vnode = &kel_remove_vnode;
	ops.access = &kel_access;
	ops.ioctl = &kel_ioctl;
	ops.rstat = &kel_read_stat;
	ops.initialize = &kel_initialize;
	ops.mount = &kel_mount;
	ops.unmount = &kel_unmount;
	ops.sync = &kel_sync;
	ops.rfsstat = &kel_read_fs_stat;
	ops.wfsstat = &kel_write_fs_stat;
	ops.wake_vnode = &kel_wake_vnode;
	ops.suspend_vnode = &kel_suspend_vnode;
	// Indices and queries (kernel_interface_index.cpp).
	ops.open_indexdir = &kel_open_indexdir;
	ops.close_indexdir = &kel_close_indexdir;
	ops.free_indexdircookie = &kel_free_indexdir_cookie;
	ops.rewind_indexdir = &kel_rewind_indexdir;
	ops.read_indexdir = &kel_read_indexdir;
	ops.create_index = &kel_create_index;
	ops.remove_index = &kel_remove_index;
	ops.rename_index = &kel_rename_index;
	ops.stat_index = &kel_stat_index;
	ops.open_query = &kel_open_query;
	ops.close_query = &kel_close_query;
	ops.free_querycookie = &kel_free_query_cookie;
	ops.read_query = &kel_read_query;
	// Attributes (kernel_interface_attr.cpp).
	ops.open_attrdir = &kel_open_attrdir;
	ops.close_attrdir = &kel_close_attrdir;
	ops.free_attrdircookie = &kel_free_attrdir_cookie;
	ops.rewind_attrdir = &kel_rewind_attrdir;
	ops.read_attrdir = &kel_read_attrdir;
	ops.write_attr = &kel_write_attr;
	ops.read_attr = &kel_read_attr;
	ops.remove_attr = &kel_remove_attr;
	ops.rename_attr = &kel_rename_attr;
	ops.stat_attr = &kel_stat_attr;
	// Lookup, directories, files and name-space changes
	// (kernel_interface_dir.cpp, kernel_interface_file.cpp,
	// kernel_interface_names.cpp).
	ops.walk = &kel_walk;
	ops.readlink = &kel_read_link;
	ops.opendir = &kel_open_dir;
	ops.readdir = &kel_read_dir;
	ops.rewinddir = &kel_rewind_dir;
	ops.closedir = &kel_close_dir;
	ops.free_dircookie = &kel_free_dir_cookie;
	ops.open = &kel_open;
	ops.read = &kel_read;
	ops.write = &kel_write;
	ops.close = &kel_close;
	ops.free_cookie = &kel_free_cookie;
	ops.setflags = &kel_setflags;
	ops.select = &kel_select;
	ops.deselect = &kel_deselect;
	ops.fsync = &kel_fsync;
	ops.wstat = &kel_write_stat;
	ops.create = &kel_create;
	ops.mkdir = &kel_mkdir;
	ops.symlink = &kel_symlink;
	ops.link = &kel_link;
	ops.unlink = &kel_unlink;
	ops.rmdir = &kel_rmdir;
	ops.rename = &kel_rename;
	return ops;
}

extern "C" {
vnode_ops fs_entry = make_fs_entry();
int32_t api_version = B_CUR_FS_API_VERSION;
}
