#include "tests/unit/bplustree/TreeTestSupport.h"

#include "platform/sem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

namespace kel_test {

namespace {

constexpr uint8_t kFreshPattern = 0xA5;

}  // namespace

MemoryTreeStorage::MemoryTreeStorage(int32_t mode, uint32_t blockSize, bool parentIsSelf)
	:
	fMode(mode),
	fBlockSize(blockSize),
	fParentIsSelf(parentIsSelf),
	fLockSemaphore(fLock.Initialize("tree test stream")),
	fSize(0),
	fNextBlock(100),
	fAppendStatus(B_OK),
	fWritesLeft(-1),
	fPins(0),
	fWrites(0),
	fPanics(0),
	fDumps(0),
	fViolations(0)
{
}

MemoryTreeStorage::~MemoryTreeStorage() = default;

status_t MemoryTreeStorage::SetSize(Transaction* transaction, off_t size)
{
	if (transaction == nullptr || size < 0)
		return B_BAD_VALUE;
	size_t blocks = size_t((size + fBlockSize - 1) / fBlockSize);
	while (fStreamBlocks.size() < blocks) {
		Block block;
		block.data.reset(new uint8_t[fBlockSize]);
		memset(block.data.get(), kFreshPattern, fBlockSize);
		fBlocks[fNextBlock] = std::move(block);
		fStreamBlocks.push_back(fNextBlock);
		// Spread the stream over the device, out of order with its offsets.
		fNextBlock += 3;
	}
	while (fStreamBlocks.size() > blocks) {
		auto found = fBlocks.find(fStreamBlocks.back());
		if (found->second.pins != 0)
			fViolations++;
		fBlocks.erase(found);
		fStreamBlocks.pop_back();
	}
	fSize = size;
	return B_OK;
}

status_t MemoryTreeStorage::Append(Transaction* transaction, off_t bytes)
{
	if (fAppendStatus != B_OK)
		return fAppendStatus;
	return SetSize(transaction, fSize + bytes);
}

status_t MemoryTreeStorage::MapOffset(off_t offset, off_t* blockNumber, uint32_t* inBlock)
{
	if (offset < 0 || offset >= fSize)
		return B_ENTRY_NOT_FOUND;
	*blockNumber = fStreamBlocks[size_t(offset / fBlockSize)];
	*inBlock = uint32_t(offset % fBlockSize);
	return B_OK;
}

uint8_t* MemoryTreeStorage::GetBlock(off_t blockNumber)
{
	int32_t count;
	if (get_sem_count(fLockSemaphore, &count) == B_OK && count >= ReadWriteLock::kMaxReaders)
		fViolations++;
	if (fFailingBlocks.count(blockNumber) != 0)
		return nullptr;
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end())
		return nullptr;
	found->second.pins++;
	fPins++;
	return found->second.data.get();
}

void MemoryTreeStorage::ReleaseBlock(off_t blockNumber)
{
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end() || found->second.pins == 0) {
		fViolations++;
		return;
	}
	found->second.pins--;
	fPins--;
}

status_t MemoryTreeStorage::WriteBlock(Transaction* transaction, off_t blockNumber,
	const uint8_t* data)
{
	if (transaction == nullptr)
		return B_BAD_VALUE;
	int32_t count;
	// Written blocks must be held under the stream's write lock, which takes
	// every unit of the lock's semaphore.
	if (get_sem_count(fLockSemaphore, &count) != B_OK || count > 0)
		fViolations++;
	auto found = fBlocks.find(blockNumber);
	if (found == fBlocks.end() || found->second.pins == 0 || found->second.data.get() != data)
		fViolations++;
	if (fWritesLeft == 0)
		return B_IO_ERROR;
	if (fWritesLeft > 0)
		fWritesLeft--;
	fWrites++;
	return B_OK;
}

uint8_t* MemoryTreeStorage::Bytes(off_t offset)
{
	off_t block;
	uint32_t inBlock;
	if (MapOffset(offset, &block, &inBlock) != B_OK)
		return nullptr;
	return fBlocks[block].data.get() + inBlock;
}

void MemoryTreeStorage::FailReadsAt(off_t offset)
{
	off_t block;
	uint32_t inBlock;
	if (MapOffset(offset, &block, &inBlock) == B_OK)
		fFailingBlocks.insert(block);
}

void MemoryTreeStorage::ClearFaults()
{
	fFailingBlocks.clear();
	fAppendStatus = B_OK;
	fWritesLeft = -1;
}

// #pragma mark - check_tree

namespace {

enum slot_use { kUnused, kTreeNode, kFreeNode, kDuplicateNode, kFragmentNode };

class TreeChecker {
public:
	TreeChecker(BPlusTree& tree, MemoryTreeStorage& storage)
		:
		fTree(tree),
		fStorage(storage)
	{
	}

	std::string Check(std::vector<TreeEntry>* entries);

private:
	std::string Fail(const std::string& what)
	{
		if (fProblem.empty())
			fProblem = what;
		return fProblem;
	}
	bplustree_node* NodeAt(off_t offset)
	{
		return reinterpret_cast<bplustree_node*>(fStorage.Bytes(offset));
	}
	bool Claim(off_t offset, slot_use use, const char* what);
	int64_t ValueAt(const bplustree_node* node, uint32_t index)
	{
		return kel_load<int64_t>(reinterpret_cast<const uint8_t*>(node)
			+ node->ValuesOffset() + 8 * index);
	}
	void WalkNode(off_t offset, uint32_t depth, const std::string* lower,
		const std::string* upper);
	void CheckLevels();
	void CollectDuplicates(off_t link, TreeEntry& entry);
	void CheckFragments();
	void CheckFreeList();

	BPlusTree& fTree;
	MemoryTreeStorage& fStorage;
	const bplustree_header* fHeader = nullptr;
	uint32_t fNodeSize = 0;
	std::string fProblem;
	std::vector<slot_use> fSlots;
	std::vector<std::vector<off_t>> fLevels;
	std::vector<TreeEntry> fEntries;
	std::set<std::pair<off_t, uint32_t>> fUsedFragments;
};

bool TreeChecker::Claim(off_t offset, slot_use use, const char* what)
{
	if (offset <= 0 || offset % fNodeSize != 0 || offset / fNodeSize >= off_t(fSlots.size())) {
		Fail(std::string(what) + " at invalid offset " + std::to_string(offset));
		return false;
	}
	slot_use& slot = fSlots[size_t(offset / fNodeSize)];
	if (slot != kUnused && !(slot == kFragmentNode && use == kFragmentNode)) {
		Fail(std::string(what) + " at " + std::to_string(offset) + " is used twice");
		return false;
	}
	slot = use;
	return true;
}

void TreeChecker::WalkNode(off_t offset, uint32_t depth, const std::string* lower,
	const std::string* upper)
{
	if (!fProblem.empty())
		return;
	if (depth > fHeader->max_number_of_levels) {
		Fail("tree deeper than max_number_of_levels");
		return;
	}
	if (!Claim(offset, kTreeNode, "tree node"))
		return;
	bplustree_node* node = NodeAt(offset);
	std::string at = " in node " + std::to_string(offset);
	if (bplustree_check_integrity(node, fNodeSize) != B_OK) {
		Fail("node integrity" + at);
		return;
	}
	if (node->UsedSize() >= fNodeSize) {
		Fail("node not below the node size" + at);
		return;
	}
	if (fLevels.size() < depth)
		fLevels.resize(depth);
	fLevels[depth - 1].push_back(offset);

	std::string previous;
	for (uint32_t i = 0; i < node->all_key_count; i++) {
		uint16_t length = 0;
		const uint8_t* bytes = node->KeyAt(int32_t(i), &length);
		std::string key(reinterpret_cast<const char*>(bytes), length);
		if (length == 0 || length > BPLUSTREE_MAX_KEY_LENGTH) {
			Fail("key length" + at);
			return;
		}
		if (i > 0 && fTree.CompareKeys(previous.data(), int32_t(previous.size()), key.data(),
				int32_t(key.size())) >= 0) {
			Fail("keys out of order" + at);
			return;
		}
		if (lower != nullptr && fTree.CompareKeys(key.data(), int32_t(key.size()),
				lower->data(), int32_t(lower->size())) <= 0) {
			Fail("key not above the separator on its left" + at);
			return;
		}
		if (upper != nullptr && fTree.CompareKeys(key.data(), int32_t(key.size()),
				upper->data(), int32_t(upper->size())) > 0) {
			Fail("key above the separator on its right" + at);
			return;
		}
		previous = key;
	}

	if (node->IsLeaf()) {
		if (depth != fHeader->max_number_of_levels) {
			Fail("leaf at depth " + std::to_string(depth) + at);
			return;
		}
		for (uint32_t i = 0; i < node->all_key_count; i++) {
			uint16_t length = 0;
			const uint8_t* bytes = node->KeyAt(int32_t(i), &length);
			TreeEntry entry;
			entry.key.assign(reinterpret_cast<const char*>(bytes), length);
			int64_t value = ValueAt(node, i);
			if (bplustree_node::IsDuplicate(value)) {
				if (!fTree.AllowDuplicates()) {
					Fail("duplicate link in a tree without duplicates" + at);
					return;
				}
				CollectDuplicates(value, entry);
			} else
				entry.values.push_back(value);
			fEntries.push_back(entry);
		}
		return;
	}

	std::string separatorBelow = lower != nullptr ? *lower : std::string();
	bool haveLower = lower != nullptr;
	for (uint32_t i = 0; i < node->all_key_count && fProblem.empty(); i++) {
		uint16_t length = 0;
		const uint8_t* bytes = node->KeyAt(int32_t(i), &length);
		std::string key(reinterpret_cast<const char*>(bytes), length);
		WalkNode(ValueAt(node, i), depth + 1, haveLower ? &separatorBelow : nullptr, &key);
		separatorBelow = key;
		haveLower = true;
	}
	if (fProblem.empty())
		WalkNode(node->overflow_link, depth + 1, haveLower ? &separatorBelow : nullptr, upper);
}

void TreeChecker::CollectDuplicates(off_t link, TreeEntry& entry)
{
	off_t offset = bplustree_node::FragmentOffset(link);
	std::string at = " of duplicates at " + std::to_string(offset);
	if (bplustree_node::LinkType(link) == BPLUSTREE_LINK_DUPLICATE_FRAGMENT) {
		uint32_t index = bplustree_node::FragmentIndex(link);
		if (index >= fNodeSize / BPLUSTREE_FRAGMENT_SIZE || !Claim(offset, kFragmentNode,
				"fragment node")) {
			Fail("fragment link" + at);
			return;
		}
		if (!fUsedFragments.insert({offset, index}).second) {
			Fail("fragment used twice" + at);
			return;
		}
		sorted_array* array = bplustree_fragment_at(NodeAt(offset), index);
		if (array->count < 2 || array->count > BPLUSTREE_MAX_FRAGMENT_VALUES) {
			Fail("fragment count " + std::to_string(array->count) + at);
			return;
		}
		for (int64_t i = 0; i < array->count; i++) {
			if (i > 0 && array->values[i - 1] > array->values[i])
				Fail("fragment values out of order" + at);
			entry.values.push_back(array->values[i]);
		}
		return;
	}

	off_t previous = BPLUSTREE_NULL_LINK;
	uint32_t nodes = 0;
	int64_t total = 0;
	while (offset != BPLUSTREE_NULL_LINK && fProblem.empty()) {
		if (!Claim(offset, kDuplicateNode, "duplicate node"))
			return;
		bplustree_node* node = NodeAt(offset);
		if (node->left_link != previous) {
			Fail("duplicate chain left link" + at);
			return;
		}
		sorted_array* array = bplustree_duplicate_array(node);
		if (array->count < 1 || array->count > BPLUSTREE_MAX_DUPLICATE_VALUES) {
			Fail("duplicate node count " + std::to_string(array->count) + at);
			return;
		}
		for (int64_t i = 0; i < array->count; i++) {
			if (i > 0 && array->values[i - 1] > array->values[i])
				Fail("duplicate values out of order" + at);
			entry.values.push_back(array->values[i]);
		}
		total += array->count;
		nodes++;
		previous = offset;
		offset = node->right_link;
	}
	if (nodes == 1 && total <= BPLUSTREE_MAX_FRAGMENT_VALUES)
		Fail("a lone duplicate node with " + std::to_string(total) + " values" + at);
}

void TreeChecker::CheckLevels()
{
	for (size_t level = 0; level < fLevels.size() && fProblem.empty(); level++) {
		const std::vector<off_t>& nodes = fLevels[level];
		for (size_t i = 0; i < nodes.size(); i++) {
			bplustree_node* node = NodeAt(nodes[i]);
			off_t left = i == 0 ? BPLUSTREE_NULL_LINK : nodes[i - 1];
			off_t right = i + 1 == nodes.size() ? BPLUSTREE_NULL_LINK : nodes[i + 1];
			if (node->left_link != left || node->right_link != right) {
				Fail("sibling links of node " + std::to_string(nodes[i]) + " on level "
					+ std::to_string(level + 1));
				return;
			}
		}
	}
	if (fProblem.empty() && fLevels.size() != fHeader->max_number_of_levels)
		Fail("levels: " + std::to_string(fLevels.size()) + " found, header says "
			+ std::to_string(fHeader->max_number_of_levels));
}

void TreeChecker::CheckFragments()
{
	for (size_t slot = 1; slot < fSlots.size() && fProblem.empty(); slot++) {
		if (fSlots[slot] != kFragmentNode)
			continue;
		bplustree_node* node = NodeAt(off_t(slot) * fNodeSize);
		for (uint32_t i = 0; i < fNodeSize / BPLUSTREE_FRAGMENT_SIZE; i++) {
			bool used = fUsedFragments.count({off_t(slot) * fNodeSize, i}) != 0;
			if (!used && bplustree_fragment_at(node, i)->count != 0)
				Fail("unreferenced fragment " + std::to_string(i) + " in use in node "
					+ std::to_string(slot * fNodeSize));
		}
	}
}

void TreeChecker::CheckFreeList()
{
	off_t offset = fHeader->free_node_pointer;
	while (offset != BPLUSTREE_NULL_LINK && fProblem.empty()) {
		if (!Claim(offset, kFreeNode, "free node"))
			return;
		bplustree_node* node = NodeAt(offset);
		if (node->overflow_link != BPLUSTREE_FREE_MARK) {
			Fail("free node without the free mark at " + std::to_string(offset));
			return;
		}
		offset = node->left_link;
	}
}

std::string TreeChecker::Check(std::vector<TreeEntry>* entries)
{
	fHeader = reinterpret_cast<const bplustree_header*>(fStorage.Bytes(0));
	if (fHeader == nullptr)
		return Fail("no header");
	if (fHeader->magic != BTREE_MAGIC)
		return Fail("header magic");
	fNodeSize = fHeader->node_size;
	if (fNodeSize != uint32_t(fTree.NodeSize()))
		return Fail("node size");
	if (fHeader->maximum_size != fStorage.Size() || fHeader->maximum_size % fNodeSize != 0)
		return Fail("maximum_size " + std::to_string(fHeader->maximum_size) + ", stream "
			+ std::to_string(fStorage.Size()));
	fSlots.assign(size_t(fHeader->maximum_size / fNodeSize), kUnused);
	fSlots[0] = kTreeNode;

	WalkNode(fHeader->root_node_pointer, 1, nullptr, nullptr);
	CheckLevels();
	CheckFragments();
	CheckFreeList();
	for (size_t slot = 1; slot < fSlots.size() && fProblem.empty(); slot++) {
		if (fSlots[slot] == kUnused)
			Fail("node slot " + std::to_string(slot * fNodeSize) + " is lost");
	}
	if (fStorage.Pins() != 1)
		Fail("pinned blocks besides the header: " + std::to_string(fStorage.Pins() - 1));
	if (fStorage.Violations() != 0)
		Fail("storage violations: " + std::to_string(fStorage.Violations()));
	if (entries != nullptr)
		*entries = fEntries;
	return fProblem;
}

}  // namespace

std::string check_tree(BPlusTree& tree, MemoryTreeStorage& storage,
	std::vector<TreeEntry>* entries)
{
	TreeChecker checker(tree, storage);
	return checker.Check(entries);
}

std::string iterate_tree(BPlusTree& tree, int8_t direction, std::vector<TreeEntry>* entries)
{
	entries->clear();
	TreeIterator iterator(&tree);
	uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t keyLength;
	off_t value;
	uint16_t duplicate;
	status_t status;
	while ((status = iterator.Traverse(direction, key, &keyLength, sizeof(key), &value,
			&duplicate)) == B_OK) {
		if (duplicate == 2) {
			if (entries->empty())
				return "a further value before any key";
			entries->back().values.push_back(value);
			continue;
		}
		TreeEntry entry;
		entry.key.assign(reinterpret_cast<const char*>(key), keyLength);
		entry.values.push_back(value);
		entries->push_back(entry);
	}
	if (status != B_ENTRY_NOT_FOUND)
		return std::string("iteration ended with ") + status_text(status);
	// A further step at the end keeps answering the end.
	if (iterator.Traverse(direction, key, &keyLength, sizeof(key), &value) != B_ENTRY_NOT_FOUND)
		return "a step after the end did not answer B_ENTRY_NOT_FOUND";
	return "";
}

}  // namespace kel_test
