// sorted_array, BlockArray and the arithmetic helpers.
#include "core/Utility.h"

#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Memory for a sorted_array view with room for kCapacity values.
class ArrayStorage {
public:
	static constexpr int kCapacity = 64;

	// Stores the values as given, without sorting them or checking for room: callers pass them in
	// ascending order and no more than kCapacity.
	ArrayStorage(std::initializer_list<off_t> values = {})
	{
		Array()->count = 0;
		for (off_t value : values)
			Array()->values[Array()->count++] = value;
	}

	// Views the words as a sorted_array, whose values follow directly after the count.
	sorted_array* Array() { return reinterpret_cast<sorted_array*>(fWords); }

	std::vector<off_t> Values()
	{
		return std::vector<off_t>(Array()->values, Array()->values + Array()->count);
	}

private:
	// One word for the count, then the values. Using off_t gives the memory the alignment the
	// values need.
	off_t fWords[1 + kCapacity];
};

// FindInternal() also reports an index when it finds nothing. That is the last place it looked at,
// not the place to insert: 35 ends at index 3, which holds the larger 40, while 55 ends at index
// 4, which holds the smaller 50.
TEST(SortedArrayTest, FindInternalReportsTheLastProbeOnAMiss)
{
	struct Case {
		off_t value;
		bool found;
		int32_t index;
	};
	// Probes over {10, 20, 30, 40, 50} start in the middle, at index 2.
	const Case cases[] = {
		{30, true, 2},
		{10, true, 0},
		{50, true, 4},
		{35, false, 3},  // 2 (30 < 35), then 3 (40 > 35)
		{5, false, 0},   // 2, then 0
		{55, false, 4},  // 2, 3, then 4
		{25, false, 1},  // 2, 0, then 1
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.value);
		ArrayStorage storage{10, 20, 30, 40, 50};
		int32_t index = -1;
		EXPECT_EQ(test.found, storage.Array()->FindInternal(test.value, index));
		EXPECT_EQ(test.index, index);
		// Find() hides that index and answers -1 for every miss.
		EXPECT_EQ(test.found ? test.index : -1, storage.Array()->Find(test.value));
	}

	// Without values there is nothing to probe, so only the result is checked, not the index.
	ArrayStorage empty;
	int32_t index = -1;
	EXPECT_FALSE(empty.Array()->FindInternal(7, index));
	EXPECT_EQ(-1, empty.Array()->Find(7));
}

// The same positions are tried with 8 and with 12 values, so that both ways of finding the place
// are covered. The case with INT64_MIN and INT64_MAX would expose a comparison by subtraction,
// which overflows.
TEST(SortedArrayTest, InsertKeepsOrderOnBothSidesOfTheLinearLimit)
{
	struct Case {
		const char* name;
		std::vector<off_t> before;
		off_t value;
	};
	const std::vector<off_t> eight{10, 20, 30, 40, 50, 60, 70, 80};
	const std::vector<off_t> twelve{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
	const Case cases[] = {
		{"into empty", {}, 5},
		{"8: front", eight, 1},
		{"8: back", eight, 99},
		{"8: middle", eight, 45},
		{"8: equal", eight, 40},
		{"12: front", twelve, 1},
		{"12: back", twelve, 999},
		{"12: between probes", twelve, 65},
		{"12: equal to the first", twelve, 10},
		{"12: equal to the last", twelve, 120},
		{"12: equal in the middle", twelve, 70},
		{"9: negative and huge", {-5, 0, 1, 2, 3, 4, 5, 6, INT64_MAX}, INT64_MIN},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.name);
		ArrayStorage storage;
		// Filled directly instead of through Insert(), so each case tests exactly one insertion
		// into a known state.
		for (off_t value : test.before)
			storage.Array()->values[storage.Array()->count++] = value;

		storage.Array()->Insert(test.value);

		std::vector<off_t> expected = test.before;
		// upper_bound() gives the place behind equal values. Equal numbers cannot be told apart,
		// so the result holds whichever side Insert() chooses.
		expected.insert(std::upper_bound(expected.begin(), expected.end(), test.value),
			test.value);
		EXPECT_EQ(expected, storage.Values());
	}
}

// Covers the first, last and an inner value, then two misses: 25 lies between existing values and
// 99 beyond the last. A miss must leave the array unchanged.
TEST(SortedArrayTest, RemoveAtTheEndsAndOfAbsentValues)
{
	struct Case {
		off_t value;
		bool removed;
		std::vector<off_t> left;
	};
	const Case cases[] = {
		{10, true, {20, 30, 40}},
		{40, true, {10, 20, 30}},
		{30, true, {10, 20, 40}},
		{25, false, {10, 20, 30, 40}},
		{99, false, {10, 20, 30, 40}},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.value);
		ArrayStorage storage{10, 20, 30, 40};
		EXPECT_EQ(test.removed, storage.Array()->Remove(test.value));
		EXPECT_EQ(test.left, storage.Values());
	}

	ArrayStorage single{7};
	EXPECT_TRUE(single.Array()->Remove(7));
	// The array is empty now, so removing the same value again has to fail without taking the
	// count below 0.
	EXPECT_FALSE(single.Array()->Remove(7));
	EXPECT_EQ(0, single.Array()->count);
}

// Random inserts and removes with many duplicates, against a sorted vector.
TEST(SortedArrayTest, MatchesASortedVectorUnderRandomChanges)
{
	// The fixed seed repeats the same sequence in every run, so a reported step can be reproduced.
	std::mt19937 generator(4711);
	ArrayStorage storage;
	std::vector<off_t> model;
	for (int step = 0; step < 2000; step++) {
		// Only 24 different values for up to 64 places, which guarantees duplicates once the array
		// is well filled.
		off_t value = generator() % 24;
		// Below 8 values it always inserts and at 64 it always removes, which keeps the storage
		// from overflowing. In between about two of three steps insert, so the size moves through
		// both search ranges.
		bool insert = model.size() < 8 || (model.size() < ArrayStorage::kCapacity
			&& generator() % 3 != 0);
		if (insert) {
			storage.Array()->Insert(value);
			model.insert(std::upper_bound(model.begin(), model.end(), value), value);
		} else {
			// Finds the first equal value, if any. Only one copy is erased, as Remove() also takes
			// away a single one.
			auto found = std::lower_bound(model.begin(), model.end(), value);
			bool present = found != model.end() && *found == value;
			ASSERT_EQ(present, storage.Array()->Remove(value)) << "step " << step;
			if (present)
				model.erase(found);
		}
		ASSERT_EQ(model, storage.Values()) << "step " << step;
	}
}

// No memory is allocated before the first Insert(), so every method has to cope with a null array.
// Even BlocksUsed() is 0 here, while an emptied array that has memory still uses one block for its
// count.
TEST(BlockArrayTest, WithoutMemoryItIsEmpty)
{
	BlockArray array(64);
	EXPECT_EQ(nullptr, array.Array());
	EXPECT_EQ(0, array.Size());
	EXPECT_EQ(0, array.CountItems());
	EXPECT_EQ(0, array.BlocksUsed());
	EXPECT_EQ(-1, array.Find(1));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, array.Remove(1));
	array.MakeEmpty();
	EXPECT_EQ(0, array.CountItems());
}

TEST(BlockArrayTest, GrowsByOneBlockWhenFull)
{
	// 64 bytes hold the count and 7 values.
	struct Step {
		int32_t items;
		int32_t size;
		int32_t blocksUsed;
	};
	const Step steps[] = {
		{1, 64, 1},
		{7, 64, 1},    // full: (7 + 1) * 8 = 64
		{8, 128, 2},   // one more grows first
		{15, 128, 2},
		{16, 192, 3},
		{40, 384, 6},  // 41 * 8 = 328 bytes need 6 blocks
	};
	// The array is kept across the steps, so each one continues from the size the step before left
	// behind.
	BlockArray array(64);
	int32_t inserted = 0;
	for (const Step& step : steps) {
		SCOPED_TRACE(step.items);
		while (inserted < step.items) {
			// Descending, so that every insert shifts the whole array.
			ASSERT_STATUS(B_OK, array.Insert(1000 - inserted));
			inserted++;
		}
		EXPECT_EQ(step.items, array.CountItems());
		EXPECT_EQ(step.size, array.Size());
		EXPECT_EQ(step.blocksUsed, array.BlocksUsed());
	}

	// The memory is the on-log layout: the count, then the values in order.
	const sorted_array* raw = array.Array();
	ASSERT_EQ(40, raw->count);
	for (int32_t i = 0; i < 40; i++)
		EXPECT_EQ(1000 - 39 + i, raw->values[i]);
	EXPECT_EQ(0, array.Find(1000 - 39));
	EXPECT_EQ(39, array.Find(1000));
}

TEST(BlockArrayTest, RemoveOfTheLastValueOfAFullArrayStaysInside)
{
	// The memory is exactly one block, so reading one value too many would
	// leave the allocation.
	BlockArray array(64);
	for (off_t value = 1; value <= 7; value++)
		ASSERT_STATUS(B_OK, array.Insert(value * 10));
	// The count and 7 values of 8 bytes each fill the block completely.
	ASSERT_EQ(64, array.Size());

	// The last value has nothing behind it to move up, whereas removing 10 next shifts all the
	// others.
	EXPECT_STATUS(B_OK, array.Remove(70));
	EXPECT_STATUS(B_OK, array.Remove(10));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, array.Remove(10));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, array.Remove(35));
	EXPECT_EQ(5, array.CountItems());
	EXPECT_EQ(-1, array.Find(70));
	EXPECT_EQ(0, array.Find(20));
	// 20 to 60 remain, so 60 has moved from index 5 to index 4.
	EXPECT_EQ(4, array.Find(60));
}

TEST(BlockArrayTest, DuplicatesAreKeptAndRemovedOneByOne)
{
	BlockArray array(1024);
	ASSERT_STATUS(B_OK, array.Insert(5));
	ASSERT_STATUS(B_OK, array.Insert(5));
	EXPECT_EQ(2, array.CountItems());
	EXPECT_STATUS(B_OK, array.Remove(5));
	EXPECT_STATUS(B_OK, array.Remove(5));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, array.Remove(5));
}

// Emptying resets the count but keeps the allocation, so later inserts can reuse it.
TEST(BlockArrayTest, MakeEmptyKeepsTheMemory)
{
	BlockArray array(64);
	// 10 values and the count take 88 bytes, which need two blocks of 64.
	for (off_t value = 0; value < 10; value++)
		ASSERT_STATUS(B_OK, array.Insert(value));
	const sorted_array* memory = array.Array();

	array.MakeEmpty();
	EXPECT_EQ(0, array.CountItems());
	EXPECT_EQ(memory, array.Array());
	EXPECT_EQ(128, array.Size());
	EXPECT_EQ(1, array.BlocksUsed());  // the count alone
	EXPECT_EQ(-1, array.Find(3));

	ASSERT_STATUS(B_OK, array.Insert(3));
	EXPECT_EQ(0, array.Find(3));
	// Still the two blocks from before: one value fits without growing.
	EXPECT_EQ(128, array.Size());
}

TEST(UtilityTest, Arithmetic)
{
	struct Case {
		int64_t num, divisor, quotient;
	};
	// Covers zero, an exact multiple and a remainder on either side: 8 / 8 stays 1 while 9 / 8
	// becomes 2. The last case has a dividend that does not fit into 32 bits.
	const Case divisions[] = {
		{0, 8, 0}, {1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {(int64_t)1 << 40, 1024, (int64_t)1 << 30},
	};
	for (const Case& test : divisions) {
		SCOPED_TRACE(test.num);
		EXPECT_EQ(test.quotient, divide_roundup(test.num, test.divisor));
	}

	// round_up() goes to the next multiple of 8 and leaves exact multiples alone: 9 becomes 16 and
	// 8 stays 8.
	const int32_t rounded[][2] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {255, 256}};
	for (const auto& pair : rounded) {
		SCOPED_TRACE(pair[0]);
		EXPECT_EQ(pair[1], round_up(pair[0]));
	}
	// The result needs more than 32 bits, so a mask or type that is too narrow would cut it off.
	EXPECT_EQ((int64_t)1 << 33, round_up(((int64_t)1 << 33) - 3));
}

// The given size includes the terminator: 6 just holds the five letters of "kelfs", 5 leaves room
// for four, and 1 for the terminator alone.
TEST(UtilityTest, StrlcpyCutsAndTerminates)
{
	struct Case {
		size_t size;
		const char* copied;
	};
	const Case cases[] = {{16, "kelfs"}, {6, "kelfs"}, {5, "kelf"}, {1, ""}};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.size);
		char buffer[32];
		// A known filler makes a write behind the given size visible.
		memset(buffer, 'x', sizeof(buffer));
		// The answer is the length of the source, not of the copy, so a result of at least `size`
		// tells the caller that the text was cut.
		EXPECT_EQ(5u, strlcpy(buffer, "kelfs", test.size));
		EXPECT_STREQ(test.copied, buffer);
		EXPECT_EQ('x', buffer[test.size]) << "wrote past the given size";
	}

	char untouched = 'x';
	// With size 0 there is no room even for the terminator, so nothing may be written, yet the
	// length is still answered.
	EXPECT_EQ(5u, strlcpy(&untouched, "kelfs", 0));
	EXPECT_EQ('x', untouched);
}

}  // namespace
