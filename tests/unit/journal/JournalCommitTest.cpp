// Writing log entries: what reaches the device, in which order, and what a
// failure of any step leaves behind.
#include "tests/unit/journal/JournalTestSupport.h"

#include "cache/cache.h"
#include "platform/posio.h"
#include "tests/support/FaultDevice.h"
#include "tests/support/status_assert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <unistd.h>

using namespace kel_test;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr off_t kSuperBlockOffset = 512;

// An image in memory with a journal mounted over it.
class JournalCommitTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::vector<uint8_t> image = BuildImage(64);
		ASSERT_FALSE(image.empty());
		fFD = MemoryImage(image);
		ASSERT_GE(fFD, 0);
	}

	void TearDown() override
	{
		fMounted.reset();
		if (fFD >= 0)
			close(fFD);
	}

	void Mount()
	{
		fMounted.reset(new MountedJournal(fFD));
		ASSERT_STATUS(B_OK, fMounted->volume.InitCheck());
		ASSERT_STATUS(B_OK, fMounted->journal.InitCheck());
	}

	Journal& TheJournal() { return fMounted->journal; }
	ImageVolume& TheVolume() { return fMounted->volume; }

	void LogTagged(Transaction& transaction, off_t block, uint32_t tag)
	{
		std::vector<uint8_t> data = TaggedBlock(block, tag, kBlockSize);
		ASSERT_STATUS(B_OK, transaction.WriteBlocks(block, data.data()));
	}

	uint32_t TagOnDisk(off_t block) { return TagOf(ReadBlock(fFD, block, kBlockSize), block); }
	uint32_t TagInCache(off_t block)
	{
		std::vector<uint8_t> data(kBlockSize);
		if (cached_read(fFD, block, data.data(), 1, int(kBlockSize)) != B_OK)
			return ~0u;
		return TagOf(data, block);
	}

	int fFD = -1;
	std::unique_ptr<MountedJournal> fMounted;
};

// What one recorded write touched.
enum class Target { kSuperBlock, kLog, kHome };

Target TargetOf(const FaultDevice::WriteRecord& write, off_t logBlock, uint32_t logLength)
{
	off_t block = write.offset / kBlockSize;
	if (write.offset == kSuperBlockOffset)
		return Target::kSuperBlock;
	if (block >= logBlock && block < logBlock + logLength)
		return Target::kLog;
	return Target::kHome;
}

bool FlushBetween(const std::vector<size_t>& flushPoints, size_t after, size_t before)
{
	// A flush point p came after writes 0..p-1.
	for (size_t point : flushPoints) {
		if (point > after && point <= before)
			return true;
	}
	return false;
}

}  // namespace

TEST_F(JournalCommitTest, EntryReachesTheLogBeforeItsBlocksGoHome)
{
	Mount();
	const off_t blocks[] = {700, 300, 301};
	const uint32_t tag = 0x51;
	const off_t logBlock = TheVolume().LogBlock();

	FaultDevice device;
	ASSERT_STATUS(B_OK, device.Attach(fFD));
	{
		Transaction transaction(&TheJournal());
		ASSERT_TRUE(transaction.IsStarted());
		for (off_t block : blocks)
			LogTagged(transaction, block, tag);
		ASSERT_STATUS(B_OK, TheJournal().WriteLogEntry());
		EXPECT_STATUS(B_OK, transaction.Done());
	}

	// Committed, not yet home: the log holds the sorted list and the data.
	for (off_t block : blocks)
		EXPECT_EQ(0u, TagOnDisk(block)) << "block " << block << " went home early";
	disk_super_block committed = ReadSuperBlock(fFD);
	EXPECT_EQ(SUPER_BLOCK_DIRTY, committed.flags);
	EXPECT_EQ(0, int64_t(committed.log_start));
	EXPECT_EQ(4, int64_t(committed.log_end));
	std::vector<uint8_t> list = ReadBlock(fFD, logBlock, kBlockSize);
	const int64_t* values = reinterpret_cast<const int64_t*>(list.data());
	EXPECT_EQ(3, values[0]);
	EXPECT_EQ(300, values[1]);
	EXPECT_EQ(301, values[2]);
	EXPECT_EQ(700, values[3]);
	EXPECT_EQ(tag, TagOf(ReadBlock(fFD, logBlock + 1, kBlockSize), 300));
	EXPECT_EQ(tag, TagOf(ReadBlock(fFD, logBlock + 3, kBlockSize), 700));

	ASSERT_STATUS(B_OK, TheJournal().FlushLogAndBlocks());
	device.Detach();

	for (off_t block : blocks)
		EXPECT_EQ(tag, TagOnDisk(block));
	disk_super_block clean = ReadSuperBlock(fFD);
	EXPECT_EQ(SUPER_BLOCK_CLEAN, clean.flags);
	EXPECT_EQ(4, int64_t(clean.log_start));
	EXPECT_EQ(4, int64_t(clean.log_end));
	EXPECT_EQ(4, TheVolume().MirroredLogStart());

	// The order on the device: log, flush, super block (dirty), flush, home
	// writes, flush, super block (clean), flush.
	size_t lastLog = 0, commit = SIZE_MAX, firstHome = SIZE_MAX, lastHome = 0;
	size_t release = SIZE_MAX;
	for (size_t i = 0; i < device.CountWrites(); i++) {
		FaultDevice::WriteRecord write = device.Write(i);
		switch (TargetOf(write, logBlock, 64)) {
			case Target::kLog:
				lastLog = i;
				break;
			case Target::kHome:
				firstHome = std::min(firstHome, i);
				lastHome = i;
				break;
			case Target::kSuperBlock: {
				disk_super_block written;
				ASSERT_EQ(sizeof(written), write.bytes.size());
				memcpy(&written, write.bytes.data(), sizeof(written));
				if (written.flags == SUPER_BLOCK_DIRTY && commit == SIZE_MAX)
					commit = i;
				if (written.flags == SUPER_BLOCK_CLEAN)
					release = i;
				break;
			}
		}
	}
	ASSERT_NE(SIZE_MAX, commit);
	ASSERT_NE(SIZE_MAX, firstHome);
	ASSERT_NE(SIZE_MAX, release);
	std::vector<size_t> flushes = device.FlushPoints();
	EXPECT_LT(lastLog, commit);
	EXPECT_TRUE(FlushBetween(flushes, lastLog, commit)) << "log not flushed before the commit";
	EXPECT_LT(commit, firstHome);
	EXPECT_TRUE(FlushBetween(flushes, commit, firstHome)) << "commit not flushed before home";
	EXPECT_LT(lastHome, release);
	EXPECT_TRUE(FlushBetween(flushes, lastHome, release))
		<< "log_start moved before the home writes were durable";
	EXPECT_TRUE(FlushBetween(flushes, release, device.CountWrites()))
		<< "sync left the last super block unflushed";
}

// A transaction that ends without Done is undone: every block it logged has
// its contents from before it again, in the cache and then at home, whether
// they came from a committed entry still on its way home (400), from an
// earlier transaction of the pending entry (401) or from the disk (402); and
// what the failed transaction alone had logged leaves the entry.
TEST_F(JournalCommitTest, FailedTransactionIsUndone)
{
	Mount();
	{
		Transaction transaction(&TheJournal());
		LogTagged(transaction, 400, 0x11);
		ASSERT_STATUS(B_OK, TheJournal().WriteLogEntry());
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	ASSERT_EQ(0u, TagOnDisk(400)) << "the committed block went home early";
	{
		Transaction transaction(&TheJournal());
		LogTagged(transaction, 401, 0x22);
		EXPECT_STATUS(B_OK, transaction.Done());
	}
	const uint32_t pendingSize = TheJournal().TransactionSize();
	{
		Transaction transaction(&TheJournal());
		for (off_t block : {400, 401, 402, 402})
			LogTagged(transaction, block, 0x77);
	}

	const struct {
		off_t block;
		uint32_t tag;
	} expected[] = {{400, 0x11}, {401, 0x22}, {402, 0}};
	for (const auto& test : expected)
		EXPECT_EQ(test.tag, TagInCache(test.block)) << "block " << test.block;
	EXPECT_EQ(pendingSize, TheJournal().TransactionSize());

	ASSERT_STATUS(B_OK, TheJournal().FlushLogAndBlocks());
	for (const auto& test : expected)
		EXPECT_EQ(test.tag, TagOnDisk(test.block)) << "block " << test.block;
	EXPECT_EQ(0, TheVolume().Panics());
}

TEST_F(JournalCommitTest, TransactionSizeAndLimits)
{
	Mount();
	// 64 log blocks: 64 / 4 - 5.
	EXPECT_EQ(11u, TheJournal().MaxTransactionSize());

	Transaction transaction(&TheJournal());
	std::vector<uint8_t> data = TaggedBlock(0, 1, kBlockSize);
	// Blocks the log could never replay are refused.
	EXPECT_STATUS(B_BAD_VALUE, transaction.WriteBlocks(0, data.data()));
	EXPECT_STATUS(B_BAD_VALUE, transaction.WriteBlocks(TheVolume().LogBlock() + 3, data.data()));
	EXPECT_STATUS(B_BAD_VALUE,
		transaction.WriteBlocks(TheVolume().SuperBlock().num_blocks, data.data()));

	// An entry larger than the log is refused.
	std::vector<uint8_t> many(size_t(kBlockSize) * 64);
	EXPECT_STATUS(B_DEVICE_FULL, transaction.WriteBlocks(1000, many.data(), 64));

	Transaction notStarted;
	EXPECT_STATUS(B_NO_INIT, notStarted.WriteBlocks(1000, data.data()));
	EXPECT_STATUS(B_OK, transaction.Done());
}

// The pending entry is written when a finishing transaction brings it to
// the size limit, and not before.
TEST_F(JournalCommitTest, EntryIsWrittenWhenItReachesTheSizeLimit)
{
	Mount();
	const uint32_t limit = TheJournal().MaxTransactionSize();
	struct Case {
		uint32_t blocks;
		bool written;
	} const cases[] = {
		{limit - 2, false},  // list block + data = limit - 1
		{limit - 1, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.blocks);
		TearDown();
		SetUp();
		Mount();
		{
			Transaction transaction(&TheJournal());
			for (uint32_t i = 0; i < c.blocks; i++)
				LogTagged(transaction, 1000 + i, 9);
			EXPECT_STATUS(B_OK, transaction.Done());
		}
		disk_super_block onDisk = ReadSuperBlock(fFD);
		EXPECT_EQ(c.written ? int64_t(c.blocks + 1) : 0, int64_t(onDisk.log_end));
		EXPECT_EQ(c.written ? 0u : c.blocks + 1, TheJournal().TransactionSize());
	}
}

namespace {

// Fails one chosen write or flush of the device and records what followed.
class OneFault {
public:
	enum class Kind { kLogWrite, kFlush, kSuperBlockWrite };

	OneFault(int fd, Kind kind, int which, off_t logBlock, uint32_t logLength)
		: fFD(fd), fKind(kind), fWhich(which), fLogBlock(logBlock), fLogLength(logLength)
	{
		fInterposer.write = &Write;
		fInterposer.flush = &Flush;
		fInterposer.context = this;
		set_io_interposer(fd, &fInterposer);
	}

	~OneFault() { set_io_interposer(fFD, nullptr); }

	bool Failed() const { return fFailed; }
	int SuperBlockWritesAfterFailure() const { return fSuperBlockAfter; }
	int HomeWrites() const { return fHomeWrites; }

private:
	static ssize_t Write(io_interposer* self, int fd, off_t pos, const struct iovec* vec,
		size_t count)
	{
		OneFault* fault = static_cast<OneFault*>(self->context);
		std::lock_guard<std::mutex> locker(fault->fLock);
		off_t block = pos / kBlockSize;
		bool isSuperBlock = pos == kSuperBlockOffset;
		bool isLog = !isSuperBlock && block >= fault->fLogBlock
			&& block < fault->fLogBlock + fault->fLogLength;
		if (isSuperBlock && fault->fFailed)
			fault->fSuperBlockAfter++;
		if (!isSuperBlock && !isLog)
			fault->fHomeWrites++;
		if ((fault->fKind == Kind::kLogWrite && isLog)
			|| (fault->fKind == Kind::kSuperBlockWrite && isSuperBlock)) {
			if (fault->fSeen++ == fault->fWhich) {
				fault->fFailed = true;
				return B_IO_ERROR;
			}
		}
		return writev_pos_direct(fd, pos, vec, count);
	}

	static status_t Flush(io_interposer* self, int fd)
	{
		OneFault* fault = static_cast<OneFault*>(self->context);
		std::lock_guard<std::mutex> locker(fault->fLock);
		if (fault->fKind == Kind::kFlush && fault->fSeen++ == fault->fWhich) {
			fault->fFailed = true;
			return B_IO_ERROR;
		}
		return flush_device_file_direct(fd);
	}

	io_interposer fInterposer = {};
	int fFD;
	Kind fKind;
	int fWhich;
	off_t fLogBlock;
	uint32_t fLogLength;
	std::mutex fLock;
	int fSeen = 0;
	bool fFailed = false;
	int fSuperBlockAfter = 0;
	int fHomeWrites = 0;
};

}  // namespace

// Any failing step of a commit fails the entry: no super block follows a
// failed log write or flush, the blocks never go home, the volume panics into
// read-only mode, and the image still mounts showing all or nothing.
TEST_F(JournalCommitTest, FailedCommitStepFailsTheEntry)
{
	struct Case {
		const char* name;
		OneFault::Kind kind;
		int which;
		bool superBlockMayFollow;  // the failure came after the commit write
		bool wraps;  // the entry wraps round the end of the log: two log writes
	} const cases[] = {
		{"first log write", OneFault::Kind::kLogWrite, 0, false, false},
		{"last log write", OneFault::Kind::kLogWrite, 1, false, true},
		{"flush of the log", OneFault::Kind::kFlush, 0, false, false},
		{"commit write", OneFault::Kind::kSuperBlockWrite, 0, false, false},
		{"flush of the commit", OneFault::Kind::kFlush, 1, true, false},
	};
	const off_t blocks[] = {500, 501, 900};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		Mount();
		if (c.wraps) {
			// Entries of ten and two log blocks take log_end to 62 of 64;
			// the four blocks of the entry below go to 62, 63, 0 and 1.
			for (int entry = 0; entry < 7; entry++) {
				Transaction transaction(&TheJournal());
				for (int i = 0; i < (entry < 6 ? 9 : 1); i++)
					LogTagged(transaction, 1000 + entry * 10 + i, 0x44);
				ASSERT_STATUS(B_OK, TheJournal().WriteLogEntry());
				ASSERT_STATUS(B_OK, transaction.Done());
			}
			ASSERT_STATUS(B_OK, TheJournal().FlushLogAndBlocks());
			ASSERT_EQ(62, int64_t(ReadSuperBlock(fFD).log_end));
		}
		{
			OneFault fault(fFD, c.kind, c.which, TheVolume().LogBlock(), 64);
			{
				Transaction transaction(&TheJournal());
				for (off_t block : blocks)
					LogTagged(transaction, block, 0x33);
				EXPECT_NE(B_OK, TheJournal().WriteLogEntry());
				EXPECT_STATUS(B_OK, transaction.Done());
			}
			EXPECT_TRUE(fault.Failed());
			EXPECT_EQ(1, TheVolume().Panics());
			EXPECT_TRUE(TheVolume().IsReadOnly());
			if (!c.superBlockMayFollow) {
				EXPECT_EQ(0, fault.SuperBlockWritesAfterFailure());
			}

			// Unmounting the panicked volume drops the blocks unwritten.
			fMounted.reset();
			EXPECT_EQ(0, fault.HomeWrites());
		}
		for (off_t block : blocks)
			EXPECT_EQ(0u, TagOnDisk(block));

		// What is on the image mounts again, wholly old or wholly new.
		Mount();
		uint32_t first = TagOnDisk(blocks[0]);
		EXPECT_TRUE(first == 0 || first == 0x33);
		for (off_t block : blocks)
			EXPECT_EQ(first, TagOnDisk(block));
		if (!c.superBlockMayFollow) {
			EXPECT_EQ(0u, first);
		}
	}
}
