// The attribute indices ("name", "size", "last_modified" and the indices of
// attributes), as the inode code uses them when nodes are created and removed.
//
// FIXME: this header declares only what the inode code uses; the index work
// owns it and completes it (SetTo, Update, the live-query path, UpdateName,
// UpdateSize, UpdateLastModified).  Until it lands, the definitions in
// core/InodePending.cpp answer B_ERROR: no index entry is made or removed.
//
// B_BAD_INDEX from any of these means "there is no such index" and never
// fails the caller's change.
#pragma once

#include "platform/types.h"

class Inode;
class Transaction;
class Volume;

class Index {
public:
	explicit Index(Volume* volume);
	~Index();

	Index(const Index&) = delete;
	Index& operator=(const Index&) = delete;

	status_t InsertName(Transaction* transaction, const char* name, Inode* inode);
	status_t RemoveName(Transaction* transaction, const char* name, Inode* inode);
	status_t InsertSize(Transaction* transaction, Inode* inode);
	status_t RemoveSize(Transaction* transaction, Inode* inode);
	status_t InsertLastModified(Transaction* transaction, Inode* inode);
	status_t RemoveLastModified(Transaction* transaction, Inode* inode);

private:
	Volume* fVolume;
};
