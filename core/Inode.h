// The in-memory object of one on-disk inode, and the scoped allocator that
// creates new inodes.
//
// An Inode holds its own block in the block cache for its whole life (it is a
// CachedBlock) and owns its BPlusTree, which is opened on first use.  The
// kernel's vnode layer owns the objects: kel_read_vnode builds one for a
// vnode id, Inode::Create builds one for a new inode and publishes it with
// new_vnode, and kel_release_vnode / kel_remove_vnode delete it.
//
// Locking:
// - fLock ("kel inode <group>.<start>") is a many-readers, one-writer lock over
//   the data stream and the tree: readers of data and tree searches take it
//   for reading, writers, truncation and tree changes for writing.  A change
//   takes it after the journal lock (its transaction is started first), as
//   the trees do; nothing waits for the journal while holding it.
// - fSmallDataLock is a recursive spin lock over the small-data area of the
//   inode block and the chain of attribute iterators; it is taken without
//   fLock by the attribute paths.
// - Create and Remove run inside the caller's transaction, which holds the
//   journal for the whole operation.
//
// Trust: everything in the inode block may come from a damaged device.  A
// block is accepted only if it passes check_inode_block, which also requires
// the inode to name the block it was read from.  The `etc` field is never
// interpreted: inodes under creation are found through a registry keyed by
// their block (IsBeingCreated), not through a value read from the disk.
//
// Loading by id (kel_read_vnode) may be handed an id that is out of date: a
// directory or index entry read just before the node was removed, or a block
// that a creation is filling and has not published yet.  CheckLoadable tells
// such blocks apart from inodes that may be loaded, so that the vnode layer
// never holds a node that a creator publishes later or one whose block is
// free.
#pragma once

#include "core/CachedBlock.h"
#include "core/Chain.h"
#include "core/Lock.h"
#include "core/kel.h"
#include "platform/status.h"
#include "platform/types.h"

#include <cstdint>

class AttributeIterator;
class BPlusTree;
class Transaction;
class Volume;

// What an attribute's index sees of its value: the type, the whole length,
// and the key (at most the first 256 bytes).
struct attribute_key {
	uint32_t type = 0;
	size_t length = 0;
	uint16_t keyLength = 0;
	uint8_t data[256];
};

// Access bits of CheckPermissions.
constexpr int KEL_R_OK = 4;
constexpr int KEL_W_OK = 2;
constexpr int KEL_X_OK = 1;

// The access asked for by an open mode: read-only gives R, write-only W, and
// read-write (or the undefined value 3) both.
int oModeToAccess(int omode);

// The validity test of an on-disk inode: B_BUSY while INODE_NOT_READY is set
// (the other fields may not be valid yet); B_ERROR unless the magic, the
// in-use flag, a one-block inode_num, the volume's inode size and parent and
// attributes runs inside the volume's groups (parent of length 1) all hold.
KEL_MUST_CHECK status_t kel_inode_init_check(const kel_inode* node, Volume* volume);

// The validity test of an inode block read from `block`: kel_inode_init_check
// (B_BUSY for an inode under creation, B_ERROR for one that is not valid),
// and B_ERROR when its inode_num does not name `block`.
KEL_MUST_CHECK status_t check_inode_block(Volume* volume, const kel_inode* node, off_t block);

class Inode : public CachedBlock {
public:
	// Binds the block of `id`.  With `empty` the block is taken from the cache
	// cleared, without reading the device.  `reenter` has no effect.
	Inode(Volume* volume, vnode_id id, bool empty = false, uint8_t reenter = 0);
	// Takes over the block `cached` holds.
	explicit Inode(CachedBlock* cached);
	~Inode();

	Inode(const Inode&) = delete;
	Inode& operator=(const Inode&) = delete;

	// B_IO_ERROR without a cached block.  With checkNode the block must pass
	// check_inode_block: B_BUSY passes through, other failures print
	// "inode at block %Ld corrupt!" and answer B_ERROR.  Then the lock's
	// InitCheck.
	KEL_MUST_CHECK status_t InitCheck(bool checkNode = true);

	kel_inode* Node() const { return reinterpret_cast<kel_inode*>(fBlock); }

	vnode_id ID() const;
	block_run BlockRun() const { return Node()->inode_num; }
	block_run Parent() const { return Node()->parent; }
	block_run Attributes() const { return Node()->attributes; }
	// The attribute directory's run set, and read by those outside the
	// change's transaction (a stat), under the small-data lock: such a
	// reader sees the whole run, old or new.
	void SetAttributes(block_run run);
	block_run LockedAttributes();
	int32_t Mode() const { return Node()->mode; }
	// The flags are read and changed atomically: a node's run-time and
	// deletion bits change while other threads (the checker, lookups) look
	// at them without the node's lock.
	int32_t Flags() const { return __atomic_load_n(&Node()->flags, __ATOMIC_ACQUIRE); }
	// A short link keeps its text where a stream's map would be, and
	// another writer's longer short text covers the size field as well: it
	// has no stream, so no size.
	off_t Size() const { return IsShortSymLink() ? 0 : Node()->data.size; }
	// Whether the recorded size is one the stream can hold: not negative,
	// inside the bytes its block map covers and inside the volume.  Whatever
	// is sized from a stream (a value handed out whole, a link's text) asks
	// this first: a damaged size must answer an error, not a huge allocation.
	bool HasValidSize() const;
	off_t LastModified() const { return Node()->last_modified_time; }

	// Change flag bits in the cached block; permanent bits reach the disk when
	// the caller writes the block back in its transaction.
	void SetFlags(int32_t flags) { __atomic_fetch_or(&Node()->flags, flags, __ATOMIC_ACQ_REL); }
	void ClearFlags(int32_t flags)
	{
		__atomic_fetch_and(&Node()->flags, ~flags, __ATOMIC_ACQ_REL);
	}

	Volume* GetVolume() const { return fVolume; }
	ReadWriteLock& Lock() { return fLock; }
	SimpleLock& SmallDataLock() { return fSmallDataLock; }

	off_t OldSize() const { return fOldSize; }
	off_t OldLastModified() const { return fOldLastModified; }
	void UpdateOldSize() { fOldSize = Size(); }
	void UpdateOldLastModified() { fOldLastModified = LastModified(); }
	// After an undone transaction: the indices hold these keys again.
	void RestoreOldKeys(off_t size, off_t lastModified)
	{
		fOldSize = size;
		fOldLastModified = lastModified;
	}

	// Type predicates, from the mode.
	// The type field is compared whole: a block device shares the
	// directory's bit and a socket the file's.
	bool IsContainer() const { return kel_is_container_mode(Mode()); }
	bool IsDirectory() const
	{
		return (Mode() & (S_INDEX_DIRECTORY | S_ATTRIBUTE_DIRECTORY)) == 0
			&& (Mode() & S_IFMT_MASK) == S_DIRECTORY;
	}
	bool IsIndex() const { return (Mode() & (S_INDEX_DIRECTORY | 0777)) == S_INDEX_DIRECTORY; }
	bool IsAttribute() const { return (Mode() & S_ATTRIBUTE) != 0; }
	bool IsRegularNode() const
	{
		return (Mode() & (S_ATTRIBUTE_DIRECTORY | S_INDEX_DIRECTORY | S_ATTRIBUTE)) == 0;
	}
	// A plain file or a symbolic link.
	bool IsFile() const
	{
		return (Mode() & S_IFMT_MASK) == S_FILE || (Mode() & S_IFMT_MASK) == S_SYMLINK;
	}
	// Whether the node has entries in the "last_modified" index (and, for a
	// file, in "size"): files and links, never directories or special nodes.
	bool InTimeIndex() const { return kel_is_file_or_link_mode(Mode()); }
	// A FIFO, socket or device node.
	bool IsSpecial() const { return kel_is_special_mode(Mode()); }
	bool IsSymLink() const { return (Mode() & S_IFMT_MASK) == S_SYMLINK; }
	bool IsShortSymLink() const { return IsSymLink() && (Flags() & INODE_LONG_SYMLINK) == 0; }
	bool HasUserAccessableStream() const { return (Mode() & S_IFMT_MASK) == S_FILE; }

	// R/W/X access for the calling user: B_READ_ONLY_DEVICE for W on a
	// read-only volume, B_NOT_ALLOWED when the permission bits refuse.
	KEL_MUST_CHECK status_t CheckPermissions(int accessMode) const;

	// The tree of a container, opened on first use; B_BAD_VALUE for a node
	// that is not a container.
	KEL_MUST_CHECK status_t GetTree(BPlusTree** tree);

	// A container without entries (a directory may hold "." and "..").
	// False when its tree cannot be read: nothing is removed on a guess.
	bool IsEmpty();

	// Creates a node named `name` in `parent` (which may be null: a node of
	// its own, like the indices root), or opens the existing one when the
	// name is taken and the open mode allows it.  Must run inside
	// `transaction`; a failure leaves nothing allocated (the caller then ends
	// the transaction without Done).  Either out pointer may be null.
	KEL_MUST_CHECK static status_t Create(Transaction* transaction, Inode* parent, const char* name,
		int32_t mode, int omode, uint32_t type, off_t* _id = nullptr, Inode** _inode = nullptr);

	// Removes the entry `name` from this container; the inode's blocks are
	// freed later by kel_remove_vnode.
	KEL_MUST_CHECK status_t Remove(Transaction* transaction, const char* name, off_t* _id, bool isDirectory);

	// A directory's modification time moves when an entry is made, removed
	// or renamed in it: the time is set and the block written through
	// `transaction`, the change's own.  Directories are in no time index.
	// Nothing for other nodes.
	KEL_MUST_CHECK status_t EntriesChanged(Transaction* transaction);
	// The change time (KEL_CHANGE_TIME_ENTRY_NAME) in the inode's time
	// encoding: the later of the modification time and the last change of
	// the node's status.
	int64_t ChangeTime();
	// Records a change of the node's status now, in the small-data area; a
	// full area keeps none (the modification time then stands in).  The
	// caller writes the block through `transaction`.
	KEL_MUST_CHECK status_t MarkChanged(Transaction* transaction);
	// Releases everything the inode owns on disk: stream, attributes, block.
	KEL_MUST_CHECK status_t Free(Transaction* transaction);

	// Whether an inode is being created in `block`: from the moment
	// InodeAllocator::New has the block, before anything in it changes,
	// until the creation is published (Unregister) or undone.
	static bool IsBeingCreated(Volume* volume, off_t block);

	// Whether `block`, whose cached copy is `node`, holds an inode that may
	// be loaded as a vnode, judged under the registry's lock so that no
	// creation starts or ends meanwhile:
	// - B_BUSY with `creating` set while an inode is being created in it; the
	//   block is not looked at (its creator may be filling it), and the
	//   node is not to be loaded: its creator publishes it;
	// - B_ENTRY_NOT_FOUND for a removed inode (INODE_DELETED: its block is
	//   freed, or is about to be, when the last reference goes) and for the
	//   block of an undone creation (INODE_NOT_READY without INODE_IN_USE);
	// - else check_inode_block (B_BUSY for INODE_NOT_READY without a creator,
	//   which no one will ever clear; B_ERROR for a damaged block).
	// A block that passes is in use and cannot be handed to a creation, so
	// the answer stays true while the caller builds and publishes the node.
	KEL_MUST_CHECK static status_t CheckLoadable(Volume* volume, const kel_inode* node, off_t block,
		bool* creating);

	// Changes the size of the data stream (see the data-stream part below).
	KEL_MUST_CHECK status_t SetFileSize(Transaction* transaction, off_t size);

	// Small data and attributes (SmallData.cpp, Attribute.cpp).
	//
	// The small-data area runs from the end of the fixed kel_inode to the end
	// of the inode block; its records are read from the device, so every walk
	// checks each record's whole extent against the block and answers B_ERROR
	// for one that runs past it.  Every function that walks or changes the
	// area requires fSmallDataLock (the walking ones assert it); the public
	// changing ones take it themselves.  Changes touch only the cached block:
	// the caller writes it through its transaction, except where a function
	// says it writes.  Positions count the entries other than the name entry.
	//
	// The entry at the cursor's successor (the first for a null cursor);
	// B_ENTRY_NOT_FOUND at the end, B_ERROR for a damaged record or no block.
	KEL_MUST_CHECK status_t GetNextSmallData(small_data** _item) const;
	// The entry called `name`, null when absent (or the area is damaged).
	small_data* FindSmallData(const char* name) const;
	// The name entry's data when it is a terminated string, else null.
	const char* Name() const;
	// Copies the name (at most 255 bytes and a zero) into a 256-byte buffer.
	KEL_MUST_CHECK status_t GetName(char* buffer) const;
	// Stores `name` as the name entry, moving other attributes out if needed.
	KEL_MUST_CHECK status_t SetName(Transaction* transaction, const char* name);
	// For the checker's repair: ends the area before its first record that
	// runs past the block (that record and what follows it cannot be read
	// anyway), so that the area can be walked and changed again.  Whether
	// something was cut.  Takes fSmallDataLock; the caller writes the block.
	bool CutDamagedSmallData();
	// Adds or replaces the entry `name`.  B_NAME_TOO_LONG for a name of
	// B_FILE_NAME_LENGTH bytes or more (it could not be listed or indexed);
	// B_DEVICE_FULL when it does not fit and `force` is off, in which case an
	// existing entry of that name is removed (the caller keeps the value in
	// an attribute inode and must write the block).
	KEL_MUST_CHECK status_t AddSmallData(Transaction* transaction, const char* name, uint32_t type,
		const uint8_t* data, size_t length, bool force = false);
	KEL_MUST_CHECK status_t RemoveSmallData(Transaction* transaction, const char* name);

	// Attributes, wherever they live.  Read and write take the attribute
	// inode's lock themselves; changes run inside the caller's transaction.
	KEL_MUST_CHECK status_t ReadAttribute(const char* name, int32_t type, off_t pos, uint8_t* buffer,
		size_t* _length);
	KEL_MUST_CHECK status_t WriteAttribute(Transaction* transaction, const char* name, int32_t type, off_t pos,
		const uint8_t* buffer, size_t* _length);
	KEL_MUST_CHECK status_t RemoveAttribute(Transaction* transaction, const char* name);
	// The type, length and key of attribute `name`; B_ENTRY_NOT_FOUND when
	// the node has no such attribute.
	KEL_MUST_CHECK status_t ReadAttributeKey(const char* name, attribute_key* key);
	// The attribute inode `name` with a vnode reference, which the caller
	// gives back with ReleaseAttribute.  B_ENTRY_NOT_FOUND when there is none.
	KEL_MUST_CHECK status_t GetAttribute(const char* name, Inode** attribute);
	void ReleaseAttribute(Inode* attribute);
	// Makes (or finds) the attribute inode `name`, creating the attribute
	// directory first when there is none; the reference passes to the caller.
	KEL_MUST_CHECK status_t CreateAttribute(Transaction* transaction, const char* name, uint32_t type,
		Inode** attribute);
	// The blocks of the attributes kept outside the inode block: the
	// attribute directory and every attribute inode with their streams.  0
	// without an attribute directory; what cannot be loaded counts nothing.
	// Takes the directory's lock itself, step by step.
	off_t AttributeBlocks();
	// Removes every attribute (small data other than the name, attribute
	// inodes), as the freeing of the inode needs.
	KEL_MUST_CHECK status_t RemoveAttributes(Transaction* transaction);

	// The chain of open attribute iterators (under fSmallDataLock).
	void AddIterator(AttributeIterator* iterator);
	void RemoveIterator(AttributeIterator* iterator);

private:
	KEL_MUST_CHECK status_t LocateSmallData(const char* name, small_data** _item, int32_t* _position,
		uint8_t** _end) const;
	KEL_MUST_CHECK status_t RemoveSmallData(small_data* item, int32_t position);
	KEL_MUST_CHECK status_t MakeSpaceForSmallData(Transaction* transaction, const char* name, int32_t bytes);
	void UpdateIterators(int32_t position, int8_t change);
	uint8_t* SmallDataEnd() const;

public:
	// End of the small data and attributes.

	// Data stream (DataStream.cpp).  The block map of the inode's data_stream:
	// mapping, reading and writing (dispatched to the access policy of the
	// inode's flags, core/Stream.h), growing with preallocation, trimming and
	// shrinking.  The caller holds Lock(): for reading around ReadAt, for
	// writing around everything else.  SetFileSize above belongs here too: it
	// grows (the new bytes read as zeros) or shrinks and writes the inode
	// block; B_BAD_VALUE for a negative size or an uncached inode,
	// B_DEVICE_FULL, EFBIG_STATUS beyond what the map can hold.
	KEL_MUST_CHECK status_t FindBlockRun(off_t pos, block_run& run, off_t& offset);
	KEL_MUST_CHECK status_t ReadAt(off_t pos, uint8_t* buffer, size_t* length);
	// Sets last_modified_time to the current second first.
	KEL_MUST_CHECK status_t WriteAt(Transaction* transaction, off_t pos, const uint8_t* buffer,
		size_t* length);
	KEL_MUST_CHECK status_t Append(Transaction* transaction, off_t bytes);
	// The blocks the stream side of the node takes: its own, its data (with
	// what is preallocated beyond the size) and the arrays of its map.
	// Attributes stored outside the inode block are AttributeBlocks().
	off_t AllocatedBlocks() const;
	// Gives back the blocks allocated beyond the size, writes the inode block.
	KEL_MUST_CHECK status_t Trim(Transaction* transaction);
	// Writes every cached data block of the stream to the device.
	KEL_MUST_CHECK status_t Sync();
	// Writes the stream's dirty data blocks and drops them from the cache,
	// for access that bypasses it; B_BUSY when one is held.
	KEL_MUST_CHECK status_t ForgetCachedData();

private:
	template<typename> friend class Stream;

	KEL_MUST_CHECK status_t ChangeFileSize(Transaction* transaction, off_t size, bool fillGap);
	KEL_MUST_CHECK status_t GrowStream(Transaction* transaction, off_t size);
	KEL_MUST_CHECK status_t ShrinkStream(Transaction* transaction, off_t size);
	KEL_MUST_CHECK status_t AllocateBlockArray(Transaction* transaction, block_run& run);
	KEL_MUST_CHECK status_t FreeStreamArray(Transaction* transaction, block_run* array, uint32_t count,
		off_t size, off_t& offset, off_t& max);
	KEL_MUST_CHECK status_t FreeStaticStreamArray(Transaction* transaction, int32_t level, block_run run,
		off_t size, off_t offset, off_t& max);
	KEL_MUST_CHECK status_t FillGapWithZeros(Transaction* transaction, off_t oldSize, off_t newPosition);
	// End of the data stream block.

private:
	friend class InodeAllocator;

	void Initialize();

	BPlusTree* fTree;  // made once under fTreeLock, published atomically by GetTree
	SimpleLock fTreeLock;
	ReadWriteLock fLock;
	off_t fOldSize;
	off_t fOldLastModified;
	SimpleLock fSmallDataLock;
	Chain<AttributeIterator> fIterators;
};

// Creates the inode of Inode::Create inside one transaction and undoes the
// creation (frees the inode and what it got) when it goes out of scope
// without Keep().  Used on one thread, inside the caller's transaction.
class InodeAllocator {
public:
	explicit InodeAllocator(Transaction* transaction);
	~InodeAllocator();

	InodeAllocator(const InodeAllocator&) = delete;
	InodeAllocator& operator=(const InodeAllocator&) = delete;

	// Allocates and fills a new inode block (INODE_IN_USE | INODE_NOT_READY)
	// near `parentRun` (null: no parent).  The block is registered as under
	// creation before its cached copy is cleared, so that a load by id never
	// looks at it while it is filled.  B_READ_ONLY_DEVICE on a read-only
	// volume.
	KEL_MUST_CHECK status_t New(const block_run* parentRun, int32_t mode, block_run& run, Inode** _inode);

	// Gives a new container its empty tree (and "." and ".." for a directory).
	KEL_MUST_CHECK status_t CreateTree();

	// Clears INODE_NOT_READY and writes the inode block through the
	// transaction; the creation is no longer undone.  The block stays
	// registered until Unregister.
	KEL_MUST_CHECK status_t Keep();

	// Ends the registration of the block as under creation: once the node is
	// published (a load by id then finds the vnode), or, for a node that is
	// not published, once it is complete (before the caller may lose its
	// reference to it).
	void Unregister();

private:
	friend class Inode;

	void Register(Volume* volume, off_t block);
	// Whether a registered creation has `block` (the registry's lock held).
	static bool IsRegisteredLocked(Volume* volume, off_t block);

	Transaction* fTransaction;
	block_run fRun;
	Inode* fInode;

	// The registration (guarded by the registry's lock): the block under
	// creation and the link to the next registered allocator.
	Volume* fVolume;
	off_t fBlock;
	bool fRegistered;
	InodeAllocator* fNextCreating;
};
