// Crash images cut from the recorded writes of tree changes on a mounted
// image.  The run inserts keys into a tree in the stream of a real inode, a
// transaction for every 1 to 4 inserts and a sync every few transactions,
// until nodes have split, the root has grown twice and the stream has grown
// from the direct into the indirect level (the free space is cut into holes
// of 4 blocks first, so that every growth is a run of its own).  A
// FaultDevice records every write and flush.
//
// Then, for every cut point of the run (after write k, for every k the run
// counted) and for every set of writes a volatile cache may have lost since
// the last flush before it (none lost, all lost, and a seeded sample of
// subsets), the crash image is built and mounted, which replays the log.
// Each must mount; its bitmap must count what the allocator counts at the
// mount and exactly the blocks in use (the volume's other nodes plus the
// tree's stream and its map); the tree must pass the checker in both
// iteration directions and hold exactly the keys of a prefix of the
// transactions (every transaction wholly there or wholly absent), never less
// than what had been synced before the cut.
//
// Images made of the same writes are mounted once (their outcome is kept);
// the cut points themselves are not sampled: with the identical images folded
// the whole run takes a few seconds.
#include "tests/unit/treedisk/TreeDiskFixture.h"

#include "core/CachedBlock.h"
#include "core/Journal.h"
#include "core/Stream.h"
#include "tests/support/CrashScratch.h"
#include "tests/support/FaultDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <unistd.h>

namespace kel_test {
namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kVolumeBlocks = 2048;
constexpr uint16_t kHoleBlocks = 4;
// Random subsets of the writes at risk tried at each cut, besides none and
// all of them.
constexpr int kSubsetsPerCut = 2;

struct CrashCase {
	const char* name;
	int32_t mode;
	bool duplicates;
	// The run goes on until the tree has this many levels, its stream this
	// many nodes, and (when set) its indirect level three runs.
	uint32_t levels;
	off_t nodes;
	bool indirect;
	uint32_t seed;
};

void PrintTo(const CrashCase& test, std::ostream* os)
{
	*os << test.name;
}

// One key inserted by the run, with its value.
struct Inserted {
	std::string key;
	off_t value;
};

class TreeDiskCrashTest : public TreeDiskTest,
	public ::testing::WithParamInterface<CrashCase> {
protected:
	// Fills the free space with runs of kHoleBlocks free blocks between used
	// single blocks, so that no stream gets more than kHoleBlocks in a run.
	void FragmentFreeSpace()
	{
		BlockAllocator& allocator = GetVolume()->Allocator();
		std::vector<block_run> holes;
		{
			Transaction transaction(GetVolume(), off_t(0));
			for (;;) {
				block_run run;
				if (allocator.AllocateBlocks(&transaction, 0, 0, kHoleBlocks, kHoleBlocks, run)
						!= B_OK)
					break;
				holes.push_back(run);
				if (allocator.AllocateBlocks(&transaction, 0, 0, 1, 1, run) != B_OK)
					break;
			}
			EXPECT_STATUS(B_OK, transaction.Done());
		}
		ASSERT_GT(holes.size(), 100u);
		Transaction transaction(GetVolume(), off_t(0));
		for (const block_run& run : holes)
			ASSERT_STATUS(B_OK, allocator.Free(&transaction, run));
		EXPECT_STATUS(B_OK, transaction.Done());
	}

	// The runs of the tree inode's stream: data runs and the array run.  The
	// run never reaches the double-indirect level.
	std::vector<block_run> StreamRuns(Inode* inode)
	{
		std::vector<block_run> runs;
		const data_stream& data = inode->Node()->data;
		EXPECT_TRUE(data.double_indirect.IsZero());
		for (const block_run& run : data.direct) {
			if (run.IsZero())
				break;
			runs.push_back(run);
		}
		if (data.indirect.IsZero())
			return runs;
		runs.push_back(data.indirect);
		const uint32_t runsPerBlock = kBlockSize / sizeof(block_run);
		CachedBlock cached(GetVolume());
		for (uint32_t block = 0; block < data.indirect.length; block++) {
			const block_run* array = reinterpret_cast<const block_run*>(
				cached.SetTo(GetVolume()->ToBlock(data.indirect) + block));
			EXPECT_NE(nullptr, array);
			if (array == nullptr)
				break;
			for (uint32_t i = 0; i < runsPerBlock && !array[i].IsZero(); i++)
				runs.push_back(array[i]);
		}
		return runs;
	}

	off_t StreamBlocks(Inode* inode)
	{
		off_t blocks = 0;
		for (const block_run& run : StreamRuns(inode)) {
			EXPECT_STATUS(B_OK, GetVolume()->Allocator().IsRunAllocated(run));
			blocks += run.length;
		}
		return blocks;
	}

	std::string NextKey(std::mt19937& random, size_t index)
	{
		if (GetParam().duplicates) {
			// A few keys gather many values: fragments, then duplicate nodes.
			int64_t key = int64_t(random() % 23) * 1000003;
			if (random() % 3 == 0)
				key = int64_t(index) * 7919;
			return encode_key(key);
		}
		// Long names: few keys a node, so the root grows quickly.
		size_t length = 120 + random() % 137;
		std::string key = "entry-" + std::to_string(random() % 100000) + "-"
			+ std::to_string(index) + "-";
		while (key.size() < length)
			key += char('a' + random() % 26);
		return key;
	}

	// The keys and values the tree on a crash image holds, in key order, or
	// a problem.
	std::string ReadTree(std::vector<TreeEntry>* entries)
	{
		std::string problem = check_tree_storage(*fTree, *fTree->Storage(), entries);
		if (!problem.empty())
			return problem;
		std::vector<TreeEntry> forward;
		std::vector<TreeEntry> backward;
		problem = iterate_tree(*fTree, BPLUSTREE_FORWARD, &forward);
		if (problem.empty())
			problem = iterate_tree(*fTree, BPLUSTREE_BACKWARD, &backward);
		if (!problem.empty())
			return problem;
		std::reverse(backward.begin(), backward.end());
		if (forward.size() != entries->size() || backward.size() != entries->size())
			return "the iterations and the checker disagree on the number of keys";
		for (size_t i = 0; i < entries->size(); i++) {
			if (forward[i].key != (*entries)[i].key || backward[i].key != (*entries)[i].key
				|| forward[i].values != (*entries)[i].values
				|| backward[i].values != (*entries)[i].values)
				return "the iterations and the checker disagree at key " + std::to_string(i);
		}
		return "";
	}
};

TEST_P(TreeDiskCrashTest, EveryCutReplaysToASyncedPrefixOfTheTransactions)
{
	const CrashCase& test = GetParam();
	ASSERT_STATUS(B_OK, fHarness.FormatAndMount(kBlockSize, kVolumeBlocks));
	ASSERT_NO_FATAL_FAILURE(FragmentFreeSpace());
	ASSERT_STATUS(B_OK, fHarness.MakeTreeInode(test.mode, false, &fTreeID));
	ASSERT_NO_FATAL_FAILURE(OpenTree());
	ASSERT_EQ(test.duplicates, fTree->AllowDuplicates());
	ASSERT_STATUS(B_OK, GetVolume()->Sync());

	// Everything but the tree's stream keeps its blocks through the run.
	const off_t otherBlocks = GetVolume()->UsedBlocks() - StreamBlocks(fInode.get());
	const block_run log = GetVolume()->Log();
	const off_t logStart = GetVolume()->ToOffset(log);
	const off_t logEnd = logStart + (off_t(log.length) << GetVolume()->BlockShift());

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(GetVolume()->Device()));

	std::mt19937 random(test.seed);
	std::vector<Inserted> inserts;
	// Inserts made when each transaction ended (0: before the first).
	std::vector<size_t> boundaries(1, 0);
	// (writes seen when a sync returned, inserts it covered)
	std::vector<std::pair<size_t, size_t>> synced;
	uint32_t transactions = 0;
	uint32_t levelsBefore = fTree->Header()->max_number_of_levels;
	bool rootSplits = false;
	for (;;) {
		const data_stream& data = fInode->Node()->data;
		// Past the boundary by a few runs, so that growth inside the
		// indirect level is cut too.
		const bool indirect = data.max_indirect_range - data.max_direct_range
			>= 3 * kHoleBlocks * kBlockSize;
		if (fTree->Header()->max_number_of_levels >= test.levels
			&& fInode->Size() >= test.nodes * BPLUSTREE_NODE_SIZE
			&& (indirect || !test.indirect))
			break;
		ASSERT_LT(inserts.size(), 2000u) << "the tree did not grow as planned";

		Transaction transaction(GetVolume(), fInode->BlockNumber());
		ASSERT_TRUE(transaction.IsStarted());
		for (uint32_t i = 0, count = 1 + random() % 4; i < count; i++) {
			Inserted insert{NextKey(random, inserts.size()), off_t(inserts.size() + 1)};
			ASSERT_STATUS(B_OK, fTree->Insert(&transaction, Bytes(insert.key),
				Length(insert.key), insert.value));
			inserts.push_back(insert);
		}
		EXPECT_STATUS(B_OK, transaction.Done());
		boundaries.push_back(inserts.size());
		rootSplits |= fTree->Header()->max_number_of_levels != levelsBefore;

		if (++transactions % 5 == 0) {
			const size_t flushesBefore = device.CountFlushes();
			ASSERT_STATUS(B_OK, GetVolume()->Sync());
			ASSERT_GT(device.CountFlushes(), flushesBefore) << "a sync flushed nothing";
			// What the sync promises is durable at its last flush; home
			// writes of committed entries may follow it.
			synced.emplace_back(device.FlushPoints().back(), inserts.size());
		}
	}
	ASSERT_STATUS(B_OK, GetVolume()->Sync());
	synced.emplace_back(device.CountWrites(), inserts.size());
	ASSERT_TRUE(rootSplits);
	device.Detach();

	const size_t totalWrites = device.CountWrites();
	size_t logBlocks = 0;
	for (size_t i = 0; i < totalWrites; i++) {
		FaultDevice::WriteRecord write = device.Write(i);
		if (write.offset >= logStart && write.offset < logEnd)
			logBlocks += write.bytes.size() / kBlockSize;
	}
	RecordProperty("inserts", int(inserts.size()));
	RecordProperty("transactions", int(transactions));
	RecordProperty("writes", int(totalWrites));
	RecordProperty("log_blocks", int(logBlocks));
	printf("[  figures ] %zu inserts in %u transactions: %zu writes, %zu log blocks "
		"(%.2f a insert)\n", inserts.size(), transactions, totalWrites, logBlocks,
		double(logBlocks) / double(inserts.size()));

	CloseTree();
	ASSERT_STATUS(B_OK, fHarness.Unmount());

	// The keys each prefix of the inserts leaves, as the checker lists them.
	const bool duplicates = test.duplicates;
	auto expectedAfter = [&](size_t prefix) {
		TreeModel model(KeyLess{duplicates ? KEL_INT64_TYPE : KEL_STRING_TYPE});
		for (size_t i = 0; i < prefix; i++)
			model.emplace(inserts[i].key, inserts[i].value);
		std::vector<TreeEntry> entries;
		for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first)) {
			TreeEntry entry{it->first, {}};
			auto range = model.equal_range(it->first);
			for (auto value = range.first; value != range.second; ++value)
				entry.values.push_back(value->second);
			std::sort(entry.values.begin(), entry.values.end());
			entries.push_back(entry);
		}
		return entries;
	};
	std::vector<std::vector<TreeEntry>> expected;
	for (size_t boundary : boundaries)
		expected.push_back(expectedAfter(boundary));

	std::mt19937 sampler(test.seed ^ 0x6b656c);
	// On a memory file system where there is one: the mounts flush the
	// image file often, and that costs nothing there.
	ScratchFile crashImage("kel-treedisk-crash");
	ASSERT_FALSE(crashImage.Path().empty());
	const std::string& crashPath = crashImage.Path();
	// The prefix (index into boundaries) each distinct image showed.
	std::map<std::string, size_t> outcomes;
	size_t images = 0;
	for (size_t cut = 0; cut <= totalWrites; cut++) {
		size_t mustHave = 0;
		for (const auto& sync : synced) {
			if (cut > sync.first || cut == totalWrites)
				mustHave = std::max(mustHave, sync.second);
		}
		std::vector<size_t> atRisk = device.WritesAtRisk(cut);
		std::vector<std::vector<size_t>> survivorSets = {{}, atRisk};
		for (int sample = 0; sample < kSubsetsPerCut && atRisk.size() > 1; sample++) {
			std::vector<size_t> survivors;
			for (size_t write : atRisk) {
				if (sampler() & 1)
					survivors.push_back(write);
			}
			survivorSets.push_back(survivors);
		}
		if (cut == totalWrites)
			survivorSets = {atRisk};  // the medium after the final flush

		for (const std::vector<size_t>& survivors : survivorSets) {
			SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << totalWrites
				<< " writes, " << survivors.size() << " of " << atRisk.size()
				<< " unflushed writes kept");
			std::string name = std::to_string(atRisk.empty() ? cut : atRisk.front()) + ":";
			for (size_t write : survivors)
				name += std::to_string(write) + ",";
			auto known = outcomes.find(name);
			size_t prefix;
			if (known != outcomes.end()) {
				prefix = known->second;
			} else {
				std::vector<uint8_t> image;
				ASSERT_STATUS(B_OK, device.CrashImageWithCache(cut, survivors, &image));
				ASSERT_STATUS(B_OK, FaultDevice::SaveImage(image, crashPath.c_str()));
				images++;

				::testing::internal::CaptureStdout();
				status_t status = fHarness.Mount(crashPath);
				std::string replay = ::testing::internal::GetCapturedStdout();
				ASSERT_STATUS(B_OK, status) << replay;
				GetVolume()->Allocator().WaitForCounting();
				ASSERT_STATUS(B_OK, GetVolume()->Allocator().CountStatus());
				ASSERT_NO_FATAL_FAILURE(OpenTree());

				const off_t bitmap = VolumeHarness::CountBitmap(crashPath);
				EXPECT_EQ(bitmap, GetVolume()->UsedBlocks())
					<< "the count at the mount differs from the bitmap";
				EXPECT_EQ(otherBlocks + StreamBlocks(fInode.get()), bitmap)
					<< "the bitmap does not match the blocks in use";

				std::vector<TreeEntry> entries;
				ASSERT_EQ("", ReadTree(&entries));
				prefix = expected.size();
				for (size_t i = 0; i < expected.size() && prefix == expected.size(); i++) {
					if (expected[i].size() != entries.size())
						continue;
					bool same = true;
					for (size_t k = 0; k < entries.size() && same; k++) {
						std::vector<int64_t> values = entries[k].values;
						std::sort(values.begin(), values.end());
						same = entries[k].key == expected[i][k].key
							&& values == expected[i][k].values;
					}
					if (same)
						prefix = i;
				}
				ASSERT_LT(prefix, expected.size())
					<< "the tree holds " << entries.size()
					<< " keys that are no prefix of the transactions";

				CloseTree();
				EXPECT_FALSE(GetVolume()->IsReadOnly());
				ASSERT_STATUS(B_OK, fHarness.Unmount());
				outcomes[name] = prefix;
			}
			EXPECT_GE(boundaries[prefix], mustHave) << "a synced transaction is missing";
		}
	}
	RecordProperty("images", int(images));
	EXPECT_GT(images, synced.size());
}

// A directory of long names (splits, a root grown twice, the stream into
// its indirect level), and an index of 64-bit keys whose values gather in
// fragments and duplicate nodes while its root splits.
const CrashCase kCrashCases[] = {
	{"Directory", S_DIRECTORY | 0755, false, 3, 0, true, 51},
	{"Int64Index", S_INDEX_DIRECTORY | S_DIRECTORY | S_KEY_INT64, true, 2, 16, false, 52},
};

INSTANTIATE_TEST_SUITE_P(Trees, TreeDiskCrashTest, ::testing::ValuesIn(kCrashCases),
	[](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kel_test
