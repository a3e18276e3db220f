#include "core/BPlusTree.h"

#include "core/Debug.h"
#include "core/Journal.h"
#include "core/Report.h"
#include "core/port.h"
#include "platform/status.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kHeadSize = bplustree_node::kHeadSize;
constexpr int64_t kFragmentCapacity = BPLUSTREE_MAX_FRAGMENT_VALUES;
constexpr int64_t kDuplicateCapacity = BPLUSTREE_MAX_DUPLICATE_VALUES;
// Bytes a node needs per key beyond the key itself: its key-length entry
// and its value.
constexpr uint32_t kEntryOverhead = 2 + 8;

// The index into this table is the key type stored in the header's data_type, so the order is part
// of the stored format. The table of mode bits below is indexed the same way and must keep the
// same order.
const uint32_t kTypeCodes[] = {
	KEL_STRING_TYPE, KEL_INT32_TYPE, KEL_UINT32_TYPE, KEL_INT64_TYPE, KEL_UINT64_TYPE,
	KEL_FLOAT_TYPE, KEL_DOUBLE_TYPE,
};
const int32_t kKeyTypeModeBits[] = {
	S_KEY_STRING, S_KEY_INT32, S_KEY_UINT32, S_KEY_INT64, S_KEY_UINT64, S_KEY_FLOAT,
	S_KEY_DOUBLE,
};
constexpr uint32_t kNumKeyTypes = sizeof(kTypeCodes) / sizeof(kTypeCodes[0]);

// A node holding `count` keys of `length` bytes in all stays strictly below
// the node size.
bool node_fits(uint32_t count, uint32_t length, int32_t nodeSize)
{
	// The key area is rounded up to 8 bytes before the 10 bytes per key are added, so a single
	// extra key byte can cost 8. The comparison is strict: a node that would fill its slot exactly
	// counts as full.
	return kel_round_up8(kHeadSize + length) + kEntryOverhead * count < uint32_t(nodeSize);
}

uint32_t node_bytes(uint32_t count, uint32_t length)
{
	return kel_round_up8(kHeadSize + length) + kEntryOverhead * count;
}

// A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1536 & 1535 is 1024
// and is refused. The upper bound lets a whole node lie in one block.
bool is_valid_node_size(uint32_t nodeSize, uint32_t blockSize)
{
	return nodeSize >= uint32_t(BPLUSTREE_NODE_SIZE) && nodeSize <= blockSize
		&& (nodeSize & (nodeSize - 1)) == 0;
}

// The place of the values depends on the node's current key count and key length. Whoever changes
// those counts must take the old offset first, and the index is not checked here.
off_t value_at(const bplustree_node* node, uint32_t index)
{
	return kel_load<int64_t>(
		reinterpret_cast<const uint8_t*>(node) + node->ValuesOffset() + 8 * index);
}

void set_value_at(bplustree_node* node, uint32_t index, off_t value)
{
	kel_store<int64_t>(reinterpret_cast<uint8_t*>(node) + node->ValuesOffset() + 8 * index,
		value);
}

// Key `index`, or null when its length entry, its bytes or its length do not
// fit the node: the entry must lie inside the node, the key must start at or
// after the previous key's end, end inside the key area and be at most 256
// bytes long.
const uint8_t* checked_key(const bplustree_node* node, int32_t index, uint16_t* length,
	uint32_t nodeSize)
{
	if (index < 0 || index >= node->all_key_count)
		return nullptr;
	// The length entry itself must lie inside the node before it is read below, because the key
	// count that places it comes from the stream.
	if (node->KeyLengthsOffset() + 2 * (uint32_t(index) + 1) > nodeSize)
		return nullptr;
	const uint16_t* ends = node->KeyLengths();
	// Length entries hold the running end of each key, not its own length. With ends 3 and 7, key
	// 1 starts at byte 3 and is 4 bytes long; key 0 has no predecessor and starts at 0.
	uint16_t start = index == 0 ? 0 : ends[index - 1];
	uint16_t end = ends[index];
	if (start > end || end > node->all_key_length || end - start > BPLUSTREE_MAX_KEY_LENGTH
		|| kHeadSize + end + kEntryOverhead > nodeSize)
		return nullptr;
	*length = uint16_t(end - start);
	return node->Keys() + start;
}

// The problem CheckIntegrity finds, or null.
const char* integrity_problem(const bplustree_node* node, uint32_t nodeSize)
{
	// The raw counts are bounded before the keys are walked, so the loop below cannot run past
	// what a node of this size could hold.
	if (node->all_key_count > nodeSize || node->all_key_length > nodeSize
		|| node->UsedSize() > nodeSize)
		return "invalid node: key/length count";
	for (int32_t i = 0; i < node->all_key_count; i++) {
		uint16_t length;
		if (checked_key(node, i, &length, nodeSize) == nullptr)
			return "invalid node: keys corrupted";
	}
	// The keys fill the key area exactly: entries are moved by these counts.
	uint16_t end = node->all_key_count == 0 ? 0 : node->KeyLengths()[node->all_key_count - 1];
	if (end != node->all_key_length)
		return "invalid node: keys corrupted";
	return nullptr;
}

// Copies at most `size` leading bytes into a zeroed 64-bit value, so a numeric key that is too
// short reads as if padded with zero bytes. A 2-byte key read as a 4-byte number supplies the
// first two bytes and leaves the other two 0. A negative length copies nothing.
int64_t load_padded(const void* key, int32_t length, size_t size)
{
	uint64_t value = 0;
	memcpy(&value, key, length < int32_t(size) ? size_t(length < 0 ? 0 : length) : size);
	return int64_t(value);
}

template<typename T>
int32_t compare_numbers(T a, T b)
{
	if (a < b)
		return -1;
	if (a > b)
		return 1;
	if (a == b)
		return 0;
	// A NaN equals nothing.
	return 1;
}

template<typename T>
T load_number(const void* key, int32_t length)
{
	// The bytes pass through a zero-filled integer and are copied out again, which avoids an
	// unaligned read from the key area and works for floating-point types too.
	int64_t raw = load_padded(key, length, sizeof(T));
	T value;
	memcpy(&value, &raw, sizeof(T));
	return value;
}

// Watches a node for the length of an insertion or removal and tests it when
// the operation is done with it: a failure is one of our own faults.
class NodeChecker {
public:
	// Only the pointer is kept. The block behind the node must stay held until the checker is
	// destroyed.
	NodeChecker(const bplustree_node* node, int32_t nodeSize)
		:
		fNode(node),
		fSize(nodeSize)
	{
	}
	// The test runs on every way out of the enclosing scope, including early error returns, and it
	// looks at the node as it is in memory at that moment, written back or not.
	~NodeChecker()
	{
		if (fNode == nullptr)
			return;
		const char* problem = integrity_problem(fNode, uint32_t(fSize));
		if (problem != nullptr)
			kel_debugger(problem);
	}

	NodeChecker(const NodeChecker&) = delete;
	NodeChecker& operator=(const NodeChecker&) = delete;

private:
	const bplustree_node* fNode;
	int32_t fSize;
};

}  // namespace

// #pragma mark - Node helpers

sorted_array* bplustree_fragment_at(bplustree_node* node, uint32_t index)
{
	// Fragments are laid out from byte 0 of the slot, so fragment 0 covers the bytes that are
	// links in a tree node. That is why fragment nodes are fetched with the link check turned off.
	return reinterpret_cast<sorted_array*>(
		reinterpret_cast<uint8_t*>(node) + BPLUSTREE_FRAGMENT_SIZE * index);
}

// The array starts behind the first 16 bytes, which leaves left_link and right_link usable to
// chain duplicate nodes. The bytes behind those two links belong to the array, so the other node
// fields have no meaning in a duplicate node.
sorted_array* bplustree_duplicate_array(bplustree_node* node)
{
	return reinterpret_cast<sorted_array*>(reinterpret_cast<uint8_t*>(node) + 16);
}

// Counting stops at the second fragment in use, so the result is 0, 1 or 2, where 2 means "more
// than one". The callers need to know just whether a fragment has the node to itself.
uint32_t bplustree_fragments_used(bplustree_node* node, uint32_t nodeSize)
{
	uint32_t used = 0;
	for (uint32_t i = 0; i < nodeSize / BPLUSTREE_FRAGMENT_SIZE; i++) {
		if (bplustree_fragment_at(node, i)->count > 0 && ++used > 1)
			break;
	}
	return used;
}

status_t bplustree_check_integrity(const bplustree_node* node, uint32_t nodeSize)
{
	return integrity_problem(node, nodeSize) == nullptr ? B_OK : B_ERROR;
}

// The sign of the result gives the order and 0 means equal; the size of the number carries no
// meaning. A missing key or an unknown type yields -1, which a caller cannot tell from "smaller".
int32_t compareKeys(uint32_t typeCode, const void* key1, int32_t keyLength1, const void* key2,
	int32_t keyLength2)
{
	if (key1 == nullptr || key2 == nullptr)
		return -1;

	switch (typeCode) {
		case KEL_STRING_TYPE:
		{
			// Only the common length is compared by content, since stored keys carry no terminator
			// and the next key follows directly.
			int32_t length = keyLength1 < keyLength2 ? keyLength1 : keyLength2;
			if (length < 0)
				return -1;
			const char* text1 = static_cast<const char*>(key1);
			const char* text2 = static_cast<const char*>(key2);
			int result = strncmp(text1, text2, size_t(length));
			if (result != 0)
				return result;
			// Equal up to the shorter length: a key ends at its length (what
			// lies behind it counts as its terminator).
			char next1 = length < keyLength1 ? text1[length] : 0;
			char next2 = length < keyLength2 ? text2[length] : 0;
			// Comparing "ab" with "abc" finds the end on one side and 'c' on the other, so the
			// lengths decide: 2 - 3 is -1. Comparing "ab" with "ab" plus a stored zero byte finds
			// 0 on both sides, and the keys are equal although their lengths differ.
			if (next1 == 0 && next2 == 0)
				return 0;
			return keyLength1 - keyLength2;
		}
		case KEL_INT32_TYPE:
			return compare_numbers(load_number<int32_t>(key1, keyLength1),
				load_number<int32_t>(key2, keyLength2));
		case KEL_UINT32_TYPE:
			return compare_numbers(load_number<uint32_t>(key1, keyLength1),
				load_number<uint32_t>(key2, keyLength2));
		case KEL_INT64_TYPE:
			return compare_numbers(load_number<int64_t>(key1, keyLength1),
				load_number<int64_t>(key2, keyLength2));
		case KEL_UINT64_TYPE:
			return compare_numbers(load_number<uint64_t>(key1, keyLength1),
				load_number<uint64_t>(key2, keyLength2));
		case KEL_FLOAT_TYPE:
			return compare_numbers(load_number<float>(key1, keyLength1),
				load_number<float>(key2, keyLength2));
		case KEL_DOUBLE_TYPE:
			return compare_numbers(load_number<double>(key1, keyLength1),
				load_number<double>(key2, keyLength2));
		default:
			return -1;
	}
}

// #pragma mark - CachedNode

CachedNode::CachedNode(BPlusTree* tree)
	:
	fTree(tree),
	fNode(nullptr),
	fBlock(nullptr),
	fBlockNumber(0),
	fOffset(BPLUSTREE_NULL_LINK)
{
}

// A constructor has no result to return, so a caller learns of a failed fetch by finding Node()
// null.
CachedNode::CachedNode(BPlusTree* tree, off_t offset, bool check)
	:
	CachedNode(tree)
{
	SetTo(offset, check);
}

// Node pointers obtained through this object must not be used after it goes out of scope or is set
// to another offset, because the block is released then.
CachedNode::~CachedNode()
{
	Unset();
}

void CachedNode::Unset()
{
	// The test is on the block and not on the node: a node that failed its check leaves fNode null
	// while its block is still held and has to be released.
	if (fBlock != nullptr) {
		fTree->fStream->ReleaseBlock(fBlockNumber);
		fBlock = nullptr;
	}
	fNode = nullptr;
	fOffset = BPLUSTREE_NULL_LINK;
}

// Overwrites the members without releasing anything, so callers run Unset first; otherwise the
// block held before would never be released. On failure nothing is held.
uint8_t* CachedNode::InternalSetTo(off_t offset)
{
	TreeStorage* stream = fTree->fStream;
	if (offset < 0 || offset >= stream->Size())
		return nullptr;

	off_t blockNumber;
	uint32_t inBlock;
	if (stream->MapOffset(offset, &blockNumber, &inBlock) != B_OK)
		return nullptr;
	// A node never straddles two blocks.
	uint32_t needed = offset == 0 ? uint32_t(sizeof(bplustree_header)) : uint32_t(fTree->fNodeSize);
	// The header needs just its own size, because it is read when an existing tree is opened,
	// before the tree's real node size is known. The sum is made in 64 bits so that it cannot wrap
	// around.
	if (uint64_t(inBlock) + needed > stream->BlockSize())
		return nullptr;

	uint8_t* block = stream->GetBlock(blockNumber);
	if (block == nullptr) {
		report_error("InternalSetTo", 1, B_IO_ERROR);
		return nullptr;
	}
	fBlock = block;
	fBlockNumber = blockNumber;
	fOffset = offset;
	return block + inBlock;
}

// Returns null for an offset that is not a node slot, for a block that cannot be had and for a
// node that fails the check. The previous node is released first, even when the new one then
// cannot be fetched.
bplustree_node* CachedNode::SetTo(off_t offset, bool check)
{
	if (fTree == nullptr || fTree->fStream == nullptr) {
		report_error("SetTo", 1, B_BAD_VALUE);
		return nullptr;
	}
	Unset();

	const bplustree_header* header = fTree->fHeader;
	int32_t nodeSize = fTree->fNodeSize;
	// Offset 0 is the header and never a node. The last legal slot starts one node size before the
	// end: with 1024-byte nodes and a maximum_size of 4096 that is 3072.
	if (header == nullptr || offset <= 0 || offset > header->maximum_size - nodeSize
		|| offset % nodeSize != 0)
		return nullptr;

	uint8_t* data = InternalSetTo(offset);
	if (data == nullptr)
		return nullptr;
	bplustree_node* node = reinterpret_cast<bplustree_node*>(data);

	// The check reads the node as a tree node. Fragment nodes, duplicate nodes, free nodes and
	// slots not yet initialized hold other data in these fields, so callers pass false for them.
	if (check
		&& (!header->IsValidLink(node->left_link) || !header->IsValidLink(node->right_link)
			|| !header->IsValidLink(node->overflow_link)
			|| node->UsedSize() > uint32_t(nodeSize))) {
		kel_print("kel: invalid node read from offset %lld, inode at %lld\n",
			static_cast<long long>(offset), static_cast<long long>(fTree->fStream->ID()));
		return nullptr;
	}
	fNode = node;
	return fNode;
}

bplustree_header* CachedNode::SetToHeader()
{
	if (fTree == nullptr || fTree->fStream == nullptr) {
		report_error("SetToHeader", 1, B_BAD_VALUE);
		return nullptr;
	}
	Unset();
	return reinterpret_cast<bplustree_header*>(InternalSetTo(0));
}

status_t CachedNode::Allocate(Transaction* transaction, bplustree_node** _node, off_t* _offset)
{
	if (transaction == nullptr || fTree == nullptr || fTree->fHeader == nullptr
		|| fTree->fStream == nullptr)
		return report_error("Allocate", 1, B_BAD_VALUE);

	bplustree_header* header = fTree->fHeader;
	int32_t nodeSize = fTree->fNodeSize;

	off_t offset = header->free_node_pointer;
	if (SetTo(offset, false) != nullptr) {
		// A free list that leads to a node in use, or away from the tree,
		// is damaged: handing the node out would overwrite it.
		if (fNode->overflow_link != BPLUSTREE_FREE_MARK
			|| !header->IsValidLink(fNode->left_link)) {
			Unset();
			return report_error("Allocate", 2, B_ERROR);
		}
		header->free_node_pointer = fNode->left_link;
		status_t status = fTree->fCachedHeader.WriteBack(transaction);
		if (status != B_OK)
			return status;
		fNode->Initialize();
		*_node = fNode;
		*_offset = offset;
		return B_OK;
	}

	offset = header->maximum_size;
	status_t status = fTree->fStream->Append(transaction, nodeSize);
	if (status != B_OK)
		return status;
	// The slot must exist before it can be read.
	header->maximum_size += nodeSize;
	if (SetTo(offset, false) == nullptr
		|| fTree->fCachedHeader.WriteBack(transaction) != B_OK) {
		Unset();
		header->maximum_size -= nodeSize;
		// Best effort: the growth already failed and its transaction is undone, which restores the
		// stream as well.
		ignore_status(fTree->fStream->SetSize(transaction, header->maximum_size));
		return report_error("Allocate", 3, B_ERROR);
	}
	fNode->Initialize();
	*_node = fNode;
	*_offset = offset;
	return B_OK;
}

// The node to free must be the one held by this object; the offset is passed again as a
// cross-check. After the last slot was freed nothing is held any more, so the node pointer must
// not be used.
status_t CachedNode::Free(Transaction* transaction, off_t offset)
{
	if (transaction == nullptr || fTree == nullptr || fTree->fStream == nullptr
		|| offset == BPLUSTREE_NULL_LINK || fNode == nullptr || offset != fOffset)
		return report_error("Free", 1, B_BAD_VALUE);

	bplustree_header* header = fTree->fHeader;
	int32_t nodeSize = fTree->fNodeSize;

	if (offset == header->maximum_size - nodeSize) {
		// The last slot: the stream shrinks instead.  Free nodes that then
		// end the stream stay on the free list.
		Unset();
		// The block is released before the stream shrinks beneath it. If shrinking fails, the old
		// size is restored, so that header and stream keep agreeing as CheckHeader demands.
		header->maximum_size -= nodeSize;
		status_t status = fTree->fStream->SetSize(transaction, header->maximum_size);
		if (status != B_OK) {
			header->maximum_size += nodeSize;
			return status;
		}
		return fTree->fCachedHeader.WriteBack(transaction);
	}

	// The node is pushed on the front of the free list. The mark in overflow_link is what Allocate
	// looks for before it hands the node out again.
	fNode->left_link = header->free_node_pointer;
	fNode->overflow_link = BPLUSTREE_FREE_MARK;
	if (WriteBack(transaction) != B_OK)
		return report_error("Free", 2, B_ERROR);
	// The header takes up the node only after the node itself was written; when that write fails,
	// the list still starts where it did.
	header->free_node_pointer = offset;
	return fTree->fCachedHeader.WriteBack(transaction);
}

status_t CachedNode::WriteBack(Transaction* transaction)
{
	if (transaction == nullptr || fTree == nullptr || fTree->fStream == nullptr
		|| fBlock == nullptr)
		return report_error("WriteBack", 1, B_BAD_VALUE);
	// The whole block is written, not just the node. Other nodes in the same block go out with it,
	// in whatever state they have in memory.
	return fTree->fStream->WriteBlock(transaction, fBlockNumber, fBlock);
}

// #pragma mark - BPlusTree

BPlusTree::BPlusTree()
	:
	fStream(nullptr),
	fOwnedStorage(nullptr),
	fHeader(nullptr),
	fCachedHeader(this),
	fNodeSize(BPLUSTREE_NODE_SIZE),
	fAllowDuplicates(true),
	fStatus(B_NO_INIT),
	fDuplicateChanges(0)
{
}

BPlusTree::BPlusTree(Transaction* transaction, TreeStorage* stream, int32_t nodeSize)
	:
	BPlusTree()
{
	// The status stays in fStatus for InitCheck().
	ignore_status(SetTo(transaction, stream, nodeSize));
}

BPlusTree::BPlusTree(TreeStorage* stream)
	:
	BPlusTree()
{
	// The status stays in fStatus for InitCheck().
	ignore_status(SetTo(stream));
}

BPlusTree::~BPlusTree()
{
	{
		SimpleLocker locker(fIteratorLock);
		// An iterator may outlive the tree. Stopping it clears its tree pointer, so that its later
		// calls return B_INTERRUPTED or an error and its destructor does not try to leave a
		// registry that is gone.
		for (TreeIterator* iterator = fIterators.Next(nullptr); iterator != nullptr;
				iterator = fIterators.Next(iterator))
			iterator->Stop();
	}
	// The header block is released through the stream, so this must come before the owned storage
	// is deleted. The destructor of fCachedHeader runs later and then finds nothing held.
	ReleaseHeader();
	delete fOwnedStorage;
}

// Takes ownership: the storage is deleted together with the tree. A null pointer is taken for a
// failed allocation and leaves the tree unusable.
status_t BPlusTree::AdoptStorage(TreeStorage* storage)
{
	if (storage == nullptr) {
		fStatus = B_NO_MEMORY;
		return report_error("SetTo", 1, B_NO_MEMORY);
	}
	fOwnedStorage = storage;
	return B_OK;
}

void BPlusTree::ReleaseHeader()
{
	// Must run while fStream still names the stream the header came from, which is why both SetTo
	// methods call it before they store the new stream.
	if (fStream != nullptr)
		fCachedHeader.Unset();
	fHeader = nullptr;
}

void BPlusTree::SetAllowDuplicates()
{
	int32_t mode = fStream->Mode();
	// Duplicates are allowed when the mode says so outright, and for an index directory unless the
	// stream is its own parent.
	fAllowDuplicates = ((mode & S_INDEX_DIRECTORY) != 0 && !fStream->ParentIsSelf())
		|| (mode & S_DUPLICATES_ALLOWED) != 0;
}

status_t BPlusTree::SetTo(Transaction* transaction, TreeStorage* stream, int32_t nodeSize)
{
	ReleaseHeader();
	fChains.Clear();
	fStream = stream;
	if (stream == nullptr || transaction == nullptr || !stream->HasNode()
		|| !is_valid_node_size(uint32_t(nodeSize), stream->BlockSize()))
		return fStatus = report_error("SetTo", 2, B_BAD_VALUE);

	fNodeSize = nodeSize;
	fHeader = fCachedHeader.SetToHeader();
	if (fHeader == nullptr || stream->Size() != 2 * off_t(nodeSize)) {
		fCachedHeader.Unset();
		status_t status = stream->SetSize(transaction, 2 * off_t(nodeSize));
		if (status != B_OK)
			return fStatus = report_error("SetTo", 3, status);
		fHeader = fCachedHeader.SetToHeader();
		if (fHeader == nullptr)
			return fStatus = report_error("SetTo", 4, B_ERROR);
	}

	SetAllowDuplicates();

	fHeader->magic = BTREE_MAGIC;
	fHeader->node_size = uint32_t(nodeSize);
	fHeader->max_number_of_levels = 1;
	fHeader->data_type = uint32_t(ModeToKeyType(stream->Mode()));
	fHeader->root_node_pointer = nodeSize;
	fHeader->free_node_pointer = BPLUSTREE_NULL_LINK;
	fHeader->maximum_size = 2 * off_t(nodeSize);
	if (fCachedHeader.WriteBack(transaction) != B_OK)
		return fStatus = report_error("SetTo", 5, B_ERROR);

	CachedNode cached(this);
	bplustree_node* root = cached.SetTo(nodeSize, false);
	if (root == nullptr)
		return fStatus = report_error("SetTo", 6, B_ERROR);
	root->Initialize();
	return fStatus = cached.WriteBack(transaction);
}

// Works on raw header data from the stream. The stored size must equal the real stream size, and
// both the root and the free list head must be valid links, before any node is fetched on their
// word.
status_t BPlusTree::CheckHeader(const bplustree_header* header)
{
	// The node size is checked before anything divides by it or reads a node.
	if (header->magic != BTREE_MAGIC
		|| !is_valid_node_size(header->node_size, fStream->BlockSize())
		|| header->maximum_size != fStream->Size()
		|| header->root_node_pointer % off_t(header->node_size) != 0
		|| !header->IsValidLink(header->root_node_pointer)
		|| !header->IsValidLink(header->free_node_pointer))
		return B_ERROR;
	return B_OK;
}

status_t BPlusTree::SetTo(TreeStorage* stream)
{
	ReleaseHeader();
	fChains.Clear();
	fStream = stream;
	if (stream == nullptr || !stream->HasNode())
		return fStatus = report_error("SetTo", 7, B_BAD_VALUE);

	fHeader = fCachedHeader.SetToHeader();
	if (fHeader == nullptr)
		return fStatus = report_error("SetTo", 8, B_NO_INIT);
	if (CheckHeader(fHeader) != B_OK)
		return fStatus = report_error("SetTo", 9, B_ERROR);
	fNodeSize = int32_t(fHeader->node_size);

	int32_t mode = stream->Mode();
	bool containerMode = kel_is_container_mode(mode);
	if (fHeader->data_type >= kNumKeyTypes
		|| ((mode & S_INDEX_DIRECTORY) != 0
			&& (mode & S_INDEX_TYPES) != kKeyTypeModeBits[fHeader->data_type])
		|| !containerMode) {
		dump_bplustree_header(fHeader);
		stream->DumpNode();
		return fStatus = report_error("SetTo", 10, B_BAD_TYPE);
	}

	SetAllowDuplicates();

	CachedNode cached(this, fHeader->root_node_pointer, true);
	if (cached.Node() == nullptr)
		return fStatus = report_error("SetTo", 11, B_ERROR);
	return fStatus = B_OK;
}

// Returns the position in the type table, which is the form the header stores, or -1 for a type
// that cannot be a key.
int32_t BPlusTree::TypeCodeToKeyType(uint32_t typeCode)
{
	for (uint32_t i = 0; i < kNumKeyTypes; i++) {
		if (kTypeCodes[i] == typeCode)
			return int32_t(i);
	}
	return -1;
}

int32_t BPlusTree::ModeToKeyType(int32_t mode)
{
	return int32_t(bplustree_key_type_for_mode(mode));
}

int32_t BPlusTree::CompareKeys(const void* key1, int32_t keyLength1, const void* key2,
	int32_t keyLength2) const
{
	// The stored type is tested again before it indexes the table, so a header with a bad type
	// cannot lead to a read outside it.
	uint32_t type = fHeader != nullptr && fHeader->data_type < kNumKeyTypes
		? kTypeCodes[fHeader->data_type] : 0;
	return compareKeys(type, key1, keyLength1, key2, keyLength2);
}

// The depth in the header is capped by the number of slots, so a wildly wrong level count cannot
// make a descent run long.
uint32_t BPlusTree::MaxDepth() const
{
	off_t nodes = NodeCount();
	uint32_t levels = fHeader->max_number_of_levels;
	return off_t(levels) < nodes ? levels : uint32_t(nodes);
}

// Counts slots of every kind, the header and free nodes included. A new tree with 1024-byte nodes
// has 2048 / 1024 = 2. The loop guards use it as an upper bound, not as an exact count.
off_t BPlusTree::NodeCount() const
{
	return fHeader->maximum_size / fNodeSize;
}

// Binary search that also says where a missing key belongs. With keys 10, 20, 30 and a search for
// 25, the middle key 20 moves the start to 2, then 30 sets the index to 2: the first key that is
// not smaller. The result is B_OK for a match, B_ENTRY_NOT_FOUND otherwise, and B_ERROR for a
// corrupted node, which callers must keep apart.
status_t BPlusTree::FindKey(const bplustree_node* node, const uint8_t* key, uint16_t keyLength,
	uint16_t* _index, off_t* _next)
{
	// An empty node has no key to compare with; the insert position is 0, and the way on is the
	// overflow link.
	if (node->all_key_count == 0) {
		if (_index != nullptr)
			*_index = 0;
		if (_next != nullptr)
			*_next = node->overflow_link;
		return B_ENTRY_NOT_FOUND;
	}

	int32_t first = 0;
	int32_t last = node->all_key_count - 1;
	int32_t saveIndex = 0;
	while (first <= last) {
		int32_t i = (first + last) >> 1;
		uint16_t length;
		const uint8_t* searchKey = checked_key(node, i, &length, uint32_t(fNodeSize));
		if (searchKey == nullptr) {
			fStream->Panic();
			return report_error("FindKey", 1, B_ERROR);
		}
		int32_t cmp = CompareKeys(key, keyLength, searchKey, length);
		if (cmp < 0) {
			last = i - 1;
			saveIndex = i;
		} else if (cmp > 0) {
			first = i + 1;
			saveIndex = i + 1;
		} else {
			if (_index != nullptr)
				*_index = uint16_t(i);
			if (_next != nullptr)
				*_next = value_at(node, uint32_t(i));
			return B_OK;
		}
	}

	if (_index != nullptr)
		*_index = uint16_t(saveIndex);
	// In an inner node the value beside a key leads to the child for keys up to and including it,
	// and the overflow link leads to the child for keys greater than all of them. On a leaf this
	// result has no use when the key is missing.
	if (_next != nullptr) {
		*_next = saveIndex == node->all_key_count
			? off_t(node->overflow_link) : value_at(node, uint32_t(saveIndex));
	}
	return B_ENTRY_NOT_FOUND;
}

// Walks from the root to the leaf that holds the key or would hold it, and leaves that leaf in
// `cached`. With a stack, it also records the offset of each node and the index taken there, the
// leaf on top, which is the order an insertion needs to go back up. The caller must hold the
// stream lock.
status_t BPlusTree::DescendLocked(const char* operation, const uint8_t* key,
	uint16_t keyLength, CachedNode& cached, Stack<node_and_key>* stack, uint32_t* _levels)
{
	// A valid tree is max_number_of_levels deep: a longer descent runs in a
	// loop of inner nodes.
	uint32_t maxDepth = MaxDepth();
	off_t offset = fHeader->root_node_pointer;
	for (uint32_t visited = 1; visited <= maxDepth; visited++) {
		const bplustree_node* node = cached.SetTo(offset, true);
		if (node == nullptr)
			return report_error(operation, 1, B_ERROR);
		if (node->IsLeaf()) {
			// The leaf is recorded with index 0 as a placeholder; InsertLocked searches the leaf
			// again to find the real position.
			if (stack != nullptr && stack->Push(node_and_key{offset, 0}) != B_OK)
				return report_error(operation, 2, B_NO_MEMORY);
			if (_levels != nullptr)
				*_levels = visited;
			return B_OK;
		}

		uint16_t index;
		off_t next;
		status_t status = FindKey(node, key, keyLength, &index, &next);
		if (status == B_ERROR)
			return report_error(operation, 3, B_ERROR);
		// A node that names itself as its child would be read again until the depth limit; this
		// catches it at once.
		if (next == offset)
			return report_error(operation, 4, B_ERROR);
		if (stack != nullptr && stack->Push(node_and_key{offset, index}) != B_OK)
			return report_error(operation, 5, B_NO_MEMORY);
		offset = next;
	}
	// The loop ended on an inner node, so it is released and a caller cannot take it for a leaf.
	cached.Unset();
	return report_error(operation, 6, B_ERROR);
}

// Only offsets and indices remain in the stack; the leaf is released on return and must be fetched
// again.
status_t BPlusTree::SeekDown(Stack<node_and_key>& stack, const uint8_t* key, uint16_t keyLength)
{
	CachedNode cached(this);
	return DescendLocked("SeekDown", key, keyLength, cached, &stack, nullptr);
}

status_t BPlusTree::Find(const uint8_t* key, uint16_t keyLength, off_t* _value)
{
	if (keyLength == 0 || keyLength > BPLUSTREE_MAX_KEY_LENGTH || key == nullptr)
		return report_error("Find", 1, B_BAD_VALUE);
	if (fStatus != B_OK)
		return B_NO_INIT;
	// With duplicates a stored value may be a link to a list of values, which a single result
	// cannot express. Such trees are read through an iterator.
	if (fAllowDuplicates)
		return report_error("Find", 2, B_BAD_TYPE);

	ReadLocked locked(fStream->Lock());

	CachedNode cached(this);
	uint32_t levels;
	if (DescendLocked("Find", key, keyLength, cached, nullptr, &levels) != B_OK)
		return report_error("Find", 3, B_ERROR);

	uint16_t index;
	off_t value;
	status_t status = FindKey(cached.Node(), key, keyLength, &index, &value);
	if (status == B_OK && _value != nullptr)
		*_value = value;
	// The depth reached is compared with the header after the search. A difference is reported to
	// the debugger but does not change the result.
	if (levels != fHeader->max_number_of_levels)
		kel_debugger("levels don't match");
	return status;
}

// #pragma mark - Insertion

void BPlusTree::InsertKey(bplustree_node* node, uint16_t index, const uint8_t* key,
	uint16_t keyLength, off_t value)
{
	// There is no test for space here: the caller must have made sure that the entry fits. An
	// index beyond the count leaves the node untouched.
	uint32_t count = node->all_key_count;
	if (index > count)
		return;

	uint8_t* base = reinterpret_cast<uint8_t*>(node);
	const uint16_t* oldEnds = node->KeyLengths();
	uint32_t keyStart = index == 0 ? 0 : oldEnds[index - 1];
	uint32_t oldKeyLength = node->all_key_length;
	// These offsets follow from the two counts, so they are taken before the counts change below
	// and again afterwards; the moves go from the old layout to the new one.
	uint32_t oldLengths = node->KeyLengthsOffset();
	uint32_t oldValues = node->ValuesOffset();

	node->all_key_count = uint16_t(count + 1);
	node->all_key_length = uint16_t(oldKeyLength + keyLength);
	uint32_t newLengths = node->KeyLengthsOffset();
	uint32_t newValues = node->ValuesOffset();

	// Everything moves up; each array is moved before the one below it can
	// grow into it: values, then key lengths (upper parts first), then keys.
	memmove(base + newValues + 8 * (index + 1), base + oldValues + 8 * index, 8 * (count - index));
	memmove(base + newValues, base + oldValues, 8 * index);
	kel_store<int64_t>(base + newValues + 8 * index, value);

	memmove(base + newLengths + 2 * (index + 1), base + oldLengths + 2 * index,
		2 * (count - index));
	memmove(base + newLengths, base + oldLengths, 2 * index);
	uint16_t* ends = node->KeyLengths();
	// With ends 3 and 7, a 4-byte key put in at index 1 starts at 3 and ends at 7, and the old end
	// 7 behind it becomes 11. The ends are now 3, 7, 11.
	ends[index] = uint16_t(keyStart + keyLength);
	for (uint32_t i = index + 1; i <= count; i++)
		ends[i] = uint16_t(ends[i] + keyLength);

	uint8_t* keys = node->Keys();
	// The key bytes move last, because until now the longer key area could still overlap the old
	// length entries.
	memmove(keys + keyStart + keyLength, keys + keyStart, oldKeyLength - keyStart);
	memcpy(keys + keyStart, key, keyLength);
}

// Takes the first `remove` entries out of a node whose keys were validated.
static void remove_leading_keys(bplustree_node* node, uint32_t remove)
{
	if (remove == 0)
		return;
	uint8_t* base = reinterpret_cast<uint8_t*>(node);
	uint32_t count = node->all_key_count;
	// The end of the last removed key is the number of key bytes that go. With ends 3, 7, 12 and
	// two entries removed, 7 bytes leave and 5 remain.
	uint32_t removedLength = node->KeyLengths()[remove - 1];
	uint32_t oldLengths = node->KeyLengthsOffset();
	uint32_t oldValues = node->ValuesOffset();
	uint32_t newCount = count - remove;
	uint32_t newKeyLength = node->all_key_length - removedLength;

	// Everything moves down, keys first, so nothing is overwritten unread.
	memmove(node->Keys(), node->Keys() + removedLength, newKeyLength);
	// The counts change only after the old offsets were saved above; from here on the offset
	// methods describe the smaller layout.
	node->all_key_count = uint16_t(newCount);
	node->all_key_length = uint16_t(newKeyLength);
	uint32_t newLengths = node->KeyLengthsOffset();
	uint32_t newValues = node->ValuesOffset();
	memmove(base + newLengths, base + oldLengths + 2 * remove, 2 * newCount);
	uint16_t* ends = node->KeyLengths();
	// The remaining ends still count from the old start of the key area: 12 becomes 12 - 7 = 5.
	for (uint32_t i = 0; i < newCount; i++)
		ends[i] = uint16_t(ends[i] - removedLength);
	memmove(base + newValues, base + oldValues + 8 * remove, 8 * newCount);
}

namespace {

// The sequence of a full node's entries with the new entry at `newIndex`,
// addressed by position.  Byte counts come from the validated key lengths.
struct MergedEntries {
	const bplustree_node* node;
	uint32_t newIndex;
	const uint8_t* newKey;
	uint16_t newKeyLength;
	off_t newValue;

	// One more than the node holds, since the new entry is counted although it is stored nowhere
	// yet.
	uint32_t Count() const { return uint32_t(node->all_key_count) + 1; }

	// Key bytes of the first `m` entries.
	uint32_t BytesBefore(uint32_t m) const
	{
		// With old ends 3, 7, 12 and a 5-byte key at index 1, the sums before positions 0 to 4 are
		// 0, 3, 8, 12 and 17. Up to the new entry the old sums hold; behind it they lag by one
		// position and lack the new key's bytes.
		if (m <= newIndex)
			return OldBytesBefore(m);
		return OldBytesBefore(m - 1) + newKeyLength;
	}
	uint32_t OldBytesBefore(uint32_t j) const
	{
		return j == 0 ? 0 : node->KeyLengths()[j - 1];
	}

	const uint8_t* KeyAt(uint32_t m, uint16_t* length) const
	{
		if (m == newIndex) {
			*length = newKeyLength;
			return newKey;
		}
		// Positions behind the new entry map to the old entry one place earlier. The pointer
		// returned leads into the node itself and is stale once the node's keys are moved.
		uint32_t j = m < newIndex ? m : m - 1;
		uint32_t start = OldBytesBefore(j);
		*length = uint16_t(node->KeyLengths()[j] - start);
		return node->Keys() + start;
	}
	off_t ValueAt(uint32_t m) const
	{
		if (m == newIndex)
			return newValue;
		return value_at(node, m < newIndex ? m : m - 1);
	}
};

// The number of leading entries that go to the new left node: the split
// that fits both halves with the smaller of the two larger ones.  An inner
// node drops the entry behind the left part (it goes to the parent).
// -1 when no split fits.
int32_t choose_split(const MergedEntries& entries, bool inner, int32_t nodeSize)
{
	// Every split is tried, because keys differ in length and the middle entry need not be the
	// middle of the bytes. With five equally long entries a leaf splits 2 and 3, while an inner
	// node puts 2 on each side and gives up the one between.
	uint32_t total = entries.Count();
	uint32_t allBytes = entries.BytesBefore(total);
	int32_t best = -1;
	uint32_t bestSize = 0;
	for (uint32_t left = 1; left + (inner ? 1 : 0) <= total && left < total; left++) {
		uint32_t leftBytes = entries.BytesBefore(left);
		uint32_t rightFirst = left + (inner ? 1 : 0);
		uint32_t rightCount = total - rightFirst;
		uint32_t rightBytes = allBytes - entries.BytesBefore(rightFirst);
		if (!node_fits(left, leftBytes, nodeSize) || !node_fits(rightCount, rightBytes, nodeSize))
			continue;
		uint32_t leftSize = node_bytes(left, leftBytes);
		uint32_t rightSize = node_bytes(rightCount, rightBytes);
		uint32_t larger = leftSize > rightSize ? leftSize : rightSize;
		// Only a strictly smaller result replaces the best one, so of equal splits the one with
		// fewer entries on the left is kept.
		if (best < 0 || larger < bestSize) {
			best = int32_t(left);
			bestSize = larger;
		}
	}
	return best;
}

}  // namespace

// Divides the node's entries plus a new one between `other`, which becomes the left sibling, and
// the node, which keeps the upper part and its offset. On return key, length and value describe
// the entry for the parent, so the key buffer must have room for BPLUSTREE_MAX_KEY_LENGTH + 1
// bytes. The error returns come before either node is changed.
status_t BPlusTree::SplitNode(bplustree_node* node, off_t nodeOffset, bplustree_node* other,
	off_t otherOffset, uint16_t* _keyIndex, uint8_t* key, uint16_t* _keyLength, off_t* _value)
{
	uint32_t count = node->all_key_count;
	uint32_t keyIndex = *_keyIndex;
	if (keyIndex > count)
		return B_BAD_VALUE;
	if (bplustree_check_integrity(node, uint32_t(fNodeSize)) != B_OK) {
		fStream->Panic();
		return B_ERROR;
	}

	bool inner = !node->IsLeaf();
	// This view reads from the node and from the caller's key buffer, so neither may change until
	// the left node and the separator have been copied out.
	MergedEntries entries{node, keyIndex, key, *_keyLength, *_value};
	int32_t split = choose_split(entries, inner, fNodeSize);
	if (split < 0)
		return B_ERROR;
	uint32_t leftCount = uint32_t(split);

	// The left node receives the first entries.
	other->left_link = node->left_link;
	// The new node is linked in before the old one. Since the old node keeps its offset, its right
	// neighbour and the parent's link to it stay correct.
	other->right_link = nodeOffset;
	other->overflow_link = BPLUSTREE_NULL_LINK;
	other->all_key_count = uint16_t(leftCount);
	other->all_key_length = uint16_t(entries.BytesBefore(leftCount));
	uint8_t* keys = other->Keys();
	uint16_t* ends = other->KeyLengths();
	uint32_t end = 0;
	for (uint32_t m = 0; m < leftCount; m++) {
		uint16_t length;
		const uint8_t* entryKey = entries.KeyAt(m, &length);
		memcpy(keys + end, entryKey, length);
		end += length;
		ends[m] = uint16_t(end);
		set_value_at(other, m, entries.ValueAt(m));
	}

	// The separator: the dropped entry of an inner node (its child becomes
	// the left node's overflow), else the left node's last key.
	uint8_t separator[BPLUSTREE_MAX_KEY_LENGTH + 1];
	// The separator goes to a buffer of its own: its source may lie in the node, whose keys move
	// below, and the caller's buffer still holds the new key that may have to be inserted.
	uint16_t separatorLength;
	uint32_t separatorIndex = inner ? leftCount : leftCount - 1;
	const uint8_t* separatorKey = entries.KeyAt(separatorIndex, &separatorLength);
	memcpy(separator, separatorKey, separatorLength);
	if (inner)
		other->overflow_link = entries.ValueAt(leftCount);

	// The node keeps the rest, in place.
	uint32_t rightFirst = leftCount + (inner ? 1 : 0);
	// Counts how many of the old entries left the node. If three entries went to the left and the
	// new one is among them, only two came from the node and only two are taken out.
	uint32_t oldRemoved = rightFirst - (keyIndex < rightFirst ? 1 : 0);
	remove_leading_keys(node, oldRemoved);
	// When the new entry belongs to the right part, its index is counted from the first entry that
	// stayed. An entry that went left, or that became the separator of an inner node, is not
	// inserted here.
	if (keyIndex >= rightFirst)
		InsertKey(node, uint16_t(keyIndex - rightFirst), key, *_keyLength, *_value);
	node->left_link = otherOffset;

	memcpy(key, separator, separatorLength);
	key[separatorLength] = 0;
	*_keyLength = separatorLength;
	*_value = otherOffset;
	return B_OK;
}

// The write lock is held for the whole insertion, splits up to the root included, so readers do
// not see a half-changed tree.
status_t BPlusTree::Insert(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
	off_t value)
{
	if (keyLength == 0 || keyLength > BPLUSTREE_MAX_KEY_LENGTH || key == nullptr)
		return report_error("Insert", 1, B_BAD_VALUE);
	if (fStatus != B_OK)
		return B_NO_INIT;

	WriteLocked locked(fStream->Lock());
	return InsertLocked(transaction, key, keyLength, value);
}

status_t BPlusTree::Insert(Transaction* transaction, const char* name, off_t value)
{
	if (fStatus != B_OK)
		return B_NO_INIT;
	if (fHeader->data_type != BPLUSTREE_STRING_TYPE)
		return B_BAD_TYPE;
	if (name == nullptr)
		return report_error("Insert", 2, B_BAD_VALUE);
	// The length is looked for no further than one byte past the limit, which is enough to tell
	// that a name is too long. An empty name has length 0 and is turned down by the other Insert.
	size_t length = strnlen(name, BPLUSTREE_MAX_KEY_LENGTH + 1);
	if (length > BPLUSTREE_MAX_KEY_LENGTH)
		return report_error("Insert", 3, B_BAD_VALUE);
	return Insert(transaction, reinterpret_cast<const uint8_t*>(name), uint16_t(length), value);
}

// Works from the leaf upwards. Each round puts one entry into one node: first the caller's key,
// then, after each split, the separator with the offset of the new left node. The loop ends when a
// node has room, when the root was split or on an error.
status_t BPlusTree::InsertLocked(Transaction* transaction, const uint8_t* key,
	uint16_t keyLength, off_t value)
{
	Stack<node_and_key> stack;
	if (SeekDown(stack, key, keyLength) != B_OK)
		return report_error("Insert", 4, B_ERROR);

	// A private copy is needed because a split replaces the key by the separator, and the caller's
	// key is const and may be shorter than the separator.
	uint8_t keyBuffer[BPLUSTREE_MAX_KEY_LENGTH + 1];
	memcpy(keyBuffer, key, keyLength);
	keyBuffer[keyLength] = 0;

	node_and_key nodeAndKey;
	while (stack.Pop(&nodeAndKey)) {
		CachedNode cached(this);
		bplustree_node* node = cached.SetTo(nodeAndKey.nodeOffset, true);
		if (node == nullptr)
			return report_error("Insert", 5, B_ERROR);
		// Declared after `cached`, so it is destroyed first and still finds the node's block held.
		NodeChecker checker(node, fNodeSize);

		uint16_t index = nodeAndKey.keyIndex;
		if (node->IsLeaf()) {
			// Only the leaf is searched again. For an inner node the index from the descent still
			// holds: the separator goes in there with the left node as its child, and the old
			// link, now one place higher, keeps leading to the right node.
			status_t status = FindKey(node, keyBuffer, keyLength, &index);
			if (status == B_OK) {
				if (fAllowDuplicates)
					return InsertDuplicate(transaction, cached, node, index, value);
				return report_error("Insert", 6, B_NAME_IN_USE);
			}
			if (status != B_ENTRY_NOT_FOUND)
				return report_error("Insert", 7, B_ERROR);
		}
		// InsertKey and SplitNode move memory by the node's own counts, so the node is validated
		// in full before either runs. FindKey looked at just the keys on its search path.
		if (index > node->all_key_count
			|| bplustree_check_integrity(node, uint32_t(fNodeSize)) != B_OK) {
			fStream->Panic();
			return report_error("Insert", 8, B_ERROR);
		}

		if (node_fits(node->all_key_count + 1u, node->all_key_length + uint32_t(keyLength),
				fNodeSize)) {
			InsertKey(node, index, keyBuffer, keyLength, value);
			// No node changes its offset here, so only the key position of iterators at or behind
			// the new index moves up by one.
			UpdateIterators(nodeAndKey.nodeOffset, BPLUSTREE_NULL_LINK, index, 0, 1);
			return cached.WriteBack(transaction);
		}

		bool done = false;
		// On return the key buffer, length and value hold the entry for the parent, which the next
		// round inserts. When the root was split there is no parent left, and `done` ends the
		// loop.
		status_t status = SplitAndInsert(transaction, cached, nodeAndKey.nodeOffset, index,
			keyBuffer, &keyLength, &value, &done);
		if (status != B_OK || done)
			return status;
	}
	return report_error("Insert", 9, B_ERROR);
}

status_t BPlusTree::SplitAndInsert(Transaction* transaction, CachedNode& cached,
	off_t nodeOffset, uint16_t index, uint8_t* key, uint16_t* keyLength, off_t* value,
	bool* _done)
{
	bplustree_node* node = cached.Node();

	CachedNode cachedNewRoot(this);
	bplustree_node* newRoot = nullptr;
	off_t newRootOffset = BPLUSTREE_NULL_LINK;
	if (nodeOffset == fHeader->root_node_pointer) {
		status_t status = cachedNewRoot.Allocate(transaction, &newRoot, &newRootOffset);
		if (status != B_OK)
			return status;
	}

	CachedNode cachedOther(this);
	bplustree_node* other;
	off_t otherOffset;
	status_t status = cachedOther.Allocate(transaction, &other, &otherOffset);
	if (status != B_OK) {
		// The step already failed and its transaction is undone; that failure is the answer.
		if (newRoot != nullptr)
			ignore_status(cachedNewRoot.Free(transaction, newRootOffset));
		return status;
	}
	NodeChecker otherChecker(other, fNodeSize);

	uint16_t insertIndex = index;
	if (SplitNode(node, nodeOffset, other, otherOffset, &index, key, keyLength, value) != B_OK) {
		// The later slot first, so that both can shrink the stream.
		// the step already failed and its transaction is undone; that failure is the answer
		ignore_status(cachedOther.Free(transaction, otherOffset));
		// The step already failed and its transaction is undone; that failure is the answer.
		if (newRoot != nullptr)
			ignore_status(cachedNewRoot.Free(transaction, newRootOffset));
		return report_error("SplitNode", 1, B_ERROR);
	}

	if (cached.WriteBack(transaction) != B_OK || cachedOther.WriteBack(transaction) != B_OK)
		return report_error("Insert", 10, B_ERROR);

	UpdateIterators(nodeOffset, otherOffset, insertIndex, other->all_key_count, 1);

	if (other->left_link != BPLUSTREE_NULL_LINK) {
		CachedNode cachedLeft(this);
		bplustree_node* left = cachedLeft.SetTo(other->left_link, true);
		if (left == nullptr)
			return report_error("Insert", 11, B_ERROR);
		left->right_link = otherOffset;
		if (cachedLeft.WriteBack(transaction) != B_OK)
			return report_error("Insert", 12, B_ERROR);
	}

	if (newRoot == nullptr)
		return B_OK;

	InsertKey(newRoot, 0, key, *keyLength, *value);
	newRoot->overflow_link = nodeOffset;
	if (cachedNewRoot.WriteBack(transaction) != B_OK)
		return report_error("Insert", 13, B_ERROR);
	fHeader->root_node_pointer = newRootOffset;
	fHeader->max_number_of_levels++;
	*_done = true;
	return fCachedHeader.WriteBack(transaction);
}

// Looks for an empty fragment in the fragment nodes that the given leaf's keys already use; other
// leaves are not searched. On success `cached` holds the fragment node, and the caller must fill
// the fragment and write it back. The indices stay valid just as long as that node is not changed
// otherwise.
status_t BPlusTree::FindFreeDuplicateFragment(const bplustree_node* node, CachedNode& cached,
	off_t* _offset, bplustree_node** _fragment, uint32_t* _index)
{
	uint32_t fragments = uint32_t(fNodeSize) / BPLUSTREE_FRAGMENT_SIZE;
	for (uint32_t i = 0; i < node->all_key_count; i++) {
		off_t link = value_at(node, i);
		if (bplustree_node::LinkType(link) != BPLUSTREE_LINK_DUPLICATE_FRAGMENT)
			continue;
		// Fetched without the check because fragment data lies where a tree node has its links. A
		// node that cannot be read is passed over, as another key's fragment node may still have
		// room.
		bplustree_node* fragment = cached.SetTo(bplustree_node::FragmentOffset(link), false);
		if (fragment == nullptr) {
			kel_print("kel: Could not get duplicate fragment at %lld\n",
				static_cast<long long>(link));
			continue;
		}
		for (uint32_t j = 0; j < fragments; j++) {
			if (bplustree_fragment_at(fragment, j)->count == 0) {
				*_offset = bplustree_node::FragmentOffset(link);
				*_fragment = fragment;
				*_index = j;
				return B_OK;
			}
		}
	}
	cached.Unset();
	return B_ENTRY_NOT_FOUND;
}

status_t BPlusTree::InsertDuplicate(Transaction* transaction, CachedNode& cached,
	bplustree_node* node, uint16_t index, off_t value)
{
	fDuplicateChanges++;
	off_t oldValue = value_at(node, index);
	if (bplustree_node::IsDuplicate(oldValue)) {
		if (bplustree_node::LinkType(oldValue) == BPLUSTREE_LINK_DUPLICATE_FRAGMENT)
			return InsertIntoFragment(transaction, cached, node, index, oldValue, value);
		return InsertIntoDuplicateNodes(transaction, oldValue, value);
	}

	// The key's second value: both go into a fragment.
	CachedNode cachedFragment(this);
	bplustree_node* fragment;
	off_t fragmentOffset;
	uint32_t fragmentIndex;
	if (FindFreeDuplicateFragment(node, cachedFragment, &fragmentOffset, &fragment,
			&fragmentIndex) != B_OK) {
		status_t status = cachedFragment.Allocate(transaction, &fragment, &fragmentOffset);
		if (status != B_OK)
			return status;
		memset(fragment, 0, size_t(fNodeSize));
		fragmentIndex = 0;
	}

	sorted_array* array = bplustree_fragment_at(fragment, fragmentIndex);
	array->count = 0;
	array->Insert(oldValue);
	array->Insert(value);
	status_t status = cachedFragment.WriteBack(transaction);
	if (status != B_OK)
		return status;

	set_value_at(node, index, bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_FRAGMENT,
		fragmentOffset, fragmentIndex));
	return cached.WriteBack(transaction);
}

// Adds the value to the key's fragment, or moves a full fragment to a duplicate node and points
// the key there. The array keeps its layout in that move, count first, so it can be copied as a
// block.
status_t BPlusTree::InsertIntoFragment(Transaction* transaction, CachedNode& cachedLeaf,
	bplustree_node* leaf, uint16_t index, off_t link, off_t value)
{
	off_t fragmentOffset = bplustree_node::FragmentOffset(link);
	uint32_t fragmentIndex = bplustree_node::FragmentIndex(link);
	CachedNode cached(this);
	bplustree_node* fragmentNode = cached.SetTo(fragmentOffset, false);
	if (fragmentNode == nullptr)
		return report_error("Insert", 20, B_IO_ERROR);
	// The index comes from the stored link. It is tested before it is turned into an address,
	// because a node has room for just this many fragments.
	if (fragmentIndex >= uint32_t(fNodeSize) / BPLUSTREE_FRAGMENT_SIZE)
		return report_error("Insert", 21, B_ERROR);

	sorted_array* array = bplustree_fragment_at(fragmentNode, fragmentIndex);
	if (array->count < 1 || array->count > kFragmentCapacity) {
		kel_print("kel: insertDuplicate: Invalid array[%ld] size in fragment %lld == %lld!\n",
			static_cast<long>(fragmentIndex), static_cast<long long>(fragmentOffset),
			static_cast<long long>(array->count));
		return B_ERROR;
	}

	if (array->count < kFragmentCapacity) {
		array->Insert(value);
		return cached.WriteBack(transaction);
	}

	// A full fragment becomes a duplicate node: this one, if it holds no
	// other fragment, else a new one.
	off_t duplicateOffset;
	if (bplustree_fragments_used(fragmentNode, uint32_t(fNodeSize)) == 1) {
		// The array moves first, as fragment 0 covers the bytes of the two links set next. Source
		// and target may overlap, which calls for memmove.
		memmove(bplustree_duplicate_array(fragmentNode), array, BPLUSTREE_FRAGMENT_SIZE);
		fragmentNode->left_link = BPLUSTREE_NULL_LINK;
		fragmentNode->right_link = BPLUSTREE_NULL_LINK;
		bplustree_duplicate_array(fragmentNode)->Insert(value);
		duplicateOffset = fragmentOffset;
	} else {
		CachedNode cachedNew(this);
		bplustree_node* newNode;
		status_t status = cachedNew.Allocate(transaction, &newNode, &duplicateOffset);
		if (status != B_OK)
			return status;
		sorted_array* newArray = bplustree_duplicate_array(newNode);
		memcpy(newArray, array, BPLUSTREE_FRAGMENT_SIZE);
		// Clearing the old place gives the fragment free for another key. The values were copied
		// out just before.
		memset(array, 0, BPLUSTREE_FRAGMENT_SIZE);
		newArray->Insert(value);
		status = cachedNew.WriteBack(transaction);
		if (status != B_OK)
			return status;
	}

	set_value_at(leaf, index,
		bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_NODE, duplicateOffset));
	status_t status = cachedLeaf.WriteBack(transaction);
	if (status != B_OK)
		return status;
	// Writes the original fragment node: either it is the duplicate node now, or it has lost the
	// fragment that moved away.
	return cached.WriteBack(transaction);
}

// #pragma mark - Duplicate chains

// A duplicate chain an operation works on: the one the tree remembers, or
// one walked for this operation alone.
struct chain_access {
	off_t head = BPLUSTREE_NULL_LINK;
	DuplicateChain* chain = nullptr;
	DuplicateChain* owned = nullptr;
	// The chain came from the tree's map rather than from a walk just now.
	bool remembered = false;
	// A node did not look as the remembered chain said: walk it again.
	bool stale = false;

	chain_access() = default;
	chain_access(const chain_access&) = delete;
	chain_access& operator=(const chain_access&) = delete;
	~chain_access() { delete owned; }
};

namespace {

// Chains of fewer nodes are walked each time: that costs no more than a
// look-up, and the map stays small for indices with many short chains.
constexpr int32_t kRememberedNodes = 4;
// Two neighbouring nodes of an ordered chain that hold no more values than
// this together are merged, so that removals cannot leave a long chain of
// nearly empty nodes.
constexpr int64_t kMergeLimit = kDuplicateCapacity / 2;

duplicate_span span_of(off_t offset, const sorted_array* array)
{
	duplicate_span span;
	span.offset = offset;
	span.count = int32_t(array->count);
	span.first = array->count > 0 ? array->values[0] : 0;
	span.last = array->count > 0 ? array->values[array->count - 1] : 0;
	return span;
}

void update_span(DuplicateChain* chain, int32_t index, const sorted_array* array)
{
	duplicate_span span = span_of(chain->At(index).offset, array);
	chain->Update(index, span.count, span.first, span.last);
}

}  // namespace

// Walks the chain from `head` into a chain of its own for `access`, and
// hands it to the map when it is long.  `checkHead` (removals) also refuses
// a first node with a left link, and says what is wrong with a node.
status_t BPlusTree::LoadDuplicateChain(off_t head, bool checkHead, chain_access& access)
{
	access.head = head;
	access.remembered = false;
	access.stale = false;
	delete access.owned;
	access.owned = new(std::nothrow) DuplicateChain;
	access.chain = access.owned;
	if (access.chain == nullptr)
		return B_NO_MEMORY;

	off_t nodes = NodeCount();
	CachedNode cached(this);
	off_t offset = head;
	for (off_t walked = 0; offset != BPLUSTREE_NULL_LINK; walked++) {
		if (walked > nodes)
			return report_error("Duplicates", 1, B_ERROR);
		bplustree_node* node = cached.SetTo(offset, false);
		if (node == nullptr)
			return report_error("Duplicates", 2, B_IO_ERROR);
		if (walked == 0 && checkHead && node->left_link != BPLUSTREE_NULL_LINK) {
			kel_print("kel: invalid duplicate node: first left link points to %lld!\n",
				static_cast<long long>(node->left_link));
			return B_ERROR;
		}
		sorted_array* array = bplustree_duplicate_array(node);
		if (array->count < 0 || array->count > kDuplicateCapacity) {
			if (!checkHead)
				return report_error("Insert", 32, B_ERROR);
			kel_print("kel: removeDuplicate: Invalid array size in duplicate %lld == %lld!\n",
				static_cast<long long>(offset), static_cast<long long>(array->count));
			return B_ERROR;
		}
		if (!access.chain->Append(span_of(offset, array)))
			return B_NO_MEMORY;
		offset = node->right_link;
	}

	if (access.chain->Count() >= kRememberedNodes && fChains.Adopt(head, access.owned)) {
		access.owned = nullptr;
		access.remembered = true;
	}
	return B_OK;
}

// Reads the node of span `span`; none when it cannot be read or does not
// match the chain (then `access.stale` is set when the chain was
// remembered: the caller walks it again).
bplustree_node* BPlusTree::ReadSpan(CachedNode& cached, chain_access& access, int32_t span)
{
	DuplicateChain* chain = access.chain;
	const duplicate_span& expected = chain->At(span);
	bplustree_node* node = cached.SetTo(expected.offset, false);
	if (node == nullptr)
		return nullptr;
	off_t left = span > 0 ? chain->At(span - 1).offset : BPLUSTREE_NULL_LINK;
	off_t right = span + 1 < chain->Count() ? chain->At(span + 1).offset : BPLUSTREE_NULL_LINK;
	sorted_array* array = bplustree_duplicate_array(node);
	if (array->count != expected.count || node->right_link != right
		|| (access.remembered && node->left_link != left)) {
		access.stale = access.remembered;
		return nullptr;
	}
	return node;
}

status_t BPlusTree::InsertIntoDuplicateNodes(Transaction* transaction, off_t link, off_t value)
{
	off_t head = bplustree_node::FragmentOffset(link);
	chain_access access;
	for (int attempt = 0;; attempt++) {
		access.chain = fChains.Find(head);
		access.remembered = access.chain != nullptr;
		access.stale = false;
		access.head = head;
		status_t status = access.chain != nullptr
			? B_OK : LoadDuplicateChain(head, false, access);
		if (status == B_OK)
			status = InsertIntoChain(transaction, access, value);
		if (status == B_OK && !access.chain->IsBroken())
			return B_OK;
		fChains.Forget(head);
		if (!access.stale || attempt > 0)
			return status;
	}
}

// Picks the node for `value`: in an ordered chain the one whose range it
// belongs to (a full one is split, or a new node goes between two full
// ones), in an unordered chain a node with room (DuplicateChain::FindRoom);
// a new node goes to the end of the chain when there is none.
status_t BPlusTree::InsertIntoChain(Transaction* transaction, chain_access& access,
	off_t value)
{
	DuplicateChain* chain = access.chain;
	int32_t count = chain->Count();
	if (count == 0)
		return report_error("Insert", 30, B_ERROR);
	if (!chain->IsOrdered()) {
		int32_t room = chain->FindRoom(int32_t(kDuplicateCapacity), value);
		if (room >= 0)
			return AddToSpan(transaction, access, room, value);
		return AddDuplicateNode(transaction, access, count, value);
	}

	int32_t at = chain->LowerBound(value);
	if (at == count) {
		if (chain->At(count - 1).count < kDuplicateCapacity)
			return AddToSpan(transaction, access, count - 1, value);
		return AddDuplicateNode(transaction, access, count, value);
	}
	bool full = chain->At(at).count >= kDuplicateCapacity;
	if (value < chain->At(at).first) {
		if (at > 0 && chain->At(at - 1).count < kDuplicateCapacity)
			return AddToSpan(transaction, access, at - 1, value);
		if (!full)
			return AddToSpan(transaction, access, at, value);
		// Never in front of the first node: the leaf names that one.
		if (at > 0)
			return AddDuplicateNode(transaction, access, at, value);
	}
	if (!full)
		return AddToSpan(transaction, access, at, value);
	return SplitSpan(transaction, access, at, value);
}

status_t BPlusTree::AddToSpan(Transaction* transaction, chain_access& access, int32_t span,
	off_t value)
{
	CachedNode cached(this);
	bplustree_node* node = ReadSpan(cached, access, span);
	if (node == nullptr)
		return report_error("Insert", 31, access.stale ? B_ERROR : B_IO_ERROR);
	sorted_array* array = bplustree_duplicate_array(node);
	array->Insert(value);
	status_t status = cached.WriteBack(transaction);
	if (status == B_OK)
		update_span(access.chain, span, array);
	return status;
}

// A full node gives its upper half (or all of it, for a value below all of
// its own) to a new node behind it; the value goes into the part it sorts
// into.
status_t BPlusTree::SplitSpan(Transaction* transaction, chain_access& access, int32_t span,
	off_t value)
{
	DuplicateChain* chain = access.chain;
	CachedNode cached(this);
	bplustree_node* node = ReadSpan(cached, access, span);
	if (node == nullptr)
		return report_error("Insert", 32, access.stale ? B_ERROR : B_IO_ERROR);
	off_t offset = chain->At(span).offset;
	off_t right = node->right_link;
	CachedNode cachedRight(this);
	bplustree_node* rightNode = nullptr;
	if (right != BPLUSTREE_NULL_LINK) {
		rightNode = ReadSpan(cachedRight, access, span + 1);
		if (rightNode == nullptr)
			return report_error("Insert", 33, access.stale ? B_ERROR : B_IO_ERROR);
	}

	CachedNode cachedNew(this);
	bplustree_node* newNode;
	off_t newOffset;
	status_t status = cachedNew.Allocate(transaction, &newNode, &newOffset);
	if (status != B_OK)
		return status;
	sorted_array* array = bplustree_duplicate_array(node);
	sorted_array* newArray = bplustree_duplicate_array(newNode);
	// A value in front of all others (only the first node can meet one: a
	// new node never goes in front of it) takes the node for itself, so
	// that values arriving in descending order fill whole nodes.
	int64_t keep = value < array->values[0] ? 0 : array->count / 2;
	newArray->count = array->count - keep;
	memcpy(newArray->values, array->values + keep, size_t(newArray->count) * sizeof(off_t));
	memset(array->values + keep, 0, size_t(newArray->count) * sizeof(off_t));
	array->count = keep;
	if (value < newArray->values[0])
		array->Insert(value);
	else
		newArray->Insert(value);

	newNode->left_link = offset;
	newNode->right_link = right;
	node->right_link = newOffset;
	if (rightNode != nullptr) {
		rightNode->left_link = newOffset;
		status = cachedRight.WriteBack(transaction);
		if (status != B_OK)
			return status;
	}
	status = cachedNew.WriteBack(transaction);
	if (status == B_OK)
		status = cached.WriteBack(transaction);
	if (status != B_OK)
		return status;
	update_span(chain, span, array);
	chain->InsertAt(span + 1, span_of(newOffset, newArray));
	return B_OK;
}

// A new node holding `value` goes in at `position` of the chain (behind
// its first node).
status_t BPlusTree::AddDuplicateNode(Transaction* transaction, chain_access& access,
	int32_t position, off_t value)
{
	DuplicateChain* chain = access.chain;
	if (position <= 0 || position > chain->Count())
		return report_error("Insert", 34, B_ERROR);
	CachedNode cachedLeft(this);
	bplustree_node* left = ReadSpan(cachedLeft, access, position - 1);
	if (left == nullptr)
		return report_error("Insert", 35, access.stale ? B_ERROR : B_IO_ERROR);
	CachedNode cachedRight(this);
	bplustree_node* right = nullptr;
	if (position < chain->Count()) {
		right = ReadSpan(cachedRight, access, position);
		if (right == nullptr)
			return report_error("Insert", 36, access.stale ? B_ERROR : B_IO_ERROR);
	}

	CachedNode cachedNew(this);
	bplustree_node* newNode;
	off_t newOffset;
	status_t status = cachedNew.Allocate(transaction, &newNode, &newOffset);
	if (status != B_OK)
		return status;
	newNode->left_link = chain->At(position - 1).offset;
	newNode->right_link = right != nullptr ? chain->At(position).offset : BPLUSTREE_NULL_LINK;
	sorted_array* newArray = bplustree_duplicate_array(newNode);
	newArray->count = 0;
	newArray->Insert(value);
	left->right_link = newOffset;
	if (right != nullptr)
		right->left_link = newOffset;

	status = cachedNew.WriteBack(transaction);
	if (status == B_OK && right != nullptr)
		status = cachedRight.WriteBack(transaction);
	if (status == B_OK)
		status = cachedLeft.WriteBack(transaction);
	if (status != B_OK)
		return status;
	chain->InsertAt(position, span_of(newOffset, newArray));
	return B_OK;
}

// #pragma mark - Removal

void BPlusTree::RemoveKey(bplustree_node* node, uint16_t index)
{
	// Takes one entry out and closes the gaps in the keys, the length entries and the values. The
	// count may drop to 0 here, but the links are not touched; callers handle a leaf's last entry
	// themselves. An index out of range changes nothing.
	uint32_t count = node->all_key_count;
	if (index >= count) {
		if (count > 0)
			kel_print("kel: Asked me to remove key outer limits: %u\n", unsigned(index));
		return;
	}
	uint16_t length;
	const uint8_t* key = checked_key(node, index, &length, uint32_t(fNodeSize));
	if (key == nullptr) {
		block_run run = fStream->Run();
		kel_print("kel: Key length to long: %s, %u (inode at %ld,%u)\n", "(corrupt)",
			unsigned(index), static_cast<long>(run.allocation_group), unsigned(run.start));
		fStream->Panic();
		return;
	}

	uint8_t* base = reinterpret_cast<uint8_t*>(node);
	uint32_t keyStart = uint32_t(key - node->Keys());
	uint32_t oldKeyLength = node->all_key_length;
	uint32_t oldLengths = node->KeyLengthsOffset();
	uint32_t oldValues = node->ValuesOffset();

	// Everything moves down, keys first.
	memmove(node->Keys() + keyStart, node->Keys() + keyStart + length,
		oldKeyLength - keyStart - length);
	// The new counts shrink the key area and so move the two arrays behind it. Their old offsets
	// were saved above, and the keys were already moved.
	node->all_key_count = uint16_t(count - 1);
	node->all_key_length = uint16_t(oldKeyLength - length);
	uint32_t newLengths = node->KeyLengthsOffset();
	uint32_t newValues = node->ValuesOffset();

	memmove(base + newLengths, base + oldLengths, 2 * index);
	memmove(base + newLengths + 2 * index, base + oldLengths + 2 * (index + 1),
		2 * (count - index - 1));
	uint16_t* ends = node->KeyLengths();
	// With ends 3, 7, 12 and entry 1 removed, which is 4 bytes long, the end 12 slides to index 1
	// and becomes 8. The ends are then 3 and 8.
	for (uint32_t i = index; i < count - 1; i++)
		ends[i] = uint16_t(ends[i] - length);

	memmove(base + newValues, base + oldValues, 8 * index);
	memmove(base + newValues + 8 * index, base + oldValues + 8 * (index + 1),
		8 * (count - index - 1));
}

// In a tree with duplicates both key and value must match. In a tree without them the key alone
// decides, and the value is ignored.
status_t BPlusTree::Remove(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
	off_t value)
{
	if (keyLength == 0 || keyLength > BPLUSTREE_MAX_KEY_LENGTH || key == nullptr)
		return report_error("Remove", 1, B_BAD_VALUE);
	if (fStatus != B_OK)
		return B_NO_INIT;

	WriteLocked locked(fStream->Lock());
	return RemoveLocked(transaction, key, keyLength, value);
}

status_t BPlusTree::Remove(Transaction* transaction, const char* name, off_t value)
{
	if (fStatus != B_OK)
		return B_NO_INIT;
	if (fHeader->data_type != BPLUSTREE_STRING_TYPE)
		return B_BAD_TYPE;
	if (name == nullptr)
		return report_error("Remove", 2, B_BAD_VALUE);
	size_t length = strnlen(name, BPLUSTREE_MAX_KEY_LENGTH + 1);
	if (length > BPLUSTREE_MAX_KEY_LENGTH)
		return report_error("Remove", 3, B_BAD_VALUE);
	return Remove(transaction, reinterpret_cast<const uint8_t*>(name), uint16_t(length), value);
}

// Changes at most the leaf, the duplicate storage and the header. No path is recorded because
// nodes are not merged, so the parents have nothing to update.
status_t BPlusTree::RemoveLocked(Transaction* transaction, const uint8_t* key,
	uint16_t keyLength, off_t value)
{
	CachedNode cached(this);
	if (DescendLocked("SeekDown", key, keyLength, cached, nullptr, nullptr) != B_OK)
		return report_error("Remove", 4, B_ERROR);
	bplustree_node* leaf = cached.Node();
	NodeChecker checker(leaf, fNodeSize);

	uint16_t index;
	status_t status = FindKey(leaf, key, keyLength, &index);
	if (status != B_OK)
		return report_error("Remove", 5, status);

	off_t stored = value_at(leaf, index);
	// A link to duplicate storage in a tree that does not allow duplicates cannot be treated as a
	// plain value: dropping the key would lose the list behind it. It is refused.
	if (bplustree_node::IsDuplicate(stored)) {
		if (fAllowDuplicates)
			return RemoveDuplicate(transaction, leaf, cached, index, value);
		return report_error("Remove", 6, B_NAME_IN_USE);
	}
	// Where a key may carry several values, the value names the entry: a key
	// that holds another one does not hold this entry.
	if (fAllowDuplicates && stored != value)
		return report_error("Remove", 7, B_ENTRY_NOT_FOUND);

	// RemoveKey shifts memory by the node's counts, so the complete node is validated first, not
	// just the keys that the search touched.
	if (bplustree_check_integrity(leaf, uint32_t(fNodeSize)) != B_OK) {
		fStream->Panic();
		return report_error("Remove", 8, B_ERROR);
	}
	return RemoveEntryLocked(transaction, leaf, cached, cached.Offset(), index);
}

// Removes the whole entry, whatever its value is. Duplicate storage behind a link must already be
// freed by the caller, since nothing here follows the link.
status_t BPlusTree::RemoveEntryLocked(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, off_t leafOffset, uint16_t index)
{
	if (leaf->all_key_count == 1) {
		// Iterators in an emptied leaf are sent on to the right sibling, in front of its first
		// key. Without a sibling they get the free mark, which Traverse reports as the end; the
		// null link would not do, because Update takes it to mean that the node stays the same.
		off_t next = leaf->right_link == BPLUSTREE_NULL_LINK
			? BPLUSTREE_FREE_MARK : off_t(leaf->right_link);
		UpdateIterators(leafOffset, next, index, 0, -1);

		// The leaf stays in place, empty; its parent keeps naming it.
		leaf->overflow_link = BPLUSTREE_NULL_LINK;
		leaf->all_key_count = 0;
		leaf->all_key_length = 0;
		if (cachedLeaf.WriteBack(transaction) != B_OK)
			return report_error("Remove", 9, B_IO_ERROR);
		if (leafOffset == fHeader->root_node_pointer) {
			// An empty root leaf is a tree of one level, and Find compares the level count with
			// the depth it reached.
			fHeader->max_number_of_levels = 1;
			return fCachedHeader.WriteBack(transaction);
		}
		return B_OK;
	}

	// Iterators at or behind the entry go back by one. An iterator that stood on the removed entry
	// then meets the following one on its next forward step.
	UpdateIterators(leafOffset, BPLUSTREE_NULL_LINK, index, 0, -1);
	RemoveKey(leaf, index);
	return cachedLeaf.WriteBack(transaction);
}

status_t BPlusTree::RemoveDuplicate(Transaction* transaction, bplustree_node* node,
	CachedNode& cached, uint16_t index, off_t value)
{
	fDuplicateChanges++;
	off_t link = value_at(node, index);
	if (bplustree_node::LinkType(link) == BPLUSTREE_LINK_DUPLICATE_FRAGMENT)
		return RemoveFromFragment(transaction, node, cached, index, link, value);
	return RemoveFromDuplicateNodes(transaction, node, cached, index, link, value);
}

// Takes the value out of the key's fragment. With two or more left, just the fragment node is
// written; with one left the key takes that value back and the fragment is given up.
status_t BPlusTree::RemoveFromFragment(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, off_t link, off_t value)
{
	off_t fragmentOffset = bplustree_node::FragmentOffset(link);
	uint32_t fragmentIndex = bplustree_node::FragmentIndex(link);
	CachedNode cached(this);
	bplustree_node* fragmentNode = cached.SetTo(fragmentOffset, false);
	if (fragmentNode == nullptr)
		return report_error("RemoveDuplicate", 1, B_IO_ERROR);
	if (fragmentIndex >= uint32_t(fNodeSize) / BPLUSTREE_FRAGMENT_SIZE)
		return report_error("RemoveDuplicate", 2, B_ERROR);

	sorted_array* array = bplustree_fragment_at(fragmentNode, fragmentIndex);
	if (array->count < 1 || array->count > kFragmentCapacity) {
		kel_print("kel: removeDuplicate: Invalid array[%ld] size in fragment %lld == %lld!\n",
			static_cast<long>(fragmentIndex), static_cast<long long>(fragmentOffset),
			static_cast<long long>(array->count));
		return B_ERROR;
	}

	// The key does not hold the value: nothing is removed, and the caller
	// must not take that for a removal.
	if (!array->Remove(value)) {
		kel_print("kel: Oh no, value %lld not found in fragments of node %lld...\n",
			static_cast<long long>(value), static_cast<long long>(fragmentOffset));
		return B_ENTRY_NOT_FOUND;
	}

	if (array->count > 1)
		return cached.WriteBack(transaction);

	// One value left: the key holds it plainly again (none left, from a
	// damaged fragment of one: the key goes).
	bool keyEmpty = array->count == 0;
	if (!keyEmpty)
		set_value_at(leaf, index, array->values[0]);
	// The count covers this key's own fragment if a value is still in it. Hence 1 means that it is
	// the sole user when one value is left, and 0 means the same when none is.
	uint32_t used = bplustree_fragments_used(fragmentNode, uint32_t(fNodeSize));
	bool onlyFragment = keyEmpty ? used == 0 : used == 1;
	status_t status;
	if (onlyFragment)
		status = cached.Free(transaction, fragmentOffset);
	else {
		// Other fragments in this node are still in use, so the node stays and only this one is
		// marked free for FindFreeDuplicateFragment.
		array->count = 0;
		status = cached.WriteBack(transaction);
	}
	if (status != B_OK)
		return status;
	if (keyEmpty)
		return RemoveEntryLocked(transaction, leaf, cachedLeaf, cachedLeaf.Offset(), index);
	return cachedLeaf.WriteBack(transaction);
}

// Turns a lone duplicate node whose values fit a fragment back into one and relinks the key. The
// caller must have made sure of both: no neighbours in the chain and at most kFragmentCapacity
// values.
status_t BPlusTree::DuplicateNodeToFragment(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, CachedNode& cachedDuplicate)
{
	bplustree_node* duplicate = cachedDuplicate.Node();
	off_t duplicateOffset = cachedDuplicate.Offset();
	sorted_array* array = bplustree_duplicate_array(duplicate);

	CachedNode cachedFragment(this);
	bplustree_node* fragmentNode;
	off_t fragmentOffset;
	uint32_t fragmentIndex;
	CachedNode* written;
	if (FindFreeDuplicateFragment(leaf, cachedFragment, &fragmentOffset, &fragmentNode,
			&fragmentIndex) == B_OK) {
		// A free fragment in a node the leaf already uses is taken first, so the duplicate node
		// can be given back. The copy must come before Free, which writes its marks into the node.
		memcpy(bplustree_fragment_at(fragmentNode, fragmentIndex), array,
			BPLUSTREE_FRAGMENT_SIZE);
		status_t status = cachedDuplicate.Free(transaction, duplicateOffset);
		if (status != B_OK)
			return status;
		written = &cachedFragment;
	} else {
		// The node itself becomes a fragment node holding fragment 0.
		memmove(duplicate, array, BPLUSTREE_FRAGMENT_SIZE);
		// The rest of the node held duplicate values that would read as counts of fragments in
		// use. The array was moved to the front before this clearing.
		memset(reinterpret_cast<uint8_t*>(duplicate) + BPLUSTREE_FRAGMENT_SIZE, 0,
			size_t(fNodeSize - BPLUSTREE_FRAGMENT_SIZE));
		fragmentOffset = duplicateOffset;
		fragmentIndex = 0;
		written = &cachedDuplicate;
	}

	set_value_at(leaf, index, bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_FRAGMENT,
		fragmentOffset, fragmentIndex));
	status_t status = cachedLeaf.WriteBack(transaction);
	if (status != B_OK)
		return status;
	// Either the shared fragment node or the converted duplicate node is written. In the first
	// case the duplicate node was already dealt with by Free.
	return written->WriteBack(transaction);
}

status_t BPlusTree::RemoveFromDuplicateNodes(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, off_t link, off_t value)
{
	off_t head = bplustree_node::FragmentOffset(link);
	chain_access access;
	for (int attempt = 0;; attempt++) {
		access.chain = fChains.Find(head);
		access.remembered = access.chain != nullptr;
		access.stale = false;
		access.head = head;
		bool walked = access.chain == nullptr;
		status_t status = walked ? LoadDuplicateChain(head, true, access) : B_OK;
		if (status == B_OK)
			status = RemoveFromChain(transaction, leaf, cachedLeaf, index, access, value);
		bool intact = access.chain != nullptr && !access.chain->IsBroken();
		if (status == B_OK && intact)
			return B_OK;
		// A value that a walk just now did not find changed nothing: what
		// the walk learnt stays.
		if (status == B_ENTRY_NOT_FOUND && walked && intact)
			return report_error("RemoveDuplicate", 12, B_ENTRY_NOT_FOUND);
		fChains.Forget(access.head);
		// A value the remembered chain does not know is looked for again in
		// a fresh walk before it is called missing.
		if (status == B_ENTRY_NOT_FOUND && !walked)
			access.stale = true;
		if (!access.stale || attempt > 0)
			return status == B_ENTRY_NOT_FOUND
				? report_error("RemoveDuplicate", 12, B_ENTRY_NOT_FOUND) : status;
	}
}

// Takes `value` out of the first node of the chain that holds it.  A node
// left empty is unlinked and freed; a lone node with few values turns back
// into a fragment; in an ordered chain a node that holds few values with
// its neighbour is merged with it.  `access.chain` is none afterwards when
// the chain is gone from the map.
status_t BPlusTree::RemoveFromChain(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, chain_access& access, off_t value)
{
	DuplicateChain* chain = access.chain;
	CachedNode cached(this);
	bplustree_node* node = nullptr;
	int32_t span = chain->FindHolder(value, 0);
	for (; span >= 0; span = chain->FindHolder(value, span + 1)) {
		node = ReadSpan(cached, access, span);
		if (node == nullptr)
			return report_error("RemoveDuplicate", 13, access.stale ? B_ERROR : B_IO_ERROR);
		if (bplustree_duplicate_array(node)->Remove(value))
			break;
	}
	if (span < 0)
		return B_ENTRY_NOT_FOUND;

	sorted_array* array = bplustree_duplicate_array(node);
	int64_t count = array->count;
	int32_t spans = chain->Count();
	bool alone = spans == 1;
	if (count == 0 || (alone && count == 1)) {
		status_t status = UnlinkDuplicateNode(transaction, leaf, cachedLeaf, index, cached);
		// Two nodes or fewer: what is left is walked again when needed.
		if (status != B_OK || spans <= 2) {
			fChains.Forget(access.head);
			access.chain = nullptr;
			return status;
		}
		chain->RemoveAt(span);
		if (span == 0) {
			fChains.Rekey(access.head, chain->At(0).offset);
			access.head = chain->At(0).offset;
		}
		return B_OK;
	}
	if (alone && count <= kFragmentCapacity) {
		fChains.Forget(access.head);
		access.chain = nullptr;
		return DuplicateNodeToFragment(transaction, leaf, cachedLeaf, index, cached);
	}

	status_t status = cached.WriteBack(transaction);
	if (status != B_OK)
		return status;
	update_span(chain, span, array);
	if (!chain->IsOrdered())
		return B_OK;
	cached.Unset();
	if (span + 1 < spans && count + chain->At(span + 1).count <= kMergeLimit)
		return MergeSpans(transaction, leaf, cachedLeaf, index, access, span);
	if (span > 0 && count + chain->At(span - 1).count <= kMergeLimit)
		return MergeSpans(transaction, leaf, cachedLeaf, index, access, span - 1);
	return B_OK;
}

// Moves the values of span `left` + 1 into span `left` (the chain is
// ordered, so they go behind its own) and unlinks the emptied node.
status_t BPlusTree::MergeSpans(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, chain_access& access, int32_t left)
{
	DuplicateChain* chain = access.chain;
	CachedNode cachedLeft(this);
	bplustree_node* leftNode = ReadSpan(cachedLeft, access, left);
	CachedNode cachedRight(this);
	bplustree_node* rightNode = leftNode != nullptr
		? ReadSpan(cachedRight, access, left + 1) : nullptr;
	if (rightNode == nullptr) {
		// The value is out already; merging is only tidying up, and the
		// chain is walked again next time.
		access.stale = false;
		fChains.Forget(access.head);
		access.chain = nullptr;
		return B_OK;
	}

	sorted_array* leftArray = bplustree_duplicate_array(leftNode);
	sorted_array* rightArray = bplustree_duplicate_array(rightNode);
	if (leftArray->count + rightArray->count > kDuplicateCapacity)
		return report_error("RemoveDuplicate", 15, B_ERROR);
	// The right node's values stay where they are: an iterator standing in
	// it returns the rest of them from there.
	for (int64_t i = 0; i < rightArray->count; i++)
		leftArray->Insert(rightArray->values[i]);
	rightArray->count = 0;
	status_t status = cachedLeft.WriteBack(transaction);
	if (status != B_OK)
		return status;
	update_span(chain, left, leftArray);
	cachedLeft.Unset();

	int32_t spans = chain->Count();
	status = UnlinkDuplicateNode(transaction, leaf, cachedLeaf, index, cachedRight);
	if (status != B_OK || spans <= 2) {
		fChains.Forget(access.head);
		access.chain = nullptr;
		return status;
	}
	chain->RemoveAt(left + 1);
	return B_OK;
}

// Takes an empty duplicate node (or a lone one with a single value) out of
// its chain and frees it; a neighbour that is left alone with at most 7
// values turns into a fragment.
status_t BPlusTree::UnlinkDuplicateNode(Transaction* transaction, bplustree_node* leaf,
	CachedNode& cachedLeaf, uint16_t index, CachedNode& cached)
{
	bplustree_node* node = cached.Node();
	off_t offset = cached.Offset();
	// Both links are saved, because the node is freed before its neighbours are joined.
	off_t left = node->left_link;
	off_t right = node->right_link;
	int64_t count = bplustree_duplicate_array(node)->count;

	status_t status;
	if (left == BPLUSTREE_NULL_LINK) {
		// Without a left neighbour the key's link names this node, so the leaf has to change: it
		// takes the last value, or it links to the next node of the chain.
		if (count == 1)
			set_value_at(leaf, index, bplustree_duplicate_array(node)->values[0]);
		else if (right != BPLUSTREE_NULL_LINK)
			set_value_at(leaf, index,
				bplustree_node::MakeLink(BPLUSTREE_LINK_DUPLICATE_NODE, right));
		else {
			// No value left at all: the key goes.
			status = cached.Free(transaction, offset);
			if (status != B_OK)
				return status;
			return RemoveEntryLocked(transaction, leaf, cachedLeaf, cachedLeaf.Offset(), index);
		}
		status = cachedLeaf.WriteBack(transaction);
		if (status != B_OK)
			return status;
	}
	// The leaf no longer refers to the node when it was the head. In the middle or at the end of a
	// chain the left neighbour still does, until the loop below joins the two sides.
	status = cached.Free(transaction, offset);
	if (status != B_OK)
		return status;

	off_t neighbours[2] = {left, right};
	for (off_t neighbour : neighbours) {
		if (neighbour == BPLUSTREE_NULL_LINK)
			continue;
		CachedNode cachedNeighbour(this);
		bplustree_node* other = cachedNeighbour.SetTo(neighbour, false);
		if (other == nullptr)
			return report_error("RemoveDuplicate", 20, B_IO_ERROR);
		// The left neighbour gets the right one as its successor and the other way round. With
		// only one neighbour, the null link of the missing side is passed on and marks the new end
		// of the chain.
		if (neighbour == left)
			other->right_link = right;
		else
			other->left_link = left;
		// The count decides what becomes of a neighbour that is now alone. If both sides exist,
		// each keeps a link to the other, so neither is alone and both are just written back.
		int64_t otherCount = bplustree_duplicate_array(other)->count;
		bool otherAlone = other->left_link == BPLUSTREE_NULL_LINK
			&& other->right_link == BPLUSTREE_NULL_LINK;
		if (otherAlone && otherCount >= 0 && otherCount <= 1) {
			// A single value (or none) is no duplicate list: the key holds it
			// plainly, as a fragment left with one value does.
			status = UnlinkDuplicateNode(transaction, leaf, cachedLeaf, index,
				cachedNeighbour);
		} else if (otherAlone && otherCount <= kFragmentCapacity) {
			status = DuplicateNodeToFragment(transaction, leaf, cachedLeaf, index,
				cachedNeighbour);
		} else
			status = cachedNeighbour.WriteBack(transaction);
		if (status != B_OK)
			return status;
	}
	return status;
}

// #pragma mark - Replacement

status_t BPlusTree::Replace(Transaction* transaction, const uint8_t* key, uint16_t keyLength,
	off_t value)
{
	if (keyLength == 0 || keyLength > BPLUSTREE_MAX_KEY_LENGTH || key == nullptr)
		return report_error("Replace", 1, B_BAD_VALUE);
	if (fStatus != B_OK)
		return B_NO_INIT;
	if (fAllowDuplicates)
		return report_error("Replace", 2, B_BAD_TYPE);

	// Replacing changes the tree: writers only.
	WriteLocked locked(fStream->Lock());
	return ReplaceLocked(transaction, key, keyLength, value);
}

// Overwrites the value in place. The keys do not move, so neither the iterators nor the parents
// need an update, and a missing key is reported as B_ENTRY_NOT_FOUND instead of being added.
status_t BPlusTree::ReplaceLocked(Transaction* transaction, const uint8_t* key,
	uint16_t keyLength, off_t value)
{
	CachedNode cached(this);
	if (DescendLocked("Replace", key, keyLength, cached, nullptr, nullptr) != B_OK)
		return B_ERROR;
	bplustree_node* leaf = cached.Node();
	uint16_t index;
	status_t status = FindKey(leaf, key, keyLength, &index);
	if (status != B_OK)
		return status;
	set_value_at(leaf, index, value);
	return cached.WriteBack(transaction);
}

// #pragma mark - Iterator registry

void BPlusTree::AddIterator(TreeIterator* iterator)
{
	// The list has its own lock, because iterators come and go without holding the stream lock.
	SimpleLocker locker(fIteratorLock);
	fIterators.Add(iterator);
}

void BPlusTree::RemoveIterator(TreeIterator* iterator)
{
	SimpleLocker locker(fIteratorLock);
	fIterators.Remove(iterator);
}

void BPlusTree::UpdateIterators(off_t offset, off_t nextOffset, uint16_t keyIndex,
	uint16_t splitAt, int8_t change)
{
	// Called by tree changes under the stream's write lock, so the iterator lock is taken inside
	// that one. Each registered iterator sees the change and decides for itself whether it
	// concerns its node.
	SimpleLocker locker(fIteratorLock);
	for (TreeIterator* iterator = fIterators.Next(nullptr); iterator != nullptr;
			iterator = fIterators.Next(iterator))
		iterator->Update(offset, nextOffset, keyIndex, splitAt, change);
}

// #pragma mark - TreeIterator

TreeIterator::TreeIterator(BPlusTree* tree)
	:
	fTree(tree),
	fCurrentNodeOffset(BPLUSTREE_NULL_LINK),
	fCurrentKey(-1),
	fDuplicateNode(BPLUSTREE_NULL_LINK),
	fDuplicate(0),
	fNumDuplicates(0),
	fIsFragment(false),
	fLastDirection(BPLUSTREE_FORWARD),
	fLeavesPassed(0),
	fDuplicateNodesPassed(0),
	fKeyLength(0),
	fLargestValue(0),
	fSeenDuplicateChanges(0),
	fNext(nullptr)
{
	if (fTree != nullptr)
		fTree->AddIterator(this);
}

TreeIterator::~TreeIterator()
{
	// A stopped iterator has no tree any more and must not touch the registry.
	if (fTree != nullptr)
		fTree->RemoveIterator(this);
}

status_t TreeIterator::Goto(int8_t to)
{
	if (fTree == nullptr || fTree->fHeader == nullptr || fTree->fStatus != B_OK)
		return report_error("Goto", 1, B_BAD_VALUE);

	ReadLocked locked(fTree->fStream->Lock());
	return GotoLocked(to);
}

// Follows the first child or the overflow link down to the outermost leaf. The caller holds the
// stream lock; Traverse comes here directly because it already has it.
status_t TreeIterator::GotoLocked(int8_t to)
{
	uint32_t maxDepth = fTree->MaxDepth();
	off_t offset = fTree->fHeader->root_node_pointer;
	CachedNode cached(fTree);
	for (uint32_t visited = 1; visited <= maxDepth; visited++) {
		const bplustree_node* node = cached.SetTo(offset, true);
		if (node == nullptr)
			break;
		if (node->IsLeaf()) {
			fCurrentNodeOffset = offset;
			// The position is placed outside the leaf's keys, so that the first step lands on an
			// end key: -1 plus one is key 0, and a count of 5 minus one is key 4, the last.
			fCurrentKey = to == BPLUSTREE_BEGIN ? -1 : node->all_key_count;
			fDuplicateNode = BPLUSTREE_NULL_LINK;
			fLeavesPassed = 0;
			return B_OK;
		}
		off_t next = to == BPLUSTREE_END || node->all_key_count == 0
			? off_t(node->overflow_link) : value_at(node, 0);
		if (next == offset)
			break;
		offset = next;
	}
	kel_print("kel: %s fails\n", "TreeIterator::Goto(int8 to)");
	return report_error("Goto", 2, B_ERROR);
}

status_t TreeIterator::NextDuplicateLocked(off_t* value, uint16_t* duplicate, bool* _found)
{
	*_found = false;
	if (fSeenDuplicateChanges != fTree->fDuplicateChanges) {
		RelocateDuplicateLocked();
		if (fDuplicateNode == BPLUSTREE_NULL_LINK)
			return B_OK;
	}
	uint32_t fragments = uint32_t(fTree->fNodeSize) / BPLUSTREE_FRAGMENT_SIZE;
	if (fIsFragment && (fDuplicate >= fNumDuplicates
			|| bplustree_node::FragmentIndex(fDuplicateNode) >= fragments)) {
		fDuplicateNode = BPLUSTREE_NULL_LINK;
		return B_OK;
	}

	CachedNode cached(fTree);
	bplustree_node* node = cached.SetTo(bplustree_node::FragmentOffset(fDuplicateNode), false);
	if (node != nullptr && fDuplicate < fNumDuplicates) {
		// Changes since the last step were caught above; an array found
		// shorter than the position all the same (damage) returns nothing
		// behind its count.
		const sorted_array* array = fIsFragment
			? bplustree_fragment_at(node, bplustree_node::FragmentIndex(fDuplicateNode))
			: bplustree_duplicate_array(node);
		if (array->count >= 0 && fDuplicate >= array->count)
			fNumDuplicates = fDuplicate;
	}
	if (node != nullptr && !fIsFragment && fDuplicate >= fNumDuplicates) {
		fDuplicateNode = node->right_link;
		node = nullptr;
		if (fDuplicateNode != BPLUSTREE_NULL_LINK) {
			if (++fDuplicateNodesPassed > fTree->NodeCount()) {
				fDuplicateNode = BPLUSTREE_NULL_LINK;
				return report_error("Traverse", 10, B_ERROR);
			}
			node = cached.SetTo(fDuplicateNode, false);
			if (node != nullptr) {
				int64_t count = bplustree_duplicate_array(node)->count;
				if (count < 0 || count > kDuplicateCapacity) {
					fDuplicateNode = BPLUSTREE_NULL_LINK;
					return report_error("Traverse", 11, B_ERROR);
				}
				fNumDuplicates = uint16_t(count);
				fDuplicate = 0;
			}
		}
	}

	if (node != nullptr && fDuplicate < fNumDuplicates) {
		sorted_array* array = fIsFragment
			? bplustree_fragment_at(node, bplustree_node::FragmentIndex(fDuplicateNode))
			: bplustree_duplicate_array(node);
		*value = array->values[fDuplicate++];
		if (*value > fLargestValue)
			fLargestValue = *value;
		if (duplicate != nullptr)
			*duplicate = 2;
		*_found = true;
		return B_OK;
	}
	fDuplicateNode = BPLUSTREE_NULL_LINK;
	return B_OK;
}

// The key's values changed since the position was taken: the slot it names
// may have been emptied, merged into a neighbour, freed, reused by another
// key or turned into a fragment.  The position is found again from the
// key's current link: the first value above the largest one returned (the
// arrays are sorted, and so are the chains the tree builds).  Nothing is
// left to walk when the key is gone or holds a single value now.
void TreeIterator::RelocateDuplicateLocked()
{
	fSeenDuplicateChanges = fTree->fDuplicateChanges;
	fDuplicateNode = BPLUSTREE_NULL_LINK;

	CachedNode cachedLeaf(fTree);
	const bplustree_node* leaf = cachedLeaf.SetTo(fCurrentNodeOffset, true);
	if (leaf == nullptr || !leaf->IsLeaf() || fCurrentKey < 0
		|| fCurrentKey >= leaf->all_key_count)
		return;
	uint16_t length;
	const uint8_t* key = checked_key(leaf, fCurrentKey, &length, uint32_t(fTree->fNodeSize));
	if (key == nullptr || length != fKeyLength || memcmp(key, fKey, length) != 0)
		return;
	off_t link = value_at(leaf, uint32_t(fCurrentKey));
	uint32_t type = bplustree_node::LinkType(link);
	if (type != BPLUSTREE_LINK_DUPLICATE_NODE && type != BPLUSTREE_LINK_DUPLICATE_FRAGMENT)
		return;

	fIsFragment = type == BPLUSTREE_LINK_DUPLICATE_FRAGMENT;
	CachedNode cached(fTree);
	if (fIsFragment) {
		bplustree_node* node = cached.SetTo(bplustree_node::FragmentOffset(link), false);
		SeekDuplicateLocked(link, node);
		return;
	}
	// Bounded like any walk of a chain: more links than nodes is a loop.
	for (off_t passed = 0; link != BPLUSTREE_NULL_LINK && passed <= fTree->NodeCount();
			passed++) {
		bplustree_node* node = cached.SetTo(bplustree_node::FragmentOffset(link), false);
		if (node == nullptr || SeekDuplicateLocked(link, node))
			return;
		link = node->right_link;
	}
}

// Takes the first value of `node`'s array (the fragment or duplicate node
// `link` names) above the largest one returned; false when it has none.
bool TreeIterator::SeekDuplicateLocked(off_t link, bplustree_node* node)
{
	if (node == nullptr)
		return false;
	uint32_t index = bplustree_node::FragmentIndex(link);
	if (fIsFragment && index >= uint32_t(fTree->fNodeSize) / BPLUSTREE_FRAGMENT_SIZE)
		return false;
	const sorted_array* array = fIsFragment ? bplustree_fragment_at(node, index)
		: bplustree_duplicate_array(node);
	int64_t count = array->count;
	if (count <= 0 || count > (fIsFragment ? kFragmentCapacity : kDuplicateCapacity))
		return false;
	for (int64_t i = 0; i < count; i++) {
		if (array->values[i] > fLargestValue) {
			fDuplicateNode = link;
			fNumDuplicates = uint16_t(count);
			fDuplicate = uint16_t(i);
			return true;
		}
	}
	return false;
}

status_t TreeIterator::Traverse(int8_t direction, void* key, uint16_t* keyLength,
	uint16_t maxLength, off_t* value, uint16_t* duplicate)
{
	if (fTree == nullptr)
		return B_INTERRUPTED;
	if ((direction != BPLUSTREE_FORWARD && direction != BPLUSTREE_BACKWARD) || key == nullptr
		|| keyLength == nullptr || value == nullptr || maxLength == 0)
		return report_error("Traverse", 1, B_BAD_VALUE);

	if (fTree->fHeader == nullptr || fTree->fStatus != B_OK)
		return report_error("Traverse", 2, B_ERROR);

	// The position is read under the stream lock: a change of the tree on
	// another thread moves it (Update) under the write lock.
	ReadLocked locked(fTree->fStream->Lock());

	if (fCurrentNodeOffset == BPLUSTREE_NULL_LINK
		&& GotoLocked(direction == BPLUSTREE_FORWARD ? BPLUSTREE_BEGIN : BPLUSTREE_END) != B_OK)
		return report_error("Traverse", 2, B_ERROR);
	if (fCurrentNodeOffset == BPLUSTREE_FREE_MARK)
		return B_ENTRY_NOT_FOUND;

	if (direction != fLastDirection) {
		fLastDirection = direction;
		fLeavesPassed = 0;
	}

	if (fDuplicateNode != BPLUSTREE_NULL_LINK) {
		bool found;
		status_t status = NextDuplicateLocked(value, duplicate, &found);
		if (status != B_OK || found)
			return status;
	}

	CachedNode cached(fTree);
	const bplustree_node* node = cached.SetTo(fCurrentNodeOffset, true);
	if (node == nullptr || !node->IsLeaf())
		return report_error("Traverse", 3, B_ERROR);
	if (duplicate != nullptr)
		*duplicate = 0;

	off_t startOffset = fCurrentNodeOffset;
	int32_t startCount = node->all_key_count;
	bool forward = direction == BPLUSTREE_FORWARD;
	fCurrentKey += direction;
	while (forward ? fCurrentKey >= node->all_key_count : fCurrentKey < 0) {
		off_t next = forward ? off_t(node->right_link) : off_t(node->left_link);
		if (next == BPLUSTREE_NULL_LINK) {
			// Back where the step began: the next step walks the same way.
			fCurrentNodeOffset = startOffset;
			fCurrentKey = forward ? startCount : -1;
			fLeavesPassed = 0;
			return B_ENTRY_NOT_FOUND;
		}
		// More links than nodes: the sibling chain runs in a loop.
		if (++fLeavesPassed > fTree->NodeCount())
			return report_error("Traverse", 4, B_ERROR);
		fCurrentNodeOffset = next;
		node = cached.SetTo(next, true);
		if (node == nullptr || !node->IsLeaf())
			return report_error("Traverse", 5, B_ERROR);
		fCurrentKey = forward ? 0 : node->all_key_count - 1;
	}

	uint16_t length;
	const uint8_t* nodeKey = checked_key(node, fCurrentKey, &length,
		uint32_t(fTree->fNodeSize));
	if (nodeKey == nullptr) {
		fTree->fStream->Panic();
		return report_error("Traverse", 6, B_ERROR);
	}

	uint16_t copied = length < maxLength ? length : maxLength;
	if (fTree->fHeader->data_type == BPLUSTREE_STRING_TYPE) {
		if (copied == maxLength)
			copied--;
		memcpy(key, nodeKey, copied);
		static_cast<uint8_t*>(key)[copied] = 0;
	} else
		memcpy(key, nodeKey, copied);
	*keyLength = copied;

	off_t stored = value_at(node, uint32_t(fCurrentKey));
	uint32_t type = bplustree_node::LinkType(stored);
	if (type != BPLUSTREE_LINK_DUPLICATE_NODE && type != BPLUSTREE_LINK_DUPLICATE_FRAGMENT) {
		*value = stored;
		return B_OK;
	}

	fDuplicateNode = stored;
	fIsFragment = type == BPLUSTREE_LINK_DUPLICATE_FRAGMENT;
	fDuplicateNodesPassed = 0;
	CachedNode cachedDuplicate(fTree);
	bplustree_node* duplicateNode
		= cachedDuplicate.SetTo(bplustree_node::FragmentOffset(stored), false);
	uint32_t fragmentIndex = bplustree_node::FragmentIndex(stored);
	if (duplicateNode == nullptr
		|| (fIsFragment
			&& fragmentIndex >= uint32_t(fTree->fNodeSize) / BPLUSTREE_FRAGMENT_SIZE)) {
		fDuplicateNode = BPLUSTREE_NULL_LINK;
		return report_error("Traverse", 7, B_ERROR);
	}
	sorted_array* array = fIsFragment ? bplustree_fragment_at(duplicateNode, fragmentIndex)
		: bplustree_duplicate_array(duplicateNode);
	int64_t count = array->count;
	if (count < 0 || count > (fIsFragment ? kFragmentCapacity : kDuplicateCapacity)) {
		fDuplicateNode = BPLUSTREE_NULL_LINK;
		return report_error("Traverse", 8, B_ERROR);
	}
	fNumDuplicates = uint16_t(count);
	if (count > 0) {
		*value = array->values[0];
		fDuplicate = 1;
		memcpy(fKey, nodeKey, length);
		fKeyLength = length;
		fLargestValue = *value;
		fSeenDuplicateChanges = fTree->fDuplicateChanges;
		if (duplicate != nullptr)
			*duplicate = 1;
	} else {
		// A damaged, empty array.
		fDuplicateNode = BPLUSTREE_NULL_LINK;
		*value = 0;
	}
	return B_OK;
}

// Places the iterator so that the next forward step returns the key or, if it is missing, the
// first greater one. B_ENTRY_NOT_FOUND therefore still leaves a usable position, while an error
// leaves the old one unchanged.
status_t TreeIterator::Find(const uint8_t* key, uint16_t keyLength)
{
	if (fTree == nullptr)
		return B_INTERRUPTED;
	if (keyLength == 0 || keyLength > BPLUSTREE_MAX_KEY_LENGTH || key == nullptr)
		return report_error("Find", 10, B_BAD_VALUE);
	if (fTree->fStatus != B_OK)
		return B_NO_INIT;

	ReadLocked locked(fTree->fStream->Lock());

	CachedNode cached(fTree);
	if (fTree->DescendLocked("Find", key, keyLength, cached, nullptr, nullptr) != B_OK)
		return B_ERROR;
	uint16_t index;
	status_t status = fTree->FindKey(cached.Node(), key, keyLength, &index);
	if (status == B_ERROR)
		return B_ERROR;

	fCurrentNodeOffset = cached.Offset();
	// One before the index, as Traverse moves before it reads. For a key greater than all 5 in the
	// leaf the index is 5 and the position 4, and the next forward step goes on to the right
	// sibling.
	fCurrentKey = int32_t(index) - 1;
	fDuplicateNode = BPLUSTREE_NULL_LINK;
	fLeavesPassed = 0;
	return status;
}

void TreeIterator::SkipDuplicates()
{
	// Forgetting the list is enough: the next Traverse steps on from the current key instead of
	// returning its remaining values.
	fDuplicateNode = BPLUSTREE_NULL_LINK;
}

void TreeIterator::Update(off_t offset, off_t nextOffset, uint16_t keyIndex,
	uint16_t splitAt, int8_t change)
{
	// Positions are only meaningful within one leaf, so a change in another node does not concern
	// this iterator.
	if (offset != fCurrentNodeOffset)
		return;

	// An entry put in at or before the position pushes the current key up by one, and one taken
	// out there pulls it down, so the iterator stays with its key.
	if (int32_t(keyIndex) <= fCurrentKey)
		fCurrentKey += change;

	if (nextOffset == BPLUSTREE_NULL_LINK)
		return;
	// In a split the entries below splitAt moved to the new left node. With splitAt 3 and an
	// insertion at index 2, position 4 first becomes 5 and then 5 - 3 = 2 in the old node, while
	// position 1 goes to the left node unchanged. A splitAt of 0 means that the leaf was emptied
	// and the iterator moves on.
	if (splitAt > 0) {
		if (fCurrentKey < int32_t(splitAt))
			fCurrentNodeOffset = nextOffset;
		else
			fCurrentKey -= splitAt;
	} else
		fCurrentNodeOffset = nextOffset;
}

void TreeIterator::Stop()
{
	// Called by the tree's destructor, which holds the iterator lock. The tree's list is not
	// changed here, so the loop there can go on to the next iterator.
	fTree = nullptr;
}

void TreeIterator::Dump()
{
	kel_print("TreeIterator at %p:\n", static_cast<void*>(this));
	kel_print("\tfTree = %p\n", static_cast<void*>(fTree));
	kel_print("\tfCurrentNodeOffset = %lld\n", static_cast<long long>(fCurrentNodeOffset));
	kel_print("\tfCurrentKey = %ld\n", static_cast<long>(fCurrentKey));
	kel_print("\tfDuplicateNode = %lld (%lld, 0x%llx)\n",
		static_cast<long long>(bplustree_node::FragmentOffset(fDuplicateNode)),
		static_cast<long long>(fDuplicateNode), static_cast<unsigned long long>(fDuplicateNode));
	kel_print("\tfDuplicate = %u\n", unsigned(fDuplicate));
	kel_print("\tfNumDuplicates = %u\n", unsigned(fNumDuplicates));
	kel_print("\tfIsFragment = %s\n", fIsFragment ? "true" : "false");
}
