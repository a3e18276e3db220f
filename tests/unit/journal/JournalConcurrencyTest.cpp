// The cache's callback runs on whichever thread writes blocks home; here a
// second thread flushes the device while transactions commit entries, so
// that blockNotify and WriteLogEntry change and write the super block's log
// fields at the same time.
#include "tests/unit/journal/JournalTestSupport.h"

#include "cache/cache.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

using namespace kel_test;

TEST(JournalConcurrencyTest, CallbacksOnAnotherThreadKeepTheLogConsistent)
{
	constexpr uint32_t kBlockSize = 1024;
	constexpr int kTransactions = 200;
	std::vector<uint8_t> image = BuildImage(24, 512);
	ASSERT_FALSE(image.empty());
	int fd = MemoryImage(image);
	ASSERT_GE(fd, 0);

	{
		MountedJournal mounted(fd);
		ASSERT_STATUS(B_OK, mounted.volume.InitCheck());
		ASSERT_STATUS(B_OK, mounted.journal.InitCheck());

		std::atomic<bool> done(false);
		std::thread flusher([&] {
			while (!done.load())
				EXPECT_EQ(B_OK, flush_device(fd, 0));
		});
		for (int i = 1; i <= kTransactions; i++) {
			Transaction transaction(&mounted.journal);
			ASSERT_TRUE(transaction.IsStarted());
			for (off_t block = 300 + i % 5; block < 303 + i % 5; block++) {
				std::vector<uint8_t> data = TaggedBlock(block, uint32_t(i), kBlockSize);
				ASSERT_STATUS(B_OK, transaction.WriteBlocks(block, data.data()));
			}
			EXPECT_STATUS(B_OK, transaction.Done());
		}
		done = true;
		flusher.join();

		ASSERT_STATUS(B_OK, mounted.journal.FlushLogAndBlocks());
		EXPECT_EQ(0, mounted.volume.Panics());
	}

	disk_super_block after = ReadSuperBlock(fd);
	EXPECT_EQ(SUPER_BLOCK_CLEAN, after.flags);
	EXPECT_EQ(int64_t(after.log_start), int64_t(after.log_end));
	// Each block holds the last transaction that wrote it.
	for (off_t block = 300; block < 307; block++) {
		uint32_t last = 0;
		for (int i = 1; i <= kTransactions; i++) {
			if (block >= 300 + i % 5 && block < 303 + i % 5)
				last = uint32_t(i);
		}
		EXPECT_EQ(last, TagOf(ReadBlock(fd, block, kBlockSize), block)) << "block " << block;
	}
	close(fd);
}
