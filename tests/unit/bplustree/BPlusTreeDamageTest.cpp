// Damaged trees: one field of a healthy three-level tree (and of a tree with
// duplicates) is broken per case; opening, searching, changing and walking
// it must give an error, never a crash, a read outside a node or a loop.
#include "tests/support/status_assert.h"
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Journal.h"
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kel_test {
namespace {

void ignore_stop(const char*) {}

struct DamageCase {
	const char* name;
	bool duplicates;
	// Breaks the stream; gets the healthy tree to find its nodes.
	std::function<void(MemoryTreeStorage&, BPlusTree&)> damage;
	status_t openStatus;       // what opening the damaged tree answers
	bool walkFails;            // a full forward or backward walk gives an error
	bool searchFails;          // Find (or an index iterator's Find) of the probe
};

std::string Name(int i)
{
	char name[16];
	snprintf(name, sizeof(name), "key%05d", i);
	return std::string(name) + std::string(40, 'p');
}

bplustree_node* NodeAt(MemoryTreeStorage& storage, off_t offset)
{
	return reinterpret_cast<bplustree_node*>(storage.Bytes(offset));
}
bplustree_header* Header(MemoryTreeStorage& storage)
{
	return reinterpret_cast<bplustree_header*>(storage.Bytes(0));
}
off_t FirstChild(MemoryTreeStorage& storage, off_t offset)
{
	bplustree_node* node = NodeAt(storage, offset);
	return kel_load<int64_t>(reinterpret_cast<uint8_t*>(node) + node->ValuesOffset());
}
// The leftmost node of each level, root first.
off_t LeftmostAt(MemoryTreeStorage& storage, uint32_t level)
{
	off_t offset = Header(storage)->root_node_pointer;
	for (uint32_t i = 1; i < level; i++)
		offset = FirstChild(storage, offset);
	return offset;
}
off_t RightmostLeaf(MemoryTreeStorage& storage)
{
	off_t offset = Header(storage)->root_node_pointer;
	while (!NodeAt(storage, offset)->IsLeaf())
		offset = NodeAt(storage, offset)->overflow_link;
	return offset;
}
// The duplicate link of the probe key (key 0) in the duplicate tree.
off_t ProbeLink(MemoryTreeStorage& storage)
{
	return FirstChild(storage, LeftmostAt(storage, Header(storage)->max_number_of_levels));
}

const DamageCase kCases[] = {
	{"ZeroNodeSize", false, [](MemoryTreeStorage& s, BPlusTree&) { Header(s)->node_size = 0; },
		B_ERROR, false, false},
	{"NodeSizeNotAPowerOfTwo", false,
		[](MemoryTreeStorage& s, BPlusTree&) { Header(s)->node_size = 1000; }, B_ERROR, false,
		false},
	{"NodeSizeAboveBlockSize", false,
		[](MemoryTreeStorage& s, BPlusTree&) { Header(s)->node_size = 2048; }, B_ERROR, false,
		false},
	{"BadMagic", false, [](MemoryTreeStorage& s, BPlusTree&) { Header(s)->magic = 1; },
		B_ERROR, false, false},
	{"MaximumSizeBeyondStream", false,
		[](MemoryTreeStorage& s, BPlusTree&) { Header(s)->maximum_size += 1024; }, B_ERROR,
		false, false},
	{"RootNotAtANodeSlot", false,
		[](MemoryTreeStorage& s, BPlusTree&) { Header(s)->root_node_pointer += 8; }, B_ERROR,
		false, false},
	{"RootKeyCountOutOfNode", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			NodeAt(s, Header(s)->root_node_pointer)->all_key_count = 0xFFFF;
		}, B_ERROR, false, false},
	{"LeafKeyCountOutOfNode", false,
		[](MemoryTreeStorage& s, BPlusTree&) { NodeAt(s, LeftmostAt(s, 3))->all_key_count = 200; },
		B_OK, true, true},
	{"LeafKeyLengthOutOfNode", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			bplustree_node* node = NodeAt(s, LeftmostAt(s, 3));
			for (int i = 0; i < node->all_key_count; i++)
				node->KeyLengths()[i] = 0xFFF0;
		}, B_OK, true, true},
	{"ChildLinkOutOfStream", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			bplustree_node* node = NodeAt(s, LeftmostAt(s, 2));
			kel_store<int64_t>(reinterpret_cast<uint8_t*>(node) + node->ValuesOffset(),
				Header(s)->maximum_size + 4096);
		}, B_OK, true, true},
	{"TwoNodeCycleOfInnerNodes", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			// The first inner node below the root names the root as its child.
			bplustree_node* node = NodeAt(s, LeftmostAt(s, 2));
			kel_store<int64_t>(reinterpret_cast<uint8_t*>(node) + node->ValuesOffset(),
				Header(s)->root_node_pointer);
		}, B_OK, true, true},
	{"RightLinkCycleOfLeaves", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			NodeAt(s, RightmostLeaf(s))->right_link = LeftmostAt(s, 3);
		}, B_OK, true, false},
	{"LeftLinkCycleOfLeaves", false,
		[](MemoryTreeStorage& s, BPlusTree&) {
			NodeAt(s, LeftmostAt(s, 3))->left_link = RightmostLeaf(s);
		}, B_OK, true, false},
	{"ZeroLevels", false,
		[](MemoryTreeStorage& s, BPlusTree&) { Header(s)->max_number_of_levels = 0; }, B_OK,
		true, true},
	{"DuplicateCountWithALowByteInRange", true,
		[](MemoryTreeStorage& s, BPlusTree&) {
			off_t link = ProbeLink(s);
			bplustree_node* node = NodeAt(s, bplustree_node::FragmentOffset(link));
			bplustree_duplicate_array(node)->count = 0x100 + 3;
		}, B_OK, true, false},
	{"DuplicateChainLoopsToItself", true,
		[](MemoryTreeStorage& s, BPlusTree&) {
			off_t link = ProbeLink(s);
			off_t first = bplustree_node::FragmentOffset(link);
			bplustree_node* node = NodeAt(s, first);
			off_t second = node->right_link;
			NodeAt(s, second)->right_link = first;
		}, B_OK, false, false},
	{"FreeListToANodeInUse", true,
		[](MemoryTreeStorage& s, BPlusTree&) {
			Header(s)->free_node_pointer = LeftmostAt(s, 2);
		}, B_OK, false, false},
};

class DamagedTreeTest : public ::testing::TestWithParam<DamageCase> {
protected:
	void SetUp() override
	{
		fPreviousHook = set_debugger_hook(ignore_stop);
		const DamageCase& test = GetParam();
		int32_t mode = test.duplicates ? S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_STRING
			: S_DIRECTORY | 0755;
		fStorage.reset(new MemoryTreeStorage(mode));
	}
	void TearDown() override { set_debugger_hook(fPreviousHook); }

	std::unique_ptr<MemoryTreeStorage> fStorage;
	Transaction fTransaction;
	debugger_hook fPreviousHook = nullptr;
};

status_t walk(BPlusTree& tree, int8_t direction)
{
	TreeIterator iterator(&tree);
	uint8_t key[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t length;
	off_t value;
	status_t status;
	// More steps than the tree has values means a loop went unnoticed.
	for (int steps = 0; steps < 100000; steps++) {
		status = iterator.Traverse(direction, key, &length, sizeof(key), &value);
		if (status != B_OK)
			return status;
	}
	return B_OK;
}

TEST_P(DamagedTreeTest, AnswersErrorsAndStaysInsideItsNodes)
{
	const DamageCase& test = GetParam();
	Transaction& transaction = fTransaction;
	{
		std::unique_ptr<BPlusTree> created;
		{
			WriteLocked locked(fStorage->Lock());
			created.reset(new BPlusTree(&transaction, fStorage.get()));
		}
		BPlusTree& tree = *created;
		ASSERT_STATUS(B_OK, tree.InitCheck());
		// Three levels of 50-byte names; the duplicate tree gives the probe
		// key (the first) a chain of two duplicate nodes.
		for (int i = 0; i < 500; i++) {
			std::string name = Name(i);
			ASSERT_STATUS(B_OK, tree.Insert(&transaction,
				reinterpret_cast<const uint8_t*>(name.data()), uint16_t(name.size()), i + 1));
		}
		if (test.duplicates) {
			std::string probe = Name(0);
			for (int i = 0; i < 200; i++)
				ASSERT_STATUS(B_OK, tree.Insert(&transaction,
					reinterpret_cast<const uint8_t*>(probe.data()), uint16_t(probe.size()),
					10000 + i));
		}
		ASSERT_EQ(3u, tree.Header()->max_number_of_levels);
		ASSERT_EQ("", check_tree(tree, *fStorage));
		test.damage(*fStorage, tree);
	}

	BPlusTree tree(fStorage.get());
	ASSERT_STATUS(test.openStatus, tree.InitCheck());
	if (test.openStatus != B_OK)
		return;

	std::string probe = Name(0);
	const uint8_t* key = reinterpret_cast<const uint8_t*>(probe.data());
	uint16_t keyLength = uint16_t(probe.size());
	status_t forward = walk(tree, BPLUSTREE_FORWARD);
	status_t backward = walk(tree, BPLUSTREE_BACKWARD);
	if (test.walkFails) {
		EXPECT_TRUE(forward == B_ERROR || backward == B_ERROR)
			<< status_text(forward) << ", " << status_text(backward);
	}
	EXPECT_NE(B_OK, forward);
	EXPECT_NE(B_OK, backward);

	status_t search;
	if (tree.AllowDuplicates()) {
		TreeIterator iterator(&tree);
		search = iterator.Find(key, keyLength);
	} else {
		off_t value;
		search = tree.Find(key, keyLength, &value);
	}
	if (test.searchFails) {
		EXPECT_STATUS(B_ERROR, search);
	}

	// Changes answer whatever they answer, inside the nodes and in bounded
	// time (the sanitizer build sees any read or write outside a node).
	for (off_t value : {off_t(1), off_t(10005), off_t(99999)}) {
		// The damaged volume may refuse this; what the test reads is the check that follows.
		ignore_status(tree.Insert(&transaction, key, keyLength, value));
		// The damaged volume may refuse this; what the test reads is the check that follows.
		ignore_status(tree.Remove(&transaction, key, keyLength, value));
	}
	std::string other = Name(499) + "z";
	// The damaged volume may refuse this; what the test reads is the check that follows.
	ignore_status(tree.Insert(&transaction, reinterpret_cast<const uint8_t*>(other.data()),
		uint16_t(other.size()), 5));
	// The damaged volume may refuse this; what the test reads is the check that follows.
	if (!tree.AllowDuplicates())
		ignore_status(tree.Replace(&transaction, key, keyLength, 7));
	EXPECT_EQ(1, fStorage->Pins());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTreeTest, ::testing::ValuesIn(kCases),
	[](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel_test
