/*
 * Validates a B+tree by copying its whole stream into memory and walking the copy, and separately
 * collects a tree's contents through its iterator. Check tests the header, loads the image and
 * lets WalkNode descend from the root, handing duplicate links to CollectDuplicates; the level,
 * fragment and free-list passes then build on what the descent recorded. The slot table ties them
 * together: the walks claim the node slots they reach, and a slot still unclaimed at the end is
 * reported as lost. The first problem found is the one reported, so the order of the passes
 * decides which message a broken tree gives.
 */
#include "tests/support/TreeCheck.h"

#include "platform/status.h"

#include <cstring>
#include <set>

namespace kel_test {

namespace {

// What a node-sized slot of the stream was found to hold. A slot leaves kUnused once; only
// kFragmentNode may be claimed again, because several keys can keep their values in one fragment
// node.
enum slot_use { kUnused, kTreeNode, kFreeNode, kDuplicateNode, kFragmentNode };

class TreeChecker {
public:
	TreeChecker(BPlusTree& tree, TreeStorage& storage)
		:
		fTree(tree),
		fStorage(storage)
	{
	}

	std::string Check(std::vector<TreeEntry>* entries);

private:
	// Keeps the first problem, since later ones may merely follow from it, and returns the kept
	// text so that Check can return it directly. An empty fProblem means that nothing has failed
	// so far.
	std::string Fail(const std::string& what)
	{
		if (fProblem.empty())
			fProblem = what;
		return fProblem;
	}
	// Does no range check: callers pass offsets that Claim has accepted or that come from the slot
	// table. The pointer stays good because fImage is not resized after ReadStream.
	bplustree_node* NodeAt(off_t offset)
	{
		return reinterpret_cast<bplustree_node*>(fImage.data() + offset);
	}
	bool ReadStream(off_t size);
	bool Claim(off_t offset, slot_use use, const char* what);
	// Values are 8 bytes each, starting at ValuesOffset, so index 3 is read 24 bytes past it.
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
	TreeStorage& fStorage;
	std::vector<uint8_t> fImage;
	// Points at the start of fImage, not at the tree's own header; null until Check has loaded the
	// image.
	const bplustree_header* fHeader = nullptr;
	uint32_t fNodeSize = 0;
	std::string fProblem;
	// Indexed by offset / fNodeSize; slot 0 is the header.
	std::vector<slot_use> fSlots;
	// Node offsets by depth - 1, each level from left to right.
	std::vector<std::vector<off_t>> fLevels;
	std::vector<TreeEntry> fEntries;
	// Pairs of node offset and fragment index that some key refers to.
	std::set<std::pair<off_t, uint32_t>> fUsedFragments;
};

bool TreeChecker::Claim(off_t offset, slot_use use, const char* what)
{
	// With 1024-byte nodes in a 4096-byte stream the valid offsets are 1024, 2048 and 3072: 0 is
	// the header, and 4096 / 1024 = 4 is not below the four slots.
	if (offset <= 0 || offset % fNodeSize != 0 || offset / fNodeSize >= off_t(fSlots.size())) {
		Fail(std::string(what) + " at invalid offset " + std::to_string(offset));
		return false;
	}
	slot_use& slot = fSlots[size_t(offset / fNodeSize)];
	// This also ends cycles: a link back to a node already visited fails here instead of being
	// followed forever.
	if (slot != kUnused && !(slot == kFragmentNode && use == kFragmentNode)) {
		Fail(std::string(what) + " at " + std::to_string(offset) + " is used twice");
		return false;
	}
	slot = use;
	return true;
}

// Checks the subtree at offset, whose keys must lie above *lower and at or below *upper; a null
// bound means no limit on that side. Children are visited from left to right, which leaves fLevels
// in sibling order and fEntries in key order.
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
	// The node has to pass before its keys are read, because KeyAt and ValueAt locate their data
	// from the node's own contents.
	if (bplustree_check_integrity(node, fNodeSize) != B_OK) {
		Fail("node integrity" + at);
		return;
	}
	// A node filled exactly to the node size fails too.
	if (node->UsedSize() >= fNodeSize) {
		Fail("node not below the node size" + at);
		return;
	}
	// One level at a time is enough, as a parent is recorded before its children.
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
		// Equal neighbours fail as well: a key appears once in a node, and its further values sit
		// behind a duplicate link.
		if (i > 0 && fTree.CompareKeys(previous.data(), int32_t(previous.size()), key.data(),
				int32_t(key.size())) >= 0) {
			Fail("keys out of order" + at);
			return;
		}
		// The left bound is exclusive and the right one inclusive: between separators "d" and "m"
		// a child may hold "m" but not "d".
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
		// Together with the depth limit above, this forces every leaf onto the same level.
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
			// A leaf value is either the key's single value or a link to an array of several.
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

	// The lower bound moves along with the children. Keys "d" and "m" in an unbounded root give
	// the ranges up to "d", above "d" up to "m", and above "m".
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
	// An interior node has one child more than it has keys; the last hangs on overflow_link and
	// inherits this node's upper bound.
	if (fProblem.empty())
		WalkNode(node->overflow_link, depth + 1, haveLower ? &separatorBelow : nullptr, upper);
}

// Appends the values behind a duplicate link to entry, in stored order. The link names either one
// fragment of a shared node or the first of a chain of whole duplicate nodes.
void TreeChecker::CollectDuplicates(off_t link, TreeEntry& entry)
{
	off_t offset = bplustree_node::FragmentOffset(link);
	std::string at = " of duplicates at " + std::to_string(offset);
	if (bplustree_node::LinkType(link) == BPLUSTREE_LINK_DUPLICATE_FRAGMENT) {
		uint32_t index = bplustree_node::FragmentIndex(link);
		// The index is tested first, so a bad one claims nothing. When Claim fails, its own
		// message is kept and the Fail below changes nothing.
		if (index >= fNodeSize / BPLUSTREE_FRAGMENT_SIZE || !Claim(offset, kFragmentNode,
				"fragment node")) {
			Fail("fragment link" + at);
			return;
		}
		// Claim lets keys share a fragment node, so this set is what catches two keys naming the
		// same fragment.
		if (!fUsedFragments.insert({offset, index}).second) {
			Fail("fragment used twice" + at);
			return;
		}
		sorted_array* array = bplustree_fragment_at(NodeAt(offset), index);
		// The count is checked before it bounds the loop below. A fragment with a single value
		// fails, since such a value belongs in the leaf.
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

	// The first node of a chain must have a null left link; each later one must point back to the
	// node just left.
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
	// Values that would fit a fragment must not occupy a node of their own. A chain of two or more
	// nodes passes however few values it holds.
	if (nodes == 1 && total <= BPLUSTREE_MAX_FRAGMENT_VALUES)
		Fail("a lone duplicate node with " + std::to_string(total) + " values" + at);
}

// Compares sibling links with the order in which the descent met the nodes. For a level recorded
// as 1024, 3072, 2048, node 3072 must have left link 1024 and right link 2048, and the outer links
// must be null.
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

// Needs the complete fUsedFragments, so it runs after the walk. A fragment no key refers to must
// have count 0; a fragment node without any reference was never claimed and is left to the
// lost-slot check.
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

// Free nodes are chained through left_link and carry the free mark in overflow_link. Claiming them
// exposes a node that is both free and in use, and stops a circular list.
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

// Copies the bytes [0, size) of the stream, one node slot at a time, so that
// the walk below never touches the cache (and the tree's own pins are not
// disturbed).
bool TreeChecker::ReadStream(off_t size)
{
	fImage.assign(size_t(size), 0);
	ReadLocked locked(fStorage.Lock());
	for (off_t offset = 0; offset < size; offset += fNodeSize) {
		off_t block;
		uint32_t inBlock;
		// A node must lie within one block: a 1024-byte node at 1536 in a 2048-byte block would
		// end at 2560 and fail.
		if (fStorage.MapOffset(offset, &block, &inBlock) != B_OK
			|| inBlock + fNodeSize > fStorage.BlockSize()) {
			Fail("node slot " + std::to_string(offset) + " is not mapped");
			return false;
		}
		uint8_t* data = fStorage.GetBlock(block);
		if (data == nullptr) {
			Fail("node slot " + std::to_string(offset) + " cannot be read");
			return false;
		}
		memcpy(fImage.data() + offset, data + inBlock, fNodeSize);
		// Released right after the copy, so no more than one block is held at a time.
		fStorage.ReleaseBlock(block);
	}
	return true;
}

std::string TreeChecker::Check(std::vector<TreeEntry>* entries)
{
	const bplustree_header* header = fTree.Header();
	if (header == nullptr)
		return Fail("no header");
	if (header->magic != BTREE_MAGIC)
		return Fail("header magic");
	fNodeSize = header->node_size;
	// Tested before the node size serves as a divisor below and in Claim.
	if (fNodeSize != uint32_t(fTree.NodeSize()) || fNodeSize < BPLUSTREE_NODE_SIZE
		|| fNodeSize > fStorage.BlockSize())
		return Fail("node size");
	// The stream holds at least the header and one node, and being a multiple of the node size it
	// lets ReadStream copy whole slots only.
	if (header->maximum_size != fStorage.Size() || header->maximum_size % fNodeSize != 0
		|| header->maximum_size < 2 * off_t(fNodeSize))
		return Fail("maximum_size " + std::to_string(header->maximum_size) + ", stream "
			+ std::to_string(fStorage.Size()));
	if (!ReadStream(header->maximum_size))
		return fProblem;
	fHeader = reinterpret_cast<const bplustree_header*>(fImage.data());
	// The header the tree holds is the one in its stream.
	if (memcmp(fHeader, header, sizeof(bplustree_header)) != 0)
		return Fail("the tree's header differs from the stream's");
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
	// After a failure in the passes above, entries holds just the keys reached by then; the
	// earlier returns leave it untouched.
	if (entries != nullptr)
		*entries = fEntries;
	return fProblem;
}

}  // namespace

std::string check_tree_storage(BPlusTree& tree, TreeStorage& storage,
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
		// 2 marks a further value of the key returned last; anything else starts a new entry.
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
	// B_ENTRY_NOT_FOUND is the normal end. On another status, entries keeps what was collected
	// before it.
	if (status != B_ENTRY_NOT_FOUND)
		return std::string("iteration ended with ") + status_text(status);
	// A further step at the end keeps answering the end.
	if (iterator.Traverse(direction, key, &keyLength, sizeof(key), &value) != B_ENTRY_NOT_FOUND)
		return "a step after the end did not answer B_ENTRY_NOT_FOUND";
	return "";
}

}  // namespace kel_test
