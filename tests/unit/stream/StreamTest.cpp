// The data stream on formatted, mounted volumes: preallocation and trimming,
// files whose maps reach the indirect and double-indirect levels on a
// fragmented volume, growing and shrinking across every level boundary
// against a byte model, block accounting, zeros in gaps, the size limits, the
// access policies and data that survives a remount.
#include "tests/unit/stream/StreamFixture.h"

#include "core/CachedBlock.h"
#include "tests/support/FaultDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

namespace kel_test {
namespace {

// 1024-byte blocks: runsPerBlock 128, second-level arrays of 2 MiB.
constexpr uint32_t kSmallBlocks = 1024;
// An image of 32768 blocks of 1024 bytes is 32 MiB. That leaves the random test's files of up to 6
// MiB plenty of room, even with a part of the volume used up by the fragmentation.
constexpr off_t kFragmentedBlocks = 32768;

// Mounts nothing by itself: each test formats its own image, because the block size decides the
// expected run lengths.
class StreamTest : public StreamFixture {};

// #pragma mark - preallocation and trimming

TEST_F(StreamTest, FirstGrowthPreallocates64KiBAndTrimKeepsOneBlock)
{
	FormatAndMount(2048, 16384);
	Inode* inode = NewInode();
	const off_t before = UsedBlocks();

	// A size of one byte needs one block, but growth asks for 64 KiB: 65536 / 2048 gives the 32
	// blocks expected below. The stream's size stays 1, so the preallocation shows only in the run
	// length, the range and the used blocks.
	ASSERT_STATUS(B_OK, SetSize(inode, 1));
	// A reference into the live node, so the checks after the trim see the new values without
	// fetching the stream again.
	const data_stream& data = inode->Node()->data;
	EXPECT_EQ(32, data.direct[0].length);
	EXPECT_TRUE(data.direct[1].IsZero());
	EXPECT_EQ(65536, data.max_direct_range);
	EXPECT_EQ(1, data.size);
	EXPECT_EQ(before + 32, UsedBlocks());

	ASSERT_STATUS(B_OK, TrimInode(inode));
	EXPECT_EQ(1, data.direct[0].length);
	EXPECT_EQ(2048, data.max_direct_range);
	EXPECT_EQ(before + 1, UsedBlocks());
	CheckMap(inode);
}

TEST_F(StreamTest, ShrinkInsideARunKeepsTheBlocksUpToTheEnd)
{
	// Rounding up to 2048-byte blocks gives the expected count: 3000 bytes need 2 blocks, 4096
	// need exactly 2, and 20479 need 10, which is the size the file already has.
	struct shrink_case {
		off_t size;
		uint16_t blocks;  // left in the 10-block run
	};
	// An end on a block boundary keeps no spare block.
	const shrink_case cases[] = {{3000, 2}, {4096, 2}, {2048, 1}, {1, 1}, {20479, 10}, {0, 0}};

	FormatAndMount(2048, 16384);
	for (const shrink_case& test : cases) {
		SCOPED_TRACE(test.size);
		Inode* inode = NewInode();
		// Taken after NewInode(), as the inode occupies a block itself. Inodes of earlier cases
		// keep what they still hold, so the baseline is read again for each case.
		const off_t before = UsedBlocks();
		ASSERT_STATUS(B_OK, SetSize(inode, 10 * 2048 - 1));
		// Drops the preallocation beyond the tenth block. 20479 bytes round up to 10 blocks, so
		// each case starts from a run of known length.
		ASSERT_STATUS(B_OK, TrimInode(inode));
		ASSERT_EQ(10, inode->Node()->data.direct[0].length);

		ASSERT_STATUS(B_OK, SetSize(inode, test.size));
		EXPECT_EQ(test.blocks, inode->Node()->data.direct[0].length);
		EXPECT_EQ(off_t(test.blocks) * 2048, inode->Node()->data.max_direct_range);
		EXPECT_EQ(before + test.blocks, UsedBlocks());
		CheckMap(inode);
	}
}

TEST_F(StreamTest, SetFileSizeToTheSameSizeChangesNothing)
{
	FormatAndMount(1024, 16384);
	Inode* inode = NewInode();
	ASSERT_STATUS(B_OK, SetSize(inode, 5000));
	// A copy, unlike a reference, keeps the old state for the comparison. Since memcmp covers the
	// whole stream, a second call that trimmed or extended the preallocation would show up as
	// well.
	const data_stream before = inode->Node()->data;
	const off_t used = UsedBlocks();
	ASSERT_STATUS(B_OK, SetSize(inode, 5000));
	EXPECT_EQ(0, memcmp(&before, &inode->Node()->data, sizeof(before)));
	EXPECT_EQ(used, UsedBlocks());
}

// #pragma mark - the three levels on a fragmented volume

class FragmentedStreamTest : public StreamFixture {
protected:
	// The order matters: the holes must exist before the inode grows, and the baseline comes last
	// so that it includes both the blocks used for fragmenting and the inode's own block. What is
	// used beyond it then belongs to the stream.
	void SetUp() override
	{
		StreamFixture::SetUp();
		FormatAndMount(kSmallBlocks, kFragmentedBlocks);
		// Holes of 6 blocks: runs of the first two levels get 6 blocks, the
		// double-indirect level cuts each to 4 and gives 2 back.
		Fragment(1, 6);
		fInode = NewInode();
		fBaseline = UsedBlocks();
	}

	// Used blocks beyond the baseline are exactly the map's blocks.
	void ExpectAccounting()
	{
		// The map counts array blocks as well as data blocks, so an array block left allocated
		// after a shrink, or data freed without its map entry, breaks the equality.
		stream_map map = Map(fInode);
		EXPECT_EQ(fBaseline + map.Blocks(), UsedBlocks());
	}

	// The model changes only after the write succeeded. A failed ASSERT returns from this helper
	// alone, not from the test, which is why loops that call it check HasFatalFailure().
	void WriteModel(off_t pos, size_t length, uint32_t seed)
	{
		std::vector<uint8_t> data = pattern(length, seed);
		ASSERT_STATUS(B_OK, Write(fInode, pos, data));
		fModel.Write(pos, data);
	}

	// Shrinking drops the model's tail and growing appends zeros, so bytes that were cut off must
	// not come back when the file grows over them again.
	void ResizeModel(off_t size)
	{
		ASSERT_STATUS(B_OK, SetSize(fInode, size));
		fModel.Resize(size);
	}

	const data_stream& Data() const { return fInode->Node()->data; }

	// Owned by the fixture's list of inodes. After Forget() the object is gone, and with it the
	// use of Data() and the helpers that go through this pointer.
	Inode* fInode = nullptr;
	off_t fBaseline = 0;
	FileModel fModel;
};

TEST_F(FragmentedStreamTest, SequentialWriteReachesEveryLevelAndReadsBack)
{
	// The indirect level holds 4 * 128 = 512 runs of 6 blocks, which is 3 MiB. Of the 5.5 MiB
	// written, 2.5 MiB less the small direct level remain for the double-indirect level, more than
	// the 2 MiB of one second-level array.
	const off_t size = 5632 * 1024;
	uint32_t seed = 1;
	// Pieces of 50000 bytes are 48 blocks and 848 bytes, so the ends of the writes wander through
	// the blocks and neighbouring writes share a block that must keep both parts.
	for (off_t pos = 0; pos < size; pos += 50000) {
		WriteModel(pos, size_t(std::min<off_t>(50000, size - pos)), seed++);
		if (HasFatalFailure())
			return;
	}
	ExpectMatches(fInode, fModel);

	stream_map map = CheckMap(fInode);
	const double_indirect_geometry geometry(kSmallBlocks);
	EXPECT_EQ(KEL_NUM_DIRECT_BLOCKS, map.direct.size());
	EXPECT_EQ(4 * geometry.runsPerBlock, map.indirect.size());
	// The tail crosses from the first second-level array into the second.
	EXPECT_GT(Data().max_double_indirect_range - Data().max_indirect_range,
		geometry.indirectSize);
	// More data runs than one second-level array has entries proves that a second array is in use.
	EXPECT_GT(map.double_indirect.size(), size_t(geometry.runsPerArray));
	ExpectAccounting();

	// Every byte reads back the same in odd pieces, and so does every byte at
	// a level boundary.
	EXPECT_EQ(fModel.Bytes(), ReadAll(fInode, 1000));
	// The three places where the lookup changes: direct to indirect, indirect to double-indirect,
	// and the first second-level array to the next.
	for (off_t boundary : {Data().max_direct_range, Data().max_indirect_range,
			Data().max_indirect_range + geometry.indirectSize}) {
		SCOPED_TRACE(boundary);
		uint8_t buffer[3000];
		size_t length = sizeof(buffer);
		// Starts 1500 bytes before the boundary and ends 1500 after it. With 1024-byte blocks the
		// read touches two blocks on each side, the outermost ones only in part.
		ASSERT_STATUS(B_OK, fInode->ReadAt(boundary - 1500, buffer, &length));
		ASSERT_EQ(sizeof(buffer), length);
		EXPECT_EQ(0, memcmp(buffer, fModel.Bytes().data() + boundary - 1500, length));
	}

	// Emptying the file has to return the array blocks of both indirect levels too, or the used
	// blocks stay above the baseline.
	ResizeModel(0);
	ExpectMatches(fInode, fModel);
	EXPECT_EQ(fBaseline, UsedBlocks());
}

TEST_F(FragmentedStreamTest, GrowAndShrinkAcrossEveryLevelBoundary)
{
	const double_indirect_geometry geometry(kSmallBlocks);

	// Into the double-indirect level, with data in every level.
	WriteModel(0, 4000, 1);
	// Grows from 4000 bytes to 4500 KiB without writing, so the three writes that follow land in a
	// range of zeros, and the model expects zeros around them.
	ResizeModel(4500 * 1024);
	WriteModel(70 * 1024, 9000, 2);
	WriteModel(3100 * 1024, 100000, 3);
	// Begins 100 KiB before the end and is 200000 bytes long, so it overwrites 102400 bytes and
	// extends the file by 97600.
	WriteModel(4400 * 1024, 200000, 4);
	ExpectMatches(fInode, fModel);
	ASSERT_NE(0, Data().max_double_indirect_range);
	ExpectAccounting();

	// Saved now, because the steps shrink the file and change the live ranges, while the list
	// needs fixed targets.
	const off_t directEnd = Data().max_direct_range;
	const off_t indirectEnd = Data().max_indirect_range;
	struct step {
		const char* what;
		off_t size;
	};
	// The steps depend on their order: each starts from the size the one before left, so the list
	// mixes shrinking with growing and enters the deeper levels again after their runs were freed.
	const step steps[] = {
		{"inside the double-indirect level, on a data run boundary",
			indirectEnd + 3 * geometry.directSize},
		{"across a second-level array", indirectEnd + geometry.indirectSize + 5000},
		{"exactly the end of the indirect level", indirectEnd},
		{"into the double-indirect level again", indirectEnd + 777},
		{"inside the indirect level", indirectEnd - 20000},
		{"exactly the end of the direct level", directEnd},
		{"beyond the direct level", directEnd + 1},
		{"inside the direct level", 3000},
		{"back into the double-indirect level", indirectEnd + geometry.indirectSize * 2 + 1},
		{"one byte", 1},
		{"nothing", 0},
	};
	uint32_t seed = 10;
	for (const step& test : steps) {
		SCOPED_TRACE(test.what);
		const off_t oldSize = fModel.Size();
		ResizeModel(test.size);
		// After growth, one byte is written at the last position. It leaves the size alone but
		// puts data into the block at the new end, which shows whether that end is really mapped.
		if (test.size > oldSize && test.size > 0)
			WriteModel(test.size - 1, 1, seed++);
		ExpectMatches(fInode, fModel);
		ExpectAccounting();
		if (HasFatalFailure())
			return;

		// The map ends where its runs end: nothing beyond the last run can
		// be found, and growth does not pretend that freed runs are there.
		const off_t end = std::max({Data().max_direct_range, Data().max_indirect_range,
			Data().max_double_indirect_range});
		block_run run;
		off_t offset;
		EXPECT_NE(B_OK, fInode->FindBlockRun(end, run, offset));
		// With the file emptied there is no last mapped byte, and end - 1 would be negative.
		if (end > 0) {
			EXPECT_STATUS(B_OK, fInode->FindBlockRun(end - 1, run, offset));
		}
	}
	EXPECT_EQ(fBaseline, UsedBlocks());
	EXPECT_EQ(0, stream_debugger_stops());
}

TEST_F(FragmentedStreamTest, RandomWritesAndSizeChangesMatchTheModel)
{
	// A fixed seed, and a generator whose output the C++ standard defines, make the same
	// operations run each time. A failure can be repeated, and the trace names the operation.
	std::mt19937 random(20240611);
	for (int i = 0; i < 70; i++) {
		const off_t size = fModel.Size();
		// About one operation in four sets a size below 6 MiB. The others write, and may start up
		// to 300 KiB past the end, which leaves a gap to be filled with zeros.
		if (random() % 4 == 0) {
			off_t newSize = off_t(random() % (6 * 1024 * 1024));
			SCOPED_TRACE(testing::Message() << "op " << i << ": size " << newSize);
			ResizeModel(newSize);
		} else {
			off_t pos = off_t(random() % uint32_t(size + 300 * 1024));
			size_t length = 1 + random() % (200 * 1024);
			// Moves the write back so that it ends at 6 MiB at the latest. The length is at most
			// 200 KiB, so the position cannot become negative.
			if (pos + off_t(length) > 6 * 1024 * 1024)
				pos = 6 * 1024 * 1024 - off_t(length);
			SCOPED_TRACE(testing::Message() << "op " << i << ": write " << pos << "+" << length);
			WriteModel(pos, length, uint32_t(i + 100));
		}
		ExpectMatches(fInode, fModel);
		ExpectAccounting();
		if (HasFatalFailure())
			return;
	}
	ResizeModel(0);
	EXPECT_EQ(fBaseline, UsedBlocks());
}

TEST_F(FragmentedStreamTest, DataSurvivesARemount)
{
	WriteModel(0, 4200 * 1024, 7);
	WriteModel(5000 * 1024, 3000, 8);  // a gap of zeros, in the double-indirect level
	ASSERT_STATUS(B_OK, TrimInode(fInode));
	// The block number is what survives: the Inode objects have to be deleted before the unmount,
	// and the file is opened again from its block.
	const off_t block = fInode->BlockNumber();
	const off_t used = UsedBlocks();

	Forget();
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount());
	Inode* inode = OpenInode(block);
	EXPECT_EQ(used, UsedBlocks());
	ExpectMatches(inode, fModel);
}

TEST_F(StreamTest, LongRunsReachTheImageAndSurviveARemount)
{
	// Runs of many blocks move in one request, past the cache; partial first
	// and last blocks go through single blocks.
	FormatAndMount(1024, 16384);
	Inode* inode = NewInode();
	FileModel model;
	// The gap of 1000 bytes leaves only 24 bytes of the write for the first block. The end, at
	// 3147061, puts 309 bytes into the last one, and 3072 whole blocks lie in between.
	const off_t pos = 1000;
	std::vector<uint8_t> data = pattern(3 * 1024 * 1024 + 333, 21);
	ASSERT_STATUS(B_OK, Write(inode, pos, data));
	model.Write(pos, data);
	// Guards the purpose of the test: on a volume that gave only short runs, the contents could
	// match without a long request having been made.
	ASSERT_GE(inode->Node()->data.direct[0].length, 1024);
	ExpectMatches(inode, model);
	EXPECT_EQ(model.Bytes(), ReadAll(inode, 100 * 1024 + 7));

	const off_t block = inode->BlockNumber();
	Forget();
	ASSERT_STATUS(B_OK, Unmount());
	ASSERT_STATUS(B_OK, Mount());
	ExpectMatches(OpenInode(block), model);
}

// #pragma mark - size limits

TEST_F(FragmentedStreamTest, SizeLimitsAnswerTheirErrors)
{
	WriteModel(0, 3500 * 1024, 3);
	ASSERT_NE(0, Data().max_double_indirect_range);
	// A refused size must leave the stream as it was, so a copy and the used blocks are compared
	// after each case.
	const data_stream before = Data();
	const off_t used = UsedBlocks();
	const double_indirect_geometry geometry(kSmallBlocks);

	struct limit_case {
		const char* what;
		off_t size;
		status_t status;
	};
	// The largest size exceeds the free blocks too, yet has to answer EFBIG_STATUS: what the map
	// cannot describe takes precedence over a lack of space.
	const limit_case cases[] = {
		{"negative size", -1, B_BAD_VALUE},
		{"beyond the free blocks", (kFragmentedBlocks + 1) * kSmallBlocks, B_DEVICE_FULL},
		{"beyond what the double-indirect level can hold",
			before.max_indirect_range + geometry.capacity + 1, EFBIG_STATUS},
		{"the largest size", std::numeric_limits<off_t>::max(), EFBIG_STATUS},
	};
	for (const limit_case& test : cases) {
		SCOPED_TRACE(test.what);
		EXPECT_STATUS(test.status, SetSize(fInode, test.size));
		EXPECT_EQ(0, memcmp(&before, &Data(), sizeof(before)));
		EXPECT_EQ(used, UsedBlocks());
	}

	// A write whose end does not fit an offset.
	std::vector<uint8_t> data(100, 1);
	// Starts at a value other than zero, so that the check below proves the failing write reset
	// it.
	size_t written = 99;
	EXPECT_STATUS(EFBIG_STATUS, Write(fInode, std::numeric_limits<off_t>::max() - 10, data,
		&written));
	EXPECT_EQ(0u, written);
	{
		// The transaction is declared after the lock and therefore destroyed before the lock is
		// released. It ends without Done(), as the append is expected to fail.
		WriteLocked locked(fInode->Lock());
		Transaction transaction(fVolume, fInode->BlockNumber());
		EXPECT_STATUS(EFBIG_STATUS, fInode->Append(&transaction,
			std::numeric_limits<off_t>::max() - 5));
	}

	// Positions past the end of the double-indirect level are outside the map.
	block_run run;
	off_t offset;
	// The range is an exclusive end: this position is the first one not mapped, and the byte
	// before it, looked up below, is the last that is.
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fInode->FindBlockRun(before.max_double_indirect_range, run,
		offset));
	EXPECT_STATUS(B_ENTRY_NOT_FOUND, fInode->FindBlockRun(before.max_double_indirect_range
		+ 10 * geometry.indirectSize, run, offset));
	EXPECT_STATUS(B_OK, fInode->FindBlockRun(before.max_double_indirect_range - 1, run, offset));
	EXPECT_EQ(0, stream_debugger_stops());
	ExpectMatches(fInode, fModel);
}

TEST_F(StreamTest, UncachedStreamCannotChangeItsSize)
{
	FormatAndMount(1024, 16384);
	Inode* inode = NewInode();
	ASSERT_STATUS(B_OK, SetSize(inode, 10000));
	// The pool's buffers are requested before the flag is set and released after it is cleared, so
	// the stream is not used uncached without them.
	ASSERT_STATUS(B_OK, fVolume->Pool().RequestBuffers(int32_t(fVolume->BlockSize())));
	inode->SetFlags(INODE_NO_CACHE);

	EXPECT_STATUS(B_BAD_VALUE, SetSize(inode, 20000));
	EXPECT_STATUS(B_BAD_VALUE, SetSize(inode, 100));
	std::vector<uint8_t> data(100, 7);
	size_t written = 0;
	// The write would end at 10050, 50 bytes past the size. It is refused as a whole: the 50 bytes
	// that would fit are not written either.
	EXPECT_STATUS(B_BAD_VALUE, Write(inode, 9950, data, &written));
	EXPECT_EQ(0u, written);
	EXPECT_EQ(10000, inode->Size());

	inode->ClearFlags(INODE_NO_CACHE);
	EXPECT_STATUS(B_OK, fVolume->Pool().ReleaseBuffers());
}

// #pragma mark - gaps

TEST_F(StreamTest, GapsReadAsZerosNotAsTheDevicesOldData)
{
	FormatAndMount(1024, 16384);

	// A file whose blocks hold a pattern is removed; the next file gets the
	// same blocks.
	Inode* old = NewInode();
	// The fill byte is not zero, so a part of a gap that was not cleared shows up against the
	// model's zeros.
	ASSERT_STATUS(B_OK, Write(old, 0, std::vector<uint8_t>(600 * 1024, 0xAA)));
	const block_run oldRun = old->Node()->data.direct[0];
	ASSERT_STATUS(B_OK, SetSize(old, 0));
	// Freed blocks are handed out again once their free is committed.
	ASSERT_STATUS(B_OK, fVolume->Sync());

	Inode* inode = NewInode();
	FileModel model;
	std::vector<uint8_t> head = pattern(10, 1);
	ASSERT_STATUS(B_OK, Write(inode, 0, head));
	model.Write(0, head);
	// Without the same start, the new file could lie on blocks that were zero anyway, and the test
	// would pass without testing anything.
	ASSERT_EQ(oldRun.allocation_group, inode->Node()->data.direct[0].allocation_group);
	ASSERT_EQ(oldRun.start, inode->Node()->data.direct[0].start);

	struct gap_case {
		const char* what;
		bool write;   // a write beyond the end, else a size change
		off_t where;  // the write's position, or the new size
	};
	// The cases build on one another. The shrink to 20 cuts off the data written at 30737 and
	// 307205, and the last write, at 590 KiB, spans both places again, where zeros must now be
	// read.
	const gap_case cases[] = {
		{"write inside the preallocated blocks", true, 30 * 1024 + 17},
		{"write beyond the preallocation", true, 300 * 1024 + 5},
		{"growth by truncation", false, 450 * 1024 + 3},
		{"shrink inside a block", false, 20},
		{"regrowth of that block", false, 5000},
		{"write far beyond the end", true, 590 * 1024},
	};
	uint32_t seed = 2;
	for (const gap_case& test : cases) {
		SCOPED_TRACE(test.what);
		if (test.write) {
			std::vector<uint8_t> data = pattern(100, seed++);
			ASSERT_STATUS(B_OK, Write(inode, test.where, data));
			model.Write(test.where, data);
		} else {
			ASSERT_STATUS(B_OK, SetSize(inode, test.where));
			model.Resize(test.where);
		}
		ExpectMatches(inode, model);
	}
}

// #pragma mark - failing growth

struct failing_write_case {
	const char* what;
	off_t pos;
	size_t length;
};

// GoogleTest finds this overload by argument type and prints the label instead of the raw bytes of
// the parameter.
void PrintTo(const failing_write_case& test, std::ostream* os)
{
	*os << test.what;
}

class FailingWriteTest : public StreamFixture,
	public ::testing::WithParamInterface<failing_write_case> {};

TEST_P(FailingWriteTest, GrowingWriteThatFailsLeavesNoUnwrittenBytesInTheFile)
{
	FormatAndMount(1024, 16384);

	// Blocks that held another file's data; reads from their 41st on fail.
	Inode* old = NewInode();
	ASSERT_STATUS(B_OK, Write(old, 0, std::vector<uint8_t>(200 * 1024, 0xAA)));
	const block_run oldRun = old->Node()->data.direct[0];
	ASSERT_STATUS(B_OK, SetSize(old, 0));
	// Freed blocks are handed out again once their free is committed.
	ASSERT_STATUS(B_OK, fVolume->Sync());

	Inode* inode = NewInode();
	FileModel model;
	std::vector<uint8_t> head = pattern(100, 1);
	ASSERT_STATUS(B_OK, Write(inode, 0, head));
	model.Write(0, head);
	// The failing range is computed from the old run, so it meets the new file's blocks only if
	// the file starts at the same place.
	ASSERT_EQ(oldRun.start, inode->Node()->data.direct[0].start);

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(fVolume->Device()));
	// Covers blocks 40 to 199 of the run, counted from 0. The first case ends at byte 61540, 100
	// bytes into block 60; the second starts 100 bytes into block 50, behind a gap. Block 0, which
	// holds the head, stays readable.
	device.FailReads(fVolume->ToOffset(oldRun) + 40 * 1024, 160 * 1024);

	const failing_write_case& test = GetParam();
	std::vector<uint8_t> data = pattern(test.length, 2);
	size_t written = 0;
	EXPECT_NE(B_OK, Write(inode, test.pos, data, &written));
	ASSERT_LT(written, test.length);
	// An empty range ends the injected failures, so the comparison with the model reads from a
	// working device.
	device.FailReads(0, 0);

	// The failed write is undone with its transaction: the file is as it
	// was, its size included.
	ExpectMatches(inode, model);
	device.Detach();
}

INSTANTIATE_TEST_SUITE_P(Growth, FailingWriteTest, ::testing::Values(
	failing_write_case{"the last block of the write", 100, 60 * 1024},
	failing_write_case{"the zeros of the gap", 50 * 1024 + 100, 30000}),
	[](const ::testing::TestParamInfo<failing_write_case>& info) {
		// The names follow the order of the values above. GoogleTest demands a unique name for
		// each parameter, so a further case needs a name of its own here.
		return info.index == 0 ? std::string("LastBlockOfTheWrite")
			: std::string("ZerosOfTheGap");
	});

// #pragma mark - damaged maps

enum class damage {
	kDirectInReservedArea,
	kDirectOutsideVolume,
	kIndirectArrayInReservedArea,
	kIndirectArrayTooLong,
	kIndirectDataRunInReservedArea,
	kDoubleIndirectArrayOutsideVolume,
	kSecondLevelArrayInReservedArea,
	kDoubleIndirectRunOfWrongLength,
	kDoubleIndirectRunInReservedArea,
};

struct damage_case {
	const char* what;
	damage kind;
	int level;  // 0 direct, 1 indirect, 2 double indirect: where to read
};

void PrintTo(const damage_case& test, std::ostream* os)
{
	*os << test.what;
}

class DamagedStreamTest : public FragmentedStreamTest,
	public ::testing::WithParamInterface<damage_case> {
protected:
	// Changes one entry of an array block in the cache.
	void DamageArray(block_run array, uint32_t index, block_run run)
	{
		// Loads only the first block of the array, so the index must be below 128, the number of
		// runs in a 1024-byte block.
		CachedBlock cached(fVolume, fVolume->ToBlock(array));
		ASSERT_NE(nullptr, cached.Block());
		reinterpret_cast<block_run*>(cached.Block())[index] = run;
	}

	block_run FirstSecondLevelArray()
	{
		CachedBlock cached(fVolume, fVolume->ToBlock(Data().double_indirect));
		return reinterpret_cast<block_run*>(cached.Block())[0];
	}
};

TEST_P(DamagedStreamTest, DamagedRunGivesAnErrorWithoutTouchingTheReservedArea)
{
	WriteModel(0, 3400 * 1024, 5);
	ASSERT_NE(0, Data().max_double_indirect_range);
	data_stream& data = fInode->Node()->data;

	// Four blocks is the proper length for an array and for a double-indirect data run, so where
	// this run is used only its place is wrong, not its length.
	const block_run reserved = block_run::Run(0, 1, 4);  // the bitmap
	// Groups count from 0, so the number of groups plus 3 is past the last one.
	const block_run outside = block_run::Run(int32_t(fVolume->AllocationGroups()) + 3, 0, 4);
	switch (GetParam().kind) {
		case damage::kDirectInReservedArea:
			data.direct[0] = block_run::Run(0, 1, data.direct[0].length);
			break;
		case damage::kDirectOutsideVolume:
			data.direct[0] = outside;
			break;
		case damage::kIndirectArrayInReservedArea:
			data.indirect = reserved;
			break;
		case damage::kIndirectArrayTooLong:
			data.indirect.length = 200;
			break;
		case damage::kIndirectDataRunInReservedArea:
			DamageArray(data.indirect, 0, block_run::Run(0, 1, 6));
			break;
		case damage::kDoubleIndirectArrayOutsideVolume:
			data.double_indirect = outside;
			break;
		case damage::kSecondLevelArrayInReservedArea:
			DamageArray(data.double_indirect, 0, reserved);
			break;
		case damage::kDoubleIndirectRunOfWrongLength: {
			block_run second = FirstSecondLevelArray();
			CachedBlock cached(fVolume, fVolume->ToBlock(second));
			// The place stays valid and only the length is wrong: 40 blocks where this level has
			// the fixed length of 4.
			reinterpret_cast<block_run*>(cached.Block())[0].length = 40;
			break;
		}
		case damage::kDoubleIndirectRunInReservedArea:
			DamageArray(FirstSecondLevelArray(), 0, reserved);
			break;
	}
	// DamageArray() can fail with an ASSERT, which leaves only the helper. Going on would test an
	// undamaged map.
	if (HasFatalFailure())
		return;

	// What the reserved area holds now, in the cache (where a write would
	// land first).
	std::vector<uint8_t> bitmap(kSmallBlocks);
	{
		CachedBlock cached(fVolume, off_t(1));
		ASSERT_NE(nullptr, cached.Block());
		memcpy(bitmap.data(), cached.Block(), kSmallBlocks);
	}

	// Each position falls into the first run of its level, the one reached through the entry
	// damaged above. Ten bytes in, the 3000 bytes still fit into a single run, even one of 4
	// blocks.
	const off_t positions[] = {0, Data().max_direct_range + 10, Data().max_indirect_range + 10};
	const off_t pos = positions[GetParam().level];
	std::vector<uint8_t> buffer(3000);
	size_t length = buffer.size();
	EXPECT_NE(B_OK, fInode->ReadAt(pos, buffer.data(), &length));
	EXPECT_EQ(0u, length);

	std::vector<uint8_t> data2(3000, 0x55);
	size_t written = data2.size();
	{
		WriteLocked locked(fInode->Lock());
		Transaction transaction;
		EXPECT_NE(B_OK, fInode->WriteAt(&transaction, pos, data2.data(), &written));
	}
	EXPECT_EQ(0u, written);
	// Here a stop in the debugger hook is expected: the damage has to be reported, not just
	// answered with an error.
	EXPECT_GT(stream_debugger_stops(), 0);

	CachedBlock cached(fVolume, off_t(1));
	ASSERT_NE(nullptr, cached.Block());
	EXPECT_EQ(0, memcmp(bitmap.data(), cached.Block(), kSmallBlocks));
}

INSTANTIATE_TEST_SUITE_P(Runs, DamagedStreamTest, ::testing::Values(
	damage_case{"direct run in the reserved area", damage::kDirectInReservedArea, 0},
	damage_case{"direct run outside the volume", damage::kDirectOutsideVolume, 0},
	damage_case{"indirect array in the reserved area", damage::kIndirectArrayInReservedArea, 1},
	damage_case{"indirect array longer than an array", damage::kIndirectArrayTooLong, 1},
	damage_case{"indirect data run in the reserved area", damage::kIndirectDataRunInReservedArea,
		1},
	damage_case{"double-indirect array outside the volume",
		damage::kDoubleIndirectArrayOutsideVolume, 2},
	damage_case{"second-level array in the reserved area",
		damage::kSecondLevelArrayInReservedArea, 2},
	damage_case{"double-indirect run of the wrong length",
		damage::kDoubleIndirectRunOfWrongLength, 2},
	damage_case{"double-indirect run in the reserved area",
		damage::kDoubleIndirectRunInReservedArea, 2}),
	[](const ::testing::TestParamInfo<damage_case>& info) {
		// GoogleTest does not accept spaces or hyphens in test names, so only letters and digits
		// of the label remain. Labels must therefore differ in more than punctuation.
		std::string name;
		for (const char* c = info.param.what; *c != '\0'; c++) {
			if (isalnum(static_cast<unsigned char>(*c)))
				name += *c;
		}
		return name;
	});

// #pragma mark - failures while freeing

TEST_F(FragmentedStreamTest, FailureWhileFreeingIsPassedOn)
{
	struct free_case {
		const char* what;
		int level;  // whose run is freed behind the stream's back
	};
	const free_case cases[] = {{"direct run", 0}, {"indirect run", 1}, {"double-indirect run", 2}};
	for (const free_case& test : cases) {
		SCOPED_TRACE(test.what);
		// A new file for each case, since the one before is left with a map that no longer agrees
		// with the bitmap.
		Inode* inode = NewInode();
		std::vector<uint8_t> data = pattern(3300 * 1024, 9);
		ASSERT_STATUS(B_OK, Write(inode, 0, data));
		stream_map map = Map(inode);
		ASSERT_FALSE(map.double_indirect.empty());
		const block_run victim = test.level == 0 ? map.direct[3]
			: test.level == 1 ? map.indirect[5] : map.double_indirect[7];
		{
			// The run is freed directly through the volume and the transaction completed, so the
			// bitmap has it free while the inode's map still lists it. Emptying the file then
			// frees it a second time, and that error must reach the caller.
			Transaction transaction(fVolume, off_t(0));
			ASSERT_STATUS(B_OK, fVolume->Free(&transaction, victim));
			EXPECT_STATUS(B_OK, transaction.Done());
		}
		EXPECT_NE(B_OK, SetSize(inode, 0));
	}
}

// #pragma mark - access policies

TEST_F(StreamTest, LoggedStreamWritesItsDataIntoTheLog)
{
	FormatAndMount(1024, 16384);
	struct policy_case {
		const char* what;
		int32_t flags;
		bool logged;
	};
	const policy_case cases[] = {{"cached", 0, false}, {"logged", INODE_LOGGED, true}};
	for (const policy_case& test : cases) {
		SCOPED_TRACE(test.what);
		Inode* inode = NewInode(test.flags);
		// The write below ends at 4096, well inside these 8 KiB, so it allocates nothing and
		// growth cannot add to the transaction.
		ASSERT_STATUS(B_OK, SetSize(inode, 8 * 1024));
		ASSERT_STATUS(B_OK, fVolume->Sync());

		std::vector<uint8_t> data = pattern(3 * 1024, 4);
		WriteLocked locked(inode->Lock());
		Transaction transaction(fVolume, inode->BlockNumber());
		Journal* journal = fVolume->GetJournal(0);
		// Read after the transaction has started, so the difference is what WriteAt() adds: the
		// write covers three whole 1024-byte blocks, hence at least 3 more when logged and none
		// when cached.
		const uint32_t before = journal->TransactionSize();
		size_t length = data.size();
		ASSERT_STATUS(B_OK, inode->WriteAt(&transaction, 1024, data.data(), &length));
		ASSERT_EQ(data.size(), length);
		if (test.logged)
			EXPECT_GE(journal->TransactionSize(), before + 3);
		else
			EXPECT_EQ(before, journal->TransactionSize());
		EXPECT_STATUS(B_OK, transaction.Done());

		std::vector<uint8_t> back(data.size());
		length = back.size();
		ASSERT_STATUS(B_OK, inode->ReadAt(1024, back.data(), &length));
		EXPECT_EQ(data, back);
	}
}

TEST_F(StreamTest, UncachedStreamGoesStraightToTheDevice)
{
	FormatAndMount(1024, 16384);
	Inode* inode = NewInode();
	std::vector<uint8_t> original = pattern(40 * 1024, 11);
	ASSERT_STATUS(B_OK, Write(inode, 0, original));
	{
		ReadLocked locked(inode->Lock());
		// The data was written through the cache. It has to be on the device before the flag is
		// set, or the uncached read could find old bytes there.
		ASSERT_STATUS(B_OK, inode->Sync());
	}
	ASSERT_STATUS(B_OK, fVolume->Pool().RequestBuffers(int32_t(fVolume->BlockSize())));
	inode->SetFlags(INODE_NO_CACHE);

	std::vector<uint8_t> back(original.size());
	size_t length = back.size();
	ASSERT_STATUS(B_OK, inode->ReadAt(0, back.data(), &length));
	EXPECT_EQ(original, back);

	// Partial first and last blocks and a whole run in between.
	std::vector<uint8_t> data = pattern(20000, 12);
	// From 1500 to 21500: 548 bytes in the first block, 18 whole blocks, and 1020 bytes in the
	// last.
	const off_t pos = 1500;
	ASSERT_STATUS(B_OK, Write(inode, pos, data));
	std::copy(data.begin(), data.end(), original.begin() + pos);

	const block_run run = inode->Node()->data.direct[0];
	// The first run must cover all 40 KiB, as the comparison below reads the image in one piece
	// from the start of that run.
	ASSERT_GE(run.length * 1024, 40 * 1024);
	// Reads the image itself, with no sync after the write, so the data is found there only if the
	// write went past the cache.
	std::vector<uint8_t> image = fImage.Contents();
	EXPECT_EQ(0, memcmp(image.data() + fVolume->ToOffset(run), original.data(),
		original.size()));

	length = back.size();
	ASSERT_STATUS(B_OK, inode->ReadAt(0, back.data(), &length));
	EXPECT_EQ(original, back);

	inode->ClearFlags(INODE_NO_CACHE);
	EXPECT_STATUS(B_OK, fVolume->Pool().ReleaseBuffers());
}

TEST_F(StreamTest, ReadsAtAndAcrossTheEnd)
{
	FormatAndMount(1024, 16384);
	Inode* inode = NewInode();
	std::vector<uint8_t> data = pattern(5000, 3);
	ASSERT_STATUS(B_OK, Write(inode, 0, data));

	struct read_case {
		off_t pos;
		size_t asked;
		size_t expected;
	};
	// With 5000 bytes in the file, reading at or past the end succeeds with length 0, and 100
	// bytes asked at 4990 give 10. A negative position counts as 0 and still gives the full 20
	// bytes. The read at 1023 crosses a block boundary.
	const read_case cases[] = {{5000, 10, 0}, {9000, 10, 0}, {4990, 100, 10}, {-5, 20, 20},
		{0, 5000, 5000}, {1023, 2, 2}};
	for (const read_case& test : cases) {
		SCOPED_TRACE(test.pos);
		std::vector<uint8_t> buffer(test.asked);
		size_t length = test.asked;
		ASSERT_STATUS(B_OK, inode->ReadAt(test.pos, buffer.data(), &length));
		ASSERT_EQ(test.expected, length);
		// Follows the stream's treatment of a negative position, so the buffer is compared from
		// the start of the data.
		const off_t from = std::max<off_t>(test.pos, 0);
		EXPECT_EQ(0, memcmp(buffer.data(), data.data() + from, length));
	}
}

}  // namespace
}  // namespace kel_test
