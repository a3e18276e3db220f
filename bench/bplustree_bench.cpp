// B+tree throughput: inserts, lookups and removes of 100,000 string keys
// (a directory) and of 100,000 64-bit keys with many duplicates (an index),
// on an in-memory stream, and the same in the stream of a real inode on a
// mounted image (each change in a transaction of its own, committed through
// the journal; timed in wall-clock time, since the device's flushes are part
// of the cost).  Items per second is the figure to compare; the on-disk
// variants also count the blocks written into the log area
// ("log_blocks_per_change", the pending entry written at the end included).
#include "tests/unit/bplustree/TreeTestSupport.h"

#include "core/Inode.h"
#include "core/Journal.h"
#include "core/Volume.h"
#include "platform/posio.h"
#include "tests/support/VolumeHarness.h"

#include <atomic>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using kel_test::MemoryTreeStorage;

// Measures tree changes and lookups on two parallel fixtures: Fixture drives a BPlusTree over
// memory, DiskFixture drives one inside a mounted volume. Both constructors use the same seed and
// the same draws, so in-memory and on-disk figures rest on identical keys. `index` picks index
// keys or directory keys, and the tree is filled untimed unless inserting is what is measured. On
// disk, LogCounter is hooked in after the mount, and Sync() has to come before its count is read,
// or log writes still pending would be missing.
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
			// The tree is created with the storage's write lock held; the inner block releases it
			// before the keys are made.
			WriteLocked locked(storage->Lock());
			tree.reset(new BPlusTree(&transaction, storage.get()));
		}
		std::mt19937_64 random(7);
		for (int i = 0; i < kKeys; i++) {
			// Random numbers may repeat in both kinds of key. For an index that gives the wanted
			// duplicates; a file name ends in i, so "file-52-0" and "file-52-1" stay distinct.
			if (index) {
				int64_t key = int64_t(random() % kDistinctIndexKeys);
				// The key is the integer's own eight bytes in host order, not its digits: on a
				// little-endian machine 258 begins with the bytes 02 01.
				keys.push_back(std::string(reinterpret_cast<const char*>(&key), sizeof(key)));
			} else
				keys.push_back("file-" + std::to_string(random() % 1000000000) + "-"
					+ std::to_string(i));
			// Values run from 1 to 100,000 without repeating, so key and value together name one
			// entry even where about 100 entries share the key.
			values.push_back(off_t(i + 1));
		}
	}
	// Points into the stored string, so `keys` must not change while the pointer is in use.
	const uint8_t* Key(int i) const { return reinterpret_cast<const uint8_t*>(keys[i].data()); }
	uint16_t Length(int i) const { return uint16_t(keys[i].size()); }

	void InsertAll()
	{
		// A key that did not go in would make the figures meaningless.
		for (int i = 0; i < kKeys; i++) {
			if (tree->Insert(&transaction, Key(i), Length(i), values[i]) != B_OK)
				abort();
		}
	}
};

// Inserting needs an empty tree, so each iteration builds a new fixture with the clock stopped.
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

// Lookups leave the tree as it is, so one tree, filled before the timed loop, serves all
// iterations.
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
		for (int i = 0; i < kKeys; i++) {
			if (fixture.tree->Remove(&fixture.transaction, fixture.Key(i), fixture.Length(i),
					fixture.values[i]) != B_OK)
				state.SkipWithError("a key could not be removed");
		}
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
}

// #pragma mark - on disk

constexpr uint32_t kDiskBlockSize = 2048;
constexpr off_t kDiskBlocks = 65536;  // 128 MiB, sparse

// Counts the blocks written into the log area of the volume's device.
class LogCounter {
public:
	void Attach(Volume* volume)
	{
		fLogStart = volume->ToOffset(volume->Log());
		// The length is in blocks and is widened before the shift: 512 blocks of 2048 bytes (shift
		// 11) span 1 MiB. The end itself lies outside the log.
		fLogEnd = fLogStart + (off_t(volume->Log().length) << volume->BlockShift());
		fBlockSize = volume->BlockSize();
		fBlocks = 0;
		fInterposer.write = Write;
		// Write is static, so the context is its way back to this counter. The range and block
		// size are set before the hook goes in, because writes may arrive from then on.
		fInterposer.context = this;
		fFD = volume->Device();
		set_io_interposer(fFD, &fInterposer);
	}
	void Detach()
	{
		if (fFD >= 0)
			set_io_interposer(fFD, nullptr);
		// Marks the counter as detached, so a second call, or one on a fixture that never
		// attached, does nothing.
		fFD = -1;
	}
	int64_t Blocks() const { return fBlocks.load(); }

private:
	static ssize_t Write(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count)
	{
		LogCounter* counter = static_cast<LogCounter*>(self->context);
		// The hook stands in for the write, so it has to carry it out itself and hand back the
		// result unchanged.
		ssize_t written = writev_pos_direct(fd, pos, vec, count);
		// A write is judged by where it starts, and failed or empty ones are not counted. 6144
		// bytes written at the log's start add 3 blocks of 2048.
		if (written > 0 && pos >= counter->fLogStart && pos < counter->fLogEnd)
			counter->fBlocks += written / counter->fBlockSize;
		return written;
	}

	io_interposer fInterposer = {};
	int fFD = -1;
	off_t fLogStart = 0;
	off_t fLogEnd = 0;
	uint32_t fBlockSize = 1;
	std::atomic<int64_t> fBlocks{0};
};

// A tree in the stream of a container inode on a freshly formatted image.
struct DiskFixture {
	bool index;
	kel_test::VolumeHarness harness{"kel-tree-bench"};
	std::unique_ptr<Inode> inode;
	// Obtained from the inode and not deleted here, unlike the tree that Fixture owns.
	BPlusTree* tree = nullptr;
	LogCounter counter;
	std::vector<std::string> keys;
	std::vector<off_t> values;
	bool ok = false;

	explicit DiskFixture(bool isIndex) : index(isIndex)
	{
		off_t id;
		int32_t mode = index ? S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64 : S_DIRECTORY | 0755;
		// Each step runs only if the one before it worked, so `id` is set before OpenInode uses
		// it. Callers must check `ok` before touching `tree`, which stays null when a step fails.
		ok = harness.FormatAndMount(kDiskBlockSize, kDiskBlocks) == B_OK
			&& harness.MakeTreeInode(mode, false, &id) == B_OK
			&& harness.OpenInode(id, &inode) == B_OK
			&& inode->GetTree(&tree) == B_OK;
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
		// Attached last, so writes made while formatting and mounting are not counted.
		if (ok)
			counter.Attach(harness.GetVolume());
	}
	~DiskFixture()
	{
		// The hook is removed while the volume is still mounted, and the inode is released before
		// the harness, which is destroyed after this body.
		counter.Detach();
		inode.reset();
	}
	const uint8_t* Key(int i) const { return reinterpret_cast<const uint8_t*>(keys[i].data()); }
	uint16_t Length(int i) const { return uint16_t(keys[i].size()); }

	// One transaction a change, as the entry points make them.
	bool InsertAll()
	{
		for (int i = 0; i < kKeys; i++) {
			Transaction transaction(harness.GetVolume(), inode->BlockNumber());
			if (tree->Insert(&transaction, Key(i), Length(i), values[i]) != B_OK)
				return false;
			if (transaction.Done() != B_OK)
				return false;
		}
		return true;
	}
	bool RemoveAll()
	{
		for (int i = 0; i < kKeys; i++) {
			Transaction transaction(harness.GetVolume(), inode->BlockNumber());
			if (tree->Remove(&transaction, Key(i), Length(i), values[i]) != B_OK)
				return false;
			if (transaction.Done() != B_OK)
				return false;
		}
		return true;
	}
	// Writes what is pending, so that the log counts are complete.
	bool Sync() { return harness.GetVolume()->Sync() == B_OK; }
};

void DiskInsert(benchmark::State& state, bool index)
{
	int64_t logBlocks = 0;
	for (auto _ : state) {
		state.PauseTiming();
		DiskFixture fixture(index);
		if (!fixture.ok) {
			state.SkipWithError("no volume");
			break;
		}
		state.ResumeTiming();
		// Sync() is inside the timed part, so writing the last pending log entry counts towards
		// the cost.
		if (!fixture.InsertAll() || !fixture.Sync()) {
			state.SkipWithError("insert failed");
			break;
		}
		state.PauseTiming();
		logBlocks += fixture.counter.Blocks();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
	// 25,000 log blocks for 100,000 inserts give 0.25. The lower bound of 1 avoids dividing by
	// zero when no iteration was completed.
	state.counters["log_blocks_per_change"] = double(logBlocks)
		/ double(std::max<int64_t>(1, state.iterations() * kKeys));
}

void DiskLookup(benchmark::State& state, bool index)
{
	DiskFixture fixture(index);
	// Syncing here keeps the writes left over from filling the tree out of the timed lookups.
	if (!fixture.ok || !fixture.InsertAll() || !fixture.Sync()) {
		state.SkipWithError("no tree");
		return;
	}
	for (auto _ : state) {
		for (int i = 0; i < kKeys; i++) {
			if (index) {
				TreeIterator iterator(fixture.tree);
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

void DiskRemove(benchmark::State& state, bool index)
{
	int64_t logBlocks = 0;
	for (auto _ : state) {
		state.PauseTiming();
		DiskFixture fixture(index);
		if (!fixture.ok || !fixture.InsertAll() || !fixture.Sync()) {
			state.SkipWithError("no tree");
			break;
		}
		// The counter already holds the blocks logged by the inserts, so only the growth from here
		// belongs to the removes: 70,000 after 30,000 gives 40,000.
		int64_t before = fixture.counter.Blocks();
		state.ResumeTiming();
		if (!fixture.RemoveAll() || !fixture.Sync()) {
			state.SkipWithError("remove failed");
			break;
		}
		state.PauseTiming();
		logBlocks += fixture.counter.Blocks() - before;
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * kKeys);
	state.counters["log_blocks_per_change"] = double(logBlocks)
		/ double(std::max<int64_t>(1, state.iterations() * kKeys));
}

BENCHMARK_CAPTURE(Insert, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lookup, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Remove, StringKeys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Insert, Int64Duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Lookup, Int64Duplicates, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Remove, Int64Duplicates, true)->Unit(benchmark::kMillisecond);
// Without UseRealTime() the library would work out the rates from CPU time, which leaves out
// waiting for the device.
BENCHMARK_CAPTURE(DiskInsert, StringKeys, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DiskLookup, StringKeys, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DiskRemove, StringKeys, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DiskInsert, Int64Duplicates, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DiskLookup, Int64Duplicates, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DiskRemove, Int64Duplicates, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
