// Crash images cut from the recorded writes of a short run of transactions:
// after every cut, and for a seeded sample of what a volatile write cache may
// have lost since the last flush, replay shows the state after some prefix
// of the transactions (so each one is wholly old or wholly new), and never
// less than what had been synced.
#include "tests/unit/journal/JournalTestSupport.h"

#include "tests/support/FaultDevice.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unistd.h>

using namespace kel_test;

namespace {

constexpr uint32_t kBlockSize = 1024;

// One step of the run: a transaction over `blocks`, or a sync.
struct Step {
	std::vector<off_t> blocks;
	bool sync;
};

Step Tx(std::vector<off_t> blocks)
{
	return Step{std::move(blocks), false};
}

const Step kSync = {{}, true};

constexpr off_t kFirstBlock = 300;
constexpr int kBlocks = 14;

using State = std::vector<uint32_t>;  // the tag of blocks kFirstBlock.. on disk

// The medium after a power cut right after write cut-1: every write issued
// before the last flush that came before write cut-1 is durable, and of the
// later ones (up to write cut-1) exactly the `survivors` reached the medium.
// A flush issued after write cut-1 has not happened yet, so the window
// between a write and the flush that follows it is a cut of its own.
class CrashImages {
public:
	explicit CrashImages(const FaultDevice& device)
		: fOriginal(device.Original()), fFlushPoints(device.FlushPoints())
	{
		for (size_t i = 0; i < device.CountWrites(); i++)
			fWrites.push_back(device.Write(i));
	}

	size_t CountWrites() const { return fWrites.size(); }

	std::vector<size_t> AtRisk(size_t cut) const
	{
		std::vector<size_t> atRisk;
		for (size_t i = Durable(cut); i < std::min(cut, fWrites.size()); i++)
			atRisk.push_back(i);
		return atRisk;
	}

	std::vector<uint8_t> Image(size_t cut, const std::vector<size_t>& survivors) const
	{
		std::vector<uint8_t> image = fOriginal;
		for (size_t i = 0; i < std::min(Durable(cut), fWrites.size()); i++)
			Apply(fWrites[i], &image);
		for (size_t i : survivors)
			Apply(fWrites[i], &image);
		return image;
	}

private:
	size_t Durable(size_t cut) const
	{
		size_t durable = 0;
		for (size_t point : fFlushPoints) {
			if (point < cut)
				durable = std::max(durable, point);
		}
		return durable;
	}

	static void Apply(const FaultDevice::WriteRecord& write, std::vector<uint8_t>* image)
	{
		size_t end = size_t(write.offset) + write.bytes.size();
		if (image->size() < end)
			image->resize(end, 0);
		std::copy(write.bytes.begin(), write.bytes.end(), image->begin() + write.offset);
	}

	std::vector<uint8_t> fOriginal;
	std::vector<size_t> fFlushPoints;
	std::vector<FaultDevice::WriteRecord> fWrites;
};

}  // namespace

class JournalCrashTest : public ::testing::TestWithParam<uint16_t> {};

// A 40-block log: entries are written by size, by sync and at unmount, and
// the later ones wrap around the end of the log area.  A 24-block log: every
// transaction is an entry of its own, and most need room that older entries
// free only once their blocks are home.
INSTANTIATE_TEST_SUITE_P(LogLengths, JournalCrashTest, ::testing::Values(40, 24));

TEST_P(JournalCrashTest, EveryCutReplaysToASyncedPrefixOfTheTransactions)
{
	const std::vector<Step> steps = {
		Tx({300, 301, 302}), Tx({302, 303}), kSync,
		Tx({300, 304, 305, 306}), Tx({301, 307}),
		Tx({300, 301, 302, 303, 304, 305, 306, 307, 308, 309}),
		Tx({308, 309}), kSync,
		Tx({300, 305}),
		Tx({300, 301, 302, 303, 304, 305, 306}),
		Tx({302, 303, 304, 305, 306, 307}),
		Tx({300, 309}),
		// The second entry needs the log area of the first one, which is
		// freed just before (and its list is what the second one overwrites).
		Tx({300, 301, 302, 303, 304, 305, 306, 307, 308, 309}),
		Tx({300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313}),
	};

	std::vector<uint8_t> image = BuildImage(GetParam(), 512);
	ASSERT_FALSE(image.empty());
	int fd = MemoryImage(image);
	ASSERT_GE(fd, 0);

	// The state after each prefix of the transactions.
	std::vector<State> prefixes(1, State(kBlocks, 0));
	// (writes seen when a sync returned, transactions it covered)
	std::vector<std::pair<size_t, size_t>> synced;

	FaultDevice device;
	{
		MountedJournal mounted(fd);
		ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
		ASSERT_STATUS(B_OK, mounted.journal.InitCheck());
		ASSERT_STATUS(B_OK, device.Attach(fd));

		for (const Step& step : steps) {
			if (step.sync) {
				ASSERT_STATUS(B_OK, mounted.journal.FlushLogAndBlocks());
				synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
				continue;
			}
			uint32_t tag = uint32_t(prefixes.size());
			State next = prefixes.back();
			Transaction transaction(&mounted.journal);
			ASSERT_TRUE(transaction.IsStarted());
			for (off_t block : step.blocks) {
				std::vector<uint8_t> data = TaggedBlock(block, tag, kBlockSize);
				ASSERT_STATUS(B_OK, transaction.WriteBlocks(block, data.data()));
				next[size_t(block - kFirstBlock)] = tag;
			}
			EXPECT_STATUS(B_OK, transaction.Done());
			prefixes.push_back(next);
		}
		EXPECT_EQ(0, mounted.volume.Panics());
	}
	// The unmount synced everything.
	synced.emplace_back(device.CountWrites(), prefixes.size() - 1);
	ASSERT_EQ(device.CountWrites(), device.FlushPoints().back())
		<< "the unmount did not end with a flush";
	device.Detach();
	close(fd);

	const CrashImages crashes(device);
	const size_t totalWrites = crashes.CountWrites();
	ASSERT_GT(totalWrites, 0u);
	std::mt19937 random(0x6b656c);
	size_t images = 0;

	// One cut past the last write stands for a crash after the final flush.
	for (size_t cut = 0; cut <= totalWrites + 1; cut++) {
		// A sync that returned after write w-1 ended with a flush that a cut
		// after write w-1 comes before.
		size_t mustHave = 0;
		for (const auto& sync : synced) {
			if (cut > sync.first)
				mustHave = std::max(mustHave, sync.second);
		}

		std::vector<size_t> atRisk = crashes.AtRisk(cut);

		std::vector<std::vector<size_t>> survivorSets = {{}, atRisk};
		for (int sample = 0; sample < 6 && atRisk.size() > 1; sample++) {
			std::vector<size_t> survivors;
			for (size_t write : atRisk) {
				if (random() & 1)
					survivors.push_back(write);
			}
			survivorSets.push_back(survivors);
		}

		for (const std::vector<size_t>& survivors : survivorSets) {
			SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << totalWrites
				<< " writes, " << survivors.size() << " of " << atRisk.size()
				<< " unflushed writes kept");
			int crashFD = MemoryImage(crashes.Image(cut, survivors));
			ASSERT_GE(crashFD, 0);
			images++;

			::testing::internal::CaptureStdout();
			status_t status;
			{
				MountedJournal mounted(crashFD);
				status = mounted.volume.InitCheck();
				if (status == B_OK)
					status = mounted.journal.InitCheck();
			}
			::testing::internal::GetCapturedStdout();
			EXPECT_STATUS(B_OK, status);

			State onDisk;
			for (off_t block = kFirstBlock; block < kFirstBlock + kBlocks; block++)
				onDisk.push_back(TagOf(ReadBlock(crashFD, block, kBlockSize), block));
			close(crashFD);

			size_t prefix = prefixes.size();
			for (size_t i = 0; i < prefixes.size(); i++) {
				if (prefixes[i] == onDisk)
					prefix = i;
			}
			ASSERT_LT(prefix, prefixes.size())
				<< "the replayed blocks match no prefix of the transactions";
			EXPECT_GE(prefix, mustHave) << "a synced transaction is missing";
		}
	}
	EXPECT_GT(images, totalWrites);

}
