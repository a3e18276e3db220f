// One open listing of an inode's attributes: first the entries of the
// small-data area (in area order, without the name entry), then the
// attribute inodes of the attribute directory (in the directory's key order).
//
// The iterator registers with its inode for its whole life, so that adding
// or removing small-data entries moves its position with them (Update):
// removing an entry the listing already returned neither skips nor repeats
// the others.  The inode must outlive the iterator.
//
// Ownership: the iterator holds a vnode reference to the attribute directory
// once the listing reaches it, and owns its TreeIterator; both are given back
// by the destructor.
//
// Locking: the small-data steps run under the inode's fSmallDataLock (spin
// 500 us), as do registration and Update (whose callers hold that lock).
// One iterator is used by one thread at a time.
#pragma once

#include "platform/status.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

template<typename> class Chain;
class Inode;
class TreeIterator;

class AttributeIterator {
public:
	explicit AttributeIterator(Inode* inode);
	~AttributeIterator();

	AttributeIterator(const AttributeIterator&) = delete;
	AttributeIterator& operator=(const AttributeIterator&) = delete;

	KEL_MUST_CHECK status_t Rewind();

	// The next attribute: its name (terminated, into a buffer of
	// B_FILE_NAME_LENGTH bytes), the name's length, its type and its id (the
	// attribute inode's id, or a small-data entry's position).
	// B_ENTRY_NOT_FOUND at the end.  An entry whose name does not fit the
	// buffer (a damaged record) is stepped over with B_NAME_TOO_LONG.
	KEL_MUST_CHECK status_t GetNext(char* name, size_t* _length, uint32_t* _type, vnode_id* _id);

	// A small-data entry at `position` was added (+1) or removed (-1).
	void Update(uint16_t position, int8_t change);

private:
	friend class Chain<AttributeIterator>;

	int32_t fCurrentSmallData;
	Inode* fInode;
	Inode* fAttributes;
	TreeIterator* fIterator;
	AttributeIterator* fNext;
};
