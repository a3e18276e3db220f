// The entry points of open files and of stat changes.
//
// Lock order (see kernel_interface_entry.h): a change starts its Transaction
// first and takes the inode's lock after it, as the trees and Inode::Create
// do; so kel_write starts the transaction before it locks whenever the write
// may need one (growth, a logged stream), and kel_open's truncation,
// kel_close and kel_write_stat do the same.  Readers take the inode's lock
// for reading only.
#include "core/kernel_interface.h"

#include "core/Caller.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Lock.h"
#include "core/Report.h"
#include "core/Stream.h"
#include "core/Volume.h"
#include "core/kernel_interface_entry.h"
#include "core/port.h"
#include "platform/thread.h"

#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

// At most one B_STAT_CHANGED per open file and second while it is written.
constexpr bigtime_t kStatChangeInterval = 1000000;

bool opened_read_only(int omode)
{
	return (omode & OPEN_ACCESS_MASK) == OPEN_READ_ONLY;
}

// Whether writing `length` bytes at `pos` may start a transaction: when it
// grows the stream or the stream is logged.  Answered under the inode's lock.
bool write_needs_transaction(Inode* inode, off_t pos, size_t length)
{
	const int32_t flags = inode->Flags();
	if ((flags & (INODE_NO_CACHE | INODE_NO_TRANSACTION)) != 0)
		return false;
	if ((flags & INODE_LOGGED) != 0)
		return true;
	if (pos < 0 || length > size_t(std::numeric_limits<off_t>::max() - pos))
		return false;
	return pos + off_t(length) > inode->Size();
}

}  // namespace

// #pragma mark - open and close

status_t kel_open(void* ns, void* node, int omode, void** _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || _cookie == nullptr)
		return report_error("kel_open", 1, B_BAD_VALUE);

	if ((inode->Flags() & INODE_NO_CACHE) != 0)
		return B_BUSY;

	// Directories are only read; and only a plain file's stream is data that
	// a truncation may cut (a directory's stream is its tree, a short link's
	// area is its text).
	if (inode->IsContainer())
		omode &= ~OPEN_ACCESS_MASK;
	if (!inode->HasUserAccessableStream())
		omode &= ~OPEN_TRUNCATE;
	const bool truncate = (omode & OPEN_TRUNCATE) != 0;

	status_t status = inode->CheckPermissions(oModeToAccess(omode) | (truncate ? KEL_W_OK : 0));
	if (status != B_OK)
		return report_error("kel_open", 2, status);

	off_t size;
	{
		ReadLocked locked(inode->Lock());
		size = inode->Size();
	}
	file_cookie* cookie = new_file_cookie(omode, size);
	if (cookie == nullptr)
		return report_error("kel_open", 3, B_NO_MEMORY);

	if (truncate) {
		Transaction transaction(volume, inode->BlockNumber());
		if (!transaction.IsStarted())
			status = B_ERROR;
		else {
			WriteLocked locked(inode->Lock());
			status = locked.IsLocked() < B_OK ? B_ERROR : inode->SetFileSize(&transaction, 0);
			// Emptying a file changes it: its time moves now.
			if (status == B_OK)
				status = Index(volume).UpdateLastModified(&transaction, inode, -1);
			if (status == B_OK)
				status = inode->WriteBack(&transaction);
		}
		if (status != B_OK) {
			free(cookie);
			return report_error("kel_open", 4, status);
		}
		// The "size" index follows at the close.
		status = transaction.Done();
		if (status != B_OK) {
			free(cookie);
			return report_error("kel_open", 5, status);
		}
	}

	*_cookie = cookie;
	return B_OK;
}

status_t kel_close(void* ns, void* node, void* _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	file_cookie* cookie = static_cast<file_cookie*>(_cookie);
	if (volume == nullptr || inode == nullptr || cookie == nullptr)
		return B_BAD_VALUE;

	// A reader changed nothing; a read-only open that truncated did.
	if (opened_read_only(cookie->open_mode) && (cookie->open_mode & OPEN_TRUNCATE) == 0)
		return B_OK;
	if (volume->IsReadOnly())
		return B_OK;
	{
		// Nothing to store needs no transaction.
		ReadLocked locked(inode->Lock());
		if (inode->Size() == inode->OldSize()
			&& inode->LastModified() == inode->OldLastModified() && !cookie->written)
			return B_OK;
	}

	bool changed = false;
	{
		Transaction transaction(volume, inode->BlockNumber());
		if (!transaction.IsStarted()) {
			report_error("kel_close", 1, B_ERROR);
			return B_OK;
		}

		// Taken for writing, not reading: the trim changes the stream and
		// the remembered index keys change with the indices, and two closes
		// (or a close and a reader of those keys) must not meet halfway.
		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK) {
			report_error("kel_close", 2, B_ERROR);
			return B_OK;
		}

		Index index(volume);
		const off_t oldSize = inode->OldSize();
		const off_t oldModified = inode->OldLastModified();
		status_t status = B_OK;
		if (inode->Size() != inode->OldSize() || cookie->written) {
			status = inode->Trim(&transaction);
			if (status != B_OK)
				kel_print("kel: Could not trim preallocated blocks!");
			if (status == B_OK && inode->Size() != inode->OldSize())
				status = index_status(index.UpdateSize(&transaction, inode));
			changed = true;
		}
		if (status == B_OK && inode->LastModified() != inode->OldLastModified()) {
			status = index_status(
				index.UpdateLastModified(&transaction, inode, inode->LastModified()));
			changed = true;
			if (status == B_OK)
				status = inode->WriteBack(&transaction);
		}
		// A failed step leaves the transaction undone: the indices keep the
		// values the node had before, and the caller learns of it.
		if (status != B_OK) {
			inode->RestoreOldKeys(oldSize, oldModified);
			return report_error("kel_close", 3, status);
		}
		status = transaction.Done();
		if (status != B_OK)
			return report_error("kel_close", 4, status);
	}

	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	if (changed)
		ignore_status(notify_listener(B_STAT_CHANGED, volume->ID(), 0, 0, inode->ID(), nullptr));
	return B_OK;
}

status_t kel_free_cookie(void* ns, void* node, void* _cookie)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || _cookie == nullptr)
		return B_BAD_VALUE;

	free(_cookie);

	if ((inode->Flags() & INODE_NO_CACHE) != 0) {
		// A copy read into the cache meanwhile (a neighbour's read-ahead)
		// predates what the uncached path wrote: the cached path must not
		// find it.
		WriteLocked locked(inode->Lock());
		status_t status = inode->ForgetCachedData();
		if (status != B_OK)
			report_error("kel_free_cookie", 1, status);
		inode->ClearFlags(INODE_NO_CACHE);
		// Best effort: the buffers stay with the pool for its next use.
		ignore_status(volume->Pool().ReleaseBuffers());
	}
	if ((inode->Flags() & INODE_CHKKEL_RUNNING) != 0) {
		kel_print("kel: check process was aborted!\n");
		// Ends the check that the closing process left running; nothing of it is kept, so there is
		// nothing to report.
		ignore_status(volume->Allocator().StopChecking(nullptr));
		inode->ClearFlags(INODE_CHKKEL_RUNNING);
	}
	return B_OK;
}

status_t kel_setflags(void* /*ns*/, void* node, void* _cookie, int flags)
{
	trace_entry_point("kel_setflags", "node = %p, flags = %d", node, flags);

	file_cookie* cookie = static_cast<file_cookie*>(_cookie);
	if (cookie == nullptr)
		return B_BAD_VALUE;
	cookie->open_mode = (cookie->open_mode & ~OPEN_APPEND) | (flags & OPEN_APPEND);
	return B_OK;
}

status_t kel_select(void* /*ns*/, void* /*node*/, void* /*cookie*/, uint8_t event, uint32_t ref,
	selectsync* sync)
{
	trace_entry_point("kel_select", "event = %d, ref = %lu, sync = %p\n", int(event),
		static_cast<unsigned long>(ref), static_cast<void*>(sync));
	// Files never block.
	notify_select_event(sync, ref);
	return B_OK;
}

status_t kel_deselect(void* /*ns*/, void* /*node*/, void* /*cookie*/, uint8_t /*event*/,
	selectsync* /*sync*/)
{
	return B_OK;
}

namespace {

// The "size" and "last_modified" keys of an open file follow it at its close;
// a file made durable while open gets them now, so that what a crash leaves
// of it agrees with the indices.  Its preallocation stays until the close.
status_t move_index_keys(Volume* volume, Inode* inode)
{
	{
		ReadLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK)
			return B_ERROR;
		if (!inode->HasUserAccessableStream() || volume->IsReadOnly()
			|| (inode->Size() == inode->OldSize()
				&& inode->LastModified() == inode->OldLastModified()))
			return B_OK;
	}

	Transaction transaction(volume, inode->BlockNumber());
	if (!transaction.IsStarted())
		return B_ERROR;
	WriteLocked locked(inode->Lock());
	if (locked.IsLocked() < B_OK)
		return B_ERROR;

	Index index(volume);
	const off_t oldSize = inode->OldSize();
	const off_t oldModified = inode->OldLastModified();
	status_t status = B_OK;
	if (inode->Size() != oldSize)
		status = index_status(index.UpdateSize(&transaction, inode));
	if (status == B_OK && inode->LastModified() != oldModified) {
		status = index_status(
			index.UpdateLastModified(&transaction, inode, inode->LastModified()));
		if (status == B_OK)
			status = inode->WriteBack(&transaction);
	}
	if (status != B_OK) {
		// The transaction is undone with the keys it moved.
		inode->RestoreOldKeys(oldSize, oldModified);
		return status;
	}
	return transaction.Done();
}

}  // namespace

// The node's data home, then the log up to now durable: the node's metadata
// (its size, its block map, its entry in a directory) may be anywhere in the
// pending entry, with the changes of other nodes before it.  Dirty data of
// other files stays in the cache.
status_t kel_fsync(void* /*ns*/, void* node)
{
	Inode* inode = static_cast<Inode*>(node);
	if (inode == nullptr)
		return B_BAD_VALUE;
	Volume* volume = inode->GetVolume();
	status_t status = move_index_keys(volume, inode);
	if (status != B_OK)
		return report_error("kel_fsync", 1, status);
	{
		ReadLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK)
			return B_ERROR;
		// A logged stream (a directory's tree) goes with the log.
		if ((inode->Flags() & INODE_LOGGED) == 0) {
			status = inode->Sync();
			if (status != B_OK)
				return status;
		}
	}
	return volume->CommitLog();
}

// #pragma mark - data

status_t kel_read(void* ns, void* node, void* /*cookie*/, off_t pos, void* buffer,
	size_t* _length)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || _length == nullptr)
		return report_error("kel_read", 1, B_BAD_VALUE);
	if (!inode->HasUserAccessableStream()) {
		*_length = 0;
		return report_error("kel_read", 2, B_BAD_VALUE);
	}

	ReadLocked locked(inode->Lock());
	if (locked.IsLocked() < B_OK) {
		*_length = 0;
		return report_error("kel_read", 3, B_ERROR);
	}
	return inode->ReadAt(pos, static_cast<uint8_t*>(buffer), _length);
}

namespace {

// The write itself, under the inode's lock for writing, inside `transaction`
// when the write needs one.  `size` receives the size after it.
status_t write_locked(Inode* inode, file_cookie* cookie, Transaction* transaction, off_t pos,
	const void* buffer, size_t* _length, off_t* size)
{
	if ((cookie->open_mode & OPEN_APPEND) != 0)
		pos = inode->Size();
	status_t status = inode->WriteAt(transaction, pos, static_cast<const uint8_t*>(buffer),
		_length);
	*size = inode->Size();
	if (*_length > 0)
		cookie->written = true;
	if (status == B_OK)
		status = transaction->Done();
	return status;
}

}  // namespace

status_t kel_write(void* ns, void* node, void* _cookie, off_t pos, const void* buffer,
	size_t* _length)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	file_cookie* cookie = static_cast<file_cookie*>(_cookie);
	if (volume == nullptr || inode == nullptr || cookie == nullptr || _length == nullptr)
		return report_error("kel_write", 1, B_BAD_VALUE);
	if (!inode->HasUserAccessableStream()) {
		*_length = 0;
		return report_error("kel_write", 2, B_BAD_VALUE);
	}
	if (volume->IsReadOnly()) {
		*_length = 0;
		return report_error("kel_write", 3, B_READ_ONLY_DEVICE);
	}

	const size_t length = *_length;
	// A write that fails ends its transaction, which undoes what it changed
	// in the node's block, before the node's lock is given up: another
	// thread's write, stat change or stat of the node must not run into the
	// undo.
	std::optional<Transaction> transaction(std::in_place);
	status_t status = B_OK;
	off_t size = 0;
	bool written = false;
	{
		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK) {
			*_length = 0;
			return report_error("kel_write", 4, B_ERROR);
		}
		const off_t at = (cookie->open_mode & OPEN_APPEND) != 0 ? inode->Size() : pos;
		if (!write_needs_transaction(inode, at, length)) {
			status = write_locked(inode, cookie, &*transaction, pos, buffer, _length, &size);
			written = true;
			if (status != B_OK)
				transaction.reset();
		}
	}
	if (!written) {
		// The journal comes before the inode's lock: the lock is given up
		// while the transaction starts, and the write decides anew.
		if (transaction->Start(volume, inode->BlockNumber()) != B_OK) {
			*_length = 0;
			return report_error("kel_write", 5, B_ERROR);
		}
		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK) {
			*_length = 0;
			return report_error("kel_write", 6, B_ERROR);
		}
		status = write_locked(inode, cookie, &*transaction, pos, buffer, _length, &size);
		if (status != B_OK)
			transaction.reset();
	}

	if ((inode->Flags() & INODE_NO_CACHE) == 0) {
		const bigtime_t now = system_time();
		if (size != cookie->last_size && now - cookie->last_notification > kStatChangeInterval) {
			cookie->last_size = size;
			cookie->last_notification = now;
			// Best effort: the change is done; a listener that misses the notice does not change
			// the volume.
			ignore_status(notify_listener(B_STAT_CHANGED, volume->ID(), 0, 0, inode->ID(), nullptr));
		}
		volume->WriteCachedBlocksIfNecessary();
	}
	return status;
}

// #pragma mark - stat changes

namespace {

// Who may change what: the mode by its owner or the super user, the owner by
// the super user, the group by the super user or the owner; size and times
// by whoever may write the node.
status_t check_stat_change(Volume* volume, Inode* inode, long mask)
{
	if (volume->IsReadOnly())
		return B_READ_ONLY_DEVICE;

	const uid_t caller = kel_caller_uid();
	const bool superUser = caller == 0;
	const bool owner = int64_t(caller) == int64_t(uint32_t(inode->Node()->uid));
	if ((mask & WSTAT_UID) != 0 && !superUser)
		return B_NOT_ALLOWED;
	if ((mask & (WSTAT_GID | WSTAT_MODE)) != 0 && !superUser && !owner)
		return B_NOT_ALLOWED;
	if ((mask & (WSTAT_SIZE | WSTAT_MTIME | WSTAT_CRTIME)) != 0)
		return inode->CheckPermissions(KEL_W_OK);
	return B_OK;
}

// The size change of kel_write_stat, under the inode's lock for writing.
status_t change_size(Transaction* transaction, Index& index, Inode* inode, off_t size,
	bool timeFollows)
{
	if (inode->IsDirectory())
		return B_IS_A_DIRECTORY;
	// Only a plain file's stream is data; the others hold trees or text.
	if (!inode->HasUserAccessableStream())
		return B_BAD_VALUE;
	if (size == inode->Size())
		return B_OK;
	// Every byte of a stream is allocated: no file of this volume can grow
	// beyond what the whole volume holds.
	if (size / off_t(inode->GetVolume()->BlockSize()) > inode->GetVolume()->NumBlocks())
		return EFBIG_STATUS;

	// A large growth must not fail for the entry of the transactions before
	// it: that one is written first when both would not fit the log (an
	// early write costs nothing, so the room is asked for generously: the
	// least the growth changes, twice, and the indices).
	const off_t least = least_blocks_to_grow(inode->GetVolume(), inode->Node()->data, size);
	status_t status = transaction->GetJournal()->MakeRoomFor(least > 0 ? 2 * least + 8 : 0);
	if (status != B_OK)
		return status;

	// The node's block joins the transaction before its stream changes in
	// place, so that a change that fails half way (a growth the log cannot
	// hold, say) is undone with the transaction.  The new bytes read as
	// zeros: SetFileSize fills the gap.
	status = inode->WriteBack(transaction);
	if (status == B_OK)
		status = inode->SetFileSize(transaction, size);
	if (status != B_OK)
		return status;
	status = index_status(index.UpdateSize(transaction, inode));
	if (status == B_OK && !timeFollows)
		status = index_status(index.UpdateLastModified(transaction, inode, -1));
	return status;
}

}  // namespace

status_t kel_write_stat(void* ns, void* node, const kernel::stat* st, long mask)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* inode = static_cast<Inode*>(node);
	if (volume == nullptr || inode == nullptr || st == nullptr)
		return report_error("kel_write_stat", 778, B_BAD_VALUE);

	status_t status = check_stat_change(volume, inode, mask);
	if (status != B_OK)
		return report_error("kel_write_stat", 789, status);
	// A time the inode cannot hold is refused before anything changes: it
	// would come back as some other time.
	if (((mask & WSTAT_MTIME) != 0 && !kel_time_fits(st->st_mtime))
		|| ((mask & WSTAT_CRTIME) != 0 && !kel_time_fits(st->st_crtime)))
		return report_error("kel_write_stat", 791, B_BAD_VALUE);

	{
		Transaction transaction(volume, inode->BlockNumber());
		if (!transaction.IsStarted())
			return report_error("kel_write_stat", 790, B_ERROR);

		WriteLocked locked(inode->Lock());
		if (locked.IsLocked() < B_OK)
			return report_error("kel_write_stat", 793, B_ERROR);

		Index index(volume);
		const off_t oldSize = inode->OldSize();
		const off_t oldModified = inode->OldLastModified();
		bool kept = false;
		kel_inode* disk = inode->Node();
		if ((mask & WSTAT_SIZE) != 0)
			status = change_size(&transaction, index, inode, st->st_size,
				(mask & WSTAT_MTIME) != 0);

		if (status == B_OK) {
			if ((mask & WSTAT_MODE) != 0) {
				kel_print("kel: original mode = %ld, stat->st_mode = %d\n", long(disk->mode),
					int(st->st_mode));
				disk->mode = int32_t((uint32_t(disk->mode) & ~uint32_t(07777))
					| (st->st_mode & 07777));
			}
			if ((mask & WSTAT_UID) != 0)
				disk->uid = int32_t(st->st_uid);
			if ((mask & WSTAT_GID) != 0)
				disk->gid = int32_t(st->st_gid);
			if ((mask & WSTAT_MTIME) != 0) {
				status = index_status(index.UpdateLastModified(&transaction, inode,
					kel_time_from_seconds(st->st_mtime)));
			}
			if ((mask & WSTAT_CRTIME) != 0)
				disk->create_time = kel_time_from_seconds(st->st_crtime);
			// Every change of the node's status moves its change time.
			status = inode->MarkChanged(&transaction);

			if (status == B_OK)
				status = inode->WriteBack(&transaction);
			if (status == B_OK) {
				kept = true;
				status = transaction.Done();
			}
		}
		// The undo puts the indices back to the old keys; a change whose
		// commit failed is kept in memory, keys and all.
		if (status != B_OK && !kept)
			inode->RestoreOldKeys(oldSize, oldModified);
	}

	// The change is over, whether it went through or not.
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_STAT_CHANGED, volume->ID(), 0, 0, inode->ID(), nullptr));
	return status;
}
