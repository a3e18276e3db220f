// The block allocator on formatted images whose bitmap the tests shape: the
// count at mount, placement, runs across groups and bitmap blocks, the
// largest run, a full volume, and the refusals of Free.  The formatter puts
// the indices right behind the log in group 0 and the root directory into
// group 8 modulo the number of groups (its inode at block 0, its tree behind
// it); the cases keep clear of those blocks.
#include "tests/unit/allocator/VolumeFixture.h"

#include <random>
#include <vector>

namespace kel_test {
namespace {

// 3 groups of 8192 blocks, the last one 3616 blocks; one bitmap block each.
const ImageLayout kSmall = {1024, 13, 20000, 64};
// 12 groups of 8192 blocks.
const ImageLayout kTwelveGroups = {1024, 13, 12 * 8192, 64};
// 3 groups of 65536 blocks with 4 bitmap blocks each; the last group
// (18928 blocks) ends inside its second bitmap block.
const ImageLayout kLargeGroups = {2048, 16, 150000, 256};

off_t first_block(const ImageBuilder& builder, int32_t group)
{
	return off_t(group) << builder.Layout().ag_shift;
}

class AllocatorTest : public VolumeFixture {
protected:
	void WriteAndMount()
	{
		ASSERT_STATUS(B_OK, fBuilder->Write(fImage.Path()));
		ASSERT_STATUS(B_OK, MountImage());
	}

	status_t AllocateBlocks(int32_t group, uint16_t start, uint16_t maximum, uint16_t minimum,
		block_run& run)
	{
		Transaction transaction(fVolume, off_t(0));
		status_t status = Allocator().AllocateBlocks(&transaction, group, start, maximum,
			minimum, run);
		if (status == B_OK)
			transaction.Done();
		return status;
	}

	status_t Free(block_run run)
	{
		Transaction transaction(fVolume, off_t(0));
		status_t status = Allocator().Free(&transaction, run);
		if (status == B_OK)
			transaction.Done();
		return status;
	}

	// used_blocks, read after the count (the allocator lock orders it).
	off_t UsedBlocks()
	{
		AllocationGroup info;
		EXPECT_STATUS(B_OK, Allocator().GetGroupInfo(0, info));
		return fVolume->UsedBlocks();
	}

	// The first block of `group` that the image leaves free, relative to the group.
	uint16_t FirstFreeIn(int32_t group) const
	{
		off_t first = first_block(*fBuilder, group);
		off_t block = first;
		while (block < fBuilder->SuperBlock().num_blocks && fBuilder->IsUsed(block))
			block++;
		return uint16_t(block - first);
	}
};

// #pragma mark - counting

class CountTest : public AllocatorTest, public ::testing::WithParamInterface<ImageLayout> {};

TEST_P(CountTest, CountOfBitmapCorrectsStoredUsedBlocks)
{
	ASSERT_NO_FATAL_FAILURE(Format(GetParam()));
	std::mt19937 random(42);
	off_t reserved = fBuilder->ReservedBlocks();
	off_t numBlocks = fBuilder->SuperBlock().num_blocks;
	for (int i = 0; i < 60; i++) {
		off_t start = reserved + off_t(random() % uint32_t(numBlocks - reserved));
		off_t length = 1 + off_t(random() % 700);
		if (start + length > numBlocks)
			length = numBlocks - start;
		fBuilder->MarkUsed(start, length);
	}
	// The very last block is used: a count that ran past the end would miss
	// or double it.
	fBuilder->MarkUsed(numBlocks - 1);
	off_t used = fBuilder->CountUsed();
	fBuilder->SuperBlock().used_blocks = used + 777;
	ASSERT_STATUS(B_OK, fBuilder->WriteKeepingUsedBlocks(fImage.Path()));

	testing::internal::CaptureStdout();
	ASSERT_STATUS(B_OK, MountImage());
	EXPECT_EQ(used, UsedBlocks());
	std::string output = testing::internal::GetCapturedStdout();
	EXPECT_NE(std::string::npos, output.find("kel: volume reports " + std::to_string(used + 777)
		+ " used blocks, correct is " + std::to_string(used)));

	EXPECT_FALSE(fVolume->IsReadOnly());
	EXPECT_STATUS(B_OK, Allocator().CountStatus());
	for (int32_t group = 0; group < fBuilder->NumGroups(); group++) {
		SCOPED_TRACE(group);
		AllocationGroup info;
		ASSERT_STATUS(B_OK, Allocator().GetGroupInfo(group, info));
		EXPECT_EQ(fBuilder->CountFree(group), info.fFreeBits);
		off_t groupEnd = std::min(first_block(*fBuilder, group + 1), numBlocks);
		EXPECT_EQ(groupEnd - first_block(*fBuilder, group), off_t(info.fNumBits));
	}
}

INSTANTIATE_TEST_SUITE_P(Layouts, CountTest,
	::testing::Values(kSmall, kTwelveGroups, kLargeGroups), LayoutParamName);

// #pragma mark - placement

TEST_F(AllocatorTest, InodesStayWithTheirParentAndDirectoriesSpreadOut)
{
	ASSERT_NO_FATAL_FAILURE(Format(kTwelveGroups));
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());

	struct Case {
		int32_t parentGroup;
		int32_t mode;
		int32_t expectedGroup;
	} cases[] = {
		{3, S_FILE | 0644, 3},
		{3, S_DIRECTORY | 0755, 11},
		{5, S_DIRECTORY | 0755, 1},                      // (5 + 8) modulo 12
		{5, S_INDEX_DIRECTORY | S_DIRECTORY, 5},         // not a plain directory
		{7, S_ATTRIBUTE_DIRECTORY | S_DIRECTORY, 7},
		{7, S_SYMLINK | 0777, 7},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.mode);
		block_run parent = block_run::Run(test.parentGroup, 100, 1);
		block_run run;
		Transaction transaction(fVolume, off_t(0));
		ASSERT_STATUS(B_OK,
			fVolume->AllocateForInode(&transaction, &parent, test.mode, run));
		transaction.Done();
		EXPECT_EQ(test.expectedGroup, run.allocation_group);
		EXPECT_EQ(1, run.length);
	}
}

TEST_F(AllocatorTest, StreamsGrowBehindTheirLastRun)
{
	ASSERT_NO_FATAL_FAILURE(Format(kTwelveGroups));
	off_t inodeBlock = first_block(*fBuilder, 2) + 10;
	fBuilder->MarkUsed(inodeBlock);
	fBuilder->MarkUsed(first_block(*fBuilder, 2) + 200, 8);
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());

	BlockAllocator::placement where = {};
	where.inode = block_run::Run(2, 10, 1);
	where.mode = S_FILE | 0644;

	struct Case {
		const char* what;
		off_t size;
		int32_t mode;
		block_run expected;
	} cases[] = {
		{"file with data grows contiguously", 4096, S_FILE | 0644, block_run::Run(2, 208, 16)},
		{"empty file goes to the next group", 0, S_FILE | 0644, block_run::Run(3, 0, 16)},
		{"empty directory stays behind its inode", 0, S_DIRECTORY | 0755,
			block_run::Run(2, 11, 16)},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		where.size = test.size;
		where.mode = test.mode;
		where.last_direct = test.size > 0 ? block_run::Run(2, 200, 8) : block_run();
		block_run run;
		Transaction transaction(fVolume, off_t(0));
		ASSERT_STATUS(B_OK, Allocator().Allocate(&transaction, where, 16, run));
		transaction.Done();
		EXPECT_EQ(test.expected, run);
		EXPECT_STATUS(B_OK, Free(run));
	}
}

// #pragma mark - runs and groups

TEST_F(AllocatorTest, RunsNeverCrossGroupsAndWrapAround)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	// Group 0 keeps two free blocks at its end; the last group is full.
	fBuilder->MarkUsed(fBuilder->ReservedBlocks(), 8190 - fBuilder->ReservedBlocks());
	fBuilder->MarkUsed(first_block(*fBuilder, 2), 3616);
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());
	off_t used = UsedBlocks();

	block_run run;
	ASSERT_STATUS(B_OK, AllocateBlocks(0, 8190, 4, 4, run));
	EXPECT_EQ(block_run::Run(1, 0, 4), run);

	// From the full last group the search wraps to group 0.
	ASSERT_STATUS(B_OK, AllocateBlocks(2, 0, 2, 2, run));
	EXPECT_EQ(block_run::Run(0, 8190, 2), run);
	EXPECT_EQ(used + 6, UsedBlocks());
}

TEST_F(AllocatorTest, FreeRangeAcrossBitmapBlocksIsOneRun)
{
	ASSERT_NO_FATAL_FAILURE(Format(kLargeGroups));
	// Group 1 is used but for blocks 16380..16389, which straddle its first
	// and second bitmap block.
	fBuilder->MarkUsed(first_block(*fBuilder, 1), 65536);
	fBuilder->MarkFree(first_block(*fBuilder, 1) + 16380, 10);
	fBuilder->MarkUsed(first_block(*fBuilder, 2), 18928);
	fBuilder->MarkUsed(fBuilder->ReservedBlocks(), 65536 - fBuilder->ReservedBlocks());
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());

	block_run run;
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 10, 10, run));
	EXPECT_EQ(block_run::Run(1, 16380, 10), run);
	EXPECT_STATUS(B_OK, Allocator().IsRunAllocated(run));
	EXPECT_EQ(fBuilder->SuperBlock().num_blocks, UsedBlocks());
}

TEST_F(AllocatorTest, LargestRunFillsAGroupAndLongerRequestsFail)
{
	ASSERT_NO_FATAL_FAILURE(Format(kLargeGroups));
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());

	block_run run;
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 65535, 65535, run));
	EXPECT_EQ(block_run::Run(1, 0, 65535), run);
	EXPECT_STATUS(B_OK, Allocator().IsRunAllocated(run));

	// No group has 65535 free blocks left: refused without a change.
	off_t used = UsedBlocks();
	EXPECT_STATUS(B_DEVICE_FULL, AllocateBlocks(0, 0, 65535, 65535, run));
	EXPECT_EQ(used, UsedBlocks());

	// Asking for more than a group is cut to the largest run; the second
	// pass takes the first range of at least the minimum as far as it has
	// got at the end of a bitmap block.  The last group begins with the root
	// directory's blocks.
	uint16_t firstFree = FirstFreeIn(2);
	ASSERT_LT(firstFree, 16384 - 1000);
	BlockAllocator::placement where = {};
	where.inode = block_run::Run(2, 0, 1);
	where.mode = S_DIRECTORY | 0755;
	Transaction transaction(fVolume, off_t(0));
	ASSERT_STATUS(B_OK, Allocator().Allocate(&transaction, where, 200000, run, 1000));
	transaction.Done();
	EXPECT_EQ(block_run::Run(2, firstFree, uint16_t(16384 - firstFree)), run);
}

TEST_F(AllocatorTest, SecondPassTakesAShorterRangeOnlyWhenAllowed)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	off_t numBlocks = fBuilder->SuperBlock().num_blocks;
	fBuilder->MarkUsed(0, numBlocks);
	fBuilder->MarkFree(first_block(*fBuilder, 1) + 100, 5);
	fBuilder->MarkFree(first_block(*fBuilder, 2) + 500, 3);
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());
	off_t used = UsedBlocks();

	block_run run;
	EXPECT_STATUS(B_DEVICE_FULL, AllocateBlocks(0, 0, 8, 8, run));
	EXPECT_EQ(used, UsedBlocks());

	ASSERT_STATUS(B_OK, AllocateBlocks(0, 0, 8, 1, run));
	EXPECT_EQ(block_run::Run(1, 100, 5), run);
	EXPECT_EQ(used + 5, UsedBlocks());
}

TEST_F(AllocatorTest, FullVolumeRefusesWithoutHalfAllocating)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());
	off_t numBlocks = fVolume->NumBlocks();
	off_t used = UsedBlocks();

	// What the volume holds already (reserved area, nodes) is never handed out.
	std::vector<bool> taken(size_t(numBlocks), false);
	for (off_t b = 0; b < numBlocks; b++)
		taken[size_t(b)] = fBuilder->IsUsed(b);

	status_t status;
	block_run run;
	while ((status = AllocateBlocks(0, 0, 64, 1, run)) == B_OK) {
		off_t first = fVolume->ToBlock(run);
		ASSERT_LE(first + run.length, numBlocks) << "run past the end of the volume";
		for (off_t b = first; b < first + run.length; b++) {
			ASSERT_FALSE(taken[size_t(b)]) << "block " << b << " handed out twice";
			taken[size_t(b)] = true;
		}
		used += run.length;
		ASSERT_EQ(used, UsedBlocks());
	}
	EXPECT_STATUS(B_DEVICE_FULL, status);
	EXPECT_EQ(numBlocks, UsedBlocks());

	EXPECT_STATUS(B_DEVICE_FULL, AllocateBlocks(1, 0, 1, 1, run));
	EXPECT_EQ(numBlocks, UsedBlocks());

	Unmount();
	EXPECT_EQ(numBlocks, fBuilder->CountUsedInImage(fImage.Path()));
	EXPECT_EQ(numBlocks, StoredUsedBlocks());
}

// #pragma mark - freeing

TEST_F(AllocatorTest, FreeRefusesRunsItMustNotTouch)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	fBuilder->MarkUsed(first_block(*fBuilder, 1) + 10, 4);
	fBuilder->MarkUsed(first_block(*fBuilder, 2) + 3600, 16);
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());
	off_t reserved = fBuilder->ReservedBlocks();
	off_t used = UsedBlocks();

	struct Case {
		const char* what;
		block_run run;
		status_t expected;
	} cases[] = {
		{"the super block", block_run::Run(0, 0, 1), B_BAD_VALUE},
		{"a bitmap block", block_run::Run(0, 1, 1), B_BAD_VALUE},
		{"the end of the log", block_run::Run(0, uint16_t(reserved - 1), 2), B_BAD_VALUE},
		{"a group past the last", block_run::Run(3, 0, 1), B_BAD_VALUE},
		{"a negative group", block_run::Run(-1, 0, 1), B_BAD_VALUE},
		{"an empty run", block_run::Run(1, 10, 0), B_BAD_VALUE},
		{"past num_blocks", block_run::Run(2, 3600, 20), B_BAD_VALUE},
		{"partly free", block_run::Run(1, 10, 5), B_ERROR},
		{"free", block_run::Run(1, 100, 1), B_ERROR},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		EXPECT_STATUS(test.expected, Free(test.run));
		EXPECT_EQ(used, UsedBlocks());
	}
	EXPECT_STATUS(B_OK, Allocator().IsRunAllocated(block_run::Run(1, 10, 4)));
	EXPECT_STATUS(B_OK, Allocator().IsRunAllocated(block_run::Run(0, 0, uint16_t(reserved))));
	EXPECT_GE(debugger_stops().load(), 7);

	EXPECT_STATUS(B_OK, Free(block_run::Run(2, 3600, 16)));
	EXPECT_EQ(used - 16, UsedBlocks());
}

// A freed run is handed out again only once the log entry of its free is
// committed; until then the search passes over it, also over a part of it.
TEST_F(AllocatorTest, FreedBlocksAreReusedFirstOnceTheFreeIsCommitted)
{
	ASSERT_NO_FATAL_FAILURE(Format(kSmall));
	ASSERT_NO_FATAL_FAILURE(WriteAndMount());

	block_run first, second, meanwhile, small, again;
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 32, 32, first));
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 32, 32, second));
	EXPECT_EQ(block_run::Run(1, 32, 32), second);
	ASSERT_STATUS(B_OK, Free(first));
	EXPECT_STATUS(B_ERROR, Allocator().IsRunAllocated(first));
	EXPECT_EQ(32, Allocator().PendingFreeBlocks());

	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 32, 32, meanwhile));
	EXPECT_EQ(block_run::Run(1, 64, 32), meanwhile);
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 1, 1, small));
	EXPECT_EQ(block_run::Run(1, 96, 1), small);

	ASSERT_STATUS(B_OK, fVolume->Sync());
	EXPECT_EQ(0, Allocator().PendingFreeBlocks());
	ASSERT_STATUS(B_OK, AllocateBlocks(1, 0, 32, 32, again));
	EXPECT_EQ(first, again);
}

}  // namespace
}  // namespace kel_test
