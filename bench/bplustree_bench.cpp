// B+tree throughput: inserts, lookups and removes of 100,000 string keys
// (a directory) and of 100,000 64-bit keys with many duplicates (an index),
// on an in-memory stream.  Items per second is the figure to compare.
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Journal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kel_test::MemoryTreeStorage;

constexpr int kKeys = 100000;
// 100,000 values over 1,000 keys: 100 values a key, in duplicate nodes.
constexpr int64_t kDistinctIndexKeys = 1000;

struct Fixture {
	bool index;
	std::unique_ptr<MemoryTreeStorage> storage;
	Transaction transaction;
	std::unique_ptr<BPlusTree> tree;
	std::vector<std::string> keys;
	std::vector<off_t> values;

	explicit Fixture(bool isIndex) : index(isIndex)
	{
		storage.reset(new MemoryTreeStorage(index
			? S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64 : S_DIRECTORY | 0755));
		{
			WriteLocked locked(storage->Lock());
			tree.reset(new BPlusTree(&transaction, storage.get()));
		}
		std::mt19937_64 random(7);
		for (int i = 0; i < kKeys; i++) {
			if (index) {
				int64_t key = int64_t(random() % kDistinctIndexKeys);
				keys.push_back(std::string(reinterpret_cast<const char*>(&key), sizeof(key)));
			} else
				keys.push_back("file-" + std::to_string(random() % 1000000000) + "-"
					+ std::to_string(i));
			values.push_back(off_t(i + 1));
		}
	}
	const uint8_t* Key(int i) const { return reinterpret_cast<const uint8_t*>(keys[i].data()); }
	uint16_t Length(int i) const { return uint16_t(keys[i].size()); }

	void InsertAll()
	{
		for (int i = 0; i < kKeys; i++)
			tree->Insert(&transaction, Key(i), Length(i), values[i]);
	}
};

void Insert(benchmark::State& state, bool index)
{
	for (auto _ : state) {
		state.PauseTiming();
		Fixture fixture(index);
		state.ResumeTiming();
		fixture.InsertAll();
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void Lookup(benchmark::State& state, bool index)
{
	Fixture fixture(index);
	fixture.InsertAll();
	for (auto _ : state) {
		for (int i = 0; i < kKeys; i++) {
			if (index) {
				// Index keys are looked up by positioning an iterator.
				TreeIterator iterator(fixture.tree.get());
				benchmark::DoNotOptimize(iterator.Find(fixture.Key(i), fixture.Length(i)));
			} else {
				off_t value;
				benchmark::DoNotOptimize(
					fixture.tree->Find(fixture.Key(i), fixture.Length(i), &value));
			}
		}
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void Remove(benchmark::State& state, bool index)
{
	for (auto _ : state) {
		state.PauseTiming();
		Fixture fixture(index);
		fixture.InsertAll();
		state.ResumeTiming();
		for (int i = 0; i < kKeys; i++)
			fixture.tree->Remove(&fixture.transaction, fixture.Key(i), fixture.Length(i),
				fixture.values[i]);
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK_CAPTURE(Insert, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lookup, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Remove, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Insert, Int64Duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lookup, Int64Duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Remove, Int64Duplicates, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
