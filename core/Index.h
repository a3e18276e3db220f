// The attribute indices: the built-in "name", "size" and "last_modified"
// indices fed from the inode's own fields, and the indices of attributes fed
// from attribute writes.
//
// An index is an inode in the volume's indices directory whose B+tree maps
// the values of one attribute (keys of the index's type, duplicates allowed)
// to the ids of the inodes that carry them.  Every change of an indexed value
// goes through Update, which first lets the volume's live queries see the
// change (Volume::UpdateLiveQueries) and then moves the inode's entry in the
// index, if that index exists.
//
// Ownership: an Index is local to one operation.  While set it holds a vnode
// reference to its index inode (fNode), given back by Unset and the
// destructor.  fName is the string it was set to, not copied: it must stay
// valid while the object is set.
//
// Locking: Update runs inside the caller's transaction (which owns the
// journal); the index trees take their own stream locks.  The live-query
// step runs before the index change, under the volume's query lock.
//
// B_BAD_INDEX from Update (and the Insert/Remove/Update helpers) means "there
// is no such index" and never fails the caller's change.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

class Inode;
class Transaction;
class Volume;

// The status of an index change for the change it is part of: no such
// index (B_BAD_INDEX) is no failure, any other error fails the change.
inline status_t index_status(status_t status)
{
	return status == B_BAD_INDEX ? B_OK : status;
}

class Index {
public:
	explicit Index(Volume* volume);
	~Index();

	Index(const Index&) = delete;
	Index& operator=(const Index&) = delete;

	// Looks up the index `name` in the indices directory and holds its inode.
	// B_ENTRY_NOT_FOUND when there is no indices directory or no such index,
	// B_BAD_VALUE when the indices tree cannot be opened.
	KEL_MUST_CHECK status_t SetTo(const char* name);
	void Unset();

	Inode* Node() const { return fNode; }
	const char* Name() const { return fName; }
	// The index's type code, 0 when not set or unrecognised.
	uint32_t Type();
	// 4 or 8 for numeric keys; 0 for strings, unknown types, or when not set.
	size_t KeySize();

	// Creates the index `name` of `type` (one of the seven key types, else
	// B_BAD_TYPE), creating the indices directory first when there is none.
	// B_FILE_EXISTS when an index of that name exists.  On success the
	// object is set to the new index.
	KEL_MUST_CHECK status_t Create(Transaction* transaction, const char* name, uint32_t type);

	// Moves the entry of `inode` in index `name` from `oldKey` to `newKey`
	// (either may be null: no entry before, or none after).  Type 'MIMS'
	// counts as 'CSTR'; type 0 compares the keys with the index's own type.
	// B_BAD_VALUE for a null name, no key, or a key of length 0.
	KEL_MUST_CHECK status_t Update(Transaction* transaction, const char* name, int32_t type,
		const uint8_t* oldKey, uint16_t oldLength, const uint8_t* newKey, uint16_t newLength,
		Inode* inode);

	// The "name" index.  A null name is no entry: the root has none, so
	// InsertName and RemoveName with a null name change nothing (B_OK).
	KEL_MUST_CHECK status_t InsertName(Transaction* transaction, const char* name, Inode* inode);
	KEL_MUST_CHECK status_t RemoveName(Transaction* transaction, const char* name, Inode* inode);
	KEL_MUST_CHECK status_t UpdateName(Transaction* transaction, const char* oldName, const char* newName,
		Inode* inode);

	// The "size" index, keyed by the data size; the old key is
	// Inode::OldSize(), which UpdateSize moves to Size() on success.
	KEL_MUST_CHECK status_t InsertSize(Transaction* transaction, Inode* inode);
	KEL_MUST_CHECK status_t RemoveSize(Transaction* transaction, Inode* inode);
	KEL_MUST_CHECK status_t UpdateSize(Transaction* transaction, Inode* inode);

	// The "last_modified" index, keyed by last_modified_time.
	KEL_MUST_CHECK status_t InsertLastModified(Transaction* transaction, Inode* inode);
	KEL_MUST_CHECK status_t RemoveLastModified(Transaction* transaction, Inode* inode);
	// Sets the inode's last_modified_time to `modified` (-1: now) with the
	// volume's counter in the low 16 bits, whatever the index result (the
	// caller writes the inode block), and moves the index entry.
	KEL_MUST_CHECK status_t UpdateLastModified(Transaction* transaction, Inode* inode, off_t modified = -1);

	// A node entering or leaving the volume as a whole: the live queries
	// hear of it once (op B_ENTRY_CREATED or B_ENTRY_REMOVED, with its
	// name), not once per index it enters or leaves.  InsertNode enters a
	// new file or link into "size" and "last_modified" (the caller has
	// entered its name); RemoveNode takes it out of every index it is in,
	// its attributes' included, so that no entry names a removed node.  The
	// caller has set INODE_DELETED, after which the node touches no index.
	KEL_MUST_CHECK status_t InsertNode(Transaction* transaction, Inode* inode, const char* name);
	KEL_MUST_CHECK status_t RemoveNode(Transaction* transaction, Inode* inode, const char* name);

	// Whether a value of `type` and `length` bytes can be a key of the index
	// this object is set to: the type is the index's ('MIMS' counting as
	// 'CSTR') and a numeric value has exactly the key's size.
	bool Fits(uint32_t type, size_t length);

	// Whether the index is still being filled (INODE_INDEX_FILLING): it
	// follows every change, but may lack values older than itself.
	bool IsIncomplete() const;

	// Updates that do not tell the live queries, for a caller that tells
	// them itself.
	void QuietLiveQueries() { fQuiet = true; }

private:
	KEL_MUST_CHECK status_t RemoveAttributeEntries(Transaction* transaction, Inode* inode);

	Volume* fVolume;
	Inode* fNode;
	const char* fName;
	bool fQuiet;
};

// Enters into the index `name` (set incomplete by its creator) every value
// of that attribute that nodes already hold, in transactions of a bounded
// size, and then marks it complete.  Idempotent: an interrupted fill is
// finished by running it again.  `progress`, when given, is called after
// each transaction with the number of nodes visited so far.
typedef void (*index_fill_progress)(void* data, uint64_t visited);
KEL_MUST_CHECK status_t fill_index(Volume* volume, const char* name, index_fill_progress progress = nullptr,
	void* data = nullptr);

// Whether `name` is one of the indices fed from the inode's own fields,
// which every volume keeps for its whole life.
bool is_builtin_index(const char* name);

// The mode bit (S_KEY_*) of an index of `type`, 0 for a type no index has.
int32_t index_mode_for_type(uint32_t type);

// The type code of an index whose mode is `mode`, 0 when its S_KEY_* bits
// name no type.
uint32_t index_type_for_mode(int32_t mode);
