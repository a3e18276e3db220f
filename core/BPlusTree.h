// The B+tree kept in the data stream of a container inode (directories,
// attribute directories, the indices root and every index), and its iterator.
//
// FIXME: this header declares only what the inode code uses; the B+tree work
// owns it and completes it (node handles, search, insertion, removal,
// iteration).  Until it lands, the definitions in core/InodePending.cpp answer
// B_ERROR for every tree, so that no caller mistakes a missing tree for an
// empty or a changed one.
//
// Ownership: an Inode owns its BPlusTree (created lazily by Inode::GetTree or
// by the inode allocator for a new container) and deletes it with itself.
// Locking: the inode's ReadWriteLock guards the tree; searches hold it for
// reading, changes for writing, always inside the caller's transaction.
#pragma once

#include "core/kel.h"
#include "platform/types.h"

#include <cstdint>

class Inode;
class Transaction;

class BPlusTree {
public:
	// Creates an empty tree in the new inode's stream (node size 1024).
	BPlusTree(Transaction* transaction, Inode* stream, int32_t nodeSize = BPLUSTREE_NODE_SIZE);
	// Opens the tree stored in the stream.
	explicit BPlusTree(Inode* stream);
	~BPlusTree();

	BPlusTree(const BPlusTree&) = delete;
	BPlusTree& operator=(const BPlusTree&) = delete;

	// B_OK only for a tree that may be used.
	status_t InitCheck() const;

	// Exact-match search: B_OK (value set when asked), B_ENTRY_NOT_FOUND, or
	// another error for a damaged tree.
	status_t Find(const uint8_t* key, uint16_t keyLength, off_t* value);

	status_t Insert(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);
	status_t Remove(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);

private:
	status_t fStatus;
};

// A walk over the keys of a tree in key order.
class TreeIterator {
public:
	explicit TreeIterator(BPlusTree* tree);
	~TreeIterator();

	TreeIterator(const TreeIterator&) = delete;
	TreeIterator& operator=(const TreeIterator&) = delete;

	// The next key (copied into `key`, at most maxLength bytes, terminated)
	// and its value; B_ENTRY_NOT_FOUND once the walk is exhausted.
	status_t GetNextEntry(void* key, uint16_t* keyLength, uint16_t maxLength, off_t* value,
		uint16_t* duplicate = nullptr);

private:
	BPlusTree* fTree;
};
