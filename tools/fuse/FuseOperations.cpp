// The FUSE low-level operations over the volume's operations table.
#include "tools/fuse/FuseOperations.h"

#include "core/kel_control.h"
#include "kernel/fsproto.h"
#include "kernel/syscalls.h"
#include "platform/status.h"
#include "tools/fuse/VolumeHost.h"
#include "tools/fuse/errno_map.h"
#include "tools/fuse/xattr_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// How the Linux kernel caches (kelfs_fuse_configure()); set before the
// session starts, only read afterwards.
kelfs_cache_settings sSettings;

// Timestamps: the volume keeps whole seconds, and the kernel, which makes a
// file's times itself under the writeback cache, must not show finer ones
// that a later look at the volume takes back.
constexpr unsigned kTimeGranularity = 1000000000;
// What a request for a node id the volume no longer has answers: the id is
// stale, not a missing name.  (A positive status is an errno to the table.)
constexpr status_t kStaleNode = status_t(ESTALE);

// Room for one directory record with the longest name.
constexpr size_t kDirentBufferSize = dirent_size(B_FILE_NAME_LENGTH);

// A rename that must not replace looks the target up and renames as one
// step: it holds this exclusively, every other call that makes a name holds
// it shared.
std::shared_mutex sNameLock;

// Writes and stat changes of one node one at a time.  The writeback cache
// sends several writes of one file at once, and the kernel's own stat
// changes among them, which the Linux kernel never does without it; the
// volume takes the node's lock for each, but a write that fails (a full
// volume) undoes its transaction after letting the node go, and the next
// change of the node must not run into the undo.  (Reads and stats may still
// meet it, as they could before.)  Nodes share the locks by their ids.
constexpr size_t kWriteLocks = 64;
std::mutex sWriteLocks[kWriteLocks];

std::mutex& write_lock_of(vnode_id id)
{
	return sWriteLocks[uint64_t(id) % kWriteLocks];
}

VolumeHost* host_of(fuse_req_t req)
{
	return static_cast<VolumeHost*>(fuse_req_userdata(req));
}

int reply_status(fuse_req_t req, status_t status)
{
	return fuse_reply_err(req, errno_from_status(status));
}

bool name_too_long(const char* name)
{
	return strlen(name) >= B_FILE_NAME_LENGTH;
}

// Linux's open flags in the system's open modes.
int open_mode_from_flags(int flags)
{
	int mode;
	switch (flags & O_ACCMODE) {
		case O_WRONLY:
			mode = OPEN_WRITE_ONLY;
			break;
		case O_RDWR:
			mode = OPEN_READ_WRITE;
			break;
		default:
			mode = OPEN_READ_ONLY;
			break;
	}
	if ((flags & O_TRUNC) != 0)
		mode |= OPEN_TRUNCATE;
	if ((flags & O_APPEND) != 0)
		mode |= OPEN_APPEND;
	if ((flags & O_EXCL) != 0)
		mode |= OPEN_EXCLUSIVE;
	return mode;
}

void fill_host_stat(const kernel::stat& st, struct ::stat* out)
{
	memset(out, 0, sizeof(*out));
	out->st_ino = ino_t(st.st_ino);
	out->st_mode = mode_t(st.st_mode);
	out->st_nlink = nlink_t(st.st_nlink);
	out->st_uid = uid_t(st.st_uid);
	out->st_gid = gid_t(st.st_gid);
	out->st_size = st.st_size;
	out->st_blksize = blksize_t(st.st_blksize);
	// What the node takes on the volume, never a figure made from its size.
	out->st_blocks = blkcnt_t(st.st_blocks);
	out->st_rdev = makedev(unsigned(st.st_rdev >> 32), unsigned(st.st_rdev & 0xFFFFFFFFu));
	out->st_atim.tv_sec = time_t(st.st_atime);
	out->st_mtim.tv_sec = time_t(st.st_mtime);
	out->st_ctim.tv_sec = time_t(st.st_ctime);
}

status_t stat_node(VolumeHost* host, void* node, struct ::stat* out)
{
	if (host->Ops().rstat == nullptr)
		return B_NOT_ALLOWED;
	kernel::stat st{};
	status_t status = host->Ops().rstat(host->Cookie(), node, &st);
	if (status != B_OK)
		return status;
	fill_host_stat(st, out);
	if (S_ISLNK(out->st_mode) && out->st_size == 0 && host->Ops().readlink != nullptr) {
		// A short link keeps its text in the node and reports no size;
		// programs read a link's length from its size, as on other file
		// systems here.
		char buffer[B_PATH_NAME_LENGTH];
		size_t size = sizeof(buffer);
		if (host->Ops().readlink(host->Cookie(), node, buffer, &size) == B_OK)
			out->st_size = off_t(size);
	}
	return B_OK;
}

// #pragma mark - the kernel's page cache
//
// keep_cache: the kernel keeps a file's pages across opens when the file is
// as the daemon last answered it (every change the kernel makes comes
// through here and is remembered); a file that differs at open has changed
// behind the kernel's back, and the open drops its pages.

VolumeHost::contents_stamp contents_of(const struct ::stat& st)
{
	return VolumeHost::contents_stamp{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec)};
}

// Remembers what the node `id` holds now, after a change the kernel made.
void remember_contents(VolumeHost* host, vnode_id id, void* node)
{
	struct ::stat st;
	if (stat_node(host, node, &st) == B_OK && S_ISREG(st.st_mode))
		host->RememberContents(id, contents_of(st));
}

// Whether the kernel may keep the pages it has of the node `id`; what the
// node holds now is remembered for the next open.
bool may_keep_pages(VolumeHost* host, vnode_id id, void* node)
{
	struct ::stat st;
	if (stat_node(host, node, &st) != B_OK)
		return false;
	const VolumeHost::contents_stamp now = contents_of(st);
	const bool same = host->SameContents(id, now);
	host->RememberContents(id, now);
	return same;
}

// Linux's open flags for the volume.  The writeback cache places every
// write itself, appends included: the volume must write where it is told.
int volume_open_mode(int flags)
{
	int mode = open_mode_from_flags(flags);
	if (sSettings.writeback)
		mode &= ~OPEN_APPEND;
	return mode;
}

// Loads the node FUSE names `ino` for a request.
status_t load_node(VolumeHost* host, fuse_ino_t ino, VnodeRef* node)
{
	status_t status = node->SetTo(host->VnodeID(ino));
	return status == B_ENTRY_NOT_FOUND ? kStaleNode : status;
}

// The entry for the vnode `id`, which the caller holds.
status_t fill_entry(VolumeHost* host, vnode_id id, fuse_entry_param* entry)
{
	memset(entry, 0, sizeof(*entry));
	VnodeRef node(host);
	status_t status = node.SetTo(id);
	if (status != B_OK)
		return status;
	status = stat_node(host, node.Node(), &entry->attr);
	if (status != B_OK)
		return status;
	entry->ino = host->FuseInode(id);
	entry->generation = 1;
	entry->attr_timeout = sSettings.attrTimeout;
	entry->entry_timeout = sSettings.entryTimeout;
	return B_OK;
}

// Looks `name` up in the directory node and answers the referenced vnode id
// (a symbolic link is not followed).
status_t walk_entry(VolumeHost* host, void* dir, const char* name, vnode_id* id)
{
	if (host->Ops().walk == nullptr)
		return B_NOT_ALLOWED;
	if (name_too_long(name))
		return B_NAME_TOO_LONG;
	return host->Ops().walk(host->Cookie(), dir, name, nullptr, id);
}

// Replies with the entry of `id`, which the caller holds until this answers;
// the kernel's lookup is counted first, so that its forget finds it.
void reply_entry_for(fuse_req_t req, VolumeHost* host, vnode_id id)
{
	fuse_entry_param entry;
	status_t status = fill_entry(host, id, &entry);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	host->AddLookup(id);
	if (fuse_reply_entry(req, &entry) != 0)
		host->Forget(id, 1);
}

// Replies with the entry of `id`, whose reference (a walk's) ends here.
void reply_walked_entry(fuse_req_t req, VolumeHost* host, vnode_id id)
{
	reply_entry_for(req, host, id);
	host->ReleaseID(id);
}

// Looks the name just made in the directory node up and replies with its
// entry.
void reply_made_entry(fuse_req_t req, VolumeHost* host, void* dir, const char* name)
{
	vnode_id id;
	status_t status = walk_entry(host, dir, name, &id);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	reply_walked_entry(req, host, id);
}

// An open file or directory holds a vnode record for as long as it is open;
// with (nearly) none left for the requests, it is refused with ENFILE rather
// than failing inside the file system.  Answers false after replying.
bool table_has_room(fuse_req_t req, VolumeHost* host)
{
	if (!host->TableFull())
		return true;
	fuse_reply_err(req, ENFILE);
	return false;
}

// Hands a node a caller other than the daemon's user made to that caller.
void give_to_caller(fuse_req_t req, VolumeHost* host, void* dir, const char* name)
{
	const fuse_ctx* context = fuse_req_ctx(req);
	if (context == nullptr || host->Ops().wstat == nullptr)
		return;
	if (context->uid == geteuid() && context->gid == getegid())
		return;
	vnode_id id;
	if (walk_entry(host, dir, name, &id) != B_OK)
		return;
	VnodeRef node(host);
	if (node.SetTo(id) == B_OK) {
		kernel::stat st{};
		st.st_uid = context->uid;
		st.st_gid = context->gid;
		host->Ops().wstat(host->Cookie(), node.Node(), &st, WSTAT_UID | WSTAT_GID);
	}
	host->ReleaseID(id);
}

// #pragma mark - handles

// Closes and frees an open file's cookie.
void close_cookie(VolumeHost* host, void* node, void* cookie)
{
	const vnode_ops& ops = host->Ops();
	if (ops.close != nullptr)
		ops.close(host->Cookie(), node, cookie);
	if (ops.free_cookie != nullptr)
		ops.free_cookie(host->Cookie(), node, cookie);
}

// An open file: the file system's cookie and a reference to its vnode.
class FileHandle : public OpenHandle {
public:
	FileHandle(VolumeHost* host, vnode_id id, void* node, void* cookie)
		: fHost(host), fID(id), fNode(node), fCookie(cookie) {}

	vnode_id ID() const { return fID; }
	void* Node() const { return fNode; }
	void* Cookie() const { return fCookie; }

	void Close() override
	{
		close_cookie(fHost, fNode, fCookie);
		fHost->ReleaseID(fID);
	}

private:
	VolumeHost* fHost;
	vnode_id fID;
	void* fNode;
	void* fCookie;
};

// One directory record read ahead.
struct dir_entry {
	std::string name;
	vnode_id id;
};

// An open directory.  FUSE asks for entries by offset: the offset of an
// entry is its position plus one, so a listing resumes where the last reply
// ended, and an offset behind that rewinds.
class DirHandle : public OpenHandle {
public:
	DirHandle(VolumeHost* host, vnode_id id, void* node, void* cookie)
		: fHost(host), fID(id), fNode(node), fCookie(cookie) {}

	std::mutex& Lock() { return fLock; }
	void* Node() const { return fNode; }

	void Close() override
	{
		const vnode_ops& ops = fHost->Ops();
		if (ops.closedir != nullptr)
			ops.closedir(fHost->Cookie(), fNode, fCookie);
		if (ops.free_dircookie != nullptr)
			ops.free_dircookie(fHost->Cookie(), fNode, fCookie);
		fHost->ReleaseID(fID);
	}

	// Positions the listing at `offset`.  Called with Lock() held.
	status_t Seek(off_t offset)
	{
		if (offset < fPosition) {
			status_t status = fHost->Ops().rewinddir(fHost->Cookie(), fNode, fCookie);
			if (status != B_OK)
				return status;
			fPosition = 0;
			fHasPending = false;
			fEnd = false;
		}
		while (fPosition < offset) {
			bool found;
			status_t status = Peek(&found);
			if (status != B_OK)
				return status;
			if (!found)
				break;
			Next();
		}
		return B_OK;
	}

	// The entry at the current position, read from the file system when
	// needed; `found` false at the end.
	status_t Peek(bool* found)
	{
		if (!fHasPending && !fEnd) {
			status_t status = ReadOne();
			if (status != B_OK)
				return status;
		}
		*found = fHasPending;
		return B_OK;
	}

	const dir_entry& Current() const { return fPending; }
	off_t Position() const { return fPosition; }
	void Next()
	{
		fHasPending = false;
		fPosition++;
	}

private:
	status_t ReadOne()
	{
		alignas(kernel::dirent) char buffer[kDirentBufferSize];
		kernel::dirent* record = reinterpret_cast<kernel::dirent*>(buffer);
		long count = 1;
		status_t status = fHost->Ops().readdir(fHost->Cookie(), fNode, fCookie, &count,
			record, sizeof(buffer));
		if (status != B_OK)
			return status;
		if (count <= 0) {
			fEnd = true;
			return B_OK;
		}
		fPending.name.assign(record->d_name, strnlen(record->d_name,
			sizeof(buffer) - offsetof(kernel::dirent, d_name)));
		fPending.id = record->d_ino;
		fHasPending = true;
		return B_OK;
	}

	VolumeHost* fHost;
	vnode_id fID;
	void* fNode;
	void* fCookie;
	std::mutex fLock;
	off_t fPosition = 0;
	dir_entry fPending;
	bool fHasPending = false;
	bool fEnd = false;
};

// Hands the open cookie to FUSE in a new handle of type `Handle`, which takes
// over the node's reference; on any failure the cookie is closed and the
// reference dropped again.
template <typename Handle>
void reply_open_handle(fuse_req_t req, VolumeHost* host, VnodeRef* node, void* cookie,
	fuse_file_info* fi)
{
	Handle* handle = new (std::nothrow) Handle(host, node->ID(), node->Node(), cookie);
	if (handle == nullptr) {
		void* data = node->Node();
		Handle(host, node->Detach(), data, cookie).Close();
		fuse_reply_err(req, ENOMEM);
		return;
	}
	node->Detach();
	host->AddHandle(handle);
	fi->fh = reinterpret_cast<uintptr_t>(handle);
	if (fuse_reply_open(req, fi) != 0) {
		host->RemoveHandle(handle);
		handle->Close();
		delete handle;
	}
}

FileHandle* file_of(fuse_file_info* fi)
{
	return reinterpret_cast<FileHandle*>(static_cast<uintptr_t>(fi->fh));
}

DirHandle* dir_of(fuse_file_info* fi)
{
	return reinterpret_cast<DirHandle*>(static_cast<uintptr_t>(fi->fh));
}

// #pragma mark - session

void kelfs_init(void* /*userdata*/, fuse_conn_info* conn)
{
	// Truncation comes with open (the file system's open mode can do it), so
	// an O_TRUNC open is one call and not an open followed by a setattr.
	if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0)
		conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
	if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0)
		conn->want |= FUSE_CAP_READDIRPLUS;
	// With the writeback cache the kernel owns a file's size and times
	// while it holds dirty pages, handles O_APPEND itself (open drops it
	// here) and may read through a write-only descriptor to fill a page,
	// which the volume's read allows.
	if (sSettings.writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0)
		conn->want |= FUSE_CAP_WRITEBACK_CACHE;
	else
		conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
	// Set-ID bits are dropped by the kernel: before each write(2) it asks
	// for security.capability (answered here without touching the volume)
	// and sends a mode change when a bit must go.  The library's protocol
	// version cannot hand that job to the daemon, nor would the volume do
	// it at write time, so FUSE_CAP_HANDLE_KILLPRIV stays off.  Answering
	// ENOSYS to getxattr would end the question, and all extended
	// attributes of the mount with it.
	conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
	// Large requests: the library's buffers hold a megabyte of data, and the
	// kernel sizes its requests (max_pages) from max_write.
	conn->max_write = kMaxRequestBytes;
	conn->time_gran = kTimeGranularity;
}

// #pragma mark - names

void kelfs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
	VolumeHost* host = host_of(req);
	VnodeRef dir(host);
	status_t status = load_node(host, parent, &dir);
	vnode_id id = invalid_vnid;
	if (status == B_OK)
		status = walk_entry(host, dir.Node(), name, &id);
	if (status == B_ENTRY_NOT_FOUND && sSettings.negativeTimeout > 0) {
		// The kernel may remember the name as missing: only a change it
		// makes itself through this daemon can create it.
		fuse_entry_param entry;
		memset(&entry, 0, sizeof(entry));
		entry.entry_timeout = sSettings.negativeTimeout;
		fuse_reply_entry(req, &entry);
		return;
	}
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	reply_walked_entry(req, host, id);
}

void kelfs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
	VolumeHost* host = host_of(req);
	host->Forget(host->VnodeID(ino), nlookup);
	fuse_reply_none(req);
}

void kelfs_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
	VolumeHost* host = host_of(req);
	for (size_t i = 0; i < count; i++)
		host->Forget(host->VnodeID(forgets[i].ino), forgets[i].nlookup);
	fuse_reply_none(req);
}

void kelfs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/)
{
	VolumeHost* host = host_of(req);
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	struct ::stat st;
	if (status == B_OK)
		status = stat_node(host, node.Node(), &st);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	fuse_reply_attr(req, &st, sSettings.attrTimeout);
}

int64_t seconds_of(const timespec& time, bool now)
{
	if (now)
		return int64_t(::time(nullptr));
	return int64_t(time.tv_sec);
}

// Whether a change of only `mask` is the writeback cache handing the times
// of a removed file to the volume, as it does when it lets the file go:
// nothing can look at them there any more (the kernel answers for what is
// still open), so the volume is spared a transaction per removed file.
bool times_of_removed_file(VolumeHost* host, void* node, long mask)
{
	if (!sSettings.writeback || (mask & ~long(WSTAT_ATIME | WSTAT_MTIME)) != 0)
		return false;
	struct ::stat st;
	return stat_node(host, node, &st) == B_OK && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

void kelfs_setattr(fuse_req_t req, fuse_ino_t ino, struct ::stat* attr, int toSet,
	fuse_file_info* /*fi*/)
{
	VolumeHost* host = host_of(req);
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}

	kernel::stat st{};
	long mask = 0;
	if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
		st.st_mode = uint32_t(attr->st_mode);
		mask |= WSTAT_MODE;
	}
	if ((toSet & FUSE_SET_ATTR_UID) != 0) {
		st.st_uid = uint32_t(attr->st_uid);
		mask |= WSTAT_UID;
	}
	if ((toSet & FUSE_SET_ATTR_GID) != 0) {
		st.st_gid = uint32_t(attr->st_gid);
		mask |= WSTAT_GID;
	}
	if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
		st.st_size = attr->st_size;
		mask |= WSTAT_SIZE;
	}
	if ((toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) != 0) {
		st.st_atime = seconds_of(attr->st_atim, (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0);
		mask |= WSTAT_ATIME;
	}
	if ((toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
		st.st_mtime = seconds_of(attr->st_mtim, (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0);
		mask |= WSTAT_MTIME;
	}

	if (mask != 0 && times_of_removed_file(host, node.Node(), mask))
		mask = 0;
	if (mask != 0) {
		if (host->Ops().wstat == nullptr) {
			fuse_reply_err(req, EOPNOTSUPP);
			return;
		}
		{
			// With the node's writes: a truncation or the kernel's times
			// may come while the writeback cache still writes the file.
			std::lock_guard<std::mutex> serial(write_lock_of(node.ID()));
			status = host->Ops().wstat(host->Cookie(), node.Node(), &st, mask);
		}
		if (status != B_OK) {
			reply_status(req, status);
			return;
		}
	}

	struct ::stat result;
	status = stat_node(host, node.Node(), &result);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	// A truncation or a new time: the kernel asked for it and knows.
	if (S_ISREG(result.st_mode))
		host->RememberContents(node.ID(), contents_of(result));
	fuse_reply_attr(req, &result, sSettings.attrTimeout);
}

void kelfs_readlink(fuse_req_t req, fuse_ino_t ino)
{
	VolumeHost* host = host_of(req);
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	if (status == B_OK && host->Ops().readlink == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	// The format sets no limit on a link's text: the full length answered
	// by a first read sizes the buffer of a second one.
	char small[B_PATH_NAME_LENGTH + 1];
	char* text = small;
	size_t size = B_PATH_NAME_LENGTH;
	if (status == B_OK)
		status = host->Ops().readlink(host->Cookie(), node.Node(), text, &size);
	if (status == B_OK && size > B_PATH_NAME_LENGTH) {
		const size_t length = size;
		text = size < SIZE_MAX ? static_cast<char*>(malloc(size + 1)) : nullptr;
		status = text == nullptr ? B_NO_MEMORY
			: host->Ops().readlink(host->Cookie(), node.Node(), text, &size);
		if (status == B_OK && size > length)
			size = length;
	}
	if (status == B_OK) {
		text[size] = '\0';
		fuse_reply_readlink(req, text);
	} else {
		reply_status(req, status);
	}
	if (text != small)
		free(text);
}

// The checks every call that makes a name shares: answers false after
// replying.
bool may_make(fuse_req_t req, VolumeHost* host, const char* name)
{
	if (host->ReadOnly()) {
		fuse_reply_err(req, EROFS);
		return false;
	}
	if (name_too_long(name)) {
		fuse_reply_err(req, ENAMETOOLONG);
		return false;
	}
	return true;
}

void kelfs_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
	VolumeHost* host = host_of(req);
	if (!may_make(req, host, name))
		return;
	if (host->Ops().mkdir == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	VnodeRef dir(host);
	status_t status = load_node(host, parent, &dir);
	std::shared_lock<std::shared_mutex> names(sNameLock);
	if (status == B_OK)
		status = host->Ops().mkdir(host->Cookie(), dir.Node(), name, int(mode & 07777));
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	give_to_caller(req, host, dir.Node(), name);
	reply_made_entry(req, host, dir.Node(), name);
}

void kelfs_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name)
{
	VolumeHost* host = host_of(req);
	if (!may_make(req, host, name))
		return;
	if (host->Ops().symlink == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	// The format keeps a long text in the link's stream, so the one limit is
	// the host's: a text it could never follow or hand back is refused.
	if (strlen(link) >= PATH_MAX) {
		fuse_reply_err(req, ENAMETOOLONG);
		return;
	}
	VnodeRef dir(host);
	status_t status = load_node(host, parent, &dir);
	std::shared_lock<std::shared_mutex> names(sNameLock);
	if (status == B_OK)
		status = host->Ops().symlink(host->Cookie(), dir.Node(), name, link);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	give_to_caller(req, host, dir.Node(), name);
	reply_made_entry(req, host, dir.Node(), name);
}

// A node keeps its one name inside itself, so the volume has no hard links;
// EPERM is what link(2) answers for such a file system.  (The table's slot
// answers a bare B_ERROR, which would reach programs as an I/O error.)
void kelfs_link(fuse_req_t req, fuse_ino_t /*ino*/, fuse_ino_t /*newParent*/,
	const char* /*newName*/)
{
	VolumeHost* host = host_of(req);
	fuse_reply_err(req, host->ReadOnly() ? EROFS : EPERM);
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory)
{
	VolumeHost* host = host_of(req);
	if (host->ReadOnly()) {
		fuse_reply_err(req, EROFS);
		return;
	}
	op_unlink* remove = directory ? host->Ops().rmdir : host->Ops().unlink;
	if (remove == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	if (name_too_long(name)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	VnodeRef dir(host);
	status_t status = load_node(host, parent, &dir);
	std::shared_lock<std::shared_mutex> names(sNameLock);
	// The node is held across the removal, so that the host learns which
	// node went before the file system can free it.
	vnode_id id = invalid_vnid;
	if (status == B_OK && walk_entry(host, dir.Node(), name, &id) != B_OK)
		id = invalid_vnid;
	if (status == B_OK)
		status = remove(host->Cookie(), dir.Node(), name);
	if (id != invalid_vnid) {
		if (status == B_OK)
			host->Removed(id);
		host->ReleaseID(id);
	}
	reply_status(req, status);
}

void kelfs_unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
	remove_entry(req, parent, name, false);
}

void kelfs_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
	remove_entry(req, parent, name, true);
}

// The node `name` in the directory node names, referenced, or invalid_vnid
// when there is none.
status_t find_target(VolumeHost* host, void* dir, const char* name, vnode_id* id)
{
	status_t status = walk_entry(host, dir, name, id);
	if (status == B_ENTRY_NOT_FOUND) {
		*id = invalid_vnid;
		return B_OK;
	}
	return status;
}

// Renames, holding the node a rename may replace across it (see
// remove_entry()); with `noReplace` an existing target refuses.
status_t rename_entry(VolumeHost* host, void* dir, const char* name, void* newDir,
	const char* newName, bool noReplace)
{
	vnode_id target;
	status_t status = find_target(host, newDir, newName, &target);
	if (status != B_OK)
		return status;
	if (noReplace && target != invalid_vnid)
		status = B_FILE_EXISTS;
	if (status == B_OK)
		status = host->Ops().rename(host->Cookie(), dir, name, newDir, newName);
	if (target != invalid_vnid) {
		if (status == B_OK)
			host->Removed(target);
		host->ReleaseID(target);
	}
	return status;
}

void kelfs_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
	const char* newName, unsigned int flags)
{
	VolumeHost* host = host_of(req);
	// The volume can neither swap two entries nor leave whiteouts.
	if ((flags & ~unsigned(RENAME_NOREPLACE)) != 0) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	if (!may_make(req, host, newName))
		return;
	if (host->Ops().rename == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	VnodeRef dir(host);
	VnodeRef newDir(host);
	status_t status = load_node(host, parent, &dir);
	if (status == B_OK)
		status = load_node(host, newParent, &newDir);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}

	if ((flags & RENAME_NOREPLACE) != 0) {
		std::unique_lock<std::shared_mutex> names(sNameLock);
		reply_status(req, rename_entry(host, dir.Node(), name, newDir.Node(), newName, true));
		return;
	}
	std::shared_lock<std::shared_mutex> names(sNameLock);
	reply_status(req, rename_entry(host, dir.Node(), name, newDir.Node(), newName, false));
}

// #pragma mark - files

void kelfs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	int mode = volume_open_mode(fi->flags);
	if (host->ReadOnly() && ((mode & OPEN_ACCESS_MASK) != OPEN_READ_ONLY
			|| (mode & OPEN_TRUNCATE) != 0)) {
		fuse_reply_err(req, EROFS);
		return;
	}
	if (host->Ops().open == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	if (!table_has_room(req, host))
		return;
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	void* cookie = nullptr;
	if (status == B_OK)
		status = host->Ops().open(host->Cookie(), node.Node(), mode, &cookie);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	fi->keep_cache = may_keep_pages(host, node.ID(), node.Node()) ? 1 : 0;
	reply_open_handle<FileHandle>(req, host, &node, cookie, fi);
}

// The part of create and mknod that makes the file: the checks every new
// name needs, then the file system's create with `openMode` in `dir`.
// Answers false after replying; else *id holds the new node's reference
// (for FUSE's entry) and *cookie its open cookie.
bool create_file(fuse_req_t req, VolumeHost* host, fuse_ino_t parent, const char* name,
	mode_t mode, int openMode, VnodeRef* dir, vnode_id* id, void** cookie)
{
	if (!may_make(req, host, name) || !table_has_room(req, host))
		return false;
	if (!S_ISREG(mode)) {
		fuse_reply_err(req, EPERM);
		return false;
	}
	if (host->Ops().create == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return false;
	}
	status_t status = load_node(host, parent, dir);
	*id = invalid_vnid;
	*cookie = nullptr;
	{
		std::shared_lock<std::shared_mutex> names(sNameLock);
		if (status == B_OK)
			status = host->Ops().create(host->Cookie(), dir->Node(), name, openMode,
				int(mode & 07777), id, cookie);
	}
	if (status != B_OK) {
		reply_status(req, status);
		return false;
	}
	return true;
}

// Moves the reference create took for the node `id` into `node`.
status_t take_created(VolumeHost* host, vnode_id id, VnodeRef* node)
{
	status_t status = node->SetTo(id);
	host->ReleaseID(id);
	return status;
}

void kelfs_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
	fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	VnodeRef dir(host);
	vnode_id id;
	void* cookie;
	if (!create_file(req, host, parent, name, mode, volume_open_mode(fi->flags) | OPEN_CREATE,
			&dir, &id, &cookie))
		return;

	// The open file keeps the node's reference.
	VnodeRef node(host);
	status_t status = take_created(host, id, &node);
	if (status != B_OK) {
		// Not reachable while create's reference was held; the cookie has no
		// node to be closed with.
		reply_status(req, status);
		return;
	}
	FileHandle* handle = new (std::nothrow) FileHandle(host, id, node.Node(), cookie);
	if (handle == nullptr) {
		void* data = node.Node();
		FileHandle(host, node.Detach(), data, cookie).Close();
		fuse_reply_err(req, ENOMEM);
		return;
	}
	node.Detach();
	host->AddHandle(handle);
	give_to_caller(req, host, dir.Node(), name);

	fuse_entry_param entry;
	status = fill_entry(host, id, &entry);
	if (status != B_OK) {
		host->RemoveHandle(handle);
		handle->Close();
		delete handle;
		reply_status(req, status);
		return;
	}
	host->AddLookup(id);
	// A new file: the kernel has no pages of it yet.
	host->RememberContents(id, contents_of(entry.attr));
	fi->fh = reinterpret_cast<uintptr_t>(handle);
	fi->keep_cache = 1;
	if (fuse_reply_create(req, &entry, fi) != 0) {
		host->Forget(id, 1);
		host->RemoveHandle(handle);
		handle->Close();
		delete handle;
	}
}

// The type bits of a FIFO, socket or device node (the volume keeps them as
// a stat mode has them); 0 for others.
int32_t special_type(mode_t mode)
{
	switch (mode & S_IFMT) {
		case S_IFIFO:
		case S_IFSOCK:
		case S_IFCHR:
		case S_IFBLK:
			return int32_t(mode & S_IFMT);
		default:
			return 0;
	}
}

// A FIFO, socket or device node: made by the file system's control call in
// one step with its device number (major in the upper, minor in the lower
// 32 bits).
void make_special_node(fuse_req_t req, fuse_ino_t parent, const char* name, int32_t type,
	mode_t mode, dev_t rdev)
{
	VolumeHost* host = host_of(req);
	if (!may_make(req, host, name))
		return;
	if (host->Ops().ioctl == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	VnodeRef dir(host);
	status_t status = load_node(host, parent, &dir);
	make_node_request request{};
	request.name = name;
	request.mode = type | int32_t(mode & 07777);
	request.device = (uint64_t(major(rdev)) << 32) | uint64_t(minor(rdev));
	std::shared_lock<std::shared_mutex> names(sNameLock);
	if (status == B_OK)
		status = host->Ops().ioctl(host->Cookie(), dir.Node(), nullptr, IOCTL_MAKE_NODE,
			&request, sizeof(request));
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	give_to_caller(req, host, dir.Node(), name);
	reply_made_entry(req, host, dir.Node(), name);
}

void kelfs_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev)
{
	const int32_t type = special_type(mode);
	if (type != 0) {
		make_special_node(req, parent, name, type, mode, rdev);
		return;
	}
	if (!S_ISREG(mode)) {
		fuse_reply_err(req, EPERM);
		return;
	}
	VolumeHost* host = host_of(req);
	VnodeRef dir(host);
	vnode_id id;
	void* cookie;
	if (!create_file(req, host, parent, name, mode, OPEN_READ_ONLY | OPEN_CREATE | OPEN_EXCLUSIVE,
			&dir, &id, &cookie))
		return;
	VnodeRef node(host);
	status_t status = take_created(host, id, &node);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	close_cookie(host, node.Node(), cookie);
	give_to_caller(req, host, dir.Node(), name);
	reply_entry_for(req, host, id);
}

void kelfs_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset,
	fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	FileHandle* handle = file_of(fi);
	if (host->Ops().read == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	std::unique_ptr<char[]> buffer(new (std::nothrow) char[size > 0 ? size : 1]);
	if (!buffer) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	size_t length = size;
	status_t status = host->Ops().read(host->Cookie(), handle->Node(), handle->Cookie(), offset,
		buffer.get(), &length);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	fuse_reply_buf(req, buffer.get(), length);
}

void kelfs_write(fuse_req_t req, fuse_ino_t /*ino*/, const char* buffer, size_t size,
	off_t offset, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	FileHandle* handle = file_of(fi);
	if (host->Ops().write == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	size_t length = size;
	status_t status;
	{
		std::lock_guard<std::mutex> serial(write_lock_of(handle->ID()));
		status = host->Ops().write(host->Cookie(), handle->Node(), handle->Cookie(), offset,
			buffer, &length);
	}
	if (status != B_OK && length == 0) {
		reply_status(req, status);
		return;
	}
	// A write cut short (the volume filled up) reports what it wrote; the
	// program learns the rest at its next write.
	fuse_reply_write(req, length);
}

void kelfs_flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/)
{
	// Data goes to the volume with each write; closing the last descriptor
	// (release) is what the file system's close is for.
	fuse_reply_err(req, 0);
}

void kelfs_release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	FileHandle* handle = file_of(fi);
	remember_contents(host, handle->ID(), handle->Node());
	host->RemoveHandle(handle);
	handle->Close();
	delete handle;
	fuse_reply_err(req, 0);
}

// The file system's fsync makes the node's data and the log up to now
// durable, no more: the volume's sync would write back every dirty block of
// every file as well.  Only a file system without fsync gets the sync.
status_t sync_node(VolumeHost* host, void* node)
{
	if (host->Ops().fsync != nullptr)
		return host->Ops().fsync(host->Cookie(), node);
	if (host->Ops().sync != nullptr)
		return host->Ops().sync(host->Cookie());
	return B_OK;
}

void kelfs_fsync(fuse_req_t req, fuse_ino_t /*ino*/, int /*datasync*/, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	reply_status(req, sync_node(host, file_of(fi)->Node()));
}

// #pragma mark - directories

void kelfs_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	const vnode_ops& ops = host->Ops();
	if (ops.opendir == nullptr || ops.readdir == nullptr || ops.rewinddir == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	if (!table_has_room(req, host))
		return;
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	void* cookie = nullptr;
	if (status == B_OK)
		status = ops.opendir(host->Cookie(), node.Node(), &cookie);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	reply_open_handle<DirHandle>(req, host, &node, cookie, fi);
}

bool is_dot_or_dot_dot(const std::string& name)
{
	return name == "." || name == "..";
}

void read_directory(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus)
{
	VolumeHost* host = host_of(req);
	DirHandle* handle = dir_of(fi);
	std::unique_ptr<char[]> buffer(new (std::nothrow) char[size > 0 ? size : 1]);
	if (!buffer) {
		fuse_reply_err(req, ENOMEM);
		return;
	}

	// The handle is unlocked before the reply goes out: once FUSE has it,
	// the kernel may release the directory (and this handle) at once.
	std::unique_lock<std::mutex> locker(handle->Lock());
	status_t status = handle->Seek(offset);
	size_t used = 0;
	std::vector<vnode_id> counted;
	while (status == B_OK) {
		bool found;
		status = handle->Peek(&found);
		if (status != B_OK || !found)
			break;
		const dir_entry& entry = handle->Current();
		const off_t next = handle->Position() + 1;
		size_t added;
		if (!plus) {
			struct ::stat st;
			memset(&st, 0, sizeof(st));
			st.st_ino = ino_t(entry.id);
			added = fuse_add_direntry(req, buffer.get() + used, size - used, entry.name.c_str(),
				&st, next);
		} else if (is_dot_or_dot_dot(entry.name)) {
			// Not looked up: FUSE counts no lookup for these.
			fuse_entry_param param;
			memset(&param, 0, sizeof(param));
			param.attr.st_ino = ino_t(entry.id);
			param.attr.st_mode = S_IFDIR;
			added = fuse_add_direntry_plus(req, buffer.get() + used, size - used,
				entry.name.c_str(), &param, next);
		} else {
			vnode_id id;
			fuse_entry_param param;
			if (walk_entry(host, handle->Node(), entry.name.c_str(), &id) != B_OK) {
				// Gone since it was read: leave it out.
				handle->Next();
				continue;
			}
			if (fill_entry(host, id, &param) != B_OK) {
				host->ReleaseID(id);
				handle->Next();
				continue;
			}
			added = fuse_add_direntry_plus(req, buffer.get() + used, size - used,
				entry.name.c_str(), &param, next);
			// Counted before the walk's reference ends (the entry may have
			// been removed since it was read); a reply that never reaches
			// the kernel gives its lookups back below.
			if (added <= size - used) {
				host->AddLookup(id);
				counted.push_back(id);
			}
			host->ReleaseID(id);
		}
		if (added > size - used)
			break;
		used += added;
		handle->Next();
	}
	locker.unlock();

	if (status != B_OK && used == 0) {
		reply_status(req, status);
		return;
	}
	if (fuse_reply_buf(req, buffer.get(), used) != 0) {
		for (vnode_id id : counted)
			host->Forget(id, 1);
	}
}

void kelfs_readdir(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset,
	fuse_file_info* fi)
{
	read_directory(req, size, offset, fi, false);
}

void kelfs_readdirplus(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset,
	fuse_file_info* fi)
{
	read_directory(req, size, offset, fi, true);
}

void kelfs_releasedir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	DirHandle* handle = dir_of(fi);
	host->RemoveHandle(handle);
	handle->Close();
	delete handle;
	fuse_reply_err(req, 0);
}

void kelfs_fsyncdir(fuse_req_t req, fuse_ino_t /*ino*/, int /*datasync*/, fuse_file_info* fi)
{
	VolumeHost* host = host_of(req);
	reply_status(req, sync_node(host, dir_of(fi)->Node()));
}

// #pragma mark - volume

void kelfs_statfs(fuse_req_t req, fuse_ino_t /*ino*/)
{
	VolumeHost* host = host_of(req);
	if (host->Ops().rfsstat == nullptr) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	fs_info info{};
	status_t status = host->Ops().rfsstat(host->Cookie(), &info);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	struct statvfs st;
	memset(&st, 0, sizeof(st));
	st.f_bsize = static_cast<unsigned long>(info.block_size);
	st.f_frsize = static_cast<unsigned long>(info.block_size);
	st.f_blocks = fsblkcnt_t(info.total_blocks);
	st.f_bfree = fsblkcnt_t(info.free_blocks);
	st.f_bavail = fsblkcnt_t(info.free_blocks);
	st.f_files = fsfilcnt_t(std::max<off_t>(info.total_nodes, 0));
	st.f_ffree = fsfilcnt_t(std::max<off_t>(info.free_nodes, 0));
	st.f_favail = st.f_ffree;
	st.f_namemax = B_FILE_NAME_LENGTH - 1;
	if (host->ReadOnly())
		st.f_flag |= ST_RDONLY;
	fuse_reply_statfs(req, &st);
}

// #pragma mark - extended attributes

// The description of the attribute `name`; `exists` false when there is none.
status_t stat_attribute(VolumeHost* host, void* node, const std::string& name, bool* exists,
	attr_info* info)
{
	if (host->Ops().stat_attr == nullptr)
		return B_NOT_ALLOWED;
	status_t status = host->Ops().stat_attr(host->Cookie(), node, name.c_str(), info);
	*exists = status == B_OK;
	if (status == B_ENTRY_NOT_FOUND)
		return B_OK;
	return status;
}

// The whole value of an attribute of `size` bytes.
status_t read_attribute(VolumeHost* host, void* node, const std::string& name,
	const attr_info& info, std::vector<char>* value)
{
	if (host->Ops().read_attr == nullptr)
		return B_NOT_ALLOWED;
	value->resize(size_t(info.size));
	if (info.size == 0)
		return B_OK;
	size_t length = value->size();
	status_t status = host->Ops().read_attr(host->Cookie(), node, name.c_str(), int(info.type),
		value->data(), &length, 0);
	if (status != B_OK)
		return status;
	value->resize(length);
	return B_OK;
}

// Sets a whole attribute in one step of the file system (see
// set_attribute_request): a failure leaves the old value and type as they
// were.
status_t set_attribute(VolumeHost* host, void* node, set_attribute_request* request)
{
	if (host->Ops().ioctl == nullptr)
		return B_NOT_ALLOWED;
	return host->Ops().ioctl(host->Cookie(), node, nullptr, IOCTL_SET_ATTRIBUTE, request,
		sizeof(*request));
}

uint32_t set_attribute_flags(int flags)
{
	uint32_t result = 0;
	if ((flags & XATTR_CREATE) != 0)
		result |= KEL_SET_ATTRIBUTE_CREATE;
	if ((flags & XATTR_REPLACE) != 0)
		result |= KEL_SET_ATTRIBUTE_REPLACE;
	return result;
}

void reply_xattr_value(fuse_req_t req, const void* value, size_t length, size_t size)
{
	if (size == 0)
		fuse_reply_xattr(req, length);
	else if (length > size)
		fuse_reply_err(req, ERANGE);
	else
		fuse_reply_buf(req, static_cast<const char*>(value), length);
}

void kelfs_getxattr(fuse_req_t req, fuse_ino_t ino, const char* xattrName, size_t size)
{
	VolumeHost* host = host_of(req);
	std::string name;
	xattr_kind kind = parse_xattr_name(xattrName, &name);
	if (kind == xattr_kind::foreign) {
		fuse_reply_err(req, ENODATA);
		return;
	}
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	bool exists = false;
	attr_info info{};
	if (status == B_OK)
		status = stat_attribute(host, node.Node(), name, &exists, &info);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	if (!exists) {
		fuse_reply_err(req, ENODATA);
		return;
	}
	if (kind == xattr_kind::type) {
		std::string text = format_type(info.type);
		reply_xattr_value(req, text.data(), text.size(), size);
		return;
	}
	if (size == 0) {
		fuse_reply_xattr(req, size_t(info.size));
		return;
	}
	// Nothing is read, or allocated, for a value the caller has no room for.
	if (info.size < 0 || uint64_t(info.size) > size) {
		fuse_reply_err(req, ERANGE);
		return;
	}
	std::vector<char> value;
	status = read_attribute(host, node.Node(), name, info, &value);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	reply_xattr_value(req, value.data(), value.size(), size);
}

void kelfs_setxattr(fuse_req_t req, fuse_ino_t ino, const char* xattrName, const char* value,
	size_t size, int flags)
{
	VolumeHost* host = host_of(req);
	std::string name;
	xattr_kind kind = parse_xattr_name(xattrName, &name);
	if (kind == xattr_kind::foreign) {
		fuse_reply_err(req, EOPNOTSUPP);
		return;
	}
	if (host->ReadOnly()) {
		fuse_reply_err(req, EROFS);
		return;
	}
	if (name.size() >= B_FILE_NAME_LENGTH) {
		fuse_reply_err(req, ERANGE);
		return;
	}
	uint32_t type = 0;
	if (kind == xattr_kind::type && !parse_type(value, size, &type)) {
		fuse_reply_err(req, EINVAL);
		return;
	}

	// The value of user.NAME keeps the type NAME has; a type entry keeps
	// NAME's value (an empty one when there is none yet).
	static const char kEmpty = '\0';
	set_attribute_request request{};
	request.name = name.c_str();
	request.flags = set_attribute_flags(flags);
	if (kind == xattr_kind::type) {
		request.type = type;
	} else {
		request.type = inferred_type(value, size);
		request.value = value != nullptr ? value : &kEmpty;
		request.length = size;
		request.flags |= KEL_SET_ATTRIBUTE_KEEP_TYPE;
	}

	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	if (status == B_OK)
		status = set_attribute(host, node.Node(), &request);
	if (status == B_ENTRY_NOT_FOUND && (flags & XATTR_REPLACE) != 0) {
		fuse_reply_err(req, ENODATA);
		return;
	}
	reply_status(req, status);
}

void kelfs_removexattr(fuse_req_t req, fuse_ino_t ino, const char* xattrName)
{
	VolumeHost* host = host_of(req);
	std::string name;
	xattr_kind kind = parse_xattr_name(xattrName, &name);
	if (kind == xattr_kind::foreign) {
		fuse_reply_err(req, ENODATA);
		return;
	}
	if (host->ReadOnly()) {
		fuse_reply_err(req, EROFS);
		return;
	}
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	bool exists = false;
	attr_info info{};
	if (status == B_OK)
		status = stat_attribute(host, node.Node(), name, &exists, &info);
	if (status == B_OK && !exists) {
		fuse_reply_err(req, ENODATA);
		return;
	}
	if (status == B_OK && kind == xattr_kind::type) {
		// Without its type entry the value's own type is what is left.
		std::vector<char> value;
		status = read_attribute(host, node.Node(), name, info, &value);
		set_attribute_request request{};
		request.name = name.c_str();
		request.type = inferred_type(value.data(), value.size());
		request.flags = KEL_SET_ATTRIBUTE_REPLACE;
		if (status == B_OK && request.type != info.type)
			status = set_attribute(host, node.Node(), &request);
	} else if (status == B_OK) {
		if (host->Ops().remove_attr == nullptr)
			status = B_NOT_ALLOWED;
		else
			status = host->Ops().remove_attr(host->Cookie(), node.Node(), name.c_str());
	}
	reply_status(req, status);
}

// Appends "NAME\0" to the list.
void append_name(std::string* list, const std::string& name)
{
	list->append(name);
	list->push_back('\0');
}

// Whether the type entry of an attribute tells more than its value does.
status_t needs_type_entry(VolumeHost* host, void* node, const std::string& name,
	const attr_info& info, bool* needed)
{
	if (info.type != kTypeString) {
		*needed = true;
		return B_OK;
	}
	std::vector<char> value;
	status_t status = read_attribute(host, node, name, info, &value);
	if (status != B_OK)
		return status;
	*needed = !is_text_value(value.data(), value.size());
	return B_OK;
}

// The names of every attribute of the node, each as "user.NAME".
status_t list_attributes(VolumeHost* host, void* node, std::string* list)
{
	const vnode_ops& ops = host->Ops();
	if (ops.open_attrdir == nullptr || ops.read_attrdir == nullptr)
		return B_NOT_ALLOWED;
	void* cookie = nullptr;
	status_t status = ops.open_attrdir(host->Cookie(), node, &cookie);
	if (status != B_OK)
		return status;
	alignas(kernel::dirent) char buffer[kDirentBufferSize];
	kernel::dirent* record = reinterpret_cast<kernel::dirent*>(buffer);
	while (true) {
		long count = 1;
		status = ops.read_attrdir(host->Cookie(), node, cookie, &count, record, sizeof(buffer));
		if (status != B_OK || count <= 0)
			break;
		std::string name(record->d_name,
			strnlen(record->d_name, sizeof(buffer) - offsetof(kernel::dirent, d_name)));
		append_name(list, value_xattr_name(name));
		attr_info info{};
		bool exists = false;
		bool typed = false;
		if (stat_attribute(host, node, name, &exists, &info) == B_OK && exists
			&& needs_type_entry(host, node, name, info, &typed) == B_OK && typed)
			append_name(list, type_xattr_name(name));
	}
	if (ops.close_attrdir != nullptr)
		ops.close_attrdir(host->Cookie(), node, cookie);
	if (ops.free_attrdircookie != nullptr)
		ops.free_attrdircookie(host->Cookie(), node, cookie);
	return status;
}

void kelfs_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	VolumeHost* host = host_of(req);
	VnodeRef node(host);
	status_t status = load_node(host, ino, &node);
	std::string list;
	if (status == B_OK)
		status = list_attributes(host, node.Node(), &list);
	if (status != B_OK) {
		reply_status(req, status);
		return;
	}
	reply_xattr_value(req, list.data(), list.size(), size);
}

fuse_lowlevel_ops make_operations()
{
	fuse_lowlevel_ops ops;
	memset(&ops, 0, sizeof(ops));
	ops.init = kelfs_init;
	ops.lookup = kelfs_lookup;
	ops.forget = kelfs_forget;
	ops.forget_multi = kelfs_forget_multi;
	ops.getattr = kelfs_getattr;
	ops.setattr = kelfs_setattr;
	ops.readlink = kelfs_readlink;
	ops.mknod = kelfs_mknod;
	ops.mkdir = kelfs_mkdir;
	ops.unlink = kelfs_unlink;
	ops.rmdir = kelfs_rmdir;
	ops.symlink = kelfs_symlink;
	ops.rename = kelfs_rename;
	ops.link = kelfs_link;
	ops.open = kelfs_open;
	ops.read = kelfs_read;
	ops.write = kelfs_write;
	ops.flush = kelfs_flush;
	ops.release = kelfs_release;
	ops.fsync = kelfs_fsync;
	ops.opendir = kelfs_opendir;
	ops.readdir = kelfs_readdir;
	ops.readdirplus = kelfs_readdirplus;
	ops.releasedir = kelfs_releasedir;
	ops.fsyncdir = kelfs_fsyncdir;
	ops.statfs = kelfs_statfs;
	ops.setxattr = kelfs_setxattr;
	ops.getxattr = kelfs_getxattr;
	ops.listxattr = kelfs_listxattr;
	ops.removexattr = kelfs_removexattr;
	ops.create = kelfs_create;
	return ops;
}

const fuse_lowlevel_ops kOperations = make_operations();

}  // namespace

void kelfs_fuse_configure(const kelfs_cache_settings& settings)
{
	sSettings = settings;
}

const fuse_lowlevel_ops* kelfs_fuse_operations()
{
	return &kOperations;
}
