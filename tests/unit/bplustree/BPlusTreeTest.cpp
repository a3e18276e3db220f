// The tree's fixed behaviours: creation, key comparison, limits, the split
// of long keys, duplicate storage and its transitions, removal semantics,
// the node handle, iterators across changes, and the locks it takes.
#include "tests/support/status_assert.h"
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Journal.h"
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kel_test {
namespace {

// Drives a B+tree over an in-memory stream and compares what it stores, returns and writes with
// numbers worked out by hand. The fixture builds a new stream and a new tree in it, and each tree
// test has to do that first, since nothing is set up beforehand. Changes then run through one
// shared transaction, and tests look at the result from outside: stream size, header fields, the
// raw leaf value of a key, and a check of the whole tree. The expected sizes are multiples of the
// 1024-byte node. The iterator tests build on the same fixture and mix walking with changes to the
// tree.
constexpr int32_t kDirectoryMode = S_DIRECTORY | 0755;
// Keys of this mode are 8 raw bytes and may hold several values, so the duplicate tests use it.
constexpr int32_t kIndexMode = S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64;

// The pointer lives only as long as the string. A temporary, as in bytes("a"), lasts to the end of
// the full expression, which covers the one call it is passed to.
const uint8_t* bytes(const std::string& key)
{
	return reinterpret_cast<const uint8_t*>(key.data());
}

class TreeTest : public ::testing::Test {
protected:
	// May be called again within a test to go on with a fresh stream of another mode. With
	// parentIsSelf the stream names itself as its parent, which decides whether duplicates are
	// allowed.
	void Make(int32_t mode, bool parentIsSelf = false, uint32_t blockSize = 1024)
	{
		// The old tree goes before the storage it points to; the next line would otherwise destroy
		// the stream under a living tree.
		fTree.reset();
		fStorage.reset(new MemoryTreeStorage(mode, blockSize, parentIsSelf));
		// Creating a tree writes its header and root, so the stream is locked for writing until
		// Make returns.
		WriteLocked locked(fStorage->Lock());
		fTree.reset(new BPlusTree(&fTransaction, fStorage.get()));
		ASSERT_STATUS(B_OK, fTree->InitCheck());
	}

	status_t Insert(const std::string& key, off_t value)
	{
		return fTree->Insert(&fTransaction, bytes(key), uint16_t(key.size()), value);
	}
	status_t Remove(const std::string& key, off_t value)
	{
		return fTree->Remove(&fTransaction, bytes(key), uint16_t(key.size()), value);
	}
	// Copies the number's bytes in the machine's own order, as an int64 tree compares them; this
	// is not decimal text.
	static std::string Int64Key(int64_t value)
	{
		return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
	}
	// The leaf value of `key` as stored (a plain value or a duplicate link).
	off_t StoredValue(const std::string& key)
	{
		std::vector<TreeEntry> entries;
		// The whole tree is checked before the descent, so a broken structure is reported as such
		// and not just as an odd value.
		EXPECT_EQ("", check_tree(*fTree, *fStorage, &entries));
		// Down from the root to the key's leaf.
		CachedNode cached(fTree.get());
		ReadLocked locked(fStorage->Lock());
		off_t offset = fTree->Header()->root_node_pointer;
		for (;;) {
			const bplustree_node* node = cached.SetTo(offset, true);
			uint16_t index;
			off_t next;
			// In an inner node only next matters: it is the child to go on with, and the status is
			// not looked at, because the key need not occur there. In the leaf the status tells
			// whether the key exists, and next is its stored value. A missing key gives -1.
			status_t status = fTree->FindKey(node, bytes(key), uint16_t(key.size()), &index,
				&next);
			if (node->IsLeaf())
				return status == B_OK ? next : -1;
			offset = next;
		}
	}

	void ExpectConsistent()
	{
		EXPECT_EQ("", check_tree(*fTree, *fStorage));
	}

	// Declared before the tree, so it is destroyed after it; the tree keeps using the storage and
	// must not outlive it.
	std::unique_ptr<MemoryTreeStorage> fStorage;
	Transaction fTransaction;
	std::unique_ptr<BPlusTree> fTree;
};

TEST_F(TreeTest, FreshTreeIsAHeaderAndAnEmptyRootLeaf)
{
	Make(kDirectoryMode);
	EXPECT_EQ(2048, fStorage->Size());
	const bplustree_header* header = fTree->Header();
	EXPECT_EQ(BTREE_MAGIC, header->magic);
	EXPECT_EQ(1024u, header->node_size);
	// The level count includes the leaf level: a root that is itself a leaf counts as 1.
	EXPECT_EQ(1u, header->max_number_of_levels);
	EXPECT_EQ(uint32_t(BPLUSTREE_STRING_TYPE), header->data_type);
	EXPECT_EQ(1024, header->root_node_pointer);
	EXPECT_EQ(BPLUSTREE_NULL_LINK, header->free_node_pointer);
	// Header and root leaf take one 1024-byte slot each, so the root starts at 1024 and the used
	// size is 2048.
	EXPECT_EQ(2048, header->maximum_size);
	EXPECT_FALSE(fTree->AllowDuplicates());
	ExpectConsistent();

	off_t value;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fTree->Find(bytes("a"), 1, &value));
	// An empty key is a bad argument, not a missing entry; so is one of 257 bytes, one above the
	// limit.
	EXPECT_STATUS(B_BAD_VALUE, fTree->Find(bytes("a"), 0, &value));
	std::string tooLong(257, 'x');
	EXPECT_STATUS(B_BAD_VALUE, fTree->Find(bytes(tooLong), 257, &value));

	// Reopened, the tree is the same.
	BPlusTree reopened(fStorage.get());
	EXPECT_STATUS(B_OK, reopened.InitCheck());
}

TEST_F(TreeTest, DuplicatesFollowTheModeAndTheParent)
{
	Make(kIndexMode);
	EXPECT_TRUE(fTree->AllowDuplicates());
	off_t value;
	// Find and Replace deal in one value per key, so a tree that allows duplicates refuses them
	// whether or not the key exists.
	EXPECT_STATUS(B_BAD_TYPE, fTree->Find(bytes(Int64Key(1)), 8, &value));
	EXPECT_STATUS(B_BAD_TYPE, fTree->Replace(&fTransaction, bytes(Int64Key(1)), 8, 2));
	// The overload taking a C string is for string trees; on int64 keys it is refused too.
	EXPECT_STATUS(B_BAD_TYPE, fTree->Insert(&fTransaction, "name", 3));

	// The indices root names itself as its parent: no duplicates.
	Make(KEL_INDICES_ROOT_MODE, true);
	EXPECT_FALSE(fTree->AllowDuplicates());
	// The flag alone is enough: this is a plain directory mode without any index or key type bit.
	Make(kDirectoryMode | S_DUPLICATES_ALLOWED);
	EXPECT_TRUE(fTree->AllowDuplicates());
}

TEST(CompareKeysTest, OrdersEveryKeyType)
{
	float inf = std::numeric_limits<float>::infinity();
	double dinf = std::numeric_limits<double>::infinity();
	float nan = std::nanf("");
	struct Case {
		const char* what;
		uint32_t type;
		std::vector<uint8_t> a;
		std::vector<uint8_t> b;
		int expected;  // sign
	};
	// Copies a value's bytes into a vector, so keys of every type fit the same table.
	auto raw = [](const void* data, size_t size) {
		const uint8_t* p = static_cast<const uint8_t*>(data);
		return std::vector<uint8_t>(p, p + size);
	};
	// Pairs that a comparison by plain subtraction gets wrong: INT32_MIN - 1 overflows, and
	// UINT32_MAX - 1 read as a signed number is -2. Likewise -5 read as unsigned would come after
	// 5.
	int32_t minInt = INT32_MIN, one = 1;
	uint32_t maxUint = UINT32_MAX, uone = 1;
	int64_t minus = -5, plus = 5;
	uint64_t big = UINT64_MAX, small = 5;
	float negZero = -0.0f, zero = 0.0f, ninf = -inf, two = 2.0f;
	double dnegZero = -0.0, dzero = 0.0;
	// Two rows give a nonzero result for identical bytes: NaN compares as greater than itself, and
	// an unknown type answers less. Code that looks for 0 therefore never finds such a key equal.
	const Case cases[] = {
		{"shorter string first", KEL_STRING_TYPE, raw("ab", 2), raw("abc", 3), -1},
		{"equal strings", KEL_STRING_TYPE, raw("abc", 3), raw("abc", 3), 0},
		{"bytes are unsigned", KEL_STRING_TYPE, raw("\xff", 1), raw("a", 1), 1},
		{"int32 minimum", KEL_INT32_TYPE, raw(&minInt, 4), raw(&one, 4), -1},
		{"uint32 maximum", KEL_UINT32_TYPE, raw(&maxUint, 4), raw(&uone, 4), 1},
		{"int64 signed", KEL_INT64_TYPE, raw(&minus, 8), raw(&plus, 8), -1},
		{"uint64 unsigned", KEL_UINT64_TYPE, raw(&big, 8), raw(&small, 8), 1},
		{"infinity equals itself", KEL_FLOAT_TYPE, raw(&inf, 4), raw(&inf, 4), 0},
		{"-infinity first", KEL_FLOAT_TYPE, raw(&ninf, 4), raw(&inf, 4), -1},
		{"finite below infinity", KEL_FLOAT_TYPE, raw(&two, 4), raw(&inf, 4), -1},
		{"zero signs are equal", KEL_FLOAT_TYPE, raw(&negZero, 4), raw(&zero, 4), 0},
		{"NaN never equal", KEL_FLOAT_TYPE, raw(&nan, 4), raw(&nan, 4), 1},
		{"double infinity", KEL_DOUBLE_TYPE, raw(&dinf, 8), raw(&dinf, 8), 0},
		{"double zeros", KEL_DOUBLE_TYPE, raw(&dnegZero, 8), raw(&dzero, 8), 0},
		{"unknown type", 0x12345678, raw("a", 1), raw("a", 1), -1},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		int32_t result = compareKeys(test.type, test.a.data(), int32_t(test.a.size()),
			test.b.data(), int32_t(test.b.size()));
		// Only the sign counts, since a comparison may return any magnitude: 7 becomes 1 - 0 = 1,
		// and -7 becomes 0 - 1 = -1.
		EXPECT_EQ(test.expected, (result > 0) - (result < 0));
	}
	// A null key of length 0 is accepted and sorts before any longer string; here the exact value
	// -1 is expected.
	EXPECT_EQ(-1, compareKeys(KEL_STRING_TYPE, nullptr, 0, "a", 1));
}

TEST(KeyTypeTest, MapsTypeCodesAndModes)
{
	EXPECT_EQ(0, BPlusTree::TypeCodeToKeyType(KEL_STRING_TYPE));
	EXPECT_EQ(6, BPlusTree::TypeCodeToKeyType(KEL_DOUBLE_TYPE));
	// A type without a key type of its own gives -1, although it is a kind of string.
	EXPECT_EQ(-1, BPlusTree::TypeCodeToKeyType(KEL_MIME_STRING_TYPE));
	// A mode without a key bit means string keys. Both functions must give the same number for the
	// same type, as 0 for strings and 6 for doubles show.
	EXPECT_EQ(0, BPlusTree::ModeToKeyType(S_DIRECTORY));
	EXPECT_EQ(1, BPlusTree::ModeToKeyType(S_KEY_INT32));
	EXPECT_EQ(2, BPlusTree::ModeToKeyType(S_KEY_UINT32));
	EXPECT_EQ(3, BPlusTree::ModeToKeyType(S_KEY_INT64));
	EXPECT_EQ(4, BPlusTree::ModeToKeyType(S_KEY_UINT64));
	EXPECT_EQ(5, BPlusTree::ModeToKeyType(S_KEY_FLOAT));
	EXPECT_EQ(6, BPlusTree::ModeToKeyType(S_KEY_DOUBLE));
}

TEST_F(TreeTest, KeyLimitsAndExistingNames)
{
	Make(kDirectoryMode);
	EXPECT_STATUS(B_OK, Insert(std::string(256, 'k'), 1));
	EXPECT_STATUS(B_BAD_VALUE, Insert(std::string(257, 'k'), 1));
	EXPECT_STATUS(B_OK, Insert("name", 2));
	// Taken before the refused insert: a name in use must be noticed before anything is written,
	// so the count may not move.
	int64_t writes = fStorage->Writes();
	EXPECT_STATUS(B_NAME_IN_USE, Insert("name", 3));
	EXPECT_EQ(writes, fStorage->Writes());
	off_t value;
	EXPECT_STATUS(B_OK, fTree->Find(bytes("name"), 4, &value));
	EXPECT_EQ(2, value);
	ExpectConsistent();
}

TEST_F(TreeTest, RootSplitMakesTwoLevels)
{
	Make(kDirectoryMode);
	int i = 0;
	// Inserts until the first split, however many entries that takes. The value is one above the
	// number in the name, because i++ runs first; only the keys matter here.
	while (fTree->Header()->max_number_of_levels == 1) {
		char name[32];
		snprintf(name, sizeof(name), "entry%04d", i++);
		ASSERT_STATUS(B_OK, Insert(name, i));
	}
	EXPECT_EQ(2u, fTree->Header()->max_number_of_levels);
	// Four slots of 1024: the header, the two halves of the old root leaf, and the new root above
	// them.
	EXPECT_EQ(4096, fStorage->Size());
	{
		ReadLocked locked(fStorage->Lock());
		CachedNode root(fTree.get(), fTree->Header()->root_node_pointer);
		ASSERT_NE(nullptr, root.Node());
		// One key separates two children; the right one hangs on the node's overflow link and
		// needs no key.
		EXPECT_EQ(1, root.Node()->all_key_count);
	}
	ExpectConsistent();
}

// Old keys of 143, 110, 180, 255 and 186 bytes fill a leaf; a new key of
// 254 bytes between the 255 and the 186 splits it.  Both halves must fit.
TEST_F(TreeTest, SplitOfLongKeysFitsBothHalves)
{
	Make(kDirectoryMode);
	const struct { char first; size_t length; } keys[] = {
		{'a', 143}, {'b', 110}, {'c', 180}, {'d', 255}, {'f', 186},
	};
	std::vector<std::string> all;
	for (const auto& key : keys) {
		all.push_back(std::string(1, key.first) + std::string(key.length - 1, 'x'));
		ASSERT_STATUS(B_OK, Insert(all.back(), off_t(all.size())));
	}
	// The five keys take 874 bytes and still fit one leaf. The sixth brings them to 1128, more
	// than a whole 1024-byte node, so it must split.
	ASSERT_EQ(1u, fTree->Header()->max_number_of_levels);
	all.push_back("e" + std::string(253, 'y'));
	ASSERT_STATUS(B_OK, Insert(all.back(), 6));
	EXPECT_EQ(2u, fTree->Header()->max_number_of_levels);

	std::vector<TreeEntry> entries;
	ASSERT_EQ("", check_tree(*fTree, *fStorage, &entries));
	ASSERT_EQ(6u, entries.size());
	const char order[] = "abcdef";
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(order[i], entries[i].key[0]);
	// Searches from the new root down, which also proves that the separator key sends each key to
	// the correct half.
	for (size_t i = 0; i < all.size(); i++) {
		off_t value;
		EXPECT_STATUS(B_OK, fTree->Find(bytes(all[i]), uint16_t(all[i].size()), &value));
	}
}

TEST_F(TreeTest, DuplicatesMoveFromFragmentToNodesAndBack)
{
	Make(kIndexMode);
	std::string key = Int64Key(42);
	ASSERT_STATUS(B_OK, Insert(key, 1000));
	// A single value is kept in the leaf itself, without a link.
	EXPECT_FALSE(bplustree_node::IsDuplicate(StoredValue(key)));

	ASSERT_STATUS(B_OK, Insert(key, 1001));
	off_t link = StoredValue(key);
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_FRAGMENT), bplustree_node::LinkType(link));
	// The link packs the kind, the node's offset and the fragment's index into one number; this
	// takes out the offset, to tell later whether the same node is still in use.
	off_t fragmentNode = bplustree_node::FragmentOffset(link);

	// Brings the key to 7 values, 1000 to 1006, which is all a fragment holds.
	for (int i = 2; i < 7; i++)
		ASSERT_STATUS(B_OK, Insert(key, 1000 + i));
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_FRAGMENT),
		bplustree_node::LinkType(StoredValue(key)));

	// The 8th value: the fragment was the only one of its node, which
	// becomes the duplicate node in place.
	off_t size = fStorage->Size();
	ASSERT_STATUS(B_OK, Insert(key, 1007));
	link = StoredValue(key);
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_NODE), bplustree_node::LinkType(link));
	EXPECT_EQ(fragmentNode, bplustree_node::FragmentOffset(link));
	EXPECT_EQ(size, fStorage->Size());

	// The 126th value starts a second duplicate node.
	for (int i = 8; i < 125; i++)
		ASSERT_STATUS(B_OK, Insert(key, 1000 + i));
	EXPECT_EQ(size, fStorage->Size());
	// One node holds 125 values, 1000 to 1124. This one needs another node, so the stream grows by
	// one slot.
	ASSERT_STATUS(B_OK, Insert(key, 1125));
	EXPECT_EQ(size + 1024, fStorage->Size());
	ExpectConsistent();

	// Take the values out again, oldest first: once the two nodes hold few
	// enough values together they merge into one, which turns into a
	// fragment at 7 values.
	for (int i = 0; i < 126; i++) {
		SCOPED_TRACE(i);
		ASSERT_STATUS(B_OK, Remove(key, 1000 + i));
		// Checked after each removal, so that a fault in a merge or a conversion shows at the very
		// step that causes it.
		ASSERT_NO_FATAL_FAILURE(ExpectConsistent());
		// The stored form must follow the number of values left: -1 for none, the plain value for
		// one, a fragment up to 7, a duplicate node above that. As removal goes upwards, the last
		// value left is 1125.
		off_t stored = StoredValue(key);
		int left = 125 - i;
		if (left == 0)
			EXPECT_EQ(-1, stored);
		else if (left == 1)
			EXPECT_EQ(1125, stored);
		else if (left <= 7)
			EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_FRAGMENT),
				bplustree_node::LinkType(stored));
		else
			EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_NODE), bplustree_node::LinkType(stored));
	}

	// A lone duplicate node turns back into a fragment at 7 values.
	for (int i = 0; i < 8; i++)
		ASSERT_STATUS(B_OK, Insert(key, 2000 + i));
	// Goes from 8 values to 7, the point where a node becomes a fragment again.
	ASSERT_STATUS(B_OK, Remove(key, 2000));
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_FRAGMENT),
		bplustree_node::LinkType(StoredValue(key)));
	for (int i = 1; i < 8; i++)
		ASSERT_STATUS(B_OK, Remove(key, 2000 + i));
	ExpectConsistent();
	// Every duplicate node and fragment went back: header and empty root.
	EXPECT_EQ(2048, fStorage->Size());
}

TEST_F(TreeTest, FullFragmentSharedWithAnotherKeyMovesToANewNode)
{
	Make(kIndexMode);
	std::string first = Int64Key(1);
	std::string second = Int64Key(2);
	ASSERT_STATUS(B_OK, Insert(first, 10));
	ASSERT_STATUS(B_OK, Insert(first, 11));
	ASSERT_STATUS(B_OK, Insert(second, 20));
	ASSERT_STATUS(B_OK, Insert(second, 21));
	off_t firstLink = StoredValue(first);
	off_t secondLink = StoredValue(second);
	// Both keys of the leaf share one fragment node.
	EXPECT_EQ(bplustree_node::FragmentOffset(firstLink),
		bplustree_node::FragmentOffset(secondLink));
	// Same node, different index: each key owns its own fragment within it.
	EXPECT_NE(bplustree_node::FragmentIndex(firstLink), bplustree_node::FragmentIndex(secondLink));

	// Gives the first key 8 values, 10 to 17, one more than a fragment holds. The node cannot be
	// converted in place this time, because the second key's fragment lives in it.
	for (int i = 2; i < 8; i++)
		ASSERT_STATUS(B_OK, Insert(first, 10 + i));
	off_t link = StoredValue(first);
	EXPECT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_NODE), bplustree_node::LinkType(link));
	EXPECT_NE(bplustree_node::FragmentOffset(secondLink), bplustree_node::FragmentOffset(link));
	// The move must not touch the neighbour: the second key's link stays the same, bit for bit.
	EXPECT_EQ(secondLink, StoredValue(second));
	ExpectConsistent();
}

TEST_F(TreeTest, RemovalOfValuesAndKeys)
{
	Make(kIndexMode);
	std::string key = Int64Key(7);
	ASSERT_STATUS(B_OK, Insert(key, 100));
	// Where keys may carry several values, another plain value is another
	// entry: nothing is removed.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Remove(key, 101));
	EXPECT_EQ(100, StoredValue(key));
	ASSERT_STATUS(B_OK, Insert(key, 101));
	// Includes the fragment node made for the second value.
	off_t size = fStorage->Size();
	ASSERT_STATUS(B_OK, Remove(key, 100));
	// One value left: plain again, and the fragment node (the last slot)
	// is gone.
	EXPECT_EQ(101, StoredValue(key));
	EXPECT_EQ(size - 1024, fStorage->Size());
	ASSERT_STATUS(B_OK, Remove(key, 101));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Remove(key, 101));
	ExpectConsistent();

	// Without duplicates the value is not compared.
	Make(kDirectoryMode);
	ASSERT_STATUS(B_OK, Insert("file", 5));
	// The entry was stored with 5, yet 6 removes it: a name is unique here and identifies the
	// entry alone.
	EXPECT_STATUS(B_OK, Remove("file", 6));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Remove("file", 5));
	EXPECT_EQ(1u, fTree->Header()->max_number_of_levels);
	ExpectConsistent();
}

TEST_F(TreeTest, ReplaceChangesValuesUnderTheWriteLock)
{
	Make(kDirectoryMode);
	for (int i = 0; i < 300; i++)
		ASSERT_STATUS(B_OK, Insert("entry" + std::to_string(i), i));
	// The entry held 17 before. The lengths passed are 7, for "entry17" as well as for "missing".
	EXPECT_STATUS(B_OK, fTree->Replace(&fTransaction, bytes("entry17"), 7, 1717));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fTree->Replace(&fTransaction, bytes("missing"), 7, 1));
	off_t value;
	EXPECT_STATUS(B_OK, fTree->Find(bytes("entry17"), 7, &value));
	EXPECT_EQ(1717, value);
	// Every write was made with the stream's lock held for writing.
	EXPECT_EQ(0, fStorage->Violations());
	ExpectConsistent();
}

TEST_F(TreeTest, FreedNodesShrinkTheStreamOrJoinTheFreeList)
{
	Make(kDirectoryMode);
	// Allocate and Free change the header and the stream size, so the write lock is held
	// throughout the test.
	WriteLocked locked(fStorage->Lock());
	CachedNode first(fTree.get());
	CachedNode second(fTree.get());
	bplustree_node* node;
	off_t firstOffset, secondOffset;
	ASSERT_STATUS(B_OK, first.Allocate(&fTransaction, &node, &firstOffset));
	ASSERT_STATUS(B_OK, second.Allocate(&fTransaction, &node, &secondOffset));
	// The first slot behind the header (0) and the root leaf (1024); the next allocation follows
	// at 3072.
	EXPECT_EQ(2048, firstOffset);
	EXPECT_EQ(3072, secondOffset);
	EXPECT_EQ(4096, fStorage->Size());

	// Not the last slot: onto the free list, and handed out next.
	ASSERT_STATUS(B_OK, first.Free(&fTransaction, firstOffset));
	EXPECT_EQ(firstOffset, fTree->Header()->free_node_pointer);
	// Slot 3072 is still in use behind the freed one, so the stream cannot be cut and keeps its
	// size.
	EXPECT_EQ(4096, fStorage->Size());
	ASSERT_STATUS(B_OK, first.Allocate(&fTransaction, &node, &firstOffset));
	EXPECT_EQ(2048, firstOffset);
	// Handing the slot out took it off the list, which had no other entry.
	EXPECT_EQ(BPLUSTREE_NULL_LINK, fTree->Header()->free_node_pointer);

	// The last slot: the stream shrinks, the free list stays.
	ASSERT_STATUS(B_OK, second.Free(&fTransaction, secondOffset));
	EXPECT_EQ(3072, fStorage->Size());
	EXPECT_EQ(BPLUSTREE_NULL_LINK, fTree->Header()->free_node_pointer);

	// Offsets that are not node slots give no node.
	EXPECT_EQ(nullptr, second.SetTo(0));
	// Offset 0 is the header, 1000 is not a multiple of the node size, and 3072 is now the end of
	// the stream, one slot too far.
	EXPECT_EQ(nullptr, second.SetTo(1000));
	EXPECT_EQ(nullptr, second.SetTo(3072));
	// This handle still holds the node at 2048; it lets go while the lock is held and the tree
	// exists.
	first.Unset();
}

TEST_F(TreeTest, FailedGrowthLeavesTheTreeAsItWas)
{
	Make(kDirectoryMode);
	int i = 0;
	// Inserts that fit the root leaf need no new node and still succeed. The first one that has to
	// split it asks for space and fails.
	fStorage->FailAppend(B_DEVICE_FULL);
	status_t status;
	while ((status = Insert("entry" + std::to_string(i), i)) == B_OK)
		i++;
	EXPECT_STATUS(B_DEVICE_FULL, status);
	fStorage->ClearFaults();
	ExpectConsistent();
	// i was not advanced on the failure, so this is the very key that was refused. B_OK shows that
	// the failed attempt left no entry behind; otherwise the answer would be B_NAME_IN_USE.
	ASSERT_STATUS(B_OK, Insert("entry" + std::to_string(i), i));
	ExpectConsistent();
}

// #pragma mark - Iterators

class IteratorTest : public TreeTest {
protected:
	// The optional duplicate result is 0 for a key with a single value, 1 for the first value of a
	// list and 2 for each further one.
	status_t Next(TreeIterator& iterator, std::string* key, off_t* value,
		uint16_t* duplicate = nullptr)
	{
		uint8_t buffer[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t length;
		status_t status = iterator.GetNextEntry(buffer, &length, sizeof(buffer), value,
			duplicate);
		// On a further value of the same key the caller's string is left alone, so it still holds
		// the key from the step before.
		if (status == B_OK && (duplicate == nullptr || *duplicate != 2))
			key->assign(reinterpret_cast<const char*>(buffer), length);
		return status;
	}
};

TEST_F(IteratorTest, EmptyTreeEndsAtOnce)
{
	Make(kDirectoryMode);
	TreeIterator iterator(fTree.get());
	std::string key;
	off_t value;
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Next(iterator, &key, &value));
	// The end is stable: asking again gives the same answer and does not start over.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Next(iterator, &key, &value));
}

TEST_F(IteratorTest, DuplicatesComeOneValueAStep)
{
	Make(kIndexMode);
	ASSERT_STATUS(B_OK, Insert(Int64Key(1), 30));
	ASSERT_STATUS(B_OK, Insert(Int64Key(1), 10));
	ASSERT_STATUS(B_OK, Insert(Int64Key(1), 20));
	ASSERT_STATUS(B_OK, Insert(Int64Key(2), 5));
	TreeIterator iterator(fTree.get());
	std::string key;
	off_t value;
	uint16_t duplicate;
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	EXPECT_EQ(Int64Key(1), key);
	// The values went in as 30, 10, 20 and come out in ascending order.
	EXPECT_EQ(10, value);
	EXPECT_EQ(1, duplicate);
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	EXPECT_EQ(20, value);
	EXPECT_EQ(2, duplicate);
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	EXPECT_EQ(30, value);
	EXPECT_EQ(2, duplicate);
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	EXPECT_EQ(Int64Key(2), key);
	EXPECT_EQ(0, duplicate);

	// SkipDuplicates in the middle of a list goes on with the next key.
	ASSERT_STATUS(B_OK, iterator.Rewind());
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	iterator.SkipDuplicates();
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value, &duplicate));
	EXPECT_EQ(Int64Key(2), key);
	EXPECT_EQ(5, value);
}

TEST_F(IteratorTest, LongStringKeyIsCutToItsBuffer)
{
	Make(kDirectoryMode);
	ASSERT_STATUS(B_OK, Insert(std::string(256, 'z'), 1));
	TreeIterator iterator(fTree.get());
	char buffer[256];
	uint16_t length;
	off_t value;
	// The 256-byte key does not fit with its terminating zero, so the call succeeds with the first
	// 255 bytes, and length reports what was copied.
	ASSERT_STATUS(B_OK, iterator.GetNextEntry(buffer, &length, 256, &value));
	EXPECT_EQ(255, length);
	EXPECT_EQ(0, buffer[255]);
}

TEST_F(IteratorTest, PositionsSurviveChanges)
{
	Make(kDirectoryMode);
	// Even numbers from k10 to k88, always two digits, so that byte order is also numeric order.
	for (int i = 10; i < 90; i += 2) {
		char name[8];
		snprintf(name, sizeof(name), "k%02d", i);
		ASSERT_STATUS(B_OK, Insert(name, i));
	}
	TreeIterator iterator(fTree.get());
	std::string key;
	off_t value;
	// A search that misses still places the iterator: the next step returns the first key after
	// k21.
	ASSERT_STATUS(B_ENTRY_NOT_FOUND, iterator.Find(bytes("k21"), 3));
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value));
	EXPECT_EQ("k22", key);

	// A smaller key inserted into the leaf does not make k22 come again.
	ASSERT_STATUS(B_OK, Insert("k11", 11));
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value));
	EXPECT_EQ("k24", key);

	// Removing the key last returned: the next step returns its successor.
	ASSERT_STATUS(B_OK, Remove("k24", 0));
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value));
	EXPECT_EQ("k26", key);

	// Splits of the iterator's leaf while it stands on its last key.
	for (int i = 0; i < 200; i++)
		ASSERT_STATUS(B_OK, Insert("k26-" + std::to_string(1000 + i), i));
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value));
	EXPECT_EQ("k26-1000", key);
	ExpectConsistent();
}

TEST_F(IteratorTest, RemovingTheOnlyKeyOfTheLastLeafEndsTheWalk)
{
	Make(kDirectoryMode);
	ASSERT_STATUS(B_OK, Insert("only", 1));
	TreeIterator iterator(fTree.get());
	std::string key;
	off_t value;
	ASSERT_STATUS(B_OK, Next(iterator, &key, &value));
	ASSERT_STATUS(B_OK, Remove("only", 1));
	// "other" sorts after "only", yet the walk does not pick it up: removing the last key of the
	// last leaf has already ended it.
	ASSERT_STATUS(B_OK, Insert("other", 2));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, Next(iterator, &key, &value));
}

TEST_F(IteratorTest, DestroyedTreeInterruptsItsIterators)
{
	Make(kDirectoryMode);
	ASSERT_STATUS(B_OK, Insert("a", 1));
	TreeIterator iterator(fTree.get());
	// The iterator outlives its tree here. Both a step and a search must answer B_INTERRUPTED
	// without using the tree, and the iterator's own destruction at the end of the test also comes
	// after the tree's.
	fTree.reset();
	std::string key;
	off_t value;
	EXPECT_STATUS(B_INTERRUPTED, Next(iterator, &key, &value));
	EXPECT_STATUS(B_INTERRUPTED, iterator.Find(bytes("a"), 1));
}

}  // namespace
}  // namespace kel_test
