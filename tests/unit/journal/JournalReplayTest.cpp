// Replay at mount: entries that wrap around the end of the log area, block
// lists longer than one block, and damaged logs that must be refused before
// anything is written.
#include "tests/unit/journal/JournalTestSupport.h"

#include "tests/support/FaultDevice.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace kel_test;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kSuperBlockOffset = 512;

// Closes the descriptor at the end of the scope.
struct Descriptor {
	explicit Descriptor(int value) : fd(value) {}
	~Descriptor()
	{
		if (fd >= 0)
			close(fd);
	}
	int fd;
};

void LogRange(Journal& journal, off_t first, int count, uint32_t tag)
{
	Transaction transaction(&journal);
	ASSERT_TRUE(transaction.IsStarted());
	for (int i = 0; i < count; i++) {
		std::vector<uint8_t> data = TaggedBlock(first + i, tag, kBlockSize);
		ASSERT_STATUS(B_OK, transaction.WriteBlocks(first + i, data.data()));
	}
	EXPECT_STATUS(B_OK, transaction.Done());
}

}  // namespace

// Three entries fill a 200-block log so that the third one's two-block list
// straddles the end of the log area and its data wraps to the start.  The
// image as it was right after the third commit (before any of its blocks went
// home) replays to the third entry's contents.
TEST(JournalReplayTest, WrappedEntryWithTwoListBlocksReplays)
{
	std::vector<uint8_t> image = BuildImage(200);
	ASSERT_FALSE(image.empty());
	Descriptor image_fd(MemoryImage(image));
	ASSERT_GE(image_fd.fd, 0);

	FaultDevice device;
	size_t commitWrites = 0;
	{
		MountedJournal mounted(image_fd.fd);
		ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
		ASSERT_STATUS(B_OK, mounted.journal.InitCheck());
		Journal& journal = mounted.journal;

		// 150 blocks: a two-block list, positions 0..151.
		LogRange(journal, 1000, 150, 1);
		ASSERT_STATUS(B_OK, journal.FlushLogAndBlocks());
		// 46 blocks: positions 152..198.
		LogRange(journal, 1150, 46, 2);
		ASSERT_STATUS(B_OK, journal.FlushLogAndBlocks());
		ASSERT_EQ(199, int64_t(mounted.volume.SuperBlock().log_start));

		// 140 blocks over parts of both: list at 199 and 0, data at 1..140.
		ASSERT_STATUS(B_OK, device.Attach(image_fd.fd));
		LogRange(journal, 1030, 140, 3);
		ASSERT_STATUS(B_OK, journal.FlushLogAndBlocks());
		device.Detach();

		for (size_t i = 0; i < device.CountWrites(); i++) {
			FaultDevice::WriteRecord write = device.Write(i);
			if (write.offset != kSuperBlockOffset)
				continue;
			disk_super_block written;
			memcpy(&written, write.bytes.data(), sizeof(written));
			if (written.flags == SUPER_BLOCK_DIRTY && written.log_end == 141) {
				commitWrites = i + 1;
				break;
			}
		}
	}
	ASSERT_NE(0u, commitWrites) << "no commit of the wrapped entry was recorded";

	std::vector<uint8_t> crash = device.CrashImage(commitWrites);
	disk_super_block atCrash = SuperBlockOf(crash);
	EXPECT_EQ(199, int64_t(atCrash.log_start));
	EXPECT_EQ(141, int64_t(atCrash.log_end));
	Descriptor crash_fd(MemoryImage(crash));
	ASSERT_GE(crash_fd.fd, 0);
	// Nothing of the third entry is home yet.
	EXPECT_EQ(1u, TagOf(ReadBlock(crash_fd.fd, 1030, kBlockSize), 1030));

	{
		MountedJournal mounted(crash_fd.fd);
		ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
		ASSERT_STATUS(B_OK, mounted.journal.InitCheck());
		EXPECT_EQ(141, mounted.volume.MirroredLogStart());
	}
	for (off_t block = 1000; block < 1196; block++) {
		uint32_t expected = block < 1030 ? 1 : block < 1170 ? 3 : 2;
		ASSERT_EQ(expected, TagOf(ReadBlock(crash_fd.fd, block, kBlockSize), block))
			<< "block " << block;
	}
	disk_super_block replayed = ReadSuperBlock(crash_fd.fd);
	EXPECT_EQ(SUPER_BLOCK_CLEAN, replayed.flags);
	EXPECT_EQ(141, int64_t(replayed.log_start));
	EXPECT_EQ(141, int64_t(replayed.log_end));
}

namespace {

// A log written by hand: entries of home block numbers, each followed by its
// tagged data blocks, from position `start`.
struct HandLog {
	struct Entry {
		std::vector<int64_t> homes;
		int64_t count;  // what the list claims
	};

	int64_t start = 0;
	std::vector<Entry> entries;
	int64_t endAdjust = 0;  // added to the end the entries make
	int64_t startOverride = -2;  // replaces `start` in the super block unless -2
	int32_t flags = SUPER_BLOCK_DIRTY;
};

// Writes `log` into the image at `fd` and answers its end position.
int64_t WriteHandLog(int fd, const HandLog& log)
{
	disk_super_block superBlock = ReadSuperBlock(fd);
	const int64_t logLength = superBlock.log_blocks.length;
	const off_t logBlock = (off_t(superBlock.log_blocks.allocation_group) << superBlock.ag_shift)
		| superBlock.log_blocks.start;
	int64_t position = log.start;
	for (const HandLog::Entry& entry : log.entries) {
		std::vector<uint8_t> list(kBlockSize);
		memcpy(list.data(), &entry.count, sizeof(int64_t));
		memcpy(list.data() + 8, entry.homes.data(), entry.homes.size() * sizeof(int64_t));
		EXPECT_STATUS(B_OK, WriteBlock(fd, logBlock + position, list.data(), kBlockSize));
		position = (position + 1) % logLength;
		for (int64_t home : entry.homes) {
			std::vector<uint8_t> data = TaggedBlock(home, 0x99, kBlockSize);
			EXPECT_STATUS(B_OK, WriteBlock(fd, logBlock + position, data.data(), kBlockSize));
			position = (position + 1) % logLength;
		}
	}
	int64_t end = position + log.endAdjust;
	superBlock.log_start = log.startOverride != -2 ? log.startOverride : log.start;
	superBlock.log_end = end;
	superBlock.flags = log.flags;
	EXPECT_EQ(ssize_t(sizeof(superBlock)),
		write_pos(fd, kSuperBlockOffset, &superBlock, sizeof(superBlock)));
	return end;
}

HandLog::Entry Homes(std::vector<int64_t> homes)
{
	int64_t count = int64_t(homes.size());
	return HandLog::Entry{std::move(homes), count};
}

std::vector<int64_t> Range(int64_t first, int count)
{
	std::vector<int64_t> blocks;
	for (int i = 0; i < count; i++)
		blocks.push_back(first + i);
	return blocks;
}

HandLog::Entry Claiming(int64_t count, std::vector<int64_t> homes)
{
	return HandLog::Entry{std::move(homes), count};
}

}  // namespace

// A valid hand-made log replays, also when the super block says clean.
TEST(JournalReplayTest, HandWrittenLogReplays)
{
	for (int32_t flags : {SUPER_BLOCK_DIRTY, SUPER_BLOCK_CLEAN}) {
		SCOPED_TRACE(flags);
		std::vector<uint8_t> image = BuildImage(64);
		ASSERT_FALSE(image.empty());
		Descriptor fd(MemoryImage(image));
		HandLog log;
		log.start = 60;  // the second entry wraps
		log.entries = {Homes({300, 301}), Homes({302, 700})};
		log.flags = flags;
		int64_t end = WriteHandLog(fd.fd, log);
		FaultDevice device;
		ASSERT_STATUS(B_OK, device.Attach(fd.fd));
		{
			MountedJournal mounted(fd.fd);
			ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
			::testing::internal::CaptureStdout();
			status_t status = mounted.journal.InitCheck();
			std::string output = ::testing::internal::GetCapturedStdout();
			EXPECT_STATUS(B_OK, status);
			EXPECT_NE(std::string::npos, output.find("kel: replaying worked fine!"));
			EXPECT_EQ(flags == SUPER_BLOCK_CLEAN,
				output.find("but disk is marked clean") != std::string::npos);
		}
		device.Detach();
		for (off_t block : {300, 301, 302, 700})
			EXPECT_EQ(0x99u, TagOf(ReadBlock(fd.fd, block, kBlockSize), block));

		// Home writes, flush, the clean super block, flush.
		size_t lastHome = 0, clean = SIZE_MAX;
		for (size_t i = 0; i < device.CountWrites(); i++) {
			if (device.Write(i).offset == kSuperBlockOffset)
				clean = std::min(clean, i);
			else
				lastHome = i;
		}
		ASSERT_NE(SIZE_MAX, clean);
		EXPECT_LT(lastHome, clean);
		std::vector<size_t> flushes = device.FlushPoints();
		EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(),
			[&](size_t point) { return point > lastHome && point <= clean; }))
			<< "the log was given up before the replayed blocks were durable";
		EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(),
			[&](size_t point) { return point > clean; }));
		disk_super_block after = ReadSuperBlock(fd.fd);
		EXPECT_EQ(SUPER_BLOCK_CLEAN, after.flags);
		EXPECT_EQ(end, int64_t(after.log_start));
		EXPECT_EQ(end, int64_t(after.log_end));
	}
}

// Damaged logs are refused with the replay failure message, and the image is
// left exactly as it was, also when an earlier entry was sound.
TEST(JournalReplayTest, DamagedLogIsRefusedWithNothingWritten)
{
	const int64_t logLength = 64;
	std::vector<uint8_t> base = BuildImage(uint16_t(logLength));
	ASSERT_FALSE(base.empty());
	const disk_super_block superBlock = SuperBlockOf(base);
	const int64_t logBlock = superBlock.log_blocks.start;
	const int64_t numBlocks = superBlock.num_blocks;

	struct Case {
		const char* name;
		HandLog log;
	};
	auto make = [](std::vector<HandLog::Entry> entries, int64_t endAdjust = 0,
					int64_t startOverride = -2) {
		HandLog log;
		log.entries = std::move(entries);
		log.endAdjust = endAdjust;
		log.startOverride = startOverride;
		return log;
	};
	const Case cases[] = {
		{"count 0", make({Claiming(0, {300})})},
		{"negative count", make({Claiming(-1, {300})})},
		{"count as large as the log", make({Claiming(logLength, {300})})},
		{"home block 0", make({Homes({0, 300})})},
		{"home block in the log", make({Homes({300, logBlock + 5})})},
		{"home block past the volume", make({Homes({300, numBlocks})})},
		{"unsorted list", make({Homes({301, 300})})},
		{"repeated block", make({Homes({300, 300})})},
		{"entry runs past log_end", make({Homes({300, 301, 302})}, -1)},
		// Two sound entries fill the whole log, log_end lies inside the first:
		// walking entry by entry never meets it.
		{"entries circle past log_end",
			make({Homes({300, 301, 302}), Homes(Range(400, 59))}, 3)},
		{"log_start past the log", make({Homes({300})}, 0, logLength)},
		{"negative log_start", make({Homes({300})}, 0, -1)},
		{"log_end past the log", make({Homes({300})}, logLength)},
		{"sound entry, then a damaged one", make({Homes({300, 301}), Homes({303, 302})})},
		{"sound entry, then one past log_end", make({Homes({300}), Homes({301, 302})}, -2)},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		Descriptor fd(MemoryImage(base));
		ASSERT_GE(fd.fd, 0);
		WriteHandLog(fd.fd, c.log);
		std::vector<uint8_t> before = Contents(fd.fd);

		FaultDevice device;
		ASSERT_STATUS(B_OK, device.Attach(fd.fd));
		{
			MountedJournal mounted(fd.fd);
			ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
			::testing::internal::CaptureStdout();
			status_t status = mounted.journal.InitCheck();
			std::string output = ::testing::internal::GetCapturedStdout();
			EXPECT_NE(B_OK, status);
			EXPECT_NE(std::string::npos, output.find("kel: replaying log entry from "))
				<< output;
		}
		EXPECT_EQ(0u, device.CountWrites());
		device.Detach();
		EXPECT_TRUE(before == Contents(fd.fd));
	}
}

// A dirty log on a volume that may not be written is left for a writable
// mount: checked, refused, nothing written.
TEST(JournalReplayTest, ReadOnlyVolumeKeepsItsDirtyLog)
{
	std::vector<uint8_t> image = BuildImage(64);
	ASSERT_FALSE(image.empty());
	Descriptor fd(MemoryImage(image));
	HandLog log;
	log.entries = {Homes({300, 301})};
	WriteHandLog(fd.fd, log);
	std::vector<uint8_t> before = Contents(fd.fd);
	{
		MountedJournal mounted(fd.fd, true);
		ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
		::testing::internal::CaptureStdout();
		EXPECT_STATUS(B_READ_ONLY_DEVICE, mounted.journal.InitCheck());
		::testing::internal::GetCapturedStdout();
	}
	EXPECT_TRUE(before == Contents(fd.fd));
}
