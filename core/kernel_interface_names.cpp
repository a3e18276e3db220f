// The name-space changes: creating, linking, renaming and removing entries.
//
// Each change runs in one Transaction started on the directory concerned
// (the old one for a rename) and is committed only when every step
// succeeded; a failed transaction is undone by the journal.
// Notifications go out after the commit, in the order of the changes.
//
// Locks: none of their own.  The trees take their inode's lock inside the
// transaction; a link's text is written under the link's lock, taken after
// the journal (see kernel_interface_entry.h).
#include "core/kernel_interface.h"

#include "core/BPlusTree.h"
#include "core/Index.h"
#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Lock.h"
#include "core/Report.h"
#include "core/Vnode.h"
#include "core/Volume.h"
#include "core/kernel_interface_entry.h"
#include "core/port.h"

#include <cstdlib>
#include <cstring>

namespace {

// A tree key for a name; false when no tree can hold it.
bool name_key(const char* name, const uint8_t** key, uint16_t* length)
{
	size_t size = strlen(name);
	if (size == 0 || size > BPLUSTREE_MAX_KEY_LENGTH)
		return false;
	*key = reinterpret_cast<const uint8_t*>(name);
	*length = uint16_t(size);
	return true;
}

bool is_dot_name(const char* name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool is_missing(const char* name)
{
	return name == nullptr || name[0] == '\0';
}

// The checks every entry point that makes an entry in `directory` shares.
status_t check_target_directory(const char* function, Inode* directory)
{
	if (!directory->IsDirectory())
		return report_error(function, 2, B_BAD_TYPE);
	status_t status = directory->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return report_error(function, 3, status);
	return B_OK;
}

// An existing file that a create opens is opened as kel_open would open it:
// the caller needs the access the open mode asks for.  Inside the
// transaction, so that the entry cannot change before Inode::Create opens
// it.
status_t check_existing_file(Volume* volume, Inode* directory, const char* name, int omode)
{
	if ((omode & OPEN_EXCLUSIVE) != 0)
		return B_OK;
	BPlusTree* tree;
	const uint8_t* key;
	uint16_t length;
	off_t id;
	if (directory->GetTree(&tree) != B_OK || !name_key(name, &key, &length)
		|| tree->Find(key, length, &id) != B_OK)
		return B_OK;

	Vnode vnode(volume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK || !inode->HasUserAccessableStream())
		return B_OK;
	const bool truncate = (omode & OPEN_TRUNCATE) != 0;
	return inode->CheckPermissions(oModeToAccess(omode) | (truncate ? KEL_W_OK : 0));
}

// Stores the link's text: a short one inside the inode, a long one in its
// stream.  The "size" and "last_modified" entries that Inode::Create made
// follow what the link then reports.
status_t store_link_text(Transaction* transaction, Volume* volume, Inode* link,
	const char* path)
{
	const size_t length = strlen(path);
	if (length <= kMaxShortSymlinkLength) {
		memcpy(link->Node()->short_symlink, path, length + 1);
		return link->WriteBack(transaction);
	}

	link->SetFlags(INODE_LONG_SYMLINK | INODE_LOGGED);
	status_t status;
	{
		WriteLocked locked(link->Lock());
		if (locked.IsLocked() < B_OK)
			return B_ERROR;
		size_t written = length;
		status = link->WriteAt(transaction, 0, reinterpret_cast<const uint8_t*>(path),
			&written);
		if (status == B_OK && written != length)
			status = B_IO_ERROR;
	}
	if (status != B_OK)
		return status;

	Index index(volume);
	if (link->Size() != link->OldSize())
		status = index_status(index.UpdateSize(transaction, link));
	if (status == B_OK && link->LastModified() != link->OldLastModified())
		status = index_status(index.UpdateLastModified(transaction, link, link->LastModified()));
	if (status != B_OK)
		return status;
	return link->WriteBack(transaction);
}

status_t remove_entry(const char* function, void* ns, void* dir, const char* name,
	bool isDirectory)
{
	trace_entry_point(function, "name = \"%s\"\n", name != nullptr ? name : "(null)");

	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || is_missing(name))
		return B_BAD_VALUE;
	if (is_dot_name(name))
		return B_NOT_ALLOWED;

	status_t status = directory->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return status;

	off_t id = 0;
	{
		Transaction transaction(volume, directory->BlockNumber());
		if (!transaction.IsStarted())
			return B_ERROR;
		status = directory->Remove(&transaction, name, &id, isDirectory);
		if (status == B_OK)
			status = transaction.Done();
		if (status != B_OK)
			return status;
	}
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ENTRY_REMOVED, volume->ID(), directory->ID(), 0, id, nullptr));
	return B_OK;
}

}  // namespace

// #pragma mark - creation

status_t kel_create(void* ns, void* dir, const char* name, int omode, int perms,
	vnode_id* vnodeID, void** _cookie)
{
	trace_entry_point("kel_create", "name = \"%s\", perms = %d, omode = %d\n",
		name != nullptr ? name : "(null)", perms, omode);

	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || vnodeID == nullptr || _cookie == nullptr
		|| is_missing(name))
		return report_error("kel_create", 1, B_BAD_VALUE);

	status_t status = check_target_directory("kel_create", directory);
	if (status != B_OK)
		return status;

	file_cookie* cookie = new_file_cookie(omode, 0);
	if (cookie == nullptr)
		return report_error("kel_create", 4, B_NO_MEMORY);

	off_t id = 0;
	{
		Transaction transaction(volume, directory->BlockNumber());
		status = transaction.IsStarted() ? B_OK : B_ERROR;
		if (status == B_OK)
			status = check_existing_file(volume, directory, name, omode);
		if (status == B_OK)
			status = Inode::Create(&transaction, directory, name, S_FILE | (perms & 0xFFF),
				omode, 0, &id, nullptr);
		if (status != B_OK) {
			free(cookie);
			return report_error("kel_create", 5, status);
		}
		status = transaction.Done();
		if (status != B_OK) {
			// The node stays in memory only; the caller gets no reference to it.
			ignore_status(put_vnode(volume->ID(), id));
			free(cookie);
			return report_error("kel_create", 6, status);
		}
	}

	*vnodeID = id;
	*_cookie = cookie;
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ENTRY_CREATED, volume->ID(), directory->ID(), 0, id, name));
	return B_OK;
}

status_t kel_mkdir(void* ns, void* dir, const char* name, int perms)
{
	trace_entry_point("kel_mkdir", "name = \"%s\", perms = %d\n",
		name != nullptr ? name : "(null)", perms);

	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || is_missing(name))
		return report_error("kel_mkdir", 1, B_BAD_VALUE);

	status_t status = check_target_directory("kel_mkdir", directory);
	if (status != B_OK)
		return status;

	off_t id = 0;
	{
		Transaction transaction(volume, directory->BlockNumber());
		if (!transaction.IsStarted())
			return report_error("kel_mkdir", 4, B_ERROR);
		status = Inode::Create(&transaction, directory, name, S_DIRECTORY | (perms & 0xFFF), 0,
			0, &id, nullptr);
		if (status != B_OK)
			return report_error("kel_mkdir", 5, status);
		// Giving back the reference the creation took: it cannot be missing.
		ignore_status(put_vnode(volume->ID(), id));
		status = transaction.Done();
		if (status != B_OK)
			return report_error("kel_mkdir", 6, status);
	}
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ENTRY_CREATED, volume->ID(), directory->ID(), 0, id, name));
	return B_OK;
}

status_t kel_symlink(void* ns, void* dir, const char* name, const char* path)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || path == nullptr || is_missing(name))
		return report_error("kel_symlink", 1, B_BAD_VALUE);

	status_t status = check_target_directory("kel_symlink", directory);
	if (status != B_OK)
		return status;

	off_t id = 0;
	{
		Transaction transaction(volume, directory->BlockNumber());
		if (!transaction.IsStarted())
			return report_error("kel_symlink", 4, B_ERROR);
		Inode* link;
		status = Inode::Create(&transaction, directory, name, S_SYMLINK | 0777, OPEN_EXCLUSIVE,
			0, &id, &link);
		if (status != B_OK)
			return report_error("kel_symlink", 5, status);

		status = store_link_text(&transaction, volume, link, path);
		// Giving back the reference the creation took: it cannot be missing.
		ignore_status(put_vnode(volume->ID(), id));
		if (status == B_OK)
			status = transaction.Done();
		if (status != B_OK)
			return report_error("kel_symlink", 6, status);
	}
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ENTRY_CREATED, volume->ID(), directory->ID(), 0, id, name));
	return B_OK;
}

namespace {

// Stores a device node's number with the node, in the transaction that
// made it.
status_t store_device_number(Transaction* transaction, Inode* node, uint64_t device)
{
	uint8_t value[sizeof(uint64_t)];
	kel_store<uint64_t>(value, device);
	size_t length = sizeof(value);
	status_t status = node->WriteAttribute(transaction, KEL_DEVICE_ENTRY_NAME,
		int32_t(KEL_UINT64_TYPE), 0, value, &length);
	if (status == B_OK && length != sizeof(value))
		status = B_ERROR;
	if (status == B_OK)
		status = node->WriteBack(transaction);
	return status;
}

}  // namespace

// Callers give the node's type as a stat mode has it.
static_assert(S_FIFO == 0010000 && S_SOCKET == 0140000 && S_CHAR_DEVICE == 0020000
	&& S_BLOCK_DEVICE == 0060000, "special node types differ from their stat values");

status_t kel_make_node(void* ns, void* dir, make_node_request* request)
{
	Volume* volume = static_cast<Volume*>(ns);
	Inode* directory = static_cast<Inode*>(dir);
	if (volume == nullptr || directory == nullptr || request == nullptr
		|| is_missing(request->name) || !kel_is_special_mode(request->mode))
		return report_error("kel_make_node", 1, B_BAD_VALUE);
	trace_entry_point("kel_make_node", "name = \"%s\", mode = %d\n", request->name,
		int(request->mode));

	status_t status = check_target_directory("kel_make_node", directory);
	if (status != B_OK)
		return status;

	const int32_t mode = (request->mode & S_IFMT_MASK) | (request->mode & 0xFFF);
	const int32_t type = mode & S_IFMT_MASK;
	off_t id = 0;
	{
		Transaction transaction(volume, directory->BlockNumber());
		if (!transaction.IsStarted())
			return report_error("kel_make_node", 4, B_ERROR);
		Inode* node;
		status = Inode::Create(&transaction, directory, request->name, mode, OPEN_EXCLUSIVE, 0,
			&id, &node);
		if (status != B_OK)
			return report_error("kel_make_node", 5, status);
		if (type == S_CHAR_DEVICE || type == S_BLOCK_DEVICE)
			status = store_device_number(&transaction, node, request->device);
		// Giving back the reference the creation took: it cannot be missing.
		ignore_status(put_vnode(volume->ID(), id));
		if (status == B_OK)
			status = transaction.Done();
		if (status != B_OK)
			return report_error("kel_make_node", 6, status);
	}
	request->id = id;
	// A listener that cannot be told changes nothing of what was made on the
	// volume.
	ignore_status(notify_listener(B_ENTRY_CREATED, volume->ID(), directory->ID(), 0, id,
		request->name));
	return B_OK;
}

status_t kel_link(void* /*ns*/, void* /*dir*/, const char* name, void* /*node*/)
{
	trace_entry_point("kel_link", "name = \"%s\"\n", name != nullptr ? name : "(null)");
	// Hard links are not supported: a node has one name, kept in the node.
	return B_ERROR;
}

// #pragma mark - removal

status_t kel_unlink(void* ns, void* dir, const char* name)
{
	return remove_entry("kel_unlink", ns, dir, name, false);
}

status_t kel_rmdir(void* ns, void* dir, const char* name)
{
	return remove_entry("kel_rmdir", ns, dir, name, true);
}

// #pragma mark - rename

namespace {

// B_BAD_VALUE when the node `id` is `newDirectory` or one of its ancestors:
// moving it there would cut it off from the root.  The walk up the parent
// links ends at the root or at the old directory (whose ancestors the node
// shares); B_ERROR for a parent that cannot be loaded or a chain that does
// not end.
status_t check_not_ancestor(Volume* volume, vnode_id id, Inode* newDirectory,
	Inode* oldDirectory)
{
	const vnode_id root = volume->ToVnode(volume->Root());
	vnode_id current = newDirectory->ID();
	block_run parent = newDirectory->Parent();
	for (off_t steps = 0; steps <= volume->NumBlocks(); steps++) {
		if (current == id)
			return B_BAD_VALUE;
		if (current == root || current == oldDirectory->ID())
			return B_OK;

		const vnode_id next = volume->ToVnode(parent);
		if (next == current)
			return B_ERROR;
		Vnode vnode(volume, next);
		Inode* inode;
		if (vnode.Get(&inode) != B_OK)
			return B_ERROR;
		current = next;
		parent = inode->Parent();
	}
	return B_ERROR;
}

// What replacing an existing entry requires of the node it names: what
// Inode::Remove would require.
status_t check_replaceable(Inode* target)
{
	if ((target->Flags() & INODE_NO_CACHE) != 0)
		return B_NOT_ALLOWED;
	if (target->IsContainer() && !target->IsIndex() && !target->IsEmpty())
		return B_DIRECTORY_NOT_EMPTY;
	return B_OK;
}

// Removes the node whose entry the rename took over (the entry itself now
// names the moved node): what Inode::Remove does besides changing the tree.
// Undone completely when it fails.
status_t remove_replaced(Transaction* transaction, Volume* volume, Inode* target,
	vnode_id targetID, const char* name)
{
	if (remove_vnode(volume->ID(), targetID) != B_OK)
		return B_ERROR;

	target->SetFlags(INODE_DELETED);
	status_t status = target->WriteBack(transaction);
	if (status == B_OK)
		status = index_status(Index(volume).RemoveNode(transaction, target, name));
	if (status != B_OK) {
		target->ClearFlags(INODE_DELETED);
		// The node was only marked for removal and is taken back at once;
		// the step's failure is the one the caller must see.
		ignore_status(unremove_vnode(volume->ID(), targetID));
		return status;
	}
	return B_OK;
}

// The steps of one rename, each undone by Undo() in reverse order when a
// later one fails.
class RenameSteps {
public:
	RenameSteps(Transaction* transaction, Volume* volume, Inode* inode, vnode_id id,
		Inode* oldDirectory, BPlusTree* oldTree, const char* oldName, Inode* newDirectory,
		BPlusTree* newTree, const char* newName)
		:
		fTransaction(transaction),
		fVolume(volume),
		fInode(inode),
		fID(id),
		fOldDirectory(oldDirectory),
		fOldTree(oldTree),
		fOldName(oldName),
		fNewDirectory(newDirectory),
		fNewTree(newTree),
		fNewName(newName),
		fOldParent(inode->Parent())
	{
		name_key(oldName, &fOldKey, &fOldLength);
		name_key(newName, &fNewKey, &fNewLength);
	}

	// Points the new name at the node: a new entry, or the existing entry
	// of `replacedID` taken over (its node is removed last, by the caller).
	status_t EnterNewName(bool replacing, vnode_id replacedID)
	{
		fReplacedID = replacedID;
		status_t status;
		if (replacing) {
			status = fNewTree->Replace(fTransaction, fNewKey, fNewLength, fID);
		} else {
			status = fNewTree->Insert(fTransaction, fNewKey, fNewLength, fID);
		}
		return status;
	}

	status_t Rename()
	{
		if (strcmp(fOldName, fNewName) == 0)
			return B_OK;
		// The node's block joins the transaction before its name changes in
		// place: a name that no longer fits fails half way, and the undo
		// of the transaction then puts the block back.
		status_t status = fInode->WriteBack(fTransaction);
		if (status == B_OK)
			status = fInode->SetName(fTransaction, fNewName);
		if (status != B_OK)
			return status;
		return Index(fVolume).UpdateName(fTransaction, fOldName, fNewName, fInode);
	}

	status_t RemoveOldName()
	{
		return fOldTree->Remove(fTransaction, fOldKey, fOldLength, fID);
	}

	// A node moved to another directory names it as its parent (a
	// directory also in its ".." entry).
	status_t MoveParent()
	{
		// A new name changes the node's status.
		status_t changed = fInode->MarkChanged(fTransaction);
		if (changed != B_OK)
			return changed;
		if (fOldDirectory != fNewDirectory) {
			fInode->Node()->parent = fNewDirectory->BlockRun();
			fParentChanged = true;
			if (fInode->IsDirectory()) {
				status_t status = fInode->GetTree(&fMovedTree);
				if (status == B_OK)
					status = fMovedTree->Replace(fTransaction, DotDot(), 2, fNewDirectory->ID());
				if (status != B_OK)
					return status;
			}
		}
		return fInode->WriteBack(fTransaction);
	}

	// The failed transaction puts back every block it logged; what is left
	// is the node's parent, changed in memory before its block was logged.
	void Undo()
	{
		if (fParentChanged)
			fInode->Node()->parent = fOldParent;
	}

private:
	static const uint8_t* DotDot() { return reinterpret_cast<const uint8_t*>(".."); }

	Transaction* fTransaction;
	Volume* fVolume;
	Inode* fInode;
	vnode_id fID;
	Inode* fOldDirectory;
	BPlusTree* fOldTree;
	const char* fOldName;
	Inode* fNewDirectory;
	BPlusTree* fNewTree;
	const char* fNewName;
	block_run fOldParent;
	const uint8_t* fOldKey = nullptr;
	uint16_t fOldLength = 0;
	const uint8_t* fNewKey = nullptr;
	uint16_t fNewLength = 0;
	vnode_id fReplacedID = 0;
	BPlusTree* fMovedTree = nullptr;

	bool fParentChanged = false;
};

}  // namespace

status_t kel_rename(void* ns, void* oldDir, const char* oldName, void* newDir,
	const char* newName)
{
	trace_entry_point("kel_rename", "oldDir = %p, oldName = \"%s\", newDir = %p, newName = \"%s\"\n",
		oldDir, oldName != nullptr ? oldName : "(null)", newDir,
		newName != nullptr ? newName : "(null)");

	Volume* volume = static_cast<Volume*>(ns);
	Inode* oldDirectory = static_cast<Inode*>(oldDir);
	Inode* newDirectory = static_cast<Inode*>(newDir);
	if (volume == nullptr || oldDirectory == nullptr || newDirectory == nullptr
		|| is_missing(oldName) || is_missing(newName) || is_dot_name(oldName)
		|| is_dot_name(newName) || strchr(newName, '/') != nullptr)
		return report_error("kel_rename", 1, B_BAD_VALUE);

	if (oldDirectory == newDirectory && strcmp(oldName, newName) == 0)
		return B_OK;

	status_t status = oldDirectory->CheckPermissions(KEL_W_OK);
	if (status == B_OK && newDirectory != oldDirectory)
		status = newDirectory->CheckPermissions(KEL_W_OK);
	if (status != B_OK)
		return report_error("kel_rename", 2, status);

	const uint8_t* oldKey;
	const uint8_t* newKey;
	uint16_t oldLength;
	uint16_t newLength;
	if (!name_key(oldName, &oldKey, &oldLength) || !name_key(newName, &newKey, &newLength))
		return report_error("kel_rename", 3, B_BAD_VALUE);

	BPlusTree* oldTree;
	BPlusTree* newTree;
	status = oldDirectory->GetTree(&oldTree);
	if (status == B_OK)
		status = newDirectory->GetTree(&newTree);
	if (status != B_OK)
		return report_error("kel_rename", 4, status);

	// Everything from the lookup on happens inside the transaction, so that
	// no other change moves an entry or a parent between the tests and the
	// steps they allow.
	Transaction transaction(volume, oldDirectory->BlockNumber());
	if (!transaction.IsStarted())
		return report_error("kel_rename", 5, B_ERROR);

	off_t id;
	status = oldTree->Find(oldKey, oldLength, &id);
	if (status != B_OK)
		return report_error("kel_rename", 6, status);
	Vnode vnode(volume, id);
	Inode* inode;
	if (vnode.Get(&inode) != B_OK)
		return report_error("kel_rename", 7, B_IO_ERROR);

	if (oldDirectory != newDirectory) {
		status = check_not_ancestor(volume, id, newDirectory, oldDirectory);
		if (status != B_OK)
			return report_error("kel_rename", 8, status);
	}

	// An entry of the new name is taken over only if its node could be
	// removed: nothing is removed before every other step went through.
	off_t replacedID = 0;
	status = newTree->Find(newKey, newLength, &replacedID);
	const bool replacing = status == B_OK;
	if (!replacing && status != B_ENTRY_NOT_FOUND)
		return report_error("kel_rename", 9, status);
	Vnode replacedVnode(volume, replacedID);
	Inode* replaced = nullptr;
	if (replacing) {
		if (replacedID == id)
			return report_error("kel_rename", 10, B_BAD_VALUE);
		if (replacedVnode.Get(&replaced) != B_OK)
			return report_error("kel_rename", 11, B_NAME_IN_USE);
		status = check_replaceable(replaced);
		if (status != B_OK)
			return report_error("kel_rename", 12, status);
	} else
		replacedVnode.Keep();

	RenameSteps steps(&transaction, volume, inode, id, oldDirectory, oldTree, oldName,
		newDirectory, newTree, newName);
	status = steps.EnterNewName(replacing, replacedID);
	if (status == B_OK)
		status = steps.Rename();
	if (status == B_OK)
		status = steps.RemoveOldName();
	if (status == B_OK)
		status = steps.MoveParent();
	if (status == B_OK && replacing)
		status = remove_replaced(&transaction, volume, replaced, replacedID, newName);
	if (status == B_OK)
		status = oldDirectory->EntriesChanged(&transaction);
	if (status == B_OK && newDirectory != oldDirectory)
		status = newDirectory->EntriesChanged(&transaction);
	if (status != B_OK) {
		steps.Undo();
		return report_error("kel_rename", 13, status);
	}

	// The replaced node goes with this transaction once no one uses it.
	replacedVnode.Put();
	status = transaction.Done();
	if (status != B_OK)
		return status;

	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	if (replacing)
		ignore_status(notify_listener(B_ENTRY_REMOVED, volume->ID(), newDirectory->ID(), 0, replacedID, nullptr));
	// Best effort: the change is done; a listener that misses the notice does not change the
	// volume.
	ignore_status(notify_listener(B_ENTRY_MOVED, volume->ID(), oldDirectory->ID(), newDirectory->ID(), id,
		newName));
	return B_OK;
}
