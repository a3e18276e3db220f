// The skip list against std::multiset, with its structure checked as it goes.
#include "kernel/skiplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

namespace {

struct Item {
	int key;
	int tag;  // tells equal keys apart
};

// The tag plays no part, so items with the same key count as duplicates. Comparing rather than
// subtracting avoids integer overflow for keys far apart.
int compare_items(const void* listItem, const void* searched)
{
	int a = static_cast<const Item*>(listItem)->key;
	int b = static_cast<const Item*>(searched)->key;
	return a < b ? -1 : (a > b ? 1 : 0);
}

// Shared by the tests that pass count_free to a list. SetUp clears it, and a test that builds
// several lists has to clear it in between.
int gFreed;
// Counts without releasing anything, because the items belong to the fixture's deque and not to
// the heap.
void count_free(void* /*item*/)
{
	gFreed++;
}

// Given the header, this yields the first node of the level; given the last node, null.
SLNodeStruct* next_on(SLNodeStruct* node, int level)
{
	SLNodeStruct** forward = node->forward;
	return forward[level];
}

std::vector<int> keys_on_level(SkipList list, int level)
{
	std::vector<int> keys;
	for (SLNodeStruct* n = next_on(list->header, level); n != nullptr; n = next_on(n, level))
		keys.push_back(static_cast<Item*>(n->key)->key);
	return keys;
}

// Every level is sorted, each level's nodes lie on the level below, level 0
// holds `count` items, and the top level in use is not empty.
void check_structure(SkipList list, const std::multiset<int>& expected)
{
	// The fatal assertions leave just this function. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
	// that their own test stops as well.
	ASSERT_GE(list->level, 1);
	ASSERT_LE(list->level, SL_MAX_LEVEL);
	EXPECT_EQ(NumInSL(list), static_cast<int>(expected.size()));

	std::vector<int> level0 = keys_on_level(list, 0);
	// A multiset iterates in sorted order with its duplicates, so this one comparison checks
	// order, content and number of copies.
	EXPECT_EQ(level0, std::vector<int>(expected.begin(), expected.end()));

	// `below` moves forward only and is not reset between nodes, so the two levels must also agree
	// on the order. If a node is missing below, the inner loop runs to the end and the assertion
	// meets null.
	for (int level = 1; level < list->level; level++) {
		// A node on this level must also be reached on the level below.
		SLNodeStruct* below = next_on(list->header, level - 1);
		for (SLNodeStruct* n = next_on(list->header, level); n != nullptr;
				n = next_on(n, level)) {
			while (below != nullptr && below != n)
				below = next_on(below, level - 1);
			ASSERT_EQ(below, n) << "node on level " << level << " missing below";
		}
	}
	// `level` is a count: with 3, the indices 0 to 2 are in use and the header's links from index
	// 3 up must be null.
	for (int level = list->level; level < SL_MAX_LEVEL; level++)
		EXPECT_EQ(next_on(list->header, level), nullptr) << "unused level " << level;
	// An empty list still has level 1, so the lowest level is allowed to have no nodes.
	if (list->level > 1) {
		EXPECT_NE(next_on(list->header, list->level - 1), nullptr) << "empty top level";
	}
}

class SkipListTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		gFreed = 0;
		// The fixed seed makes the random keys and operations the same from run to run.
		srand(1234);
	}

	// Tests that build a local list or none leave fList null, so this relies on FreeSL accepting
	// null.
	void TearDown() override { FreeSL(fList); }

	Item* Make(int key, int tag = 0)
	{
		fItems.push_back(Item{key, tag});
		return &fItems.back();
	}

	// The list keeps pointers to these items. A deque doesn't move its elements when it grows at
	// the end; a vector would, and the list's pointers would dangle.
	std::deque<Item> fItems;
	SkipList fList = nullptr;
};

TEST_F(SkipListTest, NewWithoutCompareGivesNoList)
{
	EXPECT_EQ(NewSL(nullptr, nullptr, 0), nullptr);
}

TEST_F(SkipListTest, RandomOperationsMatchMultiset)
{
	fList = NewSL(compare_items, nullptr, SL_ALLOW_DUPLICATES);
	ASSERT_NE(fList, nullptr);
	std::multiset<int> model;

	for (int step = 0; step < 4000; step++) {
		int key = rand() % 300;
		// Two steps in three insert on average, so the list keeps growing, and with just 300
		// different keys duplicates become common.
		if (rand() % 3 != 0) {
			int levelBefore = fList->level;
			ASSERT_EQ(InsertSL(fList, Make(key)), 1);
			model.insert(key);
			ASSERT_LE(fList->level, levelBefore + 1) << "grew by more than one level";
		} else {
			Item probe{key, 0};
			bool present = model.count(key) != 0;
			// Deleting takes one item even if several have the key. The model follows by erasing
			// an iterator; erasing by key would drop every copy.
			ASSERT_EQ(DeleteSL(fList, &probe), present ? 1 : 0);
			if (present)
				model.erase(model.find(key));
		}
		// A new random key, so lookups also reach parts of the list that this step hasn't touched.
		// With duplicates any of the equal items may be returned, hence the comparison by key
		// alone.
		Item probe{rand() % 300, 0};
		void* found = SearchSL(fList, &probe);
		if (model.count(probe.key) != 0) {
			ASSERT_NE(found, nullptr);
			EXPECT_EQ(static_cast<Item*>(found)->key, probe.key);
		} else {
			EXPECT_EQ(found, nullptr);
		}
		// The check walks the whole list on its levels, so it runs at steps 0, 200, 400 and so on
		// instead of each time.
		if (step % 200 == 0) {
			ASSERT_NO_FATAL_FAILURE(check_structure(fList, model));
		}
	}
	ASSERT_NO_FATAL_FAILURE(check_structure(fList, model));
	EXPECT_GT(fList->level, 2) << "4000 insertions should use several levels";
}

TEST_F(SkipListTest, DuplicateRefusedWithoutFlag)
{
	fList = NewSL(compare_items, count_free, 0);
	ASSERT_NE(fList, nullptr);
	ASSERT_EQ(InsertSL(fList, Make(5, 1)), 1);
	// A refusal is -1, not the 0 that DeleteSL uses for "nothing done".
	EXPECT_EQ(InsertSL(fList, Make(5, 2)), -1);
	EXPECT_EQ(NumInSL(fList), 1);
	EXPECT_EQ(gFreed, 0) << "a refused item is not the list's to free";

	Item probe{5, 0};
	Item* found = static_cast<Item*>(SearchSL(fList, &probe));
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->tag, 1) << "the first item stays";
}

TEST_F(SkipListTest, DuplicatesKeptWithFlagAndVisitedAsRange)
{
	fList = NewSL(compare_items, nullptr, SL_ALLOW_DUPLICATES);
	ASSERT_NE(fList, nullptr);
	for (int key : {1, 7, 7, 7, 9, 3})
		ASSERT_EQ(InsertSL(fList, Make(key, static_cast<int>(fItems.size()))), 1);
	EXPECT_EQ(NumInSL(fList), 6);

	std::vector<int> seen;
	Item probe{7, 0};
	DoForRangeSL(fList, &probe, compare_items,
		[](void* item, void* argument) {
			static_cast<std::vector<int>*>(argument)->push_back(static_cast<Item*>(item)->key);
			return 0;
		},
		&seen);
	EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));

	// 8 falls between the stored 7 and 9, so a walk that began at the nearest neighbour would show
	// up here.
	Item absent{8, 0};
	seen.clear();
	DoForRangeSL(fList, &absent, compare_items,
		[](void* item, void* argument) {
			static_cast<std::vector<int>*>(argument)->push_back(static_cast<Item*>(item)->key);
			return 0;
		},
		&seen);
	EXPECT_TRUE(seen.empty()) << "the range of an absent key is empty";
}

TEST_F(SkipListTest, RangeRemovalTakesOnlyTheRange)
{
	fList = NewSL(compare_items, count_free, SL_ALLOW_DUPLICATES);
	ASSERT_NE(fList, nullptr);
	std::multiset<int> model;
	for (int i = 0; i < 200; i++) {
		// 200 items over 10 keys make 20 copies of each, which is the number of frees expected for
		// key 4.
		int key = i % 10;
		ASSERT_EQ(InsertSL(fList, Make(key)), 1);
		model.insert(key);
	}
	Item probe{4, 0};
	// The cast makes the lambda return int, as the other callbacks do.
	DoForRangeSL(fList, &probe, compare_items, [](void*, void*) { return int(SL_REMOVE_ITEM); },
		nullptr);
	model.erase(4);
	EXPECT_EQ(gFreed, 20);
	ASSERT_NO_FATAL_FAILURE(check_structure(fList, model));
}

TEST_F(SkipListTest, DeletingTopLevelNodesLowersTheLevel)
{
	fList = NewSL(compare_items, nullptr, 0);
	ASSERT_NE(fList, nullptr);
	std::multiset<int> model;
	for (int key = 0; key < 500; key++) {
		ASSERT_EQ(InsertSL(fList, Make(key)), 1);
		model.insert(key);
	}
	ASSERT_GT(fList->level, 2);

	// Always delete a node of the top level so that the level must drop.
	while (NumInSL(fList) > 0) {
		int levelBefore = fList->level;
		SLNodeStruct* top = next_on(fList->header, levelBefore - 1);
		ASSERT_NE(top, nullptr);
		// Must be read before the deletion, since `top` can't be followed afterwards.
		bool onlyOne = next_on(top, levelBefore - 1) == nullptr;
		Item probe = *static_cast<Item*>(top->key);
		ASSERT_EQ(DeleteSL(fList, &probe), 1);
		model.erase(probe.key);
		// The level drops when its last node goes, except from level 1, which stays even when the
		// list becomes empty.
		if (onlyOne && levelBefore > 1)
			EXPECT_LT(fList->level, levelBefore) << "last node of the top level deleted";
		else
			EXPECT_EQ(fList->level, levelBefore);
		ASSERT_NO_FATAL_FAILURE(check_structure(fList, model));
	}
	EXPECT_EQ(fList->level, 1);
	EXPECT_EQ(NumInSL(fList), 0);
	EXPECT_EQ(next_on(fList->header, 0), nullptr);
}

// Carries the visited keys out of the callback and the fixed result into it, so one callback can
// play every combination of bits.
struct Visit {
	std::vector<int> keys;
	int result;
};

int record_visit(void* item, void* argument)
{
	Visit* visit = static_cast<Visit*>(argument);
	visit->keys.push_back(static_cast<Item*>(item)->key);
	return visit->result;
}

TEST_F(SkipListTest, DoForResultBits)
{
	// With both bits set, the walk visits 1, removes it and stops: visited is {1}, left is {2, 3,
	// 4}, and 4 - 3 = 1 item has been freed.
	struct Case {
		int result;
		std::vector<int> visited;
		std::multiset<int> left;
	} cases[] = {
		{0, {1, 2, 3, 4}, {1, 2, 3, 4}},
		{SL_REMOVE_ITEM, {1, 2, 3, 4}, {}},
		{SL_STOP_WALK, {1}, {1, 2, 3, 4}},
		{SL_REMOVE_ITEM | SL_STOP_WALK, {1}, {2, 3, 4}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.result);
		// SetUp runs once for the whole test, and FreeSL at the end of the previous case has added
		// to the count.
		gFreed = 0;
		SkipList list = NewSL(compare_items, count_free, 0);
		ASSERT_NE(list, nullptr);
		// Inserted out of order, so that the expected visits show the order of the keys.
		for (int key : {3, 1, 4, 2})
			ASSERT_EQ(InsertSL(list, Make(key)), 1);

		Visit visit{{}, c.result};
		DoForSL(list, record_visit, &visit);
		EXPECT_EQ(visit.keys, c.visited);
		EXPECT_EQ(gFreed, static_cast<int>(4 - c.left.size()));
		ASSERT_NO_FATAL_FAILURE(check_structure(list, c.left));
		FreeSL(list);
	}
}

int remove_odd(void* item, void* /*argument*/)
{
	return (static_cast<Item*>(item)->key % 2) != 0 ? SL_REMOVE_ITEM : 0;
}

TEST_F(SkipListTest, DoForRemovalKeepsEveryLevelLinked)
{
	fList = NewSL(compare_items, nullptr, 0);
	ASSERT_NE(fList, nullptr);
	std::multiset<int> model;
	for (int key = 0; key < 400; key++) {
		ASSERT_EQ(InsertSL(fList, Make(key)), 1);
		// The model holds the even keys from the start; the list catches up with it once DoForSL
		// has removed the odd ones.
		if (key % 2 == 0)
			model.insert(key);
	}
	// Every second item is removed during the walk, so the walk has to get past a node that has
	// just been taken out.
	DoForSL(fList, remove_odd, nullptr);
	ASSERT_NO_FATAL_FAILURE(check_structure(fList, model));

	// The remaining items are still found through the upper levels.
	for (int key = 0; key < 400; key++) {
		Item probe{key, 0};
		EXPECT_EQ(SearchSL(fList, &probe) != nullptr, key % 2 == 0) << key;
	}
}

TEST_F(SkipListTest, FreeCallsFreeItemForEach)
{
	// A local list, because TearDown would free fList a second time.
	SkipList list = NewSL(compare_items, count_free, 0);
	ASSERT_NE(list, nullptr);
	for (int key = 0; key < 50; key++)
		ASSERT_EQ(InsertSL(list, Make(key)), 1);
	FreeSL(list);
	EXPECT_EQ(gFreed, 50);
}

}  // namespace
