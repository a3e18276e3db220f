// Threads that add and remove values of one key of an index at once, each
// change in its own transaction, while another thread walks the tree: the
// key ends up with exactly the values that were left, in the cache and
// after a remount, and the walker never sees a value nobody wrote.
#include "tests/unit/treedisk/TreeDiskFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace kel_test {
namespace {

constexpr int kWriters = 4;
constexpr int64_t kValuesPerWriter = 2500;
// Writer w uses the values w * kRange + 1 .. w * kRange + kValuesPerWriter.
constexpr int64_t kRange = 1000000;

class TreeDiskChainTest : public TreeDiskTest {};

TEST_F(TreeDiskChainTest, WritersOfOneKeyAndAWalkerAgree)
{
	ASSERT_NO_FATAL_FAILURE(MakeVolumeAndTree(1024, 16384,
		S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64));
	const std::string key = encode_key<int64_t>(0);
	const std::string neighbour = encode_key<int64_t>(1);
	ASSERT_STATUS(B_OK, Insert(neighbour, 5));

	std::vector<std::vector<int64_t>> kept(kWriters);
	std::atomic<int> failures{0};
	std::atomic<int> writersLeft{kWriters};
	std::atomic<int64_t> strangeValues{0};
	std::atomic<int64_t> firstStrange{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < kWriters; w++) {
		threads.emplace_back([&, w] {
			std::mt19937_64 random(uint64_t(w) + 1);
			std::vector<int64_t>& mine = kept[size_t(w)];
			for (int64_t i = 1; i <= kValuesPerWriter; i++) {
				// Writers 0 and 1 ascend, 2 descends, 3 jumps around its range.
				int64_t offset = w < 2 ? i : w == 2 ? kValuesPerWriter + 1 - i
					: int64_t(random() % kRange);
				int64_t value = int64_t(w) * kRange + offset;
				if (Insert(key, value) != B_OK)
					failures++;
				mine.push_back(value);
				if (random() % 3 == 0) {
					size_t at = size_t(random() % mine.size());
					if (Remove(key, mine[at]) != B_OK)
						failures++;
					mine[at] = mine.back();
					mine.pop_back();
				}
			}
			writersLeft--;
		});
	}
	threads.emplace_back([&] {
		while (writersLeft.load() > 0) {
			TreeIterator iterator(fTree);
			uint8_t buffer[BPLUSTREE_MAX_KEY_LENGTH + 1];
			uint16_t length;
			off_t value;
			while (iterator.GetNextEntry(buffer, &length, sizeof(buffer), &value) == B_OK) {
				bool known = value == 5 || (value > 0 && value < kWriters * kRange);
				if (!known && strangeValues++ == 0)
					firstStrange = value;
			}
		}
	});
	for (std::thread& thread : threads)
		thread.join();
	ASSERT_EQ(0, failures.load());
	EXPECT_EQ(0, strangeValues.load()) << "the first: " << firstStrange.load();

	TreeModel model(KeyLess{KEL_INT64_TYPE});
	model.emplace(neighbour, 5);
	for (const std::vector<int64_t>& values : kept) {
		for (int64_t value : values)
			model.emplace(key, value);
	}
	ASSERT_NO_FATAL_FAILURE(ExpectMatches(model));
	ASSERT_NO_FATAL_FAILURE(Remount());
	ASSERT_NO_FATAL_FAILURE(ExpectMatches(model));
}

}  // namespace
}  // namespace kel_test
