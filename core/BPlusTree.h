// The B+tree kept in the data stream of a container inode (directories,
// attribute directories, the indices root and every index), its node handle
// and its iterator.
//
// A tree maps keys of 1 to 256 bytes (strings, 32- and 64-bit integers,
// floats, doubles) to 64-bit values; a tree that allows duplicates keeps
// several values under one key in 64-byte fragments shared by the keys of a
// leaf and, beyond 7 values, in chains of duplicate nodes.  A new value goes
// into the node of its chain whose value range it falls in, so that the
// chains it builds stay sorted across their nodes, and the tree remembers the
// nodes of long chains (core/DuplicateChain.h): a change to a key with any
// number of values reads one or two of its duplicate nodes.  Byte 0 of the
// stream holds the header node; every other node occupies one node-sized slot
// at a multiple of the node size.  The records are in core/kel.h.
//
// Storage: the tree reaches its stream only through TreeStorage (map a stream
// offset to a device block, pin and release that block, log it through a
// transaction, resize the stream, the stream inode's lock and mode).  A tree
// opened on an Inode owns an InodeTreeStorage adapter; tests give the tree a
// storage of their own.
//
// Ownership: an Inode owns its BPlusTree (created by Inode::GetTree or by the
// inode allocator) and deletes it with itself.  The tree pins its header
// block from SetTo until it is destroyed or set again.  A CachedNode pins at
// most one block; pointers from it are valid while it holds that block.
// Iterators belong to their users; the tree keeps a chain of them so that it
// can move their positions after changes and stop them when it goes away.
//
// Locking: the stream's ReadWriteLock (Inode::Lock()) guards every node of the
// tree.  Find, Goto, Traverse and iterator Find hold it for reading; Insert,
// Remove and Replace for writing, for the whole descent and all node writes,
// inside the caller's transaction; the map of duplicate chains is used only
// by them.  fIteratorLock guards fIterators only; it
// is taken inside the stream lock (UpdateIterators) or alone (AddIterator,
// RemoveIterator, the destructor), and nothing takes the stream lock while
// holding it.
//
// Trust: every node comes from a device that may be damaged.  Node sizes,
// key counts, key lengths, links, duplicate counts, descents (bounded by the
// tree's depth) and sibling or duplicate walks (bounded by the number of
// node slots) are checked before use; a damaged tree answers B_ERROR (or
// B_IO_ERROR where a node cannot be read), never reads outside a node.
#pragma once

#include "cache/cache.h"
#include "core/Chain.h"
#include "core/Debug.h"
#include "core/DuplicateChain.h"
#include "core/Journal.h"
#include "core/Lock.h"
#include "core/Stack.h"
#include "core/Utility.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstdint>
#include <new>
#include <type_traits>

class BPlusTree;
class Inode;
class Transaction;
class TreeIterator;
struct chain_access;

// #pragma mark - Storage

// The data stream a tree lives in, as the tree uses it.  All calls are made
// with the stream lock held as the tree's contract says (for reading or for
// writing), except Lock() itself.
class TreeStorage {
public:
	virtual ~TreeStorage() = default;

	// False for a stream without its on-disk inode (nothing may be opened).
	virtual bool HasNode() = 0;
	// The stream's size in bytes.
	virtual off_t Size() = 0;
	// Sets the stream's size inside `transaction` (grow or cut).
	KEL_MUST_CHECK virtual status_t SetSize(Transaction* transaction, off_t size) = 0;
	// Grows the stream by `bytes` inside `transaction`.
	KEL_MUST_CHECK virtual status_t Append(Transaction* transaction, off_t bytes) = 0;
	// The device block that holds stream byte `offset` and the position of
	// that byte inside the block.
	KEL_MUST_CHECK virtual status_t MapOffset(off_t offset, off_t* blockNumber, uint32_t* inBlock) = 0;
	virtual uint32_t BlockSize() = 0;
	// Pins a device block in the cache; null when it cannot be read.
	virtual uint8_t* GetBlock(off_t blockNumber) = 0;
	virtual void ReleaseBlock(off_t blockNumber) = 0;
	// Logs one pinned block through `transaction`; B_BAD_VALUE without one.
	KEL_MUST_CHECK virtual status_t WriteBlock(Transaction* transaction, off_t blockNumber,
		const uint8_t* data) = 0;

	virtual ReadWriteLock& Lock() = 0;
	virtual int32_t Mode() = 0;
	// The inode's parent is its own block (the indices root): no duplicates.
	virtual bool ParentIsSelf() = 0;
	virtual vnode_id ID() = 0;
	// The inode's own run (for messages).
	virtual block_run Run() = 0;
	// Switches the volume to read-only mode (a corrupt key was found).
	virtual void Panic() = 0;
	// Prints the inode (a header that contradicts it).
	virtual void DumpNode() = 0;
};

// TreeStorage over an Inode's data stream.  A template only so that this
// header needs no more than a declaration of Inode; it is instantiated where
// a tree is opened on an Inode (which includes core/Inode.h).  Offsets are
// mapped with Inode::FindBlockRun, the stream grows with Inode::Append.
template<typename InodeType>
class InodeTreeStorage final : public TreeStorage {
public:
	explicit InodeTreeStorage(InodeType* inode) : fInode(inode) {}

	bool HasNode() override { return fInode != nullptr && fInode->Node() != nullptr; }
	off_t Size() override { return fInode->Size(); }
	KEL_MUST_CHECK status_t SetSize(Transaction* transaction, off_t size) override
	{
		return fInode->SetFileSize(transaction, size);
	}
	KEL_MUST_CHECK status_t Append(Transaction* transaction, off_t bytes) override
	{
		return fInode->Append(transaction, bytes);
	}
	KEL_MUST_CHECK status_t MapOffset(off_t offset, off_t* blockNumber, uint32_t* inBlock) override
	{
		block_run run;
		off_t runOffset;
		status_t status = fInode->FindBlockRun(offset, run, runOffset);
		if (status != B_OK)
			return status;
		auto* volume = fInode->GetVolume();
		off_t blockIndex = (offset - runOffset) >> volume->BlockShift();
		if (offset < runOffset || blockIndex >= run.length)
			return B_ERROR;
		*blockNumber = volume->ToBlock(run) + blockIndex;
		*inBlock = uint32_t((offset - runOffset) - (blockIndex << volume->BlockShift()));
		return B_OK;
	}
	uint32_t BlockSize() override { return fInode->GetVolume()->BlockSize(); }
	uint8_t* GetBlock(off_t blockNumber) override
	{
		auto* volume = fInode->GetVolume();
		return static_cast<uint8_t*>(
			get_block(volume->Device(), blockNumber, int(volume->BlockSize())));
	}
	void ReleaseBlock(off_t blockNumber) override
	{
		// Giving back a block this holds: nothing is left to report.
		ignore_status(release_block(fInode->GetVolume()->Device(), blockNumber));
	}
	KEL_MUST_CHECK status_t WriteBlock(Transaction* transaction, off_t blockNumber, const uint8_t* data) override
	{
		if (transaction == nullptr)
			return B_BAD_VALUE;
		return transaction->WriteBlocks(blockNumber, data, 1);
	}
	ReadWriteLock& Lock() override { return fInode->Lock(); }
	int32_t Mode() override { return fInode->Mode(); }
	bool ParentIsSelf() override { return fInode->Parent() == fInode->BlockRun(); }
	vnode_id ID() override { return fInode->ID(); }
	block_run Run() override { return fInode->BlockRun(); }
	void Panic() override { fInode->GetVolume()->Panic(); }
	void DumpNode() override { dump_inode(fInode->Node()); }

private:
	InodeType* fInode;
};

// #pragma mark - Node helpers

// The descent path: for every inner node its offset and the index of the
// child taken; for the leaf its offset.
struct node_and_key {
	off_t nodeOffset;
	uint16_t keyIndex;
};

// Duplicate arrays inside nodes (a sorted_array: int64 count, then values).
// Fragment i of a fragment node is at byte 64 × i (7 values); a duplicate
// node's array takes the place of overflow_link (count at byte 16, 125
// values from byte 24).
sorted_array* bplustree_fragment_at(bplustree_node* node, uint32_t index);
sorted_array* bplustree_duplicate_array(bplustree_node* node);
// The fragments of a node (node size / 64 of them) that hold values,
// counting stops at 2: 0, 1 or 2.
uint32_t bplustree_fragments_used(bplustree_node* node, uint32_t nodeSize);
// B_OK when the counts fit the node and every key lies inside the key area,
// ends after the previous one and is at most 256 bytes long.
KEL_MUST_CHECK status_t bplustree_check_integrity(const bplustree_node* node, uint32_t nodeSize);

// Negative, zero or positive as key1 sorts before, equal to or after key2
// under the attribute type code `typeCode`.  Floats and doubles compare with
// < and > (an infinity equals itself; a NaN sorts after everything and
// equals nothing).  A numeric key shorter than its type reads as if
// zero-padded; a string key is never read beyond its length.
int32_t compareKeys(uint32_t typeCode, const void* key1, int32_t keyLength1, const void* key2,
	int32_t keyLength2);

// #pragma mark - CachedNode

// A scoped handle on one node of a tree: SetTo pins the block that holds the
// node; Unset, the next SetTo and the destructor release it.
class CachedNode {
public:
	explicit CachedNode(BPlusTree* tree);
	CachedNode(BPlusTree* tree, off_t offset, bool check = true);
	~CachedNode();

	CachedNode(const CachedNode&) = delete;
	CachedNode& operator=(const CachedNode&) = delete;

	// The node at stream offset `offset`, or null: silently for an offset
	// that is not a node slot of the tree (0, not a multiple of the node
	// size, beyond maximum_size); with "kel: invalid node read ..." when
	// `check` finds links that are not valid or a value array that leaves
	// the node.  A failed check still holds the block until released.
	bplustree_node* SetTo(off_t offset, bool check = true);
	// Stream offset 0, without any test.
	bplustree_header* SetToHeader();
	void Unset();

	bplustree_node* Node() const { return fNode; }
	off_t Offset() const { return fOffset; }

	// A fresh, initialised node (from the free list, else by growing the
	// stream) that this handle then holds; the caller writes it back.
	KEL_MUST_CHECK status_t Allocate(Transaction* transaction, bplustree_node** node, off_t* offset);
	// Returns the node at `offset`, which this handle holds, to the tree.
	KEL_MUST_CHECK status_t Free(Transaction* transaction, off_t offset);
	// Logs the held block through the transaction.
	KEL_MUST_CHECK status_t WriteBack(Transaction* transaction);

private:
	uint8_t* InternalSetTo(off_t offset);

	BPlusTree* fTree;
	bplustree_node* fNode;
	uint8_t* fBlock;
	off_t fBlockNumber;
	off_t fOffset;
};

// #pragma mark - BPlusTree

enum bplustree_traversing {
	BPLUSTREE_FORWARD = 1,
	BPLUSTREE_BACKWARD = -1,

	BPLUSTREE_BEGIN = 0,
	BPLUSTREE_END = 1,
};

class BPlusTree {
public:
	// An empty tree: no stream, node size 1024, duplicates allowed, B_NO_INIT.
	BPlusTree();
	// Creates an empty tree in `stream` (SetTo with a transaction).
	BPlusTree(Transaction* transaction, TreeStorage* stream,
		int32_t nodeSize = BPLUSTREE_NODE_SIZE);
	// Opens the tree of `stream`.
	explicit BPlusTree(TreeStorage* stream);

	// The same on an Inode's stream; the tree owns the adapter it makes.
	template<typename InodeType,
		typename = std::enable_if_t<std::is_same<InodeType, Inode>::value>>
	BPlusTree(Transaction* transaction, InodeType* stream, int32_t nodeSize = BPLUSTREE_NODE_SIZE)
		:
		BPlusTree()
	{
		// The status stays in fStatus for InitCheck().
		if (AdoptStorage(new(std::nothrow) InodeTreeStorage<InodeType>(stream)) == B_OK)
			ignore_status(SetTo(transaction, fOwnedStorage, nodeSize));
	}
	template<typename InodeType,
		typename = std::enable_if_t<std::is_same<InodeType, Inode>::value>>
	explicit BPlusTree(InodeType* stream)
		:
		BPlusTree()
	{
		// The status stays in fStatus for InitCheck().
		if (AdoptStorage(new(std::nothrow) InodeTreeStorage<InodeType>(stream)) == B_OK)
			ignore_status(SetTo(fOwnedStorage));
	}

	// Stops every open iterator, then releases the header.
	~BPlusTree();

	BPlusTree(const BPlusTree&) = delete;
	BPlusTree& operator=(const BPlusTree&) = delete;

	// Creation: the stream gets a header and an empty root leaf (two nodes).
	// `nodeSize` must be a power of two from 1024 to the block size.
	KEL_MUST_CHECK status_t SetTo(Transaction* transaction, TreeStorage* stream,
		int32_t nodeSize = BPLUSTREE_NODE_SIZE);
	// Opening: the header must match the stream and its inode (B_ERROR,
	// B_BAD_TYPE); a node size that is not a power of two from 1024 to the
	// block size is refused before it is used.
	KEL_MUST_CHECK status_t SetTo(TreeStorage* stream);
	KEL_MUST_CHECK status_t InitCheck() const { return fStatus; }

	// Exact-match search in a tree without duplicates (B_BAD_TYPE for one
	// with): B_OK (value set when asked), B_ENTRY_NOT_FOUND, B_ERROR.
	KEL_MUST_CHECK status_t Find(const uint8_t* key, uint16_t keyLength, off_t* value);

	// Adds key/value.  B_NAME_IN_USE for an existing key in a tree without
	// duplicates; a tree with them adds the value to the key.
	KEL_MUST_CHECK status_t Insert(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);
	// For string trees: the 0-terminated `name` (B_BAD_TYPE for other trees).
	KEL_MUST_CHECK status_t Insert(Transaction* transaction, const char* name, off_t value);

	// Takes the key out of a tree without duplicates (the value is not
	// compared); in a tree with duplicates takes out the one value `value`
	// of the key (B_ENTRY_NOT_FOUND when a plain key holds another value).
	KEL_MUST_CHECK status_t Remove(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);
	KEL_MUST_CHECK status_t Remove(Transaction* transaction, const char* name, off_t value);

	// Sets the value of an existing key of a tree without duplicates.
	KEL_MUST_CHECK status_t Replace(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);

	int32_t CompareKeys(const void* key1, int32_t keyLength1, const void* key2,
		int32_t keyLength2) const;

	// Binary search inside one node: B_OK with the key's index and value,
	// B_ENTRY_NOT_FOUND with the insertion index and the child to descend
	// into, B_ERROR (and a volume panic) for a corrupt key.
	KEL_MUST_CHECK status_t FindKey(const bplustree_node* node, const uint8_t* key, uint16_t keyLength,
		uint16_t* index = nullptr, off_t* next = nullptr);
	// The path from the root to the leaf for `key`.
	KEL_MUST_CHECK status_t SeekDown(Stack<node_and_key>& stack, const uint8_t* key, uint16_t keyLength);

	static int32_t TypeCodeToKeyType(uint32_t typeCode);
	static int32_t ModeToKeyType(int32_t mode);

	// Read access for checkers and tests (the stream lock is the caller's).
	const bplustree_header* Header() const { return fHeader; }
	TreeStorage* Storage() const { return fStream; }
	int32_t NodeSize() const { return fNodeSize; }
	bool AllowDuplicates() const { return fAllowDuplicates; }

private:
	friend class CachedNode;
	friend class TreeIterator;

	KEL_MUST_CHECK status_t AdoptStorage(TreeStorage* storage);
	void ReleaseHeader();
	KEL_MUST_CHECK status_t CheckHeader(const bplustree_header* header);
	void SetAllowDuplicates();

	// The most nodes a descent visits and the most links a walk follows.
	uint32_t MaxDepth() const;
	off_t NodeCount() const;

	// Walks from the root to the leaf for `key`, which `cached` then holds
	// (read with checks); records the inner nodes in `stack` when given, and
	// the number of nodes visited in `levels`.
	KEL_MUST_CHECK status_t DescendLocked(const char* operation, const uint8_t* key, uint16_t keyLength,
		CachedNode& cached, Stack<node_and_key>* stack, uint32_t* levels);

	KEL_MUST_CHECK status_t InsertLocked(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);
	KEL_MUST_CHECK status_t SplitAndInsert(Transaction* transaction, CachedNode& cached, off_t nodeOffset,
		uint16_t index, uint8_t* key, uint16_t* keyLength, off_t* value, bool* done);
	KEL_MUST_CHECK status_t SplitNode(bplustree_node* node, off_t nodeOffset, bplustree_node* other,
		off_t otherOffset, uint16_t* keyIndex, uint8_t* key, uint16_t* keyLength, off_t* value);
	KEL_MUST_CHECK status_t InsertDuplicate(Transaction* transaction, CachedNode& cached,
		bplustree_node* node, uint16_t index, off_t value);
	KEL_MUST_CHECK status_t InsertIntoFragment(Transaction* transaction, CachedNode& cachedLeaf,
		bplustree_node* leaf, uint16_t index, off_t link, off_t value);
	KEL_MUST_CHECK status_t InsertIntoDuplicateNodes(Transaction* transaction, off_t link, off_t value);
	KEL_MUST_CHECK status_t InsertIntoChain(Transaction* transaction, chain_access& access,
		off_t value);
	KEL_MUST_CHECK status_t AddToSpan(Transaction* transaction, chain_access& access, int32_t span,
		off_t value);
	KEL_MUST_CHECK status_t SplitSpan(Transaction* transaction, chain_access& access, int32_t span,
		off_t value);
	KEL_MUST_CHECK status_t AddDuplicateNode(Transaction* transaction, chain_access& access,
		int32_t position, off_t value);
	KEL_MUST_CHECK status_t LoadDuplicateChain(off_t head, bool checkHead, chain_access& access);
	bplustree_node* ReadSpan(CachedNode& cached, chain_access& access, int32_t span);
	KEL_MUST_CHECK status_t FindFreeDuplicateFragment(const bplustree_node* node, CachedNode& cached,
		off_t* offset, bplustree_node** fragmentNode, uint32_t* fragmentIndex);

	KEL_MUST_CHECK status_t RemoveLocked(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);
	KEL_MUST_CHECK status_t RemoveDuplicate(Transaction* transaction, bplustree_node* node,
		CachedNode& cached, uint16_t index, off_t value);
	KEL_MUST_CHECK status_t RemoveFromFragment(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, uint16_t index, off_t link, off_t value);
	KEL_MUST_CHECK status_t RemoveFromDuplicateNodes(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, uint16_t index, off_t link, off_t value);
	KEL_MUST_CHECK status_t RemoveFromChain(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, uint16_t index, chain_access& access, off_t value);
	KEL_MUST_CHECK status_t MergeSpans(Transaction* transaction, bplustree_node* leaf, CachedNode& cachedLeaf,
		uint16_t index, chain_access& access, int32_t left);
	KEL_MUST_CHECK status_t UnlinkDuplicateNode(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, uint16_t index, CachedNode& cachedDuplicate);
	KEL_MUST_CHECK status_t DuplicateNodeToFragment(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, uint16_t index, CachedNode& cachedDuplicate);
	KEL_MUST_CHECK status_t RemoveEntryLocked(Transaction* transaction, bplustree_node* leaf,
		CachedNode& cachedLeaf, off_t leafOffset, uint16_t index);
	KEL_MUST_CHECK status_t ReplaceLocked(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
		off_t value);

	void InsertKey(bplustree_node* node, uint16_t index, const uint8_t* key,
		uint16_t keyLength, off_t value);
	void RemoveKey(bplustree_node* node, uint16_t index);

	void AddIterator(TreeIterator* iterator);
	void RemoveIterator(TreeIterator* iterator);
	void UpdateIterators(off_t offset, off_t nextOffset, uint16_t keyIndex, uint16_t splitAt,
		int8_t change);

	// NOTE: fCachedHeader releases the header block through fStream, so the
	// storage (possibly owned through fOwnedStorage) is deleted after it, in
	// the destructor's body.
	TreeStorage* fStream;
	TreeStorage* fOwnedStorage;
	bplustree_header* fHeader;
	CachedNode fCachedHeader;
	int32_t fNodeSize;
	bool fAllowDuplicates;
	status_t fStatus;

	// Guarded by fIteratorLock.
	SimpleLock fIteratorLock;
	Chain<TreeIterator> fIterators;

	// The long duplicate chains of this tree, by their first node; guarded
	// by the stream inode's write lock (only Insert and Remove use it).
	DuplicateChains fChains;

	// Counts changes of any key's duplicate nodes or fragments, so that an
	// iterator inside a key's values knows its position may be stale.
	// Written under the stream inode's write lock, read under its read lock.
	uint64_t fDuplicateChanges;
};

// #pragma mark - TreeIterator

// One walk over the keys of a tree in key order, a value at a time.  The
// iterator holds no lock and no block between steps; the tree moves its
// position after every insertion or removal in a leaf (Update) and stops it
// when the tree is destroyed (B_INTERRUPTED from then on).  The iterator must
// be destroyed before or after its tree, never concurrently with it.
class TreeIterator {
public:
	explicit TreeIterator(BPlusTree* tree);
	~TreeIterator();

	TreeIterator(const TreeIterator&) = delete;
	TreeIterator& operator=(const TreeIterator&) = delete;

	// Before the first key (BPLUSTREE_BEGIN) or after the last (BPLUSTREE_END).
	KEL_MUST_CHECK status_t Goto(int8_t to);
	KEL_MUST_CHECK status_t Rewind() { return Goto(BPLUSTREE_BEGIN); }

	// One step: a key with its value, or a further value of the current key
	// (duplicate 2, key outputs untouched).  `key` receives at most
	// `maxLength` bytes (string keys terminated within them).  duplicate: 0
	// a single value, 1 the first of several, 2 a further one.
	// B_ENTRY_NOT_FOUND at the end, B_INTERRUPTED once stopped.
	KEL_MUST_CHECK status_t Traverse(int8_t direction, void* key, uint16_t* keyLength, uint16_t maxLength,
		off_t* value, uint16_t* duplicate = nullptr);
	KEL_MUST_CHECK status_t GetNextEntry(void* key, uint16_t* keyLength, uint16_t maxLength, off_t* value,
		uint16_t* duplicate = nullptr)
	{
		return Traverse(BPLUSTREE_FORWARD, key, keyLength, maxLength, value, duplicate);
	}
	KEL_MUST_CHECK status_t GetPreviousEntry(void* key, uint16_t* keyLength, uint16_t maxLength,
		off_t* value, uint16_t* duplicate = nullptr)
	{
		return Traverse(BPLUSTREE_BACKWARD, key, keyLength, maxLength, value, duplicate);
	}

	// Positions so that the next forward step returns the first key not less
	// than `key`: B_OK when the key exists, else B_ENTRY_NOT_FOUND.
	KEL_MUST_CHECK status_t Find(const uint8_t* key, uint16_t keyLength);

	// The next step goes on with the next key, not the current key's values.
	void SkipDuplicates();

	// Position adjustment after a change of leaf `offset` (called by the tree
	// under fIteratorLock).
	void Update(off_t offset, off_t nextOffset, uint16_t keyIndex, uint16_t splitAt,
		int8_t change);
	void Stop();
	void Dump();

private:
	friend class Chain<TreeIterator>;
	friend class BPlusTree;

	KEL_MUST_CHECK status_t GotoLocked(int8_t to);
	KEL_MUST_CHECK status_t NextDuplicateLocked(off_t* value, uint16_t* duplicate, bool* found);
	void RelocateDuplicateLocked();
	bool SeekDuplicateLocked(off_t link, bplustree_node* node);
	KEL_MUST_CHECK status_t StepToKeyLocked(int8_t direction, CachedNode& cached,
		const bplustree_node** leaf);

	BPlusTree* fTree;
	off_t fCurrentNodeOffset;
	int32_t fCurrentKey;
	off_t fDuplicateNode;
	uint16_t fDuplicate;
	uint16_t fNumDuplicates;
	bool fIsFragment;
	// Links followed since the walk was positioned (leaves) or since the
	// current key's values began (duplicate nodes): a walk that follows more
	// links than the stream has nodes is caught in a loop.
	int8_t fLastDirection;
	off_t fLeavesPassed;
	off_t fDuplicateNodesPassed;
	// The key whose values are being walked, the largest value returned of
	// it, and the tree's duplicate change count when the position was last
	// known to be good: after a change the position is found again from the
	// key's current link instead of trusting a slot that may have been
	// freed, merged or reused meanwhile.
	uint8_t fKey[BPLUSTREE_MAX_KEY_LENGTH];
	uint16_t fKeyLength;
	off_t fLargestValue;
	uint64_t fSeenDuplicateChanges;
	TreeIterator* fNext;
};
