// Keys with tens of thousands of values: random inserts and removals
// compared with a model, the number of nodes one change reads, and chains
// laid out in arrival order (overlapping value ranges, as older volumes
// hold them) read and changed.
#include "tests/support/status_assert.h"
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kel_test {
namespace {

constexpr int32_t kIndexMode = S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64;

std::string int64_key(int64_t value)
{
	return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

const uint8_t* bytes(const std::string& key)
{
	return reinterpret_cast<const uint8_t*>(key.data());
}

typedef std::map<std::string, std::vector<int64_t>> Model;

class ChainTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fStorage.reset(new MemoryTreeStorage(kIndexMode));
		WriteLocked locked(fStorage->Lock());
		fTree.reset(new BPlusTree(&fTransaction, fStorage.get()));
		ASSERT_STATUS(B_OK, fTree->InitCheck());
	}

	// A new tree object over the same stream: nothing remembered.
	void Reopen()
	{
		fTree.reset();
		ReadLocked locked(fStorage->Lock());
		fTree.reset(new BPlusTree(fStorage.get()));
		ASSERT_STATUS(B_OK, fTree->InitCheck());
	}

	status_t Insert(const std::string& key, int64_t value)
	{
		status_t status = fTree->Insert(&fTransaction, bytes(key), uint16_t(key.size()), value);
		if (status == B_OK)
			fModel[key].push_back(value);
		return status;
	}

	// Removes one copy of `value` from the tree; the model follows only
	// when the tree says it did.
	status_t Remove(const std::string& key, int64_t value)
	{
		auto found = fModel.find(key);
		if (found == fModel.end())
			return RemoveFromTree(key, value);
		std::vector<int64_t>& values = found->second;
		size_t at = size_t(std::find(values.begin(), values.end(), value) - values.begin());
		return at < values.size() ? RemoveAt(key, at) : RemoveFromTree(key, value);
	}

	// Removes the value at `at` of the model's values of `key` (picked
	// without a search: the key may hold 50,000).
	status_t RemoveAt(const std::string& key, size_t at)
	{
		std::vector<int64_t>& values = fModel.at(key);
		status_t status = RemoveFromTree(key, values[at]);
		if (status == B_OK) {
			values[at] = values.back();
			values.pop_back();
			if (values.empty())
				fModel.erase(key);
		}
		return status;
	}

	status_t RemoveFromTree(const std::string& key, int64_t value)
	{
		return fTree->Remove(&fTransaction, bytes(key), uint16_t(key.size()), value);
	}

	status_t RemoveAny(const std::string& key, std::mt19937_64& random)
	{
		return RemoveAt(key, size_t(random() % fModel.at(key).size()));
	}

	size_t ModelCount(const std::string& key) const
	{
		auto found = fModel.find(key);
		return found == fModel.end() ? 0 : found->second.size();
	}

	// The tree's invariants, and its keys and values (in any order within
	// one key) against the model.
	void ExpectMatchesModel()
	{
		std::vector<TreeEntry> entries;
		ASSERT_EQ("", check_tree(*fTree, *fStorage, &entries));
		Model seen;
		for (const TreeEntry& entry : entries)
			seen[entry.key] = entry.values;
		ASSERT_EQ(fModel.size(), seen.size());
		for (auto& entry : seen) {
			auto expected = fModel.find(entry.first);
			ASSERT_TRUE(expected != fModel.end());
			std::vector<int64_t> want = expected->second;
			std::sort(want.begin(), want.end());
			std::sort(entry.second.begin(), entry.second.end());
			ASSERT_TRUE(want == entry.second) << "values of a key differ";
		}
	}

	// Any value the model holds under `key`, picked at random.
	int64_t PickValue(const std::string& key, std::mt19937_64& random) const
	{
		const std::vector<int64_t>& values = fModel.at(key);
		return values[random() % values.size()];
	}

	std::unique_ptr<MemoryTreeStorage> fStorage;
	Transaction fTransaction;
	std::unique_ptr<BPlusTree> fTree;
	Model fModel;
};

enum class Pattern { kAscending, kDescending, kRandom, kClustered };

struct PatternCase {
	const char* name;
	Pattern pattern;
};

// The n-th new value of a pattern (ids of new files mostly ascend; freed ids
// come back in any order).
int64_t next_value(Pattern pattern, int64_t n, std::mt19937_64& random)
{
	switch (pattern) {
		case Pattern::kAscending: return 1000 + n * 3;
		case Pattern::kDescending: return (int64_t(1) << 40) - n * 3;
		case Pattern::kRandom: return int64_t(random() % (uint64_t(1) << 40));
		case Pattern::kClustered:
		default:
			return int64_t(random() % 64) * 1000000 + n;
	}
}

class ChainModelTest : public ChainTest, public ::testing::WithParamInterface<PatternCase> {};

// 50,000 values under one key (some of them twice), beside a few keys with
// fewer values; then random removals, absent values and new values; then
// every value goes.
TEST_P(ChainModelTest, ManyValuesUnderOneKeyFollowTheModel)
{
	const Pattern pattern = GetParam().pattern;
	std::mt19937_64 random(17);
	const std::string big = int64_key(0);
	std::vector<std::string> small;
	for (int64_t k = 1; k <= 6; k++)
		small.push_back(int64_key(k * (k % 2 == 0 ? 1 : -1)));

	int64_t made = 0;
	for (int i = 0; i < 50000; i++) {
		int64_t value = next_value(pattern, made++, random);
		if (i % 50 == 7)
			value = PickValue(big, random);  // the same value twice is kept twice
		ASSERT_STATUS(B_OK, Insert(big, value));
		if (i % 40 == 0) {
			ASSERT_STATUS(B_OK, Insert(small[size_t(i / 40) % small.size()], value));
		}
		if (i % 25000 == 24999) {
			ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
		}
	}

	for (int i = 0; i < 30000; i++) {
		int64_t choice = int64_t(random() % 100);
		if (choice < 60) {
			ASSERT_STATUS(B_OK, RemoveAny(big, random));
		} else if (choice < 62) {
			// Every pattern makes positive values only.
			ASSERT_STATUS(B_ENTRY_NOT_FOUND, Remove(big, -1 - int64_t(random() % 1000)));
		} else if (choice < 90) {
			ASSERT_STATUS(B_OK, Insert(big, next_value(pattern, made++, random)));
		} else {
			const std::string& key = small[random() % small.size()];
			if (ModelCount(key) > 0) {
				ASSERT_STATUS(B_OK, RemoveAny(key, random));
			}
		}
		if (i % 15000 == 14999) {
			ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
		}
	}

	while (ModelCount(big) > 0)
		ASSERT_STATUS(B_OK, RemoveAny(big, random));
	ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
}

INSTANTIATE_TEST_SUITE_P(Patterns, ChainModelTest,
	::testing::Values(PatternCase{"Ascending", Pattern::kAscending},
		PatternCase{"Descending", Pattern::kDescending},
		PatternCase{"Random", Pattern::kRandom},
		PatternCase{"Clustered", Pattern::kClustered}),
	[](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

// Once a chain is known, a change to a key of 30,000 values reads a handful
// of nodes (the descent, the one or two duplicate nodes it changes and their
// neighbours), not the chain.
TEST_F(ChainTest, OneChangeReadsFewNodesWhateverTheChainLength)
{
	std::mt19937_64 random(5);
	const std::string key = int64_key(7);
	for (int64_t i = 0; i < 30000; i++)
		ASSERT_STATUS(B_OK, Insert(key, 10 + 2 * i));
	// The first change after opening walks the chain once.
	Reopen();
	ASSERT_STATUS(B_OK, Insert(key, 5));

	struct Step {
		const char* what;
		bool insert;
		int64_t value;
	};
	std::vector<Step> steps;
	for (int i = 0; i < 200; i++) {
		steps.push_back({"new largest", true, 100000 + i});
		steps.push_back({"into the middle", true, 11 + 2 * int64_t(random() % 30000)});
		steps.push_back({"remove", false, 0});
		steps.push_back({"absent", false, -1});
	}
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		int64_t before = fStorage->Reads();
		if (step.insert)
			ASSERT_STATUS(B_OK, Insert(key, step.value));
		else if (step.value < 0)
			ASSERT_STATUS(B_ENTRY_NOT_FOUND, Remove(key, 3));
		else
			ASSERT_STATUS(B_OK, RemoveAny(key, random));
		int64_t reads = fStorage->Reads() - before;
		// A walk from the first node reads about 240 nodes here.  An absent
		// value is the exception: it is looked for once more in a fresh walk
		// before it is called missing.
		if (step.value >= 0) {
			ASSERT_LE(reads, 10);
		}
	}
	ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
}

// The values of `key`'s duplicate nodes, redistributed over the same nodes
// with the same counts so that every node's range spans nearly all of them
// (each node's array stays sorted, as the format wants): the layout a chain
// filled in arrival order ends up with.
void scramble_chain(MemoryTreeStorage& storage, BPlusTree& tree, const std::string& key,
	std::mt19937_64& random)
{
	std::vector<off_t> nodes;
	std::vector<int64_t> values;
	{
		ReadLocked locked(storage.Lock());
		CachedNode cached(&tree);
		off_t offset = tree.Header()->root_node_pointer;
		off_t link = BPLUSTREE_NULL_LINK;
		for (;;) {
			const bplustree_node* node = cached.SetTo(offset, true);
			ASSERT_NE(nullptr, node);
			uint16_t index;
			off_t next;
			status_t status = tree.FindKey(node, bytes(key), uint16_t(key.size()), &index, &next);
			if (node->IsLeaf()) {
				ASSERT_STATUS(B_OK, status);
				link = next;
				break;
			}
			offset = next;
		}
		ASSERT_EQ(uint32_t(BPLUSTREE_LINK_DUPLICATE_NODE), bplustree_node::LinkType(link));
		for (off_t at = bplustree_node::FragmentOffset(link); at != BPLUSTREE_NULL_LINK;) {
			nodes.push_back(at);
			auto* node = reinterpret_cast<bplustree_node*>(storage.Bytes(at));
			sorted_array* array = bplustree_duplicate_array(node);
			values.insert(values.end(), array->values, array->values + array->count);
			at = node->right_link;
		}
	}
	std::shuffle(values.begin(), values.end(), random);
	size_t next = 0;
	for (off_t at : nodes) {
		auto* node = reinterpret_cast<bplustree_node*>(storage.Bytes(at));
		sorted_array* array = bplustree_duplicate_array(node);
		std::copy(values.begin() + long(next), values.begin() + long(next + size_t(array->count)),
			array->values);
		std::sort(array->values, array->values + array->count);
		next += size_t(array->count);
	}
}

TEST_F(ChainTest, ChainsInArrivalOrderAreReadAndChanged)
{
	std::mt19937_64 random(11);
	const std::string key = int64_key(-3);
	const std::string other = int64_key(4);
	for (int64_t i = 0; i < 3000; i++) {
		ASSERT_STATUS(B_OK, Insert(key, 100 + i));
		ASSERT_STATUS(B_OK, Insert(other, 100 + i));
	}
	ASSERT_NO_FATAL_FAILURE(scramble_chain(*fStorage, *fTree, key, random));
	Reopen();
	ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());

	for (int i = 0; i < 6000; i++) {
		if (random() % 3 == 0) {
			ASSERT_STATUS(B_OK, Insert(key, int64_t(random() % 10000)));
		} else if (ModelCount(key) > 0) {
			ASSERT_STATUS(B_OK, RemoveAny(key, random));
		}
		if (i % 1500 == 0) {
			ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
		}
	}
	ASSERT_STATUS(B_ENTRY_NOT_FOUND, Remove(key, -5));
	ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
	while (ModelCount(key) > 0)
		ASSERT_STATUS(B_OK, RemoveAny(key, random));
	ASSERT_NO_FATAL_FAILURE(ExpectMatchesModel());
}

// An iterator inside a duplicate node whose later values are removed
// meanwhile returns what is left, and never a removed value.
TEST_F(ChainTest, IteratorDoesNotReturnValuesRemovedMeanwhile)
{
	const std::string key = int64_key(9);
	for (int64_t i = 0; i < 200; i++)
		ASSERT_STATUS(B_OK, Insert(key, 1000 + i));

	TreeIterator iterator(fTree.get());
	uint8_t buffer[BPLUSTREE_MAX_KEY_LENGTH + 1];
	uint16_t length;
	off_t value;
	ASSERT_STATUS(B_OK, iterator.GetNextEntry(buffer, &length, sizeof(buffer), &value));
	std::vector<int64_t> seen = {value};
	// The first node holds 1000..1124: its last quarter goes.
	for (int64_t i = 100; i < 125; i++)
		ASSERT_STATUS(B_OK, Remove(key, 1000 + i));

	while (iterator.GetNextEntry(buffer, &length, sizeof(buffer), &value) == B_OK)
		seen.push_back(value);
	std::sort(seen.begin(), seen.end());
	std::vector<int64_t> expected = fModel[key];
	std::sort(expected.begin(), expected.end());
	EXPECT_TRUE(seen == expected) << seen.size() << " values seen, " << expected.size()
		<< " held";
}

// An iterator inside a key's values while the node or fragment it stands
// in is emptied, merged, freed and then taken by another key: each step
// returns only values the walked key holds or held, never a value of the
// other key or of a slot left behind.
TEST_F(ChainTest, IteratorNeverReturnsValuesOfAReusedSlot)
{
	struct scenario {
		const char* name;
		int64_t values;  // of the walked key, 1000..
		int steps;       // taken before the changes
		int64_t kept;    // of the walked key after the changes
	};
	const scenario scenarios[] = {
		{"fragment emptied and reused", 5, 2, 0},
		{"fragment shrunk and reused", 6, 3, 1},
		{"nodes turned into a fragment", 200, 3, 4},
		{"second node merged away", 200, 140, 100},
		{"all nodes freed", 300, 10, 0},
	};
	int64_t otherBase = 500000;
	for (const scenario& s : scenarios) {
		SCOPED_TRACE(s.name);
		const std::string key = int64_key(7);
		const std::string other = int64_key(8);
		std::set<int64_t> held;
		for (int64_t i = 0; i < s.values; i++) {
			ASSERT_STATUS(B_OK, Insert(key, 1000 + i));
			held.insert(1000 + i);
		}
		TreeIterator iterator(fTree.get());
		uint8_t buffer[BPLUSTREE_MAX_KEY_LENGTH + 1];
		uint16_t length;
		off_t value;
		for (int i = 0; i < s.steps; i++)
			ASSERT_STATUS(B_OK, iterator.GetNextEntry(buffer, &length, sizeof(buffer), &value));
		for (int64_t i = s.kept; i < s.values; i++)
			ASSERT_STATUS(B_OK, Remove(key, 1000 + i));
		// The other key takes the freed fragments and nodes.
		for (int64_t i = 0; i < s.values; i++)
			ASSERT_STATUS(B_OK, Insert(other, otherBase + i));

		int stepsLeft = int(s.values) * 2 + 10;
		while (stepsLeft-- > 0
			&& iterator.GetNextEntry(buffer, &length, sizeof(buffer), &value) == B_OK) {
			int64_t k;
			memcpy(&k, buffer, sizeof(k));
			if (k == 7)
				EXPECT_EQ(1u, held.count(value)) << "value " << value;
			else
				EXPECT_EQ(8, k);
		}
		EXPECT_GT(stepsLeft, 0);
		while (ModelCount(key) > 0)
			ASSERT_STATUS(B_OK, Remove(key, fModel[key].back()));
		while (ModelCount(other) > 0)
			ASSERT_STATUS(B_OK, Remove(other, fModel[other].back()));
		otherBase += 100000;
	}
}

}  // namespace
}  // namespace kel_test
